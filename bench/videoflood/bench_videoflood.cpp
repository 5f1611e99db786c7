// The local video server under a flood of local connections that never send a request or
// never read their answer, while a player keeps seeking. The server runs in a child process
// with the usual soft descriptor limit of 1,024, so its memory and descriptors are measured
// apart from the 2,000 client sockets.
//
//   bench_videoflood [--connections N] [--unbounded]
//
// --unbounded gives the server limits that never trigger, to compare against.
#include "../transfer/BenchProcess.h"
#include "transfer/VideoStreamServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QSocketNotifier>
#include <QTcpSocket>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace {

const qint64 kMiB = 1048576;
// 4 GiB does not fit in 32 bits, so offsets and lengths are qint64 throughout.
const qint64 kSize = 4096 * kMiB;

// A pure function of the offset, so the child that serves and the parent that checks agree without
// sharing data. The first term alone repeats every 256 bytes; the shifted terms make an answer
// from a wrong block show up: byteAt(0) is 0, byteAt(512) is 7 and byteAt(131072) is 1.
char byteAt(qint64 i)
{
    return char((i * 131 + (i >> 9) * 7 + (i >> 17)) & 0xff);
}

QByteArray bytesAt(qint64 offset, qint64 length)
{
    QByteArray out(length, Qt::Uninitialized);
    for (qint64 k = 0; k < length; ++k)
        out[k] = byteAt(offset + k);
    return out;
}

// Keeps the event loop turning while it waits, so the sockets of this thread go on working. A
// predicate that is never true turns it into a pause of about ms milliseconds.
template <typename Pred> bool runUntil(Pred pred, int ms)
{
    QTimer tick;
    // WaitForMoreEvents sleeps until something happens; this tick wakes it so that the predicate
    // and the deadline are looked at even when no socket stirs.
    tick.start(5);
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

int fdCount(qint64 pid)
{
    // Descriptors of sockets and pipes appear here as links to targets that do not exist as paths,
    // which QDir lists only with the System filter.
    return int(
        QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::NoDotAndDotDot | QDir::System).size());
}

// The child: one server with a virtual 4 GiB file answered at once, the port on stdout,
// until stdin closes.
int serve(bool unbounded)
{
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    // The parent raises its own soft limit before it starts the child, and the child inherits
    // that, so it has to be lowered again here. The soft limit may not exceed the hard one, hence
    // the minimum.
    lim.rlim_cur = std::min<rlim_t>(1024, lim.rlim_max);
    setrlimit(RLIMIT_NOFILE, &lim);

    VideoStreamServer server([](const QString&, qint64 o, qint64 l, RangeCallback cb) {
        // Answers from a later turn of the event loop, not from inside the server's call; the
        // lambda copies what it needs because the call has returned by then.
        QTimer::singleShot(0, qApp, [cb, o, l] { cb(true, bytesAt(o, l), kSize, {}); });
    });
    if (unbounded) {
        VideoStreamServer::Tuning t;
        t.requestTimeoutMs = t.stallTimeoutMs = 1000000000;
        t.maxConnections = 1000000;
        server.setTuning(t);
    }
    if (!server.start(QStringLiteral("share0/a.mp4"), kSize, QStringLiteral("video/mp4"), QString()))
        return 1;
    std::printf("%d\n", server.url().port());
    // Stdout is a pipe here and so block-buffered: without the flush the parent would wait for the
    // port in vain.
    std::fflush(stdout);
    QSocketNotifier in(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&in, &QSocketNotifier::activated, [&] {
        char buf[64];
        // Zero means the parent closed its end or is gone, so the child does not outlive it; bytes
        // that do arrive are dropped.
        if (::read(STDIN_FILENO, buf, sizeof buf) <= 0)
            QCoreApplication::quit();
    });
    return QCoreApplication::exec();
}

QByteArray request(quint16 port, const QByteArray& range = {})
{
    QByteArray r = "GET /video HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\n";
    if (!range.isEmpty())
        r += "Range: bytes=" + range + "\r\n";
    return r + "\r\n";
}

// One seek of a player: a 256 KiB range on a fresh connection. -1 when it failed or the
// bytes are wrong, else the milliseconds it took.
qint64 seek(quint16 port, qint64 at)
{
    const qint64 len = 256 * 1024;
    QElapsedTimer t;
    t.start();
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, port);
    if (!runUntil([&] { return s.state() == QAbstractSocket::ConnectedState; }, 10000))
        return -1;
    // Both ends of an HTTP range are inclusive: a seek to 0 asks for 0-262143.
    s.write(request(port, QByteArray::number(at) + '-' + QByteArray::number(at + len - 1)));
    QByteArray raw;
    // The answer counts as complete when the server closes the connection. The result is not
    // looked at: after a timeout the bytes received so far are still checked below.
    runUntil(
        [&] {
            raw += s.readAll();
            return s.state() == QAbstractSocket::UnconnectedState;
        },
        10000);
    raw += s.readAll();
    const qsizetype end = raw.indexOf("\r\n\r\n");
    if (!raw.startsWith("HTTP/1.1 206") || end < 0 || raw.mid(end + 4) != bytesAt(at, len))
        return -1;
    return t.elapsed();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const bool unbounded = args.contains(QStringLiteral("--unbounded"));
    if (args.contains(QStringLiteral("--serve")))
        return serve(unbounded);
    int n = 2000;
    const qsizetype ni = args.indexOf(QStringLiteral("--connections"));
    if (ni >= 0 && ni + 1 < args.size())
        n = args.at(ni + 1).toInt();

    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    // Each client socket takes a descriptor in this process, and the default of 2,000 would not
    // fit a soft limit of 1,024.
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);

    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(),
                unbounded ? QStringList{"--serve", "--unbounded"} : QStringList{"--serve"});
    if (!child.waitForReadyRead(10000))
        return 1;
    const quint16 port = quint16(child.readLine().trimmed().toUInt());
    const qint64 pid = child.processId();

    const auto report = [&](const char* when) {
        std::printf("%-28s server RSS %6lld KiB, peak %6lld KiB, %4d descriptors, CPU %6lld ms so far\n",
                    when, BenchProcess::statusKiB(pid, "VmRSS:"), BenchProcess::statusKiB(pid, "VmHWM:"),
                    fdCount(pid), qint64(BenchProcess::cpuSeconds(pid) * 1000));
    };
    const auto seeks = [&](int count, qint64* worst) {
        int ok = 0;
        *worst = 0;
        for (int i = 0; i < count; ++i) {
            // Scatters the seeks at unaligned offsets: i = 5 gives 4885 MiB + 20495, which wraps
            // at 4095 MiB to 790 MiB + 20495. The modulus stays 1 MiB short of the end, so a 256
            // KiB range always fits.
            const qint64 ms = seek(port, (i * 977 * kMiB + i * 4099) % (kSize - kMiB));
            if (ms >= 0) {
                ++ok;
                *worst = std::max(*worst, ms);
            }
        }
        return ok;
    };
    qint64 worst = 0;
    std::printf("%s, %d hostile connections: half idle, half asking for the whole file and never reading\n",
                unbounded ? "unbounded server" : "server as built", n);
    std::printf("seeks before: %d of 10 ok, slowest %lld ms\n", seeks(10, &worst), worst);
    report("at start:");

    std::vector<std::unique_ptr<QTcpSocket>> hostile;
    int seeksOk = 0, seeksTried = 0;
    qint64 seekWorst = 0;
    for (int i = 0; i < n; ++i) {
        auto s = std::make_unique<QTcpSocket>();
        // Qt stops taking data from the socket once its buffer is full, so the kernel's buffers
        // fill up and the server can no longer write.
        s->setReadBufferSize(1);
        s->connectToHost(QHostAddress::LocalHost, port);
        if (i % 2)
            s->write(request(port));
        hostile.push_back(std::move(s));
        // With 2,000 connections this makes ten seeks, at i = 199, 399 and so on; with fewer than
        // 200 it makes none. The pause lets the pending connects proceed first.
        if (i % 200 == 199) {
            runUntil([] { return false; }, 100);
            qint64 w = 0;
            seeksOk += seeks(1, &w);
            ++seeksTried;
            seekWorst = std::max(seekWorst, w);
        }
    }
    runUntil([] { return false; }, 2000);
    std::printf("seeks while opening: %d of %d ok, slowest %lld ms\n", seeksOk, seeksTried, seekWorst);
    report("all opened:");
    std::printf("seeks with all open: %d of 10 ok, slowest %lld ms\n", seeks(10, &worst), worst);
    const auto stillOpen = std::count_if(hostile.begin(), hostile.end(), [](const auto& s) {
        return s->state() == QAbstractSocket::ConnectedState;
    });
    std::printf("client side still connected (as far as a non-reader can tell): %lld\n", qint64(stillOpen));

    hostile.clear();
    runUntil([] { return false; }, 3000);
    report("3 s after they closed:");
    std::printf("seeks after: %d of 10 ok, slowest %lld ms\n", seeks(10, &worst), worst);

    // End of file on the child's stdin is its signal to quit.
    child.closeWriteChannel();
    child.waitForFinished(10000);
    return 0;
}
