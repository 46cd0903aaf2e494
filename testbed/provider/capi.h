#pragma once

// CryptoAPI 1.0 services that the certificate, encoding and SSPI parts use internally.

#include "internal.h"
#include "state.h"

#include <memory>
#include <string>

namespace standin {

struct provContext {
    providerRecord provider;
    bool verifyOnly = false;
    bool silent = false;
    std::string reader;      // reader scope of a verification context ("" = all readers)
    std::string containerId; // "" for a verification context
    bool createdHere = false;
    size_t readerPosition = 0;
    size_t containerPosition = 0;
};

// Resolves a container name as CryptAcquireContext takes it: a fully qualified name
// ("\\.\<reader>\<name>"), a name alone (searched on every reader) or a unique name.
bool findContainerByName(const std::string& name, containerRecord& out);
// The container whose key pair carries this certificate (KP_CERTIFICATE); slot 0 or 1.
bool findContainerByCertificate(const bytes& der, containerRecord& out, int& slot);

// A PIN that this process gave for the container (through PP_*_PIN) and that was right.
bool pinSatisfied(const containerRecord& container);

EVP_PKEY* loadPrivateKey(const keyRecord& key); // new reference or null
int slotForKeySpec(DWORD keySpec);              // 0, 1, or -1

// Opens a context the way CryptAcquireContextA does; 0 with *error on failure.
HCRYPTPROV acquireContext(const char* container, const char* providerName, DWORD type, DWORD flags, DWORD* error);
bool releaseContext(HCRYPTPROV handle);
std::shared_ptr<provContext> contextFor(HCRYPTPROV handle); // null for an unknown handle

// The key pair of the context's container: the private key needs the container's PIN
// (SCARD_W_WRONG_CHV otherwise), the public key does too, as callers expect of this provider.
EVP_PKEY* contextPrivateKey(HCRYPTPROV handle, DWORD keySpec, DWORD* error);

// Base64 encoder used by CryptBinaryToStringA and the tool.
std::string base64(const void* data, size_t size, bool lineBreaks);

// Digests by CryptoAPI algorithm id (GOST via the engine).
const EVP_MD* digestForAlgId(ALG_ID alg);

// Argument and answer helpers shared by the API files.
BOOL fail(DWORD error);
BOOL answer(BYTE* data, DWORD* length, const void* value, size_t size);
std::string wideToUtf8(const wchar_t* text);
std::wstring utf8ToWide(const std::string& text);

} // namespace standin

namespace standin {
// The API function running on this thread, for the "short" faults that answer() applies.
void setCurrentFunction(const char* name);
}

// Fault check at the top of an API function: the n-th call fails with the table's error.
#define STANDIN_FAULT(name, failure)                                                        \
    do {                                                                                   \
        standin::setCurrentFunction(name);                                                 \
        DWORD standinFaultError_ = 0;                                                      \
        if (standin::injectedFault(name, &standinFaultError_)) {                           \
            standin::setLastError(standinFaultError_);                                     \
            standin::trace(name, "{\"injectedFault\":true}", 0);                           \
            return failure;                                                                \
        }                                                                                  \
    } while (0)
