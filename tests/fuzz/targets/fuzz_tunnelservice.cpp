// The tunnel service's answers as the dynamic tunnel consumes them: the input is a script of
// events around one tunnel, three bytes each. The service answers any command in flight, in any
// order, with any response type and with its own or a foreign command id; the channel goes down
// and comes back; the tunnel's command timer fires; the WebSocket comes up (the tunnel's own
// reaction to that, without the TLS peer it would check first); the tunnel is stopped or
// restarted (unless stopping) with the same, a changed or another configuration; packets arrive
// from either side. Whatever happened, a last stop must end with the tunnel closed once the
// service has answered every command it holds.
// Its WebSocket connections go to loopback gateways that never complete the handshake: one
// hangs up at once, the other holds the connection.
//
// Event byte (modulo 10), then two argument bytes:
//   0 answer: which command held (first argument), response type and id (second)
//   1 channel down   2 channel up   3 command timer fires   4 WebSocket up
//   5 stop   6 restart (first argument picks the configuration)
//   7 packet from the service   8 packet from the WebSocket   9 status update

#include "dynamictunnel.h"
#include "fuzzcommon.h"
#include "tunnelcommandinterface.h"
#include "tunnelioblock.h"
#include "vpnsession.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <cstddef>
#include <cstdint>
#include <memory>

// The tunnel's test hook (a friend).
class tst_dynamicTunnel {
public:
    // What the tunnel does with its device once its WebSocket is up.
    static void webSocketUp(dynamicTunnel& aTunnel)
    {
        const int state = aTunnel.getState();
        if (state != tunnel::Opening && state != tunnel::Reopening)
            return;
        if (aTunnel.enforceDeferredStop())
            return;
        if (aTunnel.mTunState == 0) {
            if (!aTunnel.mTunBusy)
                aTunnel.openTunDevice();
        } else if (aTunnel.mTunState == 2) {
            const bool changed = !aTunnel.mPendingConfig.mEntry.isEmpty() && !(aTunnel.mPendingConfig == aTunnel.mDynamicConfig);
            if (changed) {
                aTunnel.startReconfiguration();
            } else {
                aTunnel.setState(tunnel::Opened);
                emit aTunnel.stateChanged();
            }
        }
    }
    static bool commandTimerRunning(dynamicTunnel& aTunnel) { return aTunnel.mTunCommandTimer->isActive(); }
    static void commandTimeout(dynamicTunnel& aTunnel) { aTunnel.onTunCommandTimeout(); }
    static void packetFromWebSocket(dynamicTunnel& aTunnel, const QByteArray& aPacket) { aTunnel.onReceivedPktFromWS(aPacket); }
};

namespace {

// The channel as the tunnel sees it: commands are kept until the script answers them; a lost
// link drops them all, as the real channel does.
class scriptedChannel : public tunnelCommandInterface {
public:
    struct pending {
        uint id;
        QPointer<QObject> callbackObject;
        QByteArray callbackMethod;
    };

    uint executeCommand(tunnelCommand* aCommand, QObject* aCallbackObject, const char* aCallbackMethod) override
    {
        delete aCommand;
        // While the link is down the real channel queues the command for the next link.
        const uint id = mNextId++;
        mPending.append({id, aCallbackObject, aCallbackMethod});
        return id;
    }
    void putPacketToSend(const QByteArray& aPktBody) override { (void)aPktBody.size(); }
    bool isLinkUp() override { return mLinkUp; }

    // The service answers the command at aWhich (modulo the number held) with the response
    // type and id aHow picks. Like the real channel, a response goes to the command its id
    // names: one for an id that is not held, or without a numeric id, is dropped.
    void answer(int aWhich, int aHow)
    {
        if (mPending.isEmpty() || !mLinkUp)
            return;
        const uint chosen = mPending.at(aWhich % mPending.size()).id;
        static const tunnelResponse::ResponseType types[] = {tunnelResponse::Ok, tunnelResponse::Failed,
                                                             tunnelResponse::Unknown, tunnelResponse::ResponseType(0x7f)};
        const tunnelResponse::ResponseType type = types[aHow & 3];
        uint id = chosen;
        switch ((aHow >> 2) & 3) {
        case 0:
        case 1:
            break;
        case 2:
            id = chosen + 1 + uint(aHow >> 4);
            break;
        default:
            return;
        }
        for (int i = 0; i < mPending.size(); ++i) {
            if (mPending.at(i).id != id)
                continue;
            const pending entry = mPending.takeAt(i);
            auto* response = new tunnelResponse(type);
            response->setProperty(QStringLiteral("CommandId"), QVariant::fromValue<uint>(id));
            if (!entry.callbackObject
                || !QMetaObject::invokeMethod(entry.callbackObject, entry.callbackMethod.constData(),
                                              Qt::DirectConnection, Q_ARG(tunnelResponse*, response)))
                delete response;
            return;
        }
    }
    // Answers the oldest command held with its own id and success; false when none is held.
    bool answerAllOk()
    {
        if (mPending.isEmpty() || !mLinkUp)
            return false;
        answer(0, 0);
        return true;
    }
    void linkDown()
    {
        mLinkUp = false;
        mPending.clear();
        mNextId = 0;
        emit tunnelServiceLinkDown();
    }
    void linkUp()
    {
        if (mLinkUp)
            return;
        mLinkUp = true;
        emit tunnelServiceLinkUp();
    }

private:
    QList<pending> mPending;
    uint mNextId = 0;
    bool mLinkUp = true;
};

// The gateways the tunnel's WebSocket goes to: one hangs up at once, one takes the connection
// and never answers the handshake (the connections of one input are dropped after it).
QTcpServer* gatewayServer(bool aSilent)
{
    static auto make = [](bool aHold) {
        auto* s = new QTcpServer;
        if (!s->listen(QHostAddress::LocalHost, 0))
            qFatal("cannot listen on loopback");
        QObject::connect(s, &QTcpServer::newConnection, s, [s, aHold] {
            // Taken connections stay children of the server until dropHeldConnections().
            while (QTcpSocket* socket = s->nextPendingConnection()) {
                if (!aHold)
                    socket->abort();
            }
        });
        return s;
    };
    static QTcpServer* hangUp = make(false);
    static QTcpServer* silent = make(true);
    return aSilent ? silent : hangUp;
}

void dropHeldConnections()
{
    for (bool silent : {true, false}) {
        QTcpServer* server = gatewayServer(silent);
        while (server->hasPendingConnections())
            delete server->nextPendingConnection();
        for (QTcpSocket* socket : server->findChildren<QTcpSocket*>())
            delete socket;
    }
}

QJsonObject entry(int aVariant)
{
    QJsonObject e{{"ClientAddress", "198.18.0.2"},
                  {"Netmask", "255.255.255.0"},
                  {"GatewayAddress", "198.18.0.1"},
                  {"RemoteURI", QStringLiteral("wss://127.0.0.1:%1/tunnel").arg(gatewayServer(aVariant % 4 != 3)->serverPort())},
                  {"MTU", 1400},
                  {"DNSs", QJsonArray{"198.18.0.1", "fd00::1"}},
                  {"Subnets", QJsonArray{QJsonObject{{"Network", "198.19.0.0"}, {"Netmask", "255.255.0.0"}}}},
                  {"DomainName", "vpn.test"},
                  {"SearchDomains", QJsonArray{"a.test", "b.test"}}};
    switch (aVariant % 4) {
    case 1:
        e.insert("MTU", 1300);
        break;
    case 2:
        e.insert("ClientAddress", "fd00::2");
        e.insert("Subnets", QJsonArray{QJsonObject{{"Network", "fd01::"}, {"Netmask", "ffff::"}}, "junk"});
        break;
    case 3:
        e.insert("DNSs", QJsonArray{});
        e.insert("MTU", "big");
        break;
    default:
        break;
    }
    return e;
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize)
{
    fuzzcommon::application();
    gatewayServer(false);
    {
        scriptedChannel channel;
        vpnSession session(&channel);
        QSslConfiguration configuration;
        dynamicTunnelConfig config(entry(0));
        QPointer<dynamicTunnel> subject = new dynamicTunnel(configuration, config, {}, &channel, &session);
        subject->setOperationsTimeout(600000);
        subject->setConnectionTimeout(600000);
        // Opening: its WebSocket is on its way to a gateway that does not answer yet.
        subject->start();
        QNetworkCookie cookie("nginxauth", "0123456789abcdef");

        for (size_t at = 0; at + 3 <= aSize && at < 3 * 64; at += 3) {
            if (!subject)
                break;
            const int first = aData[at + 1];
            const int second = aData[at + 2];
            switch (aData[at] % 10) {
            case 0: channel.answer(first, second); break;
            case 1: channel.linkDown(); break;
            case 2: channel.linkUp(); break;
            case 3:
                if (tst_dynamicTunnel::commandTimerRunning(*subject))
                    tst_dynamicTunnel::commandTimeout(*subject);
                break;
            case 4: tst_dynamicTunnel::webSocketUp(*subject); break;
            case 5: subject->stop(); break;
            case 6: {
                // The session restarts the tunnels of its set; a stopping one is on its way out.
                if (subject->getState() == tunnel::Closing || subject->getState() == tunnel::Closed)
                    break;
                dynamicTunnelConfig fresh(entry(first));
                subject->restart(cookie, fresh);
                break;
            }
            case 7: emit channel.receivedPacket(QByteArray(first % 64, char(second))); break;
            case 8: tst_dynamicTunnel::packetFromWebSocket(*subject, QByteArray(first % 64, char(second))); break;
            case 9:
                subject->updateStatus();
                (void)subject->getStatusText();
                break;
            }
            if (second & 0x80)
                QCoreApplication::processEvents();
        }
        // A stop always ends: once the service is back and has answered every command it
        // holds, the tunnel is closed.
        if (subject)
            subject->stop();
        channel.linkUp();
        for (int round = 0; subject && round < 16 && subject->getState() != tunnel::Closed; ++round) {
            while (channel.answerAllOk()) {
            }
            QCoreApplication::processEvents();
        }
        if (subject && subject->getState() != tunnel::Closed)
            __builtin_trap();
        delete subject.data();
        fuzzcommon::settle();
        dropHeldConnections();
    }
    fuzzcommon::settle();
    return 0;
}
