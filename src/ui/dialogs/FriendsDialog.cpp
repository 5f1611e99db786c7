/*
 * Shows friends, incoming requests, an add-friend form and tags in four tabs, and turns the user's
 * actions into ApiClient requests whose replies refill the lists. Each row carries its ID and
 * record as item data, so an action works from the selected row alone. A reply may come after the
 * dialog is gone, so every callback holds a QPointer to it and stops when that is null; since the
 * callbacks touch widgets, they must run on the GUI thread. Outcomes go to the one message label
 * under the tabs, and the rest of the program hears of changes through signals.
 */
#include "ui/dialogs/FriendsDialog.h"

#include "api/ApiClient.h"
#include "api/JsonUtil.h"
#include "p2p/P2pEngine.h"
#include "ui/dialogs/TagUi.h"
#include "ui/kit/AppMessage.h"
#include "ui/kit/Widgets.h"

#include <QHBoxLayout>
#include <QInputDialog>
#include <QJsonArray>
#include <QJsonValue>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QSet>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QVBoxLayout>

namespace {

using UiKit::button;

// The type behind a role depends on the list: kRoleA is a qint64 for friends and requests but a
// string for devices, and kRoleB is a QJsonObject for the first two but a string for devices.
// Reading a row with the wrong conversion gives 0 or an empty value, not an error.
constexpr int kRoleA = Qt::UserRole;     // friend: userId; request: friendshipId; device: deviceId
constexpr int kRoleB = Qt::UserRole + 1; // friend and request: the record; device: deviceName
// Set on device rows only, as is kRolePlatform; connectSelectedDevice reads both.
constexpr int kRoleOnline = Qt::UserRole + 2;
constexpr int kRolePlatform = Qt::UserRole + 3;
constexpr int kMaxRemark = 64;

// Returns the page's layout instead of the page. Callers get the page back with parentWidget() and
// use it as the parent of the controls they add.
QVBoxLayout* tabPage(QTabWidget* tabs, const QString& title, int spacing)
{
    auto* page = new QWidget(tabs);
    auto* v = new QVBoxLayout(page);
    v->setContentsMargins(12, 12, 12, 12);
    v->setSpacing(spacing);
    tabs->addTab(page, title);
    return v;
}

} // namespace

FriendsDialog::FriendsDialog(ApiClient* api, QWidget* parent) : QDialog(parent), api(api)
{
    setWindowTitle(QStringLiteral("好友管理"));
    resize(560, 560);
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(16, 16, 16, 16);
    v->setSpacing(12);

    auto* header = new QHBoxLayout;
    header->addWidget(UiKit::label(QStringLiteral("好友管理"), this, "SectionTitle"));
    header->addStretch(1);
    auto* refresh = button(QStringLiteral("刷新"), this);
    header->addWidget(refresh);
    v->addLayout(header);

    // The order in which the pages are added below fixes their indexes: friends 0, requests 1, add
    // 2, tags 3. focusIncomingTab, focusTagsTab and the counter in reloadIncoming use the bare
    // numbers 1 and 3, so a tab inserted or moved here means changing them too.
    tabs = new QTabWidget(this);
    v->addWidget(tabs, 1);
    messageLabel = UiKit::label(QString(), this, "MutedLabel");
    messageLabel->setWordWrap(true);
    v->addWidget(messageLabel);

    // 好友
    QVBoxLayout* fv = tabPage(tabs, QStringLiteral("好友"), 8);
    QWidget* fp = fv->parentWidget();
    fv->addWidget(UiKit::label(QStringLiteral("我的好友（选中后可设置备注 / 标签）"), fp, "MutedLabel"));
    friendList = new QListWidget(fp);
    fv->addWidget(friendList, 1);
    auto* friendButtons = new QHBoxLayout;
    auto* remark = button(QStringLiteral("设置备注"), fp);
    auto* tags = button(QStringLiteral("设置标签"), fp);
    auto* remove = button(QStringLiteral("删除好友"), fp, "DangerButton");
    friendButtons->addWidget(remark);
    friendButtons->addWidget(tags);
    friendButtons->addWidget(remove);
    friendButtons->addStretch(1);
    fv->addLayout(friendButtons);
    fv->addWidget(UiKit::label(QStringLiteral("好友在线且对好友可见的终端"), fp, "MutedLabel"));
    friendDeviceList = new QListWidget(fp);
    fv->addWidget(friendDeviceList, 1);
    auto* connectButton = button(QStringLiteral("连接终端"), fp, "PrimaryButton");
    fv->addWidget(connectButton);

    // 待确认
    QVBoxLayout* rv = tabPage(tabs, QStringLiteral("待确认"), 8);
    QWidget* rp = rv->parentWidget();
    rv->addWidget(UiKit::label(QStringLiteral("待确认的好友申请"), rp));
    requestList = new QListWidget(rp);
    rv->addWidget(requestList, 1);
    auto* requestButtons = new QHBoxLayout;
    requestButtons->addStretch(1);
    // In this constructor the names reject and accept stand for the two buttons and hide QDialog's
    // slots of the same names; the connections below therefore name the dialog's own methods in
    // full.
    auto* reject = button(QStringLiteral("拒绝"), rp);
    auto* accept = button(QStringLiteral("同意"), rp, "PrimaryButton");
    requestButtons->addWidget(reject);
    requestButtons->addWidget(accept);
    rv->addLayout(requestButtons);

    // 添加
    QVBoxLayout* av = tabPage(tabs, QStringLiteral("添加"), 12);
    QWidget* ap = av->parentWidget();
    av->addWidget(UiKit::label(QStringLiteral("通过用户名、邮箱或手机号添加好友"), ap));
    accountEdit = new QLineEdit(ap);
    accountEdit->setPlaceholderText(QStringLiteral("用户名 / 邮箱 / 手机号"));
    av->addWidget(accountEdit);
    auto* send = button(QStringLiteral("发送好友申请"), ap, "PrimaryButton");
    av->addWidget(send);
    av->addStretch(1);

    // 标签
    QVBoxLayout* tv = tabPage(tabs, QStringLiteral("标签"), 8);
    QWidget* tp = tv->parentWidget();
    QLabel* tagsNote =
        UiKit::label(QStringLiteral("标签横排显示。点标签上的图标即可删除。"), tp, "MutedLabel");
    tagsNote->setWordWrap(true);
    tv->addWidget(tagsNote);
    tagHost = createTagChipHost(tp);
    tv->addWidget(tagHost);
    auto* tagRow = new QHBoxLayout;
    tagNameEdit = new QLineEdit(tp);
    tagNameEdit->setPlaceholderText(QStringLiteral("新标签名称"));
    tagRow->addWidget(tagNameEdit, 1);
    auto* createButton = button(QStringLiteral("创建标签"), tp, "PrimaryButton");
    tagRow->addWidget(createButton);
    tv->addLayout(tagRow);
    tv->addStretch(1);

    // Long names wrap or give way in the middle instead of pushing a device's state or a
    // friend's tags out of sight; each row carries its whole text as tooltip.
    for (QListWidget* list : {friendList, friendDeviceList, requestList}) {
        list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        list->setTextElideMode(Qt::ElideMiddle);
        if (list != friendDeviceList)
            UiKit::wrapItems(list);
    }

    connect(refresh, &QPushButton::clicked, this, &FriendsDialog::refreshAll);
    connect(send, &QPushButton::clicked, this, &FriendsDialog::sendRequest);
    connect(accountEdit, &QLineEdit::returnPressed, this, &FriendsDialog::sendRequest);
    connect(accept, &QPushButton::clicked, this, &FriendsDialog::acceptSelected);
    connect(reject, &QPushButton::clicked, this, &FriendsDialog::rejectSelected);
    // Fires for a cleared selection as well as a new one, so loadFriendDevices must cope with no
    // current row. reloadFriends blocks this signal while it rebuilds the list.
    connect(friendList, &QListWidget::currentRowChanged, this, &FriendsDialog::loadFriendDevices);
    connect(connectButton, &QPushButton::clicked, this, &FriendsDialog::connectSelectedDevice);
    connect(remove, &QPushButton::clicked, this, &FriendsDialog::deleteSelectedFriend);
    connect(tags, &QPushButton::clicked, this, &FriendsDialog::editSelectedFriendTags);
    connect(remark, &QPushButton::clicked, this, &FriendsDialog::editSelectedFriendRemark);
    connect(createButton, &QPushButton::clicked, this, &FriendsDialog::createTag);
    connect(tagNameEdit, &QLineEdit::returnPressed, this, &FriendsDialog::createTag);
    // Return in the account or tag field sends or creates once; as the default button
    // "刷新" would reload the lists too, and the count could replace the outcome.
    UiKit::noDefaultButton(this);

    // Comes last because the replies write to the lists, the tag host and the message label, which
    // must all exist by then.
    refreshAll();
}

FriendsDialog::~FriendsDialog() = default;

void FriendsDialog::focusIncomingTab()
{
    tabs->setCurrentIndex(1);
}

void FriendsDialog::focusTagsTab()
{
    tabs->setCurrentIndex(3);
}

// Works on friend and request records alike. Remark "Bob", username "bob1" and tags "A" and "B"
// give "Bob（bob1）  [A, B]"; with no remark, nickname "Al" and username "al7" give "Al（al7）". A
// remark or nickname equal to the username is shown once, without brackets.
QString FriendsDialog::friendLabel(const QJsonObject& record)
{
    // Built by concatenation, each field read once: the friend tree makes one of these for
    // every row it shows.
    const QString remark = record.value(QLatin1String("remark")).toString().trimmed();
    const QString username = record.value(QLatin1String("username")).toString();
    QString base;
    if (!remark.isEmpty()) {
        if (username.isEmpty() || username == remark)
            base = remark;
        else
            base = remark + u"（" + username + u"）";
    } else {
        const QString nickname = record.value(QLatin1String("nickname")).toString();
        if (!nickname.isEmpty() && nickname != username)
            base = nickname + u"（" + username + u"）";
        else
            base = username;
    }
    // Stays true until a tag with a name has been appended. It picks the opening bracket or the
    // comma, and afterwards tells whether a closing bracket is due, so a record whose tag names
    // are all empty gets no brackets.
    bool first = true;
    for (const QJsonValue& v : record.value(QLatin1String("tagNames")).toArray()) {
        const QString n = v.toString();
        if (n.isEmpty())
            continue;
        if (first)
            base += u"  [" + n;
        else
            base += u", " + n;
        first = false;
    }
    if (!first)
        base += QLatin1Char(']');
    return base;
}

// The two empty results differ: nullopt means leave the remark alone (cancelled, too long, or the
// parent is gone), while an empty string means clear it. Input of spaces only is trimmed to the
// empty string and so clears the remark too.
std::optional<QString> FriendsDialog::askRemark(QWidget* parent, const QString& current)
{
    // getText runs its own event loop, in which the parent can be destroyed. The guard is tested
    // before the parent is used again for the warning. A null parent would also end in nullopt,
    // whatever was typed.
    QPointer<QWidget> guard(parent);
    bool ok = false;
    const QString remark =
        QInputDialog::getText(parent, QStringLiteral("设置备注"), QStringLiteral("备注名（留空清除）："),
                              QLineEdit::Normal, current, &ok)
            .trimmed();
    if (!guard || !ok)
        return std::nullopt;
    // Measured after trimming, in UTF-16 units: 64 pass, 65 are refused. The text is refused
    // whole, never cut to fit.
    if (remark.size() > kMaxRemark) {
        AppMessage::warning(parent, QStringLiteral("提示"), QStringLiteral("备注最长 64 个字符"));
        return std::nullopt;
    }
    return remark;
}

// Looks for a known phrase anywhere in the server's message, ignoring case, so "User not found: x"
// gives the first text. The first entry that matches wins, which makes the table's order matter
// for a message holding two phrases. A message with no known phrase is returned unchanged.
QString FriendsDialog::requestErrorText(const QString& error)
{
    static const QList<QPair<const char*, const char*>> map = {
        {"user not found", "未找到该用户"},
        {"already friends", "你们已是好友"},
        {"already exists", "已发送过申请，请等待对方确认"},
        {"please confirm", "对方已向你发起申请，请到「待确认」处理"},
        {"yourself", "不能添加自己"},
    };
    for (const auto& m : map) {
        if (error.contains(QLatin1String(m.first), Qt::CaseInsensitive))
            return QString::fromUtf8(m.second);
    }
    return error;
}

// The selected friend's user ID, or 0 when no row is current.
qint64 FriendsDialog::currentFriendId() const
{
    QListWidgetItem* item = friendList->currentItem();
    return item ? item->data(kRoleA).toLongLong() : 0;
}

void FriendsDialog::refreshAll()
{
    reloadFriends();
    reloadIncoming();
    reloadTags();
}

// Rebuilds the list while keeping the selection by user ID, as the old items are deleted.
// showCount false is for callers that have just put an outcome in the message label, which the
// friend count would otherwise replace.
void FriendsDialog::reloadFriends(bool showCount)
{
    if (!api)
        return;
    QPointer<FriendsDialog> self(this);
    api->listFriends([self, showCount](bool ok, const QJsonObject& data, const QString& error) {
        if (!self)
            return;
        if (!ok) {
            // A failed load returns before anything is cleared, so the old rows, the selection and
            // the device list stay usable.
            self->messageLabel->setText(QStringLiteral("加载好友失败：") + error);
            return;
        }
        // The ID has to be read now: clear() below deletes the item this points to. hadCurrent is
        // kept apart from the ID so that a record whose ID comes out as 0 is not selected when
        // nothing was selected before.
        QListWidgetItem* current = self->friendList->currentItem();
        const bool hadCurrent = current != nullptr;
        const qint64 remembered = hadCurrent ? current->data(kRoleA).toLongLong() : 0;
        QListWidgetItem* keep = nullptr;
        {
            // The rows only move; the restored row's devices are asked for once below.
            const QSignalBlocker block(self->friendList);
            self->friendList->clear();
            self->friendDeviceList->clear();
            self->devicesFriendId = 0;
            // Makes any device reply still under way stale. Without it, a late answer could fill
            // the device list after the friend it belongs to has lost the selection.
            ++self->devicesRequestSeq;
            // Lists arrive wrapped in an object under "_array". If the key is missing, toArray()
            // gives an empty array, and the list ends up empty without an error.
            for (const QJsonValue& v : data.value(QStringLiteral("_array")).toArray()) {
                const QJsonObject record = v.toObject();
                auto* item = new QListWidgetItem(friendLabel(record));
                item->setToolTip(item->text());
                const qint64 id = JsonUtil::toWholeInt64(record.value(QStringLiteral("userId")));
                item->setData(kRoleA, id);
                item->setData(kRoleB, record);
                self->friendList->addItem(item);
                if (hadCurrent && id == remembered)
                    keep = item;
            }
            if (keep)
                self->friendList->setCurrentItem(keep);
        }
        // The signal was blocked while the row was restored, so the devices must be asked for by
        // hand. When the remembered friend is no longer in the list, the device list simply stays
        // empty.
        if (keep)
            self->loadFriendDevices();
        if (showCount)
            self->messageLabel->setText(QStringLiteral("好友 %1 人").arg(self->friendList->count()));
        // Sent after every successful load, also when showCount is false. A handler must not
        // answer it by reloading this dialog's friends, or the two would keep setting each other
        // off.
        emit self->friendsChanged();
    });
}

// Refills the requests without keeping the selection, so the user has to pick a row again after
// each reload.
void FriendsDialog::reloadIncoming()
{
    if (!api)
        return;
    QPointer<FriendsDialog> self(this);
    api->listIncomingFriends([self](bool ok, const QJsonObject& data, const QString& error) {
        if (!self)
            return;
        if (!ok) {
            self->messageLabel->setText(QStringLiteral("加载申请失败：") + error);
            return;
        }
        self->requestList->clear();
        for (const QJsonValue& v : data.value(QStringLiteral("_array")).toArray()) {
            const QJsonObject record = v.toObject();
            auto* item = new QListWidgetItem(friendLabel(record) + QStringLiteral("  申请加好友"));
            item->setToolTip(item->text());
            item->setData(kRoleA, JsonUtil::toWholeInt64(record.value(QStringLiteral("friendshipId"))));
            item->setData(kRoleB, record);
            self->requestList->addItem(item);
        }
        const int n = self->requestList->count();
        // The count sits in the tab title so that it shows from the other tabs: three requests
        // give "待确认 (3)", none gives the plain title.
        self->tabs->setTabText(1, n == 0 ? QStringLiteral("待确认") : QStringLiteral("待确认 (%1)").arg(n));
    });
}

void FriendsDialog::reloadTags()
{
    if (!api)
        return;
    QPointer<FriendsDialog> self(this);
    api->listFriendTags([self](bool ok, const QJsonObject& data, const QString& error) {
        if (!self)
            return;
        if (!ok) {
            self->messageLabel->setText(QStringLiteral("加载标签失败：") + error);
            return;
        }
        // The chips can be clicked long after this reply was handled, so the click handler tests
        // the guard again for itself.
        refillManageTagChips(self->tagHost, data.value(QStringLiteral("_array")).toArray(),
                             [self](qint64 id) {
                                 if (self)
                                     self->deleteTag(id);
                             });
    });
}

// Runs on each change of selection and after reloadFriends restores one. The list is emptied
// before the request goes out, so the previous friend's devices are never shown under the new one
// while the reply is awaited.
void FriendsDialog::loadFriendDevices()
{
    friendDeviceList->clear();
    // Taken even when no friend is selected, so that a pending reply is dropped then as well.
    // Example: friend X is asked for as 1, then Y as 2; X's late reply carries 1, does not match
    // the current 2, and is ignored, failure message included.
    const int seq = ++devicesRequestSeq;
    QListWidgetItem* item = friendList->currentItem();
    if (!item) {
        devicesFriendId = 0;
        return;
    }
    devicesFriendId = item->data(kRoleA).toLongLong();
    if (!api)
        return;
    const qint64 friendId = devicesFriendId;
    QPointer<FriendsDialog> self(this);
    api->listFriendDevices(friendId, [self, seq, friendId](bool ok, const QJsonObject& data,
                                                           const QString& error) {
        // Only the latest request for the friend still selected fills the list.
        if (!self || seq != self->devicesRequestSeq || friendId != self->devicesFriendId)
            return;
        if (!ok) {
            self->messageLabel->setText(QStringLiteral("加载终端失败：") + error);
            return;
        }
        self->friendDeviceList->clear();
        for (const QJsonValue& v : data.value(QStringLiteral("_array")).toArray()) {
            const QJsonObject d = v.toObject();
            const bool online = d.value(QStringLiteral("online")).toBool();
            const QString platform = d.value(QStringLiteral("platform")).toString();
            // All four texts go into one arg() call, which fills the places in a single pass. With
            // chained calls, a device name containing "%2" would be taken for a place to fill.
            auto* row = new QListWidgetItem(
                QStringLiteral("%1  [%2]  %3  %4")
                    .arg(d.value(QStringLiteral("deviceName")).toString(), P2pEngine::platformLabel(platform),
                         P2pEngine::holeCapabilityLabel(d.value(QStringLiteral("holeStatus")).toString()),
                         online ? QStringLiteral("在线") : QStringLiteral("离线")));
            row->setToolTip(row->text());
            row->setData(kRoleA, d.value(QStringLiteral("deviceId")).toString());
            row->setData(kRoleB, d.value(QStringLiteral("deviceName")).toString());
            row->setData(kRoleOnline, online);
            row->setData(kRolePlatform, platform);
            // Offline devices stay visible but cannot be picked with the mouse or keyboard.
            if (!online)
                row->setFlags(row->flags() & ~Qt::ItemIsEnabled);
            self->friendDeviceList->addItem(row);
        }
        if (self->friendDeviceList->count() == 0)
            self->messageLabel->setText(QStringLiteral("该好友暂无在线且对好友可见的终端"));
    });
}

// Hands the choice to the listener of connectFriendDevice and closes the dialog with the Accepted
// result; the connection itself is not made here.
void FriendsDialog::connectSelectedDevice()
{
    QListWidgetItem* row = friendDeviceList->currentItem();
    if (!row) {
        AppMessage::information(this, QStringLiteral("提示"), QStringLiteral("请选择要连接的终端"));
        return;
    }
    // Goes by the state stored when the list was loaded; the server is not asked again.
    if (!row->data(kRoleOnline).toBool()) {
        AppMessage::warning(this, QStringLiteral("提示"), QStringLiteral("该终端不在线"));
        return;
    }
    emit connectFriendDevice(row->data(kRoleA).toString(), row->data(kRoleB).toString(),
                             row->data(kRolePlatform).toString());
    accept();
}

// Reached from both the button and Return in the account field. The text stays in the field when
// the request fails, so it can be corrected and sent again.
void FriendsDialog::sendRequest()
{
    const QString account = accountEdit->text().trimmed();
    if (account.isEmpty()) {
        messageLabel->setText(QStringLiteral("请输入用户名或邮箱"));
        return;
    }
    if (!api)
        return;
    QPointer<FriendsDialog> self(this);
    // The account is captured by value, so the success message names what was sent even if the
    // field has been edited meanwhile.
    api->requestFriend(account, [self, account](bool ok, const QJsonObject&, const QString& error) {
        if (!self)
            return;
        if (!ok) {
            self->messageLabel->setText(requestErrorText(error));
            return;
        }
        self->accountEdit->clear();
        self->messageLabel->setText(QStringLiteral("已向 %1 发送好友申请，等待对方确认").arg(account));
        // false keeps the friend count from overwriting the message set just above.
        self->reloadFriends(false);
        self->reloadIncoming();
        self->reloadTags();
    });
}

void FriendsDialog::acceptSelected()
{
    confirmSelected(true);
}

void FriendsDialog::rejectSelected()
{
    confirmSelected(false);
}

// Serves both buttons. The parameter hides QDialog::accept() in this method and its callback, so
// the dialog could not be closed here by a plain accept().
void FriendsDialog::confirmSelected(bool accept)
{
    QListWidgetItem* row = requestList->currentItem();
    if (!row) {
        AppMessage::information(this, QStringLiteral("提示"), QStringLiteral("请先选择一条申请"));
        return;
    }
    if (!api)
        return;
    QPointer<FriendsDialog> self(this);
    api->confirmFriend(row->data(kRoleA).toLongLong(), accept,
                       [self, accept](bool ok, const QJsonObject&, const QString& error) {
                           if (!self)
                               return;
                           if (!ok) {
                               self->messageLabel->setText(
                                   (accept ? QStringLiteral("同意失败：") : QStringLiteral("拒绝失败：")) +
                                   error);
                               return;
                           }
                           self->messageLabel->setText(accept ? QStringLiteral("已添加为好友")
                                                              : QStringLiteral("已拒绝该申请"));
                           self->reloadFriends(false);
                           self->reloadIncoming();
                           self->reloadTags();
                           // Tells listeners of an accepted friend at once, without waiting for
                           // the reload; they hear it again when reloadFriends succeeds. After a
                           // rejection only the reload's signal is sent.
                           if (accept)
                               emit self->friendsChanged();
                       });
}

void FriendsDialog::editSelectedFriendRemark()
{
    QListWidgetItem* row = friendList->currentItem();
    if (!row) {
        AppMessage::information(this, QStringLiteral("提示"), QStringLiteral("请先选择好友"));
        return;
    }
    // The ID and the old remark are copied out before askRemark opens its dialog. A list reply
    // handled while that is open deletes the items, and row would then point to freed memory.
    const qint64 friendId = row->data(kRoleA).toLongLong();
    const QString current = row->data(kRoleB).toJsonObject().value(QStringLiteral("remark")).toString();
    QPointer<FriendsDialog> self(this);
    const std::optional<QString> remark = askRemark(this, current);
    // The order of the tests matters: askRemark gives nullopt when this dialog was destroyed
    // meanwhile, so api, a member, is read only while the dialog still exists.
    if (!remark || !api)
        return;
    api->updateFriendRemark(friendId, *remark, [self](bool ok, const QJsonObject&, const QString& error) {
        if (!self)
            return;
        if (!ok) {
            self->messageLabel->setText(QStringLiteral("保存备注失败：") + error);
            return;
        }
        self->messageLabel->setText(QStringLiteral("备注已更新"));
        // The row's label and stored record still hold the old remark; only a reload brings both
        // up to date.
        self->reloadFriends(false);
        emit self->friendsChanged();
    });
}

void FriendsDialog::editSelectedFriendTags()
{
    QListWidgetItem* row = friendList->currentItem();
    if (!row) {
        AppMessage::information(this, QStringLiteral("提示"), QStringLiteral("请先选择好友"));
        return;
    }
    const qint64 friendId = row->data(kRoleA).toLongLong();
    // The friend's present tag IDs, which the picker gets as its starting choice. As a set, an ID
    // listed twice counts once.
    QSet<qint64> initial;
    for (const QJsonValue& v : row->data(kRoleB).toJsonObject().value(QStringLiteral("tagIds")).toArray())
        initial.insert(JsonUtil::toWholeInt64(v));
    QPointer<FriendsDialog> self(this);
    QList<qint64> chosen;
    const bool confirmed = runTagPicker(this, api, initial, &chosen);
    // The picker can outlast the dialog, so this test must come before reloadTags or any member is
    // touched. The tags are then reloaded even when the choice was cancelled; only a confirmed
    // choice is sent to the server.
    if (!self)
        return;
    reloadTags();
    if (!confirmed || !api)
        return;
    api->assignFriendTags(friendId, chosen, [self](bool ok, const QJsonObject&, const QString& error) {
        if (!self)
            return;
        if (!ok) {
            self->messageLabel->setText(QStringLiteral("保存标签失败：") + error);
            return;
        }
        self->messageLabel->setText(QStringLiteral("标签已更新"));
        self->reloadFriends(false);
        self->reloadTags();
        emit self->friendsChanged();
    });
}

void FriendsDialog::deleteSelectedFriend()
{
    QListWidgetItem* row = friendList->currentItem();
    if (!row) {
        AppMessage::information(this, QStringLiteral("提示"), QStringLiteral("请先选择好友"));
        return;
    }
    // The ID and label are taken before the question is asked, as the row may be deleted by a
    // reload while it is open. The label is rebuilt from the stored record and so reads like the
    // row itself, tags included.
    const qint64 friendId = row->data(kRoleA).toLongLong();
    const QString label = friendLabel(row->data(kRoleB).toJsonObject());
    QPointer<FriendsDialog> self(this);
    const bool confirmed =
        AppMessage::question(this, QStringLiteral("删除好友"),
                             QStringLiteral("确定删除好友「%1」？若其终端已连接将同时断开。").arg(label));
    // self is tested first because api belongs to the dialog, which may have gone while the
    // question was open.
    if (!self || !confirmed || !api)
        return;
    api->deleteFriend(friendId, [self, friendId](bool ok, const QJsonObject&, const QString& error) {
        if (!self)
            return;
        if (!ok) {
            self->messageLabel->setText(QStringLiteral("删除失败：") + error);
            return;
        }
        self->messageLabel->setText(QStringLiteral("已删除好友"));
        // friendRemoved goes out before friendsChanged, so a listener can let go of that friend
        // before it refreshes its own view.
        emit self->friendRemoved(friendId);
        // A handler of the signal may destroy the dialog. The guard is therefore tested after each
        // emit, before the next use of self.
        if (!self)
            return;
        emit self->friendsChanged();
        if (!self)
            return;
        self->reloadFriends(false);
        self->reloadIncoming();
        self->reloadTags();
    });
}

// Reached from the button and from Return in the name field. The name is cleared only on success,
// so a refused one can be changed and tried again.
void FriendsDialog::createTag()
{
    const QString name = tagNameEdit->text().trimmed();
    if (name.isEmpty()) {
        messageLabel->setText(QStringLiteral("请输入标签名称"));
        return;
    }
    if (!api)
        return;
    QPointer<FriendsDialog> self(this);
    api->createFriendTag(name, [self](bool ok, const QJsonObject&, const QString& error) {
        if (!self)
            return;
        if (!ok) {
            self->messageLabel->setText(QStringLiteral("创建失败：") + error);
            return;
        }
        self->messageLabel->setText(QStringLiteral("标签已创建"));
        self->tagNameEdit->clear();
        self->reloadTags();
        emit self->friendsChanged();
    });
}

// Called by the tag chips with the ID of the one clicked; an ID below 1 is ignored without asking
// the user or the server.
void FriendsDialog::deleteTag(qint64 tagId)
{
    if (tagId < 1)
        return;
    QPointer<FriendsDialog> self(this);
    const bool confirmed = AppMessage::question(this, QStringLiteral("删除标签"),
                                                QStringLiteral("确定删除该标签？好友上的该标签会被移除。"));
    if (!self || !confirmed || !api)
        return;
    api->deleteFriendTag(tagId, [self](bool ok, const QJsonObject&, const QString& error) {
        if (!self)
            return;
        if (!ok) {
            self->messageLabel->setText(QStringLiteral("删除失败：") + error);
            return;
        }
        self->messageLabel->setText(QStringLiteral("标签已删除"));
        self->reloadTags();
        // Friend rows show tag names in their labels, so they have to be rebuilt as well or the
        // deleted tag would still appear there.
        self->reloadFriends(false);
        emit self->friendsChanged();
    });
}
