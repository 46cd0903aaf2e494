// The stand-in service in TUN mode, driven through the real channel: a real TUN device is
// opened, configured from the command's parameters and relays packets both ways. Runs in a
// network namespace of its own (198.18.0.0/15 only).

#include "channeltestutil.h"
#include "testsupport.h"
#include "tunnelcommandinterfacereal.h"
#include "tunnelioblock.h"

#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QUdpSocket>
#include <QtEndian>
#include <QtTest>
#include <memory>
#include <sched.h>
#include <signal.h>

using testsupport::waitFor;

namespace {

// Returns only the standard output of ip with these arguments; callers test it with contains(), so
// text on standard error never counts as a match.
QString ipOutput(const QStringList& args)
{
    const auto r = testsupport::run(QStringLiteral("ip"), args);
    return QString::fromLocal8Bit(r.out);
}

// Internet checksum of an IPv4 header: big-endian 16-bit words are summed, carries are folded back
// in, and the result is inverted. The loop bound skips an odd last byte, which the 20-byte headers
// passed here never have.
quint16 checksum(const QByteArray& header)
{
    quint32 sum = 0;
    for (int i = 0; i + 1 < header.size(); i += 2)
        sum += quint32(quint8(header[i])) << 8 | quint8(header[i + 1]);
    // Folding repeats because one fold can carry again; for example 0x1FFFE folds to 0xFFFE + 1 =
    // 0xFFFF, whose inverse is 0.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return quint16(~sum);
}

// Builds an IPv4/UDP datagram by hand: a 20-byte IP header and an 8-byte UDP header, then the
// payload. For "inbound" (7 bytes) the total length is 35 and the UDP length is 15.
QByteArray udpPacket(const QHostAddress& src, const QHostAddress& dst, quint16 dstPort, const QByteArray& payload)
{
    QByteArray p(28, '\0');
    // Version 4, with a header length of five 32-bit words.
    p[0] = 0x45;
    qToBigEndian<quint16>(quint16(28 + payload.size()), p.data() + 2);
    // Sets the don't-fragment flag; TTL 64 and protocol 17 (UDP) follow.
    p[6] = 0x40;
    p[8] = 64;
    p[9] = 17;
    qToBigEndian<quint32>(src.toIPv4Address(), p.data() + 12);
    qToBigEndian<quint32>(dst.toIPv4Address(), p.data() + 16);
    // The header checksum is taken while its own field at offset 10 is still zero, so it has to
    // come after every other header byte is written.
    qToBigEndian<quint16>(checksum(p.left(20)), p.data() + 10);
    // Source port 40000; the UDP checksum at offset 26 stays zero, which for IPv4 means no
    // checksum.
    qToBigEndian<quint16>(40000, p.data() + 20);
    qToBigEndian<quint16>(dstPort, p.data() + 22);
    qToBigEndian<quint16>(quint16(8 + payload.size()), p.data() + 24);
    return p + payload;
}

}

class testTunnelServiceTun : public QObject {
    Q_OBJECT

    std::unique_ptr<tunnelCommandInterfaceReal> mChannel;
    QProcess mService;
    QList<QByteArray> mPackets;

    // Sends one command through the channel and waits up to 10 s for the first response on the
    // sink. Unknown stands for no response in time, so comparisons with Ok or Failed then fail.
    tunnelResponse::ResponseType execute(tunnelCommand* command)
    {
        responseSink sink;
        mChannel->executeCommand(command, &sink, "onResponse");
        if (!waitFor([&] { return !sink.received.isEmpty(); }, 10000))
            return tunnelResponse::Unknown;
        return tunnelResponse::ResponseType(sink.received.first().second);
    }

private slots:
    void initTestCase()
    {
        // The case is skipped rather than failed without root or the TUN device, since creating
        // devices and namespaces needs both.
        if (geteuid() != 0 || !QFile::exists("/dev/net/tun"))
            QSKIP("needs root and /dev/net/tun");
        // The test process enters a new network namespace before the service starts. The service
        // inherits it, so every device, address and route it makes stays out of the host's.
        QVERIFY2(unshare(CLONE_NEWNET) == 0, "unshare(CLONE_NEWNET)");
        // A socket file left by an earlier run would keep the service from listening on that name.
        QFile::remove(QString::fromLatin1(tunnelCommandInterfaceReal::kServiceSocketName));
        mService.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        mService.start(testsupport::testbedBinary("tunnel-service"),
                       {"--tun", "--record", "/tmp/tunnel-service.jsonl", "--record-packets", "summary"});
        QVERIFY(mService.waitForStarted());
        QByteArray out;
        // The service is ready once it prints "listening" on standard output; the channel may only
        // connect after that.
        QVERIFY(waitFor([&] {
            out += mService.readAllStandardOutput();
            return out.contains("listening");
        }));
        mChannel.reset(new tunnelCommandInterfaceReal);
        // Connected before open() so that no relayed packet arrives unrecorded.
        connect(mChannel.get(), &tunnelCommandInterface::receivedPacket, this,
                [this](QByteArray aPkt) { mPackets << aPkt; });
        mChannel->open();
        QVERIFY(waitFor([&] { return mChannel->isLinkUp(); }));
    }

    void cleanupTestCase()
    {
        if (mChannel)
            mChannel->close();
        mChannel.reset();
        testsupport::stopProcess(mService);
    }

    void deviceLifecycleAndRelay()
    {
        auto* open = new tunnelCommand(tunnelCommand::OpenTun);
        open->setProperty("DesiredDeviceNames", QStringList{"cctun0"});
        QCOMPARE(execute(open), tunnelResponse::Ok);
        // The kernel now lists the device under the name asked for in DesiredDeviceNames.
        QVERIFY(ipOutput({"-o", "link", "show", "dev", "cctun0"}).contains("cctun0"));

        auto* configure = new tunnelCommand(tunnelCommand::ConfigureTun);
        configure->setProperty("ClientAddress", QStringLiteral("198.18.5.2"));
        configure->setProperty("Netmask", QStringLiteral("255.255.255.0"));
        configure->setProperty("GatewayAddress", QStringLiteral("198.18.5.1"));
        configure->setProperty("MTU", 1400);
        configure->setProperty("Resource0", QVariantMap{{"Network", QStringLiteral("198.19.0.0")},
                                                        {"Netmask", QStringLiteral("255.255.0.0")}});
        configure->setProperty("Dns0", QStringLiteral("198.18.5.53"));
        configure->setProperty("OverridePrimaryInterface", false);
        QCOMPARE(execute(configure), tunnelResponse::Ok);
        QVERIFY(ipOutput({"-o", "-4", "addr", "show", "dev", "cctun0"}).contains("198.18.5.2/24"));
        QVERIFY(ipOutput({"-o", "link", "show", "dev", "cctun0"}).contains("mtu 1400"));
        QVERIFY(ipOutput({"-4", "route", "show", "dev", "cctun0"}).contains("198.19.0.0/16"));

        // Out through the device: the kernel routes it into the TUN, the service hands it over.
        QUdpSocket sender;
        QVERIFY(sender.writeDatagram("outbound", QHostAddress("198.19.7.7"), 9) > 0);
        QVERIFY(waitFor([&] {
            // A match is a packet at least one header long whose protocol byte (offset 9) is 17,
            // UDP, and that ends with the payload. Any other packets the kernel puts on the device
            // are passed over.
            for (const QByteArray& p : mPackets)
                if (p.size() >= 28 && p.at(9) == 17 && p.endsWith("outbound"))
                    return true;
            return false;
        }));

        // In through the device: a packet from the channel reaches a local socket.
        QUdpSocket receiver;
        // The socket is bound to the client address, so the packet has to come in through the
        // device's address.
        QVERIFY(receiver.bind(QHostAddress("198.18.5.2"), 5555));
        // The packet claims to come from the resource network and is sent to the client address.
        mChannel->putPacketToSend(udpPacket(QHostAddress("198.19.7.7"), QHostAddress("198.18.5.2"), 5555, "inbound"));
        QVERIFY(waitFor([&] { return receiver.hasPendingDatagrams(); }));
        QByteArray datagram(int(receiver.pendingDatagramSize()), '\0');
        receiver.readDatagram(datagram.data(), datagram.size());
        QCOMPARE(datagram, QByteArray("inbound"));

        // After deconfiguring, neither the route nor the address may remain anywhere in the
        // namespace, not just on the device.
        QCOMPARE(execute(new tunnelCommand(tunnelCommand::DeconfigureTun)), tunnelResponse::Ok);
        QVERIFY(!ipOutput({"-4", "route", "show"}).contains("198.19.0.0/16"));
        QVERIFY(!ipOutput({"-o", "-4", "addr", "show"}).contains("198.18.5.2"));
        QCOMPARE(execute(new tunnelCommand(tunnelCommand::CloseTun)), tunnelResponse::Ok);
        // The link is polled for, since it may vanish only after the response has arrived.
        QVERIFY(waitFor([] { return !ipOutput({"-o", "link", "show"}).contains("cctun0"); }));
    }

    // What the gateway sends is data: anything that is not an address fails the command.
    void parametersAreData_data()
    {
        QTest::addColumn<QString>("clientAddress");
        QTest::addColumn<QString>("network");
        // Each row puts shell or ip syntax into one parameter, and the service must refuse the
        // whole configuration with Failed.
        QTest::newRow("address with a command") << "198.18.6.2; ip link del lo" << "198.19.0.0";
        QTest::newRow("address as an option") << "-f" << "198.19.0.0";
        QTest::newRow("network with a command") << "198.18.6.2" << "198.19.0.0 dev lo";
    }

    void parametersAreData()
    {
        QFETCH(QString, clientAddress);
        QFETCH(QString, network);
        // OpenTun here has no DesiredDeviceNames, and the device is closed again at the end so
        // each row starts with none.
        QCOMPARE(execute(new tunnelCommand(tunnelCommand::OpenTun)), tunnelResponse::Ok);
        auto* configure = new tunnelCommand(tunnelCommand::ConfigureTun);
        configure->setProperty("ClientAddress", clientAddress);
        configure->setProperty("Netmask", QStringLiteral("255.255.255.0"));
        configure->setProperty("Resource0",
                               QVariantMap{{"Network", network}, {"Netmask", QStringLiteral("255.255.0.0")}});
        QCOMPARE(execute(configure), tunnelResponse::Failed);
        QCOMPARE(execute(new tunnelCommand(tunnelCommand::CloseTun)), tunnelResponse::Ok);
        // The loopback device still exists, so neither "ip link del lo" nor "dev lo" was acted on.
        QVERIFY(ipOutput({"-o", "link", "show", "dev", "lo"}).contains("lo"));
    }

    // The client's connection ending takes its devices with it.
    void devicesGoWithTheConnection()
    {
        auto* open = new tunnelCommand(tunnelCommand::OpenTun);
        open->setProperty("DesiredDeviceNames", QStringList{"cctun1"});
        QCOMPARE(execute(open), tunnelResponse::Ok);
        QVERIFY(ipOutput({"-o", "link", "show"}).contains("cctun1"));
        // The device must disappear without a CloseTun command. Test functions run in declaration
        // order and nothing reopens the channel, so this case has to stay last.
        mChannel->close();
        QVERIFY(waitFor([] { return !ipOutput({"-o", "link", "show"}).contains("cctun1"); }));
    }
};

CC_TEST_MAIN_NAMESPACED(testTunnelServiceTun)
#include "test_tunnelservicetun.moc"
