#pragma once

#include <QtNetwork/qssl.h>

// Option bits of our own, carried in QSslConfiguration's option flags next to Qt's.
// Qt 6.4 has no enumerators for them, so they are project constants of the enum type.
// They lie outside the enum's value range: they must stay plain constants (not constexpr)
// and the project must not be built with -fstrict-enums.
namespace QSsl {
// The active certificate storage is the provider-based one; read by the tunnels.
extern const SslOption SslOptionCspCertificateStorage;      // 0x80000000
// Ask the TLS backend for silent client authentication.
extern const SslOption SslOptionSilentClientAuthentication; // 0x40000000
// A fresh credentials-cache key per connection, no reuse.
extern const SslOption SslOptionUniqueCredentialsCache;     // 0x20000000
// PINs are not kept by the TLS backend.
extern const SslOption SslOptionDisablePinCache;            // 0x10000000
}
