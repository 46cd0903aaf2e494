#pragma once

// The TLS 1.2 client behind the stand-in's Schannel package: OpenSSL over memory BIOs, driven
// in Schannel's manner (the caller moves whole records in and out; nothing is read or written
// behind its back).

#include "sspi.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace standin::sspi {

// What a credentials handle carries: the client certificates with their private keys.
struct clientIdentity {
    X509* certificate = nullptr; // owned references
    EVP_PKEY* key = nullptr;
};

class credentialSet {
public:
    credentialSet() = default;
    credentialSet(const credentialSet&) = delete;
    credentialSet& operator=(const credentialSet&) = delete;
    ~credentialSet();

    void add(X509* certificate, EVP_PKEY* key); // takes both references
    const std::vector<clientIdentity>& identities() const { return mIdentities; }

private:
    std::vector<clientIdentity> mIdentities;
};

// Length of the first TLS record in `data`: its full size when it is complete, 0 when more
// bytes are needed (*missing then says how many at least), SIZE_MAX when the header is not a
// TLS record header at all.
size_t completeRecordLength(const uint8_t* data, size_t size, size_t* missing);

struct handshakeStep {
    SECURITY_STATUS status = kOk;
    std::vector<uint8_t> output; // token to send, or the alert on failure
    bool outputIsAlert = false;
    size_t consumed = 0;         // bytes of the input taken; the rest is the caller's extra
    size_t missing = 0;          // with kIncompleteMessage: bytes at least still needed
};

struct decryptStep {
    SECURITY_STATUS status = kOk;
    size_t recordSize = 0;       // bytes of the input the record took
    size_t plaintextSize = 0;    // plaintext written at data + kStreamHeader
    size_t missing = 0;
};

class tlsClient {
public:
    tlsClient(std::shared_ptr<const credentialSet> credentials, const std::string& targetName);
    tlsClient(const tlsClient&) = delete;
    tlsClient& operator=(const tlsClient&) = delete;
    ~tlsClient();

    bool usable() const { return mSsl != nullptr; }

    // Credentials given to a later handshake call replace the earlier ones (the caller's
    // answer to kIncompleteCredentials).
    void setCredentials(std::shared_ptr<const credentialSet> credentials);

    // One call of the handshake: takes the whole records of `input` (null for none).
    handshakeStep handshake(const uint8_t* input, size_t size);
    // Decrypts the first record of `data` in place.
    decryptStep decrypt(uint8_t* data, size_t size);
    // Encrypts `size` plaintext bytes (at most kStreamMaximumMessage) into one record.
    SECURITY_STATUS encrypt(const uint8_t* plaintext, size_t size, std::vector<uint8_t>* record);
    // Marks the connection as closing: the next handshake call gives the close_notify.
    void requestShutdown() { mShutdownRequested = true; }

    bool established() const { return mEstablished; }
    // These three tell of the last completed handshake, also while the server's new one runs
    // (OpenSSL may already have begun a session of its own for it).
    SecPkgContext_StreamSizes streamSizes() const { return mSizes; }
    bool cipherInfo(SecPkgContext_CipherInfo* info) const;
    // The certificates the server sent, its own first (borrowed).
    STACK_OF(X509) * peerChain() const { return mPeerChain; }
    // The DER names of the issuers the server's certificate request listed.
    std::vector<std::vector<uint8_t>> issuerList() const;

    // Answers the server's certificate request from the credentials (OpenSSL's callback).
    static int clientCertificateCallback(SSL* ssl, X509** certificate, EVP_PKEY** key);
private:
    static void infoCallback(const SSL* ssl, int where, int value);
    std::vector<uint8_t> drainOutput();
    void recordSession(); // keeps what the queries tell of a completed handshake
    SecPkgContext_StreamSizes currentStreamSizes() const;
    bool currentCipherInfo(SecPkgContext_CipherInfo* info) const;
    SECURITY_STATUS failure(int sslError, bool duringHandshake);

    SSL* mSsl = nullptr;
    BIO* mIn = nullptr;  // owned by mSsl
    BIO* mOut = nullptr; // owned by mSsl
    std::shared_ptr<const credentialSet> mCredentials;
    bool mStarted = false;
    bool mEstablished = false;
    bool mCertificateAsked = false; // kIncompleteCredentials given for this handshake
    bool mShutdownRequested = false;
    bool mShutdownSent = false;
    bool mPeerClosed = false;
    SECURITY_STATUS mFailed = kOk;
    int mReceivedAlert = -1;
    SecPkgContext_StreamSizes mSizes{};
    SecPkgContext_CipherInfo mCipherInfo{};
    bool mCipherKnown = false;
    STACK_OF(X509) * mPeerChain = nullptr; // owned
};

} // namespace standin::sspi
