// console_client over GOST TLS: the stand-in provider on the loader's path, nginx with OpenSSL's
// GOST engine ending TLS with a GOST certificate chain in front of the stand-in gateway
// (tests/tools/gost-nginx). The start-up lines show the "zantu" backend in use, the handshake log
// names the negotiated GOST suite, the password login succeeds and the WebSocket tunnel carries
// an ICMP echo; SIGINT ends it all. A gateway certificate without a reachable CRL leads to the
// revocation decision, answered from -I or "ignoreCrlErrors"; a revoked one is never accepted.
// A gateway that changes its certificate between two connections of a session is noticed.
// A gateway named by its IPv4 or IPv6 address is name-checked over either backend: only a
// certificate that names the address among its IP address entries lets the login through.

#include "e2esupport.h"
#include "testsupport.h"

#include <QDir>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTcpServer>
#include <QtTest>

#include <csignal>
#include <dlfcn.h>

using namespace testsupport;

namespace {

const QString kNginxDir = QStringLiteral("/tmp/nginx-gost");
const QString kTlsPki = QStringLiteral("/tmp/tlspki");
const QString kProviderDir = QStringLiteral("/tmp/provider-state");
const QString kRecord = QStringLiteral("/tmp/ts.jsonl");
const QString kRequests = QStringLiteral("/tmp/gateway-requests");
const QByteArray kUser = "gost-user";
const QByteArray kPassword = "Pw-2c81d7aa-gost";
const QByteArray kSuite = "TLS_GOSTR341112_256_WITH_KUZNYECHIK_CTR_OMAC";
const QByteArray kDecisionNeeded = "SSL handshake with gateway failed as result of CRL error during Login stage. Decision needed.";
const QByteArray kIgnored = "Crl errors ignored as requested... continue";
const QByteArray kNotIgnored = "Crl errors are not ignored... stopping";
const QByteArray kTunnelTolerates = "unable to check revocation status for peer certificate (will be ignored)";
const quint16 kEchoId = 0x7a7a;

bool providerTool(const QStringList& aArguments)
{
    const processResult r = run(binaryDir() + QStringLiteral("/testbed/provider/provider-tool"),
                                QStringList{QStringLiteral("--dir"), kProviderDir} + aArguments);
    if (!r.finished || r.exitCode != 0)
        qWarning("provider-tool %s: %s", qPrintable(aArguments.join(' ')), r.err.constData());
    return r.finished && r.exitCode == 0;
}

// nginx's GOST server with the certificate aServer of the TLS test PKI and what it sends with it.
QStringList nginxArguments(quint16 aPort, quint16 aGatewayPort, const QString& aServer)
{
    return {QStringLiteral("--upstream"), QStringLiteral("127.0.0.1:%1").arg(aGatewayPort), QStringLiteral("--upstream-ca"),
            e2e::pki(QStringLiteral("root-ca.pem")), QStringLiteral("--gost"),
            QStringLiteral("%1:%2/%3-nginx.pem:%2/%3.key").arg(aPort).arg(kTlsPki, aServer)};
}

// An address as the host part of a URL.
QString urlHost(const QString& aAddress)
{
    return aAddress.contains(QLatin1Char(':')) ? QLatin1Char('[') + aAddress + QLatin1Char(']') : aAddress;
}

// The gateway side of a run: the stand-in gateway, nginx in front of it, and the tunnel service,
// which sends an echo request to the gateway's inner address once the device is configured.
struct gostGateway {
    e2e::gateway gateway;
    e2e::nginx nginx;
    e2e::tunnelService service;
    quint16 port = 0;

    // nginx on aAddress (127.0.0.1 when empty, the tunnel then named localhost) in front of
    // the gateway.
    bool start(const QString& aServer, const QString& aAddress = QString())
    {
        port = e2e::freePort();
        const QString tunnelHost = aAddress.isEmpty() ? QStringLiteral("localhost") : urlHost(aAddress);
        if (!port || !writeFile(QStringLiteral("/tmp/scenario.json"), "{\"config\": " + e2e::configDocument(tunnelHost, port) + "}"))
            return false;
        if (!startGateway({QStringLiteral("--scenario"), QStringLiteral("/tmp/scenario.json")}))
            return false;
        QStringList arguments = nginxArguments(port, gateway.port, aServer);
        if (!aAddress.isEmpty())
            arguments << QStringLiteral("--listen") << urlHost(aAddress);
        if (!nginx.start(kNginxDir, arguments)) {
            qWarning("nginx: %s %s", nginx.process.err().constData(), nginx.errorLog().constData());
            return false;
        }
        return startService();
    }

    // The gateway alone on aAddress, ending TLS itself with aChain and aKey (the default backend's
    // test PKI); `port` is its own.
    bool startDirect(const QString& aChain, const QString& aKey, const QString& aAddress)
    {
        if (!startGateway({QStringLiteral("--listen"), aAddress, QStringLiteral("--uri-host"), aAddress, QStringLiteral("--cert"), aChain,
                           QStringLiteral("--key"), aKey}))
            return false;
        port = gateway.port;
        return startService();
    }

    bool startGateway(const QStringList& aArguments)
    {
        QDir(kRequests).removeRecursively();
        if (!QDir().mkpath(kRequests))
            return false;
        if (!gateway.start(QStringList{QStringLiteral("--user"), QString::fromLatin1(kUser), QStringLiteral("--password"),
                                       QString::fromLatin1(kPassword), QStringLiteral("--record"), kRequests}
                           + aArguments)) {
            qWarning("gateway: %s", gateway.process.err().constData());
            return false;
        }
        return true;
    }

    bool startService()
    {
        QFile::remove(kRecord);
        return writeFile(QStringLiteral("/tmp/inject.txt"), e2e::icmpEchoRequest("198.18.0.2", "198.18.0.1", kEchoId, 1).toHex() + '\n')
               && service.start({QStringLiteral("--record"), kRecord, QStringLiteral("--inject-on"), QStringLiteral("ConfigureTun"),
                                 QStringLiteral("--inject-file"), QStringLiteral("/tmp/inject.txt")});
    }

    // The requests that reached the gateway, through nginx or directly.
    QStringList requests() const { return QDir(kRequests).entryList(QDir::Files, QDir::Name); }

    bool echoed() const { return e2e::waitEchoReply(kRecord, "198.18.0.1", kEchoId, 1); }

    bool stop()
    {
        service.process.signal(SIGTERM);
        gateway.process.signal(SIGTERM);
        const bool nginxEnded = nginx.stop();
        return nginxEnded && gateway.process.waitEnd(10000) && service.process.waitEnd(10000);
    }
};

QStringList clientArguments(quint16 aPort)
{
    return {QStringLiteral("-N"), QStringLiteral("-u"), QString::fromLatin1(kUser), QStringLiteral("-p"), QString::fromLatin1(kPassword),
            QStringLiteral("https://localhost:%1").arg(aPort)};
}

bool sanitizerSpoke(const QByteArray& aOutput)
{
    return aOutput.contains("AddressSanitizer") || aOutput.contains("LeakSanitizer") || aOutput.contains("runtime error:");
}

// The lines of a certificate's PEM form as the console shows them, each behind the log's line
// head; the whole block in order matches one printed certificate.
QList<QByteArray> pemLines(const QString& aFile)
{
    QList<QByteArray> lines;
    for (const QByteArray& line : readFile(aFile).trimmed().split('\n'))
        lines.append(' ' + line.trimmed() + '\n');
    return lines;
}

// True when the texts occur in aText in this order, each after the previous one.
bool inOrder(const QByteArray& aText, const QList<QByteArray>& aTexts)
{
    qsizetype at = 0;
    for (const QByteArray& t : aTexts) {
        at = aText.indexOf(t, at);
        if (at < 0)
            return false;
        at += t.size();
    }
    return true;
}

}

class TestZantuBackendE2e : public QObject {
    Q_OBJECT

    bool mIpv6Loopback = false;

private slots:
    void initTestCase()
    {
        if (!inPrivateNamespace())
            QSKIP("needs root for a private mount namespace");
        if (!QFileInfo::exists(QStringLiteral("/usr/sbin/nginx")))
            QSKIP("nginx is not installed");
        void* library = dlopen(TESTBED_PROVIDER_LIB_DIR "/libpex.so", RTLD_NOW | RTLD_LOCAL);
        const bool chains = library && dlsym(library, "CertGetCertificateChain")
            && dlsym(library, "CertVerifyCertificateChainPolicy");
        if (library)
            dlclose(library);
        if (!chains)
            QSKIP("the stand-in provider builds no certificate chains");
        // nginx takes the port it is told: a network of our own keeps that port ours.
        QVERIFY(enterPrivateNetwork());
        QTcpServer ipv6;
        mIpv6Loopback = ipv6.listen(QHostAddress::LocalHostIPv6, 0);

        QVERIFY(e2e::preparePki());
        const processResult made = run(QStringLiteral("bash"),
                                       {sourceDir() + QStringLiteral("/tests/tls/make-tls-pki.sh"), kTlsPki}, {}, 180000);
        QVERIFY2(made.finished && made.exitCode == 0, made.err.constData());
        // What nginx sends: its certificate, then the intermediate (and the root for the valid ones).
        for (const char* server : {"server-valid", "server-valid-b", "server-ipsan", "server-addrcn", "server-addrdns"})
            QVERIFY(writeFile(kTlsPki + QStringLiteral("/%1-nginx.pem").arg(QLatin1String(server)),
                              readFile(kTlsPki + QStringLiteral("/%1.pem").arg(QLatin1String(server)))
                                  + readFile(kTlsPki + QStringLiteral("/server-valid-full.pem"))));
        for (const char* server : {"server-nocrl", "server-revoked"})
            QVERIFY(writeFile(kTlsPki + QStringLiteral("/%1-nginx.pem").arg(QLatin1String(server)),
                              readFile(kTlsPki + QStringLiteral("/%1.pem").arg(QLatin1String(server)))
                                  + readFile(kTlsPki + QStringLiteral("/%1-chain.pem").arg(QLatin1String(server)))));

        // The provider trusts the GOST root and knows the intermediate and both CRLs.
        QVERIFY(QDir().mkpath(kProviderDir));
        QVERIFY(providerTool({QStringLiteral("init")}));
        QVERIFY(providerTool({QStringLiteral("add-cert"), QStringLiteral("--store"), QStringLiteral("ROOT"),
                              QStringLiteral("--cert"), kTlsPki + QStringLiteral("/root.pem")}));
        for (const char* ca : {"int.pem", "int-nocrl.pem"})
            QVERIFY(providerTool({QStringLiteral("add-cert"), QStringLiteral("--store"), QStringLiteral("CA"),
                                  QStringLiteral("--cert"), kTlsPki + QLatin1Char('/') + QLatin1String(ca)}));
        for (const char* crl : {"root.crl", "int.crl"})
            QVERIFY(providerTool({QStringLiteral("add-crl"), QStringLiteral("--store"), QStringLiteral("CA"),
                                  QStringLiteral("--crl"), kTlsPki + QLatin1Char('/') + QLatin1String(crl)}));

        // Every child started from here on: the client finds the provider by its libraries' bare
        // names, nginx loads the GOST engine from its OpenSSL configuration.
        qputenv("TESTBED_PROVIDER_DIR", kProviderDir.toLocal8Bit());
        qputenv("LD_LIBRARY_PATH", TESTBED_PROVIDER_LIB_DIR);
        qputenv("OPENSSL_CONF", (kTlsPki + QStringLiteral("/gost.cnf")).toLocal8Bit());
    }

    // The gateway's chain as the provider judges it: trusted; trusted but without a CRL for the
    // gateway's certificate, which makes the first login fail and ask for a decision that -I or
    // the configuration's "ignoreCrlErrors" answers (the login then runs again and the tunnel
    // tolerates the same unknown status), and that stops the client otherwise; revoked, which
    // no setting lets through.
    void loginOverGostTls_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QStringList>("ini");
        QTest::addColumn<QByteArray>("decision");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("failure");
        const QByteArray none;
        // Exit 0: online, then stopped by SIGINT.
        QTest::newRow("valid chain") << "server-valid" << QStringList() << QStringList() << none << 0 << none;
        QTest::newRow("no crl, ignored") << "server-nocrl" << QStringList{"-I"} << QStringList() << kIgnored << 0 << none;
        QTest::newRow("no crl, ignored by configuration")
            << "server-nocrl" << QStringList() << QStringList{"ignoreCrlErrors=1"} << kIgnored << 0 << none;
        QTest::newRow("no crl") << "server-nocrl" << QStringList() << QStringList() << kNotIgnored << 2 << none;
        QTest::newRow("no crl, configuration says True")
            << "server-nocrl" << QStringList() << QStringList{"ignoreCrlErrors=True"} << kNotIgnored << 2 << none;
        QTest::newRow("revoked, ignore asked for")
            << "server-revoked" << QStringList{"-I"} << QStringList{"ignoreCrlErrors=1"} << none << 4
            << QByteArray("SSL handshake with gateway failed as peer untrusted.");
    }

    void loginOverGostTls()
    {
        QFETCH(QString, server);
        QFETCH(QStringList, options);
        QFETCH(QStringList, ini);
        QFETCH(QByteArray, decision);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, failure);
        const bool online = exitCode == 0;

        gostGateway gw;
        QVERIFY(gw.start(server));
        QVERIFY(e2e::writeIni(QStringLiteral("/tmp/cc.ini"), ini));
        e2e::client client;
        QVERIFY(client.start(options + QStringList{QStringLiteral("-c"), QStringLiteral("/tmp/cc.ini")} + clientArguments(gw.port)));
        if (online) {
            QVERIFY2(client.process.waitOutput("VPN Online", 60000), client.process.out().right(6000).constData());
            QVERIFY2(gw.echoed(), readFile(kRecord).right(3000).constData());
            client.process.signal(SIGINT);
        }
        QVERIFY2(client.process.waitEnd(60000), client.process.out().right(3000).constData());
        const QByteArray out = client.process.out();
        // A sanitizer's report ends the process with a failure status: show it.
        QVERIFY2(!client.process.crashed() && !sanitizerSpoke(out), out.right(8000).constData());
        QVERIFY2(client.process.exitCode() == exitCode, out.right(8000).constData());

        QVERIFY2(out.contains("Present ssl backends:"), out.left(4000).constData());
        QVERIFY2(out.contains("  zantu (in use)"), out.left(4000).constData());
        QVERIFY2(out.contains(kSuite), out.right(6000).constData());
        // At debug level the backend's own trace is in the log too.
        QVERIFY2(out.contains("session cipher \"" + kSuite + " TLSv1.2 Kx="), out.right(6000).constData());
        QVERIFY2(!out.contains(kPassword), "the password reached the console");

        if (decision.isEmpty()) {
            QVERIFY2(!out.contains("Awaiting decision on CRL") && !out.contains("Decision needed."), out.right(8000).constData());
        } else {
            // The failed login asks, the session waits in its own state, the answer comes from
            // the configuration, and only then does anything else happen.
            QVERIFY2(inOrder(out, {"Logging into gateway", kDecisionNeeded, "Awaiting decision on CRL", decision}), out.right(8000).constData());
            QCOMPARE(out.count(kDecisionNeeded), 1);
            // Every handshake of the run met the same gateway certificate: it is printed once.
            QVERIFY2(out.count("Peer certificate:\n") == 1, out.right(8000).constData());
        }
        if (!failure.isEmpty()) {
            QVERIFY2(out.contains(failure) && out.contains(" SSL handshake error: "), out.right(8000).constData());
            QVERIFY2(!out.contains("unable to check revocation status"), out.right(8000).constData());
        }

        if (online) {
            QVERIFY(out.contains("connection encrypted"));
            QVERIFY(e2e::recordedCommands(kRecord).contains(QStringLiteral("ConfigureTun")));
            if (!decision.isEmpty()) {
                // The login again, tolerating what was decided, then the tunnel through the
                // same gateway tolerating it too; the state line carries the warning once.
                QVERIFY2(inOrder(out, {decision, "Logging into gateway", "LoginTransaction SSL handshake successful",
                                               "(with security warning)", "VPN Online"}), out.right(8000).constData());
                QVERIFY2(out.contains(kTunnelTolerates), out.right(8000).constData());
                QCOMPARE(out.count("(with security warning)"), 1);
            } else {
                QVERIFY(!out.contains("security warning"));
                QVERIFY(!out.contains(kTunnelTolerates));
            }
        } else {
            QVERIFY2(!out.contains("VPN Online") && !out.contains("Starting VPN tunnels"), out.right(8000).constData());
            QVERIFY(!e2e::recordedCommands(kRecord).contains(QStringLiteral("OpenTun")));
        }
        QVERIFY(gw.stop());
    }

    // The gateway named by its address, over the provider (nginx ending GOST TLS) and over the
    // default backend (the gateway ending TLS itself, no provider on the machine): a certificate
    // that names the address among its IP address entries lets the login through and the tunnel
    // up, and no server name goes out; one that names only "localhost", or spells the address as
    // a common name or DNS entry, ends the login in the handshake, before any request.
    void gatewayByAddress_data()
    {
        QTest::addColumn<bool>("gost");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("server"); // of the GOST or the default backend's test PKI
        QTest::addColumn<bool>("named");

        for (const char* address : {"::1", "127.0.0.1"}) {
            const QByteArray family = QByteArray(address).contains(':') ? "IPv6" : "IPv4";
            QTest::addRow("gost, %s, IP address entry", family.constData()) << true << address << "server-ipsan" << true;
            QTest::addRow("gost, %s, localhost only", family.constData()) << true << address << "server-valid" << false;
            QTest::addRow("gost, %s, common name spelled like it", family.constData()) << true << address << "server-addrcn" << false;
            QTest::addRow("gost, %s, DNS entry spelled like it", family.constData()) << true << address << "server-addrdns" << false;
            // The framework's default backend also compares the common names and DNS entries
            // with the address's text: a name spelled like the address is the provider's case only.
            QTest::addRow("default, %s, IP address entry", family.constData()) << false << address << "gateway" << true;
            QTest::addRow("default, %s, localhost only", family.constData()) << false << address << "gateway-localhost" << false;
        }
    }

    void gatewayByAddress()
    {
        QFETCH(bool, gost);
        QFETCH(QString, address);
        QFETCH(QString, server);
        QFETCH(bool, named);
        if (address.contains(QLatin1Char(':')) && !mIpv6Loopback)
            QSKIP("::1 cannot be bound on this machine (no IPv6 on loopback): the IPv6 rows are skipped");

        gostGateway gw;
        if (gost)
            QVERIFY(gw.start(server, address));
        else
            QVERIFY(gw.startDirect(e2e::pki(server + QStringLiteral("-chain.pem")), e2e::pki(server + QStringLiteral(".key")), address));
        e2e::client client;
        {
            // Without the provider's libraries the client keeps the framework's default backend.
            const QByteArray libraries = qgetenv("LD_LIBRARY_PATH");
            if (!gost)
                qunsetenv("LD_LIBRARY_PATH");
            const auto restore = qScopeGuard([&] { qputenv("LD_LIBRARY_PATH", libraries); });
            QVERIFY(client.start({QStringLiteral("-N"), QStringLiteral("-u"), QString::fromLatin1(kUser), QStringLiteral("-p"),
                                  QString::fromLatin1(kPassword), QStringLiteral("https://%1:%2").arg(urlHost(address)).arg(gw.port)}));
        }
        if (named) {
            QVERIFY2(client.process.waitOutput("VPN Online", 60000), client.process.out().right(8000).constData());
            QVERIFY2(gw.echoed(), readFile(kRecord).right(3000).constData());
            client.process.signal(SIGINT);
        } else {
            // A handshake that went through would keep the client running: the row fails at once.
            QVERIFY2(!client.process.waitOutput("SSL handshake successful", 60000), client.process.out().right(8000).constData());
        }
        QVERIFY2(client.process.waitEnd(60000), client.process.out().right(3000).constData());
        const QByteArray out = client.process.out();
        QVERIFY2(!client.process.crashed() && !sanitizerSpoke(out), out.right(8000).constData());
        QVERIFY2(out.contains("  zantu (in use)") == gost, out.left(4000).constData());

        if (named) {
            QVERIFY2(client.process.exitCode() == 0, out.right(8000).constData());
            QVERIFY2(out.contains("LoginTransaction SSL handshake successful"), out.right(8000).constData());
            QVERIFY2(!out.contains(" SSL handshake error: "), out.right(8000).constData());
            if (gost) {
                // nginx saw every request, each without a server name.
                const QList<QByteArray> lines = gw.nginx.accessLog().trimmed().split('\n');
                QVERIFY2(lines.count() >= 2 && lines.count() == gw.nginx.accessLog().count(" sni \"-\""),
                         gw.nginx.accessLog().constData());
            }
        } else {
            QVERIFY2(client.process.exitCode() == 4, out.right(8000).constData());
            QVERIFY2(inOrder(out, {"Logging into gateway",
                                   "VPN session LoginTransaction SSL handshake error: The host name did not match any of the valid hosts for this certificate",
                                   "SSL handshake with gateway failed as peer untrusted.",
                                   "Unable to login to remote gate. VPN session closed."}),
                     out.right(8000).constData());
            QVERIFY2(!out.contains("SSL handshake successful") && !out.contains("VPN Online"), out.right(8000).constData());
            // Nothing was asked of the gateway: no login request, not even the first GET.
            QVERIFY2(gw.requests().isEmpty(), qPrintable(gw.requests().join(QLatin1Char(' '))));
            if (gost)
                QVERIFY2(gw.nginx.accessLog().isEmpty(), gw.nginx.accessLog().constData());
            QVERIFY(!e2e::recordedCommands(kRecord).contains(QStringLiteral("OpenTun")));
        }
        QVERIFY(gw.stop());
    }

    // Online through nginx serving one certificate, then nginx serves another one of the same
    // CA: the logout, on a new connection of the session, meets the new certificate, which is
    // printed with its PEM form and its chain; the run still ends in order.
    void gatewayCertificateChangeNoticed()
    {
        gostGateway gw;
        QVERIFY(gw.start(QStringLiteral("server-valid")));
        e2e::client client;
        QVERIFY(client.start(clientArguments(gw.port)));
        QVERIFY2(client.process.waitOutput("VPN Online", 60000), client.process.out().right(6000).constData());
        QVERIFY2(gw.echoed(), readFile(kRecord).right(3000).constData());
        const QList<QByteArray> first = pemLines(kTlsPki + QStringLiteral("/server-valid.pem"));
        const QList<QByteArray> second = pemLines(kTlsPki + QStringLiteral("/server-valid-b.pem"));
        QVERIFY(first.size() > 3 && second.size() > 3 && first != second);
        QByteArray out = client.process.out();
        QVERIFY2(out.count("Peer certificate:\n") == 1 && inOrder(out, QList<QByteArray>{"Peer certificate:\n"} + first)
                     && !out.contains(second.at(1)),
                 out.right(8000).constData());
        QCOMPARE(out.count("Peer certificate chain:"), 1);

        QVERIFY2(gw.nginx.reload(nginxArguments(gw.port, gw.gateway.port, QStringLiteral("server-valid-b"))), gw.nginx.errorLog().constData());
        client.process.signal(SIGINT);
        QVERIFY2(client.process.waitEnd(60000), client.process.out().right(3000).constData());
        out = client.process.out();
        QVERIFY2(!client.process.crashed() && !sanitizerSpoke(out), out.right(8000).constData());
        QVERIFY2(client.process.exitCode() == 0, out.right(8000).constData());

        QVERIFY2(out.count("Peer certificate:\n") == 2, out.right(8000).constData());
        // The logout met the new certificate: printed with its PEM form, then the chain again.
        QVERIFY2(inOrder(out, QList<QByteArray>{"Peer certificate:\n"} + first + QList<QByteArray>{"Peer certificate:\n"} + second
                                  + QList<QByteArray>{"Peer certificate chain:", "[CN=Zantu Root, O=Zantu Tests]",
                                                      "  [CN=Zantu Intermediate, O=Zantu Tests]", "    [CN=localhost, O=Zantu Tests]",
                                                      "LogoutTransaction SSL handshake successful"}),
                 out.right(8000).constData());
        QCOMPARE(out.count("Peer certificate chain:"), 2);
        // The tunnel stayed with the worker of the old configuration until the end.
        QVERIFY2(!out.contains("Restoring VPN session") && !out.contains("unexpectedly closed"), out.right(8000).constData());
        const QStringList commands = e2e::recordedCommands(kRecord);
        QVERIFY2(commands.contains(QStringLiteral("DeconfigureTun")) && commands.contains(QStringLiteral("CloseTun")),
                 qPrintable(commands.join(QLatin1Char(' '))));
        QVERIFY(gw.stop());
    }
};

CC_TEST_MAIN_NAMESPACED(TestZantuBackendE2e)
#include "test_zantubackend_e2e.moc"
