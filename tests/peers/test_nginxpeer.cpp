// A full run of console_client through nginx in front of the stand-in gateway: nginx ends TLS,
// speaks HTTP/1.0 with keep-alive to the gateway for the API and proxies the WebSocket tunnel.
// nginx's configuration comes from tests/tools/gost-nginx (a server with OpenSSL's default suites).
// Login, online, an ICMP echo through the tunnel (injected by the stand-in tunnel service,
// answered by the gateway's endpoint, delivered back to the service), SIGINT, logout, exit 0.
// Neither the console nor the journal may show the password, the PIN, a cookie or the machine id.

#include "e2esupport.h"
#include "testsupport.h"

#include <QDir>
#include <QFileInfo>
#include <QtTest>

#include <csignal>

using namespace testsupport;

namespace {

const QString kNginxDir = QStringLiteral("/tmp/nginx");
const QByteArray kUser = "e2e-user";
const QByteArray kPassword = "Pw-7f3e91c2-secret";
const QByteArray kPin = "482913";
const QByteArray kMachineId = "5b1e0c7d2f9a4e31b8c6d0a7f3e2b194";

}

class TestNginxPeer : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (!inPrivateNamespace())
            QSKIP("needs root for a private mount namespace");
        if (!QFileInfo::exists(QStringLiteral("/usr/sbin/nginx")))
            QSKIP("nginx is not installed");
        // nginx takes the port it is told: a network of our own keeps that port ours.
        QVERIFY(enterPrivateNetwork());
        QVERIFY(e2e::preparePki());
        // The machine id the client reads is the test's own, so that it can be looked for.
        QVERIFY(writeFile(QStringLiteral("/tmp/machine-id"), kMachineId + '\n'));
        const processResult bind = run(QStringLiteral("mount"), {QStringLiteral("--bind"), QStringLiteral("/tmp/machine-id"), QStringLiteral("/etc/machine-id")});
        QVERIFY2(bind.exitCode == 0, bind.err.constData());
    }

    void loginOnlineTrafficLogout()
    {
        const quint16 nginxPort = e2e::freePort();
        QVERIFY(nginxPort);
        const QString recordDir = QStringLiteral("/tmp/gwrecord");
        QDir().mkpath(recordDir);
        // The tunnel's RemoteURI names nginx, not the gateway behind it.
        QVERIFY(writeFile(QStringLiteral("/tmp/scenario.json"),
                          "{\"config\": " + e2e::configDocument(QStringLiteral("localhost"), nginxPort) + "}"));
        e2e::gateway gateway;
        QVERIFY2(gateway.start({QStringLiteral("--user"), QString::fromLatin1(kUser), QStringLiteral("--password"),
                                QString::fromLatin1(kPassword), QStringLiteral("--record"), recordDir, QStringLiteral("--scenario"),
                                QStringLiteral("/tmp/scenario.json")}),
                 gateway.process.err().constData());

        // nginx checks the gateway's certificate against the test PKI's root.
        e2e::nginx nginx;
        QVERIFY2(nginx.start(kNginxDir, {QStringLiteral("--upstream"), QStringLiteral("127.0.0.1:%1").arg(gateway.port), QStringLiteral("--upstream-ca"),
                                         e2e::pki(QStringLiteral("root-ca.pem")), QStringLiteral("--tls"),
                                         QStringLiteral("%1:%2:%3").arg(nginxPort).arg(e2e::pki(QStringLiteral("gateway-chain.pem")),
                                                                                      e2e::pki(QStringLiteral("gateway.key")))}),
                 (nginx.process.err() + nginx.errorLog()).constData());

        // Traffic: once the device is configured the service sends an echo request to the
        // gateway's inner address; the endpoint's reply must come back through the tunnel.
        QVERIFY(writeFile(QStringLiteral("/tmp/inject.txt"), e2e::icmpEchoRequest("198.18.0.2", "198.18.0.1", 0x5151, 1).toHex() + '\n'));
        e2e::tunnelService service;
        QVERIFY(service.start({QStringLiteral("--record"), QStringLiteral("/tmp/ts.jsonl"), QStringLiteral("--inject-on"),
                               QStringLiteral("ConfigureTun"), QStringLiteral("--inject-file"), QStringLiteral("/tmp/inject.txt")}));

        e2e::client client;
        // The journal at debug level too, so that the secrets check sees everything it could hold.
        QVERIFY(e2e::writeIni(QStringLiteral("/tmp/cc.ini"), {QStringLiteral("journalVerbose=4")}));
        QVERIFY(client.start({QStringLiteral("-c"), QStringLiteral("/tmp/cc.ini"), QStringLiteral("-N"), QStringLiteral("-u"), QString::fromLatin1(kUser), QStringLiteral("-p"),
                              QString::fromLatin1(kPassword), QStringLiteral("-P"), QString::fromLatin1(kPin),
                              QStringLiteral("https://localhost:%1").arg(nginxPort)}));
        const bool online = client.process.waitOutput("VPN Online", 30000);
        QVERIFY2(online, client.process.out().right(4000).constData());
        QVERIFY2(e2e::waitEchoReply(QStringLiteral("/tmp/ts.jsonl"), "198.18.0.1", 0x5151, 1, 10000),
                 readFile(QStringLiteral("/tmp/ts.jsonl")).right(3000).constData());

        client.process.signal(SIGINT);
        QVERIFY2(client.process.waitEnd(20000), client.process.out().right(3000).constData());
        QVERIFY(!client.process.crashed());
        QCOMPARE(client.process.exitCode(), 0);
        const QStringList commands = e2e::recordedCommands(QStringLiteral("/tmp/ts.jsonl"));
        QVERIFY2(commands.contains(QStringLiteral("DeconfigureTun")) && commands.contains(QStringLiteral("CloseTun")),
                 qPrintable(commands.join(QLatin1Char(' '))));

        // What reached the gateway went through nginx: HTTP/1.0 with keep-alive, a logout at the end.
        QByteArray requests;
        for (const QString& f : QDir(recordDir).entryList({QStringLiteral("*.req")}, QDir::Files, QDir::Name))
            requests += readFile(recordDir + QLatin1Char('/') + f);
        QVERIFY(requests.contains("POST /kv_login_and_cln_tunnels HTTP/1.0"));
        QVERIFY(requests.contains("Connection: keep-alive"));
        QVERIFY(requests.contains("/kv_tunnel_logout HTTP/1.0"));
        QVERIFY(requests.contains("GET /tunnel HTTP/1.1"));
        QVERIFY(requests.contains("X-Endpoint-Id: " + kMachineId));

        const QList<QByteArray> cookies = e2e::cookiesSeen(recordDir);
        QVERIFY(!cookies.isEmpty());
        QList<QPair<QString, QByteArray>> secrets{{QStringLiteral("password"), kPassword},
                                                   {QStringLiteral("PIN"), kPin},
                                                   {QStringLiteral("machine id"), kMachineId}};
        for (const QByteArray& c : cookies)
            secrets.append({QStringLiteral("cookie"), c});
        const QByteArray everything = client.process.out() + client.journalText();
        QVERIFY(!client.journalText().isEmpty());
        const QStringList leaked = e2e::secretsIn(everything, secrets);
        QVERIFY2(leaked.isEmpty(), qPrintable(QStringLiteral("shown: ") + leaked.join(QStringLiteral(", "))));

        service.process.signal(SIGTERM);
        gateway.process.signal(SIGTERM);
        QVERIFY(nginx.stop());
        QVERIFY(gateway.process.waitEnd(10000));
        QVERIFY(service.process.waitEnd(10000));
    }
};

CC_TEST_MAIN_NAMESPACED(TestNginxPeer)
#include "test_nginxpeer.moc"
