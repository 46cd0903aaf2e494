/*
 * Wraps one X.509 certificate as both a QObject and a QSslCertificate, and adds what Qt does not
 * expose by reading it through OpenSSL. Loading through loadFromDER or loadFromQSsl goes through
 * adopt, which copies the certificate in, sets the state, then calls parse and check. parse
 * re-decodes the DER with OpenSSL for the key algorithm, text dump, CA and self-signed bits, names
 * and caIssuers URLs. check turns the state into not-yet-valid, expired or valid by the clock, and
 * listeners hear of state changes through certificateStateUpdated. Private-key access goes through
 * cacheContainer and uncacheContainer, which either delegate to the origin storage or, for
 * conventional storages, decrypt the stored PEM key with the PIN.
 */
#include "certificate.h"

#include "certificatestorage.h"
#include "memorybio.h"
#include "logger.h"

#include <QRegularExpression>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "certificatestoragesthread.h"
#include "conventionalcertificatestorage.h"

namespace {

// XN_FLAG_ONELINE without ASN1_STRFLGS_ESC_MSB: one line, UTF-8 kept as it is.
constexpr unsigned long kNameFlags = 0x82031bUL;

// Prefix for debug lines, naming the object by its address zero-padded to 16 hex digits; an object
// at 0x1a2b gives "CRTx0000000000001a2b ".
QString certificateTag(const void* aObject)
{
    return QStringLiteral("CRTx%1 ").arg(quintptr(aObject), 16, 16, QLatin1Char('0'));
}

// The key algorithm comes from the public-key NID, never from QSslCertificate::publicKey(),
// which crashes on a key OpenSSL cannot load (a GOST key without the engine).
QSsl::KeyAlgorithm keyAlgorithmFromNid(int aNid)
{
    // RSA-PSS keys map to Rsa as well; every NID not listed, GOST ones included, becomes Opaque.
    switch (aNid) {
    case NID_rsaEncryption:
    case NID_rsassaPss:
        return QSsl::Rsa;
    case NID_dsa:
        return QSsl::Dsa;
    case NID_X9_62_id_ecPublicKey:
        return QSsl::Ec;
    case NID_dhKeyAgreement:
        return QSsl::Dh;
    default:
        return QSsl::Opaque;
    }
}

// Encodes a name to DER in two passes: the first call with a null buffer only measures, the second
// writes into the sized array and advances out. Any failure gives an empty array, which callers
// treat as "keep the old value".
QByteArray encodeName(const X509_NAME* aName)
{
    int length = i2d_X509_NAME(aName, nullptr);
    if (length <= 0)
        return QByteArray();
    QByteArray der(length, Qt::Uninitialized);
    unsigned char* out = reinterpret_cast<unsigned char*>(der.data());
    if (i2d_X509_NAME(aName, &out) <= 0)
        return QByteArray();
    return der;
}

}

// False when no global logger exists, so the debug macros stay silent before it is set up.
bool isCertificateDebugEnabled()
{
    Logger* logger = Logger::globalInstance();
    return logger && logger->isEnabledCertificateDebug;
}

// Uses this for the tag, so it works only inside certificate members; the text argument is built
// only when debugging is on.
#define CERT_DEBUG(text)                                                             \
    do {                                                                             \
        if (isCertificateDebugEnabled())                                             \
            qDebug().noquote() << (certificateTag(this) + (text));                   \
    } while (0)

// The base starts from empty PEM, so the object is null and in StateNew until a load. The cached
// context and key handle start as a typed null pointer and a zero int so readers get a value of
// the expected type.
certificate::certificate(QObject* parent)
    : QObject(parent), QSslCertificate(QByteArray(), QSsl::Pem)
{
    mCachedCertContext = QVariant::fromValue(static_cast<void*>(nullptr));
    mCachedKeyHandle = QVariant(int(0));
    emit certificateStateUpdated(this);
}

certificate::~certificate()
{
    if (!isNull())
        CERT_DEBUG(QStringLiteral("Freeing '") + getSubjectText() + QStringLiteral("' certificate from ") + mOrigin);
    else
        CERT_DEBUG(QStringLiteral("Freeing unparsed certificate from ") + mOrigin);
}

// aAlwaysEmit forces the signal even when the state is unchanged, so a reload of the same
// certificate is still announced.
void certificate::setState(quint8 aState, bool aAlwaysEmit)
{
    quint8 old = mState;
    mState = aState;
    if (aAlwaysEmit || old != aState)
        emit certificateStateUpdated(this);
}

bool certificate::loadFromDER(QByteArray aDer)
{
    // Only the first of the certificates fromData returns is taken; empty or undecodable input
    // marks the object null and announces it.
    const QList<QSslCertificate> decoded = QSslCertificate::fromData(aDer, QSsl::Der);
    if (decoded.isEmpty()) {
        CERT_DEBUG(QStringLiteral("Can't load certificate from DER form."));
        setState(StateNull, true);
        return false;
    }
    return adopt(decoded.first());
}

bool certificate::loadFromQSsl(const QSslCertificate& aCertificate)
{
    // A null certificate is taken too, and is no failure here.
    adopt(aCertificate);
    return true;
}

// Takes aCertificate as this one's content and works out what it is; false when it is null.
bool certificate::adopt(const QSslCertificate& aCertificate)
{
    // Replaces only the QSslCertificate part; storage, container and flag fields keep their
    // values.
    static_cast<QSslCertificate&>(*this) = aCertificate;
    if (isNull()) {
        setState(StateNull, true);
        return false;
    }
    // Loaded is announced before parse and check run; check then moves the state on to 3, 4 or 7.
    setState(StateLoaded, true);
    CERT_DEBUG(QStringLiteral("Certificate '") + getSubjectText() + QStringLiteral("' loaded successfully from ") + mOrigin);
    parse();
    check();
    return true;
}

void certificate::setOriginStorage(certificateStorage* aStorage)
{
    mOriginStorage = aStorage;
    if (aStorage)
        connect(this, &certificate::certificateDeletionRequested, aStorage, &certificateStorage::deleteCertificate);
}

// Re-decodes this certificate's own DER with OpenSSL to reach fields QSslCertificate does not
// expose. Returns false only when that decoding fails, leaving every parsed field as it was.
bool certificate::parse()
{
    const QByteArray der = toDer();
    const unsigned char* in = reinterpret_cast<const unsigned char*>(der.constData());
    X509* x509 = der.isEmpty() ? nullptr : d2i_X509(nullptr, &in, der.size());
    if (!x509) {
        ERR_clear_error();
        return false;
    }

    // Only the algorithm identifier is read: OpenSSL without a GOST engine cannot load GOST
    // keys, but their algorithm is still known here.
    X509_PUBKEY* publicKey = X509_get_X509_PUBKEY(x509);
    ASN1_OBJECT* algorithm = nullptr;
    if (publicKey && X509_PUBKEY_get0_param(&algorithm, nullptr, nullptr, nullptr, publicKey) == 1 && algorithm) {
        mPublicKeyNid = OBJ_obj2nid(algorithm);
        const char* longName = OBJ_nid2ln(mPublicKeyNid);
        mPublicKeyAlgorithmName = longName ? QString::fromUtf8(longName) : QString(QLatin1String(""));
    }

    // The full text dump, with names in the one-line form and unknown extensions parsed, becomes
    // mCertificateText; an empty dump keeps the previous text.
    if (BIO* bio = BIO_new(BIO_s_mem())) {
        X509_print_ex(bio, x509, kNameFlags, X509V3_EXT_PARSE_UNKNOWN);
        const QByteArray text = memoryBioContents(bio);
        BIO_free(bio);
        if (!text.isEmpty()) {
            // The lines OpenSSL writes into the dump for a public key it cannot load.
            static const QRegularExpression unsupported(QStringLiteral("^.*:unsupported algorithm:.*(\\n|$)"),
                                                        QRegularExpression::MultilineOption);
            static const QRegularExpression unableToLoad(QStringLiteral("^.*Unable to load Public Key.*(\\n|$)"),
                                                         QRegularExpression::MultilineOption);
            static const QRegularExpression decodeError(
                QStringLiteral("^.*:digital envelope routines:X509_PUBKEY_get0:decode error:.*(\\n|$)"),
                QRegularExpression::MultilineOption);
            // The patterns are multiline and take the trailing newline, so each matching line is
            // removed whole rather than left blank.
            mCertificateText = QString::fromUtf8(text);
            mCertificateText.remove(unsupported);
            mCertificateText.remove(unableToLoad);
            mCertificateText.remove(decodeError);
        }
    }

    CERT_DEBUG(QStringLiteral("Parsing certificate:\n") + mCertificateText);

    // Flag bits are only set here, never cleared.
    if (auto* constraints = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(x509, NID_basic_constraints, nullptr, nullptr))) {
        if (constraints->ca)
            mFlags |= FlagCa;
        BASIC_CONSTRAINTS_free(constraints);
    }

    const X509_NAME* subject = X509_get_subject_name(x509);
    const X509_NAME* issuer = X509_get_issuer_name(x509);
    QByteArray subjectDer = encodeName(subject);
    if (!subjectDer.isEmpty())
        mSubjectDer = subjectDer;
    // Still the only call that gives the certificate-type bits; deprecated in OpenSSL 3.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    mCertificateType = X509_certificate_type(x509, nullptr);
#pragma GCC diagnostic pop
    QByteArray issuerDer = encodeName(issuer);
    if (!issuerDer.isEmpty())
        mIssuerDer = issuerDer;
    // Self-signed is decided by subject and issuer names being equal, not by checking the
    // signature.
    if (X509_NAME_cmp(subject, issuer) == 0)
        mFlags |= FlagSelfSigned;

    if (auto* access = static_cast<AUTHORITY_INFO_ACCESS*>(X509_get_ext_d2i(x509, NID_info_access, nullptr, nullptr))) {
        // Only caIssuers entries whose location is a URI are kept; they are appended to whatever
        // the list already holds.
        for (int i = 0; i < sk_ACCESS_DESCRIPTION_num(access); ++i) {
            const ACCESS_DESCRIPTION* description = sk_ACCESS_DESCRIPTION_value(access, i);
            if (!description || OBJ_obj2nid(description->method) != NID_ad_ca_issuers || !description->location
                || description->location->type != GEN_URI)
                continue;
            const ASN1_IA5STRING* uri = description->location->d.uniformResourceIdentifier;
            if (uri && uri->data && uri->length > 0)
                mCaIssuersUrls.append(QByteArray(reinterpret_cast<const char*>(uri->data), uri->length));
        }
        AUTHORITY_INFO_ACCESS_free(access);
    }

    X509_free(x509);
    // A key OpenSSL could not decode leaves errors behind; they must not surface in a later
    // unrelated error report.
    ERR_clear_error();
    return true;
}

bool certificate::check()
{
    // Nothing loaded has no validity window; a certificate in 6 leaves it only by a later
    // successful load.
    if (isNull())
        return false;
    const quint8 old = mState;
    // Not-yet-valid is tested first, so a certificate whose notBefore is tomorrow reads 3 even if
    // its key expiry has passed. Unlike adopt, the signal here is sent only on a change.
    if (QDateTime::currentDateTimeUtc() < effectiveDate()) {
        mState = StateNotYetValid;
        if (old != StateNotYetValid)
            emit certificateStateUpdated(this);
        CERT_DEBUG(QStringLiteral("Certificate not yet valid"));
        return false;
    }
    // A set mKeyExpiry shortens the window: with notAfter next year and a key expiry of yesterday
    // the state is 4.
    if (expiryDate() < QDateTime::currentDateTimeUtc()
        || (!mKeyExpiry.isNull() && mKeyExpiry < QDateTime::currentDateTimeUtc())) {
        mState = StateExpired;
        if (old != StateExpired)
            emit certificateStateUpdated(this);
        CERT_DEBUG(QStringLiteral("Certificate expired"));
        return false;
    }
    mState = StateValid;
    if (old != StateValid)
        emit certificateStateUpdated(this);
    CERT_DEBUG(QStringLiteral("Certificate valid"));
    return true;
}

// True for exactly three public-key NIDs, as read by parse; the 0 left before a successful parse
// gives false.
bool certificate::isGost() const
{
    return mPublicKeyNid == 811 || mPublicKeyNid == 979 || mPublicKeyNid == 980;
}

QString certificate::getSubjectText() const
{
    // The free function takes a non-const pointer, so the base part is copied first.
    QSslCertificate base = *this;
    return ::getSubjectText(&base);
}

// Decodes a DER-encoded name, such as mIssuerDer, and prints it in the same one-line form as the
// certificate dump; empty when the input is empty or does not decode.
QString certificate::decodeIssuerText(QByteArray aDerName)
{
    const unsigned char* in = reinterpret_cast<const unsigned char*>(aDerName.constData());
    X509_NAME* name = aDerName.isEmpty() ? nullptr : d2i_X509_NAME(nullptr, &in, aDerName.size());
    if (!name) {
        ERR_clear_error();
        return QString();
    }
    QString text;
    if (BIO* bio = BIO_new(BIO_s_mem())) {
        X509_NAME_print_ex(bio, name, 0, kNameFlags);
        const QByteArray printed = memoryBioContents(bio);
        if (!printed.isEmpty())
            text = QString::fromUtf8(printed);
        BIO_free(bio);
    }
    X509_NAME_free(name);
    return text;
}

QSslKey certificate::getCachedPrivateKey() const
{
    // Gives a null key unless cacheContainer has succeeded and uncacheContainer has not run since.
    return mContainerCached ? mCachedPrivateKey : QSslKey();
}

certificate::certificateCachingRetVal certificate::cacheContainer(QString& aPin)
{
    if (mContainerCached)
        return ContainerCached;
    // CSP-based storages keep the key themselves: a certificate with no container name but a
    // provider type counts as cached without asking the storage and without setting
    // mContainerCached.
    if (certificateStoragesThread::isCSPBasedStorage()) {
        if (mContainerName.isNull() && mProviderType != 0)
            return ContainerCached;
        if (!mOriginStorage)
            return ContainerCachingFailed;
        // Any non-success code from the storage, such as a wrong PIN or an access failure, is
        // passed back unchanged and leaves the certificate uncached.
        certificateCachingRetVal result = mOriginStorage->cacheContainerForCertificate(this, aPin);
        if (result != ContainerCached)
            return result;
        mContainerCached = true;
        return ContainerCached;
    }

    // Otherwise only a conventional storage can check the PIN; a missing or deleted storage gives
    // failure.
    auto* storage = qobject_cast<conventionalCertificateStorage*>(mOriginStorage.data());
    if (!storage)
        return ContainerCachingFailed;
    certificateCachingRetVal result = storage->checkCertificatePIN(this, aPin);
    if (result != ContainerCached)
        return result;
    // The PIN doubles as the passphrase of the stored PEM key; a key that fails to decrypt, or
    // whose algorithm Qt cannot load, is null and gives failure.
    QSslKey key(mPrivateKeyPem, keyAlgorithmFromNid(mPublicKeyNid), QSsl::Pem, QSsl::PrivateKey, aPin.toUtf8());
    if (key.isNull())
        return ContainerCachingFailed;
    mCachedPrivateKey = key;
    mContainerCached = true;
    return ContainerCached;
}

bool certificate::uncacheContainer()
{
    if (!mContainerCached)
        return true;
    // Conventional storages only need the decrypted key dropped.
    if (!certificateStoragesThread::isCSPBasedStorage()) {
        mCachedPrivateKey = QSslKey();
        mContainerCached = false;
        return true;
    }
    // As in cacheContainer, no container name means nothing is held and mContainerCached stays as
    // it is. A failing or missing storage returns false and keeps the certificate marked cached.
    if (mContainerName.isNull())
        return true;
    if (!mOriginStorage || !mOriginStorage->uncacheContainerForCertificate(this))
        return false;
    mContainerCached = false;
    return true;
}

// Takes the PIN by value because cacheContainer needs a modifiable reference; the outcome travels
// only through containerCached.
void certificate::cacheContainerAsync(QString aContainerPin)
{
    emit containerCached(cacheContainer(aContainerPin));
}

QString getSubjectText(QSslCertificate* aCertificate)
{
    if (!aCertificate || aCertificate->isNull())
        return QString();
    return distinguishedNameText([aCertificate](QSslCertificate::SubjectInfo aInfo) {
        return aCertificate->subjectInfo(aInfo);
    });
}

// Attributes come out in a fixed order (CN, O, OU, L, ST, C, Email), each value with its own
// prefix, and attributes with no values are skipped; with CN "A", O "B" and OUs "x" and "y" the
// result is "CN=A, O=B, OU=x, OU=y".
QString distinguishedNameText(const std::function<QStringList(QSslCertificate::SubjectInfo)>& aEntries)
{
    static const struct {
        QSslCertificate::SubjectInfo info;
        const char* prefix;
    } fields[] = {
        {QSslCertificate::CommonName, "CN="},
        {QSslCertificate::Organization, "O="},
        {QSslCertificate::OrganizationalUnitName, "OU="},
        {QSslCertificate::LocalityName, "L="},
        {QSslCertificate::StateOrProvinceName, "ST="},
        {QSslCertificate::CountryName, "C="},
        {QSslCertificate::EmailAddress, "Email="},
    };
    QStringList items;
    for (const auto& field : fields) {
        const QStringList values = aEntries(field.info);
        for (const QString& value : values)
            items.append(QLatin1String(field.prefix) + value);
    }
    return items.join(QStringLiteral(", "));
}

QString qOSslErr()
{
    // Decoded as Latin-1; an allocation failure gives empty text and leaves the queue as it is.
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio)
        return QString();
    ERR_print_errors(bio);
    const QString text = QString::fromLatin1(memoryBioContents(bio));
    BIO_free(bio);
    return text;
}
