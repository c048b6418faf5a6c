// libFuzzer target for the typed reader (self-describing "Member" elements) of
// records: any text is read or refused without a crash, and what is read is
// written back and reads again (see checkXmlRoundTrip).
#include "fuzzsupport.h"

#include "hintent/chintent.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vekfuzz::checkXmlRoundTrip(vekfuzz::utf8Text(data, size), &CHIntent::fromTypedXml, vekfuzz::XmlForm::Typed);
    return 0;
}
