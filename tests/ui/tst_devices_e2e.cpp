#include "ChildClient.h"
#include "DevicesRig.h"
#include "ShotUtil.h"
#include "app/DownloadFolder.h"

#include "platform/PrivateTemp.h"
#include "support/TestEnv.h"
#include "ui/kit/Theme.h"

#include <QCryptographicHash>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPushButton>
#include <QSignalSpy>

#include <QTabWidget>
#include <QTest>
#include <csignal>

using namespace StartupUi;

// Two real clients of one account, each in its own process with its own profile, against
// the fake server: this process's main window lists the other device online, connects,
// follows the session badge, browses the other device's shared folder, downloads from it,
// pauses and resumes a download, and hands a shared video to the player.
// Stands in for the system's player: takes the addresses handed to the desktop.
class UrlCatcher : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> urls;
    // Qt calls the handler by slot name, so open must stay a slot that takes one QUrl. Only the
    // http scheme is diverted, and only while this object lives.
    UrlCatcher() { QDesktopServices::setUrlHandler(QStringLiteral("http"), this, "open"); }
    ~UrlCatcher() override { QDesktopServices::unsetUrlHandler(QStringLiteral("http")); }
public Q_SLOTS:
    void open(const QUrl& url) { urls.append(url); }
};

class DevicesEndToEndTest : public QObject
{
    Q_OBJECT

private:
    // One rig serves the whole run. It is set up in initTestCase and torn down in cleanupTestCase,
    // not around each function.
    DevicesRig rig;
    ChildClient::Process child;
    // No box may stop a run; any that opens is answered and recorded.
    std::unique_ptr<BoxAnswerer> boxes;
    // The id the child process logs in with, and the key by which its row, its online state and
    // its session are looked up.
    QString childId = QStringLiteral("dev-second-0002");
    QString shareDir;

    // Reads the dynamic property instead of the colour or the text, so it tells idle from on
    // whatever words the badge shows at the time.
    QString badgeState() const { return rig.badge()->property("state").toString(); }

    // Eight MiB leaves seven still to come when the transfer is stopped at one, so the download
    // cannot already be finished at that point.
    static constexpr qint64 kBigSize = 8 * 1024 * 1024;

    // The download row of relPath in one of the two lists: its text and visible buttons.
    struct Row
    {
        QString text;
        bool resume = false;
        bool cancel = false;
        QPushButton* resumeButton = nullptr;
        QPushButton* cancelButton = nullptr;
    };
    // List 0 is the one on the devices page and list 1 the one on the friends page. Without a
    // matching row the text is empty and both button pointers are null, so check the text or the
    // flags before clicking. The result is a snapshot: call again after anything that may change
    // the row.
    Row row(const QString& relPath, int list = 0) const
    {
        Row r;
        QListWidget* l = rig.downloadLists().value(list);
        for (int i = 0; l && i < l->count(); ++i) {
            if (l->item(i)->data(Qt::UserRole).toString() != relPath)
                continue;
            QWidget* w = l->itemWidget(l->item(i));
            r.text = w->findChild<QLabel*>(QStringLiteral("dlLabel"))->text();
            r.resumeButton = w->findChild<QPushButton*>(QStringLiteral("dlResume"));
            r.cancelButton = w->findChild<QPushButton*>(QStringLiteral("dlCancel"));
            // Visibility is asked relative to the row widget, so the answer is also right for the
            // list on a page that is not the current tab.
            r.resume = r.resumeButton->isVisibleTo(w);
            r.cancel = r.cancelButton->isVisibleTo(w);
        }
        return r;
    }

    // Finds only items already in the tree. The folder holding the file must have been opened and
    // listed before.
    void selectOnly(const QString& relPath)
    {
        QTreeWidget* tree = rig.shareTree(0);
        tree->clearSelection();
        QTreeWidgetItem* item = DevicesRig::findItem(tree, relPath);
        QVERIFY2(item, qPrintable(relPath));
        item->setSelected(true);
    }

    void openFolder(const QString& relPath)
    {
        QTreeWidgetItem* item = DevicesRig::findItem(rig.shareTree(0), relPath);
        QVERIFY2(item, qPrintable(relPath));
        item->setExpanded(true);
        // An unopened folder holds a single "…" child as a placeholder. The listing has arrived
        // once the first child is something else, so this wait suits only folders that have
        // content.
        QTRY_VERIFY(item->childCount() > 0 && item->child(0)->text(0) != QStringLiteral("…"));
    }

    QString downloads() const { return resolveDownloadDir(QString()); }

private Q_SLOTS:
    void initTestCase()
    {
        // The window's texts and the file names are Chinese, and without a fitting font the saved
        // pictures would show empty boxes in place of the characters.
        QVERIFY2(!QFontDatabase::families(QFontDatabase::SimplifiedChinese).isEmpty(),
                 "no CJK font installed");
        Theme::apply(*qApp, QStringLiteral("dark"));
        QVERIFY(rig.setUp());
        boxes = std::make_unique<BoxAnswerer>();

        shareDir = QDir(TestEnv::scratchDir()).filePath(QStringLiteral("客厅共享"));
        // The tree made here has five entries at its root: two folders and three files.
        // browsesTheSharedFolder counts on that number, and on the 29 bytes of this text file.
        QVERIFY(TestEnv::writeFile(shareDir + QStringLiteral("/文档/说明.txt"),
                                   "hello from the second device\n"));
        QVERIFY(TestEnv::writeFile(shareDir + QStringLiteral("/文档/<h1>大标题.md"), "# plain\n"));
        // The same size and seed give the same bytes again, so later checks rebuild the expected
        // content with an equal call instead of keeping a copy. A changed size or seed must be
        // changed in the check too.
        QVERIFY(TestEnv::writeFile(shareDir + QStringLiteral("/照片/海边.png"), TestEnv::noise(3000, 1)));
        QVERIFY(TestEnv::writeFile(shareDir + QStringLiteral("/旅行.mp4"), TestEnv::noise(700000, 2)));
        QVERIFY(TestEnv::writeFile(shareDir + QStringLiteral("/数据.bin"), TestEnv::noise(1500000, 3)));
        QVERIFY(TestEnv::writeFile(shareDir + QStringLiteral("/大文件.bin"), TestEnv::noise(kBigSize, 4)));

        ChildClient::Config c;
        c.user = QLatin1String(DevicesRig::kUser);
        c.password = QLatin1String(DevicesRig::kPassword);
        c.deviceId = childId;
        c.deviceName = QStringLiteral("客厅笔记本");
        c.shareDirs = {shareDir};
        QVERIFY(child.start(rig.server.baseUrl(), c));
        // Online at the server once its engine polls and reports its endpoint.
        QTRY_VERIFY_WITH_TIMEOUT(rig.demo->isOnline(childId) && rig.demo->device(childId) &&
                                     !rig.demo->device(childId)->endpointProfile.isEmpty(),
                                 30000);
    }

    // Qt Test runs this after each test function. The list is copied and emptied before the check,
    // so an unexpected box fails the function it appeared in and not those that follow.
    void cleanup()
    {
        const QStringList seen = boxes->seen;
        boxes->seen.clear();
        QVERIFY2(seen.isEmpty(), qPrintable(seen.join(QLatin1Char('\n'))));
    }

    void cleanupTestCase()
    {
        rig.tearDown();
        child.stop();
    }

    void listsTheOtherDeviceOnline()
    {
        // These two checks come before the login, while the badge still has its logged-out state.
        // The badge is read again once the device list is there.
        QCOMPARE(badgeState(), QStringLiteral("idle"));
        QCOMPARE(rig.badge()->text(), QStringLiteral("未登录"));
        rig.logIn();
        rig.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(rig.window.get()));
        // Two rows: this device and the child.
        QTRY_COMPARE(rig.deviceList()->count(), 2);
        QTRY_VERIFY(rig.rowOnline(childId));
        QListWidgetItem* own = rig.deviceRow(rig.deviceId);
        QVERIFY(own);
        // The device's own row cannot be selected, so it can never be the target of a connect or
        // delete.
        QVERIFY(!(own->flags() & Qt::ItemIsSelectable));
        QTRY_VERIFY(own->text().startsWith(QStringLiteral("书房台式机    desktop · 在线 · 本机 · ")));
        QVERIFY(rig.deviceRow(childId)->text().startsWith(QStringLiteral("客厅笔记本    desktop · 在线 · ")));
        // Online and connected are separate things: the child is online here although no session
        // exists yet, and the count below is still 0.
        QVERIFY(!rig.deviceRow(childId)->text().contains(QStringLiteral("已连接")));
        QTRY_VERIFY(rig.badge()->text().startsWith(QStringLiteral("在线")));
        QCOMPARE(badgeState(), QStringLiteral("on"));
        QCOMPARE(rig.connectedCount(), QStringLiteral("已连接 0"));
        QCOMPARE(rig.status(), QStringLiteral("本机终端 2 台"));
    }

    void connectsAndTheBadgeFollows()
    {
        rig.selectDevice(childId);
        QVERIFY(!rig.pageButton(QStringLiteral("删除"))->isEnabled()); // online devices stay
        rig.click(QStringLiteral("连接"));
        // Setting up a session takes an exchange between two processes by way of the server, hence
        // the long limit. Once the badge has turned, the count and the device row get their own
        // waits, as they may follow a little later.
        QTRY_VERIFY_WITH_TIMEOUT(rig.badge()->text().startsWith(QStringLiteral("已连接")), 20000);
        QCOMPARE(badgeState(), QStringLiteral("on"));
        QTRY_COMPARE(rig.connectedCount(), QStringLiteral("已连接 1"));
        QTRY_VERIFY(rig.deviceRow(childId)->text().contains(QStringLiteral(" · 已连接")));
        QVERIFY(!rig.relayNote()->isVisible());
    }

    void browsesTheSharedFolder()
    {
        QTreeWidget* tree = rig.shareTree(0);
        // The root listing comes by itself once the session is ready.
        QTRY_COMPARE_WITH_TIMEOUT(tree->topLevelItemCount(), 1, 10000);
        QTreeWidgetItem* root = tree->topLevelItem(0);
        QCOMPARE(root->text(0), QStringLiteral("客厅共享"));
        QCOMPARE(root->text(1), QStringLiteral("目录"));
        QCOMPARE(root->text(3), QStringLiteral("share0"));
        QCOMPARE(root->childCount(), 1); // the placeholder until it is opened
        QCOMPARE(root->child(0)->text(0), QStringLiteral("…"));

        root->setExpanded(true);
        QTRY_COMPARE(root->childCount(), 5);
        QTreeWidgetItem* video = DevicesRig::findItem(tree, QStringLiteral("share0/旅行.mp4"));
        QVERIFY(video);
        QCOMPARE(video->text(1), QStringLiteral("视频"));
        QCOMPARE(video->text(2), QStringLiteral("684 K"));
        QCOMPARE(video->data(2, Qt::UserRole).toLongLong(), 700000);

        QTreeWidgetItem* docs = DevicesRig::findItem(tree, QStringLiteral("share0/文档"));
        QVERIFY(docs);
        docs->setExpanded(true);
        QTRY_VERIFY(DevicesRig::findItem(tree, QStringLiteral("share0/文档/说明.txt")));
        QTreeWidgetItem* txt = DevicesRig::findItem(tree, QStringLiteral("share0/文档/说明.txt"));
        QCOMPARE(txt->text(1), QStringLiteral("文档"));
        QCOMPARE(txt->text(2), QStringLiteral("29 字节"));
        // A peer's name that looks like markup is shown as the characters it is.
        QVERIFY(DevicesRig::findItem(tree, QStringLiteral("share0/文档/<h1>大标题.md")));
        QCOMPARE(rig.status(), QStringLiteral("共享列表已更新"));

        rig.window->findChild<QTabWidget*>(QStringLiteral("MainTabs"))->setCurrentIndex(0);
        tree->setCurrentItem(txt);
        Shots::save(rig.window.get(), QStringLiteral("devices-connected.png"));
    }

    void refreshKeepsWhatWasOpen()
    {
        QTreeWidget* tree = rig.shareTree(0);
        tree->clearSelection();
        QTreeWidgetItem* txt = DevicesRig::findItem(tree, QStringLiteral("share0/文档/说明.txt"));
        QVERIFY(txt);
        txt->setSelected(true);
        rig.click(QStringLiteral("刷新共享"));
        // The click empties the tree before it returns. Items found earlier must not be used after
        // this point, which is why everything below is looked up again by path.
        QCOMPARE(tree->topLevelItemCount(), 0);
        // The text file lies two levels down, and folders are listed only when opened. It can
        // reappear without help only if the refresh reopens share0 and then 文档 by itself.
        QTRY_VERIFY(DevicesRig::findItem(tree, QStringLiteral("share0/文档/说明.txt")));
        QTRY_VERIFY(DevicesRig::findItem(tree, QStringLiteral("share0/文档"))->isExpanded());
        QVERIFY(DevicesRig::findItem(tree, QStringLiteral("share0"))->isExpanded());
        QCOMPARE(tree->selectedItems().size(), 1);
        QCOMPARE(tree->selectedItems().first()->text(3), QStringLiteral("share0/文档/说明.txt"));
    }

    // The second device's file arrives byte for byte and its row ends "完成" in both lists;
    // a file of that name already in the download folder is kept.
    void downloadsByteExact()
    {
        // Puts a file in the way before the download starts, so that the incoming 说明.txt has to be
        // saved as 说明 (1).txt.
        QVERIFY(TestEnv::writeFile(downloads() + QStringLiteral("/说明.txt"), "mine, keep me\n"));
        selectOnly(QStringLiteral("share0/文档/说明.txt"));
        // Adds a second file to the selection that selectOnly made, so one click starts two
        // downloads.
        DevicesRig::findItem(rig.shareTree(0), QStringLiteral("share0/数据.bin"))->setSelected(true);
        rig.click(QStringLiteral("下载"));
        QCOMPARE(rig.status(), QStringLiteral("开始下载"));
        // The row is looked up by the path in the share, while its text carries the name on disk.
        // The two differ for the renamed file below.
        QTRY_COMPARE_WITH_TIMEOUT(row(QStringLiteral("share0/数据.bin")).text,
                                  QStringLiteral("数据.bin  100%  · 完成"), 20000);
        // The row names the file as it was saved, beside the one that was kept.
        QTRY_COMPARE(row(QStringLiteral("share0/文档/说明.txt")).text,
                     QStringLiteral("说明 (1).txt  100%  · 完成"));
        QCOMPARE(TestEnv::readFile(downloads() + QStringLiteral("/数据.bin")), TestEnv::noise(1500000, 3));
        QCOMPARE(TestEnv::readFile(downloads() + QStringLiteral("/说明.txt")), QByteArray("mine, keep me\n"));
        QCOMPARE(TestEnv::readFile(downloads() + QStringLiteral("/说明 (1).txt")),
                 QByteArray("hello from the second device\n"));
        const Row done = row(QStringLiteral("share0/数据.bin"), 1);
        QCOMPARE(done.text, QStringLiteral("数据.bin  100%  · 完成")); // the friends page shows it too
        QVERIFY(!done.resume && !done.cancel);
        QCOMPARE(rig.downloadLists().value(0)->item(0)->data(Qt::UserRole).toString(),
                 QStringLiteral("share0/数据.bin")); // the newest row first
    }

    // "打开 / 播放" on a document: downloaded into the private open folder, then handed to the
    // desktop's default application.
    void opensADocument()
    {
        // The opener records the path instead of starting a desktop program. It refers to this
        // local list, so it has to be taken back before the list goes away, which the last line
        // does.
        QStringList opened;
        rig.engine->setFileOpener([&opened](const QString& path) { opened.append(path); });
        openFolder(QStringLiteral("share0/照片"));
        selectOnly(QStringLiteral("share0/照片/海边.png"));
        rig.click(QStringLiteral("打开 / 播放"));
        QCOMPARE(rig.status(), QStringLiteral("开始打开文件"));
        QTRY_COMPARE_WITH_TIMEOUT(opened.size(), 1, 20000);
        QVERIFY(opened.first().endsWith(QStringLiteral("/VelotropOpen/海边.png")));
        // The copy is made for opening only and stays out of the download folder, so the directory
        // holding it is checked to be private to this user.
        QVERIFY(PrivateTemp::isPrivateDir(QFileInfo(opened.first()).absolutePath()));
        QCOMPARE(TestEnv::readFile(opened.first()), TestEnv::noise(3000, 1));
        rig.engine->setFileOpener({});
    }

    // The other device stops answering part-way: once the session is gone the row reads
    // "已停止" with "继续" and "取消"; "继续" without a session only says so; once connected
    // again the download goes on from where it stopped and ends byte-exact.
    void pausesAndResumes()
    {
        const QString rel = QStringLiteral("share0/大文件.bin");
        // Stopped right when 1 MiB is stored, on the engine's own thread: the rest cannot
        // arrive whatever the machine's speed.
        const qint64 pid = child.pid();
        auto fired = std::make_shared<std::atomic<bool>>(false);
        const QMetaObject::Connection stopper = connect(
            rig.engine.get(), &P2pEngine::downloadProgress, rig.engine.get(),
            [rel, pid, fired](const QString& r, qint64 received, qint64) {
                if (r == rel && received >= 1048576 && !fired->exchange(true))
                    ::kill(pid_t(pid), SIGSTOP);
            },
            Qt::DirectConnection);
        selectOnly(rel);
        rig.click(QStringLiteral("下载"));
        QCOMPARE(row(rel).text, QStringLiteral("大文件.bin  0%  · 排队"));
        QTRY_VERIFY_WITH_TIMEOUT(fired->load(), 20000);
        disconnect(stopper);
        QTRY_VERIFY(row(rel).text.contains(QStringLiteral("· 下载中")));
        QTest::qWait(300);
        const Row running = row(rel);
        QVERIFY2(running.text.contains(QStringLiteral("% · 下载中")) ||
                     running.text.contains(QStringLiteral("%  · 下载中")),
                 qPrintable(running.text));
        QVERIFY2(
            !running.resume && running.cancel,
            qPrintable(QStringLiteral("%1 %2 %3").arg(running.text).arg(running.resume).arg(running.cancel)));
        Shots::save(rig.window.get(), QStringLiteral("devices-downloading.png"));

        rig.click(QStringLiteral("断开"));
        QTRY_VERIFY(row(rel).text.endsWith(QStringLiteral("· 已停止")));
        const Row paused = row(rel);
        QVERIFY(paused.resume && paused.cancel);
        QCOMPARE(rig.status(), QStringLiteral("下载已停止，重新连接后可继续"));
        const int percent = paused.text.section(QStringLiteral("  "), 1, 1).chopped(1).toInt();
        QVERIFY2(percent >= 12 && percent < 100, qPrintable(paused.text));

        paused.resumeButton->click();
        QCOMPARE(rig.status(), QStringLiteral("请先重新连接后再继续"));
        QVERIFY(row(rel).text.endsWith(QStringLiteral("· 已停止")));

        QVERIFY(child.resume());
        QTRY_COMPARE_WITH_TIMEOUT(badgeState(), QStringLiteral("on"), 10000);
        QTRY_VERIFY(!rig.engine->isConnectedTo(childId));
        rig.selectDevice(childId);
        rig.click(QStringLiteral("连接"));
        QTRY_VERIFY_WITH_TIMEOUT(rig.engine->sessionReadyTo(childId), 20000);
        // Agreed again with that device: the engine goes on by itself; "继续" would too.
        if (row(rel).resume)
            row(rel).resumeButton->click();
        QTRY_COMPARE_WITH_TIMEOUT(row(rel).text, QStringLiteral("大文件.bin  100%  · 完成"), 30000);
        const QByteArray got = TestEnv::readFile(downloads() + QStringLiteral("/大文件.bin"));
        QCOMPARE(got.size(), kBigSize);
        QCOMPARE(QCryptographicHash::hash(got, QCryptographicHash::Sha256),
                 QCryptographicHash::hash(TestEnv::noise(kBigSize, 4), QCryptographicHash::Sha256));
    }

    // "打开 / 播放" on a video hands the local stream address to the player; the address
    // serves byte ranges of the other device's file; closing the playback window ends it.
    void handsAVideoToThePlayer()
    {
        // Has to exist before the click, or the address would go to the real desktop.
        UrlCatcher catcher;
        // The reconnect in the previous test listed the share anew, so the root is awaited and
        // opened again here.
        QTRY_COMPARE(DevicesRig::findItem(rig.shareTree(0), QStringLiteral("share0")) != nullptr, true);
        QTreeWidgetItem* root = DevicesRig::findItem(rig.shareTree(0), QStringLiteral("share0"));
        root->setExpanded(true);
        QTRY_VERIFY(DevicesRig::findItem(rig.shareTree(0), QStringLiteral("share0/旅行.mp4")));
        selectOnly(QStringLiteral("share0/旅行.mp4"));
        const int rows = rig.downloadLists().value(0)->count();
        rig.click(QStringLiteral("打开 / 播放"));
        QTRY_COMPARE(catcher.urls.size(), 1);
        const QUrl url = catcher.urls.first();
        QCOMPARE(url.host(), QStringLiteral("127.0.0.1"));
        QCOMPARE(url.path(), QStringLiteral("/video"));
        QCOMPARE(rig.status(), QStringLiteral("正在播放"));
        QCOMPARE(rig.downloadLists().value(0)->count(), rows); // streamed, not downloaded
        QDialog* playback = nullptr;
        for (QDialog* d : rig.window->findChildren<QDialog*>()) {
            // Looks for the title among visible dialogs only, since a window may also own dialogs
            // that are hidden.
            if (d->isVisible() && d->windowTitle() == QStringLiteral("视频播放中"))
                playback = d;
        }
        QVERIFY(playback);

        QNetworkAccessManager nam;
        QNetworkRequest req(url);
        // Both ends of a byte range are included: 165535 - 100000 + 1 = 65536 bytes, the length
        // compared with the noise below. The range starts well inside the file, so a server that
        // ignored the header would fail on the status, the header and the content.
        req.setRawHeader("Range", "bytes=100000-165535");
        QNetworkReply* reply = nam.get(req);
        QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 20000);
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 206);
        QCOMPARE(reply->rawHeader("Content-Range"), QByteArray("bytes 100000-165535/700000"));
        QCOMPARE(reply->readAll(), TestEnv::noise(700000, 2).mid(100000, 65536));
        reply->deleteLater();

        QVERIFY(rig.window->videoServerForTest());
        playback->close();
        QTRY_VERIFY(!rig.window->videoServerForTest());
        QCOMPARE(rig.status(), QStringLiteral("视频流已停止"));
        // The same address is asked once more after the window has closed. It must now fail, which
        // shows that the stream has really ended and not just its dialog.
        QNetworkReply* after = nam.get(QNetworkRequest(url));
        QTRY_VERIFY(after->isFinished());
        QVERIFY(after->error() != QNetworkReply::NoError);
        after->deleteLater();
    }
};

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // A process started as the second client runs that client here and leaves with its exit code.
    // This has to come before the test object, or the child would run the tests itself.
    if (const auto rc = ChildClient::runIfChild(app))
        return *rc;
    Startup::applyIdentity(app);
    // Fixes the font resolution, so text widths and saved pictures do not depend on the screen's
    // own setting.
    app.setAttribute(Qt::AA_Use96Dpi, true);
    DevicesEndToEndTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_devices_e2e.moc"
