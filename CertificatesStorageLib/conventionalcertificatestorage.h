#pragma once

#include "certificate.h"
#include "certificatestorage.h"
#include "trustedpath.h"

#include <QByteArray>
#include <QDir>
#include <QList>
#include <QMap>
#include <QSharedPointer>
#include <QString>
#include <QTimer>

#include <openssl/x509.h>

// The storage used without the vendor's provider: one PEM key container per key pair in the
// user's own directory under the containers root, and PEM CA bundles under the CA root (the
// system's, read only, and the user's own).
class conventionalCertificateStorage : public certificateStorage
{
    Q_OBJECT

public:
    struct containerInfo {
        bool keyEncrypted = false;
        bool hasKey = false;
        QByteArray derCertificate;
    };

    explicit conventionalCertificateStorage(QObject* parent = nullptr);
    // The product keeps its fixed roots; component tests point the storage at roots of their own.
    conventionalCertificateStorage(const QString& aContainersRoot, const QString& aCaRoot, QObject* parent = nullptr);
    ~conventionalCertificateStorage() override;

    void generateRequest(QString aCommonName, QString aOrganization, QString aOrganizationalUnit, QString aCountry,
                         certificate::tKeyType aKeyType, unsigned int aKeyLength, QList<QString> aKeyUsage,
                         QList<QString> aExtendedKeyUsage, QString aPin, bool aExportable) override;
    void installCertificateToContainer(QByteArray aDerCertificate, QString aPin) override;
    QVariant installCertificateAndKey(QByteArray aData) override;
    void installCaCertificate(QByteArray aDerCertificate) override;
    void deinstallCaCertificate(QByteArray aSha1) override;
    void installIntermediateCaCertificate(QByteArray aDerCertificate) override;
    void deinstallIntermediateCaCertificate(QByteArray aSha1) override;
    certificate::certificateCachingRetVal cacheContainerForCertificate(certificate* aCertificate,
                                                                      const QString& aPin) override;
    bool uncacheContainerForCertificate(certificate* aCertificate) override;
    bool importPfxCertificate(QByteArray aPfx, QString aPassword, QString aPin) override;

    virtual void deleteContainer(QString aPath);

    bool cacheContainerInfo(QDir aDir, const QString& aFileName);
    QString getNewContainerFileName();
    certificate::certificateCachingRetVal checkCertificatePIN(certificate* aCertificate, const QString& aPin);

    QMap<QByteArray, QByteArray> getCertificatesFromBundleFile(QString aPath);
    bool saveCertificatesToFile(QString aPath, QList<QByteArray> aDerCertificates);

    QString mUserLogin;
    QMap<QByteArray, QSharedPointer<certificate>> mUserCertificates;
    QMap<QByteArray, QSharedPointer<certificate>> mCaCertificates;
    QMap<QByteArray, QSharedPointer<certificate>> mIntermediateCaCertificates;
    QMap<QString, containerInfo> mContainers;
    QTimer mSyncTimer;
    QTimer mSyncCATimer;

public slots:
    void deleteCertificate() override;
    bool sync() override;
    bool syncCA() override;
    bool syncCRL() override;

private:
    enum class caKind { root, intermediate };

    enum class userDirectory { ready, notCreated, notEntered, notReadable };
    enum class directoryCheck { fit, missing, unfit };
    bool isUsableLogin() const;
    // Every use of a user's subdirectory goes through this check of it as found; one that is
    // there but not fit for the user's keys and trust anchors is named in a critical line.
    directoryCheck checkUserDirectory(const QDir& aRoot, fileDescriptor* aHeld = nullptr) const;
    // Enters the user's subdirectory of aDir when it is there and fit; aHeld keeps it open.
    bool enterUserDirectory(QDir& aDir, fileDescriptor* aHeld = nullptr) const;
    // Enters the user's subdirectory of aDir, creating it (owner only) when missing.
    userDirectory prepareUserDirectory(QDir& aDir) const;
    // The user's directory under an install's root, ready for writing; when not, the reason is
    // logged after aFailurePrefix, naming the root by aPlace ("containers", "CA").
    bool openUserDirectoryForInstall(QDir& aDir, const QString& aFailurePrefix, const QString& aPlace) const;
    certificateStorage::certificateStorageError installCa(const QByteArray& aDerCertificate, caKind aKind);
    void deinstallCa(const QByteArray& aSha1, caKind aKind);
    bool syncCaKind(const QMap<QByteArray, QByteArray>& aFound, QMap<QByteArray, QSharedPointer<certificate>>& aRegistered,
                    const QString& aOriginBundle, caKind aKind);
    // Both give the storage error of the failure: 2 when no container name is free, 8 when the
    // file cannot be created or written; 0 when it is done.
    int openNewContainerFile(QFile& aFile, const QString& aFailurePrefix);
    int writeNewContainerFile(QFile& aFile, const QByteArray& aContent, const QString& aFailurePrefix,
                              const QString& aPermissionsFailure, const QString& aWriteFailure);
    certificateStorage::certificateStorageError pfxImport(const QByteArray& aPfx, const QString& aPassword,
                                                          const QString& aPin);
    QByteArray generateRequestText(const QString& aCommonName, const QString& aOrganization,
                                   const QString& aOrganizationalUnit, const QString& aCountry,
                                   certificate::tKeyType aKeyType, unsigned int aKeyLength,
                                   const QList<QString>& aKeyUsage, const QList<QString>& aExtendedKeyUsage,
                                   const QString& aPin, certificateStorage::certificateStorageError& aError);

    const QString mContainersRoot;
    const QString mCaRoot;
};

int passwd_callback(char* buf, int size, int rwflag, void* userdata);
QByteArray loadPrivateKeyFromContainerFile(QString aPath);
bool IsCACertificate(X509* aCert);
bool IsSelfSignedCertificate(X509* aCert);
