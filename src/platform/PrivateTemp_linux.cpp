/*
 * Judges by lstat and mode bits whether a directory belongs to the effective user alone, and
 * creates or tightens one where that is allowed. folder() gets its base through baseFor() and then
 * puts the named folder through ensurePrivateDir(). An empty string is the failure value and is
 * passed up from step to step.
 */
#include "platform/PrivateTemp.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace PrivateTemp {

namespace {

bool realDirOfOurs(const QString& path, struct stat* st)
{
    const QByteArray native = QFile::encodeName(path);
    return ::lstat(native.constData(), st) == 0 && S_ISDIR(st->st_mode) && st->st_uid == ::geteuid();
}

// Makes path a private directory of ours: creates it 0700 when missing, takes group and
// other permissions away from a real directory we own, refuses anything else.
bool ensurePrivateDir(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat st;
    if (::lstat(native.constData(), &st) != 0) {
        if (errno != ENOENT)
            return false;
        // EEXIST means something took the name after the lstat above; the ownership check below
        // decides whether it is acceptable.
        if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    if (!realDirOfOurs(path, &st))
        return false;
    // 077 selects the group and other bits: a 0755 folder leaves 055 and is tightened, a 0700 one
    // leaves 0 and skips the chmod.
    if ((st.st_mode & 077) != 0 && ::chmod(native.constData(), 0700) != 0)
        return false;
    return isPrivateDir(path);
}

} // namespace

bool isPrivateDir(const QString& path)
{
    struct stat st;
    return !path.isEmpty() && realDirOfOurs(path, &st) && (st.st_mode & 077) == 0;
}

QString baseDir()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // The runtime folder is only checked, never repaired: with mode 0755 it is passed over for the
    // cache folder.
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime) && isPrivateDir(runtime))
        return QDir::cleanPath(runtime);

    return cacheBaseDir();
}

QString cacheBaseDir()
{
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    if (cache.isEmpty() || !QDir::isAbsolutePath(cache))
        return {};
    // Only the parents are made by mkpath; the last folder is left to ensurePrivateDir(), so it
    // has mode 0700 from its creation.
    const QString parent = QDir::cleanPath(cache + QStringLiteral("/.."));
    if (!QDir().mkpath(parent))
        return {};
    return ensurePrivateDir(QDir::cleanPath(cache)) ? QDir::cleanPath(cache) : QString();
}

QString baseFor(const QString& name)
{
    return name == QLatin1String("VelotropVoice") ? cacheBaseDir() : baseDir();
}

QString folder(const QString& name)
{
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name == QLatin1String(".") ||
        name == QLatin1String(".."))
        return {};
    const QString base = baseFor(name);
    if (base.isEmpty())
        return {};
    const QString path = base + QLatin1Char('/') + name;
    return ensurePrivateDir(path) ? path : QString();
}

} // namespace PrivateTemp
