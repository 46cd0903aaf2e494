// The stand-in gateway's tunnel endpoint against a reference client (Python's websockets), so
// that the endpoint and the client's WebSocket code cannot agree on a mistake.

#include <QJsonArray>
#include <QJsonObject>
#include <QtTest>

#include "testsupport.h"
#include "tunneltestharness.h"

using namespace tunneltest;

// Each row starts its own gateway and runs the reference client script once against its /tunnel
// endpoint. The single line the script prints is then compared whole with the row's expected
// result.
class tst_gatewayEndpoint : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void referenceClient_data();
    void referenceClient();
};

void tst_gatewayEndpoint::initTestCase()
{
    QVERIFY2(testsupport::inPrivateNamespace(), "needs a private namespace (root)");
    // The import probe decides whether to skip before any PKI work is done; a nonzero exit means
    // the module cannot be loaded.
    if (testsupport::run(QStringLiteral("/usr/bin/python3"), {"-c", "import websockets"}).exitCode != 0)
        QSKIP("Python's websockets is not installed");
    // The PKI is made once and shared by every row: each gateway start, each login and the probe's
    // CA file all read /tmp/pki.
    QVERIFY(makePki(QStringLiteral("/tmp/pki")));
}

void tst_gatewayEndpoint::referenceClient_data()
{
    // "check" is passed to wsprobe.py as its first argument, "rule" becomes the only tunnel rule
    // of the scenario, and "result" is the probe's whole trimmed output.
    QTest::addColumn<QString>("check");
    QTest::addColumn<QJsonObject>("rule");
    QTest::addColumn<QStringList>("endpointArguments");
    QTest::addColumn<bool>("validCookie");
    QTest::addColumn<QString>("result");

    QTest::newRow("ping") << "ping" << QJsonObject() << QStringList() << true << "pong";
    QTest::newRow("echo request to the inner address") << "icmp" << QJsonObject() << QStringList() << true << "icmp-reply";
    QTest::newRow("echo mode") << "echo" << QJsonObject() << QStringList{"--mode", "echo"} << true << "echoed";
    QTest::newRow("close code") << "close" << QJsonObject{{"closeAfterMs", 200}, {"closeCode", 4000}, {"closeReason", "bye"}}
                                << QStringList() << true << "closed 4000 bye";
    QTest::newRow("pings left unanswered") << "silent-ping" << QJsonObject{{"ignorePings", true}} << QStringList() << true
                                           << "no-pong";
    // A fixed cookie that no login returned, so the endpoint must refuse the upgrade with 403.
    QTest::newRow("stale cookie") << "ping" << QJsonObject() << QStringList() << false << "refused 403";
}

void tst_gatewayEndpoint::referenceClient()
{
    QFETCH(QString, check);
    QFETCH(QJsonObject, rule);
    QFETCH(QStringList, endpointArguments);
    QFETCH(bool, validCookie);
    QFETCH(QString, result);

    // Counts across rows so each row's gateway records into its own directory (/tmp/gw-ref-1,
    // /tmp/gw-ref-2, ...) and no row reads another's records.
    static int run = 0;
    gateway gw;
    // An empty rule gives an empty scenario, so the gateway keeps its defaults instead of getting
    // a tunnel array holding an empty object.
    const QJsonObject scenario = rule.isEmpty() ? QJsonObject() : QJsonObject{{"tunnel", QJsonArray{rule}}};
    QVERIFY(gw.start(QStringLiteral("/tmp/pki"), QStringLiteral("/tmp/gw-ref-%1").arg(++run), scenario, endpointArguments));
    const QByteArray cookie = validCookie ? gw.login(QStringLiteral("/tmp/pki")) : QByteArray("0123abcd");
    // A failed login would otherwise reach the probe as an empty cookie and could pass for the
    // stale-cookie row.
    QVERIFY(!cookie.isEmpty());
    // The script takes, in order, the check, the endpoint URL, the CA file to trust and the
    // cookie, and gets 20 s to finish.
    const testsupport::processResult probe = testsupport::run(
        QStringLiteral("/usr/bin/python3"),
        {testsupport::sourceDir() + QStringLiteral("/tests/tunnels/wsprobe.py"), check,
         QStringLiteral("wss://localhost:%1/tunnel").arg(gw.port), QStringLiteral("/tmp/pki/root-ca.pem"), QString::fromLatin1(cookie)},
        {}, 20000);
    QVERIFY2(probe.finished, probe.err.constData());
    // An empty output makes the comparison below fail with nothing to go on, so the probe's stderr
    // is logged first.
    if (probe.out.isEmpty())
        qWarning("%s", probe.err.constData());
    QCOMPARE(QString::fromUtf8(probe.out.trimmed()), result);
}

CC_TEST_MAIN_NAMESPACED(tst_gatewayEndpoint)
#include "test_gatewayendpoint.moc"
