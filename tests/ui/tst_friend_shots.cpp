/*
 * Builds one main window over a fake server that has three friends for the user, and lets each
 * test restyle and resize that window before measuring or grabbing it. initTestCase must come
 * first, because it fills the ids, expands the long-named friend's row and sets the unread marks
 * the later tests look at. From there one test samples pixels of the tree, another compares
 * painted row text with item text and saves a picture per theme and size, and the last opens a
 * dialog of its own on the same ApiClient.
 */
#include "DevicesRig.h"
#include "FriendTestUtil.h"
#include "ShotUtil.h"

#include "support/TestEnv.h"
#include "ui/chat/ChatPanel.h"
#include "ui/dialogs/FriendsDialog.h"
#include "ui/kit/Theme.h"

#include <QDir>
#include <QFontDatabase>
#include <QImage>
#include <QListWidget>
#include <QSplitter>
#include <QTabWidget>
#include <QToolTip>

using namespace FriendTest;

// Renders the friends page (a friend expanded, one marked unread, long Chinese names) and
// the friends manager in both themes at the default and the minimum window size, to
// $KESTRUNE_SHOTS (else the scratch folder), and checks that the unread dot is painted
// where the row's text ends, that no button of the friend card is cut off, that device rows
// keep their state in sight and that rows cut short show their whole text on hover.
class FriendShotsTest : public QObject
{
    Q_OBJECT

    fake::FakeServer server;
    // Members are destroyed in reverse order, so the window goes before the ApiClient it holds as
    // a raw pointer, and both go before the server. Keep that order when adding members.
    std::unique_ptr<fake::DemoState> demo;
    std::unique_ptr<ApiClient> api;
    std::unique_ptr<MainWindow> window;
    qint64 me = 0, longName = 0, alice = 0;
    const QString device = QStringLiteral("dev-long");

    QTreeWidget* tree() const { return friendTree(window.get()); }

private Q_SLOTS:
    void initTestCase()
    {
        // The rows under test are mostly Chinese, so without a font for them the pictures and the
        // cut-off checks would say nothing about real text.
        QVERIFY(!QFontDatabase::families(QFontDatabase::SimplifiedChinese).isEmpty());
        QVERIFY(server.listen());
        demo = std::make_unique<fake::DemoState>(&server);
        demo->setOnlineWindowMs(10 * 60 * 1000);
        me = demo->addUser(QStringLiteral("demo"), QStringLiteral("demo1234"));
        longName = demo->addUser(QStringLiteral("wangxiaoming_the_longest"), QStringLiteral("x12345678"),
                                 QStringLiteral("王小明同学的名字特别特别长"));
        alice = demo->addUser(QStringLiteral("alice"), QStringLiteral("alice1234"), QStringLiteral("Alice"));
        const qint64 carol =
            demo->addUser(QStringLiteral("carol"), QStringLiteral("carol1234"), QStringLiteral("卡罗尔"));
        for (qint64 f : {longName, alice, carol})
            demo->makeFriends(me, f);
        demo->setFriendTags(
            me, longName,
            {demo->addTag(me, QStringLiteral("大学同学")), demo->addTag(me, QStringLiteral("A&B"))});
        demo->setRemark(me, alice, QStringLiteral("小爱"));
        demo->issueToken(longName, device, QStringLiteral("王小明的书房台式电脑（很长的名字）"));
        demo->touchDevice(device);
        demo->issueToken(longName, QStringLiteral("dev-long-2"), QStringLiteral("旧的安卓手机"));
        demo->addFriendRequest(demo->addUser(QStringLiteral("bob"), QStringLiteral("bob12345")), me);

        api = std::make_unique<ApiClient>();
        api->setBaseUrl(server.baseUrl());
        api->setDeviceId(QStringLiteral("dev-me"));
        api->setToken(demo->issueToken(me, QStringLiteral("dev-me"), QStringLiteral("pc")));
        window = std::make_unique<MainWindow>(api.get(), nullptr);
        // No login runs here: the token is put straight into the client, so the chat view is told
        // whose conversations it shows by hand.
        window->chatView()->setOwnerUserId(me);
        window->refreshFriendsTree();
        window->findChild<QTabWidget*>(QStringLiteral("MainTabs"))->setCurrentIndex(1);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        // Three rows are longName, alice and carol. Bob has only asked, so he is not among them.
        QTRY_COMPARE(tree()->topLevelItemCount(), 3);
        friendRow(tree(), longName)->setExpanded(true);
        QTRY_VERIFY(deviceRow(tree(), device));
        // Looking at alice's conversation while the long-named friend writes from his device:
        // that friend and that device carry the dot.
        tree()->setCurrentItem(friendRow(tree(), alice));
        window->chatView()->markFriendUnread(longName, device);
        window->applyChatInboxMarks();
    }

    void cleanupTestCase() { window.reset(); }

    void unreadDotIsPaintedAtTheRowsEnd()
    {
        // Theme and size are set here as well, so the sampled pixel does not depend on what ran
        // before.
        Theme::apply(*qApp, QStringLiteral("light"));
        window->resize(1180, 760);
        QTRY_VERIFY(friendRow(tree(), longName)->data(0, FriendRole::Unread).toBool());
        const QRect r = tree()->visualItemRect(friendRow(tree(), alice));
        const QRect u = tree()->visualItemRect(friendRow(tree(), longName));
        const QImage img = tree()->viewport()->grab().toImage();
        const QPoint dot(u.right() - 12 + 0, (u.top() + u.bottom()) / 2);
        // Row rectangles are in logical pixels and the image is in device pixels, hence the
        // factor. At a ratio of 2 the logical point (300, 40) is read at (600, 80).
        const QColor c = img.pixelColor(dot * img.devicePixelRatio());
        // The bounds are loose on purpose, so a shade such as (220, 60, 60) passes while a white
        // background (255, 255, 255) fails on green and blue.
        QVERIFY2(c.red() > 200 && c.green() < 120 && c.blue() < 120, qPrintable(c.name()));
        // Alice's unmarked row is the control, read at the same offset. Without it, something red
        // painted at the end of every row would pass for the dot.
        const QColor none =
            img.pixelColor(QPoint(r.right() - 12, (r.top() + r.bottom()) / 2) * img.devicePixelRatio());
        QVERIFY2(!(none.red() > 200 && none.green() < 120), qPrintable(none.name()));
    }

    void friendsPage_data()
    {
        QTest::addColumn<QString>("theme");
        QTest::addColumn<bool>("minimum");
        // Gives four rows, from "light default" to "dark minimum".
        for (const char* t : {"light", "dark"}) {
            QTest::newRow(QByteArray(t).append(" default").constData()) << QString::fromLatin1(t) << false;
            QTest::newRow(QByteArray(t).append(" minimum").constData()) << QString::fromLatin1(t) << true;
        }
    }
    void friendsPage()
    {
        QFETCH(QString, theme);
        QFETCH(bool, minimum);
        Theme::apply(*qApp, theme);
        window->resize(minimum ? window->minimumSizeHint() : QSize(1180, 760));
        // Lets the event loop handle the new style and size, so the geometry read below is the
        // settled one.
        QTest::qWait(50);
        QWidget* card = window->findChild<QTabWidget*>(QStringLiteral("MainTabs"))
                            ->widget(1)
                            ->findChild<QSplitter*>()
                            ->widget(0);
        for (QPushButton* b : card->findChildren<QPushButton*>()) {
            // Two separate conditions: the button's rectangle, moved into the card's coordinates,
            // must lie inside the card, and the button must not be squeezed below the width it
            // needs. A squeezed button can lie inside the card and still have its text cut.
            const QRect br(b->mapTo(card, QPoint(0, 0)), b->size());
            QVERIFY2(card->rect().contains(br) && b->width() >= b->minimumSizeHint().width(),
                     qPrintable(b->text()));
        }
        Shots::save(window.get(),
                    QStringLiteral("friends-%1-%2.png")
                        .arg(theme, minimum ? QStringLiteral("min") : QStringLiteral("default")));

        // Each device row keeps the name's first characters and the state at its end.
        QTreeWidgetItem* longRow = friendRow(tree(), longName);
        // shownRowText works on model indexes, so the friend's item is turned into one by its
        // position. The device rows below take it as their parent.
        const QModelIndex longIndex = tree()->model()->index(tree()->indexOfTopLevelItem(longRow), 0);
        QCOMPARE(longRow->childCount(), 2);
        for (int c = 0; c < longRow->childCount(); ++c) {
            const QString text = longRow->child(c)->text(0);
            const QString name = longRow->child(c)->data(0, FriendRole::DeviceName).toString();
            const QString shown = shownRowText(tree(), tree()->model()->index(c, 0, longIndex));
            // The row has to be cut, yet keep the name's first two characters and everything from
            // the last " · " on. A text that ends in " · 在线" must still end that way when shown.
            QVERIFY2(shown != text && shown.startsWith(name.left(2)) &&
                         shown.endsWith(text.mid(text.lastIndexOf(QStringLiteral(" · ")))),
                     qPrintable(shown));
        }
        // Cut short, the friend row and its unread device row show their whole text on hover.
        QVERIFY(shownRowText(tree(), longIndex) != longRow->text(0));
        for (QTreeWidgetItem* row : {longRow, deviceRow(tree(), device)}) {
            QTest::mouseMove(tree()->viewport(), tree()->visualItemRect(row).center());
            QTRY_COMPARE(QToolTip::text(), row->text(0));
        }
        // The pointer leaves the tree and the tooltip is awaited away, so the next data row cannot
        // pass on a text left over from this one.
        QTest::mouseMove(window.get(), QPoint(1, 1));
        QTRY_VERIFY(!QToolTip::isVisible());
    }

    void friendsManager_data()
    {
        QTest::addColumn<QString>("theme");
        QTest::newRow("light") << QStringLiteral("light");
        QTest::newRow("dark") << QStringLiteral("dark");
    }
    void friendsManager()
    {
        QFETCH(QString, theme);
        Theme::apply(*qApp, theme);
        // Shown with show() and not exec(), so the test keeps control. As a local it is destroyed
        // before the window that is its parent.
        FriendsDialog d(api.get(), window.get());
        d.show();
        const QList<QListWidget*> lists = d.findChild<QTabWidget*>()->widget(0)->findChildren<QListWidget*>();
        QTRY_COMPARE(lists.value(0)->count(), 3);
        for (int i = 0; i < lists.value(0)->count(); ++i) {
            // The row is found by the user id in its data, so the order in which friends are
            // listed does not matter.
            if (lists.value(0)->item(i)->data(Qt::UserRole).toLongLong() == longName)
                lists.value(0)->setCurrentRow(i);
        }
        QTRY_COMPARE(lists.value(1)->count(), 2);
        Shots::save(&d, QStringLiteral("manager-%1-friends.png").arg(theme));
        d.focusTagsTab();
        // The set-up made two tags, so two chips mean the tag list has arrived and the picture
        // will not show an empty page.
        QTRY_VERIFY(d.findChildren<QWidget*>(QStringLiteral("TagManageChip")).size() >= 2);
        Shots::save(&d, QStringLiteral("manager-%1-tags.png").arg(theme));
        // Resized only now, so the two pictures above keep the dialog's opening size.
        d.resize(d.minimumSizeHint());
        d.focusIncomingTab();
        Shots::save(&d, QStringLiteral("manager-%1-requests-min.png").arg(theme));
    }
};

QTEST_MAIN(FriendShotsTest)
#include "tst_friend_shots.moc"
