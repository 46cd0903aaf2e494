// The user's certificate files as the conventional storage reads them: key containers, the CA
// bundles (the system's and the user's, root and intermediate), a PKCS#12 file to import and
// the CRL bundle. The input is a set of files, each introduced by a line "#file N" where N
// names the file:
//   0 a key container (each one a new file)   1 system root bundle   2 system intermediate bundle
//   3 user root bundle   4 user intermediate bundle   5 PKCS#12 file ("p12pass")   6 CRL bundle
// The storage lists and reads the containers, checks each registered key with a PIN, reads the
// bundles, imports the PKCS#12 file (which writes a container and may add CA certificates) and
// lists everything again; the CRL bundle is loaded by the CRL model.

#include "certificate.h"
#include "certificaterevocationlistsmodel.h"
#include "conventionalcertificatestorage.h"
#include "fuzzcommon.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstddef>
#include <cstdint>
#include <unistd.h>

namespace {

// The model with the table parts a front end would add.
class crlTable : public certificateRevocationListsModel {
public:
    int rowCount(const QModelIndex& = QModelIndex()) const override { return int(mCrlRows.size()); }
    int columnCount(const QModelIndex& = QModelIndex()) const override { return 2; }
    QVariant data(const QModelIndex&, int = Qt::DisplayRole) const override { return {}; }
};

QTemporaryDir& workDir()
{
    static QTemporaryDir* dir = [] {
        auto* d = new QTemporaryDir(QDir::tempPath() + QStringLiteral("/fuzz-certfiles-XXXXXX"));
        if (!d->isValid())
            qFatal("no temporary directory");
        return d;
    }();
    return *dir;
}

void writeFile(const QString& aPath, const QByteArray& aContent)
{
    QFile file(aPath);
    if (!file.open(QIODevice::WriteOnly) || file.write(aContent) != aContent.size())
        qFatal("cannot write %s", qPrintable(aPath));
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize)
{
    fuzzcommon::application();
    const QString root = workDir().path();
    QDir(root + QStringLiteral("/containers")).removeRecursively();
    QDir(root + QStringLiteral("/CA")).removeRecursively();
    QFile::remove(root + QStringLiteral("/crl-bundle.crl"));

    conventionalCertificateStorage probe(root + QStringLiteral("/containers/"), root + QStringLiteral("/CA/"));
    const QString user = probe.mUserLogin;
    const QString containers = root + QStringLiteral("/containers/") + user;
    const QString caRoot = root + QStringLiteral("/CA");
    QDir().mkpath(containers);
    QDir().mkpath(caRoot + QLatin1Char('/') + user);

    // The files, split on their "#file N" lines.
    const QByteArray input(reinterpret_cast<const char*>(aData), int(aSize));
    QList<QPair<int, QByteArray>> files;
    int from = 0;
    int kind = 0;
    bool started = false;
    while (from <= input.size()) {
        int marker = input.indexOf("#file ", from);
        while (marker > 0 && input.at(marker - 1) != '\n')
            marker = input.indexOf("#file ", marker + 1);
        const int end = marker < 0 ? input.size() : (marker > 0 ? marker - 1 : 0);
        if (started)
            files.append({kind, input.mid(from, end - from)});
        if (marker < 0)
            break;
        const int lineEnd = input.indexOf('\n', marker);
        kind = input.mid(marker + 6, (lineEnd < 0 ? input.size() : lineEnd) - marker - 6).trimmed().toInt();
        from = lineEnd < 0 ? input.size() + 1 : lineEnd + 1;
        started = true;
        if (files.size() >= 12)
            break;
    }

    int containerNumber = 0;
    QByteArray pfx;
    bool havePfx = false;
    bool haveCrls = false;
    for (const auto& [which, content] : std::as_const(files)) {
        switch (which) {
        case 0:
            writeFile(containers + QStringLiteral("/zerEdidevIdu%1.pem").arg(++containerNumber, 6, 10, QLatin1Char('0')), content);
            break;
        case 1: writeFile(caRoot + QStringLiteral("/ca-bundle.crt"), content); break;
        case 2: writeFile(caRoot + QStringLiteral("/int-bundle.crt"), content); break;
        case 3: writeFile(caRoot + QLatin1Char('/') + user + QStringLiteral("/ca-bundle.crt"), content); break;
        case 4: writeFile(caRoot + QLatin1Char('/') + user + QStringLiteral("/int-bundle.crt"), content); break;
        case 5:
            pfx = content;
            havePfx = true;
            break;
        case 6:
            writeFile(root + QStringLiteral("/crl-bundle.crl"), content);
            haveCrls = true;
            break;
        default: break;
        }
    }

    {
        conventionalCertificateStorage storage(root + QStringLiteral("/containers/"), root + QStringLiteral("/CA/"));
        storage.sync();
        for (const QSharedPointer<certificate>& cert : std::as_const(storage.mUserCertificates)) {
            (void)storage.checkCertificatePIN(cert.data(), QStringLiteral("1234"));
            (void)cert->getSubjectText();
        }
        storage.syncCA();
        if (havePfx) {
            storage.importPfxCertificate(pfx, QStringLiteral("p12pass"), QString());
            storage.syncCA();
        }
        storage.sync();
        fuzzcommon::settle();
    }
    if (haveCrls) {
        crlTable model;
        model.loadCRLsFromPath(QStringLiteral("file://") + root + QStringLiteral("/crl-bundle.crl"));
        fuzzcommon::settle();
    }
    fuzzcommon::settle();
    return 0;
}
