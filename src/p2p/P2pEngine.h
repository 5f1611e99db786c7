#pragma once

// P2pEngine owns the one UDP socket, the engine's timers and threads, and the parts below;
// it is the wiring between them. It lives on its own thread "P2pNetwork" from construction
// until shutdownNetworkThread(); every handler runs there, so its tables need no lock.
//
// Where the code lives (each file adds member functions of this one class):
//   p2p/P2pEngine.cpp          construction, the network thread, going online and offline,
//                              shutdown and final teardown, value getters, the clock, the
//                              file-worker thread's life (start/stop on the GUI thread)
//   p2p/P2pEngineTable.cpp     the session records: create, index, unindex, destroy,
//                              clearSessionJobs, drop/disconnect, the state queries and the
//                              static device-list labels
//   p2p/P2pEngineNetwork.cpp   UDP socket and LAN address choice, datagram intake, sendRaw,
//                              the signal long poll and server events, NatProbe's host, the
//                              rebind after a network change
//   p2p/P2pEngineConnect.cpp   the connect request and PeerConnector's host
//   p2p/P2pEngineEnvelope.cpp  the peer-message intake (handlePeerJson), the dispatch of
//                              every peer message type, and PeerEnvelope's host
//   p2p/P2pEngineHeartbeat.cpp the 10 s tick: download receive time-outs, the REST and UDP
//                              device heartbeats, peer pings and the silence drop
//   p2p/P2pEngineChat.cpp      chat and share-list messages, the reliable channel's wiring
//   p2p/P2pEngineShares.cpp    what each peer user may see, the per-user share stores,
//                              serving SHARE_LIST_REQ, the active peer
//   p2p/P2pEngineFiles.cpp     sealing, writing and opening "VLF1" frames, FileExchange's
//                              host, and the posted download and range methods
//   p2p/P2pEngineVideoSource.cpp
//                              VideoStreamServer's constructors that read from an engine
//
// The parts it owns (each header says what state the part owns; each part reaches the
// engine only through its host interface, never the engine itself):
//   SessionTable (p2p/SessionTable.h): the indexes of the session records by device and
//     by session ID, and the destroyed records waiting to be freed.
//   FileExchange (transfer/FileExchange.h, host FileExchangeHost): uploads and their pump,
//     downloads with the paused table and owed acknowledgements, range fetches.
//   PeerEnvelope (p2p/PeerEnvelope.h, host PeerEnvelopeHost): the key exchange, sealing
//     and opening envelopes under the replay rules, held relayed messages, CLOSE.
//   PeerConnector (p2p/PeerConnector.h, host PeerConnectorHost): hole requests, offers,
//     punching, the relay fallback, relay start and forwards.
//   NatProbe (p2p/NatProbe.h, host NatProbeHost): the probe targets and runs, the own
//     hole status and WAN endpoint, the endpoint profile.
// PeerSession derives from the per-session structs of the parts (FileExchangeSession,
// PeerEnvelopeSession, ConnectorSession).
//
// Threads: the constructor, destructor, shutdownNetworkThread() and the file worker's
// start and stop run on the GUI thread. Posted methods re-send themselves to "P2pNetwork"
// in one line (repostToNetwork, over P2pThreading::post); value-returning ones block the
// caller (P2pThreading::call). The network thread never waits for the GUI thread.
//
// Time: every timer, timeout and liveness stamp reads nowMs(), a monotonic millisecond
// clock (injectable for tests with setClock). It never jumps with the wall clock.

#include "api/Guarded.h"
#include "api/P2pThreading.h"
#include "app/LocalPrefs.h"
#include "p2p/NatProbe.h"
#include "p2p/NonceWindow.h"
#include "p2p/PeerConnector.h"
#include "p2p/PeerEnvelope.h"
#include "p2p/SessionTable.h"
#include "platform/UdpBatchReceive.h"
#include "transfer/FileExchange.h"
#include "transfer/FilePlaneFrames.h"
#include "transfer/FileTransferWorker.h"
#include "transfer/LocalShareStore.h"
#include "transfer/RangeCallback.h"

#include <QAtomicInteger>
#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUdpSocket>

#include <atomic>
#include <functional>
#include <memory>

class ApiClient;
class FileTransferWorker;
class QThread;
class ReliableChannel;
class SessionCrypto;

class P2pEngine : public QObject
{
    Q_OBJECT

public:
    // The file plane's types; FileExchange owns their instances.
    using RangeJob = FileExchange::RangeJob;
    using NetUpload = FileExchange::NetUpload;
    using DownloadRequest = FileExchange::DownloadRequest;
    using FilePlaneTiming = FileExchange::Timing;
    using PausedDownload = FileExchange::PausedDownload;

    // One probe of the current probe run; NatProbe owns the run.
    using ProbeWatch = NatProbe::ProbeWatch;

    // The record of one peer session (one connection attempt and, once keyed, one
    // encrypted conversation). Owned by the engine; indexed by the session table
    // (SessionTable). Freed on a later event-loop turn after destroySession. Its file-plane
    // part (range fetches, running downloads, chat files, chunk size) is FileExchange's;
    // its key exchange and envelope part (crypto, nonce windows, held relay messages) is
    // PeerEnvelope's; its path part (punches seen, path ready, relay, attempt, confirmed
    // paths) is PeerConnector's.
    struct PeerSession : FileExchangeSession, PeerEnvelopeSession, ConnectorSession
    {
        PeerSession();
        ~PeerSession();
        PeerSession(const PeerSession&) = delete;
        PeerSession& operator=(const PeerSession&) = delete;

        QString sid;
        QString role;
        PeerEndpoint peer;
        bool fileTransferAllowed = true;
        qint64 lastRecvMs = 0;                     // nowMs() of the last sign of life; 0 = never
        QPointer<ReliableChannel> reliableChannel; // owned; QObject parent is the engine
    };

    // Intervals and timeouts; the defaults are the product's. Tests shorten the long ones.
    struct Timing
    {
        int pollTickMs = 200;
        int pollWaitMs = 25000;
        int pollRetryMs = 1500;
        int probeSettleMs = 2500;
        int heartbeatMs = 10000;
        qint64 rebindGapMs = 20000;
        int routeProbeWaitMs = 300;
        int holeRequestDelayMs = 150;
        int punchIntervalMs = 250;
        int lanPunchWindowMs = 3000;  // LAN punches, and the relay check without a WAN phase
        int wanPunchWindowMs = 15000; // WAN punches, and the relay check with them
        int keyExchangeResendMs = 500;
        int keyExchangeResends = 10; // resends until the peer's key arrives, then none
        qint64 peerStaleMs = 25000;  // a keyed direct peer silent longer than this is gone
        qint64 downloadIdleMs = 45000;
    };

    // What the datagram intake did, for diagnostics and tests.
    struct IntakeCounters
    {
        int filePlaneFrames = 0;
        int probeAnswers = 0;             // PROBE_RESP from a probe server
        int heartbeatAcks = 0;            // DEVICE_HB_ACK from a probe server
        int foreignServerReplies = 0;     // PROBE_RESP / DEVICE_HB_ACK from any other address
        int peerMessages = 0;             // handed to handlePeerJson (datagrams and relayed)
        int truncated = 0;                // larger than the receive buffer; dropped
        QHash<QString, int> signalEvents; // per routed event name
    };

    // One network interface as the LAN address choice sees it.
    struct LanInterface
    {
        QString name;
        QString humanName;
        bool up = false;
        bool loopback = false;
        QList<QHostAddress> addresses;
    };

    // The profile a probe run reports and the status line that explains it.
    using ProbeVerdict = NatProbe::ProbeVerdict;

    explicit P2pEngine(ApiClient* api, QObject* parent = nullptr);
    ~P2pEngine() override;

    // --- lifecycle ---
    // Posted. Binds, starts the poll, probes with the login reply's "mainUdp" and
    // "assistNodes", starts the heartbeat, then emits onlineStarted. Already online: only
    // onlineStarted is emitted again.
    void startOnline(const QJsonObject& loginData);
    // Network part on the network thread (blocking from elsewhere), then the file worker
    // is stopped on the GUI thread.
    void stopOnline();
    // GUI thread, at quit; runs once. Ends "P2pNetwork" and brings the engine, its socket
    // and timers and the REST client back to the calling thread.
    void shutdownNetworkThread();
    // Posted; at most one per Timing::rebindGapMs.
    void rebindAfterNetworkChange();

    // --- value getters (blocking) ---
    bool presenceActive() const;
    QString localHoleStatus() const;
    QString localLanIp() const;
    quint16 localLanPort() const;
    QString downloadDir() const;
    // Read directly from any thread (atomic).
    bool isProfileAccepted() const { return profileAccepted.load(); }

    // --- session table (posted) ---
    void dropPeerSession(const QString& reason, const QString& deviceId);
    void disconnectPeer(const QString& deviceId);

    // --- connecting (posted) ---
    // Reuses a keyed, file-capable, live session with the device, or asks the server for
    // a new one (hole request, punching, relay fallback, key exchange).
    void connectDevice(const QString& deviceId);

    // --- chat and share lists ---
    // Blocking. True when the message was handed on; its outcome arrives as chatSettled.
    bool sendChatTextTo(const QString& deviceId, const QString& text, const QString& cid);
    // Blocking. Offers a local file in the chat (the peer fetches it under "chatPath");
    // *outMeta (when given) receives the payload sent plus "localPath".
    bool sendChatFileTo(const QString& deviceId, const QString& localPath, QJsonObject* outMeta,
                        const QString& cid, const QString& media, qint64 durationMs);
    // Posted. Asks the active peer for one listing; the answer is shareListReady.
    void requestShareList(const QString& path);

    // --- shares and the active peer (posted) ---
    void setLocalPrefs(const LocalPrefs& prefs);
    void setFriendTagIndex(const QHash<qint64, QList<qint64>>& index);
    void setActivePeer(const QString& deviceId);

    // --- state queries (blocking) ---
    bool cryptoOk() const;
    bool sessionReady() const;
    qint64 connectedPeerUserId() const;
    QString connectedPeerId() const;
    QString sessionId() const;
    QStringList connectedPeerIds() const;
    bool sessionReadyTo(const QString& deviceId) const;
    bool isConnectedTo(const QString& deviceId) const;
    bool isRelayTo(const QString& deviceId) const;
    bool canSendChatTo(const QString& deviceId) const;

    // --- device-list labels (static, any thread) ---
    static QString holeCapabilityLabel(const QString& holeStatus);
    static bool supportsChat(const QString& platform);
    static QString platformLabel(const QString& platform);

    // --- pure helpers, exposed for tests ---
    static QString chooseLanIp(const QHostAddress& routed, const QList<LanInterface>& interfaces);
    static ProbeVerdict classifyProbe(const QList<ProbeWatch>& watches, const QString& lanIp, quint16 lanPort)
    {
        return NatProbe::classifyProbe(watches, lanIp, lanPort);
    }
    static QJsonObject peerMessageFromRelay(const QJsonObject& data);
    // A CHAT payload as a peer may send it: the known chat keys of the right JSON type
    // only, and a "name" without path separators or control characters, at most
    // kMaxChatNameBytes of UTF-8.
    static QJsonObject sanitizeChatPayload(const QJsonObject& payload);
    static QString sanitizeChatName(const QString& name);
    // The 12-byte AES-GCM nonce at the front of an encrypted text, or empty when the text
    // cannot be one (not Base64, or too short for nonce and tag).
    static QByteArray envelopeNonce(const QString& encryptedText);
    // The largest UDP payload over IPv4.
    static constexpr int kMaxDatagramBytes = 65507;
    static constexpr int kMaxChatNameBytes = 255;
    // Relayed messages held per session while the key exchange is under way.
    static constexpr int kMaxHeldRelayMessages = PeerEnvelope::kMaxHeldRelayMessages;

    // --- test and diagnostic seams (blocking; call before startOnline) ---
    void setTiming(const Timing& timing);
    // Replaces the monotonic clock; an empty function restores it.
    void setClock(std::function<qint64()> clock);
    // Pins the advertised LAN address and skips the route probe and interface scan.
    void setLanAddressOverride(const QString& ip);
    IntakeCounters intakeCounters() const;
    // The network thread's QThread (null before start and after shutdown).
    QThread* networkThreadForTest() const { return networkThread; }
    QThread* fileThreadForTest() const { return fileThread.load(); }

    // --- downloads (posted) ---
    void downloadFile(const QString& relPath, const QString& outPath, bool openAfter);
    void downloadFileFrom(const QString& deviceId, const QString& relPath, const QString& outPath,
                          bool openAfter);
    void resumeDownload(const QString& relPath);
    // An empty relPath cancels every download of the active peer.
    void cancelDownload(const QString& relPath);

    // --- byte ranges of the active peer (posted; the callback runs on the GUI thread) ---
    void fetchRange(const QString& relPath, qint64 offset, qint64 length, RangeCallback callback);
    void abortPeerFileTransfers(const QString& relPath);
    // The same for the session of the given device: a stream keeps reading from the device
    // it was started on whichever peer becomes active meanwhile.
    void fetchRangeFrom(const QString& deviceId, const QString& relPath, qint64 offset, qint64 length,
                        RangeCallback callback);
    void abortPeerFileTransfersFrom(const QString& deviceId, const QString& relPath);

    static QString netUploadKey(const QString& sid, const QString& fileId);
    static int clampChunkSize(int v);
    static int fileSendWindowBytes();

    // --- file-plane seams (blocking) ---
    void setFilePlaneTiming(const FilePlaneTiming& timing);
    // Replaces how a finished download marked open-after is opened (the desktop's default
    // application); an empty function restores it.
    void setFileOpener(std::function<void(const QString& localPath)> opener);

    // Receive and send buffers asked of the kernel (what it grants is logged).
    static constexpr int kSocketBufferBytes = 4 * 1024 * 1024;
    // Largest datagram read whole; the IPv4 UDP payload limit is 65507.
    static constexpr int kReceiveBufferBytes = 65536;
    static constexpr int kChunkBudgetPerRead = 64;
    // Datagrams taken from the socket per system call where the platform reads in batches.
    static constexpr int kBatchReadDatagrams = 32;

Q_SIGNALS:
    void status(const QString& text);
    void localPresenceChanged(bool online);
    void onlineStarted();
    void sessionStateChanged(bool ready, const QString& peerDeviceId);
    void shareListReady(const QString& path, const QJsonArray& entries, const QString& error);
    // The same listing, emitted just before it, naming the device that answered: a window
    // that asked several peers can tell whose answer this is.
    void shareListReadyFrom(const QString& peerDeviceId, const QString& path, const QJsonArray& entries,
                            const QString& error);
    void downloadProgress(const QString& relPath, qint64 received, qint64 total);
    void downloadFinished(const QString& relPath, const QString& localPath, bool openAfter);
    void downloadFailed(const QString& relPath, const QString& error);
    void downloadCancelled(const QString& relPath);
    void downloadPaused(const QString& relPath, qint64 received, qint64 total);
    void chatMessage(const QJsonObject& msg);
    void chatSettled(const QString& cid, bool ok);

public Q_SLOTS:
    void onUdpReady();
    void onHeartbeat();
    void pollSignals();
    // The file worker's reports (queued from "P2pFile").
    void onWorkerSendAck(const QString& sid, const QString& fileId, qint64 ackOffset, bool done);
    void onWorkerDownloadFinished(const QString& relPath, const QString& localPath, bool openAfter);

protected:
    // --- lifecycle internals (P2pEngine.cpp) ---
    void startNetworkThread();
    void startOnlineOnNetworkThread(const QJsonObject& loginData);
    void stopOnlineOnNetworkThread();
    void finalizeTeardown();
    void purgeRemainingSessions();
    void connectEngineTimers();
    void disconnectEngineTimers();
    qint64 nowMs() const;
    bool onGuiThread() const;

    // --- file worker thread (P2pEngine.cpp; GUI thread) ---
    void startFileWorker();
    void startFileWorkerOnMain();
    void stopFileWorker();
    // The worker, or null; network-thread code tests it before each queued call by name.
    FileTransferWorker* worker() const { return fileWorker.load(); }

    // --- session table (P2pEngineTable.cpp) ---
    PeerSession* createSession(const QString& deviceId);
    void indexSession(PeerSession* s);
    void unindexSession(PeerSession* s);
    void destroySession(PeerSession* s, bool sendClose, bool emitState);
    void clearSessionJobs(PeerSession* s);
    void notePeerActivity(PeerSession* s);
    bool peerSessionStale(const PeerSession* s) const;
    bool sessionFileReady(const PeerSession* s) const;
    PeerSession* sessionByDevice(const QString& deviceId);
    const PeerSession* sessionByDevice(const QString& deviceId) const;
    PeerSession* sessionBySid(const QString& sid);
    const PeerSession* sessionBySid(const QString& sid) const;
    PeerSession* activeSession();
    const PeerSession* activeSession() const;
    void freeDoomedSessions();

    // --- network (P2pEngineNetwork.cpp) ---
    void bindUdp();
    bool sendRaw(const QJsonObject& obj, const QHostAddress& to, quint16 port);
    void startSignalPoll();
    void onPollReply(quint64 generation, bool ok, const QJsonObject& data, const QString& error);
    void handleSignalEvent(const QString& event, const QJsonObject& data);
    void onDeviceHeartbeatAck(const QJsonObject& obj, const QHostAddress& from, quint16 port);
    void rebindOnNetworkThread();
    void statusThrottled(qint64& lastMs, const QString& text);
    // A PROBE_RESP or DEVICE_HB_ACK from an address that is no probe server: counted, and
    // `text` says so at the throttled rate.
    void noteForeignServerReply(const QString& text);

    // --- connecting (P2pEngineConnect.cpp; hole requests, punching and the relay are
    // PeerConnector's) ---
    // The REST client's device ID (empty without a client).
    QString ownDeviceId() const;
    void connectOnNetworkThread(const QString& deviceId);

    // --- intake and dispatch (P2pEngineEnvelope.cpp; the key exchange and the envelope
    // are PeerEnvelope's) ---
    void handlePeerJson(const QJsonObject& msg, const QHostAddress& from, quint16 port);
    void dispatchAppMessage(PeerSession* s, const QJsonObject& msg);
    static bool samePeerAddress(const PeerSession* s, const QHostAddress& from, quint16 port);
    // A session was just keyed: it becomes the active peer, its hole request ends, its
    // channel and file plane are wired and the windows are told. True when it may
    // transfer files.
    bool onSessionKeyed(PeerSession* s);

    // --- chat, share-list messages and the reliable channel (P2pEngineChat.cpp) ---
    void wireReliableChannel(PeerSession* s);
    void enableReliableTransport(PeerSession* s);
    void requestShareListOnNetworkThread(const QString& path);
    void onShareListResp(const QString& peerDeviceId, const QJsonObject& payload);
    QJsonObject chatRecordFrom(const PeerSession* s, const QJsonObject& payload) const;

    // --- shares and the active peer (P2pEngineShares.cpp) ---
    bool shareVisibleToPeer(const ShareItemConfig& item, qint64 peerUserId) const;
    QList<ShareItemConfig> peerVisibleSharesFor(qint64 peerUserId) const;
    void reloadShareStoreFor(qint64 peerUserId);
    LocalShareStore shareStoreFor(qint64 peerUserId);
    QString resolveFileForPeer(qint64 peerUserId, const QString& relPath);
    void serveShareList(PeerSession* s, const QJsonObject& payload);
    // The listing cut to as many entries as let its SHARE_LIST_RESP envelope fit one
    // datagram on this session.
    QJsonObject fitListingToDatagram(const PeerSession* s, const QJsonObject& listing) const;
    void chooseActiveAfterRemoval(const QString& removedDeviceId);

    // --- the file plane's frames and its host (P2pEngineFiles.cpp) ---
    // Seals the plain and appends the frame to out; false (out unchanged) when it cannot.
    bool appendFilePlaneFrame(PeerSession* s, unsigned char kind, const QByteArray& plain, QByteArray& out);
    // Writes `count` frames lying back to back in `frames` (each `segment` bytes, the last
    // possibly shorter) as datagrams to the session's peer; how many were sent.
    int writeFilePlaneDatagrams(PeerSession* s, unsigned char kind, const QByteArray& frames, int count,
                                int segment);
    // Opens a "VLF1" frame with the key of the session it names and hands it to the file
    // exchange; true when it was a download chunk.
    bool handleFilePlaneBin(const QByteArray& frame, const QHostAddress& from, quint16 port);
    void wireFileWorkerConnections();
    QString effectiveDownloadDir() const;

    // --- the parts' hosts: one small adapter each, defined beside the engine code it
    // reaches, so the engine itself implements none of the host interfaces ---
    // A part's share of a session record, back as the record (each is a PeerSession).
    template <typename Part> static PeerSession* record(Part* s) { return static_cast<PeerSession*>(s); }
    template <typename Part> static const PeerSession* record(const Part* s)
    {
        return static_cast<const PeerSession*>(s);
    }
    struct FilesHost;     // FileExchangeHost (P2pEngineFiles.cpp)
    struct EnvelopeHost;  // PeerEnvelopeHost (P2pEngineEnvelope.cpp)
    struct ProbeHost;     // NatProbeHost (P2pEngineNetwork.cpp)
    struct ConnectorHost; // PeerConnectorHost (P2pEngineConnect.cpp)
    std::unique_ptr<FileExchangeHost> makeFilesHost();
    std::unique_ptr<PeerEnvelopeHost> makeEnvelopeHost();
    std::unique_ptr<NatProbeHost> makeProbeHost();
    std::unique_ptr<PeerConnectorHost> makeConnectorHost();

    // Re-sends a posted public method to "P2pNetwork" when it is called from another thread;
    // true when it did, and the caller returns.
    template <typename Fn> bool repostToNetwork(Fn&& fn)
    {
        if (P2pThreading::onObjectThread(this))
            return false;
        P2pThreading::post(this, std::forward<Fn>(fn));
        return true;
    }

    // Runs fn, turning any exception into a status line (no exception crosses the event
    // loop). Returns false when fn threw.
    template <typename Fn> bool guarded(const char* where, Fn&& fn);

    // --- server access, preferences and share stores ---
    ApiClient* api = nullptr;
    LocalPrefs prefs;
    QHash<qint64, LocalShareStore> shareStores;
    QHash<qint64, QList<qint64>> friendTagIndex;

    // --- the parts' hosts; made before the parts and destroyed after them ---
    std::unique_ptr<FileExchangeHost> filesHost;
    std::unique_ptr<PeerEnvelopeHost> envelopeHost;
    std::unique_ptr<NatProbeHost> probeHost;
    std::unique_ptr<PeerConnectorHost> connectorHost;

    // --- threads and worker ---
    QThread* networkThread = nullptr;
    std::atomic<QThread*> fileThread{nullptr};
    std::atomic<FileTransferWorker*> fileWorker{nullptr};

    // --- the file plane (owns uploads, downloads, paused downloads, range fetches) ---
    FileExchange* files = nullptr; // child of the engine; deleted by the destructor
    // The session ID of the frames received last, kept as text.
    QByteArray fpRxSidUtf8;
    QString fpRxSid;
    // The UTF-8 of the IDs a sent frame's header carries.
    QString fpSidCache;
    QByteArray fpSidUtf8;
    QString fpDeviceCache;
    QByteArray fpDeviceUtf8;

    // --- the key exchange and the envelope ---
    PeerEnvelope* envelope = nullptr; // child of the engine; deleted by the destructor

    // --- socket and timers ---
    QUdpSocket udpSocket;
    QTimer heartbeatTimer;
    QTimer pollTimer;
    bool pollInFlight = false;
    quint64 pollGeneration = 0; // the poll whose reply may act

    // --- own endpoint ---
    QString lanIp;
    quint16 lanPort = 0;

    // --- the NAT probe: the probe run, its targets, the own hole status and WAN address ---
    NatProbe* natProbe = nullptr; // child of the engine; deleted by the destructor

    // --- the rebind after a network change ---
    qint64 lastRebindMs = 0;
    bool rebindDone = false; // lastRebindMs holds a real time

    // --- the session table (the indexes and the records waiting to be freed) ---
    SessionTable<PeerSession> sessions;

    // --- active peer and the connector ---
    QString activePeerDeviceId;
    // Hole requests, offers, punching and the relay; a child of the engine.
    PeerConnector* connector = nullptr;

    // --- shutdown flags ---
    std::atomic<bool> shuttingDown{false};
    bool networkShutdownDone = false;
    bool teardownDone = false;
    std::atomic<bool> profileAccepted{false};

    // --- seams and diagnostics ---
    Timing timing;
    std::function<qint64()> clock;
    QString lanOverride;
    IntakeCounters counters;
    QByteArray rxBuffer;
    std::unique_ptr<UdpBatchReceiver> rxBatch; // made on first use, on the network thread
    bool rxBatchUsable = true;
    qint64 lastForeignReplyWarnMs = 0;
    qint64 lastTruncatedWarnMs = 0;
    qint64 lastDroppedPeerWarnMs = 0;
};

template <typename Fn> bool P2pEngine::guarded(const char* where, Fn&& fn)
{
    return runGuarded(where, std::forward<Fn>(fn), [this](const QString& text) { Q_EMIT status(text); });
}
