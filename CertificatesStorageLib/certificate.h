#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSharedPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QVariant>

#include <functional>

class certificateStorage;

// Lets a cast by class name answer "QSslCertificate" with the certificate base.
Q_DECLARE_INTERFACE(QSslCertificate, "QSslCertificate")

// The client's record of one X.509 certificate: a framework object (signals, thread
// affinity) and a QSslCertificate at once, so it can be handed to the network framework
// wherever a certificate is expected. Shared as sharedCertificate between the storage that
// made it, the models and the session.
class certificate : public QObject, public QSslCertificate
{
    Q_OBJECT
    Q_INTERFACES(QSslCertificate)

public:
    // Numbers are fixed: the storages and the console driver act on them.
    enum certificateCachingRetVal {
        ContainerCached = 0,
        ContainerWrongPin = 1,
        ContainerAccessFailed = 2,
        ContainerCachingFailed = 4
    };
    Q_ENUM(certificateCachingRetVal)

    enum tKeyType {
        KeyTypeRSA = 1,
        KeyTypeGost2001 = 3,
        KeyTypeGost2012 = 4
    };
    Q_ENUM(tKeyType)

    // Bits of mFlags.
    enum : quint8 {
        FlagCa = 0x01,
        FlagPersonalWithContainer = 0x02,
        FlagContainerPinRequired = 0x04,
        FlagStoreOrBundle = 0x08,
        FlagSelfSigned = 0x10
    };

    // Values of mState.
    enum : quint8 {
        StateNew = 1,
        StateLoaded = 2,
        StateNotYetValid = 3,
        StateExpired = 4,
        StateNull = 6,
        StateValid = 7
    };

    explicit certificate(QObject* parent = nullptr);
    ~certificate() override;

    bool loadFromDER(QByteArray aDer);
    bool loadFromQSsl(const QSslCertificate& aCertificate);
    void setOriginStorage(certificateStorage* aStorage);

    bool parse();
    bool check();
    bool isGost() const;

    QString getSubjectText() const;
    static QString decodeIssuerText(QByteArray aDerName);

    QSslKey getCachedPrivateKey() const;

    // Accessors used by the console runtime and the session.
    quint8 getState() const { return mState; }
    bool isContainerPinRequired() const { return (mFlags & FlagContainerPinRequired) != 0; }
    QByteArray getContainerName() const { return mContainerName; }
    bool isContainerCached() const { return mContainerCached; }

public slots:
    virtual certificate::certificateCachingRetVal cacheContainer(QString& aPin);
    virtual bool uncacheContainer();
    void cacheContainerAsync(QString aContainerPin);

signals:
    void containerCached(certificate::certificateCachingRetVal cachingResult);
    void certificateStateUpdated(certificate* aSelf);
    void certificateDeletionRequested();

public:
    // Guarded: the storage is deleted when the storages thread stops, while certificates
    // shared with the models and the session live on.
    QPointer<certificateStorage> mOriginStorage;
    quint8 mFlags = 0;
    quint8 mState = StateNew;
    QString mOrigin;
    QString mStoreName;
    QByteArray mContainerName;
    QString mContainerTextName;
    QByteArray mContainerFullyQualifiedName;
    QString mContainerFilePath;
    int mPublicKeyNid = 0;
    QString mPublicKeyAlgorithmName;
    QString mCertificateText;
    QByteArray mSubjectDer;
    QByteArray mIssuerDer;
    QList<QByteArray> mCaIssuersUrls;
    bool mContainerCached = false;
    int mCertificateType = 0;
    quint32 mProviderType = 0;
    QByteArray mProviderName;
    QDateTime mKeyExpiry;
    QString mKeyAlgorithmOid;
    quint32 mKeySpec = 0;
    QVariant mCachedCertContext;
    QVariant mCachedKeyHandle;
    QByteArray mPrivateKeyPem;
    QSslKey mCachedPrivateKey;

private:
    void setState(quint8 aState, bool aAlwaysEmit);
    bool adopt(const QSslCertificate& aCertificate);
};

typedef QSharedPointer<certificate> sharedCertificate;

// One-line subject summary ("CN=..., O=..., OU=...") used in log lines; empty for a null
// certificate.
QString getSubjectText(QSslCertificate* aCertificate);

// The same summary for any name (a subject, an issuer), from what aEntries holds for each
// attribute.
QString distinguishedNameText(const std::function<QStringList(QSslCertificate::SubjectInfo)>& aEntries);

// The OpenSSL error queue as text; empties the queue.
QString qOSslErr();

// True while the journal's certificate-debug switch (--certsdebug) is on.
bool isCertificateDebugEnabled();
