// The provider storage's operations against the stand-in provider, in this process, checked
// on what it announces and on the stand-in's state directory and call trace.

#include "certificatesmodel.h"
#include "cryptoapi.h"
#include "cspcertificatestorage.h"
#include "providerfixture.h"
#include "vpnsession.h"

#include <QCryptographicHash>
#include <QSignalSpy>
#include <QtTest>

#include <unistd.h>

using namespace testsupport;

namespace {

// Directory that make-pki.sh fills in initTestCase; caAndCrls, caInstallation, enrolment and
// pkcs12 read certificates, keys, CRLs and PKCS#12 files from it by fixed file names.
const QString kPki = QStringLiteral("/tmp/pki");
// Scratch directory created in initTestCase. It holds what makeGostCertificate writes, the
// enrolment requests and issued certificates, the GOST PKCS#12 file and the session-id input.
const QString kWork = QStringLiteral("/tmp/work");

// Guards gLog, because Qt may call the message handler from any thread that logs.
QMutex gLogLock;
// Every message since the last clearLog. Each is prefixed "Critical " for QtCriticalMsg and "Other
// " for every other type, so warnings and debug output look alike; tests match whole lines or
// prefixes of these strings.
QStringList gLog;
// The handler that was active before collect was installed, or null; collect forwards to it.
QtMessageHandler gPreviousHandler = nullptr;

// Installed as the Qt message handler in initTestCase. It records each message and then forwards
// it, so the usual test output is kept.
void collect(QtMsgType aType, const QMessageLogContext& aContext, const QString& aMessage)
{
    {
        // The lock lives only in this inner block, so it is already released when the previous
        // handler runs.
        QMutexLocker guard(&gLogLock);
        // For example, qCritical() << "x" is stored as "Critical x", while qWarning() << "x"
        // becomes "Other x".
        gLog.append((aType == QtCriticalMsg ? QStringLiteral("Critical ") : QStringLiteral("Other ")) + aMessage);
    }
    if (gPreviousHandler)
        gPreviousHandler(aType, aContext, aMessage);
}

// Exact match against a whole recorded line, prefix included.
bool logged(const QString& aLine)
{
    QMutexLocker guard(&gLogLock);
    return gLog.contains(aLine);
}

// Prefix match, for messages whose tail varies, such as an error code or a digest.
bool loggedStart(const QString& aStart)
{
    QMutexLocker guard(&gLogLock);
    for (const QString& line : qAsConst(gLog))
        if (line.startsWith(aStart))
            return true;
    return false;
}

// Whole log as one text, used as the failure message of QVERIFY2 and for the CC_CSP_DUMP copy.
QString logText()
{
    QMutexLocker guard(&gLogLock);
    return gLog.join(QLatin1Char('\n'));
}

void clearLog()
{
    QMutexLocker guard(&gLogLock);
    gLog.clear();
}

// Smallest concrete model the tests can connect to the storage. rowCount reports the rows
// certificatesModel keeps in mCertificateRows, so registrations and deregistrations can be
// counted; data returns nothing because no view reads it.
class listModel : public certificatesModel
{
public:
    int rowCount(const QModelIndex& = QModelIndex()) const override { return int(mCertificateRows.size()); }
    int columnCount(const QModelIndex& = QModelIndex()) const override { return 3; }
    QVariant data(const QModelIndex&, int) const override { return {}; }
};

// Runs openssl with a 60 second timeout. When aOut is given it receives stdout followed by stderr,
// even on failure. Returns false on a timeout or a non-zero exit, after a warning that names the
// arguments.
bool openssl(const QStringList& aArgs, QByteArray* aOut = nullptr)
{
    const processResult r = run(QStringLiteral("openssl"), aArgs, {}, 60000);
    if (aOut)
        *aOut = r.out + r.err;
    if (!r.finished || r.exitCode != 0) {
        qWarning().noquote() << "openssl" << aArgs.join(QLatin1Char(' ')) << "failed:" << r.err;
        return false;
    }
    return true;
}

// A self-signed GOST R 34.10-2012 certificate and its key, as kWork/<name>.{pem,der,key}.
bool makeGostCertificate(const QString& aName, int aBits, const QString& aCommonName)
{
    // Each of the three openssl steps runs only if the one before it succeeded, because they are
    // chained with &&. The key, then the PEM certificate, then its DER form share this base path.
    const QString base = kWork + QLatin1Char('/') + aName;
    // aBits picks both the key algorithm and the digest: 256 gives gost2012_256 with
    // -md_gost12_256, and 512 gives gost2012_512 with -md_gost12_512.
    const QString bits = QString::number(aBits);
    return openssl({QStringLiteral("genpkey"), QStringLiteral("-engine"), QStringLiteral("gost"), QStringLiteral("-algorithm"),
                    QStringLiteral("gost2012_") + bits, QStringLiteral("-pkeyopt"), QStringLiteral("paramset:A"),
                    QStringLiteral("-out"), base + QStringLiteral(".key")})
           && openssl({QStringLiteral("req"), QStringLiteral("-engine"), QStringLiteral("gost"), QStringLiteral("-new"),
                       QStringLiteral("-x509"), QStringLiteral("-key"), base + QStringLiteral(".key"),
                       QStringLiteral("-md_gost12_") + bits, QStringLiteral("-days"), QStringLiteral("30"),
                       QStringLiteral("-subj"), QStringLiteral("/C=RU/O=Test PKI/CN=") + aCommonName, QStringLiteral("-out"),
                       base + QStringLiteral(".pem")})
           && openssl({QStringLiteral("x509"), QStringLiteral("-in"), base + QStringLiteral(".pem"), QStringLiteral("-outform"),
                       QStringLiteral("DER"), QStringLiteral("-out"), base + QStringLiteral(".der")});
}

QByteArray sha1Of(const QString& aDerFile)
{
    return QCryptographicHash::hash(readFile(aDerFile), QCryptographicHash::Sha1);
}

// Runs the provider fixture's tool and reports failure the same way openssl does.
bool tool(const QStringList& aArgs)
{
    const processResult r = providerfixture::tool(aArgs);
    if (!r.finished || r.exitCode != 0) {
        qWarning().noquote() << "provider-tool" << aArgs.join(QLatin1Char(' ')) << "failed:" << r.err;
        return false;
    }
    return true;
}

// A fault for the (1 + aAhead)-th call of aFunction from now on: the stand-in counts calls
// afresh from the moment its fault table changes.
QByteArray fault(const QString& aFunction, int aAhead, const QByteArray& aCode)
{
    // fault("CertOpenStore", 0, "0x5") gives "CertOpenStore 1 0x5\n", so the next call fails with
    // 0x5; an aAhead of 4 writes 5, so four calls succeed first. Only one line is ever written,
    // and writeFaults(QByteArray()) empties the table again.
    return aFunction.toLatin1() + ' ' + QByteArray::number(1 + aAhead) + ' ' + aCode + '\n';
}

// Trace length taken at the end of init. The trace counters below look only at calls made after
// it, which means only those of the current test function or data row.
int gTraceStart = 0;

// Counts traced calls of aFunction since gTraceStart whose result is non-zero. A zero result
// counts as a failed call and is not counted.
int succeeded(const QString& aFunction)
{
    int count = 0;
    for (const QJsonObject& call : providerfixture::tracedCalls(aFunction, gTraceStart))
        if (call.value(QStringLiteral("result")).toDouble() != 0)
            ++count;
    return count;
}

// Returns the first certificate in digest order whose first common name is aCommonName. Returns a
// null sharedCertificate when none matches, which callers test with QVERIFY or isNull.
sharedCertificate registeredWithCn(const QMap<QByteArray, sharedCertificate>& aMap, const QString& aCommonName)
{
    for (const sharedCertificate& cert : aMap)
        if (cert->subjectInfo(QSslCertificate::CommonName).value(0) == aCommonName)
            return cert;
    return {};
}

// Number of .der files the provider keeps for a user store in its state directory, taken as the
// number of certificates in that store. A store directory that does not exist counts as 0.
int storeEntries(const QString& aStore)
{
    return int(QDir(providerfixture::stateDir() + QStringLiteral("/stores/user/") + aStore)
                   .entryList({QStringLiteral("*.der")}, QDir::Files)
                   .size());
}

} // namespace

// The session's own hook for tests: the session id taken through the provider.
class tst_vpnSession
{
public:
    // Sets vpnSession's static override so computeSessionId goes through the provider. Nothing in
    // this program sets it back.
    static void takeSessionIdThroughProvider() { vpnSession::mSessionIdProviderOverride = true; }
};

// Each test function starts from the provider state that init resets and builds its own storage.
// cleanup deletes the storage and fails the test if the provider traced any misuse.
class TestCspStorage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void sync();
    void caAndCrls();
    void caInstallation_data();
    void caInstallation();
    void caching();
    void deletion();
    void enrolment();
    void pkcs12_data();
    void pkcs12();
    void sessionId();

private:
    void buildStorage();
    void checkReleased();

    // Created by buildStorage and owned by the test. cleanup deletes it and sets it back to null.
    cspCertificateStorage* mStorage = nullptr;
};

void TestCspStorage::initTestCase()
{
    // A QSKIP in initTestCase skips every test function, so the whole program is skipped outside a
    // private mount namespace.
    if (!inPrivateNamespace())
        QSKIP("needs root for a private mount namespace");
    // Installed before anything else logs, so the provider discovery messages are captured.
    gPreviousHandler = qInstallMessageHandler(collect);
    // make-pki.sh builds the test PKI into kPki, with a two minute timeout; its stderr becomes the
    // failure message.
    const processResult pki = run(QStringLiteral("bash"), {sourceDir() + QStringLiteral("/tests/pki/make-pki.sh"), kPki}, {},
                                  120000);
    QVERIFY2(pki.finished && pki.exitCode == 0, pki.err.constData());
    QVERIFY(QDir().mkpath(kWork));
    // install returns an empty string on success and the error text otherwise, which becomes the
    // failure message.
    const QString installed = providerfixture::install();
    QVERIFY2(installed.isEmpty(), qPrintable(installed));
    // Done once for the whole program, after install.
    providerfixture::exportEnvironment();
}

void TestCspStorage::cleanupTestCase()
{
    providerfixture::uninstall();
}

void TestCspStorage::init()
{
    // Provider state, fault table and the tool's "init" are reset in this order. The trace start
    // and the log are taken only after them, so the setup's own calls and messages count for
    // nothing.
    QVERIFY(providerfixture::resetState(true));
    QVERIFY(providerfixture::writeFaults(QByteArray()));
    QVERIFY(tool({QStringLiteral("init")}));
    gTraceStart = providerfixture::traceLength();
    clearLog();
}

void TestCspStorage::cleanup()
{
    // For a look at what the provider was asked: CC_CSP_DUMP=<directory outside /tmp>.
    const QString dump = qEnvironmentVariable("CC_CSP_DUMP");
    if (!dump.isEmpty()) {
        const QString name = QString::fromLatin1(QTest::currentTestFunction());
        QFile::remove(dump + QLatin1Char('/') + name + QStringLiteral(".trace"));
        QDir(dump + QLatin1Char('/') + name + QStringLiteral(".state")).removeRecursively();
        QFile::copy(providerfixture::traceFile(), dump + QLatin1Char('/') + name + QStringLiteral(".trace"));
        writeFile(dump + QLatin1Char('/') + name + QStringLiteral(".log"), logText().toUtf8());
        run(QStringLiteral("cp"), {QStringLiteral("-r"), providerfixture::stateDir(), dump + QLatin1Char('/') + name + QStringLiteral(".state")});
    }
    // The storage is deleted before the misuse check, so anything it does with the provider while
    // being destroyed is also checked.
    delete mStorage;
    mStorage = nullptr;
    // Any traced "standin.misuse" entry since gTraceStart fails the test, with the log as the
    // message.
    QVERIFY2(providerfixture::tracedCalls(QStringLiteral("standin.misuse"), gTraceStart).isEmpty(), qPrintable(logText()));
}

void TestCspStorage::buildStorage()
{
    // The constructor looks for the provider and logs the line with the provider and its version.
    // The test fails at once if that exact line is missing.
    mStorage = new cspCertificateStorage(false);
    QVERIFY2(logged(QStringLiteral("Other Found Tesselink CSP v5.0.12000")), qPrintable(logText()));
    // This test program has no GOST TLS backend to switch to; what is tested here comes after.
    mStorage->mGostProviderPresent = true;
}

// Every handle the storage took from the provider went back.
void TestCspStorage::checkReleased()
{
    // Successful CryptAcquireContextA calls that must each be matched by a CryptReleaseContext.
    int acquired = 0;
    for (const QJsonObject& call : providerfixture::tracedCalls(QStringLiteral("CryptAcquireContextA"), gTraceStart)) {
        const QJsonObject args = call.value(QStringLiteral("arguments")).toObject();
        // Calls whose flags carry 0x10 are treated as container deletions and left out of the
        // count.
        const bool deletion = (qint64(args.value(QStringLiteral("flags")).toDouble()) & 0x10) != 0;
        if (call.value(QStringLiteral("result")).toDouble() != 0 && !deletion)
            ++acquired;
    }
    // Counts must be equal, so releasing too often fails as well as leaking.
    QCOMPARE(succeeded(QStringLiteral("CryptReleaseContext")), acquired);
    // Store handles come from CertOpenStore or PFXImportCertStore, and both kinds are closed with
    // CertCloseStore.
    QCOMPARE(succeeded(QStringLiteral("CertCloseStore")), succeeded(QStringLiteral("CertOpenStore"))
                                                               + succeeded(QStringLiteral("PFXImportCertStore")));
    // Key handles come from CryptGetUserKey or CryptGenKey, and both kinds are destroyed with
    // CryptDestroyKey.
    QCOMPARE(succeeded(QStringLiteral("CryptDestroyKey")),
             succeeded(QStringLiteral("CryptGetUserKey")) + succeeded(QStringLiteral("CryptGenKey")));
    // Every created hash must be destroyed.
    QCOMPARE(succeeded(QStringLiteral("CryptDestroyHash")), succeeded(QStringLiteral("CryptCreateHash")));
}

// Containers on several readers (one without containers, one that cannot be read, two with
// a container of the same name) and "My" with container links, into the certificate model.
void TestCspStorage::sync()
{
    // Three 256-bit certificates and one 512-bit one for the container on the TOKEN reader.
    QVERIFY(makeGostCertificate(QStringLiteral("alpha"), 256, QStringLiteral("Alpha")));
    QVERIFY(makeGostCertificate(QStringLiteral("beta"), 256, QStringLiteral("Beta")));
    QVERIFY(makeGostCertificate(QStringLiteral("token"), 512, QStringLiteral("Token Alpha")));
    QVERIFY(makeGostCertificate(QStringLiteral("gamma"), 256, QStringLiteral("Gamma")));
    const QString w = kWork + QLatin1Char('/');
    // Three readers besides HDIMAGE. Containers made without --reader land on HDIMAGE, as alpha's
    // fully qualified name shows. EMPTY never gets a container, and BROKEN is made unreadable by
    // the fault written just before the first sync.
    QVERIFY(tool({"add-reader", "--name", "TOKEN", "--display", "Токен", "--media", "TOKEN-1"}));
    QVERIFY(tool({"add-reader", "--name", "EMPTY", "--display", "Пусто", "--media", "EMPTY-1"}));
    QVERIFY(tool({"add-reader", "--name", "BROKEN", "--display", "Сломан", "--media", "BROKEN-1"}));
    // alpha and beta hold their own certificates, and only beta has a PIN. The TOKEN container
    // reuses the name alpha with type 81. gamma holds only a key, and its certificate reaches the
    // storage through "My", linked to the container with provider type 80.
    QVERIFY(tool({"create-container", "--name", "alpha", "--key-file", w + "alpha.key", "--cert", w + "alpha.der"}));
    QVERIFY(tool({"create-container", "--name", "beta", "--key-file", w + "beta.key", "--cert", w + "beta.der", "--pin",
                  "1234"}));
    QVERIFY(tool({"create-container", "--name", "alpha", "--reader", "TOKEN", "--type", "81", "--key-file", w + "token.key",
                  "--cert", w + "token.der"}));
    QVERIFY(tool({"create-container", "--name", "gamma", "--key-file", w + "gamma.key"}));
    QVERIFY(tool({"add-cert", "--store", "My", "--cert", w + "gamma.der", "--container", "gamma", "--provider-type", "80",
                  "--link-key-pair", "1"}));

    buildStorage();
    listModel model;
    connect(mStorage, &certificateStorage::registerCertificate, &model, &certificatesModel::registerCertificate);
    connect(mStorage, &certificateStorage::deregisterCertificate, &model, &certificatesModel::deregisterCertificate);
    QSignalSpy synced(mStorage, &certificateStorage::synced);

    // The readers' contexts: one to list them, then HDIMAGE, TOKEN, EMPTY, BROKEN.
    QVERIFY(providerfixture::writeFaults(fault(QStringLiteral("CryptAcquireContextA"), 4, "0x80100004")));
    // The fault counts ahead 4, so the fifth context acquisition fails. sync still returns true
    // and emits synced once: the failing reader is logged as critical and skipped.
    QVERIFY(mStorage->sync());
    QCOMPARE(synced.count(), 1);
    QVERIFY2(logged(QStringLiteral("Critical Can't sync certificates with '\\\\.\\BROKEN' media. Unable to iterate across "
                                   "available containers. A cryptcontext can't be acquired (0x80100004).")),
             qPrintable(logText()));
    // A reader without containers is not an error and logs nothing critical.
    QVERIFY(!loggedStart(QStringLiteral("Critical Can't sync certificates with '\\\\.\\EMPTY'")));

    // Four certificates: alpha, beta and the token certificate from containers, and gamma from
    // "My".
    QCOMPARE(mStorage->mCertificates.size(), 4);
    const sharedCertificate alpha = registeredWithCn(mStorage->mCertificates, QStringLiteral("Alpha"));
    const sharedCertificate beta = registeredWithCn(mStorage->mCertificates, QStringLiteral("Beta"));
    const sharedCertificate token = registeredWithCn(mStorage->mCertificates, QStringLiteral("Token Alpha"));
    const sharedCertificate gamma = registeredWithCn(mStorage->mCertificates, QStringLiteral("Gamma"));
    QVERIFY(alpha && beta && token && gamma);
    // The two containers named "alpha" are both kept, under their fully qualified names.
    QCOMPARE(alpha->mContainerName, QByteArray("\\\\.\\HDIMAGE\\alpha"));
    // Because it shares the name alpha, the token certificate is also kept under its fully
    // qualified name. Its non-zero provider type comes from the container's type 81.
    QCOMPARE(token->mContainerName, QByteArray("\\\\.\\TOKEN\\alpha"));
    QVERIFY(token->mProviderType != 0);
    QCOMPARE(alpha->mOrigin, QStringLiteral("container://\\\\.\\HDIMAGE\\alpha"));
    // beta, the only container with a PIN, differs from alpha only by bit 0x04 of its flags.
    QCOMPARE(alpha->mFlags, quint8(0x0A));
    QCOMPARE(beta->mFlags, quint8(0x0E));
    // A unique name keeps its short form in mContainerName, while the fully qualified form is
    // stored separately; compare the two "alpha" containers above.
    QCOMPARE(beta->mContainerName, QByteArray("beta"));
    QCOMPARE(beta->mContainerFullyQualifiedName, QByteArray("\\\\.\\HDIMAGE\\beta"));
    // beta's key algorithm OID and key spec as read from its container.
    QCOMPARE(beta->mKeyAlgorithmOid, QStringLiteral("1.2.643.7.1.1.1.1"));
    QCOMPARE(beta->mKeySpec, 1u);
    QCOMPARE(gamma->mStoreName, QStringLiteral("My"));
    QCOMPARE(gamma->mContainerName, QByteArray("gamma"));
    QCOMPARE(gamma->mOrigin, QStringLiteral("store://My/") + QString::fromLatin1(sha1Of(w + "gamma.der").toHex()));
    QCOMPARE(gamma->mProviderType, 80u);

    // What the console's certificate selection finds.
    QCOMPARE(model.rowCount(), 4);
    // Lookups by common name, by SHA-1 and by container path each find exactly one certificate.
    QString cn = QStringLiteral("Beta");
    QCOMPARE(model.findCertificatesByCommonName(cn), QSet<sharedCertificate>{beta});
    QByteArray digest = sha1Of(w + "gamma.der");
    QCOMPARE(model.findCertificatesBySHA1(digest), QSet<sharedCertificate>{gamma});
    QString path = QStringLiteral("beta");
    QCOMPARE(model.findCertificatesByContainerPath(path), QSet<sharedCertificate>{beta});
    // The fully qualified path tells the token certificate apart from alpha, although both
    // containers are named alpha.
    path = QStringLiteral("\\\\.\\TOKEN\\alpha");
    QCOMPARE(model.findCertificatesByContainerPath(path), QSet<sharedCertificate>{token});

    // A run without changes announces nothing.
    QSignalSpy registered(mStorage, &certificateStorage::registerCertificate);
    QSignalSpy deregistered(mStorage, &certificateStorage::deregisterCertificate);
    // With the fault table empty, BROKEN can be read, but it holds no containers, so the second
    // run must announce nothing.
    QVERIFY(providerfixture::writeFaults(QByteArray()));
    QVERIFY(mStorage->sync());
    QCOMPARE(registered.count(), 0);
    QCOMPARE(deregistered.count(), 0);

    // A container that goes away takes its certificate; so does a store entry.
    QVERIFY(tool({"delete-container", "--container", "beta"}));
    // gamma leaves "My" by its hex digest, while beta's container was deleted just before.
    QVERIFY(tool({"remove-cert", "--store", "My", "--sha1", QString::fromLatin1(digest.toHex())}));
    QVERIFY(mStorage->sync());
    // One deregistration each for beta and gamma, leaving two rows. gamma's digest is no longer a
    // key of the storage's map.
    QCOMPARE(deregistered.count(), 2);
    QCOMPARE(model.rowCount(), 2);
    QVERIFY(!mStorage->mCertificates.contains(digest));
    // One synced emission for each of the three sync calls.
    QCOMPARE(synced.count(), 3);
    checkReleased();
}

void TestCspStorage::caAndCrls()
{
    // The root CA goes into ROOT and the intermediate into CA. crl-current is put into both CACHE
    // and CA, and crl-root only into CACHE.
    QVERIFY(tool({"add-cert", "--store", "ROOT", "--cert", kPki + "/root-ca.pem"}));
    QVERIFY(tool({"add-cert", "--store", "CA", "--cert", kPki + "/int-ca.pem"}));
    QVERIFY(tool({"add-crl", "--store", "CACHE", "--crl", kPki + "/crl-current.pem"}));
    QVERIFY(tool({"add-crl", "--store", "CA", "--crl", kPki + "/crl-current.pem"}));
    QVERIFY(tool({"add-crl", "--store", "CACHE", "--crl", kPki + "/crl-root.pem"}));
    buildStorage();
    QSignalSpy roots(mStorage, &certificateStorage::registerCaCertificate);
    QSignalSpy intermediates(mStorage, &certificateStorage::registerIntermediateCaCertificate);
    QSignalSpy crls(mStorage, &certificateStorage::registerCertificateRevocationList);
    QSignalSpy rootsGone(mStorage, &certificateStorage::deregisterCaCertificate);
    QSignalSpy crlsGone(mStorage, &certificateStorage::deregisterCertificateRevocationList);

    // syncCA announces one root and one intermediate.
    QVERIFY(mStorage->syncCA());
    QCOMPARE(roots.count(), 1);
    QCOMPARE(intermediates.count(), 1);
    // The root is keyed by the SHA-1 of its DER form, and its origin names the ROOT store.
    const QByteArray rootDigest = sha1Of(kPki + "/root-ca.der");
    const sharedCertificate root = mStorage->mCaCertificates.value(rootDigest);
    QVERIFY(root);
    QCOMPARE(root->mOrigin, QStringLiteral("store://ROOT/") + QString::fromLatin1(rootDigest.toHex()));
    QCOMPARE(root->mFlags & 0x08, 0x08);
    QCOMPARE(root->mState, quint8(certificate::StateValid));

    // Only two registrations although crl-current sits in two stores, so each CRL is registered
    // once. The origin checked below shows the CA copy is the one kept.
    QVERIFY(mStorage->syncCRL());
    QCOMPARE(crls.count(), 2);
    const QByteArray crlDigest = QCryptographicHash::hash(readFile(kPki + "/crl-current.der"), QCryptographicHash::Sha1);
    QVERIFY(mStorage->mCrls.contains(crlDigest));
    QCOMPARE(mStorage->mCrls.value(crlDigest)->mOrigin, QStringLiteral("store://CA/") + QString::fromLatin1(crlDigest.toHex()));

    // "CACHE" that cannot be opened: the run ends at once and changes nothing.
    QVERIFY(providerfixture::writeFaults(fault(QStringLiteral("CertOpenStore"), 0, "0x5")));
    // The fault hits the first store syncCRL opens, which the log names as CACHE. syncCRL then
    // returns false, deregisters nothing, and both CRLs stay held.
    QVERIFY(!mStorage->syncCRL());
    QVERIFY(logged(QStringLiteral("Critical Can't open certificate store (CACHE). CertOpenStore() failed (0x5).")));
    QCOMPARE(crlsGone.count(), 0);
    QCOMPARE(mStorage->mCrls.size(), 2);

    // "ROOT" that cannot be read counts as empty.
    QVERIFY(providerfixture::writeFaults(fault(QStringLiteral("CertOpenStore"), 0, "0x5")));
    // A failure to open ROOT makes syncCA treat ROOT as empty but still return true. The root is
    // deregistered and a line starting with the "CRTx" text is logged.
    QVERIFY(mStorage->syncCA());
    QVERIFY(logged(QStringLiteral("Critical Can't get certificates from store (ROOT). CertOpenStore() failed (0x5).")));
    QCOMPARE(rootsGone.count(), 1);
    QVERIFY(loggedStart(QStringLiteral("Other Deregistered CA certificate CRTx")));
    // With the fault gone, the next syncCA registers the root again, bringing the count to two.
    QVERIFY(providerfixture::writeFaults(QByteArray()));
    QVERIFY(mStorage->syncCA());
    QCOMPARE(roots.count(), 2);
    checkReleased();
}

void TestCspStorage::caInstallation_data()
{
    // Columns: the file under kPki to install; whether it goes to the intermediate (CA) store or
    // to ROOT; an optional function to fail with its code; the expected error value from
    // installedCertificate; and the expected start of the log line.
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("intermediate");
    QTest::addColumn<QByteArray>("faultFunction");
    QTest::addColumn<QByteArray>("faultCode");
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("line");

    // Error 0 is success. The error values are compared after a cast to certificateStorageError.
    QTest::newRow("root") << "root-ca.der" << false << QByteArray() << QByteArray() << 0
                          << "Other Given certificate added to store (ROOT).";
    QTest::newRow("intermediate") << "int-ca.der" << true << QByteArray() << QByteArray() << 0
                                  << "Other Given certificate added to store (CA).";
    // Fails with 3 because caInstallation puts gost2012-256 into ROOT before each row.
    QTest::newRow("already there") << "gost2012-256.der" << false << QByteArray() << QByteArray() << 3
                                   << "Critical Can't save certificate into store. Certificate already installed.";
    // A key file is no certificate, so creating the context fails. The code in the log varies, so
    // the expected line stops at "(0x".
    QTest::newRow("not a certificate") << "root-ca.key" << false << QByteArray() << QByteArray() << 8
                                       << "Critical Given certificate can't be added to store (ROOT). A certificate context "
                                          "can't be created. CertCreateCertificateContext() failed (0x";
    // The intermediate flag makes the failing store "CA" here.
    QTest::newRow("store unusable") << "root-ca.der" << true << QByteArray("CertOpenStore") << QByteArray("0x5") << 2
                                    << "Critical Given certificate can't be added to store (CA). Can't open certificate "
                                       "store. CertOpenStore() failed (0x5).";
    // The provider code 0x80070005 maps to error 1 with "Insufficient rights". Any other code from
    // the same call gives 8 and is logged as it is.
    QTest::newRow("no rights") << "root-ca.der" << false << QByteArray("CertAddCertificateContextToStore")
                               << QByteArray("0x80070005") << 1 << "Critical Can't save certificate into store. Insufficient rights.";
    QTest::newRow("other failure") << "root-ca.der" << false << QByteArray("CertAddCertificateContextToStore")
                                   << QByteArray("0x80090020") << 8
                                   << "Critical Can't save certificate into store. CertAddCertificateContextToStore() failed "
                                      "(0x80090020).";
}

void TestCspStorage::caInstallation()
{
    QFETCH(QString, file);
    QFETCH(bool, intermediate);
    QFETCH(QByteArray, faultFunction);
    QFETCH(QByteArray, faultCode);
    QFETCH(int, error);
    QFETCH(QString, line);

    // gost2012-256 sits in ROOT before every row, so that the "already there" row has something to
    // collide with.
    QVERIFY(tool({"add-cert", "--store", "ROOT", "--cert", kPki + "/gost2012-256.pem"}));
    buildStorage();
    QVERIFY(mStorage->syncCA());
    // Total of root and intermediate certificates after syncCA, taken before the install.
    const int before = mStorage->mCaCertificates.size() + mStorage->mIntermediateCaCertificates.size();
    // The fault is armed after syncCA, so it hits the first matching call made by the install
    // itself.
    if (!faultFunction.isEmpty())
        QVERIFY(providerfixture::writeFaults(fault(QString::fromLatin1(faultFunction), 0, faultCode)));
    QSignalSpy installed(mStorage, &certificateStorage::installedCertificate);
    const QByteArray der = readFile(kPki + QLatin1Char('/') + file);
    // The install emits installedCertificate before it returns; the spy is read right after the
    // call.
    if (intermediate)
        mStorage->installIntermediateCaCertificate(der);
    else
        mStorage->installCaCertificate(der);
    QCOMPARE(installed.count(), 1);
    // The signal carries the exact bytes that were given, then the error value.
    QCOMPARE(installed.at(0).at(0).toByteArray(), der);
    QCOMPARE(installed.at(0).at(1).value<certificateStorage::certificateStorageError>(),
             certificateStorage::certificateStorageError(error));
    QVERIFY2(loggedStart(line), qPrintable(logText()));
    // Success is followed by a sync of the CA stores, a failure by none.
    QCoreApplication::processEvents();
    // processEvents lets the queued CA sync run, which adds exactly one certificate on success and
    // none on failure.
    const int after = mStorage->mCaCertificates.size() + mStorage->mIntermediateCaCertificates.size();
    QCOMPARE(after, before + (error == 0 ? 1 : 0));
    // The fault table is emptied so the removal below runs without a fault.
    QVERIFY(providerfixture::writeFaults(QByteArray()));

    if (error == 0) {
        // And removed again by its digest; an unknown digest is only logged.
        const QByteArray digest = QCryptographicHash::hash(der, QCryptographicHash::Sha1);
        if (intermediate)
            mStorage->deinstallIntermediateCaCertificate(digest);
        else
            mStorage->deinstallCaCertificate(digest);
        QVERIFY(logged(QStringLiteral("Other Certificate with sha1 '%1' deinstalled from store.").arg(QString::fromLatin1(digest.toHex()))));
        // Lets the sync that follows the removal run, so the total returns to the starting count.
        QCoreApplication::processEvents();
        QCOMPARE(mStorage->mCaCertificates.size() + mStorage->mIntermediateCaCertificates.size(), before);
        // A second removal of the same digest, always through the ROOT call, finds nothing; it is
        // only logged, with a varying code.
        mStorage->deinstallCaCertificate(digest);
        QVERIFY(loggedStart(QStringLiteral("Critical Certificate with sha1 '%1' can't be deinstalled from store. "
                                           "CertFindCertificateInStore() failed (0x")
                                .arg(QString::fromLatin1(digest.toHex()))));
    }
    checkReleased();
}

// A container opened with its PIN, proved by a trial signature and linked in "KavriCache".
void TestCspStorage::caching()
{
    // Skipped when the provider fixture does not offer this function.
    if (!providerfixture::provides("CryptAcquireCertificatePrivateKey"))
        QSKIP("the stand-in provider has no CryptAcquireCertificatePrivateKey yet");
    const QString w = kWork + QLatin1Char('/');
    // open has no PIN. locked is a 512-bit key in a type 81 container with PIN 2468.
    QVERIFY(makeGostCertificate(QStringLiteral("open"), 256, QStringLiteral("Open")));
    QVERIFY(makeGostCertificate(QStringLiteral("locked"), 512, QStringLiteral("Locked")));
    QVERIFY(tool({"create-container", "--name", "open", "--key-file", w + "open.key", "--cert", w + "open.der"}));
    QVERIFY(tool({"create-container", "--name", "locked", "--type", "81", "--key-file", w + "locked.key", "--cert",
                  w + "locked.der", "--pin", "2468"}));
    buildStorage();
    // Both certificates are registered from their containers.
    QVERIFY(mStorage->sync());
    const sharedCertificate open = registeredWithCn(mStorage->mCertificates, QStringLiteral("Open"));
    const sharedCertificate locked = registeredWithCn(mStorage->mCertificates, QStringLiteral("Locked"));
    QVERIFY(open && locked);

    // Caching open with an empty PIN adds one entry to the cache store and makes exactly one trial
    // signature.
    QCOMPARE(mStorage->cacheContainerForCertificate(open.data(), QString()), certificate::ContainerCached);
    QCOMPARE(storeEntries(QStringLiteral("KavriCache")), 1);
    QVERIFY(logged(QStringLiteral("Other Container 'open' for certificate 'CN=Open, O=Test PKI, C=RU' cached.")));
    QCOMPARE(providerfixture::tracedCalls(QStringLiteral("CryptSignHashW"), gTraceStart).size(), 1);

    // Wrong and empty PINs, then the right one; every failure leaves nothing cached.
    QCOMPARE(mStorage->cacheContainerForCertificate(locked.data(), QStringLiteral("1111")), certificate::ContainerWrongPin);
    // A wrong PIN is logged as critical and leaves the certificate without a cached context.
    QVERIFY(logged(QStringLiteral("Critical Container 'locked' wasn't cached. Wrong PIN.")));
    QVERIFY(!locked->mCachedCertContext.value<const _CERT_CONTEXT*>());
    // An empty PIN is also a wrong PIN for a container that has one.
    QCOMPARE(mStorage->cacheContainerForCertificate(locked.data(), QString()), certificate::ContainerWrongPin);
    // The right PIN caches the container, making two cache store entries.
    QCOMPARE(mStorage->cacheContainerForCertificate(locked.data(), QStringLiteral("2468")), certificate::ContainerCached);
    QCOMPARE(storeEntries(QStringLiteral("KavriCache")), 2);
    // The PIN never reaches the journal.
    QVERIFY(!logText().contains(QStringLiteral("2468")));

    // The TLS layer finds the entry by its link to the container.
    const QList<QJsonObject> links = providerfixture::tracedCalls(QStringLiteral("CertSetCertificateContextProperty"), gTraceStart);
    // Setting a certificate context property is the link the TLS layer looks the entry up by.
    QVERIFY(!links.isEmpty());

    // A container named in the provider's own 8-bit text, linked from "My" by its wide name:
    // sync finds it through the link, under the name the provider enumerates.
    QVERIFY(makeGostCertificate(QStringLiteral("cyrillic"), 256, QStringLiteral("Cyrillic")));
    // The container name is given in Cyrillic, and the "My" entry links to it by that name.
    QVERIFY(tool({"create-container", "--name", QStringLiteral("ключ"), "--key-file", w + "cyrillic.key"}));
    QVERIFY(tool({"add-cert", "--store", "My", "--cert", w + "cyrillic.der", "--container", QStringLiteral("ключ"),
                  "--provider-type", "80", "--link-key-pair", "1"}));
    // The cyrillic certificate is found through the link and registered with the container name
    // the provider enumerates.
    QVERIFY(mStorage->sync());
    const sharedCertificate cyrillic = registeredWithCn(mStorage->mCertificates, QStringLiteral("Cyrillic"));
    QVERIFY(cyrillic);
    QCOMPARE(cyrillic->mContainerName, QByteArray("\xea\xeb\xfe\xf7"));
    // Same flags as alpha: a container without a PIN.
    QCOMPARE(cyrillic->mFlags, quint8(0x0A));

    // Uncaching returns true only while something is cached. The second call for open returns
    // false, and the cache store ends empty.
    QVERIFY(mStorage->uncacheContainerForCertificate(locked.data()));
    QVERIFY(mStorage->uncacheContainerForCertificate(open.data()));
    QVERIFY(!mStorage->uncacheContainerForCertificate(open.data()));
    QCOMPARE(storeEntries(QStringLiteral("KavriCache")), 0);
    // Uncaching frees at least one certificate context.
    QCOMPARE(succeeded(QStringLiteral("CertFreeCertificateContext")) > 0, true);
    checkReleased();
}

// A certificate deleted with its container unless another certificate uses the container.
void TestCspStorage::deletion()
{
    const QString w = kWork + QLatin1Char('/');
    // Three certificates whose common names equal their file names.
    for (const QString& name : {QStringLiteral("solo"), QStringLiteral("pair1"), QStringLiteral("pair2")})
        QVERIFY(makeGostCertificate(name, 256, name));
    // The containers hold only keys. solo links one certificate, while pair1 and pair2 both link
    // to the container "pair", which holds pair1's key.
    QVERIFY(tool({"create-container", "--name", "solo", "--key-file", w + "solo.key"}));
    QVERIFY(tool({"create-container", "--name", "pair", "--key-file", w + "pair1.key"}));
    QVERIFY(tool({"add-cert", "--store", "My", "--cert", w + "solo.der", "--container", "solo", "--provider-type", "80",
                  "--link-key-pair", "1"}));
    for (const QString& name : {QStringLiteral("pair1"), QStringLiteral("pair2")})
        QVERIFY(tool({"add-cert", "--store", "My", "--cert", w + name + ".der", "--container", "pair", "--provider-type",
                      "80", "--link-key-pair", "1"}));
    buildStorage();
    // All three certificates come from "My" through their links.
    QVERIFY(mStorage->sync());
    QCOMPARE(mStorage->mCertificates.size(), 3);

    const sharedCertificate pair1 = registeredWithCn(mStorage->mCertificates, QStringLiteral("pair1"));
    QVERIFY(pair1);
    // Deletion is asked for through the certificate's own signal and completes later, hence
    // waitFor. The container "pair" stays because pair2 still uses it, so two containers remain.
    emit pair1->certificateDeletionRequested();
    QVERIFY2(logged(QStringLiteral("Other Keeping deleted certificate 'CN=pair1, O=Test PKI, C=RU' linked container 'pair' "
                                   "as it also used by some other certificate")),
             qPrintable(logText()));
    QVERIFY(waitFor([&] { return mStorage->mCertificates.size() == 2; }));
    QVERIFY(QDir(providerfixture::stateDir() + QStringLiteral("/containers")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size() == 2);

    const sharedCertificate solo = registeredWithCn(mStorage->mCertificates, QStringLiteral("solo"));
    QVERIFY(solo);
    // solo is the only user of its container, so the container is deleted too, leaving one.
    emit solo->certificateDeletionRequested();
    QVERIFY(logged(QStringLiteral("Other Container 'solo' deleted.")));
    QVERIFY(waitFor([&] { return mStorage->mCertificates.size() == 1; }));
    QCOMPARE(QDir(providerfixture::stateDir() + QStringLiteral("/containers")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 1);
    // The container deletion must have gone through CryptAcquireContextA with flags exactly 0x50.
    // Its 0x10 bit is what keeps such calls out of checkReleased's count.
    bool deletedWithFlags = false;
    for (const QJsonObject& call : providerfixture::tracedCalls(QStringLiteral("CryptAcquireContextA"), gTraceStart))
        if (qint64(call.value(QStringLiteral("arguments")).toObject().value(QStringLiteral("flags")).toDouble()) == 0x50)
            deletedWithFlags = true;
    QVERIFY(deletedWithFlags);
    checkReleased();
}

// A GOST key pair and its request in a new "HDIMAGE" container, then the issued certificate
// put into the container that holds the key, with and without a PIN.
void TestCspStorage::enrolment()
{
    // Skipped when the provider fixture cannot encode requests.
    if (!providerfixture::provides("CryptEncodeObject") || !providerfixture::provides("CryptSignAndEncodeCertificate"))
        QSKIP("the stand-in provider has no certificate request encoding yet");
    buildStorage();
    QSignalSpy requests(mStorage, &certificateStorage::generatedRequest);
    QSignalSpy installed(mStorage, &certificateStorage::installedCertificate);

    // Asks for a 256-bit GOST 2012 request with CN Enrolled, O Test PKI and country RU, and reads
    // the single generatedRequest that must come back. It writes the PEM to kWork, checks the
    // signature with openssl, and has the PKI's GOST certificate issue a DER certificate to
    // kWork/<aName>.der. The millisecond serial keeps the two issued certificates apart.
    auto request = [&](const QString& aPin, const QString& aName) -> bool {
        requests.clear();
        mStorage->generateRequest(QStringLiteral("Enrolled"), QStringLiteral("Test PKI"), QString(), QStringLiteral("RU"),
                                  certificate::KeyTypeGost2012, 256,
                                  {QStringLiteral("digitalSignature"), QStringLiteral("keyEncipherment")},
                                  {QStringLiteral("clientAuth")}, aPin, false);
        // Empty request bytes count as a failed request.
        if (requests.count() != 1 || requests.at(0).at(0).toByteArray().isEmpty())
            return false;
        const QString req = kWork + QLatin1Char('/') + aName + QStringLiteral(".csr");
        writeFile(req, requests.at(0).at(0).toByteArray());
        QByteArray out;
        if (!openssl({QStringLiteral("req"), QStringLiteral("-engine"), QStringLiteral("gost"), QStringLiteral("-verify"),
                      QStringLiteral("-noout"), QStringLiteral("-in"), req}, &out))
            return false;
        // Issued by a GOST certificate of the test PKI.
        return openssl({QStringLiteral("x509"), QStringLiteral("-engine"), QStringLiteral("gost"), QStringLiteral("-req"),
                        QStringLiteral("-in"), req, QStringLiteral("-CA"), kPki + QStringLiteral("/gost2012-256.pem"),
                        QStringLiteral("-CAkey"), kPki + QStringLiteral("/gost2012-256.key"),
                        QStringLiteral("-md_gost12_256"), QStringLiteral("-days"), QStringLiteral("30"),
                        QStringLiteral("-set_serial"), QString::number(QDateTime::currentMSecsSinceEpoch()),
                        QStringLiteral("-outform"), QStringLiteral("DER"), QStringLiteral("-out"),
                        kWork + QLatin1Char('/') + aName + QStringLiteral(".der")});
    };
    // Returns the error value of the single installedCertificate, or -1 when the signal was not
    // emitted exactly once.
    auto install = [&](const QString& aName, const QString& aPin) {
        installed.clear();
        mStorage->installCertificateToContainer(readFile(kWork + QLatin1Char('/') + aName + QStringLiteral(".der")), aPin);
        return installed.count() == 1 ? int(installed.at(0).at(1).value<certificateStorage::certificateStorageError>()) : -1;
    };

    // The first request creates a new HDIMAGE container without a PIN. Generated names differ only
    // by their trailing counter, 000000 here and 000001 for the next one.
    QVERIFY2(request(QString(), QStringLiteral("first")), qPrintable(logText()));
    QCOMPARE(requests.at(0).at(1).value<certificateStorage::certificateStorageError>(), certificateStorage::StorageSuccess);
    QVERIFY(logged(QStringLiteral("Other Generated name for new container: \\\\.\\HDIMAGE\\zerEdidevIdu000000")));
    // The request is handed out as PEM.
    QVERIFY(requests.at(0).at(0).toByteArray().startsWith("-----BEGIN NEW CERTIFICATE REQUEST-----"));
    // Installing the first certificate without a PIN gives error 0.
    QCOMPARE(install(QStringLiteral("first"), QString()), 0);
    QVERIFY(loggedStart(QStringLiteral("Other Certificate installed for '")));
    // The queued sync registers it from its container.
    QVERIFY(waitFor([&] { return !registeredWithCn(mStorage->mCertificates, QStringLiteral("Enrolled")).isNull(); }));

    // A container with a PIN: found only with the right PIN.
    QVERIFY2(request(QStringLiteral("5678"), QStringLiteral("second")), qPrintable(logText()));
    // The second request creates a container with PIN 5678.
    QVERIFY(logged(QStringLiteral("Other Generated name for new container: \\\\.\\HDIMAGE\\zerEdidevIdu000001")));
    // Both a missing PIN and a wrong one give error 5; only 5678 succeeds.
    QCOMPARE(install(QStringLiteral("second"), QString()), 5);
    QCOMPARE(install(QStringLiteral("second"), QStringLiteral("0000")), 5);
    QCOMPARE(install(QStringLiteral("second"), QStringLiteral("5678")), 0);
    // Nothing left to try with a PIN once the search has ended.
    QCOMPARE(install(QStringLiteral("second"), QStringLiteral("5678")), 4);

    // Refused before any container is touched.
    installed.clear();
    // An RSA certificate is refused with StorageOtherFailure, and its signature algorithm OID
    // appears in the log.
    mStorage->installCertificateToContainer(readFile(kPki + QStringLiteral("/client-valid.der")), QString());
    QCOMPARE(installed.at(0).at(1).value<certificateStorage::certificateStorageError>(), certificateStorage::StorageOtherFailure);
    QVERIFY(logged(QStringLiteral("Critical Certificate failed to install. Unknown certificate algorithm (1.2.840.113549.1.1.11)")));
    requests.clear();
    // A 1024-bit GOST 2012 key is refused. The signal still comes exactly once, with empty bytes
    // and StorageOtherFailure.
    mStorage->generateRequest(QStringLiteral("Too long"), QString(), QString(), QString(), certificate::KeyTypeGost2012, 1024,
                              {}, {}, QString(), false);
    QCOMPARE(requests.count(), 1);
    QVERIFY(requests.at(0).at(0).toByteArray().isEmpty());
    QCOMPARE(requests.at(0).at(1).value<certificateStorage::certificateStorageError>(), certificateStorage::StorageOtherFailure);
    QVERIFY(logged(QStringLiteral("Other Unsupported key size requested for certificate.")));
    // Lets queued work finish before handles are counted.
    QCoreApplication::processEvents();
    checkReleased();
}

void TestCspStorage::pkcs12_data()
{
    // Columns: the PKCS#12 file, its password, the PIN to set, an optional function to fail, the
    // expected return value, the expected error value and an optional expected start of the log
    // line.
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("pin");
    QTest::addColumn<QByteArray>("faultFunction");
    QTest::addColumn<bool>("result");
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("line");

    // RSA imports succeed, but a PIN asked for with RSA is only logged as critical and not set.
    // GOST imports set the PIN when one is given.
    QTest::newRow("RSA") << "client.p12" << "p12pass" << QString() << QByteArray() << true << 0 << QString();
    QTest::newRow("RSA, new PIN") << "client.p12" << "p12pass" << "4321" << QByteArray() << true << 0
                                  << "Critical PIN code requested to be set for imported certificates, but PIN codes can only "
                                     "be set for GOST based Tesselink CSP providers imports. Leaving imported container "
                                     "without PIN code.";
    QTest::newRow("GOST") << "gost.p12" << "gostpass" << QString() << QByteArray() << true << 0 << QString();
    QTest::newRow("GOST, new PIN") << "gost.p12" << "gostpass" << "4321" << QByteArray() << true << 0 << QString();
    // A wrong password makes PFXImportCertStore fail with 0x56, giving error 7 and false.
    QTest::newRow("wrong password") << "client.p12" << "wrong" << QString() << QByteArray() << false << 7
                                    << "Critical Can't import pfx certificate. PFXImportCertStore() failed (0x56).";
    // The failing call always uses 0x5 in pkcs12. The line is matched up to "(" because what
    // follows may vary.
    QTest::newRow("store unusable") << "client.p12" << "p12pass" << QString() << QByteArray("CertOpenStore") << false << 2
                                    << "Critical Error during pfx certificate import. Can't open store (";
}

void TestCspStorage::pkcs12()
{
    QFETCH(QString, file);
    QFETCH(QString, password);
    QFETCH(QString, pin);
    QFETCH(QByteArray, faultFunction);
    QFETCH(bool, result);
    QFETCH(int, error);
    QFETCH(QString, line);
    // The skip comes after the QFETCH lines and applies to every row.
    if (!providerfixture::provides("PFXImportCertStore"))
        QSKIP("the stand-in provider has no PKCS#12 import yet");

    // gost.p12 is exported once from the PKI's GOST key and certificate. Later rows reuse the
    // file, since nothing removes it from kWork.
    const QString gost = kWork + QStringLiteral("/gost.p12");
    if (!QFile::exists(gost))
        QVERIFY(openssl({QStringLiteral("pkcs12"), QStringLiteral("-engine"), QStringLiteral("gost"), QStringLiteral("-export"),
                         QStringLiteral("-inkey"), kPki + QStringLiteral("/gost2012-256.key"), QStringLiteral("-in"),
                         kPki + QStringLiteral("/gost2012-256.pem"), QStringLiteral("-passout"),
                         QStringLiteral("pass:gostpass"), QStringLiteral("-out"), gost}));
    // Only gost.p12 comes from kWork; every other file comes from kPki.
    const QString path = file == QLatin1String("gost.p12") ? gost : kPki + QLatin1Char('/') + file;
    const QByteArray pfx = readFile(path);
    buildStorage();
    if (!faultFunction.isEmpty())
        QVERIFY(providerfixture::writeFaults(fault(QString::fromLatin1(faultFunction), 0, "0x5")));
    QSignalSpy installed(mStorage, &certificateStorage::installedCertificate);
    // The return value must match the row. At least one installedCertificate is expected, and the
    // last one must carry the given bytes and the expected error.
    QCOMPARE(mStorage->importPfxCertificate(pfx, password, pin), result);
    QVERIFY(installed.count() >= 1);
    QCOMPARE(installed.last().at(0).toByteArray(), pfx);
    QCOMPARE(int(installed.last().at(1).value<certificateStorage::certificateStorageError>()), error);
    if (!line.isEmpty())
        QVERIFY2(loggedStart(line), qPrintable(logText()));
    QVERIFY(providerfixture::writeFaults(QByteArray()));

    if (error == 0) {
        // Personal certificates reach "My" and, through the queued sync, the storage.
        QVERIFY(storeEntries(QStringLiteral("My")) >= 1);
        QVERIFY(waitFor([&] { return !mStorage->mCertificates.isEmpty(); }));
        // A CryptSetProvParam call with param 108 must appear exactly when a GOST file is imported
        // with a PIN, matching the RSA row's log that no PIN was set.
        const QList<QJsonObject> pinChanges = providerfixture::tracedCalls(QStringLiteral("CryptSetProvParam"), gTraceStart);
        bool changed = false;
        for (const QJsonObject& call : pinChanges)
            if (call.value(QStringLiteral("arguments")).toObject().value(QStringLiteral("param")).toInt() == 108)
                changed = true;
        QCOMPARE(changed, file == QLatin1String("gost.p12") && !pin.isEmpty());
    }
    // The password must never reach the log. "wrong" is exempt because it is an ordinary word that
    // other messages may contain.
    QVERIFY(!logText().contains(password) || password == QLatin1String("wrong"));
    checkReleased();
}

// The session id through the provider's GOST hash: the digest OpenSSL's GOST engine gives.
void TestCspStorage::sessionId()
{
    // Routes computeSessionId through the provider for this test and for every later one.
    tst_vpnSession::takeSessionIdThroughProvider();
    // The input is 16 ASCII bytes. openssl hashes the same bytes with GOST 2012 256 as raw binary,
    // and the session id must equal that digest in base64.
    const QString input = kWork + QStringLiteral("/session-id");
    QVERIFY(writeFile(input, QByteArray("0123456789abcdef")));
    QByteArray expected;
    const processResult r = run(QStringLiteral("openssl"), {QStringLiteral("dgst"), QStringLiteral("-engine"),
                                                            QStringLiteral("gost"), QStringLiteral("-md_gost12_256"),
                                                            QStringLiteral("-binary"), input});
    QVERIFY2(r.finished && r.exitCode == 0, r.err.constData());
    QCOMPARE(vpnSession::computeSessionId("0123456789abcdef"), r.out.toBase64());
    // Hashing through the provider must release every hash and context it took.
    checkReleased();
}

CC_TEST_MAIN_NAMESPACED(TestCspStorage)
#include "test_cspstorage.moc"
