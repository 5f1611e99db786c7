// Handing a shared video to the system's player: a local range server pulls the bytes from
// the peer while the player plays. At most one stream runs; each playback window holds its
// own server and, when closed, stops only that one (an older window never ends a newer
// stream). A size probe that answers after another playback was asked for is dropped.

#include "ui/main/MainWindow.h"

#include "p2p/P2pEngine.h"
#include "transfer/VideoStreamServer.h"
#include "ui/kit/AppMessage.h"
#include "ui/main/ShareText.h"

#include <QAbstractButton>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPointer>
#include <QTreeWidget>
#include <QVBoxLayout>

bool MainWindow::isVideoFile(const QString& name) const
{
    return ShareText::isVideoName(name);
}

QString MainWindow::videoMime(const QString& name) const
{
    return ShareText::videoMime(name);
}

void MainWindow::stopVideoServer()
{
    if (!videoServer)
        return;
    VideoStreamServer* s = videoServer;
    videoServer = nullptr;
    s->stop();
    delete s;
}

void MainWindow::openVideoStream(const QString& relPath, const QString& name)
{
    if (!engine)
        return;
    QString device = shareTreeDeviceId(shareSide);
    if (device.isEmpty())
        device = engine->connectedPeerId();
    if (device.isEmpty() || !engine->sessionReadyTo(device)) {
        AppMessage::information(this, QStringLiteral("提示"), QStringLiteral("会话未就绪"));
        return;
    }
    const QString key = device + QLatin1Char('\n') + relPath;
    if (!videoProbeKey.isEmpty() && videoProbeKey == key) {
        // Asked again while its size is still being fetched: that answer will start it.
        setStatus(QStringLiteral("正在准备视频流…"));
        return;
    }
    stopVideoServer();
    const quint64 seq = ++videoRequestSeq;
    videoProbeKey.clear();
    const QString shown = name.isEmpty() ? ShareText::lastSegment(relPath) : name;
    setStatus(QStringLiteral("正在准备视频流…"));

    qint64 size = 0;
    if (QTreeWidgetItem* item = findShareItem(activeShareTree(), relPath)) {
        const QVariant v = item->data(2, ShareRole::Value);
        if (v.isValid())
            size = qMax<qint64>(0, v.toLongLong());
    }
    // The device being played is also the one the window works with next.
    engine->setActivePeer(device);
    if (size > 0) {
        serveVideo(device, relPath, shown, size);
        return;
    }

    videoProbeKey = key;
    QPointer<MainWindow> self(this);
    engine->fetchRangeFrom(
        device, relPath, 0, 0,
        [self, seq, device, relPath, shown](bool ok, const QByteArray&, qint64 total, const QString& error) {
            if (!self || seq != self->videoRequestSeq)
                return; // another playback was asked for meanwhile
            self->videoProbeKey.clear();
            if (!ok || total < 1) {
                self->setStatus(QStringLiteral("播放失败"));
                AppMessage::warning(self, QStringLiteral("播放失败"),
                                    error.isEmpty() ? QStringLiteral("无法获取视频信息") : error);
                return;
            }
            self->serveVideo(device, relPath, shown, total);
        });
}

void MainWindow::serveVideo(const QString& deviceId, const QString& relPath, const QString& name, qint64 size)
{
    stopVideoServer();
    // Every range comes from the device the video was chosen on, even once another device
    // has become the active peer (connecting to it while the video plays, for one): the
    // active peer could hold another file under the same path.
    auto* server = new VideoStreamServer(engine, deviceId, this);
    videoServer = server;
    QPointer<VideoStreamServer> guard(server);
    connect(server, &VideoStreamServer::failed, this, [this, guard](const QString& error) {
        // A server that was replaced meanwhile has nothing to tell any more.
        if (guard && guard != videoServer)
            return;
        setStatus(QStringLiteral("播放失败"));
        // Shown from the event loop: the server may be inside start() right now, and a
        // nested loop here could let something delete it under its own feet.
        QMetaObject::invokeMethod(
            this, [this, error] { AppMessage::warning(this, QStringLiteral("播放失败"), error); },
            Qt::QueuedConnection);
    });
    if (!server->start(relPath, size, videoMime(name), name)) {
        if (videoServer == server)
            videoServer = nullptr;
        delete server;
        return;
    }
    const QUrl url = server->url();
    setStatus(QStringLiteral("正在播放"));
    QPointer<MainWindow> self(this);
    if (!QDesktopServices::openUrl(url)) {
        if (!self)
            return;
        AppMessage::warning(this, QStringLiteral("播放失败"), QStringLiteral("无法打开系统播放器"));
    }
    if (!self)
        return;

    auto* dlg = new QDialog(this);
    dlg->setAttribute(Qt::WA_DeleteOnClose);
    dlg->setWindowTitle(QStringLiteral("视频播放中"));
    auto* v = new QVBoxLayout(dlg);
    v->setContentsMargins(24, 24, 24, 24);
    v->setSpacing(16);
    auto* text = new QLabel(
        QStringLiteral("正在通过流媒体播放，可在播放器中拖动进度。\n关闭此窗口将停止流服务。"), dlg);
    text->setObjectName(QStringLiteral("MutedLabel"));
    text->setWordWrap(true);
    v->addWidget(text);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, dlg);
    connect(buttons, &QDialogButtonBox::clicked, dlg, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, dlg, &QDialog::reject);
    v->addWidget(buttons);
    // This window's own stream: closing it never stops one started after it.
    QPointer<VideoStreamServer> own(server);
    connect(dlg, &QDialog::finished, this, [this, own] {
        if (!own || own != videoServer)
            return;
        stopVideoServer();
        setStatus(QStringLiteral("视频流已停止"));
    });
    dlg->show();
}

VideoStreamServer* MainWindow::videoServerForTest() const
{
    return videoServer.data();
}
