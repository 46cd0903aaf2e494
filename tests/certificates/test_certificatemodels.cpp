// The certificate and CRL table models: rows, refreshes of shared identities, the find
// operations and the CRL bundle reader.
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "certificaterevocationlistsmodel.h"
#include "certificatesmodel.h"
#include "logger.h"
#include "pkifixture.h"

namespace {

class testCertificatesModel : public certificatesModel
{
    Q_OBJECT
public:
    // Row count follows the inherited row list, so each insertion or removal the base model makes
    // shows up here. The three columns are why every expected certificate refresh spans columns 0
    // to 2.
    int rowCount(const QModelIndex& = QModelIndex()) const override { return int(mCertificateRows.size()); }
    int columnCount(const QModelIndex& = QModelIndex()) const override { return 3; }
    QVariant data(const QModelIndex&, int) const override { return QVariant(); }

    // An identity is the pair of subject DER and issuer DER. The count is how many rows hold that
    // pair right now, and value() gives 0 for a pair that was never registered or has been fully
    // removed.
    unsigned int identityCount(const sharedCertificate& aCertificate) const
    {
        return mSubjectIssuerCounts.value(qMakePair(aCertificate->mSubjectDer, aCertificate->mIssuerDer), 0);
    }
    const QList<sharedCertificate>& rows() const { return mCertificateRows; }
};

// Gives the CRL model two columns, so CRL refreshes span columns 0 to 1. It also exposes the row
// list and the loaded flag, which the tests compare with the crlsLoaded signal.
class testCrlModel : public certificateRevocationListsModel
{
    Q_OBJECT
public:
    int rowCount(const QModelIndex& = QModelIndex()) const override { return int(mCrlRows.size()); }
    int columnCount(const QModelIndex& = QModelIndex()) const override { return 2; }
    QVariant data(const QModelIndex&, int) const override { return QVariant(); }
    const QList<sharedCRL>& rows() const { return mCrlRows; }
    bool loaded() const { return mCrlsLoaded; }
};

// (first row, last row, first column, last column) of each dataChanged.
using refreshes = QList<QList<int>>;

// Each recorded dataChanged becomes its (first row, last row, first column, last column). The spy
// keeps old records, so callers clear it between steps when only the new refreshes matter.
refreshes collect(const QSignalSpy& aSpy)
{
    refreshes out;
    for (const QList<QVariant>& args : aSpy) {
        const QModelIndex from = args.at(0).toModelIndex();
        const QModelIndex to = args.at(1).toModelIndex();
        out.append({from.row(), to.row(), from.column(), to.column()});
    }
    return out;
}

}

class testCertificateModels : public QObject
{
    Q_OBJECT

private:
    // Owns the generated PKI directory. It is removed only when the test object is destroyed, so
    // every test in the run can read the same files.
    QTemporaryDir mDir;
    QString mPki;

    sharedCertificate load(const QString& aName) { return pkifixture::loadCertificate(mPki, aName); }

    // The origin is a store-style path that ends with the file name, and it is set before the DER
    // is loaded.
    sharedCRL loadCrl(const QString& aName)
    {
        sharedCRL crl(new certificateRevocationList(nullptr));
        crl->mOrigin = QStringLiteral("store://CA/") + aName;
        QByteArray der = pkifixture::read(mPki, aName);
        crl->loadFromDER(der);
        return crl;
    }

private slots:
    // Certificate debug logging is switched on because several tests compare captured log lines.
    // The metatype registrations let pointers to both record types pass through QSignalSpy and
    // queued connections.
    void initTestCase()
    {
        mPki = pkifixture::generate(mDir);
        QVERIFY(!mPki.isEmpty());
        qRegisterMetaType<certificate*>();
        qRegisterMetaType<certificateRevocationList*>();
        Logger::isEnabledCertificateDebug = true;
        pkifixture::quietDebugMessages();
    }

    void sharedIdentityRefreshes()
    {
        testCertificatesModel model;
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);

        sharedCertificate valid = load("client-valid.der");
        sharedCertificate a = load("client-samecn-a.der");
        sharedCertificate b = load("client-samecn-b.der");
        sharedCertificate c = load("client-samecn-a.der");   // another object, same identity

        // Rows end up as valid (0), a (1), b (2) and c (3); a, b and c share one subject and
        // issuer pair.
        model.registerCertificate(valid);
        model.registerCertificate(a);
        QCOMPARE(collect(changed), refreshes());
        model.registerCertificate(b);
        // The identity stops being unique: both of its rows, over all columns.
        QCOMPARE(collect(changed), (refreshes{{1, 1, 0, 2}, {2, 2, 0, 2}}));
        changed.clear();
        // The count goes from 2 to 3, which changes nothing visible, so there is no refresh. Only
        // the transitions between 1 and 2 refresh rows.
        model.registerCertificate(c);
        QCOMPARE(collect(changed), refreshes());
        QCOMPARE(model.identityCount(a), 3u);
        QCOMPARE(inserted.count(), 4);
        // rowsInserted carries (parent, first, last), and the fourth insertion is appended as the
        // single row 3.
        QCOMPARE(inserted.at(3).at(1).toInt(), 3);
        QCOMPARE(inserted.at(3).at(2).toInt(), 3);

        // Removing c takes the count from 3 to 2: the identity is still shared, so there is no
        // refresh.
        model.deregisterCertificate(c);
        QCOMPARE(collect(changed), refreshes());
        model.deregisterCertificate(a);
        // b is alone again: refreshed at its new row.
        QCOMPARE(collect(changed), (refreshes{{1, 1, 0, 2}}));
        // Removal keeps the remaining rows in their original order, which is why b moves up to row
        // 1.
        QCOMPARE(model.rows(), (QList<sharedCertificate>{valid, b}));
        QCOMPARE(removed.count(), 2);
        QCOMPARE(model.identityCount(b), 1u);

        // Not a row: nothing happens.
        changed.clear();
        model.deregisterCertificate(load("gateway.der"));
        QCOMPARE(model.rowCount(), 2);
        QCOMPARE(removed.count(), 2);
        QCOMPARE(changed.count(), 0);
    }

    void sameObjectTwice()
    {
        testCertificatesModel model;
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        sharedCertificate cert = load("client-valid.der");
        model.registerCertificate(cert);
        // Registering the same shared pointer again adds a second row and raises its identity
        // count to 2, so both rows are refreshed.
        model.registerCertificate(cert);
        QCOMPARE(model.rowCount(), 2);
        QCOMPARE(model.identityCount(cert), 2u);
        QCOMPARE(collect(changed), (refreshes{{0, 0, 0, 2}, {1, 1, 0, 2}}));
        // One deregistration removes every row holding this object and brings the count back to 0.
        model.deregisterCertificate(cert);
        QCOMPARE(model.rowCount(), 0);
        QCOMPARE(model.identityCount(cert), 0u);
    }

    void deleteByPath()
    {
        testCertificatesModel model;
        sharedCertificate root = load("root-ca.der");
        sharedCertificate intermediate = load("int-ca.der");
        sharedCertificate other = load("gateway.der");
        const QString bundle = QStringLiteral("file:///var/opt/tslkkavri/CA/ca-bundle.crt");
        root->mOrigin = bundle;
        intermediate->mOrigin = bundle;
        model.registerCertificate(root);
        model.registerCertificate(other);
        model.registerCertificate(intermediate);
        // Origins are compared exactly: a path with an extra character and an upper-cased path
        // both leave all three rows.
        model.deleteCertificateByPath(bundle + QLatin1Char('x'));
        QCOMPARE(model.rowCount(), 3);
        model.deleteCertificateByPath(bundle.toUpper());
        QCOMPARE(model.rowCount(), 3);
        // Every row whose origin matches is removed, not just the first one, and the unrelated row
        // stays.
        model.deleteCertificateByPath(bundle);
        QCOMPARE(model.rows(), QList<sharedCertificate>{other});
        QCOMPARE(model.identityCount(root), 1u);
    }

    // Each row gives a lookup kind, a key, and the sorted file names of the certificates expected
    // to match. Common names match whole and case-sensitively, with no prefix match and no
    // trimming. Container paths match either the text name or the raw name bytes read as UTF-8,
    // also case-sensitively. The SHA-1 lookup takes the raw digest, so its hex text finds nothing.
    void find_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<QStringList>("expected");   // origins' file names

        QTest::newRow("CN exact, two certificates") << "cn" << QByteArray("Same CN")
                                                    << QStringList{"client-samecn-a.der", "client-samecn-b.der"};
        QTest::newRow("CN leading part") << "cn" << QByteArray("Same") << QStringList();
        QTest::newRow("CN other case") << "cn" << QByteArray("same cn") << QStringList();
        QTest::newRow("CN with trailing space") << "cn" << QByteArray("Client Valid ") << QStringList();
        QTest::newRow("container text name") << "path" << QByteArray("zerEdidevIdu000001.pem")
                                             << QStringList{"client-valid.der"};
        QTest::newRow("container name bytes, UTF-8") << "path" << QByteArray("HDIMAGE\\\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87")
                                                     << QStringList{"client-twoou.der"};
        QTest::newRow("container other case") << "path" << QByteArray("ZEREDIDEVIDU000001.PEM") << QStringList();
        QTest::newRow("SHA-1 raw") << "sha1" << QByteArray("client-expired.der") << QStringList{"client-expired.der"};
        QTest::newRow("SHA-1 as hex text") << "sha1hex" << QByteArray("client-expired.der") << QStringList();
    }

    void find()
    {
        QFETCH(QString, how);
        QFETCH(QByteArray, key);
        QFETCH(QStringList, expected);

        testCertificatesModel model;
        const QStringList files{"client-valid.der", "client-samecn-a.der", "client-samecn-b.der", "client-twoou.der",
                                "client-expired.der"};
        // Only two certificates get container names, each before registration, so every path
        // lookup has exactly one possible match.
        for (const QString& file : files) {
            sharedCertificate cert = load(file);
            if (file == "client-valid.der")
                cert->mContainerTextName = QStringLiteral("zerEdidevIdu000001.pem");
            if (file == "client-twoou.der")
                cert->mContainerName = QByteArray("HDIMAGE\\\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87");
            model.registerCertificate(cert);
        }

        QSet<sharedCertificate> found;
        if (how == "cn") {
            const QString name = QString::fromUtf8(key);
            found = model.findCertificatesByCommonName(name);
        } else if (how == "path") {
            const QString path = QString::fromUtf8(key);
            found = model.findCertificatesByContainerPath(path);
        } else {
            // The digest is taken over the DER file bytes, so the test relies on the model's SHA-1
            // being the digest of the DER encoding.
            QByteArray digest = QCryptographicHash::hash(pkifixture::read(mPki, QString::fromLatin1(key)),
                                                         QCryptographicHash::Sha1);
            if (how == "sha1hex")
                digest = digest.toHex();
            found = model.findCertificatesBySHA1(digest);
        }
        QStringList names;
        for (const sharedCertificate& cert : found)
            names.append(cert->mOrigin.section(QLatin1Char('/'), -1));
        // found is a set with no defined order, so the names are sorted before comparing.
        names.sort();
        QCOMPARE(names, expected);
    }

    // Each row pairs a file with the mState value expected after loading, and with whether
    // certificateAddedToModel must fire. An empty file name means loading bytes that are not a
    // certificate.
    void stateUpdates_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("state");
        QTest::addColumn<bool>("added");
        QTest::newRow("valid") << "client-valid.der" << 7 << true;
        QTest::newRow("expired") << "client-expired.der" << 4 << false;
        QTest::newRow("not yet valid") << "client-notyet.der" << 3 << false;
        QTest::newRow("garbage") << "" << 6 << true;
    }

    void stateUpdates()
    {
        QFETCH(QString, file);
        QFETCH(int, state);
        QFETCH(bool, added);

        testCertificatesModel model;
        model.registerCertificate(load("gateway.der"));
        sharedCertificate cert(new certificate(nullptr));
        // An empty record is registered at row 1, behind gateway, and only then loaded. The model
        // therefore reacts to the record's own state signal rather than to registration.
        model.registerCertificate(cert);
        // The spies are attached after both registrations, so they count only what the load
        // triggers.
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        QSignalSpy addedSpy(&model, &certificatesModel::certificateAddedToModel);
        if (file.isEmpty())
            cert->loadFromDER("garbage");
        else
            cert->loadFromDER(pkifixture::read(mPki, file));
        QCOMPARE(int(cert->mState), state);
        // Every refresh must be exactly row 1 across all three columns, however many the load
        // produces.
        QVERIFY(changed.count() >= 1);
        for (const QList<int>& refresh : collect(changed))
            QCOMPARE(refresh, (QList<int>{1, 1, 0, 2}));
        QCOMPARE(addedSpy.count() > 0, added);

        // A certificate that is not a row is ignored.
        changed.clear();
        // The temporary shared pointer lives until the end of this statement, so the raw pointer
        // stays valid for the whole call.
        model.onCertificateStateUpdated(load("root-ca.der").data());
        QCOMPARE(changed.count(), 0);
    }

    void validList()
    {
        testCertificatesModel model;
        sharedCertificate valid = load("client-valid.der");
        sharedCertificate root = load("root-ca.der");
        model.registerCertificate(load("client-expired.der"));
        model.registerCertificate(valid);
        model.registerCertificate(load("client-notyet.der"));
        model.registerCertificate(root);
        // The valid list keeps registration order and drops the expired and not-yet-valid rows.
        // The root CA counts as valid.
        QCOMPARE(model.getValidCertificatesList(), (QList<sharedCertificate>{valid, root}));
    }

    void registrationLogLine()
    {
        pkifixture::logCapture log;
        testCertificatesModel model;
        sharedCertificate cert = load("client-valid.der");
        // Clearing after the load leaves only the lines that registration writes: exactly one,
        // tagged with the object's address in hex.
        log.clear();
        model.registerCertificate(cert);
        QCOMPARE(log.all(), QStringList{QStringLiteral("Loading CRTx%1 in model").arg(quintptr(cert.data()), 0, 16)});
    }

    void crlsLoadedWaitsForFinalStates()
    {
        pkifixture::logCapture log;
        testCrlModel model;
        QSignalSpy loaded(&model, &certificateRevocationListsModel::crlsLoaded);
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        QSignalSpy stateChanged(&model, &certificateRevocationListsModel::crlStateChanged);
        sharedCRL current = loadCrl("crl-current.der");
        sharedCRL future = loadCrl("crl-future.der");
        // These are the states the two CRLs reach when loaded directly. The future one stays in
        // the state that keeps crlsLoaded from firing.
        QCOMPARE(int(current->mState), 8);
        QCOMPARE(int(future->mState), 4);
        model.registerCertificateRevocationList(current);
        model.registerCertificateRevocationList(future);
        QCOMPARE(log.count(QStringLiteral("Loading CRLx%1 in model").arg(quintptr(future.data()), 0, 16)), 1);
        // Re-checking the future CRL and re-announcing the current one do not complete loading
        // while a row is still in that state.
        future->check();
        model.onCrlStateUpdated(current.data());
        QCOMPARE(loaded.count(), 0);
        QVERIFY(!model.loaded());

        future->mNextUpdate = QDateTime::currentDateTimeUtc().addDays(-1);
        // Moving nextUpdate into the past settles the last row. This fires crlsLoaded once, sets
        // the flag, logs once, and refreshes row 1 over both columns.
        future->check();
        QCOMPARE(int(future->mState), 5);
        QCOMPARE(loaded.count(), 1);
        QVERIFY(model.loaded());
        QCOMPARE(log.count(QStringLiteral("All local CRL successfully loaded")), 1);
        QCOMPARE(collect(changed).last(), (QList<int>{1, 1, 0, 1}));
        // No crlStateChanged is forwarded while the model is still loading.
        QCOMPARE(stateChanged.count(), 0);

        // Once loaded, updates only refresh; forwarding needs notify bit 0.
        future->mNotifyFlags = 0x01;
        future->mNextUpdate = QDateTime::currentDateTimeUtc().addDays(1);
        future->mThisUpdate = QDateTime::currentDateTimeUtc().addDays(-1);
        // A new state after loading is forwarded once through crlStateChanged, and crlsLoaded does
        // not fire again.
        future->check();
        QCOMPARE(loaded.count(), 1);
        QCOMPARE(stateChanged.count(), 1);

        model.deregisterCertificateRevocationList(current);
        // The second deregistration of the same CRL finds no row and changes nothing.
        model.deregisterCertificateRevocationList(current);
        QCOMPARE(model.rows(), QList<sharedCRL>{future});
    }

    // Paths hold %1 for the PKI directory. A path without the file scheme reads nothing but still
    // returns true. A missing file returns false and logs a critical line. Text between blocks and
    // files with no CRL block add no rows. A broken first block keeps its row in a state of its
    // own and logs a critical line, while the blocks after it load normally.
    void bundleReader_data()
    {
        QTest::addColumn<QString>("path");       // %1: the PKI directory
        QTest::addColumn<bool>("result");
        QTest::addColumn<int>("rows");
        QTest::addColumn<QList<int>>("states");
        QTest::addColumn<QString>("critical");

        QTest::newRow("not a file URL") << "%1/crl-bundle.crl" << true << 0 << QList<int>() << "";
        QTest::newRow("missing file") << "file://%1/none.crl" << false << 0 << QList<int>()
                                      << "Unable to open CRL file (%1/none.crl).\n";
        QTest::newRow("two blocks and text") << "file://%1/crl-bundle.crl" << true << 2 << QList<int>{8, 8} << "";
        QTest::newRow("no block") << "file://%1/root-ca.pem" << true << 0 << QList<int>() << "";
        QTest::newRow("broken first block") << "file://%1/broken-bundle.crl" << true << 3 << QList<int>{7, 8, 5}
                                            << "Loading of CRL in PEM form failed.\n";
    }

    void bundleReader()
    {
        QFETCH(QString, path);
        QFETCH(bool, result);
        QFETCH(int, rows);
        QFETCH(QList<int>, states);
        QFETCH(QString, critical);

        // The broken bundle is one block with an invalid body, then two real CRLs separated by
        // plain text. It is written before the log capture starts, so writing it leaves no
        // captured lines.
        QByteArray broken = "-----BEGIN X509 CRL-----\nAAAA\n-----END X509 CRL-----\n";
        broken += pkifixture::read(mPki, "crl-current.pem") + "text\n" + pkifixture::read(mPki, "crl-past.pem");
        QVERIFY(testsupport::writeFile(mPki + "/broken-bundle.crl", broken));

        pkifixture::logCapture log;
        testCrlModel model;
        QSignalSpy loaded(&model, &certificateRevocationListsModel::crlsLoaded);
        const QString fullPath = path.arg(mPki);
        QCOMPARE(model.loadCRLsFromPath(fullPath), result);
        QCOMPARE(model.rowCount(), rows);
        if (rows == 0) {
            // With no rows, crlsLoaded fires inside loadCRLsFromPath itself.
            QCOMPARE(loaded.count(), 1);
        } else {
            // Every row is there before any of them settles.
            QCOMPARE(loaded.count(), 0);
            // With rows, crlsLoaded waits for the event loop, and each row's origin is the full
            // path that was read.
            QTRY_COMPARE(loaded.count(), 1);
            QList<int> seen;
            for (const sharedCRL& crl : model.rows()) {
                seen.append(crl->mState);
                QCOMPARE(crl->mOrigin, fullPath);
            }
            QCOMPARE(seen, states);
            // Waiting longer proves crlsLoaded fires only once for a whole bundle.
            QTest::qWait(50);
            QCOMPARE(loaded.count(), 1);
        }
        QVERIFY(model.loaded());
        if (!critical.isEmpty())
            QVERIFY2(log.lines(QtCriticalMsg).contains(critical.arg(mPki)), qPrintable(log.all().join('\n')));
        else
            QCOMPARE(log.lines(QtCriticalMsg), QStringList());
    }
};

QTEST_GUILESS_MAIN(testCertificateModels)
#include "test_certificatemodels.moc"
