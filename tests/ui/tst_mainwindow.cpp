/*
 * Drives the main window through a rig that joins it to a scriptable HTTP server, demo accounts,
 * an API client and an engine. Tests that need a window build their own rig; what could outlast a
 * rig is the stored settings, which are cleared before each run. A test seeds accounts or answers,
 * logs in or calls the window directly, then reads widgets and the server's record of requests.
 * Results that depend on an answer are polled, while effects due at once are compared directly.
 * Tests of stale answers first make sure the answer was delivered, then check that the list did
 * not change.
 */
#include "MainWindowRig.h"

#include "api/P2pThreading.h"
#include "support/TestEnv.h"
#include "ui/kit/AppNotifier.h"

#include <QDialog>
#include <QJsonArray>
#include <QPushButton>
#include <QSemaphore>
#include <QSignalSpy>
#include <QSplitter>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>

using namespace StartupUi;

// The main window shell: its widget tree, the login hand-off behind the logging-in box,
// the device list and badge it loads, the friend-request count and poll, and the reset at
// logout.
class MainWindowTest : public QObject
{
    Q_OBJECT

private:
    // Searches the whole widget tree by object name. A name that matches no tab widget gives null,
    // and the callers use the result unchecked, so the names here must stay equal to those the
    // window sets.
    static QTabWidget* tabs(MainWindow* w, const char* name)
    {
        return w->findChild<QTabWidget*>(QLatin1String(name));
    }

    // Returns once the client has handed on every answer that had reached it before the
    // call: one more request through it comes back only after the server (on this thread)
    // has read and answered it, by which time the earlier answer has long been delivered.
    static bool clientCaughtUp(ApiClient* api)
    {
        // The flag is shared with the callback because the wait can give up after 5000 ms; an
        // answer that comes later still writes to live memory, not to a dead stack variable.
        auto back = std::make_shared<bool>(false);
        api->getMe([back](bool, const QJsonObject&, const QString&) { *back = true; });
        return QTest::qWaitFor([back] { return *back; }, 5000);
    }

private Q_SLOTS:
    void initTestCase() { TestEnv::setClientIdentity(); }
    // Qt Test runs this before each test function and each data row. Without it a device name
    // stored by the brand test would replace the default brand in a later window.
    void init() { QSettings().clear(); }

    void shellBeforeLogin()
    {
        MainWindowRig rig;
        QVERIFY(rig.setUp());
        MainWindow* w = rig.window.get();
        QCOMPARE(w->windowTitle(), QStringLiteral("Kestrune"));
        QCOMPARE(w->size(), QSize(1180, 760));
        // menuWidget() only looks, whereas menuBar() would create an empty bar when there is none
        // and so change what is being tested.
        QVERIFY(!w->menuWidget());
        QTabWidget* main = tabs(w, "MainTabs");
        QCOMPARE(main->count(), 2);
        QCOMPARE(main->tabText(0), QStringLiteral("我的终端"));
        QCOMPARE(main->tabText(1), QStringLiteral("好友"));
        QTabWidget* content = tabs(w, "FriendContentTabs");
        QCOMPARE(content->tabText(0), QStringLiteral("聊天"));
        QCOMPARE(content->tabText(1), QStringLiteral("共享"));
        QLabel* badge = rig.objectLabel("StatusBadge");
        QCOMPARE(badge->text(), QStringLiteral("未登录"));
        QCOMPARE(badge->property("state").toString(), QStringLiteral("idle"));
        QCOMPARE(rig.statusLabel()->text(), QStringLiteral("就绪"));
        QVERIFY(hasLabel(w, QStringLiteral("已连接 0")));
        QCOMPARE(rig.objectLabel("BrandMark")->text(), QStringLiteral("Velotrop"));
        QVERIFY(!button(w, QStringLiteral("删除"))->isEnabled());
        // The poll is set to its 30000 ms interval from the start but must not run before login,
        // when there is no account to ask about.
        QVERIFY(!w->incomingPollTimerForTest()->isActive());
        QCOMPARE(w->incomingPollTimerForTest()->interval(), 30000);
        // The conversation's place reads as with no friend chosen.
        QVERIFY(hasLabel(w, QStringLiteral("选择好友开始聊天")));
        const auto splitters = w->findChildren<QSplitter*>();
        QCOMPARE(splitters.size(), 2);
        for (QSplitter* s : splitters)
            QVERIFY(!s->childrenCollapsible());
        const auto shareTrees = w->findChildren<QTreeWidget*>();
        QCOMPARE(shareTrees.size(), 3); // friends, own shares, friend shares
    }

    void brandFollowsStoredDeviceName_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("shown");
        // Two cases: spaces around a name are cut off, and a name of spaces alone counts as no
        // name, so the default brand is shown.
        QTest::newRow("name") << "  书房台式机 "
                              << "书房台式机";
        QTest::newRow("blank") << "   "
                               << "Velotrop";
    }

    void brandFollowsStoredDeviceName()
    {
        QFETCH(QString, stored);
        QFETCH(QString, shown);
        // Stored before the rig is set up, so the name is already there when the window is built.
        QSettings().setValue(QStringLiteral("deviceName"), stored);
        MainWindowRig rig;
        QVERIFY(rig.setUp());
        QCOMPARE(rig.objectLabel("BrandMark")->text(), shown);
    }

    // The box is up before anything loads and closes once the engine is online; then the
    // device list, the badge and the pending requests arrive and the poll runs.
    void loginHandOffLoadsTheWindow()
    {
        MainWindowRig rig;
        QVERIFY(rig.setUp());
        // Two more devices for the same user. The one that is touched is expected as online, the
        // one that only gets a token as offline.
        const QString other = QStringLiteral("dev-laptop-0002");
        const QString token2 = rig.demo->issueToken(rig.userId, other, QStringLiteral("笔记本"));
        rig.demo->touchDevice(other);
        rig.demo->issueToken(rig.userId, QStringLiteral("dev-old-0003"), QStringLiteral("旧电脑"));
        const qint64 bob = rig.demo->addUser(QStringLiteral("bob"), QStringLiteral("bob12345"));
        rig.demo->addFriendRequest(bob, rig.userId);

        bool boxSeen = false;
        // -1 means the box was never seen, which keeps that case apart from a true count of 0
        // requests.
        int devicesWhenBox = -1;
        // The engine's thread waits until the box has been seen, so it cannot close unseen.
        auto gate = std::make_shared<QSemaphore>();
        P2pThreading::post(rig.engine.get(), [gate] { gate->tryAcquire(1, 5000); });
        // Has to be in place before logIn(), since the box is the active modal widget only while
        // the login is under way. It notes the number of device requests at that moment and only
        // then releases the engine's thread; should the box never show, the semaphore's 5000 ms
        // limit frees that thread and boxSeen stays false.
        Watcher w([&] {
            if (auto* box = qobject_cast<LoggingInBox*>(QApplication::activeModalWidget())) {
                boxSeen = hasLabel(box, QStringLiteral("正在登录…")) && box->size() == QSize(320, 140);
                devicesWhenBox = int(rig.server.requestsTo(QStringLiteral("/api/devices")).size());
                gate->release();
                return true;
            }
            return false;
        });
        rig.logIn();
        QVERIFY(boxSeen);
        QCOMPARE(devicesWhenBox, 0);
        // Compared without retry: presence, owner and poll timer must already be settled when
        // logIn() returns. The lists below depend on further answers and are therefore polled.
        QVERIFY(rig.engine->presenceActive());
        QCOMPARE(rig.window->ownerUserId(), rig.userId);
        QVERIFY(rig.window->incomingPollTimerForTest()->isActive());

        QListWidget* list = rig.deviceList();
        // This device plus the two added above.
        QTRY_COMPARE(list->count(), 3);
        // The friend list answers too and may be the last to set the status row.
        QTRY_VERIFY(rig.window->statusesForTest().contains(QStringLiteral("本机终端 3 台")));
        QStringList texts;
        for (int i = 0; i < list->count(); ++i)
            texts << list->item(i)->text();
        // The text after the last separator is left open, so this device's row is matched by its
        // beginning, while the other two rows must match in full.
        const QString own = QStringLiteral("书房台式机    desktop · 在线 · 本机 · ");
        QVERIFY2(texts.filter(own).size() == 1, qPrintable(texts.join(QLatin1Char('|'))));
        QVERIFY(texts.contains(QStringLiteral("笔记本    desktop · 在线 · 未探测")));
        QVERIFY(texts.contains(QStringLiteral("旧电脑    desktop · 离线")));
        for (int i = 0; i < list->count(); ++i) {
            if (list->item(i)->data(DeviceRole::Own).toBool())
                QVERIFY(!(list->item(i)->flags() & Qt::ItemIsSelectable));
        }
        // The caption carries the count, so the button is looked up again on each retry; it is
        // found under this text only once bob's request has been counted.
        QTRY_COMPARE(button(rig.window.get(), QStringLiteral("待确认 (1)")) != nullptr, true);
        QCOMPARE(tabs(rig.window.get(), "MainTabs")->tabText(1), QStringLiteral("好友 (1)"));
        QLabel* badge = rig.objectLabel("StatusBadge");
        QTRY_VERIFY(badge->text().startsWith(QStringLiteral("在线")));
        QCOMPARE(badge->property("state").toString(), QStringLiteral("on"));
        Q_UNUSED(token2)
    }

    void requestPollRaisesTheCount()
    {
        MainWindowRig rig;
        QVERIFY(rig.setUp());
        rig.logIn();
        AppNotifier* notifier = rig.window->findChild<AppNotifier*>();
        // A count of 0 alone proves nothing, as it also holds before any answer. Waiting for two
        // requests as well makes sure the login's own loads have reached the server before new
        // friend requests are added.
        QTRY_VERIFY(rig.window->lastIncomingCountForTest() == 0 &&
                    rig.server.requestsTo(QStringLiteral("/api/friends/incoming")).size() >= 2);
        const qint64 bob = rig.demo->addUser(QStringLiteral("bob"), QStringLiteral("bob12345"));
        const qint64 eve = rig.demo->addUser(QStringLiteral("eve"), QStringLiteral("eve12345"));
        rig.demo->addFriendRequest(bob, rig.userId);
        rig.demo->addFriendRequest(eve, rig.userId);
        // Called directly, as the timer would take 30 seconds to fire.
        rig.window->pollIncomingFriends();
        QTRY_COMPARE(rig.window->lastIncomingCountForTest(), 2);
        // No retry here: the notifier and the button must be up to date as soon as the window's
        // own count reads 2.
        QCOMPARE(notifier->friendRequestCount(), 2);
        QVERIFY(button(rig.window.get(), QStringLiteral("待确认 (2)")));
    }

    // An older device-list answer that arrives after a newer one is dropped.
    void lateDeviceListIsDropped()
    {
        MainWindowRig rig;
        QVERIFY(rig.setUp());
        int served = 0;
        auto record = [](const QString& id, const QString& name) {
            return QJsonObject{
                {"deviceId", id}, {"deviceName", name}, {"platform", "desktop"}, {"online", false}};
        };
        // Makes the answers overtake each other: the first request gets OLD after 300 ms, the
        // second gets NEW at once. There is no login in this test, so the refreshes below are the
        // ones being counted.
        rig.server.on("GET", QStringLiteral("/api/devices"),
                      [&](const fake::HttpRequest&, fake::Responder r) {
                          ++served;
                          if (served == 1)
                              r.sendAfter(300, fake::HttpResponse::ok(QJsonArray{record("old", "OLD")}));
                          else
                              r.send(fake::HttpResponse::ok(QJsonArray{record("new", "NEW")}));
                      });
        rig.window->refreshDevices();
        // The first request must have reached the server before the second is sent, otherwise it
        // would be unclear which of them gets the slow answer.
        QVERIFY(rig.server.waitForRequests(QStringLiteral("/api/devices"), 1));
        rig.window->refreshDevices();
        QListWidget* list = rig.deviceList();
        QTRY_COMPARE(list->count(), 1);
        // Both answers, the late one last, have gone out and been handled.
        QVERIFY(rig.server.waitForAnswers(QStringLiteral("/api/devices"), 2));
        // Proves that the order really was reversed: the last answer sent belongs to the first
        // request. Without this the test could pass with the answers in their normal order.
        QCOMPARE(rig.server.answeredTo(QStringLiteral("/api/devices")).last().sequence,
                 rig.server.requestsTo(QStringLiteral("/api/devices")).first().sequence);
        QVERIFY(clientCaughtUp(rig.api.get()));
        QCOMPARE(list->count(), 1);
        // Both lists hold one row, so the count could not tell them apart; the id does.
        QCOMPARE(list->item(0)->data(DeviceRole::Id).toString(), QStringLiteral("new"));
    }

    // Logout: the old account's lists, counts and open dialogs go; an answer to a request of
    // the old account that arrives afterwards is dropped.
    void resetForLogoutForgetsTheAccount()
    {
        MainWindowRig rig;
        QVERIFY(rig.setUp());
        const qint64 bob = rig.demo->addUser(QStringLiteral("bob"), QStringLiteral("bob12345"));
        rig.demo->addFriendRequest(bob, rig.userId);
        rig.logIn();
        // Lets the login's loads finish first, so that the lists have something to lose and the
        // answer scripted below goes to the refresh, not to a request of the login.
        QTRY_VERIFY(rig.deviceList()->count() == 1 && rig.window->lastIncomingCountForTest() == 1);
        AppNotifier* notifier = rig.window->findChild<AppNotifier*>();

        // A child of the window, which is how the reset can find it; the window also deletes it at
        // the latest when it is destroyed itself.
        auto* openDialog = new QDialog(rig.window.get());
        openDialog->show();
        rig.server.script("GET", QStringLiteral("/api/devices"),
                          fake::HttpResponse::ok(QJsonArray{QJsonObject{{"deviceId", "late"}}}), 200);
        rig.window->refreshDevices();
        // The number is a total since the server started and so includes the requests made at
        // login. The reset must come after the request has gone out but before its answer is in.
        QVERIFY(rig.server.waitForRequests(QStringLiteral("/api/devices"), 3));
        rig.window->resetForLogout();

        // Everything from here to the owner id is read without waiting, so the reset has to be
        // complete when it returns.
        QVERIFY(!openDialog->isVisible());
        QCOMPARE(rig.deviceList()->count(), 0);
        QCOMPARE(rig.window->lastIncomingCountForTest(), 0);
        QCOMPARE(notifier->friendRequestCount(), 0);
        // A count of zero is shown as the bare caption, not as "(0)".
        QVERIFY(button(rig.window.get(), QStringLiteral("待确认")));
        QCOMPARE(tabs(rig.window.get(), "MainTabs")->tabText(1), QStringLiteral("好友"));
        QCOMPARE(rig.objectLabel("StatusBadge")->text(), QStringLiteral("未登录"));
        QCOMPARE(rig.window->ownerUserId(), 0);
        // Now the held-back answer goes out and is handled by the client. It carries one device,
        // so a count of 1 afterwards would mean that the old account's data had got into the
        // emptied list.
        QVERIFY(rig.server.waitForAnswers(QStringLiteral("/api/devices"), 3));
        QVERIFY(clientCaughtUp(rig.api.get()));
        QCOMPARE(rig.deviceList()->count(), 0);
    }

    void disconnectButtonsCloseEverything()
    {
        MainWindowRig rig;
        QVERIFY(rig.setUp());
        rig.logIn();
        QList<QTreeWidget*> trees; // the two share trees (four columns)
        // The window has three trees; the column count leaves out the friend list.
        for (QTreeWidget* t : rig.window->findChildren<QTreeWidget*>()) {
            if (t->columnCount() == 4)
                trees << t;
        }
        QCOMPARE(trees.size(), 2);
        // One placeholder row in each, so that empty trees after the click show that they were
        // cleared.
        for (QTreeWidget* t : trees)
            t->addTopLevelItem(new QTreeWidgetItem(QStringList{QStringLiteral("x")}));
        QStringList noSessionLeft;
        QObject context; // ends the connection with this test
        // With a context object the lambda runs on the test's thread even when the engine emits
        // from its own, so the list needs no lock. The context is declared after the list and thus
        // destroyed first, which ends the connection while the list still exists.
        connect(rig.engine.get(), &P2pEngine::sessionStateChanged, &context,
                [&](bool, const QString& id) { noSessionLeft << id; });
        button(rig.window.get(), QStringLiteral("断开"))->click();
        QCOMPARE(rig.statusLabel()->text(), QStringLiteral("已断开连接"));
        QCOMPARE(trees.at(0)->topLevelItemCount() + trees.at(1)->topLevelItemCount(), 0);
        // The engine was asked to close every session (there were none).
        QTRY_COMPARE(noSessionLeft, QStringList{QString()});
    }

    void rightClickOnEmptySpaceDoesNothing()
    {
        MainWindowRig rig;
        QVERIFY(rig.setUp());
        // Shown so that the list is laid out and the row and viewport rectangles used below are
        // real.
        rig.window->show();
        QListWidget* list = rig.deviceList();
        auto* item = new QListWidgetItem(QStringLiteral("d"));
        item->setData(DeviceRole::Id, QStringLiteral("x"));
        item->setData(DeviceRole::Own, true);
        list->addItem(item);
        // The signal is emitted by hand in place of a mouse click. The point lies 2 pixels above
        // the viewport's bottom edge, well below the single row.
        Q_EMIT list->customContextMenuRequested(QPoint(5, list->viewport()->height() - 2));
        QCOMPARE(list->currentItem(), nullptr);
        // Own device: becomes current, no menu (a menu would block here).
        Q_EMIT list->customContextMenuRequested(list->visualItemRect(item).center());
        QCOMPARE(list->currentItem(), item);
    }

    void loggingInBoxIgnoresEscapeAndClose()
    {
        LoggingInBox box;
        QCOMPARE(box.windowTitle(), QStringLiteral("Kestrune"));
        // This hint switches off the default title bar buttons, so that leaving out the close hint
        // takes effect.
        QVERIFY(box.windowFlags() & Qt::CustomizeWindowHint);
        QVERIFY(!(box.windowFlags() & Qt::WindowCloseButtonHint));
        QCOMPARE(box.windowModality(), Qt::ApplicationModal);
        // exec() blocks, so the attempts to close run from a timer inside its event loop. The
        // further 20 ms let any delayed closing happen before the box is checked; after that
        // finish() is what ends it.
        QTimer::singleShot(0, &box, [&box] {
            QTest::keyClick(&box, Qt::Key_Escape);
            box.close();
            box.reject();
            QTimer::singleShot(20, &box, [&box] {
                QVERIFY(box.isVisible());
                box.finish();
            });
        });
        // Had Escape, close() or reject() got through, exec() would have returned Rejected.
        QCOMPARE(box.exec(), int(QDialog::Accepted));
    }
};

// The class is declared in a .cpp file, so its generated moc code has to be included after it.
QTEST_MAIN(MainWindowTest)
#include "tst_mainwindow.moc"
