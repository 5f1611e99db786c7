#pragma once

// PeerConnector finds a path to a peer device: it asks the server for a hole, takes the
// offer the server answers with, punches towards the peer's LAN and WAN addresses, answers
// PUNCH and PUNCH_ACK, declares the path ready once both have come in, falls back to the
// relay when the punch window passes without one, takes the relay start and sends relay
// forwards.
//
// State it owns, and nobody else writes:
//   pendingHoleDevice  the device a hole request is under way for (empty: none)
//   holeRequestGeneration
//                      bumped by every new or cancelled hole request; a server answer
//                      of an older one is ignored
//   ConnectorSession   the part of every session record that is the path's: where the
//                      peer answers, PUNCH / PUNCH_ACK seen, path ready, the offer's
//                      punch and relay permissions, relayed or not, the attempt number,
//                      the confirmed paths
//
// Everything else (the session records and their tables, the session keys, the socket,
// the server, the engine's signals) it asks through PeerConnectorHost, which the engine
// implements; it never sees the engine itself. It lives on the engine's network thread
// as the engine's child; its timers carry a session ID and an attempt number, never a
// session pointer.

#include <QHostAddress>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>

#include <functional>

// The endpoint a peer advertised through the server (hole offer or relay start).
struct PeerEndpoint
{
    QString deviceId;
    qint64 userId = 0; // 0 when the server named no user
    QString holeStatus;
    QString lanIp;
    int lanPort = 0;
    QString wanIp;
    int wanPort = 0;
};

// The connector's part of a session record.
struct ConnectorSession
{
    QHostAddress peerAddr;
    quint16 peerPort = 0;
    bool gotPunch = false;
    bool gotPunchAck = false;
    bool pathReady = false;
    bool wanPunchAllowed = true;
    bool fallbackRelay = false;
    bool relay = false;
    // Bumped by every new offer and by the session's end: a timer of an older one is ignored.
    int attempt = 0;
    // Where this session's PUNCH and PUNCH_ACK came from: the only addresses a direct
    // KEY_EXCHANGE is taken from.
    QList<QPair<QHostAddress, quint16>> confirmedPaths;
};

class PeerConnectorHost
{
public:
    using ServerReply = std::function<void(bool ok, const QJsonObject& data, const QString& error)>;

    // The intervals the connector runs on, read each time they are needed.
    struct Timing
    {
        int holeRequestDelayMs = 150;
        int punchIntervalMs = 250;
        int lanPunchWindowMs = 3000;
        int wanPunchWindowMs = 15000;
    };

    virtual ~PeerConnectorHost() = default;

    // --- session records (null when there is none) ---
    virtual ConnectorSession* connectorSessionForSid(const QString& sid) = 0;
    virtual ConnectorSession* connectorSessionForDevice(const QString& deviceId) = 0;
    // A new record for the device under the session ID, not indexed yet.
    virtual ConnectorSession* createConnectorSession(const QString& deviceId, const QString& sid) = 0;
    // Frees a record that was never indexed.
    virtual void discardConnectorSession(ConnectorSession* s) = 0;
    virtual void indexConnectorSession(ConnectorSession* s) = 0;
    virtual void destroyConnectorSession(ConnectorSession* s, bool sendClose, bool emitState) = 0;
    virtual const QString& connectorSid(const ConnectorSession* s) const = 0;
    virtual PeerEndpoint& connectorPeer(ConnectorSession* s) = 0;
    virtual void setSessionRole(ConnectorSession* s, const QString& role) = 0;
    virtual void setFileTransferAllowed(ConnectorSession* s, bool allowed) = 0;
    virtual bool connectorKeyed(const ConnectorSession* s) const = 0;
    virtual bool connectorKeyExchangeSent(const ConnectorSession* s) const = 0;
    virtual bool connectorHasKeyPair(const ConnectorSession* s) const = 0;
    // Gives the session a fresh key pair; false (with a status line) when none can be made.
    virtual bool makeConnectorKeyPair(ConnectorSession* s) = 0;
    virtual void startConnectorKeyExchange(ConnectorSession* s) = 0;

    // --- what a new session changes around it ---
    virtual void makeActivePeer(const QString& deviceId) = 0;
    virtual void reloadSharesFor(qint64 peerUserId) = 0;
    virtual void reportSessionState(bool ready, const QString& deviceId) = 0;
    virtual void reportConnectorStatus(const QString& text) = 0;

    // --- the socket and the server ---
    virtual QString ownDevice() const = 0;
    virtual bool sendConnectorDatagram(const QJsonObject& obj, const QHostAddress& to, quint16 port) = 0;
    // False without a server: nothing is asked, and nothing answers.
    virtual bool hasServer() const = 0;
    virtual void askHole(const QString& deviceId, ServerReply reply) = 0;
    virtual void askRelayFallback(const QString& sid, ServerReply reply) = 0;
    virtual void askRelayForward(const QJsonObject& body, ServerReply reply) = 0;

    virtual Timing connectorTiming() const = 0;
    virtual bool connectorShuttingDown() const = 0;
};

class PeerConnector : public QObject
{
public:
    static constexpr int kMaxConfirmedPaths = 8;

    PeerConnector(PeerConnectorHost& host, QObject* parent);

    // --- hole requests ---
    // Ends any session with the device and asks the server for a hole after the request
    // delay; a later request or a cancel makes this one's answer void.
    void beginHoleRequest(const QString& deviceId);
    // Makes the request under way void.
    void cancelHoleRequest();
    // The same, only when it is for this device.
    void cancelHoleRequestFor(const QString& deviceId);
    // Forgets the device as pending (a session with it ended) without voiding the request.
    void forgetPendingDevice(const QString& deviceId);
    // The same for whichever device is pending (the engine goes offline).
    void forgetPendingDevice() { pendingDevice.clear(); }
    const QString& pendingHoleDevice() const { return pendingDevice; }
    int holeRequestGeneration() const { return holeGeneration; }

    // --- test seams ---
    QString& pendingDeviceForTest() { return pendingDevice; }
    int& holeGenerationForTest() { return holeGeneration; }

    // --- offers and punching ---
    void handleHoleOffer(const QJsonObject& offer);
    void schedulePunches(ConnectorSession* s, int attempt, const QString& sid);
    void punchTick(int attempt, const QString& sid, bool wan);
    void sendPunch(ConnectorSession* s, const QString& ip, int port, const QString& phase);
    void onPunch(ConnectorSession* s, const QJsonObject& msg, const QHostAddress& from, quint16 port);
    void onPunchAck(ConnectorSession* s, const QHostAddress& from, quint16 port);
    void notePunchPath(ConnectorSession* s, const QHostAddress& from, quint16 port);
    bool isConfirmedPath(const ConnectorSession* s, const QHostAddress& from, quint16 port) const;
    void maybeHoleOk(ConnectorSession* s);

    // --- the relay ---
    void requestRelayIfNeeded(ConnectorSession* s, int attempt, const QString& sid);
    void handleRelayStart(const QJsonObject& data);
    // One message through the server; `done` (may be empty) gets the request's outcome.
    void sendRelayForward(ConnectorSession* s, const QString& type, const QJsonValue& payload, bool enc,
                          std::function<void(bool ok)> done = {});

private:
    template <typename Fn> bool guarded(const char* where, Fn&& fn);

    PeerConnectorHost& host;
    QString pendingDevice;
    int holeGeneration = 0;
};
