#pragma once

// NatProbe finds out how this device is seen from outside and tells the server: one probe
// run sends PROBE_REQ to the main server and the assist nodes, collects their PROBE_RESP,
// classifies what they saw (PORT_FIXED, PORT_VARIABLE, UNHOLEABLE) and reports the
// endpoint profile. It also answers whether a datagram came from a probe server, which the
// engine's intake asks of PROBE_RESP and DEVICE_HB_ACK alike.
//
// State it owns, and nobody else writes:
//   the probe targets   mainHost, mainAddr, mainUdpPort (kept across runs and used again by
//                       a rebind and by the UDP device heartbeat), assistNodes
//   the current run     probeWatches, probeTargets with probeLookupsPending, and
//                       probeGeneration, the run whose lookups, answers, settle timer and
//                       profile reply may still act
//   the own endpoint    holeStatus, wanIp, wanPort as the last reported profile gave them,
//                       and profileReported
//
// The socket, the LAN address and port, the intake counters and whether the server took the
// profile are the engine's; the probe asks for them, and reports what it did, through
// NatProbeHost, which the engine implements. It never sees the engine itself. It lives on
// the engine's network thread as the engine's child (its lookups and settle timer run
// there), and every call into it runs there.

#include <QByteArray>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>

class NatProbeHost
{
public:
    virtual ~NatProbeHost() = default;

    // The device ID a PROBE_REQ carries (empty without a server client).
    virtual QString probeDeviceId() const = 0;
    // The bound LAN endpoint, as the profile reports it.
    virtual QString probeLanIp() const = 0;
    virtual quint16 probeLanPort() const = 0;
    // How long a run waits for answers once its requests are out.
    virtual int probeSettleMs() const = 0;
    // True once the engine is being shut down: nothing may act any more.
    virtual bool probeStopping() const = 0;

    // One PROBE_REQ datagram from the engine's socket.
    virtual void writeProbeDatagram(const QByteArray& bytes, const QHostAddress& to, quint16 port) = 0;
    // A status line for the windows.
    virtual void probeStatus(const QString& text) = 0;
    // A PROBE_RESP from a probe server reached the probe.
    virtual void countProbeAnswer() = 0;
    // A server reply from an address that is no probe server; `text` says which (the
    // engine rate-limits the line).
    virtual void foreignServerReply(const QString& text) = 0;
    // Posts the endpoint profile to the server; `done` runs with the outcome unless the
    // engine is gone or shutting down by then. Without a server client nothing is sent.
    virtual void postEndpointProfile(const QJsonObject& profile,
                                     std::function<void(bool ok, const QString& error)> done) = 0;
    // The server's answer to the current run's profile: whether this device is present.
    virtual void profileAnswered(bool accepted) = 0;
};

class NatProbe : public QObject
{
public:
    // One probe of the current probe run.
    struct ProbeWatch
    {
        QString name;  // "main", or the assist node's name ("assist" by default)
        QString nonce; // empty when the target's host did not resolve
        QString observedIp;
        int observedPort = 0;
        bool assist = false;
        bool answered = false;
        // Where the request went; answers are taken only from a probe server's address.
        QHostAddress target;
        quint16 targetPort = 0;
    };

    // The profile a probe run reports and the status line that explains it.
    struct ProbeVerdict
    {
        QJsonObject profile;
        QString statusLine;
    };

    NatProbe(NatProbeHost& host, QObject* parent);

    // What the answers of one run say about this device's endpoint.
    static ProbeVerdict classifyProbe(const QList<ProbeWatch>& watches, const QString& lanIp,
                                      quint16 lanPort);

    // Starts a run with a login reply's (or a rebind's) "mainUdp" and "assistNodes"; a
    // missing "mainUdp" host or port keeps the one known, missing "assistNodes" keep theirs.
    // Fewer than two usable targets report PORT_VARIABLE at once.
    void probeAndReport(const QJsonObject& config);
    // A new run against the targets known (after a network change).
    void probeAgain();
    // Going offline: forgets the targets and the own endpoint; whatever the run still waits
    // for (lookups, answers, the settle timer, the profile reply) no longer acts.
    void stop();

    void onProbeAnswer(const QJsonObject& obj, const QHostAddress& from, quint16 port);
    // The main server's address or one this run sent a request to, with its port.
    bool isProbeServerAddress(const QHostAddress& from, quint16 port) const;
    // Classifies and reports the run, once; another generation's call does nothing.
    void settleProbe(int generation);
    void reportProfile(const QJsonObject& profile);

    // --- the own endpoint and the targets ---
    const QString& holeStatus() const { return ownHoleStatus; }
    const QString& wanIp() const { return ownWanIp; }
    int wanPort() const { return ownWanPort; }
    // The main server's resolved address and port (null / 0 before a run resolved it).
    const QHostAddress& mainAddress() const { return mainAddr; }
    quint16 mainPort() const { return mainUdpPort; }

    // --- test seams ---
    int& generationForTest() { return probeGeneration; }
    QList<ProbeWatch>& watchesForTest() { return probeWatches; }

private:
    // The targets of the run whose host lookups are still under way.
    struct ProbeTarget
    {
        QString name;
        QString host;
        int port = 0;
        bool assist = false;
        QHostAddress address; // null when the lookup failed
        bool done = false;
    };

    void onProbeLookup(int generation, int index, const QHostAddress& address);
    void sendProbes(int generation);
    // Runs fn, turning any exception into a status line.
    template <typename Fn> void guarded(const char* where, Fn&& fn);

    NatProbeHost& host;

    QString mainHost;
    QHostAddress mainAddr;
    quint16 mainUdpPort = 0;
    QList<ProbeWatch> probeWatches;
    QList<ProbeTarget> probeTargets;
    int probeLookupsPending = 0;
    QJsonArray assistNodes;
    int probeGeneration = 0;
    bool profileReported = false;

    QString ownHoleStatus;
    QString ownWanIp;
    int ownWanPort = 0;
};
