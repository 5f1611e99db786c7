#pragma once

#include "api/JsonUtil.h"

#include <QJsonObject>
#include <QtGlobal>

#include <functional>
#include <map>
#include <random>

// A simulated millisecond clock that code under test reads through an injected function.
struct SimClock
{
    qint64 now = 0;
    std::function<qint64()> fn()
    {
        return [this] {
            return now;
        };
    }
};

// A seeded, in-process datagram link between endpoints 0 and 1 on simulated time. Each
// datagram is encoded and decoded as on the wire, then by chance lost, duplicated, delayed,
// or held back so that later datagrams overtake it. Nothing happens until deliverDue moves
// datagrams whose time has come to the receiving side, so a test decides when time passes.
class LossyLink
{
public:
    struct Config
    {
        double loss = 0.0;      // chance a datagram vanishes
        double duplicate = 0.0; // chance a datagram arrives twice
        double reorder = 0.0;   // chance a datagram is held back by up to reorderDelayMs
        int minDelayMs = 5;
        int maxDelayMs = 30;
        int reorderDelayMs = 400;
    };

    struct Counters
    {
        int sent = 0; // datagrams handed to the link
        int lost = 0;
        int duplicated = 0; // extra copies made
        int reordered = 0;  // datagrams held back
        int arrived = 0;    // copies handed to the receiver
    };

    using Receiver = std::function<void(const QJsonObject&)>;
    // Returns true to let a datagram through; lets a test cut specific messages.
    using Filter = std::function<bool(int from, const QJsonObject&)>;

    LossyLink(quint32 seed, Config cfg) : rng(seed), config(cfg) {}

    void setConfig(Config cfg) { config = cfg; }
    void setReceiver(int side, Receiver r) { receivers[side & 1] = std::move(r); }
    void setFilter(Filter f) { filter = std::move(f); }

    void send(int from, const QJsonObject& msg, qint64 now)
    {
        from &= 1;
        Counters& c = counts[from];
        ++c.sent;
        if (filter && !filter(from, msg)) {
            ++c.lost;
            return;
        }
        if (chance(config.loss)) {
            ++c.lost;
            return;
        }
        const QByteArray wire = JsonUtil::toBytes(msg);
        int copies = 1;
        if (chance(config.duplicate)) {
            ++copies;
            ++c.duplicated;
        }
        for (int i = 0; i < copies; ++i) {
            qint64 at = now + uniform(config.minDelayMs, config.maxDelayMs);
            if (chance(config.reorder)) {
                at += uniform(1, config.reorderDelayMs);
                ++c.reordered;
            }
            // Equal times keep their sending order (multimap inserts after equal keys).
            inFlight.emplace(at, Item{1 - from, wire});
        }
    }

    // The time of the next arrival, or -1 when nothing is in flight.
    qint64 nextDueMs() const { return inFlight.empty() ? -1 : inFlight.begin()->first; }
    int inFlightCount() const { return int(inFlight.size()); }

    // Hands over every datagram due at or before now, including any that a receiver sends
    // meanwhile and that fall due by now.
    void deliverDue(qint64 now)
    {
        while (!inFlight.empty() && inFlight.begin()->first <= now) {
            const Item item = inFlight.begin()->second;
            inFlight.erase(inFlight.begin());
            ++counts[1 - item.to].arrived;
            if (receivers[item.to])
                receivers[item.to](JsonUtil::parseObject(item.wire));
        }
    }

    const Counters& counters(int from) const { return counts[from & 1]; }

private:
    struct Item
    {
        int to;
        QByteArray wire;
    };

    bool chance(double p)
    {
        if (p <= 0.0)
            return false;
        return std::uniform_real_distribution<double>(0.0, 1.0)(rng) < p;
    }
    int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, qMax(lo, hi))(rng); }

    std::mt19937 rng;
    Config config;
    Filter filter;
    Receiver receivers[2];
    Counters counts[2];
    std::multimap<qint64, Item> inFlight;
};
