// Lists a shared folder and resolves paths in it through LocalShareStore, against the
// floor of a bare QDir::entryInfoList plus a name sort of the same folder.
//
//   bench_sharestore [files=10000] [reps=15] [dir]
//
// Prints the median of each figure over the repetitions. Target: list and resolve each
// at most 2x the floor.

#include "transfer/LocalShareStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

double medianMs(int reps, const std::function<void()>& fn)
{
    std::vector<double> ms;
    fn(); // warm the caches
    for (int i = 0; i < reps; ++i) {
        QElapsedTimer t;
        t.start();
        fn();
        ms.push_back(t.nsecsElapsed() / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int files = args.size() > 1 ? args[1].toInt() : 10000;
    const int reps = args.size() > 2 ? args[2].toInt() : 15;
    QTemporaryDir tmp(args.size() > 3 ? args[3] + "/bench-sharestore-XXXXXX" : QString());
    if (!tmp.isValid()) {
        std::fprintf(stderr, "cannot create a temporary folder\n");
        return 1;
    }
    const QString share = tmp.path() + "/share";
    QDir().mkpath(share);
    QStringList names;
    for (int i = 0; i < files; ++i) {
        // Not created in sorted order, so the sort has work to do.
        const QString name = QStringLiteral("file-%1.dat").arg((i * 7919) % files, 6, 10, QLatin1Char('0'));
        QFile f(share + "/" + name);
        if (!f.open(QIODevice::WriteOnly)) {
            std::fprintf(stderr, "cannot create %s\n", qPrintable(f.fileName()));
            return 1;
        }
        f.write("x");
        names << name;
    }
    QStringList relPaths;
    for (const QString& n : names)
        relPaths << "share0/" + n;

    ShareItemConfig item;
    item.path = share;
    const LocalShareStore store({item});

    qsizetype sink = 0;
    // The floor: read the folder, then sort by name with each name taken once.
    const double floorMs = medianMs(reps, [&] {
        const QFileInfoList l =
            QDir(share).entryInfoList(QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot, QDir::NoSort);
        std::vector<std::pair<QString, qsizetype>> keyed;
        keyed.reserve(l.size());
        for (qsizetype i = 0; i < l.size(); ++i)
            keyed.emplace_back(l[i].fileName(), i);
        std::sort(keyed.begin(), keyed.end());
        sink += keyed.size();
    });
    const double qdirSortMs = medianMs(reps, [&] {
        sink += QDir(share).entryInfoList(QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot, QDir::Name).size();
    });
    const double listMs =
        medianMs(reps, [&] { sink += store.list("share0").value("entries").toArray().size(); });
    const double resolveMs = medianMs(reps, [&] {
        for (const QString& p : relPaths)
            sink += store.resolveFile(p).size();
    });
    const double statMs = medianMs(reps, [&] {
        for (const QString& n : names)
            sink += QFileInfo(share + "/" + n).isFile();
    });

    std::printf("folder of %d files, median of %d runs (%lld)\n", files, reps,
                static_cast<long long>(sink % 10));
    std::printf("  floor: entryInfoList + sort      %8.2f ms\n", floorMs);
    std::printf("  entryInfoList sorted by QDir     %8.2f ms   %.2fx floor\n", qdirSortMs,
                qdirSortMs / floorMs);
    std::printf("  list (500 entries)               %8.2f ms   %.2fx floor\n", listMs, listMs / floorMs);
    std::printf("  resolve %d paths              %8.2f ms   %.2fx floor   (%.2f us/path)\n", files, resolveMs,
                resolveMs / floorMs, resolveMs * 1000.0 / files);
    std::printf("  reference: %d bare stat calls %8.2f ms   resolve is %.2fx that\n", files, statMs,
                resolveMs / statMs);
    return 0;
}
