#pragma once

// What the parts of the stand-in provider share with each other (CryptoAPI core, stores,
// chains, SSPI). Nothing here is exported from the library.

#include "standin_types.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <string>

namespace standin {

// Environment: the state directory and the call trace.
constexpr const char* kStateDirVariable = "TESTBED_PROVIDER_DIR";
constexpr const char* kStateDirDefault = "/tmp/testbed-provider";
constexpr const char* kTraceVariable = "TESTBED_PROVIDER_TRACE";
std::string stateDirectory();
// Beside the fault table: a 64-bit counter that every writer of the table bumps after writing
// it (in place, never by replacing the file), so that running processes read the table again.
constexpr const char* kFaultGenerationFile = "faults.gen";
bool faultTableWritten(const std::string& dir);

// The per-thread error code behind GetLastError/SetLastError.
void setLastError(DWORD error);
DWORD lastError();

// True when the state directory's fault table makes this call of `function` (counted per
// process, from 1) fail; *error then holds the code to report. Also answers the "short"
// faults through shortAnswer().
bool injectedFault(const char* function, DWORD* error);
// A "short" fault for this call: the length the answer is to be cut to, or -1.
long shortAnswer(const char* function);

// One JSON line per call when TESTBED_PROVIDER_TRACE names a file. The arguments are a JSON
// object's text ("{...}"); the trace adds the function, the result and the last error.
void trace(const char* function, const std::string& argumentsJson, long long result);
bool tracing();
std::string jsonString(const std::string& text);
std::string jsonHex(const void* data, size_t size);

// Memory handed to the caller, to be given back through the matching free function.
// Releasing a pointer that is unknown or already released is traced and refused.
void* allocateForCaller(size_t size, const char* kind);
bool releaseFromCaller(void* p, const char* kind);
bool isCallerAllocation(const void* p, const char* kind);

// Certificates and stores.
X509* certificateX509(PCCERT_CONTEXT context); // borrowed; null for a foreign pointer
PCCERT_CONTEXT newCertificateContext(X509* certificate, HCERTSTORE storeOrNull); // caller frees
HCERTSTORE newMemoryStore();                   // caller closes with CertCloseStore
bool addToStore(HCERTSTORE store, X509* certificate);
bool isLiveCertificateContext(PCCERT_CONTEXT context);

// The private key of the container that the certificate's key-provider link (or a
// container's KP_CERTIFICATE) names, honouring that container's PIN; new reference or null
// with *error set.
EVP_PKEY* privateKeyForCertificate(PCCERT_CONTEXT context, bool silent, DWORD* error);

// A server name that is an IP address: dotted IPv4, or IPv6 also in brackets or with a zone id.
// Such a name is never sent as SNI, and the SSL policy matches it only against the
// certificate's IP address entries.
bool isAddressLiteral(const std::string& name);

// OpenSSL with the GOST engine loaded (idempotent, thread-safe).
void ensureGostEngine();

} // namespace standin
