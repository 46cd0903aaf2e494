#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>

#include "certificate.h"
#include "certificaterevocationlist.h"

// The abstract certificate storage: the personal certificates with their key containers,
// the root and intermediate CA certificates and the CRLs, kept in step with where they live
// and announced through the signals below. Exactly one implementation runs, in the
// certificate storages thread.
class certificateStorage : public QObject
{
    Q_OBJECT

public:
    // Numbers are fixed; the names are ours.
    enum certificateStorageError {
        StorageSuccess = 0,
        StorageInsufficientRights = 1,
        StorageUnusable = 2,
        StorageAlreadyInstalled = 3,
        StorageNoMatchingContainer = 4,
        StorageContainersLocked = 5,
        StoragePkcs12Unreadable = 7,
        StorageOtherFailure = 8
    };
    Q_ENUM(certificateStorageError)

    explicit certificateStorage(QObject* parent = nullptr) : QObject(parent) {}

    // Creates a key container with a fresh key pair and a PKCS#10 request for it; the outcome
    // comes through generatedRequest.
    virtual void generateRequest(QString aCommonName, QString aOrganization, QString aOrganizationalUnit,
                                 QString aCountry, certificate::tKeyType aKeyType, unsigned int aKeySize,
                                 QList<QString> aKeyUsages, QList<QString> aExtendedKeyUsages, QString aPin,
                                 bool aExportable) = 0;
    virtual void installCertificateToContainer(QByteArray aDerCertificate, QString aPin) = 0;
    // Unused by the client; implementations return an empty value.
    virtual QVariant installCertificateAndKey(QByteArray aData) = 0;
    virtual void installCaCertificate(QByteArray aDerCertificate) = 0;
    virtual void deinstallCaCertificate(QByteArray aSha1) = 0;
    virtual void installIntermediateCaCertificate(QByteArray aDerCertificate) = 0;
    virtual void deinstallIntermediateCaCertificate(QByteArray aSha1) = 0;
    // Entered directly from the caller's thread (certificate::cacheContainer), not queued.
    virtual certificate::certificateCachingRetVal cacheContainerForCertificate(certificate* aCertificate,
                                                                               const QString& aPin) = 0;
    virtual bool uncacheContainerForCertificate(certificate* aCertificate) = 0;
    virtual bool importPfxCertificate(QByteArray aPfx, QString aPassword, QString aPin) = 0;

public slots:
    // Deletes the certificate that sent the signal (certificate::certificateDeletionRequested).
    virtual void deleteCertificate() = 0;
    // Emits synced() exactly once, as its last action, on every call.
    virtual bool sync() = 0;
    virtual bool syncCA() = 0;
    virtual bool syncCRL() = 0;

signals:
    void generatedRequest(QByteArray aPemRequest, certificateStorage::certificateStorageError aError);
    void installedCertificate(QByteArray aDerCertificate, certificateStorage::certificateStorageError aError);
    void synced();
    void registerCaCertificate(sharedCertificate aCertificate);
    void deregisterCaCertificate(sharedCertificate aCertificate);
    void registerIntermediateCaCertificate(sharedCertificate aCertificate);
    void deregisterIntermediateCaCertificate(sharedCertificate aCertificate);
    void registerCertificateRevocationList(sharedCRL aCRL);
    void deregisterCertificateRevocationList(sharedCRL aCRL);
    void registerCertificate(sharedCertificate aCertificate);
    void deregisterCertificate(sharedCertificate aCertificate);
    void reportToLog(QtMsgType aType, QString aMsg, QDateTime aTime);
};
