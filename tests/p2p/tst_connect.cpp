// Two real engines in two processes over loopback UDP: a punched direct session with its
// key exchange, the relay when punching cannot work, and the end of a session by CLOSE.

#include "HostPair.h"

#include "support/TestEnv.h"

#include <QtTest>

class TestConnect : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { TestEnv::setClientIdentity(); }

    void directSession()
    {
        HostPair pair;
        QVERIFY(pair.setUp());
        TestHost* a = pair.addHost("A", 11);
        TestHost* b = pair.addHost("B", 22);
        QVERIFY(a && b);

        QVERIFY2(HostPair::connect(a, b), qPrintable(HostPair::dump(a) + '\n' + HostPair::dump(b)));
        QVERIFY(a->statusLines().filter("HOLE_OK").size() + b->statusLines().filter("HOLE_OK").size() >= 1);
        QVERIFY(!a->statusLines().filter("CRYPTO_OK").isEmpty());
        QVERIFY(!b->statusLines().filter("CRYPTO_OK").isEmpty());
        QVERIFY(!a->statusLines().filter("可靠UDP通道已启用").isEmpty());

        const QJsonObject sa = a->request("state", {{"deviceId", b->deviceId()}});
        QVERIFY(sa.value("isConnectedTo").toBool());
        QVERIFY(sa.value("sessionReadyTo").toBool());
        QVERIFY(!sa.value("isRelayTo").toBool());
        QVERIFY(sa.value("canSendChatTo").toBool());
        QCOMPARE(sa.value("connectedPeerId").toString(), b->deviceId());
        QCOMPARE(sa.value("connectedPeerUserId").toInteger(), 22);
        const QJsonObject sb = b->request("state", {{"deviceId", a->deviceId()}});
        QCOMPARE(sb.value("sessionId").toString(), sa.value("sessionId").toString());
        QCOMPARE(sb.value("connectedPeerUserId").toInteger(), 11);
        QVERIFY(pair.relay->forwards().isEmpty());
    }

    // Each side's offer points at a port that swallows every datagram: the punches die,
    // both ask for the relay after the LAN-and-WAN window, the server starts it and the key
    // exchange runs through forwards.
    void relayWhenPunchingIsBlocked()
    {
        HostPair pair;
        QVERIFY(pair.setUp());
        QJsonObject timing = HostPair::quickTiming();
        timing.insert("lanPunchWindowMs", 500);
        timing.insert("wanPunchWindowMs", 800);
        TestHost* a = pair.addHost("A", 11, timing);
        TestHost* b = pair.addHost("B", 22, timing);
        QVERIFY(a && b);
        QVERIFY(pair.relay->makeUnreachable(a->deviceId()));
        QVERIFY(pair.relay->makeUnreachable(b->deviceId()));

        QVERIFY2(HostPair::connect(a, b), qPrintable(HostPair::dump(a) + '\n' + HostPair::dump(b)));
        QVERIFY(pair.relay->swallowedDatagrams() > 0);
        QVERIFY(a->statusLines().filter("HOLE_OK").isEmpty());
        // Whichever side timed out first asked; the other may have seen the relay start
        // before its own check came.
        QVERIFY(pair.relay->session(pair.relay->lastSessionId()).fallbackRequests >= 1);
        QVERIFY(!b->statusLines().filter("无法进行打洞，通过服务器中转").isEmpty());
        // The channel stays off on a relay session; the key exchange went as forwards.
        QVERIFY(a->statusLines().filter("可靠UDP通道已启用").isEmpty());
        const auto session = pair.relay->session(pair.relay->lastSessionId());
        QVERIFY(session.relayStarted);
        auto forwardTypes = [&] {
            QStringList types;
            for (const auto& f : pair.relay->forwards())
                types << f.body.value("type").toString() + (f.body.value("enc").toBool() ? "+enc" : "");
            return types;
        };
        // Each side confirms right after deriving, so the confirmations may still be on their way.
        QTRY_VERIFY2(forwardTypes().count("KEY_CONFIRM+enc") >= 2, qPrintable(forwardTypes().join(',')));
        QVERIFY(forwardTypes().count("KEY_EXCHANGE") >= 2);
        QVERIFY(forwardTypes().filter("KEY_EXCHANGE+enc").isEmpty());

        const QJsonObject sa = a->request("state", {{"deviceId", b->deviceId()}});
        QVERIFY(sa.value("isRelayTo").toBool());
        QVERIFY(sa.value("canSendChatTo").toBool());
        QVERIFY(sa.value("sessionReadyTo").toBool());
    }

    // Disconnecting sends CLOSE; the peer ends its side and says so.
    void closeEndsThePeersSession()
    {
        HostPair pair;
        QVERIFY(pair.setUp());
        TestHost* a = pair.addHost("A", 11);
        TestHost* b = pair.addHost("B", 22);
        QVERIFY(a && b);
        QVERIFY(HostPair::connect(a, b));

        const int mb = b->mark();
        a->send("disconnect", {{"deviceId", b->deviceId()}});
        QVERIFY2(b->waitForStatus("对端关闭会话 dev-A-00", 5000, mb) >= 0, qPrintable(HostPair::dump(b, mb)));
        QVERIFY(b->waitForEvent(
                    "sessionStateChanged", [](const QJsonObject& e) { return !e.value("ready").toBool(); },
                    5000, mb) >= 0);
        QVERIFY(a->waitForStatus("已断开连接 dev-B-00") >= 0);
        QVERIFY(!b->request("state", {{"deviceId", a->deviceId()}}).value("isConnectedTo").toBool());
        QVERIFY(!a->request("state", {{"deviceId", b->deviceId()}}).value("isConnectedTo").toBool());
    }

    void peerThatVanishesIsDropped_data()
    {
        QTest::addColumn<bool>("killed");
        QTest::newRow("stopped") << false;
        QTest::newRow("killed") << true;
    }

    // A peer that stops answering is found by the heartbeat: silent longer than the limit,
    // dropped with the text the main window scans for.
    void peerThatVanishesIsDropped()
    {
        QFETCH(bool, killed);
        HostPair pair;
        QVERIFY(pair.setUp());
        QJsonObject timing = HostPair::quickTiming();
        timing.insert("heartbeatMs", 200);
        timing.insert("peerStaleMs", 1500);
        TestHost* a = pair.addHost("A", 11, timing);
        TestHost* b = pair.addHost("B", 22, timing);
        QVERIFY(a && b);
        QVERIFY(HostPair::connect(a, b));

        if (!killed) {
            // Pings and their answers keep a live pair together past the limit.
            QTest::qWait(2000);
            QVERIFY(a->request("state", {{"deviceId", b->deviceId()}}).value("isConnectedTo").toBool());
        }

        const int ma = a->mark();
        if (killed)
            b->kill();
        else
            QVERIFY(b->suspend());
        QVERIFY2(a->waitForStatus("对端无响应，已断开连接", 5000, ma) >= 0,
                 qPrintable(HostPair::dump(a, ma)));
        QVERIFY(a->find(
                    [](const QJsonObject& e) {
                        return e.value("event").toString() == "sessionStateChanged" &&
                               !e.value("ready").toBool();
                    },
                    ma) >= 0);
        QVERIFY(!a->request("state", {{"deviceId", b->deviceId()}}).value("isConnectedTo").toBool());
    }
};

QTEST_GUILESS_MAIN(TestConnect)
#include "tst_connect.moc"
