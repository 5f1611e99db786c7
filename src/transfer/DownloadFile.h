#pragma once

#include <QFile>
#include <QString>

#include <functional>
#include <memory>

// The output file of one download, as the file-transfer worker sees it. Writes are not
// buffered in the process: a write that returns has handed its bytes to the operating
// system, so a chunk can be acknowledged as stored right after it. Virtual so that tests
// can make the disk fail at a chosen point.
class DownloadFile
{
public:
    virtual ~DownloadFile();

    // Creates the file. Fails when anything at all is at the path already, a dangling
    // symbolic link included, so an existing file is never written through or emptied.
    virtual bool createNew(const QString& path);
    // Opens an existing file for reading and writing, without truncating it.
    virtual bool openExisting(const QString& path);

    virtual qint64 size() const;
    virtual bool resize(qint64 newSize);
    virtual bool seek(qint64 pos);
    // The number of bytes the system took (short on a full disk), -1 on error.
    virtual qint64 write(const char* data, qint64 len);
    // True only when the file was open and closed without an error.
    virtual bool close();
    virtual bool isOpen() const;
    virtual QString errorString() const;

protected:
    QFile file;
};

using DownloadFileFactory = std::function<std::unique_ptr<DownloadFile>()>;
