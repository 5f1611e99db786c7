#pragma once

#include "fakeserver/HttpMessage.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <functional>

namespace fake {

class FakeServer;
class HoleRelay;

// The stateful side of the fake server: accounts with registration and login, the devices
// of each account and whether they are online, friends, friend requests, tags, profiles,
// the version record and the legal pages, all kept in memory. It registers ordinary routes
// on a FakeServer, so a test can still script any single path over it.
//
// A device counts as online while its client shows signs of life: a signal poll held open,
// or a poll, REST or UDP heartbeat (DEVICE_HB on a probe port that existed when this state
// was made) or endpoint report within the last onlineWindowMs. An offline notice ends that
// at once.
//
// Everything runs on the server's thread.
class DemoState : public QObject
{
    Q_OBJECT
public:
    struct Device
    {
        QString deviceId;
        qint64 userId = 0;
        QString deviceName;
        QString platform = QStringLiteral("desktop");
        QString holeStatus;
        bool friendVisible = true;
        QJsonObject endpointProfile; // the last report, as sent
        qint64 lastSeenMs = 0;       // 0: never, or offline since the last notice
    };

    struct User
    {
        qint64 id = 0;
        QString username;
        QString password;
        QString nickname;
        QString email;
        QString phone;
        QString avatarUrl;
        bool disabled = false;
        int feedbackLeft = 3; // per day, as the client tells its users
        QMap<qint64, QString> remarks;          // friend -> remark
        QMap<qint64, QList<qint64>> friendTags; // friend -> tag IDs
    };

    struct Tag
    {
        qint64 id = 0;
        qint64 ownerId = 0;
        QString name;
    };

    struct FriendRequest
    {
        qint64 id = 0;
        qint64 fromUser = 0;
        qint64 toUser = 0;
    };

    struct Session
    {
        qint64 userId = 0;
        QString deviceId;
    };

    // Monotonic milliseconds; replaceable so tests can age a device without waiting.
    using Clock = std::function<qint64()>;

    // With a HoleRelay on the same server, signed-in devices are registered with it (so its
    // offers name their users) and it answers the REST heartbeat; without one, the heartbeat
    // is answered here.
    explicit DemoState(FakeServer* server, HoleRelay* relay = nullptr, QObject* parent = nullptr);
    ~DemoState() override;

    // --- set-up ---
    // The verification code every code request hands out (and prints).
    void setVerifyCode(const QString& code) { m_verifyCode = code; }
    QString verifyCode() const { return m_verifyCode; }
    void setOnlineWindowMs(int ms) { m_onlineWindowMs = ms; }
    void setClock(Clock clock);
    // The login reply's probe targets ("mainUdp" object and "assistNodes" array); without
    // them the reply names the server's own probe ports (FakeServer::probeTargets).
    void setProbeTargets(const QJsonObject& mainUdp, const QJsonArray& assistNodes);
    // The version record; by default the running client's own version, so no update.
    void setLatestVersion(const QString& version, const QString& url, const QString& notes = QString());
    // Replaces a legal page ("/agreement.html", "/privacy.html") or adds another page.
    void setPage(const QString& path, const QByteArray& html);
    // Where messages for the operator go (stdout in the executable); nothing by default.
    void setLog(std::function<void(const QString&)> log) { m_log = std::move(log); }

    qint64 addUser(const QString& username, const QString& password, const QString& nickname = QString(),
                   const QString& email = QString(), const QString& phone = QString());
    // Signs a device in without the REST round trip and returns its token (for tests that
    // start from a stored session).
    QString issueToken(qint64 userId, const QString& deviceId, const QString& deviceName);
    void makeFriends(qint64 a, qint64 b);
    qint64 addFriendRequest(qint64 fromUser, qint64 toUser);
    qint64 addTag(qint64 ownerId, const QString& name);
    // What `owner` has set on a friend: the remark and the tags (IDs of owner's tags).
    void setRemark(qint64 owner, qint64 friendId, const QString& remark);
    void setFriendTags(qint64 owner, qint64 friendId, const QList<qint64>& tagIds);
    // An avatar image served under "/api/public/avatars/<name>" (and the old
    // "/uploads/avatars/<name>"), named by the user's records as "/uploads/avatars/<name>".
    void setAvatar(qint64 userId, const QString& name, const QByteArray& bytes);
    // A device's platform as its records report it ("server", "mobile", ...).
    void setDevicePlatform(const QString& deviceId, const QString& platform);
    // The demo world: "demo" / "demo1234", a friend "alice" / "alice1234" with one tag, and
    // a pending request from "bob" / "bob12345". Returns lines describing it.
    QStringList seedDemo();

    // --- inspection ---
    const User* user(qint64 id) const;
    const User* userByName(const QString& username) const;
    const Device* device(const QString& deviceId) const;
    bool isOnline(const QString& deviceId) const;
    QList<qint64> friendsOf(qint64 userId) const;
    QList<FriendRequest> pendingRequests() const { return m_requests.values(); }
    bool hasSession(const QString& token) const { return m_sessions.contains(token); }

    // Marks a device alive now (the UDP device heartbeat hooks in here).
    void touchDevice(const QString& deviceId);
    // The device a bearer token belongs to, empty when the token is unknown.
    QString deviceForToken(const QString& token) const;

private:
    using Req = HttpRequest;
    using Resp = HttpResponse;

    void installRoutes();
    void route(const QByteArray& method, const QString& pattern, std::function<Resp(const Req&)> fn);
    // Wraps a handler that needs a signed-in caller.
    void authed(const QByteArray& method, const QString& pattern,
                std::function<Resp(const Req&, const Session&)> fn);
    void onRequestSeen(const Req& request);

    Resp sendCode(const Req& r, bool sms);
    Resp registerUser(const Req& r);
    Resp login(const Req& r);
    Resp devices(const Session& s);
    Resp deleteDevice(const Req& r, const Session& s);
    Resp visibility(const Req& r, const Session& s);
    Resp offline(const Session& s);
    Resp endpointProfile(const Req& r, const Session& s);
    Resp me(const Session& s);
    Resp avatar(const Req& r, const Session& s);
    Resp requestFriend(const Req& r, const Session& s);
    Resp confirmFriend(const Req& r, const Session& s);
    Resp friends(const Session& s);
    Resp incoming(const Session& s);
    Resp friendDevices(const Req& r, const Session& s);
    Resp assignTags(const Req& r, const Session& s);

    QJsonObject deviceRecord(const Device& d, bool withSelf, const QString& callerDevice) const;
    QJsonObject friendRecord(const User& owner, const User& other) const;
    User* findAccount(const QString& account);
    bool codeMatches(const QString& target, const QString& code, Resp* failure);
    qint64 now() const;
    void log(const QString& line) const;
    static qint64 idFromSegment(const QString& seg);

    FakeServer* m_server;
    QPointer<HoleRelay> m_relay;
    QMap<qint64, User> m_users;
    QMap<QString, Device> m_devices;
    QHash<QString, Session> m_sessions; // token -> session
    QSet<QString> m_friendPairs;        // "low:high"
    QMap<qint64, FriendRequest> m_requests;
    QMap<qint64, Tag> m_tags;
    struct Code
    {
        QString code;
        qint64 expiresMs = 0;
    };
    QHash<QString, Code> m_codes; // e-mail or phone -> code
    QHash<QString, QByteArray> m_pages;
    QHash<QString, QByteArray> m_avatars; // path -> bytes
    QJsonObject m_mainUdp;
    QJsonArray m_assistNodes;
    QString m_latestVersion = QStringLiteral("1.0.3");
    QString m_latestUrl = QStringLiteral("/download/VelotropDesktop");
    QString m_latestNotes;
    QString m_verifyCode = QStringLiteral("123456");
    int m_onlineWindowMs = 35000;
    qint64 m_nextUserId = 1001;
    qint64 m_nextRequestId = 5001;
    qint64 m_nextTagId = 9001;
    Clock m_clock;
    std::function<void(const QString&)> m_log;
};

} // namespace fake
