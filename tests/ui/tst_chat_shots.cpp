/*
 * Builds a main window with no backing objects, feeds its chat panel made-up JSON messages through
 * the slots that take chat and download events, then saves grabs of the result and checks
 * geometry. The static helpers turn a bare message into one sent by the user or by friend 5, and
 * both tests open that same friend's conversation. One test fills the panel before the window is
 * shown, the other floods it while it is visible. Both take theme and size from one data table,
 * and each data row starts by clearing the history kept for friend 5.
 */
#include "ChatMediaFixture.h"

#include "support/TestEnv.h"
#include "ui/chat/ChatMessageRow.h"
#include "ui/chat/ChatPanel.h"
#include "ui/chat/LocalChatStore.h"
#include "ui/kit/Theme.h"
#include "ui/main/MainWindow.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFontDatabase>
#include <QImage>
#include <QJsonObject>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTabWidget>
#include <QTest>

// Renders a conversation holding every kind of row, in both themes, at the window's default
// and minimum size, to PNG files ($KESTRUNE_SHOTS when set, else the scratch folder), and
// checks that no control of the composer is cut off or pushed out of the window.
class TestChatShots : public QObject
{
    Q_OBJECT

    static QJsonObject own(const QJsonObject& base, const QString& status)
    {
        QJsonObject o = base;
        o.insert(QStringLiteral("sendStatus"), status);
        // The id is derived from text and status together, so the same text sent with two statuses
        // gets two ids.
        o.insert(QStringLiteral("cid"),
                 QString::number(qHash(base.value(QStringLiteral("text")).toString() + status)));
        o.insert(QStringLiteral("sentAt"), QDateTime::currentMSecsSinceEpoch());
        return o;
    }

    // Takes the object by value, so the caller's message stays as it was. The id 5 must match the
    // one passed to setFriendContext in the tests.
    static QJsonObject peer(QJsonObject o)
    {
        o.insert(QStringLiteral("peerUserId"), 5);
        o.insert(QStringLiteral("fromDeviceId"), QStringLiteral("dev-5"));
        return o;
    }

    static QJsonObject floodText(int i)
    {
        QString text = QStringLiteral("第 %1 条：周末一起去爬山吗？").arg(i);
        // Indices 0, 3, 6 and so on get a second, longer sentence, so the flood mixes short and
        // long texts.
        if (i % 3 == 0)
            text += QStringLiteral("我把上次去北方城市旅行时拍的照片和视频都整理好了，晚上发给你，顺便商量一"
                                   "下下个月的行程安排。");
        return peer(
            QJsonObject{{QStringLiteral("kind"), QStringLiteral("text")}, {QStringLiteral("text"), text}});
    }

    void fill(ChatPanel* p)
    {
        const QString dir = TestEnv::scratchDir() + QStringLiteral("/shots-media");
        QDir().mkpath(dir);
        QImage img(420, 260, QImage::Format_RGB32);
        img.fill(QColor(40, 120, 190));
        {
            // The inner scope destroys the painter, which ends painting on the image before it is
            // saved.
            QPainter g(&img);
            g.setBrush(QColor(250, 210, 80));
            g.drawEllipse(QPoint(300, 80), 40, 40);
        }
        const QString image = dir + QStringLiteral("/海边日落.png");
        img.save(image);
        const QString video = dir + QStringLiteral("/周末去山里徒步旅行的记录视频.mp4");
        ChatMediaFixture::writeVideo(video, 10);
        const QString doc = dir + QStringLiteral("/二〇二六年第四季度项目进度汇报材料（最终修订版）.pdf");
        // Filler bytes rather than a real document: the row gets a file that exists, with a known
        // size and a long name.
        TestEnv::writeFile(doc, QByteArray(48213, 'p'));
        const QString voice = dir + QStringLiteral("/语音.wav");
        TestEnv::writeFile(voice, QByteArray(64000, '\0'));

        auto text = [](const QString& t) {
            return QJsonObject{{QStringLiteral("kind"), QStringLiteral("text")}, {QStringLiteral("text"), t}};
        };
        auto file = [](const QString& name, const QString& media, const QString& local) {
            QJsonObject o{{QStringLiteral("kind"), QStringLiteral("file")},
                          {QStringLiteral("name"), name},
                          {QStringLiteral("media"), media}};
            // Without a local path the key is left out altogether, which is how the peer's files
            // below start: announced, but not yet on disk.
            if (!local.isEmpty())
                o.insert(QStringLiteral("localPath"), local);
            return o;
        };
        p->onChatMessage(peer(text(QStringLiteral("周末一起去爬山吗？我把上次的照片和视频都发给你。"))),
                         false);
        p->onChatMessage(
            own(text(QStringLiteral("好啊！顺便把项目汇报材料也发你一份。")), QStringLiteral("sent")), true);
        p->onChatMessage(
            own(file(QFileInfo(doc).fileName(), QStringLiteral("file"), doc), QStringLiteral("sent")), true);
        p->onChatMessage(
            own(file(QFileInfo(image).fileName(), QStringLiteral("image"), image), QStringLiteral("sent")),
            true);
        p->onChatMessage(
            own(file(QFileInfo(video).fileName(), QStringLiteral("video"), video), QStringLiteral("sent")),
            true);
        QJsonObject v = file(QStringLiteral("语音.wav"), QStringLiteral("voice"), voice);
        // The length travels in the message itself; the voice file is only zero bytes with no
        // header to read it from.
        v.insert(QStringLiteral("durationMs"), 3200);
        p->onChatMessage(own(v, QStringLiteral("sent")), true);
        // A peer's voice message claiming a length no voice message has: shown without one.
        QJsonObject odd = peer(file(QStringLiteral("语音.wav"), QStringLiteral("voice"), {}));
        odd.insert(QStringLiteral("durationMs"), 1e18);
        odd.insert(QStringLiteral("chatPath"),
                   QStringLiteral("__chat__/5a1b2c3d-1111-4222-8333-444455556666"));
        p->onChatMessage(odd, false);
        // The download is reported under the same chatPath the message carried, so the message has
        // to be added first.
        p->onDownloadFinished(odd.value(QStringLiteral("chatPath")).toString(), voice, false);
        p->onChatMessage(own(text(QStringLiteral("这条还在路上")), QStringLiteral("pending")), true);
        p->onChatMessage(own(text(QStringLiteral("这条没有发出去")), QStringLiteral("failed")), true);
        QJsonObject waiting =
            peer(file(QStringLiteral("山顶全景照片（超长文件名用来测试换行是否正常显示）.jpg"),
                      QStringLiteral("image"), {}));
        // No download result is ever reported for this path, so the row is captured still without
        // its file.
        waiting.insert(QStringLiteral("chatPath"),
                       QStringLiteral("__chat__/0a1b2c3d-1111-4222-8333-444455556666"));
        p->onChatMessage(waiting, false);
        QJsonObject broken = peer(file(QStringLiteral("坏掉的文件.zip"), QStringLiteral("file"), {}));
        broken.insert(QStringLiteral("chatPath"),
                      QStringLiteral("__chat__/9a1b2c3d-1111-4222-8333-444455556666"));
        p->onChatMessage(broken, false);
        // The bound is inclusive: the first attempt plus every retry must fail. With a limit of 3,
        // four failures would be reported.
        for (int i = 0; i <= ChatPanel::kMaxFetchRetries; ++i)
            p->onDownloadFailed(broken.value(QStringLiteral("chatPath")).toString(),
                                QStringLiteral("对端已关闭该文件"));
        QJsonObject sticker = peer(text(QString()));
        // Inserting an existing key replaces its value, so this turns the text message into a kind
        // that no other message here uses, with empty text.
        sticker.insert(QStringLiteral("kind"), QStringLiteral("sticker"));
        p->onChatMessage(sticker, false);
        p->onChatMessage(peer(text(QStringLiteral(
                             "<b>不是粗体</b> https://example.com/一个很长很长的链接地址/路径/参数?q=1"))),
                         false);
    }

private Q_SLOTS:
    void initTestCase()
    {
        // A failure here stops the whole run. Without such a font the Chinese text would not
        // render properly, and both the pictures and the measured widths would mean little.
        QVERIFY2(!QFontDatabase::families(QFontDatabase::SimplifiedChinese).isEmpty(),
                 "no CJK font installed");
    }

    void conversation_data()
    {
        // The column names must match the QFETCH calls in both tests, since flood_data reuses this
        // table.
        QTest::addColumn<QString>("theme");
        QTest::addColumn<bool>("minimum");
        QTest::newRow("dark default") << "dark" << false;
        QTest::newRow("dark minimum") << "dark" << true;
        QTest::newRow("light default") << "light" << false;
        QTest::newRow("light minimum") << "light" << true;
    }
    void conversation()
    {
        QFETCH(QString, theme);
        QFETCH(bool, minimum);
        Theme::apply(*qApp, theme);
        MainWindow w(nullptr, nullptr);
        ChatPanel* p = w.chatView();
        QVERIFY(p);
        p->setOwnerUserId(1);
        // Done before the friend is set, so that messages kept from an earlier data row are gone
        // when the conversation opens.
        p->historyStore().removeHistory(5);
        p->setFriendContext(5, QStringLiteral("爱丽丝·来自遥远北方城市的长名字好友"));
        p->setSessionActive(false, QStringLiteral("dev-5-abcdef"), QString());
        fill(p);
        // A tab widget hides every page but the current one, and the grabs and geometry checks
        // need the chat page laid out and visible.
        w.findChild<QTabWidget*>(QStringLiteral("MainTabs"))->setCurrentIndex(1);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // Resizing after the window is exposed makes the filled conversation lay itself out again
        // in the smaller space.
        if (minimum)
            w.resize(w.minimumSizeHint());
        // Lets the event loop run so that pending layout and painting finish before anything is
        // grabbed or measured.
        QTest::qWait(300);
        // For the dark theme at minimum size this gives chat-dark-min.png; the other grabs put
        // panel-, all- or panel-select- in front. A rerun into the same folder overwrites them.
        const QString name = QStringLiteral("chat-%1-%2.png")
                                 .arg(theme, minimum ? QStringLiteral("min") : QStringLiteral("default"));
        QVERIFY(w.grab().save(TestEnv::shotsDir() + QLatin1Char('/') + name));
        QVERIFY(p->grab().save(TestEnv::shotsDir() + QStringLiteral("/panel-") + name));
        // The whole conversation, every row at once.
        QWidget* host = p->findChild<QWidget*>(QStringLiteral("ChatMsgHost"));
        QVERIFY(host->grab().save(TestEnv::shotsDir() + QStringLiteral("/all-") + name));

        // Every composer button is whole inside the panel; the list is at its end.
        for (const char* text : {"图片/视频", "按住 说话", "文件", "删除所选", "发送"}) {
            QPushButton* b = nullptr;
            for (QPushButton* c : p->findChildren<QPushButton*>())
                if (c->text() == QString::fromUtf8(text))
                    b = c;
            QVERIFY2(b, text);
            // The button's position is relative to its own parent, so it is mapped to panel
            // coordinates before the comparison.
            const QRect r(b->mapTo(p, QPoint(0, 0)), b->size());
            // Two separate failures are covered. In a panel 400 wide, a 60 wide button at x 360
            // ends at 420 and fails here; one squeezed to 40 may lie inside the panel, but fails
            // the width check below if its hint is 60.
            QVERIFY2(p->rect().contains(r), text);
            QVERIFY2(b->width() >= b->minimumSizeHint().width(), text);
        }
        QScrollBar* bar = p->findChild<QScrollArea*>(QStringLiteral("ChatScroll"))->verticalScrollBar();
        QCOMPARE(bar->value(), bar->maximum());
        // Selection mode draws its check boxes.
        ChatMessageRow* r = p->messageRows().at(1);
        // Comes last because it switches the panel to selection mode, while the grabs and button
        // checks above are for the normal mode.
        r->onLongPress(r);
        QTest::qWait(50);
        QVERIFY(p->grab().save(TestEnv::shotsDir() + QStringLiteral("/panel-select-") + name));
    }

    // A friend's flood: the view keeps its newest 2000 rows and ends at the newest one.
    void flood_data() { conversation_data(); }
    void flood()
    {
        QFETCH(QString, theme);
        QFETCH(bool, minimum);
        Theme::apply(*qApp, theme);
        MainWindow w(nullptr, nullptr);
        ChatPanel* p = w.chatView();
        p->setOwnerUserId(1);
        p->historyStore().removeHistory(5);
        p->setFriendContext(5, QStringLiteral("爱丽丝·来自遥远北方城市的长名字好友"));
        w.findChild<QTabWidget*>(QStringLiteral("MainTabs"))->setCurrentIndex(1);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        if (minimum)
            w.resize(w.minimumSizeHint());
        // With a limit of 2000, 2100 messages are sent, so the oldest 100, indices 0 to 99, have
        // to go.
        const int total = LocalChatStore::kMaxMessages + 100;
        for (int i = 0; i < total; ++i) {
            p->onChatMessage(floodText(i), false);
            // Lets layout and painting catch up with the visible window now and then, instead of
            // leaving all the work to the end.
            if (i % 200 == 0)
                QCoreApplication::processEvents();
        }
        // Compared without waiting. Events were last processed at index 2000, so the rows for the
        // final 99 messages must be trimmed within onChatMessage itself.
        QCOMPARE(p->messageRows().size(), LocalChatStore::kMaxMessages);
        QScrollBar* bar = p->findChild<QScrollArea*>(QStringLiteral("ChatScroll"))->verticalScrollBar();
        // Requiring a maximum above zero keeps a list that is not laid out yet, where value and
        // maximum are both 0, from passing.
        QTRY_VERIFY_WITH_TIMEOUT(bar->maximum() > 0 && bar->value() == bar->maximum(), 5000);
        QTest::qWait(300);
        // Checked again after a pause, because late layout could still raise the maximum and leave
        // the view short of the end.
        QCOMPARE(bar->value(), bar->maximum());
        // The newest row is the one in sight, whole.
        ChatMessageRow* last = p->messageRows().last();
        QWidget* viewport = p->findChild<QScrollArea*>(QStringLiteral("ChatScroll"))->viewport();
        // Index 2099 is not a multiple of 3, so the last row holds the short text, which helps it
        // fit whole even at minimum size.
        const QRect inView(last->mapTo(viewport, QPoint(0, 0)), last->size());
        QVERIFY(viewport->rect().contains(inView));
        const QString name = QStringLiteral("flood-%1-%2.png")
                                 .arg(theme, minimum ? QStringLiteral("min") : QStringLiteral("default"));
        QVERIFY(w.grab().save(TestEnv::shotsDir() + QLatin1Char('/') + name));
    }
};

int main(int argc, char** argv)
{
    // The application object must exist before any widget or font query.
    QApplication app(argc, argv);
    // Qt derives settings and standard data locations from these names, so they are set before a
    // test creates a window.
    app.setOrganizationName(QStringLiteral("KestruneTest"));
    app.setApplicationName(QStringLiteral("chatshots"));
    TestChatShots t;
    // The result is the number of failed tests, so the process exits with 0 only when all pass.
    return QTest::qExec(&t, argc, argv);
}

#include "tst_chat_shots.moc"
