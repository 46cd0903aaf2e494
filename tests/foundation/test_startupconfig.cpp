#include "startupconfig.h"
#include "testsupport.h"

#include <QSettings>
#include <QTemporaryDir>
#include <QUrl>

// The gateway URL as typed and the text of configuration keys, as main settles them.
class testStartupConfig : public QObject {
    Q_OBJECT
private slots:
    void gatewayUrl_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("settled");
        QTest::newRow("bare host") << QStringLiteral("vpn.example.com") << QStringLiteral("https://vpn.example.com");
        QTest::newRow("host and port") << QStringLiteral("vpn.example.com:8443") << QStringLiteral("https://vpn.example.com:8443");
        QTest::newRow("bare host with ftp.") << QStringLiteral("ftp.example.com") << QStringLiteral("https://ftp.example.com");
        QTest::newRow("FTP. host, port, path") << QStringLiteral("FTP.example.com:444/x") << QStringLiteral("https://ftp.example.com:444/x");
        QTest::newRow("ftp scheme written") << QStringLiteral("ftp://ftp.example.com") << QStringLiteral("ftp://ftp.example.com");
        QTest::newRow("http") << QStringLiteral("http://vpn.example.com/") << QStringLiteral("https://vpn.example.com");
        QTest::newRow("default port and root dropped") << QStringLiteral("https://vpn.example.com:443/")
                                                       << QStringLiteral("https://vpn.example.com");
        QTest::newRow("other port and path stay") << QStringLiteral("https://vpn.example.com:4443/a/b")
                                                  << QStringLiteral("https://vpn.example.com:4443/a/b");
        QTest::newRow("query and fragment stay") << QStringLiteral("https://vpn.example.com:443/?q=1#f")
                                                 << QStringLiteral("https://vpn.example.com?q=1#f");
        QTest::newRow("address") << QStringLiteral("127.0.0.1:443") << QStringLiteral("https://127.0.0.1");
        QTest::newRow("file path") << QStringLiteral("/etc/passwd") << QStringLiteral("file:///etc/passwd");
    }

    void gatewayUrl()
    {
        QFETCH(QString, typed);
        QFETCH(QString, settled);
        QUrl url = gatewayUrlFromUserInput(typed);
        QVERIFY(url.isValid());
        normaliseGatewayUrl(url);
        QCOMPARE(url.toString(), settled);
    }

    void invalidUrl()
    {
        QVERIFY(!gatewayUrlFromUserInput(QString()).isValid());
        QVERIFY(!gatewayUrlFromUserInput(QStringLiteral("   ")).isValid());
    }

    // Values reach the client whole, commas included.
    void iniValues_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QString>("text");
        QTest::newRow("plain") << QByteArray("password=secret") << QStringLiteral("secret");
        QTest::newRow("comma") << QByteArray("password=ab,cd") << QStringLiteral("ab,cd");
        QTest::newRow("comma and blank") << QByteArray("password=ab, cd") << QStringLiteral("ab, cd");
        QTest::newRow("several commas") << QByteArray("password = a,,b,c ") << QStringLiteral("a,,b,c");
        QTest::newRow("trailing comma") << QByteArray("password=ab,") << QStringLiteral("ab,");
        QTest::newRow("quoted comma") << QByteArray("password=\"ab,cd\"") << QStringLiteral("ab,cd");
        QTest::newRow("at sign") << QByteArray("password=p@ss") << QStringLiteral("p@ss");
        QTest::newRow("empty") << QByteArray("password=") << QString();
    }

    void iniValues()
    {
        QFETCH(QByteArray, line);
        QFETCH(QString, text);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("console_client.ini"));
        for (const QByteArray& layout : {QByteArray("%1\n"), QByteArray("url=x\n[General]\n%1\n[Other]\npassword=no,no\n"),
                                         QByteArray("[Other]\npassword=no,no\n[General]\n%1\n")}) {
            QVERIFY(testsupport::writeFile(path, QByteArray(layout).replace("%1", line)));
            const QSettings settings(path, QSettings::IniFormat);
            QVERIFY(settings.contains(QStringLiteral("password")));
            QCOMPARE(iniText(settings, QStringLiteral("password")), text);
        }
    }
};

QTEST_GUILESS_MAIN(testStartupConfig)
#include "test_startupconfig.moc"
