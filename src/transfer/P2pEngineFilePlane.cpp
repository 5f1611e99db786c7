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
#include "transfer/FilePlaneFrames.h"
#include "transfer/FileTransferWorker.h"

#include <limits>

namespace {

constexpr int kNonceBytes = 12;

} // namespace

// ---------------------------------------------------------------------------------------
// Sending

bool P2pEngine::sendFilePlane(PeerSession* s, unsigned char kind, const QByteArray& plain)
{
    if (!s || !s->crypto || !s->crypto->isReady())
        return false;
    QByteArray sealed;
    QString error;
    if (!SessionCrypto::attempt([&] { sealed = s->crypto->seal(plain); }, &error)) {
        Q_EMIT status(QStringLiteral("file plane seal failed: ") + error);
        return false;
    }
    const QByteArray frame =
        FilePlane::encodeFrame(kind, s->sid.toUtf8(), api ? api->deviceId().toUtf8() : QByteArray(), sealed);
    if (frame.isEmpty())
        return false;
    // Control frames are remembered so a copy sent back to us is known for a reflection.
    // Chunks and acks are not: a repeated one changes nothing, and they come by the
    // thousand.
    if (kind == FilePlane::KindMeta)
        s->sealedNonces.insert(sealed.left(kNonceBytes));

    if (s->relay) {
        return sendEncrypted(s, QStringLiteral("VLF1"),
                             QJsonObject{{QStringLiteral("b64"), QString::fromLatin1(frame.toBase64())}},
                             QString());
    }
    if (s->peerAddr.isNull() || s->peerPort == 0)
        return false;
    const qint64 written = udpSocket.writeDatagram(frame, s->peerAddr, s->peerPort);
    if (written < 0) {
        const QString line =
            QStringLiteral("UDP 发送失败 (%1 bytes): %2").arg(frame.size()).arg(udpSocket.errorString());
        if (kind == FilePlane::KindChunk) {
            const qint64 now = nowMs();
            if (s->lastChunkWarnMs == 0 || now - s->lastChunkWarnMs >= 2000) {
                s->lastChunkWarnMs = now;
                Q_EMIT status(line);
            }
        } else {
            Q_EMIT status(line);
        }
        return false;
    }
    if (written != frame.size()) {
        Q_EMIT status(QStringLiteral("UDP 发送截断 %1/%2").arg(written).arg(frame.size()));
        return false;
    }
    return true;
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
    PeerSession* s = sessionBySid(QString::fromUtf8(frame.sessionId));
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
    guarded("file plane", [&] {
        switch (frame.kind) {
        case FilePlane::KindChunk: {
            FilePlane::Chunk c;
            if (!FilePlane::decodeChunk(plain, &c))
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
    FileTransferWorker* w = worker();
    if (!w) {
        // Nobody can store it: acknowledge it as taken so the sender does not resend it
        // forever; the download itself ends by its receive time-out.
        sendFilePlaneAck(s, fileId, FilePlane::saturatingAdd(offset, data.size()), last);
        return;
    }
    QMetaObject::invokeMethod(w, "writeDownloadChunk", Qt::QueuedConnection, Q_ARG(QString, s->sid),
                              Q_ARG(QString, fileId), Q_ARG(qint64, offset), Q_ARG(bool, last),
                              Q_ARG(QByteArray, data));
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
    if (PeerSession* s = sessionBySid(sid))
        sendFilePlaneAck(s, fileId, ackOffset, done);
}
