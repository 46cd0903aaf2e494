#include "zantu.h"

// First cut: the interface only, every call fails.
extern "C" {

ZANTU* zantu_open(void*, zantu_read_cb, zantu_write_cb) { return nullptr; }
void zantu_close(ZANTU*) {}
int zantu_set_hostname(ZANTU*, const char*) { return 0; }
int zantu_set_cachestring(ZANTU*, const char*) { return 0; }
void zantu_set_cert_cb(ZANTU*, zantu_cert_cb) {}
void zantu_set_pin_cache(ZANTU*) {}
int zantu_set_certstore(ZANTU*, const char*) { return 0; }
int zantu_set_mycert(ZANTU*, const void*, size_t) { return 0; }
int zantu_set_mycert_options(ZANTU*, int, const char*, int) { return 0; }
int zantu_connect(ZANTU*) { return 0; }
int zantu_read(ZANTU*, void*, int) { return 0; }
int zantu_write(ZANTU*, const void*, int) { return 0; }
int zantu_shutdown(ZANTU*) { return 0; }
uint32_t zantu_state(ZANTU*) { return ZANTU_STATE_FAILED; }
uint32_t zantu_last_error(void) { return GetLastError(); }
const SecPkgContext_CipherInfo* zantu_get_cipherinfo(ZANTU*) { return nullptr; }
int zantu_get_peercerts(ZANTU*, const unsigned char**, uint32_t*, uint64_t*) { return 0; }
int zantu_get_peerchain(ZANTU*, int, const unsigned char**, uint32_t*, uint64_t*) { return 0; }
int zantu_get_issuerlist(ZANTU*, const unsigned char**, uint32_t*, uint64_t*) { return 0; }
uint32_t zantu_verify(ZANTU*) { return 1; }

} // extern "C"
