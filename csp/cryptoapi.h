#pragma once

// The provider's CryptoAPI as it is built for 64-bit Linux: DWORD and ALG_ID are 32-bit,
// BOOL is a 32-bit int, handles and pointers are 64-bit, wide characters are the 4-byte
// wchar_t. Every function declared here is one of our forwarders (cspbinding.cpp), which
// binds to the provider's libraries at run time; nothing links against the provider.

#include <cstddef>
#include <cstdint>

static_assert(sizeof(void*) == 8, "the provider binding is declared for 64-bit targets");
static_assert(sizeof(wchar_t) == 4, "the provider's wide strings are 4-byte characters");

typedef uint32_t DWORD;
typedef int32_t BOOL;
typedef uint8_t BYTE;
typedef uint32_t UINT;
typedef int32_t LONG;
typedef uint32_t ALG_ID;
typedef wchar_t WCHAR;
typedef void* LPVOID;
typedef const char* LPCSTR;
typedef char* LPSTR;
typedef const wchar_t* LPCWSTR;
typedef wchar_t* LPWSTR;

typedef uint64_t HCRYPTPROV;
typedef uint64_t HCRYPTKEY;
typedef uint64_t HCRYPTHASH;
typedef uint64_t HCRYPTPROV_LEGACY;
typedef uint64_t HCRYPTPROV_OR_NCRYPT_KEY_HANDLE;
typedef void* HCERTSTORE;
typedef void* HCERTCHAINENGINE;

static_assert(sizeof(DWORD) == 4 && sizeof(BOOL) == 4 && sizeof(HCRYPTPROV) == 8, "provider ABI");

extern "C" {

typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME, *LPFILETIME;

typedef struct _CRYPTOAPI_BLOB {
    DWORD cbData;
    BYTE* pbData;
} CRYPT_INTEGER_BLOB, CRYPT_DATA_BLOB, CRYPT_OBJID_BLOB, CERT_NAME_BLOB, CRYPT_DER_BLOB,
    *PCRYPT_INTEGER_BLOB, *PCRYPT_DATA_BLOB, *PCERT_NAME_BLOB;

typedef struct _CRYPT_BIT_BLOB {
    DWORD cbData;
    BYTE* pbData;
    DWORD cUnusedBits;
} CRYPT_BIT_BLOB;

typedef struct _CRYPT_ALGORITHM_IDENTIFIER {
    LPSTR pszObjId;
    CRYPT_OBJID_BLOB Parameters;
} CRYPT_ALGORITHM_IDENTIFIER, *PCRYPT_ALGORITHM_IDENTIFIER;

typedef struct _CERT_PUBLIC_KEY_INFO {
    CRYPT_ALGORITHM_IDENTIFIER Algorithm;
    CRYPT_BIT_BLOB PublicKey;
} CERT_PUBLIC_KEY_INFO, *PCERT_PUBLIC_KEY_INFO;

typedef struct _CERT_EXTENSION {
    LPSTR pszObjId;
    BOOL fCritical;
    CRYPT_OBJID_BLOB Value;
} CERT_EXTENSION, *PCERT_EXTENSION;

typedef struct _CERT_INFO {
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
} CERT_INFO, *PCERT_INFO;

typedef struct _CERT_CONTEXT {
    DWORD dwCertEncodingType;
    BYTE* pbCertEncoded;
    DWORD cbCertEncoded;
    PCERT_INFO pCertInfo;
    HCERTSTORE hCertStore;
} CERT_CONTEXT, *PCERT_CONTEXT;
typedef const CERT_CONTEXT* PCCERT_CONTEXT;

typedef struct _CRL_ENTRY {
    CRYPT_INTEGER_BLOB SerialNumber;
    FILETIME RevocationDate;
    DWORD cExtension;
    PCERT_EXTENSION rgExtension;
} CRL_ENTRY, *PCRL_ENTRY;

typedef struct _CRL_INFO {
    DWORD dwVersion;
    CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
    CERT_NAME_BLOB Issuer;
    FILETIME ThisUpdate;
    FILETIME NextUpdate;
    DWORD cCRLEntry;
    PCRL_ENTRY rgCRLEntry;
    DWORD cExtension;
    PCERT_EXTENSION rgExtension;
} CRL_INFO, *PCRL_INFO;

typedef struct _CRL_CONTEXT {
    DWORD dwCertEncodingType;
    BYTE* pbCrlEncoded;
    DWORD cbCrlEncoded;
    PCRL_INFO pCrlInfo;
    HCERTSTORE hCertStore;
} CRL_CONTEXT, *PCRL_CONTEXT;
typedef const CRL_CONTEXT* PCCRL_CONTEXT;

typedef struct _CRYPT_KEY_PROV_PARAM {
    DWORD dwParam;
    BYTE* pbData;
    DWORD cbData;
    DWORD dwFlags;
} CRYPT_KEY_PROV_PARAM, *PCRYPT_KEY_PROV_PARAM;

typedef struct _CRYPT_KEY_PROV_INFO {
    LPWSTR pwszContainerName;
    LPWSTR pwszProvName;
    DWORD dwProvType;
    DWORD dwFlags;
    DWORD cProvParam;
    PCRYPT_KEY_PROV_PARAM rgProvParam;
    DWORD dwKeySpec;
} CRYPT_KEY_PROV_INFO, *PCRYPT_KEY_PROV_INFO;

typedef struct _CTL_USAGE {
    DWORD cUsageIdentifier;
    LPSTR* rgpszUsageIdentifier;
} CTL_USAGE, CERT_ENHKEY_USAGE, *PCERT_ENHKEY_USAGE;

typedef struct _CERT_USAGE_MATCH {
    DWORD dwType;
    CERT_ENHKEY_USAGE Usage;
} CERT_USAGE_MATCH;

typedef struct _CERT_CHAIN_PARA {
    DWORD cbSize;
    CERT_USAGE_MATCH RequestedUsage;
} CERT_CHAIN_PARA, *PCERT_CHAIN_PARA;

typedef struct _CERT_CHAIN_POLICY_PARA {
    DWORD cbSize;
    DWORD dwFlags;
    void* pvExtraPolicyPara;
} CERT_CHAIN_POLICY_PARA, *PCERT_CHAIN_POLICY_PARA;

typedef struct _CERT_CHAIN_POLICY_STATUS {
    DWORD cbSize;
    DWORD dwError;
    LONG lChainIndex;
    LONG lElementIndex;
    void* pvExtraPolicyStatus;
} CERT_CHAIN_POLICY_STATUS, *PCERT_CHAIN_POLICY_STATUS;

typedef CRYPT_INTEGER_BLOB CRYPT_HASH_BLOB, CRYPT_ATTR_BLOB, CERT_RDN_VALUE_BLOB;

typedef struct _CERT_RDN_ATTR {
    LPSTR pszObjId;
    DWORD dwValueType;
    CERT_RDN_VALUE_BLOB Value;
} CERT_RDN_ATTR, *PCERT_RDN_ATTR;

typedef struct _CERT_RDN {
    DWORD cRDNAttr;
    PCERT_RDN_ATTR rgRDNAttr;
} CERT_RDN, *PCERT_RDN;

typedef struct _CERT_NAME_INFO {
    DWORD cRDN;
    PCERT_RDN rgRDN;
} CERT_NAME_INFO, *PCERT_NAME_INFO;

typedef struct _CRYPT_ATTRIBUTE {
    LPSTR pszObjId;
    DWORD cValue;
    CRYPT_ATTR_BLOB* rgValue;
} CRYPT_ATTRIBUTE, *PCRYPT_ATTRIBUTE;

typedef struct _CERT_REQUEST_INFO {
    DWORD dwVersion;
    CERT_NAME_BLOB Subject;
    CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo;
    DWORD cAttribute;
    PCRYPT_ATTRIBUTE rgAttribute;
} CERT_REQUEST_INFO, *PCERT_REQUEST_INFO;

typedef struct _CERT_EXTENSIONS {
    DWORD cExtension;
    PCERT_EXTENSION rgExtension;
} CERT_EXTENSIONS, *PCERT_EXTENSIONS;

typedef struct _CERT_BASIC_CONSTRAINTS2_INFO {
    BOOL fCA;
    BOOL fPathLenConstraint;
    DWORD dwPathLenConstraint;
} CERT_BASIC_CONSTRAINTS2_INFO, *PCERT_BASIC_CONSTRAINTS2_INFO;

// The record of the provider's PIN-change parameter: the kind of secret (0, a password)
// and the new one as a zero-terminated string in the local 8-bit encoding.
typedef struct _CSP_PIN_CHANGE {
    BYTE bKind;
    LPCSTR pszNewPin;
} CSP_PIN_CHANGE;

// Only handed between provider calls by pointer; the TLS layer reads what it needs of them.
typedef struct _CERT_CHAIN_CONTEXT CERT_CHAIN_CONTEXT;
typedef const CERT_CHAIN_CONTEXT* PCCERT_CHAIN_CONTEXT;
typedef struct _CRYPT_DECODE_PARA CRYPT_DECODE_PARA, *PCRYPT_DECODE_PARA;

} // extern "C"

// Values the client passes to or reads from the provider.
#define CRYPT_VERIFYCONTEXT 0xF0000000u
#define CRYPT_SILENT 0x00000040u
#define CRYPT_EXPORTABLE 0x00000001u
#define AT_KEYEXCHANGE 1u
#define AT_SIGNATURE 2u
#define PP_NAME 4u
#define PP_VERSION 5u
#define PP_PROVTYPE 16u
#define PP_VERSION_EX 138u
#define PROV_RSA_FULL 1u
#define PROV_RSA_AES 24u
#define X509_ASN_ENCODING 0x00000001u
#define PKCS_7_ASN_ENCODING 0x00010000u
#define CERT_KEY_PROV_INFO_PROP_ID 2u
#define CERT_STORE_PROV_SYSTEM_A (reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(9)))
#define CERT_SYSTEM_STORE_CURRENT_USER 0x00010000u
#define CERT_STORE_OPEN_EXISTING_FLAG 0x00004000u
#define ERROR_NO_MORE_ITEMS 259u

// Key containers, readers and PINs.
#define CRYPT_NEWKEYSET 0x00000008u
#define CRYPT_DELETEKEYSET 0x00000010u
#define CRYPT_FIRST 0x00000001u
#define CRYPT_USER_KEYSET 0x00001000u
#define PP_ENUMCONTAINERS 2u
#define PP_KEYEXCHANGE_PIN 32u
#define PP_SIGNATURE_PIN 33u
#define KP_CERTIFICATE 26u
#define CRYPT_ACQUIRE_CACHE_FLAG 0x00000001u
#define CRYPT_ACQUIRE_SILENT_FLAG 0x00000040u
// The provider's own parameters and enumeration flags.
#define CSP_PP_ENUMREADERS 114u
#define CSP_PP_FQCN 111u
#define CSP_PP_PIN_INFO 120u
#define CSP_PP_CHANGE_PIN 108u
#define CSP_KP_KEY_EXPIRY 109u
#define CSP_ENUM_UNIQUE 0x00000008u
#define CSP_ENUM_FQCN 0x00000010u
#define CSP_ENUM_MEDIA 0x00000020u
#define CSP_PIN_INFO_PASSWORD 0u
#define CSP_PIN_INFO_NONE 5u
#define CSP_PIN_KIND_PASSWORD 0u
#define PROV_GOST_2001 75u
#define PROV_GOST_2012_256 80u
#define PROV_GOST_2012_512 81u
#define CALG_GOST_HASH_2001 0x801Eu
#define CALG_GOST_HASH_2012_256 0x8021u
#define CALG_GOST_HASH_2012_512 0x8022u

// Stores and certificates.
#define CERT_FIND_EXISTING 0x000D0000u
#define CERT_FIND_SHA1_HASH 0x00010000u
#define CERT_STORE_ADD_NEW 1u
#define CERT_STORE_ADD_USE_EXISTING 2u
#define CRYPT_DECODE_ALLOC_FLAG 0x00008000u
#define PKCS12_IMPORT_SILENT 0x00000040u
#define PKCS12_ALLOW_OVERWRITE_KEY 0x00004000u
#define CRYPT_STRING_BASE64REQUESTHEADER 3u
#define CERT_RDN_PRINTABLE_STRING 4u
#define CERT_RDN_UTF8_STRING 13u
// Structure types of the encoding functions. Their usual names (X509_NAME, ...) would clash
// with OpenSSL's types in files that include both.
#define CSP_STRUCT_CERT_REQUEST_TO_BE_SIGNED (reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(4)))
#define CSP_STRUCT_EXTENSIONS (reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(5)))
#define CSP_STRUCT_NAME (reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(7)))
#define CSP_STRUCT_KEY_USAGE (reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(14)))
#define CSP_STRUCT_ENHANCED_KEY_USAGE (reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(36)))

// Error codes the storage acts on.
#define ERROR_INVALID_PASSWORD 86u
#define NTE_BAD_KEYSET 0x80090016u
#define NTE_KEYSET_NOT_DEF 0x80090019u
#define CRYPT_E_EXISTS 0x80092005u
#define E_ACCESSDENIED_CODE 0x80070005u
#define SCARD_W_WRONG_CHV 0x8010006Bu
#define SCARD_W_CANCELLED_BY_USER 0x8010006Eu

// What GetLastError answers when the provider's support library cannot be bound: no real
// provider error has this value.
#define CSP_BINDING_UNAVAILABLE 0xFFFFFFFFu

extern "C" {

// Symbol lookup in one provider library; the library is opened on first use (install
// directory first, then the loader's search path) and never unloaded. Null when the
// library or the symbol is missing.
void* get_vornicx(const char* aName);
void* get_vorletx(const char* aName);
void* get_quarelx(const char* aName);

#define CSP_FORWARDER(lib, ret, failure, name, params, args) ret name params;
#define CSP_FORWARDER_VOID(lib, name, params, args) void name params;
#include "cspforwarders.h"
#undef CSP_FORWARDER
#undef CSP_FORWARDER_VOID

} // extern "C"
