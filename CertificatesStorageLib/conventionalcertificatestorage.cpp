#include "conventionalcertificatestorage.h"

#include "memorybio.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSslCertificate>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <pwd.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

namespace {

const QString kContainersRoot = QStringLiteral("/var/opt/tslkkavri/containers/");
const QString kCaRoot = QStringLiteral("/var/opt/tslkkavri/CA/");
const QString kContainerNameFilter = QStringLiteral("zerEdidevIdu*.pem");
const QString kRootBundle = QStringLiteral("ca-bundle.crt");
const QString kIntermediateBundle = QStringLiteral("int-bundle.crt");
const QString kInstallCertificateFailed = QStringLiteral("Couldn't install certificate. ");
const QString kContainersPlace = QStringLiteral("containers");
constexpr qint64 kMaxContainerSize = 1048576;
constexpr int kMaxContainerNumber = 999999;

// What the storage creates is its user's alone; CA bundles are public knowledge.
constexpr QFileDevice::Permissions kPrivateDirectory =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
constexpr QFileDevice::Permissions kContainerFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
constexpr QFileDevice::Permissions kBundleFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                 QFileDevice::ReadGroup | QFileDevice::ReadOther;

bool certDebug()
{
    return isCertificateDebugEnabled();
}

QString tag(const void* aObject)
{
    return QStringLiteral("CRTx%1 ").arg(reinterpret_cast<quintptr>(aObject), 0, 16);
}

struct bioFree { void operator()(BIO* p) const { BIO_free(p); } };
struct x509Free { void operator()(X509* p) const { X509_free(p); } };
struct pkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct reqFree { void operator()(X509_REQ* p) const { X509_REQ_free(p); } };
struct p12Free { void operator()(PKCS12* p) const { PKCS12_free(p); } };
using bioPtr = std::unique_ptr<BIO, bioFree>;
using x509Ptr = std::unique_ptr<X509, x509Free>;
using pkeyPtr = std::unique_ptr<EVP_PKEY, pkeyFree>;
using reqPtr = std::unique_ptr<X509_REQ, reqFree>;
using p12Ptr = std::unique_ptr<PKCS12, p12Free>;

bioPtr readOnlyBio(const QByteArray& aData)
{
    return bioPtr(BIO_new_mem_buf(aData.constData(), int(aData.size())));
}

// Writes the private key (PKCS#8; AES-256-CBC under the PIN when there is one) into a memory BIO.
bool writePrivateKey(BIO* aBio, EVP_PKEY* aKey, const QString& aPin)
{
    if (aPin.isEmpty())
        return PEM_write_bio_PrivateKey(aBio, aKey, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    QByteArray pin = aPin.toUtf8();
    const bool written = PEM_write_bio_PrivateKey(aBio, aKey, EVP_aes_256_cbc(),
                                                  reinterpret_cast<unsigned char*>(pin.data()), int(pin.size()),
                                                  nullptr, nullptr) == 1;
    pin.fill('\0');
    return written;
}

// Is the first private key block of the PEM text encrypted? Decided from the block itself,
// not from OpenSSL's error queue, whose first entry differs between library versions.
bool isEncryptedKeyBlock(const QByteArray& aPem)
{
    return aPem.contains("-----BEGIN ENCRYPTED PRIVATE KEY-----") || aPem.contains("Proc-Type: 4,ENCRYPTED");
}

// The user's container files (six-digit names only) in name order, as full paths.
QStringList containerPaths(const QDir& aUserDir)
{
    static const QRegularExpression containerName(QStringLiteral("(zerEdidevIdu\\d{6}.pem)"));
    QStringList paths;
    const QStringList files = aUserDir.entryList({kContainerNameFilter}, QDir::Files | QDir::Readable, QDir::Name);
    for (const QString& name : files) {
        const QRegularExpressionMatch match = containerName.match(name);
        if (match.hasMatch())
            paths.append(aUserDir.absolutePath() + QLatin1Char('/') + match.captured(1));
    }
    return paths;
}

// Reads a whole container file; one too big or unreadable is skipped with a warning that names
// what it was opened for (aPurpose).
bool readContainerFile(const QString& aPath, const QString& aPurpose, QByteArray& aContent)
{
    QFile file(aPath);
    if (file.size() > kMaxContainerSize) {
        qWarning().noquote() << QStringLiteral("Can't open certificate PEM file '%1' for %2. Container file is abnormally big. Skipping...")
                                    .arg(aPath, aPurpose);
        return false;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning().noquote() << QStringLiteral("Can't open certificate PEM file '%1' for %2 (%3). Skipping...")
                                    .arg(aPath, aPurpose, file.errorString());
        return false;
    }
    aContent = file.readAll();
    return true;
}

enum class derEncoding { done, lengthFailed, encodingFailed };

// The certificate's DER form, in the two passes OpenSSL needs (length, then bytes).
derEncoding encodeDer(X509* aCert, QByteArray& aDer)
{
    const int length = i2d_X509(aCert, nullptr);
    if (length < 1)
        return derEncoding::lengthFailed;
    aDer.resize(length);
    unsigned char* out = reinterpret_cast<unsigned char*>(aDer.data());
    if (i2d_X509(aCert, &out) < 1)
        return derEncoding::encodingFailed;
    return derEncoding::done;
}

// PKCS#12 files made by older tools use algorithms that OpenSSL 3 keeps in its legacy
// provider; without it a correct password would fail like a wrong one.
void loadLegacyAlgorithms()
{
    struct providers {
        OSSL_PROVIDER* modern = OSSL_PROVIDER_load(nullptr, "default");
        OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        ~providers()
        {
            if (legacy)
                OSSL_PROVIDER_unload(legacy);
            if (modern)
                OSSL_PROVIDER_unload(modern);
        }
    };
    static const providers loaded;
    if (!loaded.legacy)
        qWarning() << "OpenSSL legacy provider unavailable; legacy PKCS#12 files can't be imported.";
    ERR_clear_error();
}

// The certificates of the bundle aPath, opened as aFile; when it could not be opened, aOpenError
// is the errno of the attempt.
QMap<QByteArray, QByteArray> bundleCertificates(fileDescriptor aFile, int aOpenError, const QString& aPath)
{
    QMap<QByteArray, QByteArray> result;
    if (!aFile.isValid()) {
        if (certDebug())
            qCritical().noquote() << QStringLiteral("Can't open certificates bundle file '%1' for reading. fopen() failed (%2).")
                                         .arg(aPath, QString::fromLocal8Bit(strerror(aOpenError)));
        return result;
    }
    QFile file;
    const int fd = aFile.release();
    if (file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        const QList<QSslCertificate> certificates = QSslCertificate::fromDevice(&file, QSsl::Pem);
        for (const QSslCertificate& cert : certificates)
            result.insert(cert.digest(QCryptographicHash::Sha1), cert.toDer());
        file.close();
    } else {
        ::close(fd);
    }
    return result;
}

// A bundle of the user's own directory, held open as aDirectory.
QMap<QByteArray, QByteArray> bundleCertificatesIn(const fileDescriptor& aDirectory, const QString& aName,
                                                  const QString& aPath)
{
    fileDescriptor file(::openat(aDirectory.get(), QFile::encodeName(aName).constData(), O_RDONLY | O_CLOEXEC));
    const int openError = errno;
    return bundleCertificates(std::move(file), openError, aPath);
}

// A system bundle lies in a root that every user may write: it counts only when it, and the links
// that lead to it, belong to root or to the user and nobody else can change it.
QMap<QByteArray, QByteArray> systemBundleCertificates(const QString& aPath)
{
    QString whyNot;
    fileDescriptor file = openTrustedFile(aPath, whyNot);
    const int openError = errno;
    if (!whyNot.isEmpty()) {
        qCritical().noquote() << QStringLiteral("Untrusted CA bundle '%1' is not read: %2.").arg(aPath, whyNot);
        return {};
    }
    return bundleCertificates(std::move(file), openError, aPath);
}

} // namespace

int passwd_callback(char* buf, int size, int rwflag, void* userdata)
{
    Q_UNUSED(buf)
    Q_UNUSED(size)
    Q_UNUSED(rwflag)
    Q_UNUSED(userdata)
    return -1;
}

QByteArray loadPrivateKeyFromContainerFile(QString aPath)
{
    QFile file(aPath);
    if (file.size() > kMaxContainerSize) {
        qWarning().noquote() << QStringLiteral("Can't load private key. Container file '%1' is abnormally big.").arg(aPath);
        return {};
    }
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning().noquote() << QStringLiteral("Can't load private key. Failed to open container file '%1'.").arg(aPath);
        return {};
    }
    const QString content = QString::fromUtf8(file.read(kMaxContainerSize + 1));
    file.close();
    static const QRegularExpression keyBlock(
        QStringLiteral("-----BEGIN (ENCRYPTED )?PRIVATE KEY-----.*-----END (ENCRYPTED )?PRIVATE KEY-----"),
        QRegularExpression::DotMatchesEverythingOption | QRegularExpression::MultilineOption |
            QRegularExpression::InvertedGreedinessOption);
    const QRegularExpressionMatch match = keyBlock.match(content);
    if (!match.hasMatch()) {
        qCritical().noquote() << "Can't load private key. Private key wasn't found in container.";
        return {};
    }
    return (match.captured(0) + QLatin1Char('\n')).toLocal8Bit();
}

bool IsCACertificate(X509* aCert)
{
    if (X509_check_purpose(aCert, X509_PURPOSE_SSL_CLIENT, 1) <= 0)
        return false;
    auto* constraints = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(aCert, NID_basic_constraints, nullptr, nullptr));
    if (!constraints)
        return false;
    const bool ca = constraints->ca != 0;
    BASIC_CONSTRAINTS_free(constraints);
    return ca;
}

bool IsSelfSignedCertificate(X509* aCert)
{
    return X509_check_issued(aCert, aCert) == X509_V_OK;
}

conventionalCertificateStorage::conventionalCertificateStorage(QObject* parent)
    : conventionalCertificateStorage(kContainersRoot, kCaRoot, parent)
{
}

conventionalCertificateStorage::conventionalCertificateStorage(const QString& aContainersRoot, const QString& aCaRoot,
                                                               QObject* parent)
    : certificateStorage(parent), mContainersRoot(aContainersRoot), mCaRoot(aCaRoot)
{
    if (const passwd* entry = getpwuid(geteuid()))
        mUserLogin = QString::fromUtf8(entry->pw_name);

    mSyncTimer.setSingleShot(true);
    connect(&mSyncTimer, &QTimer::timeout, this, &conventionalCertificateStorage::sync);
    mSyncCATimer.setSingleShot(true);
    connect(&mSyncCATimer, &QTimer::timeout, this, &conventionalCertificateStorage::syncCA);
    mSyncCATimer.start(50);
    mSyncTimer.start(200);
}

conventionalCertificateStorage::~conventionalCertificateStorage() = default;

// A user without a login name has no directory of their own: the roots are shared by every
// user and must not take one user's keys or trust anchors.
bool conventionalCertificateStorage::isUsableLogin() const
{
    return !mUserLogin.isEmpty() && mUserLogin != QLatin1String(".") && mUserLogin != QLatin1String("..") &&
           !mUserLogin.contains(QLatin1Char('/'));
}

// The roots are writable by every user, who may make the subdirectory for another's login first,
// or a link of that name: what another user could have made or can change is never used.
conventionalCertificateStorage::directoryCheck conventionalCertificateStorage::checkUserDirectory(const QDir& aRoot,
                                                                                               fileDescriptor* aHeld) const
{
    const QString path = aRoot.absoluteFilePath(mUserLogin);
    QString whyNot;
    fileDescriptor directory = openTrustedDirectory(path, whyNot);
    if (!whyNot.isEmpty()) {
        qCritical().noquote() << QStringLiteral("Untrusted user directory '%1' is not used: %2.").arg(path, whyNot);
        return directoryCheck::unfit;
    }
    if (!directory.isValid())
        return directoryCheck::missing;
    if (aHeld)
        *aHeld = std::move(directory);
    return directoryCheck::fit;
}

bool conventionalCertificateStorage::enterUserDirectory(QDir& aDir, fileDescriptor* aHeld) const
{
    return isUsableLogin() && checkUserDirectory(aDir, aHeld) == directoryCheck::fit && aDir.cd(mUserLogin);
}

conventionalCertificateStorage::userDirectory conventionalCertificateStorage::prepareUserDirectory(QDir& aDir) const
{
    if (!isUsableLogin())
        return userDirectory::notCreated;
    directoryCheck found = checkUserDirectory(aDir);
    if (found == directoryCheck::missing) {
        if (!aDir.mkdir(mUserLogin, kPrivateDirectory))
            return userDirectory::notCreated;
        // Checked again: in a root that others may write, the name can change hands after mkdir.
        found = checkUserDirectory(aDir);
    }
    if (found != directoryCheck::fit || !aDir.cd(mUserLogin))
        return userDirectory::notEntered;
    return aDir.isReadable() ? userDirectory::ready : userDirectory::notReadable;
}

bool conventionalCertificateStorage::openUserDirectoryForInstall(QDir& aDir, const QString& aFailurePrefix,
                                                                 const QString& aPlace) const
{
    if (!aDir.exists()) {
        const QString place = aPlace.left(1).toUpper() + aPlace.mid(1);
        qCritical().noquote() << aFailurePrefix + place + QStringLiteral(" directory doesn't exist.");
        return false;
    }
    switch (prepareUserDirectory(aDir)) {
    case userDirectory::notCreated:
        qCritical().noquote() << aFailurePrefix + QStringLiteral("Unable to create ") + aPlace +
                                     QStringLiteral(" sub directory for user.");
        return false;
    case userDirectory::notEntered:
        qCritical().noquote() << aFailurePrefix + QStringLiteral("Unable to change to ") + aPlace +
                                     QStringLiteral(" sub directory for user.");
        return false;
    case userDirectory::notReadable:
        qCritical().noquote() << aFailurePrefix + QStringLiteral("User ") + aPlace +
                                     QStringLiteral(" directory is not readable.");
        return false;
    case userDirectory::ready:
        break;
    }
    return true;
}

bool conventionalCertificateStorage::sync()
{
    QDir dir(mContainersRoot);
    static const QRegularExpression containerName(QStringLiteral("^zerEdidevIdu\\d{6}.pem$"));
    QMap<QByteArray, QPair<QString, QByteArray>> found;
    bool result = true;
    bool listed = false;

    if (!dir.exists()) {
        if (certDebug())
            qCritical().noquote() << "Couldn't sync certificates. Containers directory doesn't exist.";
    } else if (!enterUserDirectory(dir)) {
        if (certDebug())
            qCritical().noquote() << "Couldn't sync certificates. Unable to find containers sub directory for user.";
        result = false;
    } else if (!dir.isReadable()) {
        if (certDebug())
            qCritical().noquote() << "Couldn't sync certificates. User containers directory is not readable.";
        result = false;
    } else {
        if (certDebug()) {
            QString rendering;
            QDebug(&rendering).nospace() << dir;
            // The directory's rendering ends in a separator space of its own.
            if (rendering.endsWith(QLatin1Char(' ')))
                rendering.chop(1);
            qDebug().noquote() << QStringLiteral("Syncing certificates from containers in directory '") + rendering +
                                      QLatin1Char('\'');
        }
        dir.setNameFilters({kContainerNameFilter});
        if (!dir.isReadable()) {
            if (certDebug())
                qCritical().noquote()
                    << "Loading of conventional certificates failed. Containers directory is not readable.";
            result = false;
        } else {
            listed = true;
            QSet<QString> present;
            const QStringList files = dir.entryList(QDir::Files | QDir::Readable, QDir::Name);
            for (const QString& name : files) {
                if (!containerName.match(name).hasMatch())
                    continue;
                present.insert(name);
                if (cacheContainerInfo(dir, name)) {
                    const QByteArray der = mContainers.value(name).derCertificate;
                    found.insert(QCryptographicHash::hash(der, QCryptographicHash::Sha1), qMakePair(name, der));
                }
            }
            // Files that are gone must not keep their certificates registered.
            for (auto it = mContainers.begin(); it != mContainers.end();) {
                if (present.contains(it.key()))
                    ++it;
                else
                    it = mContainers.erase(it);
            }
        }
    }
    if (!listed)
        mContainers.clear();

    const QList<QByteArray> registered = mUserCertificates.keys();
    for (const QByteArray& digest : registered) {
        const QSharedPointer<certificate> cert = mUserCertificates.value(digest);
        if (found.contains(digest) && mContainers.contains(cert->mContainerTextName))
            continue;
        emit deregisterCertificate(cert);
        qDebug().noquote() << QStringLiteral("Deregistered certificate ") + tag(cert.data());
        mUserCertificates.remove(digest);
    }

    for (auto it = found.constBegin(); it != found.constEnd(); ++it) {
        if (mUserCertificates.contains(it.key()))
            continue;
        const QString name = it.value().first;
        const QString path = dir.absoluteFilePath(name);
        const containerInfo info = mContainers.value(name);
        if (!info.hasKey)
            continue;
        const QByteArray key = loadPrivateKeyFromContainerFile(path);
        if (key.isEmpty())
            continue;
        QSharedPointer<certificate> cert(new certificate(nullptr));
        cert->setOriginStorage(this);
        cert->mOrigin = QStringLiteral("file://") + path;
        if (!cert->loadFromDER(it.value().second))
            continue;
        cert->mContainerFilePath = path;
        cert->mContainerTextName = name;
        cert->mFlags = info.keyEncrypted ? 6 : 2;
        cert->mPrivateKeyPem = key;
        mUserCertificates.insert(it.key(), cert);
        emit registerCertificate(cert);
        if (certDebug())
            qDebug().noquote() << QStringLiteral("Registered certificate ") + tag(cert.data()) +
                                      QStringLiteral("available from container '") + path + QLatin1Char('\'');
    }

    emit synced();
    return result;
}

bool conventionalCertificateStorage::cacheContainerInfo(QDir aDir, const QString& aFileName)
{
    mContainers[aFileName] = containerInfo();
    containerInfo& info = mContainers[aFileName];

    // The name goes to the file system in its own encoding, so non-Latin-1 names still open.
    const QByteArray path = QFile::encodeName(aDir.absoluteFilePath(aFileName));
    FILE* file = fopen(path.constData(), "r");
    if (!file) {
        if (certDebug())
            qCritical().noquote() << QStringLiteral("Can't open certificate PEM file '%1' for reading. fopen() failed (%2). Skipping...")
                                         .arg(aFileName, QString::fromLocal8Bit(strerror(errno)));
        mContainers.remove(aFileName);
        return false;
    }

    X509* cert = PEM_read_X509(file, nullptr, passwd_callback, nullptr);
    if (!cert) {
        if (certDebug())
            qCritical().noquote()
                << QStringLiteral("Container PEM file '%1' doesn't contain certificate. Skipping...").arg(aFileName);
        mContainers.remove(aFileName);
        fclose(file);
        ERR_clear_error();
        return false;
    }
    const derEncoding encoded = encodeDer(cert, info.derCertificate);
    X509_free(cert);
    if (encoded != derEncoding::done) {
        if (certDebug())
            qCritical().noquote()
                << (encoded == derEncoding::lengthFailed
                        ? QStringLiteral("Can't get certificate from PEM file '%1'. First i2d_X509() failed.\n")
                        : QStringLiteral("Can't open certificate PEM file '%1'. Second i2d_X509() failed.\n"))
                       .arg(aFileName);
        mContainers.remove(aFileName);
        fclose(file);
        return false;
    }

    rewind(file);
    ERR_clear_error();
    EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, passwd_callback, nullptr);
    fclose(file);
    if (key) {
        info.hasKey = true;
        info.keyEncrypted = false;
        EVP_PKEY_free(key);
        return true;
    }

    // The refused password is somewhere in the queue: OpenSSL 3 puts its decoder's errors
    // in front of the PEM layer's "bad password read".
    bool passwordRefused = false;
    while (const unsigned long error = ERR_get_error())
        if (ERR_GET_REASON(error) == PEM_R_BAD_PASSWORD_READ)
            passwordRefused = true;
    if (passwordRefused) {
        info.hasKey = true;
        info.keyEncrypted = true;
        return true;
    }
    if (certDebug())
        qCritical().noquote()
            << QStringLiteral("Can't read private key from PEM file '%1'. PEM_read_PrivateKey() failed.\n").arg(aFileName);
    mContainers.remove(aFileName);
    return false;
}

QString conventionalCertificateStorage::getNewContainerFileName()
{
    QDir dir(mContainersRoot);
    if (!dir.exists()) {
        qCritical().noquote() << "Certificate request can't be created. Containers directory doesn't exist.";
        return {};
    }
    const userDirectory state = prepareUserDirectory(dir);
    if (state == userDirectory::notCreated || state == userDirectory::notEntered) {
        qCritical().noquote() << "Certificate request can't be created. Unable to create containers sub directory for user.";
        return {};
    }
    if (state == userDirectory::notReadable) {
        qCritical().noquote() << "Certificate request can't be created. User containers directory is not readable.";
        return {};
    }
    static const QRegularExpression numbered(QStringLiteral("zerEdidevIdu(\\d{6}).pem"));
    int highest = 0;
    const QStringList files = dir.entryList({kContainerNameFilter}, QDir::Files | QDir::Readable, QDir::Name);
    for (const QString& name : files) {
        const QRegularExpressionMatch match = numbered.match(name);
        if (match.hasMatch())
            highest = qMax(highest, match.captured(1).toInt(nullptr, 10));
    }
    if (highest >= kMaxContainerNumber)
        return {};
    return QStringLiteral("%1/zerEdidevIdu%2.pem").arg(dir.absolutePath()).arg(highest + 1, 6, 10, QLatin1Char('0'));
}

// Creates the next container file exclusively: when another run took the name meanwhile,
// the following number is tried, so no key is ever written over another one.
int conventionalCertificateStorage::openNewContainerFile(QFile& aFile, const QString& aFailurePrefix)
{
    const QString first = getNewContainerFileName();
    if (first.isEmpty()) {
        qCritical().noquote() << "Certificate request can't be created. New container name can't be acquired.";
        return 2;
    }
    static const QRegularExpression numbered(QStringLiteral("^(.*/zerEdidevIdu)(\\d{6})\\.pem$"));
    const QRegularExpressionMatch match = numbered.match(first);
    const QString stem = match.captured(1);
    for (int number = match.captured(2).toInt(); number <= kMaxContainerNumber; ++number) {
        aFile.setFileName(QStringLiteral("%1%2.pem").arg(stem).arg(number, 6, 10, QLatin1Char('0')));
        if (aFile.open(QIODevice::WriteOnly | QIODevice::NewOnly, kContainerFile))
            break;
        if (!aFile.exists()) {
            qCritical().noquote() << aFailurePrefix + QStringLiteral("Unable to open new container file.");
            return 8;
        }
    }
    if (!aFile.isOpen()) {
        qCritical().noquote() << "Certificate request can't be created. New container name can't be acquired.";
        return 2;
    }
    return 0;
}

// A new container file (owner only) holding aContent; on any failure nothing is left behind
// and the reason is logged after aFailurePrefix.
int conventionalCertificateStorage::writeNewContainerFile(QFile& aFile, const QByteArray& aContent,
                                                          const QString& aFailurePrefix,
                                                          const QString& aPermissionsFailure,
                                                          const QString& aWriteFailure)
{
    if (const int opened = openNewContainerFile(aFile, aFailurePrefix))
        return opened;
    // QFile::remove() keeps a file whose closing fails, and closing fails again when the
    // failure was a write: the partly written key would stay behind.
    const auto discard = [&aFile] {
        aFile.close();
        QFile::remove(aFile.fileName());
    };
    if (!aFile.setPermissions(kContainerFile)) {
        discard();
        qCritical().noquote() << aFailurePrefix + aPermissionsFailure;
        return 8;
    }
    if (aFile.write(aContent) != aContent.size() || !aFile.flush()) {
        discard();
        qCritical().noquote() << aFailurePrefix + aWriteFailure;
        return 8;
    }
    aFile.close();
    return 0;
}

certificate::certificateCachingRetVal conventionalCertificateStorage::checkCertificatePIN(certificate* aCertificate,
                                                                                          const QString& aPin)
{
    const QByteArray pem = aCertificate->mPrivateKeyPem;
    bioPtr bio = readOnlyBio(pem);
    if (!bio)
        return certificate::certificateCachingRetVal(4);
    ERR_clear_error();
    QByteArray pin = aPin.toUtf8();
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, pin.data());
    pin.fill('\0');
    if (key) {
        EVP_PKEY_free(key);
        return certificate::certificateCachingRetVal(0);
    }
    ERR_clear_error();
    // Whatever way the decryption of an encrypted key fails, the PIN did not open it: a wrong
    // PIN sometimes decrypts to valid padding and only fails in decoding afterwards.
    if (isEncryptedKeyBlock(pem))
        return certificate::certificateCachingRetVal(1);
    return certificate::certificateCachingRetVal(4);
}

void conventionalCertificateStorage::deleteCertificate()
{
    auto* cert = qobject_cast<certificate*>(sender());
    if (!cert)
        return;
    if (!(cert->mFlags & 0x01)) {
        const QByteArray digest = cert->digest(QCryptographicHash::Sha1);
        if (!mUserCertificates.contains(digest))
            return;
        qDebug().noquote() << QStringLiteral("Delete of certificate CRTx%1('%2') requested")
                                  .arg(reinterpret_cast<quintptr>(cert), 0, 16)
                                  .arg(cert->getSubjectText());
        deleteContainer(mUserCertificates.value(digest)->mContainerFilePath);
        QMetaObject::invokeMethod(this, "sync", Qt::QueuedConnection);
        return;
    }
    bool found = false;
    for (const QByteArray& digest : mCaCertificates.keys()) {
        if (mCaCertificates.value(digest).data() == cert) {
            deinstallCaCertificate(digest);
            found = true;
        }
    }
    for (const QByteArray& digest : mIntermediateCaCertificates.keys()) {
        if (mIntermediateCaCertificates.value(digest).data() == cert) {
            deinstallIntermediateCaCertificate(digest);
            found = true;
        }
    }
    if (found)
        QMetaObject::invokeMethod(this, "syncCA", Qt::QueuedConnection);
}

void conventionalCertificateStorage::deleteContainer(QString aPath)
{
    QDir dir(mContainersRoot);
    if (!dir.exists()) {
        qCritical().noquote() << "Couldn't delete certificate. Containers directory doesn't exist.";
        return;
    }
    if (!enterUserDirectory(dir)) {
        qCritical().noquote() << "Couldn't delete certificate. Unable to find containers sub directory for user.";
        return;
    }
    if (!dir.remove(aPath))
        qDebug().noquote() << QStringLiteral("Container '%1' can't be deleted.").arg(aPath);
}

certificate::certificateCachingRetVal conventionalCertificateStorage::cacheContainerForCertificate(certificate*,
                                                                                                   const QString&)
{
    return certificate::certificateCachingRetVal(0);
}

bool conventionalCertificateStorage::uncacheContainerForCertificate(certificate*)
{
    return true;
}

QVariant conventionalCertificateStorage::installCertificateAndKey(QByteArray)
{
    return {};
}

bool conventionalCertificateStorage::syncCRL()
{
    return true;
}

// ---------------------------------------------------------------------------------------
// CA bundles

bool conventionalCertificateStorage::syncCA()
{
    QDir dir(mCaRoot);
    QMap<QByteArray, QByteArray> systemRoots, systemIntermediates, userRoots, userIntermediates;
    bool result = true;
    QString originDir;

    if (!dir.exists()) {
        if (certDebug())
            qCritical().noquote() << "Couldn't sync CA certificates. CA directory doesn't exist.";
        result = false;
    } else {
        if (!dir.isReadable()) {
            if (certDebug())
                qCritical().noquote() << "Couldn't sync CA certificates. User CA directory is not readable.";
        } else {
            systemRoots = systemBundleCertificates(dir.absoluteFilePath(kRootBundle));
            systemIntermediates = systemBundleCertificates(dir.absoluteFilePath(kIntermediateBundle));
        }
        fileDescriptor userDir;
        if (!enterUserDirectory(dir, &userDir)) {
            if (certDebug())
                qCritical().noquote() << "Couldn't sync CA certificates. Unable to change to CA sub directory for user.";
        } else {
            // Read through the directory that was checked, whatever its name leads to by now.
            userRoots = bundleCertificatesIn(userDir, kRootBundle, dir.absoluteFilePath(kRootBundle));
            userIntermediates = bundleCertificatesIn(userDir, kIntermediateBundle, dir.absoluteFilePath(kIntermediateBundle));
        }
        originDir = dir.absolutePath();
    }

    QMap<QByteArray, QByteArray> roots = systemRoots;
    roots.insert(userRoots);
    QMap<QByteArray, QByteArray> intermediates = systemIntermediates;
    intermediates.insert(userIntermediates);

    syncCaKind(roots, mCaCertificates, originDir + QLatin1Char('/') + kRootBundle, caKind::root);
    syncCaKind(intermediates, mIntermediateCaCertificates, originDir + QLatin1Char('/') + kIntermediateBundle,
               caKind::intermediate);
    return result;
}

bool conventionalCertificateStorage::syncCaKind(const QMap<QByteArray, QByteArray>& aFound,
                                                QMap<QByteArray, QSharedPointer<certificate>>& aRegistered,
                                                const QString& aOriginBundle, caKind aKind)
{
    const bool root = aKind == caKind::root;
    const QList<QByteArray> registered = aRegistered.keys();
    for (const QByteArray& digest : registered) {
        if (aFound.contains(digest))
            continue;
        const QSharedPointer<certificate> cert = aRegistered.take(digest);
        if (root)
            emit deregisterCaCertificate(cert);
        else
            emit deregisterIntermediateCaCertificate(cert);
        qDebug().noquote() << (root ? QStringLiteral("Deregistered CA certificate ")
                                    : QStringLiteral("Deregistered intermediate CA certificate ")) +
                                  tag(cert.data());
    }
    for (auto it = aFound.constBegin(); it != aFound.constEnd(); ++it) {
        if (aRegistered.contains(it.key()))
            continue;
        QSharedPointer<certificate> cert(new certificate(nullptr));
        aRegistered.insert(it.key(), cert);
        cert->setOriginStorage(this);
        cert->mOrigin = QStringLiteral("file://") + aOriginBundle + QLatin1Char('/') + QString::fromLatin1(it.key().toHex());
        cert->mFlags = 8;
        cert->loadFromDER(it.value());
        if (root)
            emit registerCaCertificate(cert);
        else
            emit registerIntermediateCaCertificate(cert);
        if (certDebug())
            qDebug().noquote() << (root ? QStringLiteral("Registered CA certificate ")
                                        : QStringLiteral("Registered intermediate CA certificate ")) +
                                      tag(cert.data());
    }
    return true;
}

QMap<QByteArray, QByteArray> conventionalCertificateStorage::getCertificatesFromBundleFile(QString aPath)
{
    fileDescriptor file(::open(QFile::encodeName(aPath).constData(), O_RDONLY | O_CLOEXEC));
    const int openError = errno;
    return bundleCertificates(std::move(file), openError, aPath);
}

// The bundle is replaced as a whole: a crash or a failed write leaves the former bundle.
bool conventionalCertificateStorage::saveCertificatesToFile(QString aPath, QList<QByteArray> aDerCertificates)
{
    QSaveFile file(aPath);
    if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(kBundleFile)) {
        qCritical().noquote() << QStringLiteral("Can't open CA certificates file '%1' for rewritting. open() failed.").arg(aPath);
        return false;
    }
    for (const QByteArray& der : aDerCertificates) {
        const QSslCertificate cert(der, QSsl::Der);
        if (cert.isNull())
            continue;
        const QByteArray pem = cert.toPem();
        if (file.write(pem) != pem.size()) {
            qCritical().noquote() << QStringLiteral("Can't save all CA certificates into file '%1' during rewritting. write() failed.").arg(aPath);
            file.cancelWriting();
            return false;
        }
    }
    if (!file.commit()) {
        qCritical().noquote() << QStringLiteral("Can't save all CA certificates into file '%1' during rewritting. write() failed.").arg(aPath);
        return false;
    }
    return true;
}

certificateStorage::certificateStorageError conventionalCertificateStorage::installCa(const QByteArray& aDerCertificate,
                                                                                     caKind aKind)
{
    using error = certificateStorage::certificateStorageError;
    QDir dir(mCaRoot);
    if (!openUserDirectoryForInstall(dir, QStringLiteral("Couldn't install CA certificate. "), QStringLiteral("CA")))
        return error(2);
    if (QSslCertificate(aDerCertificate, QSsl::Der).isNull()) {
        qCritical().noquote() << "Couldn't install CA certificate. Certificate can't be decoded.";
        return error(8);
    }
    const QString bundle = dir.absoluteFilePath(aKind == caKind::root ? kRootBundle : kIntermediateBundle);
    QList<QByteArray> certificates = getCertificatesFromBundleFile(bundle).values();
    if (certificates.contains(aDerCertificate)) {
        qCritical().noquote() << "Couldn't install CA certificate. Already installed.";
        return error(3);
    }
    certificates.append(aDerCertificate);
    if (!saveCertificatesToFile(bundle, certificates))
        return error(2);
    QMetaObject::invokeMethod(this, "syncCA", Qt::QueuedConnection);
    return error(0);
}

void conventionalCertificateStorage::deinstallCa(const QByteArray& aSha1, caKind aKind)
{
    QDir dir(mCaRoot);
    if (!dir.exists()) {
        qCritical().noquote() << "Couldn't remove CA certificate. CA directory doesn't exist.";
        return;
    }
    if (!enterUserDirectory(dir)) {
        qCritical().noquote() << "Couldn't remove CA certificate. Unable to change to CA sub directory for user.";
        return;
    }
    if (!dir.isReadable()) {
        qCritical().noquote() << "Couldn't remove CA certificate. User CA directory is not readable.";
        return;
    }
    const QString bundle = dir.absoluteFilePath(aKind == caKind::root ? kRootBundle : kIntermediateBundle);
    QMap<QByteArray, QByteArray> certificates = getCertificatesFromBundleFile(bundle);
    if (!certificates.remove(aSha1))
        return;
    saveCertificatesToFile(bundle, certificates.values());
    QMetaObject::invokeMethod(this, "syncCA", Qt::QueuedConnection);
}

void conventionalCertificateStorage::installCaCertificate(QByteArray aDerCertificate)
{
    emit installedCertificate(aDerCertificate, installCa(aDerCertificate, caKind::root));
}

void conventionalCertificateStorage::installIntermediateCaCertificate(QByteArray aDerCertificate)
{
    emit installedCertificate(aDerCertificate, installCa(aDerCertificate, caKind::intermediate));
}

void conventionalCertificateStorage::deinstallCaCertificate(QByteArray aSha1)
{
    deinstallCa(aSha1, caKind::root);
}

void conventionalCertificateStorage::deinstallIntermediateCaCertificate(QByteArray aSha1)
{
    deinstallCa(aSha1, caKind::intermediate);
}

void conventionalCertificateStorage::installCertificateToContainer(QByteArray aDerCertificate, QString aPin)
{
    Q_UNUSED(aPin)
    using error = certificateStorage::certificateStorageError;
    const auto finish = [&](int aError) { emit installedCertificate(aDerCertificate, error(aError)); };

    QDir dir(mContainersRoot);
    if (!openUserDirectoryForInstall(dir, kInstallCertificateFailed, kContainersPlace))
        return finish(2);

    bioPtr certBio = readOnlyBio(aDerCertificate);
    if (!certBio) {
        qCritical().noquote() << "Couldn't allocate OpenSSL BIO buffer.";
        return finish(8);
    }
    x509Ptr cert(d2i_X509_bio(certBio.get(), nullptr));
    if (!cert) {
        qCritical().noquote() << "Couldn't install certificate. d2i_X509_bio() failed to parse contents.";
        ERR_clear_error();
        return finish(8);
    }
    pkeyPtr certKey(X509_get_pubkey(cert.get()));
    if (!certKey)
        return finish(8);

    for (const QString& path : containerPaths(dir)) {
        QByteArray content;
        if (!readContainerFile(path, QStringLiteral("reading"), content))
            continue;
        bioPtr bio = readOnlyBio(content);
        if (!bio) {
            qCritical().noquote() << QStringLiteral("Couldn't allocate OpenSSL BIO buffer for container file '%1'. Skipping...").arg(path);
            continue;
        }
        if (X509* present = PEM_read_bio_X509(bio.get(), nullptr, passwd_callback, nullptr)) {
            X509_free(present);
            qWarning().noquote() << QStringLiteral("Container PEM file '%1' already contains certificate. Skipping...").arg(path);
            continue;
        }
        ERR_clear_error();
        BIO_reset(bio.get());
        reqPtr request(PEM_read_bio_X509_REQ(bio.get(), nullptr, passwd_callback, nullptr));
        bio.reset();
        if (!request) {
            ERR_clear_error();
            qWarning().noquote() << QStringLiteral("Container PEM file '%1' doesn't conatain pending certificate request. Skipping...").arg(path);
            continue;
        }
        pkeyPtr requestKey(X509_REQ_get_pubkey(request.get()));
        if (!requestKey) {
            ERR_clear_error();
            qWarning().noquote() << QStringLiteral("Failed to get public key from request in container file '%1'. Skipping...").arg(path);
            continue;
        }
        if (EVP_PKEY_eq(requestKey.get(), certKey.get()) != 1)
            continue;

        // This is the container; whatever happens next, no other one is tried.
        const QByteArray key = loadPrivateKeyFromContainerFile(path);
        if (key.isEmpty()) {
            qCritical().noquote() << QStringLiteral("Can't find private key inside container '%1' for rewriting.").arg(path);
            return finish(8);
        }
        bioPtr out(BIO_new(BIO_s_mem()));
        if (!out) {
            qCritical().noquote() << QStringLiteral("Can't write certificate to container '%1'. BIO_new() failed.").arg(path);
            return finish(8);
        }
        if (PEM_write_bio_X509(out.get(), cert.get()) != 1) {
            qCritical().noquote() << QStringLiteral("Can't write certificate to container '%1'. PEM_write_bio_X509() failed.").arg(path);
            return finish(8);
        }
        const QByteArray certPem = memoryBioContents(out.get());

        // Key and request stay in place until the completed container has replaced them.
        const QFileDevice::Permissions mode = QFile::permissions(path);
        QSaveFile rewrite(path);
        if (!rewrite.open(QIODevice::WriteOnly) || !rewrite.setPermissions(mode & kContainerFile)) {
            qWarning().noquote() << QStringLiteral("Can't open certificate PEM file '%1' for writing (%2). Skipping...").arg(path, rewrite.errorString());
            return finish(8);
        }
        if (rewrite.write(key) != key.size() || rewrite.write(certPem) != certPem.size() || !rewrite.commit()) {
            rewrite.cancelWriting();
            qCritical().noquote() << QStringLiteral("Can't rewrite container '%1' with private key.").arg(path);
            return finish(8);
        }
        qDebug().noquote() << QStringLiteral("Certificate installed into '%1' container.").arg(path);
        QMetaObject::invokeMethod(this, "sync", Qt::QueuedConnection);
        return finish(0);
    }
    qCritical().noquote() << "No pending container with corresponding certificate request was found.";
    qCritical().noquote() << "Certificate wasn't installed.";
    finish(4);
}

// ---------------------------------------------------------------------------------------
// Request generation and PKCS#12 import

void conventionalCertificateStorage::generateRequest(QString aCommonName, QString aOrganization,
                                                     QString aOrganizationalUnit, QString aCountry,
                                                     certificate::tKeyType aKeyType, unsigned int aKeyLength,
                                                     QList<QString> aKeyUsage, QList<QString> aExtendedKeyUsage,
                                                     QString aPin, bool aExportable)
{
    Q_UNUSED(aExportable)
    certificateStorage::certificateStorageError error = certificateStorage::certificateStorageError(0);
    const QByteArray request = generateRequestText(aCommonName, aOrganization, aOrganizationalUnit, aCountry, aKeyType,
                                                   aKeyLength, aKeyUsage, aExtendedKeyUsage, aPin, error);
    emit generatedRequest(request, error);
}

QByteArray conventionalCertificateStorage::generateRequestText(
    const QString& aCommonName, const QString& aOrganization, const QString& aOrganizationalUnit, const QString& aCountry,
    certificate::tKeyType aKeyType, unsigned int aKeyLength, const QList<QString>& aKeyUsage,
    const QList<QString>& aExtendedKeyUsage, const QString& aPin, certificateStorage::certificateStorageError& aError)
{
    using error = certificateStorage::certificateStorageError;
    const QString failed = QStringLiteral("Certificate request can't be created. ");
    const auto fail = [&](const QString& aMessage, int aCode) {
        if (!aMessage.isEmpty())
            qCritical().noquote() << aMessage;
        aError = error(aCode);
        ERR_clear_error();
        return QByteArray();
    };

    // The user's directory must be usable before any key is made.
    const QString probe = getNewContainerFileName();
    if (probe.isEmpty())
        return fail(failed + QStringLiteral("New container name can't be acquired."), 2);

    pkeyPtr key(EVP_PKEY_new());
    if (!key)
        return fail(failed + QStringLiteral("EVP_PKEY_new() failed to allocate structure."), 8);
    reqPtr request(X509_REQ_new());
    if (!request)
        return fail(failed + QStringLiteral("X509_REQ_new() failed to allocate structure."), 8);
    if (int(aKeyType) != 1)
        return fail(QStringLiteral("Only RSA supported at this moment."), 8);

    {
        std::unique_ptr<BIGNUM, decltype(&BN_free)> exponent(BN_new(), &BN_free);
        if (!exponent || BN_set_word(exponent.get(), RSA_F4) != 1)
            return fail(failed + QStringLiteral("BN_set_word() failed to create exponent."), 8);
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
            EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), &EVP_PKEY_CTX_free);
        if (!context || EVP_PKEY_keygen_init(context.get()) != 1)
            return fail(failed + QStringLiteral("RSA_new() failed to allocate key structure."), 8);
        // The generator fills the key object allocated above: no separate step attaches the key.
        EVP_PKEY* generated = key.get();
        if (EVP_PKEY_CTX_set1_rsa_keygen_pubexp(context.get(), exponent.get()) != 1 ||
            EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), int(aKeyLength)) != 1 ||
            EVP_PKEY_generate(context.get(), &generated) != 1)
            return fail(failed + QStringLiteral("RSA_generate_key_ex() failed to create key."), 8);
    }

    if (X509_REQ_set_pubkey(request.get(), key.get()) != 1)
        return fail(failed + QStringLiteral("X509_REQ_set_pubkey() failed."), 8);
    X509_NAME* subject = X509_REQ_get_subject_name(request.get());
    const QList<QPair<const char*, QString>> entries{
        {"CN", aCommonName}, {"O", aOrganization}, {"OU", aOrganizationalUnit}, {"C", aCountry}};
    for (const auto& entry : entries) {
        const QByteArray utf8 = entry.second.toUtf8();
        const bool ascii = utf8.size() <= entry.second.toLatin1().size();
        // A refused entry (an empty text, a country of the wrong length) is left out.
        X509_NAME_add_entry_by_txt(subject, entry.first, ascii ? MBSTRING_ASC : MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(utf8.constData()), int(utf8.size()), -1, 0);
    }
    ERR_clear_error();

    std::unique_ptr<STACK_OF(X509_EXTENSION), void (*)(STACK_OF(X509_EXTENSION)*)> extensions(
        sk_X509_EXTENSION_new_null(), [](STACK_OF(X509_EXTENSION)* s) { sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free); });
    if (!extensions)
        return fail(failed + QStringLiteral("Out of memory."), 8);
    if (!aKeyUsage.isEmpty()) {
        QByteArray usage = QStringList(aKeyUsage).join(QLatin1Char(',')).toLatin1();
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, nullptr, NID_key_usage, usage.data());
        if (!extension)
            return fail(failed + QStringLiteral("X509V3_EXT_conf_nid() failed to create keyUsage extension."), 8);
        sk_X509_EXTENSION_push(extensions.get(), extension);
    }
    if (!aExtendedKeyUsage.isEmpty()) {
        EXTENDED_KEY_USAGE* usages = sk_ASN1_OBJECT_new_null();
        for (const QString& name : aExtendedKeyUsage) {
            ASN1_OBJECT* object = OBJ_txt2obj(name.toLatin1().constData(), 0);
            if (!object) {
                sk_ASN1_OBJECT_pop_free(usages, ASN1_OBJECT_free);
                return fail(failed + QStringLiteral("Unknown extended key usage '%1'.").arg(name), 8);
            }
            sk_ASN1_OBJECT_push(usages, object);
        }
        X509_EXTENSION* extension = X509V3_EXT_i2d(NID_ext_key_usage, 0, usages);
        sk_ASN1_OBJECT_pop_free(usages, ASN1_OBJECT_free);
        if (!extension)
            return fail(failed + QStringLiteral("X509V3_EXT_i2d() failed to create extendedKeyUsage extension."), 8);
        sk_X509_EXTENSION_push(extensions.get(), extension);
    }
    // The request carries its extension list even when it is empty.
    if (X509_REQ_add_extensions(request.get(), extensions.get()) != 1)
        return fail(failed + QStringLiteral("X509_REQ_add_extensions() failed."), 8);

    if (X509_REQ_sign(request.get(), key.get(), EVP_sha1()) <= 0)
        return fail(failed + QStringLiteral("X509_REQ_sign() failed to sign request on generated key."), 8);

    bioPtr buffer(BIO_new(BIO_s_mem()));
    if (!buffer)
        return fail(failed + QStringLiteral("Out of memory."), 8);
    if (!writePrivateKey(buffer.get(), key.get(), aPin))
        return fail(failed + QStringLiteral("PEM_write_bio_PrivateKey() failed to write private key to container."), 8);
    if (PEM_write_bio_X509_REQ(buffer.get(), request.get()) != 1)
        return fail(failed + QStringLiteral("PEM_write_bio_X509_REQ() failed to write generated associated certificate request to container."), 8);
    const QByteArray content = memoryBioContents(buffer.get());

    QFile file;
    if (const int written = writeNewContainerFile(file, content, failed,
                                                  QStringLiteral("Unable to set premisions for new container file."),
                                                  QStringLiteral("Can't save all generated private key and request data into file.")))
        return fail(QString(), written);

    bioPtr requestText(BIO_new(BIO_s_mem()));
    if (!requestText || PEM_write_bio_X509_REQ(requestText.get(), request.get()) != 1)
        return fail(failed + QStringLiteral("PEM_write_bio_X509_REQ() failed to save generated request."), 8);
    return memoryBioContents(requestText.get());
}

bool conventionalCertificateStorage::importPfxCertificate(QByteArray aPfx, QString aPassword, QString aPin)
{
    const certificateStorage::certificateStorageError result = pfxImport(aPfx, aPassword, aPin);
    emit installedCertificate(aPfx, result);
    return int(result) == 0;
}

certificateStorage::certificateStorageError conventionalCertificateStorage::pfxImport(const QByteArray& aPfx,
                                                                                     const QString& aPassword,
                                                                                     const QString& aPin)
{
    using error = certificateStorage::certificateStorageError;
    QDir dir(mContainersRoot);
    if (!openUserDirectoryForInstall(dir, kInstallCertificateFailed, kContainersPlace))
        return error(2);
    if (getNewContainerFileName().isEmpty()) {
        qCritical().noquote() << "Certificate request can't be created. New container name can't be acquired.";
        return error(2);
    }

    loadLegacyAlgorithms();
    bioPtr bio = readOnlyBio(aPfx);
    if (!bio) {
        qCritical().noquote() << "Couldn't allocate OpenSSL BIO buffer for importing pfx certificate.";
        return error(8);
    }
    p12Ptr pfx(d2i_PKCS12_bio(bio.get(), nullptr));
    if (!pfx) {
        ERR_clear_error();
        qCritical().noquote() << "Error loading pfx certificate into internal structure.";
        return error(7);
    }
    EVP_PKEY* parsedKey = nullptr;
    X509* parsedCert = nullptr;
    STACK_OF(X509)* parsedChain = nullptr;
    QByteArray password = aPassword.toLocal8Bit();
    const int parsed = PKCS12_parse(pfx.get(), password.constData(), &parsedKey, &parsedCert, &parsedChain);
    password.fill('\0');
    pkeyPtr key(parsedKey);
    x509Ptr cert(parsedCert);
    std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> chain(
        parsedChain, [](STACK_OF(X509)* s) { sk_X509_pop_free(s, X509_free); });
    if (!parsed || !key || !cert) {
        ERR_clear_error();
        qCritical().noquote() << "Error parsing pfx certificate.";
        return error(7);
    }

    int result = 0;
    for (const QString& path : containerPaths(dir)) {
        QByteArray content;
        if (!readContainerFile(path, QStringLiteral("checking"), content))
            continue;
        bioPtr containerBio = readOnlyBio(content);
        if (!containerBio) {
            qCritical().noquote() << QStringLiteral("Couldn't allocate OpenSSL BIO buffer for container file '%1'. Skipping...").arg(path);
            result = 8;
            continue;
        }
        x509Ptr present(PEM_read_bio_X509(containerBio.get(), nullptr, passwd_callback, nullptr));
        ERR_clear_error();
        if (present && X509_cmp(present.get(), cert.get()) == 0) {
            qWarning().noquote() << QStringLiteral("Container PEM file '%1' already contains same certificate as one importing from PFX. Skip import.").arg(path);
            return error(3);
        }
    }

    bioPtr buffer(BIO_new(BIO_s_mem()));
    if (!buffer)
        return error(8);
    if (!writePrivateKey(buffer.get(), key.get(), aPin)) {
        qCritical().noquote() << "Error importing pfx certificate. PEM_write_bio_PrivateKey() failed to write imported private key to container.";
        return error(8);
    }
    if (PEM_write_bio_X509(buffer.get(), cert.get()) != 1) {
        qCritical().noquote() << "Error importing pfx certificate. PEM_write_bio_X509() failed to write imported certificate request to container.";
        return error(8);
    }
    const QByteArray content = memoryBioContents(buffer.get());

    QFile file;
    if (const int written = writeNewContainerFile(file, content, QStringLiteral("Error importing pfx certificate. "),
                                                  QStringLiteral("Unable to set permisions for new container file."),
                                                  QStringLiteral("Can't save all generated private key and certificate data into file.")))
        return error(written);
    qDebug().noquote() << QStringLiteral("PFX certificate imported into '%1' container.").arg(file.fileName());
    QMetaObject::invokeMethod(this, "sync", Qt::QueuedConnection);

    for (int i = 0; i < sk_X509_num(chain.get()); ++i) {
        X509* ca = sk_X509_value(chain.get(), i);
        if (!IsCACertificate(ca))
            continue;
        QByteArray der;
        const derEncoding encoded = encodeDer(ca, der);
        if (encoded != derEncoding::done) {
            qCritical().noquote() << (encoded == derEncoding::lengthFailed
                                          ? "PFX bundled CA certificate can't be imported in store. First i2d_X509() failed.\n"
                                          : "PFX bundled CA certificate can't be imported in store. Second i2d_X509() failed.\n");
            continue;
        }
        // The bundle's CA certificates go along; their outcome is not the import's.
        if (IsSelfSignedCertificate(ca)) {
            qDebug().noquote() << "Importing CA certificate from PFX into root store.";
            installCa(der, caKind::root);
        } else {
            qDebug().noquote() << "Importing CA certificate from PFX into intermediate store.";
            installCa(der, caKind::intermediate);
        }
    }
    ERR_clear_error();
    return error(result);
}
