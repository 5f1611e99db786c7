/*
 * Carries JSON messages over a send callback that may lose or reorder them, and hands received
 * ones on in sequence order where it can. Outgoing messages pass from sendQueue into outstanding,
 * where they stay until onRack removes them or onTick resends, abandons or downgrades them.
 * Incoming ones are acknowledged first, then delivered at once or parked until flushDeliver or
 * skipStaleGap closes the gap before them. Callbacks and signals may reset or destroy the channel,
 * so the code after them checks a QPointer, and mostly also the epoch, before touching members
 * again.
 */
#include "p2p/ReliableChannel.h"

#include "api/JsonUtil.h"

#include <QPointer>
#include <QTimer>

#include <chrono>
#include <utility>

namespace {

const QString kSeqKey = QStringLiteral("seq");

// A monotonic clock, so a change of the system time neither triggers nor delays resends and gap
// skips.
qint64 steadyNowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

ReliableChannel::ReliableChannel(QObject* parent) : QObject(parent), tick(new QTimer(this))
{
    tick->setInterval(kTickMs);
    connect(tick, &QTimer::timeout, this, &ReliableChannel::onTick);
}

// The tables go with the object; nobody is told about what was still in flight.
ReliableChannel::~ReliableChannel() = default;

// onReliableData writes both values into its RACKs. reset() clears them, so they must be set again
// before the channel serves another session.
void ReliableChannel::setIdentity(const QString& sid, const QString& ownDeviceId)
{
    sessionId = sid;
    localDeviceId = ownDeviceId;
}

// Switching off drains both send tables through releaseToPlain but leaves the timer running,
// because onTick still has to close receive gaps.
void ReliableChannel::setEnabled(bool on)
{
    if (on) {
        enabled = true;
        if (!tick->isActive())
            tick->start();
        return;
    }
    // Messages already accepted must not sit in tables nobody drains any more.
    if (enabled)
        releaseToPlain();
}

// Returns numbering and both directions to their starting state, but keeps the callbacks and the
// clock. The channel stays disabled until setEnabled(true).
void ReliableChannel::reset()
{
    // Tells a loop further up the stack, whose callback led here, that its tables and numbers are
    // no longer valid; the QPointer check alone would not notice a reset.
    ++epoch;
    enabled = false;
    rackConfirmed = false;
    sessionId.clear();
    localDeviceId.clear();
    nextSeq = 1;
    lastDelivered = 0;
    reorderBuffer.clear();
    deliveredAhead.clear();
    oldestWaitingMs = 0;
    tick->stop();
    // Last, so that a listener that sends again from chatSettled finds a fresh, disabled
    // channel instead of tables about to be thrown away.
    failOutstanding();
}

void ReliableChannel::setClock(Clock c)
{
    clock = std::move(c);
}

bool ReliableChannel::isTickActive() const
{
    return tick->isActive();
}

qint64 ReliableChannel::nowMs() const
{
    return clock ? clock() : steadyNowMs();
}

qint64 ReliableChannel::sequenceNumber(const QJsonValue& v)
{
    // Stricter than a variant conversion, which would round 2.5 to 3 and turn 1e300 into
    // the most negative integer.
    return JsonUtil::toWholeInt64(v);
}

// While disabled, the message goes out once without a number, and its chat is settled by whether a
// send function exists, not by arrival.
void ReliableChannel::sendReliable(QJsonObject msg)
{
    if (!enabled) {
        QPointer<ReliableChannel> self(this);
        const bool sent = bool(sendFunction);
        if (sent)
            sendFunction(msg);
        if (self)
            settleCid(msg, sent);
        return;
    }
    sendQueue.append(std::move(msg));
    trySendQueued();
}

// Fills the free places in the send window. The loop rereads enabled on every pass, since a
// callback can switch the channel off without changing the epoch.
void ReliableChannel::trySendQueued()
{
    QPointer<ReliableChannel> self(this);
    const quint64 e = epoch;
    while (enabled && !sendQueue.isEmpty() && outstanding.size() < kWindow) {
        QJsonObject msg = sendQueue.takeFirst();
        const qint64 seq = nextSeq++;
        msg.insert(kSeqKey, seq);
        const qint64 now = nowMs();
        // Recorded before sending, so an acknowledgement that arrives from within sendFunction
        // already finds its entry.
        outstanding.insert(seq, Pending{msg, now, now, 0});
        if (sendFunction)
            sendFunction(msg);
        if (!self || epoch != e)
            return;
    }
}

// Accepts only numbers already handed out: with nextSeq at 5, that is 1 to 4. Even a repeated
// acknowledgement proves that the peer speaks RACK, which rules out the fallback in onTick.
void ReliableChannel::onRack(qint64 ack)
{
    // A number never handed out proves nothing about the peer.
    if (ack < 1 || ack >= nextSeq)
        return;
    rackConfirmed = true;
    auto it = outstanding.find(ack);
    if (it == outstanding.end())
        return;
    // Copied because erasing the entry invalidates the iterator, and the message is still needed
    // to settle its chat.
    const QJsonObject msg = it->msg;
    outstanding.erase(it);
    QPointer<ReliableChannel> self(this);
    const quint64 e = epoch;
    settleCid(msg, true);
    if (!self || epoch != e)
        return;
    trySendQueued();
}

void ReliableChannel::onReliableData(const QJsonObject& msg)
{
    QPointer<ReliableChannel> self(this);
    const quint64 e = epoch;
    const qint64 seq = sequenceNumber(msg.value(kSeqKey));
    // Without a usable number there is nothing to order or acknowledge, so the message is passed
    // straight on.
    if (seq < 1) {
        if (deliverFunction)
            deliverFunction(msg);
        return;
    }

    const qint64 now = nowMs();
    // Runs before the horizon check because closing an old gap raises lastDelivered, which can
    // bring this number into range.
    skipStaleGap(now);
    if (!self || epoch != e)
        return;
    // Too far ahead to take in. Returning before the RACK leaves the message with the sender,
    // which can offer it again later.
    if (seq > lastDelivered && seq - lastDelivered > kSeqHorizon)
        return;

    // The RACK goes out before delivery and also for duplicates, since the earlier RACK may have
    // been lost. Whatever must be verified has to be verified before this call, as
    // PeerEnvelope::acceptNumbered does.
    if (sendFunction) {
        QJsonObject rack;
        rack.insert(QStringLiteral("v"), 1);
        rack.insert(QStringLiteral("type"), QStringLiteral("RACK"));
        rack.insert(QStringLiteral("sessionId"), sessionId);
        rack.insert(QStringLiteral("deviceId"), localDeviceId);
        rack.insert(QStringLiteral("ack"), seq);
        sendFunction(rack);
        if (!self || epoch != e)
            return;
    }

    if (seq <= lastDelivered)
        return;
    if (seq == lastDelivered + 1) {
        // Advanced before the callback, so a copy arriving from within it counts as a duplicate.
        lastDelivered = seq;
        if (deliverFunction)
            deliverFunction(msg);
        if (!self || epoch != e)
            return;
        flushDeliver();
        return;
    }
    if (deliveredAhead.count(seq))
        return;

    auto it = reorderBuffer.find(seq);
    if (it != reorderBuffer.end()) {
        it->msg = msg; // the newer copy, but the wait counts from the first
        return;
    }
    // Must come before either insert, because it records the time only while nothing is waiting.
    noteWaiting(now);
    if (reorderBuffer.size() < kReorderLimit) {
        reorderBuffer.insert(seq, Waiting{msg, now});
        return;
    }
    // The buffer is full: hand this one on now rather than drop a message we have already
    // acknowledged, and remember to pass over its number when the gap closes.
    deliveredAhead.emplace(seq, now);
    if (deliverFunction)
        deliverFunction(msg);
}

void ReliableChannel::noteWaiting(qint64 now)
{
    if (!hasWaiting())
        oldestWaitingMs = now;
}

// Needs at least one waiting message; with both tables empty it would dereference an end iterator.
qint64 ReliableChannel::lowestWaiting() const
{
    if (reorderBuffer.isEmpty())
        return deliveredAhead.begin()->first;
    if (deliveredAhead.empty())
        return reorderBuffer.firstKey();
    return qMin(reorderBuffer.firstKey(), deliveredAhead.begin()->first);
}

// Delivers the unbroken run after lastDelivered. With lastDelivered 4, 5 and 7 buffered and 6
// handed on early, it delivers 5, steps over 6, delivers 7 and ends at 7.
void ReliableChannel::flushDeliver()
{
    QPointer<ReliableChannel> self(this);
    const quint64 e = epoch;
    for (;;) {
        const qint64 next = lastDelivered + 1;
        auto it = reorderBuffer.find(next);
        if (it != reorderBuffer.end()) {
            const QJsonObject msg = it->msg;
            reorderBuffer.erase(it);
            lastDelivered = next;
            if (deliverFunction)
                deliverFunction(msg);
            if (!self || epoch != e)
                return;
            continue;
        }
        auto ahead = deliveredAhead.find(next);
        if (ahead != deliveredAhead.end()) {
            deliveredAhead.erase(ahead);
            lastDelivered = next;
            continue;
        }
        return;
    }
}

// Gives up on missing numbers once a later message has waited kGapSkipMs. oldestWaitingMs may be
// older than the real oldest arrival, so this first test can pass needlessly but saves scanning
// the tables on most calls.
void ReliableChannel::skipStaleGap(qint64 now)
{
    if (!hasWaiting() || now - oldestWaitingMs < kGapSkipMs)
        return;
    // The bound may be stale after deliveries; find the real oldest and the highest number
    // among the messages that have waited long enough.
    qint64 oldest = now;
    qint64 upTo = 0;
    auto consider = [&](qint64 seq, qint64 arrived) {
        oldest = qMin(oldest, arrived);
        if (now - arrived >= kGapSkipMs)
            upTo = qMax(upTo, seq);
    };
    for (auto it = reorderBuffer.cbegin(); it != reorderBuffer.cend(); ++it)
        consider(it.key(), it->arrivedMs);
    for (const auto& [seq, arrived] : deliveredAhead)
        consider(seq, arrived);
    oldestWaitingMs = oldest;
    // Only the bound was old; nothing has really waited long enough.
    if (upTo == 0)
        return;

    QPointer<ReliableChannel> self(this);
    const quint64 e = epoch;
    const qint64 firstPassed = lastDelivered + 1;
    qint64 lastPassed = 0;
    qint64 passed = 0;
    // Younger messages below upTo are released too, as order demands. With lastDelivered 4 and 7
    // and 9 both overdue, 5 and 6 are passed, 7 delivered, 8 passed and 9 delivered; the status
    // then reads 5-8 with count 3, since 7 was not missing.
    while (lastDelivered < upTo && hasWaiting()) {
        const qint64 n = lowestWaiting();
        if (n <= lastDelivered) {
            // Cannot happen while the tables are consistent; never spin on it if it does.
            reorderBuffer.remove(n);
            deliveredAhead.erase(n);
            continue;
        }
        if (n - 1 > lastDelivered) {
            passed += n - 1 - lastDelivered;
            lastPassed = n - 1;
            lastDelivered = n - 1;
        }
        flushDeliver();
        if (!self || epoch != e)
            return;
    }
    if (passed > 0)
        Q_EMIT status(QStringLiteral("可靠传输跳过缺失 seq=%1-%2 count=%3")
                          .arg(firstPassed)
                          .arg(lastPassed)
                          .arg(passed));
}

void ReliableChannel::onTick()
{
    QPointer<ReliableChannel> self(this);
    const quint64 e = epoch;
    const qint64 now = nowMs();

    // Receiving has no sending state, so an abandoned gap is closed also after a fallback.
    skipStaleGap(now);
    if (!self || epoch != e || !enabled)
        return;

    // Falls back only while no valid RACK has come since the last reset. After one has, lost
    // messages are given up singly below.
    if (!rackConfirmed && !outstanding.isEmpty()) {
        int maxRetry = 0;
        qint64 oldest = outstanding.first().firstSentMs;
        for (const Pending& p : std::as_const(outstanding)) {
            maxRetry = qMax(maxRetry, p.retryCount);
            oldest = qMin(oldest, p.firstSentMs);
        }
        if (maxRetry > kFallbackRetries || now - oldest > kFallbackMs) {
            fallbackLegacy();
            return;
        }
    }

    // Numbers are collected first because the callbacks below may change outstanding, which would
    // break an iteration over it.
    QList<qint64> due;
    for (auto it = outstanding.cbegin(); it != outstanding.cend(); ++it) {
        if (now - it->lastSentMs >= kRtoMs)
            due.append(it.key());
    }

    bool gaveUp = false;
    for (qint64 seq : std::as_const(due)) {
        auto it = outstanding.find(seq);
        if (it == outstanding.end())
            continue; // acknowledged by something a callback did
        if (it->retryCount >= kMaxRetries) {
            const QJsonObject msg = it->msg;
            outstanding.erase(it);
            gaveUp = true;
            const QString type = msg.value(QStringLiteral("type")).toString();
            Q_EMIT status(QStringLiteral("可靠传输放弃 seq=%1 type=%2").arg(seq).arg(type));
            if (!self || epoch != e)
                return;
            settleCid(msg, false);
            if (!self || epoch != e)
                return;
            Q_EMIT deliveryFailed(type, seq);
            if (!self || epoch != e)
                return;
            continue;
        }
        // Time and count are updated before sending, since the callback may remove this entry and
        // leave the iterator dangling.
        it->lastSentMs = now;
        const int retry = ++it->retryCount;
        const QJsonObject msg = it->msg;
        if (sendFunction)
            sendFunction(msg);
        if (!self || epoch != e)
            return;
        // Reports retries 1, 5, 10 and so on, to keep the status output short.
        if (retry == 1 || retry % 5 == 0) {
            Q_EMIT status(QStringLiteral("可靠重传 seq=%1 retry=%2").arg(seq).arg(retry));
            if (!self || epoch != e)
                return;
        }
    }
    // Abandoned messages freed window places; without this, queued ones might wait for a RACK that
    // does not come.
    if (gaveUp)
        trySendQueued();
}

void ReliableChannel::fallbackLegacy()
{
    QPointer<ReliableChannel> self(this);
    Q_EMIT status(QStringLiteral("对端未确认 RACK，降级为普通 UDP（兼容旧客户端）"));
    if (!self)
        return;
    releaseToPlain();
}

void ReliableChannel::releaseToPlain()
{
    // Cleared first, so a message sent from a callback below goes out plain instead of entering
    // the tables being emptied.
    enabled = false;
    const QMap<qint64, Pending> pending = std::exchange(outstanding, {});
    const QList<QJsonObject> queued = std::exchange(sendQueue, {});
    QPointer<ReliableChannel> self(this);
    // These have left the tables, so they are settled here whatever a callback does to the
    // channel meanwhile; only its destruction ends the loop.
    auto pass = [&](QJsonObject msg) {
        const bool sent = bool(sendFunction);
        if (sent)
            sendFunction(msg);
        if (self)
            settleCid(msg, sent);
        return bool(self);
    };
    for (const Pending& p : pending) {
        QJsonObject msg = p.msg;
        // Sent as an ordinary message now, so it must not carry a number that asks for ordering
        // and a RACK.
        msg.remove(kSeqKey);
        if (!pass(msg))
            return;
    }
    for (const QJsonObject& msg : queued) {
        if (!pass(msg))
            return;
    }
}

// Only messages with a "cid" are reported. A listener may destroy the channel, so callers that go
// on afterwards check for that.
void ReliableChannel::settleCid(const QJsonObject& msg, bool ok)
{
    const QString cid = msg.value(QStringLiteral("cid")).toString();
    if (!cid.isEmpty())
        Q_EMIT chatSettled(cid, ok);
}

void ReliableChannel::failOutstanding()
{
    // Both tables are emptied before the first signal, so messages a listener sends meanwhile are
    // not failed along with the old ones.
    const QMap<qint64, Pending> pending = std::exchange(outstanding, {});
    const QList<QJsonObject> queued = std::exchange(sendQueue, {});
    QPointer<ReliableChannel> self(this);
    for (const Pending& p : pending) {
        settleCid(p.msg, false);
        if (!self)
            return;
    }
    for (const QJsonObject& msg : queued) {
        settleCid(msg, false);
        if (!self)
            return;
    }
}
