// QSslSocket over the "zantu" backend against `openssl s_server` with the GOST engine, the
// provider being the stand-in's SSPI: handshakes with GOST 2012 and RSA suites, what the socket
// says about the session, large transfers both ways, and close_notify from either side.

#include "testsupport.h"
#include "tlsoptions.h"
#include "zantucertstore.h"
#include "zantutestkit.h"

#include <QDir>
#include <QSignalSpy>
#include <QSslCipher>
#include <QSslConfiguration>
#include <QScopeGuard>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtPlugin>
#include <QtTest>

#include <openssl/x509.h>

#include <dlfcn.h>
#include <unistd.h>

// Runs QSslSocket clients on the zantu backend against OpenSSL s_server processes and checks
// handshakes, session reports, transfers, certificate verification, peer-name handling and session
// closes. initTestCase must run first: it selects the backend, builds two PKIs with shell scripts,
// writes the OpenSSL engine configuration and fills the provider's container and stores with
// provider-tool. Each test starts its own server through tlsServer, connects a clientSocket that
// records every signal, and waits with testsupport::waitFor. Server output and the recorded error
// texts feed the failure messages. Verification and peer-name tests run only when mChainsBuilt
// found the library's chain functions.
Q_IMPORT_PLUGIN(QZANTUBackend)

namespace {

// Every server here speaks TLS 1.2 only; what it receives is echoed on its standard output.
struct tlsServer : zantutest::tlsServer {
    bool start(const QString& aConfig, const QStringList& aArguments)
    {
        // The protocol flag goes first and the caller's arguments follow, so every test's server
        // is pinned to TLS 1.2 whatever else it is given.
        return zantutest::tlsServer::start(aConfig, QStringList{QStringLiteral("-tls1_2")} + aArguments);
    }
    // Returned as bytes so it can be appended to clientSocket::diagnostics() inside QVERIFY2
    // messages.
    QByteArray diagnostics() const { return zantutest::tlsServer::diagnostics().toLocal8Bit(); }
};

// Bytes that s_server's console never takes for one of its commands.
QByteArray payload(int aSize, char aSeed)
{
    // Thirty characters, since sizeof counts the terminating null that the modulus below leaves
    // out.
    static const char alphabet[] = "0123456789ABDEFGHIJLMNOTUVWXYZ";
    QByteArray data(aSize, '\0');
    for (int i = 0; i < aSize; ++i)
        data[i] = (i % 61 == 60) ? '\n' : alphabet[(i * 7 + aSeed) % (sizeof alphabet - 1)];
    return data;
}

// Everything a test wants to know of one client socket.
struct clientSocket {
    // The lambdas connected in the constructor capture this, so a clientSocket stays where it was
    // constructed for its whole life.
    QSslSocket socket;
    // Everything readyRead delivered, appended in arrival order; tests compare it with what the
    // server was told to send.
    QByteArray received;
    QList<QAbstractSocket::SocketError> errors;
    // One text per entry of errors, in the same order, taken from errorString() when the signal
    // fires.
    QStringList errorTexts;
    bool encrypted = false;
    bool disconnected = false;
    // Stays -1 until disconnected fires; then it holds how many bytes had arrived by that moment.
    qsizetype receivedAtDisconnect = -1;
    // Stays -1 until the first RemoteHostClosedError; comparing it with the final size shows
    // whether data arrived after the close was reported.
    qsizetype receivedAtCloseReport = -1;
    // Running total of the sizes carried by encryptedBytesWritten.
    qint64 written = 0;

    clientSocket()
    {
        // readAll on every readyRead keeps the socket's buffer empty and puts all bytes into
        // received.
        QObject::connect(&socket, &QSslSocket::readyRead, [this] { received += socket.readAll(); });
        QObject::connect(&socket, &QSslSocket::encrypted, [this] { encrypted = true; });
        QObject::connect(&socket, &QSslSocket::errorOccurred, [this](QAbstractSocket::SocketError aError) {
            errors << aError;
            errorTexts << socket.errorString();
            // What an application does when the peer ends the session.
            if (aError == QAbstractSocket::RemoteHostClosedError && receivedAtCloseReport < 0) {
                receivedAtCloseReport = received.size();
                // Answering the peer's close with our own disconnect is what eventually leads to
                // disconnected and receivedAtDisconnect.
                socket.disconnectFromHost();
            }
        });
        QObject::connect(&socket, &QSslSocket::disconnected, [this] {
            disconnected = true;
            receivedAtDisconnect = received.size();
        });
        QObject::connect(&socket, &QSslSocket::encryptedBytesWritten, [this](qint64 n) { written += n; });
    }

    // Joins the error texts for QVERIFY2 messages; with no errors it is empty.
    QByteArray diagnostics() const { return errorTexts.join(QStringLiteral(" | ")).toUtf8(); }
};

// The DER of a certificate's subject name, as a server lists it among the accepted issuers.
QByteArray subjectDer(const QString& aPemFile)
{
    // Only the first certificate in the file counts; an unreadable file gives a null certificate
    // whose empty DER fails d2i_X509 below, so the result is empty.
    const QSslCertificate certificate = QSslCertificate::fromPath(aPemFile).value(0);
    const QByteArray der = certificate.toDer();
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.constData());
    X509* x509 = d2i_X509(nullptr, &p, der.size());
    if (!x509)
        return {};
    unsigned char* name = nullptr;
    // With a null output pointer, i2d_X509_NAME allocates the buffer itself, which is why
    // OPENSSL_free follows; a negative length on failure is clamped to 0, giving an empty array.
    const int length = i2d_X509_NAME(X509_get_subject_name(x509), &name);
    QByteArray out(reinterpret_cast<const char*>(name), qMax(length, 0));
    OPENSSL_free(name);
    X509_free(x509);
    return out;
}

} // namespace

class TestCryptograph : public QObject
{
    Q_OBJECT

private:
    // Holds the PKI directories, the engine configuration, the provider state directory and the
    // trace files, all created by initTestCase.
    QTemporaryDir mDir;
    QString mPki;
    QString mConfig;
    QString mTlsPki;
    // Set once in initTestCase from the library probe; verification and addressAsPeerName skip
    // themselves when it is false.
    bool mChainsBuilt = false;

    QString pki(const char* aName) const { return mPki + QLatin1Char('/') + QLatin1String(aName); }
    QString tlsPki(const QString& aName) const { return mTlsPki + QLatin1Char('/') + aName; }

    // "gost" gives the GOST 2012 pair with no chain; any other kind gives the gateway RSA pair
    // followed by the intermediate CA as its chain.
    QStringList serverCertificate(const QString& aKind) const
    {
        if (aKind == QLatin1String("gost"))
            return {"-cert", pki("gost2012-256.pem"), "-key", pki("gost2012-256.key")};
        return {"-cert", pki("gateway.pem"), "-key", pki("gateway.key"), "-cert_chain", pki("int-ca.pem")};
    }

    // A socket that trusts the server blindly: these tests are about the channel, not the chain.
    void connectClient(clientSocket& aClient, quint16 aPort)
    {
        aClient.socket.setPeerVerifyMode(QSslSocket::VerifyNone);
        // The TCP connection goes to the IPv4 loopback, while "localhost" is the peer name used
        // for the TLS session.
        aClient.socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), aPort, QStringLiteral("localhost"));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(mDir.isValid());
        // The backend has to be active before any socket is created, so this comes first.
        QVERIFY(QSslSocket::setActiveBackend(QStringLiteral("zantu")));
        mPki = mDir.filePath(QStringLiteral("pki"));
        // Builds the PKI used by the session tests; the 180000 ms limit allows for slow key
        // generation.
        const auto made = testsupport::run(
            QStringLiteral("bash"), {testsupport::sourceDir() + QStringLiteral("/tests/pki/make-pki.sh"), mPki}, {},
            180000);
        QVERIFY2(made.finished && made.exitCode == 0, made.err.constData());
        // OpenSSL 3.0 offers the GOST 2012 suites with the engine loaded from the configuration.
        mConfig = mDir.filePath(QStringLiteral("gost.cnf"));
        // Every s_server started with mConfig reads this file, which loads the gost engine with
        // all its algorithms as defaults.
        QVERIFY(testsupport::writeFile(mConfig, "openssl_conf = openssl_def\n"
                                                "[openssl_def]\nengines = engine_section\n"
                                                "[engine_section]\ngost = gost_section\n"
                                                "[gost_section]\nengine_id = gost\ndefault_algorithms = ALL\n"));
        QDir().mkpath(mDir.filePath(QStringLiteral("state")));
        // Set before provider-tool runs and before any socket is made, so both use the same
        // provider state directory under mDir.
        qputenv("TESTBED_PROVIDER_DIR", mDir.filePath(QStringLiteral("state")).toLocal8Bit());

        // A provider container holding the GOST key, its certificate linked in the client store.
        const QString tool = testsupport::binaryDir() + QStringLiteral("/testbed/provider/provider-tool");
        // Order matters: init prepares the state, create-container imports the key and
        // certificate, and add-cert links that certificate to the container's key pair in the
        // KavriCache store.
        for (const QStringList& step : QList<QStringList>{
                 {"init"},
                 {"create-container", "--name", "client-box", "--type", "80", "--key-file", pki("gost2012-256.key"),
                  "--cert", pki("gost2012-256.pem")},
                 {"add-cert", "--store", "KavriCache", "--cert", pki("gost2012-256.pem"), "--container", "client-box",
                  "--provider-type", "80", "--link-key-pair", "1"}}) {
            const auto r = testsupport::run(tool, step);
            QVERIFY2(r.finished && r.exitCode == 0, r.err.constData());
        }
        // Points the zantu layer at the store where the linked certificate was just placed, so the
        // client-certificate tests can find it.
        zantuCertStore = "KavriCache";

        // The GOST PKI of the verification cases: its root trusted by the provider, the
        // intermediates and their CRLs in its CA store (one intermediate has no CRL anywhere).
        mTlsPki = mDir.filePath(QStringLiteral("tlspki"));
        const auto tlsMade = testsupport::run(
            QStringLiteral("bash"), {testsupport::sourceDir() + QStringLiteral("/tests/tls/make-tls-pki.sh"), mTlsPki}, {},
            180000);
        QVERIFY2(tlsMade.finished && tlsMade.exitCode == 0, tlsMade.err.constData());
        // The root goes to ROOT, both intermediates to CA, and only the root's and int's CRLs are
        // added, leaving int-nocrl without a CRL.
        for (const QStringList& step : QList<QStringList>{
                 {"add-cert", "--store", "ROOT", "--cert", tlsPki("root.pem")},
                 {"add-cert", "--store", "CA", "--cert", tlsPki("int.pem")},
                 {"add-cert", "--store", "CA", "--cert", tlsPki("int-nocrl.pem")},
                 {"add-crl", "--store", "CA", "--crl", tlsPki("root.crl")},
                 {"add-crl", "--store", "CA", "--crl", tlsPki("int.crl")}}) {
            const auto r = testsupport::run(tool, step);
            QVERIFY2(r.finished && r.exitCode == 0, r.err.constData());
        }
        void* library = dlopen("libpex.so", RTLD_NOW | RTLD_LOCAL);
        // All three functions must resolve for mChainsBuilt to be true; a missing library or any
        // missing symbol makes it false.
        mChainsBuilt = library && dlsym(library, "CertGetCertificateChain")
            && dlsym(library, "CertVerifyCertificateChainPolicy") && dlsym(library, "CertGetIssuerCertificateFromStore");
        // The handle served only for the probe and is closed at once.
        if (library)
            dlclose(library);
    }

    // Handshake, what the socket reports, a 200 KB reply, a 40,000-byte request, our close_notify.
    void sessionAndTransfer_data()
    {
        QTest::addColumn<QString>("certificate");
        QTest::addColumn<QString>("cipher");
        QTest::addColumn<QString>("suiteName");
        QTest::addColumn<QString>("authentication");
        QTest::addColumn<int>("bits");

        // Each row pairs the OpenSSL cipher string given to the server with the suite name,
        // authentication method and bit count the socket is expected to report.
        QTest::newRow("gost kuznyechik") << "gost" << "GOST2012-KUZNYECHIK-KUZNYECHIKOMAC"
                                         << "TLS_GOSTR341112_256_WITH_KUZNYECHIK_CTR_OMAC" << "GOST_R_34.10-2012" << 256;
        QTest::newRow("gost magma") << "gost" << "GOST2012-MAGMA-MAGMAOMAC" << "TLS_GOSTR341112_256_WITH_MAGMA_CTR_OMAC"
                                    << "GOST_R_34.10-2012" << 256;
        // 128 bits because the AES key is 128 bits; both GOST rows expect 256.
        QTest::newRow("rsa ecdhe gcm") << "rsa" << "ECDHE-RSA-AES128-GCM-SHA256"
                                       << "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256" << "RSA" << 128;
    }

    void sessionAndTransfer()
    {
        QFETCH(QString, certificate);
        QFETCH(QString, cipher);
        QFETCH(QString, suiteName);
        QFETCH(QString, authentication);
        QFETCH(int, bits);

        tlsServer server;
        // A false return fails the test, with the server's own diagnostics as the message.
        QVERIFY2(server.start(mConfig, serverCertificate(certificate) + QStringList{"-cipher", cipher}),
                 server.diagnostics());
        clientSocket client;
        connectClient(client, server.port());
        // The wait ends on success or on the first error, so a failing handshake shows up at once
        // instead of after the 60-second limit.
        QVERIFY2(testsupport::waitFor([&] { return client.encrypted || !client.errors.isEmpty(); }, 60000),
                 client.diagnostics() + server.diagnostics());
        QVERIFY2(client.encrypted, client.diagnostics() + "\n" + server.diagnostics());
        QVERIFY(client.socket.isEncrypted());

        QCOMPARE(client.socket.sessionProtocol(), QSsl::TlsV1_2);
        const QSslCipher sessionCipher = client.socket.sessionCipher();
        QVERIFY(!sessionCipher.isNull());
        QCOMPARE(sessionCipher.name(), suiteName);
        QCOMPARE(sessionCipher.protocolString(), QStringLiteral("TLSv1.2"));
        QCOMPARE(sessionCipher.protocol(), QSsl::TlsV1_2);
        QCOMPARE(sessionCipher.usedBits(), bits);
        QCOMPARE(sessionCipher.supportedBits(), bits);
        QCOMPARE(sessionCipher.authenticationMethod(), authentication);
        QVERIFY(!sessionCipher.keyExchangeMethod().isEmpty());
        QVERIFY(!sessionCipher.encryptionMethod().isEmpty());
        // The encryption method must be a single word with no spaces.
        QVERIFY(!sessionCipher.encryptionMethod().contains(' '));

        // More than two records in one write: all of it reaches the server without a further nudge.
        const QByteArray up = payload(40000, 'u');
        // TLS records carry at most 16384 bytes of data, so 40000 bytes need three records (16384
        // + 16384 + 7232); one write call must still accept all of it.
        QCOMPARE(client.socket.write(up), qint64(up.size()));
        QVERIFY2(testsupport::waitFor([&] { return server.out().contains(up); }, 60000),
                 client.diagnostics() + "\n" + server.diagnostics());
        // An empty write buffer proves that everything was encrypted and handed on, not only that
        // the server's output showed it.
        QVERIFY(testsupport::waitFor([&] { return client.socket.bytesToWrite() == 0; }));

        // A 200 KB reply, read in one piece after another.
        const QByteArray down = payload(200 * 1024, 'd');
        // s_server forwards what arrives on its standard input to the client, so this sends 204800
        // bytes down the TLS session.
        server.process().write(down);
        // Waiting for at least the expected size, then comparing exactly, catches both lost and
        // surplus bytes.
        QVERIFY2(testsupport::waitFor([&] { return client.received.size() >= down.size(); }, 60000),
                 client.diagnostics() + "\n" + server.diagnostics());
        QCOMPARE(client.received, down);
        QVERIFY(client.errors.isEmpty());

        // Our close_notify: s_server sees the orderly end of the session.
        client.socket.disconnectFromHost();
        // The server prints DONE when it sees the close, which shows our disconnect sent a
        // close_notify and not just a dropped TCP connection.
        QVERIFY2(testsupport::waitFor([&] { return server.out().contains("DONE"); }, 30000), server.diagnostics());
        QVERIFY(testsupport::waitFor([&] { return client.disconnected; }, 30000));
    }

    // A client certificate from a provider container: the server requires one and accepts it,
    // whatever the silent and PIN-cache bits say.
    void clientCertificate_data()
    {
        // Each row sets the three SslOptions below independently; the handshake must succeed in
        // every combination.
        QTest::addColumn<bool>("silent");
        QTest::addColumn<bool>("pinCacheOff");
        QTest::addColumn<bool>("uniqueCredentials");
        QTest::newRow("silent, pin cache") << true << false << false;
        QTest::newRow("not silent") << false << false << false;
        QTest::newRow("pin cache off") << true << true << false;
        QTest::newRow("unique credentials") << false << true << true;
    }

    void clientCertificate()
    {
        QFETCH(bool, silent);
        QFETCH(bool, pinCacheOff);
        QFETCH(bool, uniqueCredentials);

        tlsServer server;
        // With -Verify 1 the server demands a client certificate, and the client's own certificate
        // file is the only CA file it trusts.
        QVERIFY2(server.start(mConfig, serverCertificate("gost")
                                           + QStringList{"-cipher", "GOST2012-KUZNYECHIK-KUZNYECHIKOMAC", "-Verify", "1",
                                                         "-CAfile", pki("gost2012-256.pem")}),
                 server.diagnostics());
        clientSocket client;
        QSslConfiguration configuration = client.socket.sslConfiguration();
        // Only the certificate is set, with no private key; the key must come from the provider
        // container linked to it in initTestCase.
        configuration.setLocalCertificate(QSslCertificate::fromPath(pki("gost2012-256.pem")).value(0));
        configuration.setSslOption(QSsl::SslOptionSilentClientAuthentication, silent);
        configuration.setSslOption(QSsl::SslOptionDisablePinCache, pinCacheOff);
        configuration.setSslOption(QSsl::SslOptionUniqueCredentialsCache, uniqueCredentials);
        client.socket.setSslConfiguration(configuration);
        connectClient(client, server.port());
        QVERIFY2(testsupport::waitFor([&] { return client.encrypted || !client.errors.isEmpty(); }, 60000),
                 client.diagnostics() + server.diagnostics());
        QVERIFY2(client.encrypted, client.diagnostics() + "\n" + server.diagnostics());

        // Sending data after the handshake makes the server print both the message and the details
        // of the certificate it accepted.
        client.socket.write("hello from the container\n");
        QVERIFY2(testsupport::waitFor([&] { return server.out().contains("hello from the container"); }, 30000),
                 server.diagnostics());
        QVERIFY2(server.out().contains("Client certificate"), server.diagnostics());
        // The server's report must name the GOST 2012 256-bit algorithm, showing that the
        // container's key signed for the client.
        QVERIFY2(server.out().contains("GOST 2012 256"), server.diagnostics());
    }

    // Connections that ask for credentials of their own never share them, even when they are made
    // back to back with the same certificate; otherwise the provider's credentials are reused.
    void credentialsPerConnection_data()
    {
        QTest::addColumn<bool>("uniqueCredentials");
        QTest::newRow("shared") << false;
        QTest::newRow("unique") << true;
    }

    void credentialsPerConnection()
    {
        QFETCH(bool, uniqueCredentials);
        // Each row writes to its own trace file, so the count below sees only this row's two
        // connections.
        const QString traceFile = mDir.filePath(QStringLiteral("credentials-%1.jsonl").arg(uniqueCredentials));
        qputenv("TESTBED_PROVIDER_TRACE", traceFile.toLocal8Bit());
        // The guard clears the variable on every exit, including an early return from a failed
        // QVERIFY, so later tests are not traced.
        const auto untrace = qScopeGuard([] { qunsetenv("TESTBED_PROVIDER_TRACE"); });

        // Two connections in a row, each to a fresh server but with the same certificate and
        // options.
        for (int i = 0; i < 2; ++i) {
            tlsServer server;
            QVERIFY2(server.start(mConfig, serverCertificate("gost")
                                               + QStringList{"-cipher", "GOST2012-KUZNYECHIK-KUZNYECHIKOMAC", "-Verify",
                                                             "1", "-CAfile", pki("gost2012-256.pem")}),
                     server.diagnostics());
            clientSocket client;
            QSslConfiguration configuration = client.socket.sslConfiguration();
            configuration.setLocalCertificate(QSslCertificate::fromPath(pki("gost2012-256.pem")).value(0));
            configuration.setSslOption(QSsl::SslOptionUniqueCredentialsCache, uniqueCredentials);
            client.socket.setSslConfiguration(configuration);
            connectClient(client, server.port());
            QVERIFY2(testsupport::waitFor([&] { return client.encrypted || !client.errors.isEmpty(); }, 60000),
                     client.diagnostics() + server.diagnostics());
            QVERIFY2(client.encrypted, client.diagnostics() + "\n" + server.diagnostics());
        }

        QFile trace(traceFile);
        // When credentials are shared the trace file may be missing; only the unique row requires
        // it to exist.
        QVERIFY(!uniqueCredentials || trace.open(QIODevice::ReadOnly));
        // Counts how many times the traced provider acquired a credentials handle across both
        // connections.
        const int acquired = trace.isOpen() ? int(trace.readAll().count("\"function\":\"AcquireCredentialsHandleA\"")) : 0;
        // Unique credentials need one acquisition per connection, exactly 2; shared ones allow at
        // most 1, so the second connection reuses the first.
        if (uniqueCredentials)
            QCOMPARE(acquired, 2);
        else
            QVERIFY2(acquired <= 1, QByteArray::number(acquired));
    }

    // The provider's verdict on the server's chain as the framework's certificate errors: reported
    // through peerVerifyError and sslErrors, fatal unless the application ignores them.
    void verification_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("chain");
        // supplied is how many certificates the server sends, its own included: 2 for a chain
        // file, 3 when the root is sent too.
        QTest::addColumn<QList<int>>("errors"); // any one of them; empty: trusted
        QTest::addColumn<int>("supplied");

        QTest::newRow("valid") << "server-valid" << "server-valid-chain.pem" << QList<int>{} << 2;
        QTest::newRow("valid, root sent too") << "server-valid" << "server-valid-full.pem" << QList<int>{} << 3;
        QTest::newRow("no usage extension") << "server-noeku" << "server-noeku-chain.pem" << QList<int>{} << 2;
        QTest::newRow("expired") << "server-expired" << "server-expired-chain.pem"
                                 << QList<int>{QSslError::CertificateExpired} << 2;
        // The provider may call a certificate of the future expired as well.
        QTest::newRow("not yet valid") << "server-notyet" << "server-notyet-chain.pem"
                                       << QList<int>{QSslError::CertificateNotYetValid, QSslError::CertificateExpired}
                                       << 2;
        // Whether the provider reaches the stranger's root through what the server sent is its own affair.
        QTest::newRow("untrusted root") << "server-untrusted" << "server-untrusted-chain.pem"
                                        << QList<int>{QSslError::CertificateUntrusted,
                                                      QSslError::UnableToGetIssuerCertificate}
                                        << 2;
        QTest::newRow("name mismatch") << "server-wronghost" << "server-wronghost-chain.pem"
                                       << QList<int>{QSslError::HostNameMismatch} << 2;
        QTest::newRow("client usage only") << "server-clientusage" << "server-clientusage-chain.pem"
                                           << QList<int>{QSslError::InvalidPurpose} << 2;
        QTest::newRow("revoked") << "server-revoked" << "server-revoked-chain.pem"
                                 << QList<int>{QSslError::CertificateRevoked} << 2;
        // What the session turns into its question about the CRL.
        QTest::newRow("no crl") << "server-nocrl" << "server-nocrl-chain.pem"
                                << QList<int>{QSslError::UnableToVerifyFirstCertificate} << 2;
    }

    void verification()
    {
        QFETCH(QString, server);
        QFETCH(QString, chain);
        QFETCH(QList<int>, errors);
        QFETCH(int, supplied);
        if (!mChainsBuilt)
            QSKIP("the stand-in provider builds no certificate chains");

        tlsServer peer;
        // -naccept 2 lets this one server answer both passes of the loop below, one connection per
        // pass.
        QVERIFY2(peer.start(mConfig, {"-naccept", "2", "-cert", tlsPki(server + ".pem"), "-key", tlsPki(server + ".key"),
                                      "-cert_chain", tlsPki(chain), "-cipher", "GOST2012-KUZNYECHIK-KUZNYECHIKOMAC"}),
                 peer.diagnostics());
        const QSslCertificate serverCertificate = QSslCertificate::fromPath(tlsPki(server + ".pem")).value(0);

        // The first pass leaves errors standing, the second ignores them; trusted rows leave after
        // the first pass through the continue and the break.
        for (const bool ignore : {false, true}) {
            if (ignore && errors.isEmpty())
                break;
            clientSocket client;
            QList<QSslError> verifyErrors;
            QList<QSslError> reported;
            connect(&client.socket, &QSslSocket::peerVerifyError, this, [&](const QSslError& e) { verifyErrors << e; });
            // ignoreSslErrors is called from inside the sslErrors handler, which is what lets the
            // second pass finish its handshake.
            connect(&client.socket, &QSslSocket::sslErrors, this, [&](const QList<QSslError>& list) {
                reported << list;
                if (ignore)
                    client.socket.ignoreSslErrors();
            });
            // Unlike connectClient, the peer is verified here, so the provider's verdict decides
            // the handshake.
            client.socket.setPeerVerifyMode(QSslSocket::VerifyPeer);
            client.socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), peer.port(), QStringLiteral("localhost"));
            // A refused handshake ends in disconnection, not encryption, so the wait stops on
            // either.
            QVERIFY2(testsupport::waitFor([&] { return client.encrypted || client.disconnected; }, 60000),
                     client.diagnostics() + "\n" + peer.diagnostics());

            if (errors.isEmpty()) {
                QVERIFY2(client.encrypted, client.diagnostics() + "\n" + peer.diagnostics());
                QVERIFY(verifyErrors.isEmpty());
                QVERIFY(reported.isEmpty());
                client.socket.disconnectFromHost();
                QVERIFY(testsupport::waitFor([&] { return client.disconnected; }));
                continue;
            }
            // Exactly one verify error is expected, whichever of the allowed codes it carries, and
            // it must name the server's own certificate.
            QCOMPARE(verifyErrors.size(), 1);
            QVERIFY2(errors.contains(int(verifyErrors.first().error())), qPrintable(verifyErrors.first().errorString()));
            QCOMPARE(verifyErrors.first().certificate(), serverCertificate);
            // sslErrors must report the same single error as peerVerifyError.
            QCOMPARE(reported, verifyErrors);
            if (ignore) {
                QVERIFY2(client.encrypted, client.diagnostics());
                client.socket.disconnectFromHost();
                QVERIFY(testsupport::waitFor([&] { return client.disconnected; }));
            } else {
                QVERIFY(!client.encrypted);
                QVERIFY2(client.errors.contains(QAbstractSocket::SslHandshakeFailedError), client.diagnostics());
                // The socket's first error text must match the verification error, so the reason
                // for the failure reaches the application.
                QCOMPARE(client.errorTexts.first(), verifyErrors.first().errorString());
            }

            // The certificates the server sent, its own first, and the chain the provider built.
            const auto sent = client.socket.property("zantuPeerSuppliedCertificates").value<QList<QSslCertificate>>();
            QCOMPARE(sent.size(), supplied);
            QCOMPARE(sent.first(), serverCertificate);
            QCOMPARE(client.socket.peerCertificate(), serverCertificate);
            QVERIFY(!client.socket.peerCertificateChain().isEmpty());
        }
    }

    // A peer named by its address: the provider checks the certificate's IP address entries
    // against the address itself (brackets and a zone id dropped), never a common name or DNS
    // entry spelled like it, and the address never goes out as the server name; a host name
    // still does.
    void addressAsPeerName_data()
    {
        QTest::addColumn<QString>("peerName");
        QTest::addColumn<QString>("server");
        QTest::addColumn<bool>("trusted");

        QTest::newRow("IPv6, named") << "::1" << "server-ipsan" << true;
        QTest::newRow("IPv6 in brackets, named") << "[::1]" << "server-ipsan" << true;
        QTest::newRow("IPv6 with zone id, named") << "fe80::1%eth0" << "server-ipsan" << true;
        QTest::newRow("IPv4, named") << "127.0.0.1" << "server-ipsan" << true;
        QTest::newRow("IPv6, not named") << "::1" << "server-valid" << false;
        QTest::newRow("IPv6 in brackets, not named") << "[::1]" << "server-valid" << false;
        QTest::newRow("IPv4, not named") << "127.0.0.1" << "server-valid" << false;
        QTest::newRow("IPv6 spelled as common name") << "::1" << "server-addrcn" << false;
        QTest::newRow("IPv4 spelled as DNS name") << "127.0.0.1" << "server-addrdns" << false;
        QTest::newRow("host name") << "localhost" << "server-ipsan" << true;
    }

    void addressAsPeerName()
    {
        QFETCH(QString, peerName);
        QFETCH(QString, server);
        QFETCH(bool, trusted);
        if (!mChainsBuilt)
            QSKIP("the stand-in provider builds no certificate chains");
        const QString traceFile = mDir.filePath(QStringLiteral("address.jsonl"));
        // The file is removed first, so the trace read at the end holds only this row's calls.
        QFile::remove(traceFile);
        qputenv("TESTBED_PROVIDER_TRACE", traceFile.toLocal8Bit());
        const auto untrace = qScopeGuard([] { qunsetenv("TESTBED_PROVIDER_TRACE"); });

        tlsServer peer;
        QVERIFY2(peer.start(mConfig, {"-cert", tlsPki(server + ".pem"), "-key", tlsPki(server + ".key"), "-cert_chain",
                                      tlsPki(server + "-chain.pem"), "-cipher", "GOST2012-KUZNYECHIK-KUZNYECHIKOMAC"}),
                 peer.diagnostics());
        clientSocket client;
        QList<QSslError> verifyErrors;
        connect(&client.socket, &QSslSocket::peerVerifyError, this, [&](const QSslError& e) { verifyErrors << e; });
        client.socket.setPeerVerifyMode(QSslSocket::VerifyPeer);
        client.socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), peer.port(), peerName);
        QVERIFY2(testsupport::waitFor([&] { return client.encrypted || client.disconnected; }, 60000),
                 client.diagnostics() + "\n" + peer.diagnostics());

        if (trusted) {
            // A trusted row must finish with no verify error at all.
            QVERIFY2(client.encrypted && verifyErrors.isEmpty(), client.diagnostics() + "\n" + peer.diagnostics());
        } else {
            QVERIFY(!client.encrypted);
            // An untrusted row must produce exactly one HostNameMismatch and a failed handshake.
            QCOMPARE(verifyErrors.size(), 1);
            QCOMPARE(verifyErrors.first().error(), QSslError::HostNameMismatch);
            QVERIFY2(client.errors.contains(QAbstractSocket::SslHandshakeFailedError), client.diagnostics());
        }
        const QByteArray trace = testsupport::readFile(traceFile);
        // A host name must go out as the target name; an address, in any spelling, must go out as
        // null.
        const QByteArray sent = peerName == QLatin1String("localhost") ? "\"pszTargetName\":\"localhost\""
                                                                       : "\"pszTargetName\":null";
        // At least one target name must appear, and every appearance must be the expected one, so
        // a single leak of the address fails the row.
        QVERIFY2(trace.count("\"pszTargetName\":") > 0 && trace.count("\"pszTargetName\":") == trace.count(sent),
                 trace.right(3000).constData());
    }

    // A peer name that has no form the provider takes is no reason to leave the name unchecked:
    // the connection is refused before anything is sent.
    void unusablePeerNameRefused_data()
    {
        QTest::addColumn<QString>("peerName");
        QTest::newRow("empty label") << "gateway..example";
        QTest::newRow("blank inside") << "gate way.example";
        QTest::newRow("brackets around a name") << "[gateway.example]";
    }

    void unusablePeerNameRefused()
    {
        QFETCH(QString, peerName);
        // A plain TCP listener with no TLS: anything the client sends before refusing would arrive
        // here as raw bytes.
        QTcpServer listener;
        QVERIFY(listener.listen(QHostAddress::LocalHost));
        clientSocket client;
        client.socket.setPeerVerifyMode(QSslSocket::VerifyPeer);
        // Each row's name can't be matched against a certificate, so the socket must fail before
        // writing anything.
        client.socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), listener.serverPort(), peerName);
        QVERIFY(testsupport::waitFor([&] { return !client.errors.isEmpty(); }));
        QVERIFY(testsupport::waitFor([&] { return listener.hasPendingConnections(); }));
        QTcpSocket* accepted = listener.nextPendingConnection();
        // Exactly one error, a failed handshake, with the name quoted in its text.
        QCOMPARE(client.errors, QList<QAbstractSocket::SocketError>{QAbstractSocket::SslHandshakeFailedError});
        QCOMPARE(client.errorTexts,
                 QStringList{QStringLiteral("The host name %1 cannot be checked against the peer certificate").arg(peerName)});
        QVERIFY(!client.encrypted);
        // The client closes the connection; everything it sent arrives before the close.
        QByteArray received;
        // Reads until the client's close is seen, so bytes sent just before the close are not
        // missed.
        QVERIFY(testsupport::waitFor([&] {
            received += accepted->readAll();
            return accepted->state() != QAbstractSocket::ConnectedState;
        }));
        // One last read after the state change picks up anything still buffered.
        received += accepted->readAll();
        // Zero bytes shows the refusal came before the ClientHello.
        QCOMPARE(received, QByteArray());
    }

    // A server that asks for a certificate the client does not have still completes the handshake
    // when the certificate is optional, and the issuers it named are left on the socket.
    void certificateAskedNoneGiven()
    {
        tlsServer server;
        // Lowercase -verify 1 asks for a client certificate without requiring one, so the
        // handshake completes when the client offers none.
        QVERIFY2(server.start(mConfig, serverCertificate("rsa") + QStringList{"-cipher", "ECDHE-RSA-AES128-GCM-SHA256",
                                                                               "-verify", "1", "-CAfile",
                                                                               pki("ca-chain.pem")}),
                 server.diagnostics());
        clientSocket client;
        connectClient(client, server.port());
        QVERIFY2(testsupport::waitFor([&] { return client.encrypted || !client.errors.isEmpty(); }, 60000),
                 client.diagnostics() + server.diagnostics());
        QVERIFY2(client.encrypted, client.diagnostics() + "\n" + server.diagnostics());
        // The issuers the server named are expected as DER subject names, intermediate first and
        // root second.
        QCOMPARE(client.socket.property("zantuIssuerList").value<QList<QByteArray>>(),
                 (QList<QByteArray>{subjectDer(pki("int-ca.pem")), subjectDer(pki("root-ca.pem"))}));
    }

    // A local certificate the provider's client stores do not hold: the socket reports that, once.
    void clientCertificateNotInStore()
    {
        QTcpServer listener;
        QVERIFY(listener.listen(QHostAddress::LocalHost));
        clientSocket client;
        QSslConfiguration configuration = client.socket.sslConfiguration();
        // This certificate was never added to the provider's stores, so no key can be found for
        // it.
        const QSslCertificate stranger = QSslCertificate::fromPath(pki("client-valid.pem")).value(0);
        configuration.setLocalCertificate(stranger);
        client.socket.setSslConfiguration(configuration);
        // The listener never speaks TLS, because the failure must come from the client's own
        // setup.
        connectClient(client, listener.serverPort());
        QVERIFY(testsupport::waitFor([&] { return !client.errors.isEmpty(); }));
        QVERIFY(testsupport::waitFor([&] { return listener.hasPendingConnections(); }));
        // One more round of events gives any second error a chance to arrive, so the comparison
        // below proves the error came only once.
        QCoreApplication::processEvents();
        QCOMPARE(client.errors, QList<QAbstractSocket::SocketError>{QAbstractSocket::SslInternalError});
        QCOMPARE(client.errorTexts,
                 QStringList{QStringLiteral("Unable to set Client Authentication with:\n") + stranger.toText()});
    }

    // The server ends the session right after its last bytes (s_server -WWW sends a file and its
    // close_notify): all of it is delivered before the socket reports the close, and the close is
    // the TLS layer's orderly one.
    void serverClosesAfterReply()
    {
        const QByteArray page = payload(100 * 1024, 'c');
        QVERIFY(testsupport::writeFile(mDir.filePath(QStringLiteral("page.txt")), page));
        tlsServer server;
        // -WWW serves files relative to its working directory, where page.txt has been written.
        server.process().setWorkingDirectory(mDir.path());
        QVERIFY2(server.start(mConfig, serverCertificate("gost")
                                           + QStringList{"-cipher", "GOST2012-KUZNYECHIK-KUZNYECHIKOMAC", "-WWW"}),
                 server.diagnostics());
        clientSocket client;
        connectClient(client, server.port());
        QVERIFY2(testsupport::waitFor([&] { return client.encrypted || !client.errors.isEmpty(); }, 60000),
                 client.diagnostics() + server.diagnostics());
        QVERIFY2(client.encrypted, client.diagnostics());

        // -WWW answers the request with headers and then the 102400-byte file, followed by its
        // close.
        client.socket.write("GET /page.txt HTTP/1.0\r\n\r\n");
        QVERIFY2(testsupport::waitFor([&] { return client.disconnected; }, 60000),
                 client.diagnostics() + "\n" + server.diagnostics());
        // Headers come first, so only the end of what was received is compared with the page.
        QVERIFY2(client.received.endsWith(page), client.received.left(200));
        // A size equal to the final one at the close report means no page bytes were delivered
        // after the application learned of the close.
        QCOMPARE(client.receivedAtCloseReport, client.received.size());
        QCOMPARE(client.receivedAtDisconnect, client.received.size());
        QVERIFY2(client.errors.contains(QAbstractSocket::RemoteHostClosedError), client.diagnostics());
        // The text identifies the TLS layer's orderly close, not a broken TCP connection.
        QVERIFY2(client.errorTexts.contains(QStringLiteral("The TLS/SSL connection has been closed")),
                 client.diagnostics());
        QVERIFY2(!client.errors.contains(QAbstractSocket::SslInternalError), client.diagnostics());
    }
};

int main(int argc, char** argv)
{
    // The zantu layer finds the provider's SSPI library by its plain name; the dynamic loader
    // reads the search path only at start-up, hence one re-execution with it set.
    const QByteArray libraryDir = TESTBED_PROVIDER_LIB_DIR;
    // Once the directory is on the path, the second run skips this block, so the program
    // re-executes at most once.
    if (!qgetenv("LD_LIBRARY_PATH").split(':').contains(libraryDir)) {
        QByteArray path = libraryDir;
        // An existing search path is kept after the library directory; an empty one yields the
        // directory alone.
        if (!qgetenv("LD_LIBRARY_PATH").isEmpty())
            path += ':' + qgetenv("LD_LIBRARY_PATH");
        qputenv("LD_LIBRARY_PATH", path);
        // The same arguments go to the same binary; execv returns only when it fails, so what
        // follows runs only then.
        execv("/proc/self/exe", argv);
        perror("execv");
        return 1;
    }
    // The application object is created only after the search path is settled, before any socket
    // or test runs.
    QCoreApplication app(argc, argv);
    TestCryptograph tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "test_cryptograph.moc"
