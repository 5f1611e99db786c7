/*
 * Passes each call on to one QFile, which both open methods open unbuffered, so the caller sees
 * the result of each write directly. createNew() or openExisting() must succeed before seek() and
 * write() can work.
 */
#include "transfer/DownloadFile.h"

DownloadFile::~DownloadFile() = default;

bool DownloadFile::createNew(const QString& path)
{
    file.setFileName(path);
    // NewOnly is O_CREAT|O_EXCL: atomic against a file appearing meanwhile, and it never
    // follows a link at the path.
    return file.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered);
}

bool DownloadFile::openExisting(const QString& path)
{
    file.setFileName(path);
    return file.open(QIODevice::ReadWrite | QIODevice::ExistingOnly | QIODevice::Unbuffered);
}

qint64 DownloadFile::size() const
{
    return file.size();
}

bool DownloadFile::resize(qint64 newSize)
{
    return file.resize(newSize);
}

bool DownloadFile::seek(qint64 pos)
{
    return file.seek(pos);
}

qint64 DownloadFile::write(const char* data, qint64 len)
{
    return file.write(data, len);
}

bool DownloadFile::close()
{
    if (!file.isOpen())
        return false;
    // A failed write leaves its error set on the file; clearing it first makes the result speak
    // for the close alone.
    file.unsetError();
    file.close();
    return file.error() == QFileDevice::NoError;
}

bool DownloadFile::isOpen() const
{
    return file.isOpen();
}

QString DownloadFile::errorString() const
{
    return file.errorString();
}
