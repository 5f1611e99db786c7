/*
 * Plays the account server for clients and tests: it keeps users, sessions, devices, friendships,
 * tags and verification codes in memory and answers the HTTP API from them. The constructor
 * registers the routes; a request that needs a login passes through route() and authed(), which
 * turn its bearer token into a Session for the handler. Tokens from issueToken() tie a user to a
 * device and are also passed to the server and the relay. Online state is not stored but worked
 * out from the time a device was last seen, which polls, heartbeats, profile uploads and UDP
 * datagrams refresh. The public setters change the same data directly, without the checks the HTTP
 * handlers make.
 */
#include "fakeserver/DemoState.h"

#include "fakeserver/FakeServer.h"
#include "fakeserver/HoleRelay.h"
#include "fakeserver/ProbePort.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QPointer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QUuid>

#include <algorithm>

namespace fake {

namespace {

// Ten minutes, 600000 ms. sendCode() adds it to now() and codeMatches() compares with now(), so a
// test that sets the clock can let a code expire without waiting.
constexpr qint64 kCodeLifeMs = 10 * 60 * 1000;

// A missing key and a value that is not a string both give an empty string, so the handlers test
// for empty only.
QString str(const QJsonObject& o, const char* key)
{
    return o.value(QLatin1String(key)).toString();
}

// Takes an id sent as a number or as text: 12 and "12" both give 12. Anything else, such as "12a"
// or null, gives 0.
qint64 int64(const QJsonValue& v)
{
    if (v.isDouble())
        return qint64(v.toDouble());
    if (v.isString()) {
        bool ok = false;
        const qint64 n = v.toString().toLongLong(&ok);
        return ok ? n : 0;
    }
    return 0;
}

// The smaller id goes first, so (7, 3) and (3, 7) both give "3:7". One entry in m_friendPairs
// therefore stands for the friendship in both directions.
QString pairKey(qint64 a, qint64 b)
{
    return QStringLiteral("%1:%2").arg(std::min(a, b)).arg(std::max(a, b));
}

// Eleven digits starting with 1. Callers trim first, as a space at either end would fail the
// match.
bool validPhone(const QString& phone)
{
    static const QRegularExpression re(QStringLiteral("^1\\d{10}$"));
    return re.match(phone).hasMatch();
}

bool validEmail(const QString& email)
{
    static const QRegularExpression re(QStringLiteral("^[^\\s@]+@[^\\s@]+\\.[^\\s@]+$"));
    return re.match(email).hasMatch();
}

// For requests that were understood but refused. The last argument stays 200 whatever the code,
// while authed() passes 401 or 403 in both places; a client has to read the code to notice the
// refusal.
HttpResponse fail(const QString& message, int code = 400)
{
    return HttpResponse::error(code, message, 200);
}

// The charset matters because the pages are UTF-8 text with Chinese characters.
HttpResponse html(const QByteArray& body)
{
    return HttpResponse::raw(200, body, QByteArrayLiteral("text/html; charset=utf-8"));
}

// The links between the two pages are paths on this server and must match the keys the constructor
// gives them in m_pages.
const char* kAgreement = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Velotrop 用户协议</title></head>
<body>
<h1>Velotrop 用户协议（演示）</h1>
<p>这是演示服务器提供的用户协议页面。</p>
<p>个人信息的处理方式见 <a href="/privacy.html">《隐私政策》</a>。</p>
<p><a href="#top">回到顶部</a></p>
</body></html>
)";

const char* kPrivacy = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Velotrop 隐私政策</title></head>
<body>
<h1>Velotrop 隐私政策（演示）</h1>
<p>聊天和文件在终端之间端到端加密；服务器只转发无法解密的数据。</p>
<p>另见 <a href="/agreement.html">《用户协议》</a>。</p>
</body></html>
)";

} // namespace

// The relay may be null: issueToken() then skips it and installRoutes() answers the heartbeat
// itself. The server is used without a check and must exist.
DemoState::DemoState(FakeServer* server, HoleRelay* relay, QObject* parent)
    : QObject(parent), m_server(server), m_relay(relay)
{
    // The pages go in before installRoutes(), which registers a route for each page it finds at
    // that moment. Later ones have to come through setPage().
    m_pages.insert(QStringLiteral("/agreement.html"), QByteArray(kAgreement));
    m_pages.insert(QStringLiteral("/privacy.html"), QByteArray(kPrivacy));
    connect(server, &FakeServer::requestReceived, this, [this](const HttpRequest& r) { onRequestSeen(r); });
    installRoutes();
    // A device heartbeat over UDP keeps its device online as a poll does. Whatever else a
    // port does with its datagrams still runs first.
    QPointer<DemoState> self(this);
    for (ProbePort* port : server->probePorts()) {
        // The old handler is captured before the assignment replaces it, so handlers form a chain.
        // The port may outlive this object; self is then null and only the earlier handler still
        // runs.
        port->onDatagram = [self, previous = port->onDatagram](const ProbePort::Datagram& d) {
            if (previous)
                previous(d);
            if (self && d.type() == QLatin1String("DEVICE_HB")) {
                // The datagram names its device through its token. One with an unknown token is
                // ignored here.
                const auto it = self->m_sessions.constFind(d.json.value(QStringLiteral("token")).toString());
                if (it != self->m_sessions.constEnd())
                    self->touchDevice(it->deviceId);
            }
        };
    }
}

DemoState::~DemoState() = default;

// Stored times are compared with whatever clock is set later, so set it before devices are seen or
// codes are sent; otherwise stamps from two clocks get mixed.
void DemoState::setClock(Clock clock)
{
    m_clock = std::move(clock);
}

// An injected clock should return values above 0, because isOnline() takes a last-seen time of 0
// or less as never seen.
qint64 DemoState::now() const
{
    if (m_clock)
        return m_clock();
    // Static, so instances in one process share the timer. It starts with the first call and does
    // not jump when the system time is changed.
    static QElapsedTimer t;
    if (!t.isValid())
        t.start();
    return t.elapsed() + 1; // never 0, which means "not seen"
}

void DemoState::log(const QString& line) const
{
    if (m_log)
        m_log(line);
}

// Both values count only when mainUdp is not empty. With an empty one, login() takes both from the
// server's own probe ports and ignores these nodes.
void DemoState::setProbeTargets(const QJsonObject& mainUdp, const QJsonArray& assistNodes)
{
    m_mainUdp = mainUdp;
    m_assistNodes = assistNodes;
}

// The version route reads these members on each request, so a change shows up without registering
// anything again.
void DemoState::setLatestVersion(const QString& version, const QString& url, const QString& notes)
{
    m_latestVersion = version;
    m_latestUrl = url;
    m_latestNotes = notes;
}

// The route looks the body up by path on each request, so it returns what the latest call stored.
void DemoState::setPage(const QString& path, const QByteArray& body)
{
    m_pages.insert(path, body);
    route("GET", path, [this, path](const Req&) { return html(m_pages.value(path)); });
}

// Checks neither format nor duplicates; registerUser() does that before it calls. An empty
// nickname falls back to the username, so lists have a name to show.
qint64 DemoState::addUser(const QString& username, const QString& password, const QString& nickname,
                          const QString& email, const QString& phone)
{
    User u;
    u.id = m_nextUserId++;
    u.username = username;
    u.password = password;
    u.nickname = nickname.isEmpty() ? username : nickname;
    u.email = email;
    u.phone = phone;
    m_users.insert(u.id, u);
    return u.id;
}

// Makes a token known to the three places that need it: the session table, the server, which maps
// it to the device, and the relay if there is one. It creates the device record when missing and
// otherwise overwrites its owner, so login() checks ownership first. The last-seen time is left
// alone: a login by itself does not bring a device online.
QString DemoState::issueToken(qint64 userId, const QString& deviceId, const QString& deviceName)
{
    const QString token = QStringLiteral("demo-") + QUuid::createUuid().toString(QUuid::Id128);
    m_sessions.insert(token, Session{userId, deviceId});
    m_server->setTokenDevice(token, deviceId);
    if (m_relay)
        m_relay->addDevice(deviceId, token, userId);
    Device& d = m_devices[deviceId];
    d.deviceId = deviceId;
    d.userId = userId;
    // A login without a name keeps the name the device already had.
    if (!deviceName.isEmpty())
        d.deviceName = deviceName;
    return token;
}

// Nobody becomes their own friend, and repeating a call changes nothing because the pairs are a
// set.
void DemoState::makeFriends(qint64 a, qint64 b)
{
    if (a != b)
        m_friendPairs.insert(pairKey(a, b));
}

// Adds without looking for an existing request or friendship; requestFriend() checks for both.
qint64 DemoState::addFriendRequest(qint64 fromUser, qint64 toUser)
{
    FriendRequest fr{m_nextRequestId++, fromUser, toUser};
    m_requests.insert(fr.id, fr);
    return fr.id;
}

// Tags belong to one owner. The tag route refuses a second tag of the same name before calling
// this.
qint64 DemoState::addTag(qint64 ownerId, const QString& name)
{
    Tag t{m_nextTagId++, ownerId, name};
    m_tags.insert(t.id, t);
    return t.id;
}

// An empty remark removes the entry. The owner must exist, since operator[] would otherwise create
// a blank account.
void DemoState::setRemark(qint64 owner, qint64 friendId, const QString& remark)
{
    if (remark.isEmpty())
        m_users[owner].remarks.remove(friendId);
    else
        m_users[owner].remarks.insert(friendId, remark);
}

// Replaces the whole list for this friend. The ids are not checked here; friendRecord() leaves out
// those without a tag.
void DemoState::setFriendTags(qint64 owner, qint64 friendId, const QList<qint64>& tagIds)
{
    m_users[owner].friendTags.insert(friendId, tagIds);
}

// The name is both the key in m_avatars and the last segment of the URL, which is what the avatar
// route looks up. It must therefore contain no slash.
void DemoState::setAvatar(qint64 userId, const QString& name, const QByteArray& bytes)
{
    m_avatars.insert(name, bytes);
    m_users[userId].avatarUrl = QStringLiteral("/uploads/avatars/") + name;
}

// Uses find() so that an unknown device id is ignored and no empty record appears.
void DemoState::setDevicePlatform(const QString& deviceId, const QString& platform)
{
    auto it = m_devices.find(deviceId);
    if (it != m_devices.end())
        it->platform = platform;
}

// Fills a state in which the main lists have something to show: one friend with a remark and a
// tag, one unused tag and one request waiting for an answer. The users come first because the rest
// needs their ids.
QStringList DemoState::seedDemo()
{
    const qint64 demo =
        addUser(QStringLiteral("demo"), QStringLiteral("demo1234"), QStringLiteral("演示用户"),
                QStringLiteral("demo@example.com"), QStringLiteral("13800000001"));
    const qint64 alice = addUser(QStringLiteral("alice"), QStringLiteral("alice1234"),
                                 QStringLiteral("Alice"), QStringLiteral("alice@example.com"));
    const qint64 bob = addUser(QStringLiteral("bob"), QStringLiteral("bob12345"), QStringLiteral("Bob"));
    makeFriends(demo, alice);
    const qint64 family = addTag(demo, QStringLiteral("家人"));
    addTag(demo, QStringLiteral("同事"));
    m_users[demo].friendTags.insert(alice, {family});
    m_users[demo].remarks.insert(alice, QStringLiteral("小爱"));
    addFriendRequest(bob, demo);
    // Lines for a person to read. They repeat the accounts above by hand, so a change there has to
    // be made here too.
    return {QStringLiteral("demo account: demo / demo1234"),
            QStringLiteral("friend account: alice / alice1234 (friend of demo)"),
            QStringLiteral("other account: bob / bob12345 (has asked demo to be friends)"),
            QStringLiteral("verification code for every registration: %1").arg(m_verifyCode)};
}

// Null for an unknown id. The pointer leads into the container, so do not keep it across a change
// to m_users.
const DemoState::User* DemoState::user(qint64 id) const
{
    auto it = m_users.constFind(id);
    return it == m_users.constEnd() ? nullptr : &it.value();
}

// Matches the exact username only, case included; findAccount() is the one that also takes an
// e-mail address or a phone number.
const DemoState::User* DemoState::userByName(const QString& username) const
{
    for (const User& u : m_users) {
        if (u.username == username)
            return &u;
    }
    return nullptr;
}

// Null for an unknown device. As with user(), the pointer should not be kept across a change to
// the container.
const DemoState::Device* DemoState::device(const QString& deviceId) const
{
    auto it = m_devices.constFind(deviceId);
    return it == m_devices.constEnd() ? nullptr : &it.value();
}

// Combines the last-seen stamp with the server's waiting polls. The stamp is tested first, so a
// device that offline() has set to 0 is offline at once, even while a poll of it is still waiting.
bool DemoState::isOnline(const QString& deviceId) const
{
    const Device* d = device(deviceId);
    if (!d || d->lastSeenMs <= 0)
        return false;
    // A poll stamps the device when it arrives and may then wait longer than the window, so a
    // waiting poll counts as online by itself.
    return m_server->waitingPolls(deviceId) > 0 || now() - d->lastSeenMs < m_onlineWindowMs;
}

// Walks the users and tests each pair, so an id in m_friendPairs without an account does not turn
// up in the result.
QList<qint64> DemoState::friendsOf(qint64 userId) const
{
    QList<qint64> out;
    for (const User& u : m_users) {
        if (u.id != userId && m_friendPairs.contains(pairKey(userId, u.id)))
            out.append(u.id);
    }
    return out;
}

// Only known devices are stamped, so late traffic cannot bring back a deleted record.
void DemoState::touchDevice(const QString& deviceId)
{
    auto it = m_devices.find(deviceId);
    if (it != m_devices.end())
        it->lastSeenMs = now();
}

// An unknown token gives an empty string, from a default Session.
QString DemoState::deviceForToken(const QString& token) const
{
    return m_sessions.value(token).deviceId;
}

// Text that is not a whole number gives 0, so callers need just one lookup and no separate parse
// check.
qint64 DemoState::idFromSegment(const QString& seg)
{
    bool ok = false;
    const qint64 id = seg.toLongLong(&ok);
    return ok ? id : 0;
}

// Sees a request before its route does, so an answer that reports online state already counts the
// request itself.
void DemoState::onRequestSeen(const Req& request)
{
    // Polls and heartbeats are what keep a device online; the offline notice is handled by
    // its route after this.
    const QByteArray p = request.rawPath;
    // The paths are compared in full. Other requests, such as fetching the friend list, do not
    // keep a device online.
    if (p != "/api/signal/poll" && p != "/api/devices/heartbeat" && p != "/api/devices/endpoint-profile")
        return;
    // An unknown token is passed over silently; refusing the request is left to authed().
    auto it = m_sessions.constFind(request.bearerToken());
    if (it != m_sessions.constEnd())
        touchDevice(it->deviceId);
}

// --- routing -----------------------------------------------------------------------------

void DemoState::route(const QByteArray& method, const QString& pattern, std::function<Resp(const Req&)> fn)
{
    // The server keeps the handlers and may outlive this object. They capture a plain this, so the
    // guard has to be tested before fn runs; afterwards the answer is 503.
    QPointer<DemoState> self(this);
    m_server->onSync(method, pattern, [self, fn = std::move(fn)](const Req& r) {
        return self ? fn(r) : HttpResponse::error(503, QStringLiteral("gone"), 503);
    });
}

// Adds the login check in front of a handler. It is made on each request, so disabling a user also
// stops sessions that are already open. Handlers can rely on s.userId naming an existing account,
// which makes m_users[s.userId] a plain lookup.
void DemoState::authed(const QByteArray& method, const QString& pattern,
                       std::function<Resp(const Req&, const Session&)> fn)
{
    route(method, pattern, [this, fn = std::move(fn)](const Req& r) {
        auto it = m_sessions.constFind(r.bearerToken());
        if (it == m_sessions.constEnd())
            return HttpResponse::error(401, QStringLiteral("unauthorized"), 401);
        const User* u = user(it->userId);
        if (!u)
            return HttpResponse::error(401, QStringLiteral("unauthorized"), 401);
        if (u->disabled)
            return HttpResponse::error(403, QStringLiteral("user disabled"), 403);
        // The handler gets a reference into m_sessions, so it must not use the session after
        // erasing it.
        return fn(r, *it);
    });
}

void DemoState::installRoutes()
{
    // These routes use route() and not authed(), because a client calls them before it has a
    // token.
    route("POST", QStringLiteral("/api/auth/send-code"), [this](const Req& r) { return sendCode(r, false); });
    route("POST", QStringLiteral("/api/auth/send-sms-code"),
          [this](const Req& r) { return sendCode(r, true); });
    route("POST", QStringLiteral("/api/auth/register"), [this](const Req& r) { return registerUser(r); });
    route("POST", QStringLiteral("/api/auth/login"), [this](const Req& r) { return login(r); });

    route("GET", QStringLiteral("/api/public/app-version"), [this](const Req&) {
        return HttpResponse::ok(QJsonObject{{QStringLiteral("version"), m_latestVersion},
                                            {QStringLiteral("url"), m_latestUrl},
                                            {QStringLiteral("notes"), m_latestNotes}});
    });
    // The path is copied into the lambda, since the iterator is gone when a request arrives. The
    // body is looked up at that time, so setPage() can still change it.
    for (auto it = m_pages.constBegin(); it != m_pages.constEnd(); ++it) {
        const QString path = it.key();
        route("GET", path, [this, path](const Req&) { return html(m_pages.value(path)); });
    }
    // Serves both avatar paths from one table, keyed by the last segment. An unknown name and an
    // empty image both give 404.
    auto serveAvatar = [this](const Req& r) {
        const QStringList seg = r.pathSegments();
        const QString name = seg.value(seg.size() - 1);
        const QByteArray bytes = m_avatars.value(name);
        if (bytes.isEmpty())
            return HttpResponse::error(404, QStringLiteral("not found"), 404);
        return HttpResponse::raw(200, bytes, QByteArrayLiteral("image/png"));
    };
    route("GET", QStringLiteral("/api/public/avatars/*"), serveAvatar);
    route("GET", QStringLiteral("/uploads/avatars/*"), serveAvatar);

    authed("GET", QStringLiteral("/api/user/me"), [this](const Req&, const Session& s) { return me(s); });
    // A name of blanks only is trimmed to nothing and refused, so an account keeps a nickname that
    // can be seen.
    authed("PUT", QStringLiteral("/api/user/profile"), [this](const Req& r, const Session& s) {
        const QString nick = str(r.jsonBody(), "nickname").trimmed();
        if (nick.isEmpty())
            return fail(QStringLiteral("nickname required"));
        m_users[s.userId].nickname = nick;
        return HttpResponse::ok();
    });
    authed("POST", QStringLiteral("/api/user/avatar"),
           [this](const Req& r, const Session& s) { return avatar(r, s); });
    authed("POST", QStringLiteral("/api/user/phone/send-code"),
           [this](const Req& r, const Session&) { return sendCode(r, true); });
    authed("POST", QStringLiteral("/api/user/phone/bind"), [this](const Req& r, const Session& s) {
        const QJsonObject b = r.jsonBody();
        const QString phone = str(b, "phone").trimmed();
        if (!validPhone(phone))
            return fail(QStringLiteral("invalid phone"));
        Resp failure;
        // A matching code is used up here, even when the number then turns out to belong to
        // someone else.
        if (!codeMatches(phone, str(b, "code").trimmed(), &failure))
            return failure;
        for (const User& u : m_users) {
            // The caller's own account is left out, so binding the same number again succeeds.
            if (u.id != s.userId && u.phone == phone)
                return fail(QStringLiteral("phone already exists"));
        }
        m_users[s.userId].phone = phone;
        return HttpResponse::ok();
    });
    authed("GET", QStringLiteral("/api/feedback/quota"), [this](const Req&, const Session& s) {
        return HttpResponse::ok(
            QJsonObject{{QStringLiteral("remaining"), m_users.value(s.userId).feedbackLeft}});
    });
    authed("POST", QStringLiteral("/api/feedback"), [this](const Req& r, const Session& s) {
        User& u = m_users[s.userId];
        // Checked before the quota, so an empty message costs nothing.
        if (str(r.jsonBody(), "content").trimmed().isEmpty())
            return fail(QStringLiteral("content required"));
        if (u.feedbackLeft <= 0)
            return fail(QStringLiteral("feedback limit reached"));
        --u.feedbackLeft;
        log(QStringLiteral("feedback from %1: %2").arg(u.username, str(r.jsonBody(), "content")));
        return HttpResponse::ok(QJsonObject{{QStringLiteral("remaining"), u.feedbackLeft}});
    });

    authed("GET", QStringLiteral("/api/devices"),
           [this](const Req&, const Session& s) { return devices(s); });
    authed("DELETE", QStringLiteral("/api/devices/*"),
           [this](const Req& r, const Session& s) { return deleteDevice(r, s); });
    authed("PUT", QStringLiteral("/api/devices/*/visibility"),
           [this](const Req& r, const Session& s) { return visibility(r, s); });
    authed("POST", QStringLiteral("/api/devices/offline"),
           [this](const Req&, const Session& s) { return offline(s); });
    // With a relay, no heartbeat route is registered here. Without one this reply is enough,
    // because onRequestSeen() has already stamped the device.
    if (!m_relay) {
        authed("POST", QStringLiteral("/api/devices/heartbeat"), [](const Req&, const Session&) {
            return HttpResponse::ok(QJsonObject{{QStringLiteral("reconnect"), false}});
        });
    }
    authed("POST", QStringLiteral("/api/devices/endpoint-profile"),
           [this](const Req& r, const Session& s) { return endpointProfile(r, s); });

    authed("GET", QStringLiteral("/api/friends"),
           [this](const Req&, const Session& s) { return friends(s); });
    authed("GET", QStringLiteral("/api/friends/incoming"),
           [this](const Req&, const Session& s) { return incoming(s); });
    authed("POST", QStringLiteral("/api/friends/request"),
           [this](const Req& r, const Session& s) { return requestFriend(r, s); });
    authed("POST", QStringLiteral("/api/friends/confirm"),
           [this](const Req& r, const Session& s) { return confirmFriend(r, s); });
    authed("GET", QStringLiteral("/api/friends/*/devices"),
           [this](const Req& r, const Session& s) { return friendDevices(r, s); });
    authed("DELETE", QStringLiteral("/api/friends/*"), [this](const Req& r, const Session& s) {
        // Segments count from 0: in /api/friends/7, "api" is 0, "friends" is 1 and the id is 2.
        const qint64 other = idFromSegment(r.pathSegments().value(2));
        // remove() tells whether the pair was there, so the test and the removal are one step.
        if (!m_friendPairs.remove(pairKey(s.userId, other)))
            return fail(QStringLiteral("not friends"));
        m_users[s.userId].remarks.remove(other);
        m_users[s.userId].friendTags.remove(other);
        // Remarks and tags go on both sides, so a later friendship starts blank. The check keeps
        // operator[] from creating an account for an unknown id.
        if (m_users.contains(other)) {
            m_users[other].remarks.remove(s.userId);
            m_users[other].friendTags.remove(s.userId);
        }
        return HttpResponse::ok();
    });
    authed("PUT", QStringLiteral("/api/friends/*/remark"), [this](const Req& r, const Session& s) {
        const qint64 other = idFromSegment(r.pathSegments().value(2));
        if (!m_friendPairs.contains(pairKey(s.userId, other)))
            return fail(QStringLiteral("not friends"));
        const QString remark = str(r.jsonBody(), "remark").trimmed();
        // The limit applies after trimming and counts UTF-16 units: 64 are accepted, 65 refused.
        // An empty remark is valid and clears the old one.
        if (remark.size() > 64)
            return fail(QStringLiteral("remark too long"));
        if (remark.isEmpty())
            m_users[s.userId].remarks.remove(other);
        else
            m_users[s.userId].remarks.insert(other, remark);
        return HttpResponse::ok();
    });
    authed("GET", QStringLiteral("/api/friends/tags"), [this](const Req&, const Session& s) {
        QJsonArray out;
        for (const Tag& t : m_tags) {
            if (t.ownerId == s.userId)
                out.append(QJsonObject{{QStringLiteral("id"), t.id}, {QStringLiteral("name"), t.name}});
        }
        return HttpResponse::ok(out);
    });
    authed("POST", QStringLiteral("/api/friends/tags"), [this](const Req& r, const Session& s) {
        const QString name = str(r.jsonBody(), "name").trimmed();
        if (name.isEmpty())
            return fail(QStringLiteral("tag name required"));
        for (const Tag& t : m_tags) {
            // Names need to be unique per owner only, and the comparison is exact: "Work" and
            // "work" can both exist.
            if (t.ownerId == s.userId && t.name == name)
                return fail(QStringLiteral("tag already exists"));
        }
        const qint64 id = addTag(s.userId, name);
        return HttpResponse::ok(QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("name"), name}});
    });
    authed("DELETE", QStringLiteral("/api/friends/tags/*"), [this](const Req& r, const Session& s) {
        // The path has one segment more than the friend routes, so the id is at index 3.
        const qint64 id = idFromSegment(r.pathSegments().value(3));
        auto it = m_tags.find(id);
        // A tag of another user gets the same answer as one that does not exist.
        if (it == m_tags.end() || it->ownerId != s.userId)
            return fail(QStringLiteral("tag not found"));
        m_tags.erase(it);
        // Takes the id out of the caller's lists for each friend. assignTags() accepts only the
        // caller's own tags, so the lists of other users are not searched.
        for (QList<qint64>& ids : m_users[s.userId].friendTags)
            ids.removeAll(id);
        return HttpResponse::ok();
    });
    authed("PUT", QStringLiteral("/api/friends/tags/assign"),
           [this](const Req& r, const Session& s) { return assignTags(r, s); });
}

// --- accounts ----------------------------------------------------------------------------

DemoState::User* DemoState::findAccount(const QString& account)
{
    // Finds an account by username, e-mail address or phone number. The address is compared
    // without regard to case, the other two exactly. Empty addresses and numbers are skipped, as
    // many accounts lack one of them.
    if (account.isEmpty())
        return nullptr;
    for (User& u : m_users) {
        if (u.username == account ||
            (!u.email.isEmpty() && u.email.compare(account, Qt::CaseInsensitive) == 0) ||
            (!u.phone.isEmpty() && u.phone == account))
            return &u;
    }
    return nullptr;
}

// Checks a code and uses it up on success. failure is written only when the result is false. A
// wrong code leaves the stored one in place, so the user can try again; an expired one is erased
// and has to be requested anew.
bool DemoState::codeMatches(const QString& target, const QString& code, Resp* failure)
{
    auto it = m_codes.find(target);
    if (it == m_codes.end() || code.isEmpty() || it->code != code) {
        *failure = fail(QStringLiteral("invalid verification code"));
        return false;
    }
    // The last millisecond still counts: a code sent at 1000 expires at 601000 and is refused from
    // 601001 on.
    if (now() > it->expiresMs) {
        m_codes.erase(it);
        *failure = fail(QStringLiteral("verification code expired"));
        return false;
    }
    m_codes.erase(it);
    return true;
}

DemoState::Resp DemoState::sendCode(const Req& r, bool sms)
{
    const QJsonObject b = r.jsonBody();
    const QString target = str(b, sms ? "phone" : "email").trimmed();
    if (sms && !validPhone(target))
        return fail(QStringLiteral("invalid phone"));
    if (!sms && !validEmail(target))
        return fail(QStringLiteral("invalid email"));
    // A new code replaces the earlier one for the same target and restarts its ten minutes. The
    // trimmed text is the key, so the later request must spell an e-mail address the same way,
    // capitals included.
    m_codes.insert(target, Code{m_verifyCode, now() + kCodeLifeMs});
    // Nothing is sent by mail or SMS; the log line is where the code appears.
    log(QStringLiteral("verification code for %1: %2").arg(target, m_verifyCode));
    return HttpResponse::ok();
}

// Runs the checks that can fail first and the code last, because a matching code is erased: a
// username that is taken does not cost the user a code.
DemoState::Resp DemoState::registerUser(const Req& r)
{
    const QJsonObject b = r.jsonBody();
    const QString username = str(b, "username").trimmed();
    const QString password = str(b, "password");
    const QString email = str(b, "email").trimmed();
    const QString phone = str(b, "phone").trimmed();
    if (username.size() < 3)
        return fail(QStringLiteral("username too short"));
    if (password.size() < 6)
        return fail(QStringLiteral("password too short"));
    if (email.isEmpty() && phone.isEmpty())
        return fail(QStringLiteral("email or phone required"));
    if (!phone.isEmpty() && !validPhone(phone))
        return fail(QStringLiteral("invalid phone"));
    if (!email.isEmpty() && !validEmail(email))
        return fail(QStringLiteral("invalid email"));
    // One pass compares the three fields. Empty addresses and numbers are skipped, or two accounts
    // without a phone would collide.
    for (const User& u : m_users) {
        if (u.username == username)
            return fail(QStringLiteral("username already exists"));
        if (!email.isEmpty() && u.email.compare(email, Qt::CaseInsensitive) == 0)
            return fail(QStringLiteral("email already exists"));
        if (!phone.isEmpty() && u.phone == phone)
            return fail(QStringLiteral("phone already exists"));
    }
    Resp failure;
    // With both given, the code must be the one sent to the phone; the e-mail address is used only
    // when there is no phone.
    if (!codeMatches(phone.isEmpty() ? email : phone, str(b, "code").trimmed(), &failure))
        return failure;
    const qint64 id = addUser(username, password, str(b, "nickname").trimmed(), email, phone);
    log(QStringLiteral("registered %1 (user %2)").arg(username).arg(id));
    return HttpResponse::ok(QJsonObject{{QStringLiteral("userId"), id}});
}

// Checks the account, then the owner of the device, and only then issues a token. The answer also
// carries the UDP probe targets the client is to use.
DemoState::Resp DemoState::login(const Req& r)
{
    const QJsonObject b = r.jsonBody();
    User* u = findAccount(str(b, "username").trimmed());
    // An unknown account and a wrong password get the same answer.
    if (!u || u->password != str(b, "password"))
        return HttpResponse::error(401, QStringLiteral("invalid username or password"), 401);
    if (u->disabled)
        return fail(QStringLiteral("user disabled"), 403);
    QString deviceId = str(b, "deviceId").trimmed();
    // A client without a device id gets a random one, returned in the answer together with the
    // token.
    if (deviceId.isEmpty())
        deviceId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const Device* existing = device(deviceId);
    // Must come before issueToken(), which would overwrite the owner. The same user may log in on
    // the device again.
    if (existing && existing->userId != u->id)
        return fail(QStringLiteral("device_id already bound"), 409);

    const QString token = issueToken(u->id, deviceId, str(b, "deviceName").trimmed());
    // issueToken() has created the record if it was missing, so this finds it. An empty platform
    // keeps the earlier value.
    Device& d = m_devices[deviceId];
    const QString platform = str(b, "platform").trimmed();
    if (!platform.isEmpty())
        d.platform = platform;
    log(QStringLiteral("login %1 on device %2 (%3)").arg(u->username, deviceId, d.deviceName));
    QJsonObject data{{QStringLiteral("token"), token},
                     {QStringLiteral("deviceId"), deviceId},
                     {QStringLiteral("userId"), u->id},
                     {QStringLiteral("username"), u->username},
                     {QStringLiteral("nickname"), u->nickname}};
    // Explicit targets win; otherwise the server's own probe ports, when it has any.
    const QJsonObject ports = m_server->probeTargets();
    // Both choices test m_mainUdp, so the main address and the assist nodes come from the same
    // source and are never mixed.
    const QJsonObject mainUdp =
        m_mainUdp.isEmpty() ? ports.value(QStringLiteral("mainUdp")).toObject() : m_mainUdp;
    const QJsonArray assists =
        m_mainUdp.isEmpty() ? ports.value(QStringLiteral("assistNodes")).toArray() : m_assistNodes;
    // mainUdp is left out when there is none, while assistNodes is there in either case, if need
    // be as an empty array.
    if (!mainUdp.isEmpty())
        data.insert(QStringLiteral("mainUdp"), mainUdp);
    data.insert(QStringLiteral("assistNodes"), assists);
    return HttpResponse::ok(data);
}

DemoState::Resp DemoState::me(const Session& s)
{
    const User& u = m_users[s.userId];
    return HttpResponse::ok(QJsonObject{{QStringLiteral("userId"), u.id},
                                        {QStringLiteral("username"), u.username},
                                        {QStringLiteral("nickname"), u.nickname},
                                        {QStringLiteral("email"), u.email},
                                        {QStringLiteral("phone"), u.phone},
                                        {QStringLiteral("avatarUrl"), u.avatarUrl}});
}

// Takes the first part named "file" that has content and ignores the rest.
DemoState::Resp DemoState::avatar(const Req& r, const Session& s)
{
    for (const MultipartPart& p : r.parts) {
        if (p.name != "file" || p.body.isEmpty())
            continue;
        // The time in the name gives a new upload a new URL: user 7 at millisecond 1000 gets
        // u7-1000.img. Earlier images stay in the table under their own names.
        const QString name =
            QStringLiteral("u%1-%2.img").arg(s.userId).arg(QDateTime::currentMSecsSinceEpoch());
        m_avatars.insert(name, p.body);
        User& u = m_users[s.userId];
        u.avatarUrl = QStringLiteral("/uploads/avatars/") + name;
        return HttpResponse::ok(QJsonObject{{QStringLiteral("avatarUrl"), u.avatarUrl}});
    }
    return fail(QStringLiteral("file required"));
}

// --- devices -----------------------------------------------------------------------------

QJsonObject DemoState::deviceRecord(const Device& d, bool withSelf, const QString& callerDevice) const
{
    // The online value is worked out at the time of the call, so a record is a snapshot.
    QJsonObject o{{QStringLiteral("deviceId"), d.deviceId},
                  {QStringLiteral("deviceName"), d.deviceName},
                  {QStringLiteral("platform"), d.platform},
                  {QStringLiteral("holeStatus"), d.holeStatus},
                  {QStringLiteral("online"), isOnline(d.deviceId)}};
    // Only the user's own list carries this key; in a friend's list it is absent rather than
    // false.
    if (withSelf)
        o.insert(QStringLiteral("self"), d.deviceId == callerDevice);
    return o;
}

// Lists the caller's devices, including those hidden from friends and those that are offline.
DemoState::Resp DemoState::devices(const Session& s)
{
    QJsonArray out;
    for (const Device& d : m_devices) {
        if (d.userId == s.userId)
            out.append(deviceRecord(d, true, s.deviceId));
    }
    return HttpResponse::ok(out);
}

DemoState::Resp DemoState::deleteDevice(const Req& r, const Session& s)
{
    const QString id = r.pathSegments().value(2);
    auto it = m_devices.find(id);
    // Someone else's device is reported as not found, the same as an unknown id.
    if (it == m_devices.end() || it->userId != s.userId)
        return fail(QStringLiteral("device not found"), 404);
    // The calling device is refused even if it does not count as online. That also keeps the
    // caller's session, which s refers to, out of the loop below.
    if (id == s.deviceId || isOnline(id))
        return fail(QStringLiteral("device is online"));
    m_devices.erase(it);
    // The tokens of the device go with it, so it has to log in again. erase() returns the next
    // entry, which is why the step forward happens only in the other branch.
    for (auto t = m_sessions.begin(); t != m_sessions.end();) {
        if (t->deviceId == id)
            t = m_sessions.erase(t);
        else
            ++t;
    }
    return HttpResponse::ok();
}

DemoState::Resp DemoState::visibility(const Req& r, const Session& s)
{
    const QString id = r.pathSegments().value(2);
    auto it = m_devices.find(id);
    if (it == m_devices.end() || it->userId != s.userId)
        return fail(QStringLiteral("device not found"), 404);
    // A missing value or one that is not a boolean counts as visible. The flag affects only what
    // friendDevices() lists.
    it->friendVisible = r.jsonBody().value(QStringLiteral("friendVisible")).toBool(true);
    return HttpResponse::ok();
}

// Sets the last-seen time to 0, which isOnline() reads as offline at once. The session stays
// valid, so the next poll or heartbeat brings the device back.
DemoState::Resp DemoState::offline(const Session& s)
{
    auto it = m_devices.find(s.deviceId);
    if (it != m_devices.end())
        it->lastSeenMs = 0;
    log(QStringLiteral("device %1 went offline").arg(s.deviceId));
    return HttpResponse::ok();
}

DemoState::Resp DemoState::endpointProfile(const Req& r, const Session& s)
{
    Device& d = m_devices[s.deviceId];
    // The new profile replaces the old one as a whole. A copy goes into the server's own state
    // under the same device id.
    d.endpointProfile = r.jsonBody();
    m_server->state().endpointProfiles.insert(s.deviceId, d.endpointProfile);
    const QString hole = str(d.endpointProfile, "holeStatus");
    // A profile without this value keeps the status known from an earlier one.
    if (!hole.isEmpty())
        d.holeStatus = hole;
    d.lastSeenMs = now();
    return HttpResponse::ok(QJsonObject{{QStringLiteral("accepted"), true}});
}

// --- friends -----------------------------------------------------------------------------

QJsonObject DemoState::friendRecord(const User& owner, const User& other) const
{
    // The record is seen from the owner's side: remark and tags are the owner's, the other fields
    // come from the other user. The two arrays run in parallel, so an id without a tag is left out
    // of both: with ids 3 and 9 and only tag 3 existing, each array has one entry.
    QJsonArray tagIds;
    QJsonArray tagNames;
    for (qint64 id : owner.friendTags.value(other.id)) {
        auto t = m_tags.constFind(id);
        if (t == m_tags.constEnd())
            continue;
        tagIds.append(id);
        tagNames.append(t->name);
    }
    return QJsonObject{{QStringLiteral("userId"), other.id},
                       {QStringLiteral("username"), other.username},
                       {QStringLiteral("nickname"), other.nickname},
                       {QStringLiteral("remark"), owner.remarks.value(other.id)},
                       {QStringLiteral("tagIds"), tagIds},
                       {QStringLiteral("tagNames"), tagNames},
                       {QStringLiteral("avatarUrl"), other.avatarUrl}};
}

DemoState::Resp DemoState::friends(const Session& s)
{
    QJsonArray out;
    const User& me = m_users[s.userId];
    // friendsOf() takes its ids from m_users, so this lookup finds an account and adds none.
    for (qint64 id : friendsOf(s.userId))
        out.append(friendRecord(me, m_users[id]));
    return HttpResponse::ok(out);
}

DemoState::Resp DemoState::incoming(const Session& s)
{
    QJsonArray out;
    for (const FriendRequest& fr : m_requests) {
        if (fr.toUser != s.userId)
            continue;
        // A request whose sender has no account is left out, as there would be nothing to show.
        const User* from = user(fr.fromUser);
        if (!from)
            continue;
        QJsonObject o = friendRecord(m_users[s.userId], *from);
        // The request's id, under another name: confirmFriend() expects it back as requestId.
        o.insert(QStringLiteral("friendshipId"), fr.id);
        out.append(o);
    }
    return HttpResponse::ok(out);
}

// Accepts what findAccount() accepts: username, e-mail address or phone number. Creates a request
// only when the two are not friends and none is pending between them.
DemoState::Resp DemoState::requestFriend(const Req& r, const Session& s)
{
    User* other = findAccount(str(r.jsonBody(), "account").trimmed());
    if (!other)
        return fail(QStringLiteral("user not found"), 404);
    if (other->id == s.userId)
        return fail(QStringLiteral("cannot add yourself"));
    if (m_friendPairs.contains(pairKey(s.userId, other->id)))
        return fail(QStringLiteral("already friends"));
    // Looks in both directions. If the other user has already asked, the caller is told to confirm
    // that request, so two opposite ones do not arise by this route.
    for (const FriendRequest& fr : m_requests) {
        if (fr.fromUser == s.userId && fr.toUser == other->id)
            return fail(QStringLiteral("friend request already exists"));
        if (fr.fromUser == other->id && fr.toUser == s.userId)
            return fail(QStringLiteral("the user has asked you already, please confirm the request"));
    }
    const qint64 id = addFriendRequest(s.userId, other->id);
    return HttpResponse::ok(QJsonObject{{QStringLiteral("friendshipId"), id}});
}

DemoState::Resp DemoState::confirmFriend(const Req& r, const Session& s)
{
    const QJsonObject b = r.jsonBody();
    auto it = m_requests.find(int64(b.value(QStringLiteral("requestId"))));
    // Only the user who was asked can answer; for the sender the request counts as not found.
    if (it == m_requests.end() || it->toUser != s.userId)
        return fail(QStringLiteral("request not found"), 404);
    // A missing accept counts as a refusal. The request is erased either way, after its ids have
    // been read, so a refused user can ask again.
    if (b.value(QStringLiteral("accept")).toBool())
        makeFriends(it->fromUser, it->toUser);
    m_requests.erase(it);
    return HttpResponse::ok();
}

// For friends only, and without the devices their owner has hidden. No caller device is passed,
// because these records have no self key.
DemoState::Resp DemoState::friendDevices(const Req& r, const Session& s)
{
    const qint64 other = idFromSegment(r.pathSegments().value(2));
    if (!m_friendPairs.contains(pairKey(s.userId, other)))
        return fail(QStringLiteral("not friends"), 403);
    QJsonArray out;
    for (const Device& d : m_devices) {
        if (d.userId == other && d.friendVisible)
            out.append(deviceRecord(d, false, QString()));
    }
    return HttpResponse::ok(out);
}

// Checks the whole list before storing it, so one unknown or foreign tag leaves the old assignment
// as it was. An empty list takes the friend out of all tags.
DemoState::Resp DemoState::assignTags(const Req& r, const Session& s)
{
    const QJsonObject b = r.jsonBody();
    const qint64 other = int64(b.value(QStringLiteral("friendUserId")));
    if (!m_friendPairs.contains(pairKey(s.userId, other)))
        return fail(QStringLiteral("not friends"));
    QList<qint64> ids;
    for (const QJsonValue& v : b.value(QStringLiteral("tagIds")).toArray()) {
        const qint64 id = int64(v);
        auto t = m_tags.constFind(id);
        if (t == m_tags.constEnd() || t->ownerId != s.userId)
            return fail(QStringLiteral("tag not found"));
        // Drops repeats and keeps the order: 4, 2, 4 becomes 4, 2.
        if (!ids.contains(id))
            ids.append(id);
    }
    m_users[s.userId].friendTags.insert(other, ids);
    return HttpResponse::ok();
}

} // namespace fake
