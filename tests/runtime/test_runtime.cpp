// Black-box tests of the console client's runtime: the real binary against the stand-in
// gateway and tunnel service, inside a private mount namespace (fresh /tmp, /run, /var/opt).
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>
#include <QDeadlineTimer>
#include <csignal>
#include <poll.h>
#include <pty.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "testsupport.h"

using namespace testsupport;

namespace {

// Removed in cleanup after the client, service and gateway have been stopped.
const QString kServiceSocket = QStringLiteral("/tmp/vodedorozozuve");
// Filled once by make-pki.sh in initTestCase. Every test reads its certificates, keys and
// container sources from here.
const QString kPki = QStringLiteral("/tmp/pki");
// Emptied by init before each test. certificateSelection fills it with numbered container files.
const QString kContainers = QStringLiteral("/var/opt/tslkkavri/containers/root");
// The client writes its journal here through the -l in baseArgs. init removes it, so each test
// reads only its own run.
const QString kJournal = QStringLiteral("/tmp/journal.log");

// Mostly used to require that a line appears exactly once, such as the stop line. The cast narrows
// Qt's size type to int.
int countOf(const QByteArray& aHaystack, const QByteArray& aNeedle)
{
    return int(aHaystack.count(aNeedle));
}

// The requests the gateway recorded for one path, in arrival order.
QList<QByteArray> recordedRequests(const QString& aDir, const QByteArray& aPath)
{
    QList<QByteArray> found;
    QDir dir(aDir);
    // Only *.req files, sorted by name. This name order is what callers take as arrival order.
    const QStringList files = dir.entryList({QStringLiteral("*.req")}, QDir::Files, QDir::Name);
    for (const QString& name : files) {
        const QByteArray request = readFile(dir.filePath(name));
        // The request line ends at the first CRLF. If there is none, left() with -1 returns the
        // whole request.
        const QByteArray firstLine = request.left(request.indexOf("\r\n"));
        // The path must be followed by a space or a '?'. So " /kv_extra_auth " matches in "POST
        // /kv_extra_auth HTTP/1.1", while a longer path that only begins with the same text does
        // not.
        if (firstLine.contains(" " + aPath + " ") || firstLine.contains(" " + aPath + "?"))
            found << request;
    }
    return found;
}

}

// Each test starts processes through the start helpers into the three pointer members. cleanup
// stops and deletes them after every test, pass or fail. The client's output is collected into
// mClientOut piece by piece, and every wait helper appends what has arrived before it decides.
class TestRuntime : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void noTunnelService_data();
    void noTunnelService();
    void configuredCredentials_data();
    void configuredCredentials();
    void interactiveCredentials_data();
    void interactiveCredentials();
    void interactiveOtpPinAndOtp();
    void oneTimePassword_data();
    void oneTimePassword();
    void clientUpdateNotice_data();
    void clientUpdateNotice();
    void passwordChange_data();
    void passwordChange();
    void signalAtPrompt_data();
    void signalAtPrompt();
    void signalWhileOnline_data();
    void signalWhileOnline();
    void tunnelServiceLostAtPrompt();
    void stopAtSecretPromptRestoresEcho_data();
    void stopAtSecretPromptRestoresEcho();
    void relaunch_data();
    void relaunch();
    void certificateSelection_data();
    void certificateSelection();
    void proxyLine_data();
    void proxyLine();
    void daemonMode();

private:
    bool startGateway(const QStringList& aArgs = {}, const QByteArray& aScenario = {});
    bool startTunnelService(const QStringList& aArgs = {});
    void startClient(const QStringList& aArgs, const QByteArray& aIni = {},
                     const QProcessEnvironment& aEnv = QProcessEnvironment::systemEnvironment());
    bool clientSays(const QByteArray& aText, int aTimeoutMs = 15000);
    bool waitClientEnd(int aTimeoutMs = 20000);
    void sendSignal(int aSignal);
    // Valid only after startGateway has succeeded.
    QString gatewayUrl() const { return QStringLiteral("https://127.0.0.1:%1").arg(mGatewayPort); }
    // Placed ahead of every test's own arguments, including for the client started on a terminal.
    QStringList baseArgs() const
    {
        return {QStringLiteral("-c"), QStringLiteral("/tmp/console_client.ini"), QStringLiteral("-l"), kJournal,
                QStringLiteral("-vvvv")};
    }
    void stopProcess(QProcess*& aProcess);

    QProcess* mGateway = nullptr;
    QProcess* mService = nullptr;
    QProcess* mClient = nullptr;
    // Grows as clientSays and waitClientEnd read. Tests clear it or rewrite it so that the next
    // wait matches only newer output.
    QByteArray mClientOut;
    // The gateway is started with port 0, and the real port is read back from it.
    int mGatewayPort = 0;
    // /tmp/record<run>, unique per test row, so each row's recorded requests are counted on their
    // own.
    QString mRecordDir;
    // Incremented by init, so it counts test rows including data rows. For the third row the
    // record directory is /tmp/record3.
    int mRun = 0;
};

void TestRuntime::initTestCase()
{
    // QSKIP ends the whole test case, so nothing below runs outside the namespace.
    if (!inPrivateNamespace())
        QSKIP("needs root for a private mount namespace");
    QVERIFY2(QFileInfo::exists(clientBinary()), qPrintable(clientBinary()));
    QVERIFY(QFileInfo::exists(testbedBinary(QStringLiteral("gateway"))));
    // Builds the test PKI into kPki with a limit of 600000 ms. The script's stderr is shown if it
    // fails.
    const processResult pki = run(QStringLiteral("/bin/bash"),
                                  {sourceDir() + QStringLiteral("/tests/pki/make-pki.sh"), kPki}, {}, 600000);
    QVERIFY2(pki.finished && pki.exitCode == 0, pki.err.constData());

    // The gateway's CA is trusted through the file storage's CA bundles.
    QVERIFY(QDir().mkpath(QStringLiteral("/var/opt/tslkkavri/CA/root")));
    QVERIFY(writeFile(QStringLiteral("/var/opt/tslkkavri/CA/root/ca-bundle.crt"), readFile(kPki + "/root-ca.pem")));
    QVERIFY(writeFile(QStringLiteral("/var/opt/tslkkavri/CA/root/int-bundle.crt"), readFile(kPki + "/int-ca.pem")));
}

void TestRuntime::init()
{
    ++mRun;
    mRecordDir = QStringLiteral("/tmp/record%1").arg(mRun);
    QDir().mkpath(mRecordDir);
    // With no ini from the test, the client runs with its defaults. The "defaults" row of
    // noTunnelService relies on no earlier ini being left.
    QFile::remove(QStringLiteral("/tmp/console_client.ini"));
    QFile::remove(kJournal);
    QDir(kContainers).removeRecursively();
    mClientOut.clear();
}

void TestRuntime::cleanup()
{
    // A daemon left behind by a failed check.
    const pid_t daemonPid = pid_t(readFile(QStringLiteral("/var/run/console_client.pid")).trimmed().toInt());
    if (daemonPid > 0 && ::kill(daemonPid, 0) == 0) {
        ::kill(daemonPid, SIGKILL);
        // Waits up to 5000 ms until the probe fails, that is until the daemon is gone.
        waitFor([&] { return ::kill(daemonPid, 0) != 0; }, 5000);
    }
    QFile::remove(QStringLiteral("/var/run/console_client.pid"));
    // For a look at what the client said: CC_RUNTIME_DUMP=<directory outside /tmp>.
    const QString dump = qEnvironmentVariable("CC_RUNTIME_DUMP");
    if (!dump.isEmpty() && mClient) {
        // The test function and data tag are joined by '-'. For example, signalAtPrompt with the
        // tag "SIGINT at user name" gives "signalAtPrompt-SIGINT_at_user_name" after the
        // replacement below.
        QString name = QString::fromLatin1(QTest::currentTestFunction()) + QLatin1Char('-')
            + QString::fromLatin1(QTest::currentDataTag() ? QTest::currentDataTag() : "");
        name.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9_-]")), QStringLiteral("_"));
        // What was already read plus whatever is still unread from the client.
        writeFile(dump + QLatin1Char('/') + name + QStringLiteral(".log"), mClientOut + readOutput(*mClient));
    }
    // Stops the client first, then the service, then the gateway.
    stopProcess(mClient);
    stopProcess(mService);
    stopProcess(mGateway);
    QFile::remove(kServiceSocket);
}

// Takes the member by reference so it ends up null. A second call for the same member does
// nothing.
void TestRuntime::stopProcess(QProcess*& aProcess)
{
    if (!aProcess)
        return;
    if (aProcess->state() != QProcess::NotRunning) {
        ::kill(pid_t(aProcess->processId()), SIGKILL);
        aProcess->waitForFinished(5000);
    }
    delete aProcess;
    aProcess = nullptr;
}

bool TestRuntime::startGateway(const QStringList& aArgs, const QByteArray& aScenario)
{
    // Port 0 lets the gateway pick a free port. readyPort reads the port it reports, and 0 there
    // means it never came up.
    QStringList args{QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--cert"),
                     kPki + QStringLiteral("/gateway-chain.pem"), QStringLiteral("--key"),
                     kPki + QStringLiteral("/gateway.key"), QStringLiteral("--record"), mRecordDir};
    if (!aScenario.isEmpty()) {
        // Written beside the record directory, not inside it; for the third row that is
        // /tmp/record3.json.
        const QString scenario = mRecordDir + QStringLiteral(".json");
        writeFile(scenario, aScenario);
        args << QStringLiteral("--scenario") << scenario;
    }
    // The test's own arguments come last, after the defaults.
    args << aArgs;
    mGateway = new QProcess;
    mGateway->start(testbedBinary(QStringLiteral("gateway")), args);
    recordStandardError(*mGateway, QStringLiteral("gateway"));
    mGatewayPort = readyPort(*mGateway);
    return mGatewayPort != 0;
}

bool TestRuntime::startTunnelService(const QStringList& aArgs)
{
    const QString binary = testbedBinary(QStringLiteral("tunnel-service"));
    // A missing binary reports failure without starting anything, so the caller's QVERIFY fails.
    if (!QFileInfo::exists(binary))
        return false;
    mService = new QProcess;
    mService->start(binary, aArgs);
    recordStandardError(*mService, QStringLiteral("tunnel-service"));
    QByteArray out;
    // Waits for the "listening on" line or an early exit. Success needs the line and a process
    // that is still running, so an exit right after printing still counts as failure.
    return waitFor([&] {
        out += mService->readAllStandardOutput();
        return out.contains("listening on") || mService->state() == QProcess::NotRunning;
    }) && mService->state() == QProcess::Running;
}

void TestRuntime::startClient(const QStringList& aArgs, const QByteArray& aIni, const QProcessEnvironment& aEnv)
{
    // An empty aIni writes nothing. Together with the removal in init, the client then finds no
    // ini at all.
    if (!aIni.isEmpty())
        writeFile(QStringLiteral("/tmp/console_client.ini"), aIni);
    mClient = new QProcess;
    mClient->setProcessEnvironment(aEnv);
    mClient->start(clientBinary(), baseArgs() + aArgs);
    recordStandardError(*mClient, QStringLiteral("console_client"));
    // Waits only for the process to start, not for any output.
    mClient->waitForStarted();
}

bool TestRuntime::clientSays(const QByteArray& aText, int aTimeoutMs)
{
    // Stops waiting early once the client has exited. After the wait, one more read catches output
    // written just before the exit, and the result is whether the text is there. On a timeout the
    // && skips that read and returns false.
    return waitFor([&] {
        mClientOut += readOutput(*mClient);
        return mClientOut.contains(aText) || mClient->state() == QProcess::NotRunning;
    }, aTimeoutMs) && (mClientOut += readOutput(*mClient)).contains(aText);
}

bool TestRuntime::waitClientEnd(int aTimeoutMs)
{
    // Output is appended while waiting and once more afterwards, so nothing written before the
    // exit is lost.
    const bool ended = waitFor([&] {
        mClientOut += readOutput(*mClient);
        return mClient->state() == QProcess::NotRunning;
    }, aTimeoutMs);
    mClientOut += readOutput(*mClient);
    // On a timeout the output so far goes to the test log, because the caller's QVERIFY only
    // reports false.
    if (!ended)
        qWarning().noquote() << "client still running; output so far:\n" << mClientOut;
    return ended;
}

// Signals the client by pid. QProcess offers only SIGTERM and SIGKILL, so SIGINT needs kill(2).
void TestRuntime::sendSignal(int aSignal)
{
    ::kill(pid_t(mClient->processId()), aSignal);
}

// ---- tunnel service unreachable -----------------------------------------------------------------

void TestRuntime::noTunnelService_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<QList<QByteArray>>("lines");
    QTest::addColumn<QList<QByteArray>>("absent");
    // No ini: the banner with the running Qt version and the journal line must appear, with no
    // "Using non default" line and no service-mode line.
    QTest::newRow("defaults") << QByteArray()
                              << QList<QByteArray>{"Kavri console client version 1.0.20-383-gcd863e8-lin-64bit, build with Qt "
                                                       + QByteArray(qVersion()),
                                                   "Logging initiated.", "Copy of log writing to logfile /tmp/journal.log"}
                              << QList<QByteArray>{"Using non default", "Operating in service mode"};
    // Every value differs from its default and must be echoed back. The expected count 4464 is
    // 70000 − 65536, the configured 70000 kept to its low 16 bits. reconnectInterval is reported
    // in seconds, the other intervals in milliseconds.
    QTest::newRow("non-default settings")
        << QByteArray("keepSession=true\noperationsTimeout=1000\nconnectionsTimeout=2000\nrefreshCount=70000\n"
                      "refreshInterval=300\nreconnectInterval=30\ndynamicTunnelPingInterval=400\n"
                      "dynamicTunnelPingWatchdogTimeout=500\ndynamicTunnelForceMTU=1300\n"
                      "dynamicTunnelOverridePrimaryInterface=true\n")
        << QList<QByteArray>{"Using non default session keeping mode",
                             "Using non default (1000ms) value for operations timeout",
                             "Using non default (2000ms) value for connections timeout",
                             "Using non default (4464) value for maximum refresh attempt count",
                             "Using non default (300ms) value for session refresh delay",
                             "Using non default (30sec) value for session reconnect delay",
                             "Using non default (400ms) value for dynamic tunnel keep-alive exchange interval",
                             "Using non default (500ms) value for maximum keep-alive exchange timeout",
                             "Using non default (1300 bytes) value for forced tunnel MTU",
                             "Using non default (true) value for override primary interface"}
        << QList<QByteArray>{};
}

// Without a tunnel service the client gives up by itself, says why once and tells scripts.
void TestRuntime::noTunnelService()
{
    QFETCH(QByteArray, ini);
    QFETCH(QList<QByteArray>, lines);
    QFETCH(QList<QByteArray>, absent);
    // The credentials come on the command line, so no prompt can hold the client up.
    startClient({QStringLiteral("-u"), QStringLiteral("user"), QStringLiteral("-p"), QStringLiteral("password"),
                 QStringLiteral("https://127.0.0.1:9")},
                ini);
    QVERIFY(waitClientEnd());
    QCOMPARE(mClient->exitStatus(), QProcess::NormalExit);
    // 3 is the status for this ending. Refused or abandoned logins end with 2, and a signal ends
    // with 0.
    QCOMPARE(mClient->exitCode(), 3);
    // Matched only up to the opening parenthesis, so the details after it may vary. The line must
    // appear exactly once.
    QCOMPARE(countOf(mClientOut, "Error on command interface local socket (pipe) ("), 1);
    // Whether the storages are up (and say so) before the client gives up depends on the machine's
    // load: a start in time waits for the service, a later one is ignored, none comes once the
    // client ended.
    if (mClientOut.contains("Session handler starting\n"))
        QVERIFY2(mClientOut.contains("Session handler start delayed until tunnel command interface come up\n")
                     || mClientOut.contains("Session handler start ignored, stop already requested\n"),
                 mClientOut.constData());
    // Stopping is logged even when the session handler never got to start.
    QVERIFY(mClientOut.contains("Session handler stopping"));
    QVERIFY(!mClientOut.contains("VPN session created"));
    // The stop line must appear exactly once, however the run went.
    QCOMPARE(countOf(mClientOut, "Warning   Kavri console client stopped.\n"), 1);
    for (const QByteArray& line : lines)
        QVERIFY2(mClientOut.contains(line), line.constData());
    for (const QByteArray& line : absent)
        QVERIFY2(!mClientOut.contains(line), line.constData());
    // The journal has the critical lines only, by default.
    const QByteArray journal = readFile(kJournal);
    QVERIFY(journal.contains("Critical  Error on command interface local socket (pipe) ("));
    // The -vvvv in baseArgs does not raise the journal's level: no debug line may reach it.
    QVERIFY(!journal.contains("Debug     "));
}

// ---- configured credentials --------------------------------------------------------------------

void TestRuntime::configuredCredentials_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("accepted");
    // The gateway started without extra arguments accepts user/password and refuses "wrong".
    QTest::newRow("accepted") << QStringLiteral("password") << true;
    QTest::newRow("refused") << QStringLiteral("wrong") << false;
}

void TestRuntime::configuredCredentials()
{
    QFETCH(QString, password);
    QFETCH(bool, accepted);
    QVERIFY(startGateway());
    QVERIFY(startTunnelService());
    startClient({QStringLiteral("-u"), QStringLiteral("user"), QStringLiteral("-p"), password, gatewayUrl()});
    if (accepted) {
        // Reaching "Starting VPN tunnels" means the login went through.
        QVERIFY(clientSays("Starting VPN tunnels"));
        QCOMPARE(countOf(mClientOut, "Authenticate with supplied username/password"), 1);
        // The session stays up until it is signalled. SIGTERM ends it with status 0.
        sendSignal(SIGTERM);
        QVERIFY(waitClientEnd());
        QVERIFY(mClientOut.contains("Got SIGTERM, exiting..."));
        QCOMPARE(mClient->exitCode(), 0);
    } else {
        // A refused password from the command line ends the client by itself with status 2.
        QVERIFY(waitClientEnd());
        QVERIFY(mClientOut.contains("Supplied username/password combination has been tried... stopping"));
        QCOMPARE(countOf(mClientOut, "Authenticate with supplied username/password"), 1);
        QCOMPARE(mClient->exitCode(), 2);
        // The bare request and one with the configured credentials; never a third.
        QCOMPARE(recordedRequests(mRecordDir, "/kv_login_and_cln_tunnels").size(), 2);
    }
    QCOMPARE(countOf(mClientOut, "Warning   Kavri console client stopped.\n"), 1);
    // The credentials come from the command line, so no prompt may appear in either row.
    QVERIFY(!mClientOut.contains("Please enter"));
}

// ---- interactive prompts -----------------------------------------------------------------------

void TestRuntime::interactiveCredentials_data()
{
    // writes are sent one per prompt, closeInput closes stdin after them, and the last expected
    // text is the one the test waits for.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QList<QByteArray>>("writes");
    QTest::addColumn<bool>("closeInput");
    QTest::addColumn<QList<QByteArray>>("expected");
    QTest::addColumn<int>("exitCode");

    // One write holds both answers. The client must take the second line for the password prompt
    // that follows.
    QTest::newRow("two answers in one write")
        << QStringList{} << QList<QByteArray>{"user\npassword\n"} << false
        << QList<QByteArray>{"Please enter username for authentication:\n", "Please enter password for authentication:\n",
                             "Starting VPN tunnels"}
        << 0;
    QTest::newRow("answers one by one")
        << QStringList{} << QList<QByteArray>{"user\n", "password\n"} << false
        << QList<QByteArray>{"Please enter password for authentication:\n", "Starting VPN tunnels"} << 0;
    // Each empty line gives a retry message. The first expected text is the retry message followed
    // by a fresh user-name prompt.
    QTest::newRow("empty answer retried")
        << QStringList{} << QList<QByteArray>{"\n\nuser\n\npassword\n"} << false
        << QList<QByteArray>{"Username can't be empty. Try again:\nPlease enter username for authentication:\n",
                             "Password can't be empty. Try again:\n", "Starting VPN tunnels"}
        << 0;
    QTest::newRow("user name configured")
        << QStringList{QStringLiteral("-u"), QStringLiteral("user")} << QList<QByteArray>{"password\n"} << false
        << QList<QByteArray>{"Please enter password for authentication:\n", "Starting VPN tunnels"} << 0;
    // The gateway refuses "wrong" and the password prompt comes again. The second write answers
    // it.
    QTest::newRow("typed password refused, asked again")
        << QStringList{QStringLiteral("-u"), QStringLiteral("user")} << QList<QByteArray>{"wrong\n", "password\n"}
        << false << QList<QByteArray>{"Gateway refused provided user credentials.", "Starting VPN tunnels"} << 0;
    // No writes and closed input: the end of input at the user-name prompt stops the client with
    // status 2.
    QTest::newRow("end of input")
        << QStringList{} << QList<QByteArray>{} << true
        << QList<QByteArray>{"Error while interactively read username... stopping"} << 2;
}

void TestRuntime::interactiveCredentials()
{
    QFETCH(QStringList, args);
    QFETCH(QList<QByteArray>, writes);
    QFETCH(bool, closeInput);
    QFETCH(QList<QByteArray>, expected);
    QFETCH(int, exitCode);
    // The gateway accepts Typed-Secret-1, a value that must never appear in any output.
    QVERIFY(startGateway({QStringLiteral("--password"), QStringLiteral("Typed-Secret-1")}));
    QVERIFY(startTunnelService());
    // args is a local copy fetched from the data table, so appending the URL affects only this
    // run.
    startClient(args << gatewayUrl());
    for (QByteArray write : writes) {
        // Rows write "password"; it is swapped here for the secret the gateway accepts before the
        // write is sent.
        write.replace("password\n", "Typed-Secret-1\n");
        // Waits for a prompt before each write, so no answer goes out before the client asks.
        QVERIFY(clientSays("for authentication:\n"));
        mClient->write(write);
        // The next prompt must be a new one.
        mClientOut.replace("for authentication:\n", "for authentication:\r\n");
    }
    // Undoes the marks so the expected texts, which end in a plain "\n", can match the earlier
    // prompts.
    mClientOut.replace("for authentication:\r\n", "for authentication:\n");
    if (closeInput)
        mClient->closeWriteChannel();
    const QByteArray last = expected.last();
    QVERIFY2(clientSays(last), mClientOut.constData());
    // Rows that log in stay online, so SIGINT ends them with status 0. The failing row ends by
    // itself.
    if (exitCode == 0) {
        sendSignal(SIGINT);
        QVERIFY(waitClientEnd());
    } else {
        QVERIFY(waitClientEnd());
    }
    for (const QByteArray& text : expected)
        QVERIFY2(mClientOut.contains(text), text.constData());
    QCOMPARE(mClient->exitCode(), exitCode);
    // Answers typed on the console never reach the log.
    QVERIFY(!readFile(kJournal).contains("Typed-Secret-1"));
    QVERIFY(!mClientOut.contains("Typed-Secret-1"));
}

// The gateway wants the OTP PIN and the OTP with the login as well: each is asked in turn after
// the user name and the password, and all four go with the one login.
void TestRuntime::interactiveOtpPinAndOtp()
{
    // The scenario changes the reply to the first login request so that it carries both OTP
    // request headers with the value 1. The prompts below follow in that order.
    QVERIFY(startGateway({}, R"({"replies": [{"path": "/kv_login_and_cln_tunnels", "request": 1, )"
                             R"("removeHeaders": ["X-KV-Request-OTP-PIN", "X-KV-Request-OTP"], )"
                             R"("headers": [["X-KV-Request-OTP-PIN", "1"], ["X-KV-Request-OTP", "1"]]}]})"));
    QVERIFY(startTunnelService());
    startClient({gatewayUrl()});
    const QList<QPair<QByteArray, QByteArray>> prompts{{"Please enter username for authentication:\n", "user\n"},
                                                       {"Please enter password for authentication:\n", "password\n"},
                                                       {"Please enter OTP PIN for authentication:\n", "\n12 34\n"},
                                                       {"Please enter OTP for authentication:\n", "Typed-Otp-77\n"}};
    // Each answer is written only after its own prompt has appeared.
    for (const auto& prompt : prompts) {
        QVERIFY2(clientSays(prompt.first), mClientOut.constData());
        mClient->write(prompt.second);
    }
    QVERIFY2(clientSays("Starting VPN tunnels"), mClientOut.constData());
    QVERIFY(mClientOut.contains("OTP PIN can't be empty. Try again:\n"));
    const QList<QByteArray> logins = recordedRequests(mRecordDir, "/kv_login_and_cln_tunnels");
    // Two logins: the bare first request and the one that carries all four answers.
    QCOMPARE(logins.size(), 2);
    // The body is form-encoded in this order, and the space in "12 34" goes out as %20.
    QVERIFY2(logins.last().endsWith("\r\n\r\nusername=user&password=password&otppin=12%2034&otp=Typed-Otp-77"), logins.last().constData());
    sendSignal(SIGINT);
    QVERIFY(waitClientEnd());
    QCOMPARE(mClient->exitCode(), 0);
    // Answers typed on the console never reach the log.
    QVERIFY(!readFile(kJournal).contains("Typed-Otp-77"));
}

// ---- one-time password -------------------------------------------------------------------------

void TestRuntime::oneTimePassword_data()
{
    QTest::addColumn<bool>("interactive");
    QTest::newRow("interactive") << true;
    QTest::newRow("non-interactive") << false;
}

void TestRuntime::oneTimePassword()
{
    QFETCH(bool, interactive);
    // The gateway asks for an OTP after the password and accepts 424242.
    QVERIFY(startGateway({QStringLiteral("--otp"), QStringLiteral("424242")}));
    QVERIFY(startTunnelService());
    QStringList args{QStringLiteral("-u"), QStringLiteral("user"), QStringLiteral("-p"), QStringLiteral("password")};
    // -N forbids interactive input, which makes the non-interactive row fail at the OTP.
    if (!interactive)
        args << QStringLiteral("-N");
    startClient(args << gatewayUrl());
    if (interactive) {
        QVERIFY(clientSays("Please enter OTP (Enter one-time password):\n"));
        // An empty line comes first, then the code. This gives a retry message but only one
        // printed prompt.
        mClient->write("\n424242\n");
        QVERIFY(clientSays("Starting VPN tunnels"));
        QVERIFY(mClientOut.contains("OTP code can't be empty. Try again:\n"));
        QCOMPARE(countOf(mClientOut, "Please enter OTP ("), 1);
        sendSignal(SIGTERM);
        QVERIFY(waitClientEnd());
        QCOMPARE(mClient->exitCode(), 0);
        // The OTP goes out in a request of its own, exactly one.
        QCOMPARE(recordedRequests(mRecordDir, "/kv_extra_auth").size(), 1);
    } else {
        QVERIFY(waitClientEnd());
        QVERIFY(mClientOut.contains("OTP auth requested, but intaractive input not allowed... stopping"));
        QVERIFY(!mClientOut.contains("Please enter"));
        // Without interaction the OTP request ends the client with status 2 and no prompt.
        QCOMPARE(mClient->exitCode(), 2);
    }
}

// ---- client update notices ---------------------------------------------------------------------

void TestRuntime::clientUpdateNotice_data()
{
    // headers is a JSON array of name/value pairs spliced into the scenario.
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<int>("exitCode");
    // With error code 13 and a higher version the update is demanded, which gives a critical line
    // and status 2.
    QTest::newRow("required")
        << QByteArray(R"([["X-KV-Auth-Error-Code", "13"], ["X-KV-ClientRecommendedVersion", "1.0.21-1"], ["X-KV-ClientUpdateURL", "https://updates.test/client"]])")
        << QByteArray("Critical  Gateway demands at least 1.0.21-1 version of Kavri VPN Client. Current version is "
                      "1.0.20-383-lin-64bit\n")
        << 2;
    // A higher suggested version gives a notice, and the login continues.
    QTest::newRow("suggested")
        << QByteArray(R"([["X-KV-ClientRecommendedVersion", "2.0"], ["X-KV-ClientUpdateURL", "https://updates.test/client"]])")
        << QByteArray("Gateway suggests update to 2.0 version of Kavri VPN Client. Current version is 1.0.20-383-lin-64bit\n")
        << 0;
    // A version equal to the running one skips the notice, with a line saying so.
    QTest::newRow("equal")
        << QByteArray(R"([["X-KV-ClientRecommendedVersion", "1.0.20-383"]])")
        << QByteArray("Ignoring request to show update notice as suggested update version (1.0.20-383) is equal to running "
                      "version (1.0.20-383-lin-64bit)")
        << 0;
    // 1.0.19-500 is lower than 1.0.20-383 because 19 < 20 decides the comparison before the 500
    // and 383 parts are looked at.
    QTest::newRow("lower")
        << QByteArray(R"([["X-KV-ClientRecommendedVersion", "1.0.19-500"]])")
        << QByteArray("Ignoring request to show update notice as suggested update version (1.0.19-500) is lower than running "
                      "version (1.0.20-383-lin-64bit)")
        << 0;
}

void TestRuntime::clientUpdateNotice()
{
    QFETCH(QByteArray, headers);
    QFETCH(QByteArray, expected);
    QFETCH(int, exitCode);
    // The headers go into the reply to the second login request, the one that carries the
    // credentials.
    QVERIFY(startGateway({}, R"({"replies": [{"path": "/kv_login_and_cln_tunnels", "request": 2, "headers": )" + headers
                                 + "}]}"));
    QVERIFY(startTunnelService());
    startClient({QStringLiteral("-u"), QStringLiteral("user"), QStringLiteral("-p"), QStringLiteral("password"),
                 gatewayUrl()});
    QVERIFY2(clientSays(expected), mClientOut.constData());
    // Only rows that go on to log in need the signal. The required row ends by itself.
    if (exitCode == 0) {
        QVERIFY(clientSays("Starting VPN tunnels"));
        sendSignal(SIGTERM);
    }
    QVERIFY(waitClientEnd());
    QCOMPARE(mClient->exitCode(), exitCode);
    // Rows with an update URL must also print where to get instructions. The equal and lower rows
    // have no URL.
    if (headers.contains("updates.test"))
        QVERIFY(mClientOut.contains("Get update instructions from https://updates.test/client"));
}

// ---- password change ---------------------------------------------------------------------------

void TestRuntime::passwordChange_data()
{
    // changeReply is extra scenario JSON for the change request and is filled with a default when
    // empty. changeRequests is how many change requests the gateway must record. An exitCode of -1
    // leaves the status unchecked.
    QTest::addColumn<QByteArray>("policy");
    QTest::addColumn<QByteArray>("changeReply");
    QTest::addColumn<bool>("interactive");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QList<QByteArray>>("expected");
    QTest::addColumn<int>("changeRequests");
    QTest::addColumn<bool>("endsItself");
    QTest::addColumn<int>("exitCode");

    // A changed password ends the session in order: the user logs in again with the new one.
    QTest::newRow("required")
        << QByteArray("required") << QByteArray() << true << QByteArray("password\nnew-secret\nnew-secret\n")
        << QList<QByteArray>{"Please enter current password for authentication:\n",
                             "Please enter a new password to change:\n",
                             "Please enter a new password (confirmation) to change:\n"}
        << 1 << true << 0;
    // The two new entries differ, so the new password is asked for again and only the matching
    // pair is sent: one change request.
    QTest::newRow("confirmation differs")
        << QByteArray("required") << QByteArray() << true
        << QByteArray("password\nnew-one\nnew-two\nnew-secret\nnew-secret\n")
        << QList<QByteArray>{"Entered new password does not match"} << 1 << true << 0;
    // The change request is answered with 401 and error code 2, and the client ends with status 4.
    QTest::newRow("refused")
        << QByteArray("required") << QByteArray(R"(, {"path": "/kv_change_password", "status": 401, "headers": [["X-KV-Auth-Error-Code", "2"]]})")
        << true << QByteArray("password\nnew-secret\nnew-secret\n")
        << QList<QByteArray>{"Password hasn't been changed."} << 1 << true << 4;
    // Required but with -N: nothing is asked, no change is sent, and the status is 2.
    QTest::newRow("required, non-interactive")
        << QByteArray("required") << QByteArray() << false << QByteArray()
        << QList<QByteArray>{"Password change requested but skipped as current session is non interactive"} << 0 << true
        << 2;
    // "yEs" in mixed case accepts. The current and new passwords follow.
    QTest::newRow("suggested, accepted")
        << QByteArray("suggested") << QByteArray() << true << QByteArray("yEs\npassword\nnew-secret\nnew-secret\n")
        << QList<QByteArray>{"Your password will expire soon. Update it if ready.",
                             "Please enter 'Yes' if you want to update your current or hit Enter to skip:\n"}
        << 1 << true << 0;
    // An empty line declines, so no change request is made.
    QTest::newRow("suggested, declined")
        << QByteArray("suggested") << QByteArray() << true << QByteArray("\n")
        << QList<QByteArray>{"Please enter 'Yes' if you want to update your current or hit Enter to skip:\n"}
        << 0 << true << -1;
    // A suggested change with -N is skipped without a prompt.
    QTest::newRow("suggested, non-interactive")
        << QByteArray("suggested") << QByteArray() << false << QByteArray()
        << QList<QByteArray>{"Password change suggested but skipped as current session is non interactive"}
        << 0 << true << -1;
}

void TestRuntime::passwordChange()
{
    QFETCH(QByteArray, policy);
    QFETCH(QByteArray, changeReply);
    QFETCH(bool, interactive);
    QFETCH(QByteArray, input);
    QFETCH(QList<QByteArray>, expected);
    QFETCH(int, changeRequests);
    QFETCH(bool, endsItself);
    QFETCH(int, exitCode);
    // The change is asked for on the reply to the credentials, which opens a session and
    // carries the configuration to go on with when a suggested change is declined.
    if (changeReply.isEmpty())
        changeReply = R"(, {"path": "/kv_change_password", "status": 200})";
    // The second login request, the one with the credentials, gets a 401 carrying a session
    // cookie, the policy header and a configuration body. changeReply starts with a comma, so it
    // adds a second reply to the array. For the "required" row the text ends in
    // ["X-KV-Password-Change", "required"]]}, {"path": "/kv_change_password", "status": 200}]}.
    QVERIFY(startGateway({}, R"({"replies": [{"path": "/kv_login_and_cln_tunnels", "request": 2, "status": 401, )"
                                 R"("configBody": true, )"
                                 R"("headers": [["Set-Cookie", "nginxauth=0123456789abcdef; path=/; secure; HttpOnly"], )"
                                 R"(["X-KV-Password-Change", ")" + policy + "\"]]}" + changeReply + "]}"));
    QVERIFY(startTunnelService());
    QStringList args{QStringLiteral("-u"), QStringLiteral("user"), QStringLiteral("-p"), QStringLiteral("password")};
    if (!interactive)
        args << QStringLiteral("-N");
    startClient(args << gatewayUrl());
    // The whole input goes out in one write after the first prompt. The client reads the later
    // answers from it as it asks for them.
    if (!input.isEmpty()) {
        QVERIFY2(clientSays("Please enter"), mClientOut.constData());
        mClient->write(input);
    }
    // Waits for the last expected text. The others are checked after the client has ended.
    QVERIFY2(clientSays(expected.last()), mClientOut.constData());
    if (!endsItself)
        sendSignal(SIGTERM);
    QVERIFY(waitClientEnd());
    for (const QByteArray& text : expected)
        QVERIFY2(mClientOut.contains(text), text.constData());
    const QList<QByteArray> changes = recordedRequests(mRecordDir, "/kv_change_password");
    QCOMPARE(changes.size(), changeRequests);
    if (changeRequests > 0) {
        // The first change request carries the user name, the current password and the new
        // password as form fields.
        QVERIFY(changes.first().contains("username=user"));
        QVERIFY(changes.first().contains("oldpassword=password"));
        QVERIFY(changes.first().contains("newpassword=new-secret"));
    }
    // -1: what follows a declined change is the session's business (it goes on with the
    // configuration of the login reply when it has one).
    if (exitCode >= 0)
        QCOMPARE(mClient->exitCode(), exitCode);
    // Passwords never reach the console log.
    QVERIFY(!mClientOut.contains("new-secret"));
}

// ---- signals at a prompt -----------------------------------------------------------------------

void TestRuntime::signalAtPrompt_data()
{
    QTest::addColumn<int>("signo");
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("secret");
    // SIGINT while the user name is being asked for.
    QTest::newRow("SIGINT at user name") << int(SIGINT) << QByteArray("Got SIGINT, exiting...") << false;
    // SIGTERM at the password prompt, which is reached by giving only the user name.
    QTest::newRow("SIGTERM at password") << int(SIGTERM) << QByteArray("Got SIGTERM, exiting...") << true;
}

void TestRuntime::signalAtPrompt()
{
    QFETCH(int, signo);
    QFETCH(QByteArray, line);
    QFETCH(bool, secret);
    QVERIFY(startGateway());
    QVERIFY(startTunnelService());
    QStringList args;
    if (secret)
        args << QStringLiteral("-u") << QStringLiteral("user");
    startClient(args << gatewayUrl());
    QVERIFY(clientSays(secret ? "Please enter password for authentication:\n" : "Please enter username for authentication:\n"));
    sendSignal(signo);
    // Waits up to 10000 ms instead of the default 20000.
    QVERIFY(waitClientEnd(10000));
    QVERIFY(mClientOut.contains(line));
    QVERIFY(mClientOut.contains("Session handler stopping"));
    QCOMPARE(countOf(mClientOut, "Warning   Kavri console client stopped.\n"), 1);
    QCOMPARE(mClient->exitStatus(), QProcess::NormalExit);
    // A signal at a prompt gives a normal exit with status 0, and no login is made.
    QCOMPARE(mClient->exitCode(), 0);
    QVERIFY(!mClientOut.contains("Authenticate with supplied username/password"));
}

void TestRuntime::signalWhileOnline_data()
{
    QTest::addColumn<int>("signo");
    QTest::addColumn<QByteArray>("line");
    QTest::newRow("SIGINT") << int(SIGINT) << QByteArray("Got SIGINT, exiting...");
    QTest::newRow("SIGTERM") << int(SIGTERM) << QByteArray("Got SIGTERM, exiting...");
}

// A signal while online takes the tunnel down, logs out and ends the client with status 0,
// also with session keeping on.
void TestRuntime::signalWhileOnline()
{
    QFETCH(int, signo);
    QFETCH(QByteArray, line);
    QVERIFY(startGateway());
    // The tunnel service records its commands to this file, one JSON object per line.
    const QString record = mRecordDir + QStringLiteral("/service.jsonl");
    QVERIFY(startTunnelService({QStringLiteral("--record"), record}));
    // -K turns on session keeping. Even so, no relaunch may follow the signal.
    startClient({QStringLiteral("-K"), QStringLiteral("-u"), QStringLiteral("user"), QStringLiteral("-p"),
                 QStringLiteral("password"), gatewayUrl()});
    // Waits up to 30000 ms for the tunnel to come up before signalling.
    QVERIFY2(clientSays("Info      VPN Online\n", 30000), mClientOut.constData());
    sendSignal(signo);
    QVERIFY(waitClientEnd());
    QVERIFY(mClientOut.contains(line));
    QVERIFY(mClientOut.contains("Logging out of gateway"));
    QVERIFY(!mClientOut.contains("scheduling relaunch"));
    QCOMPARE(mClient->exitCode(), 0);
    // Exactly one logout request reaches the gateway.
    QCOMPARE(recordedRequests(mRecordDir, "/kv_tunnel_logout").size(), 1);
    const QByteArray blocks = readFile(record);
    // The service saw the tunnel both opened and closed.
    QVERIFY(blocks.contains("\"OpenTun\""));
    QVERIFY(blocks.contains("\"CloseTun\""));
}

// The tunnel service goes away while a prompt waits: the session that asked is stopped, its
// prompt ends, and with session keeping the next session asks afresh and gets the answer.
void TestRuntime::tunnelServiceLostAtPrompt()
{
    QVERIFY(startGateway());
    QVERIFY(startTunnelService());
    // -K keeps the session, and a reconnect delay of 2 keeps the relaunch quick.
    startClient({QStringLiteral("-K"), gatewayUrl()}, "reconnectInterval=2\n");
    QVERIFY(clientSays("Please enter username for authentication:\n"));
    // Cleared so the next wait matches only a prompt from the new session.
    mClientOut.clear();
    // The service is killed with SIGKILL and a new one is started at once into the same member.
    stopProcess(mService);
    QVERIFY(startTunnelService());
    QVERIFY2(clientSays("Please enter username for authentication:\n"), mClientOut.constData());
    QVERIFY(mClientOut.contains("Scheduled relaunch of VPN session"));
    // Both answers go in one write, after the new prompt.
    mClient->write("user\npassword\n");
    QVERIFY2(clientSays("Starting VPN tunnels"), mClientOut.constData());
    // One answer, one login: the abandoned prompt did not take it.
    QCOMPARE(countOf(mClientOut, "Authenticate with supplied username/password"), 1);
    sendSignal(SIGTERM);
    QVERIFY(waitClientEnd());
    QCOMPARE(mClient->exitCode(), 0);
}

// The client on a terminal of its own: a stop at a secret prompt must leave the terminal echoing.
void TestRuntime::stopAtSecretPromptRestoresEcho_data()
{
    QTest::addColumn<int>("signo");
    QTest::newRow("SIGINT") << int(SIGINT);
    QTest::newRow("SIGTERM") << int(SIGTERM);
}

void TestRuntime::stopAtSecretPromptRestoresEcho()
{
    QFETCH(int, signo);
    QVERIFY(startGateway());
    QVERIFY(startTunnelService());
    // The client needs a real terminal here, so it is started with forkpty and execv instead of
    // QProcess. argv is built by hand from the same base arguments.
    QList<QByteArray> args{QFile::encodeName(clientBinary())};
    for (const QString& arg : baseArgs() + QStringList{QStringLiteral("-u"), QStringLiteral("user"), gatewayUrl()})
        args << arg.toLocal8Bit();
    std::vector<char*> argv;
    // argv points into the QByteArrays held in args, which must stay unchanged until execv has
    // run.
    for (QByteArray& arg : args)
        argv.push_back(arg.data());
    // execv needs the array to end with a null pointer.
    argv.push_back(nullptr);

    int master = -1;
    // The child gets the pseudo-terminal as its controlling terminal and standard streams. The
    // parent reads and queries it through master.
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        execv(argv[0], argv.data());
        // _exit skips the exit handlers of the state copied from the parent. 127 marks a failed
        // exec.
        _exit(127);
    }
    QVERIFY(pid > 0);
    // Reads the terminal's local flags through the master side. ECHO is the flag a secret prompt
    // turns off.
    auto echoes = [&] {
        termios attributes{};
        return tcgetattr(master, &attributes) == 0 && (attributes.c_lflag & ECHO);
    };
    QByteArray shown;
    // One 20000 ms deadline covers the whole wait, and each poll waits at most for what is left of
    // it. A read of 0 or an error, as after the child has closed the terminal, ends the wait with
    // whatever has arrived.
    auto waitShown = [&](const QByteArray& aText) {
        QDeadlineTimer deadline(20000);
        while (!shown.contains(aText)) {
            pollfd p{master, POLLIN, 0};
            const int remaining = int(deadline.remainingTime());
            if (remaining <= 0 || ::poll(&p, 1, remaining) <= 0)
                return false;
            char buffer[4096];
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n <= 0)
                return shown.contains(aText);
            shown.append(buffer, n);
        }
        return true;
    };
    const bool prompted = waitShown("Please enter password for authentication:");
    // Echo is checked while the password prompt is showing.
    const bool silentWhilePrompting = !echoes();
    ::kill(pid, signo);
    // Waits for the stop line. If it never comes, the child is killed so that waitpid cannot hang.
    const bool ended = waitShown("Kavri console client stopped.");
    int status = -1;
    if (!ended)
        ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    // Checked after the child has been reaped, so this is the terminal state it left behind.
    const bool echoesAfterwards = echoes();
    ::close(master);

    // The checks come only now, after the child is reaped and master is closed. A failing QVERIFY
    // returns at once and would otherwise leave both behind.
    QVERIFY2(prompted, shown.constData());
    QVERIFY(silentWhilePrompting);
    QVERIFY2(ended, shown.constData());
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 0);
    QVERIFY(echoesAfterwards);
}

// ---- session keeping ---------------------------------------------------------------------------

void TestRuntime::relaunch_data()
{
    QTest::addColumn<bool>("keep");
    QTest::newRow("keeping on") << true;
    QTest::newRow("keeping off") << false;
}

// A session that cannot log in without interaction ends by itself; with keeping on a new one
// follows after the configured delay, without it the client gives up.
void TestRuntime::relaunch()
{
    QFETCH(bool, keep);
    QVERIFY(startGateway());
    QVERIFY(startTunnelService());
    // -N with no credentials: the gateway's credential request ends each session by itself.
    QStringList args{QStringLiteral("-N")};
    if (keep)
        args << QStringLiteral("-K");
    startClient(args << gatewayUrl(), "reconnectInterval=1\n");
    if (keep) {
        // With keeping on, the stop line must appear twice, which shows that a second session ran
        // after the 1-second delay.
        QVERIFY(clientSays("Scheduled relaunch of VPN session"));
        QVERIFY(waitFor([&] {
            mClientOut += readOutput(*mClient);
            return countOf(mClientOut, "Credentials auth requested, while no credentials was specified... stopping") >= 2;
        }));
        QVERIFY(mClientOut.contains("Using non default (1sec) value for session reconnect delay"));
        QVERIFY(mClientOut.contains("Keeping of VPN session requesting, scheduling relaunch"));
        // At least two sessions were created before the SIGTERM.
        QVERIFY(countOf(mClientOut, "Info      VPN session created") >= 2);
        sendSignal(SIGTERM);
        QVERIFY(waitClientEnd());
        QCOMPARE(mClient->exitCode(), 0);
    } else {
        QVERIFY(waitClientEnd());
        // Without keeping: one session, then status 2.
        QCOMPARE(countOf(mClientOut, "Info      VPN session created"), 1);
        QVERIFY(mClientOut.contains("Credentials auth requested, while no credentials was specified... stopping"));
        QCOMPARE(mClient->exitCode(), 2);
    }
}

// ---- client certificate selection --------------------------------------------------------------

void TestRuntime::certificateSelection_data()
{
    // input is typed at the PIN prompt when it is not empty.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QList<QByteArray>>("expected");

    const QByteArray chosen = "Authenticate with specified certificate";
    // No selector at all: nothing matches, and the client stops.
    QTest::newRow("no selector") << QStringList{} << QByteArray()
                                 << QList<QByteArray>{"Certificate auth requested, while no matching certificate found... stopping"};
    // Selects container 1 by file name. The certificate is chosen and then refused by the gateway.
    QTest::newRow("container path")
        << QStringList{QStringLiteral("--containerpath"), QStringLiteral("zerEdidevIdu000001.pem")} << QByteArray()
        << QList<QByteArray>{"Certificates acquired by container path:\n", chosen,
                             "Certificate auth requested and found certificate was rejected by peer... stopping"};
    // @SHA1@ is replaced at run time with the hex SHA-1 of client-valid.der.
    QTest::newRow("sha1") << QStringList{QStringLiteral("-H"), QStringLiteral("@SHA1@")} << QByteArray()
                          << QList<QByteArray>{"Certificates acquired by SHA1 hash:\n", chosen};
    QTest::newRow("common name") << QStringList{QStringLiteral("-C"), QStringLiteral("Client Valid")} << QByteArray()
                                 << QList<QByteArray>{"Certificates acquired by Common Name:\n", chosen};
    // Both selectors must hold for the same certificate, and here no certificate satisfies both.
    QTest::newRow("path and name disagree")
        << QStringList{QStringLiteral("--containerpath"), QStringLiteral("zerEdidevIdu000001.pem"), QStringLiteral("-C"),
                       QStringLiteral("Same CN")}
        << QByteArray()
        << QList<QByteArray>{"Certificate auth requested, while no matching certificate found... stopping"};
    // "Same CN" matches more than one certificate, which stops the client.
    QTest::newRow("more than one") << QStringList{QStringLiteral("-C"), QStringLiteral("Same CN")} << QByteArray()
                                   << QList<QByteArray>{"Certificate auth requested, but more than one matching certificate found... stopping"};
    // The expired certificate matches by name but is removed, which leaves none.
    QTest::newRow("expired") << QStringList{QStringLiteral("-C"), QStringLiteral("Client Expired")} << QByteArray()
                             << QList<QByteArray>{"Removed certificate (CRTx",
                                                  "Certificate auth requested, while no matching certificate found... stopping"};
    QTest::newRow("no such name") << QStringList{QStringLiteral("-C"), QStringLiteral("Nobody")} << QByteArray()
                                  << QList<QByteArray>{"No certificates acquired by Common Name\n",
                                                       "Certificate auth requested, while no matching certificate found... stopping"};
    // The PIN given with -P opens the key container of "Client Two OU" without a prompt.
    QTest::newRow("configured PIN") << QStringList{QStringLiteral("-C"), QStringLiteral("Client Two OU"), QStringLiteral("-P"), QStringLiteral("1234")}
                                    << QByteArray() << QList<QByteArray>{chosen};
    // The configured PIN is wrong. The retry message and a fresh PIN prompt follow, and the typed
    // 1234 works.
    QTest::newRow("wrong PIN, then the right one typed")
        << QStringList{QStringLiteral("-C"), QStringLiteral("Client Two OU"), QStringLiteral("-P"), QStringLiteral("0000")}
        << QByteArray("1234\n")
        << QList<QByteArray>{"Incorrect PIN code entered. Try again:\nPlease enter PIN code for choosed authentication certificate key container (",
                             chosen};
    // With -N a wrong PIN cannot be retried, so no certificate is supplied.
    QTest::newRow("wrong PIN, non-interactive")
        << QStringList{QStringLiteral("-N"), QStringLiteral("-C"), QStringLiteral("Client Two OU"), QStringLiteral("-P"), QStringLiteral("0000")}
        << QByteArray()
        << QList<QByteArray>{"Incorrect PIN code entered. Try again:\n",
                             "Certificate auth requested but none supplied... stopping"};
    // Without -P, an empty typed PIN is asked for again, and then 1234 works.
    QTest::newRow("PIN typed after an empty one")
        << QStringList{QStringLiteral("-C"), QStringLiteral("Client Two OU")} << QByteArray("\n1234\n")
        << QList<QByteArray>{"Please enter PIN code for choosed authentication certificate key container (", chosen};
}

void TestRuntime::certificateSelection()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, input);
    QFETCH(QList<QByteArray>, expected);

    QVERIFY(QDir().mkpath(kContainers));
    // Writes kContainers/zerEdidevIdu<number padded to 6 digits>.pem. Number 1, for example, gives
    // zerEdidevIdu000001.pem, the file the container-path rows name.
    auto container = [&](int aNumber, const QByteArray& aContent) {
        QVERIFY(writeFile(kContainers + QStringLiteral("/zerEdidevIdu%1.pem").arg(aNumber, 6, 10, QLatin1Char('0')),
                          aContent));
    };
    container(1, readFile(kPki + "/container-clear.pem"));
    container(2, readFile(kPki + "/container-encrypted.pem"));
    container(3, readFile(kPki + "/container-certfirst.pem"));
    // The key and the certificate are concatenated into one file.
    container(4, readFile(kPki + "/client-samecn-b.key") + readFile(kPki + "/client-samecn-b.pem"));
    container(5, readFile(kPki + "/client-expired.key") + readFile(kPki + "/client-expired.pem"));

    // Lower-case hex of the SHA-1 over the DER certificate.
    const QString sha1 = QString::fromLatin1(
        QCryptographicHash::hash(readFile(kPki + "/client-valid.der"), QCryptographicHash::Sha1).toHex());
    args.replaceInStrings(QStringLiteral("@SHA1@"), sha1);

    // Every login asks for a certificate: the second request, with the chosen one, too.
    QVERIFY(startGateway({}, R"({"replies": [{"path": "/kv_login_and_cln_tunnels", "status": 400}]})"));
    QVERIFY(startTunnelService());
    startClient(args << gatewayUrl());
    // PIN rows wait for the PIN prompt before typing.
    if (!input.isEmpty()) {
        QVERIFY2(clientSays("Please enter PIN code for choosed authentication certificate key container ("), mClientOut.constData());
        mClient->write(input);
    }
    QVERIFY(waitClientEnd());
    for (const QByteArray& text : expected)
        QVERIFY2(mClientOut.contains(text), (text + "\n---\n" + mClientOut).constData());
    // The chosen-certificate line appears exactly once in rows that expect it and never in the
    // others.
    QCOMPARE(countOf(mClientOut, "Authenticate with specified certificate"), expected.contains("Authenticate with specified certificate") ? 1 : 0);
    // Whatever was chosen, the gateway refused it: the client gives up.
    QCOMPARE(mClient->exitCode(), 2);
    // A PIN followed by a newline never appears in the output.
    QVERIFY(!mClientOut.contains("1234\n"));
}

// ---- proxy -------------------------------------------------------------------------------------

void TestRuntime::proxyLine_data()
{
    QTest::addColumn<bool>("disable");
    QTest::newRow("system proxy") << false;
    QTest::newRow("--disable-proxy") << true;
}

void TestRuntime::proxyLine()
{
    QFETCH(bool, disable);
    // The client takes its proxy from these environment variables.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("http_proxy"), QStringLiteral("http://127.0.0.1:3128"));
    env.insert(QStringLiteral("https_proxy"), QStringLiteral("http://127.0.0.1:3128"));
    // -N and an address on port 9. Only the start-up proxy line is checked, and the client ends by
    // itself.
    QStringList args{QStringLiteral("-N"), QStringLiteral("https://127.0.0.1:9")};
    if (disable)
        args.prepend(QStringLiteral("--disable-proxy"));
    startClient(args, {}, env);
    QVERIFY(waitClientEnd());
    if (disable)
        QVERIFY(!mClientOut.contains("Using proxy: "));
    else
        QVERIFY2(mClientOut.contains("Using proxy: 127.0.0.1:3128\n"), mClientOut.constData());
}

// ---- daemon mode -------------------------------------------------------------------------------

void TestRuntime::daemonMode()
{
    QVERIFY(startGateway());
    QVERIFY(startTunnelService());
    const QString pidFile = QStringLiteral("/var/run/console_client.pid");
    // -D starts the service mode. journalVerbose=4 raises the journal above its critical-only
    // default, which the journal checks below need.
    startClient({QStringLiteral("-D"), QStringLiteral("-u"), QStringLiteral("user"), QStringLiteral("-p"),
                 QStringLiteral("password"), gatewayUrl()},
                "journalVerbose=4\n");
    // The started process ends at once with status 0 while the daemon goes on running.
    QVERIFY(waitClientEnd());
    QCOMPARE(mClient->exitCode(), 0);
    // Waits until the pid file holds a positive pid.
    QVERIFY(waitFor([&] { return readFile(pidFile).trimmed().toInt() > 0; }));
    const pid_t daemonPid = pid_t(readFile(pidFile).trimmed().toInt());
    QVERIFY(waitFor([&] { return readFile(kJournal).contains("Starting VPN tunnels"); }));
    ::kill(daemonPid, SIGTERM);
    // kill with signal 0 fails once the daemon is gone. The wait lasts up to 15000 ms.
    QVERIFY(waitFor([&] { return ::kill(daemonPid, 0) != 0; }, 15000));
    const QByteArray journal = readFile(kJournal);
    QVERIFY(journal.contains("Operating in service mode. Logging initiated."));
    // Proxy support is switched off in service mode.
    QVERIFY(journal.contains("Disabling proxy support as running in the service mode."));
    QVERIFY(journal.contains("Got SIGTERM, exiting..."));
    QVERIFY(journal.contains("Warning   Kavri console client stopped (service mode).\n"));
    // Nothing reaches a console in daemon mode.
    QVERIFY(!mClientOut.contains("Kavri console client"));
}

CC_TEST_MAIN_NAMESPACED(TestRuntime)
#include "test_runtime.moc"
