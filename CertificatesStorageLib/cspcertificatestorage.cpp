#include "cspcertificatestorage.h"

#include "cryptoapi.h"

#include <QDebug>

// Only the discovery of a missing provider is built so far: with the support library bound,
// the provider's own discovery is still to come, so the storage reports no GOST provider and
// the storages thread uses the file-based storage. Until then every operation fails cleanly.

cspCertificateStorage::cspCertificateStorage(bool aUnused, QObject* parent) : certificateStorage(parent)
{
    Q_UNUSED(aUnused)
    if (GetLastError() == CSP_BINDING_UNAVAILABLE) {
        qCritical().noquote() << "GetLastError not functional. CSP support disabled.";
        return;
    }
}

cspCertificateStorage::~cspCertificateStorage()
{
    for (const QByteArray& key : mCertificates.keys())
        emit deregisterCertificate(mCertificates.take(key));
    mCheckedContainers.clear();
    for (const QByteArray& key : mCrls.keys())
        emit deregisterCertificateRevocationList(mCrls.take(key));
    for (const QByteArray& key : mCaCertificates.keys())
        emit deregisterCaCertificate(mCaCertificates.take(key));
    qDebug().noquote() << "CSP certificate storage destroyed.";
}

void cspCertificateStorage::generateRequest(QString, QString, QString, QString, certificate::tKeyType, unsigned int,
                                            QList<QString>, QList<QString>, QString, bool)
{
    emit generatedRequest(QByteArray(), StorageOtherFailure);
}

void cspCertificateStorage::installCertificateToContainer(QByteArray aDerCertificate, QString)
{
    emit installedCertificate(aDerCertificate, StorageOtherFailure);
}

QVariant cspCertificateStorage::installCertificateAndKey(QByteArray)
{
    return QVariant();
}

void cspCertificateStorage::installCaCertificate(QByteArray aDerCertificate)
{
    emit installedCertificate(aDerCertificate, StorageOtherFailure);
}

void cspCertificateStorage::deinstallCaCertificate(QByteArray) {}

void cspCertificateStorage::installIntermediateCaCertificate(QByteArray aDerCertificate)
{
    emit installedCertificate(aDerCertificate, StorageOtherFailure);
}

void cspCertificateStorage::deinstallIntermediateCaCertificate(QByteArray) {}

certificate::certificateCachingRetVal cspCertificateStorage::cacheContainerForCertificate(certificate*, const QString&)
{
    return certificate::ContainerCachingFailed;
}

bool cspCertificateStorage::uncacheContainerForCertificate(certificate*)
{
    return false;
}

bool cspCertificateStorage::importPfxCertificate(QByteArray aPfx, QString, QString)
{
    emit installedCertificate(aPfx, StorageOtherFailure);
    return false;
}

void cspCertificateStorage::deleteContainer(QByteArray, std::pair<unsigned int, QByteArray>) {}

void cspCertificateStorage::deleteCertificate() {}

bool cspCertificateStorage::sync()
{
    emit synced();
    return false;
}

bool cspCertificateStorage::syncCA()
{
    return false;
}

bool cspCertificateStorage::syncCRL()
{
    return false;
}

void cspCertificateStorage::scheduleRecheckCertificateFromContainer(QByteArray aUniqueContainerName)
{
    mCheckedContainers.removeAll(aUniqueContainerName);
}
