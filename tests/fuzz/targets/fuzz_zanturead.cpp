// The zantu layer's record path: after a real handshake (with an in-process OpenSSL server over
// memory buffers, through the stand-in provider's SSPI), bytes from the peer go into zantu_read.
//
// Input: byte 0 sets how many bytes one read callback hands over (1..64, or all), byte 1 how
// many of the following bytes the server sends as real encrypted records (0..255 times 16);
// the rest follows them as raw bytes, as a peer (or anyone on the path) might send them.

#include "zantu.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

SSL_CTX* gServerContext = nullptr;

struct pipeEnds {
    SSL* server = nullptr;
    BIO* toServer = nullptr;   // what the client wrote, for the server
    BIO* fromServer = nullptr; // what the server wrote, for the client
    std::vector<uint8_t> injected; // raw bytes behind the server's own
    size_t injectedAt = 0;
    int chunk = 0;
    bool handshaken = false; // from then on, an empty pipe is the peer gone
};

int clientRead(void* user, void* buffer, int length)
{
    auto* ends = static_cast<pipeEnds*>(user);
    const int want = ends->chunk > 0 && ends->chunk < length ? ends->chunk : length;
    const int got = BIO_read(ends->fromServer, buffer, want);
    if (got > 0)
        return got;
    if (ends->injectedAt < ends->injected.size()) {
        const size_t n = std::min(static_cast<size_t>(want), ends->injected.size() - ends->injectedAt);
        std::memcpy(buffer, ends->injected.data() + ends->injectedAt, n);
        ends->injectedAt += n;
        return static_cast<int>(n);
    }
    return ends->handshaken ? 0 : -1;
}

int clientWrite(void* user, const void* bytes, int length)
{
    auto* ends = static_cast<pipeEnds*>(user);
    return BIO_write(ends->toServer, bytes, length);
}

void makeServerContext()
{
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* certificate = X509_new();
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(certificate, name);
    X509_sign(certificate, key, EVP_sha256());
    gServerContext = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(gServerContext, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(gServerContext, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(gServerContext, "ECDHE-RSA-AES128-GCM-SHA256");
    SSL_CTX_use_certificate(gServerContext, certificate);
    SSL_CTX_use_PrivateKey(gServerContext, key);
    X509_free(certificate);
    EVP_PKEY_free(key);
}

// Moves the client's bytes to the server and lets it answer.
void serverTurn(pipeEnds& ends)
{
    if (!SSL_is_init_finished(ends.server))
        SSL_do_handshake(ends.server);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char*** argv)
{
    // The provider's libraries are found by their bare names, as the client finds them.
    const char* libraries = TESTBED_PROVIDER_LIB_DIR;
    const char* current = std::getenv("LD_LIBRARY_PATH");
    if (!current || std::strcmp(current, libraries) != 0) {
        setenv("LD_LIBRARY_PATH", libraries, 1);
        execv("/proc/self/exe", *argv);
        std::perror("execv");
        std::exit(1);
    }
    if (!std::getenv("TESTBED_PROVIDER_DIR")) {
        static char state[] = "/tmp/fuzz-zanturead-XXXXXX";
        if (mkdtemp(state))
            setenv("TESTBED_PROVIDER_DIR", state, 1);
    }
    unsetenv("TESTBED_PROVIDER_TRACE");
    makeServerContext();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    pipeEnds ends;
    ends.chunk = data[0] % 65;
    const size_t encrypted = std::min(static_cast<size_t>(data[1]) * 16, size - 2);
    ends.injected.assign(data + 2 + encrypted, data + size);

    ends.server = SSL_new(gServerContext);
    ends.toServer = BIO_new(BIO_s_mem());
    ends.fromServer = BIO_new(BIO_s_mem());
    SSL_set_bio(ends.server, ends.toServer, ends.fromServer);
    BIO_up_ref(ends.toServer);
    BIO_up_ref(ends.fromServer);
    SSL_set_accept_state(ends.server);

    ZANTU* handle = zantu_open(&ends, &clientRead, &clientWrite);
    if (!handle) {
        std::fprintf(stderr, "no SSPI library under %s\n", TESTBED_PROVIDER_LIB_DIR);
        std::abort();
    }
    zantu_set_hostname(handle, "localhost");
    zantu_set_cachestring(handle, "fuzz");
    // Until the handshake completes, the injected bytes are held back.
    const std::vector<uint8_t> held = std::move(ends.injected);
    ends.injected.clear();
    int result = -1;
    for (int step = 0; step < 64 && result != 1; ++step) {
        result = zantu_connect(handle);
        serverTurn(ends);
        if (result == 0)
            break;
    }
    if (result == 1) {
        if (encrypted)
            SSL_write(ends.server, data + 2, static_cast<int>(encrypted));
        ends.injected = held;
        ends.handshaken = true;
        char buffer[4096];
        for (int reads = 0; reads < 100000; ++reads) {
            const int got = zantu_read(handle, buffer, sizeof buffer);
            if (got <= 0)
                break;
        }
    }
    zantu_close(handle);
    SSL_free(ends.server);
    BIO_free(ends.toServer);
    BIO_free(ends.fromServer);
    return 0;
}
