// Byte-range fetches from a peer straight into memory, and size probes. A fetch
// sends a REQ with "offset" and "length", reassembles the chunks in order, acknowledges
// them and completes once on the GUI thread.
//
// What the peer sends is held to the range asked for: bytes past its end are cut off,
// chunks beyond it or without data are not buffered, and the out-of-order buffer is
// bounded in bytes and in chunks. A fetch also ends when the peer says the data ends
// earlier (a shorter RESP length, or the chunk flagged last), and when nothing arrives
// for Timing::rangeIdleMs (a lost REQ or RESP would otherwise hold its key
// forever).

#include "transfer/FileExchange.h"

#include "transfer/FilePlaneFrames.h"

#include <QTimer>

namespace {

constexpr qint64 kMaxPendingBytes = 524288;
constexpr int kMaxPendingChunks = 1024;

} // namespace

void FileExchange::fetchRangeOn(FileExchangeSession* s, const QString& relPath, qint64 offset, qint64 length,
                                const RangeCallback& callback)
{
    if (!host.isFileReady(s)) {
        deliverRangeCallback(callback, false, QByteArray(), 0, QStringLiteral("session not ready"));
        return;
    }
    const qint64 off = std::max<qint64>(offset, 0);
    const qint64 len = std::max<qint64>(length, 0);
    const QString key = QStringLiteral("%1|%2|%3").arg(relPath).arg(off).arg(len);
    if (s->rangeJobs.contains(key)) {
        deliverRangeCallback(callback, false, QByteArray(), 0, QStringLiteral("range already in flight"));
        return;
    }
    auto* job = new RangeJob;
    job->key = key;
    job->relPath = relPath;
    job->offset = off;
    job->length = len;
    job->nextOffset = off;
    job->callback = callback;
    job->openEnded = length <= 0;
    job->serial = ++rangeSerial;
    job->lastActivityMs = host.clockMs();
    s->rangeJobs.insert(key, job);
    armRangeIdle(host.sessionSid(s), job);
    sendFilePlaneMeta(s, FilePlane::makeRangeRequest(relPath, preferredFileChunkSize(s), off, len));
}

void FileExchange::abortRangesOn(FileExchangeSession* s, const QString& relPath)
{
    if (!s || !host.isKeyed(s))
        return;
    const QList<RangeJob*> jobs = s->rangeJobs.values();
    for (RangeJob* job : jobs) {
        if (!relPath.isEmpty() && job->relPath != relPath)
            continue;
        if (!job->fileId.isEmpty())
            sendFilePlaneAck(s, job->fileId, job->nextOffset, true);
        finishRange(s, job, false, QStringLiteral("aborted"));
    }
    sendFilePlaneMeta(s, FilePlane::makeCancel(QStringLiteral("stream"), relPath));
    host.reportStatus(QStringLiteral("已通知对端停止视频流传输"));
}

void FileExchange::onRangeResponse(FileExchangeSession* s, RangeJob* job, const QJsonObject& meta)
{
    const QString op = meta.value(QLatin1String("op")).toString();
    if (op == QLatin1String("ERR")) {
        finishRange(s, job, false, meta.value(QLatin1String("error")).toString());
        return;
    }
    if (op != QLatin1String("RESP"))
        return;
    if (!job->fileId.isEmpty())
        return; // a repeated answer: the transfer it names is already being received
    const FilePlane::Response resp = FilePlane::parseResponse(meta);
    if (!FilePlane::fileIdAcceptable(resp.fileId) || s->rangeJobsByFileId.contains(resp.fileId))
        return;
    job->fileId = resp.fileId;
    job->totalSize = resp.size;
    job->lastActivityMs = host.clockMs();
    s->rangeJobsByFileId.insert(resp.fileId, job);
    if (job->openEnded || job->length == 0) {
        finishRange(s, job, true, QString());
        return;
    }
    job->nextOffset = job->offset;
    // A file that ends inside the range is answered with a shorter length.
    if (resp.hasOffset && resp.hasLength && resp.offset == job->offset && resp.length >= 0 &&
        resp.length < job->length) {
        job->knownEnd = job->offset + resp.length;
        if (job->knownEnd <= job->nextOffset)
            finishRange(s, job, true, QString());
    }
}

void FileExchange::onRangeChunk(FileExchangeSession* s, RangeJob* job, qint64 offset, bool last,
                                const QByteArray& data)
{
    job->lastActivityMs = host.clockMs();
    const qint64 wantEnd = FilePlane::saturatingAdd(job->offset, job->length);
    const qint64 chunkEnd = offset + data.size();
    if (last && chunkEnd > job->offset && (job->knownEnd < 0 || chunkEnd < job->knownEnd))
        job->knownEnd = chunkEnd;
    const auto endsHere = [&] {
        return job->nextOffset >= wantEnd || (job->knownEnd >= 0 && job->nextOffset >= job->knownEnd);
    };
    const auto append = [&](const QByteArray& bytes) {
        const qint64 take = std::min<qint64>(bytes.size(), wantEnd - job->nextOffset);
        if (take <= 0)
            return;
        job->buffer.append(bytes.constData(), take);
        job->nextOffset += take;
    };

    if (offset < job->nextOffset) {
        sendFilePlaneAck(s, job->fileId, job->nextOffset, false);
        return;
    }
    if (offset == job->nextOffset) {
        append(data);
        for (auto it = job->pendingChunks.find(job->nextOffset); it != job->pendingChunks.end();
             it = job->pendingChunks.find(job->nextOffset)) {
            const QByteArray held = it.value();
            job->pendingChunks.erase(it);
            job->pendingBytes = std::max<qint64>(0, job->pendingBytes - held.size());
            if (held.isEmpty())
                break;
            append(held);
        }
        const bool done = endsHere();
        sendFilePlaneAck(s, job->fileId, job->nextOffset, done);
        if (done)
            finishRange(s, job, true, QString());
        return;
    }
    // Ahead of a gap: held for later within the bounds; anything past the range, or empty,
    // could never be used.
    if (offset < wantEnd && !data.isEmpty() && !job->pendingChunks.contains(offset) &&
        job->pendingBytes + data.size() <= kMaxPendingBytes &&
        job->pendingChunks.size() < kMaxPendingChunks) {
        job->pendingChunks.insert(offset, data);
        job->pendingBytes += data.size();
    }
    sendFilePlaneAck(s, job->fileId, job->nextOffset, false);
}

void FileExchange::finishRange(FileExchangeSession* s, RangeJob* job, bool ok, const QString& error)
{
    if (!s || !job)
        return;
    if (s->rangeJobs.value(job->key, nullptr) == job)
        s->rangeJobs.remove(job->key);
    if (!job->fileId.isEmpty() && s->rangeJobsByFileId.value(job->fileId, nullptr) == job)
        s->rangeJobsByFileId.remove(job->fileId);
    if (!job->fileId.isEmpty())
        s->finishedRanges.remember(job->fileId, job->nextOffset);
    const RangeCallback cb = job->callback;
    const QByteArray data = job->buffer;
    const qint64 total = job->totalSize;
    delete job;
    deliverRangeCallback(cb, ok, data, total, error);
}

bool FileExchange::answerChunkOfFinishedRange(FileExchangeSession* s, const QString& fileId)
{
    bool answer = false;
    qint64 ackOffset = 0;
    if (!s->finishedRanges.lateChunk(fileId, &answer, &ackOffset))
        return false;
    if (answer)
        sendFilePlaneAck(s, fileId, ackOffset, true);
    return true;
}

void FileExchange::armRangeIdle(const QString& sid, RangeJob* job)
{
    const QString key = job->key;
    const quint64 serial = job->serial;
    const qint64 idleSoFar = host.clockMs() - job->lastActivityMs;
    const int wait = int(std::clamp<qint64>(fpTiming.rangeIdleMs - idleSoFar, 1, fpTiming.rangeIdleMs));
    QTimer::singleShot(wait, this, [this, sid, key, serial] {
        if (host.isShuttingDown())
            return;
        FileExchangeSession* s = host.sessionForSid(sid);
        RangeJob* job = s ? s->rangeJobs.value(key, nullptr) : nullptr;
        if (!job || job->serial != serial)
            return;
        const qint64 idle = host.clockMs() - job->lastActivityMs;
        if (idle < fpTiming.rangeIdleMs) { // heard from meanwhile: wait for the rest
            armRangeIdle(sid, job);
            return;
        }
        if (!job->fileId.isEmpty())
            sendFilePlaneAck(s, job->fileId, job->nextOffset, true);
        finishRange(s, job, false, QStringLiteral("range timed out"));
    });
}
