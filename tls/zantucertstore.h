#pragma once

#include <QByteArray>

// Name of the provider's system store from which the TLS backend takes client certificates.
// Null until the provider-based certificate storage sets it while it is being built; that
// single write happens before the storages are reported ready, so every later read (on any
// TLS connection) needs no lock.
extern QByteArray zantuCertStore;
