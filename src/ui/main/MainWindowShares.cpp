// Share browsing: the two share trees, their listings folder by folder, and which answer
// belongs where. Every listing is asked of one device for one tree; the answer is put into
// that tree only while the tree still shows that device (a tree emptied or given to another
// device meanwhile drops it), so a late or foreign listing never lands in whatever is shown
// now.

#include "ui/main/MainWindow.h"

#include "p2p/P2pEngine.h"
#include "ui/kit/AppMessage.h"
#include "ui/main/ShareText.h"

#include <QJsonObject>
#include <QSignalBlocker>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>

namespace {

// Listings asked for and never answered (a peer that went away) are forgotten beyond this.
constexpr int kMaxPendingListings = 256;

// Folds every value other than "friend" into "mine", so stored requests carry one of exactly two
// side names.
QString sideOf(const QString& side)
{
    return side == QLatin1String("friend") ? QStringLiteral("friend") : QStringLiteral("mine");
}

// The marker is read from the child's column 0. Listed rows leave that role unset there, so a
// folder holding a single real entry is not mistaken for an unlisted one.
bool isPlaceholderOnly(const QTreeWidgetItem* item)
{
    return item->childCount() == 1 &&
           item->child(0)->data(0, ShareRole::Value).toString() == QLatin1String(FriendRole::kPlaceholder);
}

} // namespace

QTreeWidget* MainWindow::shareTreeOf(const QString& side) const
{
    return side == QLatin1String("friend") ? friendShareTree : myShareTree;
}

MainWindow::ShareTreeState& MainWindow::shareState(const QString& side)
{
    return side == QLatin1String("friend") ? friendShareState : myShareState;
}

const MainWindow::ShareTreeState& MainWindow::shareState(const QString& side) const
{
    return side == QLatin1String("friend") ? friendShareState : myShareState;
}

// Empty after clearShareTree, until a root listing is noted for a device.
QString MainWindow::shareTreeDeviceId(const QString& side) const
{
    return shareState(sideOf(side)).deviceId;
}

// Raising the generation is what disowns the answers still under way: onShareListFrom accepts a
// request only while its generation equals the tree's. The kept paths go too, so a caller that
// wants them must copy them first.
void MainWindow::clearShareTree(const QString& side)
{
    ShareTreeState& state = shareState(side);
    ++state.generation;
    state.deviceId.clear();
    state.keepExpanded.clear();
    state.keepSelected.clear();
    QTreeWidget* tree = shareTreeOf(side);
    const QSignalBlocker block(tree);
    tree->clear();
}

void MainWindow::clearShareTrees()
{
    clearShareTree(QStringLiteral("mine"));
    clearShareTree(QStringLiteral("friend"));
}

// Records a listing about to be asked and prepares the tree for it: an empty path empties the tree
// and gives it to the device, a folder path leaves the rows alone. On false nothing was recorded
// and the request must not be sent.
bool MainWindow::noteShareRequest(const QString& side, const QString& deviceId, const QString& path)
{
    if (deviceId.isEmpty())
        return false;
    const QString s = sideOf(side);
    ShareTreeState& state = shareState(s);
    if (path.isEmpty()) {
        // A new root listing rebuilds the tree. For the same device, what was open and
        // selected is opened and selected again as the listings come back.
        QSet<QString> expanded;
        QSet<QString> selected;
        // Paths still waiting from an earlier refresh are merged with the rows open now. If "a" is
        // open again but "a/b" has not been listed yet, a second refresh keeps both.
        if (state.deviceId == deviceId) {
            expanded = state.keepExpanded;
            selected = state.keepSelected;
            for (QTreeWidgetItemIterator it(shareTreeOf(s)); *it; ++it) {
                const QString rel = (*it)->text(3);
                if (rel.isEmpty())
                    continue;
                if ((*it)->isExpanded())
                    expanded.insert(rel);
                if ((*it)->isSelected())
                    selected.insert(rel);
            }
        }
        // Clearing wipes the kept paths and the device, so they are set only afterwards. The
        // request appended below must also carry the generation as raised here.
        clearShareTree(s);
        state.keepExpanded = expanded;
        state.keepSelected = selected;
        state.deviceId = deviceId;
    } else if (state.deviceId != deviceId) {
        return false; // a folder of a tree that shows another device
    }
    // Stale entries go first: their tree has been emptied since they were asked.
    for (int i = int(shareRequests.size()) - 1; i >= 0; --i) {
        // Counting down keeps the indexes still to be visited valid after a removal. With the
        // generation raised from 4 to 5, that side's entries marked 4 go, while the other side's
        // are judged by their own tree.
        const ShareRequest& r = shareRequests.at(i);
        if (r.generation != shareState(r.side).generation)
            shareRequests.removeAt(i);
    }
    // Drops the oldest until at most 255 remain, so the append makes 256 at most. An answer to a
    // dropped request finds no match and is ignored.
    while (shareRequests.size() >= kMaxPendingListings)
        shareRequests.removeFirst();
    shareRequests.append(ShareRequest{s, deviceId, path, state.generation});
    return true;
}

void MainWindow::expectShareListing(const QString& side, const QString& deviceId)
{
    // For a root listing that is not sent from here: the tree is emptied and bound to the device
    // now, so that the answer will be accepted.
    noteShareRequest(side, deviceId, QString());
}

void MainWindow::requestShareListing(const QString& side, const QString& deviceId, const QString& path)
{
    // Noted before it is sent, so the entry exists however soon the answer comes. A refused
    // request leaves the active peer unchanged.
    if (!engine || !noteShareRequest(side, deviceId, path))
        return;
    // The list request names only a path, so the peer has to be chosen first.
    engine->setActivePeer(deviceId);
    engine->requestShareList(path);
}

void MainWindow::refreshShares()
{
    if (!engine)
        return;
    // Without a ready session but with some peer connected, the checks below still run, to give a
    // message that fits the selected device.
    const bool ready = engine->sessionReady();
    if (!ready && engine->connectedPeerIds().isEmpty()) {
        AppMessage::information(this, QStringLiteral("提示"), QStringLiteral("请先连接对端终端"));
        return;
    }
    const QString side = sideOf(shareSide);
    QString id = side == QLatin1String("friend") ? selectedFriendDeviceId() : selectedDeviceId();
    if (id.isEmpty()) {
        if (!ready) {
            AppMessage::information(this, QStringLiteral("提示"), QStringLiteral("请先连接对端终端"));
            return;
        }
        id = engine->connectedPeerId(); // nothing selected: the engine's current peer
    } else if (!engine->sessionReadyTo(id)) {
        AppMessage::information(this, QStringLiteral("提示"),
                                engine->isConnectedTo(id)
                                    ? QStringLiteral("当前连接不能浏览共享文件")
                                    : QStringLiteral("当前选中的终端未连接，请先连接该终端"));
        return;
    }
    if (id.isEmpty()) {
        clearShareTree(side);
        return;
    }
    requestShareListing(side, id, QString());
}

void MainWindow::onShareList(const QString& path, const QJsonArray& entries, const QString& error)
{
    // This answer names no device, so it is credited to the engine's current peer. Without an
    // engine the ID is empty and matches nothing, since noteShareRequest refuses empty IDs.
    onShareListFrom(engine ? engine->connectedPeerId() : QString(), path, entries, error);
}

void MainWindow::onShareListFrom(const QString& peerDeviceId, const QString& path, const QJsonArray& entries,
                                 const QString& error)
{
    // The oldest matching request wins. If both trees show the same device and both asked for the
    // same path, the first answer goes to the tree that asked first and the second to the other.
    int match = -1;
    for (int i = 0; i < shareRequests.size() && match < 0; ++i) {
        const ShareRequest& r = shareRequests.at(i);
        const ShareTreeState& state = shareState(r.side);
        if (r.deviceId == peerDeviceId && r.path == path && r.generation == state.generation &&
            state.deviceId == peerDeviceId)
            match = i;
    }
    if (match < 0)
        return; // nobody asked this device for this path, or the tree has moved on
    // Taken out before the error check, so a failed listing uses up its request as well.
    const ShareRequest request = shareRequests.takeAt(match);
    if (!error.isEmpty()) {
        setStatus(QStringLiteral("共享列表加载失败"));
        return;
    }
    QTreeWidget* tree = shareTreeOf(request.side);
    QTreeWidgetItem* parent = nullptr;
    if (!path.isEmpty()) {
        parent = findShareItem(tree, path);
        if (!parent)
            return; // the folder is no longer shown
    }
    fillShareTree(tree, path, entries);
    // Must follow the fill, as it walks the rows just added. A null parent means the top level.
    restoreShareRows(request.side, parent);
    setStatus(QStringLiteral("共享列表已更新"));
}

QTreeWidgetItem* MainWindow::findShareItem(QTreeWidget* tree, const QString& relPath) const
{
    for (QTreeWidgetItemIterator it(tree); *it; ++it) {
        if ((*it)->text(3) == relPath)
            return *it;
    }
    return nullptr;
}

QString MainWindow::shareEntryTypeLabel(const QString& type, const QString& name)
{
    return ShareText::typeLabel(type, name);
}

// An empty path replaces the whole tree. A folder's rows are appended to what it already holds,
// which is why the placeholder is taken out before a folder is asked for.
void MainWindow::fillShareTree(QTreeWidget* tree, const QString& path, const QJsonArray& entries)
{
    if (!tree)
        return;
    const QSignalBlocker block(tree);
    QTreeWidgetItem* parent = nullptr;
    if (path.isEmpty())
        tree->clear();
    else
        parent = findShareItem(tree, path);
    for (const QJsonValue& v : entries) {
        const QJsonObject e = v.toObject();
        const QString name = e.value(QStringLiteral("name")).toString();
        const QString type = e.value(QStringLiteral("type")).toString();
        const QString relPath = e.value(QStringLiteral("relPath")).toString();
        auto* item = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(tree);
        // Item views draw their text as it is: a name from a peer is never markup.
        item->setText(0, name);
        // Long names and paths are cut at the column's edge; the whole text is one hover away.
        item->setToolTip(0, name);
        item->setData(1, ShareRole::Value, type);
        // A nameless entry is labelled by its path instead.
        item->setText(1, shareEntryTypeLabel(type, name.isEmpty() ? relPath : name));
        qint64 bytes = 0;
        bool known = false;
        item->setText(2, ShareText::sizeText(e.value(QStringLiteral("size")), &bytes, &known));
        // Keeps a size of 0 distinct from an unknown one, which leaves the role unset.
        if (known)
            item->setData(2, ShareRole::Value, bytes);
        item->setText(3, relPath);
        item->setToolTip(3, relPath);
        if (ShareText::isDirectoryType(type)) {
            // Gives the folder a child, so it can be expanded before its contents are known;
            // expanding it triggers the listing.
            auto* placeholder = new QTreeWidgetItem(item);
            placeholder->setText(0, QStringLiteral("…"));
            placeholder->setData(0, ShareRole::Value, QLatin1String(FriendRole::kPlaceholder));
        }
    }
}

// Handles one level per listing. With "a" and "a/b" kept, the root listing reopens "a" and asks
// for it; that answer brings the row "a/b", which is reopened in turn. Paths whose rows have not
// appeared stay in the sets.
void MainWindow::restoreShareRows(const QString& side, QTreeWidgetItem* parent)
{
    ShareTreeState& state = shareState(side);
    if (state.keepExpanded.isEmpty() && state.keepSelected.isEmpty())
        return;
    QTreeWidget* tree = shareTreeOf(side);
    const int count = parent ? parent->childCount() : tree->topLevelItemCount();
    QList<QTreeWidgetItem*> reopen;
    {
        // Blocked signals keep setExpanded from announcing the expansion, so the placeholder is
        // removed by hand here and the listing asked for once, below.
        const QSignalBlocker block(tree);
        for (int i = 0; i < count; ++i) {
            QTreeWidgetItem* item = parent ? parent->child(i) : tree->topLevelItem(i);
            const QString rel = item->text(3);
            if (rel.isEmpty())
                continue;
            // remove() is true only if the path was waiting, so each kept path is applied once and
            // a later listing does not override the user's own changes.
            if (state.keepSelected.remove(rel))
                item->setSelected(true);
            if (state.keepExpanded.remove(rel) && isPlaceholderOnly(item)) {
                delete item->takeChild(0);
                item->setExpanded(true);
                reopen.append(item);
            }
        }
    }
    // These paths are never empty, so noteShareRequest takes its folder branch and does not clear
    // the tree that owns the collected rows.
    for (QTreeWidgetItem* item : reopen)
        requestShareListing(side, state.deviceId, item->text(3));
}

void MainWindow::onShareItemExpanded(const QString& side, QTreeWidgetItem* item)
{
    // A folder already listed, or one whose listing is under way, has no lone placeholder and is
    // not asked for again.
    if (!item || !isPlaceholderOnly(item))
        return;
    // takeChild hands over ownership, hence the delete.
    delete item->takeChild(0);
    // The side last expanded becomes the one refreshShares reloads.
    shareSide = sideOf(side);
    QString device = shareState(shareSide).deviceId;
    if (device.isEmpty() && engine)
        device = engine->connectedPeerId();
    requestShareListing(shareSide, device, item->text(3));
}

// Returns pairs of relative path and name, in that order. Directories are left out by raw type or
// by label, and rows without a path, such as placeholders, are skipped.
QList<QPair<QString, QString>> MainWindow::selectedShareFiles() const
{
    QList<QPair<QString, QString>> files;
    const QTreeWidget* tree = activeShareTree();
    if (!tree)
        return files;
    for (QTreeWidgetItem* item : tree->selectedItems()) {
        if (ShareText::isDirectoryType(item->data(1, ShareRole::Value).toString()) ||
            item->text(1) == QStringLiteral("目录"))
            continue;
        const QString relPath = item->text(3);
        if (relPath.isEmpty())
            continue;
        // A name of blanks only trims to empty and is replaced by the path's last segment.
        QString name = item->text(0).trimmed();
        if (name.isEmpty())
            name = ShareText::lastSegment(relPath);
        files.append(qMakePair(relPath, name));
    }
    return files;
}
