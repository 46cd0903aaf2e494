// The provider storage's operations on the current user's system stores: CA installation and
// removal, the client-certificate store entries of container caching, container deletion and
// the deletion of a certificate on request.

#include "cspcertificatestorage.h"

#include "cspstorageinternal.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QMetaObject>

using namespace cspstorage;

namespace {

// Parses DER bytes with kCertEncoding. Returns null for malformed input, and otherwise a new
// context that the caller must release.
PCCERT_CONTEXT contextFromDer(const QByteArray& aDer)
{
    return CertCreateCertificateContext(kCertEncoding, reinterpret_cast<const BYTE*>(aDer.constData()),
                                        DWORD(aDer.size()));
}

// CERT_FIND_EXISTING matches the store's own copy of the same certificate, not just one with the
// same subject. The caller owns the returned context, and it is null when there is no match.
PCCERT_CONTEXT findExisting(HCERTSTORE aStore, PCCERT_CONTEXT aContext)
{
    return CertFindCertificateInStore(aStore, kCertEncoding, 0, CERT_FIND_EXISTING, aContext, nullptr);
}

// Lower-case hex, used only in log messages; a 20-byte SHA-1 gives 40 characters.
QString digestText(const QByteArray& aSha1)
{
    return QString::fromLatin1(aSha1.toHex());
}

} // namespace

// Always returns an invalid QVariant and ignores its argument.
QVariant cspCertificateStorage::installCertificateAndKey(QByteArray)
{
    return QVariant();
}

bool cspCertificateStorage::installCertificateToStore(const QString& aStoreName, QByteArray aDerCertificate,
                                                      certificateStorage::certificateStorageError& aError)
{
    // aError is reset first, so a success never carries a code left over from an earlier call.
    aError = StorageSuccess;
    certContext created(contextFromDer(aDerCertificate));
    if (!created) {
        qCritical().noquote() << QStringLiteral("Given certificate can't be added to store (%1). A certificate context can't "
                                                "be created. CertCreateCertificateContext() failed (0x%2).")
                                     .arg(aStoreName, lastErrorText());
        aError = StorageOtherFailure;
        return false;
    }
    certStore store(openSystemStore(aStoreName));
    if (!store) {
        qCritical().noquote() << QStringLiteral("Given certificate can't be added to store (%1). Can't open certificate "
                                                "store. CertOpenStore() failed (0x%2).")
                                     .arg(aStoreName, lastErrorText());
        aError = StorageUnusable;
        return false;
    }
    certContext added;
    // CERT_STORE_ADD_NEW makes a duplicate fail with CRYPT_E_EXISTS instead of replacing the
    // entry; the branches below map that code, and the access-denied code, to their own storage
    // errors.
    if (!CertAddCertificateContextToStore(store.get(), created.get(), CERT_STORE_ADD_NEW, added.out())) {
        const DWORD error = GetLastError();
        if (error == CRYPT_E_EXISTS) {
            qCritical().noquote() << "Can't save certificate into store. Certificate already installed.";
            aError = StorageAlreadyInstalled;
        } else if (error == E_ACCESSDENIED_CODE) {
            qCritical().noquote() << "Can't save certificate into store. Insufficient rights.";
            aError = StorageInsufficientRights;
        } else {
            qCritical().noquote() << QStringLiteral("Can't save certificate into store. CertAddCertificateContextToStore() "
                                                    "failed (0x%1).")
                                         .arg(hexCode(error));
            aError = StorageOtherFailure;
        }
        return false;
    }
    qDebug().noquote() << QStringLiteral("Given certificate added to store (%1).").arg(aStoreName);
    return true;
}

// aSha1 holds the raw digest bytes, not hex text; the hash blob borrows them for the lookup.
bool cspCertificateStorage::deinstallCertificateFromStore(const QString& aStoreName, QByteArray aSha1)
{
    const QString digest = digestText(aSha1);
    certStore store(openSystemStore(aStoreName));
    if (!store) {
        qCritical().noquote() << QStringLiteral("Certificate with sha1 '%1' can't be deinstalled from store. Can't open "
                                                "certificate store (%2). CertOpenStore() failed (0x%3).")
                                     .arg(digest, aStoreName, lastErrorText());
        return false;
    }
    CRYPT_HASH_BLOB hash{DWORD(aSha1.size()), reinterpret_cast<BYTE*>(aSha1.data())};
    // Only the first certificate with this digest is found, so only one copy is deleted per call.
    PCCERT_CONTEXT found = CertFindCertificateInStore(store.get(), kCertEncoding, 0, CERT_FIND_SHA1_HASH, &hash, nullptr);
    if (!found) {
        qCritical().noquote() << QStringLiteral("Certificate with sha1 '%1' can't be deinstalled from store. "
                                                "CertFindCertificateInStore() failed (0x%2).")
                                     .arg(digest, lastErrorText());
        return false;
    }
    // The deletion releases the context whatever its outcome.
    if (!CertDeleteCertificateFromStore(found)) {
        qCritical().noquote() << QStringLiteral("Certificate with sha1 '%1' can't be deinstalled from store. "
                                                "CertDeleteCertificateFromStore() failed (0x%2).")
                                     .arg(digest, lastErrorText());
        return false;
    }
    qDebug().noquote() << QStringLiteral("Certificate with sha1 '%1' deinstalled from store.").arg(digest);
    return true;
}

void cspCertificateStorage::installCaCertificate(QByteArray aDerCertificate)
{
    certificateStorageError error = StorageSuccess;
    // syncCA is queued only on success, but installedCertificate is emitted either way with the
    // error code, including StorageAlreadyInstalled.
    if (installCertificateToStore(QStringLiteral("ROOT"), aDerCertificate, error))
        QMetaObject::invokeMethod(this, "syncCA", Qt::QueuedConnection);
    emit installedCertificate(aDerCertificate, error);
}

void cspCertificateStorage::installIntermediateCaCertificate(QByteArray aDerCertificate)
{
    certificateStorageError error = StorageSuccess;
    if (installCertificateToStore(QStringLiteral("CA"), aDerCertificate, error))
        QMetaObject::invokeMethod(this, "syncCA", Qt::QueuedConnection);
    emit installedCertificate(aDerCertificate, error);
}

// Unlike the install methods, deinstallation emits no signal; a failure is only logged, and in
// that case syncCA is not queued.
void cspCertificateStorage::deinstallCaCertificate(QByteArray aSha1)
{
    if (deinstallCertificateFromStore(QStringLiteral("ROOT"), aSha1))
        QMetaObject::invokeMethod(this, "syncCA", Qt::QueuedConnection);
}

void cspCertificateStorage::deinstallIntermediateCaCertificate(QByteArray aSha1)
{
    if (deinstallCertificateFromStore(QStringLiteral("CA"), aSha1))
        QMetaObject::invokeMethod(this, "syncCA", Qt::QueuedConnection);
}

// The certificate is matched by its full encoding. The returned context belongs to the caller, who
// must release it; the temporary context made from the DER is released on return.
const _CERT_CONTEXT* cspCertificateStorage::getCertificateContextFromStore(const QString& aStoreName,
                                                                           certificate* aCertificate)
{
    const QString subject = aCertificate->getSubjectText();
    certContext created(contextFromDer(aCertificate->toDer()));
    if (!created) {
        qCritical().noquote() << QStringLiteral("Certificate '%1' context can't be retrieved from store. A certificate "
                                                "context can't be created. CertCreateCertificateContext() failed (0x%2).")
                                     .arg(subject, lastErrorText());
        return nullptr;
    }
    certStore store(openSystemStore(aStoreName));
    if (!store) {
        qCritical().noquote() << QStringLiteral("Certificate '%1' context can't be retrieved from store. Can't open "
                                                "certificate store (%2). CertOpenStore() failed (0x%3).")
                                     .arg(subject, aStoreName, lastErrorText());
        return nullptr;
    }
    PCCERT_CONTEXT found = findExisting(store.get(), created.get());
    if (!found)
        qCritical().noquote() << QStringLiteral("Certificate '%1' context can't be retrieved from store (%2). "
                                                "CertFindCertificateInStore() failed (0x%3).")
                                     .arg(subject, aStoreName, lastErrorText());
    return found;
}

// Works like deinstallCertificateFromStore, but matches the whole certificate instead of a digest.
bool cspCertificateStorage::deleteCertificateFromStore(const QString& aStoreName, certificate* aCertificate)
{
    const QString subject = aCertificate->getSubjectText();
    certContext created(contextFromDer(aCertificate->toDer()));
    if (!created) {
        qCritical().noquote() << QStringLiteral("Can't delete certificate (%1) store entry. A certificate context can't be "
                                                "created. CertCreateCertificateContext() failed (0x%2).")
                                     .arg(subject, lastErrorText());
        return false;
    }
    certStore store(openSystemStore(aStoreName));
    if (!store) {
        qCritical().noquote() << QStringLiteral("Can't delete certificate (%1) store entry. CertOpenStore() failed (0x%2).")
                                     .arg(aStoreName, lastErrorText());
        return false;
    }
    PCCERT_CONTEXT found = findExisting(store.get(), created.get());
    if (!found) {
        qCritical().noquote() << QStringLiteral("Can't delete certificate (%1) store entry. Certificate wasn't found (0x%2).")
                                     .arg(aStoreName, lastErrorText());
        return false;
    }
    // The found context is released by the delete call, so it is not freed here.
    if (!CertDeleteCertificateFromStore(found)) {
        qCritical().noquote() << QStringLiteral("Can't delete certificate (%1) store entry. "
                                                "CertDeleteCertificateFromStore() failed (0x%2).")
                                     .arg(aStoreName, lastErrorText());
        return false;
    }
    qDebug().noquote() << QStringLiteral("Certificate '%1' deleted from store '%2'.").arg(subject, aStoreName);
    return true;
}

// Adds the certificate to the store, or reuses the entry that is already there, then attaches a
// key link naming the certificate's container and provider. Returns true only once that link is
// set.
bool cspCertificateStorage::addCertificateToStore(const QString& aStoreName, certificate* aCertificate)
{
    const QString subject = aCertificate->getSubjectText();
    std::vector<WCHAR> containerName = toWide(fromProvider8Bit(aCertificate->mContainerName));
    QByteArray providerName = aCertificate->mProviderName;
    // The provider name is cut at its first NUL, so trailing padding does not reach the wide name;
    // for example "Prov\0\0" becomes "Prov". The container name is not cut.
    const int end = providerName.indexOf('\0');
    if (end >= 0)
        providerName.truncate(end);
    std::vector<WCHAR> providerWide = toWide(fromProvider8Bit(providerName));
    // link points into containerName and providerWide, which must stay alive until the property is
    // set below.
    CRYPT_KEY_PROV_INFO link{};
    link.pwszContainerName = containerName.data();
    link.pwszProvName = providerWide.data();
    link.dwProvType = aCertificate->mProviderType;
    link.dwFlags = 0;
    link.cProvParam = 0;
    link.rgProvParam = nullptr;
    link.dwKeySpec = aCertificate->mKeySpec;

    certContext created(contextFromDer(aCertificate->toDer()));
    if (!created) {
        qCritical().noquote() << QStringLiteral("Certificate '%1' can't be added to store. A certificate context can't be "
                                                "created. CertCreateCertificateContext() failed (0x%2).")
                                     .arg(subject, lastErrorText());
        return false;
    }
    certStore store(openSystemStore(aStoreName));
    if (!store) {
        qCritical().noquote() << QStringLiteral("Certificate '%1' can't be added to store. Can't open certificate store "
                                                "(%2). CertOpenStore() failed (0x%3).")
                                     .arg(subject, aStoreName, lastErrorText());
        return false;
    }
    certContext target;
    // When the certificate is already present, the existing entry is looked up and its link is
    // overwritten, so adding it again updates the link to the container.
    if (!CertAddCertificateContextToStore(store.get(), created.get(), CERT_STORE_ADD_NEW, target.out())) {
        const DWORD error = GetLastError();
        if (error != CRYPT_E_EXISTS) {
            qCritical().noquote() << QStringLiteral("Can't save certificate into store. CertAddCertificateContextToStore() "
                                                    "failed (0x%1).")
                                         .arg(hexCode(error));
            return false;
        }
        target.reset(findExisting(store.get(), created.get()));
        if (!target) {
            qCritical().noquote() << QStringLiteral("Can't update existing certificate link to container. "
                                                    "CertFindCertificateInStore() failed (0x%1).")
                                         .arg(lastErrorText());
            return false;
        }
    }
    if (!CertSetCertificateContextProperty(target.get(), CERT_KEY_PROV_INFO_PROP_ID, 0, &link)) {
        qCritical().noquote() << QStringLiteral("Can't add container link to certificate. "
                                                "CertSetCertificateContextProperty() failed (0x%1).")
                                     .arg(lastErrorText());
        return false;
    }
    qDebug().noquote() << QStringLiteral("Certificate '%1' added to store '%2'.").arg(subject, aStoreName);
    return true;
}

// CRYPT_DELETEKEYSET destroys the named key container, and the handle is not used afterwards. The
// outcome is only logged; callers cannot see it.
void cspCertificateStorage::deleteContainer(QByteArray aContainerName, std::pair<unsigned int, QByteArray> aProvider)
{
    // Null names are replaced by empty strings, as in the PFX import, before they are passed to
    // the provider.
    QByteArray container = aContainerName.isNull() ? QByteArray("") : aContainerName;
    QByteArray provider = aProvider.second.isNull() ? QByteArray("") : aProvider.second;
    HCRYPTPROV unused = 0;
    if (!CryptAcquireContextA(&unused, container.constData(), provider.constData(), aProvider.first,
                              CRYPT_DELETEKEYSET | CRYPT_SILENT))
        qCritical().noquote() << QStringLiteral("Container '%1' can't be deleted. DeleteKeySet failed (0x%2).")
                                     .arg(fromProvider8Bit(aContainerName), lastErrorText());
    else
        qDebug().noquote() << QStringLiteral("Container '%1' deleted.").arg(fromProvider8Bit(aContainerName));
}

// A slot meant to be driven by a certificate's signal. A sender that is not a certificate, or a
// direct call with no sender, is ignored.
void cspCertificateStorage::deleteCertificate()
{
    auto* requested = qobject_cast<certificate*>(sender());
    if (!requested)
        return;

    // CA certificates are found in both CA maps by pointer identity, and each matching key is
    // passed as the SHA-1 digest. Each successful removal queues syncCA, and sync is not queued on
    // this path.
    if (requested->mFlags & certificate::FlagCa) {
        for (const QByteArray& key : mCaCertificates.keys())
            if (mCaCertificates.value(key).data() == requested)
                deinstallCaCertificate(key);
        for (const QByteArray& key : mIntermediateCaCertificates.keys())
            if (mIntermediateCaCertificates.value(key).data() == requested)
                deinstallIntermediateCaCertificate(key);
        return;
    }

    const QByteArray digest = requested->digest(QCryptographicHash::Sha1);
    // Only certificates registered under their SHA-1 digest are handled; any other is silently
    // ignored.
    if (mCertificates.isEmpty() || !mCertificates.contains(digest))
        return;
    const QString subject = requested->getSubjectText();
    qDebug().noquote() << QStringLiteral("Delete of certificate ") + QStringLiteral("CRTx%1")
                                  .arg(reinterpret_cast<quintptr>(requested), 0, 16)
                           + QStringLiteral("('") + subject + QStringLiteral("') requested");

    const sharedCertificate registered = mCertificates.value(digest);
    const QByteArray containerName = registered->mContainerName;
    // The container counts as shared if any other registered certificate names it. Two
    // certificates with empty container names also count as sharing one.
    bool shared = false;
    for (auto it = mCertificates.constBegin(); it != mCertificates.constEnd(); ++it)
        if (it.key() != digest && it.value()->mContainerName == containerName)
            shared = true;
    const QString containerText = fromProvider8Bit(containerName);
    const std::pair<unsigned int, QByteArray> provider(registered->mProviderType, registered->mProviderName);
    // With an empty name the provider would act on its default container, which is not the
    // certificate's: such a certificate has no container of its own to delete.
    const bool deletable = !containerName.isEmpty();

    // A certificate that has a store entry loses that entry first. If this fails, the method
    // returns before touching the container and without queuing sync.
    if (!registered->mStoreName.isEmpty()) {
        qDebug().noquote() << QStringLiteral("Deleting certificate '") + subject + QStringLiteral("' from store '")
                                  + registered->mStoreName + QLatin1Char('\'');
        if (!deinstallCertificateFromStore(registered->mStoreName, digest)) {
            qCritical().noquote() << QStringLiteral("Deletion of certificate '") + subject + QStringLiteral("' from store '")
                                         + registered->mStoreName + QStringLiteral("' failed");
            return;
        }
        // Even when the store entry is gone, a shared container is kept, because another
        // certificate still uses its key.
        if (shared) {
            qDebug().noquote() << QStringLiteral("Keeping deleted certificate '") + subject
                                      + QStringLiteral("' linked container '") + containerText
                                      + QStringLiteral("' as it also used by some other certificate");
        } else if (deletable) {
            qDebug().noquote() << QStringLiteral("Additionally deleting certificate '") + subject
                                      + QStringLiteral("' linked container '") + containerText + QLatin1Char('\'');
            deleteContainer(containerName, provider);
        }
    } else if (shared) {
        qCritical().noquote() << QStringLiteral("Unable to delete requested certificate '") + subject
                                     + QStringLiteral("' as originating container '") + containerText
                                     + QStringLiteral("' also used by some other certificate");
    } else if (deletable) {
        qDebug().noquote() << QStringLiteral("Deleting certificate '") + subject
                                  + QStringLiteral("' with originating container '") + containerText + QLatin1Char('\'');
        deleteContainer(containerName, provider);
    }
    // Reached by every path that gets past the store step, including the shared-container refusal,
    // so a resync is queued even when nothing was deleted.
    QMetaObject::invokeMethod(this, "sync", Qt::QueuedConnection);
}

void cspCertificateStorage::scheduleRecheckCertificateFromContainer(QByteArray aUniqueContainerName)
{
    // Every entry equal to the name is removed; a name that is not in the list leaves it
    // unchanged.
    mCheckedContainers.removeAll(aUniqueContainerName);
}
