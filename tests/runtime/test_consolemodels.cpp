/*
 * Checks the console's item models for certificates and CRLs: their fixed header texts and column
 * counts, rows that follow the registration and deregistration of shared certificate and CRL
 * objects, and one global instance per model class. The three certificate models are driven
 * through a base-class pointer because they share its three columns; the CRL model has two columns
 * of its own. The cells examined carry no display data, so only row counts, headers and the
 * dataChanged signal are observed. Every slot builds its own models except the last, which reads
 * the process-wide instances.
 */
#include <QSignalSpy>
#include <QtTest>

#include "certificate.h"
#include "certificaterevocationlist.h"
#include "consolecacertificatesmodel.h"
#include "consolecertificaterevocationlistsmodel.h"
#include "consolecertificatesmodel.h"
#include "consoleintermediatecacertificatesmodel.h"

class TestConsoleModels : public QObject {
    Q_OBJECT
private slots:
    void certificateHeaders_data();
    void certificateHeaders();
    void crlHeaders_data();
    void crlHeaders();
    void rowsFollowRegistrations();
    void sharedIdentityRefreshesAllColumns();
    void crlRows();
    void globalInstances();
};

void TestConsoleModels::certificateHeaders_data()
{
    QTest::addColumn<int>("section");
    QTest::addColumn<int>("orientation");
    QTest::addColumn<int>("role");
    QTest::addColumn<QVariant>("expected");
    QTest::newRow("issued to") << 0 << int(Qt::Horizontal) << int(Qt::DisplayRole) << QVariant(QStringLiteral("Issued To"));
    QTest::newRow("issued by") << 1 << int(Qt::Horizontal) << int(Qt::DisplayRole) << QVariant(QStringLiteral("Issued By"));
    QTest::newRow("status") << 2 << int(Qt::Horizontal) << int(Qt::DisplayRole) << QVariant(QStringLiteral("Status"));
    // Section 3 is one past the three columns. The vertical and tool-tip rows ask for section 0
    // with the wrong orientation or role. All three expect an invalid QVariant.
    QTest::newRow("past the last") << 3 << int(Qt::Horizontal) << int(Qt::DisplayRole) << QVariant();
    QTest::newRow("vertical") << 0 << int(Qt::Vertical) << int(Qt::DisplayRole) << QVariant();
    QTest::newRow("tool tip") << 0 << int(Qt::Horizontal) << int(Qt::ToolTipRole) << QVariant();
}

// The CA models differ from the personal model only by their class.
void TestConsoleModels::certificateHeaders()
{
    QFETCH(int, section);
    QFETCH(int, orientation);
    QFETCH(int, role);
    QFETCH(QVariant, expected);
    consoleCertificatesModel personal;
    consoleCaCertificatesModel ca;
    consoleIntermediateCaCertificatesModel intermediate;
    // The casts give the braced list a single element type. Without them the three different
    // pointer types could not be deduced as one initializer_list.
    for (consoleCertificatesModel* model : {&personal, static_cast<consoleCertificatesModel*>(&ca),
                                            static_cast<consoleCertificatesModel*>(&intermediate)}) {
        // Orientation and role are stored as int in the data table and cast back here.
        QCOMPARE(model->headerData(section, Qt::Orientation(orientation), role), expected);
        QCOMPARE(model->columnCount(), 3);
        QCOMPARE(model->rowCount(), 0);
    }
}

void TestConsoleModels::crlHeaders_data()
{
    QTest::addColumn<int>("section");
    QTest::addColumn<int>("orientation");
    QTest::addColumn<int>("role");
    QTest::addColumn<QVariant>("expected");
    // The same cases as for certificates, shifted by one: there is no "Issued To", so "Issued By"
    // is section 0 and section 2 is already past the end.
    QTest::newRow("issued by") << 0 << int(Qt::Horizontal) << int(Qt::DisplayRole) << QVariant(QStringLiteral("Issued By"));
    QTest::newRow("status") << 1 << int(Qt::Horizontal) << int(Qt::DisplayRole) << QVariant(QStringLiteral("Status"));
    QTest::newRow("past the last") << 2 << int(Qt::Horizontal) << int(Qt::DisplayRole) << QVariant();
    QTest::newRow("vertical") << 0 << int(Qt::Vertical) << int(Qt::DisplayRole) << QVariant();
    // Section 1 exists, so the invalid result here comes from the tool-tip role alone.
    QTest::newRow("tool tip") << 1 << int(Qt::Horizontal) << int(Qt::ToolTipRole) << QVariant();
}

void TestConsoleModels::crlHeaders()
{
    QFETCH(int, section);
    QFETCH(int, orientation);
    QFETCH(int, role);
    QFETCH(QVariant, expected);
    consoleCertificateRevocationListsModel model;
    QCOMPARE(model.headerData(section, Qt::Orientation(orientation), role), expected);
    QCOMPARE(model.columnCount(), 2);
}

void TestConsoleModels::rowsFollowRegistrations()
{
    consoleCertificatesModel model;
    sharedCertificate a(new certificate());
    sharedCertificate b(new certificate());
    // Two default-constructed certificates still give two rows: each registered object gets its
    // own row.
    model.registerCertificate(a);
    model.registerCertificate(b);
    QCOMPARE(model.rowCount(), 2);
    // No cell content, also for existing rows.
    QVERIFY(!model.data(model.index(0, 0), Qt::DisplayRole).isValid());
    // Deregistering one of the two leaves one row.
    model.deregisterCertificate(a);
    QCOMPARE(model.rowCount(), 1);
}

// Two certificates sharing their identity make the base model refresh their rows over all
// columns the console model reports.
void TestConsoleModels::sharedIdentityRefreshesAllColumns()
{
    consoleCaCertificatesModel model;
    // The spy is attached before registering, so it catches the signal caused by the second
    // registration.
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    model.registerCertificate(sharedCertificate(new certificate()));
    model.registerCertificate(sharedCertificate(new certificate()));
    QVERIFY(!changed.isEmpty());
    // The second argument of dataChanged is the bottom-right index. Column 2 is the last of the
    // three columns, so the refresh spans every column the model reports.
    const QModelIndex bottomRight = changed.last().at(1).value<QModelIndex>();
    QCOMPARE(bottomRight.column(), 2);
}

void TestConsoleModels::crlRows()
{
    consoleCertificateRevocationListsModel model;
    sharedCRL crl(new certificateRevocationList());
    model.registerCertificateRevocationList(crl);
    QCOMPARE(model.rowCount(), 1);
    // Column 1 is the CRL model's last column, and its cell is empty like the certificate cells.
    QVERIFY(!model.data(model.index(0, 1), Qt::DisplayRole).isValid());
    model.deregisterCertificateRevocationList(crl);
    QCOMPARE(model.rowCount(), 0);
}

void TestConsoleModels::globalInstances()
{
    consoleCertificatesModel* personal = consoleCertificatesModel::globalInstance();
    consoleCaCertificatesModel* ca = consoleCaCertificatesModel::globalInstance();
    consoleIntermediateCaCertificatesModel* intermediate = consoleIntermediateCaCertificatesModel::globalInstance();
    consoleCertificateRevocationListsModel* crls = consoleCertificateRevocationListsModel::globalInstance();
    QVERIFY(personal && ca && intermediate && crls);
    // A second call returns the same pointer.
    QCOMPARE(consoleCertificatesModel::globalInstance(), personal);
    QVERIFY(static_cast<QObject*>(personal) != static_cast<QObject*>(ca));
    QVERIFY(static_cast<QObject*>(ca) != static_cast<QObject*>(intermediate));
    // className comes from each object's meta-object, so it names the most derived class, not the
    // pointer type the object is held by.
    QCOMPARE(QString::fromLatin1(ca->metaObject()->className()), QStringLiteral("consoleCaCertificatesModel"));
    QCOMPARE(QString::fromLatin1(intermediate->metaObject()->className()),
             QStringLiteral("consoleIntermediateCaCertificatesModel"));
    // Neither global instance has a QObject parent.
    QVERIFY(!personal->parent() && !crls->parent());
}

QTEST_GUILESS_MAIN(TestConsoleModels)
#include "test_consolemodels.moc"
