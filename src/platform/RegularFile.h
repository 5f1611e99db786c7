#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

// State files are opened only when they are regular files. Opening a FIFO for reading
// waits for a writer, for ever if none comes, and a device or socket put in a file's place
// is no file of ours either; such a thing is reported, never opened in blocking mode.
namespace RegularFile {

enum class Status
{
    Ok,         // a regular file (a link to one counts), opened or read
    Missing,    // nothing there (or a link to nothing)
    NotRegular, // a FIFO, folder, device or socket
    Unreadable  // there, but it cannot be opened or read (permissions, I/O error)
};

// Opens name relative to dirFd (AT_FDCWD for a plain path) with flags (O_RDONLY and
// O_CLOEXEC are added; O_NOFOLLOW is honoured). Returns a blocking descriptor of a regular
// file, or -1 with *status saying why and errno kept from the failing call.
int openAt(int dirFd, const char* name, int flags, Status* status);

int open(const QString& path, Status* status);

// The whole file into *out when it is a regular file; *out is emptied otherwise. A read that
// fails part way or comes out shorter than the file is Unreadable, never a shorter file:
// a caller that writes back what it read would otherwise cut the file. *error (when given)
// receives the errno of a failure.
Status readAll(const QString& path, QByteArray* out, int* error = nullptr);

// Test seam: called after every readAll that read a whole file, with its path and bytes; a
// non-zero result fails the read with that errno, and shortening the bytes makes it a
// short read. Empty: none.
void setReadFaultForTest(std::function<int(const QString& path, QByteArray& bytes)> fault);

// Renames path to "<path>.unreadable-<yyyyMMdd-HHmmss>" (with "-n" added when that name is
// taken), never replacing anything and never copying (a copy would read a FIFO). Returns
// the new name, or an empty string when the rename failed.
QString moveAside(const QString& path);

// A short English description for warnings.
const char* describe(Status status);

} // namespace RegularFile
