#include "qtlskey_zantu.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

namespace QTlsPrivate {

namespace {

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

QByteArray bioContents(BIO* aBio)
{
    char* data = nullptr;
    const long size = BIO_get_mem_data(aBio, &data);
    if (size <= 0 || !data)
        return {};
    return QByteArray(data, int(size));
}

// Hands OpenSSL the caller's pass phrase; never a prompt on the terminal. An empty pass phrase
// makes an encrypted key fail to decode, as it should.
int passPhraseCallback(char* aBuffer, int aSize, int, void* aUser)
{
    const auto* passPhrase = static_cast<const QByteArray*>(aUser);
    if (!passPhrase || passPhrase->isEmpty() || passPhrase->size() > aSize)
        return 0;
    std::memcpy(aBuffer, passPhrase->constData(), size_t(passPhrase->size()));
    return int(passPhrase->size());
}

bool isPkcs8Der(const QByteArray& aDer)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(aDer.constData());
    if (PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, aDer.size())) {
        PKCS8_PRIV_KEY_INFO_free(info);
        return true;
    }
    p = reinterpret_cast<const unsigned char*>(aDer.constData());
    if (X509_SIG* encrypted = d2i_X509_SIG(nullptr, &p, aDer.size())) {
        X509_SIG_free(encrypted);
        return true;
    }
    ERR_clear_error();
    return false;
}

} // namespace

QSsl::KeyAlgorithm keyAlgorithmFromNid(int aNid)
{
    switch (aNid) {
    case NID_rsaEncryption:
        return QSsl::Rsa;
    case NID_dsa:
        return QSsl::Dsa;
    case NID_X9_62_id_ecPublicKey:
        return QSsl::Ec;
    case NID_dhKeyAgreement:
    case NID_dhpublicnumber:
        return QSsl::Dh;
    default:
        return QSsl::Opaque;
    }
}

TlsKeyZANTU::TlsKeyZANTU() = default;

TlsKeyZANTU::~TlsKeyZANTU()
{
    EVP_PKEY_free(mKey);
}

bool TlsKeyZANTU::adopt(EVP_PKEY* aKey, KeyType aType, KeyAlgorithm aAlgorithm)
{
    ERR_clear_error();
    if (!aKey)
        return false;
    // A key of another algorithm than the caller named is no key of that algorithm.
    if (keyAlgorithmFromNid(EVP_PKEY_get_base_id(aKey)) != aAlgorithm || aAlgorithm == QSsl::Opaque) {
        EVP_PKEY_free(aKey);
        return false;
    }
    mKey = aKey;
    mType = aType;
    mAlgorithm = aAlgorithm;
    return true;
}

void TlsKeyZANTU::decodeDer(KeyType type, KeyAlgorithm algorithm, const QByteArray& der,
                            const QByteArray& passPhrase, bool deepClear)
{
    clear(deepClear);
    if (der.isEmpty())
        return;
    EVP_PKEY* key = nullptr;
    if (type == QSsl::PublicKey) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(der.constData());
        key = d2i_PUBKEY(nullptr, &p, der.size());
    } else {
        BioPtr bio(BIO_new_mem_buf(der.constData(), int(der.size())));
        if (!passPhrase.isEmpty() && bio)
            key = d2i_PKCS8PrivateKey_bio(bio.get(), nullptr, passPhraseCallback, const_cast<QByteArray*>(&passPhrase));
        if (!key) {
            const unsigned char* p = reinterpret_cast<const unsigned char*>(der.constData());
            key = d2i_AutoPrivateKey(nullptr, &p, der.size());
        }
        if (key)
            mPkcs8 = isPkcs8Der(der);
    }
    if (!adopt(key, type, algorithm))
        mPkcs8 = false;
}

void TlsKeyZANTU::decodePem(KeyType type, KeyAlgorithm algorithm, const QByteArray& pem,
                            const QByteArray& passPhrase, bool deepClear)
{
    clear(deepClear);
    BioPtr bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    if (!bio)
        return;
    EVP_PKEY* key = nullptr;
    if (type == QSsl::PublicKey) {
        key = PEM_read_bio_PUBKEY(bio.get(), nullptr, passPhraseCallback, const_cast<QByteArray*>(&passPhrase));
    } else {
        key = PEM_read_bio_PrivateKey(bio.get(), nullptr, passPhraseCallback, const_cast<QByteArray*>(&passPhrase));
        mPkcs8 = key
            && (pem.contains("-----BEGIN PRIVATE KEY-----") || pem.contains("-----BEGIN ENCRYPTED PRIVATE KEY-----"));
    }
    if (!adopt(key, type, algorithm))
        mPkcs8 = false;
}

QByteArray TlsKeyZANTU::toPem(const QByteArray& passPhrase) const
{
    if (!mKey)
        return {};
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio)
        return {};
    int ok = 0;
    if (mType == QSsl::PublicKey) {
        ok = PEM_write_bio_PUBKEY(bio.get(), mKey);
    } else {
        const EVP_CIPHER* cipher = passPhrase.isEmpty() ? nullptr : EVP_des_ede3_cbc();
        auto* pass = reinterpret_cast<unsigned char*>(const_cast<char*>(passPhrase.constData()));
        // The framework's header for RSA, DSA and EC private keys is the traditional one.
        if (mAlgorithm == QSsl::Dh)
            ok = PEM_write_bio_PrivateKey(bio.get(), mKey, cipher, pass, int(passPhrase.size()), nullptr, nullptr);
        else
            ok = PEM_write_bio_PrivateKey_traditional(bio.get(), mKey, cipher, pass, int(passPhrase.size()), nullptr,
                                                      nullptr);
    }
    ERR_clear_error();
    return ok == 1 ? bioContents(bio.get()) : QByteArray();
}

QByteArray TlsKeyZANTU::derFromPem(const QByteArray& pem, QMap<QByteArray, QByteArray>* headers) const
{
    const QByteArray header = pemHeader();
    const QByteArray footer = pemFooter();
    const qsizetype headerAt = pem.indexOf(header);
    if (headerAt < 0)
        return {};
    const qsizetype bodyAt = headerAt + header.size();
    const qsizetype footerAt = pem.indexOf(footer, bodyAt);
    if (footerAt < 0)
        return {};
    QByteArray body = pem.mid(bodyAt, footerAt - bodyAt).trimmed();
    // Encrypted keys carry "Name: value" lines before a blank line.
    if (body.contains("Proc-Type:") || body.contains("DEK-Info:")) {
        const qsizetype blank = body.indexOf("\n\n");
        const QByteArray headerBlock = blank < 0 ? body : body.left(blank);
        for (const QByteArray& line : headerBlock.split('\n')) {
            const qsizetype colon = line.indexOf(':');
            if (colon > 0 && headers)
                headers->insert(line.left(colon).trimmed(), line.mid(colon + 1).trimmed());
        }
        body = blank < 0 ? QByteArray() : body.mid(blank + 2);
    }
    return QByteArray::fromBase64(body);
}

QByteArray TlsKeyZANTU::pemFromDer(const QByteArray& der, const QMap<QByteArray, QByteArray>& headers) const
{
    QByteArray pem = pemHeader() + '\n';
    if (!headers.isEmpty()) {
        for (auto it = headers.cbegin(); it != headers.cend(); ++it)
            pem += it.key() + ": " + it.value() + '\n';
        pem += '\n';
    }
    const QByteArray base64 = der.toBase64();
    for (qsizetype at = 0; at < base64.size(); at += 64)
        pem += base64.mid(at, 64) + '\n';
    pem += pemFooter() + '\n';
    return pem;
}

void TlsKeyZANTU::fromHandle(Qt::HANDLE handle, KeyType type)
{
    clear(true);
    auto* key = static_cast<EVP_PKEY*>(handle);
    if (!key || EVP_PKEY_up_ref(key) != 1)
        return;
    adopt(key, type, keyAlgorithmFromNid(EVP_PKEY_get_base_id(key)));
}

Qt::HANDLE TlsKeyZANTU::handle() const
{
    return Qt::HANDLE(mKey);
}

bool TlsKeyZANTU::isNull() const
{
    return mKey == nullptr;
}

TlsKey::KeyType TlsKeyZANTU::type() const
{
    return mType;
}

TlsKey::KeyAlgorithm TlsKeyZANTU::algorithm() const
{
    return mAlgorithm;
}

int TlsKeyZANTU::length() const
{
    return mKey ? EVP_PKEY_get_bits(mKey) : -1;
}

void TlsKeyZANTU::clear(bool)
{
    EVP_PKEY_free(mKey);
    mKey = nullptr;
    mType = QSsl::PrivateKey;
    mAlgorithm = QSsl::Opaque;
    mPkcs8 = false;
}

bool TlsKeyZANTU::isPkcs8() const
{
    return mPkcs8;
}

QByteArray TlsKeyZANTU::decrypt(Cipher, const QByteArray&, const QByteArray&, const QByteArray&) const
{
    return {};
}

QByteArray TlsKeyZANTU::encrypt(Cipher, const QByteArray&, const QByteArray&, const QByteArray&) const
{
    return {};
}

} // namespace QTlsPrivate
