#pragma once

#include <QList>
#include <QObject>
#include <QSocketNotifier>
#include <atomic>
#include <csignal>

// Bridges asynchronous POSIX signals into signals of an object in the main thread: the
// asynchronous handler only writes the signal number into a socket pair, whose read end wakes
// the event loop. A second SIGINT or SIGTERM that finds an earlier one unprocessed for four
// seconds or more ends the process through the action in force before the bridge.
class SignalHandler : public QObject {
    Q_OBJECT
public:
    SignalHandler(QList<int> aSignals, QObject* parent = nullptr);
    ~SignalHandler() override;

    static void signalsHandlerPosix(int signo);
    void setupSignalHandlersPosix();
    void restoreSignalHandlersPosix();

    // [0] is written by the asynchronous handler, [1] is watched by the notifier.
    static int sigFd[2];

signals:
    void sigINT();
    void sigTERM();
    void sigHUP();
    void sigUSR1();
    void sigUSR2();
    void signal(int signo);

public slots:
    void handleSignals();

private:
    QList<int> mHandledSignals;
    struct sigaction mSignalAction;
    QSocketNotifier* mSocketNotifier;
    // A signal number arrives as 4 bytes; a short read keeps its first bytes here.
    char mPartial[sizeof(int)];
    int mPartialSize = 0;

    // The actions in force before the bridge, by signal number. A plain array, not a map: the
    // asynchronous handler reads it, and nothing in there may allocate or lock.
    static struct sigaction mOldHandlers[NSIG];
    static std::atomic<bool> mHasOldHandler[NSIG];
    // Whole seconds of the monotonic clock at which an INT or TERM was delivered that the main
    // thread has not processed yet; -1 when none is pending. Monotonic, so that the stuck-shutdown
    // fallback also fires across midnight or a clock change.
    static std::atomic<long long> mSignalLastTimeRaisedAndNotYetProcessed;
};
