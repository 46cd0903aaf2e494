#include "logger.h"

#include "asyncstdinreader.h"

#include <QCoreApplication>
#include <QDir>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QMutexLocker>
#include <QStringList>
#include <QThread>
#include <cstdio>

namespace {

Q_GLOBAL_STATIC(Logger, theInstance)

// Levels compare by severity, not by the numeric value of QtMsgType (QtInfoMsg is the largest).
int severityRank(QtMsgType aType)
{
    switch (aType) {
    case QtDebugMsg:
        return 0;
    case QtInfoMsg:
        return 1;
    case QtWarningMsg:
        return 2;
    case QtCriticalMsg:
        return 3;
    case QtFatalMsg:
        return 4;
    }
    return 4;
}

const char* levelLabel(QtMsgType aType)
{
    switch (aType) {
    case QtDebugMsg:
        return "Debug     ";
    case QtInfoMsg:
        return "Info      ";
    case QtWarningMsg:
        return "Warning   ";
    case QtCriticalMsg:
        return "Critical  ";
    case QtFatalMsg:
        return "Fatal     ";
    }
    return "";
}

bool passes(QtMsgType aType, QtMsgType aLevel)
{
    return severityRank(aType) >= severityRank(aLevel);
}

// Messages carry text from peers (replies of the gateway, say): neither the console nor the
// journal gets a control character from them that could move the cursor, clear the screen or
// overwrite the time stamp. Tabs stay; line ends have already been taken as line breaks.
void appendPrintable(QString& aBlock, const QString& aPiece)
{
    for (const QChar ch : aPiece) {
        if (ch.category() != QChar::Other_Control || ch == QLatin1Char('\t'))
            aBlock.append(ch);
    }
}

}

Logger::Logger()
    : QObject(nullptr)
    , mLocale(QLocale::c())
    , mLogFile(this)
    , mJournalLevel(QtFatalMsg)
    , mStdoutLevel(QtFatalMsg)
    , mIsDaemon(false)
{
    qRegisterMetaType<QtMsgType>("QtMsgType");
    qRegisterMetaType<QDateTime>("QDateTime");
}

Logger::~Logger() = default;

Logger* Logger::globalInstance()
{
    if (theInstance.isDestroyed())
        return nullptr;
    return theInstance();
}

void Logger::open(QtMsgType aJournalLevel, QtMsgType aStdoutLevel, const QString& aDirectory, const QString& aFileName,
                  bool aAppend, bool aIsDaemon)
{
    mJournalLevel = aJournalLevel;
    mStdoutLevel = aStdoutLevel;
    mIsDaemon = aIsDaemon;

    QDir dir(aDirectory);
    if (!dir.exists()) {
        // The journal may hold user names and addresses: nobody else gets into its directory.
        if (!QDir().mkdir(aDirectory, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) {
            const QByteArray text = "Unable to create directory for logfile " + dir.path().toUtf8() + "\n";
            std::fwrite(text.constData(), 1, size_t(text.size()), stderr);
            std::fflush(stderr);
        }
    }

    mLogFile.setFileName(dir.path() + QLatin1Char('/') + aFileName);
    QIODevice::OpenMode mode = QIODevice::WriteOnly | QIODevice::Unbuffered;
    mode |= aAppend ? QIODevice::Append : QIODevice::Truncate;
    if (!mLogFile.open(mode, QFile::ReadOwner | QFile::WriteOwner)) {
        const QByteArray text = "Unable to open logfile " + mLogFile.fileName().toUtf8() + "\n";
        std::fwrite(text.constData(), 1, size_t(text.size()), stderr);
        std::fflush(stderr);
    }

    qInstallMessageHandler(&Logger::myMsgHandler);

    // The GOST TLS backend traces into a framework-style category whose debug output the framework
    // keeps off; at debug level the trace belongs in the log.
    if (mJournalLevel == QtDebugMsg || mStdoutLevel == QtDebugMsg)
        QLoggingCategory::setFilterRules(QStringLiteral("qt.tlsbackend.zantu.debug=true"));
}

void Logger::myMsgHandler(QtMsgType aType, const QMessageLogContext& aContext, const QString& aMsg)
{
    Q_UNUSED(aContext);
    Logger* logger = globalInstance();
    if (!logger)
        return;

    if (aType == QtFatalMsg) {
        // The process aborts as soon as this handler returns: write the line now, from whichever
        // thread issued it, and leave the terminal echoing for the user's shell.
        restoreStdinEchoAfterSecretPrompt();
        if (QThread::currentThread() == logger->thread() && QCoreApplication::instance())
            deliverPendingMessages();
        logger->log(aType, aMsg, QDateTime::currentDateTime());
        return;
    }

    if (!QCoreApplication::instance()) {
        logger->log(aType, aMsg, QDateTime::currentDateTime());
        return;
    }

    if (QThread::currentThread() != logger->thread()) {
        const QDateTime issued = QDateTime::currentDateTime();
        QMetaObject::invokeMethod(
            logger, [logger, aType, aMsg, issued]() { logger->log(aType, aMsg, issued); }, Qt::QueuedConnection);
        return;
    }

    deliverPendingMessages();
    logger->log(aType, aMsg, QDateTime::currentDateTime());
}

void Logger::deliverPendingMessages()
{
    Logger* logger = globalInstance();
    if (logger && QCoreApplication::instance() && QThread::currentThread() == logger->thread())
        QCoreApplication::sendPostedEvents(logger, QEvent::MetaCall);
}

void Logger::log(QtMsgType aType, QString aMsg, QDateTime aTimestamp)
{
    emit addedMessage(aType, aMsg, aTimestamp);

    const bool toJournal = passes(aType, mJournalLevel);
    const bool toStdout = !mIsDaemon && passes(aType, mStdoutLevel);
    if (!toJournal && !toStdout)
        return;

    const QString prefix = mLocale.toString(aTimestamp, QStringLiteral("MMM d hh:mm:ss.zzz ")) + QLatin1String(levelLabel(aType));
    QString block;
    const QStringList pieces = aMsg.split(QLatin1Char('\n'));
    for (const QString& piece : pieces) {
        block += prefix;
        appendPrintable(block, piece);
        block += QLatin1Char('\n');
    }
    const QByteArray bytes = block.toUtf8();

    QMutexLocker locker(&mWriteLock);
    if (toJournal && mLogFile.isOpen()) {
        mLogFile.write(bytes);
        mLogFile.flush();
    }
    if (toStdout) {
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
        std::fflush(stdout);
    }
}

void Logger::flushLogFile()
{
    QMutexLocker locker(&mWriteLock);
    mLogFile.flush();
}
