/*
 * Sets out the scalar and handle types, C structures and numeric constants the provider's
 * CryptoAPI entry points take, fixed to the 64-bit ABI the static_asserts insist on. Scalars and
 * handles come first; the structures follow in one extern "C" block, ordered so that each one
 * embeds only types declared above it, apart from CRYPT_ATTRIBUTE, which is reached only through a
 * pointer. Certificates nest as CERT_CONTEXT to CERT_INFO to blobs, and chains as
 * CERT_CHAIN_CONTEXT to simple chains to elements that point back at certificate contexts. The
 * constants are plain macros with an unsigned suffix, so they compare with DWORD fields without
 * sign conversion.
 */
#pragma once

// The stand-in provider's own view of the CryptoAPI ABI on 64-bit Linux: 32-bit DWORD/BOOL,
// 64-bit handles and pointers, 4-byte wchar_t. Written independently of the client's
// declarations on purpose, so that tests/provider can hold the two against each other.

#include <cstddef>
#include <cstdint>

// Every structure offset below depends on these sizes; with 4-byte pointers CRYPTOAPI_BLOB::pbData
// would move from offset 8 to 4, and each struct holding a blob would shift with it.
static_assert(sizeof(void*) == 8, "64-bit ABI only");
static_assert(sizeof(wchar_t) == 4, "wide strings are 4-byte characters");

// DWORD and ALG_ID are unsigned int and not unsigned long, because long is 8 bytes on this ABI and
// would double their size.
typedef unsigned int DWORD;
typedef int BOOL;
typedef unsigned char BYTE;
typedef int LONG;
typedef unsigned int ALG_ID;
typedef wchar_t WCHAR;
typedef void* LPVOID;
typedef const char* LPCSTR;
typedef char* LPSTR;
typedef const wchar_t* LPCWSTR;
typedef wchar_t* LPWSTR;

// The HCRYPT handles are unsigned long, 8 bytes here, wide enough to carry a pointer value; store
// and chain-engine handles are plain pointers.
typedef unsigned long HCRYPTPROV;
typedef unsigned long HCRYPTKEY;
typedef unsigned long HCRYPTHASH;
typedef unsigned long HCRYPTPROV_LEGACY;
typedef unsigned long HCRYPTPROV_OR_NCRYPT_KEY_HANDLE;
typedef void* HCERTSTORE;
typedef void* HCERTCHAINENGINE;

// Marks a definition with C linkage and default visibility, so the symbol is exported from the
// shared object even when the build hides symbols by default.
#define STANDIN_API extern "C" __attribute__((visibility("default")))

extern "C" {

// Two DWORD halves, dwHighDateTime times 2^32 plus dwLowDateTime, keep the structure at 4-byte
// alignment rather than the 8 of a 64-bit integer.
struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};
typedef FILETIME* LPFILETIME;

// Sixteen bytes: cbData, 4 bytes of padding, then the pointer. The six typedef names are one
// layout, so any of them passes where another is expected.
struct CRYPTOAPI_BLOB {
    DWORD cbData;
    BYTE* pbData;
};
typedef CRYPTOAPI_BLOB CRYPT_INTEGER_BLOB, CRYPT_DATA_BLOB, CRYPT_OBJID_BLOB, CERT_NAME_BLOB, CRYPT_DER_BLOB,
    CRYPT_HASH_BLOB;

// cUnusedBits counts the trailing bits of the last byte that are not part of the value, so a
// 2047-bit string has cbData 256 and cUnusedBits 1.
struct CRYPT_BIT_BLOB {
    DWORD cbData;
    BYTE* pbData;
    DWORD cUnusedBits;
};

// pszObjId is a dotted OID string; Parameters holds the algorithm's encoded parameters, which may
// be empty.
struct CRYPT_ALGORITHM_IDENTIFIER {
    LPSTR pszObjId;
    CRYPT_OBJID_BLOB Parameters;
};
typedef CRYPT_ALGORITHM_IDENTIFIER* PCRYPT_ALGORITHM_IDENTIFIER;

struct CERT_PUBLIC_KEY_INFO {
    CRYPT_ALGORITHM_IDENTIFIER Algorithm;
    CRYPT_BIT_BLOB PublicKey;
};
typedef CERT_PUBLIC_KEY_INFO* PCERT_PUBLIC_KEY_INFO;

// fCritical is a 4-byte BOOL, so Value starts at offset 16 after padding and the entry is 32
// bytes.
struct CERT_EXTENSION {
    LPSTR pszObjId;
    BOOL fCritical;
    CRYPT_OBJID_BLOB Value;
};
typedef CERT_EXTENSION* PCERT_EXTENSION;

struct CERT_EXTENSIONS {
    DWORD cExtension;
    PCERT_EXTENSION rgExtension;
};

// The decoded view of a certificate's signed part; the extensions are held inline as a count and
// array, the same pair CERT_EXTENSIONS wraps.
struct CERT_INFO {
    DWORD dwVersion;
    CRYPT_INTEGER_BLOB SerialNumber;
    CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
    CERT_NAME_BLOB Issuer;
    FILETIME NotBefore;
    FILETIME NotAfter;
    CERT_NAME_BLOB Subject;
    CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo;
    CRYPT_BIT_BLOB IssuerUniqueId;
    CRYPT_BIT_BLOB SubjectUniqueId;
    DWORD cExtension;
    PCERT_EXTENSION rgExtension;
};
typedef CERT_INFO* PCERT_INFO;

// pbCertEncoded and cbCertEncoded hold the DER bytes, pCertInfo their decoded form, and hCertStore
// the store the context belongs to.
struct CERT_CONTEXT {
    DWORD dwCertEncodingType;
    BYTE* pbCertEncoded;
    DWORD cbCertEncoded;
    PCERT_INFO pCertInfo;
    HCERTSTORE hCertStore;
};
typedef const CERT_CONTEXT* PCCERT_CONTEXT;

struct CRL_ENTRY {
    CRYPT_INTEGER_BLOB SerialNumber;
    FILETIME RevocationDate;
    DWORD cExtension;
    PCERT_EXTENSION rgExtension;
};

struct CRL_INFO {
    DWORD dwVersion;
    CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
    CERT_NAME_BLOB Issuer;
    FILETIME ThisUpdate;
    FILETIME NextUpdate;
    DWORD cCRLEntry;
    CRL_ENTRY* rgCRLEntry;
    DWORD cExtension;
    PCERT_EXTENSION rgExtension;
};

struct CRL_CONTEXT {
    DWORD dwCertEncodingType;
    BYTE* pbCrlEncoded;
    DWORD cbCrlEncoded;
    CRL_INFO* pCrlInfo;
    HCERTSTORE hCertStore;
};
typedef const CRL_CONTEXT* PCCRL_CONTEXT;

struct CRYPT_KEY_PROV_PARAM {
    DWORD dwParam;
    BYTE* pbData;
    DWORD cbData;
    DWORD dwFlags;
};

// The value kept under CERT_KEY_PROV_INFO_PROP_ID; its strings are 4-byte wide strings and
// rgProvParam holds cProvParam entries.
struct CRYPT_KEY_PROV_INFO {
    LPWSTR pwszContainerName;
    LPWSTR pwszProvName;
    DWORD dwProvType;
    DWORD dwFlags;
    DWORD cProvParam;
    CRYPT_KEY_PROV_PARAM* rgProvParam;
    DWORD dwKeySpec;
};

// A list of cUsageIdentifier dotted OID strings.
struct CERT_ENHKEY_USAGE {
    DWORD cUsageIdentifier;
    LPSTR* rgpszUsageIdentifier;
};
typedef CERT_ENHKEY_USAGE* PCERT_ENHKEY_USAGE;

// dwType is USAGE_MATCH_TYPE_AND when a certificate must carry every identifier in Usage,
// USAGE_MATCH_TYPE_OR when any one will do.
struct CERT_USAGE_MATCH {
    DWORD dwType;
    CERT_ENHKEY_USAGE Usage;
};

// cbSize is set to the size of the structure the caller fills, 32 bytes for this layout: cbSize, 4
// bytes of padding, then the 24-byte CERT_USAGE_MATCH.
struct CERT_CHAIN_PARA {
    DWORD cbSize;
    CERT_USAGE_MATCH RequestedUsage;
};
typedef CERT_CHAIN_PARA* PCERT_CHAIN_PARA;

// dwErrorStatus takes the CERT_TRUST_IS_ error bits and dwInfoStatus the information bits; the two
// sets reuse values (0x1 is both IS_NOT_TIME_VALID and HAS_EXACT_MATCH_ISSUER, 0x8 both
// IS_NOT_SIGNATURE_VALID and IS_SELF_SIGNED), so a bit means something only beside the field it
// was read from.
struct CERT_TRUST_STATUS {
    DWORD dwErrorStatus;
    DWORD dwInfoStatus;
};

struct CERT_REVOCATION_CRL_INFO {
    DWORD cbSize;
    PCCRL_CONTEXT pBaseCrlContext;
    PCCRL_CONTEXT pDeltaCrlContext;
    CRL_ENTRY* pCrlEntry;
    BOOL fDeltaCrlEntry;
};

struct CERT_REVOCATION_INFO {
    DWORD cbSize;
    DWORD dwRevocationResult;
    LPCSTR pszRevocationOid;
    LPVOID pvOidSpecificInfo;
    BOOL fHasFreshnessTime;
    DWORD dwFreshnessTime;
    CERT_REVOCATION_CRL_INFO* pCrlInfo;
};

struct CERT_CHAIN_ELEMENT {
    DWORD cbSize;
    PCCERT_CONTEXT pCertContext;
    CERT_TRUST_STATUS TrustStatus;
    CERT_REVOCATION_INFO* pRevocationInfo;
    CERT_ENHKEY_USAGE* pIssuanceUsage;
    CERT_ENHKEY_USAGE* pApplicationUsage;
    LPCWSTR pwszExtendedErrorInfo;
};

// rgpElement holds cElement pointers, with the end certificate at index 0 and its issuers after
// it.
struct CERT_SIMPLE_CHAIN {
    DWORD cbSize;
    CERT_TRUST_STATUS TrustStatus;
    DWORD cElement;
    CERT_CHAIN_ELEMENT** rgpElement;
    void* pTrustListInfo;
    BOOL fHasRevocationFreshnessTime;
    DWORD dwRevocationFreshnessTime;
};

// Sixteen bytes with no padding: 4, 2 and 2 bytes, then 8 single bytes.
struct STANDIN_GUID {
    DWORD Data1;
    unsigned short Data2;
    unsigned short Data3;
    BYTE Data4[8];
};

// rgpChain holds cChain simple chains, and TrustStatus sums up the trust status of all of them.
struct CERT_CHAIN_CONTEXT {
    DWORD cbSize;
    CERT_TRUST_STATUS TrustStatus;
    DWORD cChain;
    CERT_SIMPLE_CHAIN** rgpChain;
    DWORD cLowerQualityChainContext;
    const CERT_CHAIN_CONTEXT** rgpLowerQualityChainContext;
    BOOL fHasRevocationFreshnessTime;
    DWORD dwRevocationFreshnessTime;
    DWORD dwCreateFlags;
    STANDIN_GUID ChainId;
};
typedef const CERT_CHAIN_CONTEXT* PCCERT_CHAIN_CONTEXT;

// For the SSL policy pvExtraPolicyPara points at an SSL_EXTRA_CERT_CHAIN_POLICY_PARA; dwFlags
// takes the CERT_CHAIN_POLICY_ flags.
struct CERT_CHAIN_POLICY_PARA {
    DWORD cbSize;
    DWORD dwFlags;
    void* pvExtraPolicyPara;
};

// dwError reports the policy result; lChainIndex and lElementIndex point at the failing chain and
// element.
struct CERT_CHAIN_POLICY_STATUS {
    DWORD cbSize;
    DWORD dwError;
    LONG lChainIndex;
    LONG lElementIndex;
    void* pvExtraPolicyStatus;
};

// dwAuthType is AUTHTYPE_SERVER or AUTHTYPE_CLIENT, fdwChecks takes SECURITY_FLAG_IGNORE_ bits,
// and pwszServerName is a 4-byte wide string matched against the certificate.
struct SSL_EXTRA_CERT_CHAIN_POLICY_PARA {
    DWORD cbSize;
    DWORD dwAuthType;
    DWORD fdwChecks;
    WCHAR* pwszServerName;
};

typedef void* (*PFN_CRYPT_ALLOC)(size_t cbSize);
typedef void (*PFN_CRYPT_FREE)(void* pv);

// Used with CRYPT_DECODE_ALLOC_FLAG: the decoder allocates through pfnAlloc and the caller frees
// the result through pfnFree.
struct CRYPT_DECODE_PARA {
    DWORD cbSize;
    PFN_CRYPT_ALLOC pfnAlloc;
    PFN_CRYPT_FREE pfnFree;
};

// rgAttribute names CRYPT_ATTRIBUTE before it is defined; that works because only a pointer to the
// incomplete type is stored.
struct CERT_REQUEST_INFO {
    DWORD dwVersion;
    CERT_NAME_BLOB Subject;
    CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo;
    DWORD cAttribute;
    struct CRYPT_ATTRIBUTE* rgAttribute;
};

struct CRYPT_ATTRIBUTE {
    LPSTR pszObjId;
    DWORD cValue;
    CRYPT_DATA_BLOB* rgValue;
};

struct CERT_RDN_ATTR {
    LPSTR pszObjId;
    DWORD dwValueType;
    CRYPT_DATA_BLOB Value;
};

struct CERT_RDN {
    DWORD cRDNAttr;
    CERT_RDN_ATTR* rgRDNAttr;
};

struct CERT_NAME_INFO {
    DWORD cRDN;
    CERT_RDN* rgRDN;
};

// dwAltNameChoice picks which union member is live; the blob members make the union 16 bytes, so
// an entry is 24.
struct CERT_ALT_NAME_ENTRY {
    DWORD dwAltNameChoice;
    union {
        void* pOtherName;
        LPWSTR pwszRfc822Name;
        LPWSTR pwszDNSName;
        CERT_NAME_BLOB DirectoryName;
        LPWSTR pwszURL;
        CRYPT_DATA_BLOB IPAddress;
        LPSTR pszRegisteredID;
    };
};

struct CERT_ALT_NAME_INFO {
    DWORD cAltEntry;
    CERT_ALT_NAME_ENTRY* rgAltEntry;
};

struct CRL_DIST_POINT_NAME {
    DWORD dwDistPointNameChoice;
    union {
        CERT_ALT_NAME_INFO FullName;
    };
};

struct CRL_DIST_POINT {
    CRL_DIST_POINT_NAME DistPointName;
    CRYPT_BIT_BLOB ReasonFlags;
    CERT_ALT_NAME_INFO CRLIssuer;
};

struct CRL_DIST_POINTS_INFO {
    DWORD cDistPoint;
    CRL_DIST_POINT* rgDistPoint;
};

struct CERT_SIGNED_CONTENT_INFO {
    CRYPT_DER_BLOB ToBeSigned;
    CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
    CRYPT_BIT_BLOB Signature;
};

} // extern "C"

// Constants (public CryptoAPI values)
#define TRUE 1
#define FALSE 0

// Win32 error codes are small decimal numbers; the NTE_, SCARD_, CRYPT_E_, CERT_E_, TRUST_E_ and
// E_ codes are HRESULTs with the top bit set, which is why they need the unsigned suffix to fit a
// DWORD.
#define ERROR_SUCCESS 0u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_INSUFFICIENT_BUFFER 122u
#define ERROR_MORE_DATA 234u
#define ERROR_NO_MORE_ITEMS 259u
#define ERROR_INVALID_DATA 13u
#define ERROR_NOT_SUPPORTED 50u
#define ERROR_CANCELLED 1223u
#define ERROR_INVALID_PASSWORD 86u
#define NTE_BAD_UID 0x80090001u
#define NTE_BAD_HASH 0x80090002u
#define NTE_BAD_KEY 0x80090003u
#define NTE_BAD_LEN 0x80090004u
#define NTE_BAD_DATA 0x80090005u
#define NTE_BAD_SIGNATURE 0x80090006u
#define NTE_BAD_ALGID 0x80090008u
#define NTE_BAD_FLAGS 0x80090009u
#define NTE_BAD_TYPE 0x8009000Au
#define NTE_BAD_KEY_STATE 0x8009000Bu
#define NTE_NO_KEY 0x8009000Du
#define NTE_NO_MEMORY 0x8009000Eu
#define NTE_EXISTS 0x8009000Fu
#define NTE_PERM 0x80090010u
#define NTE_BAD_PROV_TYPE 0x80090014u
#define NTE_BAD_KEYSET 0x80090016u
#define NTE_PROV_TYPE_NOT_DEF 0x80090017u
#define NTE_BAD_KEYSET_PARAM 0x8009001Fu
#define NTE_FAIL 0x80090020u
#define NTE_SILENT_CONTEXT 0x80090022u
#define NTE_NOT_SUPPORTED 0x80090029u
#define SCARD_W_WRONG_CHV 0x8010006Bu
#define CRYPT_E_NOT_FOUND 0x80092004u
#define CRYPT_E_EXISTS 0x80092005u
#define CRYPT_E_BAD_ENCODE 0x80092002u
#define CRYPT_E_ASN1_BADTAG 0x8009310Bu
#define CRYPT_E_UNKNOWN_ALGO 0x80091002u
#define CRYPT_E_REVOKED 0x80092010u
#define CRYPT_E_NO_REVOCATION_CHECK 0x80092012u
#define CRYPT_E_REVOCATION_OFFLINE 0x80092013u
#define CRYPT_E_NO_KEY_PROPERTY 0x8009200Bu
#define CRYPT_E_OSS_ERROR 0x80093000u
#define CERT_E_EXPIRED 0x800B0101u
#define CERT_E_UNTRUSTEDROOT 0x800B0109u
#define CERT_E_CHAINING 0x800B010Au
#define CERT_E_CN_NO_MATCH 0x800B010Fu
#define CERT_E_WRONG_USAGE 0x800B0110u
#define TRUST_E_CERT_SIGNATURE 0x80096004u
#define E_INVALIDARG 0x80070057u

// Acquire-context flags are bits and combine with OR; CRYPT_FIRST and CRYPT_NEXT choose whether a
// PP_ENUM query restarts or continues.
#define CRYPT_VERIFYCONTEXT 0xF0000000u
#define CRYPT_NEWKEYSET 0x00000008u
#define CRYPT_DELETEKEYSET 0x00000010u
#define CRYPT_MACHINE_KEYSET 0x00000020u
#define CRYPT_SILENT 0x00000040u
#define CRYPT_EXPORTABLE 0x00000001u
#define CRYPT_USER_PROTECTED 0x00000002u
#define CRYPT_FIRST 1u
#define CRYPT_NEXT 2u
#define CRYPT_FQCN 0x10u
#define CRYPT_UNIQUE 0x08u

#define AT_KEYEXCHANGE 1u
#define AT_SIGNATURE 2u

#define PP_ENUMALGS 1u
#define PP_ENUMCONTAINERS 2u
#define PP_IMPTYPE 3u
#define PP_NAME 4u
#define PP_VERSION 5u
#define PP_CONTAINER 6u
#define PP_KEYSET_SEC_DESCR 8u
#define PP_PROVTYPE 16u
#define PP_KEYEXCHANGE_PIN 32u
#define PP_SIGNATURE_PIN 33u
#define PP_UNIQUE_CONTAINER 36u
#define PP_ENUMREADERS 114u
#define PP_FQCN 111u
#define PP_CHANGE_PIN 108u
#define PP_PIN_INFO 120u
#define PP_VERSION_EX 138u

#define KP_ALGID 7u
#define KP_KEYLEN 9u
#define KP_CERTIFICATE 26u
#define KP_KEY_EXPIRY 0x76u

#define HP_ALGID 1u
#define HP_HASHVAL 2u
#define HP_HASHSIZE 4u

#define PUBLICKEYBLOB 0x6u

#define CALG_SHA1 0x8004u
#define CALG_MD5 0x8003u
#define CALG_SHA_256 0x800Cu
#define CALG_GR3411_2012_256 0x8021u
#define CALG_GR3411_2012_512 0x8022u
#define CALG_GR3410EL 0x2e23u
#define CALG_GR3410_12_256 0x2e49u
#define CALG_GR3410_12_512 0x2e3du
#define CALG_DH_EL_EPHEM 0xaa25u
#define CALG_DH_GR3410_12_256_EPHEM 0xaa46u
#define CALG_DH_GR3410_12_512_EPHEM 0xaa42u
#define CALG_DH_GR3410_12_256_SF 0xaa47u
#define CALG_DH_GR3410_12_512_SF 0xaa43u
#define CALG_RSA_SIGN 0x2400u
#define CALG_RSA_KEYX 0xa400u

// Encoding types are usually passed ORed, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING giving
// 0x00010001.
#define X509_ASN_ENCODING 0x00000001u
#define PKCS_7_ASN_ENCODING 0x00010000u

#define CERT_KEY_PROV_INFO_PROP_ID 2u
#define CERT_SHA1_HASH_PROP_ID 3u
#define CERT_MD5_HASH_PROP_ID 4u
#define CERT_HASH_PROP_ID CERT_SHA1_HASH_PROP_ID
#define CERT_KEY_SPEC_PROP_ID 6u
#define CERT_FRIENDLY_NAME_PROP_ID 11u

// Store providers are small numbers that callers pass to CertOpenStore cast to the LPCSTR
// lpszStoreProvider.
#define CERT_STORE_PROV_MEMORY 2u
#define CERT_STORE_PROV_SYSTEM_A 9u
#define CERT_STORE_PROV_SYSTEM_W 10u
// Masking dwFlags isolates the store location: CERT_SYSTEM_STORE_CURRENT_USER |
// CERT_STORE_READONLY_FLAG is 0x00018000, and masking it leaves 0x00010000.
#define CERT_SYSTEM_STORE_LOCATION_MASK 0x00FF0000u
#define CERT_SYSTEM_STORE_CURRENT_USER 0x00010000u
#define CERT_SYSTEM_STORE_LOCAL_MACHINE 0x00020000u
#define CERT_STORE_NO_CRYPT_RELEASE_FLAG 0x00000001u
#define CERT_STORE_READONLY_FLAG 0x00008000u
#define CERT_STORE_OPEN_EXISTING_FLAG 0x00004000u
#define CERT_STORE_CREATE_NEW_FLAG 0x00002000u
#define CERT_STORE_DELETE_FLAG 0x00000010u
#define CERT_CLOSE_STORE_FORCE_FLAG 1u
#define CERT_CLOSE_STORE_CHECK_FLAG 2u

// Add dispositions are one choice each, not bits to combine.
#define CERT_STORE_ADD_NEW 1u
#define CERT_STORE_ADD_USE_EXISTING 2u
#define CERT_STORE_ADD_REPLACE_EXISTING 3u
#define CERT_STORE_ADD_ALWAYS 4u
#define CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES 5u
#define CERT_STORE_ADD_NEWER 6u
#define CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES 7u

#define CERT_FIND_ANY 0u
#define CERT_FIND_SHA1_HASH 0x10000u
#define CERT_FIND_HASH CERT_FIND_SHA1_HASH
#define CERT_FIND_PROPERTY 0x50000u
#define CERT_FIND_PUBLIC_KEY 0x60000u
#define CERT_FIND_SUBJECT_NAME 0x20007u
#define CERT_FIND_ISSUER_NAME 0x20004u
#define CERT_FIND_SUBJECT_STR_A 0x70007u
#define CERT_FIND_SUBJECT_STR_W 0x80007u
#define CERT_FIND_ISSUER_STR_A 0x70004u
#define CERT_FIND_ISSUER_STR_W 0x80004u
#define CERT_FIND_EXISTING 0xD0000u
#define CERT_FIND_SUBJECT_CERT 0xB0000u

// The low values are a choice of format; NOCRLF and NOCR are bits ORed on top, so
// CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF is 0x40000001.
#define CRYPT_STRING_BASE64HEADER 0u
#define CRYPT_STRING_BASE64 1u
#define CRYPT_STRING_BINARY 2u
#define CRYPT_STRING_BASE64REQUESTHEADER 3u
#define CRYPT_STRING_HEX 4u
#define CRYPT_STRING_BASE64_ANY 6u
#define CRYPT_STRING_ANY 7u
#define CRYPT_STRING_BASE64X509CRLHEADER 9u
#define CRYPT_STRING_NOCRLF 0x40000000u
#define CRYPT_STRING_NOCR 0x80000000u

#define CRYPT_DECODE_NOCOPY_FLAG 0x1u
#define CRYPT_DECODE_ALLOC_FLAG 0x8000u

// Revocation-check bits go in the dwFlags of CertGetCertificateChain.
#define CERT_CHAIN_REVOCATION_CHECK_END_CERT 0x10000000u
#define CERT_CHAIN_REVOCATION_CHECK_CHAIN 0x20000000u
#define CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT 0x40000000u
#define CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY 0x80000000u

#define CERT_TRUST_NO_ERROR 0x00000000u
#define CERT_TRUST_IS_NOT_TIME_VALID 0x00000001u
#define CERT_TRUST_IS_REVOKED 0x00000004u
#define CERT_TRUST_IS_NOT_SIGNATURE_VALID 0x00000008u
#define CERT_TRUST_IS_NOT_VALID_FOR_USAGE 0x00000010u
#define CERT_TRUST_IS_UNTRUSTED_ROOT 0x00000020u
#define CERT_TRUST_REVOCATION_STATUS_UNKNOWN 0x00000040u
#define CERT_TRUST_IS_CYCLIC 0x00000080u
#define CERT_TRUST_INVALID_EXTENSION 0x00000100u
#define CERT_TRUST_IS_PARTIAL_CHAIN 0x00010000u
#define CERT_TRUST_IS_OFFLINE_REVOCATION 0x01000000u
#define CERT_TRUST_HAS_EXACT_MATCH_ISSUER 0x00000001u
#define CERT_TRUST_HAS_NAME_MATCH_ISSUER 0x00000004u
#define CERT_TRUST_IS_SELF_SIGNED 0x00000008u
#define CERT_TRUST_IS_COMPLEX_CHAIN 0x00010000u

#define USAGE_MATCH_TYPE_AND 0u
#define USAGE_MATCH_TYPE_OR 1u

#define AUTHTYPE_CLIENT 1u
#define AUTHTYPE_SERVER 2u
#define CERT_CHAIN_POLICY_SSL 4u
#define CERT_CHAIN_POLICY_BASE 1u

// The SECURITY_FLAG_IGNORE_ bits go in SSL_EXTRA_CERT_CHAIN_POLICY_PARA::fdwChecks, while the
// CERT_CHAIN_POLICY_ flags below go in CERT_CHAIN_POLICY_PARA::dwFlags; the two sets use different
// values for similar ignores.
#define SECURITY_FLAG_IGNORE_REVOCATION 0x00000080u
#define SECURITY_FLAG_IGNORE_UNKNOWN_CA 0x00000100u
#define SECURITY_FLAG_IGNORE_WRONG_USAGE 0x00000200u
#define SECURITY_FLAG_IGNORE_CERT_CN_INVALID 0x00001000u
#define SECURITY_FLAG_IGNORE_CERT_DATE_INVALID 0x00002000u

#define CERT_CHAIN_POLICY_IGNORE_NOT_TIME_VALID_FLAG 0x00000001u
#define CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG 0x00000010u
#define CERT_CHAIN_POLICY_IGNORE_WRONG_USAGE_FLAG 0x00000020u
#define CERT_CHAIN_POLICY_IGNORE_INVALID_NAME_FLAG 0x00000040u
// One mask covering the four bits from 0x100 to 0x800.
#define CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS 0x00000F00u

#define PKCS12_IMPORT_SILENT 0x40u
#define CRYPT_USER_KEYSET 0x1000u
#define PKCS12_ALLOW_OVERWRITE_KEY 0x4000u
#define CRYPT_EXPORTABLE_PFX 0x1u

// Flags for the dwFlags of CryptAcquireCertificatePrivateKey; they are bits and combine with OR.
#define CRYPT_ACQUIRE_CACHE_FLAG 0x1u
#define CRYPT_ACQUIRE_USE_PROV_INFO_FLAG 0x2u
#define CRYPT_ACQUIRE_COMPARE_KEY_FLAG 0x4u
#define CRYPT_ACQUIRE_SILENT_FLAG 0x40u
