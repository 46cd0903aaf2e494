#include "sspitls.h"

#include "internal.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <mutex>

namespace standin::sspi {

namespace {

// Our own suites first: this is a GOST provider. The usual ECDHE and RSA suites follow for
// servers without GOST.
constexpr const char* kCipherList =
    "GOST2012-KUZNYECHIK-KUZNYECHIKOMAC:GOST2012-MAGMA-MAGMAOMAC:"
    "IANA-GOST2012-GOST8912-GOST8912:LEGACY-GOST2012-GOST8912-GOST8912:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-SHA256:ECDHE-RSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA384:ECDHE-RSA-AES256-SHA384:"
    "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES256-SHA:"
    "AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA256:AES256-SHA256:AES128-SHA:AES256-SHA";

// TLS 1.2 ciphertext limit: 2^14 plus 2048 bytes of expansion.
constexpr size_t kMaxRecordPayload = 16384 + 2048;
constexpr size_t kRecordHeader = 5;

int acceptAnyChain(int, X509_STORE_CTX*)
{
    // The client checks the server's chain itself after the handshake (chain engine and SSL
    // policy); the handshake only collects it.
    return 1;
}

SSL_CTX* sharedContext()
{
    static SSL_CTX* context = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        ensureGostEngine(); // the GOST suites are only listed when the engine is loaded first
        SSL_CTX* c = SSL_CTX_new(TLS_client_method());
        if (!c)
            return;
        SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION);
        // OpenSSL's security level judges keys by their strength in bits, which it cannot always
        // tell for a GOST key from a container; it would refuse such a client key as too small.
        // Key policy is the caller's chain check, not this package's.
        SSL_CTX_set_security_level(c, 0);
        SSL_CTX_set_cipher_list(c, kCipherList);
        SSL_CTX_set_verify(c, SSL_VERIFY_PEER, acceptAnyChain);
        SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_client_cert_cb(c, tlsClient::clientCertificateCallback);
        context = c;
    });
    ERR_clear_error();
    return context;
}

SECURITY_STATUS statusForAlert(int description)
{
    switch (description) {
    case SSL_AD_BAD_RECORD_MAC:
    case SSL_AD_DECRYPTION_FAILED:
    case SSL_AD_DECRYPT_ERROR:
        return kDecryptFailure;
    case SSL_AD_INSUFFICIENT_SECURITY:
        return kAlgorithmMismatch;
    case SSL_AD_BAD_CERTIFICATE:
    case SSL_AD_UNSUPPORTED_CERTIFICATE:
    case SSL_AD_CERTIFICATE_UNKNOWN:
        return kCertUnknown;
    case SSL_AD_CERTIFICATE_REVOKED:
        return kRevoked;
    case SSL_AD_CERTIFICATE_EXPIRED:
        return kCertExpired;
    case SSL_AD_UNKNOWN_CA:
        return kUntrustedRoot;
    case SSL_AD_ACCESS_DENIED:
        return kLogonDenied;
    case SSL_AD_PROTOCOL_VERSION:
        return kUnsupportedFunction;
    default:
        return kIllegalMessage;
    }
}

void copyWide(WCHAR* target, const std::string& text)
{
    size_t i = 0;
    for (; i < text.size() && i + 1 < static_cast<size_t>(kCipherInfoNameLength); ++i)
        target[i] = static_cast<unsigned char>(text[i]);
    target[i] = 0;
}

std::string suiteName(const SSL_CIPHER* cipher)
{
    // Schannel reports the registered suite names; OpenSSL knows none for the GOST suites.
    switch (SSL_CIPHER_get_protocol_id(cipher)) {
    case 0xC100:
        return "TLS_GOSTR341112_256_WITH_KUZNYECHIK_CTR_OMAC";
    case 0xC101:
        return "TLS_GOSTR341112_256_WITH_MAGMA_CTR_OMAC";
    case 0xC102:
        return "TLS_GOSTR341112_256_WITH_28147_CNT_IMIT";
    default:
        break;
    }
    const char* standard = SSL_CIPHER_standard_name(cipher);
    return standard ? standard : SSL_CIPHER_get_name(cipher);
}

std::string cipherName(int nid)
{
    switch (nid) {
    case NID_aes_128_gcm:
    case NID_aes_256_gcm:
    case NID_aes_128_cbc:
    case NID_aes_256_cbc:
        return "AES";
    case NID_chacha20_poly1305:
        return "CHACHA20_POLY1305";
    case NID_undef:
        return "";
    default:
        break;
    }
    const std::string sn = OBJ_nid2sn(nid);
    if (sn.rfind("kuznyechik", 0) == 0)
        return "GOST R 34.12-2015 KUZNYECHIK";
    if (sn.rfind("magma", 0) == 0)
        return "GOST R 34.12-2015 MAGMA";
    if (sn.rfind("gost89", 0) == 0)
        return "GOST 28147-89";
    return sn;
}

void hashDescription(int nid, std::string* name, DWORD* bits)
{
    *bits = 0;
    if (nid == NID_undef) { // AEAD suites carry no separate MAC
        *name = "";
        return;
    }
    const std::string sn = OBJ_nid2sn(nid);
    if (sn == "kuznyechik-mac") {
        *name = "GOST R 34.12-2015 KUZNYECHIK OMAC";
        *bits = 128;
    } else if (sn == "magma-mac") {
        *name = "GOST R 34.12-2015 MAGMA OMAC";
        *bits = 64;
    } else if (sn.rfind("gost-mac", 0) == 0) {
        *name = "GOST 28147-89 IMIT";
        *bits = 32;
    } else {
        const EVP_MD* md = EVP_get_digestbynid(nid);
        *name = md ? OBJ_nid2sn(nid) : sn;
        for (char& c : *name)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        *name = name->size() > 4 && name->compare(0, 4, "SHA-") == 0 ? "SHA" + name->substr(4) : *name;
        *bits = md ? static_cast<DWORD>(EVP_MD_get_size(md) * 8) : 0;
    }
}

std::string keyAlgorithmName(const EVP_PKEY* key)
{
    switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
        return "RSA";
    case EVP_PKEY_EC:
        return "ECDSA";
    case NID_id_GostR3410_2012_256:
    case NID_id_GostR3410_2012_512:
        return "GOST R 34.10-2012";
    case NID_id_GostR3410_2001:
        return "GOST R 34.10-2001";
    default:
        return OBJ_nid2sn(EVP_PKEY_get_base_id(key));
    }
}

} // namespace

credentialSet::~credentialSet()
{
    for (clientIdentity& identity : mIdentities) {
        X509_free(identity.certificate);
        EVP_PKEY_free(identity.key);
    }
}

void credentialSet::add(X509* certificate, EVP_PKEY* key)
{
    mIdentities.push_back({certificate, key});
}

size_t completeRecordLength(const uint8_t* data, size_t size, size_t* missing)
{
    *missing = 0;
    if (size < kRecordHeader) {
        *missing = kRecordHeader - size;
        return 0;
    }
    const unsigned type = data[0];
    const size_t length = (static_cast<size_t>(data[3]) << 8) | data[4];
    if (type < 20 || type > 23 || data[1] != 3 || length > kMaxRecordPayload)
        return SIZE_MAX;
    if (size < kRecordHeader + length) {
        *missing = kRecordHeader + length - size;
        return 0;
    }
    return kRecordHeader + length;
}

tlsClient::tlsClient(std::shared_ptr<const credentialSet> credentials, const std::string& targetName)
    : mCredentials(std::move(credentials))
{
    SSL_CTX* context = sharedContext();
    if (!context)
        return;
    SSL* ssl = SSL_new(context);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    if (!ssl || !in || !out) {
        SSL_free(ssl);
        BIO_free(in);
        BIO_free(out);
        ERR_clear_error();
        return;
    }
    // An empty memory BIO means "no bytes yet", not end of stream.
    BIO_set_mem_eof_return(in, -1);
    SSL_set_bio(ssl, in, out);
    SSL_set_app_data(ssl, this);
    SSL_set_info_callback(ssl, infoCallback);
    // SNI carries host names only; a literal address is still checked by the chain policy.
    if (!targetName.empty() && !isAddressLiteral(targetName))
        SSL_set_tlsext_host_name(ssl, targetName.c_str());
    SSL_set_connect_state(ssl);
    mSsl = ssl;
    mIn = in;
    mOut = out;
    ERR_clear_error();
}

tlsClient::~tlsClient()
{
    sk_X509_pop_free(mPeerChain, X509_free);
    SSL_free(mSsl);
}

void tlsClient::recordSession()
{
    mSizes = currentStreamSizes();
    mCipherKnown = currentCipherInfo(&mCipherInfo);
    sk_X509_pop_free(mPeerChain, X509_free);
    const STACK_OF(X509)* chain = SSL_get_peer_cert_chain(mSsl);
    mPeerChain = chain ? X509_chain_up_ref(const_cast<STACK_OF(X509)*>(chain)) : nullptr;
    ERR_clear_error();
}

void tlsClient::setCredentials(std::shared_ptr<const credentialSet> credentials)
{
    mCredentials = std::move(credentials);
}

int tlsClient::clientCertificateCallback(SSL* ssl, X509** certificate, EVP_PKEY** key)
{
    auto* self = static_cast<tlsClient*>(SSL_get_app_data(ssl));
    if (self->mCredentials && !self->mCredentials->identities().empty()) {
        const clientIdentity& identity = self->mCredentials->identities().front();
        X509_up_ref(identity.certificate);
        EVP_PKEY_up_ref(identity.key);
        *certificate = identity.certificate;
        *key = identity.key;
        return 1;
    }
    // Schannel tells the caller once that the server wants a certificate the credentials do
    // not have; called again, it goes on without one.
    if (!self->mCertificateAsked) {
        self->mCertificateAsked = true;
        return -1;
    }
    return 0;
}

void tlsClient::infoCallback(const SSL* ssl, int where, int value)
{
    auto* self = static_cast<tlsClient*>(SSL_get_app_data(ssl));
    // SSL_CB_READ_ALERT shares its alert bit with SSL_CB_WRITE_ALERT: only the peer's own
    // fatal alert names the failure.
    if ((where & SSL_CB_READ_ALERT) == SSL_CB_READ_ALERT && (value >> 8) == SSL3_AL_FATAL)
        self->mReceivedAlert = value & 0xFF;
    if (where & SSL_CB_HANDSHAKE_START)
        self->mCertificateAsked = false;
}

std::vector<uint8_t> tlsClient::drainOutput()
{
    std::vector<uint8_t> bytes;
    const size_t pending = BIO_ctrl_pending(mOut);
    if (pending == 0)
        return bytes;
    bytes.resize(pending);
    const int n = BIO_read(mOut, bytes.data(), static_cast<int>(pending));
    bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return bytes;
}

SECURITY_STATUS tlsClient::failure(int sslError, bool duringHandshake)
{
    SECURITY_STATUS status = kInternalError;
    const int reason = ERR_GET_REASON(ERR_peek_last_error());
    if (mReceivedAlert >= 0)
        status = statusForAlert(mReceivedAlert);
    else if (sslError == SSL_ERROR_SSL && (reason == SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC ||
                                           reason == SSL_R_DECRYPTION_FAILED))
        status = kDecryptFailure;
    else if (sslError == SSL_ERROR_SSL)
        status = kIllegalMessage;
    else if (sslError == SSL_ERROR_ZERO_RETURN && duringHandshake)
        status = kContextExpired;
    ERR_clear_error();
    return status;
}

handshakeStep tlsClient::handshake(const uint8_t* input, size_t size)
{
    handshakeStep step;
    if (!input)
        size = 0;
    if (mFailed != kOk) {
        step.status = mFailed;
        return step;
    }
    if (mShutdownRequested) {
        if (!mShutdownSent) {
            SSL_shutdown(mSsl);
            ERR_clear_error();
            mShutdownSent = true;
        }
        step.output = drainOutput();
        step.consumed = size;
        return step;
    }
    if (!mStarted) {
        mStarted = true;
        const int rc = SSL_do_handshake(mSsl);
        const int error = SSL_get_error(mSsl, rc);
        step.output = drainOutput();
        if (error != SSL_ERROR_WANT_READ || step.output.empty()) {
            mFailed = failure(error, true);
            step.status = mFailed;
            step.output.clear();
            return step;
        }
        step.status = kContinueNeeded;
        return step;
    }
    if (mEstablished && !SSL_in_init(mSsl))
        return step;

    // Established already: this is a handshake the server asked for.
    const bool renegotiating = mEstablished;
    size_t offset = 0;
    bool fed = false;
    bool dataAhead = false;
    ERR_clear_error();
    int rc = SSL_do_handshake(mSsl);
    int error = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(mSsl, rc);
    // One record at a time, so that whatever follows the server's last handshake record
    // (application data, a partial record) stays with the caller as extra bytes.
    while (error == SSL_ERROR_WANT_READ && offset < size) {
        size_t missing = 0;
        size_t length = completeRecordLength(input + offset, size - offset, &missing);
        if (length == 0) {
            step.missing = missing;
            break;
        }
        // A server may send data it wrote before our new ClientHello reached it, under the old
        // keys, until its ServerHello. That record is DecryptMessage's: this call ends in front
        // of it and leaves it and all behind it to the caller as extra bytes. (OpenSSL takes
        // such data only through SSL_read; its handshake call would fail on it.)
        if (renegotiating && length != SIZE_MAX && input[offset] == SSL3_RT_APPLICATION_DATA &&
            SSL_get_state(mSsl) == TLS_ST_CW_CLNT_HELLO) {
            dataAhead = true;
            break;
        }
        if (length == SIZE_MAX) // not a record: let the TLS layer reject it with its alert
            length = size - offset;
        BIO_write(mIn, input + offset, static_cast<int>(length));
        offset += length;
        fed = true;
        rc = SSL_do_handshake(mSsl);
        error = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(mSsl, rc);
    }
    step.consumed = offset;
    step.output = drainOutput();
    if (dataAhead) {
        // Done for now: the caller decrypts the data, and DecryptMessage's kRenegotiate brings
        // it back here for the rest of the handshake.
        step.status = kOk;
        ERR_clear_error();
        return step;
    }
    switch (error) {
    case SSL_ERROR_NONE:
        mEstablished = true;
        recordSession();
        step.status = kOk;
        break;
    case SSL_ERROR_WANT_X509_LOOKUP:
        step.status = kIncompleteCredentials;
        break;
    case SSL_ERROR_WANT_READ:
        if (fed || !step.output.empty()) {
            step.status = kContinueNeeded;
        } else {
            step.status = kIncompleteMessage;
            if (step.missing == 0)
                step.missing = kRecordHeader;
        }
        break;
    default:
        mFailed = failure(error, true);
        step.status = mFailed;
        step.outputIsAlert = !step.output.empty();
        break;
    }
    ERR_clear_error();
    return step;
}

decryptStep tlsClient::decrypt(uint8_t* data, size_t size)
{
    decryptStep step;
    if (mFailed != kOk || !mEstablished) {
        step.status = mFailed != kOk ? mFailed : kInvalidHandle;
        return step;
    }
    size_t length = completeRecordLength(data, size, &step.missing);
    if (length == 0) {
        step.status = kIncompleteMessage;
        return step;
    }
    if (length == SIZE_MAX)
        length = size;
    step.recordSize = length;
    if (mPeerClosed) { // nothing after the peer's close_notify counts
        step.status = kContextExpiredInfo;
        return step;
    }
    BIO_write(mIn, data, static_cast<int>(length));
    std::vector<uint8_t> plaintext(kMaxRecordPayload);
    ERR_clear_error();
    const bool renegotiating = SSL_in_init(mSsl);
    const int n = SSL_read(mSsl, plaintext.data(), static_cast<int>(plaintext.size()));
    if (renegotiating && !SSL_in_init(mSsl)) // a caller that gave us the end of the new handshake
        recordSession();
    if (n > 0) {
        if (static_cast<size_t>(n) + kRecordHeader > length) { // cannot happen in TLS; never overrun
            mFailed = kInternalError;
            step.status = mFailed;
            return step;
        }
        std::memcpy(data + kRecordHeader, plaintext.data(), static_cast<size_t>(n));
        step.plaintextSize = static_cast<size_t>(n);
        // Data that came ahead of the server's answer to a renegotiation: the handshake is not
        // over, and the caller goes back to it once it has the data.
        if (SSL_in_init(mSsl))
            step.status = kRenegotiate;
        return step;
    }
    const int error = SSL_get_error(mSsl, n);
    if (error == SSL_ERROR_ZERO_RETURN) {
        mPeerClosed = true;
        step.status = kContextExpiredInfo;
    } else if (error == SSL_ERROR_WANT_READ) {
        // A HelloRequest starts a new handshake whose ClientHello waits in the output; the
        // caller fetches it with the next handshake call. Anything else was a record without
        // data (an empty record, a warning alert).
        step.status = SSL_in_init(mSsl) ? kRenegotiate : kOk;
    } else {
        mFailed = failure(error, false);
        step.status = mFailed;
        drainOutput(); // the alert OpenSSL queued is not Schannel's to send from here
    }
    ERR_clear_error();
    return step;
}

SECURITY_STATUS tlsClient::encrypt(const uint8_t* plaintext, size_t size, std::vector<uint8_t>* record)
{
    if (mFailed != kOk)
        return mFailed;
    if (mShutdownRequested)
        return kContextExpired;
    if (!mEstablished || SSL_in_init(mSsl))
        return kInvalidHandle;
    if (size == 0 || size > kStreamMaximumMessage)
        return kInvalidParameter;
    ERR_clear_error();
    const int n = SSL_write(mSsl, plaintext, static_cast<int>(size));
    if (n != static_cast<int>(size)) {
        mFailed = failure(SSL_get_error(mSsl, n), false);
        return mFailed;
    }
    *record = drainOutput();
    return kOk;
}

SecPkgContext_StreamSizes tlsClient::currentStreamSizes() const
{
    SecPkgContext_StreamSizes sizes{};
    sizes.cbHeader = kStreamHeader;
    sizes.cbTrailer = kStreamTrailer;
    sizes.cbMaximumMessage = kStreamMaximumMessage;
    sizes.cBuffers = 4;
    sizes.cbBlockSize = 1;
    if (const SSL_CIPHER* cipher = SSL_get_current_cipher(mSsl)) {
        if (const EVP_CIPHER* evp = EVP_get_cipherbynid(SSL_CIPHER_get_cipher_nid(cipher)))
            sizes.cbBlockSize = static_cast<ULONG>(EVP_CIPHER_get_block_size(evp));
    }
    return sizes;
}

bool tlsClient::cipherInfo(SecPkgContext_CipherInfo* info) const
{
    if (!mCipherKnown)
        return false;
    *info = mCipherInfo;
    return true;
}

bool tlsClient::currentCipherInfo(SecPkgContext_CipherInfo* info) const
{
    const SSL_CIPHER* cipher = SSL_get_current_cipher(mSsl);
    if (!cipher)
        return false;
    std::memset(info, 0, sizeof(*info));
    info->dwVersion = 1;
    info->dwProtocol = static_cast<DWORD>(SSL_version(mSsl));
    info->dwCipherSuite = SSL_CIPHER_get_protocol_id(cipher);
    info->dwBaseCipherSuite = info->dwCipherSuite;
    copyWide(info->szCipherSuite, suiteName(cipher));

    const int cipherNid = SSL_CIPHER_get_cipher_nid(cipher);
    copyWide(info->szCipher, cipherName(cipherNid));
    info->dwCipherLen = static_cast<DWORD>(SSL_CIPHER_get_bits(cipher, nullptr));
    const EVP_CIPHER* evp = EVP_get_cipherbynid(cipherNid);
    info->dwCipherBlockLen = evp ? static_cast<DWORD>(EVP_CIPHER_get_block_size(evp)) : 1;

    std::string hash;
    hashDescription(SSL_CIPHER_get_digest_nid(cipher), &hash, &info->dwHashLen);
    copyWide(info->szHash, hash);

    X509* peer = SSL_get0_peer_certificate(mSsl);
    EVP_PKEY* peerKey = peer ? X509_get0_pubkey(peer) : nullptr;
    std::string exchange;
    DWORD exchangeBits = 0;
    switch (SSL_CIPHER_get_kx_nid(cipher)) {
    case NID_kx_ecdhe:
        exchange = "ECDHE";
        break;
    case NID_kx_dhe:
        exchange = "DHE";
        break;
    case NID_kx_rsa:
        exchange = "RSA";
        break;
    case NID_kx_gost:
    case NID_kx_gost18:
        exchange = peerKey ? keyAlgorithmName(peerKey) : "GOST";
        break;
    default:
        exchange = OBJ_nid2sn(SSL_CIPHER_get_kx_nid(cipher));
        break;
    }
    EVP_PKEY* temporary = nullptr;
    if (SSL_get_peer_tmp_key(mSsl, &temporary) == 1 && temporary) {
        exchangeBits = static_cast<DWORD>(EVP_PKEY_get_bits(temporary));
        EVP_PKEY_free(temporary);
    } else if (peerKey) {
        exchangeBits = static_cast<DWORD>(EVP_PKEY_get_bits(peerKey));
    }
    ERR_clear_error();
    copyWide(info->szExchange, exchange);
    info->dwMinExchangeLen = exchangeBits;
    info->dwMaxExchangeLen = exchangeBits;
    copyWide(info->szCertificate, peerKey ? keyAlgorithmName(peerKey) : "");
    return true;
}

std::vector<std::vector<uint8_t>> tlsClient::issuerList() const
{
    std::vector<std::vector<uint8_t>> names;
    const STACK_OF(X509_NAME)* list = SSL_get_client_CA_list(mSsl);
    for (int i = 0; list && i < sk_X509_NAME_num(list); ++i) {
        unsigned char* der = nullptr;
        const int length = i2d_X509_NAME(sk_X509_NAME_value(list, i), &der);
        if (length > 0)
            names.emplace_back(der, der + length);
        OPENSSL_free(der);
    }
    return names;
}

} // namespace standin::sspi
