#include "DevicesRig.h"
#include "ShotUtil.h"

#include "support/TestEnv.h"
#include "ui/kit/Theme.h"

#include <QDir>
#include <QJsonArray>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>
#include <QToolTip>

using namespace StartupUi;

// The own-devices card against headless peers of the same account: refusals of connect and
// delete, deleting an offline device, the badge's states and re-polish, the relay note,
// rebuilds that fire no selection handler, and sessions that outlive an outdated list.
class DevicesTest : public QObject
{
    Q_OBJECT

private:
    QString shareDir;
    // One window with long Chinese device names, a live session among them, for every
    // size and theme the rows are looked at in.
    std::unique_ptr<DevicesRig> longNames;
    std::unique_ptr<TestHost> longNamedPeer;

    static QString badgeState(DevicesRig& rig) { return rig.badge()->property("state").toString(); }

    // Unlike DevicesRig::connectTo, waits only until the engine counts the device as
    // connected (what the badge and the counter show), not until its session is ready.
    static bool connectUntilConnected(DevicesRig& rig, const QString& id)
    {
        rig.selectDevice(id);
        rig.click(QStringLiteral("连接"));
        QDeadlineTimer deadline(15000);
        while (!deadline.hasExpired()) {
            if (rig.engine->isConnectedTo(id))
                return true;
            QTest::qWait(20);
        }
        return false;
    }

private Q_SLOTS:
    void initTestCase()
    {
        TestEnv::setClientIdentity();
        Theme::apply(*qApp, QStringLiteral("dark"));
        shareDir = QDir(TestEnv::scratchDir()).filePath(QStringLiteral("peer-share"));
        QVERIFY(TestEnv::writeFile(shareDir + QStringLiteral("/a.txt"), "alpha\n"));
        QVERIFY(TestEnv::writeFile(shareDir + QStringLiteral("/sub/b.txt"), "beta\n"));
    }

    void cleanupTestCase()
    {
        longNamedPeer.reset();
        longNames.reset();
    }

    void connectRefusals_data()
    {
        QTest::addColumn<QString>("select"); // "", "own", "offline"
        QTest::addColumn<QString>("box");
        QTest::newRow("nothing selected") << ""
                                          << "提示|请选择一个在线终端";
        QTest::newRow("offline device") << "offline"
                                        << "提示|对端不在线";
    }

    void connectRefusals()
    {
        QFETCH(QString, select);
        QFETCH(QString, box);
        DevicesRig rig;
        QVERIFY(rig.setUp());
        rig.demo->issueToken(rig.userId, QStringLiteral("dev-old-0003"), QStringLiteral("旧电脑"));
        QVERIFY(rig.logInAndList({}, 2));
        if (select == QLatin1String("offline"))
            rig.selectDevice(QStringLiteral("dev-old-0003"));
        BoxAnswerer boxes;
        const QString before = rig.status();
        rig.click(QStringLiteral("连接"));
        QCOMPARE(boxes.seen, QStringList{box});
        QCOMPARE(rig.status(), before);
        QVERIFY(rig.server.requestsTo(QStringLiteral("/api/hole/request")).isEmpty());
    }

    // Only an offline device of another installation can go, after a confirmation naming it.
    void deleteOfflineDevice()
    {
        DevicesRig rig;
        QVERIFY(rig.setUp());
        rig.demo->issueToken(rig.userId, QStringLiteral("dev-old-0003"), QStringLiteral("旧电脑"));
        QVERIFY(rig.logInAndList({}, 2));
        QAbstractButton* remove = rig.pageButton(QStringLiteral("删除"));
        QVERIFY(!remove->isEnabled());
        rig.selectDevice(QStringLiteral("dev-old-0003"));
        QVERIFY(remove->isEnabled());

        BoxAnswerer boxes;
        boxes.accept = false;
        remove->click();
        QCOMPARE(boxes.seen, QStringList{QStringLiteral("删除终端|确定删除离线终端「旧电脑」吗？")});
        QVERIFY(rig.server.requestsTo(QStringLiteral("/api/devices/dev-old-0003")).isEmpty());
        QCOMPARE(rig.deviceList()->count(), 2);

        boxes.accept = true;
        remove->click();
        QTRY_COMPARE(rig.deviceList()->count(), 1);
        QCOMPARE(rig.server.requestsTo(QStringLiteral("/api/devices/dev-old-0003")).size(), 1);
        QCOMPARE(rig.status(), QStringLiteral("本机终端 1 台"));
        QVERIFY(!remove->isEnabled());
    }

    // A list that says a peer is offline while its keyed session still runs (the server
    // noticed the peer's silence before this client did, or the list is simply older) keeps
    // the session and shows the device online.
    void liveSessionOutlivesAnOutdatedList()
    {
        DevicesRig rig;
        QVERIFY(rig.setUp());
        rig.demo->setOnlineWindowMs(400);
        auto peer = rig.startHost(QStringLiteral("dev-peer-0002"), QStringLiteral("笔记本"), {shareDir});
        QVERIFY(peer);
        QVERIFY(rig.logInAndList({QStringLiteral("dev-peer-0002")}, 2));
        QVERIFY(connectUntilConnected(rig, QStringLiteral("dev-peer-0002")));
        QTRY_VERIFY(rig.badge()->text().startsWith(QStringLiteral("已连接")));

        // The peer stops polling: the server soon lists it offline.
        QVERIFY(peer->suspend());
        QTRY_VERIFY_WITH_TIMEOUT(!rig.demo->isOnline(QStringLiteral("dev-peer-0002")), 5000);
        const int lists = int(rig.server.requestsTo(QStringLiteral("/api/devices")).size());
        rig.click(QStringLiteral("刷新"));
        QTRY_COMPARE(int(rig.server.requestsTo(QStringLiteral("/api/devices")).size()), lists + 1);
        QTRY_COMPARE(rig.status(), QStringLiteral("本机终端 2 台"));
        QVERIFY(rig.engine->isConnectedTo(QStringLiteral("dev-peer-0002")));
        QVERIFY(rig.rowOnline(QStringLiteral("dev-peer-0002")));
        QVERIFY(
            rig.deviceRow(QStringLiteral("dev-peer-0002"))->text().contains(QStringLiteral("在线 · 已连接")));
        QVERIFY(peer->resume());
    }

    // A device listed offline (the list came before it was up) is marked online once a
    // session with it becomes ready, here one that the peer started.
    void readySessionMarksItsDeviceOnline()
    {
        DevicesRig rig;
        QVERIFY(rig.setUp());
        rig.demo->issueToken(rig.userId, QStringLiteral("dev-peer-0002"), QStringLiteral("笔记本"));
        QVERIFY(rig.logInAndList({}, 2));
        QVERIFY(!rig.rowOnline(QStringLiteral("dev-peer-0002")));
        auto peer = rig.startHost(QStringLiteral("dev-peer-0002"), QStringLiteral("笔记本"), {shareDir});
        QVERIFY(peer);
        peer->request(QStringLiteral("connect"), {{QStringLiteral("deviceId"), rig.deviceId}});
        QTRY_VERIFY_WITH_TIMEOUT(rig.engine->sessionReadyTo(QStringLiteral("dev-peer-0002")), 15000);
        QTRY_VERIFY(rig.rowOnline(QStringLiteral("dev-peer-0002")));
        QTRY_VERIFY(
            rig.deviceRow(QStringLiteral("dev-peer-0002"))->text().contains(QStringLiteral("在线 · 已连接")));
        // Online now, so it cannot be deleted by mistake.
        rig.selectDevice(QStringLiteral("dev-peer-0002"));
        QVERIFY(!rig.pageButton(QStringLiteral("删除"))->isEnabled());
    }

    // Refreshing the list rebuilds its rows without signals: the selection stays and no
    // selection handler runs for rows that only moved (it would empty and reload the share
    // tree).
    void refreshKeepsSelectionWithoutHandlers()
    {
        DevicesRig rig;
        QVERIFY(rig.setUp());
        auto peer = rig.startHost(QStringLiteral("dev-peer-0002"), QStringLiteral("笔记本"), {shareDir});
        QVERIFY(peer);
        QVERIFY(rig.logInAndList({QStringLiteral("dev-peer-0002")}, 2));
        QVERIFY(connectUntilConnected(rig, QStringLiteral("dev-peer-0002")));
        QTreeWidget* tree = rig.shareTree(0);
        QTRY_COMPARE(tree->topLevelItemCount(), 1);
        QTreeWidgetItem* root = tree->topLevelItem(0);

        QSignalSpy current(rig.deviceList(), &QListWidget::currentItemChanged);
        QSignalSpy selection(rig.deviceList(), &QListWidget::itemSelectionChanged);
        // A third device appears in front of the selected one.
        rig.demo->issueToken(rig.userId, QStringLiteral("dev-aaa-0000"), QStringLiteral("新电脑"));
        const int lists = int(rig.server.requestsTo(QStringLiteral("/api/devices")).size());
        rig.click(QStringLiteral("刷新"));
        QTRY_COMPARE(int(rig.server.requestsTo(QStringLiteral("/api/devices")).size()), lists + 1);
        QTRY_COMPARE(rig.deviceList()->count(), 3);
        QCOMPARE(current.count(), 0);
        QCOMPARE(selection.count(), 0);
        QCOMPARE(rig.deviceList()->currentItem()->data(DeviceRole::Id).toString(),
                 QStringLiteral("dev-peer-0002"));
        QVERIFY(rig.deviceList()->currentItem()->isSelected());
        QTest::qWait(200);
        QCOMPARE(tree->topLevelItemCount(), 1);
        QCOMPARE(tree->topLevelItem(0), root); // not rebuilt
        // A row cut at the card's edge has its whole text one hover away.
        for (int i = 0; i < rig.deviceList()->count(); ++i)
            QCOMPARE(rig.deviceList()->item(i)->toolTip(), rig.deviceList()->item(i)->text());
    }

    // At the window's smallest size, in both themes, the top bar still holds its controls
    // whole: the settings button is neither cut nor squeezed below what its text needs.
    void topBarKeepsItsControlsAtSmallestSize_data()
    {
        QTest::addColumn<QString>("theme");
        QTest::newRow("dark") << QStringLiteral("dark");
        QTest::newRow("light") << QStringLiteral("light");
    }

    void topBarKeepsItsControlsAtSmallestSize()
    {
        QFETCH(QString, theme);
        Theme::apply(*qApp, theme);
        MainWindow w(nullptr, nullptr);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        w.resize(w.minimumSizeHint());
        QCoreApplication::processEvents();
        QWidget* bar = w.findChild<QWidget*>(QStringLiteral("TopNav"));
        QVERIFY(bar);
        const auto buttons = bar->findChildren<QPushButton*>();
        QVERIFY(!buttons.isEmpty());
        for (QPushButton* b : buttons) {
            const QRect r(b->mapTo(bar, QPoint(0, 0)), b->size());
            QVERIFY2(bar->rect().contains(r) && b->height() >= b->minimumSizeHint().height(),
                     qPrintable(QStringLiteral("%1: %2,%3 %4x%5 in %6 high")
                                    .arg(b->text())
                                    .arg(r.x())
                                    .arg(r.y())
                                    .arg(r.width())
                                    .arg(r.height())
                                    .arg(bar->height())));
        }
    }

    // At the window's default and smallest size, in both themes, the share tree shows its
    // header and at least three whole rows of long Chinese names (each whole in its
    // tooltip); the download list below is what gives way.
    void shareTreeKeepsRowsAtEverySize_data()
    {
        QTest::addColumn<QString>("theme");
        QTest::addColumn<bool>("smallest");
        QTest::addColumn<bool>("friendShares");
        for (const char* theme : {"dark", "light"}) {
            for (bool friends : {false, true}) {
                const char* page = friends ? " friend" : "";
                QTest::addRow("%s default%s", theme, page) << QString::fromLatin1(theme) << false << friends;
                QTest::addRow("%s smallest%s", theme, page) << QString::fromLatin1(theme) << true << friends;
            }
        }
    }

    void shareTreeKeepsRowsAtEverySize()
    {
        QFETCH(QString, theme);
        QFETCH(bool, smallest);
        QFETCH(bool, friendShares);
        Theme::apply(*qApp, theme);
        MainWindow w(nullptr, nullptr);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        if (friendShares) {
            w.findChild<QTabWidget*>(QStringLiteral("MainTabs"))->setCurrentIndex(1);
            w.findChild<QTabWidget*>(QStringLiteral("FriendContentTabs"))->setCurrentIndex(1);
        }
        if (smallest)
            w.resize(w.minimumSizeHint());
        QCoreApplication::processEvents();
        QTreeWidget* tree = nullptr;
        for (QTreeWidget* t : w.findChildren<QTreeWidget*>())
            tree = t->isVisible() && t->columnCount() == 4 ? t : tree;
        QVERIFY(tree);
        const QString longName = QStringLiteral("夏日海边旅行高清纪录").repeated(12) + QStringLiteral(".mp4");
        QJsonArray entries;
        for (int i = 0; i < 8; ++i)
            entries.append(QJsonObject{
                {QStringLiteral("name"), QString(QString::number(i) + longName)},
                {QStringLiteral("type"), QStringLiteral("FILE")},
                {QStringLiteral("relPath"), QString(QStringLiteral("share0/%1").arg(i) + longName)},
                {QStringLiteral("size"), double(1048576) * (i + 1)}});
        w.fillShareTree(tree, QString(), entries);
        QCoreApplication::processEvents();
        const int rowHeight = tree->visualItemRect(tree->topLevelItem(0)).height();
        QVERIFY(rowHeight > 0);
        // The friends page has a tab bar above its share tree: two whole rows there.
        const int rows = friendShares ? 2 : 3;
        QVERIFY2(tree->viewport()->height() >= rows * rowHeight,
                 qPrintable(QStringLiteral("%1 for rows of %2 (window %3 high)")
                                .arg(tree->viewport()->height())
                                .arg(rowHeight)
                                .arg(w.height())));
        QCOMPARE(tree->topLevelItem(0)->toolTip(0), QString(QStringLiteral("0") + longName));
        QCOMPARE(tree->topLevelItem(0)->toolTip(3), QString(QStringLiteral("share0/0") + longName));
        QListWidget* downloads = nullptr;
        for (QListWidget* l : w.findChildren<QListWidget*>(QStringLiteral("DownloadTaskList")))
            downloads = l->isVisible() ? l : downloads;
        QVERIFY(downloads);
        if (smallest) // gave way to about its floor
            QVERIFY2(downloads->height() <= downloads->minimumHeight() + 12,
                     qPrintable(QString::number(downloads->height())));

        const QString env = qEnvironmentVariable("KESTRUNE_SHOTS");
        const QString dir = env.isEmpty() ? TestEnv::scratchDir() + QStringLiteral("/shots") : env;
        QDir().mkpath(dir);
        QVERIFY(w.grab().save(QStringLiteral("%1/share-tree-%2-%3%4.png")
                                  .arg(dir, theme,
                                       smallest ? QStringLiteral("smallest") : QStringLiteral("default"),
                                       friendShares ? QStringLiteral("-friend") : QString())));
    }

    // At the window's default and smallest size, in both themes, with long Chinese names: no
    // row of the device list reaches behind a horizontal scroll bar, each keeps its first
    // characters and its end (online word, state, capability) whole and gives way in the
    // middle, and hovering a row shows its whole text.
    void deviceRowsKeepTheirEndInSight_data() { Shots::themeAndSizeRows(); }

    void deviceRowsKeepTheirEndInSight()
    {
        QFETCH(QString, theme);
        QFETCH(bool, smallest);
        const QString peerId = QStringLiteral("dev-peer-0002");
        if (!longNames) {
            longNames = std::make_unique<DevicesRig>();
            QVERIFY(longNames->setUp());
            longNames->demo->issueToken(longNames->userId, longNames->deviceId,
                                        QStringLiteral("书房里那台用了很多年的台式电脑"));
            longNames->demo->issueToken(longNames->userId, QStringLiteral("dev-old-0003"),
                                        QStringLiteral("放在老家客厅里的旧笔记本电脑"));
            longNamedPeer = longNames->startHost(peerId, QStringLiteral("王小明的书房台式电脑（很长的名字）"),
                                                 {shareDir});
            QVERIFY(longNamedPeer);
            QVERIFY(longNames->logInAndList({peerId}, 3));
            QVERIFY(longNames->connectTo(peerId));
            QTRY_VERIFY(longNames->deviceRow(peerId)->text().contains(QStringLiteral(" · 已连接")));
        }
        DevicesRig& rig = *longNames;
        Theme::apply(*qApp, theme);
        rig.window->resize(smallest ? rig.window->minimumSizeHint() : QSize(1180, 760));
        QTest::qWait(50);
        // Saved first, to be looked at also when a check below fails.
        QVERIFY(rig.window->grab().save(
            QStringLiteral("%1/devices-%2-%3.png")
                .arg(TestEnv::shotsDir(), theme,
                     smallest ? QStringLiteral("smallest") : QStringLiteral("default"))));
        QListWidget* list = rig.deviceList();
        QCOMPARE(list->horizontalScrollBar()->maximum(), 0);
        int cut = 0;
        for (int i = 0; i < list->count(); ++i) {
            const QString text = list->item(i)->text();
            const QString name = list->item(i)->data(DeviceRole::Name).toString();
            // What follows the platform: the online word, the state, the capability.
            const QString words = text.mid(text.indexOf(QStringLiteral(" · ")));
            const QString shown = shownRowText(list, list->model()->index(i, 0));
            QVERIFY2(shown.startsWith(name.left(2)) && shown.endsWith(words), qPrintable(shown));
            QVERIFY2(shown == text || shown.contains(QStringLiteral("…")), qPrintable(shown));
            cut += shown != text ? 1 : 0;
        }
        QVERIFY(cut > 0); // the names are long enough to be cut at either size

        QListWidgetItem* peer = rig.deviceRow(peerId);
        QTest::mouseMove(list->viewport(), list->visualItemRect(peer).center());
        QTRY_COMPARE(QToolTip::text(), peer->text());
        QTest::mouseMove(rig.window.get(), QPoint(1, 1));
    }

    // Keyed without file transfer: "中转" in the row and the badge (state "relay", styled
    // anew), and no share browsing.
    void keyedWithoutFileTransfer()
    {
        DevicesRig rig;
        QVERIFY(rig.setUp());
        fake::HoleRelay::Policy policy;
        policy.fileTransferAllowed = false;
        rig.relay->setPolicy(policy);
        auto peer = rig.startHost(QStringLiteral("dev-peer-0002"), QStringLiteral("笔记本"), {shareDir});
        QVERIFY(peer);
        QVERIFY(rig.logInAndList({QStringLiteral("dev-peer-0002")}, 2));
        QTRY_COMPARE(badgeState(rig), QStringLiteral("on"));
        const QColor onColor = rig.badge()->palette().color(QPalette::WindowText);

        QVERIFY(connectUntilConnected(rig, QStringLiteral("dev-peer-0002")));
        QTRY_COMPARE(badgeState(rig), QStringLiteral("relay"));
        QVERIFY(rig.badge()->text().startsWith(QStringLiteral("中转")));
        // The style's rule for the new state applies, not the one polished before.
        QVERIFY(rig.badge()->palette().color(QPalette::WindowText) != onColor);
        QVERIFY(
            rig.deviceRow(QStringLiteral("dev-peer-0002"))->text().contains(QStringLiteral("在线 · 中转")));
        QCOMPARE(rig.connectedCount(), QStringLiteral("已连接 1"));
        QVERIFY(!rig.relayNote()->isVisible()); // punched, not relayed

        BoxAnswerer boxes;
        rig.click(QStringLiteral("刷新共享"));
        QCOMPARE(boxes.seen, QStringList{QStringLiteral("提示|当前连接不能浏览共享文件")});
        QCOMPARE(rig.shareTree(0)->topLevelItemCount(), 0);

        rig.click(QStringLiteral("断开"));
        QTRY_COMPARE(badgeState(rig), QStringLiteral("on"));
        QCOMPARE(rig.badge()->palette().color(QPalette::WindowText), onColor);
        QCOMPARE(rig.status(), QStringLiteral("已断开连接"));
    }

    // Over the server relay the note says so; browsing works all the same.
    void relayNote()
    {
        DevicesRig rig;
        QVERIFY(rig.setUp());
        fake::HoleRelay::Policy policy;
        policy.mode = QStringLiteral("RELAY");
        rig.relay->setPolicy(policy);
        auto peer = rig.startHost(QStringLiteral("dev-peer-0002"), QStringLiteral("笔记本"), {shareDir});
        QVERIFY(peer);
        QVERIFY(rig.logInAndList({QStringLiteral("dev-peer-0002")}, 2));
        QVERIFY(!rig.relayNote()->isVisible());
        QVERIFY(connectUntilConnected(rig, QStringLiteral("dev-peer-0002")));
        QTRY_VERIFY(rig.relayNote()->isVisible());
        QCOMPARE(rig.relayNote()->text(), QStringLiteral("当前通过服务器中转，速度较慢"));
        QTRY_VERIFY(rig.badge()->text().startsWith(QStringLiteral("已连接")));
        QTRY_COMPARE(rig.shareTree(0)->topLevelItemCount(), 1);
        // Another row selected: the note follows the selection.
        rig.deviceList()->setCurrentItem(nullptr);
        QVERIFY(!rig.relayNote()->isVisible());
    }

    // The engine's status lines are never shown; the three that mean a session ended bring
    // the marks and the badge up to date.
    void statusLinesThatRefresh_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("refresh");
        QTest::newRow("disconnected") << "已断开连接 dev-old-" << true;
        QTest::newRow("peer closed") << "对端关闭会话 dev-old-" << true;
        QTest::newRow("peer silent") << "对端无响应，已断开连接" << true;
        QTest::newRow("other") << "UDP bound 127.0.0.1:5000" << false;
    }

    void statusLinesThatRefresh()
    {
        QFETCH(QString, line);
        QFETCH(bool, refresh);
        DevicesRig rig;
        QVERIFY(rig.setUp());
        rig.demo->issueToken(rig.userId, QStringLiteral("dev-old-0003"), QStringLiteral("旧电脑"));
        QVERIFY(rig.logInAndList({}, 2));
        QListWidgetItem* old = rig.deviceRow(QStringLiteral("dev-old-0003"));
        QCOMPARE(old->text(), QStringLiteral("旧电脑    desktop · 离线"));
        const QString status = rig.status();
        old->setData(DeviceRole::Online, true); // what the marks would show next time
        Q_EMIT rig.engine->status(line);
        QCOMPARE(old->text() == QStringLiteral("旧电脑    desktop · 离线"), !refresh);
        QCOMPARE(rig.status(), status);
    }
};

QTEST_MAIN(DevicesTest)
#include "tst_devices.moc"
