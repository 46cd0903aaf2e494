/*
 * Gives zantu.cpp fixed-width copies of the SSPI and CryptoAPI records it exchanges with the
 * provider, the function-table type it calls through, and the numeric constants it passes or
 * compares. Every record is plain data laid out by the C rules for a 64-bit target. The
 * static_asserts after the extern "C" block check the sizes the provider's ABI depends on, so a
 * wrong field width or order stops the build instead of corrupting a call.
 */
#pragma once

// The provider's SSPI (Schannel-style TLS) as it is built for 64-bit Linux: ULONG and
// SECURITY_STATUS are 32-bit, handles are two pointer-sized words, the function table is the
// published ANSI one. Nothing links against the provider: zantu.cpp opens the library and
// calls through the table that its InitSecurityInterfaceA returns. Also here: the CryptoAPI
// chain and certificate-id records that only the TLS layer reads.

#include "cryptoapi.h"

// Fixed 32-bit types rather than long, which is 64 bits on 64-bit Linux and would shift every
// field that follows it.
typedef uint32_t ULONG;
typedef int32_t SECURITY_STATUS;
typedef uint16_t USHORT;

static_assert(sizeof(ULONG) == 4 && sizeof(SECURITY_STATUS) == 4, "provider ABI");

extern "C" {

// A credentials or context handle. zantu.cpp treats both words being zero as no handle, so a
// handle the provider returns must have at least one non-zero word.
typedef struct _SecHandle {
    uintptr_t dwLower;
    uintptr_t dwUpper;
} SecHandle, *PSecHandle, CredHandle, *PCredHandle, CtxtHandle, *PCtxtHandle;

// The provider writes expiry times here; zantu.cpp passes one in and never reads it.
typedef int64_t TimeStamp, *PTimeStamp;

// One buffer: its length, a SECBUFFER_* type and a data pointer, giving 4 + 4 + 8 bytes, the 16
// that are checked below.
typedef struct _SecBuffer {
    ULONG cbBuffer;
    ULONG BufferType;
    void* pvBuffer;
} SecBuffer, *PSecBuffer;

// A counted array of SecBuffer. Every call in zantu.cpp sets ulVersion to SECBUFFER_VERSION. The
// fields give 4 + 4 + 8, the checked 16.
typedef struct _SecBufferDesc {
    ULONG ulVersion;
    ULONG cBuffers;
    PSecBuffer pBuffers;
} SecBufferDesc, *PSecBufferDesc;

// zantu_write lays one record out in one buffer: cbHeader bytes, then up to cbMaximumMessage
// plaintext bytes, then cbTrailer bytes.
typedef struct _SecPkgContext_StreamSizes {
    ULONG cbHeader;
    ULONG cbTrailer;
    ULONG cbMaximumMessage;
    ULONG cBuffers;
    ULONG cbBlockSize;
} SecPkgContext_StreamSizes;

// The length in characters of each name in the cipher record. queryCipherInfo zeroes the last
// character so that each name is terminated.
#define SZ_ALG_MAX_SIZE 64

// Ten DWORDs (40 bytes) plus five names of 64 characters make 1320 bytes only when WCHAR is four
// bytes wide, so the assert below checks that too.
typedef struct _SecPkgContext_CipherInfo {
    DWORD dwVersion;
    DWORD dwProtocol;
    DWORD dwCipherSuite;
    DWORD dwBaseCipherSuite;
    WCHAR szCipherSuite[SZ_ALG_MAX_SIZE];
    WCHAR szCipher[SZ_ALG_MAX_SIZE];
    DWORD dwCipherLen;
    DWORD dwCipherBlockLen;
    WCHAR szHash[SZ_ALG_MAX_SIZE];
    DWORD dwHashLen;
    WCHAR szExchange[SZ_ALG_MAX_SIZE];
    DWORD dwMinExchangeLen;
    DWORD dwMaxExchangeLen;
    WCHAR szCertificate[SZ_ALG_MAX_SIZE];
    DWORD dwKeyType;
} SecPkgContext_CipherInfo;

// The issuers a server asked for. The provider allocates aIssuers, and it is released with
// FreeContextBuffer after zantu_get_issuerlist has copied the names.
typedef struct _SecPkgContext_IssuerListInfoEx {
    PCERT_NAME_BLOB aIssuers;
    DWORD cIssuers;
} SecPkgContext_IssuerListInfoEx;

// Credential settings for AcquireCredentialsHandleA. With 8-byte pointers, padding follows
// cMappers and cSupportedAlgs. That puts paCred at 8, aphMappers at 32, palgSupportedAlgs at 48
// and dwCredFormat at 76, for 80 bytes in all.
typedef struct _SCHANNEL_CRED {
    DWORD dwVersion;
    DWORD cCreds;
    PCCERT_CONTEXT* paCred;
    HCERTSTORE hRootStore;
    DWORD cMappers;
    struct _HMAPPER** aphMappers;
    DWORD cSupportedAlgs;
    ALG_ID* palgSupportedAlgs;
    DWORD grbitEnabledProtocols;
    DWORD dwMinimumCipherStrength;
    DWORD dwMaximumCipherStrength;
    DWORD dwSessionLifespan;
    DWORD dwFlags;
    DWORD dwCredFormat;
} SCHANNEL_CRED;

// zantu.cpp passes null for this callback and its argument.
typedef void (*SEC_GET_KEY_FN)(void* Arg, void* Principal, ULONG KeyVer, void** Key, SECURITY_STATUS* Status);

// The package name is a writable char pointer, so callers pass the address of a std::string's
// first character.
typedef SECURITY_STATUS (*ACQUIRE_CREDENTIALS_HANDLE_FN_A)(LPSTR pszPrincipal, LPSTR pszPackage,
    ULONG fCredentialUse, void* pvLogonId, void* pAuthData, SEC_GET_KEY_FN pGetKeyFn, void* pvGetKeyArgument,
    PCredHandle phCredential, PTimeStamp ptsExpiry);
typedef SECURITY_STATUS (*FREE_CREDENTIALS_HANDLE_FN)(PCredHandle phCredential);
typedef SECURITY_STATUS (*INITIALIZE_SECURITY_CONTEXT_FN_A)(PCredHandle phCredential, PCtxtHandle phContext,
    LPSTR pszTargetName, ULONG fContextReq, ULONG Reserved1, ULONG TargetDataRep, PSecBufferDesc pInput,
    ULONG Reserved2, PCtxtHandle phNewContext, PSecBufferDesc pOutput, ULONG* pfContextAttr, PTimeStamp ptsExpiry);
typedef SECURITY_STATUS (*DELETE_SECURITY_CONTEXT_FN)(PCtxtHandle phContext);
typedef SECURITY_STATUS (*APPLY_CONTROL_TOKEN_FN)(PCtxtHandle phContext, PSecBufferDesc pInput);
typedef SECURITY_STATUS (*QUERY_CONTEXT_ATTRIBUTES_FN_A)(PCtxtHandle phContext, ULONG ulAttribute, void* pBuffer);
typedef SECURITY_STATUS (*FREE_CONTEXT_BUFFER_FN)(void* pvContextBuffer);
typedef SECURITY_STATUS (*ENCRYPT_MESSAGE_FN)(PCtxtHandle phContext, ULONG fQOP, PSecBufferDesc pMessage,
    ULONG MessageSeqNo);
typedef SECURITY_STATUS (*DECRYPT_MESSAGE_FN)(PCtxtHandle phContext, PSecBufferDesc pMessage, ULONG MessageSeqNo,
    ULONG* pfQOP);

// Entries the client never calls are kept as plain pointers: only their places matter.
typedef struct _SECURITY_FUNCTION_TABLE_A {
    // Entries are found by position. Each slot is one pointer wide, so removing or reordering any
    // entry, even one that is never called, shifts every function after it.
    ULONG dwVersion;
    void* EnumerateSecurityPackagesA;
    void* QueryCredentialsAttributesA;
    ACQUIRE_CREDENTIALS_HANDLE_FN_A AcquireCredentialsHandleA;
    FREE_CREDENTIALS_HANDLE_FN FreeCredentialsHandle;
    void* Reserved2;
    INITIALIZE_SECURITY_CONTEXT_FN_A InitializeSecurityContextA;
    void* AcceptSecurityContext;
    void* CompleteAuthToken;
    DELETE_SECURITY_CONTEXT_FN DeleteSecurityContext;
    APPLY_CONTROL_TOKEN_FN ApplyControlToken;
    QUERY_CONTEXT_ATTRIBUTES_FN_A QueryContextAttributesA;
    void* ImpersonateSecurityContext;
    void* RevertSecurityContext;
    void* MakeSignature;
    void* VerifySignature;
    FREE_CONTEXT_BUFFER_FN FreeContextBuffer;
    void* QuerySecurityPackageInfoA;
    void* Reserved3;
    void* Reserved4;
    void* ExportSecurityContext;
    void* ImportSecurityContextA;
    void* AddCredentialsA;
    void* Reserved8;
    void* QuerySecurityContextToken;
    ENCRYPT_MESSAGE_FN EncryptMessage;
    DECRYPT_MESSAGE_FN DecryptMessage;
    void* SetContextAttributesA;
    void* SetCredentialsAttributesA;
    void* ChangeAccountPasswordA;
    void* QueryContextAttributesExA;
    void* QueryCredentialsAttributesExA;
} SecurityFunctionTableA, *PSecurityFunctionTableA;

// The only symbol looked up in the library. The table it returns stays owned by the library and is
// never freed.
typedef PSecurityFunctionTableA (*INIT_SECURITY_INTERFACE_A)(void);

// Chain records, as CertGetCertificateChain hands them out.
typedef struct _CERT_TRUST_STATUS {
    DWORD dwErrorStatus;
    DWORD dwInfoStatus;
} CERT_TRUST_STATUS;

// zantu_get_peerchain reads only pCertContext from each element.
typedef struct _CERT_CHAIN_ELEMENT {
    DWORD cbSize;
    PCCERT_CONTEXT pCertContext;
    CERT_TRUST_STATUS TrustStatus;
    void* pRevocationInfo;
    PCERT_ENHKEY_USAGE pIssuanceUsage;
    PCERT_ENHKEY_USAGE pApplicationUsage;
    LPCWSTR pwszExtendedErrorInfo;
} CERT_CHAIN_ELEMENT, *PCERT_CHAIN_ELEMENT;

// rgpElement holds cElement pointers; zantu.cpp reads only the first simple chain of a chain
// context.
typedef struct _CERT_SIMPLE_CHAIN {
    DWORD cbSize;
    CERT_TRUST_STATUS TrustStatus;
    DWORD cElement;
    PCERT_CHAIN_ELEMENT* rgpElement;
    void* pTrustListInfo;
    BOOL fHasRevocationFreshnessTime;
    DWORD dwRevocationFreshnessTime;
} CERT_SIMPLE_CHAIN, *PCERT_SIMPLE_CHAIN;

typedef struct _GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
} GUID;

// CertGetCertificateChain fills this and CertFreeCertificateChain releases it. cChain and rgpChain
// are the only fields read.
struct _CERT_CHAIN_CONTEXT {
    DWORD cbSize;
    CERT_TRUST_STATUS TrustStatus;
    DWORD cChain;
    PCERT_SIMPLE_CHAIN* rgpChain;
    DWORD cLowerQualityChainContext;
    PCCERT_CHAIN_CONTEXT* rgpLowerQualityChainContext;
    BOOL fHasRevocationFreshnessTime;
    DWORD dwRevocationFreshnessTime;
    DWORD dwCreateFlags;
    GUID ChainId;
};

typedef struct _CERT_ISSUER_SERIAL_NUMBER {
    CERT_NAME_BLOB Issuer;
    CRYPT_INTEGER_BLOB SerialNumber;
} CERT_ISSUER_SERIAL_NUMBER;

// dwIdChoice selects one union member. findInStore sets HashId, which has the same place and
// layout as KeyId. Four bytes of choice, four of padding and a 32-byte union (two 16-byte blobs)
// make the checked 40.
typedef struct _CERT_ID {
    DWORD dwIdChoice;
    union {
        CERT_ISSUER_SERIAL_NUMBER IssuerSerialNumber;
        CRYPT_DATA_BLOB KeyId;
        CRYPT_DATA_BLOB HashId;
    };
} CERT_ID;

// Extra input for the SSL policy: 4 + 4 + 4 bytes, 4 of padding and the name pointer give 24.
// zantu_verify_internal sets either the server name or the flag that ignores the name check.
typedef struct _SSL_EXTRA_CERT_CHAIN_POLICY_PARA {
    DWORD cbSize;
    DWORD dwAuthType;
    DWORD fdwChecks;
    WCHAR* pwszServerName;
} SSL_EXTRA_CERT_CHAIN_POLICY_PARA;

} // extern "C"

// The provider reads these records at fixed offsets; a failure here means a field type or order
// differs from the provider's build.
static_assert(sizeof(SecBuffer) == 16 && sizeof(SecBufferDesc) == 16, "SSPI buffer layout");
static_assert(sizeof(SecPkgContext_CipherInfo) == 1320, "cipher information layout");
static_assert(sizeof(SCHANNEL_CRED) == 80, "credential layout");
static_assert(sizeof(CERT_CHAIN_PARA) == 32 && sizeof(SSL_EXTRA_CERT_CHAIN_POLICY_PARA) == 24
                  && sizeof(CERT_CHAIN_POLICY_PARA) == 16 && sizeof(CERT_CHAIN_POLICY_STATUS) == 24,
              "chain policy layout");
static_assert(sizeof(CERT_ID) == 40, "certificate id layout");

// Buffer types
#define SECBUFFER_VERSION 0u
#define SECBUFFER_EMPTY 0u
#define SECBUFFER_DATA 1u
#define SECBUFFER_TOKEN 2u
#define SECBUFFER_EXTRA 5u
#define SECBUFFER_STREAM_TRAILER 6u
#define SECBUFFER_STREAM_HEADER 7u
#define SECBUFFER_ALERT 17u

// Statuses, as unsigned 32-bit values
#define SEC_E_OK 0x00000000u
// These are compared after u32(). As SECURITY_STATUS, the values with the top bit set are
// negative, and isError relies on that.
#define SEC_I_CONTINUE_NEEDED 0x00090312u
#define SEC_I_CONTEXT_EXPIRED 0x00090317u
#define SEC_I_INCOMPLETE_CREDENTIALS 0x00090320u
#define SEC_I_RENEGOTIATE 0x00090321u
#define SEC_E_INTERNAL_ERROR 0x80090304u
#define SEC_E_UNKNOWN_CREDENTIALS 0x8009030Du
#define SEC_E_INCOMPLETE_MESSAGE 0x80090318u

// Requests, attributes and credential settings
#define ISC_REQ_REPLAY_DETECT 0x00000004u
#define ISC_REQ_SEQUENCE_DETECT 0x00000008u
#define ISC_REQ_CONFIDENTIALITY 0x00000010u
// With ALLOCATE_MEMORY the provider allocates each output token, and the caller frees it with
// FreeContextBuffer.
#define ISC_REQ_ALLOCATE_MEMORY 0x00000100u
#define ISC_REQ_EXTENDED_ERROR 0x00004000u
#define ISC_REQ_STREAM 0x00008000u
#define ISC_RET_EXTENDED_ERROR 0x00004000u
#define SECURITY_NATIVE_DREP 0x00000010u
#define SECPKG_CRED_OUTBOUND 0x00000002u
#define SECPKG_ATTR_STREAM_SIZES 4u
#define SECPKG_ATTR_REMOTE_CERT_CONTEXT 0x53u
#define SECPKG_ATTR_ISSUER_LIST_EX 0x59u
#define SECPKG_ATTR_CIPHER_INFO 100u
// The control token that ApplyControlToken takes to start a close_notify.
#define SCHANNEL_SHUTDOWN 1u
#define SCHANNEL_CRED_VERSION 4u
// With this flag the provider does not validate the server's chain; zantu_verify does that with
// the chain functions declared here.
#define SCH_CRED_MANUAL_CRED_VALIDATION 0x00000008u
#define SCH_CRED_NO_DEFAULT_CREDS 0x00000010u
#define SCH_CRED_REVOCATION_CHECK_CHAIN 0x00000200u

// CryptoAPI values used by the TLS layer only
#define CERT_SET_KEY_CONTEXT_PROP_ID 0x00000001u
#define CERT_SYSTEM_STORE_LOCAL_MACHINE 0x00020000u
#define CERT_STORE_READONLY_FLAG 0x00008000u
#define CERT_FIND_EXISTING 0x000D0000u
#define CERT_FIND_CERT_ID 0x00100000u
#define CERT_FIND_SUBJECT_STR_A 0x00070007u
#define CERT_ID_KEY_IDENTIFIER 2u
#define CERT_ID_SHA1_HASH 3u
#define CRYPT_STRING_BASE64_ANY 6u
#define CERT_CHAIN_CACHE_END_CERT 0x00000001u
#define CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL 0x00000004u
#define CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT 0x40000000u
// Predefined policy identifiers are small integers passed where a string pointer is expected.
#define CERT_CHAIN_POLICY_SSL (reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(4)))
#define USAGE_MATCH_TYPE_AND 0u
#define AUTHTYPE_SERVER 2u
#define SECURITY_FLAG_IGNORE_CERT_CN_INVALID 0x00001000u
// The last error CertGetEnhancedKeyUsage leaves when a certificate has no key-usage restriction;
// is_cert_usage tests for it.
#define CRYPT_E_NOT_FOUND 0x80092004u
