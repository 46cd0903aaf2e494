// The provider's entry points, one line each: the library that serves it, its result type,
// what it returns when the library or the symbol is missing, its name, its parameters and
// the argument list handed on. No include guard: cryptoapi.h reads it to declare the
// functions and cspbinding.cpp to define them.
//
//   CSP_FORWARDER(library, result, failure value, name, (parameters), (arguments))
//   CSP_FORWARDER_VOID(library, name, (parameters), (arguments))

// CryptoAPI 1.0: contexts, keys, hashes, signatures, provider parameters
CSP_FORWARDER(vornic, BOOL, 0, CryptAcquireContextA,
              (HCRYPTPROV* phProv, LPCSTR szContainer, LPCSTR szProvider, DWORD dwProvType, DWORD dwFlags),
              (phProv, szContainer, szProvider, dwProvType, dwFlags))
CSP_FORWARDER(vornic, BOOL, 0, CryptReleaseContext, (HCRYPTPROV hProv, DWORD dwFlags), (hProv, dwFlags))
CSP_FORWARDER(vornic, BOOL, 0, CryptSetProvParam,
              (HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags),
              (hProv, dwParam, pbData, dwFlags))
CSP_FORWARDER(vornic, BOOL, 0, CryptGetUserKey, (HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey),
              (hProv, dwKeySpec, phUserKey))
CSP_FORWARDER(vornic, BOOL, 0, CryptExportKey,
              (HCRYPTKEY hKey, HCRYPTKEY hExpKey, DWORD dwBlobType, DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen),
              (hKey, hExpKey, dwBlobType, dwFlags, pbData, pdwDataLen))
CSP_FORWARDER(vornic, BOOL, 0, CryptImportKey,
              (HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY hPubKey, DWORD dwFlags, HCRYPTKEY* phKey),
              (hProv, pbData, dwDataLen, hPubKey, dwFlags, phKey))
CSP_FORWARDER(vornic, BOOL, 0, CryptSetKeyParam,
              (HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags),
              (hKey, dwParam, pbData, dwFlags))
CSP_FORWARDER(vornic, BOOL, 0, CryptEncrypt,
              (HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen, DWORD dwBufLen),
              (hKey, hHash, Final, dwFlags, pbData, pdwDataLen, dwBufLen))
CSP_FORWARDER(vornic, BOOL, 0, CryptDestroyKey, (HCRYPTKEY hKey), (hKey))
CSP_FORWARDER(vornic, BOOL, 0, CryptCreateHash,
              (HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash),
              (hProv, Algid, hKey, dwFlags, phHash))
CSP_FORWARDER(vornic, BOOL, 0, CryptDestroyHash, (HCRYPTHASH hHash), (hHash))
CSP_FORWARDER(vornic, BOOL, 0, CryptGetHashParam,
              (HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags),
              (hHash, dwParam, pbData, pdwDataLen, dwFlags))
CSP_FORWARDER(vornic, BOOL, 0, CryptHashData,
              (HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags),
              (hHash, pbData, dwDataLen, dwFlags))
CSP_FORWARDER(vornic, BOOL, 0, CryptSignHashW,
              (HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription, DWORD dwFlags, BYTE* pbSignature, DWORD* pdwSigLen),
              (hHash, dwKeySpec, szDescription, dwFlags, pbSignature, pdwSigLen))
CSP_FORWARDER(vornic, BOOL, 0, CryptGetProvParam,
              (HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags),
              (hProv, dwParam, pbData, pdwDataLen, dwFlags))
CSP_FORWARDER(vornic, BOOL, 0, CryptGenKey, (HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey),
              (hProv, Algid, dwFlags, phKey))
CSP_FORWARDER(vornic, BOOL, 0, CryptEnumProvidersA,
              (DWORD dwIndex, DWORD* pdwReserved, DWORD dwFlags, DWORD* pdwProvType, LPSTR szProvName, DWORD* pcbProvName),
              (dwIndex, pdwReserved, dwFlags, pdwProvType, szProvName, pcbProvName))
CSP_FORWARDER(vornic, BOOL, 0, CryptGetKeyParam,
              (HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags),
              (hKey, dwParam, pbData, pdwDataLen, dwFlags))

// CryptoAPI 2.0: certificates, stores, chains, encoding
CSP_FORWARDER(vorlet, PCCERT_CONTEXT, nullptr, CertCreateCertificateContext,
              (DWORD dwCertEncodingType, const BYTE* pbCertEncoded, DWORD cbCertEncoded),
              (dwCertEncodingType, pbCertEncoded, cbCertEncoded))
CSP_FORWARDER(vorlet, BOOL, 0, CertFreeCertificateContext, (PCCERT_CONTEXT pCertContext), (pCertContext))
CSP_FORWARDER(vorlet, HCERTSTORE, nullptr, CertOpenStore,
              (LPCSTR lpszStoreProvider, DWORD dwEncodingType, HCRYPTPROV_LEGACY hCryptProv, DWORD dwFlags, const void* pvPara),
              (lpszStoreProvider, dwEncodingType, hCryptProv, dwFlags, pvPara))
CSP_FORWARDER(vorlet, PCCERT_CONTEXT, nullptr, CertFindCertificateInStore,
              (HCERTSTORE hCertStore, DWORD dwCertEncodingType, DWORD dwFindFlags, DWORD dwFindType, const void* pvFindPara,
               PCCERT_CONTEXT pPrevCertContext),
              (hCertStore, dwCertEncodingType, dwFindFlags, dwFindType, pvFindPara, pPrevCertContext))
CSP_FORWARDER(vorlet, BOOL, 0, CertGetCertificateContextProperty,
              (PCCERT_CONTEXT pCertContext, DWORD dwPropId, void* pvData, DWORD* pcbData),
              (pCertContext, dwPropId, pvData, pcbData))
CSP_FORWARDER(vorlet, BOOL, 0, CertCloseStore, (HCERTSTORE hCertStore, DWORD dwFlags), (hCertStore, dwFlags))
CSP_FORWARDER(vorlet, BOOL, 0, CertSetCertificateContextProperty,
              (PCCERT_CONTEXT pCertContext, DWORD dwPropId, DWORD dwFlags, const void* pvData),
              (pCertContext, dwPropId, dwFlags, pvData))
CSP_FORWARDER(vorlet, BOOL, 0, CryptBinaryToStringA,
              (const BYTE* pbBinary, DWORD cbBinary, DWORD dwFlags, LPSTR pszString, DWORD* pcchString),
              (pbBinary, cbBinary, dwFlags, pszString, pcchString))
CSP_FORWARDER(vorlet, BOOL, 0, CryptEncodeObject,
              (DWORD dwCertEncodingType, LPCSTR lpszStructType, const void* pvStructInfo, BYTE* pbEncoded, DWORD* pcbEncoded),
              (dwCertEncodingType, lpszStructType, pvStructInfo, pbEncoded, pcbEncoded))
CSP_FORWARDER(vorlet, BOOL, 0, CryptExportPublicKeyInfo,
              (HCRYPTPROV_OR_NCRYPT_KEY_HANDLE hCryptProvOrNCryptKey, DWORD dwKeySpec, DWORD dwCertEncodingType,
               PCERT_PUBLIC_KEY_INFO pInfo, DWORD* pcbInfo),
              (hCryptProvOrNCryptKey, dwKeySpec, dwCertEncodingType, pInfo, pcbInfo))
CSP_FORWARDER(vorlet, BOOL, 0, CryptSignAndEncodeCertificate,
              (HCRYPTPROV_OR_NCRYPT_KEY_HANDLE hCryptProvOrNCryptKey, DWORD dwKeySpec, DWORD dwCertEncodingType,
               LPCSTR lpszStructType, const void* pvStructInfo, PCRYPT_ALGORITHM_IDENTIFIER pSignatureAlgorithm,
               const void* pvHashAuxInfo, BYTE* pbEncoded, DWORD* pcbEncoded),
              (hCryptProvOrNCryptKey, dwKeySpec, dwCertEncodingType, lpszStructType, pvStructInfo, pSignatureAlgorithm,
               pvHashAuxInfo, pbEncoded, pcbEncoded))
CSP_FORWARDER(vorlet, BOOL, 0, CertAddCertificateContextToStore,
              (HCERTSTORE hCertStore, PCCERT_CONTEXT pCertContext, DWORD dwAddDisposition, PCCERT_CONTEXT* ppStoreContext),
              (hCertStore, pCertContext, dwAddDisposition, ppStoreContext))
CSP_FORWARDER(vorlet, BOOL, 0, CertDeleteCertificateFromStore, (PCCERT_CONTEXT pCertContext), (pCertContext))
CSP_FORWARDER(vorlet, PCCERT_CONTEXT, nullptr, CertEnumCertificatesInStore,
              (HCERTSTORE hCertStore, PCCERT_CONTEXT pPrevCertContext), (hCertStore, pPrevCertContext))
CSP_FORWARDER(vorlet, PCCRL_CONTEXT, nullptr, CertEnumCRLsInStore,
              (HCERTSTORE hCertStore, PCCRL_CONTEXT pPrevCrlContext), (hCertStore, pPrevCrlContext))
CSP_FORWARDER(vorlet, HCERTSTORE, nullptr, PFXImportCertStore,
              (CRYPT_DATA_BLOB* pPFX, LPCWSTR szPassword, DWORD dwFlags), (pPFX, szPassword, dwFlags))
CSP_FORWARDER(vorlet, PCERT_EXTENSION, nullptr, CertFindExtension,
              (LPCSTR pszObjId, DWORD cExtensions, CERT_EXTENSION* rgExtensions), (pszObjId, cExtensions, rgExtensions))
CSP_FORWARDER(vorlet, BOOL, 0, CryptDecodeObjectEx,
              (DWORD dwCertEncodingType, LPCSTR lpszStructType, const BYTE* pbEncoded, DWORD cbEncoded, DWORD dwFlags,
               PCRYPT_DECODE_PARA pDecodePara, void* pvStructInfo, DWORD* pcbStructInfo),
              (dwCertEncodingType, lpszStructType, pbEncoded, cbEncoded, dwFlags, pDecodePara, pvStructInfo, pcbStructInfo))
CSP_FORWARDER(vorlet, BOOL, 0, CryptAcquireCertificatePrivateKey,
              (PCCERT_CONTEXT pCert, DWORD dwFlags, void* pvParameters, HCRYPTPROV_OR_NCRYPT_KEY_HANDLE* phCryptProvOrNCryptKey,
               DWORD* pdwKeySpec, BOOL* pfCallerFreeProvOrNCryptKey),
              (pCert, dwFlags, pvParameters, phCryptProvOrNCryptKey, pdwKeySpec, pfCallerFreeProvOrNCryptKey))

// Used by the TLS layer only
CSP_FORWARDER(vorlet, PCCERT_CONTEXT, nullptr, CertDuplicateCertificateContext, (PCCERT_CONTEXT pCertContext),
              (pCertContext))
CSP_FORWARDER(vorlet, BOOL, 0, CertGetCertificateChain,
              (HCERTCHAINENGINE hChainEngine, PCCERT_CONTEXT pCertContext, LPFILETIME pTime, HCERTSTORE hAdditionalStore,
               PCERT_CHAIN_PARA pChainPara, DWORD dwFlags, LPVOID pvReserved, PCCERT_CHAIN_CONTEXT* ppChainContext),
              (hChainEngine, pCertContext, pTime, hAdditionalStore, pChainPara, dwFlags, pvReserved, ppChainContext))
CSP_FORWARDER_VOID(vorlet, CertFreeCertificateChain, (PCCERT_CHAIN_CONTEXT pChainContext), (pChainContext))
CSP_FORWARDER(vorlet, PCCERT_CONTEXT, nullptr, CertGetIssuerCertificateFromStore,
              (HCERTSTORE hCertStore, PCCERT_CONTEXT pSubjectContext, PCCERT_CONTEXT pPrevIssuerContext, DWORD* pdwFlags),
              (hCertStore, pSubjectContext, pPrevIssuerContext, pdwFlags))
CSP_FORWARDER(vorlet, BOOL, 0, CertGetEnhancedKeyUsage,
              (PCCERT_CONTEXT pCertContext, DWORD dwFlags, PCERT_ENHKEY_USAGE pUsage, DWORD* pcbUsage),
              (pCertContext, dwFlags, pUsage, pcbUsage))
CSP_FORWARDER(vorlet, BOOL, 0, CertVerifyCertificateChainPolicy,
              (LPCSTR pszPolicyOID, PCCERT_CHAIN_CONTEXT pChainContext, PCERT_CHAIN_POLICY_PARA pPolicyPara,
               PCERT_CHAIN_POLICY_STATUS pPolicyStatus),
              (pszPolicyOID, pChainContext, pPolicyPara, pPolicyStatus))
CSP_FORWARDER(vorlet, BOOL, 0, CryptStringToBinaryA,
              (LPCSTR pszString, DWORD cchString, DWORD dwFlags, BYTE* pbBinary, DWORD* pcbBinary, DWORD* pdwSkip, DWORD* pdwFlags),
              (pszString, cchString, dwFlags, pbBinary, pcbBinary, pdwSkip, pdwFlags))

// Support library: the provider's per-thread error code
CSP_FORWARDER(quarel, DWORD, CSP_BINDING_UNAVAILABLE, GetLastError, (void), ())
CSP_FORWARDER_VOID(quarel, SetLastError, (DWORD dwErrCode), (dwErrCode))
