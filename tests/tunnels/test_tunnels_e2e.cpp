// The tunnel through the real console_client binary, with the stand-in gateway and the stand-in
// tunnel service (scripted), in a private namespace.

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpServer>
#include <QtTest>
#include <csignal>
#include <cstdio>
#include <pwd.h>
#include <unistd.h>

#include "testsupport.h"
#include "tunneltestharness.h"

using namespace tunneltest;

namespace {

// Made once in initTestCase and read by every gateway start and login in this file.
const QString kPki = QStringLiteral("/tmp/pki");

// Listening on port 0 lets the kernel pick a port. The probe socket closes on return, so the
// caller gets a port that was free when checked.
quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// The client binary, its console output collected as it comes.
struct client {
    // Started by start or startWithCredentials; the destructor and terminate rely on it being the
    // client binary.
    QProcess process;
    // Every read of the client's output is appended here, so searches always cover everything
    // printed so far.
    QByteArray out;

    // A client still running when the test ends is killed, so the next test starts without it.
    ~client()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
        // A failure message holds only the start of the console output; the rest is the story.
        if (QTest::currentTestFailed()) {
            // Output not read by any earlier call is added before the block is printed.
            out += testsupport::readOutput(process);
            const QByteArray block = "--- console output of console_client ---\n" + out + "\n--- end of console_client's console output ---\n";
            // Written straight to stdout, so the whole output appears next to the test log instead
            // of inside a failure message.
            std::fwrite(block.constData(), 1, size_t(block.size()), stdout);
            std::fflush(stdout);
        }
    }

    bool start(quint16 aPort, const QStringList& aExtra = {}, const QByteArray& aIni = {})
    {
        // The default credentials are user/password, matching the gateway's defaults.
        return startWithCredentials(aPort, {"-u", "user", "-p", "password"}, aExtra, aIni);
    }

    bool startWithCredentials(quint16 aPort, const QStringList& aCredentials, const QStringList& aExtra = {},
                              const QByteArray& aIni = {})
    {
        // The ini is rewritten on every start, even when empty, so one test's settings never carry
        // over to the next.
        testsupport::writeFile(QStringLiteral("/tmp/client.ini"), aIni);
        // Fixed options come first, then credentials and extras; the gateway URL is always the
        // last argument.
        process.start(testsupport::clientBinary(),
                      QStringList{"-c", "/tmp/client.ini", "-N", "-vvvv", "-l", "/tmp/client.log"} + aCredentials + aExtra
                          + QStringList{QStringLiteral("https://localhost:%1").arg(aPort)});
        testsupport::recordStandardError(process, QStringLiteral("console_client"));
        return process.waitForStarted(5000);
    }

    // Reads any new output first, then counts occurrences in all output so far. count("") is also
    // used just to drain the output.
    int count(const QByteArray& aText)
    {
        out += testsupport::readOutput(process);
        return int(out.count(aText));
    }

    bool waitFor(const QByteArray& aText, int aTimes = 1, int aTimeoutMs = 30000)
    {
        // The wait also ends when the client exits; the count is then checked again, so an exit
        // without the text returns false. For example, waitFor("VPN Online", 2) is true only once
        // the text has appeared twice.
        return testsupport::waitFor([&]() { return count(aText) >= aTimes || process.state() == QProcess::NotRunning; },
                                    aTimeoutMs)
               && count(aText) >= aTimes;
    }

    // Returns whether the client ended within 30 s after SIGTERM; output is read afterwards so its
    // last lines are in out.
    bool terminate()
    {
        ::kill(pid_t(process.processId()), SIGTERM);
        const bool ended = testsupport::waitFor([&]() { return process.state() == QProcess::NotRunning; }, 30000);
        out += testsupport::readOutput(process);
        return ended;
    }
};

// Gateway records whose names start with a digit and end in .req are read in name order. The
// second space-separated token of each is the request path, e.g. "GET /tunnel HTTP/1.1" gives
// "/tunnel"; a record without a space gives an empty string.
QStringList recordedPaths(const QString& aDir)
{
    QStringList paths;
    const QStringList files = QDir(aDir).entryList({QStringLiteral("[0-9]*.req")}, QDir::Files, QDir::Name);
    for (const QString& file : files)
        paths << QString::fromLatin1(testsupport::readFile(aDir + QLatin1Char('/') + file).split(' ').value(1));
    return paths;
}

// The body of a refresh reply holding one tunnel entry, with the given URI and a grant from now to
// one hour ahead.
QString configDocument(const QString& aUri)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const QJsonObject entry{{"ClientAddress", "198.18.0.2"}, {"Netmask", "255.255.255.0"}, {"GatewayAddress", "198.18.0.1"},
                            {"RemoteURI", aUri}, {"MTU", 1400},
                            {"Subnets", QJsonArray{QJsonObject{{"Network", "198.19.0.0"}, {"Netmask", "255.255.0.0"}}}},
                            {"grant_start_time", now}, {"grant_end_time", now + 3600}};
    return QString::fromUtf8(QJsonDocument(QJsonObject{{"Version", "1"}, {"IPTunnels", QJsonArray{entry}}}).toJson(QJsonDocument::Compact));
}

} // namespace

class tst_tunnelsEndToEnd : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void onlineRelayAndShutdown();
    void tunCommandRefused_data();
    void tunCommandRefused();
    void refreshAfterLostWebSocket_data();
    void refreshAfterLostWebSocket();
    void tunnelServiceLostAndBack();
    void addressBlockingAcrossTwoAddresses();
    void connectionFailures_data();
    void connectionFailures();
    void secretsOffTheCommandLine_data();
    void secretsOffTheCommandLine();
};

void tst_tunnelsEndToEnd::initTestCase()
{
    QVERIFY2(testsupport::inPrivateNamespace(), "needs a private namespace (root)");
    // The ports the tests choose stay theirs in a network of their own.
    QVERIFY(testsupport::enterPrivateNetwork());
    QVERIFY(makePki(kPki));
    // The gateway's CA where the file-based storage looks for it.
    const QString login = QString::fromUtf8(getpwuid(geteuid())->pw_name);
    // The CA goes both into the base directory and into the directory of the current login, so the
    // client finds it in either place.
    for (const QString& dir : {QStringLiteral("/var/opt/tslkkavri/CA"), QStringLiteral("/var/opt/tslkkavri/CA/") + login}) {
        QVERIFY(QDir().mkpath(dir));
        QVERIFY(testsupport::writeFile(dir + QStringLiteral("/ca-bundle.crt"), testsupport::readFile(kPki + "/root-ca.pem")));
    }
    // Through the bind mount below, every later write to /tmp/hosts changes what /etc/hosts holds
    // for the client; addressBlockingAcrossTwoAddresses relies on this.
    QVERIFY(testsupport::writeFile(QStringLiteral("/tmp/hosts"), "127.0.0.1 localhost\n"));
    const testsupport::processResult mounted =
        testsupport::run(QStringLiteral("mount"), {QStringLiteral("--bind"), QStringLiteral("/tmp/hosts"), QStringLiteral("/etc/hosts")});
    QVERIFY2(mounted.finished && mounted.exitCode == 0, mounted.err.constData());
}

void tst_tunnelsEndToEnd::init()
{
    // Checks that read /tmp/client.log then see only the current test's client.
    QFile::remove(QStringLiteral("/tmp/client.log"));
}

void tst_tunnelsEndToEnd::onlineRelayAndShutdown()
{
    // Two echo packets addressed to the client's inner address, with sequence numbers 1 and 2.
    const QByteArray fromGateway1 = icmpEcho("198.18.9.9", "198.18.0.2", 1);
    const QByteArray fromGateway2 = icmpEcho("198.18.9.9", "198.18.0.2", 2);
    // The gateway sends both packets as soon as the tunnel opens, which can be before the device
    // is configured.
    const QJsonObject scenario{{"tunnel", QJsonArray{QJsonObject{
                                              {"sendOnOpen", QJsonArray{QString::fromLatin1(fromGateway1.toBase64()),
                                                                        QString::fromLatin1(fromGateway2.toBase64())}}}}}};
    const QByteArray fromService1 = icmpEcho("198.18.0.2", "198.18.7.7", 11);
    const QByteArray fromService2 = icmpEcho("198.18.0.2", "198.18.0.1", 12);
    // The service injects these two packets, one hex line each, after ConfigureTun: the first goes
    // beyond the gateway, the second to its inner address.
    QVERIFY(testsupport::writeFile(QStringLiteral("/tmp/inject.hex"), fromService1.toHex() + "\n" + fromService2.toHex() + "\n"));

    tunnelService service;
    QVERIFY(service.start(QStringLiteral("/tmp/service.jsonl"),
                          {"--respond", "ConfigureTun=ok@300", "--inject-file", "/tmp/inject.hex", "--inject-on", "ConfigureTun"}));
    gateway gw;
    QVERIFY(gw.start(kPki, QStringLiteral("/tmp/gw-online"), scenario, {"--record-packets"}));
    client c;
    QVERIFY(c.start(gw.port));
    QVERIFY2(c.waitFor("VPN Online"), c.out.constData());

    // The opening request as the gateway saw it.
    const QByteArray request = gw.tunnelRequest(1);
    QVERIFY2(request.startsWith("GET /tunnel HTTP/1.1\r\n"), request.constData());
    QVERIFY(request.endsWith("\r\n\r\n"));
    // Exactly one Host header, in any letter case; the prepended newline makes the first header
    // line match like every other line.
    QCOMPARE(QByteArray("\n" + request.toLower()).count("\nhost:"), 1);
    QVERIFY(request.contains("\r\nHost: localhost:" + QByteArray::number(gw.port) + "\r\n"));
    QVERIFY(request.contains("\r\nCookie: nginxauth="));
    QVERIFY(request.contains("\r\nUser-Agent: "));
    const QByteArray machineId = testsupport::readFile(QStringLiteral("/etc/machine-id")).trimmed();
    // The endpoint id is checked only when /etc/machine-id holds the usual 32 hex characters.
    if (machineId.size() == 32)
        QVERIFY(request.contains("\r\nX-Endpoint-Id: " + machineId + "\r\n"));

    // The TUN device commands with their keys and values.
    QCOMPARE(service.commands().mid(0, 2), (QStringList{"OpenTun", "ConfigureTun"}));
    // Block 1 is ConfigureTun, by the order checked just above.
    const QJsonObject configure = service.blocks().at(1);
    const QJsonObject p = configure.value("properties").toObject();
    QCOMPARE(p.value("ClientAddress").toObject().value("value").toString(), QStringLiteral("198.18.0.2"));
    QCOMPARE(p.value("GatewayAddress").toObject().value("value").toString(), QStringLiteral("198.18.0.1"));
    QCOMPARE(p.value("Netmask").toObject().value("value").toString(), QStringLiteral("255.255.255.0"));
    QCOMPARE(p.value("MTU").toObject().value("value").toInt(), 1400);
    QCOMPARE(p.value("InterfaceMetric").toObject().value("value").toInt(), 10);
    QCOMPARE(p.value("RouteMetric").toObject().value("value").toInt(), 10);
    QCOMPARE(p.value("Dns0").toObject().value("value").toString(), QStringLiteral("198.18.0.1"));
    QCOMPARE(p.value("DomainName").toObject().value("value").toString(), QStringLiteral("vpn.test"));
    QCOMPARE(p.value("OverridePrimaryInterface").toObject().value("value").toBool(), false);
    QCOMPARE(p.value("Resource0").toObject().value("type").toInt(), 8);
    QVERIFY(p.contains("ExcludeAddress0"));

    // Packets both ways, in order: the gateway's two (queued until the device was configured),
    // then the echo reply to the service's request to the gateway's inner address.
    QVERIFY(testsupport::waitFor([&]() { return service.packets().size() >= 3; }, 10000));
    const QList<QJsonObject> packets = service.packets();
    auto body = [](const QJsonObject& aBlock) {
        return QByteArray::fromHex(
            aBlock.value("properties").toObject().value("PacketBody").toObject().value("value").toString().toLatin1());
    };
    QCOMPARE(body(packets.at(0)), fromGateway1);
    QCOMPARE(body(packets.at(1)), fromGateway2);
    // Byte 20 is the ICMP type after a 20-byte IPv4 header, and type 0 is an echo reply. It
    // answers fromService2, the request to 198.18.0.1.
    QCOMPARE(quint8(body(packets.at(2)).at(20)), quint8(0));
    // The gateway records each tunnel packet as one hex line; both injected packets must arrive,
    // in the order they were injected.
    QVERIFY(testsupport::waitFor([&]() { return gw.tunnelPackets(1).count('\n') >= 2; }, 5000));
    QCOMPARE(gw.tunnelPackets(1), fromService1.toHex() + "\n" + fromService2.toHex() + "\n");

    // SIGTERM while online: the device goes, the WebSocket closes normally, the session logs out.
    QVERIFY(c.terminate());
    QCOMPARE(c.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(c.process.exitCode(), 0);
    QCOMPARE(service.commands(), (QStringList{"OpenTun", "ConfigureTun", "DeconfigureTun", "CloseTun"}));
    QVERIFY(gw.errors().contains("client closed with 1000 Tunnel shutdown"));
    QVERIFY(recordedPaths(gw.recordDir).contains(QStringLiteral("/kv_tunnel_logout")));
    // The opening exchange on the console, its secrets masked.
    QVERIFY(c.out.contains("Created https request (approximation):"));
    QVERIFY(c.out.contains("Received http reply:"));
    QVERIFY(c.out.contains(" hidden key "));
    // 18 is the length of "Cookie: nginxauth="; the cookie value runs from there to the end of the
    // line.
    const int at = request.indexOf("Cookie: nginxauth=") + 18;
    const QByteArray cookie = request.mid(at, request.indexOf("\r\n", at) - at);
    // A value this long cannot turn up in the console output by chance, so the masking check that
    // follows means something.
    QVERIFY(cookie.size() > 16);
    QVERIFY(!c.out.contains(cookie));
}

void tst_tunnelsEndToEnd::tunCommandRefused_data()
{
    QTest::addColumn<QString>("respond");
    QTest::addColumn<QByteArray>("line");
    QTest::newRow("OpenTun") << "OpenTun=failed" << QByteArray("TUN device wasn't open");
    QTest::newRow("ConfigureTun") << "ConfigureTun=failed" << QByteArray("Unable to configure tunnel device");
}

void tst_tunnelsEndToEnd::tunCommandRefused()
{
    QFETCH(QString, respond);
    QFETCH(QByteArray, line);
    tunnelService service;
    QVERIFY(service.start(QStringLiteral("/tmp/service.jsonl"), {"--respond", respond}));
    gateway gw;
    // The first four characters, "Open" or "Conf", keep each row's record directory apart.
    QVERIFY(gw.start(kPki, QStringLiteral("/tmp/gw-refused-") + respond.left(4), {}));
    client c;
    QVERIFY(c.start(gw.port));
    // Without the device the session cannot go online; it ends, logged out.
    QVERIFY(testsupport::waitFor([&]() { return c.process.state() == QProcess::NotRunning; }, 30000));
    c.count("");
    QVERIFY(!c.out.contains("VPN Online"));
    QVERIFY(testsupport::readFile(QStringLiteral("/tmp/client.log")).contains(line));
    QVERIFY(recordedPaths(gw.recordDir).contains(QStringLiteral("/kv_tunnel_logout")));
}

void tst_tunnelsEndToEnd::refreshAfterLostWebSocket_data()
{
    QTest::addColumn<bool>("otherUri");
    QTest::newRow("same URI restarts") << false;
    QTest::newRow("other URI replaces") << true;
}

void tst_tunnelsEndToEnd::refreshAfterLostWebSocket()
{
    QFETCH(bool, otherUri);
    const quint16 port = freePort();
    QJsonArray replies;
    if (otherUri)
        replies << QJsonObject{{"path", "/kv_refresh_tunnel_session"},
                               {"body", configDocument(QStringLiteral("wss://127.0.0.1:%1/tunnel").arg(port))}};
    // The first tunnel connection is cut after 1500 ms. Only the other-URI row adds a refresh
    // reply with a new configuration.
    const QJsonObject scenario{{"tunnel", QJsonArray{QJsonObject{{"request", 1}, {"dropAfterMs", 1500}}}}, {"replies", replies}};

    tunnelService service;
    QVERIFY(service.start(QStringLiteral("/tmp/service.jsonl")));
    gateway gw;
    QVERIFY(gw.start(kPki, QStringLiteral("/tmp/gw-refresh-%1").arg(otherUri), scenario, {},
                     {QStringLiteral("--port"), QString::number(port)}));
    client c;
    QVERIFY(c.start(gw.port));
    QVERIFY2(c.waitFor("VPN Online"), c.out.constData());
    // A second "VPN Online" within 40 s shows the tunnel came back after the cut.
    QVERIFY2(c.waitFor("VPN Online", 2, 40000), c.out.constData());
    QVERIFY(recordedPaths(gw.recordDir).contains(QStringLiteral("/kv_refresh_tunnel_session")));
    const QByteArray second = gw.tunnelRequest(2);
    QVERIFY(second.startsWith("GET /tunnel HTTP/1.1\r\n"));
    const QStringList commands = service.commands();
    if (otherUri) {
        QVERIFY(second.contains("\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\n"));
        // The replaced tunnel gives its device back; the new one opens its own.
        QCOMPARE(commands.count("OpenTun"), 2);
        QCOMPARE(commands.count("DeconfigureTun"), 1);
        QCOMPARE(commands.count("CloseTun"), 1);
    } else {
        QVERIFY(second.contains("\r\nHost: localhost:" + QByteArray::number(port) + "\r\n"));
        // Restarted in place: the device stays.
        QCOMPARE(commands.count("OpenTun"), 1);
        QVERIFY(!commands.contains("DeconfigureTun"));
    }
    QVERIFY(c.terminate());
    QCOMPARE(c.process.exitCode(), 0);
    // However the tunnel came back, every device opened was closed by the end.
    QCOMPARE(service.commands().count("OpenTun"), service.commands().count("CloseTun"));
}

void tst_tunnelsEndToEnd::tunnelServiceLostAndBack()
{
    tunnelService service;
    QVERIFY(service.start(QStringLiteral("/tmp/service.jsonl")));
    gateway gw;
    QVERIFY(gw.start(kPki, QStringLiteral("/tmp/gw-service"), {}));
    client c;
    QVERIFY(c.start(gw.port, {"-K"}));
    QVERIFY2(c.waitFor("VPN Online"), c.out.constData());
    // The service is back before the channel's next attempt as the client sees it: the client is
    // held while the service goes and comes back. A client that sees the service still missing
    // on that attempt, with no session running, ends; noticing the loss and holding the client
    // within the retry interval would be a race that a loaded machine loses.
    ::kill(pid_t(c.process.processId()), SIGSTOP);
    service.stop();
    // The restarted service writes a new log, so the commands read further down are the ones the
    // client sent to it.
    const bool restarted = service.start(QStringLiteral("/tmp/service2.jsonl"));
    ::kill(pid_t(c.process.processId()), SIGCONT);
    // The result is checked only after SIGCONT, so a failed restart never leaves the client
    // stopped.
    QVERIFY(restarted);
    QVERIFY(testsupport::waitFor([&]() {
        return testsupport::readFile(QStringLiteral("/tmp/client.log"))
            .contains("Lost connection with tunnel command interface while tunnel still being opened or configured");
    }));
    QVERIFY2(c.waitFor("VPN Online", 2, 60000), c.out.constData());
    // The client opened and configured a device again on the new service before going online a
    // second time.
    QCOMPARE(service.commands().mid(0, 2), (QStringList{"OpenTun", "ConfigureTun"}));
    QVERIFY(c.terminate());
    QCOMPARE(c.process.exitCode(), 0);
}

void tst_tunnelsEndToEnd::addressBlockingAcrossTwoAddresses()
{
    // The gateway's name has two addresses, both served; the first tunnel connection, whichever
    // address it took, is cut after a moment. That address is blocked, and the tunnel restarted
    // by the refresh takes the other one.
    QVERIFY(testsupport::writeFile(QStringLiteral("/tmp/hosts"), "127.0.0.1 localhost\n127.0.0.2 localhost\n"));
    // The guard restores the single address even if a check fails, since later tests read
    // /etc/hosts through the bind mount.
    auto restoreHosts = qScopeGuard([]() { testsupport::writeFile(QStringLiteral("/tmp/hosts"), "127.0.0.1 localhost\n"); });
    const QJsonObject scenario{{"tunnel", QJsonArray{QJsonObject{{"request", 1}, {"dropAfterMs", 1500}}}}};
    tunnelService service;
    QVERIFY(service.start(QStringLiteral("/tmp/service.jsonl")));
    gateway gw;
    QVERIFY(gw.start(kPki, QStringLiteral("/tmp/gw-blocking"), scenario, {}, {QStringLiteral("--listen"), QStringLiteral("0.0.0.0")}));
    client c;
    QVERIFY(c.start(gw.port));
    QVERIFY2(c.waitFor("VPN Online"), c.out.constData());
    QVERIFY2(c.waitFor("VPN Online", 2, 40000), c.out.constData());
    QVERIFY(c.out.contains("Connection lasts only for "));
    QVERIFY(c.out.contains(" seconds, blocking address used for connection"));
    // Each direct connection logs the address it took, in order; the first two must differ,
    // showing the cut address was not used again.
    const QRegularExpression opening(QStringLiteral("Creating direct websocket connection to (127\\.0\\.0\\.[12]):"));
    QStringList addresses;
    QRegularExpressionMatchIterator it = opening.globalMatch(QString::fromUtf8(c.out));
    while (it.hasNext())
        addresses << it.next().captured(1);
    QVERIFY2(addresses.size() >= 2, c.out.constData());
    QVERIFY(addresses.at(0) != addresses.at(1));
    QVERIFY(c.terminate());
    QCOMPARE(c.process.exitCode(), 0);
}

void tst_tunnelsEndToEnd::connectionFailures_data()
{
    QTest::addColumn<QJsonObject>("scenario");
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<QList<QByteArray>>("lines");
    QTest::addColumn<QByteArray>("secret");

    // Sent in the refused reply's Set-Cookie; the console shows that header as "nginxauth=*" and
    // must never show this value.
    const QByteArray secret = "5ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7e7abcd";
    QTest::newRow("refused upgrade")
        << QJsonObject{{"replies", QJsonArray{QJsonObject{
                                       {"path", "/tunnel"}, {"status", 403}, {"body", "Access denied by policy"}, {"closeAfter", true},
                                       {"headers", QJsonArray{QJsonArray{"Set-Cookie", QStringLiteral("nginxauth=%1; path=/").arg(QString::fromLatin1(secret))}}}}}}}
        << QByteArray("refreshCount=1\nrefreshInterval=300\n")
        << QList<QByteArray>{"Received http reply:", "HTTP/1.1 403 Forbidden", "Access denied by policy", "Set-Cookie: nginxauth=*"}
        << secret;
    QTest::newRow("ping watchdog") << QJsonObject{{"tunnel", QJsonArray{QJsonObject{{"ignorePings", true}}}}}
                                   << QByteArray("dynamicTunnelPingInterval=300\ndynamicTunnelPingWatchdogTimeout=1000\n")
                                   << QList<QByteArray>{"VPN Online", " failed to respond in 1 seconds. Aborting connection."}
                                   << QByteArray();
    QTest::newRow("close code")
        << QJsonObject{{"tunnel", QJsonArray{QJsonObject{{"request", 1}, {"closeAfterMs", 800}, {"closeCode", 4000}, {"closeReason", "session ended"}}}}}
        << QByteArray() << QList<QByteArray>{"VPN Online", "unexpectedly closed (4000: session ended)"} << QByteArray();
    // 1001 is the WebSocket Going Away code. It has no reason text, so the console names the code
    // instead.
    QTest::newRow("normal close code")
        << QJsonObject{{"tunnel", QJsonArray{QJsonObject{{"request", 1}, {"closeAfterMs", 800}, {"closeCode", 1001}}}}}
        << QByteArray() << QList<QByteArray>{"VPN Online", "unexpectedly closed (1001, CloseCodeGoingAway)"} << QByteArray();
}

void tst_tunnelsEndToEnd::connectionFailures()
{
    QFETCH(QJsonObject, scenario);
    QFETCH(QByteArray, ini);
    QFETCH(QList<QByteArray>, lines);
    QFETCH(QByteArray, secret);
    // Counts across rows so each row's gateway gets its own record directory.
    static int run = 0;
    tunnelService service;
    QVERIFY(service.start(QStringLiteral("/tmp/service.jsonl")));
    gateway gw;
    QVERIFY(gw.start(kPki, QStringLiteral("/tmp/gw-failure-%1").arg(++run), scenario));
    client c;
    QVERIFY(c.start(gw.port, {}, ini));
    // Each line is searched in all output so far, so a line is found however late it comes, but
    // the order of the lines is not checked.
    for (const QByteArray& line : lines)
        QVERIFY2(c.waitFor(line), c.out.constData());
    if (!secret.isEmpty())
        QVERIFY(!c.out.contains(secret));
    // Some rows may end the client on their own; terminate is used only if it is still running.
    if (c.process.state() != QProcess::NotRunning)
        QVERIFY(c.terminate());
    // Any device opened in a failing run must still be closed.
    QCOMPARE(service.commands().count("OpenTun"), service.commands().count("CloseTun"));
}

// The password and the PIN given as options are gone from the process's arguments, where every
// user of the machine could read them, by the time the login goes out; the gateway still gets
// the password.
void tst_tunnelsEndToEnd::secretsOffTheCommandLine_data()
{
    QTest::addColumn<QStringList>("credentials");
    const QString password = QStringLiteral("Pa55-w0rd-7c1e");
    const QString pin = QStringLiteral("40961357");
    QTest::newRow("-p X -P X") << QStringList{"-u", "user", "-p", password, "-P", pin};
    // Values glued to short options, with the username given the same way.
    QTest::newRow("-pX -PX") << QStringList{"-uuser", "-p" + password, "-P" + pin};
    QTest::newRow("--password X --containerpin X") << QStringList{"--username", "user", "--password", password, "--containerpin", pin};
    QTest::newRow("--password=X --containerpin=X") << QStringList{"--username=user", "--password=" + password, "--containerpin=" + pin};
    // Short options bundled: the password follows as its own argument after -IKp, and the PIN is
    // glued onto -vP.
    QTest::newRow("compacted") << QStringList{"-u", "user", "-IKp", password, "-vP" + pin};
}

void tst_tunnelsEndToEnd::secretsOffTheCommandLine()
{
    QFETCH(QStringList, credentials);
    const QByteArray password = "Pa55-w0rd-7c1e";
    const QByteArray pin = "40961357";

    tunnelService service;
    QVERIFY(service.start(QStringLiteral("/tmp/service.jsonl")));
    // The login with the password is held: the client waits for its answer until it is stopped.
    const QJsonObject scenario{{"replies", QJsonArray{QJsonObject{{"path", "/kv_login_and_cln_tunnels"}, {"method", "POST"}, {"action", "silent"}}}}};
    const QString recordDir = QStringLiteral("/tmp/gw-secrets");
    // Old records are cleared, so the scan below sees only this row's login.
    QVERIFY(QDir(recordDir).removeRecursively());
    gateway gw;
    // The gateway is told which password to expect from the client.
    QVERIFY(gw.start(kPki, recordDir, scenario, {}, {"--password", QString::fromLatin1(password)}));
    client c;
    QVERIFY(c.startWithCredentials(gw.port, credentials));

    // Scans every recorded request, whatever its name, for the login that carries the password.
    const auto loginWithPassword = [&]() {
        for (const QString& file : QDir(gw.recordDir).entryList({QStringLiteral("*.req")}, QDir::Files)) {
            const QByteArray request = testsupport::readFile(gw.recordDir + QLatin1Char('/') + file);
            if (request.contains("/kv_login_and_cln_tunnels") && request.contains("password=" + password))
                return true;
        }
        return false;
    };
    QVERIFY2(testsupport::waitFor([&]() { return loginWithPassword() || c.process.state() == QProcess::NotRunning; }, 30000)
                 && loginWithPassword(),
             c.out.constData());

    // The client is still waiting on the held login, so its /proc entry exists. Its arguments
    // there are NUL-separated, which is why they are joined with spaces for the failure message.
    const QByteArray cmdline = testsupport::readFile(QStringLiteral("/proc/%1/cmdline").arg(c.process.processId()));
    // The username must still be there, showing the file was read and only the secrets were taken
    // out.
    QVERIFY(cmdline.contains("user"));
    QVERIFY2(!cmdline.contains(password) && !cmdline.contains(pin), QByteArray(cmdline).replace('\0', ' ').constData());
    QVERIFY2(c.waitFor("Logging into gateway"), c.out.constData());
    // The console output must not show the secrets either, even at the highest verbosity.
    QVERIFY(!c.out.contains(password) && !c.out.contains(pin));

    QVERIFY(c.terminate());
    QCOMPARE(c.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(c.process.exitCode(), 0);
}

CC_TEST_MAIN_NAMESPACED(tst_tunnelsEndToEnd)
#include "test_tunnels_e2e.moc"
