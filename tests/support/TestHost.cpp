/*
 * Runs the test host as a child process and talks to it in lines of JSON: commands go to its
 * standard input, replies and events come back on its standard output. Commands carry a number,
 * under which onStdout files the reply, while events go into a list in order of arrival. The
 * waiting methods look there and let pump run the event loop in between, so the object's thread
 * must not block elsewhere. An event's index stays valid until the next start clears the list, so
 * it can serve as the point to search from.
 */
#include "support/TestHost.h"

#include "support/TestEnv.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>
#include <QUuid>

#include <csignal>
#include <cstdio>

#include <sys/types.h>

namespace {

QByteArray compact(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

} // namespace

TestHost::TestHost(const QString& name, QObject* parent) : QObject(parent), m_name(name)
{
    // Keeps log text on standard error from mixing with the JSON lines.
    m_proc.setProcessChannelMode(QProcess::SeparateChannels);
    connect(&m_proc, &QProcess::readyReadStandardOutput, this, &TestHost::onStdout);
    connect(&m_proc, &QProcess::readyReadStandardError, this, [this] {
        const QByteArray chunk = m_proc.readAllStandardError();
        m_stderr += chunk;
        // Bounded: a chatty host must not grow the test's memory without end.
        if (m_stderr.size() > 1 << 20)
            m_stderr = m_stderr.right(1 << 19);
    });
}

TestHost::~TestHost()
{
    kill();
}

QString TestHost::executable()
{
    const QString env = qEnvironmentVariable("KESTRUNE_TESTHOST");
    if (!env.isEmpty())
        return env;
#ifdef KESTRUNE_TESTHOST_PATH
    return QStringLiteral(KESTRUNE_TESTHOST_PATH);
#else
    return QDir(QCoreApplication::applicationDirPath())
        .filePath(QStringLiteral("../../bin/kestrune-testhost"));
#endif
}

// True only once the host reports onlineStarted. After a timeout the process is left running, and
// a new start is refused until quit or kill has ended it.
bool TestHost::start(const Options& o, int timeoutMs)
{
    if (isRunning())
        return false;
    m_deviceId = o.loginData.value(QLatin1String("deviceId")).toString();
    m_profileDir = o.profileDir;
    if (m_profileDir.isEmpty()) {
        // The name gets a random ending even when m_name is set, so two hosts of the same name, or
        // two runs, do not share a profile by default.
        const QString tag = m_name.isEmpty() ? QUuid::createUuid().toString(QUuid::Id128).left(8) : m_name;
        m_profileDir = QDir(TestEnv::scratchDir())
                           .filePath(QStringLiteral("host-%1-%2")
                                         .arg(tag)
                                         .arg(QUuid::createUuid().toString(QUuid::Id128).left(6)));
    }
    QDir().mkpath(m_profileDir);

    const QString loginFile = QDir(m_profileDir).filePath(QStringLiteral("login.json"));
    if (!TestEnv::writeFile(loginFile, compact(o.loginData)))
        return false;

    QStringList args;
    args << QStringLiteral("--server") << o.serverBaseUrl << QStringLiteral("--login-data")
         << (QLatin1Char('@') + loginFile) << QStringLiteral("--profile") << m_profileDir;
    if (!o.lanIp.isEmpty())
        args << QStringLiteral("--lan-ip") << o.lanIp;
    if (!o.timing.isEmpty())
        args << QStringLiteral("--timing") << QString::fromUtf8(compact(o.timing));
    for (const QString& m : o.mute)
        args << QStringLiteral("--mute") << m;
    args << o.extraArgs;

    // Without this, the wait below, which scans from index 0, could match the onlineStarted of an
    // earlier run. m_nextId is not reset, so command numbers stay unique over restarts.
    m_events.clear();
    m_replies.clear();
    m_buf.clear();
    m_stderr.clear();
    m_proc.start(executable(), args);
    if (!m_proc.waitForStarted(5000))
        return false;
    // Waiting for fatal as well ends a failed start at once instead of at the timeout; the return
    // below tells the two apart.
    const int idx = waitFor(
        [](const QJsonObject& e) {
            const QString ev = e.value(QLatin1String("event")).toString();
            return ev == QLatin1String("onlineStarted") || ev == QLatin1String("fatal");
        },
        timeoutMs);
    return idx >= 0 &&
           m_events.at(idx).value(QLatin1String("event")).toString() == QLatin1String("onlineStarted");
}

bool TestHost::isRunning() const
{
    return m_proc.state() != QProcess::NotRunning;
}

qint64 TestHost::pid() const
{
    return m_proc.processId();
}

int TestHost::send(const QString& cmd, const QJsonObject& args)
{
    QJsonObject o = args;
    const int id = m_nextId++;
    // Inserted after copying args, so a cmd or id given there is overwritten.
    o.insert(QStringLiteral("cmd"), cmd);
    o.insert(QStringLiteral("id"), id);
    // The newline ends the command. Compact JSON has none inside, since line breaks in strings are
    // escaped.
    m_proc.write(compact(o) + '\n');
    return id;
}

// Takes the reply out of the map, or returns an empty object when time runs out or the host exits
// first. A reply that comes too late stays in the map until the next start.
QJsonObject TestHost::request(const QString& cmd, const QJsonObject& args, int timeoutMs)
{
    const int id = send(cmd, args);
    QDeadlineTimer deadline(timeoutMs);
    while (!m_replies.contains(id)) {
        if (deadline.hasExpired() || !isRunning())
            return {};
        pump(20);
    }
    return m_replies.take(id);
}

void TestHost::onStdout()
{
    m_buf += m_proc.readAllStandardOutput();
    int nl;
    // Output arrives in arbitrary pieces. Whole lines are taken off the front, and an unfinished
    // one waits in m_buf for the next call.
    while ((nl = m_buf.indexOf('\n')) >= 0) {
        const QByteArray line = m_buf.left(nl);
        m_buf.remove(0, nl + 1);
        const QJsonDocument doc = QJsonDocument::fromJson(line);
        if (!doc.isObject()) {
            std::fprintf(stderr, "[%s] not JSON: %s\n", qPrintable(m_name), line.constData());
            continue;
        }
        const QJsonObject obj = doc.object();
        // Replies stay out of m_events, so they never shift the indices that callers hold.
        if (obj.value(QLatin1String("event")).toString() == QLatin1String("reply")) {
            m_replies.insert(obj.value(QLatin1String("id")).toInt(), obj);
            continue;
        }
        if (qEnvironmentVariableIsSet("KESTRUNE_TESTHOST_ECHO"))
            std::fprintf(stderr, "[%s] %s\n", qPrintable(m_name), line.constData());
        m_events.append(obj);
    }
}

void TestHost::pump(int ms)
{
    // Sleeps in the event loop until the host writes or the time is up (processEvents with
    // a time limit would spin), serving everything else of this thread meanwhile.
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    // A queued quit is handled only after the signal's direct receivers have run, so onStdout has
    // parsed the output by the time the loop ends.
    connect(&m_proc, &QProcess::readyReadStandardOutput, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    connect(&m_proc, &QProcess::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    timer.start(ms);
    loop.exec();
}

int TestHost::find(const Predicate& pred, int from) const
{
    for (int i = std::max(0, from); i < m_events.size(); ++i) {
        if (pred(m_events.at(i)))
            return i;
    }
    return -1;
}

// Returns the index of the first match at or after from, or -1. The scan position is kept between
// pumps, so each event is tested once.
int TestHost::waitFor(const Predicate& pred, int timeoutMs, int from)
{
    QDeadlineTimer deadline(timeoutMs);
    int scanned = std::max(0, from);
    for (;;) {
        for (; scanned < m_events.size(); ++scanned) {
            if (pred(m_events.at(scanned)))
                return scanned;
        }
        // Checked after the scan, so an event that is already in the list is found even with a
        // timeout of 0.
        if (deadline.hasExpired())
            return -1;
        if (!isRunning()) {
            // Whatever it still wrote before it went away.
            onStdout();
            // The last output held nothing new, and no more can come. Otherwise the loop goes
            // round again to test the late events.
            if (scanned >= m_events.size())
                return -1;
            continue;
        }
        pump(20);
    }
}

// An empty pred accepts the first event of that name.
int TestHost::waitForEvent(const QString& event, const Predicate& pred, int timeoutMs, int from)
{
    return waitFor(
        [&](const QJsonObject& e) {
            return e.value(QLatin1String("event")).toString() == event && (!pred || pred(e));
        },
        timeoutMs, from);
}

QStringList TestHost::statusLines(int from) const
{
    QStringList out;
    for (int i = std::max(0, from); i < m_events.size(); ++i) {
        const QJsonObject& e = m_events.at(i);
        if (e.value(QLatin1String("event")).toString() == QLatin1String("status"))
            out << e.value(QLatin1String("text")).toString();
    }
    return out;
}

int TestHost::waitForStatus(const QString& contains, int timeoutMs, int from)
{
    return waitForEvent(
        QStringLiteral("status"),
        [&](const QJsonObject& e) { return e.value(QLatin1String("text")).toString().contains(contains); },
        timeoutMs, from);
}

bool TestHost::suspend()
{
    if (!isRunning())
        return false;
    // SIGSTOP cannot be caught or ignored. The stopped process still exists, so isRunning stays
    // true and waits run to their timeout.
    m_suspended = ::kill(pid_t(m_proc.processId()), SIGSTOP) == 0;
    return m_suspended;
}

bool TestHost::resume()
{
    if (!isRunning())
        return false;
    m_suspended = false;
    return ::kill(pid_t(m_proc.processId()), SIGCONT) == 0;
}

// True when the host was not running or ended normally with code 0; a host that had to be killed
// gives false.
bool TestHost::quit(int timeoutMs)
{
    if (!isRunning())
        return true;
    // A stopped host could not read the command and would only run into the timeout.
    if (m_suspended)
        resume();
    send(QStringLiteral("quit"));
    QDeadlineTimer deadline(timeoutMs);
    while (isRunning() && !deadline.hasExpired())
        pump(20);
    if (isRunning()) {
        kill();
        return false;
    }
    return m_proc.exitStatus() == QProcess::NormalExit && m_proc.exitCode() == 0;
}

void TestHost::kill()
{
    if (m_proc.state() == QProcess::NotRunning)
        return;
    if (m_suspended)
        ::kill(pid_t(m_proc.processId()), SIGCONT);
    m_suspended = false;
    m_proc.kill();
    // Waits for the end so that isRunning turns false and a start right after is not refused.
    m_proc.waitForFinished(5000);
}
