// The connector alone, against a host that records what it is asked: which addresses a
// session's path is confirmed for, when a path counts as ready, which timers of an old
// attempt stay silent, when the relay is asked for, and which server answers of a hole
// request still act.

#include "p2p/PeerConnector.h"

#include <QTest>

#include <map>
#include <memory>

namespace {

// Adds to ConnectorSession what the connector reaches through host calls such as connectorPeer and
// connectorKeyed. Fields used without a cast, such as attempt, pathReady, relay and
// confirmedPaths, come from the base.
struct FakeSession : ConnectorSession
{
    QString sid;
    PeerEndpoint peer;
    QString role;
    bool fileTransferAllowed = true;
    // Nothing in the fake sets this to true; a test does so to play a finished key exchange, and
    // destroyConnectorSession clears it.
    bool keyed = false;
    bool keyExchangeSent = false;
    bool hasKeyPair = false;
    // Lookups by session ID or device skip a record while this is false. That models a session
    // that has been created but not yet published.
    bool indexed = false;
};

// One datagram as handed to the host, with its target, so that a test can check both content and
// destination.
struct Sent
{
    QJsonObject obj;
    QHostAddress to;
    quint16 port = 0;
};

class FakeHost : public PeerConnectorHost
{
public:
    // The records are held by pointer, so a FakeSession* kept by a test stays valid while others
    // are added. destroyConnectorSession leaves the record here; discardConnectorSession erases
    // it.
    std::map<QString, std::unique_ptr<FakeSession>> records; // by session ID
    QList<Sent> datagrams;
    QStringList statusLines;
    // Starting an exchange is recorded here and nothing more: keyed and keyExchangeSent stay as
    // they were, so a test sets them itself if it needs them.
    QStringList keyExchangesStarted; // session IDs
    QStringList relayFallbacks;      // session IDs
    QList<QJsonObject> relayForwards;
    // Unanswered requests with their callbacks. A test calls the callback when it wants the
    // server's answer to arrive, which lets it cancel or start another request first.
    QList<QPair<QString, ServerReply>> holeAsks;
    QStringList destroyed;
    QString activePeer;
    Timing timing;
    bool server = true;
    bool keyPairsFail = false;
    bool shuttingDown = false;

    // Makes a session that lookups find at once, unlike createConnectorSession. Adding a session
    // ID a second time replaces the first record, and pointers to that one become invalid.
    FakeSession* add(const QString& sid, const QString& deviceId)
    {
        auto r = std::make_unique<FakeSession>();
        r->sid = sid;
        r->peer.deviceId = deviceId;
        r->indexed = true;
        // Taken before the move, because r is null once the map owns the record.
        FakeSession* raw = r.get();
        records[sid] = std::move(r);
        return raw;
    }
    // The cast is unchecked. It holds because the sessions this host hands out are all FakeSession
    // objects.
    static FakeSession* fake(ConnectorSession* s) { return static_cast<FakeSession*>(s); }
    static const FakeSession* fake(const ConnectorSession* s) { return static_cast<const FakeSession*>(s); }
    // Counts the recorded datagrams of one type to one exact address and port. The comparison
    // yields 0 or 1, which is added to the count.
    int punchesTo(const QString& ip, int port, const QString& type = QStringLiteral("PUNCH")) const
    {
        int n = 0;
        for (const Sent& d : datagrams)
            n += d.to == QHostAddress(ip) && d.port == port && d.obj.value("type").toString() == type;
        return n;
    }

    ConnectorSession* connectorSessionForSid(const QString& sid) override
    {
        const auto it = records.find(sid);
        return it != records.end() && it->second->indexed ? it->second.get() : nullptr;
    }
    ConnectorSession* connectorSessionForDevice(const QString& deviceId) override
    {
        // The map is ordered by session ID, so if several indexed sessions belong to one device,
        // the one with the lowest ID is returned.
        for (auto& [sid, r] : records) {
            if (r->indexed && r->peer.deviceId == deviceId)
                return r.get();
        }
        return nullptr;
    }
    ConnectorSession* createConnectorSession(const QString& deviceId, const QString& sid) override
    {
        FakeSession* s = add(sid, deviceId);
        // add() marks the record as indexed, which is undone here: the session stays invisible to
        // lookups until indexConnectorSession is called for it.
        s->indexed = false;
        return s;
    }
    // Frees the record, so neither the connector nor a test may use the pointer afterwards.
    void discardConnectorSession(ConnectorSession* s) override { records.erase(fake(s)->sid); }
    void indexConnectorSession(ConnectorSession* s) override { fake(s)->indexed = true; }
    void destroyConnectorSession(ConnectorSession* s, bool, bool) override
    {
        // Raising the attempt makes timers scheduled under the previous number stale. The record
        // itself stays in the map, hidden from lookups, so pointers to it remain valid.
        s->attempt += 1;
        s->pathReady = false;
        fake(s)->keyed = false;
        fake(s)->indexed = false;
        destroyed << fake(s)->sid;
    }
    const QString& connectorSid(const ConnectorSession* s) const override { return fake(s)->sid; }
    PeerEndpoint& connectorPeer(ConnectorSession* s) override { return fake(s)->peer; }
    void setSessionRole(ConnectorSession* s, const QString& role) override { fake(s)->role = role; }
    void setFileTransferAllowed(ConnectorSession* s, bool allowed) override
    {
        fake(s)->fileTransferAllowed = allowed;
    }
    bool connectorKeyed(const ConnectorSession* s) const override { return fake(s)->keyed; }
    bool connectorKeyExchangeSent(const ConnectorSession* s) const override
    {
        return fake(s)->keyExchangeSent;
    }
    bool connectorHasKeyPair(const ConnectorSession* s) const override { return fake(s)->hasKeyPair; }
    // With keyPairsFail set, the session keeps hasKeyPair as it was and the connector sees the
    // failure in the return value.
    bool makeConnectorKeyPair(ConnectorSession* s) override
    {
        if (keyPairsFail)
            return false;
        fake(s)->hasKeyPair = true;
        return true;
    }
    void startConnectorKeyExchange(ConnectorSession* s) override { keyExchangesStarted << fake(s)->sid; }
    void makeActivePeer(const QString& deviceId) override { activePeer = deviceId; }
    void reloadSharesFor(qint64) override {}
    void reportSessionState(bool, const QString&) override {}
    void reportConnectorStatus(const QString& text) override { statusLines << text; }
    QString ownDevice() const override { return QStringLiteral("own-device"); }
    bool sendConnectorDatagram(const QJsonObject& obj, const QHostAddress& to, quint16 port) override
    {
        // Nothing reaches a socket. The send is reported as successful, so the tests here do not
        // cover a failing one.
        datagrams.append({obj, to, port});
        return true;
    }
    bool hasServer() const override { return server; }
    // Unlike the two relay calls below, this keeps the reply without calling it, since the order
    // of answer and cancel is what the hole request test varies.
    void askHole(const QString& deviceId, ServerReply reply) override { holeAsks.append({deviceId, reply}); }
    void askRelayFallback(const QString& sid, ServerReply reply) override
    {
        relayFallbacks << sid;
        // The reply runs before this call returns. Whatever the connector does on success is
        // therefore finished by the time a test sees the entry in relayFallbacks.
        reply(true, {}, {});
    }
    void askRelayForward(const QJsonObject& body, ServerReply reply) override
    {
        relayForwards << body;
        reply(true, {}, {});
    }
    Timing connectorTiming() const override { return timing; }
    bool connectorShuttingDown() const override { return shuttingDown; }
};

// Builds the server's offer for a session. The peer has a WAN address even when wan is false, so a
// missing WAN punch can be put down to the wanPunchAllowed flag and not to a missing address.
QJsonObject offerFor(const QString& sid, const QString& deviceId, bool fallbackRelay, bool wan)
{
    return QJsonObject{{"sessionId", sid},
                       {"role", "A"},
                       {"mode", "P2P"},
                       {"wanPunchAllowed", wan},
                       {"fallbackRelay", fallbackRelay},
                       {"peer", QJsonObject{{"deviceId", deviceId},
                                            {"userId", 7},
                                            {"lanIp", "127.0.0.1"},
                                            {"lanPort", 40001},
                                            {"wanIp", "127.0.0.2"},
                                            {"wanPort", 40002}}}};
}

// Short windows: every timer of a schedule fires within a few hundred milliseconds.
PeerConnectorHost::Timing quickTiming()
{
    // The LAN window of 60 ms leaves room for about three punches at 20 ms intervals, the WAN
    // window of 100 ms for about five. Timers are not exact, so tests check for at least one punch
    // instead of a fixed number.
    PeerConnectorHost::Timing t;
    t.holeRequestDelayMs = 1;
    t.punchIntervalMs = 20;
    t.lanPunchWindowMs = 60;
    t.wanPunchWindowMs = 100;
    return t;
}

} // namespace

// Qt Test runs each function once per row of its _data function. Each run builds its own host and
// connector, so no state passes between rows. The host is declared first and is therefore
// destroyed after the connector that was given it.
class PeerConnectorTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // A direct KEY_EXCHANGE is taken only from where this session's PUNCH or PUNCH_ACK came.
    void confirmedPathIsWherePunchesCameFrom_data()
    {
        QTest::addColumn<bool>("viaAck");
        QTest::addColumn<QString>("askIp");
        QTest::addColumn<int>("askPort");
        QTest::addColumn<bool>("confirmed");
        QTest::newRow("PUNCH: same address and port") << false << "10.0.0.5" << 5000 << true;
        QTest::newRow("PUNCH_ACK: same address and port") << true << "10.0.0.5" << 5000 << true;
        // A dual-stack socket may report an IPv4 sender in this mapped form, so comparing
        // addresses strictly would reject the very peer that punched.
        QTest::newRow("same address as IPv4-mapped IPv6") << false << "::ffff:10.0.0.5" << 5000 << true;
        QTest::newRow("same address, other port") << false << "10.0.0.5" << 5001 << false;
        QTest::newRow("other address, same port") << true << "10.0.0.6" << 5000 << false;
    }
    void confirmedPathIsWherePunchesCameFrom()
    {
        QFETCH(bool, viaAck);
        QFETCH(QString, askIp);
        QFETCH(int, askPort);
        QFETCH(bool, confirmed);
        FakeHost host;
        PeerConnector c(host, nullptr);
        FakeSession* s = host.add("S1", "dev-b");
        // Before the first punch no address is confirmed, including the one that the matching rows
        // expect to be confirmed later.
        QVERIFY(!c.isConfirmedPath(s, QHostAddress(askIp), quint16(askPort)));
        const QHostAddress from(QStringLiteral("10.0.0.5"));
        if (viaAck)
            c.onPunchAck(s, from, 5000);
        else
            c.onPunch(s, QJsonObject{{"type", "PUNCH"}, {"sessionId", "S1"}}, from, 5000);
        QCOMPARE(c.isConfirmedPath(s, QHostAddress(askIp), quint16(askPort)), confirmed);
    }

    // The paths are bounded: the oldest goes first, and one seen again is not added twice.
    void confirmedPathsAreBounded()
    {
        FakeHost host;
        PeerConnector c(host, nullptr);
        FakeSession* s = host.add("S1", "dev-b");
        const QHostAddress from(QStringLiteral("10.0.0.5"));
        // With a bound of 4, for example, this notes ports 6000 to 6005, each twice. Ports 6000
        // and 6001 must drop out and 6002 to 6005 stay. If repeats took up slots, only 6004 and
        // 6005 would be left and the check for 6002 would fail.
        for (int i = 0; i < PeerConnector::kMaxConfirmedPaths + 2; ++i) {
            c.notePunchPath(s, from, quint16(6000 + i));
            c.notePunchPath(s, from, quint16(6000 + i));
        }
        QCOMPARE(s->confirmedPaths.size(), PeerConnector::kMaxConfirmedPaths);
        QVERIFY(!c.isConfirmedPath(s, from, 6000));
        QVERIFY(!c.isConfirmedPath(s, from, 6001));
        QVERIFY(c.isConfirmedPath(s, from, 6002));
        QVERIFY(c.isConfirmedPath(s, from, quint16(6000 + PeerConnector::kMaxConfirmedPaths + 1)));
    }

    // The path is ready once both a PUNCH and a PUNCH_ACK came in, in either order; the key
    // exchange starts once, and punches after that are not answered.
    void pathReadyNeedsPunchAndAck_data()
    {
        QTest::addColumn<bool>("ackFirst");
        QTest::newRow("PUNCH then PUNCH_ACK") << false;
        QTest::newRow("PUNCH_ACK then PUNCH") << true;
    }
    void pathReadyNeedsPunchAndAck()
    {
        QFETCH(bool, ackFirst);
        FakeHost host;
        PeerConnector c(host, nullptr);
        FakeSession* s = host.add("S1", "dev-b");
        const QHostAddress from(QStringLiteral("10.0.0.5"));
        const QJsonObject punch{{"v", 1}, {"type", "PUNCH"}, {"sessionId", "S1"}, {"deviceId", "dev-b"}};
        if (ackFirst)
            c.onPunchAck(s, from, 5000);
        else
            c.onPunch(s, punch, from, 5000);
        // One half is not enough: a PUNCH shows that the peer reaches us, and a PUNCH_ACK that
        // ours reached the peer.
        QVERIFY(!s->pathReady);
        QVERIFY(host.keyExchangesStarted.isEmpty());
        if (ackFirst)
            c.onPunch(s, punch, from, 5000);
        else
            c.onPunchAck(s, from, 5000);
        QVERIFY(s->pathReady);
        QCOMPARE(host.keyExchangesStarted, QStringList{"S1"});
        // The address and port of the punches become the session's target for direct traffic.
        QCOMPARE(s->peerAddr, from);
        QCOMPARE(s->peerPort, quint16(5000));

        // The PUNCH was answered with an ACK and a PUNCH of our own, under our device ID.
        QCOMPARE(host.punchesTo("10.0.0.5", 5000, "PUNCH_ACK"), 1);
        // Exactly one in both orders, so receiving a PUNCH_ACK must not itself trigger another
        // PUNCH.
        QCOMPARE(host.punchesTo("10.0.0.5", 5000, "PUNCH"), 1);
        for (const Sent& d : host.datagrams) {
            QCOMPARE(d.obj.value("deviceId").toString(), QStringLiteral("own-device"));
            QCOMPARE(d.obj.value("sessionId").toString(), QStringLiteral("S1"));
        }

        // Ready: a later PUNCH from elsewhere moves nothing and is not answered.
        const int sent = host.datagrams.size();
        c.onPunch(s, punch, QHostAddress(QStringLiteral("10.0.0.9")), 7000);
        c.onPunchAck(s, QHostAddress(QStringLiteral("10.0.0.9")), 7000);
        QCOMPARE(host.datagrams.size(), sent);
        QCOMPARE(s->peerAddr, from);
        // The late sender is not added to the confirmed paths either, so it gains no right to send
        // a direct KEY_EXCHANGE for this session.
        QVERIFY(!c.isConfirmedPath(s, QHostAddress(QStringLiteral("10.0.0.9")), 7000));
        // The fake leaves keyed and keyExchangeSent false throughout, so these flags cannot be
        // what prevents a second start here.
        QCOMPARE(host.keyExchangesStarted.size(), 1);
    }

    // A tick punches only for the attempt it was scheduled under, and only while no path
    // and no key exist.
    void punchTickActsOnlyForTheCurrentAttempt_data()
    {
        // Added to the session's attempt of 3 to give the number the tick carries: 0 gives a tick
        // of attempt 3, which matches, and -1 gives one of attempt 2, which is stale.
        QTest::addColumn<int>("attemptDelta");
        QTest::addColumn<bool>("pathReady");
        QTest::addColumn<bool>("keyed");
        QTest::addColumn<bool>("punches");
        QTest::newRow("current attempt") << 0 << false << false << true;
        QTest::newRow("an older attempt") << -1 << false << false << false;
        QTest::newRow("path already ready") << 0 << true << false << false;
        QTest::newRow("already keyed") << 0 << false << true << false;
    }
    void punchTickActsOnlyForTheCurrentAttempt()
    {
        QFETCH(int, attemptDelta);
        QFETCH(bool, pathReady);
        QFETCH(bool, keyed);
        QFETCH(bool, punches);
        FakeHost host;
        PeerConnector c(host, nullptr);
        FakeSession* s = host.add("S1", "dev-b");
        s->attempt = 3;
        s->pathReady = pathReady;
        s->keyed = keyed;
        s->peer.lanIp = "127.0.0.1";
        s->peer.lanPort = 40001;
        s->peer.wanIp = "127.0.0.2";
        s->peer.wanPort = 40002;
        // The last argument picks the target: false punches the LAN address, true the WAN address.
        // The calls are made directly, so no timer is involved and the counts are exact.
        c.punchTick(3 + attemptDelta, "S1", false);
        c.punchTick(3 + attemptDelta, "S1", true);
        QCOMPARE(host.punchesTo("127.0.0.1", 40001), punches ? 1 : 0);
        QCOMPARE(host.punchesTo("127.0.0.2", 40002), punches ? 1 : 0);
        if (punches) {
            QCOMPARE(host.datagrams.at(0).obj.value("phase").toString(), QStringLiteral("LAN"));
            QCOMPARE(host.datagrams.at(1).obj.value("phase").toString(), QStringLiteral("WAN"));
        }
        // A session that is gone is no target either.
        c.punchTick(3, "S-unknown", false);
        // Still the two punches from above, or none, so the tick for the unknown session added
        // nothing.
        QCOMPARE(host.datagrams.size(), punches ? 2 : 0);
    }

    // When the punch window passes without a path, the relay is asked for if the offer
    // allowed it, otherwise the punch times out; a path or a newer attempt in time asks
    // for nothing.
    void relayFallbackAfterTheWindow_data()
    {
        QTest::addColumn<bool>("fallbackRelay");
        QTest::addColumn<bool>("wan");
        QTest::addColumn<QString>("meanwhile"); // "", "path", "newer attempt"
        QTest::addColumn<bool>("asksRelay");
        QTest::addColumn<bool>("timesOut");
        QTest::newRow("no path, relay allowed") << true << false << "" << true << false;
        QTest::newRow("no path, relay allowed, WAN window") << true << true << "" << true << false;
        QTest::newRow("no path, no relay") << false << false << "" << false << true;
        QTest::newRow("path in time") << true << false << "path" << false << false;
        QTest::newRow("newer attempt") << true << false << "newer attempt" << false << false;
    }
    void relayFallbackAfterTheWindow()
    {
        QFETCH(bool, fallbackRelay);
        QFETCH(bool, wan);
        QFETCH(QString, meanwhile);
        QFETCH(bool, asksRelay);
        QFETCH(bool, timesOut);
        FakeHost host;
        host.timing = quickTiming();
        PeerConnector c(host, nullptr);
        // On return the session is already indexed, counted as attempt 1 and made the active peer,
        // while the punches wait for timers. The event loop has not run yet, so the changes below
        // take effect before the first punch.
        c.handleHoleOffer(offerFor("S1", "dev-b", fallbackRelay, wan));
        FakeSession* s = static_cast<FakeSession*>(host.connectorSessionForSid("S1"));
        QVERIFY(s);
        QCOMPARE(s->attempt, 1);
        QCOMPARE(host.activePeer, QStringLiteral("dev-b"));
        if (meanwhile == "path")
            s->pathReady = true;
        else if (meanwhile == "newer attempt")
            s->attempt += 1;

        // Either outcome ends the wait. The status text looked for here says that hole punching
        // timed out.
        const auto settled = [&] {
            return !host.relayFallbacks.isEmpty() || host.statusLines.contains(QStringLiteral("打洞超时"));
        };
        if (asksRelay || timesOut) {
            // Runs the event loop while it polls, which is what lets the connector's timers fire.
            QTRY_VERIFY(settled());
        } else {
            // Nothing to wait for: give every timer of the schedule time to fire.
            QTest::qWait(host.timing.wanPunchWindowMs * 3);
        }
        QCOMPARE(host.relayFallbacks, asksRelay ? QStringList{"S1"} : QStringList{});
        QCOMPARE(host.statusLines.contains(QStringLiteral("打洞超时")), timesOut);
        // This text says that punching failed and the relay has been asked for. It and the timeout
        // text exclude each other in these rows.
        QCOMPARE(host.statusLines.contains(QStringLiteral("打洞失败，已请求中转")), asksRelay);
        if (meanwhile.isEmpty()) {
            QVERIFY(host.punchesTo("127.0.0.1", 40001) >= 1);
            // Without permission for WAN punching there must be no punch to that address, although
            // the offer contains it.
            QCOMPARE(host.punchesTo("127.0.0.2", 40002) >= 1, wan);
        } else {
            // The path or the newer attempt was in place before the first timer fired, so not even
            // one punch may have gone out.
            QCOMPARE(host.datagrams.size(), 0);
        }
    }

    // Only the answer to the latest hole request acts; a cancel voids the one under way.
    void holeAnswerOfAnOlderRequestIsIgnored_data()
    {
        QTest::addColumn<QString>("between");
        QTest::addColumn<bool>("acts");
        QTest::newRow("nothing between") << "" << true;
        QTest::newRow("cancelled") << "cancel" << false;
        QTest::newRow("cancelled for that device") << "cancel device" << false;
        QTest::newRow("cancelled for another device") << "cancel other" << true;
        QTest::newRow("a newer request") << "newer" << false;
    }
    void holeAnswerOfAnOlderRequestIsIgnored()
    {
        QFETCH(QString, between);
        QFETCH(bool, acts);
        FakeHost host;
        host.timing = quickTiming();
        PeerConnector c(host, nullptr);
        c.beginHoleRequest("dev-b");
        // The device counts as pending from the call on, although the server is asked only after
        // holeRequestDelayMs, hence the wait on the next line.
        QCOMPARE(c.pendingHoleDevice(), QStringLiteral("dev-b"));
        QTRY_COMPARE(host.holeAsks.size(), 1);
        // A copy, so it stays usable whatever happens to the holeAsks list afterwards.
        const PeerConnectorHost::ServerReply answer = host.holeAsks.at(0).second;
        if (between == "cancel")
            c.cancelHoleRequest();
        else if (between == "cancel device")
            c.cancelHoleRequestFor("dev-b");
        else if (between == "cancel other")
            c.cancelHoleRequestFor("dev-c");
        else if (between == "newer")
            c.beginHoleRequest("dev-c");
        // The event loop does not run between the step above and this answer. A newer request must
        // therefore void the older one inside beginHoleRequest itself, not when its own question
        // goes out.
        answer(true, QJsonObject{{"mode", "P2P"}, {"offer", offerFor("S1", "dev-b", false, false)}}, {});
        // A session for the offer exists only if the answer was acted on, so its presence is the
        // test's evidence.
        QCOMPARE(host.connectorSessionForSid("S1") != nullptr, acts);
    }

    // A relay start makes a relayed, ready session and starts the key exchange; a second
    // start of the same live session, or one for a session keyed directly, changes nothing.
    void relayStartOnlyOnce_data()
    {
        QTest::addColumn<QString>("before"); // "", "relayed", "keyed direct"
        QTest::addColumn<bool>("starts");
        QTest::newRow("new session") << "" << true;
        QTest::newRow("already relayed") << "relayed" << false;
        QTest::newRow("keyed directly") << "keyed direct" << false;
    }
    void relayStartOnlyOnce()
    {
        QFETCH(QString, before);
        QFETCH(bool, starts);
        FakeHost host;
        PeerConnector c(host, nullptr);
        if (!before.isEmpty()) {
            FakeSession* s = host.add("S1", "dev-b");
            // Both rows with an existing session describe a live one, with key pair, ready path
            // and key. They differ only in whether it runs over the relay.
            s->hasKeyPair = true;
            s->relay = before == "relayed";
            s->pathReady = true;
            s->keyed = true;
        }
        c.handleRelayStart(QJsonObject{{"sessionId", "S1"}, {"peer", QJsonObject{{"deviceId", "dev-b"}}}});
        QCOMPARE(host.keyExchangesStarted.size(), starts ? 1 : 0);
        FakeSession* s = static_cast<FakeSession*>(host.connectorSessionForSid("S1"));
        QVERIFY(s);
        // A new session becomes relayed and a relayed one stays so, while a directly keyed session
        // must not be switched away from its direct path.
        QCOMPARE(s->relay, before != "keyed direct");
        QVERIFY(s->pathReady);
    }

    // A relay forward names its session; without a server nothing is asked and the caller
    // hears of the failure at once.
    void relayForwardNeedsAServer_data()
    {
        QTest::addColumn<bool>("server");
        QTest::newRow("with a server") << true;
        QTest::newRow("without a server") << false;
    }
    void relayForwardNeedsAServer()
    {
        QFETCH(bool, server);
        FakeHost host;
        host.server = server;
        PeerConnector c(host, nullptr);
        FakeSession* s = host.add("S1", "dev-b");
        QList<bool> outcomes;
        // The fake server replies within the call, so the outcome is in the list before the next
        // line runs.
        c.sendRelayForward(s, "CHAT", QStringLiteral("sealed"), true, [&](bool ok) { outcomes << ok; });
        // A null session is reported as a failure in both rows, and the count of forwards below
        // shows that it never reaches the server.
        c.sendRelayForward(nullptr, "CHAT", QStringLiteral("sealed"), true, [&](bool ok) { outcomes << ok; });
        QCOMPARE(outcomes, (QList<bool>{server, false}));
        QCOMPARE(host.relayForwards.size(), server ? 1 : 0);
        if (server) {
            const QJsonObject body = host.relayForwards.at(0);
            // Compares the whole object, so an extra or missing field fails as well. The payload
            // must be passed on unchanged.
            QCOMPARE(body, (QJsonObject{
                               {"sessionId", "S1"}, {"type", "CHAT"}, {"payload", "sealed"}, {"enc", true}}));
        }
    }

    // Without a key pair there is no session: the record made for the offer is not kept.
    void offerWithoutKeyPairLeavesNoRecord()
    {
        FakeHost host;
        host.keyPairsFail = true;
        PeerConnector c(host, nullptr);
        // Both ways of making a session are tried, the hole offer and the relay start, since each
        // has to clean up its own record.
        c.handleHoleOffer(offerFor("S1", "dev-b", true, false));
        c.handleRelayStart(QJsonObject{{"sessionId", "S2"}, {"peer", QJsonObject{{"deviceId", "dev-b"}}}});
        // Looks at the map itself, because a record left behind without being indexed would be
        // hidden from connectorSessionForSid.
        QVERIFY(host.records.empty());
        QVERIFY(host.activePeer.isEmpty());
    }
};

// Sets up a QCoreApplication, which provides the event loop the timers need without a display. The
// moc file is included below because the Q_OBJECT class is defined in this source file and not in
// a header.
QTEST_GUILESS_MAIN(PeerConnectorTest)
#include "tst_peerconnector.moc"
