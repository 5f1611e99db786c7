// The engine's side of the file plane: sealing, writing and opening "VLF1" frames with the
// session keys, the host interface FileExchange reaches the engine through, and the
// posted public methods of downloads and byte ranges, which hand on to FileExchange.
//
// Nothing a peer sends is trusted before it opens with the key of the session its header
// names: malformed frames, frames for unknown or unkeyed sessions and frames that do not
// authenticate are dropped silently and change nothing.

#include "p2p/P2pEngine.h"

#include "api/ApiClient.h"
#include "api/P2pThreading.h"
#include "app/DownloadFolder.h"
#include "p2p/EngineJson.h"
#include "p2p/SessionCrypto.h"
#include "platform/UdpSegments.h"
#include "transfer/FilePlaneFrames.h"

namespace {

// The first 12 bytes of a sealed frame are its nonce. appendFilePlaneFrame and handleFilePlaneBin
// cut the same prefix, so a nonce remembered when sealing compares equal when that frame comes
// back.
constexpr int kNonceBytes = 12;

} // namespace

// ---------------------------------------------------------------------------------------
// Frames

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
    // The header needs both ids as UTF-8 on every frame. Each conversion is kept until the id
    // differs, so a run of chunks for one session converts once. The caches belong to the engine,
    // not the session, and the string and its bytes must change together.
    if (s->sid != fpSidCache) {
        fpSidCache = s->sid;
        fpSidUtf8 = s->sid.toUtf8();
    }
    const QString device = api ? api->deviceId() : QString();
    if (device != fpDeviceCache) {
        fpDeviceCache = device;
        fpDeviceUtf8 = device.toUtf8();
    }
    // The nonce is recorded only after this succeeds, so the window holds none for a frame that
    // was never handed out.
    if (!FilePlane::appendFrame(out, kind, fpSidUtf8, fpDeviceUtf8, sealed))
        return false;
    // Control frames are remembered so a copy sent back to us is known for a reflection.
    // Chunks and acks are not: a repeated one changes nothing, and they come by the
    // thousand.
    if (kind == FilePlane::KindMeta)
        s->sealedNonces.insert(sealed.left(kNonceBytes));
    return true;
}

// Sends count datagrams packed back to back in frames, each segment bytes long except the last,
// which may be shorter. Returns how many went out, so a caller can tell a full send from a partial
// one.
int P2pEngine::writeFilePlaneDatagrams(PeerSession* s, unsigned char kind, const QByteArray& frames,
                                       int count, int segment)
{
    // Relay sessions are not written to directly; their frames travel through relayFrames. All
    // these cases return 0 without a status line.
    if (!s || s->relay || s->peerAddr.isNull() || s->peerPort == 0 || count < 1)
        return 0;
    if (count > 1) {
        // One system call for the lot where the system splits them itself; the peer sees
        // the same datagrams either way.
        QString error;
        // Only Unsupported goes on to the loop below. Sent counts the whole batch, and Failed ends
        // with 0 rather than trying the datagrams singly.
        switch (UdpSegments::send(udpSocket.socketDescriptor(), s->peerAddr, s->peerPort, frames.constData(),
                                  frames.size(), segment, &error)) {
        case UdpSegments::Result::Sent:
            return count;
        case UdpSegments::Result::Failed:
            // Chunk errors are limited to one report per 2000 ms and session, as a broken path
            // could raise one for every batch; other kinds are always reported. Zero means no
            // warning yet. After a warning at 10000, a failure at 11500 is silent and one at 12000
            // is reported.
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
    // With 3000 bytes, segment 1200 and count 3, the offsets are 0, 1200 and 2400 and the sizes
    // 1200, 1200 and 600. Both bounds matter: count caps the datagrams, and the size check keeps a
    // count that is too high from reading past the buffer.
    for (qsizetype at = 0; sent < count && at < frames.size(); ++sent, at += segment) {
        const qsizetype size = std::min<qsizetype>(segment, frames.size() - at);
        const qint64 written =
            udpSocket.writeDatagram(frames.constData() + at, size, s->peerAddr, s->peerPort);
        if (written < 0) {
            const QString line =
                QStringLiteral("UDP 发送失败 (%1 bytes): %2").arg(size).arg(udpSocket.errorString());
            if (kind == FilePlane::KindChunk) {
                const qint64 now = nowMs();
                // The timestamp is shared with the batch path above, so a session warns at one
                // pace whichever way its chunks are sent.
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

// Takes one frame, either from a datagram or from a VLF1 message, whose dispatch passes a null
// address and port 0. Liveness and the peer address are written only once the frame has opened and
// passed the copy check. False covers both a dropped frame and one for which onFrame returns
// false.
bool P2pEngine::handleFilePlaneBin(const QByteArray& bytes, const QHostAddress& from, quint16 port)
{
    if (shuttingDown)
        return false;
    FilePlane::Frame frame;
    if (!FilePlane::decodeFrame(bytes, &frame))
        return false;
    // The decoded id is kept for the next frame, so a run from one session skips the conversion.
    // The session itself is looked up every time, because it may have gone since the last frame.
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
        // Both checks wait until the frame has opened, so bytes that do not authenticate take no
        // place in the window. The insert tests and records in one step: the first copy goes in
        // and passes, the second is refused.
        if (s->sealedNonces.contains(nonce) || !s->openedNonces.insert(nonce))
            return false;
    }

    // An opened frame of any kind counts as a sign of life. onHeartbeat measures silence from this
    // time, so a direct peer busy with a transfer is not dropped for sending nothing else.
    s->lastRecvMs = nowMs();
    const bool direct = !EngineJson::isRelayed(from, port);
    // writeFilePlaneDatagrams sends to the stored address, so later frames go back the way this
    // one came. A relayed frame has no peer endpoint to offer and leaves the address unchanged.
    if (direct) {
        s->peerAddr = from;
        s->peerPort = port;
    }

    return files->onFrame(s, frame.kind, std::move(plain), direct);
}

// ---------------------------------------------------------------------------------------
// What the file exchange asks of the engine. The frame calls run per chunk: each is one
// inline hop to the engine's own member.

struct P2pEngine::FilesHost final : FileExchangeHost
{
    explicit FilesHost(P2pEngine& engine) : e(engine) {}
    P2pEngine& e;

    FileExchangeSession* sessionForSid(const QString& sid) override { return e.sessionBySid(sid); }
    FileExchangeSession* sessionForDevice(const QString& deviceId) override
    {
        return e.sessionByDevice(deviceId);
    }
    FileExchangeSession* activeFileSession() override { return e.activeSession(); }
    // The list is a snapshot with null entries left out, but its pointers are borrowed from the
    // session table and are good only while those sessions exist.
    QList<FileExchangeSession*> fileSessions() override
    {
        QList<FileExchangeSession*> out;
        out.reserve(e.sessions.byDevice().size());
        for (PeerSession* s : e.sessions.byDevice()) {
            if (s)
                out.append(s);
        }
        return out;
    }
    const QString& sessionSid(const FileExchangeSession* s) const override { return record(s)->sid; }
    QString peerDeviceOf(const FileExchangeSession* s) const override { return record(s)->peer.deviceId; }
    qint64 peerUserOf(const FileExchangeSession* s) const override { return record(s)->peer.userId; }
    bool isKeyed(const FileExchangeSession* s) const override { return record(s)->keyed; }
    bool isFileReady(const FileExchangeSession* s) const override { return e.sessionFileReady(record(s)); }
    bool isRelayedSession(const FileExchangeSession* s) const override { return record(s)->relay; }
    QHostAddress peerAddressOf(const FileExchangeSession* s) const override { return record(s)->peerAddr; }
    quint16 peerPortOf(const FileExchangeSession* s) const override { return record(s)->peerPort; }

    bool appendSealedFrame(FileExchangeSession* s, unsigned char kind, const QByteArray& plain,
                           QByteArray& out) override
    {
        return e.appendFilePlaneFrame(record(s), kind, plain, out);
    }
    int writeFrameDatagrams(FileExchangeSession* s, unsigned char kind, const QByteArray& frames, int count,
                            int segment) override
    {
        return e.writeFilePlaneDatagrams(record(s), kind, frames, count, segment);
    }
    // The frames are already sealed and are sealed once more as the payload of an encrypted
    // message. Base64 lets binary sit in JSON at the cost of a third more bytes, 900 becoming
    // 1200. On the receiving side dispatchAppMessage decodes b64 and passes the bytes to
    // handleFilePlaneBin.
    bool relayFrames(FileExchangeSession* s, const QByteArray& frames) override
    {
        return e.envelope->sendEncrypted(
            record(s), QStringLiteral("VLF1"),
            QJsonObject{{QStringLiteral("b64"), QString::fromLatin1(frames.toBase64())}}, QString());
    }

    QString resolveSharedFile(qint64 peerUserId, const QString& relPath) override
    {
        return e.resolveFileForPeer(peerUserId, relPath);
    }
    FileTransferWorker* transferWorker() const override { return e.worker(); }
    qint64 clockMs() const override { return e.nowMs(); }
    bool isShuttingDown() const override { return e.shuttingDown; }
    QString downloadFolder() const override { return e.effectiveDownloadDir(); }

    void reportStatus(const QString& text) override { Q_EMIT e.status(text); }
    void reportDownloadProgress(const QString& relPath, qint64 received, qint64 total) override
    {
        Q_EMIT e.downloadProgress(relPath, received, total);
    }
    void reportDownloadFinished(const QString& relPath, const QString& localPath, bool openAfter) override
    {
        Q_EMIT e.downloadFinished(relPath, localPath, openAfter);
    }
    void reportDownloadFailed(const QString& relPath, const QString& error) override
    {
        Q_EMIT e.downloadFailed(relPath, error);
    }
    void reportDownloadCancelled(const QString& relPath) override { Q_EMIT e.downloadCancelled(relPath); }
    void reportDownloadPaused(const QString& relPath, qint64 received, qint64 total) override
    {
        Q_EMIT e.downloadPaused(relPath, received, total);
    }
};

std::unique_ptr<FileExchangeHost> P2pEngine::makeFilesHost()
{
    return std::make_unique<FilesHost>(*this);
}

// Worked out afresh on each call, so a changed prefs.downloadDir applies from the next call on.
QString P2pEngine::effectiveDownloadDir() const
{
    return resolveDownloadDir(prefs.downloadDir);
}

// ---------------------------------------------------------------------------------------
// The worker

void P2pEngine::wireFileWorkerConnections()
{
    files->wireWorker(worker());
}

void P2pEngine::onWorkerSendAck(const QString& sid, const QString& fileId, qint64 ackOffset, bool done)
{
    files->onWorkerSendAck(sid, fileId, ackOffset, done);
}

void P2pEngine::onWorkerDownloadFinished(const QString& relPath, const QString& localPath, bool openAfter)
{
    files->onWorkerDownloadFinished(relPath, localPath, openAfter);
}

// ---------------------------------------------------------------------------------------
// Public operations

QString P2pEngine::netUploadKey(const QString& sid, const QString& fileId)
{
    return FileExchange::netUploadKey(sid, fileId);
}

int P2pEngine::clampChunkSize(int v)
{
    return FileExchange::clampChunkSize(v);
}

int P2pEngine::fileSendWindowBytes()
{
    return FileExchange::fileSendWindowBytes();
}

void P2pEngine::setFilePlaneTiming(const FilePlaneTiming& t)
{
    P2pThreading::call(this, [this, t] { files->setTiming(t); });
}

void P2pEngine::setFileOpener(std::function<void(const QString& localPath)> opener)
{
    P2pThreading::call(this, [this, opener] { files->setFileOpener(opener); });
}

void P2pEngine::downloadFile(const QString& relPath, const QString& outPath, bool openAfter)
{
    // When the call has to be reposted, a copy of it is queued and this one ends here; the copy
    // then enters the same method on the network thread and goes on. shuttingDown is read only
    // there, because || stops at the first true.
    if (repostToNetwork([=] { downloadFile(relPath, outPath, openAfter); }) || shuttingDown)
        return;
    // The active session is looked up when the posted call runs, not when the download was asked
    // for, so a switch of peer in between sends the request to the new one.
    guarded("downloadFile", [&] { files->startDownloadOn(activeSession(), relPath, outPath, openAfter); });
}

void P2pEngine::downloadFileFrom(const QString& deviceId, const QString& relPath, const QString& outPath,
                                 bool openAfter)
{
    if (repostToNetwork([=] { downloadFileFrom(deviceId, relPath, outPath, openAfter); }) || shuttingDown)
        return;
    guarded("downloadFileFrom",
            [&] { files->startDownloadOn(sessionByDevice(deviceId), relPath, outPath, openAfter); });
}

void P2pEngine::resumeDownload(const QString& relPath)
{
    if (repostToNetwork([=] { resumeDownload(relPath); }) || shuttingDown)
        return;
    files->resumeOn(activeSession(), relPath);
}

void P2pEngine::cancelDownload(const QString& relPath)
{
    if (repostToNetwork([=] { cancelDownload(relPath); }) || shuttingDown)
        return;
    files->cancelOn(activeSession(), relPath);
}

void P2pEngine::fetchRange(const QString& relPath, qint64 offset, qint64 length, RangeCallback callback)
{
    // Shutdown does not end the call here as it does for downloads: the callback still goes to
    // FileExchange, with a null session, so the request is not silently discarded at this point.
    if (repostToNetwork([=] { fetchRange(relPath, offset, length, callback); }))
        return;
    guarded("fetchRange", [&] {
        files->fetchRangeOn(shuttingDown ? nullptr : activeSession(), relPath, offset, length, callback);
    });
}

void P2pEngine::fetchRangeFrom(const QString& deviceId, const QString& relPath, qint64 offset, qint64 length,
                               RangeCallback callback)
{
    if (repostToNetwork([=] { fetchRangeFrom(deviceId, relPath, offset, length, callback); }))
        return;
    guarded("fetchRange", [&] {
        files->fetchRangeOn(shuttingDown ? nullptr : sessionByDevice(deviceId), relPath, offset, length,
                            callback);
    });
}

void P2pEngine::abortPeerFileTransfers(const QString& relPath)
{
    if (repostToNetwork([=] { abortPeerFileTransfers(relPath); }) || shuttingDown)
        return;
    // No callback is waiting on this call, so shutdown may end it early, unlike fetchRange.
    guarded("abortPeerFileTransfers", [&] { files->abortRangesOn(activeSession(), relPath); });
}

void P2pEngine::abortPeerFileTransfersFrom(const QString& deviceId, const QString& relPath)
{
    if (repostToNetwork([=] { abortPeerFileTransfersFrom(deviceId, relPath); }) || shuttingDown)
        return;
    guarded("abortPeerFileTransfers", [&] { files->abortRangesOn(sessionByDevice(deviceId), relPath); });
}
