// The file plane's frames as the file exchange sees them: one frame sent (one datagram
// on a direct session, a "VLF1" message through the relay), the acknowledgements and meta
// objects, and the routing of what arrives (already opened by the engine) to serving,
// downloads and range fetches.

#include "transfer/FileExchange.h"

#include "api/JsonUtil.h"
#include "transfer/FilePlaneFrames.h"
#include "transfer/FileTransferWorker.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

#include <limits>
#include <utility>

namespace {

// Download chunks read in one pass of the intake are handed to the worker in batches of
// about this many bytes, not only when the pass ends: the worker writes (and the sender
// sees acknowledged) the first part of a window while the rest is still being read.
constexpr qint64 kHandOffBytes = 65536;

} // namespace

FileExchange::FileExchange(FileExchangeHost& h, QObject* parent) : QObject(parent), host(h) {}

FileExchange::~FileExchange()
{
    removeAllUploads();
}

FileExchangeSession::~FileExchangeSession()
{
    // clearSession normally empties this first; never leak what is left.
    qDeleteAll(rangeJobs);
}

void FileExchange::deliverRangeCallback(const RangeCallback& cb, bool ok, const QByteArray& data,
                                        qint64 total, const QString& error)
{
    if (!cb)
        return;
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return;
    QMetaObject::invokeMethod(
        app, [cb, ok, data, total, error] { cb(ok, data, total, error); }, Qt::QueuedConnection);
}

// ---------------------------------------------------------------------------------------
// Sending

bool FileExchange::sendFilePlane(FileExchangeSession* s, unsigned char kind, const QByteArray& plain)
{
    fpFrameScratch.resize(0);
    if (!host.appendSealedFrame(s, kind, plain, fpFrameScratch))
        return false;
    if (host.isRelayedSession(s))
        return host.relayFrames(s, fpFrameScratch);
    if (host.peerAddressOf(s).isNull() || host.peerPortOf(s) == 0)
        return false;
    return host.writeFrameDatagrams(s, kind, fpFrameScratch, 1, int(fpFrameScratch.size())) == 1;
}

bool FileExchange::sendFilePlaneAck(FileExchangeSession* s, const QString& fileId, qint64 ackOffset,
                                    bool done)
{
    // A file ID that cannot be framed goes out as an empty plain, which the peer drops.
    const QByteArray plain = FilePlane::encodeAck(fileId, ackOffset, done);
    const bool ok = sendFilePlane(s, FilePlane::KindAck, plain);
    // Acks are what keep the sender's window open: on a datagram path a lost one would
    // stall it until the watchdog, so each goes out twice.
    if (ok && s && !host.isRelayedSession(s))
        sendFilePlane(s, FilePlane::KindAck, plain);
    return ok;
}

bool FileExchange::sendFilePlaneMeta(FileExchangeSession* s, const QJsonObject& meta)
{
    return sendFilePlane(s, FilePlane::KindMeta, JsonUtil::toBytes(meta));
}

// ---------------------------------------------------------------------------------------
// Receiving

bool FileExchange::onFrame(FileExchangeSession* s, unsigned char kind, QByteArray plain, bool intake)
{
    bool dispatchedChunk = false;
    // Frames of the datagram intake are batched until its pass ends. Relayed frames come
    // one per message, many messages to one answer of the signal poll: their chunks are
    // batched until that answer has been handled, so the worker asks for one
    // acknowledgement (one more forward through the server) per answer, not per chunk.
    struct FlushLater
    {
        FileExchange* e;
        bool intake;
        ~FlushLater()
        {
            if (intake || e->chunkBatch.isEmpty() || e->chunkFlushPosted)
                return;
            e->chunkFlushPosted = true;
            QPointer<FileExchange> self(e);
            QMetaObject::invokeMethod(
                e,
                [self] {
                    if (!self)
                        return;
                    self->chunkFlushPosted = false;
                    self->flushChunkBatch();
                },
                Qt::QueuedConnection);
        }
    } flush{this, intake};
    guarded("file plane", [&] {
        switch (kind) {
        case FilePlane::KindChunk: {
            FilePlane::Chunk c;
            if (!FilePlane::takeChunk(plain, &c, &fpRxFileIds))
                return;
            onFileChunkBin(s, c.fileId, c.offset, c.last, c.data);
            dispatchedChunk = true;
            return;
        }
        case FilePlane::KindAck: {
            FilePlane::Ack a;
            if (FilePlane::decodeAck(plain, &a))
                onFileAckValues(s, a.fileId, a.offset, a.done);
            return;
        }
        case FilePlane::KindMeta:
            flushChunkBatch(); // what it leads to reaches the worker after the chunks before it
            onFileMeta(s, FilePlane::decodeMeta(plain));
            return;
        default:
            return;
        }
    });
    return dispatchedChunk;
}

void FileExchange::onFileMeta(FileExchangeSession* s, const QJsonObject& meta)
{
    if (!s || host.isShuttingDown())
        return;
    const QString op = meta.value(QLatin1String("op")).toString();
    if (op == QLatin1String("CANCEL")) {
        onPeerCancel(s, meta);
        return;
    }
    if (op == QLatin1String("REQ")) {
        serveFileMeta(s, meta);
        return;
    }

    // An answer: to a range fetch (exact key first), to a running download, or to the
    // oldest range fetch of that path still waiting for its answer.
    const QString relPath = meta.value(QLatin1String("relPath")).toString();
    const bool hasOffset = meta.contains(QLatin1String("offset"));
    const qint64 offset = hasOffset ? JsonUtil::toInt64(meta.value(QLatin1String("offset")), 0) : -1;
    if (meta.contains(QLatin1String("length"))) {
        const qint64 length = JsonUtil::toInt64(meta.value(QLatin1String("length")), 0);
        if (offset >= 0 && length >= 0) {
            const QString key = QStringLiteral("%1|%2|%3").arg(relPath).arg(offset).arg(length);
            if (RangeJob* job = s->rangeJobs.value(key, nullptr)) {
                onRangeResponse(s, job, meta);
                return;
            }
        }
    }
    if (s->activeDownloads.contains(relPath)) {
        onDownloadResponse(s, meta);
        return;
    }
    for (RangeJob* job : std::as_const(s->rangeJobs)) {
        if (job && job->relPath == relPath && job->fileId.isEmpty()) {
            onRangeResponse(s, job, meta);
            return;
        }
    }
}

void FileExchange::onFileChunkBin(FileExchangeSession* s, const QString& fileId, qint64 offset, bool last,
                                  const QByteArray& data)
{
    if (!s)
        return;
    if (RangeJob* job = s->rangeJobsByFileId.value(fileId, nullptr)) {
        onRangeChunk(s, job, offset, last, data);
        return;
    }
    if (!s->finishedRanges.isEmpty() && answerChunkOfFinishedRange(s, fileId))
        return;
    const qint64 now = host.clockMs();
    for (auto it = s->activeDownloads.begin(); it != s->activeDownloads.end(); ++it)
        it.value() = now;
    if (!host.transferWorker()) {
        // Nobody can store it: acknowledge it as taken so the sender does not resend it
        // forever; the download itself ends by its receive time-out.
        sendFilePlaneAck(s, fileId, FilePlane::saturatingAdd(offset, data.size()), last);
        return;
    }
    if (chunkBatch.isEmpty())
        chunkBatch.reserve(int(kHandOffBytes / FilePlane::kMaxChunk) + 1); // the list goes to the worker
    chunkBatch.append(FileTransferWorker::IncomingChunk{host.sessionSid(s), fileId, offset, last, data});
    chunkBatchBytes += data.size();
    if (chunkBatchBytes >= kHandOffBytes)
        flushChunkBatch();
}

void FileExchange::flushChunkBatch()
{
    if (chunkBatch.isEmpty())
        return;
    QList<FileTransferWorker::IncomingChunk> batch = std::exchange(chunkBatch, {});
    chunkBatchBytes = 0;
    // One queued call per batch instead of one per chunk: the same calls in the same order
    // on the worker's thread, at a fraction of the cost.
    if (FileTransferWorker* w = host.transferWorker())
        w->handOffChunks(std::move(batch));
}

void FileExchange::onFileChunk(FileExchangeSession* s, const QJsonObject& msg)
{
    if (!s)
        return;
    const QString fileId = msg.value(QLatin1String("fileId")).toString();
    const QByteArray data = QByteArray::fromBase64(msg.value(QLatin1String("data")).toString().toLatin1());
    const qint64 offset = JsonUtil::toInt64(msg.value(QLatin1String("offset")), 0);
    if (offset < 0 || offset > std::numeric_limits<qint64>::max() - data.size())
        return;
    onFileChunkBin(s, fileId, offset, msg.value(QLatin1String("last")).toBool(false), data);
}

void FileExchange::onWorkerSendAck(const QString& sid, const QString& fileId, qint64 ackOffset, bool done)
{
    if (host.isShuttingDown() || sid.isEmpty())
        return;
    // Sent at once: the worker asks for one acknowledgement per batch it has written, and
    // the sender's window moves only with it.
    if (FileExchangeSession* s = host.sessionForSid(sid))
        sendFilePlaneAck(s, fileId, ackOffset, done);
}

// ---------------------------------------------------------------------------------------
// Session life

void FileExchange::sessionKeyed(FileExchangeSession* s)
{
    if (!s)
        return;
    if (FileTransferWorker* w = host.transferWorker()) {
        QMetaObject::invokeMethod(w, "setSessionChunkPrefer", Qt::QueuedConnection,
                                  Q_ARG(QString, host.sessionSid(s)), Q_ARG(int, s->chunkPrefer));
    }
}

void FileExchange::offerChatFile(FileExchangeSession* s, const QString& chatPath, const QString& localPath)
{
    if (!s)
        return;
    s->chatFiles.insert(chatPath, localPath);
    offeredChatFiles[host.peerDeviceOf(s)].insert(chatPath, localPath);
}

void FileExchange::clearSession(FileExchangeSession* s)
{
    if (!s)
        return;
    const QString sid = host.sessionSid(s);
    // Chunks already read reach the worker before it is told the session ended.
    flushChunkBatch();
    FileTransferWorker* w = host.transferWorker();
    if (w && !sid.isEmpty()) {
        QMetaObject::invokeMethod(w, "pauseSession", Qt::QueuedConnection, Q_ARG(QString, sid),
                                  Q_ARG(QString, host.peerDeviceOf(s)));
    }
    s->activeDownloads.clear();

    const QList<RangeJob*> jobs = s->rangeJobs.values();
    s->rangeJobs.clear();
    s->rangeJobsByFileId.clear();
    for (RangeJob* job : jobs) {
        const RangeCallback cb = job->callback;
        delete job;
        if (cb)
            deliverRangeCallback(cb, false, QByteArray(), 0, QStringLiteral("session reset"));
    }

    s->chatFiles.clear();
    s->finishedRanges.clear();
    s->chunkPrefer = 8192;

    if (!sid.isEmpty()) {
        const QString prefix = sid + QLatin1Char('\n');
        const QStringList keys = netUploads.keys();
        for (const QString& key : keys) {
            if (key.startsWith(prefix))
                removeNetUpload(key);
        }
    }
    w = host.transferWorker();
    if (w && !sid.isEmpty()) {
        QMetaObject::invokeMethod(w, "setSessionChunkPrefer", Qt::QueuedConnection, Q_ARG(QString, sid),
                                  Q_ARG(int, 8192));
    }
}

void FileExchange::expireIdleDownloads(qint64 now, qint64 idleMs)
{
    const QList<FileExchangeSession*> sessions = host.fileSessions();
    for (FileExchangeSession* s : sessions) {
        if (!host.isKeyed(s))
            continue;
        QStringList idle;
        for (auto it = s->activeDownloads.cbegin(); it != s->activeDownloads.cend(); ++it) {
            if (now - it.value() > idleMs)
                idle << it.key();
        }
        for (const QString& relPath : std::as_const(idle)) {
            s->activeDownloads.remove(relPath);
            if (FileTransferWorker* w = host.transferWorker()) {
                QMetaObject::invokeMethod(w, "cancelDownload", Qt::QueuedConnection,
                                          Q_ARG(QString, host.sessionSid(s)), Q_ARG(QString, relPath));
            }
            host.reportDownloadFailed(relPath, QStringLiteral("接收超时，请让对方重新发送"));
        }
    }
}

void FileExchange::removeAllUploads()
{
    const QStringList keys = netUploads.keys();
    for (const QString& key : keys)
        removeNetUpload(key);
}
