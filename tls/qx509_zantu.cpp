#include "qx509_zantu.h"

#include "qtlskey_zantu.h"

#include <QtNetwork/private/qsslcertificate_p.h>

#include <QDateTime>
#include <QHash>
#include <QHostAddress>
#include <QtEndian>
#include <QVariantMap>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace QTlsPrivate {

namespace {

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr parse(const QByteArray& aDer)
{
    if (aDer.isEmpty())
        return nullptr;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(aDer.constData());
    X509Ptr x509(d2i_X509(nullptr, &p, aDer.size()));
    ERR_clear_error();
    return x509;
}

QByteArray bioContents(BIO* aBio)
{
    char* data = nullptr;
    const long size = BIO_get_mem_data(aBio, &data);
    if (size <= 0 || !data)
        return {};
    return QByteArray(data, int(size));
}

QString objectText(const ASN1_OBJECT* aObject, bool aNoName)
{
    char buffer[128];
    const int n = OBJ_obj2txt(buffer, sizeof buffer, aObject, aNoName ? 1 : 0);
    if (n <= 0)
        return {};
    if (n < int(sizeof buffer))
        return QString::fromLatin1(buffer, n);
    // A dotted OID longer than the buffer.
    QByteArray large(n + 1, '\0');
    OBJ_obj2txt(large.data(), n + 1, aObject, aNoName ? 1 : 0);
    return QString::fromLatin1(large.constData(), n);
}

// The short name of an attribute (CN, O, ...), or its dotted OID when OpenSSL has none.
QByteArray attributeName(const ASN1_OBJECT* aObject)
{
    const int nid = OBJ_obj2nid(aObject);
    if (nid != NID_undef) {
        if (const char* sn = OBJ_nid2sn(nid))
            return QByteArray(sn);
    }
    return objectText(aObject, true).toLatin1();
}

bool attributeMatches(const ASN1_OBJECT* aObject, const QByteArray& aAttribute)
{
    const int nid = OBJ_obj2nid(aObject);
    if (nid != NID_undef) {
        const char* sn = OBJ_nid2sn(nid);
        const char* ln = OBJ_nid2ln(nid);
        if ((sn && aAttribute == sn) || (ln && aAttribute == ln))
            return true;
    }
    return objectText(aObject, true).toLatin1() == aAttribute;
}

QString asn1Text(const ASN1_STRING* aString)
{
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, aString);
    if (n < 0)
        return {};
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(utf8), n);
    OPENSSL_free(utf8);
    return text;
}

QStringList nameEntries(const X509_NAME* aName, const QByteArray& aAttribute)
{
    QStringList values;
    if (!aName)
        return values;
    const int count = X509_NAME_entry_count(aName);
    for (int i = 0; i < count; ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(aName, i);
        if (attributeMatches(X509_NAME_ENTRY_get_object(entry), aAttribute))
            values << asn1Text(X509_NAME_ENTRY_get_data(entry));
    }
    return values;
}

QList<QByteArray> nameAttributes(const X509_NAME* aName)
{
    QList<QByteArray> attributes;
    if (!aName)
        return attributes;
    const int count = X509_NAME_entry_count(aName);
    for (int i = 0; i < count; ++i) {
        const QByteArray name = attributeName(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(aName, i)));
        if (!attributes.contains(name))
            attributes << name;
    }
    return attributes;
}

QDateTime asn1Time(const ASN1_TIME* aTime)
{
    struct tm t = {};
    if (!aTime || ASN1_TIME_to_tm(aTime, &t) != 1)
        return {};
    return QDateTime(QDate(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday), QTime(t.tm_hour, t.tm_min, t.tm_sec),
                     Qt::UTC);
}

QSsl::KeyAlgorithm keyAlgorithmOf(X509_PUBKEY* aKey)
{
    ASN1_OBJECT* algorithm = nullptr;
    if (!aKey || X509_PUBKEY_get0_param(&algorithm, nullptr, nullptr, nullptr, aKey) != 1)
        return QSsl::Opaque;
    return keyAlgorithmFromNid(OBJ_obj2nid(algorithm));
}

QSslCertificate makeCertificate(const QByteArray& aDer)
{
    QSslCertificate certificate;
    // The certificate's backend object comes from the active backend; readers of this backend are
    // only reached while it is active, but a certificate of another backend is still made right.
    auto* own = dynamic_cast<X509CertificateZANTU*>(QTlsBackend::backend<X509Certificate>(certificate));
    if (own) {
        own->setDer(aDer);
        return certificate;
    }
    return QSslCertificate(aDer, QSsl::Der);
}

} // namespace

X509CertificateZANTU::X509CertificateZANTU() = default;

X509CertificateZANTU::~X509CertificateZANTU() = default;

bool X509CertificateZANTU::setDer(const QByteArray& aDer)
{
    mDer.clear();
    mPublicKeyDer.clear();
    mPublicKeyAlgorithm = QSsl::Opaque;

    const unsigned char* p = reinterpret_cast<const unsigned char*>(aDer.constData());
    X509Ptr x509(d2i_X509(nullptr, &p, aDer.size()));
    if (!x509) {
        ERR_clear_error();
        return false;
    }
    // Only the certificate's own bytes: a reader hands in one certificate at a time.
    mDer = aDer.left(int(p - reinterpret_cast<const unsigned char*>(aDer.constData())));

    X509_PUBKEY* key = X509_get_X509_PUBKEY(x509.get());
    unsigned char* keyDer = nullptr;
    const int keyLength = key ? i2d_X509_PUBKEY(key, &keyDer) : -1;
    if (keyLength > 0) {
        mPublicKeyDer = QByteArray(reinterpret_cast<const char*>(keyDer), keyLength);
        OPENSSL_free(keyDer);
    }
    mPublicKeyAlgorithm = keyAlgorithmOf(key);
    ERR_clear_error();
    return true;
}

bool X509CertificateZANTU::isEqual(const X509Certificate& other) const
{
    return toDer() == other.toDer();
}

bool X509CertificateZANTU::isNull() const
{
    return mDer.isEmpty();
}

bool X509CertificateZANTU::isSelfSigned() const
{
    const X509Ptr x = parse(mDer);
    return x.get() && X509_NAME_cmp(X509_get_subject_name(x.get()), X509_get_issuer_name(x.get())) == 0;
}

QByteArray X509CertificateZANTU::version() const
{
    const X509Ptr x = parse(mDer);
    return x.get() ? QByteArray::number(qlonglong(X509_get_version(x.get())) + 1) : QByteArray();
}

QByteArray X509CertificateZANTU::serialNumber() const
{
    const X509Ptr x = parse(mDer);
    if (!x.get())
        return {};
    const ASN1_INTEGER* serial = X509_get0_serialNumber(x.get());
    if (!serial)
        return {};
    const QByteArray bytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(serial)), ASN1_STRING_length(serial));
    return bytes.toHex(':');
}

QStringList X509CertificateZANTU::issuerInfo(QSslCertificate::SubjectInfo subject) const
{
    return issuerInfo(QSslCertificatePrivate::subjectInfoToString(subject));
}

QStringList X509CertificateZANTU::issuerInfo(const QByteArray& attribute) const
{
    const X509Ptr x = parse(mDer);
    return x.get() ? nameEntries(X509_get_issuer_name(x.get()), attribute) : QStringList();
}

QStringList X509CertificateZANTU::subjectInfo(QSslCertificate::SubjectInfo subject) const
{
    return subjectInfo(QSslCertificatePrivate::subjectInfoToString(subject));
}

QStringList X509CertificateZANTU::subjectInfo(const QByteArray& attribute) const
{
    const X509Ptr x = parse(mDer);
    return x.get() ? nameEntries(X509_get_subject_name(x.get()), attribute) : QStringList();
}

QList<QByteArray> X509CertificateZANTU::subjectInfoAttributes() const
{
    const X509Ptr x = parse(mDer);
    return x.get() ? nameAttributes(X509_get_subject_name(x.get())) : QList<QByteArray>();
}

QList<QByteArray> X509CertificateZANTU::issuerInfoAttributes() const
{
    const X509Ptr x = parse(mDer);
    return x.get() ? nameAttributes(X509_get_issuer_name(x.get())) : QList<QByteArray>();
}

QMultiMap<QSsl::AlternativeNameEntryType, QString> X509CertificateZANTU::subjectAlternativeNames() const
{
    const X509Ptr x = parse(mDer);
    QMultiMap<QSsl::AlternativeNameEntryType, QString> names;
    if (!x.get())
        return names;
    auto* altNames = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x.get(), NID_subject_alt_name, nullptr, nullptr));
    if (!altNames) {
        ERR_clear_error();
        return names;
    }
    for (int i = 0; i < sk_GENERAL_NAME_num(altNames); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(altNames, i);
        switch (name->type) {
        case GEN_DNS:
            names.insert(QSsl::DnsEntry, asn1Text(name->d.dNSName));
            break;
        case GEN_EMAIL:
            names.insert(QSsl::EmailEntry, asn1Text(name->d.rfc822Name));
            break;
        case GEN_IPADD: {
            const ASN1_OCTET_STRING* ip = name->d.iPAddress;
            const unsigned char* bytes = ASN1_STRING_get0_data(ip);
            QHostAddress address;
            if (ASN1_STRING_length(ip) == 4)
                address.setAddress(qFromBigEndian<quint32>(bytes));
            else if (ASN1_STRING_length(ip) == 16)
                address.setAddress(bytes);
            if (!address.isNull())
                names.insert(QSsl::IpAddressEntry, address.toString());
            break;
        }
        default:
            break;
        }
    }
    GENERAL_NAMES_free(altNames);
    return names;
}

QDateTime X509CertificateZANTU::effectiveDate() const
{
    const X509Ptr x = parse(mDer);
    return x.get() ? asn1Time(X509_get0_notBefore(x.get())) : QDateTime();
}

QDateTime X509CertificateZANTU::expiryDate() const
{
    const X509Ptr x = parse(mDer);
    return x.get() ? asn1Time(X509_get0_notAfter(x.get())) : QDateTime();
}

TlsKey* X509CertificateZANTU::publicKey() const
{
    auto* key = new TlsKeyZANTU;
    // A GOST key is opaque to the framework: it stays a null key.
    if (mPublicKeyAlgorithm != QSsl::Opaque)
        key->decodeDer(QSsl::PublicKey, mPublicKeyAlgorithm, mPublicKeyDer, QByteArray(), false);
    return key;
}

qsizetype X509CertificateZANTU::numberOfExtensions() const
{
    const X509Ptr x = parse(mDer);
    return x.get() ? X509_get_ext_count(x.get()) : 0;
}

QString X509CertificateZANTU::oidForExtension(qsizetype i) const
{
    const X509Ptr x = parse(mDer);
    if (i < 0 || i >= numberOfExtensions())
        return {};
    return objectText(X509_EXTENSION_get_object(X509_get_ext(x.get(), int(i))), true);
}

QString X509CertificateZANTU::nameForExtension(qsizetype i) const
{
    const X509Ptr x = parse(mDer);
    if (i < 0 || i >= numberOfExtensions())
        return {};
    const ASN1_OBJECT* object = X509_EXTENSION_get_object(X509_get_ext(x.get(), int(i)));
    const int nid = OBJ_obj2nid(object);
    if (nid != NID_undef) {
        if (const char* ln = OBJ_nid2ln(nid))
            return QString::fromLatin1(ln);
    }
    return objectText(object, true);
}

QVariant X509CertificateZANTU::valueForExtension(qsizetype i) const
{
    const X509Ptr x = parse(mDer);
    if (i < 0 || i >= numberOfExtensions())
        return {};
    X509_EXTENSION* extension = X509_get_ext(x.get(), int(i));
    if (OBJ_obj2nid(X509_EXTENSION_get_object(extension)) == NID_basic_constraints) {
        if (auto* constraints = static_cast<BASIC_CONSTRAINTS*>(X509V3_EXT_d2i(extension))) {
            QVariantMap value;
            value.insert(QStringLiteral("ca"), constraints->ca != 0);
            if (constraints->pathlen)
                value.insert(QStringLiteral("pathLenConstraint"), qlonglong(ASN1_INTEGER_get(constraints->pathlen)));
            BASIC_CONSTRAINTS_free(constraints);
            return value;
        }
        ERR_clear_error();
    }
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (bio && X509V3_EXT_print(bio.get(), extension, 0, 0) == 1)
        return QString::fromUtf8(bioContents(bio.get()));
    ERR_clear_error();
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(extension);
    return QByteArray(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)), ASN1_STRING_length(data));
}

bool X509CertificateZANTU::isExtensionCritical(qsizetype i) const
{
    const X509Ptr x = parse(mDer);
    if (i < 0 || i >= numberOfExtensions())
        return false;
    return X509_EXTENSION_get_critical(X509_get_ext(x.get(), int(i))) > 0;
}

bool X509CertificateZANTU::isExtensionSupported(qsizetype i) const
{
    const X509Ptr x = parse(mDer);
    if (i < 0 || i >= numberOfExtensions())
        return false;
    return X509V3_EXT_get(X509_get_ext(x.get(), int(i))) != nullptr;
}

QByteArray X509CertificateZANTU::toPem() const
{
    if (mDer.isEmpty())
        return {};
    QByteArray pem("-----BEGIN CERTIFICATE-----\n");
    const QByteArray base64 = mDer.toBase64();
    for (qsizetype at = 0; at < base64.size(); at += 64) {
        pem += base64.mid(at, 64);
        pem += '\n';
    }
    pem += "-----END CERTIFICATE-----\n";
    return pem;
}

QByteArray X509CertificateZANTU::toDer() const
{
    return mDer;
}

QString X509CertificateZANTU::toText() const
{
    const X509Ptr x = parse(mDer);
    if (!x.get())
        return {};
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || X509_print(bio.get(), x.get()) != 1) {
        ERR_clear_error();
        return {};
    }
    // All of it: a certificate with many extensions prints well past 16 KiB.
    return QString::fromLatin1(bioContents(bio.get()));
}

Qt::HANDLE X509CertificateZANTU::handle() const
{
    // No OpenSSL object is kept: one freed by a certificate that outlives the library's own
    // clean-up at exit (the process-wide certificate models) would touch released engine locks.
    return nullptr;
}

size_t X509CertificateZANTU::hash(size_t seed) const noexcept
{
    return qHash(mDer, seed);
}

QList<QSslCertificate> X509CertificateZANTU::certificatesFromPem(const QByteArray& aPem, int aCount)
{
    QList<QSslCertificate> certificates;
    BioPtr bio(BIO_new_mem_buf(aPem.constData(), int(aPem.size())));
    if (!bio)
        return certificates;
    while (aCount < 0 || certificates.size() < aCount) {
        X509* x509 = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
        if (!x509)
            break;
        unsigned char* der = nullptr;
        const int length = i2d_X509(x509, &der);
        X509_free(x509);
        if (length <= 0)
            break;
        certificates << makeCertificate(QByteArray(reinterpret_cast<const char*>(der), length));
        OPENSSL_free(der);
    }
    ERR_clear_error();
    return certificates;
}

QList<QSslCertificate> X509CertificateZANTU::certificatesFromDer(const QByteArray& aDer, int aCount)
{
    QList<QSslCertificate> certificates;
    const unsigned char* start = reinterpret_cast<const unsigned char*>(aDer.constData());
    const unsigned char* p = start;
    const unsigned char* end = start + aDer.size();
    while (p < end && (aCount < 0 || certificates.size() < aCount)) {
        const unsigned char* at = p;
        X509* x509 = d2i_X509(nullptr, &p, long(end - p));
        if (!x509)
            break;
        X509_free(x509);
        certificates << makeCertificate(QByteArray(reinterpret_cast<const char*>(at), int(p - at)));
    }
    ERR_clear_error();
    return certificates;
}

} // namespace QTlsPrivate
