/*
 * Runs the whole client start-up against a fake server in the same process and logs out from
 * inside the settings dialog. init stores a valid session first, so the run comes online without
 * asking for a login. Since run() blocks, a Watcher callback looks at the state meanwhile and
 * moves a phase counter on: window online, login dialog showing, then online again or cancelled.
 * The slots check the recorded flags only after run() has returned, and a deadline timer breaks a
 * run that hangs.
 */
#include "SettingsDriver.h"

#include "app/SessionStore.h"
#include "app/StartupGui.h"
#include "fakeserver/DemoState.h"
#include "fakeserver/FakeServer.h"
#include "fakeserver/HoleRelay.h"
#include "p2p/P2pEngine.h"
#include "support/QuickEngine.h"
#include "support/TestEnv.h"
#include "ui/dialogs/LoginDialog.h"
#include "ui/main/MainWindow.h"

#include <QDir>
#include <QJsonDocument>
#include <QSettings>
#include <QTest>

#include <memory>

using namespace StartupUi;

// "退出登录" in the settings dialog with the whole start-up in this process: the dialog is
// gone before the login dialog shows, the logout and the next login run while the dialog's
// handler waits, and cancelling that login ends the run through the event loop.
class TestSettingsLogout : public QObject
{
    Q_OBJECT

    std::unique_ptr<fake::FakeServer> server;
    // Holds a raw pointer to the server, as demo does to both, so init creates them in this order
    // and cleanup destroys them in reverse.
    std::unique_ptr<fake::HoleRelay> relay;
    std::unique_ptr<fake::DemoState> demo;
    // Counts how often the engine went online in one test. The value 2 tells the state after the
    // second login from the one before the logout.
    int onlineStarted = 0;
    QTimer deadline;
    bool deadlineHit = false;

    Startup::Options options()
    {
        Startup::Options o;
        o.sessionCheckMs = 400;
        o.offlineNoticeMs = 1000;
        // Connecting inside this hook makes the counter follow each engine that the start-up
        // passes to it.
        o.configureEngine = [this](P2pEngine& engine) {
            QuickEngine::apply(engine);
            QObject::connect(&engine, &P2pEngine::onlineStarted, this, [this] { ++onlineStarted; });
        };
        return o;
    }

    // Window and engine can be null during a run, hence the checks. The modal test keeps this
    // false while the settings or login dialog is still up.
    static bool windowOnline(Startup& s)
    {
        return s.window() && s.window()->isVisible() && s.engine() && s.engine()->presenceActive() &&
               !QApplication::activeModalWidget();
    }

    // Null when no modal widget is active or when it is another kind of dialog, so callers can
    // simply try again.
    static LoginDialog* loginDialog()
    {
        return qobject_cast<LoginDialog*>(QApplication::activeModalWidget());
    }

    // Opens the settings dialog from the window and confirms "退出登录" in it.
    static void logoutFromSettings(Startup& s, SettingsDriver::ModalScript& script,
                                   QPointer<SettingsDialog>& dialog)
    {
        // The QPointer turns null when the dialog is destroyed, which lets the tests tell a hidden
        // dialog from a deleted one.
        script.steps << SettingsDriver::onDialog("设置", [&dialog](QDialog* d) {
            dialog = qobject_cast<SettingsDialog*>(d);
            button(d, QStringLiteral("退出登录"))->click();
        });
        // Queued, because the click blocks until the settings dialog closes. Called directly, it
        // would hold up the Watcher callback and the phase could not advance to 1.
        QTimer::singleShot(0, s.window(), [&s] { button(s.window(), QStringLiteral("设置"))->click(); });
    }

private Q_SLOTS:
    void initTestCase()
    {
        TestEnv::setClientIdentity();
        deadline.setSingleShot(true);
        deadline.setInterval(30000);
        connect(&deadline, &QTimer::timeout, this, [this] {
            deadlineHit = true;
            QCoreApplication::exit(3);
        });
    }

    void init()
    {
        // Clears what the previous test stored, and must come before the session and device id are
        // written below.
        QSettings().clear();
        onlineStarted = 0;
        server = std::make_unique<fake::FakeServer>();
        QVERIFY(server->listen());
        server->setPollWaitCapMs(300);
        QVERIFY(server->addProbePort());
        QVERIFY(server->addProbePort());
        relay = std::make_unique<fake::HoleRelay>(server.get());
        demo = std::make_unique<fake::DemoState>(server.get(), relay.get());
        const qint64 user = demo->addUser(QStringLiteral("demo"), QStringLiteral("demo1234"));
        // Written again for each test because each one has a new server.
        const QByteArray config =
            QJsonDocument(QJsonObject{{QStringLiteral("serverBaseUrl"), server->baseUrl()}}).toJson();
        QVERIFY(TestEnv::writeFile(QDir::current().filePath(QStringLiteral("config.json")), config));
        // The token, the stored session and the deviceId setting all name dev-logout; keep the
        // three equal.
        const QString token = demo->issueToken(user, QStringLiteral("dev-logout"), QStringLiteral("pc"));
        SessionStore::saveAfterLogin(token, QStringLiteral("dev-logout"), QStringLiteral("demo"),
                                     QStringLiteral("pc"), QJsonObject{{QStringLiteral("userId"), user}});
        QSettings().setValue(QStringLiteral("deviceId"), QStringLiteral("dev-logout"));
        deadlineHit = false;
        deadline.start();
    }

    void cleanup()
    {
        deadline.stop();
        QVERIFY2(!deadlineHit, "the run did not end in time");
        demo.reset();
        relay.reset();
        server.reset();
    }

    void logoutThenLoginAgain()
    {
        Startup s(*qApp, options());
        SettingsDriver::ModalScript script;
        QPointer<SettingsDialog> dialog;
        bool asked = false;
        bool settingsGoneAtLogin = false;
        bool windowHiddenAtLogin = false;
        bool settingsClosedAfter = false;
        // 0 waits for the first online window, 1 for the login dialog, 2 for the window after the
        // new login, and 3 means finished.
        int phase = 0;
        Watcher w([&] {
            if (phase == 0 && windowOnline(s)) {
                logoutFromSettings(s, script, dialog);
                phase = 1;
            } else if (phase == 1) {
                if (LoginDialog* d = loginDialog()) {
                    // Equality with a one-entry list also proves that the question was asked
                    // exactly once.
                    asked = script.boxes == QStringList{"退出登录|确定退出当前账号吗？下次打开需重新登录。"};
                    // Both halves matter: the object must still exist, as its handler is waiting,
                    // but must no longer be visible.
                    settingsGoneAtLogin = dialog && !dialog->isVisible();
                    windowHiddenAtLogin = !s.window()->isVisible();
                    login(d, QStringLiteral("demo"), QStringLiteral("demo1234"));
                    phase = 2;
                }
            } else if (phase == 2 && windowOnline(s) && onlineStarted == 2) {
                // The dialog's own handling ended once the new login was done.
                settingsClosedAfter = dialog.isNull();
                phase = 3;
                // Queued so that this callback returns before the event loop is told to quit.
                QTimer::singleShot(0, qApp, [] { QCoreApplication::quit(); });
                return true;
            }
            return false;
        });
        QCOMPARE(s.run(), 0);
        QCOMPARE(phase, 3);
        QVERIFY(asked);
        QVERIFY(settingsGoneAtLogin);
        QVERIFY(windowHiddenAtLogin);
        QVERIFY(settingsClosedAfter);
        // One request, not two: the first session came from storage and only the second used the
        // login dialog.
        QCOMPARE(server->requestsTo(QStringLiteral("/api/auth/login")).size(), 1);
        QVERIFY(!SessionStore::load().token.isEmpty());
        // A logout saves nothing of the dialog.
        QVERIFY(!QFile::exists(LocalPrefs::filePath()));
    }

    // Cancelling the login that follows ends the run with the dialog and the window gone.
    void logoutThenCancelQuits()
    {
        Startup s(*qApp, options());
        SettingsDriver::ModalScript script;
        QPointer<SettingsDialog> dialog;
        int phase = 0;
        Watcher w([&] {
            if (phase == 0 && windowOnline(s)) {
                logoutFromSettings(s, script, dialog);
                phase = 1;
            } else if (phase == 1) {
                if (LoginDialog* d = loginDialog()) {
                    // Nothing here calls quit, so run() returning 0 shows that the cancelled login
                    // ended the loop itself.
                    d->reject();
                    phase = 2;
                    return true;
                }
            }
            return false;
        });
        QCOMPARE(s.run(), 0);
        QCOMPARE(phase, 2);
        QVERIFY(dialog.isNull());
        QVERIFY(s.window() == nullptr);
        QCOMPARE(server->requestsTo(QStringLiteral("/api/devices/offline")).size(), 1);
        // init saved a token, so an empty one here means that the logout removed it.
        QVERIFY(SessionStore::load().token.isEmpty());
    }
};

QTEST_MAIN(TestSettingsLogout)
#include "tst_settings_logout.moc"
