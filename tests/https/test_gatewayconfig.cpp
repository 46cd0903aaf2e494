/*
 * Checks how gatewayConfig parses the gateway's tunnel JSON, and the per-entry getters of
 * dynamicTunnelConfig and tunnelConfig. validation_data builds documents from one valid IP entry
 * with a single field changed. validation compares the parse result, and the critical lines
 * captured through logcapture, with the one message expected. The remaining tests read back parsed
 * values, debug lines, gate addresses and start actions.
 */
#include "gatewayconfig.h"
#include "logcapture.h"

#include <QtTest>

namespace {

QJsonObject validEntry()
{
    // Holds every field the parser requires, with valid values, and the rows change one field of
    // it at a time.
    return QJsonObject{
        {"ClientAddress", "198.18.0.2"},
        {"Netmask", "255.255.255.0"},
        {"GatewayAddress", "198.18.0.1"},
        {"RemoteURI", "wss://localhost:8443/tunnel"},
        {"MTU", 1400},
        {"Subnets", QJsonArray{QJsonObject{{"Network", "198.19.0.0"}, {"Netmask", "255.255.0.0"}}}},
        {"grant_start_time", 1732181400},
        {"grant_end_time", 1732210200},
    };
}

QJsonObject validTcpEntry()
{
    // A valid TCP tunnel entry, used beside an IP entry or alone to reach the "no IP tunnels"
    // message.
    return QJsonObject{{"Name", "web"}, {"Description", "d"}, {"LocalPort", 8080}, {"RemoteURI", "wss://localhost/tcp"}};
}

QByteArray document(const QJsonObject& aRoot)
{
    return QJsonDocument(aRoot).toJson(QJsonDocument::Compact);
}

QByteArray withEntry(const QJsonObject& aEntry)
{
    return document(QJsonObject{{"Version", "1"}, {"IPTunnels", QJsonArray{aEntry}}});
}

// An undefined aValue removes aKey, which is how "missing" rows are built; any other value
// replaces the key.
QByteArray entryWith(const QString& aKey, const QJsonValue& aValue)
{
    QJsonObject entry = validEntry();
    if (aValue.isUndefined())
        entry.remove(aKey);
    else
        entry.insert(aKey, aValue);
    return withEntry(entry);
}

QByteArray entryWithMetric(const QJsonValue& aMetric)
{
    QJsonObject entry = validEntry();
    entry.insert("Metric", aMetric);
    return withEntry(entry);
}

QStringList criticalLines()
{
    QStringList result;
    for (const QString& line : logcapture::lines())
        if (line.startsWith(QLatin1String("C|")))
            result.append(line.mid(2));
    return result;
}

} // namespace

class testGatewayConfig : public QObject {
    Q_OBJECT
private slots:
    // The handler is installed once, and init clears the store so each row sees only its own
    // lines.
    void initTestCase() { logcapture::install(); }
    void init() { logcapture::clear(); }

    void validation_data()
    {
        QTest::addColumn<QByteArray>("json");
        // An empty message means the document must be accepted with no critical line at all.
        QTest::addColumn<QString>("message"); // empty: accepted

        const QJsonObject entry = validEntry();
        QTest::newRow("valid") << withEntry(entry) << QString();
        QTest::newRow("syntax error") << QByteArray("{\"Version\": \"1\", ") << "Error while parsing json file";
        QTest::newRow("syntax error later on") << QByteArray("{\"Version\": 1, \"IPTunnels\": [}") << "Error while parsing json file";
        // A root array is valid JSON but has no Version, so the version check is the first to
        // fail.
        QTest::newRow("root array") << QByteArray("[1, 2]") << "Error while parsing config version";
        // Version must be the string "1": the number 1 and the string "1.0" are both refused.
        QTest::newRow("version number") << document({{"Version", 1}, {"IPTunnels", QJsonArray{entry}}}) << "Error while parsing config version";
        QTest::newRow("version 1.0") << document({{"Version", "1.0"}, {"IPTunnels", QJsonArray{entry}}}) << "Error while parsing config version";
        QTest::newRow("no tunnels") << document({{"Version", "1"}}) << "There is no IP or TCP tunnels. Nothing to do.";
        // IPTunnels given as an object and TCPTunnels given as a string count as no tunnels at
        // all, not as a type error.
        QTest::newRow("tunnels not arrays") << document({{"Version", "1"}, {"IPTunnels", entry}, {"TCPTunnels", "x"}})
                                           << "There is no IP or TCP tunnels. Nothing to do.";
        // TCP tunnels alone are not enough: at least one IP tunnel is required.
        QTest::newRow("only tcp tunnels") << document({{"Version", "1"}, {"TCPTunnels", QJsonArray{validTcpEntry()}}})
                                         << "There is no IP tunnels. Nothing to do.";

        QJsonObject tcp = validTcpEntry();
        // LocalPort must be a JSON number, so the string "8080" fails.
        tcp.insert("LocalPort", "8080");
        QTest::newRow("tcp port string") << document({{"Version", "1"}, {"TCPTunnels", QJsonArray{tcp}}, {"IPTunnels", QJsonArray{entry}}})
                                        << "Error while parsing tcp tunnel entry";
        tcp = validTcpEntry();
        // An unclosed IPv6 bracket makes the URI itself unparsable, so the URI error is logged
        // instead of the scheme error.
        tcp.insert("RemoteURI", "wss://[::1");
        QTest::newRow("tcp uri invalid") << document({{"Version", "1"}, {"TCPTunnels", QJsonArray{tcp}}, {"IPTunnels", QJsonArray{entry}}})
                                        << "Error while parsing URI from tcp tunnel entry";
        tcp.insert("RemoteURI", "https://localhost/tcp");
        QTest::newRow("tcp uri https") << document({{"Version", "1"}, {"TCPTunnels", QJsonArray{tcp}}, {"IPTunnels", QJsonArray{entry}}})
                                      << "Bad protocol scheme in supplied tcp tunnel URI entry. WSS (ssl based websocket) is expected";
        QTest::newRow("tcp entry not object") << document({{"Version", "1"}, {"TCPTunnels", QJsonArray{5}}, {"IPTunnels", QJsonArray{entry}}})
                                             << "Error while parsing tcp tunnel entry";

        QTest::newRow("client address missing") << entryWith("ClientAddress", QJsonValue::Undefined) << "Error while parsing 'ClientAddress' prop of 'IPTunnels'";
        QTest::newRow("client address empty") << entryWith("ClientAddress", "") << "Error while parsing 'ClientAddress' prop of 'IPTunnels'";
        // ClientAddress must be a literal IP address: a host name fails, while an IPv6 address
        // passes.
        QTest::newRow("client address name") << entryWith("ClientAddress", "gateway.example") << "Error while parsing 'ClientAddress' prop of 'IPTunnels'";
        QTest::newRow("client address ipv6") << entryWith("ClientAddress", "fd00::2") << QString();
        QTest::newRow("netmask number") << entryWith("Netmask", 24) << "Error while parsing 'Netmask' prop of 'IPTunnels'";
        QTest::newRow("gateway address bad") << entryWith("GatewayAddress", "198.18.0.300") << "Error while parsing 'GatewayAddress' prop of 'IPTunnels'";
        QTest::newRow("uri empty") << entryWith("RemoteURI", "") << "Error while parsing URI from ip tunnel entry";
        QTest::newRow("uri not string") << entryWith("RemoteURI", 5) << "Error while parsing URI from ip tunnel entry";
        QTest::newRow("uri https") << entryWith("RemoteURI", "https://localhost/tunnel") << "Bad protocol scheme in supplied ip tunnel URI entry. WSS (ssl based websocket) is expected";
        QTest::newRow("uri capitals") << entryWith("RemoteURI", "WSS://localhost/tunnel") << QString();
        // MTU must be an integer from 50 to 1500 inclusive. 49, 1501, 1400.5, the string "1400"
        // and a missing MTU all fail.
        QTest::newRow("mtu 49") << entryWith("MTU", 49) << "Error while parsing 'MTU' prop of 'IPTunnels'";
        QTest::newRow("mtu 50") << entryWith("MTU", 50) << QString();
        QTest::newRow("mtu 1500") << entryWith("MTU", 1500) << QString();
        QTest::newRow("mtu 1501") << entryWith("MTU", 1501) << "Error while parsing 'MTU' prop of 'IPTunnels'";
        QTest::newRow("mtu fraction") << entryWith("MTU", 1400.5) << "Error while parsing 'MTU' prop of 'IPTunnels'";
        QTest::newRow("mtu string") << entryWith("MTU", "1400") << "Error while parsing 'MTU' prop of 'IPTunnels'";
        QTest::newRow("mtu missing") << entryWith("MTU", QJsonValue::Undefined) << "Error while parsing 'MTU' prop of 'IPTunnels'";

        // Builds a Metric object from Linux values for Interface and Route; an undefined value
        // leaves that part out.
        const auto metric = [](const QJsonValue& aInterface, const QJsonValue& aRoute) {
            QJsonObject m;
            if (!aInterface.isUndefined())
                m.insert("Interface", QJsonObject{{"Linux", aInterface}});
            if (!aRoute.isUndefined())
                m.insert("Route", QJsonObject{{"Linux", aRoute}});
            return m;
        };
        // Each Linux metric must be an integer from 0 to 65535. When both are bad, the interface
        // check fails first.
        QTest::newRow("metric fine") << entryWithMetric(metric(0, 65535)) << QString();
        QTest::newRow("metric interface 65536") << entryWithMetric(metric(65536, 1)) << "Error while parsing 'Metric/Interface/Linux' prop of 'IPTunnels'";
        QTest::newRow("metric interface -1") << entryWithMetric(metric(-1, 1)) << "Error while parsing 'Metric/Interface/Linux' prop of 'IPTunnels'";
        QTest::newRow("metric interface string") << entryWithMetric(metric("5", 1)) << "Error while parsing 'Metric/Interface/Linux' prop of 'IPTunnels'";
        QTest::newRow("metric route 65536") << entryWithMetric(metric(1, 65536)) << "Error while parsing 'Metric/Route/Linux' prop of 'IPTunnels'";
        QTest::newRow("metric both bad: interface first") << entryWithMetric(metric(-1, -1)) << "Error while parsing 'Metric/Interface/Linux' prop of 'IPTunnels'";
        // A Metric that is not an object, or an Interface that is not an object, is ignored
        // instead of refused.
        QTest::newRow("metric string") << entryWithMetric("high") << QString();
        QTest::newRow("metric interface not object") << entryWithMetric(QJsonObject{{"Interface", 5}}) << QString();

        // DNSs is optional, but each entry present must be a string.
        QTest::newRow("dns missing") << entryWith("DNSs", QJsonValue::Undefined) << QString();
        QTest::newRow("dns fine") << entryWith("DNSs", QJsonArray{"198.18.0.1", "fd00::1"}) << QString();
        QTest::newRow("dns number") << entryWith("DNSs", QJsonArray{"198.18.0.1", 5}) << "Error while parsing DNS entry of 'IPTunnels'";
        // Subnets needs at least one entry, and each entry needs a valid Network and Netmask.
        QTest::newRow("subnets empty") << entryWith("Subnets", QJsonArray{}) << "There is no defined subnets (resources) IP tunnel.";
        QTest::newRow("subnets missing") << entryWith("Subnets", QJsonValue::Undefined) << "There is no defined subnets (resources) IP tunnel.";
        QTest::newRow("subnet network bad") << entryWith("Subnets", QJsonArray{QJsonObject{{"Network", "x"}, {"Netmask", "255.0.0.0"}}})
                                           << "Error while parsing 'Network' prop of 'IpTunnel' subnet (resource)";
        QTest::newRow("subnet netmask missing") << entryWith("Subnets", QJsonArray{QJsonObject{{"Network", "10.0.0.0"}}})
                                               << "Error while parsing 'Netmask' prop of 'IpTunnel' subnet (resource)";
        // Grant times must be non-negative numbers, so -5, a string and a missing time all fail.
        QTest::newRow("start missing") << entryWith("grant_start_time", QJsonValue::Undefined) << "Error while parsing 'grant_start_time' prop of 'IpTunnel'";
        QTest::newRow("start negative") << entryWith("grant_start_time", -5) << "Error while parsing 'grant_start_time' prop of 'IpTunnel'";
        QTest::newRow("start string") << entryWith("grant_start_time", "0") << "Error while parsing 'grant_start_time' prop of 'IpTunnel'";
        QTest::newRow("end missing") << entryWith("grant_end_time", QJsonValue::Undefined) << "Error while parsing 'grant_end_time' prop of 'IpTunnel'";

        QJsonObject zero = validEntry();
        zero.insert("grant_start_time", 0);
        zero.insert("grant_end_time", 0);
        QTest::newRow("times zero") << withEntry(zero) << QString();

        QJsonObject far = validEntry();
        far.insert("grant_start_time", 1e300);
        far.insert("grant_end_time", 1.7657e97);
        // Values far past any representable date still pass validation; entryGetters shows they
        // read back as invalid dates.
        QTest::newRow("times beyond any date") << withEntry(far) << QString();

        QJsonObject second = validEntry();
        second.insert("MTU", 20);
        // The bad MTU of 20 is in the second entry, so every entry is validated, not only the
        // first.
        QTest::newRow("second entry checked too")
            << document({{"Version", "1"}, {"IPTunnels", QJsonArray{validEntry(), second}}}) << "Error while parsing 'MTU' prop of 'IPTunnels'";
        // The checks run in their order: the first failing one speaks, nothing after it.
        QJsonObject twoFaults = validEntry();
        twoFaults.insert("Netmask", "x");
        twoFaults.insert("MTU", 1);
        QTest::newRow("first fault wins") << withEntry(twoFaults) << "Error while parsing 'Netmask' prop of 'IPTunnels'";
    }

    void validation()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, message);
        gatewayConfig config;
        // The copy taken before parsing shows that the parse leaves the bytes it was given
        // unchanged.
        const QByteArray before = json;
        const bool ok = config.parseFromJSon(json);
        QCOMPARE(json, before);
        QCOMPARE(ok, message.isEmpty());
        const QStringList critical = criticalLines();
        // When the document is accepted, any stray critical lines become the failure text.
        if (message.isEmpty())
            QVERIFY2(critical.isEmpty(), qPrintable(critical.join('\n')));
        else
            QCOMPARE(critical, QStringList{message});
    }

    void debugLines()
    {
        gatewayConfig config;
        QJsonObject second = validEntry();
        second.insert("grant_start_time", 0);
        QVERIFY(config.parseFromJSon(document({{"Version", "1"}, {"IPTunnels", QJsonArray{validEntry(), second}}})));
        // The expected times are formatted with the same local-time conversion, so the test passes
        // in any time zone.
        const QString start = QDateTime::fromSecsSinceEpoch(1732181400).toString("hh:mm:ss dd/MM/yy");
        const QString end = QDateTime::fromSecsSinceEpoch(1732210200).toString("hh:mm:ss dd/MM/yy");
        const QStringList expected{
            "D|Parsing JSON tunnels description file. File version \"1\"",
            "D|Tunnel0 start time " + start + " (gateway utc time)",
            "D|Tunnel0 end time " + end + " (gateway utc time)",
            "D|Tunnel1 start time " + QDateTime::fromSecsSinceEpoch(0).toString("hh:mm:ss dd/MM/yy") + " (gateway utc time)",
            "D|Tunnel1 end time " + end + " (gateway utc time)",
        };
        // Comparing the exact list also shows that nothing else is logged, at any level, during a
        // successful parse.
        QCOMPARE(logcapture::lines(), expected);
        QCOMPARE(config.mIPTunnels.size(), 2);
        QVERIFY(config.mTCPTunnels.isEmpty());
        QCOMPARE(config.mRoot.value("Version").toString(), QStringLiteral("1"));
    }

    void gateAddresses()
    {
        gatewayConfig config;
        // The result is empty before any parse, and again after a document without GateAddresses.
        QVERIFY(config.getGateAddresses().isEmpty());
        QVERIFY(config.parseFromJSon(document({{"Version", "1"}, {"IPTunnels", QJsonArray{validEntry()}}})));
        QVERIFY(config.getGateAddresses().isEmpty());
        QVERIFY(config.parseFromJSon(document({{"Version", "1"},
                                               {"IPTunnels", QJsonArray{validEntry()}},
                                               {"GateAddresses", QJsonArray{"127.0.0.1", "::1", "127.0.0.1", "nonsense", 5}}})));
        const QSet<QHostAddress> expected{QHostAddress("127.0.0.1"), QHostAddress("::1"), QHostAddress()};
        QCOMPARE(config.getGateAddresses(), expected);
    }

    void entryGetters()
    {
        QJsonObject entry = validEntry();
        entry.insert("DNSs", QJsonArray{"198.18.0.53", "fd00::53"});
        entry.insert("Subnets", QJsonArray{QJsonObject{{"Network", "198.19.0.0"}, {"Netmask", "255.255.0.0"}},
                                           QJsonObject{{"Network", "fd01::"}, {"Netmask", "ffff:ffff::"}}});
        entry.insert("Metric", QJsonObject{{"Interface", QJsonObject{{"Linux", 7}}}, {"Route", QJsonObject{{"Linux", 300}}}});
        // The subnet and DNS getters index the arrays in order, so index 1 is the second entry.
        const dynamicTunnelConfig config(entry);
        QCOMPARE(config.getTunnelClientAddress(), QHostAddress("198.18.0.2"));
        QCOMPARE(config.getTunnelGatewayAddress(), QHostAddress("198.18.0.1"));
        QCOMPARE(config.getTunnelResourceNetwork(1), QHostAddress("fd01::"));
        QCOMPARE(config.getTunnelResourceNetmask(0), QHostAddress("255.255.0.0"));
        QCOMPARE(config.getTunnelDNSAddress(1), QHostAddress("fd00::53"));
        QCOMPARE(config.getTunnelInterfaceMetric(), 7);
        QCOMPARE(config.getTunnelRouteMetric(), 300);
        QCOMPARE(config.getTunnelStartTime(), QDateTime::fromSecsSinceEpoch(1732181400));
        QCOMPARE(config.getTunnelEndTime(), QDateTime::fromSecsSinceEpoch(1732210200));

        QJsonObject odd = entry;
        // Wrong types read back as neutral values. A numeric ClientAddress and a missing
        // GatewayAddress give null addresses, and a non-object Metric gives 0 for both metrics. A
        // start time of 0 and an end time of "soon" give null dates.
        odd.insert("ClientAddress", 5);
        odd.remove("GatewayAddress");
        odd.insert("Metric", "high");
        odd.insert("grant_start_time", 0);
        odd.insert("grant_end_time", "soon");
        const dynamicTunnelConfig other(odd);
        QVERIFY(other.getTunnelClientAddress().isNull());
        QVERIFY(other.getTunnelGatewayAddress().isNull());
        QCOMPARE(other.getTunnelInterfaceMetric(), 0);
        QCOMPARE(other.getTunnelRouteMetric(), 0);
        QVERIFY(other.getTunnelStartTime().isNull());
        QVERIFY(other.getTunnelEndTime().isNull());

        // Times no date can hold are no dates.
        QJsonObject far = entry;
        far.insert("grant_start_time", 1e300);
        far.insert("grant_end_time", 1.7657e97);
        const dynamicTunnelConfig farConfig(far);
        QVERIFY(!farConfig.getTunnelStartTime().isValid());
        QVERIFY(!farConfig.getTunnelEndTime().isValid());
        // An entry with changed fields compares unequal, one built from the same entry compares
        // equal, and the default object equals one built from an empty QJsonObject.
        QVERIFY(!(other == config));
        QVERIFY(config == dynamicTunnelConfig(entry));
        QVERIFY(dynamicTunnelConfig() == dynamicTunnelConfig(QJsonObject()));

        // Travels as a queued slot argument.
        QVERIFY(QMetaType::fromType<dynamicTunnelConfig>().isValid());
        // Storing the object in a QVariant and taking it back out must give an equal object.
        const QVariant v = QVariant::fromValue(config);
        QVERIFY(v.value<dynamicTunnelConfig>() == config);
    }

    void startActions_data()
    {
        QTest::addColumn<QJsonValue>("onTunnelUp");
        QTest::addColumn<QUrl>("url");
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("critical");

        // The OnTunnelUp value is left out of the entry when undefined. The critical column holds
        // the one expected critical line, or is empty for none.
        QTest::newRow("none") << QJsonValue(QJsonValue::Undefined) << QUrl() << QString() << QString();
        QTest::newRow("both") << QJsonValue(QJsonObject{{"OpenWebPageURL", "https://portal.test/welcome"},
                                                        {"StartCommand", QJsonObject{{"Linux", "notify-send up"}}}})
                              << QUrl("https://portal.test/welcome") << "notify-send up" << QString();
        // An empty URL gives no URL and logs nothing.
        QTest::newRow("empty url") << QJsonValue(QJsonObject{{"OpenWebPageURL", ""}}) << QUrl() << QString() << QString();
        QTest::newRow("bad url") << QJsonValue(QJsonObject{{"OpenWebPageURL", "http://[bad"}}) << QUrl() << QString()
                                 << "Unable to parse startup URL (http://[bad)";
        // The newline and the escape byte are left out of the logged text, and the rest, "[2Jx",
        // is kept.
        QTest::newRow("url with control characters logged without them")
            << QJsonValue(QJsonObject{{"OpenWebPageURL", "http://[bad\n\x1b[2Jx"}}) << QUrl() << QString()
            << "Unable to parse startup URL (http://[bad[2Jx)";
        // Without a Linux key the command is a null QString.
        QTest::newRow("command without linux") << QJsonValue(QJsonObject{{"StartCommand", QJsonObject{{"Windows", "x"}}}}) << QUrl()
                                               << QString() << QString();
        // A non-string Linux value gives an empty but non-null QString, which startActions tells
        // apart from null.
        QTest::newRow("command not string") << QJsonValue(QJsonObject{{"StartCommand", QJsonObject{{"Linux", 5}}}}) << QUrl()
                                            << QString("") << QString();
        // An OnTunnelUp that is not an object gives neither URL nor command, and no critical line.
        QTest::newRow("not object") << QJsonValue("x") << QUrl() << QString() << QString();
    }

    void startActions()
    {
        QFETCH(QJsonValue, onTunnelUp);
        QFETCH(QUrl, url);
        QFETCH(QString, command);
        QFETCH(QString, critical);
        QJsonObject entry = validEntry();
        if (!onTunnelUp.isUndefined())
            entry.insert("OnTunnelUp", onTunnelUp);
        // tunnelConfig is built straight from the entry without parseFromJSon, so only the getters
        // can log here.
        const tunnelConfig config(entry);
        QCOMPARE(config.getTunnelStartWebPageUrl(), url);
        const QString startCommand = config.getTunnelStartCommand();
        QCOMPARE(startCommand, command);
        // QString equality treats null and empty alike, so null-ness is compared on its own.
        QCOMPARE(startCommand.isNull(), command.isNull());
        QCOMPARE(criticalLines(), critical.isEmpty() ? QStringList() : QStringList{critical});
    }
};

// Runs the test class under a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(testGatewayConfig)
#include "test_gatewayconfig.moc"
