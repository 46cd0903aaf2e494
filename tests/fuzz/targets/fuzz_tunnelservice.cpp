// The tunnel service's answers as the dynamic tunnel consumes them: the input is a script of
// events around one tunnel, three bytes each. The service answers any command in flight, in any
// order, with any response type and with its own or a foreign command id; the channel goes down
// and comes back; the tunnel's command timer fires; the WebSocket comes up (the tunnel's own
// reaction to that, without the TLS peer it would check first); the tunnel is stopped or
// restarted with the same, a changed or another configuration; packets arrive from either side.
// Its WebSocket connections go to a loopback port that hangs up at once.
//
// Event byte (modulo 10), then two argument bytes:
//   0 answer: which command in flight (first argument), response type and id (second)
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
    static void setOpening(dynamicTunnel& aTunnel) { aTunnel.setState(tunnel::Opening); }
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
        const uint id = mNextId++;
        if (mLinkUp)
            mPending.append({id, aCallbackObject, aCallbackMethod});
        return id;
    }
    void putPacketToSend(const QByteArray& aPktBody) override { (void)aPktBody.size(); }
    bool isLinkUp() override { return mLinkUp; }

    void answer(int aWhich, int aHow)
    {
        if (mPending.isEmpty())
            return;
        const pending entry = mPending.takeAt(aWhich % mPending.size());
        static const tunnelResponse::ResponseType types[] = {tunnelResponse::Ok, tunnelResponse::Failed,
                                                             tunnelResponse::Unknown, tunnelResponse::ResponseType(0x7f)};
        auto* response = new tunnelResponse(types[aHow & 3]);
        switch ((aHow >> 2) & 3) {
        case 0:
        case 1:
            response->setProperty(QStringLiteral("CommandId"), QVariant::fromValue<uint>(entry.id));
            break;
        case 2:
            response->setProperty(QStringLiteral("CommandId"), QVariant::fromValue<uint>(entry.id + 1 + uint(aHow >> 4)));
            break;
        default:
            // No id at all, or one of another type.
            if (aHow & 16)
                response->setProperty(QStringLiteral("CommandId"), QStringLiteral("x"));
            break;
        }
        if (!entry.callbackObject) {
            delete response;
            return;
        }
        QMetaObject::invokeMethod(entry.callbackObject, entry.callbackMethod.constData(), Qt::DirectConnection,
                                  Q_ARG(tunnelResponse*, response));
    }
    void linkDown()
    {
        mLinkUp = false;
        mPending.clear();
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

QTcpServer* hangUpServer()
{
    static QTcpServer* instance = [] {
        auto* s = new QTcpServer;
        if (!s->listen(QHostAddress::LocalHost, 0))
            qFatal("cannot listen on loopback");
        QObject::connect(s, &QTcpServer::newConnection, s, [s] {
            while (QTcpSocket* socket = s->nextPendingConnection()) {
                socket->abort();
                socket->deleteLater();
            }
        });
        return s;
    }();
    return instance;
}

QJsonObject entry(int aVariant)
{
    QJsonObject e{{"ClientAddress", "198.18.0.2"},
                  {"Netmask", "255.255.255.0"},
                  {"GatewayAddress", "198.18.0.1"},
                  {"RemoteURI", QStringLiteral("wss://127.0.0.1:%1/tunnel").arg(hangUpServer()->serverPort())},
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
    hangUpServer();
    {
        scriptedChannel channel;
        vpnSession session(&channel);
        QSslConfiguration configuration;
        dynamicTunnelConfig config(entry(0));
        QPointer<dynamicTunnel> subject = new dynamicTunnel(configuration, config, {}, &channel, &session);
        subject->setOperationsTimeout(600000);
        subject->setConnectionTimeout(600000);
        tst_dynamicTunnel::setOpening(*subject);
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
        if (subject)
            subject->stop();
        QCoreApplication::processEvents();
        delete subject.data();
        fuzzcommon::settle();
    }
    fuzzcommon::settle();
    return 0;
}
