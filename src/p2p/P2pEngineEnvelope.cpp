// The peer-message intake, the key exchange, the encrypted envelope and the dispatch of
// every peer message type.
//
// Trust rules, all on "P2pNetwork":
//   - a message belongs to the session its "sessionId" names; without one it is dropped;
//   - KEY_EXCHANGE is taken only from an address that sent this session a PUNCH or
//     PUNCH_ACK, or through the relay on a relay session;
//   - RACKs and numbered messages are taken only from the session's peer address, and a
//     numbered message is acknowledged only once it is known to open with the session key
//     (the channel acknowledges before anything is dispatched);
//   - liveness is refreshed, and a heartbeat answered, only by a message that opened;
//   - every opened and every sealed nonce is remembered in a bounded window: a copy of an
//     opened envelope is not acted on again, one of our own (a reflection) is dropped.

#include "p2p/P2pEngine.h"

#include "api/JsonUtil.h"
#include "p2p/EngineJson.h"
#include "p2p/ReliableChannel.h"
#include "p2p/SessionCrypto.h"
#include "transfer/FileTransferWorker.h"

#include <QJsonDocument>
#include <QTimer>

using EngineJson::shortId;

namespace {

const QString kType = QStringLiteral("type");
const QString kSessionId = QStringLiteral("sessionId");
const QString kPayload = QStringLiteral("payload");
const QString kEnc = QStringLiteral("enc");
const QString kSeq = QStringLiteral("seq");

bool isEncrypted(const QJsonObject& msg)
{
    const QJsonValue v = msg.value(kEnc);
    return v.isBool() && v.toBool();
}

bool isRelayed(const QHostAddress& from, quint16 port)
{
    return from.isNull() || port == 0;
}

bool hasSeq(const QJsonObject& msg)
{
    const QJsonValue v = msg.value(kSeq);
    return !v.isUndefined() && !v.isNull();
}

} // namespace

QByteArray P2pEngine::envelopeNonce(const QString& encryptedText)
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

bool P2pEngine::samePeerAddress(const PeerSession* s, const QHostAddress& from, quint16 port)
{
    return !s->peerAddr.isNull() && s->peerPort != 0 && port == s->peerPort &&
           s->peerAddr.isEqual(from, QHostAddress::ConvertV4MappedToIPv4);
}

// ---------------------------------------------------------------------------------------
// Intake

void P2pEngine::handlePeerJson(const QJsonObject& msg, const QHostAddress& from, quint16 port)
{
    if (shuttingDown)
        return;
    const QString type = msg.value(kType).toString();
    const QString sid = msg.value(kSessionId).toString();
    if (sid.isEmpty())
        return;
    PeerSession* s = sessionBySid(sid);
    if (!s)
        return;
    const bool relayed = isRelayed(from, port);

    if (type == QLatin1String("PUNCH")) {
        if (!relayed)
            onPunch(s, msg, from, port);
        return;
    }
    if (type == QLatin1String("PUNCH_ACK")) {
        if (!relayed)
            onPunchAck(s, from, port);
        return;
    }
    if (type == QLatin1String("KEY_EXCHANGE")) {
        onKeyExchange(s, msg, from, port);
        return;
    }
    // Forwards travel as separate requests and may overtake the key exchange; what needs
    // the key waits for it instead of being lost.
    if (relayed && s->relay && !s->keyed && isEncrypted(msg)) {
        holdRelayMessage(s, msg);
        return;
    }
    if (type == QLatin1String("KEY_CONFIRM")) {
        onKeyConfirm(s, msg);
        return;
    }
    if (type == QLatin1String("RACK")) {
        ReliableChannel* ch = s->reliableChannel;
        if (!relayed && ch && ch->isEnabled() && samePeerAddress(s, from, port))
            ch->onRack(ReliableChannel::sequenceNumber(msg.value(QLatin1String("ack"))));
        return;
    }
    if (type == QLatin1String("HEARTBEAT")) {
        onPeerHeartbeat(s, msg, from, port);
        return;
    }
    if (hasSeq(msg)) {
        // A keyed direct session keeps acknowledging numbered messages after this side fell
        // back, so a peer that still numbers its messages does not give up on us.
        ReliableChannel* ch = s->reliableChannel;
        if (!relayed && s->keyed && !s->relay && ch) {
            if (samePeerAddress(s, from, port) && acceptNumbered(s, msg))
                ch->onReliableData(msg);
            return;
        }
    }
    dispatchAppMessage(s, msg);
}

bool P2pEngine::acceptNumbered(PeerSession* s, const QJsonObject& msg)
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

void P2pEngine::holdRelayMessage(PeerSession* s, const QJsonObject& msg)
{
    if (s->heldRelayMessages.size() >= kMaxHeldRelayMessages) {
        statusThrottled(lastDroppedPeerWarnMs,
                        QStringLiteral("relayed %1 dropped: %2 already wait for the key exchange")
                            .arg(msg.value(kType).toString())
                            .arg(s->heldRelayMessages.size()));
        return;
    }
    s->heldRelayMessages.append(msg);
}

void P2pEngine::releaseHeldRelayMessages(PeerSession* s)
{
    if (!s || !s->keyed || s->heldRelayMessages.isEmpty())
        return;
    const QList<QJsonObject> held = std::exchange(s->heldRelayMessages, {});
    const QString sid = s->sid;
    for (const QJsonObject& m : held) {
        // A held CLOSE may have ended the session meanwhile.
        if (shuttingDown || sessionBySid(sid) != s)
            return;
        guarded("relayed message", [&] { handlePeerJson(m, QHostAddress(), 0); });
    }
}

// ---------------------------------------------------------------------------------------
// Opening and sealing

QString P2pEngine::sealForSession(PeerSession* s, const QString& text)
{
    if (!s->crypto)
        throw std::runtime_error("crypto not ready");
    const QString sealed = s->crypto->encryptUtf8(text);
    s->sealedNonces.insert(envelopeNonce(sealed));
    return sealed;
}

P2pEngine::Opened P2pEngine::openEnvelope(PeerSession* s, const QJsonObject& msg, QString* plain,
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

QJsonObject P2pEngine::decryptPayload(PeerSession* s, const QJsonObject& msg, Opened* opened, QString* error)
{
    QString plain;
    *opened = openEnvelope(s, msg, &plain, error);
    return *opened == Opened::Ok ? JsonUtil::parseObject(plain.toUtf8()) : QJsonObject();
}

// ---------------------------------------------------------------------------------------
// Dispatch

void P2pEngine::dispatchAppMessage(PeerSession* s, const QJsonObject& msg)
{
    if (!s || shuttingDown)
        return;
    const QString type = msg.value(kType).toString();
    if (type == QLatin1String("HEARTBEAT") || type == QLatin1String("RACK") ||
        type == QLatin1String("KEY_CONFIRM") || type == QLatin1String("KEY_EXCHANGE"))
        return;

    Opened opened = Opened::NoKey;
    QString error;
    const QJsonObject payload = decryptPayload(s, msg, &opened, &error);
    if (opened == Opened::Failed && type != QLatin1String("CLOSE")) {
        statusThrottled(lastDroppedPeerWarnMs, QStringLiteral("decrypt %1 failed: %2").arg(type, error));
        return;
    }
    if (opened != Opened::Ok)
        return;
    notePeerActivity(s);

    if (type == QLatin1String("CLOSE")) {
        const QString deviceId = s->peer.deviceId;
        if (!deviceId.isEmpty() && pendingHoleDeviceId == deviceId) {
            holeRequestGen += 1;
            pendingHoleDeviceId.clear();
        }
        Q_EMIT status(QStringLiteral("对端关闭会话 %1").arg(shortId(deviceId)));
        destroySession(s, false, true);
        return;
    }

    if (type == QLatin1String("SHARE_LIST_REQ")) {
        serveShareList(s, payload);
    } else if (type == QLatin1String("SHARE_LIST_RESP")) {
        if (s->peer.deviceId == activePeerDeviceId)
            onShareListResp(s->peer.deviceId, payload);
    } else if (type == QLatin1String("FILE_META")) {
        files->onFileMeta(s, payload);
    } else if (type == QLatin1String("FILE_CHUNK")) {
        files->onFileChunk(s, payload);
    } else if (type == QLatin1String("ACK")) {
        files->onFileAck(s, payload);
    } else if (type == QLatin1String("VLF1")) {
        const QByteArray frame =
            QByteArray::fromBase64(payload.value(QLatin1String("b64")).toString().toLatin1());
        if (!frame.isEmpty())
            handleFilePlaneBin(frame, QHostAddress(), 0);
    } else if (type == QLatin1String("CHAT")) {
        Q_EMIT chatMessage(chatRecordFrom(s, payload));
    }
}

// ---------------------------------------------------------------------------------------
// Key exchange

bool P2pEngine::sendKeyExchange(PeerSession* s)
{
    QJsonObject key;
    key.insert(QStringLiteral("alg"), QStringLiteral("EC"));
    key.insert(QStringLiteral("curve"), QStringLiteral("secp256r1"));
    key.insert(QStringLiteral("pub"),
               QString::fromLatin1(SessionCrypto::encodePublicKeyDer(s->crypto->publicKeyX509())));
    const QString keyText = QString::fromUtf8(JsonUtil::toBytes(key));
    if (s->relay) {
        sendRelayForward(s, QStringLiteral("KEY_EXCHANGE"), keyText, false);
        return true;
    }
    if (s->peerAddr.isNull() || s->peerPort == 0)
        return false;
    QJsonObject msg;
    msg.insert(QStringLiteral("v"), 1);
    msg.insert(kType, QStringLiteral("KEY_EXCHANGE"));
    msg.insert(kSessionId, s->sid);
    msg.insert(QStringLiteral("deviceId"), ownDeviceId());
    msg.insert(kPayload, keyText);
    sendRaw(msg, s->peerAddr, s->peerPort);
    return true;
}

void P2pEngine::startKeyExchange(PeerSession* s)
{
    if (!s || s->keyExchangeSent || !s->crypto)
        return;
    if (!sendKeyExchange(s))
        return; // no peer address yet; a later call sends it
    s->keyExchangeSent = true;
    Q_EMIT status(QStringLiteral("KEY_EXCHANGE sent"));
    // A lost KEY_EXCHANGE would leave both ends waiting; it is sent again until the
    // peer's key arrives.
    if (timing.keyExchangeResends > 0) {
        const int attempt = s->attempt;
        const QString sid = s->sid;
        const int left = timing.keyExchangeResends;
        QTimer::singleShot(timing.keyExchangeResendMs, this,
                           [this, attempt, sid, left] { keyExchangeResendTick(attempt, sid, left); });
    }
}

void P2pEngine::keyExchangeResendTick(int attempt, const QString& sid, int left)
{
    if (shuttingDown || left < 1)
        return;
    PeerSession* s = sessionBySid(sid);
    if (!s || s->attempt != attempt || s->keyed || !s->crypto)
        return;
    guarded("KEY_EXCHANGE resend", [&] { sendKeyExchange(s); });
    if (left > 1)
        QTimer::singleShot(timing.keyExchangeResendMs, this,
                           [this, attempt, sid, left] { keyExchangeResendTick(attempt, sid, left - 1); });
}

void P2pEngine::onKeyExchange(PeerSession* s, const QJsonObject& msg, const QHostAddress& from, quint16 port)
{
    const bool relayed = isRelayed(from, port);
    if (relayed ? !s->relay : !isConfirmedPath(s, from, port)) {
        statusThrottled(
            lastDroppedPeerWarnMs,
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

    if (!relayed) {
        s->peerAddr = from;
        s->peerPort = port;
    }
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
            s->crypto->derive(key, s->sid);
            s->peerPublicKey = key;
            s->keyed = true;

            const QString deviceId = s->peer.deviceId;
            if (pendingHoleDeviceId == deviceId)
                pendingHoleDeviceId.clear();
            activePeerDeviceId = deviceId;
            notePeerActivity(s);
            enableReliableTransport(s);
            files->sessionKeyed(s);
            Q_EMIT status(QStringLiteral("CRYPTO_OK %1").arg(shortId(deviceId)));
            const bool fileReady = s->keyed && s->fileTransferAllowed;
            Q_EMIT sessionStateChanged(fileReady, deviceId);
            if (fileReady)
                resumePausedForDevice(deviceId);

            const QString confirm = sealForSession(s, QStringLiteral("OK:") + ownDeviceId());
            if (s->relay) {
                sendRelayForward(s, QStringLiteral("KEY_CONFIRM"), confirm, true);
            } else if (!s->peerAddr.isNull()) {
                QJsonObject m;
                m.insert(QStringLiteral("v"), 1);
                m.insert(kType, QStringLiteral("KEY_CONFIRM"));
                m.insert(kSessionId, s->sid);
                m.insert(QStringLiteral("deviceId"), ownDeviceId());
                m.insert(kEnc, true);
                m.insert(kPayload, confirm);
                sendRaw(m, s->peerAddr, s->peerPort);
            }
            if (fileReady && sessionBySid(s->sid) == s)
                requestShareListOnNetworkThread(QString());
        },
        &error);
    if (!ok) {
        Q_EMIT status(QStringLiteral("KEY_EXCHANGE error: ") + error);
        return;
    }
    releaseHeldRelayMessages(s);
}

void P2pEngine::onKeyConfirm(PeerSession* s, const QJsonObject& msg)
{
    QString plain;
    QString error;
    switch (openEnvelope(s, msg, &plain, &error)) {
    case Opened::Ok:
        notePeerActivity(s);
        s->peerConfirmed = true;
        Q_EMIT status(QStringLiteral("KEY_CONFIRM ok %1").arg(plain));
        // The peer's confirmation also brings back a channel that fell back meanwhile.
        if (s->keyed && !s->relay)
            enableReliableTransport(s);
        return;
    case Opened::Failed:
        Q_EMIT status(QStringLiteral("KEY_CONFIRM decrypt skipped: ") + error);
        return;
    case Opened::Reflected:
    case Opened::Replayed:
        return;
    case Opened::NotEncrypted:
    case Opened::NoKey:
        Q_EMIT status(QStringLiteral("KEY_CONFIRM received"));
        return;
    }
}

// ---------------------------------------------------------------------------------------
// Heartbeat answers

void P2pEngine::onPeerHeartbeat(PeerSession* s, const QJsonObject& msg, const QHostAddress& from,
                                quint16 port)
{
    // Only a ping that opens with the session key counts: a plain or foreign one neither
    // keeps the session alive nor earns an answer.
    QString plain;
    QString error;
    if (openEnvelope(s, msg, &plain, &error) != Opened::Ok)
        return;
    notePeerActivity(s);
    if (!plain.startsWith(QLatin1String("ping")))
        return;
    if (!s->keyed || s->relay || isRelayed(from, port) || !s->crypto || !s->crypto->isReady())
        return;
    QJsonObject pong;
    pong.insert(QStringLiteral("v"), 1);
    pong.insert(kType, QStringLiteral("HEARTBEAT"));
    pong.insert(kSessionId, s->sid);
    pong.insert(QStringLiteral("deviceId"), ownDeviceId());
    pong.insert(kEnc, true);
    pong.insert(kPayload, sealForSession(s, QStringLiteral("pong")));
    sendRaw(pong, from, port);
}

// ---------------------------------------------------------------------------------------
// Sending

bool P2pEngine::sendEncrypted(PeerSession* s, const QString& type, const QJsonObject& payload,
                              const QString& cid)
{
    if (!s || !s->crypto || !s->crypto->isReady())
        return false;
    QString sealed;
    QString error;
    if (!SessionCrypto::attempt(
            [&] { sealed = sealForSession(s, QString::fromUtf8(JsonUtil::toBytes(payload))); }, &error)) {
        Q_EMIT status(QStringLiteral("encrypt %1 failed: %2").arg(type, error));
        return false;
    }

    if (s->relay) {
        // Settled by what the server says about the forward, not before it answered.
        std::function<void(bool)> settle;
        if (!cid.isEmpty()) {
            QPointer<P2pEngine> self(this);
            settle = [self, cid](bool ok) {
                if (self)
                    Q_EMIT self->chatSettled(cid, ok);
            };
        }
        sendRelayForward(s, type, sealed, true, settle);
        return true;
    }

    QJsonObject env;
    env.insert(QStringLiteral("v"), 1);
    env.insert(kType, type);
    env.insert(kSessionId, s->sid);
    env.insert(QStringLiteral("deviceId"), ownDeviceId());
    env.insert(kEnc, true);
    env.insert(kPayload, sealed);
    if (!cid.isEmpty())
        env.insert(QStringLiteral("cid"), cid);

    ReliableChannel* ch = s->reliableChannel;
    const bool unnumbered = type == QLatin1String("HEARTBEAT") || type == QLatin1String("ACK") ||
                            type == QLatin1String("FILE_CHUNK") || type == QLatin1String("FILE_META");
    if (!unnumbered && ch && ch->isEnabled()) {
        ch->sendReliable(env);
        return true;
    }
    const bool sent = !s->peerAddr.isNull() && s->peerPort != 0 && sendRaw(env, s->peerAddr, s->peerPort);
    if (!cid.isEmpty())
        Q_EMIT chatSettled(cid, sent);
    return sent;
}

void P2pEngine::sendClose(PeerSession* s)
{
    if (!s || s->sid.isEmpty() || !s->crypto || !s->crypto->isReady())
        return;
    sendEncrypted(s, QStringLiteral("CLOSE"),
                  QJsonObject{{QStringLiteral("reason"), QStringLiteral("client_reconnect")}}, QString());
}
