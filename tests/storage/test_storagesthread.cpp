/*
 * Runs the application's certificate storages thread against fixture files at fixed system paths
 * inside a private namespace, on a host where the CSP provider is absent. The models are attached
 * to the thread before start(), and the test waits for the single storagesReady signal. It then
 * checks the log lines, the model row counts and getCaCertificates(). It also checks that late
 * first-sync notices and stop() emit nothing more. Building with STORAGES_WITHOUT_ROOTS switches
 * both the fixtures and the expected results to the empty case.
 */
#include "certificatestoragesthread.h"
#include "certificaterevocationlistsmodel.h"
#include "storagetestutil.h"

#include <QSignalSpy>

#include <pwd.h>
#include <unistd.h>

using storagetest::logged;

namespace {

// A revocation list model with no rows and two columns, so the thread has a CRL model to fill
// without the test building a real one.
class crlModel : public certificateRevocationListsModel {
public:
    int rowCount(const QModelIndex& = QModelIndex()) const override { return 0; }
    int columnCount(const QModelIndex& = QModelIndex()) const override { return 2; }
    QVariant data(const QModelIndex&, int) const override { return {}; }
};

}

// The storages thread as the application runs it, on the product's own paths inside a
// private namespace, on a host without the vendor's provider.
class testStoragesThread : public QObject {
    Q_OBJECT

    storagetest::listModel mCaModel;
    storagetest::listModel mIntermediateModel;
    storagetest::listModel mPersonalModel;
    crlModel mCrlModel;

private slots:
    void initTestCase()
    {
        QVERIFY(testsupport::inPrivateNamespace());
        storagetest::captureLog();
#ifndef STORAGES_WITHOUT_ROOTS
        const QString pki = QStringLiteral("/tmp/pki");
        const QString failure = storagetest::makePki(pki);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        // The container directory is per login name of the effective user, so the personal
        // container copied below belongs to whoever runs the test.
        const QString login = QString::fromUtf8(getpwuid(geteuid())->pw_name);
        const QString containers = QStringLiteral("/var/opt/tslkkavri/containers/") + login;
        QVERIFY(QDir().mkpath(containers));
        QVERIFY(QFile::copy(pki + "/container-clear.pem", containers + "/zerEdidevIdu000001.pem"));
        QVERIFY(QDir().mkpath("/var/opt/tslkkavri/CA"));
        QVERIFY(testsupport::writeFile("/var/opt/tslkkavri/CA/ca-bundle.crt",
                                       testsupport::readFile(pki + "/root-ca.pem") +
                                           testsupport::readFile(pki + "/client-expired.pem")));
        QVERIFY(testsupport::writeFile("/var/opt/tslkkavri/CA/int-bundle.crt", testsupport::readFile(pki + "/int-ca.pem")));
        mExpectedCa = {QSslCertificate(testsupport::readFile(pki + "/root-ca.der"), QSsl::Der),
                       QSslCertificate(testsupport::readFile(pki + "/int-ca.der"), QSsl::Der)};
#endif
    }

    void runsTheFileStorage()
    {
        certificateStoragesThread* thread = certificateStoragesThread::globalInstance();
        QVERIFY(thread);
        QCOMPARE(certificateStoragesThread::globalInstance(), thread);
        // The models are set before start(), because the thread fills them while it starts.
        thread->mCaCertificatesModel = &mCaModel;
        thread->mIntermediateCaCertificatesModel = &mIntermediateModel;
        thread->mCrlsModel = &mCrlModel;
        thread->mCertificatesModel = &mPersonalModel;
        QSignalSpy ready(thread, &certificateStoragesThread::storagesReady);
        thread->start();

        // Waits up to 10 s for the first storagesReady, then 500 ms more, so that a second
        // emission would show up in the count.
        QVERIFY(QTest::qWaitFor([&] { return ready.count() == 1; }, 10000));
        QTest::qWait(500);
        QCOMPARE(ready.count(), 1);
        QVERIFY(logged("Critical GetLastError not functional. CSP support disabled."));
        QVERIFY(logged("Debug Certificates storages thread staring"));
        QVERIFY(logged("Debug Certificates storages thread started"));
        QVERIFY(logged("Debug All local certificates storages operational"));
        // No CSP provider is installed here, so CSP storage, the provider and the global CSP
        // storage must all be absent.
        QVERIFY(!certificateStoragesThread::isCSPBasedStorage());
        QVERIFY(!certificateStoragesThread::isTesselinkProviderAvailable());
        QVERIFY(!certificateStoragesThread::globalCSPCertificateStorage());

#ifdef STORAGES_WITHOUT_ROOTS
        QCOMPARE(mPersonalModel.rowCount(), 0);
        QVERIFY(thread->getCaCertificates().isEmpty());
        QVERIFY(QDir("/var/opt").entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
#else
        QCOMPARE(mPersonalModel.rowCount(), 1);
        QCOMPARE(mCaModel.rowCount(), 2);
        QCOMPARE(mIntermediateModel.rowCount(), 1);
        // The expired CA certificate is known but not trusted.
        QCOMPARE(thread->getCaCertificates(), mExpectedCa);
        // With the intermediate model detached, getCaCertificates() returns only the root entry
        // (mExpectedCa.mid(0, 1)), so the intermediate certificate comes from that model alone.
        thread->mIntermediateCaCertificatesModel = nullptr;
        QCOMPARE(thread->getCaCertificates(), mExpectedCa.mid(0, 1));
#endif

        // A first-sync notice that arrives after the storages were announced (one already
        // queued behind the first, or from a later pass) announces nothing again.
        QVERIFY(QMetaObject::invokeMethod(thread, "onFirstSync"));
        // The queued call runs only once the event loop turns, which the 100 ms wait below allows.
        QVERIFY(QMetaObject::invokeMethod(thread, "onFirstSync", Qt::QueuedConnection));
        QTest::qWait(100);
        QCOMPARE(ready.count(), 1);

        thread->stop();
        // stop() returns only after the thread has finished, so no wait is needed before checking.
        QVERIFY(thread->isFinished());
        QVERIFY(logged("Debug Certificates storages thread stopping"));
        QVERIFY(logged("Debug Certificates storages thread stopped"));
        QCOMPARE(ready.count(), 1);
    }

private:
    // Filled by initTestCase() only in the build with roots: the root certificate first, then the
    // intermediate.
    QList<QSslCertificate> mExpectedCa;
};

CC_TEST_MAIN_NAMESPACED(testStoragesThread)
#include "test_storagesthread.moc"
