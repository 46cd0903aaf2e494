#include "providerfixture.h"

#include <QProcess>
#include <QtTest>

using namespace testsupport;

namespace {

// A provider line of the stand-in's state: type, PP_VERSION, PP_VERSION_EX (build first), name.
QByteArray providerLine(uint aType, uint aVersion, quint32 aBuild, const QByteArray& aName)
{
    QByteArray versionEx(20, '\0');
    memcpy(versionEx.data(), &aBuild, sizeof(aBuild));
    return QByteArray::number(aType) + '\t' + QByteArray::number(aVersion, 16) + '\t' + versionEx.toHex() + '\t' + aName
           + '\n';
}

const QByteArray kSwitchRefused = "TLS backend 'zantu' can't be made active, '";

}

// Start-up of the real client with the stand-in provider installed: what it finds, what it
// says, and which storage it ends up with. Without a tunnel service the client gives up by
// itself once the storages are ready.
class TestCspStartup : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (!inPrivateNamespace())
            QSKIP("needs root for a private mount namespace");
        QVERIFY2(QFileInfo::exists(clientBinary()), qPrintable(clientBinary()));
    }

    void cleanupTestCase() { providerfixture::uninstall(); }

    void startup_data();
    void startup();

private:
    QByteArray runClient();
};

QByteArray TestCspStartup::runClient()
{
    QProcess client;
    client.setProcessEnvironment(providerfixture::environment());
    client.setProcessChannelMode(QProcess::MergedChannels);
    client.start(clientBinary(), {QStringLiteral("-c"), QStringLiteral("/tmp/console_client.ini"), QStringLiteral("-l"),
                                  QStringLiteral("/tmp/journal.log"), QStringLiteral("-vvvv"), QStringLiteral("-u"),
                                  QStringLiteral("user"), QStringLiteral("-p"), QStringLiteral("password"),
                                  QStringLiteral("https://127.0.0.1:9")});
    QByteArray out;
    const bool ended = waitFor([&] {
        out += client.readAll();
        return client.state() == QProcess::NotRunning;
    }, 60000);
    out += client.readAll();
    if (!ended) {
        stopProcess(client);
        out += client.readAll();
        out += "\n[the client did not end by itself]\n";
    } else if (client.exitStatus() != QProcess::NormalExit || client.exitCode() != 3) {
        out += QByteArray("\n[exit status ") + QByteArray::number(client.exitCode()) + "]\n";
    }
    return out;
}

void TestCspStartup::startup_data()
{
    QTest::addColumn<QStringList>("libraries");
    QTest::addColumn<QByteArray>("providers");
    QTest::addColumn<QByteArray>("faults");
    QTest::addColumn<QList<QByteArray>>("lines");
    QTest::addColumn<QList<QByteArray>>("absent");
    // The provider is kept (given a GOST TLS backend to switch to).
    QTest::addColumn<bool>("usable");

    const QStringList all{QStringLiteral("libvornic.so"), QStringLiteral("libvorlet.so"), QStringLiteral("libquarel.so")};
    const QByteArray gost = providerLine(80, 0x0500, 12000, "Testbed GOST R 34.10-2012 (256) Cryptographic Service Provider");
    const QByteArray rsa = providerLine(24, 0x0500, 12000, "Testbed RSA and AES Cryptographic Service Provider");
    const QByteArray gost2001 = providerLine(75, 0x0500, 12000, "Testbed GOST R 34.10-2001 Cryptographic Service Provider");
    const QByteArray disabled = "CSP support disabled.";

    QTest::newRow("found") << all << QByteArray() << QByteArray()
                           << QList<QByteArray>{"List of available crypto providers:\n",
                                                "Provider \"Testbed GOST R 34.10-2012 (256) Cryptographic Service Provider\", type 80\n",
                                                "Provider \"Testbed GOST R 34.10-2012 (512) Cryptographic Service Provider\", type 81\n",
                                                "Provider \"Testbed GOST R 34.10-2001 Cryptographic Service Provider\", type 75\n",
                                                "Provider \"Testbed RSA and AES Cryptographic Service Provider\", type 24\n",
                                                "Found Tesselink CSP v5.0.12000", "Present ssl backends:"}
                           << QList<QByteArray>{"Critical  Can't check", "CryptAcquireContext failed"} << true;
    QTest::newRow("short build number") << all << (providerLine(80, 0x0403, 7, "GOST") + rsa) << QByteArray()
                                        << QList<QByteArray>{"Provider \"GOST\", type 80\n", "Found Tesselink CSP v4.3.0007"}
                                        << QList<QByteArray>{} << true;

    // Every critical line of start-up, through the stand-in's faults; each leaves the file storage.
    QTest::newRow("no support library") << QStringList{QStringLiteral("libvornic.so"), QStringLiteral("libvorlet.so")}
                                        << QByteArray() << QByteArray()
                                        << QList<QByteArray>{"GetLastError not functional. CSP support disabled."}
                                        << QList<QByteArray>{"List of available crypto providers:"} << false;
    QTest::newRow("size query fails") << all << QByteArray() << QByteArray("CryptEnumProvidersA 1 0x57\n")
                                      << QList<QByteArray>{"Can't check availability of GOST zururizazvider. First "
                                                           "CryptEnumProviders() failed (0x57).",
                                                           "Tesselink providers wasn't found. Tesselink CSP support disabled."}
                                      << QList<QByteArray>{"Provider \""} << false;
    QTest::newRow("name query fails") << all << QByteArray() << QByteArray("CryptEnumProvidersA 4 0x57\n")
                                      << QList<QByteArray>{"Can't check availability of GOST zururizazvider. Second "
                                                           "CryptEnumProviders() failed (0x57).",
                                                           "Provider \"Testbed GOST R 34.10-2012 (256) Cryptographic Service "
                                                           "Provider\", type 80\n",
                                                           "Found Tesselink CSP v5.0.12000"}
                                      << QList<QByteArray>{"type 81\n"} << true;
    QTest::newRow("no GOST provider") << all << (gost2001 + rsa) << QByteArray()
                                      << QList<QByteArray>{"Tesselink providers wasn't found. Tesselink CSP support disabled."}
                                      << QList<QByteArray>{"Found Tesselink CSP", "Present ssl backends:"} << false;
    QTest::newRow("no GOST provider, no context") << all << (gost2001 + rsa)
                                                  << QByteArray("CryptAcquireContextA 1 0x80090019\n")
                                                  << QList<QByteArray>{"CryptAcquireContext failed (0x80090019). " + disabled}
                                                  << QList<QByteArray>{"Tesselink providers wasn't found."} << false;
    QTest::newRow("GOST context refused") << all << (gost + rsa) << QByteArray("CryptAcquireContextA 1 0x80090019\n")
                                          << QList<QByteArray>{"Gost based zururizazvider found but CryptAcquireContext "
                                                               "failed (0x80090019). " + disabled}
                                          << QList<QByteArray>{"Found Tesselink CSP"} << false;
    QTest::newRow("version refused") << all << QByteArray() << QByteArray("CryptGetProvParam 1 0x80090017\n")
                                     << QList<QByteArray>{"Can't get Tesselink CSP version. Gost based zururizazvider found "
                                                          "but CryptGetProvParam(PP_VERSION) failed (0x80090017). " + disabled}
                                     << QList<QByteArray>{"Found Tesselink CSP"} << false;
    QTest::newRow("extended version refused") << all << QByteArray() << QByteArray("CryptGetProvParam 2 0x80090017\n")
                                              << QList<QByteArray>{"Can't Tesselink CSP version. Gost based zururizazvider "
                                                                   "found but CryptGetProvParam(PP_VERSION_EX) failed "
                                                                   "(0x80090017). " + disabled}
                                              << QList<QByteArray>{"Found Tesselink CSP"} << false;
    QTest::newRow("extended version short") << all << QByteArray() << QByteArray("CryptGetProvParam 2 short 16\n")
                                            << QList<QByteArray>{"Wrong PP_VERSION_EX structure size. " + disabled}
                                            << QList<QByteArray>{"Found Tesselink CSP"} << false;
    // The TLS backend stays as it was: the file storage's certificates need it.
    QTest::newRow("client store refused") << all << QByteArray() << QByteArray("CertOpenStore 1 0x5\n")
                                          << QList<QByteArray>{"Found Tesselink CSP v5.0.12000",
                                                               "CertOpenStore unable to open 'KavriCache' certificate store. "
                                                               + disabled}
                                          << QList<QByteArray>{"Present ssl backends:", "zantu (in use)"} << false;
}

void TestCspStartup::startup()
{
    QFETCH(QStringList, libraries);
    QFETCH(QByteArray, providers);
    QFETCH(QByteArray, faults);
    QFETCH(QList<QByteArray>, lines);
    QFETCH(QList<QByteArray>, absent);
    QFETCH(bool, usable);

    QVERIFY(providerfixture::resetState());
    const QString installed = providerfixture::install(libraries);
    QVERIFY2(installed.isEmpty(), qPrintable(installed));
    if (!providers.isEmpty())
        QVERIFY(writeFile(providerfixture::stateDir() + QStringLiteral("/providers"), providers));
    if (!faults.isEmpty())
        QVERIFY(providerfixture::writeFaults(faults));

    const QByteArray out = runClient();
    for (const QByteArray& line : lines)
        QVERIFY2(out.contains(line), (line + "\n--- client output:\n" + out).constData());
    for (const QByteArray& line : absent)
        QVERIFY2(!out.contains(line), (line + "\n--- client output:\n" + out).constData());
    QVERIFY2(!out.contains("ERROR: AddressSanitizer") && !out.contains("LeakSanitizer") && !out.contains("runtime error:"),
             out.constData());
    QVERIFY2(out.contains("[exit status") == false && !out.contains("[the client did not end by itself]"), out.constData());

    // The GOST TLS backend is the one to switch to; a client without it refuses the provider
    // and says which backend stays in use. A storage that is not kept is gone before the
    // storages thread runs; the client may give up on the missing tunnel service before it
    // says which storage it works with, so that line is checked only when it came.
    const bool gostBackend = out.contains("\n  zantu") || out.contains("  zantu (in use)");
    const int started = out.indexOf("Certificates storages thread started");
    const int destroyed = out.indexOf("CSP certificate storage destroyed.");
    QVERIFY2(started >= 0, out.constData());
    if (usable && gostBackend) {
        QVERIFY2(out.contains("  zantu (in use)"), out.constData());
        QVERIFY2(out.contains("CSP certificate storage created."), out.constData());
        QVERIFY2(destroyed < 0 || destroyed > started, out.constData());
        QVERIFY2(!out.contains("Working without Tesselink CSP support"), out.constData());
        QVERIFY2(!out.contains(kSwitchRefused), out.constData());
    } else {
        if (usable)
            QVERIFY2(out.contains(kSwitchRefused), out.constData());
        QVERIFY2(!out.contains("CSP certificate storage created."), out.constData());
        QVERIFY2(destroyed >= 0 && destroyed < started, out.constData());
        QVERIFY2(!out.contains("Working with Tesselink CSP support"), out.constData());
    }

    // Every context the client acquired it released again (a deletion returns none).
    int acquired = 0;
    for (const QJsonObject& call : providerfixture::tracedCalls(QStringLiteral("CryptAcquireContextA")))
        if (call.value(QStringLiteral("result")).toInt() != 0)
            ++acquired;
    QCOMPARE(providerfixture::tracedCalls(QStringLiteral("CryptReleaseContext")).size(), acquired);
    QVERIFY(providerfixture::tracedCalls(QStringLiteral("standin.misuse")).isEmpty());
}

CC_TEST_MAIN_NAMESPACED(TestCspStartup)
#include "test_cspstartup.moc"
