// The own-devices card's actions: connecting to the selected device, deleting an offline
// one, and which device's shares the active share tree shows after a selection or a
// session change. The device list's rebuild, marks and badge live with the shell.

#include "ui/main/MainWindow.h"

#include "api/ApiClient.h"
#include "p2p/P2pEngine.h"
#include "ui/kit/AppMessage.h"

#include <QListWidget>
#include <QPointer>
#include <QTreeWidget>

// Acts on the current row of the device list and keeps the share trees in step with the engine's
// sessions. The connect and delete actions turn rows away by their Own and Online roles before
// they call the engine or the server. Connecting sets shareSide to "mine", and
// syncSharePaneForSelection reads shareSide to decide whether the device id comes from the device
// list or from the friend tree. markDeviceOnline writes only the online roles of rows that already
// exist, so a text made from such a role changes when its own updater next runs.
void MainWindow::connectSelected()
{
    QListWidgetItem* item = deviceList->currentItem();
    if (!item) {
        AppMessage::information(this, QStringLiteral("提示"), QStringLiteral("请选择一个在线终端"));
        return;
    }
    const QString id = item->data(DeviceRole::Id).toString();
    // The id is compared as well as the Own role, so a row that lacks the mark is still refused
    // when it is this device.
    if (item->data(DeviceRole::Own).toBool() || (api && id == api->deviceId())) {
        AppMessage::information(this, QStringLiteral("提示"), QStringLiteral("不能连接本机终端"));
        return;
    }
    if (!item->data(DeviceRole::Online).toBool()) {
        AppMessage::warning(this, QStringLiteral("提示"), QStringLiteral("对端不在线"));
        return;
    }
    if (!engine)
        return;
    shareSide = QStringLiteral("mine");
    if (engine->sessionReadyTo(id)) {
        // The engine asks a live session for its roots itself; the answer is for this tree.
        engine->setActivePeer(id);
        expectShareListing(QStringLiteral("mine"), id);
    } else {
        // No session can serve this tree yet, so its rows go before the connection is asked for.
        clearShareTree(QStringLiteral("mine"));
        // A friend device's listing stays while its own session can still serve it.
        const QString friendDevice = shareTreeDeviceId(QStringLiteral("friend"));
        if (friendDevice.isEmpty() || !engine->sessionReadyTo(friendDevice))
            clearShareTree(QStringLiteral("friend"));
    }
    setStatus(QStringLiteral("正在连接…"));
    // Reached from both branches, also when the session is already ready.
    engine->connectDevice(id);
}

void MainWindow::deleteSelectedDevice()
{
    QListWidgetItem* item = deviceList->currentItem();
    if (!item)
        return;
    if (item->data(DeviceRole::Own).toBool()) {
        AppMessage::information(this, QStringLiteral("提示"), QStringLiteral("不能删除本机终端"));
        return;
    }
    if (item->data(DeviceRole::Online).toBool()) {
        AppMessage::information(this, QStringLiteral("提示"), QStringLiteral("只能删除离线终端"));
        return;
    }
    const QString id = item->data(DeviceRole::Id).toString();
    const QString name = item->data(DeviceRole::Name).toString();
    // The question can hold here while the window is destroyed; self is then null and is tested
    // before any member is used.
    QPointer<MainWindow> self(this);
    const bool confirmed = AppMessage::question(this, QStringLiteral("删除终端"),
                                                QStringLiteral("确定删除离线终端「%1」吗？").arg(name));
    if (!self || !confirmed || !api)
        return;
    // The Online role can lag behind the engine, so a connection still held is closed before the
    // record is deleted.
    if (engine && engine->isConnectedTo(id))
        engine->disconnectPeer(id);
    // Captured now so that an answer arriving after an account change is dropped.
    const int generation = accountGeneration;
    api->deleteDevice(id, [self, generation](bool ok, const QJsonObject&, const QString& error) {
        if (!self || generation != self->accountGeneration)
            return;
        if (ok) {
            self->refreshDevices();
            return;
        }
        AppMessage::warning(self, QStringLiteral("删除失败"),
                            error.isEmpty() ? QStringLiteral("删除失败") : error);
    });
}

void MainWindow::syncSharePaneForSelection()
{
    // Any value other than "friend" counts as "mine".
    const QString side =
        shareSide == QLatin1String("friend") ? QStringLiteral("friend") : QStringLiteral("mine");
    QString id;
    if (side == QLatin1String("friend"))
        id = selectedFriendDeviceId();
    else if (QListWidgetItem* item = deviceList->currentItem())
        id = item->data(DeviceRole::Id).toString();
    if (id.isEmpty() || !engine) {
        clearShareTree(side);
        return;
    }
    if (engine->sessionReadyTo(id)) {
        requestShareListing(side, id, QString());
        return;
    }
    clearShareTree(side);
    // Connected without a ready session: the device becomes the active peer, but its tree stays
    // empty.
    if (engine->isConnectedTo(id)) {
        engine->setActivePeer(id);
        setStatus(QStringLiteral("当前连接不能浏览共享文件"));
    } else if (!engine->connectedPeerIds().isEmpty()) {
        setStatus(QStringLiteral("该终端未连接；点「连接」可同时连接多个终端"));
    }
}

void MainWindow::markDeviceOnline(const QString& deviceId)
{
    if (deviceId.isEmpty())
        return;
    // There is no break after a match: each row with this id is marked, here and in the friend
    // tree.
    for (int i = 0; i < deviceList->count(); ++i) {
        QListWidgetItem* item = deviceList->item(i);
        if (item->data(DeviceRole::Id).toString() == deviceId)
            item->setData(DeviceRole::Online, true);
    }
    for (int i = 0; i < friendTree->topLevelItemCount(); ++i) {
        QTreeWidgetItem* f = friendTree->topLevelItem(i);
        for (int c = 0; c < f->childCount(); ++c) {
            QTreeWidgetItem* d = f->child(c);
            if (d->data(0, FriendRole::Kind).toString() == QLatin1String(FriendRole::kDevice) &&
                d->data(0, FriendRole::DeviceId).toString() == deviceId)
                d->setData(0, FriendRole::DeviceOnline, true);
        }
    }
}
