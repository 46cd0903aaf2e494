// The "zantu" TLS backend as the framework sees it: registered beside the framework's own
// backends, made active by name in a fresh process, and its certificate and key classes
// answering what QSslCertificate and QSslKey ask, checked against the openssl tool's reading of
// the same files.

#include "testsupport.h"

#include <QDateTime>
#include <QFile>
#include <QSslCertificate>
#include <QSslCertificateExtension>
#include <QSslCipher>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtPlugin>
#include <QtTest>

#include <QtNetwork/private/qtlsbackend_p.h>

// Links in the statically built plugin so its backend is registered at start-up. Without it
// "zantu" would be missing from the available backends and the selection in main would fail.
Q_IMPORT_PLUGIN(QZANTUBackend)

namespace {

// main fills this before selecting any backend, so registeredAndActive can still see the
// framework's own default after "zantu" has become the active one.
QString gDefaultBackendBeforeSelection;
// main stores the result of selecting "zantu" here. The test slots check it, so a failed selection
// shows up as a test failure and main does not abort.
bool gSelected = false;

// Runs the openssl tool with aArgs and returns its trimmed standard output. On failure it only
// warns and still returns whatever was printed, so the caller's comparison fails with both values
// shown.
QString openssl(const QStringList& aArgs)
{
    const testsupport::processResult r = testsupport::run(QStringLiteral("openssl"), aArgs);
    if (!r.finished || r.exitCode != 0)
        qWarning("openssl %s failed: %s", qPrintable(aArgs.join(' ')), r.err.constData());
    return QString::fromUtf8(r.out).trimmed();
}

// aOption is "-startdate" or "-enddate". The result is compared with what QSslCertificate reports
// for the same file.
QDateTime opensslDate(const QString& aFile, const QString& aOption)
{
    // "notBefore=Dec 14 12:00:00 2026 GMT" with -dateopt iso_8601 is "2026-12-14 12:00:00Z".
    const QString line = openssl({QStringLiteral("x509"), QStringLiteral("-in"), aFile, QStringLiteral("-noout"),
                                  aOption, QStringLiteral("-dateopt"), QStringLiteral("iso_8601")});
    QString value = line.section(QLatin1Char('='), 1).trimmed();
    // Drops the trailing "Z", which the format string below would not match.
    value.chop(1);
    QDateTime date = QDateTime::fromString(value, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    // The value openssl printed is UTC, so the parsed wall-clock time is marked as UTC and not as
    // local time. Otherwise the comparison with the certificate's dates could be off by the
    // machine's time zone.
    date.setTimeSpec(Qt::UTC);
    return date;
}

} // namespace

class TestZantuBackend : public QObject
{
    Q_OBJECT

private:
    // Holds the PKI that initTestCase generates. QTemporaryDir removes it when the test object is
    // destroyed.
    QTemporaryDir mTmp;
    QString mPki;

    // Every file the tests read is addressed through here, relative to the generated PKI.
    QString pki(const QString& aName) const { return mPki + QLatin1Char('/') + aName; }

private slots:
    void initTestCase()
    {
        // Generates the test PKI into the temporary directory. If the script fails, initTestCase
        // fails and QtTest runs none of the other slots.
        const testsupport::processResult r = testsupport::run(
            QStringLiteral("bash"), {testsupport::sourceDir() + QStringLiteral("/tests/pki/make-pki.sh"), mTmp.path()},
            {}, 120000);
        QVERIFY2(r.finished && r.exitCode == 0, r.err.constData());
        // Set only after the script succeeded.
        mPki = mTmp.path();
    }

    void registeredAndActive()
    {
        // All three backends must be registered side by side. The failure message lists the ones
        // actually present.
        const QList<QString> backends = QSslSocket::availableBackends();
        for (const char* name : {"openssl", "cert-only", "zantu"})
            QVERIFY2(backends.contains(QLatin1String(name)), qPrintable(backends.join(',')));
        // Nothing chooses it on its own: the framework's default stays OpenSSL until it is selected.
        QCOMPARE(gDefaultBackendBeforeSelection, QStringLiteral("openssl"));
        // Set by main: the selection by name must have succeeded.
        QVERIFY(gSelected);
        QCOMPARE(QSslSocket::activeBackend(), QStringLiteral("zantu"));
        QVERIFY(QSslSocket::supportsSsl());
        QVERIFY2(QSslSocket::sslLibraryVersionString().startsWith(QStringLiteral("ZANTU, ")),
                 qPrintable(QSslSocket::sslLibraryVersionString()));
        // The backend reports the same string for its build and its runtime version.
        QCOMPARE(QSslSocket::sslLibraryBuildVersionString(), QSslSocket::sslLibraryVersionString());
        // The list must be exactly the socket class, with nothing else beside it.
        QCOMPARE(QSslSocket::implementedClasses(), QList<QSsl::ImplementedClass>{QSsl::ImplementedClass::Socket});
        QVERIFY(QSslSocket::supportedFeatures().isEmpty());
        // TLS 1.2 must be offered and TLS 1.3 must not.
        QVERIFY(QSslSocket::supportedProtocols().contains(QSsl::TlsV1_2));
        QVERIFY(!QSslSocket::supportedProtocols().contains(QSsl::TlsV1_3));
        // The one cipher that keeps the framework's bookkeeping going.
        const QList<QSslCipher> ciphers = QSslConfiguration::defaultConfiguration().ciphers();
        // Exactly one cipher must be offered, named as below and bound to TLS 1.2.
        QCOMPARE(ciphers.size(), 1);
        QCOMPARE(ciphers.first().name(), QStringLiteral("AES128-SHA"));
        QCOMPARE(ciphers.first().protocol(), QSsl::TlsV1_2);
        // The backend supplies no system CA certificates, so the list is empty.
        QVERIFY(QSslConfiguration::systemCaCertificates().isEmpty());
    }

    // Without the provider's libraries a connection cannot get its TLS handle: the socket says so
    // once, with the reason, and nothing else.
    void noProviderOneError()
    {
        // The server never accepts the connection. It only has to let the TCP connect succeed, so
        // the socket reaches the point where it needs its TLS handle.
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        QSslSocket socket;
        QList<QAbstractSocket::SocketError> errors;
        QStringList texts;
        // Takes the error text at the moment the signal is emitted, because errorString can change
        // afterwards.
        connect(&socket, &QSslSocket::errorOccurred, this, [&](QAbstractSocket::SocketError aError) {
            errors << aError;
            texts << socket.errorString();
        });
        socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), server.serverPort(), QStringLiteral("localhost"));
        QVERIFY(testsupport::waitFor([&] { return !errors.isEmpty(); }));
        // A pending connection proves that TCP got through, so the error comes from the TLS step
        // and not from connecting.
        QVERIFY(testsupport::waitFor([&] { return server.hasPendingConnections(); }));
        // Lets any further error emissions arrive before the list is compared, so a second error
        // would make the comparison fail.
        QCoreApplication::processEvents();
        QCOMPARE(errors, QList<QAbstractSocket::SocketError>{QAbstractSocket::SslInternalError});
        // The exact text, with the code as the provider returns it.
        QCOMPARE(texts, QStringList{QStringLiteral("Error creating ZANTU_HANDLE: 0xffffffff")});
        QVERIFY(!socket.isEncrypted());
    }

    void certificateFields_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("commonName");
        QTest::addColumn<QString>("issuerCommonName");
        QTest::addColumn<bool>("selfSigned");
        // The key algorithm is stored as an int and cast back to QSsl values when compared.
        // keyBits is never checked for the opaque rows, since their key is null.
        QTest::addColumn<int>("keyAlgorithm");
        QTest::addColumn<int>("keyBits");
        QTest::addColumn<QStringList>("dnsNames");
        QTest::addColumn<QStringList>("ipAddresses");

        // The server certificate carries DNS and IP address entries. The root certificate is
        // self-signed, so its subject and issuer names are the same.
        QTest::newRow("rsa server") << "gateway" << "localhost" << "Test Intermediate CA" << false << int(QSsl::Rsa)
                                    << 2048 << QStringList{"localhost"} << QStringList{"127.0.0.1", "::1"};
        QTest::newRow("root") << "root-ca" << "Test Root CA" << "Test Root CA" << true << int(QSsl::Rsa) << 2048
                              << QStringList() << QStringList();
        QTest::newRow("client") << "client-valid" << "Client Valid" << "Test Intermediate CA" << false
                                << int(QSsl::Rsa) << 2048 << QStringList() << QStringList();
        // A GOST key is opaque to the framework: the certificate still reads, its key is null.
        QTest::newRow("gost 2012 256") << "gost2012-256" << "GOST 2012 256" << "GOST 2012 256" << true
                                       << int(QSsl::Opaque) << -1 << QStringList() << QStringList();
        QTest::newRow("gost 2012 512") << "gost2012-512" << "GOST 2012 512" << "GOST 2012 512" << true
                                       << int(QSsl::Opaque) << -1 << QStringList() << QStringList();
    }

    void certificateFields()
    {
        QFETCH(QString, name);
        QFETCH(QString, commonName);
        QFETCH(QString, issuerCommonName);
        QFETCH(bool, selfSigned);
        QFETCH(int, keyAlgorithm);
        QFETCH(int, keyBits);
        QFETCH(QStringList, dnsNames);
        QFETCH(QStringList, ipAddresses);

        const QString pem = pki(name + QStringLiteral(".pem"));
        const QList<QSslCertificate> certs = QSslCertificate::fromPath(pem);
        QCOMPARE(certs.size(), 1);
        const QSslCertificate cert = certs.first();
        QVERIFY(!cert.isNull());
        QCOMPARE(cert.subjectInfo(QSslCertificate::CommonName), QStringList{commonName});
        // Asking by OID and by long attribute name must give the same value as asking by the enum.
        QCOMPARE(cert.subjectInfo("2.5.4.3"), QStringList{commonName});
        QCOMPARE(cert.subjectInfo("commonName"), QStringList{commonName});
        QCOMPARE(cert.issuerInfo(QSslCertificate::CommonName), QStringList{issuerCommonName});
        QCOMPARE(cert.isSelfSigned(), selfSigned);
        QCOMPARE(cert.version(), QByteArray("3"));

        // What the openssl tool reads from the same file.
        const QString serial = openssl({"x509", "-in", pem, "-noout", "-serial"}).section('=', 1);
        // Qt gives the serial as colon-separated hex bytes, and openssl as bare hex. The width is
        // two digits per byte: "01:a2" has one colon, so the width is 1*2+2 = 4, and "1A2" is
        // padded to "01A2".
        QCOMPARE(QString::fromLatin1(cert.serialNumber()).remove(':').toUpper(),
                 serial.rightJustified(cert.serialNumber().count(':') * 2 + 2, '0'));
        QCOMPARE(cert.effectiveDate(), opensslDate(pem, "-startdate"));
        QCOMPARE(cert.expiryDate(), opensslDate(pem, "-enddate"));
        const QString subject = openssl({"x509", "-in", pem, "-noout", "-subject", "-nameopt", "RFC2253"});
        // Each attribute name the certificate reports must appear as "name=" in the subject as
        // openssl prints it.
        for (const QByteArray& attribute : cert.subjectInfoAttributes())
            QVERIFY2(subject.contains(QString::fromLatin1(attribute) + '='), qPrintable(subject + " / " + attribute));

        const auto alt = cert.subjectAlternativeNames();
        QCOMPARE(QStringList(alt.values(QSsl::DnsEntry)), dnsNames);
        // The IP entries are sorted on both sides, so their order does not matter. The DNS entries
        // are compared in order.
        QStringList ips = alt.values(QSsl::IpAddressEntry);
        ips.sort();
        QStringList expectedIps = ipAddresses;
        expectedIps.sort();
        QCOMPARE(ips, expectedIps);

        const QSslKey key = cert.publicKey();
        // The key is null exactly for the rows that expect an opaque key.
        QCOMPARE(key.isNull(), keyAlgorithm == int(QSsl::Opaque));
        if (!key.isNull()) {
            QCOMPARE(int(key.algorithm()), keyAlgorithm);
            QCOMPARE(key.type(), QSsl::PublicKey);
            QCOMPARE(key.length(), keyBits);
            // run is called directly, not through openssl(), because trimming would remove the
            // final newline of the PEM and make the byte comparison fail.
            const QByteArray expected = testsupport::run("openssl", {"x509", "-in", pem, "-noout", "-pubkey"}).out;
            QCOMPARE(key.toPem(), expected);
        }

        // The text is OpenSSL's own rendering, also for a GOST certificate.
        const QString text = cert.toText();
        QVERIFY(text.startsWith(QStringLiteral("Certificate:")));
        QVERIFY2(text.contains(commonName), qPrintable(text));
        if (name.startsWith("gost"))
            QVERIFY2(text.contains(QStringLiteral("GOST R 34.10-2012")), qPrintable(text));

        // Extensions are those the openssl tool lists.
        const QString tool = openssl({"x509", "-in", pem, "-noout", "-text"});
        // Each extension must appear in openssl's text, by its name when it has one and by its OID
        // otherwise.
        for (const QSslCertificateExtension& extension : cert.extensions())
            QVERIFY2(tool.contains(extension.name().isEmpty() ? extension.oid() : extension.name()),
                     qPrintable(extension.oid()));
    }

    void certificateRoundTrips_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("rsa") << "gateway";
        QTest::newRow("gost 256") << "gost2012-256";
        QTest::newRow("gost 512") << "gost2012-512";
    }

    void certificateRoundTrips()
    {
        QFETCH(QString, name);
        const QByteArray pem = testsupport::readFile(pki(name + ".pem"));
        const QByteArray der = testsupport::readFile(pki(name + ".der"));
        const QSslCertificate fromPem(pem, QSsl::Pem);
        const QSslCertificate fromDer(der, QSsl::Der);
        QVERIFY(!fromPem.isNull());
        QCOMPARE(fromPem.toDer(), der);
        QCOMPARE(fromDer.toDer(), der);
        // A certificate read from PEM and the same one read from DER must compare equal and hash
        // alike.
        QVERIFY(fromPem == fromDer);
        QCOMPARE(qHash(fromPem), qHash(fromDer));
        // PEM written from the DER-read certificate must read back to the same DER and the same
        // digest.
        const QSslCertificate again(fromDer.toPem(), QSsl::Pem);
        QCOMPARE(again.toDer(), der);
        QCOMPARE(again.digest(QCryptographicHash::Sha1), fromDer.digest(QCryptographicHash::Sha1));
    }

    void certificateLists()
    {
        // A PEM bundle with text around its blocks, and the same certificates as DER one after another.
        const QByteArray bundle = "leading text\n" + testsupport::readFile(pki("gateway-fullchain.pem")) + "trailer\n";
        // The text before and after the PEM blocks must be skipped without producing extra
        // certificates.
        const QList<QSslCertificate> fromPem = QSslCertificate::fromData(bundle, QSsl::Pem);
        QCOMPARE(fromPem.size(), 3);
        QCOMPARE(fromPem.at(0).subjectInfo(QSslCertificate::CommonName), QStringList{"localhost"});
        QCOMPARE(fromPem.at(1).subjectInfo(QSslCertificate::CommonName), QStringList{"Test Intermediate CA"});
        QCOMPARE(fromPem.at(2).subjectInfo(QSslCertificate::CommonName), QStringList{"Test Root CA"});

        // The DER forms placed back to back are read again as one input.
        QByteArray ders;
        for (const QSslCertificate& cert : fromPem)
            ders += cert.toDer();
        const QList<QSslCertificate> fromDer = QSslCertificate::fromData(ders, QSsl::Der);
        QCOMPARE(fromDer, fromPem);

        // Damaged input gives null certificates or none, never a half-read one.
        QVERIFY(QSslCertificate(QByteArray("not a certificate"), QSsl::Der).isNull());
        // The first 100 bytes are a truncated first certificate, which must give a null
        // certificate.
        QVERIFY(QSslCertificate(ders.left(100), QSsl::Der).isNull());
        // Dropping the last byte damages only the third certificate. The two before it still
        // decode, so the list has 2 entries.
        QCOMPARE(QSslCertificate::fromData(ders.left(ders.size() - 1), QSsl::Der).size(), 2);
        QVERIFY(QSslCertificate::fromData(QByteArray(), QSsl::Pem).isEmpty());
    }

    void keys_data()
    {
        QTest::addColumn<QString>("keyFile");
        QTest::addColumn<int>("algorithm");
        QTest::addColumn<int>("bits");
        QTest::addColumn<bool>("decodes");
        QTest::newRow("rsa pkcs8") << "gateway.key" << int(QSsl::Rsa) << 2048 << true;
        QTest::newRow("ec") << "ec.key" << int(QSsl::Ec) << 256 << true;
        // The same RSA key given as EC must not decode.
        QTest::newRow("rsa as ec") << "gateway.key" << int(QSsl::Ec) << 0 << false;
        // GOST keys live in the provider's containers; the framework never gets them.
        QTest::newRow("gost") << "gost2012-256.key" << int(QSsl::Opaque) << 0 << false;
    }

    void keys()
    {
        QFETCH(QString, keyFile);
        QFETCH(int, algorithm);
        QFETCH(int, bits);
        QFETCH(bool, decodes);
        // No EC key is made by the PKI script here. openssl generates one on the first row that
        // runs, and later rows reuse the file.
        if (!QFile::exists(pki("ec.key")))
            QCOMPARE(testsupport::run("openssl", {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                                                  "-out", pki("ec.key")})
                         .exitCode,
                     0);

        const QByteArray pem = testsupport::readFile(pki(keyFile));
        const QSslKey key(pem, QSsl::KeyAlgorithm(algorithm), QSsl::Pem, QSsl::PrivateKey);
        QCOMPARE(!key.isNull(), decodes);
        // Rows that must not decode end once the key is found null.
        if (!decodes)
            return;
        QCOMPARE(key.length(), bits);
        QCOMPARE(key.type(), QSsl::PrivateKey);

        // DER and PEM round trips, clear and with a pass phrase.
        const QByteArray der = key.toDer();
        QVERIFY(!der.isEmpty());
        const QSslKey fromDer(der, QSsl::KeyAlgorithm(algorithm), QSsl::Der, QSsl::PrivateKey);
        QVERIFY(!fromDer.isNull());
        QCOMPARE(fromDer.toDer(), der);
        QVERIFY(fromDer == key);

        // A key written with a pass phrase must come out as an encrypted PEM.
        const QByteArray locked = key.toPem("secret");
        QVERIFY(locked.contains("ENCRYPTED"));
        const QSslKey unlocked(locked, QSsl::KeyAlgorithm(algorithm), QSsl::Pem, QSsl::PrivateKey, "secret");
        QVERIFY(!unlocked.isNull());
        QCOMPARE(unlocked.toDer(), der);
        // The wrong pass phrase gives a null key.
        QVERIFY(QSslKey(locked, QSsl::KeyAlgorithm(algorithm), QSsl::Pem, QSsl::PrivateKey, "wrong").isNull());
        // No pass phrase for an encrypted key: a null key, and no prompt on the terminal.
        QVERIFY(QSslKey(locked, QSsl::KeyAlgorithm(algorithm), QSsl::Pem, QSsl::PrivateKey).isNull());

        // The public half as the openssl tool writes it.
        const QByteArray publicPem = testsupport::run("openssl", {"pkey", "-in", pki(keyFile), "-pubout"}).out;
        const QSslKey publicKey(publicPem, QSsl::KeyAlgorithm(algorithm), QSsl::Pem, QSsl::PublicKey);
        QVERIFY(!publicKey.isNull());
        QCOMPARE(publicKey.toPem(), publicPem);
        const QSslKey publicFromDer(publicKey.toDer(), QSsl::KeyAlgorithm(algorithm), QSsl::Der, QSsl::PublicKey);
        QCOMPARE(publicFromDer.toPem(), publicPem);

        // Clearing the copy must leave the original key intact.
        QSslKey cleared = key;
        cleared.clear();
        QVERIFY(cleared.isNull());
        QVERIFY(!key.isNull());
    }
};

int main(int argc, char** argv)
{
    // The application object is created before the backends are queried below.
    QCoreApplication app(argc, argv);
    // Before any TLS object exists: afterwards the framework keeps the backend it has.
    gDefaultBackendBeforeSelection = QTlsBackend::defaultBackendName();
    // Kept in a global and checked in a test slot, because QVERIFY works only inside test
    // functions.
    gSelected = QSslSocket::setActiveBackend(QStringLiteral("zantu"));
    // The test object is created after the selection, so every TLS object it makes uses the chosen
    // backend.
    TestZantuBackend tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "test_zantubackend.moc"
