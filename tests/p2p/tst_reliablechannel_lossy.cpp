#include "p2p/ReliableChannel.h"

#include "support/LossyLink.h"
#include "support/TestEnv.h"

#include <QHash>
#include <QSet>
#include <QtTest>

#include <memory>

namespace {

const QString kFallbackLine = QStringLiteral("对端未确认 RACK，降级为普通 UDP（兼容旧客户端）");

QJsonObject chat(int side, int n)
{
    return QJsonObject{{"v", 1},
                       {"type", "CHAT"},
                       {"sessionId", "sid-1"},
                       {"deviceId", side == 0 ? "dev-A" : "dev-B"},
                       {"enc", true},
                       {"payload", QString::number(n)},
                       {"cid", QStringLiteral("%1-%2").arg(side).arg(n)}};
}

// Two channels joined by a lossy link, each behind the routing the engine does on intake,
// with ticks every 200 ms on the simulated clock.
class Pair
{
public:
    struct Side
    {
        std::unique_ptr<ReliableChannel> ch;
        QList<int> delivered; // payload numbers handed on by the channel
        QList<int> plain;     // payload numbers that bypassed the channel on intake
        QStringList statuses;
        QHash<QString, QList<bool>> settled;
        QList<qint64> failedSeqs;
        bool keyed = true;         // an unkeyed side cannot open anything and drops it
        bool speaksRack = true;    // false: an older client without the channel
        bool dropOnGiveUp = false; // reset after a give-up, as the engine ends the session
        int dataFirstSends = 0;    // numbered messages sent for the first time
        int dataResends = 0;
        int racksSent = 0;
        int numberedArrivals = 0; // numbered messages that reached the channel
        int duplicateArrivals = 0;
        int lateArrivals = 0; // arrived after a higher number
        int maxOutstanding = 0;
        int maxReorder = 0;
        int maxUnackedOnWire = 0;
        QSet<qint64> sentSeqs;
        QSet<qint64> seenSeqs;
        qint64 highestSeen = 0;
        qint64 nextTick = 0;
    };

    Pair(quint32 seed, LossyLink::Config cfg) : link(seed, cfg)
    {
        for (int i = 0; i < 2; ++i) {
            Side& s = side[i];
            s.ch = std::make_unique<ReliableChannel>();
            s.ch->setClock(clock.fn());
            s.ch->setIdentity("sid-1", i == 0 ? "dev-A" : "dev-B");
            s.ch->sendFunction = [this, i](const QJsonObject& o) {
                onSend(i, o);
            };
            s.ch->deliverFunction = [this, i](const QJsonObject& o) {
                side[i].delivered << o.value("payload").toString().toInt();
            };
            QObject::connect(s.ch.get(), &ReliableChannel::status,
                             [this, i](const QString& t) { side[i].statuses << t; });
            QObject::connect(s.ch.get(), &ReliableChannel::chatSettled,
                             [this, i](const QString& cid, bool ok) { side[i].settled[cid] << ok; });
            QObject::connect(s.ch.get(), &ReliableChannel::deliveryFailed,
                             [this, i](const QString&, qint64 seq) { side[i].failedSeqs << seq; });
            link.setReceiver(i, [this, i](const QJsonObject& o) { intake(i, o); });
            s.nextTick = i * 100; // the two ends tick out of step
        }
    }

    void enable(int i) { side[i].ch->setEnabled(true); }

    // Advances simulated time to `until`, delivering datagrams and ticking as they fall due.
    // Stops early once done() holds and nothing is in flight.
    void run(qint64 until, const std::function<bool()>& done = {})
    {
        for (;;) {
            if (done && done() && link.inFlightCount() == 0)
                return;
            qint64 next = until + 1;
            if (link.nextDueMs() >= 0)
                next = qMin(next, link.nextDueMs());
            for (const Side& s : side)
                next = qMin(next, s.nextTick);
            if (next > until)
                break;
            clock.now = next;
            link.deliverDue(next);
            for (Side& s : side) {
                if (s.nextTick == next) {
                    s.nextTick += ReliableChannel::kTickMs;
                    if (s.ch->isTickActive()) {
                        const int failedBefore = int(s.failedSeqs.size());
                        s.ch->onTick();
                        if (s.dropOnGiveUp && s.failedSeqs.size() > failedBefore)
                            s.ch->reset();
                    }
                }
            }
            sample();
        }
        clock.now = until;
    }

    int settledCount(int i) const
    {
        int n = 0;
        for (const auto& v : side[i].settled)
            n += int(v.size());
        return n;
    }

    SimClock clock;
    LossyLink link;
    Side side[2];

private:
    void onSend(int i, const QJsonObject& o)
    {
        Side& s = side[i];
        if (o.value("type").toString() == "RACK") {
            ++s.racksSent;
        } else if (o.contains("seq")) {
            const qint64 seq = o.value("seq").toInteger();
            if (s.sentSeqs.contains(seq)) {
                ++s.dataResends;
            } else {
                s.sentSeqs.insert(seq);
                ++s.dataFirstSends;
                s.maxUnackedOnWire = qMax(s.maxUnackedOnWire, s.dataFirstSends - okSettled(i));
            }
        }
        link.send(i, o, clock.now);
    }

    int okSettled(int i) const
    {
        int n = 0;
        for (const auto& v : side[i].settled)
            n += int(v.count(true));
        return n;
    }

    // What the engine does with a datagram from the peer.
    void intake(int i, const QJsonObject& o)
    {
        Side& s = side[i];
        if (!s.keyed)
            return;
        const int n = o.value("payload").toString().toInt();
        if (!s.speaksRack) {
            if (o.value("type").toString() != "RACK")
                s.plain << n;
            return;
        }
        if (o.value("type").toString() == "RACK") {
            if (s.ch->isEnabled())
                s.ch->onRack(ReliableChannel::sequenceNumber(o.value("ack")));
            return;
        }
        if (o.contains("seq") && !o.value("seq").isNull() && s.ch->isEnabled()) {
            const qint64 seq = ReliableChannel::sequenceNumber(o.value("seq"));
            ++s.numberedArrivals;
            if (s.seenSeqs.contains(seq))
                ++s.duplicateArrivals;
            else if (seq < s.highestSeen)
                ++s.lateArrivals;
            s.seenSeqs.insert(seq);
            s.highestSeen = qMax(s.highestSeen, seq);
            s.ch->onReliableData(o);
            return;
        }
        s.plain << n;
    }

    void sample()
    {
        for (Side& s : side) {
            s.maxOutstanding = qMax(s.maxOutstanding, s.ch->outstandingCount());
            s.maxReorder = qMax(s.maxReorder, s.ch->reorderCount());
        }
    }
};

} // namespace

class TestReliableChannelLossy : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { TestEnv::setClientIdentity(); }

    void thousandMessagesExactlyOnceInOrder_data()
    {
        QTest::addColumn<quint32>("seed");
        QTest::addColumn<double>("loss");
        QTest::addColumn<double>("reorder");
        QTest::addColumn<double>("duplicate");

        for (quint32 seed : {1u, 2u, 3u, 4u})
            QTest::addRow("5%% loss, 20%% reorder, seed %u", seed) << seed << 0.05 << 0.20 << 0.02;
        QTest::newRow("20% loss, 30% reorder") << 9u << 0.20 << 0.30 << 0.05;
    }
    void thousandMessagesExactlyOnceInOrder()
    {
        QFETCH(quint32, seed);
        QFETCH(double, loss);
        QFETCH(double, reorder);
        QFETCH(double, duplicate);

        LossyLink::Config cfg;
        cfg.loss = loss;
        cfg.reorder = reorder;
        cfg.duplicate = duplicate;
        Pair p(seed, cfg);
        p.enable(0);
        p.enable(1);

        const int n = 1000;
        // One side hands everything over at once (the queue and the window at work), the
        // other one message every 3 ms.
        for (int k = 0; k < n; ++k)
            p.side[0].ch->sendReliable(chat(0, k));
        int fed = 0;
        for (qint64 t = 0; fed < n; t += 3) {
            p.run(t);
            p.side[1].ch->sendReliable(chat(1, fed++));
        }
        p.run(600000, [&] { return p.settledCount(0) == n && p.settledCount(1) == n; });

        QList<int> expectOrder;
        for (int k = 0; k < n; ++k)
            expectOrder << k;
        for (int from = 0; from < 2; ++from) {
            const Pair::Side& tx = p.side[from];
            const Pair::Side& rx = p.side[1 - from];
            QCOMPARE(rx.delivered, expectOrder); // exactly once, in order
            QVERIFY(rx.plain.isEmpty());
            QCOMPARE(tx.settled.size(), n);
            for (auto it = tx.settled.cbegin(); it != tx.settled.cend(); ++it)
                QCOMPARE(it.value(), QList<bool>{true});
            QVERIFY(tx.failedSeqs.isEmpty());
            QVERIFY(!tx.statuses.contains(kFallbackLine));
            for (const QString& line : rx.statuses)
                QVERIFY2(!line.startsWith("可靠传输跳过"), qPrintable(line));

            QCOMPARE(tx.dataFirstSends, n);
            // Every numbered arrival is acknowledged, copies included.
            QCOMPARE(rx.racksSent, rx.numberedArrivals);
            QVERIFY(rx.duplicateArrivals > 0);
            QVERIFY(rx.lateArrivals > 0);
            QVERIFY(rx.maxReorder > 0);
            // Loss forces resends, but a fixed time-out with acknowledgements in hand must not
            // turn into a storm.
            QVERIFY2(tx.dataResends > 0, qPrintable(QString::number(tx.dataResends)));
            QVERIFY2(tx.dataResends < n * loss * 6, qPrintable(QString::number(tx.dataResends)));
            QVERIFY(tx.maxOutstanding <= ReliableChannel::kWindow);
            QVERIFY(tx.maxUnackedOnWire <= ReliableChannel::kWindow);
        }
        QCOMPARE(p.side[0].maxOutstanding, ReliableChannel::kWindow);
        qDebug("resends %d/%d, racks %d/%d, duplicates seen %d/%d, late %d/%d", p.side[0].dataResends,
               p.side[1].dataResends, p.side[1].racksSent, p.side[0].racksSent, p.side[1].duplicateArrivals,
               p.side[0].duplicateArrivals, p.side[1].lateArrivals, p.side[0].lateArrivals);
    }

    // One end is keyed first and falls back before the other can answer; when it turns the
    // channel on again its numbering goes on past the numbers the fallback used up. The
    // other end must not wait for those forever.
    void numbersUsedUpByAFallbackDoNotHoldBackLaterMessages()
    {
        Pair p(5, LossyLink::Config{});
        p.enable(0);
        p.side[1].keyed = false;
        for (int k = 0; k < 3; ++k)
            p.side[0].ch->sendReliable(chat(0, k));
        p.run(3000);
        QCOMPARE(p.side[0].statuses.count(kFallbackLine), 1);
        QVERIFY(!p.side[0].ch->isEnabled());

        p.side[1].keyed = true;
        p.enable(1);
        p.run(3100);
        p.enable(0); // the peer's KEY_CONFIRM arrived late
        for (int k = 3; k < 10; ++k)
            p.side[0].ch->sendReliable(chat(0, k));
        p.run(3500);
        QCOMPARE(p.side[0].sentSeqs.size(), 10); // 1..3 before the fallback, 4..10 after
        for (int k = 3; k < 10; ++k)
            QCOMPARE(p.side[0].settled.value(QStringLiteral("0-%1").arg(k)), QList<bool>{true});
        QVERIFY(p.side[1].delivered.isEmpty()); // 4..10 wait for 1..3

        p.run(3100 + ReliableChannel::kGapSkipMs + 300);
        QCOMPARE(p.side[1].delivered, (QList<int>{3, 4, 5, 6, 7, 8, 9}));
        QCOMPARE(p.side[1].statuses, QStringList{"可靠传输跳过缺失 seq=1-3 count=3"});

        // And the channel carries on normally afterwards.
        p.side[0].ch->sendReliable(chat(0, 10));
        p.run(20000);
        QCOMPARE(p.side[1].delivered.last(), 10);
    }

    void olderClientGetsEverythingPlain()
    {
        Pair p(6, LossyLink::Config{});
        p.side[1].speaksRack = false;
        p.enable(0);
        for (int k = 0; k < 20; ++k)
            p.side[0].ch->sendReliable(chat(0, k));
        p.run(2599);
        QVERIFY(p.side[0].ch->isEnabled());
        p.run(2600);
        QCOMPARE(p.side[0].statuses.count(kFallbackLine), 1);
        QCOMPARE(p.side[0].statuses.last(), kFallbackLine);
        QVERIFY(!p.side[0].ch->isEnabled());
        p.side[0].ch->sendReliable(chat(0, 20));
        p.run(10000);

        QSet<int> got(p.side[1].plain.cbegin(), p.side[1].plain.cend());
        QCOMPARE(got.size(), 21);
        QCOMPARE(p.side[0].settled.size(), 21);
        for (auto it = p.side[0].settled.cbegin(); it != p.side[0].settled.cend(); ++it)
            QCOMPARE(it.value(), QList<bool>{true});
        // 16 numbered copies (first sends and three resends each, the ticks being on the
        // grid), the 16 again without "seq", the 4 that were queued, and the one sent after.
        QCOMPARE(p.side[1].plain.size(), 16 * 4 + 16 + 4 + 1);
        QCOMPARE(p.side[0].sentSeqs.size(), 16);
    }

    void everyOutcomeArrivesOnceWhenThePeerFallsSilent()
    {
        LossyLink::Config cfg;
        cfg.loss = 0.05;
        cfg.reorder = 0.2;
        Pair p(11, cfg);
        p.side[0].dropOnGiveUp = true;
        p.enable(0);
        p.enable(1);
        for (int k = 0; k < 200; ++k)
            p.side[0].ch->sendReliable(chat(0, k));
        p.run(300);
        p.link.setFilter([](int, const QJsonObject&) { return false; }); // the path dies
        const int firstSendsAtDeath = p.side[0].dataFirstSends;
        p.run(30000);

        const Pair::Side& tx = p.side[0];
        QCOMPARE(tx.settled.size(), 200);
        int ok = 0;
        for (auto it = tx.settled.cbegin(); it != tx.settled.cend(); ++it) {
            QCOMPARE(it.value().size(), 1);
            ok += it.value().first();
        }
        QVERIFY(ok > 0 && ok < 200);
        // One tick gives up every message whose time is up, then the session ends and the
        // rest, never numbered, is settled failed by the reset.
        QVERIFY(!tx.failedSeqs.isEmpty());
        QVERIFY(tx.failedSeqs.size() <= ReliableChannel::kWindow);
        QVERIFY(tx.dataFirstSends > firstSendsAtDeath); // late RACKs still freed the window
        QVERIFY(tx.dataFirstSends < 200);
        QCOMPARE(tx.ch->outstandingCount(), 0);
        QCOMPARE(tx.ch->queuedCount(), 0);
        QVERIFY(!tx.ch->isEnabled());
        // What reached the peer was handed on once and in order, and everything reported as
        // sent was handed on: the messages behind the one given up do not wait for it forever.
        const QList<int>& got = p.side[1].delivered;
        for (int k = 1; k < got.size(); ++k)
            QVERIFY(got[k] > got[k - 1]);
        for (auto it = tx.settled.cbegin(); it != tx.settled.cend(); ++it) {
            if (it.value().first())
                QVERIFY2(got.contains(it.key().mid(2).toInt()), qPrintable(it.key()));
        }
    }
};

QTEST_GUILESS_MAIN(TestReliableChannelLossy)
#include "tst_reliablechannel_lossy.moc"
