/*
 * Serves scripted HTTP/1.1 to a client under test, with long-poll event delivery built in. A
 * Connection buffers socket bytes, cuts out one request at a time and passes it to
 * FakeServer::dispatch, which records it and runs the newest matching route. The route replies at
 * once, later or not at all through a Responder, whose shared State leads back to the Connection;
 * once the reply is flushed, the next buffered request is parsed. Events queued for a caller wait
 * in m_state until a poll takes them, while a poll with nothing to fetch waits in m_heldPolls.
 */
#include "fakeserver/FakeServer.h"

#include "fakeserver/ProbePort.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>

#include "fakeserver/LabAddresses.h"

namespace fake {

namespace {

constexpr int kMaxHeaderBytes = 64 * 1024;
// Must stay small enough for the int conversions in parseOne: header, separator and body come to
// at most 65,536 + 4 + 67,108,864 bytes, well inside an int.
constexpr qint64 kMaxBodyBytes = 64 * 1024 * 1024;

// Dropping the empty piece before the leading slash keeps patterns in step with the request
// segments dispatch builds: "/api/x" gives "api", "x", and "/" gives one empty segment on both
// sides.
QStringList splitPattern(const QString& pattern)
{
    QStringList out = pattern.split(QLatin1Char('/'));
    if (!out.isEmpty() && out.first().isEmpty())
        out.removeFirst();
    return out;
}

} // namespace

bool isLoopbackV4(const QHostAddress& address)
{
    bool ok = false;
    const quint32 v4 = address.toIPv4Address(&ok);
    return ok && address.protocol() == QAbstractSocket::IPv4Protocol && (v4 >> 24) == 127;
}

// One accepted TCP connection. Requests on it are answered strictly one after the other
// (HTTP/1.1 without pipelining); bytes of a following request wait in the buffer.
class Connection : public QObject
{
public:
    Connection(FakeServer* server, QTcpSocket* socket, int id)
        : QObject(server), m_server(server), m_socket(socket), m_id(id)
    {
        // Takes the socket over from the listener, so it lives exactly as long as this object,
        // which deletes itself once the socket disconnects.
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, [this] { onReadyRead(); });
        connect(socket, &QTcpSocket::disconnected, this, [this] { deleteLater(); });
    }

    bool alive() const { return m_socket && m_socket->state() == QAbstractSocket::ConnectedState; }

    void answer(Responder::State* s, const HttpResponse& r);
    void dropExchange(Responder::State* s);

private:
    void onReadyRead()
    {
        m_buf.append(m_socket->readAll());
        parseAvailable();
    }
    void parseAvailable();
    bool parseOne(); // false: need more bytes or the connection is closing
    // Answers a request that cannot be parsed and ends the connection. disconnectFromHost lets the
    // written reply go out first, and m_closing stops parseAvailable from reading the rest of the
    // buffer as another request.
    void failAndClose(int status)
    {
        HttpResponse r =
            HttpResponse::error(status, QString::fromLatin1(HttpResponse::standardReason(status)), status);
        writeResponse(r, true);
        m_closing = true;
        m_socket->disconnectFromHost();
    }
    void writeResponse(const HttpResponse& r, bool close);

    FakeServer* m_server;
    QPointer<QTcpSocket> m_socket;
    int m_id;
    QByteArray m_buf;
    // The exchange being answered, null between requests. This strong reference keeps an
    // unanswered exchange open even when its handler has let go of the Responder.
    std::shared_ptr<Responder::State> m_current;
    // Belongs to the request in m_current. One flag is enough because the next request is not
    // parsed before this one is answered.
    bool m_closeAfter = false;
    bool m_closing = false;
    bool m_parsing = false;
};

// Shared by all copies of a Responder and by the Connection. The pointer back to the connection
// does not own it, so a Responder kept too long finds null instead of a deleted object.
struct Responder::State
{
    QPointer<Connection> conn;
    HttpRequest request;
    bool answered = false;
};

bool Responder::isOpen() const
{
    return d && !d->answered && d->conn && d->conn->alive();
}

bool Responder::isAnswered() const
{
    return d && d->answered;
}

// Only the first reply counts; a second one, or one after the connection has gone, is silently
// ignored. That lets held polls and timers reply without checking first.
void Responder::send(const HttpResponse& response)
{
    if (!d || d->answered || !d->conn)
        return;
    d->conn->answer(d.get(), response);
}

void Responder::sendAfter(int delayMs, const HttpResponse& response)
{
    if (!d || !d->conn)
        return;
    std::shared_ptr<State> s = d;
    // The connection is the timer's context object, so the reply is cancelled if the connection is
    // deleted first. The captured state keeps the exchange valid until then, and send() does
    // nothing if another copy has answered meanwhile.
    QTimer::singleShot(std::max(0, delayMs), d->conn.data(), [s, response] {
        Responder r;
        r.d = s;
        r.send(response);
    });
}

void Responder::drop()
{
    if (!d || d->answered || !d->conn)
        return;
    d->conn->dropExchange(d.get());
}

const HttpRequest& Responder::request() const
{
    // Static because the method returns a reference, which must stay valid for a Responder without
    // state too.
    static const HttpRequest empty;
    return d ? d->request : empty;
}

// Takes requests from the buffer until one is left unanswered, bytes run out or the connection
// closes. A handler that answers inside dispatch comes back here through answer(); m_parsing turns
// that call away and the outer loop carries on, so a row of buffered requests does not nest calls.
void Connection::parseAvailable()
{
    if (m_parsing)
        return;
    m_parsing = true;
    while (!m_current && !m_closing && parseOne()) {
    }
    m_parsing = false;
}

// Nothing leaves the buffer until the whole request has arrived, so a call that finds too little
// can simply be repeated from the start when more bytes come.
bool Connection::parseOne()
{
    const int headEnd = m_buf.indexOf("\r\n\r\n");
    if (headEnd < 0) {
        // Catches a header block that never ends, while the test below catches one that arrived
        // complete but too long, for instance in a single large read.
        if (m_buf.size() > kMaxHeaderBytes)
            failAndClose(431);
        return false;
    }
    if (headEnd > kMaxHeaderBytes) {
        failAndClose(431);
        return false;
    }
    // Splitting at the line feed leaves a carriage return on the pieces, which the trimming below
    // removes.
    const QList<QByteArray> lines = m_buf.left(headEnd).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    if (requestLine.size() != 3 || requestLine.at(0).isEmpty() || !requestLine.at(1).startsWith('/') ||
        !requestLine.at(2).startsWith("HTTP/1.")) {
        failAndClose(400);
        return false;
    }
    HttpRequest req;
    req.method = requestLine.at(0);
    req.target = requestLine.at(1);
    req.version = requestLine.at(2);
    // "/a?x=1" becomes path "/a" and query "x=1". Neither is percent-decoded here, so route
    // patterns and requestsTo compare against the path as it was sent.
    const int q = req.target.indexOf('?');
    req.rawPath = q < 0 ? req.target : req.target.left(q);
    req.rawQuery = q < 0 ? QByteArray() : req.target.mid(q + 1);
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        if (line.isEmpty())
            continue;
        const int colon = line.indexOf(':');
        // Refuses a line without a colon and also one that starts with it, which would give a
        // header without a name.
        if (colon <= 0) {
            failAndClose(400);
            return false;
        }
        req.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }
    if (req.hasHeader("Transfer-Encoding")) {
        failAndClose(501); // chunked request bodies are not spoken here
        return false;
    }
    qint64 length = 0;
    if (req.hasHeader("Content-Length")) {
        bool ok = false;
        length = req.header("Content-Length").toLongLong(&ok);
        if (!ok || length < 0) {
            failAndClose(400);
            return false;
        }
        // Checked before waiting for the body, so an oversized request is refused from its header
        // alone and the int casts below stay in range.
        if (length > kMaxBodyBytes) {
            failAndClose(413);
            return false;
        }
    }
    // The 4 is the blank-line separator: a 100-byte header with a 20-byte body needs 124 bytes in
    // the buffer.
    const qint64 total = headEnd + 4 + length;
    if (m_buf.size() < total)
        return false;
    req.body = m_buf.mid(headEnd + 4, int(length));
    // Removed before dispatch, because the handler may answer at once; what is left then starts
    // with the next request.
    m_buf.remove(0, int(total));

    const QByteArray connHeader = req.header("Connection").toLower();
    // HTTP/1.1 stays open unless the client asks for "close"; HTTP/1.0 closes unless it asks for
    // "keep-alive".
    m_closeAfter =
        connHeader.contains("close") || (req.version == "HTTP/1.0" && !connHeader.contains("keep-alive"));
    req.connectionId = m_id;
    req.peerAddress = m_socket->peerAddress();
    req.localAddress = m_socket->localAddress();
    req.localPort = m_socket->localPort();
    const QByteArray ctype = req.header("Content-Type");
    if (ctype.trimmed().toLower().startsWith("multipart/"))
        req.multipartOk = parseMultipart(ctype, req.body, &req.parts);

    // Has to be set before dispatch: answer() accepts a reply only for the current exchange, and
    // the handler may reply before dispatch returns.
    m_current = std::make_shared<Responder::State>();
    m_current->conn = this;
    Responder responder;
    responder.d = m_current;
    m_server->dispatch(req, responder); // fills in the sequence number on the recorded copy
    return true;
}

void Connection::writeResponse(const HttpResponse& r, bool close)
{
    if (!m_socket)
        return;
    QByteArray out = "HTTP/1.1 " + QByteArray::number(r.status) + ' ' +
                     (r.reason.isEmpty() ? HttpResponse::standardReason(r.status) : r.reason) + "\r\n";
    for (const auto& h : r.headers) {
        // These two are written below from the real body size and the connection's own decision;
        // copying a scripted value as well would send them twice.
        if (h.first.compare("Content-Length", Qt::CaseInsensitive) == 0 ||
            h.first.compare("Connection", Qt::CaseInsensitive) == 0)
            continue;
        out += h.first + ": " + h.second + "\r\n";
    }
    out += "Content-Length: " + QByteArray::number(r.body.size()) + "\r\n";
    out += close ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
    out += "\r\n";
    out += r.body;
    m_socket->write(out);
}

void Connection::answer(Responder::State* s, const HttpResponse& r)
{
    // Turns away a Responder from an earlier exchange, whose reply would otherwise go out as the
    // answer to the present request.
    if (!m_current || s != m_current.get() || s->answered)
        return;
    s->answered = true;
    // Frees the connection for the next request. The state stays valid for the lines below because
    // the calling Responder still holds it.
    m_current.reset();
    if (!alive())
        return;
    writeResponse(r, m_closeAfter);
    // Out of Qt's buffer before it counts as answered: a waiting test may check the client
    // right after.
    m_socket->flush();
    m_server->noteAnswered(s->request, r.status);
    if (m_closeAfter) {
        m_closing = true;
        m_socket->disconnectFromHost();
        return;
    }
    // Bytes of a following request may have arrived while this one was pending, and no new
    // readyRead need come for them.
    parseAvailable();
}

// Ends the exchange without a reply. abort() closes the socket at once instead of finishing
// pending writes, and noteAnswered is not called, so the request never shows up in answeredTo.
void Connection::dropExchange(Responder::State* s)
{
    if (!m_current || s != m_current.get() || s->answered)
        return;
    s->answered = true;
    m_current.reset();
    m_closing = true;
    if (m_socket)
        m_socket->abort();
    deleteLater();
}

// ---------------------------------------------------------------------------------------

FakeServer::FakeServer(QObject* parent) : QObject(parent), m_server(new QTcpServer(this))
{
    connect(m_server, &QTcpServer::newConnection, this, &FakeServer::onNewConnection);
    m_fallback = [](const HttpRequest& req, Responder r) {
        r.send(HttpResponse::error(404,
                                   QStringLiteral("no route for %1 %2")
                                       .arg(QString::fromLatin1(req.method), QString::fromUtf8(req.rawPath)),
                                   404));
    };
    installBuiltins();
}

FakeServer::~FakeServer()
{
    // Connections are children; closing the listener first stops new ones arriving.
    m_server->close();
}

bool FakeServer::listen(const QHostAddress& address, quint16 port)
{
    if (!mayServeOn(address)) {
        m_error = QStringLiteral("refusing to listen on %1: only 127.0.0.0/8 and allowed lab addresses")
                      .arg(address.toString());
        return false;
    }
    if (!m_server->listen(address, port)) {
        m_error = m_server->errorString();
        return false;
    }
    m_error.clear();
    return true;
}

void FakeServer::close()
{
    m_server->close();
}

bool FakeServer::isListening() const
{
    return m_server->isListening();
}

QString FakeServer::errorString() const
{
    return m_error;
}

QHostAddress FakeServer::address() const
{
    return m_server->serverAddress();
}

quint16 FakeServer::port() const
{
    return m_server->serverPort();
}

QString FakeServer::baseUrl() const
{
    return QStringLiteral("http://%1:%2").arg(address().toString()).arg(port());
}

void FakeServer::onNewConnection()
{
    // One newConnection signal can stand for several waiting sockets, so the queue is emptied each
    // time.
    while (QTcpSocket* s = m_server->nextPendingConnection()) {
        // Both ends are checked before a Connection exists, so nothing a refused peer sends is
        // parsed or recorded.
        if (!mayTalkTo(s->localAddress(), s->peerAddress())) {
            s->abort();
            s->deleteLater();
            continue;
        }
        new Connection(this, s, m_nextConnectionId++);
    }
}

void FakeServer::installBuiltins()
{
    Route poll;
    poll.handler = [this](const HttpRequest& req, Responder r) {
        handlePoll(req, r);
    };
    addRoute("GET", QStringLiteral("/api/signal/poll"), poll);

    Route profile;
    profile.handler = [this](const HttpRequest& req, Responder r) {
        const QString caller = callerKey(req);
        if (caller.isEmpty()) {
            r.send(HttpResponse::error(401, QStringLiteral("未登录"), 401));
            return;
        }
        m_state.endpointProfiles.insert(caller, req.jsonBody());
        r.send(HttpResponse::ok());
    };
    addRoute("POST", QStringLiteral("/api/devices/endpoint-profile"), profile);

    // Runs from the constructor, when the table holds only the routes added above. The mark makes
    // them survive removeRoutes and resetRoutes; a route added later still overrides them.
    for (RouteEntry& e : m_routes)
        e.builtin = true;
}

// Returns null if the port cannot be bound. The order of calls matters, since probeTargets
// presents the first port as the main one and the others as assist nodes.
ProbePort* FakeServer::addProbePort(const QHostAddress& address, quint16 port)
{
    auto* p = new ProbePort(this);
    if (!p->bind(address, port)) {
        delete p;
        return nullptr;
    }
    m_probePorts.append(p);
    return p;
}

QJsonObject FakeServer::probeTargets() const
{
    QJsonObject out;
    if (m_probePorts.isEmpty())
        return out;
    out.insert(QStringLiteral("mainUdp"), m_probePorts.first()->asMainUdp());
    QJsonArray assists;
    // With three ports, the first is mainUdp and the other two become "assist1" and "assist2".
    for (int i = 1; i < m_probePorts.size(); ++i)
        assists.append(m_probePorts.at(i)->asAssistNode(QStringLiteral("assist%1").arg(i)));
    out.insert(QStringLiteral("assistNodes"), assists);
    return out;
}

// Adds to the end without replacing an equal route. Dispatch searches from the end, so the newest
// match wins and the older one applies again once the newer is removed.
void FakeServer::addRoute(const QByteArray& method, const QString& pathPattern, const Route& route)
{
    RouteEntry e;
    e.method = method;
    e.pattern = splitPattern(pathPattern);
    e.patternText = pathPattern;
    e.route = route;
    m_routes.append(e);
}

void FakeServer::on(const QByteArray& method, const QString& pathPattern, Handler handler)
{
    Route r;
    r.handler = std::move(handler);
    addRoute(method, pathPattern, r);
}

void FakeServer::onSync(const QByteArray& method, const QString& pathPattern, SyncHandler handler)
{
    on(method, pathPattern,
       [h = std::move(handler)](const HttpRequest& req, Responder r) { r.send(h(req)); });
}

void FakeServer::script(const QByteArray& method, const QString& pathPattern, const HttpResponse& response,
                        int delayMs)
{
    Route r;
    r.response = response;
    r.delayMs = delayMs;
    addRoute(method, pathPattern, r);
}

void FakeServer::scriptOnce(const QByteArray& method, const QString& pathPattern,
                            const HttpResponse& response)
{
    Route r;
    r.response = response;
    // dispatch removes the route when this count reaches zero, so the second request falls through
    // to whatever was registered before.
    r.uses = 1;
    addRoute(method, pathPattern, r);
}

void FakeServer::scriptNeverAnswer(const QByteArray& method, const QString& pathPattern)
{
    Route r;
    r.neverAnswer = true;
    addRoute(method, pathPattern, r);
}

void FakeServer::scriptDrop(const QByteArray& method, const QString& pathPattern)
{
    Route r;
    r.dropConnection = true;
    addRoute(method, pathPattern, r);
}

void FakeServer::removeRoutes(const QByteArray& method, const QString& pathPattern)
{
    m_routes.erase(std::remove_if(m_routes.begin(), m_routes.end(),
                                  [&](const RouteEntry& e) {
                                      return !e.builtin && e.method == method && e.patternText == pathPattern;
                                  }),
                   m_routes.end());
}

void FakeServer::resetRoutes()
{
    m_routes.erase(
        std::remove_if(m_routes.begin(), m_routes.end(), [](const RouteEntry& e) { return !e.builtin; }),
        m_routes.end());
}

void FakeServer::setFallback(Handler handler)
{
    m_fallback = std::move(handler);
}

bool FakeServer::patternMatches(const QStringList& pattern, const QList<QByteArray>& segments)
{
    for (int i = 0; i < pattern.size(); ++i) {
        if (pattern.at(i) == QLatin1String("**") && i == pattern.size() - 1)
            return true;
        if (i >= segments.size())
            return false;
        if (pattern.at(i) == QLatin1String("*"))
            continue;
        if (pattern.at(i).toUtf8() != segments.at(i))
            return false;
    }
    return pattern.size() == segments.size();
}

void FakeServer::dispatch(const HttpRequest& incoming, Responder responder)
{
    HttpRequest req = incoming;
    req.sequence = m_nextSequence++;
    // The state needs the numbered copy as well, since noteAnswered later records the request from
    // there.
    responder.d->request = req;
    m_requests.append(req);
    // The list holds weak references, so finished exchanges leave expired entries; clearing them
    // on each request keeps it short.
    m_open.erase(std::remove_if(m_open.begin(), m_open.end(), [](const auto& w) { return w.expired(); }),
                 m_open.end());
    m_open.append(responder.d);
    // Emitted before the routes are searched, so a directly connected slot can still add the route
    // that answers this request.
    Q_EMIT requestReceived(req);

    QList<QByteArray> segments = req.rawPath.split('/');
    if (!segments.isEmpty() && segments.first().isEmpty())
        segments.removeFirst();
    for (int i = int(m_routes.size()) - 1; i >= 0; --i) {
        RouteEntry& e = m_routes[i];
        if (e.method != "*" && e.method != req.method)
            continue;
        if (!patternMatches(e.pattern, segments))
            continue;
        // A copy, because removing a used-up route makes the reference invalid and a handler may
        // change the route table while it runs.
        Route route = e.route;
        if (e.route.uses > 0 && --e.route.uses == 0)
            m_routes.removeAt(i);
        if (route.handler)
            route.handler(req, responder);
        else if (route.dropConnection)
            responder.drop();
        else if (route.neverAnswer)
            ; // held until the client gives up or the server goes away
        else if (route.delayMs > 0)
            responder.sendAfter(route.delayMs, route.response);
        else
            responder.send(route.response);
        return;
    }
    if (m_fallback)
        m_fallback(req, responder);
}

QList<HttpRequest> FakeServer::requestsTo(const QString& rawPath) const
{
    QList<HttpRequest> out;
    const QByteArray p = rawPath.toUtf8();
    for (const HttpRequest& r : m_requests) {
        if (r.rawPath == p)
            out.append(r);
    }
    return out;
}

HttpRequest FakeServer::lastRequest() const
{
    return m_requests.isEmpty() ? HttpRequest() : m_requests.last();
}

// Empties both logs, so the wait functions count from zero again. Open exchanges are untouched,
// and one answered later still enters the answered log.
void FakeServer::clearRequests()
{
    m_requests.clear();
    m_answered.clear();
}

// Runs the event loop while waiting, so the server can work on the same thread, and slots and
// timers may run during the call. The count is a minimum and is tested before the deadline, so
// requests already recorded succeed even with a timeout of 0.
bool FakeServer::waitForRequests(const QString& rawPath, int count, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (requestsTo(rawPath).size() < count) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

// Called after the reply has been flushed to a live connection, so unlike the request log this one
// leaves out dropped and abandoned exchanges.
void FakeServer::noteAnswered(const HttpRequest& request, int status)
{
    m_answered.append(request);
    Q_EMIT requestAnswered(request, status);
}

QList<HttpRequest> FakeServer::answeredTo(const QString& rawPath) const
{
    QList<HttpRequest> out;
    const QByteArray p = rawPath.toUtf8();
    for (const HttpRequest& r : m_answered) {
        if (r.rawPath == p)
            out.append(r);
    }
    return out;
}

bool FakeServer::waitForAnswers(const QString& rawPath, int count, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (answeredTo(rawPath).size() < count) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

int FakeServer::openExchanges() const
{
    int n = 0;
    for (const auto& w : m_open) {
        if (auto s = w.lock()) {
            Responder r;
            r.d = s;
            if (r.isOpen())
                ++n;
        }
    }
    return n;
}

// --- signal events ---------------------------------------------------------------------

void FakeServer::setTokenDevice(const QString& token, const QString& deviceId)
{
    // From now on the token's polls are looked up under the device ID, so events for it must be
    // queued under that ID and not under the token.
    m_state.deviceByToken.insert(token, deviceId);
}

QString FakeServer::callerKey(const HttpRequest& request) const
{
    const QString token = request.bearerToken();
    if (token.isEmpty())
        return {};
    // A token without a known device serves as its own key, so events can be queued under the
    // plain token. An empty key means there was no bearer token, which the built-in routes answer
    // with 401.
    return m_state.deviceByToken.value(token, token);
}

void FakeServer::queueEvent(const QString& caller, const QString& event, const QJsonObject& data)
{
    queueEventObject(caller, QJsonObject{{QStringLiteral("event"), event}, {QStringLiteral("data"), data}});
}

void FakeServer::queueEventObject(const QString& caller, const QJsonObject& eventObject)
{
    // Stored first even if a poll is waiting; flushEvents then delivers it, or leaves it for the
    // next poll.
    m_state.pendingEvents[caller].append(eventObject);
    flushEvents(caller);
}

int FakeServer::waitingPolls(const QString& caller) const
{
    int n = 0;
    for (const HeldPoll& h : m_heldPolls.value(caller)) {
        if (h.responder.isOpen())
            ++n;
    }
    return n;
}

void FakeServer::dropClosedPolls(const QString& caller)
{
    auto it = m_heldPolls.find(caller);
    if (it == m_heldPolls.end())
        return;
    it->erase(std::remove_if(it->begin(), it->end(), [](const HeldPoll& h) { return !h.responder.isOpen(); }),
              it->end());
    if (it->isEmpty())
        m_heldPolls.erase(it);
}

void FakeServer::flushEvents(const QString& caller)
{
    dropClosedPolls(caller);
    auto it = m_heldPolls.find(caller);
    // Must come before take(): without a poll to carry them, the events would be removed and lost.
    if (it == m_heldPolls.end() || it->isEmpty())
        return;
    const QJsonArray events = m_state.pendingEvents.take(caller);
    if (events.isEmpty())
        return;
    // One poll receives all pending events in the order they were queued. It leaves the list
    // before the reply goes out, because sending can start the next request on that connection and
    // change the held polls.
    HeldPoll held = it->takeFirst();
    if (it->isEmpty())
        m_heldPolls.erase(it);
    held.responder.send(HttpResponse::ok(events));
    Q_EMIT pollAnswered(caller, events);
}

void FakeServer::handlePoll(const HttpRequest& request, Responder responder)
{
    const QString caller = callerKey(request);
    if (caller.isEmpty()) {
        responder.send(HttpResponse::error(401, QStringLiteral("未登录"), 401));
        return;
    }
    bool ok = false;
    int waitMs = request.queryValue(QStringLiteral("waitMs")).toInt(&ok);
    // A missing, unreadable or negative waitMs counts as 0, which means an immediate answer, with
    // an empty array if nothing is pending.
    if (!ok || waitMs < 0)
        waitMs = 0;
    waitMs = std::min(waitMs, m_pollWaitCapMs);

    const QJsonArray pending = m_state.pendingEvents.take(caller);
    if (!pending.isEmpty() || waitMs == 0) {
        responder.send(HttpResponse::ok(pending));
        Q_EMIT pollAnswered(caller, pending);
        return;
    }
    // A device keeps one poll open; an older one still held is answered empty so that it
    // cannot swallow the events meant for the newer one.
    dropClosedPolls(caller);
    for (HeldPoll& old : m_heldPolls[caller]) {
        old.responder.send(HttpResponse::ok(QJsonArray()));
        Q_EMIT pollAnswered(caller, QJsonArray());
    }
    m_heldPolls[caller].clear();

    HeldPoll held;
    held.responder = responder;
    held.id = m_nextHeldId++;
    m_heldPolls[caller].append(held);
    // The timer looks the poll up by number, since its position may have changed or it may already
    // be answered; in that case no entry matches and nothing is sent.
    const int id = held.id;
    QTimer::singleShot(waitMs, this, [this, caller, id] {
        auto it = m_heldPolls.find(caller);
        if (it == m_heldPolls.end())
            return;
        for (int i = 0; i < it->size(); ++i) {
            if (it->at(i).id != id)
                continue;
            Responder r = it->at(i).responder;
            it->removeAt(i);
            if (it->isEmpty())
                m_heldPolls.erase(it);
            if (r.isOpen()) {
                r.send(HttpResponse::ok(QJsonArray()));
                Q_EMIT pollAnswered(caller, QJsonArray());
            }
            return;
        }
    });
    // Emitted once the poll is stored, so a slot that queues an event in response finds it and has
    // it answered.
    Q_EMIT pollHeld(caller);
}

} // namespace fake
