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
};
