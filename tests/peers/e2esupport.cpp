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
    return kPkiDir + QLatin1Char('/') + aFile;
}

bool preparePki()
{
    if (!QFileInfo::exists(pki(QStringLiteral("gateway.key")))) {
        const testsupport::processResult r = testsupport::run(
            QStringLiteral("/bin/bash"), {testsupport::sourceDir() + QStringLiteral("/tests/pki/make-pki.sh"), kPkiDir}, {}, 120000);
        if (!r.finished || r.exitCode != 0) {
            qWarning().noquote() << "make-pki.sh failed:" << r.err;
            return false;
        }
    }
    const QString ca = QStringLiteral("/var/opt/tslkkavri/CA/root");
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
    mProcess.setProcessChannelMode(aMode);
    mProcess.start(aProgram, aArguments);
    return mProcess.waitForStarted(10000);
}

void child::collect()
{
    mOut += mProcess.readAllStandardOutput();
    mErr += mProcess.readAllStandardError();
}

bool child::waitOutput(const QByteArray& aText, int aTimeoutMs)
{
    testsupport::waitFor([&] {
        collect();
        return mOut.contains(aText) || mErr.contains(aText) || mProcess.state() == QProcess::NotRunning;
    }, aTimeoutMs);
    collect();
    return mOut.contains(aText) || mErr.contains(aText);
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
    if (mProcess.state() == QProcess::Running)
        ::kill(pid_t(mProcess.processId()), aSignal);
}

void child::kill()
{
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
    QStringList args{QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--cert"), pki(QStringLiteral("gateway-chain.pem")),
                     QStringLiteral("--key"), pki(QStringLiteral("gateway.key"))};
    if (!process.start(testsupport::testbedBinary(QStringLiteral("gateway")), args + aExtraArguments))
        return false;
    if (!process.waitOutput("READY "))
        return false;
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("READY (\\d+)")).match(QString::fromLatin1(process.out()));
    port = m.hasMatch() ? quint16(m.captured(1).toUInt()) : 0;
    return port != 0;
}

bool tunnelService::start(const QStringList& aArguments)
{
    return process.start(testsupport::testbedBinary(QStringLiteral("tunnel-service")), aArguments)
           && process.waitOutput("listening on");
}

bool client::start(const QStringList& aArguments, const QString& aJournal)
{
    journal = aJournal;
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

quint16 freePort()
{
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
