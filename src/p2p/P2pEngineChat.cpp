// Chat and share-list messages, the chat record a peer's CHAT becomes, and the wiring of
// each session's reliable channel.

#include "p2p/P2pEngine.h"

#include "api/JsonUtil.h"
#include "api/P2pThreading.h"
#include "p2p/ReliableChannel.h"
#include "p2p/SessionCrypto.h"

#include <QDateTime>
#include <QFileInfo>
#include <QSet>
#include <QTimer>
#include <QUuid>

namespace {

// Looked up with a lower-case suffix, so every entry here has to be lower case too or it would
// never match.
const QSet<QString>& imageExts()
{
    static const QSet<QString> exts = {QStringLiteral("png"), QStringLiteral("jpg"),  QStringLiteral("jpeg"),
                                       QStringLiteral("gif"), QStringLiteral("webp"), QStringLiteral("bmp")};
    return exts;
}

// Asked only after imageExts, so a suffix listed in both sets would count as an image.
const QSet<QString>& videoExts()
{
    static const QSet<QString> exts = {QStringLiteral("mp4"),  QStringLiteral("mkv"), QStringLiteral("mov"),
                                       QStringLiteral("webm"), QStringLiteral("avi"), QStringLiteral("m4v"),
                                       QStringLiteral("wmv"),  QStringLiteral("flv")};
    return exts;
}

// The keys a peer's CHAT payload may carry and the JSON type each must have. Keys that only
// the local record holds (the own-message flags, a local file path, the sender's identity)
// are never taken from a peer: they would make a peer's record pass for the user's own or
// point at a local file of the peer's choosing. The sender is added from the session.
const QHash<QString, QJsonValue::Type>& chatKeyTypes()
{
    // JSON has one number type, so size, durationMs and at are all listed as Double. A size sent
    // as the string "12" has the wrong type and is dropped.
    static const QHash<QString, QJsonValue::Type> types = {
        {QStringLiteral("kind"), QJsonValue::String},  {QStringLiteral("text"), QJsonValue::String},
        {QStringLiteral("media"), QJsonValue::String}, {QStringLiteral("name"), QJsonValue::String},
        {QStringLiteral("size"), QJsonValue::Double},  {QStringLiteral("chatPath"), QJsonValue::String},
        {QStringLiteral("mime"), QJsonValue::String},  {QStringLiteral("durationMs"), QJsonValue::Double},
        {QStringLiteral("at"), QJsonValue::Double},
    };
    return types;
}

} // namespace

// ---------------------------------------------------------------------------------------
// The reliable channel of a session

void P2pEngine::wireReliableChannel(PeerSession* s)
{
    if (!s || !s->reliableChannel)
        return;
    ReliableChannel* ch = s->reliableChannel;
    // The session is looked up by the sessionId of each message instead of being captured. A
    // resend after the session has gone finds nothing and is skipped, and a resend after the
    // peer's address changed goes to the new address.
    ch->sendFunction = [this](const QJsonObject& obj) {
        const PeerSession* t = sessionBySid(obj.value(QLatin1String("sessionId")).toString());
        if (t && !t->peerAddr.isNull() && t->peerPort != 0)
            sendRaw(obj, t->peerAddr, t->peerPort);
    };
    // Copied by value because the lambdas below can run long after this call and must not reach
    // through s.
    const QString deviceId = s->peer.deviceId;
    ch->deliverFunction = [this, ch, deviceId](const QJsonObject& msg) {
        // Only to the session this channel belongs to: a newer session of the device has a
        // key of its own. The channel may call this from its own timer, so nothing thrown
        // may leave it.
        PeerSession* t = sessionByDevice(deviceId);
        if (t && t->reliableChannel == ch)
            guarded("reliable delivery", [&] { dispatchAppMessage(t, msg); });
    };
    connect(ch, &ReliableChannel::status, this, &P2pEngine::status);
    connect(ch, &ReliableChannel::chatSettled, this, &P2pEngine::chatSettled);
    connect(ch, &ReliableChannel::deliveryFailed, this, [this, deviceId](const QString&, qint64) {
        // Never inside the channel's own tick: one turn later.
        QTimer::singleShot(0, this, [this, deviceId] {
            // The state is read afresh because shutdown may have begun, or the session may have
            // gone, during the turn that passed.
            if (shuttingDown)
                return;
            const PeerSession* t = sessionByDevice(deviceId);
            if (t && t->keyed)
                dropPeerSession(QStringLiteral("对端无响应，已断开连接"), deviceId);
        });
    });
}

// Turns the channel on for a direct, keyed session; a relayed one is left without it. It may be
// called again for the same session: the identity is set each time, but enabling and its status
// message happen only while the channel is still off.
void P2pEngine::enableReliableTransport(PeerSession* s)
{
    if (!s || !s->reliableChannel || s->relay || !s->keyed)
        return;
    ReliableChannel* ch = s->reliableChannel;
    ch->setIdentity(s->sid, ownDeviceId());
    if (!ch->isEnabled()) {
        ch->setEnabled(true);
        Q_EMIT status(QStringLiteral("可靠UDP通道已启用 (seq/RACK)"));
    }
}

// ---------------------------------------------------------------------------------------
// Chat

bool P2pEngine::sendChatTextTo(const QString& deviceId, const QString& text, const QString& cid)
{
    // The lambda captures by reference and its result is returned, so the call has to finish
    // before this method does.
    return P2pThreading::call(this, [&]() -> bool {
        // Trimming is only for the test. Text of three spaces is refused, while " hi " is sent
        // with its spaces.
        if (shuttingDown || deviceId.isEmpty() || text.trimmed().isEmpty())
            return false;
        // Declared outside the guarded body so that an early return or an exception in there still
        // leaves false as the answer.
        bool sent = false;
        guarded("sendChatTextTo", [&] {
            PeerSession* s = sessionByDevice(deviceId);
            if (!s || !s->pathReady || !s->keyed || !s->crypto || !s->crypto->isReady())
                return;
            QJsonObject payload;
            payload.insert(QStringLiteral("kind"), QStringLiteral("text"));
            payload.insert(QStringLiteral("text"), text);
            // The cid travels beside the payload, not as one of its keys.
            sent = envelope->sendEncrypted(s, QStringLiteral("CHAT"), payload, cid);
        });
        return sent;
    });
}

// Offers a local file to the peer under a random path and announces it with a CHAT message. The
// peer is told only that path, the display name and the size; the real location goes to the caller
// through outMeta.
bool P2pEngine::sendChatFileTo(const QString& deviceId, const QString& localPath, QJsonObject* outMeta,
                               const QString& cid, const QString& media, qint64 durationMs)
{
    return P2pThreading::call(this, [&]() -> bool {
        if (shuttingDown || deviceId.isEmpty())
            return false;
        bool sent = false;
        guarded("sendChatFileTo", [&] {
            PeerSession* s = sessionByDevice(deviceId);
            if (!s || !s->keyed || !s->fileTransferAllowed)
                return;
            const QFileInfo fi(localPath);
            if (localPath.isEmpty() || !fi.exists() || !fi.isFile())
                return;
            const QString absPath = fi.absoluteFilePath();
            // A fresh UUID for each send keeps two sends of the same file apart and reveals
            // nothing about where it lies on disk.
            const QString chatPath =
                QStringLiteral("__chat__/") + QUuid::createUuid().toString(QUuid::WithoutBraces);
            // Offered before the message goes out, so a peer that asks for chatPath as soon as the
            // CHAT arrives finds it registered.
            files->offerChatFile(s, chatPath, absPath);

            // Only the part after the last dot counts: "Trip.PNG" gives "png" and becomes an
            // image, "backup.tar.gz" gives "gz" and becomes a plain file.
            const QString suffix = fi.suffix().toLower();
            QString kind = imageExts().contains(suffix)   ? QStringLiteral("image")
                           : videoExts().contains(suffix) ? QStringLiteral("video")
                                                          : QStringLiteral("file");
            // The caller's media wins over the suffix. It is the only way to get "voice", which
            // the suffix test never yields.
            if (!media.isEmpty())
                kind = media;
            QString name = fi.fileName();
            // A voice message hides its real file name: "rec01.M4A" is shown as "语音.m4a", and a
            // file without a suffix gets "wav".
            if (kind == QLatin1String("voice"))
                name = QStringLiteral("语音.") + (suffix.isEmpty() ? QStringLiteral("wav") : suffix);

            QJsonObject payload;
            // Any attachment has kind "file"; whether it is an image, a video or a voice message
            // is told by media.
            payload.insert(QStringLiteral("kind"), QStringLiteral("file"));
            payload.insert(QStringLiteral("media"), kind);
            payload.insert(QStringLiteral("name"), name);
            payload.insert(QStringLiteral("size"), fi.size());
            payload.insert(QStringLiteral("chatPath"), chatPath);
            payload.insert(QStringLiteral("mime"), QString());
            // A negative duration means none is known and the key is left out; 0 is still sent.
            if (durationMs >= 0)
                payload.insert(QStringLiteral("durationMs"), durationMs);
            sent = envelope->sendEncrypted(s, QStringLiteral("CHAT"), payload, cid);
            // Filled whatever sendEncrypted returned, so the caller must look at the result as
            // well. When a check above returns early, outMeta stays untouched. The localPath goes
            // into a copy, which keeps it out of the message to the peer.
            if (outMeta) {
                QJsonObject meta = payload;
                meta.insert(QStringLiteral("localPath"), absPath);
                *outMeta = meta;
            }
        });
        return sent;
    });
}

// Removes path separators and control characters, then shortens the rest: "a/b\c.png" becomes
// "abc.png". A name made only of such characters comes back empty.
QString P2pEngine::sanitizeChatName(const QString& name)
{
    QString out;
    out.reserve(name.size());
    for (int i = 0; i < name.size(); ++i) {
        const QChar c = name.at(i);
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.category() == QChar::Other_Control)
            continue;
        out.append(c);
    }
    // At most kMaxChatNameBytes of UTF-8, never cutting a character in two.
    while (out.toUtf8().size() > kMaxChatNameBytes) {
        // Drops one UTF-16 unit per round and measures again. If a name of 10 units ends in an
        // emoji, cut starts at 9, the low half; the high half is at 8, so cut moves to 8 and both
        // halves go.
        int cut = int(out.size()) - 1;
        if (cut > 0 && out.at(cut).isLowSurrogate() && out.at(cut - 1).isHighSurrogate())
            --cut;
        out.truncate(cut);
    }
    return out;
}

// Works as an allow list: a key that is unknown or has the wrong type is silently left out and the
// others are kept. From {"kind":"text","size":"12","localPath":"/x"} only kind remains. Apart from
// name, values are passed on unchanged, so their content is still the peer's word.
QJsonObject P2pEngine::sanitizeChatPayload(const QJsonObject& payload)
{
    QJsonObject out;
    const auto& types = chatKeyTypes();
    for (auto it = payload.begin(); it != payload.end(); ++it) {
        const auto t = types.constFind(it.key());
        if (t == types.constEnd() || it.value().type() != t.value())
            continue;
        out.insert(it.key(), it.value());
    }
    // The test keeps a payload without a name from gaining an empty one.
    if (out.contains(QLatin1String("name")))
        out.insert(QStringLiteral("name"), sanitizeChatName(out.value(QLatin1String("name")).toString()));
    return out;
}

QJsonObject P2pEngine::chatRecordFrom(const PeerSession* s, const QJsonObject& payload) const
{
    QJsonObject rec = sanitizeChatPayload(payload);
    rec.insert(QStringLiteral("fromDeviceId"), s->peer.deviceId);
    if (s->peer.userId > 0)
        rec.insert(QStringLiteral("peerUserId"), s->peer.userId);
    else
        rec.remove(QStringLiteral("peerUserId"));
    if (JsonUtil::toWholeInt64(rec.value(QLatin1String("at"))) < 1)
        rec.insert(QStringLiteral("at"), QDateTime::currentMSecsSinceEpoch()); // shown to the user: wall time
    return rec;
}

// ---------------------------------------------------------------------------------------
// Share lists

void P2pEngine::requestShareList(const QString& path)
{
    // True means the call was handed to the network thread, where it runs again from the top. The
    // path is captured by value since this frame is gone by then.
    if (repostToNetwork([this, path] { requestShareList(path); }))
        return;
    if (shuttingDown)
        return;
    guarded("requestShareList", [&] { requestShareListOnNetworkThread(path); });
}

// Asks the active session, not a device named by the caller, so the active peer has to be set
// first.
void P2pEngine::requestShareListOnNetworkThread(const QString& path)
{
    PeerSession* s = activeSession();
    if (s && s->keyed && s->fileTransferAllowed) {
        envelope->sendEncrypted(s, QStringLiteral("SHARE_LIST_REQ"),
                                QJsonObject{{QStringLiteral("path"), path}}, QString());
        return;
    }
    // Reached only when file transfer is not allowed yet, so a relayed session gets its own
    // explanation instead of the advice to connect.
    if (s && s->keyed && s->relay) {
        Q_EMIT status(QStringLiteral("中转通道尚未允许传输文件"));
        return;
    }
    Q_EMIT status(QStringLiteral("尚未建立可传文件的连接，请先连接终端"));
}

void P2pEngine::onShareListResp(const QString& peerDeviceId, const QJsonObject& payload)
{
    // A missing or mistyped field reads as an empty string or array, so a malformed reply shows up
    // as an empty list.
    const QString path = payload.value(QLatin1String("path")).toString();
    const QJsonArray entries = payload.value(QLatin1String("entries")).toArray();
    const QString error = payload.value(QLatin1String("error")).toString();
    // Each reply is emitted twice, with and without the device id; a receiver connected to both
    // signals would handle it twice.
    Q_EMIT shareListReadyFrom(peerDeviceId, path, entries, error);
    Q_EMIT shareListReady(path, entries, error);
}
