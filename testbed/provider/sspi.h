#pragma once

// The stand-in's own view of the SSPI/Schannel ABI on 64-bit Linux: ULONG and SECURITY_STATUS
// are 32 bits (not the platform's 64-bit unsigned long), handles are two pointer-sized words,
// wide characters are 4 bytes. Written apart from the client's declarations, so that
// tests/provider can hold the two against each other.

#include "standin_types.h"

#include <cstdint>

// Keeping ULONG at 32 bits keeps field offsets: SecBuffer is 4 + 4 + 8 = 16 bytes, where an 8-byte
// unsigned long would make it 24 and shift every array element after the first.
typedef unsigned int ULONG;
typedef int SECURITY_STATUS;
typedef char SEC_CHAR;
// Pointer-sized, so a SecHandle is two 8-byte words, 16 bytes in all.
typedef uintptr_t ULONG_PTR;

extern "C" {

// Credential and context handles share this one layout, so the compiler accepts a PCredHandle
// where a PCtxtHandle is expected and cannot catch the two being swapped.
struct SecHandle {
    ULONG_PTR dwLower;
    ULONG_PTR dwUpper;
};
typedef SecHandle CredHandle;
typedef SecHandle CtxtHandle;
typedef SecHandle* PCredHandle;
typedef SecHandle* PCtxtHandle;

struct TimeStamp {
    DWORD LowPart;
    LONG HighPart;
};
typedef TimeStamp* PTimeStamp;

// cbBuffer counts the bytes at pvBuffer. Only the BufferType bits under kBufferTypeMask select the
// role, so compare against the kBuffer values after masking.
struct SecBuffer {
    ULONG cbBuffer;
    ULONG BufferType;
    void* pvBuffer;
};
typedef SecBuffer* PSecBuffer;

struct SecBufferDesc {
    ULONG ulVersion;
    ULONG cBuffers;
    PSecBuffer pBuffers;
};
typedef SecBufferDesc* PSecBufferDesc;

struct SecPkgContext_StreamSizes {
    ULONG cbHeader;
    ULONG cbTrailer;
    ULONG cbMaximumMessage;
    ULONG cBuffers;
    ULONG cbBlockSize;
};

// copyWide stops after 63 characters and puts the terminator in the 64th slot, so longer names are
// cut. With 4-byte wide characters each array takes 256 bytes.
constexpr int kCipherInfoNameLength = 64;
struct SecPkgContext_CipherInfo {
    DWORD dwVersion;
    DWORD dwProtocol;
    DWORD dwCipherSuite;
    DWORD dwBaseCipherSuite;
    WCHAR szCipherSuite[kCipherInfoNameLength];
    WCHAR szCipher[kCipherInfoNameLength];
    DWORD dwCipherLen;
    DWORD dwCipherBlockLen;
    WCHAR szHash[kCipherInfoNameLength];
    DWORD dwHashLen;
    WCHAR szExchange[kCipherInfoNameLength];
    DWORD dwMinExchangeLen;
    DWORD dwMaxExchangeLen;
    WCHAR szCertificate[kCipherInfoNameLength];
    DWORD dwKeyType;
};

struct SecPkgContext_IssuerListInfoEx {
    CERT_NAME_BLOB* aIssuers;
    DWORD cIssuers;
};

struct _HMAPPER;
// paCred points at cCreds certificate contexts. kSchannelCredVersion (4) identifies this layout,
// and grbitEnabledProtocols takes bits such as kProtocolTls12Client.
struct SCHANNEL_CRED {
    DWORD dwVersion;
    DWORD cCreds;
    PCCERT_CONTEXT* paCred;
    HCERTSTORE hRootStore;
    DWORD cMappers;
    _HMAPPER** aphMappers;
    DWORD cSupportedAlgs;
    ALG_ID* palgSupportedAlgs;
    DWORD grbitEnabledProtocols;
    DWORD dwMinimumCipherStrength;
    DWORD dwMaximumCipherStrength;
    DWORD dwSessionLifespan;
    DWORD dwFlags;
    DWORD dwCredFormat;
};

typedef void (*SEC_GET_KEY_FN)(void* arg, void* principal, ULONG keyVersion, void** key, SECURITY_STATUS* status);

// Arguments in order: principal, package name, credential use (e.g. kCredOutbound), logon id, auth
// data such as an SCHANNEL_CRED, key callback, its argument, the returned handle, expiry.
typedef SECURITY_STATUS (*ACQUIRE_CREDENTIALS_HANDLE_FN_A)(SEC_CHAR*, SEC_CHAR*, ULONG, void*, void*, SEC_GET_KEY_FN,
                                                           void*, PCredHandle, PTimeStamp);
typedef SECURITY_STATUS (*FREE_CREDENTIALS_HANDLE_FN)(PCredHandle);
typedef SECURITY_STATUS (*INITIALIZE_SECURITY_CONTEXT_FN_A)(PCredHandle, PCtxtHandle, SEC_CHAR*, ULONG, ULONG, ULONG,
                                                            PSecBufferDesc, ULONG, PCtxtHandle, PSecBufferDesc, ULONG*,
                                                            PTimeStamp);
typedef SECURITY_STATUS (*DELETE_SECURITY_CONTEXT_FN)(PCtxtHandle);
typedef SECURITY_STATUS (*APPLY_CONTROL_TOKEN_FN)(PCtxtHandle, PSecBufferDesc);
typedef SECURITY_STATUS (*QUERY_CONTEXT_ATTRIBUTES_FN_A)(PCtxtHandle, ULONG, void*);
typedef SECURITY_STATUS (*FREE_CONTEXT_BUFFER_FN)(void*);
typedef SECURITY_STATUS (*ENCRYPT_MESSAGE_FN)(PCtxtHandle, ULONG, PSecBufferDesc, ULONG);
typedef SECURITY_STATUS (*DECRYPT_MESSAGE_FN)(PCtxtHandle, PSecBufferDesc, ULONG, ULONG*);

// Entries this stand-in does not offer stay null; their slots keep the published order.
struct SecurityFunctionTableA {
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
    // Every slot keeps its published position. A caller reads the table by offset, so inserting or
    // dropping any entry above here would make it call the wrong function.
    ENCRYPT_MESSAGE_FN EncryptMessage;
    DECRYPT_MESSAGE_FN DecryptMessage;
    void* SetContextAttributesA;
    void* SetCredentialsAttributesA;
    void* ChangeAccountPasswordA;
    void* QueryContextAttributesExA;
    void* QueryCredentialsAttributesExA;
};
typedef SecurityFunctionTableA* PSecurityFunctionTableA;

} // extern "C"

namespace standin::sspi {

// Status codes (HRESULTs as the interface returns them).
constexpr SECURITY_STATUS kOk = 0;
// Informational codes are positive: the call succeeded but the caller must act, e.g. send a token
// and call again on kContinueNeeded.
constexpr SECURITY_STATUS kContinueNeeded = 0x00090312;
constexpr SECURITY_STATUS kContextExpiredInfo = 0x00090317;
constexpr SECURITY_STATUS kIncompleteCredentials = 0x00090320;
constexpr SECURITY_STATUS kRenegotiate = 0x00090321;
// Literals from 0x80000000 up exceed INT_MAX; the cast turns them into negative ints, which is
// what isError depends on.
constexpr SECURITY_STATUS kInsufficientMemory = static_cast<SECURITY_STATUS>(0x80090300);
constexpr SECURITY_STATUS kInvalidHandle = static_cast<SECURITY_STATUS>(0x80090301);
constexpr SECURITY_STATUS kUnsupportedFunction = static_cast<SECURITY_STATUS>(0x80090302);
constexpr SECURITY_STATUS kInternalError = static_cast<SECURITY_STATUS>(0x80090304);
constexpr SECURITY_STATUS kPackageNotFound = static_cast<SECURITY_STATUS>(0x80090305);
constexpr SECURITY_STATUS kInvalidToken = static_cast<SECURITY_STATUS>(0x80090308);
constexpr SECURITY_STATUS kLogonDenied = static_cast<SECURITY_STATUS>(0x8009030C);
constexpr SECURITY_STATUS kUnknownCredentials = static_cast<SECURITY_STATUS>(0x8009030D);
constexpr SECURITY_STATUS kNoCredentials = static_cast<SECURITY_STATUS>(0x8009030E);
constexpr SECURITY_STATUS kMessageAltered = static_cast<SECURITY_STATUS>(0x8009030F);
constexpr SECURITY_STATUS kContextExpired = static_cast<SECURITY_STATUS>(0x80090317);
constexpr SECURITY_STATUS kIncompleteMessage = static_cast<SECURITY_STATUS>(0x80090318);
constexpr SECURITY_STATUS kBufferTooSmall = static_cast<SECURITY_STATUS>(0x80090321);
constexpr SECURITY_STATUS kUntrustedRoot = static_cast<SECURITY_STATUS>(0x80090325);
constexpr SECURITY_STATUS kIllegalMessage = static_cast<SECURITY_STATUS>(0x80090326);
constexpr SECURITY_STATUS kCertUnknown = static_cast<SECURITY_STATUS>(0x80090327);
constexpr SECURITY_STATUS kCertExpired = static_cast<SECURITY_STATUS>(0x80090328);
constexpr SECURITY_STATUS kDecryptFailure = static_cast<SECURITY_STATUS>(0x80090330);
constexpr SECURITY_STATUS kAlgorithmMismatch = static_cast<SECURITY_STATUS>(0x80090331);
constexpr SECURITY_STATUS kInvalidParameter = static_cast<SECURITY_STATUS>(0x8009035D);
constexpr SECURITY_STATUS kRevoked = static_cast<SECURITY_STATUS>(0x80092010);

// Tests only the sign: kOk (0) and kContinueNeeded (0x00090312) give false, while kIllegalMessage,
// negative after its cast, gives true.
inline bool isError(SECURITY_STATUS status) { return status < 0; }

// Buffer types.
constexpr ULONG kBufferEmpty = 0;
constexpr ULONG kBufferData = 1;
constexpr ULONG kBufferToken = 2;
constexpr ULONG kBufferMissing = 4;
constexpr ULONG kBufferExtra = 5;
constexpr ULONG kBufferStreamTrailer = 6;
constexpr ULONG kBufferStreamHeader = 7;
constexpr ULONG kBufferAlert = 17;
// A type word of 0x10000002 masks to 2, i.e. kBufferToken.
constexpr ULONG kBufferTypeMask = 0x0FFFFFFF; // the high bits are attribute flags (read-only, ...)

// Context requests and returned attributes.
constexpr ULONG kReqAllocateMemory = 0x00000100;
constexpr ULONG kReqExtendedError = 0x00004000;
constexpr ULONG kRetReplayDetect = 0x00000004;
constexpr ULONG kRetSequenceDetect = 0x00000008;
constexpr ULONG kRetConfidentiality = 0x00000010;
constexpr ULONG kRetAllocatedMemory = 0x00000100;
constexpr ULONG kRetExtendedError = 0x00004000;
constexpr ULONG kRetStream = 0x00008000;

constexpr ULONG kCredOutbound = 2;
constexpr DWORD kSchannelCredVersion = 4;
constexpr DWORD kProtocolTls12Client = 0x00000800;
constexpr DWORD kSchannelShutdown = 1;

// Context attributes.
constexpr ULONG kAttrStreamSizes = 4;
constexpr ULONG kAttrRemoteCertContext = 0x53;
constexpr ULONG kAttrIssuerListEx = 0x59;
constexpr ULONG kAttrCipherInfo = 100;

constexpr const char* kPackageDefaultTls = "Default TLS SSP";
constexpr const char* kPackageUnified = "Microsoft Unified Security Protocol Provider";

// Sizes reported for the record layer: a TLS 1.2 record header, the largest expansion any
// offered suite adds behind the data (explicit IV, block padding, MAC), one record's payload.
constexpr ULONG kStreamHeader = 5;
// currentStreamSizes reports this same trailer for every suite; only cbBlockSize follows the
// negotiated cipher. A caller's buffer for one full message is therefore 5 + 16384 + 96 = 16485
// bytes.
constexpr ULONG kStreamTrailer = 96;
// encrypt returns kInvalidParameter for an empty message or one larger than this, so a caller must
// split a 20000-byte message into 16384 + 3616.
constexpr ULONG kStreamMaximumMessage = 16384;

} // namespace standin::sspi
