// PKCS#12 import through the provider: the keys go into containers of the provider's choosing,
// the certificates into "My", "CA" or "Root", and the new containers may get a new PIN.

#include "cspcertificatestorage.h"

#include "cspstorageinternal.h"

#include <QDebug>
#include <QMetaObject>
#include <QSet>

using namespace cspstorage;

// Imports the PFX into a temporary store, copies each certificate into a system store chosen by
// its type, and, when a PIN is given, sets that PIN on each key container the import created;
// returns false if any step failed, and the final signal reports the last failure code.
bool cspCertificateStorage::importPfxCertificate(QByteArray aPfx, QString aPassword, QString aPin)
{
    std::vector<WCHAR> password = toWide(aPassword);
    // The blob borrows aPfx's buffer, so aPfx must stay alive and unchanged until
    // PFXImportCertStore returns.
    CRYPT_DATA_BLOB blob{DWORD(aPfx.size()), reinterpret_cast<BYTE*>(aPfx.data())};
    certStore imported(PFXImportCertStore(&blob, password.data(),
                                          PKCS12_ALLOW_OVERWRITE_KEY | CRYPT_USER_KEYSET | PKCS12_IMPORT_SILENT));
    // The error code is read at once, before the password wipe and the logging can run further API
    // calls that change it.
    const DWORD importError = imported ? 0 : GetLastError();
    // The wide copy of the password is zeroed as soon as the import no longer needs it, on success
    // and on failure alike.
    std::fill(password.begin(), password.end(), WCHAR(0));
    if (!imported) {
        qCritical().noquote() << QStringLiteral("Can't import pfx certificate. PFXImportCertStore() failed (0x%1).")
                                     .arg(hexCode(importError));
        // The user can do something about a wrong password; say so, as the file storage does.
        emit installedCertificate(aPfx, importError == ERROR_INVALID_PASSWORD ? StoragePkcs12Unreadable
                                                                              : StorageOtherFailure);
        return false;
    }

    bool result = true;
    // The final report never says success when a certificate was left out: its own signal
    // with an empty byte array is easily missed by a caller that waits for the file's.
    certificateStorageError overall = StorageSuccess;
    // A set, so each sync slot is queued once per import however many certificates need it; for
    // example two CA certificates and one client certificate queue syncCA and sync once each.
    QSet<QByteArray> synchronisations;
    // An empty PIN means no PIN, as everywhere in the storages.
    const bool newPin = !aPin.isEmpty();

    PCCERT_CONTEXT context = nullptr;
    while ((context = CertEnumCertificatesInStore(imported.get(), context)) != nullptr) {
        const int type = GetCertType(context);
        // GetCertType 0 goes to Root, 1 goes to CA, and any other value goes to My.
        const QString storeName = type == 0 ? QStringLiteral("Root") : type == 1 ? QStringLiteral("CA") : QStringLiteral("My");
        synchronisations.insert(type == 0 || type == 1 ? QByteArray("syncCA") : QByteArray("sync"));

        {
            certStore target(openSystemStore(storeName));
            if (!target) {
                qCritical().noquote() << QStringLiteral("Error during pfx certificate import. Can't open store (%1) to import "
                                                        "certificate to. CertOpenStore() failed (0x%2).")
                                             .arg(storeName, lastErrorText());
                emit installedCertificate(QByteArray(), StorageUnusable);
                // StorageUnusable only replaces a success, so an earlier StorageOtherFailure is
                // kept; the other failures below overwrite whatever was recorded.
                if (overall == StorageSuccess)
                    overall = StorageUnusable;
                result = false;
                continue;
            }
            // With CERT_STORE_ADD_USE_EXISTING, a certificate already in the target store is kept
            // as it is and the call still succeeds.
            if (!CertAddCertificateContextToStore(target.get(), context, CERT_STORE_ADD_USE_EXISTING, nullptr)) {
                qCritical().noquote() << QStringLiteral("Error during pfx certificate import. Can't copy certificate to store "
                                                        "(%1). CertAddCertificateContextToStore() failed (0x%2).")
                                             .arg(storeName, lastErrorText());
                emit installedCertificate(QByteArray(), StorageOtherFailure);
                overall = StorageOtherFailure;
                result = false;
                continue;
            }
        }

        DWORD size = 0;
        // A certificate with no key link, such as a chain certificate in the bundle, stays in its
        // store and counts as success.
        if (!CertGetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) {
            if (certDebug())
                qCritical().noquote() << QStringLiteral("Error during pfx certificate import. Can't obtain container link from "
                                                        "certificate. First CertSetCertificateContextProperty() failed (0x%1).")
                                             .arg(lastErrorText());
            continue;
        }
        // The size is rounded up to whole quint64 elements, plus one spare, so the structure is
        // suitably aligned; for example 100 bytes gives (100 + 7) / 8 + 1 = 14 elements, that is
        // 112 bytes.
        std::vector<quint64> buffer((size_t(size) + sizeof(quint64) - 1) / sizeof(quint64) + 1, 0);
        if (!CertGetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size)
            || size < sizeof(CRYPT_KEY_PROV_INFO)) {
            qCritical().noquote() << QStringLiteral("Error during pfx certificate import. Can't obtain container link from "
                                                    "certificate. Second CertSetCertificateContextProperty() failed (0x%1).")
                                         .arg(lastErrorText());
            overall = StorageOtherFailure;
            result = false;
            continue;
        }
        // The link's string pointers point into buffer, so the names are copied out before the
        // buffer goes out of scope.
        const auto* link = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
        const QByteArray containerName = wideToProvider8Bit(link->pwszContainerName);
        const QByteArray providerName = wideToProvider8Bit(link->pwszProvName);
        const DWORD providerType = link->dwProvType;

        // Without a PIN, the container keeps whatever protection the import gave it.
        if (!newPin)
            continue;
        // A provider type that isGostProviderType rejects is only logged; it does not count as a
        // failure.
        if (!isGostProviderType(providerType)) {
            qCritical().noquote() << "PIN code requested to be set for imported certificates, but PIN codes can only be set "
                                     "for GOST based Tesselink CSP providers imports. Leaving imported container without "
                                     "PIN code.";
            continue;
        }
        if (containerName.isEmpty()) {
            qCritical().noquote() << "Error during pfx certificate import. Can't obtain container name for imported "
                                     "certificate. Certificate password wasn't set.";
            overall = StorageOtherFailure;
            result = false;
            continue;
        }
        providerContext container;
        // A null name is passed as an empty one, so the provider is given an empty string rather
        // than a null name.
        const QByteArray provider = providerName.isNull() ? QByteArray("") : providerName;
        // CRYPT_SILENT lets the provider fail instead of showing a prompt when it would need user
        // input.
        if (!CryptAcquireContextA(container.out(), containerName.constData(), provider.constData(), providerType,
                                  CRYPT_SILENT)) {
            qCritical().noquote() << QStringLiteral("Certificate failed to import. A cryptcontext for container can't be "
                                                    "acquired changing container PIN. CryptAcquireContext() failed (0x%1).")
                                         .arg(lastErrorText());
            overall = StorageOtherFailure;
            result = false;
            continue;
        }
        QByteArray pin = aPin.toLocal8Bit();
        CSP_PIN_CHANGE change{};
        change.bKind = CSP_PIN_KIND_PASSWORD;
        change.pszNewPin = pin.constData();
        const BOOL changed = CryptSetProvParam(container.get(), CSP_PP_CHANGE_PIN, reinterpret_cast<const BYTE*>(&change), 0);
        // The error code is read before the PIN copy is wiped and logged, for the same reason as
        // the import error above.
        const DWORD changeError = changed ? 0 : GetLastError();
        pin.fill('\0');
        if (!changed) {
            qCritical().noquote() << QStringLiteral("Error occurred while changing password on container. CryptSetProvParam "
                                                    "failed (0x%1)")
                                         .arg(hexCode(changeError));
            overall = StorageOtherFailure;
            result = false;
        }
    }

    // A failure to close the temporary store is only logged and changes neither the result nor the
    // final signal.
    if (!imported.close())
        qCritical().noquote() << QStringLiteral("Error during pfx certificate freeing. Can't close tmp certificate store. "
                                                "CertCloseStore() failed (0x%1).")
                                     .arg(lastErrorText());
    // Queued calls run from the event loop after this method has returned and the final signal
    // below has been sent.
    for (const QByteArray& method : qAsConst(synchronisations))
        QMetaObject::invokeMethod(this, method.constData(), Qt::QueuedConnection);
    // Per-certificate failures were already signalled with an empty byte array; this signal
    // carries the whole PFX and the combined code.
    emit installedCertificate(aPfx, overall);
    return result;
}
