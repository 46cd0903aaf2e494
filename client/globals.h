#pragma once

#include "sessionhandler.h"

#include <QDir>
#include <QString>
#include <QtGlobal>

// Process-wide settings, written once by main before anything else runs and only read afterwards.
extern sessionHandler::sessionConfig gSessionConfig;
extern QString gConfigurationFileName;   // the INI file that was read
extern QString gJournalFileName;         // the journal file
extern QDir gAppDirectory;               // directory of the running executable
extern QDir gAppDataDirectory;           // the per-user data directory
extern QtMsgType gStdoutLogLevel;        // lowest level printed on standard output
extern QtMsgType gJournalLogLevel;       // lowest level written to the journal
extern bool gIsDaemon;                   // running detached, as a service
extern bool gInteractiveRequests;        // missing values may be asked on the console
extern bool gDisableProxy;               // --disable-proxy
extern bool gIsEnabledCertificateDebug;  // --certsdebug
