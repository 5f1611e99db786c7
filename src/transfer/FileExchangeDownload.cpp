// Downloads of whole files from a peer: starting one (a REQ on the file plane, registered
// with the worker first), the peer's answer, resuming paused downloads, cancelling, and the
// worker's reports relayed as the engine's own signals. The receive time-out is part of
// the heartbeat tick.
//
// The disk side runs on the worker's thread "P2pFile". The engine reaches it only by queued
// calls and learns the outcome from its signals, which arrive queued on this thread; the
// only file-system work here is checking that a partial file still exists before a resume
// and deleting the partial file of a cancelled paused download.

#include "transfer/FileExchange.h"

#include "platform/DesktopOpen.h"
#include "transfer/DownloadFile.h"
#include "transfer/FileNameFit.h"
#include "transfer/FilePlaneFrames.h"
#include "transfer/FileTransferWorker.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>

namespace {

QString pausedKey(const QString& deviceId, const QString& relPath)
{
    return deviceId + QLatin1Char('\n') + relPath;
}

QString requestKey(const QString& sid, const QString& relPath)
{
    return sid + QLatin1Char('\n') + relPath;
}

QString lastSegment(const QString& relPath)
{
    return relPath.mid(relPath.lastIndexOf(QLatin1Char('/')) + 1);
}

} // namespace

void FileExchange::setFileOpener(std::function<void(const QString& localPath)> opener)
{
    fileOpener = std::move(opener);
}

// ---------------------------------------------------------------------------------------
// Operations for the windows

void FileExchange::resumeOn(FileExchangeSession* s, const QString& relPath)
{
    if (!host.isFileReady(s)) {
        host.reportStatus(QStringLiteral("请先重新连接后再继续"));
        return;
    }
    const auto it = pausedDownloads.constFind(pausedKey(host.peerDeviceOf(s), relPath));
    if (it == pausedDownloads.cend())
        return;
    const PausedDownload entry = it.value();
    guarded("resumeDownload", [&] { startDownloadOn(s, entry.relPath, entry.outPath, entry.openAfter); });
}

void FileExchange::cancelOn(FileExchangeSession* s, const QString& relPath)
{
    guarded("cancelDownload", [&] {
        if (!s) {
            if (relPath.isEmpty())
                return;
            const QStringList keys = pausedDownloads.keys();
            for (const QString& key : keys) {
                const auto it = pausedDownloads.constFind(key);
                if (it != pausedDownloads.cend() && it->relPath == relPath)
                    cancelPausedEntry(key);
            }
            return;
        }
        if (!relPath.isEmpty()) {
            cancelActiveDownload(s, relPath);
            return;
        }
        const QStringList running = s->activeDownloads.keys();
        const bool anyPaused = !pausedDownloads.isEmpty();
        for (const QString& r : running)
            cancelActiveDownload(s, r);
        const QString prefix = host.peerDeviceOf(s) + QLatin1Char('\n');
        const QStringList keys = pausedDownloads.keys();
        for (const QString& key : keys) {
            const auto it = pausedDownloads.constFind(key);
            if (key.startsWith(prefix) && it != pausedDownloads.cend())
                cancelActiveDownload(s, it->relPath);
        }
        if (!running.isEmpty() || anyPaused)
            host.reportStatus(QStringLiteral("已取消全部下载"));
    });
}

void FileExchange::cancelActiveDownload(FileExchangeSession* s, const QString& relPath)
{
    const QString key = pausedKey(host.peerDeviceOf(s), relPath);
    if (pausedDownloads.contains(key)) {
        cancelPausedEntry(key);
        return;
    }
    if (!s->activeDownloads.contains(relPath))
        return;
    s->activeDownloads.remove(relPath);
    downloadRequests.remove(requestKey(host.sessionSid(s), relPath));
    if (FileTransferWorker* w = host.transferWorker()) {
        QMetaObject::invokeMethod(w, "cancelDownload", Qt::QueuedConnection,
                                  Q_ARG(QString, host.sessionSid(s)), Q_ARG(QString, relPath));
    }
    host.reportDownloadCancelled(relPath);
    host.reportStatus(QStringLiteral("已取消下载: ") + lastSegment(relPath));
}

void FileExchange::cancelPausedEntry(const QString& key)
{
    const PausedDownload entry = pausedDownloads.take(key);
    if ((entry.received > 0 || entry.total > 0) && !entry.outPath.isEmpty())
        QFile::remove(entry.outPath);
    host.reportDownloadCancelled(entry.relPath);
    host.reportStatus(QStringLiteral("已取消下载: ") + lastSegment(entry.relPath));
}

// ---------------------------------------------------------------------------------------
// Starting, answering, resuming

void FileExchange::startDownloadOn(FileExchangeSession* s, const QString& relPath, const QString& outPath,
                                   bool openAfter)
{
    if (!host.isFileReady(s)) {
        host.reportDownloadFailed(relPath, QStringLiteral("session not ready"));
        return;
    }
    if (s->activeDownloads.contains(relPath)) {
        host.reportStatus(QStringLiteral("已在下载中: ") + relPath);
        return;
    }
    QString out = outPath;
    qint64 resumeAt = 0;
    const QString pkey = pausedKey(host.peerDeviceOf(s), relPath);
    if (pausedDownloads.contains(pkey)) {
        const PausedDownload entry = pausedDownloads.take(pkey);
        if (!entry.outPath.isEmpty())
            out = entry.outPath;
        // Resume only a partial file that still holds exactly what was received (the worker
        // checks it again against its own record). One changed or cut meanwhile is not
        // continued: the download starts over, into a free name beside it.
        const QFileInfo partial(out);
        if (entry.received >= 1 && !out.isEmpty() && partial.exists() && partial.isFile() &&
            partial.size() == entry.received)
            resumeAt = entry.received;
    }

    // Requests left behind by sessions that are gone are of no use to anybody.
    for (auto it = downloadRequests.begin(); it != downloadRequests.end();) {
        const QString sid = it.key().section(QLatin1Char('\n'), 0, 0);
        if (!host.sessionForSid(sid))
            it = downloadRequests.erase(it);
        else
            ++it;
    }

    s->activeDownloads.insert(relPath, host.clockMs());
    downloadRequests.insert(requestKey(host.sessionSid(s), relPath),
                            DownloadRequest{out, openAfter, resumeAt});
    if (FileTransferWorker* w = host.transferWorker()) {
        QMetaObject::invokeMethod(w, "registerDownloadPending", Qt::QueuedConnection,
                                  Q_ARG(QString, host.sessionSid(s)), Q_ARG(QString, relPath),
                                  Q_ARG(QString, out), Q_ARG(bool, openAfter));
    }
    sendFilePlaneMeta(s, FilePlane::makeRequest(relPath, preferredFileChunkSize(s), resumeAt));
}

void FileExchange::onDownloadResponse(FileExchangeSession* s, const QJsonObject& meta)
{
    const QString op = meta.value(QLatin1String("op")).toString();
    const QString relPath = meta.value(QLatin1String("relPath")).toString();
    if (op == QLatin1String("ERR")) {
        s->activeDownloads.remove(relPath);
        downloadRequests.remove(requestKey(host.sessionSid(s), relPath));
        // The worker still holds the registration; left there it would come back as a
        // paused download when the session ends, although the peer refused it.
        if (FileTransferWorker* w = host.transferWorker()) {
            QMetaObject::invokeMethod(w, "cancelDownload", Qt::QueuedConnection,
                                      Q_ARG(QString, host.sessionSid(s)), Q_ARG(QString, relPath));
        }
        host.reportDownloadFailed(relPath, meta.value(QLatin1String("error")).toString());
        return;
    }
    if (op != QLatin1String("RESP"))
        return;

    const FilePlane::Response resp = FilePlane::parseResponse(meta);
    if (!FilePlane::fileIdAcceptable(resp.fileId))
        return; // no chunk could ever be matched to it
    const QString name = FilePlane::safeFileName(resp.name, relPath);
    const qint64 resumeAt = resp.hasOffset && resp.offset >= 0 ? resp.offset : 0;
    const DownloadRequest request = downloadRequests.value(requestKey(host.sessionSid(s), relPath));

    if (request.resumeOffset > 0 && resumeAt < request.resumeOffset) {
        // The peer's file is now shorter than our partial file: the partial belongs to
        // another version of it. Start over from the beginning, writing into the same file.
        host.reportStatus(QStringLiteral("续传位置 %1 超出对端文件 (%2 bytes)，从头下载: %3")
                              .arg(request.resumeOffset)
                              .arg(resp.size)
                              .arg(relPath));
        downloadRequests[requestKey(host.sessionSid(s), relPath)].resumeOffset = 0;
        s->activeDownloads.insert(relPath, host.clockMs());
        sendFilePlaneMeta(s, FilePlane::makeRequest(relPath, preferredFileChunkSize(s), 0));
        return;
    }

    s->activeDownloads.insert(relPath, host.clockMs());
    // Without an output path of its own the file goes to the configured download folder.
    const QString hint = QDir(host.downloadFolder()).filePath(name);
    host.reportStatus(QStringLiteral("download begin %1 bytes").arg(resp.size));
    FileTransferWorker* w = host.transferWorker();
    if (resp.size >= 1) {
        if (w) {
            QMetaObject::invokeMethod(w, "beginDownload", Qt::QueuedConnection,
                                      Q_ARG(QString, host.sessionSid(s)), Q_ARG(QString, relPath),
                                      Q_ARG(QString, resp.fileId), Q_ARG(qint64, resp.size),
                                      Q_ARG(QString, name), Q_ARG(QString, hint), Q_ARG(qint64, resumeAt));
        }
        return;
    }

    // An empty file: no chunk follows. It is made on the worker's thread, under a free name
    // when the target exists, and reported under the name it really got.
    s->activeDownloads.remove(relPath);
    downloadRequests.remove(requestKey(host.sessionSid(s), relPath));
    const QString target = FileNameFit::fitLastComponent(
        QDir::cleanPath(QFileInfo(request.outPath.isEmpty() ? hint : request.outPath).absoluteFilePath()));
    if (!w) {
        host.reportDownloadFailed(relPath, QStringLiteral("cannot open output file: ") + target);
        return;
    }
    QMetaObject::invokeMethod(w, "cancelDownload", Qt::QueuedConnection, Q_ARG(QString, host.sessionSid(s)),
                              Q_ARG(QString, relPath)); // drops the registration, nothing else
    QPointer<FileExchange> self(this);
    QMetaObject::invokeMethod(
        w,
        [self, relPath, target] {
            QDir().mkpath(QFileInfo(target).absolutePath());
            QString made;
            for (int n = 0; n <= FileTransferWorker::kMaxNameCounter && made.isEmpty(); ++n) {
                const QString candidate = n == 0 ? target : FileTransferWorker::numberedName(target, n);
                DownloadFile f;
                if (f.createNew(candidate) && f.close())
                    made = candidate;
                else if (!QFileInfo::exists(candidate) && !QFileInfo(candidate).isSymLink())
                    break; // not taken, yet it cannot be made: the folder is unusable
            }
            if (!self)
                return;
            QMetaObject::invokeMethod(
                self.data(),
                [self, relPath, target, made] {
                    if (!self || self->host.isShuttingDown())
                        return;
                    if (made.isEmpty())
                        self->host.reportDownloadFailed(relPath,
                                                        QStringLiteral("cannot open output file: ") + target);
                    else
                        self->host.reportDownloadFinished(relPath, made, false);
                },
                Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

void FileExchange::resumePausedForDevice(const QString& deviceId)
{
    FileExchangeSession* s = host.sessionForDevice(deviceId);
    if (!host.isFileReady(s))
        return;
    const QString prefix = deviceId + QLatin1Char('\n');
    const QStringList keys = pausedDownloads.keys();
    for (const QString& key : keys) {
        if (!key.startsWith(prefix))
            continue;
        const auto it = pausedDownloads.constFind(key);
        if (it == pausedDownloads.cend())
            continue;
        const PausedDownload entry = it.value();
        startDownloadOn(s, entry.relPath, entry.outPath, entry.openAfter);
    }
}

// ---------------------------------------------------------------------------------------
// The worker's reports

void FileExchange::endDownloadEverywhere(const QString& relPath)
{
    for (FileExchangeSession* s : host.fileSessions()) {
        if (s)
            s->activeDownloads.remove(relPath);
    }
    for (auto it = downloadRequests.begin(); it != downloadRequests.end();) {
        if (it.key().section(QLatin1Char('\n'), 1) == relPath)
            it = downloadRequests.erase(it);
        else
            ++it;
    }
}

void FileExchange::wireWorker(FileTransferWorker* w)
{
    if (!w)
        return;
    QObject::disconnect(w, nullptr, this, nullptr);
    connect(w, &FileTransferWorker::requestSendAck, this, &FileExchange::onWorkerSendAck,
            Qt::QueuedConnection);
    // One queued call per report: re-emitted unchanged, and every session running the
    // download counts it as activity (unless shutting down).
    connect(w, &FileTransferWorker::downloadProgress, this,
            [this](const QString& relPath, qint64 received, qint64 total) {
                if (!host.isShuttingDown()) {
                    const qint64 now = host.clockMs();
                    for (FileExchangeSession* s : host.fileSessions()) {
                        if (!s)
                            continue;
                        auto it = s->activeDownloads.find(relPath);
                        if (it != s->activeDownloads.end())
                            it.value() = now;
                    }
                }
                host.reportDownloadProgress(relPath, received, total);
            });
    connect(w, &FileTransferWorker::downloadFailed, this,
            [this](const QString& relPath, const QString& error) {
                if (host.isShuttingDown())
                    return;
                endDownloadEverywhere(relPath);
                host.reportDownloadFailed(relPath, error);
            });
    connect(w, &FileTransferWorker::downloadCancelled, this, [this](const QString& relPath) {
        if (host.isShuttingDown())
            return;
        endDownloadEverywhere(relPath);
        host.reportDownloadCancelled(relPath);
    });
    connect(w, &FileTransferWorker::downloadPaused, this,
            [this](const QString& deviceId, const QString& relPath, qint64 received, qint64 total,
                   const QString& outPath, bool openAfter) {
                if (host.isShuttingDown())
                    return;
                endDownloadEverywhere(relPath);
                pausedDownloads.insert(
                    pausedKey(deviceId, relPath),
                    PausedDownload{deviceId, relPath, outPath, received, total, openAfter});
                host.reportDownloadPaused(relPath, received, total);
            });
    connect(w, &FileTransferWorker::downloadFinished, this, &FileExchange::onWorkerDownloadFinished);
}

void FileExchange::onWorkerDownloadFinished(const QString& relPath, const QString& localPath, bool openAfter)
{
    endDownloadEverywhere(relPath);
    host.reportDownloadFinished(relPath, localPath, openAfter);
    if (!openAfter || localPath.isEmpty())
        return;
    const QString abs = QFileInfo(localPath).absoluteFilePath();
    if (fileOpener)
        fileOpener(abs);
    else
        DesktopOpen::openLocalFile(abs);
}
