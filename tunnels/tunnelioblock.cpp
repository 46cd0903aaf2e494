#include "tunnelioblock.h"

#include <QBuffer>
#include <QDataStream>
#include <QtEndian>

#include <cctype>

namespace {

// Qt's reader reserves room for a list's whole count before it reads a single element, so a
// damaged count of four bytes could ask for many gigabytes, and nested values recurse without
// bound. Before a value is read, this walk follows the encodings of the values the channel can
// carry and checks that every count is backed by bytes of the block and that nesting stays
// shallow.
class valueWalk {
public:
    enum result { fits, unknown, refused };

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
            return unknown;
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

bool putIOBlockToDataStream(QDataStream& aStream, tunnelIOBlock* aBlock)
{
    aStream << static_cast<qint8>(aBlock->mBlockClass) << aBlock->mType;
    for (auto it = aBlock->mProperties.constBegin(); it != aBlock->mProperties.constEnd(); ++it)
        aStream << it.key() << it.value();
    return true;
}

tunnelIOBlock* getIOBlockFromDataStream(QDataStream& aStream)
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
