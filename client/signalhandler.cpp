/*
 * Bridges POSIX signals into Qt signals on the main thread. The constructor installs one
 * asynchronous handler for each listed signal and keeps the first earlier action of each; the
 * destructor puts those back. The asynchronous handler only writes the signal number into a
 * non-blocking socket pair. A notifier on the read end calls handleSignals, which rebuilds the
 * number from its bytes and emits it. An INT or TERM also stamps a shared monotonic time, which
 * handleSignals clears once it has processed that signal.
 */
#include "signalhandler.h"

#include "asyncstdinreader.h"

#include <QtGlobal>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

// The asynchronous handler reads and writes these atomics, so they must not fall back to a lock.
static_assert(std::atomic<long long>::is_always_lock_free, "the signal handler needs a lock-free clock stamp");
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs lock-free flags");

int SignalHandler::sigFd[2] = {-1, -1};
struct sigaction SignalHandler::mOldHandlers[NSIG];
std::atomic<bool> SignalHandler::mHasOldHandler[NSIG];
std::atomic<long long> SignalHandler::mSignalLastTimeRaisedAndNotYetProcessed{-1};

namespace {

// clock_gettime is async-signal-safe.
long long monotonicSeconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec);
}

}

SignalHandler::SignalHandler(QList<int> aSignals, QObject* parent)
    : QObject(parent)
    , mHandledSignals(aSignals)
{
    std::memset(&mSignalAction, 0, sizeof mSignalAction);
    // The stamp is static and shared by every instance, so a new bridge starts with nothing
    // pending.
    mSignalLastTimeRaisedAndNotYetProcessed.store(-1);

    // Non-blocking: the asynchronous handler must never block on a full pair, and the main
    // thread must never block on an empty one. Close-on-exec: child programs get neither end.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sigFd) != 0)
        qFatal("Couldn't create socketpair");

    mSocketNotifier = new QSocketNotifier(sigFd[1], QSocketNotifier::Read, this);
    connect(mSocketNotifier, &QSocketNotifier::activated, this, &SignalHandler::handleSignals);

    setupSignalHandlersPosix();
}

SignalHandler::~SignalHandler()
{
    restoreSignalHandlersPosix();
}

void SignalHandler::setupSignalHandlersPosix()
{
    mSignalAction.sa_handler = &SignalHandler::signalsHandlerPosix;
    sigemptyset(&mSignalAction.sa_mask);
    // With SA_RESTART, a slow call interrupted in the main thread resumes instead of failing with
    // EINTR.
    mSignalAction.sa_flags = SA_RESTART;
    for (int signo : qAsConst(mHandledSignals)) {
        if (signo <= 0 || signo >= NSIG)
            continue;
        struct sigaction previous;
        std::memset(&previous, 0, sizeof previous);
        // Only the first saved action counts: running setup again would otherwise store the
        // bridge's own handler as the earlier one.
        const bool keptBefore = mHasOldHandler[signo].load();
        if (sigaction(signo, &mSignalAction, &previous) == 0 && !keptBefore) {
            mOldHandlers[signo] = previous;
            mHasOldHandler[signo].store(true);
        }
    }
}

void SignalHandler::restoreSignalHandlersPosix()
{
    for (int signo = 1; signo < NSIG; ++signo) {
        if (!mHasOldHandler[signo].load())
            continue;
        sigaction(signo, &mOldHandlers[signo], nullptr);
        mHasOldHandler[signo].store(false);
    }
}

void SignalHandler::signalsHandlerPosix(int signo)
{
    // The write may change errno, and the interrupted code may still be reading it.
    const int savedErrno = errno;
    // A failed write (for example a full pair) is ignored, so that signal number is lost.
    const ssize_t written = ::write(sigFd[0], &signo, sizeof signo);
    Q_UNUSED(written);

    if (signo == SIGINT || signo == SIGTERM) {
        const long long now = monotonicSeconds();
        long long pending = -1;
        // The stamp is set only when none is pending. Example: an INT at second 100 stamps 100; a
        // second INT at 103 finds 3 seconds elapsed and does nothing, while one at 104 reaches 4
        // and ends the process.
        if (mSignalLastTimeRaisedAndNotYetProcessed.compare_exchange_strong(pending, now)) {
            errno = savedErrno;
            return;
        }
        if (now - pending >= 4 && signo < NSIG && mHasOldHandler[signo].load()) {
            static const char message[] =
                "Graceful shutdown as reaction to unix signal stuck, exiting with default signal handler...\n";
            const ssize_t told = ::write(STDERR_FILENO, message, sizeof message - 1);
            Q_UNUSED(told);
            // The process is about to end: leave the user's terminal echoing.
            restoreStdinEchoAfterSecretPrompt();
            sigaction(signo, &mOldHandlers[signo], nullptr);
            raise(signo);
        }
    }
    errno = savedErrno;
}

void SignalHandler::handleSignals()
{
    // While the notifier is disabled, a nested event loop started from a slot cannot call this
    // method again.
    mSocketNotifier->setEnabled(false);

    // The read asks only for the bytes still missing from one number: with 2 already kept, it asks
    // for 2.
    const ssize_t n = ::read(sigFd[1], mPartial + mPartialSize, sizeof(int) - size_t(mPartialSize));
    if (n > 0)
        mPartialSize += int(n);
    if (mPartialSize < int(sizeof(int))) {
        // nothing (or only part of a number) yet: wait for the rest
        mSocketNotifier->setEnabled(true);
        return;
    }
    int signo;
    std::memcpy(&signo, mPartial, sizeof signo);
    mPartialSize = 0;

    switch (signo) {
    case SIGHUP:
        emit sigHUP();
        break;
    case SIGINT:
        // Clearing the stamp marks this INT as processed, so a later one starts a new four-second
        // window.
        mSignalLastTimeRaisedAndNotYetProcessed.store(-1);
        emit sigINT();
        break;
    case SIGUSR1:
        emit sigUSR1();
        break;
    case SIGUSR2:
        emit sigUSR2();
        break;
    case SIGTERM:
        mSignalLastTimeRaisedAndNotYetProcessed.store(-1);
        emit sigTERM();
        break;
    default:
        break;
    }
    // Every complete number reaches this generic signal, including those without a specific one.
    emit signal(signo);

    mSocketNotifier->setEnabled(true);
}
