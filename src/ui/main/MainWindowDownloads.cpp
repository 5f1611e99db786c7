// Downloads from a share tree and the download rows. A download is keyed by its relPath and
// shown once in each download list; the rows follow the engine's download signals. Each
// download is asked of the device whose listing the tree shows (not whichever peer happens
// to be active), and its row remembers that device, so that "继续" resumes from it.

#include "ui/main/MainWindow.h"

#include "app/DownloadFolder.h"
#include "p2p/P2pEngine.h"
#include "platform/PrivateTemp.h"
#include "ui/kit/AppMessage.h"
#include "ui/kit/Widgets.h"
#include "ui/main/DownloadRowLabel.h"
#include "ui/main/ShareText.h"

#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>

namespace {

// Turns the selected shared files into engine downloads and mirrors their progress as rows in both
// download lists. downloadSelected chooses the device and folder, shows the row as queued, records
// a DownloadOrigin and then calls the engine. The onDownload handlers pass each new name, percent
// and state text to upsertDownloadRow, where the state text also decides which buttons show.
// Finishing, failing and cancelling drop the origin, while a pause keeps it, so that
// resumeDownloadRow can ask the same device for the same file.
constexpr int kRowHeight = 44;
// Shortest time between two repaints of a row whose percent has not changed.
constexpr qint64 kRepaintGapMs = 150;

struct RowLook
{
    bool resume = false;
    bool cancel = false;
};

// Matches the exact state texts the handlers pass, so a wording changed there has to change here
// too. "已停止" shows both buttons, "下载中" and "排队" only cancel, and other texts neither.
RowLook lookFor(const QString& state)
{
    RowLook l;
    l.cancel = state == QStringLiteral("下载中") || state == QStringLiteral("已停止") ||
               state == QStringLiteral("排队");
    l.resume = state == QStringLiteral("已停止");
    return l;
}

// Searches by the relPath stored in Qt::UserRole. A null list gives null, so callers can pass
// either list unchecked.
QListWidgetItem* rowItem(QListWidget* list, const QString& relPath)
{
    for (int i = 0; list && i < list->count(); ++i) {
        if (list->item(i)->data(Qt::UserRole).toString() == relPath)
            return list->item(i);
    }
    return nullptr;
}

// rowItem finds nothing in a null list, so list needs no test of its own before itemWidget.
QWidget* rowWidget(QListWidget* list, const QString& relPath)
{
    QListWidgetItem* item = rowItem(list, relPath);
    return item ? list->itemWidget(item) : nullptr;
}

// The name given here is the one upsertDownloadRow later passes to findChild to show or hide the
// button.
QPushButton* rowButton(const QString& text, const char* name, QWidget* parent)
{
    QPushButton* b = UiKit::button(text, parent, name);
    b->setFixedSize(56, 28);
    b->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return b;
}

} // namespace

void MainWindow::setClockForTest(std::function<qint64()> clock)
{
    clockOverride = std::move(clock);
}

// An override's value is returned as it is. Until the clock is started each call gives 1, so no
// time seems to pass.
qint64 MainWindow::monotonicMs() const
{
    if (clockOverride)
        return clockOverride();
    // +1: a stamp of 0 means "never repainted".
    return monotonicClock.isValid() ? monotonicClock.elapsed() + 1 : 1;
}

void MainWindow::downloadSelected(bool openAfter)
{
    const QList<QPair<QString, QString>> files = selectedShareFiles();
    if (files.isEmpty()) {
        AppMessage::information(this, QStringLiteral("提示"), QStringLiteral("请选择一个或多个文件"));
        return;
    }
    // A tree that names no device falls back to the engine's active peer; the session test below
    // applies to either.
    QString device = shareTreeDeviceId(shareSide);
    if (device.isEmpty() && engine)
        device = engine->connectedPeerId();
    if (!engine || device.isEmpty() || !engine->sessionReadyTo(device)) {
        AppMessage::information(this, QStringLiteral("提示"), QStringLiteral("会话未就绪，无法传输文件"));
        return;
    }
    // A single video goes to the stream and returns before a folder, row or origin is made.
    if (openAfter && files.size() == 1 && isVideoFile(files.first().second)) {
        openVideoStream(files.first().first, files.first().second);
        return;
    }

    QString folder;
    if (openAfter) {
        // Private to this user, never the shared temporary folder.
        folder = PrivateTemp::folder(QStringLiteral("VelotropOpen"));
        if (folder.isEmpty()) {
            AppMessage::warning(this, QStringLiteral("提示"), QStringLiteral("无法创建临时文件夹"));
            return;
        }
    } else {
        folder = resolveDownloadDir(prefs.downloadDir);
        QDir().mkpath(folder);
    }

    for (const auto& file : files) {
        const QString& relPath = file.first;
        const QString name = ShareText::safeDownloadName(file.second, relPath);
        // Videos are not downloaded for opening; the loop further down streams the first one. With
        // a.txt and b.mp4 selected, a.txt is downloaded and b.mp4 streamed.
        if (openAfter && isVideoFile(name))
            continue;
        const QString outPath = QDir(folder).filePath(name);
        // The row and its origin are in place before the engine is called, so a signal raised
        // during that call finds both.
        upsertDownloadRow(relPath, name, 0, QStringLiteral("排队"));
        downloadOrigins.insert(relPath, DownloadOrigin{device, outPath, openAfter});
        // The engine keeps an existing file and picks a free name beside it.
        engine->downloadFileFrom(device, relPath, outPath, openAfter);
    }

    if (openAfter) {
        for (const auto& file : files) {
            if (isVideoFile(file.second)) {
                openVideoStream(file.first, file.second);
                break;
            }
        }
        setStatus(QStringLiteral("开始打开文件"));
    } else {
        setStatus(QStringLiteral("开始下载"));
    }
}

void MainWindow::upsertDownloadRow(const QString& relPath, const QString& name, int percent,
                                   const QString& state)
{
    // relPath is the key of the row, so an empty one could not be found again.
    if (relPath.isEmpty())
        return;
    const QString shown = name.isEmpty() ? ShareText::lastSegment(relPath) : name;
    const QString text = ShareText::downloadRowText(shown, percent, state);
    const int clamped = qBound(0, percent, 100);
    const RowLook look = lookFor(state);

    for (QListWidget* list : {myDownloadList, friendDownloadList}) {
        if (!list)
            continue;
        QListWidgetItem* item = rowItem(list, relPath);
        if (item) {
            if (QWidget* row = list->itemWidget(item)) {
                // Removes an error tip left by onDownloadFailed, which for the same reason sets
                // its tip only after calling this method.
                row->setToolTip(QString());
                if (auto* label =
                        dynamic_cast<DownloadRowLabel*>(row->findChild<QLabel*>(QStringLiteral("dlLabel"))))
                    label->setRow(shown, clamped, state);
                if (auto* b = row->findChild<QPushButton*>(QStringLiteral("dlResume")))
                    b->setVisible(look.resume);
                if (auto* b = row->findChild<QPushButton*>(QStringLiteral("dlCancel")))
                    b->setVisible(look.cancel);
            } else {
                item->setText(text);
            }
            continue;
        }

        item = new QListWidgetItem;
        item->setData(Qt::UserRole, relPath);
        // Enabled but without the selectable flag: the buttons work and the row cannot be
        // selected.
        item->setFlags(Qt::ItemIsEnabled);
        // The hint includes the list's spacing on top of the row's fixed height: with a spacing of
        // 6 it is 44 + 6 = 50.
        item->setSizeHint(QSize(0, kRowHeight + list->spacing()));
        auto* row = new QWidget;
        row->setObjectName(QStringLiteral("DownloadTaskRow"));
        row->setFixedHeight(kRowHeight);
        auto* h = new QHBoxLayout(row);
        h->setContentsMargins(10, 8, 10, 8);
        h->setSpacing(10);
        auto* label = new DownloadRowLabel(row);
        label->setObjectName(QStringLiteral("dlLabel"));
        label->setFixedHeight(28);
        label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        label->setRow(shown, clamped, state);
        h->addWidget(label, 1);
        QPushButton* resume = rowButton(QStringLiteral("继续"), "dlResume", row);
        QPushButton* cancel = rowButton(QStringLiteral("取消"), "dlCancel", row);
        h->addWidget(resume, 0, Qt::AlignVCenter);
        h->addWidget(cancel, 0, Qt::AlignVCenter);
        resume->setVisible(look.resume);
        cancel->setVisible(look.cancel);
        // New rows go on top. The item has to be in the list before setItemWidget can attach the
        // row, which the list then owns.
        list->insertItem(0, item);
        list->setItemWidget(item, row);
        // relPath is captured by copy, because the reference ends with this call while the button
        // lives on.
        connect(resume, &QPushButton::clicked, this, [this, relPath] { resumeDownloadRow(relPath); });
        connect(cancel, &QPushButton::clicked, this, [this, relPath] { cancelDownloadRow(relPath); });
    }
}

void MainWindow::resumeDownloadRow(const QString& relPath)
{
    if (!engine)
        return;
    const auto it = downloadOrigins.constFind(relPath);
    if (it == downloadOrigins.cend() || it->deviceId.isEmpty()) {
        // Not started here (a chat file): the engine knows where it came from.
        engine->resumeDownload(relPath);
        return;
    }
    if (!engine->sessionReadyTo(it->deviceId)) {
        setStatus(QStringLiteral("请先重新连接后再继续"));
        return;
    }
    // Asks for the same device, path and target as the first request, all taken from the recorded
    // origin.
    engine->downloadFileFrom(it->deviceId, relPath, it->outPath, it->openAfter);
}

void MainWindow::cancelDownloadRow(const QString& relPath)
{
    if (!engine)
        return;
    // The engine cancels the download of its active peer: make that the row's device.
    const auto it = downloadOrigins.constFind(relPath);
    if (it != downloadOrigins.cend() && !it->deviceId.isEmpty() && engine->isConnectedTo(it->deviceId))
        engine->setActivePeer(it->deviceId);
    // Also reached when the row has no origin or its device is no longer connected; the active
    // peer is then left as it is.
    engine->cancelDownload(relPath);
}

// With both entries gone, the next progress report for this relPath repaints at once.
void MainWindow::forgetDownloadProgress(const QString& relPath)
{
    progressStampMs.remove(relPath);
    progressPercent.remove(relPath);
}

void MainWindow::onDownloadProgress(const QString& relPath, qint64 received, qint64 total)
{
    if (relPath.isEmpty())
        return;
    const int percent = ShareText::percentOf(received, total);
    const qint64 now = monotonicMs();
    const qint64 last = progressStampMs.value(relPath, 0);
    const int shown = progressPercent.value(relPath, -1);
    // Skips a repaint only while nothing visible changed and the gap is short. With 42% drawn at
    // 1000 ms, 42% at 1100 ms is skipped, but 43% at 1100 ms and 42% at 1150 ms are drawn. 100% is
    // drawn each time.
    if (last > 0 && now - last < kRepaintGapMs && percent == shown && percent <= 99)
        return;
    progressStampMs.insert(relPath, now);
    progressPercent.insert(relPath, percent);
    upsertDownloadRow(relPath, ShareText::lastSegment(relPath), percent, QStringLiteral("下载中"));
}

void MainWindow::onDownloadFinished(const QString& relPath, const QString& localPath, bool)
{
    forgetDownloadProgress(relPath);
    downloadOrigins.remove(relPath);
    setStatus(QStringLiteral("下载完成"));
    // The engine never overwrites: a name already taken became "name (n).ext", and the row
    // names the file the user will find.
    const QString saved = QFileInfo(localPath).fileName();
    upsertDownloadRow(relPath, saved.isEmpty() ? ShareText::lastSegment(relPath) : saved, 100,
                      QStringLiteral("完成"));
}

void MainWindow::onDownloadFailed(const QString& relPath, const QString& error)
{
    forgetDownloadProgress(relPath);
    downloadOrigins.remove(relPath);
    setStatus(QStringLiteral("下载失败"));
    const QString name = ShareText::lastSegment(relPath);
    upsertDownloadRow(relPath, name, 0, QStringLiteral("失败"));
    // The row says only "失败"; why is there for whoever points at it.
    if (error.isEmpty())
        return;
    const QString tip = name + QLatin1Char('\n') + error;
    // Comes after the upsert, which blanks the tip of an existing row. The label gets the same
    // text as the row around it.
    for (QListWidget* list : {myDownloadList, friendDownloadList}) {
        if (QWidget* row = rowWidget(list, relPath)) {
            row->setToolTip(tip);
            if (auto* label = row->findChild<QLabel*>(QStringLiteral("dlLabel")))
                label->setToolTip(tip);
        }
    }
}

void MainWindow::onDownloadCancelled(const QString& relPath)
{
    forgetDownloadProgress(relPath);
    downloadOrigins.remove(relPath);
    setStatus(QStringLiteral("已取消下载"));
    upsertDownloadRow(relPath, ShareText::lastSegment(relPath), 0, QStringLiteral("已取消"));
}

void MainWindow::onDownloadPaused(const QString& relPath, qint64 received, qint64 total)
{
    // downloadOrigins is left alone here, unlike in the other end states: resuming needs the
    // device and outPath.
    forgetDownloadProgress(relPath);
    upsertDownloadRow(relPath, ShareText::lastSegment(relPath), ShareText::percentOf(received, total),
                      QStringLiteral("已停止"));
    setStatus(QStringLiteral("下载已停止，重新连接后可继续"));
}
