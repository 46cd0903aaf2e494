#include "asyncstdinreader.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <atomic>
#include <cerrno>
#include <termios.h>
#include <unistd.h>

namespace {

Q_GLOBAL_STATIC(AsyncStdinReader, theAsyncStdinReaderInstance)

// Set while this process has switched echo off; read by the async-signal-safe restore.
std::atomic<bool> gEchoSwitchedOff{false};

}

void setStdinEcho(bool on)
{
    termios attributes;
    if (tcgetattr(STDIN_FILENO, &attributes) != 0)
        return;
    if (on)
        attributes.c_lflag |= ECHO;
    else
        attributes.c_lflag &= ~tcflag_t(ECHO);
    if (tcsetattr(STDIN_FILENO, TCSANOW, &attributes) == 0)
        gEchoSwitchedOff.store(!on);
}

void restoreStdinEchoAfterSecretPrompt()
{
    if (!gEchoSwitchedOff.exchange(false))
        return;
    const int savedErrno = errno;
    termios attributes;
    if (tcgetattr(STDIN_FILENO, &attributes) == 0) {
        attributes.c_lflag |= ECHO;
        tcsetattr(STDIN_FILENO, TCSANOW, &attributes);
    }
    errno = savedErrno;
}

AsyncStdinReader::AsyncStdinReader(QObject* parent)
    : QObject(parent)
    , mNotifier(new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this))
    , mDecoder(QStringDecoder::Utf8)
{
    // Standard input stays readable at its end and with unread data: the notifier is enabled
    // only while a request is outstanding, so nothing reads standard input between requests
    // and the event loop never spins on it.
    mNotifier->setEnabled(false);
    connect(mNotifier, &QSocketNotifier::activated, this, &AsyncStdinReader::onReadyRead);
}

AsyncStdinReader::~AsyncStdinReader()
{
    if (mEchoDisabled)
        setStdinEcho(true);
}

AsyncStdinReader* AsyncStdinReader::globalInstance()
{
    if (theAsyncStdinReaderInstance.isDestroyed())
        return nullptr;
    return theAsyncStdinReaderInstance();
}

void AsyncStdinReader::readLine(bool isEchoDisabled)
{
    if (mReading)
        return;
    mReading = true;
    mReadFailed = false;
    mLine = QString();

    mEchoDisabled = isEchoDisabled;
    if (isEchoDisabled)
        setStdinEcho(false);

    if (hasBufferedAnswer()) {
        // An answer that arrived in one read together with an earlier one is already here, and
        // the notifier would not report it again: serve it from the event loop like any other.
        QMetaObject::invokeMethod(
            this,
            [this]() {
                if (mReading)
                    finishRequest();
            },
            Qt::QueuedConnection);
    } else {
        mNotifier->setEnabled(true);
    }
}

void AsyncStdinReader::onReadyRead()
{
    if (!mReading) {
        mNotifier->setEnabled(false);
        return;
    }
    char buffer[4096];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n > 0)
        mPending += mDecoder.decode(QByteArrayView(buffer, n));
    else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
        mAtEnd = true;
    if (hasBufferedAnswer())
        finishRequest();
    // otherwise only part of a line has come so far: the notifier stays on for the rest
}

bool AsyncStdinReader::hasBufferedAnswer() const
{
    return mAtEnd || mPending.size() >= maxLineLength || mPending.contains(QLatin1Char('\n'));
}

void AsyncStdinReader::finishRequest()
{
    const qsizetype end = mPending.indexOf(QLatin1Char('\n'));
    if (end >= 0 && end <= maxLineLength) {
        mLine = mPending.left(end);
        mPending.remove(0, end + 1);
        if (mLine.endsWith(QLatin1Char('\r')))
            mLine.chop(1);
    } else if (mPending.size() >= maxLineLength) {
        mLine = mPending.left(maxLineLength);
        mPending.remove(0, maxLineLength);
    } else if (!mPending.isEmpty()) {
        // the last line of the input, without a line end
        mLine = mPending;
        mPending.clear();
    } else {
        mReadFailed = true;
    }
    if (!mReadFailed && mLine.isNull())
        mLine = QString(QLatin1String("")); // an empty answer is empty, not missing

    mNotifier->setEnabled(false);
    mReading = false;
    if (mEchoDisabled)
        setStdinEcho(true);
    emit lineRead();
}
