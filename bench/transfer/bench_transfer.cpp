// Download throughput between two kestrune-testhost processes over a direct loopback
// session, against the ceiling of raw 8 KiB datagrams between two Qt event loops, and a
// relayed download through the in-process fake server.
//
//   bench_transfer [--mib N] [--runs N] [--relay-mib N] [--relay-runs N] [--no-pin]
//
// Prints MB/s (10^6 bytes), CPU seconds of each host during the transfer (also per MiB),
// the growth of each host's peak RSS over the transfer (the kernel's peak is reset just
// before it; when that reset fails, no growth is printed and the run fails), and checks
// the downloaded file byte for byte (SHA-256). The ceiling and the direct download are
// measured in pairs, --runs times (default 5), each download right after its ceiling, so
// both see the same load on a shared machine; the ratio, printed last, is the median of
// the pairs' ratios. Relayed downloads (--relay-runs, default 3, of --relay-mib MiB) are
// interleaved with the pairs and report MB/s and CPU seconds per relayed MiB. Unless
// --no-pin is given, everything is pinned to the same three CPUs, the least busy ones at
// the start: the sending thread (the serving host) on the first, the receiving thread (the
// downloading host's network thread) on the second, the download's file worker on the
// third.

#include "BenchProcess.h"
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

using namespace BenchProcess;

struct Run
{
    bool ok = false;
    double seconds = 0;
    double cpuServer = 0, cpuClient = 0;
    qint64 rssGrowthServerKiB = 0, rssGrowthClientKiB = 0;
    QString rssError; // the peak could not be reset: no growth figure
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
    for (const auto& [host, name] : {std::pair{a, "serving"}, std::pair{b, "downloading"}}) {
        const QString why = resetPeakRss(host->pid());
        if (!why.isEmpty() && run.rssError.isEmpty())
            run.rssError = QStringLiteral("%1 host: %2").arg(QLatin1String(name), why);
    }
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
    const int relayRuns = std::max(0, argValue(args, QStringLiteral("--relay-runs"), 3));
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
    QList<double> ceilings, rates, ratios, relayRates, relayCpuPerMib, relayServerCpuPerMib;
    Run best;
    qint64 worstGrowthA = 0, worstGrowthB = 0;
    QString rssError;
    bool allExact = true;
    bool relayExact = true;
    QString failure, relayFailure;
    // The relayed runs are interleaved with the direct pairs, so both see the same load.
    for (int i = 0; i < std::max(runs, relayRuns) && failure.isEmpty(); ++i) {
        if (i < runs) {
            const UdpCeiling::Result c = UdpCeiling::measure(dir + QStringLiteral("/big.bin"), 8192,
                                                             cpus.value(0, -1), cpus.value(1, -1));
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
            if (rssError.isEmpty())
                rssError = r.rssError;
            allExact = allExact && r.exact;
            if (!best.ok || r.seconds < best.seconds)
                best = r;
        }
        if (i < relayRuns && relayFailure.isEmpty()) {
            const Run r = download(true, dir, QStringLiteral("relay.bin"), relaySha, cpus);
            if (!r.ok) {
                relayFailure = r.error;
                continue;
            }
            const double relayedMib = double(relayMib);
            relayRates << double(relayMib << 20) / 1e6 / r.seconds;
            relayCpuPerMib << r.cpuClient / relayedMib;
            relayServerCpuPerMib << r.cpuServer / relayedMib;
            relayExact = relayExact && r.exact;
        }
    }
    const double directMib = double(mib);
    if (!failure.isEmpty()) {
        std::printf("direct download failed: %s\n", qPrintable(failure));
        rc = 1;
    } else {
        std::printf(
            "ceiling (8 KiB datagrams, QUdpSocket to QUdpSocket, own event loops, no crypto, no acks):\n"
            "  median %.0f MB/s  (runs: %s)\n"
            "direct download, two hosts on loopback:\n"
            "  median %.0f MB/s, best %.0f MB/s  (runs: %s)\n"
            "  CPU seconds in the best run: serving host %.2f, downloading host %.2f"
            "  (per MiB: %.4f / %.4f)\n",
            median(ceilings), qPrintable(list(ceilings, 0)), median(rates),
            double(bytes) / 1e6 / best.seconds, qPrintable(list(rates, 0)), best.cpuServer, best.cpuClient,
            best.cpuServer / directMib, best.cpuClient / directMib);
        if (rssError.isEmpty()) {
            std::printf("  peak RSS growth (worst run): serving host %.1f MiB, downloading host %.1f MiB\n",
                        double(worstGrowthA) / 1024.0, double(worstGrowthB) / 1024.0);
        } else {
            std::printf("  peak RSS growth: NOT MEASURED, the peak counter could not be reset (%s)\n",
                        qPrintable(rssError));
            rc = 1;
        }
        std::printf("  byte-identical (SHA-256), every run: %s\n", allExact ? "yes" : "NO");
        if (!allExact)
            rc = 1;
    }
    QFile::remove(dir + QStringLiteral("/big.bin"));

    if (relayRuns > 0) {
        if (!relayFailure.isEmpty() || relayRates.isEmpty()) {
            std::printf("relayed download failed: %s\n", qPrintable(relayFailure));
            rc = 1;
        } else {
            std::printf("relayed download through the fake server, %lld MiB, %lld runs:\n"
                        "  median %.1f MB/s  (runs: %s)\n"
                        "  CPU seconds per relayed MiB (median): downloading host %.4f, serving host %.4f"
                        "  (runs: %s)\n"
                        "  byte-identical: %s\n",
                        static_cast<long long>(relayMib), static_cast<long long>(relayRates.size()),
                        median(relayRates), qPrintable(list(relayRates, 1)), median(relayCpuPerMib),
                        median(relayServerCpuPerMib), qPrintable(list(relayCpuPerMib, 4)),
                        relayExact ? "yes" : "NO");
            if (!relayExact)
                rc = 1;
        }
    }
    if (failure.isEmpty()) {
        QList<double> pct;
        for (double r : ratios)
            pct << 100.0 * r;
        std::printf(
            "ratio of the direct download to the ceiling of the same pair: median %.2f  (pairs, %%: %s)\n",
            median(ratios), qPrintable(list(pct, 0)));
    }
    return rc;
}
