/*
 * Runs the client's main event loop from logging setup to the exit status. A session handler is
 * built first and is stopped by SIGINT or SIGTERM. The certificate-storages thread is then given
 * its four console models and started. Its storagesReady signal starts the session and its
 * storagesError signal ends the loop. The handler's stopped signal also quits the loop. After the
 * loop the thread is joined while events are still processed, the journal is flushed, and a zero
 * exit code is replaced by the storage or session outcome.
 */
#include "application.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDebug>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QSysInfo>
#include <csignal>

#include "certificatestoragesthread.h"
#include "consolecacertificatesmodel.h"
#include "consolecertificaterevocationlistsmodel.h"
#include "consolecertificatesmodel.h"
#include "consoleintermediatecacertificatesmodel.h"
#include "globals.h"
#include "logger.h"
#include "sessionhandler.h"
#include "signalhandler.h"

namespace {
const char* const applicationVersion = "1.0.20-383-lin-64bit";
const char* const buildVersion = "1.0.20-383-gcd863e8-lin-64bit";
}

int application(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("KavriConsoleClient"));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(applicationVersion));

    // The logger's certificate-debug switch is copied from the global before the first line is
    // logged.
    Logger::globalInstance()->isEnabledCertificateDebug = gIsEnabledCertificateDebug;

    // The framework version is the one the binary runs with, not the one it was built against.
    qDebug().noquote() << QStringLiteral("Kavri console client version ") + QString::fromLatin1(buildVersion)
            + QStringLiteral(", build with Qt ") + QString::fromLatin1(qVersion()) + QStringLiteral(" (")
            + QSysInfo::buildAbi() + QStringLiteral(")") + QStringLiteral(" at ") + QStringLiteral(__DATE__)
            + QStringLiteral(" ") + QStringLiteral(__TIME__) + QStringLiteral(".");
    qDebug().noquote() << (gIsDaemon ? QStringLiteral("Operating in service mode. ") : QString())
            + QStringLiteral("Logging initiated.");
    // When the distribution name is "unknown", only the kernel type and version are reported.
    if (QSysInfo::prettyProductName() == QLatin1String("unknown"))
        qDebug().noquote() << QStringLiteral("Running on system with kernel ") + QSysInfo::kernelType()
                + QStringLiteral("/") + QSysInfo::kernelVersion();
    else
        qDebug().noquote() << QStringLiteral("Running on system '") + QSysInfo::prettyProductName()
                + QStringLiteral("', with kernel ") + QSysInfo::kernelType() + QStringLiteral("/")
                + QSysInfo::kernelVersion();
    qDebug().noquote() << QStringLiteral("Copy of log writing to logfile ") + gJournalFileName;

    // Parented to the application object, so it lives as long as the event loop. The interactive
    // flag is only ever switched on here, never off.
    auto* handler = new sessionHandler(gSessionConfig, &app);
    if (gInteractiveRequests)
        handler->mInteractiveRequests = true;

    // SIGINT and SIGTERM both stop the session, and the loop ends only through the handler's
    // stopped signal. SIGHUP is logged and otherwise ignored.
    auto* signalBridge = new SignalHandler(QList<int>{SIGINT, SIGTERM, SIGHUP}, &app);
    QObject::connect(signalBridge, &SignalHandler::sigINT, &app, [handler] {
        qWarning().noquote() << QStringLiteral("Got SIGINT, exiting...");
        handler->stop();
    });
    QObject::connect(signalBridge, &SignalHandler::sigTERM, &app, [handler] {
        qWarning().noquote() << QStringLiteral("Got SIGTERM, exiting...");
        handler->stop();
    });
    QObject::connect(signalBridge, &SignalHandler::sigHUP, &app,
                     [] { qWarning().noquote() << QStringLiteral("Got SIGHUP"); });

    if (gDisableProxy)
        QNetworkProxyFactory::setUseSystemConfiguration(false);
    const QNetworkProxy proxy = QNetworkProxy::applicationProxy();
    // A proxy is reported only when it has a host name, and its user and password are only
    // reported as present, never printed.
    if (!proxy.hostName().isEmpty()) {
        const bool withCredentials = !proxy.user().isEmpty() || !proxy.password().isEmpty();
        qDebug().noquote() << QStringLiteral("Using proxy: ") + proxy.hostName() + QStringLiteral(":")
                + QString::number(proxy.port()) + (withCredentials ? QStringLiteral(" with credentials") : QString());
    }

    // The models are handed over before the thread starts, so the thread sees them from its first
    // step.
    certificateStoragesThread* storages = certificateStoragesThread::globalInstance();
    storages->mCaCertificatesModel = consoleCaCertificatesModel::globalInstance();
    storages->mIntermediateCaCertificatesModel = consoleIntermediateCaCertificatesModel::globalInstance();
    storages->mCrlsModel = consoleCertificateRevocationListsModel::globalInstance();
    storages->mCertificatesModel = consoleCertificatesModel::globalInstance();

    // Set only by the error handler and read after the loop ends to choose the exit status.
    bool storagesFailed = false;
    QObject::connect(storages, &certificateStoragesThread::storagesReady, &app, [] {
        qDebug().noquote() << QStringLiteral("Working ")
                + (certificateStoragesThread::globalInstance()->isTesselinkProviderAvailable() ? QStringLiteral("with")
                                                                                               : QStringLiteral("without"))
                + QStringLiteral(" Tesselink CSP support");
    });
    // Connected after the logging lambda on the same signal, so the "Working with/without" line
    // comes before the session starts.
    QObject::connect(storages, &certificateStoragesThread::storagesReady, handler, &sessionHandler::start);
    QObject::connect(storages, &certificateStoragesThread::storagesError, &app, [&storagesFailed] {
        qCritical().noquote() << QStringLiteral("Certificate storages initialization error");
        storagesFailed = true;
        QCoreApplication::quit();
    });

    // Started only after every connection is made, so neither storagesReady nor storagesError can
    // be emitted unobserved.
    storages->start(QThread::InheritPriority);

    // This runs after the proxy line above was logged, so in service mode that line shows the
    // setting before this override to no proxy.
    if (gIsDaemon) {
        qDebug().noquote() << QStringLiteral("Disabling proxy support as running in the service mode.");
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    }

    QObject::connect(handler, &sessionHandler::stopped, &app, &QCoreApplication::quit);

    int exitCode = app.exec();

    // The thread is joined (none of it, its TLS library state among others, is still being torn
    // down at process exit) while what it still hands to the main thread is delivered. Its
    // "finished" comes before it has ended, so a main loop run again until it no longer runs
    // could wait for ever with nothing left to wake it.
    storages->quit();
    // Waits in 20 ms slices and processes events between them, so what the thread still posts to
    // this thread is delivered until it has truly ended.
    while (!storages->wait(QDeadlineTimer(20)))
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);

    // Flushed before and after the final line, so that line also reaches the journal.
    Logger::deliverPendingMessages();
    qWarning().noquote() << QStringLiteral("Kavri console client stopped")
            + (gIsDaemon ? QStringLiteral(" (service mode)") : QString()) + QStringLiteral(".");
    Logger::deliverPendingMessages();

    // A client that gave up must not look like a success to scripts.
    if (exitCode == 0) {
        if (storagesFailed)
            exitCode = sessionHandler::ExitStoragesError;
        else
            exitCode = handler->getExitStatus();
    }
    return exitCode;
}
