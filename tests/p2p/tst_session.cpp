// One engine and a hand-driven peer: what the engine accepts from a peer and what it does
// not. Messages without a session, replayed and reflected envelopes, the key exchange from
// an unconfirmed address, numbered messages and acknowledgements from the wrong address,
// liveness and heartbeat answers only for messages that open, the key exchange sent again
// while unanswered and answered again at most three times, relayed messages that overtake
// the key exchange, and chats in flight when their session ends.

#include "SessionRig.h"

#include "support/TestEnv.h"

#include <QDir>
#include <QtTest>

class TestSession : public QObject
{
    Q_OBJECT

    static QJsonObject chatPayload(const QString& text)
    {
        return QJsonObject{{"kind", "text"}, {"text", text}};
    }

    static int chatsWithText(const SessionRig& rig, const QString& text)
    {
        int n = 0;
        for (const QJsonObject& c : rig.talk->chats)
            n += c.value("text").toString() == text;
        return n;
    }

    static int racksFor(PeerSim& p, qint64 seq)
    {
        p.pump();
        int n = 0;
        for (const QJsonObject& m : p.received)
            n += m.value("type").toString() == "RACK" && m.value("ack").toInteger() == seq;
        return n;
    }

private Q_SLOTS:
    void initTestCase() { TestEnv::setClientIdentity(); }

    // A message is attributed only by its "sessionId": none, or one no session has, and it
    // is not acted on, even when it would open with the key.
    void messageWithoutItsSessionIsDropped()
    {
        SessionRig rig;
        QVERIFY(rig.setUp());
        QVERIFY(rig.handshake());

        QJsonObject noSid = rig.peer.envelope("CHAT", chatPayload("no sid"));
        noSid.remove("sessionId");
        QJsonObject otherSid = rig.peer.envelope("CHAT", chatPayload("other sid"));
        otherSid.insert("sessionId", "S-unknown");
        rig.peer.send(noSid);
        rig.peer.send(otherSid);
        rig.peer.send(rig.peer.envelope("CHAT", chatPayload("right sid")));
        QTRY_COMPARE(chatsWithText(rig, "right sid"), 1);
        rig.settle();
        QCOMPARE(chatsWithText(rig, "no sid"), 0);
        QCOMPARE(chatsWithText(rig, "other sid"), 0);
    }

    // The same envelope twice is acted on once; a numbered copy is acknowledged again only
    // under its own number, and a copy renumbered is neither acknowledged nor delivered.
    void replayedEnvelopeActsOnce()
    {
        SessionRig rig;
        QVERIFY(rig.setUp());
        QVERIFY(rig.handshake());

        const QJsonObject plainOnce = rig.peer.envelope("CHAT", chatPayload("plain"));
        rig.peer.send(plainOnce);
        rig.peer.send(plainOnce);
        const QJsonObject numbered =
            rig.peer.envelope("CHAT", chatPayload("numbered"), QJsonObject{{"seq", 1}});
        rig.peer.send(numbered);
        QTRY_COMPARE(racksFor(rig.peer, 1), 1);
        rig.peer.send(numbered); // its RACK was lost, say
        QTRY_COMPARE(racksFor(rig.peer, 1), 2);
        QJsonObject renumbered = numbered;
        renumbered.insert("seq", 2);
        rig.peer.send(renumbered);
        rig.peer.send(rig.peer.envelope("CHAT", chatPayload("after"), QJsonObject{{"seq", 2}}));
        QTRY_COMPARE(chatsWithText(rig, "after"), 1);
        QCOMPARE(racksFor(rig.peer, 2), 1); // for the genuine 2 only
        QCOMPARE(chatsWithText(rig, "plain"), 1);
        QCOMPARE(chatsWithText(rig, "numbered"), 1);
    }

    // Both directions share one key, so the engine's own envelope would open; sent back
    // it must not be taken for the peer's.
    void reflectedEnvelopeIsDropped()
    {
        SessionRig rig;
        QVERIFY(rig.setUp());
        QVERIFY(rig.handshake());

        // Its SHARE_LIST_REQ: served back to itself, that would be a listing nobody asked for.
        const int req = rig.peer.waitFor("SHARE_LIST_REQ");
        QJsonObject own = rig.peer.received.at(req);
        const int before = rig.peer.count("SHARE_LIST_RESP");
        own.insert("seq", 7);
        rig.peer.send(own);
        own.remove("seq");
        rig.peer.send(own);

        // Its ping: answering it would keep a dead peer alive.
        rig.engine->onNet([&] { rig.engine->onHeartbeat(); });
        const int ping = rig.peer.waitFor("HEARTBEAT");
        QVERIFY(ping >= 0);
        QCOMPARE(rig.peer.open(rig.peer.received.at(ping)), QString("ping"));
        rig.peer.send(rig.peer.received.at(ping));

        // A genuine message afterwards still works, so everything above has been handled.
        rig.peer.send(rig.peer.envelope("CHAT", chatPayload("marker")));
        QTRY_COMPARE(chatsWithText(rig, "marker"), 1);
        rig.settle();
        QCOMPARE(racksFor(rig.peer, 7), 0);
        QCOMPARE(rig.peer.count("SHARE_LIST_RESP"), before);
        QCOMPARE(rig.peer.count("HEARTBEAT"), 1);
    }

    // Liveness and heartbeat answers come only from messages that open with the key.
    void onlyOpenedMessagesKeepTheSessionAlive()
    {
        SessionRig rig;
        qint64 now = 1000;
        QVERIFY(rig.setUp());
        rig.engine->setClock([&now] { return now; });
        QVERIFY(rig.handshake());
        QCOMPARE(rig.lastRecvMs(), qint64(1000));

        now = 5000;
        rig.peer.send(rig.peer.plain("HEARTBEAT")); // plain: not answered
        QJsonObject forged = rig.peer.plain("HEARTBEAT");
        forged.insert("enc", true);
        forged.insert("payload", QString::fromLatin1(QByteArray(48, 'A').toBase64()));
        rig.peer.send(forged);
        rig.peer.send(rig.peer.plain("CHAT", QJsonObject{{"enc", false}, {"payload", "{}"}}));
        rig.peer.send(rig.peer.plain("RACK", QJsonObject{{"ack", 1}}));
        rig.peer.send(rig.peer.envelope("HEARTBEAT", QStringLiteral("pong")));
        QTRY_COMPARE(rig.lastRecvMs(), qint64(5000)); // the pong opened
        QCOMPARE(rig.peer.count("HEARTBEAT"), 0);

        now = 9000;
        rig.peer.send(rig.peer.plain("HEARTBEAT"));
        rig.peer.send(forged);
        rig.settle();
        QCOMPARE(rig.lastRecvMs(), qint64(5000));
        rig.peer.send(rig.peer.envelope("HEARTBEAT", QStringLiteral("ping")));
        const int pong = rig.peer.waitFor("HEARTBEAT");
        QVERIFY(pong >= 0);
        QCOMPARE(rig.peer.open(rig.peer.received.at(pong)), QString("pong"));
        QCOMPARE(rig.lastRecvMs(), qint64(9000));
        QCOMPARE(rig.peer.count("HEARTBEAT"), 1);
    }

    // KEY_EXCHANGE is taken only from an address that punched this session (or through the
    // relay on a relay session).
    void keyExchangeOnlyFromAConfirmedPath()
    {
        SessionRig rig;
        QVERIFY(rig.setUp());
        rig.peer.sid = "S1";
        const QJsonObject o = rig.offer("S1");
        rig.engine->onNet([&] { rig.engine->handleHoleOffer(o); });
        QVERIFY(rig.peer.waitFor("PUNCH") >= 0);

        QUdpSocket stranger;
        QVERIFY(stranger.bind(QHostAddress("127.0.0.1"), 0));
        rig.peer.send(rig.peer.keyExchange(), &stranger);
        rig.relayed(rig.peer.keyExchange());
        QTRY_VERIFY(!rig.log->matching("status:KEY_EXCHANGE ignored: unconfirmed path").isEmpty());
        rig.settle();
        QVERIFY(!rig.engine->isConnectedTo(rig.peer.deviceId));

        // One punch from the peer confirms its address; the path need not be ready yet.
        rig.peer.send(rig.peer.plain("PUNCH", QJsonObject{{"phase", "LAN"}}));
        QVERIFY(rig.peer.waitFor("PUNCH_ACK") >= 0);
        rig.peer.send(rig.peer.keyExchange());
        QVERIFY(rig.keyed());
    }

    // A peer key that cannot be read still gets ours out (the peer can then derive and
    // send a good one again); the session stays unkeyed until a readable key arrives.
    void unreadablePeerKeyStillGetsOursOut_data()
    {
        QTest::addColumn<QString>("payload");
        QTest::addColumn<QString>("error");
        QTest::newRow("no pub") << R"({"alg":"P-256"})"
                                << "missing public key";
        QTest::newRow("pub not base64 DER") << R"({"pub":"***"})"
                                            << "malformed public key";
        QTest::newRow("not JSON") << "pub=1"
                                  << "missing public key";
    }

    void unreadablePeerKeyStillGetsOursOut()
    {
        QFETCH(QString, payload);
        QFETCH(QString, error);
        SessionRig rig;
        QVERIFY(rig.setUp());
        rig.peer.sid = "S1";
        const QJsonObject o = rig.offer("S1");
        rig.engine->onNet([&] { rig.engine->handleHoleOffer(o); });
        QVERIFY(rig.peer.waitFor("PUNCH") >= 0);
        rig.peer.send(rig.peer.plain("PUNCH", QJsonObject{{"phase", "LAN"}}));
        QVERIFY(rig.peer.waitFor("PUNCH_ACK") >= 0);
        QCOMPARE(rig.peer.count("KEY_EXCHANGE"), 0); // our path is not ready yet

        rig.peer.send(rig.peer.plain("KEY_EXCHANGE", QJsonObject{{"payload", payload}}));
        const int ours = rig.peer.waitFor("KEY_EXCHANGE");
        QVERIFY(ours >= 0);
        QTRY_VERIFY(rig.log->has("status:KEY_EXCHANGE error: " + error));
        QVERIFY(!rig.engine->isConnectedTo(rig.peer.deviceId));

        QVERIFY(rig.peer.deriveFrom(rig.peer.received.at(ours)));
        rig.peer.send(rig.peer.keyExchange());
        QVERIFY(rig.keyed());
        rig.peer.send(rig.peer.envelope("CHAT", chatPayload("after a bad key")));
        QTRY_COMPARE(chatsWithText(rig, "after a bad key"), 1);
    }

    // The channel acknowledges before anything is opened, so numbered messages and RACKs
    // count only from the session's peer address, and a numbered message that does not
    // open is not acknowledged at all.
    void numberedMessagesOnlyFromThePeer()
    {
        SessionRig rig;
        QVERIFY(rig.setUp());
        QVERIFY(rig.handshake());
        QUdpSocket stranger;
        QVERIFY(stranger.bind(QHostAddress("127.0.0.1"), 0));

        rig.peer.send(rig.peer.envelope("CHAT", chatPayload("from elsewhere"), QJsonObject{{"seq", 1}}),
                      &stranger);
        QJsonObject garbage = rig.peer.plain("CHAT", QJsonObject{{"seq", 1}, {"enc", true}});
        garbage.insert("payload", QString::fromLatin1(QByteArray(64, 'x').toBase64()));
        rig.peer.send(garbage);

        const QString cid = "cid-1";
        QVERIFY(rig.engine->sendChatTextTo(rig.peer.deviceId, "hi", cid));
        const int chat = rig.peer.waitFor("CHAT");
        QVERIFY(chat >= 0);
        const qint64 seq = rig.peer.received.at(chat).value("seq").toInteger();
        QVERIFY(seq >= 2);
        rig.peer.send(rig.peer.plain("RACK", QJsonObject{{"ack", seq}}), &stranger);
        rig.peer.send(rig.peer.envelope("CHAT", chatPayload("marker"), QJsonObject{{"seq", 1}}));
        QTRY_COMPARE(chatsWithText(rig, "marker"), 1);
        rig.settle();
        QCOMPARE(chatsWithText(rig, "from elsewhere"), 0);
        QCOMPARE(racksFor(rig.peer, 1), 1); // the marker's
        QVERIFY(!stranger.hasPendingDatagrams());
        QVERIFY(rig.talk->settled.isEmpty());

        rig.peer.rack(seq);
        QTRY_COMPARE(rig.talk->settled.size(), 1);
        QCOMPARE(rig.talk->settled.first(), qMakePair(cid, true));
    }

    // After this side fell back to plain datagrams, a peer that still numbers its messages
    // keeps getting its RACKs (and its messages delivered), or it would give up on us.
    void numberedMessagesStillAcknowledgedAfterFallback()
    {
        SessionRig rig;
        QVERIFY(rig.setUp());
        QVERIFY(rig.handshake());
        rig.engine->onNet(
            [&] { rig.engine->sessionByDevice(rig.peer.deviceId)->reliableChannel->setEnabled(false); });

        rig.peer.send(rig.peer.envelope("CHAT", chatPayload("one"), QJsonObject{{"seq", 1}}));
        rig.peer.send(rig.peer.envelope("CHAT", chatPayload("three"), QJsonObject{{"seq", 3}}));
        rig.peer.send(rig.peer.envelope("CHAT", chatPayload("two"), QJsonObject{{"seq", 2}}));
        QTRY_COMPARE(rig.talk->chats.size(), 3);
        QCOMPARE(rig.talk->chats.at(1).value("text").toString(), QString("two"));
        QCOMPARE(racksFor(rig.peer, 1) + racksFor(rig.peer, 2) + racksFor(rig.peer, 3), 3);

        // Our own chats now leave plain and are settled on sending.
        QVERIFY(rig.engine->sendChatTextTo(rig.peer.deviceId, "plain now", "cid-p"));
        const int chat = rig.peer.waitFor("CHAT");
        QVERIFY(chat >= 0);
        QVERIFY(!rig.peer.received.at(chat).contains("seq"));
        QTRY_COMPARE(rig.talk->settled.size(), 1);
        QCOMPARE(rig.talk->settled.first(), qMakePair(QString("cid-p"), true));
    }

    // Unanswered, the KEY_EXCHANGE goes out again every resend interval, a bounded number of
    // times; once keyed, a repeated KEY_EXCHANGE with the same key is answered at most three
    // times and one with another key not at all.
    void keyExchangeResentAndAnsweredBounded()
    {
        SessionRig rig;
        P2pEngine::Timing t = SessionRig::quickTiming();
        t.keyExchangeResendMs = 40;
        t.keyExchangeResends = 4;
        QVERIFY(rig.setUp(t));
        rig.peer.sid = "S1";
        const QJsonObject o = rig.offer("S1");
        rig.engine->onNet([&] { rig.engine->handleHoleOffer(o); });
        const int p = rig.peer.waitFor("PUNCH");
        QVERIFY(p >= 0);
        QJsonObject ack = rig.peer.received.at(p);
        ack.insert("type", "PUNCH_ACK");
        rig.peer.send(ack);
        rig.peer.send(rig.peer.plain("PUNCH"));
        QTRY_COMPARE(rig.peer.count("KEY_EXCHANGE"), 5);
        QTest::qWait(200); // several resend intervals: no sixth
        QCOMPARE(rig.peer.count("KEY_EXCHANGE"), 5);

        QVERIFY(rig.peer.deriveFrom(rig.peer.received.at(rig.peer.waitFor("KEY_EXCHANGE"))));
        rig.peer.send(rig.peer.keyExchange());
        QVERIFY(rig.keyed());
        for (int i = 0; i < 6; ++i)
            rig.peer.send(rig.peer.keyExchange());
        PeerSim other;
        rig.peer.send(rig.peer.plain("KEY_EXCHANGE", QJsonObject{{"payload", other.keyText()}}));
        rig.peer.send(rig.peer.envelope("CHAT", chatPayload("marker")));
        QTRY_COMPARE(chatsWithText(rig, "marker"), 1);
        QCOMPARE(rig.peer.count("KEY_EXCHANGE"), 5 + 3);

        // Once the peer confirmed, it has our key: a late duplicate of its own is not
        // answered at all.
        SessionRig confirmed;
        QVERIFY(confirmed.setUp());
        QVERIFY(confirmed.handshake());
        confirmed.peer.send(confirmed.peer.envelope("KEY_CONFIRM", "OK:" + confirmed.peer.deviceId));
        QTRY_VERIFY(confirmed.log->has("status:KEY_CONFIRM ok OK:" + confirmed.peer.deviceId));
        const int before = confirmed.peer.count("KEY_EXCHANGE");
        confirmed.peer.send(confirmed.peer.keyExchange());
        confirmed.peer.send(confirmed.peer.envelope("CHAT", chatPayload("marker")));
        QTRY_COMPARE(chatsWithText(confirmed, "marker"), 1);
        QCOMPARE(confirmed.peer.count("KEY_EXCHANGE"), before);
    }

    // Forwards are separate requests: a relayed KEY_CONFIRM or CHAT may arrive before the
    // KEY_EXCHANGE it depends on. They wait, in order, and are handled once keyed.
    void relayedMessagesThatOvertakeTheKeyExchangeWait()
    {
        SessionRig rig;
        QVERIFY(rig.setUp());
        QVERIFY(rig.relayStarted());
        QVERIFY(rig.peer.deriveFrom(rig.forwards.at(rig.forwardOf("KEY_EXCHANGE"))));

        rig.relayed(rig.relayedEnvelope("KEY_CONFIRM", "OK:" + rig.peer.deviceId));
        rig.relayed(
            rig.relayedEnvelope("CHAT", QString::fromUtf8(JsonUtil::toBytes(chatPayload("early 1")))));
        rig.relayed(
            rig.relayedEnvelope("CHAT", QString::fromUtf8(JsonUtil::toBytes(chatPayload("early 2")))));
        rig.settle();
        QVERIFY(rig.talk->chats.isEmpty());
        QVERIFY(rig.log->matching("status:KEY_CONFIRM").isEmpty());

        const QJsonObject kx{{"type", "KEY_EXCHANGE"},
                             {"sessionId", rig.peer.sid},
                             {"deviceId", rig.peer.deviceId},
                             {"enc", false},
                             {"payload", rig.peer.keyText()}};
        rig.relayed(kx);
        QTRY_COMPARE(rig.talk->chats.size(), 2);
        QCOMPARE(rig.talk->chats.at(0).value("text").toString(), QString("early 1"));
        QCOMPARE(rig.talk->chats.at(1).value("text").toString(), QString("early 2"));
        QVERIFY(rig.log->has("status:KEY_CONFIRM ok OK:" + rig.peer.deviceId));
        QVERIFY(rig.engine->isRelayTo(rig.peer.deviceId));

        // What waits is bounded.
        SessionRig flood;
        QVERIFY(flood.setUp());
        QVERIFY(flood.relayStarted());
        QVERIFY(flood.peer.deriveFrom(flood.forwards.at(flood.forwardOf("KEY_EXCHANGE"))));
        for (int i = 0; i < P2pEngine::kMaxHeldRelayMessages + 10; ++i)
            flood.relayed(
                flood.relayedEnvelope("CHAT", QString::fromUtf8(JsonUtil::toBytes(chatPayload("x")))));
        QJsonObject kx2 = kx;
        kx2.insert("payload", flood.peer.keyText());
        kx2.insert("sessionId", flood.peer.sid);
        flood.relayed(kx2);
        QTRY_COMPARE(flood.talk->chats.size(), P2pEngine::kMaxHeldRelayMessages);
        QVERIFY(!flood.log->matching("status:relayed CHAT dropped").isEmpty());
    }

    // A relay start for a session whose relay already runs changes nothing: the live
    // session is not reported as not ready.
    void repeatedRelayStartIsIgnored()
    {
        SessionRig rig;
        QVERIFY(rig.setUp());
        QVERIFY(rig.relayStarted());
        QVERIFY(rig.peer.deriveFrom(rig.forwards.at(rig.forwardOf("KEY_EXCHANGE"))));
        rig.relayed(QJsonObject{
            {"type", "KEY_EXCHANGE"}, {"sessionId", rig.peer.sid}, {"payload", rig.peer.keyText()}});
        QVERIFY(rig.keyed());
        rig.settle();
        rig.log->clear();
        const QJsonObject start{
            {"sessionId", rig.peer.sid},
            {"peer", QJsonObject{{"deviceId", rig.peer.deviceId}, {"userId", SessionRig::kPeerUser}}}};
        rig.engine->onNet([&] { rig.engine->handleRelayStart(start); });
        rig.settle();
        QVERIFY(rig.log->matching("state:").isEmpty());
        QVERIFY(rig.log->has("status:忽略重复 relay.start session=" + rig.peer.sid));
        QVERIFY(rig.engine->isRelayTo(rig.peer.deviceId));
    }

    // A session that ends takes its unacknowledged chats with it; each is reported failed
    // rather than left pending for ever.
    void chatsInFlightFailWhenTheSessionEnds()
    {
        SessionRig rig;
        QVERIFY(rig.setUp());
        QVERIFY(rig.handshake());
        QVERIFY(rig.engine->sendChatTextTo(rig.peer.deviceId, "one", "c1"));
        QVERIFY(rig.engine->sendChatTextTo(rig.peer.deviceId, "two", "c2"));
        QVERIFY(rig.peer.waitFor("CHAT", 0, 3000,
                                 [](const QJsonObject& m) { return m.value("cid") == "c2"; }) >= 0);
        rig.engine->disconnectPeer(rig.peer.deviceId);
        QTRY_COMPARE(rig.talk->settled.size(), 2);
        QVERIFY(rig.talk->settled.contains(qMakePair(QString("c1"), false)));
        QVERIFY(rig.talk->settled.contains(qMakePair(QString("c2"), false)));
        QVERIFY(rig.peer.waitFor("CLOSE") >= 0);
    }

    // What a peer's CHAT becomes: the session's device and user, the time of receipt when
    // the payload gives none, only the known keys.
    void chatRecordFromThePeer()
    {
        SessionRig rig;
        QVERIFY(rig.setUp());
        QVERIFY(rig.handshake());
        rig.peer.send(rig.peer.envelope("CHAT", QJsonObject{{"kind", "file"},
                                                            {"name", "../../etc/passwd\n"},
                                                            {"size", 12},
                                                            {"chatPath", "__chat__/x"},
                                                            {"fromDeviceId", "dev-someone-else"},
                                                            {"peerUserId", 999},
                                                            {"at", 0},
                                                            {"script", "<b>x</b>"},
                                                            {"media", 5}}));
        QTRY_COMPARE(rig.talk->chats.size(), 1);
        const QJsonObject rec = rig.talk->chats.first();
        QCOMPARE(rec.value("fromDeviceId").toString(), rig.peer.deviceId);
        QCOMPARE(rec.value("peerUserId").toInteger(), SessionRig::kPeerUser);
        QVERIFY(rec.value("at").toInteger() > 1600000000000LL);
        QCOMPARE(rec.value("name").toString(), QString("....etcpasswd"));
        QVERIFY(!rec.contains("script"));
        QVERIFY(!rec.contains("media"));
        QCOMPARE(rec.value("size").toInteger(), 12);
    }

    // A listing whose answer would not fit one datagram is cut to the entries that fit, in
    // their order; unfitted it could not be sent at all.
    void listingTrimmedToOneDatagram()
    {
        SessionRig rig;
        QVERIFY(rig.setUp());
        const QString dir = TestEnv::scratchDir() + "/big-share";
        QVERIFY(QDir().mkpath(dir));
        for (int i = 0; i < 600; ++i)
            QVERIFY(TestEnv::writeFile(
                QStringLiteral("%1/%2-%3.txt").arg(dir).arg(i, 3, 10, QChar('0')).arg(QString(120, 'n')),
                "x"));
        LocalPrefs prefs;
        ShareItemConfig item;
        item.path = dir;
        prefs.shares << item;
        rig.engine->setLocalPrefs(prefs);
        QVERIFY(rig.handshake());

        const int mark = int(rig.peer.received.size());
        rig.peer.send(
            rig.peer.envelope("SHARE_LIST_REQ", QJsonObject{{"path", "share0"}}, QJsonObject{{"seq", 1}}));
        const int resp = rig.peer.waitFor("SHARE_LIST_RESP", mark);
        QVERIFY2(resp >= 0, qPrintable(rig.log->lines.join('\n')));
        QVERIFY(rig.peer.sizes.at(resp) <= P2pEngine::kMaxDatagramBytes);
        QVERIFY(rig.peer.sizes.at(resp) > P2pEngine::kMaxDatagramBytes - 1000); // nothing cut that fitted
        const QJsonObject listing = JsonUtil::parseObject(rig.peer.open(rig.peer.received.at(resp)).toUtf8());
        const QJsonArray entries = listing.value("entries").toArray();
        QVERIFY(entries.size() > 100 && entries.size() < 500);
        for (int i = 0; i < entries.size(); ++i)
            QVERIFY(entries.at(i).toObject().value("name").toString().startsWith(
                QStringLiteral("%1-").arg(i, 3, 10, QChar('0'))));
        QCOMPARE(listing.value("path").toString(), QString("share0"));

        // Through the relay the whole listing goes.
        const QJsonObject whole{{"path", "share0"},
                                {"entries", QJsonArray{QJsonObject{{"name", QString(70000, 'a')}}}}};
        const QJsonObject relayed = rig.engine->onNet([&] {
            P2pEngine::PeerSession s;
            s.relay = true;
            return rig.engine->fitListingToDatagram(&s, whole);
        });
        QCOMPARE(relayed, whole);
    }

    void punchScheduleAndRelayCheck_data()
    {
        QTest::addColumn<bool>("wan");
        QTest::addColumn<int>("lanPunches");
        QTest::addColumn<int>("wanPunches");
        // Every 50 ms from 0 to the window's end, both ends included.
        QTest::newRow("LAN only") << false << 11 << 0;
        QTest::newRow("LAN and WAN") << true << 11 << 21;
    }

    // Nobody answers: punches at every interval for the window, then the relay is asked for.
    void punchScheduleAndRelayCheck()
    {
        QFETCH(bool, wan);
        QFETCH(int, lanPunches);
        QFETCH(int, wanPunches);
        SessionRig rig;
        P2pEngine::Timing t = SessionRig::quickTiming();
        t.punchIntervalMs = 50;
        t.lanPunchWindowMs = 500;
        t.wanPunchWindowMs = 1000;
        QVERIFY(rig.setUp(t));
        rig.server.onSync("POST", "/api/hole/relay-fallback",
                          [](const fake::HttpRequest&) { return fake::HttpResponse::ok(); });
        PeerSim wanSide;
        QVERIFY(wanSide.bind());
        QJsonObject o = rig.offer("S1");
        o.insert("wanPunchAllowed", wan);
        QJsonObject peer = o.value("peer").toObject();
        peer.insert("wanIp", "127.0.0.1");
        peer.insert("wanPort", int(wanSide.port()));
        o.insert("peer", peer);
        rig.engine->onNet([&] { rig.engine->handleHoleOffer(o); });

        QVERIFY(rig.server.waitForRequests("/api/hole/relay-fallback", 1, 5000));
        QCOMPARE(rig.server.requestsTo("/api/hole/relay-fallback")
                     .first()
                     .jsonBody()
                     .value("sessionId")
                     .toString(),
                 QString("S1"));
        QTRY_VERIFY(rig.log->has("status:打洞失败，已请求中转"));
        QTest::qWait(150); // a punch after the check would show here
        QCOMPARE(rig.peer.count("PUNCH"), lanPunches);
        QCOMPARE(wanSide.count("PUNCH"), wanPunches);
        for (const QJsonObject& m : rig.peer.received)
            QCOMPARE(m.value("phase").toString(), QString("LAN"));
    }

    // A keyed session heard from recently is reused; one silent longer than the limit is
    // replaced through a new hole request, its peer told with CLOSE.
    void connectReusesALiveSessionOnly()
    {
        SessionRig rig;
        qint64 now = 1000;
        QVERIFY(rig.setUp());
        rig.engine->setClock([&now] { return now; });
        rig.server.onSync("POST", "/api/hole/request", [](const fake::HttpRequest&) {
            return fake::HttpResponse::ok(QJsonObject{{"sessionId", "S2"}, {"mode", "P2P"}});
        });
        QVERIFY(rig.handshake());

        now += rig.engine->onNet([&] { return rig.engine->timing.peerStaleMs; });
        int mark = int(rig.peer.received.size());
        rig.engine->connectDevice(rig.peer.deviceId);
        QTRY_VERIFY(rig.log->has("status:已连接，刷新共享列表…"));
        QVERIFY(rig.peer.waitFor("SHARE_LIST_REQ", mark) >= 0);
        QTest::qWait(300); // past the request delay
        QVERIFY(rig.server.requestsTo("/api/hole/request").isEmpty());

        now += 1;
        mark = int(rig.peer.received.size());
        rig.engine->connectDevice(rig.peer.deviceId);
        QVERIFY(rig.server.waitForRequests("/api/hole/request", 1, 3000));
        QVERIFY(rig.log->has("status:会话可能已失效，正在重新连接…"));
        QVERIFY(rig.log->has("status:正在重新连接…"));
        QVERIFY(rig.peer.waitFor("CLOSE", mark) >= 0);
        QCOMPARE(
            rig.server.requestsTo("/api/hole/request").first().jsonBody().value("targetDeviceId").toString(),
            rig.peer.deviceId);
    }

    void sanitizeChatPayload_data()
    {
        QTest::addColumn<QJsonObject>("in");
        QTest::addColumn<QJsonObject>("out");
        QTest::newRow("known keys kept") << QJsonObject{{"kind", "text"}, {"text", "hi"}, {"at", 5}}
                                         << QJsonObject{{"kind", "text"}, {"text", "hi"}, {"at", 5}};
        QTest::newRow("local-only keys dropped")
            << QJsonObject{{"kind", "text"},       {"self", true}, {"localPath", "/etc/passwd"},
                           {"sendStatus", "sent"}, {"cid", "c"},   {"sentAt", 5},
                           {"ts", "12:00"},        {"error", ""}}
            << QJsonObject{{"kind", "text"}};
        QTest::newRow("unknown keys dropped")
            << QJsonObject{{"kind", "text"}, {"html", "<b>"}, {"onclick", 1}}
            << QJsonObject{{"kind", "text"}};
        QTest::newRow("wrong types dropped") << QJsonObject{{"kind", 1},
                                                            {"text", QJsonArray{}},
                                                            {"size", "12"},
                                                            {"self", "yes"},
                                                            {"durationMs", true}}
                                             << QJsonObject{};
        QTest::newRow("separators and controls") << QJsonObject{{"name", "a/b\\c\td\x01"
                                                                         "e\u007f\u0085f.txt"}}
                                                 << QJsonObject{{"name", "abcdef.txt"}};
        const QString longName =
            QString(100, QChar(0x8BED)) + QStringLiteral(".wav"); // 3 bytes each in UTF-8
        QTest::newRow("name capped") << QJsonObject{{"name", longName}}
                                     << QJsonObject{{"name", QString(85, QChar(0x8BED))}};
        const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80"); // 4 bytes, a surrogate pair
        QTest::newRow("no half character")
            << QJsonObject{{"name", QString(QString(254, QLatin1Char('a')) + emoji)}}
            << QJsonObject{{"name", QString(254, 'a')}};
    }

    void sanitizeChatPayload()
    {
        QFETCH(QJsonObject, in);
        QFETCH(QJsonObject, out);
        QCOMPARE(P2pEngine::sanitizeChatPayload(in), out);
    }
};

QTEST_GUILESS_MAIN(TestSession)
#include "tst_session.moc"
