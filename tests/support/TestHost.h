#pragma once

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>

// Drives one kestrune-testhost process (tools/testhost/README.md): a real engine in its own
// process with its own profile folder, spoken to by JSON lines. Events and replies are
// collected as they arrive while the caller's event loop runs (every wait spins it, so an
// in-process fake server keeps serving meanwhile).
//
// The process is killed and reaped when the object goes away.
class TestHost : public QObject
{
    Q_OBJECT
public:
    struct Options
    {
        QString serverBaseUrl;
        // The login reply: token, deviceId, userId, mainUdp, assistNodes.
        QJsonObject loginData;
        // Engine timings to override ({"heartbeatMs": 500, ...}); empty: the product's.
        QJsonObject timing;
        // Advertised LAN address; loopback by default so nothing leaves the machine.
        QString lanIp = QStringLiteral("127.0.0.1");
        // A fresh folder under the test's scratch folder when empty.
        QString profileDir;
        QStringList extraArgs;
        // Host lines to leave out from the start ("status", "chatMessage", ...).
        QStringList mute;
    };

    using Predicate = std::function<bool(const QJsonObject&)>;

    explicit TestHost(const QString& name = QString(), QObject* parent = nullptr);
    ~TestHost() override;

    // The executable: $KESTRUNE_TESTHOST, else the one this build made.
    static QString executable();

    // Starts the host and waits until it reported onlineStarted (or failed).
    bool start(const Options& options, int timeoutMs = 10000);
    bool isRunning() const;
    QString name() const { return m_name; }
    QString deviceId() const { return m_deviceId; }
    QString profileDir() const { return m_profileDir; }
    qint64 pid() const;

    // Sends {"cmd": cmd, "id": n, ...args}; returns n.
    int send(const QString& cmd, const QJsonObject& args = {});
    // Sends and waits for the reply with its id; an empty object on timeout.
    QJsonObject request(const QString& cmd, const QJsonObject& args = {}, int timeoutMs = 5000);

    // Every event line so far (replies excluded), in arrival order.
    const QList<QJsonObject>& events() const { return m_events; }
    // The number of events so far: a mark to wait from.
    int mark() const { return int(m_events.size()); }
    // Waits for an event at index >= from matching the predicate; its index, or -1.
    int waitFor(const Predicate& pred, int timeoutMs = 5000, int from = 0);
    // Same, by event name plus an optional predicate.
    int waitForEvent(const QString& event, const Predicate& pred = {}, int timeoutMs = 5000, int from = 0);
    // The first event at index >= from matching, or -1; does not wait.
    int find(const Predicate& pred, int from = 0) const;
    // Status lines (the "text" of "status" events) seen so far.
    QStringList statusLines(int from = 0) const;
    // Waits for a status line containing the text; its index, or -1.
    int waitForStatus(const QString& contains, int timeoutMs = 5000, int from = 0);

    // SIGSTOP / SIGCONT: the process stops answering without going away.
    bool suspend();
    bool resume();
    // Asks the host to quit and waits; kills it when it does not.
    bool quit(int timeoutMs = 5000);
    void kill();

    // What the host wrote to stderr (kept for failure messages).
    QString stderrText() const { return QString::fromUtf8(m_stderr); }

private:
    void onStdout();
    void pump(int ms);

    QString m_name;
    QString m_deviceId;
    QString m_profileDir;
    QProcess m_proc;
    QByteArray m_buf;
    QByteArray m_stderr;
    QList<QJsonObject> m_events;
    QHash<int, QJsonObject> m_replies;
    int m_nextId = 1;
    bool m_suspended = false;
};
