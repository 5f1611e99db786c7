/*
 * Drives a ReliableChannel through its sending, receiving, timing and shutdown behaviour on a
 * simulated clock, with no network involved. The Rig helper wires the channel's callbacks and
 * signals into lists, so a case sends messages, feeds in acknowledgements or envelopes, moves the
 * clock, ticks by hand and then compares the lists. Sending cases cover the window, resends, the
 * fall back to plain sending and giving up; receiving cases cover ordering, duplicates, waiting
 * and skipped gaps. The last cases end or delete the channel from inside its own callbacks and
 * flood it with random numbers. Time only moves where a case sets clock.now, so the expected
 * millisecond values are exact.
 */
#include "p2p/ReliableChannel.h"

#include "support/LossyLink.h"
#include "support/TestEnv.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QtTest>

#include <random>

namespace {

// Compared as a whole string with the recorded statuses, so a change to the channel's wording,
// even in punctuation, has to be repeated here or the fallback cases fail.
const QString kFallbackLine = QStringLiteral("对端未确认 RACK，降级为普通 UDP（兼容旧客户端）");

// The number n goes into the payload as text, which makes each message distinguishable when whole
// objects are compared.
QJsonObject envelope(const QString& type, int n, const QString& cid = QString())
{
    QJsonObject o{{"v", 1},
                  {"type", type},
                  {"sessionId", "sid-1"},
                  {"deviceId", "dev-A"},
                  {"enc", true},
                  {"payload", QString::number(n)}};
    // The key is left out rather than stored empty. Messages built without a cid settle nothing in
    // these cases, so they can use up sequence numbers without adding to the settled list.
    if (!cid.isEmpty())
        o.insert("cid", cid);
    return o;
}

QJsonObject chat(int n)
{
    return envelope("CHAT", n, QStringLiteral("c%1").arg(n));
}

// A received envelope carrying the given "seq" value.
QJsonObject incoming(const QJsonValue& seq, int n)
{
    // Starts from an envelope without a cid and then overwrites the sender, so the object looks
    // like something from the peer rather than an echo of our own message.
    QJsonObject o = envelope("CHAT", n);
    o.insert("deviceId", "dev-B");
    o.insert("seq", seq);
    return o;
}

// Derives the payload from the number, so two calls with the same seq give equal objects and a
// delivered envelope can be compared with a freshly built one. The cast to int would cut large
// numbers; cases that need those call the overload above and pass a payload number themselves.
QJsonObject incoming(qint64 seq)
{
    return incoming(QJsonValue(seq), int(seq));
}

// Turns "2,2" into {2, 2}. An empty string gives an empty list because empty parts are skipped,
// and a part that is not a number becomes 0, so a typing slip in a data row does not show up as a
// parse error.
QList<qint64> parseList(const QString& s)
{
    QList<qint64> out;
    for (const QString& part : s.split(',', Qt::SkipEmptyParts))
        out << part.trimmed().toLongLong();
    return out;
}

// One channel with everything it does recorded, on a clock the test moves.
struct Rig
{
    SimClock clock;
    QList<QJsonObject> sent;
    QList<QJsonObject> delivered;
    QStringList statuses;
    QList<QPair<QString, bool>> settled;
    QList<QPair<QString, qint64>> failed;
    ReliableChannel ch; // after the records, so it goes first

    // The callbacks capture this, so a Rig has to stay where it was built; its channel is a
    // QObject, which already rules out copying. Pass false to look at a channel that was never
    // enabled.
    explicit Rig(bool enable = true)
    {
        // Set before the channel is enabled, so that times taken from then on come from the
        // simulated clock and not from real time.
        ch.setClock(clock.fn());
        ch.sendFunction = [this](const QJsonObject& o) {
            sent << o;
        };
        ch.deliverFunction = [this](const QJsonObject& o) {
            delivered << o;
        };
        // These connections have no context object, so each lambda runs directly during the emit.
        // The records are therefore complete as soon as the call into the channel returns, without
        // an event loop.
        QObject::connect(&ch, &ReliableChannel::status, [this](const QString& s) { statuses << s; });
        QObject::connect(&ch, &ReliableChannel::chatSettled, [this](const QString& cid, bool ok) {
            settled.append({cid, ok});
        });
        QObject::connect(&ch, &ReliableChannel::deliveryFailed, [this](const QString& type, qint64 seq) {
            failed.append({type, seq});
        });
        ch.setIdentity("sid-1", "dev-A");
        if (enable)
            ch.setEnabled(true);
    }

    // The clock moves first because the tick judges ages by the current time. Only one tick
    // happens, however far the clock jumps; cases that depend on the ticks in between loop over
    // them.
    void tickAt(qint64 t)
    {
        clock.now = t;
        ch.onTick();
    }

    // Acknowledged numbers in the order the RACKs were sent, repeats included, so it can be
    // compared directly with the arrival order.
    QList<qint64> racks() const
    {
        QList<qint64> out;
        for (const QJsonObject& o : sent)
            if (o.value("type").toString() == "RACK")
                out << o.value("ack").toInteger();
        return out;
    }

    // Everything sent that is not a RACK: first sends, resends and plain copies alike, in sending
    // order.
    QList<QJsonObject> data() const
    {
        QList<QJsonObject> out;
        for (const QJsonObject& o : sent)
            if (o.value("type").toString() != "RACK")
                out << o;
        return out;
    }

    // Reads the numbers with the channel's own parser, so a seq that came as text is listed the
    // same way as one that came as a number.
    QList<qint64> deliveredSeqs() const
    {
        QList<qint64> out;
        for (const QJsonObject& o : delivered)
            out << ReliableChannel::sequenceNumber(o.value("seq"));
        return out;
    }
};

} // namespace

// Qt Test runs each private slot as a case, and a slot named with "_data" supplies the rows for
// the slot of the same name. Cases build their own channel, and a data-driven one does so again
// for each row, so no state passes from one to the next.
class TestReliableChannel : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { TestEnv::setClientIdentity(); }

    // --- sending -------------------------------------------------------------------------

    void windowHoldsSixteenAndNumbersInQueueOrder()
    {
        Rig r;
        for (int i = 1; i <= 17; ++i)
            r.ch.sendReliable(chat(i));
        // Seventeen messages against a window of sixteen: 1 to 16 go out at once and the last
        // stays queued, without being sent or resent until a slot is free.
        QCOMPARE(r.sent.size(), ReliableChannel::kWindow);
        for (int i = 0; i < 16; ++i) {
            QJsonObject expect = chat(i + 1);
            expect.insert("seq", i + 1);
            QCOMPARE(r.sent[i], expect); // only "seq" was added
        }
        QCOMPARE(r.ch.outstandingCount(), 16);
        QCOMPARE(r.ch.queuedCount(), 1);

        // Any acknowledgement frees one slot, not only the oldest's.
        r.ch.onRack(5);
        QCOMPARE(r.sent.size(), 17);
        QCOMPARE(r.sent.last().value("seq").toInteger(), 17);
        QCOMPARE(r.sent.last().value("cid").toString(), QString("c17"));
        QCOMPARE(r.ch.outstandingCount(), 16);
        QCOMPARE(r.settled, (QList<QPair<QString, bool>>{{"c5", true}}));

        // A window that never frees never lets a message jump the queue.
        r.ch.sendReliable(chat(18));
        QCOMPARE(r.sent.size(), 17);
        QCOMPARE(r.ch.queuedCount(), 1);
    }

    void rackHandling_data()
    {
        QTest::addColumn<QString>("acks");
        QTest::addColumn<bool>("confirmed");
        QTest::addColumn<int>("outstanding");
        QTest::addColumn<QString>("settledCids");

        // Three messages were sent: 1, 2, 3.
        QTest::newRow("zero") << "0" << false << 3 << "";
        QTest::newRow("negative") << "-1" << false << 3 << "";
        QTest::newRow("never sent") << "4" << false << 3 << "";
        QTest::newRow("far beyond") << "9223372036854775807" << false << 3 << "";
        QTest::newRow("known") << "2" << true << 2 << "c2";
        QTest::newRow("known twice") << "2,2" << true << 2 << "c2";
        QTest::newRow("all, out of order") << "3,1,2" << true << 0 << "c3,c1,c2";
    }
    // A RACK counts as proof that the peer understands acknowledgements only when it names a
    // message still in flight. Zero, negative and never sent numbers must leave the confirmed
    // flag, the window and the settled list untouched.
    void rackHandling()
    {
        QFETCH(QString, acks);
        QFETCH(bool, confirmed);
        QFETCH(int, outstanding);
        QFETCH(QString, settledCids);

        Rig r;
        for (int i = 1; i <= 3; ++i)
            r.ch.sendReliable(chat(i));
        // In the "2,2" row the second RACK finds nothing in flight under that number, so c2
        // settles once and two messages stay outstanding.
        for (qint64 a : parseList(acks))
            r.ch.onRack(a);
        QCOMPARE(r.ch.isRackConfirmed(), confirmed);
        QCOMPARE(r.ch.outstandingCount(), outstanding);
        QStringList cids;
        for (const auto& s : r.settled) {
            QVERIFY(s.second);
            cids << s.first;
        }
        QCOMPARE(cids.join(','), settledCids);
    }

    void sendWhileDisabled_data()
    {
        QTest::addColumn<bool>("withSend");
        QTest::newRow("with send function") << true;
        QTest::newRow("without send function") << false;
    }
    // A disabled channel passes the message straight to the send function without a number.
    // Without a send function the message cannot go anywhere, so the chat settles as failed
    // instead of staying open for ever.
    void sendWhileDisabled()
    {
        QFETCH(bool, withSend);
        Rig r(false);
        if (!withSend)
            r.ch.sendFunction = nullptr;
        r.ch.sendReliable(chat(1));
        if (withSend) {
            QCOMPARE(r.sent, QList<QJsonObject>{chat(1)}); // unchanged, no "seq"
        }
        // Plain sends use up no number: the first message sent after enabling would still be 1.
        QCOMPARE(r.ch.nextSequence(), 1);
        // Handed to the channel, so the channel settles it.
        QCOMPARE(r.settled, (QList<QPair<QString, bool>>{{"c1", withSend}}));
    }

    // --- receiving -----------------------------------------------------------------------

    void receiveOrdering_data()
    {
        QTest::addColumn<QString>("arrivals");
        QTest::addColumn<QString>("deliveredAfterEach"); // cumulative count after each arrival
        QTest::addColumn<QString>("finalOrder");

        QTest::newRow("in order") << "1,2,3"
                                  << "1,2,3"
                                  << "1,2,3";
        // Number 3 arrives early and waits, so the count stays at 1; the arrival of 2 then
        // releases both 2 and 3, which takes it to 3.
        QTest::newRow("1,3,2") << "1,3,2"
                               << "1,1,3"
                               << "1,2,3";
        QTest::newRow("duplicate after delivery") << "1,2,2"
                                                  << "1,2,2"
                                                  << "1,2";
        QTest::newRow("duplicate while waiting") << "1,3,3,2"
                                                 << "1,1,1,3"
                                                 << "1,2,3";
        QTest::newRow("reversed") << "5,4,3,2,1"
                                  << "0,0,0,0,5"
                                  << "1,2,3,4,5";
        // Being 995 ahead is still within the accepted range, so 1000 is acknowledged and held
        // back rather than refused.
        QTest::newRow("far ahead waits") << "1,2,3,4,5,1000"
                                         << "1,2,3,4,5,5"
                                         << "1,2,3,4,5";
    }
    void receiveOrdering()
    {
        QFETCH(QString, arrivals);
        QFETCH(QString, deliveredAfterEach);
        QFETCH(QString, finalOrder);

        Rig r;
        QStringList counts;
        const QList<qint64> seqs = parseList(arrivals);
        for (qint64 s : seqs) {
            // The count is taken after each arrival, not only at the end, so the rows also pin
            // down when a message is released and not just in which order.
            r.ch.onReliableData(incoming(s));
            counts << QString::number(r.delivered.size());
        }
        QCOMPARE(counts.join(','), deliveredAfterEach);
        QCOMPARE(r.deliveredSeqs(), parseList(finalOrder));
        // Every arrival is acknowledged in arrival order, duplicates and early ones too.
        QCOMPARE(r.racks(), seqs);
        QCOMPARE(r.data().size(), 0);
    }

    void rackDatagramMembers()
    {
        Rig r;
        r.ch.onReliableData(incoming(1));
        QCOMPARE(r.sent.size(), 1);
        // A RACK carries its number under "ack" and has no "seq" of its own, so it is never itself
        // acknowledged or resent. The session and device ids are those given to setIdentity.
        const QJsonObject expect{
            {"v", 1}, {"type", "RACK"}, {"sessionId", "sid-1"}, {"deviceId", "dev-A"}, {"ack", 1}};
        QCOMPARE(r.sent[0], expect);
        // Pins the exact bytes on the wire. The keys come out in alphabetical order because
        // QJsonObject keeps them sorted.
        QCOMPARE(JsonUtil::toBytes(r.sent[0]),
                 QByteArray(R"({"ack":1,"deviceId":"dev-A","sessionId":"sid-1","type":"RACK","v":1})"));
        // The envelope is handed on as it came, "seq" included.
        QCOMPARE(r.delivered, QList<QJsonObject>{incoming(1)});
    }

    void seqValues_data()
    {
        QTest::addColumn<QByteArray>("seqJson");
        QTest::addColumn<QString>("outcome"); // "plain", "ordered", "waits", "refused"

        QTest::newRow("zero") << QByteArray("0") << "plain";
        QTest::newRow("negative") << QByteArray("-5") << "plain";
        QTest::newRow("fraction") << QByteArray("2.5") << "plain";
        QTest::newRow("huge double") << QByteArray("1e300") << "plain";
        QTest::newRow("letters") << QByteArray("\"abc\"") << "plain";
        QTest::newRow("empty text") << QByteArray("\"\"") << "plain";
        QTest::newRow("text beyond 64 bits") << QByteArray("\"99999999999999999999\"") << "plain";
        QTest::newRow("bool") << QByteArray("true") << "plain";
        QTest::newRow("object") << QByteArray("{}") << "plain";
        QTest::newRow("array") << QByteArray("[1]") << "plain";
        QTest::newRow("one") << QByteArray("1") << "ordered";
        QTest::newRow("one as text") << QByteArray("\"1\"") << "ordered";
        QTest::newRow("one point zero") << QByteArray("1.0") << "ordered";
        // Nothing has been delivered yet, so the furthest accepted number is 0 + 4096. The next
        // row, 4097, is one too far.
        QTest::newRow("at the horizon") << QByteArray("4096") << "waits";
        QTest::newRow("past the horizon") << QByteArray("4097") << "refused";
        QTest::newRow("beyond 2^53") << QByteArray("9007199254740993") << "refused";
        QTest::newRow("int64 max as text") << QByteArray("\"9223372036854775807\"") << "refused";
    }
    // Four outcomes are told apart. A seq that is not a whole number of at least 1 within 64 bits
    // makes the envelope an ordinary one, handed on without a RACK. A usable number is delivered
    // in order, held until the gap before it closes, or refused when it lies too far ahead.
    void seqValues()
    {
        QFETCH(QByteArray, seqJson);
        QFETCH(QString, outcome);

        // The value goes through the JSON parser as text, so 1, 1.0 and "1" reach the channel in
        // the same form as from a received datagram.
        const QJsonObject msg =
            JsonUtil::parseObject(R"({"type":"CHAT","enc":true,"payload":"x","seq":)" + seqJson + "}");
        QVERIFY(msg.contains("seq"));
        Rig r;
        r.ch.onReliableData(msg);
        if (outcome == "plain") {
            QCOMPARE(r.delivered, QList<QJsonObject>{msg});
            QVERIFY(r.sent.isEmpty()); // never acknowledged
            QCOMPARE(r.ch.lastDeliveredSequence(), 0);
        } else if (outcome == "ordered") {
            QCOMPARE(r.delivered.size(), 1);
            QCOMPARE(r.racks(), QList<qint64>{1});
            QCOMPARE(r.ch.lastDeliveredSequence(), 1);
        } else if (outcome == "waits") {
            QVERIFY(r.delivered.isEmpty());
            // The RACK goes out although the message is still held back: it confirms arrival, not
            // delivery. From then on the channel is responsible for handing the message on.
            QCOMPARE(r.racks().size(), 1);
            QCOMPARE(r.ch.reorderCount(), 1);
        } else {
            // Refused numbers get no RACK, so the sender is not told that a message arrived which
            // the channel has not kept.
            QVERIFY(r.delivered.isEmpty());
            QVERIFY(r.sent.isEmpty());
            QCOMPARE(r.ch.reorderCount(), 0);
        }
        QCOMPARE(r.ch.deliveredAheadCount(), 0);
    }

    void fullReorderBufferDoesNotStall()
    {
        Rig r;
        const int limit = ReliableChannel::kReorderLimit;
        // Starts at 2, so the missing 1 blocks everything and exactly kReorderLimit messages are
        // left waiting.
        for (int s = 2; s <= limit + 1; ++s)
            r.ch.onReliableData(incoming(s));
        QCOMPARE(r.ch.reorderCount(), limit);
        QVERIFY(r.delivered.isEmpty());

        // Full: these two go on at once instead of being lost after their RACK went out.
        r.ch.onReliableData(incoming(limit + 2));
        r.ch.onReliableData(incoming(limit + 3));
        QCOMPARE(r.deliveredSeqs(), (QList<qint64>{limit + 2, limit + 3}));
        QCOMPARE(r.ch.reorderCount(), limit);
        // Numbers handed on early are remembered. Without that record the copy sent next would be
        // delivered a second time.
        QCOMPARE(r.ch.deliveredAheadCount(), 2);
        r.ch.onReliableData(incoming(limit + 2)); // a copy: acknowledged, not handed on twice
        QCOMPARE(r.delivered.size(), 2);

        // Number 1 closes the gap: the buffer drains up to limit + 1, and the two delivered early
        // are stepped over without a second delivery. The next expected number is then limit + 4,
        // so that message goes straight through.
        r.ch.onReliableData(incoming(1));
        r.ch.onReliableData(incoming(limit + 4));
        QList<qint64> expect{limit + 2, limit + 3};
        for (int s = 1; s <= limit + 1; ++s)
            expect << s;
        expect << limit + 4;
        QCOMPARE(r.deliveredSeqs(), expect);
        QCOMPARE(r.ch.lastDeliveredSequence(), limit + 4);
        QCOMPARE(r.ch.reorderCount(), 0);
        QCOMPARE(r.ch.deliveredAheadCount(), 0);
        QCOMPARE(r.racks().size(), limit + 5); // every arrival acknowledged
    }

    void abandonedGapIsPassedOver_data()
    {
        QTest::addColumn<bool>("byTick");
        QTest::newRow("on the tick") << true;
        QTest::newRow("on the next arrival") << false;
    }
    // A gap is given up once the message waiting behind it is kGapSkipMs old. The tick one
    // millisecond earlier shows that the limit is exact, and the two rows show that either a tick
    // or a fresh arrival can trigger the skip.
    void abandonedGapIsPassedOver()
    {
        QFETCH(bool, byTick);
        Rig r;
        r.clock.now = 1000;
        r.ch.onReliableData(incoming(3));
        r.ch.onReliableData(incoming(4));
        r.tickAt(1000 + ReliableChannel::kGapSkipMs - 1);
        QVERIFY(r.delivered.isEmpty());

        r.clock.now = 1000 + ReliableChannel::kGapSkipMs;
        if (byTick)
            r.ch.onTick();
        else
            r.ch.onReliableData(incoming(5));
        // The status names the skipped range and how many numbers in it never came. It appears
        // once, although two messages were waiting behind the gap.
        QCOMPARE(r.statuses, QStringList{"可靠传输跳过缺失 seq=1-2 count=2"});
        QCOMPARE(r.deliveredSeqs(), (byTick ? QList<qint64>{3, 4} : QList<qint64>{3, 4, 5}));

        // A copy of a passed-over number is acknowledged and dropped like any duplicate.
        const int racksBefore = r.racks().size();
        r.ch.onReliableData(incoming(1));
        QCOMPARE(r.racks().size(), racksBefore + 1);
        QCOMPARE(r.delivered.size(), byTick ? 2 : 3);
    }

    // The age of a waiting message runs from its own arrival, not from when the gap in front of it
    // became the current one. Here 5 and 8 arrive at 3000 and only move to the front at 10000, yet
    // they are released at 3000 + kGapSkipMs.
    void waitCountsFromEachArrival()
    {
        Rig r;
        r.ch.onReliableData(incoming(2));
        r.clock.now = 3000;
        r.ch.onReliableData(incoming(5));
        r.ch.onReliableData(incoming(8));
        r.clock.now = 10000;
        r.ch.onReliableData(incoming(1)); // 1, 2 go on; 5 and 8 still wait
        QCOMPARE(r.deliveredSeqs(), (QList<qint64>{1, 2}));
        r.tickAt(3000 + ReliableChannel::kGapSkipMs - 1);
        QCOMPARE(r.delivered.size(), 2);

        // 5 and 8 arrived together, so both gaps are given up at once.
        r.tickAt(3000 + ReliableChannel::kGapSkipMs);
        QCOMPARE(r.deliveredSeqs(), (QList<qint64>{1, 2, 5, 8}));
        // The range 3-7 has five numbers, but 5 did arrive, so only 3, 4, 6 and 7 count as
        // missing.
        QCOMPARE(r.statuses, QStringList{"可靠传输跳过缺失 seq=3-7 count=4"});
        QCOMPARE(r.ch.lastDeliveredSequence(), 8);
    }

    void lateArrivalsBelowAStaleOneAreStillDelivered()
    {
        Rig r;
        r.ch.onReliableData(incoming(6)); // waits from 0
        r.clock.now = 14000;
        r.ch.onReliableData(incoming(4)); // a late one below it, only 1 s old at 15000
        r.tickAt(ReliableChannel::kGapSkipMs);
        // The old message 6 forces the skip, and 4 must go out ahead of it although its own wait
        // has barely begun. Jumping straight to 6 would lose 4, which has already been
        // acknowledged. The missing numbers are 1, 2, 3 and 5, hence a count of 4.
        QCOMPARE(r.deliveredSeqs(), (QList<qint64>{4, 6}));
        QCOMPARE(r.statuses, QStringList{"可靠传输跳过缺失 seq=1-5 count=4"});
    }

    void disabledChannelStillAcknowledges()
    {
        // After this side fell back its peer may still number its messages.
        Rig r(false);
        r.ch.onReliableData(incoming(2));
        r.ch.onReliableData(incoming(1));
        QCOMPARE(r.racks(), (QList<qint64>{2, 1}));
        QCOMPARE(r.deliveredSeqs(), (QList<qint64>{1, 2}));
    }

    // --- timing --------------------------------------------------------------------------

    void fallbackTiming_data()
    {
        QTest::addColumn<qint64>("sendAt");
        QTest::addColumn<qint64>("tickPhase");
        QTest::addColumn<qint64>("fallbackAt");
        QTest::addColumn<int>("resends");

        // At 2400 on the grid neither threshold is passed yet (both are "more than").
        QTest::newRow("sent on a tick") << qint64(0) << qint64(0) << qint64(2600) << 3;
        QTest::newRow("sent between ticks") << qint64(50) << qint64(0) << qint64(2600) << 2;
        QTest::newRow("sent just before a tick") << qint64(199) << qint64(0) << qint64(2600) << 2;
        QTest::newRow("ticks half off") << qint64(0) << qint64(100) << qint64(2500) << 2;
    }
    // Runs an unconfirmed channel until it gives up on acknowledgements. The age of the message
    // must be more than 2400 ms: sent at 199, it is 2201 old at tick 2400 and 2401 at tick 2600,
    // so the fallback comes at 2600.
    void fallbackTiming()
    {
        QFETCH(qint64, sendAt);
        QFETCH(qint64, tickPhase);
        QFETCH(qint64, fallbackAt);
        QFETCH(int, resends);

        Rig r;
        r.clock.now = sendAt;
        r.ch.sendReliable(chat(1));
        qint64 seenAt = -1;
        for (qint64 t = tickPhase; t <= 6000 && seenAt < 0; t += ReliableChannel::kTickMs) {
            // Skips ticks at or before the moment of sending, so the simulated clock never runs
            // backwards.
            if (t <= sendAt)
                continue;
            r.tickAt(t);
            if (r.statuses.contains(kFallbackLine))
                seenAt = t;
        }
        QCOMPARE(seenAt, fallbackAt);
        QVERIFY(!r.ch.isEnabled());
        // Only sending has fallen back. The tick keeps running, and it is also what gives up on
        // gaps on the receiving side.
        QVERIFY(r.ch.isTickActive());

        const QList<QJsonObject> d = r.data();
        // The first send, the numbered resends and one plain copy. In the first row these are 0,
        // then 800, 1600 and 2400, then 2600: five sends. In the second row the resends fall at
        // 1000 and 1800, and the fallback takes the place of the one due at 2600.
        QCOMPARE(d.size(), 1 + resends + 1);
        for (int i = 0; i <= resends; ++i)
            QCOMPARE(d[i].value("seq").toInteger(), 1);
        QCOMPARE(d.last(), chat(1)); // once more, plain
        // Handing the message to the plain path counts as success, so the chat settles as true
        // although no RACK ever came.
        QCOMPARE(r.settled, (QList<QPair<QString, bool>>{{"c1", true}}));
        QVERIFY(r.failed.isEmpty());
    }

    void fallbackHandsEverythingToThePlainPath()
    {
        Rig r;
        for (int i = 1; i <= 18; ++i)
            r.ch.sendReliable(chat(i));
        r.sent.clear();
        for (qint64 t = 200; t <= 2600; t += 200)
            r.tickAt(t);
        QCOMPARE(r.statuses.count(kFallbackLine), 1);

        // Resends from the fallback tick on: the 16 numbered ones without "seq" in the order
        // first sent, then the two never numbered, as they are.
        QList<QJsonObject> tail = r.sent.mid(r.sent.size() - 18);
        for (int i = 0; i < 18; ++i)
            QCOMPARE(tail[i], chat(i + 1));
        QCOMPARE(r.settled.size(), 18);
        for (int i = 0; i < 18; ++i)
            QCOMPARE(r.settled[i], qMakePair(QStringLiteral("c%1").arg(i + 1), true));
        QCOMPARE(r.ch.outstandingCount(), 0);
        QCOMPARE(r.ch.queuedCount(), 0);

        // Disabled: straight through, and still settled.
        r.ch.sendReliable(chat(19));
        QCOMPARE(r.sent.last(), chat(19));
        QCOMPARE(r.settled.last(), qMakePair(QStringLiteral("c19"), true));

        // Re-enabled: numbering goes on after 16; the peer is still unconfirmed, so the
        // fallback rule applies again.
        r.ch.setEnabled(true);
        r.ch.sendReliable(chat(20));
        QCOMPARE(r.sent.last().value("seq").toInteger(), 17);
        QVERIFY(!r.ch.isRackConfirmed());
        // Number 17 went out at 2600, so at 5000 it is exactly 2400 old and still within the
        // limit; the second fallback comes at 5200.
        for (qint64 t = 2800; t <= 5200; t += 200)
            r.tickAt(t);
        QCOMPARE(r.statuses.count(kFallbackLine), 2);
        QVERIFY(!r.ch.isEnabled());
    }

    void fallbackWithoutSendFunctionSettlesFailed()
    {
        Rig r;
        r.ch.sendReliable(chat(1));
        // Removed only after the first send, so the ticks have to cope with resends that are due
        // and nothing to send them with.
        r.ch.sendFunction = nullptr;
        for (qint64 t = 200; t <= 2600; t += 200)
            r.tickAt(t);
        QVERIFY(r.statuses.contains(kFallbackLine));
        QCOMPARE(r.settled, (QList<QPair<QString, bool>>{{"c1", false}}));
    }

    void turningOffReleasesWaitingMessages()
    {
        Rig r;
        for (int i = 1; i <= 17; ++i)
            r.ch.sendReliable(chat(i));
        r.sent.clear();
        // Switching off by hand releases the sixteen in flight and the queued one, just as the
        // fallback does, but without a status line.
        r.ch.setEnabled(false);
        QCOMPARE(r.sent.size(), 17);
        for (const QJsonObject& o : std::as_const(r.sent))
            QVERIFY(!o.contains("seq"));
        QCOMPARE(r.settled.size(), 17);
        QVERIFY(r.statuses.isEmpty());
    }

    void noFallbackOnceConfirmed()
    {
        Rig r;
        r.ch.sendReliable(chat(1));
        r.ch.onRack(1);
        r.ch.sendReliable(chat(2));
        for (qint64 t = 200; t <= 6000; t += 200)
            r.tickAt(t);
        QVERIFY(!r.statuses.contains(kFallbackLine));
        QVERIFY(r.ch.isEnabled());
        // Message 2 is still being resent at 6000. With a confirmed peer, silence leads to giving
        // up on single messages, and that point has not been reached yet.
        QCOMPARE(r.ch.outstandingCount(), 1);
    }

    void giveUpTiming_data()
    {
        QTest::addColumn<qint64>("sendAt");
        QTest::addColumn<qint64>("tickPhase");
        QTest::addColumn<qint64>("firstResendAt");
        QTest::addColumn<qint64>("giveUpAt");

        QTest::newRow("sent on a tick") << qint64(0) << qint64(0) << qint64(800) << qint64(10400);
        QTest::newRow("sent between ticks") << qint64(50) << qint64(0) << qint64(1000) << qint64(10600);
        QTest::newRow("ticks half off") << qint64(0) << qint64(100) << qint64(900) << qint64(10500);
    }
    // Follows one unacknowledged message to a confirmed peer through all its resends. The row
    // times fit twelve resends 800 ms apart: sent at 0, they fall at 800 to 9600, and the message
    // is given up at 10400, one more interval after the last.
    void giveUpTiming()
    {
        QFETCH(qint64, sendAt);
        QFETCH(qint64, tickPhase);
        QFETCH(qint64, firstResendAt);
        QFETCH(qint64, giveUpAt);

        Rig r;
        // The acknowledged first message switches the fallback off. Without it the channel would
        // turn to plain sending at about 2600, and the give-up point would never be reached.
        r.ch.sendReliable(envelope("SHARE_LIST_REQ", 0)); // seq 1, acknowledged: peer confirmed
        r.ch.onRack(1);
        r.clock.now = sendAt;
        r.ch.sendReliable(chat(7)); // seq 2, never acknowledged
        r.sent.clear();

        QList<qint64> resendTimes;
        QStringList timedStatus;
        qint64 failedAt = -1;
        // Runs on well past the give-up time, so a resend or status that came after it would show
        // up in the lists.
        for (qint64 t = tickPhase; t <= 20000; t += ReliableChannel::kTickMs) {
            if (t <= sendAt)
                continue;
            const int before = r.sent.size();
            const int statusBefore = r.statuses.size();
            r.tickAt(t);
            if (r.sent.size() > before)
                resendTimes << t;
            for (int i = statusBefore; i < r.statuses.size(); ++i)
                timedStatus << QStringLiteral("%1 %2").arg(t).arg(r.statuses[i]);
            if (failedAt < 0 && !r.failed.isEmpty())
                failedAt = t;
        }

        QList<qint64> expectTimes;
        // Later resends are counted from the first one, not from the send time. Sent at 50, the
        // message is only 750 old at tick 800, so the series starts at 1000 and stays 200 later
        // than in the first row.
        for (int k = 0; k < ReliableChannel::kMaxRetries; ++k)
            expectTimes << firstResendAt + k * ReliableChannel::kRtoMs;
        QCOMPARE(resendTimes, expectTimes);
        for (const QJsonObject& o : std::as_const(r.sent))
            QCOMPARE(o.value("seq").toInteger(), 2);
        QCOMPARE(failedAt, giveUpAt);
        // Every resend goes out, but only retries 1, 5 and 10 are reported, plus the final give-up
        // line.
        const QStringList expectStatus{
            QStringLiteral("%1 可靠重传 seq=2 retry=1").arg(expectTimes[0]),
            QStringLiteral("%1 可靠重传 seq=2 retry=5").arg(expectTimes[4]),
            QStringLiteral("%1 可靠重传 seq=2 retry=10").arg(expectTimes[9]),
            QStringLiteral("%1 可靠传输放弃 seq=2 type=CHAT").arg(giveUpAt),
        };
        QCOMPARE(timedStatus, expectStatus);
        QCOMPARE(r.settled, (QList<QPair<QString, bool>>{{"c7", false}}));
        QCOMPARE(r.failed, (QList<QPair<QString, qint64>>{{"CHAT", 2}}));
        QCOMPARE(r.ch.outstandingCount(), 0);
        QVERIFY(r.ch.isEnabled()); // the engine drops the session, not the channel
    }

    void giveUpFreesTheWindow()
    {
        Rig r;
        r.ch.sendReliable(envelope("SHARE_LIST_REQ", 0));
        r.ch.onRack(1);
        for (int i = 1; i <= 17; ++i)
            r.ch.sendReliable(chat(i));
        QCOMPARE(r.ch.queuedCount(), 1);
        for (qint64 t = 200; t <= 10400; t += 200)
            r.tickAt(t);
        // The first sixteen chats hold numbers 2 to 17 and are all given up on the same tick. That
        // tick also sends the queued chat, which gets number 18 and is then the only one
        // outstanding.
        QCOMPARE(r.failed.size(), 16);
        QCOMPARE(r.ch.queuedCount(), 0);
        QCOMPARE(r.ch.outstandingCount(), 1);
        QCOMPARE(r.sent.last().value("seq").toInteger(), 18);
        QCOMPARE(r.sent.last().value("cid").toString(), QString("c17"));
    }

    // --- lifecycle -----------------------------------------------------------------------

    void tickFollowsEnableAndReset()
    {
        Rig r(false);
        QVERIFY(!r.ch.isTickActive());
        r.ch.onTick(); // harmless while never enabled
        r.ch.setEnabled(true);
        QVERIFY(r.ch.isTickActive());
        // A reset both disables the channel and stops the tick, so a new session has to call
        // setEnabled again.
        r.ch.reset();
        QVERIFY(!r.ch.isTickActive());
        QVERIFY(!r.ch.isEnabled());
    }

    // After a reset nothing from the old session may remain: open chats settle as failed, the
    // held-back number 3 is dropped, and numbering starts again at 1 in both directions.
    void resetSettlesEverythingAndStartsAfresh()
    {
        Rig r;
        r.ch.onReliableData(incoming(1));
        r.ch.onReliableData(incoming(3));
        for (int i = 1; i <= 16; ++i)
            r.ch.sendReliable(i % 5 == 0 ? chat(i) : envelope("SHARE_LIST_REQ", i)); // chats 5, 10, 15
        r.ch.sendReliable(chat(21));
        r.ch.sendReliable(chat(22));
        // Frees one slot, so chat 21 moves into the window while 22 stays queued. The reset then
        // has to settle both kinds, those in flight first and the queued one after them. The
        // SHARE_LIST_REQ messages settle nothing.
        r.ch.onRack(2);
        r.ch.reset();
        QCOMPARE(r.settled,
                 (QList<QPair<QString, bool>>{
                     {"c5", false}, {"c10", false}, {"c15", false}, {"c21", false}, {"c22", false}}));
        QCOMPARE(r.ch.outstandingCount(), 0);
        QCOMPARE(r.ch.queuedCount(), 0);
        QCOMPARE(r.ch.reorderCount(), 0);
        QCOMPARE(r.ch.lastDeliveredSequence(), 0);
        QVERIFY(!r.ch.isRackConfirmed());

        r.sent.clear();
        r.ch.setIdentity("sid-2", "dev-A");
        r.ch.setEnabled(true);
        r.ch.sendReliable(chat(30));
        QCOMPARE(r.sent.last().value("seq").toInteger(), 1);
        r.ch.onReliableData(incoming(1));
        QCOMPARE(r.sent.last().value("sessionId").toString(), QString("sid-2"));
        // Number 1 is delivered a second time because the reset forgot the old session's count;
        // otherwise it would be dropped as a duplicate.
        QCOMPARE(r.deliveredSeqs(), (QList<qint64>{1, 1}));
    }

    void sendingAgainFromASettleDuringResetIsNotLost()
    {
        Rig r;
        r.ch.sendReliable(chat(1));
        bool resent = false;
        QObject ctx;
        // Runs in the middle of reset(). The channel must already be disabled by then, so the new
        // message goes out plain at once instead of joining the lists that are being cleared. The
        // flag keeps the handler from sending more than once.
        connect(&r.ch, &ReliableChannel::chatSettled, &ctx, [&](const QString& cid, bool ok) {
            if (cid == "c1" && !ok && !resent) {
                resent = true;
                r.ch.sendReliable(chat(2));
            }
        });
        r.ch.reset();
        QVERIFY(resent);
        QCOMPARE(r.sent.last(), chat(2));
        QCOMPARE(r.settled.last(), qMakePair(QStringLiteral("c2"), true));
    }

    void destroyedWithMessagesInFlightStaysSilent()
    {
        int emitted = 0;
        QObject ctx;
        SimClock clock;
        auto* ch = new ReliableChannel;
        ch->setClock(clock.fn());
        ch->sendFunction = [](const QJsonObject&) {
        };
        connect(ch, &ReliableChannel::chatSettled, &ctx, [&] { ++emitted; });
        connect(ch, &ReliableChannel::status, &ctx, [&] { ++emitted; });
        connect(ch, &ReliableChannel::deliveryFailed, &ctx, [&] { ++emitted; });
        ch->setEnabled(true);
        // Leaves sixteen in flight, four queued and, after the next call, one waiting for a gap.
        // Deleting the channel must drop them all without a signal, because listeners may be half
        // destroyed by then.
        for (int i = 1; i <= 20; ++i)
            ch->sendReliable(chat(i));
        ch->onReliableData(incoming(5));
        delete ch;
        QCOMPARE(emitted, 0);
    }

    void deliveryThatEndsTheSession_data()
    {
        QTest::addColumn<bool>("destroy");
        QTest::newRow("reset (CLOSE)") << false;
        QTest::newRow("deleted outright") << true;
    }
    // Delivering a message may end the session, or even the channel, while a run of waiting
    // messages is being released. The loop has to notice this after each delivery and touch
    // neither 3 nor 4.
    void deliveryThatEndsTheSession()
    {
        QFETCH(bool, destroy);
        SimClock clock;
        QPointer<ReliableChannel> ch = new ReliableChannel;
        ch->setClock(clock.fn());
        int sends = 0;
        QList<qint64> delivered;
        ch->sendFunction = [&](const QJsonObject&) {
            ++sends;
        };
        ch->deliverFunction = [&](const QJsonObject& o) {
            delivered << ReliableChannel::sequenceNumber(o.value("seq"));
            if (delivered.size() == 2) {
                // Nothing in the callback uses a capture after the delete, since the channel that
                // holds the callback is gone. The QPointer turns null by itself, which is checked
                // below.
                if (destroy)
                    delete ch.data();
                else
                    ch->reset();
            }
        };
        ch->setEnabled(true);
        ch->onReliableData(incoming(2));
        ch->onReliableData(incoming(3));
        ch->onReliableData(incoming(4));
        ch->onReliableData(incoming(1)); // delivers 1, 2 (which ends it), and must stop there
        QCOMPARE(delivered, (QList<qint64>{1, 2}));
        // Four RACKs for four arrivals. The one for number 1 must therefore go out before its
        // delivery, because after the delete there would be no channel left to send it.
        QCOMPARE(sends, 4);
        QCOMPARE(ch.isNull(), destroy);
        if (!destroy) {
            QCOMPARE(ch->reorderCount(), 0);
            QCOMPARE(ch->lastDeliveredSequence(), 0);
            delete ch.data();
        }
    }

    void listenerDeletingTheChannelMidTick()
    {
        SimClock clock;
        QPointer<ReliableChannel> ch = new ReliableChannel;
        ch->setClock(clock.fn());
        ch->sendFunction = [](const QJsonObject&) {
        };
        QObject ctx;
        // The first give-up deletes the channel inside onTick(), while fifteen more messages are
        // due on the same tick and others are queued. The tick must stop there instead of going on
        // through freed memory.
        connect(ch.data(), &ReliableChannel::deliveryFailed, &ctx, [&] { delete ch.data(); });
        ch->setEnabled(true);
        ch->sendReliable(envelope("SHARE_LIST_REQ", 0));
        ch->onRack(1);
        for (int i = 1; i <= 20; ++i)
            ch->sendReliable(chat(i));
        // The loop checks the QPointer before each round, so no tick is called on the deleted
        // channel.
        for (qint64 t = 200; t <= 11000 && ch; t += 200) {
            clock.now = t;
            ch->onTick();
        }
        QVERIFY(ch.isNull());
    }

    // --- hostile input -------------------------------------------------------------------

    void hostileFloodStaysBounded()
    {
        Rig r;
        // The fixed seed makes a run repeatable with the same standard library; the distributions
        // may give other numbers with a different one, so the checks below rest on limits, not on
        // exact values.
        std::mt19937_64 rng(7);
        // Reaches from below 1 to just past the accepted range, so plain, usable and refused
        // numbers all occur. One envelope in four uses the far range instead.
        std::uniform_int_distribution<qint64> near(-10, ReliableChannel::kSeqHorizon + 50);
        std::uniform_int_distribution<qint64> far(0, qint64(1) << 62);
        int fullest = 0;
        int mostAhead = 0;
        for (int i = 0; i < 50000; ++i) {
            const qint64 s = (i % 4 == 0) ? far(rng) : near(rng);
            r.ch.onReliableData(incoming(QJsonValue(s), 0));
            r.ch.onRack(far(rng));
            // The clock stands still during the flood, so no gap times out and only the limits
            // themselves can hold the memory use down.
            QVERIFY(r.ch.reorderCount() <= ReliableChannel::kReorderLimit);
            QVERIFY(r.ch.deliveredAheadCount() <= ReliableChannel::kSeqHorizon);
            fullest = qMax(fullest, r.ch.reorderCount());
            mostAhead = qMax(mostAhead, r.ch.deliveredAheadCount());
        }
        QVERIFY(!r.ch.isRackConfirmed()); // nothing was ever sent, so nothing was confirmed
        // Shows that the flood really filled the buffer and pushed messages on early; otherwise
        // the checks against the limits would prove little.
        QCOMPARE(fullest, ReliableChannel::kReorderLimit);
        QVERIFY(mostAhead > 0);

        // No number is handed on twice, and the channel recovers once the gap is abandoned.
        r.tickAt(ReliableChannel::kGapSkipMs);
        QCOMPARE(r.ch.reorderCount(), 0);
        QCOMPARE(r.ch.deliveredAheadCount(), 0);
        QSet<qint64> seen;
        for (qint64 s : r.deliveredSeqs()) {
            // Numbers below 1 mark ordinary envelopes, which are handed on every time they come,
            // so they may repeat.
            if (s >= 1) {
                QVERIFY2(!seen.contains(s), qPrintable(QString::number(s)));
                seen.insert(s);
            }
        }
        const qint64 next = r.ch.lastDeliveredSequence() + 1;
        r.delivered.clear();
        // The number right after the last delivered one must pass at once, which shows that no
        // leftover state blocks the channel.
        r.ch.onReliableData(incoming(next));
        QCOMPARE(r.deliveredSeqs(), QList<qint64>{next});
    }
};

// Runs on a QCoreApplication, so no display is needed. The .moc include below is required because
// the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestReliableChannel)
#include "tst_reliablechannel.moc"
