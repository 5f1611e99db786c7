#include "DevicesRig.h"
#include "app/DownloadFolder.h"

#include "support/TestEnv.h"

#include <QDir>
#include <QLabel>
#include <QPushButton>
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
    QString dirB;
    QString dirC;

    struct Row
    {
        QString text;
        bool resume = false;
        bool cancel = false;
        QPushButton* resumeButton = nullptr;
        QPushButton* cancelButton = nullptr;
        bool found = false;
    };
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
            r.resume = r.resumeButton->isVisibleTo(w);
            r.cancel = r.cancelButton->isVisibleTo(w);
        }
        return r;
    }

    static QByteArray pattern(qint64 size, int seed)
    {
        QByteArray b(size, Qt::Uninitialized);
        quint32 x = 0x9e3779b9u * quint32(seed + 1);
        for (qint64 i = 0; i < size; ++i) {
            x = x * 1664525u + 1013904223u;
            b[i] = char(x >> 24);
        }
        return b;
    }

    // Waits for the root listing, opens it and selects the one file.
    static bool selectFile(DevicesRig& rig, const QString& relPath)
    {
        QTreeWidget* tree = rig.shareTree(0);
        QDeadlineTimer deadline(10000);
        while (!deadline.hasExpired() && !DevicesRig::findItem(tree, QStringLiteral("share0")))
            QTest::qWait(20);
        QTreeWidgetItem* root = DevicesRig::findItem(tree, QStringLiteral("share0"));
        if (!root)
            return false;
        root->setExpanded(true);
        while (!deadline.hasExpired() && !DevicesRig::findItem(tree, relPath))
            QTest::qWait(20);
        QTreeWidgetItem* item = DevicesRig::findItem(tree, relPath);
        if (!item)
            return false;
        tree->clearSelection();
        item->setSelected(true);
        return true;
    }

    static QString downloads() { return resolveDownloadDir(QString()); }

private Q_SLOTS:
    void initTestCase()
    {
        TestEnv::setClientIdentity();
        // Two devices that share a file under the same relPath, with different bytes.
        dirB = QDir(TestEnv::scratchDir()).filePath(QStringLiteral("share-b"));
        dirC = QDir(TestEnv::scratchDir()).filePath(QStringLiteral("share-c"));
        QVERIFY(TestEnv::writeFile(dirB + QStringLiteral("/same.bin"), pattern(4 * 1048576, 1)));
        QVERIFY(TestEnv::writeFile(dirC + QStringLiteral("/same.bin"), pattern(4 * 1048576, 2)));
    }

    void init() { QDir(downloads()).removeRecursively(); }

    void rowsFollowTheSignals()
    {
        DevicesRig rig;
        QVERIFY(rig.setUp());
        qint64 now = 1000;
        rig.window->setClockForTest([&now] { return now; });
        P2pEngine* e = rig.engine.get();
        const QString rel = QStringLiteral("share0/dir/a.txt");

        rig.window->upsertDownloadRow(rel, QStringLiteral("a.txt"), 0, QStringLiteral("排队"));
        Row r = row(rig, rel);
        QCOMPARE(r.text, QStringLiteral("a.txt  0%  · 排队"));
        QVERIFY(!r.resume && r.cancel);
        QCOMPARE(row(rig, rel, 1).text, r.text); // the same row on the friends page

        Q_EMIT e->downloadProgress(rel, 100, 1000);
        QCOMPARE(row(rig, rel).text, QStringLiteral("a.txt  10%  · 下载中"));
        // A new percent within the throttle gap still shows; 100 always does.
        now += 10;
        Q_EMIT e->downloadProgress(rel, 110, 1000);
        QCOMPARE(row(rig, rel).text, QStringLiteral("a.txt  11%  · 下载中"));
        now += 10;
        Q_EMIT e->downloadProgress(rel, 1000, 1000);
        QCOMPARE(row(rig, rel).text, QStringLiteral("a.txt  100%  · 下载中"));

        Q_EMIT e->downloadPaused(rel, 400, 1000);
        r = row(rig, rel);
        QCOMPARE(r.text, QStringLiteral("a.txt  40%  · 已停止"));
        QVERIFY(r.resume && r.cancel);
        QCOMPARE(rig.status(), QStringLiteral("下载已停止，重新连接后可继续"));
        Q_EMIT e->downloadCancelled(rel);
        Q_EMIT e->downloadCancelled(rel); // a running download's cancel comes twice
        r = row(rig, rel);
        QCOMPARE(r.text, QStringLiteral("a.txt  0%  · 已取消"));
        QVERIFY(!r.resume && !r.cancel);
        QCOMPARE(rig.status(), QStringLiteral("已取消下载"));

        // Started again: the same row, at the top of nothing new.
        rig.window->upsertDownloadRow(rel, QStringLiteral("a.txt"), 0, QStringLiteral("排队"));
        Q_EMIT e->downloadFailed(rel, QStringLiteral("write fail"));
        QCOMPARE(row(rig, rel).text, QStringLiteral("a.txt  0%  · 失败"));
        QCOMPARE(rig.status(), QStringLiteral("下载失败"));
        QCOMPARE(rig.downloadLists().value(0)->count(), 1);

        // A peer's name is shown as the characters it is.
        Q_EMIT e->downloadProgress(QStringLiteral("share0/<b>bold<b>.txt"), 1, 2);
        QListWidget* list = rig.downloadLists().value(0);
        QLabel* label = list->itemWidget(list->item(0))->findChild<QLabel*>(QStringLiteral("dlLabel"));
        QCOMPARE(label->textFormat(), Qt::PlainText);
        QCOMPARE(label->text(), QStringLiteral("<b>bold<b>.txt  50%  · 下载中"));

        // An empty file finishes without any progress; a chat file is named by its UUID.
        Q_EMIT e->downloadFinished(QStringLiteral("share0/empty.txt"), QStringLiteral("/x/empty.txt"), false);
        QCOMPARE(row(rig, QStringLiteral("share0/empty.txt")).text,
                 QStringLiteral("empty.txt  100%  · 完成"));
        Q_EMIT e->downloadProgress(QStringLiteral("__chat__/0c1d"), 5, 10);
        QCOMPARE(row(rig, QStringLiteral("__chat__/0c1d")).text, QStringLiteral("0c1d  50%  · 下载中"));
        QCOMPARE(rig.downloadLists().value(0)->item(0)->data(Qt::UserRole).toString(),
                 QStringLiteral("__chat__/0c1d"));
        QCOMPARE(rig.status(), QStringLiteral("下载完成")); // progress leaves the status alone
    }

    // Sizes beyond 32 bits, and beyond what received * 100 can hold in 64.
    void hugeSizes_data()
    {
        QTest::addColumn<qint64>("received");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<QString>("text");
        const qint64 max = std::numeric_limits<qint64>::max();
        QTest::newRow("6 GiB of 8") << qint64(6) * (qint64(1) << 30) << qint64(8) * (qint64(1) << 30)
                                    << "big.iso  75%  · 下载中";
        QTest::newRow("near the 64-bit limit") << max - 1 << max << "big.iso  99%  · 下载中";
        QTest::newRow("more than announced") << qint64(5000) << qint64(10) << "big.iso  100%  · 下载中";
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
        Q_EMIT rig.engine->downloadPaused(QStringLiteral("share0/big.iso"), received, total);
        QCOMPARE(row(rig, QStringLiteral("share0/big.iso")).text,
                 QString(text).replace(QStringLiteral("下载中"), QStringLiteral("已停止")));
    }

    void nothingToDownload()
    {
        DevicesRig rig;
        QVERIFY(rig.setUp());
        BoxAnswerer boxes;
        rig.click(QStringLiteral("下载"));
        QCOMPARE(boxes.seen, QStringList{QStringLiteral("提示|请选择一个或多个文件")});
        // A listing without a session behind it.
        rig.window->fillShareTree(rig.shareTree(0), QString(),
                                  {QJsonObject{{QStringLiteral("name"), QStringLiteral("a.txt")},
                                               {QStringLiteral("type"), QStringLiteral("FILE")},
                                               {QStringLiteral("relPath"), QStringLiteral("share0/a.txt")},
                                               {QStringLiteral("size"), 3}}});
        rig.shareTree(0)->topLevelItem(0)->setSelected(true);
        rig.click(QStringLiteral("下载"));
        QCOMPARE(boxes.seen.value(1), QStringLiteral("提示|会话未就绪，无法传输文件"));
        QCOMPARE(rig.downloadLists().value(0)->count(), 0);
    }

    // The tree shows B's files while the engine's active peer has become C (an incoming
    // session makes itself the active one): "下载" still fetches B's file, not C's file of
    // the same relPath.
    void downloadsFromTheDeviceTheTreeShows()
    {
        DevicesRig rig;
        QVERIFY(rig.setUp());
        auto b = rig.startHost(QStringLiteral("dev-b-0002"), QStringLiteral("B机"), {dirB});
        auto c = rig.startHost(QStringLiteral("dev-c-0003"), QStringLiteral("C机"), {dirC});
        QVERIFY(b && c);
        QVERIFY(rig.logInAndList({QStringLiteral("dev-b-0002"), QStringLiteral("dev-c-0003")}, 3));
        c->request(QStringLiteral("connect"), {{QStringLiteral("deviceId"), rig.deviceId}});
        QTRY_VERIFY_WITH_TIMEOUT(rig.engine->sessionReadyTo(QStringLiteral("dev-c-0003")), 15000);
        QVERIFY(rig.connectTo(QStringLiteral("dev-b-0002")));
        QVERIFY(selectFile(rig, QStringLiteral("share0/same.bin")));
        rig.engine->setActivePeer(QStringLiteral("dev-c-0003"));
        QTRY_COMPARE(rig.engine->connectedPeerId(), QStringLiteral("dev-c-0003"));

        rig.click(QStringLiteral("下载"));
        QTRY_COMPARE_WITH_TIMEOUT(row(rig, QStringLiteral("share0/same.bin")).text,
                                  QStringLiteral("same.bin  100%  · 完成"), 20000);
        QCOMPARE(TestEnv::readFile(downloads() + QStringLiteral("/same.bin")), pattern(4 * 1048576, 1));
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
        auto fired = std::make_shared<std::atomic<bool>>(false);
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
        rig.engine->disconnectPeer(QStringLiteral("dev-b-0002"));
        QTRY_VERIFY(row(rig, rel).text.endsWith(QStringLiteral("· 已停止")));

        QVERIFY(rig.connectTo(QStringLiteral("dev-c-0003")));
        QTRY_COMPARE(rig.engine->connectedPeerId(), QStringLiteral("dev-c-0003"));
        int progress = 0;
        const QMetaObject::Connection counter =
            connect(rig.engine.get(), &P2pEngine::downloadProgress, this,
                    [&progress, rel](const QString& r, qint64, qint64) { progress += r == rel; });
        row(rig, rel).resumeButton->click();
        QCOMPARE(rig.status(), QStringLiteral("请先重新连接后再继续"));
        QTest::qWait(300);
        QVERIFY(row(rig, rel).text.endsWith(QStringLiteral("· 已停止")));
        QCOMPARE(progress, 0); // nothing came from C
        disconnect(counter);

        QVERIFY(b->resume());
        QTRY_VERIFY_WITH_TIMEOUT(!rig.engine->isConnectedTo(QStringLiteral("dev-b-0002")), 5000);
        QVERIFY(rig.connectTo(QStringLiteral("dev-b-0002")));
        if (row(rig, rel).resume)
            row(rig, rel).resumeButton->click();
        QTRY_COMPARE_WITH_TIMEOUT(row(rig, rel).text, QStringLiteral("same.bin  100%  · 完成"), 20000);
        QCOMPARE(TestEnv::readFile(downloads() + QStringLiteral("/same.bin")), pattern(4 * 1048576, 1));
    }
};

QTEST_MAIN(DownloadsTest)
#include "tst_downloads.moc"
