// Faults injected around the real client binary: the gateway killed or frozen mid-session, the
// tunnel service killed and restarted, a TCP reset in the middle of the TLS handshake. The
// client must never hang or crash, and must end (exit status) or recover (-K, reconnectInterval)
// as its settings say. Every run's console and journal are searched for the password, the PIN,
// the one-time password, the session cookies and the machine id.

#include "e2esupport.h"
#include "testsupport.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

#include <csignal>
#include <sys/socket.h>

using namespace testsupport;

namespace {

const QByteArray kUser = "fault-user";
const QByteArray kPassword = "Pw-c41d77e0-secret";
const QByteArray kPin = "907135";
const QByteArray kOtp = "66120473";
const QByteArray kMachineId = "9e2d4c8b71a04f6e93b5c2d18f07a6e5";
const QString kIni = QStringLiteral("/tmp/cc.ini");

// Short timings, so that every failure is noticed within seconds.
const QStringList kTimings{QStringLiteral("operationsTimeout=3000"), QStringLiteral("connectionsTimeout=2000"),
                           QStringLiteral("refreshCount=2"), QStringLiteral("refreshInterval=200"),
                           QStringLiteral("reconnectInterval=1"), QStringLiteral("journalVerbose=4"),
                           QStringLiteral("dynamicTunnelPingInterval=500"),
                           QStringLiteral("dynamicTunnelPingWatchdogTimeout=1500")};

// Exit statuses of the client (see client/sessionhandler.h).
constexpr int kExitNormal = 0;
constexpr int kExitTunnelServiceUnreachable = 3;
constexpr int kExitSessionFailed = 4;

// Accepts TCP connections and answers the first bytes (the TLS ClientHello) with a reset.
class resettingServer : public QObject {
public:
    int connections = 0;
    bool listen()
    {
        connect(&mServer, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = mServer.nextPendingConnection()) {
                ++connections;
                connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                    const struct linger hard = {1, 0};
                    ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                    socket->abort();
                    socket->deleteLater();
                });
            }
        });
        return mServer.listen(QHostAddress::LocalHost, 0);
    }
    quint16 port() const { return mServer.serverPort(); }

private:
    QTcpServer mServer;
};

}

class TestFaults : public QObject {
    Q_OBJECT

    int mRun = 0;
    QString mRecordDir;
    QList<QByteArray> mOutputs;   // console + journal of every run, for the secrets check
    QList<QByteArray> mCookies;

    QStringList gatewayArgs(quint16 aPort = 0) const
    {
        QStringList args{QStringLiteral("--user"), QString::fromLatin1(kUser), QStringLiteral("--password"),
                         QString::fromLatin1(kPassword), QStringLiteral("--record"), mRecordDir};
        if (aPort)
            args << QStringLiteral("--port") << QString::number(aPort);
        return args;
    }

    QStringList clientArgs(quint16 aPort, bool aKeep, bool aInteractive = false) const
    {
        QStringList args{QStringLiteral("-c"), kIni, QStringLiteral("-u"), QString::fromLatin1(kUser), QStringLiteral("-p"),
                         QString::fromLatin1(kPassword), QStringLiteral("-P"), QString::fromLatin1(kPin)};
        if (!aInteractive)
            args << QStringLiteral("-N");
        if (aKeep)
            args << QStringLiteral("-K");
        args << QStringLiteral("https://localhost:%1").arg(aPort);
        return args;
    }

    // Keeps what the run showed for the secrets check at the end.
    void keepRun(e2e::client& aClient)
    {
        mOutputs.append(aClient.process.out() + '\n' + aClient.journalText());
        // For a look at a run: CC_E2E_DUMP=<directory outside /tmp>.
        const QString dump = qEnvironmentVariable("CC_E2E_DUMP");
        if (!dump.isEmpty()) {
            QString name = QString::fromLatin1(QTest::currentTestFunction()) + QLatin1Char('-')
                           + QString::fromLatin1(QTest::currentDataTag() ? QTest::currentDataTag() : "");
            name.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9_-]")), QStringLiteral("_"));
            writeFile(dump + QLatin1Char('/') + name + QStringLiteral(".log"), mOutputs.last());
        }
        for (const QByteArray& c : e2e::cookiesSeen(mRecordDir))
            if (!mCookies.contains(c))
                mCookies.append(c);
    }

    // The client ended by itself within aMs, without a crash, with this status.
    void expectEnd(e2e::client& aClient, int aStatus, int aMs = 30000)
    {
        const bool ended = aClient.process.waitEnd(aMs);
        keepRun(aClient);
        QVERIFY2(ended, ("client hangs:\n" + aClient.process.out().right(3000)).constData());
        QVERIFY2(!aClient.process.crashed(), aClient.process.out().right(3000).constData());
        QVERIFY2(aClient.process.exitCode() == aStatus,
                 qPrintable(QStringLiteral("exit status %1, expected %2\n").arg(aClient.process.exitCode()).arg(aStatus)
                            + QString::fromUtf8(aClient.process.out().right(3000))));
    }

    // SIGINT ends the client promptly and cleanly.
    void expectInterrupt(e2e::client& aClient)
    {
        aClient.process.signal(SIGINT);
        expectEnd(aClient, kExitNormal, 15000);
    }

private slots:
    void initTestCase()
    {
        if (!inPrivateNamespace())
            QSKIP("needs root for a private mount namespace");
        // The ports the tests choose stay theirs in a network of their own.
        QVERIFY(enterPrivateNetwork());
        QVERIFY(e2e::preparePki());
        QVERIFY(writeFile(QStringLiteral("/tmp/machine-id"), kMachineId + '\n'));
        const processResult bind = run(QStringLiteral("mount"), {QStringLiteral("--bind"), QStringLiteral("/tmp/machine-id"), QStringLiteral("/etc/machine-id")});
        QVERIFY2(bind.exitCode == 0, bind.err.constData());
        QVERIFY(e2e::writeIni(kIni, kTimings));
    }

    void init()
    {
        ++mRun;
        mRecordDir = QStringLiteral("/tmp/record%1").arg(mRun);
        QDir().mkpath(mRecordDir);
    }

    void gatewayKilledMidSession_data()
    {
        QTest::addColumn<bool>("keep");
        QTest::newRow("session ends") << false;
        QTest::newRow("-K: back online after the gateway returns") << true;
    }

    void gatewayKilledMidSession()
    {
        QFETCH(bool, keep);
        const quint16 port = e2e::freePort();
        e2e::tunnelService service;
        QVERIFY(service.start());
        std::unique_ptr<e2e::gateway> gateway(new e2e::gateway);
        QVERIFY(gateway->start(gatewayArgs(port)));
        e2e::client client;
        QVERIFY(client.start(clientArgs(port, keep)));
        QVERIFY2(client.process.waitOutput("VPN Online", 20000), client.process.out().right(3000).constData());

        gateway->process.kill();
        if (!keep) {
            expectEnd(client, kExitSessionFailed);
            return;
        }
        QTest::qWait(2500);
        QVERIFY2(client.process.running(), client.process.out().right(3000).constData());
        gateway.reset(new e2e::gateway);
        QVERIFY(gateway->start(gatewayArgs(port)));
        const bool again = waitFor([&] { return client.process.count("VPN Online") >= 2 || !client.process.running(); }, 30000);
        QVERIFY2(again && client.process.count("VPN Online") >= 2, client.process.out().right(3000).constData());
        expectInterrupt(client);
    }

    void gatewayFrozenMidSession()
    {
        // A gateway that stops answering without closing anything: only the tunnel's ping
        // watchdog and the refresh timeout can tell.
        e2e::tunnelService service;
        QVERIFY(service.start());
        e2e::gateway gateway;
        QVERIFY(gateway.start(gatewayArgs()));
        e2e::client client;
        QVERIFY(client.start(clientArgs(gateway.port, false)));
        QVERIFY2(client.process.waitOutput("VPN Online", 20000), client.process.out().right(3000).constData());
        gateway.process.signal(SIGSTOP);
        expectEnd(client, kExitSessionFailed, 40000);
        gateway.process.signal(SIGCONT);
    }

    void gatewaySilentAtLogin()
    {
        QVERIFY(writeFile(mRecordDir + QStringLiteral(".json"),
                          R"({"replies": [{"path": "/kv_login_and_cln_tunnels", "action": "silent"}]})"));
        e2e::tunnelService service;
        QVERIFY(service.start());
        e2e::gateway gateway;
        QVERIFY(gateway.start(gatewayArgs() << QStringLiteral("--scenario") << mRecordDir + QStringLiteral(".json")));
        e2e::client client;
        QVERIFY(client.start(clientArgs(gateway.port, false)));
        expectEnd(client, kExitSessionFailed, 30000);
    }

    void tunnelServiceKilledAndRestarted_data()
    {
        QTest::addColumn<bool>("keep");
        QTest::addColumn<int>("awayMs");
        QTest::addColumn<bool>("recovers");
        QTest::newRow("client ends") << false << 0 << false;
        QTest::newRow("-K: back online with a service restarted at once") << true << 0 << true;
        // A failed reconnection while no session exists ends the client even with -K: the
        // service has to be back before the channel's next attempt (1 s).
        QTest::newRow("-K: service away for 3 s, client ends") << true << 3000 << false;
    }

    void tunnelServiceKilledAndRestarted()
    {
        QFETCH(bool, keep);
        QFETCH(int, awayMs);
        QFETCH(bool, recovers);
        std::unique_ptr<e2e::tunnelService> service(new e2e::tunnelService);
        QVERIFY(service->start());
        e2e::gateway gateway;
        QVERIFY(gateway.start(gatewayArgs()));
        e2e::client client;
        QVERIFY(client.start(clientArgs(gateway.port, keep)));
        QVERIFY2(client.process.waitOutput("VPN Online", 20000), client.process.out().right(3000).constData());

        // "At once" as the client sees it: it is held while the service restarts, which on a
        // loaded machine may take longer than the channel's reconnect interval.
        const bool atOnce = keep && !awayMs;
        if (atOnce)
            client.process.signal(SIGSTOP);
        service->process.kill();
        if (keep) {
            if (awayMs)
                QTest::qWait(awayMs);
            service.reset(new e2e::tunnelService);
            const bool restarted = service->start();
            if (atOnce)
                client.process.signal(SIGCONT);
            QVERIFY(restarted);
        }
        if (!recovers) {
            expectEnd(client, kExitTunnelServiceUnreachable);
            return;
        }
        const bool again = waitFor([&] { return client.process.count("VPN Online") >= 2 || !client.process.running(); }, 30000);
        if (!client.process.running())
            keepRun(client);
        QVERIFY2(again && client.process.count("VPN Online") >= 2, client.process.out().right(3000).constData());
        expectInterrupt(client);
    }

    void resetDuringHandshake_data()
    {
        QTest::addColumn<bool>("keep");
        QTest::newRow("session ends") << false;
        QTest::newRow("-K: retried until interrupted") << true;
    }

    void resetDuringHandshake()
    {
        QFETCH(bool, keep);
        resettingServer server;
        QVERIFY(server.listen());
        e2e::tunnelService service;
        QVERIFY(service.start());
        e2e::client client;
        QVERIFY(client.start(clientArgs(server.port(), keep)));
        if (!keep) {
            // The test's own server needs the event loop while the client runs.
            expectEnd(client, kExitSessionFailed);
            QVERIFY(server.connections >= 1);
            return;
        }
        // Relaunched every reconnectInterval (1 s) after each failed session.
        QVERIFY2(waitFor([&] { return server.connections >= 3 || !client.process.running(); }, 30000),
                 client.process.out().right(3000).constData());
        QVERIFY2(client.process.running(), client.process.out().right(3000).constData());
        expectInterrupt(client);
    }

    void oneTimePasswordRun()
    {
        // The interactive road: the one-time password typed at the prompt must not be shown either.
        e2e::tunnelService service;
        QVERIFY(service.start());
        e2e::gateway gateway;
        QVERIFY(gateway.start(gatewayArgs() << QStringLiteral("--otp") << QString::fromLatin1(kOtp)));
        e2e::client client;
        QVERIFY(client.start(clientArgs(gateway.port, false, true)));
        QVERIFY2(client.process.waitOutput("Please enter OTP", 20000), client.process.out().right(3000).constData());
        client.process.write(kOtp + '\n');
        QVERIFY2(client.process.waitOutput("VPN Online", 20000), client.process.out().right(3000).constData());
        expectInterrupt(client);
    }

    void noSecretShown()
    {
        QVERIFY(!mOutputs.isEmpty());
        QVERIFY(!mCookies.isEmpty());
        // The fixture was read: the client sent it to the gateway as its endpoint id.
        bool sent = false;
        for (int run = 1; run <= mRun && !sent; ++run) {
            const QString dir = QStringLiteral("/tmp/record%1").arg(run);
            for (const QString& f : QDir(dir).entryList({QStringLiteral("*.req")}, QDir::Files))
                sent = sent || readFile(dir + QLatin1Char('/') + f).contains("X-Endpoint-Id: " + kMachineId);
        }
        QVERIFY(sent);
        QList<QPair<QString, QByteArray>> secrets{{QStringLiteral("password"), kPassword},
                                                   {QStringLiteral("PIN"), kPin},
                                                   {QStringLiteral("one-time password"), kOtp},
                                                   {QStringLiteral("machine id"), kMachineId}};
        for (const QByteArray& c : std::as_const(mCookies))
            secrets.append({QStringLiteral("cookie ") + QString::fromLatin1(c.left(8)) + QStringLiteral("..."), c});
        for (int i = 0; i < mOutputs.size(); ++i) {
            const QStringList leaked = e2e::secretsIn(mOutputs.at(i), secrets);
            QVERIFY2(leaked.isEmpty(), qPrintable(QStringLiteral("run %1 shows: ").arg(i + 1) + leaked.join(QStringLiteral(", "))));
        }
    }
};

CC_TEST_MAIN_NAMESPACED(TestFaults)
#include "test_faults.moc"
