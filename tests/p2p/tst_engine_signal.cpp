// The signal long poll against the fake server: events handled in order and the next poll
// at once, the retry pace when the server refuses or stalls, the guards (one poll at a
// time, none without a token, none after going offline), and datagrams that are not what
// they claim to be.

#include "EngineRig.h"

#include "support/TestEnv.h"

#include <QJsonDocument>
#include <QUdpSocket>
#include <QtTest>

// Runs a P2pEngine against the fake server of an EngineRig, which each test builds anew. Server
// replies, queued events and a cleared token are put in place before goOnline(), because polling
// starts from there. The engine works on its own network thread, so tests watch it from outside:
// requests that reached the server, status lines in the log, and intake counters. Engine state
// itself is read through onNet(), and results that arrive later are waited for.
class TestEngineSignal : public QObject
{
    Q_OBJECT

    static int polls(const EngineRig& rig) { return int(rig.server.requestsTo("/api/signal/poll").size()); }

    // onNet() returns only after the network thread has run the call, so work queued there earlier
    // is done; processEvents() then delivers the signals it sent to this thread. The other way
    // round, those signals could be missed.
    static void flush(EngineRig& rig)
    {
        rig.engine->onNet([] {});
        QCoreApplication::processEvents();
    }

private Q_SLOTS:
    void initTestCase() { TestEnv::setClientIdentity(); }

    void eventsHandledInOrder()
    {
        EngineRig rig;
        QVERIFY(rig.setUp());
        const QString me = QString::fromLatin1(EngineRig::kDevice);
        // Queued before the first poll, so one reply carries them all.
        rig.server.queueEvent(me, "relay.error", QJsonObject{{"message", "first"}});
        // Its status line lands between the relay errors, which lets the log show that different
        // kinds of event keep one common order.
        rig.server.queueEvent(me, "net.rebind");
        // Event names are case sensitive. This one must raise neither its own counter nor that of
        // "hole.offer", which the lower-case event below brings to exactly 1.
        rig.server.queueEvent(me, "HOLE.OFFER", QJsonObject{{"sessionId", "S1"}});
        // A number where text is expected reads as an empty string, so the status is "relay.error:
        // " with nothing behind it.
        rig.server.queueEvent(me, "relay.error", QJsonObject{{"message", 42}});
        rig.server.queueEvent(me, "hole.offer", QJsonObject{{"sessionId", "S1"}});
        // Data of the wrong kind does not hide the event: it still counts as one relay.start, and
        // the events behind it are still handled.
        rig.server.queueEventObject(me, QJsonObject{{"event", "relay.start"}, {"data", "not an object"}});
        rig.server.queueEvent(me, "relay.message", QJsonObject{{"type", "CHAT"}, {"sessionId", "S1"}});
        // An entry without an event name must not end the batch; the "last" event behind it proves
        // that.
        rig.server.queueEventObject(me, QJsonObject{{"no", "event"}});
        rig.server.queueEvent(me, "relay.error", QJsonObject{{"message", "last"}});
        QVERIFY(rig.goOnline());

        // "last" was queued last, so its status means the whole batch has been handled and the
        // counters below are final.
        QTRY_VERIFY(rig.log->has(QStringLiteral("status:relay.error: last")));
        const int first = rig.log->indexOf(QStringLiteral("status:relay.error: first"));
        const int rebind = rig.log->indexOf(QStringLiteral("status:网络地址已变化，正在重新连接"));
        // This has to be an exact match of the whole line. A prefix match would find "first" again
        // and break the order check.
        const int number = rig.log->indexOf(QStringLiteral("status:relay.error: "));
        const int last = rig.log->indexOf(QStringLiteral("status:relay.error: last"));
        QVERIFY2(first >= 0 && rebind > first && number > rebind && last > number,
                 qPrintable(rig.log->lines.join('\n')));

        const P2pEngine::IntakeCounters c = rig.engine->intakeCounters();
        // The three are "first", the one with the number 42, and "last".
        QCOMPARE(c.signalEvents.value("relay.error"), 3);
        QCOMPARE(c.signalEvents.value("net.rebind"), 1);
        QCOMPARE(c.signalEvents.value("hole.offer"), 1);
        QCOMPARE(c.signalEvents.value("relay.start"), 1);
        QCOMPARE(c.signalEvents.value("relay.message"), 1);
        QCOMPARE(c.signalEvents.value("HOLE.OFFER"), 0);
        // A relay.message event goes on into the same intake that counts peer datagrams, so it
        // shows up in both counters.
        QCOMPARE(c.peerMessages, 1);
        // The next poll leaves right after the reply.
        QVERIFY(rig.server.waitForRequests("/api/signal/poll", 2));
    }

    // Each row sets one of the two delays to 3,600,000 ms, an hour, far beyond the 10 s the test
    // waits. The polls can then come only from the other delay, at 40 ms.
    void pollEveryTickWhenRefused_data()
    {
        QTest::addColumn<int>("tickMs");
        QTest::addColumn<int>("retryMs");
        QTest::newRow("the tick carries the pace") << 40 << 3600 * 1000;
        QTest::newRow("the retry call carries it alone") << 3600 * 1000 << 40;
    }
    void pollEveryTickWhenRefused()
    {
        QFETCH(int, tickMs);
        QFETCH(int, retryMs);
        EngineRig rig;
        P2pEngine::Timing t = EngineRig::quickTiming();
        t.pollTickMs = tickMs;
        t.pollRetryMs = retryMs;
        QVERIFY(rig.setUp(t));
        rig.server.script("GET", "/api/signal/poll",
                          fake::HttpResponse::error(1, QStringLiteral("服务繁忙"), 503));
        // Sampled whenever a request arrives, whatever its path, so the limit of 1 below covers
        // all exchanges and not just polls.
        int maxOpen = 0;
        connect(&rig.server, &fake::FakeServer::requestReceived, &rig.server,
                [&](const fake::HttpRequest&) { maxOpen = std::max(maxOpen, rig.server.openExchanges()); });
        if (tickMs > 1000) {
            // With no tick the first poll must come from somewhere: the retry after a
            // failure. Start the chain with one tick.
            QVERIFY(rig.goOnline());
            P2pEngine::Timing once = t;
            once.pollTickMs = 40;
            rig.engine->setTiming(once);
            QVERIFY(rig.server.waitForRequests("/api/signal/poll", 1));
            // Puts the hour-long tick back once a poll has arrived, leaving the rest of the six to
            // the 40 ms retry.
            rig.engine->setTiming(t);
        } else {
            QVERIFY(rig.goOnline());
        }
        // With one poll at a time, a sixth request means five have already failed. The sixth may
        // still be open, hence the 5 in the next check.
        QVERIFY(rig.server.waitForRequests("/api/signal/poll", 6, 10000));
        // Each failure is reported; never two polls at once.
        QTRY_VERIFY(rig.log->matching(QStringLiteral("status:信令轮询失败: 服务繁忙")).size() >= 5);
        QVERIFY(maxOpen <= 1);
    }

    void stalledPollIsAbortedAndRetried()
    {
        EngineRig rig;
        P2pEngine::Timing t = EngineRig::quickTiming();
        t.pollWaitMs = 100;
        QVERIFY(rig.setUp(t));
        rig.api.setPollAbortMarginMs(200); // the client gives up 300 ms after asking
        rig.server.scriptNeverAnswer("GET", "/api/signal/poll");
        int maxOpen = 0;
        connect(&rig.server, &fake::FakeServer::requestReceived, &rig.server,
                [&](const fake::HttpRequest& r) {
                    // A stalled poll stays open, so a profile request arriving meanwhile would
                    // make the count 2. Sampling only when a poll arrives shows whether the
                    // previous one was closed first.
                    if (r.rawPath == "/api/signal/poll")
                        maxOpen = std::max(maxOpen, rig.server.openExchanges());
                });
        QVERIFY(rig.goOnline());
        // The third poll leaves only after two were given up, so the two failure lines are checked
        // without waiting.
        QVERIFY(rig.server.waitForRequests("/api/signal/poll", 3, 10000));
        QVERIFY(rig.log->matching(QStringLiteral("status:信令轮询失败: ")).size() >= 2);
        QVERIFY(maxOpen <= 1);
        // The engine keeps answering meanwhile.
        QVERIFY(rig.engine->presenceActive());
    }

    void noPollWithoutToken()
    {
        EngineRig rig;
        QVERIFY(rig.setUp());
        // Done before going online, so there is no moment at which a poll would be allowed.
        rig.api.clearAuth();
        QVERIFY(rig.goOnline());
        QVERIFY(rig.waitForProfiles(1)); // the profile still goes out (and is refused)
        QTest::qWait(300);               // several ticks
        QCOMPARE(polls(rig), 0);
        // Also rules out a poll that was started but never reached the server.
        QCOMPARE(rig.engine->onNet([&] { return rig.engine->pollInFlight; }), false);
    }

    void goingOfflineAbortsThePoll()
    {
        EngineRig rig;
        QVERIFY(rig.setUp());
        rig.server.scriptNeverAnswer("GET", "/api/signal/poll");
        QVERIFY(rig.goOnline());
        // There must be an open poll to abort, otherwise the single failure line expected below
        // would never come.
        QVERIFY(rig.server.waitForRequests("/api/signal/poll", 1));
        rig.log->clear();
        rig.engine->stopOnline();
        flush(rig);
        QTRY_COMPARE(rig.log->matching(QStringLiteral("status:信令轮询失败: ")).size(), 1);
        const int n = polls(rig);
        // One full retry delay plus 200 ms: a retry left over from the aborted poll would have
        // reached the server by now.
        QTest::qWait(EngineRig::quickTiming().pollRetryMs + 200);
        QCOMPARE(polls(rig), n);
        QCOMPARE(rig.log->matching(QStringLiteral("status:信令轮询失败: ")).size(), 1);
    }

    void shutdownAbortsThePollSilently()
    {
        EngineRig rig;
        QVERIFY(rig.setUp());
        rig.server.scriptNeverAnswer("GET", "/api/signal/poll");
        QVERIFY(rig.goOnline());
        QVERIFY(rig.server.waitForRequests("/api/signal/poll", 1));
        rig.log->clear();
        rig.engine->shutdownNetworkThread();
        // Delivers any status still queued for this thread; without it the log would be empty even
        // if the abort had been reported.
        QCoreApplication::processEvents();
        QVERIFY(rig.log->matching(QStringLiteral("status:信令轮询失败: ")).isEmpty());
    }

    void strangeDatagramsAreDropped()
    {
        EngineRig rig;
        QVERIFY(rig.setUp());
        QVERIFY(rig.goOnline());
        QVERIFY(rig.waitForProfiles(1));
        const QHostAddress engineAddr(QStringLiteral("127.0.0.1"));
        const quint16 enginePort = rig.engine->localLanPort();
        // Going online has already moved some counters, so the checks below compare differences.
        const P2pEngine::IntakeCounters before = rig.engine->intakeCounters();
        QUdpSocket peer;
        QVERIFY(peer.bind(QHostAddress(QStringLiteral("127.0.0.1")), 0));
        // Eleven datagrams in three groups: the PROBE_RESP and the DEVICE_HB_ACK pose as server
        // replies from a port that is no server's, the long "VLF1" one goes to the file plane, and
        // the other eight count as peer messages. A new entry must be added to the matching total
        // below.
        const QList<QByteArray> junk = {
            QByteArray("not json at all"),
            QByteArray("[1,2,3]"),
            QByteArray(R"({"type":5,"sessionId":[]})"),
            QByteArray(R"({"type":"PROBE_RESP","nonce":7,"observedPort":"x"})"),
            QByteArray(R"({"type":"DEVICE_HB_ACK","reconnect":true})"),
            QByteArray("VLF1xyz"),                          // 7 bytes: the JSON path
            QByteArray("VLF1") + QByteArray(60000, '\xff'), // a (broken) file-plane frame
            QByteArray(65507, '{'),                         // the largest datagram there is
            QByteArray(),
            QByteArray("{\"type\":\"PUNCH\",\"x\":\"\xff\xfe\"}"),
            QByteArray(200000, '[').left(60000) + QByteArray(60000, ']').left(5000),
        };
        for (const QByteArray& d : junk)
            QVERIFY(peer.writeDatagram(d, engineAddr, enginePort) == d.size());
        // The last datagram sent is one of these eight, so once the count is reached the other
        // three have been handled too and need no waiting.
        QTRY_COMPARE(rig.engine->intakeCounters().peerMessages - before.peerMessages, 8);
        const P2pEngine::IntakeCounters c = rig.engine->intakeCounters();
        QCOMPARE(c.filePlaneFrames - before.filePlaneFrames, 1);
        QCOMPARE(c.foreignServerReplies - before.foreignServerReplies, 2);
        QCOMPARE(c.probeAnswers, before.probeAnswers);
        QCOMPARE(c.heartbeatAcks, before.heartbeatAcks);
        // Even the 65507-byte datagram was read whole.
        QCOMPARE(c.truncated, 0);
        flush(rig);
        // The forged acknowledgement carried "reconnect": true; had it been believed, the engine
        // would have rebound and written this line.
        QVERIFY(!rig.log->has(QStringLiteral("status:网络地址已变化，正在重新连接")));
        // Still alive and listening.
        QVERIFY(rig.engine->presenceActive());
        QCOMPARE(rig.engine->localLanPort(), enginePort);
        // The same message type from the real main server does count, so it was the sender that
        // had the earlier one refused.
        QVERIFY(rig.mainPort->sendTo(QJsonObject{{"type", "DEVICE_HB_ACK"}}, engineAddr, enginePort));
        QTRY_COMPARE(rig.engine->intakeCounters().heartbeatAcks, before.heartbeatAcks + 1);
    }
};

QTEST_GUILESS_MAIN(TestEngineSignal)
#include "tst_engine_signal.moc"
