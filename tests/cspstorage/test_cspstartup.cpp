#include "providerfixture.h"

#include <QCryptographicHash>
#include <QProcess>
#include <QtTest>

#include <csignal>

using namespace testsupport;

namespace {

// A provider line of the stand-in's state: type, PP_VERSION, PP_VERSION_EX (build first), name.
QByteArray providerLine(uint aType, uint aVersion, quint32 aBuild, const QByteArray& aName)
{
    // PP_VERSION_EX is 20 bytes here, with the build number in the first four, copied in host byte
    // order and written as hex. On a little-endian machine build 12000 (0x2EE0) becomes "e02e0000"
    // followed by 32 zeros.
    QByteArray versionEx(20, '\0');
    memcpy(versionEx.data(), &aBuild, sizeof(aBuild));
    // The type is written in decimal and the version in hex (0x0500 gives "500"), then the hex
    // extended version and the name, tab-separated and ending in a newline.
    return QByteArray::number(aType) + '\t' + QByteArray::number(aVersion, 16) + '\t' + versionEx.toHex() + '\t' + aName
           + '\n';
}

// The beginning of the message the client prints when it cannot make zantu the active backend; a
// usable provider must never produce it.
const QByteArray kSwitchRefused = "TLS backend 'zantu' can't be made active, '";

}

// Start-up of the real client with the stand-in provider installed: what it finds, what it
// says, and which storage it ends up with; the client ends by itself when its session cannot
// reach the gateway.
class TestCspStartup : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // install() mounts over /opt, which is only allowed in a private mount namespace.
        if (!inPrivateNamespace())
            QSKIP("needs root for a private mount namespace");
        QVERIFY2(QFileInfo::exists(clientBinary()), qPrintable(clientBinary()));
    }

    // Runs after every test function, so no gateway or tunnel service outlives its case.
    void cleanup() { stopAll(); }
    // Detaches the tmpfs over /opt once all cases are done.
    void cleanupTestCase() { providerfixture::uninstall(); }

    void startup_data();
    void startup();
    void certificateLogin_data();
    void certificateLogin();

private:
    QByteArray runClient();
    bool startGateway();
    bool startTunnelService();
    void stopAll();

    // Helper processes owned here: created by startGateway and startTunnelService, deleted and
    // reset by stopAll.
    QProcess* mGateway = nullptr;
    QProcess* mService = nullptr;
    int mGatewayPort = 0;
};

// Runs the client until it ends by itself and returns its merged output. A bracketed marker is
// appended when the client hung, or when it ended other than normally with exit code 4; startup
// looks for these markers.
QByteArray TestCspStartup::runClient()
{
    // With the tunnel service there the client waits for its storages, then fails to reach
    // the gateway (nothing listens on port 9) and ends.
    if (!startTunnelService())
        return "[no tunnel service]";
    QProcess client;
    client.setProcessEnvironment(providerfixture::environment());
    client.setProcessChannelMode(QProcess::MergedChannels);
    // The URL points at port 9 on the loopback, where nothing listens, so the session fails and
    // the client ends; no gateway is started for this.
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
    // The helpers are stopped before the result is judged, also when the client hung.
    stopAll();
    if (!ended) {
        stopProcess(client);
        out += client.readAll();
        out += "\n[the client did not end by itself]\n";
    } else if (client.exitStatus() != QProcess::NormalExit || client.exitCode() != 4) {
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
    // The provider is kept and the GOST TLS backend made the active one.
    QTest::addColumn<bool>("usable");

    // libpex.so is not among these, unlike install()'s default set.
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
    // Version 0x0403 with build 7 is reported as v4.3.0007, with the build padded to four digits.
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
    // A failure after the first provider name has been read still leaves a usable provider. The
    // GOST 2012 (256) entry is listed and found, and the type 81 entry never is.
    QTest::newRow("name query fails") << all << QByteArray() << QByteArray("CryptEnumProvidersA 4 0x57\n")
                                      << QList<QByteArray>{"Can't check availability of GOST zururizazvider. Second "
                                                           "CryptEnumProviders() failed (0x57).",
                                                           "Provider \"Testbed GOST R 34.10-2012 (256) Cryptographic Service "
                                                           "Provider\", type 80\n",
                                                           "Found Tesselink CSP v5.0.12000"}
                                      << QList<QByteArray>{"type 81\n"} << true;
    // Only the RSA and GOST R 34.10-2001 entries exist, and neither counts as found, so no storage
    // is kept.
    QTest::newRow("no GOST provider") << all << (gost2001 + rsa) << QByteArray()
                                      << QList<QByteArray>{"Tesselink providers wasn't found. Tesselink CSP support disabled."}
                                      << QList<QByteArray>{"Found Tesselink CSP", "Present ssl backends:"} << false;
    // With no GOST provider and a refused context, the message names the context failure rather
    // than the missing provider.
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
    // An extended version of the wrong size disables support, as a refused query does.
    QTest::newRow("extended version short") << all << QByteArray() << QByteArray("CryptGetProvParam 2 short 16\n")
                                            << QList<QByteArray>{"Wrong PP_VERSION_EX structure size. " + disabled}
                                            << QList<QByteArray>{"Found Tesselink CSP"} << false;
    // The first synchronisations' critical lines: the storage stays, with what it could read.
    QTest::newRow("readers' context refused") << all << QByteArray() << QByteArray("CryptAcquireContextA 2 0x57\n")
                                              << QList<QByteArray>{"Can't get removable readers. Unable to iterate across "
                                                                   "available containers. A cryptcontext can't be acquired (0x57)."}
                                              << QList<QByteArray>{} << true;
    // Failures in the first synchronisations are logged but leave the provider usable.
    QTest::newRow("readers not listed") << all << QByteArray() << QByteArray("CryptGetProvParam 3 0x57\n")
                                        << QList<QByteArray>{"Can't get removable readers. Unable to iterate across available "
                                                             "containers. CryptGetProvParam failed for PP_ENUMREADERS (0x57)."}
                                        << QList<QByteArray>{} << true;
    QTest::newRow("ROOT refused") << all << QByteArray() << QByteArray("CertOpenStore 2 0x5\n")
                                  << QList<QByteArray>{"Can't get certificates from store (ROOT). CertOpenStore() failed (0x5)."}
                                  << QList<QByteArray>{} << true;
    // A refused CACHE store must not be reported as a failure of the CA store as well.
    QTest::newRow("CACHE refused") << all << QByteArray() << QByteArray("CertOpenStore 4 0x5\n")
                                   << QList<QByteArray>{"Can't open certificate store (CACHE). CertOpenStore() failed (0x5)."}
                                   << QList<QByteArray>{"Can't open certificate store (CA)."} << true;
    QTest::newRow("My refused") << all << QByteArray() << QByteArray("CertOpenStore 6 0x5\n")
                                << QList<QByteArray>{"Can't get certificates from store (My). CertOpenStore() failed (0x5)."}
                                << QList<QByteArray>{} << true;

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
    // Only the row's libraries are linked into the install directory, so a library left out looks
    // absent to the client.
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
    // Sanitizer reports in the merged output fail the case even when the client otherwise behaved
    // as expected.
    QVERIFY2(!out.contains("ERROR: AddressSanitizer") && !out.contains("LeakSanitizer") && !out.contains("runtime error:"),
             out.constData());
    // Both markers come from runClient, so this requires that the client ended by itself with exit
    // code 4.
    QVERIFY2(out.contains("[exit status") == false && !out.contains("[the client did not end by itself]"), out.constData());

    // The client carries the GOST TLS backend, so a usable provider always makes it the active
    // one. A storage that is not kept is gone before the storages thread runs.
    const int started = out.indexOf("Certificates storages thread started");
    // The positions in the output order the two events: a storage that is not kept is destroyed
    // before the storages thread starts, and a kept one is destroyed only after it, if at all.
    const int destroyed = out.indexOf("CSP certificate storage destroyed.");
    QVERIFY2(started >= 0, out.constData());
    if (usable) {
        QVERIFY2(out.contains("  zantu (in use)"), out.constData());
        QVERIFY2(out.contains("CSP certificate storage created."), out.constData());
        QVERIFY2(destroyed < 0 || destroyed > started, out.constData());
        QVERIFY2(out.contains("Working with Tesselink CSP support"), out.constData());
        QVERIFY2(!out.contains(kSwitchRefused), out.constData());
    } else {
        QVERIFY2(!out.contains("  zantu (in use)"), out.constData());
        QVERIFY2(!out.contains("CSP certificate storage created."), out.constData());
        // The destruction message must be present and come first, so a missing one fails here too.
        QVERIFY2(destroyed >= 0 && destroyed < started, out.constData());
        QVERIFY2(out.contains("Working without Tesselink CSP support"), out.constData());
    }

    // Every context the client acquired it released again (a deletion returns none).
    int acquired = 0;
    // A call with a result of 0 acquired nothing and needs no release, deletions included. Every
    // other call must be matched one for one by a CryptReleaseContext call.
    for (const QJsonObject& call : providerfixture::tracedCalls(QStringLiteral("CryptAcquireContextA")))
        if (call.value(QStringLiteral("result")).toInt() != 0)
            ++acquired;
    QCOMPARE(providerfixture::tracedCalls(QStringLiteral("CryptReleaseContext")).size(), acquired);
    // Any "standin.misuse" entry in the trace fails the case.
    QVERIFY(providerfixture::tracedCalls(QStringLiteral("standin.misuse")).isEmpty());
}

void TestCspStartup::stopAll()
{
    // Works through pointers to the members, so each one is deleted and reset to null. A member
    // that is already null is not stopped, and deleting it does nothing.
    for (QProcess** process : {&mGateway, &mService}) {
        if (*process)
            stopProcess(**process);
        delete *process;
        *process = nullptr;
    }
    // The next client run finds no /tmp/vodedorozozuve left over from this one.
    QFile::remove(QStringLiteral("/tmp/vodedorozozuve"));
}

bool TestCspStartup::startGateway()
{
    const QString pki = QStringLiteral("/tmp/pki");
    const QString scenario = QStringLiteral("/tmp/gateway.json");
    // Every login asks for a certificate, the one made with the chosen certificate too.
    writeFile(scenario, R"({"replies": [{"path": "/kv_login_and_cln_tunnels", "status": 400}]})");
    QDir().mkpath(QStringLiteral("/tmp/gateway-record"));
    mGateway = new QProcess;
    mGateway->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Port 0 lets the gateway pick a free port; readyPort reads the chosen one, and a 0 from it
    // counts as failure.
    mGateway->start(testbedBinary(QStringLiteral("gateway")),
                    {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--cert"), pki + QStringLiteral("/gateway-chain.pem"),
                     QStringLiteral("--key"), pki + QStringLiteral("/gateway.key"), QStringLiteral("--record"),
                     QStringLiteral("/tmp/gateway-record"), QStringLiteral("--scenario"), scenario});
    mGatewayPort = readyPort(*mGateway);
    return mGatewayPort != 0;
}

bool TestCspStartup::startTunnelService()
{
    mService = new QProcess;
    mService->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    mService->start(testbedBinary(QStringLiteral("tunnel-service")), {});
    QByteArray out;
    // The wait ends on the "listening on" line or when the service exits; only a service that is
    // still running counts as started.
    return waitFor([&] {
        out += mService->readAllStandardOutput();
        return out.contains("listening on") || mService->state() == QProcess::NotRunning;
    }) && mService->state() == QProcess::Running;
}

void TestCspStartup::certificateLogin_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QList<QByteArray>>("expected");

    const QByteArray chosen = "Authenticate with specified certificate";
    const QByteArray prompt = "Please enter PIN code for choosed authentication certificate key container (";
    // Each row gives the console's selector and PIN arguments, the lines typed at the PIN prompt,
    // and output lines that must appear.
    QTest::newRow("container path") << QStringList{QStringLiteral("--containerpath"), QStringLiteral("plain")} << QByteArray()
                                    << QList<QByteArray>{"Certificates acquired by container path:\n", chosen,
                                                         "Container 'plain' for certificate 'CN=Client Valid"};
    // certificateLogin replaces @SHA1@ with the hex SHA-1 of client-valid.der.
    QTest::newRow("sha1") << QStringList{QStringLiteral("-H"), QStringLiteral("@SHA1@")} << QByteArray()
                          << QList<QByteArray>{"Certificates acquired by SHA1 hash:\n", chosen};
    QTest::newRow("common name") << QStringList{QStringLiteral("-C"), QStringLiteral("Client Valid")} << QByteArray()
                                 << QList<QByteArray>{"Certificates acquired by Common Name:\n", chosen};
    QTest::newRow("configured PIN") << QStringList{QStringLiteral("-C"), QStringLiteral("Client Two OU"), QStringLiteral("-P"),
                                                   QStringLiteral("1234")}
                                    << QByteArray()
                                    << QList<QByteArray>{chosen, "Container 'pinned' for certificate 'CN=Client Two OU"};
    // The configured PIN 0000 is wrong, so the client asks on the console, and the typed 1234
    // opens the container.
    QTest::newRow("wrong PIN, then the right one typed")
        << QStringList{QStringLiteral("-C"), QStringLiteral("Client Two OU"), QStringLiteral("-P"), QStringLiteral("0000")}
        << QByteArray("1234\n")
        << QList<QByteArray>{"Container 'pinned' wasn't cached. Wrong PIN.", "Incorrect PIN code entered. Try again:\n" + prompt,
                             chosen};
    // With -N the client does not prompt, so the wrong PIN ends the certificate login.
    QTest::newRow("wrong PIN, non-interactive")
        << QStringList{QStringLiteral("-N"), QStringLiteral("-C"), QStringLiteral("Client Two OU"), QStringLiteral("-P"),
                       QStringLiteral("0000")}
        << QByteArray()
        << QList<QByteArray>{"Incorrect PIN code entered. Try again:\n", "Certificate auth requested but none supplied... stopping"};
    // No PIN is configured; the typed input starts with an empty line, and the container is still
    // chosen.
    QTest::newRow("empty PIN, then the right one typed")
        << QStringList{QStringLiteral("-C"), QStringLiteral("Client Two OU")} << QByteArray("\n1234\n")
        << QList<QByteArray>{prompt, chosen};
}

// A client certificate from a provider container, its PIN from the configuration or the
// console, chosen by the console's selectors and cached through the storages thread.
void TestCspStartup::certificateLogin()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, input);
    QFETCH(QList<QByteArray>, expected);
    // Installs all four libraries, libpex.so included.
    const QString installed = providerfixture::install();
    QVERIFY2(installed.isEmpty(), qPrintable(installed));
    if (!providerfixture::provides("CryptAcquireCertificatePrivateKey"))
        QSKIP("the stand-in provider has no CryptAcquireCertificatePrivateKey yet");

    const QString pki = QStringLiteral("/tmp/pki");
    // The PKI is made once per /tmp and reused by later rows.
    if (!QFile::exists(pki + QStringLiteral("/client-valid.der"))) {
        const processResult made = run(QStringLiteral("bash"), {sourceDir() + QStringLiteral("/tests/pki/make-pki.sh"), pki}, {},
                                       120000);
        QVERIFY2(made.finished && made.exitCode == 0, made.err.constData());
    }
    // The state is reset after install and then rebuilt: the ROOT and CA certificates, container
    // "plain" without a PIN and "pinned" with PIN 1234.
    QVERIFY(providerfixture::resetState());
    auto tool = [](const QStringList& aArgs) {
        const processResult r = providerfixture::tool(aArgs);
        return r.finished && r.exitCode == 0;
    };
    QVERIFY(tool({QStringLiteral("init")}));
    QVERIFY(tool({QStringLiteral("add-cert"), QStringLiteral("--store"), QStringLiteral("ROOT"), QStringLiteral("--cert"),
                  pki + QStringLiteral("/root-ca.pem")}));
    QVERIFY(tool({QStringLiteral("add-cert"), QStringLiteral("--store"), QStringLiteral("CA"), QStringLiteral("--cert"),
                  pki + QStringLiteral("/int-ca.pem")}));
    QVERIFY(tool({QStringLiteral("create-container"), QStringLiteral("--name"), QStringLiteral("plain"), QStringLiteral("--key-file"),
                  pki + QStringLiteral("/client-valid.key"), QStringLiteral("--cert"), pki + QStringLiteral("/client-valid.der")}));
    QVERIFY(tool({QStringLiteral("create-container"), QStringLiteral("--name"), QStringLiteral("pinned"), QStringLiteral("--key-file"),
                  pki + QStringLiteral("/client-twoou.key"), QStringLiteral("--cert"), pki + QStringLiteral("/client-twoou.der"),
                  QStringLiteral("--pin"), QStringLiteral("1234")}));
    // The hash is taken over the DER bytes and written in lower-case hex for the -H selector.
    const QString sha1 = QString::fromLatin1(
        QCryptographicHash::hash(readFile(pki + QStringLiteral("/client-valid.der")), QCryptographicHash::Sha1).toHex());
    args.replaceInStrings(QStringLiteral("@SHA1@"), sha1);

    QVERIFY(startGateway());
    // Unlike in runClient, the client here reaches a real gateway at the port that gateway picked.
    QVERIFY(startTunnelService());
    QProcess client;
    client.setProcessEnvironment(providerfixture::environment());
    client.setProcessChannelMode(QProcess::MergedChannels);
    client.start(clientBinary(), QStringList{QStringLiteral("-c"), QStringLiteral("/tmp/console_client.ini"), QStringLiteral("-l"),
                                             QStringLiteral("/tmp/journal.log"), QStringLiteral("-vvvv"), QStringLiteral("-I")}
                                     + args + QStringList{QStringLiteral("https://localhost:%1").arg(mGatewayPort)});
    QByteArray out;
    // Waits until the text appears or the client exits, and is true only if the text was seen.
    auto says = [&](const QByteArray& aText) {
        return waitFor([&] {
            out += client.readAll();
            return out.contains(aText) || client.state() == QProcess::NotRunning;
        }, 60000) && out.contains(aText);
    };
    // Input is written only after the PIN prompt has appeared, so it is read as the answer to it.
    if (!input.isEmpty()) {
        QVERIFY2(says("Please enter PIN code for choosed authentication certificate key container ("), out.constData());
        client.write(input);
    }
    const bool ended = waitFor([&] {
        out += client.readAll();
        return client.state() == QProcess::NotRunning;
    }, 60000);
    out += client.readAll();
    // A hung client is stopped, and the failed ended check below then shows its output.
    if (!ended)
        stopProcess(client);
    stopAll();
    // When CC_CSP_DUMP names a directory, each row's output is saved there as login-<tag>.log,
    // with spaces in the tag turned into underscores.
    const QString dump = qEnvironmentVariable("CC_CSP_DUMP");
    if (!dump.isEmpty())
        writeFile(dump + QStringLiteral("/login-") + QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('_'))
                      + QStringLiteral(".log"),
                  out);
    QVERIFY2(ended, out.constData());
    // A certificate from the provider needs the GOST backend to be active.
    QVERIFY2(out.contains("  zantu (in use)"), out.constData());
    for (const QByteArray& text : expected)
        QVERIFY2(out.contains(text), (text + "\n---\n" + out).constData());
    // Whatever was chosen, the gateway refused it: the client gives up.
    QCOMPARE(client.exitCode(), 2);
    // The PIN must never appear in the client's output, whether it was typed or configured.
    QVERIFY2(!out.contains("1234\n"), out.constData());
    QVERIFY2(!out.contains("ERROR: AddressSanitizer") && !out.contains("LeakSanitizer") && !out.contains("runtime error:"),
             out.constData());
}

CC_TEST_MAIN_NAMESPACED(TestCspStartup)
#include "test_cspstartup.moc"
