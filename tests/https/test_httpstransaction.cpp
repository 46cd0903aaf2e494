/*
 * Qt Test suite for httpsTransaction, checking how it builds HTTP/1.0 request bytes from a method,
 * path, header list and body, how it makes masked printable copies of requests and responses, how
 * it looks up headers by name, and how its single-shot timeout timer behaves. Request tests
 * construct a transaction, call compileRequest and then read mRawRequest and mPrintableRequest
 * directly. Response tests fill mRawResponse or mResponseHeaders by hand before calling the method
 * under test. initTestCase installs logcapture once, before any test slot runs.
 */
#include "httpstransaction.h"
#include "logcapture.h"
#include "vpnsession.h"

#include <QSignalSpy>
#include <QtTest>

using headerList = httpsTransaction::headerList;

// Private slots ending in _data feed rows to the slot of the same name without the suffix, which
// reads each row through QFETCH.
class testHttpsTransaction : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { logcapture::install(); }

    void wireForm_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<headerList>("headers");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("wire");

        // Expected order is Host, User-Agent, Connection, then Content-Type and Content-Length
        // when there is a body, then Cookie, then any remaining caller headers in the order they
        // were given.
        QTest::newRow("bare GET") << QByteArray("GET") << QByteArray("/kv_login_and_cln_tunnels")
                                  << headerList{{"Host", "gw.test:443"}, {"User-Agent", "UA/1"}} << QByteArray()
                                  << QByteArray("GET /kv_login_and_cln_tunnels HTTP/1.0\r\nHost: gw.test:443\r\nUser-Agent: UA/1\r\n"
                                                "Connection: Keep-Alive\r\n\r\n");
        QTest::newRow("further headers after Cookie, in first-set order")
            << QByteArray("GET") << QByteArray("/kv_refresh_tunnel_session")
            << headerList{{"X-Endpoint-Id", "abc"}, {"User-Agent", "UA/1"}, {"Cookie", "nginxauth=v"}, {"X-Other", "1"}, {"Host", "h:1"}}
            << QByteArray()
            << QByteArray("GET /kv_refresh_tunnel_session HTTP/1.0\r\nHost: h:1\r\nUser-Agent: UA/1\r\nConnection: Keep-Alive\r\n"
                          "Cookie: nginxauth=v\r\nX-Endpoint-Id: abc\r\nX-Other: 1\r\n\r\n");
        // The caller's connection: close is dropped and Connection: Keep-Alive sits in its fixed
        // slot, while user-agent keeps the caller's spelling but moves to the User-Agent slot.
        QTest::newRow("caller connection close replaced, lower-case name kept in place")
            << QByteArray("GET") << QByteArray("/p") << headerList{{"connection", "close"}, {"user-agent", "ua"}} << QByteArray()
            << QByteArray("GET /p HTTP/1.0\r\nuser-agent: ua\r\nConnection: Keep-Alive\r\n\r\n");
        // An empty but non-null value still produces a header line, while a null QByteArray leaves
        // the header out.
        QTest::newRow("empty value sent, null value not")
            << QByteArray("GET") << QByteArray("/p") << headerList{{"Accept", ""}, {"X-Null", QByteArray()}} << QByteArray()
            << QByteArray("GET /p HTTP/1.0\r\nAccept: \r\nConnection: Keep-Alive\r\n\r\n");
        // Content-Length 25 is the body size: username=u (10) plus & (1) plus password=a%20b (14).
        QTest::newRow("form POST")
            << QByteArray("POST") << QByteArray("/kv_login_and_cln_tunnels")
            << headerList{{"Host", "h:443"}, {"User-Agent", "UA"}, {"Cookie", "nginxauth=c"}} << QByteArray("username=u&password=a%20b")
            << QByteArray("POST /kv_login_and_cln_tunnels HTTP/1.0\r\nHost: h:443\r\nUser-Agent: UA\r\nConnection: Keep-Alive\r\n"
                          "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 25\r\nCookie: nginxauth=c\r\n\r\n"
                          "username=u&password=a%20b");
        // A caller Content-Type wins over the form default, but a caller Content-Length is
        // replaced by the real body size, 5.
        QTest::newRow("caller content type kept, length recomputed")
            << QByteArray("POST") << QByteArray("/p") << headerList{{"Content-Type", "text/plain"}, {"Content-Length", "999"}}
            << QByteArray("12345")
            << QByteArray("POST /p HTTP/1.0\r\nConnection: Keep-Alive\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\n12345");
    }

    void wireForm()
    {
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, path);
        QFETCH(headerList, headers);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, wire);
        httpsTransaction transaction(path, method, headers, body);
        QCOMPARE(transaction.mRequestLine, method + ' ' + path + " HTTP/1.0\r\n");
        // Compiling a second time must give identical raw and printable bytes, so compileRequest
        // rebuilds its output rather than appending to it.
        transaction.compileRequest();
        QCOMPARE(transaction.mRawRequest, wire);
        const QByteArray printable = transaction.mPrintableRequest;
        transaction.compileRequest();
        QCOMPARE(transaction.mRawRequest, wire);
        QCOMPARE(transaction.mPrintableRequest, printable);
    }

    void requestHeaderLookup()
    {
        httpsTransaction transaction("/p", "GET", {{"x-a", ""}}, QByteArray());
        // The constructor seeds a Host entry with a null value, and hasRequestHeader counts a
        // header only when its value is non-null.
        QVERIFY(!transaction.hasRequestHeader("Host")); // pre-seeded without value
        QVERIFY(transaction.hasRequestHeader("X-A"));
        transaction.setRequestHeader("HOST", "h:1");
        QVERIFY(transaction.hasRequestHeader("host"));
        // setRequestHeader matches names case-insensitively and overwrites the seeded entry in
        // place, keeping the spelling passed to it ("HOST").
        QCOMPARE(transaction.mRequestHeaders.first(), httpsTransaction::header("HOST", "h:1"));
        // A prefix of a name does not match.
        QVERIFY(!transaction.hasRequestHeader("Hos"));
    }

    void maskedCopy_data()
    {
        QTest::addColumn<headerList>("headers");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("printableTail"); // the masked headers after Connection, and the body

        // Header values are masked with lower-case x at their original length, here 32 characters.
        QTest::newRow("endpoint id") << headerList{{"X-Endpoint-Id", "0123456789abcdef0123456789abcdef"}} << QByteArray()
                                     << QByteArray("X-Endpoint-Id: xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\r\n\r\n");
        // Each masked form value becomes six letters whatever its length, with the letter cycling
        // X, Y, Z. Content-Length still reports the unmasked body size, 51. username is not
        // masked.
        QTest::newRow("login form") << headerList{} << QByteArray("username=bob&password=s%20cret&otppin=12&otp=987654")
                                    << QByteArray("Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 51\r\n\r\n"
                                                  "username=bob&password=XXXXXX&otppin=YYYYYY&otp=ZZZZZZ");
        QTest::newRow("only oldpassword") << headerList{} << QByteArray("oldpassword=a")
                                          << QByteArray("Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 13\r\n\r\noldpassword=XXXXXX");
        // After Z the cycle restarts at X, and an empty otp value is still masked.
        QTest::newRow("password change, fourth mask letter is X again")
            << headerList{{"Content-Type", "x"}} << QByteArray("username=u&oldpassword=o&newpassword=n&newpasswordconfirmation=n&otp=")
            << QByteArray("Content-Type: x\r\nContent-Length: 69\r\n\r\n"
                          "username=u&oldpassword=XXXXXX&newpassword=YYYYYY&newpasswordconfirmation=ZZZZZZ&otp=XXXXXX");
        // Names are matched only at the start of an &-separated part and only in full, so
        // mypassword and password2 stay visible while an empty otppin is masked.
        QTest::newRow("names only at the start of a part") << headerList{{"Content-Type", "x"}} << QByteArray("mypassword=1&password2=3&otppin=")
                                                           << QByteArray("Content-Type: x\r\nContent-Length: 32\r\n\r\nmypassword=1&password2=3&otppin=XXXXXX");
    }

    void maskedCopy()
    {
        QFETCH(headerList, headers);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, printableTail);
        httpsTransaction transaction("/p", body.isEmpty() ? "GET" : "POST", headers, body);
        transaction.compileRequest();
        const QByteArray head = "GET /p HTTP/1.0\r\nConnection: Keep-Alive\r\n";
        // 24 is the length of "Connection: Keep-Alive\r\n", so start points just past that line.
        const int start = transaction.mPrintableRequest.indexOf("Connection: Keep-Alive\r\n") + 24;
        QCOMPARE(transaction.mPrintableRequest.mid(start), printableTail);
        // mRawRequest keeps the unmasked body. A bodiless request ends with the header terminator.
        QVERIFY(transaction.mRawRequest.endsWith(body + (body.isEmpty() ? "\r\n\r\n" : "")));
        Q_UNUSED(head);
    }

    void obfuscate_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::newRow("short cookie: stars only") << QByteArray("abc");
        QTest::newRow("64 hex") << QByteArray(64, 'f');
        QTest::newRow("long cookie: note centred") << QByteArray(150, 'q');
        QTest::newRow("odd difference") << QByteArray(91, 'r');
        QTest::newRow("empty value") << QByteArray();
    }

    void obfuscate()
    {
        QFETCH(QByteArray, value);
        // 18 is the length of "Cookie: nginxauth=". The masked value must stop at the semicolon
        // and leave the rest of the data alone.
        QByteArray data = "Cookie: nginxauth=" + value + "; path=/; secure\r\nX: 1";
        const int length = data.size();
        httpsTransaction::obfuscateSessionId(data);
        // Masking is done in place and never changes the buffer length.
        QCOMPARE(data.size(), length);
        QVERIFY(data.startsWith("Cookie: nginxauth="));
        QVERIFY(data.endsWith("; path=/; secure\r\nX: 1"));
        const QByteArray masked = data.mid(18, value.size());
        const QByteArray note = " hidden cookie from session with id: " + vpnSession::computeSessionId(value) + ' ';
        // A value longer than the note gets the note centred between stars. Any odd leftover star
        // goes after the note, because at rounds down. A value no longer than the note becomes all
        // stars, and an empty value changes nothing.
        if (value.size() > note.size()) {
            const int at = (value.size() - note.size()) / 2;
            QCOMPARE(masked, QByteArray(at, '*') + note + QByteArray(value.size() - note.size() - at, '*'));
        } else {
            QCOMPARE(masked, QByteArray(value.size(), '*'));
        }
    }

    void obfuscateEveryOccurrence()
    {
        QByteArray data = "Set-Cookie: nginxauth=first\r\nSet-Cookie: nginxauth=second-value\nnginxauth=tail";
        httpsTransaction::obfuscateSessionId(data);
        // Every occurrence of nginxauth= is masked, with the value ending at \r, \n or the end of
        // the data. Text without that name is left untouched.
        QCOMPARE(data, QByteArray("Set-Cookie: nginxauth=*****\r\nSet-Cookie: nginxauth=************\nnginxauth=****"));
        QByteArray none = "Cookie: other=1";
        httpsTransaction::obfuscateSessionId(none);
        QCOMPARE(none, QByteArray("Cookie: other=1"));
    }

    void sanitize()
    {
        httpsTransaction transaction("/p", "GET", {}, QByteArray());
        // Only the printable copy is changed. Bytes outside the masked and skipped spans,
        // including the two-byte sequences after <html>, pass through unchanged.
        transaction.mRawResponse = "HTTP/1.1 403 Forbidden\r\nSet-Cookie: nginxauth=secretvalue; path=/\r\n\r\n"
                                   "<html>\xc3\xa9\xc3\xa9<style>a{}\nb{}</style><style>keep</style>"
                                   "<img class=\"error_icon\" src=\"data:image/png;base64,AAAA\"><p>denied</p>";
        transaction.sanitizeResponse();
        // The cookie value is starred at its own length, the first style block's content becomes
        // ...skipped... while the second is kept, and the attributes after class="error_icon" are
        // cut up to the closing >.
        QCOMPARE(transaction.mPrintableResponse,
                 QByteArray("HTTP/1.1 403 Forbidden\r\nSet-Cookie: nginxauth=***********; path=/\r\n\r\n"
                            "<html>\xc3\xa9\xc3\xa9<style>...skipped...</style><style>keep</style>"
                            "<img class=\"error_icon\"...skipped...><p>denied</p>"));
        QVERIFY(transaction.mRawResponse.contains("secretvalue"));
    }

    void responseHeaders()
    {
        httpsTransaction transaction("/p", "GET", {}, QByteArray());
        // Response header names match case-insensitively. getResponseHeader returns the first
        // match, getResponseMultiHeader returns all matches in list order, and a missing name
        // gives a null or empty result while an empty value stays non-null.
        transaction.mResponseHeaders = {{"Set-Cookie", "a=1"}, {"content-length", "5"}, {"SET-COOKIE", "b=2"}, {"X-Empty", ""}};
        QVERIFY(transaction.hasResponseHeader("Content-Length"));
        QCOMPARE(transaction.getResponseHeader("set-cookie"), QByteArray("a=1"));
        QCOMPARE(transaction.getResponseMultiHeader("Set-Cookie"), (QList<QByteArray>{"a=1", "b=2"}));
        QVERIFY(transaction.getResponseHeader("Location").isNull());
        QVERIFY(!transaction.getResponseHeader("X-Empty").isNull());
        QVERIFY(transaction.getResponseMultiHeader("Location").isEmpty());
        QVERIFY(!transaction.hasResponseHeader("Set-Cookies"));
    }

    void timer()
    {
        httpsTransaction transaction("/p", "GET", {}, QByteArray());
        QSignalSpy spy(&transaction, &httpsTransaction::timeout);
        // The timer is single-shot: one timeout fires, no second follows, and stopTimeoutTimer
        // cancels a pending one.
        transaction.startTimeoutTimer(50);
        QVERIFY(spy.wait(5000));
        QCOMPARE(spy.count(), 1);
        QTest::qWait(120);
        QCOMPARE(spy.count(), 1); // single-shot
        transaction.startTimeoutTimer(50);
        transaction.stopTimeoutTimer();
        QTest::qWait(120);
        QCOMPARE(spy.count(), 1);
    }
};

// QTEST_GUILESS_MAIN runs the tests under a non-GUI application, whose event loop lets the signal
// spy and qWait see the timer fire.
QTEST_GUILESS_MAIN(testHttpsTransaction)
#include "test_httpstransaction.moc"
