/*
 * Plays both sides of a friendship from one main function, which first offers the process to
 * runIfChild and runs the tests only if that gives back no exit code. The other client is steered
 * in two ways, by a command file its watcher finds and by requests sent through the child object.
 * On this side the tests click the real window and dialogs, then check the tree, the badge, the
 * share pane and the requests the fake server recorded. Message boxes are answered and recorded by
 * a BoxAnswerer, and a box that no test takes makes cleanup fail.
 */
#include "ChatChild.h"
#include "DevicesRig.h"
#include "FriendTestUtil.h"

#include "support/TestEnv.h"
#include "ui/dialogs/FriendsDialog.h"
#include "ui/kit/Theme.h"

#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QListWidget>
#include <QPushButton>
#include <QSettings>
#include <QTabBar>
#include <QTabWidget>

using namespace FriendTest;

// Two accounts, each with a real client in its own process, against the fake server. The
// other client (alice) asks this one (demo) to be friends through its own window; this
// window announces the request, accepts it in the friends manager, lists alice's device,
// connects to it from the tree and from the manager with the badge and the friend share
// pane following, marks a message from alice unread until the user opens her conversation,
// and changes remark, tags and the friendship itself, each checked by the request the
// server received.
namespace {

// In the other client: a command file in its working folder makes its window send a
// friend request to the account named there, answering the boxes on the way.
void installChildCommands()
{
    // Static, so that the lambda below can use input without capturing it. The three objects are
    // not deleted here and stay until the process ends.
    static FriendTest::InputAnswerer* input = nullptr;
    static BoxAnswerer* boxes = nullptr;
    static StartupUi::Watcher* watcher = nullptr;
    input = new FriendTest::InputAnswerer;
    boxes = new BoxAnswerer;
    watcher = new StartupUi::Watcher(
        [] {
            QFile command(QStringLiteral("command"));
            // The first of two guards against running a command twice: once openAddFriend has
            // returned, command.done exists. Until then, the check for an active modal widget
            // below holds the callback back while a prompt is up.
            if (!command.exists() || QFile::exists(QStringLiteral("command.done")))
                return false;
            MainWindow* window = nullptr;
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (auto* mw = qobject_cast<MainWindow*>(w); mw && mw->isVisible())
                    window = mw;
            }
            if (!window || QApplication::activeModalWidget() || !command.open(QIODevice::ReadOnly))
                return false;
            // Trimmed, so a file holding "demo" and a line break still names the account "demo".
            const QString account = QString::fromUtf8(command.readAll()).trimmed();
            // The answer is put in place before the window opens its prompt, because by then this
            // code is no longer in control.
            input->answers = {account};
            // Run from the event loop, so this callback returns before any prompt opens. With
            // window as the context object, the call is dropped if the window is destroyed first.
            QTimer::singleShot(0, window, [window] {
                window->openAddFriend();
                QFile done(QStringLiteral("command.done"));
                // Opening for writing creates the file. Its existence is the signal, so nothing is
                // written into it.
                done.open(QIODevice::WriteOnly);
            });
            return false;
        },
        100);
    Q_UNUSED(boxes);
}

} // namespace

// The slots run in the order they are written and build on each other. The first makes the
// friendship, connectsFromTheManager leaves a session open that the last two tests wait for, and
// the question checked in the delete test carries the remark and tag set by
// remarkAndTagsRoundTrip. A test moved or run alone loses that ground.
class FriendsEndToEndTest : public QObject
{
    Q_OBJECT

    DevicesRig rig;
    ChatChild::Process child;
    std::unique_ptr<BoxAnswerer> boxes;
    const QString childId = QStringLiteral("dev-alice-0002");
    qint64 alice = 0;
    // Used both as the folder's name on alice's side and as the name looked for at the top level
    // of the share tree, so the two cannot drift apart.
    QString shareName = QStringLiteral("爱的共享");

    QTreeWidget* tree() const { return friendTree(rig.window.get()); }
    QWidget* friendsPage() const
    {
        return rig.window->findChild<QTabWidget*>(QStringLiteral("MainTabs"))->widget(1);
    }
    // Searches the friends page only, since the manager dialog has buttons with the same text,
    // such as "连接终端". The text must include a count if there is one: "待确认 (1)" and "待确认" are two
    // different lookups.
    QAbstractButton* pageButton(const QString& text) const { return StartupUi::button(friendsPage(), text); }
    // Hands over the boxes seen since the last call, each as "title|text", and empties the record.
    // A test that expects a box must call this, or cleanup reports it.
    QStringList takeBoxes()
    {
        const QStringList seen = boxes->seen;
        boxes->seen.clear();
        return seen;
    }
    QTreeWidget* friendShareTree() const { return rig.shareTree(1); }
    // A missing tree counts as not showing the share, so this can be polled before the pane exists
    // and after it is gone.
    bool friendShareShows(const QString& name) const
    {
        QTreeWidget* t = friendShareTree();
        for (int i = 0; t && i < t->topLevelItemCount(); ++i) {
            if (t->topLevelItem(i)->text(0) == name)
                return true;
        }
        return false;
    }
    // Goes from the cause outwards: the engine loses its peer, then the badge falls back, and by
    // then the share must have left the pane, so that last check is not retried. A failed check in
    // here returns from this helper only, though the test is still marked as failed.
    void waitDisconnected()
    {
        pageButton(QStringLiteral("断开"))->click();
        QTRY_VERIFY_WITH_TIMEOUT(rig.engine->connectedPeerIds().isEmpty(), 10000);
        QTRY_COMPARE(rig.badge()->property("state").toString(), QStringLiteral("on")); // online, no session
        QVERIFY(!friendShareShows(shareName));
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(!QFontDatabase::families(QFontDatabase::SimplifiedChinese).isEmpty(),
                 "no CJK font installed");
        Theme::apply(*qApp, QStringLiteral("dark"));
        QVERIFY(rig.setUp());
        rig.demo->setOnlineWindowMs(10 * 60 * 1000);
        alice =
            rig.demo->addUser(QStringLiteral("alice"), QStringLiteral("alice1234"), QStringLiteral("Alice"));
        // Created before the login and before the window is shown, so a box opened by either is
        // recorded.
        boxes = std::make_unique<BoxAnswerer>();

        const QString shareDir = QDir(TestEnv::scratchDir()).filePath(shareName);
        QVERIFY(TestEnv::writeFile(shareDir + QStringLiteral("/读我.txt"), "hello from alice\n"));
        ChildClient::Config c;
        c.user = QStringLiteral("alice");
        c.password = QStringLiteral("alice1234");
        c.deviceId = childId;
        c.deviceName = QStringLiteral("爱的笔记本");
        c.shareDirs = {shareDir};
        QVERIFY(child.start(rig.server.baseUrl(), c));
        // The device is looked up before its profile is read, because it may not be known to the
        // server yet. The long limit covers a whole second process starting, logging in and
        // reporting its endpoint.
        QTRY_VERIFY_WITH_TIMEOUT(rig.demo->isOnline(childId) && rig.demo->device(childId) &&
                                     !rig.demo->device(childId)->endpointProfile.isEmpty(),
                                 30000);

        rig.logIn();
        rig.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(rig.window.get()));
        rig.window->findChild<QTabWidget*>(QStringLiteral("MainTabs"))->setCurrentIndex(1);
        // Polls every 300 ms, so the tests need not wait for the timer's normal pace.
        rig.window->incomingPollTimerForTest()->setInterval(300);
        // The count has to stand at 0 before alice asks, so that the first test sees a rise from 0
        // to 1.
        QTRY_COMPARE(rig.window->lastIncomingCountForTest(), 0);
    }

    void cleanup()
    {
        // Runs after each test. The record is emptied before the check, so a stray box fails the
        // test that caused it and not the next one too.
        const QStringList seen = takeBoxes();
        QVERIFY2(seen.isEmpty(), qPrintable(seen.join(QLatin1Char('\n'))));
    }

    void cleanupTestCase()
    {
        rig.tearDown();
        child.stop();
    }

    void requestFromTheOtherClientIsAnnouncedAndAccepted()
    {
        QCOMPARE(tree()->topLevelItemCount(), 0);
        // This file is what the watcher in the other process waits for; its content is the account
        // to ask, here this window's own user.
        QVERIFY(TestEnv::writeFile(QDir(child.workDir).filePath(QStringLiteral("command")), "demo"));
        QTRY_VERIFY_WITH_TIMEOUT(
            rig.window->noticesForTest().contains(QStringLiteral("好友申请|收到 1 条新的好友申请")), 20000);
        QVERIFY(pageButton(QStringLiteral("待确认 (1)")));
        auto* tabs = rig.window->findChild<QTabWidget*>(QStringLiteral("MainTabs"));
        QCOMPARE(tabs->tabText(1), QStringLiteral("好友 (1)"));

        // Set near the end of the lambda. A failed check in there leaves only the lambda, and a
        // dialog that never opened would not run it, so in both cases the flag stays false and the
        // check after the click catches it.
        bool accepted = false;
        // Must exist before the button is clicked, because the click does not return until the
        // dialog is closed. The lambda works on the dialog in the meantime.
        OnDialog<FriendsDialog> manager([&](FriendsDialog* d) {
            auto* tabWidget = d->findChild<QTabWidget*>();
            // Opened from the "待确认" button, the manager has to start on its requests tab and not
            // on the friends list.
            QCOMPARE(tabWidget->currentIndex(), 1);
            auto* requests = tabWidget->widget(1)->findChild<QListWidget*>();
            QTRY_COMPARE(requests->count(), 1);
            QCOMPARE(requests->item(0)->text(), QStringLiteral("Alice（alice）  申请加好友"));
            requests->setCurrentRow(0);
            StartupUi::click(d, QStringLiteral("同意"));
            QTRY_COMPARE(
                d->findChild<QLabel*>(QStringLiteral("MutedLabel"), Qt::FindDirectChildrenOnly)->text(),
                QStringLiteral("已添加为好友"));
            QTRY_COMPARE(tabWidget->tabText(1), QStringLiteral("待确认"));
            accepted = true;
            d->reject();
        });
        pageButton(QStringLiteral("待确认 (1)"))->click();
        QVERIFY(accepted);
        QTRY_VERIFY(pageButton(QStringLiteral("待确认")));
        QTRY_COMPARE(tabs->tabText(1), QStringLiteral("好友"));
        QCOMPARE(rig.window->noticesForTest().size(), 1); // the fall announced nothing
        QTRY_VERIFY(friendRow(tree(), alice));
        QCOMPARE(friendRow(tree(), alice)->text(0), QStringLiteral("Alice（alice）"));
    }

    void treeShowsTheFriendsDevice()
    {
        friendRow(tree(), alice)->setExpanded(true);
        QTRY_VERIFY(deviceRow(tree(), childId));
        QTreeWidgetItem* d = deviceRow(tree(), childId);
        // Only both ends of the row are compared. The part between the platform and the state is
        // left open, as it is not fixed by this test.
        QVERIFY2(d->text(0).startsWith(QStringLiteral("爱的笔记本 · desktop · ")), qPrintable(d->text(0)));
        QVERIFY2(d->text(0).endsWith(QStringLiteral(" · 在线")), qPrintable(d->text(0)));
        QVERIFY(d->flags() & Qt::ItemIsSelectable);
    }

    void connectsFromTheTree()
    {
        tree()->setCurrentItem(deviceRow(tree(), childId));
        pageButton(QStringLiteral("连接终端"))->click();
        QTRY_VERIFY_WITH_TIMEOUT(rig.engine->sessionReadyTo(childId), 20000);
        QTRY_VERIFY(deviceRow(tree(), childId)->text(0).endsWith(QStringLiteral(" · 已连接")));
        QTRY_COMPARE(rig.badge()->property("state").toString(), QStringLiteral("on"));
        // The text is what tells a session here: the badge's state property is "on" with a session
        // and also after waitDisconnected, when the device is merely online.
        QVERIFY(rig.badge()->text().startsWith(QStringLiteral("已连接")));
        QTRY_VERIFY_WITH_TIMEOUT(friendShareShows(shareName), 10000);
        QCOMPARE(rig.connectedCount(), QStringLiteral("已连接 1"));
        // Ends without a session, so the next test has to make its own connection through the
        // manager.
        waitDisconnected();
    }

    void connectsFromTheManager()
    {
        // Starts from the friend's row and from the other main tab, so the checks after the dialog
        // prove that the window itself moved to the friends page and to the device row.
        tree()->setCurrentItem(friendRow(tree(), alice));
        rig.window->findChild<QTabWidget*>(QStringLiteral("MainTabs"))->setCurrentIndex(0);
        bool connected = false;
        OnDialog<FriendsDialog> manager([&](FriendsDialog* d) {
            const QList<QListWidget*> lists =
                d->findChild<QTabWidget*>()->widget(0)->findChildren<QListWidget*>();
            QTRY_COMPARE(lists.value(0)->count(), 1);
            lists.value(0)->setCurrentRow(0);
            QTRY_COMPARE(lists.value(1)->count(), 1);
            QVERIFY(lists.value(1)->item(0)->text().startsWith(QStringLiteral("爱的笔记本  [desktop]  ")));
            lists.value(1)->setCurrentRow(0);
            // No reject() follows, because this button closes the dialog by itself and so lets the
            // outer click return.
            StartupUi::click(d, QStringLiteral("连接终端"));
            connected = true;
        });
        pageButton(QStringLiteral("管理"))->click();
        QVERIFY(connected);
        QCOMPARE(rig.window->findChild<QTabWidget*>(QStringLiteral("MainTabs"))->currentIndex(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(rig.engine->sessionReadyTo(childId), 20000);
        QTRY_VERIFY(rig.badge()->text().startsWith(QStringLiteral("已连接")));
        // The tree follows the connected device, and so does the friend share pane.
        QTRY_COMPARE(tree()->currentItem(), deviceRow(tree(), childId));
        // The session is left open here for the unread and delete tests.
        QTRY_VERIFY_WITH_TIMEOUT(friendShareShows(shareName), 10000);
    }

    void remarkAndTagsRoundTrip()
    {
        tree()->setCurrentItem(friendRow(tree(), alice));
        InputAnswerer input;
        // Set before the click, since the prompt opens and is answered inside it.
        input.answers = {QStringLiteral("小爱")};
        pageButton(QStringLiteral("备注"))->click();
        const QString remarkPath = QStringLiteral("/api/friends/%1/remark").arg(alice);
        QVERIFY(rig.server.waitForRequests(remarkPath, 1));
        QCOMPARE(rig.server.requestsTo(remarkPath).value(0).method, QByteArray("PUT"));
        // The extra parentheses keep the preprocessor from splitting the braced list at its
        // commas.
        QCOMPARE(rig.server.requestsTo(remarkPath).value(0).jsonBody(),
                 (QJsonObject{{QStringLiteral("remark"), QStringLiteral("小爱")}}));
        QTRY_COMPARE(friendRow(tree(), alice)->text(0), QStringLiteral("小爱（alice）"));

        // Added on the server behind the window's back, so the chip may take a moment to appear
        // and the lambda waits for it.
        const qint64 tag = rig.demo->addTag(rig.userId, QStringLiteral("A&B"));
        tree()->setCurrentItem(friendRow(tree(), alice));
        OnDialog<QDialog> picker([&](QDialog* d) {
            QPushButton* chip = nullptr;
            QTRY_VERIFY((chip = d->findChild<QPushButton*>(QStringLiteral("TagChip"))) != nullptr);
            // A single "&" in a button's text marks a shortcut letter, so the name "A&B" is
            // doubled to "A&&B" to be painted as written. The tree row below needs no doubling.
            QCOMPARE(chip->text(), QStringLiteral("A&&B"));
            chip->click();
            d->accept();
        });
        pageButton(QStringLiteral("标签"))->click();
        const QString assignPath = QStringLiteral("/api/friends/tags/assign");
        QVERIFY(rig.server.waitForRequests(assignPath, 1));
        QCOMPARE(rig.server.requestsTo(assignPath).value(0).jsonBody(),
                 (QJsonObject{{QStringLiteral("friendUserId"), alice},
                              {QStringLiteral("tagIds"), QJsonArray{tag}}}));
        QTRY_COMPARE(friendRow(tree(), alice)->text(0), QStringLiteral("小爱（alice）  [A&B]"));
        QTRY_COMPARE(rig.status(), QStringLiteral("标签已更新"));
    }

    // A message from alice while this window shows its other page marks her and her device
    // unread and counts on the "好友" tab. Opening her conversation the way a user does (that
    // tab, her row, the chat tab) takes the marks and the count away, in the stored inbox too.
    void openingTheConversationClearsItsUnreadMarks()
    {
        QTRY_VERIFY(rig.engine->sessionReadyTo(childId));
        auto* tabs = rig.window->findChild<QTabWidget*>(QStringLiteral("MainTabs"));
        auto* content = rig.window->findChild<QTabWidget*>(QStringLiteral("FriendContentTabs"));
        // Clicks the tab bar with the mouse instead of setting the index, so the window gets the
        // same events as from a user, then checks that the click landed.
        auto clickTab = [](QTabWidget* t, int index) {
            QTest::mouseClick(t->tabBar(), Qt::LeftButton, {}, t->tabBar()->tabRect(index).center());
            QCOMPARE(t->currentIndex(), index);
        };
        auto clickRow = [this](QTreeWidgetItem* row) {
            QTest::mouseClick(tree()->viewport(), Qt::LeftButton, {}, tree()->visualItemRect(row).center());
            QCOMPARE(tree()->currentItem(), row);
        };
        clickTab(tabs, 1);
        friendRow(tree(), alice)->setExpanded(true);
        QTRY_VERIFY(deviceRow(tree(), childId));
        clickRow(deviceRow(tree(), childId));
        // Page 1 of the content tabs is not the chat, and the next click leaves the friends page
        // as well, so the message arrives while the conversation is out of sight.
        clickTab(content, 1);
        clickTab(tabs, 0);

        QVERIFY(child
                    .request(QStringLiteral("open"), {{QStringLiteral("friend"), rig.userId},
                                                      {QStringLiteral("title"), QStringLiteral("演示用户")}})
                    .value(QStringLiteral("ok"))
                    .toBool());
        // Selecting the device is asked for again on each try until it succeeds and the other
        // client reports that it can send text. Sending earlier could lose the message this test
        // depends on.
        QTRY_VERIFY_WITH_TIMEOUT(
            child.request(QStringLiteral("select"), {{QStringLiteral("device"), rig.deviceId}})
                    .value(QStringLiteral("ok"))
                    .toBool() &&
                child.request(QStringLiteral("state")).value(QStringLiteral("canText")).toBool(),
            15000);
        child.request(QStringLiteral("sendText"), {{QStringLiteral("text"), QStringLiteral("在吗？")}});
        // The row is looked up afresh and tested for null on each try, because it may be absent
        // while the tree is being refilled.
        QTRY_VERIFY_WITH_TIMEOUT(deviceRow(tree(), childId) &&
                                     deviceRow(tree(), childId)->data(0, FriendRole::Unread).toBool(),
                                 15000);
        QVERIFY(friendRow(tree(), alice)->data(0, FriendRole::Unread).toBool());
        QCOMPARE(tabs->tabText(1), QStringLiteral("好友 (1)"));
        QCOMPARE(content->tabText(0), QStringLiteral("聊天 (1)"));
        ChatPanel* chat = rig.window->chatView();
        const QString friendsKey = chat->inboxKey(QStringLiteral("unreadFriends"));
        const QString devicesKey = chat->inboxKey(QStringLiteral("unreadDevices"));
        // The stored inbox keeps friends as a list of ids written as text and devices as a map
        // keyed by device id, hence the two ways of looking.
        QVERIFY(QSettings().value(friendsKey).toStringList().contains(QString::number(alice)));
        QVERIFY(QSettings().value(devicesKey).toMap().contains(childId));

        clickTab(tabs, 1);
        clickRow(friendRow(tree(), alice));
        clickTab(content, 0);
        // The marks are cleared only when the conversation counts as being looked at, so the
        // window is made active and that state awaited before the marks are checked.
        rig.window->activateWindow();
        QTRY_VERIFY(rig.window->isChatViewActive());
        QTRY_VERIFY(!friendRow(tree(), alice)->data(0, FriendRole::Unread).toBool());
        QVERIFY(!deviceRow(tree(), childId)->data(0, FriendRole::Unread).toBool());
        QCOMPARE(tabs->tabText(1), QStringLiteral("好友"));
        QCOMPARE(content->tabText(0), QStringLiteral("聊天"));
        QVERIFY(!QSettings().value(friendsKey).toStringList().contains(QString::number(alice)));
        QVERIFY(!QSettings().value(devicesKey).toMap().contains(childId));
    }

    void deleteClosesTheSessionAndTheFriend()
    {
        QTRY_VERIFY(rig.engine->sessionReadyTo(childId));
        tree()->setCurrentItem(friendRow(tree(), alice));
        // Acts on the tree's current row, which is why alice's row is selected first.
        rig.window->deleteSelectedFriend();
        // The question opens during the call, so it is already recorded. On an empty list value(0)
        // gives an empty string, which fails the comparison and does not crash.
        QCOMPARE(takeBoxes().value(0),
                 QStringLiteral("删除好友|确定删除好友「小爱（alice）  [A&B]」？若其终端已连接将同时断开。"));
        const QString path = QStringLiteral("/api/friends/%1").arg(alice);
        QVERIFY(rig.server.waitForRequests(path, 1));
        QCOMPARE(rig.server.requestsTo(path).value(0).method, QByteArray("DELETE"));
        // This second box comes only after the server has answered, so it is awaited and taken
        // separately from the question.
        QTRY_VERIFY(!boxes->seen.isEmpty());
        QCOMPARE(takeBoxes(), QStringList{QStringLiteral("已删除|好友已删除")});
        QTRY_VERIFY_WITH_TIMEOUT(rig.engine->connectedPeerIds().isEmpty(), 10000);
        QTRY_COMPARE(tree()->topLevelItemCount(), 0);
        QCOMPARE(rig.status(), QStringLiteral("已删除好友并断开连接"));
        QVERIFY(!friendShareShows(shareName));
    }
};

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // Has to come before runIfChild, which returns the exit code only when the child has finished.
    // Installed later, the watcher would never run.
    if (qEnvironmentVariableIsSet(ChildClient::kModeVar))
        installChildCommands();
    if (const std::optional<int> code = ChatChild::runIfChild(app))
        return *code;
    Startup::applyIdentity(app);
    // Fixes the logical resolution at 96 dpi, as QTEST_MAIN does, so text sizes do not follow the
    // screen. This program has its own main and must do it itself.
    app.setAttribute(Qt::AA_Use96Dpi, true);
    // Built after the application, because its members include widgets, and destroyed before it.
    FriendsEndToEndTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_friends_e2e.moc"
