// The session driver's guards that the black-box tests cannot reach through a gateway: requests
// of a session that is no longer the current one, a start after a stop, a revocation-check
// decision without a gateway certificate.
#include <QLocalServer>
#include <QRegularExpression>
#include <QtTest>

#include "sessionhandler.h"
#include "testsupport.h"
#include "vpnsession.h"

namespace {

QStringList gMessages;

void captureMessage(QtMsgType, const QMessageLogContext&, const QString& aMsg)
{
    gMessages << aMsg;
}

bool logged(const QString& aText)
{
    for (const QString& message : std::as_const(gMessages)) {
        if (message.contains(aText))
            return true;
    }
    return false;
}

// The session logs its own address when it is built: the test reaches the driver's current
// session through it.
vpnSession* announcedSession()
{
    static const QRegularExpression created(QStringLiteral("Vx([0-9a-fA-F]{16}) New VPN session created\\."));
    for (const QString& message : std::as_const(gMessages)) {
        const QRegularExpressionMatch match = created.match(message);
        if (match.hasMatch())
            return reinterpret_cast<vpnSession*>(match.captured(1).toULongLong(nullptr, 16));
    }
    return nullptr;
}

sessionHandler::sessionConfig config(bool aIgnoreCrlErrors)
{
    sessionHandler::sessionConfig result;
    // Nothing listens there: the sessions of these tests never get further than connecting.
    result.url = QUrl(QStringLiteral("https://127.0.0.1:9"));
    result.username = QStringLiteral("user");
    result.password = QStringLiteral("password");
    result.ignoreCrlErrors = aIgnoreCrlErrors;
    result.operationsTimeout = 150000;
    result.connectionsTimeout = 35000;
    result.refreshCount = 5;
    result.refreshInterval = 5000;
    result.reconnectInterval = 10;
    result.dynamicTunnelPingInterval = 25000;
    result.dynamicTunnelPingWatchdogTimeout = 60000;
    return result;
}

}

class TestSessionHandler : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void startAfterStopCreatesNoSession();
    void requestsOfOtherSessionsIgnored_data();
    void requestsOfOtherSessionsIgnored();
    void crlDecisionWithoutGatewayCertificate();

private:
    QLocalServer* mService = nullptr;
};

void TestSessionHandler::initTestCase()
{
    if (!testsupport::inPrivateNamespace())
        QSKIP("needs root for a private mount namespace (the tunnel service's socket path is fixed)");
    qRegisterMetaType<vpnSession::clientUpdatePolicy>();
}

void TestSessionHandler::init()
{
    gMessages.clear();
    qInstallMessageHandler(captureMessage);
    // A tunnel service that accepts the channel and never answers: enough for the link to be up.
    QLocalServer::removeServer(QStringLiteral("/tmp/vodedorozozuve"));
    mService = new QLocalServer(this);
    QVERIFY(mService->listen(QStringLiteral("/tmp/vodedorozozuve")));
}

void TestSessionHandler::cleanup()
{
    qInstallMessageHandler(nullptr);
    delete mService;
    mService = nullptr;
}

void TestSessionHandler::startAfterStopCreatesNoSession()
{
    sessionHandler::sessionConfig settings = config(false);
    sessionHandler handler(settings);
    QVERIFY(testsupport::waitFor([] { return logged(QStringLiteral("Tunnel service connection online")); }));
    handler.stop();
    handler.start();
    QTest::qWait(100);
    QVERIFY(!logged(QStringLiteral("VPN session created")));
    QVERIFY(!announcedSession());
}

void TestSessionHandler::requestsOfOtherSessionsIgnored_data()
{
    QTest::addColumn<bool>("fromCurrent");
    QTest::newRow("current session") << true;
    QTest::newRow("another session") << false;
}

void TestSessionHandler::requestsOfOtherSessionsIgnored()
{
    QFETCH(bool, fromCurrent);
    sessionHandler::sessionConfig settings = config(false);
    sessionHandler handler(settings);
    QVERIFY(testsupport::waitFor([] { return logged(QStringLiteral("Tunnel service connection online")); }));
    handler.start();
    vpnSession* current = announcedSession();
    QVERIFY(current);

    vpnSession other(nullptr, nullptr);
    connect(&other, &vpnSession::crlDecisionRequested, &handler, &sessionHandler::onCrlDecisionRequested,
            Qt::QueuedConnection);
    connect(&other, &vpnSession::clientUpdateNotice, &handler, &sessionHandler::onClientUpdateNotice);
    vpnSession* sender = fromCurrent ? current : &other;
    emit sender->crlDecisionRequested();
    emit sender->clientUpdateNotice(vpnSession::UpdateSuggested, QStringLiteral("9.0.0-1"), QUrl());
    QTest::qWait(100);
    QCOMPARE(logged(QStringLiteral("Crl errors are not ignored... stopping")), fromCurrent);
    QCOMPARE(logged(QStringLiteral("Gateway suggests update to 9.0.0-1 version")), fromCurrent);
    handler.stop();
    QVERIFY(testsupport::waitFor([] { return logged(QStringLiteral("VPN session finished")); }));
}

// The session asks for the decision only after it recorded the gateway's certificate; should
// it come without one, the session is stopped instead of a null certificate being read.
void TestSessionHandler::crlDecisionWithoutGatewayCertificate()
{
    sessionHandler::sessionConfig settings = config(true);
    sessionHandler handler(settings);
    QVERIFY(testsupport::waitFor([] { return logged(QStringLiteral("Tunnel service connection online")); }));
    QSignalSpy stopped(&handler, &sessionHandler::stopped);
    handler.start();
    vpnSession* current = announcedSession();
    QVERIFY(current);
    emit current->crlDecisionRequested();
    QVERIFY(testsupport::waitFor([&] { return !stopped.isEmpty(); }));
    QVERIFY(logged(QStringLiteral("Crl errors can't be ignored as gateway certificate is missing... stopping")));
    QVERIFY(!logged(QStringLiteral("Crl errors ignored as requested... continue")));
    QCOMPARE(handler.getExitStatus(), int(sessionHandler::ExitLoginImpossible));
}

CC_TEST_MAIN_NAMESPACED(TestSessionHandler)
#include "test_sessionhandler.moc"
