#include "certificatestoragesthread.h"

#include "certificate.h"
#include "certificaterevocationlist.h"
#include "certificaterevocationlistsmodel.h"
#include "certificatesmodel.h"
#include "conventionalcertificatestorage.h"
#include "cspcertificatestorage.h"

#include <QDebug>
#include <QMetaType>
#include <mutex>

namespace {

// Process-wide holder: the instance is made on first use and destroyed with the process;
// afterwards globalInstance() answers null.
struct storagesInstanceHolder {
    std::mutex lock;
    certificateStoragesThread* instance = nullptr;
    bool destroyed = false;
    ~storagesInstanceHolder()
    {
        certificateStoragesThread* doomed = nullptr;
        {
            std::lock_guard<std::mutex> guard(lock);
            destroyed = true;
            doomed = instance;
            instance = nullptr;
        }
        delete doomed;
    }
};

storagesInstanceHolder theStoragesInstance;

} // namespace

certificateStoragesThread::certificateStoragesThread() : QThread(nullptr)
{
    qRegisterMetaType<QSharedPointer<certificate>>("sharedCertificate");
    qRegisterMetaType<QList<QSharedPointer<certificate>>>("QList<sharedCertificate>");
    qRegisterMetaType<QSharedPointer<certificateRevocationList>>("sharedCRL");
}

certificateStoragesThread::~certificateStoragesThread()
{
    if (isRunning())
        stop();
    qDebug().noquote() << "Certificates storages thread destroyed";
    mFirstSyncConnections.clear();
}

certificateStoragesThread* certificateStoragesThread::globalInstance()
{
    std::lock_guard<std::mutex> guard(theStoragesInstance.lock);
    if (theStoragesInstance.destroyed)
        return nullptr;
    if (!theStoragesInstance.instance)
        theStoragesInstance.instance = new certificateStoragesThread();
    return theStoragesInstance.instance;
}

cspCertificateStorage* certificateStoragesThread::globalCSPCertificateStorage()
{
    // Asked late in the process's exit, after the instance is gone: there is no storage.
    certificateStoragesThread* storages = globalInstance();
    if (!storages)
        return nullptr;
    return qobject_cast<cspCertificateStorage*>(storages->mStorage.load(std::memory_order_acquire));
}

bool certificateStoragesThread::isCSPBasedStorage()
{
    return globalCSPCertificateStorage() != nullptr;
}

bool certificateStoragesThread::isTesselinkProviderAvailable()
{
    cspCertificateStorage* storage = globalCSPCertificateStorage();
    return storage && storage->mGostProviderPresent;
}

QList<QSslCertificate> certificateStoragesThread::getCaCertificates()
{
    QList<QSslCertificate> result;
    for (certificatesModel* model : {mCaCertificatesModel, mIntermediateCaCertificatesModel}) {
        if (!model)
            continue;
        const QList<sharedCertificate> valid = model->getValidCertificatesList();
        for (const sharedCertificate& cert : valid)
            if (cert && cert->mState == certificate::StateValid)
                result.append(static_cast<const QSslCertificate&>(*cert));
    }
    return result;
}

void certificateStoragesThread::stop()
{
    QMetaObject::invokeMethod(this, "quit");
    // Waiting for ourselves from inside the storages thread would never end.
    if (QThread::currentThread() != this)
        wait();
}

void certificateStoragesThread::run()
{
    qDebug().noquote() << "Certificates storages thread staring";

    // The choice is settled before the storage becomes visible to the main thread's queries.
    certificateStorage* storage = nullptr;
    auto* cspStorage = new cspCertificateStorage(false, nullptr);
    if (cspStorage->mGostProviderPresent) {
        storage = cspStorage;
    } else {
        delete cspStorage;
        storage = new conventionalCertificateStorage(nullptr);
    }
    mStorage.store(storage, std::memory_order_release);

    if (mCaCertificatesModel) {
        connect(storage, &certificateStorage::registerCaCertificate, mCaCertificatesModel, &certificatesModel::registerCertificate);
        connect(storage, &certificateStorage::deregisterCaCertificate, mCaCertificatesModel, &certificatesModel::deregisterCertificate);
    }
    if (mIntermediateCaCertificatesModel) {
        connect(storage, &certificateStorage::registerIntermediateCaCertificate, mIntermediateCaCertificatesModel,
                &certificatesModel::registerCertificate);
        connect(storage, &certificateStorage::deregisterIntermediateCaCertificate, mIntermediateCaCertificatesModel,
                &certificatesModel::deregisterCertificate);
    }
    if (mCrlsModel) {
        connect(storage, &certificateStorage::registerCertificateRevocationList, mCrlsModel,
                &certificateRevocationListsModel::registerCertificateRevocationList);
        connect(storage, &certificateStorage::deregisterCertificateRevocationList, mCrlsModel,
                &certificateRevocationListsModel::deregisterCertificateRevocationList);
    }
    if (mCertificatesModel) {
        connect(storage, &certificateStorage::registerCertificate, mCertificatesModel, &certificatesModel::registerCertificate);
        connect(storage, &certificateStorage::deregisterCertificate, mCertificatesModel, &certificatesModel::deregisterCertificate);
    }
    mFirstSyncConnections.insert(storage, connect(storage, &certificateStorage::synced, this,
                                                  &certificateStoragesThread::onFirstSync));

    qDebug().noquote() << "Certificates storages thread started";
    exec();
    qDebug().noquote() << "Certificates storages thread stopping";

    mStorage.store(nullptr, std::memory_order_release);
    delete storage;
    qDebug().noquote() << "Certificates storages thread stopped";
}

void certificateStoragesThread::onFirstSync()
{
    const auto entry = mFirstSyncConnections.find(sender());
    if (entry != mFirstSyncConnections.end()) {
        disconnect(entry.value());
        mFirstSyncConnections.erase(entry);
    }
    if (!mFirstSyncConnections.isEmpty())
        return;
    // A second synced() may already be queued behind the first one; the application must
    // start its session once only.
    if (mReadyAnnounced)
        return;
    mReadyAnnounced = true;
    qDebug().noquote() << "All local certificates storages operational";
    emit storagesReady();
}
