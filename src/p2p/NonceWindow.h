#pragma once

#include <QByteArray>
#include <QHash>
#include <QQueue>

// A bounded memory of AES-GCM nonces: the newest `capacity` entries, each with a tag (the
// reliable channel's "seq" it came with, or 0). A session keeps one for the nonces it
// sealed (a copy coming back is a reflection) and one for those it opened (a copy coming
// again is a replay). Lookups and inserts are O(1); the oldest entry leaves first.
class NonceWindow
{
public:
    static constexpr int kDefaultCapacity = 4096;

    explicit NonceWindow(int capacity = kDefaultCapacity) : m_capacity(capacity < 1 ? 1 : capacity) {}

    bool contains(const QByteArray& nonce) const { return m_tags.contains(nonce); }
    // The tag stored with the nonce, or `fallback` when it is not remembered.
    qint64 tagOf(const QByteArray& nonce, qint64 fallback = -1) const
    {
        return m_tags.value(nonce, fallback);
    }

    // Remembers the nonce; false (and nothing changes) when it is remembered already.
    bool insert(const QByteArray& nonce, qint64 tag = 0)
    {
        if (nonce.isEmpty() || m_tags.contains(nonce))
            return false;
        if (m_order.size() >= m_capacity)
            m_tags.remove(m_order.dequeue());
        m_order.enqueue(nonce);
        m_tags.insert(nonce, tag);
        return true;
    }

    int size() const { return int(m_order.size()); }
    int capacity() const { return m_capacity; }
    void clear()
    {
        m_tags.clear();
        m_order.clear();
    }

private:
    int m_capacity;
    QHash<QByteArray, qint64> m_tags;
    QQueue<QByteArray> m_order;
};
