#include "conventionalcertificatestorage.h"
#include "storagetestutil.h"

#include <QCryptographicHash>
#include <QSignalSpy>
#include <QSslKey>
#include <QTemporaryDir>

#include <pwd.h>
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

    void requestFailures()
    {
        auto storage = makeStorage();
        QSignalSpy generated(storage.get(), &certificateStorage::generatedRequest);
        storage->generateRequest("CN", "O", "OU", "RU", certificate::tKeyType(3), 256, {}, {}, QString(), false);
        QCOMPARE(generated.count(), 1);
        QVERIFY(generated.at(0).at(0).toByteArray().isEmpty());
        QVERIFY(int(generated.at(0).at(1).value<certificateStorage::certificateStorageError>()) != 0);
        QVERIFY(logged("Critical Only RSA supported at this moment."));
        QVERIFY(QDir(userContainers()).exists());
        QVERIFY(QDir(userContainers()).entryList(QDir::Files).isEmpty());
        QCOMPARE(mode(userContainers()), 0700);

        QVERIFY(QDir(mContainers).removeRecursively());
        storage->generateRequest("CN", "O", "OU", "RU", certificate::tKeyType(1), 1024, {}, {}, QString(), false);
        QCOMPARE(int(generated.at(1).at(1).value<certificateStorage::certificateStorageError>()), 2);
        QVERIFY(logged("Critical Certificate request can't be created. Containers directory doesn't exist."));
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

    // Other users: one without a password entry, and one the directories are not open to.
    void otherUsers_data()
    {
        QTest::addColumn<QString>("uid");
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("line");

        QTest::newRow("no login: no scan of the shared root")
            << "4242" << "sync" << "sync=0 registered=0" << "";
        QTest::newRow("no login: no container in the shared root")
            << "4242" << "request" << "request=2" << "Certificate request can't be created. Unable to create containers sub directory for user.";
        QTest::newRow("no login: no write to the system CA bundle")
            << "4242" << "installca" << "installca=2" << "Couldn't install CA certificate. Unable to create CA sub directory for user.";
        QTest::newRow("no login: no certificate into the shared root")
            << "4242" << "install" << "install=2" << "Couldn't install certificate. Unable to create containers sub directory for user.";
        QTest::newRow("no login: no PKCS#12 import into the shared root")
            << "4242" << "pfx" << "pfx=2" << "Couldn't install certificate. Unable to create containers sub directory for user.";
        QTest::newRow("root-owned roots: no directory of one's own")
            << "65534" << "request" << "request=2" << "Certificate request can't be created. Unable to create containers sub directory for user.";
        QTest::newRow("another user's directory")
            << "65534" << "sync" << "sync=0 registered=0" << "";
    }

    void otherUsers()
    {
        QFETCH(QString, uid);
        QFETCH(QString, command);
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
        if (command == QLatin1String("sync") && uid == QLatin1String("65534")) {
            // A directory named like the user but not theirs (made by root, closed to others).
            QVERIFY(QDir().mkpath(containers + "/nobody"));
            QVERIFY(QFile::copy(mPki + "/container-clear.pem", containers + "/nobody/zerEdidevIdu000001.pem"));
            QVERIFY(chmod(QFile::encodeName(containers + "/nobody").constData(), 0700) == 0);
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
        QDir(base).removeRecursively();
        QVERIFY2(r.finished && r.exitCode == 0, r.err.constData());
        QCOMPARE(QString::fromUtf8(r.out).trimmed(), expected);
        if (!line.isEmpty())
            QVERIFY2(r.err.contains(line.toUtf8()), r.err.constData());
    }
};

QTEST_GUILESS_MAIN(testConventionalStorage)
#include "test_conventionalstorage.moc"
