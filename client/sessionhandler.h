#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>
#include <cstdint>

// The console session driver: creates, feeds, relaunches and stops VPN sessions.
class sessionHandler : public QObject {
    Q_OBJECT
public:
    // The settings record filled by main from the command line and console_client.ini.
    struct sessionConfig {
        QUrl url;
        QString username;
        QString password;
        QString certificateCommonName;
        QByteArray certificateSha1;
        QString certificateContainerPath;
        QString certificateContainerPIN;
        bool ignoreCrlErrors = false;
        bool keepSession = false;
        uint32_t operationsTimeout = 0;
        uint32_t connectionsTimeout = 0;
        uint16_t refreshCount = 0;
        uint32_t refreshInterval = 0;
        uint32_t reconnectInterval = 0;
        uint32_t dynamicTunnelPingInterval = 0;
        uint32_t dynamicTunnelPingWatchdogTimeout = 0;
        uint16_t dynamicTunnelForceMTU = 0;
        bool dynamicTunnelOverridePrimaryInterface = false;
    };
};
