// The host's commands for connecting, chat, share lists, preferences and state. Commands
// for other areas live in files of their own beside this one (HostCommandRegistrar).

#include "HostApp.h"
#include "HostTiming.h"

#include "api/ApiClient.h"
#include "app/LocalPrefs.h"
#include "p2p/P2pEngine.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>

namespace {

// A missing key and a value that is not a string both give an empty string, so handlers cannot
// tell them apart.
QString str(const QJsonObject& cmd, const char* key)
{
    return cmd.value(QLatin1String(key)).toString();
}

// Sets "ok" itself, which keeps HostApp::reply() from adding "ok": true.
QJsonObject failure(const QString& error)
{
    return {{QStringLiteral("ok"), false}, {QStringLiteral("error"), error}};
}

// Preferences go through the client's own file format and reader, so the host applies
// exactly what a user's local-prefs.json would give.
bool writePrefsFile(const QJsonObject& prefs, QString* error)
{
    // QSaveFile writes to a temporary file and replaces the real one in commit(), so a failure
    // leaves the previous preferences in place.
    QSaveFile f(LocalPrefs::filePath());
    if (!f.open(QIODevice::WriteOnly)) {
        *error = f.errorString();
        return false;
    }
    // The result of write() needs no check of its own: commit() returns false after an earlier
    // write error.
    f.write(QJsonDocument(prefs).toJson(QJsonDocument::Compact));
    if (!f.commit()) {
        *error = f.errorString();
        return false;
    }
    return true;
}

// A file that is missing, unreadable or not a JSON object gives an empty object, so callers start
// from no preferences instead of failing.
QJsonObject readPrefsFile()
{
    QFile f(LocalPrefs::filePath());
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(f.readAll()).object();
}

// Writes the file first, then hands the engine what the reader makes of it, not the JSON passed
// in. The "shares" count is therefore the number of shares that were loaded, which shows the
// caller what was accepted. When writing fails, the engine keeps its current preferences.
QJsonObject applyPrefs(HostApp& host, const QJsonObject& prefs)
{
    QString error;
    if (!writePrefsFile(prefs, &error))
        return failure(QStringLiteral("cannot write preferences: ") + error);
    const LocalPrefs loaded = LocalPrefs::load();
    host.engine()->setLocalPrefs(loaded);
    return {{QStringLiteral("shares"), int(loaded.shares.size())}};
}

// An "ok" reply means only that the engine was asked. Whether a session comes up is seen in the
// "sessionStateChanged" events.
const HostCommandRegistrar connectCmd("connect", [](HostApp& host, const QJsonObject& cmd) {
    host.engine()->connectDevice(str(cmd, "deviceId"));
    return QJsonObject();
});

const HostCommandRegistrar disconnectCmd("disconnect", [](HostApp& host, const QJsonObject& cmd) {
    host.engine()->disconnectPeer(str(cmd, "deviceId"));
    return QJsonObject();
});

// The engine takes the reason first and the device second, the reverse of what one might expect;
// both are strings, so a swap would still compile.
const HostCommandRegistrar dropCmd("drop", [](HostApp& host, const QJsonObject& cmd) {
    host.engine()->dropPeerSession(str(cmd, "reason"), str(cmd, "deviceId"));
    return QJsonObject();
});

// {"deviceId", "text", "cid"} -> {"sent": bool, "cid", "sentUs"}; "sentUs" is taken just
// before the engine is called, on the clock of the lines' "tUs".
const HostCommandRegistrar chatCmd("chat", [](HostApp& host, const QJsonObject& cmd) {
    const QString cid = str(cmd, "cid");
    const qint64 before = HostApp::monotonicUs();
    // A refused message still gets "ok": true, because the command itself ran; callers have to
    // look at "sent".
    const bool sent = host.engine()->sendChatTextTo(str(cmd, "deviceId"), str(cmd, "text"), cid);
    return QJsonObject{
        {QStringLiteral("sent"), sent}, {QStringLiteral("cid"), cid}, {QStringLiteral("sentUs"), before}};
});

// {"deviceId", "path", "cid", "media", "durationMs"} -> {"sent", "meta"}.
const HostCommandRegistrar chatFileCmd("chatFile", [](HostApp& host, const QJsonObject& cmd) {
    QJsonObject meta;
    // -1 stands for no duration given, and is used both when the key is absent and when its value
    // is not a number. A value of 1500 is passed on as 1500.
    const qint64 duration = cmd.contains(QLatin1String("durationMs"))
                                ? qint64(cmd.value(QLatin1String("durationMs")).toDouble(-1))
                                : -1;
    // The engine fills meta through the pointer, so it must be read only after this call.
    const bool sent = host.engine()->sendChatFileTo(str(cmd, "deviceId"), str(cmd, "path"), &meta,
                                                    str(cmd, "cid"), str(cmd, "media"), duration);
    return QJsonObject{{QStringLiteral("sent"), sent}, {QStringLiteral("meta"), meta}};
});

// The list itself comes later as a "shareListReady" event, which is matched to this request by its
// path and not by the command's id.
const HostCommandRegistrar shareListCmd("shareList", [](HostApp& host, const QJsonObject& cmd) {
    host.engine()->requestShareList(str(cmd, "path"));
    return QJsonObject();
});

// Sets the peer that later commands without a "deviceId", such as "download", work on.
const HostCommandRegistrar activeCmd("setActivePeer", [](HostApp& host, const QJsonObject& cmd) {
    host.engine()->setActivePeer(str(cmd, "deviceId"));
    return QJsonObject();
});

// {"prefs": object in the local-prefs.json format} -> {"shares": n}.
const HostCommandRegistrar prefsCmd("setPrefs", [](HostApp& host, const QJsonObject& cmd) {
    // Replaces the whole file. A missing "prefs" member counts as an empty object and so clears
    // what was stored.
    return applyPrefs(host, cmd.value(QLatin1String("prefs")).toObject());
});

// {"shares": [{"path", "visibility", "allowFriends", ...}]}: the other preferences stay.
const HostCommandRegistrar sharesCmd("setShares", [](HostApp& host, const QJsonObject& cmd) {
    // Reads, changes one member and writes back, so the file is the only store of the other
    // preferences. A missing "shares" member becomes an empty array, which removes every share.
    QJsonObject prefs = readPrefsFile();
    prefs.insert(QStringLiteral("shares"), cmd.value(QLatin1String("shares")).toArray());
    return applyPrefs(host, prefs);
});

// {"index": {"<friend userId>": [tagId, ...]}}.
const HostCommandRegistrar tagsCmd("setFriendTagIndex", [](HostApp& host, const QJsonObject& cmd) {
    // JSON object keys are strings, so each user id is parsed from text: {"42": [7, 9]} becomes 42
    // -> {7, 9}. A key that is not a number turns into 0.
    QHash<qint64, QList<qint64>> index;
    const QJsonObject in = cmd.value(QLatin1String("index")).toObject();
    for (auto it = in.begin(); it != in.end(); ++it) {
        QList<qint64> tags;
        for (const QJsonValue& v : it.value().toArray())
            tags.append(v.toInteger());
        index.insert(it.key().toLongLong(), tags);
    }
    // The index is handed over whole in one call after it has been built, not entry by entry.
    host.engine()->setFriendTagIndex(index);
    return QJsonObject();
});

// The engine's state queries; with "deviceId" also those about that device.
const HostCommandRegistrar stateCmd("state", [](HostApp& host, const QJsonObject& cmd) {
    // Each value comes from a separate call with no lock held across them, so values read during a
    // state change may belong to different moments.
    P2pEngine* e = host.engine();
    QJsonObject out;
    out.insert(QStringLiteral("presenceActive"), e->presenceActive());
    out.insert(QStringLiteral("profileAccepted"), e->isProfileAccepted());
    out.insert(QStringLiteral("holeStatus"), e->localHoleStatus());
    out.insert(QStringLiteral("lanIp"), e->localLanIp());
    out.insert(QStringLiteral("lanPort"), int(e->localLanPort()));
    out.insert(QStringLiteral("cryptoOk"), e->cryptoOk());
    out.insert(QStringLiteral("sessionReady"), e->sessionReady());
    out.insert(QStringLiteral("connectedPeerId"), e->connectedPeerId());
    out.insert(QStringLiteral("connectedPeerUserId"), e->connectedPeerUserId());
    out.insert(QStringLiteral("sessionId"), e->sessionId());
    out.insert(QStringLiteral("connectedPeerIds"), QJsonArray::fromStringList(e->connectedPeerIds()));
    // Without a device the four members below are left out, not set to false, so a driver can tell
    // "not asked" from "no".
    const QString dev = str(cmd, "deviceId");
    if (!dev.isEmpty()) {
        out.insert(QStringLiteral("isConnectedTo"), e->isConnectedTo(dev));
        out.insert(QStringLiteral("sessionReadyTo"), e->sessionReadyTo(dev));
        out.insert(QStringLiteral("isRelayTo"), e->isRelayTo(dev));
        out.insert(QStringLiteral("canSendChatTo"), e->canSendChatTo(dev));
    }
    return out;
});

// Reports a freshly built Timing, that is, the built-in defaults, and not the values start()
// applied from the options.
const HostCommandRegistrar timingCmd("timing", [](HostApp&, const QJsonObject&) {
    return QJsonObject{{QStringLiteral("defaults"), HostTiming::toJson(P2pEngine::Timing())}};
});

const HostCommandRegistrar stopCmd("stopOnline", [](HostApp& host, const QJsonObject&) {
    host.engine()->stopOnline();
    return QJsonObject();
});

// Reuses the login data kept by the host, so going offline and online again needs no new login.
const HostCommandRegistrar startCmd("startOnline", [](HostApp& host, const QJsonObject&) {
    host.engine()->startOnline(host.loginData());
    return QJsonObject();
});

const HostCommandRegistrar rebindCmd("rebind", [](HostApp& host, const QJsonObject&) {
    host.engine()->rebindAfterNetworkChange();
    return QJsonObject();
});

// {"events": [...]} muted, {"unmute": [...]} shown again.
const HostCommandRegistrar muteCmd("mute", [](HostApp& host, const QJsonObject& cmd) {
    // Muting is done before unmuting, so a name given in both lists ends up shown.
    for (const QJsonValue& v : cmd.value(QLatin1String("events")).toArray())
        host.setMuted(v.toString(), true);
    for (const QJsonValue& v : cmd.value(QLatin1String("unmute")).toArray())
        host.setMuted(v.toString(), false);
    return QJsonObject();
});

// A round trip through the host's own thread; everything sent before has been handled.
const HostCommandRegistrar pingCmd("ping", [](HostApp&, const QJsonObject&) { return QJsonObject(); });

// The shutdown itself waits for the next turn of the event loop, so returning normally here still
// gets the reply written.
const HostCommandRegistrar quitCmd("quit", [](HostApp& host, const QJsonObject&) {
    host.quit(0);
    return QJsonObject();
});

} // namespace
