/*
 * Implements the provider self-tests' shared fixture. stateDir points TESTBED_PROVIDER_DIR at a
 * fresh temporary directory and clears it again on destruction. tool() and toolExit() read that
 * variable each time they run the provider tool, so they belong inside a live stateDir. pki()
 * builds the test PKI on first use by running the make-pki script, and later calls only join a
 * file name to that directory. openssl() and derOf() run the openssl command and return its
 * output.
 */
#include "providertest.h"

#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>

namespace providertest {

// Through the framework's environment functions: QtTest's watchdog thread reads the environment
// at the start of every test function under the framework's lock, and a bare setenv() can move
// the environment away under that read.
stateDir::stateDir()
{
    qputenv("TESTBED_PROVIDER_DIR", QFile::encodeName(mDir.path()));
    qunsetenv("TESTBED_PROVIDER_TRACE");
}

stateDir::~stateDir()
{
    qunsetenv("TESTBED_PROVIDER_DIR");
    qunsetenv("TESTBED_PROVIDER_TRACE");
}

int toolExit(const QStringList& args, QByteArray* err)
{
    const QString dir = QString::fromLocal8Bit(qgetenv("TESTBED_PROVIDER_DIR"));
    const auto r = testsupport::run(QStringLiteral(PROVIDER_TOOL), QStringList{"--dir", dir} + args, {}, 120000);
    if (err)
        *err = r.err;
    // A run that timed out or did not exit normally reports -1 instead of an exit code.
    return r.finished && r.exitStatus == QProcess::NormalExit ? r.exitCode : -1;
}

QByteArray tool(const QStringList& args)
{
    const QString dir = QString::fromLocal8Bit(qgetenv("TESTBED_PROVIDER_DIR"));
    const auto r = testsupport::run(QStringLiteral(PROVIDER_TOOL), QStringList{"--dir", dir} + args, {}, 120000);
    if (!r.finished || r.exitCode != 0)
        qWarning().noquote() << "provider-tool" << args.join(' ') << "failed:" << r.err;
    // QVERIFY2 returns from the function it sits in, and tool() has to return a QByteArray. Inside
    // the lambda it only records the failure, and tool() still returns r.out.
    [&] { QVERIFY2(r.finished && r.exitCode == 0, r.err.constData()); }();
    return r.out;
}

QJsonObject listing()
{
    return QJsonDocument::fromJson(tool({"list", "--json"})).object();
}

QString pki(const QString& file)
{
    // The directory is held in a static pointer that is never deleted, so it outlives every test
    // function in the program.
    static QTemporaryDir* dir = nullptr;
    if (!dir) {
        dir = new QTemporaryDir;
        const auto r = testsupport::run("bash", {QStringLiteral(MAKE_PKI), dir->path()}, {}, 600000);
        if (!r.finished || r.exitCode != 0)
            qFatal("make-pki.sh failed: %s", r.err.constData());
    }
    return dir->path() + "/" + file;
}

int openssl(const QStringList& args, const QByteArray& input, QByteArray* out, QByteArray* err)
{
    const auto r = testsupport::run("openssl", args, input, 120000);
    if (out)
        *out = r.out;
    if (err)
        *err = r.err;
    if (r.exitCode != 0)
        qWarning().noquote() << "openssl" << args.join(' ') << ":" << r.err;
    // A timeout returns -1. Any nonzero exit is also logged along with openssl's stderr.
    return r.finished ? r.exitCode : -1;
}

QByteArray fileBytes(const QString& path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

QByteArray derOf(const QString& pemPath)
{
    QByteArray der;
    openssl({"x509", "-in", pemPath, "-outform", "DER"}, {}, &der);
    return der;
}

QString hex(const void* data, size_t size)
{
    // The size is narrowed to int for QByteArray, so it must stay within int range.
    return QString::fromLatin1(QByteArray(static_cast<const char*>(data), static_cast<int>(size)).toHex());
}

} // namespace providertest
