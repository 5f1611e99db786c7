/*
 * Tests the main window's download strips at two levels. The cheaper tests emit the engine's
 * signals by hand, or insert rows directly, and read the resulting label, buttons, tooltip and
 * status at once, without any transfer. The slower ones start two host processes that offer
 * different bytes under one relPath, download through the real tree and button, and compare the
 * file on disk. The tests find a row by its relPath, which stays the same while the displayed name
 * and state change. The two share folders are written once and reused, while the download folder
 * is emptied before each run of a test.
 */
#include "DevicesRig.h"
#include "ShotUtil.h"
#include "app/DownloadFolder.h"

#include "support/TestEnv.h"
#include "ui/kit/Theme.h"
#include "ui/main/DownloadRowLabel.h"

#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTabWidget>
#include <QTest>

#include <csignal>
#include <limits>

using namespace StartupUi;

// The download rows as the engine's download signals drive them (percentages of any size,
// the repaint throttle on an injected clock, pause, cancel, files without progress), and
// where a download comes from: the device whose listing the tree shows, also when the
// engine's active peer has changed meanwhile, and "继续" from the row's own device.
class DownloadsTest : public QObject
{
    Q_OBJECT

private:
    // Share folders of the two hosts, filled in initTestCase and only read afterwards.
    QString dirB;
    QString dirC;

    // Snapshot of one strip. The text and the two flags are copied and go stale with the next
    // signal, so tests take a new one after each step; the button pointers still refer to the live
    // widgets.
    struct Row
    {
        QString text;
        bool resume = false;
        bool cancel = false;
        QPushButton* resumeButton = nullptr;
        QPushButton* cancelButton = nullptr;
        bool found = false;
    };
    // Looks the row up by the relPath kept in Qt::UserRole, not by its label, because the label
    // may show another name. List 0 is the default and list 1 is the friends page. A missing list
    // or relPath gives the defaults: empty text, found false and null buttons, so check before
    // clicking.
    static Row row(DevicesRig& rig, const QString& relPath, int list = 0)
    {
        Row r;
        QListWidget* l = rig.downloadLists().value(list);
        for (int i = 0; l && i < l->count(); ++i) {
            if (l->item(i)->data(Qt::UserRole).toString() != relPath)
                continue;
            QWidget* w = l->itemWidget(l->item(i));
            r.found = true;
            r.text = w->findChild<QLabel*>(QStringLiteral("dlLabel"))->text();
            r.resumeButton = w->findChild<QPushButton*>(QStringLiteral("dlResume"));
            r.cancelButton = w->findChild<QPushButton*>(QStringLiteral("dlCancel"));
            // isVisibleTo(w) asks whether the button would show if its row did. isVisible() would
            // also be false whenever the window or the tab holding this list is hidden, and the
            // flags would then say nothing about the row's state.
            r.resume = r.resumeButton->isVisibleTo(w);
            r.cancel = r.cancelButton->isVisibleTo(w);
        }
        return r;
    }

    // Waits for the root listing, opens it and selects the one file.
    static bool selectFile(DevicesRig& rig, const QString& relPath)
    {
        QTreeWidget* tree = rig.shareTree(0);
        // One deadline covers both waits, so listing the root and then its content may take 10
        // seconds together, not each.
        QDeadlineTimer deadline(10000);
        while (!deadline.hasExpired() && !DevicesRig::findItem(tree, QStringLiteral("share0")))
            QTest::qWait(20);
        QTreeWidgetItem* root = DevicesRig::findItem(tree, QStringLiteral("share0"));
        if (!root)
            return false;
        // The file's item is awaited only after the root is expanded, so a caller needs a
        // connected device whose listing can still arrive.
        root->setExpanded(true);
        while (!deadline.hasExpired() && !DevicesRig::findItem(tree, relPath))
            QTest::qWait(20);
        QTreeWidgetItem* item = DevicesRig::findItem(tree, relPath);
        if (!item)
            return false;
        // The download button works on the selection, so anything left from an earlier call has to
        // go for exactly this file to be fetched.
        tree->clearSelection();
        item->setSelected(true);
        return true;
    }

    static QString downloads() { return resolveDownloadDir(QString()); }

    // A 120-character Chinese file name.
    static QString longChineseName()
    {
        // Ten characters repeated 12 times, plus the extension, make 124 characters: wide enough
        // to force the label to shorten the name.
        return QStringLiteral("夏日海边旅行高清纪录").repeated(12) + QStringLiteral(".mp4");
    }

private Q_SLOTS:
    void initTestCase()
    {
        TestEnv::setClientIdentity();
        // Two devices that share a file under the same relPath, with different bytes.
        dirB = QDir(TestEnv::scratchDir()).filePath(QStringLiteral("share-b"));
        dirC = QDir(TestEnv::scratchDir()).filePath(QStringLiteral("share-c"));
        // Both files have the same name and the same 4 MiB length and differ only by the noise
        // seed, so a download from the wrong device shows up in a byte comparison and nowhere
        // else. The size also leaves room to interrupt a transfer after its first MiB.
        QVERIFY(TestEnv::writeFile(dirB + QStringLiteral("/same.bin"), TestEnv::noise(4 * 1048576, 1)));
        QVERIFY(TestEnv::writeFile(dirC + QStringLiteral("/same.bin"), TestEnv::noise(4 * 1048576, 2)));
    }

    // Qt Test calls this before every test function and every data row. A same.bin left behind
    // would make the next first download end up as "same (1).bin" and break the expected texts.
    void init() { QDir(downloads()).removeRecursively(); }

    void rowsFollowTheSignals()
    {
        DevicesRig rig;
        QVERIFY(rig.setUp());
        // The window reads this variable as its clock, so time moves only where the test adds to
        // it and the throttle behaves the same on a slow machine.
        qint64 now = 1000;
        rig.window->setClockForTest([&now] { return now; });
        P2pEngine* e = rig.engine.get();
        const QString rel = QStringLiteral("share0/dir/a.txt");

        rig.window->upsertDownloadRow(rel, QStringLiteral("a.txt"), 0, QStringLiteral("排队"));
        Row r = row(rig, rel);
        QCOMPARE(r.text, QStringLiteral("a.txt  0%  · 排队"));
        QVERIFY(!r.resume && r.cancel);
        QCOMPARE(row(rig, rel, 1).text, r.text); // the same row on the friends page

        // 100 of 1000 bytes is 10%. The row is read right after the emit with no event loop pass
        // between, so the window has to handle the signal synchronously.
        Q_EMIT e->downloadProgress(rel, 100, 1000);
        QCOMPARE(row(rig, rel).text, QStringLiteral("a.txt  10%  · 下载中"));
        // A new percent within the throttle gap still shows; 100 always does.
        now += 10;
        Q_EMIT e->downloadProgress(rel, 110, 1000);
        QCOMPARE(row(rig, rel).text, QStringLiteral("a.txt  11%  · 下载中"));
        now += 10;
        Q_EMIT e->downloadProgress(rel, 1000, 1000);
        QCOMPARE(row(rig, rel).text, QStringLiteral("a.txt  100%  · 下载中"));

        // The percentage may go down: the row stood at 100% and a pause at 400 of 1000 bytes must
        // bring it to 40%, not keep the highest value seen.
        Q_EMIT e->downloadPaused(rel, 400, 1000);
        r = row(rig, rel);
        QCOMPARE(r.text, QStringLiteral("a.txt  40%  · 已停止"));
        QVERIFY(r.resume && r.cancel);
        QCOMPARE(rig.status(), QStringLiteral("下载已停止，重新连接后可继续"));
        Q_EMIT e->downloadCancelled(rel);
        Q_EMIT e->downloadCancelled(rel); // a running download's cancel comes twice
        r = row(rig, rel);
        // Cancelling drops the progress to 0% and hides both buttons. The second signal must leave
        // the row as the first one did.
        QCOMPARE(r.text, QStringLiteral("a.txt  0%  · 已取消"));
        QVERIFY(!r.resume && !r.cancel);
        QCOMPARE(rig.status(), QStringLiteral("已取消下载"));

        // Started again: the same row, at the top of nothing new.
        rig.window->upsertDownloadRow(rel, QStringLiteral("a.txt"), 0, QStringLiteral("排队"));
        Q_EMIT e->downloadFailed(rel, QStringLiteral("write fail"));
        QCOMPARE(row(rig, rel).text, QStringLiteral("a.txt  0%  · 失败"));
        // Only "失败" shows; the engine's reason is the row's tooltip, until it moves on.
        for (int list = 0; list < 2; ++list) {
            QWidget* w = row(rig, rel, list).cancelButton->parentWidget();
            QCOMPARE(w->toolTip(), QStringLiteral("a.txt\nwrite fail"));
            QCOMPARE(w->findChild<QLabel*>(QStringLiteral("dlLabel"))->toolTip(), w->toolTip());
        }
        // Queuing the same relPath again reuses the row and must clear the old failure reason, or
        // a running download would still show it.
        rig.window->upsertDownloadRow(rel, QStringLiteral("a.txt"), 0, QStringLiteral("排队"));
        QVERIFY(row(rig, rel).cancelButton->parentWidget()->toolTip().isEmpty());
        Q_EMIT e->downloadFailed(rel, QStringLiteral("write fail"));
        QCOMPARE(rig.status(), QStringLiteral("下载失败"));
        // Every signal and upsert so far used one relPath, so there must still be a single row.
        QCOMPARE(rig.downloadLists().value(0)->count(), 1);

        // A peer's name is shown as the characters it is.
        Q_EMIT e->downloadProgress(QStringLiteral("share0/<b>bold<b>.txt"), 1, 2);
        QListWidget* list = rig.downloadLists().value(0);
        // New rows go in at the top, so item 0 is the one just created by the progress signal.
        QLabel* label = list->itemWidget(list->item(0))->findChild<QLabel*>(QStringLiteral("dlLabel"));
        // With QLabel's default automatic format, a name that looks like markup would be rendered
        // as rich text and its tags would vanish from the display.
        QCOMPARE(label->textFormat(), Qt::PlainText);
        QCOMPARE(label->text(), QStringLiteral("<b>bold<b>.txt  50%  · 下载中"));

        // An empty file finishes without any progress; a chat file is named by its UUID.
        Q_EMIT e->downloadFinished(QStringLiteral("share0/empty.txt"), QStringLiteral("/x/empty.txt"), false);
        // No row existed for this relPath: the finished signal alone has to create it and set it
        // to 100%.
        QCOMPARE(row(rig, QStringLiteral("share0/empty.txt")).text,
                 QStringLiteral("empty.txt  100%  · 完成"));
        Q_EMIT e->downloadProgress(QStringLiteral("__chat__/0c1d"), 5, 10);
        QCOMPARE(row(rig, QStringLiteral("__chat__/0c1d")).text, QStringLiteral("0c1d  50%  · 下载中"));
        QCOMPARE(rig.downloadLists().value(0)->item(0)->data(Qt::UserRole).toString(),
                 QStringLiteral("__chat__/0c1d"));
        QCOMPARE(rig.status(), QStringLiteral("下载完成")); // progress leaves the status alone
    }

    // Sizes beyond 32 bits, and beyond what received * 100 can hold in 64.
    // Each strip keeps its controls inside it with their whole text, and a long name gives
    // way to the percentage and the state: in both themes, at the window's default and its
    // smallest size, downloading, paused and finished.
    void stripsFitAtEverySize_data() { Shots::themeAndSizeRows(); }

    void stripsFitAtEverySize()
    {
        QFETCH(QString, theme);
        QFETCH(bool, smallest);
        Theme::apply(*qApp, theme);
        // No engine is needed here, since the rows are inserted directly. The theme is applied
        // first so that the window is built and measured with it.
        MainWindow w(nullptr, nullptr);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        if (smallest)
            w.resize(w.minimumSizeHint());
        const QString longName = longChineseName();
        const QString longRel = QStringLiteral("share0/") + longName;
        // Each insertion goes to the top, so the lists end up in reverse: item 0 is the paused
        // long name, item 1 the finished long name, item 2 b.bin and item 3 a.bin.
        w.upsertDownloadRow(QStringLiteral("share0/a.bin"), QStringLiteral("a.bin"), 37,
                            QStringLiteral("下载中"));
        w.upsertDownloadRow(QStringLiteral("share0/b.bin"), QStringLiteral("b.bin"), 40,
                            QStringLiteral("已停止"));
        w.upsertDownloadRow(longRel, longName, 100, QStringLiteral("完成"));
        w.upsertDownloadRow(QStringLiteral("share0/paused-") + longName, longName, 64,
                            QStringLiteral("已停止"));
        // Lets pending layout work finish before any geometry is read. The same is needed again
        // after each change of tab below.
        QCoreApplication::processEvents();

        auto* tabs = w.findChild<QTabWidget*>(QStringLiteral("MainTabs"));
        auto* friendTabs = w.findChild<QTabWidget*>(QStringLiteral("FriendContentTabs"));
        const QList<QListWidget*> lists = w.findChildren<QListWidget*>(QStringLiteral("DownloadTaskList"));
        QCOMPARE(lists.size(), 2);
        for (int page = 0; page < 2; ++page) {
            tabs->setCurrentIndex(page);
            friendTabs->setCurrentIndex(1);
            QCoreApplication::processEvents();
            // Both lists hold the same rows, but only the one on the current page is visible and
            // laid out, so that is the one to measure.
            QListWidget* list = nullptr;
            for (QListWidget* l : lists)
                list = l->isVisible() ? l : list;
            QVERIFY(list);
            QCOMPARE(list->count(), 4);
            for (int i = 0; i < list->count(); ++i) {
                QWidget* row = list->itemWidget(list->item(i));
                const QString where = QStringLiteral("%1 row %2").arg(page).arg(i);
                QVERIFY2(row->width() <= list->viewport()->width(), qPrintable(where));
                for (QWidget* c : row->findChildren<QWidget*>()) {
                    // Buttons that do not apply to a row's state are hidden, and their geometry
                    // means nothing.
                    if (!c->isVisible())
                        continue;
                    // geometry() is in the coordinates of the widget's parent, so the comparison
                    // with the row's rectangle holds for controls placed directly in the row.
                    QVERIFY2(row->rect().contains(c->geometry()), qPrintable(where + c->objectName()));
                    auto* b = qobject_cast<QPushButton*>(c);
                    if (!b)
                        continue;
                    // The style is asked for the area left inside the button's frame and padding.
                    // Comparing the text with the full button width would miss letters that are
                    // cut off by the padding.
                    QStyleOptionButton opt;
                    opt.initFrom(b);
                    opt.text = b->text();
                    const QRect inner = b->style()->subElementRect(QStyle::SE_PushButtonContents, &opt, b);
                    QVERIFY2(b->fontMetrics().horizontalAdvance(b->text()) <= inner.width(),
                             qPrintable(where + b->text()));
                    QVERIFY2(b->fontMetrics().height() <= inner.height(), qPrintable(where + b->text()));
                }
                // What the label draws ends with the percentage and the state, within it.
                auto* label =
                    dynamic_cast<DownloadRowLabel*>(row->findChild<QLabel*>(QStringLiteral("dlLabel")));
                // A plain QLabel would fail here: shownText() comes from DownloadRowLabel and
                // gives the shortened text, while text() keeps the full one.
                QVERIFY(label);
                const QString tail = label->text().mid(label->text().lastIndexOf(QStringLiteral("  "), -4));
                const QString shown = label->shownText();
                QVERIFY2(shown.endsWith(tail), qPrintable(where + shown));
                QVERIFY2(label->fontMetrics().horizontalAdvance(shown) <= label->contentsRect().width(),
                         qPrintable(where + shown));
                // The case is chosen by measured width, not by row, so the check holds for any
                // font and for both window sizes: text that fits must be untouched, and text that
                // does not must carry an ellipsis.
                if (label->fontMetrics().horizontalAdvance(label->text()) <= label->contentsRect().width())
                    QCOMPARE(shown, label->text()); // room enough: nothing is cut
                else
                    QVERIFY2(shown.contains(QStringLiteral("…")), qPrintable(where + shown));
            }
            // Item 1 is the finished long name. Since the strip cuts it, the tooltip has to give
            // it in full.
            QWidget* longRow = list->itemWidget(list->item(1));
            QCOMPARE(longRow->findChild<QLabel*>(QStringLiteral("dlLabel"))->toolTip(), longName);
            // One picture per data row is enough. Theme and size are part of the file name so that
            // the runs do not overwrite each other.
            if (page == 0)
                QVERIFY(w.grab().save(
                    QStringLiteral("%1/download-strips-%2-%3.png")
                        .arg(TestEnv::shotsDir(), theme,
                             smallest ? QStringLiteral("smallest") : QStringLiteral("default"))));
        }
    }

    void hugeSizes_data()
    {
        // Values streamed into a qint64 column must have exactly that type, hence the casts in the
        // rows below.
        QTest::addColumn<qint64>("received");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<QString>("text");
        const qint64 max = std::numeric_limits<qint64>::max();
        // 6 GiB is 6442450944 bytes, more than 32 bits can hold; 6 of 8 gives 75%.
        QTest::newRow("6 GiB of 8") << qint64(6) * (qint64(1) << 30) << qint64(8) * (qint64(1) << 30)
                                    << "big.iso  75%  · 下载中";
        // Multiplying by 100 first would overflow, and dividing as doubles would round the ratio
        // to 1 and show 100%. The expected 99% is the true value rounded down: one byte is still
        // to come.
        QTest::newRow("near the 64-bit limit") << max - 1 << max << "big.iso  99%  · 下载中";
        // 5000 of 10 bytes would be 50000%, so the display has to stop at 100.
        QTest::newRow("more than announced") << qint64(5000) << qint64(10) << "big.iso  100%  · 下载中";
        // A total of 0 must not be divided by; the row stays at 0% however much has arrived.
        QTest::newRow("unknown total") << qint64(5000) << qint64(0) << "big.iso  0%  · 下载中";
    }

    void hugeSizes()
    {
        QFETCH(qint64, received);
        QFETCH(qint64, total);
        QFETCH(QString, text);
        DevicesRig rig;
        QVERIFY(rig.setUp());
        Q_EMIT rig.engine->downloadProgress(QStringLiteral("share0/big.iso"), received, total);
        QCOMPARE(row(rig, QStringLiteral("share0/big.iso")).text, text);
        // The pause signal takes the same sizes, so its percentage must meet the same limits; only
        // the state word differs.
        Q_EMIT rig.engine->downloadPaused(QStringLiteral("share0/big.iso"), received, total);
        QCOMPARE(row(rig, QStringLiteral("share0/big.iso")).text,
                 QString(text).replace(QStringLiteral("下载中"), QStringLiteral("已停止")));
    }

    void nothingToDownload()
    {
        DevicesRig rig;
        QVERIFY(rig.setUp());
        // Has to exist before the first click, because it collects the boxes the clicks raise,
        // each as title and text joined by a bar.
        BoxAnswerer boxes;
        rig.click(QStringLiteral("下载"));
        QCOMPARE(boxes.seen, QStringList{QStringLiteral("提示|请选择一个或多个文件")});
        // A listing without a session behind it.
        rig.window->fillShareTree(rig.shareTree(0), QString(),
                                  {QJsonObject{{QStringLiteral("name"), QStringLiteral("a.txt")},
                                               {QStringLiteral("type"), QStringLiteral("FILE")},
                                               {QStringLiteral("relPath"), QStringLiteral("share0/a.txt")},
                                               {QStringLiteral("size"), 3}}});
        // With an item selected the click gets past the "select a file" message and reaches the
        // session check, which gives the second box.
        rig.shareTree(0)->topLevelItem(0)->setSelected(true);
        rig.click(QStringLiteral("下载"));
        QCOMPARE(boxes.seen.value(1), QStringLiteral("提示|会话未就绪，无法传输文件"));
        // Neither refusal may leave a queued row behind.
        QCOMPARE(rig.downloadLists().value(0)->count(), 0);
    }

    // The tree shows B's files while the engine's active peer has become C (an incoming
    // session makes itself the active one): "下载" still fetches B's file, not C's file of
    // the same relPath.
    void downloadsFromTheDeviceTheTreeShows()
    {
        DevicesRig rig;
        QVERIFY(rig.setUp());
        // Each host shares one folder, which appears as share0 on both, so the two files end up
        // with the same relPath.
        auto b = rig.startHost(QStringLiteral("dev-b-0002"), QStringLiteral("B机"), {dirB});
        auto c = rig.startHost(QStringLiteral("dev-c-0003"), QStringLiteral("C机"), {dirC});
        QVERIFY(b && c);
        QVERIFY(rig.logInAndList({QStringLiteral("dev-b-0002"), QStringLiteral("dev-c-0003")}, 3));
        c->request(QStringLiteral("connect"), {{QStringLiteral("deviceId"), rig.deviceId}});
        QTRY_VERIFY_WITH_TIMEOUT(rig.engine->sessionReadyTo(QStringLiteral("dev-c-0003")), 15000);
        // B is connected after C's incoming session is ready, so the tree lists B's files.
        // Selecting the file before C is made active then sets up the mismatch under test.
        QVERIFY(rig.connectTo(QStringLiteral("dev-b-0002")));
        QVERIFY(selectFile(rig, QStringLiteral("share0/same.bin")));
        rig.engine->setActivePeer(QStringLiteral("dev-c-0003"));
        QTRY_COMPARE(rig.engine->connectedPeerId(), QStringLiteral("dev-c-0003"));

        rig.click(QStringLiteral("下载"));
        QTRY_COMPARE_WITH_TIMEOUT(row(rig, QStringLiteral("share0/same.bin")).text,
                                  QStringLiteral("same.bin  100%  · 完成"), 20000);
        // Seed 1 is B's content. C's file would give the same name, size and row text, so this
        // comparison is what tells them apart.
        QCOMPARE(TestEnv::readFile(downloads() + QStringLiteral("/same.bin")),
                 TestEnv::noise(4 * 1048576, 1));

        // Again: the file is kept and the new one gets a free name, which its row shows.
        QVERIFY(selectFile(rig, QStringLiteral("share0/same.bin")));
        rig.click(QStringLiteral("下载"));
        // The row is still found by the unchanged relPath. Its old text "same.bin  100%" differs
        // from the expected one, so the wait cannot be satisfied by the first download.
        QTRY_COMPARE_WITH_TIMEOUT(row(rig, QStringLiteral("share0/same.bin")).text,
                                  QStringLiteral("same (1).bin  100%  · 完成"), 20000);
        QCOMPARE(row(rig, QStringLiteral("share0/same.bin"), 1).text,
                 QStringLiteral("same (1).bin  100%  · 完成"));
        QVERIFY(QFileInfo::exists(downloads() + QStringLiteral("/same (1).bin")));
    }

    // A download from B stops when B goes away. With C connected and active, "继续" asks B
    // (not connected: it says so and C is asked for nothing); once B is back the download
    // ends with B's bytes.
    void resumeAsksTheRowsDevice()
    {
        DevicesRig rig;
        QVERIFY(rig.setUp());
        auto b = rig.startHost(QStringLiteral("dev-b-0002"), QStringLiteral("B机"), {dirB});
        auto c = rig.startHost(QStringLiteral("dev-c-0003"), QStringLiteral("C机"), {dirC});
        QVERIFY(b && c);
        QVERIFY(rig.logInAndList({QStringLiteral("dev-b-0002"), QStringLiteral("dev-c-0003")}, 3));
        QVERIFY(rig.connectTo(QStringLiteral("dev-b-0002")));
        QVERIFY(selectFile(rig, QStringLiteral("share0/same.bin")));

        const QString rel = QStringLiteral("share0/same.bin");
        const qint64 pid = b->pid();
        // The flag is shared between the lambda and the test and may be touched from the thread
        // that emits the signal, hence atomic. exchange() lets only the first matching signal stop
        // the process.
        auto fired = std::make_shared<std::atomic<bool>>(false);
        // The direct connection runs the lambda inside the emit, at 1 MiB of 4. A queued call
        // could come after the whole file had arrived, leaving nothing to resume.
        const QMetaObject::Connection stopper = connect(
            rig.engine.get(), &P2pEngine::downloadProgress, rig.engine.get(),
            [rel, pid, fired](const QString& r, qint64 received, qint64) {
                if (r == rel && received >= 1048576 && !fired->exchange(true))
                    ::kill(pid_t(pid), SIGSTOP);
            },
            Qt::DirectConnection);
        rig.click(QStringLiteral("下载"));
        QTRY_VERIFY_WITH_TIMEOUT(fired->load(), 20000);
        disconnect(stopper);
        // SIGSTOP freezes B without closing its connections, so the session is ended from this
        // side, which is what puts the row into the stopped state.
        rig.engine->disconnectPeer(QStringLiteral("dev-b-0002"));
        QTRY_VERIFY(row(rig, rel).text.endsWith(QStringLiteral("· 已停止")));

        QVERIFY(rig.connectTo(QStringLiteral("dev-c-0003")));
        QTRY_COMPARE(rig.engine->connectedPeerId(), QStringLiteral("dev-c-0003"));
        int progress = 0;
        // Counts progress for this relPath from any device. With only C connected, a single signal
        // would mean that the wrong device had been asked.
        const QMetaObject::Connection counter =
            connect(rig.engine.get(), &P2pEngine::downloadProgress, this,
                    [&progress, rel](const QString& r, qint64, qint64) { progress += r == rel; });
        row(rig, rel).resumeButton->click();
        QCOMPARE(rig.status(), QStringLiteral("请先重新连接后再继续"));
        // Gives a wrongly sent request time to produce progress; checking at once would pass even
        // if C had been asked.
        QTest::qWait(300);
        QVERIFY(row(rig, rel).text.endsWith(QStringLiteral("· 已停止")));
        QCOMPARE(progress, 0); // nothing came from C
        // The lambda refers to a local variable while its context object outlives this function,
        // so it must not stay connected.
        disconnect(counter);

        QVERIFY(b->resume());
        // The old session has to be gone first, or the connect below could meet its remains
        // instead of making a new one.
        QTRY_VERIFY_WITH_TIMEOUT(!rig.engine->isConnectedTo(QStringLiteral("dev-b-0002")), 5000);
        QVERIFY(rig.connectTo(QStringLiteral("dev-b-0002")));
        // The download may already be running again after the reconnect, in which case the button
        // is hidden. The test accepts both ways and clicks only when the row still offers it.
        if (row(rig, rel).resume)
            row(rig, rel).resumeButton->click();
        QTRY_COMPARE_WITH_TIMEOUT(row(rig, rel).text, QStringLiteral("same.bin  100%  · 完成"), 20000);
        // Compares the whole file, so the part from before the stop and the part from after it
        // must both be B's bytes and join without a gap or overlap.
        QCOMPARE(TestEnv::readFile(downloads() + QStringLiteral("/same.bin")),
                 TestEnv::noise(4 * 1048576, 1));
    }
};

// Supplies main() with a QApplication, which the widgets need. The moc output is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(DownloadsTest)
#include "tst_downloads.moc"
