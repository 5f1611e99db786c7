// Download throughput between two kestrune-testhost processes over a direct loopback
// session, against the ceiling of raw 8 KiB datagrams between two Qt event loops, and a
// relayed download through the in-process fake server.
//
//   bench_transfer [--mib N] [--relay-mib N] [--runs N]
//
// Prints MB/s (10^6 bytes), CPU seconds of each host during the transfer, the growth of
// each host's peak RSS over the transfer (the kernel's peak is reset just before it), and
// checks the downloaded file byte for byte (SHA-256). The ceiling and the direct download
// are measured in pairs, --runs times (default 5), each download right after its ceiling,
// so both see the same load on a shared machine; the ratio reported is the median of the
// pairs' ratios. Unless --no-pin is given, both are pinned to the same three CPUs, the
// least busy ones at the start: the sending thread (the serving host) on the first, the
// receiving thread (the downloading host's network thread) on the second, the download's
// file worker on the third.

#include "UdpCeiling.h"

#include "p2p/HostPair.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

#include <sched.h>
#include <unistd.h>

namespace {

int argValue(const QStringList& args, const QString& name, int fallback)
{
    const int i = int(args.indexOf(name));
    return (i >= 0 && i + 1 < args.size()) ? args.at(i + 1).toInt() : fallback;
}

// Random bytes written in 1 MiB blocks; the SHA-256 of what was written.
QByteArray writeRandomFile(const QString& path, qint64 bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return {};
    QCryptographicHash h(QCryptographicHash::Sha256);
    QRandomGenerator g(0x5eed);
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (qint64 left = bytes; left > 0;) {
        g.fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
        const qint64 n = std::min<qint64>(left, block.size());
        f.write(block.constData(), n);
        h.addData(QByteArrayView(block.constData(), n));
        left -= n;
    }
    return h.result().toHex();
}

QByteArray fileSha(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash h(QCryptographicHash::Sha256);
    h.addData(&f);
    return h.result().toHex();
}

double cpuSeconds(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = f.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    // Fields after the command: state is index 0, utime index 11, stime index 12.
    if (fields.size() < 13)
        return -1;
    return double(fields.at(11).toLongLong() + fields.at(12).toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

qint64 statusKiB(qint64 pid, const char* key)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(int(qstrlen(key))).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

void resetPeakRss(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/clear_refs").arg(pid));
    if (f.open(QIODevice::WriteOnly))
        f.write("5");
}

// The n CPUs that were least busy over a short sample.
QList<int> quietCpus(int n)
{
    const auto sample = [] {
        QHash<int, QPair<qint64, qint64>> busyTotal;
        QFile f(QStringLiteral("/proc/stat"));
        if (!f.open(QIODevice::ReadOnly))
            return busyTotal;
        for (const QByteArray& line : f.readAll().split('\n')) {
            if (!line.startsWith("cpu") || line.startsWith("cpu "))
                continue;
            const QList<QByteArray> v = line.simplified().split(' ');
            qint64 total = 0;
            for (int i = 1; i < v.size(); ++i)
                total += v.at(i).toLongLong();
            const qint64 idle = v.size() > 5 ? v.at(4).toLongLong() + v.at(5).toLongLong() : 0;
            busyTotal.insert(v.at(0).mid(3).toInt(), {total - idle, total});
        }
        return busyTotal;
    };
    const auto a = sample();
    QThread::msleep(300);
    const auto b = sample();
    QList<QPair<double, int>> load;
    for (auto it = b.cbegin(); it != b.cend(); ++it) {
        const auto before = a.value(it.key());
        const qint64 total = it.value().second - before.second;
        load.append({total > 0 ? double(it.value().first - before.first) / double(total) : 1.0, it.key()});
    }
    std::sort(load.begin(), load.end());
    QList<int> out;
    for (int i = 0; i < n && i < load.size(); ++i)
        out << load.at(i).second;
    return out;
}

// Pins every thread of the process with the given name prefix to one CPU; "" pins all.
void pinThreads(qint64 pid, const QString& name, int cpu)
{
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(tid + QStringLiteral("/comm")));
        if (!comm.open(QIODevice::ReadOnly))
            continue;
        if (!name.isEmpty() && !QString::fromUtf8(comm.readAll()).trimmed().startsWith(name))
            continue;
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        sched_setaffinity(pid_t(tid.toInt()), sizeof set, &set);
    }
}

struct Run
{
    bool ok = false;
    double seconds = 0;
    double cpuServer = 0, cpuClient = 0;
    qint64 rssGrowthServerKiB = 0, rssGrowthClientKiB = 0;
    bool exact = false;
    QString error;
};

Run download(bool relay, const QString& dir, const QString& fileName, const QByteArray& expectedSha,
             const QList<int>& cpus = {})
{
    Run run;
    HostPair pair;
    if (!pair.setUp()) {
        run.error = QStringLiteral("fake server did not start");
        return run;
    }
    if (relay) {
        fake::HoleRelay::Policy p;
        p.mode = QStringLiteral("RELAY");
        pair.relay->setPolicy(p);
    }
    const QStringList mute{QStringLiteral("status"), QStringLiteral("downloadProgress")};
    TestHost* a = pair.addHost(QStringLiteral("A"), 11, HostPair::quickTiming(), mute);
    TestHost* b = pair.addHost(QStringLiteral("B"), 22, HostPair::quickTiming(), mute);
    if (!a || !b) {
        run.error = QStringLiteral("hosts did not start");
        return run;
    }
    a->request(QStringLiteral("setShares"),
               {{QStringLiteral("shares"), QJsonArray{QJsonObject{{"path", dir}}}}});
    if (!HostPair::connect(b, a)) {
        run.error = QStringLiteral("no session");
        return run;
    }
    const bool isRelay = b->request(QStringLiteral("state"), {{QStringLiteral("deviceId"), a->deviceId()}})
                             .value("isRelayTo")
                             .toBool();
    if (isRelay != relay) {
        run.error = QStringLiteral("session is not of the kind asked for");
        return run;
    }

    if (cpus.size() >= 3) {
        pinThreads(a->pid(), QString(), cpus.at(0));
        pinThreads(b->pid(), QString(), cpus.at(1));
        pinThreads(b->pid(), QStringLiteral("P2pFile"), cpus.at(2));
    }
    const qint64 rssA = statusKiB(a->pid(), "VmRSS:");
    const qint64 rssB = statusKiB(b->pid(), "VmRSS:");
    resetPeakRss(a->pid());
    resetPeakRss(b->pid());
    const double cpuA = cpuSeconds(a->pid());
    const double cpuB = cpuSeconds(b->pid());
    const QString rel = QStringLiteral("share0/") + fileName;
    const int mark = b->mark();
    const QJsonObject reply =
        b->request(QStringLiteral("downloadFrom"),
                   {{QStringLiteral("deviceId"), a->deviceId()}, {QStringLiteral("relPath"), rel}});
    const int at = b->waitFor(
        [&](const QJsonObject& e) {
            const QString ev = e.value("event").toString();
            return (ev == "downloadFinished" || ev == "downloadFailed") &&
                   e.value("relPath").toString() == rel;
        },
        600000, mark);
    if (at < 0 || b->events().at(at).value("event") != "downloadFinished") {
        run.error = at < 0 ? QStringLiteral("no outcome") : b->events().at(at).value("error").toString();
        return run;
    }
    const QJsonObject done = b->events().at(at);
    run.seconds = double(done.value("tUs").toInteger() - reply.value("tUs").toInteger()) / 1e6;
    run.cpuServer = cpuSeconds(a->pid()) - cpuA;
    run.cpuClient = cpuSeconds(b->pid()) - cpuB;
    run.rssGrowthServerKiB = statusKiB(a->pid(), "VmHWM:") - rssA;
    run.rssGrowthClientKiB = statusKiB(b->pid(), "VmHWM:") - rssB;
    const QString localPath = done.value("localPath").toString();
    run.exact = fileSha(localPath) == expectedSha;
    QFile::remove(localPath);
    run.ok = true;
    a->quit();
    b->quit();
    return run;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Velotrop"));
    QCoreApplication::setApplicationName(QStringLiteral("VelotropDesktop"));
    const QStringList args = app.arguments();
    const qint64 mib = argValue(args, QStringLiteral("--mib"), 256);
    const qint64 relayMib = argValue(args, QStringLiteral("--relay-mib"), 8);
    const int runs = std::max(1, argValue(args, QStringLiteral("--runs"), 5));
    const QList<int> cpus = args.contains(QStringLiteral("--no-pin")) ? QList<int>() : quietCpus(3);

    QTemporaryDir scratch;
    qputenv("KESTRUNE_TEST_TMP", scratch.path().toUtf8());
    const QString dir = scratch.path() + QStringLiteral("/share");
    QDir().mkpath(dir);
    const qint64 bytes = mib << 20;
    const QByteArray sha = writeRandomFile(dir + QStringLiteral("/big.bin"), bytes);
    const QByteArray relaySha = writeRandomFile(dir + QStringLiteral("/relay.bin"), relayMib << 20);

    QStringList cpuText;
    for (int c : cpus)
        cpuText << QString::number(c);
    std::printf("file: %lld MiB of random bytes; %d pairs of runs; pinned to CPUs: %s\n",
                static_cast<long long>(mib), runs,
                cpus.isEmpty() ? "none" : qPrintable(cpuText.join(QLatin1Char(' '))));
    int rc = 0;
    QList<double> ceilings, rates, ratios;
    Run best;
    qint64 worstGrowthA = 0, worstGrowthB = 0;
    bool allExact = true;
    QString failure;
    for (int i = 0; i < runs && failure.isEmpty(); ++i) {
        const UdpCeiling::Result c =
            UdpCeiling::measure(dir + QStringLiteral("/big.bin"), 8192, cpus.value(0, -1), cpus.value(1, -1));
        const Run r = download(false, dir, QStringLiteral("big.bin"), sha, cpus);
        if (!r.ok) {
            failure = r.error;
            break;
        }
        const double mbps = double(bytes) / 1e6 / r.seconds;
        ceilings << c.mbPerSecond();
        rates << mbps;
        ratios << (c.mbPerSecond() > 0 ? mbps / c.mbPerSecond() : 0);
        worstGrowthA = std::max(worstGrowthA, r.rssGrowthServerKiB);
        worstGrowthB = std::max(worstGrowthB, r.rssGrowthClientKiB);
        allExact = allExact && r.exact;
        if (!best.ok || r.seconds < best.seconds)
            best = r;
    }
    const auto median = [](QList<double> v) {
        std::sort(v.begin(), v.end());
        return v.isEmpty() ? 0.0 : v.at(v.size() / 2);
    };
    const auto list = [](const QList<double>& v, int digits) {
        QStringList out;
        for (double d : v)
            out << QString::number(d, 'f', digits);
        return out.join(QLatin1Char(' '));
    };
    if (!failure.isEmpty()) {
        std::printf("direct download failed: %s\n", qPrintable(failure));
        rc = 1;
    } else {
        std::printf(
            "ceiling (8 KiB datagrams, QUdpSocket to QUdpSocket, own event loops, no crypto, no acks):\n"
            "  median %.0f MB/s  (runs: %s)\n"
            "direct download, two hosts on loopback:\n"
            "  median %.0f MB/s, best %.0f MB/s  (runs: %s)\n"
            "  ratio to the ceiling of the same pair: median %.0f%%  (pairs: %s)\n"
            "  CPU seconds in the best run: serving host %.2f, downloading host %.2f\n"
            "  peak RSS growth (worst run): serving host %.1f MiB, downloading host %.1f MiB\n"
            "  byte-identical (SHA-256), every run: %s\n",
            median(ceilings), qPrintable(list(ceilings, 0)), median(rates),
            double(bytes) / 1e6 / best.seconds, qPrintable(list(rates, 0)), 100.0 * median(ratios),
            qPrintable(list(
                [&] {
                    QList<double> pct;
                    for (double r : ratios)
                        pct << 100.0 * r;
                    return pct;
                }(),
                0)),
            best.cpuServer, best.cpuClient, double(worstGrowthA) / 1024.0, double(worstGrowthB) / 1024.0,
            allExact ? "yes" : "NO");
        if (!allExact)
            rc = 1;
    }
    QFile::remove(dir + QStringLiteral("/big.bin"));

    const Run relayed = download(true, dir, QStringLiteral("relay.bin"), relaySha);
    if (!relayed.ok) {
        std::printf("relayed download failed: %s\n", qPrintable(relayed.error));
        rc = 1;
    } else {
        std::printf("relayed download through the fake server, %lld MiB:\n"
                    "  %.1f MB/s in %.2f s; CPU seconds %.2f / %.2f; byte-identical: %s\n",
                    static_cast<long long>(relayMib), double(relayMib << 20) / 1e6 / relayed.seconds,
                    relayed.seconds, relayed.cpuServer, relayed.cpuClient, relayed.exact ? "yes" : "NO");
        if (!relayed.exact)
            rc = 1;
    }
    return rc;
}
