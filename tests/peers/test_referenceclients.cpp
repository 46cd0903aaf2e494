// The stand-in gateway spoken to by reference clients that owe nothing to our code: curl for
// the HTTPS login and Python's websockets for the tunnel endpoint (upgrade with the session
// cookie, ping, an ICMP echo through the endpoint). What they accept, the client may rely on.

#include "e2esupport.h"
#include "testsupport.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QtTest>

#include <csignal>

using namespace testsupport;

class TestReferenceClients : public QObject {
    Q_OBJECT

    e2e::gateway mGateway;

    struct reply {
        int status = 0;
        QByteArray head;
        QByteArray body;
    };

    // Each request is HTTP/1.0, trusts only the test root CA and, through "-D -", prints the
    // response head to stdout before the body. curl gives up after 10 s, and run() waits at most
    // 20 s for it.
    reply curl(const QString& aPath, const QStringList& aExtra = {})
    {
        QStringList args{QStringLiteral("-sS"), QStringLiteral("--http1.0"), QStringLiteral("--max-time"), QStringLiteral("10"),
                         QStringLiteral("--cacert"), e2e::pki(QStringLiteral("root-ca.pem")), QStringLiteral("-D"),
                         QStringLiteral("-")};
        args << aExtra << QStringLiteral("https://localhost:%1%2").arg(mGateway.port).arg(aPath);
        const processResult r = run(QStringLiteral("curl"), args, {}, 20000);
        reply result;
        // The first blank line ends the head. Without one, all output counts as head and the body
        // stays empty, so a curl that printed nothing yields status 0.
        const int split = r.out.indexOf("\r\n\r\n");
        result.head = split < 0 ? r.out : r.out.left(split);
        result.body = split < 0 ? QByteArray() : r.out.mid(split + 4);
        // Anchored at the start, so only the first status line counts: "HTTP/1.0 401 Unauthorized"
        // gives 401, and no match gives 0.
        const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("^HTTP/\\S+ (\\d+)")).match(QString::fromLatin1(result.head));
        result.status = m.hasMatch() ? m.captured(1).toInt() : 0;
        return result;
    }

    QByteArray login()
    {
        const reply r = curl(QStringLiteral("/kv_login_and_cln_tunnels"), {QStringLiteral("--data-raw"), QStringLiteral("username=user&password=password")});
        // Accepts only a lowercase hex cookie value. The result is empty unless the status is also
        // 200, which callers test with isEmpty().
        const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("Set-Cookie: nginxauth=([0-9a-f]+)")).match(QString::fromLatin1(r.head));
        return r.status == 200 && m.hasMatch() ? m.captured(1).toLatin1() : QByteArray();
    }

    processResult wsprobe(const QByteArray& aCookie, const QString& aInner = QStringLiteral("198.18.0.1"))
    {
        // The script gets the wss URL on the gateway's port, the root CA file, the cookie and the
        // inner address, with 30 s to finish.
        return run(QStringLiteral("/usr/bin/python3"),
                   {sourceDir() + QStringLiteral("/tests/peers/wsprobe.py"), QStringLiteral("wss://localhost:%1/tunnel").arg(mGateway.port),
                    e2e::pki(QStringLiteral("root-ca.pem")), QString::fromLatin1(aCookie), aInner},
                   {}, 30000);
    }

private slots:
    void initTestCase()
    {
        if (!inPrivateNamespace())
            QSKIP("needs root for a private mount namespace");
        // Without the module the script cannot run, so the whole test case is skipped rather than
        // failed.
        if (run(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QStringLiteral("import websockets")}).exitCode != 0)
            QSKIP("python3-websockets is not installed");
        QVERIFY(e2e::preparePki());
        QVERIFY2(mGateway.start({QStringLiteral("--record"), QStringLiteral("/tmp/record")}), mGateway.process.err().constData());
    }

    void loginWithCurl()
    {
        // A login with no form data must be refused with 401, and the head must ask for both a
        // login and a password.
        const reply ask = curl(QStringLiteral("/kv_login_and_cln_tunnels"));
        QCOMPARE(ask.status, 401);
        QVERIFY(ask.head.contains("X-KV-Request-Login: 1"));
        QVERIFY(ask.head.contains("X-KV-Request-Password: 1"));

        const reply ok = curl(QStringLiteral("/kv_login_and_cln_tunnels"), {QStringLiteral("--data-raw"), QStringLiteral("username=user&password=password")});
        QCOMPARE(ok.status, 200);
        QVERIFY(ok.head.contains("Set-Cookie: nginxauth="));
        // Any Connection value passes; only the header's presence is required.
        QVERIFY(ok.head.contains("Connection: "));
        const QJsonObject config = QJsonDocument::fromJson(ok.body).object();
        QCOMPARE(config.value(QStringLiteral("Version")).toString(), QStringLiteral("1"));
        QVERIFY(config.value(QStringLiteral("IPTunnels")).toArray().size() == 1);
    }

    void tunnelWithWebsockets()
    {
        const QByteArray cookie = login();
        QVERIFY(!cookie.isEmpty());
        const processResult r = wsprobe(cookie);
        // finished is false when run() timed out, so the hang is reported before the exit code or
        // the JSON output is checked.
        QVERIFY2(r.finished, "the websockets client hung");
        const QJsonObject result = QJsonDocument::fromJson(r.out).object();
        QVERIFY2(r.exitCode == 0, (r.out + r.err).constData());
        QVERIFY(result.value(QStringLiteral("pong")).toBool());
        QCOMPARE(result.value(QStringLiteral("src")).toString(), QStringLiteral("198.18.0.1"));
    }

    void tunnelRefused_data()
    {
        QTest::addColumn<bool>("loggedOut");
        QTest::newRow("unknown cookie") << false;
        QTest::newRow("logged out") << true;
    }

    void tunnelRefused()
    {
        QFETCH(bool, loggedOut);
        // The "unknown cookie" row uses 64 'a' characters, which have the lowercase-hex shape that
        // login() extracts.
        QByteArray cookie = QByteArray(64, 'a');
        if (loggedOut) {
            cookie = login();
            QVERIFY(!cookie.isEmpty());
            // The cookie is first logged out through the gateway, so the probe then uses a cookie
            // the gateway has just ended.
            QCOMPARE(curl(QStringLiteral("/kv_tunnel_logout"), {QStringLiteral("-H"), QStringLiteral("Cookie: nginxauth=") + QString::fromLatin1(cookie)}).status, 200);
        }
        const processResult r = wsprobe(cookie);
        QVERIFY2(r.finished, "the websockets client hung");
        // Exit code 2 and a JSON "refused" field with 403 are how the script reports a refused
        // upgrade.
        QCOMPARE(r.exitCode, 2);
        QCOMPARE(QJsonDocument::fromJson(r.out).object().value(QStringLiteral("refused")).toInt(), 403);
    }

    void cleanupTestCase()
    {
        mGateway.process.signal(SIGTERM);
        QVERIFY(mGateway.process.waitEnd(5000));
        QCOMPARE(mGateway.process.exitCode(), 0);
    }
};

CC_TEST_MAIN_NAMESPACED(TestReferenceClients)
#include "test_referenceclients.moc"
