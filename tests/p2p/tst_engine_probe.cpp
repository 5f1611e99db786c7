// The NAT probe against the fake server's UDP probe ports: the three hole statuses from
// answers that differ in address and port, the endpoint-profile body, login replies
// without usable probe targets, answers that must not count (wrong sender, repeats, after
// going offline), and the rebind with its 20 s limit.

#include "EngineRig.h"

#include "support/TestEnv.h"

#include <QJsonDocument>
#include <QUdpSocket>
#include <QUuid>
#include <QtTest>

// Runs the engine's UDP probe against two fake probe ports on loopback and checks which hole
// status, endpoint-profile body and log lines come out. A test builds its own EngineRig, sets up
// the ports or the login reply first and then goes online, because going online sends the probes
// by itself. It next waits for the number of profile posts it expects and reads the engine, the
// recorded requests and the log. The log is filled from the engine's network thread through queued
// calls, so checks that something is absent need a flush or a wait before them.
class TestEngineProbe : public QObject
{
    Q_OBJECT

    static QJsonObject lanOnly(EngineRig& rig, const QString& hole)
    {
        // Reads the port at the time of the call, so it has to be called while online; offline the
        // port is 0. Callers add the wan keys they expect, and since the bodies are compared as
        // whole objects, a surplus key fails just like a missing one.
        return QJsonObject{
            {"lanIp", "127.0.0.1"}, {"lanPort", int(rig.engine->localLanPort())}, {"holeStatus", hole}};
    }

    // Flushes what the engine's thread has queued for this thread.
    static void flush(EngineRig& rig)
    {
        // Returns only once the network thread has run the empty function, so what that thread
        // queued earlier is already posted here when processEvents delivers it. In the opposite
        // order those calls would still be pending.
        rig.engine->onNet([] {});
        QCoreApplication::processEvents();
    }

private Q_SLOTS:
    void initTestCase() { TestEnv::setClientIdentity(); }

    void holeStatus_data()
    {
        QTest::addColumn<QString>("assistReportsIp"); // "" = the address it saw
        QTest::addColumn<int>("mainReportsPort");     // -1 = the port it saw
        QTest::addColumn<int>("assistReportsPort");
        QTest::addColumn<QString>("hole");
        QTest::addColumn<QJsonObject>("wan"); // "wanPort" -1 stands for the bound port
        // With both ports left at -1 the two servers report what they see, which is the engine's
        // single socket, so the answers agree.
        QTest::newRow("same address and port")
            << "" << -1 << -1 << "PORT_FIXED" << QJsonObject{{"wanIp", "127.0.0.1"}, {"wanPort", -1}};
        // The expected range reaches 20 beyond the reported ports on both sides: 40000 - 20 =
        // 39980 and 40001 + 20 = 40021. wanPort itself is the main server's answer.
        QTest::newRow("same address, ports differ")
            << "" << 40000 << 40001 << "PORT_VARIABLE"
            << QJsonObject{
                   {"wanIp", "127.0.0.1"}, {"wanPort", 40000}, {"wanPortMin", 39980}, {"wanPortMax", 40021}};
        // Two different public addresses leave no single one to report, so the body carries the
        // LAN fields and the status alone.
        QTest::newRow("addresses differ") << "127.0.0.2" << -1 << -1 << "UNHOLEABLE" << QJsonObject{};
    }
    void holeStatus()
    {
        QFETCH(QString, assistReportsIp);
        QFETCH(int, mainReportsPort);
        QFETCH(int, assistReportsPort);
        QFETCH(QString, hole);
        QFETCH(QJsonObject, wan);
        EngineRig rig;
        QVERIFY(rig.setUp());
        // The fake answers must be set before goOnline, since the probes leave during it and the
        // first answer per nonce is the one that counts.
        if (!assistReportsIp.isEmpty())
            QVERIFY(rig.assistPort->setReportedAddress(QHostAddress(assistReportsIp)));
        if (mainReportsPort >= 0)
            rig.mainPort->setReportedPort(mainReportsPort);
        if (assistReportsPort >= 0)
            rig.assistPort->setReportedPort(assistReportsPort);
        QVERIFY(rig.goOnline());
        QVERIFY(rig.waitForProfiles(1));

        const int lanPort = rig.engine->localLanPort();
        QJsonObject expected = lanOnly(rig, hole);
        // The system picks the local port at bind, so the data table cannot know it. There is no
        // address translation on loopback, so the observed port equals the bound one and replaces
        // the -1.
        for (auto it = wan.begin(); it != wan.end(); ++it)
            expected.insert(it.key(), it.value() == QJsonValue(-1) ? QJsonValue(lanPort) : it.value());
        const auto reqs = rig.server.requestsTo("/api/devices/endpoint-profile");
        QCOMPARE(reqs.size(), 1);
        QCOMPARE(reqs.first().method, QByteArray("POST"));
        QCOMPARE(reqs.first().bearerToken(), QString::fromLatin1(EngineRig::kToken));
        QCOMPARE(reqs.first().jsonBody(), expected);

        QCOMPARE(rig.engine->localHoleStatus(), hole);
        QTRY_VERIFY(rig.log->has("status:Profile reported (" + hole + ")"));
        QVERIFY(rig.log->has(QStringLiteral("presence:1")));
        QVERIFY(rig.engine->isProfileAccepted());
        // Just PORT_FIXED gets the label for a reachable peer; PORT_VARIABLE and UNHOLEABLE share
        // the other one.
        QCOMPARE(P2pEngine::holeCapabilityLabel(rig.engine->localHoleStatus()),
                 hole == QLatin1String("PORT_FIXED") ? QStringLiteral("可打洞") : QStringLiteral("不可打洞"));
    }

    void probeRequestShape()
    {
        EngineRig rig;
        QVERIFY(rig.setUp());
        QVERIFY(rig.goOnline());
        QVERIFY(rig.mainPort->waitForDatagrams("PROBE_REQ"));
        QVERIFY(rig.assistPort->waitForDatagrams("PROBE_REQ"));
        const auto m = rig.mainPort->receivedOfType("PROBE_REQ").first();
        const auto a = rig.assistPort->receivedOfType("PROBE_REQ").first();
        for (const auto& d : {m, a}) {
            QCOMPARE(d.json.value("v").toInt(), 1);
            QCOMPARE(d.json.value("deviceId").toString(), QString::fromLatin1(EngineRig::kDevice));
            const QString nonce = d.json.value("nonce").toString();
            // 32 hex digits and 4 hyphens make 36 characters, so this pins the UUID form without
            // braces, which would be 38.
            QCOMPARE(nonce.size(), 36);
            QCOMPARE(nonce, nonce.toLower());
            QVERIFY(!QUuid(nonce).isNull());
            QCOMPARE(d.fromPort, rig.engine->localLanPort()); // from the engine's one socket
            QCOMPARE(d.bytes.indexOf('\n'), -1);              // compact
        }
        // The nonce ties an answer to the request it belongs to, so the two servers must not be
        // given the same one.
        QVERIFY(m.json.value("nonce") != a.json.value("nonce"));
    }

    void profileRefusedMeansNotPresent()
    {
        EngineRig rig;
        QVERIFY(rig.setUp());
        // Scripted before going online, because the engine posts the profile on its own as soon as
        // the probes are settled.
        rig.server.script("POST", "/api/devices/endpoint-profile",
                          fake::HttpResponse::error(40100, QStringLiteral("设备未登记")));
        QVERIFY(rig.goOnline());
        QVERIFY(rig.waitForProfiles(1));
        QTRY_VERIFY(rig.log->has(QStringLiteral("status:Profile failed: 设备未登记")));
        QVERIFY(rig.log->has(QStringLiteral("presence:0")));
        QVERIFY(!rig.log->has(QStringLiteral("presence:1")));
        QVERIFY(!rig.engine->isProfileAccepted());
        // The status comes from the probe answers, not from the server's verdict on the profile,
        // so a refusal leaves it in place while presence is denied.
        QCOMPARE(rig.engine->localHoleStatus(), QStringLiteral("PORT_FIXED"));
    }

    void withoutTwoProbeTargets_data()
    {
        QTest::addColumn<QString>("shape");
        QTest::newRow("main only") << "main";
        QTest::newRow("no probe keys at all") << "none";
        QTest::newRow("assist list not an array") << "bad-assist";
        QTest::newRow("main port 0") << "main-port-0";
        QTest::newRow("main port beyond 65535") << "main-port-big";
        QTest::newRow("assist without host or port") << "assist-incomplete";
    }
    void withoutTwoProbeTargets()
    {
        QFETCH(QString, shape);
        EngineRig rig;
        QVERIFY(rig.setUp());
        // The shape "none" matches no branch below and goes out with the token alone.
        QJsonObject reply{{"token", EngineRig::kToken}};
        const QJsonObject assist = rig.assistPort->asAssistNode();
        if (shape == "main")
            reply.insert("mainUdp", rig.mainPort->asMainUdp());
        if (shape == "bad-assist") {
            reply.insert("mainUdp", rig.mainPort->asMainUdp());
            // A string where a list is expected has to be treated as no assist at all, which
            // leaves main as the single target.
            reply.insert("assistNodes", "127.0.0.1");
        }
        if (shape == "main-port-0" || shape == "main-port-big") {
            // 0 and 70000 lie just outside and well outside the valid range 1 to 65535. The assist
            // is usable here, which shows that one good target of either kind is not enough.
            reply.insert("mainUdp",
                         QJsonObject{{"host", "127.0.0.1"}, {"udpPort", shape == "main-port-0" ? 0 : 70000}});
            reply.insert("assistNodes", QJsonArray{assist});
        }
        if (shape == "assist-incomplete") {
            reply.insert("mainUdp", rig.mainPort->asMainUdp());
            // Four entries that are each unusable for a different reason: no host, no port, a
            // negative port, and a number in place of an object.
            reply.insert("assistNodes",
                         QJsonArray{QJsonObject{{"udpPort", 5}}, QJsonObject{{"host", "127.0.0.1"}},
                                    QJsonObject{{"host", "127.0.0.1"}, {"udpPort", -4}}, 17});
        }
        QVERIFY(rig.goOnline(reply));
        QVERIFY(rig.waitForProfiles(1));
        QVERIFY(rig.log->has(QStringLiteral("status:主服务器或辅助服务器缺失，按中转上报")));
        // No probe was sent, so no outside address was observed and the body has no wan keys.
        QCOMPARE(rig.lastProfile(), lanOnly(rig, "PORT_VARIABLE"));
        QCOMPARE(rig.engine->localHoleStatus(), QStringLiteral("PORT_VARIABLE"));
        // Lets the log line of a probe sent by mistake arrive before the checks that there is
        // none.
        flush(rig);
        QVERIFY(rig.mainPort->received().isEmpty());
        QVERIFY(rig.assistPort->received().isEmpty());
        QVERIFY(rig.log->matching(QStringLiteral("status:UDP 探测")).isEmpty());
    }

    void assistPortForms_data()
    {
        QTest::addColumn<bool>("withStringUdpPort");
        QTest::newRow("\"port\" only") << false;
        QTest::newRow("\"udpPort\" as text, \"port\" as number") << true;
    }
    void assistPortForms()
    {
        QFETCH(bool, withStringUdpPort);
        EngineRig rig;
        QVERIFY(rig.setUp());
        QJsonObject node{{"host", "127.0.0.1"}, {"port", int(rig.assistPort->port())}};
        // The text names the main port and the number names the assist port, so the request counts
        // below tell which was used. Had the text been taken, main would have received two
        // requests and the assist none.
        if (withStringUdpPort)
            node.insert("udpPort", QString::number(rig.mainPort->port()));
        QJsonObject reply = rig.loginReply();
        reply.insert("assistNodes", QJsonArray{node});
        QVERIFY(rig.goOnline(reply));
        QVERIFY(rig.waitForProfiles(1));
        QCOMPARE(rig.assistPort->receivedOfType("PROBE_REQ").size(), 1);
        QCOMPARE(rig.mainPort->receivedOfType("PROBE_REQ").size(), 1);
        QCOMPARE(rig.engine->localHoleStatus(), QStringLiteral("PORT_FIXED"));
    }

    void twoAssistsWithoutMainAreNeverFixed()
    {
        EngineRig rig;
        QVERIFY(rig.setUp());
        // Both ports answer with the same address and port, which gives PORT_FIXED when one of
        // them is main. Without a mainUdp entry the engine must stay at PORT_VARIABLE, though it
        // still reports the address it learned.
        const QJsonObject reply{
            {"assistNodes", QJsonArray{rig.mainPort->asAssistNode("x"), rig.assistPort->asAssistNode()}}};
        QVERIFY(rig.goOnline(reply));
        QVERIFY(rig.waitForProfiles(1));
        QJsonObject expected = lanOnly(rig, "PORT_VARIABLE");
        expected.insert("wanIp", "127.0.0.1");
        expected.insert("wanPort", int(rig.engine->localLanPort()));
        QCOMPARE(rig.lastProfile(), expected);
    }

    void unansweredProbesSettleOnTheTimer_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::newRow("silent assist") << "silent";
        QTest::newRow("assist host does not resolve") << "unresolved";
    }
    void unansweredProbesSettleOnTheTimer()
    {
        QFETCH(QString, fault);
        EngineRig rig;
        QVERIFY(rig.setUp());
        QJsonObject reply = rig.loginReply();
        // In both cases main answers and the assist never does, so the run cannot finish early and
        // has to be closed by the settle timer.
        if (fault == "silent")
            rig.assistPort->setSilent(true);
        else
            reply.insert("assistNodes", QJsonArray{QJsonObject{{"host", "a..b"}, {"udpPort", 3478}}});
        // The empty label between the dots makes this an invalid host name, so the lookup fails
        // without depending on the network.
        QVERIFY(rig.goOnline(reply));
        QVERIFY(rig.waitForProfiles(1));
        // One answer is enough to know the outside address and port, but not to tell whether the
        // port stays the same towards another server. The status is therefore PORT_VARIABLE, and
        // no port range is given.
        QJsonObject expected = lanOnly(rig, "PORT_VARIABLE");
        expected.insert("wanIp", "127.0.0.1");
        expected.insert("wanPort", int(rig.engine->localLanPort()));
        QCOMPARE(rig.lastProfile(), expected);
        QVERIFY(rig.log->has(QStringLiteral("status:辅助探测未齐或端口变化，改为服务器中转")));
        if (fault == "unresolved")
            QVERIFY(rig.log->has(QStringLiteral("status:探测主机解析失败: a..b")));
    }

    void hostNamesAreLookedUp()
    {
        EngineRig rig;
        QVERIFY(rig.setUp());
        QJsonObject reply = rig.loginReply();
        reply.insert("mainUdp", QJsonObject{{"host", "localhost"}, {"udpPort", int(rig.mainPort->port())}});
        QVERIFY(rig.goOnline(reply));
        QVERIFY(rig.waitForProfiles(1));
        // A fixed port needs both answers accepted, so main's answer was matched against the
        // looked-up address and not against the name in the login reply.
        QCOMPARE(rig.engine->localHoleStatus(), QStringLiteral("PORT_FIXED"));
        QVERIFY(rig.log->has(
            QStringLiteral("status:UDP 探测 main localhost(127.0.0.1):%1").arg(rig.mainPort->port())));
    }

    void onlyProbeServersAreBelieved()
    {
        EngineRig rig;
        QVERIFY(rig.setUp());
        // With both ports silent, the answers that reach the engine are the ones this test sends,
        // in the order it chooses.
        rig.mainPort->setSilent(true);
        rig.assistPort->setSilent(true);
        QVERIFY(rig.goOnline());
        QVERIFY(rig.mainPort->waitForDatagrams("PROBE_REQ"));
        QVERIFY(rig.assistPort->waitForDatagrams("PROBE_REQ"));
        const auto mainReq = rig.mainPort->receivedOfType("PROBE_REQ").first();
        const auto assistReq = rig.assistPort->receivedOfType("PROBE_REQ").first();
        const QHostAddress engineAddr(QStringLiteral("127.0.0.1"));
        const quint16 enginePort = rig.engine->localLanPort();
        const QString mainNonce = mainReq.json.value("nonce").toString();
        const QJsonObject forged{
            {"type", "PROBE_RESP"}, {"nonce", mainNonce}, {"observedIp", "127.0.0.9"}, {"observedPort", 1}};

        // Right nonce, wrong sender: another loopback address, and a non-probe port.
        QUdpSocket elsewhere;
        QVERIFY(elsewhere.bind(QHostAddress(QStringLiteral("127.0.0.2")), 0));
        elsewhere.writeDatagram(QJsonDocument(forged).toJson(QJsonDocument::Compact), engineAddr, enginePort);
        // Shares the probe server's address but not its port, so comparing the address alone would
        // let this one through.
        QUdpSocket samehost;
        QVERIFY(samehost.bind(QHostAddress(QStringLiteral("127.0.0.1")), 0));
        samehost.writeDatagram(QJsonDocument(forged).toJson(QJsonDocument::Compact), engineAddr, enginePort);
        QTRY_COMPARE(rig.engine->intakeCounters().foreignServerReplies, 2);
        QTRY_VERIFY(!rig.log->matching(QStringLiteral("status:PROBE_RESP from 127.0.0.2:")).isEmpty());

        // The real answer, then a repeat with another port that must not replace it.
        QVERIFY(rig.mainPort->sendTo(rig.mainPort->answerFor(mainNonce, mainReq.from, 40000), engineAddr,
                                     enginePort));
        // If 40005 replaced 40000, it would no longer match the assist's 40000 below and the
        // status would become PORT_VARIABLE.
        QVERIFY(rig.mainPort->sendTo(rig.mainPort->answerFor(mainNonce, mainReq.from, 40005), engineAddr,
                                     enginePort));
        // An answer with an unknown nonce, from the right place.
        QVERIFY(rig.assistPort->sendTo(rig.assistPort->answerFor("0000", assistReq.from, 1), engineAddr,
                                       enginePort));
        // The three are the real answer, its repeat and the one with the unknown nonce. The
        // counter goes by sender, so it includes answers that are then dropped, while the two
        // forged ones were counted as foreign.
        QTRY_COMPARE(rig.engine->intakeCounters().probeAnswers, 3);
        QVERIFY(
            rig.server.requestsTo("/api/devices/endpoint-profile").isEmpty()); // still waiting for the assist
        // Completes the run with the same port as main. It must arrive before the settle timer
        // fires, which would report PORT_VARIABLE from main's answer alone.
        QVERIFY(rig.assistPort->sendTo(
            rig.assistPort->answerFor(assistReq.json.value("nonce").toString(), assistReq.from, 40000),
            engineAddr, enginePort));
        QVERIFY(rig.waitForProfiles(1));
        QJsonObject expected = lanOnly(rig, "PORT_FIXED");
        expected.insert("wanIp", "127.0.0.1");
        expected.insert("wanPort", 40000);
        QCOMPARE(rig.lastProfile(), expected);
        // Settled at once when all answered; the settle timer later adds nothing.
        QTest::qWait(EngineRig::quickTiming().probeSettleMs + 200);
        QCOMPARE(rig.server.requestsTo("/api/devices/endpoint-profile").size(), 1);
        // No probe answer ever reaches the peer-message handler.
        QCOMPARE(rig.engine->intakeCounters().peerMessages, 0);
    }

    void probeRunEndsWithGoingOffline()
    {
        // A run still waiting for an answer when the user logs out must not report
        // afterwards (it would post port 0 and claim presence while offline).
        EngineRig rig;
        QVERIFY(rig.setUp());
        // Main still answers, so the silent assist is what keeps the run open until the logout.
        rig.assistPort->setSilent(true);
        QVERIFY(rig.goOnline());
        QVERIFY(rig.mainPort->waitForDatagrams("PROBE_REQ"));
        rig.engine->stopOnline();
        // Waits past the moment the settle timer would have fired, since that is when a run left
        // alive would post its profile.
        QTest::qWait(EngineRig::quickTiming().probeSettleMs + 300);
        QVERIFY(rig.server.requestsTo("/api/devices/endpoint-profile").isEmpty());
        QVERIFY(!rig.log->has(QStringLiteral("presence:1")));
        QVERIFY(!rig.engine->isProfileAccepted());
    }

    void rebindOnServerRequest()
    {
        EngineRig rig;
        QVERIFY(rig.setUp());
        QVERIFY(rig.goOnline());
        QVERIFY(rig.waitForProfiles(1));
        // The first login already logged a bind, so the order below is checked only on lines added
        // after this point.
        const int mark = rig.log->lines.size();
        rig.server.queueEvent(QString::fromLatin1(EngineRig::kDevice), QStringLiteral("net.rebind"));
        QTRY_VERIFY(rig.log->has(QStringLiteral("status:网络地址已变化，正在重新连接")));
        // The count runs from the start of the test: one profile from the login and one from the
        // rebind.
        QVERIFY(rig.waitForProfiles(2));
        // Peers dropped first, then the socket bound anew and a second probe run.
        const QStringList after = rig.log->lines.mid(mark);
        const int dropped = int(after.indexOf(QStringLiteral("status:已断开连接")));
        const int note = int(after.indexOf(QStringLiteral("status:网络地址已变化，正在重新连接")));
        QVERIFY2(dropped >= 0 && note > dropped, qPrintable(after.join('\n')));
        QVERIFY(after.indexOf(QStringLiteral("state:0:")) < note);
        QVERIFY(after.indexOf(
                    QStringLiteral("status:UDP bound 127.0.0.1:%1").arg(rig.engine->localLanPort())) > note);
        QCOMPARE(rig.mainPort->receivedOfType("PROBE_REQ").size(), 2);
        QCOMPARE(rig.assistPort->receivedOfType("PROBE_REQ").size(), 2);
        // The second run must come from the newly bound socket, not from the one that was dropped.
        QCOMPARE(rig.mainPort->receivedOfType("PROBE_REQ").last().fromPort, rig.engine->localLanPort());
        QCOMPARE(rig.engine->localHoleStatus(), QStringLiteral("PORT_FIXED"));
    }

    void rebindAtMostOncePer20Seconds()
    {
        EngineRig rig;
        QVERIFY(rig.setUp());
        // Atomic because the test sets the time while the network thread may read it. Shared
        // because this variable is destroyed before the rig, and the engine's copy of the function
        // must still find a valid value then.
        auto clock = std::make_shared<std::atomic<qint64>>(5'000'000);
        rig.engine->setClock([clock] { return clock->load(); });
        QVERIFY(rig.goOnline());
        QVERIFY(rig.waitForProfiles(1));
        const QString note = QStringLiteral("status:网络地址已变化，正在重新连接");
        // The time is set before the call that reads it, and the flush brings in the log line, so
        // the returned count already includes this attempt.
        const auto trigger = [&](qint64 at) {
            clock->store(at);
            rig.engine->rebindAfterNetworkChange();
            flush(rig);
            return rig.log->count(note);
        };
        QCOMPARE(trigger(5'000'000), 1); // the first one always passes
        QCOMPARE(trigger(5'005'000), 1); // 5 s later: ignored
        QCOMPARE(trigger(5'019'999), 1);
        // The limit runs from the last rebind that was carried out. This call comes only 1001 ms
        // after the ignored one at 5'019'999 and still passes, so ignored calls do not extend the
        // wait.
        QCOMPARE(trigger(5'021'000), 2); // 21 s after the first
        // 19,999 ms after the rebind at 5'021'000, one millisecond too early.
        QCOMPARE(trigger(5'040'999), 2);
        QCOMPARE(trigger(5'041'000), 3); // exactly 20 s after the last
        // Offline, a rebind does nothing at all.
        rig.engine->stopOnline();
        // 959 s after the last rebind the limit has long passed, so being offline is the only
        // thing that can hold this one back.
        QCOMPARE(trigger(6'000'000), 3);
    }

    void heartbeatAckRebindsOnlyFromTheProbeServer()
    {
        EngineRig rig;
        QVERIFY(rig.setUp());
        QVERIFY(rig.goOnline());
        QVERIFY(rig.waitForProfiles(1));
        const QHostAddress engineAddr(QStringLiteral("127.0.0.1"));
        const quint16 enginePort = rig.engine->localLanPort();
        const QString note = QStringLiteral("status:网络地址已变化，正在重新连接");

        QUdpSocket elsewhere;
        QVERIFY(elsewhere.bind(QHostAddress(QStringLiteral("127.0.0.3")), 0));
        // Asks for a reconnect from an address that is no probe server, so it must be counted as
        // foreign and have no effect.
        elsewhere.writeDatagram(R"({"type":"DEVICE_HB_ACK","reconnect":true})", engineAddr, enginePort);
        QVERIFY(rig.mainPort->sendTo(QJsonObject{{"type", "DEVICE_HB_ACK"}, {"reconnect", false}}, engineAddr,
                                     enginePort));
        QTRY_COMPARE(rig.engine->intakeCounters().heartbeatAcks, 1);
        // Checked without waiting, because the foreign datagram was sent to the same socket before
        // the acknowledgement that has just been counted.
        QCOMPARE(rig.engine->intakeCounters().foreignServerReplies, 1);
        // A rebind started by either datagram would have its note queued by now, so the zero below
        // means that none began.
        flush(rig);
        QCOMPARE(rig.log->count(note), 0);

        QVERIFY(rig.mainPort->sendTo(QJsonObject{{"type", "DEVICE_HB_ACK"}, {"reconnect", true}}, engineAddr,
                                     enginePort));
        QTRY_COMPARE(rig.log->count(note), 1);
        // Neither the acknowledgements nor the foreign datagram may be passed on as peer messages.
        QCOMPARE(rig.engine->intakeCounters().peerMessages, 0);
    }
};

// Creates a QCoreApplication without a GUI, which is enough for the sockets, timers and queued
// calls used here.
QTEST_GUILESS_MAIN(TestEngineProbe)
#include "tst_engine_probe.moc"
