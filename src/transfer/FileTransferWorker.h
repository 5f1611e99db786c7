#pragma once

#include "transfer/DownloadFile.h"
#include "transfer/FinishedTransfers.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMultiHash>
#include <QMutex>
#include <QMutexLocker>
#include <QObject>
#include <QString>

#include <atomic>
#include <map>
#include <memory>
#include <utility>
#include <vector>

// The disk side of every download. The engine creates it without a parent, moves it to
// its own thread "P2pFile" and reaches it only by queued calls by method name; it answers
// only by signals, which the engine receives queued on its network thread. The engine
// owns the network and the session crypto, the worker owns the output files.
//
// A download is keyed by session ID + "\n" + relPath; a chunk stream by session ID +
// "\n" + the peer's file ID (the session ID is opaque here). Files are written strictly
// in order under their final name; chunks that arrive out of order are held up to
// kMaxPendingBytes per job, chunks that arrive before their download has begun up to the
// early-chunk bounds below, and everything beyond that is dropped for the sender's
// retransmission to bring again. A chunk is acknowledged only with the contiguous offset
// already handed to the file, never with data that is merely held.
//
// Acknowledgements are cumulative, so a backlogged worker need not pay a write and two
// queued signals per chunk: in-order data is gathered and written in batches of up to
// kWriteBatchBytes, and the acknowledgement and progress report go out once the chunks
// already queued behind it have been handled, or as soon as a full batch is written.
// The engine hands chunks over in batches (handOffChunks): at the end of a batch with no
// other batch waiting behind it, what was gathered is written and acknowledged at once,
// since the sender may be waiting for exactly that; only while batches queue up does the
// worker gather across them. Completion, failure, pause and cancel write or drop what is
// gathered at once, and a finished download is reported in the order acknowledgement
// (done), progress, finished.
//
// Downloads never overwrite an existing file: a fresh download whose target exists is
// written to the first free name "a (1).txt", "a (2).txt", ... and every signal reports
// the name actually used. Resuming writes into a file only when it is a partial file that
// a paused download of this process left behind, unchanged since, and only from an
// offset that file reaches. A write or close error fails the download; it is never
// reported as finished.
//
// mutex is the program's only lock. Every slot runs on the worker's thread, one at a
// time; the lock is held around table work and never taken twice on one path.
class FileTransferWorker : public QObject
{
    Q_OBJECT

public:
    struct PendingDownload
    {
        QString sessionId;
        QString relPath;
        QString outPath; // chosen by the caller; may be empty
        bool openAfter = false;
    };

    struct DownloadJob
    {
        QString sessionId;
        QString relPath; // every signal reports the download under this name
        QString localPath;
        QString fileId;
        bool openAfter = false;
        qint64 size = 0;             // announced; below 1 means unknown
        qint64 received = 0;         // taken without a gap from 0; the next offset expected
        qint64 stored = 0;           // of those, handed to the file: its length, what acks report
        QList<QByteArray> unwritten; // received - stored bytes, gathered for one write
        qint64 unwrittenBytes = 0;
        bool ackOwed = false;      // a chunk was handled since the last acknowledgement
        bool progressOwed = false; // and some of it was in order
        std::map<qint64, QByteArray> pendingChunks;
        qint64 pendingBytes = 0;
        qint64 knownEnd = -1; // end of the furthest chunk flagged last
        std::unique_ptr<DownloadFile> file;
    };

    // One received chunk as the engine hands it over.
    struct IncomingChunk
    {
        QString sessionId;
        QString fileId;
        qint64 offset = 0;
        bool last = false;
        QByteArray data;
    };

    struct EarlyChunk
    {
        qint64 offset = 0;
        bool last = false;
        QByteArray data;
    };

    // What became of one chunk. Queued calls ignore it; tests read it.
    enum class ChunkResult
    {
        Written,           // in order, taken for the file (with any held chunks it joined)
        Repeated,          // wholly below the contiguous offset: already stored
        Buffered,          // beyond a gap, held until the gap is filled
        DroppedDuplicate,  // beyond a gap at an offset already held
        DroppedBufferFull, // beyond a gap, over kMaxPendingBytes
        DroppedBeyondSize, // starts at or after the announced size, or its range is invalid
        Held,              // no running download for it yet: kept as an early chunk
        DroppedHeldFull,   // no running download, and the early-chunk bounds are reached
        Failed,            // the write or the final close failed; the download ended
        AfterFinish,       // for a download that finished: its final acknowledgement is sent again
    };
    Q_ENUM(ChunkResult)

    // Out-of-order data held in memory per running download (a total of exactly this
    // is still taken).
    static constexpr qint64 kMaxPendingBytes = 524288;
    static constexpr int kMaxPendingChunks = 1024;
    // In-order data gathered before it is written, when chunks arrive faster than single
    // writes would take them. Well below the sender's window, so acks keep it moving.
    static constexpr qint64 kWriteBatchBytes = 65536;
    // Early chunks: per chunk stream and over all streams of the worker.
    static constexpr qint64 kMaxEarlyBytesPerStream = 524288;
    static constexpr int kMaxEarlyChunksPerStream = 1024;
    static constexpr qint64 kMaxEarlyBytesTotal = 8 * 1024 * 1024;
    static constexpr int kMaxEarlyChunksTotal = 8192;
    // Highest counter tried for a free output name before giving up.
    static constexpr int kMaxNameCounter = 9999;

    explicit FileTransferWorker(QObject* parent = nullptr);
    ~FileTransferWorker() override;

    // Test seam: how output files are made. Set before the first download begins.
    void setFileFactory(DownloadFileFactory factory);

    // Any thread: queues the chunks to be handled on the worker's thread, in order, after
    // every call queued before. The same as one writeDownloadChunk call per chunk, except
    // that the reports for the batch go out together when it ends.
    void handOffChunks(QList<IncomingChunk> batch);

    static QString chunkKey(const QString& sessionId, const QString& fileId);
    static QString downloadKey(const QString& sessionId, const QString& relPath);

    // "a.txt" -> "a (n).txt" in the same folder; ".profile" -> ".profile (n)".
    static QString numberedName(const QString& path, int n);

public Q_SLOTS:
    // The engine, just before it sends the REQ. Replaces any registration under the key.
    void registerDownloadPending(const QString& sessionId, const QString& relPath, const QString& outPath,
                                 bool openAfter);
    // The engine, on the peer's RESP: opens the output file and starts the job. resumeAt
    // is the offset the peer will send from.
    void beginDownload(const QString& sessionId, const QString& relPath, const QString& fileId, qint64 size,
                       const QString& fileName, const QString& outPathHint, qint64 resumeAt);
    // Every received chunk of a download: written, held or dropped, and acknowledged with
    // the contiguous offset when its download runs.
    FileTransferWorker::ChunkResult writeDownloadChunk(const QString& sessionId, const QString& fileId,
                                                       qint64 offset, bool last, const QByteArray& data);
    // Ends one download and deletes its partial file.
    void cancelDownload(const QString& sessionId, const QString& relPath);
    // Ends every download of the session, keeping partial files.
    void cancelSession(const QString& sessionId);
    // Stops every download of the session, keeping partial files, reporting each paused.
    void pauseSession(const QString& sessionId, const QString& deviceId);

    // Addressed by the engine's upload side; the worker has no upload role.
    void setSessionChunkPrefer(const QString& sessionId, int chunkSize);
    void onUploadAck(const QString& sessionId, const QString& fileId, qint64 ackOffset, bool done);
    void onChunkSendResult(const QString& sessionId, const QString& fileId, bool ok, int failedPlainBytes,
                           int preferredChunkSize);

Q_SIGNALS:
    void requestSendAck(const QString& sessionId, const QString& fileId, qint64 ackOffset, bool done);
    void downloadProgress(const QString& relPath, qint64 received, qint64 total);
    void downloadFinished(const QString& relPath, const QString& localPath, bool openAfter);
    void downloadFailed(const QString& relPath, const QString& error);
    void downloadCancelled(const QString& relPath);
    void downloadPaused(const QString& deviceId, const QString& relPath, qint64 received, qint64 total,
                        const QString& outPath, bool openAfter);
    // The upload half's signals; never emitted, declared for the engine's bridge.
    void requestSendChunk(const QString& sessionId, const QString& fileId, qint64 offset, bool last,
                          const QByteArray& data);
    void uploadAborted(const QString& sessionId, const QString& fileId, const QString& error);

private:
    struct EarlyList
    {
        QList<EarlyChunk> chunks; // arrival order, duplicates included
        qint64 bytes = 0;
    };

    DownloadJob* downloadByFileId(const QString& sessionId, const QString& fileId) const;
    DownloadJob* downloadByRel(const QString& sessionId, const QString& relPath) const;
    enum class Append
    {
        Gathered,
        Wrote,
        Failed
    };
    Append appendDownloadContiguous(DownloadJob* job, const QByteArray& data);
    void gather(DownloadJob* job, const QByteArray& data);
    bool writeOut(DownloadJob* job);
    void oweReport(DownloadJob* job, bool progress);
    void flushReports();
    void writeDownloadChunks(const QList<IncomingChunk>& batch);
    void removeDownload(DownloadJob* job);
    bool finishDownload(DownloadJob* job, QMutexLocker<QMutex>& lock);
    void replayEarlyChunks(const QString& sessionId, const QString& fileId);
    void dropEarlyList(const QString& key);
    void dropEarlyListsOfSession(const QString& sessionId);
    std::unique_ptr<DownloadFile> makeFile() const;
    // Opens the output for a begin; on failure returns null and sets error.
    std::unique_ptr<DownloadFile> openOutput(QString& path, qint64 resumeAt, qint64& received,
                                             QString& error);
    static QString outputPathFor(const PendingDownload& reg, const QString& relPath, const QString& fileName,
                                 const QString& outPathHint);
    static void rememberPartial(const QString& path);
    static bool takePartial(const QString& path);

    // Shared by every worker of the process, as is the record of kept partial files it
    // guards: paused downloads outlive a restart of the worker.
    static QMutex mutex;

    QHash<QString, PendingDownload> pendingDownloads;
    QHash<QString, DownloadJob*> downloadsByRel;
    // By the peer's file ID; several sessions may carry the same one, so a file ID one
    // peer chose never shadows another session's download.
    QMultiHash<QString, DownloadJob*> downloadsByFileId;
    QHash<QString, EarlyList> earlyChunks;
    QList<std::pair<QString, QString>> owedReports; // session and file IDs owed an ack
    bool flushQueued = false;
    bool inBatch = false;              // reports are flushed when the batch ends
    std::atomic<int> queuedBatches{0}; // handed over and not yet begun
    std::vector<char> batchBuffer;     // where a batch of gathered chunks is joined for one write
    qint64 earlyBytesTotal = 0;
    int earlyCountTotal = 0;
    // Downloads finished in a session still running, by chunkKey, with the offset of their
    // final acknowledgement: a resent last window would otherwise wait as early chunks.
    FinishedTransfers finishedDownloads;
    DownloadFileFactory fileFactory;
};
