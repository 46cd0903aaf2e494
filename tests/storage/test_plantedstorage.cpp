// Black-box: the real client on a machine where another local user got to the file storage's
// shared roots first. Runs in a private mount namespace (fresh /var/opt) against the stand-in
// gateway and tunnel service; the planted trust anchor is the very root the gateway's certificate
// chains to, and the planted container holds a real key, so whatever the client trusted would work.
#include "e2esupport.h"
#include "testsupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QtTest>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kRoots = QStringLiteral("/var/opt/tslkkavri");
const QString kCa = kRoots + QStringLiteral("/CA");
const QString kContainers = kRoots + QStringLiteral("/containers");
const QString kOther = QStringLiteral("/var/opt/other-user");
const QString kRecord = QStringLiteral("/tmp/record");
constexpr uid_t kOtherUid = 4242;

bool chownTree(const QString& aPath, uid_t aUid)
{
    bool done = lchown(QFile::encodeName(aPath).constData(), aUid, aUid) == 0;
    QDirIterator it(aPath, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        done = lchown(QFile::encodeName(it.next()).constData(), aUid, aUid) == 0 && done;
    return done;
}

bool setMode(const QString& aPath, int aMode)
{
    return chmod(QFile::encodeName(aPath).constData(), mode_t(aMode)) == 0;
}

// A directory with the gateway's root as CA bundle and the "Client Valid" container.
bool fill(const QString& aDir, int aMode)
{
    return QDir().mkpath(aDir)
           && testsupport::writeFile(aDir + QStringLiteral("/ca-bundle.crt"), testsupport::readFile(e2e::pki(QStringLiteral("root-ca.pem"))))
           && testsupport::writeFile(aDir + QStringLiteral("/zerEdidevIdu000001.pem"),
                                     testsupport::readFile(e2e::pki(QStringLiteral("container-clear.pem"))))
           && setMode(aDir, aMode);
}

QByteArray requestsRecorded()
{
    QByteArray all;
    const QDir dir(kRecord);
    for (const QString& name : dir.entryList({QStringLiteral("*.req")}, QDir::Files, QDir::Name))
        all += testsupport::readFile(dir.filePath(name));
    return all;
}

}

class testPlantedStorage : public QObject {
    Q_OBJECT

    QString mLogin;

private slots:
    void initTestCase()
    {
        if (!testsupport::inPrivateNamespace())
            QSKIP("needs root for a private mount namespace");
        QVERIFY(QFileInfo::exists(testsupport::clientBinary()));
        const testsupport::processResult pki = testsupport::run(
            QStringLiteral("/bin/bash"), {testsupport::sourceDir() + QStringLiteral("/tests/pki/make-pki.sh"), QStringLiteral("/tmp/pki")},
            {}, 600000);
        QVERIFY2(pki.finished && pki.exitCode == 0, pki.err.constData());
        const passwd* entry = getpwuid(geteuid());
        QVERIFY(entry);
        mLogin = QString::fromUtf8(entry->pw_name);
        QVERIFY(testsupport::writeFile(QStringLiteral("/tmp/scenario.json"),
                                       R"({"replies": [{"path": "/kv_login_and_cln_tunnels", "status": 400}]})"));
    }

    void init()
    {
        QVERIFY(QDir(kRoots).removeRecursively());
        QVERIFY(QDir(kOther).removeRecursively());
        QVERIFY(QDir(kRecord).removeRecursively());
        QVERIFY(QDir().mkpath(kRecord));
        // Roots that every user of the machine may write into, as the client's own creation of
        // the user subdirectories needs.
        for (const QString& root : {kCa, kContainers}) {
            QVERIFY(QDir().mkpath(root));
            QVERIFY(setMode(root, 01777));
        }
        QVERIFY(fill(kOther, 0755));
        QVERIFY(chownTree(kOther, kOtherUid));
    }

    void plantedBeforehand_data()
    {
        QTest::addColumn<QString>("place");   // "CA", "containers", "system bundle"
        QTest::addColumn<QString>("made");
        QTest::addColumn<QString>("reason");  // empty: trusted as before

        QTest::newRow("CA: own, 0755") << "CA" << "own" << "";
        QTest::newRow("CA: made by another uid") << "CA" << "other uid" << "it is owned by uid 4242";
        QTest::newRow("CA: group-writable") << "CA" << "group-writable" << "it is writable by group or others";
        QTest::newRow("CA: world-writable") << "CA" << "world-writable" << "it is writable by group or others";
        QTest::newRow("CA: link to another user's directory") << "CA" << "link" << "it is a symbolic link";
        QTest::newRow("system bundle: root's") << "system bundle" << "own" << "";
        QTest::newRow("system bundle: planted by another uid") << "system bundle" << "other uid" << "it is owned by uid 4242";
        QTest::newRow("containers: own, 0755") << "containers" << "own" << "";
        QTest::newRow("containers: made by another uid") << "containers" << "other uid" << "it is owned by uid 4242";
        QTest::newRow("containers: group-writable") << "containers" << "group-writable" << "it is writable by group or others";
        QTest::newRow("containers: link to another user's directory") << "containers" << "link" << "it is a symbolic link";
    }

    void plantedBeforehand()
    {
        QFETCH(QString, place);
        QFETCH(QString, made);
        QFETCH(QString, reason);
        const bool trusted = reason.isEmpty();
        const bool containers = place == QLatin1String("containers");

        // The containers rows reach the gateway through the user's own CA directory.
        if (containers)
            QVERIFY(fill(kCa + QLatin1Char('/') + mLogin, 0755));
        const QString target = place == QLatin1String("system bundle") ? kCa + QStringLiteral("/ca-bundle.crt")
                               : (containers ? kContainers : kCa) + QLatin1Char('/') + mLogin;
        if (place == QLatin1String("system bundle")) {
            QVERIFY(testsupport::writeFile(target, testsupport::readFile(e2e::pki(QStringLiteral("root-ca.pem")))));
            QVERIFY(setMode(target, 0644));
            if (made == QLatin1String("other uid"))
                QVERIFY(chownTree(target, kOtherUid));
        } else if (made == QLatin1String("link")) {
            QVERIFY(QFile::link(kOther, target));
            QVERIFY(chownTree(target, kOtherUid));
        } else {
            QVERIFY(fill(target, made == QLatin1String("group-writable") ? 0775 : made == QLatin1String("world-writable") ? 0777 : 0755));
            if (made == QLatin1String("other uid"))
                QVERIFY(chownTree(target, kOtherUid));
        }
        const QString line = trusted ? QString()
            : (place == QLatin1String("system bundle") ? QStringLiteral("Critical  Untrusted CA bundle '%1' is not read: %2.")
                                                      : QStringLiteral("Critical  Untrusted user directory '%1' is not used: %2."))
                  .arg(target, reason);

        // Every login asks for a certificate in the containers rows.
        e2e::gateway gateway;
        QVERIFY(gateway.start(containers ? QStringList{QStringLiteral("--record"), kRecord, QStringLiteral("--scenario"), QStringLiteral("/tmp/scenario.json")}
                                         : QStringList{QStringLiteral("--record"), kRecord}));
        e2e::tunnelService service;
        QVERIFY(service.start());
        e2e::client client;
        const QString url = QStringLiteral("https://127.0.0.1:%1").arg(gateway.port);
        QVERIFY(client.start(containers ? QStringList{QStringLiteral("-c"), QStringLiteral("/tmp/none.ini"), QStringLiteral("-C"), QStringLiteral("Client Valid"), url}
                                        : QStringList{QStringLiteral("-c"), QStringLiteral("/tmp/none.ini"), QStringLiteral("-u"), QStringLiteral("user"),
                                                      QStringLiteral("-p"), QStringLiteral("secret-password"), url}));

        if (containers) {
            // Either way the gateway refuses what it gets, and the client gives up.
            QVERIFY2(client.process.waitEnd(), client.process.out().constData());
            const QByteArray out = client.process.out();
            QVERIFY2(out.contains(trusted ? "Certificates acquired by Common Name:\n" : "No certificates acquired by Common Name\n"),
                     out.constData());
            QCOMPARE(out.contains("Authenticate with specified certificate"), trusted);
        } else if (trusted) {
            // The stand-in gateway knows another password: the client gives up after one try.
            QVERIFY2(client.process.waitEnd(), client.process.out().constData());
            QVERIFY2(client.process.out().contains("Gateway refused provided user credentials."), client.process.out().constData());
            gateway.process.kill();
            QVERIFY(requestsRecorded().contains("secret-password"));
        } else {
            // The planted root would have vouched for the gateway: without it the handshake fails
            // and the password never leaves the client.
            QVERIFY2(client.process.waitEnd(), client.process.out().constData());
            const QByteArray out = client.process.out();
            QVERIFY2(out.contains(" SSL handshake error: ") && out.contains("SSL handshake with gateway failed."), out.constData());
            QVERIFY(!out.contains("Authenticate with supplied username/password"));
            gateway.process.kill();
            QCOMPARE(requestsRecorded(), QByteArray());
        }
        const QByteArray out = client.process.out();
        if (!trusted) {
            QVERIFY2(out.contains(line.toUtf8()), qPrintable(line + QStringLiteral("\n---\n") + QString::fromUtf8(out)));
            // Critical lines reach the journal at its default level.
            QVERIFY(client.journalText().contains(line.toUtf8()));
        } else {
            QVERIFY2(!out.contains("Untrusted "), out.constData());
        }
        QVERIFY2(!client.process.crashed(), out.constData());
    }
};

CC_TEST_MAIN_NAMESPACED(testPlantedStorage)
#include "test_plantedstorage.moc"
