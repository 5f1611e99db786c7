#include "app/OpenTemp.h"

#include "platform/PrivateTemp.h"

#include <QByteArray>
#include <QFile>
#include <QList>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace OpenTemp {

namespace {

// Deep enough for anything we write there; a deeper tree is left partly in place rather
// than recursing without bound.
constexpr int kMaxDepth = 64;

// Empties the directory open at dirFd. Every step goes through the directory's descriptor
// and never follows a link, so a folder swapped for a link meanwhile cannot redirect the
// removal elsewhere.
void emptyDir(int dirFd, int depth)
{
    const int listFd = ::dup(dirFd);
    if (listFd < 0)
        return;
    DIR* dir = ::fdopendir(listFd);
    if (!dir) {
        ::close(listFd);
        return;
    }
    QList<QByteArray> names;
    while (dirent* e = ::readdir(dir)) {
        const QByteArray name(e->d_name);
        if (name != "." && name != "..")
            names.append(name);
    }
    ::closedir(dir);

    for (const QByteArray& name : names) {
        struct stat st;
        if (::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            if (depth < kMaxDepth) {
                const int sub =
                    ::openat(dirFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (sub >= 0) {
                    emptyDir(sub, depth + 1);
                    ::close(sub);
                }
            }
            ::unlinkat(dirFd, name.constData(), AT_REMOVEDIR);
        } else {
            ::unlinkat(dirFd, name.constData(), 0);
        }
    }
}

} // namespace

QString folderPath()
{
    const QString base = PrivateTemp::baseDir();
    return base.isEmpty() ? QString() : base + QLatin1Char('/') + QLatin1String(kFolderName);
}

void removeTree(const QString& path)
{
    if (path.isEmpty())
        return;
    const QByteArray native = QFile::encodeName(path);
    struct stat st;
    if (::lstat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return;
    const int fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    emptyDir(fd, 0);
    ::close(fd);
    ::rmdir(native.constData());
}

void clean()
{
    const QString path = folderPath();
    if (path.isEmpty())
        return;
    struct stat st;
    const QByteArray native = QFile::encodeName(path);
    if (::lstat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return;
    removeTree(path);
}

} // namespace OpenTemp
