// Connecting: the user's connect request, hole requests and the offers they produce,
// punching towards the peer's LAN and WAN addresses, the relay fallback, the relay start
// and relay forwards. Everything runs on "P2pNetwork"; timers carry the session ID and
// its attempt, never a session pointer.

#include "p2p/P2pEngine.h"

#include "api/ApiClient.h"
#include "api/P2pThreading.h"
#include "p2p/EngineJson.h"
#include "p2p/SessionCrypto.h"

#include <QPointer>
#include <QTimer>

using EngineJson::shortId;

namespace {

PeerEndpoint endpointFrom(const QJsonObject& peer)
{
    PeerEndpoint ep;
    ep.deviceId = peer.value(QLatin1String("deviceId")).toString();
    ep.userId = EngineJson::toInt64(peer.value(QLatin1String("userId")));
    ep.holeStatus = peer.value(QLatin1String("holeStatus")).toString();
    ep.lanIp = peer.value(QLatin1String("lanIp")).toString();
    ep.lanPort = EngineJson::toInt(peer.value(QLatin1String("lanPort")), 0);
    ep.wanIp = peer.value(QLatin1String("wanIp")).toString();
    ep.wanPort = EngineJson::toInt(peer.value(QLatin1String("wanPort")), 0);
    return ep;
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

void P2pEngine::beginHoleRequest(const QString& deviceId)
{
    const int generation = ++holeRequestGen;
    if (PeerSession* old = sessionByDevice(deviceId)) {
        destroySession(old, true, true);
        Q_EMIT status(QStringLiteral("正在重新连接…"));
    }
    // After the destroy: ending a session of this device clears the pending device.
    pendingHoleDeviceId = deviceId;

    QTimer::singleShot(timing.holeRequestDelayMs, this, [this, generation, deviceId] {
        if (shuttingDown || holeRequestGen != generation || pendingHoleDeviceId != deviceId || !api)
            return;
        QPointer<P2pEngine> self(this);
        api->postHoleRequestForEngine(
            deviceId, [self, generation](bool ok, const QJsonObject& data, const QString& error) {
                if (!self || self->shuttingDown || self->holeRequestGen != generation)
                    return;
                P2pEngine* e = self.data();
                if (!ok) {
                    Q_EMIT e->status(QStringLiteral("hole/request failed: ") + error);
                    return;
                }
                Q_EMIT e->status(QStringLiteral("hole/request mode=%1 session=%2")
                                     .arg(data.value(QLatin1String("mode")).toString(),
                                          data.value(QLatin1String("sessionId")).toString()));
                const QJsonObject offer = data.value(QLatin1String("offer")).toObject();
                if (!offer.isEmpty())
                    e->guarded("hole.offer", [&] { e->handleHoleOffer(offer); });
            });
    });
}

// ---------------------------------------------------------------------------------------
// Offers and punching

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

void P2pEngine::handleHoleOffer(const QJsonObject& offer)
{
    const QString sid = offer.value(QLatin1String("sessionId")).toString();
    const QJsonObject peer = offer.value(QLatin1String("peer")).toObject();
    const QString deviceId = peer.value(QLatin1String("deviceId")).toString();
    if (sid.isEmpty() || deviceId.isEmpty())
        return;

    if (const PeerSession* known = sessionBySid(sid)) {
        if (known->pathReady || known->keyed || known->keyExchangeSent || known->gotPunch ||
            known->gotPunchAck) {
            Q_EMIT status(QStringLiteral("忽略重复 hole.offer session=%1").arg(sid));
            return;
        }
    }
    if (PeerSession* old = sessionByDevice(deviceId)) {
        if (old->sid == sid) {
            Q_EMIT status(QStringLiteral("忽略重复 hole.offer session=%1").arg(sid));
            return;
        }
        destroySession(old, old->keyed, false);
    }

    PeerSession* s = createSession(deviceId);
    s->sid = sid;
    s->role = offer.value(QLatin1String("role")).toString();
    s->fileTransferAllowed = EngineJson::toBool(offer.value(QLatin1String("fileTransferAllowed")), true);
    s->wanPunchAllowed = EngineJson::toBool(offer.value(QLatin1String("wanPunchAllowed")), true);
    s->fallbackRelay = EngineJson::toBool(offer.value(QLatin1String("fallbackRelay")), false);
    const QString mode = offer.value(QLatin1String("mode")).toString();
    s->relay = mode == QLatin1String("RELAY");
    s->peer = endpointFrom(peer);
    // Never leave a half-made record in the tables: without a key pair there is no session.
    if (!makeSessionCrypto(s)) {
        delete s;
        return;
    }
    const int attempt = ++s->attempt;
    indexSession(s);
    activePeerDeviceId = deviceId;
    reloadShareStoreFor(s->peer.userId);

    Q_EMIT sessionStateChanged(false, deviceId);
    Q_EMIT status(QStringLiteral("hole.offer peer=%1 lan=%2:%3 wan=%4:%5 mode=%6 wanPunch=%7")
                      .arg(deviceId, s->peer.lanIp)
                      .arg(s->peer.lanPort)
                      .arg(s->peer.wanIp)
                      .arg(s->peer.wanPort)
                      .arg(mode, s->wanPunchAllowed ? QStringLiteral("1") : QStringLiteral("0")));
    schedulePunches(s, attempt, sid);
}

void P2pEngine::schedulePunches(PeerSession* s, int attempt, const QString& sid)
{
    if (!s || s->peer.lanIp.isEmpty() || s->peer.lanPort < 1) {
        Q_EMIT status(QStringLiteral("对端无局域网地址，无法打洞"));
        return;
    }
    const PeerEndpoint& p = s->peer;
    const QString hole = p.holeStatus.isEmpty() ? QStringLiteral("?") : p.holeStatus;
    const bool wan = s->wanPunchAllowed && !p.wanIp.isEmpty() && p.wanPort >= 1;
    if (wan)
        Q_EMIT status(QStringLiteral("打洞 LAN %1:%2 · WAN %3:%4（对端 %5）")
                          .arg(p.lanIp)
                          .arg(p.lanPort)
                          .arg(p.wanIp)
                          .arg(p.wanPort)
                          .arg(hole));
    else
        Q_EMIT status(
            QStringLiteral("局域网打洞中 → %1:%2（对端 %3）").arg(p.lanIp).arg(p.lanPort).arg(hole));

    // Precise timers: Qt's default coarse timers may fire up to 5% early, which would ask
    // for the relay before the punch window is over.
    const int step = std::max(1, timing.punchIntervalMs);
    for (int t = 0; t <= timing.lanPunchWindowMs; t += step)
        QTimer::singleShot(t, Qt::PreciseTimer, this,
                           [this, attempt, sid] { punchTick(attempt, sid, false); });
    if (wan) {
        for (int t = 0; t <= timing.wanPunchWindowMs; t += step)
            QTimer::singleShot(t, Qt::PreciseTimer, this,
                               [this, attempt, sid] { punchTick(attempt, sid, true); });
    }
    QTimer::singleShot(wan ? timing.wanPunchWindowMs : timing.lanPunchWindowMs, Qt::PreciseTimer, this,
                       [this, attempt, sid] {
                           if (!shuttingDown)
                               guarded("relay check",
                                       [&] { requestRelayIfNeeded(sessionBySid(sid), attempt, sid); });
                       });
}

void P2pEngine::punchTick(int attempt, const QString& sid, bool wan)
{
    if (shuttingDown)
        return;
    PeerSession* s = sessionBySid(sid);
    if (!s || s->attempt != attempt || s->pathReady || s->keyed)
        return;
    guarded("punch", [&] {
        if (wan)
            sendPunch(s, s->peer.wanIp, s->peer.wanPort, QStringLiteral("WAN"));
        else
            sendPunch(s, s->peer.lanIp, s->peer.lanPort, QStringLiteral("LAN"));
    });
}

void P2pEngine::sendPunch(PeerSession* s, const QString& ip, int port, const QString& phase)
{
    if (!s || port < 1 || port > 65535)
        return;
    const QHostAddress to(ip);
    if (to.isNull())
        return;
    QJsonObject punch;
    punch.insert(QStringLiteral("v"), 1);
    punch.insert(QStringLiteral("type"), QStringLiteral("PUNCH"));
    punch.insert(QStringLiteral("sessionId"), s->sid);
    punch.insert(QStringLiteral("deviceId"), ownDeviceId());
    punch.insert(QStringLiteral("phase"), phase);
    sendRaw(punch, to, quint16(port));
}

void P2pEngine::notePunchPath(PeerSession* s, const QHostAddress& from, quint16 port)
{
    if (isConfirmedPath(s, from, port))
        return;
    if (s->confirmedPaths.size() >= kMaxConfirmedPaths)
        s->confirmedPaths.removeFirst();
    s->confirmedPaths.append({from, port});
}

void P2pEngine::onPunch(PeerSession* s, const QJsonObject& msg, const QHostAddress& from, quint16 port)
{
    if (s->pathReady)
        return;
    s->gotPunch = true;
    s->peerAddr = from;
    s->peerPort = port;
    notePunchPath(s, from, port);

    const QString own = ownDeviceId();
    QJsonObject ack = msg;
    ack.insert(QStringLiteral("type"), QStringLiteral("PUNCH_ACK"));
    ack.insert(QStringLiteral("deviceId"), own);
    sendRaw(ack, from, port);
    QJsonObject back = msg;
    back.insert(QStringLiteral("type"), QStringLiteral("PUNCH"));
    back.insert(QStringLiteral("deviceId"), own);
    sendRaw(back, from, port);

    Q_EMIT status(QStringLiteral("打洞回包 → %1:%2").arg(from.toString()).arg(port));
    maybeHoleOk(s);
}

void P2pEngine::onPunchAck(PeerSession* s, const QHostAddress& from, quint16 port)
{
    if (s->pathReady)
        return;
    s->gotPunchAck = true;
    s->peerAddr = from;
    s->peerPort = port;
    notePunchPath(s, from, port);
    maybeHoleOk(s);
}

void P2pEngine::maybeHoleOk(PeerSession* s)
{
    if (!s || s->pathReady || !s->gotPunch || !s->gotPunchAck)
        return;
    s->pathReady = true;
    Q_EMIT status(QStringLiteral("HOLE_OK peer=%1:%2").arg(s->peerAddr.toString()).arg(s->peerPort));
    startKeyExchange(s);
}

// ---------------------------------------------------------------------------------------
// Relay fallback, relay start and forwards

void P2pEngine::requestRelayIfNeeded(PeerSession* s, int attempt, const QString& sid)
{
    if (!s || s->attempt != attempt || s->sid != sid || s->pathReady || s->keyed)
        return;
    if (!s->fallbackRelay) {
        Q_EMIT status(QStringLiteral("打洞超时"));
        return;
    }
    if (!api)
        return;
    QPointer<P2pEngine> self(this);
    api->postRelayFallbackForEngine(sid, [self](bool ok, const QJsonObject&, const QString& error) {
        if (!self || self->shuttingDown)
            return;
        if (ok)
            Q_EMIT self->status(QStringLiteral("打洞失败，已请求中转"));
        else
            Q_EMIT self->status(QStringLiteral("请求中转失败: ") + error);
    });
}

void P2pEngine::handleRelayStart(const QJsonObject& data)
{
    const QString sid = data.value(QLatin1String("sessionId")).toString();
    const QJsonObject peer = data.value(QLatin1String("peer")).toObject();
    const QString deviceId = peer.value(QLatin1String("deviceId")).toString();
    // A relay without a session ID carries nothing (every message names its session), and
    // one without a device cannot be talked to.
    if (sid.isEmpty() || deviceId.isEmpty())
        return;

    if (const PeerSession* known = sessionBySid(sid)) {
        if (known->keyed && !known->relay) {
            Q_EMIT status(QStringLiteral("忽略 relay.start（P2P 已就绪）"));
            return;
        }
        // Already relayed: a second start would only report the live session as not ready.
        if (known->relay && known->pathReady) {
            Q_EMIT status(QStringLiteral("忽略重复 relay.start session=%1").arg(sid));
            return;
        }
    }
    if (PeerSession* d = sessionByDevice(deviceId)) {
        if (d->keyed && !d->relay && d->sid == sid) {
            Q_EMIT status(QStringLiteral("忽略 relay.start（P2P 已就绪）"));
            return;
        }
        if (d->sid != sid)
            destroySession(d, d->keyed, false);
    }

    PeerSession* s = sessionBySid(sid);
    const bool created = !s;
    if (created) {
        s = createSession(deviceId);
        s->sid = sid;
    }
    if (!s->crypto && !makeSessionCrypto(s)) {
        if (created)
            delete s;
        return;
    }
    s->relay = true;
    s->fileTransferAllowed = true;
    s->peer.deviceId = deviceId;
    s->peer.userId = EngineJson::toInt64(peer.value(QLatin1String("userId")));
    indexSession(s);

    reloadShareStoreFor(s->peer.userId);
    s->pathReady = true;
    activePeerDeviceId = deviceId;
    Q_EMIT status(QStringLiteral("无法进行打洞，通过服务器中转（可传输文件、图片和视频）"));
    Q_EMIT sessionStateChanged(false, deviceId);
    startKeyExchange(s);
}

void P2pEngine::sendRelayForward(PeerSession* s, const QString& type, const QJsonValue& payload, bool enc,
                                 std::function<void(bool)> done)
{
    if (!s || !api) {
        if (done)
            done(false);
        return;
    }
    QJsonObject body;
    body.insert(QStringLiteral("sessionId"), s->sid);
    body.insert(QStringLiteral("type"), type);
    body.insert(QStringLiteral("payload"), payload);
    body.insert(QStringLiteral("enc"), enc);
    QPointer<P2pEngine> self(this);
    api->postRelayForwardForEngine(body, [self, done](bool ok, const QJsonObject&, const QString& error) {
        if (!self || self->shuttingDown)
            return;
        if (!ok)
            Q_EMIT self->status(QStringLiteral("relay.forward failed: ") + error);
        if (done)
            done(ok);
    });
}
