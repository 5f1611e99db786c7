#include "DevicesRig.h"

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
    std::unique_ptr<fake::DemoState> demo;
    std::unique_ptr<ApiClient> api;
    qint64 longName = 0;
    const QString longDevice = QStringLiteral("王小明放在书房里的那台很旧很旧的台式电脑（请勿关机）");

    static void save(QWidget* w, const QString& name)
    {
        QCoreApplication::processEvents();
        const QPixmap pm = w->grab();
        QVERIFY(!pm.isNull());
        QVERIFY(pm.save(TestEnv::shotsDir() + QLatin1Char('/') + name));
    }
    static void noButtonCut(QWidget* top)
    {
        for (QPushButton* b : top->findChildren<QPushButton*>()) {
            if (!b->isVisibleTo(top))
                continue;
            const QRect r(b->mapTo(top, QPoint(0, 0)), b->size());
            QVERIFY2(top->rect().contains(r) && b->width() >= b->minimumSizeHint().width(),
                     qPrintable(b->text()));
        }
    }
    static void sizes()
    {
        QTest::addColumn<QString>("theme");
        QTest::addColumn<bool>("minimum");
        for (const char* t : {"light", "dark"}) {
            QTest::newRow(QByteArray(t).append(" default").constData()) << QString::fromLatin1(t) << false;
            QTest::newRow(QByteArray(t).append(" minimum").constData()) << QString::fromLatin1(t) << true;
        }
    }

private Q_SLOTS:
    void initTestCase()
    {
        TestEnv::setClientIdentity();
        QVERIFY(!QFontDatabase::families(QFontDatabase::SimplifiedChinese).isEmpty());
        QVERIFY(server.listen());
        demo = std::make_unique<fake::DemoState>(&server);
        demo->setOnlineWindowMs(10 * 60 * 1000);
        const qint64 me = demo->addUser(QStringLiteral("demo"), QStringLiteral("demo1234"));
        longName = demo->addUser(QStringLiteral("wangxiaoming_the_longest"), QStringLiteral("x12345678"),
                                 QStringLiteral("王小明同学的名字特别特别长"));
        demo->makeFriends(me, longName);
        demo->setFriendTags(me, longName, {demo->addTag(me, QStringLiteral("大学同学"))});
        demo->issueToken(longName, QStringLiteral("dev-long"), longDevice);
        demo->touchDevice(QStringLiteral("dev-long"));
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

    void managerDeviceTooltip_data() { sizes(); }
    void managerDeviceTooltip()
    {
        QFETCH(QString, theme);
        QFETCH(bool, minimum);
        Theme::apply(*qApp, theme);
        FriendsDialog d(api.get());
        if (minimum)
            d.resize(d.minimumSizeHint());
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        const QList<QListWidget*> lists = d.findChild<QTabWidget*>()->widget(0)->findChildren<QListWidget*>();
        QTRY_COMPARE(lists.value(0)->count(), 1);
        lists.value(0)->setCurrentRow(0);
        QListWidget* devices = lists.value(1);
        QTRY_COMPARE(devices->count(), 1);
        noButtonCut(&d);
        const QPoint at = devices->visualItemRect(devices->item(0)).center();
        QHelpEvent hover(QEvent::ToolTip, at, devices->viewport()->mapToGlobal(at));
        QApplication::sendEvent(devices->viewport(), &hover);
        QTRY_VERIFY(QToolTip::text().contains(longDevice));
        const QString size = minimum ? QStringLiteral("min") : QStringLiteral("default");
        save(&d, QStringLiteral("dialog-manager-%1-%2.png").arg(theme, size));
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->inherits("QTipLabel") && w->isVisible())
                save(w, QStringLiteral("dialog-manager-%1-%2-tooltip.png").arg(theme, size));
        }
        QToolTip::hideText();
    }

    void loginAfterTheRegisterPage_data() { sizes(); }
    void loginAfterTheRegisterPage()
    {
        QFETCH(QString, theme);
        QFETCH(bool, minimum);
        Theme::apply(*qApp, theme);
        LoginDialog dlg(api.get());
        if (minimum)
            dlg.resize(dlg.minimumSize());
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        const QSize first = dlg.size();
        StartupUi::click(&dlg, QStringLiteral("没有账号？注册"));
        StartupUi::setText(&dlg, QStringLiteral("用户名（至少 3 位）"),
                           QStringLiteral("王小明同学的名字特别特别长"));
        StartupUi::click(&dlg, QStringLiteral("已有账号？登录"));
        QCOMPARE(dlg.findChild<QStackedWidget*>()->currentIndex(), 0);
        QCOMPARE(dlg.size(), first);
        noButtonCut(&dlg);
        save(&dlg, QStringLiteral("dialog-login-after-register-%1-%2.png")
                       .arg(theme, minimum ? QStringLiteral("min") : QStringLiteral("default")));
    }
};

QTEST_MAIN(DialogShotsTest)
#include "tst_dialog_shots.moc"
