#pragma once

#include <QByteArray>
#include <QObject>

class tunnelCommand;

// The client's channel to the privileged tunnel service, as the session driver, the session and
// the tunnels see it. Commands and packets handed over by pointer become the channel's.
class tunnelCommandInterface : public QObject {
    Q_OBJECT
public:
    explicit tunnelCommandInterface(QObject* aParent = nullptr);
    ~tunnelCommandInterface() override;

    // Queues the command under a fresh "CommandId" and returns that id. The response is handed,
    // as its one argument of type tunnelResponse*, to the invokable method named
    // aCallbackMethod (a bare name such as "interfaceOpened") of aCallbackObject, which then owns
    // it. Nothing is called when the link is lost first or the object is destroyed first.
    virtual uint executeCommand(tunnelCommand* aCommand, QObject* aCallbackObject, const char* aCallbackMethod) = 0;

    // Queues one IP packet for the service's TUN device.
    virtual void putPacketToSend(const QByteArray& aPktBody) = 0;

    // True while the channel is connected to the service.
    virtual bool isLinkUp() = 0;

signals:
    void tunnelServiceLinkUp();
    void tunnelServiceLinkDown();
    // Every packet from the service, whichever device it came from.
    void receivedPacket(QByteArray aPktBody);
};
