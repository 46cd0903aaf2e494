#pragma once

// A TLS client connection over the provider's SSPI that owns no socket: the caller moves the
// encrypted bytes through two callbacks and gets plaintext back.
//
// Results: 1 (or a byte count) on success, 0 on failure, and the negative value of a transport
// callback that cannot move bytes now, passed up unchanged. The reason for a 0 is the state word
// (zantu_state) and the code recorded with the provider's SetLastError (zantu_last_error).
//
// Callbacks return the number of bytes moved (> 0), 0 when the transport is gone, or a negative
// value when it cannot move bytes now.
//
// Process-wide state (the SSPI library, loaded once, and the credentials cache) is guarded
// inside; one handle is used by one thread at a time.

#include "sspi.h"

#include <stddef.h>
#include <stdint.h>

extern "C" {

typedef struct ZANTU ZANTU;

typedef int (*zantu_read_cb)(void* userData, void* buffer, int length);
typedef int (*zantu_write_cb)(void* userData, const void* bytes, int length);
// Called when the server asks for a client certificate; 1 continues the handshake, anything
// else is returned by zantu_connect as it is.
typedef int (*zantu_cert_cb)(void* userData);

// State word bits.
#define ZANTU_STATE_WANT_READ 0x00000002u       // more encrypted input needed
#define ZANTU_STATE_WANT_WRITE 0x00000004u      // the write callback would block
#define ZANTU_STATE_CERT_REQUESTED 0x00000008u  // the server asked for a client certificate
#define ZANTU_STATE_CLOSING 0x00000010u         // close_notify requested
#define ZANTU_STATE_CLOSED 0x00000020u          // closed by us (or the transport is gone)
#define ZANTU_STATE_PEER_CLOSED 0x00000040u     // closed by the peer
#define ZANTU_STATE_LAST_IO_WRITE 0x00000080u   // the last blocking I/O was a write
#define ZANTU_STATE_FAILED 0x80000000u          // the handle is unusable

// Codes recorded besides SSPI statuses.
#define ZANTU_ERROR_WRITE_FAULT 29u            // the write callback returned 0
#define ZANTU_ERROR_READ_FAULT 30u             // the read callback returned 0
#define ZANTU_ERROR_BUFFER_OVERFLOW 111u       // more bytes than a buffer of the handle holds
#define ZANTU_ERROR_BAD_ARGUMENTS 160u
#define ZANTU_ERROR_PEER_CHANGED 1110u         // a renegotiation changed cipher or certificates
#define ZANTU_ERROR_NOT_FOUND 1168u
#define ZANTU_ERROR_GRACEFUL_DISCONNECT 1226u  // the connection was closed
#define ZANTU_ERROR_INTERNAL 1359u             // handle failed, or no security context

// Null when the SSPI library cannot be loaded or a callback is null.
ZANTU* zantu_open(void* userData, zantu_read_cb readCallback, zantu_write_cb writeCallback);
// Releases everything the handle holds; null is ignored.
void zantu_close(ZANTU* handle);

// The name the server's certificate is checked against: a host name, or an address (dotted or
// colon form, without brackets or scope id), which matches only the certificate's IP address
// entries and is never sent as the server name. A null text leaves the value as it is; the
// result is 1.
int zantu_set_hostname(ZANTU* handle, const char* hostName);
int zantu_set_cachestring(ZANTU* handle, const char* cacheString);
void zantu_set_cert_cb(ZANTU* handle, zantu_cert_cb callback);
// Lets the provider keep a client key's PIN between uses.
void zantu_set_pin_cache(ZANTU* handle);
// The system store that zantu_set_mycert searches (default "MY"); 0 for a null name.
int zantu_set_certstore(ZANTU* handle, const char* storeName);

// The client certificate: DER (or Base64 text) of the given length, or with length 0 a
// NUL-terminated SHA-1 hash, key identifier (hexadecimal) or subject text. 1 when the handle
// can present it.
int zantu_set_mycert(ZANTU* handle, const void* certificate, size_t length);
// Marks the client certificate silent (the provider asks no PIN). Only silent set, no PIN and
// no self-test are supported.
int zantu_set_mycert_options(ZANTU* handle, int silent, const char* pin, int selfTest);

// One handshake step: 1 when the handshake is complete.
int zantu_connect(ZANTU* handle);
// Plaintext bytes copied (> 0).
int zantu_read(ZANTU* handle, void* buffer, int length);
// Plaintext bytes taken (> 0, at most one record). After a negative result the next call must
// offer at least the same bytes again.
int zantu_write(ZANTU* handle, const void* bytes, int length);
// Sends close_notify: 0 when sent (the handle is then closed) or on failure.
int zantu_shutdown(ZANTU* handle);

uint32_t zantu_state(ZANTU* handle);
// The provider's last error; 0xFFFFFFFF when its support library is missing.
uint32_t zantu_last_error(void);

// After the handshake. Null when the provider cannot tell.
const SecPkgContext_CipherInfo* zantu_get_cipherinfo(ZANTU* handle);

// DER lists owned by the handle, valid until zantu_close:
//   both arrays and count null: 1 when the list is available;
//   count null: 0; arrays null: *count = number of elements, 1;
//   *count smaller than the number of elements: 0, nothing written;
//   else *count = number of elements, the pointers and lengths are written, 1.
// The certificates the server sent, end certificate first.
int zantu_get_peercerts(ZANTU* handle, const unsigned char** data, uint32_t* lengths, uint64_t* count);
// The chain the provider builds for the server's certificate, end certificate first.
int zantu_get_peerchain(ZANTU* handle, int online, const unsigned char** data, uint32_t* lengths,
                        uint64_t* count);
// The distinguished names of the issuers the server accepts for client certificates.
int zantu_get_issuerlist(ZANTU* handle, const unsigned char** data, uint32_t* lengths, uint64_t* count);

// 0 when the server's certificate is trusted for this connection (host name, server
// authentication usage, revocation); otherwise the provider's chain-policy error code, or 1
// when there is no peer certificate or no chain.
uint32_t zantu_verify(ZANTU* handle);

} // extern "C"
