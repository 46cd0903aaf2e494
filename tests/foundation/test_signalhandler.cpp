#include "signalhandler.h"

#include <QStringList>
#include <QtTest>
#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

std::atomic<int> gPreviousTermCalls{0};
void previousTermAction(int)
{
    gPreviousTermCalls.fetch_add(1);
}

std::atomic<int> gPreviousHupCalls{0};
void previousHupAction(int)
{
    gPreviousHupCalls.fetch_add(1);
}

using handlerFunction = void (*)(int);

handlerFunction currentHandler(int aSignal)
{
    struct sigaction now;
    std::memset(&now, 0, sizeof now);
    sigaction(aSignal, nullptr, &now);
    return now.sa_handler;
}

void install(int aSignal, handlerFunction aHandler)
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = aHandler;
    sigemptyset(&action.sa_mask);
    sigaction(aSignal, &action, nullptr);
}

}

// The signal bridge inside one process: what reaches the main thread, and the fall-back of a
// shutdown that is stuck.
class testSignalHandler : public QObject {
    Q_OBJECT

    QStringList mSeen;

    void record(SignalHandler& aBridge)
    {
        connect(&aBridge, &SignalHandler::sigINT, this, [this]() { mSeen << QStringLiteral("INT"); });
        connect(&aBridge, &SignalHandler::sigTERM, this, [this]() { mSeen << QStringLiteral("TERM"); });
        connect(&aBridge, &SignalHandler::sigHUP, this, [this]() { mSeen << QStringLiteral("HUP"); });
        connect(&aBridge, &SignalHandler::sigUSR1, this, [this]() { mSeen << QStringLiteral("USR1"); });
        connect(&aBridge, &SignalHandler::signal, this, [this](int aSignal) { mSeen << QString::number(aSignal); });
    }

private slots:
    void init()
    {
        mSeen.clear();
        install(SIGTERM, &previousTermAction);
        install(SIGHUP, &previousHupAction);
        install(SIGINT, SIG_DFL);
        gPreviousTermCalls = 0;
        gPreviousHupCalls = 0;
    }

    void cleanup()
    {
        install(SIGTERM, SIG_DFL);
        install(SIGHUP, SIG_DFL);
        install(SIGINT, SIG_DFL);
    }

    void oneSignal()
    {
        SignalHandler bridge({SIGINT, SIGTERM, SIGHUP});
        record(bridge);
        raise(SIGINT);
        QTRY_COMPARE(mSeen, (QStringList{QStringLiteral("INT"), QStringLiteral("2")}));
    }

    // Signals delivered while the loop is busy are each handled by a pass of their own, in order;
    // a SIGHUP in between leaves the pending INT alone.
    void severalWhileBusy()
    {
        SignalHandler bridge({SIGINT, SIGTERM, SIGHUP, SIGUSR1});
        record(bridge);
        raise(SIGINT);
        raise(SIGHUP);
        raise(SIGINT);
        raise(SIGUSR1);
        raise(SIGTERM);
        QCOMPARE(gPreviousTermCalls.load(), 0);
        QTRY_COMPARE(mSeen.size(), 10);
        QCOMPARE(mSeen, (QStringList{QStringLiteral("INT"), QStringLiteral("2"), QStringLiteral("HUP"), QStringLiteral("1"),
                                     QStringLiteral("INT"), QStringLiteral("2"), QStringLiteral("USR1"), QStringLiteral("10"),
                                     QStringLiteral("TERM"), QStringLiteral("15")}));
        QCOMPARE(gPreviousHupCalls.load(), 0);
    }

    // A processed INT ends the pending period: a later one starts a new period and never
    // triggers the fall-back by itself.
    void processedSignalIsNotPending()
    {
        SignalHandler bridge({SIGINT, SIGTERM, SIGHUP});
        record(bridge);
        raise(SIGINT);
        QTRY_COMPARE(mSeen.size(), 2);
        QTest::qSleep(4200);
        raise(SIGTERM);
        QTRY_COMPARE(mSeen.size(), 4);
        QCOMPARE(gPreviousTermCalls.load(), 0);
        QVERIFY(currentHandler(SIGTERM) == &SignalHandler::signalsHandlerPosix);
    }

    // The main thread stops processing: an INT stays pending, a TERM less than four seconds later
    // changes nothing, one four seconds or more later goes to the action in force before the bridge.
    void stuckShutdown()
    {
        SignalHandler bridge({SIGINT, SIGTERM, SIGHUP});
        record(bridge);
        raise(SIGINT);
        QTest::qSleep(1500);
        raise(SIGTERM);
        QCOMPARE(gPreviousTermCalls.load(), 0);
        QTest::qSleep(3000);
        raise(SIGTERM);
        QCOMPARE(gPreviousTermCalls.load(), 1);
        QVERIFY(currentHandler(SIGTERM) == &previousTermAction);
        QVERIFY(mSeen.isEmpty()); // the loop has not run at all
    }

    // Destruction puts back every earlier action.
    void restoresEarlierActions()
    {
        {
            SignalHandler bridge({SIGINT, SIGTERM, SIGHUP});
            QVERIFY(currentHandler(SIGINT) == &SignalHandler::signalsHandlerPosix);
            QVERIFY(currentHandler(SIGTERM) == &SignalHandler::signalsHandlerPosix);
            QVERIFY(currentHandler(SIGHUP) == &SignalHandler::signalsHandlerPosix);
            struct sigaction now;
            sigaction(SIGINT, nullptr, &now);
            QVERIFY(now.sa_flags & SA_RESTART);
        }
        QVERIFY(currentHandler(SIGINT) == handlerFunction(SIG_DFL));
        QVERIFY(currentHandler(SIGTERM) == &previousTermAction);
        QVERIFY(currentHandler(SIGHUP) == &previousHupAction);
        raise(SIGHUP);
        QCOMPARE(gPreviousHupCalls.load(), 1);
    }

    // Programs the client starts get neither end of the pair.
    void pairClosedOnExec()
    {
        SignalHandler bridge({SIGHUP});
        for (int fd : SignalHandler::sigFd) {
            QVERIFY(fd >= 0);
            QVERIFY(fcntl(fd, F_GETFD) & FD_CLOEXEC);
            QVERIFY(fcntl(fd, F_GETFL) & O_NONBLOCK);
        }
    }
};

QTEST_GUILESS_MAIN(testSignalHandler)
#include "test_signalhandler.moc"
