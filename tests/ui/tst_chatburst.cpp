#include "support/TestEnv.h"
#include "ui/chat/ChatMessageRow.h"
#include "ui/chat/ChatPanel.h"
#include "ui/kit/Theme.h"
#include "ui/main/MainWindow.h"

#include <QApplication>
#include <QDir>
#include <QJsonArray>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QStandardPaths>
#include <QTabWidget>
#include <QTest>

#include <memory>

// A friend's flood into the conversation view: the view keeps no more rows than the history,
// a burst is sealed and written once rather than per message, and nothing held for a burst
// is lost when the conversation changes, the user logs out or the program ends.
namespace {

QJsonObject incoming(qint64 peer, int i)
{
    return QJsonObject{{QStringLiteral("kind"), QStringLiteral("text")},
                       {QStringLiteral("text"), QStringLiteral("第 %1 条：周末一起去爬山吗？").arg(i)},
                       {QStringLiteral("peerUserId"), peer},
                       {QStringLiteral("fromDeviceId"), QStringLiteral("dev-%1").arg(peer)}};
}

// The history as the file holds it, without what a panel's store still holds.
QJsonArray onDisk(qint64 owner, qint64 peer)
{
    return LocalChatStore(owner).loadMessages(peer);
}

} // namespace

class TestChatBurst : public QObject
{
    Q_OBJECT

    std::unique_ptr<ChatPanel> panel;

    ChatPanel& fresh()
    {
        panel = std::make_unique<ChatPanel>(nullptr);
        panel->setOwnerUserId(1);
        panel->resize(560, 600);
        return *panel;
    }

private Q_SLOTS:
    void init()
    {
        QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).removeRecursively();
        QSettings().clear();
        QSettings(QStringLiteral("Velotrop"), QStringLiteral("Desktop")).clear();
    }
    void cleanup() { panel.reset(); }

    void theViewKeepsNoMoreRowsThanTheHistory()
    {
        ChatPanel& p = fresh();
        p.setFriendContext(5, QStringLiteral("好友"));
        const int total = LocalChatStore::kMaxMessages + 5;
        for (int i = 0; i < total; ++i)
            p.onChatMessage(incoming(5, i), false);
        QCOMPARE(p.messageRows().size(), LocalChatStore::kMaxMessages);
        QCOMPARE(p.messageRows().first()->bubbleText(), incoming(5, 5).value(QStringLiteral("text")).toString());
        QCOMPARE(p.messageRows().last()->bubbleText(),
                 incoming(5, total - 1).value(QStringLiteral("text")).toString());
        // The view and the history hold the same newest records.
        const QJsonArray kept = p.historyStore().loadMessages(5);
        QCOMPARE(kept.size(), LocalChatStore::kMaxMessages);
        QCOMPARE(kept.first().toObject().value(QStringLiteral("text")), incoming(5, 5).value(QStringLiteral("text")));
        // Opening it again shows the same.
        p.setFriendContext(6, QString());
        p.setFriendContext(5, QString());
        QCOMPARE(p.messageRows().size(), LocalChatStore::kMaxMessages);
    }

    void aBurstIsSealedOnce_data()
    {
        QTest::addColumn<bool>("open");
        QTest::newRow("conversation open") << true;
        QTest::newRow("conversation closed") << false;
    }
    void aBurstIsSealedOnce()
    {
        QFETCH(bool, open);
        ChatPanel& p = fresh();
        p.setFriendContext(open ? 5 : 6, QStringLiteral("好友"));
        for (int i = 0; i < 50; ++i)
            p.onChatMessage(incoming(5, i), false);
        // The first is written at once, the rest of the burst waits for its end; readers see all.
        QCOMPARE(onDisk(1, 5).size(), 1);
        QCOMPARE(p.historyStore().loadMessages(5).size(), 50);
        QVERIFY(p.lastIncomingAt(5) > 0);
        QTRY_COMPARE_WITH_TIMEOUT(onDisk(1, 5).size(), 50, 2000);
        QCOMPARE(onDisk(1, 5).last().toObject().value(QStringLiteral("text")),
                 incoming(5, 49).value(QStringLiteral("text")));
        QVERIFY(QSettings().value(p.inboxKey(QStringLiteral("at"))).toMap().contains(QStringLiteral("5")));
    }

    void nothingHeldIsLost_data()
    {
        QTest::addColumn<QString>("when");
        QTest::newRow("another conversation opens") << "switch";
        QTest::newRow("logout") << "logout";
        QTest::newRow("another user signs in") << "owner";
        QTest::newRow("the program ends") << "quit";
    }
    void nothingHeldIsLost()
    {
        QFETCH(QString, when);
        ChatPanel& p = fresh();
        p.setFriendContext(5, QStringLiteral("好友"));
        for (int i = 0; i < 20; ++i) {
            p.onChatMessage(incoming(5, i), false);
            p.onChatMessage(incoming(6, i), false); // a closed conversation's burst too
        }
        QVERIFY(p.historyStore().hasHeld());
        if (when == QLatin1String("switch"))
            p.setFriendContext(7, QString());
        else if (when == QLatin1String("logout"))
            p.forgetAccount();
        else if (when == QLatin1String("owner"))
            p.setOwnerUserId(2);
        else
            panel.reset();
        QCOMPARE(onDisk(1, 5).size(), 20);
        QCOMPARE(onDisk(1, 6).size(), 20);
        // The inbox times of the burst are written under the owner they belong to.
        QVERIFY(QSettings().value(QStringLiteral("chatInbox/1/at")).toMap().contains(QStringLiteral("6")));
    }

    // The view after a flood, in both themes at the window's default and minimum size.
    void aFloodEndsAtItsNewestRow_data()
    {
        QTest::addColumn<QString>("theme");
        QTest::addColumn<bool>("minimum");
        QTest::newRow("dark default") << "dark" << false;
        QTest::newRow("dark minimum") << "dark" << true;
        QTest::newRow("light default") << "light" << false;
        QTest::newRow("light minimum") << "light" << true;
    }
    void aFloodEndsAtItsNewestRow()
    {
        QFETCH(QString, theme);
        QFETCH(bool, minimum);
        Theme::apply(*qApp, theme);
        MainWindow w(nullptr, nullptr);
        ChatPanel* p = w.chatView();
        p->setOwnerUserId(1);
        p->setFriendContext(5, QStringLiteral("爱丽丝·来自遥远北方城市的长名字好友"));
        w.findChild<QTabWidget*>(QStringLiteral("MainTabs"))->setCurrentIndex(1);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        if (minimum)
            w.resize(w.minimumSizeHint());
        const int total = LocalChatStore::kMaxMessages + 100;
        for (int i = 0; i < total; ++i) {
            QJsonObject m = incoming(5, i);
            if (i % 3 == 0)
                m.insert(QStringLiteral("text"), QString(m.value(QStringLiteral("text")).toString() +
                                                             QStringLiteral("我把上次去北方城市旅行时拍的照片和视频都整理好了，"
                                                                    "晚上发给你，顺便商量一下下个月的行程安排。")));
            p->onChatMessage(m, false);
            if (i % 200 == 0)
                QCoreApplication::processEvents();
        }
        QCOMPARE(p->messageRows().size(), LocalChatStore::kMaxMessages);
        QScrollBar* bar = p->findChild<QScrollArea*>(QStringLiteral("ChatScroll"))->verticalScrollBar();
        QTRY_VERIFY_WITH_TIMEOUT(bar->maximum() > 0 && bar->value() == bar->maximum(), 5000);
        QTest::qWait(300);
        QCOMPARE(bar->value(), bar->maximum());
        // The newest row is the one in sight, whole.
        ChatMessageRow* last = p->messageRows().last();
        QWidget* viewport = p->findChild<QScrollArea*>(QStringLiteral("ChatScroll"))->viewport();
        const QRect inView(last->mapTo(viewport, QPoint(0, 0)), last->size());
        QVERIFY(viewport->rect().contains(inView));
        const QString name = QStringLiteral("chatburst-%1-%2.png")
                                 .arg(theme, minimum ? QStringLiteral("min") : QStringLiteral("default"));
        QVERIFY(w.grab().save(TestEnv::shotsDir() + QLatin1Char('/') + name));
    }
};

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    app.setOrganizationName(QStringLiteral("KestruneTest"));
    app.setApplicationName(QStringLiteral("chatburst"));
    TestChatBurst t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_chatburst.moc"
