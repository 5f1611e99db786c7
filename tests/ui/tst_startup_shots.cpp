/*
 * Drives the real dialogs and main window against a local server and grabs each one once it shows
 * its final content. The shots slot runs once per theme with a rig of its own, in the order a user
 * would meet the windows: failed login, registration, agreement page, logging-in box, devices,
 * friends. Each picture is taken only after a wait for the text or count it should show.
 */
#include "MainWindowRig.h"

#include "api/P2pThreading.h"
#include "support/TestEnv.h"
#include "ui/dialogs/LegalPageDialog.h"
#include "ui/dialogs/LoginDialog.h"
#include "ui/kit/Theme.h"

#include <QDir>
#include <QFontDatabase>
#include <QJsonDocument>
#include <QSemaphore>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTest>
#include <QTextBrowser>

using namespace StartupUi;

// Renders the login dialog, the logging-in box and the main window after a login in both
// themes to PNG files ($KESTRUNE_SHOTS when set, else the scratch folder).
class StartupShotsTest : public QObject
{
    Q_OBJECT

private:
    static QString outDir()
    {
        const QString env = qEnvironmentVariable("KESTRUNE_SHOTS");
        const QString dir = env.isEmpty() ? TestEnv::scratchDir() + QStringLiteral("/shots") : env;
        QDir().mkpath(dir);
        return dir;
    }

    // QVERIFY returns from this helper only: a failed shot marks the test as failed, but the
    // caller goes on to the next picture. The file type follows from the suffix in the name.
    static void save(QWidget* w, const QString& name)
    {
        const QPixmap pm = w->grab();
        QVERIFY(!pm.isNull());
        QVERIFY(pm.save(outDir() + QLatin1Char('/') + name));
    }

private Q_SLOTS:
    void initTestCase()
    {
        TestEnv::setClientIdentity();
        QVERIFY2(!QFontDatabase::families(QFontDatabase::SimplifiedChinese).isEmpty(),
                 "no CJK font installed");
    }

    void shots_data()
    {
        QTest::addColumn<QString>("theme");
        QTest::newRow("dark") << "dark";
        QTest::newRow("light") << "light";
    }

    void shots()
    {
        QFETCH(QString, theme);
        // The settings outlive a row, and the device name stored further down would otherwise
        // carry over from the dark run into the light one.
        QSettings().clear();
        Theme::apply(*qApp, theme);
        MainWindowRig rig;
        QVERIFY(rig.setUp());
        // The rig is new in each row, so the file is rewritten with the base URL of this row's
        // server.
        QVERIFY(TestEnv::writeFile(
            QDir::current().filePath(QStringLiteral("config.json")),
            QJsonDocument(QJsonObject{{QStringLiteral("serverBaseUrl"), rig.server.baseUrl()}}).toJson()));

        {
            LoginDialog dlg(rig.api.get());
            dlg.show();
            QVERIFY(QTest::qWaitForWindowExposed(&dlg));
            setText(&dlg, QStringLiteral("用户名"), QStringLiteral("demo"));
            setText(&dlg, QStringLiteral("密码"), QStringLiteral("nope"));
            setText(&dlg, QStringLiteral("本机终端名"), QStringLiteral("书房台式机"));
            login(&dlg, QStringLiteral("demo"), QStringLiteral("nope"), QStringLiteral("书房台式机"));
            // The login is meant to fail, and the reply comes later; grabbing before the label
            // appears would miss the error text.
            QTRY_VERIFY(hasLabel(&dlg, QStringLiteral("用户名或密码错误")));
            save(&dlg, QStringLiteral("login-%1.png").arg(theme));
            click(&dlg, QStringLiteral("没有账号？注册"));
            save(&dlg, QStringLiteral("register-%1.png").arg(theme));
        }
        {
            LegalPageDialog legal(QUrl(rig.server.baseUrl() + QStringLiteral("/agreement.html")));
            legal.show();
            QVERIFY(QTest::qWaitForWindowExposed(&legal));
            QTRY_VERIFY(legal.view()->toPlainText().contains(QStringLiteral("用户协议")));
            save(&legal, QStringLiteral("legal-%1.png").arg(theme));
        }

        QSettings().setValue(QStringLiteral("deviceName"), QStringLiteral("书房台式机"));
        const QString laptop = QStringLiteral("dev-laptop-0002");
        // These two tokens and the login below account for the three device rows awaited at the
        // end, and the request from bob for the "(1)" on the pending button.
        rig.demo->issueToken(rig.userId, laptop, QStringLiteral("笔记本"));
        rig.demo->touchDevice(laptop);
        rig.demo->issueToken(rig.userId, QStringLiteral("dev-old-0003"), QStringLiteral("旧电脑"));
        const qint64 bob = rig.demo->addUser(QStringLiteral("bob"), QStringLiteral("bob12345"));
        rig.demo->addFriendRequest(bob, rig.userId);

        // The semaphore starts empty, so the posted task holds up the engine until the box has
        // been saved. The limit of 5000 ms lets the run go on if the box never shows, and the
        // shared pointer keeps the semaphore alive for the task.
        auto gate = std::make_shared<QSemaphore>();
        P2pThreading::post(rig.engine.get(), [gate] { gate->tryAcquire(1, 5000); });
        bool boxSaved = false;
        // Must exist before logIn, because the box is open only while that call runs. It returns
        // false until the box is the active modal widget, then saves it before releasing the gate;
        // the other order could let the box close first.
        Watcher w([&] {
            if (auto* box = qobject_cast<LoggingInBox*>(QApplication::activeModalWidget())) {
                save(box, QStringLiteral("logging-in-%1.png").arg(theme));
                boxSaved = true;
                gate->release();
                return true;
            }
            return false;
        });
        rig.logIn();
        QVERIFY(boxSaved);
        rig.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(rig.window.get()));
        QTRY_COMPARE(rig.deviceList()->count(), 3);
        QTRY_VERIFY(rig.objectLabel("StatusBadge")->text().startsWith(QStringLiteral("在线")));
        // The button is looked up by its full text, so it is null until the pending request has
        // been loaded and counted.
        QTRY_VERIFY(button(rig.window.get(), QStringLiteral("待确认 (1)")));
        save(rig.window.get(), QStringLiteral("main-devices-%1.png").arg(theme));
        rig.window->findChild<QTabWidget*>(QStringLiteral("MainTabs"))->setCurrentIndex(1);
        save(rig.window.get(), QStringLiteral("main-friends-%1.png").arg(theme));
    }
};

QTEST_MAIN(StartupShotsTest)
#include "tst_startup_shots.moc"
