// Rows of the conversation view: building them from records, multi-select by long press,
// deleting selected messages (and the files this chat fetched for them).

#include "p2p/P2pEngine.h"
#include "platform/DesktopOpen.h"
#include "ui/chat/ChatMessageRow.h"
#include "ui/chat/ChatPanel.h"
#include "ui/chat/VoiceHold.h"
#include "ui/kit/AppMessage.h"

#include <QFile>
#include <QFileInfo>
#include <QPushButton>
#include <QSet>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// At most one layout pass of the rows per this time while rows keep coming.
constexpr qint64 kRowLayoutGapMs = 100;

} // namespace

ChatPanel::MediaKind ChatPanel::mediaKindFromName(const QString& name, const QString& media)
{
    if (media == QLatin1String("image"))
        return Image;
    if (media == QLatin1String("video"))
        return Video;
    if (media == QLatin1String("voice"))
        return Voice;
    if (media == QLatin1String("file"))
        return File;
    static const QSet<QString> imageExts = {QStringLiteral("png"),  QStringLiteral("jpg"),
                                            QStringLiteral("jpeg"), QStringLiteral("gif"),
                                            QStringLiteral("webp"), QStringLiteral("bmp")};
    static const QSet<QString> videoExts = {
        QStringLiteral("mp4"), QStringLiteral("mkv"), QStringLiteral("mov"), QStringLiteral("webm"),
        QStringLiteral("avi"), QStringLiteral("m4v"), QStringLiteral("wmv"), QStringLiteral("flv")};
    const int dot = int(name.lastIndexOf(QLatin1Char('.')));
    const QString suffix = dot < 0 ? QString() : name.mid(dot + 1).toLower();
    if (imageExts.contains(suffix))
        return Image;
    if (videoExts.contains(suffix))
        return Video;
    return File;
}

ChatMessageRow* ChatPanel::appendMessageRow(MediaKind kind, const QString& text, bool self,
                                            const QString& meta, const QString& localPath,
                                            const QString& chatPath, const QString& name, bool receiving,
                                            qint64 durationMs)
{
    const auto rowKind = (kind >= Image && kind <= Voice) ? ChatMessageRow::Kind(kind) : ChatMessageRow::Text;
    auto* row = new ChatMessageRow(rowKind, self, meta);
    row->localPath = localPath;
    row->chatPath = chatPath;
    row->receiving = receiving;
    const bool present = !localPath.isEmpty() && QFileInfo(localPath).isFile();
    switch (rowKind) {
    case ChatMessageRow::Text:
        row->setText(text);
        break;
    case ChatMessageRow::Image:
        if (present)
            row->setImagePreview(localPath);
        else
            row->setStatusText(QStringLiteral("图片接收中… %1").arg(name));
        break;
    case ChatMessageRow::Video:
        if (present)
            row->setVideoPreview(localPath);
        else
            row->setStatusText(QStringLiteral("视频接收中… %1").arg(name));
        break;
    case ChatMessageRow::Voice:
        row->setVoiceCard(durationMs, false);
        if (!present)
            row->setStatusText(QStringLiteral("语音接收中…"));
        break;
    case ChatMessageRow::File:
        if (present) {
            const QFileInfo fi(localPath);
            row->setFileCard(name.isEmpty() ? fi.fileName() : name, fi.size(), localPath);
        } else {
            row->setStatusText(QStringLiteral("文件接收中… %1").arg(name));
        }
        break;
    }

    row->onToggle = [this](ChatMessageRow* r) {
        if (!selectionMode)
            return;
        r->selected = !r->selected;
        r->applySelectedStyle(r->selected);
        if (anySelected())
            deleteButton->setEnabled(true);
        else
            exitSelection();
    };
    row->onLongPress = [this](ChatMessageRow* r) {
        if (!selectionMode) {
            selectionMode = true;
            for (ChatMessageRow* x : rows) {
                x->selectionMode = true;
                x->setBubbleMargins(true);
                x->applySelectedStyle(x->selected);
            }
        }
        r->selected = true;
        r->applySelectedStyle(true);
        deleteButton->setEnabled(true);
    };
    row->onActivate = [this](ChatMessageRow* r) {
        if (r->kind == ChatMessageRow::Voice) {
            playVoiceRow(r);
            return;
        }
        if (!r->localPath.isEmpty() && QFileInfo::exists(r->localPath)) {
            if (!DesktopOpen::openLocalFile(r->localPath))
                AppMessage::warning(this, QStringLiteral("打开失败"),
                                    QStringLiteral("无法调用系统打开该文件"));
            return;
        }
        AppMessage::information(this, QStringLiteral("提示"), QStringLiteral("文件尚未就绪"));
    };

    rows.append(row);
    if (selectionMode) {
        row->selectionMode = true;
        row->setBubbleMargins(true);
        row->applySelectedStyle(false);
    }
    // Showing a row lays out every row of the view: rows that come together share one pass.
    msgLayout->setEnabled(false);
    if (!rowLayoutTimer->isActive()) {
        const qint64 since = lastRowLayout.isValid() ? lastRowLayout.elapsed() : kRowLayoutGapMs;
        rowLayoutTimer->start(int(since >= kRowLayoutGapMs ? 0 : kRowLayoutGapMs - since));
    }
    msgLayout->insertWidget(msgLayout->count() - 1, row);
    while (rows.size() > LocalChatStore::kMaxMessages)
        dropOldestRow();
    if (!replaying)
        scrollToBottom();
    return row;
}

void ChatPanel::layOutRows()
{
    msgLayout->setEnabled(true);
    msgLayout->activate();
    lastRowLayout.start();
    ensureScrollBottomNow();
}

void ChatPanel::dropOldestRow()
{
    // Only the view lets it go: the history keeps the same newest records, and a fetch or
    // settlement still on its way finds the stored record instead.
    ChatMessageRow* r = rows.takeFirst();
    if (voiceHold && voiceHold->playingRow == r)
        stopVoicePlayback();
    if (!r->chatPath.isEmpty() && rowsByChatPath.value(r->chatPath) == r)
        rowsByChatPath.remove(r->chatPath);
    const QString cid = r->record.value(QLatin1String("cid")).toString();
    if (!cid.isEmpty() && rowsByCid.value(cid) == r)
        rowsByCid.remove(cid);
    msgLayout->removeWidget(r);
    r->hide();
    r->deleteLater();
    if (r->selected)
        updateDeleteButton();
}

bool ChatPanel::anySelected() const
{
    return std::any_of(rows.cbegin(), rows.cend(), [](const ChatMessageRow* r) { return r->selected; });
}

void ChatPanel::updateDeleteButton()
{
    deleteButton->setEnabled(anySelected());
}

void ChatPanel::exitSelection()
{
    selectionMode = false;
    for (ChatMessageRow* r : rows) {
        r->selected = false;
        r->selectionMode = false;
        r->setBubbleMargins(false);
        r->applySelectedStyle(false);
    }
    updateDeleteButton();
}

void ChatPanel::deleteSelected()
{
    QList<ChatMessageRow*> chosen;
    for (ChatMessageRow* r : rows) {
        if (r->selected)
            chosen.append(r);
    }
    if (chosen.isEmpty())
        return;
    if (!AppMessage::question(
            this, QStringLiteral("删除消息"),
            QStringLiteral("删除选中的 %1 条消息？若含已下载文件将一并删除。").arg(chosen.size())))
        return;
    stopVoicePlayback(); // a deleted row must not stay the one being played
    for (ChatMessageRow* r : chosen) {
        if (!r->chatPath.isEmpty()) {
            // A fetch still running for it would only recreate the file.
            if (engine &&
                (openChatDownloads.contains(r->chatPath) || parkedChatDownloads.contains(r->chatPath)))
                engine->cancelDownload(r->chatPath);
            forgetChatFetch(r->chatPath);
        }
        if (r->receiving && !r->localPath.isEmpty())
            QFile::remove(r->localPath);
        const QString cid = r->record.value(QLatin1String("cid")).toString();
        if (!cid.isEmpty())
            rowsByCid.remove(cid);
        rows.removeOne(r);
        msgLayout->removeWidget(r);
        r->hide();
        r->deleteLater();
    }
    exitSelection();
    persistCurrentHistory();
}
