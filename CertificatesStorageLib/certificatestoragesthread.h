#pragma once

#include <QList>
#include <QMap>
#include <QMetaObject>
#include <QSslCertificate>
#include <QThread>
#include <atomic>

class certificateStorage;
class certificatesModel;
class certificateRevocationListsModel;
class cspCertificateStorage;

// The process-wide worker thread that owns the active certificate storage: the provider
// storage when a GOST provider is installed, the file-based storage otherwise. The storage
// is built, run and destroyed inside this thread; its announcements reach the models, which
// live in the thread that created this object, queued.
class certificateStoragesThread : public QThread
{
    Q_OBJECT

public:
    ~certificateStoragesThread() override;

    static certificateStoragesThread* globalInstance();
    static cspCertificateStorage* globalCSPCertificateStorage();
    static bool isCSPBasedStorage();
    static bool isTesselinkProviderAvailable();

    // The valid root CA certificates followed by the valid intermediate CA certificates.
    // Call it in the thread the models live in.
    QList<QSslCertificate> getCaCertificates();

    // Written by the application before start(); null leaves that kind of announcement unwired.
    certificatesModel* mCaCertificatesModel = nullptr;
    certificatesModel* mIntermediateCaCertificatesModel = nullptr;
    certificateRevocationListsModel* mCrlsModel = nullptr;
    certificatesModel* mCertificatesModel = nullptr;

signals:
    void storagesReady();
    void storagesError();

public slots:
    void stop();

protected:
    void run() override;

private slots:
    void onFirstSync();

private:
    certificateStoragesThread();

    std::atomic<certificateStorage*> mStorage{nullptr};
    QMap<QObject*, QMetaObject::Connection> mFirstSyncConnections;
    bool mReadyAnnounced = false;
};
