/*
 * Test helpers for the tunnel tests: a Qt message handler that copies every log message into a
 * mutex-guarded list the tests can search, plus wrappers that start the gateway and tunnel-service
 * testbed binaries as child processes and read back what they recorded. Each wrapper owns its
 * QProcess and stops it in its destructor with SIGTERM, then a hard kill. icmpEcho builds a raw
 * IPv4 echo request with both checksums filled in, for feeding through a tunnel.
 */
#include "tunneltestharness.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QMutex>
#include <QtEndian>
#include <csignal>

#include "testsupport.h"

namespace tunneltest {

namespace {
QMutex gLogMutex;
QStringList gLog;
QtMessageHandler gPrevious = nullptr;

void captureMessage(QtMsgType aType, const QMessageLogContext& aContext, const QString& aText)
{
    // Indexed by the QtMsgType value, so each line starts with one letter for its level.
    static const char* const levels = "DWCFI";
    {
        QMutexLocker locker(&gLogMutex);
        gLog << QStringLiteral("%1 %2").arg(QLatin1Char(levels[aType])).arg(aText);
    }
    // Messages are always captured; they reach the previous handler only when CC_TEST_VERBOSE is
    // set.
    if (qEnvironmentVariableIsSet("CC_TEST_VERBOSE") && gPrevious)
        gPrevious(aType, aContext, aText);
}

void stopProcess(QProcess& aProcess)
{
    if (aProcess.state() == QProcess::NotRunning)
        return;
    ::kill(pid_t(aProcess.processId()), SIGTERM);
    // SIGTERM first lets the process exit on its own; after 5 s without finishing it is killed.
    if (!aProcess.waitForFinished(5000)) {
        aProcess.kill();
        aProcess.waitForFinished(5000);
    }
}
} // namespace

void installLogCapture()
{
    // Keeps the handler that was installed before, so verbose mode can still forward messages to
    // it.
    gPrevious = qInstallMessageHandler(captureMessage);
}

QStringList& logLines()
{
    return gLog;
}

void clearLog()
{
    QMutexLocker locker(&gLogMutex);
    gLog.clear();
}

bool logContains(const QString& aText)
{
    return logCount(aText) > 0;
}

int logCount(const QString& aText)
{
    QMutexLocker locker(&gLogMutex);
    int count = 0;
    for (const QString& line : std::as_const(gLog))
        count += line.contains(aText) ? 1 : 0;
    return count;
}

bool makePki(const QString& aDir)
{
    // gateway.pem marks a finished run, so the script runs at most once per directory; its timeout
    // is 600000 ms, which is ten minutes.
    if (QFile::exists(aDir + QStringLiteral("/gateway.pem")))
        return true;
    const testsupport::processResult result =
        testsupport::run(QStringLiteral("bash"), {testsupport::sourceDir() + QStringLiteral("/tests/pki/make-pki.sh"), aDir},
                         {}, 600000);
    if (!result.finished || result.exitCode != 0)
        qWarning().noquote() << "make-pki.sh failed:" << result.err;
    return result.finished && result.exitCode == 0;
}

gateway::~gateway()
{
    stopProcess(process);
}

bool gateway::start(const QString& aPkiDir, const QString& aRecordDir, const QJsonObject& aScenario,
                    const QStringList& aEndpointArguments, const QStringList& aExtraArguments)
{
    recordDir = aRecordDir;
    QDir().mkpath(aRecordDir);
    // Port 0 makes the gateway bind a free port; readyPort later reports it, and start fails if
    // that gives 0.
    QStringList arguments{QStringLiteral("--cert"), aPkiDir + QStringLiteral("/gateway-fullchain.pem"),
                          QStringLiteral("--key"), aPkiDir + QStringLiteral("/gateway.key"),
                          QStringLiteral("--port"), QStringLiteral("0"),
                          QStringLiteral("--record"), aRecordDir};
    // The scenario reaches the gateway only as a file in the record directory; an empty object
    // passes no --scenario.
    if (!aScenario.isEmpty()) {
        const QString file = aRecordDir + QStringLiteral("/scenario.json");
        testsupport::writeFile(file, QJsonDocument(aScenario).toJson());
        arguments << QStringLiteral("--scenario") << file;
    }
    arguments << aExtraArguments;
    // Everything after "--" is passed on as the endpoint's own arguments.
    if (!aEndpointArguments.isEmpty())
        arguments << QStringLiteral("--") << aEndpointArguments;
    process.start(testsupport::testbedBinary(QStringLiteral("gateway")), arguments);
    testsupport::recordStandardError(process, QStringLiteral("gateway"));
    if (!process.waitForStarted(5000))
        return false;
    port = testsupport::readyPort(process);
    return port != 0;
}

QString gateway::errors()
{
    return QString::fromLocal8Bit(testsupport::standardError(process));
}

QByteArray gateway::login(const QString& aPkiDir)
{
    const testsupport::processResult result = testsupport::run(
        QStringLiteral("curl"),
        {QStringLiteral("-s"), QStringLiteral("-i"), QStringLiteral("--http1.0"), QStringLiteral("--cacert"),
         aPkiDir + QStringLiteral("/root-ca.pem"), QStringLiteral("-d"), QStringLiteral("username=user&password=password"),
         QStringLiteral("https://localhost:%1/kv_login_and_cln_tunnels").arg(port)});
    // The cookie value runs from just after "nginxauth=" (10 characters) up to the next ';'. If no
    // ';' follows, the length is negative and mid takes the rest of the output.
    const int at = result.out.indexOf("nginxauth=");
    if (at < 0)
        return QByteArray();
    const int end = result.out.indexOf(';', at);
    return result.out.mid(at + 10, end - at - 10);
}

QByteArray gateway::tunnelRequest(int aNumber) const
{
    // Record files are numbered with four zero-padded digits: 3 reads tunnel-0003.req.
    return testsupport::readFile(QStringLiteral("%1/tunnel-%2.req").arg(recordDir).arg(aNumber, 4, 10, QLatin1Char('0')));
}

QByteArray gateway::tunnelPackets(int aNumber) const
{
    return testsupport::readFile(QStringLiteral("%1/tunnel-%2.pkts").arg(recordDir).arg(aNumber, 4, 10, QLatin1Char('0')));
}

tunnelService::~tunnelService()
{
    stop();
}

bool tunnelService::start(const QString& aRecordFile, const QStringList& aArguments)
{
    recordFile = aRecordFile;
    // Removing the old record keeps blocks() from returning events of an earlier run.
    QFile::remove(aRecordFile);
    process.start(testsupport::testbedBinary(QStringLiteral("tunnel-service")),
                  QStringList{QStringLiteral("--record"), aRecordFile} + aArguments);
    testsupport::recordStandardError(process, QStringLiteral("tunnel-service"));
    if (!process.waitForStarted(5000))
        return false;
    QByteArray out;
    // Polls stdout until "listening" appears or the process exits, for up to 10 s. The check after
    // the poll tells a ready service from one that exited.
    return testsupport::waitFor(
        [&]() {
            out += process.readAllStandardOutput();
            return out.contains("listening") || process.state() == QProcess::NotRunning;
        },
        10000)
           && out.contains("listening");
}

void tunnelService::stop()
{
    stopProcess(process);
}

QList<QJsonObject> tunnelService::blocks() const
{
    QList<QJsonObject> result;
    for (const QByteArray& line : testsupport::readFile(recordFile).split('\n')) {
        // Lines that are not JSON, such as the empty one after the last newline, give an empty
        // object and are skipped.
        const QJsonObject event = QJsonDocument::fromJson(line).object();
        if (event.value(QStringLiteral("event")).toString() == QLatin1String("block"))
            result << event;
    }
    return result;
}

QStringList tunnelService::commands() const
{
    QStringList result;
    for (const QJsonObject& block : blocks())
        if (block.value(QStringLiteral("class")).toInt() == 0)
            result << block.value(QStringLiteral("typeName")).toString();
    return result;
}

QList<QJsonObject> tunnelService::packets() const
{
    QList<QJsonObject> result;
    for (const QJsonObject& block : blocks())
        if (block.value(QStringLiteral("class")).toInt() == 2)
            result << block;
    return result;
}

namespace {
// Ones'-complement sum of big-endian 16-bit words. An odd final byte counts as the high byte, e.g.
// bytes 01 02 03 add 0x0102 and 0x0300. The carries are folded back before inverting.
quint16 checksum(const uchar* aData, int aLength)
{
    quint32 sum = 0;
    for (int i = 0; i + 1 < aLength; i += 2)
        sum += quint32(aData[i] << 8 | aData[i + 1]);
    if (aLength & 1)
        sum += quint32(aData[aLength - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return quint16(~sum);
}
} // namespace

QByteArray icmpEcho(const QByteArray& aSource, const QByteArray& aDestination, quint16 aSequence)
{
    // 20-byte IPv4 header, 8-byte ICMP header and 8 payload bytes, 36 in all, zero-filled. The
    // checksum fields are therefore zero while their checksums are computed.
    QByteArray packet(20 + 8 + 8, 0);
    uchar* p = reinterpret_cast<uchar*>(packet.data());
    // Version 4 with a five-word header; TTL 64 and protocol 1 (ICMP) follow.
    p[0] = 0x45;
    qToBigEndian<quint16>(quint16(packet.size()), p + 2);
    p[8] = 64;
    p[9] = 1;
    const QList<QByteArray> source = aSource.split('.');
    const QList<QByteArray> destination = aDestination.split('.');
    for (int i = 0; i < 4; ++i) {
        // A missing or non-numeric octet gives 0.
        p[12 + i] = uchar(source.value(i).toUInt());
        p[16 + i] = uchar(destination.value(i).toUInt());
    }
    // The header checksum comes after the addresses are written, because it covers them.
    qToBigEndian<quint16>(checksum(p, 20), p + 10);
    uchar* icmp = p + 20;
    // Type 8 (echo request). Identifier and sequence sit at offsets 4 and 6, and the checksum
    // covers all 16 ICMP bytes.
    icmp[0] = 8;
    qToBigEndian<quint16>(0x4242, icmp + 4);
    qToBigEndian<quint16>(aSequence, icmp + 6);
    memcpy(icmp + 8, "payload!", 8);
    qToBigEndian<quint16>(checksum(icmp, 16), icmp + 2);
    return packet;
}

} // namespace tunneltest
