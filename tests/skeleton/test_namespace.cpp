#include "testsupport.h"

#include <QDir>
#include <QFile>

// The black-box tests rely on running in a private mount namespace: the fixed system paths
// the client uses must be the test's own.
class testNamespace : public QObject {
    Q_OBJECT
private slots:
    void privatePaths()
    {
        QVERIFY(testsupport::inPrivateNamespace());
        QVERIFY(!QFile::exists(QStringLiteral("/var/opt/probe")));
        QVERIFY(QFile::exists(testsupport::nsrunScript()));
        QVERIFY(testsupport::writeFile(QStringLiteral("/var/opt/probe"), "x"));
        QCOMPARE(qEnvironmentVariable("HOME"), QStringLiteral("/tmp/home"));
    }
};

CC_TEST_MAIN_NAMESPACED(testNamespace)
#include "test_namespace.moc"
