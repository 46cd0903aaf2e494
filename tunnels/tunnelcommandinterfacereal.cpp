#include "tunnelcommandinterfacereal.h"

#include "tunnelioblock.h"

#include <QDataStream>
#include <QDebug>
#include <QtEndian>

#include <cerrno>
#include <cstring>
#include <utility>

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

const char* const tunnelCommandInterfaceReal::kServiceSocketName = "/tmp/vodedorozozuve";

namespace {

// Stands for a refused peer in the last-error memory, so that a rogue service is reported
// once, like a repeated connection error, and not on every retry.
constexpr int kPeerRefusedError = -2;

constexpr int kLengthFieldSize = 8;

// Bytes taken from the socket per read; a frame larger than this is gathered over several.
constexpr qint64 kReadChunkBytes = 256 * 1024;

}

tunnelCommandInterfaceReal::tunnelCommandInterfaceReal()
    : tunnelCommandInterface(nullptr)
    , mSocket(new QLocalSocket(this))
    , mReconnectTimer(new QTimer(this))
{
    connect(mSocket, &QLocalSocket::connected, this, &tunnelCommandInterfaceReal::handleConnectedSocket);
    connect(mSocket, &QLocalSocket::errorOccurred, this, &tunnelCommandInterfaceReal::handleSocketError);

    qRegisterMetaType<tunnelCommand>("tunnelCommand");
    qRegisterMetaType<tunnelResponse>("tunnelResponse");
    qRegisterMetaType<tunnelCommand*>("tunnelCommand *");
    qRegisterMetaType<tunnelResponse*>("tunnelResponse *");

    mReconnectTimer->setSingleShot(true);
    connect(mReconnectTimer, &QTimer::timeout, this, &tunnelCommandInterfaceReal::handleReconnectTimeout);

    qDebug() << "Tunnel service command interface created";

    connect(this, &tunnelCommandInterfaceReal::flushSendQueue, this, &tunnelCommandInterfaceReal::onFlushSendQueue,
            Qt::DirectConnection);
}

tunnelCommandInterfaceReal::~tunnelCommandInterfaceReal()
{
    // The socket dies with this object; its last notifications must not reach half-destroyed state.
    mSocket->disconnect(this);
    mSocket->abort();
    dropSendQueue();
    qDebug() << "Tunnel service command interface destroyed";
}

void tunnelCommandInterfaceReal::open()
{
    connect(mSocket, &QLocalSocket::disconnected, this, &tunnelCommandInterfaceReal::handleDisconnectedSocket,
            Qt::UniqueConnection);
    mSocket->connectToServer(QString::fromLatin1(kServiceSocketName), QIODevice::ReadWrite);
}

void tunnelCommandInterfaceReal::close()
{
    mReconnectTimer->stop();
    disconnect(mSocket, &QLocalSocket::disconnected, this, &tunnelCommandInterfaceReal::handleDisconnectedSocket);
    if (mPeerRefused) {
        mPeerRefused = false;
        mSocket->abort();
    } else if (mSocket->state() == QLocalSocket::ConnectedState) {
        mSocket->disconnectFromServer();
    }
}

bool tunnelCommandInterfaceReal::isLinkUp()
{
    return mSocket->state() == QLocalSocket::ConnectedState && !mPeerRefused;
}

uint tunnelCommandInterfaceReal::executeCommand(tunnelCommand* aCommand, QObject* aCallbackObject,
                                                const char* aCallbackMethod)
{
    const uint id = mNextCommandId++;
    aCommand->setProperty(QStringLiteral("CommandId"), QVariant::fromValue<uint>(id));
    mSendQueue.append(queuedBlock{aCommand, QByteArray()});
    if (aCallbackObject) {
        connect(aCallbackObject, &QObject::destroyed, this, &tunnelCommandInterfaceReal::onCallbackObjectDestroyed,
                Qt::UniqueConnection);
    }
    mCallbacks.insert(id, std::make_pair(aCallbackObject, QByteArray(aCallbackMethod)));
    emit flushSendQueue();
    return id;
}

void tunnelCommandInterfaceReal::putPacketToSend(const QByteArray& aPktBody)
{
    // Only the body is kept (shared, not copied); the frame is written from it directly.
    mSendQueue.append(queuedBlock{nullptr, aPktBody});
    emit flushSendQueue();
}

void tunnelCommandInterfaceReal::onFlushSendQueue()
{
    handleWrite(0);
}

void tunnelCommandInterfaceReal::onCallbackObjectDestroyed(QObject* aObjectDestroyed)
{
    for (auto it = mCallbacks.begin(); it != mCallbacks.end();) {
        if (it->first == aObjectDestroyed)
            it = mCallbacks.erase(it);
        else
            ++it;
    }
}

bool tunnelCommandInterfaceReal::isPeerAcceptable()
{
    // The socket lives in world-writable /tmp: anyone could bind it first and receive every
    // decrypted packet. Only root (the real service) or ourselves may be at the other end.
    struct ucred credentials = {};
    socklen_t length = sizeof(credentials);
    const int fd = int(mSocket->socketDescriptor());
    if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0
        || length != sizeof(credentials)) {
        const int error = errno;
        if (mLastSocketError != kPeerRefusedError)
            qCritical().noquote() << QStringLiteral("Reading the credentials of the tunnel service peer with getsockopt failed (0x%1).")
                                          .arg(error, 0, 16);
        return false;
    }
    if (credentials.uid == 0 || credentials.uid == geteuid())
        return true;
    if (mLastSocketError != kPeerRefusedError)
        qCritical().noquote() << QStringLiteral("Tunnel service peer on local socket (pipe) runs as uid %1 (pid %2), "
                                                "neither root nor this user: disconnecting")
                                      .arg(credentials.uid)
                                      .arg(credentials.pid);
    return false;
}

void tunnelCommandInterfaceReal::refusePeer()
{
    mLastSocketError = kPeerRefusedError;
    mPeerRefused = true;
    // This was never a link, so its end is no loss: the queue and the ids stay as they are.
    disconnect(mSocket, &QLocalSocket::disconnected, this, &tunnelCommandInterfaceReal::handleDisconnectedSocket);
    // Dropped from the event loop, not from inside the socket's own connected notification.
    QTimer::singleShot(0, this, [this]() {
        if (!mPeerRefused)
            return;
        mSocket->abort();
        mPeerRefused = false;
        emit tunnelServiceLinkDown();
        restartReconnectTimer();
    });
}

void tunnelCommandInterfaceReal::handleConnectedSocket()
{
    if (!isPeerAcceptable()) {
        refusePeer();
        return;
    }
    emit tunnelServiceLinkUp();
    qDebug() << "Connected to local socket";
    handleWrite(0);
    mLastSocketError = -1;
    connect(mSocket, &QLocalSocket::bytesWritten, this, &tunnelCommandInterfaceReal::handleWrite, Qt::UniqueConnection);
    connect(mSocket, &QLocalSocket::readyRead, this, &tunnelCommandInterfaceReal::handleRead, Qt::UniqueConnection);
}

void tunnelCommandInterfaceReal::dropSendQueue()
{
    for (const queuedBlock& queued : std::as_const(mSendQueue))
        delete queued.block;
    mSendQueue.clear();
}

void tunnelCommandInterfaceReal::handleDisconnectedSocket()
{
    dropSendQueue();
    mSendBuffer.clear();
    mBytesToWrite = 0;
    mWriteOffset = 0;
    mReceiveBuffer.clear();
    mReceiveOffset = 0;
    ++mReceiveGeneration;
    mNextCommandId = 0;

    mCallbacks.clear();

    restartReconnectTimer();
    qDebug() << "Disconnect on command interface local socket (pipe)";
    emit tunnelServiceLinkDown();
}

void tunnelCommandInterfaceReal::handleSocketError(QLocalSocket::LocalSocketError aError)
{
    // The refused peer hanging up first changes nothing: the refusal reports the attempt.
    if (mPeerRefused)
        return;
    if (int(aError) != mLastSocketError) {
        QString errorName;
        QDebug(&errorName).nospace().noquote() << aError;
        qCritical().noquote().nospace() << "Error on command interface local socket (pipe) (" << errorName << ")";
        mLastSocketError = int(aError);
        mSocket->disconnectFromServer();
    }
    emit tunnelServiceLinkDown();
    restartReconnectTimer();
}

void tunnelCommandInterfaceReal::restartReconnectTimer()
{
    mReconnectTimer->stop();
    mReconnectTimer->start(kReconnectIntervalMs);
}

void tunnelCommandInterfaceReal::handleReconnectTimeout()
{
    // A socket still winding down reports its disconnection, which arms the timer again.
    if (mSocket->state() != QLocalSocket::UnconnectedState)
        return;
    open();
}

void tunnelCommandInterfaceReal::fillSendBuffer()
{
    mSendBuffer.resize(0);
    // Frames of packets queued together go out in one write; the batch ends at a size that
    // keeps the buffer small.
    while (!mSendQueue.isEmpty() && mSendBuffer.size() < kSendBatchBytes) {
        queuedBlock next = mSendQueue.takeFirst();
        if (!next.block) {
            tunnelPacketCodec::appendFrame(mSendBuffer, next.packetBody, tunnelPacket::NetPacket);
            continue;
        }
        QByteArray encoded;
        {
            QDataStream stream(&encoded, QIODevice::WriteOnly);
            putIOBlockToDataStream(stream, next.block);
        }
        delete next.block;
        char lengthField[kLengthFieldSize];
        qToLittleEndian<qint64>(encoded.size(), lengthField);
        mSendBuffer.append(lengthField, kLengthFieldSize);
        mSendBuffer.append(encoded);
    }
}

void tunnelCommandInterfaceReal::handleWrite(qint64 aBytesWritten)
{
    if (aBytesWritten == 0 && mBytesToWrite > 0)
        return;

    while (mSocket->state() == QLocalSocket::ConnectedState && !mPeerRefused
           && (mBytesToWrite > 0 || !mSendQueue.isEmpty())) {
        if (mBytesToWrite == 0) {
            fillSendBuffer();
            mBytesToWrite = mSendBuffer.size();
            mWriteOffset = 0;
        }

        const qint64 written = mSocket->write(mSendBuffer.constData() + mWriteOffset, mBytesToWrite);
        if (written < 0) {
            qCritical() << "Error while writing to local socket";
            return;
        }
        if (written == 0)
            return;
        mWriteOffset += written;
        mBytesToWrite -= written;
        if (mBytesToWrite > 0)
            return;
        // The allocation is kept for the next frames; it holds one batch at most.
        mSendBuffer.resize(0);
        mWriteOffset = 0;
    }
}

void tunnelCommandInterfaceReal::handleRead()
{
    const quint64 generation = mReceiveGeneration;
    while (mSocket->state() == QLocalSocket::ConnectedState && !mPeerRefused) {
        // What the socket holds is taken in one read (up to a bound that keeps the buffer
        // small); frames are then cut out of it.
        const qint64 available = qMin<qint64>(mSocket->bytesAvailable(), kReadChunkBytes);
        if (available > 0) {
            const qsizetype kept = mReceiveBuffer.size() - mReceiveOffset;
            if (mReceiveOffset > 0) {
                // Only the unfinished frame moves, once.
                if (kept > 0)
                    std::memmove(mReceiveBuffer.data(), mReceiveBuffer.constData() + mReceiveOffset, size_t(kept));
                mReceiveBuffer.resize(kept);
                mReceiveOffset = 0;
            }
            mReceiveBuffer.resize(kept + available);
            const qint64 got = mSocket->read(mReceiveBuffer.data() + kept, available);
            if (got < available)
                qCritical() << "Error occurred while reading block. Unable to read " << available << " from local socket (pipe)";
            // What did arrive belongs to the stream; keeping it keeps the frames in step.
            mReceiveBuffer.resize(kept + qMax<qint64>(got, 0));
            if (got <= 0)
                return;
        }

        // Every complete frame, in order. The buffer and the offset are read afresh after each
        // dispatch: a callback may end the connection, which resets them.
        for (;;) {
            const qsizetype left = mReceiveBuffer.size() - mReceiveOffset;
            if (left < kLengthFieldSize)
                break;
            const qint64 length = qFromLittleEndian<qint64>(mReceiveBuffer.constData() + mReceiveOffset);
            if (length < 0 || length > kMaxFrameLength) {
                // Out of step or a broken peer: nothing after this can be trusted to be a frame.
                qCritical().noquote() << QStringLiteral("Invalid block length %1 on command interface local socket "
                                                        "(pipe), dropping the connection")
                                              .arg(length);
                mSocket->abort();
                return;
            }
            if (left - kLengthFieldSize < length)
                break;
            const qsizetype frameStart = mReceiveOffset + kLengthFieldSize;
            mReceiveOffset = frameStart + qsizetype(length);
            if (length > 0)
                handleFrame(mReceiveBuffer.constData() + frameStart, qsizetype(length));
            if (generation != mReceiveGeneration || mSocket->state() != QLocalSocket::ConnectedState || mPeerRefused)
                return;
        }
        if (mReceiveOffset == mReceiveBuffer.size()) {
            // A large frame's room is given back; the usual room is kept for the next read.
            if (mReceiveBuffer.capacity() > 2 * kReadChunkBytes)
                mReceiveBuffer = QByteArray();
            else
                mReceiveBuffer.resize(0);
            mReceiveOffset = 0;
        }
        if (mSocket->bytesAvailable() <= 0)
            return;
    }
}

void tunnelCommandInterfaceReal::handleFrame(const char* aData, qsizetype aSize)
{
    tunnelPacketCodec::view packet;
    if (tunnelPacketCodec::parse(aData, aSize, packet)) {
        // The body gets a buffer of its own (the receive buffer is reused); no block is built.
        emit receivedPacket(packet.bodySize < 0 ? QByteArray()
                                                : QByteArray(aData + packet.bodyOffset, packet.bodySize));
        return;
    }
    tunnelIOBlock* block = nullptr;
    {
        // Decoded before anything is dispatched: a callback may reuse the receive buffer.
        const QByteArray frame = QByteArray::fromRawData(aData, aSize);
        QDataStream stream(frame);
        block = getIOBlockFromDataStreamGeneric(stream);
    }
    if (block)
        dispatchBlock(block);
}

void tunnelCommandInterfaceReal::dispatchBlock(tunnelIOBlock* aBlock)
{
    switch (aBlock->getIOBlockClass()) {
    case tunnelIOBlock::Response: {
        auto* response = static_cast<tunnelResponse*>(aBlock);
        const QVariant idValue = response->getProperty(QStringLiteral("CommandId"));
        bool numeric = false;
        const uint id = idValue.toUInt(&numeric);
        // Without an id of its own a response would complete whatever command has id 0.
        if (!idValue.isValid() || !numeric) {
            qWarning() << "Response from tunnel service without CommandId dropped";
            delete response;
            return;
        }
        const auto it = mCallbacks.find(id);
        if (it == mCallbacks.end()) {
            qWarning() << "Response from tunnel service for unknown CommandId" << id << "dropped";
            delete response;
            return;
        }
        // Taken out first: the callback may send the next command or tear its sender down.
        const std::pair<QObject*, QByteArray> callback = it.value();
        mCallbacks.erase(it);
        if (!callback.first
            || !QMetaObject::invokeMethod(callback.first, callback.second.constData(), Qt::AutoConnection,
                                          Q_ARG(tunnelResponse*, response))) {
            // Nobody took the response over.
            delete response;
        }
        return;
    }
    case tunnelIOBlock::Packet:
        emit receivedPacket(aBlock->getProperty(QStringLiteral("PacketBody")).toByteArray());
        delete aBlock;
        return;
    case tunnelIOBlock::Command:
    default:
        delete aBlock;
        return;
    }
}
