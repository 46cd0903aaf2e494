/*
 * Checks a gateway's JSON tunnel description and reads fields out of it. parseFromJSon keeps the
 * parsed root and its tunnel arrays, and returns false after logging the first problem it finds.
 * tunnelConfig and dynamicTunnelConfig each wrap one tunnel entry and read the same keys that the
 * parser checks. When a value is absent or malformed, they return a null address, a zero metric,
 * an invalid time or an empty string instead of failing. The anonymous helpers hold the shared
 * checks for address text, metrics and grant times, plus the logging.
 */
#include "gatewayconfig.h"

#include <QDebug>
#include <QJsonParseError>

#include <limits>

namespace {

// Text that came from the gateway reaches the journal without control characters,
// so that it cannot forge journal lines or drive a terminal.
QString printable(const QString& aText)
{
    QString result;
    result.reserve(aText.size());
    // Removes every character of category Cc, such as newline, carriage return, tab or ESC, and
    // keeps all others unchanged.
    for (const QChar c : aText)
        if (c.category() != QChar::Other_Control)
            result += c;
    return result;
}

bool isAddressText(const QJsonValue& aValue)
{
    if (!aValue.isString())
        return false;
    QHostAddress address;
    // setAddress accepts IPv4 or IPv6 text only; host names and empty strings fail.
    return address.setAddress(aValue.toString());
}

QHostAddress addressOf(const QJsonValue& aValue)
{
    QHostAddress address;
    if (aValue.isString() && address.setAddress(aValue.toString()))
        return address;
    return QHostAddress();
}

// Whole value of a JSON number: its value as a signed 32-bit integer, 0 when it is not a
// whole number or lies outside that range (and for anything that is not a number).
int wholeValue(const QJsonValue& aValue)
{
    return aValue.toInt(0);
}

// Whole seconds of a JSON time, cut toward zero; a value beyond any 64-bit count (the gateway
// may send 1e300) saturates, since converting it as it is would be undefined.
qint64 wholeSeconds(double aSeconds)
{
    // Only NaN compares unequal to itself, so NaN gives 0.
    if (!(aSeconds == aSeconds))
        return 0;
    // The literal rounds to 2^63 as a double, so this also catches 2^63 itself, which qint64
    // cannot hold. Example: 1e300 gives the maximum.
    if (aSeconds >= 9223372036854775807.0)
        return std::numeric_limits<qint64>::max();
    if (aSeconds <= -9223372036854775808.0)
        return std::numeric_limits<qint64>::min();
    return qint64(aSeconds);
}

bool isWssUrl(const QUrl& aUrl)
{
    // The comparison ignores case, so "WSS" is accepted as well.
    return aUrl.scheme().toLower() == QLatin1String("wss");
}

QString grantTime(qint64 aSeconds)
{
    return QDateTime::fromSecsSinceEpoch(aSeconds).toString(QStringLiteral("hh:mm:ss dd/MM/yy"));
}

bool fail(const char* aMessage)
{
    qCritical().noquote() << aMessage;
    return false;
}

// "Metric"/<aName>/"Linux", when present, must be a whole number 0..65535.
bool metricValid(const QJsonObject& aMetric, const QString& aName)
{
    const QJsonValue inner = aMetric.value(aName);
    // Without a "Linux" key, or when the named metric is not an object, there is nothing to check.
    // Example: {"Route":{"Linux":70000}} fails, while {"Route":{}} passes.
    if (!inner.isObject() || !inner.toObject().contains(QStringLiteral("Linux")))
        return true;
    const QJsonValue linuxValue = inner.toObject().value(QStringLiteral("Linux"));
    if (!linuxValue.isDouble())
        return false;
    const int value = wholeValue(linuxValue);
    return value >= 0 && value <= 65535;
}

int metricOf(const QJsonObject& aEntry, const QString& aName)
{
    const QJsonObject inner = aEntry.value(QStringLiteral("Metric")).toObject().value(aName).toObject();
    // An absent metric reads as 0, the same value a missing or non-numeric "Linux" gives.
    if (inner.isEmpty())
        return 0;
    const QJsonValue linuxValue = inner.value(QStringLiteral("Linux"));
    return linuxValue.isDouble() ? wholeValue(linuxValue) : 0;
}

QDateTime grantOf(const QJsonObject& aEntry, const QString& aName)
{
    const QJsonValue value = aEntry.value(aName);
    const qint64 seconds = value.isDouble() ? wholeSeconds(value.toDouble()) : 0;
    // A time of 0 or an absent time gives an invalid QDateTime, not the epoch.
    if (seconds == 0)
        return QDateTime();
    return QDateTime::fromSecsSinceEpoch(seconds);
}

} // namespace

gatewayConfig::gatewayConfig() = default;

bool gatewayConfig::parseFromJSon(const QByteArray& aJson)
{
    QJsonParseError error;
    mDocument = QJsonDocument::fromJson(aJson, &error);
    // mRoot is set before the error check, so after a parse failure it is an empty object and
    // getGateAddresses returns an empty set.
    mRoot = mDocument.isObject() ? mDocument.object() : QJsonObject();
    if (error.error != QJsonParseError::NoError)
        return fail("Error while parsing json file");

    const QJsonValue version = mRoot.value(QStringLiteral("Version"));
    // The version must be the string "1"; the number 1 fails.
    if (!version.isString() || version.toString() != QLatin1String("1"))
        return fail("Error while parsing config version");
    qDebug().noquote() << QStringLiteral("Parsing JSON tunnels description file. File version \"%1\"").arg(version.toString());

    mTCPTunnels = mRoot.value(QStringLiteral("TCPTunnels")).toArray();
    mIPTunnels = mRoot.value(QStringLiteral("IPTunnels")).toArray();
    if (mTCPTunnels.isEmpty() && mIPTunnels.isEmpty())
        return fail("There is no IP or TCP tunnels. Nothing to do.");
    // Only IP tunnels are ever run: a document without one is of no use to the session,
    // which would otherwise read an entry that is not there.
    if (mIPTunnels.isEmpty())
        return fail("There is no IP tunnels. Nothing to do.");

    // TCP entries are checked for shape and for a wss URI only.
    for (const QJsonValue& value : qAsConst(mTCPTunnels)) {
        const QJsonObject entry = value.toObject();
        if (!entry.value(QStringLiteral("Name")).isString() || !entry.value(QStringLiteral("Description")).isString()
            || !entry.value(QStringLiteral("LocalPort")).isDouble() || !entry.value(QStringLiteral("RemoteURI")).isString())
            return fail("Error while parsing tcp tunnel entry");
        const QUrl uri(entry.value(QStringLiteral("RemoteURI")).toString(), QUrl::TolerantMode);
        if (!uri.isValid())
            return fail("Error while parsing URI from tcp tunnel entry");
        if (!isWssUrl(uri))
            return fail("Bad protocol scheme in supplied tcp tunnel URI entry. WSS (ssl based websocket) is expected");
    }

    // n is only the tunnel's index in the log lines.
    int n = 0;
    for (const QJsonValue& value : qAsConst(mIPTunnels)) {
        const QJsonObject entry = value.toObject();
        if (!isAddressText(entry.value(QStringLiteral("ClientAddress"))))
            return fail("Error while parsing 'ClientAddress' prop of 'IPTunnels'");
        if (!isAddressText(entry.value(QStringLiteral("Netmask"))))
            return fail("Error while parsing 'Netmask' prop of 'IPTunnels'");
        if (!isAddressText(entry.value(QStringLiteral("GatewayAddress"))))
            return fail("Error while parsing 'GatewayAddress' prop of 'IPTunnels'");

        const QString uriText = entry.value(QStringLiteral("RemoteURI")).toString();
        const QUrl uri(uriText, QUrl::TolerantMode);
        if (uriText.isEmpty() || !uri.isValid())
            return fail("Error while parsing URI from ip tunnel entry");
        if (!isWssUrl(uri))
            return fail("Bad protocol scheme in supplied ip tunnel URI entry. WSS (ssl based websocket) is expected");

        const QJsonValue mtu = entry.value(QStringLiteral("MTU"));
        // A fractional MTU reads as 0 through wholeValue and fails. Example: 1400 passes, while
        // 1400.5 and 1501 fail.
        if (!mtu.isDouble() || wholeValue(mtu) < 50 || wholeValue(mtu) > 1500)
            return fail("Error while parsing 'MTU' prop of 'IPTunnels'");

        const QJsonValue metric = entry.value(QStringLiteral("Metric"));
        if (metric.isObject()) {
            if (!metricValid(metric.toObject(), QStringLiteral("Interface")))
                return fail("Error while parsing 'Metric/Interface/Linux' prop of 'IPTunnels'");
            if (!metricValid(metric.toObject(), QStringLiteral("Route")))
                return fail("Error while parsing 'Metric/Route/Linux' prop of 'IPTunnels'");
        }

        // A missing "DNSs" array is accepted as an empty list.
        const QJsonArray dnss = entry.value(QStringLiteral("DNSs")).toArray();
        for (const QJsonValue& dns : dnss)
            if (!isAddressText(dns))
                return fail("Error while parsing DNS entry of 'IPTunnels'");

        const QJsonArray subnets = entry.value(QStringLiteral("Subnets")).toArray();
        if (subnets.isEmpty())
            return fail("There is no defined subnets (resources) IP tunnel.");
        for (const QJsonValue& subnet : subnets) {
            const QJsonObject s = subnet.toObject();
            if (!isAddressText(s.value(QStringLiteral("Network"))))
                return fail("Error while parsing 'Network' prop of 'IpTunnel' subnet (resource)");
            if (!isAddressText(s.value(QStringLiteral("Netmask"))))
                return fail("Error while parsing 'Netmask' prop of 'IpTunnel' subnet (resource)");
        }

        const QJsonValue start = entry.value(QStringLiteral("grant_start_time"));
        // A missing or non-numeric time becomes -1 and is rejected; 0 is accepted.
        const double startValue = start.isDouble() ? start.toDouble() : -1;
        if (!(startValue >= 0))
            return fail("Error while parsing 'grant_start_time' prop of 'IpTunnel'");
        qDebug().noquote() << QStringLiteral("Tunnel%1 start time %2 (gateway utc time)").arg(n).arg(grantTime(wholeSeconds(startValue)));

        const QJsonValue end = entry.value(QStringLiteral("grant_end_time"));
        const double endValue = end.isDouble() ? end.toDouble() : -1;
        if (!(endValue >= 0))
            return fail("Error while parsing 'grant_end_time' prop of 'IpTunnel'");
        qDebug().noquote() << QStringLiteral("Tunnel%1 end time %2 (gateway utc time)").arg(n).arg(grantTime(wholeSeconds(endValue)));
        ++n;
    }
    return true;
}

QSet<QHostAddress> gatewayConfig::getGateAddresses() const
{
    QSet<QHostAddress> result;
    // An entry that is not address text becomes the null address, and duplicates collapse into one
    // member of the set.
    for (const QJsonValue& value : mRoot.value(QStringLiteral("GateAddresses")).toArray())
        result.insert(QHostAddress(value.toString()));
    return result;
}

tunnelConfig::tunnelConfig(const QJsonObject& aEntry)
    : mEntry(aEntry)
{
}

QUrl tunnelConfig::getTunnelStartWebPageUrl() const
{
    const QJsonObject onUp = mEntry.value(QStringLiteral("OnTunnelUp")).toObject();
    // Returns an empty URL when there is no "OnTunnelUp" object or it has no "OpenWebPageURL" key.
    if (onUp.isEmpty() || !onUp.contains(QStringLiteral("OpenWebPageURL")))
        return QUrl();
    const QString value = onUp.value(QStringLiteral("OpenWebPageURL")).toString();
    if (value.isEmpty())
        return QUrl();
    const QUrl url(value, QUrl::TolerantMode);
    if (url.isValid())
        return url;
    // The text came from the gateway, so it is passed through printable before it is logged.
    qCritical().noquote() << QStringLiteral("Unable to parse startup URL (") + printable(value) + QStringLiteral(")");
    return QUrl();
}

QString tunnelConfig::getTunnelStartCommand() const
{
    const QJsonObject onUp = mEntry.value(QStringLiteral("OnTunnelUp")).toObject();
    if (onUp.isEmpty())
        return QString();
    const QJsonObject command = onUp.value(QStringLiteral("StartCommand")).toObject();
    // Without a Linux command this returns a null string. A "Linux" value that is not a string
    // gives an empty but non-null one.
    if (command.isEmpty() || !command.contains(QStringLiteral("Linux")))
        return QString();
    const QJsonValue linuxValue = command.value(QStringLiteral("Linux"));
    return linuxValue.isString() ? linuxValue.toString() : QString(QLatin1String(""));
}

dynamicTunnelConfig::dynamicTunnelConfig(const QJsonObject& aEntry)
    : tunnelConfig(aEntry)
{
}

bool dynamicTunnelConfig::operator==(const dynamicTunnelConfig& aOther) const
{
    // Compares the whole JSON entry, so a difference in any field, even one no getter reads, makes
    // two configs unequal.
    return mEntry == aOther.mEntry;
}

QHostAddress dynamicTunnelConfig::getTunnelClientAddress() const
{
    return addressOf(mEntry.value(QStringLiteral("ClientAddress")));
}

QHostAddress dynamicTunnelConfig::getTunnelGatewayAddress() const
{
    return addressOf(mEntry.value(QStringLiteral("GatewayAddress")));
}

QHostAddress dynamicTunnelConfig::getTunnelResourceNetwork(uint aIndex) const
{
    // An index beyond the array, or a uint that turns negative as an int, makes at() return an
    // undefined value, which gives the null address.
    return addressOf(mEntry.value(QStringLiteral("Subnets")).toArray().at(int(aIndex)).toObject().value(QStringLiteral("Network")));
}

QHostAddress dynamicTunnelConfig::getTunnelResourceNetmask(uint aIndex) const
{
    return addressOf(mEntry.value(QStringLiteral("Subnets")).toArray().at(int(aIndex)).toObject().value(QStringLiteral("Netmask")));
}

QHostAddress dynamicTunnelConfig::getTunnelDNSAddress(uint aIndex) const
{
    // Missing "DNSs", or an index past its end, also gives the null address.
    return addressOf(mEntry.value(QStringLiteral("DNSs")).toArray().at(int(aIndex)));
}

int dynamicTunnelConfig::getTunnelInterfaceMetric() const
{
    // Gives 0 when the entry has no "Metric"/"Interface"/"Linux" number.
    return metricOf(mEntry, QStringLiteral("Interface"));
}

int dynamicTunnelConfig::getTunnelRouteMetric() const
{
    return metricOf(mEntry, QStringLiteral("Route"));
}

QDateTime dynamicTunnelConfig::getTunnelStartTime() const
{
    // A grant time of 0 gives an invalid QDateTime; parseFromJSon accepts 0 but rejects negative
    // or missing values.
    return grantOf(mEntry, QStringLiteral("grant_start_time"));
}

QDateTime dynamicTunnelConfig::getTunnelEndTime() const
{
    return grantOf(mEntry, QStringLiteral("grant_end_time"));
}
