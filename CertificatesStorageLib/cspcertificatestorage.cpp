/*
 * Binds the certificate storage to the Windows CryptoAPI and a GOST 2012-256 provider.
 * Construction first enumerates the providers and reads the GOST provider's version. It then opens
 * the client-certificate store and switches the Qt TLS backend. Only when every step succeeds does
 * it schedule syncCA, syncCRL and sync on timers. The cspstorage helpers convert between Qt
 * strings and the provider's 8-bit and wide strings. Caching a container installs the certificate
 * in the client store and keeps the store context and acquired key handle in the certificate's
 * QVariant fields. It sets the PIN when one is required and proves it with a trial signature.
 * Uncaching reverses those steps, and the destructor uncaches whatever is still cached before
 * deregistering everything.
 */
#include "cspcertificatestorage.h"

#include "cspstorageinternal.h"
#include "zantucertstore.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QMetaObject>
#include <QSslSocket>
#include <QTextCodec>
#include <QTimer>

using namespace cspstorage;

namespace {

// Name of the current-user system store that client certificates are installed into while their
// containers are cached. The constructor also copies it into zantuCertStore once the TLS backend
// is switched.
const QString kClientCertificateStore = QStringLiteral("KavriCache");
const char kGostBackend[] = "zantu";

QTextCodec* providerCodec()
{
    // Looked up once through a function-local static. It can be null when the codec is not
    // available, in which case both conversions below fall back to Latin-1.
    static QTextCodec* const codec = QTextCodec::codecForName("Windows-1251");
    return codec;
}

} // namespace

namespace cspstorage {

// A null input gives a null QString rather than an empty one, so callers can still tell an absent
// value from an empty one.
QString fromProvider8Bit(const QByteArray& aBytes)
{
    if (aBytes.isNull())
        return QString();
    QTextCodec* codec = providerCodec();
    return codec ? codec->toUnicode(aBytes) : QString::fromLatin1(aBytes);
}

QByteArray toProvider8Bit(const QString& aText)
{
    if (aText.isNull())
        return QByteArray();
    QTextCodec* codec = providerCodec();
    return codec ? codec->fromUnicode(aText) : aText.toLatin1();
}

// Only a null pointer yields a null array. Any present string, even an empty one or one that
// converts to nothing, yields a non-null array, empty in the worst case.
QByteArray wideToProvider8Bit(const WCHAR* aWide)
{
    if (!aWide)
        return QByteArray();
    QByteArray bytes = toProvider8Bit(QString::fromWCharArray(aWide));
    if (bytes.isNull())
        bytes = QByteArray("");
    return bytes;
}

// toWCharArray writes no terminator, so the buffer gets one extra slot. It is then cut to the
// count actually written plus a zero. For "ab": 3 slots, written is 2, and wide[2] is 0.
std::vector<WCHAR> toWide(const QString& aText)
{
    std::vector<WCHAR> wide(size_t(aText.size()) + 1, 0);
    const int written = aText.toWCharArray(wide.data());
    wide.resize(size_t(written) + 1);
    wide[size_t(written)] = 0;
    return wide;
}

// Gives an empty string when the context, its info or the algorithm OID pointer is missing.
QString keyAlgorithmOf(PCCERT_CONTEXT aContext)
{
    if (!aContext || !aContext->pCertInfo || !aContext->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId)
        return QString();
    return QString::fromLatin1(aContext->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId);
}

// Opened with the ANSI provider under the current user, so the store name has to survive the
// Latin-1 conversion.
HCERTSTORE openSystemStore(const QString& aStoreName, DWORD aExtraFlags)
{
    const QByteArray name = aStoreName.toLatin1();
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER | aExtraFlags, name.constData());
}

} // namespace cspstorage

cspCertificateStorage::cspCertificateStorage(bool aUnused, QObject* parent) : certificateStorage(parent)
{
    // The flag has no effect; construction is the same either way.
    Q_UNUSED(aUnused)
    construct();
}

void cspCertificateStorage::construct()
{
    // Checked before any CryptoAPI call. With that error value the constructor returns at once,
    // logs nothing else and schedules no sync.
    if (GetLastError() == CSP_BINDING_UNAVAILABLE) {
        qCritical().noquote() << "GetLastError not functional. CSP support disabled.";
        return;
    }

    QString providers = QStringLiteral("List of available crypto providers:\n");
    // Uses the two-call pattern: the first call asks only for the name size, the second fills the
    // buffer. ERROR_NO_MORE_ITEMS ends the loop quietly. Any other error is logged and also ends
    // it, keeping whatever was found up to that point.
    for (DWORD index = 0;; ++index) {
        DWORD type = 0;
        DWORD size = 0;
        if (!CryptEnumProvidersA(index, nullptr, 0, &type, nullptr, &size)) {
            const DWORD error = GetLastError();
            if (error != ERROR_NO_MORE_ITEMS)
                qCritical().noquote()
                    << QStringLiteral("Can't check availability of GOST zururizazvider. First CryptEnumProviders() failed (0x%1).")
                           .arg(hexCode(error));
            break;
        }
        // qMax keeps the buffer at least one byte long so data() is writable even for a zero size.
        // The name is cut at its first NUL because the reported size counts the terminator.
        QByteArray name(qMax<int>(int(size), 1), '\0');
        size = DWORD(name.size());
        if (!CryptEnumProvidersA(index, nullptr, 0, &type, name.data(), &size)) {
            const DWORD error = GetLastError();
            if (error != ERROR_NO_MORE_ITEMS)
                qCritical().noquote()
                    << QStringLiteral("Can't check availability of GOST zururizazvider. Second CryptEnumProviders() failed (0x%1).")
                           .arg(hexCode(error));
            break;
        }
        const int end = name.indexOf('\0');
        if (end >= 0)
            name.truncate(end);
        providers += QStringLiteral("Provider \"%1\", type %2\n").arg(QString::fromLocal8Bit(name)).arg(type);
        // Any one provider of this type marks the GOST provider as present; the steps below can
        // still clear the flag.
        if (type == PROV_GOST_2012_256)
            mGostProviderPresent = true;
    }
    qDebug().noquote() << providers;

    // With no GOST provider, an RSA AES verify context is still acquired only to tell a failing
    // CryptoAPI apart from a missing provider. Each case logs its own line and returns.
    if (!mGostProviderPresent) {
        providerContext context;
        if (!CryptAcquireContextA(context.out(), nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT)) {
            qCritical().noquote() << QStringLiteral("CryptAcquireContext failed (0x%1). CSP support disabled.")
                                         .arg(lastErrorText());
            return;
        }
        context.reset();
        qCritical().noquote() << "Tesselink providers wasn't found. Tesselink CSP support disabled.";
        return;
    }

    {
        // Each failure in this block clears mGostProviderPresent, so a provider that was
        // enumerated but cannot be used counts as absent.
        providerContext context;
        if (!CryptAcquireContextA(context.out(), nullptr, nullptr, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT)) {
            mGostProviderPresent = false;
            qCritical().noquote()
                << QStringLiteral("Gost based zururizazvider found but CryptAcquireContext failed (0x%1). CSP support disabled.")
                       .arg(lastErrorText());
            return;
        }
        DWORD version = 0;
        DWORD length = sizeof(version);
        if (!CryptGetProvParam(context.get(), PP_VERSION, reinterpret_cast<BYTE*>(&version), &length, 0)) {
            mGostProviderPresent = false;
            qCritical().noquote()
                << QStringLiteral("Can't get Tesselink CSP version. Gost based zururizazvider found but "
                                  "CryptGetProvParam(PP_VERSION) failed (0x%1). CSP support disabled.")
                       .arg(lastErrorText());
            return;
        }
        // PP_VERSION_EX must fill exactly these 20 bytes; a shorter answer is refused at the size
        // check below.
        BYTE versionEx[20] = {};
        length = sizeof(versionEx);
        if (!CryptGetProvParam(context.get(), PP_VERSION_EX, versionEx, &length, 0)) {
            mGostProviderPresent = false;
            qCritical().noquote()
                << QStringLiteral("Can't Tesselink CSP version. Gost based zururizazvider found but "
                                  "CryptGetProvParam(PP_VERSION_EX) failed (0x%1). CSP support disabled.")
                       .arg(lastErrorText());
            return;
        }
        if (length != sizeof(versionEx)) {
            mGostProviderPresent = false;
            qCritical().noquote() << "Wrong PP_VERSION_EX structure size. CSP support disabled.";
            return;
        }
        // Major comes from bits 8 to 15 of PP_VERSION and minor from bits 0 to 7, so 0x0501 gives
        // 5.1. The build is the first four bytes of PP_VERSION_EX in host order, and the log pads
        // it to four digits, so build 12 prints as 0012.
        mCspVersionMajor = (version >> 8) & 0xFF;
        mCspVersionMinor = version & 0xFF;
        quint32 build = 0;
        memcpy(&build, versionEx, sizeof(build));
        mCspVersionBuild = build;
    }
    qDebug().noquote() << QStringLiteral("Found Tesselink CSP v%1.%2.%3")
                              .arg(mCspVersionMajor)
                              .arg(mCspVersionMinor)
                              .arg(mCspVersionBuild, 4, 10, QLatin1Char('0'));

    // The client-certificate store comes first: the GOST backend is of no use without it, and
    // the file storage that takes over then must keep the framework's own backend.
    certStore store(openSystemStore(kClientCertificateStore));
    if (!store) {
        qCritical().noquote() << QStringLiteral("CertOpenStore unable to open '%1' certificate store. CSP support disabled.")
                                     .arg(kClientCertificateStore);
        mGostProviderPresent = false;
        return;
    }
    // Only the opening is tested here; later store operations open the store again by its name.
    store.close();

    // Refused when a TLS object already exists or the backend is not there; the provider's
    // certificates are then of no use to the TLS sockets.
    const bool switched = QSslSocket::setActiveBackend(QString::fromLatin1(kGostBackend));
    // Lists every available backend and marks the one in use, whether or not the switch worked.
    qDebug().noquote() << "Present ssl backends:";
    const QString active = QSslSocket::activeBackend();
    const QList<QString> backends = QSslSocket::availableBackends();
    for (const QString& backend : backends)
        qDebug().noquote() << QStringLiteral("  ") + backend + (backend == active ? QStringLiteral(" (in use)") : QString());
    // Both the return value and the backend actually reported as active must agree. The active
    // name is read after the attempt, so a refused switch is also caught here.
    if (!switched || active != QLatin1String(kGostBackend)) {
        qCritical().noquote() << QStringLiteral("TLS backend '%1' can't be made active, '%2' stays in use. CSP support disabled.")
                                     .arg(QString::fromLatin1(kGostBackend), active);
        mGostProviderPresent = false;
        return;
    }

    // Set only after the switch succeeded, so it stays unset on every disabled path.
    zantuCertStore = kClientCertificateStore.toLatin1();
    // The single shots run from the event loop after construction returns, in the order CA, CRL,
    // then user certificates (50, 100 and 200 ms). Tying them to this means none fires once the
    // storage is destroyed.
    QTimer::singleShot(50, this, [this] { syncCA(); });
    QTimer::singleShot(100, this, [this] { syncCRL(); });
    QTimer::singleShot(200, this, [this] { sync(); });
    qDebug().noquote() << "CSP certificate storage created.";
}

cspCertificateStorage::~cspCertificateStorage()
{
    // A container still cached for a certificate the storage made keeps a provider context
    // open; the storage is the only one that can release it.
    for (const sharedCertificate& cert : qAsConst(mCertificates)) {
        // mContainerCached is cleared only when uncaching reports success; a certificate that was
        // never cached is skipped.
        if (cert && cert->mContainerCached && uncacheContainerForCertificate(cert.data()))
            cert->mContainerCached = false;
    }
    // keys() is a copy, so take() can remove each entry while its shared pointer is emitted. The
    // maps empty in this order: certificates, checked containers, CRLs, CA, then intermediate CA.
    for (const QByteArray& key : mCertificates.keys())
        emit deregisterCertificate(mCertificates.take(key));
    mCheckedContainers.clear();
    for (const QByteArray& key : mCrls.keys())
        emit deregisterCertificateRevocationList(mCrls.take(key));
    for (const QByteArray& key : mCaCertificates.keys())
        emit deregisterCaCertificate(mCaCertificates.take(key));
    for (const QByteArray& key : mIntermediateCaCertificates.keys())
        emit deregisterIntermediateCaCertificate(mIntermediateCaCertificates.take(key));
    qDebug().noquote() << "CSP certificate storage destroyed.";
}

// ---- Container caching ------------------------------------------------------------------

namespace {

PCCERT_CONTEXT cachedContext(const certificate* aCertificate)
{
    // QVariant::value gives a null pointer when the variant holds some other type. That makes an
    // unset field read as "not cached".
    return aCertificate->mCachedCertContext.value<const _CERT_CONTEXT*>();
}

HCRYPTPROV cachedKeyHandle(const certificate* aCertificate)
{
    // forgetCachedContainer stores an int 0, which converts here to a zero handle.
    return aCertificate->mCachedKeyHandle.value<quint64>();
}

// Frees the store context, which also releases the key cached on it. It then resets both fields,
// so later cache checks read null and 0 and uncacheContainerForCertificate returns false.
void forgetCachedContainer(certificate* aCertificate)
{
    if (PCCERT_CONTEXT context = cachedContext(aCertificate))
        CertFreeCertificateContext(context);
    aCertificate->mCachedCertContext = QVariant::fromValue<const _CERT_CONTEXT*>(nullptr);
    aCertificate->mCachedKeyHandle = QVariant::fromValue<int>(0);
}

// Any key spec other than the two known ones sets aKnown to false and returns 0.
DWORD pinParameter(uint aKeySpec, bool& aKnown)
{
    aKnown = true;
    if (aKeySpec == AT_KEYEXCHANGE)
        return PP_KEYEXCHANGE_PIN;
    if (aKeySpec == AT_SIGNATURE)
        return PP_SIGNATURE_PIN;
    aKnown = false;
    return 0;
}

// Picks the hash used for the trial signature from the key's algorithm OID. An OID not in the
// table gives 0, and checkCachedContainerPin then skips the trial.
ALG_ID trialHashAlgorithm(const QString& aKeyAlgorithmOid)
{
    static const struct {
        const char* oid;
        ALG_ID hash;
    } table[] = {
        {"1.2.643.2.2.19", CALG_GOST_HASH_2001},       {"1.2.643.2.2.3", CALG_GOST_HASH_2001},
        {"1.2.643.7.1.1.1.1", CALG_GOST_HASH_2012_256}, {"1.2.643.7.1.1.3.2", CALG_GOST_HASH_2012_256},
        {"1.2.643.7.1.1.1.2", CALG_GOST_HASH_2012_512}, {"1.2.643.7.1.1.3.3", CALG_GOST_HASH_2012_512},
    };
    for (const auto& entry : table)
        if (aKeyAlgorithmOid == QLatin1String(entry.oid))
            return entry.hash;
    return 0;
}

} // namespace

// The steps run in a fixed order: install in the store, fetch the store context, acquire the key
// with the cache flag, set the PIN, then sign a trial. Every failure after the context is stored
// calls forgetCachedContainer, so no half-cached state remains on the certificate.
certificate::certificateCachingRetVal cspCertificateStorage::cacheContainerForCertificate(certificate* aCertificate,
                                                                                         const QString& aPin)
{
    const QString container = fromProvider8Bit(aCertificate->mContainerName);
    const QString subject = aCertificate->getSubjectText();

    if (!addCertificateToStore(kClientCertificateStore, aCertificate)) {
        qCritical().noquote() << QStringLiteral("Container '%1' wasn't cached. Unable to install certificate '%2' into store.")
                                     .arg(container, subject);
        return certificate::ContainerCachingFailed;
    }
    PCCERT_CONTEXT context = getCertificateContextFromStore(kClientCertificateStore, aCertificate);
    if (!context) {
        qCritical().noquote() << QStringLiteral("Container '%1' wasn't cached. Unable to find installed certificate '%2' in store.")
                                     .arg(container, subject);
        return certificate::ContainerCachingFailed;
    }
    aCertificate->mCachedCertContext = QVariant::fromValue<const _CERT_CONTEXT*>(context);

    // Cloud containers and provider type 0 are acquired without the silent flag, so the provider
    // may show its own UI. All others must succeed without prompting or fail.
    const bool cloud = aCertificate->mContainerName.startsWith("CLOUD\\");
    const DWORD flags = (cloud || aCertificate->mProviderType == 0)
                            ? CRYPT_ACQUIRE_CACHE_FLAG
                            : (CRYPT_ACQUIRE_CACHE_FLAG | CRYPT_ACQUIRE_SILENT_FLAG);
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE provider = 0;
    DWORD keySpec = 0;
    BOOL callerFrees = 0;
    if (!CryptAcquireCertificatePrivateKey(context, flags, nullptr, &provider, &keySpec, &callerFrees)) {
        qCritical().noquote() << QStringLiteral("Container '%1' wasn't cached. A cached key context can't be acquired. "
                                                "CryptAcquireCertificatePrivateKey failed (0x%2).")
                                     .arg(container, lastErrorText());
        forgetCachedContainer(aCertificate);
        return certificate::ContainerCachingFailed;
    }
    // Cached on the store entry's context: freeing that context releases the key as well.
    aCertificate->mCachedKeyHandle = QVariant::fromValue<quint64>(provider);

    if (aCertificate->mFlags & certificate::FlagContainerPinRequired) {
        bool known = false;
        const DWORD parameter = pinParameter(aCertificate->mKeySpec, known);
        if (!known) {
            qCritical().noquote() << QStringLiteral("Container '%1' wasn't cached. Unknown key spec.").arg(container);
            forgetCachedContainer(aCertificate);
            return certificate::ContainerCachingFailed;
        }
        // The PIN is sent as local 8-bit bytes. A null PIN becomes an empty string, so the
        // provider never gets a null buffer. The error is read right after the call, before
        // logging, and the copy is zeroed before any branch runs.
        QByteArray pin = aPin.toLocal8Bit();
        if (pin.isNull())
            pin = QByteArray("");
        const BOOL set = CryptSetProvParam(provider, parameter, reinterpret_cast<const BYTE*>(pin.constData()), 0);
        const DWORD error = set ? 0 : GetLastError();
        pin.fill('\0');
        if (!set) {
            certificate::certificateCachingRetVal result = certificate::ContainerCachingFailed;
            // A wrong PIN maps to ContainerWrongPin. Cancelled or failed extra authentication maps
            // to ContainerAccessFailed. Any other error stays ContainerCachingFailed.
            if (error == SCARD_W_WRONG_CHV) {
                qCritical().noquote() << QStringLiteral("Container '%1' wasn't cached. Wrong PIN.").arg(container);
                result = certificate::ContainerWrongPin;
            } else if (error == SCARD_W_CANCELLED_BY_USER) {
                qCritical().noquote() << QStringLiteral("Container '%1' wasn't cached. Access failed. Likely additional "
                                                        "authentication aborted. CryptSetProvParam failed (0x%2).")
                                             .arg(container, hexCode(error));
                result = certificate::ContainerAccessFailed;
            } else if (error == ERROR_INVALID_PASSWORD) {
                qCritical().noquote() << QStringLiteral("Container '%1' wasn't cached. Access failed. Likely additional "
                                                        "authentication failed. CryptSetProvParam failed (0x%2).")
                                             .arg(container, hexCode(error));
                result = certificate::ContainerAccessFailed;
            } else {
                qCritical().noquote() << QStringLiteral("Container '%1' wasn't cached. PIN can't be set for a container. "
                                                        "CryptSetProvParam failed (0x%2).")
                                             .arg(container, hexCode(error));
            }
            forgetCachedContainer(aCertificate);
            return result;
        }
    }

    // The trial runs only for a nonzero provider type, and its result is returned unchanged. A PIN
    // rejected only at signing time therefore still reaches the caller as ContainerWrongPin.
    if (aCertificate->mProviderType != 0) {
        const certificate::certificateCachingRetVal trial = checkCachedContainerPin(aCertificate);
        if (trial != certificate::ContainerCached) {
            qCritical().noquote() << QStringLiteral("Container '%1' wasn't cached. Trial signature with its key failed.")
                                         .arg(container);
            forgetCachedContainer(aCertificate);
            return trial;
        }
    }

    qDebug().noquote() << QStringLiteral("Container '%1' for certificate '%2' cached.").arg(container, subject);
    return certificate::ContainerCached;
}

// Needs both the cached context and the key handle. Non-GOST provider types and algorithms without
// a trial hash pass without signing. Otherwise the fixed probe bytes are hashed and signed with
// the cached key.
certificate::certificateCachingRetVal cspCertificateStorage::checkCachedContainerPin(certificate* aCertificate)
{
    if (!cachedContext(aCertificate) || !cachedKeyHandle(aCertificate)) {
        qCritical().noquote() << "Can't check certificate. Certificate's container not cached.";
        return certificate::ContainerCachingFailed;
    }
    const HCRYPTPROV provider = cachedKeyHandle(aCertificate);
    if (!isGostProviderType(aCertificate->mProviderType))
        return certificate::ContainerCached;
    const ALG_ID algorithm = trialHashAlgorithm(aCertificate->mKeyAlgorithmOid);
    if (!algorithm)
        return certificate::ContainerCached;

    const QString container = fromProvider8Bit(aCertificate->mContainerName);
    hashHandle hash;
    if (!CryptCreateHash(provider, algorithm, 0, 0, hash.out())) {
        qCritical().noquote() << QStringLiteral("Can't check certificate. CryptCreateHash for container '%1' failed (0x%2).")
                                     .arg(container, lastErrorText());
        return certificate::ContainerCachingFailed;
    }
    static const BYTE probe[6] = {'K', 'a', 'v', 'r', 'i', '!'};
    if (!CryptHashData(hash.get(), probe, sizeof(probe), 0)) {
        qCritical().noquote() << QStringLiteral("Can't check certificate. CryptHashData for container '%1' failed (0x%2).")
                                     .arg(container, lastErrorText());
        return certificate::ContainerCachingFailed;
    }
    // Holds the trial signature; length goes in as the buffer size and comes back as the size
    // written.
    BYTE signature[128];
    DWORD length = sizeof(signature);
    if (CryptSignHashW(hash.get(), aCertificate->mKeySpec, nullptr, 0, signature, &length))
        return certificate::ContainerCached;
    const DWORD error = GetLastError();
    if (error == SCARD_W_WRONG_CHV) {
        qCritical().noquote() << QStringLiteral("Signing operation failed, PIN incorrect. CryptSignHashW for container '%1' failed (0x%2).")
                                     .arg(container, hexCode(error));
        return certificate::ContainerWrongPin;
    }
    qCritical().noquote() << QStringLiteral("Signing operation failed. CryptSignHashW for container '%1' failed (0x%2).")
                                 .arg(container, hexCode(error));
    return certificate::ContainerCachingFailed;
}

// Returns false only when nothing is cached. Once past that check it returns true even if the PIN
// reset fails, and the destructor relies on that to clear mContainerCached.
bool cspCertificateStorage::uncacheContainerForCertificate(certificate* aCertificate)
{
    if (!cachedContext(aCertificate) || !cachedKeyHandle(aCertificate))
        return false;
    const QString subject = aCertificate->getSubjectText();
    if (aCertificate->mFlags & certificate::FlagContainerPinRequired) {
        bool known = false;
        const DWORD parameter = pinParameter(aCertificate->mKeySpec, known);
        if (!known)
            qCritical().noquote() << QStringLiteral("Certificate '%1' has unknown key spec.").arg(subject);
        // Passing a null value resets the container's PIN before the cached context and key are
        // freed.
        if (!CryptSetProvParam(cachedKeyHandle(aCertificate), parameter, nullptr, 0))
            qCritical().noquote() << QStringLiteral("Certificate '%1' wasn't clearly uncached. PIN can't be reset for a "
                                                    "container. CryptSetProvParam failed (0x%2).")
                                         .arg(subject, lastErrorText());
    }
    forgetCachedContainer(aCertificate);
    // The certificate leaves the client store only after its cached key is released.
    deleteCertificateFromStore(kClientCertificateStore, aCertificate);
    qDebug().noquote() << QStringLiteral("Container '%1' for certificate '%2' uncached.")
                              .arg(fromProvider8Bit(aCertificate->mContainerName), subject);
    return true;
}
