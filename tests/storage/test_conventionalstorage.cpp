#include "conventionalcertificatestorage.h"
#include "storagetestutil.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QSignalSpy>
#include <QSslKey>
#include <QTemporaryDir>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <csignal>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

Q_DECLARE_METATYPE(certificateStorage::certificateStorageError)

using storagetest::logged;

// The file-based storage over roots of the test's own, fed with the test PKI.
class testConventionalStorage : public QObject {
    Q_OBJECT

    QTemporaryDir mPkiDir;
    QString mPki;
    std::unique_ptr<QTemporaryDir> mWork;
    QString mContainers;
    QString mCa;
    QString mLogin;

    QString userContainers() const { return mContainers + QLatin1Char('/') + mLogin; }
    QString userCa() const { return mCa + QLatin1Char('/') + mLogin; }
    QByteArray pki(const QString& aName) const { return testsupport::readFile(mPki + QLatin1Char('/') + aName); }

    void putContainer(const QString& aFixture, const QString& aName)
    {
        QDir().mkpath(userContainers());
        QVERIFY(QFile::copy(mPki + QLatin1Char('/') + aFixture, userContainers() + QLatin1Char('/') + aName));
    }

    // A storage whose start-up passes do not run by themselves: the tests drive them.
    std::unique_ptr<conventionalCertificateStorage> makeStorage()
    {
        auto storage = std::make_unique<conventionalCertificateStorage>(mContainers, mCa);
        storage->mSyncTimer.stop();
        storage->mSyncCATimer.stop();
        return storage;
    }

    static sharedCertificate signalCertificate(const QList<QVariant>& aArgs)
    {
        return aArgs.at(0).value<sharedCertificate>();
    }

    static int mode(const QString& aPath)
    {
        struct stat st {};
        if (stat(QFile::encodeName(aPath).constData(), &st) != 0)
            return -1;
        return int(st.st_mode & 07777);
    }

private slots:
    void initTestCase()
    {
        qRegisterMetaType<sharedCertificate>("sharedCertificate");
        qRegisterMetaType<certificateStorage::certificateStorageError>("certificateStorage::certificateStorageError");
        Logger::isEnabledCertificateDebug = true;
        storagetest::captureLog();
        QVERIFY(mPkiDir.isValid());
        mPki = mPkiDir.path();
        const QString failure = storagetest::makePki(mPki);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        const passwd* entry = getpwuid(geteuid());
        QVERIFY(entry);
        mLogin = QString::fromUtf8(entry->pw_name);
    }

    void init()
    {
        mWork = std::make_unique<QTemporaryDir>();
        QVERIFY(mWork->isValid());
        mContainers = mWork->path() + QStringLiteral("/containers");
        mCa = mWork->path() + QStringLiteral("/CA");
        QVERIFY(QDir().mkpath(mContainers));
        QVERIFY(QDir().mkpath(mCa));
        storagetest::clearLog();
    }

    void containerFiles_data()
    {
        QTest::addColumn<QString>("fixture");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("flags");   // 0: not registered
        QTest::addColumn<QString>("line");

        QTest::newRow("clear key") << "container-clear.pem" << "zerEdidevIdu000001.pem" << 2 << QString();
        QTest::newRow("encrypted key") << "container-encrypted.pem" << "zerEdidevIdu000002.pem" << 6 << QString();
        QTest::newRow("fixed encrypted key") << "container-wrongpin.pem" << "zerEdidevIdu000002.pem" << 6 << QString();
        QTest::newRow("certificate before key") << "container-certfirst.pem" << "zerEdidevIdu999999.pem" << 2 << QString();
        QTest::newRow("five digits") << "container-clear.pem" << "zerEdidevIdu12345.pem" << 0 << QString();
        QTest::newRow("seven digits") << "container-clear.pem" << "zerEdidevIdu1234567.pem" << 0 << QString();
        QTest::newRow("lower case") << "container-clear.pem" << "zeredidevidu000001.pem" << 0 << QString();
        QTest::newRow("upper-case suffix") << "container-clear.pem" << "zerEdidevIdu000001.PEM" << 0 << QString();
        QTest::newRow("traditional key")
            << "container-traditional.pem" << "zerEdidevIdu000001.pem" << 0
            << "Critical Can't load private key. Private key wasn't found in container.";
        QTest::newRow("pending request")
            << "container-keyreq.pem" << "zerEdidevIdu000003.pem" << 0
            << "Critical Container PEM file 'zerEdidevIdu000003.pem' doesn't contain certificate. Skipping...";
        QTest::newRow("certificate only")
            << "container-certonly.pem" << "zerEdidevIdu000004.pem" << 0
            << "Critical Can't read private key from PEM file 'zerEdidevIdu000004.pem'. PEM_read_PrivateKey() failed.\n";
        QTest::newRow("exactly 1 MiB") << "container-1048576.pem" << "zerEdidevIdu000001.pem" << 2 << QString();
        QTest::newRow("1 MiB and a byte")
            << "container-1048577.pem" << "zerEdidevIdu000001.pem" << 0
            << "Warning Can't load private key. Container file '%1/zerEdidevIdu000001.pem' is abnormally big.";
    }

    void containerFiles()
    {
        QFETCH(QString, fixture);
        QFETCH(QString, name);
        QFETCH(int, flags);
        QFETCH(QString, line);

        putContainer(fixture, name);
        auto storage = makeStorage();
        QSignalSpy registered(storage.get(), &certificateStorage::registerCertificate);
        QSignalSpy synced(storage.get(), &certificateStorage::synced);
        QVERIFY(storage->sync());
        QCOMPARE(synced.count(), 1);
        QCOMPARE(registered.count(), flags ? 1 : 0);
        if (flags) {
            const sharedCertificate cert = signalCertificate(registered.at(0));
            const QString path = userContainers() + QLatin1Char('/') + name;
            QCOMPARE(int(cert->mFlags), flags);
            QCOMPARE(cert->mOrigin, QStringLiteral("file://") + path);
            QCOMPARE(cert->mContainerFilePath, path);
            QCOMPARE(cert->mContainerTextName, name);
            QVERIFY(cert->mPrivateKeyPem.startsWith("-----BEGIN "));
            QVERIFY(cert->mPrivateKeyPem.endsWith("PRIVATE KEY-----\n"));
            QVERIFY(cert->mOriginStorage == storage.get());
        }
        if (!line.isEmpty())
            QVERIFY2(logged(line.contains(QLatin1String("%1")) ? line.arg(userContainers()) : line), qPrintable(line));
    }

    void syncFollowsTheDirectory()
    {
        putContainer("container-clear.pem", "zerEdidevIdu000001.pem");
        putContainer("container-encrypted.pem", "zerEdidevIdu000002.pem");
        auto storage = makeStorage();
        QSignalSpy registered(storage.get(), &certificateStorage::registerCertificate);
        QSignalSpy deregistered(storage.get(), &certificateStorage::deregisterCertificate);
        QVERIFY(storage->sync());
        QCOMPARE(registered.count(), 2);
        const QStringList syncing =
            storagetest::loggedStartingWith(QStringLiteral("Debug Syncing certificates from containers in directory '"));
        QCOMPARE(syncing.size(), 1);
        QVERIFY2(syncing.at(0).contains(QLatin1Char('"') + userContainers() + QLatin1Char('"')), qPrintable(syncing.at(0)));
        QVERIFY2(syncing.at(0).endsWith(QLatin1String(")'")), qPrintable(syncing.at(0)));

        QVERIFY(storage->sync());   // nothing changed: nothing announced
        QCOMPARE(registered.count(), 2);
        QCOMPARE(deregistered.count(), 0);

        QVERIFY(QFile::remove(userContainers() + "/zerEdidevIdu000002.pem"));
        QVERIFY(storage->sync());
        QCOMPARE(deregistered.count(), 1);
        sharedCertificate gone = signalCertificate(deregistered.at(0));
        QCOMPARE(gone->mContainerTextName, QStringLiteral("zerEdidevIdu000002.pem"));
        QVERIFY(gone == signalCertificate(registered.at(0)) || gone == signalCertificate(registered.at(1)));

        // A moved container is a new container: its certificate is announced again with the new path.
        QVERIFY(QFile::rename(userContainers() + "/zerEdidevIdu000001.pem", userContainers() + "/zerEdidevIdu000007.pem"));
        QVERIFY(storage->sync());
        QCOMPARE(deregistered.count(), 2);
        QCOMPARE(registered.count(), 3);
        QCOMPARE(signalCertificate(registered.at(2))->mContainerTextName, QStringLiteral("zerEdidevIdu000007.pem"));

        // The user's directory vanishes: everything goes, synced still comes, the result says so.
        QVERIFY(QDir(userContainers()).removeRecursively());
        QSignalSpy synced(storage.get(), &certificateStorage::synced);
        QVERIFY(!storage->sync());
        QCOMPARE(synced.count(), 1);
        QCOMPARE(deregistered.count(), 3);
        QVERIFY(logged("Critical Couldn't sync certificates. Unable to find containers sub directory for user."));
        QVERIFY(!QDir(userContainers()).exists());   // the scan creates nothing

        QVERIFY(QDir(mContainers).removeRecursively());
        QVERIFY(storage->sync());   // no root at all is not the user's failure
        QVERIFY(logged("Critical Couldn't sync certificates. Containers directory doesn't exist."));
        QVERIFY(!QDir(mContainers).exists());
    }

    void duplicateCertificate()
    {
        putContainer("container-clear.pem", "zerEdidevIdu000001.pem");
        putContainer("container-clear.pem", "zerEdidevIdu000004.pem");
        auto storage = makeStorage();
        QSignalSpy registered(storage.get(), &certificateStorage::registerCertificate);
        QVERIFY(storage->sync());
        QCOMPARE(registered.count(), 1);
        QCOMPARE(signalCertificate(registered.at(0))->mContainerTextName, QStringLiteral("zerEdidevIdu000004.pem"));

        QSignalSpy deregistered(storage.get(), &certificateStorage::deregisterCertificate);
        QVERIFY(QFile::remove(userContainers() + "/zerEdidevIdu000001.pem"));
        QVERIFY(storage->sync());
        QCOMPARE(deregistered.count(), 0);
    }

    void deletionRequests()
    {
        putContainer("container-clear.pem", "zerEdidevIdu000001.pem");
        QDir().mkpath(userCa());
        QVERIFY(testsupport::writeFile(userCa() + "/ca-bundle.crt", pki("root-ca.pem")));
        QVERIFY(testsupport::writeFile(mCa + "/ca-bundle.crt", pki("int-ca.pem")));
        auto storage = makeStorage();
        QSignalSpy registered(storage.get(), &certificateStorage::registerCertificate);
        QSignalSpy deregistered(storage.get(), &certificateStorage::deregisterCertificate);
        QSignalSpy roots(storage.get(), &certificateStorage::registerCaCertificate);
        QSignalSpy rootsGone(storage.get(), &certificateStorage::deregisterCaCertificate);
        QVERIFY(storage->sync());
        QVERIFY(storage->syncCA());
        QCOMPARE(registered.count(), 1);
        QCOMPARE(roots.count(), 2);

        // A personal certificate goes with its container.
        const sharedCertificate personal = signalCertificate(registered.at(0));
        emit personal->certificateDeletionRequested();
        QVERIFY(!QFile::exists(userContainers() + "/zerEdidevIdu000001.pem"));
        QVERIFY(QTest::qWaitFor([&] { return deregistered.count() == 1; }, 5000));
        QVERIFY(signalCertificate(deregistered.at(0)) == personal);

        // A CA certificate leaves the user's bundle; one of the system bundle stays.
        for (const auto& args : QList<QList<QVariant>>(roots))
            emit signalCertificate(args)->certificateDeletionRequested();
        QVERIFY(QTest::qWaitFor([&] { return rootsGone.count() == 1; }, 5000));
        QCOMPARE(signalCertificate(rootsGone.at(0))->toDer(), pki("root-ca.der"));
        QVERIFY(QSslCertificate::fromPath(userCa() + "/ca-bundle.crt").isEmpty());
        QCOMPARE(QSslCertificate::fromPath(mCa + "/ca-bundle.crt").size(), 1);
    }

    void pinCheck_data()
    {
        QTest::addColumn<QString>("fixture");
        QTest::addColumn<QString>("pin");
        QTest::addColumn<int>("result");

        const QString badPin = QString::fromUtf8(pki("container-wrongpin.badpin")).trimmed();
        QTest::newRow("clear key, any PIN") << "container-clear.pem" << "whatever" << 0;
        QTest::newRow("clear key, empty PIN") << "container-clear.pem" << "" << 0;
        QTest::newRow("encrypted, right PIN") << "container-encrypted.pem" << "1234" << 0;
        QTest::newRow("encrypted, wrong PIN") << "container-encrypted.pem" << "4321" << 1;
        QTest::newRow("encrypted, empty PIN") << "container-encrypted.pem" << "" << 1;
        QTest::newRow("fixed, right PIN") << "container-wrongpin.pem" << "1234" << 0;
        QTest::newRow("fixed, PIN that decrypts to valid padding") << "container-wrongpin.pem" << badPin << 1;
    }

    void pinCheck()
    {
        QFETCH(QString, fixture);
        QFETCH(QString, pin);
        QFETCH(int, result);

        putContainer(fixture, "zerEdidevIdu000001.pem");
        auto storage = makeStorage();
        QSignalSpy registered(storage.get(), &certificateStorage::registerCertificate);
        QVERIFY(storage->sync());
        QCOMPARE(registered.count(), 1);
        const sharedCertificate cert = signalCertificate(registered.at(0));
        QCOMPARE(int(storage->checkCertificatePIN(cert.data(), pin)), result);

        // The certificate's own caching goes through the same check and then builds the key.
        QString pinText = pin;
        QCOMPARE(int(cert->cacheContainer(pinText)), result);
        QCOMPARE(cert->mContainerCached, result == 0);
        QCOMPARE(cert->getCachedPrivateKey().isNull(), result != 0);
        if (result == 0) {
            QString other = QStringLiteral("anything");
            QCOMPARE(int(cert->cacheContainer(other)), 0);
            QVERIFY(cert->uncacheContainer());
            QVERIFY(cert->getCachedPrivateKey().isNull());
        }
    }

    void pinCheckOfBrokenKey()
    {
        auto storage = makeStorage();
        certificate cert;
        cert.mPrivateKeyPem = "-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5\n-----END PRIVATE KEY-----\n";
        QCOMPARE(int(storage->checkCertificatePIN(&cert, QStringLiteral("1234"))), 4);
    }

    void caBundles()
    {
        QVERIFY(testsupport::writeFile(mCa + "/ca-bundle.crt", pki("root-ca.pem") + "text between\n" + pki("client-valid.pem")));
        QVERIFY(testsupport::writeFile(mCa + "/int-bundle.crt", pki("int-ca.pem")));
        QDir().mkpath(userCa());
        QVERIFY(testsupport::writeFile(userCa() + "/ca-bundle.crt", pki("root-ca.pem") + pki("twoou-ca.pem")));
        QVERIFY(testsupport::writeFile(userCa() + "/int-bundle.crt", pki("root-ca.pem")));

        auto storage = makeStorage();
        QSignalSpy roots(storage.get(), &certificateStorage::registerCaCertificate);
        QSignalSpy intermediates(storage.get(), &certificateStorage::registerIntermediateCaCertificate);
        QSignalSpy rootsGone(storage.get(), &certificateStorage::deregisterCaCertificate);
        QSignalSpy intermediatesGone(storage.get(), &certificateStorage::deregisterIntermediateCaCertificate);
        QVERIFY(storage->syncCA());
        QCOMPARE(roots.count(), 3);           // root (system and user: once), client-valid, twoou
        QCOMPARE(intermediates.count(), 2);   // int-ca; root-ca counts here too, by its file
        for (const auto& args : roots) {
            const sharedCertificate cert = signalCertificate(args);
            QVERIFY(cert->mFlags & 0x08);
            QVERIFY(cert->mOrigin.startsWith(QStringLiteral("file://") + userCa() + "/ca-bundle.crt/"));
            QCOMPARE(cert->mOrigin.section(QLatin1Char('/'), -1),
                     QString::fromLatin1(cert->digest(QCryptographicHash::Sha1).toHex()));
        }
        QVERIFY(storage->syncCA());
        QCOMPARE(roots.count(), 3);

        QVERIFY(QFile::remove(userCa() + "/ca-bundle.crt"));
        QVERIFY(storage->syncCA());
        QCOMPARE(rootsGone.count(), 1);   // twoou-ca; the root stays from the system bundle
        QCOMPARE(intermediatesGone.count(), 0);

        QVERIFY(QDir(mCa).removeRecursively());
        QVERIFY(!storage->syncCA());
        QCOMPARE(rootsGone.count(), 3);
        QCOMPARE(intermediatesGone.count(), 2);
    }

    void caInstallAndRemoval()
    {
        auto storage = makeStorage();
        QSignalSpy installed(storage.get(), &certificateStorage::installedCertificate);
        QSignalSpy roots(storage.get(), &certificateStorage::registerCaCertificate);
        QSignalSpy rootsGone(storage.get(), &certificateStorage::deregisterCaCertificate);
        QSignalSpy intermediates(storage.get(), &certificateStorage::registerIntermediateCaCertificate);
        const QByteArray root = pki("root-ca.der");
        const QByteArray intermediate = pki("int-ca.der");

        storage->installCaCertificate(root);
        QCOMPARE(installed.count(), 1);
        QCOMPARE(installed.at(0).at(0).toByteArray(), root);
        QCOMPARE(int(installed.at(0).at(1).value<certificateStorage::certificateStorageError>()), 0);
        QCOMPARE(mode(userCa()), 0700);
        QCOMPARE(mode(userCa() + "/ca-bundle.crt"), 0644);
        QVERIFY(QTest::qWaitFor([&] { return roots.count() == 1; }, 5000));   // the queued pass

        storage->installCaCertificate(root);
        QCOMPARE(int(installed.at(1).at(1).value<certificateStorage::certificateStorageError>()), 3);

        storage->installIntermediateCaCertificate(intermediate);
        QCOMPARE(int(installed.at(2).at(1).value<certificateStorage::certificateStorageError>()), 0);
        QVERIFY(QTest::qWaitFor([&] { return intermediates.count() == 1; }, 5000));

        storage->installCaCertificate("not a certificate");
        QCOMPARE(int(installed.at(3).at(1).value<certificateStorage::certificateStorageError>()), 8);

        // Installing keeps the bundle in digest order, the new certificate last.
        storage->installCaCertificate(pki("twoou-ca.der"));
        const QList<QSslCertificate> inBundle = QSslCertificate::fromPath(userCa() + "/ca-bundle.crt");
        QCOMPARE(inBundle.size(), 2);
        QCOMPARE(inBundle.last().toDer(), pki("twoou-ca.der"));

        const QByteArray rootDigest = QCryptographicHash::hash(root, QCryptographicHash::Sha1);
        storage->deinstallCaCertificate(rootDigest);
        QVERIFY(QTest::qWaitFor([&] { return rootsGone.count() == 1; }, 5000));
        QCOMPARE(QSslCertificate::fromPath(userCa() + "/ca-bundle.crt").size(), 1);
        QCOMPARE(installed.count(), 5);

        QVERIFY(QDir(mCa).removeRecursively());
        storage->installCaCertificate(root);
        QCOMPARE(int(installed.at(5).at(1).value<certificateStorage::certificateStorageError>()), 2);
        QVERIFY(logged("Critical Couldn't install CA certificate. CA directory doesn't exist."));
    }

    void requestAndInstallation_data()
    {
        QTest::addColumn<QString>("pin");
        QTest::newRow("with PIN") << "s3cret";
        QTest::newRow("without PIN") << "";
    }

    void requestAndInstallation()
    {
        QFETCH(QString, pin);
        putContainer("container-clear.pem", "zerEdidevIdu000005.pem");
        auto storage = makeStorage();
        QSignalSpy generated(storage.get(), &certificateStorage::generatedRequest);
        storage->generateRequest(QStringLiteral("Тестовый пользователь"), QStringLiteral("Org"), QString(),
                                 QStringLiteral("RU"), certificate::tKeyType(1), 2048,
                                 {QStringLiteral("digitalSignature"), QStringLiteral("keyEncipherment")},
                                 {QStringLiteral("clientAuth"), QStringLiteral("1.3.6.1.5.5.7.3.4")}, pin, false);
        QCOMPARE(generated.count(), 1);
        const QByteArray request = generated.at(0).at(0).toByteArray();
        QCOMPARE(int(generated.at(0).at(1).value<certificateStorage::certificateStorageError>()), 0);
        QVERIFY(request.startsWith("-----BEGIN CERTIFICATE REQUEST-----"));

        const QString container = userContainers() + "/zerEdidevIdu000006.pem";
        QCOMPARE(mode(container), 0600);
        const QByteArray content = testsupport::readFile(container);
        QCOMPARE(content.startsWith("-----BEGIN ENCRYPTED PRIVATE KEY-----"), !pin.isEmpty());
        QCOMPARE(content.startsWith("-----BEGIN PRIVATE KEY-----"), pin.isEmpty());

        const QString requestFile = mWork->path() + "/request.pem";
        QVERIFY(testsupport::writeFile(requestFile, request));
        testsupport::processResult r = testsupport::run(
            "openssl", {"req", "-verify", "-noout", "-text", "-nameopt", "utf8", "-in", requestFile});
        QVERIFY2(r.exitCode == 0, r.err.constData());
        const QString text = QString::fromUtf8(r.out + r.err);
        QVERIFY2(text.contains(QStringLiteral("CN=Тестовый пользователь")) || text.contains(QStringLiteral("CN = Тестовый пользователь")), qPrintable(text));
        QVERIFY(text.contains("TLS Web Client Authentication, E-mail Protection"));
        QVERIFY(text.contains("Digital Signature, Key Encipherment"));
        QVERIFY(!text.contains("OU"));

        // The CA issues the certificate; it goes into the pending container.
        const QString issued = mWork->path() + "/issued.der";
        r = testsupport::run("openssl", {"x509", "-req", "-in", requestFile, "-CA", mPki + "/int-ca.pem", "-CAkey",
                                         mPki + "/int-ca.key", "-CAcreateserial", "-days", "30", "-outform", "DER",
                                         "-out", issued});
        QVERIFY2(r.exitCode == 0, r.err.constData());
        QSignalSpy installed(storage.get(), &certificateStorage::installedCertificate);
        QSignalSpy registered(storage.get(), &certificateStorage::registerCertificate);
        storage->installCertificateToContainer(testsupport::readFile(issued), QString());
        QCOMPARE(installed.count(), 1);
        QCOMPARE(int(installed.at(0).at(1).value<certificateStorage::certificateStorageError>()), 0);
        QCOMPARE(mode(container), 0600);
        QVERIFY(!testsupport::readFile(container).contains("REQUEST"));
        QVERIFY(QTest::qWaitFor([&] { return registered.count() == 2; }, 5000));   // the queued scan
        sharedCertificate cert;
        for (const auto& args : registered)
            if (signalCertificate(args)->mContainerTextName == QStringLiteral("zerEdidevIdu000006.pem"))
                cert = signalCertificate(args);
        QVERIFY(cert);
        QCOMPARE(int(cert->mFlags), pin.isEmpty() ? 2 : 6);
        QCOMPARE(int(storage->checkCertificatePIN(cert.data(), pin)), 0);

        // The same certificate again: no pending container is left for it.
        storage->installCertificateToContainer(testsupport::readFile(issued), QString());
        QCOMPARE(int(installed.at(1).at(1).value<certificateStorage::certificateStorageError>()), 4);
        storage->installCertificateToContainer("garbage", QString());
        QCOMPARE(int(installed.at(2).at(1).value<certificateStorage::certificateStorageError>()), 8);
    }

    void requestFailures_data()
    {
        QTest::addColumn<int>("keyType");
        QTest::addColumn<int>("bits");
        QTest::addColumn<QStringList>("usages");
        QTest::addColumn<QStringList>("extendedUsages");
        QTest::addColumn<QString>("line");

        QTest::newRow("key type other than RSA")
            << 3 << 256 << QStringList() << QStringList() << "Critical Only RSA supported at this moment.";
        QTest::newRow("key too short for the generator")
            << 1 << 256 << QStringList() << QStringList()
            << "Critical Certificate request can't be created. RSA_generate_key_ex() failed to create key.";
        QTest::newRow("unknown key usage")
            << 1 << 1024 << QStringList{"digitalSignature", "noSuchUsage"} << QStringList()
            << "Critical Certificate request can't be created. X509V3_EXT_conf_nid() failed to create keyUsage extension.";
        QTest::newRow("unknown extended key usage")
            << 1 << 1024 << QStringList() << QStringList{"clientAuth", "noSuchUsage"}
            << "Critical Certificate request can't be created. Unknown extended key usage 'noSuchUsage'.";
    }

    void requestFailures()
    {
        QFETCH(int, keyType);
        QFETCH(int, bits);
        QFETCH(QStringList, usages);
        QFETCH(QStringList, extendedUsages);
        QFETCH(QString, line);

        auto storage = makeStorage();
        QSignalSpy generated(storage.get(), &certificateStorage::generatedRequest);
        storage->generateRequest("CN", "O", "OU", "RU", certificate::tKeyType(keyType), unsigned(bits), usages,
                                 extendedUsages, QString(), false);
        QCOMPARE(generated.count(), 1);
        QVERIFY(generated.at(0).at(0).toByteArray().isEmpty());
        QCOMPARE(int(generated.at(0).at(1).value<certificateStorage::certificateStorageError>()), 8);
        QVERIFY2(logged(line), qPrintable(line));
        QCOMPARE(storagetest::loggedStartingWith(QStringLiteral("Critical")).size(), 1);
        QVERIFY(QDir(userContainers()).exists());
        QVERIFY(QDir(userContainers()).entryList(QDir::Files).isEmpty());
        QCOMPARE(mode(userContainers()), 0700);

        QVERIFY(QDir(mContainers).removeRecursively());
        storage->generateRequest("CN", "O", "OU", "RU", certificate::tKeyType(1), 1024, {}, {}, QString(), false);
        QCOMPARE(int(generated.at(1).at(1).value<certificateStorage::certificateStorageError>()), 2);
        QVERIFY(logged("Critical Certificate request can't be created. Containers directory doesn't exist."));
    }

    // Every request carries the extension request attribute, with exactly the extensions asked for.
    void requestExtensions_data()
    {
        QTest::addColumn<QStringList>("usages");
        QTest::addColumn<QStringList>("extendedUsages");
        QTest::addColumn<QList<int>>("extensions");

        QTest::newRow("none") << QStringList() << QStringList() << QList<int>();
        QTest::newRow("key usage") << QStringList{"digitalSignature"} << QStringList() << QList<int>{NID_key_usage};
        QTest::newRow("extended key usage") << QStringList() << QStringList{"clientAuth"} << QList<int>{NID_ext_key_usage};
        QTest::newRow("both") << QStringList{"digitalSignature", "keyEncipherment"} << QStringList{"1.3.6.1.5.5.7.3.2"}
                              << QList<int>{NID_key_usage, NID_ext_key_usage};
    }

    void requestExtensions()
    {
        QFETCH(QStringList, usages);
        QFETCH(QStringList, extendedUsages);
        QFETCH(QList<int>, extensions);

        auto storage = makeStorage();
        QSignalSpy generated(storage.get(), &certificateStorage::generatedRequest);
        storage->generateRequest("CN", "O", "OU", "RU", certificate::tKeyType(1), 1024, usages, extendedUsages,
                                 QString(), false);
        QCOMPARE(generated.count(), 1);
        QCOMPARE(int(generated.at(0).at(1).value<certificateStorage::certificateStorageError>()), 0);
        const QByteArray pem = generated.at(0).at(0).toByteArray();

        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.constData(), int(pem.size())), &BIO_free);
        std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> request(
            PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr), &X509_REQ_free);
        QVERIFY(request);
        QCOMPARE(X509_REQ_get_attr_count(request.get()), 1);
        QVERIFY(X509_REQ_get_attr_by_NID(request.get(), NID_ext_req, -1) >= 0);
        STACK_OF(X509_EXTENSION)* present = X509_REQ_get_extensions(request.get());
        QList<int> found;
        for (int i = 0; i < sk_X509_EXTENSION_num(present); ++i)
            found.append(OBJ_obj2nid(X509_EXTENSION_get_object(sk_X509_EXTENSION_value(present, i))));
        sk_X509_EXTENSION_pop_free(present, X509_EXTENSION_free);
        QCOMPARE(found, extensions);
    }

    // A new container that cannot be written whole is reported as a write failure and leaves nothing.
    void newContainerWriteFailures_data()
    {
        QTest::addColumn<bool>("pfx");
        QTest::addColumn<QString>("line");

        QTest::newRow("request") << false
                                 << "Critical Certificate request can't be created. Can't save all generated private "
                                    "key and request data into file.";
        QTest::newRow("PKCS#12 import") << true
                                        << "Critical Error importing pfx certificate. Can't save all generated "
                                           "private key and certificate data into file.";
    }

    void newContainerWriteFailures()
    {
        QFETCH(bool, pfx);
        QFETCH(QString, line);

        auto storage = makeStorage();
        QSignalSpy generated(storage.get(), &certificateStorage::generatedRequest);
        QSignalSpy installed(storage.get(), &certificateStorage::installedCertificate);
        const QByteArray pfxData = pki("client.p12");
        const QString password = QString::fromUtf8(pki("client.p12.pass")).trimmed();
        QVERIFY(QDir().mkpath(userContainers()));

        // A file size limit cuts the container short at 100 bytes, root or not.
        rlimit saved {};
        QVERIFY(getrlimit(RLIMIT_FSIZE, &saved) == 0);
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = saved;
        small.rlim_cur = 100;
        QVERIFY(setrlimit(RLIMIT_FSIZE, &small) == 0);
        if (pfx)
            storage->importPfxCertificate(pfxData, password, QString());
        else
            storage->generateRequest("CN", "O", "OU", "RU", certificate::tKeyType(1), 1024, {}, {}, QString(), false);
        const bool restored = setrlimit(RLIMIT_FSIZE, &saved) == 0;
        std::signal(SIGXFSZ, oldHandler);
        QVERIFY(restored);

        const QList<QVariant> outcome = pfx ? installed.value(0) : generated.value(0);
        QCOMPARE(generated.count() + installed.count(), 1);
        QCOMPARE(int(outcome.at(1).value<certificateStorage::certificateStorageError>()), 8);
        if (!pfx)
            QVERIFY(outcome.at(0).toByteArray().isEmpty());
        QVERIFY2(logged(line), qPrintable(line));
        QVERIFY(QDir(userContainers()).entryList(QDir::Files).isEmpty());
        QVERIFY(!QFileInfo::exists(userCa()));   // an import that failed installs no CA certificate
    }

    void installsWithoutContainersRoot()
    {
        auto storage = makeStorage();
        QVERIFY(QDir(mContainers).removeRecursively());
        QSignalSpy installed(storage.get(), &certificateStorage::installedCertificate);
        storage->installCertificateToContainer(pki("client-valid.der"), QString());
        QVERIFY(!storage->importPfxCertificate(pki("client.p12"), QString::fromUtf8(pki("client.p12.pass")).trimmed(),
                                               QString()));
        QCOMPARE(installed.count(), 2);
        QCOMPARE(int(installed.at(0).at(1).value<certificateStorage::certificateStorageError>()), 2);
        QCOMPARE(int(installed.at(1).at(1).value<certificateStorage::certificateStorageError>()), 2);
        QCOMPARE(storagetest::loggedCount("Critical Couldn't install certificate. Containers directory doesn't exist."), 2);
        QVERIFY(!QDir(mContainers).exists());
    }

    void containerNumbering()
    {
        auto storage = makeStorage();
        QCOMPARE(storage->getNewContainerFileName(), userContainers() + "/zerEdidevIdu000001.pem");
        putContainer("container-clear.pem", "zerEdidevIdu000001.pem");
        putContainer("container-keyreq.pem", "zerEdidevIdu000005.pem");
        QCOMPARE(storage->getNewContainerFileName(), userContainers() + "/zerEdidevIdu000006.pem");

        // The next name is taken by something the listing does not show (another run's file
        // appearing meanwhile behaves alike): the new container goes to the following name.
        QVERIFY(QDir().mkdir(userContainers() + "/zerEdidevIdu000006.pem"));
        QSignalSpy generated(storage.get(), &certificateStorage::generatedRequest);
        storage->generateRequest("CN", "O", "OU", "RU", certificate::tKeyType(1), 1024, {}, {}, QString(), false);
        QCOMPARE(int(generated.at(0).at(1).value<certificateStorage::certificateStorageError>()), 0);
        QVERIFY(QFileInfo(userContainers() + "/zerEdidevIdu000006.pem").isDir());
        QVERIFY(testsupport::readFile(userContainers() + "/zerEdidevIdu000007.pem").contains("CERTIFICATE REQUEST"));
        QCOMPARE(testsupport::readFile(userContainers() + "/zerEdidevIdu000005.pem"), pki("container-keyreq.pem"));
    }

    void pfxImport_data()
    {
        QTest::addColumn<QString>("file");
        QTest::newRow("current") << "client.p12";
        QTest::newRow("legacy") << "client-legacy.p12";
    }

    void pfxImport()
    {
        QFETCH(QString, file);
        auto storage = makeStorage();
        QSignalSpy installed(storage.get(), &certificateStorage::installedCertificate);
        QSignalSpy registered(storage.get(), &certificateStorage::registerCertificate);
        QSignalSpy roots(storage.get(), &certificateStorage::registerCaCertificate);
        QSignalSpy intermediates(storage.get(), &certificateStorage::registerIntermediateCaCertificate);
        const QByteArray pfx = pki(file);
        const QString password = QString::fromUtf8(pki("client.p12.pass")).trimmed();

        QVERIFY(!storage->importPfxCertificate(pfx, QStringLiteral("wrong"), QString()));
        QCOMPARE(installed.count(), 1);
        QCOMPARE(int(installed.at(0).at(1).value<certificateStorage::certificateStorageError>()), 7);

        QVERIFY(storage->importPfxCertificate(pfx, password, QStringLiteral("0000")));
        QCOMPARE(installed.count(), 2);   // one announcement per import, the CA certificates included
        QCOMPARE(installed.at(1).at(0).toByteArray(), pfx);
        QCOMPARE(int(installed.at(1).at(1).value<certificateStorage::certificateStorageError>()), 0);
        const QString container = userContainers() + "/zerEdidevIdu000001.pem";
        QCOMPARE(mode(container), 0600);
        QVERIFY(testsupport::readFile(container).startsWith("-----BEGIN ENCRYPTED PRIVATE KEY-----"));
        QCOMPARE(QSslCertificate::fromPath(userCa() + "/ca-bundle.crt").value(0).toDer(), pki("root-ca.der"));
        QCOMPARE(QSslCertificate::fromPath(userCa() + "/int-bundle.crt").value(0).toDer(), pki("int-ca.der"));
        QVERIFY(QTest::qWaitFor([&] { return registered.count() == 1 && roots.count() == 1 && intermediates.count() == 1; }, 5000));
        const sharedCertificate cert = signalCertificate(registered.at(0));
        QCOMPARE(cert->toDer(), pki("client-valid.der"));
        QCOMPARE(int(cert->mFlags), 6);
        QCOMPARE(int(storage->checkCertificatePIN(cert.data(), "0000")), 0);

        QVERIFY(!storage->importPfxCertificate(pfx, password, QString()));
        QCOMPARE(int(installed.at(2).at(1).value<certificateStorage::certificateStorageError>()), 3);
        QCOMPARE(QDir(userContainers()).entryList(QDir::Files).size(), 1);

        QVERIFY(!storage->importPfxCertificate("not pkcs12", password, QString()));
        QCOMPARE(int(installed.at(3).at(1).value<certificateStorage::certificateStorageError>()), 7);
    }

    // A PKCS#12 file that does not hold a key with its own certificate cannot make a container.
    void pfxWithoutKeyAndCertificate_data()
    {
        QTest::addColumn<QStringList>("contents");
        QTest::newRow("certificate only") << QStringList{"-nokeys", "-in", "client-valid.pem"};
        QTest::newRow("key only") << QStringList{"-nocerts", "-inkey", "client-valid.key"};
        QTest::newRow("key with another's certificate")
            << QStringList{"-nocerts", "-inkey", "client-valid.key", "-certfile", "client-expired.pem"};
    }

    void pfxWithoutKeyAndCertificate()
    {
        QFETCH(QStringList, contents);
        const QString file = mWork->path() + "/partial.p12";
        QStringList arguments{"pkcs12", "-export", "-passout", "pass:p12pass", "-out", file};
        for (const QString& argument : contents)
            arguments << (argument.startsWith(QLatin1Char('-')) ? argument : mPki + QLatin1Char('/') + argument);
        const testsupport::processResult r = testsupport::run("openssl", arguments);
        QVERIFY2(r.exitCode == 0, r.err.constData());

        auto storage = makeStorage();
        QSignalSpy installed(storage.get(), &certificateStorage::installedCertificate);
        QVERIFY(!storage->importPfxCertificate(testsupport::readFile(file), QStringLiteral("p12pass"), QString()));
        QCOMPARE(installed.count(), 1);
        QCOMPARE(int(installed.at(0).at(1).value<certificateStorage::certificateStorageError>()), 7);
        QVERIFY(logged("Critical Error parsing pfx certificate."));
        QVERIFY(QDir(userContainers()).entryList(QDir::Files).isEmpty());
        QVERIFY(!QFileInfo::exists(userCa()));
    }

    // Installing into a pending container never widens who may read the key: group and others lose
    // their access, a narrower owner access stays.
    void installKeepsOwnerAccessOnly_data()
    {
        QTest::addColumn<int>("before");
        QTest::addColumn<int>("after");
        QTest::newRow("readable by all") << 0644 << 0600;
        QTest::newRow("writable by all") << 0666 << 0600;
        QTest::newRow("owner read only") << 0400 << 0400;
    }

    void installKeepsOwnerAccessOnly()
    {
        QFETCH(int, before);
        QFETCH(int, after);
        auto storage = makeStorage();
        QSignalSpy generated(storage.get(), &certificateStorage::generatedRequest);
        storage->generateRequest("CN", "O", "OU", "RU", certificate::tKeyType(1), 1024, {}, {}, QString(), false);
        QCOMPARE(int(generated.value(0).value(1).value<certificateStorage::certificateStorageError>()), 0);
        const QString requestFile = mWork->path() + "/request.pem";
        QVERIFY(testsupport::writeFile(requestFile, generated.at(0).at(0).toByteArray()));
        const QString container = userContainers() + "/zerEdidevIdu000001.pem";
        QVERIFY(chmod(QFile::encodeName(container).constData(), mode_t(before)) == 0);

        const QString issued = mWork->path() + "/issued.der";
        const testsupport::processResult r = testsupport::run(
            "openssl", {"x509", "-req", "-in", requestFile, "-CA", mPki + "/int-ca.pem", "-CAkey", mPki + "/int-ca.key",
                        "-CAcreateserial", "-CAserial", mWork->path() + "/int-ca.srl", "-days", "30", "-outform", "DER",
                        "-out", issued});
        QVERIFY2(r.exitCode == 0, r.err.constData());
        QSignalSpy installed(storage.get(), &certificateStorage::installedCertificate);
        storage->installCertificateToContainer(testsupport::readFile(issued), QString());
        QCOMPARE(int(installed.value(0).value(1).value<certificateStorage::certificateStorageError>()), 0);
        QCOMPARE(mode(container), after);
        QVERIFY(testsupport::readFile(container).contains("-----BEGIN CERTIFICATE-----"));
    }

    // What another local user could have put in the shared roots before the user's first run: the
    // user's subdirectories, made or taken over, and a system bundle. None of it is trusted, read
    // or written into; a correct own subdirectory and root's bundle still are.
    void plantedByAnotherUser_data()
    {
        QTest::addColumn<QString>("place");     // "containers", "CA", "system bundle"
        QTest::addColumn<QString>("made");
        QTest::addColumn<QString>("reason");    // empty: used as before; %other: the other user's directory

        const QStringList directories{"containers", "CA"};
        for (const QString& place : directories) {
            const QByteArray p = place.toLatin1();
            QTest::newRow(p + ": own, 0755") << place << "own 0755" << "";
            QTest::newRow(p + ": own, 0700") << place << "own 0700" << "";
            QTest::newRow(p + ": made by another uid") << place << "other uid" << "it is owned by uid 4242";
            QTest::newRow(p + ": group-writable") << place << "group-writable" << "it is writable by group or others";
            QTest::newRow(p + ": world-writable, sticky") << place << "world-writable" << "it is writable by group or others";
            QTest::newRow(p + ": link to another user's directory") << place << "link to other's" << "it is a symbolic link";
            QTest::newRow(p + ": a file") << place << "file" << "it is not a directory";
        }
        QTest::newRow("system bundle: root's") << "system bundle" << "own 0644" << "";
        QTest::newRow("system bundle: root's link to root's file") << "system bundle" << "own link" << "";
        QTest::newRow("system bundle: planted by another uid") << "system bundle" << "other uid" << "it is owned by uid 4242";
        QTest::newRow("system bundle: world-writable") << "system bundle" << "world-writable"
                                                       << "it is writable by group or others";
        QTest::newRow("system bundle: another uid's link") << "system bundle" << "link of other uid"
                                                           << "it is a link owned by uid 4242";
        QTest::newRow("system bundle: root's link to another uid's file")
            << "system bundle" << "link to other's" << "'%other/ca-bundle.crt' on the way to it is owned by uid 4242";
    }

    void plantedByAnotherUser()
    {
        QFETCH(QString, place);
        QFETCH(QString, made);
        QFETCH(QString, reason);
        if (geteuid() != 0)
            QSKIP("making files of another uid needs root");
        constexpr uid_t other = 4242;
        const auto chownTree = [](const QString& aPath, uid_t aUid) {
            QDirIterator it(aPath, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System, QDirIterator::Subdirectories);
            bool done = lchown(QFile::encodeName(aPath).constData(), aUid, aUid) == 0;
            while (it.hasNext())
                done = lchown(QFile::encodeName(it.next()).constData(), aUid, aUid) == 0 && done;
            return done;
        };
        const auto setMode = [](const QString& aPath, int aMode) {
            return chmod(QFile::encodeName(aPath).constData(), mode_t(aMode)) == 0;
        };
        // Everything planted names the gateway's real root and holds a real key: trusted, it would work.
        const auto fill = [&](const QString& aDir) {
            QVERIFY(QDir().mkpath(aDir));
            QVERIFY(QFile::copy(mPki + "/container-clear.pem", aDir + "/zerEdidevIdu000001.pem"));
            QVERIFY(testsupport::writeFile(aDir + "/ca-bundle.crt", pki("root-ca.pem")));
            QVERIFY(testsupport::writeFile(aDir + "/int-bundle.crt", pki("int-ca.pem")));
        };
        const QString otherDir = mWork->path() + "/other";
        fill(otherDir);
        QVERIFY(chownTree(otherDir, other));

        const bool system = place == QLatin1String("system bundle");
        const QString target = system ? mCa + "/ca-bundle.crt" : place == QLatin1String("CA") ? userCa() : userContainers();
        if (system) {
            const QString rootFile = mWork->path() + "/root-ca-bundle.crt";
            QVERIFY(testsupport::writeFile(rootFile, pki("root-ca.pem")));
            QVERIFY(setMode(rootFile, 0644));
            if (made == QLatin1String("own link") || made == QLatin1String("link of other uid")) {
                QVERIFY(QFile::link(rootFile, target));
                if (made == QLatin1String("link of other uid"))
                    QVERIFY(chownTree(target, other));
            } else if (made == QLatin1String("link to other's")) {
                QVERIFY(QFile::link(otherDir + "/ca-bundle.crt", target));
            } else {
                QVERIFY(testsupport::writeFile(target, pki("root-ca.pem")));
                QVERIFY(setMode(target, made == QLatin1String("world-writable") ? 0666 : 0644));
                if (made == QLatin1String("other uid"))
                    QVERIFY(chownTree(target, other));
            }
        } else if (made == QLatin1String("link to other's")) {
            QVERIFY(QFile::link(otherDir, target));
        } else if (made == QLatin1String("file")) {
            QVERIFY(testsupport::writeFile(target, pki("root-ca.pem")));
        } else {
            fill(target);
            const int dirMode = made == QLatin1String("own 0700") ? 0700
                                : made == QLatin1String("group-writable") ? 0775
                                : made == QLatin1String("world-writable") ? 01777 : 0755;
            QVERIFY(setMode(target, dirMode));
            if (made == QLatin1String("other uid"))
                QVERIFY(chownTree(target, other));
        }

        // Every file under the work directory, with its owner, mode and content.
        const auto snapshot = [&] {
            QStringList entries;
            QDirIterator it(mWork->path(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System | QDir::Hidden,
                            QDirIterator::Subdirectories);
            while (it.hasNext()) {
                const QString path = it.next();
                struct stat st {};
                lstat(QFile::encodeName(path).constData(), &st);
                entries << QStringLiteral("%1 %2 %3 %4").arg(path).arg(st.st_uid).arg(st.st_mode, 0, 8).arg(
                               QString::fromLatin1(QCryptographicHash::hash(testsupport::readFile(path), QCryptographicHash::Sha1).toHex()));
            }
            entries.sort();
            return entries;
        };
        const QStringList before = snapshot();

        auto storage = makeStorage();
        QSignalSpy registered(storage.get(), &certificateStorage::registerCertificate);
        QSignalSpy roots(storage.get(), &certificateStorage::registerCaCertificate);
        QSignalSpy intermediates(storage.get(), &certificateStorage::registerIntermediateCaCertificate);
        QSignalSpy installed(storage.get(), &certificateStorage::installedCertificate);
        QSignalSpy generated(storage.get(), &certificateStorage::generatedRequest);
        const bool trusted = reason.isEmpty();
        const QString line = reason.isEmpty() ? QString()
            : (system ? QStringLiteral("Critical Untrusted CA bundle '%1' is not read: %2.")
                      : QStringLiteral("Critical Untrusted user directory '%1' is not used: %2."))
                  .arg(target, QString(reason).replace(QLatin1String("%other"), otherDir));

        const bool scanned = storage->sync();
        QVERIFY(storage->syncCA());
        const bool containersPlace = place == QLatin1String("containers");
        QCOMPARE(registered.count(), containersPlace && trusted ? 1 : 0);
        if (containersPlace)
            QCOMPARE(scanned, trusted);
        QCOMPARE(roots.count(), place != QLatin1String("containers") && trusted ? 1 : 0);
        QCOMPARE(intermediates.count(), place == QLatin1String("CA") && trusted ? 1 : 0);
        if (!trusted) {
            QVERIFY2(logged(line), qPrintable(line + "\n" + storagetest::loggedStartingWith("Critical").join('\n')));
            QCOMPARE(snapshot(), before);
        }
        if (system)
            return;

        // The writers: into a planted directory nothing at all, with the error of a directory that
        // cannot be entered.
        const QByteArray pfx = pki("client.p12");
        const QString password = QString::fromUtf8(pki("client.p12.pass")).trimmed();
        if (containersPlace) {
            storage->generateRequest("CN", "O", "OU", "RU", certificate::tKeyType(1), 1024, {}, {}, QString(), false);
            QCOMPARE(generated.count(), 1);
            QCOMPARE(int(generated.at(0).at(1).value<certificateStorage::certificateStorageError>()), trusted ? 0 : 2);
            QCOMPARE(generated.at(0).at(0).toByteArray().isEmpty(), !trusted);
            if (trusted) {
                QVERIFY(QFileInfo::exists(userContainers() + "/zerEdidevIdu000002.pem"));
                return;
            }
            storage->installCertificateToContainer(pki("client-valid.der"), QString());
            QVERIFY(!storage->importPfxCertificate(pfx, password, QString()));
            QCOMPARE(installed.count(), 2);
            QCOMPARE(int(installed.at(0).at(1).value<certificateStorage::certificateStorageError>()), 2);
            QCOMPARE(int(installed.at(1).at(1).value<certificateStorage::certificateStorageError>()), 2);
            QVERIFY(logged("Critical Certificate request can't be created. Unable to create containers sub directory for user."));
            QVERIFY(logged("Critical Couldn't install certificate. Unable to change to containers sub directory for user."));
        } else {
            storage->installCaCertificate(pki("twoou-ca.der"));
            QCOMPARE(installed.count(), 1);
            QCOMPARE(int(installed.at(0).at(1).value<certificateStorage::certificateStorageError>()), trusted ? 0 : 2);
            if (trusted) {
                QCOMPARE(QSslCertificate::fromPath(userCa() + "/ca-bundle.crt").size(), 2);
                return;
            }
            storage->installIntermediateCaCertificate(pki("twoou-ca.der"));
            QCOMPARE(int(installed.at(1).at(1).value<certificateStorage::certificateStorageError>()), 2);
            storage->deinstallCaCertificate(QCryptographicHash::hash(pki("root-ca.der"), QCryptographicHash::Sha1));
            QVERIFY(logged("Critical Couldn't install CA certificate. Unable to change to CA sub directory for user."));
            QVERIFY(logged("Critical Couldn't remove CA certificate. Unable to change to CA sub directory for user."));
        }
        QCoreApplication::processEvents();   // a queued pass, were one requested, would scan nothing new
        QCOMPARE(snapshot(), before);
        QCOMPARE(registered.count(), 0);
    }

    // Other users: one without a password entry, and one the directories are not open to.
    void otherUsers_data()
    {
        QTest::addColumn<QString>("uid");
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("userDirectory");   // "": none, "foreign": root's, "closed": own, not writable
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("line");

        QTest::newRow("no login: no scan of the shared root")
            << "4242" << "sync" << "" << "sync=0 registered=0" << "";
        QTest::newRow("no login: no container in the shared root")
            << "4242" << "request" << "" << "request=2" << "Certificate request can't be created. Unable to create containers sub directory for user.";
        QTest::newRow("no login: no write to the system CA bundle")
            << "4242" << "installca" << "" << "installca=2" << "Couldn't install CA certificate. Unable to create CA sub directory for user.";
        QTest::newRow("no login: no certificate into the shared root")
            << "4242" << "install" << "" << "install=2" << "Couldn't install certificate. Unable to create containers sub directory for user.";
        QTest::newRow("no login: no PKCS#12 import into the shared root")
            << "4242" << "pfx" << "" << "pfx=2" << "Couldn't install certificate. Unable to create containers sub directory for user.";
        QTest::newRow("root-owned roots: no directory of one's own")
            << "65534" << "request" << "" << "request=2" << "Certificate request can't be created. Unable to create containers sub directory for user.";
        QTest::newRow("another user's directory")
            << "65534" << "sync" << "foreign" << "sync=0 registered=0" << "";
        QTest::newRow("own directory closed for writing: no container")
            << "65534" << "request" << "closed" << "request=8"
            << "Certificate request can't be created. Unable to open new container file.";
    }

    void otherUsers()
    {
        QFETCH(QString, uid);
        QFETCH(QString, command);
        QFETCH(QString, userDirectory);
        QFETCH(QString, expected);
        QFETCH(QString, line);

        // Roots that any user may enter, but only root may write, as the product installs them.
        const QString base = QStringLiteral("/tmp/storage-users-%1").arg(QCoreApplication::applicationPid());
        QDir(base).removeRecursively();
        const QString containers = base + "/containers";
        const QString ca = base + "/CA";
        QVERIFY(QDir().mkpath(containers));
        QVERIFY(QDir().mkpath(ca));
        QVERIFY(QFile::copy(mPki + "/container-clear.pem", containers + "/zerEdidevIdu000001.pem"));
        QVERIFY(chmod(QFile::encodeName(containers + "/zerEdidevIdu000001.pem").constData(), 0644) == 0);
        const passwd* entry = getpwuid(uid_t(uid.toUInt()));
        const QString own = containers + QLatin1Char('/') + QString::fromUtf8(entry ? entry->pw_name : "");
        if (userDirectory == QLatin1String("foreign")) {
            // A directory named like the user but not theirs (made by root, closed to others).
            QVERIFY(entry);
            QVERIFY(QDir().mkpath(own));
            QVERIFY(QFile::copy(mPki + "/container-clear.pem", own + "/zerEdidevIdu000001.pem"));
            QVERIFY(chmod(QFile::encodeName(own).constData(), 0700) == 0);
        } else if (userDirectory == QLatin1String("closed")) {
            QVERIFY(entry);
            QVERIFY(QDir().mkpath(own));
            QVERIFY(chown(QFile::encodeName(own).constData(), entry->pw_uid, entry->pw_gid) == 0);
            QVERIFY(chmod(QFile::encodeName(own).constData(), 0500) == 0);
        }
        QVERIFY(testsupport::writeFile(ca + "/ca-bundle.crt", pki("root-ca.pem")));
        QVERIFY(testsupport::writeFile(base + "/root-ca.der", pki("root-ca.der")));
        QVERIFY(chmod(QFile::encodeName(base + "/root-ca.der").constData(), 0644) == 0);
        QVERIFY(chmod(QFile::encodeName(base).constData(), 0755) == 0);
        QVERIFY(chmod(QFile::encodeName(containers).constData(), 0755) == 0);
        QVERIFY(chmod(QFile::encodeName(ca).constData(), 0755) == 0);

        const testsupport::processResult r = testsupport::run(
            "setpriv", {"--reuid", uid, "--regid", uid, "--clear-groups", STORAGE_PROBE, containers, ca, command,
                        base + "/root-ca.der"});
        const QStringList left = userDirectory == QLatin1String("closed") ? QDir(own).entryList(QDir::Files) : QStringList();
        QDir(base).removeRecursively();
        QVERIFY2(r.finished && r.exitCode == 0, r.err.constData());
        QVERIFY2(left.isEmpty(), qPrintable(left.join(QLatin1Char(' '))));
        QCOMPARE(QString::fromUtf8(r.out).trimmed(), expected);
        if (!line.isEmpty())
            QVERIFY2(r.err.contains(line.toUtf8()), r.err.constData());
    }
};

QTEST_GUILESS_MAIN(testConventionalStorage)
#include "test_conventionalstorage.moc"
