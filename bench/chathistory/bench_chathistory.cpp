// The encrypted chat history at its cap: appending one message to a 2,000-message history
// and opening that history again, each next to the same work on a plain file of the same
// bytes in the same run (QFile read and JSON parse; for the append also the append,
// serialisation and a QSaveFile write). The encryption and the key's protection should cost
// at most twice the plain work; the last line prints the larger of the two ratios.
//
//   bench_chathistory [--runs N]
//
// Runs in a private temporary HOME and XDG folders, so no real history or key is touched.

#include "ui/chat/LocalChatStore.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// Takes its own copy, so sorting leaves the caller's samples in run order. An even count gives the
// upper of the two middle values: 30 runs read index 15, the 16th smallest. No samples give 0.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The record depends only on i, so every run builds the same history and timings stay comparable.
// Multiples of 7 become file records and the rest text.
QJsonObject message(int i)
{
    // A realistic mix: texts of various lengths and some file records.
    if (i % 7 == 0)
        return QJsonObject{{QStringLiteral("kind"), QStringLiteral("file")},
                           {QStringLiteral("media"), QStringLiteral("image")},
                           {QStringLiteral("name"), QStringLiteral("照片_%1.jpg").arg(i)},
                           {QStringLiteral("size"), 123456 + i},
                           {QStringLiteral("chatPath"), QStringLiteral("__chat__/0a1b2c3d-1111-4222-8333-%1").arg(i, 12, 10, QLatin1Char('0'))},
                           {QStringLiteral("localPath"), QStringLiteral("/home/user/Downloads/downloads/0a1b2c3d_照片_%1.jpg").arg(i)},
                           {QStringLiteral("self"), false},
                           {QStringLiteral("ts"), QStringLiteral("12:34")},
                           {QStringLiteral("at"), 1766700000000.0 + i},
                           {QStringLiteral("peerUserId"), 1002},
                           {QStringLiteral("fromDeviceId"), QStringLiteral("dev-alice-0002")}};
    QString text = QStringLiteral("第 %1 条消息：").arg(i);
    // The sentence is repeated one to five times: i = 3 gives four copies, i = 5 only one.
    for (int k = 0; k < 1 + i % 5; ++k)
        text += QStringLiteral("周末一起去爬山吗？我把照片发给你。");
    return QJsonObject{{QStringLiteral("kind"), QStringLiteral("text")},
                       {QStringLiteral("text"), text},
                       {QStringLiteral("cid"), QStringLiteral("5f0c6a3e-2b1d-4c7a-9e8f-%1").arg(i, 12, 10, QLatin1Char('0'))},
                       {QStringLiteral("sendStatus"), QStringLiteral("sent")},
                       {QStringLiteral("sentAt"), 1766700000000.0 + i},
                       {QStringLiteral("self"), i % 2 == 0},
                       {QStringLiteral("ts"), QStringLiteral("12:34")},
                       {QStringLiteral("at"), 1766700000000.0 + i}};
}

// Reads nanoseconds and divides as a double, because elapsed() would round down to whole
// milliseconds and lose short steps.
double msSince(const QElapsedTimer& t)
{
    return double(t.nsecsElapsed()) / 1e6;
}

} // namespace

int main(int argc, char** argv)
{
    QTemporaryDir home;
    if (!home.isValid())
        return 1;
    // Must come before the application object and the store, so that paths derived from these
    // variables land under the temporary folder. Each variable gets its own subfolder, named after
    // it.
    for (const char* var : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
        qputenv(var, QFile::encodeName(home.path() + QLatin1Char('/') + QLatin1String(var)));
    QCoreApplication app(argc, argv);
    app.setOrganizationName(QStringLiteral("KestruneBench"));
    app.setApplicationName(QStringLiteral("chathistory"));
    const QStringList args = app.arguments();
    const int ri = int(args.indexOf(QStringLiteral("--runs")));
    // A missing value means 30 rounds; zero, a negative number or text that is not a number
    // becomes 1, so the medians always have a sample.
    const int runs = (ri >= 0 && ri + 1 < args.size()) ? qMax(1, args.at(ri + 1).toInt()) : 30;

    const LocalChatStore store(1001);
    const qint64 peer = 1002;
    QJsonArray history;
    // Filled exactly to the cap, so the one message appended in each round forces the oldest out.
    for (int i = 0; i < LocalChatStore::kMaxMessages; ++i)
        history.append(message(i));
    const QString plainPath = home.path() + QStringLiteral("/plain.json");
    std::vector<double> append, open, plainAppend, plainOpen;
    qint64 sealedBytes = 0;
    qint64 plainBytes = 0;
    for (int r = 0; r < runs; ++r) {
        // Both copies are rewritten from the same full history before the clock starts; otherwise
        // appends would pile up from round to round.
        store.saveMessages(peer, history);
        {
            QSaveFile f(plainPath);
            f.open(QIODevice::WriteOnly);
            f.write(QJsonDocument(history).toJson(QJsonDocument::Compact));
            f.commit();
        }
        // Numbering continues past the history, so each round appends a different record: r = 0
        // gives a text, r = 2 a file record, as 2002 is a multiple of 7.
        const QJsonObject next = message(LocalChatStore::kMaxMessages + r);

        QElapsedTimer t;
        t.start();
        store.appendMessage(peer, next);
        append.push_back(msSince(t));

        t.start();
        {
            QFile in(plainPath);
            in.open(QIODevice::ReadOnly);
            QJsonArray all = QJsonDocument::fromJson(in.readAll()).array();
            all.append(next);
            // Drops from the front, where the oldest records are, so the plain file stays at the
            // cap too.
            while (all.size() > LocalChatStore::kMaxMessages)
                all.removeFirst();
            QSaveFile out(plainPath);
            out.open(QIODevice::WriteOnly);
            out.write(QJsonDocument(all).toJson(QJsonDocument::Compact));
            out.commit();
        }
        // Read after the block has closed, so the cost of destroying the files and the array is
        // counted.
        plainAppend.push_back(msSince(t));

        t.start();
        // Reads back what the timed append just wrote. The check below compares only the number of
        // records, not their contents.
        const QJsonArray loaded = store.loadMessages(peer);
        open.push_back(msSince(t));
        if (loaded.size() != LocalChatStore::kMaxMessages) {
            std::fprintf(stderr, "history did not round-trip (%d records)\n", int(loaded.size()));
            return 1;
        }

        t.start();
        {
            QFile in(plainPath);
            in.open(QIODevice::ReadOnly);
            const QJsonArray all = QJsonDocument::fromJson(in.readAll()).array();
            if (all.size() != LocalChatStore::kMaxMessages)
                return 1;
        }
        plainOpen.push_back(msSince(t));
        // Overwritten each round, so the summary shows the sizes after the last append.
        sealedBytes = QFile(store.filePath(peer)).size();
        plainBytes = QFile(plainPath).size();
    }

    const double a = median(append), pa = median(plainAppend), o = median(open), po = median(plainOpen);
    std::printf("history: %d messages, sealed file %lld bytes, plain file %lld bytes, %d runs (medians)\n",
                LocalChatStore::kMaxMessages, static_cast<long long>(sealedBytes), static_cast<long long>(plainBytes),
                runs);
    // A plain median of zero prints a ratio of 0 instead of dividing by it.
    std::printf("append one message: encrypted %.3f ms, plain %.3f ms, ratio %.2f\n", a, pa, pa > 0 ? a / pa : 0);
    std::printf("open the history:   encrypted %.3f ms, plain %.3f ms, ratio %.2f\n", o, po, po > 0 ? o / po : 0);
    // With ratios of 1.40 and 1.70 this prints 1.70. The limit is only printed: the exit code is 0
    // whatever the ratio.
    const double ratio = std::max(pa > 0 ? a / pa : 0, po > 0 ? o / po : 0);
    std::printf("ratio (worse of the two, limit 2): %.2f\n", ratio);
    return 0;
}
