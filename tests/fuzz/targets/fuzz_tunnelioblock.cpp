// The tunnel-service block codec: one frame's bytes decoded into a block; a decoded block must
// encode into bytes that decode into the same block again.

#include "fuzzcommon.h"
#include "tunnelioblock.h"

#include <QDataStream>
#include <QIODevice>
#include <cstddef>
#include <cstdint>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize)
{
    fuzzcommon::application();
    const QByteArray frame = QByteArray::fromRawData(reinterpret_cast<const char*>(aData), int(aSize));
    QDataStream in(frame);
    std::unique_ptr<tunnelIOBlock> block(getIOBlockFromDataStream(in));
    if (!block)
        return 0;
    (void)block->getTypeString();
    if (block->getIOBlockClass() == tunnelIOBlock::Packet)
        (void)hexDump(block->getProperty(QStringLiteral("PacketBody")).toByteArray());

    QByteArray encoded;
    {
        QDataStream out(&encoded, QIODevice::WriteOnly);
        if (!putIOBlockToDataStream(out, block.get()))
            __builtin_trap();
    }
    QDataStream again(encoded);
    std::unique_ptr<tunnelIOBlock> copy(getIOBlockFromDataStream(again));
    if (!copy || copy->getIOBlockClass() != block->getIOBlockClass() || copy->getType() != block->getType())
        __builtin_trap();
    return 0;
}
