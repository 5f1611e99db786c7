#include "DevicesRig.h"

#include "support/TestEnv.h"

#include <QDir>
#include <QJsonObject>
#include <QTest>

using namespace StartupUi;

// Share browsing: filling a tree from listings, the selected files, the refresh refusals,
// and answers that nobody asked for (another peer's, a folder never opened, a tree that has
// moved on) dropped instead of landing in what is shown now.
class SharesTest : public QObject
{
    Q_OBJECT

private:
    QString dirB;
    QString dirC;

    static QJsonObject entry(const QString& name, const QString& type, const QString& relPath,
                             const QJsonValue& size = QJsonValue(0))
    {
        return QJsonObject{{QStringLiteral("name"), name},
                           {QStringLiteral("type"), type},
                           {QStringLiteral("relPath"), relPath},
                           {QStringLiteral("size"), size},
                           {QStringLiteral("shareId"), QStringLiteral("x")},
                           {QStringLiteral("mtime"), 0}};
    }

private Q_SLOTS:
    void initTestCase()
    {
        TestEnv::setClientIdentity();
        dirB = QDir(TestEnv::scratchDir()).filePath(QStringLiteral("B根"));
        dirC = QDir(TestEnv::scratchDir()).filePath(QStringLiteral("C根"));
        QVERIFY(TestEnv::writeFile(dirB + QStringLiteral("/b.txt"), "bbb\n"));
        QVERIFY(TestEnv::writeFile(dirB + QStringLiteral("/sub/inner.txt"), "in\n"));
        QVERIFY(TestEnv::writeFile(dirC + QStringLiteral("/c.txt"), "ccc\n"));
    }

    // What a listing becomes in a tree, and which rows the download actions take.
    void fillAndSelect()
    {
        DevicesRig rig;
        QVERIFY(rig.setUp());
        QTreeWidget* tree = rig.shareTree(0);
        const QJsonArray root{
            entry(QStringLiteral("docs"), QStringLiteral("DIR"), QStringLiteral("share0/docs")),
            entry(QStringLiteral("a.txt"), QStringLiteral("FILE"), QStringLiteral("share0/a.txt"),
                  QJsonValue(1536)),
            entry(QStringLiteral("   "), QStringLiteral("FILE"), QStringLiteral("share0/blank.bin"),
                  QJsonValue(QJsonValue::Null)),
            entry(QString(), QStringLiteral("FILE"), QStringLiteral("share0/noname.mkv"))};
        rig.window->fillShareTree(tree, QString(), root);
        QCOMPARE(tree->topLevelItemCount(), 4);
        QTreeWidgetItem* docs = tree->topLevelItem(0);
        QCOMPARE(docs->text(1), QStringLiteral("目录"));
        QCOMPARE(docs->data(1, Qt::UserRole).toString(), QStringLiteral("DIR"));
        QCOMPARE(docs->childCount(), 1);
        QCOMPARE(docs->child(0)->text(0), QStringLiteral("…"));
        QCOMPARE(docs->child(0)->data(0, Qt::UserRole).toString(), QStringLiteral("__placeholder"));
        QCOMPARE(tree->topLevelItem(1)->text(2), QStringLiteral("1.5 K"));
        QCOMPARE(tree->topLevelItem(1)->data(2, Qt::UserRole).toLongLong(), 1536);
        QCOMPARE(tree->topLevelItem(2)->text(2), QStringLiteral("-"));
        QVERIFY(!tree->topLevelItem(2)->data(2, Qt::UserRole).isValid());
        QCOMPARE(tree->topLevelItem(3)->text(1), QStringLiteral("视频")); // labelled by its relPath

        // Listings of a folder go under it, after what it holds; the trees never sort.
        rig.window->fillShareTree(
            tree, QStringLiteral("share0/docs"),
            {entry(QStringLiteral("z.txt"), QStringLiteral("FILE"), QStringLiteral("share0/docs/z.txt")),
             entry(QStringLiteral("a.txt"), QStringLiteral("FILE"), QStringLiteral("share0/docs/a.txt"))});
        QCOMPARE(docs->childCount(), 3);
        QCOMPARE(docs->child(1)->text(0), QStringLiteral("z.txt"));

        tree->expandAll();
        tree->selectAll();
        const QList<QPair<QString, QString>> files = rig.window->selectedShareFiles();
        QStringList got;
        for (const auto& f : files)
            got.append(f.first + QLatin1Char('=') + f.second);
        got.sort();
        // Directories and the placeholder are left out; blank names come from the relPath.
        QCOMPARE(
            got,
            QStringList({QStringLiteral("share0/a.txt=a.txt"), QStringLiteral("share0/blank.bin=blank.bin"),
                         QStringLiteral("share0/docs/a.txt=a.txt"), QStringLiteral("share0/docs/z.txt=z.txt"),
                         QStringLiteral("share0/noname.mkv=noname.mkv")}));

        // A new root listing replaces everything.
        rig.window->fillShareTree(
            tree, QString(),
            {entry(QStringLiteral("x"), QStringLiteral("FILE"), QStringLiteral("share0/x"))});
        QCOMPARE(tree->topLevelItemCount(), 1);
    }

    void refreshRefusals()
    {
        DevicesRig rig;
        QVERIFY(rig.setUp());
        auto b = rig.startHost(QStringLiteral("dev-b-0002"), QStringLiteral("B机"), {dirB});
        QVERIFY(b);
        rig.demo->issueToken(rig.userId, QStringLiteral("dev-old-0003"), QStringLiteral("旧电脑"));
        QVERIFY(rig.logInAndList({QStringLiteral("dev-b-0002")}, 3));

        BoxAnswerer boxes;
        rig.click(QStringLiteral("刷新共享"));
        QCOMPARE(boxes.seen.value(0), QStringLiteral("提示|请先连接对端终端"));

        QVERIFY(rig.connectTo(QStringLiteral("dev-b-0002")));
        QTRY_COMPARE(rig.shareTree(0)->topLevelItemCount(), 1);
        rig.selectDevice(QStringLiteral("dev-old-0003"));
        QCOMPARE(rig.shareTree(0)->topLevelItemCount(), 0); // that device is not connected
        QCOMPARE(rig.status(), QStringLiteral("该终端未连接；点「连接」可同时连接多个终端"));
        rig.click(QStringLiteral("刷新共享"));
        QCOMPARE(boxes.seen.value(1), QStringLiteral("提示|当前选中的终端未连接，请先连接该终端"));

        // Nothing selected: the engine's current peer is listed.
        rig.deviceList()->setCurrentItem(nullptr);
        rig.click(QStringLiteral("刷新共享"));
        QTRY_COMPARE(rig.shareTree(0)->topLevelItemCount(), 1);
        QCOMPARE(rig.shareTree(0)->topLevelItem(0)->text(0), QStringLiteral("B根"));
        QCOMPARE(boxes.seen.size(), 2);
    }

    // Listings that were not asked of that device for that path, or arrive after the tree
    // moved on, change nothing.
    void foreignAndLateListingsAreDropped()
    {
        DevicesRig rig;
        QVERIFY(rig.setUp());
        auto b = rig.startHost(QStringLiteral("dev-b-0002"), QStringLiteral("B机"), {dirB});
        auto c = rig.startHost(QStringLiteral("dev-c-0003"), QStringLiteral("C机"), {dirC});
        QVERIFY(b && c);
        QVERIFY(rig.logInAndList({QStringLiteral("dev-b-0002"), QStringLiteral("dev-c-0003")}, 3));
        QVERIFY(rig.connectTo(QStringLiteral("dev-b-0002")));
        QTreeWidget* tree = rig.shareTree(0);
        QTRY_COMPARE(tree->topLevelItemCount(), 1);
        QTreeWidgetItem* root = tree->topLevelItem(0);
        QCOMPARE(root->text(0), QStringLiteral("B根"));
        const QJsonArray bogus{
            entry(QStringLiteral("evil.exe"), QStringLiteral("FILE"), QStringLiteral("share0/evil.exe"))};

        // Another device's answer, an unasked folder, an unasked second root.
        rig.window->onShareListFrom(QStringLiteral("dev-c-0003"), QString(), bogus, QString());
        rig.window->onShareListFrom(QStringLiteral("dev-b-0002"), QStringLiteral("share0"), bogus, QString());
        rig.window->onShareListFrom(QStringLiteral("dev-b-0002"), QString(), bogus, QString());
        rig.window->onShareListFrom(QStringLiteral("dev-b-0002"), QString(), QJsonArray(),
                                    QStringLiteral("bad"));
        QCOMPARE(tree->topLevelItemCount(), 1);
        QCOMPARE(tree->topLevelItem(0), root);
        QCOMPARE(root->childCount(), 1); // still only the placeholder
        QVERIFY(!DevicesRig::findItem(tree, QStringLiteral("share0/evil.exe")));
        QCOMPARE(rig.status(), QStringLiteral("共享列表已更新"));

        // A folder that is gone on the peer: its error is reported, the folder stays empty.
        root->setExpanded(true);
        QTRY_VERIFY(DevicesRig::findItem(tree, QStringLiteral("share0/sub")));
        QVERIFY(QDir(dirB + QStringLiteral("/sub")).removeRecursively());
        QTreeWidgetItem* sub = DevicesRig::findItem(tree, QStringLiteral("share0/sub"));
        sub->setExpanded(true);
        QTRY_COMPARE(rig.status(), QStringLiteral("共享列表加载失败"));
        QCOMPARE(sub->childCount(), 0);

        // The tree goes to C; an answer of B that comes after that must not end up in C's
        // tree (it would land at its top level, the folder it belongs to being gone).
        QVERIFY(rig.connectTo(QStringLiteral("dev-c-0003")));
        QTRY_VERIFY(tree->topLevelItemCount() == 1 &&
                    tree->topLevelItem(0)->text(0) == QStringLiteral("C根"));
        rig.window->onShareListFrom(QStringLiteral("dev-b-0002"), QStringLiteral("share0"), bogus, QString());
        rig.window->onShareListFrom(QStringLiteral("dev-b-0002"), QStringLiteral("share0/sub"), bogus,
                                    QString());
        QCOMPARE(tree->topLevelItemCount(), 1);
        QVERIFY(!DevicesRig::findItem(tree, QStringLiteral("share0/evil.exe")));
        tree->topLevelItem(0)->setExpanded(true);
        QTRY_VERIFY(DevicesRig::findItem(tree, QStringLiteral("share0/c.txt")));
        QVERIFY(!DevicesRig::findItem(tree, QStringLiteral("share0/b.txt")));
    }
};

QTEST_MAIN(SharesTest)
#include "tst_shares.moc"
