#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaType>
#include <QNetworkProxy>
#include <QSet>
#include <QString>
#include <QUrl>

// The gateway's JSON tunnel description, as received with a successful login or refresh.
// Plain values: copied freely, their JSON members are implicitly shared.
class gatewayConfig {
public:
    gatewayConfig();

    // Parses and validates the document; every rejection is one critical log line.
    bool parseFromJSon(const QByteArray& aJson);
    QSet<QHostAddress> getGateAddresses() const;

    QJsonDocument mDocument;
    QJsonObject mRoot;
    QJsonArray mTCPTunnels;
    QJsonArray mIPTunnels;
};

// One tunnel entry of the document.
class tunnelConfig {
public:
    tunnelConfig() = default;
    explicit tunnelConfig(const QJsonObject& aEntry);

    QUrl getTunnelStartWebPageUrl() const;
    QString getTunnelStartCommand() const;

    QJsonObject mEntry;
};

// One "IPTunnels" entry: what a dynamic tunnel is built from.
class dynamicTunnelConfig : public tunnelConfig {
public:
    dynamicTunnelConfig() = default;
    dynamicTunnelConfig(const QJsonObject& aEntry);

    bool operator==(const dynamicTunnelConfig& aOther) const;

    QHostAddress getTunnelClientAddress() const;
    QHostAddress getTunnelGatewayAddress() const;
    QHostAddress getTunnelResourceNetwork(uint aIndex) const;
    QHostAddress getTunnelResourceNetmask(uint aIndex) const;
    QHostAddress getTunnelDNSAddress(uint aIndex) const;
    int getTunnelInterfaceMetric() const;
    int getTunnelRouteMetric() const;
    QDateTime getTunnelStartTime() const;
    QDateTime getTunnelEndTime() const;
};

Q_DECLARE_METATYPE(dynamicTunnelConfig)

// Display text of a proxy type, for the log lines of the gateway connection and the tunnels.
// Defined with the gateway connection (httpsconnectionshandler.cpp).
QString proxyTypeString(QNetworkProxy::ProxyType type);
