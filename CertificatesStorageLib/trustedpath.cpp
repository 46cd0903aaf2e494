#include "trustedpath.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// As many links as the kernel itself follows before it gives up.
constexpr int kMaxLinks = 40;

bool ownedByUserOrRoot(const struct stat& aStat)
{
    return aStat.st_uid == 0 || aStat.st_uid == geteuid();
}

QString owner(const struct stat& aStat)
{
    return QStringLiteral("owned by uid %1").arg(aStat.st_uid);
}

const QString kWritableByOthers = QStringLiteral("is writable by group or others");

// Keeps the errno of the failure that matters across the clean-up that follows it.
fileDescriptor failedWith(int aError)
{
    errno = aError;
    return fileDescriptor();
}

} // namespace

fileDescriptor::~fileDescriptor()
{
    if (mFd >= 0)
        ::close(mFd);
}

fileDescriptor& fileDescriptor::operator=(fileDescriptor&& aOther) noexcept
{
    if (this != &aOther) {
        if (mFd >= 0)
            ::close(mFd);
        mFd = aOther.release();
    }
    return *this;
}

int fileDescriptor::release()
{
    const int fd = mFd;
    mFd = -1;
    return fd;
}

fileDescriptor openTrustedDirectory(const QString& aPath, QString& aWhyNot)
{
    aWhyNot.clear();
    // One descriptor for the entry as found: what is checked is what the caller then holds.
    fileDescriptor entry(::open(QFile::encodeName(aPath).constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!entry.isValid())
        return fileDescriptor();
    struct stat st {};
    if (::fstat(entry.get(), &st) != 0)
        return failedWith(errno);
    if (S_ISLNK(st.st_mode))
        aWhyNot = QStringLiteral("it is a symbolic link");
    else if (!S_ISDIR(st.st_mode))
        aWhyNot = QStringLiteral("it is not a directory");
    else if (!ownedByUserOrRoot(st))
        aWhyNot = QStringLiteral("it is ") + owner(st);
    else if (st.st_mode & (S_IWGRP | S_IWOTH))
        aWhyNot = QStringLiteral("it ") + kWritableByOthers;
    if (!aWhyNot.isEmpty())
        return fileDescriptor();
    return entry;
}

fileDescriptor openTrustedFile(const QString& aPath, QString& aWhyNot)
{
    aWhyNot.clear();
    QByteArray current = QFile::encodeName(aPath);
    for (int hop = 0; hop <= kMaxLinks; ++hop) {
        const QString subject = hop == 0 ? QStringLiteral("it")
                                         : QStringLiteral("'%1' on the way to it").arg(QFile::decodeName(current));
        // The file itself is checked on the descriptor it is read through, so that it cannot be
        // swapped between the check and the reading; a FIFO must not block the storage.
        fileDescriptor file(::open(current.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        if (file.isValid()) {
            struct stat st {};
            if (::fstat(file.get(), &st) != 0)
                return failedWith(errno);
            if (!S_ISREG(st.st_mode))
                aWhyNot = subject + QStringLiteral(" is not a regular file");
            else if (!ownedByUserOrRoot(st))
                aWhyNot = subject + QStringLiteral(" is ") + owner(st);
            else if (st.st_mode & (S_IWGRP | S_IWOTH))
                aWhyNot = subject + QLatin1Char(' ') + kWritableByOthers;
            if (!aWhyNot.isEmpty())
                return fileDescriptor();
            return file;
        }
        if (errno != ELOOP)
            return failedWith(errno);

        // A link: whoever owns it decides where it leads.
        fileDescriptor link(::open(current.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!link.isValid())
            return failedWith(errno);
        struct stat st {};
        if (::fstat(link.get(), &st) != 0)
            return failedWith(errno);
        if (!S_ISLNK(st.st_mode))
            continue;   // replaced meanwhile: look again
        if (!ownedByUserOrRoot(st)) {
            aWhyNot = subject + QStringLiteral(" is a link ") + owner(st);
            return fileDescriptor();
        }
        char target[PATH_MAX];
        const ssize_t length = ::readlinkat(link.get(), "", target, sizeof target);
        if (length < 0)
            return failedWith(errno);
        if (size_t(length) >= sizeof target)
            return failedWith(ENAMETOOLONG);
        const QByteArray next(target, int(length));
        if (next.startsWith('/')) {
            current = next;
        } else {
            const int slash = current.lastIndexOf('/');
            current = (slash < 0 ? QByteArray() : current.left(slash + 1)) + next;
        }
    }
    return failedWith(ELOOP);
}
