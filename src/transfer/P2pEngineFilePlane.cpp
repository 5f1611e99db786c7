// The file plane's frames: sealing and sending them (one datagram on a direct session, a
// "VLF1" message with "b64" through the relay), parsing and opening what arrives, and the
// routing of meta objects and chunks to serving, downloads and range fetches.
//
// Nothing a peer sends is trusted before it opens with the key of the session its header
// names: malformed frames, frames for unknown or unkeyed sessions and frames that do not
// authenticate are dropped silently and change nothing.

#include "p2p/P2pEngine.h"

#include "api/ApiClient.h"
#include "api/JsonUtil.h"
#include "p2p/SessionCrypto.h"
#include "platform/UdpSegments.h"
#include "transfer/FilePlaneFrames.h"
#include "transfer/FileTransferWorker.h"

#include <QTimer>

#include <limits>
#include <utility>

namespace {

constexpr int kNonceBytes = 12;
// Download chunks read in one pass of the intake are handed to the worker in batches of
// about this many bytes, not only when the pass ends: the worker writes (and the sender
// sees acknowledged) the first part of a window while the rest is still being read.
constexpr qint64 kHandOffBytes = 65536;

} // namespace

// ---------------------------------------------------------------------------------------
// Sending

bool P2pEngine::appendFilePlaneFrame(PeerSession* s, unsigned char kind, const QByteArray& plain,
                                     QByteArray& out)
{
    if (!s || !s->crypto || !s->crypto->isReady())
        return false;
    QByteArray sealed;
    QString error;
    if (!SessionCrypto::attempt([&] { sealed = s->crypto->seal(plain); }, &error)) {
        Q_EMIT status(QStringLiteral("file plane seal failed: ") + error);
        return false;
    }
    if (s->sid != fpSidCache) {
        fpSidCache = s->sid;
        fpSidUtf8 = s->sid.toUtf8();
    }
    const QString device = api ? api->deviceId() : QString();
    if (device != fpDeviceCache) {
        fpDeviceCache = device;
        fpDeviceUtf8 = device.toUtf8();
    }
    if (!FilePlane::appendFrame(out, kind, fpSidUtf8, fpDeviceUtf8, sealed))
        return false;
    // Control frames are remembered so a copy sent back to us is known for a reflection.
    // Chunks and acks are not: a repeated one changes nothing, and they come by the
    // thousand.
    if (kind == FilePlane::KindMeta)
        s->sealedNonces.insert(sealed.left(kNonceBytes));
    return true;
}

int P2pEngine::writeFilePlaneDatagrams(PeerSession* s, unsigned char kind, const QByteArray& frames,
                                       int count, int segment)
{
    if (!s || s->relay || s->peerAddr.isNull() || s->peerPort == 0 || count < 1)
        return 0;
    if (count > 1) {
        // One system call for the lot where the system splits them itself; the peer sees
        // the same datagrams either way.
        QString error;
        switch (UdpSegments::send(udpSocket.socketDescriptor(), s->peerAddr, s->peerPort, frames.constData(),
                                  frames.size(), segment, &error)) {
        case UdpSegments::Result::Sent:
            return count;
        case UdpSegments::Result::Failed:
            if (kind != FilePlane::KindChunk || s->lastChunkWarnMs == 0 ||
                nowMs() - s->lastChunkWarnMs >= 2000) {
                if (kind == FilePlane::KindChunk)
                    s->lastChunkWarnMs = nowMs();
                Q_EMIT status(QStringLiteral("UDP 发送失败 (%1 bytes): %2").arg(frames.size()).arg(error));
            }
            return 0;
        case UdpSegments::Result::Unsupported:
            break;
        }
    }
    int sent = 0;
    for (qsizetype at = 0; sent < count && at < frames.size(); ++sent, at += segment) {
        const qsizetype size = std::min<qsizetype>(segment, frames.size() - at);
        const qint64 written =
            udpSocket.writeDatagram(frames.constData() + at, size, s->peerAddr, s->peerPort);
        if (written < 0) {
            const QString line =
                QStringLiteral("UDP 发送失败 (%1 bytes): %2").arg(size).arg(udpSocket.errorString());
            if (kind == FilePlane::KindChunk) {
                const qint64 now = nowMs();
                if (s->lastChunkWarnMs == 0 || now - s->lastChunkWarnMs >= 2000) {
                    s->lastChunkWarnMs = now;
                    Q_EMIT status(line);
                }
            } else {
                Q_EMIT status(line);
            }
            break;
        }
        if (written != size) {
            Q_EMIT status(QStringLiteral("UDP 发送截断 %1/%2").arg(written).arg(size));
            break;
        }
    }
    return sent;
}

bool P2pEngine::sendFilePlane(PeerSession* s, unsigned char kind, const QByteArray& plain)
{
    fpFrameScratch.resize(0);
    if (!appendFilePlaneFrame(s, kind, plain, fpFrameScratch))
        return false;
    if (s->relay) {
        return sendEncrypted(
            s, QStringLiteral("VLF1"),
            QJsonObject{{QStringLiteral("b64"), QString::fromLatin1(fpFrameScratch.toBase64())}}, QString());
    }
    if (s->peerAddr.isNull() || s->peerPort == 0)
        return false;
    return writeFilePlaneDatagrams(s, kind, fpFrameScratch, 1, int(fpFrameScratch.size())) == 1;
}

bool P2pEngine::sendFilePlaneAck(PeerSession* s, const QString& fileId, qint64 ackOffset, bool done)
{
    // A file ID that cannot be framed goes out as an empty plain, which the peer drops.
    const QByteArray plain = FilePlane::encodeAck(fileId, ackOffset, done);
    const bool ok = sendFilePlane(s, FilePlane::KindAck, plain);
    // Acks are what keep the sender's window open: on a datagram path a lost one would
    // stall it until the watchdog, so each goes out twice.
    if (ok && s && !s->relay)
        sendFilePlane(s, FilePlane::KindAck, plain);
    return ok;
}

bool P2pEngine::sendFilePlaneMeta(PeerSession* s, const QJsonObject& meta)
{
    return sendFilePlane(s, FilePlane::KindMeta, JsonUtil::toBytes(meta));
}

// ---------------------------------------------------------------------------------------
// Receiving

bool P2pEngine::handleFilePlaneBin(const QByteArray& bytes, const QHostAddress& from, quint16 port)
{
    if (shuttingDown)
        return false;
    FilePlane::Frame frame;
    if (!FilePlane::decodeFrame(bytes, &frame))
        return false;
    if (frame.sessionId != fpRxSidUtf8) {
        // A deep copy: the frame's bytes lie in the intake's buffer, which the next read reuses.
        fpRxSidUtf8 = QByteArray(frame.sessionId.constData(), frame.sessionId.size());
        fpRxSid = QString::fromUtf8(fpRxSidUtf8);
    }
    PeerSession* s = sessionBySid(fpRxSid);
    if (!s || !s->crypto || !s->crypto->isReady())
        return false;
    QByteArray plain;
    if (!SessionCrypto::attempt([&] { plain = s->crypto->open(frame.sealed); }))
        return false; // not authentic: the session stays as it was
    if (frame.kind == FilePlane::KindMeta) {
        // A request, answer or cancel acts once: a copy of one we sent (a reflection) or
        // one we opened before (a replay) is dropped.
        const QByteArray nonce = frame.sealed.left(kNonceBytes);
        if (s->sealedNonces.contains(nonce) || !s->openedNonces.insert(nonce))
            return false;
    }

    s->lastRecvMs = nowMs();
    if (!from.isNull() && port != 0) {
        s->peerAddr = from;
        s->peerPort = port;
    }

    bool dispatchedChunk = false;
    // Frames of the datagram intake are batched until its pass ends. Relayed frames come
    // one per message, many messages to one answer of the signal poll: their chunks are
    // batched until that answer has been handled, so the worker asks for one
    // acknowledgement (one more forward through the server) per answer, not per chunk.
    struct FlushLater
    {
        P2pEngine* e;
        bool intake;
        ~FlushLater()
        {
            if (intake || e->chunkBatch.isEmpty() || e->chunkFlushPosted)
                return;
            e->chunkFlushPosted = true;
            QPointer<P2pEngine> self(e);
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
    } flush{this, !from.isNull() && port != 0};
    guarded("file plane", [&] {
        switch (frame.kind) {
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

void P2pEngine::onFileMeta(PeerSession* s, const QJsonObject& meta)
{
    if (!s || shuttingDown)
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
    const qint64 offset = hasOffset ? FilePlane::toInt64(meta.value(QLatin1String("offset")), 0) : -1;
    if (meta.contains(QLatin1String("length"))) {
        const qint64 length = FilePlane::toInt64(meta.value(QLatin1String("length")), 0);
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

void P2pEngine::onFileChunkBin(PeerSession* s, const QString& fileId, qint64 offset, bool last,
                               const QByteArray& data)
{
    if (!s)
        return;
    if (RangeJob* job = s->rangeJobsByFileId.value(fileId, nullptr)) {
        onRangeChunk(s, job, offset, last, data);
        return;
    }
    const qint64 now = nowMs();
    for (auto it = s->activeDownloads.begin(); it != s->activeDownloads.end(); ++it)
        it.value() = now;
    if (!worker()) {
        // Nobody can store it: acknowledge it as taken so the sender does not resend it
        // forever; the download itself ends by its receive time-out.
        sendFilePlaneAck(s, fileId, FilePlane::saturatingAdd(offset, data.size()), last);
        return;
    }
    if (chunkBatch.isEmpty())
        chunkBatch.reserve(int(kHandOffBytes / FilePlane::kMaxChunk) + 1); // the list goes to the worker
    chunkBatch.append(FileTransferWorker::IncomingChunk{s->sid, fileId, offset, last, data});
    chunkBatchBytes += data.size();
    if (chunkBatchBytes >= kHandOffBytes)
        flushChunkBatch();
}

void P2pEngine::flushChunkBatch()
{
    if (chunkBatch.isEmpty())
        return;
    QList<FileTransferWorker::IncomingChunk> batch = std::exchange(chunkBatch, {});
    chunkBatchBytes = 0;
    // One queued call per batch instead of one per chunk: the same calls in the same order
    // on the worker's thread, at a fraction of the cost.
    if (FileTransferWorker* w = worker())
        w->handOffChunks(std::move(batch));
}

void P2pEngine::onFileChunk(PeerSession* s, const QJsonObject& msg)
{
    if (!s)
        return;
    const QString fileId = msg.value(QLatin1String("fileId")).toString();
    const QByteArray data = QByteArray::fromBase64(msg.value(QLatin1String("data")).toString().toLatin1());
    const qint64 offset = FilePlane::toInt64(msg.value(QLatin1String("offset")), 0);
    if (offset < 0 || offset > std::numeric_limits<qint64>::max() - data.size())
        return;
    onFileChunkBin(s, fileId, offset, msg.value(QLatin1String("last")).toBool(false), data);
}

void P2pEngine::onWorkerSendAck(const QString& sid, const QString& fileId, qint64 ackOffset, bool done)
{
    if (shuttingDown || sid.isEmpty())
        return;
    // Sent at once: the worker asks for one acknowledgement per batch it has written, and
    // the sender's window moves only with it.
    if (PeerSession* s = sessionBySid(sid))
        sendFilePlaneAck(s, fileId, ackOffset, done);
}
