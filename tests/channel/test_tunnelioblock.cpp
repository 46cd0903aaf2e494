/*
 * Tests the block codec on its own. encode and decode wrap putIOBlockToDataStream and
 * getIOBlockFromDataStream around a QByteArray, and the results are compared with bytes built by
 * the wirebytes helpers. The cases cover a hand-checked golden block, round trips of every
 * property kind, reader edge cases such as unknown classes, duplicate keys and truncation, and
 * values whose counts or nesting reach past the block. The remaining cases check the type-name
 * strings, use of the block types as QVariant values, and the layout of hexDump.
 */
#include "channeltestutil.h"
#include "tunnelioblock.h"

#include <QDataStream>
#include <QtTest>
#include <memory>

using namespace wirebytes;

using wireProps = QList<std::pair<QString, QByteArray> >;
// A list of pairs rather than a map, so each row states the wire order and any duplicate keys
// exactly as they must appear; the declaration lets QTest columns hold it.
Q_DECLARE_METATYPE(wireProps)

namespace {

// A fresh write-only stream per call, so the output holds just this one block.
QByteArray encode(tunnelIOBlock* block)
{
    QByteArray out;
    QDataStream stream(&out, QIODevice::WriteOnly);
    putIOBlockToDataStream(stream, block);
    return out;
}

// The caller owns the result; it is null where the reader yields no block, as for classes outside
// 0 to 2.
std::unique_ptr<tunnelIOBlock> decode(const QByteArray& bytes)
{
    QDataStream stream(bytes);
    return std::unique_ptr<tunnelIOBlock>(getIOBlockFromDataStream(stream));
}

}

class testTunnelIOBlock : public QObject {
    Q_OBJECT
private slots:
    // One block fully spelled out: 2 header bytes + 4-byte key length + 18 key bytes + 4-byte
    // meta-type + 1 null flag + 4-byte value = 33 bytes.
    void goldenConfigureTun()
    {
        tunnelCommand command(tunnelCommand::ConfigureTun);
        command.setProperty(QStringLiteral("CommandId"), QVariant::fromValue<uint>(7));
        const QByteArray bytes = encode(&command);

        // class, type; "CommandId": byte count 18 and 9 UTF-16BE units; meta-type 3, null flag, value 7.
        QCOMPARE(bytes.toHex(' '), QByteArray("00 03 "
                                              "00 00 00 12 "
                                              "00 43 00 6f 00 6d 00 6d 00 61 00 6e 00 64 00 49 00 64 "
                                              "00 00 00 03 "
                                              "00 "
                                              "00 00 00 07"));
        QCOMPARE(bytes.size(), 33);
        QCOMPARE(bytes, block(0, 3, {{QStringLiteral("CommandId"), varUInt(7)}}));
        // The frame starts with the block's length in 8 bytes, low byte first: 0x21 is 33.
        QCOMPARE(frame(bytes).left(8), QByteArray::fromHex("2100000000000000"));

        const auto decoded = decode(bytes);
        QVERIFY(decoded);
        QCOMPARE(decoded->getIOBlockClass(), tunnelIOBlock::Command);
        QVERIFY(dynamic_cast<tunnelCommand*>(decoded.get()));
        QCOMPARE(decoded->getType(), qint8(tunnelCommand::ConfigureTun));
        QCOMPARE(decoded->getProperties().size(), 1);
        const QVariant id = decoded->getProperty(QStringLiteral("CommandId"));
        // The id must come back as an unsigned int, not widened or converted to another type.
        QCOMPARE(id.metaType().id(), int(QMetaType::UInt));
        QCOMPARE(id.toUInt(), 7u);
    }

    // Encodings checked against bytes written by hand from the documented layout, then read back.
    void encodingMatchesLayout_data()
    {
        QTest::addColumn<int>("blockClass");
        QTest::addColumn<int>("type");
        QTest::addColumn<QVariantMap>("properties");
        QTest::addColumn<wireProps >("wire");

        QTest::newRow("no properties") << 1 << 2 << QVariantMap() << wireProps();
        // Covers the largest unsigned value and a negative int, checking sign and width.
        QTest::newRow("uint and int") << 0 << 3
                                      << QVariantMap{{"CommandId", QVariant::fromValue<uint>(4294967295u)},
                                                     {"MTU", QVariant(1400)},
                                                     {"RouteMetric", QVariant(-1)}}
                                      << wireProps{{"CommandId", varUInt(4294967295u)},
                                                                                {"MTU", varInt(1400)},
                                                                                {"RouteMetric", varInt(-1)}};
        QTest::newRow("bool") << 0 << 3 << QVariantMap{{"OverridePrimaryInterface", QVariant(true)}}
                              << wireProps{{"OverridePrimaryInterface", varBool(true)}};
        // Dns0 is a null string and DomainName an empty one; the encoding must keep them apart.
        QTest::newRow("strings, empty and null")
            << 0 << 3
            << QVariantMap{{"ClientAddress", QVariant(QStringLiteral("198.18.5.2"))},
                           {"DomainName", QVariant(QString(""))},
                           {"Dns0", QVariant(QString())},
                           {"SearchDomain0", QVariant(QStringLiteral("корп.example"))}}
            << wireProps{{"ClientAddress", varString(QStringLiteral("198.18.5.2"))},
                                                      {"Dns0", varString(QString())},
                                                      {"DomainName", varString(QString(""))},
                                                      {"SearchDomain0", varString(QStringLiteral("корп.example"))}};
        QTest::newRow("string list") << 0 << 1
                                     << QVariantMap{{"DesiredDeviceNames",
                                                     QVariant(QStringList{QStringLiteral("tun7"), QString(""),
                                                                          QStringLiteral("kv0")})},
                                                    {"ExternalDeviceName", QVariant(QStringLiteral("eth0"))}}
                                     << wireProps{
                                            {"DesiredDeviceNames", varStringList({"tun7", "", "kv0"})},
                                            {"ExternalDeviceName", varString("eth0")}};
        // Keys inside a nested map are ordered too: Netmask before Network, since 'm' sorts before
        // 'w'.
        QTest::newRow("resource map")
            << 0 << 3
            << QVariantMap{{"Resource0", QVariantMap{{"Network", QStringLiteral("198.19.0.0")},
                                                     {"Netmask", QStringLiteral("255.255.0.0")}}}}
            << wireProps{
                   {"Resource0", varMap({{"Netmask", varString("255.255.0.0")}, {"Network", varString("198.19.0.0")}})}};
        QByteArray allBytes;
        for (int i = 0; i < 256; ++i)
            allBytes += char(i);
        QTest::newRow("packet, every byte value") << 2 << 1 << QVariantMap{{"PacketBody", QVariant(allBytes)}}
                                                  << wireProps{
                                                         {"PacketBody", varBytes(allBytes)}};
        // The property holds QByteArray("") while the expected wire value is built from a default
        // QByteArray, so the row expects both to encode alike.
        QTest::newRow("packet, empty body") << 2 << 1 << QVariantMap{{"PacketBody", QVariant(QByteArray(""))}}
                                            << wireProps{
                                                   {"PacketBody", varBytes(QByteArray())}};
        // Ordering is by character code, not natural: uppercase before lowercase, and
        // ExcludeAddress10 before ExcludeAddress2 because '1' sorts before '2'.
        QTest::newRow("keys in ascending order")
            << 0 << 3
            << QVariantMap{{"b", QVariant(1)}, {"B", QVariant(2)}, {"a", QVariant(3)}, {"ExcludeAddress10", QVariant("x")},
                           {"ExcludeAddress2", QVariant("y")}}
            << wireProps{{"B", varInt(2)},
                                                      {"ExcludeAddress10", varString("x")},
                                                      {"ExcludeAddress2", varString("y")},
                                                      {"a", varInt(3)},
                                                      {"b", varInt(1)}};
    }

    void encodingMatchesLayout()
    {
        QFETCH(int, blockClass);
        QFETCH(int, type);
        QFETCH(QVariantMap, properties);
        QFETCH(wireProps, wire);

        std::unique_ptr<tunnelIOBlock> original;
        // Class 0 and 1 pick command and response; any other class value builds a packet.
        if (blockClass == 0)
            original.reset(new tunnelCommand(tunnelCommand::CommandType(type)));
        else if (blockClass == 1)
            original.reset(new tunnelResponse(tunnelResponse::ResponseType(type)));
        else
            original.reset(new tunnelPacket(tunnelPacket::PacketType(type)));
        for (auto it = properties.constBegin(); it != properties.constEnd(); ++it)
            original->setProperty(it.key(), it.value());

        const QByteArray bytes = encode(original.get());
        QCOMPARE(bytes.toHex(' '), block(qint8(blockClass), qint8(type), wire).toHex(' '));

        const auto decoded = decode(bytes);
        QVERIFY(decoded);
        QCOMPARE(int(decoded->getIOBlockClass()), blockClass);
        QCOMPARE(int(decoded->getType()), type);
        QCOMPARE(decoded->getProperties(), original->getProperties());
        for (auto it = properties.constBegin(); it != properties.constEnd(); ++it) {
            const QVariant v = decoded->getProperty(it.key());
            // Each value must come back with its metatype, and a string with its null-ness, which
            // the Dns0 row depends on.
            QCOMPARE(v.metaType(), it.value().metaType());
            if (it.value().metaType().id() == QMetaType::QString)
                QCOMPARE(v.toString().isNull(), it.value().toString().isNull());
        }
        // And out again, byte for byte.
        QCOMPARE(encode(decoded.get()), bytes);
    }

    void readerEdges_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        // The blockClass column holds -1 when the reader is expected to return no block.
        QTest::addColumn<int>("blockClass");  // -1: no block
        QTest::addColumn<int>("type");
        QTest::addColumn<QVariantMap>("properties");

        QTest::newRow("class 3") << block(3, 1, {{"CommandId", varUInt(1)}}) << -1 << 0 << QVariantMap();
        QTest::newRow("class -1") << block(-1, 1) << -1 << 0 << QVariantMap();
        // A block of just its two header bytes decodes to a block with no properties.
        QTest::newRow("two bytes") << block(1, 1) << 1 << 1 << QVariantMap();
        // A repeated key keeps the later value: 9 replaces 5.
        QTest::newRow("duplicate key, later wins")
            << block(1, 2, {{"CommandId", varUInt(5)}, {"CommandId", varUInt(9)}}) << 1 << 2
            << QVariantMap{{"CommandId", QVariant::fromValue<uint>(9)}};
        // The type byte is signed: 200 stored in a qint8 reads back as -56.
        QTest::newRow("type byte from 128") << block(0, qint8(200)) << 0 << int(qint8(200)) << QVariantMap();
        QTest::newRow("packet of another type") << block(2, 7, {{"PacketBody", varBytes("ab")}}) << 2 << 7
                                                << QVariantMap{{"PacketBody", QVariant(QByteArray("ab"))}};
    }

    void readerEdges()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, blockClass);
        QFETCH(int, type);
        QFETCH(QVariantMap, properties);

        const auto decoded = decode(bytes);
        if (blockClass < 0) {
            QVERIFY(!decoded);
            return;
        }
        QVERIFY(decoded);
        QCOMPARE(int(decoded->getIOBlockClass()), blockClass);
        QCOMPARE(int(decoded->getType()), type);
        QCOMPARE(decoded->getProperties(), properties);
    }

    // A block cut short inside its last value still ends the read.
    void truncatedBlockEnds()
    {
        // A 100-byte body with half of it chopped off still yields a packet block, not a null
        // result.
        QByteArray bytes = block(2, 1, {{"PacketBody", varBytes(QByteArray(100, 'x'))}});
        bytes.chop(50);
        const auto decoded = decode(bytes);
        QVERIFY(decoded);
        QCOMPARE(decoded->getIOBlockClass(), tunnelIOBlock::Packet);
    }

    // Counts that the block's bytes cannot back, and nesting too deep, end the block before the
    // value is read: Qt's reader would reserve room for the whole count (gigabytes) or recurse
    // without bound. What came before stays, nothing after is read.
    void valuesBeyondTheBlock_data()
    {
        QTest::addColumn<QByteArray>("hostile");

        // One huge list, reused below inside every kind of container.
        const QByteArray hugeList = var(QMetaType::QVariantList, u32(0xFFFFFFF0u));
        QTest::newRow("string list of four billion") << var(QMetaType::QStringList, u32(0xFFFFFFFFu));
        QTest::newRow("variant list of four billion") << hugeList;
        QTest::newRow("map of four billion") << var(QMetaType::QVariantMap, u32(0xFFFFFFFFu));
        QTest::newRow("hash of four billion") << var(QMetaType::QVariantHash, u32(0xFFFFFFFFu));
        QTest::newRow("byte array list of a billion") << var(QMetaType::QByteArrayList, u32(0x40000000u));
        // Claims 100 strings while only one follows in the block.
        QTest::newRow("string list longer than the block") << var(QMetaType::QStringList, u32(100) + str("a"));
        QTest::newRow("list in a list") << var(QMetaType::QVariantList, u32(2) + varInt(1) + hugeList);
        QTest::newRow("list in a map") << var(QMetaType::QVariantMap, u32(1) + str("k") + hugeList);
        QTest::newRow("list in a pair") << var(QMetaType::QVariantPair, varInt(1) + hugeList);
        QTest::newRow("list in a variant") << var(QMetaType::QVariant, hugeList);
        // The element type's id is looked up at run time, so the guard cannot rely on a fixed list
        // of built-in ids.
        QTest::newRow("list of a type registered at run time")
            << var(quint32(QMetaType::fromType<QList<qint64> >().id()), u32(0xFFFFFFF0u));
        QTest::newRow("type named at run time") << var(QMetaType::User, str("QList<qlonglong>") + u32(0xFFFFFFF0u));
        // Forty nested lists go beyond the allowed depth; nestedValuesRead shows that twenty-one
        // still decode.
        QByteArray deep = varInt(1);
        for (int i = 0; i < 40; ++i)
            deep = var(QMetaType::QVariantList, u32(1) + deep);
        QTest::newRow("forty lists deep") << deep;
        // As deep as a frame of the channel allows: Qt's reader would run out of stack.
        const QByteArray level = var(QMetaType::QVariantList, u32(1));
        QTest::newRow("a hundred thousand lists deep") << level.repeated(100000) + varInt(1);
        // The QDateTime element comes before the huge list, so the walk cannot skip to what
        // follows without knowing where that element ends.
        QTest::newRow("element whose end is not known")
            << var(QMetaType::QVariantList, u32(2) + var(QMetaType::QDateTime, QByteArray(13, '\0')) + hugeList);
    }

    // The hostile value sits between A and C. A is kept; B and everything after it, C included,
    // are dropped, while the block itself still decodes as a command.
    void valuesBeyondTheBlock()
    {
        QFETCH(QByteArray, hostile);
        const auto decoded = decode(block(0, 3, {{"A", varUInt(1)}, {"B", hostile}, {"C", varUInt(3)}}));
        QVERIFY(decoded);
        QCOMPARE(decoded->getIOBlockClass(), tunnelIOBlock::Command);
        QCOMPARE(decoded->getProperties(), (QVariantMap{{"A", QVariant::fromValue<uint>(1)}}));
    }

    // Values of every kind the walk follows, nested within its bounds, and a value it does not
    // follow at the top, are read as before.
    void nestedValuesRead()
    {
        // The keys sort as Deep, Lists, Resource0, When, ZLast, so ZLast comes back only if every
        // value before it was read to its exact end.
        tunnelCommand command(tunnelCommand::ConfigureTun);
        const QVariantMap resource{{"Netmask", "255.255.0.0"}, {"Network", "198.19.0.0"}};
        // The starting list plus twenty wrappings gives twenty-one levels, inside the bound that
        // forty exceeds.
        QVariant nested = QVariantList{1, "x"};
        for (int i = 0; i < 20; ++i)
            nested = QVariant(QVariantList{nested});
        command.setProperty("Resource0", resource);
        command.setProperty("Lists", QVariantList{QVariant(2), QVariant("two"), QVariant(resource),
                                                  QVariant(QStringList{"a", "b"}), QVariant::fromValue(QByteArrayList{"c"}),
                                                  QVariant(QVariantHash{{"h", 1.5}}), QVariant(qint64(-3)),
                                                  QVariant(QChar('q')), QVariant(QDate(2026, 12, 14))});
        command.setProperty("Deep", nested);
        command.setProperty("When", QDateTime(QDate(2026, 12, 14), QTime(12, 0), Qt::UTC));
        command.setProperty("ZLast", QVariant::fromValue<uint>(9));
        const auto decoded = decode(encode(&command));
        QVERIFY(decoded);
        QCOMPARE(decoded->getProperties(), command.getProperties());
    }

    // Responses put a newline after the name while commands and packets do not; any type without a
    // name gives ErrorType.
    void typeStrings_data()
    {
        QTest::addColumn<int>("blockClass");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("text");
        const char* commands[] = {"Unknown", "OpenTun", "CloseTun", "ConfigureTun", "DeconfigureTun", "GetConfigInfo"};
        for (int t = 0; t < 6; ++t)
            QTest::addRow("command %d", t) << 0 << t << QString::fromLatin1(commands[t]);
        QTest::newRow("command 6") << 0 << 6 << "ErrorType";
        // 200 and 255 pass through qint8 in typeStrings, becoming negative before the name is
        // looked up.
        QTest::newRow("command 200") << 0 << 200 << "ErrorType";
        QTest::newRow("command 255") << 0 << 255 << "ErrorType";
        QTest::newRow("response 0") << 1 << 0 << "Unknown\n";
        QTest::newRow("response 1") << 1 << 1 << "Ok\n";
        QTest::newRow("response 2") << 1 << 2 << "Failed\n";
        QTest::newRow("response 3") << 1 << 3 << "ErrorType\n";
        QTest::newRow("response 128") << 1 << 128 << "ErrorType\n";
        QTest::newRow("packet 0") << 2 << 0 << "Unknown";
        QTest::newRow("packet 1") << 2 << 1 << "NetPacket";
        QTest::newRow("packet 2") << 2 << 2 << "ErrorType";
        QTest::newRow("packet 129") << 2 << 129 << "ErrorType";
    }

    void typeStrings()
    {
        QFETCH(int, blockClass);
        QFETCH(int, type);
        QFETCH(QString, text);
        const auto decoded = decode(block(qint8(blockClass), qint8(type)));
        QVERIFY(decoded);
        QCOMPARE(decoded->getTypeString(), text);
        // A plain tunnelIOBlock has no type names, so its string is null, not empty.
        QVERIFY(tunnelIOBlock(tunnelIOBlock::Command).getTypeString().isNull());
    }

    // A command survives a round trip through QVariant with its class, type and properties, and
    // default-built blocks start with type 0 (Unknown).
    void valueTypes()
    {
        tunnelCommand command(tunnelCommand::OpenTun);
        command.setProperty("DesiredDeviceNames", QStringList{"tun3"});
        const QVariant v = QVariant::fromValue(command);
        const tunnelCommand copy = v.value<tunnelCommand>();
        QCOMPARE(copy.getIOBlockClass(), tunnelIOBlock::Command);
        QCOMPARE(copy.getCommandType(), tunnelCommand::OpenTun);
        QCOMPARE(copy.getProperties(), command.getProperties());
        tunnelResponse response;
        QCOMPARE(response.getIOBlockClass(), tunnelIOBlock::Response);
        QCOMPARE(response.getResponseType(), tunnelResponse::Unknown);
        QCOMPARE(tunnelCommand().getType(), qint8(0));
        // The pointer type counts as registered whether it is found by name or by type.
        QVERIFY(QMetaType::fromName("tunnelResponse*").isValid() || QMetaType::fromType<tunnelResponse*>().isValid());
    }

    // Each line has a hex offset, two spaces, 16 columns of "xx " padded to 48 characters for a
    // short line, two spaces, then the bytes as text with '.' for anything outside 0x20 to 0x7e;
    // empty input gives a null string.
    void hexDump_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QString>("dump");
        QTest::newRow("empty") << QByteArray() << QString();
        // Three bytes leave 13 empty columns of three spaces each before the text part.
        QTest::newRow("three bytes") << QByteArray("\x41\x00\x7f", 3)
                                     << QString("0000  41 00 7f " + QString(13 * 3, ' ') + "  A..\n");
        const QByteArray sixteen = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f");
        QTest::newRow("sixteen") << sixteen
                                 << QString("0000  00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f   ................\n");
        QTest::newRow("seventeen, high bytes")
            << QByteArray::fromHex("30313233343536373839616263646566ff")
            << QString("0000  30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66   0123456789abcdef\n"
                       "0010  ff " + QString(15 * 3, ' ') + "  .\n");
        // 0x80 and 0xfe print as '.' while 0x7e prints as '~'.
        QTest::newRow("bytes from 0x80") << QByteArray::fromHex("80fe7e")
                                         << QString("0000  80 fe 7e " + QString(13 * 3, ' ') + "  ..~\n");
    }

    void hexDump()
    {
        QFETCH(QByteArray, data);
        QFETCH(QString, dump);
        QCOMPARE(::hexDump(data), dump);
    }

    // 70000 bytes fill exactly 4375 lines of 16. The last offset, 4374 × 16 = 69984, is 0x11160:
    // offsets widen to five digits rather than wrap at four.
    void hexDumpOffsets()
    {
        const QString dump = ::hexDump(QByteArray(70000, 'z'));
        const QStringList lines = dump.split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 4375);
        QVERIFY(lines.last().startsWith("11160  "));
        // 4 offset + 2 + 48 hex columns + 2 + 16 text characters = 72 for a full line.
        QCOMPARE(lines.first().size(), 4 + 2 + 48 + 2 + 16);
    }
};

QTEST_GUILESS_MAIN(testTunnelIOBlock)
#include "test_tunnelioblock.moc"
