// The client's declarations of the provider interface and the stand-in's own, held against each
// other: a size or an offset that differs is a layout mistake on one side.

#include "layout.h"

#include <QtTest>

#include <map>
#include <string>

class testLayout : public QObject {
    Q_OBJECT

private slots:
    void sameEntriesOnBothSides()
    {
        QCOMPARE(standinLayout().size(), clientLayout().size());
    }

    void sameLayout_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<qulonglong>("clientOffset");
        QTest::addColumn<qulonglong>("clientSize");
        for (const layoutEntry& entry : clientLayout())
            QTest::newRow(entry.name) << QString::fromLatin1(entry.name) << qulonglong(entry.offset)
                                      << qulonglong(entry.size);
    }

    void sameLayout()
    {
        QFETCH(QString, name);
        QFETCH(qulonglong, clientOffset);
        QFETCH(qulonglong, clientSize);
        std::map<std::string, layoutEntry> standin;
        for (const layoutEntry& entry : standinLayout())
            standin.emplace(entry.name, entry);
        const auto it = standin.find(name.toStdString());
        QVERIFY(it != standin.end());
        QCOMPARE(qulonglong(it->second.offset), clientOffset);
        QCOMPARE(qulonglong(it->second.size), clientSize);
    }
};

QTEST_GUILESS_MAIN(testLayout)
#include "test_layout.moc"
