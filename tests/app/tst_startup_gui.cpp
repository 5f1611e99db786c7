/*
 * Runs the application's start-up code inside the test process and checks what it showed, stored
 * and sent to a local fake server. A test prepares the settings store and the server's answers,
 * builds a Startup from shortened time limits, and installs a Watcher before calling run(),
 * because run() blocks until the application quits. The watcher's function is called repeatedly
 * while run() is busy, so it does the clicking, notes what it sees in local variables and asks for
 * the quit; the assertions come after run() has returned. The server objects, the settings and the
 * counters are renewed before each test. Started with a certain environment variable, the same
 * binary skips the tests and acts as a second client.
 */
#include "../ui/StartupUiDriver.h"

#include "api/P2pThreading.h"
#include "app/ActivityGuard.h"
#include "app/OpenTemp.h"
#include "app/SessionStore.h"
#include "app/SettingsFile.h"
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
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QListWidget>
#include <QProcess>
#include <QSemaphore>
#include <QSettings>
#include <QTcpServer>
#include <QTest>

#include <memory>

using namespace StartupUi;

// The whole run in-process, against the stateful fake server: session restore or login,
// the engine going online behind the logging-in box, logout and idle expiry back to the
// login dialog, and quit with the offline notice. Modal windows are driven by a watcher
// that looks at QApplication::activeModalWidget.
class StartupTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<fake::FakeServer> server;
    std::unique_ptr<fake::HoleRelay> holeRelay;
    std::unique_ptr<fake::DemoState> demo;
    // The ID the fake server gave the demo account; stored login replies carry it as userId.
    qint64 demoUser = 0;
    // Counts across a whole test, so a second going online after a logout can be told from the
    // first.
    int onlineStartedCount = 0;
    // 0 means the real clock; any larger value is what the activity guard takes as the current
    // time.
    qint64 fakeNowSecs = 0;
    // A run that never ends fails in seconds instead of hanging the suite.
    QTimer deadline;
    // Needed because the time-out ends the run with an ordinary quit, which run() alone would not
    // show as a failure.
    bool deadlineHit = false;

    // The file goes into the current directory, where it replaces an earlier one. The
    // unreachable-server case relies on that to override the address init() wrote.
    void writeConfig(const QString& baseUrl)
    {
        const QByteArray json =
            QJsonDocument(QJsonObject{{QStringLiteral("serverBaseUrl"), baseUrl}}).toJson();
        QVERIFY(TestEnv::writeFile(QDir::current().filePath(QStringLiteral("config.json")), json));
    }

    // The lambdas capture the fixture and must not outlive it, which holds because each Startup is
    // local to a test function. The 400 ms session check limit is also the base for the numbers in
    // failedSessionCheckShowsLoginDialog: an answer after 700 ms is late, and a dialog before 380
    // ms is too early.
    Startup::Options options()
    {
        Startup::Options o;
        o.sessionCheckMs = 400;
        o.offlineNoticeMs = 1000;
        o.configureEngine = [this](P2pEngine& engine) {
            QuickEngine::apply(engine);
            // With this object as the context, the counter is changed in the test's own thread
            // even though the engine works in another one.
            QObject::connect(&engine, &P2pEngine::onlineStarted, this, [this] { ++onlineStartedCount; });
        };
        o.configureGuard = [this](ActivityGuard& guard) {
            // The value is looked up at each call, so a test can move the guard's time in the
            // middle of a run just by setting fakeNowSecs.
            guard.setClock([this] { return fakeNowSecs > 0 ? fakeNowSecs : SessionStore::currentSecs(); });
        };
        return o;
    }

    // Counts the notices that arrived, including one the server was told never to answer.
    int offlineNotices() const
    {
        return int(server->requestsTo(QStringLiteral("/api/devices/offline")).size());
    }
    int requestsTo(const char* path) const { return int(server->requestsTo(QLatin1String(path)).size()); }

    // Leaves the settings as a login would: the device ID is in the session and also under its own
    // key. loginReachesMainWindowOnline checks that the two agree after a real login.
    void storeSession(const QString& token, const QString& deviceId, const QJsonObject& loginReply)
    {
        SessionStore::saveAfterLogin(token, deviceId, QStringLiteral("demo"), QStringLiteral("pc"),
                                     loginReply);
        QSettings().setValue(QStringLiteral("deviceId"), deviceId);
    }

    // Null when no modal window is open or when the active one is something else, such as the
    // logging-in box or a notice.
    static LoginDialog* loginDialog()
    {
        return qobject_cast<LoginDialog*>(QApplication::activeModalWidget());
    }

    // The window and the engine do not exist early in a run, so both are tested before use. The
    // last condition keeps a test from going on while the logging-in box or another dialog is
    // still open.
    static bool windowOnline(Startup& s)
    {
        return s.window() && s.window()->isVisible() && s.engine() && s.engine()->presenceActive() &&
               !QApplication::activeModalWidget();
    }

    // The own-device list (the only list that is not a download list).
    static QListWidget* deviceListOf(QWidget* window)
    {
        for (QListWidget* l : window->findChildren<QListWidget*>()) {
            if (l->objectName() != QLatin1String("DownloadTaskList"))
                return l;
        }
        return nullptr;
    }

    // Counts the parts of a text joined with '|': "a|b" gives 2. An empty text still gives 1,
    // since split() then returns one empty part, so the caller also checks the text itself.
    static int deviceListRows(const QString& joined) { return int(joined.split(QLatin1Char('|')).size()); }

    // The quit is posted rather than called directly, so the watcher's function returns before the
    // event loops begin to end.
    static void quitSoon()
    {
        QTimer::singleShot(0, qApp, [] { QCoreApplication::quit(); });
    }

private Q_SLOTS:
    void initTestCase()
    {
        TestEnv::setClientIdentity();
        deadline.setSingleShot(true);
        // init() restarts the timer, so the 20 seconds apply to one test function or one data row,
        // not to the whole suite.
        deadline.setInterval(20000);
        connect(&deadline, &QTimer::timeout, this, [this] {
            deadlineHit = true;
            QCoreApplication::quit();
        });
    }

    void init()
    {
        // Without this, a session stored by the previous test would be restored and the login
        // dialog skipped.
        QSettings().clear();
        onlineStartedCount = 0;
        fakeNowSecs = 0;
        server = std::make_unique<fake::FakeServer>();
        QVERIFY(server->listen());
        server->setPollWaitCapMs(300);
        QVERIFY(server->addProbePort());
        QVERIFY(server->addProbePort());
        // As the demo server runs: hole requests, the relay and heartbeats beside the state.
        holeRelay = std::make_unique<fake::HoleRelay>(server.get());
        demo = std::make_unique<fake::DemoState>(server.get(), holeRelay.get());
        demoUser = demo->addUser(QStringLiteral("demo"), QStringLiteral("demo1234"));
        // Comes after listen(), since the address to write is taken from the running server.
        writeConfig(server->baseUrl());
        deadlineHit = false;
        deadline.start();
    }

    void cleanup()
    {
        deadline.stop();
        QVERIFY2(!deadlineHit, "the run did not end in time");
        // The reverse of the order in init(): the demo state holds plain pointers to the relay and
        // the server, and the relay holds one to the server.
        demo.reset();
        holeRelay.reset();
        server.reset();
    }

    // Cancelling the first login dialog ends the run with code 0. With no stored token there is
    // nothing to ask the server about, so the version query is expected but no session check.
    void noSessionShowsLoginDialog()
    {
        // A stale open folder from an earlier run goes at start.
        const QString stale = OpenTemp::folderPath() + QStringLiteral("/old/file.mp4");
        QVERIFY(TestEnv::writeFile(stale, "x"));
        Startup s(*qApp, options());
        bool sawDialog = false;
        QString title;
        Watcher w([&] {
            if (LoginDialog* d = loginDialog()) {
                sawDialog = true;
                title = d->windowTitle();
                d->reject();
                return true;
            }
            return false;
        });
        QCOMPARE(s.run(), 0);
        QVERIFY(sawDialog);
        QVERIFY(!QFileInfo::exists(OpenTemp::folderPath()));
        QCOMPARE(title, QStringLiteral("Kestrune"));
        QCOMPARE(requestsTo("/api/user/me"), 0);
        QCOMPARE(onlineStartedCount, 0); // no engine was made
        QCOMPARE(requestsTo("/api/public/app-version"), 1);
        QCOMPARE(server->requestsTo(QStringLiteral("/api/public/app-version")).first().queryValue("platform"),
                 QStringLiteral("linux"));
    }

    // A session is stored on purpose: without the early end it would cause a request. A total of 0
    // requests therefore shows that neither the session check nor the version query was reached.
    void updateCheckEndsTheRunFirst()
    {
        storeSession(QStringLiteral("t"), QStringLiteral("d"), {});
        Startup::Options o = options();
        o.updateCheck = [](const QString&) {
            return true;
        };
        Startup s(*qApp, o);
        QCOMPARE(s.run(), 0);
        QCOMPARE(server->requestCount(), 0);
    }

    // A settings file of binary garbage is kept aside before the start writes its first
    // keys (the firewall's) into a fresh one.
    void garbageSettingsFileIsKeptAsideAtStart()
    {
        // Writes out any change still pending from init(), so that it cannot land in the file
        // after the garbage has been put there.
        QSettings().sync();
        QByteArray garbage(4096, '\0');
        // The bytes are computed, not random, so the copy set aside can be compared exactly. Byte
        // 0 is 0, byte 1 is 239 and byte 8 is 121; the shifted term keeps the pattern from simply
        // repeating after 256 bytes.
        for (int i = 0; i < garbage.size(); ++i)
            garbage[i] = char((i * 7919 + (i >> 3)) & 0xff);
        const QString path = SettingsFile::path();
        QVERIFY(TestEnv::writeFile(path, garbage));
        Startup::Options o = options();
        // Ending the run at the update check shows that the bad file is moved away and the first
        // keys are written before that point.
        o.updateCheck = [](const QString&) {
            return true;
        };
        Startup s(*qApp, o);
        QCOMPARE(s.run(), 0);
        const QFileInfo f(path);
        // The end of the name is left open, so the pattern finds the copy whatever follows the
        // dash; exactly one may exist.
        const QStringList aside = f.dir().entryList({f.fileName() + ".unreadable-*"}, QDir::Files);
        QCOMPARE(aside.size(), 1);
        QCOMPARE(TestEnv::readFile(f.dir().filePath(aside[0])), garbage);
        // The first 64 bytes are enough to tell whether the old content is still in the live file.
        QVERIFY(!TestEnv::readFile(path).contains(garbage.left(64)));
        QVERIFY(!QSettings().allKeys().isEmpty());
        // A copy left behind would be counted too if this test ran again with the same settings
        // folder.
        QVERIFY(QFile::remove(f.dir().filePath(aside[0])));
    }

    // A wrong password stays in the dialog; the right one goes through the logging-in box
    // to the main window with the engine online; quit then sends the offline notice once.
    void loginReachesMainWindowOnline()
    {
        // The engine's thread is held until the watcher has seen the box, so a quick
        // engine cannot close it unseen.
        auto gate = std::make_shared<QSemaphore>();
        Startup::Options o = options();
        // The base function is copied into the lambda because o.configureEngine itself is being
        // replaced. The semaphore is shared, so it stays alive for the posted call even if the
        // test function has already returned. The 5 second limit frees the engine's thread if the
        // box never appears.
        o.configureEngine = [base = o.configureEngine, gate](P2pEngine& engine) {
            base(engine);
            P2pThreading::post(&engine, [gate] { gate->tryAcquire(1, 5000); });
        };
        Startup s(*qApp, o);
        // One call of the watcher takes at most one step through these phases, so the
        // application's event loop runs between entering a password and looking for its effect.
        enum
        {
            Wrong,
            WaitError,
            Right,
            WaitBox,
            WaitOnline,
            Done
        } phase = Wrong;
        bool sawBox = false;
        bool boxBeforeWindow = false;
        bool pollActive = false;
        bool boxStayed = false;
        qint64 userIdSeen = 0;
        QString lastListText;
        Watcher w([&] {
            switch (phase) {
            case Wrong:
                if (LoginDialog* d = loginDialog()) {
                    login(d, QStringLiteral("demo"), QStringLiteral("wrong"));
                    phase = WaitError;
                }
                break;
            case WaitError:
                if (hasLabel(loginDialog(), QStringLiteral("用户名或密码错误")))
                    phase = Right;
                break;
            case Right:
                login(loginDialog(), QStringLiteral("demo"), QStringLiteral("demo1234"));
                phase = WaitBox;
                break;
            case WaitBox:
                if (auto* box = qobject_cast<LoggingInBox*>(QApplication::activeModalWidget())) {
                    sawBox = hasLabel(box, QStringLiteral("正在登录…")) && box->windowTitle() == "Kestrune";
                    // The window must already exist but still be hidden while the box is up; it
                    // may appear only once the engine is online.
                    boxBeforeWindow = s.window() && !s.window()->isVisible();
                    box->reject(); // cannot be closed early
                    box->close();
                    boxStayed = box->isVisible();
                    // Released only after the checks on the box, because from here on the engine
                    // may go online and close it.
                    gate->release();
                    phase = WaitOnline;
                }
                break;
            case WaitOnline:
                if (windowOnline(s)) {
                    phase = Done;
                    return true;
                }
                break;
            case Done:
                break;
            }
            return false;
        });
        // Takes over when the first watcher has reached Done. Request counts alone are not enough,
        // as a request can have arrived while its answer is not yet in the list, so it also waits
        // for the single row marked as this device. lastListText keeps the latest row for the
        // failure message.
        Watcher finisher([&] {
            if (phase != Done)
                return false;
            // The window loads its lists only after going online.
            if (requestsTo("/api/devices") < 1 || requestsTo("/api/friends/incoming") < 2)
                return false;
            QListWidget* devices = deviceListOf(s.window());
            lastListText = devices && devices->count() ? devices->item(0)->text() : QStringLiteral("(empty)");
            if (!devices || devices->count() != 1 ||
                !devices->item(0)->text().contains(QStringLiteral("本机")))
                return false;
            // Read while the run is still going, since the quit that follows shuts the window
            // down.
            pollActive = s.window()->incomingPollTimerForTest()->isActive();
            userIdSeen = s.currentLoginData().value(QStringLiteral("userId")).toInteger();
            quitSoon();
            return true;
        });
        QCOMPARE(s.run(), 0);
        QVERIFY2(phase == Done, qPrintable(QStringLiteral("phase %1 devices %2 incoming %3 list %4")
                                               .arg(int(phase))
                                               .arg(requestsTo("/api/devices"))
                                               .arg(requestsTo("/api/friends/incoming"))
                                               .arg(lastListText)));
        QVERIFY(sawBox);
        QVERIFY(boxBeforeWindow);
        QVERIFY(boxStayed);
        QVERIFY(pollActive);
        QCOMPARE(userIdSeen, demoUser);
        QCOMPARE(onlineStartedCount, 1);
        // One request for the wrong password and one for the right one.
        QCOMPARE(requestsTo("/api/auth/login"), 2);
        QCOMPARE(offlineNotices(), 1);
        // The session and the device ID were stored for the next start.
        const SessionStore stored = SessionStore::load();
        QVERIFY(!stored.token.isEmpty());
        QCOMPARE(QSettings().value(QStringLiteral("deviceId")).toString(), stored.deviceId);
        // Shows that the server acted on the offline notice and did not merely receive it.
        QVERIFY(!demo->isOnline(stored.deviceId));
    }

    void restoredSessionSkipsDialog()
    {
        // The token comes from the fake server itself, so the session check accepts it and the run
        // goes straight to the main window.
        const QString token = demo->issueToken(demoUser, QStringLiteral("dev-restore"), QStringLiteral("pc"));
        storeSession(token, QStringLiteral("dev-restore"),
                     QJsonObject{{QStringLiteral("userId"), demoUser},
                                 {QStringLiteral("mainUdp"), server->probeTargets().value("mainUdp")}});
        Startup s(*qApp, options());
        bool sawDialog = false;
        Watcher w([&] {
            // A dialog here is already a failure; rejecting it ends the run at once instead of
            // leaving it to the 20 second deadline.
            if (LoginDialog* d = loginDialog()) {
                sawDialog = true;
                d->reject();
                return true;
            }
            if (windowOnline(s)) {
                quitSoon();
                return true;
            }
            return false;
        });
        QCOMPARE(s.run(), 0);
        QVERIFY(!sawDialog);
        QCOMPARE(requestsTo("/api/auth/login"), 0);
        QCOMPARE(requestsTo("/api/user/me"), 1);
        QCOMPARE(onlineStartedCount, 1);
        QCOMPARE(offlineNotices(), 1);
    }

    // A server that never answers the offline notice does not hold the quit up: the run ends
    // once the notice's time limit has passed, and not long after.
    void quitWithSilentServerEndsInTime()
    {
        const QString token = demo->issueToken(demoUser, QStringLiteral("dev-q"), QStringLiteral("pc"));
        storeSession(token, QStringLiteral("dev-q"), QJsonObject{{QStringLiteral("userId"), demoUser}});
        server->scriptNeverAnswer("POST", QStringLiteral("/api/devices/offline"));
        Startup::Options o = options();
        o.offlineNoticeMs = 300;
        // The rest of the shutdown (windows, the network thread) takes some ms, well under a
        // second under load; a wait that ignored this limit (for the default 2000 ms or the
        // request's own time-out) ends later than the bound.
        constexpr qint64 kShutdownSlackMs = 1200;
        Startup s(*qApp, o);
        QElapsedTimer quitAt;
        Watcher w([&] {
            if (!windowOnline(s))
                return false;
            // The clock starts just before the quit is posted, so the time needed to go online is
            // not counted.
            quitAt.start();
            quitSoon();
            return true;
        });
        QCOMPARE(s.run(), 0);
        // Taken before the assertions so that they add nothing to it. If the window never came
        // online the clock was never started, and -1 stands for that.
        const qint64 quitTookMs = quitAt.isValid() ? quitAt.elapsed() : -1;
        QVERIFY(quitAt.isValid());
        QCOMPARE(offlineNotices(), 1);
        // With a limit of 300 ms and 1200 ms of slack, a quit passes when it takes between 300 and
        // 1500 ms. The lower bound shows that the notice was really waited for.
        QVERIFY2(quitTookMs >= o.offlineNoticeMs,
                 qPrintable(QStringLiteral("quit after %1 ms, before the notice's limit").arg(quitTookMs)));
        QVERIFY2(quitTookMs <= o.offlineNoticeMs + kShutdownSlackMs,
                 qPrintable(
                     QStringLiteral("quit took %1 ms, limit %2 ms").arg(quitTookMs).arg(o.offlineNoticeMs)));
    }

    void restoredReplyGetsTokenAndDeviceId()
    {
        const QString token = demo->issueToken(demoUser, QStringLiteral("dev-r2"), QStringLiteral("pc"));
        // The stored reply holds only the user ID, so the token and device ID found in
        // currentLoginData() must have been added from the stored session.
        storeSession(token, QStringLiteral("dev-r2"), QJsonObject{{QStringLiteral("userId"), demoUser}});
        Startup s(*qApp, options());
        QJsonObject seen;
        Watcher w([&] {
            if (windowOnline(s)) {
                seen = s.currentLoginData();
                quitSoon();
                return true;
            }
            return false;
        });
        s.run();
        QCOMPARE(seen.value(QStringLiteral("token")).toString(), token);
        QCOMPARE(seen.value(QStringLiteral("deviceId")).toString(), QStringLiteral("dev-r2"));
    }

    // The session check fails: the stored session is cleared and the login dialog shown, in
    // time, whatever the reason.
    void failedSessionCheckShowsLoginDialog_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("garbage token") << "garbage";
        QTest::newRow("unreachable server") << "unreachable";
        QTest::newRow("never answers") << "silent";
        QTest::newRow("answers too late") << "late";
        QTest::newRow("idle for seven days") << "idle";
    }

    void failedSessionCheckShowsLoginDialog()
    {
        QFETCH(QString, how);
        const QString token = demo->issueToken(demoUser, QStringLiteral("dev-x"), QStringLiteral("pc"));
        storeSession(how == QLatin1String("garbage") ? QStringLiteral("garbage-token") : token,
                     QStringLiteral("dev-x"), QJsonObject{{QStringLiteral("userId"), demoUser}});
        if (how == QLatin1String("unreachable")) {
            // Listening briefly makes the system pick a free port; once the socket is closed,
            // nothing answers there and the connection fails.
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost));
            writeConfig(QStringLiteral("http://127.0.0.1:%1").arg(probe.serverPort()));
            probe.close();
        } else if (how == QLatin1String("silent")) {
            server->scriptNeverAnswer("GET", QStringLiteral("/api/user/me"));
        } else if (how == QLatin1String("late")) {
            // A successful answer, but 300 ms past the 400 ms limit. It arrives while the login
            // dialog is open and must not log the user in.
            server->script("GET", QStringLiteral("/api/user/me"), fake::HttpResponse::ok(QJsonObject()), 700);
        } else if (how == QLatin1String("idle")) {
            // Puts the last activity one full idle limit back, so the session is already expired
            // when the run starts.
            SessionStore::touchActivityAt(SessionStore::currentSecs() - SessionStore::kIdleLimitSecs);
        }
        Startup s(*qApp, options());
        QElapsedTimer clock;
        clock.start();
        qint64 shownAfterMs = -1;
        QString tokenWhileShown;
        bool clearedWhileShown = false;
        Watcher w([&] {
            LoginDialog* d = loginDialog();
            if (!d)
                return false;
            // Only the first sight of the dialog counts, since the late case comes through here
            // several times before closing it.
            if (shownAfterMs < 0) {
                shownAfterMs = clock.elapsed();
                tokenWhileShown = s.api()->token();
            }
            // A late answer must change nothing: wait past it before closing.
            if (how == QLatin1String("late") && clock.elapsed() < 1000)
                return false;
            clearedWhileShown = SessionStore::load().token.isEmpty();
            d->reject();
            return true;
        });
        QCOMPARE(s.run(), 0);
        QVERIFY(shownAfterMs >= 0);
        QVERIFY2(shownAfterMs < 5000, qPrintable(QString::number(shownAfterMs)));
        // Only these two cases have to use up the 400 ms limit; the bound sits 20 ms lower to
        // leave room for timer inaccuracy. The other cases may fail sooner.
        if (how == QLatin1String("silent") || how == QLatin1String("late"))
            QVERIFY(shownAfterMs >= 380);
        QVERIFY(tokenWhileShown.isEmpty());
        QVERIFY(clearedWhileShown);
        QVERIFY(SessionStore::load().token.isEmpty());
        QCOMPARE(SessionStore::load().deviceId, QStringLiteral("dev-x")); // the device ID stays
        // An idle session is dropped without asking the server, and in the unreachable case the
        // request goes to another port, so this server sees none. The remaining cases send exactly
        // one.
        QCOMPARE(requestsTo("/api/user/me"),
                 how == QLatin1String("idle") || how == QLatin1String("unreachable") ? 0 : 1);
    }

    // Logout (empty notice: no box), a second request while the re-login runs is ignored,
    // the login dialog with the window hidden, a new login on the same window, and quit.
    void logoutReturnsToLoginDialog()
    {
        const QString token = demo->issueToken(demoUser, QStringLiteral("dev-l"), QStringLiteral("pc"));
        storeSession(token, QStringLiteral("dev-l"), QJsonObject{{QStringLiteral("userId"), demoUser}});
        Startup s(*qApp, options());
        enum
        {
            Online,
            WaitDialog,
            WaitBackOnline,
            Done
        } phase = Online;
        MainWindow* firstWindow = nullptr;
        bool noticeShown = false;
        bool windowHiddenDuringLogin = false;
        // Points to a dialog on the stack and is set back to null when its exec() returns, so it
        // must not be used after that.
        QDialog* settings = nullptr;
        bool settingsClosed = false;
        int offlineWhileDialog = -1;
        bool sessionClearedWhileDialog = false;
        Watcher w([&] {
            QWidget* modal = QApplication::activeModalWidget();
            // Looked at on each call, whatever the phase, so a notice box showing up at an
            // unexpected moment is noticed too.
            if (modal && modal->windowTitle() == QString::fromUtf8(Startup::kNoticeTitle))
                noticeShown = true;
            switch (phase) {
            case Online:
                if (windowOnline(s)) {
                    firstWindow = s.window();
                    phase = WaitDialog;
                    // As the settings dialog does: the request comes from inside a dialog
                    // of the window, which must be gone before the login dialog shows.
                    QTimer::singleShot(0, s.window(), [&s, &settings] {
                        QDialog dlg(s.window());
                        settings = &dlg;
                        // Delivered by the dialog's own event loop, so the logout request is made
                        // while exec() is still running, as with a button inside the dialog.
                        QTimer::singleShot(0, &dlg, [&s] { Q_EMIT s.window()->logoutRequested(); });
                        dlg.exec();
                        settings = nullptr;
                    });
                }
                break;
            case WaitDialog:
                if (LoginDialog* d = loginDialog()) {
                    windowHiddenDuringLogin = !s.window()->isVisible();
                    // Not null but hidden means that the dialog has been closed while its exec()
                    // has not yet returned: the login dialog runs nested inside it.
                    settingsClosed = settings && !settings->isVisible();
                    // Recorded now because the quit sends another notice; the value 1 shows that
                    // the logout's own notice went out before the new login.
                    offlineWhileDialog = offlineNotices();
                    sessionClearedWhileDialog =
                        SessionStore::load().token.isEmpty() && s.api()->token().isEmpty();
                    s.reloginAfterLogout(QStringLiteral("again")); // ignored: one is running
                    login(d, QStringLiteral("demo"), QStringLiteral("demo1234"));
                    phase = WaitBackOnline;
                }
                break;
            case WaitBackOnline:
                // The count must be 2, as the first start already brought it to 1; this proves
                // that the new login went online as well.
                if (windowOnline(s) && onlineStartedCount == 2) {
                    phase = Done;
                    quitSoon();
                    return true;
                }
                break;
            case Done:
                break;
            }
            return false;
        });
        QCOMPARE(s.run(), 0);
        QCOMPARE(phase, Done);
        QVERIFY(!noticeShown);
        QVERIFY(windowHiddenDuringLogin);
        QVERIFY(settingsClosed);
        QCOMPARE(offlineWhileDialog, 1);
        QVERIFY(sessionClearedWhileDialog);
        QVERIFY(firstWindow != nullptr);
        // The first start used the stored session, so the only login request is the one after the
        // logout.
        QCOMPARE(requestsTo("/api/auth/login"), 1);
        QCOMPARE(offlineNotices(), 2); // the logout's and the quit's
        QVERIFY(!SessionStore::load().token.isEmpty());
    }

    // Seven idle days: the notice under "已退出登录", then the login dialog; cancelling it
    // quits, and the quit sends no second offline notice (the token is gone).
    void idleExpiryShowsNoticeThenLogin()
    {
        const QString token = demo->issueToken(demoUser, QStringLiteral("dev-i"), QStringLiteral("pc"));
        storeSession(token, QStringLiteral("dev-i"), QJsonObject{{QStringLiteral("userId"), demoUser}});
        Startup s(*qApp, options());
        enum
        {
            Online,
            WaitNotice,
            WaitDialog,
            Done
        } phase = Online;
        QString noticeText;
        bool hiddenAtDialog = false;
        Watcher w([&] {
            switch (phase) {
            case Online:
                if (windowOnline(s)) {
                    const qint64 now = SessionStore::currentSecs();
                    // With the guard's clock fixed at the same moment, the idle time is now - (now
                    // - limit), exactly the limit, so the test also covers the boundary value.
                    SessionStore::touchActivityAt(now - SessionStore::kIdleLimitSecs);
                    fakeNowSecs = now;
                    phase = WaitNotice;
                    // Posted because the notice it opens can hold up the caller until it is
                    // closed, and the watcher has to stay free to click it away.
                    QTimer::singleShot(0, s.guard(), [&s] { s.guard()->checkIdle(); });
                }
                break;
            case WaitNotice:
                if (QWidget* m = QApplication::activeModalWidget();
                    m && m->windowTitle() == QString::fromUtf8(Startup::kNoticeTitle)) {
                    // If the expected text is not in the box, noticeText stays empty and the
                    // comparison after the run fails.
                    if (QLabel* l = label(m, QString::fromUtf8(Startup::kIdleNotice)))
                        noticeText = l->text();
                    s.guard()->checkIdle(); // fires again meanwhile: ignored
                    click(m, QStringLiteral("好的"));
                    phase = WaitDialog;
                }
                break;
            case WaitDialog:
                if (LoginDialog* d = loginDialog()) {
                    hiddenAtDialog = !s.window()->isVisible();
                    d->reject();
                    phase = Done;
                    return true;
                }
                break;
            case Done:
                break;
            }
            return false;
        });
        QCOMPARE(s.run(), 0);
        QCOMPARE(phase, Done);
        QCOMPARE(noticeText, QString::fromUtf8(Startup::kIdleNotice));
        QVERIFY(hiddenAtDialog);
        // The one notice belongs to the idle logout.
        QCOMPARE(offlineNotices(), 1);
        QVERIFY(SessionStore::load().token.isEmpty());
    }

    // Two clients of the demo account on one machine, each with its own profile: each one's
    // device list shows the other online.
    void twoClientsSeeEachOther()
    {
        const QString childDir = TestEnv::scratchDir() + QStringLiteral("/second-client");
        for (const char* sub : {"home", "config", "data", "cache", "runtime", "work"})
            QVERIFY(QDir().mkpath(childDir + QLatin1Char('/') + QLatin1String(sub)));
        // The XDG rules require the runtime folder to be accessible to its owner only.
        QFile::setPermissions(childDir + QStringLiteral("/runtime"),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QVERIFY(
            TestEnv::writeFile(childDir + QStringLiteral("/work/config.json"),
                               QJsonDocument(QJsonObject{{"serverBaseUrl", server->baseUrl()}}).toJson()));
        QProcess child;
        // The child keeps the parent's environment except for the folders that make up its
        // profile, so the two clients do not share settings or a device ID. The first variable
        // makes main() run the client instead of the tests.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KESTRUNE_CHILD_CLIENT"), QStringLiteral("1"));
        env.insert(QStringLiteral("HOME"), childDir + QStringLiteral("/home"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), childDir + QStringLiteral("/config"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), childDir + QStringLiteral("/data"));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), childDir + QStringLiteral("/cache"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), childDir + QStringLiteral("/runtime"));
        child.setProcessEnvironment(env);
        child.setWorkingDirectory(childDir + QStringLiteral("/work"));
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(child.waitForStarted());

        Startup s(*qApp, options());
        QString seen;
        Watcher w(
            [&] {
                if (LoginDialog* d = loginDialog()) {
                    login(d, QStringLiteral("demo"), QStringLiteral("demo1234"), QStringLiteral("first-pc"));
                    // Unlike in most tests here, the login is not the end of the watcher's work:
                    // it must go on until both devices are listed.
                    return false;
                }
                if (!windowOnline(s))
                    return false;
                QListWidget* list = deviceListOf(s.window());
                QStringList texts;
                for (int i = 0; list && i < list->count(); ++i)
                    texts << list->item(i)->text();
                seen = texts.join(QLatin1Char('|'));
                // Each row must be there exactly once, and only the parent's own row carries the
                // mark for this device. The child may come online later than the parent, so the
                // list is requested again on each call until both rows match.
                if (texts.filter(QStringLiteral("second-pc    desktop · 在线")).size() != 1 ||
                    texts.filter(QStringLiteral("first-pc    desktop · 在线 · 本机")).size() != 1) {
                    s.window()->refreshDevices();
                    return false;
                }
                quitSoon();
                return true;
            },
            100);
        QCOMPARE(s.run(), 0);
        // Stopped only after the parent's run has ended, so the child stays online for as long as
        // the list is being checked.
        child.terminate();
        QVERIFY(child.waitForFinished(5000));
        QVERIFY2(seen.contains(QStringLiteral("second-pc")), qPrintable(seen));
        QCOMPARE(deviceListRows(seen), 2);
    }

    void waitApiOutcomes()
    {
        // Answered inside the start call: no wait at all.
        QElapsedTimer t;
        t.start();
        // The callback is called before the start function returns, so waitApi must notice the
        // result without waiting for an event that will never come.
        QVERIFY(Startup::waitApi([](ApiCallback cb) { cb(true, {}, {}); }, 5000));
        QVERIFY(t.elapsed() < 1000);
        QVERIFY(!Startup::waitApi([](ApiCallback cb) { cb(false, {}, QStringLiteral("no")); }, 5000));

        // No answer: false after the time-out; the late answer is dropped.
        ApiCallback kept;
        t.restart();
        QVERIFY(!Startup::waitApi([&kept](ApiCallback cb) { kept = std::move(cb); }, 100));
        // 10 ms below the limit of 100, to allow for timer inaccuracy.
        QVERIFY(t.elapsed() >= 90);
        // waitApi has already returned, so this call must not reach anything that belonged to its
        // finished wait.
        kept(true, {}, {});

        // Answered from the event loop before the time-out.
        QVERIFY(Startup::waitApi(
            [](ApiCallback cb) { QTimer::singleShot(20, qApp, [cb] { cb(true, {}, {}); }); }, 5000));
    }
};

// The second device of twoClientsSeeEachOther: this same binary started again with its own
// profile; it logs in as the demo user and stays online until it is terminated.
static int runChildClient(QApplication& app)
{
    Startup::applyIdentity(app);
    Startup::Options o;
    o.configureEngine = [](P2pEngine& engine) {
        engine.setLanAddressOverride(QStringLiteral("127.0.0.1"));
        P2pEngine::Timing t;
        t.pollWaitMs = 300;
        t.probeSettleMs = 300;
        engine.setTiming(t);
    };
    Startup s(app, o);
    Watcher w([] {
        if (auto* d = qobject_cast<LoginDialog*>(QApplication::activeModalWidget())) {
            login(d, QStringLiteral("demo"), QStringLiteral("demo1234"), QStringLiteral("second-pc"));
            return true;
        }
        return false;
    });
    return s.run();
}

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // Checked before the test object is made, so the child neither starts a fake server of its own
    // nor launches another child.
    if (qEnvironmentVariableIsSet("KESTRUNE_CHILD_CLIENT"))
        return runChildClient(app);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    StartupTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_startup_gui.moc"
