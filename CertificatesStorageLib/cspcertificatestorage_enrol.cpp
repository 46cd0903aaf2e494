// Enrolment through the provider: a GOST key pair and its PKCS#10 request in a new container
// of the "HDIMAGE" reader, and the issued certificate put into the container with its key.

#include "cspcertificatestorage.h"

#include "cspstorageinternal.h"

#include <QDebug>
#include <QMetaObject>
#include <QRegularExpression>

#include <cstring>

using namespace cspstorage;

namespace {

// Every container this storage creates lives on this reader, and the same name is used to find
// earlier ones when numbering a new container.
const QString kNewContainersReader = QStringLiteral("HDIMAGE");
// The empty provider name is passed to every CryptAcquireContextA here, so the provider is chosen
// by the provider type alone.
const QByteArray kEmptyProviderName("");

// The pattern is compiled once, on first use, and then shared by the name generator and the
// certificate search.
const QRegularExpression& enrolledContainerPattern()
{
    // Matches the literal prefix \\.\HDIMAGE\zerEdidevIdu followed by exactly six digits, which
    // are captured. The match is not anchored, so it can be found inside a longer name, and a
    // seventh digit is simply not captured.
    static const QRegularExpression pattern(
        QStringLiteral("\\\\\\\\\\.\\\\%1\\\\zerEdidevIdu([0-9]{6})").arg(kNewContainersReader));
    return pattern;
}

// Pairs the provider type that must be opened for a key with the signature algorithm identifier
// that is written into the request for that key.
struct keyAlgorithmChoice {
    uint providerType = 0;
    const char* signatureOid = nullptr;
};

// These three entries are the only algorithms that generateRequest can produce and the only ones
// that installCertificateToContainer accepts.
const keyAlgorithmChoice kGost2001{PROV_GOST_2001, "1.2.643.2.2.3"};
const keyAlgorithmChoice kGost2012Short{PROV_GOST_2012_256, "1.2.643.7.1.1.3.2"};
const keyAlgorithmChoice kGost2012Long{PROV_GOST_2012_512, "1.2.643.7.1.1.3.3"};

// Looks a certificate's signature algorithm identifier up in the three choices and returns its
// provider type. Any other identifier, including an empty one, gives 0, and callers treat 0 as
// unsupported.
uint providerTypeForSignature(const QByteArray& aOid)
{
    for (const keyAlgorithmChoice& choice : {kGost2001, kGost2012Short, kGost2012Long})
        if (aOid == choice.signatureOid)
            return choice.providerType;
    return 0;
}

// Two calls of an encoder: the size, then the bytes. The messages name what was encoded.
enum class encodeStep { done, sizeFailed, allocationFailed, encodeFailed };

// The first call asks only for the size. The buffer is then allocated and filled, and it is cut to
// the size reported by the second call, which may be smaller than the first. On any failure
// aEncoded may keep a partial or empty value, so callers check the step and never the bytes.
encodeStep encodeObject(DWORD aEncoding, LPCSTR aStructType, const void* aStruct, QByteArray& aEncoded)
{
    // If the encoder fails at this point, nothing has been allocated yet.
    DWORD size = 0;
    if (!CryptEncodeObject(aEncoding, aStructType, aStruct, nullptr, &size))
        return encodeStep::sizeFailed;
    aEncoded = QByteArray(int(size), '\0');
    if (aEncoded.size() != int(size))
        return encodeStep::allocationFailed;
    if (!CryptEncodeObject(aEncoding, aStructType, aStruct, reinterpret_cast<BYTE*>(aEncoded.data()), &size))
        return encodeStep::encodeFailed;
    aEncoded.truncate(int(size));
    return encodeStep::done;
}

// The whole PIN as provider text, zero-terminated; wiped by its owner after use.
QByteArray pinBytes(const QString& aPin)
{
    // A null array is replaced by an empty one, so constData() always gives a zero-terminated
    // string that the provider can read.
    QByteArray pin = aPin.toLocal8Bit();
    if (pin.isNull())
        pin = QByteArray("");
    return pin;
}

} // namespace

// The work runs in a lambda so that every failure can simply return. The result is then still
// empty, and the single emit at the end reports it. The steps run in this order: pick the
// algorithm, choose a free container name, create the container, set the PIN, generate the key,
// encode the subject name and the extensions, export the public key, sign the request and convert
// it to Base64 text.
void cspCertificateStorage::generateRequest(QString aCommonName, QString aOrganization, QString aOrganizationalUnit,
                                            QString aCountry, certificate::tKeyType aKeyType, unsigned int aKeySize,
                                            QList<QString> aKeyUsages, QList<QString> aExtendedKeyUsages, QString aPin,
                                            bool aExportable)
{
    qDebug().noquote() << QStringLiteral("Trying to generate certificate request with CN '%1'").arg(aCommonName);
    // This stays empty on every failure path, and only the last step of the lambda assigns it.
    QByteArray result;
    // The container and key are declared outside the lambda so that they are released below in a
    // fixed order, whatever path the lambda leaves by.
    providerContext container;
    keyHandle key;

    [&] {
        // The key size matters only for GOST 2012, where it must be 256 or 512. For GOST 2001 it
        // is ignored.
        keyAlgorithmChoice choice;
        if (aKeyType == certificate::KeyTypeGost2001) {
            choice = kGost2001;
        } else if (aKeyType == certificate::KeyTypeGost2012) {
            if (aKeySize == 256) {
                choice = kGost2012Short;
            } else if (aKeySize == 512) {
                choice = kGost2012Long;
            } else {
                qDebug().noquote() << "Unsupported key size requested for certificate.";
                return;
            }
        } else {
            qDebug().noquote() << "Unsupported key type requested for certificate.";
            return;
        }

        QString newName;
        {
            // A verification context needs no container and is used here only to list the existing
            // ones. The braces release it before the new container is opened.
            providerContext verification;
            if (!CryptAcquireContextA(verification.out(), nullptr, kEmptyProviderName.constData(), choice.providerType,
                                      CRYPT_VERIFYCONTEXT | CRYPT_SILENT)) {
                qDebug().noquote() << "A cryptcontext can't be acquired.";
                return;
            }
            // Fully qualified names are asked for only when a GOST provider was found.
            const DWORD qualified = mGostProviderPresent ? CSP_ENUM_FQCN : 0;
            DWORD size = 0;
            // The null buffer makes this call report the largest name size. ERROR_NO_MORE_ITEMS
            // means that no container exists yet.
            if (!CryptGetProvParam(verification.get(), PP_ENUMCONTAINERS, nullptr, &size, CRYPT_FIRST | qualified)) {
                const DWORD error = GetLastError();
                if (error != ERROR_NO_MORE_ITEMS) {
                    qCritical().noquote() << QStringLiteral("New container failed to create. Existed containers can't be "
                                                            "enumerated. CryptGetProvParam failed for PP_ENUMCONTAINERS (0x%1)")
                                                 .arg(hexCode(error));
                    return;
                }
                // With no containers at all, numbering starts at 000000. When containers exist but
                // none match the pattern, the loop below yields 000001.
                newName = QStringLiteral("\\\\.\\%1\\zerEdidevIdu000000").arg(kNewContainersReader);
            } else {
                // Allocating at least one byte keeps a size of 0 from producing an empty buffer
                // that would look like an allocation failure.
                QByteArray buffer(int(qMax<DWORD>(size, 1)), '\0');
                if (buffer.isEmpty()) {
                    qCritical().noquote() << "New container failed to create. Existed containers can't be enumerated. "
                                             "malloc() failed.";
                    return;
                }
                uint highest = 0;
                DWORD flags = CRYPT_FIRST | qualified;
                for (;;) {
                    // The buffer's size on every call: a longer name after a shorter one must
                    // not end the enumeration early.
                    DWORD length = DWORD(buffer.size());
                    // The loop ends on the first failure of any kind, so the normal end of the
                    // list and a real error both just stop the search for the highest number.
                    if (!CryptGetProvParam(verification.get(), PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(buffer.data()),
                                           &length, flags))
                        break;
                    // From the second call on, CRYPT_FIRST is dropped so that the enumeration
                    // continues instead of restarting.
                    flags = qualified;
                    const int end = buffer.indexOf('\0');
                    // The name runs up to the first zero byte. If there is none, the length
                    // reported by the provider is used.
                    const QString name = QString::fromUtf8(buffer.constData(), end < 0 ? int(length) : end);
                    const QRegularExpressionMatch match = enrolledContainerPattern().match(name);
                    if (match.hasMatch())
                        highest = qMax(highest, match.captured(1).toUInt());
                }
                // The next free number is written zero-padded to six digits. With highest 41 this
                // gives \\.\HDIMAGE\zerEdidevIdu000042.
                newName = QStringLiteral("\\\\.\\%1\\zerEdidevIdu%2")
                              .arg(kNewContainersReader)
                              .arg(highest + 1, 6, 10, QLatin1Char('0'));
            }
        }
        qDebug().noquote() << QStringLiteral("Generated name for new container: %1").arg(newName);

        // The name is built from ASCII text only, so the Latin-1 conversion keeps it unchanged.
        const QByteArray containerName = newName.toLatin1();
        // CRYPT_NEWKEYSET makes the call fail if a container with this name already exists,
        // instead of opening that container.
        if (!CryptAcquireContextA(container.out(), containerName.constData(), kEmptyProviderName.constData(),
                                  choice.providerType, CRYPT_NEWKEYSET)) {
            qCritical().noquote() << QStringLiteral("Could not create a new key container. CryptAcquireContext failed (0x%1)")
                                         .arg(lastErrorText());
            return;
        }
        qDebug().noquote() << QStringLiteral("A new key container has been created (") + newName + QStringLiteral(").");

        // An empty PIN means no PIN, as everywhere in the storages.
        if (!aPin.isEmpty()) {
            // The PIN bytes are zero-filled right after the call, on both success and failure. The
            // error code is read first, before anything else can overwrite it.
            QByteArray pin = pinBytes(aPin);
            const BOOL set = CryptSetProvParam(container.get(), PP_KEYEXCHANGE_PIN,
                                               reinterpret_cast<const BYTE*>(pin.constData()), 0);
            const DWORD error = set ? 0 : GetLastError();
            pin.fill('\0');
            if (!set) {
                qCritical().noquote() << QStringLiteral("Error occurred setting password on container. CryptSetProvParam "
                                                        "failed (0x%1)")
                                             .arg(hexCode(error));
                return;
            }
        }

        qDebug().noquote() << "Creating a signature key pair...";
        // The pair is created as AT_KEYEXCHANGE. Every later export and signing call in this
        // method uses the same key spec. The private key can be exported only if aExportable is
        // set.
        if (!CryptGenKey(container.get(), AT_KEYEXCHANGE, aExportable ? CRYPT_EXPORTABLE : 0, key.out())) {
            qCritical().noquote() << QStringLiteral("Error occurred creating a signature key. CryptGenKey failed (0x%1)")
                                         .arg(lastErrorText());
            return;
        }
        qDebug().noquote() << "Created a signature key pair.";

        // Subject name: one attribute per relative distinguished name, empty texts left out.
        struct nameAttribute {
            const char* oid;
            QString text;
            bool printable;
        };
        // The country is encoded as a printable string and the other three as UTF-8. An empty text
        // is skipped, so if all four are empty the encoded subject has no names at all.
        const nameAttribute attributes[] = {
            {"2.5.4.3", aCommonName, false},
            {"2.5.4.10", aOrganization, false},
            {"2.5.4.11", aOrganizationalUnit, false},
            {"2.5.4.6", aCountry, true},
        };
        // Capacity for all four attributes is reserved, so no push_back reallocates while pointers
        // into earlier entries are already stored in rdnAttributes.
        std::vector<std::vector<WCHAR>> wideValues;
        std::vector<QByteArray> printableValues;
        std::vector<CERT_RDN_ATTR> rdnAttributes;
        wideValues.reserve(4);
        printableValues.reserve(4);
        rdnAttributes.reserve(4);
        for (const nameAttribute& attribute : attributes) {
            if (attribute.text.isEmpty())
                continue;
            CERT_RDN_ATTR rdn{};
            rdn.pszObjId = const_cast<LPSTR>(attribute.oid);
            if (attribute.printable) {
                printableValues.push_back(attribute.text.toLatin1());
                rdn.dwValueType = CERT_RDN_PRINTABLE_STRING;
                // The size is taken from the stored copy, whose bytes stay alive until signing is
                // done.
                rdn.Value.cbData = DWORD(printableValues.back().size());
                rdn.Value.pbData = reinterpret_cast<BYTE*>(printableValues.back().data());
            } else {
                wideValues.push_back(toWide(attribute.text));
                rdn.dwValueType = CERT_RDN_UTF8_STRING;
                // The byte count leaves out the vector's last element. The encoder receives the
                // value as wide characters and writes it as UTF-8.
                rdn.Value.cbData = DWORD((wideValues.back().size() - 1) * sizeof(WCHAR));
                rdn.Value.pbData = reinterpret_cast<BYTE*>(wideValues.back().data());
            }
            rdnAttributes.push_back(rdn);
        }
        std::vector<CERT_RDN> rdns;
        // Each relative distinguished name holds one attribute and points into rdnAttributes. That
        // vector is complete before this loop starts, so the addresses taken here stay valid.
        for (CERT_RDN_ATTR& attribute : rdnAttributes)
            rdns.push_back(CERT_RDN{1, &attribute});
        // With no attributes, the name is encoded with a zero count and a null array.
        CERT_NAME_INFO nameInfo{DWORD(rdns.size()), rdns.empty() ? nullptr : rdns.data()};
        QByteArray encodedName;
        switch (encodeObject(kCertEncoding, CSP_STRUCT_NAME, &nameInfo, encodedName)) {
        case encodeStep::sizeFailed:
            qCritical().noquote() << QStringLiteral("The first call to CryptEncodeObject failed (0x%1)").arg(lastErrorText());
            return;
        case encodeStep::allocationFailed:
            qCritical().noquote() << "The pbNamencoded malloc operation failed.";
            return;
        case encodeStep::encodeFailed:
            qCritical().noquote() << "The second call to CryptEncodeObject failed.";
            return;
        case encodeStep::done:
            break;
        }

        std::vector<CERT_EXTENSION> extensions;
        BYTE usageBits = 0;
        // The key usage is a one-byte bit string with no unused bits declared.
        CRYPT_BIT_BLOB usage{1, &usageBits, 0};
        QByteArray encodedUsage;
        // Names other than the four below are ignored. A list made only of unknown names still
        // adds the extension, with all bits clear (0x00).
        if (!aKeyUsages.isEmpty()) {
            for (const QString& name : qAsConst(aKeyUsages)) {
                // The bits run from the high bit of the byte. Example: digitalSignature and
                // keyEncipherment give 0x80 | 0x20 = 0xA0.
                if (name == QLatin1String("digitalSignature"))
                    usageBits |= 0x80;
                else if (name == QLatin1String("nonRepudiation"))
                    usageBits |= 0x40;
                else if (name == QLatin1String("keyEncipherment"))
                    usageBits |= 0x20;
                else if (name == QLatin1String("keyAgreement"))
                    usageBits |= 0x08;
            }
            switch (encodeObject(PKCS_7_ASN_ENCODING, CSP_STRUCT_KEY_USAGE, &usage, encodedUsage)) {
            case encodeStep::sizeFailed:
                qCritical().noquote() << QStringLiteral("First call to CryptEncodeObject failed while encoding key usage "
                                                        "extension (0x%1)")
                                             .arg(lastErrorText());
                return;
            case encodeStep::allocationFailed:
                qCritical().noquote() << "Allocation of memory failed while encoding key usage extension.";
                return;
            case encodeStep::encodeFailed:
                qCritical().noquote() << QStringLiteral("Second call to CryptEncodeObject failed while encoding key usage "
                                                        "extension (0x%2)")
                                             .arg(lastErrorText());
                return;
            case encodeStep::done:
                break;
            }
            // The extension refers to encodedUsage, which lives until the request is signed.
            extensions.push_back(CERT_EXTENSION{const_cast<LPSTR>("2.5.29.15"), 0,
                                                {DWORD(encodedUsage.size()), reinterpret_cast<BYTE*>(encodedUsage.data())}});
        }
        std::vector<QByteArray> usageOids;
        std::vector<LPSTR> usageOidPointers;
        QByteArray encodedEnhancedUsage;
        if (!aExtendedKeyUsages.isEmpty()) {
            // "clientAuth" is turned into its dotted identifier. Any other entry is passed on as
            // dotted identifier text just as it stands.
            for (const QString& entry : qAsConst(aExtendedKeyUsages))
                usageOids.push_back(entry == QLatin1String("clientAuth") ? QByteArray("1.3.6.1.5.5.7.3.2") : entry.toLatin1());
            // The pointers are taken only after usageOids is complete, so no later push_back can
            // move the arrays they point into.
            for (QByteArray& oid : usageOids)
                usageOidPointers.push_back(oid.data());
            CERT_ENHKEY_USAGE enhanced{DWORD(usageOidPointers.size()), usageOidPointers.data()};
            switch (encodeObject(PKCS_7_ASN_ENCODING, CSP_STRUCT_ENHANCED_KEY_USAGE, &enhanced, encodedEnhancedUsage)) {
            case encodeStep::sizeFailed:
                qCritical().noquote() << QStringLiteral("First call to CryptEncodeObject failed while encoding extended key "
                                                        "usage extension (0x%1)")
                                             .arg(lastErrorText());
                return;
            case encodeStep::allocationFailed:
                qCritical().noquote() << "Allocation of memory failed while encoding extended key usage extension.";
                return;
            case encodeStep::encodeFailed:
                qCritical().noquote() << QStringLiteral("Second call to CryptEncodeObject failed while encoding extended key "
                                                        "usage extension (0x%1)")
                                             .arg(lastErrorText());
                return;
            case encodeStep::done:
                break;
            }
            extensions.push_back(CERT_EXTENSION{const_cast<LPSTR>("2.5.29.37"), 0,
                                                {DWORD(encodedEnhancedUsage.size()),
                                                 reinterpret_cast<BYTE*>(encodedEnhancedUsage.data())}});
        }
        // The extension list is encoded even when it is empty, and it is always sent as the
        // request's single attribute.
        CERT_EXTENSIONS extensionList{DWORD(extensions.size()), extensions.empty() ? nullptr : extensions.data()};
        QByteArray encodedExtensions;
        switch (encodeObject(kCertEncoding, CSP_STRUCT_EXTENSIONS, &extensionList, encodedExtensions)) {
        case encodeStep::sizeFailed:
            qCritical().noquote() << QStringLiteral("First call to CryptEncodeObject failed while encoding extensions array (0x%1)")
                                         .arg(lastErrorText());
            return;
        case encodeStep::allocationFailed:
            qCritical().noquote() << "Allocation of memory failed while encoding extensions array.";
            return;
        case encodeStep::encodeFailed:
            qCritical().noquote() << QStringLiteral("Second call to CryptEncodeObject failed while encoding extensions array "
                                                    "(0x%1)")
                                         .arg(lastErrorText());
            return;
        case encodeStep::done:
            break;
        }

        DWORD publicKeySize = 0;
        // The null buffer makes this call report the size of the public key record.
        if (!CryptExportPublicKeyInfo(container.get(), AT_KEYEXCHANGE, kCertEncoding, nullptr, &publicKeySize)) {
            qCritical().noquote() << "The first call to CryptExportPublickKeyInfo failed.\nThe probable cause is that\n"
                                     "there is no key pair in the key container.";
            return;
        }
        qDebug().noquote() << QStringLiteral("The keyinfo structure is %1 bytes.").arg(publicKeySize);
        // 8-byte aligned: the record holds pointers into the same buffer.
        std::vector<quint64> publicKeyBuffer((size_t(publicKeySize) + sizeof(quint64) - 1) / sizeof(quint64) + 1, 0);
        qDebug().noquote() << "Memory is allocated for the public key structure.";
        auto* publicKey = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(publicKeyBuffer.data());
        if (!CryptExportPublicKeyInfo(container.get(), AT_KEYEXCHANGE, kCertEncoding, publicKey, &publicKeySize)) {
            qCritical().noquote() << "The second call to CryptExportPublicKeyInfo failed.";
            return;
        }
        qDebug().noquote() << "The key has been exported.";

        CRYPT_ATTR_BLOB extensionValue{DWORD(encodedExtensions.size()), reinterpret_cast<BYTE*>(encodedExtensions.data())};
        // The request carries exactly one attribute with one value: the encoded extension list.
        CRYPT_ATTRIBUTE extensionRequest{const_cast<LPSTR>("1.2.840.113549.1.9.14"), 1, &extensionValue};
        CERT_REQUEST_INFO request{};
        request.dwVersion = 0;
        request.Subject.cbData = DWORD(encodedName.size());
        request.Subject.pbData = reinterpret_cast<BYTE*>(encodedName.data());
        // Only the record is copied here. Its pointers still point into publicKeyBuffer, which
        // must live until the second signing call.
        request.SubjectPublicKeyInfo = *publicKey;
        request.cAttribute = 1;
        request.rgAttribute = &extensionRequest;
        CRYPT_ALGORITHM_IDENTIFIER signatureAlgorithm{};
        // The signature algorithm follows the key type chosen at the start, so the request is
        // signed with the key that was just generated.
        signatureAlgorithm.pszObjId = const_cast<LPSTR>(choice.signatureOid);

        DWORD signedSize = 0;
        // The key pair itself signs the request. This first call only reports the size of the
        // signed encoding.
        if (!CryptSignAndEncodeCertificate(container.get(), AT_KEYEXCHANGE, kCertEncoding,
                                           CSP_STRUCT_CERT_REQUEST_TO_BE_SIGNED, &request, &signatureAlgorithm, nullptr,
                                           nullptr, &signedSize)) {
            qCritical().noquote() << QStringLiteral("First call to CryptSignandEncode failed (0x%1)").arg(lastErrorText());
            return;
        }
        QByteArray signedRequest(int(signedSize), '\0');
        if (!CryptSignAndEncodeCertificate(container.get(), AT_KEYEXCHANGE, kCertEncoding,
                                           CSP_STRUCT_CERT_REQUEST_TO_BE_SIGNED, &request, &signatureAlgorithm, nullptr,
                                           reinterpret_cast<BYTE*>(signedRequest.data()), &signedSize)) {
            qCritical().noquote() << "The second call to CryptSignAndEncode failed.";
            return;
        }
        // The size reported by the second call can be smaller than the first, so the unused tail
        // is removed.
        signedRequest.truncate(int(signedSize));

        DWORD textSize = 0;
        // The signed request is turned into Base64 text with the request header and footer lines.
        // This first call only gives the size.
        if (!CryptBinaryToStringA(reinterpret_cast<const BYTE*>(signedRequest.constData()), DWORD(signedRequest.size()),
                                  CRYPT_STRING_BASE64REQUESTHEADER, nullptr, &textSize)) {
            qCritical().noquote() << "Can't convert certificate request from binary to text form. CryptBinaryToString() failed.";
            return;
        }
        QByteArray text(int(textSize), '\0');
        if (!CryptBinaryToStringA(reinterpret_cast<const BYTE*>(signedRequest.constData()), DWORD(signedRequest.size()),
                                  CRYPT_STRING_BASE64REQUESTHEADER, text.data(), &textSize)) {
            qCritical().noquote() << "Memory for text conversion can't be allocated.";
            return;
        }
        // The text is cut to the length the second call reports, and never beyond the buffer.
        text.truncate(int(qMin<DWORD>(textSize, DWORD(text.size()))));
        result = text;
    }();

    // The key handle is released before the provider context it came from. Both are released
    // before the signal, so listeners see the container closed.
    key.reset();
    container.reset();
    // An empty request is a failure and is reported as one.
    emit generatedRequest(result, result.isEmpty() ? StorageOtherFailure : StorageSuccess);
}

// Finds the container whose AT_KEYEXCHANGE public key equals the certificate's key and writes the
// certificate into it. A call without a PIN scans every container whose unique name matches the
// enrolment pattern. Containers that turn out to need a PIN are kept in pinnedContainers. A later
// call with a PIN tries only those, and keeps the ones that still refuse. The outcome is always
// reported through installedCertificate, with success, no matching container, containers locked,
// or another failure.
void cspCertificateStorage::installCertificateToContainer(QByteArray aDerCertificate, QString aPin)
{
    // Containers the last search could not open with the PIN it had, for the next call with a
    // (different) PIN. One search at a time.
    static QList<QByteArray> pinnedContainers;

    // This is overwritten on every path that leaves the lambda. The initial value only covers a
    // path that sets nothing.
    certificateStorageError error = StorageOtherFailure;
    [&] {
        // The certificate is parsed only to read its signature algorithm and its public key. The
        // bytes written into the container are the original DER.
        certContext certificateContext(CertCreateCertificateContext(
            kCertEncoding, reinterpret_cast<const BYTE*>(aDerCertificate.constData()), DWORD(aDerCertificate.size())));
        if (!certificateContext) {
            qCritical().noquote() << QStringLiteral("A certificate context can't be acquired. CertCreateCertificateContext "
                                                    "failed (0x%1)")
                                         .arg(lastErrorText());
            error = StorageOtherFailure;
            return;
        }
        const CERT_INFO* info = certificateContext.get()->pCertInfo;
        const QByteArray signatureOid =
            info && info->SignatureAlgorithm.pszObjId ? QByteArray(info->SignatureAlgorithm.pszObjId) : QByteArray();
        // The certificate's own signature algorithm decides which provider type is opened for the
        // search. A certificate signed with anything other than the three GOST choices is refused.
        const uint providerType = providerTypeForSignature(signatureOid);
        if (!mGostProviderPresent || !providerType) {
            qCritical().noquote() << QStringLiteral("Certificate failed to install. Unknown certificate algorithm (")
                                         + QString::fromLatin1(signatureOid) + QLatin1Char(')');
            error = StorageOtherFailure;
            return;
        }
        // The raw public key bits are compared below with the key that each container exports.
        const CRYPT_BIT_BLOB& certificateKey = info->SubjectPublicKeyInfo.PublicKey;
        const QByteArray certificateKeyBits(reinterpret_cast<const char*>(certificateKey.pbData), int(certificateKey.cbData));
        qDebug().noquote() << QStringLiteral("New certificate PublicKey is: %1").arg(QString::fromLatin1(certificateKeyBits.toHex()));

        // An empty PIN means no PIN: the search then starts afresh over every container.
        const bool withPin = !aPin.isEmpty();
        QList<QByteArray> candidates;
        if (!withPin) {
            providerContext verification;
            if (!CryptAcquireContextA(verification.out(), nullptr, kEmptyProviderName.constData(), providerType,
                                      CRYPT_VERIFYCONTEXT | CRYPT_SILENT)) {
                qCritical().noquote() << QStringLiteral("Certificate failed to install. A cryptcontext can't be acquired. "
                                                        "CryptAcquireContext failed (0x%1)")
                                             .arg(lastErrorText());
                error = StorageOtherFailure;
                return;
            }
            DWORD size = 0;
            // Each entry returned here holds the container name and then, after a zero byte, its
            // unique name. The pattern is checked against the unique name, but the first name is
            // the one stored for opening.
            const DWORD enumeration = CSP_ENUM_UNIQUE | CSP_ENUM_FQCN;
            // ERROR_NO_MORE_ITEMS on this first call means that there are no containers at all.
            // That case is reported as no match rather than as a failure.
            if (!CryptGetProvParam(verification.get(), PP_ENUMCONTAINERS, nullptr, &size, CRYPT_FIRST | enumeration)) {
                const DWORD code = GetLastError();
                if (code == ERROR_NO_MORE_ITEMS) {
                    qCritical().noquote() << QStringLiteral("Certificate failed to install. No containers exist. "
                                                            "CryptGetProvParam failed for PP_ENUMCONTAINERS (0x%1)")
                                                 .arg(hexCode(0x103));
                    error = StorageNoMatchingContainer;
                } else {
                    qCritical().noquote() << QStringLiteral("Certificate failed to install. Existed containers can't be "
                                                            "enumerated. CryptGetProvParam failed for PP_ENUMCONTAINERS (0x%1)")
                                                 .arg(hexCode(code));
                    error = StorageOtherFailure;
                }
                return;
            }
            // Allocating at least one byte keeps the buffer non-empty even if the reported size is
            // 0.
            QByteArray buffer(int(qMax<DWORD>(size, 1)), '\0');
            DWORD flags = CRYPT_FIRST | enumeration;
            for (;;) {
                DWORD length = DWORD(buffer.size());
                if (!CryptGetProvParam(verification.get(), PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(buffer.data()),
                                       &length, flags))
                    break;
                flags = enumeration;
                // Both zero searches are limited to the returned length. Example: "A\0U\0" with
                // length 4 gives end 1, name "A", uniqueEnd 3 and unique "U".
                const int limit = qMin(int(length), int(buffer.size()));
                int end = buffer.indexOf('\0');
                if (end < 0 || end > limit)
                    end = limit;
                const QByteArray name = buffer.left(end);
                int uniqueEnd = buffer.indexOf('\0', end + 1);
                if (uniqueEnd < 0 || uniqueEnd > limit)
                    uniqueEnd = limit;
                const QByteArray unique = end + 1 <= uniqueEnd ? buffer.mid(end + 1, uniqueEnd - end - 1) : QByteArray();
                if (enrolledContainerPattern().match(fromProvider8Bit(unique)).hasMatch())
                    candidates.append(name);
            }
            // The old list is cleared only after the enumeration has worked. The early returns
            // above leave it as it was.
            pinnedContainers.clear();
        } else {
            // A PIN call starts from the containers that stayed locked last time. The list is
            // emptied here and refilled with any that still refuse this PIN.
            candidates = pinnedContainers;
            pinnedContainers.clear();
        }

        for (const QByteArray& candidate : qAsConst(candidates)) {
            const QString localName = fromProvider8Bit(candidate);
            const QString textName = QString::fromUtf8(candidate);
            providerContext context;
            keyHandle key;
            // If any single candidate cannot be opened, the whole search stops with a general
            // failure instead of moving on to the next one.
            if (!CryptAcquireContextA(context.out(), candidate.constData(), kEmptyProviderName.constData(), providerType,
                                      CRYPT_SILENT)) {
                qCritical().noquote() << QStringLiteral("Certificate failed to install. A cryptcontext for container can't be "
                                                        "acquired while searching container with key matching certificate. "
                                                        "CryptAcquireContext() failed (0x%1).")
                                             .arg(lastErrorText());
                error = StorageOtherFailure;
                return;
            }
            if (!withPin) {
                DWORD size = 0;
                if (!CryptGetProvParam(context.get(), CSP_PP_PIN_INFO, nullptr, &size, 0)) {
                    if (certDebug())
                        qCritical().noquote() << QStringLiteral("Can't check if container protected or not. First "
                                                                "CryptGetProvParam failed for PP_PIN_INFO. Error: (0x%1)")
                                                     .arg(lastErrorText());
                    // A container whose protection cannot be read is skipped without being added
                    // to the locked list.
                    continue;
                }
                QByteArray pinInfo(int(qMax<DWORD>(size, 1)), '\0');
                DWORD length = DWORD(pinInfo.size());
                if (!CryptGetProvParam(context.get(), CSP_PP_PIN_INFO, reinterpret_cast<BYTE*>(pinInfo.data()), &length, 0)) {
                    if (certDebug())
                        qCritical().noquote() << QStringLiteral("Ignoring container as we can't check if it protected or not. "
                                                                "Second CryptGetProvParam failed for PP_PIN_INFO. Error: (0x%1)")
                                                     .arg(lastErrorText());
                    continue;
                }
                // The first byte of the PIN information is the kind of protection. Only password
                // protection or no protection is handled.
                const uchar kind = uchar(pinInfo.at(0));
                if (kind == CSP_PIN_INFO_PASSWORD) {
                    if (certDebug())
                        qDebug().noquote() << QStringLiteral("Container ") + localName
                                                  + QStringLiteral(" encrypted and require PIN.");
                    // A password-protected container is not tried without a PIN. It waits in the
                    // list for a call that brings one.
                    pinnedContainers.append(candidate);
                    continue;
                }
                if (kind != CSP_PIN_INFO_NONE) {
                    if (certDebug())
                        qDebug().noquote() << QStringLiteral("Container ") + localName
                                                  + QStringLiteral(" require unsupported auth. Ignore it.");
                    continue;
                }
                if (certDebug())
                    qDebug().noquote() << QStringLiteral("Container ") + localName
                                              + QStringLiteral(" doesn't contain PIN protection.");
            } else {
                QByteArray pin = pinBytes(aPin);
                const BOOL set = CryptSetProvParam(context.get(), PP_KEYEXCHANGE_PIN,
                                                   reinterpret_cast<const BYTE*>(pin.constData()), 0);
                const DWORD code = set ? 0 : GetLastError();
                pin.fill('\0');
                if (!set) {
                    // A wrong PIN keeps the container for a later attempt with another PIN. Any
                    // other error stops the search.
                    if (code == SCARD_W_WRONG_CHV) {
                        pinnedContainers.append(candidate);
                        qDebug().noquote() << QStringLiteral("Container (%1) encrypted with different pin, maybe another one "
                                                             "will open it.")
                                                  .arg(localName);
                        continue;
                    }
                    qCritical().noquote() << QStringLiteral("Certificate failed to install. PIN code can't be set for a "
                                                            "enumerated container's (%1) cryptcontext. CryptSetProvParam() "
                                                            "failed (0x%2).")
                                                 .arg(localName, hexCode(code));
                    error = StorageOtherFailure;
                    return;
                }
            }
            if (!CryptGetUserKey(context.get(), AT_KEYEXCHANGE, key.out())) {
                qDebug().noquote() << QStringLiteral("Ignoring container. AT_KEYEXCHANGE keyset wasn't found. "
                                                     "CryptGetUserKey() failed (0x%1).")
                                          .arg(lastErrorText());
                continue;
            }
            DWORD presentSize = 0;
            // If the size query succeeds, the key already carries a certificate, so the container
            // is skipped.
            if (CryptGetKeyParam(key.get(), KP_CERTIFICATE, nullptr, &presentSize, 0)) {
                qDebug().noquote() << QStringLiteral("Ignoring container. Certificate already present inside of it. "
                                                     "CryptGetKeyParam() failed (0x%1).")
                                          .arg(lastErrorText());
                continue;
            }
            DWORD exportedSize = 0;
            if (!CryptExportPublicKeyInfo(context.get(), AT_KEYEXCHANGE, kCertEncoding, nullptr, &exportedSize)) {
                const DWORD code = GetLastError();
                // A container can also refuse at export time even though it reported no PIN. It is
                // then kept for a call with a PIN, like the others.
                if (code == SCARD_W_WRONG_CHV) {
                    pinnedContainers.append(candidate);
                    qDebug().noquote() << (withPin ? "Container encrypted with different pin, request another one."
                                                   : "Container encrypted, should use pin.");
                    continue;
                }
                qCritical().noquote() << QStringLiteral("The first call to CryptExportPublickKeyInfo() failed (0x%1). \n"
                                                        "The probable cause is that \nthere is no key pair present in the "
                                                        "key container.")
                                             .arg(hexCode(code));
                error = StorageOtherFailure;
                return;
            }
            // The buffer is sized and aligned the same way as in generateRequest, because the
            // record holds pointers into it.
            std::vector<quint64> exportedBuffer((size_t(exportedSize) + sizeof(quint64) - 1) / sizeof(quint64) + 1, 0);
            auto* exported = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(exportedBuffer.data());
            if (!CryptExportPublicKeyInfo(context.get(), AT_KEYEXCHANGE, kCertEncoding, exported, &exportedSize)) {
                qCritical().noquote() << QStringLiteral("The second call to CryptExportPublicKeyInfo() failed (0x%1).")
                                             .arg(lastErrorText());
                error = StorageOtherFailure;
                return;
            }
            const QByteArray exportedBits(reinterpret_cast<const char*>(exported->PublicKey.pbData),
                                          int(exported->PublicKey.cbData));
            // The first container whose key bits are byte-for-byte equal to the certificate's key
            // is taken.
            if (exportedBits != certificateKeyBits)
                continue;

            qDebug().noquote() << QStringLiteral("Container '%1' matched to PublicKey from selected certificate.").arg(textName);
            // The certificate is attached to the key itself, so it is stored inside the container.
            if (!CryptSetKeyParam(key.get(), KP_CERTIFICATE, reinterpret_cast<const BYTE*>(aDerCertificate.constData()),
                                  0)) {
                qCritical().noquote() << QStringLiteral("Can't put certificate in container. CryptSetKeyParam() failed (0x%1).")
                                             .arg(lastErrorText());
                error = StorageOtherFailure;
                return;
            }
            // Both calls are queued, so they run later on this object's thread, in this order,
            // after installedCertificate has been emitted.
            QMetaObject::invokeMethod(this, "scheduleRecheckCertificateFromContainer", Qt::QueuedConnection,
                                      Q_ARG(QByteArray, candidate));
            QMetaObject::invokeMethod(this, "sync", Qt::QueuedConnection);
            qDebug().noquote() << QStringLiteral("Certificate installed for '%1' container.").arg(textName);
            error = StorageSuccess;
            return;
        }

        // The count refers to the list after this call's search, so it includes only containers
        // that are still locked.
        const QString pinned = QString::number(pinnedContainers.size());
        if (!withPin) {
            // Without a PIN: if some containers need a PIN, the caller is told they are locked so
            // it can ask for one. Otherwise, no container matched.
            if (!pinnedContainers.isEmpty()) {
                qDebug().noquote() << QStringLiteral("No container with matching key was found without pin supplied.\n") + pinned
                                          + QStringLiteral(" pinned containers wasn't opened. PIN needed for further search.");
                error = StorageContainersLocked;
            } else {
                qDebug().noquote() << "No container with matching key was found without pin supplied.\nNo more containers "
                                      "left to check into.";
                error = StorageNoMatchingContainer;
            }
        } else if (pinnedContainers.isEmpty()) {
            qDebug().noquote() << "No container with matching key was found with entered pin.\nNo more containers left to "
                                  "check into.";
            error = StorageNoMatchingContainer;
        } else {
            qDebug().noquote() << QStringLiteral("No container with matching key was found with entered pin.\nStill ") + pinned
                                      + QStringLiteral(" pinned containers wasn't opened with supplied pin.\nAnother pin can "
                                                       "unlock those containers containers.");
            error = StorageContainersLocked;
        }
    }();
    emit installedCertificate(aDerCertificate, error);
}
