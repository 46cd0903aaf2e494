// The gateway's configuration document: parsing, validation and every getter the tunnels use.

#include "fuzzcommon.h"
#include "gatewayconfig.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize)
{
    fuzzcommon::application();
    gatewayConfig config;
    // Input that parseFromJSon rejects ends the run at once, so the getters only see
    // configurations it accepted.
    if (!config.parseFromJSon(QByteArray(reinterpret_cast<const char*>(aData), int(aSize))))
        return 0;
    (void)config.getGateAddresses();
    for (const QJsonValue& value : config.mIPTunnels) {
        // toObject on a value that is not an object gives an empty object, so each entry still
        // builds a tunnel.
        const dynamicTunnelConfig tunnel(value.toObject());
        (void)(tunnel == tunnel);
        (void)tunnel.getTunnelStartWebPageUrl();
        (void)tunnel.getTunnelStartCommand();
        (void)tunnel.getTunnelClientAddress();
        (void)tunnel.getTunnelGatewayAddress();
        // Indexes 0 to 3 are asked of every tunnel whatever its document holds, so the getters
        // also meet indexes past the lists the input gives.
        for (uint i = 0; i < 4; ++i) {
            (void)tunnel.getTunnelResourceNetwork(i);
            (void)tunnel.getTunnelResourceNetmask(i);
            (void)tunnel.getTunnelDNSAddress(i);
        }
        (void)tunnel.getTunnelInterfaceMetric();
        (void)tunnel.getTunnelRouteMetric();
        (void)tunnel.getTunnelStartTime();
        (void)tunnel.getTunnelEndTime();
    }
    for (const QJsonValue& value : config.mTCPTunnels) {
        const tunnelConfig tunnel(value.toObject());
        (void)tunnel.getTunnelStartWebPageUrl();
        (void)tunnel.getTunnelStartCommand();
    }
    return 0;
}
