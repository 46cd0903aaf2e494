#pragma once

#include <QByteArray>
#include <QMap>
#include <QMetaType>
#include <QString>
#include <QVariant>

class QDataStream;

// One unit of the conversation with the tunnel service: a command from the client, the
// service's response to one command, or an IP packet in either direction. The tunnel service
// is built separately, so the wire encoding (putIOBlockToDataStream / getIOBlockFromDataStream)
// must stay byte for byte what the service expects.
class tunnelIOBlock {
public:
    enum IOBlockClass : qint8 {
        Command = 0,
        Response = 1,
        Packet = 2,
    };

    explicit tunnelIOBlock(IOBlockClass aBlockClass);
    virtual ~tunnelIOBlock();

    // Names the type for log lines; the meaning of the type byte depends on the class.
    virtual QString getTypeString() const;

    IOBlockClass getIOBlockClass() const { return mBlockClass; }
    qint8 getType() const { return mType; }

    // Keys are case-sensitive; the map keeps them in the ascending order they are encoded in.
    const QMap<QString, QVariant>& getProperties() const { return mProperties; }
    QVariant getProperty(const QString& aKey) const { return mProperties.value(aKey); }
    bool hasProperty(const QString& aKey) const { return mProperties.contains(aKey); }
    void setProperty(const QString& aKey, const QVariant& aValue) { mProperties.insert(aKey, aValue); }
    void removeProperty(const QString& aKey) { mProperties.remove(aKey); }

    IOBlockClass mBlockClass;
    qint8 mType = 0;
    QMap<QString, QVariant> mProperties;
};

class tunnelCommand : public tunnelIOBlock {
public:
    enum CommandType : qint8 {
        Unknown = 0,
        OpenTun = 1,
        CloseTun = 2,
        ConfigureTun = 3,
        DeconfigureTun = 4,
        GetConfigInfo = 5,
    };

    tunnelCommand(CommandType aType = Unknown);
    tunnelCommand(const tunnelCommand&) = default;
    tunnelCommand(tunnelCommand&&) = default;
    tunnelCommand& operator=(const tunnelCommand&) = default;
    tunnelCommand& operator=(tunnelCommand&&) = default;
    ~tunnelCommand() override;

    QString getTypeString() const override;
    CommandType getCommandType() const { return static_cast<CommandType>(mType); }
};

class tunnelResponse : public tunnelIOBlock {
public:
    enum ResponseType : qint8 {
        Unknown = 0,
        Ok = 1,
        Failed = 2,
    };

    tunnelResponse(ResponseType aType = Unknown);
    tunnelResponse(const tunnelResponse&) = default;
    tunnelResponse(tunnelResponse&&) = default;
    tunnelResponse& operator=(const tunnelResponse&) = default;
    tunnelResponse& operator=(tunnelResponse&&) = default;
    ~tunnelResponse() override;

    // The texts end in a line feed, unlike the command and packet texts.
    QString getTypeString() const override;
    ResponseType getResponseType() const { return static_cast<ResponseType>(mType); }
};

class tunnelPacket : public tunnelIOBlock {
public:
    enum PacketType : qint8 {
        Unknown = 0,
        NetPacket = 1,
    };

    tunnelPacket(PacketType aType = Unknown);
    ~tunnelPacket() override;

    QString getTypeString() const override;
    PacketType getPacketType() const { return static_cast<PacketType>(mType); }
};

Q_DECLARE_METATYPE(tunnelCommand)
Q_DECLARE_METATYPE(tunnelResponse)
Q_DECLARE_METATYPE(tunnelCommand*)
Q_DECLARE_METATYPE(tunnelResponse*)

// Writes the block's encoding (class byte, type byte, then every property as key and value in
// ascending key order, no count, no terminator). Always true; the block stays the caller's.
// A packet block that holds nothing but its "PacketBody" byte array is written by the packet
// codec below, which gives the same bytes without the generic serialisation's work.
bool putIOBlockToDataStream(QDataStream& aStream, tunnelIOBlock* aBlock);

// Reads one block from a stream holding exactly one encoded block; the properties run to the
// end of the stream. Returns a new block of the matching subclass that the caller owns, or null
// when the class byte is not a known class. The encoding of a packet block with only its body
// is recognised by the packet codec below.
tunnelIOBlock* getIOBlockFromDataStream(QDataStream& aStream);

// The same two operations through Qt's generic serialisation only, for every kind of block.
bool putIOBlockToDataStreamGeneric(QDataStream& aStream, tunnelIOBlock* aBlock);
tunnelIOBlock* getIOBlockFromDataStreamGeneric(QDataStream& aStream);

// Packet codec. Nearly everything on the channel is a packet block whose one property is
// "PacketBody", so its encoding is a fixed head followed by the body's bytes:
//   class 2, type, key "PacketBody" (QString), variant head (QByteArray, not null),
//   body length (0xFFFFFFFF for a null byte array), body.
// These functions write and read exactly the bytes of the generic codec for such a block.
namespace tunnelPacketCodec {

// Bytes of the encoded block before the body.
constexpr qsizetype kHeadSize = 35;
// Bytes of a frame before the body: the little-endian 64-bit length, then the head.
constexpr qsizetype kFrameHeadSize = 8 + kHeadSize;

// True for a packet block whose only property is a "PacketBody" holding a byte array.
bool isPlainPacket(const tunnelIOBlock* aBlock);

// The body of a plain packet block (isPlainPacket), without converting its variant.
const QByteArray& plainPacketBody(const tunnelIOBlock* aBlock);

// Writes the kHeadSize bytes that precede a body of aBodySize bytes (-1 for a null body).
void writeHead(char* aOut, qint8 aType, qsizetype aBodySize);

// Appends one whole frame (length, head, body) for a packet block of type aType.
void appendFrame(QByteArray& aOut, const QByteArray& aBody, qint8 aType = 1);

// Where the body lies in an encoded block of aSize bytes, when the block is exactly a packet
// block with only a "PacketBody" byte array. False for anything else, which the generic codec
// reads.
struct view {
    qint8 type = 0;
    qsizetype bodyOffset = 0;
    qsizetype bodySize = 0;  // -1: a null byte array
};
bool parse(const char* aData, qsizetype aSize, view& aView);

}

// Multi-line hex and character dump of a packet for the packet-debug log.
QString hexDump(const QByteArray& aData);
