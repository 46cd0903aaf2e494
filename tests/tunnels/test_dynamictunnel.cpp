// The dynamic tunnel against the stand-in gateway and the stand-in tunnel service (scripted),
// driven by a real session object and the real tunnel-service channel, in a private namespace.

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkCookie>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTcpSocket>
#include <QNetworkProxy>
#include <QtTest>
#include <csignal>
#include <memory>

#include "dynamictunnel.h"
#include "tunnelsmodel.h"
#include "testsupport.h"
#include "tunnelcommandinterfacereal.h"
#include "tunneltestharness.h"
#include "vpnsession.h"

using namespace tunneltest;

namespace {

// Integration tests for dynamicTunnel. rig starts a tunnelService process and a
// tunnelCommandInterfaceReal channel to it, then a gateway driven by a JSON scenario, logs in for
// a cookie and builds a vpnSession and a TLS configuration trusting the root CA under kPki. A test
// then makes a tunnel from an entry, calls resolveAndStart and checks the states the tunnel passed
// through, the requests and packets the gateway recorded, the commands and packets the service
// logged, and the captured log. Tests that need no peers build dynamicTunnel directly to check the
// request builder, close-code text, the configure command and accept-key masking. initTestCase
// needs a private namespace and network, creates the PKI in kPki and bind-mounts its own hosts and
// resolv.conf.
const QString kPki = QStringLiteral("/tmp/pki");

// The entry each test starts from, in the JSON form that dynamicTunnelConfig reads. Tests check
// its values later: MTU 1400, Linux metrics 10 and 20, one DNS server, two subnets and two search
// domains. aUri becomes RemoteURI.
QJsonObject defaultEntry(const QString& aUri)
{
    return QJsonObject{
        {QStringLiteral("ClientAddress"), QStringLiteral("198.18.0.2")},
        {QStringLiteral("Netmask"), QStringLiteral("255.255.255.0")},
        {QStringLiteral("GatewayAddress"), QStringLiteral("198.18.0.1")},
        {QStringLiteral("RemoteURI"), aUri},
        {QStringLiteral("MTU"), 1400},
        {QStringLiteral("Metric"),
         QJsonObject{{QStringLiteral("Interface"), QJsonObject{{QStringLiteral("Linux"), 10}}},
                     {QStringLiteral("Route"), QJsonObject{{QStringLiteral("Linux"), 20}}}}},
        {QStringLiteral("DNSs"), QJsonArray{QStringLiteral("198.18.0.1")}},
        {QStringLiteral("Subnets"),
         QJsonArray{QJsonObject{{QStringLiteral("Network"), QStringLiteral("198.19.0.0")},
                                {QStringLiteral("Netmask"), QStringLiteral("255.255.0.0")}},
                    QJsonObject{{QStringLiteral("Network"), QStringLiteral("198.18.128.0")},
                                {QStringLiteral("Netmask"), QStringLiteral("255.255.128.0")}}}},
        {QStringLiteral("grant_start_time"), 0},
        {QStringLiteral("grant_end_time"), 0},
        {QStringLiteral("DomainName"), QStringLiteral("vpn.test")},
        {QStringLiteral("SearchDomains"), QJsonArray{QStringLiteral("a.test"), QStringLiteral("b.test")}},
    };
}

// Reads properties[aKey].value from a block the service logged. It goes through QVariant, so a
// number such as MTU 1400 comes back as the text "1400". A missing key gives an empty string.
QString propertyText(const QJsonObject& aBlock, const QString& aKey)
{
    return aBlock.value(QStringLiteral("properties")).toObject().value(aKey).toObject().value(QStringLiteral("value")).toVariant().toString();
}

// Reads the type number of a logged property, or -1 when the property is absent. The
// ExcludeAddress loops stop at the first index whose type is not 10.
int propertyType(const QJsonObject& aBlock, const QString& aKey)
{
    return aBlock.value(QStringLiteral("properties")).toObject().value(aKey).toObject().value(QStringLiteral("type")).toInt(-1);
}

// A logged packet block carries its bytes hex-encoded in PacketBody, so they are decoded back to
// raw bytes for comparison.
QByteArray packetBody(const QJsonObject& aBlock)
{
    const QJsonObject body =
        aBlock.value(QStringLiteral("properties")).toObject().value(QStringLiteral("PacketBody")).toObject();
    return QByteArray::fromHex(body.value(QStringLiteral("value")).toString().toLatin1());
}

// One tunnel with everything around it.
struct rig {
    // The service process whose log file gives commands(), blocks() and packets().
    tunnelService service;
    gateway gw;
    // Owned here so it can be replaced and closed after the session is gone.
    std::unique_ptr<tunnelCommandInterfaceReal> channel;
    // Deleted in the destructor.
    vpnSession* session = nullptr;
    dynamicTunnel* tunnel = nullptr;
    QByteArray cookie;
    // The tunnel's state history with consecutive repeats removed, filled by the handler connected
    // in makeTunnel().
    QList<int> states;
    // The entry the next makeTunnel() or restart uses. Tests edit it in between.
    QJsonObject entry;
    QSslConfiguration tls;

    // The session goes first, then the channel is closed. The remaining members are destroyed
    // afterwards in reverse order of declaration, so the channel object before the gateway and the
    // service.
    ~rig()
    {
        delete session;
        if (channel)
            channel->close();
    }

    // The order matters: the channel can only come up once the service runs, and the login needs
    // the gateway. Returns false at the first step that fails, and true only when the login
    // produced a cookie.
    bool startPeers(const QStringList& aServiceArguments, const QJsonObject& aScenario,
                    const QStringList& aEndpointArguments = {})
    {
        if (!service.start(QStringLiteral("/tmp/service.jsonl"), aServiceArguments))
            return false;
        channel = std::make_unique<tunnelCommandInterfaceReal>();
        channel->open();
        // Gives the channel up to 5 s to reach the service.
        if (!testsupport::waitFor([&]() { return channel->isLinkUp(); }, 5000))
            return false;
        // Counts gateway starts across the whole run, so each gateway gets its own directory
        // (/tmp/gw-1, /tmp/gw-2, and so on).
        static int run = 0;
        if (!gw.start(kPki, QStringLiteral("/tmp/gw-%1").arg(++run), aScenario, aEndpointArguments))
            return false;
        cookie = gw.login(kPki);
        session = new vpnSession(channel.get());
        tls = QSslConfiguration::defaultConfiguration();
        // Trusts only the test root CA, so a gateway certificate from elsewhere fails the TLS
        // handshake.
        tls.setCaCertificates(QSslCertificate::fromPath(kPki + QStringLiteral("/root-ca.pem")));
        // The entry points at the gateway by the name "localhost" and its actual port.
        entry = defaultEntry(QStringLiteral("wss://localhost:%1/tunnel").arg(gw.port));
        return !cookie.isEmpty();
    }

    // Builds the tunnel from the entry as it is now, so changes to entry must come before this
    // call.
    dynamicTunnel* makeTunnel(const QSet<QHostAddress>& aExcluded = {})
    {
        dynamicTunnelConfig config(entry);
        tunnel = new dynamicTunnel(tls, config, aExcluded, channel.get(), session);
        // Generous default timeouts. Tests that need shorter ones set them after this call.
        tunnel->setConnectionTimeout(10000);
        tunnel->setOperationsTimeout(10000);
        // With the tunnel as context, the handler goes away with the tunnel. Repeats are skipped:
        // Opening, Opening, Opened is recorded as Opening, Opened.
        QObject::connect(tunnel, &::tunnel::stateChanged, tunnel, [this]() {
            if (states.isEmpty() || states.last() != tunnel->getState())
                states << tunnel->getState();
        });
        return tunnel;
    }

    // The tunnel to the gateway's "localhost", which the session's cache already resolved to
    // 127.0.0.1 (no lookup on the way).
    dynamicTunnel* makeCachedLocalhostTunnel(const QSet<QHostAddress>& aExcluded = {})
    {
        // Puts the name into the session's cache so that the tunnel skips the Resolving state.
        session->putResolvedHostIntoCache(QStringLiteral("localhost"), {QHostAddress(QStringLiteral("127.0.0.1"))});
        return makeTunnel(aExcluded);
    }

    void start()
    {
        // The cookie travels under the name nginxauth. start() reads cookie when it is called, so
        // a change after makeTunnel still takes effect.
        tunnel->resolveAndStart(QNetworkCookie("nginxauth", cookie));
    }

    // Polls the current state only, so a state entered and left between two polls is missed.
    bool waitState(int aState, int aTimeoutMs = 10000)
    {
        return testsupport::waitFor([&]() { return tunnel->getState() == aState; }, aTimeoutMs);
    }

    // For a state the tunnel may already have left again (a gateway that drops the tunnel soon
    // after opening it can win the race against a loaded test).
    bool waitReached(int aState, int aTimeoutMs = 10000)
    {
        // Checks the recorded history instead, so a state that has already been left still counts.
        return testsupport::waitFor([&]() { return states.contains(aState); }, aTimeoutMs);
    }
};

// An HTTP CONNECT proxy on loopback that records what it was asked and relays to 127.0.0.1.
class connectProxy : public QObject {
public:
    // The result of listen() is not checked. port() is 0 if it failed.
    connectProxy()
    {
        mServer.listen(QHostAddress::LocalHost, 0);
        // Drains every queued client on each signal.
        connect(&mServer, &QTcpServer::newConnection, this, [this]() {
            while (QTcpSocket* client = mServer.nextPendingConnection())
                serve(client);
        });
    }
    quint16 port() const { return mServer.serverPort(); }
    // The CONNECT request heads received, in order of arrival.
    QList<QByteArray> mRequests;

private:
    // Reads one CONNECT head per client, opens one upstream connection, answers 200 and then
    // relays bytes both ways.
    void serve(QTcpSocket* aClient)
    {
        auto* buffer = new QByteArray;
        // upstream is a child of the client, so it is deleted together with it.
        auto* upstream = new QTcpSocket(aClient);
        // The head buffer lives as long as the client socket.
        connect(aClient, &QObject::destroyed, this, [buffer]() { delete buffer; });
        connect(aClient, &QTcpSocket::disconnected, aClient, &QObject::deleteLater);
        // When the upstream side ends, the client side is closed too.
        connect(upstream, &QTcpSocket::disconnected, aClient, &QTcpSocket::disconnectFromHost);
        connect(upstream, &QTcpSocket::readyRead, aClient, [aClient, upstream]() { aClient->write(upstream->readAll()); });
        // The 200 reply goes out only once the upstream connection stands. The buffered CONNECT
        // head is then no longer needed.
        connect(upstream, &QTcpSocket::connected, aClient, [aClient, buffer]() {
            aClient->write("HTTP/1.1 200 Connection established\r\n\r\n");
            buffer->clear();
        });
        connect(aClient, &QTcpSocket::readyRead, aClient, [this, aClient, upstream, buffer]() {
            // Once upstream is connected, the proxy only passes bytes through.
            if (upstream->state() == QAbstractSocket::ConnectedState) {
                upstream->write(aClient->readAll());
                return;
            }
            buffer->append(aClient->readAll());
            const int end = buffer->indexOf("\r\n\r\n");
            // Waits for the whole head. The upstream state check makes sure only one connection is
            // started even if more bytes arrive while it is connecting.
            if (end < 0 || upstream->state() != QAbstractSocket::UnconnectedState)
                return;
            mRequests << buffer->left(end + 4);
            // The second space-separated word of "CONNECT gateway.test:8443 HTTP/1.1" is
            // "gateway.test:8443", and the part after ':' is the port. The host is ignored.
            const QList<QByteArray> target = buffer->split(' ').value(1).split(':');
            // Always connects to loopback. A port that is not a number turns into 0.
            upstream->connectToHost(QHostAddress::LocalHost, quint16(target.value(1).toUInt()));
        });
    }

    QTcpServer mServer;
};

} // namespace

class tst_dynamicTunnel : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void createRequest_data();
    void createRequest();
    void closeCodeText_data();
    void closeCodeText();
    void configurationCommand_data();
    void configurationCommand();
    void acceptKeyMask_data();
    void acceptKeyMask();

    void opensAndConfigures();
    void ipLiteralEndpoint();
    void resolvesByLookup();
    void throughHttpProxy();
    void failedLookup();
    void packetsBothWays();
    void packetsQueuedDuringReopening();
    void stopWhileOnline();
    void stopWithSilentGateway();
    void stopDeferredWhileBusy();
    void deferredStopAndLostService();
    void deferredStopAfterFailedReopening();
    void tunCommandRefused_data();
    void tunCommandRefused();
    void closeCodes_data();
    void closeCodes();
    void pings();
    void pingWatchdog();
    void refusedUpgrade_data();
    void refusedUpgrade();
    void wrongAcceptKey();
    void untrustedGateway();
    void gostRequired();
    void openingTimeout();
    void shortLivedConnectionBlocksAddress();
    void restart_data();
    void restart();
    void serviceLoss();
    void addressBlocking();
    void behindNginx();
    void startActionsOnce();
    void registry();
};

void tst_dynamicTunnel::initTestCase()
{
    // Mounting files and taking ports needs a private namespace with root rights.
    QVERIFY2(testsupport::inPrivateNamespace(), "needs a private namespace (root)");
    // nginx takes the port it is told: a network of our own keeps that port ours.
    QVERIFY(testsupport::enterPrivateNetwork());
    // Log messages are captured so tests can search them with logContains and logCount.
    installLogCapture();
    // Creates the root CA and the gateway's key and certificates in kPki. throughHttpProxy and
    // behindNginx read files from there by name.
    QVERIFY(makePki(kPki));
    // Name resolution of our own: localhost is 127.0.0.1 only, and no name server answers.
    QVERIFY(testsupport::writeFile(QStringLiteral("/tmp/hosts"), "127.0.0.1 localhost\n"));
    // A name server on loopback that nobody runs: lookups of names not in hosts fail after a
    // single one-second try.
    QVERIFY(testsupport::writeFile(QStringLiteral("/tmp/resolv.conf"), "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n"));
    // The files are bind-mounted over /etc, so the resolver in this namespace reads them.
    for (const QString& file : {QStringLiteral("hosts"), QStringLiteral("resolv.conf")}) {
        const testsupport::processResult mounted = testsupport::run(
            QStringLiteral("mount"), {QStringLiteral("--bind"), QStringLiteral("/tmp/") + file, QStringLiteral("/etc/") + file});
        QVERIFY2(mounted.finished && mounted.exitCode == 0, mounted.err.constData());
    }
}

// Each test starts from an empty captured log, so log checks see only its own lines.
void tst_dynamicTunnel::init()
{
    clearLog();
}

// Each row gives the URL, the address to connect to, an optional path, and then the expected
// request URL, Host header and peer verify name.
void tst_dynamicTunnel::createRequest_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("requestUrl");
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<QString>("verifyName");

    // The URL gets the address, while Host keeps the name and the port, and the certificate is
    // checked against the name.
    QTest::newRow("name with port") << "wss://gw.example:8443/tunnel?x=1" << "192.0.2.7" << ""
                                    << "wss://192.0.2.7:8443/tunnel?x=1" << QByteArray("gw.example:8443") << "gw.example";
    // Without a port in the URL, Host carries the name alone.
    QTest::newRow("name without port") << "wss://gw.example/tunnel" << "192.0.2.7" << ""
                                       << "wss://192.0.2.7/tunnel" << QByteArray("gw.example") << "gw.example";
    QTest::newRow("IPv4 literal") << "wss://127.0.0.1:9000/t" << "127.0.0.1" << ""
                                  << "wss://127.0.0.1:9000/t" << QByteArray("127.0.0.1:9000") << "127.0.0.1";
    // An IPv6 literal keeps its brackets in the URL and in Host, but the verify name has none.
    QTest::newRow("IPv6 literal") << "wss://[::1]:9000/t" << "::1" << "" << "wss://[::1]:9000/t"
                                  << QByteArray("[::1]:9000") << "::1";
    // An IPv6 address that replaces a name is bracketed in the URL.
    QTest::newRow("IPv6 address for a name") << "wss://gw.example/t" << "2001:db8::5" << ""
                                             << "wss://[2001:db8::5]/t" << QByteArray("gw.example") << "gw.example";
    // A non-empty path replaces the URL's path.
    QTest::newRow("path resolved") << "wss://gw.example/a/b" << "192.0.2.7" << "/other"
                                   << "wss://192.0.2.7/other" << QByteArray("gw.example") << "gw.example";
}

// Checks createRequestWithReplacedHostname() without any peer.
void tst_dynamicTunnel::createRequest()
{
    QFETCH(QString, url);
    QFETCH(QString, address);
    QFETCH(QString, path);
    QFETCH(QString, requestUrl);
    QFETCH(QByteArray, host);
    QFETCH(QString, verifyName);

    QUrl remote(url);
    QHostAddress target(address);
    const QNetworkRequest request = createRequestWithReplacedHostname(remote, path, target);
    QCOMPARE(request.url().toString(), requestUrl);
    QCOMPARE(request.rawHeader("Host"), host);
    QCOMPARE(request.peerVerifyName(), verifyName);
    // The User-Agent header is always set. X-Endpoint-Id is present exactly when the session has
    // an endpoint id.
    QCOMPARE(request.rawHeader("User-Agent"), vpnSession::getUserAgent());
    QCOMPARE(request.hasRawHeader("X-Endpoint-Id"), !vpnSession::getEndpointId().isEmpty());
}

// Codes with a name in QWebSocketProtocol give "code, Name". 1012, 1014 and 4000 give the bare
// number.
void tst_dynamicTunnel::closeCodeText_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");
    QTest::newRow("1000") << 1000 << "1000, CloseCodeNormal";
    QTest::newRow("1001") << 1001 << "1001, CloseCodeGoingAway";
    QTest::newRow("1002") << 1002 << "1002, CloseCodeProtocolError";
    QTest::newRow("1003") << 1003 << "1003, CloseCodeDatatypeNotSupported";
    QTest::newRow("1004") << 1004 << "1004, CloseCodeReserved1004";
    QTest::newRow("1005") << 1005 << "1005, CloseCodeMissingStatusCode";
    QTest::newRow("1006") << 1006 << "1006, CloseCodeAbnormalDisconnection";
    QTest::newRow("1007") << 1007 << "1007, CloseCodeWrongDatatype";
    QTest::newRow("1008") << 1008 << "1008, CloseCodePolicyViolated";
    QTest::newRow("1009") << 1009 << "1009, CloseCodeTooMuchData";
    QTest::newRow("1010") << 1010 << "1010, CloseCodeMissingExtension";
    QTest::newRow("1011") << 1011 << "1011, CloseCodeBadOperation";
    QTest::newRow("1012") << 1012 << "1012";
    QTest::newRow("1014") << 1014 << "1014";
    QTest::newRow("1015") << 1015 << "1015, CloseCodeTlsHandshakeFailed";
    QTest::newRow("4000") << 4000 << "4000";
}

void tst_dynamicTunnel::closeCodeText()
{
    QFETCH(int, code);
    QFETCH(QString, text);
    QCOMPARE(getCloseCodeText(QWebSocketProtocol::CloseCode(code)), text);
}

// A forced MTU wins over the entry's. Otherwise the entry's value is cut to 16 bits: 70000 − 65536
// = 4464, and −1 becomes 65535.
void tst_dynamicTunnel::configurationCommand_data()
{
    QTest::addColumn<int>("forceMtu");
    QTest::addColumn<int>("entryMtu");
    QTest::addColumn<int>("mtu");
    QTest::newRow("forced") << 1400 << 1500 << 1400;
    QTest::newRow("entry") << 0 << 1500 << 1500;
    QTest::newRow("entry above 16 bits") << 0 << 70000 << 4464;
    QTest::newRow("entry negative") << 0 << -1 << 65535;
}

// Builds the ConfigureTun command from a tunnel that has no peers, with an entry missing or
// spoiling some fields to check what is sent in their place.
void tst_dynamicTunnel::configurationCommand()
{
    QFETCH(int, forceMtu);
    QFETCH(int, entryMtu);
    QFETCH(int, mtu);

    tunnelCommandInterfaceReal channel;
    vpnSession session(&channel);
    QJsonObject entry = defaultEntry(QStringLiteral("wss://gw.example/t"));
    entry.insert(QStringLiteral("MTU"), entryMtu);
    // Without DomainName and SearchDomains, the command still carries DomainName as an empty
    // string but no SearchDomain0.
    entry.remove(QStringLiteral("SearchDomains"));
    entry.remove(QStringLiteral("DomainName"));
    // A netmask that is not an address ends up as an empty string in the command.
    entry.insert(QStringLiteral("Netmask"), QStringLiteral("not an address"));
    dynamicTunnelConfig config(entry);
    QSslConfiguration tls;
    dynamicTunnel tunnel(tls, config, {QHostAddress(QStringLiteral("192.0.2.1")), QHostAddress(QStringLiteral("192.0.2.2"))},
                         &channel, &session);
    // The row's value is cast to quint16. The "entry" rows pass 0, and the entry's MTU is used.
    tunnel.setForceMTU(quint16(forceMtu));
    tunnel.setOverridePrimaryInterface(true);
    // One address both excluded by the session and known as a gateway address: sent once.
    tunnel.mGatewayAddresses = {QHostAddress(QStringLiteral("192.0.2.2")), QHostAddress(QStringLiteral("192.0.2.3"))};

    std::unique_ptr<tunnelCommand> command(tunnel.constructConfigurationCmd());
    const QMap<QString, QVariant> p = command->getProperties();
    QCOMPARE(command->getCommandType(), tunnelCommand::ConfigureTun);
    // The MTU goes out typed as int, whatever its source.
    QCOMPARE(p.value(QStringLiteral("MTU")).typeId(), QMetaType::Int);
    QCOMPARE(p.value(QStringLiteral("MTU")).toInt(), mtu);
    QCOMPARE(p.value(QStringLiteral("ClientAddress")).toString(), QStringLiteral("198.18.0.2"));
    QCOMPARE(p.value(QStringLiteral("Netmask")).toString(), QString());
    QCOMPARE(p.value(QStringLiteral("GatewayAddress")).toString(), QStringLiteral("198.18.0.1"));
    QCOMPARE(p.value(QStringLiteral("InterfaceMetric")).toInt(), 10);
    QCOMPARE(p.value(QStringLiteral("RouteMetric")).toInt(), 20);
    QCOMPARE(p.value(QStringLiteral("DomainName")).typeId(), QMetaType::QString);
    QCOMPARE(p.value(QStringLiteral("DomainName")).toString(), QString());
    QVERIFY(!p.contains(QStringLiteral("SearchDomain0")));
    QCOMPARE(p.value(QStringLiteral("OverridePrimaryInterface")).typeId(), QMetaType::Bool);
    QCOMPARE(p.value(QStringLiteral("OverridePrimaryInterface")).toBool(), true);
    QCOMPARE(p.value(QStringLiteral("Dns0")).toString(), QStringLiteral("198.18.0.1"));
    QVERIFY(!p.contains(QStringLiteral("Dns1")));
    // Resource0 is the first subnet and Resource1 the second. There is no Resource2 since the
    // entry lists two subnets.
    const QVariantMap resource1 = p.value(QStringLiteral("Resource1")).toMap();
    QCOMPARE(resource1.value(QStringLiteral("Network")).toString(), QStringLiteral("198.18.128.0"));
    QCOMPARE(resource1.value(QStringLiteral("Netmask")).toString(), QStringLiteral("255.255.128.0"));
    QVERIFY(!p.contains(QStringLiteral("Resource2")));
    // Collects ExcludeAddress0, 1, … up to the first missing index.
    QSet<QString> excluded;
    for (int i = 0; p.contains(QStringLiteral("ExcludeAddress%1").arg(i)); ++i)
        excluded << p.value(QStringLiteral("ExcludeAddress%1").arg(i)).toString();
    QCOMPARE(excluded, (QSet<QString>{"192.0.2.1", "192.0.2.2", "192.0.2.3"}));
    QVERIFY(!p.contains(QStringLiteral("ExcludeAddress3")));
}

// In every row the replacement keeps the reply's length: a 28-character key becomes "********
// hidden key ********" and a 12-character key 12 asterisks. The header name matches in any case,
// and a reply without the header is left as it is.
void tst_dynamicTunnel::acceptKeyMask_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QByteArray>("masked");
    QTest::newRow("standard key") << QByteArray("HTTP/1.1 101 OK\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n")
                                  << QByteArray("HTTP/1.1 101 OK\r\nSec-WebSocket-Accept: ******** hidden key ********\r\n\r\n");
    QTest::newRow("13 characters, other case") << QByteArray("sec-websocket-accept:\r\n 0123456789abc\r\n")
                                               << QByteArray("sec-websocket-accept:\r\n  hidden key *\r\n");
    QTest::newRow("12 characters") << QByteArray("Sec-WebSocket-Accept: 0123456789ab") << QByteArray("Sec-WebSocket-Accept: ************");
    QTest::newRow("no key") << QByteArray("HTTP/1.1 403 Forbidden\r\n\r\nbody") << QByteArray("HTTP/1.1 403 Forbidden\r\n\r\nbody");
}

// The reply is masked in place.
void tst_dynamicTunnel::acceptKeyMask()
{
    QFETCH(QByteArray, reply);
    QFETCH(QByteArray, masked);
    tunnelCommandInterfaceReal channel;
    vpnSession session(&channel);
    dynamicTunnelConfig config(defaultEntry(QStringLiteral("wss://gw.example/t")));
    QSslConfiguration tls;
    dynamicTunnel tunnel(tls, config, {}, &channel, &session);
    tunnel.obfuscateSecWebsocketAcceptHeader(reply);
    QCOMPARE(reply, masked);
}

// A full open against the gateway with a cached address and one extra excluded address from the
// session.
void tst_dynamicTunnel::opensAndConfigures()
{
    rig r;
    QVERIFY(r.startPeers({}, {}));
    r.makeCachedLocalhostTunnel({QHostAddress(QStringLiteral("198.18.5.5"))});
    r.start();
    QVERIFY(r.waitState(tunnel::Opened));
    // Cached host: no lookup, straight from closed to opening.
    QCOMPARE(r.states, (QList<int>{tunnel::Opening, tunnel::Opened}));

    // The first tunnel request the gateway recorded, byte for byte.
    const QByteArray request = r.gw.tunnelRequest(1);
    QVERIFY2(request.startsWith("GET /tunnel HTTP/1.1\r\n"), request.constData());
    QVERIFY(request.endsWith("\r\n\r\n"));   // nothing (no ping) written before the reply
    QCOMPARE(request.count("\r\n\r\n"), 1);
    // The "\n" in front lets the search also match at the very start, and lowercasing makes the
    // header name match in any case.
    QCOMPARE(QByteArray("\n" + request.toLower()).count("\nhost:"), 1);
    QVERIFY(request.contains("\r\nHost: localhost:" + QByteArray::number(r.gw.port) + "\r\n"));
    QVERIFY(request.contains("\r\nCookie: nginxauth=" + r.cookie + "\r\n"));
    QVERIFY(request.contains("\r\nUser-Agent: " + vpnSession::getUserAgent() + "\r\n"));
    QCOMPARE(request.contains("\r\nX-Endpoint-Id: "), !vpnSession::getEndpointId().isEmpty());

    // Exactly these two commands: the device is opened and configured, and nothing else is sent
    // while the tunnel is up.
    QCOMPARE(r.service.commands(), (QStringList{"OpenTun", "ConfigureTun"}));
    const QList<QJsonObject> blocks = r.service.blocks();
    const QJsonObject open = blocks.at(0);
    // The OpenTun command asks for no particular device name.
    QVERIFY(!open.value(QStringLiteral("properties")).toObject().contains(QStringLiteral("DesiredDeviceNames")));
    const QJsonObject configure = blocks.at(1);
    QCOMPARE(propertyText(configure, "ClientAddress"), QStringLiteral("198.18.0.2"));
    QCOMPARE(propertyText(configure, "Netmask"), QStringLiteral("255.255.255.0"));
    QCOMPARE(propertyText(configure, "GatewayAddress"), QStringLiteral("198.18.0.1"));
    // The number compared with propertyType() is the type the service logged for each property.
    QCOMPARE(propertyType(configure, "MTU"), 2);
    QCOMPARE(propertyText(configure, "MTU"), QStringLiteral("1400"));
    QCOMPARE(propertyText(configure, "InterfaceMetric"), QStringLiteral("10"));
    QCOMPARE(propertyText(configure, "RouteMetric"), QStringLiteral("20"));
    QCOMPARE(propertyType(configure, "Resource0"), 8);
    QCOMPARE(propertyText(configure, "Dns0"), QStringLiteral("198.18.0.1"));
    QCOMPARE(propertyText(configure, "DomainName"), QStringLiteral("vpn.test"));
    QCOMPARE(propertyText(configure, "SearchDomain0"), QStringLiteral("a.test"));
    QCOMPARE(propertyText(configure, "SearchDomain1"), QStringLiteral("b.test"));
    QCOMPARE(propertyType(configure, "OverridePrimaryInterface"), 1);
    QSet<QString> excluded;
    // Reads ExcludeAddress0, 1, … while the logged type stays 10.
    for (int i = 0; propertyType(configure, QStringLiteral("ExcludeAddress%1").arg(i)) == 10; ++i)
        excluded << propertyText(configure, QStringLiteral("ExcludeAddress%1").arg(i));
    QCOMPARE(excluded, (QSet<QString>{"198.18.5.5", "127.0.0.1"}));

    // The opening exchange is logged with its secrets masked.
    QVERIFY(logContains(QStringLiteral("Created https request (approximation):\n\nGET wss://127.0.0.1:%1/tunnel HTTP/1.1\nHost: localhost:%1\n")
                            .arg(r.gw.port)));
    QVERIFY(logContains(QStringLiteral("Received http reply:\nHTTP/1.1 101 Switching Protocols")));
    QVERIFY(logContains(QStringLiteral("Sec-WebSocket-Accept: ******** hidden key ********")));
    // The cookie value never appears in the log.
    QVERIFY(!logContains(QString::fromLatin1(r.cookie)));
    QVERIFY(logContains(QStringLiteral(" established")));

    // updateStatus() refreshes the counters and the text before they are read.
    r.tunnel->updateStatus();
    const QString status = r.tunnel->getStatusText();
    QVERIFY2(status.startsWith(QStringLiteral("Status:                   Opened\nTunnel description:       wss://localhost:%1/tunnel\n"
                                              "Tunnel endpoint address:  127.0.0.1\nTunnel endpoint port:     %1\n"
                                              "Connections processed:    1\n")
                                   .arg(r.gw.port)),
             qPrintable(status));
    QVERIFY(status.contains(QStringLiteral("Tunneled resource:        198.19.0.0/255.255.0.0\n"
                                           "Tunneled resource:        198.18.128.0/255.255.128.0\n"
                                           "DNS:                      198.18.0.1\n"
                                           "Ping min/avg/max:         N/A\n")));
    // One WebSocket connection so far.
    QCOMPARE(r.tunnel->getConnectionsProcessed(), quint64(1));
}

// An IP literal in RemoteURI needs no lookup, and the literal goes into the cache as its own
// address.
void tst_dynamicTunnel::ipLiteralEndpoint()
{
    rig r;
    QVERIFY(r.startPeers({}, {}));
    r.entry.insert(QStringLiteral("RemoteURI"), QStringLiteral("wss://127.0.0.1:%1/tunnel").arg(r.gw.port));
    r.makeTunnel();
    r.start();
    QVERIFY(r.waitState(tunnel::Opened));
    QCOMPARE(r.session->searchResolvedHostInCache(QStringLiteral("127.0.0.1")), QList<QHostAddress>{QHostAddress(QStringLiteral("127.0.0.1"))});
    QVERIFY(r.gw.tunnelRequest(1).contains("\r\nHost: 127.0.0.1:" + QByteArray::number(r.gw.port) + "\r\n"));
}

// With nothing cached, start() moves straight to Resolving, and the name is looked up in the
// mounted hosts file.
void tst_dynamicTunnel::resolvesByLookup()
{
    rig r;
    QVERIFY(r.startPeers({}, {}));
    r.makeTunnel();
    r.start();
    QCOMPARE(r.tunnel->getState(), int(tunnel::Resolving));
    QVERIFY(r.waitState(tunnel::Opened));
    QCOMPARE(r.states, (QList<int>{tunnel::Resolving, tunnel::Opening, tunnel::Opened}));
    QVERIFY(logContains(QStringLiteral("Resolving tunnel gateway hostname (localhost).")));
    QVERIFY(logContains(QStringLiteral("Tunnel peer endpoint hostname resolved to address:\n    127.0.0.1")));
    // The looked-up address is stored in the session's cache for later connections.
    QCOMPARE(r.session->searchResolvedHostInCache(QStringLiteral("localhost")),
             QList<QHostAddress>{QHostAddress(QStringLiteral("127.0.0.1"))});
}

// The tunnel through an HTTP CONNECT proxy, using the gateway name "gateway.test".
void tst_dynamicTunnel::throughHttpProxy()
{
    connectProxy proxy;
    // The proxy is set for the whole application, so the guard below must undo it.
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxy.port()));
    // Resets to no proxy on any way out, including a QVERIFY that returns early.
    auto restore = qScopeGuard([]() { QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy)); });
    // Loopback names never go through a proxy, so the gateway needs a name of its own here.
    const QString pki = QStringLiteral("/tmp/pki-proxy");
    QDir().mkpath(pki);
    const QString script = QStringLiteral(
        "set -e; cd %1; openssl req -new -key %2/gateway.key -subj /CN=gateway.test -out gw.csr 2>/dev/null;"
        "printf 'subjectAltName=DNS:gateway.test,DNS:localhost,IP:127.0.0.1\\n' > ext;"
        "openssl x509 -req -in gw.csr -CA %2/root-ca.pem -CAkey %2/root-ca.key -CAcreateserial -days 2 -extfile ext"
        " -out gateway-fullchain.pem 2>/dev/null; cp %2/gateway.key %2/root-ca.pem .")
                               .arg(pki, kPki);
    const testsupport::processResult made = testsupport::run(QStringLiteral("bash"), {QStringLiteral("-c"), script});
    QVERIFY2(made.finished && made.exitCode == 0, made.err.constData());

    // The rig is set up by hand because this gateway uses the other PKI directory.
    rig r;
    QVERIFY(r.service.start(QStringLiteral("/tmp/service.jsonl")));
    r.channel = std::make_unique<tunnelCommandInterfaceReal>();
    r.channel->open();
    QVERIFY(testsupport::waitFor([&]() { return r.channel->isLinkUp(); }, 5000));
    QVERIFY(r.gw.start(pki, QStringLiteral("/tmp/gw-proxy"), {}));
    r.cookie = r.gw.login(pki);
    QVERIFY(!r.cookie.isEmpty());
    r.session = new vpnSession(r.channel.get());
    r.tls = QSslConfiguration::defaultConfiguration();
    // The client still trusts the root CA in kPki, which also signed the new certificate.
    r.tls.setCaCertificates(QSslCertificate::fromPath(kPki + QStringLiteral("/root-ca.pem")));
    r.entry = defaultEntry(QStringLiteral("wss://gateway.test:%1/tunnel").arg(r.gw.port));
    r.makeTunnel();
    r.start();
    // A proxy given by address: no lookup at all.
    QVERIFY(r.waitState(tunnel::Opened));
    // The name is handed to the proxy, so the tunnel never resolves it.
    QVERIFY(!r.states.contains(tunnel::Resolving));
    QCOMPARE(proxy.mRequests.size(), 1);
    // The proxy is asked for the name and port, not for an address.
    QVERIFY2(proxy.mRequests.first().startsWith("CONNECT gateway.test:" + QByteArray::number(r.gw.port) + " HTTP/1.1\r\n"),
             proxy.mRequests.first().constData());
    QVERIFY(logContains(QStringLiteral(") websocket connection to gateway.test:%1").arg(r.gw.port)));
    QVERIFY(logContains(QStringLiteral("Creating proxied (")));
    const QByteArray request = r.gw.tunnelRequest(1);
    QVERIFY(request.contains("\r\nHost: gateway.test:" + QByteArray::number(r.gw.port) + "\r\n"));
    QVERIFY(request.contains("\r\nCookie: nginxauth=" + r.cookie + "\r\n"));
    // Requests made through the proxy carry no User-Agent header.
    QVERIFY(!request.contains("User-Agent"));
    // The proxy's address is kept out of the tunnel's routes.
    const QJsonObject configure = r.service.blocks().at(1);
    QSet<QString> excluded;
    for (int i = 0; propertyType(configure, QStringLiteral("ExcludeAddress%1").arg(i)) == 10; ++i)
        excluded << propertyText(configure, QStringLiteral("ExcludeAddress%1").arg(i));
    QVERIFY(excluded.contains(QStringLiteral("127.0.0.1")));
    r.tunnel->stop();
    QVERIFY(r.waitState(tunnel::Closed));
}

// A name that is in neither hosts file nor any answering name server.
void tst_dynamicTunnel::failedLookup()
{
    rig r;
    QVERIFY(r.startPeers({}, {}));
    r.entry.insert(QStringLiteral("RemoteURI"), QStringLiteral("wss://gw.nowhere.invalid:%1/tunnel").arg(r.gw.port));
    r.makeTunnel();
    r.start();
    // 15 s leaves room for the resolver's one-second timeout and the tunnel's reaction to it.
    QVERIFY(r.waitState(tunnel::Closed, 15000));
    QCOMPARE(r.states, (QList<int>{tunnel::Resolving, tunnel::Closed}));
    QVERIFY(logContains(QStringLiteral("Tunnel gateway hostname (gw.nowhere.invalid) can't be resolved to IP address.")));
    // A failed lookup sends no command to the service.
    QVERIFY(r.service.commands().isEmpty());
}

void tst_dynamicTunnel::packetsBothWays()
{
    // From the gateway: three packets right behind the switch of protocols, long before the
    // device is configured. From the service: three packets once the device is configured,
    // among them an echo request to the gateway's inner address.
    QJsonArray early;
    // icmpEcho(source, destination, sequence) builds an echo request. These come from an outside
    // address to the client address 198.18.0.2.
    for (quint16 i = 1; i <= 3; ++i)
        early << QString::fromLatin1(icmpEcho("198.18.9.9", "198.18.0.2", i).toBase64());
    // sendOnOpen makes the gateway send these packets right after the 101 reply.
    const QJsonObject scenario{{QStringLiteral("tunnel"), QJsonArray{QJsonObject{{QStringLiteral("sendOnOpen"), early}}}}};
    const QByteArray fromService1 = icmpEcho("198.18.0.2", "198.18.7.7", 11);
    const QByteArray fromService2 = icmpEcho("198.18.0.2", "198.18.0.1", 12);
    const QByteArray fromService3 = icmpEcho("198.18.0.2", "198.18.7.7", 13);
    // One hex-encoded packet per line, for the service to inject.
    testsupport::writeFile(QStringLiteral("/tmp/inject.hex"),
                           fromService1.toHex() + "\n" + fromService2.toHex() + "\n" + fromService3.toHex() + "\n");

    rig r;
    // The service answers ConfigureTun with ok after 500 ms and injects the file's packets on
    // ConfigureTun. --record-packets makes the gateway record the packets it receives.
    QVERIFY(r.startPeers({"--respond", "ConfigureTun=ok@500", "--inject-file", "/tmp/inject.hex", "--inject-on", "ConfigureTun"},
                         scenario, {"--record-packets"}));
    r.makeCachedLocalhostTunnel();
    r.start();
    QVERIFY(r.waitState(tunnel::Opened));

    // The gateway got the service's packets in order; the echo request was answered.
    QVERIFY(testsupport::waitFor([&]() { return r.gw.tunnelPackets(1).count('\n') >= 3; }, 5000));
    QCOMPARE(r.gw.tunnelPackets(1), fromService1.toHex() + "\n" + fromService2.toHex() + "\n" + fromService3.toHex() + "\n");
    QVERIFY(testsupport::waitFor([&]() { return r.service.packets().size() >= 4; }, 5000));
    const QList<QJsonObject> packets = r.service.packets();
    // Four packets reached the service: the three early ones and one echo reply.
    QCOMPARE(packets.size(), 4);
    for (int i = 0; i < 3; ++i)
        QCOMPARE(packetBody(packets.at(i)), icmpEcho("198.18.9.9", "198.18.0.2", quint16(i + 1)));
    const QByteArray reply = packetBody(packets.at(3));
    QCOMPARE(reply.size(), fromService2.size());
    // Byte 20 is the ICMP type right after a 20-byte IPv4 header, and 0 is an echo reply.
    QCOMPARE(quint8(reply.at(20)), quint8(0));   // echo reply
    // The reply's source address (bytes 12–15) equals the request's destination address (bytes
    // 16–19), 198.18.0.1.
    QCOMPARE(reply.mid(12, 4), fromService2.mid(16, 4));

    // The queued packets reached the service only after its ConfigureTun answer.
    QStringList order;
    // Blocks of class 0 are named commands, all others are counted as packets.
    for (const QJsonObject& block : r.service.blocks())
        order << (block.value(QStringLiteral("class")).toInt() == 0 ? block.value(QStringLiteral("typeName")).toString()
                                                                    : QStringLiteral("packet"));
    QCOMPARE(order.mid(0, 5), (QStringList{"OpenTun", "ConfigureTun", "packet", "packet", "packet"}));

    r.tunnel->updateStatus();
    // The counters count four packets from the gateway and three to it. All the packets have the
    // same size.
    QCOMPARE(r.tunnel->getBytesReceived(), quint64(4 * fromService1.size()));
    QCOMPARE(r.tunnel->getBytesSent(), quint64(3 * fromService1.size()));
}

// Packets that the service sends while the tunnel is reopening must wait and go to the new
// connection.
void tst_dynamicTunnel::packetsQueuedDuringReopening()
{
    // The second connection's switch of protocols comes late; the service's packets arrive
    // meanwhile and wait for it.
    const QJsonObject scenario{{QStringLiteral("tunnel"),
                                QJsonArray{QJsonObject{{QStringLiteral("request"), 2}, {QStringLiteral("delayOpenMs"), 1500}}}}};
    QByteArray hex;
    QList<QByteArray> sent;
    for (quint16 i = 1; i <= 3; ++i) {
        sent << icmpEcho("198.18.0.2", "198.18.7.7", i);
        hex += sent.last().toHex() + "\n";
    }
    testsupport::writeFile(QStringLiteral("/tmp/inject-late.hex"), hex);
    rig r;
    // No --inject-on here: the test triggers the injection with a signal after the restart.
    QVERIFY(r.startPeers({"--inject-file", "/tmp/inject-late.hex"}, scenario, {"--record-packets"}));
    r.makeCachedLocalhostTunnel();
    r.start();
    QVERIFY(r.waitState(tunnel::Opened));
    r.tunnel->restart(QNetworkCookie("nginxauth", r.cookie), dynamicTunnelConfig(r.entry));
    ::kill(pid_t(r.service.process.processId()), SIGUSR2);
    // 700 ms is within the 1.5 s delay, so the tunnel must still be reopening.
    QTest::qWait(700);
    QCOMPARE(r.tunnel->getState(), int(tunnel::Reopening));
    r.tunnel->updateStatus();
    // Nothing has been sent yet: the packets are held back.
    QCOMPARE(r.tunnel->getBytesSent(), quint64(0));
    QVERIFY(r.waitState(tunnel::Opened));
    QVERIFY(testsupport::waitFor([&]() { return r.gw.tunnelPackets(2).count('\n') >= 3; }, 5000));
    QCOMPARE(r.gw.tunnelPackets(2), hex);
    // None of the packets went to the old connection.
    QVERIFY(r.gw.tunnelPackets(1).isEmpty());
    r.tunnel->updateStatus();
    QCOMPARE(r.tunnel->getBytesSent(), quint64(3 * sent.first().size()));
}

// A stop while Opened: the device is deconfigured and closed, and the socket is closed with code
// 1000.
void tst_dynamicTunnel::stopWhileOnline()
{
    rig r;
    QVERIFY(r.startPeers({}, {}));
    r.makeCachedLocalhostTunnel();
    r.start();
    QVERIFY(r.waitState(tunnel::Opened));
    r.tunnel->stop();
    QVERIFY(r.waitState(tunnel::Closed));
    // Only the tail from Closing is checked, since that is what stop() adds.
    QCOMPARE(r.states.mid(r.states.indexOf(tunnel::Closing)), (QList<int>{tunnel::Closing, tunnel::Closed}));
    QCOMPARE(r.service.commands(), (QStringList{"OpenTun", "ConfigureTun", "DeconfigureTun", "CloseTun"}));
    QVERIFY(testsupport::waitFor([&]() { return r.gw.errors().contains("client closed with 1000 Tunnel shutdown"); }, 5000));
    QVERIFY(logContains(QStringLiteral("TUN device deconfigured")));
    QVERIFY(logContains(QStringLiteral("TUN device closed")));
    // A second stop after the end does nothing.
    r.tunnel->stop();
    QCOMPARE(r.tunnel->getState(), int(tunnel::Closed));
}

// The gateway never answers the client's close handshake.
void tst_dynamicTunnel::stopWithSilentGateway()
{
    // A gateway that never answers the close must not keep the stop from ending.
    const QJsonObject scenario{{QStringLiteral("tunnel"), QJsonArray{QJsonObject{{QStringLiteral("ignoreClose"), true}}}}};
    rig r;
    QVERIFY(r.startPeers({}, scenario));
    r.makeCachedLocalhostTunnel();
    // With the connection timeout at 1.5 s, the test expects the stop to finish within 10 s.
    r.tunnel->setConnectionTimeout(1500);
    r.start();
    QVERIFY(r.waitState(tunnel::Opened));
    r.tunnel->stop();
    QVERIFY(r.waitState(tunnel::Closed, 10000));
    // A close that gets no answer does not count as a failure of the tunnel.
    QVERIFY(!r.states.contains(tunnel::Failed));
    QCOMPARE(r.service.commands(), (QStringList{"OpenTun", "ConfigureTun", "DeconfigureTun", "CloseTun"}));
}

// stop() while the OpenTun answer is still due 600 ms later.
void tst_dynamicTunnel::stopDeferredWhileBusy()
{
    rig r;
    QVERIFY(r.startPeers({"--respond", "OpenTun=ok@600"}, {}));
    r.makeCachedLocalhostTunnel();
    r.start();
    // This log line marks the point where the device is being worked on.
    QVERIFY(testsupport::waitFor([&]() { return logContains(QStringLiteral("Configuring tunnel interface")); }));
    const int state = r.tunnel->getState();
    r.tunnel->stop();
    // Nothing happens while OpenTun is out, not even a second time.
    r.tunnel->stop();
    // Both calls return without changing the state, and each logs the deferral once.
    QCOMPARE(r.tunnel->getState(), state);
    QCOMPARE(logCount(QStringLiteral("Dynamic tunnel is busy with TUN device operation. Deffer tunnel stop for later")), 2);
    QVERIFY(r.waitState(tunnel::Closed));
    QVERIFY(logContains(QStringLiteral("Previously deffered tunnel stop enforced")));
    // After the deferred stop there is no ConfigureTun: the device is deconfigured and closed
    // right away.
    QCOMPARE(r.service.commands(), (QStringList{"OpenTun", "DeconfigureTun", "CloseTun"}));
    QVERIFY(!r.states.contains(tunnel::Opened));
}

void tst_dynamicTunnel::deferredStopAndLostService()
{
    // The answer the deferred stop waits for never comes: the service goes away instead.
    rig r;
    // The service never answers OpenTun.
    QVERIFY(r.startPeers({"--respond", "OpenTun=never"}, {}));
    r.makeCachedLocalhostTunnel();
    r.start();
    // The stop comes once the service holds the command: the log line comes before the command is
    // sent, and stopping the service blocks this event loop, which sends it.
    QVERIFY(testsupport::waitFor([&]() { return r.service.commands().contains(QStringLiteral("OpenTun")); }));
    r.tunnel->stop();
    QVERIFY(logContains(QStringLiteral("Deffer tunnel stop for later")));
    // The tunnel must reach Closed within 5 s even though the awaited answer is gone.
    r.service.stop();
    QVERIFY(r.waitState(tunnel::Closed, 5000));
    // With the service gone, no further command reaches it.
    QCOMPARE(r.service.commands(), QStringList{"OpenTun"});
}

// A stop deferred during a restart must still be carried out after the reopening times out.
void tst_dynamicTunnel::deferredStopAfterFailedReopening()
{
    // A refresh restarts a tunnel that is already being stopped; the user's stop is put off while
    // the device is being taken down, and the new connection then times out. The stop must still
    // be carried out, or the session waits for this tunnel for ever.
    const QJsonObject scenario{{QStringLiteral("tunnel"),
                                QJsonArray{QJsonObject{{QStringLiteral("request"), 2}, {QStringLiteral("delayOpenMs"), 60000}}}}};
    rig r;
    // DeconfigureTun is answered only after 300 ms, which keeps the tunnel busy.
    QVERIFY(r.startPeers({"--respond", "DeconfigureTun=ok@300"}, scenario));
    r.makeCachedLocalhostTunnel();
    r.tunnel->setConnectionTimeout(1500);
    r.start();
    QVERIFY(r.waitState(tunnel::Opened));
    r.tunnel->stop();
    // stop() enters Closing at once.
    QCOMPARE(r.tunnel->getState(), int(tunnel::Closing));
    // The restart comes while the tunnel is still closing.
    r.tunnel->restart(QNetworkCookie("nginxauth", r.cookie), dynamicTunnelConfig(r.entry));
    // This stop is deferred because of the DeconfigureTun still in flight.
    r.tunnel->stop();
    QVERIFY(logContains(QStringLiteral("Deffer tunnel stop for later")));
    QVERIFY(testsupport::waitFor([&]() { return logContains(QStringLiteral(" timeout while tunnel is reopening. Aborting connection.")); }));
    QVERIFY(r.waitState(tunnel::Closed));
    QVERIFY(logContains(QStringLiteral("Previously deffered tunnel stop enforced")));
    // There is no second OpenTun: the device from the first run is closed only once.
    QCOMPARE(r.service.commands(), (QStringList{"OpenTun", "ConfigureTun", "DeconfigureTun", "CloseTun"}));
}

// Each row gives the service's arguments, the log line expected, the commands the service must
// have seen and the operations timeout.
void tst_dynamicTunnel::tunCommandRefused_data()
{
    QTest::addColumn<QStringList>("serviceArguments");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QStringList>("commands");
    // An answered command must win against the operations timeout even on a loaded machine; a
    // silent service is given up after a short one.
    QTest::addColumn<int>("operationsTimeout");
    // A refused OpenTun ends the attempt without any further command.
    QTest::newRow("OpenTun failed") << QStringList{"--respond", "OpenTun=failed"} << "TUN device wasn't open"
                                    << QStringList{"OpenTun"} << 60000;
    // A failed ConfigureTun still takes the device down in order.
    QTest::newRow("ConfigureTun failed") << QStringList{"--respond", "ConfigureTun=failed"} << "Unable to configure tunnel device"
                                         << QStringList{"OpenTun", "ConfigureTun", "DeconfigureTun", "CloseTun"} << 60000;
    QTest::newRow("DeconfigureTun failed after ConfigureTun failed")
        << QStringList{"--respond", "ConfigureTun=failed", "--respond", "DeconfigureTun=failed"} << "Unable to deconfigure tunnel device"
        << QStringList{"OpenTun", "ConfigureTun", "DeconfigureTun", "CloseTun"} << 60000;
    // An unanswered OpenTun is given up after the 400 ms operations timeout.
    QTest::newRow("OpenTun unanswered") << QStringList{"--respond", "OpenTun=never"} << "TUN device wasn't open"
                                        << QStringList{"OpenTun"} << 400;
    // Each command after OpenTun times out in turn, and each one is still sent.
    QTest::newRow("everything unanswered after OpenTun")
        << QStringList{"--respond", "ConfigureTun=never", "--respond", "DeconfigureTun=never", "--respond", "CloseTun=never"}
        << "TUN device failed to close" << QStringList{"OpenTun", "ConfigureTun", "DeconfigureTun", "CloseTun"} << 400;
}

// A refused or unanswered device command must end in Closed, never reaching Opened.
void tst_dynamicTunnel::tunCommandRefused()
{
    QFETCH(QStringList, serviceArguments);
    QFETCH(QString, message);
    QFETCH(QStringList, commands);
    QFETCH(int, operationsTimeout);
    rig r;
    QVERIFY(r.startPeers(serviceArguments, {}));
    r.makeCachedLocalhostTunnel();
    r.tunnel->setOperationsTimeout(operationsTimeout);
    r.start();
    // Up to four commands can each wait out the timeout, plus 15 s of slack: 400 ms gives 16.6 s,
    // and 60000 ms gives 255 s.
    QVERIFY(r.waitState(tunnel::Closed, 4 * operationsTimeout + 15000));
    QVERIFY(!r.states.contains(tunnel::Opened));
    QVERIFY(logContains(message));
    QCOMPARE(r.service.commands(), commands);
}

// The text is "(code, Name: reason)". Without a name it is "(code: reason)", and with an empty
// reason the colon and reason are left out.
void tst_dynamicTunnel::closeCodes_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("text");
    QTest::newRow("normal with reason") << 1000 << "bye" << "unexpectedly closed (1000, CloseCodeNormal: bye)";
    QTest::newRow("going away") << 1001 << "" << "unexpectedly closed (1001, CloseCodeGoingAway)";
    QTest::newRow("policy") << 1008 << "policy" << "unexpectedly closed (1008, CloseCodePolicyViolated: policy)";
    QTest::newRow("bad operation") << 1011 << "oops" << "unexpectedly closed (1011, CloseCodeBadOperation: oops)";
    QTest::newRow("registered code without a name") << 3001 << "later" << "unexpectedly closed (3001: later)";
    QTest::newRow("private code") << 4000 << "session ended" << "unexpectedly closed (4000: session ended)";
}

// The gateway closes the open tunnel itself with the row's code and reason.
void tst_dynamicTunnel::closeCodes()
{
    QFETCH(int, code);
    QFETCH(QString, reason);
    QFETCH(QString, text);
    // The close must come after the device is configured; on a loaded machine the two device
    // commands alone took longer than 700 ms.
    const QJsonObject scenario{{QStringLiteral("tunnel"),
                                QJsonArray{QJsonObject{{QStringLiteral("closeAfterMs"), 3000},
                                                       {QStringLiteral("closeCode"), code},
                                                       {QStringLiteral("closeReason"), reason}}}}};
    rig r;
    QVERIFY(r.startPeers({}, scenario));
    r.makeCachedLocalhostTunnel();
    r.start();
    // Opened may already be over by the time of the first poll, so the history is checked.
    QVERIFY(r.waitReached(tunnel::Opened));
    QVERIFY(r.waitState(tunnel::Failed));
    QVERIFY2(logContains(text), qPrintable(logLines().join('\n')));
    // A failed tunnel is stopped like any other: the device goes, the state ends closed.
    r.tunnel->stop();
    QVERIFY(r.waitState(tunnel::Closed));
    QCOMPARE(r.service.commands(), (QStringList{"OpenTun", "ConfigureTun", "DeconfigureTun", "CloseTun"}));
}

// With a 100 ms interval, ping times show up in the status well before the 5 s watchdog.
void tst_dynamicTunnel::pings()
{
    rig r;
    QVERIFY(r.startPeers({}, {}));
    r.makeCachedLocalhostTunnel();
    r.tunnel->setPingInterval(100);
    r.tunnel->setPingWatchdogTimeout(5000);
    r.start();
    QVERIFY(r.waitState(tunnel::Opened));
    // Polls until the status no longer contains "N/A", which happens once ping times are known.
    QVERIFY(testsupport::waitFor([&]() {
        r.tunnel->updateStatus();
        return !r.tunnel->getStatusText().contains(QStringLiteral("N/A"));
    }));
    // Minimum and maximum are whole milliseconds and the average has two decimals.
    const QRegularExpression line(QStringLiteral("Ping min/avg/max:         (\\d+)/(\\d+\\.\\d\\d)/(\\d+) ms\n"));
    const QRegularExpressionMatch match = line.match(r.tunnel->getStatusText());
    QVERIFY2(match.hasMatch(), qPrintable(r.tunnel->getStatusText()));
    QVERIFY(match.captured(1).toDouble() <= match.captured(2).toDouble());
    QVERIFY(match.captured(2).toDouble() <= match.captured(3).toDouble());
    QCOMPARE(r.tunnel->getState(), int(tunnel::Opened));
}

// The gateway ignores pings, so the 1.5 s watchdog must fail the tunnel.
void tst_dynamicTunnel::pingWatchdog()
{
    const QJsonObject scenario{{QStringLiteral("tunnel"), QJsonArray{QJsonObject{{QStringLiteral("ignorePings"), true}}}}};
    rig r;
    QVERIFY(r.startPeers({}, scenario));
    r.makeCachedLocalhostTunnel();
    r.tunnel->setPingInterval(200);
    r.tunnel->setPingWatchdogTimeout(1500);
    r.start();
    QVERIFY(r.waitState(tunnel::Opened));
    QVERIFY(r.waitState(tunnel::Failed, 10000));
    // 1500 ms is reported as 1 second, in whole seconds.
    QVERIFY(logContains(QStringLiteral(" failed to respond in 1 seconds. Aborting connection.")));
    QVERIFY(logContains(QStringLiteral("WebSocket connection (127.0.0.1:")));
}

// "split" lets the gateway split the reply by the rule's splitBytes. "stale cookie" uses no rule
// and a cookie the gateway does not know.
void tst_dynamicTunnel::refusedUpgrade_data()
{
    QTest::addColumn<int>("splitBytes");
    QTest::addColumn<bool>("validCookie");
    QTest::newRow("whole") << 0 << true;
    QTest::newRow("split") << 9 << true;
    QTest::newRow("stale cookie") << 0 << false;
}

void tst_dynamicTunnel::refusedUpgrade()
{
    QFETCH(int, splitBytes);
    QFETCH(bool, validCookie);
    // The Set-Cookie value in the 403 reply must not appear in the log.
    const QString secret = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
    QJsonObject rule{{QStringLiteral("path"), QStringLiteral("/tunnel")},
                     {QStringLiteral("status"), 403},
                     {QStringLiteral("headers"), QJsonArray{QJsonArray{QStringLiteral("Set-Cookie"),
                                                                       QStringLiteral("nginxauth=%1; path=/").arg(secret)}}},
                     {QStringLiteral("body"), QStringLiteral("Access denied by policy")},
                     {QStringLiteral("closeAfter"), true}};
    if (splitBytes)
        rule.insert(QStringLiteral("splitBytes"), splitBytes);
    const QJsonObject scenario{{QStringLiteral("replies"), QJsonArray{rule}}};
    rig r;
    // The stale-cookie row has no reply rule, so the refusal comes from the gateway's own session
    // check.
    QVERIFY(r.startPeers({}, validCookie ? scenario : QJsonObject()));
    r.makeCachedLocalhostTunnel();
    // Changed after makeTunnel but before start(), which reads the cookie at that point.
    if (!validCookie)
        r.cookie = "ffff";
    r.start();
    // A refused upgrade fails the tunnel before any device command is sent.
    QVERIFY(r.waitState(tunnel::Failed));
    QVERIFY(r.service.commands().isEmpty());
    QVERIFY(logContains(QStringLiteral("Dynamic tunnel websocket connection")));
    QVERIFY(logContains(QStringLiteral(" failed: ")));
    // The 403 reply is logged exactly once.
    QCOMPARE(logCount(QStringLiteral("Received http reply:\nHTTP/1.1 403")), 1);
    if (validCookie) {
        // Only the body bytes that came with the head are captured.
        if (!splitBytes)
            QVERIFY2(logContains(QStringLiteral("Access denied by policy")), qPrintable(logLines().join('\n')));
        QVERIFY(!logContains(secret));
        // The cookie's value is replaced by asterisks in the logged reply.
        QVERIFY(logContains(QStringLiteral("Set-Cookie: nginxauth=*")));
    } else {
        QVERIFY(logContains(QStringLiteral("No valid session")));
    }
}

// A 101 whose accept key does not match the request's key fails the handshake.
void tst_dynamicTunnel::wrongAcceptKey()
{
    const QJsonObject scenario{{QStringLiteral("tunnel"), QJsonArray{QJsonObject{{QStringLiteral("wrongAcceptKey"), true}}}}};
    rig r;
    QVERIFY(r.startPeers({}, scenario));
    r.makeCachedLocalhostTunnel();
    r.start();
    QVERIFY(r.waitState(tunnel::Failed));
    QVERIFY(r.service.commands().isEmpty());
    QCOMPARE(logCount(QStringLiteral("Received http reply:\nHTTP/1.1 101")), 1);
    // The wrong key is still masked when the reply is logged.
    QVERIFY(logContains(QStringLiteral(" hidden key ")));
}

// The CA list is emptied before makeTunnel() copies the TLS configuration, so the gateway's
// certificate is not trusted.
void tst_dynamicTunnel::untrustedGateway()
{
    rig r;
    QVERIFY(r.startPeers({}, {}));
    r.session->putResolvedHostIntoCache(QStringLiteral("localhost"), {QHostAddress(QStringLiteral("127.0.0.1"))});
    r.tls.setCaCertificates({});
    r.makeTunnel();
    r.start();
    QVERIFY(r.waitState(tunnel::Failed));
    QVERIFY(logContains(QStringLiteral("Dynamic tunnel websocket SSL connection")));
    QVERIFY(logContains(QStringLiteral(" handshake error: ")));
    QVERIFY(r.service.commands().isEmpty());
    // TLS failed before the upgrade, so the gateway recorded no request.
    QVERIFY(r.gw.tunnelRequest(1).isEmpty());
}

// The test gateway's certificate is not GOST, so a GOST requirement stops the tunnel.
void tst_dynamicTunnel::gostRequired()
{
    rig r;
    QVERIFY(r.startPeers({}, {}));
    r.makeCachedLocalhostTunnel();
    r.tunnel->setRequireGOST(true);
    r.start();
    QVERIFY(r.waitState(tunnel::Closed));
    // The tunnel passes through Closing on its way to Closed, not through Failed.
    QVERIFY(r.states.contains(tunnel::Closing));
    QVERIFY(logContains(QStringLiteral("GOST based communication required but websocket connection endpoint using non GOST certificate. Stopping tunnel.")));
    QVERIFY(r.service.commands().isEmpty());
}

// The 3 s delay of the 101 reply exceeds the 800 ms connection timeout.
void tst_dynamicTunnel::openingTimeout()
{
    const QJsonObject scenario{{QStringLiteral("tunnel"), QJsonArray{QJsonObject{{QStringLiteral("delayOpenMs"), 3000}}}}};
    rig r;
    QVERIFY(r.startPeers({}, scenario));
    r.makeCachedLocalhostTunnel();
    r.tunnel->setConnectionTimeout(800);
    r.start();
    QVERIFY(r.waitState(tunnel::Failed));
    QVERIFY(logContains(QStringLiteral(" timeout while tunnel is opening. Aborting connection.")));
    QVERIFY(logContains(QStringLiteral("Websocket connection (127.0.0.1:")));
    // The tunnel fails straight from Opening.
    QCOMPARE(r.states, (QList<int>{tunnel::Opening, tunnel::Failed}));
}

// The gateway drops the tunnel 700 ms after opening it. Such a short connection gets its address
// blocked.
void tst_dynamicTunnel::shortLivedConnectionBlocksAddress()
{
    const QJsonObject scenario{{QStringLiteral("tunnel"), QJsonArray{QJsonObject{{QStringLiteral("dropAfterMs"), 700}}}}};
    rig r;
    QVERIFY(r.startPeers({}, scenario));
    r.session->putResolvedHostIntoCache(QStringLiteral("localhost"),
                                        {QHostAddress(QStringLiteral("127.0.0.1")), QHostAddress(QStringLiteral("127.0.0.2"))});
    r.session->blockResolvedHostAddressInCache(QStringLiteral("localhost"), QHostAddress(QStringLiteral("127.0.0.2")));
    r.makeTunnel();
    r.start();
    QVERIFY(r.waitReached(tunnel::Opened));
    QVERIFY(r.waitState(tunnel::Failed));
    QVERIFY2(logContains(QStringLiteral(" failed: ")), qPrintable(logLines().join('\n')));
    // The log gives the lifetime with three decimals, for example "0.712 seconds".
    const QRegularExpression lasted(QStringLiteral("Connection lasts only for \\d+\\.\\d{3} seconds, blocking address used for connection"));
    bool found = false;
    for (const QString& line : logLines())
        found = found || lasted.match(line).hasMatch();
    QVERIFY(found);
    // Both addresses blocked now: the session starts again from all of them.
    QVERIFY(logContains(QStringLiteral("Updated status of blocked addresses in session address cache")));
}

void tst_dynamicTunnel::restart_data()
{
    QTest::addColumn<bool>("changed");
    QTest::newRow("same entry") << false;
    QTest::newRow("changed entry") << true;
}

// restart() on an open tunnel must close the old connection with code 1000 and open a new one,
// sending ConfigureTun again only if the entry changed.
void tst_dynamicTunnel::restart()
{
    QFETCH(bool, changed);
    rig r;
    QVERIFY(r.startPeers({}, {}));
    r.makeCachedLocalhostTunnel();
    // With a 50 ms interval and the 200 ms wait below, the old connection has been pinging when
    // the restart comes.
    r.tunnel->setPingInterval(50);
    r.start();
    QVERIFY(r.waitState(tunnel::Opened));
    QTest::qWait(200);

    QJsonObject entry = r.entry;
    if (changed)
        entry.insert(QStringLiteral("MTU"), 1300);
    // Cleared so that the first state recorded is the one entered by restart().
    r.states.clear();
    r.tunnel->restart(QNetworkCookie("nginxauth", r.cookie), dynamicTunnelConfig(entry));
    // restart() enters Reopening at once.
    QCOMPARE(r.tunnel->getState(), int(tunnel::Reopening));
    QVERIFY(r.waitState(tunnel::Opened));
    QCOMPARE(r.states.first(), int(tunnel::Reopening));
    QVERIFY(testsupport::waitFor([&]() { return r.gw.errors().contains("client closed with 1000 Tunnel restart"); }, 5000));
    // The new request is clean: no ping of the old connection's timer slipped into it.
    const QByteArray second = r.gw.tunnelRequest(2);
    QVERIFY(second.startsWith("GET /tunnel HTTP/1.1\r\n"));
    QVERIFY(second.endsWith("\r\n\r\n"));
    // A changed MTU brings a second ConfigureTun without a second OpenTun, and the tunnel keeps
    // the new entry.
    if (changed) {
        QVERIFY(testsupport::waitFor([&]() { return r.service.commands().size() == 3; }, 5000));
        QCOMPARE(r.service.commands(), (QStringList{"OpenTun", "ConfigureTun", "ConfigureTun"}));
        QCOMPARE(propertyText(r.service.blocks().last(), QStringLiteral("MTU")), QStringLiteral("1300"));
        QCOMPARE(r.tunnel->getDynamicConfig().mEntry.value(QStringLiteral("MTU")).toInt(), 1300);
    } else {
        // Gives a stray command 200 ms to show up before the list is checked.
        QTest::qWait(200);
        QCOMPARE(r.service.commands(), (QStringList{"OpenTun", "ConfigureTun"}));
    }
    r.tunnel->updateStatus();
    // Two connections, the first and the one after the restart.
    QCOMPARE(r.tunnel->getConnectionsProcessed(), quint64(2));
}

// Losing the service leaves an open tunnel Opened, and a later stop sends no command.
void tst_dynamicTunnel::serviceLoss()
{
    rig r;
    QVERIFY(r.startPeers({}, {}));
    r.makeCachedLocalhostTunnel();
    r.start();
    QVERIFY(r.waitState(tunnel::Opened));
    r.service.stop();
    QVERIFY(testsupport::waitFor([&]() {
        return logContains(QStringLiteral("Lost connection with tunnel command interface while tunnel still being opened or configured"));
    }));
    QCOMPARE(r.tunnel->getState(), int(tunnel::Opened));
    const int before = r.service.commands().size();
    r.tunnel->stop();
    QVERIFY(r.waitState(tunnel::Closed));
    // No command reached the service after its loss.
    QCOMPARE(r.service.commands().size(), before);

    // The service comes back: a new tunnel works over the same channel.
    QVERIFY(r.service.start(QStringLiteral("/tmp/service2.jsonl")));
    QVERIFY(testsupport::waitFor([&]() { return r.channel->isLinkUp(); }, 5000));
    // makeTunnel() replaces the tunnel pointer with a new tunnel on the same session and channel.
    r.makeTunnel();
    r.start();
    QVERIFY(r.waitState(tunnel::Opened));
    QCOMPARE(r.service.commands(), (QStringList{"OpenTun", "ConfigureTun"}));
}

void tst_dynamicTunnel::addressBlocking()
{
    rig r;
    QVERIFY(r.startPeers({}, {}));
    // Two addresses for the gateway's name, one of them with nobody listening.
    r.session->putResolvedHostIntoCache(QStringLiteral("localhost"),
                                        {QHostAddress(QStringLiteral("127.0.0.1")), QHostAddress(QStringLiteral("127.0.0.2"))});
    r.session->blockResolvedHostAddressInCache(QStringLiteral("localhost"), QHostAddress(QStringLiteral("127.0.0.1")));
    r.makeTunnel();
    r.start();
    // The first attempt goes to the only unblocked address and fails; the session's refresh
    // would restart the tunnel, which takes the next address.
    QVERIFY(r.waitState(tunnel::Failed));
    QVERIFY(logContains(QStringLiteral("Connection wasn't established, blocking address used for connection")));
    // Up to six restarts, stopping early once a restart ends in Opened.
    for (int attempt = 0; attempt < 6 && r.tunnel->getState() != tunnel::Opened; ++attempt) {
        r.tunnel->restart(QNetworkCookie("nginxauth", r.cookie), dynamicTunnelConfig(r.entry));
        QVERIFY(testsupport::waitFor([&]() {
            return r.tunnel->getState() == tunnel::Opened || r.tunnel->getState() == tunnel::Failed;
        }));
    }
    QCOMPARE(r.tunnel->getState(), int(tunnel::Opened));
    QVERIFY(logContains(QStringLiteral("Creating direct websocket connection to 127.0.0.2:")));
    QVERIFY(logContains(QStringLiteral("Creating direct websocket connection to 127.0.0.1:")));
}

void tst_dynamicTunnel::behindNginx()
{
    // nginx in front of the stand-in gateway, as a real gateway front end: it refuses a request
    // with two Host lines, and proxies the WebSocket upgrade to the stand-in.
    rig r;
    QVERIFY(r.startPeers({}, {}));
    quint16 nginxPort = 0;
    {
        // The probe's port is free again when the block ends, and nginx is told to take it.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        nginxPort = probe.serverPort();
    }
    QDir().mkpath(QStringLiteral("/tmp/nginx"));
    // %1 is nginx's port, %2 the PKI directory and %3 the gateway's port. nginx runs in the
    // foreground without a master process and keeps its files under /tmp/nginx. $http_host passes
    // the client's Host on unchanged.
    const QString config = QStringLiteral(
        "daemon off; master_process off; pid /tmp/nginx/nginx.pid; error_log /tmp/nginx/error.log info;\n"
        "events {}\n"
        "http {\n"
        "  access_log /tmp/nginx/access.log;\n"
        "  client_body_temp_path /tmp/nginx/body; proxy_temp_path /tmp/nginx/proxy;\n"
        "  fastcgi_temp_path /tmp/nginx/fastcgi; uwsgi_temp_path /tmp/nginx/uwsgi; scgi_temp_path /tmp/nginx/scgi;\n"
        "  server {\n"
        "    listen 127.0.0.1:%1 ssl;\n"
        "    ssl_certificate %2/gateway-fullchain.pem; ssl_certificate_key %2/gateway.key;\n"
        "    location / {\n"
        "      proxy_pass https://127.0.0.1:%3;\n"
        "      proxy_http_version 1.1;\n"
        "      proxy_set_header Upgrade $http_upgrade;\n"
        "      proxy_set_header Connection \"upgrade\";\n"
        "      proxy_set_header Host $http_host;\n"
        "      proxy_read_timeout 60s;\n"
        "    }\n"
        "  }\n"
        "}\n")
                               .arg(nginxPort)
                               .arg(kPki)
                               .arg(r.gw.port);
    QVERIFY(testsupport::writeFile(QStringLiteral("/tmp/nginx/nginx.conf"), config.toUtf8()));
    QProcess nginx;
    nginx.start(QStringLiteral("nginx"), {"-c", "/tmp/nginx/nginx.conf", "-p", "/tmp/nginx"});
    // nginx's standard error is kept for the test output.
    testsupport::recordStandardError(nginx, QStringLiteral("nginx"));
    QVERIFY(nginx.waitForStarted());
    // nginx is stopped however the test ends.
    auto stopNginx = qScopeGuard([&]() { testsupport::stopProcess(nginx); });
    // Waits until nginx accepts connections on its port.
    QVERIFY(testsupport::waitFor([&]() {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, nginxPort);
        return probe.waitForConnected(200);
    }));

    r.entry.insert(QStringLiteral("RemoteURI"), QStringLiteral("wss://localhost:%1/tunnel").arg(nginxPort));
    r.makeCachedLocalhostTunnel();
    r.start();
    // On failure the nginx error log is printed.
    QVERIFY2(r.waitState(tunnel::Opened), qPrintable(testsupport::readFile("/tmp/nginx/error.log")));
    const QByteArray request = r.gw.tunnelRequest(1);
    // The gateway gets the Host the client sent to nginx, with nginx's port.
    QVERIFY(request.contains("\r\nHost: localhost:" + QByteArray::number(nginxPort) + "\r\n"));
    QVERIFY(request.contains("\r\nCookie: nginxauth=" + r.cookie + "\r\n"));

    r.tunnel->stop();
    QVERIFY(r.waitState(tunnel::Closed));
    // The upgrade is logged once the upgraded connection ends.
    QVERIFY(testsupport::waitFor([&]() {
        // Polled because the access log gains the line only after the stop.
        return testsupport::readFile(QStringLiteral("/tmp/nginx/access.log")).contains("\"GET /tunnel HTTP/1.1\" 101 ");
    }));

    // The front end is strict about the one Host line: the same upgrade with two is refused.
    QSslSocket raw;
    QSslConfiguration rawTls = r.tls;
    raw.setSslConfiguration(rawTls);
    raw.connectToHostEncrypted(QStringLiteral("localhost"), nginxPort);
    QVERIFY(raw.waitForEncrypted(5000));
    // The same upgrade by hand, with two Host lines.
    raw.write("GET /tunnel HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(nginxPort) + "\r\nUpgrade: websocket\r\n"
              "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
              "Host: localhost:" + QByteArray::number(nginxPort) + "\r\nCookie: nginxauth=" + r.cookie + "\r\n\r\n");
    QByteArray answer;
    QVERIFY(testsupport::waitFor([&]() {
        answer += raw.readAll();
        // Reading up to the first CRLF is enough to see the status line.
        return answer.contains("\r\n");
    }, 5000));
    QVERIFY2(answer.startsWith("HTTP/1.1 400"), answer.constData());
}

// startActions() emits the OnTunnelUp actions once, even if it is called twice.
void tst_dynamicTunnel::startActionsOnce()
{
    tunnelCommandInterfaceReal channel;
    vpnSession session(&channel);
    QJsonObject entry = defaultEntry(QStringLiteral("wss://gw.example/t"));
    entry.insert(QStringLiteral("OnTunnelUp"),
                 QJsonObject{{QStringLiteral("OpenWebPageURL"), QStringLiteral("https://portal.example/welcome")},
                             {QStringLiteral("StartCommand"), QJsonObject{{QStringLiteral("Linux"), QStringLiteral("echo up")}}}});
    dynamicTunnelConfig config(entry);
    QSslConfiguration tls;
    dynamicTunnel withActions(tls, config, {}, &channel, &session);
    QStringList emitted;
    connect(&withActions, &tunnel::openWebPage, this, [&](QUrl aUrl) { emitted << aUrl.toString(); });
    connect(&withActions, &tunnel::startCommand, this, [&](QString aCommand) { emitted << aCommand; });
    // Called by name through the meta-object system.
    QVERIFY(QMetaObject::invokeMethod(&withActions, "startActions"));
    QVERIFY(QMetaObject::invokeMethod(&withActions, "startActions"));
    // The web page first, then the Linux command, each emitted once.
    QCOMPARE(emitted, (QStringList{"https://portal.example/welcome", "echo up"}));

    dynamicTunnelConfig bare(defaultEntry(QStringLiteral("wss://gw.example/t")));
    // Without OnTunnelUp nothing is emitted, so the count stays at 2.
    dynamicTunnel quiet(tls, bare, {}, &channel, &session);
    connect(&quiet, &tunnel::openWebPage, this, [&](QUrl aUrl) { emitted << aUrl.toString(); });
    QVERIFY(QMetaObject::invokeMethod(&quiet, "startActions"));
    QCOMPARE(emitted.size(), 2);
    // A tunnel that was never started reports Closed.
    QCOMPARE(quiet.getStateText(), QStringLiteral("Closed"));
}

// Each living dynamicTunnel adds a row to the global tunnelsModel, and destroying it removes the
// row again.
void tst_dynamicTunnel::registry()
{
    tunnelsModel* model = tunnelsModel::globalInstance();
    QVERIFY(model);
    const int rows = model->rowCount();
    tunnelCommandInterfaceReal channel;
    vpnSession session(&channel);
    dynamicTunnelConfig config(defaultEntry(QStringLiteral("wss://gw.example/t")));
    QSslConfiguration tls;
    {
        dynamicTunnel first(tls, config, {}, &channel, &session);
        QCOMPARE(model->rowCount(), rows + 1);
        dynamicTunnel second(tls, config, {}, &channel, &session);
        QCOMPARE(model->rowCount(), rows + 2);
    }
    QCOMPARE(model->rowCount(), rows);
}

// Runs the tests in the test namespace set up by the project's macro.
CC_TEST_MAIN_NAMESPACED(tst_dynamicTunnel)
#include "test_dynamictunnel.moc"
