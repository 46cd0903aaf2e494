#include "tunnelioblock.h"

#include <QBuffer>
#include <QDataStream>
#include <QtEndian>

#include <cctype>
#include <cstring>

namespace {

// Qt's reader reserves room for a list's whole count before it reads a single element, so a
// damaged count of four bytes could ask for many gigabytes, and nested values recurse without
// bound. Before a value is read, this walk follows the encodings of the values the channel can
// carry and checks that every count is backed by bytes of the block and that nesting stays
// shallow.
class valueWalk {
public:
    enum result { fits, refused };

    valueWalk(const char* aData, qint64 aSize) : mData(aData), mSize(aSize) {}

    result variant(qint64& aPos, int aDepth)
    {
        if (aDepth > kMaxDepth)
            return refused;
        quint32 typeId = 0;
        if (!u32(aPos, typeId) || !skip(aPos, 1))
            return fits;
        // Types registered at run time (lists of them among them) read as they please.
        if (typeId >= QMetaType::User)
            return refused;
        switch (typeId) {
        case QMetaType::UnknownType:
        case QMetaType::Nullptr:
            return fits;
        case QMetaType::Bool:
        case QMetaType::Char:
        case QMetaType::SChar:
        case QMetaType::UChar:
            skip(aPos, 1);
            return fits;
        case QMetaType::QChar:
        case QMetaType::Short:
        case QMetaType::UShort:
            skip(aPos, 2);
            return fits;
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::QTime:
            skip(aPos, 4);
            return fits;
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Long:
        case QMetaType::ULong:
        case QMetaType::Double:
        case QMetaType::Float: // written in double precision, the stream's default
        case QMetaType::QDate:
            skip(aPos, 8);
            return fits;
        case QMetaType::QDateTime: {
            // Day, milliseconds, Qt::TimeSpec byte; an offset from UTC adds its seconds. Zones by name
            // never travel on the channel.
            qint64 at = aPos;
            if (!skip(at, 8 + 4) || !skip(at, 1)) {
                aPos = at;
                return fits;
            }
            const quint8 timeSpec = quint8(mData[at - 1]);
            aPos = at;
            if (timeSpec == Qt::OffsetFromUTC)
                skip(aPos, 4);
            else if (timeSpec != Qt::LocalTime && timeSpec != Qt::UTC)
                return refused;
            return fits;
        }
        case QMetaType::QString:
        case QMetaType::QByteArray:
            return sized(aPos);
        case QMetaType::QStringList:
        case QMetaType::QByteArrayList:
            return list(aPos, 4, [&](qint64& aAt) { return sized(aAt); });
        case QMetaType::QVariantList:
            return list(aPos, 5, [&](qint64& aAt) { return variant(aAt, aDepth + 1); });
        case QMetaType::QVariantMap:
        case QMetaType::QVariantHash:
            return list(aPos, 9, [&](qint64& aAt) {
                const result key = sized(aAt);
                return key == fits ? variant(aAt, aDepth + 1) : key;
            });
        case QMetaType::QVariantPair: {
            const result first = variant(aPos, aDepth + 1);
            return first == fits ? variant(aPos, aDepth + 1) : first;
        }
        case QMetaType::QVariant:
            return variant(aPos, aDepth + 1);
        default:
            // The service sends only the types above; Qt's readers of the others (bit arrays,
            // easing curves, CBOR values, ...) trust counts from the wire and crash or reserve
            // gigabytes on a broken frame.
            return refused;
        }
    }

private:
    static constexpr int kMaxDepth = 32;

    qint64 left(qint64 aPos) const { return mSize - aPos; }

    bool u32(qint64& aPos, quint32& aValue)
    {
        if (left(aPos) < 4)
            return false;
        aValue = qFromBigEndian<quint32>(mData + aPos);
        aPos += 4;
        return true;
    }

    // A value cut short ends the block; Qt reads strings in bounded steps, so it costs nothing.
    bool skip(qint64& aPos, qint64 aBytes)
    {
        if (left(aPos) < aBytes) {
            aPos = mSize;
            return false;
        }
        aPos += aBytes;
        return true;
    }

    // QString and QByteArray: a 32-bit byte count, 0xFFFFFFFF for null, then the bytes.
    result sized(qint64& aPos)
    {
        quint32 length = 0;
        if (u32(aPos, length) && length != 0xFFFFFFFFu)
            skip(aPos, length);
        return fits;
    }

    // A 32-bit count, then the elements; every element takes at least aMinElement bytes.
    template <typename Element>
    result list(qint64& aPos, qint64 aMinElement, Element aElement)
    {
        quint32 count = 0;
        if (!u32(aPos, count))
            return fits;
        if (qint64(count) * aMinElement > left(aPos))
            return refused;
        for (quint32 i = 0; i < count && aPos < mSize; ++i) {
            // An element whose end this walk cannot tell hides where the next count is.
            const result element = aElement(aPos);
            if (element != fits)
                return refused;
        }
        return fits;
    }

    const char* mData;
    qint64 mSize;
};

// May the value at the stream's position be handed to Qt's reader? Streams over other devices
// than an in-memory buffer are not looked into.
bool valueMayBeRead(QDataStream& aStream)
{
    const auto* buffer = qobject_cast<const QBuffer*>(aStream.device());
    if (!buffer)
        return true;
    const QByteArray& data = buffer->data();
    qint64 pos = buffer->pos();
    return valueWalk(data.constData(), data.size()).variant(pos, 0) != valueWalk::refused;
}

// The fixed part of a plain packet block between the type byte and the body length: the key
// "PacketBody" as a QString (byte count, UTF-16 big-endian), then the variant head of a
// QByteArray (type id 12, not-null flag 0).
constexpr char kPacketHead[] =
    "\x00\x00\x00\x14"
    "\x00P\x00" "a\x00" "c\x00" "k\x00" "e\x00" "t\x00" "B\x00" "o\x00" "d\x00" "y"
    "\x00\x00\x00\x0c"
    "\x00";

const QString& packetBodyKey()
{
    static const QString key = QStringLiteral("PacketBody");
    return key;
}

// The packet codec's bytes are those of the stream's default settings, which both ends keep.
bool hasDefaultEncoding(const QDataStream& aStream)
{
    return aStream.version() == QDataStream::Qt_DefaultCompiledVersion
        && aStream.byteOrder() == QDataStream::BigEndian;
}

// The body as the generic reader gives it: null for the null marker, otherwise a byte array of
// its own (empty but not null for a body of 0 bytes).
QByteArray bodyAt(const char* aBlock, const tunnelPacketCodec::view& aView)
{
    if (aView.bodySize < 0)
        return QByteArray();
    return QByteArray(aBlock + aView.bodyOffset, aView.bodySize);
}

} // namespace

tunnelIOBlock::tunnelIOBlock(IOBlockClass aBlockClass)
    : mBlockClass(aBlockClass)
{
}

tunnelIOBlock::~tunnelIOBlock() = default;

QString tunnelIOBlock::getTypeString() const
{
    return QString();
}

tunnelCommand::tunnelCommand(CommandType aType)
    : tunnelIOBlock(Command)
{
    mType = aType;
}

tunnelCommand::~tunnelCommand() = default;

QString tunnelCommand::getTypeString() const
{
    // The type byte comes off the wire, so anything from 128 up is just another unknown value.
    switch (static_cast<quint8>(mType)) {
    case Unknown:
        return QStringLiteral("Unknown");
    case OpenTun:
        return QStringLiteral("OpenTun");
    case CloseTun:
        return QStringLiteral("CloseTun");
    case ConfigureTun:
        return QStringLiteral("ConfigureTun");
    case DeconfigureTun:
        return QStringLiteral("DeconfigureTun");
    case GetConfigInfo:
        return QStringLiteral("GetConfigInfo");
    default:
        return QStringLiteral("ErrorType");
    }
}

tunnelResponse::tunnelResponse(ResponseType aType)
    : tunnelIOBlock(Response)
{
    mType = aType;
}

tunnelResponse::~tunnelResponse() = default;

QString tunnelResponse::getTypeString() const
{
    switch (static_cast<quint8>(mType)) {
    case Unknown:
        return QStringLiteral("Unknown\n");
    case Ok:
        return QStringLiteral("Ok\n");
    case Failed:
        return QStringLiteral("Failed\n");
    default:
        return QStringLiteral("ErrorType\n");
    }
}

tunnelPacket::tunnelPacket(PacketType aType)
    : tunnelIOBlock(Packet)
{
    mType = aType;
}

tunnelPacket::~tunnelPacket() = default;

QString tunnelPacket::getTypeString() const
{
    switch (static_cast<quint8>(mType)) {
    case Unknown:
        return QStringLiteral("Unknown");
    case NetPacket:
        return QStringLiteral("NetPacket");
    default:
        return QStringLiteral("ErrorType");
    }
}

bool putIOBlockToDataStreamGeneric(QDataStream& aStream, tunnelIOBlock* aBlock)
{
    aStream << static_cast<qint8>(aBlock->mBlockClass) << aBlock->mType;
    for (auto it = aBlock->mProperties.constBegin(); it != aBlock->mProperties.constEnd(); ++it)
        aStream << it.key() << it.value();
    return true;
}

bool putIOBlockToDataStream(QDataStream& aStream, tunnelIOBlock* aBlock)
{
    if (!tunnelPacketCodec::isPlainPacket(aBlock) || !hasDefaultEncoding(aStream))
        return putIOBlockToDataStreamGeneric(aStream, aBlock);
    const QByteArray& body = tunnelPacketCodec::plainPacketBody(aBlock);
    char head[tunnelPacketCodec::kHeadSize];
    tunnelPacketCodec::writeHead(head, aBlock->mType, body.isNull() ? -1 : body.size());
    aStream.writeRawData(head, int(sizeof(head)));
    if (!body.isEmpty())
        aStream.writeRawData(body.constData(), int(body.size()));
    return true;
}

tunnelIOBlock* getIOBlockFromDataStreamGeneric(QDataStream& aStream)
{
    qint8 blockClass = 0;
    qint8 type = 0;
    aStream >> blockClass >> type;

    tunnelIOBlock* block = nullptr;
    switch (blockClass) {
    case tunnelIOBlock::Command:
        block = new tunnelCommand(static_cast<tunnelCommand::CommandType>(type));
        break;
    case tunnelIOBlock::Response:
        block = new tunnelResponse(static_cast<tunnelResponse::ResponseType>(type));
        break;
    case tunnelIOBlock::Packet:
        block = new tunnelPacket(static_cast<tunnelPacket::PacketType>(type));
        break;
    default:
        return nullptr;
    }

    // No count on the wire: the pairs run to the end of the block. Every read consumes at least
    // the fixed-size head of a key or value, so a damaged block still ends the loop. A value
    // whose counts the block cannot back ends it too, before Qt's reader sees it.
    while (!aStream.atEnd()) {
        QString key;
        QVariant value;
        aStream >> key;
        if (!valueMayBeRead(aStream))
            break;
        aStream >> value;
        block->mProperties.insert(key, value);
    }
    return block;
}

tunnelIOBlock* getIOBlockFromDataStream(QDataStream& aStream)
{
    // Only an in-memory block can be looked at before it is read.
    auto* buffer = qobject_cast<QBuffer*>(aStream.device());
    if (!buffer || !hasDefaultEncoding(aStream) || aStream.status() != QDataStream::Ok)
        return getIOBlockFromDataStreamGeneric(aStream);
    const QByteArray& data = buffer->data();
    const qint64 pos = buffer->pos();
    if (pos < 0 || pos > data.size())
        return getIOBlockFromDataStreamGeneric(aStream);
    tunnelPacketCodec::view view;
    if (!tunnelPacketCodec::parse(data.constData() + pos, data.size() - pos, view))
        return getIOBlockFromDataStreamGeneric(aStream);

    auto* packet = new tunnelPacket(static_cast<tunnelPacket::PacketType>(view.type));
    packet->mProperties.insert(packetBodyKey(), QVariant(bodyAt(data.constData() + pos, view)));
    buffer->seek(data.size());
    return packet;
}

namespace tunnelPacketCodec {

bool isPlainPacket(const tunnelIOBlock* aBlock)
{
    if (aBlock->mBlockClass != tunnelIOBlock::Packet || aBlock->mProperties.size() != 1)
        return false;
    const auto it = aBlock->mProperties.constBegin();
    // A variant flagged null is written with its flag set; the generic codec keeps that.
    return it.key() == packetBodyKey() && it.value().metaType() == QMetaType::fromType<QByteArray>()
        && !it.value().isNull();
}

const QByteArray& plainPacketBody(const tunnelIOBlock* aBlock)
{
    return *static_cast<const QByteArray*>(aBlock->mProperties.constBegin().value().constData());
}

void writeHead(char* aOut, qint8 aType, qsizetype aBodySize)
{
    static_assert(sizeof(kPacketHead) - 1 == kHeadSize - 2 - 4, "head layout");
    aOut[0] = char(tunnelIOBlock::Packet);
    aOut[1] = char(aType);
    std::memcpy(aOut + 2, kPacketHead, sizeof(kPacketHead) - 1);
    qToBigEndian<quint32>(aBodySize < 0 ? 0xFFFFFFFFu : quint32(aBodySize), aOut + kHeadSize - 4);
}

void appendFrame(QByteArray& aOut, const QByteArray& aBody, qint8 aType)
{
    const qsizetype bodySize = aBody.size();
    const qsizetype start = aOut.size();
    aOut.resize(start + kFrameHeadSize + bodySize);
    char* out = aOut.data() + start;
    qToLittleEndian<qint64>(kHeadSize + bodySize, out);
    writeHead(out + 8, aType, aBody.isNull() ? -1 : bodySize);
    if (bodySize > 0)
        std::memcpy(out + kFrameHeadSize, aBody.constData(), size_t(bodySize));
}

bool parse(const char* aData, qsizetype aSize, view& aView)
{
    if (aSize < kHeadSize || aData[0] != char(tunnelIOBlock::Packet)
        || std::memcmp(aData + 2, kPacketHead, sizeof(kPacketHead) - 1) != 0)
        return false;
    const quint32 length = qFromBigEndian<quint32>(aData + kHeadSize - 4);
    if (length == 0xFFFFFFFFu) {
        if (aSize != kHeadSize)
            return false;
        aView.bodySize = -1;
    } else {
        // Anything after the body is another property: the generic reader's business.
        if (qint64(length) != qint64(aSize) - kHeadSize)
            return false;
        aView.bodySize = qsizetype(length);
    }
    aView.type = qint8(aData[1]);
    aView.bodyOffset = kHeadSize;
    return true;
}

}

QString hexDump(const QByteArray& aData)
{
    static const char digits[] = "0123456789abcdef";
    const qsizetype n = aData.size();
    QString dump;
    if (n == 0)
        return dump;
    dump.reserve(int((n + 15) / 16) * 76);

    for (qsizetype offset = 0; offset < n; offset += 16) {
        dump += QStringLiteral("%1").arg(qulonglong(offset), 4, 16, QLatin1Char('0'));
        dump += QLatin1String("  ");
        for (qsizetype i = offset; i < offset + 16; ++i) {
            if (i < n) {
                // Bytes taken as unsigned: a plain char from 0x80 up is negative here.
                const unsigned char byte = static_cast<unsigned char>(aData.at(i));
                dump += QLatin1Char(digits[byte >> 4]);
                dump += QLatin1Char(digits[byte & 0x0f]);
                dump += QLatin1Char(' ');
            } else {
                dump += QLatin1String("   ");
            }
        }
        dump += QLatin1String("  ");
        for (qsizetype i = offset; i < offset + 16 && i < n; ++i) {
            const unsigned char byte = static_cast<unsigned char>(aData.at(i));
            dump += std::isprint(byte) ? QLatin1Char(char(byte)) : QLatin1Char('.');
        }
        dump += QLatin1Char('\n');
    }
    return dump;
}
