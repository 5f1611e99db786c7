/*
 * Runs the client's ApiClient against an in-process server and checks the replies and the state
 * behind them. init() starts a server with two probe ports, attaches a DemoState with two accounts
 * and hands it a clock the tests can move. client() gives a signed-in client, call() turns a
 * callback request into one that waits, and array() unpacks list replies. Time limits are tested
 * by advancing the clock, not by sleeping.
 */
#include "api/ApiClient.h"
#include "fakeserver/DemoState.h"
#include "fakeserver/FakeServer.h"
#include "fakeserver/ProbePort.h"
#include "support/CallbackProbe.h"
#include "support/TestEnv.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTest>
#include <QUdpSocket>

#include <memory>

// The fake server's stateful mode as the client sees it through its REST client: accounts,
// online state, friends and their requests, tags, and the login reply's probe targets.
class DemoServerTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<fake::FakeServer> server;
    // Built on a raw pointer to the server, so it must be destroyed first. Being declared after
    // the server ensures this, and cleanup() follows the same order.
    std::unique_ptr<fake::DemoState> demo;
    // The time in milliseconds that the demo state reads through the lambda set in init(). Adding
    // to it makes time pass on the server at once.
    qint64 nowMs = 1000;
    // User ids given out by addUser(), set anew for each test.
    qint64 alice = 0;
    qint64 bob = 0;

    // A signed-in client of the given account on the given device.
    std::unique_ptr<ApiClient> client(const QString& user, const QString& password, const QString& device)
    {
        // The device id is set before the login, which ties the device to the account. A refused
        // login or one that never answers gives a null pointer, and one test uses that as its
        // expected result.
        auto api = std::make_unique<ApiClient>();
        api->setBaseUrl(server->baseUrl());
        api->setDeviceId(device);
        CallbackProbe p;
        api->login(user, password, device + QStringLiteral("-name"), p.callback());
        if (!p.wait() || !p.ok())
            return nullptr;
        return api;
    }

    // Hands the probe's callback to the given function, waits for the answer and returns the
    // probe, so a request and the check of its result fit in one expression.
    template <typename Call> static CallbackProbe call(Call&& c)
    {
        CallbackProbe p;
        c(p.callback());
        p.wait();
        return p;
    }

    // List replies arrive as an object that holds the list under "_array". A reply without that
    // key gives an empty array.
    static QJsonArray array(const CallbackProbe& p)
    {
        return p.data().value(QStringLiteral("_array")).toArray();
    }

private Q_SLOTS:
    void initTestCase() { TestEnv::setClientIdentity(); }

    void init()
    {
        server = std::make_unique<fake::FakeServer>();
        QVERIFY(server->listen());
        // Two ports, so that the login reply can name a main target and also one assist node.
        QVERIFY(server->addProbePort());
        QVERIFY(server->addProbePort());
        demo = std::make_unique<fake::DemoState>(server.get());
        nowMs = 1000;
        demo->setClock([this] { return nowMs; });
        alice = demo->addUser(QStringLiteral("alice"), QStringLiteral("alice123"), QStringLiteral("Alice"),
                              QStringLiteral("alice@example.com"));
        // The phone number matters later: a friend request finds bob by it, and a registration
        // with it is refused as taken.
        bob = demo->addUser(QStringLiteral("bob"), QStringLiteral("bob12345"), QString(), QString(),
                            QStringLiteral("13900000000"));
    }

    void cleanup()
    {
        demo.reset();
        server.reset();
    }

    void loginReplyNamesTheProbePorts()
    {
        // Logs in directly instead of through client() because the reply itself is checked. The
        // e-mail address stands in for the user name, and no device id is set beforehand, so the
        // reply and the client must agree on one.
        auto a = std::make_unique<ApiClient>();
        a->setBaseUrl(server->baseUrl());
        CallbackProbe p;
        a->login(QStringLiteral("alice@example.com"), QStringLiteral("alice123"), QStringLiteral("pc"),
                 p.callback());
        QVERIFY(p.wait());
        QVERIFY(p.ok());
        const QJsonObject reply = p.data();
        QCOMPARE(reply.value(QStringLiteral("userId")).toInteger(), alice);
        QCOMPARE(reply.value(QStringLiteral("mainUdp")).toObject(),
                 server->probeTargets().value("mainUdp").toObject());
        QCOMPARE(reply.value(QStringLiteral("assistNodes")).toArray().size(), 1);
        QCOMPARE(reply.value(QStringLiteral("deviceId")).toString(), a->deviceId());

        // The same client tries again with a wrong password and must get a readable error.
        CallbackProbe bad = call([&](ApiCallback cb) { a->login("alice", "wrong", "pc", cb); });
        QVERIFY(!bad.ok());
        QVERIFY(bad.error().contains(QStringLiteral("invalid username or password")));
    }

    void unknownTokenIsRefused()
    {
        // The token is set by hand without a login, so the server has never issued it.
        ApiClient a;
        a.setBaseUrl(server->baseUrl());
        a.setToken(QStringLiteral("garbage"));
        CallbackProbe p = call([&](ApiCallback cb) { a.getMe(cb); });
        QVERIFY(!p.ok());
        QCOMPARE(p.error(), QStringLiteral("unauthorized"));
    }

    // Online while polling or heartbeating, offline at the notice or when silent too long.
    void onlineState()
    {
        auto a = client(QStringLiteral("alice"), QStringLiteral("alice123"), QStringLiteral("dev-a"));
        QVERIFY(a);
        QVERIFY(!demo->isOnline(QStringLiteral("dev-a"))); // a login alone is no sign of life
        QVERIFY(call([&](ApiCallback cb) { a->postHeartbeatForEngine(cb); }).ok());
        QVERIFY(demo->isOnline(QStringLiteral("dev-a")));
        // The heartbeat came at 1000 and the clock now reads 36000. A silence of 35 seconds is
        // long enough for the device to count as offline.
        nowMs += 35000;
        QVERIFY(!demo->isOnline(QStringLiteral("dev-a")));

        QUdpSocket udp;
        const fake::ProbePort* port = server->probePorts().first();
        // A heartbeat sent over UDP to a probe port must count like the one over HTTP. The token
        // and the device id in the datagram identify the sender.
        udp.writeDatagram(
            QJsonDocument(
                QJsonObject{{"v", 1}, {"type", "DEVICE_HB"}, {"token", a->token()}, {"deviceId", "dev-a"}})
                .toJson(QJsonDocument::Compact),
            port->address(), port->port());
        // The datagram is handled in the event loop some time after it is sent, so this polls
        // instead of checking once.
        QTRY_VERIFY(demo->isOnline(QStringLiteral("dev-a")));

        // The clock has not moved since the last heartbeat, so it is the notice alone that takes
        // the device offline.
        QVERIFY(call([&](ApiCallback cb) { a->postOffline(cb); }).ok());
        QVERIFY(!demo->isOnline(QStringLiteral("dev-a")));

        CallbackProbe list = call([&](ApiCallback cb) { a->getDevices(cb); });
        // An offline device stays in its owner's list, marked as the caller's own.
        QCOMPARE(array(list).size(), 1);
        const QJsonObject own = array(list).first().toObject();
        QCOMPARE(own.value(QStringLiteral("self")).toBool(), true);
        QCOMPARE(own.value(QStringLiteral("deviceName")).toString(), QStringLiteral("dev-a-name"));
    }

    void aDeviceOfAnotherAccountIsRefused()
    {
        // The client object is gone after this line, but the server still holds the device as
        // alice's, so bob's login with the same id fails.
        QVERIFY(client(QStringLiteral("alice"), QStringLiteral("alice123"), QStringLiteral("shared")));
        QVERIFY(!client(QStringLiteral("bob"), QStringLiteral("bob12345"), QStringLiteral("shared")));
    }

    // Request, the errors the callers look for, confirmation, then friends with tags and
    // the devices a friend lets them see.
    void friendsAndRequests()
    {
        auto a = client(QStringLiteral("alice"), QStringLiteral("alice123"), QStringLiteral("dev-a"));
        auto b = client(QStringLiteral("bob"), QStringLiteral("bob12345"), QStringLiteral("dev-b"));
        QVERIFY(a && b);
        // Returns the whole probe, since some steps below need the error text and others only
        // success.
        const auto request = [&](ApiClient* c, const QString& account) {
            return call([&](ApiCallback cb) { c->requestFriend(account, cb); });
        };
        QVERIFY(
            request(a.get(), QStringLiteral("nobody")).error().contains(QStringLiteral("user not found")));
        QVERIFY(request(a.get(), QStringLiteral("alice")).error().contains(QStringLiteral("yourself")));
        // From here a request is pending. Repeating it gives "already exists", even by name
        // instead of phone, and a request from the other side is told to confirm the first one.
        QVERIFY(request(a.get(), QStringLiteral("13900000000")).ok()); // by phone
        QVERIFY(request(a.get(), QStringLiteral("bob")).error().contains(QStringLiteral("already exists")));
        QVERIFY(request(b.get(), QStringLiteral("alice")).error().contains(QStringLiteral("please confirm")));

        const QJsonArray incoming = array(call([&](ApiCallback cb) { b->listIncomingFriends(cb); }));
        QCOMPARE(incoming.size(), 1);
        QCOMPARE(incoming.first().toObject().value(QStringLiteral("username")).toString(),
                 QStringLiteral("alice"));
        // Confirmation takes the id of the friendship, not that of the user who asked.
        const qint64 id = incoming.first().toObject().value(QStringLiteral("friendshipId")).toInteger();
        QVERIFY(call([&](ApiCallback cb) { b->confirmFriend(id, true, cb); }).ok());
        // Once confirmed, the request leaves the incoming list, and a new one fails with "already
        // friends".
        QVERIFY(array(call([&](ApiCallback cb) { b->listIncomingFriends(cb); })).isEmpty());
        QVERIFY(request(a.get(), QStringLiteral("bob")).error().contains(QStringLiteral("already friends")));

        QVERIFY(call([&](ApiCallback cb) { a->createFriendTag(QStringLiteral("同事"), cb); }).ok());
        const QJsonArray tags = array(call([&](ApiCallback cb) { a->listFriendTags(cb); }));
        QCOMPARE(tags.size(), 1);
        // The tag is assigned by the id the server gave it, while the friend record further down
        // lists it by name.
        const qint64 tag = tags.first().toObject().value(QStringLiteral("id")).toInteger();
        QVERIFY(call([&](ApiCallback cb) { a->assignFriendTags(bob, {tag}, cb); }).ok());
        QVERIFY(call([&](ApiCallback cb) { a->updateFriendRemark(bob, QStringLiteral("老鲍"), cb); }).ok());
        const QJsonObject friendRecord =
            array(call([&](ApiCallback cb) { a->listFriends(cb); })).first().toObject();
        QCOMPARE(friendRecord.value(QStringLiteral("userId")).toInteger(), bob);
        QCOMPARE(friendRecord.value(QStringLiteral("remark")).toString(), QStringLiteral("老鲍"));
        QCOMPARE(friendRecord.value(QStringLiteral("tagNames")).toArray(),
                 QJsonArray{QStringLiteral("同事")});

        // bob's device has to send a sign of life first, or it would not be listed as online.
        QVERIFY(call([&](ApiCallback cb) { b->postHeartbeatForEngine(cb); }).ok());
        QJsonArray devices = array(call([&](ApiCallback cb) { a->listFriendDevices(bob, cb); }));
        QCOMPARE(devices.size(), 1);
        QVERIFY(devices.first().toObject().value(QStringLiteral("online")).toBool());
        // Hiding a device empties the list alice sees, although the friendship remains.
        QVERIFY(call([&](ApiCallback cb) { b->updateVisibility(QStringLiteral("dev-b"), false, cb); }).ok());
        QVERIFY(array(call([&](ApiCallback cb) { a->listFriendDevices(bob, cb); })).isEmpty());

        // Deleting works for both sides: alice also vanishes from bob's list. Asking for his
        // devices is now an error and not an empty list as it was for a hidden device.
        QVERIFY(call([&](ApiCallback cb) { a->deleteFriend(bob, cb); }).ok());
        QVERIFY(array(call([&](ApiCallback cb) { b->listFriends(cb); })).isEmpty());
        QVERIFY(!call([&](ApiCallback cb) { a->listFriendDevices(bob, cb); }).ok());
    }

    void verificationCodes()
    {
        ApiClient a;
        a.setBaseUrl(server->baseUrl());
        // The name is passed in two places of the registration. All attempts share one client that
        // is not signed in.
        const auto reg = [&](const QString& name, const QString& phone, const QString& code) {
            return call(
                [&](ApiCallback cb) { a.registerUser(name, "secret", QString(), phone, name, code, cb); });
        };
        // The code itself is the right one, but none has been sent to this number yet, so it is
        // refused.
        QVERIFY(
            reg("carol", "13800000009", demo->verifyCode()).error().contains("invalid verification code"));
        QVERIFY(call([&](ApiCallback cb) { a.sendSmsCode(QStringLiteral("13800000009"), cb); }).ok());
        // Moves the clock on by 660000 ms, eleven minutes, after which the code just sent has
        // expired. A new one has to be sent before the registration can succeed.
        nowMs += 11 * 60 * 1000;
        QVERIFY(
            reg("carol", "13800000009", demo->verifyCode()).error().contains("verification code expired"));
        QVERIFY(call([&](ApiCallback cb) { a.sendSmsCode(QStringLiteral("13800000009"), cb); }).ok());
        QVERIFY(reg("carol", "13800000009", demo->verifyCode()).ok());
        QVERIFY(demo->userByName(QStringLiteral("carol")));
        // Sending a code to bob's number works, and the conflict shows only when someone registers
        // with it.
        QVERIFY(call([&](ApiCallback cb) { a.sendSmsCode(QStringLiteral("13900000000"), cb); }).ok());
        QVERIFY(reg("dave", "13900000000", demo->verifyCode()).error().contains("phone already exists"));
        // A number of the wrong form is refused when the code is requested, before any
        // registration.
        QVERIFY(call([&](ApiCallback cb) { a.sendSmsCode(QStringLiteral("12345"), cb); })
                    .error()
                    .contains("invalid phone"));
    }

    void versionRecordAndPages()
    {
        // Uses Qt's network classes directly, as these addresses are fetched without a token. The
        // replies are children of the manager, so they are freed with it if a check leaves the
        // function early.
        QNetworkAccessManager nam;
        QNetworkReply* version =
            nam.get(QNetworkRequest(QUrl(server->baseUrl() + "/api/public/app-version?platform=linux")));
        // Waits by running the event loop, without which the in-process server could not answer.
        QTRY_VERIFY(version->isFinished());
        const QJsonObject data =
            QJsonDocument::fromJson(version->readAll()).object().value("data").toObject();
        QCOMPARE(data.value(QStringLiteral("version")).toString(), QStringLiteral("1.0.3"));
        QNetworkReply* page = nam.get(QNetworkRequest(QUrl(server->baseUrl() + "/privacy.html")));
        QTRY_VERIFY(page->isFinished());
        QVERIFY(page->header(QNetworkRequest::ContentTypeHeader).toString().startsWith("text/html"));
        QVERIFY(page->readAll().contains("/agreement.html"));
        version->deleteLater();
        page->deleteLater();
    }
};

QTEST_GUILESS_MAIN(DemoServerTest)
#include "tst_startup_demoserver.moc"
