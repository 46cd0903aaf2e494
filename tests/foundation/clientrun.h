#pragma once

#include "testsupport.h"

#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <csignal>
#include <sys/types.h>

// A console_client started in the background and stopped by a signal, for tests of what it does
// while it runs.
namespace clientrun {

// The set of signals a process catches, from /proc/<pid>/status.
inline quint64 caughtSignals(qint64 aPid)
{
    const QByteArray status = testsupport::readFile(QStringLiteral("/proc/%1/status").arg(aPid));
    for (const QByteArray& line : status.split('\n')) {
        if (line.startsWith("SigCgt:"))
            return line.mid(7).trimmed().toULongLong(nullptr, 16);
    }
    return 0;
}

// True once the process has installed its own handlers for SIGINT, SIGTERM and SIGHUP, i.e. its
// signal bridge is up and a signal no longer kills it.
inline bool bridgeInstalled(qint64 aPid)
{
    const quint64 wanted = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1)) | (1ull << (SIGHUP - 1));
    return (caughtSignals(aPid) & wanted) == wanted;
}

// Gone or a zombie nobody reaps (the daemon's parent is whatever adopts it).
inline bool processGone(qint64 aPid)
{
    const QByteArray status = testsupport::readFile(QStringLiteral("/proc/%1/status").arg(aPid));
    if (status.isEmpty())
        return true;
    for (const QByteArray& line : status.split('\n')) {
        if (line.startsWith("State:"))
            return line.contains("Z (zombie)");
    }
    return false;
}

}
