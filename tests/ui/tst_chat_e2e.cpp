/*
 * One executable plays both clients: main runs either the child's side or the tests, and the tests
 * compare the two ends of each exchange. This side is read directly through the window, engine and
 * history store, the other through requests that return JSON. The tests share one rig, one child
 * and their histories and depend on their declaration order; the restart test, for example, counts
 * the records left by those before it. Sessions, deliveries and files arrive asynchronously, so
 * waits run the event loop against a deadline.
 */
#include "ChatChild.h"
#include "ChatMediaFixture.h"
#include "DevicesRig.h"

#include "support/TestEnv.h"
#include "ui/chat/ChatMessageRow.h"
#include "ui/chat/ChatPanel.h"
#include "ui/kit/Theme.h"

#include <QApplication>
#include <QFileInfo>
#include <QFontDatabase>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTabWidget>
#include <QTest>
#include <QTextEdit>

#include <atomic>
#include <csignal>
#include <memory>

// Two friends chat, each a real client in its own process against the fake server: this
// process's main window (user "demo") and a child client (user "alice") steered through
// ChatChild. Text, a file, an image and a video go both ways over a direct session and over
// the relay; the receiver's rows reach their final state and files arrive byte for byte;
// unread marks follow while the conversation is not in view; the history outlives a restart
// of the child; a tampered history is set aside and the conversation goes on.
class ChatEndToEndTest : public QObject
{
    Q_OBJECT

private:
    // Declared before the child and the box answerer, so it is destroyed after them.
    DevicesRig rig;
    ChatChild::Process child;
    std::unique_ptr<BoxAnswerer> boxes;
    // Chosen here and handed to the child's configuration, so this side knows the peer's device ID
    // before the child has started.
    QString childId = QStringLiteral("dev-alice-0002");
    qint64 aliceId = 0;
    QString aliceTitle = QStringLiteral("爱丽丝·来自遥远北方城市的长名字好友");
    QString media; // files offered in this run
    // What the file picker hook returns; it is read at the moment of the click.
    QString nextPick;

    // Borrowed from the rig's window, so it is valid only between the rig's setUp and tearDown.
    ChatPanel* panel() const { return rig.window->chatView(); }

    // Every call is a round trip to the child and returns a snapshot, so waits have to call it
    // again instead of keeping the result.
    QJsonArray childRows()
    {
        return child.request(QStringLiteral("state")).value(QStringLiteral("rows")).toArray();
    }

    // The child's row whose record carries this text, or whose offered name is `name`.
    QJsonObject childRow(const QString& key, const QString& value)
    {
        // The first match wins, and an empty object means there is none. A record without the key
        // compares as an empty string.
        for (const QJsonValue& v : childRows()) {
            const QJsonObject r = v.toObject();
            if (r.value(QStringLiteral("record")).toObject().value(key).toString() == value)
                return r;
        }
        return {};
    }

    // Returns a live row that belongs to the panel, or null. Switching conversations replaces the
    // rows, so look the row up again afterwards and do not keep the pointer.
    ChatMessageRow* myRow(const QString& key, const QString& value) const
    {
        for (ChatMessageRow* r : panel()->messageRows()) {
            if (r->record.value(key).toString() == value)
                return r;
        }
        return nullptr;
    }

    void sendFromHere(const QString& text)
    {
        auto* input = panel()->findChild<QTextEdit*>(QStringLiteral("ChatInput"));
        input->setPlainText(text);
        // The text goes through the editor and the Return key, so the panel's own checks decide
        // whether it is sent.
        QTest::keyClick(input, Qt::Key_Return);
    }

    void offerFromHere(const QString& path, const QString& button)
    {
        // Must be set before the click, because the picker hook runs inside it.
        nextPick = path;
        QAbstractButton* b = StartupUi::button(panel(), button);
        QVERIFY(b && b->isEnabled());
        b->click();
    }

    bool openBothSides()
    {
        // The friend is set first and the device second, since a session is shown within a
        // conversation; the child gets its open and select requests in the same order.
        panel()->setFriendContext(aliceId, aliceTitle);
        panel()->setSessionActive(false, childId, aliceTitle);
        const QJsonObject o =
            child.request(QStringLiteral("open"), {{QStringLiteral("friend"), rig.userId},
                                                   {QStringLiteral("title"), QStringLiteral("演示用户")}});
        child.request(QStringLiteral("select"), {{QStringLiteral("device"), rig.deviceId}});
        return o.value(QStringLiteral("ok")).toBool();
    }

    bool connected(bool relay)
    {
        // Only starts the connection; the loops below wait for the result. Returns true when the
        // session runs over the wanted kind of path and both ends can use it.
        rig.engine->connectDevice(childId);
        // One deadline covers both loops, so time spent waiting for this side is taken from the
        // wait for the child.
        QDeadlineTimer deadline(45000);
        while (!deadline.hasExpired() &&
               !(rig.engine->sessionReadyTo(childId) && rig.engine->isRelayTo(childId) == relay))
            QTest::qWait(50);
        // The loop also ends when time runs out, so its condition has to be tested again.
        if (!rig.engine->sessionReadyTo(childId) || rig.engine->isRelayTo(childId) != relay)
            return false;
        // The child's end is keyed as well once it can take a file.
        while (!deadline.hasExpired()) {
            // The device is selected anew in each round so that the canFiles read next refers to
            // this session.
            child.request(QStringLiteral("select"), {{QStringLiteral("device"), rig.deviceId}});
            if (child.request(QStringLiteral("state")).value(QStringLiteral("canFiles")).toBool())
                return true;
            QTest::qWait(100);
        }
        return false;
    }

    // A new session over whichever path the two clients find now: an older relayed one may
    // still stand on this side only, since the child has restarted.
    bool freshSession()
    {
        rig.engine->disconnectPeer(childId);
        QDeadlineTimer deadline(45000);
        // The old session has to be gone before connecting again, or sessionReadyTo could be
        // answered by the old one.
        while (!deadline.hasExpired() && rig.engine->isConnectedTo(childId))
            QTest::qWait(20);
        rig.engine->connectDevice(childId);
        while (!deadline.hasExpired() && !rig.engine->sessionReadyTo(childId))
            QTest::qWait(50);
        // Passing the path just found as the expected one accepts both direct and relayed
        // sessions; what the call adds is the wait for the child's end.
        return connected(rig.engine->isRelayTo(childId));
    }

    // Text, a file, an image and a video both ways over whatever session is up; `tag` keeps
    // the runs apart.
    void exchangeEverything(const QString& tag)
    {
        QVERIFY(openBothSides());
        // The file button becomes enabled only when a session can carry files, so this is the
        // point from which everything may be sent.
        QTRY_VERIFY(StartupUi::button(panel(), QStringLiteral("文件"))->isEnabled());

        // Blanks only: nothing is sent and the editor keeps them.
        const int before = int(panel()->messageRows().size());
        sendFromHere(QStringLiteral("  \n  "));
        QCOMPARE(int(panel()->messageRows().size()), before);
        QCOMPARE(panel()->findChild<QTextEdit*>(QStringLiteral("ChatInput"))->toPlainText(),
                 QStringLiteral("  \n  "));

        // Text, here to there.
        const QString hello = QStringLiteral("你好，%1").arg(tag);
        sendFromHere(hello);
        // The own row is there as soon as the key press returns, so it needs no wait; only its
        // status changes later.
        ChatMessageRow* mine = myRow(QStringLiteral("text"), hello);
        QVERIFY(mine);
        // The row is live, and the expression is evaluated again on each try, so the record is
        // seen changing to "sent".
        QTRY_COMPARE_WITH_TIMEOUT(mine->record.value(QStringLiteral("sendStatus")).toString(),
                                  QStringLiteral("sent"), 15000);
        QCOMPARE(mine->sendMarkText(), QString());
        QTRY_VERIFY_WITH_TIMEOUT(!childRow(QStringLiteral("text"), hello).isEmpty(), 15000);
        QCOMPARE(childRow(QStringLiteral("text"), hello).value(QStringLiteral("self")).toBool(), false);

        // Text, there to here.
        const QString back = QStringLiteral("收到 %1").arg(tag);
        QVERIFY(child.request(QStringLiteral("sendText"), {{QStringLiteral("text"), back}})
                    .value(QStringLiteral("ok"))
                    .toBool());
        QTRY_VERIFY_WITH_TIMEOUT(myRow(QStringLiteral("text"), back), 15000);
        QVERIFY(!myRow(QStringLiteral("text"), back)->self);
        // The text showing up here does not yet prove that the child has learned of it, so the
        // status of its own row is checked as well.
        QTRY_COMPARE_WITH_TIMEOUT(childRow(QStringLiteral("text"), back)
                                      .value(QStringLiteral("record"))
                                      .toObject()
                                      .value(QStringLiteral("sendStatus"))
                                      .toString(),
                                  QStringLiteral("sent"), 15000);

        // A file, an image and a video, here to there.
        struct Offer
        {
            // Holds the full path; the rows are looked up by its file name alone.
            QString name;
            QString button;
            // How the child's row text must begin once the file is stored; left empty for the
            // image and the video, which have their own checks.
            QString finalPrefix;
        };
        const QString dir = TestEnv::scratchDir() + QLatin1Char('/') + tag;
        QDir().mkpath(dir);
        const QString file = dir + QStringLiteral("/报告 ") + tag + QStringLiteral(".bin");
        QVERIFY(TestEnv::writeFile(file, TestEnv::noise(700000, 7)));
        const QString image = dir + QStringLiteral("/海边.png");
        QImage img(400, 220, QImage::Format_RGB32);
        img.fill(QColor(30, 140, 200));
        QVERIFY(img.save(image));
        const QString video = dir + QStringLiteral("/旅行.mp4");
        QVERIFY(ChatMediaFixture::writeVideo(video, 20));
        const QList<Offer> offers = {{file, QStringLiteral("文件"), QStringLiteral("[文件] ")},
                                     {image, QStringLiteral("图片/视频"), QString()},
                                     {video, QStringLiteral("图片/视频"), QString()}};
        // All three are offered before any is checked, so several offers are outstanding at once.
        for (const Offer& o : offers)
            offerFromHere(o.name, o.button);
        for (const Offer& o : offers) {
            const QString name = QFileInfo(o.name).fileName();
            ChatMessageRow* own = myRow(QStringLiteral("name"), name);
            QVERIFY2(own, qPrintable(name));
            QTRY_COMPARE_WITH_TIMEOUT(own->record.value(QStringLiteral("sendStatus")).toString(),
                                      QStringLiteral("sent"), 15000);
            QJsonObject there;
            // A plain loop instead of QTRY keeps the last snapshot, whose text then explains a
            // failure.
            QDeadlineTimer deadline(30000);
            while (!deadline.hasExpired()) {
                there = childRow(QStringLiteral("name"), name);
                if (!there.value(QStringLiteral("localPath")).toString().isEmpty())
                    break;
                QTest::qWait(100);
            }
            const QString got = there.value(QStringLiteral("localPath")).toString();
            QVERIFY2(!got.isEmpty(), qPrintable(name + QStringLiteral(": ") +
                                                there.value(QStringLiteral("text")).toString()));
            // Compares the full contents, so a file of the right length with wrong bytes fails
            // too.
            QCOMPARE(TestEnv::readFile(got), TestEnv::readFile(o.name));
            // The file must land below the child's own home, not in the download folder of the
            // user running the test.
            QVERIFY(got.startsWith(child.base + QStringLiteral("/home/Downloads/downloads/")));
            QVERIFY(!(QFile::permissions(got) & QFileDevice::ExeOwner));
            const QString shown = there.value(QStringLiteral("text")).toString();
            // A plain file ends as a label with its name, a video as the name under which it was
            // stored, which is taken from the path since it may differ from the offered one, and
            // an image as no text at all.
            if (!o.finalPrefix.isEmpty())
                QVERIFY2(shown.startsWith(o.finalPrefix), qPrintable(shown));
            else if (o.name == video)
                QCOMPARE(shown, QFileInfo(got).fileName()); // thumbnail, then the name
            else
                QCOMPARE(shown, QString()); // the picture alone
        }

        // A file, there to here.
        const QString theirs = dir + QStringLiteral("/回信.txt");
        QVERIFY(TestEnv::writeFile(theirs, TestEnv::noise(123457, 9)));
        QVERIFY(child.request(QStringLiteral("sendFile"), {{QStringLiteral("path"), theirs}})
                    .value(QStringLiteral("sent"))
                    .toBool());
        // The row appears with the offer, while localPath is filled only when the file is
        // complete, so both are awaited. The row is looked up on each try because it does not
        // exist at first.
        QTRY_VERIFY_WITH_TIMEOUT(
            myRow(QStringLiteral("name"), QStringLiteral("回信.txt")) &&
                !myRow(QStringLiteral("name"), QStringLiteral("回信.txt"))->localPath.isEmpty(),
            30000);
        ChatMessageRow* arrived = myRow(QStringLiteral("name"), QStringLiteral("回信.txt"));
        QCOMPARE(TestEnv::readFile(arrived->localPath), TestEnv::readFile(theirs));
        QVERIFY(arrived->bubbleText().startsWith(QStringLiteral("[文件] ")));
        QVERIFY(arrived->localPath.startsWith(
            QStandardPaths::writableLocation(QStandardPaths::DownloadLocation)));
    }

    // Returned by value, so a test can alter its copy and later go back to the ordinary timing by
    // calling this again.
    static P2pEngine::Timing timing()
    {
        P2pEngine::Timing t = DevicesRig::engineTiming();
        t.lanPunchWindowMs = 300;
        t.wanPunchWindowMs = 300;
        return t;
    }

    // The child offers `size` bytes of noise under `name` and is stopped (SIGSTOP) on this
    // side's engine thread once `stopAt` bytes of it are stored here, so the rest cannot
    // arrive whatever the machine's speed. The chat path of the offer, empty when that did
    // not happen in time.
    QString offerAndStallAt(const QString& name, int size, qint64 stopAt, QByteArray* bytes)
    {
        const QString dir = TestEnv::scratchDir() + QStringLiteral("/stalled");
        QDir().mkpath(dir);
        *bytes = TestEnv::noise(size, 13);
        if (!TestEnv::writeFile(dir + QLatin1Char('/') + name, *bytes))
            return {};
        // Read in advance because the callback runs on another thread and should carry plain
        // values only.
        const qint64 pid = child.pid();
        // Written on the engine's thread and read on this one, hence atomic; shared so that the
        // callback never refers to a variable that has gone.
        auto fired = std::make_shared<std::atomic<bool>>(false);
        const QMetaObject::Connection stopper = connect(
            rig.engine.get(), &P2pEngine::downloadProgress, rig.engine.get(),
            [pid, fired, stopAt](const QString& rel, qint64 received, qint64) {
                // Progress is reported repeatedly, and exchange lets only the first report past
                // the limit send the signal. With a limit of 262144 and a file of 3000000 bytes,
                // the child stops after about 9 percent.
                if (rel.startsWith(QLatin1String("__chat__/")) && received >= stopAt &&
                    !fired->exchange(true))
                    ::kill(pid_t(pid), SIGSTOP);
            },
            Qt::DirectConnection);
        const QString path = dir + QLatin1Char('/') + name;
        child.request(QStringLiteral("sendFile"), {{QStringLiteral("path"), path}});
        QDeadlineTimer deadline(20000);
        // The wait has to process events, as the offer also needs the panel on this thread to
        // create a row and ask for the file.
        while (!fired->load() && !deadline.hasExpired())
            QTest::qWait(20);
        // On return the child is still stopped. It keeps its sockets but answers nothing, so the
        // caller must resume it before sending it another request.
        disconnect(stopper);
        ChatMessageRow* row = myRow(QStringLiteral("name"), name);
        return fired->load() && row ? row->chatPath : QString();
    }

    QJsonObject storedRecord(qint64 friendId, const QString& chatPath) const
    {
        // Reads the history store and not the panel's rows, so it also finds messages of a
        // conversation that is not in view. Without a match the object is empty.
        for (const QJsonValue& v : panel()->historyStore().loadMessages(friendId)) {
            if (v.toObject().value(QStringLiteral("chatPath")).toString() == chatPath)
                return v.toObject();
        }
        return {};
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The names and messages are Chinese, so a machine without a suitable font fails here with
        // a clear reason.
        QVERIFY2(!QFontDatabase::families(QFontDatabase::SimplifiedChinese).isEmpty(),
                 "no CJK font installed");
        Theme::apply(*qApp, QStringLiteral("dark"));
        QVERIFY(rig.setUp());
        // Possible only after setUp, which creates the engine.
        rig.engine->setTiming(timing());
        // The account and the friendship must exist on the server before the child signs in with
        // them.
        aliceId = rig.demo->addUser(QStringLiteral("alice"), QStringLiteral("alice1234"), aliceTitle);
        rig.demo->makeFriends(rig.userId, aliceId);
        boxes = std::make_unique<BoxAnswerer>();
        // Replaces the file dialog, which would otherwise block the test. The path is read through
        // this at click time, so each offer can name another file.
        panel()->setFilePickerForTest([this](const QString&, const QString&) { return nextPick; });

        ChildClient::Config c;
        c.user = QStringLiteral("alice");
        c.password = QStringLiteral("alice1234");
        c.deviceId = childId;
        c.deviceName = QStringLiteral("爱丽丝的笔记本");
        QVERIFY(child.start(rig.server.baseUrl(), c));
        // The second condition guards the pointer used by the third. Being online is not enough:
        // the server must also hold the child's endpoint profile before this side logs in.
        QTRY_VERIFY_WITH_TIMEOUT(rig.demo->isOnline(childId) && rig.demo->device(childId) &&
                                     !rig.demo->device(childId)->endpointProfile.isEmpty(),
                                 30000);
        QVERIFY(child.waitSignedIn());
        rig.logIn();
        rig.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(rig.window.get()));
        QCOMPARE(panel()->ownerUserId(), rig.userId);
    }

    void cleanup()
    {
        // Runs after each test. The list is copied and cleared before the check, because a failing
        // QVERIFY2 returns at once and the boxes would then be reported against the next test too.
        const QStringList seen = boxes->seen;
        boxes->seen.clear();
        QVERIFY2(seen.isEmpty(), qPrintable(seen.join(QLatin1Char('\n'))));
        // Nor may any box have opened in the other client.
        const QJsonArray childBoxes =
            child.request(QStringLiteral("state")).value(QStringLiteral("boxes")).toArray();
        QVERIFY2(childBoxes.isEmpty(), QJsonDocument(childBoxes).toJson().constData());
    }

    void cleanupTestCase()
    {
        rig.tearDown();
        // The child is stopped only here because cleanup still questions it after the last test.
        child.stop();
    }

    void anUnopenedConversationCollectsUnreadMessages()
    {
        QVERIFY(connected(false));
        // The conversation is opened on this side alone; opening it at the child would mark the
        // message as read on arrival.
        panel()->setFriendContext(aliceId, aliceTitle);
        panel()->setSessionActive(false, childId, aliceTitle);
        QTRY_VERIFY(StartupUi::button(panel(), QStringLiteral("发送"))->isEnabled());
        sendFromHere(QStringLiteral("先打个招呼"));
        // The child has no conversation open: the message waits in its inbox and history.
        const QJsonObject who{{QStringLiteral("friend"), rig.userId},
                              {QStringLiteral("device"), rig.deviceId}};
        // Unread state is kept for the friend and for the device, so the request names both and
        // each mark is checked.
        QTRY_VERIFY_WITH_TIMEOUT(
            child.request(QStringLiteral("unread"), who).value(QStringLiteral("friend")).toBool(), 15000);
        QVERIFY(child.request(QStringLiteral("unread"), who).value(QStringLiteral("device")).toBool());
        QVERIFY(child.request(QStringLiteral("unread"), who).value(QStringLiteral("lastAt")).toInteger() > 0);
        QCOMPARE(child.request(QStringLiteral("state")).value(QStringLiteral("friendTab")).toString(),
                 QStringLiteral("好友 (1)"));
        // The message is in the child's history but has no row yet, as rows exist only for the
        // open conversation.
        QVERIFY(child.request(QStringLiteral("state")).value(QStringLiteral("rows")).toArray().isEmpty());
        const QJsonArray stored =
            child.request(QStringLiteral("history"), who).value(QStringLiteral("records")).toArray();
        QCOMPARE(stored.size(), 1);
        QCOMPARE(stored.at(0).toObject().value(QStringLiteral("text")).toString(),
                 QStringLiteral("先打个招呼"));
        // Opened, the conversation shows it from the history.
        QVERIFY(openBothSides());
        QCOMPARE(childRows().size(), 1);
        QCOMPARE(childRows().at(0).toObject().value(QStringLiteral("text")).toString(),
                 QStringLiteral("先打个招呼"));

        // Here the friends page is not in view: a reply marks alice unread and counts.
        QCOMPARE(rig.window->findChild<QTabWidget*>(QStringLiteral("MainTabs"))->currentIndex(), 0);
        child.request(QStringLiteral("sendText"), {{QStringLiteral("text"), QStringLiteral("在的")}});
        // The conversation is open and gets its row although its page is hidden, so unread depends
        // on what is in view and not on what is open.
        QTRY_VERIFY_WITH_TIMEOUT(myRow(QStringLiteral("text"), QStringLiteral("在的")), 15000);
        QVERIFY(panel()->isFriendUnread(aliceId));
        QVERIFY(panel()->isDeviceUnread(childId));
        QCOMPARE(rig.window->findChild<QTabWidget*>(QStringLiteral("MainTabs"))->tabText(1),
                 QStringLiteral("好友 (1)"));
        // Marking the friend as read also clears the mark of the friend's device.
        panel()->markFriendRead(aliceId);
        QVERIFY(!panel()->isDeviceUnread(childId));

        // With the conversation in view, a message is read as it arrives: no mark, no count.
        rig.window->findChild<QTabWidget*>(QStringLiteral("MainTabs"))->setCurrentIndex(1);
        rig.window->findChild<QTabWidget*>(QStringLiteral("FriendContentTabs"))->setCurrentIndex(0);
        rig.window->activateWindow();
        // The chat counts as in view only with both tabs selected and the window active, and
        // activation is granted asynchronously, hence the wait.
        QTRY_VERIFY(rig.window->isChatViewActive());
        child.request(QStringLiteral("sendText"), {{QStringLiteral("text"), QStringLiteral("看得见")}});
        QTRY_VERIFY_WITH_TIMEOUT(myRow(QStringLiteral("text"), QStringLiteral("看得见")), 15000);
        QVERIFY(!panel()->isFriendUnread(aliceId));
        // Looking at the open conversation acknowledged it: no friend is unread any more, so
        // the unread count is gone as well.
        QCOMPARE(rig.window->findChild<QTabWidget*>(QStringLiteral("MainTabs"))->tabText(1),
                 QStringLiteral("好友"));
        // Returns to the tab the test started from, so the following tests find the window as
        // before.
        rig.window->findChild<QTabWidget*>(QStringLiteral("MainTabs"))->setCurrentIndex(0);
    }

    void everythingGoesBothWaysOverADirectSession()
    {
        QVERIFY(connected(false));
        exchangeEverything(QStringLiteral("直连"));
        // Checked again at the end, so a switch to the relay during the exchange does not go
        // unnoticed.
        QCOMPARE(rig.engine->isRelayTo(childId), false);
    }

    void everythingGoesBothWaysOverTheRelay()
    {
        rig.engine->disconnectPeer(QString());
        // The old direct session has to be gone first, or connected would go on finding it and
        // never see a relayed one.
        QTRY_VERIFY_WITH_TIMEOUT(!rig.engine->isConnectedTo(childId), 10000);
        // Makes the panel look at the session state now, so the button can be checked without
        // waiting for its next update.
        panel()->refreshSendState();
        QVERIFY(!StartupUi::button(panel(), QStringLiteral("发送"))->isEnabled());
        // Both devices are cut off from direct contact, which leaves the relay as the only path
        // for the new session.
        QVERIFY(rig.relay->makeUnreachable(childId) != 0);
        QVERIFY(rig.relay->makeUnreachable(rig.deviceId) != 0);
        QVERIFY(connected(true));
        openBothSides();
        QTRY_COMPARE(rig.window->chatView()->findChild<QLabel*>(QStringLiteral("RelayNote"))->text(),
                     QStringLiteral("当前通过服务器中转，速度较慢"));
        exchangeEverything(QStringLiteral("中转"));
    }

    void theHistoryOutlivesARestart()
    {
        // Taken before the stop, as the reference for what must come back.
        const QJsonArray before =
            child.request(QStringLiteral("history"), {{QStringLiteral("friend"), rig.userId}})
                .value(QStringLiteral("records"))
                .toArray();
        // The six are the two texts, the file, the image, the video and the file in reply; blank
        // input leaves no record. 3 + 6 + 6 = 15, so a message added to an earlier test changes
        // this number.
        QCOMPARE(before.size(), 15); // three of the first test, six of each exchange
        child.stop();
        // With the same user and device ID the new process is the same client to the server and to
        // this side.
        ChildClient::Config c = child.config;
        QVERIFY(child.start(rig.server.baseUrl(), c));
        QVERIFY(child.waitSignedIn());
        // No device is selected and no session requested, so the rows have to come from the stored
        // history.
        child.request(QStringLiteral("open"), {{QStringLiteral("friend"), rig.userId}});
        const QJsonArray rows = childRows();
        QCOMPARE(rows.size(), before.size());
        // Rows and records are compared by index, so the order of the messages must survive as
        // well.
        for (int i = 0; i < rows.size(); ++i) {
            const QJsonObject r = rows.at(i).toObject();
            const QJsonObject rec = before.at(i).toObject();
            QCOMPARE(r.value(QStringLiteral("self")).toBool(), rec.value(QStringLiteral("self")).toBool());
            if (rec.value(QStringLiteral("kind")).toString() == QLatin1String("file")) {
                // Received files show from disk, nothing is fetched again.
                QVERIFY(!r.value(QStringLiteral("text")).toString().contains(QStringLiteral("接收中")));
                QVERIFY(QFileInfo::exists(r.value(QStringLiteral("localPath")).toString()));
            }
        }
    }

    void aTamperedHistoryIsSetAsideAndTheConversationGoesOn()
    {
        const LocalChatStore& store = panel()->historyStore();
        const QString path = store.filePath(aliceId);
        QByteArray bytes = TestEnv::readFile(path);
        QVERIFY(bytes.size() > 100);
        // Flips the lowest bit of the middle byte, so 0x41 would become 0x40. The length stays the
        // same, which means that only a check of the contents can notice.
        bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x01);
        QVERIFY(TestEnv::writeFile(path, bytes));
        // Leaving the conversation and returning forces the history to be loaded from the changed
        // file.
        panel()->setFriendContext(0, QString());
        panel()->setFriendContext(aliceId, aliceTitle);
        panel()->setSessionActive(false, childId, aliceTitle);
        QVERIFY(panel()->messageRows().isEmpty());
        QCOMPARE(store.setAsideFiles(aliceId).size(), 1);
        // The damaged file must be kept exactly as it was found, not repaired or cut.
        QCOMPARE(TestEnv::readFile(store.setAsideFiles(aliceId).first()), bytes);
        QTRY_VERIFY(StartupUi::button(panel(), QStringLiteral("发送"))->isEnabled());
        sendFromHere(QStringLiteral("重新开始"));
        QTRY_COMPARE_WITH_TIMEOUT(myRow(QStringLiteral("text"), QStringLiteral("重新开始"))
                                      ->record.value(QStringLiteral("sendStatus"))
                                      .toString(),
                                  QStringLiteral("sent"), 15000);
        // The new history holds the new message alone; nothing from the damaged file has been
        // carried over.
        const QJsonArray now = store.loadMessages(aliceId);
        QVERIFY2(now.size() == 1, QJsonDocument(now).toJson().constData());
        QCOMPARE(now.at(0).toObject().value(QStringLiteral("text")).toString(), QStringLiteral("重新开始"));
    }

    // The user opens another conversation while a file of this one is still arriving; the
    // fetch then times out once: it is asked for again a second later and lands in the
    // history of the conversation it belongs to.
    void aFileLeftWhileArrivingStillArrives()
    {
        QVERIFY(openBothSides());
        // The child was restarted by an earlier test, so a session still standing on this side may
        // have no counterpart.
        QVERIFY(freshSession());
        P2pEngine::Timing quick = timing();
        quick.heartbeatMs = 300;
        // A fetch that gets no data for a second now times out, so the stopped child leads to a
        // failure within the wait below.
        quick.downloadIdleMs = 1000;
        rig.engine->setTiming(quick);
        // Created before the fetch begins so that no failure is missed.
        QSignalSpy failed(rig.engine.get(), &P2pEngine::downloadFailed);
        QByteArray bytes;
        const QString name = QStringLiteral("离开时还在接收的文件.bin");
        const QString chatPath = offerAndStallAt(name, 3000000, 262144, &bytes);
        QVERIFY(!chatPath.isEmpty());

        const qint64 carolId = rig.demo->addUser(QStringLiteral("carol"), QStringLiteral("carol1234"),
                                                 QStringLiteral("卡罗尔·另一位同样有着很长名字的好友"));
        rig.demo->makeFriends(rig.userId, carolId);
        // Opening another conversation takes away the row that showed the fetch, so from here the
        // outcome can reach only the stored record.
        panel()->setFriendContext(carolId, QStringLiteral("卡罗尔·另一位同样有着很长名字的好友"));
        QTRY_VERIFY_WITH_TIMEOUT(!failed.isEmpty(), 10000);
        // The signal carries the chat path first and the message for the user second; the path
        // ties the failure to this very offer.
        QCOMPARE(failed.first().at(0).toString(), chatPath);
        QCOMPARE(failed.first().at(1).toString(), QStringLiteral("接收超时，请让对方重新发送"));
        // The child must run again before the second attempt, which it has to serve.
        QVERIFY(child.resume());
        // Back to the ordinary timing, so that neither the new attempt nor the next test works
        // under the one second limit.
        rig.engine->setTiming(timing());

        QTRY_VERIFY_WITH_TIMEOUT(
            !storedRecord(aliceId, chatPath).value(QStringLiteral("localPath")).toString().isEmpty(), 30000);
        const QJsonObject rec = storedRecord(aliceId, chatPath);
        // The first attempt failed, but the record of a file that did arrive must not keep an
        // error.
        QVERIFY(!rec.contains(QStringLiteral("error")));
        QCOMPARE(TestEnv::readFile(rec.value(QStringLiteral("localPath")).toString()), bytes);
        // The file finished while this conversation was open, so its history is where a misplaced
        // record would show up.
        QVERIFY(panel()->historyStore().loadMessages(carolId).isEmpty());
        panel()->setFriendContext(aliceId, aliceTitle);
        QVERIFY(myRow(QStringLiteral("name"), name)->bubbleText().startsWith(QStringLiteral("[文件] ")));
    }

    // A fetch stopped part-way and resumed into a partial file that has gained execute bits
    // meanwhile: the finished file has none.
    void aResumedFileGetsNoExecuteBit()
    {
        QVERIFY(openBothSides());
        QVERIFY(freshSession());
        QSignalSpy paused(rig.engine.get(), &P2pEngine::downloadPaused);
        QByteArray bytes;
        const QString name = QStringLiteral("续传的脚本.sh");
        const QString chatPath = offerAndStallAt(name, 3000000, 262144, &bytes);
        QVERIFY(!chatPath.isEmpty());
        // The session is ended from this side, as the stopped child cannot do it; the fetch is
        // then reported as paused and not as failed.
        rig.engine->disconnectPeer(childId);
        QTRY_VERIFY_WITH_TIMEOUT(!paused.isEmpty(), 10000);
        QCOMPARE(paused.first().at(0).toString(), chatPath);
        // Computed by the panel's own function, since a partial file already lies at its final
        // path.
        const QString partial = ChatPanel::chatTargetPath(panel()->chatDownloadDir(), chatPath, name);
        const qint64 received = paused.first().at(1).toLongLong();
        // Both bounds are strict: with nothing or everything received there would be no resuming
        // to test.
        QVERIFY(received > 0 && received < bytes.size());
        QCOMPARE(QFileInfo(partial).size(), received);
        const QFileDevice::Permissions exec =
            QFileDevice::ExeOwner | QFileDevice::ExeUser | QFileDevice::ExeGroup | QFileDevice::ExeOther;
        // The bits are added to the existing ones, so the file stays readable and writable for the
        // rest of the transfer.
        QVERIFY(QFile::setPermissions(partial, QFile::permissions(partial) | exec));

        // Has to come before the new session, because a stopped process cannot answer a connection
        // attempt.
        QVERIFY(child.resume());
        QVERIFY(freshSession());
        ChatMessageRow* row = myRow(QStringLiteral("name"), name);
        QVERIFY(row);
        // localPath stays empty while the file is partial, so a value means the resumed fetch has
        // finished.
        QTRY_VERIFY_WITH_TIMEOUT(!row->localPath.isEmpty(), 30000);
        QCOMPARE(row->localPath, partial); // resumed in place, not fetched anew beside it
        QCOMPARE(TestEnv::readFile(partial), bytes);
        // The mask leaves only the four execute flags, so the other permissions may be whatever
        // the system's defaults make them.
        QCOMPARE(QFile::permissions(partial) & exec, QFileDevice::Permissions());
    }
};

// A hand-written main is needed because the process must find out which role it has before any
// test runs.
int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // A value means this process was the child and is its exit code, with 0 counting as a value
    // too; an empty result means the tests are to run.
    if (const auto rc = ChatChild::runIfChild(app))
        return *rc;
    ChatEndToEndTest t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_chat_e2e.moc"
