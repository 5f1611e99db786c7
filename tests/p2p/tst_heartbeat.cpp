// The engine's periodic tick, driven by hand on an injected clock: the device heartbeat to
// the server over REST and UDP, a reconnect asked for by the answer, downloads that stopped
// receiving, and which peers are pinged or dropped.

#include "SessionRig.h"

#include "support/TestEnv.h"

#include <QtTest>

class TestHeartbeat : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { TestEnv::setClientIdentity(); }

    void tellsTheServer()
    {
        SessionRig rig;
        QVERIFY(rig.setUp());
        fake::ProbePort* mainPort = rig.server.probePorts().first();
        rig.engine->onNet([&] { rig.engine->onHeartbeat(); });
        QVERIFY(rig.server.waitForRequests("/api/devices/heartbeat", 1, 3000));
        QVERIFY(mainPort->waitForDatagrams("DEVICE_HB", 1, 3000));
        const QJsonObject hb = mainPort->receivedOfType("DEVICE_HB").first().json;
        QCOMPARE(hb.value("token").toString(), QString(SessionRig::kToken));
        QCOMPARE(hb.value("deviceId").toString(), QString(SessionRig::kDevice));
        QCOMPARE(hb.value("v").toInt(), 1);
        QVERIFY(rig.server.probePorts().at(1)->receivedOfType("DEVICE_HB").isEmpty());

        // An answer asking to reconnect rebinds.
        rig.reconnectOnHeartbeat = true;
        rig.engine->onNet([&] { rig.engine->onHeartbeat(); });
        QTRY_VERIFY(rig.log->has("status:网络地址已变化，正在重新连接"));

        // Logged out: neither heartbeat leaves.
        rig.server.clearRequests();
        mainPort->clearReceived();
        rig.api.clearAuth();
        rig.engine->onNet([&] { rig.engine->onHeartbeat(); });
        QTest::qWait(100);
        QVERIFY(rig.server.requestsTo("/api/devices/heartbeat").isEmpty());
        QVERIFY(mainPort->receivedOfType("DEVICE_HB").isEmpty());
    }

    // A download that received nothing for more than the limit ends with the text the rows
    // show; one exactly at the limit goes on.
    void downloadsThatStopReceivingFail()
    {
        SessionRig rig;
        qint64 now = 100000;
        QVERIFY(rig.setUp());
        rig.engine->setClock([&now] { return now; });
        QVERIFY(rig.handshake());
        rig.engine->onNet([&] {
            auto* s = rig.engine->sessionByDevice(rig.peer.deviceId);
            s->activeDownloads.insert("share0/at-limit.bin", now - 45000);
            s->activeDownloads.insert("share0/past-limit.bin", now - 45001);
        });
        rig.engine->onNet([&] { rig.engine->onHeartbeat(); });
        QTRY_COMPARE(rig.talk->failedDownloads.size(), 1);
        QCOMPARE(rig.talk->failedDownloads.first(),
                 QString("share0/past-limit.bin: 接收超时，请让对方重新发送"));
        QCOMPARE(rig.engine->onNet(
                     [&] { return rig.engine->sessionByDevice(rig.peer.deviceId)->activeDownloads.keys(); }),
                 QStringList{"share0/at-limit.bin"});
    }

    // A direct peer heard from within the limit is pinged; one silent longer is dropped
    // with the text the main window scans for, and gets no ping.
    void silentPeerDroppedLivePeerPinged()
    {
        SessionRig rig;
        qint64 now = 100000;
        QVERIFY(rig.setUp());
        rig.engine->setClock([&now] { return now; });
        QVERIFY(rig.handshake());

        now += 25000;
        rig.engine->onNet([&] { rig.engine->onHeartbeat(); });
        const int ping = rig.peer.waitFor("HEARTBEAT");
        QVERIFY(ping >= 0);
        QCOMPARE(rig.peer.open(rig.peer.received.at(ping)), QString("ping"));
        QVERIFY(rig.engine->isConnectedTo(rig.peer.deviceId));

        now += 1;
        rig.engine->onNet([&] { rig.engine->onHeartbeat(); });
        QTRY_VERIFY(rig.log->has("status:对端无响应，已断开连接"));
        QVERIFY(!rig.engine->isConnectedTo(rig.peer.deviceId));
        QVERIFY(rig.log->has("state:0:"));
        QTest::qWait(50);
        QCOMPARE(rig.peer.count("HEARTBEAT"), 1);
        QCOMPARE(rig.peer.count("CLOSE"), 0);
    }
};

QTEST_GUILESS_MAIN(TestHeartbeat)
#include "tst_heartbeat.moc"
