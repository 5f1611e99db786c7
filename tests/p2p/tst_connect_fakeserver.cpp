// The fake server's side of connecting (fake::HoleRelay), which the multi-process tests
// rely on: offers for both ends with loopback addresses only, the relay started once and
// announced before anything is relayed, forwards turned into relay.message, and both
// device heartbeats.

#include "api/ApiClient.h"
#include "fakeserver/FakeServer.h"
#include "fakeserver/HoleRelay.h"
#include "fakeserver/ProbePort.h"
#include "support/TestEnv.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkDatagram>
#include <QUdpSocket>
#include <QtTest>

namespace {

// Holds the outcome of one asynchronous API call. A test polls done with QTRY_VERIFY, and the
// other fields mean something only once it is true.
struct Reply
{
    bool done = false;
    bool ok = false;
    QJsonObject data;
    QString error;
};

// The callback keeps a reference to r, so r has to outlive the request. done is never reset here,
// which is why each request in these tests gets its own Reply.
ApiCallback into(Reply& r)
{
    return [&r](bool ok, const QJsonObject& data, const QString& error) {
        r.done = true;
        r.ok = ok;
        r.data = data;
        r.error = error;
    };
}

} // namespace

class TestConnectFakeServer : public QObject
{
    Q_OBJECT

    fake::FakeServer* server = nullptr;
    fake::HoleRelay* relay = nullptr;
    // Both clients live as long as the test object, while the server is new for each test, so
    // init() has to point them at the new base URL every time.
    ApiClient a;
    ApiClient b;

    // Names come back in queue order, so comparing the whole list checks the order and the exact
    // number of events. The tests count on reading without consuming: a relay.start already looked
    // at is expected again in a later list.
    QStringList eventNames(const QString& caller) const
    {
        QStringList out;
        for (const QJsonValue& v : server->pendingEvents(caller))
            out << v.toObject().value("event").toString();
        return out;
    }
    // The first event with that name wins. Without a match the result is an empty object, so the
    // caller's comparison fails on a missing value.
    QJsonObject eventData(const QString& caller, const QString& name) const
    {
        for (const QJsonValue& v : server->pendingEvents(caller)) {
            if (v.toObject().value("event").toString() == name)
                return v.toObject().value("data").toObject();
        }
        return {};
    }

private Q_SLOTS:
    void initTestCase() { TestEnv::setClientIdentity(); }

    // QtTest runs this before each test function, so sessions, queued events and heartbeat counts
    // start fresh with the new server.
    void init()
    {
        server = new fake::FakeServer(this);
        QVERIFY(server->listen());
        relay = new fake::HoleRelay(server);
        // The user ids 11 and 22 are what the tests later expect as peer.userId in offers and in
        // relay.start.
        relay->addDevice("dev-A", "tok-A", 11);
        relay->addDevice("dev-B", "tok-B", 22);
        for (ApiClient* c : {&a, &b})
            c->setBaseUrl(server->baseUrl());
        a.setToken("tok-A");
        b.setToken("tok-B");
        // What the two engines would have reported: B's on a real interface.
        server->state().endpointProfiles.insert("dev-A", QJsonObject{{"lanIp", "127.0.0.1"},
                                                                     {"lanPort", 4001},
                                                                     {"holeStatus", "PORT_FIXED"},
                                                                     {"wanIp", "127.0.0.1"},
                                                                     {"wanPort", 4001}});
        // Neither address is loopback, so this profile shows both rewrites: the LAN address is
        // replaced while port 4002 stays, and the WAN pair is dropped.
        server->state().endpointProfiles.insert("dev-B", QJsonObject{{"lanIp", "192.168.1.7"},
                                                                     {"lanPort", 4002},
                                                                     {"holeStatus", "PORT_VARIABLE"},
                                                                     {"wanIp", "203.0.113.9"},
                                                                     {"wanPort", 50000}});
    }

    // Only the server is deleted; both pointers are then cleared, and init() sets them again
    // before the next test.
    void cleanup()
    {
        delete server;
        server = nullptr;
        relay = nullptr;
    }

    // The two ends learn of the session differently: the caller gets its offer in the HTTP reply,
    // the peer gets a hole.offer event with the same session id.
    void holeRequestOffersBothEndsLoopbackOnly()
    {
        Reply r;
        a.postHoleRequestForEngine("dev-B", into(r));
        QTRY_VERIFY(r.done);
        QVERIFY2(r.ok, qPrintable(r.error));
        const QString sid = r.data.value("sessionId").toString();
        QVERIFY(!sid.isEmpty());
        QCOMPARE(r.data.value("mode").toString(), QString("P2P"));
        const QJsonObject offer = r.data.value("offer").toObject();
        QCOMPARE(offer.value("sessionId").toString(), sid);
        const QJsonObject peerB = offer.value("peer").toObject();
        QCOMPARE(peerB.value("deviceId").toString(), QString("dev-B"));
        QCOMPARE(peerB.value("userId").toInteger(), 22);
        QCOMPARE(peerB.value("lanIp").toString(), QString("127.0.0.1")); // never the real interface
        QCOMPARE(peerB.value("lanPort").toInt(), 4002);
        QCOMPARE(peerB.value("wanIp").toString(), QString()); // not loopback: left out
        QCOMPARE(peerB.value("wanPort").toInt(), 0);

        QCOMPARE(eventNames("dev-B"), QStringList{"hole.offer"});
        const QJsonObject toB = eventData("dev-B", "hole.offer");
        QCOMPARE(toB.value("sessionId").toString(), sid);
        const QJsonObject peerA = toB.value("peer").toObject();
        QCOMPARE(peerA.value("deviceId").toString(), QString("dev-A"));
        QCOMPARE(peerA.value("userId").toInteger(), 11);
        // A's WAN address is already loopback, so it survives the filter that emptied B's.
        QCOMPARE(peerA.value("wanIp").toString(), QString("127.0.0.1"));
        // The caller must not get its offer a second time as an event.
        QVERIFY(eventNames("dev-A").isEmpty());

        // The returned port replaces both the LAN and the WAN port in the endpoint, so neither
        // address leads to the device any more.
        const quint16 hole = relay->makeUnreachable("dev-B");
        QVERIFY(hole != 0);
        QCOMPARE(relay->endpointFor("dev-B").lanPort, int(hole));
        QCOMPARE(relay->endpointFor("dev-B").wanPort, int(hole));
    }

    void relayStartsOnceAndComesFirst()
    {
        Reply r;
        a.postHoleRequestForEngine("dev-B", into(r));
        QTRY_VERIFY(r.done);
        const QString sid = r.data.value("sessionId").toString();
        // Drops the hole.offer left by the request, so the exact lists below can start with
        // relay.start.
        server->state().pendingEvents.clear();

        // The same message is sent three times: before the relay starts, after it, and by an
        // outsider. Only the relay state and the caller's token differ, so they alone decide the
        // outcome.
        const QJsonObject msg{
            {"sessionId", sid}, {"type", "KEY_EXCHANGE"}, {"payload", "{}"}, {"enc", false}};
        Reply early;
        a.postRelayForwardForEngine(msg, into(early));
        QTRY_VERIFY(early.done);
        QVERIFY(!early.ok); // before the relay started: nothing can overtake relay.start

        // Both sides may ask for the relay, as two engines timing out together would. Both
        // requests succeed, yet each device sees a single relay.start.
        Reply fa, fb;
        a.postRelayFallbackForEngine(sid, into(fa));
        b.postRelayFallbackForEngine(sid, into(fb));
        QTRY_VERIFY(fa.done && fb.done);
        QVERIFY(fa.ok && fb.ok);
        QCOMPARE(eventNames("dev-A"), QStringList{"relay.start"});
        QCOMPARE(eventNames("dev-B"), QStringList{"relay.start"});
        QCOMPARE(eventData("dev-A", "relay.start").value("peer").toObject().value("deviceId").toString(),
                 QString("dev-B"));
        QCOMPARE(eventData("dev-B", "relay.start").value("peer").toObject().value("userId").toInteger(), 11);

        Reply fwd;
        a.postRelayForwardForEngine(msg, into(fwd));
        QTRY_VERIFY(fwd.done);
        QVERIFY(fwd.ok);
        QCOMPARE(eventNames("dev-B"), (QStringList{"relay.start", "relay.message"}));
        const QJsonObject rm = eventData("dev-B", "relay.message");
        QCOMPARE(rm.value("fromDeviceId").toString(), QString("dev-A"));
        QCOMPARE(rm.value("type").toString(), QString("KEY_EXCHANGE"));
        // The default of true makes a missing enc key fail the check instead of passing as false.
        QCOMPARE(rm.value("enc").toBool(true), false);

        // tok-C was never registered with addDevice. The session exists and its relay is running,
        // so the refusal can only come from who is calling.
        Reply stranger;
        ApiClient c;
        c.setBaseUrl(server->baseUrl());
        c.setToken("tok-C");
        c.postRelayForwardForEngine(msg, into(stranger));
        QTRY_VERIFY(stranger.done);
        QVERIFY(!stranger.ok); // not a party of the session
    }

    // Heartbeats arrive by HTTP and by UDP and are counted apart: the last argument of
    // heartbeatCount is false for the first kind and true for the second.
    void deviceHeartbeats()
    {
        Reply r;
        relay->setReconnect("dev-A", false, true);
        a.postHeartbeatForEngine(into(r));
        QTRY_VERIFY(r.done);
        QVERIFY(r.ok);
        QCOMPARE(r.data.value("reconnect").toBool(), true);
        // The reconnect request is handed out once: the first heartbeat reports true, the next one
        // false.
        Reply again;
        a.postHeartbeatForEngine(into(again));
        QTRY_VERIFY(again.done);
        QCOMPARE(again.data.value("reconnect").toBool(true), false);
        QCOMPARE(relay->heartbeatCount("dev-A", false), 2);

        fake::ProbePort* port = server->addProbePort();
        QVERIFY(port);
        relay->attachProbePorts();
        QUdpSocket sock;
        QVERIFY(sock.bind(QHostAddress("127.0.0.1"), 0));
        // The device id stays dev-A whatever the token, so the two calls below differ only in
        // whether the token belongs to that device.
        auto hb = [&](const QString& token) {
            const QJsonObject o{{"v", 1}, {"type", "DEVICE_HB"}, {"token", token}, {"deviceId", "dev-A"}};
            sock.writeDatagram(QJsonDocument(o).toJson(QJsonDocument::Compact), port->address(),
                               port->port());
        };
        hb("tok-B"); // another device's token earns nothing
        hb("tok-A");
        QTRY_VERIFY(sock.hasPendingDatagrams());
        const QNetworkDatagram d = sock.receiveDatagram();
        QCOMPARE(QJsonDocument::fromJson(d.data()).object().value("type").toString(),
                 QString("DEVICE_HB_ACK"));
        QCOMPARE(d.senderPort(), int(port->port()));
        // Leaves time for a second acknowledgement to arrive. Without the wait, a late answer to
        // the wrong token could go unnoticed.
        QTest::qWait(50);
        QVERIFY(!sock.hasPendingDatagrams());
        QCOMPARE(relay->heartbeatCount("dev-A", true), 1);
    }
};

QTEST_GUILESS_MAIN(TestConnectFakeServer)
#include "tst_connect_fakeserver.moc"
