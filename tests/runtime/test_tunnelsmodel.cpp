#include <QSignalSpy>
#include <QtTest>

#include "tunnelsmodel.h"

// The registry never dereferences the tunnels it lists, so plain addresses stand in for them.
namespace {
// Distinct int locals give distinct addresses, so each one acts as a separate tunnel identity that
// stays valid for as long as the int stays in scope.
tunnel* fakeTunnel(int& aStorage)
{
    return reinterpret_cast<tunnel*>(&aStorage);
}
}

// Each slot builds a fresh model, so no rows carry over between tests. The exception is
// globalInstanceIsStable, which uses the shared instance.
class TestTunnelsModel : public QObject {
    Q_OBJECT
private slots:
    void emptyRegistry();
    void registerAndDeregister();
    void sameTunnelTwice();
    void unknownTunnelLeavesRowsAlone();
    void rowCountFromRowSignals();
    void headers_data();
    void headers();
    void globalInstanceIsStable();
};

// With no rows, the column count is still 3. An index for row 0 is out of range, so data() on it
// yields an invalid QVariant.
void TestTunnelsModel::emptyRegistry()
{
    tunnelsModel model;
    QCOMPARE(model.rowCount(), 0);
    QCOMPARE(model.columnCount(), 3);
    QVERIFY(!model.data(model.index(0, 0)).isValid());
}

void TestTunnelsModel::registerAndDeregister()
{
    tunnelsModel model;
    int a = 0, b = 0;
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    model.registerTunnel(fakeTunnel(a));
    model.registerTunnel(fakeTunnel(b));
    QCOMPARE(model.rowCount(), 2);
    QCOMPARE(inserted.count(), 2);
    // The second registration is appended after the first: rows {a, b}, so the second rowsInserted
    // reports first row 1.
    QCOMPARE(inserted.at(1).at(1).toInt(), 1);
    QVERIFY(!model.data(model.index(1, 2)).isValid());

    model.deregisterTunnel(fakeTunnel(a));
    QCOMPARE(model.rowCount(), 1);
    QCOMPARE(removed.count(), 1);
    // Removing a from {a, b} removes row 0, which leaves {b}.
    QCOMPARE(removed.at(0).at(1).toInt(), 0);
    model.deregisterTunnel(fakeTunnel(b));
    QCOMPARE(model.rowCount(), 0);
}

void TestTunnelsModel::sameTunnelTwice()
{
    tunnelsModel model;
    int a = 0, b = 0;
    // Registration does not reject a pointer already listed: the rows become {a, b, a}.
    model.registerTunnel(fakeTunnel(a));
    model.registerTunnel(fakeTunnel(b));
    model.registerTunnel(fakeTunnel(a));
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    model.deregisterTunnel(fakeTunnel(a));
    QCOMPARE(model.rowCount(), 2);
    // The earlier row goes, the later registration stays.
    QCOMPARE(removed.at(0).at(1).toInt(), 0);
    model.deregisterTunnel(fakeTunnel(a));
    // After the first removal the rows are {b, a}, so the second a sits at row 1; removing it
    // leaves {b}.
    QCOMPARE(removed.at(1).at(1).toInt(), 1);
    QCOMPARE(model.rowCount(), 1);
}

void TestTunnelsModel::unknownTunnelLeavesRowsAlone()
{
    tunnelsModel model;
    int a = 0, stranger = 0;
    model.registerTunnel(fakeTunnel(a));
    QSignalSpy aboutToRemove(&model, &QAbstractItemModel::rowsAboutToBeRemoved);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    // An unregistered pointer matches no row, so neither removal signal is emitted.
    model.deregisterTunnel(fakeTunnel(stranger));
    QCOMPARE(model.rowCount(), 1);
    QCOMPARE(aboutToRemove.count(), 0);
    QCOMPARE(removed.count(), 0);
}

// Receivers of the row notifications may count rows: the list lock is not held while they run.
void TestTunnelsModel::rowCountFromRowSignals()
{
    tunnelsModel model;
    int a = 0;
    QList<int> seen;
    connect(&model, &QAbstractItemModel::rowsAboutToBeInserted, this, [&] { seen << model.rowCount(); });
    connect(&model, &QAbstractItemModel::rowsInserted, this, [&] { seen << model.rowCount(); });
    connect(&model, &QAbstractItemModel::rowsAboutToBeRemoved, this, [&] { seen << model.rowCount(); });
    connect(&model, &QAbstractItemModel::rowsRemoved, this, [&] { seen << model.rowCount(); });
    model.registerTunnel(fakeTunnel(a));
    model.deregisterTunnel(fakeTunnel(a));
    // The count is 0 before the insert and 1 after it, then 1 before the removal and 0 after it.
    // The row list therefore changes between each about-to signal and its done signal.
    QCOMPARE(seen, (QList<int>{0, 1, 1, 0}));
}

void TestTunnelsModel::headers_data()
{
    // Orientation and role are stored as int and cast back to their enums in headers().
    QTest::addColumn<int>("section");
    QTest::addColumn<int>("orientation");
    QTest::addColumn<int>("role");
    QTest::addColumn<QVariant>("expected");
    QTest::newRow("name") << 0 << int(Qt::Horizontal) << int(Qt::DisplayRole) << QVariant(QStringLiteral("Name"));
    QTest::newRow("local port") << 1 << int(Qt::Horizontal) << int(Qt::DisplayRole) << QVariant(QStringLiteral("Local Port"));
    QTest::newRow("uri") << 2 << int(Qt::Horizontal) << int(Qt::DisplayRole) << QVariant(QStringLiteral("URI"));
    // Only horizontal sections 0 to 2 with the display role have a title. Any other section,
    // orientation or role gives an invalid QVariant.
    QTest::newRow("past the last") << 3 << int(Qt::Horizontal) << int(Qt::DisplayRole) << QVariant();
    QTest::newRow("negative") << -1 << int(Qt::Horizontal) << int(Qt::DisplayRole) << QVariant();
    QTest::newRow("vertical") << 0 << int(Qt::Vertical) << int(Qt::DisplayRole) << QVariant();
    QTest::newRow("tool tip") << 0 << int(Qt::Horizontal) << int(Qt::ToolTipRole) << QVariant();
}

void TestTunnelsModel::headers()
{
    QFETCH(int, section);
    QFETCH(int, orientation);
    QFETCH(int, role);
    QFETCH(QVariant, expected);
    tunnelsModel model;
    QCOMPARE(model.headerData(section, Qt::Orientation(orientation), role), expected);
}

void TestTunnelsModel::globalInstanceIsStable()
{
    tunnelsModel* registry = tunnelsModel::globalInstance();
    QVERIFY(registry);
    // Repeated calls return the same pointer, and the instance has no QObject parent.
    QCOMPARE(tunnelsModel::globalInstance(), registry);
    QVERIFY(!registry->parent());
}

QTEST_GUILESS_MAIN(TestTunnelsModel)
#include "test_tunnelsmodel.moc"
