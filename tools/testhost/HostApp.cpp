/*
 * Turns newline-separated JSON commands from stdin into engine calls, and writes replies and
 * engine signals to stdout as JSON lines. start() settles the device's identity by a login or from
 * given data, then creates the engine, hooks up its signals and only then goes online. After that,
 * input runs from the socket notifier through onStdinReady() and handleLine() to a handler found
 * in a process-wide table, and its result leaves through reply(). Signals are written on whichever
 * thread emits them, so m_outMutex guards both stdout and the muted names. A quit request and the
 * end of input share one deferred shutdown.
 */
#include "HostApp.h"

#include "HostTiming.h"

#include "api/ApiClient.h"
#include "p2p/P2pEngine.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutexLocker>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include <unistd.h>

namespace {

// The table is a function-local static because registrars are static objects in several source
// files, whose order of construction is not fixed. The first registrar to run creates it.
QHash<QString, HostCommand>& registry()
{
    static QHash<QString, HostCommand> commands;
    return commands;
}

} // namespace

// A name registered twice keeps the handler inserted last, since insert() replaces the value.
HostCommandRegistrar::HostCommandRegistrar(const char* name, HostCommand handler)
{
    registry().insert(QString::fromLatin1(name), std::move(handler));
}

HostApp::HostApp(const Options& options, QObject* parent)
    : QObject(parent), m_options(options), m_loginData(options.loginData), m_mute(options.mute)
{
}

HostApp::~HostApp()
{
    // There is no engine when start() failed or was never called. After quit() the engine gets
    // this call a second time.
    if (m_engine)
        m_engine->shutdownNetworkThread();
    // The engine was built on a raw pointer to the API client, so it must be gone before the
    // client is destroyed.
    m_engine.reset();
    m_api.reset();
}

qint64 HostApp::monotonicUs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Seconds are widened to 64 bits before the multiplication. For example 12 s and 345678901 ns
    // give 12000000 + 345678 = 12345678; the nanoseconds below one microsecond are cut off.
    return qint64(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void HostApp::writeLine(QJsonObject line)
{
    line.insert(QStringLiteral("tUs"), monotonicUs());
    // Compact JSON contains no raw line break (those inside strings are escaped), so the added
    // '\n' is the only one and marks the end of the line. Serialising before taking the mutex
    // keeps the locked part down to the write itself.
    const QByteArray bytes = QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n';
    QMutexLocker lock(&m_outMutex);
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    // stdout is fully buffered when it is a pipe; without the flush the driver could wait for a
    // line that is still in this process.
    std::fflush(stdout);
}

void HostApp::writeEvent(const QString& name, QJsonObject members)
{
    {
        // The lock covers the lookup only. writeLine() takes the same non-recursive mutex, so
        // still holding it there would deadlock.
        QMutexLocker lock(&m_outMutex);
        if (m_mute.contains(name))
            return;
    }
    members.insert(QStringLiteral("event"), name);
    writeLine(std::move(members));
}

void HostApp::reply(int id, QJsonObject members)
{
    // Replies go straight to writeLine(), so muting the name "reply" has no effect on them.
    members.insert(QStringLiteral("event"), QStringLiteral("reply"));
    members.insert(QStringLiteral("id"), id);
    if (!members.contains(QLatin1String("ok")))
        members.insert(QStringLiteral("ok"), true);
    writeLine(std::move(members));
}

void HostApp::setMuted(const QString& event, bool muted)
{
    // The set is also read by writeEvent() on the engine's emitting threads, so changes need the
    // mutex too.
    QMutexLocker lock(&m_outMutex);
    if (muted)
        m_mute.insert(event);
    else
        m_mute.remove(event);
}

// Every check that can return false comes before the engine is created, so after a failure
// engine() is still null. The "hello" line is written before the engine exists and therefore
// precedes any engine event.
bool HostApp::start()
{
    m_api = std::make_unique<ApiClient>();
    m_api->setBaseUrl(m_options.serverBaseUrl);

    if (!m_options.loginUser.isEmpty()) {
        // The wanted id has to be read now, because the login callback replaces m_loginData with
        // the server's answer.
        const QString wantedId = m_loginData.value(QLatin1String("deviceId")).toString();
        if (!wantedId.isEmpty())
            m_api->setDeviceId(wantedId);
        // A local event loop makes the asynchronous login look synchronous. The callback captures
        // these locals by reference, which holds because start() waits here until it has run.
        QEventLoop loop;
        bool done = false;
        bool ok = false;
        QString error;
        m_api->login(m_options.loginUser, m_options.loginPassword, m_options.deviceName,
                     [&](bool success, const QJsonObject& data, const QString& err) {
                         done = true;
                         ok = success;
                         error = err;
                         m_loginData = data;
                         loop.quit();
                     });
        // If the callback already ran inside login(), its quit() came before the loop was running
        // and had no effect; exec() would then never return.
        if (!done)
            loop.exec();
        if (!ok) {
            writeEvent(QStringLiteral("fatal"),
                       {{QStringLiteral("error"), QString(QStringLiteral("login failed: ") + error)}});
            return false;
        }
    } else {
        // "token" wins over "accessToken" when both are present.
        QString token = m_loginData.value(QLatin1String("token")).toString();
        if (token.isEmpty())
            token = m_loginData.value(QLatin1String("accessToken")).toString();
        m_api->setToken(token);
        m_api->setDeviceId(m_loginData.value(QLatin1String("deviceId")).toString());
    }
    if (m_api->deviceId().isEmpty()) {
        writeEvent(QStringLiteral("fatal"),
                   {{QStringLiteral("error"), QStringLiteral("no deviceId in the login data")}});
        return false;
    }

    // Starts from the default timings and overlays the given ones. A name that is not recognised
    // stops the start, so a misspelt option cannot silently run with defaults.
    P2pEngine::Timing timing;
    const QStringList unknown = HostTiming::apply(m_options.timing, timing);
    if (!unknown.isEmpty()) {
        writeEvent(QStringLiteral("fatal"),
                   {{QStringLiteral("error"),
                     QString(QStringLiteral("unknown timing: ") + unknown.join(QLatin1Char(',')))}});
        return false;
    }

    writeEvent(QStringLiteral("hello"), {{QStringLiteral("pid"), qint64(QCoreApplication::applicationPid())},
                                         {QStringLiteral("deviceId"), m_api->deviceId()}});

    // Signals are connected before startOnline(), otherwise the first events could be missed.
    m_engine = std::make_unique<P2pEngine>(m_api.get());
    connectEngineSignals();
    if (!m_options.lanIp.isEmpty())
        m_engine->setLanAddressOverride(m_options.lanIp);
    m_engine->setTiming(timing);

    // Created after the engine because the command handlers use engine() without a null check.
    m_stdin = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
    connect(m_stdin.get(), &QSocketNotifier::activated, this, [this] { onStdinReady(); });

    m_engine->startOnline(m_loginData);
    return true;
}

// The slots may run outside the host's thread, so they touch nothing of HostApp except
// writeEvent() and the mute set under its mutex. Keep new ones to the same rule.
void HostApp::connectEngineSignals()
{
    P2pEngine* e = m_engine.get();
    // Direct: each line is written on the thread that emits, in emission order, stamped at
    // the moment of the signal rather than after a hop to this thread.
    const auto direct = Qt::DirectConnection;
    connect(
        e, &P2pEngine::status, this,
        [this](const QString& text) {
            writeEvent(QStringLiteral("status"), {{QStringLiteral("text"), text}});
        },
        direct);
    connect(
        e, &P2pEngine::localPresenceChanged, this,
        [this](bool online) {
            writeEvent(QStringLiteral("localPresenceChanged"), {{QStringLiteral("online"), online}});
        },
        direct);
    connect(
        e, &P2pEngine::onlineStarted, this, [this] { writeEvent(QStringLiteral("onlineStarted")); }, direct);
    connect(
        e, &P2pEngine::sessionStateChanged, this,
        [this](bool ready, const QString& peer) {
            writeEvent(QStringLiteral("sessionStateChanged"),
                       {{QStringLiteral("ready"), ready}, {QStringLiteral("peerDeviceId"), peer}});
        },
        direct);
    connect(
        e, &P2pEngine::shareListReady, this,
        [this](const QString& path, const QJsonArray& entries, const QString& error) {
            writeEvent(QStringLiteral("shareListReady"), {{QStringLiteral("path"), path},
                                                          {QStringLiteral("entries"), entries},
                                                          {QStringLiteral("error"), error}});
        },
        direct);
    connect(
        e, &P2pEngine::downloadProgress, this,
        [this](const QString& relPath, qint64 received, qint64 total) {
            // One per chunk written: muted, it must cost next to nothing (benchmarks).
            {
                // This early test saves building the JSON object for a muted event; writeEvent()
                // repeats it for the others. The inner scope releases the mutex before that second
                // lock.
                QMutexLocker lock(&m_outMutex);
                if (m_mute.contains(QStringLiteral("downloadProgress")))
                    return;
            }
            writeEvent(QStringLiteral("downloadProgress"), {{QStringLiteral("relPath"), relPath},
                                                            {QStringLiteral("received"), received},
                                                            {QStringLiteral("total"), total}});
        },
        direct);
    connect(
        e, &P2pEngine::downloadFinished, this,
        [this](const QString& relPath, const QString& localPath, bool openAfter) {
            writeEvent(QStringLiteral("downloadFinished"), {{QStringLiteral("relPath"), relPath},
                                                            {QStringLiteral("localPath"), localPath},
                                                            {QStringLiteral("openAfter"), openAfter}});
        },
        direct);
    connect(
        e, &P2pEngine::downloadFailed, this,
        [this](const QString& relPath, const QString& error) {
            writeEvent(QStringLiteral("downloadFailed"),
                       {{QStringLiteral("relPath"), relPath}, {QStringLiteral("error"), error}});
        },
        direct);
    connect(
        e, &P2pEngine::downloadCancelled, this,
        [this](const QString& relPath) {
            writeEvent(QStringLiteral("downloadCancelled"), {{QStringLiteral("relPath"), relPath}});
        },
        direct);
    connect(
        e, &P2pEngine::downloadPaused, this,
        [this](const QString& relPath, qint64 received, qint64 total) {
            writeEvent(QStringLiteral("downloadPaused"), {{QStringLiteral("relPath"), relPath},
                                                          {QStringLiteral("received"), received},
                                                          {QStringLiteral("total"), total}});
        },
        direct);
    connect(
        e, &P2pEngine::chatMessage, this,
        [this](const QJsonObject& msg) {
            writeEvent(QStringLiteral("chatMessage"), {{QStringLiteral("msg"), msg}});
        },
        direct);
    connect(
        e, &P2pEngine::chatSettled, this,
        [this](const QString& cid, bool ok) {
            writeEvent(QStringLiteral("chatSettled"),
                       {{QStringLiteral("cid"), cid}, {QStringLiteral("ok"), ok}});
        },
        direct);
}

// Reads once per activation, since a second read could block when no more input is waiting. A read
// need not end at a line break: `{"cmd":"pi` followed by `ng"}` and a newline is kept in
// m_stdinBuf and handled as one command when the newline arrives.
void HostApp::onStdinReady()
{
    char buf[65536];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    // Zero means end of input, and a negative count here is a lasting error. At end of input the
    // descriptor stays readable, so an enabled notifier would keep firing. An unfinished last line
    // is dropped.
    if (n <= 0) {
        // The driver went away: nobody reads our lines any more.
        m_stdin->setEnabled(false);
        quit(0);
        return;
    }
    m_stdinBuf.append(buf, int(n));
    int nl;
    // m_quitting is tested before each line, so commands that follow "quit" in the same buffer are
    // not run.
    while (!m_quitting && (nl = m_stdinBuf.indexOf('\n')) >= 0) {
        const QByteArray line = m_stdinBuf.left(nl).trimmed();
        // The line leaves the buffer before it is handled, so a handler that re-enters the event
        // loop cannot cause it to run twice.
        m_stdinBuf.remove(0, nl + 1);
        if (!line.isEmpty())
            handleLine(line);
    }
}

void HostApp::handleLine(const QByteArray& line)
{
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(line, &err);
    // Also catches a parse error, which yields a null document, and valid JSON of another kind
    // such as an array. No id can be read then, so the answer is an "error" event rather than a
    // reply, quoting at most 200 bytes of the input.
    if (!doc.isObject()) {
        writeEvent(QStringLiteral("error"), {{QStringLiteral("error"), QStringLiteral("not a JSON object")},
                                             {QStringLiteral("line"), QString::fromUtf8(line.left(200))}});
        return;
    }
    const QJsonObject cmd = doc.object();
    const QString name = cmd.value(QLatin1String("cmd")).toString();
    // A missing or non-numeric id becomes 0, and the reply carries that 0.
    const int id = cmd.value(QLatin1String("id")).toInt(0);
    const auto it = registry().constFind(name);
    if (it == registry().constEnd()) {
        reply(id, {{QStringLiteral("ok"), false},
                   {QStringLiteral("error"), QString(QStringLiteral("unknown command: ") + name)}});
        return;
    }
    QJsonObject out;
    // An exception must not travel up through Qt's event loop, so it is turned into a failed reply
    // for this one command.
    try {
        out = (*it)(*this, cmd);
    } catch (const std::exception& e) {
        out = {{QStringLiteral("ok"), false}, {QStringLiteral("error"), QString::fromUtf8(e.what())}};
    }
    // Such a handler sends its own reply later with the same id; replying here too would answer
    // the command twice.
    if (out.value(QLatin1String("deferred")).toBool())
        return;
    reply(id, out);
}

// Only the first call counts, so its exit code is the one used.
void HostApp::quit(int exitCode)
{
    if (m_quitting)
        return;
    m_quitting = true;
    // On the next turn, so the reply to "quit" is written first.
    QTimer::singleShot(0, this, [this, exitCode] {
        if (m_engine)
            m_engine->shutdownNetworkThread();
        QCoreApplication::exit(exitCode);
    });
}
