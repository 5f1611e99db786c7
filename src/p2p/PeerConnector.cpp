// Hole requests and the offers they produce, punching towards the peer's LAN and WAN
// addresses, the relay fallback, the relay start and relay forwards. Everything runs on
// "P2pNetwork"; timers carry the session ID and its attempt, never a session pointer.

#include "p2p/PeerConnector.h"

#include "api/Guarded.h"
#include "api/JsonUtil.h"
#include "p2p/EngineJson.h"

#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <exception>

namespace {

PeerEndpoint endpointFrom(const QJsonObject& peer)
{
    PeerEndpoint ep;
    ep.deviceId = peer.value(QLatin1String("deviceId")).toString();
    ep.userId = JsonUtil::toWholeInt64(peer.value(QLatin1String("userId")));
    ep.holeStatus = peer.value(QLatin1String("holeStatus")).toString();
    ep.lanIp = peer.value(QLatin1String("lanIp")).toString();
    ep.lanPort = EngineJson::toInt(peer.value(QLatin1String("lanPort")), 0);
    ep.wanIp = peer.value(QLatin1String("wanIp")).toString();
    ep.wanPort = EngineJson::toInt(peer.value(QLatin1String("wanPort")), 0);
    return ep;
}

} // namespace

PeerConnector::PeerConnector(PeerConnectorHost& h, QObject* parent) : QObject(parent), host(h)
{
    setObjectName(QStringLiteral("P2pEngine.connector"));
}

// The same status lines as the engine's own guard: no exception crosses the event loop.
template <typename Fn> bool PeerConnector::guarded(const char* where, Fn&& fn)
{
    return runGuarded(where, std::forward<Fn>(fn),
                      [this](const QString& text) { host.reportConnectorStatus(text); });
}

// ---------------------------------------------------------------------------------------
// Hole requests

void PeerConnector::beginHoleRequest(const QString& deviceId)
{
    // Taking a new number makes every earlier request void. If a request for device A holds 1 and
    // one for B then takes 2, A's timer and any late answer to A compare 1 with 2 and stop.
    const int generation = ++holeGeneration;
    if (ConnectorSession* old = host.connectorSessionForDevice(deviceId)) {
        host.destroyConnectorSession(old, true, true);
        host.reportConnectorStatus(QStringLiteral("正在重新连接…"));
    }
    // After the destroy: ending a session of this device clears the pending device.
    pendingDevice = deviceId;

    const int delay = host.connectorTiming().holeRequestDelayMs;
    QTimer::singleShot(delay, this, [this, generation, deviceId] {
        // The delay leaves time for the state to change, so all is checked again. The generation
        // catches a newer request or a cancel; the device check also catches forgetPendingDevice,
        // which clears the device but leaves the generation alone.
        if (host.connectorShuttingDown() || holeGeneration != generation || pendingDevice != deviceId ||
            !host.hasServer())
            return;
        // The answer may come after the connector is gone, so the callback holds a guarded pointer
        // and tests it before touching anything else.
        QPointer<PeerConnector> self(this);
        host.askHole(deviceId, [self, generation](bool ok, const QJsonObject& data, const QString& error) {
            // The pending device is deliberately not compared here: once the request has gone out,
            // forgetting the device does not void its answer, only a new generation does.
            if (!self || self->host.connectorShuttingDown() || self->holeGeneration != generation)
                return;
            PeerConnector* c = self.data();
            if (!ok) {
                c->host.reportConnectorStatus(QStringLiteral("hole/request failed: ") + error);
                return;
            }
            c->host.reportConnectorStatus(QStringLiteral("hole/request mode=%1 session=%2")
                                              .arg(data.value(QLatin1String("mode")).toString(),
                                                   data.value(QLatin1String("sessionId")).toString()));
            const QJsonObject offer = data.value(QLatin1String("offer")).toObject();
            // An answer without an offer ends here with just the status line above; no session is
            // made for it.
            if (!offer.isEmpty())
                c->guarded("hole.offer", [&] { c->handleHoleOffer(offer); });
        });
    });
}

void PeerConnector::cancelHoleRequest()
{
    // Voids both stages at once: a timer still waiting out the delay and an answer still on its
    // way from the server.
    holeGeneration += 1;
    pendingDevice.clear();
}

void PeerConnector::cancelHoleRequestFor(const QString& deviceId)
{
    if (pendingDevice == deviceId)
        cancelHoleRequest();
}

void PeerConnector::forgetPendingDevice(const QString& deviceId)
{
    // The generation stays as it is. A request still in its delay will stop, as its device no
    // longer matches, but one already sent may still deliver its offer.
    if (pendingDevice == deviceId)
        pendingDevice.clear();
}

// ---------------------------------------------------------------------------------------
// Offers and punching

void PeerConnector::handleHoleOffer(const QJsonObject& offer)
{
    const QString sid = offer.value(QLatin1String("sessionId")).toString();
    const QJsonObject peer = offer.value(QLatin1String("peer")).toObject();
    const QString deviceId = peer.value(QLatin1String("deviceId")).toString();
    // Both IDs are needed: the session is created under the pair, and the timers find it again by
    // session ID.
    if (sid.isEmpty() || deviceId.isEmpty())
        return;

    // A repeated offer must not reset a session that has made progress. A single PUNCH or
    // PUNCH_ACK already counts, as does a key exchange that was sent but not yet answered.
    if (const ConnectorSession* known = host.connectorSessionForSid(sid)) {
        if (known->pathReady || host.connectorKeyed(known) || host.connectorKeyExchangeSent(known) ||
            known->gotPunch || known->gotPunchAck) {
            host.reportConnectorStatus(QStringLiteral("忽略重复 hole.offer session=%1").arg(sid));
            return;
        }
    }
    // One session per device: the same session ID means a repeat and changes nothing, a different
    // one means the old session is replaced.
    if (ConnectorSession* old = host.connectorSessionForDevice(deviceId)) {
        if (host.connectorSid(old) == sid) {
            host.reportConnectorStatus(QStringLiteral("忽略重复 hole.offer session=%1").arg(sid));
            return;
        }
        // Asks for a close message only if the old session has a key, and for no state report,
        // since the new session's state is reported further down.
        host.destroyConnectorSession(old, host.connectorKeyed(old), false);
    }

    // The record stays out of the tables until its key pair exists, which is why the failure path
    // below can discard it instead of destroying it.
    ConnectorSession* s = host.createConnectorSession(deviceId, sid);
    host.setSessionRole(s, offer.value(QLatin1String("role")).toString());
    host.setFileTransferAllowed(s,
                                EngineJson::toBool(offer.value(QLatin1String("fileTransferAllowed")), true));
    s->wanPunchAllowed = EngineJson::toBool(offer.value(QLatin1String("wanPunchAllowed")), true);
    s->fallbackRelay = EngineJson::toBool(offer.value(QLatin1String("fallbackRelay")), false);
    const QString mode = offer.value(QLatin1String("mode")).toString();
    s->relay = mode == QLatin1String("RELAY");
    // A reference into the session's own record, so the assignment below stores the endpoint there
    // and the later reads see it.
    PeerEndpoint& ep = host.connectorPeer(s);
    ep = endpointFrom(peer);
    // Never leave a half-made record in the tables: without a key pair there is no session.
    if (!host.makeConnectorKeyPair(s)) {
        host.discardConnectorSession(s);
        return;
    }
    // Raised before any timer is set, so that the punches and the relay check all carry the number
    // of this offer. A fresh record goes from 0 to 1.
    const int attempt = ++s->attempt;
    host.indexConnectorSession(s);
    host.makeActivePeer(deviceId);
    host.reloadSharesFor(ep.userId);

    host.reportSessionState(false, deviceId);
    host.reportConnectorStatus(
        QStringLiteral("hole.offer peer=%1 lan=%2:%3 wan=%4:%5 mode=%6 wanPunch=%7")
            .arg(deviceId, ep.lanIp)
            .arg(ep.lanPort)
            .arg(ep.wanIp)
            .arg(ep.wanPort)
            .arg(mode, s->wanPunchAllowed ? QStringLiteral("1") : QStringLiteral("0")));
    schedulePunches(s, attempt, sid);
}

void PeerConnector::schedulePunches(ConnectorSession* s, int attempt, const QString& sid)
{
    if (!s || host.connectorPeer(s).lanIp.isEmpty() || host.connectorPeer(s).lanPort < 1) {
        host.reportConnectorStatus(QStringLiteral("对端无局域网地址，无法打洞"));
        return;
    }
    const PeerEndpoint& p = host.connectorPeer(s);
    const QString hole = p.holeStatus.isEmpty() ? QStringLiteral("?") : p.holeStatus;
    // WAN punching needs the offer's permission as well as a usable address; if either is lacking,
    // only the LAN window runs.
    const bool wan = s->wanPunchAllowed && !p.wanIp.isEmpty() && p.wanPort >= 1;
    if (wan)
        host.reportConnectorStatus(QStringLiteral("打洞 LAN %1:%2 · WAN %3:%4（对端 %5）")
                                       .arg(p.lanIp)
                                       .arg(p.lanPort)
                                       .arg(p.wanIp)
                                       .arg(p.wanPort)
                                       .arg(hole));
    else
        host.reportConnectorStatus(
            QStringLiteral("局域网打洞中 → %1:%2（对端 %3）").arg(p.lanIp).arg(p.lanPort).arg(hole));

    // Precise timers: Qt's default coarse timers may fire up to 5% early, which would ask
    // for the relay before the punch window is over.
    const PeerConnectorHost::Timing timing = host.connectorTiming();
    // An interval of 0 would keep the loops below from ever advancing, so the step is at least 1
    // ms.
    const int step = std::max(1, timing.punchIntervalMs);
    // All ticks are queued at once and the first is due immediately. With the default 250 ms step
    // and 3000 ms window that makes 13 of them, at 0, 250 and so on up to 3000; the WAN loop makes
    // 61 over 15000 ms. None is cancelled on success: punchTick simply finds nothing left to do.
    for (int t = 0; t <= timing.lanPunchWindowMs; t += step)
        QTimer::singleShot(t, Qt::PreciseTimer, this,
                           [this, attempt, sid] { punchTick(attempt, sid, false); });
    if (wan) {
        for (int t = 0; t <= timing.wanPunchWindowMs; t += step)
            QTimer::singleShot(t, Qt::PreciseTimer, this,
                               [this, attempt, sid] { punchTick(attempt, sid, true); });
    }
    // One check per offer, at the end of the WAN window if there is one, else of the LAN window:
    // by default after 15 s or 3 s. The session is looked up when the timer fires, as it may have
    // ended by then.
    QTimer::singleShot(wan ? timing.wanPunchWindowMs : timing.lanPunchWindowMs, Qt::PreciseTimer, this,
                       [this, attempt, sid] {
                           if (!host.connectorShuttingDown())
                               guarded("relay check", [&] {
                                   requestRelayIfNeeded(host.connectorSessionForSid(sid), attempt, sid);
                               });
                       });
}

void PeerConnector::punchTick(int attempt, const QString& sid, bool wan)
{
    if (host.connectorShuttingDown())
        return;
    ConnectorSession* s = host.connectorSessionForSid(sid);
    // Turns the remaining ticks into no-ops once the session is gone, has a newer attempt, has its
    // path or holds a key.
    if (!s || s->attempt != attempt || s->pathReady || host.connectorKeyed(s))
        return;
    guarded("punch", [&] {
        const PeerEndpoint& p = host.connectorPeer(s);
        if (wan)
            sendPunch(s, p.wanIp, p.wanPort, QStringLiteral("WAN"));
        else
            sendPunch(s, p.lanIp, p.lanPort, QStringLiteral("LAN"));
    });
}

void PeerConnector::sendPunch(ConnectorSession* s, const QString& ip, int port, const QString& phase)
{
    // The upper bound protects the cast below: 65536 would wrap to port 0.
    if (!s || port < 1 || port > 65535)
        return;
    // QHostAddress parses literal IP addresses only. A host name gives a null address, and no
    // lookup is made.
    const QHostAddress to(ip);
    if (to.isNull())
        return;
    QJsonObject punch;
    punch.insert(QStringLiteral("v"), 1);
    punch.insert(QStringLiteral("type"), QStringLiteral("PUNCH"));
    punch.insert(QStringLiteral("sessionId"), host.connectorSid(s));
    punch.insert(QStringLiteral("deviceId"), host.ownDevice());
    punch.insert(QStringLiteral("phase"), phase);
    host.sendConnectorDatagram(punch, to, quint16(port));
}

bool PeerConnector::isConfirmedPath(const ConnectorSession* s, const QHostAddress& from, quint16 port) const
{
    // A linear search is enough, as notePunchPath keeps the list to kMaxConfirmedPaths entries.
    for (const auto& path : s->confirmedPaths) {
        if (EngineJson::sameEndpoint(path.first, path.second, from, port))
            return true;
    }
    return false;
}

void PeerConnector::notePunchPath(ConnectorSession* s, const QHostAddress& from, quint16 port)
{
    if (isConfirmedPath(s, from, port))
        return;
    // Drops the oldest entry to make room: with a limit of 8, a ninth address pushes out the
    // first, and a key exchange from that one is no longer on a confirmed path.
    if (s->confirmedPaths.size() >= kMaxConfirmedPaths)
        s->confirmedPaths.removeFirst();
    s->confirmedPaths.append({from, port});
}

void PeerConnector::onPunch(ConnectorSession* s, const QJsonObject& msg, const QHostAddress& from,
                            quint16 port)
{
    // Once the path is ready, later punches neither move the peer address nor get an answer.
    if (s->pathReady)
        return;
    // Uses the address the datagram really came from, which behind a NAT can differ from the
    // advertised one. Until the path is ready, the latest sender wins.
    s->gotPunch = true;
    s->peerAddr = from;
    s->peerPort = port;
    notePunchPath(s, from, port);

    const QString own = host.ownDevice();
    // Built from the peer's own message, so fields such as the session ID and phase go back
    // unchanged; only the type and the device ID are replaced.
    QJsonObject ack = msg;
    ack.insert(QStringLiteral("type"), QStringLiteral("PUNCH_ACK"));
    ack.insert(QStringLiteral("deviceId"), own);
    host.sendConnectorDatagram(ack, from, port);
    // Besides the acknowledgement, a PUNCH of our own goes to the same address. It gives the peer
    // the PUNCH it needs from us, and its acknowledgement is the half we still lack.
    QJsonObject back = msg;
    back.insert(QStringLiteral("type"), QStringLiteral("PUNCH"));
    back.insert(QStringLiteral("deviceId"), own);
    host.sendConnectorDatagram(back, from, port);

    host.reportConnectorStatus(QStringLiteral("打洞回包 → %1:%2").arg(from.toString()).arg(port));
    maybeHoleOk(s);
}

void PeerConnector::onPunchAck(ConnectorSession* s, const QHostAddress& from, quint16 port)
{
    if (s->pathReady)
        return;
    s->gotPunchAck = true;
    s->peerAddr = from;
    s->peerPort = port;
    notePunchPath(s, from, port);
    maybeHoleOk(s);
}

void PeerConnector::maybeHoleOk(ConnectorSession* s)
{
    // PUNCH shows that the peer reaches us, PUNCH_ACK that our punch reached the peer. They may
    // come in either order; whichever comes second passes this test.
    if (!s || s->pathReady || !s->gotPunch || !s->gotPunchAck)
        return;
    // Set before the key exchange starts, so that a further PUNCH or PUNCH_ACK cannot declare the
    // path a second time.
    s->pathReady = true;
    host.reportConnectorStatus(
        QStringLiteral("HOLE_OK peer=%1:%2").arg(s->peerAddr.toString()).arg(s->peerPort));
    host.startConnectorKeyExchange(s);
}

// ---------------------------------------------------------------------------------------
// Relay fallback, relay start and forwards

void PeerConnector::requestRelayIfNeeded(ConnectorSession* s, int attempt, const QString& sid)
{
    // The window may end long after things were settled: a path, a key or a newer attempt means
    // that no relay is needed for this one.
    if (!s || s->attempt != attempt || host.connectorSid(s) != sid || s->pathReady || host.connectorKeyed(s))
        return;
    if (!s->fallbackRelay) {
        host.reportConnectorStatus(QStringLiteral("打洞超时"));
        return;
    }
    if (!host.hasServer())
        return;
    QPointer<PeerConnector> self(this);
    // Success only means that the server took the request. The session is left unchanged here and
    // becomes a relayed one in handleRelayStart.
    host.askRelayFallback(sid, [self](bool ok, const QJsonObject&, const QString& error) {
        if (!self || self->host.connectorShuttingDown())
            return;
        if (ok)
            self->host.reportConnectorStatus(QStringLiteral("打洞失败，已请求中转"));
        else
            self->host.reportConnectorStatus(QStringLiteral("请求中转失败: ") + error);
    });
}

void PeerConnector::handleRelayStart(const QJsonObject& data)
{
    const QString sid = data.value(QLatin1String("sessionId")).toString();
    const QJsonObject peer = data.value(QLatin1String("peer")).toObject();
    const QString deviceId = peer.value(QLatin1String("deviceId")).toString();
    // A relay without a session ID carries nothing (every message names its session), and
    // one without a device cannot be talked to.
    if (sid.isEmpty() || deviceId.isEmpty())
        return;

    if (const ConnectorSession* known = host.connectorSessionForSid(sid)) {
        if (host.connectorKeyed(known) && !known->relay) {
            host.reportConnectorStatus(QStringLiteral("忽略 relay.start（P2P 已就绪）"));
            return;
        }
        // Already relayed: a second start would only report the live session as not ready.
        if (known->relay && known->pathReady) {
            host.reportConnectorStatus(QStringLiteral("忽略重复 relay.start session=%1").arg(sid));
            return;
        }
    }
    if (ConnectorSession* d = host.connectorSessionForDevice(deviceId)) {
        if (host.connectorKeyed(d) && !d->relay && host.connectorSid(d) == sid) {
            host.reportConnectorStatus(QStringLiteral("忽略 relay.start（P2P 已就绪）"));
            return;
        }
        if (host.connectorSid(d) != sid)
            host.destroyConnectorSession(d, host.connectorKeyed(d), false);
    }

    ConnectorSession* s = host.connectorSessionForSid(sid);
    const bool created = !s;
    if (created)
        s = host.createConnectorSession(deviceId, sid);
    if (!host.connectorHasKeyPair(s) && !host.makeConnectorKeyPair(s)) {
        if (created)
            host.discardConnectorSession(s);
        return;
    }
    s->relay = true;
    host.setFileTransferAllowed(s, true);
    PeerEndpoint& ep = host.connectorPeer(s);
    ep.deviceId = deviceId;
    ep.userId = JsonUtil::toWholeInt64(peer.value(QLatin1String("userId")));
    host.indexConnectorSession(s);

    host.reloadSharesFor(ep.userId);
    s->pathReady = true;
    host.makeActivePeer(deviceId);
    host.reportConnectorStatus(QStringLiteral("无法进行打洞，通过服务器中转（可传输文件、图片和视频）"));
    host.reportSessionState(false, deviceId);
    host.startConnectorKeyExchange(s);
}

void PeerConnector::sendRelayForward(ConnectorSession* s, const QString& type, const QJsonValue& payload,
                                     bool enc, std::function<void(bool)> done)
{
    // Fails at once, calling done before this method returns, so a caller must be ready for the
    // outcome during its own call.
    if (!s || !host.hasServer()) {
        if (done)
            done(false);
        return;
    }
    QJsonObject body;
    body.insert(QStringLiteral("sessionId"), host.connectorSid(s));
    body.insert(QStringLiteral("type"), type);
    body.insert(QStringLiteral("payload"), payload);
    body.insert(QStringLiteral("enc"), enc);
    QPointer<PeerConnector> self(this);
    host.askRelayForward(body, [self, done](bool ok, const QJsonObject&, const QString& error) {
        // After the connector is gone or during shutdown, done is dropped without a call; callers
        // must not depend on it for cleanup.
        if (!self || self->host.connectorShuttingDown())
            return;
        if (!ok)
            self->host.reportConnectorStatus(QStringLiteral("relay.forward failed: ") + error);
        if (done)
            done(ok);
    });
}
