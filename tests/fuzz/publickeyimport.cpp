// libFuzzer target for the public-key context imports: a controller
// certificate, a key file or a PFX bundle from outside must import or be
// refused without crashing, and a context keeps its state rules afterwards.
#include "crypto/crypto.h"
#include "crypto/publickeycontext.h"

#include <cstdint>
#include <initializer_list>

#include "fuzzsupport.h"

using namespace kivsrv::crypto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = EnsureInitialized() == 0;
    vekfuzz::check(ready, QStringLiteral("the library's OpenSSL could not be bound"));
    for (int format : {DataFormatAuto, DataFormatDer, DataFormatPem}) {
        PublicKeyContext certificate;
        const int rc = certificate.ImportCertificate(data, size, format);
        vekfuzz::check(rc != 0 || (certificate.HasCertificate() && certificate.HasPublicKey()
                                    && certificate.GetKeyAlgorithm() != 0),
                       QStringLiteral("an accepted certificate without its key"));
        if (certificate.HasPublicKey()) {
            certificate.ImportPrivateKey(data, size, "password", format);
            unsigned char out[8192];
            size_t length = sizeof out;
            if (certificate.ExportCertificate(out, &length, DataFormatDer) == 0)
                vekfuzz::check(length > 0 && length <= sizeof out, QStringLiteral("export length"));
        }
    }
    PublicKeyContext bundle;
    if (bundle.ImportPFX(data, size, "password", DataFormatDer) == 0)
        vekfuzz::check(bundle.HasCertificate(), QStringLiteral("an accepted PFX without certificate"));
    return 0;
}
