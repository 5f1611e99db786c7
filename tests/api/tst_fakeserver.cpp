// The fake server itself, driven by a bare QNetworkAccessManager so that its behaviour is
// checked independently of the client under test.
#include "fakeserver/FakeServer.h"
#include "support/TestEnv.h"

#include <QBuffer>
#include <QHttpMultiPart>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QtTest>

using fake::FakeServer;
using fake::HttpRequest;
using fake::HttpResponse;

// Exercises the fake HTTP server over real sockets. Each test, and each data row, builds its own
// server on the stack, scripts routes or queues events, sends requests, then compares what came
// back with what the server recorded. Replies come from one shared network access manager, while
// two tests write raw bytes to a socket to control exactly what is sent. Nothing is shared between
// tests except that manager, whose proxy setting must be made before the first request. Tests wait
// by running the event loop, through finish(), signal spies or the QTRY macros.
class TestFakeServer : public QObject
{
    Q_OBJECT

    QNetworkAccessManager nam;

    // The target is appended to the base URL as it stands, so callers pass it already
    // percent-encoded and with its query. An empty token sends no Authorization header at all. The
    // manager owns the reply, so callers release it with deleteLater().
    QNetworkReply* get(FakeServer& s, const QString& target, const QByteArray& token = {})
    {
        QNetworkRequest req(QUrl(s.baseUrl() + target));
        if (!token.isEmpty())
            req.setRawHeader("Authorization", "Bearer " + token);
        return nam.get(req);
    }

    // Returns false only when the timeout passes. A reply that ended in an HTTP or network error
    // also counts as finished, so callers check the status or error themselves.
    static bool finish(QNetworkReply* r, int timeoutMs = 10000)
    {
        // finished() is emitted once; a spy made after that would wait out the whole timeout and
        // report a failure.
        if (r->isFinished())
            return true;
        QSignalSpy spy(r, &QNetworkReply::finished);
        return spy.wait(timeoutMs);
    }

    // Reads the reply to its end, so it works once per reply: a second call gives an empty object,
    // as does a body that is not a JSON object. Tests that need several fields keep the result.
    static QJsonObject bodyObject(QNetworkReply* r) { return QJsonDocument::fromJson(r->readAll()).object(); }

private Q_SLOTS:
    void initTestCase()
    {
        TestEnv::setClientIdentity();
        // Keeps a system or application proxy from taking requests meant for the loopback address.
        nam.setProxy(QNetworkProxy::NoProxy);
    }

    void listensOnLoopbackOnly_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("127.0.0.1") << "127.0.0.1" << true;
        QTest::newRow("127.0.0.2") << "127.0.0.2" << true;
        QTest::newRow("any") << "0.0.0.0" << false;
        // Loopback, but not IPv4, so it is refused with the same error as a LAN address.
        QTest::newRow("ipv6 loopback") << "::1" << false;
        QTest::newRow("lan") << "192.168.1.10" << false;
    }
    void listensOnLoopbackOnly()
    {
        QFETCH(QString, address);
        QFETCH(bool, accepted);
        FakeServer s;
        QCOMPARE(s.listen(QHostAddress(address)), accepted);
        if (accepted) {
            QVERIFY(s.port() > 0);
            QCOMPARE(s.baseUrl(), QStringLiteral("http://%1:%2").arg(address).arg(s.port()));
        } else {
            QVERIFY(s.errorString().contains("127.0.0.0/8"));
        }
    }

    void recordsEveryRequest()
    {
        FakeServer s;
        QVERIFY(s.listen());
        // The star stands for one path segment. The request below sends a%2Fb there, and the route
        // still matches because the encoded slash does not split the segment.
        s.script("PUT", "/api/things/*/name", HttpResponse::ok(QJsonObject{{"x", 1}}));
        QSignalSpy received(&s, &FakeServer::requestReceived);
        QNetworkRequest req(QUrl(s.baseUrl() + "/api/things/a%2Fb/name?k=v%20w"));
        req.setRawHeader("X-Probe", "yes");
        req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        QNetworkReply* r = nam.put(req, QByteArray("{\"n\":\"z\"}"));
        QVERIFY(finish(r));
        QCOMPARE(r->error(), QNetworkReply::NoError);
        // HttpResponse::ok() puts its argument under the envelope's "data" key, hence the extra
        // step before "x".
        QCOMPARE(bodyObject(r).value("data").toObject().value("x").toInt(), 1);
        r->deleteLater();

        QCOMPARE(s.requestCount(), 1);
        QCOMPARE(received.size(), 1);
        QCOMPARE(received.first().first().value<HttpRequest>().target, s.lastRequest().target);
        const HttpRequest got = s.lastRequest();
        QCOMPARE(got.method, QByteArray("PUT"));
        QCOMPARE(got.target, QByteArray("/api/things/a%2Fb/name?k=v%20w"));
        QCOMPARE(got.rawPath, QByteArray("/api/things/a%2Fb/name"));
        // Segments are split first and decoded afterwards: a%2Fb becomes the single segment "a/b",
        // giving four segments. Decoding first would give five.
        QCOMPARE(got.pathSegments(), QStringList({"api", "things", "a/b", "name"}));
        QCOMPARE(got.queryValue("k"), QString("v w"));
        QCOMPARE(got.header("x-probe"), QByteArray("yes"));
        QCOMPARE(got.jsonBody().value("n").toString(), QString("z"));
        QVERIFY(isLoopbackV4Peer(got));
    }

    void keepAliveServesSeveralRequestsOnOneConnection()
    {
        FakeServer s;
        QVERIFY(s.listen());
        s.script("GET", "/a", HttpResponse::ok());
        // Each reply finishes before the next request starts, which leaves the connection idle and
        // free for reuse.
        for (int i = 0; i < 3; ++i) {
            QNetworkReply* r = get(s, "/a");
            QVERIFY(finish(r));
            QCOMPARE(r->error(), QNetworkReply::NoError);
            r->deleteLater();
        }
        const QList<HttpRequest> reqs = s.requestsTo("/a");
        QCOMPARE(reqs.size(), 3);
        QCOMPARE(reqs.at(1).connectionId, reqs.at(0).connectionId);
        QCOMPARE(reqs.at(2).connectionId, reqs.at(0).connectionId);
        // Sequence numbers rise by one per request, so the third is the first plus 2.
        QCOMPARE(reqs.at(2).sequence, reqs.at(0).sequence + 2);
    }

    // Two requests written back to back on one socket are answered in order.
    void answersBufferedRequestsInOrder()
    {
        FakeServer s;
        QVERIFY(s.listen());
        // The 50 ms delay makes the second answer ready before the first. The server must still
        // hold it back, as HTTP/1.1 requires responses in request order.
        s.script("GET", "/one", HttpResponse::raw(200, "first"), 50);
        s.script("GET", "/two", HttpResponse::raw(200, "second"));
        QTcpSocket sock;
        sock.connectToHost(s.address(), s.port());
        QVERIFY(sock.waitForConnected(5000));
        sock.write("GET /one HTTP/1.1\r\nHost: x\r\n\r\nGET /two HTTP/1.1\r\nHost: x\r\n\r\n");
        QByteArray got;
        // The macro evaluates its condition repeatedly, so each pass appends newly arrived bytes
        // to those already read and a response split over several reads is still found.
        QTRY_VERIFY_WITH_TIMEOUT((got += sock.readAll()).contains("second"), 5000);
        QVERIFY(got.indexOf("first") < got.indexOf("second"));
        QCOMPARE(got.count("HTTP/1.1 200"), 2);
    }

    void malformedRequestGets400AndClose()
    {
        FakeServer s;
        QVERIFY(s.listen());
        QTcpSocket sock;
        sock.connectToHost(s.address(), s.port());
        QVERIFY(sock.waitForConnected(5000));
        sock.write("NONSENSE\r\n\r\n");
        QByteArray got;
        QTRY_VERIFY_WITH_TIMEOUT((got += sock.readAll()).contains("400"), 5000);
        // This side never closes the socket, so reaching the unconnected state means the server
        // did.
        QTRY_COMPARE_WITH_TIMEOUT(sock.state(), QAbstractSocket::UnconnectedState, 5000);
        // A request that cannot be parsed is answered but not recorded.
        QCOMPARE(s.requestCount(), 0);
    }

    void latestRouteWinsAndUsesRetire()
    {
        FakeServer s;
        QVERIFY(s.listen());
        s.script("GET", "/r", HttpResponse::raw(200, "base"));
        // Added later, so it hides the route above for one request and then retires; the two GETs
        // therefore read "once", then "base". The POST route is newer still but does not match a
        // GET.
        s.scriptOnce("GET", "/r", HttpResponse::raw(200, "once"));
        s.script("POST", "/r", HttpResponse::raw(200, "post"));
        QStringList bodies;
        for (int i = 0; i < 2; ++i) {
            QNetworkReply* r = get(s, "/r");
            QVERIFY(finish(r));
            bodies << QString::fromUtf8(r->readAll());
            r->deleteLater();
        }
        QCOMPARE(bodies, QStringList({"once", "base"}));

        s.resetRoutes();
        QNetworkReply* r = get(s, "/r");
        QVERIFY(finish(r));
        QCOMPARE(r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 404);
        QCOMPARE(bodyObject(r).value("code").toInt(), 404);
        r->deleteLater();
    }

    void neverAnswerAndDrop()
    {
        FakeServer s;
        QVERIFY(s.listen());
        s.scriptNeverAnswer("GET", "/hold");
        s.scriptDrop("GET", "/drop");
        QNetworkReply* held = get(s, "/hold");
        // Waits until the request has reached the server; the open exchange count would otherwise
        // be read too early.
        QVERIFY(s.waitForRequests("/hold"));
        QCOMPARE(s.openExchanges(), 1);
        QVERIFY(!held->isFinished());
        held->abort();
        held->deleteLater();

        QNetworkReply* dropped = get(s, "/drop");
        QVERIFY(finish(dropped));
        QCOMPARE(dropped->error(), QNetworkReply::RemoteHostClosedError);
        // The connection closed before any status line, so the attribute is unset and converts to
        // 0.
        QCOMPARE(dropped->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 0);
        dropped->deleteLater();
    }

    void parsesMultipartParts()
    {
        FakeServer s;
        QVERIFY(s.listen());
        s.script("POST", "/up", HttpResponse::ok());
        auto* mp = new QHttpMultiPart(QHttpMultiPart::FormDataType);
        QHttpPart part;
        part.setHeader(QNetworkRequest::ContentTypeHeader, "image/png");
        part.setHeader(QNetworkRequest::ContentDispositionHeader,
                       "form-data; name=\"file\"; filename=\"a;b.png\"");
        // The body has a line starting with two dashes and ends in a line break, so the parser
        // must split only on the real boundary and keep that last CRLF. The length is 4 + 2 + 16 +
        // 2 = 24 bytes.
        part.setBody(QByteArray("\x89PNG\r\n--not-a-boundary\r\n", 24));
        mp->append(part);
        QHttpPart text;
        text.setHeader(QNetworkRequest::ContentDispositionHeader, "form-data; name=\"note\"");
        text.setBody("hello");
        mp->append(text);
        QNetworkReply* r = nam.post(QNetworkRequest(QUrl(s.baseUrl() + "/up")), mp);
        // Posting does not take ownership of the multipart; as a child of the reply it lives
        // through the upload and is deleted with it.
        mp->setParent(r);
        QVERIFY(finish(r));
        r->deleteLater();
        const HttpRequest got = s.lastRequest();
        QVERIFY(got.multipartOk);
        QCOMPARE(got.parts.size(), 2);
        QCOMPARE(got.parts.at(0).name, QByteArray("file"));
        QVERIFY(got.parts.at(0).hasFilename);
        QCOMPARE(got.parts.at(0).filename, QByteArray("a;b.png"));
        QCOMPARE(got.parts.at(0).contentType, QByteArray("image/png"));
        QCOMPARE(got.parts.at(0).body, QByteArray("\x89PNG\r\n--not-a-boundary\r\n", 24));
        QCOMPARE(got.parts.at(1).name, QByteArray("note"));
        QVERIFY(!got.parts.at(1).hasFilename);
        QCOMPARE(got.parts.at(1).body, QByteArray("hello"));
    }

    void pollWithoutTokenIsRefused()
    {
        FakeServer s;
        QVERIFY(s.listen());
        QNetworkReply* r = get(s, "/api/signal/poll?waitMs=1000");
        QVERIFY(finish(r));
        QCOMPARE(r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 401);
        QCOMPARE(bodyObject(r).value("code").toInt(), 401);
        r->deleteLater();
    }

    void pollHoldsUntilAnEventIsQueued()
    {
        FakeServer s;
        QVERIFY(s.listen());
        // With this mapping, the poll is counted and its events are queued under dev-a, not under
        // the token.
        s.setTokenDevice("tok-a", "dev-a");
        // Created before the request so that the signal cannot be missed.
        QSignalSpy held(&s, &FakeServer::pollHeld);
        QNetworkReply* r = get(s, "/api/signal/poll?waitMs=30000", "tok-a");
        QVERIFY(held.wait(5000));
        QCOMPARE(held.first().first().toString(), QString("dev-a"));
        QCOMPARE(s.waitingPolls("dev-a"), 1);
        QVERIFY(!r->isFinished());

        // Events for another caller do not wake this poll.
        s.queueEvent("dev-b", "hole.offer", {{"sessionId", "s0"}});
        QCOMPARE(s.waitingPolls("dev-a"), 1);

        s.queueEvent("dev-a", "hole.offer", {{"sessionId", "s1"}});
        QVERIFY(finish(r));
        const QJsonObject env = bodyObject(r);
        QCOMPARE(env.value("code").toInt(), 0);
        const QJsonArray events = env.value("data").toArray();
        QCOMPARE(events.size(), 1);
        QCOMPARE(events.at(0).toObject().value("event").toString(), QString("hole.offer"));
        QCOMPARE(events.at(0).toObject().value("data").toObject().value("sessionId").toString(),
                 QString("s1"));
        QCOMPARE(s.waitingPolls("dev-a"), 0);
        QCOMPARE(s.pendingEvents("dev-b").size(), 1);
        r->deleteLater();
    }

    void pollDeliversQueuedEventsAtOnceInOrder()
    {
        FakeServer s;
        QVERIFY(s.listen());
        s.queueEvent("tok", "relay.start", {{"n", 1}});
        s.queueEvent("tok", "relay.message", {{"n", 2}});
        QNetworkReply* r = get(s, "/api/signal/poll?waitMs=30000", "tok"); // unmapped: keyed by token
        // finish() gives up after 10 s, well before the 30 s wait ends, so success means the
        // queued events released the poll.
        QVERIFY(finish(r));
        const QJsonArray events = bodyObject(r).value("data").toArray();
        QCOMPARE(events.size(), 2);
        QCOMPARE(events.at(0).toObject().value("event").toString(), QString("relay.start"));
        QCOMPARE(events.at(1).toObject().value("event").toString(), QString("relay.message"));
        QVERIFY(s.pendingEvents("tok").isEmpty());
        r->deleteLater();
    }

    void pollReleasesEmptyWhenWaitPasses_data()
    {
        QTest::addColumn<QString>("query");
        QTest::newRow("short wait") << "waitMs=50";
        QTest::newRow("zero") << "waitMs=0";
        QTest::newRow("negative") << "waitMs=-5";
        QTest::newRow("missing") << "";
        QTest::newRow("capped") << "waitMs=999999";
    }
    void pollReleasesEmptyWhenWaitPasses()
    {
        QFETCH(QString, query);
        FakeServer s;
        QVERIFY(s.listen());
        // Brings the 999999 ms row down to 100 ms; uncapped, it would outlast the 10 s in
        // finish().
        s.setPollWaitCapMs(100);
        QNetworkReply* r = get(s, "/api/signal/poll?" + query, "tok");
        QVERIFY(finish(r));
        const QJsonObject env = bodyObject(r);
        QCOMPARE(env.value("code").toInt(), 0);
        // Checked separately because toArray() also gives an empty array when "data" is missing.
        QVERIFY(env.value("data").isArray());
        QVERIFY(env.value("data").toArray().isEmpty());
        r->deleteLater();
    }

    // A newer poll of the same caller releases the older one, which must not swallow
    // events meant for the newer one.
    void newerPollReleasesOlder()
    {
        FakeServer s;
        QVERIFY(s.listen());
        QSignalSpy held(&s, &FakeServer::pollHeld);
        QNetworkReply* a = get(s, "/api/signal/poll?waitMs=30000", "tok");
        QVERIFY(held.wait(5000));
        QNetworkReply* b = get(s, "/api/signal/poll?waitMs=30000", "tok");
        QVERIFY(finish(a));
        QVERIFY(bodyObject(a).value("data").toArray().isEmpty());
        // The second poll must be held before the event is queued, so that the event meets a
        // waiting poll.
        QTRY_COMPARE(held.size(), 2);
        s.queueEvent("tok", "net.rebind");
        QVERIFY(finish(b));
        QCOMPARE(bodyObject(b).value("data").toArray().size(), 1);
        a->deleteLater();
        b->deleteLater();
    }

    // A poll whose client went away leaves the events queued for the next poll.
    void closedPollKeepsEventsQueued()
    {
        FakeServer s;
        QVERIFY(s.listen());
        QSignalSpy held(&s, &FakeServer::pollHeld);
        QNetworkReply* a = get(s, "/api/signal/poll?waitMs=30000", "tok");
        QVERIFY(held.wait(5000));
        a->abort();
        a->deleteLater();
        // The server notices the closed connection only later; queueing before then could hand the
        // event to the dead poll.
        QTRY_COMPARE(s.waitingPolls("tok"), 0);
        s.queueEvent("tok", "net.rebind");
        QCOMPARE(s.pendingEvents("tok").size(), 1);
        QNetworkReply* b = get(s, "/api/signal/poll?waitMs=30000", "tok");
        QVERIFY(finish(b));
        QCOMPARE(bodyObject(b).value("data").toArray().size(), 1);
        b->deleteLater();
    }

private:
    // Declared outside the slots section, so Qt Test does not run it as a test.
    static bool isLoopbackV4Peer(const HttpRequest& r) { return fake::isLoopbackV4(r.peerAddress); }
};

// The guiless main still creates a core application, whose event loop the sockets need, without
// requiring a display.
QTEST_GUILESS_MAIN(TestFakeServer)
#include "tst_fakeserver.moc"
