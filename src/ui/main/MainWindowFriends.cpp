// The friends page: the friend tree with its device rows, marks and unread dots, the
// friend actions and the friends manager, the pending-request count and its notice, the
// tab counts, the chat notices, and what selecting and connecting in the tree do.
//
// Every rebuild or re-sort of the tree runs with the tree's signals blocked and puts the
// expansion and the selection back, so a row that only moved never looks like a new
// selection (which would open or mark another friend's conversation). Answers are matched
// to the tree they were asked for by a generation and to their row by its pointer, checked
// against the rows the tree still holds.

#include "ui/main/MainWindow.h"

#include "api/ApiClient.h"
#include "api/JsonUtil.h"
#include "p2p/P2pEngine.h"
#include "ui/chat/ChatPanel.h"
#include "ui/dialogs/FriendsDialog.h"
#include "ui/dialogs/TagUi.h"
#include "ui/kit/AppMessage.h"
#include "ui/kit/AppNotifier.h"
#include "ui/kit/AvatarLoader.h"

#include <QIcon>
#include <QInputDialog>
#include <QJsonValue>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QSet>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QTreeWidget>

#include <algorithm>
#include <typeinfo>
#include <vector>

namespace {

// Builds the friend tree from server answers, keeps its device rows, connection texts and unread
// marks current, and turns a selection into a chat and share context. refreshFriendsTree asks for
// the list, applyFriendList replaces the rows and reopens those that were open, and
// onFriendItemExpanded trades a placeholder for the rows that onFriendDevicesReply makes. API
// answers are dropped once accountGeneration has changed, and those for a single row also once
// friendTreeGeneration has. friendDeviceToReselect carries a selected device across a rebuild
// until its row exists again.
constexpr int kNoticeLogSize = 50;
constexpr int kAvatarSide = 24;

// Tree rows whose column-0 roles start from values the row works out itself instead of
// storing them: the tree is rebuilt whole on every friend-list answer, and six stored
// roles on a thousand rows and their placeholders were most of that rebuild. A role written
// later is kept as any QTreeWidgetItem keeps it, so reading and writing rows works as
// before.
class DerivedRolesItem : public QTreeWidgetItem
{
public:
    // Only the pointer is kept, so kind must outlive the item; the subclasses pass FriendRole
    // constants.
    explicit DerivedRolesItem(const char* kind, QTreeWidgetItem* parent = nullptr)
        : QTreeWidgetItem(parent), kind(kind)
    {
    }

    // The tree's own rows, told apart from plain items without a role lookup.
    static const DerivedRolesItem* of(const QTreeWidgetItem* item);

    // The row's kind while nothing has written another.
    const char* derivedKind() const { return written(FriendRole::Kind) ? nullptr : kind; }

    // derived is asked only for column 0 and only while the role's bit is clear. Other columns,
    // written roles and roles the row does not know come from the base item's storage.
    QVariant data(int column, int role) const override
    {
        QVariant v;
        if (column == 0 && !written(role) && derived(role, &v))
            return v;
        return QTreeWidgetItem::data(column, role);
    }

    void setData(int column, int role, const QVariant& value) override
    {
        QVariant v;
        if (column == 0 && !written(role) && derived(role, &v)) {
            // Writing the value the row already works out stores nothing and signals nothing. On a
            // row built with unread false, writing false ends here, while writing true goes on to
            // be stored.
            if (v == value)
                return;
            // The bit is set before the base stores the value and signals the change, so a view
            // that reads the row back at that moment gets the new value and not the derived one.
            writtenRoles |= bit(role);
        }
        QTreeWidgetItem::setData(column, role, value);
    }

protected:
    // The value of a role the row has not been given, when the row knows one.
    virtual bool derived(int role, QVariant* out) const = 0;

private:
    // The display and edit roles are one value, as QTreeWidgetItem keeps them.
    static quint32 bit(int role)
    {
        if (role == Qt::DisplayRole || role == Qt::EditRole)
            return 1u;
        // User role n takes bit n + 1, as bit 0 is the text: UserRole + 0 gives 2u << 0 = 2, and
        // UserRole + 30 gives 2u << 30, the top bit of 32. Other roles give 0, so derived must not
        // answer for them: a write to such a role could not be remembered.
        const int n = role - Qt::UserRole;
        return n >= 0 && n < 31 ? 2u << n : 0u;
    }
    bool written(int role) const { return (writtenRoles & bit(role)) != 0; }

    const char* const kind;
    quint32 writtenRoles = 0;
};

// A friend row. Its text and title are the friend's label, made from the record the first
// time something asks: the view asks only for the rows it shows.
class FriendRowItem final : public DerivedRolesItem
{
public:
    FriendRowItem(qint64 userId, const QJsonObject& record, bool unread)
        : DerivedRolesItem(FriendRole::kFriend), userId(userId), record(record), unread(unread)
    {
    }

protected:
    bool derived(int role, QVariant* out) const override
    {
        switch (role) {
        case Qt::DisplayRole:
        case Qt::EditRole:
        case FriendRole::Title:
            // The label is made once per row and kept. The two fields are mutable because data()
            // is const.
            if (!titled) {
                title = MainWindow::friendTitle(record);
                titled = true;
            }
            *out = title;
            return true;
        case FriendRole::Kind:
            // One string shared by the friend rows, so answering for the kind does not build a new
            // one each time.
            static const QString kind = QLatin1String(FriendRole::kFriend);
            *out = kind;
            return true;
        case FriendRole::UserId:
            *out = userId;
            return true;
        case FriendRole::Record:
            *out = record;
            return true;
        case FriendRole::Unread:
            *out = unread;
            return true;
        default:
            return false;
        }
    }

private:
    const qint64 userId;
    const QJsonObject record;
    // The mark as it was when the row was built. A later change goes through setUnread, whose
    // write replaces this value for readers.
    const bool unread;
    mutable QString title;
    mutable bool titled = false;
};

// The child that gives an unopened friend row its arrow until its devices are loaded.
class PlaceholderItem final : public DerivedRolesItem
{
public:
    // Passing the parent to the base constructor attaches the item as its child, so the caller
    // needs no pointer to it.
    explicit PlaceholderItem(QTreeWidgetItem* parent) : DerivedRolesItem(FriendRole::kPlaceholder, parent) {}

protected:
    bool derived(int role, QVariant* out) const override
    {
        static const QString loading = QStringLiteral("加载中…");
        switch (role) {
        case Qt::DisplayRole:
        case Qt::EditRole:
            *out = loading;
            return true;
        case FriendRole::Kind:
            static const QString kind = QLatin1String(FriendRole::kPlaceholder);
            *out = kind;
            return true;
        default:
            return false;
        }
    }
};

const DerivedRolesItem* DerivedRolesItem::of(const QTreeWidgetItem* item)
{
    // The exact type is compared, so a further subclass has to be added here or its rows are
    // handled as plain items. item must not be null, since it is dereferenced.
    const std::type_info& t = typeid(*item);
    return t == typeid(FriendRowItem) || t == typeid(PlaceholderItem)
               ? static_cast<const DerivedRolesItem*>(item)
               : nullptr;
}

// Rows whose kind is still derived are compared by their char pointer text, without making a
// QVariant or QString. Null gives false, so callers pass currentItem() and parent() without
// testing them.
bool isKind(const QTreeWidgetItem* item, const char* kind)
{
    if (!item)
        return false;
    if (const DerivedRolesItem* own = DerivedRolesItem::of(item)) {
        // derivedKind is null once a Kind has been written to the row; the stored role then
        // decides below.
        if (const char* k = own->derivedKind())
            return qstrcmp(k, kind) == 0;
    }
    return item->data(0, FriendRole::Kind).toString() == QLatin1String(kind);
}

// Whether top-level row i is open, asked by its position: an item asked for itself finds
// its position by a search, which over every row of a long tree adds up to a quadratic walk.
bool topLevelExpanded(const QTreeWidget* tree, int i)
{
    return tree->isExpanded(tree->model()->index(i, 0));
}

// Meant for friend rows: a row that has no UserId gives 0, and device rows keep their friend's id
// under OwnerUserId.
qint64 rowUserId(const QTreeWidgetItem* row)
{
    return row->data(0, FriendRole::UserId).toLongLong();
}

// The friend row a row belongs to (itself for a friend row), or null.
QTreeWidgetItem* friendRowOf(QTreeWidgetItem* item)
{
    if (isKind(item, FriendRole::kFriend))
        return item;
    if (item && isKind(item->parent(), FriendRole::kFriend))
        return item->parent();
    return nullptr;
}

// Writes the mark only when it changes: every write on a row in the tree is a model change
// the view has to process.
void setUnread(QTreeWidgetItem* row, bool unread)
{
    const QVariant now = row->data(0, FriendRole::Unread);
    // An invalid value means the role was not set yet, as on a new device row. It is then written
    // even when unread is false, so that later calls have a value to compare with.
    if (!now.isValid() || now.toBool() != unread)
        row->setData(0, FriendRole::Unread, unread);
}

// Keeps the order of the array and drops ids below 1. A record without a tagIds array gives an
// empty list.
QList<qint64> friendTagIds(const QJsonObject& record)
{
    QList<qint64> tags;
    for (const QJsonValue& t : record.value(QLatin1String("tagIds")).toArray()) {
        const qint64 id = JsonUtil::toWholeInt64(t);
        if (id >= 1)
            tags.append(id);
    }
    return tags;
}

} // namespace

// --- titles and texts ----------------------------------------------------------------------

QString MainWindow::friendTitle(const QJsonObject& record)
{
    return FriendsDialog::friendLabel(record);
}

QString MainWindow::friendRequestErrorText(const QString& error)
{
    return FriendsDialog::requestErrorText(error);
}

// --- loading the friend list ---------------------------------------------------------------

void MainWindow::refreshFriendsTree()
{
    if (api) {
        // Only the newest request counts: with 4 and 5 both under way, answer 4 is dropped
        // whenever it arrives, because friendsRequestSeq is already 5.
        const int seq = ++friendsRequestSeq;
        const int generation = accountGeneration;
        QPointer<MainWindow> self(this);
        api->listFriends([self, seq, generation](bool ok, const QJsonObject& data, const QString&) {
            if (!self || generation != self->accountGeneration || seq != self->friendsRequestSeq)
                return;
            self->applyFriendList(ok, data.value(QStringLiteral("_array")).toArray());
        });
    }
    // The count is refreshed silently here; a reload of the list raises no notice.
    requestIncomingCount(false);
}

void MainWindow::applyFriendList(bool ok, const QJsonArray& friends)
{
    if (!ok) {
        // The waiting text belongs to the reload that just failed and must not turn up after a
        // later one.
        statusAfterFriendList.clear();
        setStatus(QStringLiteral("加载好友失败"));
        return;
    }
    // One pass reads what the rebuild needs of each record; the rest of a row is worked out
    // when it is asked for.
    struct Entry
    {
        qint64 key = 0;
        qint64 userId = 0;
        QJsonObject record;
        QString avatar;
    };
    std::vector<Entry> entries;
    entries.reserve(size_t(friends.size()));
    QList<qint64> ids;
    ids.reserve(friends.size());
    QHash<qint64, QList<qint64>> tagIndex;
    if (engine)
        tagIndex.reserve(friends.size());
    for (const QJsonValue& v : friends) {
        Entry e;
        e.record = v.toObject();
        e.userId = JsonUtil::toWholeInt64(e.record.value(QLatin1String("userId")));
        e.avatar = e.record.value(QLatin1String("avatarUrl")).toString();
        // The tag index is only made for an engine to take.
        if (engine && e.userId >= 1)
            tagIndex.insert(e.userId, friendTagIds(e.record));
        // Filled in the same order as entries, because the sort keys come back matched by
        // position.
        ids.append(e.userId);
        entries.push_back(std::move(e));
    }
    if (engine)
        engine->setFriendTagIndex(tagIndex);

    // What to put back: the selected friend (and its selected device), and every friend
    // that was open.
    QTreeWidgetItem* current = friendTree->currentItem();
    qint64 rememberedFriend = selectedFriendUserId();
    const QString rememberedDevice = selectedFriendDeviceId();
    // This and the two values above have to be read before clear() deletes the rows they come
    // from.
    QSet<qint64> expanded;
    for (int i = 0; i < friendTree->topLevelItemCount(); ++i) {
        if (topLevelExpanded(friendTree, i))
            expanded.insert(rowUserId(friendTree->topLevelItem(i)));
    }
    // A friend chosen in the friends dialog wins over the present selection, and only once. Its
    // device was put into friendDeviceToReselect by the dialog's handler, so nothing is recorded
    // for it here.
    if (friendToSelect > 0) {
        rememberedFriend = friendToSelect;
        friendToSelect = 0;
    } else if (rememberedFriend > 0 && !rememberedDevice.isEmpty()) {
        // The new tree starts without device rows, so the device waits here until
        // onFriendDevicesReply has made its row.
        friendDeviceToReselect.insert(rememberedFriend, rememberedDevice);
    }
    // current itself dangles after clear(); only this flag is used from then on.
    const bool hadSelection = current != nullptr;

    // Sort keys are read once per friend, never inside the comparison.
    const QList<qint64> keys = chatLastIncomingAll(ids);
    // value() gives 0 past the end, so a key list that is too short sorts the remaining friends as
    // if nothing had come from them.
    for (size_t i = 0; i < entries.size(); ++i)
        entries[i].key = keys.value(qsizetype(i));
    // Highest key first. The stable sort keeps the server's order among equal keys: 5, 0, 9, 0
    // becomes 9, 5, 0, 0, with the two zeros in the order they came.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.key > b.key; });

    const QSet<qint64> unreadFriends = chatPanel ? chatPanel->unreadMarks().friends : QSet<qint64>();
    const QString baseUrl = api ? api->baseUrl() : QString();
    // Advanced before the old rows are deleted, so that device answers and avatars still under way
    // for them are refused and their row pointers are not followed.
    const int generation = ++friendTreeGeneration;
    QTreeWidgetItem* keep = nullptr;
    QList<QTreeWidgetItem*> toOpen;
    {
        const QSignalBlocker block(friendTree);
        friendTree->clear();
        QList<QTreeWidgetItem*> rows;
        rows.reserve(int(entries.size()));
        for (const Entry& e : entries) {
            const qint64 userId = e.userId;
            // Marked before the row joins the tree, where each write is a model change.
            auto* row = new FriendRowItem(userId, e.record, userId >= 1 && unreadFriends.contains(userId));
            // One placeholder child is the state onFriendItemExpanded looks for before it asks for
            // devices.
            new PlaceholderItem(row);
            rows.append(row);
            // The kept friend is left out of toOpen here and put in front of it below, so it is
            // opened once.
            if (rememberedFriend != 0 && userId == rememberedFriend)
                keep = row;
            else if (userId > 0 && expanded.contains(userId))
                toOpen.append(row);
        }
        // Adding the rows together gives the model one insertion to process instead of one for
        // each friend.
        friendTree->addTopLevelItems(rows);
        for (int i = 0; i < rows.size(); ++i) {
            QTreeWidgetItem* row = rows.at(i);
            const QString& avatar = entries[size_t(i)].avatar;
            if (avatar.isEmpty())
                continue;
            QPointer<MainWindow> self(this);
            AvatarLoader::Options o;
            o.size = QSize(kAvatarSide, kAvatarSide);
            // The callback holds a plain row pointer that may outlive its row. The generation is
            // compared first, then the pointer is looked up among the top-level items, and only a
            // row still found there is touched.
            AvatarLoader::load(
                avatar, baseUrl, friendTree,
                [self, row, generation](const QPixmap& pm) {
                    if (!self || pm.isNull() || generation != self->friendTreeGeneration ||
                        self->friendTree->indexOfTopLevelItem(row) < 0)
                        return;
                    row->setIcon(0, QIcon(pm));
                },
                o);
        }
        if (keep) {
            friendTree->setCurrentItem(keep);
            // The kept friend is opened even if it was closed before: its devices have to load
            // before a remembered one can be selected.
            toOpen.prepend(keep);
        }
        // Opened rows load their devices anew, as a user's expansion would.
        for (QTreeWidgetItem* row : toOpen) {
            row->setExpanded(true);
            // With the tree's signals blocked, setExpanded reports nothing, so the handler is
            // called by hand.
            onFriendItemExpanded(row);
        }
    }
    // Only the entry of the friend that is selected again survives: with entries for 7 and 9 and
    // friend 7 kept, 9 is erased. When no row was kept, the map ends up empty.
    for (auto it = friendDeviceToReselect.begin(); it != friendDeviceToReselect.end();) {
        if (!keep || it.key() != rememberedFriend)
            it = friendDeviceToReselect.erase(it);
        else
            ++it;
    }
    applyChatInboxMarks();
    setStatus(statusAfterFriendList.isEmpty()
                  ? QStringLiteral("好友 %1 人").arg(friendTree->topLevelItemCount())
                  : statusAfterFriendList);
    // The text is shown for one reload; the next one goes back to the friend count.
    statusAfterFriendList.clear();
    // Only a selection that is gone is a change the page has to follow.
    if (hadSelection && !keep)
        onFriendTreeSelectionChanged();
}

// --- device rows ---------------------------------------------------------------------------

void MainWindow::onFriendItemExpanded(QTreeWidgetItem* item)
{
    // A single placeholder means the devices were not asked for yet. While loading the row has no
    // child, and afterwards it has other ones, so closing and opening it again sends no second
    // request.
    if (!isKind(item, FriendRole::kFriend) || item->childCount() != 1 ||
        !isKind(item->child(0), FriendRole::kPlaceholder))
        return;
    {
        const QSignalBlocker block(friendTree);
        // takeChild hands the item over to the caller, so it has to be deleted here.
        delete item->takeChild(0);
    }
    loadDevicesUnderFriend(item);
}

void MainWindow::loadDevicesUnderFriend(QTreeWidgetItem* friendRow)
{
    if (!friendRow || !api)
        return;
    const qint64 userId = rowUserId(friendRow);
    // Two guards for two events: this one for a rebuild of the tree, the next for an account
    // change. A re-sort changes neither and reuses the same items, so an answer still reaches its
    // row after rows have moved.
    const int generation = friendTreeGeneration;
    const int account = accountGeneration;
    QPointer<MainWindow> self(this);
    api->listFriendDevices(
        userId, [self, friendRow, generation, account](bool ok, const QJsonObject& data, const QString&) {
            // friendRow may already be deleted at this point, so it is only compared as a pointer
            // until these tests have passed.
            if (!self || account != self->accountGeneration || generation != self->friendTreeGeneration ||
                self->friendTree->indexOfTopLevelItem(friendRow) < 0)
                return;
            self->onFriendDevicesReply(friendRow, ok, data.value(QStringLiteral("_array")).toArray());
        });
}

void MainWindow::onFriendDevicesReply(QTreeWidgetItem* friendRow, bool ok, const QJsonArray& devices)
{
    const qint64 userId = rowUserId(friendRow);
    const QString title = friendRow->data(0, FriendRole::Title).toString();
    const QString ownId = api ? api->deviceId() : QString();
    // take() removes the entry, so the device is put back at most once, and a failed answer uses
    // it up as well.
    const QString reselect = friendDeviceToReselect.take(userId);
    {
        const QSignalBlocker block(friendTree);
        // takeChildren gives up ownership, so the old children are deleted here, whether or not
        // the answer succeeded.
        qDeleteAll(friendRow->takeChildren());
        if (!ok) {
            // This row gets no Kind, so no isKind test takes it for a device; selectedFriendUserId
            // reaches the friend through its parent.
            auto* failed = new QTreeWidgetItem(friendRow);
            failed->setText(0, QStringLiteral("加载失败"));
            failed->setFlags(failed->flags() & ~Qt::ItemIsEnabled);
        } else {
            for (const QJsonValue& v : devices) {
                const QJsonObject d = v.toObject();
                const QString id = d.value(QStringLiteral("deviceId")).toString();
                // A device without an id and this device itself get no row.
                if (id.isEmpty() || id == ownId)
                    continue;
                auto* row = new QTreeWidgetItem(friendRow);
                // Device rows are plain items that store their roles. They have no text yet:
                // updateFriendTreeMarks composes it from these values.
                row->setData(0, FriendRole::Kind, QLatin1String(FriendRole::kDevice));
                row->setData(0, FriendRole::DeviceId, id);
                row->setData(0, FriendRole::DeviceOnline, d.value(QStringLiteral("online")).toBool());
                row->setData(0, FriendRole::DeviceName, d.value(QStringLiteral("deviceName")).toString());
                row->setData(0, FriendRole::OwnerTitle, title);
                row->setData(0, FriendRole::Platform, d.value(QStringLiteral("platform")).toString());
                row->setData(0, FriendRole::OwnerUserId, userId);
                row->setData(0, FriendRole::Hole, d.value(QStringLiteral("holeStatus")).toString());
            }
            // Counts the rows made, not the devices received: an answer that holds only this
            // device shows the empty row too.
            if (friendRow->childCount() == 0) {
                auto* empty = new QTreeWidgetItem(friendRow);
                empty->setText(0, QStringLiteral("暂无可见终端"));
                empty->setData(0, FriendRole::Kind, QLatin1String(FriendRole::kEmpty));
                empty->setFlags(empty->flags() & ~Qt::ItemIsEnabled);
            }
        }
    }
    if (!ok) {
        // A rebuild put the friend row where its device row was, and the chat still sends to
        // that device until it is selected again, which it now never is: the chat follows
        // what the tree shows.
        syncChatSessionForFriendSelection();
        return;
    }
    // Has to run before the reselection below, since it disables the rows of offline devices and
    // the reselection accepts only an enabled row.
    updateFriendTreeMarks();
    reconcileConnectedPeerPresence();
    // The device that was selected before the tree was rebuilt is selected again, as long
    // as its friend still is.
    if (!reselect.isEmpty() && friendTree->currentItem() == friendRow) {
        for (int i = 0; i < friendRow->childCount(); ++i) {
            QTreeWidgetItem* child = friendRow->child(i);
            if (isKind(child, FriendRole::kDevice) &&
                child->data(0, FriendRole::DeviceId).toString() == reselect &&
                (child->flags() & Qt::ItemIsEnabled)) {
                // What the blocked signal would have brought about is done by the two sync calls
                // that follow.
                const QSignalBlocker block(friendTree);
                friendTree->setCurrentItem(child);
                break;
            }
        }
        // Shares are listed again only when the friend side is showing, the session is ready and
        // the tree does not hold this device's listing already.
        if (shareSide == QLatin1String("friend") && selectedFriendDeviceId() == reselect && engine &&
            engine->sessionReadyTo(reselect) && shareTreeDeviceId(QStringLiteral("friend")) != reselect)
            syncSharePaneForSelection();
    }
    syncChatSessionForFriendSelection();
}

void MainWindow::updateFriendTreeMarks()
{
    for (int i = 0; i < friendTree->topLevelItemCount(); ++i) {
        QTreeWidgetItem* f = friendTree->topLevelItem(i);
        for (int c = 0; c < f->childCount(); ++c) {
            QTreeWidgetItem* d = f->child(c);
            if (!isKind(d, FriendRole::kDevice))
                continue;
            const QString id = d->data(0, FriendRole::DeviceId).toString();
            const bool online = d->data(0, FriendRole::DeviceOnline).toBool();
            QString state;
            // Tested before isConnectedTo, so a device that passes both reads "已连接" and not "中转".
            // The online role matters for the text only when there is no connection.
            if (engine && engine->sessionReadyTo(id))
                state = QStringLiteral("已连接");
            else if (engine && engine->isConnectedTo(id))
                state = QStringLiteral("中转");
            else
                state = online ? QStringLiteral("在线") : QStringLiteral("离线");
            // The arg call with four values replaces the markers in one step, so a device name
            // that itself contains %2 stays as it is.
            d->setText(0, QStringLiteral("%1 · %2 · %3 · %4")
                              .arg(d->data(0, FriendRole::DeviceName).toString(),
                                   P2pEngine::platformLabel(d->data(0, FriendRole::Platform).toString()),
                                   P2pEngine::holeCapabilityLabel(d->data(0, FriendRole::Hole).toString()),
                                   state));
            // The flags follow the online role and not the connection text composed above.
            if (online)
                d->setFlags(d->flags() | Qt::ItemIsSelectable | Qt::ItemIsEnabled);
            else
                d->setFlags(d->flags() & ~Qt::ItemIsEnabled);
        }
    }
    // Device rows made since the last pass have no Unread value yet and get it here.
    applyChatInboxMarks();
}

void MainWindow::applyChatInboxMarks()
{
    if (!friendTree || !hasChatPanel())
        return;
    // The inbox is read once for the whole tree, not once per row.
    const ChatPanel::UnreadMarks marks = chatPanel->unreadMarks();
    const QSet<qint64>& friendSet = marks.friends;
    const QSet<QString>& unreadDevices = marks.devices;
    for (int i = 0; i < friendTree->topLevelItemCount(); ++i) {
        QTreeWidgetItem* f = friendTree->topLevelItem(i);
        if (!isKind(f, FriendRole::kFriend))
            continue;
        const qint64 id = rowUserId(f);
        // A row whose id is below 1 is shown as read, whatever the inbox holds.
        setUnread(f, id >= 1 && friendSet.contains(id));
        for (int c = 0; c < f->childCount(); ++c) {
            QTreeWidgetItem* d = f->child(c);
            if (!isKind(d, FriendRole::kDevice))
                continue;
            const QString device = d->data(0, FriendRole::DeviceId).toString();
            setUnread(d, !device.isEmpty() && unreadDevices.contains(device));
        }
    }
    // Asked for once after the walk, whether or not a mark has changed.
    friendTree->viewport()->update();
}

void MainWindow::sortFriendTreeByInbox()
{
    if (!friendTree)
        return;
    const int n = friendTree->topLevelItemCount();
    struct Entry
    {
        qint64 key = 0;
        QTreeWidgetItem* row = nullptr;
        bool expanded = false;
    };
    std::vector<Entry> entries;
    entries.reserve(size_t(n));
    QList<qint64> ids;
    // Ids are collected in row order, because keys are matched back to the rows by index.
    for (int i = 0; i < n; ++i)
        ids.append(rowUserId(friendTree->topLevelItem(i)));
    const QList<qint64> keys = chatLastIncomingAll(ids);
    for (int i = 0; i < n; ++i) {
        QTreeWidgetItem* row = friendTree->topLevelItem(i);
        // The expansion is read while the row is still in the tree; taking it out loses it.
        entries.push_back({keys.value(i), row, topLevelExpanded(friendTree, i)});
    }
    // entries keeps the present order, so the sorted copy can be compared with it.
    std::vector<Entry> sorted = entries;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Entry& a, const Entry& b) { return a.key > b.key; });
    // Only a real move goes further: keys 9, 5, 0 leave the tree untouched, while 5, 9, 0 rebuild
    // the order.
    bool moved = false;
    for (size_t i = 0; i < sorted.size() && !moved; ++i)
        moved = sorted[i].row != entries[i].row;
    if (!moved)
        return;

    // This may be a device row. Children travel with their friend row, so the pointer stays valid
    // while the rows are out of the tree.
    QTreeWidgetItem* current = friendTree->currentItem();
    QList<QTreeWidgetItem*> selected = friendTree->selectedItems();
    const QSignalBlocker block(friendTree);
    // Taken from the end, so that no removal shifts the index of a row still to come. Between here
    // and addTopLevelItems the tree does not own the rows.
    for (int i = n - 1; i >= 0; --i)
        friendTree->takeTopLevelItem(i);
    QList<QTreeWidgetItem*> rows;
    rows.reserve(n);
    for (const Entry& e : sorted)
        rows.append(e.row);
    friendTree->addTopLevelItems(rows);
    for (const Entry& e : sorted) {
        if (e.expanded)
            e.row->setExpanded(true);
    }
    if (current)
        friendTree->setCurrentItem(current);
    // Restored after the current item, because setCurrentItem can change the selection itself.
    for (QTreeWidgetItem* s : selected)
        s->setSelected(true);
}

// --- selection queries ---------------------------------------------------------------------

qint64 MainWindow::selectedFriendUserId() const
{
    QTreeWidgetItem* item = friendTree->currentItem();
    if (!item)
        return 0;
    if (isKind(item, FriendRole::kFriend))
        return rowUserId(item);
    if (isKind(item, FriendRole::kDevice))
        return item->data(0, FriendRole::OwnerUserId).toLongLong();
    // Covers the placeholder, "加载失败" and "暂无可见终端" rows, which hold no user id of their own.
    if (isKind(item->parent(), FriendRole::kFriend))
        return rowUserId(item->parent());
    return 0;
}

QString MainWindow::selectedFriendDeviceId() const
{
    QTreeWidgetItem* item = friendTree->currentItem();
    // An empty answer means that a friend row, a filler row or nothing is selected; callers use it
    // to tell a device selection apart.
    if (!isKind(item, FriendRole::kDevice))
        return {};
    return item->data(0, FriendRole::DeviceId).toString();
}

QString MainWindow::selectedFriendTitle() const
{
    QTreeWidgetItem* item = friendTree->currentItem();
    if (isKind(item, FriendRole::kDevice)) {
        const QString owner = item->data(0, FriendRole::OwnerTitle).toString();
        const QString name = item->data(0, FriendRole::DeviceName).toString();
        // For a device the friend comes first: owner "abc" and name "pc" give "abc · pc".
        return owner.isEmpty() ? name : QStringLiteral("%1 · %2").arg(owner, name);
    }
    if (isKind(item, FriendRole::kFriend))
        return item->data(0, FriendRole::Title).toString();
    return {};
}

QJsonObject MainWindow::selectedFriendRecord() const
{
    // A device row answers with its friend row's record, as it carries none itself. The record is
    // the one from the last applied friend list.
    QTreeWidgetItem* row = friendRowOf(friendTree->currentItem());
    if (!row)
        return {};
    return row->data(0, FriendRole::Record).toJsonObject();
}

// --- selection, chat binding and connecting ------------------------------------------------

void MainWindow::bindFriendChat(const QString& deviceId, const QString& platform, const QString& title,
                                bool showShareTab)
{
    if (!hasChatPanel())
        return;
    // Both are needed to bind the chat: an id to send to and a platform that can chat.
    if (!deviceId.isEmpty() && P2pEngine::supportsChat(platform)) {
        chatSetNote(QString());
        chatSetSessionActive(deviceId, title);
        return;
    }
    chatSetNote(QStringLiteral("服务端终端不能聊天，请选择 desktop 或 mobile"));
    // The device id is passed empty, so the panel is not bound to a device that cannot chat; the
    // title still names it.
    chatSetSessionActive(QString(), title);
    // The callers that start a connection pass true. Merely selecting a device passes false and
    // leaves the user on the current tab.
    if (showShareTab && friendContentTabs && !deviceId.isEmpty())
        friendContentTabs->setCurrentIndex(1);
}

void MainWindow::onFriendTreeSelectionChanged()
{
    updateFriendTreeMarks();
    QTreeWidgetItem* item = friendTree->currentItem();
    if (!item)
        return;
    // The user chose something: a device still waiting to be selected again is forgotten.
    friendDeviceToReselect.clear();
    if (isKind(item, FriendRole::kFriend)) {
        const qint64 friendId = rowUserId(item);
        const QString title = item->data(0, FriendRole::Title).toString();
        if (hasChatPanel()) {
            chatSetFriendContext(friendId, title);
            chatSetNote(QString());
            // The device id is empty because a friend row names no single device.
            chatSetSessionActive(QString(), title);
            acknowledgeOpenChat(friendId);
        }
        // The friend can be recognised by user id before its device rows are loaded. The side then
        // switches, but the loop finds no row and the active peer stays as it is.
        if (isLiveSessionWithFriend(friendId, item) && engine) {
            shareSide = QStringLiteral("friend");
            for (int i = 0; i < item->childCount(); ++i) {
                QTreeWidgetItem* child = item->child(i);
                const QString id = child->data(0, FriendRole::DeviceId).toString();
                if (isKind(child, FriendRole::kDevice) && engine->isConnectedTo(id)) {
                    engine->setActivePeer(id);
                    break;
                }
            }
        }
        updateRelayNotes();
        return;
    }
    if (isKind(item, FriendRole::kDevice)) {
        const QString deviceId = item->data(0, FriendRole::DeviceId).toString();
        const QString title = selectedFriendTitle();
        const qint64 owner = item->data(0, FriendRole::OwnerUserId).toLongLong();
        if (hasChatPanel()) {
            if (owner >= 1) {
                chatSetFriendContext(owner, title);
                acknowledgeOpenChat(owner);
            }
            bindFriendChat(deviceId, item->data(0, FriendRole::Platform).toString(), title, false);
        }
        // Only a connected device moves the share view; choosing another one leaves shareSide and
        // the tree alone.
        if (engine && engine->isConnectedTo(deviceId)) {
            shareSide = QStringLiteral("friend");
            engine->setActivePeer(deviceId);
            // Needs shareSide set beforehand, since it reads that to decide which selection to
            // follow.
            syncSharePaneForSelection();
        }
        updateRelayNotes();
    }
}

void MainWindow::syncChatSessionForFriendSelection()
{
    // Repeats the chat half of onFriendTreeSelectionChanged for a selection put back with signals
    // blocked. The active peer, the share side and friendDeviceToReselect are left as they are.
    if (!hasChatPanel() || !friendTree)
        return;
    QTreeWidgetItem* current = friendTree->currentItem();
    if (!current)
        return;
    const bool deviceRow = isKind(current, FriendRole::kDevice);
    QTreeWidgetItem* row = deviceRow ? current->parent() : current;
    // A filler row under a friend ends here, since it is neither a device nor a friend.
    if (!row || !isKind(row, FriendRole::kFriend))
        return;
    const qint64 friendId = rowUserId(row);
    QString title = selectedFriendTitle();
    // A title can come out empty when the device row has neither an owner title nor a name; the
    // friend's own title then stands in.
    if (title.isEmpty())
        title = row->data(0, FriendRole::Title).toString();
    chatSetFriendContext(friendId, title);
    if (deviceRow) {
        bindFriendChat(current->data(0, FriendRole::DeviceId).toString(),
                       current->data(0, FriendRole::Platform).toString(), title, false);
    } else {
        chatSetNote(QString());
        chatSetSessionActive(QString(), title);
    }
    acknowledgeOpenChat(friendId);
}

bool MainWindow::isLiveSessionWithFriend(qint64 friendUserId, QTreeWidgetItem* friendRow) const
{
    if (!engine)
        return false;
    const QStringList connected = engine->connectedPeerIds();
    if (connected.isEmpty())
        return false;
    // The short way, through the user of the active peer. It also demands cryptoOk, which the
    // search by device row further down does not.
    const qint64 peerUser = engine->connectedPeerUserId();
    if (peerUser >= 1 && friendUserId >= 1 && peerUser == friendUserId && engine->cryptoOk())
        return true;
    // Accepts a null row and then finds nothing.
    auto hasDevice = [](QTreeWidgetItem* row, const QString& id) {
        for (int i = 0; row && i < row->childCount(); ++i) {
            QTreeWidgetItem* c = row->child(i);
            if (isKind(c, FriendRole::kDevice) && c->data(0, FriendRole::DeviceId).toString() == id)
                return true;
        }
        return false;
    };
    for (const QString& id : connected) {
        if (id.isEmpty())
            continue;
        // The row handed in is tried before the walk over the tree, which also serves calls that
        // pass no row.
        if (friendRow && hasDevice(friendRow, id))
            return true;
        for (int i = 0; i < friendTree->topLevelItemCount(); ++i) {
            QTreeWidgetItem* top = friendTree->topLevelItem(i);
            // With a friendUserId below 1, a connected device under any friend counts.
            if ((friendUserId < 1 || rowUserId(top) == friendUserId) && hasDevice(top, id))
                return true;
        }
    }
    return false;
}

void MainWindow::connectFriendDevice()
{
    QTreeWidgetItem* item = friendTree->currentItem();
    if (!isKind(item, FriendRole::kDevice)) {
        AppMessage::information(this, QStringLiteral("提示"), QStringLiteral("请选择好友下的在线终端"));
        return;
    }
    if (!item->data(0, FriendRole::DeviceOnline).toBool()) {
        AppMessage::warning(this, QStringLiteral("提示"), QStringLiteral("该终端不在线"));
        return;
    }
    const QString deviceId = item->data(0, FriendRole::DeviceId).toString();
    const QString platform = item->data(0, FriendRole::Platform).toString();
    // Set only after both checks, so a refused request leaves the shown side unchanged.
    shareSide = QStringLiteral("friend");
    const QString title = selectedFriendTitle();
    if (engine && engine->sessionReadyTo(deviceId)) {
        engine->setActivePeer(deviceId);
        // The engine lists a live session's roots itself; the answer is for this tree.
        expectShareListing(QStringLiteral("friend"), deviceId);
    } else {
        clearShareTree(QStringLiteral("friend"));
        // The own-devices tree keeps its listing as long as an active peer with a ready session
        // remains.
        if (!(engine && engine->sessionReady() && !engine->connectedPeerId().isEmpty()))
            clearShareTree(QStringLiteral("mine"));
    }
    // Chat and status are set before connectDevice, so a signal raised during that call finds them
    // in place and its own status is not overwritten.
    bindFriendChat(deviceId, platform, title, true);
    setStatus(P2pEngine::supportsChat(platform) ? QStringLiteral("正在连接好友终端…")
                                                : QStringLiteral("正在连接服务端（仅共享）…"));
    if (engine)
        engine->connectDevice(deviceId);
}

void MainWindow::onFriendTreeDoubleClicked(QTreeWidgetItem* item, int)
{
    if (!item)
        return;
    if (isKind(item, FriendRole::kFriend))
        item->setExpanded(!item->isExpanded());
    else if (isKind(item, FriendRole::kDevice))
        connectFriendDevice();
}

void MainWindow::onManagerConnectRequest(const QString& deviceId, const QString& deviceName,
                                         const QString& platform)
{
    // Works from its arguments alone: the tree may not hold this device yet, so nothing is read
    // from the selection.
    shareSide = QStringLiteral("friend");
    mainTabs->setCurrentIndex(1);
    clearShareTree(QStringLiteral("friend"));
    bindFriendChat(deviceId, platform, deviceName, true);
    setStatus(P2pEngine::supportsChat(platform)
                  ? QStringLiteral("正在连接好友终端 %1…").arg(deviceName)
                  : QStringLiteral("正在连接服务端 %1（仅共享）…").arg(deviceName));
    if (engine)
        engine->connectDevice(deviceId);
}

// --- friend actions ------------------------------------------------------------------------

void MainWindow::openAddFriend()
{
    QPointer<MainWindow> self(this);
    bool ok = false;
    const QString account =
        QInputDialog::getText(this, QStringLiteral("添加好友"), QStringLiteral("用户名、邮箱或手机号："),
                              QLineEdit::Normal, QString(), &ok)
            .trimmed();
    // self is tested first, because api is a member and the window may have gone while the input
    // dialog was open.
    if (!self || !ok || account.isEmpty() || !api)
        return;
    const int generation = accountGeneration;
    api->requestFriend(
        account, [self, generation, account](bool ok, const QJsonObject&, const QString& error) {
            if (!self || generation != self->accountGeneration)
                return;
            if (!ok) {
                AppMessage::warning(self, QStringLiteral("添加失败"), friendRequestErrorText(error));
                return;
            }
            AppMessage::information(self, QStringLiteral("已发送"),
                                    QStringLiteral("已向 %1 发送好友申请").arg(account));
            // The message box can hold here for a while, so the window is tested a second time.
            if (self)
                self->refreshFriendsTree();
        });
}

void MainWindow::editSelectedFriendRemark()
{
    // Read before the dialog opens, so the change goes to this friend even if the tree is rebuilt
    // in the meantime.
    const qint64 friendId = selectedFriendUserId();
    if (friendId < 1) {
        AppMessage::information(this, QStringLiteral("提示"), QStringLiteral("请先选择好友"));
        return;
    }
    const QString current = selectedFriendRecord().value(QStringLiteral("remark")).toString();
    const std::optional<QString> remark = FriendsDialog::askRemark(this, current);
    // No value ends the action, while an empty string is passed on as the new remark.
    if (!remark || !api)
        return;
    api->updateFriendRemark(friendId, *remark, friendChangeAnswer(QStringLiteral("备注已更新")));
}

std::function<void(bool, const QJsonObject&, const QString&)>
MainWindow::friendChangeAnswer(const QString& doneText)
{
    // Serves the remark and the tag edits. The window pointer and the account number are captured
    // when the request is made, so an answer for an earlier account changes nothing.
    QPointer<MainWindow> self(this);
    const int generation = accountGeneration;
    return [self, generation, doneText](bool ok, const QJsonObject&, const QString& error) {
        if (!self || generation != self->accountGeneration)
            return;
        if (!ok) {
            AppMessage::warning(self, QStringLiteral("保存失败"), error);
            return;
        }
        // The reload it asks for would replace the outcome at once; it shows it again.
        self->refreshFriendsTree();
        self->setStatus(doneText);
        self->statusAfterFriendList = doneText;
    };
}

void MainWindow::editSelectedFriendTags()
{
    const qint64 friendId = selectedFriendUserId();
    if (friendId < 1) {
        AppMessage::information(this, QStringLiteral("提示"), QStringLiteral("请先选择好友"));
        return;
    }
    QSet<qint64> initial;
    for (const QJsonValue& v : selectedFriendRecord().value(QStringLiteral("tagIds")).toArray())
        initial.insert(JsonUtil::toWholeInt64(v));
    QPointer<MainWindow> self(this);
    QList<qint64> chosen;
    // chosen is filled by the picker and used only after a confirmation; the friend id was read
    // before it opened.
    const bool confirmed = runTagPicker(this, api, initial, &chosen);
    if (!self || !confirmed || !api)
        return;
    api->assignFriendTags(friendId, chosen, friendChangeAnswer(QStringLiteral("标签已更新")));
}

void MainWindow::deleteSelectedFriend()
{
    const qint64 friendId = selectedFriendUserId();
    if (friendId < 1) {
        AppMessage::information(this, QStringLiteral("提示"), QStringLiteral("请先选择好友"));
        return;
    }
    QPointer<MainWindow> self(this);
    const bool confirmed = AppMessage::question(
        this, QStringLiteral("删除好友"),
        QStringLiteral("确定删除好友「%1」？若其终端已连接将同时断开。").arg(selectedFriendTitle()));
    if (!self || !confirmed || !api)
        return;
    const int generation = accountGeneration;
    api->deleteFriend(
        friendId, [self, generation, friendId](bool ok, const QJsonObject&, const QString& error) {
            if (!self || generation != self->accountGeneration)
                return;
            if (!ok) {
                AppMessage::warning(self, QStringLiteral("删除失败"), error);
                return;
            }
            // Comes before the message box, so the connections are closed without waiting for the
            // user to dismiss it.
            self->onFriendRemoved(friendId);
            AppMessage::information(self, QStringLiteral("已删除"), QStringLiteral("好友已删除"));
        });
}

void MainWindow::onFriendRemoved(qint64 friendUserId)
{
    if (friendUserId >= 1 && engine) {
        bool closed = false;
        const QString active = engine->connectedPeerId();
        // The active peer is matched by user id, because its device may have no row when the
        // friend was not opened.
        if (engine->connectedPeerUserId() == friendUserId && !active.isEmpty()) {
            engine->disconnectPeer(active);
            closed = true;
        }
        // Further connections to the same friend are found through the device rows, so this has to
        // run before the reload replaces them.
        for (int i = 0; i < friendTree->topLevelItemCount(); ++i) {
            QTreeWidgetItem* row = friendTree->topLevelItem(i);
            if (rowUserId(row) != friendUserId)
                continue;
            for (int c = 0; c < row->childCount(); ++c) {
                QTreeWidgetItem* d = row->child(c);
                const QString id = d->data(0, FriendRole::DeviceId).toString();
                if (isKind(d, FriendRole::kDevice) && engine->isConnectedTo(id)) {
                    engine->disconnectPeer(id);
                    closed = true;
                }
            }
        }
        if (closed) {
            clearShareTree(QStringLiteral("friend"));
            setStatus(QStringLiteral("已删除好友并断开连接"));
            // Set a second time for the reload at the end, whose answer would otherwise put the
            // friend count in its place.
            statusAfterFriendList = QStringLiteral("已删除好友并断开连接");
        }
    }
    friendDeviceToReselect.remove(friendUserId);
    // An id of 0 leaves the panel without a friend, whichever one was open.
    if (hasChatPanel())
        chatSetFriendContext(0, QString());
    refreshFriendsTree();
}

void MainWindow::openFriendManager()
{
    runFriendsDialog(false);
}

void MainWindow::openIncomingFriends()
{
    runFriendsDialog(true);
}

void MainWindow::runFriendsDialog(bool incomingTab)
{
    if (!api)
        return;
    QPointer<MainWindow> self(this);
    FriendsDialog dialog(api, this);
    // The dialog is the sender in the connections below, so they end with it and the lambda cannot
    // use d afterwards.
    FriendsDialog* d = &dialog;
    // A logout closes the dialog, but its loop runs on until control returns to it, and an
    // answer handled meanwhile still signals: nothing of it may act for the next account.
    const int generation = accountGeneration;
    connect(
        &dialog, &FriendsDialog::connectFriendDevice, this,
        [this, d, generation](const QString& deviceId, const QString& deviceName, const QString& platform) {
            if (generation != accountGeneration)
                return;
            // The tree follows once the dialog has closed and the friends are reloaded.
            const qint64 owner = d->devicesFriendUserId();
            if (owner > 0) {
                // Both values wait for the next friend list: this one makes applyFriendList select
                // and open the friend, and the entry below selects the device once its row is
                // loaded.
                friendToSelect = owner;
                friendDeviceToReselect.clear();
                friendDeviceToReselect.insert(owner, deviceId);
            }
            onManagerConnectRequest(deviceId, deviceName, platform);
        });
    connect(&dialog, &FriendsDialog::friendRemoved, this, [this, generation](qint64 friendUserId) {
        if (generation == accountGeneration)
            onFriendRemoved(friendUserId);
    });
    connect(&dialog, &FriendsDialog::friendsChanged, this, [this, generation] {
        if (generation == accountGeneration)
            refreshFriendsTree();
    });
    if (incomingTab)
        dialog.focusIncomingTab();
    dialog.exec();
    // A logout closes the dialog; the next account loads its own friends.
    if (!self || generation != accountGeneration)
        return;
    // Runs even when the dialog reported no change, because a friend chosen for connecting is
    // selected only by a reload.
    refreshFriendsTree();
    if (incomingTab)
        requestIncomingCount(true);
}

// --- pending requests and counts -----------------------------------------------------------

void MainWindow::pollIncomingFriends()
{
    // A poll may raise a notice, unlike the request made along with a reload of the list.
    requestIncomingCount(true);
}

void MainWindow::requestIncomingCount(bool notify)
{
    if (!api)
        return;
    const int seq = ++incomingRequestSeq;
    const int generation = accountGeneration;
    QPointer<MainWindow> self(this);
    api->listIncomingFriends(
        [self, seq, generation, notify](bool ok, const QJsonObject& data, const QString&) {
            // Counts are applied in the order they were asked for; an older answer that comes
            // late would otherwise undo a newer one (and raise a notice twice).
            if (!ok || !self || generation != self->accountGeneration || seq <= self->incomingAppliedSeq)
                return;
            // With 3 applied, answer 2 is dropped but 4 is taken even while 5 is under way; the
            // friend list, by contrast, accepts only its newest request. A failed answer leaves
            // this number and the count alone.
            self->incomingAppliedSeq = seq;
            self->applyIncomingCount(int(data.value(QStringLiteral("_array")).toArray().size()), notify);
        });
}

void MainWindow::applyIncomingCount(int count, bool notify)
{
    const int c = count < 0 ? 0 : count;
    incomingButton->setText(count >= 1 ? QStringLiteral("待确认 (%1)").arg(c) : QStringLiteral("待确认"));
    if (notifier) {
        // The first answer only sets the base for comparison. After that, going from 2 to 5
        // reports 3 new requests, and going from 5 to 2 reports nothing.
        if (incomingCountKnown && notify && c > lastIncomingCount)
            raiseNotice(QStringLiteral("好友申请"),
                        QStringLiteral("收到 %1 条新的好友申请").arg(c - lastIncomingCount));
        notifier->setFriendRequestCount(c);
    }
    incomingCountKnown = true;
    // Recorded for silent requests too, so the next notice counts only what came after them.
    lastIncomingCount = c;
    updateNotificationLabels();
}

void MainWindow::raiseNotice(const QString& title, const QString& text)
{
    noticeLog.append(title + QLatin1Char('|') + text);
    // The oldest entries go first: the 51st notice pushes out the first. The log is kept even when
    // there is no notifier.
    while (noticeLog.size() > kNoticeLogSize)
        noticeLog.removeFirst();
    if (notifier)
        notifier->notifyNew(title, text);
}

void MainWindow::updateNotificationLabels()
{
    if (!mainTabs)
        return;
    const int r = notifier ? notifier->friendRequestCount() : 0;
    const int u = notifier ? notifier->chatUnreadCount() : 0;
    // With 2 requests and 3 unread messages the main tab reads "好友 (5)" and the chat tab "聊天 (3)".
    // At 0 the number is left out.
    mainTabs->setTabText(1, r + u > 0 ? QStringLiteral("好友 (%1)").arg(r + u) : QStringLiteral("好友"));
    if (!friendContentTabs)
        return;
    friendContentTabs->setTabText(0, u > 0 ? QStringLiteral("聊天 (%1)").arg(u) : QStringLiteral("聊天"));
}

// --- the open conversation -----------------------------------------------------------------

void MainWindow::acknowledgeOpenChat(qint64 friendUserId)
{
    if (!hasChatPanel() || friendUserId < 1)
        return;
    chatMarkFriendRead(friendUserId);
    // Has to follow the marking above, because it copies the panel's new state to the rows and the
    // loop below decides by those rows.
    applyChatInboxMarks();
    for (int i = 0; i < friendTree->topLevelItemCount(); ++i) {
        // The notifier holds one total and no count per friend, so a single friend still unread
        // keeps the whole number.
        if (friendTree->topLevelItem(i)->data(0, FriendRole::Unread).toBool()) {
            updateNotificationLabels();
            return;
        }
    }
    if (notifier)
        notifier->clearChatUnread();
    updateNotificationLabels();
}

void MainWindow::maybeClearChatUnread()
{
    // Without an open friend the id is 0, which acknowledgeOpenChat turns away.
    if (isChatViewActive() && hasChatPanel())
        acknowledgeOpenChat(openChatFriend());
}

// --- the conversation view -----------------------------------------------------------------

bool MainWindow::hasChatPanel() const
{
    return chatPanel != nullptr;
}

QList<qint64> MainWindow::chatLastIncomingAll(const QList<qint64>& friendUserIds) const
{
    // Without a panel each id gets the key 0, so the stable sorts leave the friends in the order
    // they had.
    return chatPanel ? chatPanel->lastIncomingAtAll(friendUserIds) : QList<qint64>(friendUserIds.size(), 0);
}

void MainWindow::chatMarkFriendRead(qint64 friendUserId)
{
    if (chatPanel)
        chatPanel->markFriendRead(friendUserId);
}

void MainWindow::chatSetFriendContext(qint64 friendUserId, const QString& title)
{
    // Kept in the window as well, also while there is no panel to receive it.
    chatFriendUserId = friendUserId;
    if (chatPanel)
        chatPanel->setFriendContext(friendUserId, title);
}

void MainWindow::chatSetNote(const QString& note)
{
    if (chatPanel)
        chatPanel->setChatNote(note);
}

void MainWindow::chatSetSessionActive(const QString& deviceId, const QString& title)
{
    // Always "not active": the panel derives its send state from the engine.
    if (chatPanel)
        chatPanel->setSessionActive(false, deviceId, title);
}
