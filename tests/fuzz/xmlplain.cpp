// libFuzzer target for the plain reader (elements named after members, attributes) of
// records: any text is read or refused without a crash, and what is read is
// written back and reads again (see checkXmlRoundTrip).
#include "fuzzsupport.h"

#include "hintent/chintent.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vekfuzz::checkXmlRoundTrip(vekfuzz::utf8Text(data, size), &CHIntent::fromXml, vekfuzz::XmlForm::Plain);
    return 0;
}
