// The provider storage's synchronisations: key containers on every reader and the user store
// "My" for the personal certificates, "ROOT" and "CA" for the CA certificates, "CACHE" and
// "CA" for the CRLs.

#include "cspcertificatestorage.h"

#include "cspstorageinternal.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QSet>

#include <cstdlib>
#include <cstring>

using namespace cspstorage;

namespace {

// Returns the 20-byte binary SHA-1 digest of the DER bytes, not hex; the maps in this file use it
// as the key for certificates and CRLs, and it is hex-encoded only when it is built into an origin
// string.
QByteArray sha1(const QByteArray& aDer)
{
    return QCryptographicHash::hash(aDer, QCryptographicHash::Sha1);
}

// Copies the encoded certificate out of the context into an owned array, so the bytes stay valid
// after the enumeration moves on to the next context.
QByteArray contextDer(PCCERT_CONTEXT aContext)
{
    return QByteArray(reinterpret_cast<const char*>(aContext->pbCertEncoded), int(aContext->cbCertEncoded));
}

// The zero-terminated strings of one enumeration record, at most aCount of them.
QList<QByteArray> recordStrings(const QByteArray& aRecord, DWORD aLength, int aCount)
{
    // Splits the record at each zero byte, reading only the first aLength bytes, and pads with
    // empty arrays up to aCount so that callers can index every field. For example, "abc\0def\0"
    // with length 8 and count 3 gives "abc", "def" and a padded "".
    QList<QByteArray> strings;
    // The provider's reported length can differ from the buffer size, so the smaller of the two
    // bounds the scan and no byte past either is read.
    const int limit = qMin(int(aLength), int(aRecord.size()));
    int start = 0;
    while (strings.size() < aCount && start < limit) {
        int end = aRecord.indexOf('\0', start);
        // A last field with no terminator inside the limit runs to the limit.
        if (end < 0 || end > limit)
            end = limit;
        strings.append(aRecord.mid(start, end - start));
        start = end + 1;
    }
    // Padding makes a short or empty record still give exactly aCount strings; the padded ones are
    // empty but not null.
    while (strings.size() < aCount)
        strings.append(QByteArray(""));
    return strings;
}

// Passed as the provider name to every CryptAcquireContextA call in this file that has no explicit
// name; a null name in cacheContainerInfo is also replaced by it.
const QByteArray kEmptyProviderName("");

} // namespace

// Returns the certificates of one system store keyed by SHA-1. For "ROOT" and "CA" every
// certificate is kept with only its DER and key algorithm. For any other store, a certificate is
// kept only if its key-provider link property can be read, and the entry also carries the linked
// container, key spec and provider. A store that cannot be opened gives an empty map, so the
// callers then treat all of that store's certificates as gone.
QMap<QByteArray, cspCertificateStorage::certificateInfo> cspCertificateStorage::getCertificatesFromStore(QString aStoreName)
{
    QMap<QByteArray, certificateInfo> result;
    certStore store(openSystemStore(aStoreName));
    if (!store) {
        qCritical().noquote() << QStringLiteral("Can't get certificates from store (%1). CertOpenStore() failed (0x%2).")
                                     .arg(aStoreName, lastErrorText());
        return result;
    }
    const bool caStore = aStoreName == QLatin1String("ROOT") || aStoreName == QLatin1String("CA");
    PCCERT_CONTEXT context = nullptr;
    // Passing the previous context back advances the enumeration, and the API releases that
    // previous context, so no context is freed here; the loop ends when the API returns null.
    while ((context = CertEnumCertificatesInStore(store.get(), context)) != nullptr) {
        certificateInfo info;
        info.certificateDer = contextDer(context);
        info.keyAlgorithm = keyAlgorithmOf(context);
        const QByteArray digest = sha1(info.certificateDer);
        if (certDebug())
            qDebug().noquote() << QStringLiteral("Certificate with SHA1 %1 found in store %2")
                                      .arg(QString::fromLatin1(digest.toHex()), aStoreName);
        // CA stores need no container link, so their entries skip the property lookup entirely.
        if (caStore) {
            result.insert(digest, info);
            continue;
        }
        DWORD size = 0;
        // The first call passes no buffer and only learns the property size. A certificate without
        // a link fails here and is left out of the result.
        if (!CertGetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) {
            if (certDebug())
                qDebug().noquote() << QStringLiteral("Can't obtain container link from certificate. First "
                                                     "CertGetCertificateContextProperty() failed (0x%1).")
                                          .arg(lastErrorText());
            continue;
        }
        // Kept 8-byte aligned: the property is a record with pointers.
        std::vector<quint64> buffer((size_t(size) + sizeof(quint64) - 1) / sizeof(quint64) + 1, 0);
        // The buffer is rounded up to whole 8-byte words with one spare word; for example, a size
        // of 37 bytes gives (37+7)/8+1 = 6 words, or 48 bytes. A result shorter than the fixed
        // record is rejected before it is cast.
        if (!CertGetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size)
            || size < sizeof(CRYPT_KEY_PROV_INFO)) {
            if (certDebug())
                qCritical().noquote() << QStringLiteral("Can't obtain container link from certificate. Second "
                                                        "CertGetCertificateContextProperty() failed (0x%1).")
                                             .arg(lastErrorText());
            continue;
        }
        // The string pointers inside the record point into this same buffer, so the strings are
        // converted before the buffer goes out of scope.
        const auto* link = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
        info.containerName = wideToProvider8Bit(link->pwszContainerName);
        info.keySpec = link->dwKeySpec;
        info.providerName = wideToProvider8Bit(link->pwszProvName);
        info.providerType = link->dwProvType;
        result.insert(digest, info);
        if (certDebug())
            qDebug().noquote() << QStringLiteral("  with link to %1 container").arg(fromProvider8Bit(info.containerName));
    }
    // A failed close is only logged; the certificates already collected are still returned.
    if (!store.close())
        qCritical().noquote() << QStringLiteral("Can't close certificate store (%1). CertCloseStore() failed (0x%2).")
                                     .arg(aStoreName, lastErrorText());
    return result;
}

// Opens a container silently, reads its real provider type and name, its key and the certificate
// held with that key, and the key expiry. For GOST provider types it also reads the fully
// qualified name and the PIN kind. On success the record replaces any earlier one in mContainers
// under aContainerName. Any fatal step removes that name from mContainers, so callers can test
// mContainers afterwards instead of keeping old data.
bool cspCertificateStorage::cacheContainerInfo(const QByteArray& aContainerName,
                                               std::pair<unsigned int, QByteArray> aProvider)
{
    const QString name = fromProvider8Bit(aContainerName);
    containerInfo record;
    record.providerType = aProvider.first;
    record.providerName = aProvider.second;
    if (certDebug())
        qDebug().noquote() << QStringLiteral("Loading info for container with name: '") + name;

    providerContext context;
    keyHandle key;
    // The key handle is released before the context it was obtained from, and the stale cache
    // entry is dropped, so a container that fails leaves nothing behind.
    auto fail = [&]() {
        key.reset();
        context.reset();
        mContainers.remove(aContainerName);
        return false;
    };

    const QByteArray providerName = aProvider.second.isNull() ? kEmptyProviderName : aProvider.second;
    // CRYPT_SILENT keeps the provider from showing any prompt; a container that would need one
    // fails here instead.
    if (!CryptAcquireContextA(context.out(), aContainerName.constData(), providerName.constData(), aProvider.first,
                              CRYPT_SILENT)) {
        if (certDebug())
            qCritical().noquote() << QStringLiteral("Container '%1' info can't be loaded. A cryptcontext can't be acquired. "
                                                    "CryptAcquireContext failed (0x%2).")
                                         .arg(name, lastErrorText());
        return fail();
    }
    DWORD providerType = 0;
    DWORD length = sizeof(providerType);
    if (!CryptGetProvParam(context.get(), PP_PROVTYPE, reinterpret_cast<BYTE*>(&providerType), &length, 0)) {
        qCritical().noquote() << QStringLiteral("Container '%1' info can't be loaded. Provider type for container can't be "
                                                "found. CryptGetProvParam failed (0x%2).")
                                     .arg(name, lastErrorText());
        return fail();
    }
    QByteArray reportedName(1024, '\0');
    length = DWORD(reportedName.size());
    if (!CryptGetProvParam(context.get(), PP_NAME, reinterpret_cast<BYTE*>(reportedName.data()), &length, 0)) {
        qCritical().noquote() << QStringLiteral("Container '%1' info can't be loaded. Provider name for container can't be "
                                                "found. CryptGetProvParam failed (0x%2).")
                                     .arg(name, lastErrorText());
        return fail();
    }
    // The values the provider reports replace the ones passed in, so the cached type and name are
    // those of the provider that actually opened the container.
    record.providerType = providerType;
    // The name is cut to the length the provider reported, but never past the 1024-byte buffer.
    record.providerName = reportedName.left(int(qMin<DWORD>(length, DWORD(reportedName.size()))));

    // The exchange key is tried first, and the signature key only if there is none; keySpec
    // records which one was found.
    uint keySpec = AT_KEYEXCHANGE;
    if (!CryptGetUserKey(context.get(), AT_KEYEXCHANGE, key.out())) {
        keySpec = AT_SIGNATURE;
        if (!CryptGetUserKey(context.get(), AT_SIGNATURE, key.out())) {
            if (certDebug())
                qCritical().noquote() << QStringLiteral("Container can't be loaded. Can't get key from '%1' container. "
                                                        "CryptGetUserKey() failed (0x%2).")
                                             .arg(name, lastErrorText());
            return fail();
        }
    }
    // Every record stored in mContainers comes after this line, so any cached container has a key
    // even when it holds no certificate.
    record.hasKey = true;
    DWORD certificateSize = 0;
    // A failed first call means the key has no certificate; that is not an error, and the record
    // stays without DER, key spec or algorithm.
    if (CryptGetKeyParam(key.get(), KP_CERTIFICATE, nullptr, &certificateSize, 0)) {
        QByteArray der(int(certificateSize), '\0');
        // A failure on the second read is only logged and the container is still cached without a
        // certificate, while a certificate that reads but cannot be parsed makes the whole
        // container fail below.
        if (!CryptGetKeyParam(key.get(), KP_CERTIFICATE, reinterpret_cast<BYTE*>(der.data()), &certificateSize, 0)) {
            if (certDebug())
                qCritical().noquote() << QStringLiteral("Container '%1' certificate can't be loaded. Second "
                                                        "CryptGetKeyParam() failed (0x%2).")
                                             .arg(name, lastErrorText());
        } else {
            der.truncate(int(certificateSize));
            record.certificateDer = der;
            record.keySpec = keySpec;
        }
    }
    if (!record.certificateDer.isEmpty()) {
        certContext stored(CertCreateCertificateContext(kCertEncoding,
                                                        reinterpret_cast<const BYTE*>(record.certificateDer.constData()),
                                                        DWORD(record.certificateDer.size())));
        if (!stored) {
            qCritical().noquote() << QStringLiteral("Container '%1' certificate can't be loaded. Stored certificate can't be "
                                                    "loaded. CertCreateCertificateContext() failed (0x%2).")
                                         .arg(name, lastErrorText());
            return fail();
        }
        record.keyAlgorithm = keyAlgorithmOf(stored.get());
    }
    DWORD expirySize = 0;
    // The first call only checks whether an expiry is stored. The value is read into an 8-byte
    // integer whatever size that call reports.
    if (CryptGetKeyParam(key.get(), CSP_KP_KEY_EXPIRY, nullptr, &expirySize, 0)) {
        quint64 fileTime = 0;
        DWORD size = sizeof(fileTime);
        if (!CryptGetKeyParam(key.get(), CSP_KP_KEY_EXPIRY, reinterpret_cast<BYTE*>(&fileTime), &size, 0)) {
            if (certDebug())
                qCritical().noquote() << QStringLiteral("Container '%1' key expiration date should be present, but can't be "
                                                        "loaded. Second CryptGetKeyParam() failed (0x%2).")
                                             .arg(name, lastErrorText());
        } else if (fileTime != ~quint64(0)) {
            // The value is taken as 100-nanosecond ticks: the fixed offset is removed, then the
            // result is divided by ten million to give whole seconds for QDateTime. A value with
            // every bit set leaves keyExpiry unset.
            const quint64 seconds = (fileTime - 116444736000000000ull) / 10000000ull;
            record.keyExpiry = QDateTime::fromSecsSinceEpoch(qint64(seconds), Qt::UTC);
        }
    }
    key.reset();

    // The test uses the type passed in, not the type the provider reported. For non-GOST types the
    // record is stored here, with no fully qualified name and pinRequired left false.
    if (!isGostProviderType(aProvider.first)) {
        mContainers.insert(aContainerName, record);
        return true;
    }

    QByteArray qualified(1024, '\0');
    length = DWORD(qualified.size());
    if (!CryptGetProvParam(context.get(), CSP_PP_FQCN, reinterpret_cast<BYTE*>(qualified.data()), &length, 0)) {
        qCritical().noquote() << QStringLiteral("Container '%1' info can't be loaded. Fully qualified name for container "
                                                "can't be found. CryptGetProvParam failed (0x%2).")
                                     .arg(name, lastErrorText());
        return fail();
    }
    // The reported length counts the terminating zero, which is dropped: a length of 12 keeps 11
    // bytes. qMax(0, …) keeps a length of 0 from making a negative count.
    record.fullyQualifiedName = qualified.left(qMax(0, int(qMin<DWORD>(length, DWORD(qualified.size()))) - 1));

    DWORD pinInfoSize = 0;
    if (!CryptGetProvParam(context.get(), CSP_PP_PIN_INFO, nullptr, &pinInfoSize, 0)) {
        if (certDebug())
            qCritical().noquote() << QStringLiteral("Can't check if container protected or not. First CryptGetProvParam "
                                                    "failed for PP_PIN_INFO. Error: (0x%1)")
                                         .arg(lastErrorText());
        return fail();
    }
    // At least one byte is allocated, so that the first byte can always be read as the PIN kind.
    QByteArray pinInfo(int(qMax<DWORD>(pinInfoSize, 1)), '\0');
    DWORD pinLength = DWORD(pinInfo.size());
    // If this second read fails, the failure is only logged and the container is still cached with
    // pinRequired false.
    if (!CryptGetProvParam(context.get(), CSP_PP_PIN_INFO, reinterpret_cast<BYTE*>(pinInfo.data()), &pinLength, 0)) {
        if (certDebug())
            qCritical().noquote() << QStringLiteral("Can't check if container protected or not. Second CryptGetProvParam "
                                                    "failed for PP_PIN_INFO. Error: (0x%1)")
                                         .arg(lastErrorText());
    } else {
        const uchar kind = uchar(pinInfo.at(0));
        if (kind == CSP_PIN_INFO_PASSWORD) {
            if (certDebug())
                qDebug().noquote() << QStringLiteral("Container ") + name + QStringLiteral(" encrypted and require PIN.");
            record.pinRequired = true;
        } else if (kind == CSP_PIN_INFO_NONE) {
            if (certDebug())
                qDebug().noquote() << QStringLiteral("Container ") + name + QStringLiteral(" doesn't contain PIN protection.");
        } else {
            if (certDebug())
                qDebug().noquote() << QStringLiteral("Container ") + name + QStringLiteral(" require unsupported auth.");
            // An unknown protection kind makes the container fail, so no certificate tied to it
            // can be registered.
            return fail();
        }
    }
    mContainers.insert(aContainerName, record);
    return true;
}

// Builds one personal certificate and adds it to mCertificates under aDigest, then emits
// registerCertificate. If the DER does not load, the function returns before anything is inserted
// or emitted, so a bad certificate is silently skipped.
void cspCertificateStorage::registerPersonalCertificate(const QByteArray& aDigest, const QByteArray& aDer,
                                                        const QString& aOrigin, const QString& aStoreName,
                                                        const QByteArray& aContainerName, const QString& aReadableName,
                                                        const QString& aKeyAlgorithm, uint aKeySpec, uint aProviderType,
                                                        const QByteArray& aProviderName, const QDateTime& aKeyExpiry,
                                                        bool aPinRequired, const QByteArray& aFullyQualifiedName,
                                                        const QString& aLogLine)
{
    sharedCertificate cert(new certificate(nullptr));
    cert->setOriginStorage(this);
    cert->mProviderType = aProviderType;
    cert->mProviderName = aProviderName;
    // A null expiry leaves the certificate's own default in place.
    if (!aKeyExpiry.isNull())
        cert->mKeyExpiry = aKeyExpiry;
    cert->mOrigin = aOrigin;
    if (!cert->loadFromDER(aDer))
        return;
    cert->mStoreName = aStoreName;
    cert->mContainerName = aContainerName;
    cert->mContainerTextName = aReadableName;
    cert->mContainerFullyQualifiedName = aFullyQualifiedName;
    cert->mKeyAlgorithmOid = aKeyAlgorithm;
    cert->mKeySpec = aKeySpec;
    // The two flag sets differ only in the bit that pinRequired adds, 0x04.
    cert->mFlags = aPinRequired ? 0x0E : 0x0A;
    mCertificates.insert(aDigest, cert);
    emit registerCertificate(cert);
    if (certDebug())
        qDebug().noquote() << QStringLiteral("Registered certificate ") + certificateTag(cert.data()) + aLogLine;
}

// Rebuilds the personal certificate set in four phases: it enumerates the GOST readers and their
// containers, reads store "My", deregisters certificates that are no longer backed, and then
// registers new ones, store entries before container entries. synced is emitted on every exit,
// including the early failures, which return false.
bool cspCertificateStorage::sync()
{
    if (certDebug())
        qDebug().noquote() << "Syncing certificates from containers";
    // The cache is cleared first, so each container is read again and the deregistration test
    // below only sees containers found in this pass.
    mContainers.clear();

    QMap<QByteArray, certificateInfo> containerCertificates;
    QMap<QByteArray, QString> readableNames;
    // Containers in enumeration order by their name, for the search by readable name.
    QList<QByteArray> enumerated;
    // An early stop still emits synced, so listeners are not left waiting, but it returns false
    // and leaves mCertificates as it was.
    auto stopEarly = [this]() {
        emit synced();
        return false;
    };

    if (mGostProviderPresent) {
        QList<QByteArray> internalReaders;
        QList<QByteArray> removableReaders;
        {
            providerContext context;
            // A verify-only context opens no container. It is needed only to list the readers.
            if (!CryptAcquireContextA(context.out(), nullptr, kEmptyProviderName.constData(), PROV_GOST_2012_256,
                                      CRYPT_VERIFYCONTEXT | CRYPT_SILENT)) {
                qCritical().noquote() << QStringLiteral("Can't get removable readers. Unable to iterate across available "
                                                        "containers. A cryptcontext can't be acquired (0x%1).")
                                             .arg(lastErrorText());
                return stopEarly();
            }
            DWORD size = 0;
            // This first call only sizes the record buffer. Its failure aborts the whole sync,
            // because no reader list can be built without it.
            if (!CryptGetProvParam(context.get(), CSP_PP_ENUMREADERS, nullptr, &size, CRYPT_FIRST | CSP_ENUM_MEDIA)) {
                qCritical().noquote() << QStringLiteral("Can't get removable readers. Unable to iterate across available "
                                                        "containers. CryptGetProvParam failed for PP_ENUMREADERS (0x%1).")
                                             .arg(lastErrorText());
                return stopEarly();
            }
            QByteArray record(int(qMax<DWORD>(size, 1)), '\0');
            DWORD flags = CRYPT_FIRST | CSP_ENUM_MEDIA;
            // CRYPT_FIRST is sent only on the first call and then dropped, so later calls continue
            // the enumeration. The loop ends at the first failed call, which includes the end of
            // the list.
            for (;;) {
                DWORD length = DWORD(record.size());
                if (!CryptGetProvParam(context.get(), CSP_PP_ENUMREADERS, reinterpret_cast<BYTE*>(record.data()), &length,
                                       flags))
                    break;
                flags = CSP_ENUM_MEDIA;
                const QList<QByteArray> fields = recordStrings(record, length, 3);
                const QByteArray& display = fields.at(0);
                const QByteArray& reader = fields.at(1);
                const QByteArray& media = fields.at(2);
                // The two internal readers are always listed. Any other reader is listed only when
                // it reports media that is neither invalid nor missing, so empty token slots are
                // skipped.
                if (reader == "HDIMAGE" || reader == "REGISTRY") {
                    internalReaders.append(reader);
                    if (certDebug())
                        qDebug().noquote() << QStringLiteral("Detected internal reader '") + fromProvider8Bit(reader)
                                                  + QStringLiteral("', AKA '") + fromProvider8Bit(display) + QLatin1Char('\'');
                } else if (media != "INVALID_MEDIA" && media != "NO_MEDIA") {
                    removableReaders.append(reader);
                    if (certDebug())
                        qDebug().noquote() << QStringLiteral("Detected removable reader '") + fromProvider8Bit(reader)
                                                  + QStringLiteral("', AKA '") + fromProvider8Bit(display) + QLatin1Char('\'');
                }
            }
        }

        // Every reader's containers first: a short name found on two readers is then known
        // before any of them is read, and each of those is keyed by its fully qualified name.
        struct foundContainer {
            QByteArray readerPath;
            QByteArray name;
            QString readable;
        };
        QList<foundContainer> found;
        // Internal readers are read before removable ones, so `found`, and the names that come
        // from it, follow that order.
        for (const QByteArray& reader : internalReaders + removableReaders) {
            const QByteArray path = QByteArray("\\\\.\\") + reader;
            providerContext context;
            if (!CryptAcquireContextA(context.out(), path.constData(), kEmptyProviderName.constData(), PROV_GOST_2012_256,
                                      CRYPT_VERIFYCONTEXT | CRYPT_SILENT)) {
                const DWORD error = GetLastError();
                // These two errors mean the reader has no key sets to open, so the reader is
                // skipped without a log line.
                if (error == NTE_BAD_KEYSET || error == NTE_KEYSET_NOT_DEF)
                    continue;
                // One reader that cannot be read must not hide the certificates of the others.
                qCritical().noquote() << QStringLiteral("Can't sync certificates with '%1' media. Unable to iterate across "
                                                        "available containers. A cryptcontext can't be acquired (0x%2).")
                                             .arg(fromProvider8Bit(path), hexCode(error));
                continue;
            }
            DWORD size = 0;
            if (!CryptGetProvParam(context.get(), PP_ENUMCONTAINERS, nullptr, &size, CRYPT_FIRST | CSP_ENUM_UNIQUE)) {
                const DWORD error = GetLastError();
                // A reader without containers answers "no more items" at once.
                if (error != ERROR_NO_MORE_ITEMS)
                    qCritical().noquote() << QStringLiteral("Can't sync certificates with '%1' media. Unable to iterate "
                                                            "across available containers. First CryptGetProvParam failed "
                                                            "for PP_ENUMCONTAINERS (0x%2).")
                                                 .arg(fromProvider8Bit(path), hexCode(error));
                continue;
            }
            // The buffer is sized by the first call and reused for each record; a later record
            // longer than it would make the call fail and end this reader's loop.
            QByteArray record(int(qMax<DWORD>(size, 1)), '\0');
            DWORD flags = CRYPT_FIRST | CSP_ENUM_UNIQUE;
            for (;;) {
                DWORD length = DWORD(record.size());
                if (!CryptGetProvParam(context.get(), PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(record.data()), &length,
                                       flags))
                    break;
                flags = CSP_ENUM_UNIQUE;
                const QList<QByteArray> fields = recordStrings(record, length, 2);
                // Each record gives the unique container name first and its readable name second.
                found.append({path, fields.at(0), fromProvider8Bit(fields.at(1))});
            }
        }

        // Counts each short name across all readers. For example, a name "c1" found on HDIMAGE and
        // on a second reader is keyed as \\.\HDIMAGE\c1 and as the second reader's path plus \c1,
        // while a name found once stays short.
        QMap<QByteArray, int> occurrences;
        for (const foundContainer& container : qAsConst(found))
            ++occurrences[container.name];
        for (const foundContainer& container : qAsConst(found)) {
            const QByteArray name = occurrences.value(container.name) > 1
                                        ? container.readerPath + '\\' + container.name
                                        : container.name;
            readableNames.insert(name, container.readable);
            // enumerated keeps only the first copy of each name, so a name repeated on one reader
            // appears once in the later search by readable name.
            if (!enumerated.contains(name))
                enumerated.append(name);
            // A container that fails to load is skipped here, and it was already removed from
            // mContainers.
            if (!cacheContainerInfo(name, {PROV_GOST_2012_256, QByteArray()}))
                continue;
            // The record was just stored by cacheContainerInfo under this name, so operator[] does
            // not create an entry here.
            const containerInfo& stored = mContainers[name];
            if (stored.certificateDer.isEmpty())
                continue;
            certificateInfo info;
            info.certificateDer = stored.certificateDer;
            info.containerName = name;
            info.keyAlgorithm = stored.keyAlgorithm;
            info.keySpec = stored.keySpec;
            // Keyed by certificate digest. If one certificate sits in two containers, the later
            // one replaces the earlier in this map.
            containerCertificates.insert(sha1(stored.certificateDer), info);
        }
    }

    if (certDebug())
        qDebug().noquote() << QStringLiteral("Syncing certificates from store '") + QStringLiteral("My") + QLatin1Char('\'');
    // This runs even without the GOST provider, and a store that cannot be opened gives an empty
    // map.
    const QMap<QByteArray, certificateInfo> storeCertificates = getCertificatesFromStore(QStringLiteral("My"));

    QSet<QByteArray> seen;
    for (auto it = storeCertificates.constBegin(); it != storeCertificates.constEnd(); ++it)
        seen.insert(it.key());
    for (auto it = containerCertificates.constBegin(); it != containerCertificates.constEnd(); ++it)
        seen.insert(it.key());
    // Iterates over a copy of the keys, so entries can be removed inside the loop. A certificate
    // stays only if its digest was seen in this pass and it either has provider type 0 or its
    // container was loaded again in this pass.
    for (const QByteArray& key : mCertificates.keys()) {
        const sharedCertificate cert = mCertificates.value(key);
        if (seen.contains(key) && (cert->mProviderType == 0 || mContainers.contains(cert->mContainerName)))
            continue;
        emit deregisterCertificate(cert);
        qDebug().noquote() << QStringLiteral("Deregistered certificate ") + certificateTag(cert.data());
        mCertificates.remove(key);
    }
    // Certificates that stay registered are checked again on each sync.
    for (const sharedCertificate& cert : qAsConst(mCertificates))
        cert->check();

    const QString myStore = QStringLiteral("My");
    for (auto it = storeCertificates.constBegin(); it != storeCertificates.constEnd(); ++it) {
        // Certificates already registered are not rebuilt, so their fields keep the values from
        // when they were first added.
        if (mCertificates.contains(it.key()))
            continue;
        const certificateInfo& entry = it.value();
        const QByteArray& link = entry.containerName;
        // A store entry with no container name but a non-zero provider type cannot be matched to
        // any container, so it is skipped.
        if (link.isNull() && entry.providerType != 0)
            continue;

        QByteArray matched;
        bool found = false;
        // The link is matched in three steps, each tried only if the one before fails: an exact
        // cache key, then a container whose readable name equals the link, then a container whose
        // fully qualified name equals the link.
        if (!link.isNull() && mContainers.contains(link)) {
            matched = link;
            found = true;
        }
        if (!found && !link.isNull()) {
            QList<QByteArray> byName = enumerated;
            // Sorting the names makes the readable-name match fixed: if two containers share a
            // readable name, the one whose key sorts first is chosen.
            std::sort(byName.begin(), byName.end());
            const QString linkText = QString::fromUtf8(link);
            for (const QByteArray& name : qAsConst(byName)) {
                if (readableNames.value(name) == linkText) {
                    matched = name;
                    found = true;
                    break;
                }
            }
        }
        if (!found && !link.isNull()) {
            for (auto container = mContainers.constBegin(); container != mContainers.constEnd(); ++container) {
                if (container.value().fullyQualifiedName == link) {
                    matched = container.key();
                    found = true;
                    break;
                }
            }
        }
        const bool known = found && mContainers.contains(matched);
        const containerInfo container = known ? mContainers.value(matched) : containerInfo();
        const QString readable = found ? readableNames.value(matched) : QString();
        const QString origin = QStringLiteral("%1%2/%3").arg(QStringLiteral("store://"), myStore,
                                                             QString::fromLatin1(it.key().toHex()));
        const QString line = QStringLiteral("available from store '") + myStore + QLatin1Char('\'');
        // A matched container gives the provider, expiry, PIN flag and qualified name, while the
        // key spec and algorithm still come from the store's link. If there is no matched
        // container, the entry is registered only when its provider type is 0; otherwise it is
        // dropped until a later sync finds its container.
        if (known && container.hasKey) {
            registerPersonalCertificate(it.key(), entry.certificateDer, origin, myStore, matched, readable,
                                        entry.keyAlgorithm, entry.keySpec, container.providerType,
                                        container.providerName, container.keyExpiry, container.pinRequired,
                                        container.fullyQualifiedName, line);
        } else if (entry.providerType == 0) {
            // In this branch `container` is a default record unless a match was found, so the PIN
            // flag and qualified name come from that default record.
            registerPersonalCertificate(it.key(), entry.certificateDer, origin, myStore, link, readable,
                                        entry.keyAlgorithm, entry.keySpec, entry.providerType, entry.providerName,
                                        QDateTime(), container.pinRequired, container.fullyQualifiedName, line);
        }
    }

    // Container certificates come after the store entries. A certificate that is also in store
    // "My" and was registered from there is skipped here, so the store's origin is the one kept.
    for (auto it = containerCertificates.constBegin(); it != containerCertificates.constEnd(); ++it) {
        if (mCertificates.contains(it.key()))
            continue;
        const certificateInfo& entry = it.value();
        const containerInfo container = mContainers.value(entry.containerName);
        // A container that is missing from the cache gives a default record, and that record's
        // flag is tested here.
        if (!container.hasKey)
            continue;
        const QString name = fromProvider8Bit(entry.containerName);
        registerPersonalCertificate(it.key(), entry.certificateDer, QStringLiteral("container://") + name, QString(),
                                    entry.containerName, readableNames.value(entry.containerName), entry.keyAlgorithm,
                                    entry.keySpec, container.providerType, container.providerName, container.keyExpiry,
                                    container.pinRequired, container.fullyQualifiedName,
                                    QStringLiteral("available from container '") + name + QLatin1Char('\''));
    }

    emit synced();
    return true;
}

// ---- CA certificates and CRLs ---------------------------------------------------------------

void cspCertificateStorage::syncCaStore(const QString& aStoreName, QMap<QByteArray, sharedCertificate>& aRegistered,
                                        bool aRoot)
{
    // Applies to one CA store the same pattern used for personal certificates: drop registered
    // entries whose digest is gone, check the ones that remain, and add the new ones. aRoot only
    // selects which pair of signals is emitted.
    const QMap<QByteArray, certificateInfo> present = getCertificatesFromStore(aStoreName);
    // Iterating over a copy of the keys allows removal during the loop. If the store did not open,
    // `present` is empty and every certificate from that store is deregistered.
    for (const QByteArray& key : aRegistered.keys()) {
        if (present.contains(key))
            continue;
        const sharedCertificate cert = aRegistered.value(key);
        if (aRoot) {
            emit deregisterCaCertificate(cert);
            qDebug().noquote() << QStringLiteral("Deregistered CA certificate ") + certificateTag(cert.data());
        } else {
            emit deregisterIntermediateCaCertificate(cert);
            qDebug().noquote() << QStringLiteral("Deregistered intermediate CA certificate ") + certificateTag(cert.data());
        }
        aRegistered.remove(key);
    }
    for (const sharedCertificate& cert : qAsConst(aRegistered))
        cert->check();
    for (auto it = present.constBegin(); it != present.constEnd(); ++it) {
        if (aRegistered.contains(it.key()))
            continue;
        sharedCertificate cert(new certificate(nullptr));
        // The certificate goes into the map before its DER is loaded, so it stays registered
        // whether or not loadFromDER succeeds.
        aRegistered.insert(it.key(), cert);
        cert->setOriginStorage(this);
        // Every CA certificate, root or intermediate, gets this one flag value, unlike the two
        // values used for personal certificates.
        cert->mFlags = 0x08;
        cert->mOrigin = QStringLiteral("%1%2/%3").arg(QStringLiteral("store://"), aStoreName,
                                                      QString::fromLatin1(it.key().toHex()));
        cert->loadFromDER(it.value().certificateDer);
        if (aRoot) {
            emit registerCaCertificate(cert);
            if (certDebug())
                qDebug().noquote() << QStringLiteral("Registered CA certificate ") + certificateTag(cert.data());
        } else {
            emit registerIntermediateCaCertificate(cert);
            if (certDebug())
                qDebug().noquote() << QStringLiteral("Registered intermediate CA certificate ") + certificateTag(cert.data());
        }
    }
}

// ROOT is synced into mCaCertificates and CA into mIntermediateCaCertificates. Store failures show
// up only as deregistrations, so this function always returns true.
bool cspCertificateStorage::syncCA()
{
    if (certDebug())
        qDebug().noquote() << QStringLiteral("Syncing certificates from store '") + QStringLiteral("ROOT") + QLatin1Char('\'');
    syncCaStore(QStringLiteral("ROOT"), mCaCertificates, true);
    syncCaStore(QStringLiteral("CA"), mIntermediateCaCertificates, false);
    return true;
}

// Collects CRLs from "CACHE" and then "CA" into one map keyed by digest, then applies the same
// remove, check and add pattern to mCrls. If either store fails to open, it returns false before
// mCrls is touched.
bool cspCertificateStorage::syncCRL()
{
    QMap<QByteArray, QPair<QString, QByteArray>> found;
    // Both stores go into one map, so a CRL found in both keeps the pair inserted last, from "CA",
    // and its origin names that store.
    for (const QString& storeName : {QStringLiteral("CACHE"), QStringLiteral("CA")}) {
        if (certDebug())
            qDebug().noquote() << QStringLiteral("Syncing CRLs from store '") + storeName + QLatin1Char('\'');
        certStore store(openSystemStore(storeName));
        if (!store) {
            qCritical().noquote() << QStringLiteral("Can't open certificate store (%1). CertOpenStore() failed (0x%2).")
                                         .arg(storeName, lastErrorText());
            return false;
        }
        PCCRL_CONTEXT context = nullptr;
        // As with certificates, passing the previous context advances the enumeration and releases
        // that context.
        while ((context = CertEnumCRLsInStore(store.get(), context)) != nullptr) {
            const QByteArray der(reinterpret_cast<const char*>(context->pbCrlEncoded), int(context->cbCrlEncoded));
            found.insert(sha1(der), qMakePair(storeName, der));
        }
        if (!store.close())
            qCritical().noquote() << QStringLiteral("Can't close certificate store (%1). CertCloseStore() failed (0x%2).")
                                         .arg(storeName, lastErrorText());
    }
    // A CRL is deregistered only when its digest is in neither store.
    for (const QByteArray& key : mCrls.keys()) {
        if (found.contains(key))
            continue;
        const sharedCRL crl = mCrls.value(key);
        emit deregisterCertificateRevocationList(crl);
        qDebug().noquote() << QStringLiteral("Deregistered CRL ") + crlTag(crl.data());
        mCrls.remove(key);
    }
    for (const sharedCRL& crl : qAsConst(mCrls))
        crl->check();
    for (auto it = found.constBegin(); it != found.constEnd(); ++it) {
        if (mCrls.contains(it.key()))
            continue;
        // As with CA certificates, the CRL is inserted and its signal emitted even if loadFromDER
        // fails.
        sharedCRL crl(new certificateRevocationList(nullptr));
        mCrls.insert(it.key(), crl);
        crl->mOrigin = QStringLiteral("%1%2/%3").arg(QStringLiteral("store://"), it.value().first,
                                                     QString::fromLatin1(it.key().toHex()));
        QByteArray der = it.value().second;
        crl->loadFromDER(der);
        emit registerCertificateRevocationList(crl);
        if (certDebug())
            qDebug().noquote() << QStringLiteral("Registered CRL ") + crlTag(crl.data());
    }
    return true;
}

// ---- Classification ---------------------------------------------------------------------------

bool IsCACertificate(const _CERT_CONTEXT* aContext)
{
    if (!aContext || !aContext->pCertInfo)
        return false;
    PCERT_EXTENSION extension =
        CertFindExtension("2.5.29.19", aContext->pCertInfo->cExtension, aContext->pCertInfo->rgExtension);
    if (!extension)
        return false;
    void* decoded = nullptr;
    DWORD size = 0;
    if (!CryptDecodeObjectEx(kCertEncoding, "2.5.29.19", extension->Value.pbData, extension->Value.cbData,
                             CRYPT_DECODE_ALLOC_FLAG, nullptr, &decoded, &size))
        return false;
    if (!decoded)
        return false;
    bool ca = false;
    // The size check keeps a decoded result smaller than a BOOL from being read past its end.
    if (size >= sizeof(BOOL)) {
        BOOL field = 0;
        memcpy(&field, decoded, sizeof(field));
        ca = field != 0;
    }
    free(decoded);
    return ca;
}

// Only the encoded bytes are compared: the issuer must equal the subject, and the issuer unique ID
// must equal the subject unique ID, unused bits included. No signature is verified.
bool IsSelfSignedCertificate(const _CERT_CONTEXT* aContext)
{
    if (!aContext || !aContext->pCertInfo)
        return false;
    const CERT_INFO& info = *aContext->pCertInfo;
    auto sameBlob = [](DWORD aLength1, const BYTE* aData1, DWORD aLength2, const BYTE* aData2) {
        if (aLength1 != aLength2)
            return false;
        // Two empty blobs count as equal without their pointers being looked at, so two absent
        // unique IDs match.
        if (aLength1 == 0)
            return true;
        return aData1 && aData2 && memcmp(aData1, aData2, aLength1) == 0;
    };
    if (!sameBlob(info.Issuer.cbData, info.Issuer.pbData, info.Subject.cbData, info.Subject.pbData))
        return false;
    if (info.IssuerUniqueId.cUnusedBits != info.SubjectUniqueId.cUnusedBits)
        return false;
    return sameBlob(info.IssuerUniqueId.cbData, info.IssuerUniqueId.pbData, info.SubjectUniqueId.cbData,
                    info.SubjectUniqueId.pbData);
}

// Combines the two tests above: a non-CA certificate gives 3, a self-signed CA gives 0, and any
// other CA gives 1. A null context or one without info gives 3.
int GetCertType(const _CERT_CONTEXT* aContext)
{
    if (!IsCACertificate(aContext))
        return 3;
    return IsSelfSignedCertificate(aContext) ? 0 : 1;
}
