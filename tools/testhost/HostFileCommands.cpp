// The host's commands for the file plane: downloads, byte-range fetches, the file-plane
// timings, opening finished files (captured, never launched) and the local video endpoint.

#include "HostApp.h"

#include "p2p/P2pEngine.h"
#include "transfer/VideoStreamServer.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QPointer>

#include <atomic>
#include <memory>
#include <vector>

#include <csignal>
#include <sys/types.h>

namespace {

QString str(const QJsonObject& cmd, const char* key)
{
    return cmd.value(QLatin1String(key)).toString();
}

qint64 num(const QJsonObject& cmd, const char* key, qint64 dflt)
{
    const QJsonValue v = cmd.value(QLatin1String(key));
    return v.isDouble() ? qint64(v.toDouble()) : dflt;
}

QJsonObject failure(const QString& error)
{
    return {{QStringLiteral("ok"), false}, {QStringLiteral("error"), error}};
}

// {"relPath", "outPath", "openAfter"}: from the active peer.
const HostCommandRegistrar downloadCmd("download", [](HostApp& host, const QJsonObject& cmd) {
    host.engine()->downloadFile(str(cmd, "relPath"), str(cmd, "outPath"),
                                cmd.value(QLatin1String("openAfter")).toBool());
    return QJsonObject();
});

// {"deviceId", "relPath", "outPath", "openAfter"}.
const HostCommandRegistrar downloadFromCmd("downloadFrom", [](HostApp& host, const QJsonObject& cmd) {
    host.engine()->downloadFileFrom(str(cmd, "deviceId"), str(cmd, "relPath"), str(cmd, "outPath"),
                                    cmd.value(QLatin1String("openAfter")).toBool());
    return QJsonObject();
});

const HostCommandRegistrar resumeCmd("resumeDownload", [](HostApp& host, const QJsonObject& cmd) {
    host.engine()->resumeDownload(str(cmd, "relPath"));
    return QJsonObject();
});

// {"relPath"}; empty: every download of the active peer.
const HostCommandRegistrar cancelCmd("cancelDownload", [](HostApp& host, const QJsonObject& cmd) {
    host.engine()->cancelDownload(str(cmd, "relPath"));
    return QJsonObject();
});

// {"relPath", "offset", "length", "saveTo"} -> answered when the fetch completes:
// {"fetched", "error", "total", "size", "sha256"}, the bytes also in "b64" when 65536 or fewer,
// and written to "saveTo" when given.
const HostCommandRegistrar fetchCmd("fetchRange", [](HostApp& host, const QJsonObject& cmd) {
    const int id = cmd.value(QLatin1String("id")).toInt();
    const QString saveTo = str(cmd, "saveTo");
    QPointer<HostApp> h(&host);
    host.engine()->fetchRange(
        str(cmd, "relPath"), num(cmd, "offset", 0), num(cmd, "length", 0),
        [h, id, saveTo](bool ok, const QByteArray& data, qint64 total, const QString& error) {
            if (!h)
                return;
            QJsonObject out{
                {QStringLiteral("fetched"), ok},
                {QStringLiteral("error"), error},
                {QStringLiteral("total"), double(total)},
                {QStringLiteral("size"), double(data.size())},
                {QStringLiteral("sha256"),
                 QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex())}};
            if (data.size() <= 65536)
                out.insert(QStringLiteral("b64"), QString::fromLatin1(data.toBase64()));
            if (!saveTo.isEmpty()) {
                QFile f(saveTo);
                out.insert(QStringLiteral("saved"),
                           f.open(QIODevice::WriteOnly) && f.write(data) == data.size());
            }
            h->reply(id, out);
        });
    return QJsonObject{{QStringLiteral("deferred"), true}};
});

// {"deviceId", "relPaths": [...], "inFlight": n} -> answered when every download has ended:
// {"finished", "failed", "error" (the first failure), "totalUs", and per download, in the
// order given, "us" (its time) and "paths" (where it was written)}. Runs on the engine's thread: each
// download is started there and the next one the moment one ends, and each is timed from its start to its
// downloadFinished, so no hop through this process's main thread or the driver's pipe is counted.
const HostCommandRegistrar seriesCmd("downloadSeries", [](HostApp& host, const QJsonObject& cmd) {
    struct Series
    {
        QString deviceId;
        QStringList relPaths;
        int inFlight = 1;
        int next = 0;
        int ended = 0;
        int finished = 0;
        int failed = 0;
        QString error;
        QHash<QString, int> indexOf;
        std::vector<qint64> startNs, us;
        QStringList paths;
        QElapsedTimer clock;
        QMetaObject::Connection onFinished, onFailed;
    };
    auto st = std::make_shared<Series>();
    st->deviceId = str(cmd, "deviceId");
    for (const QJsonValue& v : cmd.value(QLatin1String("relPaths")).toArray())
        st->relPaths << v.toString();
    st->inFlight = int(std::max<qint64>(1, num(cmd, "inFlight", 1)));
    if (st->relPaths.isEmpty())
        return failure(QStringLiteral("no relPaths"));
    st->startNs.assign(size_t(st->relPaths.size()), 0);
    st->us.assign(size_t(st->relPaths.size()), -1);
    for (int i = 0; i < st->relPaths.size(); ++i)
        st->paths << QString();
    for (int i = 0; i < st->relPaths.size(); ++i)
        st->indexOf.insert(st->relPaths.at(i), i);
    const int id = cmd.value(QLatin1String("id")).toInt();
    QPointer<HostApp> h(&host);
    P2pEngine* e = host.engine();

    auto startNext = [st, e] {
        if (st->next >= st->relPaths.size())
            return;
        const int i = st->next++;
        st->startNs[size_t(i)] = st->clock.nsecsElapsed();
        e->downloadFileFrom(st->deviceId, st->relPaths.at(i), QString(), false);
    };
    auto ended = [st, h, id, startNext](const QString& relPath, bool ok, const QString& detail) {
        const auto it = st->indexOf.constFind(relPath);
        if (it == st->indexOf.cend() || st->us[size_t(*it)] >= 0)
            return;
        st->us[size_t(*it)] = (st->clock.nsecsElapsed() - st->startNs[size_t(*it)]) / 1000;
        if (ok)
            st->paths[*it] = detail;
        ++st->ended;
        if (ok) {
            ++st->finished;
        } else {
            ++st->failed;
            if (st->error.isEmpty())
                st->error = relPath + QStringLiteral(": ") + detail;
        }
        if (st->ended < st->relPaths.size()) {
            startNext();
            return;
        }
        QObject::disconnect(st->onFinished);
        QObject::disconnect(st->onFailed);
        QJsonArray us;
        for (qint64 v : st->us)
            us.append(double(v));
        const QJsonObject out{{QStringLiteral("finished"), st->finished},
                              {QStringLiteral("failed"), st->failed},
                              {QStringLiteral("error"), st->error},
                              {QStringLiteral("totalUs"), double(st->clock.nsecsElapsed() / 1000)},
                              {QStringLiteral("us"), us},
                              {QStringLiteral("paths"), QJsonArray::fromStringList(st->paths)}};
        if (h)
            QMetaObject::invokeMethod(h.data(), [h, id, out] {
                if (h)
                    h->reply(id, out);
            });
    };
    QMetaObject::invokeMethod(e, [st, e, ended, startNext] {
        st->onFinished = QObject::connect(
            e, &P2pEngine::downloadFinished, e,
            [ended](const QString& relPath, const QString& localPath, bool) {
                ended(relPath, true, localPath);
            },
            Qt::DirectConnection);
        st->onFailed = QObject::connect(
            e, &P2pEngine::downloadFailed, e,
            [ended](const QString& relPath, const QString& error) { ended(relPath, false, error); },
            Qt::DirectConnection);
        st->clock.start();
        for (int i = 0; i < st->inFlight; ++i)
            startNext();
    });
    return QJsonObject{{QStringLiteral("deferred"), true}};
});

// {"relPath"}: stops the active peer's fetches of the file (all when empty).
const HostCommandRegistrar abortCmd("abortRange", [](HostApp& host, const QJsonObject& cmd) {
    host.engine()->abortPeerFileTransfers(str(cmd, "relPath"));
    return QJsonObject();
});

// File-plane intervals and bounds by name; names not given keep their values. Answers the
// values now in force.
const HostCommandRegistrar fpTimingCmd("filePlaneTiming", [](HostApp& host, const QJsonObject& cmd) {
    static P2pEngine::FilePlaneTiming t;
    const QJsonObject in = cmd.value(QLatin1String("timing")).toObject();
    struct Field
    {
        const char* name;
        std::function<qint64()> get;
        std::function<void(qint64)> set;
    };
    const Field fields[] = {
        {"watchdogMs", [] { return qint64(t.watchdogMs); },
         [](qint64 v) {
             t.watchdogMs = int(v);
         }},
        {"watchdogFullMs", [] { return qint64(t.watchdogFullMs); },
         [](qint64 v) {
             t.watchdogFullMs = int(v);
         }},
        {"ackTimeoutMs", [] { return t.ackTimeoutMs; },
         [](qint64 v) {
             t.ackTimeoutMs = v;
         }},
        {"maxWatchdogRetries", [] { return qint64(t.maxWatchdogRetries); },
         [](qint64 v) {
             t.maxWatchdogRetries = int(v);
         }},
        {"streamCancelGraceMs", [] { return t.streamCancelGraceMs; },
         [](qint64 v) {
             t.streamCancelGraceMs = v;
         }},
        {"rangeIdleMs", [] { return qint64(t.rangeIdleMs); },
         [](qint64 v) {
             t.rangeIdleMs = int(v);
         }},
        {"maxUploadsPerSession", [] { return qint64(t.maxUploadsPerSession); },
         [](qint64 v) {
             t.maxUploadsPerSession = int(v);
         }},
    };
    for (auto it = in.begin(); it != in.end(); ++it) {
        bool known = false;
        for (const Field& f : fields) {
            if (it.key() == QLatin1String(f.name)) {
                f.set(qint64(it.value().toDouble()));
                known = true;
            }
        }
        if (!known)
            return failure(QStringLiteral("unknown file-plane timing: ") + it.key());
    }
    host.engine()->setFilePlaneTiming(t);
    QJsonObject now;
    for (const Field& f : fields)
        now.insert(QLatin1String(f.name), double(f.get()));
    return QJsonObject{{QStringLiteral("timing"), now}};
});

// From now on a finished download marked open-after is reported as {"event":
// "fileOpened", "path"} instead of being handed to the desktop.
const HostCommandRegistrar captureOpensCmd("captureOpens", [](HostApp& host, const QJsonObject&) {
    QPointer<HostApp> h(&host);
    host.engine()->setFileOpener([h](const QString& path) {
        if (h)
            h->writeEvent(QStringLiteral("fileOpened"), {{QStringLiteral("path"), path}});
    });
    return QJsonObject();
});

// {"relPath", "bytes", "action": "drop" | "cancel" | "stopPid", "deviceId", "pid"}: once the
// download has written at least `bytes`, right then on the engine's thread: drops the
// session with deviceId, cancels the download, or sends SIGSTOP to pid (the serving host,
// to make it vanish at a known point). One shot.
const HostCommandRegistrar onProgressCmd("onProgress", [](HostApp& host, const QJsonObject& cmd) {
    const QString relPath = str(cmd, "relPath");
    const qint64 bytes = num(cmd, "bytes", 0);
    const QString action = str(cmd, "action");
    const QString deviceId = str(cmd, "deviceId");
    const qint64 pid = num(cmd, "pid", 0);
    if (action != QLatin1String("drop") && action != QLatin1String("cancel") &&
        action != QLatin1String("stopPid"))
        return failure(QStringLiteral("unknown action: ") + action);
    P2pEngine* e = host.engine();
    auto conn = std::make_shared<QMetaObject::Connection>();
    auto fired = std::make_shared<std::atomic<bool>>(false);
    *conn = QObject::connect(
        e, &P2pEngine::downloadProgress, e,
        [e, relPath, bytes, action, deviceId, pid, conn, fired](const QString& rel, qint64 received, qint64) {
            if (rel != relPath || received < bytes || fired->exchange(true))
                return;
            QObject::disconnect(*conn);
            if (action == QLatin1String("drop"))
                e->dropPeerSession(QStringLiteral("test drop"), deviceId);
            else if (action == QLatin1String("cancel"))
                e->cancelDownload(relPath);
            else if (pid > 0)
                ::kill(pid_t(pid), SIGSTOP);
        },
        Qt::DirectConnection);
    return QJsonObject();
});

QHash<QString, QPointer<VideoStreamServer>>& videoServers()
{
    static QHash<QString, QPointer<VideoStreamServer>> servers;
    return servers;
}

// {"relPath", "size", "mime", "name"} -> {"url"}: the local video endpoint for one file of
// the active peer, as the main window starts it for the player.
const HostCommandRegistrar videoStartCmd("videoStart", [](HostApp& host, const QJsonObject& cmd) {
    const QString relPath = str(cmd, "relPath");
    QPointer<VideoStreamServer>& slot = videoServers()[relPath];
    if (!slot)
        slot = new VideoStreamServer(host.engine(), &host);
    if (!slot->start(relPath, num(cmd, "size", 0), str(cmd, "mime"), str(cmd, "name")))
        return failure(QStringLiteral("cannot listen"));
    return QJsonObject{{QStringLiteral("url"), slot->url().toString()}};
});

const HostCommandRegistrar videoStopCmd("videoStop", [](HostApp&, const QJsonObject& cmd) {
    if (VideoStreamServer* s = videoServers().value(str(cmd, "relPath")))
        s->stop();
    return QJsonObject();
});

} // namespace
