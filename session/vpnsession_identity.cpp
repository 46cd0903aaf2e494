// The session's identity towards the gateway (User-Agent, endpoint id, session id) and its
// resolved-address cache.

#include "vpnsession.h"

#include "certificatestoragesthread.h"
#include "cryptoapi.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QRandomGenerator64>
#include <QSysInfo>

namespace {

void logDebug(const QString& aText)
{
    // noquote keeps the address lists and host names in the debug line free of the quotes and
    // escapes that QDebug adds to strings by default.
    qDebug().noquote() << aText;
}

QString addressListText(const QList<QHostAddress>& aAddresses)
{
    QStringList texts;
    for (const QHostAddress& address : aAddresses)
        texts.append(address.toString());
    return texts.join(QStringLiteral(", "));
}

// The provider's handles, released in reverse order of acquisition however the hash ends.
struct providerHashHandles {
    // Both handles start at zero so the destructor can tell which of the two calls succeeded and
    // release only those.
    HCRYPTPROV provider = 0;
    HCRYPTHASH hash = 0;
    ~providerHashHandles()
    {
        if (hash)
            CryptDestroyHash(hash);
        if (provider)
            CryptReleaseContext(provider, 0);
    }
};

// The one place where the provider's hash is asked for, with its failure lines.
QByteArray providerSessionDigest(const QByteArray& aValue)
{
    // Logs the failed function with the last error code in hex and returns a null array, which
    // computeSessionId turns into an empty session id.
    const auto fail = [](const char* aFunction) {
        qCritical().noquote() << QStringLiteral("Can't compute session id. %1 failed: 0x%2")
                                     .arg(QLatin1String(aFunction))
                                     .arg(static_cast<quint32>(GetLastError()), 0, 16);
        return QByteArray();
    };
    providerHashHandles handles;
    if (!CryptAcquireContextA(&handles.provider, nullptr, nullptr, 80, 0xF0000000u)) {
        handles.provider = 0;
        return fail("CryptAcquireContext");
    }
    if (!CryptCreateHash(handles.provider, 0x8021, 0, 0, &handles.hash)) {
        handles.hash = 0;
        return fail("CryptCreateHash");
    }
    if (!CryptHashData(handles.hash, reinterpret_cast<const BYTE*>(aValue.constData()), static_cast<DWORD>(aValue.size()), 0))
        return fail("CryptHashData");
    // The digest buffer is fixed at 32 bytes, and length tells the provider how much room it has.
    QByteArray digest(32, '\0');
    DWORD length = 32;
    if (!CryptGetHashParam(handles.hash, 2, reinterpret_cast<BYTE*>(digest.data()), &length, 0))
        return fail("CryptGetHashParam");
    return digest;
}

const QList<int> kIPv4Prefixes{24, 16, 8};
const QList<int> kIPv6Prefixes{112, 104, 96, 88, 80, 72, 64, 56, 48, 40, 32, 24, 16, 8};

void appendInGroups(QList<QHostAddress>& aResult, QList<QHostAddress> aFamily, const QList<int>& aPrefixes)
{
    while (!aFamily.isEmpty()) {
        aResult.append(aFamily.takeFirst());
        for (int prefix : aPrefixes)
            aResult.append(cutSameSubnet(aFamily, aResult.last(), prefix));
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Identity

QByteArray vpnSession::computeSessionId(QByteArray aValue)
{
    QByteArray digest;
    // Tests may pin the hashing path through the override; otherwise the provider is used whenever
    // the storage thread reports it available.
    const bool provider = mSessionIdProviderOverride ? *mSessionIdProviderOverride
                                                     : certificateStoragesThread::isTesselinkProviderAvailable();
    if (!provider) {
        // Without the provider the id is the Base64 of a 32-byte SHA-256 digest, 44 characters
        // with one padding sign.
        digest = QCryptographicHash::hash(aValue, QCryptographicHash::Sha256);
    } else {
        digest = providerSessionDigest(aValue);
        if (digest.isNull())
            return QByteArray();
    }
    return digest.toBase64();
}

QByteArray vpnSession::readEndpointIdFile(const QString& aPath)
{
    QFile file(aPath);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return QByteArray("");
    // Asking for 34 bytes tells a 33-byte file from a longer one. Only exactly 33 bytes pass, so
    // 32 characters and one whitespace byte, usually the newline, before or after them.
    const QByteArray raw = file.read(34);
    if (raw.size() != 33)
        return QByteArray("");
    const QByteArray id = raw.trimmed();
    if (id.size() != 32)
        return QByteArray("");
    for (const char ch : id) {
        const bool alnum = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
        if (!alnum)
            return QByteArray("");
    }
    return id;
}

const QByteArray& vpnSession::getEndpointId()
{
    if (!mEndpointId.isNull())
        return mEndpointId;
    // Read at most once per process, whatever the outcome.
    mEndpointId = QByteArray("");
    // readEndpointIdFile never returns a null array, so the cached value stays non-null on any
    // outcome.
    mEndpointId = readEndpointIdFile(QStringLiteral("/etc/machine-id"));
    return mEndpointId;
}

const QByteArray& vpnSession::getUserAgent()
{
    // Built once and cached; a cached value is returned even if the application name or version
    // changes later.
    if (!mUserAgent.isEmpty())
        return mUserAgent;
    QStringList system;
    system.append(QStringLiteral("%1 %2").arg(QSysInfo::kernelType(), QSysInfo::currentCpuArchitecture()));
    const QString product = QSysInfo::prettyProductName();
    if (product != QLatin1String("unknown"))
        system.append(product);
    // The round trip through Latin-1 replaces characters outside it, so the header holds only
    // Latin-1 bytes.
    const QString name = QString::fromLatin1(QCoreApplication::applicationName().toLatin1());
    QString version;
    // Control characters are dropped from the version so they cannot break the header line.
    for (const QChar ch : QCoreApplication::applicationVersion()) {
        if (ch.isPrint())
            version.append(ch);
    }
    // Gives, for example, "name/1.0 (linux x86_64; pretty name)", where the pretty name is left
    // out when the system reports "unknown".
    mUserAgent = QStringLiteral("%1/%2 (%3)").arg(name, version, system.join(QStringLiteral("; "))).toLatin1();
    return mUserAgent;
}

// ---------------------------------------------------------------------------------------------
// Resolved-address cache

QList<QHostAddress> cutSameSubnet(QList<QHostAddress>& list, const QHostAddress& address, int prefixLength)
{
    QList<QHostAddress> moved;
    QList<QHostAddress> kept;
    for (const QHostAddress& element : list) {
        // The protocol check keeps IPv4 and IPv6 addresses apart. Both lists keep the input order.
        if (element.protocol() == address.protocol() && element.isInSubnet(address, prefixLength))
            moved.append(element);
        else
            kept.append(element);
    }
    list = kept;
    return moved;
}

QList<QHostAddress> createShuffledConnectAddressList(const QList<QHostAddress>& addresses)
{
    QList<QHostAddress> pool = addresses;
    QList<QHostAddress> ipv4;
    QList<QHostAddress> ipv6;
    while (!pool.isEmpty()) {
        // Drawing a uniform random index from the remaining pool gives each ordering the same
        // chance. Addresses of any other protocol are dropped.
        const qsizetype index = static_cast<qsizetype>(QRandomGenerator64::global()->bounded(quint64(pool.size())));
        const QHostAddress address = pool.takeAt(index);
        if (address.protocol() == QAbstractSocket::IPv4Protocol)
            ipv4.append(address);
        else if (address.protocol() == QAbstractSocket::IPv6Protocol)
            ipv6.append(address);
    }
    QList<QHostAddress> result;
    // The family of the first resolved address, as the resolver gave it, goes first; the shuffle
    // only reorders within each family.
    const bool ipv4First = addresses.isEmpty() || addresses.first().protocol() == QAbstractSocket::IPv4Protocol;
    if (ipv4First) {
        appendInGroups(result, ipv4, kIPv4Prefixes);
        appendInGroups(result, ipv6, kIPv6Prefixes);
    } else {
        appendInGroups(result, ipv6, kIPv6Prefixes);
        appendInGroups(result, ipv4, kIPv4Prefixes);
    }
    return result;
}

void vpnSession::putResolvedHostIntoCache(QString aHostname, QList<QHostAddress> aResolved)
{
    // The new order is computed before the comparison, but it is stored only when the address set
    // changed.
    const QList<QHostAddress> order = createShuffledConnectAddressList(aResolved);
    auto existing = mResolvedHostsCache.constFind(aHostname);
    // Sets ignore order and duplicates, so a repeated resolution of the same addresses keeps the
    // existing order and blocked addresses. A changed set replaces the entry and unblocks
    // everything.
    if (existing != mResolvedHostsCache.constEnd() && QListToQSet(aResolved) == QListToQSet(existing->addresses))
        return;
    ResolvedHostsAddressesCacheEntry entry;
    entry.addresses = order;
    mResolvedHostsCache.insert(aHostname, entry);
    logDebug(tag() + QStringLiteral("Updated session address cache:\n  ") + aHostname + QStringLiteral(" => ")
             + addressListText(order));
}

QList<QHostAddress> vpnSession::searchResolvedHostInCache(QString aHostname)
{
    auto entry = mResolvedHostsCache.constFind(aHostname);
    if (entry == mResolvedHostsCache.constEnd())
        return QList<QHostAddress>();
    return entry->addresses;
}

bool vpnSession::hasUnblockedResolvedHostAddressFromCache(QString aHostname)
{
    // False for an unknown host, an empty address list or a host whose every address is blocked.
    auto entry = mResolvedHostsCache.constFind(aHostname);
    if (entry == mResolvedHostsCache.constEnd())
        return false;
    for (const QHostAddress& address : entry->addresses) {
        if (!entry->blockedAddresses.contains(address))
            return true;
    }
    return false;
}

QHostAddress vpnSession::getActualResolvedHostAddressFromCache(QString aHostname)
{
    // find rather than constFind, since the entry's blocked set may be cleared below.
    auto entry = mResolvedHostsCache.find(aHostname);
    if (entry == mResolvedHostsCache.end())
        return QHostAddress();
    for (const QHostAddress& address : entry->addresses) {
        if (!entry->blockedAddresses.contains(address))
            return address;
    }
    // When all addresses are blocked, the blocks are dropped and the first address in cache order
    // is returned; an empty list gives a null address.
    logDebug(tag() + QStringLiteral("All addresses blocked but address needed anyway, unblocking everything and begin from the start"));
    entry->blockedAddresses.clear();
    return entry->addresses.isEmpty() ? QHostAddress() : entry->addresses.first();
}

void vpnSession::blockResolvedHostAddressInCache(QString aHostname, QHostAddress aAddress)
{
    auto entry = mResolvedHostsCache.find(aHostname);
    // Hosts not in the cache are ignored. An address that is not among the host's addresses is
    // still added to the blocked set but does not appear in the log line.
    if (entry == mResolvedHostsCache.end())
        return;
    const bool wasBlocked = entry->blockedAddresses.contains(aAddress);
    entry->blockedAddresses.insert(aAddress);
    QStringList texts;
    for (const QHostAddress& address : entry->addresses) {
        QString text = address.toString();
        if (address == aAddress)
            text += wasBlocked ? QStringLiteral(" (already blocked)") : QStringLiteral(" (newly blocked)");
        else if (entry->blockedAddresses.contains(address))
            text += QStringLiteral(" (blocked)");
        texts.append(text);
    }
    logDebug(tag() + QStringLiteral("Updated status of blocked addresses in session address cache:\n  ") + aHostname
             + QStringLiteral(" => ") + texts.join(QStringLiteral(", ")));
}

QList<QHostAddress> vpnSession::getGatewayAllResolvedAddresses()
{
    // The fully decoded host must match the key under which the resolver filled the cache.
    const QString host = mGatewayUrl.host(QUrl::FullyDecoded);
    const QList<QHostAddress> addresses = searchResolvedHostInCache(host);
    if (addresses.size() <= 1)
        return addresses;
    // This call may clear every block of the gateway host as a side effect.
    const QHostAddress actual = getActualResolvedHostAddressFromCache(host);
    const qsizetype position = actual.isNull() ? -1 : addresses.indexOf(actual);
    if (position < 0)
        return addresses;
    // Rotates the list so the address to use comes first and the rest keep cache order. Example:
    // [A, B, C] with A blocked gives B, so the result is [B, C, A].
    return addresses.mid(position) + addresses.mid(0, position);
}
