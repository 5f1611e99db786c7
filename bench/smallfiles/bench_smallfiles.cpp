// Small downloads between two kestrune-testhost processes over a direct loopback session:
// 1,000 files of 64 KiB and 100 files of 1 byte, first one after another, then 8 in flight.
//
//   bench_smallfiles [--files N] [--tiny N] [--kib N] [--in-flight N] [--runs N] [--no-pin]
//
// The downloading host runs each series on its engine's thread (the test host's
// "downloadSeries"): the next download starts the moment one ends, and each is timed from
// its start to its downloadFinished. Prints MB/s (10^6 bytes) of the 64 KiB series and the
// median time per 1-byte file, as medians over --runs rounds (default 3), and the 1-byte
// files once more each through its own host command; every file of the series is compared
// byte for byte with its source. Unless --no-pin is given, the serving host runs
// on one CPU, the downloading host on a second and its file worker on a third, the least
// busy ones at the start.

#include "../transfer/BenchProcess.h"

#include "p2p/HostPair.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>

namespace {

using namespace BenchProcess;

struct Series
{
    bool ok = false;
    QString error;
    double totalSeconds = 0;
    QList<double> us;
};

Series runSeries(TestHost* b, const QString& from, const QStringList& relPaths, int inFlight,
                 const QString& shareDir)
{
    Series out;
    const QJsonObject r = b->request(QStringLiteral("downloadSeries"),
                                     {{QStringLiteral("deviceId"), from},
                                      {QStringLiteral("relPaths"), QJsonArray::fromStringList(relPaths)},
                                      {QStringLiteral("inFlight"), inFlight}},
                                     600000);
    if (!r.value("ok").toBool()) {
        out.error = r.value("error").toString();
        if (out.error.isEmpty())
            out.error = QStringLiteral("no answer");
        return out;
    }
    if (r.value("failed").toInt() != 0) {
        out.error = r.value("error").toString();
        return out;
    }
    out.totalSeconds = r.value("totalUs").toDouble() / 1e6;
    for (const QJsonValue& v : r.value("us").toArray())
        out.us << v.toDouble();
    const QJsonArray paths = r.value("paths").toArray();
    for (int i = 0; i < relPaths.size(); ++i) {
        QFile got(paths.at(i).toString());
        QFile want(shareDir + QLatin1Char('/') + relPaths.at(i).section(QLatin1Char('/'), 1));
        if (!got.open(QIODevice::ReadOnly) || !want.open(QIODevice::ReadOnly) ||
            got.readAll() != want.readAll()) {
            out.error = QStringLiteral("not byte-identical: ") + relPaths.at(i);
            return out;
        }
        got.close();
        QFile::remove(got.fileName()); // the next round writes the same names again
    }
    out.ok = true;
    return out;
}

// The same one after another through the test host's command line, as a user of the
// engine sees it: each timed from the host's reply to "downloadFrom" (the engine has been
// called) to its downloadFinished line, both stamped by the host. Slower than the series
// by the hop from the host's main thread to the engine's and by the driver's pipe.
Series runCommands(TestHost* b, const QString& from, const QStringList& relPaths)
{
    Series out;
    for (const QString& rel : relPaths) {
        const int mark = b->mark();
        const QJsonObject reply =
            b->request(QStringLiteral("downloadFrom"),
                       {{QStringLiteral("deviceId"), from}, {QStringLiteral("relPath"), rel}});
        const int at = b->waitFor(
            [&](const QJsonObject& e) {
                const QString ev = e.value("event").toString();
                return (ev == "downloadFinished" || ev == "downloadFailed") &&
                       e.value("relPath").toString() == rel;
            },
            10000, mark);
        if (at < 0 || b->events().at(at).value("event") != "downloadFinished") {
            out.error =
                rel + QStringLiteral(": ") +
                (at < 0 ? QStringLiteral("no outcome") : b->events().at(at).value("error").toString());
            return out;
        }
        out.us << double(b->events().at(at).value("tUs").toInteger() - reply.value("tUs").toInteger());
        QFile::remove(b->events().at(at).value("localPath").toString());
    }
    out.ok = true;
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Velotrop"));
    QCoreApplication::setApplicationName(QStringLiteral("VelotropDesktop"));
    const QStringList args = app.arguments();
    const int files = std::max(1, argValue(args, QStringLiteral("--files"), 1000));
    const int tiny = std::max(1, argValue(args, QStringLiteral("--tiny"), 100));
    const qint64 kib = std::max(1, argValue(args, QStringLiteral("--kib"), 64));
    const int inFlight = std::max(2, argValue(args, QStringLiteral("--in-flight"), 8));
    const int runs = std::max(1, argValue(args, QStringLiteral("--runs"), 3));
    const QList<int> cpus = args.contains(QStringLiteral("--no-pin")) ? QList<int>() : quietCpus(3);

    QTemporaryDir scratch;
    qputenv("KESTRUNE_TEST_TMP", scratch.path().toUtf8());
    const QString dir = scratch.path() + QStringLiteral("/share");
    QDir().mkpath(dir);
    QStringList small, ones;
    for (int i = 0; i < files; ++i) {
        const QString name = QStringLiteral("f%1.bin").arg(i, 4, 10, QLatin1Char('0'));
        writeRandomFile(dir + QLatin1Char('/') + name, kib << 10);
        small << QStringLiteral("share0/") + name;
    }
    for (int i = 0; i < tiny; ++i) {
        const QString name = QStringLiteral("t%1.bin").arg(i, 3, 10, QLatin1Char('0'));
        writeRandomFile(dir + QLatin1Char('/') + name, 1);
        ones << QStringLiteral("share0/") + name;
    }

    HostPair pair;
    if (!pair.setUp()) {
        std::printf("fake server did not start\n");
        return 1;
    }
    const QStringList mute{QStringLiteral("status"), QStringLiteral("downloadProgress"),
                           QStringLiteral("downloadFinished")};
    TestHost* a = pair.addHost(QStringLiteral("A"), 11, HostPair::quickTiming(), mute);
    TestHost* b = pair.addHost(QStringLiteral("B"), 22, HostPair::quickTiming(), mute);
    if (!a || !b) {
        std::printf("hosts did not start\n");
        return 1;
    }
    a->request(QStringLiteral("setShares"),
               {{QStringLiteral("shares"), QJsonArray{QJsonObject{{"path", dir}}}}});
    if (!HostPair::connect(b, a)) {
        std::printf("no session\n");
        return 1;
    }
    if (cpus.size() >= 3) {
        pinThreads(a->pid(), QString(), cpus.at(0));
        pinThreads(b->pid(), QString(), cpus.at(1));
        pinThreads(b->pid(), QStringLiteral("P2pFile"), cpus.at(2));
    }
    QStringList cpuText;
    for (int c : cpus)
        cpuText << QString::number(c);
    std::printf("%d files of %lld KiB and %d files of 1 byte; %d rounds; pinned to CPUs: %s\n", files,
                static_cast<long long>(kib), tiny, runs,
                cpus.isEmpty() ? "none" : qPrintable(cpuText.join(QLatin1Char(' '))));

    const double smallMb = double(files) * double(kib << 10) / 1e6;
    QList<double> seqRate, parRate, seqTinyMedian, parTinyMedian, seqSmallMedian, cmdTinyMedian, cpuA, cpuB;
    for (int round = 0; round < runs; ++round) {
        const double a0 = cpuSeconds(a->pid());
        const double b0 = cpuSeconds(b->pid());
        const Series s1 = runSeries(b, a->deviceId(), small, 1, dir);
        const double a1 = cpuSeconds(a->pid());
        const double b1 = cpuSeconds(b->pid());
        const Series t1 = runSeries(b, a->deviceId(), ones, 1, dir);
        const Series s8 = runSeries(b, a->deviceId(), small, inFlight, dir);
        const Series t8 = runSeries(b, a->deviceId(), ones, inFlight, dir);
        b->request(QStringLiteral("mute"),
                   {{QStringLiteral("unmute"), QJsonArray{QStringLiteral("downloadFinished")}}});
        const Series c1 = runCommands(b, a->deviceId(), ones);
        b->request(QStringLiteral("mute"),
                   {{QStringLiteral("events"), QJsonArray{QStringLiteral("downloadFinished")}}});
        for (const Series* s : {&s1, &t1, &s8, &t8, &c1}) {
            if (!s->ok) {
                std::printf("a download failed: %s\n", qPrintable(s->error));
                return 1;
            }
        }
        seqRate << smallMb / s1.totalSeconds;
        parRate << smallMb / s8.totalSeconds;
        seqSmallMedian << median(s1.us) / 1000.0;
        seqTinyMedian << median(t1.us) / 1000.0;
        parTinyMedian << median(t8.us) / 1000.0;
        cmdTinyMedian << median(c1.us) / 1000.0;
        cpuA << (a1 - a0);
        cpuB << (b1 - b0);
    }
    std::printf("%lld KiB files, one after another: median %.0f MB/s  (rounds: %s); median %.3f ms per file\n"
                "  CPU seconds per round: serving host %.2f, downloading host %.2f\n"
                "%lld KiB files, %d in flight: median %.0f MB/s  (rounds: %s)\n"
                "1-byte files, %d in flight: median %.3f ms per file  (rounds: %s)\n"
                "1-byte files, one after another, each by its own host command: median %.3f ms per file"
                "  (rounds: %s)\n"
                "1-byte files, one after another: median %.3f ms per file  (rounds: %s)\n",
                static_cast<long long>(kib), median(seqRate), qPrintable(list(seqRate, 0)),
                median(seqSmallMedian), median(cpuA), median(cpuB), static_cast<long long>(kib), inFlight,
                median(parRate), qPrintable(list(parRate, 0)), inFlight, median(parTinyMedian),
                qPrintable(list(parTinyMedian, 3)), median(cmdTinyMedian), qPrintable(list(cmdTinyMedian, 3)),
                median(seqTinyMedian), qPrintable(list(seqTinyMedian, 3)));
    a->quit();
    b->quit();
    return 0;
}
