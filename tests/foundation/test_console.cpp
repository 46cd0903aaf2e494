#include "testsupport.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

using namespace testsupport;

namespace {

QString probe()
{
    return binaryDir() + QStringLiteral("/tests/foundation/foundation_probe");
}

// The probe under a pseudo-terminal of its own: standard input, output and error are the terminal,
// and the test types on the other side.
class ptyProcess {
public:
    ~ptyProcess()
    {
        if (mPid > 0) {
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, nullptr, 0);
        }
        if (mMaster >= 0)
            ::close(mMaster);
    }

    bool start(const QStringList& aArgs)
    {
        QList<QByteArray> args{QFile::encodeName(probe())};
        for (const QString& a : aArgs)
            args << a.toLocal8Bit();
        std::vector<char*> argv;
        for (QByteArray& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        mPid = forkpty(&mMaster, nullptr, nullptr, nullptr);
        if (mPid == 0) {
            execv(argv[0], argv.data());
            _exit(127);
        }
        return mPid > 0;
    }

    // Reads what the terminal shows until `aText` has appeared.
    bool waitForOutput(const QByteArray& aText, int aTimeoutMs = 20000, int aTimes = 1)
    {
        QDeadlineTimer deadline(aTimeoutMs);
        while (mOutput.count(aText) < aTimes) {
            pollfd p{mMaster, POLLIN, 0};
            const int remaining = int(deadline.remainingTime());
            if (remaining <= 0 || ::poll(&p, 1, remaining) <= 0)
                return false;
            char buffer[4096];
            const ssize_t n = ::read(mMaster, buffer, sizeof buffer);
            if (n <= 0)
                return mOutput.count(aText) >= aTimes;
            mOutput.append(buffer, n);
        }
        return true;
    }

    void type(const QByteArray& aText)
    {
        const ssize_t n = ::write(mMaster, aText.constData(), size_t(aText.size()));
        Q_UNUSED(n);
    }

    bool terminalEchoes() const
    {
        termios t;
        return tcgetattr(mMaster, &t) == 0 && (t.c_lflag & ECHO);
    }

    // Waits for the end; returns the raw wait status, or -1 on timeout.
    int wait(int aTimeoutMs = 20000)
    {
        QDeadlineTimer deadline(aTimeoutMs);
        while (!deadline.hasExpired()) {
            waitForOutput("\x01never", 50); // keep draining the terminal
            int status = 0;
            if (::waitpid(mPid, &status, WNOHANG) == mPid) {
                mPid = -1;
                return status;
            }
        }
        return -1;
    }

    pid_t pid() const { return mPid; }
    const QByteArray& output() const { return mOutput; }

private:
    pid_t mPid = -1;
    int mMaster = -1;
    QByteArray mOutput;
};

QByteArray lineReport(bool aFailed, const QString& aLine, const char* aEcho = "-")
{
    return "LINE failed=" + QByteArray::number(aFailed) + " null=" + QByteArray::number(aLine.isNull()) + " len="
        + QByteArray::number(aLine.size()) + " echo=" + aEcho + " hex=" + aLine.toUtf8().toHex() + "\n";
}

}

// Console answers: read without blocking the event loop, secrets with echo off, echo back on
// whatever way the prompt is left.
class testConsole : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { QVERIFY(QFile::exists(probe())); }

    // What standard input delivers and which lines the requests receive.
    void lines_data()
    {
        QTest::addColumn<int>("requests");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("reports");

        QTest::newRow("one line") << 1 << QByteArray("alice\n") << lineReport(false, QStringLiteral("alice"));
        QTest::newRow("crlf") << 1 << QByteArray("alice\r\n") << lineReport(false, QStringLiteral("alice"));
        QTest::newRow("empty line") << 1 << QByteArray("\n") << lineReport(false, QStringLiteral(""));
        QTest::newRow("end of input") << 2 << QByteArray() << lineReport(true, QString()) + lineReport(true, QString());
        QTest::newRow("two answers, then the end") << 3 << QByteArray("first\nsecond\n")
                                                   << lineReport(false, QStringLiteral("first")) + lineReport(false, QStringLiteral("second"))
                                                          + lineReport(true, QString());
        QTest::newRow("last line without line end") << 2 << QByteArray("yes") << lineReport(false, QStringLiteral("yes"))
                                                                                    + lineReport(true, QString());
        QTest::newRow("utf-8") << 1 << QByteArray("\xd0\xbf\xd0\xb0\xd1\x80\xd0\xbe\xd0\xbb\xd1\x8c\n")
                               << lineReport(false, QString::fromUtf8("\xd0\xbf\xd0\xb0\xd1\x80\xd0\xbe\xd0\xbb\xd1\x8c"));
        QTest::newRow("5000 characters") << 2 << QByteArray(5000, 'x') + "\n"
                                         << lineReport(false, QString(4096, QLatin1Char('x'))) + lineReport(false, QString(904, QLatin1Char('x')));
    }

    void lines()
    {
        QFETCH(int, requests);
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, reports);
        const processResult r = run(probe(), {QStringLiteral("read"), QString::number(requests), QStringLiteral("1")}, input);
        QVERIFY(r.finished);
        QCOMPARE(r.exitCode, 0);
        QByteArray got;
        for (const QByteArray& line : r.out.split('\n'))
            if (line.startsWith("LINE "))
                got += line + "\n";
        QCOMPARE(got, reports);
    }

    // Two answers that arrive in one write, with the input still open: the second prompt is served
    // from what was already read, it must not wait for more input that never comes.
    void twoAnswersInOneWrite()
    {
        QProcess p;
        p.start(probe(), {QStringLiteral("read"), QStringLiteral("2"), QStringLiteral("0")});
        QVERIFY(p.waitForStarted());
        p.write("first\nsecond\n");
        QVERIFY(p.waitForBytesWritten());
        QVERIFY(waitFor([&p]() { return p.state() == QProcess::NotRunning; }, 20000));
        const QByteArray out = p.readAllStandardOutput();
        QVERIFY2(out.contains(lineReport(false, QStringLiteral("first"))), out.constData());
        QVERIFY2(out.contains(lineReport(false, QStringLiteral("second"))), out.constData());
        QCOMPARE(p.exitCode(), 0);
    }

    // A secret under a real terminal: not echoed while it is typed, echo back on afterwards.
    void secretUnderTerminal()
    {
        ptyProcess p;
        QVERIFY(p.start({QStringLiteral("read"), QStringLiteral("2"), QStringLiteral("1")}));
        QVERIFY(p.waitForOutput("PROMPT echo=0"));
        QVERIFY(!p.terminalEchoes());
        p.type("Sup3rSecret\n");
        QVERIFY(p.waitForOutput("LINE failed=0 null=0 len=11 echo=1 hex=" + QByteArray("Sup3rSecret").toHex()));
        // the second prompt has switched echo off again before anything is typed
        QVERIFY(p.waitForOutput("PROMPT echo=0\r\n", 20000, 2));
        p.type("An0ther\n");
        QVERIFY(p.waitForOutput("hex=" + QByteArray("An0ther").toHex()));
        const int status = p.wait();
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
        QVERIFY2(!p.output().contains("Sup3rSecret"), p.output().constData());
        QVERIFY(!p.output().contains("An0ther"));
        QVERIFY(p.terminalEchoes());
    }

    // An answer typed with echo on shows on the terminal (the check above means something).
    void plainAnswerEchoes()
    {
        ptyProcess p;
        QVERIFY(p.start({QStringLiteral("read"), QStringLiteral("1"), QStringLiteral("0")}));
        QVERIFY(p.waitForOutput("PROMPT echo=1"));
        p.type("alice\n");
        QVERIFY(p.waitForOutput("LINE failed=0"));
        QVERIFY(WIFEXITED(p.wait()));
        QVERIFY(p.output().contains("alice"));
    }

    // SIGINT during a secret prompt ends the program with the terminal echoing again.
    void signalDuringSecret()
    {
        ptyProcess p;
        QVERIFY(p.start({QStringLiteral("signal-quit")}));
        QVERIFY(p.waitForOutput("PROMPT echo=0"));
        QVERIFY(!p.terminalEchoes());
        ::kill(p.pid(), SIGINT);
        QVERIFY(p.waitForOutput("SIGINT"));
        const int status = p.wait();
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
        QVERIFY(p.terminalEchoes());
    }

    // A main thread that no longer processes events: a second SIGINT/SIGTERM four seconds or more
    // after the first ends the process with the earlier action, and the terminal echoes again.
    void stuckShutdownDuringSecret()
    {
        ptyProcess p;
        QVERIFY(p.start({QStringLiteral("stuck")}));
        QVERIFY(p.waitForOutput("BLOCKED"));
        QVERIFY(!p.terminalEchoes());
        ::kill(p.pid(), SIGINT);
        QTest::qWait(1500);
        ::kill(p.pid(), SIGTERM); // too early: still pending, nothing happens
        QTest::qWait(100);
        QVERIFY(!p.output().contains("Graceful shutdown"));
        QCOMPARE(::waitpid(p.pid(), nullptr, WNOHANG), 0);
        QTest::qWait(3000);
        ::kill(p.pid(), SIGTERM);
        QVERIFY(p.waitForOutput("Graceful shutdown as reaction to unix signal stuck, exiting with default signal handler...\r\n"));
        const int status = p.wait();
        QVERIFY(WIFSIGNALED(status));
        QCOMPARE(WTERMSIG(status), SIGTERM);
        QVERIFY(p.terminalEchoes());
    }
};

QTEST_GUILESS_MAIN(testConsole)
#include "test_console.moc"
