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
bool putIOBlockToDataStream(QDataStream& aStream, tunnelIOBlock* aBlock);

// Reads one block from a stream holding exactly one encoded block; the properties run to the
// end of the stream. Returns a new block of the matching subclass that the caller owns, or null
// when the class byte is not a known class.
tunnelIOBlock* getIOBlockFromDataStream(QDataStream& aStream);

// Multi-line hex and character dump of a packet for the packet-debug log.
QString hexDump(const QByteArray& aData);
