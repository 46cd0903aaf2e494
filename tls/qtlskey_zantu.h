#pragma once

#include <QtNetwork/private/qtlsbackend_p.h>

#include <QByteArray>

#include <openssl/types.h>

namespace QTlsPrivate {

// The key algorithm of an OpenSSL key type or public-key algorithm (the two share their numbers);
// GOST and everything else this backend cannot use is opaque.
QSsl::KeyAlgorithm keyAlgorithmFromNid(int aNid);

// A key of the "zantu" backend over an OpenSSL key. Only RSA, DSA, EC and DH keys are decoded;
// GOST keys live in the provider's containers and never pass through here.
class TlsKeyZANTU : public TlsKey
{
public:
    TlsKeyZANTU();
    ~TlsKeyZANTU() override;

    TlsKeyZANTU(const TlsKeyZANTU&) = delete;
    TlsKeyZANTU& operator=(const TlsKeyZANTU&) = delete;

    void decodeDer(KeyType type, KeyAlgorithm algorithm, const QByteArray& der, const QByteArray& passPhrase,
                   bool deepClear) override;
    void decodePem(KeyType type, KeyAlgorithm algorithm, const QByteArray& pem, const QByteArray& passPhrase,
                   bool deepClear) override;

    QByteArray toPem(const QByteArray& passPhrase) const override;
    QByteArray derFromPem(const QByteArray& pem, QMap<QByteArray, QByteArray>* headers) const override;
    QByteArray pemFromDer(const QByteArray& der, const QMap<QByteArray, QByteArray>& headers) const override;

    void fromHandle(Qt::HANDLE handle, KeyType type) override;
    Qt::HANDLE handle() const override;

    bool isNull() const override;
    KeyType type() const override;
    KeyAlgorithm algorithm() const override;
    int length() const override;

    void clear(bool deepClear) override;

    bool isPkcs8() const override;

    // The backend offers no key encryption of its own.
    QByteArray decrypt(Cipher cipher, const QByteArray& data, const QByteArray& passPhrase,
                       const QByteArray& iv) const override;
    QByteArray encrypt(Cipher cipher, const QByteArray& data, const QByteArray& key,
                       const QByteArray& iv) const override;

private:
    bool adopt(EVP_PKEY* aKey, KeyType aType, KeyAlgorithm aAlgorithm);

    EVP_PKEY* mKey = nullptr;
    KeyType mType = QSsl::PrivateKey;
    KeyAlgorithm mAlgorithm = QSsl::Opaque;
    bool mPkcs8 = false;
};

} // namespace QTlsPrivate
