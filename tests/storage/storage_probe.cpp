// Runs one operation of the file-based storage over the roots given, as the calling user:
//   storage_probe CONTAINERS_ROOT CA_ROOT sync|request|installca|install|pfx [DER_OR_PFX_FILE]
#include "conventionalcertificatestorage.h"

#include <QCoreApplication>
#include <QFile>
#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 4)
        return 2;
    qRegisterMetaType<sharedCertificate>("sharedCertificate");
    conventionalCertificateStorage storage(QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]));
    storage.mSyncTimer.stop();
    storage.mSyncCATimer.stop();
    const QByteArray command = argv[3];
    int registered = 0;
    int error = -1;
    QObject::connect(&storage, &certificateStorage::registerCertificate, [&] { ++registered; });
    QObject::connect(&storage, &certificateStorage::generatedRequest,
                     [&](QByteArray, certificateStorage::certificateStorageError aError) { error = int(aError); });
    QObject::connect(&storage, &certificateStorage::installedCertificate,
                     [&](QByteArray, certificateStorage::certificateStorageError aError) { error = int(aError); });
    if (command == "sync") {
        const bool result = storage.sync();
        printf("sync=%d registered=%d\n", int(result), registered);
    } else if (command == "request") {
        storage.generateRequest("CN", "O", "OU", "RU", certificate::tKeyType(1), 1024, {}, {}, QString(), false);
        printf("request=%d\n", error);
    } else if (command == "installca" && argc > 4) {
        QFile der(QString::fromLocal8Bit(argv[4]));
        if (!der.open(QIODevice::ReadOnly))
            return 3;
        storage.installCaCertificate(der.readAll());
        printf("installca=%d\n", error);
    } else if (command == "install" && argc > 4) {
        QFile der(QString::fromLocal8Bit(argv[4]));
        if (!der.open(QIODevice::ReadOnly))
            return 3;
        storage.installCertificateToContainer(der.readAll(), QString());
        printf("install=%d\n", error);
    } else if (command == "pfx" && argc > 4) {
        QFile pfx(QString::fromLocal8Bit(argv[4]));
        if (!pfx.open(QIODevice::ReadOnly))
            return 3;
        storage.importPfxCertificate(pfx.readAll(), QString(), QString());
        printf("pfx=%d\n", error);
    } else {
        return 2;
    }
    return 0;
}
