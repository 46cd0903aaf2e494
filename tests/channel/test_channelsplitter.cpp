// The channel's framing and dispatch against a service played by the test itself on the real
// socket path, so that every byte the "service" sends is chosen by the test.

#include "channeltestutil.h"
#include "testsupport.h"
#include "tunnelcommandinterfacereal.h"
#include "tunnelioblock.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QSignalSpy>
#include <QtTest>
#include <memory>

using namespace wirebytes;
using testsupport::waitFor;

// Fixture that plays the tunnel service itself. A QLocalServer listens on the channel's service
// socket name, the channel connects to it, and the accepted socket becomes mPeer. init rebuilds
// this for every test function and every data row, so no framing state, command ids or link counts
// carry over between rows.
class testChannelSplitter : public QObject {
    Q_OBJECT

    std::unique_ptr<QLocalServer> mServer;
    // Channel under test, recreated per test so its receive buffer and command-id counter start
    // empty.
    std::unique_ptr<tunnelCommandInterfaceReal> mChannel;
    // Socket accepted from mServer; QPointer clears itself when that socket is destroyed, which
    // happens when mServer, its parent, is reset.
    QPointer<QLocalSocket> mPeer;
    // Payloads of receivedPacket in arrival order, compared whole against each row's expected
    // list.
    QList<QByteArray> mPackets;
    // Counts of tunnelServiceLinkUp and tunnelServiceLinkDown; init expects exactly one up, so a
    // reconnect shows as mLinkUps == 2.
    int mLinkUps = 0;
    int mLinkDowns = 0;

    // Waits for the channel to connect, including a reconnect after a dropped link; returns null
    // on timeout so callers can QVERIFY it.
    QLocalSocket* nextPeer(int timeoutMs = 5000)
    {
        if (!waitFor([&] { return mServer->hasPendingConnections(); }, timeoutMs))
            return nullptr;
        return mServer->nextPendingConnection();
    }

    // Everything the service side has received so far, after waiting for at least `atLeast` bytes.
    QByteArray receive(QLocalSocket* peer, int atLeast)
    {
        // Data may arrive in several pieces, so each poll appends readAll; on timeout whatever has
        // arrived is returned and the caller's comparison shows the shortfall.
        QByteArray data;
        waitFor([&] {
            data += peer->readAll();
            return data.size() >= atLeast;
        }, 5000);
        return data;
    }

    void send(const QByteArray& bytes)
    {
        // Writes to the service side of the socket; flush pushes the bytes out at once rather than
        // at the next event-loop turn.
        mPeer->write(bytes);
        mPeer->flush();
    }

    // Lets the channel see everything written so far.
    void settle(int ms = 100) { QTest::qWait(ms); }

private slots:
    // The signal connections are made before open so the first link-up is counted; the peer is
    // accepted before the link-up is awaited.
    void init()
    {
        mServer.reset(new QLocalServer);
        // Clears a socket left by an earlier run, without which listen can fail on the name.
        QLocalServer::removeServer(QString::fromLatin1(tunnelCommandInterfaceReal::kServiceSocketName));
        QVERIFY(mServer->listen(QString::fromLatin1(tunnelCommandInterfaceReal::kServiceSocketName)));

        mChannel.reset(new tunnelCommandInterfaceReal);
        mPackets.clear();
        mLinkUps = mLinkDowns = 0;
        connect(mChannel.get(), &tunnelCommandInterface::receivedPacket, this,
                [this](QByteArray aPkt) { mPackets.append(aPkt); });
        connect(mChannel.get(), &tunnelCommandInterface::tunnelServiceLinkUp, this, [this] { ++mLinkUps; });
        connect(mChannel.get(), &tunnelCommandInterface::tunnelServiceLinkDown, this, [this] { ++mLinkDowns; });
        mChannel->open();
        mPeer = nextPeer();
        QVERIFY(mPeer);
        QVERIFY(waitFor([&] { return mLinkUps == 1; }));
        QVERIFY(mChannel->isLinkUp());
    }

    // close runs before the server goes so the channel shuts down its own side; resetting mServer
    // then deletes the accepted peer.
    void cleanup()
    {
        if (mChannel)
            mChannel->close();
        mChannel.reset();
        mServer.reset();
    }

    // writes are sent one at a time; deliveredAfterWrite is the cumulative packet count expected
    // after each write; packets is the final list; dropsLink says the stream must be abandoned and
    // reconnected.
    void splitsFrames_data()
    {
        QTest::addColumn<QList<QByteArray> >("writes");
        QTest::addColumn<QList<int> >("deliveredAfterWrite");
        QTest::addColumn<QList<QByteArray> >("packets");
        QTest::addColumn<bool>("dropsLink");

        // b is 1500 bytes, long enough that its frame can be cut into several writes.
        const QByteArray a("first"), b(1500, 'b'), c = QByteArray::fromHex("4500001c00");
        // An empty frame delivers nothing, and the packet right behind it still arrives.
        QTest::newRow("zero-length frame") << QList<QByteArray>{frameWithLength(0, {}) + packetFrame(a)}
                                           << QList<int>{1} << QList<QByteArray>{a} << false;
        QTest::newRow("several frames in one write")
            << QList<QByteArray>{packetFrame(a) + packetFrame(b) + packetFrame(c)} << QList<int>{3}
            << QList<QByteArray>{a, b, c} << false;
        const QByteArray whole = packetFrame(b);
        // The cut at 5 falls inside the 8-byte length prefix, so the channel must hold a partial
        // header; only the third write completes the frame.
        QTest::newRow("one frame over three writes")
            << QList<QByteArray>{whole.left(5), whole.mid(5, 700), whole.mid(705)} << QList<int>{0, 0, 1}
            << QList<QByteArray>{b} << false;
        // The second write finishes b and carries a whole second frame; both must come out of the
        // same read.
        QTest::newRow("frame tail and next frame in one write")
            << QList<QByteArray>{whole.left(100), whole.mid(100) + packetFrame(a)} << QList<int>{0, 2}
            << QList<QByteArray>{b, a} << false;
        // A block of class 3 decodes to no block (see readerEdges); its frame is still consumed,
        // so the packet after it is found.
        QTest::newRow("unknown class") << QList<QByteArray>{frame(block(3, 1, {{"PacketBody", varBytes("x")}}))
                                                            + packetFrame(a)}
                                       << QList<int>{1} << QList<QByteArray>{a} << false;
        // A command block sent by the service is not delivered as a packet.
        QTest::newRow("command block from the service")
            << QList<QByteArray>{frame(block(0, 1, {{"CommandId", varUInt(0)}})) + packetFrame(c)} << QList<int>{1}
            << QList<QByteArray>{c} << false;
        // A packet without PacketBody is still delivered, as an empty byte array.
        QTest::newRow("packet without PacketBody") << QList<QByteArray>{frame(block(2, 1))} << QList<int>{1}
                                                   << QList<QByteArray>{QByteArray()} << false;
        // Packets of a type other than 1 are delivered too.
        QTest::newRow("packet of another type") << QList<QByteArray>{frame(block(2, 9, {{"PacketBody", varBytes(a)}}))}
                                                << QList<int>{1} << QList<QByteArray>{a} << false;
        const QByteArray biggest(65535, '\x5a');
        QTest::newRow("largest packet") << QList<QByteArray>{packetFrame(biggest)} << QList<int>{1}
                                        << QList<QByteArray>{biggest} << false;
        // Nothing is delivered from a stream whose first length is negative, not even the valid
        // packet after it.
        QTest::newRow("negative length") << QList<QByteArray>{frameWithLength(-1, {}) + packetFrame(a)} << QList<int>{0}
                                         << QList<QByteArray>{} << true;
        // A length of 2^40 with only 64 bytes behind it must drop the link rather than wait for
        // the rest.
        QTest::newRow("huge length") << QList<QByteArray>{frameWithLength(qint64(1) << 40, QByteArray(64, 'h'))}
                                     << QList<int>{0} << QList<QByteArray>{} << true;
        // The packet ahead of the bad length is delivered before the link drops.
        QTest::newRow("just above the bound")
            << QList<QByteArray>{packetFrame(a) + frameWithLength(tunnelCommandInterfaceReal::kMaxFrameLength + 1, "x")}
            << QList<int>{1} << QList<QByteArray>{a} << true;
    }

    // Each write is followed by a wait for the expected count and then a pause, so the exact
    // comparison catches packets delivered too early as well as extra ones.
    void splitsFrames()
    {
        QFETCH(QList<QByteArray>, writes);
        QFETCH(QList<int>, deliveredAfterWrite);
        QFETCH(QList<QByteArray>, packets);
        QFETCH(bool, dropsLink);

        logCapture log;
        for (int i = 0; i < writes.size(); ++i) {
            send(writes.at(i));
            if (deliveredAfterWrite.at(i) > 0)
                QVERIFY(waitFor([&] { return mPackets.size() >= deliveredAfterWrite.at(i); }));
            settle();
            QCOMPARE(mPackets.size(), deliveredAfterWrite.at(i));
        }
        QCOMPARE(mPackets, packets);

        if (!dropsLink) {
            QCOMPARE(mLinkDowns, 0);
            QVERIFY(mChannel->isLinkUp());
            return;
        }
        // A length out of any sane range means the stream is lost: drop it and start afresh.
        QVERIFY(waitFor([&] { return mLinkDowns > 0; }, 2000));
        // Exactly one critical message: the bad length is reported once, not once per remaining
        // byte.
        QCOMPARE(log.count(QtCriticalMsg, "Invalid block length"), 1);
        QVERIFY(!mChannel->isLinkUp());
        // The channel reconnects on its own; the test accepts the new connection as the service
        // again.
        QLocalSocket* again = nextPeer(3000);
        QVERIFY(again);
        QVERIFY(waitFor([&] { return mLinkUps == 2; }));
        mPeer = again;
        send(packetFrame("after"));
        // Packets from before the drop stay in mPackets, so the new one makes the count one
        // higher.
        QVERIFY(waitFor([&] { return mPackets.size() == packets.size() + 1; }));
        QCOMPARE(mPackets.last(), QByteArray("after"));
    }

    // A packet and two commands leave in call order. Command ids start at 0 and rise by one per
    // executeCommand, and each property appears in the command block next to CommandId.
    void outgoingFrames()
    {
        mChannel->putPacketToSend(QByteArray::fromHex("450000"));
        auto* command = new tunnelCommand(tunnelCommand::OpenTun);
        command->setProperty("DesiredDeviceNames", QStringList{"tun5"});
        responseSink sink;
        // The first command on a fresh channel gets id 0.
        QCOMPARE(mChannel->executeCommand(command, &sink, "onResponse"), 0u);
        mChannel->executeCommand(new tunnelCommand(tunnelCommand::CloseTun), &sink, "onResponse");

        const QByteArray expected = packetFrame(QByteArray::fromHex("450000"))
                                    + frame(block(0, 1, {{"CommandId", varUInt(0)},
                                                         {"DesiredDeviceNames", varStringList({"tun5"})}}))
                                    + frame(block(0, 2, {{"CommandId", varUInt(1)}}));
        // Compared as spaced hex so a mismatch shows where the bytes differ.
        QCOMPARE(receive(mPeer, expected.size()).toHex(' '), expected.toHex(' '));
    }

    // Responses are matched to the sink and method given with each command by CommandId,
    // regardless of the order they arrive in.
    void responsesRoutedById()
    {
        responseSink first, second;
        QList<uint> ids;
        ids << mChannel->executeCommand(new tunnelCommand(tunnelCommand::OpenTun), &first, "onResponse");
        ids << mChannel->executeCommand(new tunnelCommand(tunnelCommand::ConfigureTun), &second, "onResponse");
        ids << mChannel->executeCommand(new tunnelCommand(tunnelCommand::DeconfigureTun), &first, "onResponse");
        QCOMPARE(ids, (QList<uint>{0, 1, 2}));
        // Drains the three command frames: each is a 33-byte block, as in goldenConfigureTun, plus
        // its 8-byte length, giving 41 bytes.
        receive(mPeer, 3 * 41);

        // Id 2 is answered before id 0, and both arrive in one write; first receives them in
        // arrival order.
        send(responseFrame(2, 2) + responseFrame(0, 1));
        QVERIFY(waitFor([&] { return first.received.size() == 2; }));
        send(responseFrame(1, 2));
        QVERIFY(waitFor([&] { return second.received.size() == 1; }));
        QCOMPARE(first.received, (QList<std::pair<uint, int> >{{2, 2}, {0, 1}}));
        QCOMPARE(second.received, (QList<std::pair<uint, int> >{{1, 2}}));

        // Each command is answered once; a second answer finds nobody waiting.
        logCapture log;
        send(responseFrame(0, 1));
        settle();
        QCOMPARE(first.received.size(), 2);
        QCOMPARE(log.count(QtWarningMsg, "Response from tunnel service for unknown CommandId"), 1);
    }

    // A CommandId that is not a number is treated the same as one that is missing.
    void strayResponsesDropped_data()
    {
        QTest::addColumn<QByteArray>("stray");
        QTest::addColumn<QString>("warning");
        QTest::newRow("without CommandId") << frame(block(1, 1)) << "Response from tunnel service without CommandId";
        QTest::newRow("CommandId not a number")
            << frame(block(1, 1, {{"CommandId", varString("zero")}})) << "Response from tunnel service without CommandId";
        QTest::newRow("unknown CommandId") << responseFrame(77) << "Response from tunnel service for unknown CommandId";
    }

    void strayResponsesDropped()
    {
        QFETCH(QByteArray, stray);
        QFETCH(QString, warning);
        responseSink sink;
        // A command waits as id 0 so that each stray response has a live command it could wrongly
        // reach.
        QCOMPARE(mChannel->executeCommand(new tunnelCommand(tunnelCommand::OpenTun), &sink, "onResponse"), 0u);
        logCapture log;
        send(stray);
        settle();
        QVERIFY(sink.received.isEmpty());
        QCOMPARE(log.count(QtWarningMsg, warning), 1);
        // The waiting command still gets its own answer.
        send(responseFrame(0, 1));
        QVERIFY(waitFor([&] { return sink.received.size() == 1; }));
        QCOMPARE(sink.received.first(), (std::pair<uint, int>(0, 1)));
    }

    void destroyedCallbackObject()
    {
        // The sink is deleted while its command is still waiting; the answer for id 0 must leave
        // the link up.
        auto* sink = new responseSink;
        mChannel->executeCommand(new tunnelCommand(tunnelCommand::CloseTun), sink, "onResponse");
        delete sink;
        send(responseFrame(0, 1));
        settle();
        QVERIFY(mChannel->isLinkUp());
    }

    // A method that cannot be invoked leaves the response to nobody: the channel frees it.
    void uninvokableCallback()
    {
        responseSink sink;
        mChannel->executeCommand(new tunnelCommand(tunnelCommand::CloseTun), &sink, "noSuchMethod");
        // The packet behind the response shows the channel went past the response before the sink
        // is checked.
        send(responseFrame(0, 1) + packetFrame("next"));
        QVERIFY(waitFor([&] { return mPackets.size() == 1; }));
        QVERIFY(sink.received.isEmpty());
    }

    // After a lost connection the waiting commands are forgotten and command ids restart at 0.
    void lossResetsCommandsAndIds()
    {
        responseSink sink;
        mChannel->executeCommand(new tunnelCommand(tunnelCommand::OpenTun), &sink, "onResponse");
        mChannel->executeCommand(new tunnelCommand(tunnelCommand::ConfigureTun), &sink, "onResponse");
        // Drains the two 41-byte command frames so the next receive starts after them.
        receive(mPeer, 2 * 41);
        logCapture log;
        // Closes the service side abruptly, as a service crash would.
        mPeer->abort();
        QVERIFY(waitFor([&] { return mLinkDowns >= 1; }));
        QCOMPARE(log.count(QtDebugMsg, "Disconnect on command interface local socket (pipe)"), 1);
        QVERIFY(!mChannel->isLinkUp());

        mPeer = nextPeer(3000);
        QVERIFY(mPeer);
        QVERIFY(waitFor([&] { return mLinkUps == 2; }));
        QCOMPARE(mChannel->executeCommand(new tunnelCommand(tunnelCommand::CloseTun), &sink, "onResponse"), 0u);
        // CloseTun goes out as class 0, type 2, with CommandId 0.
        const QByteArray expected = frame(block(0, 2, {{"CommandId", varUInt(0)}}));
        QCOMPARE(receive(mPeer, expected.size()), expected);
        // Answers for the commands lost with the old connection reach nobody; id 0 now is CloseTun's.
        send(responseFrame(1, 1) + responseFrame(0, 2));
        QVERIFY(waitFor([&] { return sink.received.size() == 1; }));
        // Pauses after the awaited answer so a late delivery of the stale id 1 would still be
        // caught.
        settle();
        QCOMPARE(sink.received, (QList<std::pair<uint, int> >{{0, 2}}));
    }

    // A deliberate close emits no link-down and makes no reconnect attempt.
    void closeEmitsNoLinkDown()
    {
        mChannel->close();
        // Disconnection is polled three ways because the peer may report it through its state, its
        // open flag or waitForDisconnected.
        QVERIFY(waitFor([&] { return mPeer->state() == QLocalSocket::UnconnectedState || !mPeer->isOpen()
                                     || mPeer->waitForDisconnected(10); }, 3000));
        // Waits long enough for a reconnect to have been tried, before checking that none was
        // made.
        QTest::qWait(1500);
        QCOMPARE(mLinkDowns, 0);
        QVERIFY(!mServer->hasPendingConnections());
    }
};

CC_TEST_MAIN_NAMESPACED(testChannelSplitter)
#include "test_channelsplitter.moc"
