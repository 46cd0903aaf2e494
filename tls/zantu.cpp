/*
 * Implements the zantu C interface: a client-side TLS stream over the provider's SSPI, which is
 * loaded at run time, with caller-supplied read and write callbacks carrying the encrypted bytes.
 * zantu_open loads the function table and creates a handle. zantu_connect, or the first read or
 * write, runs handshake, which loops over InitializeSecurityContextA, the callbacks and the shared
 * credentials cache until the provider reports success. zantu_read and zantu_write then decrypt
 * and encrypt records through the handle's three fixed buffers, and zantu_shutdown drives the same
 * loop to send close_notify. Credentials handles are shared by handles with equal settings through
 * one reference-counted global map; failures set state bits and the last error.
 */
#include "zantu.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/time.h>
#include <vector>

// Milliseconds of the wall clock in 64 bits: a 32-bit count wraps every 49 days and would make
// an entry in use look idle (or an idle one fresh). Weak, so that a test program can move the
// clock of the credentials cache.
extern "C" __attribute__((weak)) int64_t zantu_clock_ms(void)
{
    timeval tv{};
    // If the clock cannot be read, the result is 0. With the unsigned idle test in
    // credentials_api, that makes every unused entry stamped later count as expired.
    if (gettimeofday(&tv, nullptr) != 0)
        return 0;
    return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

namespace {

// 32 KiB for two full records plus room for headers and trailers.
constexpr int kBufferSize = 32896;
// A chain the server sends is never longer in practice; a longer or cyclic one is cut here.
constexpr size_t kMaxPeerCertificates = 64;
// Ten minutes: how long an entry with no users stays in the credentials cache before
// credentials_api frees it.
constexpr int64_t kIdleLimitMs = 600000;

// Handle flags
constexpr uint8_t kRoleClient = 0x01;
// connected() sets kConnected after a finished handshake, and renegotiation clears it.
// kCipherCached marks cipherInfo as valid. kRenegotiated makes the next completed handshake
// compare the peer's identity with the one seen before.
constexpr uint8_t kConnected = 0x02;
constexpr uint8_t kCipherCached = 0x08;
constexpr uint8_t kRenegotiated = 0x10;

// Handle options
constexpr uint8_t kPinCache = 0x01;
// kPinCache keeps the provider's PIN cache, so prepareCertificate attaches no parameter.
// kVerifyRevocationFirst is set by default and makes zantu_verify try a revocation-checking chain
// first.
constexpr uint8_t kVerifyRevocationFirst = 0x04;

// ALLOCATE_MEMORY makes the provider allocate the output tokens, which handshake frees. STREAM
// selects the header, data and trailer buffer layout that zantu_read and zantu_write use.
constexpr ULONG kContextRequest = ISC_REQ_REPLAY_DETECT | ISC_REQ_SEQUENCE_DETECT | ISC_REQ_CONFIDENTIALITY
    | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_EXTENDED_ERROR | ISC_REQ_STREAM;

// The provider's PIN-cache parameter for a key container: its value switches the cache off.
constexpr DWORD kProvParamPinCache = 107;
constexpr DWORD kProvParamPinCacheSize = 72;
constexpr BYTE kProvParamPinCacheOff = 5;

// The server-authentication key usage requested when the peer's chain is built.
const char* const kServerAuthOid = "1.3.6.1.5.5.7.3.1";

// Every status with the top bit set is negative as a signed value, and those are the errors.
bool isError(SECURITY_STATUS aStatus) { return aStatus < 0; }
// Statuses are compared as unsigned values because the constants in sspi.h are unsigned.
uint32_t u32(SECURITY_STATUS aStatus) { return static_cast<uint32_t>(aStatus); }
// Matches the expired status with or without the top bit: 0x00090317 and 0x80090317 both give
// 0x00090317 after the mask.
bool isContextExpired(SECURITY_STATUS aStatus) { return (u32(aStatus) & 0x7FFFFFFFu) == SEC_I_CONTEXT_EXPIRED; }

// Every failure is reported through SetLastError so that zantu_last_error can return it.
void recordError(uint32_t aCode) { SetLastError(aCode); }

// One shared credentials handle. certificates holds duplicates owned by the entry, count is the
// number of ZANTU handles that point at it, and lastUse starts its idle time. An entry with count
// 0 stays cached until the idle limit passes.
struct ZANTU_CredCache {
    CredHandle handle{0, 0};
    std::vector<PCCERT_CONTEXT> certificates;
    int64_t lastUse = 0;
    int count = 0;
};

// A recursive mutex guarding the credentials map and the loading of the provider. It is allocated
// and never deleted, so it stays usable while other statics are destroyed.
std::recursive_mutex& globalMutex()
{
    static auto* mutex = new std::recursive_mutex;
    return *mutex;
}

// Maps a key built by credstring, or by zantu_set_mycert, to its entry. The map owns its entries,
// and only the sweep in credentials_api frees them.
std::map<std::string, ZANTU_CredCache*>& credentialsDb()
{
    static auto* db = new std::map<std::string, ZANTU_CredCache*>;
    return *db;
}

// Both are made before main, so that no thread races on their construction.
[[maybe_unused]] const bool gStaticsMade = (globalMutex(), credentialsDb(), true);

// The store uses release and the load uses acquire, so a thread that sees a non-null table also
// sees it fully built.
std::atomic<PSecurityFunctionTableA> gSspi{nullptr};

PSecurityFunctionTableA sspi() { return gSspi.load(std::memory_order_acquire); }

int64_t nowMs() { return zantu_clock_ms(); }

// Double-checked: the unlocked test makes later calls cheap, and the locked test stops two threads
// from loading at once. The library is opened by its install path first, then by name through the
// loader's search path. On success it stays loaded, since the table points into it.
bool loadSspi()
{
    if (sspi())
        return true;
    std::lock_guard<std::recursive_mutex> guard(globalMutex());
    if (sspi())
        return true;
    void* library = dlopen("/opt/tslkcsp/lib/amd64/libpex.so", RTLD_LAZY);
    if (!library)
        library = dlopen("libpex.so", RTLD_LAZY);
    if (!library)
        return false;
    auto init = reinterpret_cast<INIT_SECURITY_INTERFACE_A>(dlsym(library, "InitSecurityInterfaceA"));
    PSecurityFunctionTableA table = init ? init() : nullptr;
    // A table without one of the entries the layer calls would crash the first handshake.
    if (!table || !table->AcquireCredentialsHandleA || !table->FreeCredentialsHandle
        || !table->InitializeSecurityContextA || !table->DeleteSecurityContext || !table->ApplyControlToken
        || !table->QueryContextAttributesA || !table->FreeContextBuffer || !table->EncryptMessage
        || !table->DecryptMessage) {
        dlclose(library);
        return false;
    }
    gSspi.store(table, std::memory_order_release);
    return true;
}

// The server name extension carries host names only; an address is checked by the chain
// policy alone.
bool isAddressLiteral(const std::string& aName)
{
    // Sized for an IPv6 address, which also holds an IPv4 one. inet_pton returns 1 only for a
    // complete address.
    unsigned char address[sizeof(in6_addr)];
    return inet_pton(AF_INET, aName.c_str(), address) == 1 || inet_pton(AF_INET6, aName.c_str(), address) == 1;
}

// Eight uppercase hexadecimal digits; for example, 0x800 gives "00000800".
std::string hex8(uint32_t aValue)
{
    char text[9];
    std::snprintf(text, sizeof text, "%08X", aValue);
    return text;
}

} // namespace

// One connection. input holds received ciphertext not yet consumed, plaintext holds decrypted
// bytes not yet handed out, and output holds ciphertext not yet written. Each is valid from offset
// 0 up to its length field. lock serialises handshakes on the handle.
struct ZANTU {
    uint8_t flags = 0;
    uint8_t options = kVerifyRevocationFirst;
    // ZANTU_STATE_* bits, returned as they stand by zantu_state.
    uint32_t state = 0;
    std::string hostName;
    std::string cacheString;
    uint32_t protocolMask = 0;
    std::vector<ALG_ID> algorithms;
    // Valid only while kCipherCached is set.
    SecPkgContext_CipherInfo cipherInfo{};
    // The leaf context that the provider returned. The handle owns it, and it is freed when
    // refetched or in zantu_close.
    PCCERT_CONTEXT peerCertificate = nullptr;
    // DER of the leaf and of the issuers found in the server's own store, leaf first. The list
    // stops at a self-issued certificate, at a repeat, or after 64 certificates.
    std::vector<std::string> peerCertificates;
    std::vector<std::string> peerChain;
    std::vector<std::string> issuerList;
    CtxtHandle context{0, 0};
    ZANTU_CredCache* credentials = nullptr;
    std::vector<PCCERT_CONTEXT> clientCertificates;
    std::string storeName = "MY";
    // Empty until the first cache lookup fills it. After that, changing the host name, cache
    // string, protocols or algorithms no longer changes the key.
    std::string credentialsKey;
    // Empty means credentials_api tries its two package names in turn and keeps the last one it
    // tried.
    std::string packageName;
    int inputLength = 0;
    int plaintextLength = 0;
    int headerSize = 0;
    int maximumMessage = 0;
    int trailerSize = 0;
    int outputLength = 0;
    // The plaintext size of the record in output. A retried zantu_write returns it once the record
    // has been sent.
    int lastPlaintextSize = 0;
    // The output pending is our close_notify: once it is out, the connection is closed.
    bool closeNotifyPending = false;
    unsigned char input[kBufferSize];
    unsigned char plaintext[kBufferSize];
    unsigned char output[kBufferSize];
    void* userData = nullptr;
    zantu_read_cb readCallback = nullptr;
    zantu_write_cb writeCallback = nullptr;
    zantu_cert_cb certCallback = nullptr;
    std::recursive_mutex lock;

    // A context exists once either word of the handle is non-zero.
    bool hasContext() const { return context.dwLower != 0 || context.dwUpper != 0; }
};

namespace {

// ---------------------------------------------------------------- credentials cache

std::string credstring(const ZANTU* aHandle)
{
    std::string key = aHandle->hostName.empty() ? "**" : aHandle->hostName;
    key += "::";
    key += aHandle->cacheString.empty() ? "**" : aHandle->cacheString;
    key += "::" + hex8(0) + "::" + hex8(aHandle->protocolMask) + "::";
    if (aHandle->algorithms.empty())
        key += "**";
    for (ALG_ID algorithm : aHandle->algorithms)
        key += hex8(algorithm);
    return key;
}

// The handle is freed only when it is set and the table is loaded; the duplicated certificates are
// freed in every case.
void freeEntry(ZANTU_CredCache* aEntry)
{
    if ((aEntry->handle.dwLower || aEntry->handle.dwUpper) && sspi())
        sspi()->FreeCredentialsHandle(&aEntry->handle);
    for (PCCERT_CONTEXT certificate : aEntry->certificates)
        CertFreeCertificateContext(certificate);
    delete aEntry;
}

// With g_mtx held.
void dropEntry(ZANTU* aHandle, int64_t aNow)
{
    if (!aHandle->credentials)
        return;
    aHandle->credentials->count--;
    // The entry was in use until now: its idle time starts here, not at its last lookup, so a
    // long connection's credentials are still reused by the reconnection that follows it.
    aHandle->credentials->lastUse = aNow;
    aHandle->credentials = nullptr;
}

// Builds the credential record from the handle's settings. cred only points into the handle's
// vectors for the length of the call. On success the new entry starts with count 1 and its own
// copies of the certificates. credentials_api, not this function, puts it in the map.
bool credentials_acquire(ZANTU* aHandle, int64_t aNow)
{
    SCHANNEL_CRED cred{};
    cred.dwVersion = SCHANNEL_CRED_VERSION;
    if (!aHandle->clientCertificates.empty()) {
        cred.cCreds = static_cast<DWORD>(aHandle->clientCertificates.size());
        cred.paCred = aHandle->clientCertificates.data();
    }
    if (!aHandle->algorithms.empty()) {
        cred.cSupportedAlgs = static_cast<DWORD>(aHandle->algorithms.size());
        cred.palgSupportedAlgs = aHandle->algorithms.data();
    }
    cred.grbitEnabledProtocols = aHandle->protocolMask;
    cred.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_CRED_REVOCATION_CHECK_CHAIN;

    CredHandle credentials{0, 0};
    TimeStamp expiry = 0;
    SECURITY_STATUS status = sspi()->AcquireCredentialsHandleA(nullptr, &aHandle->packageName[0],
        SECPKG_CRED_OUTBOUND, nullptr, &cred, nullptr, nullptr, &credentials, &expiry);
    if (status != 0) {
        recordError(u32(status));
        return false;
    }
    // The old entry is dropped only after success, so a failed attempt leaves the handle holding
    // what it had.
    dropEntry(aHandle, aNow);
    auto* entry = new ZANTU_CredCache;
    entry->handle = credentials;
    for (PCCERT_CONTEXT certificate : aHandle->clientCertificates)
        entry->certificates.push_back(CertDuplicateCertificateContext(certificate));
    entry->lastUse = aNow;
    entry->count = 1;
    aHandle->credentials = entry;
    return true;
}

// Frees expired unused entries, then either shares an entry with an equal key or, unless
// aLookupOnly is set, acquires a new handle and caches it. The global lock is held for the whole
// sweep, lookup and insertion, so two handles cannot both miss and insert the same key.
bool credentials_api(ZANTU* aHandle, bool aLookupOnly)
{
    const int64_t now = nowMs();
    if (aHandle->credentialsKey.empty())
        aHandle->credentialsKey = credstring(aHandle);

    std::lock_guard<std::recursive_mutex> guard(globalMutex());
    auto& db = credentialsDb();
    for (auto it = db.begin(); it != db.end();) {
        ZANTU_CredCache* entry = it->second;
        // Unsigned, so that a clock that went backwards makes the entry old, not new.
        const uint64_t idle = static_cast<uint64_t>(now - entry->lastUse);
        if (entry->count == 0 && idle >= static_cast<uint64_t>(kIdleLimitMs)) {
            freeEntry(entry);
            it = db.erase(it);
        } else {
            ++it;
        }
    }

    auto found = db.find(aHandle->credentialsKey);
    if (found != db.end()) {
        ZANTU_CredCache* entry = found->second;
        // A handle that already holds this entry is not counted twice.
        if (aHandle->credentials != entry) {
            dropEntry(aHandle, now);
            entry->count++;
            aHandle->credentials = entry;
        }
        entry->lastUse = now;
        return true;
    }
    // zantu_set_mycert uses this to reuse credentials with the same certificate without searching
    // the stores.
    if (aLookupOnly) {
        recordError(ZANTU_ERROR_NOT_FOUND);
        return false;
    }

    bool acquired;
    // If the first package refuses, the second is tried; packageName keeps the last name tried.
    if (aHandle->packageName.empty()) {
        aHandle->packageName = "Default TLS SSP";
        acquired = credentials_acquire(aHandle, now);
        if (!acquired) {
            aHandle->packageName = "Microsoft Unified Security Protocol Provider";
            acquired = credentials_acquire(aHandle, now);
        }
    } else {
        acquired = credentials_acquire(aHandle, now);
    }
    // The key was not found while the lock was held, so this inserts and never replaces an entry.
    if (acquired)
        db[aHandle->credentialsKey] = aHandle->credentials;
    return acquired;
}

void credentials_release(ZANTU* aHandle)
{
    const int64_t now = nowMs();
    std::lock_guard<std::recursive_mutex> guard(globalMutex());
    dropEntry(aHandle, now);
}

// ---------------------------------------------------------------- peer information

bool blobsEqual(const CRYPT_DATA_BLOB& aLeft, const CRYPT_DATA_BLOB& aRight)
{
    return aLeft.cbData == aRight.cbData
        && (aLeft.cbData == 0 || std::memcmp(aLeft.pbData, aRight.pbData, aLeft.cbData) == 0);
}

// Self-issued when the issuer and subject names are byte-equal and non-empty and the unique
// identifiers match. The peer walk stops at such a certificate.
bool isSelfIssued(PCCERT_CONTEXT aCertificate)
{
    const CERT_INFO* info = aCertificate->pCertInfo;
    if (!info || !info->Issuer.cbData || !info->Issuer.pbData || !info->Subject.cbData || !info->Subject.pbData)
        return false;
    if (!blobsEqual(info->Issuer, info->Subject))
        return false;
    const CRYPT_BIT_BLOB& issuerId = info->IssuerUniqueId;
    const CRYPT_BIT_BLOB& subjectId = info->SubjectUniqueId;
    return issuerId.cbData == subjectId.cbData && issuerId.cUnusedBits == subjectId.cUnusedBits
        && (issuerId.cbData == 0 || std::memcmp(issuerId.pbData, subjectId.pbData, issuerId.cbData) == 0);
}

// A copy of the certificate's DER bytes.
std::string encoded(PCCERT_CONTEXT aCertificate)
{
    return std::string(reinterpret_cast<const char*>(aCertificate->pbCertEncoded), aCertificate->cbCertEncoded);
}

// Cached once filled. Otherwise it refetches the leaf and follows issuers in the store of
// certificates the server sent. Each intermediate context is freed as the walk moves past it,
// while the leaf is kept in peerCertificate.
bool fillPeerCertificates(ZANTU* aHandle)
{
    if (!aHandle->peerCertificates.empty())
        return true;
    if (aHandle->peerCertificate) {
        CertFreeCertificateContext(aHandle->peerCertificate);
        aHandle->peerCertificate = nullptr;
    }
    if (!aHandle->hasContext())
        return false;
    PCCERT_CONTEXT peer = nullptr;
    // The provider returns a new context, which this handle then owns.
    if (sspi()->QueryContextAttributesA(&aHandle->context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &peer) != 0 || !peer)
        return false;
    aHandle->peerCertificate = peer;

    PCCERT_CONTEXT current = peer;
    while (current) {
        std::string der = encoded(current);
        // A certificate met again means the issuers form a cycle.
        if (std::find(aHandle->peerCertificates.begin(), aHandle->peerCertificates.end(), der)
            != aHandle->peerCertificates.end())
            break;
        aHandle->peerCertificates.push_back(std::move(der));
        if (isSelfIssued(current) || aHandle->peerCertificates.size() >= kMaxPeerCertificates)
            break;
        DWORD flags = 0;
        // Flags 0 asks for no checks on the issuer found.
        PCCERT_CONTEXT issuer = CertGetIssuerCertificateFromStore(peer->hCertStore, current, nullptr, &flags);
        if (current != peer)
            CertFreeCertificateContext(current);
        current = issuer;
    }
    // A loop left by break can still hold an issuer context that was not freed inside the loop.
    if (current && current != peer)
        CertFreeCertificateContext(current);
    return !aHandle->peerCertificates.empty();
}

// Returns the cached record while kCipherCached is set, so the cache must be cleared before
// requerying.
bool queryCipherInfo(ZANTU* aHandle)
{
    if (aHandle->flags & kCipherCached)
        return true;
    if (!aHandle->hasContext())
        return false;
    SecPkgContext_CipherInfo info{};
    if (sspi()->QueryContextAttributesA(&aHandle->context, SECPKG_ATTR_CIPHER_INFO, &info) != 0)
        return false;
    // The names are handed on as C strings: a provider that fills all 64 characters must not
    // make a reader run past the record.
    for (WCHAR* name : {info.szCipherSuite, info.szCipher, info.szHash, info.szExchange, info.szCertificate})
        name[SZ_ALG_MAX_SIZE - 1] = 0;
    aHandle->cipherInfo = info;
    aHandle->flags |= kCipherCached;
    return true;
}

// Failures to query here are not fatal; the getters query again later.
void connected(ZANTU* aHandle)
{
    queryCipherInfo(aHandle);
    fillPeerCertificates(aHandle);
    aHandle->flags |= kConnected;
}

// The raw bytes of the cipher record followed by every peer DER, compared byte for byte across a
// renegotiation.
std::string peerIdentity(const ZANTU* aHandle)
{
    std::string identity(reinterpret_cast<const char*>(&aHandle->cipherInfo), sizeof aHandle->cipherInfo);
    for (const std::string& der : aHandle->peerCertificates)
        identity += der;
    return identity;
}

// Returns 0 for an empty list. With both data and aCount null it returns 1, to report that the
// list exists. With only aCount it stores the size. With both it needs *aCount of at least the
// size and fills pointers into the handle's strings, which stay valid while the list is unchanged.
int outputList(const std::vector<std::string>& aList, const unsigned char** aData, uint32_t* aLengths,
               uint64_t* aCount)
{
    if (aList.empty())
        return 0;
    if (!aData && !aCount)
        return 1;
    if (!aCount)
        return 0;
    if (!aData) {
        *aCount = aList.size();
        return 1;
    }
    // A count that is too small is left unchanged.
    if (*aCount < aList.size())
        return 0;
    *aCount = aList.size();
    for (size_t i = 0; i < aList.size(); ++i) {
        aData[i] = reinterpret_cast<const unsigned char*>(aList[i].data());
        if (aLengths)
            aLengths[i] = static_cast<uint32_t>(aList[i].size());
    }
    return 1;
}

// Returns 1 when the usage list holds aOid and 0 when it does not or the lookup fails. It returns
// 2 when the certificate has no usage restriction at all.
int is_cert_usage(PCCERT_CONTEXT aCertificate, const char* aOid)
{
    DWORD size = 0;
    if (!CertGetEnhancedKeyUsage(aCertificate, 0, nullptr, &size) || size == 0)
        return 0;
    // The buffer is made of 64-bit words so that the pointers inside the usage structure are
    // aligned.
    std::vector<uint64_t> buffer((size + sizeof(uint64_t) - 1) / sizeof(uint64_t), 0);
    auto* usage = reinterpret_cast<PCERT_ENHKEY_USAGE>(buffer.data());
    if (!CertGetEnhancedKeyUsage(aCertificate, 0, usage, &size))
        return 0;
    if (usage->cUsageIdentifier > 0) {
        for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) {
            if (usage->rgpszUsageIdentifier[i] && std::strcmp(usage->rgpszUsageIdentifier[i], aOid) == 0)
                return 1;
        }
        return 0;
    }
    return GetLastError() == CRYPT_E_NOT_FOUND ? 2 : 0;
}

// Returns 0 when the SSL policy accepts the chain and the policy's error code otherwise. It
// returns 1 when there is no peer, no chain, or the policy call itself fails.
uint32_t zantu_verify_internal(ZANTU* aHandle, bool aRevocation)
{
    if (!aHandle->peerCertificate)
        fillPeerCertificates(aHandle);
    PCCERT_CONTEXT peer = aHandle->peerCertificate;
    if (!peer)
        return 1;

    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    LPSTR usages[] = {const_cast<LPSTR>(kServerAuthOid)};
    // Server authentication is required unless the certificate allows every usage.
    if (is_cert_usage(peer, kServerAuthOid) != 2) {
        para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
        para.RequestedUsage.Usage.cUsageIdentifier = 1;
        para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    }
    // The root is left out of the revocation check: a root names no distribution point for
    // its own revocation, so checking it would fail every connection.
    const DWORD chainFlags = aRevocation ? (CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT | CERT_CHAIN_CACHE_END_CERT)
                                         : CERT_CHAIN_CACHE_END_CERT;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!CertGetCertificateChain(nullptr, peer, nullptr, peer->hCertStore, &para, chainFlags, nullptr, &chain)
        || !chain)
        return 1;

    // Each byte becomes one wide character, so only ASCII host names keep their meaning.
    std::wstring serverName;
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    // Without a host name there is nothing to match, so the name check is switched off.
    if (aHandle->hostName.empty()) {
        ssl.fdwChecks = SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
    } else {
        for (unsigned char c : aHandle->hostName)
            serverName += static_cast<wchar_t>(c);
        ssl.pwszServerName = &serverName[0];
    }
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    const uint32_t result =
        CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status) ? status.dwError : 1;
    CertFreeCertificateChain(chain);
    return result;
}

// ---------------------------------------------------------------- record I/O

int read_common(ZANTU* aHandle)
{
    const int room = kBufferSize - aHandle->inputLength;
    if (room <= 0) {
        // A message longer than the whole buffer cannot be completed.
        aHandle->state |= ZANTU_STATE_FAILED;
        recordError(ZANTU_ERROR_BUFFER_OVERFLOW);
        return 0;
    }
    const int result = aHandle->readCallback(aHandle->userData, aHandle->input + aHandle->inputLength, room);
    if (result < 0) {
        aHandle->state &= ~ZANTU_STATE_LAST_IO_WRITE;
        return result;
    }
    aHandle->state &= ~(ZANTU_STATE_WANT_READ | ZANTU_STATE_LAST_IO_WRITE);
    if (result == 0) {
        aHandle->state |= ZANTU_STATE_PEER_CLOSED;
        recordError(ZANTU_ERROR_READ_FAULT);
        return 0;
    }
    // A callback that claims more bytes than it was given room for makes the buffer contents
    // unreliable, so the handle fails.
    if (result > room) {
        aHandle->state |= ZANTU_STATE_FAILED;
        recordError(ZANTU_ERROR_BUFFER_OVERFLOW);
        return 0;
    }
    aHandle->inputLength += result;
    return 1;
}

// Sends all pending output, looping over partial writes. Returns 1 when output is empty, and
// passes a negative result through with WANT_WRITE set.
int write_common(ZANTU* aHandle)
{
    while (aHandle->outputLength > 0) {
        const int result = aHandle->writeCallback(aHandle->userData, aHandle->output, aHandle->outputLength);
        if (result < 0) {
            aHandle->state |= ZANTU_STATE_WANT_WRITE | ZANTU_STATE_LAST_IO_WRITE;
            return result;
        }
        aHandle->state &= ~ZANTU_STATE_WANT_WRITE;
        if (result == aHandle->outputLength) {
            aHandle->outputLength = 0;
            return 1;
        }
        if (result == 0) {
            aHandle->state |= ZANTU_STATE_CLOSED;
            recordError(ZANTU_ERROR_WRITE_FAULT);
            return 0;
        }
        if (result > aHandle->outputLength) {
            aHandle->state |= ZANTU_STATE_FAILED;
            recordError(ZANTU_ERROR_BUFFER_OVERFLOW);
            return 0;
        }
        // For example, output 500 with 200 written moves the last 300 bytes to the front.
        std::memmove(aHandle->output, aHandle->output + result, aHandle->outputLength - result);
        aHandle->outputLength -= result;
    }
    return 1;
}

// Sets FAILED, after which handshake, zantu_read and zantu_write refuse further work.
int fail(ZANTU* aHandle, uint32_t aCode)
{
    aHandle->state |= ZANTU_STATE_FAILED;
    recordError(aCode);
    return 0;
}

// Ends the close sequence: the connection is marked closed and no close_notify is pending any
// longer.
int closed(ZANTU* aHandle)
{
    aHandle->state |= ZANTU_STATE_CLOSED;
    aHandle->closeNotifyPending = false;
    recordError(ZANTU_ERROR_GRACEFUL_DISCONNECT);
    return 0;
}

// Takes a token the provider allocated into the output buffer and frees it. False when it does
// not fit: a token or alert is never cut or written past the buffer.
bool takeToken(ZANTU* aHandle, const SecBuffer& aToken)
{
    if (aToken.cbBuffer > static_cast<ULONG>(kBufferSize - aHandle->outputLength))
        return false;
    std::memcpy(aHandle->output + aHandle->outputLength, aToken.pvBuffer, aToken.cbBuffer);
    aHandle->outputLength += static_cast<int>(aToken.cbBuffer);
    return true;
}

int handshake(ZANTU* aHandle);

// Compares the peer before and after a renegotiation; both caches are cleared so that the second
// identity comes from the provider. On a mismatch, or if either query fails, it closes the
// connection and reports PEER_CHANGED.
int checkPeerIdentity(ZANTU* aHandle)
{
    const std::string before = peerIdentity(aHandle);
    aHandle->flags &= ~kCipherCached;
    const bool cipherKnown = queryCipherInfo(aHandle);
    aHandle->peerCertificates.clear();
    const bool certificatesKnown = fillPeerCertificates(aHandle);
    if (cipherKnown && certificatesKnown && peerIdentity(aHandle) == before)
        return 1;
    zantu_shutdown(aHandle);
    aHandle->state |= ZANTU_STATE_CLOSED | ZANTU_STATE_PEER_CLOSED;
    recordError(ZANTU_ERROR_PEER_CHANGED);
    return 0;
}

// Drives InitializeSecurityContextA until success, an error, or a callback that would block. Each
// turn first serves a certificate request, then reads if WANT_READ is set, then flushes output
// before the next step. With CLOSING set, the same loop sends close_notify.
int handshake(ZANTU* aHandle)
{
    if (aHandle->state & ZANTU_STATE_FAILED)
        return recordError(ZANTU_ERROR_INTERNAL), 0;
    if (aHandle->state & ZANTU_STATE_CLOSED)
        return recordError(ZANTU_ERROR_GRACEFUL_DISCONNECT), 0;
    // A complete handshake is not run again: the provider would take it for a new one.
    if ((aHandle->flags & kConnected) && !(aHandle->state & ZANTU_STATE_CLOSING))
        return 1;
    aHandle->flags |= kRoleClient;

    for (;;) {
        // The certificate callback may choose a client certificate through zantu_set_mycert. A
        // result other than 1 is returned with CERT_REQUESTED still set, so the next call asks
        // again.
        if (aHandle->state & ZANTU_STATE_CERT_REQUESTED) {
            if (aHandle->certCallback) {
                const int result = aHandle->certCallback(aHandle->userData);
                if (result != 1)
                    return result;
            }
            aHandle->state &= ~ZANTU_STATE_CERT_REQUESTED;
            // Dropping the credentials makes the next lookup use the key that names the chosen
            // certificate.
            if (aHandle->credentials && !aHandle->clientCertificates.empty())
                credentials_release(aHandle);
        }
        // While closing, nothing is read: only the close_notify is produced and sent.
        if ((aHandle->state & (ZANTU_STATE_WANT_READ | ZANTU_STATE_CLOSING)) == ZANTU_STATE_WANT_READ) {
            const int result = read_common(aHandle);
            if (result < 1)
                return result;
        }
        if (aHandle->outputLength > 0) {
            const int result = write_common(aHandle);
            if (result < 1)
                return result;
            // The output just sent was the close_notify, so the connection is now closed.
            if (aHandle->closeNotifyPending)
                return closed(aHandle);
            continue;
        }
        if (!aHandle->credentials && !credentials_api(aHandle, false)) {
            aHandle->state |= ZANTU_STATE_FAILED;
            return 0;
        }

        // The shutdown step takes no input; leftover input stays for later.
        const bool withInput = aHandle->inputLength > 0 && !(aHandle->state & ZANTU_STATE_CLOSING);
        // The empty second buffer is where the provider reports trailing bytes of a following
        // message as SECBUFFER_EXTRA.
        SecBuffer inBuffers[2] = {
            {static_cast<ULONG>(aHandle->inputLength), SECBUFFER_TOKEN, aHandle->input},
            {0, SECBUFFER_EMPTY, nullptr},
        };
        SecBufferDesc inDesc{SECBUFFER_VERSION, 2, inBuffers};
        SecBuffer outBuffers[2] = {{0, SECBUFFER_TOKEN, nullptr}, {0, SECBUFFER_ALERT, nullptr}};
        SecBufferDesc outDesc{SECBUFFER_VERSION, 2, outBuffers};
        ULONG attributes = 0;
        TimeStamp expiry = 0;
        // The first call creates the context into aHandle->context; later calls continue it.
        const bool existing = aHandle->hasContext();
        // Only a host name is given as the target, so no address is ever sent as a server name.
        const bool targetNamed = !aHandle->hostName.empty() && !isAddressLiteral(aHandle->hostName);
        const SECURITY_STATUS status = sspi()->InitializeSecurityContextA(&aHandle->credentials->handle,
            existing ? &aHandle->context : nullptr,
            targetNamed ? &aHandle->hostName[0] : nullptr, kContextRequest, 0, SECURITY_NATIVE_DREP,
            withInput ? &inDesc : nullptr, 0, existing ? nullptr : &aHandle->context, &outDesc, &attributes,
            &expiry);

        bool overflow = false;
        if (withInput) {
            // For example, inputLength 100 with 20 extra moves the last 20 bytes to the front and
            // sets inputLength to 20.
            if (inBuffers[1].BufferType == SECBUFFER_EXTRA) {
                const int extra = static_cast<int>(std::min<ULONG>(inBuffers[1].cbBuffer, aHandle->inputLength));
                std::memmove(aHandle->input, aHandle->input + aHandle->inputLength - extra, extra);
                aHandle->inputLength = extra;
            } else if (!isError(status)) {
                aHandle->inputLength = 0;
            }
        }
        // On success or continue, the token is sent; on an error with extended error, the alert is
        // sent.
        const SecBuffer* send = nullptr;
        if ((u32(status) == SEC_E_OK || u32(status) == SEC_I_CONTINUE_NEEDED) && outBuffers[0].cbBuffer
            && outBuffers[0].pvBuffer)
            send = &outBuffers[0];
        else if (isError(status) && (attributes & ISC_RET_EXTENDED_ERROR) && outBuffers[1].cbBuffer
                 && outBuffers[1].pvBuffer)
            send = &outBuffers[1];
        if (send) {
            overflow = !takeToken(aHandle, *send);
            // While closing, the token is the close_notify, and its departure ends the connection.
            if (!overflow && (aHandle->state & ZANTU_STATE_CLOSING))
                aHandle->closeNotifyPending = true;
        }
        // Freed whether or not a token was taken, including after an overflow.
        for (SecBuffer& buffer : outBuffers) {
            if (buffer.pvBuffer)
                sspi()->FreeContextBuffer(buffer.pvBuffer);
        }
        if (overflow)
            return fail(aHandle, ZANTU_ERROR_BUFFER_OVERFLOW);

        // An incomplete message is not fatal: it only needs more input.
        const bool fatal = isError(status) && u32(status) != SEC_E_INCOMPLETE_MESSAGE;
        if (aHandle->outputLength > 0) {
            const int result = write_common(aHandle);
            // A fatal status is reported whatever became of the alert that went with it.
            if (fatal)
                return fail(aHandle, u32(status));
            if (result < 1)
                return result;
        }

        if (u32(status) == SEC_E_INCOMPLETE_MESSAGE) {
            aHandle->state |= ZANTU_STATE_WANT_READ;
            continue;
        }
        if (u32(status) == SEC_I_CONTINUE_NEEDED) {
            // Everything given was used: the next step needs the server's next flight.
            if (aHandle->inputLength == 0)
                aHandle->state |= ZANTU_STATE_WANT_READ;
            continue;
        }
        if (aHandle->state & ZANTU_STATE_CLOSING) {
            if (status == 0 || isContextExpired(status))
                return closed(aHandle);
        }
        // Success: a renegotiated session must keep the same peer before the handle counts as
        // connected again.
        if (status == 0) {
            if ((aHandle->flags & kRenegotiated) && !checkPeerIdentity(aHandle))
                return 0;
            connected(aHandle);
            // Bytes that came after the last handshake message are decrypted now into the
            // plaintext buffer.
            if (aHandle->inputLength > 0)
                zantu_read(aHandle, nullptr, 0);
            return 1;
        }
        // The server asked for a client certificate; the next turn serves the request.
        if (u32(status) == SEC_I_INCOMPLETE_CREDENTIALS) {
            aHandle->state |= ZANTU_STATE_CERT_REQUESTED;
            continue;
        }
        if (fatal)
            return fail(aHandle, u32(status));
        // Any other informational status needs the server's next flight once all input is used.
        if (aHandle->inputLength == 0)
            aHandle->state |= ZANTU_STATE_WANT_READ;
    }
}

// Records BAD_ARGUMENTS for a null handle.
bool argumentsBad(ZANTU* aHandle)
{
    if (aHandle)
        return false;
    recordError(ZANTU_ERROR_BAD_ARGUMENTS);
    return true;
}

// ---------------------------------------------------------------- client certificate

// Hexadecimal in pairs, separators skipped; empty when the text is not hexadecimal.
std::vector<BYTE> hexBytes(const std::string& aText)
{
    std::vector<BYTE> bytes;
    int high = -1;
    for (char c : aText) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ':')
            continue;
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return {};
        if (high < 0) {
            high = digit;
        } else {
            bytes.push_back(static_cast<BYTE>(high * 16 + digit));
            high = -1;
        }
    }
    if (high >= 0)
        return {};
    return bytes;
}

// A template is matched exactly. Otherwise short hexadecimal text is tried as a SHA-1 hash and
// then as a key identifier. Anything else, or no match, is looked up as a substring of the subject
// name.
PCCERT_CONTEXT findInStore(HCERTSTORE aStore, PCCERT_CONTEXT aTemplate, const std::string& aText)
{
    if (aTemplate)
        return CertFindCertificateInStore(aStore, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, aTemplate, nullptr);
    // Text of 128 characters or more is only tried as a subject name.
    if (aText.size() < 128) {
        std::vector<BYTE> digest = hexBytes(aText);
        if (!digest.empty()) {
            for (DWORD choice : {CERT_ID_SHA1_HASH, CERT_ID_KEY_IDENTIFIER}) {
                CERT_ID id{};
                id.dwIdChoice = choice;
                id.HashId.cbData = static_cast<DWORD>(digest.size());
                id.HashId.pbData = digest.data();
                PCCERT_CONTEXT found =
                    CertFindCertificateInStore(aStore, X509_ASN_ENCODING, 0, CERT_FIND_CERT_ID, &id, nullptr);
                if (found)
                    return found;
            }
        }
    }
    return CertFindCertificateInStore(aStore, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_STR_A, aText.c_str(),
                                      nullptr);
}

// The bytes are tried as DER first, then as base64 text with or without PEM headers. Returns null
// when neither parses.
PCCERT_CONTEXT makeTemplate(const void* aBytes, size_t aLength)
{
    const auto* bytes = static_cast<const BYTE*>(aBytes);
    // CryptoAPI lengths are 32-bit, so larger input is refused rather than truncated.
    if (aLength > 0xFFFFFFFFu)
        return nullptr;
    const auto length = static_cast<DWORD>(aLength);
    PCCERT_CONTEXT certificate = CertCreateCertificateContext(X509_ASN_ENCODING, bytes, length);
    if (certificate)
        return certificate;
    const auto* text = static_cast<LPCSTR>(aBytes);
    DWORD size = 0;
    if (!CryptStringToBinaryA(text, length, CRYPT_STRING_BASE64_ANY, nullptr, &size, nullptr, nullptr) || !size)
        return nullptr;
    std::vector<BYTE> der(size);
    if (!CryptStringToBinaryA(text, length, CRYPT_STRING_BASE64_ANY, der.data(), &size, nullptr, nullptr))
        return nullptr;
    return CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), size);
}

// The key-provider information of a certificate, in a buffer aligned for its pointers.
bool keyProvInfo(PCCERT_CONTEXT aCertificate, std::vector<uint64_t>& aBuffer)
{
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(aCertificate, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)
        || size < sizeof(CRYPT_KEY_PROV_INFO))
        return false;
    aBuffer.assign((size + sizeof(uint64_t) - 1) / sizeof(uint64_t), 0);
    return CertGetCertificateContextProperty(aCertificate, CERT_KEY_PROV_INFO_PROP_ID, aBuffer.data(), &size);
}

// Makes a new context from the found certificate's DER and gives it a copy of the found
// certificate's key-provider information. It adds CERT_SET_KEY_CONTEXT_PROP_ID and, unless
// kPinCache is set, the parameter that turns the PIN cache off. Returns null when the certificate
// has no such information.
PCCERT_CONTEXT prepareCertificate(ZANTU* aHandle, PCCERT_CONTEXT aFound)
{
    PCCERT_CONTEXT copy = CertCreateCertificateContext(X509_ASN_ENCODING, aFound->pbCertEncoded,
                                                       aFound->cbCertEncoded);
    if (!copy)
        return nullptr;
    std::vector<uint64_t> buffer;
    if (!keyProvInfo(aFound, buffer)) {
        CertFreeCertificateContext(copy);
        return nullptr;
    }
    auto* info = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(buffer.data());
    info->dwFlags |= CERT_SET_KEY_CONTEXT_PROP_ID;
    // The first byte carries the switch-off value and the rest are zero.
    BYTE pinCacheOff[kProvParamPinCacheSize] = {kProvParamPinCacheOff};
    CRYPT_KEY_PROV_PARAM param{kProvParamPinCache, pinCacheOff, kProvParamPinCacheSize, 0};
    if (aHandle->options & kPinCache) {
        info->cProvParam = 0;
        info->rgProvParam = nullptr;
    } else {
        info->cProvParam = 1;
        info->rgProvParam = &param;
    }
    if (!CertSetCertificateContextProperty(copy, CERT_KEY_PROV_INFO_PROP_ID, 0, info)) {
        CertFreeCertificateContext(copy);
        return nullptr;
    }
    return copy;
}

} // namespace

extern "C" {

// Both callbacks are required. Returns null if they are missing or the provider cannot be loaded;
// the last error then tells which.
ZANTU* zantu_open(void* userData, zantu_read_cb readCallback, zantu_write_cb writeCallback)
{
    if (!readCallback || !writeCallback) {
        recordError(ZANTU_ERROR_BAD_ARGUMENTS);
        return nullptr;
    }
    if (!loadSspi())
        return nullptr;
    auto* handle = new ZANTU;
    handle->userData = userData;
    handle->readCallback = readCallback;
    handle->writeCallback = writeCallback;
    return handle;
}

// Gives up the credentials reference before the context and the certificates are freed. Null is
// ignored.
void zantu_close(ZANTU* handle)
{
    if (!handle)
        return;
    credentials_release(handle);
    if (handle->hasContext())
        sspi()->DeleteSecurityContext(&handle->context);
    for (PCCERT_CONTEXT certificate : handle->clientCertificates)
        CertFreeCertificateContext(certificate);
    if (handle->peerCertificate)
        CertFreeCertificateContext(handle->peerCertificate);
    delete handle;
}

// A null name leaves the previous one. Set it before the first handshake, because the cache key is
// fixed at the first lookup.
int zantu_set_hostname(ZANTU* handle, const char* hostName)
{
    if (argumentsBad(handle))
        return 0;
    if (hostName)
        handle->hostName = hostName;
    return 1;
}

// A null string leaves the previous one; the same timing rule as the host name applies.
int zantu_set_cachestring(ZANTU* handle, const char* cacheString)
{
    if (argumentsBad(handle))
        return 0;
    if (cacheString)
        handle->cacheString = cacheString;
    return 1;
}

void zantu_set_cert_cb(ZANTU* handle, zantu_cert_cb callback)
{
    if (!argumentsBad(handle))
        handle->certCallback = callback;
}

// Affects only certificates that zantu_set_mycert prepares after this call.
void zantu_set_pin_cache(ZANTU* handle)
{
    if (!argumentsBad(handle))
        handle->options |= kPinCache;
}

int zantu_set_certstore(ZANTU* handle, const char* storeName)
{
    if (argumentsBad(handle) || !storeName) {
        recordError(ZANTU_ERROR_BAD_ARGUMENTS);
        return 0;
    }
    handle->storeName = storeName;
    return 1;
}

// With length 0, certificate is a terminated string naming the certificate. With a length, it
// holds a certificate in DER or base64 that is matched exactly. Cached credentials with the same
// key are reused without opening a store. Otherwise the store is searched for the current user
// first and then for the local machine. Every failure clears credentialsKey so that the next
// lookup rebuilds it.
int zantu_set_mycert(ZANTU* handle, const void* certificate, size_t length)
{
    if (argumentsBad(handle))
        return 0;
    const std::string argument = !certificate ? std::string()
        : length ? std::string(static_cast<const char*>(certificate), length)
                 : std::string(static_cast<const char*>(certificate));
    // An empty name would match every subject in the store.
    if (argument.empty()) {
        handle->credentialsKey.clear();
        recordError(ZANTU_ERROR_BAD_ARGUMENTS);
        return 0;
    }
    handle->credentialsKey = credstring(handle) + "::cert::" + argument;
    if (credentials_api(handle, true))
        return 1;

    PCCERT_CONTEXT templateCertificate = nullptr;
    if (length) {
        templateCertificate = makeTemplate(certificate, length);
        if (!templateCertificate) {
            handle->credentialsKey.clear();
            return 0;
        }
    }
    PCCERT_CONTEXT found = nullptr;
    const DWORD base = CERT_STORE_OPEN_EXISTING_FLAG | CERT_STORE_READONLY_FLAG;
    for (DWORD location : {CERT_SYSTEM_STORE_CURRENT_USER, CERT_SYSTEM_STORE_LOCAL_MACHINE}) {
        HCERTSTORE store =
            CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, base | location, handle->storeName.c_str());
        if (!store)
            continue;
        found = findInStore(store, templateCertificate, argument);
        CertCloseStore(store, 0);
        if (found)
            break;
    }
    if (templateCertificate)
        CertFreeCertificateContext(templateCertificate);
    PCCERT_CONTEXT copy = found ? prepareCertificate(handle, found) : nullptr;
    if (found)
        CertFreeCertificateContext(found);
    if (!copy) {
        handle->credentialsKey.clear();
        recordError(ZANTU_ERROR_NOT_FOUND);
        return 0;
    }
    for (PCCERT_CONTEXT old : handle->clientCertificates)
        CertFreeCertificateContext(old);
    // One client certificate at a time: the previous ones are freed.
    handle->clientCertificates.assign(1, copy);
    return 1;
}

// A PIN and the self test are not supported and are refused. silent adds CRYPT_SILENT to the last
// certificate's key information. Rewriting that information also removes any provider parameter
// attached by prepareCertificate.
int zantu_set_mycert_options(ZANTU* handle, int silent, const char* pin, int selfTest)
{
    if (argumentsBad(handle))
        return 0;
    if (pin || selfTest) {
        recordError(ZANTU_ERROR_BAD_ARGUMENTS);
        return 0;
    }
    if (handle->clientCertificates.empty())
        return handle->credentials ? 1 : 0;
    PCCERT_CONTEXT certificate = handle->clientCertificates.back();
    std::vector<uint64_t> buffer;
    if (!keyProvInfo(certificate, buffer))
        return 0;
    auto* info = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(buffer.data());
    if (silent)
        info->dwFlags |= CRYPT_SILENT;
    info->cProvParam = 0;
    info->rgProvParam = nullptr;
    return CertSetCertificateContextProperty(certificate, CERT_KEY_PROV_INFO_PROP_ID, 0, info) ? 1 : 0;
}

// Returns 1 once connected, 0 on failure, or a negative value from a callback that would block.
int zantu_connect(ZANTU* handle)
{
    if (argumentsBad(handle))
        return 0;
    std::lock_guard<std::recursive_mutex> guard(handle->lock);
    return handshake(handle);
}

// Buffered plaintext is served first. A handle that is not connected yet runs the handshake, and
// then records are decrypted from input. Called with a null buffer and length 0, it only decrypts
// bytes already in input into the plaintext buffer, and returns as soon as more bytes would be
// needed.
int zantu_read(ZANTU* handle, void* buffer, int length)
{
    if (argumentsBad(handle))
        return 0;
    if (length < 0 || (length > 0 && !buffer))
        return recordError(ZANTU_ERROR_BAD_ARGUMENTS), 0;
    auto* out = static_cast<unsigned char*>(buffer);

    if (handle->plaintextLength > 0) {
        if (!out)
            return recordError(ZANTU_ERROR_BAD_ARGUMENTS), 0;
        const int count = std::min(handle->plaintextLength, length);
        std::memcpy(out, handle->plaintext, count);
        std::memmove(handle->plaintext, handle->plaintext + count, handle->plaintextLength - count);
        handle->plaintextLength -= count;
        // Bytes left in input are decrypted as soon as the plaintext buffer is empty.
        if (handle->plaintextLength == 0 && handle->inputLength > 0)
            zantu_read(handle, nullptr, 0);
        return count;
    }
    if (handle->state & ZANTU_STATE_FAILED)
        return recordError(ZANTU_ERROR_INTERNAL), 0;
    if (handle->state & ZANTU_STATE_PEER_CLOSED)
        return recordError(ZANTU_ERROR_GRACEFUL_DISCONNECT), 0;
    if (!(handle->flags & kConnected)) {
        std::lock_guard<std::recursive_mutex> guard(handle->lock);
        int result = handshake(handle);
        if (result == 1)
            result = zantu_read(handle, buffer, length);
        return result;
    }

    if (handle->inputLength == 0)
        handle->state |= ZANTU_STATE_WANT_READ;
    for (;;) {
        if (handle->state & ZANTU_STATE_WANT_READ) {
            // An internal refill never calls the read callback.
            if (length == 0)
                return recordError(ZANTU_ERROR_BAD_ARGUMENTS), 0;
            const int result = read_common(handle);
            if (result < 1)
                return result;
        }
        // The provider rewrites these types in place into header, data, trailer and possibly
        // extra.
        SecBuffer buffers[4] = {
            {static_cast<ULONG>(handle->inputLength), SECBUFFER_DATA, handle->input},
            {0, SECBUFFER_EMPTY, nullptr},
            {0, SECBUFFER_EMPTY, nullptr},
            {0, SECBUFFER_EMPTY, nullptr},
        };
        SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
        const SECURITY_STATUS status = sspi()->DecryptMessage(&handle->context, &desc, 0, nullptr);

        if (u32(status) == SEC_E_INCOMPLETE_MESSAGE) {
            handle->state |= ZANTU_STATE_WANT_READ;
            if (length == 0)
                return recordError(ZANTU_ERROR_BAD_ARGUMENTS), 0;
            continue;
        }
        // A renegotiation request can still carry decrypted data, which is delivered first.
        if (status == 0 || u32(status) == SEC_I_RENEGOTIATE) {
            const SecBuffer* data = nullptr;
            const SecBuffer* extra = nullptr;
            for (const SecBuffer& b : buffers) {
                if (!data && b.BufferType == SECBUFFER_DATA && b.cbBuffer)
                    data = &b;
                else if (!extra && b.BufferType == SECBUFFER_EXTRA)
                    extra = &b;
                if (data && extra)
                    break;
            }
            int count = 0;
            if (data) {
                const int size = static_cast<int>(data->cbBuffer);
                if (!data->pvBuffer || data->cbBuffer > static_cast<ULONG>(kBufferSize - handle->plaintextLength))
                    return fail(handle, ZANTU_ERROR_BUFFER_OVERFLOW);
                const auto* bytes = static_cast<const unsigned char*>(data->pvBuffer);
                // For example, a 1000-byte record read with length 300 copies 300 bytes out and
                // queues 700 in plaintext.
                count = std::min(size, length);
                if (count)
                    std::memcpy(out, bytes, count);
                std::memmove(handle->plaintext + handle->plaintextLength, bytes + count, size - count);
                handle->plaintextLength += size - count;
            }
            // Bytes of the next record are kept at the front of input.
            const int extraSize = extra ? static_cast<int>(std::min<ULONG>(extra->cbBuffer, handle->inputLength)) : 0;
            std::memmove(handle->input, handle->input + handle->inputLength - extraSize, extraSize);
            handle->inputLength = extraSize;

            if (u32(status) == SEC_I_RENEGOTIATE) {
                handle->flags &= ~kConnected;
                handle->flags |= kRenegotiated;
                // Plaintext already handed over is not taken back: the handshake runs on the
                // next read.
                if (count > 0)
                    return count;
                return zantu_read(handle, buffer, length);
            }
            if (data) {
                if (handle->inputLength > 0 && handle->plaintextLength == 0)
                    zantu_read(handle, nullptr, 0);
                return count;
            }
            // A record without data, such as an empty one, is skipped.
            if (handle->inputLength == 0)
                handle->state |= ZANTU_STATE_WANT_READ;
            continue;
        }
        // The peer's close_notify: unread input is dropped and later reads report a graceful
        // disconnect.
        if (isContextExpired(status)) {
            handle->state |= ZANTU_STATE_PEER_CLOSED;
            handle->inputLength = 0;
            return recordError(ZANTU_ERROR_GRACEFUL_DISCONNECT), 0;
        }
        return fail(handle, u32(status));
    }
}

// Encrypts at most one record per call and returns its plaintext size.
int zantu_write(ZANTU* handle, const void* bytes, int length)
{
    if (argumentsBad(handle))
        return 0;
    if (length <= 0 || !bytes)
        return recordError(ZANTU_ERROR_BAD_ARGUMENTS), 0;
    if (handle->state & ZANTU_STATE_FAILED)
        return recordError(ZANTU_ERROR_INTERNAL), 0;
    if (handle->state & (ZANTU_STATE_CLOSED | ZANTU_STATE_CLOSING))
        return recordError(ZANTU_ERROR_GRACEFUL_DISCONNECT), 0;
    if (!(handle->flags & kConnected)) {
        std::lock_guard<std::recursive_mutex> guard(handle->lock);
        const int result = handshake(handle);
        if (result != 1)
            return result;
    }
    // Stream sizes are read once, and the whole record must fit the output buffer.
    if (handle->maximumMessage == 0) {
        SecPkgContext_StreamSizes sizes{};
        const SECURITY_STATUS status =
            sspi()->QueryContextAttributesA(&handle->context, SECPKG_ATTR_STREAM_SIZES, &sizes);
        if (status != 0)
            return fail(handle, u32(status));
        if (sizes.cbMaximumMessage == 0
            || uint64_t(sizes.cbHeader) + sizes.cbMaximumMessage + sizes.cbTrailer > uint64_t(kBufferSize))
            return fail(handle, ZANTU_ERROR_BUFFER_OVERFLOW);
        handle->headerSize = static_cast<int>(sizes.cbHeader);
        handle->maximumMessage = static_cast<int>(sizes.cbMaximumMessage);
        handle->trailerSize = static_cast<int>(sizes.cbTrailer);
    }

    // For example, with cbMaximumMessage 16384 a 20000-byte write sends 16384 bytes and returns
    // 16384; the caller sends the rest.
    if (handle->outputLength == 0) {
        const int n = std::min(length, handle->maximumMessage);
        unsigned char* record = handle->output;
        std::memcpy(record + handle->headerSize, bytes, n);
        SecBuffer buffers[4] = {
            {static_cast<ULONG>(handle->headerSize), SECBUFFER_STREAM_HEADER, record},
            {static_cast<ULONG>(n), SECBUFFER_DATA, record + handle->headerSize},
            {static_cast<ULONG>(handle->trailerSize), SECBUFFER_STREAM_TRAILER, record + handle->headerSize + n},
            {0, SECBUFFER_EMPTY, nullptr},
        };
        SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
        const SECURITY_STATUS status = sspi()->EncryptMessage(&handle->context, 0, &desc, 0);
        // The session has ended, so the write turns into a shutdown.
        if (isContextExpired(status))
            return zantu_shutdown(handle);
        if (u32(status) == SEC_I_RENEGOTIATE) {
            // The provider wants a new handshake before more data: nothing was sent, so this
            // is not a failed write; the handshake runs now and the bytes are taken after it.
            handle->flags &= ~kConnected;
            handle->flags |= kRenegotiated;
            return zantu_write(handle, bytes, length);
        }
        if (status != 0)
            return fail(handle, u32(status));
        if (buffers[2].cbBuffer > static_cast<ULONG>(handle->trailerSize))
            return fail(handle, ZANTU_ERROR_BUFFER_OVERFLOW);
        handle->lastPlaintextSize = n;
        handle->outputLength = handle->headerSize + n + static_cast<int>(buffers[2].cbBuffer);
    } else if (length < handle->lastPlaintextSize) {
        return fail(handle, ZANTU_ERROR_BAD_ARGUMENTS);
    }
    const int result = write_common(handle);
    if (result < 1)
        return result;
    return handle->lastPlaintextSize;
}

// Starts the close once and lets handshake produce and send the close_notify. A later call only
// finishes a write that could not complete.
int zantu_shutdown(ZANTU* handle)
{
    if (argumentsBad(handle))
        return 0;
    if (handle->state & ZANTU_STATE_FAILED)
        return recordError(ZANTU_ERROR_INTERNAL), 0;
    if (handle->state & ZANTU_STATE_CLOSED)
        return recordError(ZANTU_ERROR_GRACEFUL_DISCONNECT), 0;
    std::lock_guard<std::recursive_mutex> guard(handle->lock);
    // A close_notify that could not be written at once is only finished, not made again.
    if (handle->state & ZANTU_STATE_CLOSING)
        return handshake(handle);
    handle->state |= ZANTU_STATE_CLOSING;
    if (!handle->hasContext())
        return fail(handle, ZANTU_ERROR_INTERNAL);
    DWORD token = SCHANNEL_SHUTDOWN;
    SecBuffer buffer{sizeof token, SECBUFFER_TOKEN, &token};
    SecBufferDesc desc{SECBUFFER_VERSION, 1, &buffer};
    const SECURITY_STATUS status = sspi()->ApplyControlToken(&handle->context, &desc);
    if (isError(status))
        return fail(handle, u32(status));
    return handshake(handle);
}

// A null handle reads as FAILED.
uint32_t zantu_state(ZANTU* handle)
{
    return handle ? handle->state : ZANTU_STATE_FAILED;
}

uint32_t zantu_last_error(void)
{
    return GetLastError();
}

// Points into the handle; valid until zantu_close.
const SecPkgContext_CipherInfo* zantu_get_cipherinfo(ZANTU* handle)
{
    if (argumentsBad(handle))
        return nullptr;
    return queryCipherInfo(handle) ? &handle->cipherInfo : nullptr;
}

int zantu_get_peercerts(ZANTU* handle, const unsigned char** data, uint32_t* lengths, uint64_t* count)
{
    if (argumentsBad(handle))
        return 0;
    fillPeerCertificates(handle);
    return outputList(handle->peerCertificates, data, lengths, count);
}

// With online 0, retrieval is limited to the cache. The chain built first is cached whatever
// online is on later calls.
int zantu_get_peerchain(ZANTU* handle, int online, const unsigned char** data, uint32_t* lengths,
                        uint64_t* count)
{
    if (argumentsBad(handle))
        return 0;
    if (handle->peerChain.empty()) {
        if (!handle->peerCertificate)
            fillPeerCertificates(handle);
        PCCERT_CONTEXT peer = handle->peerCertificate;
        if (!peer)
            return 0;
        CERT_CHAIN_PARA para{};
        para.cbSize = sizeof para;
        const DWORD flags =
            online ? CERT_CHAIN_CACHE_END_CERT : CERT_CHAIN_CACHE_END_CERT | CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL;
        PCCERT_CHAIN_CONTEXT chain = nullptr;
        if (!CertGetCertificateChain(nullptr, peer, nullptr, peer->hCertStore, &para, flags, nullptr, &chain)
            || !chain)
            return 0;
        if (chain->cChain > 0 && chain->rgpChain && chain->rgpChain[0]) {
            const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
            for (DWORD i = 0; i < simple->cElement && simple->rgpElement; ++i) {
                const CERT_CHAIN_ELEMENT* element = simple->rgpElement[i];
                if (element && element->pCertContext)
                    handle->peerChain.push_back(encoded(element->pCertContext));
            }
        }
        CertFreeCertificateChain(chain);
    }
    return outputList(handle->peerChain, data, lengths, count);
}

// The issuer names the server asked for, as DER, queried once and then cached.
int zantu_get_issuerlist(ZANTU* handle, const unsigned char** data, uint32_t* lengths, uint64_t* count)
{
    if (argumentsBad(handle))
        return 0;
    if (handle->issuerList.empty()) {
        if (!handle->hasContext())
            return 0;
        SecPkgContext_IssuerListInfoEx issuers{};
        if (sspi()->QueryContextAttributesA(&handle->context, SECPKG_ATTR_ISSUER_LIST_EX, &issuers) != 0)
            return 0;
        for (DWORD i = 0; i < issuers.cIssuers && issuers.aIssuers; ++i) {
            const CERT_NAME_BLOB& name = issuers.aIssuers[i];
            if (name.pbData && name.cbData)
                handle->issuerList.emplace_back(reinterpret_cast<const char*>(name.pbData), name.cbData);
        }
        if (issuers.aIssuers)
            sspi()->FreeContextBuffer(issuers.aIssuers);
    }
    return outputList(handle->issuerList, data, lengths, count);
}

// Returns 0 if the chain passes with revocation. Otherwise it checks again without revocation: if
// that also fails, its error is returned; if it passes, the revocation error is returned, so the
// result is still non-zero.
uint32_t zantu_verify(ZANTU* handle)
{
    if (argumentsBad(handle))
        return 1;
    if (!(handle->options & kVerifyRevocationFirst))
        return zantu_verify_internal(handle, false);
    const uint32_t withRevocation = zantu_verify_internal(handle, true);
    if (withRevocation == 0)
        return 0;
    const uint32_t without = zantu_verify_internal(handle, false);
    return without ? without : withRevocation;
}

} // extern "C"
