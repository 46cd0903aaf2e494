#pragma once

#include "tunnelcommandinterface.h"

#include <QByteArray>
#include <QList>
#include <QLocalSocket>
#include <QMap>
#include <QTimer>
#include <utility>

class tunnelIOBlock;

// The channel over the local socket of the tunnel service: connects, reconnects every 1000 ms
// after a failure or loss, frames and queues outgoing blocks, splits the incoming stream into
// blocks, routes each response to the sender's callback and hands every packet to listeners.
class tunnelCommandInterfaceReal : public tunnelCommandInterface {
    Q_OBJECT
public:
    tunnelCommandInterfaceReal();
    ~tunnelCommandInterfaceReal() override;

    // Starts connecting and returns; the outcome (tunnelServiceLinkUp or tunnelServiceLinkDown)
    // may be signalled before the call returns, so connect to the link signals first.
    void open();
    // Stops reconnecting and disconnects without signalling tunnelServiceLinkDown.
    void close();

    uint executeCommand(tunnelCommand* aCommand, QObject* aCallbackObject, const char* aCallbackMethod) override;
    void putPacketToSend(const QByteArray& aPktBody) override;
    bool isLinkUp() override;

    // The service's socket; fixed, the service listens nowhere else.
    static const char* const kServiceSocketName;
    // Largest encoded block accepted from the service. Packets are at most 64 KiB, so anything
    // far above means the stream is out of step or the peer is broken.
    static constexpr qint64 kMaxFrameLength = 1024 * 1024;
    static constexpr int kReconnectIntervalMs = 1000;
    // Frames queued together are written to the socket in one call, up to about this size.
    static constexpr qsizetype kSendBatchBytes = 64 * 1024;

signals:
    void flushSendQueue();

private slots:
    void onFlushSendQueue();
    void onCallbackObjectDestroyed(QObject* aObjectDestroyed);
    void handleConnectedSocket();
    void handleDisconnectedSocket();
    void handleSocketError(QLocalSocket::LocalSocketError aError);
    void handleRead();
    void handleWrite(qint64 aBytesWritten);
    void handleReconnectTimeout();

private:
    bool isPeerAcceptable();
    void refusePeer();
    void dispatchBlock(tunnelIOBlock* aBlock);
    void restartReconnectTimer();

    QLocalSocket* mSocket;
    QTimer* mReconnectTimer;

    // A queued block: a command (owned), or a packet held only as its body, which is framed
    // by the packet codec without building a block.
    struct queuedBlock {
        tunnelIOBlock* block = nullptr;
        QByteArray packetBody;
    };
    void dropSendQueue();
    // Encodes queued blocks, as whole frames back to back, into the empty send buffer.
    void fillSendBuffer();
    // Decodes and dispatches one complete encoded block.
    void handleFrame(const char* aData, qsizetype aSize);

    QList<queuedBlock> mSendQueue;
    QByteArray mSendBuffer;
    qint64 mBytesToWrite = 0;
    qint64 mWriteOffset = 0;

    quint32 mNextCommandId = 0;

    // Bytes read from the socket and not yet taken as frames, from mReceiveOffset on.
    QByteArray mReceiveBuffer;
    qsizetype mReceiveOffset = 0;
    // Grows at every loss, so that a read pass notices that its buffer was reset under it.
    quint64 mReceiveGeneration = 0;

    int mLastSocketError = -1;
    // A connected peer that failed the credentials check; it is dropped on the next turn of the
    // event loop and nothing it sends is read.
    bool mPeerRefused = false;

    QMap<unsigned int, std::pair<QObject*, QByteArray> > mCallbacks;
};
