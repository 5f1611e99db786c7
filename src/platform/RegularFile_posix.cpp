/*
 * Opens, reads and renames files through POSIX calls, checking the file type both before and after
 * the open. A read by path runs through open() into openAt(), which decides the status and leaves
 * the reason in errno, and readAll() then takes that errno over before another call can change it.
 * Apart from the test hook, nothing is remembered between calls.
 */
#include "platform/RegularFile.h"

#include <QDateTime>
#include <QFile>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace RegularFile {

int openAt(int dirFd, const char* name, int flags, Status* status)
{
    Status dummy;
    Status& st = status ? *status : dummy;
    // Look first, so a FIFO or device is not even opened; then open without blocking and
    // look again at what was opened, in case the name was swapped in between.
    struct stat before;
    // Without O_NOFOLLOW the stat follows links, so the link test below can only match when the
    // caller passed that flag.
    const int statFlags = (flags & O_NOFOLLOW) ? AT_SYMLINK_NOFOLLOW : 0;
    if (::fstatat(dirFd, name, &before, statFlags) != 0) {
        st = errno == ENOENT ? Status::Missing : Status::Unreadable;
        return -1;
    }
    if (S_ISLNK(before.st_mode)) {
        st = Status::Unreadable; // O_NOFOLLOW asked for and a link found
        errno = ELOOP;
        return -1;
    }
    if (!S_ISREG(before.st_mode)) {
        st = Status::NotRegular;
        errno = EINVAL;
        return -1;
    }
    int fd;
    do {
        fd = ::openat(dirFd, name, flags | O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // ENOENT here means the name vanished after the first look, which counts as Missing just
        // the same.
        st = errno == ENOENT ? Status::Missing : Status::Unreadable;
        return -1;
    }
    struct stat opened;
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        // Saved first because close() may overwrite errno.
        const int err = errno;
        ::close(fd);
        st = Status::NotRegular;
        errno = err == 0 ? EINVAL : err;
        return -1;
    }
    // O_NONBLOCK was needed only for the open itself; the caller gets a descriptor without it.
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0)
        ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    st = Status::Ok;
    return fd;
}

int open(const QString& path, Status* status)
{
    if (path.isEmpty()) {
        if (status)
            *status = Status::Missing;
        errno = ENOENT;
        return -1;
    }
    return openAt(AT_FDCWD, QFile::encodeName(path).constData(), 0, status);
}

namespace {

std::function<int(const QString&, QByteArray&)>& readFault()
{
    static std::function<int(const QString&, QByteArray&)> fault;
    return fault;
}

} // namespace

void setReadFaultForTest(std::function<int(const QString&, QByteArray&)> fault)
{
    readFault() = std::move(fault);
}

Status readAll(const QString& path, QByteArray* out, int* error)
{
    int dummy = 0;
    int& err = error ? *error : dummy;
    err = 0;
    out->clear();
    Status st;
    const int fd = open(path, &st);
    if (fd < 0) {
        err = errno;
        return st;
    }
    struct stat sb;
    if (::fstat(fd, &sb) != 0) {
        err = errno;
        ::close(fd);
        return Status::Unreadable;
    }
    QFile f;
    // On success f owns fd and closes it on every return below; on failure ownership stays here,
    // hence the explicit close.
    if (!f.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        err = EIO;
        ::close(fd);
        return Status::Unreadable;
    }
    *out = f.readAll();
    if (f.error() != QFileDevice::NoError)
        err = EIO;
    // Runs before the length check, so bytes the hook cuts off are caught there like a real short
    // read.
    if (!err && readFault())
        err = readFault()(path, *out);
    // The size was taken before reading: 60 bytes from a 100-byte file fail with EIO, while a file
    // that grew meanwhile passes.
    if (!err && out->size() < qint64(sb.st_size))
        err = EIO;
    if (err) {
        out->clear();
        return Status::Unreadable;
    }
    return Status::Ok;
}

QString moveAside(const QString& path)
{
    const QByteArray from = QFile::encodeName(path);
    const QString base = path + QStringLiteral(".unreadable-") +
                         QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    // Tries the plain name, then "-1" to "-99". Only a taken name leads to another try; any other
    // error ends the loop at once. A link is itself renamed, not its target.
    for (int n = 0; n < 100; ++n) {
        const QString aside = n == 0 ? base : base + QStringLiteral("-%1").arg(n);
        if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, QFile::encodeName(aside).constData(),
                        RENAME_NOREPLACE) == 0)
            return aside;
        if (errno != EEXIST)
            return {};
    }
    return {};
}

const char* describe(Status status)
{
    switch (status) {
    case Status::Ok:
        return "a regular file";
    case Status::Missing:
        return "missing";
    case Status::NotRegular:
        return "not a regular file";
    case Status::Unreadable:
        return "unreadable";
    }
    return "unreadable";
}

} // namespace RegularFile
