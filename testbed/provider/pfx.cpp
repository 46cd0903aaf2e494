// PKCS#12 import into a memory store and key containers, and the private key of a certificate.

#include "certs.h"
#include "standin_api.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>

#include <mutex>

namespace standin {

// Reads the certificate's key-provider link into container, provider name, type and key spec. A
// false result means there is no link, and CryptAcquireCertificatePrivateKey then searches the
// containers instead.
BOOL keyProvInfoOf(PCCERT_CONTEXT, std::string&, std::string&, DWORD&, DWORD&);
// Keeps a provider handle on the certificate context and reads it back. A read of 0 means nothing
// is cached.
bool cacheProviderOnCertificate(PCCERT_CONTEXT context, HCRYPTPROV handle);
HCRYPTPROV cachedProviderOf(PCCERT_CONTEXT context);

namespace {

// Older files use RC2 and 3DES; OpenSSL 3 keeps those in its legacy provider. Loading a
// provider by hand stops the default one from loading by itself, so both are loaded.
void ensureLegacyAlgorithms()
{
    // The two loads run once per process, even when several threads import at the same time.
    static std::once_flag once;
    std::call_once(once, [] {
        // Kept loaded for the life of the process.
        (void)OSSL_PROVIDER_load(nullptr, "default");
        (void)OSSL_PROVIDER_load(nullptr, "legacy");
    });
}

// Picks the container's provider type from the key's algorithm. Each of the three GOST R 34.10 key
// kinds has its own type, and every other algorithm gets 24.
DWORD providerTypeFor(EVP_PKEY* key)
{
    switch (EVP_PKEY_get_base_id(key)) {
    case NID_id_GostR3410_2012_256: return 80;
    case NID_id_GostR3410_2012_512: return 81;
    case NID_id_GostR3410_2001: return 75;
    default: return 24;
    }
}

// Serialises the key as PEM with no cipher and no passphrase, which is the form kept in the
// container record.
std::string pemOf(EVP_PKEY* key)
{
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    // The BIO returns the length, and the data pointer points inside the BIO, so the bytes are
    // copied into the string before BIO_free.
    const long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(n));
    BIO_free(bio);
    return pem;
}

bytes derOf(X509* x)
{
    // With p null, i2d_X509 allocates the buffer itself. A failed encoding (n <= 0) leaves out
    // empty, and OPENSSL_free accepts the null pointer.
    unsigned char* p = nullptr;
    const int n = i2d_X509(x, &p);
    bytes out;
    if (n > 0)
        out.assign(p, p + n);
    OPENSSL_free(p);
    return out;
}

} // namespace

} // namespace standin

using namespace standin;

// Returns a new memory store holding the file's end certificate and its extra certificates, or
// null with the last error set. The private key is saved into a container, and the certificate in
// the store gets a key-provider link to that container.
STANDIN_API HCERTSTORE PFXImportCertStore(CRYPT_DATA_BLOB* pPFX, LPCWSTR szPassword, DWORD dwFlags)
{
    STANDIN_FAULT("PFXImportCertStore", nullptr);
    HCERTSTORE result = nullptr;
    std::string traced;
    if (!pPFX || !pPFX->pbData || !pPFX->cbData) {
        fail(E_INVALIDARG);
    } else {
        ensureGostEngine();
        ensureLegacyAlgorithms();
        const unsigned char* p = pPFX->pbData;
        PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(pPFX->cbData));
        const std::string password = szPassword ? wideToUtf8(szPassword) : std::string();
        EVP_PKEY* key = nullptr;
        X509* cert = nullptr;
        STACK_OF(X509)* cas = nullptr;
        if (!p12) {
            fail(CRYPT_E_BAD_ENCODE);
        } else if (!PKCS12_verify_mac(p12, password.c_str(), -1) && !(password.empty() && PKCS12_verify_mac(p12, nullptr, 0))) {
            fail(ERROR_INVALID_PASSWORD);
        } else if (!PKCS12_parse(p12, password.c_str(), &key, &cert, &cas)) {
            // A file whose MAC passes but whose contents cannot be decrypted is also reported as a
            // wrong password.
            fail(ERROR_INVALID_PASSWORD);
        } else {
            // Held over the whole import so that the store, the certificate context and its link
            // change together. Because the mutex is recursive, the same thread may lock it again.
            std::lock_guard<std::recursive_mutex> lock(certMutex());
            HCERTSTORE store = newMemoryStore();
            bool ok = true;
            if (cert) {
                PCCERT_CONTEXT context = newCertificateContext(cert, store);
                ok = context != nullptr;
                if (ok && key) {
                    // The key goes into a container of its own on the HDIMAGE reader, named after
                    // the certificate, so a second import of the same file reuses it.
                    stateLock state;
                    const bytes der = derOf(cert);
                    containerRecord c;
                    // The name is "pfx-" plus 16 hex digits, which are the first 8 bytes of the
                    // 20-byte SHA-1 of the DER certificate. The same certificate therefore always
                    // gives the same name.
                    const std::string name = "pfx-" + hexEncode(sha1(der)).substr(0, 16);
                    const bool exists = findContainerByName("\\\\.\\HDIMAGE\\" + name, c);
                    // Without PKCS12_ALLOW_OVERWRITE_KEY, an existing container stops the import
                    // with NTE_EXISTS, and the store is then closed below.
                    if (exists && !(dwFlags & PKCS12_ALLOW_OVERWRITE_KEY)) {
                        ok = false;
                        setLastError(NTE_EXISTS);
                    } else {
                        // An existing container keeps its other slots; only slot 0 is replaced.
                        if (!exists) {
                            c = containerRecord();
                            c.reader = "HDIMAGE";
                            c.name = name;
                        }
                        c.providerType = providerTypeFor(key);
                        // Slot 0 is the key-exchange slot, which matches the AT_KEYEXCHANGE key
                        // spec written into the link below.
                        c.keys[0] = keyRecord();
                        c.keys[0].present = true;
                        c.keys[0].privateKeyPem = pemOf(key);
                        c.keys[0].certificate = der;
                        c.keys[0].exportable = (dwFlags & CRYPT_EXPORTABLE_PFX) != 0;
                        ok = saveContainer(c);
                        std::string providerName;
                        // The link names the first registered provider of the container's type, or
                        // no provider when none has that type.
                        for (const providerRecord& pr : loadProviders()) {
                            if (pr.type == c.providerType) {
                                providerName = pr.name;
                                break;
                            }
                        }
                        certObject* target = liveCertificate(context);
                        target->hasKeyProvInfo = true;
                        target->kp = keyProvInfo();
                        // The container name goes into the link as UTF-8 and is converted back to
                        // the 8-bit code page when the key is acquired.
                        target->kp.container = cp1251ToUtf8(c.fullyQualifiedName());
                        target->kp.provider = providerName;
                        target->kp.type = c.providerType;
                        target->kp.keySpec = AT_KEYEXCHANGE;
                        traced = ",\"container\":" + jsonString(c.fullyQualifiedName()) + ",\"type\":" + std::to_string(c.providerType);
                    }
                }
                if (context)
                    CertFreeCertificateContext(context);
            }
            // Stops at the first certificate that cannot be added. sk_X509_num of a null stack is
            // -1, so a file without extra certificates skips the loop.
            for (int i = 0; ok && i < sk_X509_num(cas); ++i)
                ok = addToStore(store, sk_X509_value(cas, i));
            if (ok) {
                result = store;
            } else {
                // A failure always carries a nonzero code. The code is saved and restored around
                // CertCloseStore so that closing the store cannot replace it.
                if (lastError() == 0)
                    setLastError(NTE_FAIL);
                const DWORD error = lastError();
                CertCloseStore(store, 0);
                setLastError(error);
            }
        }
        // Reached on every path after the blob check. Each of these free functions accepts null,
        // and clearing the OpenSSL error queue stops failed attempts from showing up in later
        // calls.
        EVP_PKEY_free(key);
        X509_free(cert);
        sk_X509_pop_free(cas, X509_free);
        PKCS12_free(p12);
        ERR_clear_error();
    }
    if (tracing())
        trace("PFXImportCertStore", "{\"length\":" + std::to_string(pPFX ? pPFX->cbData : 0) + ",\"password\":"
                  + (szPassword ? jsonString(wideToUtf8(szPassword)) : "null") + ",\"flags\":" + std::to_string(dwFlags) + traced + "}",
              result != nullptr);
    return result;
}

// Returns a provider handle for the certificate's key from one of three sources, tried in order: a
// handle cached on the context, the container named by the key-provider link, or the container
// whose key pair carries this certificate.
STANDIN_API BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT pCert, DWORD dwFlags, void* pvParameters,
                                                   HCRYPTPROV_OR_NCRYPT_KEY_HANDLE* phCryptProvOrNCryptKey, DWORD* pdwKeySpec,
                                                   BOOL* pfCallerFreeProvOrNCryptKey)
{
    STANDIN_FAULT("CryptAcquireCertificatePrivateKey", FALSE);
    (void)pvParameters;
    BOOL ok = FALSE;
    std::string container, providerName;
    DWORD type = 0, keySpec = 0;
    // Only live contexts are followed; a non-null unknown context is also reported as misuse.
    if (!isLiveCertificateContext(pCert)) {
        if (pCert)
            reportMisuse("CryptAcquireCertificatePrivateKey", pCert, "unknown or freed context");
        ok = fail(E_INVALIDARG);
    } else if (!phCryptProvOrNCryptKey) {
        ok = fail(E_INVALIDARG);
    } else if (HCRYPTPROV cached = (dwFlags & CRYPT_ACQUIRE_CACHE_FLAG) ? cachedProviderOf(pCert) : 0) {
        keyProvInfoOf(pCert, container, providerName, type, keySpec);
        *phCryptProvOrNCryptKey = cached;
        if (pdwKeySpec)
            *pdwKeySpec = keySpec ? keySpec : AT_KEYEXCHANGE;
        if (pfCallerFreeProvOrNCryptKey)
            *pfCallerFreeProvOrNCryptKey = FALSE;
        ok = TRUE;
    } else {
        // Stays 0 when the container is found by search, since only a link carries flags.
        DWORD linkFlags = 0;
        bool linked = keyProvInfoOf(pCert, container, providerName, type, keySpec);
        if (linked) {
            // The link keeps the wide name as UTF-8; containers are named in the 8-bit code page.
            container = utf8ToCp1251(container);
            std::lock_guard<std::recursive_mutex> lock(certMutex());
            linkFlags = liveCertificate(pCert)->kp.flags;
        } else {
            // No link: the container whose key pair carries this very certificate.
            containerRecord c;
            int slot = -1;
            const bytes der(pCert->pbCertEncoded, pCert->pbCertEncoded + pCert->cbCertEncoded);
            if (findContainerByCertificate(der, c, slot)) {
                linked = true;
                container = c.fullyQualifiedName();
                type = c.providerType;
                // Slot 0 holds the key-exchange pair; a certificate found in any other slot is
                // treated as a signature key.
                keySpec = slot == 0 ? AT_KEYEXCHANGE : AT_SIGNATURE;
            }
        }
        if (!linked) {
            ok = fail(CRYPT_E_NO_KEY_PROPERTY);
        } else {
            DWORD error = 0;
            // The acquire is silent when either the caller's flags or the link's flags ask for it.
            const DWORD silent = ((dwFlags & CRYPT_ACQUIRE_SILENT_FLAG) || (linkFlags & CRYPT_SILENT)) ? CRYPT_SILENT : 0;
            HCRYPTPROV h = acquireContext(container.c_str(), providerName.empty() ? nullptr : providerName.c_str(), type,
                                          silent, &error);
            if (!h) {
                ok = fail(error);
            } else {
                bool matches = true;
                // The stored private key for the key spec is checked against the certificate's
                // public key. A missing slot or missing key counts as a mismatch, and the handle
                // just acquired is then released.
                if (dwFlags & CRYPT_ACQUIRE_COMPARE_KEY_FLAG) {
                    containerRecord c;
                    findContainerByName(container, c);
                    EVP_PKEY* key = slotForKeySpec(keySpec) >= 0 ? loadPrivateKey(c.keys[slotForKeySpec(keySpec)]) : nullptr;
                    matches = key && X509_check_private_key(certificateX509(pCert), key) == 1;
                    EVP_PKEY_free(key);
                    ERR_clear_error();
                }
                if (!matches) {
                    releaseContext(h);
                    ok = fail(NTE_BAD_PUBLIC_KEY);
                } else {
                    // A cached handle belongs to the context and goes with it.
                    const bool cache = (dwFlags & CRYPT_ACQUIRE_CACHE_FLAG) || (linkFlags & CERT_SET_KEY_CONTEXT_PROP_ID);
                    if (cache)
                        cacheProviderOnCertificate(pCert, h);
                    *phCryptProvOrNCryptKey = h;
                    if (pdwKeySpec)
                        *pdwKeySpec = keySpec;
                    if (pfCallerFreeProvOrNCryptKey)
                        *pfCallerFreeProvOrNCryptKey = cache ? FALSE : TRUE;
                    ok = TRUE;
                }
            }
        }
    }
    if (tracing())
        trace("CryptAcquireCertificatePrivateKey",
              "{\"flags\":" + std::to_string(dwFlags) + ",\"container\":" + jsonString(container) + ",\"type\":" + std::to_string(type) + "}", ok);
    return ok;
}
