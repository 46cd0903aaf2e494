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

    QList<tunnelIOBlock*> mSendQueue;
    QByteArray mSendBuffer;
    qint64 mBytesToWrite = 0;
    qint64 mWriteOffset = 0;

    quint32 mNextCommandId = 0;

    qint64 mBytesMissing = 0;
    QByteArray mReceiveBuffer;
    qint64 mReceivedBytes = 0;

    int mLastSocketError = -1;
    // A connected peer that failed the credentials check; it is dropped on the next turn of the
    // event loop and nothing it sends is read.
    bool mPeerRefused = false;

    QMap<unsigned int, std::pair<QObject*, QByteArray> > mCallbacks;
};
