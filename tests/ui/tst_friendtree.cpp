/*
 * Drives a real main window, its API client and its network engine against an in-process fake
 * server, with one account logged in once for the whole run. A typical test changes server state,
 * triggers a reload, waits for the status line to show the friend count, then reads tree rows, the
 * chat panel, the engine's tag index or the requests the server recorded. Server data, window and
 * settings carry over between tests, so their order matters: a tag, device or request added in one
 * is still there in later ones. Message boxes are collected on the side, and a test must take
 * those it expects.
 */
#include "DevicesRig.h"
#include "FriendTestUtil.h"

#include "api/P2pThreading.h"
#include "ui/chat/ChatPanel.h"
#include "ui/dialogs/FriendsDialog.h"
#include "ui/kit/Theme.h"

#include <QBuffer>
#include <QFontDatabase>
#include <QImage>
#include <QJsonDocument>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QSplitter>
#include <QTabWidget>

using namespace FriendTest;

// The friends page of one window against the stateful fake server: rows, titles, tags and
// device rows as the server lists them, what a rebuild keeps, answers that come too late,
// refused input, the pending-request count with its notice, and the page's proportions.
namespace {

// An engine whose friend-tag index a test can read.
class IndexEngine : public P2pEngine
{
public:
    using P2pEngine::P2pEngine;
    // Goes through P2pThreading::call rather than reading the member from the test's own thread,
    // since the engine runs a network thread. The index comes back by value, so a test can keep an
    // earlier state and compare it with a later one.
    QHash<qint64, QList<qint64>> tagIndex()
    {
        return P2pThreading::call(this, [this] { return friendTagIndex; });
    }
};

} // namespace

class FriendTreeTest : public QObject
{
    Q_OBJECT

    fake::FakeServer server;
    // Declared in dependency order: the demo state works on the server, and the engine and window
    // hold raw pointers to the client. Members are destroyed in reverse order, so what a pointer
    // refers to outlives its user.
    std::unique_ptr<fake::DemoState> demo;
    std::unique_ptr<ApiClient> api;
    std::unique_ptr<IndexEngine> engine;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<BoxAnswerer> boxes;
    // User IDs handed out by the fake server in initTestCase(). Alice, carol and dave are friends
    // of the logged-in user; bob only has a request pending.
    qint64 me = 0, alice = 0, carol = 0, dave = 0, bob = 0;
    qint64 tagFamily = 0, tagAmp = 0;
    const QString aliceOn = QStringLiteral("dev-alice-on");
    const QString aliceOff = QStringLiteral("dev-alice-off");

    QTreeWidget* tree() const { return friendTree(window.get()); }
    QString status() const
    {
        return window->findChildren<QLabel*>(QStringLiteral("StatusBar")).value(0)->text();
    }
    QWidget* friendsPage() const
    {
        // Index 1 is the friends page; the tests also use that index to select the page and to
        // read its tab title.
        return window->findChild<QTabWidget*>(QStringLiteral("MainTabs"))->widget(1);
    }
    // The visible text is the lookup key, pending count included. A null result means no button
    // shows that text, which pendingCountAndItsNotice() relies on to see a count disappear.
    QAbstractButton* pageButton(const QString& text) const { return StartupUi::button(friendsPage(), text); }
    // Reading also empties the list, so cleanup() sees only the boxes a test did not claim.
    QStringList takeBoxes()
    {
        const QStringList seen = boxes->seen;
        boxes->seen.clear();
        return seen;
    }
    // Filters the server's record by method and path prefix and keeps its order, so last() on the
    // result is the newest matching request.
    QList<fake::HttpRequest> requestsMatching(const QByteArray& method, const QString& prefix) const
    {
        QList<fake::HttpRequest> out;
        for (const fake::HttpRequest& r : server.requests()) {
            if (r.method == method && QString::fromUtf8(r.rawPath).startsWith(prefix))
                out.append(r);
        }
        return out;
    }
    // Refreshes and waits until the rebuilt tree's count is on the status line.
    bool refreshAndWait()
    {
        // Without this, the count left by an earlier refresh would satisfy the loop at once,
        // before the new tree exists.
        window->setStatus(QString());
        window->refreshFriendsTree();
        QDeadlineTimer deadline(5000);
        while (!deadline.hasExpired()) {
            if (status().startsWith(QStringLiteral("好友 ")))
                return true;
            // Waiting this way keeps the event loop running; the server's answer could not be
            // handled in a plain sleep.
            QTest::qWait(10);
        }
        // The timeout is reported as false instead of failing here, so callers wrap the call in
        // QVERIFY and stop at their own line.
        return false;
    }
    void expandAndLoad(qint64 userId)
    {
        QTreeWidgetItem* row = friendRow(tree(), userId);
        QVERIFY(row);
        row->setExpanded(true);
        // The row is looked up again on each retry instead of reusing the pointer above, because a
        // rebuild during the wait replaces the items.
        QTRY_VERIFY(devicesLoaded(friendRow(tree(), userId)));
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Stops the run early when no installed font covers Simplified Chinese, the script of most
        // labels whose text and width are checked below.
        QVERIFY(!QFontDatabase::families(QFontDatabase::SimplifiedChinese).isEmpty());
        Theme::apply(*qApp, QStringLiteral("light"));
        QVERIFY(server.listen() && server.addProbePort() && server.addProbePort());
        server.setPollWaitCapMs(300);
        demo = std::make_unique<fake::DemoState>(&server);
        // Devices are touched once, here, and must still count as online in the last test, so the
        // window is 600000 ms, far more than a run takes.
        demo->setOnlineWindowMs(10 * 60 * 1000);
        me = demo->addUser(QStringLiteral("demo"), QStringLiteral("demo1234"), QStringLiteral("演示用户"));
        alice = demo->addUser(QStringLiteral("alice"), QStringLiteral("alice1234"), QStringLiteral("Alice"));
        carol = demo->addUser(QStringLiteral("carol"), QStringLiteral("carol1234"), QStringLiteral("卡罗尔"));
        // No display name and no device: dave's title is the bare user name, and expanding him
        // shows the row for an empty device list.
        dave = demo->addUser(QStringLiteral("dave"), QStringLiteral("dave1234"));
        bob = demo->addUser(QStringLiteral("bob"), QStringLiteral("bob12345"), QStringLiteral("Bob"));
        // Bob is left out on purpose; he appears only in the pending count, never as a tree row.
        for (qint64 f : {alice, carol, dave})
            demo->makeFriends(me, f);
        tagFamily = demo->addTag(me, QStringLiteral("家人"));
        // The ampersand has to reach the row title as typed, although Qt treats it as a shortcut
        // marker in some other widgets' texts.
        tagAmp = demo->addTag(me, QStringLiteral("A&B"));
        demo->setFriendTags(me, alice, {tagFamily, tagAmp});
        demo->setRemark(me, alice, QStringLiteral("小爱"));
        demo->issueToken(alice, aliceOn, QStringLiteral("爱的笔记本"));
        demo->touchDevice(aliceOn);
        // Issued but never touched, so this device is listed as offline.
        demo->issueToken(alice, aliceOff, QStringLiteral("旧手机"));
        demo->issueToken(carol, QStringLiteral("dev-carol"), QStringLiteral("卡罗尔的台式机"));
        demo->touchDevice(QStringLiteral("dev-carol"));
        // Added before the login, so that the first count of 1 is a starting value and not news
        // worth a notice.
        demo->addFriendRequest(bob, me);

        const QString deviceId = QStringLiteral("dev-main-0001");
        const QString token = demo->issueToken(me, deviceId, QStringLiteral("书房台式机"));
        api = std::make_unique<ApiClient>();
        // The client gets its address, device ID and token before the engine and window are built
        // on it; the login data below repeats the same token and device ID.
        api->setBaseUrl(server.baseUrl());
        api->setDeviceId(deviceId);
        api->setToken(token);
        engine = std::make_unique<IndexEngine>(api.get());
        engine->setLanAddressOverride(QStringLiteral("127.0.0.1"));
        engine->setTiming(DevicesRig::engineTiming());
        window = std::make_unique<MainWindow>(api.get(), engine.get());
        boxes = std::make_unique<BoxAnswerer>();

        // The login answer is put together by hand and passed straight to the window, so no login
        // dialog takes part.
        QJsonObject login = server.probeTargets();
        login.insert(QStringLiteral("token"), token);
        login.insert(QStringLiteral("deviceId"), deviceId);
        login.insert(QStringLiteral("userId"), me);
        window->onLoggedIn(login);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        // The page must be the visible one, since later tests send mouse events to the tree at
        // positions taken from its row rectangles.
        window->findChild<QTabWidget*>(QStringLiteral("MainTabs"))->setCurrentIndex(1);
        QTRY_COMPARE(tree()->topLevelItemCount(), 3);
    }

    // Runs after every test function and data row. A message box nobody took fails the test that
    // caused it and does not leak into the next one.
    void cleanup()
    {
        const QStringList seen = takeBoxes();
        QVERIFY2(seen.isEmpty(), qPrintable(seen.join(QLatin1Char('\n'))));
    }

    void cleanupTestCase()
    {
        // The window goes first because it uses the engine, then the network thread is stopped,
        // and only then is the engine destroyed. The null check covers a setup that failed before
        // the engine was made.
        window.reset();
        if (engine)
            engine->shutdownNetworkThread();
        engine.reset();
    }

    void treeShowsTitlesTagsAndDevices()
    {
        // The three title forms: a remark replaces the display name, the user name follows in
        // brackets, and tags come last after two spaces. Without remark and display name only the
        // user name is left.
        QCOMPARE(friendRow(tree(), alice)->text(0), QStringLiteral("小爱（alice）  [家人, A&B]"));
        QCOMPARE(friendRow(tree(), carol)->text(0), QStringLiteral("卡罗尔（carol）"));
        QCOMPARE(friendRow(tree(), dave)->text(0), QStringLiteral("dave"));
        QVERIFY(refreshAndWait());
        QCOMPARE(status(), QStringLiteral("好友 3 人"));
        // Until it is expanded, a friend row holds a single placeholder child; the device list is
        // requested on expansion.
        QCOMPARE(childTexts(friendRow(tree(), alice)), QStringList{QStringLiteral("加载中…")});

        expandAndLoad(alice);
        QTreeWidgetItem* on = deviceRow(tree(), aliceOn);
        QTreeWidgetItem* off = deviceRow(tree(), aliceOff);
        QVERIFY(on && off);
        QCOMPARE(on->text(0), QStringLiteral("爱的笔记本 · desktop · 未探测 · 在线"));
        QCOMPARE(off->text(0), QStringLiteral("旧手机 · desktop · 未探测 · 离线"));
        QVERIFY(on->flags() & Qt::ItemIsEnabled);
        // An offline device is still listed, but its row is disabled.
        QVERIFY(!(off->flags() & Qt::ItemIsEnabled));
        QCOMPARE(on->data(0, FriendRole::OwnerTitle).toString(), friendRow(tree(), alice)->text(0));
        QCOMPARE(on->data(0, FriendRole::OwnerUserId).toLongLong(), alice);

        expandAndLoad(dave);
        // An empty answer replaces the placeholder with one disabled row, so the friend does not
        // look as if it were still loading.
        QTreeWidgetItem* none = friendRow(tree(), dave)->child(0);
        QCOMPARE(none->text(0), QStringLiteral("暂无可见终端"));
        QVERIFY(!(none->flags() & Qt::ItemIsEnabled));
    }

    void engineIndexFollowsTheLastList()
    {
        // Friends without tags have an entry too, with an empty list; comparing the whole hash
        // also catches entries that should not be there.
        QHash<qint64, QList<qint64>> expected{{alice, {tagFamily, tagAmp}}, {carol, {}}, {dave, {}}};
        QTRY_COMPARE(engine->tagIndex(), expected);
        // Carol keeps this tag for the rest of the run, which is why
        // remarkRefusedWhenTooLongAndSentOtherwise() expects 家人 in her title.
        demo->setFriendTags(me, carol, {tagFamily});
        QVERIFY(refreshAndWait());
        expected[carol] = {tagFamily};
        QTRY_COMPARE(engine->tagIndex(), expected);
    }

    void failingListKeepsTheTree()
    {
        // Kept for its address: finding the same item afterwards shows that the tree was left
        // alone, not rebuilt with equal rows.
        QTreeWidgetItem* before = tree()->topLevelItem(0);
        const auto index = engine->tagIndex();
        server.scriptOnce("GET", QStringLiteral("/api/friends"),
                          fake::HttpResponse::error(500, QStringLiteral("db down")));
        // refreshAndWait() is no use here, as it waits for a friend count and a failed load writes
        // a different status.
        pageButton(QStringLiteral("刷新"))->click();
        QTRY_COMPARE(status(), QStringLiteral("加载好友失败"));
        QCOMPARE(tree()->topLevelItem(0), before);
        QCOMPARE(tree()->topLevelItemCount(), 3);
        QCOMPARE(engine->tagIndex(), index);
    }

    void failedDeviceLoadSaysSo()
    {
        // Gives carol a fresh row with its placeholder, so the expansion below really sends the
        // request that meets the scripted 500.
        QVERIFY(refreshAndWait());
        server.scriptOnce("GET", QStringLiteral("/api/friends/%1/devices").arg(carol),
                          fake::HttpResponse::error(500, QStringLiteral("boom")));
        expandAndLoad(carol);
        QTreeWidgetItem* failed = friendRow(tree(), carol)->child(0);
        QCOMPARE(failed->text(0), QStringLiteral("加载失败"));
        QVERIFY(!(failed->flags() & Qt::ItemIsEnabled));
        // With no kind set, the row cannot be taken for a friend or a device by code that goes by
        // this role.
        QVERIFY(failed->data(0, FriendRole::Kind).isNull());
    }

    void rebuildKeepsSelectionAndExpansionWithoutHandlers()
    {
        QVERIFY(refreshAndWait());
        expandAndLoad(alice);
        expandAndLoad(carol);
        // Dave is the counterexample: a rebuild must keep collapsed rows collapsed as well as
        // expanded ones expanded.
        friendRow(tree(), dave)->setExpanded(false);
        tree()->setCurrentItem(deviceRow(tree(), aliceOn));
        // Created after the selection above, so it counts only signals sent during the rebuild.
        QSignalSpy selection(tree(), &QTreeWidget::itemSelectionChanged);
        QVERIFY(refreshAndWait());
        // Nobody expands these rows again; the rebuild itself has to reload the devices of friends
        // that were open.
        QTRY_VERIFY(devicesLoaded(friendRow(tree(), carol)) && devicesLoaded(friendRow(tree(), alice)));
        QTRY_COMPARE(tree()->currentItem(), deviceRow(tree(), aliceOn));
        QVERIFY(friendRow(tree(), carol)->isExpanded());
        QVERIFY(!friendRow(tree(), dave)->isExpanded());
        // The current item was replaced and selected again, yet no selection signal came out, so
        // handlers such as the chat's do not run for a change the user did not make.
        QCOMPARE(selection.count(), 0);
    }

    // A rebuild while a device row is selected shows the friend row until the friend's
    // devices are in again, then selects the device again. When it cannot (the reload
    // failed, the device is offline or gone), the friend row stays selected and the chat
    // follows it: no device to send to.
    void chatFollowsTheTreeWhenTheDeviceIsNotBack_data()
    {
        QTest::addColumn<int>("code"); // of the device reload
        QTest::addColumn<QJsonArray>("devices");
        // The empty array is not used in this row, since an error code selects the error answer.
        QTest::newRow("reload fails") << 500 << QJsonArray();
        QTest::newRow("device offline")
            << 200
            << QJsonArray{QJsonObject{{QStringLiteral("deviceId"), aliceOn},
                                      {QStringLiteral("deviceName"), QStringLiteral("爱的笔记本")},
                                      {QStringLiteral("online"), false}}};
        // The answer is valid but names only alice's other device, so the selected one has no row
        // to return to.
        QTest::newRow("device gone") << 200
                                     << QJsonArray{QJsonObject{
                                            {QStringLiteral("deviceId"), aliceOff},
                                            {QStringLiteral("deviceName"), QStringLiteral("旧手机")}}};
    }

    void chatFollowsTheTreeWhenTheDeviceIsNotBack()
    {
        QFETCH(int, code);
        QFETCH(QJsonArray, devices);
        QVERIFY(refreshAndWait());
        expandAndLoad(alice);
        QTreeWidgetItem* on = deviceRow(tree(), aliceOn);
        // A real click, so the tree's own handling selects the row and binds the chat to the
        // device, which the next checks confirm as the starting state.
        QTest::mouseClick(tree()->viewport(), Qt::LeftButton, {}, tree()->visualItemRect(on).center());
        QCOMPARE(tree()->currentItem(), on);
        QCOMPARE(window->chatView()->currentDevice(), aliceOn);

        const QString path = QStringLiteral("/api/friends/%1/devices").arg(alice);
        // Alice is expanded, so the rebuild asks for her devices again and that request uses up
        // this answer. Later tests get the real list.
        server.scriptOnce("GET", path,
                          code == 200 ? fake::HttpResponse::ok(devices)
                                      : fake::HttpResponse::error(code, QStringLiteral("boom")));
        window->setStatus(QString());
        pageButton(QStringLiteral("刷新"))->click();
        QTRY_VERIFY(status().startsWith(QStringLiteral("好友 ")));
        QTRY_VERIFY(devicesLoaded(friendRow(tree(), alice)));
        QCOMPARE(tree()->currentItem(), friendRow(tree(), alice));
        QCOMPARE(window->chatView()->currentFriend(), alice);
        QVERIFY2(window->chatView()->currentDevice().isEmpty(),
                 qPrintable(window->chatView()->currentDevice()));
    }

    void lateDeviceAnswerOfAnOldTreeIsDropped()
    {
        QVERIFY(refreshAndWait());
        // With nothing selected and no row open, the next rebuild has no reason to load devices,
        // and alice's request below is the first one of its tree.
        tree()->setCurrentItem(nullptr);
        tree()->collapseAll();
        QVERIFY(refreshAndWait()); // alice's placeholder is back
        fake::Route late;
        late.response = fake::HttpResponse::ok(
            QJsonArray{QJsonObject{{QStringLiteral("deviceId"), QStringLiteral("dev-late")},
                                   {QStringLiteral("deviceName"), QStringLiteral("迟到的终端")},
                                   {QStringLiteral("online"), true}}});
        // The delay keeps this answer under way while the tree is replaced, and the single use
        // leaves the real list for the new tree's request.
        late.delayMs = 400;
        late.uses = 1;
        const QString path = QStringLiteral("/api/friends/%1/devices").arg(alice);
        server.addRoute("GET", path, late);
        // Earlier tests asked for the same path, so the wait below counts from here and not from
        // zero.
        const int asked = int(server.requestsTo(path).size());
        friendRow(tree(), alice)->setExpanded(true);
        // The request must have reached the server before the rebuild; otherwise the late answer
        // could go to the new tree and the test would prove nothing.
        QVERIFY(server.waitForRequests(path, asked + 1));
        QVERIFY(refreshAndWait()); // the new tree asks again and gets the real list
        QTRY_VERIFY(devicesLoaded(friendRow(tree(), alice)));
        // Longer than the 400 ms delay, so the late answer has had time to arrive before its
        // absence is checked.
        QTest::qWait(600);
        QVERIFY(deviceRow(tree(), aliceOn));
        QVERIFY(!deviceRow(tree(), QStringLiteral("dev-late")));
        // The other friends are checked as well, in case the answer was attached to a wrong row
        // instead of dropped.
        for (QTreeWidgetItem* r : {friendRow(tree(), carol), friendRow(tree(), dave)})
            QVERIFY(!childTexts(r).join(QString()).contains(QStringLiteral("迟到")));
    }

    void remarkRefusedWhenTooLongAndSentOtherwise()
    {
        QVERIFY(refreshAndWait());
        tree()->setCurrentItem(friendRow(tree(), carol));
        InputAnswerer input;
        const QString path = QStringLiteral("/api/friends/%1/remark").arg(carol);
        // One character over the limit of 64. The refusal has to come from the window itself, so
        // the server must see no request.
        input.answers = {QString(65, QChar(0x4e00))};
        window->editSelectedFriendRemark();
        QCOMPARE(input.seen, QStringList{QStringLiteral("设置备注|备注名（留空清除）：|")});
        QCOMPARE(takeBoxes(), QStringList{QStringLiteral("提示|备注最长 64 个字符")});
        QCOMPARE(server.requestsTo(path).size(), 0);

        // 67 characters with the spaces, 64 without. It is accepted and sent without them, so the
        // text is trimmed before its length is checked.
        input.answers = {QStringLiteral("  ") + QString(64, QChar(0x4e8c)) + QStringLiteral(" ")};
        window->editSelectedFriendRemark();
        QVERIFY(server.waitForRequests(path, 1));
        QCOMPARE(server.requestsTo(path).value(0).jsonBody(),
                 (QJsonObject{{QStringLiteral("remark"), QString(64, QChar(0x4e8c))}}));
        // Saving reloads the tree by itself. The row is looked up on each try and may be missing
        // for a moment, hence the null check.
        QTRY_VERIFY(friendRow(tree(), carol) &&
                    friendRow(tree(), carol)->text(0).startsWith(QString(64, QChar(0x4e8c))));

        // Cancelling sends nothing; an empty answer clears the remark.
        tree()->setCurrentItem(friendRow(tree(), carol));
        // One answer for each of the two calls below: nullopt stands for a cancelled dialog, the
        // empty string for an accepted empty field.
        input.answers = {std::nullopt, QString()};
        window->editSelectedFriendRemark();
        QCOMPARE(server.requestsTo(path).size(), 1);
        window->editSelectedFriendRemark();
        QVERIFY(server.waitForRequests(path, 2));
        QCOMPARE(server.requestsTo(path).value(1).jsonBody(),
                 (QJsonObject{{QStringLiteral("remark"), QString()}}));
        // With the remark cleared the title falls back to the display name; the tag comes from
        // engineIndexFollowsTheLastList().
        QTRY_VERIFY(friendRow(tree(), carol) &&
                    friendRow(tree(), carol)->text(0) == QStringLiteral("卡罗尔（carol）  [家人]"));
    }

    void actionsNeedAFriend()
    {
        tree()->setCurrentItem(nullptr);
        window->editSelectedFriendRemark();
        window->editSelectedFriendTags();
        window->deleteSelectedFriend();
        window->connectFriendDevice();
        // One box per call, in call order. Connecting has its own text because it needs an online
        // device, not just a friend.
        QCOMPARE(takeBoxes(),
                 (QStringList{QStringLiteral("提示|请先选择好友"), QStringLiteral("提示|请先选择好友"),
                              QStringLiteral("提示|请先选择好友"),
                              QStringLiteral("提示|请选择好友下的在线终端")}));
        QVERIFY(refreshAndWait());
        expandAndLoad(alice);
        QTreeWidgetItem* on = deviceRow(tree(), aliceOn);
        tree()->setCurrentItem(on);
        // Only the row is changed; the server still lists the device as online. The refusal
        // therefore shows that the button checks the row's state at the moment of the click.
        on->setData(0, FriendRole::DeviceOnline, false); // went offline while selected
        pageButton(QStringLiteral("连接终端"))->click();
        QCOMPARE(takeBoxes(), QStringList{QStringLiteral("提示|该终端不在线")});
        QVERIFY(engine->connectedPeerIds().isEmpty());
    }

    void addFriendErrorsAreShownMapped_data()
    {
        QTest::addColumn<QString>("account");
        QTest::addColumn<QString>("shown");
        QTest::newRow("unknown") << QStringLiteral("nobody") << QStringLiteral("添加失败|未找到该用户");
        QTest::newRow("friend") << QStringLiteral("alice") << QStringLiteral("添加失败|你们已是好友");
        QTest::newRow("self") << QStringLiteral("demo") << QStringLiteral("添加失败|不能添加自己");
        // Depends on bob's request from initTestCase() still being pending.
        QTest::newRow("asked me") << QStringLiteral("bob")
                                  << QStringLiteral("添加失败|对方已向你发起申请，请到「待确认」处理");
    }
    void addFriendErrorsAreShownMapped()
    {
        QFETCH(QString, account);
        QFETCH(QString, shown);
        InputAnswerer input;
        // The spaces around the account must not reach the server; the request body checked below
        // holds the bare name.
        input.answers = {QStringLiteral(" ") + account + QStringLiteral(" ")};
        window->openAddFriend();
        QCOMPARE(input.seen, QStringList{QStringLiteral("添加好友|用户名、邮箱或手机号：|")});
        QTRY_VERIFY(!boxes->seen.isEmpty());
        QCOMPARE(takeBoxes(), QStringList{shown});
        // The data rows before this one posted to the same path, so only the last request belongs
        // to this one.
        QCOMPARE(requestsMatching("POST", QStringLiteral("/api/friends/request")).last().jsonBody(),
                 (QJsonObject{{QStringLiteral("account"), account}}));
    }

    void pendingCountAndItsNotice()
    {
        auto* tabs = window->findChild<QTabWidget*>(QStringLiteral("MainTabs"));
        // Bob's request was there at login: counted, never announced.
        QTRY_COMPARE(pageButton(QStringLiteral("待确认 (1)")) != nullptr, true);
        QCOMPARE(tabs->tabText(1), QStringLiteral("好友 (1)"));
        QVERIFY(window->noticesForTest().isEmpty());

        const qint64 erin = demo->addUser(QStringLiteral("erin"), QStringLiteral("erin1234"));
        const qint64 frank = demo->addUser(QStringLiteral("frank"), QStringLiteral("frank1234"));
        demo->addFriendRequest(erin, me);
        demo->addFriendRequest(frank, me);
        window->pollIncomingFriends();
        QTRY_VERIFY(pageButton(QStringLiteral("待确认 (3)")));
        // The count went from 1 to 3, and the notice names the rise of 2, not the total.
        QCOMPARE(window->noticesForTest(), QStringList{QStringLiteral("好友申请|收到 2 条新的好友申请")});
        QCOMPARE(tabs->tabText(1), QStringLiteral("好友 (3)"));

        // A rise first seen by a friend list load is absorbed silently; a fall never speaks.
        const qint64 gina = demo->addUser(QStringLiteral("gina"), QStringLiteral("gina1234"));
        // The count goes from 3 to 4, but through a list load instead of a poll. The check at the
        // end still finds the one notice from before.
        demo->addFriendRequest(gina, me);
        window->refreshFriendsTree();
        QTRY_VERIFY(pageButton(QStringLiteral("待确认 (4)")));
        // Refuses erin, frank and gina, which takes the count from 4 back to bob's 1.
        for (const fake::DemoState::FriendRequest& r : demo->pendingRequests()) {
            if (r.fromUser != bob)
                api->confirmFriend(r.id, false); // (as the server would after a refusal elsewhere)
        }
        // The refusals are only sent at this point; the pause lets them take effect before the
        // poll asks for the count.
        QTest::qWait(200);
        window->pollIncomingFriends();
        QTRY_VERIFY(pageButton(QStringLiteral("待确认 (4)")) == nullptr);
        QCOMPARE(window->noticesForTest().size(), 1);
    }

    void avatarsComeFromTheServerCropped()
    {
        // Twice as wide as high: scaled in proportion it would become 24×12, so the 24×24 icon
        // below shows that a square was made of it.
        QImage img(QSize(60, 30), QImage::Format_ARGB32);
        img.fill(Qt::darkCyan);
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        img.save(&buffer, "PNG");
        demo->setAvatar(carol, QStringLiteral("carol.png"), png);
        QVERIFY(refreshAndWait());
        // The picture is fetched separately and reaches the row some time after the row itself
        // exists.
        QTRY_VERIFY(!friendRow(tree(), carol)->icon(0).isNull());
        QCOMPARE(friendRow(tree(), carol)->icon(0).availableSizes().value(0), QSize(24, 24));
        QVERIFY(friendRow(tree(), alice)->icon(0).isNull());
        QCOMPARE(server.requestsTo(QStringLiteral("/api/public/avatars/carol.png")).size(), 1);
        // The avatar path is public, so the session token must not be sent along with it.
        QVERIFY(!server.requestsTo(QStringLiteral("/api/public/avatars/carol.png"))
                     .value(0)
                     .hasHeader("Authorization"));
    }

    void doubleClickTogglesAFriendAndConnectsADevice()
    {
        QVERIFY(refreshAndWait());
        // A known start: the first double click has to open the row and the second has to close
        // it.
        tree()->collapseAll();
        // As a mouse sends it: press and release, then the second press as a double click;
        // after any expansion's animation, during which the tree takes no double click.
        auto doubleClick = [this](QTreeWidgetItem* row) {
            QTest::qWait(400);
            const QPoint at = tree()->visualItemRect(row).center();
            QTest::mouseClick(tree()->viewport(), Qt::LeftButton, {}, at);
            QTest::mouseDClick(tree()->viewport(), Qt::LeftButton, {}, at);
            QTest::mouseRelease(tree()->viewport(), Qt::LeftButton, {}, at);
        };
        QTreeWidgetItem* row = friendRow(tree(), dave);
        doubleClick(row);
        QVERIFY(row->isExpanded());
        QTRY_VERIFY(devicesLoaded(friendRow(tree(), dave)));
        doubleClick(row);
        QVERIFY(!row->isExpanded());
        // Called without an item, the handler has to return quietly; a message box would fail
        // cleanup().
        window->onFriendTreeDoubleClicked(nullptr, 0);

        // A device row connects: the chat is bound to it and the server is asked for a hole.
        expandAndLoad(alice);
        const QString holes = QStringLiteral("/api/hole/request");
        const int asked = int(server.requestsTo(holes).size());
        doubleClick(deviceRow(tree(), aliceOn));
        QCOMPARE(tree()->currentItem(), deviceRow(tree(), aliceOn));
        QCOMPARE(status(), QStringLiteral("正在连接好友终端…"));
        QCOMPARE(window->chatView()->currentDevice(), aliceOn);
        QVERIFY(server.waitForRequests(holes, asked + 1));
        // The count taken before the double click is also the zero-based index of the first
        // request after it.
        QCOMPARE(server.requestsTo(holes).value(asked).jsonBody().value(QStringLiteral("targetDeviceId")),
                 QJsonValue(aliceOn));
        engine->disconnectPeer(QString());
    }

    void deviceThatCannotChatIsConnectedForSharing()
    {
        // Inside this test the name means the device ID and hides the fake server member.
        const QString server = QStringLiteral("dev-dave-server");
        // From here on dave has a device, so a test that expects his empty device list must run
        // before this one.
        demo->issueToken(dave, server, QStringLiteral("NAS"));
        demo->setDevicePlatform(server, QStringLiteral("server"));
        demo->touchDevice(server);
        QVERIFY(refreshAndWait());
        friendRow(tree(), dave)->setExpanded(true);
        QTRY_VERIFY(deviceRow(tree(), server));
        auto* content = window->findChild<QTabWidget*>(QStringLiteral("FriendContentTabs"));
        // Starts from tab 0, so the checks can tell that selecting the row leaves the tab alone
        // and that connecting moves to tab 1.
        content->setCurrentIndex(0);
        tree()->setCurrentItem(deviceRow(tree(), server));
        QCOMPARE(content->currentIndex(), 0); // selecting does not switch tabs
        QCOMPARE(window->chatView()->currentFriend(), dave);
        // The friend is set but the device stays empty, so nothing can be sent to a device that
        // cannot chat.
        QVERIFY(window->chatView()->currentDevice().isEmpty()); // no device to chat with
        pageButton(QStringLiteral("连接终端"))->click();
        QCOMPARE(content->currentIndex(), 1);
        QCOMPARE(status(), QStringLiteral("正在连接服务端（仅共享）…"));
        engine->disconnectPeer(QString());
        content->setCurrentIndex(0);
    }

    void sortingByTheInboxMovesRowsWithoutHandlers()
    {
        QVERIFY(refreshAndWait());
        tree()->collapseAll();
        expandAndLoad(alice);
        tree()->setCurrentItem(deviceRow(tree(), aliceOn));
        QTreeWidgetItem* current = tree()->currentItem();
        QSignalSpy selection(tree(), &QTreeWidget::itemSelectionChanged);
        ChatPanel* chat = window->chatView();
        chat->recordIncomingAt(carol);
        // Keeps the two recorded times apart, so that dave's is clearly the later one.
        QTest::qWait(5);
        chat->recordIncomingAt(dave); // dave wrote last
        window->sortFriendTreeByInbox();
        QCOMPARE(tree()->topLevelItem(0), friendRow(tree(), dave));
        QCOMPARE(tree()->topLevelItem(1), friendRow(tree(), carol));
        // Compared by address: sorting moves the existing items. Taking an item out of a
        // QTreeWidget loses its expansion and selection, so both have to be restored, and without
        // a signal.
        QCOMPARE(tree()->currentItem(), current);
        QVERIFY(friendRow(tree(), alice)->isExpanded());
        QVERIFY(current->isSelected());
        QCOMPARE(selection.count(), 0);
        // The next load sorts the same way, before any row exists.
        QVERIFY(refreshAndWait());
        QCOMPARE(tree()->topLevelItem(0)->data(0, FriendRole::UserId).toLongLong(), dave);
        QCOMPARE(tree()->topLevelItem(1)->data(0, FriendRole::UserId).toLongLong(), carol);
    }

    // The inbox names friends by their decimal ID; a look-alike entry names nobody.
    void inboxEntriesNameFriendsExactly()
    {
        ChatPanel* chat = window->chatView();
        // The keys come from the chat panel, so the test writes exactly where the panel reads.
        const QString unreadKey = chat->inboxKey(QStringLiteral("unreadFriends"));
        const QString atKey = chat->inboxKey(QStringLiteral("at"));
        QSettings s;
        // The stored times are saved here and put back at the end, since the settings outlive this
        // test.
        const QVariant keptAt = s.value(atKey);
        const QString c = QString::number(carol);
        // If carol's ID were 3, these would be "03", " 3", "3 " and "+3". QString's number
        // conversion reads all four as 3, so only an exact text comparison keeps her row from
        // being marked unread.
        s.setValue(unreadKey, QStringList{QLatin1Char('0') + c, QLatin1Char(' ') + c, c + QLatin1Char(' '),
                                          QLatin1Char('+') + c});
        // Expected order is dave 3000, carol 2000, alice 1000; carol's time is stored as text and
        // must count like a number. If the entry with the leading zero were accepted, its 9000
        // would move alice to the top.
        s.setValue(atKey, QVariantMap{{QString::number(dave), 3000},
                                      {c, QStringLiteral("2000")},
                                      {QString::number(alice), 1000},
                                      {QLatin1Char('0') + QString::number(alice), 9000}});
        QVERIFY(refreshAndWait());
        QCOMPARE(tree()->topLevelItem(0), friendRow(tree(), dave));
        QCOMPARE(tree()->topLevelItem(1), friendRow(tree(), carol));
        QCOMPARE(tree()->topLevelItem(2), friendRow(tree(), alice));
        QVERIFY(!friendRow(tree(), carol)->data(0, FriendRole::Unread).toBool());

        s.setValue(unreadKey, QStringList{c});
        // Applies the stored marks to the existing rows, without a new list load.
        window->applyChatInboxMarks();
        QVERIFY(friendRow(tree(), carol)->data(0, FriendRole::Unread).toBool());
        s.remove(unreadKey);
        s.setValue(atKey, keptAt);
        window->applyChatInboxMarks();
        QVERIFY(!friendRow(tree(), carol)->data(0, FriendRole::Unread).toBool());
    }

    void proportionsAtDefaultAndMinimumSize()
    {
        window->showNormal();
        window->resize(1180, 760);
        // Resizing takes effect through events, so the layout needs a moment before sizes are
        // read.
        QTest::qWait(50);
        QSplitter* splitter = friendsPage()->findChild<QSplitter*>();
        QVERIFY(splitter);
        const QList<int> sizes = splitter->sizes();
        const double share = double(sizes.value(0)) / double(sizes.value(0) + sizes.value(1));
        // The friend card should take 28 percent of the width, give or take 1.5 points: 280 : 720
        // passes, 300 : 700 does not.
        QVERIFY2(qAbs(share - 0.28) < 0.015,
                 qPrintable(QStringLiteral("%1 : %2").arg(sizes.value(0)).arg(sizes.value(1))));

        window->resize(window->minimumSizeHint());
        QTest::qWait(50);
        // Every button of the friend card stays whole inside the card.
        QWidget* card = splitter->widget(0);
        for (QPushButton* b : card->findChildren<QPushButton*>()) {
            // The button's rectangle in the card's coordinates, because a button may sit in a
            // nested widget with its own origin.
            const QRect r(b->mapTo(card, QPoint(0, 0)), b->size());
            QVERIFY2(card->rect().contains(r), qPrintable(b->text()));
            // Lying inside the card is not enough: a button squeezed below its minimum width would
            // cut off its text.
            QVERIFY2(b->width() >= b->minimumSizeHint().width(), qPrintable(b->text()));
        }
        window->resize(1180, 760);
    }

    // Last: it logs the window out.
    void logoutClosesTheManagerAndLoadsNothingAfter()
    {
        // Counts only exact requests for the friend list; device lists and other paths below it do
        // not matter here.
        auto listLoads = [this] {
            int n = 0;
            for (const fake::HttpRequest& r : server.requests())
                n += (r.method == "GET" && r.rawPath == "/api/friends") ? 1 : 0;
            return n;
        };
        // Stays -1 if the dialog callback never gets to the logout, which is checked before the
        // counts are compared.
        int atLogout = -1;
        // Loads asked for earlier (the tree's own) may still be on their way: let them land,
        // so the count below moves only by what the manager and the logout cause.
        int before = -1;
        // Ends when two readings 200 ms apart agree, or after 50 rounds, about 10 seconds. The
        // first round always runs, since no count equals -1.
        for (int i = 0; i < 50 && listLoads() != before; ++i) {
            before = listLoads();
            QTest::qWait(200);
        }
        // Must be set up before the click below, because the click does not return while the
        // dialog's own loop runs.
        OnDialog<FriendsDialog> manager([&](FriendsDialog* d) {
            // The manager's own list, and the tree reload its answer asks for, belong to the
            // account still logged in: let both reach the server before the logout.
            for (int i = 0; i < 250 && listLoads() < before + 2; ++i)
                QTest::qWait(20);
            window->resetForLogout();
            atLogout = listLoads();
            // The dialog's loop runs on until control returns to it; an answer handled
            // meanwhile signals as usual, and must not load the old account's friends.
            Q_EMIT d->friendsChanged();
        });
        // Returns only once the dialog has closed. Nothing in the callback closes it directly, so
        // getting past this line shows that the logout did.
        pageButton(QStringLiteral("管理"))->click();
        QVERIFY(atLogout >= 0);
        // Gives a wrongly started load time to reach the server, so that the equal count means
        // something.
        QTest::qWait(300);
        QCOMPARE(listLoads(), atLogout);
        QCOMPARE(tree()->topLevelItemCount(), 0);
        // After the logout the button is back to its plain text, without a pending count.
        QVERIFY(pageButton(QStringLiteral("待确认")));
    }
};

QTEST_MAIN(FriendTreeTest)
#include "tst_friendtree.moc"
