/*
 * Clicks through chains of modal dialogs and checks which window each one hangs on. The data table
 * gives a starting window, the button texts to press in turn, the title of the dialog to end at
 * and the title its parent must have. The test builds and fills the starting window, and reach()
 * presses the first button and lets a repeating timer do the rest, because a click that opens a
 * modal dialog may not return until that dialog is closed. The timer records the target's parent
 * and geometry in a Seen and then closes the whole chain, so the next row starts with no dialog
 * open.
 */
#include "FriendTestUtil.h"
#include "MainWindowRig.h"

#include "support/TestEnv.h"
#include "ui/dialogs/FriendsDialog.h"
#include "ui/dialogs/LoginDialog.h"
#include "ui/dialogs/SettingsDialog.h"
#include "ui/kit/Theme.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QJsonDocument>
#include <QLabel>
#include <QPointer>
#include <QTabWidget>
#include <QTest>

#include <functional>

// Every dialog of ours opens over the window that opened it: each is reached the way a user
// reaches it (clicks on the buttons that lead there, one window after the other), and must
// have that window as its parent and sit over it. The dialogs on the way are closed again.
class DialogParentsTest : public QObject
{
    Q_OBJECT

    fake::FakeServer server;
    std::unique_ptr<fake::DemoState> demo;
    std::unique_ptr<ApiClient> api;
    qint64 me = 0;

    // The tab holding `w` comes to the front, as a user would bring it there.
    static void reveal(QWidget* w)
    {
        for (QWidget* p = w; p && p->parentWidget(); p = p->parentWidget()) {
            // A page's parent is the stacked widget inside the QTabWidget, so the tab widget is
            // two levels up. The walk goes on to the window, which also brings outer tabs forward
            // when tabs are nested.
            auto* tabs = qobject_cast<QTabWidget*>(p->parentWidget()->parentWidget());
            if (tabs && tabs->indexOf(p) >= 0)
                tabs->setCurrentWidget(p);
        }
    }

    // A click on the button with this text, or on the first link of a rich-text label for
    // "@link".
    static bool press(QWidget* window, const QString& what)
    {
        if (what == QLatin1String("@link")) {
            for (QLabel* l : window->findChildren<QLabel*>()) {
                // Only labels set explicitly to rich text count; one left on automatic detection
                // is passed over even if it shows markup.
                if (l->textFormat() != Qt::RichText || !l->isVisible())
                    continue;
                // Aims 12 pixels in and half a line down, so the label's text must begin with the
                // link for the click to hit it.
                const QRect r = l->contentsRect();
                QTest::mouseClick(l, Qt::LeftButton, {},
                                  QPoint(r.left() + 12, r.top() + l->fontMetrics().height() / 2));
                return true;
            }
            return false;
        }
        for (QAbstractButton* b : window->findChildren<QAbstractButton*>()) {
            if (b->text() != what)
                continue;
            reveal(b);
            // If the button's handler runs a dialog with exec(), this call returns only after that
            // dialog has closed, so true means that the button was found, not that a dialog is
            // open now.
            QTest::mouseClick(b, Qt::LeftButton);
            return true;
        }
        return false;
    }

    // What reach() learned about the target. Titles and rectangles are copies, since the dialogs
    // may be gone by the time the test compares them.
    struct Seen
    {
        bool found = false;
        QString parentTitle;
        bool parentIsWindow = false;
        QRect frame;
        QRect parentFrame;
        // Empty on success; otherwise names the place where the chain broke: "opener", a dialog's
        // title, or "(none)" if no dialog was up at the deadline.
        QString stuck;
    };

    // Presses path[0] on the opener and path[i] on the i-th dialog that comes up, until a
    // dialog titled `title` shows; what it hangs on is noted, then every dialog is closed.
    // Gives up after 10 s (closing whatever is open), so a missing dialog fails, never hangs.
    static Seen reach(QWidget* opener, const QStringList& path, const QString& title)
    {
        Seen seen;
        QDeadlineTimer deadline(10000);
        // Owns the timer shots: a pending one is dropped when this object dies, so tick cannot run
        // after the locals it captures by reference are gone.
        QObject context;
        int next = 1;
        bool closing = false;
        // QPointer turns null when its dialog is deleted, so a later dialog allocated at the same
        // address is not mistaken for one already handled.
        QList<QPointer<QWidget>> handled;
        std::function<void()> tick = [&] {
            // Rearmed before anything else, because press() below can block in a nested event
            // loop, and the next tick has to run inside that loop to deal with the new dialog.
            QTimer::singleShot(10, &context, tick);
            auto* top = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (closing || deadline.hasExpired()) {
                if (!closing)
                    seen.stuck = top ? top->windowTitle() : QStringLiteral("(none)");
                // From here each tick rejects the topmost dialog, unwinding the chain from the top
                // down until nothing modal is left.
                closing = true;
                if (top)
                    top->reject();
                return;
            }
            if (!top || !top->isVisible() || handled.contains(QPointer<QWidget>(top)))
                return;
            // Marked before the wait and the press, both of which let further ticks run while this
            // call is still active. Each dialog is therefore judged once, by the title it has when
            // first seen visible.
            handled.append(top);
            // The legal viewer takes the page's own title once it has loaded.
            if (top->windowTitle() == title || (title.startsWith(QLatin1String("class:")) &&
                                                top->inherits(title.mid(6).toLatin1().constData()))) {
                QTest::qWait(20); // placed and laid out
                seen.found = true;
                if (QWidget* p = top->parentWidget()) {
                    seen.parentTitle = p->windowTitle();
                    seen.parentIsWindow = p->isWindow();
                    seen.parentFrame = p->frameGeometry();
                }
                seen.frame = top->frameGeometry();
                closing = true;
                top->reject();
                return;
            }
            // next is advanced before press() starts, so a tick nested inside it already sees the
            // following step. For the path 设置标签, 管理标签, 创建 the opener gets step 0, the tag picker
            // step 1 and the tag manager step 2; the notice then matches the title and needs none.
            if (next < path.size() && !press(top, path.at(next++)))
                seen.stuck = top->windowTitle();
        };
        QTimer::singleShot(10, &context, tick);
        if (!press(opener, path.value(0)))
            seen.stuck = QStringLiteral("opener");
        while (QApplication::activeModalWidget() && !deadline.hasExpired())
            QTest::qWait(20);
        closing = true;
        // Closing needs the event loop to keep turning, one dialog per tick, so it gets 5 s of its
        // own even when the first deadline is used up.
        QDeadlineTimer closed(5000);
        while (QApplication::activeModalWidget() && !closed.hasExpired())
            QTest::qWait(20);
        if (QApplication::activeModalWidget())
            seen.stuck = QStringLiteral("a dialog that does not close");
        return seen;
    }

private Q_SLOTS:
    void initTestCase()
    {
        TestEnv::setClientIdentity();
        Theme::apply(*qApp, QStringLiteral("dark"));
        QVERIFY(server.listen());
        demo = std::make_unique<fake::DemoState>(&server);
        me = demo->addUser(QStringLiteral("demo"), QStringLiteral("demo1234"));
        demo->makeFriends(me, demo->addUser(QStringLiteral("alice"), QStringLiteral("alice1234")));
        demo->addTag(me, QStringLiteral("家人"));
        api = std::make_unique<ApiClient>();
        api->setBaseUrl(server.baseUrl());
        api->setDeviceId(QStringLiteral("dev-parents"));
        api->setToken(demo->issueToken(me, QStringLiteral("dev-parents"), QStringLiteral("pc")));
        // The login dialog's legal links lead to this server.
        QVERIFY(TestEnv::writeFile(
            QDir::current().filePath(QStringLiteral("config.json")),
            QJsonDocument(QJsonObject{{QStringLiteral("serverBaseUrl"), server.baseUrl()}}).toJson()));
    }

    void opensOverItsOpener_data()
    {
        // The opener is a window title, except "main": the main window and the login dialog are
        // both titled "Kestrune", so that title stands for the login dialog here.
        QTest::addColumn<QString>("opener");
        QTest::addColumn<QStringList>("path");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("parent");
        const QString manager = QStringLiteral("好友管理");
        const QString settings = QStringLiteral("设置");
        auto row = [](const char* name, const QString& opener, const QStringList& path, const char* title,
                      const QString& parent) {
            QTest::newRow(name) << opener << path << QString::fromUtf8(title) << parent;
        };
        row("remark", manager, {"设置备注"}, "设置备注", manager);
        row("tag picker", manager, {"设置标签"}, "设置标签", manager);
        row("tag manager", manager, {"设置标签", "管理标签"}, "标签管理", "设置标签");
        // Nothing is typed before the last press, so the notice comes from an empty form, and its
        // parent must be the tag manager, not the windows further down.
        row("tag manager's notice", manager, {"设置标签", "管理标签", "创建"}, "提示", "标签管理");
        row("friend deletion", manager, {"删除好友"}, "删除好友", manager);
        row("binding form", settings, {"绑定 / 更换手机号"}, "绑定手机号", settings);
        row("binding form's notice", settings, {"绑定 / 更换手机号", "发送验证码"}, "提示", "绑定手机号");
        row("share chooser", settings, {"添加共享"}, "添加共享", settings);
        row("visibility choice", settings, {"修改可见性"}, "可见性", settings);
        // "OK" accepts the choice the dialog opens with; the share is prepared as FRIEND_ALLOW so
        // that this leads on to the range editor.
        row("filter editor", settings, {"修改可见性", "OK"}, "好友可见范围", settings);
        row("avatar file", settings, {"更换头像"}, "选择头像", settings);
        row("download folder", settings, {"选择…"}, "选择下载目录", settings);
        row("logout question", settings, {"退出登录"}, "退出登录", settings);
        // A title starting with "class:" is matched by class: the six characters are cut off and
        // the rest is passed to inherits().
        row("legal page", QStringLiteral("Kestrune"), {"@link"}, "class:LegalPageDialog",
            QStringLiteral("Kestrune"));
        row("friends manager", QStringLiteral("main"), {"管理"}, "好友管理", QStringLiteral("Kestrune"));
        row("settings dialog", QStringLiteral("main"), {"设置"}, "设置", QStringLiteral("Kestrune"));
        row("friend's remark", QStringLiteral("main"), {"备注"}, "设置备注", QStringLiteral("Kestrune"));
        row("friend's tags", QStringLiteral("main"), {"标签"}, "设置标签", QStringLiteral("Kestrune"));
        row("friend's tag manager", QStringLiteral("main"), {"标签", "管理标签"}, "标签管理", "设置标签");
    }
    void opensOverItsOpener()
    {
        QFETCH(QString, opener);
        QFETCH(QStringList, path);
        QFETCH(QString, title);
        QFETCH(QString, parent);

        // The window the first click goes to, shown where a user would have it; a dialog
        // that opens others sits over a plain window of its own.
        MainWindowRig rig;
        // SettingsDialog gets a pointer to this, so it is declared before the dialog and outlives
        // it.
        LocalPrefs prefs;
        // Must stay declared before own. The dialog is then destroyed first and leaves its
        // parent's child list; the other way round the holder would delete it and own would delete
        // it again.
        std::unique_ptr<QWidget> holder;
        std::unique_ptr<QWidget> own;
        QWidget* window = nullptr;
        if (opener == QLatin1String("main")) {
            QVERIFY(rig.setUp());
            // The rig has its own server and account, so the friend seeded in initTestCase does
            // not exist there.
            rig.demo->makeFriends(rig.userId,
                                  rig.demo->addUser(QStringLiteral("alice"), QStringLiteral("alice1234")));
            window = rig.window.get();
        } else if (opener == QLatin1String("Kestrune")) {
            own = std::make_unique<LoginDialog>(api.get());
        } else {
            holder = std::make_unique<QWidget>();
            holder->resize(780, 700);
            holder->show();
            if (opener == QStringLiteral("好友管理")) {
                own = std::make_unique<FriendsDialog>(api.get(), holder.get());
            } else {
                ShareItemConfig share;
                share.path = QDir::currentPath();
                share.type = QStringLiteral("DIR");
                share.visibility = QStringLiteral("FRIEND_ALLOW");
                prefs.shares = {share};
                own = std::make_unique<SettingsDialog>(api.get(), &prefs, holder.get());
            }
        }
        if (own)
            window = own.get();
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QCOMPARE(window->windowTitle(),
                 opener == QLatin1String("main") ? QStringLiteral("Kestrune") : opener);
        // The remark, tag and deletion buttons act on the selected friend, so the list has to be
        // loaded and a row chosen before the first press.
        if (auto* friends = qobject_cast<FriendsDialog*>(window)) {
            auto* list = friends->findChild<QTabWidget*>()->widget(0)->findChild<QListWidget*>();
            QTRY_COMPARE(list->count(), 1);
            list->setCurrentRow(0);
        }
        if (window == rig.window.get()) {
            // The main window's friend buttons likewise need a current item, so the tree is
            // loaded, its tab shown and its single entry selected.
            rig.window->refreshFriendsTree();
            rig.window->findChild<QTabWidget*>(QStringLiteral("MainTabs"))->setCurrentIndex(1);
            QTreeWidget* tree = FriendTest::friendTree(window);
            QTRY_COMPARE(tree->topLevelItemCount(), 1);
            tree->setCurrentItem(tree->topLevelItem(0));
        }
        if (qobject_cast<SettingsDialog*>(window))
            window->findChild<QListWidget*>()->setCurrentRow(0);

        const Seen seen = reach(window, path, title);
        // Both halves matter: a target that was found but left a dialog open that would not close
        // still fails.
        QVERIFY2(seen.found && seen.stuck.isEmpty(), qPrintable(QStringLiteral("stuck at: ") + seen.stuck));
        QCOMPARE(seen.parentTitle, parent);
        QVERIFY(seen.parentIsWindow);
        // Over its parent: the dialog's middle lies on the window that opened it.
        QVERIFY2(seen.parentFrame.contains(seen.frame.center()),
                 qPrintable(QStringLiteral("dialog %1,%2 %3x%4 over %5,%6 %7x%8")
                                .arg(seen.frame.x())
                                .arg(seen.frame.y())
                                .arg(seen.frame.width())
                                .arg(seen.frame.height())
                                .arg(seen.parentFrame.x())
                                .arg(seen.parentFrame.y())
                                .arg(seen.parentFrame.width())
                                .arg(seen.parentFrame.height())));
    }
};

QTEST_MAIN(DialogParentsTest)
#include "tst_dialogparents.moc"
