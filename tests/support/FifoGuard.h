#pragma once

// A FIFO planted where a state file belongs, for tests of code that must never open one.
//
// A writer waits in open(O_WRONLY) on it from the start, and only a reader's open lets it
// through. So an open that returns at once (O_NONBLOCK) and is closed again on seeing a
// FIFO still shows: the writer was let go. Code that opens the FIFO without looking first
// would also wake whoever really writes into it, so that counts as a failure even when the
// code itself does not wait.
//
// If a reader is still stuck on it after the grace time (it opened the FIFO again once the
// writer had gone), the guard opens it for writing once, which lets the reader go (it reads
// an end of file), so the test fails on rescued() instead of hanging.
//
// The guard keeps a handle on the FIFO itself (O_PATH, which is no reader), so it can let
// its writer go at the end even when the code under test renamed or removed the FIFO.

#include <QByteArray>
#include <QFile>
#include <QString>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

class FifoGuard
{
public:
    explicit FifoGuard(const QString& path, int graceMs = 2000) : native(QFile::encodeName(path))
    {
        if (::mkfifo(native.constData(), 0600) != 0)
            return;
        handle = ::open(native.constData(), O_PATH | O_CLOEXEC);
        if (handle < 0)
            return;
        handlePath = QByteArray("/proc/self/fd/") + QByteArray::number(handle);
        writer = std::thread([this] { holdWriter(); });
        ok = writerIsWaiting();
        watcher = std::thread([this, graceMs] { watch(graceMs); });
    }
    ~FifoGuard()
    {
        stop = true;
        if (watcher.joinable())
            watcher.join();
        if (writer.joinable()) {
            // Opening for reading lets the writer out of open(); through the handle this
            // works even when the FIFO was renamed or removed meanwhile.
            const int fd = ::open(handlePath.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            writer.join();
            if (fd >= 0)
                ::close(fd);
        }
        if (handle >= 0)
            ::close(handle);
    }
    FifoGuard(const FifoGuard&) = delete;
    FifoGuard& operator=(const FifoGuard&) = delete;

    // The FIFO exists and the writer waits in open() on it.
    bool made() const { return ok; }
    // True once something opened the FIFO for reading: the waiting writer was let through,
    // or a reader stuck on it had to be let go.
    bool rescued() const { return writerReleased || rescues > 0 || !writerAsleep(); }

private:
    void holdWriter()
    {
        writerTid = static_cast<long>(::syscall(SYS_gettid));
        int fd;
        do {
            fd = ::openat(AT_FDCWD, handlePath.constData(), O_WRONLY | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR && !stop);
        if (fd < 0)
            return;
        if (!stop)
            writerReleased = true;
        // Closing at once gives a reader that got in an end of file, not a wait.
        ::close(fd);
    }

    // The writer is known to wait only once the kernel shows it asleep inside openat; a test
    // that ran before that could open and close the FIFO unseen.
    bool writerIsWaiting() const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            if (writerAsleep())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    // A reader's open wakes the writer before that open returns, so right after the code
    // under test has opened the FIFO the writer no longer shows as asleep, though it may not
    // have run yet to say so itself.
    bool writerAsleep() const
    {
        const long tid = writerTid;
        if (tid <= 0)
            return false;
        const QByteArray task = "/proc/self/task/" + QByteArray::number(qint64(tid));
        const QByteArray stat = readProc(task + "/stat");
        const qsizetype end = stat.lastIndexOf(')'); // the thread's name may hold anything
        if (end < 0 || end + 2 >= stat.size() || stat.at(end + 2) != 'S')
            return false;
        // "<number> <arguments...>" while blocked in a call, "running" otherwise.
        const QByteArray call = readProc(task + "/syscall");
        return !call.isEmpty() && call.at(0) >= '0' && call.at(0) <= '9' &&
               std::strtol(call.constData(), nullptr, 10) == SYS_openat;
    }
    static QByteArray readProc(const QByteArray& path)
    {
        const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return {};
        char text[512];
        const ssize_t n = ::read(fd, text, sizeof text);
        ::close(fd);
        return n > 0 ? QByteArray(text, n) : QByteArray();
    }

    void watch(int graceMs)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
        while (!stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (std::chrono::steady_clock::now() < deadline)
                continue;
            // Succeeds only while a reader holds the FIFO open (or waits in open).
            const int fd = ::open(handlePath.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                ++rescues;
                ::close(fd);
            }
        }
    }

    QByteArray native;
    QByteArray handlePath;
    int handle = -1;
    bool ok = false;
    std::atomic<bool> stop{false};
    std::atomic<long> writerTid{0};
    std::atomic<bool> writerReleased{false};
    std::atomic<int> rescues{0};
    std::thread writer;
    std::thread watcher;
};
