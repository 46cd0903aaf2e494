/*
 * Starts the end-to-end peers as child processes and reads back what they leave behind. child
 * wraps one QProcess and pulls its output into buffers whenever a wait, count or accessor runs;
 * gateway, nginx, tunnelService and client each start one child with their own arguments and
 * readiness check. preparePki has to succeed before gateway::start, which reads its certificate
 * and key from the PKI directory. The free functions build a configuration document and a raw ICMP
 * echo request, and parse the tunnel service's JSON-lines record and the gateway's request record.
 */
#include "e2esupport.h"

#include "testsupport.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTcpServer>

#include <csignal>
#include <sys/types.h>

namespace e2e {

namespace {
const QString kPkiDir = QStringLiteral("/tmp/pki");
}

QString pki(const QString& aFile)
{
    // An empty aFile gives the directory with a trailing slash.
    return kPkiDir + QLatin1Char('/') + aFile;
}

bool preparePki()
{
    // The PKI is only generated when gateway.key is absent, so later calls reuse it; the script
    // gets up to 600000 ms.
    if (!QFileInfo::exists(pki(QStringLiteral("gateway.key")))) {
        const testsupport::processResult r = testsupport::run(
            QStringLiteral("/bin/bash"), {testsupport::sourceDir() + QStringLiteral("/tests/pki/make-pki.sh"), kPkiDir}, {}, 600000);
        if (!r.finished || r.exitCode != 0) {
            qWarning().noquote() << "make-pki.sh failed:" << r.err;
            return false;
        }
    }
    const QString ca = QStringLiteral("/var/opt/tslkkavri/CA/root");
    // The && chain stops at the first failure: directory first, then the root bundle, then the
    // intermediate bundle.
    return QDir().mkpath(ca)
           && testsupport::writeFile(ca + QStringLiteral("/ca-bundle.crt"), testsupport::readFile(pki(QStringLiteral("root-ca.pem"))))
           && testsupport::writeFile(ca + QStringLiteral("/int-bundle.crt"), testsupport::readFile(pki(QStringLiteral("int-ca.pem"))));
}

child::~child()
{
    kill();
}

bool child::start(const QString& aProgram, const QStringList& aArguments, QProcess::ProcessChannelMode aMode)
{
    // Standard error stays a channel of its own, so that a failing test shows it; "merged" only
    // means that it is read as part of the output too.
    mMerged = aMode == QProcess::MergedChannels;
    mProcess.start(aProgram, aArguments);
    testsupport::recordStandardError(mProcess, mName);
    return mProcess.waitForStarted(10000);
}

void child::collect()
{
    // mOut grows piece by piece over the child's life, while mErr is replaced each time with what
    // testsupport::standardError returns.
    if (mMerged)
        mOut += testsupport::readOutput(mProcess);
    else
        mOut += mProcess.readAllStandardOutput();
    mErr = testsupport::standardError(mProcess);
}

bool child::waitOutput(const QByteArray& aText, int aTimeoutMs)
{
    // The wait also ends when the process stops, so a child that exits early does not cost the
    // whole timeout.
    testsupport::waitFor([&] {
        collect();
        return mOut.contains(aText) || (!mMerged && mErr.contains(aText)) || mProcess.state() == QProcess::NotRunning;
    }, aTimeoutMs);
    // The result comes from a last collect and check rather than from waitFor, so text written
    // just before exit still counts.
    collect();
    return mOut.contains(aText) || (!mMerged && mErr.contains(aText));
}

bool child::waitEnd(int aTimeoutMs)
{
    const bool ended = testsupport::waitFor([&] {
        collect();
        return mProcess.state() == QProcess::NotRunning;
    }, aTimeoutMs);
    collect();
    return ended;
}

void child::signal(int aSignal)
{
    // ::kill can send any signal number; nothing is sent unless the process is Running.
    if (mProcess.state() == QProcess::Running)
        ::kill(pid_t(mProcess.processId()), aSignal);
}

void child::write(const QByteArray& aBytes)
{
    mProcess.write(aBytes);
    mProcess.waitForBytesWritten(5000);
}

int child::count(const QByteArray& aText)
{
    collect();
    // In merged mode standard error is already read into mOut, so mErr is left out to avoid
    // counting text twice.
    return int(mOut.count(aText) + (mMerged ? 0 : mErr.count(aText)));
}

void child::kill()
{
    // SIGKILL cannot be caught; the wait of up to 5 s lets QProcess see the end, and the collect
    // after it keeps the last output for out() and err().
    if (mProcess.state() != QProcess::NotRunning) {
        ::kill(pid_t(mProcess.processId()), SIGKILL);
        mProcess.waitForFinished(5000);
    }
    collect();
}

bool child::running() const
{
    return mProcess.state() == QProcess::Running;
}

qint64 child::pid() const
{
    return mProcess.processId();
}

QByteArray child::out()
{
    collect();
    return mOut;
}

QByteArray child::err()
{
    collect();
    return mErr;
}

bool gateway::start(const QStringList& aExtraArguments)
{
    // Port 0 lets the gateway choose its port; aExtraArguments follow these.
    QStringList args{QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--cert"), pki(QStringLiteral("gateway-chain.pem")),
                     QStringLiteral("--key"), pki(QStringLiteral("gateway.key"))};
    if (!process.start(testsupport::testbedBinary(QStringLiteral("gateway")), args + aExtraArguments))
        return false;
    if (!process.waitOutput("READY "))
        return false;
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("READY (\\d+)")).match(QString::fromLatin1(process.out()));
    // From "READY 41234" the capture gives port 41234; no match leaves port 0, and start returns
    // false.
    port = m.hasMatch() ? quint16(m.captured(1).toUInt()) : 0;
    return port != 0;
}

namespace {

QString gostNginx()
{
    return testsupport::sourceDir() + QStringLiteral("/tests/tools/gost-nginx");
}

}

bool nginx::start(const QString& aDir, const QStringList& aArguments)
{
    dir = aDir;
    // Old logs are removed so the check for "start worker process" only sees this start's lines.
    QFile::remove(dir + QStringLiteral("/error.log"));
    QFile::remove(dir + QStringLiteral("/access.log"));
    if (!process.start(gostNginx(), QStringList{dir} + aArguments))
        return false;
    // Waits up to 20 s for a worker, less when nginx ends first, for example because its port was
    // taken.
    testsupport::waitFor([&] { return errorLog().contains("start worker process") || !process.running(); }, 20000);
    return process.running() && errorLog().contains("start worker process");
}

bool nginx::reload(const QStringList& aArguments)
{
    // --write-only rewrites the configuration in dir without starting another nginx; the running
    // master reads it on SIGHUP.
    const testsupport::processResult written = testsupport::run(gostNginx(), QStringList{dir} + aArguments + QStringList{QStringLiteral("--write-only")});
    if (!written.finished || written.exitCode != 0) {
        qWarning("gost-nginx: %s", written.err.constData());
        return false;
    }
    const QByteArray earlier = errorLog();
    // Workers alive before the reload: 3 "start worker process " lines and 1 " exited with code "
    // line give 2, and that many must report graceful shutdown.
    const int oldWorkers = int(earlier.count("start worker process ") - earlier.count(" exited with code "));
    process.signal(SIGHUP);
    // The master logs the signal, starts the new workers and only then tells the old ones to stop
    // accepting; until each of them says so, a new connection may still meet the old configuration.
    const auto settled = [&](bool* aTaken) {
        // Only log text written after the reload began is examined, so lines of earlier reloads
        // cannot satisfy the check.
        const QByteArray log = errorLog().mid(earlier.size());
        const qsizetype signalled = log.indexOf("reconfiguring");
        if (signalled < 0)
            return false;
        // An [emerg] after the signal means the configuration was refused; returning true ends the
        // wait early while aTaken stays false, so reload returns false.
        if (log.indexOf("[emerg]", signalled) >= 0)
            return true;
        const QByteArray after = log.mid(signalled);
        *aTaken = after.contains("start worker process ") && after.count("gracefully shutting down") >= qMax(oldWorkers, 1);
        return *aTaken;
    };
    bool taken = false;
    testsupport::waitFor([&] { return !process.running() || settled(&taken); }, 20000);
    return process.running() && taken;
}

QByteArray nginx::errorLog() const
{
    return testsupport::readFile(dir + QStringLiteral("/error.log"));
}

QByteArray nginx::accessLog() const
{
    return testsupport::readFile(dir + QStringLiteral("/access.log"));
}

bool nginx::stop(int aTimeoutMs)
{
    // SIGQUIT lets nginx finish its connections before exiting.
    process.signal(SIGQUIT);
    return process.waitEnd(aTimeoutMs);
}

bool tunnelService::start(const QStringList& aArguments)
{
    return process.start(testsupport::testbedBinary(QStringLiteral("tunnel-service")), aArguments)
           && process.waitOutput("listening on");
}

bool client::start(const QStringList& aArguments, const QString& aJournal)
{
    journal = aJournal;
    // Removing the journal first means journalText only returns what this run wrote.
    QFile::remove(journal);
    return process.start(testsupport::clientBinary(),
                         QStringList{QStringLiteral("-l"), journal, QStringLiteral("-vvvv")} + aArguments, QProcess::MergedChannels);
}

QByteArray client::journalText() const
{
    return testsupport::readFile(journal);
}

QByteArray configDocument(const QString& aHost, quint16 aPort, const QString& aTunnelPath)
{
    // The grant runs for 8 * 3600 = 28800 seconds from now; times are stored as doubles, the
    // number type of QJsonValue.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const QJsonObject entry{
        {"ClientAddress", "198.18.0.2"},
        {"Netmask", "255.255.255.0"},
        {"GatewayAddress", "198.18.0.1"},
        {"RemoteURI", QStringLiteral("wss://%1:%2%3").arg(aHost).arg(aPort).arg(aTunnelPath)},
        {"MTU", 1400},
        {"Metric", QJsonObject{{"Interface", QJsonObject{{"Linux", 10}}}, {"Route", QJsonObject{{"Linux", 10}}}}},
        {"DNSs", QJsonArray{"198.18.0.1"}},
        {"Subnets", QJsonArray{QJsonObject{{"Network", "198.19.0.0"}, {"Netmask", "255.255.0.0"}}}},
        {"grant_start_time", double(now)},
        {"grant_end_time", double(now + 8 * 3600)},
        {"DomainName", "vpn.test"},
    };
    const QJsonObject root{{"Version", "1"}, {"IPTunnels", QJsonArray{entry}}, {"GateAddresses", QJsonArray{"127.0.0.1"}}};
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

namespace {

quint16 internetChecksum(const QByteArray& aData)
{
    // Sums big-endian 16-bit words in 32 bits and folds carries back: 0x1A002 folds to 0xA002 +
    // 0x1 = 0xA003, whose complement is 0x5FFC.
    quint32 sum = 0;
    for (int i = 0; i + 1 < aData.size(); i += 2)
        sum += (quint32(quint8(aData[i])) << 8) | quint8(aData[i + 1]);
    // An odd final byte counts as the high byte of a word padded with zero.
    if (aData.size() % 2)
        sum += quint32(quint8(aData[aData.size() - 1])) << 8;
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return quint16(~sum);
}

void putU16(QByteArray& aData, int aOffset, quint16 aValue)
{
    aData[aOffset] = char(aValue >> 8);
    aData[aOffset + 1] = char(aValue & 0xff);
}

}

QByteArray icmpEchoRequest(const QByteArray& aSrc, const QByteArray& aDst, quint16 aId, quint16 aSeq, int aPayloadSize)
{
    // Type 8 at byte 0, code 0, checksum at 2, id at 4, sequence at 6; the payload repeats a to z,
    // so payload byte 27 is 'b'.
    QByteArray icmp(8 + aPayloadSize, '\0');
    icmp[0] = 8;
    putU16(icmp, 4, aId);
    putU16(icmp, 6, aSeq);
    for (int i = 0; i < aPayloadSize; ++i)
        icmp[8 + i] = char('a' + i % 26);
    // The checksum is computed while its own field is still zero.
    putU16(icmp, 2, internetChecksum(icmp));
    QByteArray ip(20, '\0');
    // Version 4 with a 5-word (20-byte) header; a 32-byte payload gives total length 20 + 40 = 60.
    ip[0] = 0x45;
    putU16(ip, 2, quint16(20 + icmp.size()));
    putU16(ip, 4, 0x2222);
    ip[8] = 64;
    // Protocol 1 is ICMP; addresses below go most significant byte first.
    ip[9] = 1;
    const quint32 src = QHostAddress(QString::fromLatin1(aSrc)).toIPv4Address();
    const quint32 dst = QHostAddress(QString::fromLatin1(aDst)).toIPv4Address();
    for (int i = 0; i < 4; ++i) {
        ip[12 + i] = char(src >> (24 - 8 * i));
        ip[16 + i] = char(dst >> (24 - 8 * i));
    }
    putU16(ip, 10, internetChecksum(ip));
    return ip + icmp;
}

QList<QByteArray> recordedPackets(const QString& aRecordFile)
{
    QList<QByteArray> packets;
    for (const QByteArray& line : testsupport::readFile(aRecordFile).split('\n')) {
        // Blank or unparsable lines yield an empty object and fail the filter.
        const QJsonObject event = QJsonDocument::fromJson(line).object();
        if (event.value(QStringLiteral("event")).toString() != QLatin1String("block") || event.value(QStringLiteral("class")).toInt() != 2)
            continue;
        const QJsonObject body = event.value(QStringLiteral("properties")).toObject().value(QStringLiteral("PacketBody")).toObject();
        packets.append(QByteArray::fromHex(body.value(QStringLiteral("value")).toString().toLatin1()));
    }
    return packets;
}

QStringList recordedCommands(const QString& aRecordFile)
{
    QStringList commands;
    for (const QByteArray& line : testsupport::readFile(aRecordFile).split('\n')) {
        const QJsonObject event = QJsonDocument::fromJson(line).object();
        if (event.value(QStringLiteral("event")).toString() == QLatin1String("block") && event.value(QStringLiteral("class")).toInt() == 0)
            commands.append(event.value(QStringLiteral("typeName")).toString());
    }
    return commands;
}

bool isEchoReply(const QByteArray& aPacket, const QByteArray& aSrc, quint16 aId, quint16 aSeq)
{
    // 28 bytes is the smallest IPv4 header plus an ICMP header.
    if (aPacket.size() < 28 || (quint8(aPacket[0]) >> 4) != 4)
        return false;
    const int ihl = (quint8(aPacket[0]) & 0x0f) * 4;
    // ihl is read from the packet, so header options are allowed.
    if (aPacket.size() < ihl + 8 || aPacket[9] != 1)
        return false;
    const quint32 src = QHostAddress(QString::fromLatin1(aSrc)).toIPv4Address();
    for (int i = 0; i < 4; ++i)
        if (quint8(aPacket[12 + i]) != quint8(src >> (24 - 8 * i)))
            return false;
    const QByteArray icmp = aPacket.mid(ihl);
    const quint16 id = quint16((quint8(icmp[4]) << 8) | quint8(icmp[5]));
    const quint16 seq = quint16((quint8(icmp[6]) << 8) | quint8(icmp[7]));
    // Type 0 is an echo reply; an intact ICMP message, its checksum field included, sums to 0.
    return icmp[0] == 0 && id == aId && seq == aSeq && internetChecksum(icmp) == 0;
}

bool waitEchoReply(const QString& aRecordFile, const QByteArray& aSrc, quint16 aId, quint16 aSeq, int aTimeoutMs)
{
    // Rereads the whole record file on each poll, so a reply recorded at any point counts.
    return testsupport::waitFor([&] {
        for (const QByteArray& p : recordedPackets(aRecordFile))
            if (isEchoReply(p, aSrc, aId, aSeq))
                return true;
        return false;
    }, aTimeoutMs);
}

bool writeIni(const QString& aPath, const QStringList& aKeys)
{
    // {"a=1", "b=2"} becomes "a=1\nb=2\n", with a final newline.
    return testsupport::writeFile(aPath, aKeys.join(QLatin1Char('\n')).toUtf8() + '\n');
}

quint16 freePort()
{
    // Port 0 lets the system pick; the server closes when it leaves scope, and 0 means listening
    // failed.
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        return 0;
    return server.serverPort();
}

QStringList secretsIn(const QByteArray& aText, const QList<QPair<QString, QByteArray>>& aSecrets)
{
    QStringList found;
    for (const auto& secret : aSecrets)
        if (!secret.second.isEmpty() && aText.contains(secret.second))
            found.append(secret.first);
    return found;
}

QList<QByteArray> cookiesSeen(const QString& aRecordDir)
{
    QList<QByteArray> cookies;
    const QRegularExpression re(QStringLiteral("nginxauth=([0-9A-Za-z]+)"));
    // Files are read in name order; each cookie value is kept once, in the order first seen.
    const QStringList files = QDir(aRecordDir).entryList(QDir::Files, QDir::Name);
    for (const QString& f : files) {
        const QString text = QString::fromLatin1(testsupport::readFile(aRecordDir + QLatin1Char('/') + f));
        auto it = re.globalMatch(text);
        while (it.hasNext()) {
            const QByteArray value = it.next().captured(1).toLatin1();
            if (!cookies.contains(value))
                cookies.append(value);
        }
    }
    return cookies;
}

}
