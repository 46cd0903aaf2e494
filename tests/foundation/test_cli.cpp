#include "clientrun.h"
#include "testsupport.h"

#include <QDir>
#include <QFileInfo>
#include <QNetworkDatagram>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <csignal>
#include <sched.h>
#include <sys/stat.h>

using namespace testsupport;

namespace {

// The name server of the test's network: it holds every query unanswered, so a host lookup hangs
// for as long as the test wants, until it is told to refuse them all.
class silentNameServer : public QObject {
public:
    // Binds UDP port 53 on the loopback address, where the resolv.conf that stopWhileResolving
    // bind-mounts sends the client's lookups. Binding a port below 1024 needs the root rights that
    // initTestCase already demands. Returns false if the bind fails.
    bool listen()
    {
        // Each readyRead signal goes to receive(), which drains every pending datagram, not just
        // one.
        connect(&mSocket, &QUdpSocket::readyRead, this, [this]() { receive(); });
        return mSocket.bind(QHostAddress::LocalHost, 53);
    }
    // Counts every datagram received, whether it was held or refused. The test polls this count to
    // know that a lookup really reached the server before it sends its stop signal.
    int queries() const { return mQueries; }
    void refuseAll()
    {
        // From here on, receive() refuses new queries at once, and the loop answers the ones held
        // so far, so a resolver thread waiting on any of them can finish.
        mRefusing = true;
        for (const QNetworkDatagram& query : qAsConst(mHeld))
            refuse(query);
        // Clearing the list means each held query is answered exactly once.
        mHeld.clear();
    }

private:
    void receive()
    {
        // Loops because one readyRead can announce several datagrams. Each datagram is counted,
        // then either refused or kept in mHeld without a reply, which leaves the client's lookup
        // waiting until the resolver's timeout.
        while (mSocket.hasPendingDatagrams()) {
            const QNetworkDatagram query = mSocket.receiveDatagram();
            ++mQueries;
            if (mRefusing)
                refuse(query);
            else
                mHeld << query;
        }
    }
    // The query's header and question, turned into a response with the code "refused".
    void refuse(const QNetworkDatagram& aQuery)
    {
        const QByteArray query = aQuery.data();
        // The question starts at offset 12, after the fixed DNS header. Each name label is a
        // length byte followed by that many bytes, and the name ends with a zero byte. For "a.b",
        // the bytes 1 'a' 1 'b' 0 move end from 12 to 14 to 16, where the zero stops the loop.
        qsizetype end = 12;
        while (end < query.size() && query.at(end) != 0)
            end += 1 + quint8(query.at(end));
        // Five more bytes cover the terminating zero plus the two-byte type and the two-byte
        // class, so for "a.b" end becomes 21.
        end += 5;
        // A datagram shorter than a header, or one whose question would run past its end, gets no
        // reply at all and simply stays unanswered.
        if (query.size() < 12 || end > query.size())
            return;
        // The reply keeps the query's id, flags and question, and drops anything that came after
        // the question.
        QByteArray reply = query.left(end);
        // In byte 2, sets the response bit 0x80 and clears 0x04 and 0x02 (authoritative answer and
        // truncation), keeping the query's opcode and its recursion-desired bit.
        reply[2] = char((quint8(reply[2]) | 0x80) & ~0x06);
        // In byte 3, sets the recursion-available bit together with response code 5, which DNS
        // defines as "refused".
        reply[3] = char(0x80 | 5);
        // Zeroes the answer, authority and additional counts in bytes 6 to 11. The question count
        // in bytes 4 and 5 stays, matching the single question copied back.
        for (int i = 6; i < 12; ++i)
            reply[i] = 0;
        // makeReply addresses the datagram back to the sender's address and port.
        mSocket.writeDatagram(aQuery.makeReply(reply));
    }

    QUdpSocket mSocket;
    // Queries received before refuseAll, all kept unanswered.
    QList<QNetworkDatagram> mHeld;
    int mQueries = 0;
    // Set once by refuseAll and never cleared; the object lives for a single test only.
    bool mRefusing = false;
};

}

// The console_client binary seen from outside: its command line, its configuration file, its
// journal, daemon mode and its reaction to signals.
class testCli : public QObject {
    Q_OBJECT

    QList<QProcess*> mRunning;
    // Pids of detached clients. They are not children of the test, so cleanup can only signal
    // them, and processGone counts an unreaped zombie among them as ended.
    QList<qint64> mDaemons;
    // True while /etc/resolv.conf is bind-mounted over, so cleanup unmounts it even when the test
    // failed halfway.
    bool mResolvConfMounted = false;

    // All per-test files live under /tmp/cli, which init deletes and recreates before each test.
    QString tmp(const QString& aName) const { return QStringLiteral("/tmp/cli/") + aName; }

    // Starts the client in the background and waits until its signal bridge is up.
    QProcess* startClient(const QStringList& aArgs, const QProcessEnvironment& aEnv = QProcessEnvironment::systemEnvironment(),
                          const QString& aProgram = clientBinary())
    {
        // Parented to the test object and listed in mRunning, so cleanup kills and deletes it even
        // if a check fails first.
        auto* p = new QProcess(this);
        mRunning << p;
        p->setProcessEnvironment(aEnv);
        p->start(aProgram, aArgs);
        recordStandardError(*p, QFileInfo(aProgram).fileName());
        // A process that failed to start is returned as it is; callers check its state.
        if (!p->waitForStarted(10000))
            return p;
        // Until the client's handlers are in place, SIGINT, SIGTERM and SIGHUP still have their
        // default action and would kill it instead of letting it end with status 0. The wait also
        // ends if the client exits by itself. Its result is not checked here, so callers test
        // p->state() themselves.
        waitFor([p]() { return p->state() != QProcess::Running || clientrun::bridgeInstalled(p->processId()); }, 20000);
        return p;
    }

    // Sends a signal and waits for the end; the output comes back in the process object.
    bool stopClient(QProcess* p, int aSignal)
    {
        // Returns false for a client that has already ended, so the caller's QVERIFY fails instead
        // of a signal being sent to a finished process.
        if (p->state() != QProcess::Running)
            return false;
        ::kill(pid_t(p->processId()), aSignal);
        // True only if the client ends within 20 seconds; its exit code and output are then read
        // from p.
        return p->waitForFinished(20000);
    }

    static QProcessEnvironment envWithHome(const QString& aHome)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), aHome);
        // XDG_DATA_HOME is removed, so the journal's directory is derived from HOME alone, which
        // journalFallbackDirectory relies on.
        env.remove(QStringLiteral("XDG_DATA_HOME"));
        return env;
    }

    // A fixed path under /tmp/home, whose .local/share directory init creates fresh. Tests check
    // that this file is absent whenever the journal is meant to go elsewhere.
    static QString defaultJournal() { return QStringLiteral("/tmp/home/.local/share/KavriConsoleClient/kavri_console_client.log"); }

    // The client ends by itself when the tunnel service cannot be reached, and a session ends it
    // when its gateway cannot be reached. For these tests it must stay up until a signal ends it:
    // a tunnel service runs for the whole test, and "vpn.example.com" names a loopback gateway that
    // accepts TCP and never answers (the client waits for its connection timeout).
    QList<QProcess*> mStandIns;

    bool startStandIn(const QString& aProgram, const QStringList& aArgs, const QByteArray& aReadyText)
    {
        auto* p = new QProcess(this);
        mStandIns << p;
        p->start(aProgram, aArgs);
        recordStandardError(*p, QFileInfo(aProgram).fileName());
        return p->waitForStarted(10000)
               && waitFor([p, aReadyText]() { p->waitForReadyRead(20); return p->peek(4096).contains(aReadyText); }, 10000);
    }

    // The stop line is the last one above debug level: only the release of the session driver's
    // objects, at debug level, may follow it.
    static bool endsWithStopLine(const QByteArray& aLog, const QByteArray& aStopLine)
    {
        // The last occurrence is used, so an earlier identical line does not count as the stop
        // line.
        const qsizetype at = aLog.lastIndexOf(aStopLine);
        if (at < 0)
            return false;
        // Every line after the stop line must be empty or a debug line; the empty piece after the
        // final line feed passes. For example, "stopped.\n... Debug     x\n" leaves ["... Debug
        // x", ""] and gives true, while a Warning line there gives false.
        const QList<QByteArray> rest = aLog.mid(at + aStopLine.size()).split('\n');
        for (const QByteArray& line : rest) {
            if (!line.isEmpty() && !line.contains(" Debug     "))
                return false;
        }
        return true;
    }

private slots:
    void initTestCase()
    {
        // The bind mounts over /etc/hosts and /etc/resolv.conf, and the fixed paths in /run and
        // /tmp, must not reach the host's own files.
        QVERIFY2(inPrivateNamespace(), "the client's fixed paths need a private mount namespace (run as root)");
        QVERIFY(QFile::exists(clientBinary()));
        // The binary's own directory must not offer a configuration file to these tests.
        QVERIFY(!QFile::exists(QFileInfo(clientBinary()).absolutePath() + QStringLiteral("/console_client.ini")));

        // A network of our own: the stand-ins take fixed ports that other tests must not see.
        QCOMPARE(::unshare(CLONE_NEWNET), 0);
        QCOMPARE(run(QStringLiteral("ip"), {QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"), QStringLiteral("up")}).exitCode, 0);
        const QString hosts = QStringLiteral("/run/cli-hosts");
        QVERIFY(writeFile(hosts, "127.0.0.1 localhost vpn.example.com ftp.example.com\n::1 localhost\n"));
        QCOMPARE(run(QStringLiteral("mount"), {QStringLiteral("--bind"), hosts, QStringLiteral("/etc/hosts")}).exitCode, 0);
        // Without a reachable tunnel service the client would end at once; this one runs for the
        // whole test case.
        QVERIFY(startStandIn(testbedBinary(QStringLiteral("tunnel-service")), {}, "listening"));
        // Port 443 serves URLs that name no port, and 8443 serves those that do. Both accept TCP
        // and never answer, so the client waits for its connection timeout.
        for (const char* port : {"443", "8443"}) {
            QVERIFY(startStandIn(testbedBinary(QStringLiteral("gateway")),
                                 {QStringLiteral("--plain-tcp"), QStringLiteral("--port"), QString::fromLatin1(port)}, "READY"));
        }
    }

    void cleanupTestCase()
    {
        // Stops the tunnel service and both gateways started in initTestCase.
        for (QProcess* p : qAsConst(mStandIns))
            stopProcess(*p);
    }

    void init()
    {
        // Deletes and recreates /tmp/cli, so no file from an earlier test can act as a
        // configuration file or journal.
        QDir(QStringLiteral("/tmp/cli")).removeRecursively();
        QVERIFY(QDir().mkpath(QStringLiteral("/tmp/cli")));
        // The default journal's parent directories are recreated empty, so any journal found there
        // comes from this test.
        QDir(QStringLiteral("/tmp/home")).removeRecursively();
        QVERIFY(QDir().mkpath(QStringLiteral("/tmp/home/.local/share")));
        // A pid file left by an earlier test would hide whether this one wrote one. earlyExit
        // checks that it is absent, and daemonMode waits for a fresh one.
        QFile::remove(QStringLiteral("/run/console_client.pid"));
    }

    void cleanup()
    {
        // Clients still running after a failed check are killed. Every QProcess of the test is
        // then deleted and the list emptied.
        for (QProcess* p : qAsConst(mRunning)) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(5000);
            }
            delete p;
        }
        mRunning.clear();
        for (qint64 pid : qAsConst(mDaemons)) {
            // Only a daemon that is still alive is sent SIGKILL.
            if (!clientrun::processGone(pid))
                ::kill(pid_t(pid), SIGKILL);
        }
        mDaemons.clear();
        if (mResolvConfMounted) {
            // Undoes stopWhileResolving's mount, so later tests see the namespace's own resolver
            // configuration again.
            run(QStringLiteral("umount"), {QStringLiteral("/etc/resolv.conf")});
            mResolvConfMounted = false;
        }
    }

    // Every way the command line or the configuration file can end the process at once.
    void earlyExit_data()
    {
        QTest::addColumn<QStringList>("args");
        // ini is null for rows that have no configuration file. earlyExit then writes none, and -c
        // names a missing file.
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<int>("status");
        // stderrText must appear somewhere in standard error; for help and version rows it is
        // their own text.
        QTest::addColumn<QByteArray>("stderrText");
        // Tells on which stream, if any, the usage text is expected: error rows print it to
        // stdout, help rows print it to stderr.
        QTest::addColumn<bool>("helpOnStdout");
        QTest::addColumn<bool>("helpOnStderr");

        QTest::newRow("no url") << QStringList() << QByteArray() << 1 << QByteArray("No valid URL found") << true << false;
        QTest::newRow("too many arguments") << QStringList{QStringLiteral("a.example"), QStringLiteral("b.example")}
                                            << QByteArray() << 1 << QByteArray("Too many arguments") << true << false;
        // Two arguments fail on their count before the first one is ever checked as a URL.
        QTest::newRow("too many before bad url") << QStringList{QStringLiteral("/etc/passwd"), QStringLiteral("")} << QByteArray()
                                                 << 1 << QByteArray("Too many arguments") << true << false;
        QTest::newRow("file path") << QStringList{QStringLiteral("/etc/passwd")} << QByteArray() << 1
                                   << QByteArray("Wrong URL scheme for gate (only HTTPS allowed)") << true << false;
        QTest::newRow("ftp scheme") << QStringList{QStringLiteral("ftp://ftp.example.com")} << QByteArray() << 1
                                    << QByteArray("Wrong URL scheme for gate (only HTTPS allowed)") << true << false;
        // An empty argument counts as a URL of its own and is rejected differently from having no
        // argument at all.
        QTest::newRow("empty url argument") << QStringList{QStringLiteral("")} << QByteArray() << 1
                                            << QByteArray("Bad gateway URL") << true << false;
        // An empty url key in the file is rejected even though a valid URL is given on the command
        // line.
        QTest::newRow("empty url key") << QStringList{QStringLiteral("vpn.example.com")} << QByteArray("url=\n") << 1
                                       << QByteArray("Invalid URL in configuration file") << true << false;
        QTest::newRow("url key scheme") << QStringList() << QByteArray("url=ftp://ftp.example.com\n") << 1
                                        << QByteArray("Wrong URL scheme for gate (only HTTPS allowed)") << true << false;
        // 38 hex digits here and 42 in the next row: one short of and one past the 40 digits of a
        // SHA-1 hash in hex.
        QTest::newRow("short sha1 option") << QStringList{QStringLiteral("-H"), QString(38, QLatin1Char('a')), QStringLiteral("vpn.example.com")}
                                           << QByteArray() << 1 << QByteArray("Provided SHA1 data doesn't looks like valid hash") << true << false;
        QTest::newRow("long sha1 key") << QStringList{QStringLiteral("vpn.example.com")}
                                       << QByteArray("certificateSha1=" + QByteArray(42, 'b') + "\n") << 1
                                       << QByteArray("Provided SHA1 data doesn't looks like valid hash") << true << false;
        // Parser errors put the usage text on stderr and print none on stdout.
        QTest::newRow("unknown option") << QStringList{QStringLiteral("--bogus"), QStringLiteral("vpn.example.com")} << QByteArray()
                                        << 1 << QByteArray("Unknown option 'bogus'.") << false << true;
        QTest::newRow("missing value") << QStringList{QStringLiteral("vpn.example.com"), QStringLiteral("-u")} << QByteArray() << 1
                                       << QByteArray("Missing value after '-u'.") << false << true;
        QTest::newRow("help") << QStringList{QStringLiteral("-h")} << QByteArray() << 0 << QByteArray("Kavri console client")
                              << false << true;
        // With both options given, help wins over version, whatever their order.
        QTest::newRow("help before version") << QStringList{QStringLiteral("-V"), QStringLiteral("--help")} << QByteArray() << 0
                                             << QByteArray("-D, --daemon") << false << true;
        QTest::newRow("version") << QStringList{QStringLiteral("--version")} << QByteArray() << 0
                                 << QByteArray("1.0.20-383-lin-64bit\n") << false << false;
        // -V ends the process before -D detaches it, so the version text still reaches the test
        // and no pid file appears.
        QTest::newRow("version, no detach") << QStringList{QStringLiteral("-D"), QStringLiteral("-V")} << QByteArray() << 0
                                            << QByteArray("1.0.20-383-lin-64bit\n") << false << false;
    }

    void earlyExit()
    {
        QFETCH(QStringList, args);
        QFETCH(QByteArray, ini);
        QFETCH(int, status);
        QFETCH(QByteArray, stderrText);
        QFETCH(bool, helpOnStdout);
        QFETCH(bool, helpOnStderr);

        const QString iniPath = tmp(QStringLiteral("console_client.ini"));
        // Rows without ini write nothing, so any file at iniPath comes from init's fresh directory
        // and cannot exist.
        if (!ini.isNull())
            QVERIFY(writeFile(iniPath, ini));
        // "-c iniPath" goes first, so each row's own arguments follow it.
        const processResult r = run(clientBinary(), QStringList{QStringLiteral("-c"), iniPath} + args, {}, 20000);
        QVERIFY(r.finished);
        QCOMPARE(r.exitStatus, QProcess::NormalExit);
        QCOMPARE(r.exitCode, status);
        QVERIFY2(r.err.contains(stderrText), r.err.constData());
        QCOMPARE(r.out.contains("Usage: "), helpOnStdout);
        QCOMPARE(r.err.contains("Usage: "), helpOnStderr);
        if (helpOnStdout)
            QVERIFY(r.out.contains("-u, --username <username>"));
        // Nothing of this reaches a journal: it is not open yet.
        QVERIFY(!QFile::exists(defaultJournal()));
        // No row detaches or writes a pid file, not even the row that passes -D.
        QVERIFY(!QFile::exists(QStringLiteral("/run/console_client.pid")));
    }

    // Gateway addresses the client accepts: it starts, runs and stops on SIGTERM with status 0.
    void acceptedUrl_data()
    {
        QTest::addColumn<QString>("url");
        // Bare host names, and host:port without a scheme, are accepted.
        QTest::newRow("bare host") << QStringLiteral("vpn.example.com");
        QTest::newRow("bare host beginning with ftp.") << QStringLiteral("ftp.example.com");
        QTest::newRow("host and port") << QStringLiteral("vpn.example.com:8443");
        // http is accepted here, while the ftp scheme and file paths are rejected in earlyExit.
        QTest::newRow("http") << QStringLiteral("http://vpn.example.com/");
        QTest::newRow("https, default port, root") << QStringLiteral("https://vpn.example.com:443/");
        QTest::newRow("address and path") << QStringLiteral("https://127.0.0.1:8443/login?x=1");
        // Rows with a space become two separate arguments in acceptedUrl.
        QTest::newRow("--help-all changes nothing") << QStringLiteral("--help-all vpn.example.com");
        QTest::newRow("option after the url") << QStringLiteral("vpn.example.com -N");
    }

    void acceptedUrl()
    {
        QFETCH(QString, url);
        // none.ini does not exist, so only the command-line arguments apply.
        QProcess* p = startClient(QStringList{QStringLiteral("-c"), tmp(QStringLiteral("none.ini"))} + url.split(QLatin1Char(' ')));
        QVERIFY2(p->state() == QProcess::Running, standardError(*p).constData());
        QVERIFY(stopClient(p, SIGTERM));
        QCOMPARE(p->exitStatus(), QProcess::NormalExit);
        QVERIFY2(p->exitCode() == 0, standardError(*p).constData());
    }

    // The configuration file is the one next to the running binary, not one in the directory the
    // client was started from through PATH.
    void configurationNextToBinary()
    {
        QVERIFY(QDir().mkpath(tmp(QStringLiteral("bin"))));
        QVERIFY(QDir().mkpath(tmp(QStringLiteral("cwd"))));
        const QString copy = tmp(QStringLiteral("bin/console_client"));
        QVERIFY(QFile::copy(clientBinary(), copy));
        QVERIFY(QFile::setPermissions(copy, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QVERIFY(writeFile(tmp(QStringLiteral("bin/console_client.ini")),
                          "url=vpn.example.com\njournal=/tmp/cli/bin.log\njournalVerbose=4\n"));
        // A planted file in the working directory that would end the client at once.
        QVERIFY(writeFile(tmp(QStringLiteral("cwd/console_client.ini")), "url=ftp://ftp.example.com\njournal=/tmp/cli/planted.log\n"));

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The copy's directory goes first in PATH, so the shell finds the copy and not another
        // console_client.
        env.insert(QStringLiteral("PATH"), tmp(QStringLiteral("bin")) + QLatin1Char(':') + env.value(QStringLiteral("PATH")));
        auto* p = new QProcess(this);
        mRunning << p;
        p->setProcessEnvironment(env);
        // The working directory holds the planted file that must not be read.
        p->setWorkingDirectory(tmp(QStringLiteral("cwd")));
        p->setProgram(QStringLiteral("/bin/sh"));
        // exec replaces the shell, so p's pid is the client's own, which bridgeInstalled and
        // stopClient need.
        p->setArguments({QStringLiteral("-c"), QStringLiteral("exec console_client")});
        p->start();
        QVERIFY(p->waitForStarted());
        // The same wait as in startClient: a signal must not arrive before the client's handlers
        // are in place.
        QVERIFY(waitFor([p]() { return p->state() != QProcess::Running || clientrun::bridgeInstalled(p->processId()); }, 20000));
        QVERIFY2(p->state() == QProcess::Running, standardError(*p).constData());
        QVERIFY(stopClient(p, SIGINT));
        QCOMPARE(p->exitCode(), 0);
        // "Logging initiated." in bin.log shows that the file next to the copy was read, because
        // only that file names bin.log and a debug journal level.
        QVERIFY(readFile(tmp(QStringLiteral("bin.log"))).contains("Logging initiated."));
        QVERIFY(!QFile::exists(tmp(QStringLiteral("planted.log"))));
    }

    // Where the journal goes, how its lines look, which levels pass, and that a start begins it anew.
    void journalDefaultLocationAndFormat()
    {
        const QString iniPath = tmp(QStringLiteral("console_client.ini"));
        // journalVerbose=4 lets debug lines into the journal, and the start-line checks below rely
        // on them.
        QVERIFY(writeFile(iniPath, "url=vpn.example.com\njournalVerbose=4\n"));
        QVERIFY(QDir().mkpath(QFileInfo(defaultJournal()).absolutePath()));
        // This old content must be gone after the run: the journal is truncated on start, not
        // appended to.
        QVERIFY(writeFile(defaultJournal(), "line of the previous run\n"));

        QProcess* p = startClient({QStringLiteral("-c"), iniPath});
        QVERIFY(p->state() == QProcess::Running);
        ::kill(pid_t(p->processId()), SIGHUP);
        // Waits for the SIGHUP line before stopping, so the SIGHUP is handled before SIGINT.
        QVERIFY(waitFor([]() { return readFile(defaultJournal()).contains("Got SIGHUP"); }));
        QVERIFY(stopClient(p, SIGINT));
        QCOMPARE(p->exitCode(), 0);
        QCOMPARE(p->readAllStandardOutput(), QByteArray()); // console level fatal: nothing printed

        const QByteArray journal = readFile(defaultJournal());
        QVERIFY(!journal.contains("previous run"));
        const QList<QByteArray> lines = journal.split('\n');
        // At least the four start lines, the SIGHUP, SIGINT and stop lines, and the empty piece
        // after the last line feed.
        QVERIFY(lines.size() >= 8);
        QCOMPARE(lines.last(), QByteArray()); // ends in a line feed
        // Month abbreviation, day without a leading zero, time to milliseconds, then the level
        // padded to ten characters; "Debug     " is five letters followed by five spaces.
        const QRegularExpression format(QStringLiteral(
            "^(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [1-9][0-9]? [0-2][0-9]:[0-5][0-9]:[0-5][0-9]\\.[0-9]{3} "
            "(Debug     |Info      |Warning   |Critical  |Fatal     )(.*)$"));
        QStringList texts;
        for (int i = 0; i < lines.size() - 1; ++i) {
            const QRegularExpressionMatch m = format.match(QString::fromUtf8(lines.at(i)));
            QVERIFY2(m.hasMatch(), lines.at(i).constData());
            // Level and text are kept together, so the comparisons below also check the padding.
            texts << m.captured(2) + m.captured(3);
        }
        QVERIFY(texts.first().startsWith(QStringLiteral("Debug     Kavri console client version 1.0.20-383-gcd863e8-lin-64bit, build with Qt ")));
        QCOMPARE(texts.at(1), QStringLiteral("Debug     Logging initiated."));
        QVERIFY(texts.at(2).startsWith(QStringLiteral("Debug     Running on system ")));
        QCOMPARE(texts.at(3), QStringLiteral("Debug     Copy of log writing to logfile ") + defaultJournal());
        QVERIFY(texts.contains(QStringLiteral("Warning   Got SIGHUP")));
        // The stop line counts only where it last appears.
        const qsizetype stopAt = texts.lastIndexOf(QStringLiteral("Warning   Kavri console client stopped."));
        QVERIFY(stopAt > 0);
        QVERIFY(texts.indexOf(QStringLiteral("Warning   Got SIGINT, exiting...")) < stopAt);
        // Only debug lines may follow the stop line.
        for (qsizetype i = stopAt + 1; i < texts.size(); ++i)
            QVERIFY2(texts.at(i).startsWith(QStringLiteral("Debug     ")), qPrintable(texts.at(i)));

    }

    void journalInXdgDataHome()
    {
        QVERIFY(QDir().mkpath(tmp(QStringLiteral("xdg"))));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // With XDG_DATA_HOME set, the journal goes under that directory in a KavriConsoleClient
        // subdirectory, not under HOME.
        env.insert(QStringLiteral("XDG_DATA_HOME"), tmp(QStringLiteral("xdg")));
        // journalVerbose=3 keeps warnings and drops debug lines. The file has no url key, so the
        // URL comes from the command line.
        QVERIFY(writeFile(tmp(QStringLiteral("c.ini")), "journalVerbose=3\n"));
        QProcess* p = startClient({QStringLiteral("-c"), tmp(QStringLiteral("c.ini")), QStringLiteral("vpn.example.com")}, env);
        QVERIFY(stopClient(p, SIGTERM));
        const QByteArray journal = readFile(tmp(QStringLiteral("xdg/KavriConsoleClient/kavri_console_client.log")));
        QVERIFY(journal.contains("Warning   Got SIGTERM, exiting...\n"));
        QVERIFY(!journal.contains("Debug"));
        QVERIFY(!QFile::exists(defaultJournal()));

        // Nobody else may read the journal or enter its directory.
        struct stat st;
        QCOMPARE(::stat("/tmp/cli/xdg/KavriConsoleClient", &st), 0);
        // Only the owner may read, write or enter the journal's directory.
        QCOMPARE(st.st_mode & 0777, 0700u);
        QCOMPARE(::stat("/tmp/cli/xdg/KavriConsoleClient/kavri_console_client.log", &st), 0);
        QCOMPARE(st.st_mode & 0777, 0600u);
    }

    // Console and journal levels, and which settings win.
    void levels_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<QString>("journalPath");
        QTest::addColumn<QStringList>("journalHas");
        QTest::addColumn<QStringList>("journalLacks");
        QTest::addColumn<QStringList>("stdoutHas");
        QTest::addColumn<QStringList>("stdoutLacks");

        // Probe lines: the debug line is written at start, the two warnings at the SIGINT stop, so
        // each row shows which levels reached which output.
        const QString debug = QStringLiteral("Debug     Logging initiated.");
        const QString warning = QStringLiteral("Warning   Got SIGINT, exiting...");
        const QString stopped = QStringLiteral("Warning   Kavri console client stopped.");
        const QString dflt = defaultJournal();

        // By default neither the console nor the journal gets debug or warning lines.
        QTest::newRow("defaults: nothing anywhere") << QStringList() << QByteArray("url=vpn.example.com\n") << dflt << QStringList()
                                                    << QStringList{debug, warning} << QStringList() << QStringList{debug, warning};
        QTest::newRow("-vvvv: all on the console") << QStringList{QStringLiteral("-vvvv")} << QByteArray("url=vpn.example.com\n") << dflt
                                                   << QStringList() << QStringList{debug, warning} << QStringList{debug, warning, stopped}
                                                   << QStringList();
        // Each -v adds one to the count, whether the options are grouped or given in long form.
        QTest::newRow("-vv -v --verbose counts 4") << QStringList{QStringLiteral("-vv"), QStringLiteral("-v"), QStringLiteral("--verbose")}
                                                   << QByteArray("url=vpn.example.com\n") << dflt << QStringList() << QStringList()
                                                   << QStringList{debug, warning} << QStringList();
        QTest::newRow("-vvv: information, not debug") << QStringList{QStringLiteral("-vvv")} << QByteArray("url=vpn.example.com\n") << dflt
                                                      << QStringList() << QStringList() << QStringList{warning, stopped}
                                                      << QStringList{debug};
        // A positive verbose key overrides the -v count, so debug lines drop out although -vvvv is
        // given.
        QTest::newRow("verbose key 2 wins over -vvvv") << QStringList{QStringLiteral("-vvvv")} << QByteArray("url=vpn.example.com\nverbose=2\n")
                                                       << dflt << QStringList() << QStringList() << QStringList{warning}
                                                       << QStringList{debug};
        // verbose=0 leaves the -v count in force, here four, so debug lines reach the console.
        QTest::newRow("verbose key 0 counts -v") << QStringList{QStringLiteral("-vvvv")} << QByteArray("url=vpn.example.com\nverbose=0\n")
                                                 << dflt << QStringList() << QStringList() << QStringList{debug, warning} << QStringList();
        QTest::newRow("verbose key -1: debug") << QStringList() << QByteArray("url=vpn.example.com\nverbose=-1\n") << dflt
                                               << QStringList() << QStringList() << QStringList{debug, warning} << QStringList();
        // A non-numeric verbose key changes nothing, leaving -vv in force, which shows warnings
        // but not debug lines.
        QTest::newRow("verbose key not a number") << QStringList{QStringLiteral("-vv")} << QByteArray("url=vpn.example.com\nverbose=lots\n")
                                                  << dflt << QStringList() << QStringList() << QStringList{warning} << QStringList{debug};
        QTest::newRow("journalVerbose 2: warnings") << QStringList() << QByteArray("url=vpn.example.com\njournalVerbose=2\n") << dflt
                                                    << QStringList{warning, stopped} << QStringList{debug} << QStringList()
                                                    << QStringList{warning};
        // A non-numeric journalVerbose lets only fatal messages through, so the journal exists but
        // lacks both probe lines.
        QTest::newRow("journalVerbose not a number: fatal only") << QStringList() << QByteArray("url=vpn.example.com\njournalVerbose=x\n")
                                                                 << dflt << QStringList() << QStringList{debug, warning} << QStringList()
                                                                 << QStringList();
        QTest::newRow("-l names the journal") << QStringList{QStringLiteral("-l"), tmp(QStringLiteral("option.log"))}
                                              << QByteArray("url=vpn.example.com\njournalVerbose=4\n") << tmp(QStringLiteral("option.log"))
                                              << QStringList{debug, warning} << QStringList() << QStringList() << QStringList();
        // The journal key in the file wins over the -l option; the option's file must not even be
        // created.
        QTest::newRow("journal key wins over -l") << QStringList{QStringLiteral("-l"), tmp(QStringLiteral("option.log"))}
                                                  << QByteArray("url=vpn.example.com\njournalVerbose=4\njournal=/tmp/cli/key.log\n")
                                                  << tmp(QStringLiteral("key.log")) << QStringList{debug, warning} << QStringList()
                                                  << QStringList() << QStringList();
    }

    void levels()
    {
        QFETCH(QStringList, args);
        QFETCH(QByteArray, ini);
        QFETCH(QString, journalPath);
        QFETCH(QStringList, journalHas);
        QFETCH(QStringList, journalLacks);
        QFETCH(QStringList, stdoutHas);
        QFETCH(QStringList, stdoutLacks);

        // Every row writes its file, so -c always names an existing configuration.
        QVERIFY(writeFile(tmp(QStringLiteral("console_client.ini")), ini));
        QProcess* p = startClient(QStringList{QStringLiteral("-c"), tmp(QStringLiteral("console_client.ini"))} + args);
        QVERIFY(stopClient(p, SIGINT));
        QCOMPARE(p->exitCode(), 0);
        const QString out = QString::fromUtf8(p->readAllStandardOutput());
        // The journal file is created even when its level lets none of the probe lines through.
        QVERIFY(QFile::exists(journalPath));
        const QString journal = QString::fromUtf8(readFile(journalPath));
        for (const QString& s : journalHas)
            QVERIFY2(journal.contains(s), qPrintable(s));
        for (const QString& s : journalLacks)
            QVERIFY2(!journal.contains(s), qPrintable(s));
        for (const QString& s : stdoutHas)
            QVERIFY2(out.contains(s), qPrintable(s));
        for (const QString& s : stdoutLacks)
            QVERIFY2(!out.contains(s), qPrintable(s));
        if (journalPath != defaultJournal())
            QVERIFY(!QFile::exists(defaultJournal()));
        // option.log may exist only in the row that names it as the journal.
        QVERIFY(!QFile::exists(tmp(QStringLiteral("option.log"))) || journalPath == tmp(QStringLiteral("option.log")));
    }

    // No data directory can be made: the journal goes next to the binary.
    void journalFallbackDirectory()
    {
        QVERIFY(QDir().mkpath(tmp(QStringLiteral("bin"))));
        const QString copy = tmp(QStringLiteral("bin/console_client"));
        QVERIFY(QFile::copy(clientBinary(), copy));
        QVERIFY(QFile::setPermissions(copy, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QVERIFY(writeFile(tmp(QStringLiteral("c.ini")), "journalVerbose=2\n"));

        // The home's parent directories are missing: only one directory level is ever created.
        QProcess* p = startClient({QStringLiteral("-c"), tmp(QStringLiteral("c.ini")), QStringLiteral("vpn.example.com")},
                                  envWithHome(tmp(QStringLiteral("nohome/user"))), copy);
        QVERIFY(stopClient(p, SIGTERM));
        QCOMPARE(p->exitCode(), 0);
        // The fallback is announced on stdout and the failure on stderr, although the console
        // level is left at its default.
        QCOMPARE(p->readAllStandardOutput(), QByteArray("Trying to write logfile into /tmp/cli/bin\n"));
        QVERIFY(standardError(*p).contains(
            "Unable to create directory for logfile /tmp/cli/nohome/user/.local/share/KavriConsoleClient\n"));
        // journalVerbose=2 lets the SIGTERM warning into the fallback journal.
        QVERIFY(readFile(tmp(QStringLiteral("bin/kavri_console_client.log"))).contains("Got SIGTERM, exiting..."));
    }

    // A journal that cannot be opened leaves the client running with its console output.
    void journalCannotBeOpened()
    {
        // Two missing directory levels (missing and sub) cannot be made, so creating the directory
        // fails first and opening the file fails after it.
        QProcess* p = startClient({QStringLiteral("-vv"), QStringLiteral("-c"), tmp(QStringLiteral("none.ini")), QStringLiteral("-l"),
                                   tmp(QStringLiteral("missing/sub/x.log")), QStringLiteral("vpn.example.com")});
        QVERIFY(p->state() == QProcess::Running);
        QVERIFY(stopClient(p, SIGINT));
        QCOMPARE(p->exitCode(), 0);
        const QByteArray err = standardError(*p);
        QVERIFY2(err.contains("Unable to create directory for logfile /tmp/cli/missing/sub\n"), err.constData());
        QVERIFY2(err.contains("Unable to open logfile /tmp/cli/missing/sub/x.log\n"), err.constData());
        // With -vv, the warning still reaches the console when the journal cannot be opened.
        QVERIFY(p->readAllStandardOutput().contains("Warning   Got SIGINT, exiting...\n"));
    }

    void signalLines_data()
    {
        QTest::addColumn<int>("stopSignal");
        QTest::addColumn<QByteArray>("line");
        QTest::newRow("SIGINT") << int(SIGINT) << QByteArray("Warning   Got SIGINT, exiting...\n");
        QTest::newRow("SIGTERM") << int(SIGTERM) << QByteArray("Warning   Got SIGTERM, exiting...\n");
    }

    // SIGHUP is reported and changes nothing; SIGINT and SIGTERM end the client with status 0.
    void signalLines()
    {
        QFETCH(int, stopSignal);
        QFETCH(QByteArray, line);
        QProcess* p = startClient({QStringLiteral("-vvvv"), QStringLiteral("-c"), tmp(QStringLiteral("none.ini")),
                                   QStringLiteral("vpn.example.com")});
        QVERIFY(p->state() == QProcess::Running);
        // The two SIGHUPs are sent one after the other, and each is waited for until the count of
        // lines reaches i + 1. A second signal sent while the first is still pending could
        // otherwise be merged with it.
        for (int i = 0; i < 2; ++i) {
            ::kill(pid_t(p->processId()), SIGHUP);
            QVERIFY(waitFor([p, i]() {
                p->waitForReadyRead(50);
                // peek reads up to 1 MiB without consuming it, so the final readAllStandardOutput
                // still gets the whole output.
                return p->peek(1 << 20).count("Got SIGHUP") == i + 1;
            }));
        }
        // Two SIGHUPs left the client running.
        QCOMPARE(p->state(), QProcess::Running);
        QVERIFY(stopClient(p, stopSignal));
        QCOMPARE(p->exitStatus(), QProcess::NormalExit);
        QCOMPARE(p->exitCode(), 0);
        const QByteArray out = p->readAllStandardOutput();
        const qsizetype at = out.indexOf(line);
        QVERIFY2(at > 0, out.constData());
        QVERIFY(out.indexOf("Warning   Got SIGHUP\n") < at);
        QVERIFY2(endsWithStopLine(out, "Warning   Kavri console client stopped.\n"), out.constData());
    }

    // A stop or a timeout while the gateway's name is being resolved abandons the lookup and leaves
    // nothing behind: the client ends with its status and no sanitizer report, also when the lookup
    // never completes.
    void stopWhileResolving_data()
    {
        QTest::addColumn<QByteArray>("ini");
        // Row with operationsTimeout=500 and no signal: the client's own transaction timeout ends
        // the lookup, with exit status 4.
        QTest::addColumn<int>("stopSignal"); // 0: the client ends by itself
        QTest::addColumn<QByteArray>("abortLine");
        QTest::addColumn<int>("status");
        const QByteArray onStop = "Request to disconnect while resolving. Aborting connection\n";
        QTest::newRow("SIGINT") << QByteArray() << int(SIGINT) << onStop << 0;
        QTest::newRow("SIGTERM") << QByteArray() << int(SIGTERM) << onStop << 0;
        QTest::newRow("transaction timeout") << QByteArray("operationsTimeout=500\n") << 0
                                             << QByteArray("Transaction timeout happened while resolving. Aborting connection\n") << 4;
    }

    void stopWhileResolving()
    {
        QFETCH(QByteArray, ini);
        QFETCH(int, stopSignal);
        QFETCH(QByteArray, abortLine);
        QFETCH(int, status);

        silentNameServer nameServer;
        QVERIFY(nameServer.listen());
        // Queries go to the silent server. timeout:30 and attempts:1 keep the system resolver
        // waiting on one query, so only a stop or the client's own timeout ends the lookup.
        QVERIFY(writeFile(QStringLiteral("/run/cli-resolv.conf"), "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n"));
        QCOMPARE(run(QStringLiteral("mount"), {QStringLiteral("--bind"), QStringLiteral("/run/cli-resolv.conf"),
                                               QStringLiteral("/etc/resolv.conf")}).exitCode, 0);
        // Set right after the mount, so cleanup undoes it even if a later check fails.
        mResolvConfMounted = true;
        QVERIFY(writeFile(tmp(QStringLiteral("c.ini")), ini));

        QProcess* p = startClient({QStringLiteral("-vvvv"), QStringLiteral("-c"), tmp(QStringLiteral("c.ini")),
                                   QStringLiteral("unanswered.example.com")});
        QByteArray out;
        // Collects stdout into out across calls and waits up to 30 seconds for aText. It returns
        // early if the client exits, and is true only if the text arrived.
        const auto says = [&](const QByteArray& aText) {
            return waitFor([&]() {
                out += p->readAllStandardOutput();
                return out.contains(aText) || p->state() != QProcess::Running;
            }, 30000) && out.contains(aText);
        };
        QVERIFY2(says("Resolving gateway hostname (unanswered.example.com).\n"), out.constData());
        // The stop is sent only once a query has reached the server, so it lands while the lookup
        // is really pending.
        QVERIFY(waitFor([&]() { return nameServer.queries() > 0 || p->state() != QProcess::Running; }, 30000));
        QVERIFY2(nameServer.queries() > 0, out.constData());
        if (stopSignal)
            ::kill(pid_t(p->processId()), stopSignal);
        QVERIFY2(says(abortLine), out.constData());
        QVERIFY2(says("Kavri console client stopped.\n"), out.constData());
        // The client waits for its resolver thread before it ends: the abandoned lookups may fail now.
        nameServer.refuseAll();
        // The client ends only after the refusals are out; it gets up to 60 seconds for that.
        QVERIFY(waitFor([p]() { return p->state() == QProcess::NotRunning; }, 60000));
        const QByteArray err = standardError(*p);
        QCOMPARE(p->exitStatus(), QProcess::NormalExit);
        // A sanitizer build would write its report to stderr, so the word must be absent; the
        // message shows the last 800 bytes of output and the exit code.
        QVERIFY2(p->exitCode() == status && !err.contains("Sanitizer"),
                 (out.right(800) + "\nexit code " + QByteArray::number(p->exitCode())).constData());
        // The refusal answers a lookup the client has already abandoned, so its failure must not
        // be reported as an unresolved host.
        QVERIFY2(!out.contains("can't be resolved"), out.constData());
    }

    // Daemon mode: the shell gets its prompt back at once, the pid file names the process that runs
    // the client, nothing reaches the terminal and the journal carries the service-mode lines.
    void daemonMode()
    {
        QVERIFY(QDir().mkpath(tmp(QStringLiteral("d"))));
        // The journal path is relative, so it only lands in /tmp/cli/d if the daemon's working
        // directory is "/".
        QVERIFY(writeFile(tmp(QStringLiteral("d/console_client.ini")),
                          "url=vpn.example.com\njournalVerbose=4\njournal=tmp/cli/d/daemon.log\n"));
        // Relative paths resolve against "/" once detached.
        const processResult r = run(clientBinary(), {QStringLiteral("-D"), QStringLiteral("-vvvv"), QStringLiteral("-c"),
                                                     QStringLiteral("tmp/cli/d/console_client.ini")},
                                    {}, 20000);
        QVERIFY(r.finished);
        // The starting process exits 0 at once and prints nothing on either stream.
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.out, QByteArray());
        QCOMPARE(r.err, QByteArray());

        const QString pidFile = QStringLiteral("/var/run/console_client.pid");
        // Waits until the pid line is complete with its line feed, so a partial write is never
        // read.
        QVERIFY(waitFor([&]() { return readFile(pidFile).endsWith('\n'); }));
        const QByteArray pidText = readFile(pidFile);
        // A single positive decimal number followed by one line feed.
        QVERIFY2(QRegularExpression(QStringLiteral("^[1-9][0-9]*\n$")).match(QString::fromLatin1(pidText)).hasMatch(), pidText.constData());
        const qint64 pid = pidText.trimmed().toLongLong();
        // Recorded before the remaining checks, so cleanup kills the daemon even if one of them
        // fails.
        mDaemons << pid;
        // The pid names a process running the client binary itself.
        QCOMPARE(QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).canonicalFilePath(), QFileInfo(clientBinary()).canonicalFilePath());
        QVERIFY(waitFor([pid]() { return clientrun::processGone(pid) || clientrun::bridgeInstalled(pid); }, 20000));
        QVERIFY(!clientrun::processGone(pid));
        // Detached: its own session, not its session's leader, working directory "/".
        const QList<QByteArray> stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid)).split(' ');
        // The session id is field six of /proc/<pid>/stat, index 5 here. The command name
        // console_client has no spaces, so splitting on spaces keeps the field positions.
        QVERIFY(stat.size() > 6);
        QVERIFY(stat.at(5).toLongLong() != pid);
        QVERIFY(stat.at(5).toLongLong() != qint64(getsid(0)));
        QCOMPARE(QFileInfo(QStringLiteral("/proc/%1/cwd").arg(pid)).canonicalFilePath(), QStringLiteral("/"));

        ::kill(pid_t(pid), SIGHUP);
        const QString journalPath = tmp(QStringLiteral("d/daemon.log"));
        // SIGHUP is logged to the journal and the daemon keeps running.
        QVERIFY(waitFor([&]() { return readFile(journalPath).contains("Got SIGHUP"); }));
        ::kill(pid_t(pid), SIGTERM);
        // processGone also accepts an unreaped zombie, since the test is not the daemon's parent.
        QVERIFY(waitFor([pid]() { return clientrun::processGone(pid); }, 20000));

        const QByteArray journal = readFile(journalPath);
        QVERIFY(journal.contains("Debug     Operating in service mode. Logging initiated.\n"));
        QVERIFY(journal.contains("Debug     Disabling proxy support as running in the service mode.\n"));
        QVERIFY(journal.contains("Warning   Got SIGTERM, exiting...\n"));
        QVERIFY2(endsWithStopLine(journal, "Warning   Kavri console client stopped (service mode).\n"), journal.constData());
        // The pid file stays; files the service makes are not writable by others.
        QCOMPARE(readFile(pidFile), pidText);
        struct stat st;
        QCOMPARE(::stat(pidFile.toLatin1().constData(), &st), 0);
        // The pid file has mode 0644: readable by all, writable only by its owner.
        QCOMPARE(st.st_mode & 0777, 0644u);
        QCOMPARE(::stat(QFile::encodeName(journalPath).constData(), &st), 0);
        QCOMPARE(st.st_mode & 0777, 0600u);
    }

    // Without write access to the pid file's place the service still runs. A copy of the binary
    // under a name of its own, so that the test finds exactly its own service.
    void daemonWithoutPidFile()
    {
        QVERIFY(QDir().mkpath(tmp(QStringLiteral("bin"))));
        const QString copy = tmp(QStringLiteral("bin/console_client_nopid"));
        QVERIFY(QFile::copy(clientBinary(), copy));
        QVERIFY(QFile::setPermissions(copy, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QVERIFY(writeFile(tmp(QStringLiteral("d.ini")), "url=vpn.example.com\njournalVerbose=4\njournal=/tmp/cli/d.log\n"));
        // The test puts a directory at the pid-file path named after the copy.
        const QString pidPlace = QStringLiteral("/run/console_client_nopid.pid");
        QVERIFY(QDir().mkpath(pidPlace)); // a directory: the pid file cannot be opened
        const processResult r = run(copy, {QStringLiteral("-D"), QStringLiteral("-c"), tmp(QStringLiteral("d.ini"))}, {}, 20000);
        // The start still exits 0 although no pid file can be written.
        QCOMPARE(r.exitCode, 0);
        qint64 pid = 0;
        // Without a pid file, the daemon is found by scanning /proc for a live process whose
        // executable is the copy and whose signal bridge is up, for up to 20 seconds.
        QVERIFY(waitFor([&]() {
            for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
                bool ok = false;
                const qint64 candidate = entry.toLongLong(&ok);
                if (ok && QFileInfo(QStringLiteral("/proc/%1/exe").arg(candidate)).canonicalFilePath() == copy
                    && !clientrun::processGone(candidate) && clientrun::bridgeInstalled(candidate))
                    pid = candidate;
            }
            return pid != 0;
        }, 20000));
        // Recorded so that cleanup can kill it if the checks below fail.
        mDaemons << pid;
        ::kill(pid_t(pid), SIGINT);
        // SIGINT ends the daemon just as SIGTERM does.
        QVERIFY(waitFor([pid]() { return clientrun::processGone(pid); }, 20000));
        const QByteArray journal = readFile(tmp(QStringLiteral("d.log")));
        QVERIFY(journal.contains("Operating in service mode. Logging initiated."));
        QVERIFY2(endsWithStopLine(journal, "Kavri console client stopped (service mode).\n"), journal.constData());
        // rmdir succeeds only on an empty directory, so this also shows that nothing was written
        // inside it, and it leaves /run without the directory.
        QVERIFY(QDir().rmdir(pidPlace));
    }
};

CC_TEST_MAIN_NAMESPACED(testCli)
#include "test_cli.moc"
