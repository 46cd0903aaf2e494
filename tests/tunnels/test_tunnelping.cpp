// A real TUN device through the whole chain: the stand-in tunnel service in TUN mode opens and
// configures it, the dynamic tunnel relays, the stand-in gateway answers ICMP echo requests to
// its inner address; the kernel's ping gets its replies. Runs in network and mount namespaces
// of its own (root), with 198.18.0.0/15 addresses only.

#include <QDir>
#include <QNetworkCookie>
#include <QtTest>
#include <memory>
#include <csignal>
#include <pwd.h>
#include <sched.h>
#include <unistd.h>

#include "dynamictunnel.h"
#include "testsupport.h"
#include "tunnelcommandinterfacereal.h"
#include "tunneltestharness.h"
#include "vpnsession.h"

using namespace tunneltest;

// Both tests send three pings to the gateway's inner address and expect all three replies: first
// with the tunnel classes driven in this process, then through the client binary as a separate
// process.
class tst_tunnelPing : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void pingThroughTheTunnel();
    void pingThroughTheClient();
};

void tst_tunnelPing::initTestCase()
{
    QVERIFY2(testsupport::inPrivateNamespace(), "needs a private namespace (root)");
    if (!QFile::exists(QStringLiteral("/dev/net/tun")))
        QSKIP("no /dev/net/tun");
    // A network namespace of our own: the device and its routes never touch the host.
    QVERIFY2(unshare(CLONE_NEWNET) == 0, "unshare(CLONE_NEWNET) failed");
    const testsupport::processResult up = testsupport::run(QStringLiteral("ip"), {"link", "set", "lo", "up"});
    QVERIFY(up.finished && up.exitCode == 0);
    installLogCapture();
    QVERIFY(makePki(QStringLiteral("/tmp/pki")));
}

void tst_tunnelPing::pingThroughTheTunnel()
{
    tunnelService service;
    // The service's command log goes to /tmp/service.jsonl; commands() later reads back what the
    // tunnel asked of it.
    QVERIFY(service.start(QStringLiteral("/tmp/service.jsonl"), {"--tun", "--record-packets", "summary"}));
    tunnelCommandInterfaceReal channel;
    // The tunnel issues its TUN commands through this channel, so it is created only after the
    // link reports up.
    channel.open();
    QVERIFY(testsupport::waitFor([&]() { return channel.isLinkUp(); }, 5000));
    gateway gw;
    QVERIFY(gw.start(QStringLiteral("/tmp/pki"), QStringLiteral("/tmp/gw"), {}));
    const QByteArray cookie = gw.login(QStringLiteral("/tmp/pki"));
    QVERIFY(!cookie.isEmpty());

    vpnSession session(&channel);
    session.putResolvedHostIntoCache(QStringLiteral("localhost"), {QHostAddress(QStringLiteral("127.0.0.1"))});
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // setCaCertificates replaces the default list, so only the test root CA signs a certificate
    // this TLS configuration accepts.
    tls.setCaCertificates(QSslCertificate::fromPath(QStringLiteral("/tmp/pki/root-ca.pem")));
    dynamicTunnelConfig entry(QJsonObject{
        {"ClientAddress", "198.18.0.2"}, {"Netmask", "255.255.255.0"}, {"GatewayAddress", "198.18.0.1"},
        {"RemoteURI", QStringLiteral("wss://localhost:%1/tunnel").arg(gw.port)}, {"MTU", 1400},
        {"Subnets", QJsonArray{QJsonObject{{"Network", "198.19.0.0"}, {"Netmask", "255.255.0.0"}}}},
        {"grant_start_time", 0}, {"grant_end_time", 0}});
    auto* tun = new dynamicTunnel(tls, entry, {}, &channel, &session);
    tun->setDesiredDeviceTunNames({QStringLiteral("cctun0")});
    tun->resolveAndStart(QNetworkCookie("nginxauth", cookie));
    // The tunnel is only usable once it reaches Opened; up to 10 s are allowed for the connection
    // and device setup.
    QVERIFY(testsupport::waitFor([&]() { return tun->getState() == tunnel::Opened; }, 10000));

    // ping runs while the event loop relays its packets.
    QProcess ping;
    // Three echo requests 0.2 s apart, each waiting up to 3 s for its reply, fit well inside the
    // 20 s allowed below.
    ping.start(QStringLiteral("ping"), {"-c", "3", "-i", "0.2", "-W", "3", "198.18.0.1"});
    QVERIFY(ping.waitForStarted());
    // Polling keeps the event loop turning; a blocking wait for the process would stall the relay
    // and lose every reply.
    QVERIFY(testsupport::waitFor([&]() { return ping.state() == QProcess::NotRunning; }, 20000));
    const QByteArray out = ping.readAllStandardOutput();
    QVERIFY2(ping.exitCode() == 0, out.constData());
    QVERIFY2(out.contains("3 received"), out.constData());

    tun->updateStatus();
    // 84 bytes is one default ping: a 20-byte IPv4 header, an 8-byte ICMP header and 56 bytes of
    // payload. Three requests therefore give at least 252 bytes in each direction.
    QVERIFY(tun->getBytesSent() >= 3 * 84);
    QVERIFY(tun->getBytesReceived() >= 3 * 84);

    // Stopping must give the device back: after the two setup commands, exactly DeconfigureTun and
    // CloseTun follow, in that order.
    tun->stop();
    QVERIFY(testsupport::waitFor([&]() { return tun->getState() == tunnel::Closed; }, 10000));
    QCOMPARE(service.commands(), (QStringList{"OpenTun", "ConfigureTun", "DeconfigureTun", "CloseTun"}));
}

void tst_tunnelPing::pingThroughTheClient()
{
    // The gateway's root CA is copied into a directory named after the effective user's login,
    // where the client binary looks for it.
    const QString login = QString::fromUtf8(getpwuid(geteuid())->pw_name);
    QVERIFY(QDir().mkpath(QStringLiteral("/var/opt/tslkkavri/CA/") + login));
    QVERIFY(testsupport::writeFile(QStringLiteral("/var/opt/tslkkavri/CA/%1/ca-bundle.crt").arg(login),
                                   testsupport::readFile(QStringLiteral("/tmp/pki/root-ca.pem"))));
    QVERIFY(testsupport::writeFile(QStringLiteral("/tmp/hosts"), "127.0.0.1 localhost\n"));
    // In this mount namespace, /etc/hosts is replaced by a file mapping localhost only to
    // 127.0.0.1.
    QVERIFY(testsupport::run(QStringLiteral("mount"), {"--bind", "/tmp/hosts", "/etc/hosts"}).exitCode == 0);

    tunnelService service;
    QVERIFY(service.start(QStringLiteral("/tmp/service-client.jsonl"), {"--tun", "--record-packets", "summary"}));
    gateway gw;
    QVERIFY(gw.start(QStringLiteral("/tmp/pki"), QStringLiteral("/tmp/gw-client"), {}));
    QProcess client;
    client.start(testsupport::clientBinary(), {"-N", "-vvvv", "-l", "/tmp/client.log", "-u", "user", "-p", "password",
                                               QStringLiteral("https://localhost:%1").arg(gw.port)});
    testsupport::recordStandardError(client, QStringLiteral("console_client"));
    QVERIFY(client.waitForStarted());
    // If a check below returns early, the guard kills a client that is still running, so it never
    // outlives the test.
    auto stopClient = qScopeGuard([&]() {
        if (client.state() != QProcess::NotRunning) {
            client.kill();
            client.waitForFinished(5000);
        }
    });
    QByteArray out;
    // out gathers each poll's read. The wait ends early if the client exits, and the second test
    // then requires the text, so an exit before going online fails with the output shown.
    QVERIFY2(testsupport::waitFor([&]() {
        out += testsupport::readOutput(client);
        return out.contains("VPN Online") || client.state() == QProcess::NotRunning;
    }, 30000) && out.contains("VPN Online"), out.constData());

    // The relay runs in the client's own process, so a blocking run of ping does not hold it up
    // here.
    const testsupport::processResult ping =
        testsupport::run(QStringLiteral("ping"), {"-c", "3", "-i", "0.2", "-W", "3", "198.18.0.1"}, {}, 20000);
    QVERIFY2(ping.finished && ping.exitCode == 0, ping.out.constData());
    QVERIFY2(ping.out.contains("3 received"), ping.out.constData());

    ::kill(pid_t(client.processId()), SIGTERM);
    QVERIFY(testsupport::waitFor([&]() { return client.state() == QProcess::NotRunning; }, 20000));
    QCOMPARE(client.exitCode(), 0);
    QCOMPARE(service.commands(), (QStringList{"OpenTun", "ConfigureTun", "DeconfigureTun", "CloseTun"}));
}

CC_TEST_MAIN_NAMESPACED(tst_tunnelPing)
#include "test_tunnelping.moc"
