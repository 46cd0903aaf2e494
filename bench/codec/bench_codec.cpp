// Encode + decode rate of packet blocks on one core, done the way the channel does it: a new
// packet block, encoded behind an 8-byte length into a frame buffer, then read back from the
// frame's bytes into a new block whose body is taken out.
//
//   bench_codec [SECONDS_PER_SIZE]   (default 2)

#include "tunnelioblock.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDataStream>
#include <QElapsedTimer>
#include <QIODevice>
#include <QtEndian>
#include <cstdio>

namespace {

// Per-size totals: round trips done, time spent, and a checksum built from every decoded body so
// the decoding cannot be skipped.
struct result {
    qint64 packets = 0;
    qint64 nanoseconds = 0;
    qint64 checksum = 0;
};

// The body is built once. Round trips then run in batches of 1000 until budgetMs has passed. The
// clock is checked only between batches, so a run can last up to one batch past its budget.
result run(int packetSize, qint64 budgetMs)
{
    QByteArray body(packetSize, '\0');
    for (int i = 0; i < packetSize; ++i)
        body[i] = char(i * 7);
    const QString key = QStringLiteral("PacketBody");

    result r;
    QByteArray frame;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < budgetMs) {
        for (int batch = 0; batch < 1000; ++batch) {
            // The first body byte takes the low byte of the count (packet 300 gives 44), so each
            // decoded body differs.
            body[0] = char(r.packets);
            auto* packet = new tunnelPacket(tunnelPacket::NetPacket);
            packet->setProperty(key, QVariant(body));
            frame.clear();
            {
                QDataStream out(&frame, QIODevice::WriteOnly);
                // Eight zero bytes hold the length slot. Once the encoding is written, they are
                // overwritten with the little-endian size of what follows them.
                out.writeRawData("\0\0\0\0\0\0\0\0", 8);
                putIOBlockToDataStream(out, packet);
            }
            qToLittleEndian<qint64>(frame.size() - 8, frame.data());
            delete packet;

            const qint64 length = qFromLittleEndian<qint64>(frame.constData());
            // The encoded part is read in place from frame without a copy, and frame is not
            // touched until the next round trip.
            const QByteArray encoded = QByteArray::fromRawData(frame.constData() + 8, qsizetype(length));
            QDataStream in(encoded);
            tunnelIOBlock* block = getIOBlockFromDataStream(in);
            const QByteArray received = block->getProperty(key).toByteArray();
            // at(0) is valid because every size run here is at least 64 bytes.
            r.checksum += received.size() + quint8(received.at(0));
            delete block;
            ++r.packets;
        }
    }
    r.nanoseconds = clock.nsecsElapsed();
    return r;
}

}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // A missing, unparsable, zero or negative argument gives the default of 2 seconds.
    const double seconds = argc > 1 ? QByteArray(argv[1]).toDouble() : 2.0;
    const qint64 budgetMs = qint64((seconds > 0 ? seconds : 2.0) * 1000);

    std::printf("packet-block encode+decode, one core, %.1f s per size\n", budgetMs / 1000.0);
    for (int size : {64, 1400}) {
        // The 100 ms warm-up result is discarded.
        run(size, 100);  // warm-up
        const result r = run(size, budgetMs);
        // The MB/s figure counts packet body bytes only, not the frame or encoding overhead.
        const double perSecond = double(r.packets) * 1e9 / double(r.nanoseconds);
        std::printf("%5d B packets: %10.0f blocks/s  %8.1f MB/s of packet data  %6.0f ns/block  (check %lld)\n",
                    size, perSecond, perSecond * size / 1e6, double(r.nanoseconds) / double(r.packets),
                    static_cast<long long>(r.checksum % 1000));
    }
    return 0;
}
