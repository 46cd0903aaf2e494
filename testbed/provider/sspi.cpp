// The stand-in's Schannel package: the SSPI entry points and the function table that
// InitSecurityInterfaceA hands out. Handles are checked against the live ones, so a caller's
// stale or foreign handle is refused instead of followed.

#include "sspi.h"

#include "internal.h"
#include "sspitls.h"
#include "standin_api.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

using namespace standin::sspi;

namespace {

// The tag in dwUpper marks the handle's kind. A handle whose tag does not match is refused before
// its dwLower is looked up.
constexpr ULONG_PTR kCredentialsTag = 0x53435244; // "SCRD"
constexpr ULONG_PTR kContextTag = 0x53435458;     // "SCTX"
// Every buffer handed to the caller here is registered under this kind, so FreeContextBuffer
// releases only those buffers.
constexpr const char* kCallerKind = "FreeContextBuffer";

// The credential set is held by shared pointer, so anything else that keeps a reference to it
// keeps the set alive after FreeCredentialsHandle deletes this object.
struct credentialsObject {
    std::shared_ptr<const credentialSet> set;
};

// A context owns its TLS client. Deleting the context closes every store handed out with a remote
// certificate.
struct contextObject {
    std::unique_ptr<tlsClient> tls;
    // The stores that came with the remote certificates handed out: kept open with the
    // context, so that a caller can walk the server's chain through the certificate's store.
    std::vector<HCERTSTORE> remoteStores;

    ~contextObject()
    {
        for (HCERTSTORE store : remoteStores)
            CertCloseStore(store, 0);
    }
};

// Objects that are currently handed out. A handle is honoured only while its pointer is in one of
// these sets, and the mutex guards both sets.
struct registry {
    std::mutex mutex;
    std::unordered_set<credentialsObject*> credentials;
    std::unordered_set<contextObject*> contexts;
};

registry& live()
{
    static registry* r = new registry; // outlives every static destructor that may still call in
    return *r;
}

// The pointer in dwLower is only compared as a set key. It is never dereferenced unless it is
// found among the live credentials.
credentialsObject* findCredentials(const SecHandle* handle)
{
    if (!handle || handle->dwUpper != kCredentialsTag)
        return nullptr;
    auto* object = reinterpret_cast<credentialsObject*>(handle->dwLower);
    std::lock_guard<std::mutex> lock(live().mutex);
    return live().credentials.count(object) ? object : nullptr;
}

contextObject* findContext(const SecHandle* handle)
{
    if (!handle || handle->dwUpper != kContextTag)
        return nullptr;
    auto* object = reinterpret_cast<contextObject*>(handle->dwLower);
    std::lock_guard<std::mutex> lock(live().mutex);
    return live().contexts.count(object) ? object : nullptr;
}

// A null handle counts as zero, so InitializeSecurityContextA treats a null phContext as the first
// call.
bool isZeroHandle(const SecHandle* handle)
{
    return !handle || (handle->dwLower == 0 && handle->dwUpper == 0);
}

// Arguments of a trace line, as a JSON object.
class traceArguments {
public:
    // The first field opens the brace and later fields are joined by commas; json() adds the
    // closing brace. For example, add("a","1") then add("b","2") gives {"a":1,"b":2}.
    traceArguments& add(const char* name, const std::string& json)
    {
        mText += (mText.empty() ? "{" : ",") + standin::jsonString(name) + ":" + json;
        return *this;
    }
    traceArguments& number(const char* name, unsigned long long value) { return add(name, std::to_string(value)); }
    traceArguments& text(const char* name, const char* value)
    {
        return add(name, value ? standin::jsonString(value) : std::string("null"));
    }
    traceArguments& pointer(const char* name, const void* value)
    {
        char buffer[32];
        // The pointer is printed quoted, as a JSON string; a null pointer becomes the literal
        // null.
        std::snprintf(buffer, sizeof buffer, "\"%p\"", value);
        return add(name, value ? std::string(buffer) : std::string("null"));
    }
    traceArguments& handle(const char* name, const SecHandle* value)
    {
        if (!value)
            return add(name, "null");
        char buffer[64];
        // Both halves are printed in hex as one string, for example "0x...:0x53435244" for a
        // credentials handle.
        std::snprintf(buffer, sizeof buffer, "\"%#lx:%#lx\"", static_cast<unsigned long>(value->dwLower),
                      static_cast<unsigned long>(value->dwUpper));
        return add(name, buffer);
    }
    traceArguments& buffers(const char* name, const SecBufferDesc* desc)
    {
        if (!desc)
            return add(name, "null");
        std::string list = "[";
        // Only each buffer's type and size are traced, never its contents.
        for (ULONG i = 0; desc->pBuffers && i < desc->cBuffers; ++i) {
            list += (i ? ",{" : "{");
            list += "\"type\":" + std::to_string(desc->pBuffers[i].BufferType) +
                    ",\"size\":" + std::to_string(desc->pBuffers[i].cbBuffer) + "}";
        }
        return add(name, list + "]");
    }
    std::string json() const { return mText.empty() ? "{}" : mText + "}"; }

private:
    std::string mText;
};

// The status goes through uint32_t so that codes with the high bit set trace as positive numbers.
// For example, 0x80000000 traces as 2147483648, not -2147483648.
SECURITY_STATUS finish(const char* function, const traceArguments& arguments, SECURITY_STATUS status)
{
    standin::trace(function, arguments.json(), static_cast<long long>(static_cast<uint32_t>(status)));
    return status;
}

// Turns an injected fault's DWORD into the call's status. Each entry point checks this before
// validating its arguments, so a fault applies even to a call with bad arguments.
bool faulted(const char* function, SECURITY_STATUS* status)
{
    DWORD error = 0;
    if (!standin::injectedFault(function, &error))
        return false;
    *status = static_cast<SECURITY_STATUS>(error);
    return true;
}

void setExpiry(PTimeStamp expiry)
{
    if (expiry) { // never: the stand-in's credentials and contexts do not lapse
        // Low all ones with High 0x7FFFFFFF gives the largest positive signed 64-bit value.
        expiry->LowPart = 0xFFFFFFFF;
        expiry->HighPart = 0x7FFFFFFF;
    }
}

// Flag bits are masked off the type before comparing. The first matching buffer wins, and a null
// descriptor or buffer array gives null.
SecBuffer* findBuffer(SecBufferDesc* desc, ULONG type)
{
    for (ULONG i = 0; desc && desc->pBuffers && i < desc->cBuffers; ++i) {
        if ((desc->pBuffers[i].BufferType & kBufferTypeMask) == type)
            return &desc->pBuffers[i];
    }
    return nullptr;
}

// Hands `bytes` to the caller in `buffer`: memory of ours when the caller asked us to allocate,
// else the caller's own buffer when they fit.
SECURITY_STATUS deliver(SecBuffer* buffer, const std::vector<uint8_t>& bytes, bool allocate)
{
    // Without a buffer, the call succeeds only when there is nothing to hand over.
    if (!buffer)
        return bytes.empty() ? kOk : kInvalidToken;
    if (allocate) {
        // Cleared first, so that an empty answer or a failed allocation leaves null and 0 rather
        // than whatever the caller left in the buffer.
        buffer->cbBuffer = 0;
        buffer->pvBuffer = nullptr;
        if (bytes.empty())
            return kOk;
        void* memory = standin::allocateForCaller(bytes.size(), kCallerKind);
        if (!memory)
            return kInsufficientMemory;
        std::memcpy(memory, bytes.data(), bytes.size());
        buffer->pvBuffer = memory;
        buffer->cbBuffer = static_cast<ULONG>(bytes.size());
        return kOk;
    }
    // In the caller's own buffer the bytes must fit cbBuffer, and cbBuffer is rewritten to the
    // length used. For example, a 300-byte token gives kBufferTooSmall in a 256-byte buffer, and
    // gives cbBuffer 300 in a 1024-byte buffer.
    if (bytes.size() > buffer->cbBuffer || (!bytes.empty() && !buffer->pvBuffer))
        return kBufferTooSmall;
    if (!bytes.empty())
        std::memcpy(buffer->pvBuffer, bytes.data(), bytes.size());
    buffer->cbBuffer = static_cast<ULONG>(bytes.size());
    return kOk;
}

// Compares case-insensitively against the two package names; a null name is never known.
bool isKnownPackage(const char* name)
{
    return name && (strcasecmp(name, kPackageDefaultTls) == 0 || strcasecmp(name, kPackageUnified) == 0);
}

// A null SCHANNEL_CRED gives an empty set, which means a client without a certificate. Enabled
// protocols of 0 are accepted as they are. Each listed certificate needs both its X509 and a
// private key reachable through its key-provider link, or the whole call fails.
SECURITY_STATUS buildCredentials(const SCHANNEL_CRED* cred, std::shared_ptr<credentialSet>* result)
{
    auto set = std::make_shared<credentialSet>();
    if (cred) {
        if (cred->dwVersion != kSchannelCredVersion)
            return kUnknownCredentials;
        if (cred->grbitEnabledProtocols != 0 && !(cred->grbitEnabledProtocols & kProtocolTls12Client))
            return kAlgorithmMismatch; // TLS 1.2 is all this package speaks
        if (cred->cCreds > 0 && !cred->paCred)
            return kUnknownCredentials;
        for (DWORD i = 0; i < cred->cCreds; ++i) {
            X509* certificate = cred->paCred[i] ? standin::certificateX509(cred->paCred[i]) : nullptr;
            if (!certificate)
                return kUnknownCredentials;
            DWORD error = 0;
            EVP_PKEY* key = standin::privateKeyForCertificate(cred->paCred[i], false, &error);
            if (!key)
                return kNoCredentials;
            // certificateX509 returns a borrowed pointer, so the set takes its own reference. The
            // key is already a new reference.
            X509_up_ref(certificate);
            set->add(certificate, key);
        }
    }
    *result = std::move(set);
    return kOk;
}

} // namespace

// Arguments are traced before any check, so rejected calls appear in the trace too. When pAuthData
// is set, it is read as an SCHANNEL_CRED.
STANDIN_API SECURITY_STATUS AcquireCredentialsHandleA(SEC_CHAR* pszPrincipal, SEC_CHAR* pszPackage,
                                                      ULONG fCredentialUse, void* pvLogonId, void* pAuthData,
                                                      SEC_GET_KEY_FN pGetKeyFn, void* pvGetKeyArgument,
                                                      PCredHandle phCredential, PTimeStamp ptsExpiry)
{
    (void)pGetKeyFn;
    (void)pvGetKeyArgument;
    traceArguments arguments;
    arguments.text("pszPrincipal", pszPrincipal)
        .text("pszPackage", pszPackage)
        .number("fCredentialUse", fCredentialUse)
        .pointer("pvLogonId", pvLogonId)
        .pointer("pAuthData", pAuthData);
    if (pAuthData) {
        const auto* cred = static_cast<const SCHANNEL_CRED*>(pAuthData);
        arguments.number("dwVersion", cred->dwVersion)
            .number("cCreds", cred->cCreds)
            .number("grbitEnabledProtocols", cred->grbitEnabledProtocols)
            .number("dwFlags", cred->dwFlags);
    }
    SECURITY_STATUS status = kOk;
    if (faulted("AcquireCredentialsHandleA", &status))
        return finish("AcquireCredentialsHandleA", arguments, status);
    if (!phCredential)
        return finish("AcquireCredentialsHandleA", arguments, kInvalidParameter);
    if (!isKnownPackage(pszPackage))
        return finish("AcquireCredentialsHandleA", arguments, kPackageNotFound);
    // The outbound bit must be set; other bits of fCredentialUse are not checked.
    if (!(fCredentialUse & kCredOutbound))
        return finish("AcquireCredentialsHandleA", arguments, kUnsupportedFunction); // client side only
    std::shared_ptr<credentialSet> set;
    status = buildCredentials(static_cast<const SCHANNEL_CRED*>(pAuthData), &set);
    if (status != kOk)
        return finish("AcquireCredentialsHandleA", arguments, status);
    // The object is registered as live before the handle is written out, so the handle is valid as
    // soon as the caller sees it.
    auto* object = new credentialsObject{std::move(set)};
    {
        std::lock_guard<std::mutex> lock(live().mutex);
        live().credentials.insert(object);
    }
    phCredential->dwLower = reinterpret_cast<ULONG_PTR>(object);
    phCredential->dwUpper = kCredentialsTag;
    setExpiry(ptsExpiry);
    arguments.handle("credential", phCredential);
    return finish("AcquireCredentialsHandleA", arguments, kOk);
}

// Looking up and erasing happen under one lock, so a second free of the same handle finds nothing
// and gets kInvalidHandle.
STANDIN_API SECURITY_STATUS FreeCredentialsHandle(PCredHandle phCredential)
{
    traceArguments arguments;
    arguments.handle("phCredential", phCredential);
    SECURITY_STATUS status = kOk;
    if (faulted("FreeCredentialsHandle", &status))
        return finish("FreeCredentialsHandle", arguments, status);
    credentialsObject* object = nullptr;
    if (phCredential && phCredential->dwUpper == kCredentialsTag) {
        std::lock_guard<std::mutex> lock(live().mutex);
        auto* candidate = reinterpret_cast<credentialsObject*>(phCredential->dwLower);
        if (live().credentials.erase(candidate))
            object = candidate;
    }
    if (!object)
        return finish("FreeCredentialsHandle", arguments, kInvalidHandle);
    delete object; // contexts made with it keep their own reference to the certificates
    return finish("FreeCredentialsHandle", arguments, kOk);
}

// On the first call phContext is zero, and a context is created from the credentials and the
// target name. On later calls the existing context takes the server's bytes from the first input
// buffer. Each call runs one handshake step and hands its output to the caller as a token or an
// alert.
STANDIN_API SECURITY_STATUS InitializeSecurityContextA(PCredHandle phCredential, PCtxtHandle phContext,
                                                       SEC_CHAR* pszTargetName, ULONG fContextReq, ULONG Reserved1,
                                                       ULONG TargetDataRep, PSecBufferDesc pInput, ULONG Reserved2,
                                                       PCtxtHandle phNewContext, PSecBufferDesc pOutput,
                                                       ULONG* pfContextAttr, PTimeStamp ptsExpiry)
{
    (void)Reserved1;
    (void)Reserved2;
    traceArguments arguments;
    arguments.handle("phCredential", phCredential)
        .handle("phContext", phContext)
        .text("pszTargetName", pszTargetName)
        .number("fContextReq", fContextReq)
        .number("TargetDataRep", TargetDataRep)
        .buffers("pInput", pInput)
        .buffers("pOutput", pOutput);
    SECURITY_STATUS status = kOk;
    if (faulted("InitializeSecurityContextA", &status))
        return finish("InitializeSecurityContextA", arguments, status);

    credentialsObject* credentials = nullptr;
    // Credentials are optional after the first call; a zero handle means none were given.
    if (phCredential && !isZeroHandle(phCredential)) {
        credentials = findCredentials(phCredential);
        if (!credentials)
            return finish("InitializeSecurityContextA", arguments, kInvalidHandle);
    }
    contextObject* context = nullptr;
    bool created = false;
    if (!isZeroHandle(phContext)) {
        context = findContext(phContext);
        if (!context)
            return finish("InitializeSecurityContextA", arguments, kInvalidHandle);
        if (credentials) // new credentials answer an earlier kIncompleteCredentials
            context->tls->setCredentials(credentials->set);
    } else {
        // The first call needs both credentials and phNewContext. Missing credentials give
        // kInvalidHandle; missing phNewContext gives kInvalidParameter.
        if (!credentials || !phNewContext)
            return finish("InitializeSecurityContextA", arguments, credentials ? kInvalidParameter : kInvalidHandle);
        auto tls = std::make_unique<tlsClient>(credentials->set, pszTargetName ? pszTargetName : "");
        if (!tls->usable())
            return finish("InitializeSecurityContextA", arguments, kInternalError);
        context = new contextObject;
        context->tls = std::move(tls);
        created = true;
    }

    // Input is taken only from the first buffer, and only when it is a non-empty token. A context
    // created in this call is not yet registered, so it is deleted here when the token has no data
    // pointer.
    SecBuffer* inputToken = nullptr;
    if (pInput && pInput->pBuffers && pInput->cBuffers > 0 &&
        (pInput->pBuffers[0].BufferType & kBufferTypeMask) == kBufferToken && pInput->pBuffers[0].cbBuffer > 0) {
        inputToken = &pInput->pBuffers[0];
        if (!inputToken->pvBuffer) {
            if (created)
                delete context;
            return finish("InitializeSecurityContextA", arguments, kInvalidToken);
        }
    }
    const size_t inputSize = inputToken ? inputToken->cbBuffer : 0;
    handshakeStep step =
        context->tls->handshake(inputToken ? static_cast<const uint8_t*>(inputToken->pvBuffer) : nullptr, inputSize);
    status = step.status;

    // The second input buffer reports leftovers. On kIncompleteMessage it becomes a missing-bytes
    // count. Otherwise, when bytes remain, it becomes an extra buffer pointing into the caller's
    // input: 500 bytes in with 320 consumed gives 180 extra bytes at offset 320.
    SecBuffer* second = pInput && pInput->pBuffers && pInput->cBuffers > 1 ? &pInput->pBuffers[1] : nullptr;
    if (second && status == kIncompleteMessage) {
        second->BufferType = kBufferMissing;
        second->cbBuffer = static_cast<ULONG>(step.missing);
    } else if (second && inputToken && !isError(status) && step.consumed < inputSize) {
        second->BufferType = kBufferExtra;
        second->cbBuffer = static_cast<ULONG>(inputSize - step.consumed);
        second->pvBuffer = static_cast<uint8_t*>(inputToken->pvBuffer) + step.consumed;
    }

    const bool allocate = (fContextReq & kReqAllocateMemory) != 0;
    // The same four attributes are reported on every call, plus allocated memory when the caller
    // asked for it.
    ULONG attributes = kRetReplayDetect | kRetSequenceDetect | kRetConfidentiality | kRetStream;
    if (allocate)
        attributes |= kRetAllocatedMemory;
    SecBuffer* token = findBuffer(pOutput, kBufferToken);
    SecBuffer* alert = findBuffer(pOutput, kBufferAlert);
    // In allocate mode both output buffers are reset first, so a call that delivers nothing never
    // leaves a pointer for the caller to free.
    if (token && allocate) {
        token->cbBuffer = 0;
        token->pvBuffer = nullptr;
    }
    if (alert && allocate) {
        alert->cbBuffer = 0;
        alert->pvBuffer = nullptr;
    }
    // An alert is delivered only when the caller asked for extended errors and gave an alert
    // buffer. Otherwise it is dropped, and in either case the status is left as it is.
    if (step.outputIsAlert) {
        if (alert && (fContextReq & kReqExtendedError)) {
            if (deliver(alert, step.output, allocate) == kOk && !step.output.empty())
                attributes |= kRetExtendedError;
        }
    } else if (!step.output.empty()) {
        const SECURITY_STATUS delivered = deliver(token, step.output, allocate);
        if (delivered != kOk)
            status = delivered; // the token is lost: the connection cannot go on
    }
    if (pfContextAttr)
        *pfContextAttr = attributes;
    setExpiry(ptsExpiry);

    // A context created in this call is registered only when the step did not fail; on failure it
    // is deleted and phNewContext is not written. An existing context stays live after an error
    // and is still freed through DeleteSecurityContext.
    if (created) {
        if (isError(status)) {
            delete context;
            return finish("InitializeSecurityContextA", arguments, status);
        }
        std::lock_guard<std::mutex> lock(live().mutex);
        live().contexts.insert(context);
    }
    // Written on every successful path, including continuation calls, where it repeats the
    // existing context.
    if (phNewContext) {
        phNewContext->dwLower = reinterpret_cast<ULONG_PTR>(context);
        phNewContext->dwUpper = kContextTag;
    }
    arguments.handle("context", phNewContext).number("consumed", step.consumed).number("output", step.output.size());
    return finish("InitializeSecurityContextA", arguments, status);
}

// Erased under the same lock that finds it, so a second delete gets kInvalidHandle. Deleting the
// object also closes the stores of any remote certificates handed out.
STANDIN_API SECURITY_STATUS DeleteSecurityContext(PCtxtHandle phContext)
{
    traceArguments arguments;
    arguments.handle("phContext", phContext);
    SECURITY_STATUS status = kOk;
    if (faulted("DeleteSecurityContext", &status))
        return finish("DeleteSecurityContext", arguments, status);
    contextObject* object = nullptr;
    if (phContext && phContext->dwUpper == kContextTag) {
        std::lock_guard<std::mutex> lock(live().mutex);
        auto* candidate = reinterpret_cast<contextObject*>(phContext->dwLower);
        if (live().contexts.erase(candidate))
            object = candidate;
    }
    if (!object)
        return finish("DeleteSecurityContext", arguments, kInvalidHandle);
    delete object;
    return finish("DeleteSecurityContext", arguments, kOk);
}

// The first buffer must be a token of at least 4 bytes. Its leading DWORD is copied out with
// memcpy, so the buffer need not be aligned. Only the shutdown control is accepted.
STANDIN_API SECURITY_STATUS ApplyControlToken(PCtxtHandle phContext, PSecBufferDesc pInput)
{
    traceArguments arguments;
    arguments.handle("phContext", phContext).buffers("pInput", pInput);
    SECURITY_STATUS status = kOk;
    if (faulted("ApplyControlToken", &status))
        return finish("ApplyControlToken", arguments, status);
    contextObject* context = findContext(phContext);
    if (!context)
        return finish("ApplyControlToken", arguments, kInvalidHandle);
    if (!pInput || !pInput->pBuffers || pInput->cBuffers < 1 ||
        (pInput->pBuffers[0].BufferType & kBufferTypeMask) != kBufferToken || pInput->pBuffers[0].cbBuffer < 4 ||
        !pInput->pBuffers[0].pvBuffer)
        return finish("ApplyControlToken", arguments, kInvalidToken);
    DWORD control = 0;
    std::memcpy(&control, pInput->pBuffers[0].pvBuffer, sizeof control);
    arguments.number("control", control);
    if (control != kSchannelShutdown)
        return finish("ApplyControlToken", arguments, kUnsupportedFunction);
    context->tls->requestShutdown();
    return finish("ApplyControlToken", arguments, kOk);
}

namespace {

// Builds a fresh memory store holding every certificate the server sent, and returns a new
// certificate context for chain[0] inside it. The store stays open in the context and is closed
// when the context is deleted. Each query adds another store.
SECURITY_STATUS remoteCertificate(contextObject& context, PCCERT_CONTEXT* result)
{
    STACK_OF(X509)* chain = context.tls->peerChain();
    if (!chain || sk_X509_num(chain) == 0)
        return kNoCredentials;
    // The end certificate comes in a store of its own holding everything the server sent, so
    // that the caller can walk the chain with the context's store.
    HCERTSTORE store = standin::newMemoryStore();
    if (!store)
        return kInsufficientMemory;
    for (int i = 0; i < sk_X509_num(chain); ++i) {
        if (!standin::addToStore(store, sk_X509_value(chain, i))) {
            CertCloseStore(store, 0);
            return kInsufficientMemory;
        }
    }
    // chain[0] is the server's own certificate; the rest of the chain is reachable through the
    // store.
    PCCERT_CONTEXT certificate = standin::newCertificateContext(sk_X509_value(chain, 0), store);
    if (!certificate) {
        CertCloseStore(store, 0);
        return kInsufficientMemory;
    }
    context.remoteStores.push_back(store);
    *result = certificate;
    return kOk;
}

// The CERT_NAME_BLOB array comes first and the name bytes follow it, each blob pointing into the
// same block. If sizeof(CERT_NAME_BLOB) is 16, two names of 50 and 70 bytes take 32 + 120 = 152
// bytes, with the names starting at offset 32.
SECURITY_STATUS issuerList(tlsClient& tls, SecPkgContext_IssuerListInfoEx* result)
{
    const std::vector<std::vector<uint8_t>> names = tls.issuerList();
    result->aIssuers = nullptr;
    result->cIssuers = 0;
    // With no names, the result is null and 0, and there is nothing for the caller to free.
    if (names.empty())
        return kOk;
    // One block for the array and the names, so that one FreeContextBuffer gives it all back.
    size_t total = names.size() * sizeof(CERT_NAME_BLOB);
    for (const auto& name : names)
        total += name.size();
    auto* block = static_cast<uint8_t*>(standin::allocateForCaller(total, kCallerKind));
    if (!block)
        return kInsufficientMemory;
    auto* blobs = reinterpret_cast<CERT_NAME_BLOB*>(block);
    uint8_t* bytes = block + names.size() * sizeof(CERT_NAME_BLOB);
    for (size_t i = 0; i < names.size(); ++i) {
        std::memcpy(bytes, names[i].data(), names[i].size());
        blobs[i].cbData = static_cast<DWORD>(names[i].size());
        blobs[i].pbData = bytes;
        bytes += names[i].size();
    }
    result->aIssuers = blobs;
    result->cIssuers = static_cast<DWORD>(names.size());
    return kOk;
}

} // namespace

// pBuffer is read as the structure that ulAttribute names. Stream sizes exist only after the
// handshake, and a failed cipher-info read is also reported as kInvalidHandle. Unlisted attributes
// give kUnsupportedFunction.
STANDIN_API SECURITY_STATUS QueryContextAttributesA(PCtxtHandle phContext, ULONG ulAttribute, void* pBuffer)
{
    traceArguments arguments;
    arguments.handle("phContext", phContext).number("ulAttribute", ulAttribute).pointer("pBuffer", pBuffer);
    SECURITY_STATUS status = kOk;
    if (faulted("QueryContextAttributesA", &status))
        return finish("QueryContextAttributesA", arguments, status);
    contextObject* context = findContext(phContext);
    if (!context)
        return finish("QueryContextAttributesA", arguments, kInvalidHandle);
    if (!pBuffer)
        return finish("QueryContextAttributesA", arguments, kInvalidParameter);
    tlsClient& tls = *context->tls;
    switch (ulAttribute) {
    case kAttrStreamSizes:
        if (!tls.established())
            return finish("QueryContextAttributesA", arguments, kInvalidHandle);
        *static_cast<SecPkgContext_StreamSizes*>(pBuffer) = tls.streamSizes();
        return finish("QueryContextAttributesA", arguments, kOk);
    case kAttrCipherInfo:
        status = tls.cipherInfo(static_cast<SecPkgContext_CipherInfo*>(pBuffer)) ? kOk : kInvalidHandle;
        return finish("QueryContextAttributesA", arguments, status);
    case kAttrRemoteCertContext:
        status = remoteCertificate(*context, static_cast<PCCERT_CONTEXT*>(pBuffer));
        return finish("QueryContextAttributesA", arguments, status);
    case kAttrIssuerListEx:
        status = issuerList(tls, static_cast<SecPkgContext_IssuerListInfoEx*>(pBuffer));
        return finish("QueryContextAttributesA", arguments, status);
    default:
        return finish("QueryContextAttributesA", arguments, kUnsupportedFunction);
    }
}

STANDIN_API SECURITY_STATUS EncryptMessage(PCtxtHandle phContext, ULONG fQOP, PSecBufferDesc pMessage,
                                           ULONG MessageSeqNo)
{
    traceArguments arguments;
    arguments.handle("phContext", phContext)
        .number("fQOP", fQOP)
        .buffers("pMessage", pMessage)
        .number("MessageSeqNo", MessageSeqNo);
    SECURITY_STATUS status = kOk;
    if (faulted("EncryptMessage", &status))
        return finish("EncryptMessage", arguments, status);
    contextObject* context = findContext(phContext);
    if (!context)
        return finish("EncryptMessage", arguments, kInvalidHandle);
    // The three buffers are found by type, wherever they sit in the descriptor. Header and trailer
    // must each hold at least kStreamHeader and kStreamTrailer bytes.
    SecBuffer* header = findBuffer(pMessage, kBufferStreamHeader);
    SecBuffer* data = findBuffer(pMessage, kBufferData);
    SecBuffer* trailer = findBuffer(pMessage, kBufferStreamTrailer);
    if (!header || !data || !trailer || !header->pvBuffer || !data->pvBuffer || !trailer->pvBuffer)
        return finish("EncryptMessage", arguments, kInvalidToken);
    if (header->cbBuffer < kStreamHeader || trailer->cbBuffer < kStreamTrailer)
        return finish("EncryptMessage", arguments, kBufferTooSmall);
    std::vector<uint8_t> record;
    status = context->tls->encrypt(static_cast<const uint8_t*>(data->pvBuffer), data->cbBuffer, &record);
    if (status != kOk)
        return finish("EncryptMessage", arguments, status);
    // The record is the header, then as many bytes as the data had, then the rest: together
    // they are one record when the three buffers lie back to back.
    const size_t dataSize = data->cbBuffer;
    // The record must contain the whole header and data, and its remainder must fit the trailer's
    // capacity.
    if (record.size() < kStreamHeader + dataSize || record.size() - kStreamHeader - dataSize > trailer->cbBuffer)
        return finish("EncryptMessage", arguments, kInternalError);
    // The header's cbBuffer becomes kStreamHeader, the data keeps its size with its bytes
    // replaced, and the trailer's cbBuffer becomes the remainder. For example, 100 data bytes and
    // a record of kStreamHeader + 124 bytes give a 24-byte trailer.
    std::memcpy(header->pvBuffer, record.data(), kStreamHeader);
    header->cbBuffer = kStreamHeader;
    std::memcpy(data->pvBuffer, record.data() + kStreamHeader, dataSize);
    const size_t rest = record.size() - kStreamHeader - dataSize;
    std::memcpy(trailer->pvBuffer, record.data() + kStreamHeader + dataSize, rest);
    trailer->cbBuffer = static_cast<ULONG>(rest);
    arguments.number("record", record.size());
    return finish("EncryptMessage", arguments, kOk);
}

// Decrypts the first record in the data buffer in place and then rewrites the first four buffers,
// whatever their types were: header, plaintext, trailer, and either the bytes after the record or
// an empty buffer.
STANDIN_API SECURITY_STATUS DecryptMessage(PCtxtHandle phContext, PSecBufferDesc pMessage, ULONG MessageSeqNo,
                                           ULONG* pfQOP)
{
    traceArguments arguments;
    arguments.handle("phContext", phContext).buffers("pMessage", pMessage).number("MessageSeqNo", MessageSeqNo);
    SECURITY_STATUS status = kOk;
    if (faulted("DecryptMessage", &status))
        return finish("DecryptMessage", arguments, status);
    contextObject* context = findContext(phContext);
    if (!context)
        return finish("DecryptMessage", arguments, kInvalidHandle);
    // At least four buffers are required, because all four are overwritten on success.
    if (!pMessage || !pMessage->pBuffers || pMessage->cBuffers < 4)
        return finish("DecryptMessage", arguments, kInvalidToken);
    SecBuffer* buffers = pMessage->pBuffers;
    SecBuffer* data = findBuffer(pMessage, kBufferData);
    if (!data || (!data->pvBuffer && data->cbBuffer > 0))
        return finish("DecryptMessage", arguments, kInvalidToken);
    auto* bytes = static_cast<uint8_t*>(data->pvBuffer);
    const size_t size = data->cbBuffer;
    const decryptStep step = context->tls->decrypt(bytes, size);
    if (pfQOP)
        *pfQOP = 0;
    // When more bytes are needed, only the first empty buffer is changed, into a missing-bytes
    // count; the other buffers are left untouched.
    if (step.status == kIncompleteMessage) {
        if (SecBuffer* empty = findBuffer(pMessage, kBufferEmpty)) {
            empty->BufferType = kBufferMissing;
            empty->cbBuffer = static_cast<ULONG>(step.missing);
        }
        return finish("DecryptMessage", arguments, step.status);
    }
    if (isError(step.status))
        return finish("DecryptMessage", arguments, step.status);
    // Decrypted in place: header, plaintext and trailer cover the record, the rest is extra.
    const size_t header = step.recordSize >= kStreamHeader ? kStreamHeader : step.recordSize;
    buffers[0] = SecBuffer{static_cast<ULONG>(header), kBufferStreamHeader, bytes};
    buffers[1] = SecBuffer{static_cast<ULONG>(step.plaintextSize), kBufferData, bytes + header};
    buffers[2] = SecBuffer{static_cast<ULONG>(step.recordSize - header - step.plaintextSize), kBufferStreamTrailer,
                           bytes + header + step.plaintextSize};
    // For example, 1000 received bytes with a 600-byte record and 560 bytes of plaintext give a
    // header of kStreamHeader, 560 plaintext bytes, a trailer of 600 - kStreamHeader - 560, and
    // 400 extra bytes at offset 600.
    if (step.recordSize < size)
        buffers[3] = SecBuffer{static_cast<ULONG>(size - step.recordSize), kBufferExtra, bytes + step.recordSize};
    else
        buffers[3] = SecBuffer{0, kBufferEmpty, nullptr};
    arguments.number("record", step.recordSize).number("plaintext", step.plaintextSize);
    // The step's own status is returned, so a non-error status other than kOk still comes with the
    // rewritten buffers.
    return finish("DecryptMessage", arguments, step.status);
}

STANDIN_API SECURITY_STATUS FreeContextBuffer(void* pvContextBuffer)
{
    traceArguments arguments;
    arguments.pointer("pvContextBuffer", pvContextBuffer);
    SECURITY_STATUS status = kOk;
    if (faulted("FreeContextBuffer", &status))
        return finish("FreeContextBuffer", arguments, status);
    // Freeing null succeeds. Any other pointer must be one this package allocated and has not yet
    // released, or the call gives kInvalidHandle.
    if (!pvContextBuffer)
        return finish("FreeContextBuffer", arguments, kOk);
    status = standin::releaseFromCaller(pvContextBuffer, kCallerKind) ? kOk : kInvalidHandle;
    return finish("FreeContextBuffer", arguments, status);
}

// The table is built once on the first call; static initialisation makes that first build
// thread-safe. An injected fault then returns null with the last error set, while the table stays
// built for later calls.
STANDIN_API PSecurityFunctionTableA InitSecurityInterfaceA(void)
{
    static SecurityFunctionTableA table = [] {
        SecurityFunctionTableA t{};
        t.dwVersion = 4;
        t.AcquireCredentialsHandleA = AcquireCredentialsHandleA;
        t.FreeCredentialsHandle = FreeCredentialsHandle;
        t.InitializeSecurityContextA = InitializeSecurityContextA;
        t.DeleteSecurityContext = DeleteSecurityContext;
        t.ApplyControlToken = ApplyControlToken;
        t.QueryContextAttributesA = QueryContextAttributesA;
        t.FreeContextBuffer = FreeContextBuffer;
        t.EncryptMessage = EncryptMessage;
        t.DecryptMessage = DecryptMessage;
        return t;
    }();
    DWORD error = 0;
    if (standin::injectedFault("InitSecurityInterfaceA", &error)) {
        standin::setLastError(error);
        standin::trace("InitSecurityInterfaceA", "{}", 0);
        return nullptr;
    }
    standin::trace("InitSecurityInterfaceA", "{}", 1);
    return &table;
}
