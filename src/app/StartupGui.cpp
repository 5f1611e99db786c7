#include "app/StartupGui.h"

#include "app/ActivityGuard.h"
#include "app/AppConfig.h"
#include "app/AppUpdateGui.h"
#include "app/LocalPrefs.h"
#include "app/OpenTemp.h"
#include "app/SessionStore.h"
#include "app/SettingsFile.h"
#include "app/WinFirewall.h"
#include "p2p/P2pEngine.h"
#include "ui/dialogs/LoginDialog.h"
#include "ui/kit/AppMessage.h"
#include "ui/kit/Theme.h"
#include "ui/main/MainWindow.h"

#include <QApplication>
#include <QEventLoop>
#include <QIcon>
#include <QLibraryInfo>
#include <QLocale>
#include <QSettings>
#include <QTimer>
#include <QTranslator>

#include <atomic>

// The resources live in a static library, so they must be registered by hand (outside any
// namespace, where the macro's declaration must live).
static void initResources()
{
    Q_INIT_RESOURCE(resources);
}

namespace {

// One waitApi call, shared by its time-out and its REST callback; whichever comes first
// acts, the other finds `done` set and does nothing.
struct WaitApiState
{
    QEventLoop loop;
    std::atomic<bool> done{false};
    bool ok = false;
};

} // namespace

void Startup::applyIdentity(QApplication& app)
{
    initResources();
    QApplication::setApplicationName(QStringLiteral("VelotropDesktop"));
    QApplication::setOrganizationName(QStringLiteral("Velotrop"));
    QApplication::setApplicationVersion(QStringLiteral("1.0.3"));
    app.setWindowIcon(QIcon(QStringLiteral(":/logo.png")));
}

void Startup::loadQtTranslations(QApplication& app)
{
    auto* qt = new QTranslator(&app);
    // Without the catalogue installed the standard buttons stay in English; nothing else
    // depends on it.
    if (qt->load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"), QStringLiteral("_"),
                 QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QApplication::installTranslator(qt);
    else
        delete qt;
}

bool Startup::waitApi(const std::function<void(ApiCallback)>& start, int timeoutMs)
{
    auto state = std::make_shared<WaitApiState>();
    QTimer::singleShot(timeoutMs < 0 ? 0 : timeoutMs, &state->loop, [state] {
        if (!state->done.exchange(true))
            state->loop.quit();
    });
    start([state](bool ok, const QJsonObject&, const QString&) {
        if (state->done.exchange(true))
            return; // too late: the time-out has already decided
        state->ok = ok;
        state->loop.quit();
    });
    // An answer given inside start() (a refusal before anything was sent) has decided
    // already; a loop started now would wait for the whole time-out.
    if (!state->done.load())
        state->loop.exec();
    return state->ok;
}

Startup::Startup(QApplication& app) : Startup(app, Options()) {}

Startup::Startup(QApplication& app, Options options) : app(app), opts(std::move(options)) {}

Startup::~Startup()
{
    destroyOwned();
}

void Startup::destroyOwned()
{
    if (activityGuard)
        app.removeEventFilter(activityGuard.get());
    runContext.reset();
    activityGuard.reset();
    mainWindow.reset();
    p2pEngine.reset();
    apiClient.reset();
}

int Startup::run()
{
    runContext = std::make_unique<QObject>();
    loginData = QJsonObject();
    relogging = false;
    shutdownDone = false;
    // Until the main window is up, every window shown is a box or dialog on its own, and
    // the moment it closes would count as "the last window closed", quitting the program
    // in the middle of a login. Closing the main window itself still quits.
    const bool quitOnLastWindow = QApplication::quitOnLastWindowClosed();
    QApplication::setQuitOnLastWindowClosed(false);

    SettingsFile::setAsideIfUnreadable(); // before the first QSettings of the run reads or writes it
    OpenTemp::clean();
    WinFirewall::ensureUdpInboundForApp();
    Theme::apply(app, LocalPrefs::load().uiTheme);

    apiClient = std::make_unique<ApiClient>();
    const AppConfig config = AppConfig::load();
    apiClient->setBaseUrl(config.serverBaseUrl);

    const bool mustEnd = opts.updateCheck ? opts.updateCheck(config.serverBaseUrl)
                                          : AppUpdate::offerIfNewer(config.serverBaseUrl);
    if (mustEnd) {
        destroyOwned();
        QApplication::setQuitOnLastWindowClosed(quitOnLastWindow);
        return 0;
    }

    const QString storedDeviceId = QSettings().value(QStringLiteral("deviceId")).toString();
    if (!storedDeviceId.isEmpty())
        apiClient->setDeviceId(storedDeviceId);

    if (!tryRestoreSession() && !runLoginDialog()) {
        destroyOwned();
        QApplication::setQuitOnLastWindowClosed(quitOnLastWindow);
        return 0;
    }

    p2pEngine = std::make_unique<P2pEngine>(apiClient.get());
    if (opts.configureEngine)
        opts.configureEngine(*p2pEngine);
    mainWindow = std::make_unique<MainWindow>(apiClient.get(), p2pEngine.get());
    mainWindow->onLoggedIn(loginData);
    mainWindow->show();

    activityGuard = std::make_unique<ActivityGuard>();
    if (opts.configureGuard)
        opts.configureGuard(*activityGuard);
    app.installEventFilter(activityGuard.get());

    connect(mainWindow.get(), &MainWindow::logoutRequested, runContext.get(),
            [this] { reloginAfterLogout(QString()); });
    connect(activityGuard.get(), &ActivityGuard::idleExpired, runContext.get(),
            [this] { reloginAfterLogout(QString::fromUtf8(kIdleNotice)); });
    connect(&app, &QCoreApplication::aboutToQuit, runContext.get(), [this] { shutdownOnQuit(); });

    QApplication::setQuitOnLastWindowClosed(quitOnLastWindow);
    const int rc = QApplication::exec();
    destroyOwned();
    return rc;
}

bool Startup::tryRestoreSession()
{
    const SessionStore stored = SessionStore::load();
    if (stored.token.isEmpty() || stored.deviceId.isEmpty())
        return false;
    if (stored.isIdleExpired(0)) {
        SessionStore::clear(false);
        return false;
    }
    apiClient->setBaseUrl(AppConfig::load().serverBaseUrl);
    apiClient->setDeviceId(stored.deviceId);
    apiClient->setToken(stored.token);

    ApiClient* api = apiClient.get();
    const bool ok = waitApi([api](ApiCallback cb) { api->getMe(std::move(cb)); }, opts.sessionCheckMs);
    if (!ok) {
        apiClient->clearAuth();
        SessionStore::clear(false);
        return false;
    }
    loginData = stored.loginData;
    if (!loginData.contains(QStringLiteral("token")))
        loginData.insert(QStringLiteral("token"), stored.token);
    if (!loginData.contains(QStringLiteral("deviceId")))
        loginData.insert(QStringLiteral("deviceId"), stored.deviceId);
    SessionStore::touchActivity();
    return true;
}

bool Startup::runLoginDialog()
{
    LoginDialog dialog(apiClient.get());
    if (dialog.exec() != QDialog::Accepted)
        return false;
    loginData = dialog.loginData;
    QSettings settings;
    const QString user = settings.value(QStringLiteral("user")).toString();
    const QString deviceName = settings.value(QStringLiteral("deviceName")).toString();
    const QString deviceId = apiClient->deviceId();
    SessionStore::saveAfterLogin(apiClient->token(), deviceId, user, deviceName, loginData);
    settings.setValue(QStringLiteral("deviceId"), deviceId);
    return true;
}

void Startup::performLogout()
{
    if (p2pEngine)
        p2pEngine->stopOnline();
    ApiClient* api = apiClient.get();
    if (!api->token().isEmpty())
        waitApi([api](ApiCallback cb) { api->postOffline(std::move(cb)); }, opts.offlineNoticeMs);
    api->clearAuth();
    SessionStore::clear(false);
}

void Startup::reloginAfterLogout(const QString& notice)
{
    // The guard's minute check keeps running inside the nested waits below; a second
    // request meanwhile must not log out the login that this one is about to complete.
    if (relogging || shutdownDone || !mainWindow || !apiClient)
        return;
    relogging = true;
    // With the window hidden, closing the notice or the login dialog would otherwise count
    // as the last window closed and quit the program behind the user's back.
    const bool quitOnLastWindow = QApplication::quitOnLastWindowClosed();
    QApplication::setQuitOnLastWindowClosed(false);
    mainWindow->hide();
    mainWindow->resetForLogout();
    performLogout();
    if (!notice.isEmpty())
        AppMessage::information(mainWindow.get(), QString::fromUtf8(kNoticeTitle), notice);
    loginData = QJsonObject();
    if (!runLoginDialog()) {
        relogging = false;
        QApplication::setQuitOnLastWindowClosed(quitOnLastWindow);
        // Through the event loop once the callers (a settings dialog among them) have
        // unwound; exit() ends every nested loop too, and no window can veto it.
        QTimer::singleShot(0, runContext.get(), [] { QCoreApplication::exit(0); });
        return;
    }
    mainWindow->onLoggedIn(loginData);
    mainWindow->show();
    SessionStore::touchActivity();
    QApplication::setQuitOnLastWindowClosed(quitOnLastWindow);
    relogging = false;
}

void Startup::shutdownOnQuit()
{
    if (shutdownDone)
        return;
    shutdownDone = true;
    // A quit closes every window first, and the main window's close posts one more quit
    // request; handled inside the waits below it would end them at once (and every nested
    // loop after them), so the offline notice would never go out.
    QApplication::setQuitOnLastWindowClosed(false);
    QCoreApplication::removePostedEvents(&app, QEvent::Quit);
    if (mainWindow)
        mainWindow->hide();
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 100);
    if (p2pEngine)
        p2pEngine->shutdownNetworkThread();
    ApiClient* api = apiClient.get();
    if (api && !api->token().isEmpty())
        waitApi([api](ApiCallback cb) { api->postOffline(std::move(cb)); }, opts.offlineNoticeMs);
    OpenTemp::clean();
}
