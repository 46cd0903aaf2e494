// Certificate records from DER bytes: load, parse, check and the texts shown to the user.

#include "certificate.h"
#include "fuzzcommon.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize)
{
    fuzzcommon::application();
    const QByteArray der(reinterpret_cast<const char*>(aData), int(aSize));
    (void)certificate::decodeIssuerText(der);
    {
        certificate record;
        if (record.loadFromDER(der)) {
            record.parse();
            record.check();
            (void)record.isGost();
            (void)record.getSubjectText();
        }
    }
    fuzzcommon::settle();
    return 0;
}
