// Per-user secret protection on Linux: the key is a 32-byte random file readable only by
// this user, in a folder only this user can enter, under the application-data location.

#include "platform/DataProtection.h"

#include "p2p/CryptoPlatform.h"
#include "platform/RegularFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QUuid>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace DataProtection {

namespace {

const QByteArray kHeader("KDP\x01", 4);
constexpr char kContentBytes = 0;
constexpr int kKeySize = CryptoPlatform::kKeySize;
const char* const kKeyDirName = "keys";
const char* const kKeyFileName = "user.key";

class Fd
{
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset(int fd)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

QString errnoText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// Opens the key folder, creating it 0700 when missing. Refuses a link or a folder that
// belongs to someone else; a folder of ours with looser permissions is tightened.
int openKeyDir()
{
    const QString dirPath = keyDirPath();
    if (dirPath.isEmpty() || !QDir().mkpath(QFileInfo(dirPath).absolutePath()))
        return -1;
    const QByteArray native = QFile::encodeName(dirPath);
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
        qWarning("DataProtection: cannot create the key folder: %s", qPrintable(errnoText()));
        return -1;
    }
    Fd fd(::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        qWarning("DataProtection: the key folder is not a plain directory; secrets are not protected");
        return -1;
    }
    if (st.st_uid != ::geteuid()) {
        qWarning("DataProtection: the key folder belongs to another user; secrets are not protected");
        return -1;
    }
    if ((st.st_mode & 077) != 0) {
        qWarning("DataProtection: the key folder was open to other users; restricting it");
        if (::fchmod(fd.get(), 0700) != 0)
            return -1;
    }
    return fd.release();
}

// Writes a new key under a temporary name and links it into place, so a second process
// starting at the same moment either wins or reads the complete key of the first.
bool createKeyFile(int dirFd)
{
    const QByteArray tmpName =
        QByteArray(kKeyFileName) + ".new-" + QUuid::createUuid().toByteArray(QUuid::Id128).left(12);
    Fd fd(::openat(dirFd, tmpName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) {
        qWarning("DataProtection: cannot create the key file: %s", qPrintable(errnoText()));
        return false;
    }
    unsigned char key[kKeySize];
    bool ok = CryptoPlatform::randomBytes(key, kKeySize) && ::write(fd.get(), key, kKeySize) == kKeySize &&
              ::fsync(fd.get()) == 0;
    CryptoPlatform::wipe(key, sizeof key);
    if (ok && ::linkat(dirFd, tmpName.constData(), dirFd, kKeyFileName, 0) != 0 && errno != EEXIST) {
        qWarning("DataProtection: cannot store the key file: %s", qPrintable(errnoText()));
        ok = false;
    }
    ::unlinkat(dirFd, tmpName.constData(), 0);
    ::fsync(dirFd);
    return ok;
}

// The user's key, or nothing. With create, a missing key file is made; an existing file
// that is damaged is reported and left alone, since replacing it would make every secret
// sealed under it unreadable.
std::optional<QByteArray> loadKey(bool create)
{
    Fd dirFd(openKeyDir());
    if (!dirFd.valid())
        return std::nullopt;
    // Never a blocking open: a FIFO planted as the key file would hang every start.
    RegularFile::Status keyStatus = RegularFile::Status::Ok;
    Fd fd(RegularFile::openAt(dirFd.get(), kKeyFileName, O_NOFOLLOW, &keyStatus));
    if (!fd.valid() && keyStatus == RegularFile::Status::Missing) {
        if (!create || !createKeyFile(dirFd.get()))
            return std::nullopt;
        fd.reset(RegularFile::openAt(dirFd.get(), kKeyFileName, O_NOFOLLOW, &keyStatus));
    }
    struct stat st;
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        qWarning("DataProtection: the key file is not a plain file; secrets are not protected");
        return std::nullopt;
    }
    if (st.st_uid != ::geteuid()) {
        qWarning("DataProtection: the key file belongs to another user; secrets are not protected");
        return std::nullopt;
    }
    if ((st.st_mode & 077) != 0) {
        qWarning("DataProtection: the key file was readable by other users; restricting it");
        if (::fchmod(fd.get(), 0600) != 0)
            return std::nullopt;
    }
    if (st.st_size != kKeySize) {
        qWarning("DataProtection: the key file is damaged (wrong size); secrets are not protected");
        return std::nullopt;
    }
    QByteArray key(kKeySize, Qt::Uninitialized);
    if (::read(fd.get(), key.data(), kKeySize) != kKeySize) {
        CryptoPlatform::wipe(key);
        return std::nullopt;
    }
    return key;
}

} // namespace

QString keyDirPath()
{
    const QString base = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (base.isEmpty())
        return {};
    return QDir::cleanPath(base) + QLatin1Char('/') + QLatin1String(kKeyDirName);
}

QString keyFilePath()
{
    const QString dir = keyDirPath();
    return dir.isEmpty() ? QString() : dir + QLatin1Char('/') + QLatin1String(kKeyFileName);
}

bool isProtectedForm(const QByteArray& data)
{
    return data.startsWith(kHeader);
}

std::optional<QByteArray> protect(const QByteArray& plain)
{
    std::optional<QByteArray> key = loadKey(true);
    if (!key)
        return std::nullopt;
    QByteArray inner;
    inner.reserve(plain.size() + 1);
    inner.append(kContentBytes).append(plain);
    QByteArray sealed;
    try {
        sealed = CryptoPlatform::aesGcmSealLocal(*key, inner);
    } catch (const std::runtime_error& e) {
        qWarning("DataProtection: %s", e.what());
    }
    CryptoPlatform::wipe(inner);
    CryptoPlatform::wipe(*key);
    if (sealed.isEmpty())
        return std::nullopt;
    return kHeader + sealed;
}

std::optional<QByteArray> unprotect(const QByteArray& protectedData)
{
    if (!isProtectedForm(protectedData))
        return std::nullopt;
    std::optional<QByteArray> key = loadKey(false);
    if (!key)
        return std::nullopt;
    QByteArray inner;
    try {
        inner = CryptoPlatform::aesGcmOpenLocal(*key, protectedData.mid(kHeader.size()));
    } catch (const std::runtime_error& e) {
        qWarning("DataProtection: %s", e.what());
    }
    CryptoPlatform::wipe(*key);
    if (inner.isEmpty() || inner.at(0) != kContentBytes) {
        CryptoPlatform::wipe(inner);
        return std::nullopt;
    }
    QByteArray plain = inner.mid(1);
    CryptoPlatform::wipe(inner);
    return plain;
}

} // namespace DataProtection
