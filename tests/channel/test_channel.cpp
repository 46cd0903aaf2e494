// The channel against the stand-in tunnel service, a separate program with a codec of its own.

#include "channeltestutil.h"
#include "testsupport.h"
#include "tunnelcommandinterfacereal.h"
#include "tunnelioblock.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>
#include <memory>
#include <signal.h>

using testsupport::waitFor;

using answerList = QList<std::pair<uint, int> >;
// Registers the list of (CommandId, response type) pairs so a QTest data column can carry it.
Q_DECLARE_METATYPE(answerList)

namespace {

const QString kRecordFile = QStringLiteral("/tmp/tunnel-service.jsonl");

// The stand-in, stopped by pid when the test ends.
class standIn {
public:
    explicit standIn(const QStringList& args, const QString& asUser = QString())
    {
        QStringList all = args;
        QString program = testsupport::testbedBinary(QStringLiteral("tunnel-service"));
        if (!asUser.isEmpty()) {
            // The build tree may be closed to other users; a copy in our private /tmp is not.
            const QString copy = QStringLiteral("/tmp/tunnel-service-copy");
            QFile::remove(copy);
            QFile::copy(program, copy);
            // The owner gets full rights and everyone else read and execute, so the other user can
            // run the copy.
            QFile::setPermissions(copy, QFileDevice::Permissions(0x7555));
            program = copy;
            all = QStringList{"--reuid=" + asUser, "--regid=" + asUser, "--clear-groups", program} + args;
            program = QStringLiteral("setpriv");
        }
        // Stderr goes to the test's own output, while stdout stays buffered for waitListening to
        // read.
        mProcess.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        mProcess.start(program, all);
    }
    ~standIn() { stop(); }

    bool waitListening()
    {
        QByteArray out;
        return waitFor([&] {
            out += mProcess.readAllStandardOutput();
            return out.contains("listening") || mProcess.state() == QProcess::NotRunning;
        }) && out.contains("listening");
    }
    void signal(int signalNumber) { ::kill(pid_t(mProcess.processId()), signalNumber); }
    void stop() { testsupport::stopProcess(mProcess); }

private:
    QProcess mProcess;
};

// A missing file gives an empty list. Lines that are not JSON objects, such as the empty piece
// after the final newline, are skipped.
QList<QJsonObject> recordLines(const QString& event)
{
    QList<QJsonObject> result;
    QFile f(kRecordFile);
    if (!f.open(QIODevice::ReadOnly))
        return result;
    for (const QByteArray& line : f.readAll().split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (!o.isEmpty() && o.value("event").toString() == event)
            result << o;
    }
    return result;
}

QList<qint64> commandIdsRecorded()
{
    QList<qint64> ids;
    for (const QJsonObject& b : recordLines("block"))
        if (b.value("class").toInt() == 0)
            ids << b.value("properties").toObject().value("CommandId").toObject().value("value").toInteger(-1);
    return ids;
}

}

class testChannel : public QObject {
    Q_OBJECT

    std::unique_ptr<tunnelCommandInterfaceReal> mChannel;
    // These counters and the link-down timestamps from mClock are reset for every new channel.
    int mLinkUps = 0;
    int mLinkDowns = 0;
    QList<qint64> mLinkDownTimes;
    QElapsedTimer mClock;
    QList<QByteArray> mPackets;

    // Builds a fresh channel, zeroes all counters and restarts the clock, so link-down times are
    // measured from the channel's creation.
    void makeChannel()
    {
        mChannel.reset(new tunnelCommandInterfaceReal);
        mLinkUps = mLinkDowns = 0;
        mLinkDownTimes.clear();
        mPackets.clear();
        mClock.start();
        connect(mChannel.get(), &tunnelCommandInterface::tunnelServiceLinkUp, this, [this] { ++mLinkUps; });
        connect(mChannel.get(), &tunnelCommandInterface::tunnelServiceLinkDown, this, [this] {
            ++mLinkDowns;
            mLinkDownTimes << mClock.elapsed();
        });
        connect(mChannel.get(), &tunnelCommandInterface::receivedPacket, this,
                [this](QByteArray aPkt) { mPackets << aPkt; });
    }

private slots:
    // Removes the record file and the socket name, so a stale socket or an earlier test's events
    // cannot leak into the next test.
    void init()
    {
        QFile::remove(kRecordFile);
        QFile::remove(QString::fromLatin1(tunnelCommandInterfaceReal::kServiceSocketName));
    }

    // Closes and frees the channel after each test; tests that never built one skip the close.
    void cleanup()
    {
        if (mChannel)
            mChannel->close();
        mChannel.reset();
    }

    void linkSignalsAndRetries()
    {
        logCapture log;
        makeChannel();
        QCOMPARE(log.count(QtDebugMsg, "Tunnel service command interface created"), 1);
        mChannel->open();
        // The failed attempt is reported before open() returns.
        QCOMPARE(mLinkDowns, 1);
        QVERIFY(!mChannel->isLinkUp());

        // Four link-downs give three gaps to check.
        QVERIFY(waitFor([&] { return mLinkDowns >= 4; }, 6000));
        // Retries every 1000 ms, without back-off; the error is logged once.
        for (int i = 1; i < mLinkDownTimes.size(); ++i) {
            const qint64 gap = mLinkDownTimes.at(i) - mLinkDownTimes.at(i - 1);
            // The 900 to 3000 ms window leaves room for timer slack around the 1000 ms period.
            QVERIFY2(gap >= 900 && gap < 3000, qPrintable(QString::number(gap)));
        }
        // Several attempts failed, yet only one critical line appears.
        QCOMPARE(log.lines(QtCriticalMsg),
                 QStringList{"Error on command interface local socket (pipe) (QLocalSocket::ServerNotFoundError)"});
        QCOMPARE(mLinkUps, 0);

        standIn service({"--record", kRecordFile});
        QVERIFY(service.waitListening());
        QVERIFY(waitFor([&] { return mLinkUps == 1; }, 3000));
        QVERIFY(mChannel->isLinkUp());
        QCOMPARE(log.count(QtDebugMsg, "Connected to local socket"), 1);
        // The link is up once the kernel queues the connection; a service stopped before it has
        // accepted would never record it.
        QVERIFY(waitFor([&] { return recordLines("connected").size() == 1; }, 3000));

        // The service going away: link down, logged, and the retries start again.
        log.clear();
        // This baseline lets the waits below count only the link-downs caused by the stop.
        const int downsBefore = mLinkDowns;
        service.stop();
        QVERIFY(waitFor([&] { return mLinkDowns > downsBefore; }, 3000));
        QVERIFY(waitFor([&] { return log.count(QtDebugMsg, "Disconnect on command interface local socket (pipe)") == 1; }));
        QVERIFY(!mChannel->isLinkUp());
        QVERIFY(waitFor([&] { return mLinkDowns >= downsBefore + 3; }, 3000));
        const QStringList criticals = log.lines(QtCriticalMsg);
        // Up to two criticals are allowed after the stop, and each must name a QLocalSocket error.
        QVERIFY2(criticals.size() <= 2, qPrintable(criticals.join('|')));
        for (const QString& c : criticals)
            QVERIFY(c.startsWith("Error on command interface local socket (pipe) (QLocalSocket::"));

        standIn again({"--record", kRecordFile});
        QVERIFY(again.waitListening());
        QVERIFY(waitFor([&] { return mLinkUps == 2; }, 3000));
        // The link is up once the kernel queues the connection, which can be before the
        // service has accepted it and written its record line.
        QVERIFY(waitFor([&] { return recordLines("connected").size() == 2; }, 3000));
    }

    // The @ delays let ConfigureTun answer after CloseTun and OpenTun answer last. Answers then
    // arrive as 2, 1, 0, and each one is routed to its own sink by CommandId.
    void responsesOutOfOrder()
    {
        standIn service({"--record", kRecordFile, "--respond", "OpenTun=ok@600", "--respond", "ConfigureTun=failed@300",
                         "--respond", "CloseTun=ok"});
        QVERIFY(service.waitListening());
        makeChannel();
        mChannel->open();
        QVERIFY(waitFor([&] { return mLinkUps == 1; }));

        responseSink a, b;
        // Ids are handed out from 0 in call order, and executeCommand returns them.
        QCOMPARE(mChannel->executeCommand(new tunnelCommand(tunnelCommand::OpenTun), &a, "onResponse"), 0u);
        QCOMPARE(mChannel->executeCommand(new tunnelCommand(tunnelCommand::ConfigureTun), &b, "onResponse"), 1u);
        QCOMPARE(mChannel->executeCommand(new tunnelCommand(tunnelCommand::CloseTun), &b, "onResponse"), 2u);
        QVERIFY(waitFor([&] { return a.received.size() == 1 && b.received.size() == 2; }, 5000));
        // Sink b received CloseTun (id 2) before ConfigureTun (id 1), which carries the failed
        // type.
        QCOMPARE(b.received, (QList<std::pair<uint, int> >{{2, tunnelResponse::Ok}, {1, tunnelResponse::Failed}}));
        QCOMPARE(a.received, (QList<std::pair<uint, int> >{{0, tunnelResponse::Ok}}));

        QList<qint64> answered;
        for (const QJsonObject& r : recordLines("response"))
            answered << r.value("commandId").toInteger();
        QCOMPARE(answered, (QList<qint64>{2, 1, 0}));
    }

    // Commands issued before any service exists are held and sent once the link comes up. After
    // the connection drops and returns, ids start from 0 again.
    void commandsWaitForTheLinkAndIdsRestart()
    {
        makeChannel();
        mChannel->open();
        responseSink sink;
        // Queued while nobody listens: sent once the link comes up.
        mChannel->executeCommand(new tunnelCommand(tunnelCommand::OpenTun), &sink, "onResponse");
        mChannel->executeCommand(new tunnelCommand(tunnelCommand::ConfigureTun), &sink, "onResponse");

        // DeconfigureTun=never leaves the third command unanswered, so it is still pending when
        // the connection drops.
        standIn service({"--record", kRecordFile, "--respond", "DeconfigureTun=never"});
        QVERIFY(service.waitListening());
        QVERIFY(waitFor([&] { return sink.received.size() == 2; }, 4000));
        mChannel->executeCommand(new tunnelCommand(tunnelCommand::DeconfigureTun), &sink, "onResponse");
        QVERIFY(waitFor([&] { return commandIdsRecorded().size() == 3; }));

        const int downs = mLinkDowns;
        service.signal(SIGUSR1);  // the stand-in drops the connection
        QVERIFY(waitFor([&] { return mLinkDowns > downs; }));
        QVERIFY(waitFor([&] { return mLinkUps == 2; }, 3000));
        mChannel->executeCommand(new tunnelCommand(tunnelCommand::CloseTun), &sink, "onResponse");
        QVERIFY(waitFor([&] { return sink.received.size() == 3; }));
        // The command sent after the reconnect is numbered 0 again.
        QCOMPARE(commandIdsRecorded(), (QList<qint64>{0, 1, 2, 0}));
        // The third answer is CloseTun's Ok under the new id 0; the unanswered DeconfigureTun
        // never reached the sink.
        QCOMPARE(sink.received.last(), (std::pair<uint, int>(0, tunnelResponse::Ok)));
    }

    void packetsBothWays()
    {
        standIn service({"--record", kRecordFile, "--record-packets", "summary", "--echo", "--inject-on", "OpenTun",
                         "--inject-count", "2000", "--inject-size", "1400"});
        QVERIFY(service.waitListening());
        makeChannel();
        mChannel->open();
        QVERIFY(waitFor([&] { return mLinkUps == 1; }));
        responseSink sink;
        mChannel->executeCommand(new tunnelCommand(tunnelCommand::OpenTun), &sink, "onResponse");
        QVERIFY(waitFor([&] { return mPackets.size() == 2000; }, 20000));
        for (int i = 0; i < mPackets.size(); ++i) {
            QCOMPARE(mPackets.at(i).size(), 1400);
            // The test reads each packet's big-endian sequence number at offset 28 and compares it
            // with the arrival index, which shows nothing was lost or reordered.
            const quint32 seq = qFromBigEndian<quint32>(mPackets.at(i).constData() + 28);
            QCOMPARE(seq, quint32(i));
        }
        mPackets.clear();
        const QByteArray ping = QByteArray::fromHex("4500001c0000400040010000c6120101c6120102") + QByteArray(8, '\x08');
        mChannel->putPacketToSend(ping);
        // An empty packet must also make the round trip.
        mChannel->putPacketToSend(QByteArray());
        QVERIFY(waitFor([&] { return mPackets.size() == 2; }));
        QCOMPARE(mPackets, (QList<QByteArray>{ping, QByteArray()}));
        const QList<QJsonObject> blocks = recordLines("block");
        // There are three blocks: the OpenTun command, then the ping and the empty packet as class
        // 2, type 1 blocks. With summary recording, PacketBody is logged by its size.
        QCOMPARE(blocks.size(), 3);
        QCOMPARE(blocks.at(1).value("class").toInt(), 2);
        QCOMPARE(blocks.at(1).value("type").toInt(), 1);
        QCOMPARE(blocks.at(1).value("properties").toObject().value("PacketBody").toObject().value("size").toInt(),
                 ping.size());
    }

    void closeEmitsNoLinkDown()
    {
        standIn service({"--record", kRecordFile});
        QVERIFY(service.waitListening());
        makeChannel();
        mChannel->open();
        QVERIFY(waitFor([&] { return mLinkUps == 1; }));
        mChannel->close();
        QVERIFY(waitFor([&] { return recordLines("disconnected").size() == 1; }));
        QTest::qWait(1500);
        QCOMPARE(mLinkDowns, 0);
        QCOMPARE(recordLines("connected").size(), 1);
    }

    // The stand-in's cues, as other tests and the demo use them.
    void standInScripts_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QList<int> >("commands");
        QTest::addColumn<answerList>("answers");
        QTest::addColumn<bool>("dropped");

        // In these answers, an ok cue gives type 1 and a failed cue gives type 2.
        QTest::newRow("failed once, then ok") << QStringList{"--respond", "OpenTun=failed,ok"} << QList<int>{1, 1, 1}
                                              << answerList{{0, 2}, {1, 1}, {2, 1}} << false;
        // The * cue fails every type, and the CloseTun cue, for type 2 here, overrides it.
        QTest::newRow("every type") << QStringList{"--respond", "*=failed", "--respond", "CloseTun=ok"}
                                    << QList<int>{1, 3, 2} << answerList{{0, 2}, {1, 2}, {2, 1}} << false;
        // --reverse 3 holds three commands and answers them last first.
        QTest::newRow("reversed batch") << QStringList{"--reverse", "3"} << QList<int>{1, 3, 4}
                                        << answerList{{2, 1}, {1, 1}, {0, 1}} << false;
        // ConfigureTun, type 3, closes the connection instead of answering, so only id 0 gets an
        // answer.
        QTest::newRow("close instead of an answer") << QStringList{"--respond", "ConfigureTun=close"}
                                                    << QList<int>{1, 3} << answerList{{0, 1}} << true;
        QTest::newRow("close after blocks") << QStringList{"--close-after-blocks", "2"} << QList<int>{1, 3, 4}
                                            << answerList{{0, 1}, {1, 1}} << true;
    }

    void standInScripts()
    {
        QFETCH(QStringList, args);
        QFETCH(QList<int>, commands);
        QFETCH(answerList, answers);
        QFETCH(bool, dropped);

        standIn service(args);
        QVERIFY(service.waitListening());
        makeChannel();
        mChannel->open();
        QVERIFY(waitFor([&] { return mLinkUps == 1; }));
        responseSink sink;
        for (int type : commands)
            mChannel->executeCommand(new tunnelCommand(tunnelCommand::CommandType(type)), &sink, "onResponse");
        // Rows that drop the link wait for a link-down; the others wait for every expected answer.
        if (dropped)
            QVERIFY(waitFor([&] { return mLinkDowns > 0; }));
        else
            QVERIFY(waitFor([&] { return sink.received.size() == answers.size(); }));
        // The extra 200 ms catches any answers beyond the expected ones before the comparison.
        QTest::qWait(200);
        QCOMPARE(sink.received, answers);
    }

    void standInInjectsFromFile()
    {
        const QString file = QStringLiteral("/tmp/inject.hex");
        QVERIFY(testsupport::writeFile(file, "# two packets\n45 00 00 14 00\n\nde:ad:be:ef\n"));
        standIn service({"--inject-file", file, "--inject-after-ms", "100", "--stats", "/tmp/stats.json"});
        QVERIFY(service.waitListening());
        makeChannel();
        mChannel->open();
        QVERIFY(waitFor([&] { return mPackets.size() == 2; }));
        QCOMPARE(mPackets, (QList<QByteArray>{QByteArray::fromHex("4500001400"), QByteArray::fromHex("deadbeef")}));
        mChannel->putPacketToSend("x");
        mChannel->close();
        // The stats file shows that the packet queued just before close() still reached the
        // service, alongside the two injected packets it sent.
        QVERIFY(waitFor([] { return testsupport::readFile("/tmp/stats.json").contains("\"packetsReceived\":1"); }));
        QVERIFY(testsupport::readFile("/tmp/stats.json").contains("\"packetsSent\":2"));
    }

    // Anyone may bind the well-known name in /tmp; only root or our own user is a service.
    void refusesPeerOfAnotherUser_data()
    {
        // The two rows cover an impostor that keeps the connection open and one that hangs up at
        // once.
        QTest::addColumn<QStringList>("rogueArgs");
        QTest::newRow("impostor stays") << QStringList();
        QTest::newRow("impostor hangs up at once") << QStringList{"--close-after-ms", "0"};
    }

    void refusesPeerOfAnotherUser()
    {
        QFETCH(QStringList, rogueArgs);
        logCapture log;
        const QString rogueRecord = QStringLiteral("/tmp/rogue/record.jsonl");
        QVERIFY(QDir().mkpath("/tmp/rogue"));
        // The directory is opened to all users so the other user can write its record there.
        QFile::setPermissions("/tmp/rogue", QFileDevice::Permissions(0x7777));
        QFile::remove(rogueRecord);
        // The same id serves as both uid and gid through setpriv.
        standIn rogue(QStringList{"--record", rogueRecord} + rogueArgs, QStringLiteral("65534"));
        QVERIFY(rogue.waitListening());
        makeChannel();
        mChannel->open();
        QVERIFY(waitFor([&] { return mLinkDowns >= 3; }, 5000));
        QCOMPARE(mLinkUps, 0);
        QVERIFY(!mChannel->isLinkUp());
        const QStringList criticals = log.lines(QtCriticalMsg);
        QCOMPARE(criticals.size(), 1);
        QVERIFY2(criticals.first().contains("uid 65534"), qPrintable(criticals.first()));
        QCOMPARE(log.count(QtDebugMsg, "Connected to local socket"), 0);

        // Nothing queued leaks to the impostor, and the real service gets it later.
        responseSink sink;
        const int downsBefore = mLinkDowns;
        mChannel->executeCommand(new tunnelCommand(tunnelCommand::OpenTun), &sink, "onResponse");
        // One more refused attempt with the command queued.
        QVERIFY(waitFor([&] { return mLinkDowns > downsBefore; }, 3000));
        rogue.stop();
        // The impostor was connected but saw no block, so the queued OpenTun stayed with the
        // channel.
        const QByteArray rogueSaw = testsupport::readFile(rogueRecord);
        QVERIFY2(rogueSaw.contains("\"connected\""), rogueSaw.constData());
        QVERIFY2(!rogueSaw.contains("\"block\""), rogueSaw.constData());
        standIn service({"--record", kRecordFile});
        QVERIFY(service.waitListening());
        QVERIFY(waitFor([&] { return mLinkUps == 1; }, 3000));
        QVERIFY(waitFor([&] { return sink.received.size() == 1; }));
        // Only one command was ever sent, with id 0, and it went to the real service.
        QCOMPARE(commandIdsRecorded(), (QList<qint64>{0}));
    }
};

CC_TEST_MAIN_NAMESPACED(testChannel)
#include "test_channel.moc"
