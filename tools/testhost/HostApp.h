#pragma once

// The headless test host: one P2pEngine in this process, driven by JSON lines on stdin,
// reporting every engine signal as a JSON line on stdout. See README.md for the protocol.

#include <QHash>
#include <QJsonObject>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>

class ApiClient;
class P2pEngine;
class QSocketNotifier;

class HostApp;

// What a command handler gets: the host, and the command object as read ("cmd", "id" and
// its own members). A handler returns the members of its reply; the host adds "event":
// "reply", "id" and, unless the handler set it, "ok": true. A handler that answers later
// returns {"deferred": true} and calls HostApp::reply itself.
using HostCommand = std::function<QJsonObject(HostApp& host, const QJsonObject& cmd)>;

// Registers a command by name at start-up (one static object per command file), so that
// later command sets live in files of their own.
struct HostCommandRegistrar
{
    HostCommandRegistrar(const char* name, HostCommand handler);
};

class HostApp : public QObject
{
    Q_OBJECT
public:
    struct Options
    {
        QString serverBaseUrl;
        QJsonObject loginData;
        QString loginUser;
        QString loginPassword;
        QString deviceName = QStringLiteral("kestrune-testhost");
        QString lanIp;
        QJsonObject timing;
        QSet<QString> mute;
    };

    explicit HostApp(const Options& options, QObject* parent = nullptr);
    ~HostApp() override;

    // Logs in when asked to, creates the engine and starts it online. False (with a
    // "fatal" line written) when it cannot.
    bool start();

    P2pEngine* engine() const { return m_engine.get(); }
    ApiClient* api() const { return m_api.get(); }
    const QJsonObject& loginData() const { return m_loginData; }

    // One line on stdout: the object plus "tUs", the monotonic clock in microseconds at the
    // moment of writing (CLOCK_MONOTONIC is shared by every process of the machine, so two
    // hosts' stamps compare). Safe from any thread; lines never interleave.
    void writeLine(QJsonObject line);
    // An event line {"event": name, ...}, unless muted.
    void writeEvent(const QString& name, QJsonObject members = {});
    void reply(int id, QJsonObject members);
    void setMuted(const QString& event, bool muted);

    // Ends the engine's thread and the process's event loop.
    void quit(int exitCode = 0);

    static qint64 monotonicUs();

private:
    void connectEngineSignals();
    void onStdinReady();
    void handleLine(const QByteArray& line);

    Options m_options;
    QJsonObject m_loginData;
    std::unique_ptr<ApiClient> m_api;
    std::unique_ptr<P2pEngine> m_engine;
    std::unique_ptr<QSocketNotifier> m_stdin;
    QByteArray m_stdinBuf;
    QMutex m_outMutex;
    QSet<QString> m_mute; // guarded by m_outMutex
    bool m_quitting = false;
};
