/*
 * Installs a Qt message handler that stores every message under a mutex as "<letter>|<text>" and
 * lets tests read, count and dump those lines. install must run before the code under test logs,
 * and clear empties the store between tests.
 */
#include "logcapture.h"

#include <QMutex>
#include <cstdio>

namespace {
QMutex gMutex;
QStringList gLines;

void handler(QtMsgType aType, const QMessageLogContext&, const QString& aText)
{
    char level = 'D';
    switch (aType) {
    case QtDebugMsg: level = 'D'; break;
    case QtInfoMsg: level = 'I'; break;
    case QtWarningMsg: level = 'W'; break;
    case QtCriticalMsg: level = 'C'; break;
    case QtFatalMsg: level = 'F'; break;
    }
    {
        QMutexLocker locker(&gMutex);
        gLines.append(QString(QLatin1Char(level)) + QLatin1Char('|') + aText);
    }
    // Setting CC_TEST_LOG also echoes each line to standard error, without changing what is
    // stored.
    if (qEnvironmentVariableIsSet("CC_TEST_LOG"))
        fprintf(stderr, "%c %s\n", level, qUtf8Printable(aText));
    if (aType == QtFatalMsg)
        abort();
}
}

namespace logcapture {

void install()
{
    qInstallMessageHandler(handler);
}

void clear()
{
    QMutexLocker locker(&gMutex);
    gLines.clear();
}

QStringList lines()
{
    QMutexLocker locker(&gMutex);
    return gLines;
}

int count(char aLevel, const QString& aText)
{
    int n = 0;
    // Scans the copy that lines() returns, so the mutex is not held while matching.
    for (const QString& line : lines())
        if (line.at(0) == QLatin1Char(aLevel) && line.contains(aText))
            ++n;
    return n;
}

bool contains(char aLevel, const QString& aText)
{
    return count(aLevel, aText) > 0;
}

QString dump()
{
    return lines().join(QLatin1Char('\n'));
}

}
