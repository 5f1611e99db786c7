// The chat inbox: per signed-in user, when each friend last wrote and which friends and
// devices have unread messages, kept in the application's settings so the friend tree can
// be marked and sorted without opening any history.

#include "p2p/EngineJson.h"
#include "ui/chat/ChatPanel.h"

#include <QDateTime>
#include <QFileInfo>
#include <QJsonArray>
#include <QSettings>
#include <QVariantMap>

QString ChatPanel::inboxKey(const QString& entry) const
{
    const qint64 owner = store.owner() < 0 ? 0 : store.owner();
    return QStringLiteral("chatInbox/%1/%2").arg(owner).arg(entry);
}

void ChatPanel::recordIncomingAt(qint64 friendUserId)
{
    if (friendUserId <= 0)
        return;
    QSettings s;
    const QString key = inboxKey(QStringLiteral("at"));
    QVariantMap at = s.value(key).toMap();
    at.insert(QString::number(friendUserId), QDateTime::currentMSecsSinceEpoch());
    s.setValue(key, at);
}

void ChatPanel::parkIncoming(qint64 friendUserId, const QJsonObject& record)
{
    if (friendUserId <= 0)
        return;
    QJsonObject rec = record;
    rec.insert(QStringLiteral("self"), false);
    rec.insert(QStringLiteral("peerUserId"), friendUserId);
    if (EngineJson::toInt64(rec.value(QLatin1String("at"))) <= 0)
        rec.insert(QStringLiteral("at"), QDateTime::currentMSecsSinceEpoch());
    if (!rec.contains(QLatin1String("ts")))
        rec.insert(QStringLiteral("ts"), QDateTime::currentDateTime().toString(QStringLiteral("HH:mm")));
    const QString chatPath = rec.value(QLatin1String("chatPath")).toString();
    const QString localPath = rec.value(QLatin1String("localPath")).toString();
    if (rec.value(QLatin1String("kind")).toString() == QLatin1String("file") && !chatPath.isEmpty() &&
        (localPath.isEmpty() || !QFileInfo(localPath).isFile()))
        queueChatFileDownload(friendUserId, rec.value(QLatin1String("fromDeviceId")).toString(), chatPath,
                              rec.value(QLatin1String("name")).toString(),
                              qint64(rec.value(QLatin1String("size")).toDouble(-1)));
    recordIncomingAt(friendUserId);
    store.appendMessage(friendUserId, rec);
}

qint64 ChatPanel::lastIncomingAt(qint64 friendUserId) const
{
    if (friendUserId < 1)
        return 0;
    const QVariant v =
        QSettings().value(inboxKey(QStringLiteral("at"))).toMap().value(QString::number(friendUserId));
    bool ok = false;
    const qint64 at = v.toLongLong(&ok);
    if (ok && at > 0)
        return at;
    const QJsonArray all = store.loadMessages(friendUserId);
    for (qsizetype i = all.size() - 1; i >= 0; --i) {
        const QJsonObject o = all.at(i).toObject();
        if (o.value(QLatin1String("self")).toBool())
            continue;
        const qint64 recAt = EngineJson::toInt64(o.value(QLatin1String("at")));
        if (recAt > 0)
            return recAt;
        return qMax<qint64>(1, store.historyTouchedAt(friendUserId));
    }
    return 0;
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
    QStringList list = s.value(friendsKey).toStringList();
    if (!list.contains(id))
        list.append(id);
    s.setValue(friendsKey, list);
    if (!deviceId.isEmpty()) {
        const QString devicesKey = inboxKey(QStringLiteral("unreadDevices"));
        QVariantMap devices = s.value(devicesKey).toMap();
        devices.insert(deviceId, id);
        s.setValue(devicesKey, devices);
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
    list.removeAll(id);
    s.setValue(friendsKey, list);
    const QString devicesKey = inboxKey(QStringLiteral("unreadDevices"));
    QVariantMap devices = s.value(devicesKey).toMap();
    for (auto it = devices.begin(); it != devices.end();) {
        if (it.value().toString() == id)
            it = devices.erase(it);
        else
            ++it;
    }
    s.setValue(devicesKey, devices);
}
