#include "testsupport.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <unistd.h>

namespace testsupport {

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
    return binaryDir() + QStringLiteral("/testbed/") + name + QLatin1Char('/') + name;
}

QString nsrunScript()
{
    return sourceDir() + QStringLiteral("/tests/tools/nsrun");
}

bool inPrivateNamespace()
{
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
    if (error)
        *error = QString::fromLocal8Bit(r.err);
    return r.finished && r.exitCode == 0;
}

void enterPrivateNamespace(int argc, char** argv)
{
    if (inPrivateNamespace() || geteuid() != 0 || sourceDir().isEmpty())
        return;
    const QByteArray script = QFile::encodeName(nsrunScript());
    const QByteArray self = QFile::encodeName(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath());
    std::vector<char*> args;
    args.push_back(const_cast<char*>(script.constData()));
    args.push_back(const_cast<char*>("--"));
    args.push_back(const_cast<char*>(self.constData()));
    for (int i = 1; i < argc; ++i)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(script.constData(), args.data());
    perror("execv nsrun");
    _exit(127);
}

processResult run(const QString& program, const QStringList& args, const QByteArray& input, int timeoutMs,
                  const QProcessEnvironment& env)
{
    processResult result;
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(program, args);
    if (!p.waitForStarted(10000))
        return result;
    if (!input.isEmpty())
        p.write(input);
    p.closeWriteChannel();
    result.finished = p.waitForFinished(timeoutMs);
    if (!result.finished) {
        p.kill();
        p.waitForFinished(5000);
    }
    result.exitCode = p.exitCode();
    result.exitStatus = p.exitStatus();
    result.out = p.readAllStandardOutput();
    result.err = p.readAllStandardError();
    return result;
}

bool waitFor(const std::function<bool()>& condition, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return condition();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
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

QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeFile(const QString& path, const QByteArray& data, QFileDevice::Permissions perms)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(data) != data.size())
        return false;
    f.close();
    return perms ? QFile::setPermissions(path, perms) : true;
}

}
