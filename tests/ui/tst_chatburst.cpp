#include "ChatPanelFixture.h"
#include "ui/chat/ChatMessageRow.h"
#include "ui/chat/ChatPanel.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QSettings>
#include <QStandardPaths>
#include <QTest>

#include <memory>

// A friend's flood into the conversation view: the view keeps no more rows than the history,
// a burst is sealed and written once rather than per message, and nothing held for a burst
// is lost when the conversation changes, the user logs out or the program ends. How the
// view looks after a flood: tst_chat_shots.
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

class TestChatBurst : public QObject, public ChatPanelFixture
{
    Q_OBJECT

private Q_SLOTS:
    void init() { clearChatState(); }
    void cleanup() { panel.reset(); }

    void theViewKeepsNoMoreRowsThanTheHistory()
    {
        ChatPanel& p = fresh();
        p.setFriendContext(5, QStringLiteral("好友"));
        const int total = LocalChatStore::kMaxMessages + 5;
        for (int i = 0; i < total; ++i)
            p.onChatMessage(incoming(5, i), false);
        QCOMPARE(p.messageRows().size(), LocalChatStore::kMaxMessages);
        QCOMPARE(p.messageRows().first()->bubbleText(),
                 incoming(5, 5).value(QStringLiteral("text")).toString());
        QCOMPARE(p.messageRows().last()->bubbleText(),
                 incoming(5, total - 1).value(QStringLiteral("text")).toString());
        // The view and the history hold the same newest records.
        const QJsonArray kept = p.historyStore().loadMessages(5);
        QCOMPARE(kept.size(), LocalChatStore::kMaxMessages);
        QCOMPARE(kept.first().toObject().value(QStringLiteral("text")),
                 incoming(5, 5).value(QStringLiteral("text")));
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

    // A friend who keeps writing faster than the window never ends a burst: what came is
    // still written once per window while the stream lasts, not held until it stops.
    void aSteadyStreamIsWrittenWhileItLasts()
    {
        ChatPanel& p = fresh();
        p.setFriendContext(5, QStringLiteral("好友"));
        int sent = 0;
        QElapsedTimer stream;
        stream.start();
        while (stream.elapsed() < 1500) {
            p.onChatMessage(incoming(5, sent++), false);
            QTest::qWait(ChatPanel::kHistoryBurstMs / 3);
        }
        const qsizetype written = onDisk(1, 5).size();
        QVERIFY2(written >= sent / 2, qPrintable(QStringLiteral("%1 of %2 written").arg(written).arg(sent)));
        QTRY_COMPARE_WITH_TIMEOUT(onDisk(1, 5).size(), qsizetype(sent), 2000);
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

    // A huge text costs its bubble only what is shown; the history keeps every character.
    void aHugeTextIsShownCutAndKeptWhole_data()
    {
        const int n = ChatMessageRow::kMaxShownTextUnits;
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        QTest::newRow("at the bound") << QString(n, QLatin1Char('a')) << QString(n, QLatin1Char('a'));
        QTest::newRow("one past") << QString(n + 1, QLatin1Char('a'))
                                  << QString(n, QLatin1Char('a')) + QChar(0x2026);
        const QString emoji = QStringLiteral("😀");
        QTest::newRow("a character across the bound")
            << QString(n - 1, QLatin1Char('a')) + emoji + QLatin1Char('b')
            << QString(n - 1, QLatin1Char('a')) + QChar(0x2026);
        QString mib;
        while (mib.size() < (1 << 19))
            mib += QStringLiteral("长消息内容用来测试很大的文本。");
        QTest::newRow("half a million characters") << mib << mib.left(n) + QChar(0x2026);
    }
    void aHugeTextIsShownCutAndKeptWhole()
    {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        ChatPanel& p = fresh();
        p.setFriendContext(5, QStringLiteral("好友"));
        QJsonObject rec = incoming(5, 0);
        rec.insert(QStringLiteral("text"), text);
        p.onChatMessage(rec, false);
        QCOMPARE(p.messageRows().size(), 1);
        QCOMPARE(p.messageRows().first()->bubbleText(), shown);
        QTRY_COMPARE_WITH_TIMEOUT(onDisk(1, 5).size(), 1, 2000);
        QCOMPARE(onDisk(1, 5).first().toObject().value(QStringLiteral("text")).toString(), text);
        // Opened again from the history, it is shown the same way.
        p.setFriendContext(6, QString());
        p.setFriendContext(5, QString());
        QCOMPARE(p.messageRows().size(), 1);
        QCOMPARE(p.messageRows().first()->bubbleText(), shown);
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
