#pragma once

#include <QHash>
#include <QList>
#include <QString>

// Transfers that ended with a final acknowledgement, the newest kMaxRemembered of them, with
// the offset that acknowledgement carried. A sender that lost both copies of it resends its
// last window; without this the chunks would go unanswered and the sender would give the
// file up as unconfirmed although it arrived whole. The first late chunk and every
// kAckEvery-th after it are answered, so a resent window gets an answer and not one per
// chunk. Not thread-safe: each owner keeps its own on its own thread.
class FinishedTransfers
{
public:
    static constexpr int kMaxRemembered = 64;
    static constexpr int kAckEvery = 32;

    bool isEmpty() const { return entries.isEmpty(); }

    void remember(const QString& key, qint64 ackOffset)
    {
        if (!entries.contains(key))
            order.append(key);
        entries.insert(key, Entry{ackOffset, 0});
        while (order.size() > kMaxRemembered)
            entries.remove(order.takeFirst());
    }

    // Whether a chunk under key belongs to a finished transfer; if so, *answer says whether
    // this one earns the final acknowledgement again, at *ackOffset.
    bool lateChunk(const QString& key, bool* answer, qint64* ackOffset)
    {
        const auto it = entries.find(key);
        if (it == entries.end())
            return false;
        *answer = it->repeats++ % kAckEvery == 0;
        *ackOffset = it->ackOffset;
        return true;
    }

    void forgetWithPrefix(const QString& prefix)
    {
        for (auto it = order.begin(); it != order.end();) {
            if (it->startsWith(prefix)) {
                entries.remove(*it);
                it = order.erase(it);
            } else {
                ++it;
            }
        }
    }

    void clear()
    {
        entries.clear();
        order.clear();
    }

private:
    struct Entry
    {
        qint64 ackOffset = 0;
        int repeats = 0; // chunks that came after the finish
    };
    QHash<QString, Entry> entries;
    QList<QString> order; // oldest first
};
