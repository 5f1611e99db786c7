#pragma once

// The ceiling a file transfer is measured against: the same bytes sent as 8 KiB UDP
// datagrams from one QUdpSocket to another on loopback, each socket in its own thread's
// Qt event loop, unencrypted, unacknowledged and unpaced. The receiver's rate is the
// ceiling: what one Qt event loop takes out of one socket.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QObject>
#include <QThread>
#include <QTimer>
#include <QUdpSocket>
#include <QVariant>

#include <atomic>

#include <memory>
#include <pthread.h>
#include <sched.h>

namespace UdpCeiling {

struct Result
{
    qint64 bytesSent = 0;
    qint64 bytesReceived = 0;
    double seconds = 0; // first to last datagram received
    double mbPerSecond() const { return seconds > 0 ? double(bytesReceived) / 1e6 / seconds : 0; }
};

// Sends the file's bytes in datagrams of `datagram` bytes. Returns once the receiver has
// been idle for 300 ms after the sender finished. txCpu/rxCpu >= 0 pin the two threads.
inline Result measure(const QString& path, int datagram = 8192, int txCpu = -1, int rxCpu = -1)
{
    struct Shared
    {
        std::atomic<qint64> received{0};
        std::atomic<qint64> firstNs{-1};
        std::atomic<qint64> lastNs{0};
        std::atomic<qint64> sent{0};
        std::atomic<bool> sendDone{false};
        std::atomic<quint16> port{0};
        QElapsedTimer clock;
    };
    auto sh = std::make_shared<Shared>();
    sh->clock.start();

    QThread rxThread, txThread;
    rxThread.setObjectName(QStringLiteral("ceiling-rx"));
    txThread.setObjectName(QStringLiteral("ceiling-tx"));

    auto* rx = new QUdpSocket;
    rx->bind(QHostAddress(QHostAddress::LocalHost), 0);
    rx->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4 * 1024 * 1024);
    sh->port = rx->localPort();
    rx->moveToThread(&rxThread);
    QObject::connect(rx, &QUdpSocket::readyRead, rx, [rx, sh, datagram] {
        QByteArray buf(65536, Qt::Uninitialized);
        while (rx->hasPendingDatagrams()) {
            const qint64 n = rx->readDatagram(buf.data(), buf.size());
            if (n <= 0)
                continue;
            const qint64 now = sh->clock.nsecsElapsed();
            qint64 expected = -1;
            sh->firstNs.compare_exchange_strong(expected, now);
            sh->lastNs = now;
            sh->received += n;
        }
        Q_UNUSED(datagram);
    });
    QObject::connect(&rxThread, &QThread::finished, rx, &QObject::deleteLater);

    auto* tx = new QUdpSocket;
    tx->bind(QHostAddress(QHostAddress::LocalHost), 0);
    tx->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, 4 * 1024 * 1024);
    auto* file = new QFile(path, tx);
    file->open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    tx->moveToThread(&txThread);
    auto* ticker = new QTimer;
    ticker->setInterval(0);
    ticker->moveToThread(&txThread);
    QObject::connect(&txThread, &QThread::finished, ticker, &QObject::deleteLater);
    QObject::connect(&txThread, &QThread::finished, tx, &QObject::deleteLater);
    // 32 datagrams per event-loop turn, read from the file in 256 KiB blocks.
    auto block = std::make_shared<QByteArray>();
    auto at = std::make_shared<qint64>(0);
    QObject::connect(ticker, &QTimer::timeout, tx, [=] {
        for (int i = 0; i < 32; ++i) {
            if (*at >= block->size()) {
                *block = file->read(256 * 1024);
                *at = 0;
                if (block->isEmpty()) {
                    ticker->stop();
                    sh->sendDone = true;
                    return;
                }
            }
            const qint64 n = std::min<qint64>(datagram, block->size() - *at);
            const qint64 w = tx->writeDatagram(block->constData() + *at, n,
                                               QHostAddress(QHostAddress::LocalHost), sh->port.load());
            if (w < 0)
                return; // the socket is full for now: try again on the next turn
            *at += n;
            sh->sent += n;
        }
    });
    rxThread.start();
    txThread.start();
    const auto pin = [](QObject* onThread, int cpu) {
        if (cpu < 0)
            return;
        QMetaObject::invokeMethod(
            onThread,
            [cpu] {
                cpu_set_t set;
                CPU_ZERO(&set);
                CPU_SET(cpu, &set);
                pthread_setaffinity_np(pthread_self(), sizeof set, &set);
            },
            Qt::BlockingQueuedConnection);
    };
    pin(ticker, txCpu);
    pin(rx, rxCpu);
    QMetaObject::invokeMethod(
        ticker, [ticker] { ticker->start(); }, Qt::QueuedConnection);

    qint64 lastSeen = -1;
    QElapsedTimer idle;
    idle.start();
    while (true) {
        QThread::msleep(20);
        const qint64 r = sh->received;
        if (r != lastSeen) {
            lastSeen = r;
            idle.restart();
        }
        if (sh->sendDone && idle.elapsed() > 300)
            break;
    }
    txThread.quit();
    rxThread.quit();
    txThread.wait();
    rxThread.wait();
    Result res;
    res.bytesSent = sh->sent;
    res.bytesReceived = sh->received;
    res.seconds = double(sh->lastNs - std::max<qint64>(sh->firstNs, 0)) / 1e9;
    return res;
}

} // namespace UdpCeiling
