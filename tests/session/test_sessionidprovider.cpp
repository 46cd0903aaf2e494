// The session id through the provider's GOST hash (a stand-in provider on the library path):
// the digest it returns, and one critical line naming the function that failed.

#include "logcapture.h"
#include "testsupport.h"
#include "vpnsession.h"

#include <QtTest>

class tst_vpnSession : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void digest();
    void failure_data();
    void failure();
};

// Every test needs the provider library on LD_LIBRARY_PATH, under a path containing "provider";
// the override flag then routes computeSessionId through the provider's hash.
void tst_vpnSession::initTestCase()
{
    if (!qEnvironmentVariable("LD_LIBRARY_PATH").contains(QLatin1String("provider")))
        QSKIP("the stand-in provider is not on the library path");
    vpnSession::mSessionIdProviderOverride = true;
}

void tst_vpnSession::digest()
{
    // Cleared first so a failure setting left by another test cannot change this one.
    qunsetenv("STUB_HASH_FAIL");
    // The expected digest for "abcde" is 32 bytes where byte i is i + 5.
    QByteArray expected(32, '\0');
    for (int i = 0; i < 32; ++i)
        expected[i] = char(i + 5);
    logCapture log;
    const QByteArray id = vpnSession::computeSessionId("abcde");
    QCOMPARE(id, expected.toBase64());
    QCOMPARE(id.size(), 44);
    // A successful hash logs nothing.
    QVERIFY(log.texts().isEmpty());
    // The empty value hashes the empty input.
    expected.clear();
    for (int i = 0; i < 32; ++i)
        expected.append(char(i));
    // A null QByteArray hashes like the empty input, giving bytes 0 to 31.
    QCOMPARE(vpnSession::computeSessionId(QByteArray()), expected.toBase64());
}

// Each row names the function that STUB_HASH_FAIL makes fail and the single line expected; the
// first row names the function with a trailing A but the line without it.
void tst_vpnSession::failure_data()
{
    QTest::addColumn<QByteArray>("function");
    QTest::addColumn<QString>("line");
    QTest::newRow("acquire") << QByteArray("CryptAcquireContextA")
                             << QStringLiteral("Can't compute session id. CryptAcquireContext failed: 0x80090008");
    QTest::newRow("create") << QByteArray("CryptCreateHash") << QStringLiteral("Can't compute session id. CryptCreateHash failed: 0x80090008");
    QTest::newRow("data") << QByteArray("CryptHashData") << QStringLiteral("Can't compute session id. CryptHashData failed: 0x80090008");
    QTest::newRow("param") << QByteArray("CryptGetHashParam")
                           << QStringLiteral("Can't compute session id. CryptGetHashParam failed: 0x80090008");
}

void tst_vpnSession::failure()
{
    QFETCH(QByteArray, function);
    QFETCH(QString, line);
    // Set just for this call and unset straight after, so later rows see a working hash.
    qputenv("STUB_HASH_FAIL", function);
    logCapture log;
    const QByteArray id = vpnSession::computeSessionId("cookie");
    qunsetenv("STUB_HASH_FAIL");
    // On failure the result is null, not just empty, and exactly one message is logged, at
    // critical level.
    QVERIFY(id.isNull());
    QCOMPARE(log.messages().size(), 1);
    QCOMPARE(log.messages().first().first, QtCriticalMsg);
    QCOMPARE(log.messages().first().second, line);
}

// Creates a QCoreApplication and runs every slot of the class.
QTEST_GUILESS_MAIN(tst_vpnSession)
#include "test_sessionidprovider.moc"
