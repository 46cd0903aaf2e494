/*
 * Starts the gateway test binary as a child QProcess, waits for the line that announces its port,
 * and stops it when the object is destroyed. errorOutput stops the process before reading its
 * standard error, while waitForErrorOutput polls the process as it runs. The static helpers make
 * certificates with a shell script or the openssl tool, and read back the files the gateway
 * records.
 */
#include "gatewayprocess.h"

#include "testsupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>

gatewayProcess::~gatewayProcess()
{
    // Stopping here means a test that returns early through a failed QVERIFY still leaves no
    // gateway running.
    stop();
}

bool gatewayProcess::start(const QStringList& aArguments)
{
    QStringList arguments = aArguments;
    // Port 0 lets the gateway pick a free port, which is then learned from its READY line.
    if (!arguments.contains(QStringLiteral("--port")))
        arguments << QStringLiteral("--port") << QStringLiteral("0");
    mProcess.setProgram(testsupport::testbedBinary(QStringLiteral("gateway")));
    mProcess.setArguments(arguments);
    mProcess.start();
    testsupport::recordStandardError(mProcess, QStringLiteral("gateway"));
    if (!mProcess.waitForStarted(5000))
        return false;
    QElapsedTimer timer;
    timer.start();
    // Polls for up to 10 seconds in 100 ms waits. A line "READY 41234" yields port 41234. A
    // process that ends first makes start return false at once instead of after the full wait.
    while (timer.elapsed() < 10000) {
        if (mProcess.canReadLine()) {
            const QByteArray line = mProcess.readLine().trimmed();
            if (line.startsWith("READY ")) {
                mPort = quint16(line.mid(6).toUInt());
                return true;
            }
        }
        if (mProcess.state() != QProcess::Running)
            return false;
        mProcess.waitForReadyRead(100);
    }
    return false;
}

void gatewayProcess::stop()
{
    if (mProcess.state() == QProcess::NotRunning)
        return;
    testsupport::stopProcess(mProcess);
}

QByteArray gatewayProcess::errorOutput()
{
    stop();
    return testsupport::standardError(mProcess);
}

bool gatewayProcess::waitForErrorOutput(const QByteArray& aText)
{
    return testsupport::waitFor([&]() { return testsupport::standardError(mProcess).contains(aText); });
}

bool gatewayProcess::makePki(const QString& aDir)
{
    const auto result = testsupport::run(QStringLiteral("/bin/bash"),
                                         {testsupport::sourceDir() + QStringLiteral("/tests/pki/make-pki.sh"), aDir}, {}, 600000);
    // make-pki.sh gets up to 600000 ms, ten minutes. Success also needs gateway.pem to exist in
    // aDir.
    if (!result.finished || result.exitCode != 0)
        qWarning().noquote() << "make-pki.sh failed:" << result.err;
    return result.finished && result.exitCode == 0 && QFile::exists(aDir + QStringLiteral("/gateway.pem"));
}

bool gatewayProcess::makeSelfSigned(const QString& aCertFile, const QString& aKeyFile, const QString& aName)
{
    const auto result = testsupport::run(
        QStringLiteral("openssl"),
        {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", aKeyFile, "-out", aCertFile, "-days", "2", "-subj",
         "/CN=" + aName, "-addext", "subjectAltName=DNS:" + aName + ",IP:127.0.0.1"},
        {}, 30000);
    return result.finished && result.exitCode == 0;
}

QList<QByteArray> gatewayProcess::recorded(const QString& aDir, const QString& aSuffix)
{
    QList<QByteArray> result;
    const QDir dir(aDir);
    for (const QString& name : dir.entryList({QStringLiteral("*.") + aSuffix}, QDir::Files, QDir::Name))
        result.append(testsupport::readFile(dir.filePath(name)));
    return result;
}
