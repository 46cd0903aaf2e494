/*
 * Drives the gateway binary with curl as the client. Each test starts its own gatewayProcess with
 * the certificates made once in initTestCase, sends HTTP/1.0 requests over TLS and checks
 * statuses, headers and bodies. Some tests also check what the gateway recorded or wrote to
 * standard error. httpResult splits curl's "-i" output into head and body, and cookieOf pulls the
 * session cookie out of Set-Cookie.
 */
#include "gatewayprocess.h"
#include "testsupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

namespace {

struct httpResult {
    bool ok = false;
    int status = 0;
    QByteArray head;
    QByteArray body;
    // Matches header names case-insensitively and gives the first match's value with the trailing
    // "\r" trimmed off. A missing header gives a null QByteArray, which scenarioRules checks with
    // isNull.
    QByteArray header(const QByteArray& aName) const
    {
        for (const QByteArray& line : head.split('\n')) {
            const int colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().compare(aName, Qt::CaseInsensitive) == 0)
                return line.mid(colon + 1).trimmed();
        }
        return {};
    }
};

} // namespace

// The stand-in gateway checked with curl as the reference client.
class testGateway : public QObject {
    Q_OBJECT
    QTemporaryDir mDir;
    QString mPki;

    QStringList tls() const { return {"--cert", mPki + "/gateway-chain.pem", "--key", mPki + "/gateway.key"}; }

    httpResult curl(quint16 aPort, const QString& aPath, const QStringList& aExtra = {})
    {
        // "-i" puts the response head into the output, and "--cacert" makes curl verify the
        // gateway against the test root.
        QStringList arguments{"-sS", "-i", "--http1.0", "--cacert", mPki + "/root-ca.pem", "--max-time", "10"};
        arguments << aExtra << QStringLiteral("https://localhost:%1%2").arg(aPort).arg(aPath);
        const auto run = testsupport::run("curl", arguments, {}, 20000);
        httpResult result;
        result.ok = run.finished && run.exitCode == 0;
        // The head ends at the first blank line. With none, left(-1) keeps the whole output as
        // head and the body stays empty.
        const int split = run.out.indexOf("\r\n\r\n");
        result.head = run.out.left(split);
        result.body = split < 0 ? QByteArray() : run.out.mid(split + 4);
        // The status is the second space-separated token: "HTTP/1.0 401 Unauthorized" gives 401,
        // and empty output gives 0.
        result.status = result.head.split(' ').value(1).toInt();
        return result;
    }
    static QString cookieOf(const httpResult& aResult)
    {
        // Only the hex run after the cookie's name is captured, so attributes that follow it are
        // left out.
        const QRegularExpression re("nginxauth=([0-9a-f]+)");
        return re.match(QString::fromLatin1(aResult.header("Set-Cookie"))).captured(1);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(mDir.isValid());
        mPki = mDir.filePath("pki");
        QVERIFY(gatewayProcess::makePki(mPki));
    }

    void loginRefreshLogout()
    {
        // The gateway writes each request it receives into this directory, and the test reads them
        // back at the end.
        const QString record = mDir.filePath("rec1");
        gatewayProcess gateway;
        QVERIFY(gateway.start(tls() << "--user" << "alice" << "--password" << "p w&x" << "--record" << record));
        const quint16 port = gateway.port();

        // Seven requests follow: login probe, wrong password, right password, refresh, logout,
        // refresh with the logged-out cookie, and an unknown path.
        httpResult r = curl(port, "/kv_login_and_cln_tunnels");
        QVERIFY(r.ok);
        QCOMPARE(r.status, 401);
        QCOMPARE(r.header("X-KV-Request-Login"), QByteArray("1"));
        QCOMPARE(r.header("X-KV-Request-Password"), QByteArray("1"));
        QVERIFY(!r.header("Date").isEmpty());

        r = curl(port, "/kv_login_and_cln_tunnels", {"--data-raw", "username=alice&password=wrong"});
        QCOMPARE(r.status, 401);
        QCOMPARE(r.header("X-KV-Auth-Error-Msg"), QByteArray("Wrong%20user%20name%20or%20password"));

        // "p%20w%26x" is the password "p w&x", as given on the command line, percent-encoded.
        r = curl(port, "/kv_login_and_cln_tunnels", {"--data-raw", "username=alice&password=p%20w%26x"});
        QCOMPARE(r.status, 200);
        const QString cookie = cookieOf(r);
        // 64 hex digits.
        QCOMPARE(cookie.size(), 64);
        const QJsonObject config = QJsonDocument::fromJson(r.body).object();
        QCOMPARE(config.value("Version").toString(), QStringLiteral("1"));
        const QJsonObject entry = config.value("IPTunnels").toArray().first().toObject();
        QCOMPARE(entry.value("RemoteURI").toString(), QStringLiteral("wss://localhost:%1/tunnel").arg(port));
        QCOMPARE(r.header("Content-Length").toInt(), r.body.size());

        // The header carries "secure; HttpOnly" after the value and is still accepted. The
        // refreshed cookie must differ from the old one.
        r = curl(port, "/kv_refresh_tunnel_session", {"-H", "Cookie: nginxauth=" + cookie + "; secure; HttpOnly"});
        QCOMPARE(r.status, 200);
        QVERIFY(!cookieOf(r).isEmpty());
        QVERIFY(cookieOf(r) != cookie);

        r = curl(port, "/kv_tunnel_logout", {"-H", "Cookie: nginxauth=" + cookie});
        QCOMPARE(r.status, 200);
        r = curl(port, "/kv_refresh_tunnel_session", {"-H", "Cookie: nginxauth=" + cookie});
        QCOMPARE(r.status, 401);
        r = curl(port, "/elsewhere");
        QCOMPARE(r.status, 404);

        const QList<QByteArray> requests = gatewayProcess::recorded(record);
        QCOMPARE(requests.size(), 7);
        // Index 2 is the third file in name order, the successful login. Its form body follows the
        // header block unchanged.
        QVERIFY(requests.at(2).startsWith("POST /kv_login_and_cln_tunnels HTTP/1.0\r\n"));
        QVERIFY(requests.at(2).endsWith("\r\n\r\nusername=alice&password=p%20w%26x"));
    }

    void oneTimePasswordAndPasswordChange()
    {
        gatewayProcess gateway;
        // With --otp, a right password no longer ends the login. It redirects with 302 to
        // /kv_extra_auth and hands out a pending cookie.
        QVERIFY(gateway.start(tls() << "--otp" << "424242" << "--password-change" << "suggested"));
        const quint16 port = gateway.port();
        httpResult r = curl(port, "/kv_login_and_cln_tunnels", {"--data-raw", "username=user&password=password"});
        QCOMPARE(r.status, 302);
        QCOMPARE(r.header("X-KV-Extra-auth-type"), QByteArray("OTP"));
        QCOMPARE(r.header("Location"), QByteArray("/kv_extra_auth"));
        QCOMPARE(r.header("X-KV-Password-Change"), QByteArray("suggested"));
        const QString pending = cookieOf(r);
        QVERIFY(!pending.isEmpty());

        // A wrong code keeps the 302 and adds an error message. The right code, sent with the
        // pending cookie, gives 200 and the session cookie.
        r = curl(port, "/kv_extra_auth", {"-H", "Cookie: nginxauth=" + pending, "--data-raw", "password=1"});
        QCOMPARE(r.status, 302);
        QVERIFY(!r.header("X-KV-Auth-Error-Msg").isEmpty());
        r = curl(port, "/kv_extra_auth", {"-H", "Cookie: nginxauth=" + pending, "--data-raw", "password=424242"});
        QCOMPARE(r.status, 200);
        const QString cookie = cookieOf(r);

        const QString c = "Cookie: nginxauth=" + cookie;
        // A wrong old password gives 401 with code 2, mismatched new passwords give code 9, and
        // matching "n ew" passwords give 200.
        r = curl(port, "/kv_change_password", {"-H", c, "--data-raw", "username=user&oldpassword=bad&newpassword=n&newpasswordconfirmation=n"});
        QCOMPARE(r.status, 401);
        QCOMPARE(r.header("X-KV-Auth-Error-Code"), QByteArray("2"));
        r = curl(port, "/kv_change_password", {"-H", c, "--data-raw", "username=user&oldpassword=password&newpassword=n&newpasswordconfirmation=m"});
        QCOMPARE(r.header("X-KV-Auth-Error-Code"), QByteArray("9"));
        r = curl(port, "/kv_change_password", {"-H", c, "--data-raw", "username=user&oldpassword=password&newpassword=n%20ew&newpasswordconfirmation=n%20ew"});
        QCOMPARE(r.status, 200);
        // Logging in with the new password gives the 302 of the OTP step, not a 401.
        r = curl(port, "/kv_login_and_cln_tunnels", {"--data-raw", "username=user&password=n%20ew"});
        QCOMPARE(r.status, 302);
    }

    void scenarioRules()
    {
        // RemoteURI holds @HOST@ and @PORT@, which the /slow reply fills from --uri-host and the
        // gateway's port.
        const QJsonObject scenario{
            {"config", QJsonObject{{"Version", "1"}, {"IPTunnels", QJsonArray{QJsonObject{{"RemoteURI", "wss://@HOST@:@PORT@/t"}}}}}},
            {"replies", QJsonArray{
                            QJsonObject{{"path", "/kv_login_and_cln_tunnels"}, {"request", 2}, {"status", 403}, {"reason", "Nope"},
                                        {"headers", QJsonArray{QJsonArray{"X-KV-Auth-Error-Msg", "m"}}}, {"body", "denied"}},
                            QJsonObject{{"path", "/kv_login_and_cln_tunnels"}, {"request", 3}, {"removeHeaders", QJsonArray{"X-KV-Request-OTP"}},
                                        {"headers", QJsonArray{QJsonArray{"X-Extra", "1"}}}},
                            QJsonObject{{"path", "/raw"}, {"raw", "HTTP/1.1 299 Odd\r\nContent-Length: 2\r\n\r\nok"}},
                            QJsonObject{{"path", "/close"}, {"action", "close"}},
                            QJsonObject{{"path", "/slow"}, {"delayMs", 300}, {"status", 200}, {"configBody", true}},
                        }},
        };
        const QString file = mDir.filePath("scenario.json");
        QVERIFY(testsupport::writeFile(file, QJsonDocument(scenario).toJson()));
        gatewayProcess gateway;
        QVERIFY(gateway.start(tls() << "--scenario" << file << "--uri-host" << "::1"));
        const quint16 port = gateway.port();
        // The first login request matches no rule and gets the default 401. The second matches the
        // request-2 rule even though it carries a query string.
        QCOMPARE(curl(port, "/kv_login_and_cln_tunnels").status, 401);
        httpResult r = curl(port, "/kv_login_and_cln_tunnels?x=1");
        QCOMPARE(r.status, 403);
        QVERIFY(r.head.startsWith("HTTP/1.1 403 Nope"));
        QCOMPARE(r.header("X-KV-Auth-Error-Msg"), QByteArray("m"));
        QCOMPARE(r.body, QByteArray("denied"));
        // The request-3 rule keeps the default reply but removes X-KV-Request-OTP and adds
        // X-Extra.
        r = curl(port, "/kv_login_and_cln_tunnels");
        QCOMPARE(r.status, 401);
        QVERIFY(r.header("X-KV-Request-OTP").isNull());
        QCOMPARE(r.header("X-Extra"), QByteArray("1"));
        r = curl(port, "/raw");
        QCOMPARE(r.status, 299);
        QCOMPARE(r.body, QByteArray("ok"));
        // The close action drops the connection without a reply, so curl fails.
        QVERIFY(!curl(port, "/close").ok);
        r = curl(port, "/slow");
        QCOMPARE(QJsonDocument::fromJson(r.body).object().value("IPTunnels").toArray().first().toObject().value("RemoteURI").toString(),
                 QStringLiteral("wss://[::1]:%1/t").arg(port));
    }

    // HTTP/1.0 keep-alive: both requests on one connection.
    void keepAlive()
    {
        gatewayProcess gateway;
        QVERIFY(gateway.start(tls()));
        const QString url = QStringLiteral("https://localhost:%1/kv_login_and_cln_tunnels").arg(gateway.port());
        // The two "-o /dev/null" discard both bodies. "-w" prints the status and the count of new
        // connections per transfer, so "401 0" means the second transfer reused the first
        // connection.
        const auto run = testsupport::run("curl", {"-sS", "--http1.0", "-H", "Connection: Keep-Alive", "--cacert", mPki + "/root-ca.pem", "-o",
                                                   "/dev/null", "-o", "/dev/null", "-w", "%{http_code} %{num_connects}\n", url, url},
                                          {}, 20000);
        QVERIFY(run.finished);
        QCOMPARE(run.out, QByteArray("401 1\n401 0\n"));
        // errorOutput stops the gateway first, so the count of "accepted" lines is final.
        QCOMPARE(gateway.errorOutput().count("accepted"), 1);
    }

    void plainTcpNeverSpeaksTls()
    {
        const QString record = mDir.filePath("rec-plain");
        gatewayProcess gateway;
        // There are no TLS arguments: with --plain-tcp the gateway takes the bytes and records
        // them under the "raw" suffix without answering.
        QVERIFY(gateway.start({"--plain-tcp", "--record", record}));
        const auto run = testsupport::run("curl", {"-sS", "--max-time", "1", "--cacert", mPki + "/root-ca.pem",
                                                   QStringLiteral("https://localhost:%1/").arg(gateway.port())},
                                          {}, 20000);
        QVERIFY(run.finished);
        QCOMPARE(run.exitCode, 28); // curl: operation timed out
        const QList<QByteArray> raw = gatewayProcess::recorded(record, "raw");
        QVERIFY(!raw.isEmpty());
        QCOMPARE(raw.first().at(0), char(0x16)); // a TLS handshake record arrived, nothing answered it
    }

    void tunnelPathHandedOver()
    {
        gatewayProcess gateway;
        QVERIFY(gateway.start(tls()));
        // curl's own result is ignored, since the check is the gateway's log line.
        curl(gateway.port(), "/tunnel", {"-H", "Upgrade: websocket", "-H", "Connection: Upgrade", "--max-time", "2"});
        // Whatever the endpoint then does, the request reached it, not the gateway's own replies.
        QVERIFY(gateway.waitForErrorOutput("handing over to the tunnel endpoint"));
        // A plain GET /tunnel without the Upgrade headers gets 404.
        QCOMPARE(curl(gateway.port(), "/tunnel").status, 404);
    }

    void certificateLogin()
    {
        gatewayProcess gateway;
        QVERIFY(gateway.start(tls() << "--client-ca" << mPki + "/ca-chain.pem"));
        const quint16 port = gateway.port();
        // Without a client certificate the login gets 400. A valid one gets 200 and a cookie, and
        // the twoou-ca certificate gets 400 as well.
        QCOMPARE(curl(port, "/kv_login_and_cln_tunnels").status, 400);
        httpResult r = curl(port, "/kv_login_and_cln_tunnels", {"--cert", mPki + "/client-valid.pem", "--key", mPki + "/client-valid.key"});
        QCOMPARE(r.status, 200);
        QVERIFY(!cookieOf(r).isEmpty());
        r = curl(port, "/kv_login_and_cln_tunnels", {"--cert", mPki + "/twoou-ca.pem", "--key", mPki + "/twoou-ca.key"});
        QCOMPARE(r.status, 400);
    }

    void badStart()
    {
        gatewayProcess gateway;
        // The certificate file does not exist. start returns false either when the process ends
        // before any READY line or after the 10-second wait.
        QVERIFY(!gateway.start({"--cert", mDir.filePath("missing.pem"), "--key", mPki + "/gateway.key"}));
    }
};

CC_TEST_MAIN_NAMESPACED(testGateway)
#include "test_gateway.moc"
