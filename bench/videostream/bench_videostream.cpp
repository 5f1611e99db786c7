// Throughput of the local video server on loopback, and what a player that stops reading
// costs in memory. The fetcher answers from one prepared piece, so the figures are those of
// the server and the socket path, not of the peer.
#include "transfer/VideoStreamServer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>

#include <cstdio>

namespace {

// Takes the figure from the VmRSS line: "VmRSS: 5120 kB" loses its six-character key and yields
// 5120. Gives -1 when the file cannot be opened or has no such line.
qint64 rssKiB()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

template <typename Pred> void runUntil(Pred pred, int ms)
{
    // WaitForMoreEvents sleeps until something happens, so this 5 ms tick is what gets the
    // predicate and the time limit checked again while the sockets are silent.
    QTimer tick;
    tick.start(5);
    QElapsedTimer t;
    t.start();
    while (!pred() && t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

struct Source
{
    QByteArray piece = QByteArray(1048576, 'v');
    qint64 served = 0;
    RangeFetcher fetcher()
    {
        return [this](const QString&, qint64, qint64 length, RangeCallback cb) {
            // A request for more than 1 MiB gets 1 MiB, since left() stops at the end of the
            // piece.
            const QByteArray data = piece.left(length);
            served += data.size();
            // The answer comes from a later pass of the event loop, so the callback does not run
            // inside the fetch call itself.
            QTimer::singleShot(0, qApp, [cb, data] { cb(true, data, 0, {}); });
        };
    }
};

QByteArray request(quint16 port)
{
    return "GET /video HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
           "\r\nRange: bytes=0-\r\n\r\n";
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const qint64 mib = 1048576;

    {
        const qint64 size = 4096 * mib;
        Source src;
        VideoStreamServer server(src.fetcher());
        server.start(QStringLiteral("share0/a.mp4"), size, QStringLiteral("video/mp4"), QString());
        const qint64 before = rssKiB();
        QTcpSocket client;
        // Nothing reads from this socket, so Qt stops taking data from the kernel once 4096 bytes
        // are buffered, and the back-pressure reaches the sender.
        client.setReadBufferSize(4096); // a player that has stopped reading
        client.connectToHost(QHostAddress::LocalHost, quint16(server.url().port()));
        runUntil([&] { return client.state() == QAbstractSocket::ConnectedState; }, 5000);
        client.write(request(quint16(server.url().port())));
        QElapsedTimer t;
        t.start();
        runUntil([&] { return t.elapsed() > 2000; }, 3000);
        // Server and client share this process, so the growth covers both ends. The fetched amount
        // counts bytes handed to the server, not bytes the client received.
        std::printf("stalled player, 4 GiB file: %.1f MiB fetched, RSS +%lld KiB\n", src.served / double(mib),
                    rssKiB() - before);
    }
    {
        const qint64 size = 1024 * mib;
        Source src;
        VideoStreamServer server(src.fetcher());
        server.start(QStringLiteral("share0/a.mp4"), size, QStringLiteral("video/mp4"), QString());
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, quint16(server.url().port()));
        runUntil([&] { return client.state() == QAbstractSocket::ConnectedState; }, 5000);
        QElapsedTimer t;
        t.start();
        client.write(request(quint16(server.url().port())));
        qint64 got = 0;
        // Connecting after the write loses nothing, because no events are processed in between.
        QObject::connect(&client, &QTcpSocket::readyRead, [&] { got += client.readAll().size(); });
        // The disconnect marks the end of the response. Without one the wait runs to 120 s, and
        // that time enters the rate.
        runUntil([&] { return client.state() == QAbstractSocket::UnconnectedState; }, 120000);
        const double s = t.nsecsElapsed() / 1e9;
        std::printf("throughput: %lld MiB in %.2f s = %.0f MiB/s\n", got / mib, s, got / double(mib) / s);
    }

    return 0;
}
