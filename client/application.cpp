#include "application.h"

#include "globals.h"
#include "logger.h"
#include "signalhandler.h"

#include <QCoreApplication>
#include <QNetworkProxy>
#include <QSysInfo>
#include <csignal>

namespace {
const char* const applicationVersion = "1.0.20-383-lin-64bit";
const char* const buildVersion = "1.0.20-383-gcd863e8-lin-64bit";
}

int application(int argc, char** argv)
{
    int exitCode = 0;
    {
        QCoreApplication app(argc, argv);
        QCoreApplication::setApplicationName(QStringLiteral("KavriConsoleClient"));
        QCoreApplication::setApplicationVersion(QString::fromLatin1(applicationVersion));

        Logger::globalInstance()->isEnabledCertificateDebug = gIsEnabledCertificateDebug;

        qDebug().noquote().nospace() << "Kavri console client version " << buildVersion << ", build with Qt "
                                     << QT_VERSION_STR << " (" << QSysInfo::buildAbi() << ")"
                                     << " at " << __DATE__ << " " << __TIME__ << ".";
        qDebug().noquote().nospace() << (gIsDaemon ? "Operating in service mode. " : "") << "Logging initiated.";
        if (QSysInfo::prettyProductName() == QLatin1String("unknown"))
            qDebug().noquote().nospace() << "Running on system with kernel " << QSysInfo::kernelType() << "/"
                                         << QSysInfo::kernelVersion();
        else
            qDebug().noquote().nospace() << "Running on system '" << QSysInfo::prettyProductName() << "', with kernel "
                                         << QSysInfo::kernelType() << "/" << QSysInfo::kernelVersion();
        qDebug().noquote().nospace() << "Copy of log writing to logfile " << gJournalFileName;

        SignalHandler* signalHandler = new SignalHandler({SIGINT, SIGTERM, SIGHUP}, &app);
        QObject::connect(signalHandler, &SignalHandler::sigINT, &app, []() {
            qWarning().noquote() << "Got SIGINT, exiting...";
            QCoreApplication::quit();
        });
        QObject::connect(signalHandler, &SignalHandler::sigTERM, &app, []() {
            qWarning().noquote() << "Got SIGTERM, exiting...";
            QCoreApplication::quit();
        });
        QObject::connect(signalHandler, &SignalHandler::sigHUP, &app,
                         []() { qWarning().noquote() << "Got SIGHUP"; });

        if (gIsDaemon) {
            qDebug().noquote() << "Disabling proxy support as running in the service mode.";
            QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        }

        exitCode = app.exec();

        Logger::deliverPendingMessages();
        qWarning().noquote().nospace() << "Kavri console client stopped" << (gIsDaemon ? " (service mode)" : "") << ".";
        Logger::deliverPendingMessages();
    }
    return exitCode;
}
