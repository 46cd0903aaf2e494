// The packet codec against the generic block codec: for every packet block the channel carries,
// both write the same bytes and read the same block; anything else goes the generic way. The
// channel's packet path is checked byte for byte on the real socket.

#include "channeltestutil.h"
#include "testsupport.h"
#include "tunnelcommandinterfacereal.h"
#include "tunnelioblock.h"

#include <QDataStream>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QtTest>
#include <memory>

using testsupport::waitFor;

namespace {

// Fills the body with a fixed pattern that wraps modulo 256 (byte 0 is 7, byte 1 is 38, byte 2 is
// 69). Equal sizes therefore always give equal bodies, and a shifted byte shows up in a
// comparison.
QByteArray bodyOfSize(int size)
{
    QByteArray body(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        body[i] = char(i * 31 + 7);
    return body;
}

// The same block goes through either the generic writer or the packet writer, so the two outputs
// can be compared byte for byte.
QByteArray encode(tunnelIOBlock* block, bool generic)
{
    QByteArray out;
    QDataStream stream(&out, QIODevice::WriteOnly);
    if (generic)
        putIOBlockToDataStreamGeneric(stream, block);
    else
        putIOBlockToDataStream(stream, block);
    return out;
}

// The decoders return a raw pointer that the unique_ptr now owns. Callers test it with bool(), so
// a decoder that cannot read the bytes yields an empty pointer.
std::unique_ptr<tunnelIOBlock> decode(const QByteArray& bytes, bool generic)
{
    QDataStream stream(bytes);
    return std::unique_ptr<tunnelIOBlock>(generic ? getIOBlockFromDataStreamGeneric(stream)
                                                  : getIOBlockFromDataStream(stream));
}

std::unique_ptr<tunnelPacket> packet(const QByteArray& body, qint8 type = tunnelPacket::NetPacket)
{
    // The type is taken as qint8 and cast, so the -1 in the data table becomes a type byte of
    // 0xff.
    std::unique_ptr<tunnelPacket> block(new tunnelPacket(static_cast<tunnelPacket::PacketType>(type)));
    block->setProperty(QStringLiteral("PacketBody"), QVariant(body));
    return block;
}

// Same class, type, keys and values, and a byte-array value null exactly when the other is.
void compareBlocks(const tunnelIOBlock* a, const tunnelIOBlock* b)
{
    QVERIFY(a && b);
    QCOMPARE(a->getIOBlockClass(), b->getIOBlockClass());
    QCOMPARE(a->getType(), b->getType());
    QCOMPARE(a->getProperties().keys(), b->getProperties().keys());
    for (auto it = a->getProperties().constBegin(); it != a->getProperties().constEnd(); ++it) {
        const QVariant other = b->getProperty(it.key());
        QCOMPARE(it.value().metaType(), other.metaType());
        QCOMPARE(it.value(), other);
        // QVariant counts a null and an empty QByteArray as equal, so their null state is compared
        // separately.
        if (it.value().metaType() == QMetaType::fromType<QByteArray>())
            QCOMPARE(it.value().toByteArray().isNull(), other.toByteArray().isNull());
    }
}

}

class testPacketCodec : public QObject {
    Q_OBJECT

private slots:
    void packetBytesMatchGeneric_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("type");
        // Sizes run from empty up to 65535 bytes, which covers the empty body and a one-byte body.
        for (int size : {0, 1, 64, 1400, 65535})
            QTest::addRow("%d bytes", size) << bodyOfSize(size) << int(tunnelPacket::NetPacket);
        // A null body has to stay apart from the zero-size row, because the wire writes it with a
        // different length field.
        QTest::newRow("null body") << QByteArray() << int(tunnelPacket::NetPacket);
        QTest::newRow("type Unknown") << bodyOfSize(64) << int(tunnelPacket::Unknown);
        QTest::newRow("type byte 0xff") << bodyOfSize(64) << -1;
    }

    void packetBytesMatchGeneric()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, type);
        const auto block = packet(body, qint8(type));
        // Every row here, including the odd types and the null body, must qualify for the packet
        // path, or the comparison that follows would not test it.
        QVERIFY(tunnelPacketCodec::isPlainPacket(block.get()));

        const QByteArray generic = encode(block.get(), true);
        QCOMPARE(encode(block.get(), false), generic);
        // And both as the layout is written down, independent of either codec.
        const QByteArray bodyBytes = body.isNull() ? wirebytes::u32(0xFFFFFFFFu) : wirebytes::u32(quint32(body.size())) + body;
        // Expected layout: block class 2, the row's type byte, and a single PacketBody property
        // whose variant type code is 12.
        QCOMPARE(generic, wirebytes::block(2, qint8(type), {{QStringLiteral("PacketBody"), wirebytes::var(12, bodyBytes)}}));
        // kHeadSize covers everything up to and including the length field. A 1400-byte body
        // therefore encodes to kHeadSize + 1400 bytes, and a null body to exactly kHeadSize,
        // because its marker sits where the length goes.
        QCOMPARE(generic.size(), tunnelPacketCodec::kHeadSize + body.size());

        QByteArray frames("earlier bytes");
        // appendFrame must leave the bytes already in the buffer alone and add the same frame that
        // wirebytes::frame builds around the generic encoding.
        tunnelPacketCodec::appendFrame(frames, body, qint8(type));
        QCOMPARE(frames, QByteArray("earlier bytes") + wirebytes::frame(generic));
    }

    // Uses the same rows, so every block the writers agree on is also read back by both readers.
    void packetDecodesAsGeneric_data() { packetBytesMatchGeneric_data(); }

    void packetDecodesAsGeneric()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, type);
        const QByteArray bytes = encode(packet(body, qint8(type)).get(), true);

        tunnelPacketCodec::view view;
        // parse() fills the view without copying. The body starts right after the head, and its
        // size is -1 for a null body and the byte count otherwise.
        QVERIFY(tunnelPacketCodec::parse(bytes.constData(), bytes.size(), view));
        QCOMPARE(int(view.type), type);
        QCOMPARE(view.bodyOffset, tunnelPacketCodec::kHeadSize);
        QCOMPARE(view.bodySize, body.isNull() ? qsizetype(-1) : body.size());

        // Both decoders read the same generic bytes, and their blocks must match in class, type,
        // keys, variant types and null state.
        const auto fast = decode(bytes, false);
        const auto generic = decode(bytes, true);
        compareBlocks(fast.get(), generic.get());
        QCOMPARE(fast->getProperty(QStringLiteral("PacketBody")).toByteArray(), body);
    }

    // Blocks that are not a packet with only its body byte array: written and read the generic way.
    void otherBlocksGoGeneric_data()
    {
        using namespace wirebytes;
        QTest::addColumn<QByteArray>("bytes");
        const QByteArray body = bodyOfSize(20);
        const QByteArray plain = block(2, 1, {{"PacketBody", varBytes(body)}});
        QTest::newRow("second property") << block(2, 1, {{"PacketBody", varBytes(body)}, {"Zone", varInt(3)}});
        QTest::newRow("property before the body") << block(2, 1, {{"Device", varString("tun0")}, {"PacketBody", varBytes(body)}});
        QTest::newRow("body as string") << block(2, 1, {{"PacketBody", varString("text")}});
        QTest::newRow("other key") << block(2, 1, {{"PacketBodz", varBytes(body)}});
        QTest::newRow("no property") << block(2, 1);
        QTest::newRow("command with a body") << block(0, 1, {{"PacketBody", varBytes(body)}});
        QTest::newRow("response with a body") << block(1, 1, {{"PacketBody", varBytes(body)}});
        // The variant's null flag is set, yet a length and body bytes still follow.
        QTest::newRow("variant flagged null") << block(2, 1, {{"PacketBody", u32(12) + QByteArray(1, '\1') + u32(20) + body}});
        // One byte short of a complete block, so either decoder may fail here, and both must then
        // fail.
        QTest::newRow("body cut short") << plain.left(plain.size() - 1);
        // A trailing byte after a complete packet block must make parse() refuse it.
        QTest::newRow("byte after the body") << plain + QByteArray(1, '\0');
        QTest::newRow("null body then more") << block(2, 1, {{"PacketBody", var(12, u32(0xFFFFFFFFu))}, {"Zone", varInt(1)}});
        // The stated length, 0x7FFFFFFF, is far larger than the bytes that follow.
        QTest::newRow("length beyond the block") << block(2, 1, {{"PacketBody", var(12, u32(0x7FFFFFFFu) + body)}});
    }

    void otherBlocksGoGeneric()
    {
        QFETCH(QByteArray, bytes);
        tunnelPacketCodec::view view;
        // parse() must reject each of these rows so that they go the generic way.
        QVERIFY(!tunnelPacketCodec::parse(bytes.constData(), bytes.size(), view));

        const auto fast = decode(bytes, false);
        const auto generic = decode(bytes, true);
        // Both decoders must agree on whether the bytes can be read at all. When neither can,
        // nothing more is compared.
        QCOMPARE(bool(fast), bool(generic));
        if (!generic)
            return;
        compareBlocks(fast.get(), generic.get());
        // Re-encoding with the packet writer must give the same bytes as the generic writer.
        QCOMPARE(encode(fast.get(), false), encode(generic.get(), true));
    }

    // What the channel writes for queued packets and commands, and what it delivers from a
    // stream of frames of every kind, on the real socket.
    void channelPacketPath()
    {
        using namespace wirebytes;
        // The channel connects to a fixed service socket name. Removing any stale socket under
        // that name lets listen() succeed.
        const QString name = QString::fromLatin1(tunnelCommandInterfaceReal::kServiceSocketName);
        QLocalServer server;
        QLocalServer::removeServer(name);
        QVERIFY(server.listen(name));
        tunnelCommandInterfaceReal channel;
        QList<QByteArray> delivered;
        connect(&channel, &tunnelCommandInterface::receivedPacket, this, [&](QByteArray aPkt) { delivered.append(aPkt); });
        channel.open();
        // The connection is accepted before the test waits for the link, so isLinkUp() is only
        // polled once a peer is attached.
        QVERIFY(waitFor([&] { return server.hasPendingConnections(); }));
        QPointer<QLocalSocket> peer = server.nextPendingConnection();
        QVERIFY(waitFor([&] { return channel.isLinkUp(); }));

        const QList<QByteArray> bodies{bodyOfSize(0), bodyOfSize(1), bodyOfSize(64), bodyOfSize(1400),
                                       bodyOfSize(65535), QByteArray()};
        QByteArray expected;
        for (const QByteArray& body : bodies) {
            channel.putPacketToSend(body);
            expected += frame(encode(packet(body).get(), true));
        }
        // The expected frame carries CommandId 0, so this must be the first command this channel
        // sends.
        channel.executeCommand(new tunnelCommand(tunnelCommand::CloseTun), nullptr, "none");
        expected += frame(block(0, tunnelCommand::CloseTun, {{"CommandId", varUInt(0)}}));
        // Packets queued while the link is busy go out in batches, still each in its own frame.
        for (int i = 0; i < 200; ++i) {
            channel.putPacketToSend(bodyOfSize(100 + i));
            expected += packetFrame(bodyOfSize(100 + i));
        }
        QByteArray written;
        // Reads accumulate until at least the expected length has arrived, or 10 s pass. The
        // result is not checked here, because the size comparison below reports a short write.
        waitFor([&] {
            written += peer->readAll();
            return written.size() >= expected.size();
        }, 10000);
        QCOMPARE(written.size(), expected.size());
        QVERIFY(written == expected);

        // Every kind of frame in one write, then one frame a byte at a time.
        QByteArray incoming;
        QList<QByteArray> expectedDelivered;
        for (const QByteArray& body : bodies) {
            incoming += frame(encode(packet(body).get(), true));
            expectedDelivered += body;
        }
        // A packet block with a second property cannot take the packet path, yet its body must
        // still be delivered.
        incoming += frame(block(2, 1, {{"PacketBody", varBytes("generic")}, {"Zone", varInt(1)}}));
        expectedDelivered += QByteArray("generic");
        // A response frame and a zero-length frame add nothing to expectedDelivered, so they must
        // not be delivered as packets.
        incoming += responseFrame(77) + frameWithLength(0, {});
        // Larger than one read of the channel: gathered over several.
        incoming += frame(encode(packet(bodyOfSize(600000)).get(), true));
        expectedDelivered += bodyOfSize(600000);
        // A packet block of type 7 must still hand its body to receivedPacket.
        incoming += frame(block(2, 7, {{"PacketBody", varBytes("odd type")}}));
        expectedDelivered += QByteArray("odd type");
        peer->write(incoming);
        const QByteArray last = packetFrame(bodyOfSize(1400));
        expectedDelivered += bodyOfSize(1400);
        // The last frame arrives in 37-byte pieces about 2 ms apart, so piece borders fall inside
        // the head as well as inside the body.
        for (qsizetype at = 0; at < last.size(); at += 37) {
            QTest::qWait(2);
            peer->write(last.mid(at, 37));
            peer->flush();
        }
        QVERIFY(waitFor([&] { return delivered.size() >= expectedDelivered.size(); }, 10000));
        QCOMPARE(delivered.size(), expectedDelivered.size());
        for (int i = 0; i < delivered.size(); ++i) {
            QCOMPARE(delivered.at(i), expectedDelivered.at(i));
            // Null and empty bodies must both come through as they were sent, not just compare
            // equal.
            QCOMPARE(delivered.at(i).isNull(), expectedDelivered.at(i).isNull());
        }
        channel.close();
    }
};

CC_TEST_MAIN_NAMESPACED(testPacketCodec)
#include "test_packetcodec.moc"
