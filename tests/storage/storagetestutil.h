#pragma once

#include "certificate.h"
#include "certificatesmodel.h"
#include "logger.h"
#include "testsupport.h"

#include <QDir>
#include <QMutex>
#include <QMutexLocker>
#include <QStringList>

// What the storages wrote to the journal, gathered across threads.
namespace storagetest {

inline QMutex& logLock()
{
    static QMutex lock;
    return lock;
}

inline QStringList& logLines()
{
    static QStringList lines;
    return lines;
}

inline QtMessageHandler& previousHandler()
{
    static QtMessageHandler handler = nullptr;
    return handler;
}

inline void collect(QtMsgType aType, const QMessageLogContext& aContext, const QString& aMsg)
{
    static const char* const levels[] = {"Debug", "Warning", "Critical", "Fatal", "Info"};
    {
        QMutexLocker guard(&logLock());
        logLines().append(QString::fromLatin1(levels[aType]) + QLatin1Char(' ') + aMsg);
    }
    if (previousHandler())
        previousHandler()(aType, aContext, aMsg);
}

inline void captureLog()
{
    previousHandler() = qInstallMessageHandler(collect);
}

inline void clearLog()
{
    QMutexLocker guard(&logLock());
    logLines().clear();
}

inline bool logged(const QString& aLine)
{
    QMutexLocker guard(&logLock());
    return logLines().contains(aLine);
}

inline QStringList loggedStartingWith(const QString& aPrefix)
{
    QMutexLocker guard(&logLock());
    QStringList found;
    for (const QString& line : logLines())
        if (line.startsWith(aPrefix))
            found.append(line);
    return found;
}

inline int loggedCount(const QString& aLine)
{
    QMutexLocker guard(&logLock());
    return int(logLines().count(aLine));
}

// Builds the test PKI once per test program.
inline QString makePki(const QString& aDir)
{
    const testsupport::processResult r = testsupport::run(
        QStringLiteral("bash"), {testsupport::sourceDir() + QStringLiteral("/tests/pki/make-pki.sh"), aDir}, {}, 600000);
    if (!r.finished || r.exitCode != 0)
        return QString::fromUtf8(r.err);
    return QString();
}

// A model the tests can look into.
class listModel : public certificatesModel {
public:
    int rowCount(const QModelIndex& = QModelIndex()) const override { return int(mCertificateRows.size()); }
    int columnCount(const QModelIndex& = QModelIndex()) const override { return 3; }
    QVariant data(const QModelIndex&, int) const override { return {}; }
};

}
