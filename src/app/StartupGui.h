#pragma once

#include "api/ApiClient.h"

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

class ActivityGuard;
class MainWindow;
class P2pEngine;
class QApplication;

// The program's run from the application object to the end of its event loop: the stale
// open folder, the firewall rule, the theme, the REST client, the version check, the
// session restore or the login dialog, the engine, the main window and the idle guard; then
// the login loop (logout and idle expiry lead back to the login dialog) and the orderly
// shutdown at quit. GUI thread only.
class Startup : public QObject
{
    Q_OBJECT
public:
    struct Options
    {
        // How long the stored session's check and each offline notice may take.
        int sessionCheckMs = 15000;
        int offlineNoticeMs = 2000;
        // The version check; true ends the run at once. Empty: AppUpdate::offerIfNewer.
        std::function<bool(const QString& baseUrl)> updateCheck;
        // Called right after the engine exists, before it goes online (tests pin the LAN
        // address and shorten timings here).
        std::function<void(P2pEngine&)> configureEngine;
        // Called right after the idle guard exists (tests give it a clock).
        std::function<void(ActivityGuard&)> configureGuard;
    };

    static constexpr const char* kIdleNotice = "已超过 7 天未操作，请重新登录";
    static constexpr const char* kNoticeTitle = "已退出登录";

    // Application name, organisation, version and icon; call right after the application
    // object exists, before anything reads settings or paths.
    static void applyIdentity(QApplication& app);
    // Qt's own Chinese texts for its standard buttons and dialogs ("关闭", "确定", "取消"),
    // whatever the system's language: every other text of the program is Chinese.
    static void loadQtTranslations(QApplication& app);

    // Starts one REST call with the callback it is given and waits for it in a nested event
    // loop, at most timeoutMs. The call's success flag, or false when the time ran out
    // first; an answer after that is dropped.
    static bool waitApi(const std::function<void(ApiCallback)>& start, int timeoutMs);

    explicit Startup(QApplication& app);
    Startup(QApplication& app, Options options);
    ~Startup() override;

    // Everything after the identity: returns the process exit code (0 when the version
    // check ends the run or the first login is cancelled, else the event loop's result).
    // The objects it created are gone again when it returns.
    int run();

    // --- for tests: what the run holds right now (null outside run) ---
    ApiClient* api() const { return apiClient.get(); }
    P2pEngine* engine() const { return p2pEngine.get(); }
    MainWindow* window() const { return mainWindow.get(); }
    ActivityGuard* guard() const { return activityGuard.get(); }
    QJsonObject currentLoginData() const { return loginData; }
    bool reloginRunning() const { return relogging; }

public Q_SLOTS:
    // Logs out (engine offline, offline notice, session cleared), shows the notice when
    // there is one and runs the login dialog again. A call while one runs is ignored.
    void reloginAfterLogout(const QString& notice);

private:
    bool tryRestoreSession();
    bool runLoginDialog();
    void performLogout();
    void shutdownOnQuit();
    void destroyOwned();

    QApplication& app;
    Options opts;
    std::unique_ptr<ApiClient> apiClient;
    std::unique_ptr<P2pEngine> p2pEngine;
    std::unique_ptr<MainWindow> mainWindow;
    std::unique_ptr<ActivityGuard> activityGuard;
    // Connections of one run end with it (the application object outlives the run).
    std::unique_ptr<QObject> runContext;
    QJsonObject loginData;
    bool relogging = false;
    bool shutdownDone = false;
};
