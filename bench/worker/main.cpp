// Writes a download through FileTransferWorker the way the engine drives it (worker on
// its own thread "P2pFile", chunks queued by method name, acknowledgements and progress
// received queued on the calling thread), against a plain QFile append loop of the same
// chunks into the same folder.
//
//   bench_worker [MiB=256] [chunk=8192] [runs=5] [dir=system temp]
//
// Two ways of driving it: every chunk queued at once (the worker is always behind), and
// paced like the engine's sender, at most 256 KiB unacknowledged and refilled as the
// acknowledgements come back. Prints MB/s of each (median over the runs, taken in turn
// with the plain loop) and the ratio to the plain loop. Target: at least 0.7.

#include "transfer/FileTransferWorker.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// CPU time of the calling thread, in seconds.
double threadCpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct WorkerRun
{
    double wall = -1;     // first call queued to downloadFinished received
    double posting = 0;   // the caller's time spent queueing the calls
    double workerCpu = 0; // CPU time of the worker's thread
};

// A handful of distinct buffers, as decrypted chunks would be.
std::vector<QByteArray> makeChunks(int chunkSize)
{
    std::vector<QByteArray> chunks;
    for (int k = 0; k < 16; ++k) {
        QByteArray b(chunkSize, Qt::Uninitialized);
        for (int i = 0; i < chunkSize; ++i)
            b[i] = char((k * 131 + i) * 7 % 251);
        chunks.push_back(b);
    }
    return chunks;
}

double plainLoop(const QString& path, qint64 total, const std::vector<QByteArray>& chunks)
{
    QElapsedTimer t;
    t.start();
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return -1;
    const qint64 step = chunks[0].size();
    for (qint64 o = 0, k = 0; o < total; o += step, ++k)
        f.write(chunks[k % chunks.size()]);
    f.close();
    return t.nsecsElapsed() / 1e9;
}

enum class Drive
{
    AllAtOnce, // every chunk queued up front: the worker is always backlogged
    Windowed,  // like the sender: at most 256 KiB unacknowledged, refilled on each ack
};

WorkerRun throughWorker(const QString& path, qint64 total, const std::vector<QByteArray>& chunks, Drive drive)
{
    QThread thread;
    thread.setObjectName(QStringLiteral("P2pFile"));
    auto* worker = new FileTransferWorker;
    worker->moveToThread(&thread);

    const QString sid = QStringLiteral("bench-session");
    const QString rel = QStringLiteral("share0/big.bin");
    const QString fid = QStringLiteral("0123456789abcdef0123456789abcdef");
    const qint64 step = chunks[0].size();
    const qint64 window = 262144;
    qint64 next = 0;
    qint64 acked = 0;
    qint64 progressed = 0;
    bool failed = false;
    double posting = 0;
    auto post = [&] {
        QElapsedTimer p;
        p.start();
        while (next < total && (drive == Drive::AllAtOnce || next - acked < window)) {
            QMetaObject::invokeMethod(worker, "writeDownloadChunk", Qt::QueuedConnection, Q_ARG(QString, sid),
                                      Q_ARG(QString, fid), Q_ARG(qint64, next),
                                      Q_ARG(bool, next + step >= total),
                                      Q_ARG(QByteArray, chunks[(next / step) % chunks.size()]));
            next += step;
        }
        posting += p.nsecsElapsed() / 1e9;
    };

    QObject engineSide;
    QEventLoop loop;
    QObject::connect(
        worker, &FileTransferWorker::requestSendAck, &engineSide,
        [&](const QString&, const QString&, qint64 offset, bool) {
            acked = offset;
            post();
        },
        Qt::QueuedConnection);
    QObject::connect(worker, &FileTransferWorker::downloadProgress, &engineSide,
                     [&](const QString&, qint64 received, qint64) { progressed = received; });
    QObject::connect(worker, &FileTransferWorker::downloadFinished, &engineSide, [&] { loop.quit(); });
    QObject::connect(worker, &FileTransferWorker::downloadFailed, &engineSide,
                     [&](const QString&, const QString& e) {
                         std::fprintf(stderr, "download failed: %s\n", qPrintable(e));
                         failed = true;
                         loop.quit();
                     });
    thread.start();

    QElapsedTimer t;
    t.start();
    QMetaObject::invokeMethod(worker, "registerDownloadPending", Qt::QueuedConnection, Q_ARG(QString, sid),
                              Q_ARG(QString, rel), Q_ARG(QString, path), Q_ARG(bool, false));
    QMetaObject::invokeMethod(worker, "beginDownload", Qt::QueuedConnection, Q_ARG(QString, sid),
                              Q_ARG(QString, rel), Q_ARG(QString, fid), Q_ARG(qint64, total),
                              Q_ARG(QString, QStringLiteral("big.bin")), Q_ARG(QString, QString()),
                              Q_ARG(qint64, 0));
    post();
    loop.exec();
    WorkerRun run;
    run.wall = t.nsecsElapsed() / 1e9;
    run.posting = posting;
    QMetaObject::invokeMethod(
        worker, [&run] { run.workerCpu = threadCpuSeconds(); }, Qt::BlockingQueuedConnection);

    worker->deleteLater(); // posted now, so the thread's end runs it even after the quit
    thread.quit();
    thread.wait();
    if (failed || acked != total || progressed != total)
        run.wall = -1;
    return run;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const qint64 mib = args.size() > 1 ? args[1].toLongLong() : 256;
    const int chunkSize = args.size() > 2 ? args[2].toInt() : 8192;
    const int runs = args.size() > 3 ? args[3].toInt() : 5;
    QTemporaryDir tmp(args.size() > 4 ? args[4] + "/bench-worker-XXXXXX" : QString());
    if (!tmp.isValid() || mib < 1 || chunkSize < 1 || runs < 1) {
        std::fprintf(stderr, "usage: bench_worker [MiB] [chunk] [runs] [dir]\n");
        return 1;
    }
    const qint64 total = mib * 1024 * 1024;
    const std::vector<QByteArray> chunks = makeChunks(chunkSize);

    std::vector<double> plain;
    std::vector<double> wall[2], posting[2], cpu[2];
    for (int r = 0; r < runs; ++r) {
        const QString a = tmp.filePath(QStringLiteral("plain.bin"));
        const QString b = tmp.filePath(QStringLiteral("worker.bin"));
        const double p = plainLoop(a, total, chunks);
        QFile::remove(a);
        if (p <= 0) {
            std::fprintf(stderr, "run %d failed\n", r);
            return 1;
        }
        plain.push_back(p);
        for (int cached = 0; cached < 2; ++cached) {
            const WorkerRun w = throughWorker(b, total, chunks, cached ? Drive::Windowed : Drive::AllAtOnce);
            QFile::remove(b);
            if (w.wall <= 0) {
                std::fprintf(stderr, "run %d failed\n", r);
                return 1;
            }
            wall[cached].push_back(w.wall);
            posting[cached].push_back(w.posting);
            cpu[cached].push_back(w.workerCpu);
        }
    }
    const double mb = double(total) / 1e6;
    const double plainMBs = mb / median(plain);
    std::printf("%lld MiB in %d-byte chunks, median of %d runs, folder %s\n", static_cast<long long>(mib),
                chunkSize, runs, qPrintable(QDir::toNativeSeparators(tmp.path())));
    std::printf("  plain QFile append loop            %8.1f MB/s  (%.0f ms)\n", plainMBs,
                median(plain) * 1e3);
    const char* label[2] = {"worker, all chunks queued at once", "worker, 256 KiB window like sender"};
    for (int c = 0; c < 2; ++c) {
        const double w = mb / median(wall[c]);
        std::printf("  %-34s %8.1f MB/s  ratio %.2f   (caller queueing %.0f ms, worker thread CPU %.0f ms)\n",
                    label[c], w, w / plainMBs, median(posting[c]) * 1e3, median(cpu[c]) * 1e3);
    }
    return 0;
}
