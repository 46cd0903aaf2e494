// CRL records from DER or PEM bytes (the first input byte picks the loader): load, parse,
// check and the texts shown to the user.

#include "certificaterevocationlist.h"
#include "fuzzcommon.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize)
{
    fuzzcommon::application();
    if (aSize < 1)
        return 0;
    QByteArray bytes(reinterpret_cast<const char*>(aData) + 1, int(aSize - 1));
    {
        certificateRevocationList crl;
        const bool loaded = (aData[0] & 1) ? crl.loadFromPEM(bytes) : crl.loadFromDER(bytes);
        if (loaded) {
            fuzzcommon::settle();
            crl.parse();
            crl.check();
            (void)crl.getText();
            (void)crl.getIssuerText();
            (void)crl.issuerInfo(QSslCertificate::CommonName);
            (void)crl.issuerInfo(QByteArray("O"));
        }
        fuzzcommon::settle();
    }
    fuzzcommon::settle();
    return 0;
}
