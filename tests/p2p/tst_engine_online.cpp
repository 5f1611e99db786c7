// Going online and offline against the fake server over loopback: the order of the steps,
// onlineStarted, logout and login again, shutdown and the destructor leaving no thread
// behind, and the blocking getters answering from the GUI thread while the network
// thread is busy.

#include "EngineRig.h"

#include "support/TestEnv.h"

#include <QUdpSocket>
#include <QtTest>

class TestEngineOnline : public QObject
{
    Q_OBJECT

    static int pollRequests(const EngineRig& rig)
    {
        return int(rig.server.requestsTo("/api/signal/poll").size());
    }

    static void expectConnectedOnce(EngineRig& rig, int n)
    {
        EngineTestAccess& e = *rig.engine;
        e.onNet([] {});
        QCOMPARE(ConnectionCount::of(&e.udpSocket, SIGNAL(readyRead())), n);
        QCOMPARE(ConnectionCount::of(&e.heartbeatTimer, SIGNAL(timeout())), n);
        QCOMPARE(ConnectionCount::of(&e.pollTimer, SIGNAL(timeout())), n);
    }

private Q_SLOTS:
    void initTestCase() { TestEnv::setClientIdentity(); }

    void goesOnlineInOrder()
    {
        EngineRig rig;
        // No tick within the test: shows that the poll does not leave inside startOnline.
        P2pEngine::Timing t = EngineRig::quickTiming();
        t.pollTickMs = 3600 * 1000;
        QVERIFY(rig.setUp(t));
        QVERIFY(rig.engine->thread() != QThread::currentThread());
        QCOMPARE(rig.engine->thread()->objectName(), QStringLiteral("P2pNetwork"));
        QCOMPARE(rig.api.thread(), rig.engine->thread());
        QVERIFY(!rig.engine->presenceActive());

        QVERIFY(rig.goOnline());
        QVERIFY(rig.engine->presenceActive());
        const quint16 port = rig.engine->localLanPort();
        QVERIFY(port > 0);
        QCOMPARE(rig.engine->localLanIp(), QStringLiteral("127.0.0.1"));

        // Bind, poll start, probes, then onlineStarted.
        const QStringList& l = rig.log->lines;
        const int bound = rig.log->indexOf(QStringLiteral("status:UDP bound 127.0.0.1:%1").arg(port));
        const int poll = rig.log->indexOf(QStringLiteral("status:信令已切换为 HTTP 长轮询"));
        const QString main =
            QStringLiteral("status:UDP 探测 main 127.0.0.1(127.0.0.1):%1").arg(rig.mainPort->port());
        const QString assist =
            QStringLiteral("status:UDP 探测 assist 127.0.0.1(127.0.0.1):%1").arg(rig.assistPort->port());
        const int online = rig.log->indexOf(QStringLiteral("online"));
        QVERIFY2(bound >= 0 && poll > bound && rig.log->indexOf(main) > poll &&
                     rig.log->indexOf(assist) > poll && online > rig.log->indexOf(assist),
                 qPrintable(l.join('\n')));
        QVERIFY(rig.log->matching(QStringLiteral("status:UDP buffers rcv=")).size() == 1);

        // The probe result is reported; presence follows the server's answer.
        QVERIFY(rig.waitForProfiles(1));
        QTRY_VERIFY(rig.log->has(QStringLiteral("presence:1")));
        QVERIFY(rig.engine->isProfileAccepted());
        QCOMPARE(pollRequests(rig), 0);

        // The first tick sends the first long poll.
        t.pollTickMs = 50;
        rig.engine->setTiming(t);
        QVERIFY(rig.server.waitForRequests("/api/signal/poll", 1));
        QCOMPARE(rig.server.requestsTo("/api/signal/poll").first().queryValue("waitMs"),
                 QStringLiteral("200"));
    }

    void startOnlineTwiceAnswersAgain()
    {
        EngineRig rig;
        QVERIFY(rig.setUp());
        QVERIFY(rig.goOnline());
        const quint16 port = rig.engine->localLanPort();
        QVERIFY(rig.goOnline());
        QCOMPARE(rig.engine->localLanPort(), port);
        QVERIFY(rig.log->has(QStringLiteral("status:startOnline ignored: already online")));
        QCOMPARE(rig.mainPort->receivedOfType("PROBE_REQ").size(), 1);
        expectConnectedOnce(rig, 1);
    }

    void stopOnlineBeforeStart()
    {
        EngineRig rig;
        QVERIFY(rig.setUp());
        rig.engine->stopOnline();
        QTRY_VERIFY(rig.log->has(QStringLiteral("presence:0")));
        QCOMPARE(rig.log->matching(QStringLiteral("state:")), QStringList{QStringLiteral("state:0:")});
        QVERIFY(rig.log->has(QStringLiteral("status:已断开连接")));
        QVERIFY(!rig.engine->presenceActive());
        QCOMPARE(rig.engine->localLanPort(), quint16(0));
    }

    void logoutLoginCyclesBindAnew()
    {
        EngineRig rig;
        QVERIFY(rig.setUp());
        for (int cycle = 1; cycle <= 3; ++cycle) {
            QVERIFY(rig.goOnline());
            QCOMPARE(rig.log->count(QStringLiteral("online")), cycle);
            QVERIFY(rig.engine->localLanPort() > 0);
            expectConnectedOnce(rig, 1);
            // A new probe run and a new long poll each time.
            QVERIFY(rig.mainPort->waitForDatagrams("PROBE_REQ", cycle));
            QVERIFY(rig.assistPort->waitForDatagrams("PROBE_REQ", cycle));
            QVERIFY(rig.waitForProfiles(cycle));
            const int polls = pollRequests(rig);
            QVERIFY(rig.server.waitForRequests("/api/signal/poll", polls + 1));
            QTRY_VERIFY(rig.fileThreadRunning());

            rig.engine->stopOnline();
            QVERIFY(!rig.engine->presenceActive());
            QCOMPARE(rig.engine->localLanPort(), quint16(0));
            QCOMPARE(rig.engine->localHoleStatus(), QString());
            QCOMPARE(rig.engine->localLanIp(), QStringLiteral("127.0.0.1")); // kept
            QVERIFY(!rig.engine->isProfileAccepted());
            expectConnectedOnce(rig, 0);
            // Offline: the worker thread is gone, the network thread keeps running.
            QCOMPARE(rig.fileThreadRunning(), false);
            QTRY_VERIFY(!EngineRig::threadNames().contains(QStringLiteral("P2pFile")));
            QVERIFY(EngineRig::threadNames().contains(QStringLiteral("P2pNetwork")));
            QCOMPARE(rig.engine->onNet([&] { return rig.engine->pollInFlight; }), false);
        }
        // The two probe ports saw each probe run's request from the port bound then.
        const auto reqs = rig.mainPort->receivedOfType("PROBE_REQ");
        QCOMPARE(reqs.size(), 3);
    }

    void shutdownLeavesNoThread()
    {
        EngineRig rig;
        QVERIFY(rig.setUp());
        QVERIFY(rig.goOnline());
        QVERIFY(rig.waitForProfiles(1));
        QVERIFY(EngineRig::threadNames().contains(QStringLiteral("P2pNetwork")));
        QVERIFY(EngineRig::threadNames().contains(QStringLiteral("P2pFile")));
        rig.log->clear();

        rig.engine->shutdownNetworkThread();
        QCoreApplication::processEvents();
        QVERIFY(!rig.engine->networkThreadForTest());
        QVERIFY(!rig.engine->fileThreadForTest());
        QCOMPARE(rig.engine->thread(), QThread::currentThread());
        QCOMPARE(rig.api.thread(), QThread::currentThread());
        // QThread::wait returns once the thread's function has ended; the kernel drops
        // the task a moment later.
        QTRY_VERIFY2(!EngineRig::threadNames().contains(QStringLiteral("P2pNetwork")) &&
                         !EngineRig::threadNames().contains(QStringLiteral("P2pFile")),
                     qPrintable(EngineRig::threadNames().join(',')));
        // Quit while online: no presence change; the disconnect is reported once.
        QVERIFY(!rig.log->has(QStringLiteral("presence:0")));
        QCOMPARE(rig.log->matching(QStringLiteral("state:")), QStringList{QStringLiteral("state:0:")});
        QCOMPARE(rig.log->count(QStringLiteral("status:已断开连接")), 1);
        // Nothing acts any more; a second shutdown and the destructor do nothing.
        QVERIFY(!rig.engine->presenceActive());
        rig.engine->shutdownNetworkThread();
        rig.engine->rebindAfterNetworkChange();
        rig.engine.reset();
        // The REST client works on its own again, on this thread.
        bool answered = false;
        rig.api.getMe([&](bool, const QJsonObject&, const QString&) { answered = true; });
        QTRY_VERIFY(answered);
    }

    void destructorShutsDownItself()
    {
        EngineRig rig;
        QVERIFY(rig.setUp());
        QVERIFY(rig.goOnline());
        rig.log.reset();
        QThread* net = rig.engine->networkThreadForTest();
        QVERIFY(net && net->isRunning());
        rig.engine.reset();
        QTRY_VERIFY2(!EngineRig::threadNames().contains(QStringLiteral("P2pNetwork")) &&
                         !EngineRig::threadNames().contains(QStringLiteral("P2pFile")),
                     qPrintable(EngineRig::threadNames().join(',')));
        QCOMPARE(rig.api.thread(), QThread::currentThread());
    }

    void gettersAnswerWhileNetworkThreadIsBusy()
    {
        EngineRig rig;
        QVERIFY(rig.setUp());
        // The long poll is held by the server the whole time.
        rig.server.scriptNeverAnswer("GET", "/api/signal/poll");
        QVERIFY(rig.goOnline());
        const quint16 port = rig.engine->localLanPort();
        QVERIFY(rig.server.waitForRequests("/api/signal/poll", 1));

        QUdpSocket flood;
        QVERIFY(flood.bind(QHostAddress(QStringLiteral("127.0.0.1")), 0));
        const QByteArray junk(1200, 'x');
        int answered = 0;
        for (int round = 0; round < 200; ++round) {
            for (int i = 0; i < 25; ++i)
                flood.writeDatagram(junk, QHostAddress(QStringLiteral("127.0.0.1")), port);
            if (rig.engine->localLanPort() == port && rig.engine->presenceActive() &&
                rig.engine->localLanIp() == QLatin1String("127.0.0.1"))
                ++answered;
        }
        QCOMPARE(answered, 200);
        QTRY_VERIFY(rig.engine->intakeCounters().peerMessages > 0);
    }
};

QTEST_GUILESS_MAIN(TestEngineOnline)
#include "tst_engine_online.moc"
