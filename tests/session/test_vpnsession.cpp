// The VPN session driven against the stand-in gateway over real TLS: the login and extra
// authentication exchanges, the replies, failures of every exchange, stop from every state,
// the refresh back-off and the judgement of TLS errors.

#include "httpsconnectionshandler.h"
#include "logcapture.h"
#include "sessionfixture.h"
#include "testsupport.h"
#include "tlsoptions.h"
#include "vpnsession.h"
#include "certificate.h"
#include "dynamictunnel.h"
#include "tunnel.h"

#include <QJsonArray>
#include <QJsonObject>

#include <QCoreApplication>
#include <QRegularExpression>
#include <QSslKey>
#include <QTcpServer>
#include <QtTest>
#include <sys/mount.h>

namespace {

// A tunnel of our own making: its state and counters are set by the test.
class fakeTunnel : public tunnel {
    Q_OBJECT
public:
    // Built on an empty TLS configuration; it never connects, so only its state and counters
    // matter.
    fakeTunnel(QObject* aParent, tunnelConfig aConfig = tunnelConfig())
        : tunnel(QSslConfiguration(), aConfig, aParent)
    {
    }
    // Copies the live counters into the snapshots under the write lock; mUpdates counts the calls
    // so a test can see each tunnel was polled once per statistics pass.
    void updateStatus() override
    {
        QWriteLocker locker(&mLock);
        mBytesReceivedSnapshot = mBytesReceived;
        mBytesSentSnapshot = mBytesSent;
        mConnectionsProcessedSnapshot = mConnectionsProcessed;
        ++mUpdates;
    }
    tunnelConfig getConfig() override { return mConfig; }
    // The three network entry points do nothing, so this tunnel changes only through report() and
    // count().
    void resolveAndStart(QNetworkCookie) override {}
    void start() override {}
    void stop() override {}
    // Sets the state and emits stateChanged itself, letting the test pick the moment the session
    // sees the change.
    void report(int aState)
    {
        setState(aState);
        emit stateChanged();
    }
    // Sets only the live counters; the session sees them after the next updateStatus().
    void count(quint64 aReceived, quint64 aSent, quint64 aConnections)
    {
        mBytesReceived = aReceived;
        mBytesSent = aSent;
        mConnectionsProcessed = aConnections;
    }
    int mUpdates = 0;
};

// A gateway configuration document with one IP tunnel per URI.
QByteArray configDocument(const QStringList& aUris, qint64 aGrantStart = 0, qint64 aGrantEnd = 0)
{
    // One tunnel object per URI, all with the same addressing; grant times go in as doubles
    // because JSON numbers are doubles, and 0 for both means no grant window.
    QJsonArray tunnels;
    for (const QString& uri : aUris) {
        tunnels.append(QJsonObject{{"ClientAddress", "198.18.0.2"}, {"Netmask", "255.255.255.0"},
                                   {"GatewayAddress", "198.18.0.1"}, {"RemoteURI", uri}, {"MTU", 1400},
                                   {"DNSs", QJsonArray{"198.18.0.1"}},
                                   {"Subnets", QJsonArray{QJsonObject{{"Network", "198.19.0.0"}, {"Netmask", "255.255.0.0"}}}},
                                   {"grant_start_time", double(aGrantStart)}, {"grant_end_time", double(aGrantEnd)}});
    }
    // Version "1" with IPTunnels; tunnelSetCreateAndRefresh shows that a document with Version "2"
    // and no tunnels fails validation.
    return QJsonDocument(QJsonObject{{"Version", "1"}, {"IPTunnels", tunnels}, {"GateAddresses", QJsonArray{"127.0.0.1"}}})
        .toJson(QJsonDocument::Compact);
}

// Written to /etc/machine-id by initTestCase inside the private namespace; loginRequestBytes then
// expects it as X-Endpoint-Id.
const QByteArray kMachineId = "0123456789abcdef0123456789abcdef";

QByteArray scenario(const QString& aReplies)
{
    // aReplies is a comma-separated list of rule objects, inserted as they are into the gateway
    // process's scenario document.
    return QStringLiteral("{\"replies\": [%1]}").arg(aReplies).toUtf8();
}

// A free loopback port with nothing listening on it.
int closedPort()
{
    // Listening on port 0 lets the system pick a free port; closing the server leaves nothing
    // there, so a connection to it is refused.
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    const int port = server.serverPort();
    server.close();
    return port;
}

QByteArray headerValue(const QByteArray& aRequest, const QByteArray& aName)
{
    // Only the header block before the first blank line is searched; names match
    // case-insensitively, the first match wins, and an absent header gives an empty array.
    for (const QByteArray& line : aRequest.left(aRequest.indexOf("\r\n\r\n")).split('\n')) {
        const QByteArray trimmed = line.trimmed();
        if (trimmed.toLower().startsWith(aName.toLower() + ':'))
            return trimmed.mid(aName.size() + 1).trimmed();
    }
    return QByteArray();
}

QByteArray body(const QByteArray& aRequest)
{
    return aRequest.mid(aRequest.indexOf("\r\n\r\n") + 4);
}

// The first of the lines that is missing from the texts or stands before the one ahead of it;
// empty when all stand in order.
QString firstMissingInOrder(const QStringList& aTexts, const QStringList& aLines)
{
    // Each line is searched only after the previous line's position, and a miss returns -1, which
    // is never above position; for lines A, B and texts B, A, A is found at 1, B is not found from
    // 2, so B is returned.
    int position = -1;
    for (const QString& line : aLines) {
        const int at = aTexts.indexOf(line, position + 1);
        if (at <= position)
            return line;
        position = at;
    }
    return QString();
}

} // namespace

// Each slot drives a real session; init and cleanup give every slot its own log capture and delete
// the session left in mSession.
class tst_vpnSession : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void stateStrings();
    void settingsReachTheConnection();
    void credentialHeaders_data();
    void credentialHeaders();
    void loginWithCredentials();
    void loginRequestBytes();
    void certificateWanted();
    void oneTimePassword();
    void clientUpdate_data();
    void clientUpdate();
    void passwordChangeOnLogin_data();
    void passwordChangeOnLogin();
    void passwordChangeRefused_data();
    void passwordChangeRefused();
    void refreshAndLogout();
    void replyCases_data();
    void replyCases();
    void gostRequired();
    void failures_data();
    void failures();
    void stopFromEveryState_data();
    void stopFromEveryState();
    void refreshBackoff();
    void refreshBackoffClamped();
    void tlsErrorsWithProvider();
    void tlsUntrustedGateway_data();
    void tlsUntrustedGateway();
    void destroyWhileWaiting();
    void tunnelSetCreateAndRefresh();
    void tunnelLostBesideDroppedTunnel();
    void tunnelSetGrantWindow();
    void tunnelSetStates();
    void tunnelSetStatistics();
    void tunnelFailureSchedulesRefresh();
    void tlsOptionBits();
    void refreshTimerRunsRefresh();

private:
    // Creates a session for aUrl that trusts only the generated root CA and records it in mSession
    // for cleanup.
    vpnSession* newSession(const QUrl& aUrl, uint aTimeoutMs = 15000);
    // Logs in with the right credentials; leaves the session in StartingTunnels.
    bool loginToTunnels(vpnSession* aSession, sessionRecorder& aRecorder);
    // Starts the session and answers its first credentials request as the gateway's user
    // (events recorded so far are cleared); false when no request came.
    bool startAndSignIn(vpnSession* aSession, sessionRecorder& aRecorder);
    // A session about to build its tunnel set (cookie set, its gateway on a closed port), and the
    // URIs ".../one" and ".../two" of a peer that accepts TCP and never answers, which keeps every
    // tunnel opening; null when the peer does not start.
    vpnSession* newTunnelSetSession(gatewayProcess& aSilentPeer, QString& aFirst, QString& aSecond);
    // True when exactly one stopped event arrives and mSession is Offline, so mSession must be the
    // session aRecorder watches.
    bool waitStopped(sessionRecorder& aRecorder, int aTimeoutMs = 15000);
    // Stops the session; its tunnel (still opening against the stand-in) ends as a closed
    // tunnel does: it is deleted.
    void stopWithTunnels(vpnSession* aSession);
    // Forces the state directly, without the transitions that would lead there.
    void setState(vpnSession* aSession, int aState) { aSession->setState(vpnSession::state(aState)); }

    // Temporary directory holding the certificates and keys that make-pki.sh generates; it goes
    // with the test object.
    QTemporaryDir mPki;
    QString mPkiDir;
    silentChannel mChannel;
    // Created in init and deleted in cleanup, so each slot's log checks see only its own lines.
    logCapture* mLog = nullptr;
    // The generated root CA, the only certificate the sessions trust.
    QList<QSslCertificate> mTrusted;
    // A QPointer, so a session the slot deleted itself reads as null and cleanup does not delete
    // it twice.
    QPointer<vpnSession> mSession;
};

void tst_vpnSession::initTestCase()
{
    QVERIFY(mPki.isValid());
    mPkiDir = mPki.path();
    // Key and certificate generation can take long, hence the limit of 600000 ms.
    const auto made = testsupport::run(QStringLiteral("/bin/bash"),
                                       {testsupport::sourceDir() + QStringLiteral("/tests/pki/make-pki.sh"), mPkiDir},
                                       {}, 600000);
    QVERIFY2(made.finished && made.exitCode == 0, made.err.constData());
    mTrusted = QSslCertificate::fromPath(mPkiDir + QStringLiteral("/root-ca.pem"));
    // root-ca.pem must hold exactly one certificate.
    QCOMPARE(mTrusted.size(), 1);
    // Set before any session builds its User-Agent, which happens once per process.
    QCoreApplication::setApplicationName(QStringLiteral("KavriConsoleClient"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.0.20-383-lin-64bit"));
    // Only inside the private namespace can /etc/machine-id be overlaid; elsewhere the endpoint id
    // checks are skipped.
    if (testsupport::inPrivateNamespace()) {
        QVERIFY(testsupport::writeFile(QStringLiteral("/tmp/machine-id"), kMachineId + '\n'));
        QCOMPARE(::mount("/tmp/machine-id", "/etc/machine-id", nullptr, MS_BIND, nullptr), 0);
    }
}

void tst_vpnSession::init()
{
    mLog = new logCapture;
}

void tst_vpnSession::cleanup()
{
    // The QPointer is null if the slot already deleted its session, and deleting null does
    // nothing.
    delete mSession.data();
    // Deferred deletions of transactions and tunnels.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    delete mLog;
    mLog = nullptr;
}

vpnSession* tst_vpnSession::newSession(const QUrl& aUrl, uint aTimeoutMs)
{
    auto* session = new vpnSession(&mChannel, nullptr);
    // Off: the session uses file-based trust, which tlsOptionBits shows sets none of the provider
    // option bits.
    session->mCspStorageOverride = false;
    session->mCaCertificatesOverride = mTrusted;
    // Exchanges sent without start() (tests that begin in a later state) trust the same CAs.
    session->mSslConfiguration.setCaCertificates(mTrusted);
    session->setTimeout(int(aTimeoutMs));
    // aTimeoutMs goes to setTimeout; the connection timeout is a fixed 10 s.
    session->setConnectionsTimeout(10000);
    session->setGatewayUrl(aUrl);
    // A logout goes on the connection's current configuration, set by an earlier exchange.
    session->mHttpsConnectionsHandler->setSslConfiguration(session->mSslConfiguration);
    // Replaces any earlier session in mSession; slots that make several sessions delete the
    // earlier ones themselves.
    mSession = session;
    return session;
}

bool tst_vpnSession::waitStopped(sessionRecorder& aRecorder, int aTimeoutMs)
{
    if (!aRecorder.waitFor(QStringLiteral("stopped"), aTimeoutMs))
        return false;
    // Anything doubled would come right after.
    QTest::qWait(150);
    // Both conditions are read after the pause, so a second stopped within those 150 ms fails the
    // check.
    return aRecorder.count(QStringLiteral("stopped")) == 1 && mSession->getVPNState() == vpnSession::Offline;
}

void tst_vpnSession::stopWithTunnels(vpnSession* aSession)
{
    // Tunnels are collected before stop() and held in QPointers, so any that goes away during
    // stop() is skipped by the delete below.
    QList<QPointer<dynamicTunnel>> tunnels;
    for (dynamicTunnel* child : aSession->findChildren<dynamicTunnel*>())
        tunnels.append(child);
    aSession->stop();
    // With no tunnel, stop() goes straight to LoggingOut; with tunnels it waits in StoppingTunnels
    // for them to end.
    QCOMPARE(int(aSession->getVPNState()), tunnels.isEmpty() ? int(vpnSession::LoggingOut) : int(vpnSession::StoppingTunnels));
    // Deleting a tunnel is how it ends here; once the last is gone the logout follows.
    for (const QPointer<dynamicTunnel>& child : tunnels)
        delete child.data();
}

bool tst_vpnSession::startAndSignIn(vpnSession* aSession, sessionRecorder& aRecorder)
{
    aSession->start();
    if (!aRecorder.waitFor(QStringLiteral("credentialsRequested")))
        return false;
    aRecorder.clear();
    // The gateway process accepts "user" and "password" by default; loginWithCredentials shows
    // "wrong" refused.
    aSession->setCredentialsAuth(QStringLiteral("user"), QStringLiteral("password"), QString(), QString());
    return true;
}

vpnSession* tst_vpnSession::newTunnelSetSession(gatewayProcess& aSilentPeer, QString& aFirst, QString& aSecond)
{
    // In plain TCP mode the peer accepts connections and never answers, so every tunnel opened
    // against it stays opening.
    if (!aSilentPeer.start(mPkiDir, {QStringLiteral("--plain-tcp")}))
        return nullptr;
    aFirst = QStringLiteral("wss://127.0.0.1:%1/one").arg(aSilentPeer.port());
    aSecond = QStringLiteral("wss://127.0.0.1:%1/two").arg(aSilentPeer.port());
    // The session's own gateway is a closed port, so any exchange it sends, such as the logout,
    // fails at once and ends the session.
    vpnSession* session = newSession(QUrl(QStringLiteral("https://127.0.0.1:%1").arg(closedPort())));
    // The state and cookie a login would leave, so createTunnels can run without one.
    setState(session, vpnSession::StartingTunnels);
    session->mAuthCookie = QNetworkCookie("nginxauth", "abc");
    return session;
}

bool tst_vpnSession::loginToTunnels(vpnSession* aSession, sessionRecorder& aRecorder)
{
    // && stops early: no wait for state 8 when no credentials request came.
    return startAndSignIn(aSession, aRecorder) && aRecorder.waitFor(QStringLiteral("state:8"));
}

void tst_vpnSession::stateStrings()
{
    QCOMPARE(vpnSession::getVPNStateString(vpnSession::Offline), QStringLiteral("VPN Offline"));
    QCOMPARE(vpnSession::getVPNStateString(vpnSession::ExtraAuthorization), QStringLiteral("Extra Autorization"));
    QCOMPARE(vpnSession::getVPNStateString(vpnSession::ChangingPassword), QStringLiteral("Changing password"));
    // Values outside the enum, 16 and -1, fall back to "Unknown status".
    QCOMPARE(vpnSession::getVPNStateString(vpnSession::state(16)), QStringLiteral("Unknown status"));
    QCOMPARE(vpnSession::getVPNStateString(vpnSession::state(-1)), QStringLiteral("Unknown status"));
    // transactionType is registered with the meta-object system, so its values have key names.
    QCOMPARE(QMetaEnum::fromType<vpnSession::transactionType>().valueToKey(vpnSession::RefreshTransaction),
             "RefreshTransaction");
}

void tst_vpnSession::settingsReachTheConnection()
{
    vpnSession session(&mChannel);
    session.setTimeout(1000);
    session.setInteractionTimeout(2000);
    session.setConnectionsTimeout(3000);
    session.setGatewayUrl(QUrl(QStringLiteral("https://gw.test")));
    QVERIFY(session.mHttpsConnectionsHandler);
    // An https URL without a port gets 443.
    QCOMPARE(session.mHttpsConnectionsHandler->mPort, quint16(443));
    QCOMPARE(session.mHttpsConnectionsHandler->mHost, QStringLiteral("gw.test"));
    // The handler's transaction timeout comes from setInteractionTimeout (2000), not setTimeout
    // (1000).
    QCOMPARE(session.mHttpsConnectionsHandler->mTransactionTimeout, 2000u);
    QCOMPARE(session.mHttpsConnectionsHandler->mConnectionTimeout, 3000);
    // Settings written afterwards stay with the session.
    session.setTimeout(9000);
    QCOMPARE(session.mHttpsConnectionsHandler->mTransactionTimeout, 2000u);

    vpnSession other(&mChannel);
    other.setGatewayUrl(QUrl(QStringLiteral("https://gw.test:8443/path")));
    QCOMPARE(other.mHttpsConnectionsHandler->mPort, quint16(8443));
    // The handler's address, zero-padded to 16 lowercase hex digits after "HTx".
    QVERIFY(mLog->contains(QStringLiteral("Using connection handler HTx%1")
                               .arg(reinterpret_cast<quintptr>(other.mHttpsConnectionsHandler), 16, 16, QLatin1Char('0'))));
}

void tst_vpnSession::credentialHeaders_data()
{
    QTest::addColumn<QString>("headers");
    QTest::addColumn<int>("flags");
    QTest::addColumn<QStringList>("lines");
    // Strips the four request-type headers the gateway process sends by default, so each row
    // decides which are present.
    const QString removeAll = QStringLiteral("\"removeHeaders\": [\"X-KV-Request-Login\", \"X-KV-Request-Password\", "
                                             "\"X-KV-Request-OTP-PIN\", \"X-KV-Request-OTP\"]");
    // All four absent: flags 3 (login 1 + password 2), and the plain request line is logged.
    QTest::newRow("none sent") << removeAll << 3 << QStringList{QStringLiteral("Gateway requested authentication.")};
    QTest::newRow("login 1 password 1") << removeAll + ", \"headers\": [[\"X-KV-Request-Login\",\"1\"],[\"X-KV-Request-Password\",\"1\"]]"
                                        << 3 << QStringList();
    // Login and password count as wanted unless the value is exactly "0": login 0 leaves
    // password's 2, password 0 leaves login's 1.
    QTest::newRow("login 0") << removeAll + ", \"headers\": [[\"X-KV-Request-Login\",\"0\"]]" << 2 << QStringList();
    QTest::newRow("password 0") << removeAll + ", \"headers\": [[\"X-KV-Request-Password\",\"0\"]]" << 1 << QStringList();
    // OTP PIN (4) and OTP (8) count only when exactly "1"; with login and password absent this
    // gives 1 + 2 + 4 + 8 = 15.
    QTest::newRow("all four")
        << removeAll + ", \"headers\": [[\"X-KV-Request-OTP-PIN\",\"1\"],[\"X-KV-Request-OTP\",\"1\"]]" << 15 << QStringList();
    QTest::newRow("otp only")
        << removeAll + ", \"headers\": [[\"X-KV-Request-Login\",\"0\"],[\"X-KV-Request-Password\",\"0\"],[\"X-KV-Request-OTP\",\"1\"]]"
        << 8 << QStringList();
    // "yes" is not "1", so only OTP PIN's 4 remains.
    QTest::newRow("otp pin yes, otp other") << removeAll + ", \"headers\": [[\"X-KV-Request-Login\",\"0\"],[\"X-KV-Request-Password\",\"0\"],"
                                                           "[\"X-KV-Request-OTP-PIN\",\"1\"],[\"X-KV-Request-OTP\",\"yes\"]]"
                                            << 4 << QStringList();
    // "00" is not exactly "0", so password stays wanted: 2.
    QTest::newRow("password 00 counts as wanted")
        << removeAll + ", \"headers\": [[\"X-KV-Request-Login\",\"0\"],[\"X-KV-Request-Password\",\"00\"]]" << 2 << QStringList();
    // Nothing wanted: the session stops instead of asking, and both lines are logged.
    QTest::newRow("nothing wanted")
        << removeAll + ", \"headers\": [[\"X-KV-Request-Login\",\"0\"],[\"X-KV-Request-Password\",\"0\"]]" << 0
        << QStringList{QStringLiteral("Gateway doesn't demand any credential types while requesting credential authentication."),
                       QStringLiteral("No auth cookie found. VPN session closed.")};
}

void tst_vpnSession::credentialHeaders()
{
    QFETCH(QString, headers);
    QFETCH(int, flags);
    QFETCH(QStringList, lines);
    gatewayProcess gateway;
    QVERIFY(gateway.start(mPkiDir, {},
                          scenario(QStringLiteral("{\"path\": \"/kv_login_and_cln_tunnels\", %1}").arg(headers))));
    vpnSession* session = newSession(gateway.url());
    sessionRecorder recorder(session);
    session->start();
    // With flags 0 no credentials request is made and the first error is a transaction error.
    if (flags == 0) {
        QVERIFY(waitStopped(recorder));
        QCOMPARE(session->getErrors().first(), vpnSession::GatewayTransactionError);
    } else {
        QVERIFY(recorder.waitFor(QStringLiteral("credentialsRequested")));
        QCOMPARE(recorder.events(), (QStringList{QStringLiteral("state:1"), QStringLiteral("state:2"),
                                                 QStringLiteral("credentialsRequested")}));
    }
    // The flags are checked in both branches, after the stop as well as while waiting.
    QCOMPARE(session->getRequestedCredentialsTypes(), flags);
    for (const QString& line : lines)
        QVERIFY2(mLog->contains(line), qPrintable(line));
}

// Full login: a refused attempt, an accepted one, the tunnel set built, and the logout on stop.
void tst_vpnSession::loginWithCredentials()
{
    gatewayProcess gateway;
    QVERIFY(gateway.start(mPkiDir));
    vpnSession* session = newSession(gateway.url());
    sessionRecorder recorder(session);
    session->start();
    QVERIFY(recorder.waitFor(QStringLiteral("credentialsRequested")));
    QVERIFY(mLog->contains(QStringLiteral("Authorizing and acquiring configuration")));

    // Refused credentials: asked again, with the gateway's message.
    recorder.clear();
    // Wrong password: the session asks again (state 1, state 2, credentialsRequested) and logs the
    // gateway's message and the refusal.
    session->setCredentialsAuth(QStringLiteral("user"), QStringLiteral("wrong"), QString(), QString());
    QVERIFY(recorder.waitFor(QStringLiteral("credentialsRequested")));
    QCOMPARE(recorder.events(), (QStringList{QStringLiteral("state:1"), QStringLiteral("state:2"),
                                             QStringLiteral("credentialsRequested")}));
    QVERIFY(mLog->contains(QStringLiteral("Gateway attached additional error message:\nWrong user name or password")));
    QVERIFY(mLog->contains(QStringLiteral("Gateway refused provided user credentials.")));

    // Accepted: the cookie, the session id, and the configuration handed to the tunnel set.
    recorder.clear();
    session->setCredentialsAuth(QStringLiteral("user"), QStringLiteral("password"), QString(), QString());
    QVERIFY(recorder.waitFor(QStringLiteral("state:8")));
    QCOMPARE(session->mAuthCookie.name(), QByteArray("nginxauth"));
    // The session id is computeSessionId of the cookie value, kept as Latin-1 text.
    QCOMPARE(session->mSessionId, QString::fromLatin1(vpnSession::computeSessionId(session->mAuthCookie.value())));
    QVERIFY(mLog->contains(QStringLiteral("Current SessionId is ") + session->mSessionId));
    QVERIFY(mLog->contains(QStringLiteral("Gateway config parsed successfully")));
    QCOMPARE(session->mDynamicTunnels.size(), 1);
    QVERIFY(session->mGatewayDateTime.isValid());
    QVERIFY(session->mEstimatedSessionEnd.isValid());
    // The tunnel's address follows "DTx" as 16 hex digits.
    bool created = false;
    for (const QString& text : mLog->texts())
        created = created || QRegularExpression(QStringLiteral("^Created dynamic tunnel DTx[0-9a-f]{16}$")).match(text).hasMatch();
    QVERIFY(created);
    // The cookie value appears in no logged line.
    QVERIFY(!mLog->texts().join(QLatin1Char('\n')).contains(QString::fromLatin1(session->mAuthCookie.value())));

    // Stop: the tunnel goes, then the logout with the cookie.
    recorder.clear();
    stopWithTunnels(session);
    QVERIFY(waitStopped(recorder));
    QCOMPARE(mLog->count(QStringLiteral("VPN session termination requested.")), 1);
    QByteArray logout;
    // The last logout request is kept; it is sent as HTTP/1.0 GET.
    for (const QByteArray& request : gateway.requests()) {
        if (request.startsWith("GET /kv_tunnel_logout HTTP/1.0\r\n"))
            logout = request;
    }
    QVERIFY(!logout.isEmpty());
    // The Cookie header begins with name=value and also carries the secure and HttpOnly
    // attributes.
    const QByteArray cookie = headerValue(logout, "Cookie");
    QVERIFY(cookie.startsWith("nginxauth=" + session->mAuthCookie.value()));
    QVERIFY(cookie.contains("secure"));
    QVERIFY(cookie.contains("HttpOnly"));
    // After a normal run no peer certificate is kept; tlsUntrustedGateway shows one kept after a
    // rejected handshake.
    QVERIFY(session->getPeerCertificate().isNull());
}

void tst_vpnSession::loginRequestBytes()
{
    gatewayProcess gateway;
    // Every login reply is 401, so each sign-in is refused and asked again, giving four requests:
    // the first GET and three POSTs.
    QVERIFY(gateway.start(mPkiDir, {}, scenario(QStringLiteral("{\"path\": \"/kv_login_and_cln_tunnels\", \"status\": 401}"))));
    vpnSession* session = newSession(gateway.url());
    sessionRecorder recorder(session);
    session->start();
    QVERIFY(recorder.waitFor(QStringLiteral("credentialsRequested")));
    recorder.clear();
    // Form encoding of these values: space to %20 (not +), & to %26, = to %3D, + to %2B, and é as
    // its UTF-8 bytes %C3%A9.
    session->setCredentialsAuth(QStringLiteral("us er"), QStringLiteral("p&s=+\u00e9"), QString(), QString());
    QVERIFY(recorder.waitFor(QStringLiteral("credentialsRequested")));
    recorder.clear();
    // Only the fourth argument given: the body holds otp= alone, with no username or password.
    session->setCredentialsAuth(QString(), QString(), QString(), QStringLiteral("12 34"));
    QVERIFY(recorder.waitFor(QStringLiteral("credentialsRequested")));
    recorder.clear();
    // An empty password is still sent, as "password=".
    session->setCredentialsAuth(QStringLiteral("u"), QStringLiteral(""), QString(), QString());
    QVERIFY(recorder.waitFor(QStringLiteral("credentialsRequested")));

    const QList<QByteArray> requests = gateway.requests();
    QCOMPARE(requests.size(), 4);
    QVERIFY(requests[0].startsWith("GET /kv_login_and_cln_tunnels HTTP/1.0\r\n"));
    // The first request carries no cookie and no content type, only the User-Agent and, when the
    // machine id could be placed, the endpoint id.
    QCOMPARE(headerValue(requests[0], "Cookie"), QByteArray());
    QCOMPARE(headerValue(requests[0], "Content-Type"), QByteArray());
    QCOMPARE(headerValue(requests[0], "User-Agent"), vpnSession::getUserAgent());
    if (testsupport::inPrivateNamespace())
        QCOMPARE(headerValue(requests[0], "X-Endpoint-Id"), kMachineId);
    QVERIFY(requests[1].startsWith("POST /kv_login_and_cln_tunnels HTTP/1.0\r\n"));
    QCOMPARE(headerValue(requests[1], "Content-Type"), QByteArray("application/x-www-form-urlencoded"));
    QCOMPARE(body(requests[1]), QByteArray("username=us%20er&password=p%26s%3D%2B%C3%A9"));
    QCOMPARE(body(requests[2]), QByteArray("otp=12%2034"));
    QCOMPARE(body(requests[3]), QByteArray("username=u&password="));
    // Passwords never reach the log.
    const QString log = mLog->texts().join(QLatin1Char('\n'));
    // The encoded password does not reach the log either.
    QVERIFY(!log.contains(QStringLiteral("p%26s")));
}

void tst_vpnSession::certificateWanted()
{
    gatewayProcess gateway;
    // Status 400 on the login asks for certificate authentication: states 1 and 3, then
    // certificateRequested.
    QVERIFY(gateway.start(mPkiDir, {}, scenario(QStringLiteral("{\"path\": \"/kv_login_and_cln_tunnels\", \"status\": 400}"))));
    vpnSession* session = newSession(gateway.url());
    sessionRecorder recorder(session);
    session->start();
    QVERIFY(recorder.waitFor(QStringLiteral("certificateRequested")));
    QCOMPARE(recorder.events(), (QStringList{QStringLiteral("state:1"), QStringLiteral("state:3"),
                                             QStringLiteral("certificateRequested")}));
    QVERIFY(mLog->contains(QStringLiteral("Gateway requested certificate authentication.")));
    recorder.clear();
    session->stop();
    QVERIFY(waitStopped(recorder));
    // Stopping while the certificate choice is pending logs its own line.
    QVERIFY(mLog->contains(QStringLiteral("VPN session termination requested while awaiting certificate choosing from user. VPN session closed.")));
}

void tst_vpnSession::oneTimePassword()
{
    gatewayProcess gateway;
    // The gateway process demands OTP 123456 after the password.
    QVERIFY(gateway.start(mPkiDir, {QStringLiteral("--otp"), QStringLiteral("123456")}));
    vpnSession* session = newSession(gateway.url());
    sessionRecorder recorder(session);
    QVERIFY(startAndSignIn(session, recorder));
    const QString asked = QStringLiteral("otpRequested:Enter one-time password");
    QVERIFY(recorder.waitFor(asked));
    // The otpRequested event carries the prompt text and comes before state 5.
    QCOMPARE(recorder.events(), (QStringList{QStringLiteral("state:1"), asked, QStringLiteral("state:5")}));
    QVERIFY(mLog->contains(QStringLiteral("Gateway requested OTP extra authentication")));

    recorder.clear();
    // A wrong OTP: state 7 while the extra auth runs, then the prompt again and state 5.
    session->setOTPAuth(QStringLiteral("000000"));
    QVERIFY(recorder.waitFor(QStringLiteral("state:5")));
    QCOMPARE(recorder.events(), (QStringList{QStringLiteral("state:7"), asked, QStringLiteral("state:5")}));
    QVERIFY(mLog->contains(QStringLiteral("Gateway refused to authenticate on provided OTP")));

    recorder.clear();
    session->setOTPAuth(QStringLiteral("123456"));
    QVERIFY(recorder.waitFor(QStringLiteral("state:8")));
    QByteArray extra;
    for (const QByteArray& request : gateway.requests()) {
        if (request.startsWith("POST /kv_extra_auth HTTP/1.0\r\n"))
            extra = request;
    }
    // The OTP goes in the form field named password, to the extra auth path, with the session
    // cookie.
    QCOMPARE(body(extra), QByteArray("password=123456"));
    QVERIFY(headerValue(extra, "Cookie").startsWith("nginxauth="));
    recorder.clear();
    stopWithTunnels(session);
    QVERIFY(waitStopped(recorder));
}

// Columns: header pairs on the login reply, the expected notice event (empty for none), and
// whether the session goes on to ask for credentials.
void tst_vpnSession::clientUpdate_data()
{
    QTest::addColumn<QString>("headers");
    QTest::addColumn<QString>("notice");
    QTest::addColumn<bool>("goesOn");
    // Code 13 makes the update required (kind 1) and ends the session; the notice reads
    // kind:version:URL with absent fields left empty.
    QTest::newRow("required, no version")
        << QStringLiteral("[\"X-KV-Auth-Error-Code\",\"13\"],[\"X-KV-ClientUpdateURL\",\"https://update.test/get?x=1\"]")
        << QStringLiteral("clientUpdateNotice:1::https://update.test/get?x=1") << false;
    QTest::newRow("required, version")
        << QStringLiteral("[\"X-KV-Auth-Error-Code\",\"13\"],[\"X-KV-ClientRecommendedVersion\",\"2.0\"]")
        << QStringLiteral("clientUpdateNotice:1:2.0:") << false;
    // Code 12 makes it a suggestion (kind 2) and the login goes on; header order does not matter.
    QTest::newRow("suggested") << QStringLiteral("[\"X-KV-ClientRecommendedVersion\",\"2.1\"],[\"X-KV-Auth-Error-Code\",\"12\"]")
                               << QStringLiteral("clientUpdateNotice:2:2.1:") << true;
    // "x13" is no code the session acts on: no notice.
    QTest::newRow("nothing") << QStringLiteral("[\"X-KV-Auth-Error-Code\",\"x13\"]") << QString() << true;
    // The escape character is removed, the printable "[31m" after it kept.
    QTest::newRow("control characters dropped")
        << QStringLiteral("[\"X-KV-ClientRecommendedVersion\",\"2.2\\u001b[31m\"]") << QStringLiteral("clientUpdateNotice:2:2.2[31m:")
        << true;
}

void tst_vpnSession::clientUpdate()
{
    QFETCH(QString, headers);
    QFETCH(QString, notice);
    QFETCH(bool, goesOn);
    gatewayProcess gateway;
    QVERIFY(gateway.start(mPkiDir, {}, scenario(QStringLiteral("{\"path\": \"/kv_login_and_cln_tunnels\", \"headers\": [%1]}").arg(headers))));
    vpnSession* session = newSession(gateway.url());
    sessionRecorder recorder(session);
    session->start();
    if (goesOn) {
        QVERIFY(recorder.waitFor(QStringLiteral("credentialsRequested")));
        QStringList expected{QStringLiteral("state:1")};
        // A notice, when expected, sits between state 1 and state 2.
        if (!notice.isEmpty())
            expected.append(notice);
        expected << QStringLiteral("state:2") << QStringLiteral("credentialsRequested");
        QCOMPARE(recorder.events(), expected);
    } else {
        QVERIFY(waitStopped(recorder));
        // A required update: state 1 and the notice first, and no credentials request at all.
        QCOMPARE(recorder.events().mid(0, 2), (QStringList{QStringLiteral("state:1"), notice}));
        QVERIFY(!recorder.events().contains(QStringLiteral("credentialsRequested")));
    }
}

// Columns: the X-KV-Password-Change value, the reply status, the signal expected, and the event
// after the driver restarts the session to decline.
void tst_vpnSession::passwordChangeOnLogin_data()
{
    QTest::addColumn<QString>("policy");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("signal");
    QTest::addColumn<QString>("afterDecline");
    QTest::newRow("suggested with 200") << QStringLiteral("suggested") << 200 << QStringLiteral("credentialsChangeSuggested")
                                        << QStringLiteral("state:8");
    QTest::newRow("required with 200") << QStringLiteral("required") << 200 << QStringLiteral("credentialsChangeRequested")
                                       << QStringLiteral("state:8");
    QTest::newRow("suggested with 401") << QStringLiteral("suggested") << 401 << QStringLiteral("credentialsChangeSuggested")
                                        << QStringLiteral("stopped");
    QTest::newRow("required with 401") << QStringLiteral("required") << 401 << QStringLiteral("credentialsChangeRequested")
                                       << QStringLiteral("stopped");
    // The policy is matched case-sensitively: "Suggested" asks nothing and the login proceeds to
    // state 8.
    QTest::newRow("Suggested is not a policy") << QStringLiteral("Suggested") << 200 << QString() << QString();
}

void tst_vpnSession::passwordChangeOnLogin()
{
    QFETCH(QString, policy);
    QFETCH(int, status);
    QFETCH(QString, signal);
    QFETCH(QString, afterDecline);
    gatewayProcess gateway;
    // "request": 2 applies the rule to the second request, the credentials POST; the first is the
    // GET.
    const QString rule = QStringLiteral("{\"path\": \"/kv_login_and_cln_tunnels\", \"request\": 2, %1"
                                        "\"headers\": [[\"X-KV-Password-Change\", \"%2\"]]}")
                             .arg(status == 401 ? QStringLiteral("\"status\": 401, ") : QString(), policy);
    QVERIFY(gateway.start(mPkiDir, {}, scenario(rule)));
    vpnSession* session = newSession(gateway.url());
    sessionRecorder recorder(session);
    QVERIFY(startAndSignIn(session, recorder));
    if (signal.isEmpty()) {
        QVERIFY(recorder.waitFor(QStringLiteral("state:8")));
    } else {
        QVERIFY(recorder.waitFor(signal));
        // State 6 is entered before the signal.
        QCOMPARE(recorder.events(), (QStringList{QStringLiteral("state:1"), QStringLiteral("state:6"), signal}));
        // The user declines (or cannot be asked): the driver starts the session again.
        recorder.clear();
        // With status 200 the restart continues to the tunnels; with 401 it stops the session.
        session->start();
        QVERIFY(recorder.waitFor(afterDecline));
        if (afterDecline == QLatin1String("stopped")) {
            QVERIFY(waitStopped(recorder));
            QVERIFY(mLog->contains(QStringLiteral("VPN session termination requested while awaiting input for password change from user. VPN session closed.")));
            return;
        }
    }
    recorder.clear();
    stopWithTunnels(session);
    QVERIFY(waitStopped(recorder));
}

// Columns: the error code on a 401 reply to the change, the line logged, and the error recorded,
// -1 for an accepted change.
void tst_vpnSession::passwordChangeRefused_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("error");
    QTest::newRow("3") << QStringLiteral("3") << QStringLiteral("Gateway refused password change proposal. Contact your administrator.")
                       << int(vpnSession::PasswordChangeError);
    QTest::newRow("9") << QStringLiteral("9") << QStringLiteral("Gateway refused password change proposal. Unacceptable new password.")
                       << int(vpnSession::PasswordChangeNewPasswordIncorrectError);
    QTest::newRow("2") << QStringLiteral("2") << QStringLiteral("Gateway refused password change proposal. Wrong current password.")
                       << int(vpnSession::PasswordChangeOldPasswordIncorrectError);
    QTest::newRow("7") << QStringLiteral("7") << QStringLiteral("Gateway refused password change proposal. Unknown error.")
                       << int(vpnSession::PasswordChangeUnspecifiedError);
    // With no code header the reason is unknown, as with code 7.
    QTest::newRow("absent") << QString() << QStringLiteral("Gateway refused password change proposal. Unknown error.")
                            << int(vpnSession::PasswordChangeUnspecifiedError);
    // "ok" adds no rule, so the change gets the gateway process's normal answer and the session
    // closes after a success.
    QTest::newRow("accepted") << QStringLiteral("ok") << QStringLiteral("Password changed successfully. VPN session closed.") << -1;
}

void tst_vpnSession::passwordChangeRefused()
{
    QFETCH(QString, code);
    QFETCH(QString, line);
    QFETCH(int, error);
    gatewayProcess gateway;
    QString rule = QStringLiteral("{\"path\": \"/kv_login_and_cln_tunnels\", \"request\": 2, "
                                  "\"headers\": [[\"X-KV-Password-Change\", \"required\"]]}");
    // A refusal adds a second rule for the change path: 401, with the code header only when a code
    // is given.
    if (error >= 0) {
        rule += QStringLiteral(", {\"path\": \"/kv_change_password\", \"status\": 401");
        if (!code.isEmpty())
            rule += QStringLiteral(", \"headers\": [[\"X-KV-Auth-Error-Code\", \"%1\"]]").arg(code);
        rule += QLatin1Char('}');
    }
    QVERIFY(gateway.start(mPkiDir, {}, scenario(rule)));
    vpnSession* session = newSession(gateway.url());
    sessionRecorder recorder(session);
    QVERIFY(startAndSignIn(session, recorder));
    QVERIFY(recorder.waitFor(QStringLiteral("credentialsChangeRequested")));
    recorder.clear();
    // The change takes the session through state 15 and ends it either way.
    session->setNewPassword(QStringLiteral("user"), QStringLiteral("password"), QStringLiteral("n&w pw"));
    QVERIFY(waitStopped(recorder));
    QVERIFY2(mLog->contains(line), qPrintable(line));
    if (error >= 0) {
        QCOMPARE(recorder.events(), (QStringList{QStringLiteral("state:15"), QStringLiteral("credentialsChangeFailed"),
                                                 QStringLiteral("stopped"), QStringLiteral("state:0")}));
        // A refusal records its specific error and then PasswordChangeUnspecifiedError.
        QCOMPARE(session->getErrors(), (QList<vpnSession::vpnSessionError>{vpnSession::vpnSessionError(error),
                                                                           vpnSession::PasswordChangeUnspecifiedError}));
        QVERIFY(mLog->contains(QStringLiteral("Unexpected status code on ChangePasswordTransaction stage. VPN session closed.")));
    } else {
        QCOMPARE(recorder.events(), (QStringList{QStringLiteral("state:15"), QStringLiteral("stopped"), QStringLiteral("state:0")}));
    }
    const QByteArray request = gateway.requests().last();
    QVERIFY(request.startsWith("POST /kv_change_password HTTP/1.0\r\n"));
    // The new password is sent twice, as newpassword and newpasswordconfirmation, each
    // form-encoded.
    QCOMPARE(body(request), QByteArray("username=user&oldpassword=password&newpassword=n%26w%20pw&newpasswordconfirmation=n%26w%20pw"));
    QVERIFY(headerValue(request, "Cookie").startsWith("nginxauth="));
}

void tst_vpnSession::refreshAndLogout()
{
    gatewayProcess gateway;
    QVERIFY(gateway.start(mPkiDir));
    vpnSession* session = newSession(gateway.url());
    sessionRecorder recorder(session);
    QVERIFY(loginToTunnels(session, recorder));
    dynamicTunnel* first = session->mDynamicTunnels.first();
    const QString firstId = session->mSessionId;
    // An error added by hand shows that refresh() empties the list at once, before any reply.
    session->mErrors.append(vpnSession::GatewayTransactionError);
    recorder.clear();
    session->refresh();
    QVERIFY(session->getErrors().isEmpty());
    QVERIFY(recorder.waitFor(QStringLiteral("state:14")));
    // The refresh goes through state 13 and ends at 14.
    QCOMPARE(recorder.events().first(), QStringLiteral("state:13"));
    // The refresh brings a new cookie and so a new session id.
    QVERIFY(mLog->contains(QStringLiteral("Current SessionId changed to ") + session->mSessionId));
    QVERIFY(session->mSessionId != firstId);
    QVERIFY(mLog->contains(QStringLiteral("Refreshed gateway config parsed successfully")));
    // Same "RemoteURI": the tunnel is restarted in place.
    QCOMPARE(session->mDynamicTunnels.size(), 1);
    QCOMPARE(session->mDynamicTunnels.first(), first);
    QByteArray refresh;
    for (const QByteArray& request : gateway.requests()) {
        if (request.startsWith("GET /kv_refresh_tunnel_session HTTP/1.0\r\n"))
            refresh = request;
    }
    QVERIFY(!refresh.isEmpty());
    // The refresh is a GET carrying the cookie.
    QVERIFY(headerValue(refresh, "Cookie").startsWith("nginxauth="));

    recorder.clear();
    stopWithTunnels(session);
    QVERIFY(waitStopped(recorder));
    QCOMPARE(recorder.events().last(), QStringLiteral("state:0"));
    // The logout passes through state 11 on the way to 0.
    QVERIFY(recorder.events().contains(QStringLiteral("state:11")));
    QVERIFY(gateway.requestLines().contains(QByteArray("GET /kv_tunnel_logout HTTP/1.0")));
    // The session tells nothing more after its end.
    session->stop();
    // A second stop only logs; no second stopped event follows.
    QVERIFY(mLog->contains(QStringLiteral("VPN session already in offline state. Unable to close it again.")));
    QCOMPARE(recorder.count(QStringLiteral("stopped")), 1);
}

// Each row runs one exchange against one rule, then checks the log lines, the recorded errors and
// the cookie left.
void tst_vpnSession::replyCases_data()
{
    QTest::addColumn<QString>("setup");      // login, refresh or logout
    QTest::addColumn<QString>("rule");       // the scenario rule for that exchange
    QTest::addColumn<QString>("until");      // the event that ends the exchange
    QTest::addColumn<QStringList>("lines");  // in this order
    QTest::addColumn<QList<int>>("errors");
    QTest::addColumn<QByteArray>("cookie");  // the session cookie's value afterwards

    const QString login = QStringLiteral("{\"path\": \"/kv_login_and_cln_tunnels\", \"request\": 2, ");
    // Three cookies: the last with the exact lower-case name wins ("second"), the upper-case name
    // counts as another cookie, and the session id comes from "second".
    QTest::newRow("last nginxauth wins, name case matters")
        << "login"
        << login + "\"status\": 200, \"configBody\": true, \"headers\": [[\"Set-Cookie\", \"nginxauth=first; path=/\"],"
                   "[\"Set-Cookie\", \"NGINXAUTH=upper\"], [\"Set-Cookie\", \"nginxauth=second; path=/; secure\"]]}"
        << "state:8" << QStringList{QStringLiteral("Current SessionId is ") + QString::fromLatin1(vpnSession::computeSessionId("second"))}
        << QList<int>{} << QByteArray("second");
    // Success without a cookie ends the session with only ConnectionCanceledError.
    QTest::newRow("200 without cookie")
        << "login" << login + "\"status\": 200, \"configBody\": true}" << "stopped"
        << QStringList{QStringLiteral("No auth cookie found. VPN session closed.")} << QList<int>{int(vpnSession::ConnectionCanceledError)}
        << QByteArray();
    // "otp" in lower case is no known type while "OTP" passes in later rows, so the type is
    // compared case-sensitively; the cookie from the 302 reply is kept.
    QTest::newRow("302 extra auth of unknown type")
        << "login"
        << login + "\"status\": 302, \"headers\": [[\"Set-Cookie\", \"nginxauth=p\"], [\"X-KV-Extra-auth-type\", \"otp\"], [\"Location\", \"/kv_extra_auth\"]]}"
        << "stopped" << QStringList{QStringLiteral("Requested extra authentication of unknown type.")}
        << QList<int>{int(vpnSession::GatewayTransactionError), int(vpnSession::ConnectionCanceledError)} << QByteArray("p");
    // A redirect needs both the type and the Location header.
    QTest::newRow("302 without Location")
        << "login" << login + "\"status\": 302, \"headers\": [[\"Set-Cookie\", \"nginxauth=p\"], [\"X-KV-Extra-auth-type\", \"OTP\"]]}"
        << "stopped"
        << QStringList{QStringLiteral("Operation with gateway failed with error as redirect reply does not contain headers for extra auth")}
        << QList<int>{int(vpnSession::GatewayTransactionError), int(vpnSession::ConnectionCanceledError)} << QByteArray("p");
    // Location must be a path on the gateway; an absolute URL elsewhere is refused.
    QTest::newRow("302 to a location that is no path")
        << "login"
        << login + "\"status\": 302, \"headers\": [[\"Set-Cookie\", \"nginxauth=p\"], [\"X-KV-Extra-auth-type\", \"OTP\"], [\"Location\", \"http://elsewhere.test/x\"]]}"
        << "stopped" << QStringList{QStringLiteral("Gateway sent an unusable extra authentication location. VPN session closed.")}
        << QList<int>{int(vpnSession::GatewayTransactionError), int(vpnSession::ConnectionCanceledError)} << QByteArray("p");
    // 204 is not a reply the login handles.
    QTest::newRow("unused status")
        << "login" << login + "\"status\": 204, \"headers\": [[\"Set-Cookie\", \"nginxauth=p\"]]}" << "stopped"
        << QStringList{QStringLiteral("Operation with gateway failed with unused HTTP reply received in Login or ExtraAuth phase.")}
        << QList<int>{int(vpnSession::GatewayTransactionError), int(vpnSession::ConnectionCanceledError)} << QByteArray("p");
    // The message is percent-decoded and its control characters removed: CR, LF and ESC go, "[2J"
    // stays, so the text cannot start a new log line.
    QTest::newRow("error message without control characters")
        << "login"
        << login + "\"status\": 401, \"headers\": [[\"X-KV-Auth-Error-Msg\", \"Bad%0D%0AMMM d 00:00:00.000 Critical  forged%1B[2J\"]]}"
        << "credentialsRequested"
        << QStringList{QStringLiteral("Gateway attached additional error message:\nBadMMM d 00:00:00.000 Critical  forged[2J")}
        << QList<int>{} << QByteArray();
    // 400 asks for a certificate, which only the login may do; the cookie stays "abc".
    QTest::newRow("refresh 400")
        << "refresh" << "{\"path\": \"/kv_refresh_tunnel_session\", \"status\": 400}" << "stopped"
        << QStringList{QStringLiteral("Operation with gateway failed with certificate request in phase other than login."),
                       QStringLiteral("Unexpected status code on RefreshTransaction stage. VPN session closed."),
                       QStringLiteral("VPN session termination requested.")}
        << QList<int>{int(vpnSession::CertificateCredentialsNeededOnWrongPhaseError)} << QByteArray("abc");
    // The same cookie back: the session id does not change, so no SessionId line is logged
    // (checked below).
    QTest::newRow("refresh with the same cookie")
        << "refresh"
        << "{\"path\": \"/kv_refresh_tunnel_session\", \"status\": 200, \"configBody\": true, \"headers\": [[\"Set-Cookie\", \"nginxauth=abc; path=/\"]]}"
        << "state:14" << QStringList{QStringLiteral("Refreshed gateway config parsed successfully")} << QList<int>{}
        << QByteArray("abc");
    // A failed logout is logged but records no error.
    QTest::newRow("logout 500")
        << "logout" << "{\"path\": \"/kv_tunnel_logout\", \"status\": 500}" << "stopped"
        << QStringList{QStringLiteral("Unexpected status code on LogoutTransaction stage. VPN session probably not closed clearly.")}
        << QList<int>{} << QByteArray("abc");
}

void tst_vpnSession::replyCases()
{
    QFETCH(QString, setup);
    QFETCH(QString, rule);
    QFETCH(QString, until);
    QFETCH(QStringList, lines);
    QFETCH(QList<int>, errors);
    QFETCH(QByteArray, cookie);
    gatewayProcess gateway;
    QVERIFY(gateway.start(mPkiDir, {}, scenario(rule)));
    vpnSession* session = newSession(gateway.url());
    sessionRecorder recorder(session);
    if (setup == QLatin1String("login")) {
        QVERIFY(startAndSignIn(session, recorder));
    } else {
        // Parsed from a header so the cookie carries a path, as one from a reply would.
        session->mAuthCookie = QNetworkCookie::parseCookies("nginxauth=abc; path=/").first();
        // Online with a cookie, as after a login, so refresh() or stop() sends its exchange at
        // once.
        setState(session, vpnSession::Online);
        if (setup == QLatin1String("refresh"))
            session->refresh();
        else
            session->stop();
    }
    QVERIFY(recorder.waitFor(until));
    const QString missing = firstMissingInOrder(mLog->texts(), lines);
    QVERIFY2(missing.isEmpty(), qPrintable(QStringLiteral("missing or out of order: ") + missing));
    QList<int> got;
    for (vpnSession::vpnSessionError error : session->getErrors())
        got.append(int(error));
    QCOMPARE(got, errors);
    QCOMPARE(session->mAuthCookie.value(), cookie);
    if (setup == QLatin1String("refresh") && until == QLatin1String("state:14"))
        QVERIFY(mLog->texts().filter(QStringLiteral("Current SessionId")).isEmpty());
    // Rows that stop check the single stop; a row left waiting for credentials is deleted by
    // cleanup; the rest are online and stopped with their tunnels.
    if (until == QLatin1String("stopped")) {
        QVERIFY(waitStopped(recorder));
    } else if (until != QLatin1String("credentialsRequested")) {
        stopWithTunnels(session);
        QVERIFY(waitStopped(recorder));
    }
}

// The generated gateway certificate is not GOST-based, so with GOST required the session stops
// before any credentials request.
void tst_vpnSession::gostRequired()
{
    gatewayProcess gateway;
    QVERIFY(gateway.start(mPkiDir));
    vpnSession* session = newSession(gateway.url());
    session->setRequireGOST(true);
    sessionRecorder recorder(session);
    session->start();
    QVERIFY(waitStopped(recorder));
    QVERIFY(mLog->contains(QStringLiteral("GOST based communication required but peer gateway using non GOST certificate.")));
    QCOMPARE(session->getErrors().first(), vpnSession::GostRequiredError);
    QVERIFY(!recorder.events().contains(QStringLiteral("credentialsRequested")));
}

// Columns: the exchange, the failure kind, the lines in order, the error recorded, and whether a
// refresh is scheduled instead of the end.
void tst_vpnSession::failures_data()
{
    QTest::addColumn<int>("exchange");  // vpnSession::transactionType
    QTest::addColumn<QString>("kind");  // refused, timeout, untrusted, protocol
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<int>("error");
    QTest::addColumn<bool>("retried");  // a refresh scheduled instead of the end

    const QString refused = QStringLiteral("Connection with gateway refused.");
    const QString untrusted = QStringLiteral("SSL handshake with gateway failed as peer untrusted.");
    const QString protocol = QStringLiteral("Operation with gateway failed with error.");
    // failed is the exchange's closing line, empty for refresh, whose lines depend on the kind.
    struct exchange { int type; const char* name; QString failed; QString timedOut; int timeoutError; };
    const QList<exchange> exchanges{
        {vpnSession::LoginTransaction, "login", QStringLiteral("Unable to login to remote gate. VPN session closed."),
         QStringLiteral("Unable to login to remote gate in a reasonable time. Stopping VPN connection."), vpnSession::GatewayLoginTimeoutError},
        {vpnSession::ExtraAuthTransaction, "extra auth", QStringLiteral("Unable to perform extra authentication on remote gate. VPN session closed."),
         QStringLiteral("Unable to perform extra authentication in a reasonable time. Stopping VPN connection."), vpnSession::GatewayLoginTimeoutError},
        {vpnSession::LogoutTransaction, "logout", QStringLiteral("Unable to correctly logout from remote gate. VPN session closed."),
         QStringLiteral("Unable to correctly logout from remote gate in a reasonable time. Stopping VPN connection."), vpnSession::GatewayLogoutTimeoutError},
        {vpnSession::ChangePasswordTransaction, "password change", QStringLiteral("Unable to change password on remote gate. VPN session closed."),
         QStringLiteral("Unable to change password on remote gate in a reasonable time. Stopping VPN connection."), vpnSession::GatewayChangingPasswordTimeoutError},
        {vpnSession::RefreshTransaction, "refresh", QString(), QStringLiteral("Unable to refresh config from remote gate in a reasonable time."),
         vpnSession::GatewayRefreshTimeoutError},
    };
    // Five exchanges times four kinds make twenty rows; only refresh with refused or timeout is
    // retried.
    for (const exchange& e : exchanges) {
        const bool refresh = e.type == vpnSession::RefreshTransaction;
        const QString againRefresh = QStringLiteral("Unable to refresh config from remote gate.");
        const QString noMeaning = QStringLiteral("Unable to refresh config from remote gate. Followup refreshing has no meaning.");
        QTest::addRow("%s refused", e.name) << e.type << QStringLiteral("refused")
                                            << QStringList{refused, refresh ? againRefresh : e.failed}
                                            << int(vpnSession::ConnectionRefusedError) << refresh;
        QTest::addRow("%s timeout", e.name) << e.type << QStringLiteral("timeout") << QStringList{e.timedOut} << e.timeoutError
                                            << refresh;
        // An untrusted peer or a protocol error ends even a refresh, with "Followup refreshing has
        // no meaning".
        QTest::addRow("%s untrusted", e.name) << e.type << QStringLiteral("untrusted")
                                              << QStringList{untrusted, refresh ? noMeaning : e.failed}
                                              << int(vpnSession::ConnectionSslPeerUntrustedError) << false;
        QTest::addRow("%s protocol", e.name) << e.type << QStringLiteral("protocol")
                                             << QStringList{protocol, refresh ? noMeaning : e.failed}
                                             << int(vpnSession::GatewayTransactionError) << false;
    }
}

void tst_vpnSession::failures()
{
    QFETCH(int, exchange);
    QFETCH(QString, kind);
    QFETCH(QStringList, lines);
    QFETCH(int, error);
    QFETCH(bool, retried);

    gatewayProcess gateway;
    QUrl url;
    // Refused: nothing listens on the port.
    if (kind == QLatin1String("refused")) {
        url = QUrl(QStringLiteral("https://127.0.0.1:%1").arg(closedPort()));
    } else if (kind == QLatin1String("untrusted")) {
        // The gateway presents its certificate without the intermediate CA: no path to the root.
        QVERIFY(gateway.start(mPkiDir, {}, {}, QStringLiteral("gateway.pem"), QStringLiteral("gateway.key"), false));
        // Untrusted: gateway.pem served without its intermediate CA.
        url = gateway.url();
    } else {
        // Timeout: the gateway stays silent; protocol: a reply whose status "2x0" is not a number.
        const QString action = kind == QLatin1String("timeout")
            ? QStringLiteral("\"action\": \"silent\"")
            : QStringLiteral("\"raw\": \"HTTP/1.1 2x0 OK\\r\\nContent-Length: 0\\r\\n\\r\\n\"");
        QVERIFY(gateway.start(mPkiDir, {}, scenario(QStringLiteral("{%1}").arg(action))));
        url = gateway.url();
    }
    // 800 ms makes the silent gateway time out quickly.
    vpnSession* session = newSession(url, kind == QLatin1String("timeout") ? 800 : 15000);
    // A 60 s interval keeps a scheduled retry from running during the test; only the timer and the
    // count are checked.
    session->mRefreshInterval = 60000;
    sessionRecorder recorder(session);
    // Cookie, extra auth location and OTP are preset so each exchange can be sent straight from a
    // forced state.
    session->mAuthCookie = QNetworkCookie("nginxauth", "0123456789");
    session->mExtraAuthLocation = "/kv_extra_auth";
    session->mOTP = QStringLiteral("111111");
    switch (exchange) {
    case vpnSession::LoginTransaction:
        session->start();
        break;
    case vpnSession::ExtraAuthTransaction:
        setState(session, vpnSession::AwaitingOTP);
        session->extraAuth();
        break;
    case vpnSession::LogoutTransaction:
        setState(session, vpnSession::Online);
        session->stop();
        break;
    case vpnSession::ChangePasswordTransaction:
        setState(session, vpnSession::AwaitingNewPassword);
        session->setNewPassword(QStringLiteral("u"), QStringLiteral("o"), QStringLiteral("n"));
        break;
    case vpnSession::RefreshTransaction:
        setState(session, vpnSession::RestoringSession);
        session->refresh();
        break;
    }
    // A retry means state 12 with the reconnect timer running and one attempt counted.
    if (retried) {
        QVERIFY(recorder.waitFor(QStringLiteral("state:12"), 15000));
        QVERIFY(session->mReconnectTimer->isActive());
        QCOMPARE(session->mRefreshCount, quint8(1));
    } else {
        QVERIFY(waitStopped(recorder, 20000));
    }
    const QString missing = firstMissingInOrder(mLog->texts(), lines);
    QVERIFY2(missing.isEmpty(), qPrintable(QStringLiteral("missing or out of order: ") + missing));
    QVERIFY(session->getErrors().contains(vpnSession::vpnSessionError(error)));
    if (kind == QLatin1String("untrusted")) {
        // No HTTP byte reaches a gateway that is not trusted.
        QVERIFY(gateway.requests().isEmpty());
        // The handler marks the peer as one whose certificate cannot be verified.
        QVERIFY(session->mHttpsConnectionsHandler->property("PeerCertificateCantBeVerified").isValid());
    }
}

// Each state with the line stop() logs there: already offline (0), already stopping (10, 11),
// closed on the spot while waiting or exchanging (1 to 7, 15), and the plain termination (8, 9, 12
// to 14), which ends with a logout.
void tst_vpnSession::stopFromEveryState_data()
{
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("line");
    const QString awaiting = QStringLiteral("VPN session termination requested while ");
    QTest::newRow("0") << 0 << QStringLiteral("VPN session already in offline state. Unable to close it again.");
    QTest::newRow("1") << 1 << awaiting + QStringLiteral("gate login in progress. VPN session closed.");
    QTest::newRow("2") << 2 << awaiting + QStringLiteral("awaiting credentials input from user. VPN session closed.");
    QTest::newRow("3") << 3 << awaiting + QStringLiteral("awaiting certificate choosing from user. VPN session closed.");
    QTest::newRow("4") << 4 << awaiting + QStringLiteral("awaiting decision on CRL error from user. VPN session closed.");
    QTest::newRow("5") << 5 << awaiting + QStringLiteral("awaiting OTP input from user. VPN session closed.");
    QTest::newRow("6") << 6 << awaiting + QStringLiteral("awaiting input for password change from user. VPN session closed.");
    QTest::newRow("7") << 7 << awaiting + QStringLiteral("extra authorization with gate in progress. VPN session closed.");
    QTest::newRow("8") << 8 << QStringLiteral("VPN session termination requested.");
    QTest::newRow("9") << 9 << QStringLiteral("VPN session termination requested.");
    QTest::newRow("10") << 10 << QStringLiteral("VPN session already stopping. Ignoring.");
    QTest::newRow("11") << 11 << QStringLiteral("VPN session already stopping. Ignoring.");
    QTest::newRow("12") << 12 << QStringLiteral("VPN session termination requested.");
    QTest::newRow("13") << 13 << QStringLiteral("VPN session termination requested.");
    QTest::newRow("14") << 14 << QStringLiteral("VPN session termination requested.");
    QTest::newRow("15") << 15 << awaiting + QStringLiteral("password change is in progress. VPN session closed.");
}

void tst_vpnSession::stopFromEveryState()
{
    QFETCH(int, state);
    QFETCH(QString, line);
    // Every exchange in the scenario stays silent, so the session remains in its state; the logout
    // is answered after 300 ms. The login rule targets request 2, the credentials POST, except for
    // state 10, where request 3 lets the login complete.
    gatewayProcess gateway;
    // Exchanges under way stay under way until the stop.
    QVERIFY(gateway.start(mPkiDir, {},
                          scenario(QStringLiteral("{\"path\": \"/kv_login_and_cln_tunnels\", \"request\": %1, \"action\": \"silent\"},"
                                                  "{\"path\": \"/kv_extra_auth\", \"action\": \"silent\"},"
                                                  "{\"path\": \"/kv_change_password\", \"action\": \"silent\"},"
                                                  "{\"path\": \"/kv_refresh_tunnel_session\", \"action\": \"silent\"},"
                                                  "{\"path\": \"/kv_tunnel_logout\", \"delayMs\": 300}").arg(state == 10 ? 3 : 2))));
    vpnSession* session = newSession(gateway.url());
    sessionRecorder recorder(session);
    session->mAuthCookie = QNetworkCookie("nginxauth", "0123456789");
    session->mExtraAuthLocation = "/kv_extra_auth";
    // How each state is reached; the default case forces it directly.
    switch (state) {
    case 0:
        break;
    // The credentials POST hits the silent rule and stays under way.
    case 1:
        QVERIFY(startAndSignIn(session, recorder));
        QTest::qWait(200);
        break;
    // The extra auth goes to the silent path, leaving state 7.
    case 7:
        session->setOTPAuth(QStringLiteral("1"));
        QTest::qWait(200);
        break;
    case 15:
        session->setNewPassword(QStringLiteral("u"), QStringLiteral("o"), QStringLiteral("n"));
        QTest::qWait(200);
        break;
    case 13:
        session->refresh();
        QTest::qWait(200);
        break;
    // Online with a 60 s interval: the refresh waits on the timer.
    case 12:
        setState(session, vpnSession::Online);
        session->mRefreshInterval = 60000;
        session->scheduleRefresh();
        QVERIFY(session->mReconnectTimer->isActive());
        break;
    // After a full login, stop() waits in state 10 for the tunnel.
    case 10:
        QVERIFY(loginToTunnels(session, recorder));
        session->stop();
        QCOMPARE(int(session->getVPNState()), 10);
        break;
    // logout() from Online sends the logout and waits for its answer.
    case 11:
        setState(session, vpnSession::Online);
        session->logout();
        break;
    default:
        setState(session, state);
        break;
    }
    QCOMPARE(int(session->getVPNState()), state);
    mLog->clear();
    recorder.clear();
    // The stop under test; log and events were cleared first so only its effects count.
    session->stop();
    QVERIFY2(mLog->contains(line), qPrintable(mLog->texts().join(QLatin1Char('\n'))));
    // Ending the tunnels lets the logout follow.
    if (state == 10) {
        // The tunnel ends as a closed tunnel does; its end brings the logout.
        for (dynamicTunnel* child : session->findChildren<dynamicTunnel*>())
            delete child;
    }
    // From Offline the stop changes nothing and emits nothing.
    if (state == 0) {
        QTest::qWait(100);
        QVERIFY(recorder.events().isEmpty());
        return;
    }
    QVERIFY(waitStopped(recorder, 20000));
    // Exactly one line, even though the stop completes asynchronously.
    QCOMPARE(mLog->count(line), 1);
    QCOMPARE(recorder.events().last(), QStringLiteral("state:0"));
    // A pending refresh is cancelled.
    if (state == 12)
        QVERIFY(!session->mReconnectTimer->isActive());
    if (state == 13)
        QVERIFY(mLog->contains(QStringLiteral("Config refreshing from remote gate canceled. Stopping vpn session.")));
    if (state == 1) {
        QVERIFY(mLog->contains(QStringLiteral("Login to remote gate canceled. VPN session closed.")));
        QCOMPARE(session->getErrors().last(), vpnSession::ConnectionCanceledError);
    }
    // Every stop from 8 to 14 ends with the logout as the last request.
    if (state >= 8 && state <= 14) {
        QVERIFY(!gateway.requestLines().isEmpty());
        QCOMPARE(gateway.requestLines().last(), QByteArray("GET /kv_tunnel_logout HTTP/1.0"));
    }
}

// Refresh scheduling with a 1000 ms interval: five attempts, the delay window of each, the stop at
// the sixth request, and the states and settings that schedule nothing.
void tst_vpnSession::refreshBackoff()
{
    vpnSession session(&mChannel);
    // On the stack, so mSession must not point at it for cleanup.
    mSession = nullptr;
    session.setGatewayUrl(QUrl(QStringLiteral("https://127.0.0.1:%1").arg(closedPort())));
    session.setRefreshInterval(1000);
    sessionRecorder recorder(&session);
    setState(&session, vpnSession::Online);
    const QRegularExpression line(QStringLiteral("^VPN session allowed (\\d+) attempts to refresh yet. Schedule refresh \\(in (\\d+)ms\\).$"));
    // Attempt n (from 0) leaves 5 - n attempts and waits in [n × 1000, (n + 1) × 1000) ms; the
    // third request, n = 2, logs 3 and waits 2000 to 2999 ms.
    for (int attempt = 0; attempt < 5; ++attempt) {
        mLog->clear();
        session.scheduleRefresh();
        QCOMPARE(int(session.getVPNState()), int(vpnSession::RestoringSession));
        QCOMPARE(session.mRefreshCount, quint8(attempt + 1));
        QRegularExpressionMatch match;
        for (const QString& text : mLog->texts()) {
            if (line.match(text).hasMatch())
                match = line.match(text);
        }
        QVERIFY(match.hasMatch());
        QCOMPARE(match.captured(1).toInt(), 5 - attempt);
        const int delay = match.captured(2).toInt();
        QVERIFY(delay >= attempt * 1000 && delay < (attempt + 1) * 1000);
        QCOMPARE(session.mReconnectTimer->interval(), delay);
        // While one is scheduled, another request changes nothing.
        session.scheduleRefresh();
        QCOMPARE(session.mRefreshCount, quint8(attempt + 1));
        // The timer is stopped and the state set as if the refresh had started, so the next
        // request schedules again.
        session.mReconnectTimer->stop();
        setState(&session, vpnSession::RefreshingConfig);
    }
    mLog->clear();
    recorder.clear();
    // The sixth request exceeds the limit and stops the session.
    session.scheduleRefresh();
    QVERIFY(mLog->contains(QStringLiteral("VPN session allowed attempts to refresh exceeded. Close VPN session.")));
    QVERIFY(mLog->contains(QStringLiteral("VPN session termination requested.")));
    // Its logout goes to a closed port, which ends the session.
    QVERIFY(recorder.waitFor(QStringLiteral("stopped")));

    // A stopping or stopped session schedules nothing.
    for (int state : {int(vpnSession::StoppingTunnels), int(vpnSession::LoggingOut), int(vpnSession::Offline)}) {
        // StoppingTunnels, LoggingOut and Offline keep their state and start no timer.
        vpnSession other(&mChannel);
        other.setGatewayUrl(QUrl(QStringLiteral("https://127.0.0.1:1")));
        setState(&other, state);
        other.scheduleRefresh();
        QCOMPARE(int(other.getVPNState()), state);
        QVERIFY(!other.mReconnectTimer->isActive());
    }

    // With no attempt allowed, the first request stops; with interval 0 the delay is 0.
    vpnSession none(&mChannel);
    // No attempt allowed: the first request stops the session, even from a waiting state.
    none.setGatewayUrl(QUrl(QStringLiteral("https://127.0.0.1:1")));
    none.setMaxRefreshCount(0);
    setState(&none, vpnSession::AwaitingCredentials);
    sessionRecorder noneRecorder(&none);
    none.scheduleRefresh();
    QCOMPARE(noneRecorder.count(QStringLiteral("stopped")), 1);
    vpnSession zero(&mChannel);
    // Interval 0: every window is [0, 0), so the delay is 0.
    zero.setGatewayUrl(QUrl(QStringLiteral("https://127.0.0.1:1")));
    zero.setRefreshInterval(0);
    setState(&zero, vpnSession::Online);
    zero.scheduleRefresh();
    QCOMPARE(zero.mReconnectTimer->interval(), 0);
    zero.mReconnectTimer->stop();
    setState(&zero, vpnSession::Offline);
}

void tst_vpnSession::refreshBackoffClamped()
{
    // The attempt counter is eight bits wide: a larger maximum ends at 255 attempts, no wrap.
    vpnSession session(&mChannel);
    // A maximum of 300 is more than eight bits hold: with the count at 254 the next attempt makes
    // it 255 and logs one attempt left.
    session.setGatewayUrl(QUrl(QStringLiteral("https://127.0.0.1:1")));
    session.setMaxRefreshCount(300);
    session.setRefreshInterval(0);
    session.mRefreshCount = 254;
    setState(&session, vpnSession::Online);
    session.scheduleRefresh();
    QCOMPARE(session.mRefreshCount, quint8(255));
    QVERIFY(mLog->contains(QStringLiteral("VPN session allowed 1 attempts to refresh yet. Schedule refresh (in 0ms).")));
    session.mReconnectTimer->stop();
    setState(&session, vpnSession::AwaitingOTP);
    sessionRecorder recorder(&session);
    // At 255 the next request stops instead of wrapping to 0.
    session.scheduleRefresh();
    QCOMPARE(session.mRefreshCount, quint8(255));
    QCOMPARE(recorder.count(QStringLiteral("stopped")), 1);
}

void tst_vpnSession::tlsErrorsWithProvider()
{
    // The provider's TLS backend reports an unchecked revocation status as error 12 with the
    // certificate; no such backend runs here, so its error lists are made up.
    const QSslCertificate gatewayCertificate = QSslCertificate::fromPath(mPkiDir + QStringLiteral("/gateway.pem")).first();
    const QSslCertificate other = QSslCertificate::fromPath(mPkiDir + QStringLiteral("/client-valid.pem")).first();
    // The certificate attached marks this as the revocation case; the same code without one is an
    // ordinary handshake error.
    const QSslError unchecked(QSslError::UnableToVerifyFirstCertificate, gatewayCertificate);

    // Calls the TLS handlers directly; no connection is made.
    vpnSession session(&mChannel);
    mSession = nullptr;
    session.mCspStorageOverride = true;
    session.setGatewayUrl(QUrl(QStringLiteral("https://127.0.0.1:%1").arg(closedPort())));
    sessionRecorder recorder(&session);

    // Tolerated for every certificate: the security warning, one stateUpdated per error.
    session.setIgnoreAllCrlErrors(true);
    // Two tolerated errors: two warning lines and two stateUpdated events, the state still 0.
    session.onHttpsConnectionSslErrors({unchecked, unchecked});
    QVERIFY(session.hasSecurityWarning());
    QCOMPARE(recorder.count(QStringLiteral("state:0")), 2);
    QCOMPARE(mLog->count(QStringLiteral("VPN session without active transaction unable to check revocation status for peer certificate")), 2);
    QVERIFY(!session.mHttpsConnectionsHandler->property("PeerCertificateCrlError").isValid());

    // Not tolerated: the mark, and the failed login asks for a decision.
    session.setIgnoreAllCrlErrors(false);
    recorder.clear();
    // Only the first error is the revocation case; the second is logged once as a handshake error,
    // and nothing is emitted.
    session.onHttpsConnectionSslErrors({unchecked, QSslError(QSslError::UnableToVerifyFirstCertificate)});
    QVERIFY(recorder.events().isEmpty());
    QVERIFY(session.mHttpsConnectionsHandler->property("PeerCertificateCrlError").isValid());
    QVERIFY(mLog->contains(QStringLiteral("VPN session without active transaction unable to check revocation status")));
    QVERIFY(mLog->texts().filter(QStringLiteral("VPN session without active transaction SSL handshake error: ")).size() == 1);
    setState(&session, vpnSession::LoggingIn);
    // With the mark set, a handshake failure during LoggingIn (no transaction given) asks the
    // user: state 4 and crlDecisionRequested, no error recorded.
    session.onHttpsTransactionFailed(nullptr, QAbstractSocket::SslHandshakeFailedError);
    QCOMPARE(recorder.events(), (QStringList{QStringLiteral("state:4"), QStringLiteral("crlDecisionRequested")}));
    QVERIFY(mLog->contains(QStringLiteral("SSL handshake with gateway failed as result of CRL error during Login stage. Decision needed.")));
    QVERIFY(session.getErrors().isEmpty());

    // The user accepts this certificate: the next handshake tolerates it (and only it).
    session.addCertToIgnoreCrlErrors(gatewayCertificate.digest(QCryptographicHash::Sha1));
    // The certificate is named by its SHA-1 digest; adding it restarts the login, hence the
    // state:1 event below.
    QCOMPARE(int(session.getVPNState()), int(vpnSession::LoggingIn));
    mLog->clear();
    recorder.clear();
    session.onHttpsConnectionSslErrors({QSslError(QSslError::UnableToVerifyFirstCertificate, other), unchecked});
    QCOMPARE(mLog->count(QStringLiteral("VPN session LoginTransaction unable to check revocation status for peer certificate")), 2);
    QCOMPARE(recorder.events(), QStringList{QStringLiteral("state:1")});
    // (That login goes to a closed port.)
    QVERIFY(recorder.waitFor(QStringLiteral("stopped")));

    // Elsewhere than in the login the same failure is a plain handshake failure.
    setState(&session, vpnSession::RestoringSession);
    mLog->clear();
    session.mErrors.clear();
    // Outside the login the CRL mark leads to ConnectionSslHandshakeError, not a decision.
    session.onHttpsTransactionFailed(nullptr, QAbstractSocket::SslHandshakeFailedError);
    QVERIFY(mLog->contains(QStringLiteral("SSL handshake with gateway failed as result of CRL error on stage other than Login.")));
    QCOMPARE(session.getErrors().first(), vpnSession::ConnectionSslHandshakeError);

    // A revoked certificate is never tolerated, and errors outside the known codes are left alone.
    vpnSession strict(&mChannel);
    // Ignoring all CRL errors does not cover a revoked certificate; NoSslSupport and NoError are
    // not revocation codes.
    strict.mCspStorageOverride = true;
    strict.setGatewayUrl(QUrl(QStringLiteral("https://127.0.0.1:1")));
    strict.setIgnoreAllCrlErrors(true);
    mLog->clear();
    strict.onHttpsConnectionSslErrors({QSslError(QSslError::CertificateRevoked, gatewayCertificate),
                                       QSslError(QSslError::NoSslSupport), QSslError(QSslError::NoError)});
    QVERIFY(!strict.hasSecurityWarning());
    // One general handshake error line in all.
    QCOMPARE(mLog->texts().filter(QStringLiteral("SSL handshake error: ")).size(), 1);
}

// Both rows fail the host name check: a client certificate served as localhost, the root CA served
// as 127.0.0.1.
void tst_vpnSession::tlsUntrustedGateway_data()
{
    QTest::addColumn<QString>("cert");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("error");
    QTest::newRow("host name mismatch") << QStringLiteral("client-valid.pem") << QStringLiteral("client-valid.key")
                                        << QStringLiteral("localhost")
                                        << QStringLiteral("The host name did not match any of the valid hosts for this certificate");
    QTest::newRow("CA certificate as gateway") << QStringLiteral("root-ca.pem") << QStringLiteral("root-ca.key") << QStringLiteral("127.0.0.1")
                                 << QStringLiteral("The host name did not match any of the valid hosts for this certificate");
}

void tst_vpnSession::tlsUntrustedGateway()
{
    QFETCH(QString, cert);
    QFETCH(QString, key);
    QFETCH(QString, host);
    QFETCH(QString, error);
    gatewayProcess gateway;
    QVERIFY(gateway.start(mPkiDir, {}, {}, cert, key));
    // The URL uses the row's host, which the served certificate does not name.
    vpnSession* session = newSession(gateway.url(host));
    sessionRecorder recorder(session);
    session->start();
    QVERIFY(waitStopped(recorder));
    QVERIFY2(mLog->contains(QStringLiteral("VPN session LoginTransaction SSL handshake error: ") + error),
             qPrintable(mLog->texts().join(QLatin1Char('\n'))));
    QVERIFY(mLog->contains(QStringLiteral("SSL handshake with gateway failed as peer untrusted.")));
    // No request reached the gateway.
    QVERIFY(gateway.requests().isEmpty());
    QVERIFY(!session->hasSecurityWarning());
    // The certificate the gateway showed is kept for the driver, with its chain logged.
    QVERIFY(!session->getPeerCertificate().isNull());
    QVERIFY(mLog->contains(QStringLiteral("Peer certificate chain:")));
}

// Deleting a session still waiting for an OTP runs the stop first: stopped and state 0 are
// emitted, and the termination line precedes "VPN session destroyed."
void tst_vpnSession::destroyWhileWaiting()
{
    vpnSession* session = newSession(QUrl(QStringLiteral("https://127.0.0.1:1")));
    setState(session, vpnSession::AwaitingOTP);
    sessionRecorder recorder(session);
    mLog->clear();
    // mSession turns null through the QPointer, so cleanup does not delete it again.
    delete session;
    QCOMPARE(recorder.events(), (QStringList{QStringLiteral("stopped"), QStringLiteral("state:0")}));
    const QStringList texts = mLog->texts();
    const int stopAt = texts.indexOf(QStringLiteral("VPN session termination requested while awaiting OTP input from user. VPN session closed."));
    const int goneAt = texts.indexOf(QStringLiteral("VPN session destroyed."));
    QVERIFY(stopAt >= 0);
    QVERIFY(goneAt > stopAt);
}

// The tunnel set built through createTunnels and refreshTunnels against a peer that never answers,
// so every tunnel stays opening until the test deletes it.
void tst_vpnSession::tunnelSetCreateAndRefresh()
{
    gatewayProcess silent;
    QString first;
    QString second;
    vpnSession* session = newTunnelSetSession(silent, first, second);
    QVERIFY(session);
    sessionRecorder recorder(session);
    QSignalSpy updated(session, &vpnSession::tunnelsUpdated);

    // Two entries: one tunnel, from the first.
    QVERIFY(session->createTunnels(configDocument({first, second})));
    // Only the first IPTunnels entry gets a tunnel; the map is keyed by RemoteURI.
    QCOMPARE(session->mDynamicTunnels.keys(), QStringList{first});
    QCOMPARE(session->findChildren<dynamicTunnel*>().size(), 1);
    // tunnelsUpdated fires once per build.
    QCOMPARE(updated.count(), 1);
    dynamicTunnel* running = session->mDynamicTunnels.value(first);

    // The same URI: restarted in place, the configuration replaced.
    setState(session, vpnSession::ReconnectingTunnels);
    // Same URI on refresh: the running tunnel stays and only the configuration is replaced.
    QVERIFY(session->refreshTunnels(configDocument({first}, 0, 0)));
    QCOMPARE(session->mDynamicTunnels.value(first), running);
    QCOMPARE(session->findChildren<dynamicTunnel*>().size(), 1);
    QCOMPARE(session->mGatewayConfig.mIPTunnels.size(), 1);
    // An empty body applies the current configuration again.
    QVERIFY(session->refreshTunnels(QByteArray()));
    QCOMPARE(session->mDynamicTunnels.value(first), running);

    // Another URI: a new tunnel; the old one no longer reports to the session.
    QPointer<dynamicTunnel> old = running;
    // A new URI replaces the tunnel; the old one moves to mDroppedTunnels.
    QVERIFY(session->refreshTunnels(configDocument({second})));
    QCOMPARE(session->mDynamicTunnels.keys(), QStringList{second});
    QVERIFY(session->mDynamicTunnels.value(second) != running);
    QVERIFY(session->mDroppedTunnels.contains(running));
    // disconnect returns false when no such connection exists, showing the dropped tunnel no
    // longer reaches onTunnelStatusChanged.
    QVERIFY(!QObject::disconnect(running, &tunnel::stateChanged, session, &vpnSession::onTunnelStatusChanged));

    // A document that does not validate changes nothing.
    QVERIFY(!session->refreshTunnels("{\"Version\": \"2\"}"));
    // The rejected document leaves both the tunnel and the stored configuration as they were.
    QCOMPARE(session->mDynamicTunnels.keys(), QStringList{second});
    QCOMPARE(session->mGatewayConfig.mIPTunnels.first().toObject().value("RemoteURI").toString(), second);

    // The stop waits only for the tunnel of the set, not for the dropped one.
    recorder.clear();
    dynamicTunnel* current = session->mDynamicTunnels.value(second);
    session->stop();
    QCOMPARE(int(session->getVPNState()), int(vpnSession::StoppingTunnels));
    // Deleting the current tunnel is its end; the session then logs out to a closed port and
    // stops.
    delete current;
    QVERIFY(recorder.waitFor(QStringLiteral("state:11")));
    QVERIFY(mLog->contains(QStringLiteral("All tunnels destroyed. VPN session performing logout.")));
    QVERIFY(waitStopped(recorder));
    // The dropped tunnel is the test's to delete; the QPointer covers one already gone.
    delete old.data();
}

void tst_vpnSession::tunnelLostBesideDroppedTunnel()
{
    // The tunnel of the set is lost while the one a refresh dropped is still closing: the session
    // ends with its logout instead of waiting for a tunnel that no longer reports to it.
    gatewayProcess silent;
    QString first;
    QString second;
    vpnSession* session = newTunnelSetSession(silent, first, second);
    QVERIFY(session);
    sessionRecorder recorder(session);
    QVERIFY(session->createTunnels(configDocument({first})));
    QPointer<dynamicTunnel> dropped = session->mDynamicTunnels.value(first);
    setState(session, vpnSession::Online);
    QVERIFY(session->refreshTunnels(configDocument({second})));
    QVERIFY(session->mDroppedTunnels.contains(dropped.data()));

    recorder.clear();
    // Losing the current tunnel while online: state 11 follows without state 10, the error is
    // DynamicTunnelClosedError, and the dropped tunnel still exists.
    delete session->mDynamicTunnels.value(second);
    QVERIFY(mLog->contains(QStringLiteral("Detected unexpectedly destroyed tunnel. Stopping VPN session.")));
    QVERIFY(!dropped.isNull());
    // The logout goes to a closed port, which ends the session.
    QVERIFY(waitStopped(recorder));
    QVERIFY(recorder.events().contains(QStringLiteral("state:11")));
    QVERIFY(!recorder.events().contains(QStringLiteral("state:10")));
    QCOMPARE(session->getErrors().first(), vpnSession::DynamicTunnelClosedError);
    delete dropped.data();
}

// The estimated end is local now plus the time left in the grant, measured from the gateway's time
// when known, otherwise from the grant start.
void tst_vpnSession::tunnelSetGrantWindow()
{
    vpnSession* session = newSession(QUrl(QStringLiteral("https://127.0.0.1:%1").arg(closedPort())));
    // A grant from an hour ago to seven hours ahead.
    const qint64 start = QDateTime::currentSecsSinceEpoch() - 3600;
    const qint64 end = start + 8 * 3600;
    const QString format = QStringLiteral("hh:mm:ss dd/MM/yy");

    // The gateway's own time is the reference when it is known.
    gatewayConfig config;
    QVERIFY(config.parseFromJSon(configDocument({QStringLiteral("wss://127.0.0.1:1/t")}, start, end)));
    // Gateway time one hour before the grant end puts the estimate at about now + 1 h.
    session->mGatewayDateTime = QDateTime::fromSecsSinceEpoch(end - 3600);
    QDateTime before = QDateTime::currentDateTime();
    session->applyGrantWindow(config);
    // Both grant times are logged as hh:mm:ss dd/MM/yy.
    QVERIFY(mLog->contains(QStringLiteral("Estimated VPN session timing constraints by gate: ")
                           + QDateTime::fromSecsSinceEpoch(start).toString(format) + QStringLiteral(" - ")
                           + QDateTime::fromSecsSinceEpoch(end).toString(format)));
    // Within 2 s to allow for the time the call takes.
    QVERIFY(qAbs(before.addSecs(3600).msecsTo(session->mEstimatedSessionEnd)) < 2000);
    QVERIFY(mLog->contains(QStringLiteral("Estimated session end by local time: ") + session->mEstimatedSessionEnd.toString(format)));

    // Without it, the grant start: now plus the whole grant.
    session->mGatewayDateTime = QDateTime();
    before = QDateTime::currentDateTime();
    session->applyGrantWindow(config);
    // From the grant start all eight hours remain.
    QVERIFY(qAbs(before.addSecs(8 * 3600).msecsTo(session->mEstimatedSessionEnd)) < 2000);

    // Both times 0: no line, no estimate change.
    const QDateTime kept = session->mEstimatedSessionEnd;
    mLog->clear();
    QVERIFY(config.parseFromJSon(configDocument({QStringLiteral("wss://127.0.0.1:1/t")})));
    // Both times 0 leave the estimate and the log untouched.
    session->applyGrantWindow(config);
    QVERIFY(mLog->texts().filter(QStringLiteral("Estimated")).isEmpty());
    QCOMPARE(session->mEstimatedSessionEnd, kept);
}

// A fakeTunnel wired to the session by hand, through the slots the session uses for its own
// tunnels.
void tst_vpnSession::tunnelSetStates()
{
    vpnSession* session = newSession(QUrl(QStringLiteral("https://127.0.0.1:%1").arg(closedPort())));
    sessionRecorder recorder(session);
    QSignalSpy stateSpy(session, &vpnSession::tunnelsStateUpdated);
    auto* fake = new fakeTunnel(session);
    connect(fake, &tunnel::stateChanged, session, &vpnSession::onTunnelStatusChanged);
    connect(fake, &QObject::destroyed, session, &vpnSession::onTunnelDeleted);
    QSignalSpy pages(session, &vpnSession::openWebPage);
    QSignalSpy commands(session, &vpnSession::startCommand);
    connect(fake, &tunnel::openWebPage, session, &vpnSession::onTunnelOpenWebPage);
    connect(fake, &tunnel::startCommand, session, &vpnSession::onTunnelStartCommand);

    // Opened while the session waits for it: online.
    setState(session, vpnSession::ReconnectingTunnels);
    // A success resets the refresh count, here 3, to 0.
    session->mRefreshCount = 3;
    fake->report(tunnel::Opened);
    // Opened while reconnecting: "started", then state 9, online.
    QCOMPARE(recorder.events(), (QStringList{QStringLiteral("started"), QStringLiteral("state:9")}));
    QCOMPARE(session->mRefreshCount, quint8(0));
    QCOMPARE(stateSpy.count(), 1);
    QVERIFY(mLog->contains(QStringLiteral("All tunnels started up. VPN session online.")));

    // Opened again while online: only the tunnels' state signal.
    recorder.clear();
    // Opened again while online: only tunnelsStateUpdated.
    fake->report(tunnel::Opened);
    QVERIFY(recorder.events().isEmpty());
    QCOMPARE(stateSpy.count(), 2);

    // A tunnel that is not a dynamic tunnel does not bring a refresh.
    fake->report(tunnel::Failed);
    // Only a dynamic tunnel's failure brings a refresh; this fakeTunnel's does not.
    QCOMPARE(int(session->getVPNState()), int(vpnSession::Online));

    // Start actions are passed on, never carried out.
    emit fake->openWebPage(QUrl(QStringLiteral("https://portal.test/")));
    emit fake->startCommand(QStringLiteral("touch /tmp/never"));
    QCOMPARE(pages.count(), 1);
    QCOMPARE(commands.count(), 1);
    // The command is only passed on by signal: the file it would create does not appear.
    QVERIFY(!QFile::exists(QStringLiteral("/tmp/never")));

    // Closed: deleted later; its end while online stops the session.
    QPointer<fakeTunnel> watched = fake;
    // Closed: the session deletes the tunnel later, so it still exists right after the report.
    fake->report(tunnel::Closed);
    QVERIFY(watched);
    QTRY_VERIFY_WITH_TIMEOUT(watched.isNull(), 5000);
    QVERIFY(mLog->contains(QStringLiteral("Detected unexpectedly destroyed tunnel. Stopping VPN session.")));
    QVERIFY(session->getErrors().contains(vpnSession::DynamicTunnelClosedError));
    QVERIFY(waitStopped(recorder));

    // Deleted here; the next newSession call takes over mSession.
    delete session;

    // No tunnel: online means logout at once, offline nothing.
    vpnSession* bare = newSession(QUrl(QStringLiteral("https://127.0.0.1:%1").arg(closedPort())));
    sessionRecorder bareRecorder(bare);
    // No tunnels while Offline: nothing happens; while Online: straight to state 11 and the
    // logout.
    bare->destroyTunnels();
    QVERIFY(bareRecorder.events().isEmpty());
    setState(bare, vpnSession::Online);
    bare->destroyTunnels();
    QCOMPARE(bareRecorder.events(), QStringList{QStringLiteral("state:11")});
    QVERIFY(waitStopped(bareRecorder));
}

// onStatsUpdate sums the counters of every fakeTunnel below the session, grandchildren included:
// two sits under holder.
void tst_vpnSession::tunnelSetStatistics()
{
    vpnSession* session = newSession(QUrl(QStringLiteral("https://127.0.0.1:1")));
    auto* one = new fakeTunnel(session);
    auto* holder = new QObject(session);
    auto* two = new fakeTunnel(holder);
    one->count(100, 10, 1);
    two->count(1000, 20, 2);
    QSignalSpy stats(session, &vpnSession::statsUpdated);
    session->onStatsUpdate();
    // 100 + 1000 received, 10 + 20 sent, 1 + 2 connections.
    QCOMPARE(session->mBytesReceived, quint64(1100));
    QCOMPARE(session->mBytesSent, quint64(30));
    QCOMPARE(session->mConnectionsProcessed, quint64(3));
    QCOMPARE(stats.count(), 1);
    QCOMPARE(one->mUpdates, 1);
    QCOMPARE(two->mUpdates, 1);
    // And on its own every 500 ms.
    two->count(5000, 20, 2);
    // The next automatic pass sees two's new 5000: 5000 + 100 = 5100.
    QVERIFY(stats.wait(1500));
    QCOMPARE(session->mBytesReceived, quint64(5100));
}

void tst_vpnSession::tunnelFailureSchedulesRefresh()
{
    // The tunnel's gateway refuses the connection: the tunnel fails, the session schedules a
    // refresh.
    vpnSession* session = newSession(QUrl(QStringLiteral("https://127.0.0.1:%1").arg(closedPort())));
    session->mRefreshInterval = 60000;
    sessionRecorder recorder(session);
    setState(session, vpnSession::StartingTunnels);
    session->mAuthCookie = QNetworkCookie("nginxauth", "abc");
    // The tunnel's own URI is a closed port as well, so it fails at once.
    QVERIFY(session->createTunnels(configDocument({QStringLiteral("wss://127.0.0.1:%1/t").arg(closedPort())})));
    // State 12 with the timer active: a refresh is scheduled instead of the end.
    QVERIFY(recorder.waitFor(QStringLiteral("state:12"), 20000));
    QVERIFY(session->mReconnectTimer->isActive());
    recorder.clear();
    stopWithTunnels(session);
    QVERIFY(waitStopped(recorder));
}

// Checks the TLS option bits on the handler's and the session's configurations.
void tst_vpnSession::tlsOptionBits()
{
    const auto has = [](const QSslConfiguration& aConfiguration, QSsl::SslOption aOption) {
        return aConfiguration.testSslOption(aOption);
    };
    // Provider storage, no client certificate: the first login's connection alone carries the
    // unique credentials cache.
    {
        vpnSession* session = newSession(QUrl(QStringLiteral("https://127.0.0.1:%1").arg(closedPort())));
        // Provider storage available, no client certificate.
        session->mCspStorageOverride = true;
        session->mProviderAvailableOverride = true;
        session->enableObtainingRootCertificate();
        sessionRecorder recorder(session);
        session->start();
        // The configuration the handler received for the first login.
        const QSslConfiguration sent = session->mHttpsConnectionsHandler->mSslConfiguration;
        QVERIFY(has(sent, QSsl::SslOptionCspCertificateStorage));
        QVERIFY(has(sent, QSsl::SslOptionSilentClientAuthentication));
        QVERIFY(has(sent, QSsl::SslOptionUniqueCredentialsCache));
        QVERIFY(!has(sent, QSsl::SslOptionDisablePinCache));
        QVERIFY(has(session->mSslConfiguration, QSsl::SslOptionCspCertificateStorage));
        QVERIFY(has(session->mSslConfiguration, QSsl::SslOptionSilentClientAuthentication));
        // The session's own configuration lacks the unique cache bit, so only that first
        // connection carries it.
        QVERIFY(!has(session->mSslConfiguration, QSsl::SslOptionUniqueCredentialsCache));
        QVERIFY(mLog->contains(QStringLiteral("Root certificate obtaining enabled")));
        QVERIFY(waitStopped(recorder));
        delete session;
    }
    // Client certificates by container name: only "CLOUD\" (exactly) turns silent authentication off.
    {
        vpnSession* session = newSession(QUrl(QStringLiteral("https://127.0.0.1:%1").arg(closedPort())));
        session->mCspStorageOverride = true;
        sessionRecorder recorder(session);
        auto cloud = sharedCertificate(new certificate());
        cloud->loadFromQSsl(QSslCertificate::fromPath(mPkiDir + QStringLiteral("/client-valid.pem")).first());
        // A container name starting "CLOUD\" in exact case turns silent authentication off.
        cloud->mContainerName = "CLOUD\\container";
        setState(session, vpnSession::AwaitingCertificate);
        session->setCertificateAuth(cloud);
        QVERIFY(!has(session->mSslConfiguration, QSsl::SslOptionSilentClientAuthentication));
        // The certificate becomes the local certificate.
        QCOMPARE(session->mSslConfiguration.localCertificate(), static_cast<const QSslCertificate&>(*cloud));
        QVERIFY(waitStopped(recorder));
        delete session;

        session = newSession(QUrl(QStringLiteral("https://127.0.0.1:%1").arg(closedPort())));
        session->mCspStorageOverride = true;
        sessionRecorder lowerRecorder(session);
        auto lower = sharedCertificate(new certificate());
        // Lower-case "cloud\" leaves silent authentication on.
        lower->mContainerName = "cloud\\container";
        session->setCertificateAuth(lower);
        QVERIFY(has(session->mSslConfiguration, QSsl::SslOptionSilentClientAuthentication));
        QVERIFY(waitStopped(lowerRecorder));
        delete session;

        session = newSession(QUrl(QStringLiteral("https://127.0.0.1:%1").arg(closedPort())));
        session->mCspStorageOverride = true;
        sessionRecorder nullRecorder(session);
        // A local certificate set beforehand, which the null certificate below clears.
        session->mSslConfiguration.setLocalCertificate(static_cast<const QSslCertificate&>(*cloud));
        session->setCertificateAuth(sharedCertificate());
        QVERIFY(has(session->mSslConfiguration, QSsl::SslOptionSilentClientAuthentication));
        // Without a certificate no local certificate is presented.
        QVERIFY(session->mSslConfiguration.localCertificate().isNull());
        QVERIFY(waitStopped(nullRecorder));
        delete session;
    }
    // File-based storage: none of the bits; exactly the storage's CA certificates are trusted;
    // the client certificate goes with its cached key (none while the container is closed).
    {
        // File-based storage, with a client certificate loaded from a file.
        vpnSession* session = newSession(QUrl(QStringLiteral("https://127.0.0.1:%1").arg(closedPort())));
        sessionRecorder recorder(session);
        auto client = sharedCertificate(new certificate());
        client->loadFromQSsl(QSslCertificate::fromPath(mPkiDir + QStringLiteral("/client-valid.pem")).first());
        session->mCertificate = client;
        session->start();
        const QSslConfiguration sent = session->mHttpsConnectionsHandler->mSslConfiguration;
        for (QSsl::SslOption bit : {QSsl::SslOptionCspCertificateStorage, QSsl::SslOptionSilentClientAuthentication,
                                    QSsl::SslOptionUniqueCredentialsCache, QSsl::SslOptionDisablePinCache})
            QVERIFY(!has(sent, bit));
        // Exactly the trusted list, nothing more.
        QCOMPARE(sent.caCertificates(), mTrusted);
        QCOMPARE(sent.localCertificate(), static_cast<const QSslCertificate&>(*client));
        // No private key while the container is closed.
        QVERIFY(sent.privateKey().isNull());
        QVERIFY(waitStopped(recorder));
        delete session;
    }
}

// A 1 ms interval makes the timer fire almost at once and run the refresh; the gateway refuses the
// "stale" cookie with "Session expired", ending the session.
void tst_vpnSession::refreshTimerRunsRefresh()
{
    gatewayProcess gateway;
    QVERIFY(gateway.start(mPkiDir));
    vpnSession* session = newSession(gateway.url());
    sessionRecorder recorder(session);
    session->mAuthCookie = QNetworkCookie("nginxauth", "stale");
    session->setRefreshInterval(1);
    setState(session, vpnSession::Online);
    session->scheduleRefresh();
    // scheduleRefresh moves to state 12 synchronously.
    QCOMPARE(recorder.events(), QStringList{QStringLiteral("state:12")});
    QVERIFY(recorder.waitFor(QStringLiteral("state:13")));
    // The stand-in refuses a cookie it never issued.
    QVERIFY(waitStopped(recorder));
    QVERIFY(mLog->contains(QStringLiteral("Gateway attached additional error message:\nSession expired")));
    QVERIFY(mLog->contains(QStringLiteral("Unexpected status code on RefreshTransaction stage. VPN session closed.")));
    QVERIFY(gateway.requestLines().contains("GET /kv_refresh_tunnel_session HTTP/1.0"));
}

CC_TEST_MAIN_NAMESPACED(tst_vpnSession)
#include "test_vpnsession.moc"
