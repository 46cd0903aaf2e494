// A small program around the client's console reader, signal bridge and journal, so that tests can
// drive them from outside: under a pseudo-terminal, through pipes, and up to a fatal end.
#include "asyncstdinreader.h"
#include "logger.h"
#include "signalhandler.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <termios.h>
#include <unistd.h>

namespace {

void say(const QByteArray& aText)
{
    const QByteArray line = aText + "\n";
    const ssize_t n = ::write(STDOUT_FILENO, line.constData(), size_t(line.size()));
    Q_UNUSED(n);
}

QByteArray echoState()
{
    termios t;
    if (tcgetattr(STDIN_FILENO, &t) != 0)
        return "-";
    return (t.c_lflag & ECHO) ? "1" : "0";
}

QtMsgType levelArg(const char* aText)
{
    switch (QByteArray(aText).toInt()) {
    case 0:
        return QtDebugMsg;
    case 1:
        return QtInfoMsg;
    case 2:
        return QtWarningMsg;
    case 3:
        return QtCriticalMsg;
    default:
        return QtFatalMsg;
    }
}

// read N ECHO-OFF: N requests one after the other, each reported on one line.
int readLines(int aCount, bool aEchoOff)
{
    AsyncStdinReader* reader = AsyncStdinReader::globalInstance();
    int left = aCount;
    QObject::connect(reader, &AsyncStdinReader::lineRead, reader, [&]() {
        say("LINE failed=" + QByteArray::number(reader->mReadFailed) + " null=" + QByteArray::number(reader->mLine.isNull())
            + " len=" + QByteArray::number(reader->mLine.size()) + " echo=" + echoState()
            + " hex=" + reader->mLine.toUtf8().toHex());
        if (--left == 0) {
            QCoreApplication::quit();
            return;
        }
        reader->readLine(aEchoOff);
        say("PROMPT echo=" + echoState());
    });
    reader->readLine(aEchoOff);
    say("PROMPT echo=" + echoState());
    return QCoreApplication::exec();
}

// A secret prompt that a signal ends: SIGINT quits the loop like the client does.
int signalQuit()
{
    auto* bridge = new SignalHandler({SIGINT, SIGTERM, SIGHUP}, QCoreApplication::instance());
    QObject::connect(bridge, &SignalHandler::sigINT, []() {
        say("SIGINT");
        QCoreApplication::quit();
    });
    AsyncStdinReader::globalInstance()->readLine(true);
    say("PROMPT echo=" + echoState());
    return QCoreApplication::exec();
}

// A secret prompt, then a main thread that stops processing events.
int stuck()
{
    new SignalHandler({SIGINT, SIGTERM, SIGHUP}, QCoreApplication::instance());
    AsyncStdinReader::globalInstance()->readLine(true);
    say("PROMPT echo=" + echoState());
    QTimer::singleShot(0, []() {
        say("BLOCKED");
        for (int i = 0; i < 60; ++i)
            ::sleep(1);
    });
    return QCoreApplication::exec();
}

// Messages of every kind through an opened journal.
int logMessages(char** argv)
{
    Logger* logger = Logger::globalInstance();
    int added = 0;
    QObject::connect(logger, &Logger::addedMessage, logger, [&added]() { ++added; });
    logger->open(levelArg(argv[4]), levelArg(argv[5]), QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]), false,
                 QByteArray(argv[6]) == "1");
    qDebug("debug line");
    qInfo("info line");
    qWarning("warning line");
    qCritical("critical line");
    qCritical("three\nline\nmessage");
    qCritical("%s", "");
    qCritical("ends with a feed\n");
    qCritical().noquote() << QStringLiteral("unicode \u00e9\u4e2d");

    // A message of another thread is written by the main thread later, with the time it was issued.
    QThread* worker = QThread::create([]() { qCritical("from worker"); });
    worker->start();
    worker->wait();
    QThread::msleep(1200);
    qCritical("after worker");
    delete worker;
    std::fprintf(stderr, "ADDED %d\n", added);
    return 0;
}

// A message with the control characters a peer's reply may hold, to journal and console.
int logControls(char** argv)
{
    Logger::globalInstance()->open(QtDebugMsg, QtDebugMsg, QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]),
                                   false, false);
    qDebug().noquote() << QStringLiteral("HTTP/1.1 403 Forbidden\r\nX: a\tb\r\n\r\nbody\x1b[2J\x1b]0;title\x07 end\x7f\u0085\u009b31m\b\0.");
    return 0;
}

// A fatal message of another thread: written before the process aborts.
int fatalFromThread(char** argv)
{
    Logger::globalInstance()->open(QtCriticalMsg, QtFatalMsg, QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]),
                                   false, false);
    QThread* worker = QThread::create([]() { qFatal("fatal from worker"); });
    worker->start();
    return QCoreApplication::exec();
}

}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QByteArray mode = argc > 1 ? QByteArray(argv[1]) : QByteArray();
    if (mode == "read" && argc == 4)
        return readLines(QByteArray(argv[2]).toInt(), QByteArray(argv[3]) == "1");
    if (mode == "signal-quit")
        return signalQuit();
    if (mode == "stuck")
        return stuck();
    if (mode == "log" && argc == 7)
        return logMessages(argv);
    if (mode == "fatal-thread" && argc == 4)
        return fatalFromThread(argv);
    if (mode == "log-controls" && argc == 4)
        return logControls(argv);
    std::fprintf(stderr, "usage: foundation_probe read N ECHO-OFF | signal-quit | stuck | log DIR FILE JLEVEL SLEVEL DAEMON | fatal-thread DIR FILE | log-controls DIR FILE\n");
    return 2;
}
