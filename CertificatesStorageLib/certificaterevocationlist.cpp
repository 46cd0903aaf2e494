/*
 * Holds one X.509 CRL as an owned OpenSSL X509_CRL plus its DER and PEM encodings, and tracks
 * whether it can be used now. A DER load, direct or from a network reply, decodes, writes PEM,
 * then parses and checks at once. A PEM load decodes, derives DER and defers parsing to onLoaded
 * through a queued call, so its state stays loaded until the event loop runs. parse reads version,
 * signature algorithm, issuer attributes and the update window, and checkTimeConstraints maps that
 * window onto not-yet-valid, expired or valid. Listeners learn of state changes through
 * certificateRevocationListStateUpdated and wait on it for a final state.
 */
#include "certificaterevocationlist.h"

#include "certificate.h"
#include "memorybio.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>

namespace {

constexpr unsigned long kNameFlags = 0x82031bUL;

// Unlike the certificate tag the address is not padded: an object at 0x1a2b gives "CRLx1a2b ".
QString crlTag(const void* aObject)
{
    return QStringLiteral("CRLx%1 ").arg(quintptr(aObject), 0, 16);
}

}

// Uses this for the tag, so it works only in members; level is qDebug or qCritical, and critical
// messages too appear only when certificate debugging is on.
#define CRL_LOG(level, text)                                                   \
    do {                                                                       \
        if (isCertificateDebugEnabled())                                       \
            level().noquote() << (crlTag(this) + (text));                      \
    } while (0)
#define CRL_DEBUG(text) CRL_LOG(qDebug, text)
#define CRL_CRITICAL(text) CRL_LOG(qCritical, text)

certificateRevocationList::certificateRevocationList(QObject* parent) : QObject(parent)
{
    emit certificateRevocationListStateUpdated(this);
}

// In this file mIssuerInfo is set only by parse, so an empty map marks a CRL never parsed.
certificateRevocationList::~certificateRevocationList()
{
    if (!mIssuerInfo.isEmpty())
        CRL_DEBUG(QStringLiteral("Freeing '") + getIssuerText() + QStringLiteral("' certificate revocation list from ") + mOrigin);
    else
        CRL_DEBUG(QStringLiteral("Freeing unparsed certificate revocation list from ") + mOrigin);
    releaseCrl();
}

// Leaves mCrl null so a second release or a later load sees no CRL; X509_CRL_free accepts null.
void certificateRevocationList::releaseCrl()
{
    X509_CRL_free(mCrl);
    mCrl = nullptr;
}

// Always announces, even when the state is unchanged.
void certificateRevocationList::setState(quint8 aState)
{
    mState = aState;
    emit certificateRevocationListStateUpdated(this);
}

bool certificateRevocationList::loadFromDER(QByteArray& aDer)
{
    // mDer is kept even when decoding fails, while mCrl is null, so parse later refuses it through
    // the mCrl test.
    mDer = aDer;
    // A record loaded twice must not leak its first CRL.
    releaseCrl();
    const unsigned char* in = reinterpret_cast<const unsigned char*>(mDer.constData());
    mCrl = mDer.isEmpty() ? nullptr : d2i_X509_CRL(nullptr, &in, mDer.size());
    if (!mCrl) {
        ERR_clear_error();
        CRL_CRITICAL(QStringLiteral("Can't load certificate revocation list from binary form. d2i_X509_CRL failed"));
        setState(StateFailed);
        return false;
    }

    // The PEM text is written from the decoded CRL, not from the input, so mPem matches mCrl. The
    // error is logged only when OpenSSL queued one; BIO_free accepts a null BIO.
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio || !PEM_write_bio_X509_CRL(bio, mCrl)) {
        if (ERR_peek_error())
            CRL_CRITICAL(QStringLiteral("Can't write certificate revocation list as PEM text '%1'. PEM_write_bio_X509() failed (%2).\n")
                             .arg(mOrigin, qOSslErr()));
        BIO_free(bio);
        setState(StateFailed);
        return false;
    }
    mPem = memoryBioContents(bio);
    BIO_free(bio);

    // Unlike the PEM path, parse and check run before this returns.
    setState(StateLoaded);
    parse();
    check();
    CRL_DEBUG(QStringLiteral("Loaded certificate revocation list issued by '") + getIssuerText() + QStringLiteral("'"));
    return true;
}

bool certificateRevocationList::loadFromPEM(QByteArray& aPem)
{
    // The BIO reads mPem's buffer directly and is freed before mPem can change.
    mPem = aPem;
    releaseCrl();
    BIO* bio = BIO_new_mem_buf(mPem.constData(), int(mPem.size()));
    mCrl = bio ? PEM_read_bio_X509_CRL(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (!mCrl) {
        CRL_CRITICAL(QStringLiteral("Can't open certificate revocation list PEM text '%1'. PEM_read_bio_X509_CRL() failed (%2).\n")
                         .arg(mOrigin, qOSslErr()));
        ERR_clear_error();
        setState(StateFailed);
        return false;
    }

    // DER is derived in two passes: the first call only measures, the second writes into the sized
    // array through a copy of the pointer, which i2d advances.
    int length = i2d_X509_CRL(mCrl, nullptr);
    if (length <= 0) {
        CRL_CRITICAL(QStringLiteral("Can't process certificate revocation list gathered from PEM text of '%1'. First i2d_X509_CRL() failed (%2).\n")
                         .arg(mOrigin, qOSslErr()));
        setState(StateFailed);
        return false;
    }
    QByteArray der(length, Qt::Uninitialized);
    unsigned char* out = reinterpret_cast<unsigned char*>(der.data());
    if (i2d_X509_CRL(mCrl, &out) < 1) {
        CRL_CRITICAL(QStringLiteral("Can't process certificate revocation list gathered from PEM text of '%1'. Second i2d_X509_CRL() failed (%2).\n")
                         .arg(mOrigin, qOSslErr()));
        setState(StateFailed);
        return false;
    }

    mDer = der;
    setState(StateLoaded);
    // Parsing is deferred to the event loop, so callers see StateLoaded on return and must wait
    // for the signal sent after onLoaded.
    QMetaObject::invokeMethod(this, "onLoaded", Qt::QueuedConnection);
    return true;
}

bool certificateRevocationList::parse()
{
    // Failed is set without a signal; only the success path announces, through setState.
    mState = StateFailed;
    if (mDer.isEmpty() || !mCrl)
        return false;

    CRL_DEBUG(QStringLiteral("Parsing certificate revocation list:\n") + getText());

    // The stored version is one-based: an encoded value of 1 gives "2".
    mVersion = QByteArray::number(qlonglong(X509_CRL_get_version(mCrl)) + 1);
    mSignatureNid = X509_CRL_get_signature_nid(mCrl);
    const char* longName = OBJ_nid2ln(mSignatureNid);
    mSignatureAlgorithmName = longName ? QString::fromUtf8(longName) : QString();

    QMultiMap<QByteArray, QString> issuer;
    const X509_NAME* name = X509_CRL_get_issuer(mCrl);
    // Keys are OpenSSL short names such as CN or O, matching subjectInfoToString, and repeated
    // attributes stay as separate entries. A value that does not convert to UTF-8 is stored as an
    // empty string so the attribute still appears.
    for (int i = 0; name && i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        unsigned char* utf8 = nullptr;
        int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
        QString value;
        if (length >= 0 && utf8)
            value = QString::fromUtf8(reinterpret_cast<const char*>(utf8), length);
        else
            ERR_clear_error();
        OPENSSL_free(utf8);
        issuer.insert(asn1ObjectName(X509_NAME_ENTRY_get_object(entry)), value);
    }
    mIssuerInfo = issuer;

    mThisUpdate = dateTimeFromASN1(X509_CRL_get0_lastUpdate(mCrl));
    if (mThisUpdate.isNull())
        CRL_CRITICAL(QStringLiteral("Parsing of CRL ThisUpdate field failed"));
    mNextUpdate = dateTimeFromASN1(X509_CRL_get0_nextUpdate(mCrl));
    if (mNextUpdate.isNull())
        CRL_CRITICAL(QStringLiteral("Parsing of CRL NextUpdate field failed"));

    // A null fetch time skips this test, so a CRL not fetched over the network is never refused
    // here.
    if (!mFetchTime.isNull() && mNextUpdate < mFetchTime) {
        CRL_CRITICAL(QStringLiteral("CRL looks to be outdated during fetch time already (probably clock skew), block usage of dependent certificates completely"));
        return false;
    }

    setState(StateParsed);
    CRL_DEBUG(QStringLiteral("Parsed successfully"));
    return true;
}

bool certificateRevocationList::check()
{
    checkTimeConstraints();
    return true;
}

// Expiry outranks not-yet-valid: with now before thisUpdate and also after nextUpdate the state is
// 5, while thisUpdate yesterday and nextUpdate next week give 8. Each branch announces only when
// the state differs from the one at entry.
void certificateRevocationList::checkTimeConstraints()
{
    // A CRL that never decoded has no window: its null dates would read as expired and hide
    // the failure (7) or the failed download (9).
    if (!mCrl)
        return;
    const quint8 old = mState;
    // Decided from this call's own comparison: a CRL found not yet valid earlier must still
    // become valid once its thisUpdate has come.
    bool notYetValid = false;
    if (QDateTime::currentDateTimeUtc() < mThisUpdate) {
        notYetValid = true;
        if (mState != StateNotYetValid) {
            CRL_DEBUG(QStringLiteral("Certificate revocation list not yet valid"));
            mState = StateNotYetValid;
            if (old != StateNotYetValid)
                emit certificateRevocationListStateUpdated(this);
        }
    }
    // Overrides a not-yet-valid result from just above and returns early.
    if (mNextUpdate < QDateTime::currentDateTimeUtc()) {
        if (mState != StateExpired) {
            CRL_DEBUG(QStringLiteral("Certificate revocation list expired"));
            mState = StateExpired;
            if (old != StateExpired)
                emit certificateRevocationListStateUpdated(this);
        }
        return;
    }
    if (notYetValid)
        return;
    // Reached only when thisUpdate <= now <= nextUpdate; a parsed CRL moves from 3 to 8 here.
    CRL_DEBUG(QStringLiteral("Certificate revocation list become valid"));
    mState = StateValid;
    if (old != StateValid)
        emit certificateRevocationListStateUpdated(this);
}

// Target of the queued call from loadFromPEM.
void certificateRevocationList::onLoaded()
{
    if (parse()) {
        // Bundles are loaded from PEM: without the window check they would stop in state 3
        // and the CRL model would never report its CRLs loaded.
        onParsed();
        return;
    }
    CRL_CRITICAL(QStringLiteral("Parsing of certificate revocation list failed (") + mOrigin + QStringLiteral(")"));
    // parse() leaves its failure unannounced; the model waits for a final state.
    emit certificateRevocationListStateUpdated(this);
}

// Runs the window check, which moves a parsed CRL out of state 3.
void certificateRevocationList::onParsed()
{
    check();
}

// A null reply is ignored with no state change. On success the body goes through the DER path, so
// a body that is not a CRL ends in StateFailed, not StateDownloadFailed.
void certificateRevocationList::onUrlFetched(QNetworkReply* aReply)
{
    if (!aReply)
        return;
    if (aReply->error() == QNetworkReply::NoError) {
        QByteArray data = aReply->readAll();
        CRL_DEBUG(QStringLiteral("Loaded certificate revocation list of ") + QString::number(data.size())
                  + QStringLiteral(" bytes long from '") + mOrigin + QStringLiteral("' remote location"));
        loadFromDER(data);
    } else {
        CRL_CRITICAL(QStringLiteral("Unable to load certificate revocation list from (") + mOrigin
                     + QStringLiteral(") because of error (") + aReply->errorString() + QStringLiteral(")"));
        setState(StateDownloadFailed);
    }
    // Stamped after the load, so the parse inside loadFromDER still sees the previous fetch time.
    mFetchTime = QDateTime::currentDateTimeUtc();
    // The reply's manager is scheduled for deletion after each reply, so a manager shared with
    // other requests would go too.
    if (QNetworkAccessManager* manager = aReply->manager())
        manager->deleteLater();
}

// Builds a readable dump; for an encoded version 0 the header reads "Version 1 (0x0)". A null mCrl
// or a failed allocation gives empty text.
QString certificateRevocationList::getText() const
{
    if (!mCrl)
        return QString();
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio)
        return QString();

    const long version = X509_CRL_get_version(mCrl);
    if (version == 0 || version == 1)
        BIO_printf(bio, "%8sVersion %ld (0x%lx)\n", "", version + 1, static_cast<unsigned long>(version));
    else
        BIO_printf(bio, "%8sVersion unknown (%ld)\n", "", version);

    const X509_ALGOR* algorithm = nullptr;
    const ASN1_BIT_STRING* signature = nullptr;
    X509_CRL_get0_signature(mCrl, &signature, &algorithm);
    // Printed first with a null signature for the algorithm line, then again at the end with the
    // signature bytes.
    X509_signature_print(bio, algorithm, nullptr);

    BIO_printf(bio, "%8sIssuer: ", "");
    X509_NAME_print_ex(bio, X509_CRL_get_issuer(mCrl), 0, kNameFlags);
    BIO_printf(bio, "\n%8sLast Update: ", "");
    ASN1_TIME_print(bio, X509_CRL_get0_lastUpdate(mCrl));
    BIO_printf(bio, "\n%8sNext Update: ", "");
    // nextUpdate is optional in a CRL, hence NONE.
    if (X509_CRL_get0_nextUpdate(mCrl))
        ASN1_TIME_print(bio, X509_CRL_get0_nextUpdate(mCrl));
    else
        BIO_printf(bio, "NONE");
    BIO_printf(bio, "\n");

    X509V3_extensions_print(bio, "CRL extensions", X509_CRL_get0_extensions(mCrl), 0, 8);

    STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(mCrl);
    if (sk_X509_REVOKED_num(revoked) > 0)
        BIO_printf(bio, "Revoked Certificates:\n");
    else
        BIO_printf(bio, "No Revoked Certificates.\n");
    for (int i = 0; i < sk_X509_REVOKED_num(revoked); ++i) {
        const X509_REVOKED* entry = sk_X509_REVOKED_value(revoked, i);
        BIO_printf(bio, "    Serial Number: ");
        i2a_ASN1_INTEGER(bio, X509_REVOKED_get0_serialNumber(entry));
        BIO_printf(bio, "\n        Revocation Date: ");
        ASN1_TIME_print(bio, X509_REVOKED_get0_revocationDate(entry));
        BIO_printf(bio, "\n");
        X509V3_extensions_print(bio, "CRL entry extensions", X509_REVOKED_get0_extensions(entry),
                                X509V3_EXT_PARSE_UNKNOWN, 8);
    }
    X509_signature_print(bio, algorithm, signature);

    const QString text = QString::fromUtf8(memoryBioContents(bio));
    BIO_free(bio);
    return text;
}

QString certificateRevocationList::getIssuerText() const
{
    return distinguishedNameText([this](QSslCertificate::SubjectInfo aInfo) { return issuerInfo(aInfo); });
}

QList<QString> certificateRevocationList::issuerInfo(QSslCertificate::SubjectInfo aInfo) const
{
    return issuerInfo(subjectInfoToString(aInfo));
}

QList<QString> certificateRevocationList::issuerInfo(const QByteArray& aAttribute) const
{
    return mIssuerInfo.values(aAttribute);
}

// Maps Qt attribute selectors to the short names parse uses as keys; any selector not listed gives
// an empty key.
QByteArray certificateRevocationList::subjectInfoToString(QSslCertificate::SubjectInfo aInfo)
{
    switch (aInfo) {
    case QSslCertificate::Organization: return QByteArrayLiteral("O");
    case QSslCertificate::CommonName: return QByteArrayLiteral("CN");
    case QSslCertificate::LocalityName: return QByteArrayLiteral("L");
    case QSslCertificate::OrganizationalUnitName: return QByteArrayLiteral("OU");
    case QSslCertificate::CountryName: return QByteArrayLiteral("C");
    case QSslCertificate::StateOrProvinceName: return QByteArrayLiteral("ST");
    case QSslCertificate::DistinguishedNameQualifier: return QByteArrayLiteral("dnQualifier");
    case QSslCertificate::SerialNumber: return QByteArrayLiteral("serialNumber");
    case QSslCertificate::EmailAddress: return QByteArrayLiteral("emailAddress");
    }
    return QByteArray();
}

QDateTime dateTimeFromASN1(const ASN1_TIME* aTime)
{
    // A null time converts to the current time: a CRL without nextUpdate gets the moment of
    // parsing as its nextUpdate.
    struct tm converted;
    std::memset(&converted, 0, sizeof converted);
    // Any conversion failure yields a null QDateTime, which parse logs as a failed field; the
    // fields are read as UTC.
    if (ASN1_TIME_to_tm(aTime, &converted) != 1)
        return QDateTime();
    return QDateTime(QDate(converted.tm_year + 1900, converted.tm_mon + 1, converted.tm_mday),
                     QTime(converted.tm_hour, converted.tm_min, converted.tm_sec, 0), Qt::UTC);
}

QByteArray asn1ObjectId(const ASN1_OBJECT* aObject)
{
    // OBJ_obj2txt returns the full length even when the text was cut to fit, so the copy is capped
    // at 79: an identifier of 100 characters keeps its first 79.
    char buffer[80];
    int length = OBJ_obj2txt(buffer, sizeof buffer, aObject, 1);
    if (length <= 0)
        return QByteArray();
    return QByteArray(buffer, qMin(length, int(sizeof buffer) - 1));
}

QByteArray asn1ObjectName(const ASN1_OBJECT* aObject)
{
    // Unknown identifiers, and known ones without a short name, fall back to the dotted form.
    int nid = OBJ_obj2nid(aObject);
    if (nid != NID_undef) {
        if (const char* shortName = OBJ_nid2sn(nid))
            return QByteArray(shortName);
    }
    return asn1ObjectId(aObject);
}
