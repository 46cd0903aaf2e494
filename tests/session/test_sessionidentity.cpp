// The session's identity values (machine id, User-Agent, session id) and its resolved-address
// cache with the connect order.

#include "logcapture.h"
#include "testsupport.h"
#include "vpnsession.h"

#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>
#include <QTemporaryDir>
#include <QtTest>
#include <sys/mount.h>

namespace {

// Turns each text into a QHostAddress, keeping input order; a text that does not parse still
// yields an entry (a null address), so the result always has as many entries as aTexts.
QList<QHostAddress> addresses(const QStringList& aTexts)
{
    QList<QHostAddress> result;
    for (const QString& text : aTexts)
        result.append(QHostAddress(text));
    return result;
}

// Reverse of addresses(): the text of each address in order, so orders can be compared as string
// lists and printed when a check fails.
QStringList texts(const QList<QHostAddress>& aAddresses)
{
    QStringList result;
    for (const QHostAddress& address : aAddresses)
        result.append(address.toString());
    return result;
}

// Checks that `aOrder` is a grouping of the input as the connect order requires: the family of
// the input's first address first; within a family, every address that starts a group is
// followed by the remaining addresses of its /24, then of its /16, then of its /8 (IPv6: /112
// down to /8), each stage as a set.
QString groupingFault(const QList<QHostAddress>& aInput, const QList<QHostAddress>& aOrder)
{
    QList<QHostAddress> sortedIn = aInput;
    QList<QHostAddress> sortedOut = aOrder;
    auto less = [](const QHostAddress& a, const QHostAddress& b) { return a.toString() < b.toString(); };
    std::sort(sortedIn.begin(), sortedIn.end(), less);
    std::sort(sortedOut.begin(), sortedOut.end(), less);
    if (sortedIn != sortedOut)
        return QStringLiteral("not a permutation");
    // The leading family comes from the input's first address, not the order's, so aInput must not
    // be empty.
    const auto firstFamily = aInput.first().protocol();
    // Once an address of the other family has been seen, a later address of the leading family
    // means the families are mixed; for v6, v4, v6 the third entry fails.
    bool seenOther = false;
    for (const QHostAddress& address : aOrder) {
        if (address.protocol() != firstFamily)
            seenOther = true;
        else if (seenOther)
            return QStringLiteral("families interleaved");
    }
    // remaining holds the addresses not yet placed; heads and matched stages are removed as they
    // are consumed, so each later stage and each later head see only what is left.
    QList<QHostAddress> remaining = aOrder;
    int i = 0;
    // Each pass takes the next unplaced position as a group head and checks its stages from the
    // narrowest prefix to the widest; an address sharing not even /8 with the head becomes a head
    // in a later pass.
    while (i < aOrder.size()) {
        const QHostAddress head = aOrder.at(i);
        // removeOne drops a single copy, so a duplicate of the head stays in remaining and must
        // turn up in the head's /24 stage.
        remaining.removeOne(head);
        ++i;
        // IPv6 stages step down by 8 bits from /112 to /8, fourteen in all; IPv4 has three.
        const QList<int> prefixes = head.protocol() == QAbstractSocket::IPv4Protocol
            ? QList<int>{24, 16, 8}
            : QList<int>{112, 104, 96, 88, 80, 72, 64, 56, 48, 40, 32, 24, 16, 8};
        for (int prefix : prefixes) {
            QList<QHostAddress> stage;
            for (const QHostAddress& candidate : remaining) {
                if (candidate.protocol() == head.protocol() && candidate.isInSubnet(head, prefix))
                    stage.append(candidate);
            }
            // The stage must fill exactly the next stage.size() positions, in any order, so both
            // sides are sorted first; an empty stage takes no positions and always matches.
            QList<QHostAddress> got = aOrder.mid(i, stage.size());
            std::sort(stage.begin(), stage.end(), less);
            std::sort(got.begin(), got.end(), less);
            if (got != stage)
                return QStringLiteral("group of %1 at /%2 broken").arg(head.toString()).arg(prefix);
            // Matched addresses leave remaining so the wider prefixes of the same head do not
            // count them a second time.
            for (const QHostAddress& moved : stage)
                remaining.removeOne(moved);
            i += stage.size();
        }
    }
    return QString();
}

} // namespace

// Each slot checks one identity value or one behaviour of the address cache; a slot ending in
// _data supplies the rows for the slot of the same name without that suffix.
class tst_sessionIdentity : public QObject {
    Q_OBJECT

private slots:
    void machineIdFile_data();
    void machineIdFile();
    void endpointIdReadOnce();
    void sessionId_data();
    void sessionId();
    void userAgent();
    void connectOrderExamples_data();
    void connectOrderExamples();
    void connectOrderProperties_data();
    void connectOrderProperties();
    void cacheStoreAndBlock();
    void cacheAllBlocked();
    void gatewayAddressesRotation();
};

// Only exactly 32 hex digits, in either case, followed by one newline are accepted; every other
// row expects an empty id.
void tst_sessionIdentity::machineIdFile_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArray>("expected");
    const QByteArray id = "0123456789abcdef0123456789abcdef";
    QTest::newRow("32 and newline") << id + '\n' << id;
    QTest::newRow("upper case") << QByteArray("0123456789ABCDEF0123456789abcdef\n") << QByteArray("0123456789ABCDEF0123456789abcdef");
    QTest::newRow("no line end") << id << QByteArray();
    QTest::newRow("trailing blanks") << id + "  \n" << QByteArray();
    QTest::newRow("hyphen") << QByteArray("0123456789abcdef-123456789abcdef\n") << QByteArray();
    QTest::newRow("dot") << QByteArray("0123456789abcdef0123456789abcde.\n") << QByteArray();
    // 31 digits and two newlines make 33 bytes, the length of a valid file, so length alone cannot
    // pass it; the leading-blank row below is 33 bytes as well.
    QTest::newRow("31 and two line ends") << QByteArray("0123456789abcdef0123456789abcde\n\n") << QByteArray();
    QTest::newRow("leading blank") << " " + id.left(31) + '\n' << QByteArray();
    QTest::newRow("empty") << QByteArray() << QByteArray();
    QTest::newRow("33 characters") << id + "a\n" << QByteArray();
}

// Each row's content goes into a file in a fresh temporary directory and comes back through
// readEndpointIdFile; a missing file must give the same empty result as a rejected one.
void tst_sessionIdentity::machineIdFile()
{
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, expected);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("machine-id"));
    QVERIFY(testsupport::writeFile(path, content));
    const QByteArray id = vpnSession::readEndpointIdFile(path);
    QCOMPARE(id, expected);
    // A rejected id is empty rather than null, so callers always get a valid array.
    QVERIFY(!id.isNull());
    QVERIFY(!vpnSession::readEndpointIdFile(dir.filePath(QStringLiteral("missing"))).isNull());
    QVERIFY(vpnSession::readEndpointIdFile(dir.filePath(QStringLiteral("missing"))).isEmpty());
}

// Needs root in a private mount namespace to overlay /etc/machine-id; getEndpointId reads once, so
// the malformed first read sticks even after the file is rewritten.
void tst_sessionIdentity::endpointIdReadOnce()
{
    if (!testsupport::inPrivateNamespace())
        QSKIP("needs the private mount namespace (root) to put a machine id in place");
    // A malformed machine id first: the endpoint id stays empty even after the file is mended.
    QVERIFY(testsupport::writeFile(QStringLiteral("/tmp/machine-id"), "not-a-machine-id\n"));
    // The bind mount makes /etc/machine-id show /tmp/machine-id, and later writes to that file are
    // visible through it, so only a kept value explains the unchanged result at the second read.
    QCOMPARE(::mount("/tmp/machine-id", "/etc/machine-id", nullptr, MS_BIND, nullptr), 0);
    QCOMPARE(vpnSession::getEndpointId(), QByteArray(""));
    QVERIFY(!vpnSession::getEndpointId().isNull());
    QVERIFY(testsupport::writeFile(QStringLiteral("/tmp/machine-id"), "0123456789abcdef0123456789abcdef\n"));
    QCOMPARE(vpnSession::getEndpointId(), QByteArray(""));
    ::umount("/etc/machine-id");
}

void tst_sessionIdentity::sessionId_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QByteArray>("expected");
    // SHA-256 test vectors, in Base64.
    QTest::newRow("empty") << QByteArray("") << QByteArray("47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
    QTest::newRow("abc") << QByteArray("abc") << QByteArray("ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
    // The 56-byte message needs two 64-byte blocks once the padding byte and the 8-byte length are
    // added (56 + 1 + 8 = 65), so this row covers the multi-block path.
    QTest::newRow("two blocks")
        << QByteArray("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")
        << QByteArray("JI1qYdIGOLjlwCaTDD5gOaM85Flk/yFn9uzt1BnbBsE=");
}

// computeSessionId returns the Base64 text of the digest: 32 bytes make 11 groups of three, the
// last one short, each written as 4 characters, 44 in all, ending in one '='.
void tst_sessionIdentity::sessionId()
{
    QFETCH(QByteArray, value);
    QFETCH(QByteArray, expected);
    const QByteArray id = vpnSession::computeSessionId(value);
    QCOMPARE(id, expected);
    QCOMPARE(id.size(), 44);
}

void tst_sessionIdentity::userAgent()
{
    // Name and version are set before the first call, since the agent is built only once per
    // process.
    QCoreApplication::setApplicationName(QStringLiteral("KavriConsoleClient"));
    // The version holds a tab and a 0x01 byte; the expected text lacks both, so control characters
    // are dropped from the agent.
    QCoreApplication::setApplicationVersion(QStringLiteral("1.0.20\t-383-\x01lin-64bit"));
    const QByteArray agent = vpnSession::getUserAgent();
    // Expected form: name/version, then in parentheses the kernel type and CPU architecture, plus
    // "; " and the product name only when Qt reports one other than "unknown".
    QString expected = QStringLiteral("KavriConsoleClient/1.0.20-383-lin-64bit (%1 %2")
                           .arg(QSysInfo::kernelType(), QSysInfo::currentCpuArchitecture());
    if (QSysInfo::prettyProductName() != QLatin1String("unknown"))
        expected += QStringLiteral("; ") + QSysInfo::prettyProductName();
    expected += QLatin1Char(')');
    QCOMPARE(QString::fromLatin1(agent), expected);
    // Built once: later changes of the application's name do not reach it.
    QCoreApplication::setApplicationName(QStringLiteral("other"));
    QCOMPARE(vpnSession::getUserAgent(), agent);
    // Both calls yield the same address, so getUserAgent hands out a reference to one stored
    // value.
    QCOMPARE(&vpnSession::getUserAgent(), &vpnSession::getUserAgent());
}

// Each row: the input, an address that may come first, and the groups that must follow it in
// sequence, each group compared as a set.
void tst_sessionIdentity::connectOrderExamples_data()
{
    QTest::addColumn<QStringList>("input");
    QTest::addColumn<QString>("first");
    QTest::addColumn<QList<QStringList>>("groups"); // expected order after `first`, group by group
    QTest::newRow("v4 /8 then other")
        << QStringList{"10.1.0.1", "10.0.0.1", "10.0.0.2", "192.168.1.1"} << QStringLiteral("10.1.0.1")
        << QList<QStringList>{{"10.0.0.1", "10.0.0.2"}, {"192.168.1.1"}};
    QTest::newRow("v4 /16 not /24")
        << QStringList{"10.0.0.5", "10.0.1.5", "10.0.0.6"} << QStringLiteral("10.0.1.5")
        << QList<QStringList>{{"10.0.0.5", "10.0.0.6"}};
    // 2001:db8::8 shares the head's /112; 2001:db8:0:1::5 differs from the head at bit 63, so it
    // fails /64 and joins at /56.
    QTest::newRow("v6 /112 then /56")
        << QStringList{"2001:db8:0:1::5", "2001:db8::7", "2001:db8::8"} << QStringLiteral("2001:db8::7")
        << QList<QStringList>{{"2001:db8::8"}, {"2001:db8:0:1::5"}};
    // The input's first address is IPv6, so every IPv6 address precedes every IPv4 one whatever
    // the shuffle.
    QTest::newRow("v6 family first") << QStringList{"2001:db8::1", "192.0.2.1", "192.0.2.200"}
                                     << QStringLiteral("2001:db8::1")
                                     << QList<QStringList>{{"192.0.2.1", "192.0.2.200"}};
    QTest::newRow("v4 family first") << QStringList{"192.0.2.1", "2001:db8::1"} << QStringLiteral("192.0.2.1")
                                     << QList<QStringList>{{"2001:db8::1"}};
}

// Orders are random, so 400 are drawn; only those starting with the expected address are checked
// against the groups, and at least one must.
void tst_sessionIdentity::connectOrderExamples()
{
    QFETCH(QStringList, input);
    QFETCH(QString, first);
    QFETCH(QList<QStringList>, groups);
    int seenFirst = 0;
    for (int run = 0; run < 400; ++run) {
        const QStringList order = texts(createShuffledConnectAddressList(addresses(input)));
        QCOMPARE(order.size(), input.size());
        if (order.first() != first)
            continue;
        ++seenFirst;
        int position = 1;
        // group is a copy, so sorting it leaves the fetched row untouched.
        for (QStringList group : groups) {
            QStringList got = order.mid(position, group.size());
            std::sort(group.begin(), group.end());
            std::sort(got.begin(), got.end());
            QCOMPARE(got, group);
            position += group.size();
        }
    }
    QVERIFY2(seenFirst > 0, "the expected first address never came first");
}

// Inputs: a single address, IPv4 only, both families including loopback and link-local, and a
// repeated address.
void tst_sessionIdentity::connectOrderProperties_data()
{
    QTest::addColumn<QStringList>("input");
    QTest::newRow("one") << QStringList{"127.0.0.1"};
    QTest::newRow("mixed v4") << QStringList{"10.0.0.1", "10.0.1.1", "10.1.0.1", "11.0.0.1", "10.0.0.2", "192.168.0.1",
                                             "192.168.0.2", "172.16.5.5"};
    QTest::newRow("mixed families") << QStringList{"::1", "10.0.0.1", "2001:db8::1", "2001:db8:1::1", "10.0.0.9",
                                                   "fe80::1", "2001:db8::2"};
    QTest::newRow("duplicates") << QStringList{"10.0.0.1", "10.0.0.1", "10.0.0.2"};
}

// 300 random orders must all pass groupingFault; across them the set of first addresses must equal
// the leading family's addresses, so each came first at least once and no other-family address
// ever did.
void tst_sessionIdentity::connectOrderProperties()
{
    QFETCH(QStringList, input);
    const QList<QHostAddress> in = addresses(input);
    QSet<QString> firsts;
    for (int run = 0; run < 300; ++run) {
        const QList<QHostAddress> order = createShuffledConnectAddressList(in);
        const QString fault = groupingFault(in, order);
        QVERIFY2(fault.isEmpty(), qPrintable(fault + QStringLiteral(": ") + texts(order).join(QLatin1Char(' '))));
        firsts.insert(order.first().toString());
    }
    // Every address of the leading family can come first.
    QSet<QString> leading;
    for (const QHostAddress& address : in) {
        if (address.protocol() == in.first().protocol())
            leading.insert(address.toString());
    }
    QCOMPARE(firsts, leading);
}

// One session and one log capture through the whole life of a cache entry: unknown host, blocking
// before storing, storing, storing the same set again, repeated blocking, and storing a larger
// set.
void tst_sessionIdentity::cacheStoreAndBlock()
{
    logCapture log;
    vpnSession session(nullptr);
    const QString host = QStringLiteral("gw.example");
    // An unknown host gives an empty list, a null address and no unblocked address.
    QVERIFY(session.searchResolvedHostInCache(host).isEmpty());
    QVERIFY(session.getActualResolvedHostAddressFromCache(host).isNull());
    QVERIFY(!session.hasUnblockedResolvedHostAddressFromCache(host));

    log.clear();
    // Blocking under a host that has no entry logs nothing.
    session.blockResolvedHostAddressInCache(host, QHostAddress(QStringLiteral("10.0.0.1")));
    QVERIFY(log.texts().isEmpty());

    // Stored addresses are kept in connect order, which is random, so the test reads the order
    // back instead of assuming it; the log line joins that order with ", ".
    session.putResolvedHostIntoCache(host, addresses({"10.0.0.1", "192.0.2.1"}));
    const QList<QHostAddress> order = session.searchResolvedHostInCache(host);
    QCOMPARE(order.size(), 2);
    QCOMPARE(log.texts(), QStringList{QStringLiteral("Updated session address cache:\n  gw.example => ")
                                      + texts(order).join(QStringLiteral(", "))});

    // The same set again, in another order: nothing changes, nothing is logged.
    session.blockResolvedHostAddressInCache(host, order.first());
    // The block just made survives the store below: the actual address afterwards is order.at(1),
    // so order.first() is still blocked.
    log.clear();
    // The same two addresses reversed count as the same set: stored order and block marks stay.
    session.putResolvedHostIntoCache(host, {order.at(1), order.at(0)});
    QVERIFY(log.texts().isEmpty());
    QCOMPARE(session.searchResolvedHostInCache(host), order);
    QCOMPARE(session.getActualResolvedHostAddressFromCache(host), order.at(1));

    // Blocking again says so; the other one shows as blocked too.
    log.clear();
    // Blocking an already blocked address logs the whole entry, "(already blocked)" for it and no
    // mark for the other.
    session.blockResolvedHostAddressInCache(host, order.first());
    QCOMPARE(log.texts(), QStringList{QStringLiteral("Updated status of blocked addresses in session address cache:\n  gw.example => ")
                                      + order.at(0).toString() + QStringLiteral(" (already blocked), ")
                                      + order.at(1).toString()});
    log.clear();
    // Now order.at(0) shows "(blocked)" and the address just blocked "(newly blocked)".
    session.blockResolvedHostAddressInCache(host, order.at(1));
    QCOMPARE(log.texts(), QStringList{QStringLiteral("Updated status of blocked addresses in session address cache:\n  gw.example => ")
                                      + order.at(0).toString() + QStringLiteral(" (blocked), ")
                                      + order.at(1).toString() + QStringLiteral(" (newly blocked)")});

    // One address more: a new order, nothing blocked.
    session.putResolvedHostIntoCache(host, addresses({"10.0.0.1", "192.0.2.1", "198.51.100.1"}));
    // A set with one more address replaces the entry: a new order, no marks, and the actual
    // address is the new first.
    QCOMPARE(session.searchResolvedHostInCache(host).size(), 3);
    QVERIFY(session.hasUnblockedResolvedHostAddressFromCache(host));
    QCOMPARE(session.getActualResolvedHostAddressFromCache(host), session.searchResolvedHostInCache(host).first());
}

// When every address is blocked, asking for the actual address unblocks all, returns the first in
// stored order and logs that once; the next request finds it unblocked and logs nothing.
void tst_sessionIdentity::cacheAllBlocked()
{
    logCapture log;
    vpnSession session(nullptr);
    const QString host = QStringLiteral("gw");
    session.putResolvedHostIntoCache(host, addresses({"127.0.0.1", "127.0.0.2"}));
    const QList<QHostAddress> order = session.searchResolvedHostInCache(host);
    session.blockResolvedHostAddressInCache(host, order.at(0));
    QVERIFY(session.hasUnblockedResolvedHostAddressFromCache(host));
    session.blockResolvedHostAddressInCache(host, order.at(1));
    QVERIFY(!session.hasUnblockedResolvedHostAddressFromCache(host));
    log.clear();
    QCOMPARE(session.getActualResolvedHostAddressFromCache(host), order.at(0));
    QCOMPARE(log.count(QStringLiteral("All addresses blocked but address needed anyway, unblocking everything and begin from the start")), 1);
    QVERIFY(session.hasUnblockedResolvedHostAddressFromCache(host));
    log.clear();
    QCOMPARE(session.getActualResolvedHostAddressFromCache(host), order.at(0));
    QVERIFY(log.texts().isEmpty());
    // Host names are compared as given.
    QVERIFY(session.searchResolvedHostInCache(QStringLiteral("GW")).isEmpty());
}

// getGatewayAllResolvedAddresses looks up the gateway URL's host and lists unblocked addresses in
// stored order, followed by blocked ones in stored order.
void tst_sessionIdentity::gatewayAddressesRotation()
{
    vpnSession session(nullptr);
    session.setGatewayUrl(QUrl(QStringLiteral("https://gw.test:8443")));
    QVERIFY(session.getGatewayAllResolvedAddresses().isEmpty());
    // The entry is keyed by the bare host; the URL's port 8443 plays no part in the lookup.
    session.putResolvedHostIntoCache(QStringLiteral("gw.test"), addresses({"10.0.0.1"}));
    session.blockResolvedHostAddressInCache(QStringLiteral("gw.test"), QHostAddress(QStringLiteral("10.0.0.1")));
    // A single address comes back as it is, blocked or not.
    QCOMPARE(session.getGatewayAllResolvedAddresses(), addresses({"10.0.0.1"}));
    // With a single address it stays blocked even though it is returned.
    QVERIFY(!session.hasUnblockedResolvedHostAddressFromCache(QStringLiteral("gw.test")));

    session.putResolvedHostIntoCache(QStringLiteral("gw.test"), addresses({"10.0.0.1", "172.16.0.1", "192.0.2.1"}));
    const QList<QHostAddress> order = session.searchResolvedHostInCache(QStringLiteral("gw.test"));
    QCOMPARE(session.getGatewayAllResolvedAddresses(), order);
    session.blockResolvedHostAddressInCache(QStringLiteral("gw.test"), order.at(0));
    // Blocking the first moves it behind: [1, 2, 0].
    QCOMPARE(session.getGatewayAllResolvedAddresses(), (QList<QHostAddress>{order.at(1), order.at(2), order.at(0)}));
    session.blockResolvedHostAddressInCache(QStringLiteral("gw.test"), order.at(1));
    // With 0 and 1 blocked: [2, 0, 1], the blocked ones keeping their stored order.
    QCOMPARE(session.getGatewayAllResolvedAddresses(), (QList<QHostAddress>{order.at(2), order.at(0), order.at(1)}));
    session.blockResolvedHostAddressInCache(QStringLiteral("gw.test"), order.at(2));
    // Everything blocked: unblocked again, the order as stored.
    QCOMPARE(session.getGatewayAllResolvedAddresses(), order);
    QVERIFY(session.hasUnblockedResolvedHostAddressFromCache(QStringLiteral("gw.test")));
}

CC_TEST_MAIN_NAMESPACED(tst_sessionIdentity)
#include "test_sessionidentity.moc"
