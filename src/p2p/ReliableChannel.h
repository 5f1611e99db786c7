#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>

#include <functional>
#include <map>

class QTimer;

// Sequenced, acknowledged delivery of a direct session's encrypted messages over UDP.
//
// Each message leaving the channel gets "seq" (1, 2, 3 ...) on its outer envelope; the
// receiver answers every numbered message with one plain RACK {"v","type","sessionId",
// "deviceId","ack"} and hands the messages on in number order. At most kWindow messages are
// unacknowledged; each is resent every kRtoMs and given up after kMaxRetries resends. A peer
// that never acknowledges anything (an older client) is detected after 2 resends or 2400 ms
// and the channel falls back to plain datagrams. The channel neither encrypts nor parses
// payloads; it reaches the network and the dispatcher only through sendFunction and
// deliverFunction.
//
// Outcomes of chat messages (envelopes carrying "cid"): every message handed to
// sendReliable is settled exactly once through chatSettled, unless the channel is destroyed
// first:
//   - true when its RACK arrives;
//   - false when it is given up after the last resend (deliveryFailed follows), or when
//     reset() throws it away;
//   - true when it leaves on the plain path: handed over while the channel is disabled, or
//     resent without "seq" at the fallback (the same rule as the envelope layer's plain
//     path: settled once the datagram is handed to the network). False at the fallback only
//     when no sendFunction is installed, since nothing went out then.
// A chat sent over the relay never passes through the channel; the envelope layer settles it
// from the forward request's outcome.
//
// Receiving never stalls:
//   - up to kReorderLimit early messages wait for the gap before them; one that arrives
//     while that buffer is full is delivered at once and its number is passed over later;
//   - a message waits at most kGapSkipMs for the numbers before it. No sender keeps
//     resending a number that long after sending a later one (it gives up after about
//     10.4 s, and a fallback resends without "seq"), so once the oldest waiting message has
//     waited that long the missing numbers up to it are passed over and everything waiting
//     up to it is delivered in order. A copy of a passed-over number that still turns up is
//     acknowledged and dropped like a duplicate;
//   - a number more than kSeqHorizon beyond the last one delivered is neither acknowledged
//     nor kept: no sender that honours the window gets there, and it keeps the record of
//     early-delivered numbers bounded. Its sender resends it or gives up.
// Numbers below 1, and "seq" values that are not a whole number within 64 bits (2.5, 1e300,
// "abc", true), are delivered at once and never acknowledged, like a plain datagram.
// Duplicates are acknowledged again every time (the first RACK may have been lost): the
// engine's replay filter must still let a repeated numbered envelope reach onReliableData.
//
// A RACK for a number this channel never gave out (0, negative, or not yet sent) is
// ignored entirely; a RACK for a number sent earlier but no longer outstanding only
// confirms that the peer speaks RACK.
//
// Time comes from a monotonic millisecond clock (steady clock by default; setClock injects
// another). The 200 ms tick calls onTick(), which tests may call directly after moving an
// injected clock.
//
// Engine wiring (all on the network thread, the engine being the channel's parent):
//   - sendFunction: look the session up by the object's "sessionId" and, when it has a peer
//     address and port, sendRaw the object there; otherwise drop it silently (it then counts
//     as lost and is resent or given up like any lost datagram).
//   - deliverFunction: look the session up by the peer device ID captured at wiring time and
//     call dispatchAppMessage(session, msg) when it still exists.
//   - status -> P2pEngine::status and chatSettled -> P2pEngine::chatSettled, signal to signal.
//   - deliveryFailed -> a 0 ms single-shot on the engine that drops the peer with
//     "对端无响应，已断开连接" when its session still exists and is keyed; never drop inside
//     the signal, the channel is still in the middle of its tick.
//   - enableReliableTransport (keyed direct sessions only): setIdentity(sid, own device ID),
//     then setEnabled(true) when !isEnabled(). Relay sessions never use the channel.
//   - Intake: a "RACK" goes to onRack(sequenceNumber(msg["ack"])); any other message whose
//     "seq" is present and not null goes to onReliableData(msg). The engine routes them while
//     isEnabled(); acknowledging needs no sending state, so onReliableData also works on a
//     disabled channel, and routing a keyed direct session's numbered messages here after
//     this side fell back keeps a peer that numbers its messages from giving up on us.
//   - sendEncrypted hands every encrypted type except "HEARTBEAT", "ACK", "FILE_CHUNK" and
//     "FILE_META" to sendReliable while isEnabled(), returns true, and leaves the cid's
//     outcome to the channel.
//   - Destroying a session: reset(), then free the channel on a later event-loop turn. While
//     chatSettled is still connected the reset reports every chat still waiting as failed;
//     with the connections cut first those chats get no outcome at all. deliverFunction may
//     end the session it delivers to (a CLOSE); the channel stops at once when that resets
//     or deletes it.
class ReliableChannel : public QObject
{
    Q_OBJECT

public:
    struct Pending
    {
        QJsonObject msg; // as sent, "seq" included
        qint64 firstSentMs = 0;
        qint64 lastSentMs = 0;
        int retryCount = 0; // resends so far
    };

    using Clock = std::function<qint64()>;

    static constexpr int kWindow = 16;
    static constexpr int kRtoMs = 800;
    static constexpr int kMaxRetries = 12;
    static constexpr int kTickMs = 200;
    static constexpr int kFallbackRetries = 2;
    static constexpr int kFallbackMs = 2400;
    static constexpr int kReorderLimit = 256;
    static constexpr qint64 kSeqHorizon = 4096;
    static constexpr qint64 kGapSkipMs = 15000;

    explicit ReliableChannel(QObject* parent = nullptr);
    ~ReliableChannel() override;

    // Installed by the engine; either may be empty (a send then counts as lost, a delivery
    // as dropped).
    std::function<void(const QJsonObject&)> sendFunction;
    std::function<void(const QJsonObject&)> deliverFunction;

    void setIdentity(const QString& sid, const QString& ownDeviceId);
    // On: numbering starts (or resumes where it stood) and the tick runs. Off: whatever is
    // waiting is handed to the plain path as at the fallback, without its status line.
    void setEnabled(bool on);
    // Back to a fresh channel; every outstanding and queued chat message is settled false.
    void reset();

    void sendReliable(QJsonObject msg);
    void onRack(qint64 ack);
    void onReliableData(const QJsonObject& msg);

    // Replaces the monotonic millisecond clock; an empty function restores the default.
    void setClock(Clock clock);

    // "seq" and "ack" as a sequence number: a whole JSON number, or a text holding a decimal
    // integer; anything else (fractions, out-of-range numbers, other types) gives 0.
    static qint64 sequenceNumber(const QJsonValue& v);

    bool isEnabled() const { return enabled; }
    bool isRackConfirmed() const { return rackConfirmed; }
    bool isTickActive() const;
    qint64 nextSequence() const { return nextSeq; }
    qint64 lastDeliveredSequence() const { return lastDelivered; }
    int outstandingCount() const { return int(outstanding.size()); }
    int queuedCount() const { return int(sendQueue.size()); }
    int reorderCount() const { return int(reorderBuffer.size()); }
    // Numbers beyond the gap that were delivered early and will be passed over.
    int deliveredAheadCount() const { return int(deliveredAhead.size()); }

Q_SIGNALS:
    void status(const QString& text);
    void deliveryFailed(const QString& type, qint64 seq);
    void chatSettled(const QString& cid, bool ok);

public Q_SLOTS:
    void onTick();

private:
    void trySendQueued();
    void flushDeliver();
    void settleCid(const QJsonObject& msg, bool ok);
    void failOutstanding();
    void fallbackLegacy();
    void releaseToPlain();
    void skipStaleGap(qint64 now);
    void noteWaiting(qint64 now);
    bool hasWaiting() const { return !reorderBuffer.isEmpty() || !deliveredAhead.empty(); }
    qint64 lowestWaiting() const;
    qint64 nowMs() const;

    struct Waiting
    {
        QJsonObject msg;
        qint64 arrivedMs = 0;
    };

    bool enabled = false;
    bool rackConfirmed = false;
    QString sessionId;
    QString localDeviceId;
    qint64 nextSeq = 1;
    qint64 lastDelivered = 0;
    // Ordered by number, so resends and the fallback go out in the order first sent.
    QMap<qint64, Pending> outstanding;
    QList<QJsonObject> sendQueue;
    QMap<qint64, Waiting> reorderBuffer;
    // Numbers delivered early because the buffer was full, with their arrival times.
    std::map<qint64, qint64> deliveredAhead;
    // Never later than the arrival of the oldest waiting message; rescanned when it looks
    // old enough to act on.
    qint64 oldestWaitingMs = 0;
    QTimer* tick = nullptr;
    Clock clock;
    // Bumped by reset(); a loop that called out stops when it changed under it.
    quint64 epoch = 0;
};
