// The REST client's common pipeline over real loopback HTTP: state, headers, the reply
// handler's error texts, the data wrapping, time-outs, redirects and threads.
#include "api/ApiClient.h"
#include "fakeserver/FakeServer.h"
#include "support/CallbackProbe.h"
#include "support/TestEnv.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>
#include <QtTest>

#include <functional>
#include <memory>

using fake::FakeServer;
using fake::HttpRequest;
using fake::HttpResponse;

namespace {

// QJsonObject keeps its keys sorted, so equal objects give equal bytes and can be compared as
// text.
QByteArray compact(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// Runs the client on a started thread for the test's span and always brings it back, so a
// failing check never leaves a running thread or a client on the wrong thread behind.
struct NetworkThread
{
    QThread thread;
    // Not owned: the fixture's client must outlive this object, which moves it back on
    // destruction.
    ApiClient* client;
    // The thread is started before the client is attached, so its event loop can serve whatever
    // the client posts to it.
    explicit NetworkThread(ApiClient* c) : client(c)
    {
        thread.setObjectName(QStringLiteral("P2pNetwork"));
        thread.start();
        client->attachToNetworkThread(&thread);
    }
    // A test may have detached the client itself, hence the check. Detaching comes before quit,
    // while the thread's loop still runs, and wait comes before the QThread member is destroyed,
    // because destroying a running QThread aborts the program.
    ~NetworkThread()
    {
        if (client->thread() == &thread)
            client->detachFromNetworkThread();
        thread.quit();
        thread.wait();
    }
};

} // namespace

// Each test, and each row of a data-driven test, gets its own server and client from init, so
// scripts, tokens and time limits do not leak from one to the next. Qt Test calls a _data slot
// before init, so server and client are still null while rows are built; rows hold placeholders or
// flags for whatever depends on the server's address.
class TestApiClient : public QObject
{
    Q_OBJECT

    std::unique_ptr<FakeServer> server;
    std::unique_ptr<ApiClient> client;

    // The full URL of the request getMe sends, as the time-out and empty-reply texts quote it.
    QString meUrl() const { return server->baseUrl() + QStringLiteral("/api/user/me"); }

    // Starts the request and returns without waiting. The caller has to wait on the probe before
    // it reads the result, which lets a test move or destroy the client in between.
    CallbackProbe getMe()
    {
        CallbackProbe p;
        client->getMe(p.callback());
        return p;
    }

private Q_SLOTS:
    // Qt Test runs this once before the first test, so the identity is set before any client
    // exists.
    void initTestCase() { TestEnv::setClientIdentity(); }

    // Runs before every test and every data row. The server has to listen before its base URL is
    // read. The token set here is the one the header checks expect unless a test replaces it.
    void init()
    {
        server = std::make_unique<FakeServer>();
        QVERIFY(server->listen());
        client = std::make_unique<ApiClient>();
        client->setBaseUrl(server->baseUrl());
        client->setToken(QStringLiteral("tok-1"));
    }

    void cleanup()
    {
        // The client goes first, so a request still open at the end of a test is dropped with it
        // and does not see its server disappear.
        client.reset();
        server.reset();
    }

    // --- state ---

    void setBaseUrlStripsTrailingSlashesOnly_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("stored");
        QTest::newRow("three slashes") << "https://h.example///"
                                       << "https://h.example";
        QTest::newRow("lone slash") << "/"
                                    << "";
        QTest::newRow("path kept") << "https://h.example/base/"
                                   << "https://h.example/base";
        // The text ends in a blank, so its slash is not trailing, and nothing is trimmed: the
        // input comes back unchanged.
        QTest::newRow("blanks stay") << " https://h.example/ "
                                     << " https://h.example/ ";
        QTest::newRow("empty") << ""
                               << "";
    }
    void setBaseUrlStripsTrailingSlashesOnly()
    {
        QFETCH(QString, input);
        QFETCH(QString, stored);
        // A client of its own, since this only reads back a setter and sends nothing.
        ApiClient c;
        c.setBaseUrl(input);
        QCOMPARE(c.baseUrl(), stored);
    }

    void clearAuthKeepsBaseUrlAndDeviceId()
    {
        // The device id is set first so that its survival can be told from a value that was empty
        // all along.
        client->setDeviceId(QStringLiteral("dev-9"));
        client->clearAuth();
        QCOMPARE(client->token(), QString());
        QCOMPARE(client->deviceId(), QString("dev-9"));
        QCOMPARE(client->baseUrl(), server->baseUrl());
    }

    // --- headers and bodies ---

    void headersFollowMethodAndAuth_data()
    {
        // "call" picks the endpoint in the switch below. "contentType" and "authorization" say
        // whether the header is present at all; its value is compared in the test itself.
        QTest::addColumn<int>("call");
        QTest::addColumn<bool>("withToken");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<bool>("contentType");
        QTest::addColumn<bool>("authorization");
        QTest::addColumn<QByteArray>("body");
        // 0 getMe (GET, auth), 1 requestFriend (POST, auth), 2 updateProfile (PUT, auth),
        // 3 deleteFriend (DELETE, auth), 4 sendCode (POST, no auth)
        QTest::newRow("GET with token") << 0 << true << QByteArray("GET") << false << true << QByteArray();
        // Without a token the header is left out altogether, not sent as an empty bearer value.
        QTest::newRow("GET without token")
            << 0 << false << QByteArray("GET") << false << false << QByteArray();
        QTest::newRow("POST with token")
            << 1 << true << QByteArray("POST") << true << true << QByteArray(R"({"account":"bob"})");
        QTest::newRow("PUT with token")
            << 2 << true << QByteArray("PUT") << true << true << QByteArray(R"({"nickname":"N"})");
        // A DELETE without arguments still sends an empty JSON object, so it carries a
        // Content-Type as well, unlike GET.
        QTest::newRow("DELETE carries {}")
            << 3 << true << QByteArray("DELETE") << true << true << QByteArray("{}");
        QTest::newRow("DELETE without token")
            << 3 << false << QByteArray("DELETE") << true << false << QByteArray("{}");
        // The token is set here and must still be missing from the request: the endpoint decides,
        // not the client's state.
        QTest::newRow("unauthenticated endpoint ignores token")
            << 4 << true << QByteArray("POST") << true << false << QByteArray(R"({"email":"a@b.c"})");
    }
    void headersFollowMethodAndAuth()
    {
        QFETCH(int, call);
        QFETCH(bool, withToken);
        QFETCH(QByteArray, method);
        QFETCH(bool, contentType);
        QFETCH(bool, authorization);
        QFETCH(QByteArray, body);
        // init has already set a token, so the rows without one have to clear it.
        if (!withToken)
            client->setToken(QString());
        // The wildcards answer any method on any path, so a request always gets a success reply.
        // The method is compared below; the path is not.
        server->script("*", "/**", HttpResponse::ok());
        CallbackProbe p;
        switch (call) {
        case 0:
            client->getMe(p.callback());
            break;
        case 1:
            client->requestFriend("bob", p.callback());
            break;
        case 2:
            client->updateProfile("N", p.callback());
            break;
        case 3:
            client->deleteFriend(42, p.callback());
            break;
        case 4:
            client->sendCode("a@b.c", p.callback());
            break;
        }
        QVERIFY(p.wait());
        QVERIFY2(p.ok(), qPrintable(p.error()));
        const HttpRequest r = server->lastRequest();
        QCOMPARE(r.method, method);
        QCOMPARE(r.header("Accept"), QByteArray("application/json"));
        // Presence is compared before the value, so a header that should be missing fails here
        // instead of being read as empty.
        QCOMPARE(r.hasHeader("Content-Type"), contentType);
        if (contentType)
            QCOMPARE(r.header("Content-Type"), QByteArray("application/json"));
        QCOMPARE(r.hasHeader("Authorization"), authorization);
        if (authorization)
            QCOMPARE(r.header("Authorization"), QByteArray("Bearer tok-1"));
        // Compared byte for byte, so the body has to be compact JSON without extra members.
        QCOMPARE(r.body, body);
    }

    void nullMembersAreLeftOutOfBodies()
    {
        server->script("*", "/**", HttpResponse::ok());
        CallbackProbe p;
        // One member with a value and one null: only the first may reach the server, neither as
        // "payload":null nor as an empty string.
        client->postRelayForwardForEngine(QJsonObject{{"sessionId", "s"}, {"payload", QJsonValue::Null}},
                                          p.callback());
        QVERIFY(p.wait());
        QCOMPARE(server->lastRequest().body, QByteArray(R"({"sessionId":"s"})"));
    }

    // --- reply handler ---

    void replyErrorsAndTexts_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("ok");
        // exact text ("%URL" stands for the request URL), or prefix/suffix when the text
        // holds the network layer's own description
        QTest::addColumn<QString>("exact");
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<QString>("suffix");
        // When true, " | body=" may not appear anywhere in the text. When false, the suffix column
        // holds the expected ending.
        QTest::addColumn<bool>("noSuffix");
        // Says whether the callback's data is the parsed body or an empty object. For HTML and
        // plain text both come to the same, as such a body parses to an empty object; the column
        // matters for the rows with a JSON object.
        QTest::addColumn<bool>("dataIsEnvelope");

        // The blanks at the end bring the page to exactly 120 bytes. They are part of the expected
        // suffix, so a short body has to be quoted untrimmed.
        const QByteArray html120 = "<html><head><title>502</title></head><body><h1>Bad Gateway</h1>"
                                   "<p>upstream went away</p></body></html>                  ";
        Q_ASSERT(html120.size() == 120);
        // Grows to at least 4000 bytes, well beyond the size up to which a body is quoted.
        QByteArray html4000 = "<html><body>";
        while (html4000.size() < 4000)
            html4000 += "<p>filler filler filler</p>";
        // The two sides of the quoting limit: 299 bytes still get a suffix, cut to 200 characters,
        // and 300 bytes get none.
        const QByteArray b299(299, 'a');
        const QByteArray b300(300, 'a');
        QString cjk;
        for (int i = 0; i < 90; ++i)
            cjk += QChar(0x7f51); // 网, three bytes in UTF-8
        // 90 characters make 270 bytes, under the 300-byte limit, so a suffix is due. A cut at 200
        // bytes would fall inside the 67th character (66 * 3 = 198); a cut at 200 characters keeps
        // all 90.
        const QByteArray cjkBytes = cjk.toUtf8();
        Q_ASSERT(cjkBytes.size() == 270);
        const QString proxy =
            QStringLiteral("请求被代理/网关转到了 HTTPS 端口。请关闭系统代理后重试，或检查 config.json 的 "
                           "serverBaseUrl。\nURL: %URL");

        // An error envelope's message replaces the HTTP text completely, and the envelope itself
        // is handed on as data.
        QTest::newRow("401 envelope message")
            << 401 << QByteArray(R"({"code":401,"message":"登录已过期"})") << false << "登录已过期"
            << ""
            << "" << true << true;
        // The body's code and the HTTP status are both 500, so this row does not tell which of
        // them supplies the number.
        QTest::newRow("500 envelope without message")
            << 500 << QByteArray(R"({"code":500})") << false << "error code 500"
            << ""
            << "" << true << true;
        QTest::newRow("502 short html page")
            << 502 << html120 << false << ""
            << "HTTP 502 " << (" | body=" + QString::fromUtf8(html120)) << false << true;
        QTest::newRow("502 long html page") << 502 << html4000 << false << ""
                                            << "HTTP 502 "
                                            << "" << true << true;
        QTest::newRow("299-byte body gets suffix")
            << 500 << b299 << false << ""
            << "HTTP 500 " << (" | body=" + QString(200, 'a')) << false << true;
        QTest::newRow("300-byte body gets none") << 500 << b300 << false << ""
                                                 << "HTTP 500 "
                                                 << "" << true << true;
        QTest::newRow("suffix cut by characters, not bytes")
            << 500 << cjkBytes << false << ""
            << "HTTP 500 " << (" | body=" + cjk) << false << true;
        // Code 0 means success, so its message is not used for a 404 and the HTTP text appears
        // instead. The envelope is still delivered as data.
        QTest::newRow("404 envelope with code 0")
            << 404 << QByteArray(R"({"code":0,"message":"x"})") << false << ""
            << "HTTP 404 "
            << R"( | body={"code":0,"message":"x"})" << false << true;
        // The mixed case shows that the phrase is matched without regard to case. The hint
        // replaces the HTTP text, and although the body is short no suffix follows.
        QTest::newRow("plain http to https port, any case")
            << 400
            << QByteArray("<html><center>The PLAIN http Request was sent to HTTPS port</center></html>")
            << false << proxy << ""
            << "" << true << true;
        QTest::newRow("cloudflare page")
            << 403 << QByteArray("<html>Attention Required! | CloudFlare</html>") << false << proxy << ""
            << "" << true << true;
        // Valid JSON, yet reported as not being JSON: the reply has to be an object, and the data
        // stays empty.
        QTest::newRow("200 array body") << 200 << QByteArray("[1,2]") << false << "响应不是 JSON: [1,2]"
                                        << ""
                                        << "" << true << false;
        // An object without members counts as no JSON at all, unlike the missing-code row below,
        // where other members are present.
        QTest::newRow("200 empty object") << 200 << QByteArray("{}") << false << "响应不是 JSON: {}"
                                          << ""
                                          << "" << true << false;
        QTest::newRow("200 long text quoted to 200 bytes")
            << 200 << QByteArray(500, 'x') << false << ("响应不是 JSON: " + QString(200, 'x')) << ""
            << "" << true << false;
        QTest::newRow("200 empty body") << 200 << QByteArray() << false << "空响应 HTTP 200 %URL"
                                        << ""
                                        << "" << true << false;
        // Whitespace alone counts as an empty body and gets the same text as zero bytes.
        QTest::newRow("200 blank body") << 200 << QByteArray(" \r\n\t ") << false << "空响应 HTTP 200 %URL"
                                        << ""
                                        << "" << true << false;
        // Even a success status without a body is a failure, because there is no code to confirm
        // it.
        QTest::newRow("204 no content") << 204 << QByteArray() << false << "空响应 HTTP 204 %URL"
                                        << ""
                                        << "" << true << false;
        // The data is the whole envelope here, {"data":{"a":1}}, not the unwrapped inner object
        // that a success would deliver.
        QTest::newRow("200 missing code")
            << 200 << QByteArray(R"({"data":{"a":1}})") << false << R"(响应缺少 code 字段: {"data":{"a":1}})"
            << ""
            << "" << true << true;
        // The HTTP status alone does not make a success: a non-zero code fails the call with the
        // envelope's message.
        QTest::newRow("200 error code")
            << 200 << QByteArray(R"({"code":7,"message":"操作太频繁"})") << false << "操作太频繁"
            << ""
            << "" << true << true;
        // A code that is not a number does not fail the call. The test returns early for a
        // success, so the last two columns are not looked at in this row.
        QTest::newRow("200 letters code with empty message counts as success")
            << 200 << QByteArray(R"({"code":"abc","message":""})") << true << ""
            << ""
            << "" << true << false;
    }
    void replyErrorsAndTexts()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, ok);
        QFETCH(QString, exact);
        QFETCH(QString, prefix);
        QFETCH(QString, suffix);
        QFETCH(bool, noSuffix);
        QFETCH(bool, dataIsEnvelope);
        // Every row is sent as text/html, the JSON ones included, so the result must come from the
        // body and not from the declared content type.
        server->script("GET", "/api/user/me", HttpResponse::raw(status, body, "text/html"));
        CallbackProbe p = getMe();
        QVERIFY(p.wait());
        // Each request has to call back once, whichever error path it takes.
        QCOMPARE(p.count(), 1);
        QCOMPARE(p.ok(), ok);
        const QString err = p.error();
        if (ok) {
            QCOMPARE(err, QString());
            return;
        }
        if (!exact.isEmpty()) {
            // The URL is filled in now because the server did not exist when the rows were built.
            QCOMPARE(err, QString(exact).replace("%URL", meUrl()));
        } else {
            // The middle of these texts is the network layer's own wording, so only the two ends
            // are fixed.
            QVERIFY2(err.startsWith(prefix), qPrintable(err));
            QVERIFY2(err.size() > prefix.size() + suffix.size(), qPrintable(err)); // a description follows
            if (!suffix.isEmpty())
                QVERIFY2(err.endsWith(suffix), qPrintable(err));
        }
        if (noSuffix)
            QVERIFY2(!err.contains(" | body="), qPrintable(err));
        const QJsonObject envelope = QJsonDocument::fromJson(body).object();
        QCOMPARE(p.data(), dataIsEnvelope ? envelope : QJsonObject());
    }

    void successWrapsData_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("object") << QByteArray(R"({"code":0,"data":{"a":1}})") << QByteArray(R"({"a":1})");
        // The callback takes an object, so an array is carried under "_array". Objects pass as
        // they are, and other values go under "value".
        QTest::newRow("array") << QByteArray(R"({"code":0,"data":[1,{"b":2}]})")
                               << QByteArray(R"({"_array":[1,{"b":2}]})");
        QTest::newRow("string") << QByteArray(R"({"code":0,"data":"s"})") << QByteArray(R"({"value":"s"})");
        QTest::newRow("number") << QByteArray(R"({"code":0,"data":12})") << QByteArray(R"({"value":12})");
        // This row also sends the code as the text "0", which has to count as success just as the
        // number does.
        QTest::newRow("bool") << QByteArray(R"({"code":"0","data":false})")
                              << QByteArray(R"({"value":false})");
        // A null and a missing data member look the same to the caller: both give an empty object,
        // not {"value":null}.
        QTest::newRow("null") << QByteArray(R"({"code":0,"data":null})") << QByteArray("{}");
        QTest::newRow("absent") << QByteArray(R"({"code":0})") << QByteArray("{}");
        // A code that is present but null is a success, unlike a missing code, which is an error.
        QTest::newRow("code null") << QByteArray(R"({"code":null,"data":{"z":0}})")
                                   << QByteArray(R"({"z":0})");
    }
    void successWrapsData()
    {
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, expected);
        server->script("GET", "/api/user/me", HttpResponse::raw(200, body, "application/json"));
        CallbackProbe p = getMe();
        QVERIFY(p.wait());
        QVERIFY2(p.ok(), qPrintable(p.error()));
        QCOMPARE(p.error(), QString());
        QCOMPARE(compact(p.data()), expected);
    }

    void errorWithoutHttpStatusIsTheBareDescription()
    {
        // The connection ends without a reply, so there is no HTTP status to put in front of the
        // description and no body to quote.
        server->scriptDrop("GET", "/api/user/me");
        CallbackProbe p = getMe();
        QVERIFY(p.wait());
        QVERIFY(!p.ok());
        QVERIFY(!p.error().isEmpty());
        QVERIFY2(!p.error().startsWith("HTTP "), qPrintable(p.error()));
        // A dropped connection must not be reported as a time-out; the two have separate texts.
        QVERIFY2(!p.error().startsWith("请求超时"), qPrintable(p.error()));
        QVERIFY(!p.error().contains(" | body="));
        QCOMPARE(p.data(), QJsonObject());
    }

    void noServerIsAnError()
    {
        // Listening and then closing yields a well-formed address on which nothing answers any
        // more.
        FakeServer gone;
        QVERIFY(gone.listen());
        const QString url = gone.baseUrl();
        gone.close();
        client->setBaseUrl(url);
        CallbackProbe p = getMe();
        QVERIFY(p.wait());
        QVERIFY(!p.ok());
        QVERIFY(!p.error().isEmpty());
    }

    void emptyBaseUrlFailsWithoutCrash()
    {
        // This client never gets a base URL. The call still has to report through its callback;
        // staying silent would leave a caller waiting.
        ApiClient c;
        CallbackProbe p;
        c.getMe(p.callback());
        QVERIFY(p.wait());
        QVERIFY(!p.ok());
        QVERIFY(!p.error().isEmpty());
    }

    void neverAnsweringServerTimesOut()
    {
        server->scriptNeverAnswer("GET", "/api/user/me");
        // A short limit keeps the test quick; the server never replies, so the limit alone ends
        // the request.
        client->setRequestTimeoutMs(200);
        CallbackProbe p = getMe();
        QVERIFY(p.wait());
        QCOMPARE(p.error(), QStringLiteral("请求超时: %1").arg(meUrl()));
        QVERIFY(!p.ok());
        QCOMPARE(p.data(), QJsonObject());
        // Aborting a request also finishes its reply. The count is read again after a pause to
        // catch a second call from that path.
        CallbackProbe::settle();
        QCOMPARE(p.count(), 1);
    }

    void slowAnswerWithinTheLimitSucceeds()
    {
        // The reply is held back by 100 ms against a limit of 5000 ms, a margin wide enough for a
        // slow machine.
        server->script("GET", "/api/user/me", HttpResponse::ok(QJsonObject{{"nickname", "n"}}), 100);
        client->setRequestTimeoutMs(5000);
        CallbackProbe p = getMe();
        QVERIFY(p.wait());
        QVERIFY2(p.ok(), qPrintable(p.error()));
        QCOMPARE(p.data().value("nickname").toString(), QString("n"));
    }

    // --- redirects ---

    void sameOriginRedirectIsFollowed_data()
    {
        QTest::addColumn<int>("status");
        // A flag instead of the address itself, as the server does not exist yet when the rows are
        // built.
        QTest::addColumn<bool>("absolute");
        QTest::newRow("302 relative") << 302 << false;
        QTest::newRow("301 absolute") << 301 << true;
        QTest::newRow("307 relative") << 307 << false;
        QTest::newRow("308 absolute") << 308 << true;
    }
    void sameOriginRedirectIsFollowed()
    {
        QFETCH(int, status);
        QFETCH(bool, absolute);
        // The absolute form repeats this server's own base URL, so both forms lead to the same
        // origin.
        const QByteArray loc = (absolute ? server->baseUrl().toUtf8() : QByteArray()) + "/api/user/me2";
        server->script("GET", "/api/user/me", HttpResponse::redirect(status, loc));
        server->script("GET", "/api/user/me2", HttpResponse::ok(QJsonObject{{"nickname", "moved"}}));
        CallbackProbe p = getMe();
        QVERIFY(p.wait());
        QVERIFY2(p.ok(), qPrintable(p.error()));
        QCOMPARE(p.data().value("nickname").toString(), QString("moved"));
        // One request at the target shows that the redirect was followed once, and the token has
        // to travel with it because the origin is unchanged.
        const QList<HttpRequest> hop = server->requestsTo("/api/user/me2");
        QCOMPARE(hop.size(), 1);
        QCOMPARE(hop.first().header("Authorization"), QByteArray("Bearer tok-1"));
    }

    // No redirect to another origin is followed, so neither the token nor a login body
    // (password) ever reaches that host.
    void crossOriginRedirectIsNotFollowed_data()
    {
        QTest::addColumn<int>("status");
        // The rows vary either the address or just the port. Two servers listening on one address
        // have different ports, and a different port already makes another origin.
        QTest::addColumn<QString>("foreignHost");
        QTest::addColumn<int>("call"); // 0 getMe, 1 login, 2 poll, 3 avatar upload
        QTest::newRow("302 other address") << 302 << "127.0.0.2" << 0;
        QTest::newRow("307 other address") << 307 << "127.0.0.2" << 0;
        QTest::newRow("301 other port") << 301 << "127.0.0.1" << 0;
        // The login rows use 307 and 308 because these statuses ask for the same method and body
        // again: following one would send the password to the other host.
        QTest::newRow("308 login to other address") << 308 << "127.0.0.2" << 1;
        QTest::newRow("307 login to other port") << 307 << "127.0.0.1" << 1;
        QTest::newRow("302 poll to other address") << 302 << "127.0.0.2" << 2;
        QTest::newRow("307 avatar to other address") << 307 << "127.0.0.2" << 3;
    }
    void crossOriginRedirectIsNotFollowed()
    {
        QFETCH(int, status);
        QFETCH(QString, foreignHost);
        QFETCH(int, call);
        FakeServer foreign;
        // Not every system has the second loopback address configured; such a row is skipped, not
        // failed.
        if (!foreign.listen(QHostAddress(foreignHost)))
            QSKIP(qPrintable("cannot listen on " + foreignHost + ": " + foreign.errorString()));
        // The other host answers everything with a success, so a redirect that was followed would
        // show up as an ok result as well as in its request count.
        foreign.script("*", "/**", HttpResponse::ok(QJsonObject{{"token", "stolen"}}));
        // The order must match the numbers of the "call" column, which index this list.
        const QStringList paths = {"/api/user/me", "/api/auth/login", "/api/signal/poll", "/api/user/avatar"};
        const QString path = paths.at(call);
        server->script("*", path, HttpResponse::redirect(status, (foreign.baseUrl() + path).toUtf8()));

        const QString avatar = TestEnv::scratchDir() + "/a.png";
        // Written for every row, though only the upload reads it; the file has to exist or the
        // upload would have nothing to send.
        QVERIFY(TestEnv::writeFile(avatar, "png-bytes"));
        CallbackProbe p;
        switch (call) {
        case 0:
            client->getMe(p.callback());
            break;
        case 1:
            client->login("alice", "secret-pw", "pc", p.callback());
            break;
        case 2:
            client->pollSignalForEngine(0, p.callback());
            break;
        case 3:
            client->uploadAvatar(avatar, p.callback());
            break;
        }
        QVERIFY(p.wait());
        QVERIFY(!p.ok());
        QVERIFY(!p.error().isEmpty());
        // For poll and upload only a non-empty error is required, checked above.
        if (call <= 1) // the common handler names the status it refused to follow
            QVERIFY2(p.error().startsWith(QStringLiteral("HTTP %1 ").arg(status)), qPrintable(p.error()));
        // Exactly one request, so the refused redirect is not answered with a retry.
        QCOMPARE(server->requestsTo(path).size(), 1);
        // Time for a stray request to arrive before the other host's count is taken as final.
        CallbackProbe::settle();
        QCOMPARE(foreign.requestCount(), 0);
        // The token offered by the other host must not have replaced the client's own.
        QCOMPARE(client->token(), QString("tok-1"));
    }

    // --- threads ---

    void deliverToUiRunsAtOnceOnGuiThread()
    {
        CallbackProbe p;
        ApiClient::deliverToUi(p.callback(), true, QJsonObject{{"a", 1}}, QString());
        QCOMPARE(p.count(), 1); // before deliverToUi returned
        QCOMPARE(p.thread(), QThread::currentThread());
        QCOMPARE(p.data().value("a").toInt(), 1);
        ApiClient::deliverToUi(ApiCallback(), true, {}, {}); // empty callback: nothing
    }

    void deliverToUiQueuesFromOtherThreads()
    {
        CallbackProbe p;
        // The probe is declared before the thread that refers to it, so it is still alive when the
        // thread object is destroyed.
        std::unique_ptr<QThread> t(
            QThread::create([&p] { ApiClient::deliverToUi(p.callback(), false, {}, "e"); }));
        t->start();
        // QThread::wait blocks without running this thread's event loop, so the callback can be
        // queued but not run yet. The count of 0 below depends on that.
        QVERIFY(t->wait(10000));
        QCOMPARE(p.count(), 0); // queued, not yet run
        QVERIFY(p.wait());
        QCOMPARE(p.thread(), QThread::currentThread());
        QCOMPARE(p.error(), QString("e"));
    }

    void windowCallbacksReachGuiThreadWhileClientOnNetworkThread()
    {
        server->script("*", "/**", HttpResponse::ok(QJsonObject{{"k", "v"}}));
        // Declared in the test's scope, so the client is back on this thread before cleanup
        // destroys it, even after a failed check.
        NetworkThread net(client.get());
        QCOMPARE(client->thread(), &net.thread);
        CallbackProbe p = getMe(); // called from the GUI thread
        QVERIFY(p.wait());
        QVERIFY2(p.ok(), qPrintable(p.error()));
        QCOMPARE(p.thread(), QThread::currentThread());

        // The engine's entry points call back on the client's thread.
        CallbackProbe e;
        client->postHeartbeatForEngine(e.callback());
        QVERIFY(e.wait());
        QVERIFY2(e.ok(), qPrintable(e.error()));
        // These callbacks are not passed on to the GUI thread, so an engine callback must not
        // touch widgets directly.
        QCOMPARE(e.thread(), &net.thread);
    }

    void postedSettersApplyInOrderBeforeLaterRequests()
    {
        server->script("*", "/**", HttpResponse::ok());
        NetworkThread net(client.get());
        client->setToken("tok-2");
        client->setDeviceId("dev-2");
        // The same address with two extra slashes: the getter has to return the stripped form even
        // when the setter is called from another thread.
        client->setBaseUrl(server->baseUrl() + "//");
        // Sent straight after the setters, without waiting for the network thread to catch up.
        CallbackProbe p = getMe();
        // The getters are read on this thread right after the setters and must already show the
        // new values.
        QCOMPARE(client->token(), QString("tok-2"));
        QCOMPARE(client->deviceId(), QString("dev-2"));
        QCOMPARE(client->baseUrl(), server->baseUrl());
        QVERIFY(p.wait());
        // The server saw the new token, so the change took effect before the request that was made
        // after it.
        QCOMPARE(server->lastRequest().header("Authorization"), QByteArray("Bearer tok-2"));
        client->clearAuth();
        QCOMPARE(client->token(), QString());
    }

    void detachBringsClientAndManagerBack()
    {
        server->script("*", "/**", HttpResponse::ok());
        {
            // The inner scope ends the thread before the next request. Its destructor finds the
            // client already detached and just stops the thread.
            NetworkThread net(client.get());
            client->detachFromNetworkThread(); // from the GUI thread: back here
            QCOMPARE(client->thread(), QThread::currentThread());
        }
        // The network thread has ended by now, so this succeeds only if the client's network
        // access came back along with the client.
        CallbackProbe p = getMe();
        QVERIFY(p.wait());
        QVERIFY2(p.ok(), qPrintable(p.error()));
        QCOMPARE(p.thread(), QThread::currentThread());
        CallbackProbe e;
        client->postHeartbeatForEngine(e.callback());
        QVERIFY(e.wait());
        // Engine callbacks run on the client's thread, and that is this one again.
        QCOMPARE(e.thread(), QThread::currentThread());
    }

    void attachToNullThreadDoesNothing()
    {
        // A null thread must leave the client where it is, still usable from here.
        client->attachToNetworkThread(nullptr);
        QCOMPARE(client->thread(), QThread::currentThread());
    }

    // A request sent on the network thread has its time limit there too.
    void abortTimerRunsOnTheNetworkThread()
    {
        server->scriptNeverAnswer("GET", "/api/user/me");
        // Set before the move, so the limit has to hold for a client that changes threads
        // afterwards.
        client->setRequestTimeoutMs(400);
        NetworkThread net(client.get());
        CallbackProbe p = getMe();
        QVERIFY(p.wait());
        QCOMPARE(p.error(), QStringLiteral("请求超时: %1").arg(meUrl()));
        // The limit runs out on the network thread, but the failure is still delivered to the GUI
        // thread.
        QCOMPARE(p.thread(), QThread::currentThread());
    }

    // Replies cannot move between threads safely (Qt's HTTP thread drops its connections to
    // them on its own), so a request still in flight when the client moves ends there, once,
    // as a failure; the client serves the next request from its new thread. Both moves.
    void replyInFlightEndsAtTheMove()
    {
        server->scriptNeverAnswer("GET", "/api/user/me");
        CallbackProbe before = getMe();
        // Waiting until the server has the request makes sure that it is really in flight when the
        // client moves.
        QVERIFY(server->waitForRequests("/api/user/me"));
        {
            // The constructor attaches the client, and that is the first move.
            NetworkThread net(client.get());
            QVERIFY(before.wait());
            // This test sets no short limit: the move ends the request, and the caller gets the
            // time-out text for it.
            QCOMPARE(before.error(), QStringLiteral("请求超时: %1").arg(meUrl()));
            QCOMPARE(before.thread(), QThread::currentThread());

            CallbackProbe during = getMe();
            // The count includes the first request, so 2 means that this one has arrived as well.
            QVERIFY(server->waitForRequests("/api/user/me", 2));
            // The second move, back to this thread, with a request open on the network thread.
            client->detachFromNetworkThread();
            QCOMPARE(client->thread(), QThread::currentThread());
            QVERIFY(during.wait());
            QCOMPARE(during.error(), QStringLiteral("请求超时: %1").arg(meUrl()));
            // Checks that the ended request does not report again once pending events have run.
            CallbackProbe::settle();
            QCOMPARE(during.count(), 1);
        }
        // From here on the same path gets an answer, which shows that the two aborted requests
        // left the client working.
        server->script("GET", "/api/user/me", HttpResponse::ok(QJsonObject{{"nickname", "after"}}));
        CallbackProbe after = getMe();
        QVERIFY(after.wait());
        QVERIFY2(after.ok(), qPrintable(after.error()));
        CallbackProbe::settle();
        // The first request is counted once more at the very end, after both moves and a later
        // success.
        QCOMPARE(before.count(), 1);
        QCOMPARE(after.count(), 1);
    }

    void destroyingTheClientDropsCallbacksInFlight()
    {
        server->scriptNeverAnswer("GET", "/api/user/me");
        CallbackProbe p = getMe();
        // Without this the client might be destroyed before the request was sent, and nothing
        // would be in flight.
        QVERIFY(server->waitForRequests("/api/user/me"));
        // The cleanup that follows resets an empty pointer, which does nothing.
        client.reset();
        CallbackProbe::settle();
        // A destroyed client drops its callbacks without reporting a failure, so code that waits
        // for one must not rely on it after the client is gone.
        QCOMPARE(p.count(), 0);
    }
};

// Runs the tests with an event loop but no GUI, so no display is needed; the thread of main stands
// for the GUI thread. The moc file is included below because the Q_OBJECT class is defined in a
// source file.
QTEST_GUILESS_MAIN(TestApiClient)
#include "tst_apiclient.moc"
