// Serving files: answering a peer's REQ, the upload pump, pacing by acknowledgements,
// the watchdog's rewinds, the chunk-size rules and a peer's CANCEL.
//
// An upload sends only while less than fileSendWindowBytes() of it is unacknowledged, at
// most kFramesPerPass frames per pass, then yields to the event loop. Every timer carries
// the upload's key, never a pointer: an upload removed meanwhile is simply not found.
//
// What a peer may ask for is what the host's share resolver finds in the store of shares its user
// may see (or a file this side offered in the session's chat); a folder, a path outside
// those shares or an unsafe path is "file not found". Requests on a session that does not
// allow file transfer, and requests beyond the per-session upload bound, are refused with
// an ERR as well.

#include "transfer/FileExchange.h"

#include "api/JsonUtil.h"
#include "platform/UdpSegments.h"
#include "transfer/FilePlaneFrames.h"
#include "transfer/FileTransferWorker.h"

#include <QFileInfo>
#include <QTimer>

namespace {

// Limit on sentOffset minus ackedOffset. It is tested after a chunk is added, so the last chunk
// may carry the unacknowledged amount past it by less than one chunk.
constexpr int kWindowBytes = 262144;
// Counts frames, not batches, so one pass may end after a single large batch or after several
// small ones.
constexpr int kFramesPerPass = 32;
// Compared with a strict greater-than, so a progress line is due once 524288 bytes have gone out
// since the last one.
constexpr qint64 kProgressLineBytes = 524287;
// File bytes read per system call while pumping; well inside one window.
constexpr int kReadAheadBytes = 65536;

// Request paths with this prefix are looked up among files offered in chat and do not reach the
// host's share resolver.
const QString kChatPrefix = QStringLiteral("__chat__/");

bool isPrivateUse(const QHostAddress& a)
{
    bool v4 = false;
    const quint32 ip = a.toIPv4Address(&v4);
    if (v4) {
        return (ip >> 24) == 10 || (ip >> 20) == ((172u << 4) | 1u) || (ip >> 16) == ((192u << 8) | 168u);
    }
    if (a.protocol() == QAbstractSocket::IPv6Protocol)
        return (a.toIPv6Address()[0] & 0xfe) == 0xfc; // fc00::/7
    return false;
}

// Doubles the wait from 20 ms up to 320 ms. The callers pass NetUpload::retries, which the
// watchdog raises and which a successful send or a fresh acknowledgement sets back to 0.
int sendFailureDelayMs(int retries)
{
    switch (retries) {
    case 0:
        return 20;
    case 1:
        return 40;
    case 2:
        return 80;
    case 3:
        return 160;
    default:
        return 320;
    }
}

} // namespace

// The newline ends the sid, so a search for sid plus newline finds that session's uploads alone:
// "ab\n" is no prefix of "abc\n...". serveFileMeta, startNetUpload and onPeerCancel build the same
// prefix and must change together with this format.
QString FileExchange::netUploadKey(const QString& sid, const QString& fileId)
{
    return sid + QLatin1Char('\n') + fileId;
}

int FileExchange::clampChunkSize(int v)
{
    return FilePlane::clampChunkSize(v);
}

int FileExchange::fileSendWindowBytes()
{
    return kWindowBytes;
}

// Running uploads see the new values at their next check, because they read fpTiming each time.
// Timers already started keep the delay they were started with.
void FileExchange::setTiming(const Timing& t)
{
    fpTiming = t;
}

// Relayed sessions and peers on loopback, link-local or private addresses get the session's
// learned preference, clamped. A public or still unknown address gets kMinChunk, whatever the
// preference says.
int FileExchange::preferredFileChunkSize(const FileExchangeSession* s) const
{
    if (!s)
        return FilePlane::kDefaultChunk;
    const int p = clampChunkSize(s->chunkPrefer);
    if (host.isRelayedSession(s))
        return p;
    if (host.peerAddressOf(s).isNull())
        return FilePlane::kMinChunk;
    if (host.peerAddressOf(s).isLoopback() || host.peerAddressOf(s).isLinkLocal() ||
        isPrivateUse(host.peerAddressOf(s)))
        return p;
    return FilePlane::kMinChunk;
}

// Lowers the session's chunk preference after a failed send and passes the value on to the worker.
// The preference can go down here but not up, so later uploads on the same session start from the
// reduced size.
void FileExchange::noteFileChunkSendFailed(FileExchangeSession* s, int failed)
{
    if (!s)
        return;
    // The size that really failed counts when it is below the preference, for instance the short
    // last chunk of a file. With a preference of 4000 and a failed 3000 the target is 1500, if
    // kMaxChunk permits; a base under 2048 goes straight to kMinChunk.
    const int base = (failed > 0 && failed < s->chunkPrefer) ? failed : s->chunkPrefer;
    const int target = base < 2048 ? FilePlane::kMinChunk : std::min(base / 2, FilePlane::kMaxChunk);
    if (s->chunkPrefer > target)
        s->chunkPrefer = target;
    if (FileTransferWorker* w = host.transferWorker()) {
        // Queued, because the worker may live on another thread; the arguments are copied into the
        // posted event.
        QMetaObject::invokeMethod(w, "setSessionChunkPrefer", Qt::QueuedConnection,
                                  Q_ARG(QString, host.sessionSid(s)), Q_ARG(int, s->chunkPrefer));
    }
    const qint64 now = host.clockMs();
    // At most one status line per 2000 ms and session, as a failing path calls this again on each
    // retry. Zero means nothing has been reported yet.
    if (s->lastChunkWarnMs == 0 || now - s->lastChunkWarnMs >= 2000) {
        s->lastChunkWarnMs = now;
        host.reportStatus(QStringLiteral("UDP 发送失败，降块 chunk=%1").arg(s->chunkPrefer));
    }
}

// ---------------------------------------------------------------------------------------
// Answering a REQ

void FileExchange::serveFileMeta(FileExchangeSession* s, const QJsonObject& request)
{
    if (!s)
        return;
    const FilePlane::Request req = FilePlane::parseRequest(request);
    const QString& relPath = req.relPath;
    if (!host.isFileReady(s)) {
        sendFilePlaneMeta(s, FilePlane::makeError(relPath, QStringLiteral("file transfer not allowed")));
        return;
    }

    QString localPath;
    // An unacceptable path leaves localPath empty and so ends in the same "file not found" as a
    // missing file.
    if (FilePlane::relPathAcceptable(relPath)) {
        if (relPath.startsWith(kChatPrefix)) {
            // Files recorded on the session itself win; the offers kept per peer device are
            // consulted when the session has no entry for this path.
            localPath = s->chatFiles.value(relPath);
            const auto offered = offeredChatFiles.constFind(host.peerDeviceOf(s));
            if (localPath.isEmpty() && offered != offeredChatFiles.cend())
                localPath = offered->value(relPath);
        } else {
            localPath = host.resolveSharedFile(host.peerUserOf(s), relPath);
        }
    }
    const QFileInfo info(localPath);
    // Only a regular file is ever served: never a folder, a device or a pipe.
    if (localPath.isEmpty() || !info.exists() || !info.isFile()) {
        sendFilePlaneMeta(s, FilePlane::makeError(relPath, QStringLiteral("file not found")));
        return;
    }
    {
        // Opening the file once before the answer lets an unreadable file be refused with an ERR.
        // Without it the peer would get a RESP and then no chunks. The probe closes at the end of
        // this block.
        QFile probe(localPath);
        if (!probe.open(QIODevice::ReadOnly)) {
            sendFilePlaneMeta(s, FilePlane::makeError(relPath, QStringLiteral("cannot open file")));
            host.reportStatus(QStringLiteral("无法打开共享文件: ") + localPath);
            return;
        }
    }

    // The smaller of both sides' wishes. pumpNetUpload applies the session's preference again on
    // each pass, so frames may later be smaller than the RESP announces.
    const int chunk = clampChunkSize(std::min(preferredFileChunkSize(s), req.chunkSize));
    const qint64 size = info.size();
    const FilePlane::ServePlan plan = FilePlane::planServe(req, size);
    // A probe or an empty range is answered by the RESP alone. Resuming a 1000-byte file at offset
    // 1000 gives offset and end 1000, so no upload is made and the bound does not apply.
    const bool sends = !plan.probe && plan.end > plan.offset;

    if (sends) {
        // Uploads this request would not supersede count against the session's bound.
        const QString prefix = host.sessionSid(s) + QLatin1Char('\n');
        int running = 0;
        for (auto it = netUploads.cbegin(); it != netUploads.cend(); ++it) {
            const NetUpload* up = it.value();
            if (!up || !it.key().startsWith(prefix))
                continue;
            // Mirrors the replacement rule in startNetUpload: a whole-file request replaces both
            // kinds of upload of this path, a stream request replaces streams alone. If the two
            // rules drift apart, the bound counts uploads that are about to go, or misses ones
            // that stay.
            const bool superseded = up->relPath == relPath && (!plan.stream || up->stream);
            if (!superseded)
                ++running;
        }
        if (running >= fpTiming.maxUploadsPerSession) {
            sendFilePlaneMeta(s, FilePlane::makeError(relPath, QStringLiteral("too many transfers")));
            host.reportStatus(QStringLiteral("拒绝发送：并发传输过多 (%1)").arg(running));
            return;
        }
    }

    const QString fileId = FilePlane::newFileId();
    // Must precede startNetUpload, which pumps at once: the RESP tells the peer the fileId that
    // the chunks carry.
    sendFilePlaneMeta(s, FilePlane::makeResponse(fileId, relPath, info.fileName(), size, chunk, plan.offset,
                                                 plan.probe ? 0 : plan.end - plan.offset));
    if (!sends)
        return;
    host.reportStatus(QStringLiteral("开始发送 %1 (%2 bytes, chunk=%3) fileId=%4")
                          .arg(info.fileName())
                          .arg(plan.end - plan.offset)
                          .arg(chunk)
                          .arg(fileId.left(8)));
    startNetUpload(s, fileId, relPath, localPath, plan.offset, plan.end, chunk, plan.stream);
}

// Registers an upload of the bytes from offset up to, but not including, end, and sends the first
// frames before it returns. It first removes the uploads it replaces; an empty relPath matches all
// paths of the session.
void FileExchange::startNetUpload(FileExchangeSession* s, const QString& fileId, const QString& relPath,
                                  const QString& localPath, qint64 offset, qint64 end, int chunk, bool stream)
{
    if (!s || fileId.isEmpty() || localPath.isEmpty() || offset >= end)
        return;

    const QString prefix = host.sessionSid(s) + QLatin1Char('\n');
    // A copy of the keys, because removeNetUpload changes netUploads while the loop runs.
    const QStringList keys = netUploads.keys();
    for (const QString& key : keys) {
        const NetUpload* up = netUploads.value(key, nullptr);
        if (!up || !key.startsWith(prefix))
            continue;
        if (!relPath.isEmpty() && up->relPath != relPath)
            continue;
        if (!stream || up->stream)
            removeNetUpload(key);
    }

    auto* up = new NetUpload;
    up->sid = host.sessionSid(s);
    up->fileId = fileId;
    up->fileIdUtf8 = fileId.toUtf8();
    up->relPath = relPath;
    up->localPath = localPath;
    // Both offsets begin at the start of the range, so nothing counts as unacknowledged yet. They
    // are positions in the file, not counts from the start of the range.
    up->sentOffset = up->ackedOffset = offset;
    up->endOffset = end;
    up->chunk = clampChunkSize(chunk);
    up->stream = stream;
    // Setting the acknowledgement time now makes ackTimeoutMs work for a peer that never
    // acknowledges anything.
    up->lastAckMs = up->startMs = host.clockMs();
    up->file.setFileName(localPath);
    // Qt's own buffer is left out because pumpNetUpload reads blocks into readAhead itself.
    if (!up->file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        host.reportStatus(QStringLiteral("无法打开文件发送: ") + localPath);
        delete up;
        return;
    }
    const QString key = netUploadKey(host.sessionSid(s), fileId);
    // From here netUploads owns the upload. It has to be inserted before the pump runs, since the
    // pump finds it by key.
    netUploads.insert(key, up);
    // The first pass right behind the answer, not one event-loop turn later: for a small
    // file that turn is a good part of what the download costs.
    pumpNetUpload(key);
}

// Takes the upload out of the map, closes its file and frees it, so a NetUpload pointer held by
// the caller is dead afterwards. Unknown keys are ignored.
void FileExchange::removeNetUpload(const QString& key)
{
    NetUpload* up = netUploads.take(key);
    if (!up)
        return;
    up->cancelled = true;
    up->file.close();
    delete up;
}

// ---------------------------------------------------------------------------------------
// The pump

void FileExchange::schedulePump(const QString& key, int delayMs)
{
    NetUpload* up = netUploads.value(key, nullptr);
    if (!up)
        return;
    if (delayMs > 0) {
        QTimer::singleShot(delayMs, this, [this, key] { pumpNetUpload(key); });
        return;
    }
    // One pass posted at a time: a burst of acknowledgements asks for one pass, not many.
    if (up->pumpQueued)
        return;
    up->pumpQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this, key] {
            // Cleared before the pass, so that the pass itself can queue the next one.
            if (NetUpload* u = netUploads.value(key, nullptr))
                u->pumpQueued = false;
            pumpNetUpload(key);
        },
        Qt::QueuedConnection);
}

// Runs one pass: fills a batch with sealed frames, sends it, advances sentOffset and repeats until
// the range, the window or the frame limit ends it. It may free the upload, so callers must not
// use their pointer after calling it.
void FileExchange::pumpNetUpload(const QString& key)
{
    if (host.isShuttingDown())
        return;
    NetUpload* up = netUploads.value(key, nullptr);
    if (!up || up->cancelled)
        return;
    FileExchangeSession* s = host.sessionForSid(up->sid);
    if (!s || !host.isKeyed(s)) {
        host.reportStatus(QStringLiteral("发送中断：会话失效"));
        removeNetUpload(key);
        return;
    }
    // The preference may have dropped since the last pass. Taking the minimum with the current
    // size means an upload's chunks shrink but do not grow again.
    up->chunk = clampChunkSize(std::min(preferredFileChunkSize(s), up->chunk));

    const auto windowFull = [up] {
        return up->sentOffset - up->ackedOffset >= kWindowBytes;
    };
    // Frees the upload, so each use must be followed by a return or the end of the function.
    const auto complete = [this, &key, up] {
        host.reportStatus(QStringLiteral("发送完成 %1 bytes").arg(up->endOffset));
        removeNetUpload(key);
    };

    // Nothing may be sent now. Unless the range is fully acknowledged, the watchdog must be armed
    // here, or lost acknowledgements would leave the upload waiting forever.
    if (up->sentOffset >= up->endOffset || windowFull()) {
        if (up->ackedOffset >= up->endOffset)
            complete();
        else
            armUploadWatchdog(key, up);
        return;
    }

    // Frames go out in batches: on a direct path several equal-sized frames leave in one
    // system call (UdpSegments), each still its own datagram to the peer.
    const bool direct = !host.isRelayedSession(s);
    for (int frames = 0;;) {
        fpBatch.resize(0);
        int inBatch = 0;
        int segment = 0;
        qint64 firstBytes = 0;
        // Runs ahead of sentOffset while the batch is built. sentOffset itself moves only after
        // the send, so a failed batch is simply built again.
        qint64 at = up->sentOffset; // end of what the batch holds
        bool reachedEnd = false;
        for (;;) {
            // Read ahead in large blocks; a rewind to an offset outside the block reads anew.
            const qint64 want = std::min<qint64>(up->chunk, up->endOffset - at);
            // A chunk must lie wholly inside the block. With 1200-byte chunks and a block read at
            // 0, 54 chunks reach 64800; the next would end at 66000, beyond 65536, so a new block
            // is read from 64800.
            if (at < up->readAheadAt || at + want > up->readAheadAt + up->readAhead.size()) {
                if (!up->file.seek(at)) {
                    host.reportStatus(QStringLiteral("发送失败：文件 seek 错误"));
                    removeNetUpload(key);
                    return;
                }
                const qint64 block =
                    std::min<qint64>(std::max<qint64>(kReadAheadBytes, want), up->endOffset - at);
                up->readAhead.resize(block);
                const qint64 got = up->file.read(up->readAhead.data(), block);
                // A failed read returns -1 and is treated like an empty one, which the check on n
                // below reports.
                up->readAhead.resize(got > 0 ? got : 0);
                up->readAheadAt = at;
            }
            const qint64 from = at - up->readAheadAt;
            const qint64 n = std::min<qint64>(want, up->readAhead.size() - from);
            if (n <= 0) {
                if (inBatch > 0)
                    break; // send what is ready; the next pass reports the short file
                host.reportStatus(QStringLiteral("发送失败：文件读空"));
                removeNetUpload(key);
                return;
            }
            const bool last = at + n >= up->endOffset;
            FilePlane::encodeChunkInto(fpPlainScratch, up->fileIdUtf8, at, last,
                                       up->readAhead.constData() + from, n);
            const qsizetype before = fpBatch.size();
            // If frames are already waiting they go out first, and the failure is met again as the
            // first frame of a later batch. A failure on the first frame lowers the chunk size and
            // retries after a delay, with sentOffset unchanged.
            if (!host.appendSealedFrame(s, FilePlane::KindChunk, fpPlainScratch, fpBatch)) {
                if (inBatch > 0)
                    break;
                noteFileChunkSendFailed(s, int(n));
                up->chunk = preferredFileChunkSize(s);
                schedulePump(key, sendFailureDelayMs(up->retries));
                return;
            }
            const qsizetype frameSize = fpBatch.size() - before;
            // The first frame fixes the segment size, because a segmented send cuts the buffer at
            // equal distances and allows just the final piece to be shorter.
            if (inBatch == 0) {
                segment = int(frameSize);
                firstBytes = n;
            } else if (frameSize > segment) {
                fpBatch.resize(before); // only the last may be shorter; this one waits
                break;
            }
            ++inBatch;
            at += n;
            reachedEnd = last;
            const bool shorter = frameSize < segment;
            // Ends the batch after one frame on a relayed session, and otherwise at the end of the
            // range, after a shorter frame, at the window or pass limit, or when another full
            // segment would not fit.
            if (!direct || reachedEnd || shorter || at - up->ackedOffset >= kWindowBytes ||
                frames + inBatch >= kFramesPerPass ||
                fpBatch.size() + segment > UdpSegments::kMaxTotalBytes ||
                inBatch >= UdpSegments::kMaxSegments)
                break;
        }

        int sent = 0;
        if (direct) {
            sent = host.writeFrameDatagrams(s, FilePlane::KindChunk, fpBatch, inBatch, segment);
        } else {
            // Relayed batches hold a single frame, so 1 means the whole batch was sent.
            sent = host.relayFrames(s, fpBatch) ? 1 : 0;
        }
        if (sent > 0) {
            if (!up->announced) {
                up->announced = true;
                host.reportStatus(QStringLiteral("首包已发出 → %1:%2 (%3 bytes)")
                                      .arg(host.peerAddressOf(s).toString())
                                      .arg(host.peerPortOf(s))
                                      .arg(firstBytes));
            }
            // The last frame of a batch may be short, so a full send uses the real end and a
            // partial one counts whole chunks. Five frames of 1200-byte chunks covering 5000 bytes
            // advance by 5000 when all leave, by 3600 when three do.
            const qint64 advance = sent == inBatch ? at - up->sentOffset : qint64(sent) * up->chunk;
            frames += sent;
            up->retries = 0;
            up->sentOffset += advance;
            up->bytesSinceLog += advance;
            if (up->bytesSinceLog > kProgressLineBytes) {
                host.reportStatus(
                    QStringLiteral("已发送 %1 / %2 bytes").arg(up->sentOffset).arg(up->endOffset));
                up->bytesSinceLog = 0;
            }
        }
        // The unsent rest starts at sentOffset and is cut anew with the smaller chunk size after
        // the delay.
        if (sent < inBatch) {
            noteFileChunkSendFailed(s, int(sent == 0 ? firstBytes : up->chunk));
            up->chunk = preferredFileChunkSize(s);
            schedulePump(key, sendFailureDelayMs(up->retries));
            return;
        }
        if (up->sentOffset >= up->endOffset) {
            if (up->ackedOffset >= up->endOffset)
                complete();
            else
                armUploadWatchdog(key, up);
            return;
        }
        if (windowFull() || frames >= kFramesPerPass)
            break;
    }
    // The loop ended at a limit. A full window waits for acknowledgements under the watchdog;
    // otherwise the frame limit was reached and the next pass is posted, which lets other events
    // run in between.
    if (up->ackedOffset >= up->endOffset)
        complete();
    else if (windowFull())
        armUploadWatchdog(key, up);
    else
        schedulePump(key);
}

// Records the progress so far and sets a deadline; onUploadWatchdog later compares against this
// record. A full window has its own delay, watchdogFullMs.
void FileExchange::armUploadWatchdog(const QString& key, NetUpload* up)
{
    ++up->watchdogGen;
    up->watchdogAcked = up->ackedOffset;
    up->watchdogLastAckMs = up->lastAckMs;
    const int delay =
        up->sentOffset - up->ackedOffset >= kWindowBytes ? fpTiming.watchdogFullMs : fpTiming.watchdogMs;
    const qint64 now = host.clockMs();
    up->watchdogDueMs = now + delay;
    // Re-arming happens on nearly every pass; a timer per arming would pile up thousands.
    // A pending timer due no later than the new deadline re-arms itself when it fires.
    if (up->watchdogTimerAtMs != 0 && up->watchdogTimerAtMs <= up->watchdogDueMs &&
        up->watchdogTimerAtMs >= now)
        return;
    up->watchdogTimerAtMs = up->watchdogDueMs;
    QTimer::singleShot(delay, this, [this, key] { onUploadWatchdog(key); });
}

// Acts when the deadline has passed without progress: gives up, or goes back to the last
// acknowledged byte and sends again.
void FileExchange::onUploadWatchdog(const QString& key)
{
    if (host.isShuttingDown())
        return;
    NetUpload* up = netUploads.value(key, nullptr);
    if (!up || up->cancelled)
        return;
    const qint64 now = host.clockMs();
    if (up->watchdogTimerAtMs != 0 && up->watchdogTimerAtMs <= now)
        up->watchdogTimerAtMs = 0;
    // Zero means no deadline is set, so a surplus timer ends here.
    if (up->watchdogDueMs == 0)
        return;
    // Fired early because the deadline was moved. Another timer is started unless one is already
    // due by then.
    if (now < up->watchdogDueMs) {
        if (up->watchdogTimerAtMs == 0 || up->watchdogTimerAtMs > up->watchdogDueMs) {
            up->watchdogTimerAtMs = up->watchdogDueMs;
            QTimer::singleShot(int(up->watchdogDueMs - now), this, [this, key] { onUploadWatchdog(key); });
        }
        return;
    }
    up->watchdogDueMs = 0;
    // Progress needs no action: the acknowledgement that brought it called pumpNetUpload, which
    // arms the watchdog again when it has to wait.
    if (up->ackedOffset > up->watchdogAcked || up->ackedOffset >= up->endOffset)
        return;
    if (up->watchdogLastAckMs >= 1 && now - up->watchdogLastAckMs > fpTiming.ackTimeoutMs) {
        host.reportStatus(QStringLiteral("发送超时：对端未确认"));
        removeNetUpload(key);
        return;
    }
    if (++up->retries > fpTiming.maxWatchdogRetries) {
        host.reportStatus(QStringLiteral("发送失败：重试过多"));
        removeNetUpload(key);
        return;
    }
    // Everything after the last acknowledged byte is sent again, including chunks that may have
    // arrived. The pump then arms the next deadline or schedules itself.
    up->sentOffset = up->ackedOffset;
    pumpNetUpload(key);
}

// ---------------------------------------------------------------------------------------
// Acknowledgements and cancels

void FileExchange::onFileAck(FileExchangeSession* s, const QJsonObject& ack)
{
    if (!s)
        return;
    onFileAckValues(s, ack.value(QLatin1String("fileId")).toString(),
                    JsonUtil::toInt64(ack.value(QLatin1String("ackOffset")), 0),
                    ack.value(QLatin1String("done")).toBool(false));
}

// Applies an acknowledgement, where ackOffset stands for all bytes before it. Lower or repeated
// offsets change nothing, so late and reordered datagrams do no harm.
void FileExchange::onFileAckValues(FileExchangeSession* s, const QString& fileId, qint64 ackOffset, bool done)
{
    if (!s)
        return;
    const QString key = netUploadKey(host.sessionSid(s), fileId);
    NetUpload* up = netUploads.value(key, nullptr);
    // Not an upload of this object, so it may belong to the worker, which gets the acknowledgement
    // by a queued call.
    if (!up) {
        if (FileTransferWorker* w = host.transferWorker()) {
            QMetaObject::invokeMethod(w, "onUploadAck", Qt::QueuedConnection,
                                      Q_ARG(QString, host.sessionSid(s)), Q_ARG(QString, fileId),
                                      Q_ARG(qint64, ackOffset), Q_ARG(bool, done));
        }
        return;
    }
    // Nothing beyond the range exists to be acknowledged; an offset past it counts as all.
    ackOffset = std::min(ackOffset, up->endOffset);
    if (ackOffset > up->ackedOffset) {
        up->ackedOffset = ackOffset;
        up->retries = 0;
        up->lastAckMs = host.clockMs();
    }
    if (!done && up->ackedOffset < up->endOffset) {
        // Happens after a rewind: sending went back to 100000, then a delayed acknowledgement for
        // 200000 arrives. Skipping ahead avoids resending what the peer already has.
        if (up->sentOffset < up->ackedOffset)
            up->sentOffset = up->ackedOffset;
        // The window has just opened: fill it now rather than after the rest of the
        // intake pass, which may hold many more datagrams.
        pumpNetUpload(key);
        return;
    }
    // Reached at the end of the range or when the peer says done, even if ackedOffset is still
    // short of the end.
    host.reportStatus(QStringLiteral("发送完成 %1 bytes").arg(up->endOffset));
    removeNetUpload(key);
}

// Stops this session's uploads to the peer. Scope "stream" touches stream uploads alone; other
// scopes stop both kinds and also reach the worker. An empty relPath matches all paths.
void FileExchange::onPeerCancel(FileExchangeSession* s, const QJsonObject& meta)
{
    if (!s)
        return;
    const QString scope = meta.value(QLatin1String("scope")).toString();
    const QString relPath = meta.value(QLatin1String("relPath")).toString();
    const QString prefix = host.sessionSid(s) + QLatin1Char('\n');
    const QStringList keys = netUploads.keys();
    if (scope == QLatin1String("stream")) {
        const qint64 now = host.clockMs();
        for (const QString& key : keys) {
            const NetUpload* up = netUploads.value(key, nullptr);
            if (!up || !key.startsWith(prefix) || !up->stream)
                continue;
            if (!relPath.isEmpty() && up->relPath != relPath)
                continue;
            // A stream younger than the grace period survives, so a cancel meant for the previous
            // range does not kill the one just started after it.
            if (up->startMs < 1 || now - up->startMs >= fpTiming.streamCancelGraceMs)
                removeNetUpload(key);
        }
        host.reportStatus(QStringLiteral("对端取消视频流，已停止对应发送"));
        return;
    }
    for (const QString& key : keys) {
        const NetUpload* up = netUploads.value(key, nullptr);
        if (!up || !key.startsWith(prefix))
            continue;
        if (!relPath.isEmpty() && up->relPath != relPath)
            continue;
        removeNetUpload(key);
    }
    if (FileTransferWorker* w = host.transferWorker())
        QMetaObject::invokeMethod(w, "cancelSession", Qt::QueuedConnection,
                                  Q_ARG(QString, host.sessionSid(s)));
    host.reportStatus(QStringLiteral("对端取消传输，已停止发送"));
}
