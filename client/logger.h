#pragma once

#include <QDateTime>
#include <QFile>
#include <QLocale>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QtGlobal>

// The process-wide journal: the framework's message handler once opened. Writes every message
// as time-stamped lines to the journal file and (outside daemon mode) to standard output,
// each with its own minimum level.
class Logger : public QObject {
    Q_OBJECT
public:
    Logger();
    ~Logger() override;

    // The process-wide instance; null once it has been destroyed at process exit.
    static Logger* globalInstance();

    void open(QtMsgType aJournalLevel, QtMsgType aStdoutLevel, const QString& aDirectory, const QString& aFileName,
              bool aAppend, bool aIsDaemon);

    static void myMsgHandler(QtMsgType aType, const QMessageLogContext& aContext, const QString& aMsg);

    // Writes the messages other threads have queued to the logger so far (used before console
    // prompts and during shutdown, so that no queued line comes out late or is lost).
    static void deliverPendingMessages();

    // Process-wide debug switches. Set once on the main thread before other threads start,
    // read without a lock afterwards; reachable as Logger::isEnabledCertificateDebug and through
    // the instance alike.
    static inline bool isEnabledPacketDebug = false;
    static inline bool isEnabledCertificateDebug = false;

signals:
    void addedMessage(QtMsgType aType, QString aMsg, QDateTime aTimestamp);

public slots:
    void log(QtMsgType aType, QString aMsg, QDateTime aTimestamp);
    void flushLogFile();

private:
    QLocale mLocale;
    QFile mLogFile;
    QtMsgType mJournalLevel;
    QtMsgType mStdoutLevel;
    bool mIsDaemon;
    // A fatal message from another thread is written by that thread itself (the process aborts
    // right after the handler returns), so writes can come from two threads at once.
    QMutex mWriteLock;
};
