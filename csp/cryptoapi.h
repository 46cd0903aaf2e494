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
