// Builds and sorts the main window's friend tree for 1,000 friends, each with a stored
// (encrypted) chat history and an inbox time, by last incoming message, and times it next
// to a bare QTreeWidget fill of the same 1,000 rows in the same run. The sort reads each
// friend's key once; a comparator that opened histories would show here at once.
//
// Prints the median of several rounds for both and, as the last line, their ratio.

#include "app/StartupGui.h"
#include "ui/chat/ChatPanel.h"
#include "ui/chat/LocalChatStore.h"
#include "ui/main/MainWindow.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QSettings>
#include <QTemporaryDir>
#include <QTreeWidget>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr int kFriends = 1000;
const int kRounds = qEnvironmentVariableIntValue("BENCH_ROUNDS") > 0
                        ? qEnvironmentVariableIntValue("BENCH_ROUNDS")
                        : 15;
constexpr qint64 kOwner = 77;

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

QJsonArray friendRecords()
{
    QJsonArray out;
    for (int i = 0; i < kFriends; ++i) {
        out.append(
            QJsonObject{{QStringLiteral("userId"), 1000 + i},
                        {QStringLiteral("username"), QStringLiteral("user%1").arg(i)},
                        {QStringLiteral("nickname"), QStringLiteral("好友%1").arg(i)},
                        {QStringLiteral("remark"), i % 3 == 0 ? QStringLiteral("备注%1").arg(i) : QString()},
                        {QStringLiteral("tagNames"), QJsonArray{QStringLiteral("同事")}},
                        {QStringLiteral("tagIds"), QJsonArray{9001}},
                        {QStringLiteral("avatarUrl"), QString()}});
    }
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    QTemporaryDir home;
    if (!home.isValid())
        return 1;
    for (const char* var : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
        qputenv(var, QDir(home.path()).filePath(QString::fromLatin1(var)).toUtf8());
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    Startup::applyIdentity(app);

    // Stored histories (a few incoming messages each) and the inbox times, spread out so
    // the sort has work to do.
    LocalChatStore store(kOwner);
    QVariantMap at;
    for (int i = 0; i < kFriends; ++i) {
        QJsonArray history;
        for (int m = 0; m < 5; ++m)
            history.append(
                QJsonObject{{QStringLiteral("kind"), QStringLiteral("text")},
                            {QStringLiteral("text"), QStringLiteral("消息 %1").arg(m)},
                            {QStringLiteral("self"), m % 2 == 0},
                            {QStringLiteral("at"), qint64(1700000000000LL + i * 7919 % 1000 * 1000 + m)}});
        store.saveMessages(1000 + i, history);
        at.insert(QString::number(1000 + i), qint64(1700000000000LL + (i * 7919) % 1000 * 1000));
    }

    MainWindow window(nullptr, nullptr);
    ChatPanel* panel = window.chatView();
    panel->setOwnerUserId(kOwner);
    QSettings().setValue(panel->inboxKey(QStringLiteral("at")), at);
    const QJsonArray records = friendRecords();

    std::vector<double> treeMs, bareMs, childMs;
    for (int round = 0; round < kRounds; ++round) {
        // Both are timed filling an empty tree: the previous round's rows go first, untimed.
        window.applyFriendList(true, QJsonArray());
        QElapsedTimer t;
        t.start();
        window.applyFriendList(true, records);
        treeMs.push_back(t.nsecsElapsed() / 1e6);

        QTreeWidget bare;
        t.restart();
        QList<QTreeWidgetItem*> rows;
        rows.reserve(kFriends);
        for (const QJsonValue& v : records) {
            auto* row = new QTreeWidgetItem;
            row->setText(0, v.toObject().value(QStringLiteral("username")).toString());
            rows.append(row);
        }
        bare.addTopLevelItems(rows);
        bareMs.push_back(t.nsecsElapsed() / 1e6);

        // For scale: the same fill with one child per row, as every friend row carries
        // its "加载中…" placeholder until it is opened.
        QTreeWidget withChild;
        t.restart();
        QList<QTreeWidgetItem*> parents;
        parents.reserve(kFriends);
        for (const QJsonValue& v : records) {
            auto* row = new QTreeWidgetItem;
            row->setText(0, v.toObject().value(QStringLiteral("username")).toString());
            (new QTreeWidgetItem(row))->setText(0, QStringLiteral("加载中…"));
            parents.append(row);
        }
        withChild.addTopLevelItems(parents);
        childMs.push_back(t.nsecsElapsed() / 1e6);
    }
    const double tree = median(treeMs);
    const double bare = median(bareMs);
    std::printf("friends: %d, rounds: %d\n", kFriends, kRounds);
    std::printf("friend tree build and sort (median): %.2f ms\n", tree);
    std::printf("bare QTreeWidget fill (median): %.2f ms\n", bare);
    std::printf("bare fill with one child per row, for scale (median): %.2f ms\n", median(childMs));
    std::printf("ratio: %.2f\n", bare > 0 ? tree / bare : 0.0);
    return 0;
}
