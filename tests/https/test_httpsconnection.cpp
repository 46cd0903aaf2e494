/*
 * Integration tests for the HTTPS connection handler. Each test runs the handler against a
 * separate gateway process that speaks TLS with a test PKI, then checks the outcome signals, the
 * handler state, the request bytes the gateway records and the captured log. A harness pairs a
 * session, used for its resolved-address cache, with one handler. It copies every transaction
 * outcome inside the signal slot, together with the handler state at that moment. Scenario files
 * in a temporary directory script the gateway's replies byte for byte, and a small CONNECT relay
 * carries the proxy tests, which need a private namespace with its own hosts file.
 */
#include "gatewayprocess.h"
#include "httpsconnectionshandler.h"
#include "logcapture.h"
#include "testsupport.h"
#include "vpnsession.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Snapshot of one finished, failed, timed-out or aborted transaction, taken from inside the signal
// slot so that later checks never touch the transaction object itself.
struct outcome {
    QString kind; // finished, failed, timeout, aborted
    // Stays -1 unless the kind is failed; then it holds the QAbstractSocket::SocketError carried
    // by transactionFailed, cast to int.
    int error = -1;
    quint64 status = 0;
    QByteArray reason;
    QByteArray body;
    httpsTransaction::headerList headers;
    // The handler's state while the outcome slot runs. Tests use it to check that the handler has
    // already dropped or kept the connection before it notifies.
    httpsConnectionsHandler::state stateInSlot = httpsConnectionsHandler::Disconnected;
};

// A real session (for its address cache) and its gateway connection, with every transaction
// outcome copied while the transaction is still alive.
struct harness {
    // Owned by the harness and deleted in its destructor. The handler is built with the session as
    // its third argument, and the destructor deletes nothing else.
    vpnSession* session;
    httpsConnectionsHandler* handler;
    // One entry per outcome signal, in emission order. waitOutcomes counts these.
    QList<outcome> outcomes;
    // One entry per sslErrors emission, each holding the full error list of that handshake.
    QList<QList<QSslError>> sslErrors;

    // An empty aAddresses leaves the cache untouched, so the handler must use a literal host or
    // look the name up itself.
    harness(const QString& aHost, quint16 aPort, const QList<QHostAddress>& aAddresses, const QSslConfiguration& aConfiguration)
        : session(new vpnSession(nullptr))
        , handler(new httpsConnectionsHandler(aHost, aPort, session))
    {
        // Pre-filling the cache lets tests that use the name localhost skip the resolver and pin
        // the exact loopback addresses to try.
        if (!aAddresses.isEmpty())
            session->putResolvedHostIntoCache(aHost, aAddresses);
        // Both timeouts are set generously, 20000 and 10000 ms, so a slow machine does not trip
        // them. The timeout tests lower them or restart a timer themselves.
        handler->mTransactionTimeout = 20000;
        handler->mConnectionTimeout = 10000;
        handler->setSslConfiguration(aConfiguration);
        // Copies status, reason, body and headers inside the slot. Each of the four outcome
        // signals funnels through this one lambda with its own kind string.
        auto record = [this](const QString& aKind, httpsTransaction* aTransaction, int aError) {
            outcome o;
            o.kind = aKind;
            o.error = aError;
            o.status = aTransaction->mStatusCode;
            o.reason = aTransaction->mResponseReason;
            o.body = aTransaction->mResponseBody;
            o.headers = aTransaction->mResponseHeaders;
            o.stateInSlot = handler->mState;
            outcomes.append(o);
        };
        // The handler is the context object of each connection, so the slots go away with the
        // handler. Each lambda captures record by value, and record holds the harness pointer.
        QObject::connect(handler, &httpsConnectionsHandler::transactionFinished, handler,
                         [record](httpsTransaction* t) { record(QStringLiteral("finished"), t, -1); });
        QObject::connect(handler, &httpsConnectionsHandler::transactionFailed, handler,
                         [record](httpsTransaction* t, QAbstractSocket::SocketError e) { record(QStringLiteral("failed"), t, int(e)); });
        QObject::connect(handler, &httpsConnectionsHandler::transactionTimeout, handler,
                         [record](httpsTransaction* t) { record(QStringLiteral("timeout"), t, -1); });
        QObject::connect(handler, &httpsConnectionsHandler::transactionAborted, handler,
                         [record](httpsTransaction* t) { record(QStringLiteral("aborted"), t, -1); });
        // Only records the errors. ignoredSslErrors adds a second slot on the same signal that
        // lets the handshake go on.
        QObject::connect(handler, &httpsConnectionsHandler::sslErrors, handler,
                         [this](const QList<QSslError>& e) { sslErrors.append(e); });
    }
    // Deletes only the session. Nothing else owned by the harness is freed here.
    ~harness() { delete session; }

    // Returns null when the handler refuses the request, which secondRequestRefused relies on. The
    // default header list sends only a User-Agent.
    httpsTransaction* get(const QByteArray& aPath, const httpsTransaction::headerList& aHeaders = {{"User-Agent", "test/1"}})
    {
        httpsTransaction* t = handler->sendGET(aPath, aHeaders);
        // The property is set only when a transaction exists, so a refused request leaves nothing
        // to tag.
        if (t)
            t->setProperty("transactionType", QVariant::fromValue(vpnSession::LoginTransaction));
        return t;
    }
    // Polls through testsupport::waitFor until at least aCount outcomes exist. It returns false if
    // the default 15000 ms, or the given limit, passes first.
    bool waitOutcomes(int aCount, int aTimeoutMs = 15000)
    {
        return testsupport::waitFor([&]() { return outcomes.size() >= aCount; }, aTimeoutMs);
    }
};

// Compact JSON, written as a scenario file that the gateway process reads.
QByteArray toJson(const QJsonObject& aObject)
{
    return QJsonDocument(aObject).toJson(QJsonDocument::Compact);
}

} // namespace

// A minimal HTTP CONNECT proxy on loopback: enough to carry the TLS connection through.
class connectProxy : public QTcpServer {
public:
    // Counts upstream connections that succeeded. Each one is a tunnel that received the 200 line.
    int tunnels = 0;
    // The host:port of each CONNECT request, in arrival order, as the client sent it and before
    // any lookup.
    QList<QByteArray> targets;

protected:
    // Each client socket buffers until the end of the request head, reads the target from the
    // request line, opens an upstream socket and then relays bytes both ways.
    void incomingConnection(qintptr aDescriptor) override
    {
        auto* client = new QTcpSocket(this);
        client->setSocketDescriptor(aDescriptor);
        // The buffer is allocated on the heap so the readyRead lambda can keep it across reads. It
        // is freed when the client socket is destroyed.
        auto* buffer = new QByteArray;
        connect(client, &QObject::destroyed, [buffer]() { delete buffer; });
        connect(client, &QTcpSocket::readyRead, this, [this, client, buffer]() {
            *buffer += client->readAll();
            // Reads may bring the head in pieces, so nothing is parsed until the blank line that
            // ends it has arrived.
            const int end = buffer->indexOf("\r\n\r\n");
            if (end < 0)
                return;
            // Removes this parsing handler so that from now on only the relay lambda below reads
            // the client socket.
            disconnect(client, &QTcpSocket::readyRead, this, nullptr);
            // For a request line such as "CONNECT gateway.test:443 HTTP/1.1", the second
            // space-separated field is "gateway.test:443".
            const QByteArray target = buffer->left(end).split('\n').first().split(' ').value(1);
            targets.append(target);
            // Uses the last colon, so "gateway.test:443" gives a colon at index 12, host
            // "gateway.test" and port 443.
            const int colon = target.lastIndexOf(':');
            // The upstream socket is a child of the client socket and goes away with it.
            auto* upstream = new QTcpSocket(client);
            // Tests set an application-wide HTTP proxy. Without NoProxy the upstream socket would
            // try to go through this same relay.
            upstream->setProxy(QNetworkProxy::NoProxy);
            // The 200 answer is written only once the upstream connection exists. If the upstream
            // connect fails, the client gets no answer at all.
            connect(upstream, &QTcpSocket::connected, client, [this, client]() {
                ++tunnels;
                client->write("HTTP/1.1 200 Connection established\r\n\r\n");
            });
            connect(upstream, &QTcpSocket::readyRead, client, [client, upstream]() { client->write(upstream->readAll()); });
            connect(client, &QTcpSocket::readyRead, upstream, [client, upstream]() { upstream->write(client->readAll()); });
            // When the gateway closes, the client side is closed too, so the handler sees the end
            // of the tunnel.
            connect(upstream, &QTcpSocket::disconnected, client, &QTcpSocket::disconnectFromHost);
            // deleteLater on the client also destroys the upstream child and, through the
            // destroyed connection, the buffer.
            connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
            upstream->connectToHost(QString::fromLatin1(target.left(colon)), quint16(target.mid(colon + 1).toUInt()));
        });
    }
};

// Test fixture. mDir holds the PKI, scenario files, recordings and certificates for the whole run,
// and mPki is filled once in initTestCase.
class testHttpsConnection : public QObject {
    Q_OBJECT
    QTemporaryDir mDir;
    QString mPki;

    // Starts from the default configuration but replaces its CA list with the test root alone, so
    // only certificates issued by the test PKI verify.
    QSslConfiguration trusted() const
    {
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setCaCertificates(QSslCertificate::fromPath(mPki + "/root-ca.pem"));
        return configuration;
    }
    // Gateway arguments for TLS with the test PKI: the certificate chain file and its key.
    QStringList tlsArguments() const
    {
        return {"--cert", mPki + "/gateway-chain.pem", "--key", mPki + "/gateway.key"};
    }
    // Deletes any earlier contents first. hostHeader reuses "record-host" for both data rows and
    // expects exactly one recorded request in each.
    QString freshDir(const QString& aName) const
    {
        const QString path = mDir.filePath(aName);
        QDir(path).removeRecursively();
        QDir().mkpath(path);
        return path;
    }
    // Overwrites any earlier file of the same name, so a data row never sees the previous row's
    // scenario.
    QString writeScenario(const QString& aName, const QJsonObject& aScenario) const
    {
        const QString path = mDir.filePath(aName);
        testsupport::writeFile(path, toJson(aScenario));
        return path;
    }

    // The stand-in gateway over TLS with the test PKI, answering as aReplies say (kept in the
    // scenario file aName).
    bool startWithReplies(gatewayProcess& aGateway, const QString& aName, const QJsonArray& aReplies) const
    {
        // Wraps the replies as {"replies": [...]} in the scenario file and starts the gateway with
        // TLS and that scenario.
        return aGateway.start(tlsArguments() << "--scenario" << writeScenario(aName, {{"replies", aReplies}}));
    }

private slots:
    // Runs once before all tests. Log capture must be installed before any handler is created so
    // that creation lines are captured.
    void initTestCase()
    {
        logcapture::install();
        QVERIFY(mDir.isValid());
        mPki = mDir.filePath("pki");
        // The PKI is made once and shared by every test that calls tlsArguments or trusted.
        QVERIFY(gatewayProcess::makePki(mPki));
    }
    // Clears the log before each test function and data row, so count checks only see the current
    // test's lines.
    void init() { logcapture::clear(); }

    // The exact bytes on the wire for a GET and a form POST, and what the log shows of them.
    void requestBytesAndMaskedLog()
    {
        // Record directory for this test. The gateway writes each received request there, and
        // recorded() returns them in order.
        const QString record = freshDir("record-bytes");
        gatewayProcess gateway;
        QVERIFY(gateway.start(tlsArguments() << "--record" << record));
        harness h("localhost", gateway.port(), {QHostAddress("127.0.0.1")}, trusted());
        const QByteArray endpointId = "0123456789abcdef0123456789ABCDEF";
        // A 32-character endpoint id, so its mask in the log can be checked for the same length.
        QVERIFY(h.get("/kv_login_and_cln_tunnels", {{"User-Agent", "KavriConsoleClient/1 (linux x86_64)"}, {"X-Endpoint-Id", endpointId}}));
        QVERIFY(h.waitOutcomes(1));
        QCOMPARE(h.outcomes.at(0).kind, QStringLiteral("finished"));
        // The gateway answers 401 to this path when no scenario is given.
        QCOMPARE(h.outcomes.at(0).status, quint64(401));
        // After a complete reply without "Connection: close", the connection is kept and the
        // handler waits Idle.
        QCOMPARE(h.handler->mState, httpsConnectionsHandler::Idle);

        // A 120-byte cookie value, long enough that any leak of it into the log would be found by
        // the plain search below.
        const QByteArray cookie = QByteArray(120, 'c');
        httpsTransaction* post = h.handler->sendPOST("/kv_login_and_cln_tunnels",
                                                     {{"User-Agent", "UA"}, {"X-Endpoint-Id", endpointId}, {"Cookie", "nginxauth=" + cookie + "; path=/"}},
                                                     "username=user&password=password&otp=");
        QVERIFY(post);
        // Expected to be AwaitingResponse right after sendPOST, because the request goes out on
        // the open connection with no connect step.
        QCOMPARE(h.handler->mState, httpsConnectionsHandler::AwaitingResponse); // written at once on the kept connection
        QVERIFY(h.waitOutcomes(2));
        QCOMPARE(h.outcomes.at(1).status, quint64(200));

        const QList<QByteArray> requests = gatewayProcess::recorded(record);
        QCOMPARE(requests.size(), 2);
        const QByteArray host = "Host: localhost:" + QByteArray::number(gateway.port()) + "\r\n";
        // Expected header order: Host first, then User-Agent, then the handler's Connection
        // header, and after that the caller's other headers in their given order.
        QCOMPARE(requests.at(0), "GET /kv_login_and_cln_tunnels HTTP/1.0\r\n" + host
                                     + "User-Agent: KavriConsoleClient/1 (linux x86_64)\r\nConnection: Keep-Alive\r\nX-Endpoint-Id: " + endpointId
                                     + "\r\n\r\n");
        // The handler adds Content-Type and Content-Length after Connection. The body
        // "username=user&password=password&otp=" is 13 + 1 + 17 + 1 + 4 = 36 bytes.
        QCOMPARE(requests.at(1), "POST /kv_login_and_cln_tunnels HTTP/1.0\r\n" + host
                                     + "User-Agent: UA\r\nConnection: Keep-Alive\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                       "Content-Length: 36\r\nCookie: nginxauth=" + cookie + "; path=/\r\nX-Endpoint-Id: " + endpointId
                                     + "\r\n\r\nusername=user&password=password&otp=");
        // One connection carried both.
        QCOMPARE(gateway.errorOutput().count("accepted"), 1);

        // The whole log is searched as plain text, so no form of the secrets may appear anywhere.
        const QString log = logcapture::dump();
        QVERIFY(!log.contains(QString::fromLatin1(endpointId)));
        QVERIFY(!log.contains(QString::fromLatin1(cookie)));
        QVERIFY(!log.contains("password=password"));
        QCOMPARE(logcapture::count('D', "Sending request:\n\n"), 2);
        // The endpoint id is replaced by as many x characters as it has, 32 here.
        QVERIFY(logcapture::contains('D', "X-Endpoint-Id: " + QString(32, 'x') + "\n"));
        // The password and the empty otp both get fixed masks, so the log does not reveal their
        // lengths.
        QVERIFY(logcapture::contains('D', "username=user&password=XXXXXX&otp=YYYYYY"));
        // The cookie value is replaced by the session id that vpnSession::computeSessionId derives
        // from it.
        QVERIFY(logcapture::contains('D', " hidden cookie from session with id: " + QString::fromLatin1(vpnSession::computeSessionId(cookie)) + " "));
        // The reply that set the session cookie is logged without it.
        QVERIFY(logcapture::contains('D', "Received response:\n\nHTTP/1.1 200 OK"));
        QVERIFY(logcapture::contains('D', "Set-Cookie: nginxauth=****"));
        // Every line of the connection carries its tag.
        const QString tag = QStringLiteral(" HTx%1 ").arg(quintptr(h.handler), 16, 16, QLatin1Char('0'));
        QVERIFY(logcapture::contains('D', tag + "Creating HTTPS connection to localhost:" + QString::number(gateway.port()) + "."));
        QVERIFY(logcapture::contains('D', tag + "Connecting directly to 127.0.0.1:" + QString::number(gateway.port())));
        // The test gateway negotiates TLS 1.3 with this client.
        QVERIFY(logcapture::contains('D', tag + "SSL handshake done with TLSv1.3 protocol and "));
    }

    void hostHeader_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("listen");
        QTest::addColumn<QByteArray>("expected");
        // An IPv4 literal goes into the Host header as it is.
        QTest::newRow("ipv4 literal") << "127.0.0.1" << "127.0.0.1" << QByteArray("127.0.0.1");
        // An IPv6 literal is put in square brackets so that the colon before the port is not
        // mistaken for part of the address.
        QTest::newRow("ipv6 literal in brackets") << "::1" << "::1" << QByteArray("[::1]");
    }

    // A literal host is never looked up, and the Host header names it the way HTTP wants it.
    void hostHeader()
    {
        QFETCH(QString, host);
        QFETCH(QString, listen);
        QFETCH(QByteArray, expected);
        const QString record = freshDir("record-host");
        gatewayProcess gateway;
        // Skipped rather than failed where the address, such as ::1 without IPv6, cannot be bound.
        if (!gateway.start(tlsArguments() << "--listen" << listen << "--record" << record))
            QSKIP("cannot listen on this address here");
        // The cache is left empty, so any address used must come from the literal itself.
        harness h(host, gateway.port(), {}, trusted());
        QVERIFY(h.get("/kv_login_and_cln_tunnels"));
        QVERIFY(h.waitOutcomes(1));
        QCOMPARE(h.outcomes.at(0).kind, QStringLiteral("finished"));
        QVERIFY(!logcapture::contains('D', "Resolving gateway hostname"));
        // The literal's own address ends up in the cache as its only entry.
        QCOMPARE(h.session->searchResolvedHostInCache(host), QList<QHostAddress>{QHostAddress(host)});
        const QList<QByteArray> requests = gatewayProcess::recorded(record);
        QCOMPARE(requests.size(), 1);
        QVERIFY(requests.at(0).contains("\r\nHost: " + expected + ":" + QByteArray::number(gateway.port()) + "\r\n"));
    }

    // Reply parsing, over real TLS, each reply scripted byte for byte.
    void replies_data()
    {
        // splitBytes is 0 when the gateway sends the reply in one write. A value n above 0 makes
        // it send n-byte pieces, with the delay set in replies().
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<int>("splitBytes");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        // stateAfter is the expected handler state as an int, both inside the outcome slot and
        // after it. critical is the text of the single expected critical log line, or empty when
        // there should be none.
        QTest::addColumn<int>("stateAfter");
        QTest::addColumn<QString>("critical");

        // Content-Length 5 matches the five body bytes of "hello".
        const QByteArray ok = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
        const int idle = httpsConnectionsHandler::Idle;
        const int down = httpsConnectionsHandler::Disconnected;
        QTest::newRow("one read") << ok << 0 << "finished" << 200 << QByteArray("hello") << idle << QString();
        // One byte per write forces the parser to keep partial status line, headers and body
        // across many reads.
        QTest::newRow("split at every byte") << ok << 1 << "finished" << 200 << QByteArray("hello") << idle << QString();
        // The first 20 bytes are "HTTP/1.1 200 OK\r\n" (17 bytes) plus "Con", so the head breaks
        // inside a header name.
        QTest::newRow("head in two pieces") << ok << 20 << "finished" << 200 << QByteArray("hello") << idle << QString();
        // Extra bytes in the same delivery as the body are expected to be dropped without an error
        // and with the connection kept.
        QTest::newRow("bytes after the body") << QByteArray(ok + "EXTRA") << 0 << "finished" << 200 << QByteArray("hello") << idle << QString();
        // With no Content-Length, the reply is taken as ending with the head and the body stays
        // empty.
        QTest::newRow("no content length") << QByteArray("HTTP/1.1 204 No Content\r\nX-A: 1\r\n\r\n") << 0 << "finished" << 204
                                           << QByteArray() << idle << QString();
        QTest::newRow("content length 0") << QByteArray("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n") << 0 << "finished" << 200
                                          << QByteArray() << idle << QString();
        // "Connection: close" ends the connection after the reply, so the slot already sees
        // Disconnected.
        QTest::newRow("connection close") << QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok") << 0
                                          << "finished" << 200 << QByteArray("ok") << down << QString();
        // Only the exact lowercase "close" closes the connection; "Close" keeps it Idle.
        QTest::newRow("connection Close keeps") << QByteArray("HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 2\r\n\r\nok") << 0
                                                << "finished" << 200 << QByteArray("ok") << idle << QString();
        // A status line with no space after the code is rejected as a protocol error, while the
        // next row, with a space and no text, is accepted.
        QTest::newRow("no reason phrase") << QByteArray("HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n") << 0 << "failed" << 0 << QByteArray()
                                          << down << "Protocol error (status line: HTTP/1.1 200). Aborting connection";
        QTest::newRow("empty reason phrase") << QByteArray("HTTP/1.1 200 \r\nContent-Length: 0\r\n\r\n") << 0 << "finished" << 200
                                             << QByteArray() << idle << QString();
        // The rows for codes 99 and 600 expect codes to be accepted only from 100 to 599.
        QTest::newRow("code 99") << QByteArray("HTTP/1.1 99 Low\r\n\r\n") << 0 << "failed" << 0 << QByteArray() << down
                                 << "Protocol error (status line: HTTP/1.1 99 Low). Aborting connection";
        QTest::newRow("code 600") << QByteArray("HTTP/1.1 600 High\r\n\r\n") << 0 << "failed" << 0 << QByteArray() << down
                                  << "Protocol error (status line: HTTP/1.1 600 High). Aborting connection";
        QTest::newRow("code not decimal") << QByteArray("HTTP/1.1 2x0 Odd\r\n\r\n") << 0 << "failed" << 0 << QByteArray() << down
                                          << "Protocol error (status line: HTTP/1.1 2x0 Odd). Aborting connection";
        // The logged status line must not contain the escape byte 0x1b, so the control characters
        // are removed before logging.
        QTest::newRow("garbage status line with control characters")
            << QByteArray("\x1b[2Jhello\r\n\r\n") << 0 << "failed" << 0 << QByteArray() << down
            << "Protocol error (status line: [2Jhello). Aborting connection";
        // Chunked transfer encoding fails the transaction. Any other Transfer-Encoding value is
        // ignored and Content-Length is used, as the next row shows.
        QTest::newRow("chunked") << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n") << 0 << "failed"
                                 << 0 << QByteArray() << down << "Protocol error. Chunked transfer encoding is not supported. Aborting connection";
        QTest::newRow("other transfer encoding ignored") << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 1\r\n\r\nz")
                                                         << 0 << "finished" << 200 << QByteArray("z") << idle << QString();
        // An unreadable Content-Length still reports the transaction as finished with its status
        // but an empty body, then drops the connection with a critical line.
        QTest::newRow("content length unreadable") << QByteArray("HTTP/1.1 403 Forbidden\r\nContent-Length: five\r\n\r\nhello") << 0
                                                   << "finished" << 403 << QByteArray() << down
                                                   << "Protocol error. Content length is present but not readable. Aborting connection";
        // A negative length is treated the same as an unreadable one.
        QTest::newRow("content length negative") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n") << 0 << "finished" << 200
                                                 << QByteArray() << down
                                                 << "Protocol error. Content length is present but not readable. Aborting connection";
    }

    void replies()
    {
        QFETCH(QByteArray, reply);
        QFETCH(int, splitBytes);
        QFETCH(QString, kind);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(int, stateAfter);
        QFETCH(QString, critical);

        // The reply goes into the scenario as a Latin-1 string, so each byte maps to one character
        // and comes back unchanged.
        QJsonObject rule{{"path", "/reply"}, {"raw", QString::fromLatin1(reply)}};
        if (splitBytes > 0) {
            rule.insert("splitBytes", splitBytes);
            // A 3 ms delay between pieces lets each piece arrive in its own read.
            rule.insert("splitDelayMs", 3);
        }
        gatewayProcess gateway;
        QVERIFY(startWithReplies(gateway, "replies.json", QJsonArray{rule}));
        harness h("localhost", gateway.port(), {QHostAddress("127.0.0.1")}, trusted());
        QVERIFY(h.get("/reply"));
        QVERIFY(h.waitOutcomes(1));
        // Waits another 50 ms so that a second, unexpected outcome would be caught by the size
        // check.
        QTest::qWait(50); // nothing further may arrive
        QCOMPARE(h.outcomes.size(), 1);
        const outcome& o = h.outcomes.at(0);
        QCOMPARE(o.kind, kind);
        // All the protocol errors in these rows are expected to surface as OperationError. For the
        // other kinds, the status is compared instead.
        if (kind == QLatin1String("failed"))
            QCOMPARE(o.error, int(QAbstractSocket::OperationError));
        else
            QCOMPARE(o.status, quint64(status));
        QCOMPARE(o.body, body);
        // The state is checked both inside the slot and afterwards, so the handler must switch
        // state before emitting and not change it again after.
        QCOMPARE(int(o.stateInSlot), stateAfter);
        QCOMPARE(int(h.handler->mState), stateAfter);
        QStringList criticals;
        // Log lines look like "C| HTx... text". After mid(2), splitting on spaces gives an empty
        // field 0, the tag in field 1 and the message from field 2 on.
        for (const QString& line : logcapture::lines())
            if (line.startsWith("C|"))
                criticals.append(line.mid(2).section(' ', 2));
        QCOMPARE(criticals, critical.isEmpty() ? QStringList() : QStringList{critical});
    }

    // A long reply is logged cut at 10000 bytes, whole in the transaction.
    void longReplyLogged()
    {
        // The head is 17 + 23 + 2 = 42 bytes, so the first 10000 bytes of the reply hold the head
        // and 9958 body bytes.
        const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Length: 10000\r\n\r\n";
        const QByteArray body(10000, 'b');
        gatewayProcess gateway;
        QVERIFY(startWithReplies(gateway, "long.json", QJsonArray{QJsonObject{{"raw", QString::fromLatin1(head + body)}}}));
        harness h("localhost", gateway.port(), {QHostAddress("127.0.0.1")}, trusted());
        QVERIFY(h.get("/any"));
        QVERIFY(h.waitOutcomes(1));
        // The transaction still holds the full 10000-byte body, even though the log shows only
        // part of the reply.
        QCOMPARE(h.outcomes.at(0).body, body);
        const QString tag = QStringLiteral(" HTx%1 ").arg(quintptr(h.handler), 16, 16, QLatin1Char('0'));
        // The logged part has its carriage returns removed and ends with one newline.
        const QString expected = "D|" + tag + "Received response (part of it to print):\n\n" + QString::fromLatin1((head + body).left(10000)).remove(QLatin1Char('\r')) + "\n";
        QVERIFY(logcapture::lines().contains(expected));
    }

    void headerParsing()
    {
        // Header cases: a duplicate name in different case, surrounding blanks, a line with no
        // colon and an empty value.
        const QByteArray reply = "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nX-Spaces:    lead and trail  \r\nno colon line\r\n"
                                 "set-cookie: b=2\r\nX-Empty:\r\nContent-Length: 0\r\n\r\n";
        gatewayProcess gateway;
        QVERIFY(startWithReplies(gateway, "headers.json", QJsonArray{QJsonObject{{"raw", QString::fromLatin1(reply)}}}));
        harness h("localhost", gateway.port(), {QHostAddress("127.0.0.1")}, trusted());
        QVERIFY(h.get("/any"));
        QVERIFY(h.waitOutcomes(1));
        // Names keep their case and duplicates keep their order. Leading blanks of a value are cut
        // but trailing ones stay, and a line without a colon becomes both name and value.
        const httpsTransaction::headerList expected{{"Set-Cookie", "a=1"},  {"X-Spaces", "lead and trail  "}, {"no colon line", "no colon line"},
                                                    {"set-cookie", "b=2"}, {"X-Empty", ""},                   {"Content-Length", "0"}};
        QCOMPARE(h.outcomes.at(0).headers, expected);
        QCOMPARE(h.outcomes.at(0).reason, QByteArray("OK"));
    }

    // Stray bytes after a finished reply: logged masked, and the connection is dropped.
    void dataWithoutTransaction()
    {
        // Content-Length 0 finishes the transaction as soon as the head is read.
        const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        const QByteArray reply = head + "STRAY nginxauth=topsecretcookievalue; x\x07";
        // Splitting at the head's length with a 100 ms delay makes the stray bytes arrive only
        // after the transaction has finished and no transaction is pending.
        const QJsonObject rule{{"raw", QString::fromLatin1(reply)}, {"splitBytes", int(head.size())}, {"splitDelayMs", 100}};
        gatewayProcess gateway;
        QVERIFY(startWithReplies(gateway, "stray.json", QJsonArray{rule}));
        harness h("localhost", gateway.port(), {QHostAddress("127.0.0.1")}, trusted());
        QVERIFY(h.get("/any"));
        QVERIFY(h.waitOutcomes(1));
        QVERIFY(testsupport::waitFor([&]() { return h.handler->mState == httpsConnectionsHandler::Disconnected; }, 5000));
        // The stray data is logged after the critical message with the cookie value masked.
        QVERIFY(logcapture::contains('C', "Data to read without pending transaction. Protocol error. Aborting connection\nSTRAY nginxauth=****"));
        QVERIFY(!logcapture::dump().contains("topsecret"));
        // The BEL byte from the stray data must not appear in the log.
        QVERIFY(!logcapture::dump().contains(QChar(7)));
        // Stray data produces no second outcome, only the dropped connection.
        QCOMPARE(h.outcomes.size(), 1);
    }

    void secondRequestRefused()
    {
        gatewayProcess gateway;
        // The gateway waits 300 ms before answering, which keeps the first transaction pending
        // long enough for the refusal checks.
        QVERIFY(startWithReplies(gateway, "slow.json", QJsonArray{QJsonObject{{"path", "/slow"}, {"delayMs", 300}, {"status", 200}}}));
        harness h("localhost", gateway.port(), {QHostAddress("127.0.0.1")}, trusted());
        QVERIFY(h.get("/slow"));
        // Queued while connecting.
        QVERIFY(!h.get("/slow"));
        // The refusal message names the pending request's type, taken from the property set in
        // harness::get.
        QVERIFY(logcapture::contains('C', "Can't accept new request as one (LoginTransaction) already awaiting to be sent while connecting"));
        QVERIFY(testsupport::waitFor([&]() { return h.handler->mState == httpsConnectionsHandler::AwaitingResponse; }));
        // A second refusal, this time while the first request is out and unanswered.
        QVERIFY(!h.get("/slow"));
        QVERIFY(logcapture::contains('C', "Can't accept new request as one (LoginTransaction) already being processed"));
        QVERIFY(h.waitOutcomes(1));
        QCOMPARE(h.outcomes.at(0).kind, QStringLiteral("finished"));
        QCOMPARE(h.outcomes.size(), 1);
        // A request sent from inside the outcome slot goes out on the kept connection.
        QObject::connect(h.handler, &httpsConnectionsHandler::transactionFinished, h.handler, [&h](httpsTransaction*) {
            if (h.outcomes.size() == 2)
                QVERIFY(h.get("/kv_tunnel_logout"));
        });
        QVERIFY(h.get("/kv_tunnel_logout"));
        QVERIFY(h.waitOutcomes(3));
        QCOMPARE(h.outcomes.at(2).status, quint64(200));
        // All three requests used one TCP connection.
        QCOMPARE(gateway.errorOutput().count("accepted"), 1);
    }

    void transactionTimeout()
    {
        gatewayProcess gateway;
        // The gateway accepts the request and never answers.
        QVERIFY(startWithReplies(gateway, "silent.json", QJsonArray{QJsonObject{{"action", "silent"}}}));
        harness h("localhost", gateway.port(), {QHostAddress("127.0.0.1")}, trusted());
        QSignalSpy states(h.handler, &httpsConnectionsHandler::stateChanged);
        httpsTransaction* transaction = h.get("/kv_refresh_tunnel_session");
        QVERIFY(transaction);
        // The short timeout runs from the moment the request is out: the handshake before it may
        // take longer than that on a loaded machine.
        QVERIFY(testsupport::waitFor([&]() { return h.handler->mState == httpsConnectionsHandler::AwaitingResponse; }));
        // Restarting the timer at 400 ms brings the timeout well within waitOutcomes's 15 s.
        transaction->startTimeoutTimer(400);
        QVERIFY(h.waitOutcomes(1));
        QCOMPARE(h.outcomes.at(0).kind, QStringLiteral("timeout"));
        // On timeout, the connection is already closed by the time the slot runs.
        QCOMPARE(h.outcomes.at(0).stateInSlot, httpsConnectionsHandler::Disconnected);
        QVERIFY(logcapture::contains('D', "Transaction timeout happened while performing https transaction. Closing connection and releasing ssl socket"));
        QCOMPARE(states.last().at(0).value<httpsConnectionsHandler::state>(), httpsConnectionsHandler::Disconnected);
    }

    // A server that accepts TCP and never completes TLS: the connection timer ends the attempt.
    void connectionTimeout()
    {
        gatewayProcess gateway;
        // With no TLS arguments, the gateway accepts TCP but never completes a handshake.
        QVERIFY(gateway.start({"--plain-tcp"}));
        harness h("localhost", gateway.port(), {QHostAddress("127.0.0.1")}, trusted());
        // Set before the request, so the connection attempt runs with the 400 ms limit.
        h.handler->mConnectionTimeout = 400;
        QSignalSpy states(h.handler, &httpsConnectionsHandler::stateChanged);
        QVERIFY(h.get("/kv_login_and_cln_tunnels"));
        QVERIFY(h.waitOutcomes(1));
        QCOMPARE(h.outcomes.at(0).kind, QStringLiteral("failed"));
        // The connection timeout is reported as SocketTimeoutError.
        QCOMPARE(h.outcomes.at(0).error, int(QAbstractSocket::SocketTimeoutError));
        QCOMPARE(logcapture::count('C', "Connection timeout happened while connecting to gate"), 1);
        // A connection timeout does not move on to another cached address.
        QVERIFY(!logcapture::contains('D', "Using next hostname's resolved address"));
        QCOMPARE(states.last().at(0).value<httpsConnectionsHandler::state>(), httpsConnectionsHandler::Disconnected);
        // After the failure, the connection timer must be stopped.
        QVERIFY(!h.handler->mConnectionTimer->isActive());
    }

    // Cached addresses that refuse are blocked one after the other until one answers.
    void retryOverAddresses()
    {
        gatewayProcess gateway;
        QVERIFY(gateway.start(tlsArguments() << "--listen" << "127.0.0.3"));
        const QList<QHostAddress> addresses{QHostAddress("127.0.0.1"), QHostAddress("127.0.0.2"), QHostAddress("127.0.0.3")};
        harness h("localhost", gateway.port(), addresses, trusted());
        // The cache returns its addresses in its own order, and the handler tries them in that
        // order.
        const QList<QHostAddress> order = h.session->searchResolvedHostInCache("localhost");
        // Equals the number of refusals before the listening address. With the order [.2, .3, .1],
        // it is 1: one refusal, one block and one reconnect, to .3.
        const int refusing = int(order.indexOf(QHostAddress("127.0.0.3")));
        QVERIFY(h.get("/kv_login_and_cln_tunnels"));
        QVERIFY(h.waitOutcomes(1));
        QCOMPARE(h.outcomes.at(0).kind, QStringLiteral("finished"));
        QCOMPARE(h.outcomes.at(0).status, quint64(401));
        QCOMPARE(logcapture::count('C', ") while connecting"), refusing);
        QCOMPARE(logcapture::count('C', "Socket error occurred QAbstractSocket::ConnectionRefusedError ("), refusing);
        QCOMPARE(logcapture::count('D', "Using next hostname's resolved address for reconnect: "), refusing);
        QCOMPARE(logcapture::count('D', "(newly blocked)"), refusing);
        // The cache remembers the address that finally worked as the current one.
        QCOMPARE(h.session->getActualResolvedHostAddressFromCache("localhost"), QHostAddress("127.0.0.3"));
        for (int i = 0; i < refusing; ++i)
            QVERIFY(logcapture::contains('D', "Reconnecting to " + order.at(i + 1).toString() + ":" + QString::number(gateway.port())));
    }

    void allAddressesRefuse()
    {
        // A port nobody listens on: take one from a gateway that is gone again.
        quint16 port;
        {
            // The probe gateway is stopped at the end of this block, which leaves its port with no
            // listener.
            gatewayProcess probe;
            QVERIFY(probe.start({"--plain-tcp"}));
            port = probe.port();
        }
        harness h("localhost", port, {QHostAddress("127.0.0.2"), QHostAddress("127.0.0.3")}, trusted());
        QVERIFY(h.get("/kv_login_and_cln_tunnels"));
        QVERIFY(h.waitOutcomes(1));
        QCOMPARE(h.outcomes.at(0).kind, QStringLiteral("failed"));
        QCOMPARE(h.outcomes.at(0).error, int(QAbstractSocket::ConnectionRefusedError));
        QCOMPARE(h.outcomes.at(0).stateInSlot, httpsConnectionsHandler::Disconnected);
        // With two addresses, only the first refusal leads to a next address. The second has
        // nothing left to try and fails the transaction.
        QCOMPARE(logcapture::count('D', "Using next hostname's resolved address for reconnect: "), 1);
        // Both addresses are now blocked in the cache.
        QVERIFY(!h.session->hasUnblockedResolvedHostAddressFromCache("localhost"));
        // The next attempt starts over with everything unblocked.
        logcapture::clear();
        QVERIFY(h.get("/kv_login_and_cln_tunnels"));
        QVERIFY(h.waitOutcomes(2));
        QCOMPARE(h.outcomes.at(1).error, int(QAbstractSocket::ConnectionRefusedError));
        // A new request with every address blocked unblocks them all and starts again from the
        // first, so the same single move to the next address is seen again.
        QCOMPARE(logcapture::count('D', "All addresses blocked but address needed anyway, unblocking everything and begin from the start"), 1);
        QCOMPARE(logcapture::count('D', "Using next hostname's resolved address for reconnect: "), 1);
    }

    void untrustedCertificates_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("listen");
        QTest::addColumn<bool>("selfSigned");
        QTest::addColumn<int>("sslError");
        // A freshly made self-signed certificate is not in the trusted CA list.
        QTest::newRow("untrusted issuer") << "localhost" << "127.0.0.1" << true << int(QSslError::SelfSignedCertificate);
        QTest::newRow("host name mismatch") << "127.0.0.2" << "127.0.0.2" << false << int(QSslError::HostNameMismatch);
    }

    // A certificate the client does not accept ends the handshake: no HTTP byte is sent,
    // no other address is tried and nothing is blocked.
    void untrustedCertificates()
    {
        QFETCH(QString, host);
        QFETCH(QString, listen);
        QFETCH(bool, selfSigned);
        QFETCH(int, sslError);
        QStringList arguments{"--listen", listen};
        if (selfSigned) {
            const QString cert = mDir.filePath("self.pem"), key = mDir.filePath("self.key");
            QVERIFY(gatewayProcess::makeSelfSigned(cert, key));
            arguments << "--cert" << cert << "--key" << key;
        } else {
            arguments << tlsArguments();
        }
        const QString record = freshDir("record-untrusted");
        arguments << "--record" << record;
        gatewayProcess gateway;
        QVERIFY(gateway.start(arguments));
        harness h(host, gateway.port(), {QHostAddress(listen), QHostAddress("127.0.0.4")}, trusted());
        QVERIFY(h.get("/kv_login_and_cln_tunnels"));
        QVERIFY(h.waitOutcomes(1));
        QCOMPARE(h.outcomes.at(0).kind, QStringLiteral("failed"));
        QCOMPARE(h.outcomes.at(0).error, int(QAbstractSocket::SslHandshakeFailedError));
        // Exactly one sslErrors emission. The expected error is searched for in its list, because
        // other errors may come with it.
        QCOMPARE(h.sslErrors.size(), 1);
        bool found = false;
        for (const QSslError& e : h.sslErrors.at(0))
            found |= int(e.error()) == sslError;
        QVERIFY(found);
        QVERIFY(logcapture::contains('C', "SSL handshake errors while negotiated "));
        QVERIFY(logcapture::contains('C', "Unrecoverable socket error occurred QAbstractSocket::SslHandshakeFailedError ("));
        // The address that failed the handshake is not blocked and nothing is tried after it
        // (the cache's random order may have put the refusing address first).
        QCOMPARE(h.session->getActualResolvedHostAddressFromCache(host), QHostAddress(listen));
        const QStringList lines = logcapture::lines();
        int handshakeFailure = -1, lastReconnect = -1;
        // Keeps the last index of each kind of line, so the check below shows that no connect
        // attempt was logged after the handshake failure.
        for (int i = 0; i < lines.size(); ++i) {
            if (lines.at(i).contains("Unrecoverable socket error occurred"))
                handshakeFailure = i;
            if (lines.at(i).contains("Reconnecting to ") || lines.at(i).contains("Connecting directly to "))
                lastReconnect = i;
        }
        QVERIFY(lastReconnect < handshakeFailure);
        // Gives any late request 100 ms to reach the gateway before the recording is checked.
        QTest::qWait(100);
        QVERIFY(gatewayProcess::recorded(record).isEmpty());
    }

    // The session may let the handshake go on from inside its sslErrors slot.
    void ignoredSslErrors()
    {
        const QString cert = mDir.filePath("self2.pem"), key = mDir.filePath("self2.key");
        QVERIFY(gatewayProcess::makeSelfSigned(cert, key));
        gatewayProcess gateway;
        QVERIFY(gateway.start({"--cert", cert, "--key", key}));
        harness h("localhost", gateway.port(), {QHostAddress("127.0.0.1")}, trusted());
        // Calling ignoreSslErrors from inside the sslErrors slot lets this same handshake
        // complete.
        QObject::connect(h.handler, &httpsConnectionsHandler::sslErrors, h.handler,
                         [&h](const QList<QSslError>& e) { h.handler->ignoreSslErrors(e); });
        QVERIFY(h.get("/kv_login_and_cln_tunnels"));
        QVERIFY(h.waitOutcomes(1));
        QCOMPARE(h.outcomes.at(0).kind, QStringLiteral("finished"));
        // With the errors ignored, the peer certificate is the self-signed one the gateway
        // presented.
        QCOMPARE(h.handler->peerCertificate(), QSslCertificate::fromPath(cert).value(0));
        QVERIFY(h.handler->getPeerSuppliedCertificates().isEmpty());
        QVERIFY(h.handler->getZantuIssuerList().isEmpty());
    }

    // The gateway closes an idle keep-alive connection: nothing fails and the next request
    // opens a new connection.
    void idleConnectionClosedByGateway()
    {
        gatewayProcess gateway;
        // The gateway closes any connection that stays idle for 200 ms.
        QVERIFY(gateway.start(tlsArguments() << "--idle-close-ms" << "200"));
        harness h("localhost", gateway.port(), {QHostAddress("127.0.0.1")}, trusted());
        QVERIFY(h.get("/kv_login_and_cln_tunnels"));
        QVERIFY(h.waitOutcomes(1));
        QVERIFY(testsupport::waitFor([&]() { return h.handler->mState == httpsConnectionsHandler::Disconnected; }, 5000));
        QVERIFY(logcapture::contains('D', "Encrypted connection with peer closed"));
        // A close while idle produces no outcome signal.
        QCOMPARE(h.outcomes.size(), 1);
        QVERIFY(!h.handler->mConnectionTimer->isActive());
        QVERIFY(h.get("/kv_login_and_cln_tunnels"));
        QVERIFY(h.waitOutcomes(2));
        QCOMPARE(h.outcomes.at(1).kind, QStringLiteral("finished"));
        QCOMPARE(h.outcomes.at(1).status, quint64(401));
        // The second request had to open a new connection, so the gateway accepted two.
        QCOMPARE(gateway.errorOutput().count("accepted"), 2);
    }

    void gatewayClosesMidReply()
    {
        gatewayProcess gateway;
        // The gateway closes the connection partway through a reply that carries a config body.
        QVERIFY(startWithReplies(gateway, "midway.json", QJsonArray{QJsonObject{{"closeMidway", 20}, {"configBody", true}, {"status", 200}}}));
        harness h("localhost", gateway.port(), {QHostAddress("127.0.0.1")}, trusted());
        QVERIFY(h.get("/kv_refresh_tunnel_session"));
        QVERIFY(h.waitOutcomes(1));
        QCOMPARE(h.outcomes.at(0).kind, QStringLiteral("failed"));
        // A close in the middle of a reply fails the transaction with RemoteHostClosedError.
        QCOMPARE(h.outcomes.at(0).error, int(QAbstractSocket::RemoteHostClosedError));
        QCOMPARE(h.handler->mState, httpsConnectionsHandler::Disconnected);
    }

    void disconnectRequests()
    {
        gatewayProcess gateway;
        QVERIFY(startWithReplies(gateway, "silent2.json", QJsonArray{QJsonObject{{"path", "/silent"}, {"action", "silent"}}}));
        harness h("localhost", gateway.port(), {QHostAddress("127.0.0.1")}, trusted());
        const QString tag = QStringLiteral(" HTx%1 ").arg(quintptr(h.handler), 16, 16, QLatin1Char('0'));
        // On a handler that never connected, doDisconnect does nothing and logs nothing.
        h.handler->doDisconnect(); // disconnected: nothing at all
        // The only tagged debug line so far is the one written when the handler was created.
        QCOMPARE(logcapture::count('D', tag), 1); // only the creation line
        QCOMPARE(logcapture::count('C', tag), 0);
        QVERIFY(h.get("/kv_login_and_cln_tunnels"));
        QVERIFY(h.waitOutcomes(1));
        // Disconnect while Idle: the socket is released and its own disconnect is logged later.
        h.handler->doDisconnect();
        QVERIFY(logcapture::contains('D', "Closing connection and releasing ssl socket"));
        QVERIFY(testsupport::waitFor([]() { return logcapture::contains('D', "Previously released ssl socket disconnected"); }, 5000));
        QCOMPARE(h.handler->mState, httpsConnectionsHandler::Disconnected);
        // Right after disconnecting, the released socket may still be a child of the handler.
        QVERIFY(h.handler->findChildren<QSslSocket*>().size() <= 1);
        QTest::qWait(20);
        // After 20 ms of event processing, no SSL socket child remains.
        QVERIFY(h.handler->findChildren<QSslSocket*>().isEmpty());

        QVERIFY(h.get("/silent"));
        QVERIFY(testsupport::waitFor([&]() { return h.handler->mState == httpsConnectionsHandler::AwaitingResponse; }));
        // Disconnect while a transaction is pending reports it as aborted before doDisconnect
        // returns, because the outcome is checked with no wait.
        h.handler->doDisconnect();
        QCOMPARE(h.outcomes.size(), 2);
        QCOMPARE(h.outcomes.at(1).kind, QStringLiteral("aborted"));
        QCOMPARE(h.outcomes.at(1).stateInSlot, httpsConnectionsHandler::Disconnected);
        QVERIFY(logcapture::contains('D', "Request to disconnect while performing https transaction. Closing connection and releasing ssl socket"));
    }

    void lookupFailure()
    {
        // The .invalid top-level domain never resolves, so a real lookup is made and fails. The 30
        // s wait below allows for a slow resolver.
        harness h("no-such-host.invalid", 443, {}, trusted());
        QVERIFY(h.get("/kv_login_and_cln_tunnels"));
        QVERIFY(h.waitOutcomes(1, 30000));
        QCOMPARE(h.outcomes.at(0).kind, QStringLiteral("failed"));
        QCOMPARE(h.outcomes.at(0).error, int(QAbstractSocket::HostNotFoundError));
        QVERIFY(logcapture::contains('D', "Resolving gateway hostname (no-such-host.invalid)."));
        QVERIFY(logcapture::contains('C', "Hostname (no-such-host.invalid) can't be resolved to IP address."));
        // A failed lookup leaves nothing in the cache.
        QVERIFY(h.session->searchResolvedHostInCache("no-such-host.invalid").isEmpty());
    }

    // Qt never proxies loopback names, so the proxy tests reach the gateway by a name of their
    // own that the namespace's hosts file maps to loopback.
    bool useTestHostNames()
    {
        // Returns false outside the private namespace, so /etc/hosts is bind-mounted only there.
        if (!testsupport::inPrivateNamespace())
            return false;
        // Static, so the mount happens at most once per process and later calls reuse the result,
        // including a failed one.
        static bool mounted = false;
        if (!mounted) {
            const QString hosts = mDir.filePath("hosts");
            // All three test names map to 127.0.0.1.
            testsupport::writeFile(hosts, "127.0.0.1 localhost gateway.test proxy.test xn--bcher-kva.test\n::1 localhost\n");
            const auto result = testsupport::run("mount", {"--bind", hosts, "/etc/hosts"});
            // Only a clean exit of mount counts as mounted.
            mounted = result.finished && result.exitCode == 0;
        }
        return mounted;
    }

    // An international gateway name: looked up, verified and sent in the Host header in its ACE form.
    void internationalHostName()
    {
        if (!useTestHostNames())
            QSKIP("needs the private namespace");
        const QString cert = mDir.filePath("idn.pem"), key = mDir.filePath("idn.key");
        // The certificate is issued for the ACE form of the name, so verification passes only if
        // the handler checks against that form.
        QVERIFY(gatewayProcess::makeSelfSigned(cert, key, "xn--bcher-kva.test"));
        QSslConfiguration configuration = trusted();
        // Replaces the test root with this self-signed certificate as the only trusted CA.
        configuration.setCaCertificates(QSslCertificate::fromPath(cert));
        const QString record = freshDir("record-idn");
        gatewayProcess gateway;
        QVERIFY(gateway.start({"--cert", cert, "--key", key, "--record", record}));
        // Empty cache: the name must be looked up through the mounted hosts file.
        harness h(QString::fromUtf8("b\xc3\xbc" "cher.test"), gateway.port(), {}, configuration);
        QVERIFY(h.get("/kv_login_and_cln_tunnels"));
        QVERIFY(h.waitOutcomes(1));
        QCOMPARE(h.outcomes.at(0).kind, QStringLiteral("finished"));
        const QList<QByteArray> requests = gatewayProcess::recorded(record);
        QCOMPARE(requests.size(), 1);
        // The Host header carries the ACE form, not the UTF-8 name.
        QVERIFY(requests.at(0).contains("\r\nHost: xn--bcher-kva.test:" + QByteArray::number(gateway.port()) + "\r\n"));
    }

    void throughProxy_data()
    {
        QTest::addColumn<QString>("proxyHost");
        // By address, the proxy needs no lookup. By name, it is looked up once through the mounted
        // hosts file.
        QTest::newRow("proxy by address") << "127.0.0.1";
        QTest::newRow("proxy by name") << "proxy.test";
    }

    // Through an HTTP CONNECT proxy the gateway is reached by its host name; the proxy's
    // addresses are learnt once and kept.
    void throughProxy()
    {
        QFETCH(QString, proxyHost);
        if (!useTestHostNames())
            QSKIP("needs the private namespace");
        const QString cert = mDir.filePath("named.pem"), key = mDir.filePath("named.key");
        // The certificate is made only once and shared by both data rows.
        if (!QFile::exists(cert))
            QVERIFY(gatewayProcess::makeSelfSigned(cert, key, "gateway.test"));
        QSslConfiguration configuration = trusted();
        configuration.setCaCertificates(QSslCertificate::fromPath(cert));
        connectProxy proxy;
        QVERIFY(proxy.listen(QHostAddress("127.0.0.1")));
        gatewayProcess gateway;
        QVERIFY(gateway.start({"--cert", cert, "--key", key}));
        // The proxy is application-wide, so it must be reset before any check that could end the
        // test early.
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, proxyHost, proxy.serverPort()));
        harness h("gateway.test", gateway.port(), {}, configuration);
        // No proxy addresses are known before the first connection.
        QVERIFY(h.handler->getProxyAddresses().isEmpty());
        QVERIFY(h.get("/kv_login_and_cln_tunnels"));
        bool done = h.waitOutcomes(1);
        if (done) {
            // A later connection of the same handler does not look the proxy up again.
            h.handler->doDisconnect();
            QVERIFY(h.get("/kv_login_and_cln_tunnels"));
            done = h.waitOutcomes(2);
        }
        // Reset before QVERIFY, because a failing check returns at once and would leave the proxy
        // set for later tests.
        QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
        QVERIFY(done);
        QCOMPARE(h.outcomes.at(0).kind, QStringLiteral("finished"));
        QCOMPARE(h.outcomes.at(0).status, quint64(401));
        QCOMPARE(h.outcomes.at(1).status, quint64(401));
        const QByteArray target = "gateway.test:" + QByteArray::number(gateway.port());
        // Both tunnels asked the proxy for the gateway by name, never by an address.
        QCOMPARE(proxy.targets, (QList<QByteArray>{target, target}));
        QCOMPARE(logcapture::count('D', QStringLiteral("Connecting through proxy (HTTP CONNECT %1:%2) to gateway.test:%3")
                                            .arg(proxyHost).arg(proxy.serverPort()).arg(gateway.port())), 2);
        // The proxy's address is kept on the handler after the first connection.
        QCOMPARE(h.handler->getProxyAddresses(), QSet<QHostAddress>{QHostAddress("127.0.0.1")});
        if (proxyHost == QLatin1String("proxy.test")) {
            // Looked up once for two connections, then kept and also stored in the session cache.
            QCOMPARE(logcapture::count('D', "Resolving proxy hostname (proxy.test)."), 1);
            QVERIFY(logcapture::contains('D', "Proxy hostname was resolved to address: 127.0.0.1"));
            QCOMPARE(h.session->searchResolvedHostInCache("proxy.test"), QList<QHostAddress>{QHostAddress("127.0.0.1")});
        } else {
            QVERIFY(!logcapture::contains('D', "Resolving proxy hostname"));
        }
        // The gateway host itself is neither looked up nor cached.
        QVERIFY(!logcapture::contains('D', "Resolving gateway hostname"));
        // Through a proxy, the gateway name is given to the proxy as it is and never enters the
        // cache.
        QVERIFY(h.session->searchResolvedHostInCache("gateway.test").isEmpty());
    }

    // The proxy's own errors are not worth a try on another address.
    void proxyRefuses()
    {
        if (!useTestHostNames())
            QSKIP("needs the private namespace");
        quint16 deadPort;
        {
            gatewayProcess probe;
            QVERIFY(probe.start({"--plain-tcp"}));
            deadPort = probe.port();
        }
        // An HTTP proxy on a port with no listener, taken from a stopped probe.
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", deadPort));
        // Two cached addresses would allow a retry if proxy errors were treated like refused
        // gateway addresses.
        harness h("gateway.test", 443, {QHostAddress("127.0.0.2"), QHostAddress("127.0.0.3")}, trusted());
        QVERIFY(h.get("/kv_login_and_cln_tunnels"));
        const bool done = h.waitOutcomes(1);
        // Reset before the checks, for the same reason as in throughProxy.
        QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
        QVERIFY(done);
        QCOMPARE(h.outcomes.at(0).kind, QStringLiteral("failed"));
        QCOMPARE(h.outcomes.at(0).error, int(QAbstractSocket::ProxyConnectionRefusedError));
        QVERIFY(logcapture::contains('C', "Unrecoverable socket error occurred QAbstractSocket::ProxyConnectionRefusedError ("));
        // No move to the next address and no blocking follow a proxy error.
        QVERIFY(!logcapture::contains('D', "Using next hostname's resolved address"));
        QVERIFY(!logcapture::contains('D', "(newly blocked)"));
    }

    // A transaction whose timer expires before any connection attempt is still reported.
    void timeoutWhileDisconnected()
    {
        // Port 1 on loopback. The test ends before any connection to it is made.
        harness h("localhost", 1, {QHostAddress("127.0.0.1")}, trusted());
        QVERIFY(h.get("/kv_login_and_cln_tunnels"));
        QCOMPARE(h.handler->mState, httpsConnectionsHandler::Disconnected); // the connect is queued
        // Calls the slot by name through the meta-object while the queued connect has not run yet,
        // so the timeout arrives in the Disconnected state.
        QVERIFY(QMetaObject::invokeMethod(h.handler, "onTransactionTimeout", Qt::DirectConnection));
        // The timeout outcome is emitted synchronously inside the invoked slot.
        QCOMPARE(h.outcomes.size(), 1);
        QCOMPARE(h.outcomes.at(0).kind, QStringLiteral("timeout"));
        QVERIFY(logcapture::contains('C', "Transaction timeout happened while no connection being made yet. Must be a bug"));
        // The transaction is released even though no connection was ever made.
        QVERIFY(!h.handler->getActiveTransaction());
    }

    void texts()
    {
        // proxyTypeString is a free function that maps each proxy type to fixed text.
        QCOMPARE(proxyTypeString(QNetworkProxy::DefaultProxy), QStringLiteral("Application set proxy"));
        QCOMPARE(proxyTypeString(QNetworkProxy::Socks5Proxy), QStringLiteral("Socks5"));
        QCOMPARE(proxyTypeString(QNetworkProxy::NoProxy), QStringLiteral("No proxy"));
        QCOMPARE(proxyTypeString(QNetworkProxy::HttpProxy), QStringLiteral("HTTP CONNECT"));
        QCOMPARE(proxyTypeString(QNetworkProxy::HttpCachingProxy), QStringLiteral("HTTP request"));
        QCOMPARE(proxyTypeString(QNetworkProxy::FtpCachingProxy), QStringLiteral("FTP request"));
        // A value outside the known proxy types gives "Unknown".
        QCOMPARE(proxyTypeString(QNetworkProxy::ProxyType(17)), QStringLiteral("Unknown"));
        vpnSession session(nullptr);
        httpsConnectionsHandler handler("h", 1, &session);
        QCOMPARE(handler.protocolString(QSsl::TlsV1_2), QStringLiteral("TLSv1.2"));
        QCOMPARE(handler.protocolString(QSsl::TlsV1_3OrLater), QStringLiteral("TLSv1.3 or later"));
        QCOMPARE(handler.protocolString(QSsl::DtlsV1_2), QStringLiteral("DTLSv1.2"));
        // Protocols with no name are printed as unknown, followed by their enum value in
        // parentheses.
        QCOMPARE(handler.protocolString(QSsl::AnyProtocol), QStringLiteral("unknown (3)"));
        QCOMPARE(handler.protocolString(QSsl::UnknownProtocol), QStringLiteral("unknown (-1)"));
        // Before any connection, the certificate and proxy getters are empty and there is no
        // active transaction.
        QVERIFY(handler.getPeerCertificateChain().isEmpty());
        QVERIFY(handler.peerCertificate().isNull());
        QVERIFY(handler.getPeerSuppliedCertificates().isEmpty());
        QVERIFY(handler.getZantuIssuerList().isEmpty());
        QVERIFY(handler.getProxyAddresses().isEmpty());
        QVERIFY(!handler.getActiveTransaction());
    }
};

CC_TEST_MAIN_NAMESPACED(testHttpsConnection)
#include "test_httpsconnection.moc"
