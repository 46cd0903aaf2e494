#pragma once

// Shared fixture of the provider self-tests: a fresh state directory per test, the tool, and
// the test PKI.

#include "standin_api.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace providertest {

// A state directory of its own, set as TESTBED_PROVIDER_DIR for the library and the tool.
class stateDir {
public:
    stateDir();
    ~stateDir();
    QString path() const { return mDir.path(); }

private:
    QTemporaryDir mDir;
};

// provider-tool with --dir of the current state directory; fails the test on a non-zero exit.
QByteArray tool(const QStringList& args);
int toolExit(const QStringList& args, QByteArray* err = nullptr);
QJsonObject listing(); // provider-tool list --json

// The test PKI (tests/pki/make-pki.sh), made once per test program.
QString pki(const QString& file);

// openssl with the GOST engine; returns its exit code.
int openssl(const QStringList& args, const QByteArray& input = {}, QByteArray* out = nullptr, QByteArray* err = nullptr);

QByteArray fileBytes(const QString& path);
QByteArray derOf(const QString& pemPath); // certificate PEM -> DER

struct context {
    HCRYPTPROV handle = 0;
    ~context()
    {
        if (handle)
            CryptReleaseContext(handle, 0);
    }
};

QString hex(const void* data, size_t size);

} // namespace providertest
