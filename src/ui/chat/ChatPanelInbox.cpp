// The chat inbox: per signed-in user, when each friend last wrote and which friends and
// devices have unread messages, kept in the application's settings so the friend tree can
// be marked and sorted without opening any history.

#include "api/JsonUtil.h"
#include "ui/chat/ChatPanel.h"

#include <QDateTime>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonValue>
#include <QSettings>
#include <QTimer>
#include <QVariantMap>

namespace {

// The user ID a stored inbox key names, when the key is exactly QString::number of an ID
// of 1 or more: only such a key ever matched a friend before the inbox was read into a
// table, so "007" or " 7" still match nobody.
bool inboxKeyId(QStringView key, qint64* id)
{
    if (key.isEmpty() || key.size() > 19 || key.front() == u'0')
        return false;
    qint64 n = 0;
    for (const QChar c : key) {
        if (c < u'0' || c > u'9')
            return false;
        n = n * 10 + (c.unicode() - u'0');
    }
    if (key.size() == 19) {
        bool ok = false;
        n = key.toLongLong(&ok);
        if (!ok)
            return false;
    }
    *id = n;
    return true;
}

QSet<qint64> inboxIdSet(const QStringList& keys)
{
    QSet<qint64> out;
    out.reserve(keys.size());
    for (const QString& k : keys) {
        qint64 id = 0;
        if (inboxKeyId(k, &id))
            out.insert(id);
    }
    return out;
}

// An inbox time as the settings give it back, read like a record's time stamp: QVariant
// rounds a double to 64 bits without any bound, so a stored 1e300 would be undefined.
qint64 storedTime(const QVariant& v)
{
    return JsonUtil::toWholeInt64(QJsonValue::fromVariant(v));
}

// A friend's last incoming time when the inbox holds none: the newest peer record's own
// time, else the history file's; 0 when the peer never wrote.
qint64 historyIncomingAt(const LocalChatStore& store, qint64 friendUserId)
{
    const QJsonArray all = store.loadMessages(friendUserId);
    for (qsizetype i = all.size() - 1; i >= 0; --i) {
        const QJsonObject o = all.at(i).toObject();
        if (o.value(QLatin1String("self")).toBool())
            continue;
        const qint64 recAt = JsonUtil::toWholeInt64(o.value(QLatin1String("at")));
        if (recAt > 0)
            return recAt;
        return qMax<qint64>(1, store.historyTouchedAt(friendUserId));
    }
    return 0;
}

} // namespace

QString ChatPanel::inboxKey(const QString& entry) const
{
    const qint64 owner = store.owner() < 0 ? 0 : store.owner();
    return QStringLiteral("chatInbox/%1/%2").arg(owner).arg(entry);
}

void ChatPanel::recordIncomingAt(qint64 friendUserId)
{
    if (friendUserId <= 0)
        return;
    pendingIncomingAt.insert(friendUserId, QDateTime::currentMSecsSinceEpoch());
    // Each settings write syncs the whole file to disk: within a burst the times are written
    // with the burst's history, the first at once.
    if (!historyTimer->isActive())
        writeIncomingTimes();
}

void ChatPanel::writeIncomingTimes()
{
    if (pendingIncomingAt.isEmpty())
        return;
    QSettings s;
    const QString key = inboxKey(QStringLiteral("at"));
    QVariantMap at = s.value(key).toMap();
    for (auto it = pendingIncomingAt.cbegin(); it != pendingIncomingAt.cend(); ++it)
        at.insert(QString::number(it.key()), it.value());
    s.setValue(key, at);
    pendingIncomingAt.clear();
}

void ChatPanel::parkIncoming(qint64 friendUserId, const QJsonObject& record)
{
    if (friendUserId <= 0)
        return;
    QJsonObject rec = record;
    rec.insert(QStringLiteral("self"), false);
    rec.insert(QStringLiteral("peerUserId"), friendUserId);
    if (JsonUtil::toWholeInt64(rec.value(QLatin1String("at"))) <= 0)
        rec.insert(QStringLiteral("at"), QDateTime::currentMSecsSinceEpoch());
    if (!rec.contains(QLatin1String("ts")))
        rec.insert(QStringLiteral("ts"), QDateTime::currentDateTime().toString(QStringLiteral("HH:mm")));
    recordIncomingAt(friendUserId);
    storeRecord(friendUserId, rec, true);
    // Only now that the history has the record: a fetch that gives up at once stores its
    // reason on it.
    const QString chatPath = rec.value(QLatin1String("chatPath")).toString();
    const QString localPath = rec.value(QLatin1String("localPath")).toString();
    if (rec.value(QLatin1String("kind")).toString() == QLatin1String("file") && !chatPath.isEmpty() &&
        (localPath.isEmpty() || !QFileInfo(localPath).isFile()))
        queueChatFileDownload(friendUserId, rec.value(QLatin1String("fromDeviceId")).toString(), chatPath,
                              rec.value(QLatin1String("name")).toString(),
                              JsonUtil::toInt64(rec.value(QLatin1String("size")), -1));
}

qint64 ChatPanel::lastIncomingAt(qint64 friendUserId) const
{
    if (friendUserId < 1)
        return 0;
    if (const auto p = pendingIncomingAt.constFind(friendUserId); p != pendingIncomingAt.cend())
        return *p;
    const qint64 at = storedTime(
        QSettings().value(inboxKey(QStringLiteral("at"))).toMap().value(QString::number(friendUserId)));
    if (at > 0)
        return at;
    return historyIncomingAt(store, friendUserId);
}

bool ChatPanel::isFriendUnread(qint64 friendUserId) const
{
    if (friendUserId < 1)
        return false;
    return QSettings()
        .value(inboxKey(QStringLiteral("unreadFriends")))
        .toStringList()
        .contains(QString::number(friendUserId));
}

bool ChatPanel::isDeviceUnread(const QString& deviceId) const
{
    if (deviceId.isEmpty())
        return false;
    return QSettings().value(inboxKey(QStringLiteral("unreadDevices"))).toMap().contains(deviceId);
}

void ChatPanel::markFriendUnread(qint64 friendUserId, const QString& deviceId)
{
    if (friendUserId <= 0)
        return;
    recordIncomingAt(friendUserId);
    QSettings s;
    const QString id = QString::number(friendUserId);
    const QString friendsKey = inboxKey(QStringLiteral("unreadFriends"));
    // Written only when they change: a flood from a friend marked already costs no disk sync.
    QStringList list = s.value(friendsKey).toStringList();
    if (!list.contains(id)) {
        list.append(id);
        s.setValue(friendsKey, list);
    }
    if (!deviceId.isEmpty()) {
        const QString devicesKey = inboxKey(QStringLiteral("unreadDevices"));
        QVariantMap devices = s.value(devicesKey).toMap();
        if (devices.value(deviceId).toString() != id) {
            devices.insert(deviceId, id);
            s.setValue(devicesKey, devices);
        }
    }
}

void ChatPanel::markFriendRead(qint64 friendUserId)
{
    if (friendUserId <= 0)
        return;
    QSettings s;
    const QString id = QString::number(friendUserId);
    const QString friendsKey = inboxKey(QStringLiteral("unreadFriends"));
    QStringList list = s.value(friendsKey).toStringList();
    if (list.removeAll(id) > 0)
        s.setValue(friendsKey, list);
    const QString devicesKey = inboxKey(QStringLiteral("unreadDevices"));
    QVariantMap devices = s.value(devicesKey).toMap();
    if (devices.removeIf([&id](const QVariantMap::iterator it) { return it.value().toString() == id; }) > 0)
        s.setValue(devicesKey, devices);
}

QList<qint64> ChatPanel::lastIncomingAtAll(const QList<qint64>& friendUserIds) const
{
    QList<qint64> out(friendUserIds.size(), 0);
    // The inbox times are read once, into a table by ID, so no friend needs a key string
    // made; only a friend without one opens its history.
    const QVariantMap at = QSettings().value(inboxKey(QStringLiteral("at"))).toMap();
    QHash<qint64, qint64> times;
    times.reserve(at.size());
    for (auto it = at.cbegin(); it != at.cend(); ++it) {
        qint64 id = 0;
        if (!inboxKeyId(it.key(), &id))
            continue;
        const qint64 t = storedTime(it.value());
        if (t > 0)
            times.insert(id, t);
    }
    for (auto p = pendingIncomingAt.cbegin(); p != pendingIncomingAt.cend(); ++p)
        times.insert(p.key(), p.value());
    for (qsizetype i = 0; i < friendUserIds.size(); ++i) {
        const qint64 id = friendUserIds.at(i);
        if (id < 1)
            continue;
        const auto t = times.constFind(id);
        out[i] = t != times.cend() ? *t : historyIncomingAt(store, id);
    }
    return out;
}

ChatPanel::UnreadMarks ChatPanel::unreadMarks() const
{
    const QSettings s;
    UnreadMarks marks;
    marks.friends = inboxIdSet(s.value(inboxKey(QStringLiteral("unreadFriends"))).toStringList());
    const QVariantMap devices = s.value(inboxKey(QStringLiteral("unreadDevices"))).toMap();
    marks.devices.reserve(devices.size());
    for (auto it = devices.cbegin(); it != devices.cend(); ++it)
        marks.devices.insert(it.key());
    return marks;
}
