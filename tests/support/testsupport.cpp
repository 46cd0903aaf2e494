/*
 * Helpers for test programs: paths in the build and checkout taken from CTest's environment
 * variables, re-execution inside a private namespace, and child processes run with timeouts
 * stretched by guardTime(). Waiting is done by spinning the event loop. Standard error of a
 * QProcess can be handed to a stderrRecord, which is owned by the process and found again through
 * a static hash keyed by the process's address. After that, standardError() and readOutput() must
 * go through the record, because the record drains the channel itself.
 */
#include "testsupport.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QHash>
#include <QThread>
#include <cstdio>
#include <limits>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testsupport {

namespace {

bool holdsSanitizerReport(const QByteArray& aText)
{
    // A report is recognised by "Sanitizer" anywhere in the text or by the undefined-behaviour
    // checker's "runtime error:" prefix.
    return aText.contains("Sanitizer") || aText.contains("runtime error:");
}

}

QString sourceDir()
{
    return qEnvironmentVariable("CC_SOURCE_DIR");
}

QString binaryDir()
{
    return qEnvironmentVariable("CC_BINARY_DIR");
}

QString clientBinary()
{
    return binaryDir() + QStringLiteral("/client/console_client");
}

QString testbedBinary(const QString& name)
{
    // For example, testbedBinary("x") gives <binaryDir>/testbed/x/x.
    return binaryDir() + QStringLiteral("/testbed/") + name + QLatin1Char('/') + name;
}

QString nsrunScript()
{
    return sourceDir() + QStringLiteral("/tests/tools/nsrun");
}

bool inPrivateNamespace()
{
    // Only the exact value "1" counts; any other value or an unset variable means outside.
    return qEnvironmentVariable("CC_IN_NSRUN") == QLatin1String("1");
}

QString providerLibDir()
{
    return binaryDir() + QStringLiteral("/testbed/provider/lib");
}

bool installProvider(QString* error)
{
    if (!inPrivateNamespace()) {
        if (error)
            *error = QStringLiteral("not in a private mount namespace");
        return false;
    }
    const auto r = run(sourceDir() + QStringLiteral("/tests/tools/provider-install"),
                       {binaryDir() + QStringLiteral("/testbed/provider/libtestbed-provider.so")});
    // The script's standard error is handed back even when it succeeded, so the caller always gets
    // its last words.
    if (error)
        *error = QString::fromLocal8Bit(r.err);
    return r.finished && r.exitCode == 0;
}

void enterPrivateNamespace(int argc, char** argv)
{
    // The fixtures stand in for a correctly installed machine: the client refuses CA and key
    // directories that others may write, whatever umask the test run was started with.
    ::umask(022);
    // No re-execution when already inside, when not root (the namespace cannot be made), or when
    // the checkout is unknown (no script to run).
    if (inPrivateNamespace() || geteuid() != 0 || sourceDir().isEmpty())
        return;
    const QByteArray script = QFile::encodeName(nsrunScript());
    const QByteArray self = QFile::encodeName(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath());
    std::vector<char*> args;
    args.push_back(const_cast<char*>(script.constData()));
    // The script receives "--" followed by the program's canonical path and the original
    // arguments; argv[0] is replaced by that path.
    args.push_back(const_cast<char*>("--"));
    args.push_back(const_cast<char*>(self.constData()));
    for (int i = 1; i < argc; ++i)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    // execv returns only on failure, and _exit(127) then ends the program without running static
    // destructors.
    execv(script.constData(), args.data());
    perror("execv nsrun");
    _exit(127);
}

bool enterPrivateNetwork()
{
    // The new network namespace has only a loopback interface, and it is down, hence the "ip link
    // set lo up" below.
    if (::unshare(CLONE_NEWNET) != 0) {
        perror("unshare(CLONE_NEWNET)");
        return false;
    }
    const processResult up = run(QStringLiteral("ip"), {QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"), QStringLiteral("up")});
    return up.finished && up.exitCode == 0;
}

processResult run(const QString& program, const QStringList& args, const QByteArray& input, int timeoutMs,
                  const QProcessEnvironment& env)
{
    processResult result;
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(program, args);
    // If the program does not start within 10 s, the default result is returned: finished false,
    // exit code -1, CrashExit.
    if (!p.waitForStarted(10000))
        return result;
    if (!input.isEmpty())
        p.write(input);
    // Standard input is closed even without input, so a program that reads it sees end of file
    // instead of waiting out the timeout.
    p.closeWriteChannel();
    result.finished = p.waitForFinished(timeoutMs);
    // On a timeout the process is killed and given up to 5 s, so that exit status and output come
    // from an ended process.
    if (!result.finished) {
        p.kill();
        p.waitForFinished(5000);
    }
    result.exitCode = p.exitCode();
    result.exitStatus = p.exitStatus();
    result.out = p.readAllStandardOutput();
    result.err = p.readAllStandardError();
    // The caller has the rest of the result to show; a sanitizer report is shown at once.
    if (holdsSanitizerReport(result.err)) {
        const QByteArray block = "--- standard error of " + QFile::encodeName(program) + " ---\n" + result.err + "\n--- end ---\n";
        std::fwrite(block.constData(), 1, size_t(block.size()), stdout);
        std::fflush(stdout);
    }
    return result;
}

int guardTime(int timeoutMs)
{
    bool ok = false;
    const int factor = qEnvironmentVariableIntValue("CC_TEST_TIME_FACTOR", &ok);
    // Computed in 64 bits and clamped to INT_MAX. For example, guardTime(10000) is 30000 when the
    // variable is unset, 0 or unparsable, and 50000 with CC_TEST_TIME_FACTOR=5.
    return int(qMin<qint64>(qint64(timeoutMs) * (ok && factor > 0 ? factor : 3), std::numeric_limits<int>::max()));
}

bool waitFor(const std::function<bool()>& condition, int timeoutMs)
{
    QDeadlineTimer deadline(guardTime(timeoutMs));
    while (!condition()) {
        // One last check after expiry, so a condition that became true during the final sleep
        // still counts as met.
        if (deadline.hasExpired())
            return condition();
        // Events are delivered for up to 20 ms per turn, so signal-driven buffers grow while
        // waiting.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

quint16 readyPort(QProcess& aProcess, int timeoutMs)
{
    QByteArray out;
    if (!waitFor([&] {
            out += aProcess.readAllStandardOutput();
            return out.contains('\n') || aProcess.state() == QProcess::NotRunning;
        }, timeoutMs))
        return 0;
    // Only the first line counts. For example, "READY 4433" gives 4433, while "READY 70000" or
    // "READY x" gives 0.
    const QByteArray line = out.left(out.indexOf('\n')).trimmed();
    if (!line.startsWith("READY "))
        return 0;
    bool ok = false;
    const uint port = line.mid(6).toUInt(&ok);
    return ok && port <= 65535 ? quint16(port) : 0;
}

void stopProcess(QProcess& process, int graceMs)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(graceMs)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

namespace {

QString currentTestName()
{
    // The current test function, with its data tag in parentheses, as in "f(row)"; empty outside a
    // test function.
    QString name = QString::fromLatin1(QTest::currentTestFunction() ? QTest::currentTestFunction() : "");
    if (QTest::currentDataTag())
        name += QLatin1Char('(') + QString::fromLatin1(QTest::currentDataTag()) + QLatin1Char(')');
    return name;
}

// A QObject child of the process, so it is deleted with the process. mKey keeps the raw address,
// since mProcess is already null by then and the hash entry must still be removed.
class stderrRecord : public QObject {
public:
    stderrRecord(QProcess& aProcess, const QString& aName)
        : QObject(&aProcess)
        , mKey(&aProcess)
        , mProcess(&aProcess)
        , mName(aName)
        , mStartedIn(currentTestName())
    {
        // From here on the record drains standard error on every signal, so a direct
        // readAllStandardError() on the process finds nothing left.
        connect(&aProcess, &QProcess::readyReadStandardError, this, [this]() { collect(); });
        connect(&aProcess, &QProcess::finished, this, [this]() {
            collect();
            if (QTest::currentTestFailed())
                show();
        });
        all().insert(&aProcess, this);
    }

    ~stderrRecord() override
    {
        all().remove(mKey);
        // The process object is half gone by now: only what was collected is shown.
        if (QTest::currentTestFailed())
            show();
    }

    // By process: the record has no meta-object of its own for a search among the children.
    static QHash<const QProcess*, stderrRecord*>& all()
    {
        static QHash<const QProcess*, stderrRecord*> records;
        return records;
    }

    static stderrRecord* of(QProcess& aProcess) { return all().value(&aProcess); }

    QByteArray text()
    {
        collect();
        return mText;
    }

    // What readOutput() has not handed out yet.
    QByteArray unread()
    {
        collect();
        // For example, with 30 bytes collected and 10 already handed out, bytes 10 to 29 are
        // returned and mHandedOut becomes 30.
        const QByteArray text = mText.mid(mHandedOut);
        mHandedOut = mText.size();
        return text;
    }

    void collect()
    {
        // Merged or forwarded channels give no separate standard error to read.
        if (!mProcess || mProcess->processChannelMode() == QProcess::MergedChannels
            || mProcess->processChannelMode() == QProcess::ForwardedChannels
            || mProcess->processChannelMode() == QProcess::ForwardedErrorChannel)
            return;
        const QByteArray more = mProcess->readAllStandardError();
        if (more.isEmpty())
            return;
        mText += more;
        // Only the part not yet shown is searched, so a report that was already printed does not
        // trigger another print.
        if (holdsSanitizerReport(mText.mid(mShown)))
            show();
    }

    // Prints what has not been shown yet.
    void show()
    {
        // The first call always prints, even when nothing was collected, so a silent process is
        // reported as such.
        if (mShownOnce && mShown == mText.size())
            return;
        const QString where = mStartedIn.isEmpty() ? QStringLiteral("the test program") : mStartedIn;
        QByteArray block;
        if (mText.isEmpty()) {
            block = QStringLiteral("--- %1 (started in %2) wrote nothing to standard error ---\n").arg(mName, where).toLocal8Bit();
        } else {
            block = QStringLiteral("--- standard error of %1 (started in %2)%3 ---\n")
                        .arg(mName, where, mShownOnce ? QStringLiteral(", continued") : QString())
                        .toLocal8Bit();
            block += mText.mid(mShown);
            if (!block.endsWith('\n'))
                block += '\n';
            block += "--- end of " + mName.toLocal8Bit() + "'s standard error ---\n";
        }
        // stdout is flushed first, so the block does not interleave with output buffered earlier.
        std::fflush(stdout);
        std::fwrite(block.constData(), 1, size_t(block.size()), stdout);
        std::fflush(stdout);
        mShown = mText.size();
        mShownOnce = true;
    }

private:
    const QProcess* mKey;
    QPointer<QProcess> mProcess;
    QString mName;
    QString mStartedIn;
    QByteArray mText;
    qsizetype mShown = 0;
    bool mShownOnce = false;
    qsizetype mHandedOut = 0;
};

}

void recordStandardError(QProcess& aProcess, const QString& aName)
{
    // A second call for the same process keeps the first record and its name.
    if (!stderrRecord::of(aProcess))
        new stderrRecord(aProcess, aName);
}

QByteArray standardError(QProcess& aProcess)
{
    stderrRecord* record = stderrRecord::of(aProcess);
    return record ? record->text() : aProcess.readAllStandardError();
}

QByteArray readOutput(QProcess& aProcess)
{
    QByteArray out = aProcess.readAllStandardOutput();
    stderrRecord* record = stderrRecord::of(aProcess);
    // Within one call, standard output always comes before standard error.
    out += record ? record->unread() : aProcess.readAllStandardError();
    return out;
}

void showRecordedStandardErrors()
{
    for (stderrRecord* record : stderrRecord::all()) {
        record->collect();
        record->show();
    }
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    // An unreadable file gives an empty array, the same result as an empty file.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeFile(const QString& path, const QByteArray& data, QFileDevice::Permissions perms)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(data) != data.size())
        return false;
    f.close();
    // Empty permissions leave the file's permissions as they are.
    return perms ? QFile::setPermissions(path, perms) : true;
}

bool providerFaultsWritten(const QString& stateDir)
{
    // Bumped in place: the processes have the file mapped, a replaced file would go unseen.
    QFile f(stateDir + QStringLiteral("/faults.gen"));
    // A short file is extended to 8 bytes; the zero-filled bytes are the counter.
    if (!f.open(QIODevice::ReadWrite) || (f.size() < 8 && !f.resize(8)))
        return false;
    uchar* counter = f.map(0, 8);
    if (!counter)
        return false;
    // Incremented atomically in the shared mapping with release order, so processes that map the
    // same file see the new value.
    __atomic_add_fetch(reinterpret_cast<quint64*>(counter), 1, __ATOMIC_RELEASE);
    return f.unmap(counter);
}

}
