/*
 * Brokers hole-punching sessions and a relay between devices on top of FakeServer: its REST
 * handlers take requests, and its answers to the other device go out as signal events through
 * queueEvent(). A hole request creates a session and gives both ends an offer describing the
 * other; relay.start follows at once in RELAY mode, or later through startRelay() or a fallback
 * request. Only then does a session accept forwarded messages, which are delivered to the other
 * member or held for release. Heartbeats arrive over REST and through the probe ports' datagram
 * callbacks, and both kinds land in one list.
 */
#include "fakeserver/HoleRelay.h"

#include "fakeserver/LabAddresses.h"
#include "fakeserver/ProbePort.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkProxy>
#include <QUdpSocket>
#include <QUuid>

#include <algorithm>

namespace fake {

namespace {

// An address from a device's profile that an offer may carry as it is: loopback, or in a
// NAT lab (the server was opened to lab addresses) any address, since there the profile
// holds the device's own LAN address and the public one the probe ports observed, and
// nothing outside the lab's namespaces can be reached.
bool offerable(const QString& ip)
{
    // setAddress() fails on an empty or malformed string, so a profile without an address is never
    // offerable.
    QHostAddress a;
    return a.setAddress(ip) && (isLoopbackV4(a) || !labAddresses().isEmpty());
}

HttpResponse notLoggedIn()
{
    return HttpResponse::error(401, QStringLiteral("未登录"), 401);
}

// Returns 0 for "no usable port". The range is checked on the double, before the cast: 70000, -1
// and a non-number all give 0, while 65535 passes.
int jsonPort(const QJsonValue& v)
{
    const double d = v.toDouble(0);
    return (d >= 1 && d <= 65535) ? int(d) : 0;
}

} // namespace

// These are ordinary added routes: resetRoutes() removes them, and a route a test adds later for
// the same path takes precedence.
HoleRelay::HoleRelay(FakeServer* server) : QObject(server), m_server(server)
{
    server->on("POST", QStringLiteral("/api/hole/request"),
               [this](const HttpRequest& req, Responder r) { handleHoleRequest(req, r); });
    server->on("POST", QStringLiteral("/api/hole/relay-fallback"),
               [this](const HttpRequest& req, Responder r) { handleRelayFallback(req, r); });
    server->on("POST", QStringLiteral("/api/relay/forward"),
               [this](const HttpRequest& req, Responder r) { handleRelayForward(req, r); });
    server->on("POST", QStringLiteral("/api/devices/heartbeat"),
               [this](const HttpRequest& req, Responder r) { handleHeartbeat(req, r); });
    // Covers only the ports open by now; after a later addProbePort(), attachProbePorts() has to
    // run again.
    attachProbePorts();
}

HoleRelay::~HoleRelay()
{
    // The probe ports may outlive this object; they must not call into it afterwards.
    for (const QPointer<ProbePort>& p : std::as_const(m_attached)) {
        if (p)
            p->onDatagram = nullptr;
    }
}

void HoleRelay::addDevice(const QString& deviceId, const QString& token, qint64 userId)
{
    // Without a token only the user ID is stored, and no bearer token is mapped to the device
    // here.
    if (m_server && !token.isEmpty())
        m_server->setTokenDevice(token, deviceId);
    m_userIds.insert(deviceId, userId);
}

// Replaces the device's profile as a whole in later offers, until cleared. Offers already queued
// keep the endpoint they were built with.
void HoleRelay::setAdvertisedEndpoint(const QString& deviceId, const Endpoint& endpoint)
{
    m_advertised.insert(deviceId, endpoint);
}

void HoleRelay::clearAdvertisedEndpoint(const QString& deviceId)
{
    m_advertised.remove(deviceId);
}

// An advertised endpoint wins outright and is not checked by offerable(). Otherwise the last
// posted profile is filtered field by field, and a device without a profile gets a default-made
// Endpoint.
HoleRelay::Endpoint HoleRelay::endpointFor(const QString& deviceId) const
{
    if (m_advertised.contains(deviceId))
        return m_advertised.value(deviceId);
    Endpoint ep;
    if (!m_server)
        return ep;
    const QJsonObject profile = m_server->state().endpointProfiles.value(deviceId);
    if (profile.isEmpty())
        return ep;
    ep.holeStatus = profile.value(QLatin1String("holeStatus")).toString();
    ep.lanPort = jsonPort(profile.value(QLatin1String("lanPort")));
    if (ep.lanPort > 0) {
        const QString lan = profile.value(QLatin1String("lanIp")).toString();
        ep.lanIp = offerable(lan) ? lan : QStringLiteral("127.0.0.1");
    }
    const QString wan = profile.value(QLatin1String("wanIp")).toString();
    const int wanPort = jsonPort(profile.value(QLatin1String("wanPort")));
    // The WAN pair is taken whole or not at all; unlike the LAN address it has no loopback
    // substitute.
    if (offerable(wan) && wanPort > 0) {
        ep.wanIp = wan;
        ep.wanPort = wanPort;
    }
    return ep;
}

// Points the device's offers at a bound socket that reads and discards everything, so a peer's
// packets vanish without a reply. Returns the socket's port, or 0 when the bind fails, in which
// case the advertised endpoint stays as it was.
quint16 HoleRelay::makeUnreachable(const QString& deviceId)
{
    auto* sink = new QUdpSocket(this);
    sink->setProxy(QNetworkProxy::NoProxy);
    if (!sink->bind(QHostAddress(QStringLiteral("127.0.0.1")), 0)) {
        delete sink;
        return 0;
    }
    connect(sink, &QUdpSocket::readyRead, this, [this, sink] {
        while (sink->hasPendingDatagrams()) {
            // An empty datagram has size 0 but must still be read to leave the queue, hence a
            // buffer of at least one byte.
            QByteArray discard(int(std::max<qint64>(1, sink->pendingDatagramSize())), Qt::Uninitialized);
            if (sink->readDatagram(discard.data(), discard.size()) < 0)
                break;
            ++m_swallowed;
        }
    });
    m_sinks.append(sink);
    // Starting from the current endpoint keeps its holeStatus; only the addresses and ports are
    // overwritten.
    Endpoint ep = endpointFor(deviceId);
    ep.lanIp = QStringLiteral("127.0.0.1");
    ep.lanPort = sink->localPort();
    ep.wanIp = QStringLiteral("127.0.0.1");
    ep.wanPort = sink->localPort();
    m_advertised.insert(deviceId, ep);
    return sink->localPort();
}

QJsonObject HoleRelay::peerObject(const QString& deviceId) const
{
    const Endpoint ep = endpointFor(deviceId);
    QJsonObject peer;
    peer.insert(QStringLiteral("deviceId"), deviceId);
    peer.insert(QStringLiteral("userId"), userIdOf(deviceId));
    peer.insert(QStringLiteral("holeStatus"), ep.holeStatus);
    peer.insert(QStringLiteral("lanIp"), ep.lanIp);
    peer.insert(QStringLiteral("lanPort"), ep.lanPort);
    peer.insert(QStringLiteral("wanIp"), ep.wanIp);
    peer.insert(QStringLiteral("wanPort"), ep.wanPort);
    return peer;
}

// self receives the offer and peer is described in it. For a session from A to B, offerFor(s, B,
// A) yields role RESPONDER with A's endpoint. The mode was fixed when the session was made, while
// the other policy values are read now.
QJsonObject HoleRelay::offerFor(const Session& s, const QString& self, const QString& peer) const
{
    QJsonObject offer;
    offer.insert(QStringLiteral("sessionId"), s.sid);
    offer.insert(QStringLiteral("role"),
                 self == s.caller ? QStringLiteral("INITIATOR") : QStringLiteral("RESPONDER"));
    offer.insert(QStringLiteral("mode"), s.mode);
    offer.insert(QStringLiteral("fileTransferAllowed"), m_policy.fileTransferAllowed);
    offer.insert(QStringLiteral("wanPunchAllowed"), m_policy.wanPunchAllowed);
    offer.insert(QStringLiteral("fallbackRelay"), m_policy.fallbackRelay);
    offer.insert(QStringLiteral("peer"), peerObject(peer));
    return offer;
}

// The target need not be a known device: its offer is queued under whatever ID was given. Refused
// requests create no session.
void HoleRelay::handleHoleRequest(const HttpRequest& req, Responder r)
{
    const QString caller = m_server->callerKey(req);
    if (caller.isEmpty()) {
        r.send(notLoggedIn());
        return;
    }
    const QString target = req.jsonBody().value(QLatin1String("targetDeviceId")).toString();
    if (target.isEmpty()) {
        r.send(HttpResponse::error(400, QStringLiteral("targetDeviceId 不能为空")));
        return;
    }
    if (target == caller) {
        r.send(HttpResponse::error(400, QStringLiteral("不能连接本机终端")));
        return;
    }
    Session s;
    s.sid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    s.caller = caller;
    s.callee = target;
    s.mode = m_policy.mode;
    m_sessions.insert(s.sid, s);
    m_lastSid = s.sid;

    m_server->queueEvent(target, QStringLiteral("hole.offer"), offerFor(s, target, caller));
    QJsonObject data;
    data.insert(QStringLiteral("sessionId"), s.sid);
    data.insert(QStringLiteral("mode"), s.mode);
    data.insert(QStringLiteral("offer"), offerFor(s, caller, target));
    r.send(HttpResponse::ok(data));
    Q_EMIT holeRequested(s.sid);

    // Runs after the offers are out, so the target's relay.start is queued behind its hole.offer.
    // If a holeRequested slot has already started the relay, this call does nothing.
    if (s.mode == QLatin1String("RELAY"))
        startRelay(s.sid);
}

// Queues one event per end, each naming the other end as peer.
void HoleRelay::queueRelayStart(const Session& s)
{
    auto startFor = [&](const QString& self, const QString& peer) {
        QJsonObject peerObj;
        peerObj.insert(QStringLiteral("deviceId"), peer);
        peerObj.insert(QStringLiteral("userId"), userIdOf(peer));
        QJsonObject data;
        data.insert(QStringLiteral("sessionId"), s.sid);
        data.insert(QStringLiteral("peer"), peerObj);
        m_server->queueEvent(self, QStringLiteral("relay.start"), data);
    };
    startFor(s.caller, s.callee);
    startFor(s.callee, s.caller);
}

// Returns true only for the call that really starts the relay; an unknown session or a second call
// gives false. The flag is set before the events and the signal, so a slot that calls back in
// cannot start it twice.
bool HoleRelay::startRelay(const QString& sid)
{
    auto it = m_sessions.find(sid);
    if (it == m_sessions.end() || it->relayStarted || !m_server)
        return false;
    it->relayStarted = true;
    queueRelayStart(*it);
    Q_EMIT relayStarted(sid);
    return true;
}

void HoleRelay::handleRelayFallback(const HttpRequest& req, Responder r)
{
    const QString caller = m_server->callerKey(req);
    if (caller.isEmpty()) {
        r.send(notLoggedIn());
        return;
    }
    const QString sid = req.jsonBody().value(QLatin1String("sessionId")).toString();
    auto it = m_sessions.find(sid);
    // A caller outside the session gets the same 404 as for an unknown session.
    if (it == m_sessions.end() || (it->caller != caller && it->callee != caller)) {
        r.send(HttpResponse::error(404, QStringLiteral("会话不存在")));
        return;
    }
    // Counts every request from either end, including those that come after the relay has started.
    ++it->fallbackRequests;
    // Both ends time out and ask; the relay starts once.
    r.send(HttpResponse::ok(QJsonObject{{QStringLiteral("sessionId"), sid}}));
    startRelay(sid);
}

void HoleRelay::handleRelayForward(const HttpRequest& req, Responder r)
{
    const QString caller = m_server->callerKey(req);
    if (caller.isEmpty()) {
        r.send(notLoggedIn());
        return;
    }
    const QJsonObject body = req.jsonBody();
    const QString sid = body.value(QLatin1String("sessionId")).toString();
    const auto it = m_sessions.constFind(sid);
    if (it == m_sessions.constEnd() || (it->caller != caller && it->callee != caller)) {
        r.send(HttpResponse::error(404, QStringLiteral("会话不存在")));
        return;
    }
    if (!it->relayStarted) {
        r.send(HttpResponse::error(409, QStringLiteral("中转未开启")));
        return;
    }
    Forward f;
    f.from = caller;
    // The recipient comes from the session, not the body: it is whichever member is not the
    // sender.
    f.to = it->caller == caller ? it->callee : it->caller;
    f.body = body;
    // The full body is recorded on acceptance, whether or not delivery is held, and the sender
    // gets its success answer before delivery.
    m_forwards.append(f);
    r.send(HttpResponse::ok());
    if (m_holdForwards)
        m_held.append(f);
    else
        deliver(f);
}

// Passes on four body fields and drops the rest. The sender's ID is the caller key, so a body
// cannot claim another one. A field missing from the body is also absent from the event, since
// inserting an undefined JSON value adds no key.
void HoleRelay::deliver(const Forward& f)
{
    if (!m_server)
        return;
    QJsonObject data;
    data.insert(QStringLiteral("type"), f.body.value(QLatin1String("type")));
    data.insert(QStringLiteral("sessionId"), f.body.value(QLatin1String("sessionId")));
    data.insert(QStringLiteral("fromDeviceId"), f.from);
    data.insert(QStringLiteral("enc"), f.body.value(QLatin1String("enc")));
    data.insert(QStringLiteral("payload"), f.body.value(QLatin1String("payload")));
    m_server->queueEvent(f.to, QStringLiteral("relay.message"), data);
    Q_EMIT forwarded(f.from, f.to, f.body.value(QLatin1String("type")).toString());
}

void HoleRelay::releaseHeldForwards(bool reversed)
{
    // The list is emptied before delivery, so a message held while a forwarded slot runs waits for
    // the next release. With reversed set, messages held as 1, 2, 3 go out as 3, 2, 1. Holding
    // itself is not switched off here.
    QList<Forward> held = std::exchange(m_held, {});
    if (reversed)
        std::reverse(held.begin(), held.end());
    for (const Forward& f : std::as_const(held))
        deliver(f);
}

void HoleRelay::handleHeartbeat(const HttpRequest& req, Responder r)
{
    const QString caller = m_server->callerKey(req);
    if (caller.isEmpty()) {
        r.send(notLoggedIn());
        return;
    }
    m_heartbeats.append({caller, false, true});
    // remove() reports whether the device was in the set, so a reconnect request is announced in
    // one REST answer and then used up.
    const bool reconnect = m_reconnectRest.remove(caller);
    r.send(HttpResponse::ok(QJsonObject{{QStringLiteral("reconnect"), reconnect}}));
    Q_EMIT heartbeatReceived(caller, false);
}

// Heartbeats with a wrong token are recorded too, but not counted here.
int HoleRelay::heartbeatCount(const QString& deviceId, bool udp) const
{
    return int(std::count_if(m_heartbeats.cbegin(), m_heartbeats.cend(), [&](const Heartbeat& h) {
        return h.deviceId == deviceId && h.udp == udp && h.validToken;
    }));
}

// REST and UDP keep separate sets, so a request set for one is not consumed by a heartbeat on the
// other.
void HoleRelay::setReconnect(const QString& deviceId, bool udp, bool reconnect)
{
    QSet<QString>& set = udp ? m_reconnectUdp : m_reconnectRest;
    if (reconnect)
        set.insert(deviceId);
    else
        set.remove(deviceId);
}

// May be called repeatedly. Ports already attached are skipped, because wrapping a callback twice
// would record each heartbeat twice.
void HoleRelay::attachProbePorts()
{
    if (!m_server)
        return;
    const QList<ProbePort*> ports = m_server->probePorts();
    for (ProbePort* port : ports) {
        if (std::any_of(m_attached.cbegin(), m_attached.cend(),
                        [port](const QPointer<ProbePort>& p) { return p == port; }))
            continue;
        m_attached.append(port);
        auto previous = port->onDatagram;
        QPointer<HoleRelay> self(this);
        // The callback found on the port is kept and runs first. The guarded pointer covers copies
        // of this callback that outlive the relay, for example inside another handler's chain.
        port->onDatagram = [self, port, previous](const ProbePort::Datagram& d) {
            if (previous)
                previous(d);
            if (self)
                self->onProbeDatagram(port, d.json, d.from, d.fromPort);
        };
    }
}

void HoleRelay::onProbeDatagram(ProbePort* port, const QJsonObject& json, const QHostAddress& from,
                                quint16 fromPort)
{
    if (json.value(QLatin1String("type")).toString() != QLatin1String("DEVICE_HB") || !m_server)
        return;
    const QString deviceId = json.value(QLatin1String("deviceId")).toString();
    const QString token = json.value(QLatin1String("token")).toString();
    // An unknown token looks up as an empty string, so without the deviceId check it would match a
    // heartbeat with an empty ID.
    const bool valid =
        !token.isEmpty() && !deviceId.isEmpty() && m_server->state().deviceByToken.value(token) == deviceId;
    m_heartbeats.append({deviceId, true, valid});
    Q_EMIT heartbeatReceived(deviceId, true);
    if (!valid)
        return; // an unknown token earns no answer
    QJsonObject ack;
    ack.insert(QStringLiteral("type"), QStringLiteral("DEVICE_HB_ACK"));
    // Reached only by valid heartbeats, so a wrong token does not use up the pending reconnect.
    // The answer goes to the datagram's source address and port.
    ack.insert(QStringLiteral("reconnect"), m_reconnectUdp.remove(deviceId));
    port->sendTo(ack, from, fromPort);
}

} // namespace fake
