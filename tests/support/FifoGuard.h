#pragma once

// A FIFO planted where a state file belongs, for tests of code that must not wait on one.
// Opening a FIFO for reading blocks until a writer comes; if a reader is still stuck on it
// after the grace time, the guard opens it for writing once, which lets the reader go (it
// reads an end of file), so the test fails on rescued() instead of hanging.

#include <QFile>
#include <QString>

#include <atomic>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

class FifoGuard
{
public:
    explicit FifoGuard(const QString& path, int graceMs = 2000)
        : native(QFile::encodeName(path)), ok(::mkfifo(native.constData(), 0600) == 0)
    {
        if (ok)
            watcher = std::thread([this, graceMs] { watch(graceMs); });
    }
    ~FifoGuard()
    {
        stop = true;
        if (watcher.joinable())
            watcher.join();
    }
    FifoGuard(const FifoGuard&) = delete;
    FifoGuard& operator=(const FifoGuard&) = delete;

    bool made() const { return ok; }
    // True once a reader had to be let go: something opened the FIFO and waited on it.
    bool rescued() const { return rescues > 0; }

private:
    void watch(int graceMs)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
        while (!stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (std::chrono::steady_clock::now() < deadline)
                continue;
            // Succeeds only while a reader holds the FIFO open (or waits in open).
            const int fd = ::open(native.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                ++rescues;
                ::close(fd);
            }
        }
    }

    QByteArray native;
    bool ok;
    std::atomic<bool> stop{false};
    std::atomic<int> rescues{0};
    std::thread watcher;
};
