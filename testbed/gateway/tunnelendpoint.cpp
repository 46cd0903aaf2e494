/*
 * tunnelEndpointInit parses the endpoint's own arguments into file-wide options and may attach a
 * TUN device. tunnelEndpointAccept then wraps each handed-over TLS socket in a tunnelConnection,
 * chooses its scenario rule by request number and runs the opening handshake. Once open, a
 * connection decodes masked client frames from its buffer and passes each binary message to
 * handlePacket, which answers, forwards or echoes it. Packets read from the TUN device go to the
 * newest open connection, found through the shared gConnections list of guarded pointers. Traffic
 * counters go to a stats file in the record directory while the connection is open.
 */
#include "tunnelendpoint.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QList>
#include <QPointer>
#include <QSocketNotifier>
#include <QSslSocket>
#include <QTime>
#include <QTimer>
#include <QtEndian>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

// The stand-in gateway's WebSocket tunnel endpoint: RFC 6455 server side over the TLS socket the
// HTTPS side hands over. Every binary message is one IP packet. ICMP echo requests to the
// endpoint's inner address are answered here; other packets are echoed, dropped or only counted,
// or go to a TUN device of the endpoint's own. See TUNNEL.md.

namespace {

// Only Echo changes what handlePacket does; Sink and Count both just count the packet and drop it.
enum class packetMode { Sink, Echo, Count };

struct endpointOptions {
    packetMode mode = packetMode::Sink;
    QHostAddress innerAddress;   // null: the "GatewayAddress" of the advertised entry
    QString tunName;
    bool recordPackets = false;
};

// Set only by tunnelEndpointInit and read by every connection; a rule's "mode" can override the
// mode for one connection.
endpointOptions gOptions;
// -1 while no TUN device is attached; handlePacket forwards to the device only when this is 0 or
// more.
int gTunFd = -1;
QSocketNotifier* gTunNotifier = nullptr;

// Flushes each line, so the log order stays close to the order of events even when stderr is
// buffered.
void logLine(const QString& aText)
{
    fprintf(stderr, "%s tunnel: %s\n", qPrintable(QTime::currentTime().toString(QStringLiteral("hh:mm:ss.zzz"))),
            qPrintable(aText));
    fflush(stderr);
}

// One's-complement sum of big-endian 16-bit words. A trailing odd byte counts as the high byte of
// a zero-padded word, and aSum lets a caller start from a partial sum. Example: bytes 00 01 f2 03
// sum to 0xf204, and the result is 0x0dfb.
quint16 internetChecksum(const uchar* aData, int aLength, quint32 aSum = 0)
{
    for (int i = 0; i + 1 < aLength; i += 2)
        aSum += quint32(aData[i] << 8 | aData[i + 1]);
    if (aLength & 1)
        aSum += quint32(aData[aLength - 1] << 8);
    // Folds carries back in: 0x1fffe becomes 0xfffe + 1 = 0xffff.
    while (aSum >> 16)
        aSum = (aSum & 0xffff) + (aSum >> 16);
    return quint16(~aSum);
}

// The echo reply to an IPv4 ICMP echo request addressed to aInner; empty for any other packet.
QByteArray icmpEchoReply(const QByteArray& aPacket, const QHostAddress& aInner)
{
    // 28 bytes is the smallest IPv4 header (20) plus the 8-byte ICMP echo header; a null or IPv6
    // inner address never gets replies.
    if (aPacket.size() < 28 || aInner.protocol() != QAbstractSocket::IPv4Protocol)
        return QByteArray();
    const uchar* p = reinterpret_cast<const uchar*>(aPacket.constData());
    // The high nibble of byte 0 is the IP version, and byte 9 is the protocol, where 1 means ICMP.
    if ((p[0] >> 4) != 4 || p[9] != 1)
        return QByteArray();
    // The header length is given in 32-bit words, so 0x45 gives 20 bytes.
    const int headerLength = (p[0] & 0x0f) * 4;
    const int totalLength = qFromBigEndian<quint16>(p + 2);
    // The declared total length may be shorter than the message; trailing bytes are cut off below.
    if (headerLength < 20 || totalLength > aPacket.size() || totalLength < headerLength + 8)
        return QByteArray();
    // The destination address is at offset 16; ICMP type 8 with code 0 is an echo request.
    if (qFromBigEndian<quint32>(p + 16) != aInner.toIPv4Address() || p[headerLength] != 8 || p[headerLength + 1] != 0)
        return QByteArray();

    QByteArray reply = aPacket.left(totalLength);
    uchar* r = reinterpret_cast<uchar*>(reply.data());
    // Swaps source (offset 12) and destination (offset 16) and sets a fresh TTL of 64.
    memcpy(r + 12, p + 16, 4);
    memcpy(r + 16, p + 12, 4);
    r[8] = 64;
    // The checksum field lies inside the range it covers, so it must be zero while the sum is
    // computed.
    r[10] = r[11] = 0;
    qToBigEndian<quint16>(internetChecksum(r, headerLength), r + 10);
    uchar* icmp = r + headerLength;
    // Type 0 makes it an echo reply; identifier, sequence and payload stay as received, and the
    // ICMP checksum covers the whole ICMP message.
    icmp[0] = 0;
    icmp[2] = icmp[3] = 0;
    qToBigEndian<quint16>(internetChecksum(icmp, totalLength - headerLength), icmp + 2);
    return reply;
}

QByteArray headerValue(const QByteArray& aHead, const QByteArray& aName)
{
    const QList<QByteArray> lines = aHead.split('\n');
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const int colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().compare(aName, Qt::CaseInsensitive) == 0)
            return line.mid(colon + 1).trimmed();
    }
    return QByteArray();
}

QByteArray cookieValue(const QByteArray& aCookieHeader, const QByteArray& aName)
{
    for (const QByteArray& item : aCookieHeader.split(';')) {
        const QByteArray trimmed = item.trimmed();
        // Matching "name=" as a prefix keeps "nginxauth" from matching an item such as
        // "nginxauth2=..."; the first occurrence wins.
        if (trimmed.startsWith(aName + '='))
            return trimmed.mid(aName.size() + 1);
    }
    return QByteArray();
}

class tunnelConnection;
// Kept in order of acceptance; entries turn null when their connection is deleted, and
// currentConnection relies on the newest being last.
QList<QPointer<tunnelConnection>> gConnections;

class tunnelConnection : public QObject {
public:
    // The rule's "mode" overrides the global mode, and an absent or unknown value keeps it.
    tunnelConnection(QSslSocket* aSocket, const tunnelEndpointContext& aContext, const QJsonObject& aRule)
        : mSocket(aSocket), mContext(aContext), mRule(aRule), mNumber(aContext.requestNumber)
    {
        // Parenting the socket makes it die with this object; the QPointer also notices if it is
        // destroyed first.
        mSocket->setParent(this);
        mMode = gOptions.mode;
        const QString mode = aRule.value(QStringLiteral("mode")).toString();
        if (mode == QLatin1String("echo"))
            mMode = packetMode::Echo;
        else if (mode == QLatin1String("sink"))
            mMode = packetMode::Sink;
        else if (mode == QLatin1String("count"))
            mMode = packetMode::Count;
        mInner = gOptions.innerAddress;
        // Without --inner, the address comes from the advertised tunnel entry; if that is missing
        // too, mInner stays null and ICMP echo is never answered.
        if (mInner.isNull())
            mInner = QHostAddress(aContext.tunnelEntry.value(QStringLiteral("GatewayAddress")).toString());
        mIgnorePings = aRule.value(QStringLiteral("ignorePings")).toBool();
        connect(mSocket, &QSslSocket::readyRead, this, [this]() { onReadyRead(); });
        connect(mSocket, &QSslSocket::disconnected, this, [this]() { finish(QStringLiteral("disconnected")); });
        // The timer is only started in open(), so nothing is written before the handshake
        // completes.
        mStatsTimer.setInterval(200);
        connect(&mStatsTimer, &QTimer::timeout, this, [this]() { writeStats(); });
    }

    // writeStats does nothing once finish has cleared mOpen, so this only writes for a connection
    // deleted while still open.
    ~tunnelConnection() override { writeStats(); }

    bool isOpen() const { return mOpen && mSocket && mSocket->state() == QAbstractSocket::ConnectedState; }

    // Bytes after the blank line are frames the client sent before the reply; they are held back
    // and parsed once the connection is open.
    void handshake(const QByteArray& aRequest)
    {
        const int headEnd = aRequest.indexOf("\r\n\r\n");
        const QByteArray head = aRequest.left(headEnd + 4);
        const QByteArray extra = aRequest.mid(headEnd + 4);
        if (!mContext.recordDir.isEmpty()) {
            // Numbers are zero-padded to four digits: request 7 is recorded as tunnel-0007.req.
            QFile file(QStringLiteral("%1/tunnel-%2.req").arg(mContext.recordDir).arg(mNumber, 4, 10, QLatin1Char('0')));
            if (file.open(QIODevice::WriteOnly))
                file.write(aRequest);
        }
        if (!extra.isEmpty())
            logLine(QStringLiteral("#%1: %2 bytes followed the opening request before the reply").arg(mNumber).arg(extra.size()));

        const QByteArray cookie = cookieValue(headerValue(head, "Cookie"), "nginxauth");
        // The session is checked before the WebSocket headers, so a client without a live cookie
        // gets 403 even if its request is malformed; a context without a cookie check refuses
        // every upgrade.
        if (cookie.isEmpty() || !mContext.isValidCookie || !mContext.isValidCookie(cookie)) {
            logLine(QStringLiteral("#%1: no live session cookie, upgrade refused").arg(mNumber));
            const QByteArray body = "No valid session";
            mSocket->write("HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: "
                           + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
            mSocket->disconnectFromHost();
            return;
        }
        const QByteArray key = headerValue(head, "Sec-WebSocket-Key");
        // Only version 13 is accepted, and it must match exactly.
        if (key.isEmpty() || headerValue(head, "Sec-WebSocket-Version") != "13") {
            logLine(QStringLiteral("#%1: not a version 13 opening request").arg(mNumber));
            mSocket->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            mSocket->disconnectFromHost();
            return;
        }
        // The accept key follows RFC 6455: SHA-1 of the client key plus the fixed suffix, in
        // base64. wrongAcceptKey hashes the key alone so that the client's check fails.
        QByteArray accept =
            QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1).toBase64();
        if (mRule.value(QStringLiteral("wrongAcceptKey")).toBool())
            accept = QCryptographicHash::hash(key, QCryptographicHash::Sha1).toBase64();
        QByteArray reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Accept: "
                           + accept + "\r\n\r\n";
        // Each sendOnOpen entry is base64 for one packet, sent as a binary frame in the same write
        // as the 101 reply.
        for (const QJsonValue& packet : mRule.value(QStringLiteral("sendOnOpen")).toArray())
            reply += frame(2, QByteArray::fromBase64(packet.toString().toLatin1()));
        const int delay = mRule.value(QStringLiteral("delayOpenMs")).toInt();
        // While the open is delayed, mOpen is false, so bytes that arrive only accumulate in
        // mBuffer.
        if (delay > 0)
            QTimer::singleShot(delay, this, [this, reply, extra]() { open(reply, extra); });
        else
            open(reply, extra);
    }

    void open(const QByteArray& aReply, const QByteArray& aExtra)
    {
        // The client may have gone while the open was delayed.
        if (!mSocket || mSocket->state() != QAbstractSocket::ConnectedState)
            return;
        mSocket->write(aReply);
        mOpen = true;
        logLine(QStringLiteral("#%1: WebSocket open").arg(mNumber));
        mStatsTimer.start();

        if (mRule.contains(QStringLiteral("closeAfterMs"))) {
            // closeCode defaults to 1000 when the rule gives none.
            const int code = mRule.value(QStringLiteral("closeCode")).toInt(1000);
            const QByteArray reason = mRule.value(QStringLiteral("closeReason")).toString().toUtf8();
            QTimer::singleShot(mRule.value(QStringLiteral("closeAfterMs")).toInt(), this, [this, code, reason]() {
                sendClose(quint16(code), reason);
            });
        }
        // Aborting sends no close frame, so the client sees the TCP connection drop without a
        // close handshake.
        if (mRule.contains(QStringLiteral("dropAfterMs")))
            QTimer::singleShot(mRule.value(QStringLiteral("dropAfterMs")).toInt(), this, [this]() {
                logLine(QStringLiteral("#%1: dropping the TCP connection").arg(mNumber));
                if (mSocket)
                    mSocket->abort();
            });
        // What the client sent behind its request (and meanwhile) comes first.
        mBuffer.prepend(aExtra);
        // Frames may already be waiting, and no further readyRead may come for them.
        if (!mBuffer.isEmpty())
            parseFrames();
    }

    void sendPacket(const QByteArray& aPacket)
    {
        // Nothing goes out after a close frame; the counters only count frames actually written.
        if (!isOpen() || mCloseSent)
            return;
        ++mPacketsSent;
        mBytesSent += quint64(aPacket.size());
        mSocket->write(frame(2, aPacket));
    }

private:
    // Server frames are single, final and unmasked. A 300-byte binary payload gets the header 82
    // 7e 01 2c; payloads of 65536 bytes or more use 127 and an 8-byte length.
    static QByteArray frame(int aOpcode, const QByteArray& aPayload)
    {
        QByteArray bytes;
        bytes.reserve(aPayload.size() + 10);
        bytes.append(char(0x80 | aOpcode));
        const qsizetype length = aPayload.size();
        if (length < 126) {
            bytes.append(char(length));
        } else if (length < 65536) {
            bytes.append(char(126));
            bytes.append(char(length >> 8));
            bytes.append(char(length & 0xff));
        } else {
            bytes.append(char(127));
            for (int shift = 56; shift >= 0; shift -= 8)
                bytes.append(char((quint64(length) >> shift) & 0xff));
        }
        bytes.append(aPayload);
        return bytes;
    }

    // The payload is the status code in big-endian order followed by the reason.
    void sendClose(quint16 aCode, const QByteArray& aReason)
    {
        if (!isOpen() || mCloseSent)
            return;
        logLine(QStringLiteral("#%1: closing with %2 %3").arg(mNumber).arg(aCode).arg(QString::fromUtf8(aReason)));
        QByteArray payload(2, 0);
        qToBigEndian<quint16>(aCode, payload.data());
        payload += aReason;
        mSocket->write(frame(8, payload));
        mCloseSent = true;
        // The client answers the close; a client that does not is cut off.
        QTimer::singleShot(3000, this, [this]() {
            if (mSocket)
                mSocket->abort();
        });
    }

    // Before the connection opens, bytes are only buffered; open() parses them later.
    void onReadyRead()
    {
        if (!mSocket)
            return;
        mBuffer.append(mSocket->readAll());
        if (mOpen)
            parseFrames();
    }

    // mPos marks how far mBuffer has been consumed; the loop stops at the first incomplete frame
    // and leaves it for the next read.
    void parseFrames()
    {
        const uchar* data = reinterpret_cast<const uchar*>(mBuffer.constData());
        const qsizetype size = mBuffer.size();
        while (mSocket) {
            if (size - mPos < 2)
                break;
            const uchar b0 = data[mPos];
            const uchar b1 = data[mPos + 1];
            qsizetype header = 2;
            quint64 length = b1 & 0x7f;
            // 126 announces a 16-bit length and 127 a 64-bit one, each following the two header
            // bytes.
            if (length == 126) {
                if (size - mPos < 4)
                    break;
                length = qFromBigEndian<quint16>(data + mPos + 2);
                header = 4;
            } else if (length == 127) {
                if (size - mPos < 10)
                    break;
                length = qFromBigEndian<quint64>(data + mPos + 2);
                header = 10;
            }
            const bool masked = b1 & 0x80;
            // Client frames must be masked. The 16 MiB limit is checked before waiting for the
            // payload, so a huge declared length is refused rather than buffered.
            if (!masked || length > 16 * 1024 * 1024) {
                protocolError(masked ? "frame too large" : "unmasked client frame");
                return;
            }
            // A frame is complete only with the header, the 4-byte mask and the whole payload.
            if (quint64(size - mPos) < quint64(header + 4) + length)
                break;
            const uchar* mask = data + mPos + header;
            QByteArray payload(reinterpret_cast<const char*>(mask + 4), qsizetype(length));
            char* out = payload.data();
            for (qsizetype i = 0; i < qsizetype(length); ++i)
                out[i] = char(out[i] ^ mask[i & 3]);
            mPos += header + 4 + qsizetype(length);
            handleFrame(b0 & 0x80, b0 & 0x0f, payload);
        }
        // A fully consumed buffer is cleared; otherwise the consumed prefix is only removed past
        // 64 KiB, to avoid moving data on every frame.
        if (mPos == mBuffer.size()) {
            mBuffer.clear();
            mPos = 0;
        } else if (mPos > 65536) {
            mBuffer.remove(0, mPos);
            mPos = 0;
        }
    }

    // Sends close code 1002 and drops all buffered input, so no further frame from that data is
    // handled.
    void protocolError(const char* aWhy)
    {
        logLine(QStringLiteral("#%1: protocol error: %2").arg(mNumber).arg(QLatin1String(aWhy)));
        sendClose(1002, QByteArray());
        mBuffer.clear();
        mPos = 0;
    }

    // Text messages are accepted but discarded; fragments are gathered and passed on only when the
    // first fragment was binary. Pong and unknown opcodes are ignored.
    void handleFrame(bool aFinal, int aOpcode, const QByteArray& aPayload)
    {
        switch (aOpcode) {
        case 0x0:
            mFragments += aPayload;
            if (aFinal && mFragmentOpcode == 2)
                handlePacket(mFragments);
            if (aFinal)
                mFragments.clear();
            break;
        case 0x1:
        case 0x2:
            if (aFinal) {
                if (aOpcode == 2)
                    handlePacket(aPayload);
            } else {
                mFragmentOpcode = aOpcode;
                mFragments = aPayload;
            }
            break;
        case 0x8: {
            // 1005 stands for a close frame that carried no status code.
            const quint16 code = aPayload.size() >= 2 ? qFromBigEndian<quint16>(aPayload.constData()) : 1005;
            logLine(QStringLiteral("#%1: client closed with %2 %3").arg(mNumber).arg(code).arg(QString::fromUtf8(aPayload.mid(2))));
            if (mRule.value(QStringLiteral("ignoreClose")).toBool()) {
                logLine(QStringLiteral("#%1: close left unanswered").arg(mNumber));
                break;
            }
            // Echoes only the status code back, then ends the TCP connection unless a close was
            // already sent.
            if (!mCloseSent) {
                mSocket->write(frame(8, aPayload.left(2)));
                mCloseSent = true;
            }
            mSocket->disconnectFromHost();
            break;
        }
        case 0x9:
            ++mPingsReceived;
            // A pong carries the ping's payload; no pong goes out after a close frame.
            if (mIgnorePings)
                logLine(QStringLiteral("#%1: ping left unanswered").arg(mNumber));
            else if (!mCloseSent)
                mSocket->write(frame(0xA, aPayload));
            break;
        default:
            break;
        }
    }

    // Order matters: the packet is recorded, then ICMP echo to the inner address is answered, even
    // in Sink mode. Otherwise it goes to the TUN device when one is attached, which takes
    // precedence over Echo mode.
    void handlePacket(const QByteArray& aPacket)
    {
        ++mPacketsReceived;
        mBytesReceived += quint64(aPacket.size());
        // One hex line per packet is appended, so the file grows across the connection's life.
        if (gOptions.recordPackets && !mContext.recordDir.isEmpty()) {
            QFile file(QStringLiteral("%1/tunnel-%2.pkts").arg(mContext.recordDir).arg(mNumber, 4, 10, QLatin1Char('0')));
            if (file.open(QIODevice::Append))
                file.write(aPacket.toHex() + '\n');
        }
        const QByteArray reply = icmpEchoReply(aPacket, mInner);
        if (!reply.isEmpty()) {
            sendPacket(reply);
            return;
        }
        if (gTunFd >= 0) {
            // EAGAIN on the non-blocking device means the packet is dropped without a log line.
            if (::write(gTunFd, aPacket.constData(), size_t(aPacket.size())) < 0 && errno != EAGAIN)
                logLine(QStringLiteral("write to TUN device failed: %1").arg(QString::fromLocal8Bit(strerror(errno))));
            return;
        }
        if (mMode == packetMode::Echo)
            sendPacket(aPacket);
    }

    // Identical text is skipped, so the 200 ms timer only rewrites the file when a counter
    // changed; Truncate leaves the latest values only.
    void writeStats()
    {
        if (mContext.recordDir.isEmpty() || !mOpen)
            return;
        const QByteArray text = "packetsReceived=" + QByteArray::number(mPacketsReceived) + "\nbytesReceived="
                                + QByteArray::number(mBytesReceived) + "\npacketsSent=" + QByteArray::number(mPacketsSent)
                                + "\nbytesSent=" + QByteArray::number(mBytesSent)
                                + "\npingsReceived=" + QByteArray::number(mPingsReceived) + "\n";
        if (text == mLastStats)
            return;
        mLastStats = text;
        QFile file(QStringLiteral("%1/tunnel-%2.stats").arg(mContext.recordDir).arg(mNumber, 4, 10, QLatin1Char('0')));
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(text);
    }

    // Runs once, on disconnect. Clearing mOpen stops TUN traffic from choosing this connection;
    // deleteLater also deletes the child socket.
    void finish(const QString& aWhy)
    {
        if (mFinished)
            return;
        mFinished = true;
        mStatsTimer.stop();
        logLine(QStringLiteral("#%1: %2 (received %3 packets, %4 bytes; sent %5 packets, %6 bytes)")
                    .arg(mNumber)
                    .arg(aWhy)
                    .arg(mPacketsReceived)
                    .arg(mBytesReceived)
                    .arg(mPacketsSent)
                    .arg(mBytesSent));
        writeStats();
        mOpen = false;
        deleteLater();
    }

    QPointer<QSslSocket> mSocket;
    tunnelEndpointContext mContext;
    QJsonObject mRule;
    int mNumber;
    packetMode mMode;
    QHostAddress mInner;
    bool mIgnorePings = false;
    bool mOpen = false;
    bool mCloseSent = false;
    bool mFinished = false;
    QByteArray mBuffer;
    qsizetype mPos = 0;
    QByteArray mFragments;
    int mFragmentOpcode = 0;
    quint64 mPacketsReceived = 0;
    quint64 mBytesReceived = 0;
    quint64 mPacketsSent = 0;
    quint64 mBytesSent = 0;
    quint64 mPingsReceived = 0;
    QTimer mStatsTimer;
    QByteArray mLastStats;
};

// The connection that packets from the TUN device go to: the newest one that is open.
tunnelConnection* currentConnection()
{
    // Scans from the newest entry; deleted connections show up as null and are skipped.
    for (int i = gConnections.size() - 1; i >= 0; --i) {
        tunnelConnection* connection = gConnections.at(i).data();
        if (connection && connection->isOpen())
            return connection;
    }
    return nullptr;
}

// Each read returns one packet, and the static buffer fits any packet up to 64 KiB. At most 256
// reads per notification keep a busy device from starving the event loop. With no open connection,
// packets are dropped.
void readTun()
{
    static char buffer[65536];
    // Drain what the device holds in one go; each read is one packet.
    for (int i = 0; i < 256; ++i) {
        const ssize_t got = ::read(gTunFd, buffer, sizeof(buffer));
        // The non-blocking descriptor returns -1 once the device is empty.
        if (got <= 0)
            break;
        if (tunnelConnection* connection = currentConnection())
            connection->sendPacket(QByteArray(buffer, qsizetype(got)));
    }
}

bool openTun(const QString& aName, QString* aError)
{
    // The device is non-blocking so that readTun and handlePacket never stall the event loop.
    const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *aError = QStringLiteral("cannot open /dev/net/tun: %1").arg(QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    struct ifreq request;
    memset(&request, 0, sizeof(request));
    // IFF_NO_PI makes each read and write a bare IP packet with no packet-information prefix.
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    const QByteArray name = aName.toLocal8Bit();
    // The name must leave room for the terminating NUL that the memset supplies.
    if (name.size() >= IFNAMSIZ) {
        ::close(fd);
        *aError = QStringLiteral("TUN device name too long");
        return false;
    }
    memcpy(request.ifr_name, name.constData(), size_t(name.size()));
    if (::ioctl(fd, TUNSETIFF, &request) < 0) {
        *aError = QStringLiteral("TUNSETIFF %1 failed: %2").arg(aName, QString::fromLocal8Bit(strerror(errno)));
        ::close(fd);
        return false;
    }
    gTunFd = fd;
    // The notifier is never deleted and lives as long as the process.
    gTunNotifier = new QSocketNotifier(qintptr(fd), QSocketNotifier::Read);
    QObject::connect(gTunNotifier, &QSocketNotifier::activated, []() { readTun(); });
    // Logs the name written back by the ioctl, which is the device actually attached.
    logLine(QStringLiteral("attached to TUN device %1").arg(QString::fromLocal8Bit(request.ifr_name)));
    return true;
}

// The scenario's rule for the n-th tunnel connection: the first entry of "tunnel" whose
// "request" is n, or one without "request".
QJsonObject ruleFor(const QJsonObject& aScenario, int aNumber)
{
    // Without a matching rule the empty object is returned, and the connection uses only the
    // command-line defaults.
    for (const QJsonValue& value : aScenario.value(QStringLiteral("tunnel")).toArray()) {
        const QJsonObject rule = value.toObject();
        if (!rule.contains(QStringLiteral("request")) || rule.value(QStringLiteral("request")).toInt() == aNumber)
            return rule;
    }
    return QJsonObject();
}

} // namespace

// Later flags override earlier ones. A flag that needs a value but is the last word falls through
// to the unknown-argument error. ["--mode", "echo", "--tun", "tun0"] sets Echo and then opens
// tun0, and the device is only opened after every argument has been parsed.
bool tunnelEndpointInit(const QStringList& aArguments, QString* aError)
{
    for (int i = 0; i < aArguments.size(); ++i) {
        const QString& argument = aArguments.at(i);
        const bool hasValue = i + 1 < aArguments.size();
        if (argument == QLatin1String("--mode") && hasValue) {
            const QString mode = aArguments.at(++i);
            if (mode == QLatin1String("echo"))
                gOptions.mode = packetMode::Echo;
            else if (mode == QLatin1String("sink"))
                gOptions.mode = packetMode::Sink;
            else if (mode == QLatin1String("count"))
                gOptions.mode = packetMode::Count;
            else {
                *aError = QStringLiteral("tunnel endpoint: unknown mode %1").arg(mode);
                return false;
            }
        } else if (argument == QLatin1String("--inner") && hasValue) {
            if (!gOptions.innerAddress.setAddress(aArguments.at(++i))) {
                *aError = QStringLiteral("tunnel endpoint: --inner needs an address");
                return false;
            }
        } else if (argument == QLatin1String("--tun") && hasValue) {
            gOptions.tunName = aArguments.at(++i);
        } else if (argument == QLatin1String("--record-packets")) {
            gOptions.recordPackets = true;
        } else {
            *aError = QStringLiteral("tunnel endpoint: unknown argument %1").arg(argument);
            return false;
        }
    }
    if (!gOptions.tunName.isEmpty())
        return openTun(gOptions.tunName, aError);
    return true;
}

void tunnelEndpointAccept(QSslSocket* aSocket, const QByteArray& aRequest, const tunnelEndpointContext& aContext)
{
    auto* connection = new tunnelConnection(aSocket, aContext, ruleFor(aContext.scenario, aContext.requestNumber));
    // Drops entries whose connection has already deleted itself, so the list does not grow with
    // closed connections.
    gConnections.removeAll(QPointer<tunnelConnection>());
    gConnections.append(connection);
    // The connection deletes itself through finish() when its socket disconnects; nothing else
    // frees it.
    connection->handshake(aRequest);
}
