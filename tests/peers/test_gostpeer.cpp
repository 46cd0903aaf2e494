// console_client with the stand-in crypto provider installed in "/opt/tslkcsp/lib/amd64/"
// (tests/tools/provider-install), so that the "zantu" backend carries every TLS connection:
// - a run that ends on its own while the certificate models still hold GOST certificates (their
//   keys refer to OpenSSL's GOST engine) must end normally, not crash in the exit handlers;
// - a full run through nginx with OpenSSL's GOST engine (tests/tools/gost-nginx) in front of the
//   stand-in gateway: GOST TLS 1.2 with a GOST chain, a client certificate from a provider
//   container that nginx insists on, password login, the tunnel up, an ICMP echo through it,
//   SIGINT, logout, exit 0.

#include "e2esupport.h"
#include "testsupport.h"

#include <QDir>
#include <QFileInfo>
#include <QtTest>

#include <csignal>
#include <memory>

using namespace testsupport;

namespace {

const QString kProviderDir = QStringLiteral("/tmp/provider");
const QString kNginxDir = QStringLiteral("/tmp/nginx");
const QByteArray kUser = "gost-user";
const QByteArray kPassword = "Pw-5d0c7e1a-gost";

QString providerTool()
{
    return binaryDir() + QStringLiteral("/testbed/provider/provider-tool");
}

}

class TestGostPeer : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (!inPrivateNamespace())
            QSKIP("needs root for a private mount namespace");
        QVERIFY(e2e::preparePki());
        qputenv("TESTBED_PROVIDER_DIR", kProviderDir.toLocal8Bit());
        const processResult install =
            run(sourceDir() + QStringLiteral("/tests/tools/provider-install"),
                {binaryDir() + QStringLiteral("/testbed/provider/libtestbed-provider.so"), kProviderDir, e2e::pki(QString()).chopped(1)},
                {}, 60000);
        QVERIFY2(install.finished && install.exitCode == 0, install.err.constData());
        // A GOST certificate in the trusted roots, whatever else the test PKI offers.
        const processResult root = run(providerTool(), {QStringLiteral("add-cert"), QStringLiteral("--store"), QStringLiteral("ROOT"),
                                                        QStringLiteral("--cert"), e2e::pki(QStringLiteral("gost2012-256.pem"))});
        QVERIFY2(root.exitCode == 0, root.err.constData());
    }

    void endsNormallyWithGostCertificatesLoaded()
    {
        const quint16 closed = e2e::freePort();
        QVERIFY(closed);
        e2e::client client;
        QVERIFY(client.start({QStringLiteral("-N"), QStringLiteral("-u"), QString::fromLatin1(kUser), QStringLiteral("-p"),
                              QString::fromLatin1(kPassword), QStringLiteral("https://localhost:%1").arg(closed)}));
        QVERIFY2(client.process.waitEnd(30000), client.process.out().right(3000).constData());
        const QByteArray out = client.process.out();
        QVERIFY2(out.contains("   zantu (in use)\n"), out.right(3000).constData());
        QVERIFY2(out.contains("Kavri console client stopped."), out.right(3000).constData());
        // A sanitizer build reports the crash and exits with a status instead of the signal.
        QVERIFY2(!client.process.crashed() && !out.contains("AddressSanitizer"), out.right(6000).constData());
    }

    void loginOnlineTrafficLogoutOverGost()
    {
        if (!QFileInfo::exists(e2e::pki(QStringLiteral("gost-server.pem"))))
            QSKIP("the test PKI has no GOST server chain");
        if (!QFileInfo::exists(QStringLiteral("/usr/sbin/nginx")))
            QSKIP("nginx is not installed");

        const QString recordDir = QStringLiteral("/tmp/gwrecord");
        const QString chain = QStringLiteral("/tmp/gost-server-chain.pem");
        QVERIFY(writeFile(chain, readFile(e2e::pki(QStringLiteral("gost-server.pem"))) + readFile(e2e::pki(QStringLiteral("gost-int-ca.pem")))));

        // nginx gets a port that was free a moment ago; should another process take it in between,
        // nginx ends at once and the next port is tried, with a gateway whose tunnel names it.
        std::unique_ptr<e2e::gateway> gatewayHolder;
        std::unique_ptr<e2e::nginx> nginx;
        quint16 nginxPort = 0;
        for (int attempt = 0; attempt < 5 && !nginxPort; ++attempt) {
            const quint16 port = e2e::freePort();
            QVERIFY(port);
            QDir(kNginxDir).removeRecursively();
            QDir(recordDir).removeRecursively();
            QVERIFY(QDir().mkpath(recordDir));
            // The tunnel's RemoteURI names nginx, not the gateway behind it.
            QVERIFY(writeFile(QStringLiteral("/tmp/scenario.json"), "{\"config\": " + e2e::configDocument(QStringLiteral("localhost"), port) + "}"));
            gatewayHolder = std::make_unique<e2e::gateway>();
            QVERIFY2(gatewayHolder->start({QStringLiteral("--user"), QString::fromLatin1(kUser), QStringLiteral("--password"), QString::fromLatin1(kPassword),
                                           QStringLiteral("--record"), recordDir, QStringLiteral("--scenario"), QStringLiteral("/tmp/scenario.json")}),
                     gatewayHolder->process.err().constData());
            nginx = std::make_unique<e2e::nginx>();
            if (nginx->start(kNginxDir, {QStringLiteral("--upstream"), QStringLiteral("127.0.0.1:%1").arg(gatewayHolder->port), QStringLiteral("--upstream-ca"),
                                         e2e::pki(QStringLiteral("root-ca.pem")), QStringLiteral("--gost"),
                                         QStringLiteral("%1:%2:%3").arg(port).arg(chain, e2e::pki(QStringLiteral("gost-server.key"))),
                                         QStringLiteral("--client-ca"), e2e::pki(QStringLiteral("gost-ca-chain.pem"))}))
                nginxPort = port;
        }
        QVERIFY2(nginxPort, (nginx->process.err() + nginx->errorLog()).constData());

        QVERIFY(writeFile(QStringLiteral("/tmp/inject.txt"), e2e::icmpEchoRequest("198.18.0.2", "198.18.0.1", 0x6262, 1).toHex() + '\n'));
        e2e::tunnelService service;
        QVERIFY(service.start({QStringLiteral("--record"), QStringLiteral("/tmp/ts.jsonl"), QStringLiteral("--inject-on"),
                               QStringLiteral("ConfigureTun"), QStringLiteral("--inject-file"), QStringLiteral("/tmp/inject.txt")}));

        e2e::client client;
        // The certificate nginx insists on comes from the provider's container "gost-client".
        QVERIFY(e2e::writeIni(QStringLiteral("/tmp/cc.ini"), {QStringLiteral("certificateCommonName=GOST Client")}));
        QVERIFY(client.start({QStringLiteral("-c"), QStringLiteral("/tmp/cc.ini"), QStringLiteral("-N"), QStringLiteral("-u"), QString::fromLatin1(kUser),
                              QStringLiteral("-p"), QString::fromLatin1(kPassword), QStringLiteral("https://localhost:%1").arg(nginxPort)}));
        const bool online = client.process.waitOutput("VPN Online", 60000);
        QVERIFY2(online, (client.process.out().right(4000) + nginx->errorLog().right(2000)).constData());
        QVERIFY2(e2e::waitEchoReply(QStringLiteral("/tmp/ts.jsonl"), "198.18.0.1", 0x6262, 1),
                 readFile(QStringLiteral("/tmp/ts.jsonl")).right(3000).constData());

        client.process.signal(SIGINT);
        QVERIFY2(client.process.waitEnd(30000), client.process.out().right(3000).constData());
        QVERIFY2(!client.process.crashed(), client.process.out().right(3000).constData());
        QCOMPARE(client.process.exitCode(), 0);

        const QByteArray out = client.process.out();
        QVERIFY(out.contains("   zantu (in use)\n"));
        QVERIFY2(out.contains("SSL handshake done with TLSv1.2 protocol and TLS_GOSTR341112_256_WITH_"), out.right(3000).constData());
        QVERIFY(!out.contains(kPassword) && !client.journalText().contains(kPassword));
        const QStringList commands = e2e::recordedCommands(QStringLiteral("/tmp/ts.jsonl"));
        QVERIFY2(commands.contains(QStringLiteral("DeconfigureTun")) && commands.contains(QStringLiteral("CloseTun")),
                 qPrintable(commands.join(QLatin1Char(' '))));

        // nginx's view: every request over a GOST suite with the container's certificate, the
        // tunnel among them (logged once the WebSocket has closed), the logout last.
        QVERIFY(waitFor([&] { return nginx->accessLog().contains("/kv_tunnel_logout"); }, 10000));
        QVERIFY(waitFor([&] { return nginx->accessLog().contains("\"GET /tunnel HTTP/1.1\" 101"); }, 10000));
        const QByteArray access = nginx->accessLog();
        for (const QByteArray& line : access.trimmed().split('\n')) {
            QVERIFY2(line.contains(" TLSv1.2 GOST2012-"), line.constData());
            if (line.contains(" 200 ") || line.contains(" 101 "))
                QVERIFY2(line.contains("client \"CN=GOST Client,"), line.constData());
        }
        QVERIFY(access.contains("\"POST /kv_login_and_cln_tunnels HTTP/1.0\" 200"));

        service.process.signal(SIGTERM);
        gatewayHolder->process.signal(SIGTERM);
        QVERIFY(nginx->stop());
        QVERIFY(gatewayHolder->process.waitEnd(10000));
        QVERIFY(service.process.waitEnd(10000));
    }
};

CC_TEST_MAIN_NAMESPACED(TestGostPeer)
#include "test_gostpeer.moc"
