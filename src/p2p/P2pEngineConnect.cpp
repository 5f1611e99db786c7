// Connecting: the user's connect request, and the engine's side of PeerConnector (hole
// requests, offers, punching, the relay fallback, the relay start and relay forwards): the
// members other parts of the engine call, which hand on to it, and the PeerConnectorHost
// it reaches the session records, the keys, the socket and the server through.

#include "p2p/P2pEngine.h"

#include "api/ApiClient.h"
#include "api/P2pThreading.h"
#include "p2p/SessionCrypto.h"

static_assert(P2pEngine::kMaxConfirmedPaths == PeerConnector::kMaxConfirmedPaths,
              "the engine names the connector's bound");

namespace {

P2pEngine::PeerSession* record(ConnectorSession* s)
{
    return static_cast<P2pEngine::PeerSession*>(s);
}

const P2pEngine::PeerSession* record(const ConnectorSession* s)
{
    return static_cast<const P2pEngine::PeerSession*>(s);
}

} // namespace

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
        setActivePeer(deviceId);
        Q_EMIT status(QStringLiteral("已连接，刷新共享列表…"));
        requestShareListOnNetworkThread(QString());
        return;
    }
    if (s && s->keyed)
        Q_EMIT status(QStringLiteral("会话可能已失效，正在重新连接…"));
    beginHoleRequest(deviceId);
}

// ---------------------------------------------------------------------------------------
// Handed on to the connector

void P2pEngine::beginHoleRequest(const QString& deviceId)
{
    connector->beginHoleRequest(deviceId);
}

void P2pEngine::handleHoleOffer(const QJsonObject& offer)
{
    connector->handleHoleOffer(offer);
}

void P2pEngine::schedulePunches(PeerSession* s, int attempt, const QString& sid)
{
    connector->schedulePunches(s, attempt, sid);
}

void P2pEngine::punchTick(int attempt, const QString& sid, bool wan)
{
    connector->punchTick(attempt, sid, wan);
}

void P2pEngine::sendPunch(PeerSession* s, const QString& ip, int port, const QString& phase)
{
    connector->sendPunch(s, ip, port, phase);
}

void P2pEngine::onPunch(PeerSession* s, const QJsonObject& msg, const QHostAddress& from, quint16 port)
{
    connector->onPunch(s, msg, from, port);
}

void P2pEngine::onPunchAck(PeerSession* s, const QHostAddress& from, quint16 port)
{
    connector->onPunchAck(s, from, port);
}

void P2pEngine::notePunchPath(PeerSession* s, const QHostAddress& from, quint16 port)
{
    connector->notePunchPath(s, from, port);
}

bool P2pEngine::isConfirmedPath(const PeerSession* s, const QHostAddress& from, quint16 port) const
{
    return connector->isConfirmedPath(s, from, port);
}

void P2pEngine::maybeHoleOk(PeerSession* s)
{
    connector->maybeHoleOk(s);
}

void P2pEngine::requestRelayIfNeeded(PeerSession* s, int attempt, const QString& sid)
{
    connector->requestRelayIfNeeded(s, attempt, sid);
}

void P2pEngine::handleRelayStart(const QJsonObject& data)
{
    connector->handleRelayStart(data);
}

void P2pEngine::sendRelayForward(PeerSession* s, const QString& type, const QJsonValue& payload, bool enc,
                                 std::function<void(bool)> done)
{
    connector->sendRelayForward(s, type, payload, enc, std::move(done));
}

// ---------------------------------------------------------------------------------------
// Session keys

bool P2pEngine::makeSessionCrypto(PeerSession* s)
{
    QString error;
    std::unique_ptr<SessionCrypto> crypto;
    if (!SessionCrypto::attempt([&] { crypto = std::make_unique<SessionCrypto>(); }, &error)) {
        Q_EMIT status(QStringLiteral("SessionCrypto error: ") + error);
        return false;
    }
    s->crypto = std::move(crypto);
    return true;
}

// ---------------------------------------------------------------------------------------
// PeerConnectorHost

ConnectorSession* P2pEngine::connectorSessionForSid(const QString& sid)
{
    return sessionBySid(sid);
}

ConnectorSession* P2pEngine::connectorSessionForDevice(const QString& deviceId)
{
    return sessionByDevice(deviceId);
}

ConnectorSession* P2pEngine::createConnectorSession(const QString& deviceId, const QString& sid)
{
    PeerSession* s = createSession(deviceId);
    s->sid = sid;
    return s;
}

void P2pEngine::discardConnectorSession(ConnectorSession* s)
{
    delete record(s);
}

void P2pEngine::indexConnectorSession(ConnectorSession* s)
{
    indexSession(record(s));
}

void P2pEngine::destroyConnectorSession(ConnectorSession* s, bool sendClose, bool emitState)
{
    destroySession(record(s), sendClose, emitState);
}

const QString& P2pEngine::connectorSid(const ConnectorSession* s) const
{
    return record(s)->sid;
}

PeerEndpoint& P2pEngine::connectorPeer(ConnectorSession* s)
{
    return record(s)->peer;
}

void P2pEngine::setSessionRole(ConnectorSession* s, const QString& role)
{
    record(s)->role = role;
}

void P2pEngine::setFileTransferAllowed(ConnectorSession* s, bool allowed)
{
    record(s)->fileTransferAllowed = allowed;
}

bool P2pEngine::connectorKeyed(const ConnectorSession* s) const
{
    return record(s)->keyed;
}

bool P2pEngine::connectorKeyExchangeSent(const ConnectorSession* s) const
{
    return record(s)->keyExchangeSent;
}

bool P2pEngine::connectorHasKeyPair(const ConnectorSession* s) const
{
    return record(s)->crypto != nullptr;
}

bool P2pEngine::makeConnectorKeyPair(ConnectorSession* s)
{
    return makeSessionCrypto(record(s));
}

void P2pEngine::startConnectorKeyExchange(ConnectorSession* s)
{
    startKeyExchange(record(s));
}

void P2pEngine::makeActivePeer(const QString& deviceId)
{
    activePeerDeviceId = deviceId;
}

void P2pEngine::reloadSharesFor(qint64 peerUserId)
{
    reloadShareStoreFor(peerUserId);
}

void P2pEngine::reportSessionState(bool ready, const QString& deviceId)
{
    Q_EMIT sessionStateChanged(ready, deviceId);
}

void P2pEngine::reportConnectorStatus(const QString& text)
{
    Q_EMIT status(text);
}

QString P2pEngine::ownDevice() const
{
    return ownDeviceId();
}

bool P2pEngine::sendConnectorDatagram(const QJsonObject& obj, const QHostAddress& to, quint16 port)
{
    return sendRaw(obj, to, port);
}

bool P2pEngine::hasServer() const
{
    return api != nullptr;
}

void P2pEngine::askHole(const QString& deviceId, ServerReply reply)
{
    api->postHoleRequestForEngine(deviceId, std::move(reply));
}

void P2pEngine::askRelayFallback(const QString& sid, ServerReply reply)
{
    api->postRelayFallbackForEngine(sid, std::move(reply));
}

void P2pEngine::askRelayForward(const QJsonObject& body, ServerReply reply)
{
    api->postRelayForwardForEngine(body, std::move(reply));
}

PeerConnectorHost::Timing P2pEngine::connectorTiming() const
{
    PeerConnectorHost::Timing t;
    t.holeRequestDelayMs = timing.holeRequestDelayMs;
    t.punchIntervalMs = timing.punchIntervalMs;
    t.lanPunchWindowMs = timing.lanPunchWindowMs;
    t.wanPunchWindowMs = timing.wanPunchWindowMs;
    return t;
}
