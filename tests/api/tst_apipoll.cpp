// The signal long poll: request, clamp, abort margin, supersede, abort and reply rules.
#include "api/ApiClient.h"
#include "fakeserver/FakeServer.h"
#include "support/CallbackProbe.h"
#include "support/TestEnv.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QThread>
#include <QtTest>

#include <memory>

using fake::FakeServer;
using fake::HttpRequest;
using fake::HttpResponse;

static const QString kPoll = QStringLiteral("/api/signal/poll");

class TestApiPoll : public QObject
{
    Q_OBJECT

    std::unique_ptr<FakeServer> server;
    std::unique_ptr<ApiClient> client;

private Q_SLOTS:
    void initTestCase() { TestEnv::setClientIdentity(); }

    void init()
    {
        server = std::make_unique<FakeServer>();
        QVERIFY(server->listen());
        server->setTokenDevice("tok-1", "dev-1");
        client = std::make_unique<ApiClient>();
        client->setBaseUrl(server->baseUrl());
        client->setToken("tok-1");
    }

    void cleanup()
    {
        client.reset();
        server.reset();
    }

    void requestLineAndHeaders_data()
    {
        QTest::addColumn<int>("waitMs");
        QTest::addColumn<QByteArray>("target");
        QTest::newRow("negative clamps to 0") << -5 << QByteArray("/api/signal/poll?waitMs=0");
        QTest::newRow("in range") << 1234 << QByteArray("/api/signal/poll?waitMs=1234");
        QTest::newRow("upper bound") << 30000 << QByteArray("/api/signal/poll?waitMs=30000");
        QTest::newRow("above clamps to 30000") << 60000 << QByteArray("/api/signal/poll?waitMs=30000");
    }
    void requestLineAndHeaders()
    {
        QFETCH(int, waitMs);
        QFETCH(QByteArray, target);
        server->script("GET", kPoll, HttpResponse::ok(QJsonArray()));
        CallbackProbe p;
        client->pollSignalForEngine(waitMs, p.callback());
        QVERIFY(p.wait());
        QVERIFY2(p.ok(), qPrintable(p.error()));
        const HttpRequest r = server->lastRequest();
        QCOMPARE(r.method, QByteArray("GET"));
        QCOMPARE(r.target, target);
        QCOMPARE(r.header("Accept"), QByteArray("application/json"));
        QCOMPARE(r.header("Authorization"), QByteArray("Bearer tok-1"));
        QVERIFY(!r.hasHeader("Content-Type"));
        QVERIFY(r.body.isEmpty());
    }

    void withoutTokenNoAuthorization()
    {
        client->clearAuth();
        server->script("GET", kPoll, HttpResponse::ok(QJsonArray()));
        CallbackProbe p;
        client->pollSignalForEngine(0, p.callback());
        QVERIFY(p.wait());
        QVERIFY(!server->lastRequest().hasHeader("Authorization"));
    }

    // The abort timer is the clamped wait plus the margin. With a margin of -29800 ms a
    // clamped 60000 gives 200 ms; an unclamped one would hold for half a minute.
    void abortTimerUsesClampedWaitPlusMargin_data()
    {
        QTest::addColumn<int>("waitMs");
        QTest::addColumn<int>("margin");
        QTest::newRow("-5 aborts after the margin") << -5 << 200;
        QTest::newRow("60000 is clamped before the margin") << 60000 << -29800;
    }
    void abortTimerUsesClampedWaitPlusMargin()
    {
        QFETCH(int, waitMs);
        QFETCH(int, margin);
        server->scriptNeverAnswer("GET", kPoll);
        client->setPollAbortMarginMs(margin);
        client->setRequestTimeoutMs(1); // the common time limit does not apply to the poll
        CallbackProbe p;
        client->pollSignalForEngine(waitMs, p.callback());
        QVERIFY(server->waitForRequests(kPoll));
        QVERIFY(p.wait(1, 8000));
        QVERIFY(!p.ok());
        // The network layer's abort text, not the common handler's time-out text.
        QVERIFY(!p.error().isEmpty());
        QVERIFY2(!p.error().startsWith("请求超时"), qPrintable(p.error()));
        CallbackProbe::settle();
        QCOMPARE(p.count(), 1);
    }

    void holdsUntilServerEvent()
    {
        CallbackProbe p;
        QSignalSpy held(server.get(), &FakeServer::pollHeld);
        client->pollSignalForEngine(25000, p.callback());
        QVERIFY(held.wait(5000));
        QCOMPARE(p.count(), 0);
        server->queueEvent("dev-1", "hole.offer", {{"sessionId", "s1"}});
        server->queueEvent("dev-1", "net.rebind");
        QVERIFY(p.wait());
        QVERIFY2(p.ok(), qPrintable(p.error()));
        const QJsonArray events = p.data().value("_array").toArray();
        QCOMPARE(events.size(), 1); // the first event released the poll; the second waits
        QCOMPARE(events.at(0).toObject().value("event").toString(), QString("hole.offer"));
        QCOMPARE(server->pendingEvents("dev-1").size(), 1);
    }

    // Starting a poll while one is outstanding: the old callback fails first, inside the
    // call, then the new request leaves; each callback runs once.
    void newPollSupersedesOld()
    {
        CallbackProbe a, b;
        QSignalSpy held(server.get(), &FakeServer::pollHeld);
        client->pollSignalForEngine(25000, a.callback());
        QVERIFY(held.wait(5000));
        QStringList order;
        client->pollSignalForEngine(25000, b.callback([&order] { order << "b"; }));
        QCOMPARE(a.count(), 1); // ran before pollSignalForEngine returned
        QVERIFY(!a.ok());
        QVERIFY(!a.error().isEmpty());
        QCOMPARE(b.count(), 0);
        QVERIFY(server->waitForRequests(kPoll, 2));
        QTRY_COMPARE(server->waitingPolls("dev-1"), 1);
        server->queueEvent("dev-1", "relay.start", {{"sessionId", "s2"}});
        QVERIFY(b.wait());
        QVERIFY(b.ok());
        QCOMPARE(b.data().value("_array").toArray().size(), 1);
        CallbackProbe::settle();
        QCOMPARE(a.count(), 1);
        QCOMPARE(b.count(), 1);
    }

    // The aborted poll's callback starts a poll of its own at once: that one is superseded
    // too, so one poll stays outstanding and every callback still runs exactly once. The
    // inner poll is aborted right after it was handed to the network layer, which may or
    // may not have written it to the wire already, so the server sees two or three polls;
    // the outer one is told apart by its wait.
    void supersedeGuardsAgainstReentrantPolls()
    {
        CallbackProbe a, b, c;
        QSignalSpy held(server.get(), &FakeServer::pollHeld);
        ApiClient* cl = client.get();
        client->pollSignalForEngine(25000,
                                    a.callback([cl, c] { cl->pollSignalForEngine(25000, c.callback()); }));
        QVERIFY(held.wait(5000));
        client->pollSignalForEngine(24000, b.callback());
        QCOMPARE(a.count(), 1);
        QCOMPARE(c.count(), 1);
        QVERIFY(!a.ok());
        QVERIFY(!c.ok());
        QCOMPARE(b.count(), 0);
        const auto outerPollArrived = [this] {
            for (const HttpRequest& r : server->requestsTo(kPoll))
                if (r.queryValue(QStringLiteral("waitMs")) == QLatin1String("24000"))
                    return true;
            return false;
        };
        QTRY_VERIFY(outerPollArrived());
        QTRY_COMPARE(server->waitingPolls("dev-1"), 1);
        server->queueEvent("dev-1", "net.rebind");
        QVERIFY(b.wait());
        QVERIFY(b.ok());
        CallbackProbe::settle();
        QCOMPARE(a.count(), 1);
        QCOMPARE(b.count(), 1);
        QCOMPARE(c.count(), 1);
        const int polls = int(server->requestsTo(kPoll).size());
        QVERIFY2(polls == 2 || polls == 3, qPrintable(QString::number(polls)));
    }

    void abortSignalPollEndsTheOutstandingPoll()
    {
        CallbackProbe a;
        QSignalSpy held(server.get(), &FakeServer::pollHeld);
        client->pollSignalForEngine(25000, a.callback());
        QVERIFY(held.wait(5000));
        client->abortSignalPoll();
        QCOMPARE(a.count(), 1);
        QVERIFY(!a.ok());
        client->abortSignalPoll(); // nothing outstanding: nothing happens
        CallbackProbe::settle();
        QCOMPARE(a.count(), 1);

        CallbackProbe b;
        server->queueEvent("dev-1", "net.rebind");
        client->pollSignalForEngine(25000, b.callback());
        QVERIFY(b.wait());
        QVERIFY(b.ok());
        QCOMPARE(b.data().value("_array").toArray().size(), 1);
    }

    void abortFromGuiThreadWhileClientOnNetworkThread()
    {
        QThread net;
        net.start();
        client->attachToNetworkThread(&net);
        CallbackProbe a;
        QSignalSpy held(server.get(), &FakeServer::pollHeld);
        client->pollSignalForEngine(25000, a.callback()); // posted to the network thread
        const bool wasHeld = held.wait(5000);
        client->abortSignalPoll(); // blocks until the network thread has aborted it
        const int countAfterAbort = a.count();
        QThread* cbThread = a.thread();
        client->detachFromNetworkThread();
        net.quit();
        net.wait();
        QVERIFY(wasHeld);
        QCOMPARE(countAfterAbort, 1);
        QCOMPARE(cbThread, &net); // engine callbacks run on the client's thread
    }

    void replyRules_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("error"); // "*": the network layer's description
        QTest::addColumn<QByteArray>("data");
        QTest::newRow("events array") << 200 << QByteArray(R"({"code":0,"data":[{"event":"x"}]})") << true
                                      << "" << QByteArray(R"({"_array":[{"event":"x"}]})");
        QTest::newRow("data object") << 200 << QByteArray(R"({"code":0,"data":{"a":1}})") << true << ""
                                     << QByteArray(R"({"a":1})");
        QTest::newRow("data string is dropped")
            << 200 << QByteArray(R"({"code":0,"data":"s"})") << true << "" << QByteArray("{}");
        QTest::newRow("no data") << 200 << QByteArray(R"({"code":0})") << true << "" << QByteArray("{}");
        QTest::newRow("no code is tolerated")
            << 200 << QByteArray(R"({"data":[]})") << true << "" << QByteArray(R"({"_array":[]})");
        QTest::newRow("server error envelope")
            << 200 << QByteArray(R"({"code":9,"message":"下线了"})") << false << "下线了" << QByteArray("{}");
        QTest::newRow("http error with envelope")
            << 401 << QByteArray(R"({"code":401,"message":"未登录"})") << false << "未登录"
            << QByteArray(R"({"code":401,"message":"未登录"})");
        QTest::newRow("http error without envelope")
            << 502 << QByteArray("<html>bad gateway</html>") << false << "*" << QByteArray("{}");
        // Not an envelope at all: a failure, so the engine backs off instead of re-polling
        // at once in a tight loop.
        QTest::newRow("200 not json") << 200 << QByteArray("<html>portal</html>") << false
                                      << "响应不是 JSON: <html>portal</html>" << QByteArray("{}");
        QTest::newRow("200 empty body")
            << 200 << QByteArray() << false << "空响应 HTTP 200 %URL" << QByteArray("{}");
    }
    void replyRules()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, ok);
        QFETCH(QString, error);
        QFETCH(QByteArray, data);
        server->script("GET", kPoll, HttpResponse::raw(status, body, "application/json"));
        CallbackProbe p;
        client->pollSignalForEngine(100, p.callback());
        QVERIFY(p.wait());
        QCOMPARE(p.ok(), ok);
        if (error == "*") {
            QVERIFY(!p.error().isEmpty());
            QVERIFY2(!p.error().contains(" | body="), qPrintable(p.error()));
        } else {
            QCOMPARE(p.error(), QString(error).replace("%URL", server->baseUrl() + kPoll + "?waitMs=100"));
        }
        QCOMPARE(p.data(), QJsonDocument::fromJson(data).object());
    }
};

QTEST_GUILESS_MAIN(TestApiPoll)
#include "tst_apipoll.moc"
