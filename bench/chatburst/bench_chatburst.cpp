// A friend's flood as the chat panel meets it: texts posted to the panel from another thread
// on a fixed schedule, as the engine's queued chatMessage signal delivers them, into the main
// window (offscreen) with that friend's conversation open or another one open (closed).
//
//   bench_chatburst [--seconds S]
//
// Cases: 5,000 texts in S seconds (default 10), and 40 texts of 1 MiB (UTF-8) in S seconds.
// Each case and state runs in a child process of its own, so peaks do not mix. Per line: the
// time from the last arrival until the history holds every message (nothing held in memory
// any more; the file is opened afterwards and checked), the peak RSS growth over the RSS
// before the flood (VmHWM, VmRSS from /proc/self/status) and the GUI thread's CPU time
// (CLOCK_THREAD_CPUTIME_ID). The last line is the ratio of the open conversation's peak RSS
// growth to the closed one's, each the larger of its two cases. Goal: stored within 1,000 ms of
// the last arrival on every line, ratio at most 2.
//
// Runs in a private temporary HOME and XDG folders, so no real history or key is touched.

#include "ui/chat/ChatPanel.h"
#include "ui/kit/Theme.h"
#include "ui/main/MainWindow.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

namespace {

constexpr qint64 kOwner = 1001;
constexpr qint64 kFriend = 1002;
constexpr qint64 kOther = 1003;

// "VmRSS" or "VmHWM" in KiB.
qint64 statusKiB(const char* field)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field)) + 1).trimmed().split(' ').value(0).toLongLong();
    }
    return 0;
}

double threadCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

QString messageText(int i, int bytes)
{
    QString t = QStringLiteral("第 %1 条：").arg(i);
    if (bytes <= 0)
        return t + QStringLiteral("周末一起去爬山吗？我把上次的照片发给你。");
    const QString fill = QStringLiteral("长消息内容用来测试很大的文本。");
    const qsizetype fillBytes = fill.toUtf8().size();
    qsizetype have = t.toUtf8().size();
    for (; have + fillBytes <= bytes; have += fillBytes)
        t += fill;
    t += QString(bytes - have, QLatin1Char('x'));
    return t;
}

int runChild(int count, int bytes, bool open, int seconds)
{
    QTemporaryDir home;
    if (!home.isValid())
        return 1;
    for (const char* var : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"})
        qputenv(var, QFile::encodeName(home.path() + QLatin1Char('/') + QLatin1String(var)));
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int argc = 1;
    char name[] = "bench_chatburst";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    app.setOrganizationName(QStringLiteral("KestruneBench"));
    app.setApplicationName(QStringLiteral("chatburst"));
    Theme::apply(app, QStringLiteral("dark"));

    std::vector<QString> texts;
    texts.reserve(size_t(count));
    for (int i = 0; i < count; ++i)
        texts.push_back(messageText(i, bytes));

    int shown = 0;
    {
        MainWindow w(nullptr, nullptr);
        ChatPanel* panel = w.chatView();
        panel->setOwnerUserId(kOwner);
        panel->setFriendContext(open ? kFriend : kOther,
                                QStringLiteral("爱丽丝·来自遥远北方城市的长名字好友"));
        w.findChild<QTabWidget*>(QStringLiteral("MainTabs"))->setCurrentIndex(1);
        w.show();
        QElapsedTimer settle;
        settle.start();
        while (settle.elapsed() < 300)
            app.processEvents(QEventLoop::AllEvents, 50);

        int arrived = 0;
        QObject::connect(panel, &ChatPanel::incomingMessage, panel, [&arrived] { ++arrived; });
        const qint64 rssBefore = statusKiB("VmRSS:");
        const double cpuBefore = threadCpuMs();
        std::atomic<qint64> lastPostNs{0};
        QElapsedTimer clock;
        clock.start();

        std::thread feeder([&] {
            const auto start = std::chrono::steady_clock::now();
            const double stepNs = double(seconds) * 1e9 / double(count);
            for (int i = 0; i < count; ++i) {
                std::this_thread::sleep_until(start + std::chrono::nanoseconds(qint64(stepNs * i)));
                const QJsonObject msg{{QStringLiteral("kind"), QStringLiteral("text")},
                                      {QStringLiteral("text"), texts[size_t(i)]},
                                      {QStringLiteral("peerUserId"), kFriend},
                                      {QStringLiteral("fromDeviceId"), QStringLiteral("dev-alice-0002")},
                                      {QStringLiteral("at"), double(QDateTime::currentMSecsSinceEpoch())}};
                QMetaObject::invokeMethod(
                    panel, [panel, msg] { panel->onChatMessage(msg, false); }, Qt::QueuedConnection);
                lastPostNs = clock.nsecsElapsed();
            }
        });

        // Stored: every message has come through the panel and the store holds nothing back.
        qint64 storedNs = -1;
        QTimer poll;
        poll.setInterval(2);
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (arrived == count && !panel->historyStore().hasHeld()) {
                storedNs = clock.nsecsElapsed();
                app.quit();
            }
        });
        poll.start();
        QTimer::singleShot((seconds + 600) * 1000, &app, &QCoreApplication::quit);
        app.exec();
        feeder.join();
        const double cpuMs = threadCpuMs() - cpuBefore;
        const qint64 peakGrowthKiB = statusKiB("VmHWM:") - rssBefore;
        shown = int(panel->messageRows().size());

        // Checked after the figures: opening the file costs memory of its own.
        LocalChatStore check(kOwner);
        const QJsonArray stored = check.loadMessages(kFriend);
        const qsizetype want = std::min<qsizetype>(count, LocalChatStore::kMaxMessages);
        if (storedNs < 0 || stored.size() != want ||
            stored.last().toObject().value(QStringLiteral("text")).toString() != texts.back()) {
            std::printf("FAILED: %s, %d texts: the history holds %d records\n", open ? "open" : "closed",
                        count, int(stored.size()));
            return 1;
        }
        std::printf(
            "%d texts of %s, conversation %s: stored %lld ms after the last arrival, peak RSS +%.1f MiB, "
            "GUI thread CPU %.0f ms, %d rows shown\n",
            count, bytes > 0 ? "1 MiB" : "one line", open ? "open" : "closed",
            static_cast<long long>((storedNs - lastPostNs.load()) / 1000000), double(peakGrowthKiB) / 1024.0,
            cpuMs, shown);
        std::fflush(stdout);
    }
    return 0;
}

double growthOf(const QByteArray& line)
{
    const int at = line.indexOf("peak RSS +");
    return at < 0 ? 0 : line.mid(at + 10).split(' ').value(0).toDouble();
}

} // namespace

int main(int argc, char** argv)
{
    int seconds = 10;
    for (int i = 1; i + 1 < argc; ++i) {
        if (qstrcmp(argv[i], "--seconds") == 0)
            seconds = std::max(1, atoi(argv[i + 1]));
    }
    for (int i = 1; i + 3 < argc; ++i) {
        if (qstrcmp(argv[i], "--child") == 0)
            return runChild(atoi(argv[i + 1]), atoi(argv[i + 2]), qstrcmp(argv[i + 3], "open") == 0, seconds);
    }

    QCoreApplication app(argc, argv);
    struct Case
    {
        int count;
        int bytes;
    };
    double largest[2] = {0, 0}; // [closed, open]: the larger growth of the two cases
    for (const Case c : {Case{5000, 0}, Case{40, 1 << 20}}) {
        for (int open = 1; open >= 0; --open) {
            QProcess child;
            child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            child.start(QCoreApplication::applicationFilePath(),
                        {QStringLiteral("--seconds"), QString::number(seconds), QStringLiteral("--child"),
                         QString::number(c.count), QString::number(c.bytes),
                         open ? QStringLiteral("open") : QStringLiteral("closed")});
            if (!child.waitForFinished(-1) || child.exitCode() != 0) {
                std::printf("%s", child.readAllStandardOutput().constData());
                std::printf("child failed\n");
                return 1;
            }
            const QByteArray out = child.readAllStandardOutput();
            std::printf("%s", out.constData());
            std::fflush(stdout);
            largest[open] = std::max(largest[open], growthOf(out));
        }
    }
    std::printf("ratio %.2f\n", largest[0] > 0 ? largest[1] / largest[0] : 0.0);
    return 0;
}
