// Files in a conversation: offering a local file to the selected device, fetching a peer's
// file from the device that offered it into the download folder, holding fetches until that
// device's session can carry files, and showing the result in its row or recording it in
// the history of a conversation that is not open.

#include "p2p/P2pEngine.h"
#include "ui/chat/ChatMessageRow.h"
#include "ui/chat/ChatPanel.h"

#include "api/JsonUtil.h"
#include "app/DownloadFolder.h"
#include "ui/kit/AppMessage.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStorageInfo>
#include <QTimer>
#include <QUuid>

namespace {

// The pause between a failed fetch and asking again. With kMaxFetchRetries at 3, a file that keeps
// failing waits about three seconds in all, besides the time of the fetches themselves.
constexpr int kRetryDelayMs = 1000;

// Replaces one character with one underscore, so the length stays and no path separator is left:
// "a/b:c.txt" becomes "a_b_c.txt".
QString safeNamePart(QString s)
{
    for (const QChar c : {u'\\', u'/', u':', u'*', u'?', u'"', u'<', u'>', u'|'})
        s.replace(c, QLatin1Char('_'));
    return s;
}

// A pending fetch is kept as "<device>\n<target>"; false when either part is missing.
bool splitFetch(const QString& value, QString* device, QString* target)
{
    // Only the first newline separates, so the target keeps everything after it. An index of -1
    // means no separator, 0 an empty device, and a newline in the last place an empty target; in
    // these cases the outputs are left untouched.
    const qsizetype nl = value.indexOf(QLatin1Char('\n'));
    if (nl < 1 || nl + 1 >= value.size())
        return false;
    *device = value.left(nl);
    *target = value.mid(nl + 1);
    return true;
}

} // namespace

bool ChatPanel::isValidChatPath(const QString& chatPath)
{
    // Anchored at the very end: "$" would also match before a trailing line feed.
    static const QRegularExpression re(QRegularExpression::anchoredPattern(
        QStringLiteral("__chat__/[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")));
    return re.match(chatPath).hasMatch();
}

QString ChatPanel::chatTargetPath(const QString& dir, const QString& chatPath, const QString& name)
{
    // For a valid chat path the last section is the UUID, so the prefix is its first hex group.
    // "__chat__/0a1b2c3d-..." with the name "a:b.txt" gives "0a1b2c3d_a_b.txt" in dir. Files
    // offered under the same name thus get different targets as long as their UUIDs start
    // differently.
    const QString last = chatPath.section(QLatin1Char('/'), -1);
    const QString prefix = safeNamePart(last.left(8));
    QString safe = safeNamePart(name);
    // Names made of dots only would name the folder itself or its parent.
    if (safe.isEmpty() || QStringView(safe).trimmed().isEmpty() || safe == QLatin1String(".") ||
        safe == QLatin1String(".."))
        safe = QStringLiteral("file");
    return dir + QLatin1Char('/') + prefix + QLatin1Char('_') + safe;
}

QString ChatPanel::chatDownloadDir() const
{
    // Chat files land where every other download does.
    const QString dir = resolveDownloadDir(engine ? engine->downloadDir() : QString());
    // Created before it is returned, because fitsOnDisk queries the volume through this folder and
    // QStorageInfo is not valid for a path that does not exist; the space check would then be
    // skipped.
    QDir().mkpath(dir);
    return dir;
}

// --- offering ------------------------------------------------------------------------------

void ChatPanel::sendFile()
{
    offerPickedFile(QStringLiteral("选择要发送的文件"), QString());
}

void ChatPanel::sendImageOrMedia()
{
    offerPickedFile(
        QStringLiteral("选择图片或视频"),
        QStringLiteral(
            "媒体 (*.png *.jpg *.jpeg *.gif *.webp *.bmp *.mp4 *.mkv *.mov *.webm *.avi);;所有文件 (*.*)"));
}

// The session is checked before the dialog opens, so nobody picks a file that has nowhere to go.
// The dialog runs an event loop in which the selection can change, which is why offerChatFile
// looks at the device again.
void ChatPanel::offerPickedFile(const QString& caption, const QString& filter)
{
    if (currentDeviceId.isEmpty() || !engine || !engine->sessionReadyTo(currentDeviceId)) {
        AppMessage::warning(this, QStringLiteral("无法发送"), QStringLiteral("请先选择已打洞成功的好友终端"));
        return;
    }
    const QString path = filePicker ? filePicker(caption, filter)
                                    : QFileDialog::getOpenFileName(this, caption, QString(), filter);
    // An empty path means the dialog was cancelled, which needs no warning.
    if (path.isEmpty())
        return;
    if (!offerChatFile(path, QString(), -1))
        AppMessage::warning(this, QStringLiteral("发送失败"),
                            QStringLiteral("无法发送该文件（需 P2P 连接）"));
}

bool ChatPanel::offerChatFile(const QString& path, const QString& media, qint64 durationMs)
{
    // Made before the engine is called, so that the engine and the own record carry the same cid
    // and a later settlement finds this message.
    const QString cid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    QJsonObject meta;
    const bool ok = engine && !currentDeviceId.isEmpty() &&
                    engine->sendChatFileTo(currentDeviceId, path, &meta, cid, media, durationMs);
    // The engine may leave meta empty, and it stays empty when there is no engine or device. A
    // voice message then gets a record with its duration; whatever is still empty after that
    // becomes a plain file record, so the row always has something to show.
    if (meta.isEmpty() && media == QLatin1String("voice"))
        meta = voiceFallbackRecord(path, durationMs);
    if (meta.isEmpty())
        meta = QJsonObject{{QStringLiteral("kind"), QStringLiteral("file")},
                           {QStringLiteral("name"), QFileInfo(path).fileName()},
                           {QStringLiteral("localPath"), path}};
    // Inserted after the record is complete, so these three values replace any that the engine put
    // in under the same keys.
    meta.insert(QStringLiteral("cid"), cid);
    meta.insert(QStringLiteral("sendStatus"), ok ? QStringLiteral("pending") : QStringLiteral("failed"));
    meta.insert(QStringLiteral("sentAt"), QDateTime::currentMSecsSinceEpoch());
    // Runs for a refused offer too: the message then appears in the conversation as failed instead
    // of vanishing.
    onChatMessage(meta, true);
    return ok;
}

// --- fetching ------------------------------------------------------------------------------

bool ChatPanel::fitsOnDisk(const QString& chatPath, const QString& target)
{
    // A size that was never offered reads as -1 and passes, as there is nothing to compare.
    const qint64 size = chatDownloadSizes.value(chatPath, -1);
    if (size <= 0)
        return true;
    const QStorageInfo disk(QFileInfo(target).absolutePath());
    // A volume that cannot be queried does not block the fetch. An exact fit passes: 100 bytes
    // wanted with 100 available goes ahead, 101 does not.
    if (!disk.isValid() || disk.bytesAvailable() < 0 || size <= disk.bytesAvailable())
        return true;
    // Must be set before failChatDownload, which drops a parked entry only when the count is above
    // kMaxFetchRetries.
    fetchFailures.insert(chatPath, kMaxFetchRetries + 1); // asking again cannot help
    failChatDownload(
        chatPath,
        QStringLiteral("磁盘空间不足（需要 %1 字节，可用 %2 字节）").arg(size).arg(disk.bytesAvailable()));
    return false;
}

// Queueing, flushing and retrying all start a fetch here, so the free space is measured again at
// each attempt. Callers have already checked that engine is not null.
void ChatPanel::startChatDownload(const QString& chatPath, const QString& device, const QString& target)
{
    if (fitsOnDisk(chatPath, target))
        engine->downloadFileFrom(device, chatPath, target, false);
}

void ChatPanel::queueChatFileDownload(qint64 friendUserId, const QString& deviceId, const QString& chatPath,
                                      const QString& name, qint64 size)
{
    if (friendUserId < 1 || chatPath.isEmpty())
        return;
    // Only the offering device is asked, and only for a path its engine could have made: a
    // record without a sender device is kept but never fetched from whichever peer is there.
    if (!isValidChatPath(chatPath) || deviceId.isEmpty()) {
        chatDownloadFriends.insert(chatPath, friendUserId); // whose record keeps the reason
        fetchFailures.insert(chatPath, kMaxFetchRetries + 1);
        failChatDownload(chatPath, deviceId.isEmpty() ? QStringLiteral("发送终端未知")
                                                      : QStringLiteral("无效的文件消息"));
        return;
    }
    if (parkedChatDownloads.contains(chatPath) && friendUserId == currentFriendId) {
        openChatDownloads.insert(chatPath, parkedChatDownloads.take(chatPath));
        chatDownloadFriends.insert(chatPath, friendUserId);
        return;
    }
    if (openChatDownloads.contains(chatPath) || parkedChatDownloads.contains(chatPath))
        return;
    if (fetchFailures.value(chatPath) > kMaxFetchRetries) {
        // Given up in this run already (perhaps while the conversation was closed): the row
        // shows why instead of waiting for ever.
        chatDownloadFriends.insert(chatPath, friendUserId);
        failChatDownload(chatPath, fetchErrors.value(chatPath));
        return;
    }
    const QString target = chatTargetPath(chatDownloadDir(), chatPath, name);
    chatDownloadFriends.insert(chatPath, friendUserId);
    if (size > 0)
        chatDownloadSizes.insert(chatPath, size);
    const QString value = deviceId + QLatin1Char('\n') + target;
    if (friendUserId == currentFriendId)
        openChatDownloads.insert(chatPath, value);
    else
        parkedChatDownloads.insert(chatPath, value);
    if (!fitsOnDisk(chatPath, target))
        return;
    if (engine && engine->sessionReadyTo(deviceId))
        startChatDownload(chatPath, deviceId, target);
}

void ChatPanel::flushPendingChatDownloads()
{
    // A flush drops open entries that have no row, so it must not run while a replay is under way.
    if (replaying || !engine)
        return;
    // A copy of the keys, because the loop removes entries itself and a failed space check in
    // startChatDownload can remove more.
    const QStringList keys = parkedChatDownloads.keys() + openChatDownloads.keys();
    for (const QString& key : keys) {
        QString value;
        if (parkedChatDownloads.contains(key)) {
            value = parkedChatDownloads.value(key);
        } else if (rowsByChatPath.contains(key)) {
            value = openChatDownloads.value(key);
        } else {
            // An open fetch exists to fill a row, so without one it is dropped. Parked fetches
            // have no row by nature and are tested first; their result goes to the stored history.
            openChatDownloads.remove(key);
            continue;
        }
        QString device;
        QString target;
        // Every entry names its device; without one nothing is fetched.
        if (splitFetch(value, &device, &target) && engine->sessionReadyTo(device))
            startChatDownload(key, device, target);
    }
}

void ChatPanel::parkOpenChatDownloads()
{
    // A fetch of the conversation that closes now belongs to a closed conversation: it keeps
    // its retries and, once done, lands in that friend's history.
    for (auto it = openChatDownloads.cbegin(); it != openChatDownloads.cend(); ++it)
        parkedChatDownloads.insert(it.key(), it.value());
    openChatDownloads.clear();
}

void ChatPanel::forgetChatFetch(const QString& chatPath)
{
    rowsByChatPath.remove(chatPath);
    openChatDownloads.remove(chatPath);
    parkedChatDownloads.remove(chatPath);
    chatDownloadFriends.remove(chatPath);
    chatDownloadSizes.remove(chatPath);
}

void ChatPanel::showFileInRow(ChatMessageRow* row, const QString& path)
{
    const QFileInfo fi(path);
    switch (mediaKindFromName(fi.fileName(), row->record.value(QLatin1String("media")).toString())) {
    case Image:
        row->setImagePreview(path);
        break;
    case Video:
        row->setVideoPreview(path);
        break;
    case Voice:
        row->setVoiceCard(JsonUtil::toInt64(row->record.value(QLatin1String("durationMs"))), false);
        break;
    default:
        row->setFileCard(fi.fileName(), fi.size(), path);
        break;
    }
}

void ChatPanel::onDownloadFinished(const QString& rel, const QString& path, bool)
{
    if (!rel.startsWith(QLatin1String("__chat__/")))
        return;
    // A peer's file is data, never a program.
    QFile::setPermissions(path, QFile::permissions(path) & ~(QFileDevice::ExeOwner | QFileDevice::ExeUser |
                                                             QFileDevice::ExeGroup | QFileDevice::ExeOther));
    // The friend and the row are read before forgetChatFetch, which clears both maps. A path with
    // no recorded friend counts as belonging to the open conversation.
    const qint64 owner = chatDownloadFriends.value(rel, currentFriendId);
    ChatMessageRow* row = rowsByChatPath.value(rel, nullptr);
    forgetChatFetch(rel);
    // A file that arrived starts from zero failures if it is ever fetched again.
    fetchFailures.remove(rel);
    fetchErrors.remove(rel);
    // The row is used unless the file is known to belong to another friend than the open one:
    // owner 7 with friend 7 open updates the row, owner 7 with friend 9 open goes to the store
    // below.
    if (row && !(owner > 0 && currentFriendId >= 1 && owner != currentFriendId)) {
        row->setPaths(path, rel, true);
        // Removed before the history is saved, so an earlier failure is not kept beside the
        // received file.
        row->record.remove(QStringLiteral("error"));
        showFileInRow(row, path);
        persistCurrentHistory();
        scrollToBottom();
        return;
    }
    if (owner >= 1)
        store.setFileLocalPath(owner, rel, path);
}

void ChatPanel::failChatDownload(const QString& rel, const QString& error)
{
    fetchErrors.insert(rel, error);
    ChatMessageRow* row = rowsByChatPath.value(rel, nullptr);
    if (!row) {
        // A closed conversation: the next flush with a ready session asks again, until the
        // retries are spent; then the entry goes and the stored record keeps the error, as a
        // shown row's does, so that no later start asks for the file again.
        if (fetchFailures.value(rel) > kMaxFetchRetries) {
            const qint64 owner = chatDownloadFriends.value(rel, 0);
            parkedChatDownloads.remove(rel);
            chatDownloadFriends.remove(rel);
            chatDownloadSizes.remove(rel);
            if (owner >= 1)
                store.setFileError(owner, rel, error);
        }
        return;
    }
    rowsByChatPath.remove(rel);
    openChatDownloads.remove(rel);
    row->setStatusText(QStringLiteral("接收失败：%1").arg(error));
    row->record.insert(QStringLiteral("error"), error);
    persistCurrentHistory();
    scrollToBottom();
}

void ChatPanel::onDownloadFailed(const QString& rel, const QString& error)
{
    if (!rel.startsWith(QLatin1String("__chat__/")))
        return;
    const int failures = fetchFailures.value(rel) + 1;
    fetchFailures.insert(rel, failures);
    // Failures 1 to 3 each schedule another attempt; the fourth gives up.
    if (failures <= kMaxFetchRetries) {
        QString device;
        QString target;
        // The entry is in one of the two maps. If it is in neither, the split fails and the fetch
        // is given up at once, whatever the count.
        if (splitFetch(openChatDownloads.value(rel, parkedChatDownloads.value(rel)), &device, &target)) {
            QTimer::singleShot(kRetryDelayMs, this, [this, rel, device, target] {
                // Checked again when the timer fires, since the entry may have been dropped or its
                // row closed during the delay. If only the session is missing, the entry stays for
                // the next flush. The timer is bound to the panel and does not fire after its
                // destruction.
                const bool wanted = (openChatDownloads.contains(rel) && rowsByChatPath.contains(rel)) ||
                                    parkedChatDownloads.contains(rel);
                if (wanted && engine && engine->sessionReadyTo(device))
                    startChatDownload(rel, device, target);
            });
            return;
        }
    }
    // Set to 4 whichever way this point is reached, as a fetch without an entry can arrive here on
    // its first failure, and both failChatDownload and queueChatFileDownload recognise a given-up
    // file by a count above 3.
    fetchFailures.insert(rel, kMaxFetchRetries + 1);
    failChatDownload(rel, error);
}
