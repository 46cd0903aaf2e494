#include "daemon.h"

#include <QByteArray>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

void daemonize(QString name)
{
    if (daemon(0, 0) != 0)
        std::exit(1);

    ::signal(SIGTSTP, SIG_IGN);
    ::signal(SIGTTOU, SIG_IGN);
    ::signal(SIGTTIN, SIG_IGN);

    const pid_t child = fork();
    if (child < 0)
        std::exit(1);
    if (child > 0)
        std::exit(0);

    // Whatever the shell's mask was, files and directories the service creates are never
    // writable by other users; each is created with its own mode (journal 0600, directories
    // 0700, pid file 0644).
    umask(022);

    const QByteArray path = "/var/run/" + name.toLocal8Bit() + ".pid";
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return; // no pid file, but the service runs on
    const QByteArray text = QString::fromLatin1("%1\n").arg(getpid()).toLatin1();
    const ssize_t written = ::write(fd, text.constData(), size_t(text.size()));
    Q_UNUSED(written);
    ::close(fd);
}
