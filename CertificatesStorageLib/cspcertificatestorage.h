#pragma once

#include "certificate.h"
#include "certificaterevocationlist.h"
#include "certificatestorage.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>
#include <utility>

struct _CERT_CONTEXT;

// The storage over the vendor's cryptographic service provider: its readers, key containers
// and the current user's system stores. Built first by the storages thread; without a usable
// GOST provider it stays empty and the thread replaces it by the file-based storage.
class cspCertificateStorage : public certificateStorage
{
    Q_OBJECT

public:
    struct containerInfo {
        bool pinRequired = false;
        bool hasKey = false;
        QDateTime keyExpiry;
        QByteArray certificateDer;
        QString keyAlgorithm;
        uint keySpec = 0;
        uint providerType = 0;
        QByteArray providerName;
        QByteArray fullyQualifiedName;
    };

    struct certificateInfo {
        QByteArray certificateDer;
        QByteArray containerName;
        QString keyAlgorithm;
        uint keySpec = 0;
        uint providerType = 0;
        QByteArray providerName;
    };

    // The flag is accepted and ignored.
    cspCertificateStorage(bool aUnused, QObject* parent = nullptr);
    ~cspCertificateStorage() override;

    void generateRequest(QString aCommonName, QString aOrganization, QString aOrganizationalUnit, QString aCountry,
                         certificate::tKeyType aKeyType, unsigned int aKeySize, QList<QString> aKeyUsages,
                         QList<QString> aExtendedKeyUsages, QString aPin, bool aExportable) override;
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

    virtual void deleteContainer(QByteArray aContainerName, std::pair<unsigned int, QByteArray> aProvider);

    bool mGostProviderPresent = false;
    uint mCspVersionMajor = 0;
    uint mCspVersionMinor = 0;
    uint mCspVersionBuild = 0;
    QMap<QByteArray, sharedCertificate> mCertificates;
    QList<QByteArray> mCheckedContainers;
    QMap<QByteArray, sharedCertificate> mCaCertificates;
    QMap<QByteArray, sharedCertificate> mIntermediateCaCertificates;
    QMap<QByteArray, sharedCRL> mCrls;
    QMap<QByteArray, containerInfo> mContainers;

public slots:
    void deleteCertificate() override;
    bool sync() override;
    bool syncCA() override;
    bool syncCRL() override;

private slots:
    void scheduleRecheckCertificateFromContainer(QByteArray aUniqueContainerName);

public:
    // Store routines over the current user's system stores. The three that take a certificate
    // read nothing of the storage, so container caching may call them from the main thread.
    bool installCertificateToStore(const QString& aStoreName, QByteArray aDerCertificate,
                                   certificateStorage::certificateStorageError& aError);
    bool deinstallCertificateFromStore(const QString& aStoreName, QByteArray aSha1);
    static bool addCertificateToStore(const QString& aStoreName, certificate* aCertificate);
    // The caller owns the context and frees it with CertFreeCertificateContext.
    static const _CERT_CONTEXT* getCertificateContextFromStore(const QString& aStoreName, certificate* aCertificate);
    static bool deleteCertificateFromStore(const QString& aStoreName, certificate* aCertificate);

    bool cacheContainerInfo(const QByteArray& aContainerName, std::pair<unsigned int, QByteArray> aProvider);
    QMap<QByteArray, certificateInfo> getCertificatesFromStore(QString aStoreName);

private:
    void construct();
    certificate::certificateCachingRetVal checkCachedContainerPin(certificate* aCertificate);
    void registerPersonalCertificate(const QByteArray& aDigest, const QByteArray& aDer, const QString& aOrigin,
                                     const QString& aStoreName, const QByteArray& aContainerName,
                                     const QString& aReadableName, const QString& aKeyAlgorithm, uint aKeySpec,
                                     uint aProviderType, const QByteArray& aProviderName, const QDateTime& aKeyExpiry,
                                     bool aPinRequired, const QByteArray& aFullyQualifiedName,
                                     const QString& aLogLine);
    void syncCaStore(const QString& aStoreName, QMap<QByteArray, sharedCertificate>& aRegistered, bool aRoot);
};

// Classification of a provider certificate context: CA by its basic constraints, self-signed
// by its names; GetCertType gives 0 (root CA), 1 (intermediate CA) or 3 (end entity).
bool IsCACertificate(const _CERT_CONTEXT* aContext);
bool IsSelfSignedCertificate(const _CERT_CONTEXT* aContext);
int GetCertType(const _CERT_CONTEXT* aContext);
