/*
 * Screenshots two dialogs filled by a fake server running in the test process. initTestCase seeds
 * it once with an accepted friend, a pending request and a device, then points one ApiClient at
 * it, which both tests share. Each test takes its rows from the same theme and size table, sets
 * the theme before building its dialog, and checks the buttons and saves the picture only once the
 * dialog has settled. The dialogs are locals, so rows share no widgets, but the theme and the
 * tooltip are application-wide.
 */
#include "DevicesRig.h"
#include "ShotUtil.h"

#include "support/TestEnv.h"
#include "ui/dialogs/FriendsDialog.h"
#include "ui/dialogs/LoginDialog.h"
#include "ui/kit/Theme.h"

#include <QDir>
#include <QFontDatabase>
#include <QHelpEvent>
#include <QJsonDocument>
#include <QListWidget>
#include <QStackedWidget>
#include <QTabWidget>
#include <QToolTip>

// Renders, in both themes at the default and the smallest size, with long Chinese names: the
// friends manager with the tooltip of a cut device row, and the login page after a visit to
// the register page. To $KESTRUNE_SHOTS (else the scratch folder); no button may be cut off.
class DialogShotsTest : public QObject
{
    Q_OBJECT

    fake::FakeServer server;
    // Holds a pointer to server, so it is declared after it: members are destroyed in reverse
    // order, and this one goes first.
    std::unique_ptr<fake::DemoState> demo;
    std::unique_ptr<ApiClient> api;
    qint64 longName = 0;
    const QString longDevice = QStringLiteral("王小明放在书房里的那台很旧很旧的台式电脑（请勿关机）");

private Q_SLOTS:
    void initTestCase()
    {
        TestEnv::setClientIdentity();
        QVERIFY(!QFontDatabase::families(QFontDatabase::SimplifiedChinese).isEmpty());
        QVERIFY(server.listen());
        demo = std::make_unique<fake::DemoState>(&server);
        // The device is touched just once, below, so this window of 600000 ms has to span the rows
        // that expect it online.
        demo->setOnlineWindowMs(10 * 60 * 1000);
        const qint64 me = demo->addUser(QStringLiteral("demo"), QStringLiteral("demo1234"));
        longName = demo->addUser(QStringLiteral("wangxiaoming_the_longest"), QStringLiteral("x12345678"),
                                 QStringLiteral("王小明同学的名字特别特别长"));
        demo->makeFriends(me, longName);
        demo->setFriendTags(me, longName, {demo->addTag(me, QStringLiteral("大学同学"))});
        demo->issueToken(longName, QStringLiteral("dev-long"), longDevice);
        demo->touchDevice(QStringLiteral("dev-long"));
        // Left unanswered, this request adds no friend, which is why the manager test can wait for
        // exactly one row.
        demo->addFriendRequest(demo->addUser(QStringLiteral("zhang_san_feng"), QStringLiteral("zsf12345"),
                                             QStringLiteral("武当山上的张三丰真人")),
                               me);
        api = std::make_unique<ApiClient>();
        api->setBaseUrl(server.baseUrl());
        api->setDeviceId(QStringLiteral("dev-me"));
        api->setToken(demo->issueToken(me, QStringLiteral("dev-me"), QStringLiteral("pc")));
        QVERIFY(TestEnv::writeFile(
            QDir::current().filePath(QStringLiteral("config.json")),
            QJsonDocument(QJsonObject{{QStringLiteral("serverBaseUrl"), server.baseUrl()}}).toJson()));
    }

    void managerDeviceTooltip_data() { Shots::themeAndSizeRows(); }
    void managerDeviceTooltip()
    {
        QFETCH(QString, theme);
        QFETCH(bool, smallest);
        Theme::apply(*qApp, theme);
        FriendsDialog d(api.get());
        if (smallest)
            d.resize(d.minimumSizeHint());
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        const QList<QListWidget*> lists = d.findChild<QTabWidget*>()->widget(0)->findChildren<QListWidget*>();
        // The lists come in child order: friends first, then the devices of the selected friend.
        // The second fills only after a row is selected, and both load asynchronously.
        QTRY_COMPARE(lists.value(0)->count(), 1);
        lists.value(0)->setCurrentRow(0);
        QListWidget* devices = lists.value(1);
        QTRY_COMPARE(devices->count(), 1);
        Shots::noButtonCut(&d);
        // visualItemRect() is in viewport coordinates, so the event goes to the viewport; sending
        // it directly avoids the real hover delay.
        const QPoint at = devices->visualItemRect(devices->item(0)).center();
        QHelpEvent hover(QEvent::ToolTip, at, devices->viewport()->mapToGlobal(at));
        QApplication::sendEvent(devices->viewport(), &hover);
        QTRY_VERIFY(QToolTip::text().contains(longDevice));
        const QString size = smallest ? QStringLiteral("min") : QStringLiteral("default");
        Shots::save(&d, QStringLiteral("dialog-manager-%1-%2.png").arg(theme, size));
        // The tip is a top-level window of its own, absent from the dialog's picture. Its class is
        // private to Qt, hence the match by name.
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->inherits("QTipLabel") && w->isVisible())
                Shots::save(w, QStringLiteral("dialog-manager-%1-%2-tooltip.png").arg(theme, size));
        }
        QToolTip::hideText();
    }

    void loginAfterTheRegisterPage_data() { Shots::themeAndSizeRows(); }
    void loginAfterTheRegisterPage()
    {
        QFETCH(QString, theme);
        QFETCH(bool, smallest);
        Theme::apply(*qApp, theme);
        LoginDialog dlg(api.get());
        if (smallest)
            dlg.resize(dlg.minimumSize());
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        const QSize first = dlg.size();
        StartupUi::click(&dlg, QStringLiteral("没有账号？注册"));
        StartupUi::setText(&dlg, QStringLiteral("用户名（至少 3 位）"),
                           QStringLiteral("王小明同学的名字特别特别长"));
        StartupUi::click(&dlg, QStringLiteral("已有账号？登录"));
        QCOMPARE(dlg.findChild<QStackedWidget*>()->currentIndex(), 0);
        // Catches a window that grew for the register page or the long name and did not come back.
        QCOMPARE(dlg.size(), first);
        Shots::noButtonCut(&dlg);
        Shots::save(&dlg, QStringLiteral("dialog-login-after-register-%1-%2.png")
                              .arg(theme, smallest ? QStringLiteral("min") : QStringLiteral("default")));
    }
};

QTEST_MAIN(DialogShotsTest)
#include "tst_dialog_shots.moc"
