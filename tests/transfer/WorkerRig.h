#pragma once

// A FileTransferWorker driven the way the engine drives it: on its own thread "P2pFile",
// reached only by queued calls by method name, its signals received queued on the test
// thread. Every call waits until the worker has run it and then delivers the signals it
// emitted, so tests read results without any timing.

#include "transfer/FileTransferWorker.h"

#include <QCoreApplication>
#include <QList>
#include <QMetaEnum>
#include <QThread>

struct WorkerRig
{
    struct Ack
    {
        QString sessionId, fileId;
        qint64 offset;
        bool done;
    };
    struct Finished
    {
        QString relPath, localPath;
        bool openAfter;
    };
    struct Failed
    {
        QString relPath, error;
    };
    struct Paused
    {
        QString deviceId, relPath;
        qint64 received, total;
        QString outPath;
        bool openAfter;
    };
    struct Progress
    {
        QString relPath;
        qint64 received, total;
    };

    QThread thread;
    FileTransferWorker* worker = nullptr;
    QObject receiver; // lives on the test thread
    QList<Ack> acks;
    QList<Progress> progress;
    QList<Finished> finished;
    QList<Failed> failed;
    QStringList cancelled;
    QList<Paused> paused;
    QStringList events; // signal names in arrival order

    explicit WorkerRig(DownloadFileFactory factory = {})
    {
        thread.setObjectName(QStringLiteral("P2pFile"));
        worker = new FileTransferWorker;
        if (factory)
            worker->setFileFactory(std::move(factory));
        worker->moveToThread(&thread);
        using W = FileTransferWorker;
        QObject::connect(
            worker, &W::requestSendAck, &receiver,
            [this](const QString& s, const QString& f, qint64 o, bool d) {
                acks.append({s, f, o, d});
                events << "ack";
            },
            Qt::QueuedConnection);
        QObject::connect(worker, &W::downloadProgress, &receiver,
                         [this](const QString& r, qint64 a, qint64 t) {
                             progress.append({r, a, t});
                             events << "progress";
                         });
        QObject::connect(worker, &W::downloadFinished, &receiver,
                         [this](const QString& r, const QString& p, bool o) {
                             finished.append({r, p, o});
                             events << "finished";
                         });
        QObject::connect(worker, &W::downloadFailed, &receiver, [this](const QString& r, const QString& e) {
            failed.append({r, e});
            events << "failed";
        });
        QObject::connect(worker, &W::downloadCancelled, &receiver, [this](const QString& r) {
            cancelled << r;
            events << "cancelled";
        });
        QObject::connect(
            worker, &W::downloadPaused, &receiver,
            [this](const QString& d, const QString& r, qint64 a, qint64 t, const QString& p, bool o) {
                paused.append({d, r, a, t, p, o});
                events << "paused";
            });
        thread.start();
    }

    ~WorkerRig()
    {
        // As the engine stops its file thread: the worker deletes itself on its thread. The
        // deferred delete is posted at once, which the thread's end still runs; a queued call
        // of deleteLater could be left in the queue by the quit and leak the worker.
        worker->deleteLater();
        thread.quit();
        thread.wait();
    }

    // Waits for the worker to run everything queued so far. Twice: the reports it queues
    // behind the chunks it handled (acknowledgements of gathered data) run in between.
    void drain()
    {
        for (int i = 0; i < 2; ++i)
            QMetaObject::invokeMethod(
                worker, [] {}, Qt::BlockingQueuedConnection);
    }

    // drain(), then delivers the worker's signals here.
    void sync()
    {
        drain();
        QCoreApplication::sendPostedEvents();
    }

    void clear()
    {
        acks.clear();
        progress.clear();
        finished.clear();
        failed.clear();
        cancelled.clear();
        paused.clear();
        events.clear();
    }

    bool reg(const QString& sid, const QString& rel, const QString& out, bool openAfter = false)
    {
        const bool ok = QMetaObject::invokeMethod(worker, "registerDownloadPending", Qt::QueuedConnection,
                                                  Q_ARG(QString, sid), Q_ARG(QString, rel),
                                                  Q_ARG(QString, out), Q_ARG(bool, openAfter));
        sync();
        return ok;
    }

    bool begin(const QString& sid, const QString& rel, const QString& fileId, qint64 size,
               const QString& name = QStringLiteral("file.bin"), qint64 resumeAt = 0)
    {
        const bool ok = QMetaObject::invokeMethod(
            worker, "beginDownload", Qt::QueuedConnection, Q_ARG(QString, sid), Q_ARG(QString, rel),
            Q_ARG(QString, fileId), Q_ARG(qint64, size), Q_ARG(QString, name), Q_ARG(QString, QString()),
            Q_ARG(qint64, resumeAt));
        sync();
        return ok;
    }

    // Queued like the engine's call, without waiting; sync() later.
    bool postChunk(const QString& sid, const QString& fileId, qint64 offset, bool last,
                   const QByteArray& data)
    {
        return QMetaObject::invokeMethod(worker, "writeDownloadChunk", Qt::QueuedConnection,
                                         Q_ARG(QString, sid), Q_ARG(QString, fileId), Q_ARG(qint64, offset),
                                         Q_ARG(bool, last), Q_ARG(QByteArray, data));
    }

    // Runs one chunk on the worker's thread and returns what became of it. Nothing else is
    // queued meanwhile, so it is acknowledged on its own.
    FileTransferWorker::ChunkResult chunk(const QString& sid, const QString& fileId, qint64 offset, bool last,
                                          const QByteArray& data)
    {
        FileTransferWorker::ChunkResult r = FileTransferWorker::ChunkResult::Failed;
        QMetaObject::invokeMethod(worker, "writeDownloadChunk", Qt::BlockingQueuedConnection,
                                  Q_RETURN_ARG(FileTransferWorker::ChunkResult, r), Q_ARG(QString, sid),
                                  Q_ARG(QString, fileId), Q_ARG(qint64, offset), Q_ARG(bool, last),
                                  Q_ARG(QByteArray, data));
        sync();
        return r;
    }

    void cancel(const QString& sid, const QString& rel)
    {
        QMetaObject::invokeMethod(worker, "cancelDownload", Qt::QueuedConnection, Q_ARG(QString, sid),
                                  Q_ARG(QString, rel));
        sync();
    }
    void cancelSession(const QString& sid)
    {
        QMetaObject::invokeMethod(worker, "cancelSession", Qt::QueuedConnection, Q_ARG(QString, sid));
        sync();
    }
    void pauseSession(const QString& sid, const QString& deviceId)
    {
        QMetaObject::invokeMethod(worker, "pauseSession", Qt::QueuedConnection, Q_ARG(QString, sid),
                                  Q_ARG(QString, deviceId));
        sync();
    }

    static QString name(FileTransferWorker::ChunkResult r)
    {
        return QString::fromLatin1(QMetaEnum::fromType<FileTransferWorker::ChunkResult>().valueToKey(int(r)));
    }

    // Deterministic file bytes: the byte at offset i depends on i only, so any slice
    // written at the wrong place shows. Unsigned, since hostile offsets reach 2^63 - 1 and
    // a signed multiply there is undefined; the bytes below that are the same.
    static QByteArray pattern(qint64 offset, qint64 len)
    {
        QByteArray b(len, Qt::Uninitialized);
        for (qint64 i = 0; i < len; ++i)
            b[i] = char((quint64(offset) + quint64(i)) % 251 * 7 % 251);
        return b;
    }
};
