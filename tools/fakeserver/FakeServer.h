#pragma once

#include "fakeserver/HttpMessage.h"

#include <QHash>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QTcpServer;

// A loopback stand-in for the central server, used in-process by tests and by the
// kestrune-fakeserver executable. It speaks HTTP/1.1 (keep-alive, Content-Length bodies)
// on 127.0.0.x only (or on addresses a NAT lab allowed, LabAddresses.h), answers with the
// server's {code, message, data} envelope, records every request, and can be scripted per
// method and path.
//
// Dispatch: every request is recorded, then handed to the most recently added route whose
// method and path pattern match (so a test's script overrides a built-in handler), else to
// the fallback (404 with an error envelope). Built-in routes: "GET /api/signal/poll" and
// "POST /api/devices/endpoint-profile" (recorded per caller in state().endpointProfiles,
// answered with success; refused with 401 without a bearer token).
//
// UDP: addProbePort() opens probe ports that answer PROBE_REQ (ProbePort.h); every
// address they bind, report or send to lies in 127.0.0.0/8.
//
// Extending it: register handlers by path (addRoute/on/onSync) and keep server-side state
// in state(); events for a device go through queueEvent(), keyed by the caller key that
// setTokenDevice() maps bearer tokens to.
//
// Everything runs on the thread that owns the server; tests drive it by spinning their
// event loop (QTRY_*, QSignalSpy::wait, waitForRequest).
namespace fake {

// The open exchange of one request: answer it now, later, or never. Copies refer to the
// same exchange; the first answer wins and later ones are ignored.
class Responder
{
public:
    Responder() = default;

    // Unanswered and the client's connection still open.
    bool isOpen() const;
    bool isAnswered() const;
    void send(const HttpResponse& response);
    // Answers after a delay unless answered or disconnected meanwhile.
    void sendAfter(int delayMs, const HttpResponse& response);
    // Closes the connection without an answer (the client sees the remote close).
    void drop();
    // The request this exchange answers (an empty request for a default-made handle).
    const HttpRequest& request() const;

private:
    friend class FakeServer;
    friend class Connection;
    struct State;
    std::shared_ptr<State> d;
};

using Handler = std::function<void(const HttpRequest& request, Responder responder)>;
using SyncHandler = std::function<HttpResponse(const HttpRequest& request)>;

// What a route does with a request. With a handler, the handler decides; otherwise the
// fixed response is sent, after delayMs, unless neverAnswer or dropConnection is set.
struct Route
{
    Handler handler;
    HttpResponse response;
    int delayMs = 0;
    bool neverAnswer = false;    // hold the request until the client gives up
    bool dropConnection = false; // close the connection without answering
    int uses = -1;               // answer this many requests, then retire; -1: unlimited
};

// Server-side state shared by the handlers. Later handlers (accounts, devices, friends,
// hole offers, relay) keep theirs here.
struct FakeState
{
    // Bearer token -> device ID; the caller key of a request (see callerKey).
    QHash<QString, QString> deviceByToken;
    // Per caller key: signal events not yet delivered, in queue order.
    QHash<QString, QJsonArray> pendingEvents;
    // Per caller key: the last body of POST /api/devices/endpoint-profile.
    QHash<QString, QJsonObject> endpointProfiles;
};

class ProbePort;

class FakeServer : public QObject
{
    Q_OBJECT
public:
    explicit FakeServer(QObject* parent = nullptr);
    ~FakeServer() override;

    // Listens on a 127.0.0.x address or an allowed lab address (anything else is refused);
    // port 0 picks a free port.
    bool listen(const QHostAddress& address = QHostAddress(QStringLiteral("127.0.0.1")), quint16 port = 0);
    void close();
    bool isListening() const;
    QString errorString() const;
    QHostAddress address() const;
    quint16 port() const;
    // "http://127.0.0.1:<port>", no trailing slash.
    QString baseUrl() const;

    // --- routing ---
    // method "*" matches any method. A pattern is a path without query; a segment "*"
    // matches one segment and a final "**" any rest, e.g. "/api/devices/*/visibility".
    void addRoute(const QByteArray& method, const QString& pathPattern, const Route& route);
    void on(const QByteArray& method, const QString& pathPattern, Handler handler);
    void onSync(const QByteArray& method, const QString& pathPattern, SyncHandler handler);
    void script(const QByteArray& method, const QString& pathPattern, const HttpResponse& response,
                int delayMs = 0);
    void scriptOnce(const QByteArray& method, const QString& pathPattern, const HttpResponse& response);
    void scriptNeverAnswer(const QByteArray& method, const QString& pathPattern);
    void scriptDrop(const QByteArray& method, const QString& pathPattern);
    // Removes the test's routes for exactly this method and pattern (built-ins stay).
    void removeRoutes(const QByteArray& method, const QString& pathPattern);
    // Removes every route added after construction; the built-in routes stay.
    void resetRoutes();
    void setFallback(Handler handler);

    // --- recording ---
    QList<HttpRequest> requests() const { return m_requests; }
    // Requests whose raw path (no query) equals the given path.
    QList<HttpRequest> requestsTo(const QString& rawPath) const;
    HttpRequest lastRequest() const;
    int requestCount() const { return int(m_requests.size()); }
    void clearRequests();
    // Spins the event loop until `count` requests for the path have been recorded in total
    // (since the last clearRequests) or timeoutMs passes; true when they arrived.
    bool waitForRequests(const QString& rawPath, int count = 1, int timeoutMs = 5000);
    // Requests received but not answered yet (held, delayed or never answered).
    int openExchanges() const;
    // Requests whose answer has been handed to the client's connection, in the order they
    // were answered (since the last clearRequests). A test that checks how a client treats
    // a late answer waits for it here first, so the check cannot run before the answer left.
    // Dropped exchanges and answers to a connection already closed are not listed.
    QList<HttpRequest> answeredTo(const QString& rawPath) const;
    bool waitForAnswers(const QString& rawPath, int count = 1, int timeoutMs = 5000);

    // --- callers and signal events ---
    FakeState& state() { return m_state; }
    const FakeState& state() const { return m_state; }
    void setTokenDevice(const QString& token, const QString& deviceId);
    // The device mapped to the request's bearer token, else the token itself; empty when
    // the request carries no bearer token.
    QString callerKey(const HttpRequest& request) const;
    // Queues {"event": event, "data": data} for a caller and wakes its held poll.
    // Caveat: a client that abandons a poll closes its connection asynchronously, so an
    // event queued before the server has seen the replacement poll can go out on the
    // abandoned one and be lost. Wait for the new poll (pollHeld, waitingPolls) first.
    void queueEvent(const QString& caller, const QString& event, const QJsonObject& data = {});
    // Queues any JSON object as one element of the poll's array.
    void queueEventObject(const QString& caller, const QJsonObject& eventObject);
    QJsonArray pendingEvents(const QString& caller) const { return m_state.pendingEvents.value(caller); }
    // Polls held open for a caller right now.
    int waitingPolls(const QString& caller) const;
    // --- UDP probe ports ---
    // Opens one more probe port on a 127.0.0.x address (port 0: a free one), owned by the
    // server; null when it cannot be bound.
    ProbePort* addProbePort(const QHostAddress& address = QHostAddress(QStringLiteral("127.0.0.1")),
                            quint16 port = 0);
    QList<ProbePort*> probePorts() const { return m_probePorts; }
    // The probe keys of a login reply naming the probe ports: the first as "mainUdp", the
    // others as "assistNodes" (named "assist1", "assist2", ...). Empty without ports.
    QJsonObject probeTargets() const;

    // Upper bound for a poll's waitMs (default 60000), so a test can shorten long holds.
    void setPollWaitCapMs(int ms) { m_pollWaitCapMs = ms; }

Q_SIGNALS:
    // After a request was recorded, before its route runs.
    void requestReceived(const fake::HttpRequest& request);
    // A poll is now held for the caller (no event was pending).
    void pollHeld(const QString& caller);
    // A poll was answered; events holds what it delivered (possibly nothing).
    void pollAnswered(const QString& caller, const QJsonArray& events);
    // An answer (of any route) was handed to the client's connection.
    void requestAnswered(const fake::HttpRequest& request, int status);

private:
    friend class Connection;
    struct RouteEntry
    {
        QByteArray method;
        QStringList pattern;
        QString patternText;
        Route route;
        bool builtin = false;
    };
    struct HeldPoll
    {
        Responder responder;
        int id = 0;
    };

    void installBuiltins();
    void onNewConnection();
    void dispatch(const HttpRequest& request, Responder responder);
    void runRoute(RouteEntry& entry, const HttpRequest& request, Responder responder);
    void handlePoll(const HttpRequest& request, Responder responder);
    void flushEvents(const QString& caller);
    void noteAnswered(const HttpRequest& request, int status);
    void dropClosedPolls(const QString& caller);
    static bool patternMatches(const QStringList& pattern, const QList<QByteArray>& segments);

    QTcpServer* m_server = nullptr;
    QString m_error;
    QList<RouteEntry> m_routes;
    Handler m_fallback;
    QList<HttpRequest> m_requests;
    QList<HttpRequest> m_answered;
    QList<std::weak_ptr<Responder::State>> m_open;
    FakeState m_state;
    QHash<QString, QList<HeldPoll>> m_heldPolls;
    int m_pollWaitCapMs = 60000;
    QList<ProbePort*> m_probePorts;
    int m_nextHeldId = 1;
    int m_nextSequence = 1;
    int m_nextConnectionId = 1;
};

// True for an IPv4 address in 127.0.0.0/8.
bool isLoopbackV4(const QHostAddress& address);

} // namespace fake
