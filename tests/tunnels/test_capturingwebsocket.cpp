// The WebSocket client's opening-handshake capture and its connection to a chosen address,
// against a raw TLS server on loopback that answers with scripted bytes.

#include <QCryptographicHash>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QtTest>

#include "capturingwebsocket.h"
#include "testsupport.h"

namespace {

// Tests capturingWebSocket, which records the raw HTTP reply to its opening handshake and connects
// to an address given apart from the URL's host. scriptedServer is a TLS server on loopback. It
// stores the first complete request head it gets and then writes scripted reply parts on timers,
// putting the accept key computed from that request in place of "@ACCEPT@". The tests open the
// client against a wss URL for "gw.invalid", which does not resolve, and pass the loopback address
// to connect to. They then compare httpResponse() with the expected head and body bytes, read both
// when the connected or error signal fires and afterwards. initTestCase makes one self-signed
// certificate with openssl, and the client of each server test trusts it through its CA list.
QByteArray acceptFor(const QByteArray& aRequest)
{
    // The key starts right after the 19-character prefix "Sec-WebSocket-Key: ", so start is the
    // index of the prefix plus 19.
    const int start = aRequest.indexOf("Sec-WebSocket-Key: ") + 19;
    // The key runs up to the CRLF that ends its header line, so the length passed to mid() is that
    // CRLF's index minus start.
    const QByteArray key = aRequest.mid(start, aRequest.indexOf("\r\n", start) - start);
    // The WebSocket accept value is the Base64 of the SHA-1 of the key followed by the protocol's
    // fixed GUID. For example, key "dGhlIHNhbXBsZSBub25jZQ==" gives
    // "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=".
    return QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1).toBase64();
}

// Answers the first complete request of each connection with the parts of the reply, each
// part sent after the previous one was written and aPauseMs passed. "@ACCEPT@" is replaced by
// the right accept key.
class scriptedServer : public QObject {
public:
    // Sets up TLS with the test certificate and starts listening before any test code reads
    // port().
    scriptedServer(const QSslCertificate& aCert, const QSslKey& aKey)
    {
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setLocalCertificate(aCert);
        configuration.setPrivateKey(aKey);
        // Peer verification is off, so the server asks the client for no certificate of its own.
        configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
        mServer.setSslConfiguration(configuration);
        // Port 0 lets the system pick a free port. If listen fails, QVERIFY records the failure
        // and returns from the constructor before the connection handler is wired.
        QVERIFY(mServer.listen(QHostAddress::LocalHost, 0));
        // The loop drains every connection queued when the signal fires, so connections that
        // arrive together are all served.
        connect(&mServer, &QTcpServer::pendingConnectionAvailable, this, [this]() {
            while (QTcpSocket* socket = mServer.nextPendingConnection())
                serve(socket);
        });
    }

    quint16 port() const { return mServer.serverPort(); }

    // The reply chunks, sent in order. Each "@ACCEPT@" in a chunk is replaced before it is sent.
    QList<QByteArray> mParts;
    // The gap in milliseconds between the scheduled writes of two consecutive parts.
    int mPauseMs = 0;
    // The first complete request head seen on any connection. Once it is set, the server answers
    // no later request, because of the check in serve().
    QByteArray mRequest;

private:
    // Gathers the client's bytes into a per-connection buffer until the head is complete, then
    // schedules the reply parts.
    void serve(QTcpSocket* aSocket)
    {
        // The buffer lives on the heap so that the readyRead lambda can keep appending to it. It
        // is freed when the socket is destroyed.
        auto* buffer = new QByteArray;
        connect(aSocket, &QObject::destroyed, this, [buffer]() { delete buffer; });
        connect(aSocket, &QTcpSocket::readyRead, this, [this, aSocket, buffer]() {
            buffer->append(aSocket->readAll());
            // Waits for the blank line that ends the head. After the first request has been
            // stored, further reads are ignored.
            if (!mRequest.isEmpty() || !buffer->contains("\r\n\r\n"))
                return;
            // The stored request includes any bytes that came after the blank line in the same
            // reads.
            mRequest = *buffer;
            // Delays add up: with three parts and mPauseMs 150, the writes are scheduled at 0, 150
            // and 300 ms.
            int delay = 0;
            for (QByteArray part : std::as_const(mParts)) {
                // part is a copy, so mParts keeps its placeholder for any later use.
                part.replace("@ACCEPT@", acceptFor(mRequest));
                // With the socket as the timer's context, a pending write is dropped if the socket
                // is destroyed first.
                QTimer::singleShot(delay, aSocket, [aSocket, part]() { aSocket->write(part); });
                delay += mPauseMs;
            }
        });
    }

    // A QSslServer hands out only connections whose TLS handshake has finished.
    QSslServer mServer;
};

} // namespace

class tst_capturingWebSocket : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void capture_data();
    void capture();
    void connectsToChosenAddressWithOneHostLine();
    void refusedConnectionCapturesNothing();

private:
    // Holds the generated certificate and key for the whole run. Its directory is removed when the
    // test object is destroyed.
    QTemporaryDir mDir;
    QSslCertificate mCert;
    QSslKey mKey;
};

// Makes the self-signed certificate and key once for all test functions.
void tst_capturingWebSocket::initTestCase()
{
    QVERIFY(mDir.isValid());
    // -nodes leaves the key without a passphrase, so QSslKey can load it directly. The
    // subjectAltName for gw.invalid is what lets name verification against the request's host
    // pass.
    const testsupport::processResult result = testsupport::run(
        QStringLiteral("openssl"),
        {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
         QStringLiteral("-nodes"), QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
         QStringLiteral("/CN=gw.invalid"), QStringLiteral("-addext"), QStringLiteral("subjectAltName=DNS:gw.invalid"),
         QStringLiteral("-keyout"), mDir.filePath(QStringLiteral("key.pem")), QStringLiteral("-out"),
         mDir.filePath(QStringLiteral("cert.pem"))});
    // openssl's standard error is shown if it failed or could not be run.
    QVERIFY2(result.finished && result.exitCode == 0, result.err.constData());
    mCert = QSslCertificate(testsupport::readFile(mDir.filePath(QStringLiteral("cert.pem"))));
    // The key was made with rsa:2048, so it is loaded as an RSA key.
    mKey = QSslKey(testsupport::readFile(mDir.filePath(QStringLiteral("key.pem"))), QSsl::Rsa);
    QVERIFY(!mCert.isNull());
    QVERIFY(!mKey.isNull());
}

// Rows give the reply parts, whether the handshake should succeed, the expected capture and the
// first binary message expected after connecting.
void tst_capturingWebSocket::capture_data()
{
    QTest::addColumn<QList<QByteArray>>("parts");
    QTest::addColumn<bool>("connects");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<QByteArray>("firstMessage");

    const QByteArray head101 = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Accept: @ACCEPT@\r\n\r\n";
    // A complete binary WebSocket frame: 0x82 is a final binary frame, 0x03 an unmasked payload
    // length of 3, then "abc". The length 5 covers the two header bytes and the payload.
    const QByteArray frame("\x82\x03" "abc", 5);
    // A bare 101 head: the capture is exactly the head, after placeholder substitution.
    QTest::newRow("101 alone") << QList<QByteArray>{head101} << true << head101 << QByteArray();
    // Frames that come in the same read as the head are the client's, not the capture's.
    QTest::newRow("101 with a frame behind it") << QList<QByteArray>{head101 + frame} << true << head101
                                                << QByteArray("abc");
    // The Content-Length of 20 decides how many body bytes the capture keeps.
    const QByteArray head403 = "HTTP/1.1 403 Forbidden\r\nContent-Length: 20\r\nSet-Cookie: nginxauth=abc\r\n\r\n";
    // All 20 body bytes arrive with the head, so the capture holds head plus body.
    QTest::newRow("403 whole") << QList<QByteArray>{head403 + "0123456789abcdefghij"} << false
                               << head403 + "0123456789abcdefghij" << QByteArray();
    // Only 5 of the 20 body bytes come in the first part. The remaining 15 follow 150 ms later and
    // are not expected in the capture.
    QTest::newRow("403 with 5 of 20 body bytes") << QList<QByteArray>{head403 + "01234", "56789abcdefghij"} << false
                                                 << head403 + "01234" << QByteArray();
    // The head is spread over three parts 150 ms apart. The capture must join them, and the 3 body
    // bytes arriving with the last part complete the body.
    QTest::newRow("head split in three") << QList<QByteArray>{"HTTP/1.1 403 Forb", "idden\r\nContent-Len", "gth: 3\r\n\r\nxyz"}
                                         << false << QByteArray("HTTP/1.1 403 Forbidden\r\nContent-Length: 3\r\n\r\nxyz")
                                         << QByteArray();
    // A Content-Length that is not a number: the expected capture is the head alone, without the 4
    // bytes after it.
    const QByteArray badLength = "HTTP/1.1 403 Forbidden\r\nContent-Length: twenty\r\n\r\n";
    QTest::newRow("content length not a number") << QList<QByteArray>{badLength + "0123"} << false << badLength
                                                 << QByteArray();
    // Two Content-Length lines that differ only in case: the expected capture is again the head
    // alone.
    const QByteArray twoLengths = "HTTP/1.1 403 Forbidden\r\ncontent-length: 2\r\nContent-Length: 2\r\n\r\n";
    QTest::newRow("two content lengths") << QList<QByteArray>{twoLengths + "0123"} << false << twoLengths
                                         << QByteArray();
    // With no Content-Length the body is not expected in the capture.
    const QByteArray noLength = "HTTP/1.1 500 Internal Server Error\r\nServer: x\r\n\r\n";
    QTest::newRow("no content length") << QList<QByteArray>{noLength + "body"} << false << noLength << QByteArray();
}

// Runs one capture_data row against a fresh server and client.
void tst_capturingWebSocket::capture()
{
    QFETCH(QList<QByteArray>, parts);
    QFETCH(bool, connects);
    QFETCH(QByteArray, expected);
    QFETCH(QByteArray, firstMessage);

    scriptedServer server(mCert, mKey);
    server.mParts = parts;
    // 150 ms between parts, so rows with several parts feed the client in pieces over time.
    server.mPauseMs = 150;

    capturingWebSocket socket;
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // Trusts the self-signed certificate as a CA, so the chain is accepted when it is checked
    // against gw.invalid.
    configuration.setCaCertificates({mCert});
    socket.setSslConfiguration(configuration);

    QByteArray capturedAtSignal;
    bool connected = false;
    bool failed = false;
    QByteArray message;
    // The capture is read inside the signal handler to check that it is already complete when the
    // owner is told.
    connect(&socket, &QWebSocket::connected, this, [&]() {
        connected = true;
        capturedAtSignal = socket.httpResponse();
    });
    connect(&socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this, [&]() {
        failed = true;
        capturedAtSignal = socket.httpResponse();
    });
    connect(&socket, &QWebSocket::binaryMessageReceived, this, [&](const QByteArray& aMessage) { message = aMessage; });

    // The URL names gw.invalid, but the connection goes to the loopback address given as the
    // second argument.
    socket.open(QNetworkRequest(QUrl(QStringLiteral("wss://gw.invalid:%1/tunnel").arg(server.port()))),
                QHostAddress::LocalHost);
    // Waits up to 10 s for either outcome. The next line checks which one was expected.
    QVERIFY(testsupport::waitFor([&]() { return connected || failed; }, 10000));
    QCOMPARE(connected, connects);
    // Waits for a message only when the row expects one. Otherwise message stays empty for the
    // comparison below.
    if (!firstMessage.isEmpty())
        QVERIFY(testsupport::waitFor([&]() { return !message.isEmpty(); }, 5000));
    QCOMPARE(message, firstMessage);

    // The accept key depends on the key in the captured request, so the expected text can only be
    // completed now.
    if (expected.contains("@ACCEPT@"))
        expected.replace("@ACCEPT@", acceptFor(server.mRequest));
    // Complete already when the owner hears of the handshake's end.
    QCOMPARE(capturedAtSignal, expected);
    QCOMPARE(socket.httpResponse(), expected);
}

void tst_capturingWebSocket::connectsToChosenAddressWithOneHostLine()
{
    scriptedServer server(mCert, mKey);
    server.mParts = {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Accept: @ACCEPT@\r\n\r\n"};
    capturingWebSocket socket;
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setCaCertificates({mCert});
    socket.setSslConfiguration(configuration);
    QList<QSslError> errors;
    // Errors are collected rather than ignored, so any certificate problem shows up in the check
    // below.
    connect(&socket, &QWebSocket::sslErrors, this, [&](const QList<QSslError>& aErrors) { errors += aErrors; });
    bool connected = false;
    connect(&socket, &QWebSocket::connected, this, [&]() { connected = true; });

    QNetworkRequest request(QUrl(QStringLiteral("wss://gw.invalid:%1/tunnel?x=1").arg(server.port())));
    request.setRawHeader("User-Agent", "agent");
    // "gw.invalid" resolves nowhere: the connection can only come through the given address,
    // and the certificate (issued to gw.invalid) can only pass when checked against the name.
    socket.open(request, QHostAddress::LocalHost);
    QVERIFY(testsupport::waitFor([&]() { return connected; }, 10000));
    // No SSL errors means the certificate for gw.invalid was checked against that name, not
    // against the loopback address.
    QVERIFY(errors.isEmpty());
    // The socket really connected to the address passed to open().
    QCOMPARE(socket.peerAddress(), QHostAddress(QHostAddress::LocalHost));

    // Splitting on '\n' leaves the '\r' on each line, which is why the Host line is trimmed before
    // it is compared.
    const QList<QByteArray> lines = server.mRequest.split('\n');
    // The request line keeps the URL's path and query.
    QVERIFY(lines.first().startsWith("GET /tunnel?x=1 HTTP/1.1"));
    int hostLines = 0;
    for (const QByteArray& line : lines) {
        // Header names are case-insensitive, so lowercasing catches a Host line in any spelling.
        if (line.toLower().startsWith("host:")) {
            ++hostLines;
            // The port is not the default for wss, so it appears in the Host value.
            QCOMPARE(line.trimmed(), QByteArray("Host: gw.invalid:") + QByteArray::number(server.port()));
        }
    }
    // Exactly one Host line, even though the connection went to an address that differs from the
    // URL's host.
    QCOMPARE(hostLines, 1);
    // A raw header set on the request reaches the server unchanged.
    QVERIFY(server.mRequest.contains("\r\nUser-Agent: agent\r\n"));
}

// A refused TCP connection must leave httpResponse() empty.
void tst_capturingWebSocket::refusedConnectionCapturesNothing()
{
    // A port nobody listens on: take one and close it again.
    quint16 port = 0;
    {
        // The probe listens only to get a free port. Leaving the block destroys it, which closes
        // that port again.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    }
    capturingWebSocket socket;
    bool failed = false;
    // Only the error signal is awaited, since no connected signal can come.
    connect(&socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this, [&]() { failed = true; });
    socket.open(QNetworkRequest(QUrl(QStringLiteral("wss://gw.invalid:%1/tunnel").arg(port))), QHostAddress::LocalHost);
    QVERIFY(testsupport::waitFor([&]() { return failed; }, 10000));
    QVERIFY(socket.httpResponse().isEmpty());
}

// Runs the tests with a core application, without a GUI.
QTEST_GUILESS_MAIN(tst_capturingWebSocket)
#include "test_capturingwebsocket.moc"
