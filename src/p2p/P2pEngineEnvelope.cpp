// The peer-message intake and the dispatch of every peer message type, and the host
// PeerEnvelope (the key exchange and the encrypted envelope) reaches the engine through.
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

} // namespace

QByteArray P2pEngine::envelopeNonce(const QString& encryptedText)
{
    return PeerEnvelope::envelopeNonce(encryptedText);
}

bool P2pEngine::samePeerAddress(const PeerSession* s, const QHostAddress& from, quint16 port)
{
    return EngineJson::sameEndpoint(s->peerAddr, s->peerPort, from, port);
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
    const bool relayed = EngineJson::isRelayed(from, port);

    if (type == QLatin1String("PUNCH")) {
        if (!relayed)
            connector->onPunch(s, msg, from, port);
        return;
    }
    if (type == QLatin1String("PUNCH_ACK")) {
        if (!relayed)
            connector->onPunchAck(s, from, port);
        return;
    }
    if (type == QLatin1String("KEY_EXCHANGE")) {
        envelope->onKeyExchange(s, msg, from, port);
        return;
    }
    // Forwards travel as separate requests and may overtake the key exchange; what needs
    // the key waits for it instead of being lost.
    if (relayed && s->relay && !s->keyed && EngineJson::isEncrypted(msg)) {
        envelope->holdRelayMessage(s, msg);
        return;
    }
    if (type == QLatin1String("KEY_CONFIRM")) {
        envelope->onKeyConfirm(s, msg);
        return;
    }
    if (type == QLatin1String("RACK")) {
        ReliableChannel* ch = s->reliableChannel;
        if (!relayed && ch && ch->isEnabled() && samePeerAddress(s, from, port))
            ch->onRack(ReliableChannel::sequenceNumber(msg.value(QLatin1String("ack"))));
        return;
    }
    if (type == QLatin1String("HEARTBEAT")) {
        envelope->onPeerHeartbeat(s, msg, from, port);
        return;
    }
    if (EngineJson::hasSeq(msg)) {
        // A keyed direct session keeps acknowledging numbered messages after this side fell
        // back, so a peer that still numbers its messages does not give up on us.
        ReliableChannel* ch = s->reliableChannel;
        if (!relayed && s->keyed && !s->relay && ch) {
            if (samePeerAddress(s, from, port) && envelope->acceptNumbered(s, msg))
                ch->onReliableData(msg);
            return;
        }
    }
    dispatchAppMessage(s, msg);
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

    using Opened = PeerEnvelope::Opened;
    Opened opened = Opened::NoKey;
    QString error;
    const QJsonObject payload = envelope->decryptPayload(s, msg, &opened, &error);
    if (opened == Opened::Failed && type != QLatin1String("CLOSE")) {
        statusThrottled(lastDroppedPeerWarnMs, QStringLiteral("decrypt %1 failed: %2").arg(type, error));
        return;
    }
    if (opened != Opened::Ok)
        return;
    notePeerActivity(s);

    if (type == QLatin1String("CLOSE")) {
        const QString deviceId = s->peer.deviceId;
        if (!deviceId.isEmpty())
            connector->cancelHoleRequestFor(deviceId);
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
// PeerEnvelopeHost: what the key exchange and the envelope need of the engine

struct P2pEngine::EnvelopeHost final : PeerEnvelopeHost
{
    explicit EnvelopeHost(P2pEngine& engine) : e(engine) {}
    P2pEngine& e;

    PeerEnvelopeSession* envelopeForSid(const QString& sid) override { return e.sessionBySid(sid); }
    const QString& envelopeSid(const PeerEnvelopeSession* s) const override { return record(s)->sid; }
    int envelopeAttempt(const PeerEnvelopeSession* s) const override { return record(s)->attempt; }
    bool envelopeRelayed(const PeerEnvelopeSession* s) const override { return record(s)->relay; }
    const QHostAddress& envelopePeerAddress(const PeerEnvelopeSession* s) const override
    {
        return record(s)->peerAddr;
    }
    quint16 envelopePeerPort(const PeerEnvelopeSession* s) const override { return record(s)->peerPort; }
    void adoptPeerPath(PeerEnvelopeSession* s, const QHostAddress& from, quint16 port) override
    {
        PeerSession* r = record(s);
        r->peerAddr = from;
        r->peerPort = port;
    }
    bool onConfirmedPath(const PeerEnvelopeSession* s, const QHostAddress& from, quint16 port) const override
    {
        return e.connector->isConfirmedPath(record(s), from, port);
    }
    ReliableChannel* envelopeChannel(PeerEnvelopeSession* s) override { return record(s)->reliableChannel; }
    QString localDeviceId() const override { return e.ownDeviceId(); }

    bool sendDatagram(const QJsonObject& obj, const QHostAddress& to, quint16 port) override
    {
        return e.sendRaw(obj, to, port);
    }
    void relayForward(PeerEnvelopeSession* s, const QString& type, const QJsonValue& payload, bool enc,
                      std::function<void(bool ok)> done) override
    {
        e.connector->sendRelayForward(record(s), type, payload, enc, std::move(done));
    }

    bool onSessionKeyed(PeerEnvelopeSession* s) override { return e.onSessionKeyed(record(s)); }
    void requestPeerShareList() override { e.requestShareListOnNetworkThread(QString()); }
    void notePeerAlive(PeerEnvelopeSession* s) override { e.notePeerActivity(record(s)); }
    void restoreReliableTransport(PeerEnvelopeSession* s) override { e.enableReliableTransport(record(s)); }
    void redeliverRelayed(const QJsonObject& msg) override
    {
        e.guarded("relayed message", [&] { e.handlePeerJson(msg, QHostAddress(), 0); });
    }
    bool isShuttingDown() const override { return e.shuttingDown; }
    int keyExchangeResendMs() const override { return e.timing.keyExchangeResendMs; }
    int keyExchangeResends() const override { return e.timing.keyExchangeResends; }

    void reportStatus(const QString& text) override { Q_EMIT e.status(text); }
    void reportDroppedPeerMessage(const QString& text) override
    {
        e.statusThrottled(e.lastDroppedPeerWarnMs, text);
    }
    void reportChatSettled(const QString& cid, bool ok) override { Q_EMIT e.chatSettled(cid, ok); }
};

std::unique_ptr<PeerEnvelopeHost> P2pEngine::makeEnvelopeHost()
{
    return std::make_unique<EnvelopeHost>(*this);
}

bool P2pEngine::onSessionKeyed(PeerSession* s)
{
    const QString deviceId = s->peer.deviceId;
    connector->forgetPendingDevice(deviceId);
    activePeerDeviceId = deviceId;
    notePeerActivity(s);
    enableReliableTransport(s);
    files->sessionKeyed(s);
    Q_EMIT status(QStringLiteral("CRYPTO_OK %1").arg(shortId(deviceId)));
    const bool fileReady = s->keyed && s->fileTransferAllowed;
    Q_EMIT sessionStateChanged(fileReady, deviceId);
    if (fileReady)
        files->resumePausedForDevice(deviceId);
    return fileReady;
}
