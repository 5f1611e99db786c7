#include "transfer/FileTransferWorker.h"

#include "app/DownloadFolder.h"
#include "transfer/FileNameFit.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>

#include <cstring>
#include <limits>

namespace {

const QString kWriteFail = QStringLiteral("write fail");
const QString kCloseFail = QStringLiteral("close fail");

// A partial file left behind by a paused download, as it was when the download stopped.
// Only such a file is ever written into again; anything else at a target path is the
// user's and stays untouched.
struct KeptPartial
{
    qint64 size = -1;
    qint64 mtimeMs = 0;
};

// Guarded by FileTransferWorker::mutex. Lives as long as the process, like the engine's
// table of paused downloads that refers to these files.
QHash<QString, KeptPartial>& keptPartials()
{
    static QHash<QString, KeptPartial> table;
    return table;
}

KeptPartial statPartial(const QString& path)
{
    const QFileInfo fi(path);
    KeptPartial p;
    if (fi.isFile() && !fi.isSymLink()) {
        p.size = fi.size();
        p.mtimeMs = fi.lastModified().toMSecsSinceEpoch();
    }
    return p;
}

QString lastComponent(const QString& text)
{
    const qsizetype cut = std::max(text.lastIndexOf(QLatin1Char('/')), text.lastIndexOf(QLatin1Char('\\')));
    return text.mid(cut + 1);
}

bool isUsableName(const QString& name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..");
}

} // namespace

QMutex FileTransferWorker::mutex;

FileTransferWorker::FileTransferWorker(QObject* parent) : QObject(parent) {}

FileTransferWorker::~FileTransferWorker()
{
    QMutexLocker lock(&mutex);
    qDeleteAll(downloadsByRel);
    downloadsByRel.clear();
    downloadsByFileId.clear();
    pendingDownloads.clear();
    earlyChunks.clear();
}

void FileTransferWorker::setFileFactory(DownloadFileFactory factory)
{
    QMutexLocker lock(&mutex);
    fileFactory = std::move(factory);
}

QString FileTransferWorker::chunkKey(const QString& sessionId, const QString& fileId)
{
    return sessionId + QLatin1Char('\n') + fileId;
}

QString FileTransferWorker::downloadKey(const QString& sessionId, const QString& relPath)
{
    return sessionId + QLatin1Char('\n') + relPath;
}

QString FileTransferWorker::numberedName(const QString& path, int n)
{
    const QFileInfo fi(path);
    const QString base = fi.completeBaseName();
    const QString counter = QStringLiteral(" (%1)").arg(n);
    // A name that fits as it is may not fit with the counter: the counter costs the stem
    // its last characters, so that the numbered name can still be made.
    const auto fit = [&](const QString& stem, const QString& tail) -> QString {
        const qsizetype room = FileNameFit::kMaxNameBytes - tail.toUtf8().size();
        return (stem.toUtf8().size() <= room ? stem : FileNameFit::headWithin(stem, room)) + tail;
    };
    QString name;
    if (base.isEmpty() || fi.suffix().isEmpty())
        name = fit(fi.fileName(), counter);
    else
        name = fit(base, counter + QLatin1Char('.') + fi.suffix());
    return QDir(fi.path()).filePath(name);
}

std::unique_ptr<DownloadFile> FileTransferWorker::makeFile() const
{
    return fileFactory ? fileFactory() : std::make_unique<DownloadFile>();
}

FileTransferWorker::DownloadJob* FileTransferWorker::downloadByFileId(const QString& sessionId,
                                                                      const QString& fileId) const
{
    for (auto it = downloadsByFileId.constFind(fileId); it != downloadsByFileId.cend() && it.key() == fileId;
         ++it) {
        if (it.value()->sessionId == sessionId)
            return it.value();
    }
    return nullptr;
}

FileTransferWorker::DownloadJob* FileTransferWorker::downloadByRel(const QString& sessionId,
                                                                   const QString& relPath) const
{
    return downloadsByRel.value(downloadKey(sessionId, relPath));
}

void FileTransferWorker::rememberPartial(const QString& path)
{
    const KeptPartial p = statPartial(path);
    if (p.size >= 0)
        keptPartials().insert(path, p);
}

bool FileTransferWorker::takePartial(const QString& path)
{
    const auto it = keptPartials().constFind(path);
    if (it == keptPartials().cend())
        return false;
    const KeptPartial kept = *it;
    keptPartials().erase(it);
    const KeptPartial now = statPartial(path);
    return now.size >= 0 && now.size == kept.size && now.mtimeMs == kept.mtimeMs;
}

// --- registration and begin ------------------------------------------------------------

void FileTransferWorker::registerDownloadPending(const QString& sessionId, const QString& relPath,
                                                 const QString& outPath, bool openAfter)
{
    QMutexLocker lock(&mutex);
    pendingDownloads.insert(downloadKey(sessionId, relPath),
                            PendingDownload{sessionId, relPath, outPath, openAfter});
}

QString FileTransferWorker::outputPathFor(const PendingDownload& reg, const QString& relPath,
                                          const QString& fileName, const QString& outPathHint)
{
    QString path = reg.outPath;
    if (path.isEmpty())
        path = outPathHint;
    if (path.isEmpty()) {
        // The peer's name is used as one path component only.
        QString name = lastComponent(fileName);
        if (!isUsableName(name))
            name = lastComponent(relPath);
        if (!isUsableName(name))
            name = QStringLiteral("download");
        path = QDir(resolveDownloadDir(QString())).filePath(name);
    }
    return FileNameFit::fitLastComponent(QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
}

std::unique_ptr<DownloadFile> FileTransferWorker::openOutput(QString& path, qint64 resumeAt, qint64& received,
                                                             QString& error)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    const bool ours = takePartial(path);
    std::unique_ptr<DownloadFile> f = makeFile();
    received = 0;

    if (resumeAt > 0) {
        // The peer sends from resumeAt on, so the bytes before it must already be in a
        // partial file of ours; a stale or foreign file would be cut and corrupted.
        if (!ours) {
            error = QStringLiteral("no partial file to resume: ") + path;
            return nullptr;
        }
        if (!f->openExisting(path)) {
            error = QStringLiteral("cannot open output file: ") + path;
            return nullptr;
        }
        const qint64 length = f->size();
        if (resumeAt > length) {
            // Nothing would ever fill the gap: the sender starts at resumeAt.
            f->close();
            error = QStringLiteral("resume offset beyond partial file: ") + path;
            return nullptr;
        }
        if (!f->resize(resumeAt) || !f->seek(resumeAt)) {
            f->close();
            error = QStringLiteral("cannot open output file: ") + path;
            return nullptr;
        }
        received = resumeAt;
        return f;
    }

    if (ours) {
        // Our own partial, restarted from the beginning: reuse it instead of leaving it
        // behind beside a fresh copy.
        if (f->openExisting(path) && f->resize(0) && f->seek(0))
            return f;
        f->close();
        error = QStringLiteral("cannot open output file: ") + path;
        return nullptr;
    }

    for (int n = 0; n <= kMaxNameCounter; ++n) {
        const QString candidate = n == 0 ? path : numberedName(path, n);
        if (f->createNew(candidate)) {
            path = candidate;
            return f;
        }
        const QFileInfo there(candidate);
        if (!there.exists() && !there.isSymLink()) {
            error = QStringLiteral("cannot open output file: ") + candidate;
            return nullptr;
        }
        f = makeFile();
    }
    error = QStringLiteral("cannot open output file: ") + path;
    return nullptr;
}

void FileTransferWorker::beginDownload(const QString& sessionId, const QString& relPath,
                                       const QString& fileId, qint64 size, const QString& fileName,
                                       const QString& outPathHint, qint64 resumeAt)
{
    QMutexLocker lock(&mutex);
    const QString key = downloadKey(sessionId, relPath);
    const PendingDownload reg = pendingDownloads.take(key);
    if (downloadByRel(sessionId, relPath))
        return; // a second answer for a running download starts nothing
    const QString streamKey = chunkKey(sessionId, fileId);
    if (downloadByFileId(sessionId, fileId)) {
        // The file ID already carries another path's download; its chunks cannot be told
        // apart. The running download and its held chunks stay as they are.
        lock.unlock();
        Q_EMIT downloadFailed(relPath, QStringLiteral("file id already in use: ") + fileId);
        return;
    }

    QString path = outputPathFor(reg, relPath, fileName, outPathHint);
    qint64 received = 0;
    QString error;
    std::unique_ptr<DownloadFile> file = openOutput(path, resumeAt, received, error);
    if (!file) {
        dropEarlyList(streamKey);
        lock.unlock();
        Q_EMIT downloadFailed(relPath, error);
        return;
    }

    if (size < 1) {
        // The engine reports an empty or unsized file finished as soon as the answer
        // arrives, and no chunk follows for it. A job left open would only linger until
        // the session ends and then come back as a paused download.
        const bool closed = file->close();
        dropEarlyList(streamKey);
        lock.unlock();
        if (!closed)
            Q_EMIT downloadFailed(relPath, kCloseFail);
        return;
    }

    auto* job = new DownloadJob;
    job->sessionId = sessionId;
    job->relPath = relPath;
    job->localPath = path;
    job->fileId = fileId;
    job->openAfter = reg.openAfter;
    job->size = size;
    job->received = job->stored = received;
    job->file = std::move(file);
    downloadsByFileId.insert(fileId, job);
    downloadsByRel.insert(key, job);
    lock.unlock();
    replayEarlyChunks(sessionId, fileId);
}

void FileTransferWorker::replayEarlyChunks(const QString& sessionId, const QString& fileId)
{
    QMutexLocker lock(&mutex);
    const auto it = earlyChunks.find(chunkKey(sessionId, fileId));
    if (it == earlyChunks.end())
        return;
    const QList<EarlyChunk> chunks = std::move(it->chunks);
    earlyBytesTotal -= it->bytes;
    earlyCountTotal -= int(chunks.size());
    earlyChunks.erase(it);
    lock.unlock();
    for (const EarlyChunk& c : chunks)
        writeDownloadChunk(sessionId, fileId, c.offset, c.last, c.data);
}

void FileTransferWorker::dropEarlyList(const QString& key)
{
    const auto it = earlyChunks.find(key);
    if (it == earlyChunks.end())
        return;
    earlyBytesTotal -= it->bytes;
    earlyCountTotal -= int(it->chunks.size());
    earlyChunks.erase(it);
}

void FileTransferWorker::dropEarlyListsOfSession(const QString& sessionId)
{
    const QString prefix = sessionId + QLatin1Char('\n');
    for (auto it = earlyChunks.begin(); it != earlyChunks.end();) {
        if (it.key().startsWith(prefix)) {
            earlyBytesTotal -= it->bytes;
            earlyCountTotal -= int(it->chunks.size());
            it = earlyChunks.erase(it);
        } else {
            ++it;
        }
    }
}

// --- chunks ----------------------------------------------------------------------------

void FileTransferWorker::gather(DownloadJob* job, const QByteArray& data)
{
    if (data.isEmpty())
        return;
    job->unwritten.append(data);
    job->unwrittenBytes += data.size();
    job->received += data.size();
}

bool FileTransferWorker::writeOut(DownloadJob* job)
{
    if (job->unwritten.isEmpty())
        return true;
    qint64 n;
    if (job->unwritten.size() == 1) {
        n = job->file->write(job->unwritten.first().constData(), job->unwrittenBytes);
    } else {
        // One buffer for the worker's life: freeing a fresh 64 KiB block per batch makes
        // the allocator consolidate on every batch, which costs more than the write.
        if (qint64(batchBuffer.size()) < job->unwrittenBytes)
            batchBuffer.resize(size_t(job->unwrittenBytes));
        char* at = batchBuffer.data();
        for (const QByteArray& b : std::as_const(job->unwritten)) {
            std::memcpy(at, b.constData(), size_t(b.size()));
            at += b.size();
        }
        n = job->file->write(batchBuffer.data(), job->unwrittenBytes);
    }
    const bool ok = n == job->unwrittenBytes;
    if (n > 0)
        job->stored += n;
    job->unwritten.clear();
    job->unwrittenBytes = 0;
    job->received = job->stored;
    return ok;
}

FileTransferWorker::Append FileTransferWorker::appendDownloadContiguous(DownloadJob* job,
                                                                        const QByteArray& data)
{
    gather(job, data);
    // Held chunks that the new data reached. One that now lies wholly below the
    // contiguous offset is stale (the sender re-cut its chunks) and is dropped rather than
    // left to eat the budget; one that straddles it contributes its tail.
    auto it = job->pendingChunks.begin();
    while (it != job->pendingChunks.end() && it->first <= job->received) {
        const qint64 off = it->first;
        const QByteArray chunk = std::move(it->second);
        it = job->pendingChunks.erase(it);
        job->pendingBytes = std::max<qint64>(0, job->pendingBytes - chunk.size());
        const qint64 skip = job->received - off;
        if (skip < chunk.size())
            gather(job, skip == 0 ? chunk : chunk.mid(skip));
    }
    if (job->unwrittenBytes < kWriteBatchBytes)
        return Append::Gathered;
    return writeOut(job) ? Append::Wrote : Append::Failed;
}

void FileTransferWorker::oweReport(DownloadJob* job, bool progress)
{
    if (!job->ackOwed)
        owedReports.append({job->sessionId, job->fileId});
    job->ackOwed = true;
    job->progressOwed = job->progressOwed || progress;
    if (!flushQueued && !inBatch) {
        // Runs once the chunks queued behind this one have been handled.
        flushQueued = true;
        QMetaObject::invokeMethod(this, &FileTransferWorker::flushReports, Qt::QueuedConnection);
    }
}

void FileTransferWorker::handOffChunks(QList<IncomingChunk> batch)
{
    if (batch.isEmpty())
        return;
    queuedBatches.fetch_add(1);
    QMetaObject::invokeMethod(
        this, [this, b = std::move(batch)] { writeDownloadChunks(b); }, Qt::QueuedConnection);
}

void FileTransferWorker::writeDownloadChunks(const QList<IncomingChunk>& batch)
{
    queuedBatches.fetch_sub(1);
    inBatch = true;
    for (const IncomingChunk& c : batch)
        writeDownloadChunk(c.sessionId, c.fileId, c.offset, c.last, c.data);
    inBatch = false;
    if (owedReports.isEmpty())
        return;
    // Another batch already waits: gather on into it (a full kWriteBatchBytes is written
    // and acknowledged as soon as it is reached). Otherwise the sender may be waiting for
    // these bytes to be acknowledged, and nothing else would make that happen sooner.
    if (queuedBatches.load() > 0) {
        if (!flushQueued) {
            flushQueued = true;
            QMetaObject::invokeMethod(this, &FileTransferWorker::flushReports, Qt::QueuedConnection);
        }
        return;
    }
    flushReports();
}

void FileTransferWorker::flushReports()
{
    struct Report
    {
        QString sessionId, fileId, relPath;
        qint64 offset, total;
        bool progress;
        bool failed;
    };
    QList<Report> reports;
    QMutexLocker lock(&mutex);
    flushQueued = false;
    const QList<std::pair<QString, QString>> owed = std::exchange(owedReports, {});
    for (const auto& [sessionId, fileId] : owed) {
        DownloadJob* job = downloadByFileId(sessionId, fileId);
        if (!job || !job->ackOwed)
            continue; // ended meanwhile: its end was reported instead
        job->ackOwed = false;
        const bool progress = std::exchange(job->progressOwed, false);
        if (!writeOut(job)) {
            reports.append({job->sessionId, job->fileId, job->relPath, 0, 0, false, true});
            removeDownload(job);
            continue;
        }
        reports.append({job->sessionId, job->fileId, job->relPath, job->stored, job->size, progress, false});
    }
    lock.unlock();
    for (const Report& r : reports) {
        if (r.failed) {
            Q_EMIT downloadFailed(r.relPath, kWriteFail);
            continue;
        }
        Q_EMIT requestSendAck(r.sessionId, r.fileId, r.offset, false);
        if (r.progress)
            Q_EMIT downloadProgress(r.relPath, r.offset, r.total);
    }
}

FileTransferWorker::ChunkResult FileTransferWorker::writeDownloadChunk(const QString& sessionId,
                                                                       const QString& fileId, qint64 offset,
                                                                       bool last, const QByteArray& data)
{
    QMutexLocker lock(&mutex);
    DownloadJob* job = downloadByFileId(sessionId, fileId);
    const qint64 len = data.size();

    if (!job) {
        bool again = false;
        qint64 stored = 0;
        if (finishedDownloads.lateChunk(chunkKey(sessionId, fileId), &again, &stored)) {
            lock.unlock();
            if (again)
                Q_EMIT requestSendAck(sessionId, fileId, stored, true);
            return ChunkResult::AfterFinish;
        }
        // Held, never acknowledged: once the download runs, the sender resends whatever
        // did not fit from its last acknowledged offset.
        const QString key = chunkKey(sessionId, fileId);
        auto it = earlyChunks.find(key);
        const qint64 streamBytes = it == earlyChunks.end() ? 0 : it->bytes;
        const qsizetype streamCount = it == earlyChunks.end() ? 0 : it->chunks.size();
        if (streamBytes + len > kMaxEarlyBytesPerStream || streamCount >= kMaxEarlyChunksPerStream ||
            earlyBytesTotal + len > kMaxEarlyBytesTotal || earlyCountTotal >= kMaxEarlyChunksTotal)
            return ChunkResult::DroppedHeldFull;
        if (it == earlyChunks.end())
            it = earlyChunks.insert(key, EarlyList{});
        it->chunks.append(EarlyChunk{offset, last, data});
        it->bytes += len;
        earlyBytesTotal += len;
        ++earlyCountTotal;
        return ChunkResult::Held;
    }

    // Every chunk of a running download is answered with the contiguous offset, so the
    // sender learns where a gap is.
    auto answer = [&](ChunkResult result, bool inOrder = false) {
        oweReport(job, inOrder);
        return result;
    };

    // Offsets come off the wire as unsigned 64-bit values.
    if (offset < 0 || offset > std::numeric_limits<qint64>::max() - len)
        return answer(ChunkResult::DroppedBeyondSize);
    if (last && job->knownEnd < offset + len)
        job->knownEnd = offset + len;
    if (offset + len <= job->received && !(len == 0 && offset == job->received))
        return answer(ChunkResult::Repeated);

    // Bytes at or after the announced size belong to no file the peer offered.
    QByteArray body = data;
    if (job->size >= 1) {
        if (offset >= job->size)
            return answer(ChunkResult::DroppedBeyondSize);
        if (offset + len > job->size)
            body.truncate(job->size - offset);
    }
    // A chunk that starts below the contiguous offset but reaches past it (the sender
    // re-cut its chunks after a rewind) carries new bytes in its tail.
    if (offset < job->received) {
        body.remove(0, job->received - offset);
        offset = job->received;
    }

    if (offset > job->received) {
        ChunkResult result = ChunkResult::Buffered;
        if (job->pendingChunks.count(offset))
            result = ChunkResult::DroppedDuplicate;
        else if (body.size() + job->pendingBytes > kMaxPendingBytes ||
                 qsizetype(job->pendingChunks.size()) >= kMaxPendingChunks)
            result = ChunkResult::DroppedBufferFull;
        else {
            job->pendingBytes += body.size();
            job->pendingChunks.emplace(offset, body);
        }
        return answer(result);
    }

    const QString relPath = job->relPath;
    const Append appended = appendDownloadContiguous(job, body);
    const bool done =
        appended != Append::Failed &&
        (job->size >= 1 ? job->received >= job->size : job->knownEnd >= 0 && job->received >= job->knownEnd);
    if (appended == Append::Failed || (done && !writeOut(job))) {
        // Not acknowledged: the sender must not take these bytes for stored.
        removeDownload(job);
        lock.unlock();
        Q_EMIT downloadFailed(relPath, kWriteFail);
        return ChunkResult::Failed;
    }
    if (!done && appended == Append::Wrote) {
        // A full batch just went to the file while more chunks wait: acknowledge it now,
        // so the sender's window keeps moving through a long backlog.
        job->ackOwed = job->progressOwed = false;
        const qint64 stored = job->stored;
        const qint64 total = job->size;
        lock.unlock();
        Q_EMIT requestSendAck(sessionId, fileId, stored, false);
        Q_EMIT downloadProgress(relPath, stored, total);
        return ChunkResult::Written;
    }
    if (!done)
        return answer(ChunkResult::Written, true);

    return finishDownload(job, lock) ? ChunkResult::Written : ChunkResult::Failed;
}

// Called with the lock held, once everything is written; releases it before reporting.
bool FileTransferWorker::finishDownload(DownloadJob* job, QMutexLocker<QMutex>& lock)
{
    const QString sessionId = job->sessionId;
    const QString fileId = job->fileId;
    const QString relPath = job->relPath;
    const QString localPath = job->localPath;
    const bool openAfter = job->openAfter;
    const qint64 stored = job->stored;
    const qint64 total = job->size;
    // A close error can lose what the writes handed over; such a file is not done, and
    // its last bytes are not acknowledged.
    const bool closed = job->file->close();
    removeDownload(job);
    if (closed)
        finishedDownloads.remember(chunkKey(sessionId, fileId), stored);
    lock.unlock();
    if (!closed) {
        Q_EMIT downloadFailed(relPath, kCloseFail);
        return false;
    }
    Q_EMIT requestSendAck(sessionId, fileId, stored, true);
    Q_EMIT downloadProgress(relPath, stored, total);
    Q_EMIT downloadFinished(relPath, localPath, openAfter);
    return true;
}

void FileTransferWorker::removeDownload(DownloadJob* job)
{
    const QString relKey = downloadKey(job->sessionId, job->relPath);
    if (downloadsByRel.value(relKey) == job)
        downloadsByRel.remove(relKey);
    for (auto it = downloadsByFileId.find(job->fileId);
         it != downloadsByFileId.end() && it.key() == job->fileId;) {
        if (it.value() == job)
            it = downloadsByFileId.erase(it);
        else
            ++it;
    }
    if (job->file && job->file->isOpen())
        job->file->close();
    delete job;
}

// --- ending downloads ------------------------------------------------------------------

void FileTransferWorker::cancelDownload(const QString& sessionId, const QString& relPath)
{
    QMutexLocker lock(&mutex);
    const QString key = downloadKey(sessionId, relPath);
    pendingDownloads.remove(key);
    DownloadJob* job = downloadByRel(sessionId, relPath);
    if (!job)
        return;
    job->file->close();
    QFile::remove(job->localPath);
    keptPartials().remove(job->localPath);
    removeDownload(job);
    lock.unlock();
    Q_EMIT downloadCancelled(relPath);
}

void FileTransferWorker::cancelSession(const QString& sessionId)
{
    QMutexLocker lock(&mutex);
    QStringList cancelled;
    const QList<DownloadJob*> jobs = downloadsByRel.values();
    for (DownloadJob* job : jobs) {
        if (job->sessionId != sessionId)
            continue;
        cancelled.append(job->relPath);
        writeOut(job); // the partial file stays; let it hold all that was taken
        removeDownload(job);
    }
    const QString prefix = sessionId + QLatin1Char('\n');
    for (auto it = pendingDownloads.begin(); it != pendingDownloads.end();) {
        if (it.key().startsWith(prefix))
            it = pendingDownloads.erase(it);
        else
            ++it;
    }
    dropEarlyListsOfSession(sessionId);
    finishedDownloads.forgetWithPrefix(prefix);
    lock.unlock();
    for (const QString& relPath : cancelled)
        Q_EMIT downloadCancelled(relPath);
}

void FileTransferWorker::pauseSession(const QString& sessionId, const QString& deviceId)
{
    struct Kept
    {
        QString relPath;
        qint64 received;
        qint64 total;
        QString outPath;
        bool openAfter;
    };
    QList<Kept> kept;

    QMutexLocker lock(&mutex);
    const QList<DownloadJob*> jobs = downloadsByRel.values();
    for (DownloadJob* job : jobs) {
        if (job->sessionId != sessionId)
            continue;
        writeOut(job); // on failure stored stays short of received: resume from what is there
        job->file->close();
        rememberPartial(job->localPath);
        kept.append(Kept{job->relPath, job->stored, job->size, job->localPath, job->openAfter});
        removeDownload(job);
    }
    const QString prefix = sessionId + QLatin1Char('\n');
    for (auto it = pendingDownloads.begin(); it != pendingDownloads.end();) {
        if (it.key().startsWith(prefix)) {
            kept.append(Kept{it->relPath, 0, 0, it->outPath, it->openAfter});
            it = pendingDownloads.erase(it);
        } else {
            ++it;
        }
    }
    dropEarlyListsOfSession(sessionId);
    finishedDownloads.forgetWithPrefix(prefix);
    lock.unlock();
    for (const Kept& k : kept)
        Q_EMIT downloadPaused(deviceId, k.relPath, k.received, k.total, k.outPath, k.openAfter);
}

// --- upload half (the engine serves files itself) --------------------------------------

void FileTransferWorker::setSessionChunkPrefer(const QString&, int) {}

void FileTransferWorker::onUploadAck(const QString&, const QString&, qint64, bool) {}

void FileTransferWorker::onChunkSendResult(const QString&, const QString&, bool, int, int) {}
