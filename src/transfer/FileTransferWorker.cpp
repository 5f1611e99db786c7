#include "transfer/FileTransferWorker.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>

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
    QString name;
    if (base.isEmpty() || fi.suffix().isEmpty())
        name = fi.fileName() + counter;
    else
        name = base + counter + QLatin1Char('.') + fi.suffix();
    return QDir(fi.path()).filePath(name);
}

std::unique_ptr<DownloadFile> FileTransferWorker::makeFile() const
{
    return fileFactory ? fileFactory() : std::make_unique<DownloadFile>();
}

FileTransferWorker::DownloadJob* FileTransferWorker::downloadByFileId(const QString& sessionId,
                                                                      const QString& fileId) const
{
    DownloadJob* job = downloadsByFileId.value(chunkKey(sessionId, fileId));
    return job && job->sessionId == sessionId ? job : nullptr;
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
        path = QStringLiteral("downloads/") + name;
    }
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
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
    if (downloadsByRel.contains(key))
        return; // a second answer for a running download starts nothing
    const QString streamKey = chunkKey(sessionId, fileId);
    if (downloadsByFileId.contains(streamKey)) {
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
    job->received = received;
    job->file = std::move(file);
    downloadsByFileId.insert(streamKey, job);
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

bool FileTransferWorker::writeAll(DownloadJob* job, const char* data, qint64 len)
{
    const qint64 n = job->file->write(data, len);
    if (n > 0)
        job->received += n;
    return n == len;
}

bool FileTransferWorker::appendDownloadContiguous(DownloadJob* job, const QByteArray& data)
{
    if (!data.isEmpty() && !writeAll(job, data.constData(), data.size()))
        return false;
    // Held chunks that the write reached. One that now lies wholly below the contiguous
    // offset is stale (the sender re-cut its chunks) and is dropped rather than left to
    // eat the budget; one that straddles it contributes its tail.
    auto it = job->pendingChunks.begin();
    while (it != job->pendingChunks.end() && it->first <= job->received) {
        const qint64 off = it->first;
        const QByteArray chunk = std::move(it->second);
        it = job->pendingChunks.erase(it);
        job->pendingBytes = std::max<qint64>(0, job->pendingBytes - chunk.size());
        const qint64 skip = job->received - off;
        if (skip >= chunk.size())
            continue;
        if (!writeAll(job, chunk.constData() + skip, chunk.size() - skip))
            return false;
    }
    return true;
}

FileTransferWorker::ChunkResult FileTransferWorker::writeDownloadChunk(const QString& sessionId,
                                                                       const QString& fileId, qint64 offset,
                                                                       bool last, const QByteArray& data)
{
    QMutexLocker lock(&mutex);
    DownloadJob* job = downloadByFileId(sessionId, fileId);
    const qint64 len = data.size();

    if (!job) {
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

    auto ackGap = [&](ChunkResult result) {
        const qint64 received = job->received;
        lock.unlock();
        Q_EMIT requestSendAck(sessionId, fileId, received, false);
        return result;
    };

    // Offsets come off the wire as unsigned 64-bit values.
    if (offset < 0 || offset > std::numeric_limits<qint64>::max() - len)
        return ackGap(ChunkResult::DroppedBeyondSize);
    if (last && job->knownEnd < offset + len)
        job->knownEnd = offset + len;
    if (offset + len <= job->received && !(len == 0 && offset == job->received))
        return ackGap(ChunkResult::Repeated);

    // Bytes at or after the announced size belong to no file the peer offered.
    QByteArray body = data;
    if (job->size >= 1) {
        if (offset >= job->size)
            return ackGap(ChunkResult::DroppedBeyondSize);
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
        return ackGap(result);
    }

    const QString relPath = job->relPath;
    if (!appendDownloadContiguous(job, body)) {
        // Not acknowledged: the sender must not take the chunk for stored.
        removeDownload(job);
        lock.unlock();
        Q_EMIT downloadFailed(relPath, kWriteFail);
        return ChunkResult::Failed;
    }
    const bool done =
        job->size >= 1 ? job->received >= job->size : job->knownEnd >= 0 && job->received >= job->knownEnd;
    if (done && !job->file->close()) {
        // A close error can lose what the writes handed over; such a file is not done.
        removeDownload(job);
        lock.unlock();
        Q_EMIT downloadFailed(relPath, kCloseFail);
        return ChunkResult::Failed;
    }
    const qint64 received = job->received;
    const qint64 total = job->size;
    lock.unlock();
    Q_EMIT requestSendAck(sessionId, fileId, received, done);
    Q_EMIT downloadProgress(relPath, received, total);
    if (done) {
        lock.relock();
        if (DownloadJob* again = downloadByFileId(sessionId, fileId))
            finishDownload(again, lock);
    }
    return ChunkResult::Written;
}

void FileTransferWorker::removeDownload(DownloadJob* job)
{
    const QString relKey = downloadKey(job->sessionId, job->relPath);
    if (downloadsByRel.value(relKey) == job)
        downloadsByRel.remove(relKey);
    const QString streamKey = chunkKey(job->sessionId, job->fileId);
    if (downloadsByFileId.value(streamKey) == job)
        downloadsByFileId.remove(streamKey);
    if (job->file && job->file->isOpen())
        job->file->close();
    delete job;
}

// Called with the lock held; releases it before reporting. The file is already closed.
void FileTransferWorker::finishDownload(DownloadJob* job, QMutexLocker<QMutex>& lock)
{
    const QString relPath = job->relPath;
    const QString localPath = job->localPath;
    const bool openAfter = job->openAfter;
    removeDownload(job);
    lock.unlock();
    Q_EMIT downloadFinished(relPath, localPath, openAfter);
}

// --- ending downloads ------------------------------------------------------------------

void FileTransferWorker::cancelDownload(const QString& sessionId, const QString& relPath)
{
    QMutexLocker lock(&mutex);
    const QString key = downloadKey(sessionId, relPath);
    pendingDownloads.remove(key);
    DownloadJob* job = downloadsByRel.value(key);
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
        job->file->close();
        rememberPartial(job->localPath);
        kept.append(Kept{job->relPath, job->received, job->size, job->localPath, job->openAfter});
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
    lock.unlock();
    for (const Kept& k : kept)
        Q_EMIT downloadPaused(deviceId, k.relPath, k.received, k.total, k.outPath, k.openAfter);
}

// --- upload half (the engine serves files itself) --------------------------------------

void FileTransferWorker::setSessionChunkPrefer(const QString&, int) {}

void FileTransferWorker::onUploadAck(const QString&, const QString&, qint64, bool) {}

void FileTransferWorker::onChunkSendResult(const QString&, const QString&, bool, int, int) {}
