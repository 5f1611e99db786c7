// Connecting: the user's connect request, and the host PeerConnector reaches the session
// records, the keys, the socket and the server through (hole requests, offers, punching,
// the relay fallback, the relay start and relay forwards are the connector's own).

#include "p2p/P2pEngine.h"

#include "api/ApiClient.h"
#include "api/P2pThreading.h"
#include "p2p/SessionCrypto.h"

// Empty when there is no api. The own-device check in connectOnNetworkThread still holds then,
// because it has already turned away an empty deviceId.
QString P2pEngine::ownDeviceId() const
{
    return api ? api->deviceId() : QString();
}

// ---------------------------------------------------------------------------------------
// The connect request and hole requests

void P2pEngine::connectDevice(const QString& deviceId)
{
    if (repostToNetwork([this, deviceId] { connectDevice(deviceId); }))
        return;
    if (shuttingDown)
        return;
    guarded("connectDevice", [&] { connectOnNetworkThread(deviceId); });
}

// Reuses a live session that may transfer files, and otherwise has the connector start a new hole
// request.
void P2pEngine::connectOnNetworkThread(const QString& deviceId)
{
    if (deviceId.isEmpty()) {
        Q_EMIT status(QStringLiteral("目标终端无效"));
        return;
    }
    if (deviceId == ownDeviceId()) {
        Q_EMIT status(QStringLiteral("不能连接本机终端"));
        return;
    }
    PeerSession* s = sessionByDevice(deviceId);
    if (s && s->keyed && s->fileTransferAllowed && !peerSessionStale(s)) {
        // Must come before the share list request, which goes to whichever session is active.
        setActivePeer(deviceId);
        Q_EMIT status(QStringLiteral("已连接，刷新共享列表…"));
        // The empty path is passed because the user has not picked a folder at this point.
        requestShareListOnNetworkThread(QString());
        return;
    }
    // A keyed session gets here when it is stale or may not transfer files. It is not torn down
    // here; the request below simply starts beside it. Without a keyed session the request starts
    // without this message.
    if (s && s->keyed)
        Q_EMIT status(QStringLiteral("会话可能已失效，正在重新连接…"));
    connector->beginHoleRequest(deviceId);
}

// ---------------------------------------------------------------------------------------
// PeerConnectorHost

struct P2pEngine::ConnectorHost final : PeerConnectorHost
{
    // Keeps only a reference, so the host must not outlive the engine.
    explicit ConnectorHost(P2pEngine& engine) : e(engine) {}
    P2pEngine& e;

    // The connector sees a session only as a ConnectorSession. Each one it gets from this host is
    // really a PeerSession, which is what lets record() turn it back in the methods below.
    ConnectorSession* connectorSessionForSid(const QString& sid) override { return e.sessionBySid(sid); }
    ConnectorSession* connectorSessionForDevice(const QString& deviceId) override
    {
        return e.sessionByDevice(deviceId);
    }
    ConnectorSession* createConnectorSession(const QString& deviceId, const QString& sid) override
    {
        // Only creates the record and sets its sid; entering it in the index is a separate step
        // through indexConnectorSession.
        PeerSession* s = e.createSession(deviceId);
        s->sid = sid;
        return s;
    }
    // A plain delete that skips destroySession. It suits a record that was never indexed; an
    // indexed one has to go through destroyConnectorSession, or lookups could still find it.
    void discardConnectorSession(ConnectorSession* s) override { delete record(s); }
    void indexConnectorSession(ConnectorSession* s) override { e.indexSession(record(s)); }
    void destroyConnectorSession(ConnectorSession* s, bool sendClose, bool emitState) override
    {
        e.destroySession(record(s), sendClose, emitState);
    }
    const QString& connectorSid(const ConnectorSession* s) const override { return record(s)->sid; }
    PeerEndpoint& connectorPeer(ConnectorSession* s) override { return record(s)->peer; }
    void setSessionRole(ConnectorSession* s, const QString& role) override { record(s)->role = role; }
    void setFileTransferAllowed(ConnectorSession* s, bool allowed) override
    {
        record(s)->fileTransferAllowed = allowed;
    }
    bool connectorKeyed(const ConnectorSession* s) const override { return record(s)->keyed; }
    bool connectorKeyExchangeSent(const ConnectorSession* s) const override
    {
        return record(s)->keyExchangeSent;
    }
    bool connectorHasKeyPair(const ConnectorSession* s) const override
    {
        // Tests only that the crypto object exists. That is less than the isReady() check
        // sendChatTextTo makes before it encrypts.
        return record(s)->crypto != nullptr;
    }
    bool makeConnectorKeyPair(ConnectorSession* s) override { return e.envelope->makeKeyPair(record(s)); }
    void startConnectorKeyExchange(ConnectorSession* s) override { e.envelope->startKeyExchange(record(s)); }

    // Writes the field directly instead of going through setActivePeer, as connectOnNetworkThread
    // does.
    void makeActivePeer(const QString& deviceId) override { e.activePeerDeviceId = deviceId; }
    void reloadSharesFor(qint64 peerUserId) override { e.reloadShareStoreFor(peerUserId); }
    void reportSessionState(bool ready, const QString& deviceId) override
    {
        Q_EMIT e.sessionStateChanged(ready, deviceId);
    }
    void reportConnectorStatus(const QString& text) override { Q_EMIT e.status(text); }

    QString ownDevice() const override { return e.ownDeviceId(); }
    bool sendConnectorDatagram(const QJsonObject& obj, const QHostAddress& to, quint16 port) override
    {
        return e.sendRaw(obj, to, port);
    }
    // The three ask methods below use api without testing it, so the connector has to check this
    // first.
    bool hasServer() const override { return e.api != nullptr; }
    void askHole(const QString& deviceId, ServerReply reply) override
    {
        // The reply handler is moved on, so it belongs to the api call from here.
        e.api->postHoleRequestForEngine(deviceId, std::move(reply));
    }
    void askRelayFallback(const QString& sid, ServerReply reply) override
    {
        e.api->postRelayFallbackForEngine(sid, std::move(reply));
    }
    void askRelayForward(const QJsonObject& body, ServerReply reply) override
    {
        e.api->postRelayForwardForEngine(body, std::move(reply));
    }

    // Copied from the engine at each call, so a changed engine timing takes effect the next time
    // the connector asks.
    PeerConnectorHost::Timing connectorTiming() const override
    {
        PeerConnectorHost::Timing t;
        t.holeRequestDelayMs = e.timing.holeRequestDelayMs;
        t.punchIntervalMs = e.timing.punchIntervalMs;
        t.lanPunchWindowMs = e.timing.lanPunchWindowMs;
        t.wanPunchWindowMs = e.timing.wanPunchWindowMs;
        return t;
    }
    // Reads the engine's flag at the moment of the call, so the connector sees a shutdown that
    // began after the host was made.
    bool connectorShuttingDown() const override { return e.shuttingDown; }
};

// The caller owns the host and must release it before the engine goes, since it refers back to
// *this.
std::unique_ptr<PeerConnectorHost> P2pEngine::makeConnectorHost()
{
    return std::make_unique<ConnectorHost>(*this);
}
