// Certificate and key services not built yet: they answer "not found" until the store layer lands.
#include "internal.h"

namespace standin {
X509* certificateX509(PCCERT_CONTEXT) { return nullptr; }
PCCERT_CONTEXT newCertificateContext(X509*, HCERTSTORE) { return nullptr; }
HCERTSTORE newMemoryStore() { return nullptr; }
bool addToStore(HCERTSTORE, X509*) { return false; }
bool isLiveCertificateContext(PCCERT_CONTEXT) { return false; }
EVP_PKEY* privateKeyForCertificate(PCCERT_CONTEXT, bool, DWORD* error)
{
    if (error)
        *error = NTE_NO_KEY;
    return nullptr;
}
}
