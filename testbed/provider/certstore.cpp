// Certificate and CRL contexts, memory and system stores, certificate properties.

#include "certs.h"
#include "standin_api.h"

#include <openssl/err.h>
#include <openssl/md5.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <set>

namespace standin {

std::string oidText(const ASN1_OBJECT* obj)
{
    // OBJ_obj2txt with a final argument of 1 always gives the numeric dotted form, never a short
    // name. Text longer than the 128-byte buffer is cut to fit, and the result is still
    // NUL-terminated.
    char buf[128];
    OBJ_obj2txt(buf, sizeof buf, obj, 1);
    return buf;
}

bytes algorithmParameters(const X509_ALGOR* alg)
{
    int ptype = 0;
    const void* pval = nullptr;
    // Only the parameter type and value are asked for. V_ASN1_UNDEF means the AlgorithmIdentifier
    // has no parameters field at all, which is different from an explicit NULL.
    X509_ALGOR_get0(nullptr, &ptype, &pval, alg);
    bytes params;
    if (ptype == V_ASN1_UNDEF)
        return params;
    ASN1_TYPE* t = ASN1_TYPE_new();
    // An explicit NULL parameter needs no value pointer and encodes as the two bytes 05 00. Any
    // other type is copied into the temporary ASN1_TYPE by ASN1_TYPE_set1, so freeing it later
    // leaves the certificate's own value untouched.
    if (ptype == V_ASN1_NULL)
        ASN1_TYPE_set(t, V_ASN1_NULL, nullptr);
    else
        ASN1_TYPE_set1(t, ptype, pval);
    // i2d_ASN1_TYPE allocates the output when given a null pointer. If encoding fails (n <= 0),
    // the result stays empty and is treated like absent parameters.
    unsigned char* out = nullptr;
    const int n = i2d_ASN1_TYPE(t, &out);
    if (n > 0)
        params.assign(out, out + n);
    OPENSSL_free(out);
    ASN1_TYPE_free(t);
    return params;
}

namespace {

// Registries of every object this module has created, used to check that pointers passed back by
// callers are known. They are heap objects that are never destroyed, so they remain usable during
// static destruction at process exit.
std::set<certObject*>& liveCerts()
{
    static auto* s = new std::set<certObject*>;
    return *s;
}
// Addresses of certificate objects that have already been destroyed. CertFreeCertificateContext
// uses this set to tell a double free from a pointer that was never ours. createCertificate
// removes an address from it when new memory lands at the same place.
std::set<const void*>& goneCerts()
{
    static auto* s = new std::set<const void*>;
    return *s;
}
std::set<storeObject*>& liveStores()
{
    static auto* s = new std::set<storeObject*>;
    return *s;
}
std::set<crlObject*>& liveCrls()
{
    static auto* s = new std::set<crlObject*>;
    return *s;
}

std::string lowerCase(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Stores a copy in a std::list and returns a pointer into it. List nodes never move when more
// items are appended, so every pointer handed out earlier stays valid for the owning object's
// lifetime.
const char* keep(std::list<std::string>& strings, const std::string& s)
{
    strings.push_back(s);
    return strings.back().c_str();
}

// An empty blob gives a null data pointer rather than a pointer into an empty vector. A
// zero-length CryptoAPI blob therefore reads as cbData 0 with pbData null.
BYTE* keep(std::list<bytes>& blobs, const bytes& b)
{
    blobs.push_back(b);
    return blobs.back().empty() ? nullptr : blobs.back().data();
}

// Gives the DER encoding of a name, the form CERT_NAME_BLOB expects. If encoding fails, it returns
// an empty buffer.
bytes nameDer(const X509_NAME* name)
{
    unsigned char* out = nullptr;
    const int n = i2d_X509_NAME(name, &out);
    bytes b;
    if (n > 0)
        b.assign(out, out + n);
    OPENSSL_free(out);
    return b;
}

// Fills a CRYPT_ALGORITHM_IDENTIFIER whose OID text and parameter bytes are kept in the owner's
// lists. The struct's pointers therefore live exactly as long as the owning certificate or CRL
// object.
void setAlgorithm(std::list<std::string>& strings, std::list<bytes>& blobs, CRYPT_ALGORITHM_IDENTIFIER& target,
                  const X509_ALGOR* alg)
{
    const ASN1_OBJECT* obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
    target.pszObjId = const_cast<char*>(keep(strings, oidText(obj)));
    const bytes params = algorithmParameters(alg);
    target.Parameters.cbData = static_cast<DWORD>(params.size());
    target.Parameters.pbData = keep(blobs, params);
}

// DER integers are big-endian, while CryptoAPI serial-number blobs are little-endian. The bytes
// are reversed, so the DER content 01 02 03 becomes 03 02 01.
bytes littleEndianSerial(const ASN1_INTEGER* serial)
{
    bytes b(serial->data, serial->data + serial->length);
    std::reverse(b.begin(), b.end());
    return b;
}

// Rebuilds the vector from scratch. Each entry's OID and value bytes go into the owner's lists,
// and callers take out->data() only after this returns, because later push_back calls may
// reallocate the vector.
void fillExtensions(std::list<std::string>& strings, std::list<bytes>& blobs, std::vector<CERT_EXTENSION>& out,
                    const STACK_OF(X509_EXTENSION)* exts)
{
    out.clear();
    for (int i = 0; i < sk_X509_EXTENSION_num(exts); ++i) {
        X509_EXTENSION* ext = sk_X509_EXTENSION_value(exts, i);
        CERT_EXTENSION e {};
        e.pszObjId = const_cast<char*>(keep(strings, oidText(X509_EXTENSION_get_object(ext))));
        e.fCritical = X509_EXTENSION_get_critical(ext) ? TRUE : FALSE;
        const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(ext);
        // Only the extension's inner octet-string contents are copied, not the OCTET STRING
        // wrapper. This matches what CERT_EXTENSION.Value carries.
        bytes value(v->data, v->data + v->length);
        e.Value.cbData = static_cast<DWORD>(value.size());
        e.Value.pbData = keep(blobs, value);
        out.push_back(e);
    }
}

// Fills the certificate's CERT_INFO from the parsed X509. Every pointer in it refers to the
// object's own strings, blobs or extensions members, so the structure stays valid until
// destroyCertificate runs.
void fillCertInfo(certObject* c)
{
    X509* x = c->x509;
    CERT_INFO& info = c->info;
    // X509_get_version returns 0 for v1 and 2 for v3. These are the same numbers CryptoAPI uses
    // for dwVersion.
    info.dwVersion = static_cast<DWORD>(X509_get_version(x));
    const bytes serial = littleEndianSerial(X509_get0_serialNumber(x));
    info.SerialNumber.cbData = static_cast<DWORD>(serial.size());
    info.SerialNumber.pbData = keep(c->blobs, serial);
    setAlgorithm(c->strings, c->blobs, info.SignatureAlgorithm, X509_get0_tbs_sigalg(x));
    const bytes issuer = nameDer(X509_get_issuer_name(x));
    info.Issuer.cbData = static_cast<DWORD>(issuer.size());
    info.Issuer.pbData = keep(c->blobs, issuer);
    const bytes subject = nameDer(X509_get_subject_name(x));
    info.Subject.cbData = static_cast<DWORD>(subject.size());
    info.Subject.pbData = keep(c->blobs, subject);
    // Validity times are turned into 100-nanosecond FILETIME ticks. An unreadable time becomes 0.
    info.NotBefore = toFileTime(fileTimeFromAsn1(X509_get0_notBefore(x)));
    info.NotAfter = toFileTime(fileTimeFromAsn1(X509_get0_notAfter(x)));
    X509_PUBKEY* pub = X509_get_X509_PUBKEY(x);
    const unsigned char* pk = nullptr;
    int pkLen = 0;
    X509_ALGOR* pkAlg = nullptr;
    ASN1_OBJECT* pkObj = nullptr;
    // When the SubjectPublicKeyInfo cannot be taken apart, the public-key fields are left zeroed.
    // The PublicKey's unused-bit count always stays 0.
    if (X509_PUBKEY_get0_param(&pkObj, &pk, &pkLen, &pkAlg, pub) == 1) {
        setAlgorithm(c->strings, c->blobs, info.SubjectPublicKeyInfo.Algorithm, pkAlg);
        const bytes key(pk, pk + pkLen);
        info.SubjectPublicKeyInfo.PublicKey.cbData = static_cast<DWORD>(key.size());
        info.SubjectPublicKeyInfo.PublicKey.pbData = keep(c->blobs, key);
    }
    const ASN1_BIT_STRING* issuerUid = nullptr;
    const ASN1_BIT_STRING* subjectUid = nullptr;
    X509_get0_uids(x, &issuerUid, &subjectUid);
    if (issuerUid) {
        const bytes b(issuerUid->data, issuerUid->data + issuerUid->length);
        info.IssuerUniqueId.cbData = static_cast<DWORD>(b.size());
        info.IssuerUniqueId.pbData = keep(c->blobs, b);
        // ASN1_STRING_FLAG_BITS_LEFT marks that the low three flag bits hold the number of unused
        // trailing bits. Otherwise the bit string has none.
        info.IssuerUniqueId.cUnusedBits = (issuerUid->flags & ASN1_STRING_FLAG_BITS_LEFT) ? (issuerUid->flags & 7) : 0;
    }
    if (subjectUid) {
        const bytes b(subjectUid->data, subjectUid->data + subjectUid->length);
        info.SubjectUniqueId.cbData = static_cast<DWORD>(b.size());
        info.SubjectUniqueId.pbData = keep(c->blobs, b);
        info.SubjectUniqueId.cUnusedBits = (subjectUid->flags & ASN1_STRING_FLAG_BITS_LEFT) ? (subjectUid->flags & 7) : 0;
    }
    fillExtensions(c->strings, c->blobs, c->extensions, X509_get0_extensions(x));
    info.cExtension = static_cast<DWORD>(c->extensions.size());
    // The array pointer is taken only after fillExtensions has finished growing the vector. An
    // empty list gives a null pointer rather than a dangling one.
    info.rgExtension = c->extensions.empty() ? nullptr : c->extensions.data();
}

// Parses a CRL and builds its CRL_CONTEXT the same way certificates are built. The object starts
// with zero caller references, is recorded in liveCrls, and returns null when the DER does not
// parse.
crlObject* createCrl(const bytes& der, storeObject* store)
{
    const unsigned char* p = der.data();
    X509_CRL* crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size()));
    // The OpenSSL error queue is cleared, so a rejected CRL leaves no stale error for later calls
    // to find.
    if (!crl) {
        ERR_clear_error();
        return nullptr;
    }
    auto* c = new crlObject;
    c->crl = crl;
    c->der = der;
    c->store = store;
    c->ctx.dwCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    c->ctx.pbCrlEncoded = c->der.data();
    c->ctx.cbCrlEncoded = static_cast<DWORD>(c->der.size());
    c->ctx.pCrlInfo = &c->info;
    // The store handle is stored as-is. CRLs only ever live inside a store, so this is not null
    // when called from openSystemStore.
    c->ctx.hCertStore = store;
    CRL_INFO& info = c->info;
    info.dwVersion = static_cast<DWORD>(X509_CRL_get_version(crl));
    const ASN1_BIT_STRING* signature = nullptr;
    const X509_ALGOR* signatureAlgorithm = nullptr;
    X509_CRL_get0_signature(crl, &signature, &signatureAlgorithm);
    setAlgorithm(c->strings, c->blobs, info.SignatureAlgorithm, signatureAlgorithm);
    const bytes issuer = nameDer(X509_CRL_get_issuer(crl));
    info.Issuer.cbData = static_cast<DWORD>(issuer.size());
    info.Issuer.pbData = keep(c->blobs, issuer);
    info.ThisUpdate = toFileTime(fileTimeFromAsn1(X509_CRL_get0_lastUpdate(crl)));
    // nextUpdate is optional in a CRL. When it is absent, NextUpdate stays all zero from the value
    // initialisation of info.
    if (X509_CRL_get0_nextUpdate(crl))
        info.NextUpdate = toFileTime(fileTimeFromAsn1(X509_CRL_get0_nextUpdate(crl)));
    STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(crl);
    for (int i = 0; i < sk_X509_REVOKED_num(revoked); ++i) {
        X509_REVOKED* r = sk_X509_REVOKED_value(revoked, i);
        CRL_ENTRY e {};
        const bytes serial = littleEndianSerial(X509_REVOKED_get0_serialNumber(r));
        e.SerialNumber.cbData = static_cast<DWORD>(serial.size());
        e.SerialNumber.pbData = keep(c->blobs, serial);
        e.RevocationDate = toFileTime(fileTimeFromAsn1(X509_REVOKED_get0_revocationDate(r)));
        // Each revoked entry gets its own extension vector in a std::list. Adding later vectors
        // never moves earlier ones, so each entry's rgExtension stays valid.
        c->extensionLists.emplace_back();
        fillExtensions(c->strings, c->blobs, c->extensionLists.back(), X509_REVOKED_get0_extensions(r));
        e.cExtension = static_cast<DWORD>(c->extensionLists.back().size());
        e.rgExtension = c->extensionLists.back().empty() ? nullptr : c->extensionLists.back().data();
        c->entries.push_back(e);
    }
    info.cCRLEntry = static_cast<DWORD>(c->entries.size());
    // The entries array pointer is taken after the loop, once the vector can no longer reallocate.
    info.rgCRLEntry = c->entries.empty() ? nullptr : c->entries.data();
    // The CRL's own extensions are kept as the last vector in the same list, after the per-entry
    // ones.
    c->extensionLists.emplace_back();
    fillExtensions(c->strings, c->blobs, c->extensionLists.back(), X509_CRL_get0_extensions(crl));
    info.cExtension = static_cast<DWORD>(c->extensionLists.back().size());
    info.rgExtension = c->extensionLists.back().empty() ? nullptr : c->extensionLists.back().data();
    liveCrls().insert(c);
    return c;
}

// The address is recorded in goneCerts before the memory is freed, so a later free of the same
// pointer can be reported as a double free. A provider handle cached on the certificate is
// released with it.
void destroyCertificate(certObject* c)
{
    liveCerts().erase(c);
    goneCerts().insert(c);
    if (c->cachedProvider)
        releaseContext(c->cachedProvider);
    X509_free(c->x509);
    delete c;
}

void destroyCrl(crlObject* c)
{
    liveCrls().erase(c);
    X509_CRL_free(c->crl);
    delete c;
}

// A store is torn down only when no handle to it is open and no certificate or CRL in it still
// holds a caller reference. When that holds, every object it owns is destroyed together. Callers
// therefore invoke this after each release that might have been the last one.
void maybeDestroyStore(storeObject* s)
{
    if (!s || s->openRefs > 0)
        return;
    for (certObject* c : s->certs) {
        if (c->refs > 0)
            return;
    }
    for (crlObject* c : s->crls) {
        if (c->refs > 0)
            return;
    }
    for (certObject* c : s->certs)
        destroyCertificate(c);
    for (crlObject* c : s->crls)
        destroyCrl(c);
    liveStores().erase(s);
    delete s;
}

// Copies what a system store saves for a certificate: its entry id, DER, key-provider info and
// extra properties. The copy goes into the record type used by the state layer.
storeEntry entryFor(const certObject* c)
{
    storeEntry e;
    e.id = c->entryId;
    e.der = c->der;
    e.hasKeyProvInfo = c->hasKeyProvInfo;
    e.kpContainer = c->kp.container;
    e.kpProvider = c->kp.provider;
    e.kpType = c->kp.type;
    e.kpFlags = c->kp.flags;
    e.kpKeyPair = c->kp.keySpec;
    e.kpParams = c->kp.params;
    for (const auto& p : c->properties)
        e.properties.emplace_back(p.first, p.second);
    return e;
}

// Writes the certificate's entry back when it lives in a system store.
bool persist(certObject* c)
{
    // Certificates that are free-standing or in memory stores have nothing to write, and report
    // success.
    if (!c->store || !c->store->system)
        return true;
    // The state lock is held around the write so the store directory is not changed under it by
    // another state operation.
    stateLock lock;
    storeEntry e = entryFor(c);
    if (!saveStoreEntry(c->store->dir, e))
        return false;
    // saveStoreEntry may assign an id to a new entry. Keeping that id makes later saves overwrite
    // the same entry instead of adding another one.
    c->entryId = e.id;
    return true;
}

// Converts a caller's CRYPT_KEY_PROV_INFO into the owned form, with wide strings turned into
// UTF-8. It returns false when a parameter count has no array, or a parameter has a length but no
// data. The caller then discards the partly filled kp.
bool keyProvInfoFromStruct(const CRYPT_KEY_PROV_INFO* info, keyProvInfo& kp)
{
    kp = keyProvInfo();
    kp.container = wideToUtf8(info->pwszContainerName);
    kp.provider = wideToUtf8(info->pwszProvName);
    kp.type = info->dwProvType;
    kp.flags = info->dwFlags;
    kp.keySpec = info->dwKeySpec;
    if (info->cProvParam && !info->rgProvParam)
        return false;
    for (DWORD i = 0; i < info->cProvParam; ++i) {
        const CRYPT_KEY_PROV_PARAM& p = info->rgProvParam[i];
        if (p.cbData && !p.pbData)
            return false;
        kp.params.emplace_back(p.dwParam, bytes(p.pbData, p.pbData + p.cbData));
    }
    return true;
}

// Copies key-provider info and extra properties between certificate objects. With onlyMissing set,
// values the target already has are kept. This is how the "use existing" and "inherit properties"
// dispositions merge properties.
void copyProperties(const certObject* from, certObject* to, bool onlyMissing)
{
    if (from->hasKeyProvInfo && (!onlyMissing || !to->hasKeyProvInfo)) {
        to->hasKeyProvInfo = true;
        to->kp = from->kp;
    }
    for (const auto& p : from->properties) {
        if (!onlyMissing || !to->properties.count(p.first))
            to->properties[p.first] = p.second;
    }
}

// Substring test on lower-cased copies. An empty needle matches any name.
bool containsCaseless(const std::string& haystack, const std::string& needle)
{
    return lowerCase(haystack).find(lowerCase(needle)) != std::string::npos;
}

// Prints the name as RFC 2253 text into a memory BIO. Clearing ASN1_STRFLGS_ESC_MSB leaves
// non-ASCII UTF-8 bytes as they are instead of escaping them, so searches for such characters can
// match.
std::string nameText(const X509_NAME* name)
{
    BIO* bio = BIO_new(BIO_s_mem());
    X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
}

// Decides whether a certificate satisfies one CertFindCertificateInStore criterion. Unknown find
// types and null parameters match nothing, so a search with them ends in CRYPT_E_NOT_FOUND.
bool matches(certObject* c, DWORD findType, const void* para)
{
    switch (findType) {
    case CERT_FIND_ANY:
        return true;
    // Hashes are computed over the stored DER on every call rather than cached. A blob of the
    // wrong length, such as 16 bytes for SHA-1, never matches.
    case CERT_FIND_SHA1_HASH:
    case CERT_FIND_MD5_HASH: {
        const auto* blob = static_cast<const CRYPT_HASH_BLOB*>(para);
        if (!blob || (blob->cbData && !blob->pbData))
            return false;
        bytes digest;
        if (findType == CERT_FIND_SHA1_HASH) {
            digest = sha1(c->der);
        } else {
            digest.resize(MD5_DIGEST_LENGTH);
            MD5(c->der.data(), c->der.size(), digest.data());
        }
        return digest.size() == blob->cbData && std::memcmp(digest.data(), blob->pbData, blob->cbData) == 0;
    }
    // An existing context matches any certificate with identical encoded bytes, including itself
    // or a copy of it in another store.
    case CERT_FIND_EXISTING: {
        const auto* other = static_cast<PCCERT_CONTEXT>(para);
        return other && other->pbCertEncoded && other->cbCertEncoded == c->der.size()
            && std::memcmp(other->pbCertEncoded, c->der.data(), c->der.size()) == 0;
    }
    case CERT_FIND_SUBJECT_NAME:
    case CERT_FIND_ISSUER_NAME: {
        const auto* blob = static_cast<const CERT_NAME_BLOB*>(para);
        // Names are compared as exact DER blobs, so a name encoded differently, for example with
        // another string type, does not match.
        const CERT_NAME_BLOB& own = findType == CERT_FIND_SUBJECT_NAME ? c->info.Subject : c->info.Issuer;
        return blob && blob->cbData == own.cbData && (!own.cbData || std::memcmp(blob->pbData, own.pbData, own.cbData) == 0);
    }
    case CERT_FIND_SUBJECT_STR_A:
    case CERT_FIND_ISSUER_STR_A:
    case CERT_FIND_SUBJECT_STR_W:
    case CERT_FIND_ISSUER_STR_W: {
        // The string finds match case-insensitively on a substring of the RFC 2253 rendering. For
        // example, "acme" matches "CN=ACME Root,O=Acme".
        if (!para)
            return false;
        const std::string text = (findType == CERT_FIND_SUBJECT_STR_W || findType == CERT_FIND_ISSUER_STR_W)
            ? wideToUtf8(static_cast<const wchar_t*>(para))
            : std::string(static_cast<const char*>(para));
        const X509_NAME* name = (findType == CERT_FIND_SUBJECT_STR_A || findType == CERT_FIND_SUBJECT_STR_W)
            ? X509_get_subject_name(c->x509)
            : X509_get_issuer_name(c->x509);
        return containsCaseless(nameText(name), text);
    }
    case CERT_FIND_PROPERTY: {
        if (!para)
            return false;
        const DWORD id = *static_cast<const DWORD*>(para);
        // Key-provider info is kept outside the properties map, so its property id is answered
        // from hasKeyProvInfo instead.
        return id == CERT_KEY_PROV_INFO_PROP_ID ? c->hasKeyProvInfo : c->properties.count(id) > 0;
    }
    case CERT_FIND_KEY_SPEC: {
        return para && c->hasKeyProvInfo && c->kp.keySpec == *static_cast<const DWORD*>(para);
    }
    case CERT_FIND_PUBLIC_KEY: {
        const auto* info = static_cast<const CERT_PUBLIC_KEY_INFO*>(para);
        const CRYPT_BIT_BLOB& own = c->info.SubjectPublicKeyInfo.PublicKey;
        return info && info->PublicKey.cbData == own.cbData
            && std::memcmp(info->PublicKey.pbData, own.pbData, own.cbData) == 0;
    }
    // The three CERT_ID forms are handled as follows. The SHA-1 form reuses the hash match. The
    // key-identifier form compares against the subject key identifier extension, and certificates
    // without one never match. The issuer-and-serial form requires both the DER issuer and the
    // little-endian serial bytes to be equal.
    case CERT_FIND_CERT_ID: {
        const auto* id = static_cast<const CERT_ID*>(para);
        if (!id)
            return false;
        if (id->dwIdChoice == CERT_ID_SHA1_HASH) {
            return matches(c, CERT_FIND_SHA1_HASH, &id->HashId);
        }
        if (id->dwIdChoice == CERT_ID_KEY_IDENTIFIER) {
            const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(c->x509);
            return ski && id->KeyId.cbData == static_cast<DWORD>(ski->length)
                && std::memcmp(id->KeyId.pbData, ski->data, ski->length) == 0;
        }
        if (id->dwIdChoice == CERT_ID_ISSUER_SERIAL_NUMBER) {
            const auto& is = id->IssuerSerialNumber;
            return matches(c, CERT_FIND_ISSUER_NAME, &is.Issuer) && is.SerialNumber.cbData == c->info.SerialNumber.cbData
                && std::memcmp(is.SerialNumber.pbData, c->info.SerialNumber.pbData, is.SerialNumber.cbData) == 0;
        }
        return false;
    }
    default:
        return false;
    }
}

// Gives the index where enumeration continues after prev. A null prev starts at 0. A prev that is
// no longer in this store gives the store's size, so the walk ends instead of restarting.
size_t positionAfter(const storeObject* s, const certObject* prev)
{
    if (!prev)
        return 0;
    const auto it = std::find(s->certs.begin(), s->certs.end(), prev);
    return it == s->certs.end() ? s->certs.size() : static_cast<size_t>(it - s->certs.begin()) + 1;
}

// Formats a handle as a quoted JSON string for the trace records.
std::string traceStore(HCERTSTORE s)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "\"%p\"", s);
    return buf;
}

} // namespace

// The mutex is recursive because API functions already hold it when calling helpers that lock it
// again, such as addToStore going through newCertificateContext.
std::recursive_mutex& certMutex()
{
    static auto* m = new std::recursive_mutex;
    return *m;
}

// Records the misuse as a JSON trace event and also prints one line to stderr. The call that
// detected it then fails with its own error.
void reportMisuse(const char* function, const void* pointer, const char* problem)
{
    char address[32];
    std::snprintf(address, sizeof address, "%p", pointer);
    trace("standin.misuse",
          std::string("{\"function\":") + jsonString(function) + ",\"pointer\":" + jsonString(address) + ",\"problem\":"
              + jsonString(problem) + "}",
          0);
    std::fprintf(stderr, "testbed provider: %s: %s %s refused\n", function, problem, address);
}

// timegm reads the broken-down time as UTC. Seconds since 1970 are then scaled to 100-nanosecond
// ticks and shifted by the 1601-to-1970 offset. For 2000-01-01, 946684800 seconds gives
// 125911584000000000.
uint64_t fileTimeFromAsn1(const ASN1_TIME* t)
{
    struct tm tm {};
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1)
        return 0;
    const time_t secs = timegm(&tm);
    return static_cast<uint64_t>(secs) * 10000000ull + 116444736000000000ull;
}

// Splits the 64-bit tick count into the two 32-bit FILETIME halves. fromFileTime joins them back,
// so that NotBefore values can be compared as numbers.
FILETIME toFileTime(uint64_t value)
{
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(value & 0xFFFFFFFFu);
    ft.dwHighDateTime = static_cast<DWORD>(value >> 32);
    return ft;
}

uint64_t fromFileTime(const FILETIME& ft)
{
    return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// Uses the same scaling as fileTimeFromAsn1, with whole-second precision.
uint64_t fileTimeNow()
{
    return static_cast<uint64_t>(std::time(nullptr)) * 10000000ull + 116444736000000000ull;
}

// The context is the first member of certObject, so the caller's pointer is also the object's
// address. A certificate that still exists in a store but has no caller references counts as not
// live here.
certObject* liveCertificate(PCCERT_CONTEXT context)
{
    auto* c = reinterpret_cast<certObject*>(const_cast<CERT_CONTEXT*>(context));
    if (!context || !liveCerts().count(c) || c->refs <= 0)
        return nullptr;
    return c;
}

storeObject* liveStore(HCERTSTORE store)
{
    // A store whose handles are all closed lives on while a context from it does, and stays
    // usable through that context's hCertStore, as a reference-counted store does.
    auto* s = static_cast<storeObject*>(store);
    if (!store || !liveStores().count(s))
        return nullptr;
    return s;
}

// Parses DER and wraps it in a new context object with zero references. Callers raise refs for
// every pointer they hand out, and a store-owned certificate is destroyed only through
// maybeDestroyStore.
certObject* createCertificate(const bytes& der, storeObject* store)
{
    ensureGostEngine(); // GOST public keys and signatures need it
    const unsigned char* p = der.data();
    // d2i_X509 advances p past the bytes it consumed. The DER kept below is therefore only the
    // certificate itself: given 1000 input bytes holding a 900-byte certificate, der holds 900
    // bytes.
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!x) {
        ERR_clear_error();
        return nullptr;
    }
    auto* c = new certObject;
    c->x509 = x;
    // The context's bytes are the certificate's own encoding, up to its end.
    c->der.assign(der.data(), p);
    c->store = store;
    c->ctx.dwCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    c->ctx.pbCertEncoded = c->der.data();
    c->ctx.cbCertEncoded = static_cast<DWORD>(c->der.size());
    c->ctx.pCertInfo = &c->info;
    c->ctx.hCertStore = store;
    fillCertInfo(c);
    liveCerts().insert(c);
    // Memory from a destroyed certificate may be reused for this new one. Removing the address
    // from goneCerts stops a later bad free of this object being reported as a double free.
    goneCerts().erase(c);
    return c;
}

// When the last caller reference goes, a free-standing certificate is destroyed at once. A
// store-owned one stays with its store, which is destroyed only when nothing else keeps it alive.
void releaseCertificateRef(certObject* c)
{
    if (--c->refs > 0)
        return;
    if (c->store)
        maybeDestroyStore(c->store);
    else
        destroyCertificate(c);
}

// Builds a fresh store object from the files under the store's directory. Each CertOpenStore of a
// system store gets its own in-memory copy holding one open reference. Entries that do not parse
// are skipped silently.
storeObject* openSystemStore(const std::string& location, const std::string& name, bool create, DWORD* error)
{
    stateLock lock;
    // With create set, storeDirectory may make the directory. An empty result means the store does
    // not exist or could not be made.
    const std::string dir = storeDirectory(location, name, create);
    if (dir.empty()) {
        *error = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    auto* s = new storeObject;
    s->system = true;
    s->location = location;
    // The store's name is the last path component of the directory actually found, which may
    // differ in case from the name asked for.
    s->name = dir.substr(dir.rfind('/') + 1);
    s->dir = dir;
    s->openRefs = 1;
    for (const storeEntry& e : loadStoreCertificates(dir)) {
        certObject* c = createCertificate(e.der, s);
        if (!c)
            continue;
        c->entryId = e.id;
        c->hasKeyProvInfo = e.hasKeyProvInfo;
        c->kp.container = e.kpContainer;
        c->kp.provider = e.kpProvider;
        c->kp.type = e.kpType;
        c->kp.flags = e.kpFlags;
        c->kp.keySpec = e.kpKeyPair;
        c->kp.params = e.kpParams;
        for (const auto& p : e.properties)
            c->properties[p.first] = p.second;
        s->certs.push_back(c);
    }
    for (const crlEntry& e : loadStoreCrls(dir)) {
        if (crlObject* c = createCrl(e.der, s)) {
            c->entryId = e.id;
            s->crls.push_back(c);
        }
    }
    liveStores().insert(s);
    return s;
}

// Drops one open handle. The store survives while its certificates or CRLs still have caller
// references.
void closeStoreRef(storeObject* s)
{
    if (--s->openRefs <= 0)
        maybeDestroyStore(s);
}

// Lays out a CRYPT_KEY_PROV_INFO in one buffer. The struct comes first, then the parameter array,
// then the container and provider names as NUL-terminated wide strings, then each parameter's
// data. Each data block starts on an 8-byte boundary.
bytes serializeKeyProvInfo(const keyProvInfo& kp)
{
    const std::wstring container = utf8ToWide(kp.container), provider = utf8ToWide(kp.provider);
    size_t size = sizeof(CRYPT_KEY_PROV_INFO);
    const size_t paramsAt = size;
    size += kp.params.size() * sizeof(CRYPT_KEY_PROV_PARAM);
    const size_t containerAt = size;
    size += (container.size() + 1) * sizeof(wchar_t);
    const size_t providerAt = size;
    size += (provider.size() + 1) * sizeof(wchar_t);
    std::vector<size_t> dataAt;
    for (const auto& p : kp.params) {
        // Rounds up to the next multiple of 8. For example, an offset of 83 becomes 88, and 88
        // stays 88.
        size = (size + 7) & ~size_t(7);
        dataAt.push_back(size);
        size += p.second.size();
    }
    // The buffer is zero-filled, so alignment gaps and the struct's padding carry no leftover
    // data.
    bytes out(size, 0);
    auto* info = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(out.data());
    std::memcpy(out.data() + containerAt, container.c_str(), (container.size() + 1) * sizeof(wchar_t));
    std::memcpy(out.data() + providerAt, provider.c_str(), (provider.size() + 1) * sizeof(wchar_t));
    info->pwszContainerName = reinterpret_cast<LPWSTR>(out.data() + containerAt);
    info->pwszProvName = reinterpret_cast<LPWSTR>(out.data() + providerAt);
    info->dwProvType = kp.type;
    info->dwFlags = kp.flags;
    info->cProvParam = static_cast<DWORD>(kp.params.size());
    // Every pointer written into the record points into this buffer. Copying the buffer anywhere
    // requires relocateKeyProvInfo.
    info->rgProvParam = kp.params.empty() ? nullptr : reinterpret_cast<CRYPT_KEY_PROV_PARAM*>(out.data() + paramsAt);
    info->dwKeySpec = kp.keySpec;
    for (size_t i = 0; i < kp.params.size(); ++i) {
        CRYPT_KEY_PROV_PARAM& p = info->rgProvParam[i];
        p.dwParam = kp.params[i].first;
        p.cbData = static_cast<DWORD>(kp.params[i].second.size());
        p.dwFlags = 0;
        p.pbData = out.data() + dataAt[i];
        if (p.cbData)
            std::memcpy(p.pbData, kp.params[i].second.data(), p.cbData);
    }
    return out;
}

// The pointers inside a serialised record point into the buffer; relocate them after a copy.
static void relocateKeyProvInfo(BYTE* to, const BYTE* from)
{
    // Each pointer keeps its offset from the start of the record. For example, a name at from+40
    // becomes to+40. Null pointers stay null.
    auto* info = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(to);
    const auto shift = [&](auto* p) {
        return p ? reinterpret_cast<decltype(p)>(to + (reinterpret_cast<const BYTE*>(p) - from)) : p;
    };
    info->pwszContainerName = shift(info->pwszContainerName);
    info->pwszProvName = shift(info->pwszProvName);
    info->rgProvParam = shift(info->rgProvParam);
    for (DWORD i = 0; i < info->cProvParam; ++i)
        info->rgProvParam[i].pbData = shift(info->rgProvParam[i].pbData);
}

// Parses every certificate found under the named store for the current user and then for the local
// machine. The caller owns one reference to each X509 returned, and a location without that store
// is skipped.
std::vector<X509*> systemStoreX509(const std::string& name)
{
    ensureGostEngine();
    std::vector<X509*> out;
    stateLock lock;
    for (const char* location : {"user", "machine"}) {
        const std::string dir = storeDirectory(location, name, false);
        if (dir.empty())
            continue;
        for (const storeEntry& e : loadStoreCertificates(dir)) {
            const unsigned char* p = e.der.data();
            if (X509* x = d2i_X509(nullptr, &p, static_cast<long>(e.der.size())))
                out.push_back(x);
        }
    }
    // Entries that failed to parse leave errors on the OpenSSL queue. Those are cleared so they do
    // not reach later callers.
    ERR_clear_error();
    return out;
}

// Collects the CRLs of every store under both locations. The caller owns each returned X509_CRL.
std::vector<X509_CRL*> systemStoreCrls()
{
    std::vector<X509_CRL*> out;
    stateLock lock;
    for (const char* location : {"user", "machine"}) {
        for (const std::string& store : listStores(location)) {
            for (const crlEntry& e : loadStoreCrls(stateDirectory() + "/stores/" + location + "/" + store)) {
                const unsigned char* p = e.der.data();
                if (X509_CRL* c = d2i_X509_CRL(nullptr, &p, static_cast<long>(e.der.size())))
                    out.push_back(c);
            }
        }
    }
    ERR_clear_error();
    return out;
}

// internal.h services

X509* certificateX509(PCCERT_CONTEXT context)
{
    // The returned X509 belongs to the certificate object. It stays valid only while the context
    // is held.
    std::lock_guard<std::recursive_mutex> lock(certMutex());
    certObject* c = liveCertificate(context);
    return c ? c->x509 : nullptr;
}

bool isLiveCertificateContext(PCCERT_CONTEXT context)
{
    std::lock_guard<std::recursive_mutex> lock(certMutex());
    return liveCertificate(context) != nullptr;
}

PCCERT_CONTEXT newCertificateContext(X509* certificate, HCERTSTORE storeOrNull)
{
    // The certificate is re-encoded to DER, so identical certificates compare equal byte for byte
    // below.
    if (!certificate)
        return nullptr;
    unsigned char* out = nullptr;
    const int n = i2d_X509(certificate, &out);
    if (n <= 0)
        return nullptr;
    const bytes der(out, out + n);
    OPENSSL_free(out);
    std::lock_guard<std::recursive_mutex> lock(certMutex());
    // When a store is named it must be live. Otherwise nothing is created, to avoid making a
    // certificate that would be detached from the store the caller meant.
    storeObject* s = storeOrNull ? liveStore(storeOrNull) : nullptr;
    if (storeOrNull && !s)
        return nullptr;
    certObject* c = nullptr;
    if (s) {
        // A certificate already in the store with the same DER is reused instead of added twice.
        // If several match, the last one found is used.
        for (certObject* existing : s->certs) {
            if (existing->der == der)
                c = existing;
        }
    }
    if (!c) {
        c = createCertificate(der, s);
        if (!c)
            return nullptr;
        // A new certificate is added to the store's list before persist, so system stores also
        // save it to disk. A failed save is not reported here.
        if (s) {
            s->certs.push_back(c);
            persist(c);
        }
    }
    // Every successful path hands the caller one new reference, which the caller later gives back
    // with CertFreeCertificateContext.
    ++c->refs;
    return &c->ctx;
}

// A memory store is not marked as a system store, so persist never writes its certificates
// anywhere.
HCERTSTORE newMemoryStore()
{
    std::lock_guard<std::recursive_mutex> lock(certMutex());
    auto* s = new storeObject;
    s->openRefs = 1;
    liveStores().insert(s);
    return s;
}

// Adds through newCertificateContext and then drops the reference just taken. The store keeps the
// certificate with zero caller references.
bool addToStore(HCERTSTORE store, X509* certificate)
{
    PCCERT_CONTEXT c = newCertificateContext(certificate, store);
    if (!c)
        return false;
    std::lock_guard<std::recursive_mutex> lock(certMutex());
    releaseCertificateRef(liveCertificate(c));
    return true;
}

// Returns FALSE for an unknown context or a certificate without key-provider info. In that case
// the output arguments are left unchanged.
BOOL keyProvInfoOf(PCCERT_CONTEXT context, std::string& container, std::string& provider, DWORD& type, DWORD& keySpec)
{
    std::lock_guard<std::recursive_mutex> lock(certMutex());
    certObject* c = liveCertificate(context);
    if (!c || !c->hasKeyProvInfo)
        return FALSE;
    container = c->kp.container;
    provider = c->kp.provider;
    type = c->kp.type;
    keySpec = c->kp.keySpec;
    return TRUE;
}

// Replaces the provider handle held by the certificate. The old handle is released unless it is
// the same one being stored again, so each handle is released once when replaced or when the
// certificate is destroyed.
bool cacheProviderOnCertificate(PCCERT_CONTEXT context, HCRYPTPROV handle)
{
    std::lock_guard<std::recursive_mutex> lock(certMutex());
    certObject* c = liveCertificate(context);
    if (!c)
        return false;
    if (c->cachedProvider && c->cachedProvider != handle)
        releaseContext(c->cachedProvider);
    c->cachedProvider = handle;
    return true;
}

// A cached handle that contextFor no longer knows reads as 0, so callers do not reuse a released
// provider.
HCRYPTPROV cachedProviderOf(PCCERT_CONTEXT context)
{
    std::lock_guard<std::recursive_mutex> lock(certMutex());
    certObject* c = liveCertificate(context);
    return c && c->cachedProvider && contextFor(c->cachedProvider) ? c->cachedProvider : 0;
}

} // namespace standin

using namespace standin;

STANDIN_API PCCERT_CONTEXT CertCreateCertificateContext(DWORD dwCertEncodingType, const BYTE* pbCertEncoded,
                                                        DWORD cbCertEncoded)
{
    // The fault table may make this call fail with its configured error before any argument is
    // examined, and the same applies to each API below that starts with STANDIN_FAULT.
    STANDIN_FAULT("CertCreateCertificateContext", nullptr);
    PCCERT_CONTEXT result = nullptr;
    // Only the X.509 encoding bit is required. PKCS_7_ASN_ENCODING alongside it is accepted, but
    // on its own it is refused.
    if (!(dwCertEncodingType & X509_ASN_ENCODING)) {
        fail(E_INVALIDARG);
    } else if (!pbCertEncoded || !cbCertEncoded) {
        fail(CRYPT_E_ASN1_BADTAG);
    } else {
        std::lock_guard<std::recursive_mutex> lock(certMutex());
        certObject* c = createCertificate(bytes(pbCertEncoded, pbCertEncoded + cbCertEncoded), nullptr);
        if (!c) {
            fail(CRYPT_E_ASN1_BADTAG);
        } else {
            // A free-standing context starts with the single reference returned here. The first
            // CertFreeCertificateContext on it destroys it.
            c->refs = 1;
            result = &c->ctx;
        }
    }
    if (tracing())
        trace("CertCreateCertificateContext",
              "{\"encoding\":" + std::to_string(dwCertEncodingType) + ",\"length\":" + std::to_string(cbCertEncoded) + "}",
              result != nullptr);
    return result;
}

STANDIN_API BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext)
{
    STANDIN_FAULT("CertFreeCertificateContext", FALSE);
    BOOL ok = TRUE;
    // Freeing a null context is allowed and succeeds.
    if (pCertContext) {
        std::lock_guard<std::recursive_mutex> lock(certMutex());
        certObject* c = liveCertificate(pCertContext);
        if (!c) {
            // Both an address recorded as destroyed and a known certificate with no caller
            // references left count as a double free. Anything else counts as a foreign pointer.
            const bool gone = goneCerts().count(pCertContext) > 0
                || liveCerts().count(reinterpret_cast<certObject*>(const_cast<CERT_CONTEXT*>(pCertContext))) > 0;
            reportMisuse("CertFreeCertificateContext", pCertContext, gone ? "double free" : "foreign pointer");
            ok = fail(E_INVALIDARG);
        } else {
            releaseCertificateRef(c);
        }
    }
    if (tracing())
        trace("CertFreeCertificateContext", "{\"context\":" + traceStore(const_cast<CERT_CONTEXT*>(pCertContext)) + "}", ok);
    return ok;
}

STANDIN_API PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext)
{
    STANDIN_FAULT("CertDuplicateCertificateContext", nullptr);
    PCCERT_CONTEXT result = nullptr;
    if (pCertContext) {
        std::lock_guard<std::recursive_mutex> lock(certMutex());
        certObject* c = liveCertificate(pCertContext);
        if (!c) {
            reportMisuse("CertDuplicateCertificateContext", pCertContext, "unknown or freed context");
            fail(E_INVALIDARG);
        } else {
            // Duplicating returns the same pointer with one more reference. Each duplicate needs
            // its own free.
            ++c->refs;
            result = pCertContext;
        }
    }
    if (tracing())
        trace("CertDuplicateCertificateContext", "{}", result != nullptr);
    return result;
}

STANDIN_API HCERTSTORE CertOpenStore(LPCSTR lpszStoreProvider, DWORD dwEncodingType, HCRYPTPROV_LEGACY hCryptProv,
                                     DWORD dwFlags, const void* pvPara)
{
    STANDIN_FAULT("CertOpenStore", nullptr);
    (void)dwEncodingType;
    (void)hCryptProv;
    HCERTSTORE result = nullptr;
    std::string kind, name;
    // Provider arguments below 0x10000 are predefined numeric ids, as the CryptoAPI convention
    // allows, rather than string pointers. Of the string forms, "Memory" and "System" are
    // recognised, case-insensitively.
    const auto numeric = reinterpret_cast<uintptr_t>(lpszStoreProvider);
    if (numeric < 0x10000)
        kind = numeric == CERT_STORE_PROV_MEMORY ? "memory"
            : numeric == CERT_STORE_PROV_SYSTEM_A ? "systemA"
            : numeric == CERT_STORE_PROV_SYSTEM_W ? "systemW" : "";
    else if (lowerCase(lpszStoreProvider) == "memory")
        kind = "memory";
    else if (lowerCase(lpszStoreProvider) == "system")
        kind = "systemW";

    std::lock_guard<std::recursive_mutex> lock(certMutex());
    if (kind == "memory") {
        result = newMemoryStore();
    } else if (kind == "systemA" || kind == "systemW") {
        // Only the current-user and local-machine locations are supported. Any other location
        // bits, or a missing or empty name, give E_INVALIDARG.
        const DWORD location = dwFlags & CERT_SYSTEM_STORE_LOCATION_MASK;
        if (pvPara)
            name = kind == "systemA" ? std::string(static_cast<const char*>(pvPara))
                                     : wideToUtf8(static_cast<const wchar_t*>(pvPara));
        if (!pvPara || name.empty() || (location != CERT_SYSTEM_STORE_CURRENT_USER && location != CERT_SYSTEM_STORE_LOCAL_MACHINE)) {
            fail(E_INVALIDARG);
        } else {
            const std::string where = location == CERT_SYSTEM_STORE_CURRENT_USER ? "user" : "machine";
            // Deleting a store removes its directory and returns a null handle with the last error
            // set to 0. A null result is therefore not a failure in this case.
            if (dwFlags & CERT_STORE_DELETE_FLAG) {
                stateLock state;
                const std::string dir = storeDirectory(where, name, false);
                if (dir.empty())
                    fail(ERROR_FILE_NOT_FOUND);
                else {
                    removeTree(dir);
                    setLastError(0);
                }
            } else {
                DWORD error = 0;
                const bool exists = !storeDirectory(where, name, false).empty();
                // CERT_STORE_CREATE_NEW_FLAG refuses an existing store.
                // CERT_STORE_OPEN_EXISTING_FLAG turns off creation, so a missing store then fails
                // with ERROR_FILE_NOT_FOUND.
                if ((dwFlags & CERT_STORE_CREATE_NEW_FLAG) && exists) {
                    fail(CRYPT_E_EXISTS);
                } else {
                    storeObject* s = openSystemStore(where, name, !(dwFlags & CERT_STORE_OPEN_EXISTING_FLAG), &error);
                    if (!s) {
                        fail(error);
                    } else {
                        // A read-only store refuses adds, deletes and property changes through the
                        // checks in those functions.
                        s->readOnly = (dwFlags & CERT_STORE_READONLY_FLAG) != 0;
                        result = s;
                    }
                }
            }
        }
    } else {
        fail(ERROR_FILE_NOT_FOUND);
    }
    if (tracing())
        trace("CertOpenStore",
              "{\"provider\":" + (numeric < 0x10000 ? std::to_string(numeric) : jsonString(lpszStoreProvider)) + ",\"flags\":"
                  + std::to_string(dwFlags) + ",\"name\":" + jsonString(name) + ",\"store\":" + traceStore(result) + "}",
              result != nullptr);
    return result;
}

STANDIN_API BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags)
{
    STANDIN_FAULT("CertCloseStore", FALSE);
    BOOL ok = TRUE;
    if (hCertStore) {
        std::lock_guard<std::recursive_mutex> lock(certMutex());
        storeObject* s = liveStore(hCertStore);
        // Closing more often than opened would take the references its contexts hold.
        if (!s || s->openRefs <= 0) {
            reportMisuse("CertCloseStore", hCertStore, "unknown or closed store");
            ok = fail(E_INVALIDARG);
        } else {
            // Outstanding certificate references are counted before any forced release, so the
            // check flag reports the state the caller left.
            bool pending = false;
            for (certObject* c : s->certs)
                pending = pending || c->refs > 0;
            // The force flag discards every caller reference and sets the open count to one. The
            // close below then drops it to zero, and the store with all its contexts is destroyed
            // even if pointers are still held.
            if (dwFlags & CERT_CLOSE_STORE_FORCE_FLAG) {
                for (certObject* c : s->certs)
                    c->refs = 0;
                for (crlObject* c : s->crls)
                    c->refs = 0;
                s->openRefs = 1;
            }
            closeStoreRef(s);
            // With the check flag, the store is still closed, but the call returns FALSE with
            // CRYPT_E_PENDING_CLOSE when contexts were still referenced.
            if ((dwFlags & CERT_CLOSE_STORE_CHECK_FLAG) && pending)
                ok = fail(0x8009200Fu); // CRYPT_E_PENDING_CLOSE
        }
    }
    if (tracing())
        trace("CertCloseStore", "{\"store\":" + traceStore(hCertStore) + ",\"flags\":" + std::to_string(dwFlags) + "}", ok);
    return ok;
}

STANDIN_API PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pPrevCertContext)
{
    STANDIN_FAULT("CertEnumCertificatesInStore", nullptr);
    PCCERT_CONTEXT result = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(certMutex());
        storeObject* s = liveStore(hCertStore);
        // A previous context that is unknown or has no references is refused rather than treated
        // as the start of the store.
        certObject* prev = pPrevCertContext ? liveCertificate(pPrevCertContext) : nullptr;
        if (!s) {
            reportMisuse("CertEnumCertificatesInStore", hCertStore, "unknown or closed store");
            fail(E_INVALIDARG);
        } else if (pPrevCertContext && !prev) {
            reportMisuse("CertEnumCertificatesInStore", pPrevCertContext, "unknown or freed previous context");
            fail(E_INVALIDARG);
        } else {
            // The next certificate is referenced before prev is released. Releasing prev first
            // could be the last thing keeping the store alive and destroy the list being read.
            const size_t at = positionAfter(s, prev);
            if (at < s->certs.size()) {
                ++s->certs[at]->refs;
                result = &s->certs[at]->ctx;
            } else {
                fail(CRYPT_E_NOT_FOUND);
            }
            // As with CryptoAPI, the reference of the previous context passes to this call in
            // every non-error path, including when the end of the store is reached.
            if (prev)
                releaseCertificateRef(prev);
        }
    }
    if (tracing())
        trace("CertEnumCertificatesInStore", "{\"store\":" + traceStore(hCertStore) + "}", result != nullptr);
    return result;
}

STANDIN_API PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType, DWORD dwFindFlags,
                                                      DWORD dwFindType, const void* pvFindPara, PCCERT_CONTEXT pPrevCertContext)
{
    STANDIN_FAULT("CertFindCertificateInStore", nullptr);
    (void)dwCertEncodingType;
    (void)dwFindFlags;
    PCCERT_CONTEXT result = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(certMutex());
        storeObject* s = liveStore(hCertStore);
        certObject* prev = pPrevCertContext ? liveCertificate(pPrevCertContext) : nullptr;
        if (!s) {
            reportMisuse("CertFindCertificateInStore", hCertStore, "unknown or closed store");
            fail(E_INVALIDARG);
        } else if (pPrevCertContext && !prev) {
            reportMisuse("CertFindCertificateInStore", pPrevCertContext, "unknown or freed previous context");
            fail(E_INVALIDARG);
        } else {
            // Scanning continues after prev, so calling again with the last result finds the next
            // match. The find flags and encoding type play no part in matching.
            for (size_t at = positionAfter(s, prev); at < s->certs.size(); ++at) {
                if (matches(s->certs[at], dwFindType, pvFindPara)) {
                    ++s->certs[at]->refs;
                    result = &s->certs[at]->ctx;
                    break;
                }
            }
            if (!result)
                fail(CRYPT_E_NOT_FOUND);
            // The previous context's reference is given up whether or not another match was found.
            if (prev)
                releaseCertificateRef(prev);
        }
    }
    if (tracing())
        trace("CertFindCertificateInStore",
              "{\"store\":" + traceStore(hCertStore) + ",\"findType\":" + std::to_string(dwFindType) + "}", result != nullptr);
    return result;
}

STANDIN_API BOOL CertAddCertificateContextToStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pCertContext, DWORD dwAddDisposition,
                                                  PCCERT_CONTEXT* ppStoreContext)
{
    STANDIN_FAULT("CertAddCertificateContextToStore", FALSE);
    BOOL ok = FALSE;
    // The output is cleared first, so every failure leaves the caller with a null context.
    if (ppStoreContext)
        *ppStoreContext = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(certMutex());
        storeObject* s = liveStore(hCertStore);
        certObject* in = liveCertificate(pCertContext);
        if (!s) {
            reportMisuse("CertAddCertificateContextToStore", hCertStore, "unknown or closed store");
            ok = fail(E_INVALIDARG);
        } else if (!in) {
            if (pCertContext)
                reportMisuse("CertAddCertificateContextToStore", pCertContext, "unknown or freed context");
            ok = fail(E_INVALIDARG);
        } else if (dwAddDisposition < CERT_STORE_ADD_NEW || dwAddDisposition > CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES) {
            ok = fail(E_INVALIDARG);
        } else if (s->readOnly) {
            ok = fail(E_ACCESSDENIED);
        } else {
            // An existing entry is recognised by identical DER. If several match, the last one
            // found is the one used.
            certObject* existing = nullptr;
            for (certObject* c : s->certs) {
                if (c->der == in->der)
                    existing = c;
            }
            certObject* target = nullptr;
            certObject* replaced = nullptr;
            bool add = false;
            bool inherit = false;
            switch (dwAddDisposition) {
            case CERT_STORE_ADD_NEW:
                if (existing)
                    ok = fail(CRYPT_E_EXISTS);
                else
                    add = true;
                break;
            // The existing entry is kept and only gains properties it lacked. It is still
            // persisted and returned below through target.
            case CERT_STORE_ADD_USE_EXISTING:
                if (existing) {
                    copyProperties(in, existing, true);
                    target = existing;
                } else {
                    add = true;
                }
                break;
            // Replacing keeps neither the old entry's properties nor, without inherit, anything
            // from it beyond its place in the list and its entry id.
            case CERT_STORE_ADD_REPLACE_EXISTING:
                replaced = existing;
                add = true;
                break;
            case CERT_STORE_ADD_ALWAYS:
                add = true;
                break;
            case CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES:
                replaced = existing;
                inherit = add = true;
                break;
            default: // the "newer" dispositions
                // The "newer" dispositions compare NotBefore. An incoming certificate that is not
                // strictly newer fails with CRYPT_E_EXISTS, and a missing existing entry simply
                // adds it.
                if (existing && fromFileTime(in->info.NotBefore) <= fromFileTime(existing->info.NotBefore)) {
                    ok = fail(CRYPT_E_EXISTS);
                } else {
                    replaced = existing;
                    add = true;
                    inherit = dwAddDisposition == CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES;
                }
            }
            if (add) {
                // A new object is made from the already parsed DER even when the input context is
                // in this same store. The input context and the added one are therefore always
                // different objects.
                target = createCertificate(in->der, s);
                copyProperties(in, target, false);
                if (replaced) {
                    if (inherit)
                        copyProperties(replaced, target, true);
                    // The replacement takes over the old entry id and list position. For a system
                    // store, persisting it then overwrites the old entry's saved data.
                    target->entryId = replaced->entryId;
                    *std::find(s->certs.begin(), s->certs.end(), replaced) = target;
                    // The replaced object is detached from the store, so later frees of it no
                    // longer touch this store. It is destroyed now only if no caller holds it.
                    replaced->store = nullptr;
                    replaced->ctx.hCertStore = nullptr;
                    if (replaced->refs <= 0)
                        destroyCertificate(replaced);
                } else {
                    s->certs.push_back(target);
                }
            }
            // target is null only on failed dispositions, which already set ok to FALSE. Success
            // always passes through persist.
            if (target) {
                if (!persist(target)) {
                    ok = fail(E_ACCESSDENIED);
                } else {
                    ok = TRUE;
                    // The store keeps the new certificate without caller references. A reference
                    // is added only when the caller asks for the store's context.
                    if (ppStoreContext) {
                        ++target->refs;
                        *ppStoreContext = &target->ctx;
                    }
                }
            }
        }
    }
    if (tracing())
        trace("CertAddCertificateContextToStore",
              "{\"store\":" + traceStore(hCertStore) + ",\"disposition\":" + std::to_string(dwAddDisposition) + "}", ok);
    return ok;
}

STANDIN_API BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT pCertContext)
{
    STANDIN_FAULT("CertDeleteCertificateFromStore", FALSE);
    BOOL ok = FALSE;
    {
        std::lock_guard<std::recursive_mutex> lock(certMutex());
        certObject* c = liveCertificate(pCertContext);
        if (!c) {
            reportMisuse("CertDeleteCertificateFromStore", pCertContext, "unknown or freed context");
            ok = fail(E_INVALIDARG);
        } else if (!c->store) {
            releaseCertificateRef(c);
            ok = fail(E_INVALIDARG);
        } else if (c->store->readOnly) {
            releaseCertificateRef(c);
            ok = fail(E_ACCESSDENIED);
        } else {
            storeObject* s = c->store;
            // For a system store, the saved entry is removed under the state lock before the
            // object leaves the in-memory list.
            if (s->system) {
                stateLock state;
                removeStoreEntry(s->dir, c->entryId);
            }
            s->certs.erase(std::remove(s->certs.begin(), s->certs.end(), c), s->certs.end());
            c->store = nullptr;
            c->ctx.hCertStore = nullptr;
            // The caller's reference goes with the deletion, as the interface says.
            releaseCertificateRef(c);
            // The store is checked after the certificate is detached, because it may have been
            // kept alive only by this certificate's reference.
            maybeDestroyStore(s);
            ok = TRUE;
        }
    }
    if (tracing())
        trace("CertDeleteCertificateFromStore", "{}", ok);
    return ok;
}

STANDIN_API BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, void* pvData, DWORD* pcbData)
{
    STANDIN_FAULT("CertGetCertificateContextProperty", FALSE);
    BOOL ok = FALSE;
    {
        std::lock_guard<std::recursive_mutex> lock(certMutex());
        certObject* c = liveCertificate(pCertContext);
        if (!c) {
            reportMisuse("CertGetCertificateContextProperty", pCertContext, "unknown or freed context");
            ok = fail(E_INVALIDARG);
        } else if (!pcbData) {
            ok = fail(ERROR_INVALID_PARAMETER);
        } else if (dwPropId == CERT_KEY_PROV_INFO_PROP_ID) {
            if (!c->hasKeyProvInfo) {
                ok = fail(CRYPT_E_NOT_FOUND);
            } else {
                // The record is rebuilt for each call. Its internal pointers are rebased after it
                // is copied into the caller's buffer, so they point there rather than at this
                // temporary.
                const bytes record = serializeKeyProvInfo(c->kp);
                ok = answer(static_cast<BYTE*>(pvData), pcbData, record.data(), record.size());
                if (ok && pvData)
                    relocateKeyProvInfo(static_cast<BYTE*>(pvData), record.data());
            }
        } else if (dwPropId == CERT_SHA1_HASH_PROP_ID || dwPropId == CERT_MD5_HASH_PROP_ID) {
            // Hash properties are computed from the DER on demand and never taken from the
            // properties map. Setting CERT_SHA1_HASH_PROP_ID therefore has no effect on what is
            // read back.
            bytes digest;
            if (dwPropId == CERT_SHA1_HASH_PROP_ID) {
                digest = sha1(c->der);
            } else {
                digest.resize(MD5_DIGEST_LENGTH);
                MD5(c->der.data(), c->der.size(), digest.data());
            }
            ok = answer(static_cast<BYTE*>(pvData), pcbData, digest.data(), digest.size());
        } else if (dwPropId == CERT_KEY_SPEC_PROP_ID && c->hasKeyProvInfo) {
            ok = answer(static_cast<BYTE*>(pvData), pcbData, &c->kp.keySpec, sizeof(DWORD));
        } else if (dwPropId == CERT_KEY_PROV_HANDLE_PROP_ID && c->cachedProvider) {
            // The cached provider handle is reported only while one is set. Otherwise the lookup
            // falls through to the properties map.
            ok = answer(static_cast<BYTE*>(pvData), pcbData, &c->cachedProvider, sizeof(HCRYPTPROV));
        } else {
            const auto it = c->properties.find(dwPropId);
            ok = it == c->properties.end() ? fail(CRYPT_E_NOT_FOUND)
                                           : answer(static_cast<BYTE*>(pvData), pcbData, it->second.data(), it->second.size());
        }
    }
    if (tracing())
        trace("CertGetCertificateContextProperty", "{\"propId\":" + std::to_string(dwPropId) + "}", ok);
    return ok;
}

STANDIN_API BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, DWORD dwFlags,
                                                   const void* pvData)
{
    STANDIN_FAULT("CertSetCertificateContextProperty", FALSE);
    (void)dwFlags;
    BOOL ok = FALSE;
    std::string traced;
    {
        std::lock_guard<std::recursive_mutex> lock(certMutex());
        certObject* c = liveCertificate(pCertContext);
        if (!c) {
            reportMisuse("CertSetCertificateContextProperty", pCertContext, "unknown or freed context");
            ok = fail(E_INVALIDARG);
        } else if (c->store && c->store->readOnly) {
            ok = fail(E_ACCESSDENIED);
        } else if (dwPropId == CERT_KEY_PROV_INFO_PROP_ID) {
            // A null pvData removes the key-provider info. Removing it when none is set still
            // succeeds.
            if (!pvData) {
                c->hasKeyProvInfo = false;
                c->kp = keyProvInfo();
                ok = TRUE;
            } else {
                keyProvInfo kp;
                if (!keyProvInfoFromStruct(static_cast<const CRYPT_KEY_PROV_INFO*>(pvData), kp)) {
                    ok = fail(E_INVALIDARG);
                } else {
                    c->hasKeyProvInfo = true;
                    c->kp = kp;
                    ok = TRUE;
                    traced = ",\"container\":" + jsonString(kp.container) + ",\"provider\":" + jsonString(kp.provider)
                        + ",\"type\":" + std::to_string(kp.type) + ",\"flags\":" + std::to_string(kp.flags)
                        + ",\"keySpec\":" + std::to_string(kp.keySpec) + ",\"params\":" + std::to_string(kp.params.size());
                }
            }
        } else if (dwPropId == CERT_KEY_PROV_HANDLE_PROP_ID || dwPropId == CERT_KEY_CONTEXT_PROP_ID) {
            ok = fail(E_INVALIDARG);
        } else {
            // Other properties are raw blobs. A null pvData deletes the property, and a
            // zero-length blob is stored as an empty value.
            if (!pvData) {
                c->properties.erase(dwPropId);
                ok = TRUE;
            } else {
                const auto* blob = static_cast<const CRYPT_DATA_BLOB*>(pvData);
                if (blob->cbData && !blob->pbData) {
                    ok = fail(E_INVALIDARG);
                } else {
                    c->properties[dwPropId] = bytes(blob->pbData, blob->pbData + blob->cbData);
                    ok = TRUE;
                }
            }
        }
        // Every successful change is written back for system-store certificates. A failed write
        // turns the result into E_ACCESSDENIED, but the in-memory change is kept.
        if (ok && !persist(c))
            ok = fail(E_ACCESSDENIED);
    }
    if (tracing())
        trace("CertSetCertificateContextProperty", "{\"propId\":" + std::to_string(dwPropId) + traced + "}", ok);
    return ok;
}

STANDIN_API PCCRL_CONTEXT CertEnumCRLsInStore(HCERTSTORE hCertStore, PCCRL_CONTEXT pPrevCrlContext)
{
    STANDIN_FAULT("CertEnumCRLsInStore", nullptr);
    PCCRL_CONTEXT result = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(certMutex());
        storeObject* s = liveStore(hCertStore);
        // The CRL pointer is cast unchecked and validated against liveCrls before any field is
        // read.
        auto* prev = reinterpret_cast<crlObject*>(const_cast<CRL_CONTEXT*>(pPrevCrlContext));
        if (!s) {
            reportMisuse("CertEnumCRLsInStore", hCertStore, "unknown or closed store");
            fail(E_INVALIDARG);
        } else if (prev && (!liveCrls().count(prev) || prev->refs <= 0)) {
            reportMisuse("CertEnumCRLsInStore", prev, "unknown or freed previous context");
            fail(E_INVALIDARG);
        } else {
            size_t at = 0;
            if (prev) {
                const auto it = std::find(s->crls.begin(), s->crls.end(), prev);
                // A previous CRL not found in this store gives the store's size, so enumeration
                // ends instead of restarting.
                at = it == s->crls.end() ? s->crls.size() : static_cast<size_t>(it - s->crls.begin()) + 1;
            }
            if (at < s->crls.size()) {
                ++s->crls[at]->refs;
                result = &s->crls[at]->ctx;
            } else {
                fail(CRYPT_E_NOT_FOUND);
            }
            // The previous CRL's reference is given up after the next one is referenced. That
            // release may destroy the whole store if nothing else keeps it alive.
            if (prev) {
                --prev->refs;
                maybeDestroyStore(prev->store);
            }
        }
    }
    if (tracing())
        trace("CertEnumCRLsInStore", "{\"store\":" + traceStore(hCertStore) + "}", result != nullptr);
    return result;
}

STANDIN_API BOOL CertFreeCRLContext(PCCRL_CONTEXT pCrlContext)
{
    BOOL ok = TRUE;
    if (pCrlContext) {
        std::lock_guard<std::recursive_mutex> lock(certMutex());
        auto* c = reinterpret_cast<crlObject*>(const_cast<CRL_CONTEXT*>(pCrlContext));
        // CRL contexts are only ever owned by stores. Dropping the last reference hands the
        // decision to maybeDestroyStore instead of destroying the CRL directly.
        if (!liveCrls().count(c) || c->refs <= 0) {
            reportMisuse("CertFreeCRLContext", pCrlContext, "unknown or freed context");
            ok = fail(E_INVALIDARG);
        } else {
            --c->refs;
            maybeDestroyStore(c->store);
        }
    }
    return ok;
}
