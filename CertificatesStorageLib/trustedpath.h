#pragma once

#include <QString>

// An open file descriptor that closes itself.
class fileDescriptor
{
public:
    explicit fileDescriptor(int aFd = -1) : mFd(aFd) {}
    ~fileDescriptor();
    fileDescriptor(fileDescriptor&& aOther) noexcept : mFd(aOther.release()) {}
    fileDescriptor& operator=(fileDescriptor&& aOther) noexcept;
    fileDescriptor(const fileDescriptor&) = delete;
    fileDescriptor& operator=(const fileDescriptor&) = delete;

    int get() const { return mFd; }
    bool isValid() const { return mFd >= 0; }
    int release();

private:
    int mFd;
};

// The storage's roots are shared by every user of the machine, so anything in them may have been
// put there by someone else. What the storage trusts with one user's keys and trust anchors must
// belong to that user or to root, and nobody else may be able to change it.

// The directory at aPath as it is found, without following a link, held open (O_PATH) when it is
// a directory owned by the running user or root that neither group nor others may write. When it
// is there but not such a directory, aWhyNot says why ("it is a symbolic link", ...); when it
// cannot be opened at all (missing), the result is invalid, aWhyNot empty and errno tells.
fileDescriptor openTrustedDirectory(const QString& aPath, QString& aWhyNot);

// The file at aPath opened for reading, following its links, when the file and every link on the
// way to it are owned by the running user or root and the file is a regular one that neither
// group nor others may write. Otherwise invalid, with aWhyNot saying which one failed and why, or
// with aWhyNot empty and errno telling why it cannot be opened (missing, for one).
fileDescriptor openTrustedFile(const QString& aPath, QString& aWhyNot);
