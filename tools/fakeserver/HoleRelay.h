#pragma once

#include "fakeserver/FakeServer.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <memory>

class QUdpSocket;

namespace fake {

class ProbePort;

// The server's side of connecting two devices: hole-punch sessions with their offers, the
// relay fallback and relay forwarding, and both device heartbeats.
//
// Routes it adds to its FakeServer (a test's own script for the same path still wins):
//   POST /api/hole/request         {"targetDeviceId"} -> {"sessionId", "mode", "offer"};
//                                  the called device gets the matching "hole.offer".
//   POST /api/hole/relay-fallback  {"sessionId"}: starts the relay of that session once,
//                                  queueing "relay.start" to both ends.
//   POST /api/relay/forward        {"sessionId", "type", "payload", "enc"}: queued to the
//                                  other end as "relay.message" with "fromDeviceId" set
//                                  by the server. Refused before the relay has started,
//                                  so "relay.start" always reaches a device first.
//   POST /api/devices/heartbeat    recorded; answers {"reconnect": false} unless a test
//                                  asked for a reconnect.
// UDP: on every attached probe port a DEVICE_HB whose token belongs to its device is
// answered with DEVICE_HB_ACK from that port.
//
// Offers carry loopback addresses only. A device's endpoint comes from its reported
// endpoint profile; a LAN address outside 127.0.0.0/8 (the machine's real interface) is
// replaced by 127.0.0.1, which reaches the same socket since clients bind every
// interface, and a WAN address outside it is left out. makeUnreachable() replaces both
// with a port that swallows every datagram, so punching towards that device never works.
// A server opened to NAT lab addresses (LabAddresses.h) offers the profile's addresses
// unchanged: the device's LAN address and the public one its probe answers observed.
//
// The caller of a request is the device its bearer token maps to (FakeServer::callerKey);
// addDevice() registers token and user ID together.
class HoleRelay : public QObject
{
    Q_OBJECT
public:
    struct Endpoint
    {
        QString lanIp;
        int lanPort = 0;
        QString wanIp;
        int wanPort = 0;
        QString holeStatus;
    };

    // What the next hole requests produce.
    struct Policy
    {
        QString mode = QStringLiteral("P2P"); // "RELAY" also starts the relay at once
        bool fileTransferAllowed = true;
        bool wanPunchAllowed = true;
        bool fallbackRelay = true;
    };

    struct Session
    {
        QString sid;
        QString caller;
        QString callee;
        QString mode;
        bool relayStarted = false;
        int fallbackRequests = 0;
    };

    struct Forward
    {
        QString from;
        QString to;
        QJsonObject body;
    };

    struct Heartbeat
    {
        QString deviceId;
        bool udp = false;
        bool validToken = false;
    };

    explicit HoleRelay(FakeServer* server);
    ~HoleRelay() override;

    FakeServer* server() const { return m_server; }

    void addDevice(const QString& deviceId, const QString& token, qint64 userId);
    qint64 userIdOf(const QString& deviceId) const { return m_userIds.value(deviceId, 0); }

    void setPolicy(const Policy& policy) { m_policy = policy; }
    Policy policy() const { return m_policy; }

    // The endpoint offers advertise for the device instead of its reported profile.
    void setAdvertisedEndpoint(const QString& deviceId, const Endpoint& endpoint);
    void clearAdvertisedEndpoint(const QString& deviceId);
    // What an offer naming the device advertises now.
    Endpoint endpointFor(const QString& deviceId) const;
    // Points the device's LAN and WAN address at a loopback port that reads and discards
    // everything; returns that port (0 when it could not be bound).
    quint16 makeUnreachable(const QString& deviceId);
    // Datagrams swallowed so far by the unreachable ports.
    int swallowedDatagrams() const { return m_swallowed; }

    QList<Session> sessions() const { return m_sessions.values(); }
    Session session(const QString& sid) const { return m_sessions.value(sid); }
    QString lastSessionId() const { return m_lastSid; }
    // Starts the relay of a session as the server would on its own; false for an unknown
    // session or one whose relay already runs.
    bool startRelay(const QString& sid);

    QList<Forward> forwards() const { return m_forwards; }
    // Held forwards are answered with success but delivered only on release.
    void setHoldForwards(bool hold) { m_holdForwards = hold; }
    int heldForwardCount() const { return int(m_held.size()); }
    void releaseHeldForwards(bool reversed = false);

    // Heartbeats in arrival order (REST and UDP).
    QList<Heartbeat> heartbeats() const { return m_heartbeats; }
    int heartbeatCount(const QString& deviceId, bool udp) const;
    // The next answers to the device's heartbeats ask it to reconnect.
    void setReconnect(const QString& deviceId, bool udp, bool reconnect);

    // Answers DEVICE_HB on every probe port of the server not yet attached.
    void attachProbePorts();

Q_SIGNALS:
    void holeRequested(const QString& sid);
    void relayStarted(const QString& sid);
    void forwarded(const QString& from, const QString& to, const QString& type);
    void heartbeatReceived(const QString& deviceId, bool udp);

private:
    void handleHoleRequest(const HttpRequest& req, Responder r);
    void handleRelayFallback(const HttpRequest& req, Responder r);
    void handleRelayForward(const HttpRequest& req, Responder r);
    void handleHeartbeat(const HttpRequest& req, Responder r);
    void onProbeDatagram(ProbePort* port, const QJsonObject& json, const QHostAddress& from,
                         quint16 fromPort);
    QJsonObject offerFor(const Session& s, const QString& self, const QString& peer) const;
    QJsonObject peerObject(const QString& deviceId) const;
    void queueRelayStart(const Session& s);
    void deliver(const Forward& f);

    QPointer<FakeServer> m_server;
    Policy m_policy;
    QHash<QString, qint64> m_userIds;
    QHash<QString, Endpoint> m_advertised;
    QHash<QString, Session> m_sessions;
    QString m_lastSid;
    QList<Forward> m_forwards;
    QList<Forward> m_held;
    bool m_holdForwards = false;
    QList<Heartbeat> m_heartbeats;
    QSet<QString> m_reconnectRest;
    QSet<QString> m_reconnectUdp;
    QList<QPointer<ProbePort>> m_attached;
    QList<QUdpSocket*> m_sinks;
    int m_swallowed = 0;
};

} // namespace fake
