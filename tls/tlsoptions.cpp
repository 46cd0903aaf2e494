/*
 * Defines the four project option bits declared in tlsoptions.h, each one of the top four bits of
 * SslOption.
 */
#include "tlsoptions.h"

namespace QSsl {
const SslOption SslOptionCspCertificateStorage = SslOption(0x80000000u);
const SslOption SslOptionSilentClientAuthentication = SslOption(0x40000000u);
const SslOption SslOptionUniqueCredentialsCache = SslOption(0x20000000u);
const SslOption SslOptionDisablePinCache = SslOption(0x10000000u);
}
