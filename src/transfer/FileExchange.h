#pragma once

// FileExchange is the file plane of one peer engine: serving files to peers (answers to a
// REQ, the upload pump paced by acknowledgements, the watchdog), downloads (their requests,
// the paused table, handing chunks to the worker and the acknowledgements it owes) and
// byte-range fetches into memory.
//
// State it owns, and nobody else writes:
//   netUploads        the uploads being served, under netUploadKey(sid, fileId)
//   downloadRequests  what each running download was started with
//   pausedDownloads   downloads stopped by the end of their session, resumable
//   chunkBatch        download chunks read but not yet handed to the worker
//   offeredChatFiles  every chat file offered since going online, by the device it went to
//   the scratch buffers of the upload pump, the chunk ID cache, the timing, the opener
//   FileExchangeSession, the part of every session record that is the file plane's: its
//                     range fetches, running downloads, offered chat files, chunk size
//
// What it needs of the engine (sessions, sealing and sending a frame, the share resolver,
// the worker, the clock, the engine's signals) it asks through FileExchangeHost, which the
// engine implements; it never sees the engine itself. It lives on the engine's network
// thread as the engine's child, and every call into it runs there.

#include "api/Guarded.h"
#include "transfer/FilePlaneFrames.h"
#include "transfer/FileTransferWorker.h"
#include "transfer/FinishedTransfers.h"
#include "transfer/RangeCallback.h"

#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>

#include <functional>

struct FileExchangeSession;

class FileExchangeHost
{
public:
    virtual ~FileExchangeHost() = default;

    // --- sessions (null when there is none) ---
    virtual FileExchangeSession* sessionForSid(const QString& sid) = 0;
    virtual FileExchangeSession* sessionForDevice(const QString& deviceId) = 0;
    virtual FileExchangeSession* activeFileSession() = 0;
    // Every session indexed by device.
    virtual QList<FileExchangeSession*> fileSessions() = 0;
    virtual const QString& sessionSid(const FileExchangeSession* s) const = 0;
    virtual QString peerDeviceOf(const FileExchangeSession* s) const = 0;
    virtual qint64 peerUserOf(const FileExchangeSession* s) const = 0;
    virtual bool isKeyed(const FileExchangeSession* s) const = 0;
    // Keyed and allowed to transfer files; false for null.
    virtual bool isFileReady(const FileExchangeSession* s) const = 0;
    virtual bool isRelayedSession(const FileExchangeSession* s) const = 0;
    virtual QHostAddress peerAddressOf(const FileExchangeSession* s) const = 0;
    virtual quint16 peerPortOf(const FileExchangeSession* s) const = 0;

    // --- frames ---
    // Seals the plain with the session key and appends the frame to out; false (out
    // unchanged) when it cannot.
    virtual bool appendSealedFrame(FileExchangeSession* s, unsigned char kind, const QByteArray& plain,
                                   QByteArray& out) = 0;
    // Writes `count` frames lying back to back in `frames` (each `segment` bytes, the last
    // possibly shorter) as datagrams to the session's peer; how many were sent.
    virtual int writeFrameDatagrams(FileExchangeSession* s, unsigned char kind, const QByteArray& frames,
                                    int count, int segment) = 0;
    // Sends frames through the server as one relayed "VLF1" message.
    virtual bool relayFrames(FileExchangeSession* s, const QByteArray& frames) = 0;

    // --- what else the file plane needs ---
    // The local file a peer user may fetch under relPath, or empty.
    virtual QString resolveSharedFile(qint64 peerUserId, const QString& relPath) = 0;
    // The worker, or null; tested before each queued call by name.
    virtual FileTransferWorker* transferWorker() const = 0;
    virtual qint64 clockMs() const = 0;
    virtual bool isShuttingDown() const = 0;
    virtual QString downloadFolder() const = 0;

    // --- the engine's signals ---
    virtual void reportStatus(const QString& text) = 0;
    virtual void reportDownloadProgress(const QString& relPath, qint64 received, qint64 total) = 0;
    virtual void reportDownloadFinished(const QString& relPath, const QString& localPath, bool openAfter) = 0;
    virtual void reportDownloadFailed(const QString& relPath, const QString& error) = 0;
    virtual void reportDownloadCancelled(const QString& relPath) = 0;
    virtual void reportDownloadPaused(const QString& relPath, qint64 received, qint64 total) = 0;
};

class FileExchange : public QObject
{
    Q_OBJECT

public:
    // One running byte-range fetch, owned by its session's rangeJobs.
    struct RangeJob
    {
        QString key; // "%1|%2|%3": relPath, offset, length
        QString relPath;
        QString fileId; // empty until the peer's RESP names the transfer
        qint64 totalSize = 0;
        qint64 offset = 0;
        qint64 length = 0;
        qint64 nextOffset = 0;
        QByteArray buffer;
        QMap<qint64, QByteArray> pendingChunks;
        qint64 pendingBytes = 0;
        RangeCallback callback;
        bool openEnded = false;    // asked for with length <= 0: a size probe
        quint64 serial = 0;        // tells this job from a later one under the same key
        qint64 lastActivityMs = 0; // the REQ, the RESP or the last chunk
        qint64 knownEnd = -1;      // where the peer said the data ends (RESP length, last chunk)
    };

    // One running upload, owned by netUploads under netUploadKey(sid, fileId).
    struct NetUpload
    {
        QString sid;
        QString fileId;
        QString relPath;
        QString localPath;
        qint64 sentOffset = 0;
        qint64 ackedOffset = 0;
        qint64 endOffset = 0;
        int chunk = 8192;
        int watchdogGen = 0;
        int retries = 0;
        qint64 lastAckMs = 0;
        qint64 startMs = 0;
        qint64 bytesSinceLog = 0;
        bool cancelled = false;
        bool stream = false;
        QFile file;
        bool announced = false;  // the first chunk's status line is out
        bool pumpQueued = false; // a pass is already posted
        // The watchdog armed last: when it is due and what it saw. A new timer is started
        // only when the deadline comes before the one already pending (watchdogTimerAtMs);
        // a timer that fires early re-arms itself for the deadline.
        qint64 watchdogTimerAtMs = 0; // 0: none pending
        qint64 watchdogDueMs = 0;     // 0: not armed
        qint64 watchdogAcked = 0;
        qint64 watchdogLastAckMs = 0;
        QByteArray readAhead; // file bytes from readAheadAt on, read in large blocks
        qint64 readAheadAt = 0;
        QByteArray fileIdUtf8;
    };

    // What a download was started with, until it ends: where it goes and which resume
    // offset was asked for (checked against the peer's answer).
    struct DownloadRequest
    {
        QString outPath;
        bool openAfter = false;
        qint64 resumeOffset = 0;
    };

    // File-plane intervals and bounds; the defaults are the product's. Tests shorten them.
    struct Timing
    {
        int watchdogMs = 4000;       // no acknowledgement progress while the window is open
        int watchdogFullMs = 500;    // ... and while it is full
        qint64 ackTimeoutMs = 12000; // an upload without an advancing acknowledgement fails
        int maxWatchdogRetries = 40;
        qint64 streamCancelGraceMs = 800; // a stream CANCEL spares uploads younger than this
        int rangeIdleMs = 30000;          // a range fetch without RESP or chunk fails
        int maxUploadsPerSession = 64;    // REQs beyond this are refused
    };

    // A download stopped because its session ended; resumable for the life of the process.
    struct PausedDownload
    {
        QString deviceId;
        QString relPath;
        QString outPath;
        qint64 received = 0;
        qint64 total = 0;
        bool openAfter = false;
    };

    FileExchange(FileExchangeHost& host, QObject* parent);
    ~FileExchange() override;

    static QString netUploadKey(const QString& sid, const QString& fileId);
    static int clampChunkSize(int v);
    static int fileSendWindowBytes();
    // Queues a range fetch's completion to the GUI thread; never runs it inline.
    static void deliverRangeCallback(const RangeCallback& cb, bool ok, const QByteArray& data, qint64 total,
                                     const QString& error);

    void setTiming(const Timing& timing);
    // An empty function restores the desktop's default application.
    void setFileOpener(std::function<void(const QString& localPath)> opener);

    // --- intake (frames already opened with the session key) ---
    // True when a download chunk went into the batch. `intake`: from the datagram intake,
    // whose pass ends with flushChunkBatch; relayed frames schedule their own flush.
    bool onFrame(FileExchangeSession* s, unsigned char kind, QByteArray plain, bool intake);
    void onFileMeta(FileExchangeSession* s, const QJsonObject& meta);
    void onFileChunk(FileExchangeSession* s, const QJsonObject& msg);
    void onFileAck(FileExchangeSession* s, const QJsonObject& ack);
    void flushChunkBatch();

    // --- the worker ---
    // Connects the worker's reports to this object (after dropping older connections).
    void wireWorker(FileTransferWorker* w);
    void onWorkerSendAck(const QString& sid, const QString& fileId, qint64 ackOffset, bool done);
    void onWorkerDownloadFinished(const QString& relPath, const QString& localPath, bool openAfter);

    // --- downloads and ranges, for the engine's posted methods ---
    void startDownloadOn(FileExchangeSession* s, const QString& relPath, const QString& outPath,
                         bool openAfter);
    void resumeOn(FileExchangeSession* s, const QString& relPath);
    void cancelOn(FileExchangeSession* s, const QString& relPath);
    void resumePausedForDevice(const QString& deviceId);
    void fetchRangeOn(FileExchangeSession* s, const QString& relPath, qint64 offset, qint64 length,
                      const RangeCallback& callback);
    void abortRangesOn(FileExchangeSession* s, const QString& relPath);

    // --- session life ---
    // The session is keyed: the worker learns its chunk size.
    void sessionKeyed(FileExchangeSession* s);
    // Offers a local file in the session's chat under chatPath. The offer outlives the
    // session: the receiver may fetch it over a later session with the same device.
    void offerChatFile(FileExchangeSession* s, const QString& chatPath, const QString& localPath);
    // Going offline: no chat file stays offered.
    void forgetChatFiles() { offeredChatFiles.clear(); }
    // The session ends: its downloads pause in the worker, its fetches fail, its uploads stop.
    void clearSession(FileExchangeSession* s);
    // Downloads without a chunk or report for longer than idleMs fail.
    void expireIdleDownloads(qint64 now, qint64 idleMs);
    void removeAllUploads();
    int preferredFileChunkSize(const FileExchangeSession* s) const;

    // The tables, for tests.
    QHash<QString, NetUpload*>& uploadsTable() { return netUploads; }
    QHash<QString, PausedDownload>& pausedTable() { return pausedDownloads; }
    QHash<QString, DownloadRequest>& requestTable() { return downloadRequests; }

private:
    template <typename Fn> bool guarded(const char* where, Fn&& fn);

    // --- frames (FileExchange.cpp) ---
    bool sendFilePlane(FileExchangeSession* s, unsigned char kind, const QByteArray& plain);
    bool sendFilePlaneAck(FileExchangeSession* s, const QString& fileId, qint64 ackOffset, bool done);
    bool sendFilePlaneMeta(FileExchangeSession* s, const QJsonObject& meta);
    void onFileChunkBin(FileExchangeSession* s, const QString& fileId, qint64 offset, bool last,
                        const QByteArray& data);

    // --- serving (FileExchangeServe.cpp) ---
    void serveFileMeta(FileExchangeSession* s, const QJsonObject& request);
    void startNetUpload(FileExchangeSession* s, const QString& fileId, const QString& relPath,
                        const QString& localPath, qint64 offset, qint64 end, int chunk, bool stream);
    void schedulePump(const QString& key, int delayMs = 0);
    void pumpNetUpload(const QString& key);
    void armUploadWatchdog(const QString& key, NetUpload* up);
    void onUploadWatchdog(const QString& key);
    void onFileAckValues(FileExchangeSession* s, const QString& fileId, qint64 ackOffset, bool done);
    void onPeerCancel(FileExchangeSession* s, const QJsonObject& meta);
    void removeNetUpload(const QString& key);
    void noteFileChunkSendFailed(FileExchangeSession* s, int failedPlainBytes);

    // --- downloads (FileExchangeDownload.cpp) ---
    void onDownloadResponse(FileExchangeSession* s, const QJsonObject& meta);
    void cancelPausedEntry(const QString& key);
    void cancelActiveDownload(FileExchangeSession* s, const QString& relPath);
    void endDownloadEverywhere(const QString& relPath);

    // --- byte ranges (FileExchangeRange.cpp) ---
    void onRangeResponse(FileExchangeSession* s, RangeJob* job, const QJsonObject& meta);
    void onRangeChunk(FileExchangeSession* s, RangeJob* job, qint64 offset, bool last,
                      const QByteArray& data);
    void finishRange(FileExchangeSession* s, RangeJob* job, bool ok, const QString& error);
    // True when the chunk belongs to a range fetch that ended (and was answered).
    bool answerChunkOfFinishedRange(FileExchangeSession* s, const QString& fileId);
    void armRangeIdle(const QString& sid, RangeJob* job);

    FileExchangeHost& host;

    QHash<QString, NetUpload*> netUploads;
    QHash<QString, PausedDownload> pausedDownloads;
    QHash<QString, DownloadRequest> downloadRequests; // sid + "\n" + relPath, while running
    // Peer device -> "__chat__/..." -> local path. A receiver holds its fetch until the
    // sender's session is ready; when the session that carried the offer ended meanwhile,
    // the fetch arrives over the next one and must still find the file.
    QHash<QString, QHash<QString, QString>> offeredChatFiles;
    // Download chunks read by the datagram intake, handed to the worker in batches
    // (flushChunkBatch) of about 64 KiB, when a pass ends, and before anything else is asked
    // of the worker, so its calls keep their order.
    QList<FileTransferWorker::IncomingChunk> chunkBatch;
    qint64 chunkBatchBytes = 0;
    bool chunkFlushPosted = false;  // a flush of relayed chunks waits in the event queue
    FilePlane::IdCache fpRxFileIds; // the file IDs of the chunks received last, as text
    // Reused for every frame sent: the plain of a chunk, a single frame, and the frames of
    // one send.
    QByteArray fpPlainScratch;
    QByteArray fpFrameScratch;
    QByteArray fpBatch;
    Timing fpTiming;
    std::function<void(const QString&)> fileOpener;
    quint64 rangeSerial = 0;
};

// The file plane's part of a session record: the engine's session record derives from it,
// and only FileExchange changes it.
struct FileExchangeSession
{
    FileExchangeSession() = default;
    ~FileExchangeSession();
    FileExchangeSession(const FileExchangeSession&) = delete;
    FileExchangeSession& operator=(const FileExchangeSession&) = delete;

    QHash<QString, FileExchange::RangeJob*> rangeJobs;         // owns the jobs
    QHash<QString, FileExchange::RangeJob*> rangeJobsByFileId; // same jobs, not owning
    QHash<QString, qint64> activeDownloads;                    // relPath -> clock of last activity
    QHash<QString, QString> chatFiles;                         // "__chat__/..." -> local path
    // Range fetches that ended with a final acknowledgement, by file ID: a resent window
    // is answered with it again instead of being taken for a download's early chunks.
    FinishedTransfers finishedRanges;
    int chunkPrefer = 8192;
    qint64 lastChunkWarnMs = 0; // also throttles the engine's datagram-write warnings
};

template <typename Fn> bool FileExchange::guarded(const char* where, Fn&& fn)
{
    return runGuarded(where, std::forward<Fn>(fn), [this](const QString& text) { host.reportStatus(text); });
}
