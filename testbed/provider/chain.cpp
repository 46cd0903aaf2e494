// Certificate chains from the "ROOT" anchors, "CA" and extra-store intermediates, revocation from
// the stores' CRLs, and the SSL chain policy.

#include "certs.h"
#include "standin_api.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>

namespace standin {

namespace {

// Owns a chain handed to callers together with every array its pointers refer to, so those
// pointers stay valid until the object is deleted. The per-element flags keep apart facts the
// trust bits merge: expired and not-yet-valid share one time bit, and offline revocation also sets
// the unknown bit.
struct chainObject {
    CERT_CHAIN_CONTEXT ctx {}; // first member: the caller's pointer is the object's address
    CERT_SIMPLE_CHAIN simple {};
    // ctx.rgpChain points at this member, which makes it a one-entry array of simple-chain
    // pointers.
    CERT_SIMPLE_CHAIN* simplePointer = nullptr;
    std::vector<CERT_CHAIN_ELEMENT> elements;
    // Becomes simple.rgpElement; it is filled only after elements has its final size, since
    // resizing elements later would move them and leave these pointers dangling.
    std::vector<CERT_CHAIN_ELEMENT*> elementPointers;
    // One slot per element, but an element's pRevocationInfo points at its slot only when that
    // element was checked.
    std::vector<CERT_REVOCATION_INFO> revocations;
    std::vector<bool> notYetValid;
    std::vector<bool> expired;
    std::vector<bool> revocationOffline;
    // The check time in FILETIME ticks, from the caller's time or the current time.
    uint64_t time = 0;
};

// Registry of chain addresses given out, used to refuse unknown or already freed chains. It is
// allocated once and never freed, so it outlives static destructors.
std::set<const void*>& liveChains()
{
    static auto* s = new std::set<const void*>;
    return *s;
}

// FILETIME counts 100-nanosecond ticks from 1601, and the constant is that epoch's offset from
// 1970. For example, offset + 10000000 gives 1 second after the Unix epoch.
time_t unixTime(uint64_t fileTime)
{
    return static_cast<time_t>((fileTime - 116444736000000000ull) / 10000000ull);
}

bool sameDer(X509* a, X509* b)
{
    return X509_cmp(a, b) == 0;
}

// Verifies the subject's signature with the issuer's public key, and is false when the issuer has
// no usable key. The OpenSSL error queue is cleared so that a failed verify does not show up in
// later error checks.
bool signedBy(X509* subject, X509* issuer)
{
    EVP_PKEY* key = X509_get0_pubkey(issuer);
    const bool ok = key && X509_verify(subject, key) == 1;
    ERR_clear_error();
    return ok;
}

// Compares names only; whether the certificate really signed itself is checked separately with
// signedBy.
bool selfIssued(X509* x)
{
    return X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)) == 0;
}

// Returns the extended key usage OIDs in dotted numeric form. *present is false when the extension
// is absent, which callers treat as allowing every usage rather than none.
std::vector<std::string> usagesOf(X509* x, bool* present)
{
    std::vector<std::string> out;
    auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x, NID_ext_key_usage, nullptr, nullptr));
    *present = eku != nullptr;
    for (int i = 0; eku && i < sk_ASN1_OBJECT_num(eku); ++i) {
        char buf[128];
        OBJ_obj2txt(buf, sizeof buf, sk_ASN1_OBJECT_value(eku, i), 1);
        out.push_back(buf);
    }
    sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
    ERR_clear_error();
    return out;
}

// Allowed when the certificate has no usage extension, lists oid itself, or lists the OID this
// file treats as matching every usage.
bool allowsUsage(X509* x, const std::string& oid)
{
    bool present = false;
    const auto usages = usagesOf(x, &present);
    return !present || std::find(usages.begin(), usages.end(), oid) != usages.end()
        || std::find(usages.begin(), usages.end(), "2.5.29.37.0") != usages.end();
}

bool hasDistributionPoint(X509* x)
{
    return X509_get_ext_by_NID(x, NID_crl_distribution_points, -1) >= 0;
}

// 0 good, CRYPT_E_REVOKED, CRYPT_E_NO_REVOCATION_CHECK or CRYPT_E_REVOCATION_OFFLINE.
DWORD revocationOf(X509* subject, X509* issuer, const std::vector<X509_CRL*>& crls, time_t at)
{
    // With no issuer, no CRL can be verified. A distribution point means a check that could not be
    // made now; without one, no check is possible.
    if (!issuer)
        return hasDistributionPoint(subject) ? CRYPT_E_REVOCATION_OFFLINE : CRYPT_E_NO_REVOCATION_CHECK;
    bool anyFromIssuer = false;
    bool anyCurrent = false;
    for (X509_CRL* crl : crls) {
        // A CRL counts only if the issuer's subject name matches and the CRL's signature verifies
        // with the issuer's key; any other CRL is skipped.
        if (X509_NAME_cmp(X509_CRL_get_issuer(crl), X509_get_subject_name(issuer)) != 0)
            continue;
        EVP_PKEY* key = X509_get0_pubkey(issuer);
        if (!key || X509_CRL_verify(crl, key) != 1) {
            ERR_clear_error();
            continue;
        }
        anyFromIssuer = true;
        time_t t = at;
        // The CRL must be current: lastUpdate at or before the check time, and nextUpdate absent
        // or at or after it. For example, a CRL valid from day 1 to day 7 counts on day 3 but not
        // on day 8.
        const bool started = X509_cmp_time(X509_CRL_get0_lastUpdate(crl), &t) <= 0;
        const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl);
        const bool fresh = !next || X509_cmp_time(next, &t) >= 0;
        if (!started || !fresh)
            continue;
        anyCurrent = true;
        X509_REVOKED* entry = nullptr;
        // Being listed in any current CRL ends the check as revoked. A current CRL that does not
        // list the serial only marks the certificate good, and later CRLs are still searched.
        if (X509_CRL_get0_by_serial(crl, &entry, X509_get0_serialNumber(subject)) == 1)
            return CRYPT_E_REVOKED;
    }
    if (anyCurrent)
        return 0;
    // A CRL that exists but is out of date, or a distribution point to fetch from, is a check
    // that could not be made now; no revocation source at all means no check is possible.
    return anyFromIssuer || hasDistributionPoint(subject) ? CRYPT_E_REVOCATION_OFFLINE : CRYPT_E_NO_REVOCATION_CHECK;
}

// Adds a reference to every certificate and CRL copied out, so the caller can free all entries the
// same way whatever store they came from. An unknown handle adds nothing.
void collectStore(HCERTSTORE handle, std::vector<X509*>& certs, std::vector<X509_CRL*>& crls)
{
    storeObject* s = liveStore(handle);
    if (!s)
        return;
    for (certObject* c : s->certs) {
        X509_up_ref(c->x509);
        certs.push_back(c->x509);
    }
    for (crlObject* c : s->crls) {
        X509_CRL_up_ref(c->crl);
        crls.push_back(c->crl);
    }
}

// Maps a caller's pointer back to its object only if it is registered; this works because ctx is
// the object's first member.
chainObject* liveChain(PCCERT_CHAIN_CONTEXT chain)
{
    return chain && liveChains().count(chain) ? reinterpret_cast<chainObject*>(const_cast<CERT_CHAIN_CONTEXT*>(chain)) : nullptr;
}

} // namespace

// Accepts dotted IPv4, or IPv6 optionally in brackets and with a zone id. For example,
// "[fe80::1%eth0]" is reduced to "fe80::1" and accepted, while a host name fails both parses.
bool isAddressLiteral(const std::string& name)
{
    unsigned char address[sizeof(in6_addr)];
    if (inet_pton(AF_INET, name.c_str(), address) == 1)
        return true;
    std::string literal = name;
    // The length test keeps "[]" from being stripped to an empty string.
    if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']')
        literal = literal.substr(1, literal.size() - 2);
    const size_t zone = literal.find('%');
    if (zone != std::string::npos)
        literal.erase(zone);
    return inet_pton(AF_INET6, literal.c_str(), address) == 1;
}

} // namespace standin

using namespace standin;

// Builds a single simple chain upward from the caller's certificate. Issuers are picked by name
// and then by signature from the gathered stores, each element gets time, usage and revocation
// status, and the result is registered so that the free and policy calls accept it.
STANDIN_API BOOL CertGetCertificateChain(HCERTCHAINENGINE hChainEngine, PCCERT_CONTEXT pCertContext, LPFILETIME pTime,
                                         HCERTSTORE hAdditionalStore, CERT_CHAIN_PARA* pChainPara, DWORD dwFlags,
                                         LPVOID pvReserved, PCCERT_CHAIN_CONTEXT* ppChainContext)
{
    STANDIN_FAULT("CertGetCertificateChain", FALSE);
    (void)hChainEngine;
    BOOL ok = FALSE;
    // Held for the whole build, so the stores and live registries cannot change between lookup and
    // use.
    std::lock_guard<std::recursive_mutex> lock(certMutex());
    certObject* end = liveCertificate(pCertContext);
    // Cleared first, so every failure path leaves the caller with a null chain.
    if (ppChainContext)
        *ppChainContext = nullptr;
    if (!end) {
        if (pCertContext)
            reportMisuse("CertGetCertificateChain", pCertContext, "unknown or freed context");
        ok = fail(E_INVALIDARG);
    } else if (!ppChainContext || pvReserved || (pChainPara && pChainPara->cbSize < sizeof(CERT_CHAIN_PARA))) {
        ok = fail(E_INVALIDARG);
    } else {
        auto* chain = new chainObject;
        chain->time = pTime ? fromFileTime(*pTime) : fileTimeNow();
        const time_t at = unixTime(chain->time);

        // Candidate order is CA, ROOT, the extra store, then the certificate's own store. The
        // issuer search takes the first suitable match in this order.
        std::vector<X509*> candidates = systemStoreX509("CA");
        const std::vector<X509*> roots = systemStoreX509("ROOT");
        // Each root gets a second reference because it is freed once through candidates and once
        // through roots at the end.
        for (X509* r : roots) {
            X509_up_ref(r);
            candidates.push_back(r);
        }
        std::vector<X509_CRL*> crls = systemStoreCrls();
        collectStore(hAdditionalStore, candidates, crls);
        // Skipping the certificate's store when it is the extra store avoids adding its contents
        // twice.
        if (end->store && end->store != hAdditionalStore)
            collectStore(end->store, candidates, crls);

        // path, errors and infos are parallel: entry i describes the i-th certificate from the
        // leaf upward.
        std::vector<X509*> path {end->x509};
        std::vector<DWORD> errors {0};
        std::vector<DWORD> infos {0};
        bool partial = false;
        bool cyclic = false;
        // At most 16 certificates. A chain that reaches the cap without a self-signed top is not
        // marked partial; its top is judged only against the roots.
        while (path.size() < 16) {
            X509* current = path.back();
            if (selfIssued(current) && signedBy(current, current)) {
                infos.back() |= CERT_TRUST_IS_SELF_SIGNED | CERT_TRUST_HAS_NAME_MATCH_ISSUER;
                break;
            }
            X509* byName = nullptr;
            X509* verified = nullptr;
            // Skips the certificate itself and keeps the first candidate whose subject matches the
            // issuer name. It stops at the first one whose key verifies the signature.
            for (X509* c : candidates) {
                if (sameDer(c, current) || X509_NAME_cmp(X509_get_subject_name(c), X509_get_issuer_name(current)) != 0)
                    continue;
                if (!byName)
                    byName = c;
                if (signedBy(current, c)) {
                    verified = c;
                    break;
                }
            }
            // A name match whose signature fails is still placed in the path, but the certificate
            // it should have signed is flagged.
            X509* issuer = verified ? verified : byName;
            if (!issuer) {
                if (selfIssued(current))
                    errors.back() |= CERT_TRUST_IS_NOT_SIGNATURE_VALID; // self-issued, but its signature is wrong
                else
                    partial = true;
                break;
            }
            if (!verified)
                errors.back() |= CERT_TRUST_IS_NOT_SIGNATURE_VALID;
            infos.back() |= CERT_TRUST_HAS_NAME_MATCH_ISSUER;
            // An issuer already in the path would loop forever, so the walk stops without adding
            // it.
            if (std::any_of(path.begin(), path.end(), [&](X509* p) { return sameDer(p, issuer); })) {
                cyclic = true;
                break;
            }
            path.push_back(issuer);
            errors.push_back(0);
            infos.push_back(0);
        }
        const size_t n = path.size();
        X509* top = path.back();
        // Self-issued by name only. Such a top is exempt from the usage check and from revocation
        // under CERT_CHAIN_REVOCATION_CHECK_CHAIN.
        const bool topSelfSigned = !partial && selfIssued(top);
        // Example: a leaf whose issuer is in no store ends the walk as partial, so the leaf itself
        // gets the partial and untrusted-root bits.
        if (partial)
            errors.back() |= CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_UNTRUSTED_ROOT;
        else if (cyclic)
            errors.back() |= CERT_TRUST_IS_CYCLIC | CERT_TRUST_IS_PARTIAL_CHAIN;
        else if (std::none_of(roots.begin(), roots.end(), [&](X509* r) { return sameDer(r, top); }))
            errors.back() |= CERT_TRUST_IS_UNTRUSTED_ROOT;

        // Requested usage.
        std::vector<std::string> wanted;
        // AND is the default when no usage is requested. Null identifiers in the list are dropped.
        DWORD matchType = USAGE_MATCH_TYPE_AND;
        if (pChainPara && pChainPara->RequestedUsage.Usage.cUsageIdentifier && pChainPara->RequestedUsage.Usage.rgpszUsageIdentifier) {
            matchType = pChainPara->RequestedUsage.dwType;
            for (DWORD i = 0; i < pChainPara->RequestedUsage.Usage.cUsageIdentifier; ++i) {
                if (pChainPara->RequestedUsage.Usage.rgpszUsageIdentifier[i])
                    wanted.push_back(pChainPara->RequestedUsage.Usage.rgpszUsageIdentifier[i]);
            }
        }
        const DWORD revocationFlags = dwFlags
            & (CERT_CHAIN_REVOCATION_CHECK_END_CERT | CERT_CHAIN_REVOCATION_CHECK_CHAIN | CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT);

        // Sized once here, before any pointer into these vectors is taken.
        chain->elements.resize(n);
        chain->revocations.resize(n);
        chain->notYetValid.assign(n, false);
        chain->expired.assign(n, false);
        chain->revocationOffline.assign(n, false);
        for (size_t i = 0; i < n; ++i) {
            X509* x = path[i];
            time_t t = at;
            // X509_cmp_time gives a positive result when notBefore is after the check time and a
            // negative one when notAfter is before it.
            if (X509_cmp_time(X509_get0_notBefore(x), &t) > 0)
                chain->notYetValid[i] = true;
            if (X509_cmp_time(X509_get0_notAfter(x), &t) < 0)
                chain->expired[i] = true;
            if (chain->notYetValid[i] || chain->expired[i])
                errors[i] |= CERT_TRUST_IS_NOT_TIME_VALID;
            const bool isTop = i + 1 == n;
            // No requested usage, or the self-signed top, skips the check. A certificate without
            // the extension passes.
            if (!wanted.empty() && !(isTop && topSelfSigned)) {
                bool present = false;
                const auto usages = usagesOf(x, &present);
                if (present) {
                    size_t matched = 0;
                    for (const auto& w : wanted) {
                        if (std::find(usages.begin(), usages.end(), w) != usages.end()
                            || std::find(usages.begin(), usages.end(), "2.5.29.37.0") != usages.end())
                            ++matched;
                    }
                    // Example: with A and B wanted and only A listed, matched is 1, so OR fits and
                    // AND does not.
                    const bool fits = matchType == USAGE_MATCH_TYPE_OR ? matched > 0 : matched == wanted.size();
                    if (!fits)
                        errors[i] |= CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
                }
            }
            // END_CERT takes precedence, then CHAIN, then EXCLUDE_ROOT. Example with three
            // elements and a self-signed top under EXCLUDE_ROOT: elements 0 and 1 are checked; in
            // a partial chain the top is checked too.
            const bool check = (revocationFlags & CERT_CHAIN_REVOCATION_CHECK_END_CERT) ? i == 0
                : (revocationFlags & CERT_CHAIN_REVOCATION_CHECK_CHAIN) ? !(isTop && topSelfSigned)
                : (revocationFlags & CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT) ? !isTop || partial
                : false;
            CERT_CHAIN_ELEMENT& e = chain->elements[i];
            e.cbSize = sizeof(CERT_CHAIN_ELEMENT);
            if (check) {
                // The top has no issuer in the path, so its result can only be offline or no
                // check.
                const DWORD result = revocationOf(x, isTop ? nullptr : path[i + 1], crls, at);
                CERT_REVOCATION_INFO& r = chain->revocations[i];
                r.cbSize = sizeof(CERT_REVOCATION_INFO);
                r.dwRevocationResult = result;
                e.pRevocationInfo = &r;
                if (result == CRYPT_E_REVOKED) {
                    errors[i] |= CERT_TRUST_IS_REVOKED;
                } else if (result != 0) {
                    errors[i] |= CERT_TRUST_REVOCATION_STATUS_UNKNOWN;
                    if (result == CRYPT_E_REVOCATION_OFFLINE) {
                        errors[i] |= CERT_TRUST_IS_OFFLINE_REVOCATION;
                        chain->revocationOffline[i] = true;
                    }
                }
            }
            // Element 0 shares the caller's context through a duplicate; the other elements get
            // new contexts around their certificates. CertFreeCertificateChain frees both kinds.
            e.pCertContext = i == 0 ? CertDuplicateCertificateContext(pCertContext) : newCertificateContext(x, nullptr);
            e.TrustStatus.dwErrorStatus = errors[i];
            e.TrustStatus.dwInfoStatus = infos[i];
        }
        DWORD allErrors = 0;
        const DWORD allInfos = 0;
        for (size_t i = 0; i < n; ++i) {
            // Pointers are taken only now, after the elements vector has its final size.
            chain->elementPointers.push_back(&chain->elements[i]);
            allErrors |= errors[i];
        }
        chain->simple.cbSize = sizeof(CERT_SIMPLE_CHAIN);
        chain->simple.TrustStatus.dwErrorStatus = allErrors;
        chain->simple.TrustStatus.dwInfoStatus = allInfos;
        chain->simple.cElement = static_cast<DWORD>(n);
        chain->simple.rgpElement = chain->elementPointers.data();
        chain->simplePointer = &chain->simple;
        chain->ctx.cbSize = sizeof(CERT_CHAIN_CONTEXT);
        chain->ctx.TrustStatus = chain->simple.TrustStatus;
        chain->ctx.cChain = 1;
        chain->ctx.rgpChain = &chain->simplePointer;
        chain->ctx.dwCreateFlags = dwFlags;
        // Registered before the pointer is returned, so the free and policy calls recognise it.
        liveChains().insert(chain);
        *ppChainContext = &chain->ctx;
        ok = TRUE;

        // Drops the local references; the elements keep their own contexts.
        for (X509* x : candidates)
            X509_free(x);
        for (X509* x : roots)
            X509_free(x);
        for (X509_CRL* c : crls)
            X509_CRL_free(c);
        ERR_clear_error();
    }
    if (tracing())
        trace("CertGetCertificateChain",
              "{\"flags\":" + std::to_string(dwFlags) + ",\"errorStatus\":"
                  + std::to_string(ok && *ppChainContext ? (*ppChainContext)->TrustStatus.dwErrorStatus : 0) + "}",
              ok);
    return ok;
}

// A null pointer is ignored. Unknown or freed chains are reported and refused without freeing
// anything.
STANDIN_API void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT pChainContext)
{
    if (!pChainContext)
        return;
    std::lock_guard<std::recursive_mutex> lock(certMutex());
    chainObject* chain = liveChain(pChainContext);
    if (!chain) {
        reportMisuse("CertFreeCertificateChain", pChainContext, "unknown or freed chain");
        setLastError(E_INVALIDARG);
        return;
    }
    // Unregistered before deletion, so a second free is reported instead of touching freed memory.
    liveChains().erase(pChainContext);
    for (CERT_CHAIN_ELEMENT& e : chain->elements)
        CertFreeCertificateContext(e.pCertContext);
    delete chain;
    if (tracing())
        trace("CertFreeCertificateChain", "{}", 1);
}

// Runs the chain's stored results through fixed checks in order: signature, chaining, root, dates,
// usage, revocation and then the SSL name. The first check that fails decides dwError and the
// element index.
STANDIN_API BOOL CertVerifyCertificateChainPolicy(LPCSTR pszPolicyOID, PCCERT_CHAIN_CONTEXT pChainContext,
                                                  CERT_CHAIN_POLICY_PARA* pPolicyPara, CERT_CHAIN_POLICY_STATUS* pPolicyStatus)
{
    STANDIN_FAULT("CertVerifyCertificateChainPolicy", FALSE);
    BOOL ok = FALSE;
    std::lock_guard<std::recursive_mutex> lock(certMutex());
    // The policy is a small integer passed in the pointer argument, not a string.
    const auto policy = reinterpret_cast<uintptr_t>(pszPolicyOID);
    chainObject* chain = liveChain(pChainContext);
    if (!chain) {
        if (pChainContext)
            reportMisuse("CertVerifyCertificateChainPolicy", pChainContext, "unknown or freed chain");
        ok = fail(E_INVALIDARG);
    } else if (!pPolicyStatus || pPolicyStatus->cbSize < sizeof(DWORD) * 4) {
        ok = fail(E_INVALIDARG);
    } else if (policy != CERT_CHAIN_POLICY_SSL && policy != CERT_CHAIN_POLICY_BASE) {
        ok = fail(CRYPT_E_NOT_FOUND);
    } else {
        const DWORD flags = pPolicyPara ? pPolicyPara->dwFlags : 0;
        const SSL_EXTRA_CERT_CHAIN_POLICY_PARA* ssl = nullptr;
        if (policy == CERT_CHAIN_POLICY_SSL && pPolicyPara && pPolicyPara->cbSize >= 16 && pPolicyPara->pvExtraPolicyPara) {
            ssl = static_cast<const SSL_EXTRA_CERT_CHAIN_POLICY_PARA*>(pPolicyPara->pvExtraPolicyPara);
            if (ssl->cbSize < sizeof(SSL_EXTRA_CERT_CHAIN_POLICY_PARA))
                ssl = nullptr;
        }
        const DWORD checks = ssl ? ssl->fdwChecks : 0;
        // Each switch can be set either by the general policy flag or by the matching SSL check
        // flag.
        const bool ignoreDate = (flags & CERT_CHAIN_POLICY_IGNORE_NOT_TIME_VALID_FLAG) || (checks & SECURITY_FLAG_IGNORE_CERT_DATE_INVALID);
        const bool allowUnknownCa = (flags & CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG) || (checks & SECURITY_FLAG_IGNORE_UNKNOWN_CA);
        const bool ignoreUsage = (flags & CERT_CHAIN_POLICY_IGNORE_WRONG_USAGE_FLAG) || (checks & SECURITY_FLAG_IGNORE_WRONG_USAGE);
        const bool ignoreRevocation = (flags & CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS) || (checks & SECURITY_FLAG_IGNORE_REVOCATION);
        const bool ignoreName = (flags & CERT_CHAIN_POLICY_IGNORE_INVALID_NAME_FLAG) || (checks & SECURITY_FLAG_IGNORE_CERT_CN_INVALID);

        DWORD error = 0;
        LONG element = -1;
        const size_t n = chain->elements.size();
        // Does nothing once an error is set, so the order of the calls below sets the priority.
        // Within one test, the lowest element index wins.
        auto first = [&](const std::function<bool(size_t)>& test, DWORD code) {
            if (error)
                return;
            for (size_t i = 0; i < n; ++i) {
                if (test(i)) {
                    error = code;
                    element = static_cast<LONG>(i);
                    return;
                }
            }
        };
        auto status = [&](size_t i) { return chain->elements[i].TrustStatus.dwErrorStatus; };
        // A signature failure is reported whatever flags are given.
        first([&](size_t i) { return (status(i) & CERT_TRUST_IS_NOT_SIGNATURE_VALID) != 0; }, TRUST_E_CERT_SIGNATURE);
        if (!allowUnknownCa) {
            first([&](size_t i) { return (status(i) & CERT_TRUST_IS_PARTIAL_CHAIN) != 0; }, CERT_E_CHAINING);
            first([&](size_t i) { return (status(i) & CERT_TRUST_IS_UNTRUSTED_ROOT) != 0; }, CERT_E_UNTRUSTEDROOT);
        }
        if (!ignoreDate) {
            // All elements are tested for expiry first: an expired leaf together with a
            // not-yet-valid intermediate reports CERT_E_EXPIRED at element 0.
            first([&](size_t i) { return chain->expired[i]; }, CERT_E_EXPIRED);
            // Not yet valid has a code of its own here, which callers tell apart from expiry.
            first([&](size_t i) { return chain->notYetValid[i]; }, CERT_E_VALIDITYPERIODNESTING);
        }
        if (!ignoreUsage) {
            first([&](size_t i) { return (status(i) & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) != 0; }, CERT_E_WRONG_USAGE);
            // For SSL, the leaf must also allow the client or server purpose that matches
            // dwAuthType.
            if (ssl && !error) {
                X509* leaf = certificateX509(chain->elements[0].pCertContext);
                const char* purpose = ssl->dwAuthType == AUTHTYPE_CLIENT ? "1.3.6.1.5.5.7.3.2" : "1.3.6.1.5.5.7.3.1";
                if (leaf && !allowsUsage(leaf, purpose)) {
                    error = CERT_E_WRONG_USAGE;
                    element = 0;
                }
            }
        }
        // Revocation is reported even when unknown revocation is ignored.
        first([&](size_t i) { return (status(i) & CERT_TRUST_IS_REVOKED) != 0; }, CRYPT_E_REVOKED);
        if (!ignoreRevocation) {
            // Offline elements also carry the unknown bit, so testing offline first is what yields
            // the offline code for them.
            first([&](size_t i) { return chain->revocationOffline[i]; }, CRYPT_E_REVOCATION_OFFLINE);
            first([&](size_t i) { return (status(i) & CERT_TRUST_REVOCATION_STATUS_UNKNOWN) != 0; }, CRYPT_E_NO_REVOCATION_CHECK);
        }
        // The name is checked only for server authentication with a name given, and only if
        // nothing failed before.
        if (!error && ssl && ssl->dwAuthType != AUTHTYPE_CLIENT && ssl->pwszServerName && !ignoreName) {
            X509* leaf = certificateX509(chain->elements[0].pCertContext);
            const std::string host = wideToUtf8(ssl->pwszServerName);
            // An address never matches a common name or a DNS entry, however it is spelled there;
            // one in brackets or with a zone id matches nothing.
            const bool matches = leaf
                && (isAddressLiteral(host) ? X509_check_ip_asc(leaf, host.c_str(), 0) == 1
                                           : X509_check_host(leaf, host.c_str(), host.size(), 0, nullptr) == 1);
            if (!matches) {
                error = CERT_E_CN_NO_MATCH;
                element = 0;
            }
        }
        pPolicyStatus->dwError = error;
        // There is only one simple chain, so a failure always points at chain 0.
        pPolicyStatus->lChainIndex = error ? 0 : -1;
        pPolicyStatus->lElementIndex = element;
        ERR_clear_error();
        ok = TRUE;
    }
    if (tracing())
        trace("CertVerifyCertificateChainPolicy",
              "{\"policy\":" + std::to_string(policy) + ",\"error\":" + std::to_string(ok ? pPolicyStatus->dwError : 0) + "}", ok);
    return ok;
}

// Returns the next store certificate whose subject matches the subject's issuer name, continuing
// after pPrevIssuerContext. It reports the requested checks that failed through *pdwFlags instead
// of skipping the match.
STANDIN_API PCCERT_CONTEXT CertGetIssuerCertificateFromStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pSubjectContext,
                                                             PCCERT_CONTEXT pPrevIssuerContext, DWORD* pdwFlags)
{
    STANDIN_FAULT("CertGetIssuerCertificateFromStore", nullptr);
    PCCERT_CONTEXT result = nullptr;
    std::lock_guard<std::recursive_mutex> lock(certMutex());
    storeObject* s = liveStore(hCertStore);
    certObject* subject = liveCertificate(pSubjectContext);
    // A supplied previous issuer must be live; its reference is released on every path except
    // invalid input.
    certObject* prev = pPrevIssuerContext ? liveCertificate(pPrevIssuerContext) : nullptr;
    if (!s || !subject || (pPrevIssuerContext && !prev)) {
        reportMisuse("CertGetIssuerCertificateFromStore", !s ? hCertStore : !subject ? static_cast<const void*>(pSubjectContext) : pPrevIssuerContext,
                     "unknown or freed handle");
        fail(E_INVALIDARG);
    } else if (selfIssued(subject->x509)) {
        fail(0x80092007u); // CRYPT_E_SELF_SIGNED
        if (prev)
            releaseCertificateRef(prev);
    } else {
        const DWORD wanted = pdwFlags ? *pdwFlags : 0;
        size_t at = 0;
        if (prev) {
            const auto it = std::find(s->certs.begin(), s->certs.end(), prev);
            // A previous issuer not in this store sets the position to the end, so nothing more is
            // found.
            at = it == s->certs.end() ? s->certs.size() : static_cast<size_t>(it - s->certs.begin()) + 1;
        }
        for (; at < s->certs.size(); ++at) {
            certObject* c = s->certs[at];
            if (X509_NAME_cmp(X509_get_subject_name(c->x509), X509_get_issuer_name(subject->x509)) != 0)
                continue;
            DWORD failed = 0;
            if ((wanted & 0x1) && !signedBy(subject->x509, c->x509)) // CERT_STORE_SIGNATURE_FLAG
                failed |= 0x1;
            // Validity is judged at the current time; there is no time parameter.
            time_t now = std::time(nullptr);
            if ((wanted & 0x4) && (X509_cmp_time(X509_get0_notAfter(subject->x509), &now) < 0
                                   || X509_cmp_time(X509_get0_notBefore(subject->x509), &now) > 0)) // CERT_STORE_TIME_VALIDITY_FLAG
                failed |= 0x4;
            if (wanted & 0x2) // CERT_STORE_REVOCATION_FLAG: no CRL is looked at here
                failed |= 0x2 | 0x10000; // CERT_STORE_NO_CRL_FLAG
            // *pdwFlags is overwritten only when a match is returned.
            if (pdwFlags)
                *pdwFlags = failed;
            // The reference taken here belongs to the caller.
            ++c->refs;
            result = &c->ctx;
            break;
        }
        if (!result)
            fail(CRYPT_E_NOT_FOUND);
        if (prev)
            releaseCertificateRef(prev);
    }
    // Clears errors left by the name comparisons and signature checks.
    ERR_clear_error();
    if (tracing())
        trace("CertGetIssuerCertificateFromStore", "{}", result != nullptr);
    return result;
}
