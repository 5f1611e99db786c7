#pragma once

// A second real client in a process of its own: the test binary started again in child
// mode runs the client's whole start-up (version check, login dialog, engine, main window)
// offscreen with its own HOME, XDG folders, config.json and local-prefs.json. The login
// dialog is filled in by a watcher, so nobody has to type. Only the engine's LAN address
// is pinned to 127.0.0.1 and its poll timings shortened, as the other tests do.
//
// A test that uses it calls ChildClient::runIfChild(app) first thing in its own main().
// Header-only.

#include "StartupUiDriver.h"
#include "support/QuickEngine.h"

#include "app/LocalPrefs.h"
#include "app/StartupGui.h"
#include "p2p/P2pEngine.h"
#include "support/TestEnv.h"
#include "ui/dialogs/LoginDialog.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>

#include <csignal>
#include <optional>

#include <sys/types.h>

namespace ChildClient {

inline constexpr const char* kModeVar = "KESTRUNE_CHILD_CLIENT";

// What the child is told through its environment (one JSON object).
struct Config
{
    QString user;
    QString password;
    QString deviceId;
    QString deviceName;
    QStringList shareDirs;

    QByteArray toJson() const
    {
        return QJsonDocument(QJsonObject{{QStringLiteral("user"), user},
                                         {QStringLiteral("password"), password},
                                         {QStringLiteral("deviceId"), deviceId},
                                         {QStringLiteral("deviceName"), deviceName},
                                         {QStringLiteral("shares"), QJsonArray::fromStringList(shareDirs)}})
            .toJson(QJsonDocument::Compact);
    }
    static Config fromJson(const QByteArray& bytes)
    {
        const QJsonObject o = QJsonDocument::fromJson(bytes).object();
        Config c;
        c.user = o.value(QStringLiteral("user")).toString();
        c.password = o.value(QStringLiteral("password")).toString();
        c.deviceId = o.value(QStringLiteral("deviceId")).toString();
        c.deviceName = o.value(QStringLiteral("deviceName")).toString();
        for (const QJsonValue& v : o.value(QStringLiteral("shares")).toArray())
            c.shareDirs.append(v.toString());
        return c;
    }
};

// In the child: the client's run; returns its exit code. Not in child mode: nothing.
inline std::optional<int> runIfChild(QApplication& app)
{
    if (!qEnvironmentVariableIsSet(kModeVar))
        return std::nullopt;
    const Config c = Config::fromJson(qgetenv(kModeVar));
    Startup::applyIdentity(app);
    // What an earlier run of this installation would have left: its device ID and shares.
    QSettings().setValue(QStringLiteral("deviceId"), c.deviceId);
    LocalPrefs prefs = LocalPrefs::load();
    for (const QString& dir : c.shareDirs) {
        ShareItemConfig s;
        s.path = dir;
        s.visibility = QStringLiteral("FRIEND_ALLOW");
        prefs.shares.append(s);
    }
    prefs.save();

    Startup::Options o;
    o.configureEngine = [](P2pEngine& engine) {
        QuickEngine::apply(engine);
    };
    Startup s(app, o);
    StartupUi::Watcher w([c] {
        if (auto* d = qobject_cast<LoginDialog*>(QApplication::activeModalWidget())) {
            StartupUi::login(d, c.user, c.password, c.deviceName);
            return true;
        }
        return false;
    });
    return s.run();
}

// A child's own private folders under base (the same ones again for the same base, so a
// restart finds its earlier state), its environment and its config.json naming the server.
inline bool prepare(const QString& base, const QString& serverBaseUrl, const Config& c,
                    QProcessEnvironment* env, QString* workDir)
{
    *env = QProcessEnvironment::systemEnvironment();
    for (const char* sub : {"home", "config", "data", "cache", "runtime", "work"}) {
        if (!QDir().mkpath(QDir(base).filePath(QLatin1String(sub))))
            return false;
    }
    QFile::setPermissions(QDir(base).filePath(QStringLiteral("runtime")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    env->insert(QStringLiteral("HOME"), QDir(base).filePath(QStringLiteral("home")));
    env->insert(QStringLiteral("XDG_CONFIG_HOME"), QDir(base).filePath(QStringLiteral("config")));
    env->insert(QStringLiteral("XDG_DATA_HOME"), QDir(base).filePath(QStringLiteral("data")));
    env->insert(QStringLiteral("XDG_CACHE_HOME"), QDir(base).filePath(QStringLiteral("cache")));
    env->insert(QStringLiteral("XDG_RUNTIME_DIR"), QDir(base).filePath(QStringLiteral("runtime")));
    env->insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env->insert(QLatin1String(kModeVar), QString::fromUtf8(c.toJson()));
    *workDir = QDir(base).filePath(QStringLiteral("work"));
    const QByteArray config =
        QJsonDocument(QJsonObject{{QStringLiteral("serverBaseUrl"), serverBaseUrl}}).toJson();
    return TestEnv::writeFile(QDir(*workDir).filePath(QStringLiteral("config.json")), config);
}

// In the test: one child client process, terminated (and reaped) when the object goes.
class Process
{
public:
    ~Process() { stop(); }

    bool start(const QString& serverBaseUrl, const Config& c)
    {
        const QString base = QDir(TestEnv::scratchDir()).filePath(QStringLiteral("child-") + c.deviceId);
        QProcessEnvironment env;
        if (!prepare(base, serverBaseUrl, c, &env, &workDir))
            return false;
        proc.setProcessEnvironment(env);
        proc.setWorkingDirectory(workDir);
        proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        proc.setStandardOutputFile(QProcess::nullDevice());
        proc.start(QCoreApplication::applicationFilePath(), {});
        return proc.waitForStarted(5000);
    }

    bool running() const { return proc.state() == QProcess::Running; }
    qint64 pid() const { return proc.processId(); }
    // SIGSTOP / SIGCONT: the client stops answering without going away.
    bool suspend() { return pid() > 0 && ::kill(pid_t(pid()), SIGSTOP) == 0; }
    bool resume() { return pid() > 0 && ::kill(pid_t(pid()), SIGCONT) == 0; }

    void stop()
    {
        if (proc.state() == QProcess::NotRunning)
            return;
        resume();
        proc.terminate();
        if (!proc.waitForFinished(5000)) {
            proc.kill();
            proc.waitForFinished(2000);
        }
    }

    QString workDir;

private:
    QProcess proc;
};

} // namespace ChildClient
