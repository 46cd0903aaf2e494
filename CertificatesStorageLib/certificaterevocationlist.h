#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMultiMap>
#include <QObject>
#include <QSharedPointer>
#include <QSslCertificate>
#include <QString>

#include <openssl/types.h>

class QNetworkReply;

// The client's record of one X.509 CRL: its encodings, issuer attributes, validity window
// (thisUpdate to nextUpdate) and a state byte saying whether it can be relied on now.
// Shared as sharedCRL between the storage, the CRL model and the session.
class certificateRevocationList : public QObject
{
    Q_OBJECT

public:
    // Values of mState.
    enum : quint8 {
        StateNew = 1,
        StateLoaded = 2,
        StateParsed = 3,
        StateNotYetValid = 4,
        StateExpired = 5,
        StateFailed = 7,
        StateValid = 8,
        StateDownloadFailed = 9
    };

    explicit certificateRevocationList(QObject* parent = nullptr);
    ~certificateRevocationList() override;

    bool loadFromDER(QByteArray& aDer);
    bool loadFromPEM(QByteArray& aPem);
    bool parse();
    bool check();

    QString getText() const;
    QString getIssuerText() const;
    QList<QString> issuerInfo(QSslCertificate::SubjectInfo aInfo) const;
    QList<QString> issuerInfo(const QByteArray& aAttribute) const;
    static QByteArray subjectInfoToString(QSslCertificate::SubjectInfo aInfo);

public slots:
    void checkTimeConstraints();
    void onLoaded();
    void onParsed();
    void onUrlFetched(QNetworkReply* aReply);

signals:
    void certificateRevocationListStateUpdated(certificateRevocationList* aCrl);

public:
    QByteArray mVersion;
    QMultiMap<QByteArray, QString> mIssuerInfo;
    QDateTime mNextUpdate;
    QDateTime mThisUpdate;
    X509_CRL* mCrl = nullptr;
    quint8 mNotifyFlags = 0;
    quint8 mState = StateNew;
    QString mOrigin;
    QByteArray mDer;
    QByteArray mPem;
    int mSignatureNid = 0;
    QString mSignatureAlgorithmName;
    QDateTime mFetchTime;

private:
    void setState(quint8 aState);
    void releaseCrl();
};

typedef QSharedPointer<certificateRevocationList> sharedCRL;

// An OpenSSL ASN.1 time as a UTC date and time; null when it does not convert.
QDateTime dateTimeFromASN1(const ASN1_TIME* aTime);
// Dotted numeric form of an object identifier.
QByteArray asn1ObjectId(const ASN1_OBJECT* aObject);
// OpenSSL short name of an object identifier, or its dotted form when it has none.
QByteArray asn1ObjectName(const ASN1_OBJECT* aObject);
