// The tunnel-service channel's stream reader: the input is everything the service sends on one
// connection (length-prefixed frames, split anywhere), played by this program on the channel's
// real local socket. Must run where /tmp is private (the fuzz run uses tests/tools/nsrun).
// The first input byte picks where the bytes are cut into two writes.

#include "fuzzcommon.h"
#include "tunnelcommandinterfacereal.h"
#include "tunnelioblock.h"

#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <cstddef>
#include <cstdint>
#include <memory>

class responseTaker : public QObject {
    Q_OBJECT
public slots:
    void onResponse(tunnelResponse* aResponse)
    {
        (void)aResponse->getTypeString();
        delete aResponse;
    }
};

namespace {

QLocalServer* server()
{
    static QLocalServer* instance = [] {
        auto* s = new QLocalServer;
        const QString name = QString::fromLatin1(tunnelCommandInterfaceReal::kServiceSocketName);
        QLocalServer::removeServer(name);
        if (!s->listen(name))
            qFatal("cannot listen on the service socket");
        return s;
    }();
    return instance;
}

template <typename Condition>
bool spin(Condition aCondition, int aMs = 2000)
{
    QElapsedTimer timer;
    timer.start();
    while (!aCondition()) {
        if (timer.elapsed() > aMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize)
{
    fuzzcommon::application();
    if (aSize < 1)
        return 0;
    QLocalServer* listener = server();
    bool up = false;
    bool down = false;
    responseTaker taker;
    {
        tunnelCommandInterfaceReal channel;
        QObject::connect(&channel, &tunnelCommandInterface::tunnelServiceLinkUp, [&] { up = true; });
        QObject::connect(&channel, &tunnelCommandInterface::tunnelServiceLinkDown, [&] { down = true; });
        QObject::connect(&channel, &tunnelCommandInterface::receivedPacket, [](const QByteArray& aPacket) { (void)aPacket.size(); });
        channel.open();
        if (!spin([&] { return listener->hasPendingConnections(); }))
            qFatal("the channel did not connect");
        std::unique_ptr<QLocalSocket> peer(listener->nextPendingConnection());
        if (!spin([&] { return up; }))
            qFatal("the channel did not come up");
        // Two commands in flight, so that responses with ids 0 and 1 have somewhere to go.
        channel.executeCommand(new tunnelCommand(tunnelCommand::OpenTun), &taker, "onResponse");
        channel.executeCommand(new tunnelCommand(tunnelCommand::GetConfigInfo), &taker, "onResponse");

        const char* bytes = reinterpret_cast<const char*>(aData) + 1;
        const qint64 length = qint64(aSize) - 1;
        const qint64 cut = length ? qint64(aData[0]) % (length + 1) : 0;
        peer->write(bytes, cut);
        peer->flush();
        spin([&] { return peer->bytesToWrite() == 0; });
        QCoreApplication::processEvents();
        peer->write(bytes + cut, length - cut);
        peer->flush();
        spin([&] { return peer->bytesToWrite() == 0; });
        peer->disconnectFromServer();
        // Everything sent before the end of the stream is read before the loss is reported.
        if (!spin([&] { return down; }, 5000))
            qFatal("the channel did not notice the end of the stream");
        channel.close();
    }
    fuzzcommon::settle();
    return 0;
}

#include "fuzz_channelstream.moc"
