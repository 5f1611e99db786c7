/*
 * One fake server, demo account and API client are built once and shared by both theme runs. Each
 * run applies its theme, opens a real dialog against that server, waits for the account data to
 * arrive, then walks the tabs at two sizes. After that it opens the child dialogs through their
 * buttons, with a scripted step queued beforehand that takes the picture and closes each one.
 */
#include "SettingsDriver.h"
#include "ShotUtil.h"

#include "api/ApiClient.h"
#include "fakeserver/DemoState.h"
#include "fakeserver/FakeServer.h"
#include "support/TestEnv.h"
#include "ui/kit/Theme.h"

#include <QApplication>
#include <QDir>
#include <QFontDatabase>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QTest>

#include <memory>

using namespace SettingsDriver;

// Renders every tab of the settings dialog, the filter editor, the binding form and the
// add-share chooser to PNG ($KESTRUNE_SHOTS, else the scratch folder) in both themes, at the
// default and the minimum size, with long Chinese names; and checks that no button of the
// dialog is cut off at the minimum size.
class TestSettingsShots : public QObject
{
    Q_OBJECT

    std::unique_ptr<fake::FakeServer> server;
    // Built on a raw pointer to the server, so it has to be released before it.
    std::unique_ptr<fake::DemoState> demo;
    std::unique_ptr<ApiClient> api;
    // The dialog gets this object's address, so both theme runs work on the same preferences.
    LocalPrefs prefs;

    // A failed QVERIFY here returns only from this helper: the test is marked failed, but the
    // caller goes on to its next picture.
    static void save(QWidget* w, const QString& name)
    {
        const QPixmap pm = w->grab();
        QVERIFY(!pm.isNull());
        QVERIFY(pm.save(TestEnv::shotsDir() + QLatin1Char('/') + name + QStringLiteral(".png")));
    }
private Q_SLOTS:
    void initTestCase()
    {
        TestEnv::setClientIdentity();
        // Without Chinese glyphs the pictures would be unreadable and the button text widths
        // meaningless.
        QVERIFY2(!QFontDatabase::families(QFontDatabase::SimplifiedChinese).isEmpty(),
                 "no CJK font installed");
        server = std::make_unique<fake::FakeServer>();
        QVERIFY(server->listen());
        demo = std::make_unique<fake::DemoState>(server.get());
        const qint64 me = demo->addUser(QStringLiteral("demo"), QStringLiteral("demo1234"),
                                        QStringLiteral("一个名字特别特别长的演示用户昵称"), QString(),
                                        QStringLiteral("13912345678"));
        const qint64 a =
            demo->addUser(QStringLiteral("zhangsan_the_long_username"), QStringLiteral("pw123456"),
                          QStringLiteral("张三丰来自很远很远的武当山"));
        const qint64 b =
            demo->addUser(QStringLiteral("lisi"), QStringLiteral("pw123456"), QStringLiteral("李四"));
        demo->makeFriends(me, a);
        demo->makeFriends(me, b);
        demo->addTag(me, QStringLiteral("大学同学和研究生同学"));
        demo->addTag(me, QStringLiteral("家人"));
        api = std::make_unique<ApiClient>();
        api->setBaseUrl(server->baseUrl());
        api->setDeviceId(QStringLiteral("dev-shots"));
        // The token is issued for the same device id that the client was given above.
        api->setToken(demo->issueToken(me, QStringLiteral("dev-shots"), QStringLiteral("pc")));
        ShareItemConfig s1;
        s1.path = QStringLiteral("/home/用户/文档/非常长的共享目录名称/第二层目录/第三层目录");
        s1.denyTags = {1};
        ShareItemConfig s2;
        s2.path = QStringLiteral("/home/用户/报告.pdf");
        s2.type = QStringLiteral("FILE");
        s2.visibility = QStringLiteral("SELF_ONLY");
        prefs.shares = {s1, s2};
        prefs.downloadDir = QStringLiteral("下载的文件/来自好友");
    }

    void cleanupTestCase()
    {
        // Users go before what they use: client, then demo state, then server.
        api.reset();
        demo.reset();
        server.reset();
    }

    // shots() runs once per row. The theme is part of each file name, so the second run does not
    // overwrite the first.
    void shots_data()
    {
        QTest::addColumn<QString>("theme");
        QTest::newRow("dark") << "dark";
        QTest::newRow("light") << "light";
    }
    void shots()
    {
        QFETCH(QString, theme);
        Theme::apply(*qApp, theme);
        SettingsDialog d(api.get(), &prefs);
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        // These waits keep half-loaded pages out of the pictures. The number is shown masked:
        // 13912345678 keeps 139 and 678, with five stars between.
        QTRY_VERIFY(StartupUi::label(&d, QStringLiteral("139*****678")));
        QTRY_VERIFY(StartupUi::label(&d, QStringLiteral("今日还可提交 3 次")));
        auto* tabs = d.findChild<QTabWidget*>();
        // Indexed by tab position, so it must follow the tab order and have an entry for every
        // tab.
        const QStringList names{"profile", "shares", "look", "feedback"};
        // Both sizes are read before the first resize. Only exactly 640x560 is tagged "default";
        // if the dialog opened at another size, both passes would be tagged "min" and write the
        // same files.
        for (const QSize size : {d.size(), d.minimumSizeHint()}) {
            d.resize(size);
            const QString tag = size == QSize(640, 560) ? QStringLiteral("default") : QStringLiteral("min");
            for (int i = 0; i < tabs->count(); ++i) {
                tabs->setCurrentIndex(i);
                // Runs the event loop briefly so that the new tab and size are laid out before the
                // grab.
                QTest::qWait(20);
                save(&d, QStringLiteral("settings-%1-%2-%3").arg(names[i], tag, theme));
                Shots::noButtonCut(&d);
            }
        }
        d.resize(640, 560);
        tabs->setCurrentIndex(1);

        Pickers pick;
        ModalScript script;
        pick.items << QStringLiteral("好友可见");
        // Queued before the click, so the step is ready when the dialog opens; it ends with
        // reject() to close it.
        script.steps << onDialog("好友可见范围", [&](QDialog* e) {
            QTest::qWait(20);
            save(e, QStringLiteral("settings-filter-%1").arg(theme));
            Shots::noButtonCut(e);
            e->resize(e->minimumSizeHint());
            QTest::qWait(20);
            save(e, QStringLiteral("settings-filter-min-%1").arg(theme));
            Shots::noButtonCut(e);
            e->reject();
        });
        d.findChild<QListWidget*>()->setCurrentRow(0);
        StartupUi::button(&d, QStringLiteral("修改可见性"))->click();
        QVERIFY(script.done());

        // The friend list failing: its groups are locked and say why.
        server->scriptOnce("GET", "/api/friends", fake::HttpResponse::error(500, "down", 500));
        // The first filter dialog is already closed, so the single scripted 500 is left for this
        // second opening.
        pick.items << QStringLiteral("好友可见");
        script.steps << onDialog("好友可见范围", [&](QDialog* e) {
            QTest::qWait(20);
            save(e, QStringLiteral("settings-filter-failed-%1").arg(theme));
            e->reject();
        });
        StartupUi::button(&d, QStringLiteral("修改可见性"))->click();
        QVERIFY(script.done());

        script.steps << onDialog("绑定手机号", [&](QDialog* f) {
            QTest::qWait(20);
            save(f, QStringLiteral("settings-binding-%1").arg(theme));
            Shots::noButtonCut(f);
            f->reject();
        });
        StartupUi::button(&d, QStringLiteral("绑定 / 更换手机号"))->click();
        script.steps << onDialog("添加共享", [&](QDialog* c) {
            QTest::qWait(20);
            save(c, QStringLiteral("settings-add-%1").arg(theme));
            Shots::noButtonCut(c);
            c->reject();
        });
        StartupUi::button(&d, QStringLiteral("添加共享"))->click();
        // Covers both the binding and the add-share steps.
        QVERIFY(script.done());
    }
};

QTEST_MAIN(TestSettingsShots)
#include "tst_settings_shots.moc"
