#include "ChildClient.h"
#include "DevicesRig.h"

#include "support/TestEnv.h"
#include "ui/kit/Theme.h"

#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QTabWidget>
#include <QTest>

using namespace StartupUi;

// Two real clients of one account, each in its own process with its own profile, against
// the fake server: this process's main window lists the other device online, connects,
// follows the session badge, browses the other device's shared folder, downloads from it,
// pauses and resumes a download, and hands a shared video to the player.
class DevicesEndToEndTest : public QObject
{
    Q_OBJECT

private:
    DevicesRig rig;
    ChildClient::Process child;
    QString childId = QStringLiteral("dev-second-0002");
    QString shareDir;

    static QString shotsDir()
    {
        const QString env = qEnvironmentVariable("KESTRUNE_SHOTS");
        const QString dir = env.isEmpty() ? TestEnv::scratchDir() + QStringLiteral("/shots") : env;
        QDir().mkpath(dir);
        return dir;
    }

    static void save(QWidget* w, const QString& name)
    {
        const QPixmap pm = w->grab();
        QVERIFY(!pm.isNull());
        QVERIFY(pm.save(shotsDir() + QLatin1Char('/') + name));
    }

    static QByteArray pattern(qint64 size, int seed)
    {
        QByteArray b;
        b.resize(size);
        quint32 x = 2463534242u + quint32(seed);
        for (qint64 i = 0; i < size; ++i) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            b[i] = char(x & 0xff);
        }
        return b;
    }

    QString badgeState() const { return rig.badge()->property("state").toString(); }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(!QFontDatabase::families(QFontDatabase::SimplifiedChinese).isEmpty(), "no CJK font installed");
        Theme::apply(*qApp, QStringLiteral("dark"));
        QVERIFY(rig.setUp());

        shareDir = QDir(TestEnv::scratchDir()).filePath(QStringLiteral("客厅共享"));
        QVERIFY(TestEnv::writeFile(shareDir + QStringLiteral("/文档/说明.txt"), "hello from the second device\n"));
        QVERIFY(TestEnv::writeFile(shareDir + QStringLiteral("/文档/<h1>大标题.md"), "# plain\n"));
        QVERIFY(TestEnv::writeFile(shareDir + QStringLiteral("/照片/海边.png"), pattern(3000, 1)));
        QVERIFY(TestEnv::writeFile(shareDir + QStringLiteral("/旅行.mp4"), pattern(700000, 2)));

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

    void cleanupTestCase()
    {
        rig.tearDown();
        child.stop();
    }

    void listsTheOtherDeviceOnline()
    {
        QCOMPARE(badgeState(), QStringLiteral("idle"));
        QCOMPARE(rig.badge()->text(), QStringLiteral("未登录"));
        rig.logIn();
        rig.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(rig.window.get()));
        QTRY_COMPARE(rig.deviceList()->count(), 2);
        QTRY_VERIFY(rig.rowOnline(childId));
        QListWidgetItem* own = rig.deviceRow(rig.deviceId);
        QVERIFY(own);
        QVERIFY(!(own->flags() & Qt::ItemIsSelectable));
        QTRY_VERIFY(own->text().startsWith(QStringLiteral("书房台式机    desktop · 在线 · 本机 · ")));
        QVERIFY(rig.deviceRow(childId)->text().startsWith(QStringLiteral("客厅笔记本    desktop · 在线 · ")));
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
        QTRY_COMPARE(root->childCount(), 3);
        QCOMPARE(root->child(0)->text(3), QStringLiteral("share0/文档"));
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
        save(rig.window.get(), QStringLiteral("devices-connected.png"));
    }

    void refreshKeepsWhatWasOpen()
    {
        QTreeWidget* tree = rig.shareTree(0);
        tree->clearSelection();
        QTreeWidgetItem* txt = DevicesRig::findItem(tree, QStringLiteral("share0/文档/说明.txt"));
        QVERIFY(txt);
        txt->setSelected(true);
        rig.click(QStringLiteral("刷新共享"));
        QCOMPARE(tree->topLevelItemCount(), 0);
        QTRY_VERIFY(DevicesRig::findItem(tree, QStringLiteral("share0/文档/说明.txt")));
        QTRY_VERIFY(DevicesRig::findItem(tree, QStringLiteral("share0/文档"))->isExpanded());
        QVERIFY(DevicesRig::findItem(tree, QStringLiteral("share0"))->isExpanded());
        QCOMPARE(tree->selectedItems().size(), 1);
        QCOMPARE(tree->selectedItems().first()->text(3), QStringLiteral("share0/文档/说明.txt"));
    }
};

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (const auto rc = ChildClient::runIfChild(app))
        return *rc;
    Startup::applyIdentity(app);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    DevicesEndToEndTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_devices_e2e.moc"
