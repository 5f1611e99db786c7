/*
 * Builds engines on loopback, installs matching session keys on both ends and turns what the
 * engines emit into text a test can compare. A FilePlaneRig must listen before makeNode, since
 * each node takes its base URL and login reply from that server. Sessions come next, through
 * connectDirect for two engines or FakeFilePeer::attach for one engine and a raw socket; both end
 * in addSession. Engine state is read and changed through onNet, while log lines and fake-peer
 * frames arrive only when the test thread runs its event loop.
 */
#pragma once

// In-process rigs for the file plane. Engines go online against the loopback fake server;
// a keyed direct session between two of them (or between an engine and a FakeFilePeer,
// a bare UDP socket holding the other half of the session key) is set up by hand, so the
// file plane is exercised over real loopback datagrams without the connecting code.

#include "api/ApiClient.h"
#include "api/JsonUtil.h"
#include "api/P2pThreading.h"
#include "fakeserver/FakeServer.h"
#include "fakeserver/ProbePort.h"
#include "p2p/P2pEngine.h"
#include "p2p/SessionCrypto.h"
#include "support/TestEnv.h"
#include "transfer/FilePlaneFrames.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QNetworkDatagram>
#include <QRandomGenerator>
#include <QTest>
#include <QUdpSocket>

#include <memory>

// Re-exports members of P2pEngine under public access so tests can call and inspect them without
// changing the base class. The engine's behaviour stays that of the base, as nothing is
// overridden.
class FilePlaneEngine : public P2pEngine
{
public:
    using P2pEngine::P2pEngine;

    // Runs fn on the engine's own thread and hands back its result, so the caller has to wait for
    // it. Session pointers and tables belong to that thread; look them up and use them within one
    // call.
    template <typename Fn> auto onNet(Fn&& fn) { return P2pThreading::call(this, std::forward<Fn>(fn)); }

    using P2pEngine::activePeerDeviceId;
    using P2pEngine::activeSession;
    using P2pEngine::createSession;
    using P2pEngine::destroySession;
    using P2pEngine::friendTagIndex;
    using P2pEngine::handleFilePlaneBin;
    using P2pEngine::indexSession;
    using P2pEngine::lanPort;
    using P2pEngine::onHeartbeat;
    using P2pEngine::peerVisibleSharesFor;
    using P2pEngine::prefs;
    using P2pEngine::reloadShareStoreFor;
    using P2pEngine::resolveFileForPeer;
    using P2pEngine::sessionByDevice;
    using P2pEngine::sessionBySid;
    using P2pEngine::shareStoreFor;
    using P2pEngine::shareVisibleToPeer;
    using P2pEngine::worker;

    // The file exchange's calls the tests drive.
    void resumePausedForDevice(const QString& deviceId) { files->resumePausedForDevice(deviceId); }
    int preferredFileChunkSize(const PeerSession* s) const { return files->preferredFileChunkSize(s); }

    // The session table's indexes.
    QHash<QString, PeerSession*>& sessionsByDevice = sessions.deviceIndexForTest();
    // This and the other reference members alias the live tables rather than copies, so a read
    // through them on the test thread can race with the engine. Wrap even a size() in onNet.
    QHash<QString, PeerSession*>& sessionsBySid = sessions.sidIndexForTest();

    // The file exchange's tables.
    QHash<QString, NetUpload*>& netUploads = files->uploadsTable();
    // Reference initialisers run after the P2pEngine constructor, which must therefore have set up
    // files already.
    QHash<QString, PausedDownload>& pausedDownloads = files->pausedTable();
    QHash<QString, DownloadRequest>& downloadRequests = files->requestTable();
};

// The engine's signals as text lines, recorded on the test thread in emission order:
// "status:<text>", "progress:<rel>:<received>:<total>", "finished:<rel>:<path>:<0|1>",
// "failed:<rel>:<error>", "cancelled:<rel>", "paused:<rel>:<received>:<total>".
class FilePlaneLog
{
public:
    // Using ctx as the context object makes signals emitted on another thread queue to the thread
    // that built the log. The lists therefore need no lock, but grow only while that thread's
    // event loop runs.
    explicit FilePlaneLog(P2pEngine* e)
    {
        QObject::connect(e, &P2pEngine::status, &ctx, [this](const QString& t) { lines << "status:" + t; });
        QObject::connect(e, &P2pEngine::downloadProgress, &ctx, [this](const QString& r, qint64 a, qint64 b) {
            lines << QStringLiteral("progress:%1:%2:%3").arg(r).arg(a).arg(b);
        });
        QObject::connect(e, &P2pEngine::downloadFinished, &ctx,
                         [this](const QString& r, const QString& p, bool o) {
                             // The open-after flag comes last and is a single digit, so a path
                             // that itself contains colons can still be recovered by cutting the
                             // known prefix and the final two characters, as in
                             // "finished:share0/a.txt:/tmp/a.txt:1".
                             lines << QStringLiteral("finished:%1:%2:%3").arg(r, p).arg(o ? 1 : 0);
                         });
        QObject::connect(e, &P2pEngine::downloadFailed, &ctx, [this](const QString& r, const QString& err) {
            lines << QStringLiteral("failed:%1:%2").arg(r, err);
        });
        QObject::connect(e, &P2pEngine::downloadCancelled, &ctx,
                         [this](const QString& r) { lines << QStringLiteral("cancelled:") + r; });
        QObject::connect(e, &P2pEngine::downloadPaused, &ctx, [this](const QString& r, qint64 a, qint64 b) {
            lines << QStringLiteral("paused:%1:%2:%3").arg(r).arg(a).arg(b);
        });
    }

    QStringList lines;

    // Keeps emission order, so last() on the result is the latest report. End the prefix with its
    // colon, or "failed:share0/a" would also match a line for "share0/ab".
    QStringList matching(const QString& prefix) const
    {
        QStringList out;
        for (const QString& l : lines) {
            if (l.startsWith(prefix))
                out << l;
        }
        return out;
    }
    bool has(const QString& line) const { return lines.contains(line); }
    bool hasPrefix(const QString& prefix) const { return !matching(prefix).isEmpty(); }
    int count(const QString& line) const { return int(lines.count(line)); }
    // Drops only what has been delivered. A signal already queued but not yet processed still
    // appears after this call.
    void clear() { lines.clear(); }

private:
    // Declared after lines so that it is destroyed first: its connections are gone before the list
    // their lambdas append to.
    QObject ctx;
};

// One engine and its REST client.
struct EngineNode
{
    QString deviceId;
    QString token;
    // The engine is constructed with this object's address, so the client must outlive the engine
    // and must not move. Nodes are held by unique_ptr for that reason.
    ApiClient api;
    std::unique_ptr<FilePlaneEngine> engine;
    std::unique_ptr<FilePlaneLog> log;

    // The log disconnects while the engine still exists, and the engine is destroyed while the api
    // it was given still exists. Keep this order.
    ~EngineNode()
    {
        log.reset();
        engine.reset();
    }
    FilePlaneEngine* operator->() const { return engine.get(); }

    // Asks on the engine's thread, blocking until answered. Zero means there is no port yet;
    // makeNode does not return a node before this is non-zero.
    quint16 port() const
    {
        return engine->onNet([e = engine.get()] { return e->lanPort; });
    }
};

class FilePlaneRig
{
public:
    fake::FakeServer server;

    // Shortens the polling and probing waits and leaves the other timings at their defaults. Being
    // static, it also serves as a base for a test that needs to change one more field.
    static P2pEngine::Timing quickTiming()
    {
        P2pEngine::Timing t;
        t.pollTickMs = 50;
        t.pollWaitMs = 200;
        t.pollRetryMs = 300;
        t.probeSettleMs = 200;
        return t;
    }

    // Stops at the first failure, so the second probe port is tried only when the first could be
    // added.
    bool listen()
    {
        if (!server.listen())
            return false;
        return server.addProbePort() && server.addProbePort();
    }

    // A new engine for deviceId, online, with the shares given and its downloads going
    // to downloadDir.
    std::unique_ptr<EngineNode> makeNode(const QString& deviceId, const QList<ShareItemConfig>& shares,
                                         const QString& downloadDir)
    {
        auto n = std::make_unique<EngineNode>();
        n->deviceId = deviceId;
        n->token = QStringLiteral("tok-") + deviceId;
        // The server must know the token before startOnline, because the engine's requests carry
        // it.
        server.setTokenDevice(n->token, deviceId);
        n->api.setBaseUrl(server.baseUrl());
        n->api.setDeviceId(deviceId);
        n->api.setToken(n->token);
        n->engine = std::make_unique<FilePlaneEngine>(&n->api);
        n->log = std::make_unique<FilePlaneLog>(n->engine.get());
        // Address, timing and preferences are all set before startOnline, so the engine never goes
        // online with its defaults.
        n->engine->setLanAddressOverride(QStringLiteral("127.0.0.1"));
        n->engine->setTiming(quickTiming());
        LocalPrefs prefs;
        prefs.shares = shares;
        prefs.downloadDir = downloadDir;
        n->engine->setLocalPrefs(prefs);
        // The connection below captures the local flag by reference. It ends with ctx when this
        // function returns, so a later onlineStarted cannot write to a dead variable.
        QObject ctx;
        bool online = false;
        QObject::connect(n->engine.get(), &P2pEngine::onlineStarted, &ctx, [&] { online = true; });
        QJsonObject reply = server.probeTargets();
        reply.insert("token", n->token);
        reply.insert("deviceId", deviceId);
        n->engine->startOnline(reply);
        // The signal alone is not enough, since addSession needs a real port for the other side.
        // On time-out the node is destroyed on return and the caller gets null.
        if (!QTest::qWaitFor([&] { return online && n->port() != 0; }, 5000))
            return nullptr;
        return n;
    }

    // Keyed direct sessions both ways between a and b under sid. Each side sees the other's
    // user as given. Both become each other's active peer.
    static bool connectDirect(EngineNode& a, qint64 bUserSeenByA, EngineNode& b, qint64 aUserSeenByB,
                              const QString& sid)
    {
        auto ka = std::make_unique<SessionCrypto>();
        auto kb = std::make_unique<SessionCrypto>();
        // Each side derives from the other's public key and the same sid, which is what makes the
        // two keys match. Both derivations must finish before the objects are moved into the
        // sessions.
        ka->derive(kb->publicKeyX509(), sid);
        kb->derive(ka->publicKeyX509(), sid);
        const quint16 pa = a.port(), pb = b.port();
        addSession(a, b.deviceId, bUserSeenByA, sid, std::move(ka), pb);
        addSession(b, a.deviceId, aUserSeenByB, sid, std::move(kb), pa);
        return true;
    }

    static void addSession(EngineNode& n, const QString& peerDevice, qint64 peerUser, const QString& sid,
                           std::unique_ptr<SessionCrypto> crypto, quint16 peerPort, bool fileAllowed = true)
    {
        FilePlaneEngine* e = n.engine.get();
        // The lambda copies its captures and a unique_ptr cannot be copied, so ownership travels
        // as a raw pointer until s->crypto takes it over.
        SessionCrypto* raw = crypto.release();
        // The whole setup is one call on the engine's thread, so no datagram or timer there can
        // meet a half-filled session. The sid is set before indexSession is called with the
        // session.
        e->onNet([=] {
            P2pEngine::PeerSession* s = e->createSession(peerDevice);
            s->sid = sid;
            s->peer.userId = peerUser;
            s->crypto.reset(raw);
            s->pathReady = true;
            s->keyed = true;
            s->fileTransferAllowed = fileAllowed;
            s->peerAddr = QHostAddress(QStringLiteral("127.0.0.1"));
            s->peerPort = peerPort;
            e->indexSession(s);
            // The session added last becomes the active one, replacing an earlier peer.
            e->activePeerDeviceId = peerDevice;
        });
    }

    // Ends the session of peerDevice on n as a lost peer does (downloads pause).
    static void dropSession(EngineNode& n, const QString& peerDevice)
    {
        FilePlaneEngine* e = n.engine.get();
        // Lookup and destruction share one call, so the session cannot vanish between them.
        e->onNet([=] { e->destroySession(e->sessionByDevice(peerDevice), false, true); });
    }
};

// The far end of a session as raw datagrams: holds the peer half of the key, sends frames
// it builds itself (well-formed or not) and records every frame it can open.
class FakeFilePeer
{
public:
    struct Received
    {
        QList<QJsonObject> metas;
        QList<FilePlane::Chunk> chunks;
        QList<FilePlane::Ack> acks;
        QList<QByteArray> rawMetas; // the meta frames as they came
        // Counts well-formed frames whose seal did not open with our key. Datagrams that are not
        // frames at all are skipped uncounted.
        int unopened = 0;
    };

    QString sid;
    QString deviceId = QStringLiteral("fake-peer");
    QUdpSocket socket;
    SessionCrypto crypto;
    QHostAddress engineAddr{QStringLiteral("127.0.0.1")};
    quint16 enginePort = 0;
    Received got;
    // Acknowledge every in-order chunk at once, as a download does.
    bool autoAck = false;
    QByteArray assembled; // in-order data of the current transfer when autoAck is set
    // Offset at which the expected data starts, non-zero for a resumed transfer. The next byte
    // wanted is this plus assembled.size().
    qint64 assembledFrom = 0;

    // Binds and gives the engine n a keyed session with this peer.
    bool attach(EngineNode& n, const QString& sessionId, qint64 peerUser, bool fileAllowed = true)
    {
        sid = sessionId;
        // Port 0 lets the system choose a free port; the chosen one is passed to the engine below.
        if (!socket.bind(QHostAddress(QStringLiteral("127.0.0.1")), 0))
            return false;
        // Datagrams wait here while the test thread is busy outside its event loop, and UDP drops
        // whatever does not fit.
        socket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4 * 1024 * 1024);
        QObject::connect(&socket, &QUdpSocket::readyRead, &socket, [this] { drain(); });
        auto engineKey = std::make_unique<SessionCrypto>();
        engineKey->derive(crypto.publicKeyX509(), sid);
        // Must come before engineKey is moved into the session, as its public key is read here.
        crypto.derive(engineKey->publicKeyX509(), sid);
        enginePort = n.port();
        FilePlaneRig::addSession(n, deviceId, peerUser, sid, std::move(engineKey), socket.localPort(),
                                 fileAllowed);
        return true;
    }

    // Kind, sid and device id stay outside the seal; only plain is encrypted. Passing another key
    // gives a frame with a valid header that the engine's session key does not match.
    QByteArray frame(quint8 kind, const QByteArray& plain, const SessionCrypto* key = nullptr) const
    {
        const QByteArray sealed = (key ? key : &crypto)->seal(plain);
        return FilePlane::encodeFrame(kind, sid.toUtf8(), deviceId.toUtf8(), sealed);
    }
    void sendBytes(const QByteArray& bytes) { socket.writeDatagram(bytes, engineAddr, enginePort); }
    void sendMeta(const QJsonObject& meta) { sendBytes(frame(FilePlane::KindMeta, JsonUtil::toBytes(meta))); }
    void sendAck(const QString& fileId, qint64 offset, bool done)
    {
        sendBytes(frame(FilePlane::KindAck, FilePlane::encodeAck(fileId, offset, done)));
    }
    // Offset, last flag and length are sent as given, without checks, so overlapping or
    // out-of-order chunks can be produced on purpose.
    void sendChunk(const QString& fileId, qint64 offset, bool last, const QByteArray& data)
    {
        sendBytes(frame(FilePlane::KindChunk, FilePlane::encodeChunk(fileId, offset, last, data)));
    }

    // Empties the socket on each call, because one readyRead may stand for several datagrams.
    void drain()
    {
        while (socket.hasPendingDatagrams()) {
            const QNetworkDatagram d = socket.receiveDatagram();
            FilePlane::Frame f;
            if (!FilePlane::decodeFrame(d.data(), &f))
                continue;
            QByteArray plain;
            if (!SessionCrypto::attempt([&] { plain = crypto.open(f.sealed); })) {
                ++got.unopened;
                continue;
            }
            if (f.kind == FilePlane::KindMeta) {
                // Stored without a validity check, so metas and rawMetas keep matching indexes and
                // waitMetas counts every meta frame that opened.
                got.metas << FilePlane::decodeMeta(plain);
                got.rawMetas << d.data();
            } else if (f.kind == FilePlane::KindChunk) {
                FilePlane::Chunk c;
                if (FilePlane::decodeChunk(plain, &c)) {
                    got.chunks << c;
                    if (autoAck)
                        takeInOrder(c);
                }
            } else if (f.kind == FilePlane::KindAck) {
                FilePlane::Ack a;
                if (FilePlane::decodeAck(plain, &a))
                    got.acks << a;
            }
        }
    }

    // Acknowledges the end of the contiguous data, whatever arrived. With 8192 bytes held from
    // offset 0, a chunk at 16384 is discarded and 8192 is acknowledged again; an 8192-byte chunk
    // at 8192 is appended and 16384 acknowledged. The done flag is never set here, so a test ends
    // the transfer with its own sendAck.
    void takeInOrder(const FilePlane::Chunk& c)
    {
        const qint64 next = assembledFrom + assembled.size();
        if (c.offset == next)
            assembled.append(c.data);
        sendAck(c.fileId, assembledFrom + assembled.size(), false);
    }

    QJsonObject lastMeta() const { return got.metas.isEmpty() ? QJsonObject() : got.metas.last(); }
    // Counts all metas since the last clear(), not new ones. The wait runs the event loop, which
    // is what lets drain() fill the list.
    bool waitMetas(int n, int ms = 5000)
    {
        return QTest::qWaitFor([&] { return got.metas.size() >= n; }, ms);
    }
    // Leaves assembledFrom, autoAck and the session key as they are; set assembledFrom anew when
    // the next transfer starts elsewhere.
    void clear()
    {
        got = Received();
        assembled.clear();
    }
};

namespace FilePlaneFiles {

// The same seed and length give the same bytes, so a failing transfer can be repeated. Each byte
// is the low eight bits of one generated number.
inline QByteArray randomBytes(qint64 n, quint32 seed)
{
    QByteArray b(n, Qt::Uninitialized);
    QRandomGenerator g(seed);
    for (qint64 i = 0; i < n; ++i)
        b[i] = char(g.generate() & 0xff);
    return b;
}

// Returns 64 hex characters rather than raw bytes, which keeps a failed comparison of large files
// short and readable.
inline QByteArray sha256(const QByteArray& b)
{
    return QCryptographicHash::hash(b, QCryptographicHash::Sha256).toHex();
}

inline ShareItemConfig share(const QString& path, const QString& visibility = QStringLiteral("FRIEND_ALLOW"))
{
    ShareItemConfig s;
    s.path = path;
    s.visibility = visibility;
    return s;
}

} // namespace FilePlaneFiles
