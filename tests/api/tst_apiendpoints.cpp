// Every endpoint of the REST client against the fake server: method, path, auth and body,
// then the calls with rules of their own (login, registration, avatar upload, path IDs).
#include "api/ApiClient.h"
#include "fakeserver/FakeServer.h"
#include "support/CallbackProbe.h"
#include "support/TestEnv.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>
#include <QUuid>
#include <QtTest>

#include <functional>
#include <memory>

using fake::FakeServer;
using fake::HttpRequest;
using fake::HttpResponse;

namespace {

// One row of the endpoint table: call fires a single client method with the callback it is handed,
// and the remaining fields say what the fake server must have recorded afterwards. Adding an
// endpoint means adding a row; eachEndpoint needs no change.
struct EndpointCase
{
    const char* name;
    std::function<void(ApiClient&, ApiCallback)> call;
    QByteArray method;
    QByteArray target;
    // Checked in both directions: a false row demands that the Authorization header is missing,
    // even though init() has set a token.
    bool auth;
    // Compared as parsed JSON, so member order and spacing in the text are free. "{}" is not the
    // same as nullptr: it demands that an empty JSON object is really sent.
    const char* body; // nullptr: no body at all
};

const QJsonObject kProfile{{"lanIp", "192.168.1.5"}, {"lanPort", 40000}, {"holeStatus", "PORT_FIXED"}};
// Shared by the table row and by windowCallsWithoutCallbackStillSend. The body text in the table
// row repeats these members, so the two must change together.
const QJsonObject kForward{{"sessionId", "sid-1"}, {"type", "CHAT"}, {"payload", "b64"}, {"enc", true}};

const QList<EndpointCase>& endpointCases()
{
    // Built once, on the first call, and constant afterwards. That keeps the returned reference
    // valid and lets an index stored by eachEndpoint_data still mean the same row when
    // eachEndpoint looks it up.
    static const QList<EndpointCase> cases = {
        {"sendCode", [](ApiClient& c, ApiCallback cb) { c.sendCode("a@b.c", cb); }, "POST",
         "/api/auth/send-code", false, R"({"email":"a@b.c"})"},
        {"sendSmsCode", [](ApiClient& c, ApiCallback cb) { c.sendSmsCode("13800000000", cb); }, "POST",
         "/api/auth/send-sms-code", false, R"({"phone":"13800000000"})"},
        {"registerUser by e-mail",
         [](ApiClient& c, ApiCallback cb) { c.registerUser("u", "p", "a@b.c", "", "nick", "123", cb); },
         "POST", "/api/auth/register", false,
         R"({"username":"u","password":"p","nickname":"nick","code":"123","email":"a@b.c"})"},
        {"registerUser by phone",
         [](ApiClient& c, ApiCallback cb) { c.registerUser("u", "p", "", "139", "nick", "9", cb); }, "POST",
         "/api/auth/register", false,
         R"({"username":"u","password":"p","nickname":"nick","code":"9","phone":"139"})"},
        {"registerUser keeps empty required members",
         [](ApiClient& c, ApiCallback cb) { c.registerUser("", "", "", "", "", "", cb); }, "POST",
         "/api/auth/register", false, R"({"username":"","password":"","nickname":"","code":""})"},
        {"login", [](ApiClient& c, ApiCallback cb) { c.login("alice", " pw ", "My PC", cb); }, "POST",
         "/api/auth/login", false,
         R"({"username":"alice","password":" pw ","deviceId":"dev-1","deviceName":"My PC","platform":"desktop"})"},
        {"getMe", [](ApiClient& c, ApiCallback cb) { c.getMe(cb); }, "GET", "/api/user/me", true, nullptr},
        {"updateProfile", [](ApiClient& c, ApiCallback cb) { c.updateProfile("昵称", cb); }, "PUT",
         "/api/user/profile", true, R"({"nickname":"昵称"})"},
        {"sendBindPhoneCode", [](ApiClient& c, ApiCallback cb) { c.sendBindPhoneCode("137", cb); }, "POST",
         "/api/user/phone/send-code", true, R"({"phone":"137"})"},
        {"bindPhone", [](ApiClient& c, ApiCallback cb) { c.bindPhone("137", "4321", cb); }, "POST",
         "/api/user/phone/bind", true, R"({"phone":"137","code":"4321"})"},
        {"getFeedbackQuota", [](ApiClient& c, ApiCallback cb) { c.getFeedbackQuota(cb); }, "GET",
         "/api/feedback/quota", true, nullptr},
        {"submitFeedback is not trimmed",
         [](ApiClient& c, ApiCallback cb) { c.submitFeedback(" slow \n", cb); }, "POST", "/api/feedback",
         true, R"({"content":" slow \n"})"},
        {"getDevices", [](ApiClient& c, ApiCallback cb) { c.getDevices(cb); }, "GET", "/api/devices", true,
         nullptr},
        {"updateVisibility", [](ApiClient& c, ApiCallback cb) { c.updateVisibility("dev-7", false, cb); },
         "PUT", "/api/devices/dev-7/visibility", true, R"({"friendVisible":false})"},
        {"deleteDevice", [](ApiClient& c, ApiCallback cb) { c.deleteDevice("dev-7", cb); }, "DELETE",
         "/api/devices/dev-7", true, "{}"},
        {"postOffline", [](ApiClient& c, ApiCallback cb) { c.postOffline(cb); }, "POST",
         "/api/devices/offline", true, "{}"},
        {"requestFriend", [](ApiClient& c, ApiCallback cb) { c.requestFriend("bob@x.y", cb); }, "POST",
         "/api/friends/request", true, R"({"account":"bob@x.y"})"},
        {"confirmFriend", [](ApiClient& c, ApiCallback cb) { c.confirmFriend(31, false, cb); }, "POST",
         "/api/friends/confirm", true, R"({"requestId":31,"accept":false})"},
        {"listFriends", [](ApiClient& c, ApiCallback cb) { c.listFriends(cb); }, "GET", "/api/friends", true,
         nullptr},
        {"listIncomingFriends", [](ApiClient& c, ApiCallback cb) { c.listIncomingFriends(cb); }, "GET",
         "/api/friends/incoming", true, nullptr},
        {"listFriendDevices", [](ApiClient& c, ApiCallback cb) { c.listFriendDevices(1234567890123, cb); },
         "GET", "/api/friends/1234567890123/devices", true, nullptr},
        {"deleteFriend", [](ApiClient& c, ApiCallback cb) { c.deleteFriend(5, cb); }, "DELETE",
         "/api/friends/5", true, "{}"},
        {"updateFriendRemark with empty text",
         [](ApiClient& c, ApiCallback cb) { c.updateFriendRemark(5, "", cb); }, "PUT",
         "/api/friends/5/remark", true, R"({"remark":""})"},
        {"listFriendTags", [](ApiClient& c, ApiCallback cb) { c.listFriendTags(cb); }, "GET",
         "/api/friends/tags", true, nullptr},
        {"createFriendTag", [](ApiClient& c, ApiCallback cb) { c.createFriendTag("同事", cb); }, "POST",
         "/api/friends/tags", true, R"({"name":"同事"})"},
        {"deleteFriendTag", [](ApiClient& c, ApiCallback cb) { c.deleteFriendTag(77, cb); }, "DELETE",
         "/api/friends/tags/77", true, "{}"},
        {"assignFriendTags keeps order",
         [](ApiClient& c, ApiCallback cb) {
             // The IDs are deliberately unsorted. JSON arrays compare element by element, so a
             // client that sorted them to 1, 2, 3 would fail the row.
             c.assignFriendTags(5, {3, 1, 2}, cb);
         },
         "PUT", "/api/friends/tags/assign", true, R"({"friendUserId":5,"tagIds":[3,1,2]})"},
        {"assignFriendTags with no tags", [](ApiClient& c, ApiCallback cb) { c.assignFriendTags(5, {}, cb); },
         "PUT", "/api/friends/tags/assign", true, R"({"friendUserId":5,"tagIds":[]})"},
        {"postHoleRequestForEngine",
         [](ApiClient& c, ApiCallback cb) { c.postHoleRequestForEngine("dev-peer", cb); }, "POST",
         "/api/hole/request", true, R"({"targetDeviceId":"dev-peer"})"},
        {"postRelayFallbackForEngine",
         [](ApiClient& c, ApiCallback cb) { c.postRelayFallbackForEngine("sid-1", cb); }, "POST",
         "/api/hole/relay-fallback", true, R"({"sessionId":"sid-1"})"},
        {"postRelayForwardForEngine",
         [](ApiClient& c, ApiCallback cb) { c.postRelayForwardForEngine(kForward, cb); }, "POST",
         "/api/relay/forward", true, R"({"sessionId":"sid-1","type":"CHAT","payload":"b64","enc":true})"},
        {"postEndpointProfileForEngine",
         [](ApiClient& c, ApiCallback cb) { c.postEndpointProfileForEngine(kProfile, cb); }, "POST",
         "/api/devices/endpoint-profile", true,
         R"({"lanIp":"192.168.1.5","lanPort":40000,"holeStatus":"PORT_FIXED"})"},
        {"postHeartbeatForEngine", [](ApiClient& c, ApiCallback cb) { c.postHeartbeatForEngine(cb); }, "POST",
         "/api/devices/heartbeat", true, "{}"},
    };
    return cases;
}

// Text that is not a JSON object gives an empty object instead of an error, so expected bodies in
// the tables have to be valid JSON to mean anything.
QJsonObject parse(const QByteArray& b)
{
    return QJsonDocument::fromJson(b).object();
}

} // namespace

class TestApiEndpoints : public QObject
{
    Q_OBJECT

    std::unique_ptr<FakeServer> server;
    // Declared after the server, so it is destroyed before it if the members are still set when
    // the test object goes away; cleanup() keeps the same order.
    std::unique_ptr<ApiClient> client;

    // The wildcards stand for method and path, so one reply serves whichever endpoint a row
    // happens to call.
    void scriptAll(const HttpResponse& r) { server->script("*", "/**", r); }

private Q_SLOTS:
    void initTestCase() { TestEnv::setClientIdentity(); }

    // Qt Test runs this before each data row too, not just before each test function. Request
    // counts therefore start from zero and no token or device ID leaks from one row into the next.
    void init()
    {
        server = std::make_unique<FakeServer>();
        QVERIFY(server->listen());
        client = std::make_unique<ApiClient>();
        // The added slash puts the joining of base URL and path under test: targets such as
        // /api/user/me are compared exactly, so a doubled slash would fail.
        client->setBaseUrl(server->baseUrl() + "/");
        // Present even for the calls that must not use it, which is what gives the auth=false rows
        // their meaning.
        client->setToken("tok-1");
        // This value comes back in the body of the login row and as the expected ID wherever a
        // login reply brings no usable deviceId.
        client->setDeviceId("dev-1");
    }

    // Runs after a failed test as well. The client goes first so that it never outlives the server
    // it talks to.
    void cleanup()
    {
        client.reset();
        server.reset();
    }

    void eachEndpoint_data()
    {
        // The column holds only a position in the list, so EndpointCase with its std::function
        // needs no metatype.
        QTest::addColumn<int>("index");
        for (int i = 0; i < endpointCases().size(); ++i)
            QTest::newRow(endpointCases().at(i).name) << i;
    }
    void eachEndpoint()
    {
        QFETCH(int, index);
        const EndpointCase& c = endpointCases().at(index);
        // The token is there for the login row: a successful login reply without one is reported
        // as a failure, and p.ok() below would be false.
        scriptAll(HttpResponse::ok(QJsonObject{{"token", "t-new"}, {"remaining", 3}}));
        CallbackProbe p;
        c.call(*client, p.callback());
        // Wait before looking at the server; the calls are asynchronous, and the request may not
        // have arrived until the callback has run.
        QVERIFY(p.wait());
        QVERIFY2(p.ok(), qPrintable(p.error()));
        // Exactly one request, so a silent retry or a follow-up call made by the client would show
        // up here.
        QCOMPARE(server->requestCount(), 1);
        const HttpRequest r = server->lastRequest();
        QCOMPARE(r.method, c.method);
        QCOMPARE(r.target, c.target);
        QCOMPARE(r.hasHeader("Authorization"), c.auth);
        if (c.auth)
            QCOMPARE(r.header("Authorization"), QByteArray("Bearer tok-1"));
        // In this table the rows without a body are the GET ones. The DELETE rows expect "{}" and
        // take the other branch.
        if (!c.body) {
            QVERIFY(r.body.isEmpty());
            QVERIFY(!r.hasHeader("Content-Type"));
        } else {
            QVERIFY2(r.bodyIsJsonObject(), r.body.constData());
            // Whole objects are compared, so a surplus member fails as surely as a missing one.
            // Registering by e-mail, for example, must not send an empty "phone" along.
            QCOMPARE(r.jsonBody(), parse(c.body));
        }
    }

    // 64-bit IDs travel as exact integers, not rounded through a double.
    void largeIdsStayExact()
    {
        scriptAll(HttpResponse::ok());
        CallbackProbe a, b;
        // 9007199254740993 is 2^53 + 1, the first positive integer a double cannot hold; passed
        // through one it would become 9007199254740992.
        client->confirmFriend(9007199254740993LL, true, a.callback());
        QVERIFY(a.wait());
        // The raw bytes are searched instead of the parsed body, so that the number is judged as
        // it was sent and not after another conversion on the reading side.
        QVERIFY(server->lastRequest().body.contains("\"requestId\":9007199254740993"));
        client->assignFriendTags(9007199254740993LL, {9007199254740995LL}, b.callback());
        QVERIFY(b.wait());
        QVERIFY(server->lastRequest().body.contains("\"friendUserId\":9007199254740993"));
        // 2^53 + 3 has the same property and would be rounded to 9007199254740996, so the array
        // elements are covered as well as the plain member.
        QVERIFY(server->lastRequest().body.contains("[9007199254740995]"));
    }

    void windowCallsWithoutCallbackStillSend()
    {
        scriptAll(HttpResponse::ok());
        // Here the callback argument is left out altogether, so there is no probe to wait on and
        // the server's own record is the only sign that the calls went through.
        client->updateProfile("n");
        client->postHeartbeatForEngine();
        client->postRelayForwardForEngine(kForward);
        // Waiting by path makes the order of arrival irrelevant; the three requests may overtake
        // one another.
        QVERIFY(server->waitForRequests("/api/user/profile"));
        QVERIFY(server->waitForRequests("/api/devices/heartbeat"));
        QVERIFY(server->waitForRequests("/api/relay/forward"));
    }

    // --- login ---

    void loginGeneratesAndKeepsDeviceId()
    {
        // Undoes the ID from init(), since only a client without one has to generate it.
        client->setDeviceId(QString());
        server->script("POST", "/api/auth/login", HttpResponse::error(1, "密码错误"));
        CallbackProbe p;
        client->login("alice", "pw", "pc", p.callback());
        QVERIFY(p.wait());
        QVERIFY(!p.ok());
        QCOMPARE(p.error(), QString("密码错误"));
        const QString sent = server->lastRequest().jsonBody().value("deviceId").toString();
        // 36 characters are the 32 hex digits and 4 hyphens of a UUID. The form with braces would
        // have 38, and because QUuid::fromString accepts braces too, their absence is checked
        // separately.
        QCOMPARE(sent.size(), 36);
        QVERIFY(!sent.contains('{'));
        QVERIFY(!QUuid::fromString(sent).isNull());
        QCOMPARE(client->deviceId(), sent);          // kept although the login failed
        QCOMPARE(client->token(), QString("tok-1")); // a failed login leaves the token

        // A second login reuses it.
        CallbackProbe q;
        // Only the ID that is sent matters this time, so the outcome of q is not checked.
        client->login("alice", "pw", "pc", q.callback());
        QVERIFY(q.wait());
        QCOMPARE(server->lastRequest().jsonBody().value("deviceId").toString(), sent);
    }

    // The client starts each row with tok-1 and dev-1. An expected "dev-1" therefore means the old
    // ID was kept, while tok-1 is expected in no row: a reply with code 0 replaces or empties the
    // token.
    void loginTokenAndDeviceRules_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("deviceId");
        QTest::newRow("token") << QByteArray(R"({"token":"T1"})") << true << "T1"
                               << "dev-1";
        QTest::newRow("accessToken only") << QByteArray(R"({"accessToken":"A1"})") << true << "A1"
                                          << "dev-1";
        QTest::newRow("token wins over accessToken")
            << QByteArray(R"({"token":"T1","accessToken":"A1"})") << true << "T1"
            << "dev-1";
        QTest::newRow("empty token falls back")
            << QByteArray(R"({"token":"","accessToken":"A1"})") << true << "A1"
            << "dev-1";
        QTest::newRow("non-string token falls back")
            << QByteArray(R"({"token":5,"accessToken":"A1"})") << true << "A1"
            << "dev-1";
        QTest::newRow("deviceId replaced")
            << QByteArray(R"({"token":"T1","deviceId":"dev-srv"})") << true << "T1"
            << "dev-srv";
        QTest::newRow("empty deviceId kept") << QByteArray(R"({"token":"T1","deviceId":""})") << true << "T1"
                                             << "dev-1";
        // Differs from a login the server rejects: there the old token survives, here the server
        // accepted the login but gave no token, and tok-1 is dropped.
        QTest::newRow("no token: failure, token emptied") << QByteArray(R"({"userId":1})") << false << ""
                                                          << "dev-1";
        // The device ID is taken over independently of the token, so it changes even though the
        // login counts as failed.
        QTest::newRow("no token but deviceId: still replaced")
            << QByteArray(R"({"deviceId":"dev-srv"})") << false << ""
            << "dev-srv";
    }
    void loginTokenAndDeviceRules()
    {
        QFETCH(QByteArray, data);
        QFETCH(bool, ok);
        QFETCH(QString, token);
        QFETCH(QString, deviceId);
        server->script("POST", "/api/auth/login", HttpResponse::ok(parse(data)));
        CallbackProbe p;
        client->login("alice", "pw", "pc", p.callback());
        QVERIFY(p.wait());
        QCOMPARE(p.ok(), ok);
        // A null and an empty QString compare equal, so either passes as "no error".
        QCOMPARE(p.error(), ok ? QString() : QString("登录成功但未返回 token"));
        // The reply's data reaches the callback in the failing rows too, so a caller can still see
        // what the server sent.
        QCOMPARE(p.data(), parse(data));
        QCOMPARE(client->token(), token);
        QCOMPARE(client->deviceId(), deviceId);
    }

    void loginFromAnotherThreadCallsBackOnGuiThread()
    {
        QThread net;
        // The thread has to be running before the client is attached, because its event loop is
        // what carries out work queued to it.
        net.start();
        client->attachToNetworkThread(&net);
        server->script("POST", "/api/auth/login", HttpResponse::ok(QJsonObject{{"token", "T9"}}));
        CallbackProbe p;
        client->login("alice", "pw", "pc", p.callback());
        // Results are only collected here and asserted after the thread has stopped. A failing
        // QVERIFY returns from the function at once, and destroying a QThread that is still
        // running aborts the whole program.
        const bool done = p.wait();
        const QString tok = client->token();
        // Comes before quit(), while the thread's event loop can still handle queued calls.
        client->detachFromNetworkThread();
        net.quit();
        net.wait();
        QVERIFY(done);
        QVERIFY(p.ok());
        // The login ran with a separate network thread attached, yet the callback must arrive in
        // the thread that asked for it.
        QCOMPARE(p.thread(), QThread::currentThread());
        QCOMPARE(tok, QString("T9"));
    }

    // --- avatar upload ---

    void avatarPartFollowsTheEnding_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QByteArray>("sentName");
        QTest::addColumn<QByteArray>("contentType");
        // The part's name and type follow from the ending alone. All rows upload the same bytes,
        // so x.bmp goes out as avatar.jpg with image/jpeg whatever it contains.
        QTest::newRow("png") << "me.png" << QByteArray("avatar.png") << QByteArray("image/png");
        QTest::newRow("PNG in capitals") << "ME.PNG" << QByteArray("avatar.png") << QByteArray("image/png");
        QTest::newRow("webp") << "x.webp" << QByteArray("avatar.webp") << QByteArray("image/webp");
        QTest::newRow("gif") << "x.Gif" << QByteArray("avatar.gif") << QByteArray("image/gif");
        QTest::newRow("jpeg") << "x.jpeg" << QByteArray("avatar.jpg") << QByteArray("image/jpeg");
        QTest::newRow("jpg") << "x.jpg" << QByteArray("avatar.jpg") << QByteArray("image/jpeg");
        QTest::newRow("unknown ending") << "x.bmp" << QByteArray("avatar.jpg") << QByteArray("image/jpeg");
        QTest::newRow("no ending") << "picture" << QByteArray("avatar.jpg") << QByteArray("image/jpeg");
        // The local name never reaches the header, only "avatar." plus an ending does, so a quote
        // in it cannot cut the filename parameter short.
        QTest::newRow("quote in own name stays local")
            << "we\"ird.png" << QByteArray("avatar.png") << QByteArray("image/png");
    }
    void avatarPartFollowsTheEnding()
    {
        QFETCH(QString, fileName);
        QFETCH(QByteArray, sentName);
        QFETCH(QByteArray, contentType);
        const QString path = TestEnv::scratchDir() + "/" + fileName;
        // The length is explicit because the data contains a NUL at which a plain C string would
        // end: 20 written bytes plus the literal's own terminator make 21. Splitting the literal
        // keeps the b of "binary" from being read as another hex digit of \x01. The dashes and
        // line break near the end resemble multipart syntax and must arrive as ordinary content.
        const QByteArray bytes("\x89PNG\r\n\x1a\n\0\x01"
                               "binary--\r\n",
                               21);
        QVERIFY(TestEnv::writeFile(path, bytes));
        server->script("POST", "/api/user/avatar",
                       HttpResponse::ok(QJsonObject{{"avatarUrl", "/uploads/avatars/1.png"}}));
        CallbackProbe p;
        client->uploadAvatar(path, p.callback());
        QVERIFY(p.wait());
        QVERIFY2(p.ok(), qPrintable(p.error()));
        QCOMPARE(p.data().value("avatarUrl").toString(), QString("/uploads/avatars/1.png"));
        QCOMPARE(p.thread(), QThread::currentThread());

        const HttpRequest r = server->lastRequest();
        QCOMPARE(r.method, QByteArray("POST"));
        QCOMPARE(r.target, QByteArray("/api/user/avatar"));
        QCOMPARE(r.header("Authorization"), QByteArray("Bearer tok-1"));
        QVERIFY(!r.hasHeader("Accept"));
        // Only the start is compared, since the boundary parameter follows it.
        QVERIFY(r.header("Content-Type").startsWith("multipart/form-data"));
        QVERIFY(r.multipartOk);
        QCOMPARE(r.parts.size(), 1);
        QCOMPARE(r.parts.at(0).name, QByteArray("file"));
        QCOMPARE(r.parts.at(0).filename, sentName);
        QCOMPARE(r.parts.at(0).contentType, contentType);
        // The raw header is checked besides the parsed fields, which pins down the quoted form of
        // name and filename.
        QVERIFY(r.parts.at(0).header("Content-Disposition").contains("name=\"file\""));
        QVERIFY(r.parts.at(0)
                    .header("Content-Disposition")
                    .contains(QByteArray("filename=\"" + sentName + "\"")));
        QCOMPARE(r.parts.at(0).body, bytes);
    }

    void avatarWithoutTokenSendsNoAuthorization()
    {
        // Without this the token from init() would be sent along.
        client->clearAuth();
        const QString path = TestEnv::scratchDir() + "/a.png";
        QVERIFY(TestEnv::writeFile(path, "x"));
        server->script("POST", "/api/user/avatar", HttpResponse::ok());
        CallbackProbe p;
        client->uploadAvatar(path, p.callback());
        QVERIFY(p.wait());
        QVERIFY(!server->lastRequest().hasHeader("Authorization"));
    }

    void avatarReplyRules_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("error"); // "*" means the network layer's description
        QTest::addColumn<QByteArray>("data");
        // Success depends on the code alone. Missing data, or data of another type as in the next
        // row, reaches the callback as an empty object.
        QTest::newRow("code 0 without data")
            << 200 << QByteArray(R"({"code":0})") << true << "" << QByteArray("{}");
        QTest::newRow("code 0, data not an object")
            << 200 << QByteArray(R"({"code":0,"data":[1]})") << true << "" << QByteArray("{}");
        // The code has to be the number 0. The string "0" counts as a failure, and the message in
        // the reply is then used as the error text.
        QTest::newRow("code as string 0 fails") << 200 << QByteArray(R"({"code":"0","message":"格式不对"})")
                                                << false << "格式不对" << QByteArray("{}");
        QTest::newRow("server error message") << 200 << QByteArray(R"({"code":3,"message":"图片太大"})")
                                              << false << "图片太大" << QByteArray("{}");
        QTest::newRow("error without message is empty")
            << 200 << QByteArray(R"({"code":3})") << false << "" << QByteArray("{}");
        // A missing code is not taken as 0, and the data that came with it is withheld from the
        // callback.
        QTest::newRow("missing code")
            << 200 << QByteArray(R"({"data":{"avatarUrl":"u"}})") << false << "" << QByteArray("{}");
        QTest::newRow("not json") << 200 << QByteArray("<html>") << false << "" << QByteArray("{}");
        // With an HTTP error status the body is not consulted for the text: the callback gets some
        // description, but not "boom".
        QTest::newRow("http error") << 500 << QByteArray(R"({"code":500,"message":"boom"})") << false << "*"
                                    << QByteArray("{}");
    }
    void avatarReplyRules()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, ok);
        QFETCH(QString, error);
        QFETCH(QByteArray, data);
        const QString path = TestEnv::scratchDir() + "/a.jpg";
        QVERIFY(TestEnv::writeFile(path, "jpeg"));
        server->script("POST", "/api/user/avatar", HttpResponse::raw(status, body, "application/json"));
        CallbackProbe p;
        client->uploadAvatar(path, p.callback());
        QVERIFY(p.wait());
        QCOMPARE(p.ok(), ok);
        // The exact wording belongs to the network layer, so only two things are required: there
        // is a text, and it is not the server's message.
        if (error == "*") {
            QVERIFY(!p.error().isEmpty());
            QVERIFY(p.error() != "boom");
        } else {
            QCOMPARE(p.error(), error);
        }
        QCOMPARE(p.data(), parse(data));
    }

    void avatarThatCannotBeOpenedSendsNothing_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("missing file") << TestEnv::scratchDir() + "/nope.png";
        // A folder exists but cannot be opened as a file, so checking for existence alone would
        // not be enough to pass this row.
        QTest::newRow("a folder") << TestEnv::scratchDir();
    }
    void avatarThatCannotBeOpenedSendsNothing()
    {
        QFETCH(QString, path);
        CallbackProbe p;
        client->uploadAvatar(path, p.callback());
        QVERIFY(p.wait());
        QVERIFY(!p.ok());
        QCOMPARE(p.error(), QString("无法打开图片"));
        // Gives a stray request time to arrive; without the pause the count could be zero merely
        // because it was read too early.
        CallbackProbe::settle();
        QCOMPARE(server->requestCount(), 0);
    }

    // --- device IDs in URL paths ---

    void deviceIdsThatWouldChangeThePathAreRefused_data()
    {
        QTest::addColumn<QString>("id");
        QTest::newRow("empty") << "";
        QTest::newRow("slash") << "a/b";
        // Refused only as the entire ID. Dots within a longer one, such as a..b, are accepted by
        // otherDeviceIdsArePercentEncoded.
        QTest::newRow("dot-dot") << "..";
        QTest::newRow("dot") << ".";
        QTest::newRow("query") << "a?x=1";
        QTest::newRow("fragment") << "a#b";
        QTest::newRow("backslash") << "a\\..\\b";
        QTest::newRow("line feed") << "a\nb";
        QTest::newRow("carriage return") << "a\r\nX-Evil: 1";
        // Put together from pieces because a literal "a\0b" would end at the NUL and test nothing
        // but "a".
        QTest::newRow("nul") << QString("a") + QChar(0) + "b";
        QTest::newRow("del") << QString("a") + QChar(0x7f);
    }
    void deviceIdsThatWouldChangeThePathAreRefused()
    {
        QFETCH(QString, id);
        scriptAll(HttpResponse::ok());
        // Both calls put the ID into the path, one as the last segment and one in the middle, and
        // must apply the same refusal.
        CallbackProbe del, vis;
        client->deleteDevice(id, del.callback());
        client->updateVisibility(id, true, vis.callback());
        // A refused ID still gets its callback, so a caller waiting for an answer is not left
        // hanging although nothing is sent.
        QVERIFY(del.wait());
        QVERIFY(vis.wait());
        QVERIFY(!del.ok());
        QVERIFY(!vis.ok());
        QCOMPARE(del.error(), QString("无效的终端 ID"));
        QCOMPARE(vis.error(), QString("无效的终端 ID"));
        QCOMPARE(del.thread(), QThread::currentThread());
        CallbackProbe::settle();
        QCOMPARE(server->requestCount(), 0);
    }

    void otherDeviceIdsArePercentEncoded_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QByteArray>("segment");
        QTest::newRow("uuid unchanged")
            << "0f8fad5b-d9cb-469f-a165-70867728950e" << QByteArray("0f8fad5b-d9cb-469f-a165-70867728950e");
        // The percent sign is itself encoded, to %25. That is why a%2Fb further down becomes
        // a%252Fb: decoding once gives back the ID as typed and not a slash.
        QTest::newRow("space and percent") << "dev 1%" << QByteArray("dev%201%25");
        QTest::newRow("dots inside") << "a..b" << QByteArray("a..b");
        // Encoding works on UTF-8 bytes, three for each of these two characters, hence six
        // escapes.
        QTest::newRow("non-ascii") << "设备" << QByteArray("%E8%AE%BE%E5%A4%87");
        QTest::newRow("encoded slash stays encoded") << "a%2Fb" << QByteArray("a%252Fb");
        QTest::newRow("semicolon and ampersand") << "a;b&c" << QByteArray("a%3Bb%26c");
    }
    void otherDeviceIdsArePercentEncoded()
    {
        QFETCH(QString, id);
        QFETCH(QByteArray, segment);
        scriptAll(HttpResponse::ok());
        CallbackProbe del, vis;
        client->deleteDevice(id, del.callback());
        QVERIFY(del.wait());
        QVERIFY2(del.ok(), qPrintable(del.error()));
        QCOMPARE(server->lastRequest().target, "/api/devices/" + segment);
        // The round trip: the last segment as the server reads it must be the original ID again,
        // so the encoding lost nothing and added no segment.
        QCOMPARE(server->lastRequest().pathSegments().last(), id);
        client->updateVisibility(id, true, vis.callback());
        QVERIFY(vis.wait());
        // The same encoded segment must also hold in the middle of a path, with the fixed ending
        // left untouched behind it.
        QCOMPARE(server->lastRequest().target, "/api/devices/" + segment + "/visibility");
    }
};

// Creates a QCoreApplication, so the tests need no display but still have the event loop that
// network replies depend on.
QTEST_GUILESS_MAIN(TestApiEndpoints)
#include "tst_apiendpoints.moc"
