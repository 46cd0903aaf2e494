#include "testsupport.h"

#include <QDateTime>
#include <QLocale>
#include <QRegularExpression>
#include <QTemporaryDir>

using namespace testsupport;

namespace {

QString probe()
{
    return binaryDir() + QStringLiteral("/tests/foundation/foundation_probe");
}

// Line texts without their timestamps: the label and the message.
QStringList texts(const QByteArray& aLog)
{
    static const QRegularExpression line(QStringLiteral("^[A-Z][a-z]{2} [1-9][0-9]? [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} (.*)$"));
    QStringList result;
    for (const QByteArray& l : aLog.split('\n')) {
        if (l.isEmpty())
            continue;
        const QRegularExpressionMatch m = line.match(QString::fromUtf8(l));
        result << (m.hasMatch() ? m.captured(1) : QStringLiteral("UNFORMATTED ") + QString::fromUtf8(l));
    }
    return result;
}

QDateTime stamp(const QByteArray& aLine)
{
    // The year is not written: the stamps of one run are compared within the year.
    const QString text = QString::number(QDate::currentDate().year()) + QLatin1Char(' ') + QString::fromLatin1(aLine.left(aLine.indexOf('.') + 4));
    return QLocale::c().toDateTime(text, QStringLiteral("yyyy MMM d hh:mm:ss.zzz"));
}

}

// The journal and the console log: levels by severity, line format, daemon mode, messages of
// other threads.
class testLogger : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { QVERIFY(QFile::exists(probe())); }

    void levels_data()
    {
        QTest::addColumn<int>("journalLevel"); // 0 debug, 1 info, 2 warning, 3 critical, 4 fatal
        QTest::addColumn<int>("stdoutLevel");
        QTest::addColumn<bool>("daemon");
        QTest::addColumn<QStringList>("inJournal");
        QTest::addColumn<QStringList>("onStdout");

        const QString d = QStringLiteral("Debug     debug line"), i = QStringLiteral("Info      info line"),
                      w = QStringLiteral("Warning   warning line"), c = QStringLiteral("Critical  critical line");
        QTest::newRow("journal critical, console fatal") << 3 << 4 << false << QStringList{c} << QStringList();
        QTest::newRow("console warning: information is not printed") << 4 << 2 << false << QStringList() << QStringList{w, c};
        QTest::newRow("console information: more severe ones too") << 4 << 1 << false << QStringList() << QStringList{i, w, c};
        QTest::newRow("everything") << 0 << 0 << false << QStringList{d, i, w, c} << QStringList{d, i, w, c};
        QTest::newRow("daemon: nothing on the console") << 1 << 0 << true << QStringList{i, w, c} << QStringList();
    }

    void levels()
    {
        QFETCH(int, journalLevel);
        QFETCH(int, stdoutLevel);
        QFETCH(bool, daemon);
        QFETCH(QStringList, inJournal);
        QFETCH(QStringList, onStdout);

        QTemporaryDir dir;
        const processResult r = run(probe(), {QStringLiteral("log"), dir.path(), QStringLiteral("j.log"), QString::number(journalLevel),
                                              QString::number(stdoutLevel), daemon ? QStringLiteral("1") : QStringLiteral("0")});
        QVERIFY(r.finished);
        QCOMPARE(r.exitCode, 0);
        // addedMessage goes out for every message, whatever the levels: 10 messages.
        QVERIFY2(r.err.contains("ADDED 10\n"), r.err.constData());
        const QStringList journal = texts(readFile(dir.filePath(QStringLiteral("j.log"))));
        const QStringList out = texts(r.out);
        const QStringList simple{QStringLiteral("Debug     debug line"), QStringLiteral("Info      info line"),
                                 QStringLiteral("Warning   warning line"), QStringLiteral("Critical  critical line")};
        for (const QString& s : simple) {
            QCOMPARE(journal.contains(s), inJournal.contains(s));
            QCOMPARE(out.contains(s), onStdout.contains(s));
        }
        if (daemon)
            QCOMPARE(r.out, QByteArray());
    }

    // Lines of one message, texts as they are, and the order and time of a message of another thread.
    void lineFormat()
    {
        QTemporaryDir dir;
        QVERIFY(writeFile(dir.filePath(QStringLiteral("j.log")), "a previous run\n"));
        const processResult r = run(probe(), {QStringLiteral("log"), dir.path(), QStringLiteral("j.log"), QStringLiteral("3"),
                                              QStringLiteral("4"), QStringLiteral("0")});
        QCOMPARE(r.exitCode, 0);
        const QByteArray log = readFile(dir.filePath(QStringLiteral("j.log")));
        const QStringList expected{
            QStringLiteral("Critical  critical line"),
            QStringLiteral("Critical  three"),
            QStringLiteral("Critical  line"),
            QStringLiteral("Critical  message"),
            QStringLiteral("Critical  "),
            QStringLiteral("Critical  ends with a feed"),
            QStringLiteral("Critical  "),
            QString::fromUtf8("Critical  unicode \xc3\xa9\xe4\xb8\xad"),
            QStringLiteral("Critical  from worker"),
            QStringLiteral("Critical  after worker"),
        };
        QCOMPARE(texts(log), expected);

        const QList<QByteArray> lines = log.split('\n');
        // One message, one timestamp for all its lines.
        QCOMPARE(lines.at(1).left(19), lines.at(3).left(19));
        // The worker's line keeps the time it was issued, not the time it was written.
        const QDateTime worker = stamp(lines.at(8));
        const QDateTime after = stamp(lines.at(9));
        QVERIFY(worker.isValid() && after.isValid());
        QVERIFY2(worker.msecsTo(after) >= 1000, lines.at(8) + " / " + lines.at(9));
    }

    // Control characters in a message (a peer's reply, say) reach neither the journal nor the
    // console; tabs and the line structure stay.
    void controlCharactersDropped()
    {
        QTemporaryDir dir;
        const processResult r = run(probe(), {QStringLiteral("log-controls"), dir.path(), QStringLiteral("j.log")});
        QVERIFY(r.finished);
        QCOMPARE(r.exitCode, 0);
        const QByteArray journal = readFile(dir.filePath(QStringLiteral("j.log")));
        const QStringList expected{QStringLiteral("Debug     HTTP/1.1 403 Forbidden"), QStringLiteral("Debug     X: a\tb"),
                                   QStringLiteral("Debug     "), QStringLiteral("Debug     body[2J]0;title end31m.")};
        for (const QByteArray& output : {journal, r.out}) {
            QCOMPARE(texts(output), expected);
            for (const char ch : output) {
                const uchar u = uchar(ch);
                QVERIFY2((u >= 0x20 && u != 0x7f) || ch == '\n' || ch == '\t', output.toHex(' ').constData());
            }
            QVERIFY(!output.contains("\xc2\x85") && !output.contains("\xc2\x9b"));
        }
    }

    // A fatal message of another thread reaches the journal before the process aborts.
    void fatalFromAnotherThread()
    {
        QTemporaryDir dir;
        const processResult r = run(probe(), {QStringLiteral("fatal-thread"), dir.path(), QStringLiteral("j.log")});
        QVERIFY(r.finished);
        QVERIFY(r.exitStatus == QProcess::CrashExit || r.exitCode != 0);
        QCOMPARE(texts(readFile(dir.filePath(QStringLiteral("j.log")))), QStringList{QStringLiteral("Fatal     fatal from worker")});
        QVERIFY(r.out.contains("Fatal     fatal from worker\n"));
    }

    // Neither the directory nor the file can be made: both reported on standard error, and the
    // console log goes on.
    void journalCannotBeOpened()
    {
        QTemporaryDir dir;
        const QString missing = dir.filePath(QStringLiteral("no/such"));
        const processResult r = run(probe(), {QStringLiteral("log"), missing, QStringLiteral("j.log"), QStringLiteral("0"),
                                              QStringLiteral("3"), QStringLiteral("0")});
        QCOMPARE(r.exitCode, 0);
        QVERIFY(r.err.contains("Unable to create directory for logfile " + missing.toUtf8() + "\n"));
        QVERIFY(r.err.contains("Unable to open logfile " + missing.toUtf8() + "/j.log\n"));
        QVERIFY(r.out.contains("Critical  after worker\n"));
    }
};

QTEST_GUILESS_MAIN(testLogger)
#include "test_logger.moc"
