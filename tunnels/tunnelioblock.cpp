#include "tunnelioblock.h"

#include <QDataStream>

#include <cctype>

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
    // the fixed-size head of a key or value, so a damaged block still ends the loop.
    while (!aStream.atEnd()) {
        QString key;
        QVariant value;
        aStream >> key >> value;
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
