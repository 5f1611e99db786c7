/*
 * Answers HTTP GET and HEAD requests on a loopback port by fetching byte ranges of one file and
 * streaming them back. onReadyRead collects a socket's bytes until the request head is complete,
 * handleRequest checks it and queues a Pending, and runQueue hands one Pending at a time to
 * startFetch. onFetchDone writes the piece it gets, and continueResponse then ends the response,
 * queues the rest, or parks it until onBytesWritten sees the socket drain. fetchToken changes
 * whenever a fetch starts or is given up, so a late answer matches nothing.
 */
#include "transfer/VideoStreamServer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QMetaObject>
#include <QRegularExpression>
#include <QTcpSocket>

#include <algorithm>
#include <exception>
#include <limits>

namespace {

const QString kOctetStream = QStringLiteral("application/octet-stream");

// Monotonic milliseconds: waits and throughput must not jump with the wall clock.
qint64 nowMs()
{
    // Started by the first call, so a single value means nothing by itself; callers only compare
    // or subtract two of them.
    static QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return clock.elapsed();
}

// Digits only; a value too large for 64 bits saturates, which still compares correctly
// against any real size. Empty or non-digit input yields -1.
qint64 parseDecimal(const QByteArray& digits)
{
    if (digits.isEmpty())
        return -1;
    qint64 v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return -1;
        const int d = c - '0';
        // Tests before multiplying, so v never overflows. With v = 922337203685477580 a next digit
        // 7 gives exactly the 64-bit maximum, while 8 saturates. Once saturated, v stays there for
        // every further digit.
        if (v > (std::numeric_limits<qint64>::max() - d) / 10)
            v = std::numeric_limits<qint64>::max();
        else
            v = v * 10 + d;
    }
    return v;
}

// Letters, digits and the punctuation HTTP permits in method and header names. Space and colon are
// not among them, so a header written as "Host :" is refused in handleRequest.
bool isTokenChar(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return c != 0 && QByteArrayLiteral("!#$%&'*+-.^_`|~").contains(c);
}

bool isToken(const QByteArray& s)
{
    return !s.isEmpty() && std::all_of(s.begin(), s.end(), isTokenChar);
}

// A value written into our own header block: printable ASCII only, so nothing handed to
// start() can end the line and add headers of its own.
QString headerSafeMime(const QString& mime)
{
    const QString m = mime.trimmed();
    if (m.isEmpty())
        return kOctetStream;
    // One bad character discards the whole value instead of being cut out. What passes is pure
    // ASCII, so toLatin1() in responseHead loses nothing.
    for (QChar c : m) {
        if (c.unicode() < 0x20 || c.unicode() > 0x7e)
            return kOctetStream;
    }
    return m;
}

// Error texts can come from the peer. They go out as text/plain with sniffing off, without
// control characters and capped, so a browser pointed at this port never renders them.
QString plainErrorText(const QString& text)
{
    QString out;
    out.reserve(std::min<qsizetype>(text.size(), 200));
    for (QChar c : text) {
        if (out.size() >= 200)
            break;
        const auto cat = c.category();
        const bool control = cat == QChar::Other_Control || cat == QChar::Separator_Line ||
                             cat == QChar::Separator_Paragraph || cat == QChar::Other_Format;
        // Replaced one for one, so the cap counts input characters as well as output ones.
        out.append(control ? QChar(u' ') : c);
    }
    return out;
}

// Makes request bytes fit for a diagnostic line. Latin-1 maps each byte to one character, so
// malformed UTF-8 cannot upset it, and the ellipsis shows that more than 80 bytes came in.
QString shortText(const QByteArray& raw)
{
    QString s = QString::fromLatin1(raw.left(80));
    for (QChar& c : s) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = u'?';
    }
    return raw.size() > 80 ? s + QStringLiteral("…") : s;
}

} // namespace

VideoStreamServer::VideoStreamServer(RangeFetcher fetcher, RangeAborter aborter, QObject* parent)
    : QObject(parent), fetcher(std::move(fetcher)), aborter(std::move(aborter)), server(this),
      fetchTimer(this), sweepTimer(this)
{
    // Single shot because each fetch arms the timer anew in startFetch; a repeating one would go
    // on firing after its fetch was given up.
    fetchTimer.setSingleShot(true);
    connect(&sweepTimer, &QTimer::timeout, this, [this] { guard("sweep", [this] { sweep(); }); });
    setTuning(limits); // the sweep interval follows the limits
    connect(&server, &QTcpServer::newConnection, this,
            [this] { guard("accept", [this] { onNewConnection(); }); });
    connect(&fetchTimer, &QTimer::timeout, this,
            [this] { guard("fetch timeout", [this] { onFetchTimeout(); }); });
}

VideoStreamServer::VideoStreamServer(RangeFetcher fetcher, QObject* parent)
    : VideoStreamServer(std::move(fetcher), RangeAborter(), parent)
{
}

VideoStreamServer::~VideoStreamServer()
{
    // An exception leaving a destructor would end the process, so stop() runs under guard here
    // too.
    guard("stop", [this] { stop(); });
}

// Stores the limits after raising each to the smallest value the rest of the code can work with.
// It can be called while streaming: later checks read the new limits, but a fetch already running
// keeps the time-out it was started with.
void VideoStreamServer::setTuning(const Tuning& tuning)
{
    limits = tuning;
    // A piece of 0 bytes would never move a response forward.
    limits.pieceBytes = std::max<qint64>(1, limits.pieceBytes);
    // A response is parked only while its socket holds more than this. At 0 or above, bytes are
    // then still waiting to be written, so a later bytesWritten can resume it; a negative mark
    // could never be reached.
    limits.lowWaterBytes = std::max<qint64>(0, limits.lowWaterBytes);
    limits.maxRequestBytes = std::max(64, limits.maxRequestBytes);
    limits.fetchTimeoutMs = std::max(1, limits.fetchTimeoutMs);
    limits.lingerMs = std::max(0, limits.lingerMs);
    limits.requestTimeoutMs = std::max(1, limits.requestTimeoutMs);
    limits.stallTimeoutMs = std::max(1, limits.stallTimeoutMs);
    limits.maxConnections = std::max(1, limits.maxConnections);
    // A quarter of the shorter time-out: a connection outlives its limit by at most that.
    sweepTimer.setInterval(std::clamp(std::min(limits.requestTimeoutMs, limits.stallTimeoutMs) / 4, 5, 1000));
}

bool VideoStreamServer::start(const QString& relPath, qint64 size, const QString& mime, const QString& name)
{
    // Runs before the new values are stored, because stop() aborts transfers by the old relPath
    // and then clears it.
    stop();
    this->relPath = relPath;
    this->size = std::max<qint64>(0, size);
    this->mime = headerSafeMime(mime);
    this->name = name;
    requestNo = 0;
    pullNo = 0;
    if (!server.listen(QHostAddress(QHostAddress::LocalHost), 0)) {
        say(QStringLiteral("not listening: %1").arg(server.errorString()));
        // An empty relPath means no stream, so a later stop() does not call the aborter for a file
        // that was never served.
        this->relPath.clear();
        emit failed(QStringLiteral("无法启动本地播放服务"));
        return false;
    }
    say(QStringLiteral("listening on %1, size %2, %3").arg(url().toString()).arg(this->size).arg(this->mime));
    return true;
}

QUrl VideoStreamServer::url() const
{
    if (!server.isListening())
        return {};
    return QUrl(QStringLiteral("http://127.0.0.1:%1/video").arg(server.serverPort()));
}

bool VideoStreamServer::isListening() const
{
    return server.isListening();
}

// The order matters. Counters and queues are reset first, so that a callback fired from within the
// aborter finds nothing to continue; relPath is cleared last, because callAborter needs it.
void VideoStreamServer::stop()
{
    ++generation;
    ++fetchToken;
    busy = false;
    fetchTimer.stop();
    sweepTimer.stop();
    queue.clear();
    parked.clear();
    inFlight = Pending();
    if (!relPath.isEmpty()) {
        callAborter();
        say(QStringLiteral("stopped, peer transfers of %1 aborted").arg(relPath));
    }
    // Finds the sockets through their parent, which is why onNewConnection makes each accepted one
    // a direct child of this object.
    const auto sockets = findChildren<QTcpSocket*>(QString(), Qt::FindDirectChildrenOnly);
    for (QTcpSocket* s : sockets) {
        // Cuts only the connections leading to this object, so closing a socket no longer calls
        // back into onReadyRead, onBytesWritten or forget while the tables are being cleared.
        disconnect(s, nullptr, this, nullptr);
        s->disconnectFromHost();
        s->deleteLater();
    }
    connections.clear();
    // Connections accepted by the listener but not yet picked up by onNewConnection have no entry
    // in the table and are dropped separately.
    while (server.hasPendingConnections()) {
        if (QTcpSocket* s = server.nextPendingConnection())
            s->deleteLater();
    }
    server.close();
    relPath.clear();
}

void VideoStreamServer::guard(const char* where, const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const std::exception& e) {
        say(QStringLiteral("%1 failed: %2").arg(QLatin1String(where), QString::fromLocal8Bit(e.what())));
    } catch (...) {
        say(QStringLiteral("%1 failed").arg(QLatin1String(where)));
    }
}

void VideoStreamServer::say(const QString& line)
{
    emit diag(QStringLiteral("[diag-vid] ") + line);
}

// Does nothing without an aborter or a stream. Exceptions end here rather than in guard, so that
// stop() and onFetchTimeout still carry out the steps after the call.
void VideoStreamServer::callAborter()
{
    if (!aborter || relPath.isEmpty())
        return;
    try {
        aborter(relPath);
    } catch (...) {
        say(QStringLiteral("abort of %1 failed").arg(relPath));
    }
}

void VideoStreamServer::onNewConnection()
{
    // One newConnection signal can stand for several waiting sockets, so the loop takes them all.
    while (server.hasPendingConnections()) {
        QTcpSocket* s = server.nextPendingConnection();
        if (!s)
            break;
        s->setParent(this);
        if (connections.size() >= limits.maxConnections) {
            // Closing one is enough: the check runs before every insert, so the table is at most
            // at the limit unless setTuning has just lowered it.
            if (QTcpSocket* victim = oldestIdle()) {
                dropConnection(victim, QStringLiteral("connection limit, idle longest closed"));
            } else {
                say(QStringLiteral("connection limit, every connection busy: new one refused"));
                s->abort();
                s->deleteLater();
                continue;
            }
        }
        // Bounds what one read notification pulls into memory; the request itself is
        // bounded separately.
        s->setReadBufferSize(std::max<qint64>(65536, qint64(limits.maxRequestBytes) + 1));
        Connection c;
        // Both clocks start at accept. openedMs never moves again, so sending a request a few
        // bytes at a time does not extend its deadline.
        c.openedMs = c.activeMs = nowMs();
        connections.insert(s, c);
        connect(s, &QTcpSocket::readyRead, this,
                [this, s] { guard("request", [this, s] { onReadyRead(s); }); });
        connect(s, &QTcpSocket::bytesWritten, this,
                [this, s] { guard("write", [this, s] { onBytesWritten(s); }); });
        connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        // By the time destroyed is emitted the socket part of the object is gone. forget() uses
        // the pointer purely as a table key and must never dereference it.
        connect(s, &QObject::destroyed, this, [this, s] { forget(s); });
        say(QStringLiteral("connection from port %1").arg(s->peerPort()));
    }
    if (!connections.isEmpty() && !sweepTimer.isActive())
        sweepTimer.start();
}

// Logs before aborting, while the peer port is still known, and forgets the socket first so that
// signals raised by abort() find no entry.
void VideoStreamServer::dropConnection(QTcpSocket* socket, const QString& why)
{
    say(QStringLiteral("port %1 closed: %2").arg(socket->peerPort()).arg(why));
    forget(socket);
    socket->abort();
    socket->deleteLater();
}

// Busy means waiting on the peer, either in the queue or in flight. A parked response is not busy,
// since it waits for its player to read, and so it can be swept or evicted.
bool VideoStreamServer::isBusy(const QTcpSocket* socket) const
{
    if (busy && inFlight.socket == socket)
        return true;
    return std::any_of(queue.begin(), queue.end(), [socket](const Pending& p) { return p.socket == socket; });
}

// Goes by activeMs, the last progress, not by age: a connection open for an hour that wrote bytes
// a second ago outlives one that has been silent for ten. Returns null when every connection is
// busy.
QTcpSocket* VideoStreamServer::oldestIdle() const
{
    QTcpSocket* oldest = nullptr;
    qint64 oldestMs = 0;
    for (auto it = connections.begin(); it != connections.end(); ++it) {
        if (isBusy(it.key()))
            continue;
        if (!oldest || it->activeMs < oldestMs) {
            oldest = it.key();
            oldestMs = it->activeMs;
        }
    }
    return oldest;
}

void VideoStreamServer::sweep()
{
    if (connections.isEmpty()) {
        sweepTimer.stop();
        return;
    }
    const qint64 now = nowMs();
    // Collected first and closed afterwards, because dropConnection removes entries from the table
    // this loop walks.
    QList<QPair<QTcpSocket*, QString>> doomed;
    for (auto it = connections.begin(); it != connections.end(); ++it) {
        if (!it->answered) {
            // Measured from openedMs, so partial input gains no time. With the default of 5000 ms,
            // a client that sends one header line per second is closed after about five seconds.
            if (now - it->openedMs >= limits.requestTimeoutMs)
                doomed.append(
                    {it.key(),
                     QStringLiteral("request not complete within %1 ms").arg(limits.requestTimeoutMs)});
        } else if (!isBusy(it.key()) && now - it->activeMs >= limits.stallTimeoutMs) {
            doomed.append({it.key(), QStringLiteral("answer not read for %1 ms").arg(limits.stallTimeoutMs)});
        }
    }
    for (const auto& [socket, why] : doomed)
        dropConnection(socket, why);
}

void VideoStreamServer::noteProgress(QTcpSocket* socket)
{
    const auto it = connections.find(socket);
    if (it != connections.end())
        it->activeMs = nowMs();
}

// Removing the parked entry gives up the unsent rest of that response. A queued or in-flight
// Pending is left alone; runQueue and onFetchDone notice the closed socket themselves.
void VideoStreamServer::forget(QTcpSocket* socket)
{
    connections.remove(socket);
    parked.remove(socket);
}

// Gathers the request head across as many notifications as it takes, then passes it on exactly
// once. The answered flag is set before any reply is written, so later input can never start a
// second one.
void VideoStreamServer::onReadyRead(QTcpSocket* socket)
{
    auto it = connections.find(socket);
    if (it == connections.end()) {
        socket->readAll();
        return;
    }
    if (it->answered) {
        // One request per connection; a pipelined second one is dropped and the client,
        // told "Connection: close", asks again on a new connection.
        if (!socket->readAll().isEmpty())
            it->extraInput = true;
        return;
    }

    const int limit = limits.maxRequestBytes;
    // Steps back three bytes, as the blank line may be split between reads: with "\r\n\r" already
    // held and "\n" arriving, a search from the new byte alone would miss it.
    const qsizetype scanFrom = std::max<qsizetype>(0, it->head.size() - 3);
    // Reads at most one byte over the limit, which is enough to tell a head that is too long from
    // one that just fits. With 16384, a head of 16384 bytes passes and one of 16385 is refused.
    it->head += socket->read(qint64(limit) + 1 - it->head.size());

    qsizetype end = -1;
    const qsizetype crlf = it->head.indexOf("\r\n\r\n", scanFrom);
    const qsizetype lf = it->head.indexOf("\n\n", scanFrom);
    if (crlf >= 0)
        end = crlf + 4;
    // Bare line feeds are accepted as well. The earlier of the two endings wins, so that a later
    // one in surplus input is not taken for the end of the head.
    if (lf >= 0 && (end < 0 || lf + 2 < end))
        end = lf + 2;

    if (end < 0 && it->head.size() <= limit)
        return; // wait for the rest of the head

    it->answered = true;
    it->activeMs = nowMs();
    if (end < 0 || end > limit) {
        it->extraInput = true; // the client is most likely still sending
        // A line break already seen means the request line itself fitted and the headers are too
        // long, hence 431; without one the request line alone overran, hence 414.
        const bool lineDone = it->head.contains('\n');
        socket->readAll();
        it->head.clear();
        say(QStringLiteral("request over %1 bytes refused").arg(limit));
        if (lineDone)
            writeError(socket, 431, QStringLiteral("Request Header Fields Too Large"), false);
        else
            writeError(socket, 414, QStringLiteral("URI Too Long"), false);
        return;
    }
    const QByteArray head = it->head.left(end);
    if (it->head.size() > end || !socket->readAll().isEmpty())
        it->extraInput = true;
    it->head.clear();
    handleRequest(socket, head);
}

// Checks the head from the outside in: request line, header syntax, Host, method, target, then
// range. Each failure answers and returns, so a Pending is queued only for a valid GET with bytes
// to send.
void VideoStreamServer::handleRequest(QTcpSocket* socket, const QByteArray& head)
{
    QList<QByteArray> lines = head.split('\n');
    for (QByteArray& l : lines) {
        if (l.endsWith('\r'))
            l.chop(1);
    }
    // The blank line that ends the head leaves empty items behind. "GET /video HTTP/1.1\r\nHost:
    // x\r\n\r\n" splits into four items, and two remain.
    while (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();

    const auto badRequest = [&](const QString& why, bool headOnly) {
        say(QStringLiteral("bad request: %1").arg(why));
        writeError(socket, 400, QStringLiteral("Bad Request"), headOnly);
    };

    if (lines.isEmpty()) {
        badRequest(QStringLiteral("empty"), false);
        return;
    }
    // Splitting on single spaces keeps empty parts, so a doubled space makes four parts and the
    // line is refused.
    const QList<QByteArray> parts = lines.first().split(' ');
    if (parts.size() != 3 || parts[0].isEmpty() || parts[1].isEmpty() || !isToken(parts[0]) ||
        !QRegularExpression(QStringLiteral("^HTTP/1\\.[0-9]$"))
             .match(QString::fromLatin1(parts[2]))
             .hasMatch()) {
        badRequest(QStringLiteral("request line \"%1\"").arg(shortText(lines.first())), false);
        return;
    }
    const QByteArray method = parts[0];
    const QByteArray target = parts[1];
    const bool headOnly = method == "HEAD";

    // Kept as lists so that repeats stay visible: a missing or second Host is refused below, and a
    // second Range makes resolveRange send the whole file.
    QList<QByteArray> hosts;
    QList<QByteArray> ranges;
    bool hasIfRange = false;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray& line = lines[i];
        const qsizetype colon = line.indexOf(':');
        // Folded lines, whitespace before the colon, stray CR or NUL: refused rather than
        // guessed at, as a proxy in front of us might read them differently.
        if (line.startsWith(' ') || line.startsWith('\t') || colon <= 0 || !isToken(line.left(colon)) ||
            line.contains('\r') || line.contains('\0')) {
            badRequest(QStringLiteral("header \"%1\"").arg(shortText(line)), headOnly);
            return;
        }
        const QByteArray field = line.left(colon).toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (field == "host")
            hosts.append(value);
        else if (field == "range")
            ranges.append(value);
        else if (field == "if-range")
            hasIfRange = true;
    }

    // Only our own origin: a page that rebinds some name to 127.0.0.1 sends that name.
    if (hosts.size() != 1 || !hostAllowed(hosts.first())) {
        badRequest(
            QStringLiteral("host \"%1\"").arg(shortText(hosts.isEmpty() ? QByteArray() : hosts.first())),
            headOnly);
        return;
    }
    if (method != "GET" && method != "HEAD") {
        say(QStringLiteral("method %1 refused").arg(shortText(method)));
        writeError(socket, 405, QStringLiteral("Method Not Allowed"), false, "Allow: GET, HEAD\r\n");
        return;
    }

    QByteArray path = target;
    if (path.size() >= 7 && path.left(7).toLower() == "http://") {
        const qsizetype slash = path.indexOf('/', 7);
        const QByteArray authority = path.mid(7, slash < 0 ? -1 : slash - 7);
        if (!hostAllowed(authority)) {
            badRequest(QStringLiteral("target \"%1\"").arg(shortText(target)), headOnly);
            return;
        }
        path = slash < 0 ? QByteArray("/") : path.mid(slash);
    } else if (!path.startsWith('/')) {
        badRequest(QStringLiteral("target \"%1\"").arg(shortText(target)), headOnly);
        return;
    }
    // The query is ignored, so "/video?x=1" is served like "/video".
    const qsizetype query = path.indexOf('?');
    if (query >= 0)
        path.truncate(query);
    if (path != "/video") {
        say(QStringLiteral("%1 %2 not found").arg(QString::fromLatin1(method), shortText(target)));
        writeError(socket, 404, QStringLiteral("Not Found"), headOnly);
        return;
    }

    ++requestNo;
    // Range handling is defined for GET only; a HEAD describes the whole file.
    const Window w = headOnly ? Window() : resolveRange(ranges, hasIfRange);
    const QString rangeText = ranges.isEmpty() ? QStringLiteral("-") : shortText(ranges.first());

    if (w.kind == Window::Unsatisfiable) {
        say(QStringLiteral("req #%1 %2 range=%3 -> 416 of %4")
                .arg(requestNo)
                .arg(QString::fromLatin1(method), rangeText)
                .arg(size));
        writeError(socket, 416, QStringLiteral("Range Not Satisfiable"), false,
                   QStringLiteral("Content-Range: bytes */%1\r\n").arg(size).toLatin1());
        return;
    }

    Pending p;
    p.socket = socket;
    p.partial = w.kind == Window::Part;
    p.start = p.partial ? w.start : 0;
    // For an empty file this is -1, below start, which is how the branch below recognises that
    // there is nothing to fetch.
    p.end = p.partial ? w.end : size - 1;
    p.next = p.start;
    p.queuedMs = nowMs();
    say(QStringLiteral("req #%1 %2 range=%3 -> %4 %5-%6 of %7")
            .arg(requestNo)
            .arg(QString::fromLatin1(method), rangeText,
                 p.partial ? QStringLiteral("206") : QStringLiteral("200"))
            .arg(p.start)
            .arg(p.end)
            .arg(size));

    if (headOnly || p.end < p.start) {
        // HEAD, or an empty file: nothing to fetch.
        socket->write(responseHead(p.partial, p.start, p.end, headOnly ? size : 0));
        if (headOnly)
            say(QStringLiteral("req #%1 HEAD answered").arg(requestNo));
        finishConnection(socket);
        return;
    }
    queue.append(p);
    runQueue();
}

// The port is required and must be the current one. On port 5000 "LocalHost:5000" passes, while
// "localhost" alone does not.
bool VideoStreamServer::hostAllowed(const QByteArray& host) const
{
    const QByteArray h = host.trimmed().toLower();
    const QByteArray port = ":" + QByteArray::number(server.serverPort());
    return h == "127.0.0.1" + port || h == "localhost" + port;
}

// Turns the Range values into a window clipped to the file. For a size of 1000, "bytes=200-" gives
// 200-999, "bytes=-300" gives 700-999, "bytes=900-5000" gives 900-999 and "bytes=1000-" is
// unsatisfiable. Anything malformed falls back to the whole file, never to an error.
VideoStreamServer::Window VideoStreamServer::resolveRange(const QList<QByteArray>& rangeValues,
                                                          bool hasIfRange) const
{
    Window whole;
    // We offer no validator, so an If-Range can never match: send the whole file.
    if (rangeValues.size() != 1 || hasIfRange)
        return whole;
    const QByteArray v = rangeValues.first();
    const qsizetype eq = v.indexOf('=');
    if (eq <= 0 || v.left(eq).toLower() != "bytes")
        return whole; // unknown unit or not a range at all: ignored
    QList<QByteArray> items;
    for (const QByteArray& part : v.mid(eq + 1).split(',')) {
        const QByteArray t = part.trimmed();
        // Empty list items do not count, so "bytes=0-99," is still a single range.
        if (!t.isEmpty())
            items.append(t);
    }
    // Several ranges would need multipart/byteranges; a plain 200 is the answer the
    // standard allows for any Range we choose not to honour, and players ask for one.
    if (items.size() != 1)
        return whole;
    const QByteArray item = items.first();
    const qsizetype dash = item.indexOf('-');
    if (dash < 0)
        return whole;
    const QByteArray firstText = item.left(dash);
    const QByteArray lastText = item.mid(dash + 1);
    // Here -1 stands for both an absent and an unreadable number; the check below separates them
    // by whether the text was empty. "5-6-7" splits at its first dash, and "6-7" then fails as a
    // number.
    const qint64 first = firstText.isEmpty() ? -1 : parseDecimal(firstText);
    const qint64 last = lastText.isEmpty() ? -1 : parseDecimal(lastText);
    if ((!firstText.isEmpty() && first < 0) || (!lastText.isEmpty() && last < 0))
        return whole; // not a number

    Window w;
    w.kind = Window::Part;
    if (firstText.isEmpty()) {
        // Suffix: the last n bytes.
        if (lastText.isEmpty())
            return whole;
        if (last == 0) {
            w.kind = Window::Unsatisfiable;
            return w;
        }
        if (size == 0)
            return whole; // the whole (empty) file is the last n bytes
        // Asking for more than there is gives the whole file from 0: the last 5000 bytes of 1000
        // are 0-999.
        w.start = last >= size ? 0 : size - last;
        w.end = size - 1;
        return w;
    }
    if (!lastText.isEmpty() && last < first)
        return whole; // last before first: not a valid range
    // With size 0 every first position lands here, as no byte exists to start at.
    if (first >= size) {
        w.kind = Window::Unsatisfiable;
        return w;
    }
    w.start = first;
    w.end = lastText.isEmpty() ? size - 1 : std::min(last, size - 1);
    return w;
}

// bodyLength covers the complete response, not the first piece. For bytes 0-99 of 1000 the headers
// say "bytes 0-99/1000" and a length of 100, and the later pieces must add up to that.
QByteArray VideoStreamServer::responseHead(bool partial, qint64 start, qint64 end, qint64 bodyLength) const
{
    QByteArray h;
    h += partial ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
    h += "Accept-Ranges: bytes\r\n";
    h += "Content-Type: " + mime.toLatin1() + "\r\n";
    if (partial)
        h += "Content-Range: bytes " + QByteArray::number(start) + '-' + QByteArray::number(end) + '/' +
             QByteArray::number(size) + "\r\n";
    h += "Content-Length: " + QByteArray::number(bodyLength) + "\r\n";
    h += "Connection: close\r\n\r\n";
    return h;
}

// Each header in extraHeaders must bring its own "\r\n", because the block is pasted in as it is.
// The length is counted in UTF-8 bytes, and it is sent even when headOnly leaves the body out.
void VideoStreamServer::writeError(QTcpSocket* socket, int status, const QString& text, bool headOnly,
                                   const QByteArray& extraHeaders)
{
    const QByteArray body = plainErrorText(text).toUtf8();
    QByteArray h = "HTTP/1.1 " + QByteArray::number(status) + " Error\r\n";
    h += "Content-Type: text/plain; charset=utf-8\r\n";
    h += "X-Content-Type-Options: nosniff\r\n";
    h += extraHeaders;
    h += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    h += "Connection: close\r\n\r\n";
    if (!headOnly)
        h += body;
    socket->write(h);
    finishConnection(socket);
}

void VideoStreamServer::finishConnection(QTcpSocket* socket)
{
    const auto it = connections.constFind(socket);
    if (it != connections.constEnd() && it->extraInput && limits.lingerMs > 0) {
        // Closing while the client's unread bytes sit in our receive queue sends a reset,
        // and a reset can wipe our answer before the client reads it. Keep reading (and
        // dropping) for a moment; a client that has its answer closes first.
        QTimer::singleShot(limits.lingerMs, socket, [socket] { socket->disconnectFromHost(); });
        return;
    }
    // Closes gracefully: Qt sends what is still in the write buffer before it disconnects, so this
    // can directly follow a write.
    socket->disconnectFromHost();
}

// startFetch sets busy, which normally ends the loop after one round. If the fetch fails to start,
// busy is false again and the loop moves on to the next entry, so startFetch need not call back
// here.
void VideoStreamServer::runQueue()
{
    while (!busy && !queue.isEmpty()) {
        const Pending p = queue.takeFirst();
        if (!p.socket || p.socket->state() != QAbstractSocket::ConnectedState) {
            say(QStringLiteral("player gone before its fetch, skipped"));
            continue;
        }
        startFetch(p);
    }
}

// Asks for the next piece of one response. The caller must have seen that busy is false, as
// inFlight and the fetch timer exist only once.
void VideoStreamServer::startFetch(const Pending& p)
{
    busy = true;
    inFlight = p;
    // Both ends are inclusive, hence the + 1. With the default piece size, 2500000 bytes are
    // fetched as 1048576, 1048576 and 402848.
    inFlightLength = std::min(limits.pieceBytes, p.end - p.next + 1);
    inFlightBeganMs = nowMs();
    ++fetchToken;
    ++pullNo;
    say(QStringLiteral("pull #%1 %2+%3 (waited %4 ms)")
            .arg(pullNo)
            .arg(p.next)
            .arg(inFlightLength)
            .arg(inFlightBeganMs - p.queuedMs));
    fetchTimer.start(limits.fetchTimeoutMs);

    const int gen = generation;
    const quint64 token = fetchToken;
    // The callback may be kept and called after this object is gone; the guarded pointer then
    // reads as null and the answer is dropped.
    QPointer<VideoStreamServer> self(this);
    RangeCallback done = [self, gen, token](bool ok, const QByteArray& data, qint64 total,
                                            const QString& error) {
        if (self)
            self->guard("fetch result", [&] { self->onFetchDone(gen, token, ok, data, total, error); });
    };

    QString problem;
    if (!fetcher) {
        problem = QStringLiteral("no fetcher");
    } else {
        insideFetcher = true;
        try {
            fetcher(relPath, p.next, inFlightLength, done);
        } catch (const std::exception& e) {
            problem = QString::fromLocal8Bit(e.what());
        } catch (...) {
            problem = QStringLiteral("fetch threw");
        }
        insideFetcher = false;
    }
    // The fetcher may have led to a stop() before it threw; the token has then changed and this
    // fetch is no longer ours to fail.
    if (!problem.isEmpty() && busy && token == fetchToken) {
        say(QStringLiteral("pull #%1 failed to start: %2").arg(pullNo).arg(problem));
        fetchTimer.stop();
        busy = false;
        // If the fetcher answered and then threw, that answer is still waiting in the event loop.
        // The new token makes it stale, so the response is not handled twice.
        ++fetchToken;
        inFlight = Pending();
        failResponse(p, 502, QStringLiteral("stream failed"));
    }
}

void VideoStreamServer::onFetchDone(int gen, quint64 token, bool ok, const QByteArray& data, qint64 total,
                                    const QString& error)
{
    // Also stops a second callback for the same fetch: after the first, busy is false or a newer
    // token is current.
    if (gen != generation || token != fetchToken || !busy)
        return; // from before a stop, a time-out or a failed start
    if (insideFetcher) {
        // Answered inside the fetch call; finish on a fresh stack so the queue is not
        // re-entered from within itself.
        QMetaObject::invokeMethod(
            this,
            [this, gen, token, ok, data, total, error] {
                guard("fetch result", [&] { onFetchDone(gen, token, ok, data, total, error); });
            },
            Qt::QueuedConnection);
        return;
    }
    fetchTimer.stop();
    busy = false;
    Pending p = inFlight;
    inFlight = Pending();
    // At least 1, because the rate below divides by it: 1048576 bytes in 200 ms is logged as 5120
    // KiB/s.
    const qint64 ms = std::max<qint64>(1, nowMs() - inFlightBeganMs);

    if (!p.socket || p.socket->state() != QAbstractSocket::ConnectedState) {
        say(QStringLiteral("pull #%1 done, player gone, %2 bytes dropped").arg(pullNo).arg(data.size()));
    } else if (!ok) {
        say(QStringLiteral("pull #%1 failed: %2").arg(pullNo).arg(error));
        failResponse(p, 502, error.isEmpty() ? QStringLiteral("stream failed") : error);
    } else if (data.isEmpty()) {
        // The peer had nothing at this offset (its file is shorter than announced).
        say(QStringLiteral("pull #%1 empty at %2 (peer size %3)").arg(pullNo).arg(p.next).arg(total));
        failResponse(p, 502, QStringLiteral("stream failed"));
    } else {
        // Never more than asked: anything past the announced length would corrupt the
        // response. Less than asked is fine, the next piece starts where this one ended.
        const QByteArray bytes = data.size() > inFlightLength ? data.left(inFlightLength) : data;
        // The headers wait for the first bytes, so that a failed first fetch can still be answered
        // with a proper error status.
        if (!p.headerSent) {
            p.socket->write(responseHead(p.partial, p.start, p.end, p.end - p.start + 1));
            p.headerSent = true;
        }
        p.socket->write(bytes);
        // Restarts the stall clock. The time spent waiting for the peer would otherwise count
        // against the player, and the next sweep could close it as soon as it is no longer busy.
        noteProgress(p.socket);
        p.next += bytes.size();
        say(QStringLiteral("pull #%1 ok %2 bytes in %3 ms (%4 KiB/s)")
                .arg(pullNo)
                .arg(bytes.size())
                .arg(ms)
                .arg(bytes.size() * 1000 / 1024 / ms));
        continueResponse(p);
    }
    runQueue();
}

void VideoStreamServer::onFetchTimeout()
{
    if (!busy)
        return;
    // The fetch is written off before the aborter is called, so an answer that the abort itself
    // triggers is already stale.
    const Pending p = inFlight;
    inFlight = Pending();
    busy = false;
    ++fetchToken;
    say(QStringLiteral("pull #%1 timed out after %2 ms").arg(pullNo).arg(limits.fetchTimeoutMs));
    // The engine would otherwise keep that range running and refuse the same range later.
    callAborter();
    failResponse(p, 504, QStringLiteral("stream timeout"));
    runQueue();
}

void VideoStreamServer::failResponse(const Pending& p, int status, const QString& text)
{
    if (!p.socket)
        return;
    if (!p.headerSent) {
        writeError(p.socket, status, text, false);
        return;
    }
    // The status line is out already; a short body is how the player learns of it.
    say(QStringLiteral("response cut at %1 of %2-%3").arg(p.next).arg(p.start).arg(p.end));
    p.socket->disconnectFromHost();
}

void VideoStreamServer::continueResponse(const Pending& p)
{
    if (p.next > p.end) {
        say(QStringLiteral("response %1-%2 complete").arg(p.start).arg(p.end));
        finishConnection(p.socket);
        return;
    }
    // After a default piece of 1048576 bytes the socket usually holds more than 262144, so the
    // rest is parked. Queued work goes to the back, which lets several players take turns piece by
    // piece.
    if (p.socket->bytesToWrite() <= limits.lowWaterBytes)
        queue.append(p);
    else
        parked.insert(p.socket, p);
}

void VideoStreamServer::onBytesWritten(QTcpSocket* socket)
{
    noteProgress(socket);
    const auto it = parked.find(socket);
    if (it == parked.end() || socket->bytesToWrite() > limits.lowWaterBytes)
        return;
    // Copied before the erase, which destroys the stored entry, and unparked before it is queued,
    // so that a response is never in both places.
    const Pending p = it.value();
    parked.erase(it);
    queue.append(p);
    runQueue();
}
