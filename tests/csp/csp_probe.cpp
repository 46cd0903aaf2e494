// Calls provider forwarders named on the command line, in order, and prints each result on
// standard output; every dlopen of a provider library is reported on standard error.
#include "cryptoapi.h"

#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <string>

// Replaces dlopen for the whole process, because the probe's own definition is found before the C
// library's. The real dlopen is looked up once through RTLD_NEXT and kept in the static.
extern "C" void* dlopen(const char* aFile, int aMode)
{
    using dlopen_t = void* (*)(const char*, int);
    static dlopen_t real = reinterpret_cast<dlopen_t>(dlsym(RTLD_NEXT, "dlopen"));
    // Only the three provider libraries are reported, and on standard error, so standard output
    // carries nothing but results.
    if (aFile && (strstr(aFile, "libvornic") || strstr(aFile, "libvorlet") || strstr(aFile, "libquarel")))
        fprintf(stderr, "dlopen %s\n", aFile);
    return real(aFile, aMode);
}

int main(int argc, char** argv)
{
    // Each argument is one call, run in order; an unknown name is printed and ends the run with
    // status 2 before any later call.
    for (int i = 1; i < argc; ++i) {
        const std::string op = argv[i];
        if (op == "GetLastError") {
            printf("GetLastError=%x\n", GetLastError());
        } else if (op == "SetLastError") {
            SetLastError(0x57);
            printf("SetLastError\n");
        } else if (op == "CryptAcquireContextA") {
            HCRYPTPROV h = 0;
            const BOOL ok = CryptAcquireContextA(&h, nullptr, nullptr, 80, CRYPT_VERIFYCONTEXT);
            printf("CryptAcquireContextA=%d,%llx\n", ok, static_cast<unsigned long long>(h));
        } else if (op == "CryptReleaseContext") {
            printf("CryptReleaseContext=%d\n", CryptReleaseContext(0x1050, 0));
        } else if (op == "CertOpenStore") {
            HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, "My");
            printf("CertOpenStore=%s\n", s ? "store" : "null");
        } else if (op == "CertFreeCertificateChain") {
            CertFreeCertificateChain(nullptr);
            printf("CertFreeCertificateChain\n");
        } else {
            printf("unknown %s\n", op.c_str());
            return 2;
        }
        // Flushed after each call so its result reaches the pipe even if a later call crashes.
        fflush(stdout);
    }
    return 0;
}
