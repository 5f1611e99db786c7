// The key exchange and the encrypted envelope of the peer sessions.
//
// Trust rules, all on "P2pNetwork":
//   - KEY_EXCHANGE is taken only from an address that sent this session a PUNCH or
//     PUNCH_ACK, or through the relay on a relay session;
//   - a numbered message is acknowledged only once it is known to open with the session
//     key (the channel acknowledges before anything is dispatched);
//   - liveness is refreshed, and a heartbeat answered, only by a message that opened;
//   - every opened and every sealed nonce is remembered in a bounded window: a copy of an
//     opened envelope is not acted on again, one of our own (a reflection) is dropped.

#include "p2p/PeerEnvelope.h"

#include "api/Guarded.h"
#include "api/JsonUtil.h"
#include "p2p/EngineJson.h"
#include "p2p/ReliableChannel.h"
#include "p2p/SessionCrypto.h"

#include <QPointer>
#include <QTimer>

#include <stdexcept>
#include <utility>

using EngineJson::hasSeq;
using EngineJson::isEncrypted;
using EngineJson::isRelayed;

namespace {

const QString kType = QStringLiteral("type");
const QString kSessionId = QStringLiteral("sessionId");
const QString kPayload = QStringLiteral("payload");
const QString kEnc = QStringLiteral("enc");
const QString kSeq = QStringLiteral("seq");

} // namespace

PeerEnvelopeSession::PeerEnvelopeSession() = default;
PeerEnvelopeSession::~PeerEnvelopeSession() = default;

PeerEnvelope::PeerEnvelope(PeerEnvelopeHost& envelopeHost, QObject* parent)
    : QObject(parent), host(envelopeHost)
{
}

template <typename Fn> bool PeerEnvelope::guarded(const char* where, Fn&& fn)
{
    return runGuarded(where, std::forward<Fn>(fn), [this](const QString& text) { host.reportStatus(text); });
}

QJsonObject PeerEnvelope::message(const PeerEnvelopeSession* s, const QString& type, const QString& payload,
                                  bool enc) const
{
    QJsonObject msg;
    msg.insert(QStringLiteral("v"), 1);
    msg.insert(kType, type);
    msg.insert(kSessionId, host.envelopeSid(s));
    msg.insert(QStringLiteral("deviceId"), host.localDeviceId());
    if (enc)
        msg.insert(kEnc, true);
    msg.insert(kPayload, payload);
    return msg;
}

QByteArray PeerEnvelope::envelopeNonce(const QString& encryptedText)
{
    // The lenient decoder reads the text front to back, so when its first 40 characters
    // are all of the alphabet, the first 16 give the nonce and 40 alone already decode to
    // more than nonce and tag. Decoding all of a relayed file chunk for this cost more than
    // opening the chunk.
    constexpr qsizetype kProbe = 40;
    bool plainStart = encryptedText.size() >= kProbe;
    for (qsizetype i = 0; plainStart && i < kProbe; ++i) {
        const char16_t c = encryptedText.at(i).unicode();
        plainStart = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') ||
                     c == u'+' || c == u'/';
    }
    if (plainStart)
        return QByteArray::fromBase64(encryptedText.left(16).toLatin1());
    // Anything else is decoded the way the session crypto decodes it, so the nonce is the
    // one it would use.
    const QByteArray raw = QByteArray::fromBase64(encryptedText.toUtf8());
    if (raw.size() < 12 + 16)
        return {};
    return raw.left(12);
}

// ---------------------------------------------------------------------------------------
// Opening and sealing

bool PeerEnvelope::acceptNumbered(PeerEnvelopeSession* s, const QJsonObject& msg)
{
    if (!isEncrypted(msg) || !s->crypto || !s->crypto->isReady())
        return false;
    const QString text = msg.value(kPayload).toString();
    const QByteArray nonce = envelopeNonce(text);
    if (nonce.isEmpty() || s->sealedNonces.contains(nonce))
        return false;
    const qint64 seq = ReliableChannel::sequenceNumber(msg.value(kSeq));
    const qint64 openedUnder = s->openedNonces.tagOf(nonce, -1);
    if (openedUnder >= 0)
        return openedUnder == seq; // a resend of a delivered one: acknowledge it again
    return SessionCrypto::attempt([&] { s->crypto->decryptUtf8(text); });
}

QString PeerEnvelope::seal(PeerEnvelopeSession* s, const QString& text)
{
    if (!s->crypto)
        throw std::runtime_error("crypto not ready");
    const QString sealed = s->crypto->encryptUtf8(text);
    s->sealedNonces.insert(envelopeNonce(sealed));
    return sealed;
}

PeerEnvelope::Opened PeerEnvelope::open(PeerEnvelopeSession* s, const QJsonObject& msg, QString* plain,
                                        QString* error)
{
    if (!isEncrypted(msg))
        return Opened::NotEncrypted;
    if (!s->crypto || !s->crypto->isReady())
        return Opened::NoKey;
    const QString text = msg.value(kPayload).toString();
    const QByteArray nonce = envelopeNonce(text);
    if (!nonce.isEmpty()) {
        if (s->sealedNonces.contains(nonce))
            return Opened::Reflected;
        if (s->openedNonces.contains(nonce))
            return Opened::Replayed;
    }
    QString out;
    if (!SessionCrypto::attempt([&] { out = s->crypto->decryptUtf8(text); }, error))
        return Opened::Failed;
    s->openedNonces.insert(nonce, hasSeq(msg) ? ReliableChannel::sequenceNumber(msg.value(kSeq)) : 0);
    *plain = out;
    return Opened::Ok;
}

QJsonObject PeerEnvelope::decryptPayload(PeerEnvelopeSession* s, const QJsonObject& msg, Opened* opened,
                                         QString* error)
{
    QString plain;
    *opened = open(s, msg, &plain, error);
    return *opened == Opened::Ok ? JsonUtil::parseObject(plain.toUtf8()) : QJsonObject();
}

// ---------------------------------------------------------------------------------------
// Relayed messages ahead of the key

void PeerEnvelope::holdRelayMessage(PeerEnvelopeSession* s, const QJsonObject& msg)
{
    if (s->heldRelayMessages.size() >= kMaxHeldRelayMessages) {
        host.reportDroppedPeerMessage(
            QStringLiteral("relayed %1 dropped: %2 already wait for the key exchange")
                .arg(msg.value(kType).toString())
                .arg(s->heldRelayMessages.size()));
        return;
    }
    s->heldRelayMessages.append(msg);
}

void PeerEnvelope::releaseHeldRelayMessages(PeerEnvelopeSession* s)
{
    if (!s || !s->keyed || s->heldRelayMessages.isEmpty())
        return;
    const QList<QJsonObject> held = std::exchange(s->heldRelayMessages, {});
    const QString sid = host.envelopeSid(s);
    for (const QJsonObject& m : held) {
        // A held CLOSE may have ended the session meanwhile.
        if (host.isShuttingDown() || host.envelopeForSid(sid) != s)
            return;
        host.redeliverRelayed(m);
    }
}

// ---------------------------------------------------------------------------------------
// Key exchange

bool PeerEnvelope::makeKeyPair(PeerEnvelopeSession* s)
{
    QString error;
    std::unique_ptr<SessionCrypto> crypto;
    if (!SessionCrypto::attempt([&] { crypto = std::make_unique<SessionCrypto>(); }, &error)) {
        host.reportStatus(QStringLiteral("SessionCrypto error: ") + error);
        return false;
    }
    s->crypto = std::move(crypto);
    return true;
}

bool PeerEnvelope::sendKeyExchange(PeerEnvelopeSession* s)
{
    QJsonObject key;
    key.insert(QStringLiteral("alg"), QStringLiteral("EC"));
    key.insert(QStringLiteral("curve"), QStringLiteral("secp256r1"));
    key.insert(QStringLiteral("pub"),
               QString::fromLatin1(SessionCrypto::encodePublicKeyDer(s->crypto->publicKeyX509())));
    const QString keyText = QString::fromUtf8(JsonUtil::toBytes(key));
    if (host.envelopeRelayed(s)) {
        host.relayForward(s, QStringLiteral("KEY_EXCHANGE"), keyText, false, {});
        return true;
    }
    const QHostAddress& peerAddr = host.envelopePeerAddress(s);
    const quint16 peerPort = host.envelopePeerPort(s);
    if (peerAddr.isNull() || peerPort == 0)
        return false;
    host.sendDatagram(message(s, QStringLiteral("KEY_EXCHANGE"), keyText, false), peerAddr, peerPort);
    return true;
}

void PeerEnvelope::startKeyExchange(PeerEnvelopeSession* s)
{
    if (!s || s->keyExchangeSent || !s->crypto)
        return;
    if (!sendKeyExchange(s))
        return; // no peer address yet; a later call sends it
    s->keyExchangeSent = true;
    host.reportStatus(QStringLiteral("KEY_EXCHANGE sent"));
    // A lost KEY_EXCHANGE would leave both ends waiting; it is sent again until the
    // peer's key arrives.
    const int resends = host.keyExchangeResends();
    if (resends > 0) {
        const int attempt = host.envelopeAttempt(s);
        const QString sid = host.envelopeSid(s);
        const int left = resends;
        QTimer::singleShot(host.keyExchangeResendMs(), this,
                           [this, attempt, sid, left] { keyExchangeResendTick(attempt, sid, left); });
    }
}

void PeerEnvelope::keyExchangeResendTick(int attempt, const QString& sid, int left)
{
    if (host.isShuttingDown() || left < 1)
        return;
    PeerEnvelopeSession* s = host.envelopeForSid(sid);
    if (!s || host.envelopeAttempt(s) != attempt || s->keyed || !s->crypto)
        return;
    guarded("KEY_EXCHANGE resend", [&] { sendKeyExchange(s); });
    if (left > 1)
        QTimer::singleShot(host.keyExchangeResendMs(), this,
                           [this, attempt, sid, left] { keyExchangeResendTick(attempt, sid, left - 1); });
}

void PeerEnvelope::onKeyExchange(PeerEnvelopeSession* s, const QJsonObject& msg, const QHostAddress& from,
                                 quint16 port)
{
    const bool relayed = isRelayed(from, port);
    if (relayed ? !host.envelopeRelayed(s) : !host.onConfirmedPath(s, from, port)) {
        host.reportDroppedPeerMessage(
            QStringLiteral("KEY_EXCHANGE ignored: unconfirmed path %1:%2").arg(from.toString()).arg(port));
        return;
    }
    const QString keyText = msg.value(kPayload).toString();
    auto peerKeyOf = [](const QString& text) {
        const QJsonObject key = JsonUtil::parseObject(text.toUtf8());
        const QString pub = key.value(QLatin1String("pub")).toString();
        if (pub.isEmpty())
            throw std::runtime_error("missing public key");
        const QByteArray der = SessionCrypto::decodePublicKeyB64(pub);
        if (der.isEmpty())
            throw std::runtime_error("malformed public key");
        return der;
    };

    if (s->keyed) {
        // The peer sends its key again until ours arrives: ours was lost. Answer a few
        // times, so two ends never bounce a late duplicate between them for ever, and not
        // at all once its confirmation showed that it derived with ours.
        if (s->peerConfirmed)
            return;
        QByteArray key;
        if (!SessionCrypto::attempt([&] { key = peerKeyOf(keyText); }))
            return;
        if (key != s->peerPublicKey || s->keyExchangeAnswers >= kMaxKeyExchangeAnswers || !s->crypto)
            return;
        ++s->keyExchangeAnswers;
        sendKeyExchange(s);
        return;
    }

    if (!relayed)
        host.adoptPeerPath(s, from, port);
    QString error;
    const bool ok = SessionCrypto::attempt(
        [&] {
            // Ours goes out before the peer's key is read: a key we cannot read must not
            // leave the peer without ours (it sends its own again until it has ours).
            if (!s->crypto)
                s->crypto = std::make_unique<SessionCrypto>();
            if (!s->keyExchangeSent)
                startKeyExchange(s);
            const QByteArray key = peerKeyOf(keyText);
            const QString sid = host.envelopeSid(s);
            s->crypto->derive(key, sid);
            s->peerPublicKey = key;
            s->keyed = true;

            const bool fileReady = host.onSessionKeyed(s);

            const QString confirm = seal(s, QStringLiteral("OK:") + host.localDeviceId());
            if (host.envelopeRelayed(s)) {
                host.relayForward(s, QStringLiteral("KEY_CONFIRM"), confirm, true, {});
            } else if (!host.envelopePeerAddress(s).isNull()) {
                host.sendDatagram(message(s, QStringLiteral("KEY_CONFIRM"), confirm, true),
                                  host.envelopePeerAddress(s), host.envelopePeerPort(s));
            }
            if (fileReady && host.envelopeForSid(sid) == s)
                host.requestPeerShareList();
        },
        &error);
    if (!ok) {
        host.reportStatus(QStringLiteral("KEY_EXCHANGE error: ") + error);
        return;
    }
    releaseHeldRelayMessages(s);
}

void PeerEnvelope::onKeyConfirm(PeerEnvelopeSession* s, const QJsonObject& msg)
{
    QString plain;
    QString error;
    switch (open(s, msg, &plain, &error)) {
    case Opened::Ok:
        host.notePeerAlive(s);
        s->peerConfirmed = true;
        host.reportStatus(QStringLiteral("KEY_CONFIRM ok %1").arg(plain));
        // The peer's confirmation also brings back a channel that fell back meanwhile.
        if (s->keyed && !host.envelopeRelayed(s))
            host.restoreReliableTransport(s);
        return;
    case Opened::Failed:
        host.reportStatus(QStringLiteral("KEY_CONFIRM decrypt skipped: ") + error);
        return;
    case Opened::Reflected:
    case Opened::Replayed:
        return;
    case Opened::NotEncrypted:
    case Opened::NoKey:
        host.reportStatus(QStringLiteral("KEY_CONFIRM received"));
        return;
    }
}

// ---------------------------------------------------------------------------------------
// Heartbeat answers

void PeerEnvelope::onPeerHeartbeat(PeerEnvelopeSession* s, const QJsonObject& msg, const QHostAddress& from,
                                   quint16 port)
{
    // Only a ping that opens with the session key counts: a plain or foreign one neither
    // keeps the session alive nor earns an answer.
    QString plain;
    QString error;
    if (open(s, msg, &plain, &error) != Opened::Ok)
        return;
    host.notePeerAlive(s);
    if (!plain.startsWith(QLatin1String("ping")))
        return;
    if (!s->keyed || host.envelopeRelayed(s) || isRelayed(from, port) || !s->crypto || !s->crypto->isReady())
        return;
    host.sendDatagram(message(s, QStringLiteral("HEARTBEAT"), seal(s, QStringLiteral("pong")), true), from,
                      port);
}

// ---------------------------------------------------------------------------------------
// Sending

bool PeerEnvelope::sendEncrypted(PeerEnvelopeSession* s, const QString& type, const QJsonObject& payload,
                                 const QString& cid)
{
    if (!s || !s->crypto || !s->crypto->isReady())
        return false;
    QString sealed;
    QString error;
    if (!SessionCrypto::attempt([&] { sealed = seal(s, QString::fromUtf8(JsonUtil::toBytes(payload))); },
                                &error)) {
        host.reportStatus(QStringLiteral("encrypt %1 failed: %2").arg(type, error));
        return false;
    }

    if (host.envelopeRelayed(s)) {
        // Settled by what the server says about the forward, not before it answered.
        std::function<void(bool)> settle;
        if (!cid.isEmpty()) {
            QPointer<PeerEnvelope> self(this);
            settle = [self, cid](bool ok) {
                if (self)
                    self->host.reportChatSettled(cid, ok);
            };
        }
        host.relayForward(s, type, sealed, true, settle);
        return true;
    }

    QJsonObject env = message(s, type, sealed, true);
    if (!cid.isEmpty())
        env.insert(QStringLiteral("cid"), cid);

    ReliableChannel* ch = host.envelopeChannel(s);
    const bool unnumbered = type == QLatin1String("HEARTBEAT") || type == QLatin1String("ACK") ||
                            type == QLatin1String("FILE_CHUNK") || type == QLatin1String("FILE_META");
    if (!unnumbered && ch && ch->isEnabled()) {
        ch->sendReliable(env);
        return true;
    }
    const QHostAddress& peerAddr = host.envelopePeerAddress(s);
    const quint16 peerPort = host.envelopePeerPort(s);
    const bool sent = !peerAddr.isNull() && peerPort != 0 && host.sendDatagram(env, peerAddr, peerPort);
    if (!cid.isEmpty())
        host.reportChatSettled(cid, sent);
    return sent;
}

void PeerEnvelope::sendClose(PeerEnvelopeSession* s)
{
    if (!s || host.envelopeSid(s).isEmpty() || !s->crypto || !s->crypto->isReady())
        return;
    sendEncrypted(s, QStringLiteral("CLOSE"),
                  QJsonObject{{QStringLiteral("reason"), QStringLiteral("client_reconnect")}}, QString());
}
