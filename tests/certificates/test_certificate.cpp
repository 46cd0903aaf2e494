// The certificate record over the test PKI: loading, classification, validity states,
// texts, the GOST test and the link to the origin storage.
#include <QCryptographicHash>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

// The engine interface is deprecated in OpenSSL 3 but is how the GOST engine is loaded.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/bio.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include "certificate.h"
#include "certificatestorage.h"
#include "logger.h"
#include "pkifixture.h"

namespace {

// A storage that only records deletion requests.
class recordingStorage : public certificateStorage
{
    Q_OBJECT
public:
    // Every deleteCertificate call appends the object that sent it; sender() is null when the slot
    // is called directly rather than through a signal.
    QList<QObject*> deletionSenders;

    // These overrides do nothing or return fixed results; only the deletion slot is observed.
    void generateRequest(QString, QString, QString, QString, certificate::tKeyType, unsigned int, QList<QString>,
                         QList<QString>, QString, bool) override {}
    void installCertificateToContainer(QByteArray, QString) override {}
    QVariant installCertificateAndKey(QByteArray) override { return {}; }
    void installCaCertificate(QByteArray) override {}
    void deinstallCaCertificate(QByteArray) override {}
    void installIntermediateCaCertificate(QByteArray) override {}
    void deinstallIntermediateCaCertificate(QByteArray) override {}
    // Reports ContainerCached for any certificate without looking at it.
    certificate::certificateCachingRetVal cacheContainerForCertificate(certificate*, const QString&) override
    {
        return certificate::ContainerCached;
    }
    bool uncacheContainerForCertificate(certificate*) override { return true; }
    bool importPfxCertificate(QByteArray, QString, QString) override { return false; }

public slots:
    void deleteCertificate() override { deletionSenders.append(sender()); }
    // Emits synced at once and reports success.
    bool sync() override { emit synced(); return true; }
    bool syncCA() override { return true; }
    bool syncCRL() override { return true; }
};

// The raw OpenSSL dump with the flags the record uses, for comparison.
QString rawDump(const QByteArray& aDer)
{
    // d2i_X509 advances `in` past what it parsed. Input that cannot be parsed gives an empty
    // string.
    const unsigned char* in = reinterpret_cast<const unsigned char*>(aDer.constData());
    X509* x509 = d2i_X509(nullptr, &in, aDer.size());
    if (!x509)
        return QString();
    BIO* bio = BIO_new(BIO_s_mem());
    X509_print_ex(bio, x509, 0x82031bUL, 0x20000UL);
    char* data = nullptr;
    // data points into the BIO's own memory, so the text is copied into a QString before BIO_free
    // releases it.
    long length = BIO_get_mem_data(bio, &data);
    QString text = QString::fromUtf8(data, int(length));
    BIO_free(bio);
    X509_free(x509);
    // Clears the errors the dump may queue, such as the failed GOST key decode. gostWithoutEngine
    // checks for an empty error queue and should see only what loading the record left.
    ERR_clear_error();
    return text;
}

// Each certificate debug line must start with CRTx, sixteen lowercase hex digits and a space;
// stateSignalsAndLines builds the digits from the object's address.
const QString kCertTag = QStringLiteral("^CRTx[0-9a-f]{16} ");

}

class testCertificate : public QObject
{
    Q_OBJECT

private:
    // Holds the generated PKI for the whole test program; QTemporaryDir removes it when the test
    // object is destroyed.
    QTemporaryDir mDir;
    // Stays empty when generation failed, which initTestCase turns into a failure.
    QString mPki;

    sharedCertificate load(const QString& aName) { return pkifixture::loadCertificate(mPki, aName); }

private slots:
    // Runs once, before all test functions. Certificate debug output is switched on so the log
    // checks have lines to see. quietDebugMessages keeps those lines out of the test output, while
    // each logCapture, installed on top of it, still collects them.
    void initTestCase()
    {
        mPki = pkifixture::generate(mDir);
        QVERIFY(!mPki.isEmpty());
        // QSignalSpy can record certificate* arguments only after the type is registered.
        qRegisterMetaType<certificate*>();
        Logger::isEnabledCertificateDebug = true;
        pkifixture::quietDebugMessages();
    }

    // The container fixtures that the storages' tests rely on have the documented shape.
    void containerFixtures_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QByteArray>("firstLabel");
        QTest::addColumn<qint64>("size");   // -1: any
        QTest::newRow("clear") << "container-clear.pem" << QByteArray("PRIVATE KEY") << qint64(-1);
        QTest::newRow("encrypted") << "container-encrypted.pem" << QByteArray("ENCRYPTED PRIVATE KEY") << qint64(-1);
        QTest::newRow("certificate first") << "container-certfirst.pem" << QByteArray("CERTIFICATE") << qint64(-1);
        QTest::newRow("traditional") << "container-traditional.pem" << QByteArray("RSA PRIVATE KEY") << qint64(-1);
        QTest::newRow("key and request") << "container-keyreq.pem" << QByteArray("PRIVATE KEY") << qint64(-1);
        QTest::newRow("certificate only") << "container-certonly.pem" << QByteArray("CERTIFICATE") << qint64(-1);
        QTest::newRow("1 MiB") << "container-1048576.pem" << QByteArray("PRIVATE KEY") << qint64(1048576);
        QTest::newRow("1 MiB + 1") << "container-1048577.pem" << QByteArray("PRIVATE KEY") << qint64(1048577);
        QTest::newRow("wrong PIN") << "container-wrongpin.pem" << QByteArray("ENCRYPTED PRIVATE KEY") << qint64(-1);
    }

    // Checks only the first PEM label of each container and, for the two size rows, the exact byte
    // count: one exactly on the 1 MiB mark and one a byte over it.
    void containerFixtures()
    {
        QFETCH(QString, file);
        QFETCH(QByteArray, firstLabel);
        QFETCH(qint64, size);
        const QByteArray content = pkifixture::read(mPki, file);
        QVERIFY(content.startsWith("-----BEGIN " + firstLabel + "-----\n"));
        if (size >= 0)
            QCOMPARE(qint64(content.size()), size);
    }

    // Subjects are compared as getSubjectText gives them: CN first, with no spaces around '='.
    // Issuers are compared in the form decodeIssuerText gives: name order, with " = ". Rows whose
    // issuer equals their own subject carry bit 0x10 in flags, which fixtures() checks against the
    // DER names.
    void fixtures_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("issuer");
        QTest::addColumn<int>("flags");
        QTest::addColumn<bool>("gost");
        QTest::addColumn<int>("nid");
        QTest::addColumn<QStringList>("caIssuers");

        const QString intCa = QStringLiteral("C = RU, O = Test PKI, OU = Certification, CN = Test Intermediate CA");
        const QString users = QStringLiteral("O=Test PKI, OU=VPN Users, C=RU");
        QTest::newRow("root CA") << "root-ca.der" << 7 << "CN=Test Root CA, O=Test PKI, OU=Certification, C=RU"
                                 << "C = RU, O = Test PKI, OU = Certification, CN = Test Root CA" << 0x11 << false << 6
                                 << QStringList();
        QTest::newRow("intermediate CA") << "int-ca.der" << 7 << "CN=Test Intermediate CA, O=Test PKI, OU=Certification, C=RU"
                                         << "C = RU, O = Test PKI, OU = Certification, CN = Test Root CA" << 0x01 << false
                                         << 6 << QStringList();
        QTest::newRow("gateway") << "gateway.der" << 7 << "CN=localhost, O=Test PKI, OU=Gateways, C=RU" << intCa << 0
                                 << false << 6 << QStringList();
        // The only row with CA issuer URLs; their order, intermediate before root, is checked as
        // well.
        QTest::newRow("valid, all fields, AIA")
            << "client-valid.der" << 7
            << "CN=Client Valid, O=Test PKI, OU=VPN Users, L=Moscow, ST=Moscow Region, C=RU, Email=valid@example.test"
            << intCa << 0 << false << 6
            << QStringList{"http://127.0.0.1/int-ca.der", "http://127.0.0.1/root-ca.der"};
        QTest::newRow("expired") << "client-expired.der" << 4 << "CN=Client Expired, " + users << intCa << 0 << false << 6
                                 << QStringList();
        QTest::newRow("not yet valid") << "client-notyet.der" << 3 << "CN=Client Not Yet Valid, " + users << intCa << 0
                                       << false << 6 << QStringList();
        QTest::newRow("same CN a") << "client-samecn-a.der" << 7 << "CN=Same CN, " + users << intCa << 0 << false << 6
                                   << QStringList();
        // Values of one field come in the framework's order, which is the reverse of the name's.
        QTest::newRow("two OU") << "client-twoou.der" << 7
                                << "CN=Client Two OU, O=Test PKI, OU=Second Unit, OU=First Unit, C=RU" << intCa << 0
                                << false << 6 << QStringList();
        QTest::newRow("GOST 2012 256") << "gost2012-256.der" << 7 << "CN=GOST 2012 256, O=Test PKI, OU=GOST, C=RU"
                                       << "C = RU, O = Test PKI, OU = GOST, CN = GOST 2012 256" << 0x10 << true << 979
                                       << QStringList();
        QTest::newRow("GOST 2012 512") << "gost2012-512.der" << 7 << "CN=GOST 2012 512, O=Test PKI, OU=GOST, C=RU"
                                       << "C = RU, O = Test PKI, OU = GOST, CN = GOST 2012 512" << 0x10 << true << 980
                                       << QStringList();
    }

    void fixtures()
    {
        QFETCH(QString, file);
        QFETCH(int, state);
        QFETCH(QString, subject);
        QFETCH(QString, issuer);
        QFETCH(int, flags);
        QFETCH(bool, gost);
        QFETCH(int, nid);
        QFETCH(QStringList, caIssuers);

        // The file is read separately so the SHA-1 digest can be compared with a hash of exactly
        // the bytes that were loaded.
        const QByteArray der = pkifixture::read(mPki, file);
        sharedCertificate cert = load(file);
        QCOMPARE(int(cert->mState), state);
        // mState and getState must report the same value.
        QCOMPARE(cert->getState(), quint8(state));
        QCOMPARE(cert->getSubjectText(), subject);
        QCOMPARE(certificate::decodeIssuerText(cert->mIssuerDer), issuer);
        QCOMPARE(int(cert->mFlags), flags);
        QCOMPARE(cert->isGost(), gost);
        QCOMPARE(cert->mPublicKeyNid, nid);
        QVERIFY(!cert->mPublicKeyAlgorithmName.isEmpty());
        QCOMPARE(cert->digest(QCryptographicHash::Sha1), QCryptographicHash::hash(der, QCryptographicHash::Sha1));
        QStringList urls;
        for (const QByteArray& url : cert->mCaIssuersUrls)
            urls.append(QString::fromLatin1(url));
        QCOMPARE(urls, caIssuers);
        QVERIFY(cert->mCertificateText.contains(QStringLiteral("Subject: ")));
        QVERIFY(!cert->mSubjectDer.isEmpty());
        // Bit 0x10 of the flags must be set exactly when the subject and issuer DER are equal.
        QCOMPARE(cert->mSubjectDer == cert->mIssuerDer, bool(flags & 0x10));
    }

    // For a certificate not yet valid, loadFromDER emits the state signal twice. A later check()
    // logs the not-yet-valid line again but emits nothing, since the state does not change.
    void stateSignalsAndLines()
    {
        pkifixture::logCapture log;
        certificate cert(nullptr);
        QSignalSpy spy(&cert, &certificate::certificateStateUpdated);
        QVERIFY(cert.loadFromDER(pkifixture::read(mPki, QStringLiteral("client-notyet.der"))));
        // loaded (2), then not yet valid (3)
        QCOMPARE(spy.count(), 2);
        QCOMPARE(log.count(QStringLiteral("Certificate not yet valid")), 1);
        QVERIFY(!cert.check());
        QCOMPARE(spy.count(), 2);
        QCOMPARE(log.count(QStringLiteral("Certificate not yet valid")), 2);
        // Only debug lines must carry the tag; other message types are not checked here.
        for (const QString& line : log.lines(QtDebugMsg))
            QVERIFY2(line.contains(QRegularExpression(kCertTag)), qPrintable(line));
        // The tag is the certificate's address in hex, zero-padded to 16 digits.
        const QString tag = QStringLiteral("CRTx%1 ").arg(quintptr(&cert), 16, 16, QLatin1Char('0'));
        QVERIFY(log.all().contains(tag + QStringLiteral("Certificate 'CN=Client Not Yet Valid, O=Test PKI, OU=VPN Users, C=RU' loaded successfully from ")));
    }

    // Key expiry alone moves a loaded certificate between states. A key expiry in the past makes
    // check() fail with state 4, and a future one brings back 7. Each of the two changes emits
    // exactly one signal.
    void keyExpiry()
    {
        sharedCertificate cert = load(QStringLiteral("client-valid.der"));
        QCOMPARE(int(cert->mState), 7);
        QSignalSpy spy(cert.data(), &certificate::certificateStateUpdated);
        cert->mKeyExpiry = QDateTime::currentDateTimeUtc().addSecs(-60);
        QVERIFY(!cert->check());
        QCOMPARE(int(cert->mState), 4);
        QCOMPARE(spy.count(), 1);
        cert->mKeyExpiry = QDateTime::currentDateTimeUtc().addDays(1);
        QVERIFY(cert->check());
        QCOMPARE(int(cert->mState), 7);
        QCOMPARE(spy.count(), 2);
    }

    void badInput_data()
    {
        QTest::addColumn<QByteArray>("der");
        QTest::newRow("text") << QByteArray("this is not a certificate");
        QTest::newRow("empty") << QByteArray();
        // The existence check keeps read(), which calls qFatal on a missing file, from ending the
        // whole program. The first 200 bytes form a DER prefix that cannot be parsed.
        QByteArray truncated = QFile::exists(mPki + "/gateway.der") ? pkifixture::read(mPki, "gateway.der").left(200) : QByteArray();
        QTest::newRow("truncated DER") << truncated;
    }

    // Each bad input leaves state 6 after one signal, with an empty subject. A following check()
    // fails without a further signal or state change. The inner scope destroys the certificate
    // before the last check, which expects exactly one freeing line naming the origin set above.
    void badInput()
    {
        QFETCH(QByteArray, der);
        pkifixture::logCapture log;
        {
            certificate cert(nullptr);
            cert.mOrigin = QStringLiteral("file:///nowhere");
            QSignalSpy spy(&cert, &certificate::certificateStateUpdated);
            QVERIFY(!cert.loadFromDER(der));
            QCOMPARE(int(cert.mState), 6);
            QCOMPARE(spy.count(), 1);
            QVERIFY(cert.isNull());
            QCOMPARE(cert.getSubjectText(), QString());
            QCOMPARE(log.count(QStringLiteral("Can't load certificate from DER form.")), 1);
            // Nothing loaded has no window to check.
            QVERIFY(!cert.check());
            QCOMPARE(int(cert.mState), 6);
            QCOMPARE(spy.count(), 1);
        }
        QCOMPARE(log.count(QStringLiteral("Freeing unparsed certificate from file:///nowhere")), 1);
    }

    // The gateway certificate comes from a two-certificate PEM chain and loads to state 7 with no
    // origin storage. A null QSslCertificate, unlike bad DER, still makes loadFromQSsl return
    // true, but it leaves state 6 after one signal.
    void loadFromQSsl()
    {
        certificate gatewayCert(nullptr);
        gatewayCert.mFlags = 0;
        gatewayCert.mOrigin = QStringLiteral("https://localhost:8443");
        const QList<QSslCertificate> chain = QSslCertificate::fromData(pkifixture::read(mPki, "gateway-chain.pem"));
        QCOMPARE(chain.size(), 2);
        QVERIFY(gatewayCert.loadFromQSsl(chain.first()));
        QCOMPARE(int(gatewayCert.mState), 7);
        QVERIFY(gatewayCert.mOriginStorage.isNull());

        certificate nullCert(nullptr);
        QSignalSpy spy(&nullCert, &certificate::certificateStateUpdated);
        QVERIFY(nullCert.loadFromQSsl(QSslCertificate()));
        QCOMPARE(int(nullCert.mState), 6);
        QCOMPARE(spy.count(), 1);
    }

    // A freshly built certificate has state 1, no flags, nothing cached and a null container name.
    // The free getSubjectText returns an empty string both for nullptr and for a certificate with
    // nothing loaded.
    void constructedState()
    {
        certificate cert(nullptr);
        QCOMPARE(int(cert.mState), 1);
        QCOMPARE(int(cert.mFlags), 0);
        QVERIFY(!cert.mContainerCached);
        QVERIFY(cert.isNull());
        QVERIFY(cert.mCachedPrivateKey.isNull());
        QCOMPARE(cert.mCachedKeyHandle.toInt(), 0);
        QVERIFY(cert.mContainerName.isNull());
        QVERIFY(cert.getCachedPrivateKey().isNull());
        QCOMPARE(getSubjectText(nullptr), QString());
        QCOMPARE(getSubjectText(&cert), QString());
        // A cast by class name reaches both bases.
        QVERIFY(cert.qt_metacast("certificate") == static_cast<void*>(&cert));
        // The base pointers are compared after static_cast, so any offset between the bases is
        // taken into account.
        QVERIFY(cert.qt_metacast("QSslCertificate") == static_cast<void*>(static_cast<QSslCertificate*>(&cert)));
        QVERIFY(cert.qt_metacast("QObject") == static_cast<void*>(static_cast<QObject*>(&cert)));
    }

    // Both unparsable and empty DER must give a null QString, not merely an empty one.
    void decodeIssuerTextOfBadName()
    {
        QVERIFY(certificate::decodeIssuerText(QByteArray("garbage")).isNull());
        QVERIFY(certificate::decodeIssuerText(QByteArray()).isNull());
    }

    // With certificate debug off, neither loading an expired certificate nor failing on bad bytes
    // may produce any message of any type.
    void nothingLoggedWithoutCertificateDebug()
    {
        Logger::isEnabledCertificateDebug = false;
        pkifixture::logCapture log;
        {
            sharedCertificate cert = load(QStringLiteral("client-expired.der"));
            QCOMPARE(int(cert->mState), 4);
            certificate bad(nullptr);
            // Only the logging matters here, so the result is not checked.
            bad.loadFromDER("nothing");
        }
        // The flag is restored before the comparison, because a failing QCOMPARE returns from the
        // function and would leave debug output off for the tests that follow.
        Logger::isEnabledCertificateDebug = true;
        QCOMPARE(log.all(), QStringList());
    }

    // The storage is set before loading, and a deletion request then reaches its deleteCertificate
    // with the certificate as sender. Once the storage is deleted, the record's guarded pointer
    // reads null. A further request must then go nowhere without crashing, and cacheContainer
    // returns 4.
    void originStorageIsGuarded()
    {
        sharedCertificate cert(new certificate(nullptr));
        // Created without a parent, so the test owns it and deletes it by hand.
        auto* storage = new recordingStorage;
        cert->setOriginStorage(storage);
        QVERIFY(cert->loadFromDER(pkifixture::read(mPki, "client-valid.der")));
        QCOMPARE(cert->mOriginStorage.data(), static_cast<certificateStorage*>(storage));
        emit cert->certificateDeletionRequested();
        QCOMPARE(storage->deletionSenders, QList<QObject*>{cert.data()});
        // The storages thread deletes its storage while certificates live on.
        delete storage;
        QVERIFY(cert->mOriginStorage.isNull());
        emit cert->certificateDeletionRequested();
        QString pin;
        QCOMPARE(int(cert->cacheContainer(pin)), 4);
    }

    // On a certificate with nothing loaded, cacheContainerAsync delivers containerCached before it
    // returns, carrying ContainerCachingFailed, so the spy needs no wait. uncacheContainer still
    // reports success and leaves the cached flag false.
    void cachingResultTravels()
    {
        certificate cert(nullptr);
        QSignalSpy spy(&cert, &certificate::containerCached);
        cert.cacheContainerAsync(QStringLiteral("0000"));
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).value<certificate::certificateCachingRetVal>(), certificate::ContainerCachingFailed);
        QVERIFY(cert.uncacheContainer());
        QVERIFY(!cert.mContainerCached);
    }

    // Without the engine OpenSSL cannot load the GOST key: no crash, the algorithm is still
    // known, and the dump keeps everything but the lines about the key it could not load.
    void gostWithoutEngine_data()
    {
        QTest::addColumn<QString>("file");
        QTest::newRow("256") << "gost2012-256.der";
        QTest::newRow("512") << "gost2012-512.der";
    }

    void gostWithoutEngine()
    {
        QFETCH(QString, file);
        const QByteArray der = pkifixture::read(mPki, file);
        // The raw dump confirms that OpenSSL itself fails on the key, so the checks below test the
        // record's filtering of a real failure.
        const QString raw = rawDump(der);
        QVERIFY2(raw.contains(QStringLiteral("Unable to load Public Key")), qPrintable(raw));
        QVERIFY2(raw.contains(QStringLiteral(":digital envelope routines:X509_PUBKEY_get0:decode error:")), qPrintable(raw));

        sharedCertificate cert = load(file);
        // Neither the GOST test nor the valid state depends on decoding the key.
        QVERIFY(cert->isGost());
        QCOMPARE(int(cert->mState), 7);
        const QString text = cert->mCertificateText;
        QVERIFY(!text.contains(QStringLiteral("unsupported algorithm")));
        QVERIFY(!text.contains(QStringLiteral("Unable to load Public Key")));
        QVERIFY(!text.contains(QStringLiteral("X509_PUBKEY_get0:decode error")));
        QVERIFY(text.contains(QStringLiteral("Subject: C = RU, O = Test PKI, OU = GOST, CN = GOST 2012")));
        QVERIFY(text.contains(QStringLiteral("Not After")));
        QVERIFY(text.contains(QStringLiteral("X509v3 Basic Constraints")));
        QVERIFY(text.contains(QStringLiteral("GOST R 34.10-2012")));
        // Nothing of the failed key decode is left for a later error report.
        QCOMPARE(ERR_peek_error(), 0UL);
        QCOMPARE(qOSslErr(), QString());
    }

    // Runs last: an engine, once loaded, stays for the whole process.
    void gostWithEngine()
    {
        // ENGINE_load_builtin_engines makes the engine list available; the test skips when no GOST
        // engine is found.
        ENGINE_load_builtin_engines();
        ENGINE* engine = ENGINE_by_id("gost");
        if (!engine)
            QSKIP("the GOST engine is not installed");
        QVERIFY(ENGINE_init(engine));
        QVERIFY(ENGINE_set_default(engine, ENGINE_METHOD_ALL));
        for (const char* file : {"gost2012-256.der", "gost2012-512.der"}) {
            sharedCertificate cert = load(QString::fromLatin1(file));
            QVERIFY(cert->isGost());
            QCOMPARE(int(cert->mState), 7);
            QVERIFY2(!cert->mCertificateText.contains(QStringLiteral("Unable to load Public Key")),
                     qPrintable(cert->mCertificateText));
            // With the engine the key decodes, so the dump must also show its parameter set.
            QVERIFY2(cert->mCertificateText.contains(QStringLiteral("Parameter set")), qPrintable(cert->mCertificateText));
        }
        // Releases the functional reference from ENGINE_init and then the structural one from
        // ENGINE_by_id; the default registration keeps the engine in use.
        ENGINE_finish(engine);
        ENGINE_free(engine);
    }
};

// QTEST_GUILESS_MAIN creates a QCoreApplication and runs the private slots in declaration order,
// each _data function before its test.
QTEST_GUILESS_MAIN(testCertificate)
#include "test_certificate.moc"
