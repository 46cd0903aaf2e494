#pragma once

#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QStringList>

#include <dlfcn.h>
#include <sys/mount.h>

// The stand-in provider made visible the way a user's machine has the vendor's libraries, in
// the test's own mount namespace, with its state directory and call trace under /tmp.
namespace providerfixture {

inline const QString& installDir()
{
    static const QString dir = QStringLiteral("/opt/tslkcsp/lib/amd64");
    return dir;
}

inline const QString& stateDir()
{
    static const QString dir = QStringLiteral("/tmp/provider-state");
    return dir;
}

inline const QString& traceFile()
{
    static const QString file = QStringLiteral("/tmp/provider-trace.jsonl");
    return file;
}

// A fresh /opt (tmpfs) with the libraries the client opens; aLibraries limits which of them.
inline QString install(const QStringList& aLibraries = {QStringLiteral("libvornic.so"), QStringLiteral("libvorlet.so"),
                                                        QStringLiteral("libquarel.so"), QStringLiteral("libpex.so")})
{
    ::umount2("/opt", MNT_DETACH);
    if (::mount("cspstorage-opt", "/opt", "tmpfs", 0, "mode=0755") != 0)
        return QStringLiteral("can't mount a tmpfs over /opt");
    if (!QDir().mkpath(installDir()))
        return QStringLiteral("can't create ") + installDir();
    for (const QString& name : aLibraries) {
        const QString target = QFileInfo(QStringLiteral(PROVIDER_LIB_DIR "/") + name).canonicalFilePath();
        if (target.isEmpty() || !QFile::link(target, installDir() + QLatin1Char('/') + name))
            return QStringLiteral("can't install ") + name;
    }
    return QString();
}

// Whether the installed stand-in already serves an entry point (it grows step by step).
inline bool provides(const char* aFunction)
{
    void* library = ::dlopen(QFile::encodeName(installDir() + QStringLiteral("/libvorlet.so")).constData(), RTLD_LAZY);
    if (!library)
        return false;
    const bool found = ::dlsym(library, aFunction) != nullptr;
    ::dlclose(library);
    return found;
}

inline void uninstall()
{
    ::umount2("/opt", MNT_DETACH);
}

// An empty state directory (the stand-in's defaults), and no trace unless aKeepTrace (the
// stand-in numbers a process's calls from its start, so a process that goes on finds its
// earlier calls there).
inline bool resetState(bool aKeepTrace = false)
{
    // The fault table's counter stays: this process has it mapped, and a new file in its place
    // would never be seen here.
    const QFileInfoList entries =
        QDir(stateDir()).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    for (const QFileInfo& entry : entries) {
        if (entry.fileName() == QLatin1String("faults.gen"))
            continue;
        if (entry.isDir() && !entry.isSymLink())
            QDir(entry.filePath()).removeRecursively();
        else
            QFile::remove(entry.filePath());
    }
    if (!aKeepTrace)
        QFile::remove(traceFile());
    return QDir().mkpath(stateDir());
}

inline QProcessEnvironment environment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TESTBED_PROVIDER_DIR"), stateDir());
    env.insert(QStringLiteral("TESTBED_PROVIDER_TRACE"), traceFile());
    return env;
}

// The same for this process, for tests that run the storage in-process.
inline void exportEnvironment()
{
    qputenv("TESTBED_PROVIDER_DIR", stateDir().toUtf8());
    qputenv("TESTBED_PROVIDER_TRACE", traceFile().toUtf8());
}

inline bool writeFaults(const QByteArray& aTable)
{
    return testsupport::writeFile(stateDir() + QStringLiteral("/faults"), aTable)
        && testsupport::providerFaultsWritten(stateDir());
}

// The set-up tool over the same state directory; its stderr on failure.
inline testsupport::processResult tool(const QStringList& aArgs, const QByteArray& aInput = {})
{
    return testsupport::run(QStringLiteral(PROVIDER_TOOL), aArgs, aInput, 60000, environment());
}

inline int traceLength()
{
    return int(testsupport::readFile(traceFile()).count('\n'));
}

// The trace's calls of one function from line aFrom on, each as its JSON object.
inline QList<QJsonObject> tracedCalls(const QString& aFunction, int aFrom = 0)
{
    QList<QJsonObject> calls;
    const QList<QByteArray> lines = testsupport::readFile(traceFile()).split('\n').mid(aFrom);
    for (const QByteArray& line : lines) {
        // Names in the provider's 8-bit text reach the trace as they are; read them as
        // replacement characters rather than lose the line.
        const QJsonObject call = QJsonDocument::fromJson(QString::fromUtf8(line).toUtf8()).object();
        if (call.value(QStringLiteral("function")).toString() == aFunction)
            calls.append(call);
    }
    return calls;
}

}
