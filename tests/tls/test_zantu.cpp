// The zantu layer against a real GOST TLS server (`openssl s_server` with the GOST engine),
// through the stand-in provider's SSPI and CryptoAPI, over real sockets.

#include "zantutestkit.h"

#include <QCryptographicHash>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <cstdlib>
#include <cstring>
#include <sys/time.h>
#include <unistd.h>

using namespace zantutest;

// The credentials cache's clock: stopped at a chosen time by the tests that let entries grow
// old, so that how long a test runs does not count.
static int64_t gStoppedClockMs = 0;

extern "C" int64_t zantu_clock_ms(void)
{
    if (gStoppedClockMs)
        return gStoppedClockMs;
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

namespace {

constexpr DWORD kPinParameter = 32; // PP_KEYEXCHANGE_PIN

int dummyRead(void*, void*, int) { return -1; }
int dummyWrite(void*, const void*, int length) { return length; }

// A transport without a peer: what the callbacks answer is all there is.
struct scriptedTransport {
    int readAnswer = -1;
    int writeAnswer = -1; // 0 and below as they are; 1 takes everything
    static int read(void* user, void*, int) { return static_cast<scriptedTransport*>(user)->readAnswer; }
    static int write(void* user, const void*, int length)
    {
        const int answer = static_cast<scriptedTransport*>(user)->writeAnswer;
        return answer == 1 ? length : answer;
    }
};

// True when `stream` holds a whole TLS alert record (a close_notify, once encrypted).
bool holdsAlertRecord(const QByteArray& stream)
{
    for (int at = 0; at + 5 <= stream.size();) {
        const int length = (static_cast<uint8_t>(stream[at + 3]) << 8) | static_cast<uint8_t>(stream[at + 4]);
        if (at + 5 + length > stream.size())
            return false;
        if (stream[at] == 21)
            return true;
        at += 5 + length;
    }
    return false;
}

} // namespace

class tst_zantu : public QObject {
    Q_OBJECT

    QTemporaryDir mDir;
    QString mPki;
    QString mConfig;
    QString mTrace;

    QString pki(const QString& name) const { return mPki + QLatin1Char('/') + name; }

    QByteArray readDer(const QString& name) const { return testsupport::readFile(pki(name + QStringLiteral(".der"))); }

    QList<QJsonObject> traceLines() const
    {
        QList<QJsonObject> lines;
        for (const QByteArray& line : testsupport::readFile(mTrace).split('\n')) {
            if (!line.isEmpty())
                lines << QJsonDocument::fromJson(line).object();
        }
        return lines;
    }

    // The PIN of the client's key container as the user would give it to the provider (it
    // keeps it for this process), or null to forget it.
    bool enterPin(const char* pin)
    {
        HCRYPTPROV provider = 0;
        if (!CryptAcquireContextA(&provider, "\\\\.\\HDIMAGE\\zantu-client", nullptr, 80, 0))
            return false;
        const bool ok = CryptSetProvParam(provider, kPinParameter, reinterpret_cast<const BYTE*>(pin), 0);
        CryptReleaseContext(provider, 0);
        return ok;
    }

    QStringList serverCertificate(const QString& name) const
    {
        return {QStringLiteral("-cert"), pki(name + QStringLiteral(".pem")), QStringLiteral("-key"),
                pki(name + QStringLiteral(".key")), QStringLiteral("-cert_chain"), pki(name + QStringLiteral("-chain.pem"))};
    }

    // The valid GOST server asking for a client certificate under the test intermediate:
    // "-Verify" insists on one, "-verify" goes on without.
    QStringList askingForCertificate(const QString& mode = QStringLiteral("-Verify")) const
    {
        return serverCertificate(QStringLiteral("server-valid"))
            + QStringList{QStringLiteral("-tls1_2"), mode, QStringLiteral("1"), QStringLiteral("-CAfile"), pki(QStringLiteral("int.pem"))};
    }

    // A new handle connected to the server, with `host` as its host name when there is one.
    static bool reach(zantuClient& client, const tlsServer& server, const char* host = "localhost")
    {
        if (!client.open() || !client.connectTo(server.port()))
            return false;
        if (host)
            zantu_set_hostname(client.handle, host);
        return true;
    }

    // A server with the valid GOST certificate, and a client handshaken with it.
    bool connected(tlsServer& server, zantuClient& client, const QStringList& extra = {})
    {
        if (!server.start(mConfig, serverCertificate(QStringLiteral("server-valid")) + QStringList{QStringLiteral("-tls1_2")}
                                       + extra)) {
            qWarning("%s", qPrintable(server.diagnostics()));
            return false;
        }
        if (!reach(client, server))
            return false;
        const int result = client.handshake();
        if (result != 1)
            qWarning("handshake: %d, %s\n%s", result, qPrintable(client.describe()), qPrintable(server.diagnostics()));
        return result == 1;
    }

private slots:
    void cleanup() { gStoppedClockMs = 0; }

    void initTestCase()
    {
        QVERIFY(mDir.isValid());
        // For a look at the trace and the PKI after a failure.
        if (qEnvironmentVariableIsSet("ZANTU_TEST_KEEP")) {
            mDir.setAutoRemove(false);
            qInfo("test files kept in %s", qPrintable(mDir.path()));
        }
        mPki = mDir.filePath(QStringLiteral("pki"));
        const auto made = testsupport::run(QStringLiteral("bash"),
                                           {testsupport::sourceDir() + QStringLiteral("/tests/tls/make-tls-pki.sh"), mPki},
                                           {}, 300000);
        QVERIFY2(made.finished && made.exitCode == 0, made.err.constData());
        mConfig = pki(QStringLiteral("gost.cnf"));
        mTrace = mDir.filePath(QStringLiteral("trace.jsonl"));
        const QString state = mDir.filePath(QStringLiteral("state"));
        QVERIFY(QDir().mkpath(state));
        qputenv("TESTBED_PROVIDER_DIR", state.toLocal8Bit());
        qputenv("TESTBED_PROVIDER_TRACE", mTrace.toLocal8Bit());

        // Trust in the test root, its CRL and the intermediate's (not the one of the
        // intermediate without CRL), and the client certificate linked to its key container.
        const QList<QStringList> setup = {
            {"init"},
            {"create-container", "--name", "zantu-client", "--key-file", pki("client.key"), "--cert", pki("client.der"),
             "--key-pair", "exchange", "--pin", "1234"},
            {"add-cert", "--store", "KavriCache", "--cert", pki("client.der"), "--container", "zantu-client"},
            {"add-cert", "--machine", "--store", "MachineOnly", "--cert", pki("client.der"), "--container", "zantu-client"},
            {"add-cert", "--store", "NoKey", "--cert", pki("client.der")},
            {"create-container", "--name", "zantu-big", "--key-file", pki("client.key"), "--cert", pki("client-big.der"),
             "--key-pair", "exchange"},
            {"add-cert", "--store", "KavriCache", "--cert", pki("client-big.der"), "--container", "zantu-big"},
            {"add-cert", "--store", "ROOT", "--cert", pki("root.der")},
            {"add-cert", "--store", "CA", "--cert", pki("int.der")},
            {"add-cert", "--store", "CA", "--cert", pki("int-nocrl.der")},
            {"add-crl", "--store", "CA", "--crl", pki("int.crl")},
            {"add-crl", "--store", "CA", "--crl", pki("root.crl")},
        };
        for (const QStringList& command : setup) {
            const auto done = testsupport::run(QStringLiteral(PROVIDER_TOOL), QStringList{"--dir", state} + command);
            QVERIFY2(done.finished && done.exitCode == 0, qPrintable(command.join(' ') + ": " + done.err));
        }

        // The first handshake of a process that signs with a container's key: it once failed in
        // the stand-in provider ("ee key too small" from its TLS library) where later ones passed.
        QVERIFY(enterPin("1234"));
        tlsServer server;
        QVERIFY(server.start(mConfig, askingForCertificate()));
        zantuClient client;
        QVERIFY(reach(client, server, nullptr));
        zantu_set_cachestring(client.handle, "first signing handshake");
        zantu_set_certstore(client.handle, "KavriCache");
        const QByteArray der = testsupport::readFile(pki(QStringLiteral("client.der")));
        QCOMPARE(zantu_set_mycert(client.handle, der.constData(), der.size()), 1);
        QCOMPARE(client.handshake(), 1);
    }

    // The SSPI library is loaded by the first handle; without it (or without its entry point)
    // there is no handle, and a later try may still succeed. Each case runs in a process of its
    // own, since the layer keeps a library it loaded.
    void openNeedsTheLibrary_data()
    {
        QTest::addColumn<QString>("libraryDir");
        QTest::addColumn<bool>("nullCallback");
        QTest::addColumn<QByteArray>("expected");
        const QString empty = mDir.filePath(QStringLiteral("nolib"));
        const QString wrong = mDir.filePath(QStringLiteral("wronglib"));
        QDir().mkpath(empty);
        QDir().mkpath(wrong);
        // A library by that name that has no SSPI entry point.
        QFile::link(QStringLiteral("/lib/x86_64-linux-gnu/libz.so.1"), wrong + QStringLiteral("/libpex.so"));
        QTest::newRow("no library") << empty << false << QByteArray("null");
        QTest::newRow("no entry point") << wrong << false << QByteArray("null");
        QTest::newRow("stand-in provider") << QStringLiteral(TESTBED_PROVIDER_LIB_DIR) << false << QByteArray("handle");
        QTest::newRow("null callback") << QStringLiteral(TESTBED_PROVIDER_LIB_DIR) << true << QByteArray("null");
    }

    void openNeedsTheLibrary()
    {
        QFETCH(QString, libraryDir);
        QFETCH(bool, nullCallback);
        QFETCH(QByteArray, expected);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("LD_LIBRARY_PATH"), libraryDir);
        const auto probe = testsupport::run(QCoreApplication::applicationFilePath(),
                                            {QStringLiteral("--probe-open"), nullCallback ? QStringLiteral("null") : QString()},
                                            {}, 60000, environment);
        QVERIFY2(probe.finished && probe.exitCode == 0, probe.err.constData());
        QCOMPARE(probe.out.trimmed(), expected);
    }

    // Calls that make no sense are refused with a recorded reason, never followed.
    void argumentsAreChecked()
    {
        QCOMPARE(zantu_connect(nullptr), 0);
        QCOMPARE(zantu_last_error(), ZANTU_ERROR_BAD_ARGUMENTS);
        QCOMPARE(zantu_read(nullptr, nullptr, 0), 0);
        QCOMPARE(zantu_write(nullptr, "x", 1), 0);
        QCOMPARE(zantu_shutdown(nullptr), 0);
        QCOMPARE(zantu_state(nullptr), ZANTU_STATE_FAILED);
        QCOMPARE(zantu_set_hostname(nullptr, "x"), 0);
        QCOMPARE(zantu_verify(nullptr), 1u);
        QVERIFY(!zantu_get_cipherinfo(nullptr));
        zantu_close(nullptr);

        ZANTU* handle = zantu_open(nullptr, &dummyRead, &dummyWrite);
        const handleGuard guard{handle};
        QVERIFY(handle);
        QCOMPARE(zantu_set_certstore(handle, nullptr), 0);
        QCOMPARE(zantu_last_error(), ZANTU_ERROR_BAD_ARGUMENTS);
        char buffer[8];
        QCOMPARE(zantu_read(handle, buffer, -1), 0);
        QCOMPARE(zantu_read(handle, nullptr, 8), 0);
        QCOMPARE(zantu_write(handle, buffer, 0), 0);
        QCOMPARE(zantu_last_error(), ZANTU_ERROR_BAD_ARGUMENTS);
        // An empty certificate would match any subject; no key is made of it.
        QCOMPARE(zantu_set_mycert(handle, "", 0), 0);
        QCOMPARE(zantu_set_mycert(handle, nullptr, 0), 0);
        QCOMPARE(zantu_set_mycert_options(handle, 1, "1234", 0), 0);
        // Nothing of this touched the connection.
        QCOMPARE(zantu_state(handle), 0u);
    }

    // The transport going away in the handshake: a write that takes nothing closes the
    // handle, a read that gives nothing marks the peer gone.
    void transportGone_data()
    {
        QTest::addColumn<int>("writeAnswer");
        QTest::addColumn<int>("readAnswer");
        QTest::addColumn<uint>("stateBit");
        QTest::addColumn<uint>("error");
        QTest::newRow("write takes nothing") << 0 << -1 << ZANTU_STATE_CLOSED << ZANTU_ERROR_WRITE_FAULT;
        QTest::newRow("read gives nothing") << 1 << 0 << ZANTU_STATE_PEER_CLOSED << ZANTU_ERROR_READ_FAULT;
    }

    void transportGone()
    {
        QFETCH(int, writeAnswer);
        QFETCH(int, readAnswer);
        QFETCH(uint, stateBit);
        QFETCH(uint, error);
        scriptedTransport transport{readAnswer, writeAnswer};
        ZANTU* handle = zantu_open(&transport, &scriptedTransport::read, &scriptedTransport::write);
        const handleGuard guard{handle};
        QVERIFY(handle);
        zantu_set_cachestring(handle, "transport gone");
        QCOMPARE(zantu_connect(handle), 0);
        QVERIFY2(zantu_state(handle) & stateBit, qPrintable(hex(zantu_state(handle))));
        QCOMPARE(hex(zantu_last_error()), hex(error));
        QVERIFY(!(zantu_state(handle) & ZANTU_STATE_FAILED));
    }

    // A GOST 2012 suite and an RSA suite: the handshake completes, the negotiated suite is
    // reported, and data goes both ways.
    void handshakeAndData_data()
    {
        QTest::addColumn<QString>("certificate");
        QTest::addColumn<QString>("cipher");
        QTest::addColumn<QString>("suiteName");
        QTest::newRow("gost kuznyechik") << "server-valid" << "GOST2012-KUZNYECHIK-KUZNYECHIKOMAC"
                                         << "TLS_GOSTR341112_256_WITH_KUZNYECHIK_CTR_OMAC";
        QTest::newRow("gost magma") << "server-valid" << "GOST2012-MAGMA-MAGMAOMAC"
                                    << "TLS_GOSTR341112_256_WITH_MAGMA_CTR_OMAC";
        QTest::newRow("rsa ecdhe gcm") << "rsa-server" << "ECDHE-RSA-AES128-GCM-SHA256"
                                       << "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256";
    }

    void handshakeAndData()
    {
        QFETCH(QString, certificate);
        QFETCH(QString, cipher);
        QFETCH(QString, suiteName);
        tlsServer server;
        QVERIFY2(server.start(mConfig, serverCertificate(certificate) + QStringList{QStringLiteral("-cipher"), cipher}),
                 qPrintable(server.diagnostics()));
        zantuClient client;
        QVERIFY(reach(client, server));
        QCOMPARE(client.handshake(), 1);
        QCOMPARE(zantu_state(client.handle), 0u);

        const SecPkgContext_CipherInfo* info = zantu_get_cipherinfo(client.handle);
        QVERIFY(info);
        QCOMPARE(info->dwProtocol, 0x303u);
        QCOMPARE(QString::fromWCharArray(info->szCipherSuite), suiteName);

        QVERIFY2(client.writeAll("hello from zantu\n"), qPrintable(client.describe()));
        QVERIFY2(server.waitForOutput("hello from zantu\n"), qPrintable(server.diagnostics()));
        server.write("hello from s_server\n");
        client.readAtLeast(20);
        QCOMPARE(client.plaintext, QByteArray("hello from s_server\n"));
    }

    // Whatever shape the transport gives the bytes in (whole, one byte per call, "not now"
    // between bytes, writes taken one byte at a time or refused once), every record is whole
    // and in order: the server's reply and our upload of more than two records arrive intact.
    void transportShapes_data()
    {
        QTest::addColumn<int>("readChunk");
        QTest::addColumn<bool>("blockEveryOtherRead");
        QTest::addColumn<int>("writeChunk");
        QTest::addColumn<int>("writeBlocks");
        QTest::addColumn<int>("replySize");
        QTest::newRow("whole, 200 KB reply") << 0 << false << 0 << 0 << 200 * 1024;
        QTest::newRow("records split at every byte") << 1 << false << 0 << 0 << 40000;
        QTest::newRow("not now between bytes") << 1 << true << 0 << 0 << 40000;
        QTest::newRow("writes one byte at a time") << 0 << false << 1 << 0 << 1000;
        QTest::newRow("writes refused now and then") << 7 << true << 0 << 3 << 40000;
    }

    void transportShapes()
    {
        QFETCH(int, readChunk);
        QFETCH(bool, blockEveryOtherRead);
        QFETCH(int, writeChunk);
        QFETCH(int, writeBlocks);
        QFETCH(int, replySize);
        // Hundreds of thousands of provider calls: no trace of them.
        qunsetenv("TESTBED_PROVIDER_TRACE");
        tlsServer server;
        zantuClient client;
        client.readChunk = readChunk;
        client.blockEveryOtherRead = blockEveryOtherRead;
        client.writeChunk = writeChunk;
        client.writeBlocksLeft = writeBlocks;
        const bool up = connected(server, client);
        qputenv("TESTBED_PROVIDER_TRACE", mTrace.toLocal8Bit());
        QVERIFY(up);

        const QByteArray reply = payload(replySize, 'd');
        server.write(reply);
        client.readAtLeast(reply.size());
        QCOMPARE(client.plaintext.size(), reply.size());
        QVERIFY(client.plaintext == reply);

        client.writeBlocksLeft = writeBlocks;
        const QByteArray upload = payload(40000, 'u');
        QVERIFY2(client.writeAll(upload), qPrintable(client.describe()));
        QVERIFY(client.writeCallsWithMore >= 2);
        QVERIFY2(server.waitForOutput(upload), qPrintable(server.diagnostics()));
    }

    // A write the transport refused must be offered again with at least the same bytes: they
    // are sent once, as they were encrypted; fewer bytes would lose the record's rest.
    void refusedWriteOfferedAgain_data()
    {
        QTest::addColumn<int>("offeredAgain");
        QTest::addColumn<int>("expected");
        QTest::newRow("the same bytes") << 20000 << 16384;
        QTest::newRow("more bytes") << 30000 << 16384;
        QTest::newRow("fewer bytes") << 100 << 0;
    }

    void refusedWriteOfferedAgain()
    {
        QFETCH(int, offeredAgain);
        QFETCH(int, expected);
        tlsServer server;
        zantuClient client;
        QVERIFY(connected(server, client));
        const QByteArray data = payload(30000, 'w');
        client.writeBlocksLeft = 1;
        QCOMPARE(zantu_write(client.handle, data.constData(), 20000), -1);
        QCOMPARE(zantu_state(client.handle) & (ZANTU_STATE_WANT_WRITE | ZANTU_STATE_LAST_IO_WRITE),
                 ZANTU_STATE_WANT_WRITE | ZANTU_STATE_LAST_IO_WRITE);
        QCOMPARE(zantu_write(client.handle, data.constData(), offeredAgain), expected);
        if (expected == 0) {
            QCOMPARE(zantu_last_error(), ZANTU_ERROR_BAD_ARGUMENTS);
            QVERIFY(zantu_state(client.handle) & ZANTU_STATE_FAILED);
            return;
        }
        QVERIFY(!(zantu_state(client.handle) & ZANTU_STATE_WANT_WRITE));
        QVERIFY(client.writeAll(data.mid(expected)));
        QVERIFY2(server.waitForOutput(data), qPrintable(server.diagnostics()));
        QCOMPARE(server.out().count(data.left(64)), 1);
    }

    // close_notify both ways. Ours: the handle is closed and refuses everything after. The
    // server's: what it sent before its close is still read (even when all of it is already
    // in the socket), then the close is reported, for good. A server that just goes away is a
    // close too, told apart by its code.
    void closeNotify_data()
    {
        QTest::addColumn<QString>("closer");
        QTest::addColumn<uint>("error");
        QTest::newRow("by us") << "us" << ZANTU_ERROR_GRACEFUL_DISCONNECT;
        QTest::newRow("by the server") << "server" << ZANTU_ERROR_GRACEFUL_DISCONNECT;
        QTest::newRow("server gone without close_notify") << "gone" << ZANTU_ERROR_READ_FAULT;
    }

    void closeNotify()
    {
        QFETCH(QString, closer);
        QFETCH(uint, error);
        tlsServer server;
        zantuClient client;
        QByteArray expected;
        if (closer == QLatin1String("server")) {
            // In its file-serving mode the server ends every answer with its close_notify.
            const QString files = mDir.filePath(QStringLiteral("www"));
            QDir().mkpath(files);
            const QByteArray body = payload(20000, 'f');
            QVERIFY(testsupport::writeFile(files + QStringLiteral("/reply.txt"), body));
            server.process().setWorkingDirectory(files);
            QVERIFY(connected(server, client, {QStringLiteral("-WWW")}));
            QVERIFY(client.writeAll("GET /reply.txt HTTP/1.0\r\n\r\n"));
            expected = "HTTP/1.0 200 ok\r\nContent-type: text/plain\r\n\r\n" + body;
        } else {
            QVERIFY(connected(server, client));
        }
        if (closer == QLatin1String("us")) {
            QCOMPARE(client.drive([&] { return zantu_shutdown(client.handle); }), 0);
            QCOMPARE(zantu_state(client.handle) & (ZANTU_STATE_CLOSING | ZANTU_STATE_CLOSED | ZANTU_STATE_FAILED),
                     ZANTU_STATE_CLOSING | ZANTU_STATE_CLOSED);
            QCOMPARE(zantu_last_error(), error);
            // The server saw a proper close, not a connection that went away.
            QVERIFY2(server.waitForOutput("DONE"), qPrintable(server.diagnostics()));
            QVERIFY2(!server.out().contains("unexpected eof"), qPrintable(server.diagnostics()));
            QCOMPARE(zantu_write(client.handle, "x", 1), 0);
            QCOMPARE(zantu_last_error(), ZANTU_ERROR_GRACEFUL_DISCONNECT);
            QCOMPARE(zantu_shutdown(client.handle), 0);
            QCOMPARE(zantu_last_error(), ZANTU_ERROR_GRACEFUL_DISCONNECT);
            QCOMPARE(zantu_connect(client.handle), 0);
            QCOMPARE(zantu_last_error(), ZANTU_ERROR_GRACEFUL_DISCONNECT);
            return;
        }
        if (closer == QLatin1String("gone")) {
            expected = "last words\n";
            server.write(expected);
            QVERIFY(testsupport::waitFor([&] { return client.socket.bytesAvailable() > 0; }));
            server.write("q\n");
        }
        if (closer == QLatin1String("server")) {
            // Nothing is read before the server's close_notify has arrived behind its answer.
            QVERIFY2(testsupport::waitFor([&] { return holdsAlertRecord(client.socket.peek(1 << 20)); }),
                     qPrintable(server.diagnostics()));
        } else {
            QVERIFY2(testsupport::waitFor([&] { return client.socket.state() != QAbstractSocket::ConnectedState; }),
                     qPrintable(server.diagnostics()));
        }
        QCOMPARE(client.readAtLeast(expected.size() + 1), 0);
        QCOMPARE(client.plaintext, expected);
        QVERIFY2(zantu_state(client.handle) & ZANTU_STATE_PEER_CLOSED, qPrintable(client.describe()));
        QVERIFY2(!(zantu_state(client.handle) & ZANTU_STATE_FAILED), qPrintable(client.describe()));
        QCOMPARE(zantu_last_error(), error);
        char buffer[16];
        QCOMPARE(zantu_read(client.handle, buffer, sizeof buffer), 0);
        QCOMPARE(zantu_last_error(), ZANTU_ERROR_GRACEFUL_DISCONNECT);
    }

    // A server that refuses every suite we offer: the handshake fails with the provider's
    // status, and the handle stays failed.
    void handshakeFailure()
    {
        tlsServer server;
        QVERIFY2(server.start(mConfig, serverCertificate(QStringLiteral("server-valid")) + QStringList{QStringLiteral("-tls1_3")}),
                 qPrintable(server.diagnostics()));
        zantuClient client;
        QVERIFY(reach(client, server, nullptr));
        QCOMPARE(client.handshake(), 0);
        QVERIFY2(zantu_state(client.handle) & ZANTU_STATE_FAILED, qPrintable(client.describe()));
        const uint32_t status = zantu_last_error();
        QVERIFY2(status & 0x80000000u, qPrintable(hex(status)));
        QCOMPARE(zantu_connect(client.handle), 0);
        QCOMPARE(zantu_last_error(), ZANTU_ERROR_INTERNAL);
        char buffer[16];
        QCOMPARE(zantu_read(client.handle, buffer, sizeof buffer), 0);
        QCOMPARE(zantu_write(client.handle, "x", 1), 0);
        QCOMPARE(zantu_last_error(), ZANTU_ERROR_INTERNAL);
    }

    // A finished handshake is not started again by a later zantu_connect.
    void completedHandshakeNotRepeated()
    {
        tlsServer server;
        zantuClient client;
        QVERIFY(connected(server, client));
        const int before = traced(mTrace, "InitializeSecurityContextA");
        QCOMPARE(zantu_connect(client.handle), 1);
        QCOMPARE(zantu_connect(client.handle), 1);
        QCOMPARE(traced(mTrace, "InitializeSecurityContextA"), before);
        QVERIFY(client.writeAll("still fine\n"));
        QVERIFY2(server.waitForOutput("still fine\n"), qPrintable(server.diagnostics()));
    }

    // A server that asks for a certificate while we have none: the callback is told once, sees
    // the issuers the server named, and the handshake goes on without a certificate. A callback
    // that says "not now" holds the handshake until it says yes.
    void certificateRequestWithoutCertificate_data()
    {
        QTest::addColumn<int>("firstAnswer");
        QTest::newRow("callback agrees") << 1;
        QTest::newRow("callback says not now first") << -1;
    }

    void certificateRequestWithoutCertificate()
    {
        QFETCH(int, firstAnswer);
        tlsServer server;
        QVERIFY2(server.start(mConfig, askingForCertificate(QStringLiteral("-verify"))),
                 qPrintable(server.diagnostics()));
        zantuClient client;
        QVERIFY(reach(client, server, nullptr));
        client.certificateAnswer = firstAnswer;
        if (firstAnswer != 1) {
            QCOMPARE(client.drive([&] { return client.certificateRequests ? -2 : zantu_connect(client.handle); }), -2);
            QCOMPARE(zantu_connect(client.handle), firstAnswer);
            QVERIFY(zantu_state(client.handle) & ZANTU_STATE_CERT_REQUESTED);
            client.certificateAnswer = 1;
        }
        QCOMPARE(client.handshake(), 1);
        QVERIFY(!(zantu_state(client.handle) & ZANTU_STATE_CERT_REQUESTED));
        QCOMPARE(client.certificateRequests, firstAnswer == 1 ? 1 : 3);
        QCOMPARE(client.issuersAtRequest.size(), 1);
        QVERIFY(client.issuersAtRequest[0].contains("Zantu Intermediate"));

        // The list convention: availability, count, too small an array.
        uint64_t count = 0;
        QCOMPARE(zantu_get_issuerlist(client.handle, nullptr, nullptr, nullptr), 1);
        QCOMPARE(zantu_get_issuerlist(client.handle, nullptr, nullptr, &count), 1);
        QCOMPARE(count, 1u);
        const unsigned char* names[1] = {nullptr};
        uint32_t lengths[1] = {0};
        count = 0;
        QCOMPARE(zantu_get_issuerlist(client.handle, names, lengths, &count), 0);
        QVERIFY(!names[0]);
        count = 1;
        QCOMPARE(zantu_get_issuerlist(client.handle, names, lengths, &count), 1);
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(names[0]), lengths[0]), client.issuersAtRequest[0]);

        QVERIFY(client.writeAll("no certificate here\n"));
        QVERIFY2(server.waitForOutput("no certificate here\n"), qPrintable(server.diagnostics()));
    }

    // The client certificate from a provider container, with its PIN entered, is accepted by a
    // server that insists on one. The copy the handle presents carries the PIN-cache parameter
    // only when the cache is off, and the silent flag when asked. Without the PIN the key
    // cannot sign and the handshake fails.
    void clientCertificate_data()
    {
        QTest::addColumn<bool>("pinEntered");
        QTest::addColumn<bool>("pinCache");
        QTest::addColumn<bool>("silent");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("no PIN entered") << false << true << false << false;
        QTest::newRow("PIN cache on") << true << true << false << true;
        QTest::newRow("PIN cache off") << true << false << false << true;
        QTest::newRow("silent, PIN cache on") << true << true << true << true;
        QTest::newRow("silent, PIN cache off") << true << false << true << true;
    }

    void clientCertificate()
    {
        QFETCH(bool, pinEntered);
        QFETCH(bool, pinCache);
        QFETCH(bool, silent);
        QFETCH(bool, accepted);
        QVERIFY(enterPin(pinEntered ? "1234" : nullptr));
        tlsServer server;
        QVERIFY2(server.start(mConfig, askingForCertificate()),
                 qPrintable(server.diagnostics()));
        zantuClient client;
        QVERIFY(reach(client, server));
        // Credentials of their own for each case: a cached entry would skip the selection.
        zantu_set_cachestring(client.handle, QTest::currentDataTag());
        if (pinCache)
            zantu_set_pin_cache(client.handle);
        QCOMPARE(zantu_set_certstore(client.handle, "KavriCache"), 1);
        const QByteArray der = testsupport::readFile(pki(QStringLiteral("client.der")));
        const int before = traceLines().size();
        QCOMPARE(zantu_set_mycert(client.handle, der.constData(), der.size()), 1);
        if (silent)
            QCOMPARE(zantu_set_mycert_options(client.handle, 1, nullptr, 0), 1);

        // What was set on the handle's copy, in order.
        QList<QJsonObject> set;
        for (const QJsonObject& line : traceLines().mid(before)) {
            if (line[QLatin1String("function")] == QLatin1String("CertSetCertificateContextProperty"))
                set << line[QLatin1String("arguments")].toObject();
        }
        QCOMPARE(set.size(), silent ? 2 : 1);
        QCOMPARE(set[0][QLatin1String("container")].toString(), QStringLiteral("zantu-client"));
        QCOMPARE(set[0][QLatin1String("flags")].toInt(), 1);
        QCOMPARE(set[0][QLatin1String("params")].toInt(), pinCache ? 0 : 1);
        if (silent) {
            QCOMPARE(set[1][QLatin1String("flags")].toInt(), 0x41);
            QCOMPARE(set[1][QLatin1String("params")].toInt(), 0);
        }

        const int result = client.handshake();
        if (!accepted) {
            QCOMPARE(result, 0);
            QVERIFY2(zantu_state(client.handle) & ZANTU_STATE_FAILED, qPrintable(client.describe()));
            return;
        }
        QVERIFY2(result == 1, qPrintable(client.describe() + "\n" + server.out() + server.diagnostics()));
        QVERIFY2(server.waitForOutput("subject=O = Zantu Tests, CN = Zantu Client"), qPrintable(server.diagnostics()));
        QVERIFY(client.writeAll("with a certificate\n"));
        QVERIFY2(server.waitForOutput("with a certificate\n"), qPrintable(server.diagnostics()));
    }

    // How a certificate is named (DER, PEM text, SHA-1 with separators, subject) and where it
    // is searched (the chosen store, current user then local machine). A certificate that is
    // in no store, or has no key container, cannot be presented and leaves no key.
    void certificateSelection_data()
    {
        QTest::addColumn<QString>("store");
        QTest::addColumn<QString>("naming");
        QTest::addColumn<int>("expected");
        QTest::newRow("DER") << "KavriCache" << "der" << 1;
        QTest::newRow("PEM text") << "KavriCache" << "pem" << 1;
        QTest::newRow("SHA-1 with colons") << "KavriCache" << "sha1" << 1;
        QTest::newRow("subject") << "KavriCache" << "subject" << 1;
        QTest::newRow("local machine store") << "MachineOnly" << "der" << 1;
        QTest::newRow("default store MY") << "" << "der" << 0;
        QTest::newRow("not a certificate") << "KavriCache" << "junk" << 0;
        QTest::newRow("unknown subject") << "KavriCache" << "unknown" << 0;
        QTest::newRow("no key container") << "NoKey" << "der" << 0;
    }

    void certificateSelection()
    {
        QFETCH(QString, store);
        QFETCH(QString, naming);
        QFETCH(int, expected);
        QVERIFY(enterPin("1234"));
        ZANTU* handle = zantu_open(nullptr, &dummyRead, &dummyWrite);
        const handleGuard guard{handle};
        QVERIFY(handle);
        zantu_set_cachestring(handle, QTest::currentDataTag());
        if (!store.isEmpty())
            zantu_set_certstore(handle, store.toLatin1().constData());
        const QByteArray der = testsupport::readFile(pki(QStringLiteral("client.der")));
        int result = -1;
        if (naming == QLatin1String("der")) {
            result = zantu_set_mycert(handle, der.constData(), der.size());
        } else if (naming == QLatin1String("pem")) {
            if (!get_vorletx("CryptStringToBinaryA"))
                QSKIP("the stand-in provider does not decode Base64 yet");
            const QByteArray pem = testsupport::readFile(pki(QStringLiteral("client.pem")));
            result = zantu_set_mycert(handle, pem.constData(), pem.size());
        } else if (naming == QLatin1String("junk")) {
            result = zantu_set_mycert(handle, "not a certificate at all", 24);
        } else {
            QByteArray text = naming == QLatin1String("sha1")
                ? QCryptographicHash::hash(der, QCryptographicHash::Sha1).toHex(':').toUpper()
                : naming == QLatin1String("subject") ? QByteArray("Zantu Client") : QByteArray("Nobody Here");
            result = zantu_set_mycert(handle, text.constData(), 0);
        }
        QCOMPARE(result, expected);
        // A silent mark needs a certificate (or cached credentials) to put it on.
        QCOMPARE(zantu_set_mycert_options(handle, 1, nullptr, 0), expected);
    }

    // Credentials made with a certificate are found again by the next handle with the same
    // settings and certificate: no store is opened, and the silent mark is accepted.
    void certificateFromCachedCredentials()
    {
        QVERIFY(enterPin("1234"));
        const QByteArray der = testsupport::readFile(pki(QStringLiteral("client.der")));
        for (int round = 0; round < 2; ++round) {
            tlsServer server;
            QVERIFY2(server.start(mConfig, askingForCertificate()),
                     qPrintable(server.diagnostics()));
            zantuClient client;
            QVERIFY(reach(client, server));
            zantu_set_cachestring(client.handle, "certificate from cached credentials");
            zantu_set_certstore(client.handle, "KavriCache");
            const int opened = traced(mTrace, "CertOpenStore");
            QCOMPARE(zantu_set_mycert(client.handle, der.constData(), der.size()), 1);
            QCOMPARE(zantu_set_mycert_options(client.handle, 1, nullptr, 0), 1);
            QCOMPARE(traced(mTrace, "CertOpenStore") - opened, round == 0 ? 1 : 0);
            QCOMPARE(client.handshake(), 1);
            QVERIFY2(server.waitForOutput("subject=O = Zantu Tests, CN = Zantu Client"), qPrintable(server.diagnostics()));
        }
    }

    // What the server sent, end certificate first, walked up by issuer: stopped at a self-issued
    // root, at what the server did not send, and at a certificate met again (two CAs that
    // issued each other). The chain the provider builds ends at the trusted root.
    void peerCertificates_data()
    {
        QTest::addColumn<QString>("certificate");
        QTest::addColumn<QString>("chainFile");
        QTest::addColumn<QStringList>("sent");
        QTest::addColumn<QStringList>("chain");
        QTest::newRow("leaf and intermediate") << "server-valid" << "server-valid-chain.pem"
                                               << QStringList{"server-valid", "int"}
                                               << QStringList{"server-valid", "int", "root"};
        QTest::newRow("with its root") << "server-valid" << "server-valid-full.pem"
                                       << QStringList{"server-valid", "int", "root"}
                                       << QStringList{"server-valid", "int", "root"};
        QTest::newRow("issuers in a cycle") << "server-cycle" << "server-cycle-chain.pem"
                                            << QStringList{"server-cycle", "cycle-x-by-y", "cycle-y-by-x"}
                                            << QStringList{};
    }

    void peerCertificates()
    {
        QFETCH(QString, certificate);
        QFETCH(QString, chainFile);
        QFETCH(QStringList, sent);
        QFETCH(QStringList, chain);
        tlsServer server;
        QVERIFY2(server.start(mConfig, {"-cert", pki(certificate + ".pem"), "-key", pki(certificate + ".key"),
                                        "-cert_chain", pki(chainFile), "-tls1_2"}),
                 qPrintable(server.diagnostics()));
        zantuClient client;
        QVERIFY(reach(client, server));
        QCOMPARE(client.handshake(), 1);

        const unsigned char* data[64] = {};
        uint32_t lengths[64] = {};
        uint64_t count = 64;
        QCOMPARE(zantu_get_peercerts(client.handle, data, lengths, &count), 1);
        QCOMPARE(int(count), sent.size());
        for (int i = 0; i < sent.size(); ++i)
            QCOMPARE(QByteArray(reinterpret_cast<const char*>(data[i]), lengths[i]), readDer(sent[i]));
        // Too small an array: nothing is written.
        const unsigned char* few[64] = {};
        count = sent.size() - 1;
        QCOMPARE(zantu_get_peercerts(client.handle, few, lengths, &count), 0);
        QCOMPARE(int(count), sent.size() - 1);
        QVERIFY(!few[0]);

        if (chain.isEmpty()) {
            // Whatever chain the provider makes of it, the verdict comes and is not "trusted".
            QVERIFY(zantu_verify(client.handle) != 0);
            return;
        }
        count = 64;
        QCOMPARE(zantu_get_peerchain(client.handle, 1, data, lengths, &count), 1);
        QCOMPARE(int(count), chain.size());
        for (int i = 0; i < chain.size(); ++i)
            QCOMPARE(QByteArray(reinterpret_cast<const char*>(data[i]), lengths[i]), readDer(chain[i]));
    }

    // The verdict on the server's certificate, each defect with the provider's code: the pass
    // with revocation checking (the root left out of it) decides only when nothing else is
    // wrong. An empty host name is not checked.
    void verification_data()
    {
        QTest::addColumn<QString>("certificate");
        QTest::addColumn<QString>("host");
        QTest::addColumn<uint>("expected");
        QTest::newRow("valid") << "server-valid" << "localhost" << 0u;
        QTest::newRow("valid, no host name") << "server-valid" << "" << 0u;
        QTest::newRow("valid, no extended key usage") << "server-noeku" << "localhost" << 0u;
        QTest::newRow("name mismatch") << "server-valid" << "other.example" << 0x800B010Fu;
        QTest::newRow("name mismatch in the certificate") << "server-wronghost" << "localhost" << 0x800B010Fu;
        QTest::newRow("expired") << "server-expired" << "localhost" << 0x800B0101u;
        QTest::newRow("not yet valid") << "server-notyet" << "localhost" << 0x800B0102u;
        QTest::newRow("untrusted root") << "server-untrusted" << "localhost" << 0x800B0109u;
        QTest::newRow("client usage only") << "server-clientusage" << "localhost" << 0x800B0110u;
        QTest::newRow("revoked") << "server-revoked" << "localhost" << 0x80092010u;
        QTest::newRow("revoked and name mismatch") << "server-revoked" << "other.example" << 0x800B010Fu;
        QTest::newRow("issuer without CRL") << "server-nocrl" << "localhost" << 0x80092012u;
    }

    void verification()
    {
        QFETCH(QString, certificate);
        QFETCH(QString, host);
        QFETCH(uint, expected);
        tlsServer server;
        QVERIFY2(server.start(mConfig, serverCertificate(certificate) + QStringList{"-tls1_2"}),
                 qPrintable(server.diagnostics()));
        zantuClient client;
        QVERIFY(reach(client, server, nullptr));
        if (!host.isEmpty())
            zantu_set_hostname(client.handle, host.toLatin1().constData());
        QCOMPARE(client.handshake(), 1);
        QCOMPARE(hex(zantu_verify(client.handle)), hex(expected));
    }

    // The server starts a new handshake: it runs under the next read, the server is still who
    // it was, and data goes on both ways. The server's next line races our new ClientHello, or
    // has come in behind its request before we answer it: then it was written under the old
    // keys ahead of the server's hello, and must come through without failing the handshake,
    // also when the server gave the first session nothing to resume it by.
    void serverRenegotiates_data()
    {
        QTest::addColumn<QStringList>("serverOptions");
        QTest::addColumn<bool>("dataAhead");
        QTest::newRow("data racing the new handshake") << QStringList{} << false;
        QTest::newRow("data ahead of the server's hello") << QStringList{} << true;
        QTest::newRow("data ahead, session not resumable") << QStringList{"-no_cache", "-no_ticket"} << true;
    }

    void serverRenegotiates()
    {
        QFETCH(QStringList, serverOptions);
        QFETCH(bool, dataAhead);
        tlsServer server;
        zantuClient client;
        QVERIFY(connected(server, client, serverOptions));
        const int before = traced(mTrace, "InitializeSecurityContextA");
        server.write("r\n");
        // Its request has arrived before the next line goes: s_server takes "r" alone as a command.
        QVERIFY2(testsupport::waitFor([&] { return client.socket.bytesAvailable() > 0; }), qPrintable(server.diagnostics()));
        const qint64 request = client.socket.bytesAvailable();
        server.write("after renegotiation\n");
        if (dataAhead)
            QVERIFY2(testsupport::waitFor([&] { return client.socket.bytesAvailable() > request; }),
                     qPrintable(server.diagnostics()));
        client.readAtLeast(20);
        QVERIFY2(client.plaintext == "after renegotiation\n", qPrintable(client.describe() + "\n" + server.diagnostics()));
        QVERIFY2(!(zantu_state(client.handle) & ZANTU_STATE_FAILED), qPrintable(client.describe()));
        QVERIFY(traced(mTrace, "InitializeSecurityContextA") > before);
        QVERIFY(client.writeAll("still talking\n"));
        QVERIFY2(server.waitForOutput("still talking\n"), qPrintable(server.diagnostics()));
        QVERIFY2(!(zantu_state(client.handle) & ZANTU_STATE_FAILED), qPrintable(client.describe()));
    }

    // A handshake message that does not fit the handle's output buffer (a client certificate of
    // 40 KB) fails the handshake with a recorded reason; nothing is cut or overrun.
    void tokenLargerThanTheBuffer()
    {
        tlsServer server;
        QVERIFY2(server.start(mConfig, askingForCertificate()),
                 qPrintable(server.diagnostics()));
        zantuClient client;
        QVERIFY(reach(client, server));
        zantu_set_certstore(client.handle, "KavriCache");
        const QByteArray der = testsupport::readFile(pki(QStringLiteral("client-big.der")));
        QCOMPARE(zantu_set_mycert(client.handle, der.constData(), der.size()), 1);
        QCOMPARE(client.handshake(), 0);
        QVERIFY2(zantu_state(client.handle) & ZANTU_STATE_FAILED, qPrintable(client.describe()));
        QCOMPARE(hex(zantu_last_error()), hex(ZANTU_ERROR_BUFFER_OVERFLOW));
        QVERIFY(client.sent.size() < 32896);
    }

    // Handles with the same host and cache string share one set of credentials; another
    // cache string gets its own. Entries nobody holds go at the first lookup 600000 ms after
    // their last use, not one millisecond earlier; an entry in use is never swept.
    void credentialsCache()
    {
        auto handshakeWith = [&](const char* cacheString, zantuClient& client, tlsServer& server) {
            if (!server.start(mConfig, serverCertificate(QStringLiteral("server-valid")) + QStringList{QStringLiteral("-tls1_2")}))
                return false;
            if (!reach(client, server))
                return false;
            zantu_set_cachestring(client.handle, cacheString);
            return client.handshake() == 1;
        };
        const int64_t start = 1800000000000;
        gStoppedClockMs = start;
        const int acquiredBefore = traced(mTrace, "AcquireCredentialsHandleA");
        int freedBefore = 0;
        {
            tlsServer s1, s2, s3;
            zantuClient c1, c2, c3;
            QVERIFY(handshakeWith("cache test", c1, s1));
            // Entries left idle by earlier tests went with this first lookup.
            freedBefore = traced(mTrace, "FreeCredentialsHandle");
            QVERIFY(handshakeWith("cache test", c2, s2));
            QCOMPARE(traced(mTrace, "AcquireCredentialsHandleA") - acquiredBefore, 1);
            QVERIFY(handshakeWith("cache test 2026.12.14_10:00:00.000", c3, s3));
            QCOMPARE(traced(mTrace, "AcquireCredentialsHandleA") - acquiredBefore, 2);
        }
        QCOMPARE(traced(mTrace, "FreeCredentialsHandle") - freedBefore, 0);

        // Both entries are idle now. Held: an entry in use stays however old it gets.
        gStoppedClockMs = start + 599999;
        tlsServer s4;
        zantuClient c4;
        QVERIFY(handshakeWith("cache test", c4, s4));
        QCOMPARE(traced(mTrace, "AcquireCredentialsHandleA") - acquiredBefore, 2);
        QCOMPARE(traced(mTrace, "FreeCredentialsHandle") - freedBefore, 0);
        gStoppedClockMs = start + 10 * 600000;
        tlsServer s5;
        zantuClient c5;
        QVERIFY(handshakeWith("something else", c5, s5));
        // The unused entry went; the one c4 holds stayed.
        QCOMPARE(traced(mTrace, "FreeCredentialsHandle") - freedBefore, 1);
        QCOMPARE(traced(mTrace, "AcquireCredentialsHandleA") - acquiredBefore, 3);
        zantu_close(c4.handle);
        c4.handle = nullptr;
        // Its idle time starts when it is let go.
        gStoppedClockMs += 599999;
        tlsServer s6;
        zantuClient c6;
        QVERIFY(handshakeWith("cache test", c6, s6));
        QCOMPARE(traced(mTrace, "AcquireCredentialsHandleA") - acquiredBefore, 3);
        gStoppedClockMs = 0;
    }
};

int main(int argc, char** argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "--probe-open") == 0) {
        const bool nullCallback = argc >= 3 && std::strcmp(argv[2], "null") == 0;
        ZANTU* handle = zantu_open(nullptr, nullCallback ? nullptr : &dummyRead, &dummyWrite);
        std::printf("%s\n", handle ? "handle" : "null");
        zantu_close(handle);
        return 0;
    }
    // The provider's libraries are found the way the client finds them, by their bare names.
    const QByteArray libraries = TESTBED_PROVIDER_LIB_DIR;
    if (qgetenv("LD_LIBRARY_PATH") != libraries) {
        setenv("LD_LIBRARY_PATH", libraries.constData(), 1);
        execv("/proc/self/exe", argv);
        std::perror("execv");
        return 1;
    }
    QCoreApplication app(argc, argv);
    tst_zantu tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "test_zantu.moc"
