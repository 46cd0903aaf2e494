#pragma once

// Shared by the provider storage's source files only: owners of provider handles, the
// provider's text encoding, and the small formatting rules of its log lines.

#include "certificate.h"
#include "cryptoapi.h"

#include <QByteArray>
#include <QString>
#include <vector>

namespace cspstorage {

inline bool certDebug()
{
    return isCertificateDebugEnabled();
}

// Provider error codes in log lines: lower-case hexadecimal without leading zeros.
inline QString hexCode(DWORD aCode)
{
    return QString::number(aCode, 16);
}

inline QString lastErrorText()
{
    return hexCode(GetLastError());
}

// Certificates and CRLs named by the storage: address in lower-case hexadecimal, unpadded.
inline QString certificateTag(const void* aObject)
{
    return QStringLiteral("CRTx%1 ").arg(reinterpret_cast<quintptr>(aObject), 0, 16);
}

inline QString crlTag(const void* aObject)
{
    return QStringLiteral("CRLx%1 ").arg(reinterpret_cast<quintptr>(aObject), 0, 16);
}

// Container and reader names are the provider's 8-bit text, which is Windows-1251. One
// conversion everywhere, so that a name read back from a store link or printed in a line
// is the same name the provider gave.
QString fromProvider8Bit(const QByteArray& aBytes);
QByteArray toProvider8Bit(const QString& aText);
// A provider wide string (null allowed) as 8-bit provider text; null stays null.
QByteArray wideToProvider8Bit(const WCHAR* aWide);
// Zero-terminated wide characters of a text.
std::vector<WCHAR> toWide(const QString& aText);

// The dotted algorithm identifier of the certificate's subject public key.
QString keyAlgorithmOf(PCCERT_CONTEXT aContext);

// A current user's system store by name (the provider's system-store flavour).
HCERTSTORE openSystemStore(const QString& aStoreName, DWORD aExtraFlags = 0);

// Owners: each releases its provider object once, on every way out of a scope.
class providerContext
{
public:
    providerContext() = default;
    ~providerContext() { reset(); }
    providerContext(const providerContext&) = delete;
    providerContext& operator=(const providerContext&) = delete;
    HCRYPTPROV* out() { reset(); return &mHandle; }
    HCRYPTPROV get() const { return mHandle; }
    explicit operator bool() const { return mHandle != 0; }
    void reset()
    {
        if (mHandle)
            CryptReleaseContext(mHandle, 0);
        mHandle = 0;
    }

private:
    HCRYPTPROV mHandle = 0;
};

class keyHandle
{
public:
    keyHandle() = default;
    ~keyHandle() { reset(); }
    keyHandle(const keyHandle&) = delete;
    keyHandle& operator=(const keyHandle&) = delete;
    HCRYPTKEY* out() { reset(); return &mHandle; }
    HCRYPTKEY get() const { return mHandle; }
    explicit operator bool() const { return mHandle != 0; }
    void reset()
    {
        if (mHandle)
            CryptDestroyKey(mHandle);
        mHandle = 0;
    }

private:
    HCRYPTKEY mHandle = 0;
};

class hashHandle
{
public:
    hashHandle() = default;
    ~hashHandle() { reset(); }
    hashHandle(const hashHandle&) = delete;
    hashHandle& operator=(const hashHandle&) = delete;
    HCRYPTHASH* out() { reset(); return &mHandle; }
    HCRYPTHASH get() const { return mHandle; }
    void reset()
    {
        if (mHandle)
            CryptDestroyHash(mHandle);
        mHandle = 0;
    }

private:
    HCRYPTHASH mHandle = 0;
};

class certStore
{
public:
    certStore() = default;
    explicit certStore(HCERTSTORE aStore) : mStore(aStore) {}
    ~certStore() { reset(); }
    certStore(const certStore&) = delete;
    certStore& operator=(const certStore&) = delete;
    HCERTSTORE get() const { return mStore; }
    explicit operator bool() const { return mStore != nullptr; }
    // Closes now and tells whether the provider agreed.
    bool close()
    {
        if (!mStore)
            return true;
        const BOOL closed = CertCloseStore(mStore, 0);
        mStore = nullptr;
        return closed != 0;
    }
    void reset() { close(); }

private:
    HCERTSTORE mStore = nullptr;
};

class certContext
{
public:
    certContext() = default;
    explicit certContext(PCCERT_CONTEXT aContext) : mContext(aContext) {}
    ~certContext() { reset(); }
    certContext(const certContext&) = delete;
    certContext& operator=(const certContext&) = delete;
    PCCERT_CONTEXT get() const { return mContext; }
    PCCERT_CONTEXT* out() { reset(); return &mContext; }
    explicit operator bool() const { return mContext != nullptr; }
    PCCERT_CONTEXT release()
    {
        PCCERT_CONTEXT context = mContext;
        mContext = nullptr;
        return context;
    }
    void reset(PCCERT_CONTEXT aContext = nullptr)
    {
        if (mContext)
            CertFreeCertificateContext(mContext);
        mContext = aContext;
    }

private:
    PCCERT_CONTEXT mContext = nullptr;
};

constexpr DWORD kCertEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

inline bool isGostProviderType(uint aType)
{
    return aType == PROV_GOST_2001 || aType == PROV_GOST_2012_256 || aType == PROV_GOST_2012_512;
}

} // namespace cspstorage
