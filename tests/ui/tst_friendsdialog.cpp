/*
 * Drives the friends dialog on its own, without a main window: initTestCase fills one server,
 * open() builds a fresh dialog for most tests, and each test clicks, waits for the lists or the
 * message line, and then reads what the server received. The server's state carries over from test
 * to test, so the order matters: there are two friends at first, three once bob is accepted, and
 * two again after he is deleted. Answers arrive through the event loop, which is why contents are
 * awaited and not read at once. Expected message boxes must be taken, or cleanup fails the test.
 */
#include "DevicesRig.h"
#include "FriendTestUtil.h"

#include "ui/dialogs/FriendsDialog.h"
#include "ui/kit/Theme.h"

#include <QHelpEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QSignalSpy>
#include <QToolTip>

using namespace FriendTest;

// The friends manager against the stateful fake server: the label rule, the error map, its
// lists and what a reload keeps, device answers for a friend no longer selected, the
// changes with their REST bodies and the order of its signals.
class FriendsDialogTest : public QObject
{
    Q_OBJECT

    fake::FakeServer server;
    std::unique_ptr<fake::DemoState> demo;
    std::unique_ptr<ApiClient> api;
    std::unique_ptr<BoxAnswerer> boxes;
    qint64 me = 0, alice = 0, carol = 0, bob = 0;

    // One dialog with shortcuts to the widgets inside it. Only dialog owns anything; the plain
    // pointers are good as long as it lives. Moving an Open is fine, because the dialog itself
    // stays at its address.
    struct Open
    {
        std::unique_ptr<FriendsDialog> dialog;
        QListWidget* friends = nullptr;
        QListWidget* requests = nullptr;
        QListWidget* devices = nullptr;
        QLabel* message = nullptr;
        QTabWidget* tabs = nullptr;
    };
    // Finds the lists by position: on the first page the friends come before the devices, and the
    // second page has the requests. A new list on either page can shift them. The dialog is shown
    // without exec(), so the test goes on at once, with the lists still to be filled.
    Open open()
    {
        Open o;
        o.dialog = std::make_unique<FriendsDialog>(api.get());
        o.tabs = o.dialog->findChild<QTabWidget*>();
        const QList<QListWidget*> first = o.tabs->widget(0)->findChildren<QListWidget*>();
        o.friends = first.value(0);
        o.devices = first.value(1);
        o.requests = o.tabs->widget(1)->findChild<QListWidget*>();
        // Restricted to direct children, so that a label with the same object name inside a tab
        // page is not taken for the dialog's message line.
        o.message = o.dialog->findChild<QLabel*>(QStringLiteral("MutedLabel"), Qt::FindDirectChildrenOnly);
        o.dialog->show();
        return o;
    }
    // Looks a row up by the id in its data and gives null when there is none, so it also serves as
    // a condition to wait on. Rows are replaced on a reload, so the result should not be kept
    // across one.
    static QListWidgetItem* rowOf(QListWidget* list, const QVariant& id)
    {
        for (int i = 0; i < list->count(); ++i) {
            if (list->item(i)->data(Qt::UserRole) == id)
                return list->item(i);
        }
        return nullptr;
    }
    static QStringList texts(QListWidget* list)
    {
        QStringList out;
        for (int i = 0; i < list->count(); ++i)
            out.append(list->item(i)->text());
        return out;
    }
    // Entries have the form "title|text". Taking them empties the record, which leaves cleanup
    // with just the boxes the test did not expect.
    QStringList takeBoxes()
    {
        const QStringList seen = boxes->seen;
        boxes->seen.clear();
        return seen;
    }

private Q_SLOTS:
    void initTestCase()
    {
        Theme::apply(*qApp, QStringLiteral("light"));
        QVERIFY(server.listen());
        demo = std::make_unique<fake::DemoState>(&server);
        // Ten minutes in milliseconds, well beyond the length of a run, so devices touched once
        // below still read as online in the last test.
        demo->setOnlineWindowMs(10 * 60 * 1000);
        me = demo->addUser(QStringLiteral("demo"), QStringLiteral("demo1234"));
        alice = demo->addUser(QStringLiteral("alice"), QStringLiteral("alice1234"), QStringLiteral("Alice"));
        carol = demo->addUser(QStringLiteral("carol"), QStringLiteral("carol1234"));
        bob = demo->addUser(QStringLiteral("bob"), QStringLiteral("bob12345"), QStringLiteral("Bob"));
        demo->makeFriends(me, alice);
        demo->makeFriends(me, carol);
        demo->setRemark(me, alice, QStringLiteral("小爱"));
        demo->setFriendTags(me, alice, {demo->addTag(me, QStringLiteral("家人"))});
        demo->issueToken(alice, QStringLiteral("dev-a1"), QStringLiteral("爱的笔记本"));
        // Touching is what makes a device online here: dev-a1 and dev-c1 are later expected as
        // "在线", and dev-a2, which is issued but not touched, as "离线".
        demo->touchDevice(QStringLiteral("dev-a1"));
        demo->issueToken(alice, QStringLiteral("dev-a2"), QStringLiteral("旧手机"));
        demo->issueToken(carol, QStringLiteral("dev-c1"), QStringLiteral("卡罗尔的服务器"));
        demo->setDevicePlatform(QStringLiteral("dev-c1"), QStringLiteral("server"));
        demo->touchDevice(QStringLiteral("dev-c1"));
        // Bob only asks here. He becomes a friend when requestsAndTheirAnswers accepts him.
        demo->addFriendRequest(bob, me);
        api = std::make_unique<ApiClient>();
        api->setBaseUrl(server.baseUrl());
        api->setDeviceId(QStringLiteral("dev-me"));
        // Issued for the same device id that the client was just given, so token and device agree
        // without a login.
        api->setToken(demo->issueToken(me, QStringLiteral("dev-me"), QStringLiteral("pc")));
        boxes = std::make_unique<BoxAnswerer>();
    }

    void cleanup()
    {
        // Runs after each data row as well as after each plain test, so the report names the very
        // row that left a box behind.
        const QStringList seen = takeBoxes();
        QVERIFY2(seen.isEmpty(), qPrintable(seen.join(QLatin1Char('\n'))));
    }

    // The rule these rows pin down: the trimmed remark is the name, or the nickname if the remark
    // is blank. The username follows in full-width brackets unless it equals that name or the name
    // is empty, in which case it stands alone. Tags come last, after two spaces, joined by ", "
    // with empty ones left out.
    void labelRule_data()
    {
        QTest::addColumn<QJsonObject>("record");
        QTest::addColumn<QString>("label");
        auto rec = [](const char* remark, const char* nick, const char* user, QJsonArray tags = {}) {
            return QJsonObject{{QStringLiteral("remark"), QString::fromUtf8(remark)},
                               {QStringLiteral("nickname"), QString::fromUtf8(nick)},
                               {QStringLiteral("username"), QString::fromUtf8(user)},
                               {QStringLiteral("tagNames"), tags}};
        };
        QTest::newRow("remark") << rec("Bob", "Bobby", "bob1") << QStringLiteral("Bob（bob1）");
        QTest::newRow("nickname") << rec("", "Bobby", "bob1") << QStringLiteral("Bobby（bob1）");
        QTest::newRow("nickname equal") << rec("", "bob1", "bob1") << QStringLiteral("bob1");
        QTest::newRow("user only") << rec("", "", "bob1") << QStringLiteral("bob1");
        // The remark wins even when it equals the username, so the nickname "x" does not come into
        // play and the label is plain "bob1".
        QTest::newRow("remark equal") << rec("bob1", "x", "bob1") << QStringLiteral("bob1");
        QTest::newRow("blank remark") << rec("   ", "Bobby", "bob1") << QStringLiteral("Bobby（bob1）");
        // Only the remark loses its spaces: " R " becomes "R", while " U " keeps its own inside
        // the brackets. The nickname is not used at all.
        QTest::newRow("remark trimmed, names not") << rec(" R ", " N ", " U ") << QStringLiteral("R（ U ）");
        QTest::newRow("case matters") << rec("", "Bob1", "bob1") << QStringLiteral("Bob1（bob1）");
        QTest::newRow("tags") << rec("", "", "u", {QStringLiteral("同事"), QString(), QStringLiteral("家人")})
                              << QStringLiteral("u  [同事, 家人]");
        QTest::newRow("ampersand tag")
            << rec("R", "", "U", {QStringLiteral("A&B")}) << QStringLiteral("R（U）  [A&B]");
        QTest::newRow("markup stays text") << rec("<b>x</b>", "", "u") << QStringLiteral("<b>x</b>（u）");
        // Guards against filling a pattern with chained arg() calls. "%1（%2）" filled with "%2"
        // gives "%2（%2）", and filling that with "%1" gives "%1（%1）" instead of the expected
        // "%2（%1）".
        QTest::newRow("percent signs stay text") << rec("", "%2", "%1") << QStringLiteral("%2（%1）");
        QTest::newRow("percent remark") << rec("%1", "", "%2") << QStringLiteral("%1（%2）");
        QTest::newRow("empty") << QJsonObject() << QString();
    }
    void labelRule()
    {
        QFETCH(QJsonObject, record);
        QFETCH(QString, label);
        QCOMPARE(FriendsDialog::friendLabel(record), label);
        // The window's tree and the dialog build their labels through two functions, so each
        // record is put through both to keep them the same.
        QCOMPARE(MainWindow::friendTitle(record), label);
    }

    void requestErrors_data()
    {
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("shown");
        QTest::newRow("not found, any case")
            << QStringLiteral("USER Not Found") << QStringLiteral("未找到该用户");
        QTest::newRow("friends") << QStringLiteral("already friends") << QStringLiteral("你们已是好友");
        // This text fits two entries, "already exists" and "yourself". The expected answer is the
        // one for a request already sent, so the order in which the entries are tried matters.
        QTest::newRow("first match wins") << QStringLiteral("already exists (not yourself)")
                                          << QStringLiteral("已发送过申请，请等待对方确认");
        QTest::newRow("confirm") << QStringLiteral("Please confirm it")
                                 << QStringLiteral("对方已向你发起申请，请到「待确认」处理");
        QTest::newRow("self") << QStringLiteral("cannot add yourself") << QStringLiteral("不能添加自己");
        // An error that fits no entry is shown unchanged, so nothing the server said gets lost.
        QTest::newRow("other") << QStringLiteral("HTTP 502 Bad Gateway")
                               << QStringLiteral("HTTP 502 Bad Gateway");
    }
    void requestErrors()
    {
        QFETCH(QString, error);
        QFETCH(QString, shown);
        QCOMPARE(FriendsDialog::requestErrorText(error), shown);
    }

    void listsCountsAndWhatAReloadKeeps()
    {
        Open o = open();
        // Connected before the event loop runs again, so the signal from the first load is still
        // ahead and gets counted.
        QSignalSpy changed(o.dialog.get(), &FriendsDialog::friendsChanged);
        QTRY_COMPARE(o.friends->count(), 2);
        QTRY_COMPARE(changed.count(), 1);
        QCOMPARE(o.message->text(), QStringLiteral("好友 2 人"));
        QVERIFY(texts(o.friends).contains(QStringLiteral("小爱（alice）  [家人]")));
        QTRY_COMPARE(o.tabs->tabText(1), QStringLiteral("待确认 (1)"));
        QCOMPARE(texts(o.requests), QStringList{QStringLiteral("Bob（bob）  申请加好友")});

        o.friends->setCurrentItem(rowOf(o.friends, alice));
        QTRY_COMPARE(o.devices->count(), 2);
        // Each row is the name, the platform in brackets, the probe result and the state, set
        // apart by two spaces.
        QCOMPARE(texts(o.devices), (QStringList{QStringLiteral("爱的笔记本  [desktop]  未探测  在线"),
                                                QStringLiteral("旧手机  [desktop]  未探测  离线")}));
        // An offline device stays listed but is disabled, so the user sees it and cannot pick it
        // for a connection.
        QVERIFY(!(o.devices->item(1)->flags() & Qt::ItemIsEnabled));

        // Taken as a baseline because selecting alice has already asked for her devices.
        const int asked = int(server.requestsTo(QStringLiteral("/api/friends/%1/devices").arg(alice)).size());
        StartupUi::click(o.dialog.get(), QStringLiteral("刷新"));
        QTRY_COMPARE(changed.count(), 2);
        // The list was filled again, so alice's row is looked up anew. The selection has to follow
        // her id and not the old item.
        QCOMPARE(o.friends->currentItem(), rowOf(o.friends, alice));
        QTRY_COMPARE(o.devices->count(), 2);
        // Exactly one more: restoring the selection after a reload asks for the devices once, not
        // once for the cleared row and again for the restored one.
        QCOMPARE(server.requestsTo(QStringLiteral("/api/friends/%1/devices").arg(alice)).size(), asked + 1);
    }

    void deviceAnswerForAnotherFriendIsDropped()
    {
        Open o = open();
        QTRY_COMPARE(o.friends->count(), 2);
        fake::Route late;
        late.response = fake::HttpResponse::ok(
            QJsonArray{QJsonObject{{QStringLiteral("deviceId"), QStringLiteral("x")},
                                   {QStringLiteral("deviceName"), QStringLiteral("迟到的终端")},
                                   {QStringLiteral("online"), true}}});
        // Long enough for carol's ordinary answer to come in first, although alice's devices were
        // asked for before hers.
        late.delayMs = 300;
        // Serves one request only, after which alice's devices come from the server's own state
        // again for the later tests.
        late.uses = 1;
        server.addRoute("GET", QStringLiteral("/api/friends/%1/devices").arg(alice), late);
        o.friends->setCurrentItem(rowOf(o.friends, alice));
        // Follows with no wait in between, so alice's answer is still on its way when the
        // selection changes.
        o.friends->setCurrentItem(rowOf(o.friends, carol));
        QTRY_COMPARE(o.devices->count(), 1);
        // 450 ms is more than the 300 ms delay, so the late answer has come in by the time of the
        // check. If it were accepted, the list would hold "迟到的终端" instead of carol's device.
        QTest::qWait(450);
        QCOMPARE(texts(o.devices), QStringList{QStringLiteral("卡罗尔的服务器  [server]  未探测  在线")});
    }

    void connectHandsOverTheDeviceAndCloses()
    {
        Open o = open();
        QTRY_COMPARE(o.friends->count(), 2);
        // With no device chosen the dialog shows a hint and stays open, which the rest of the test
        // relies on.
        StartupUi::click(o.dialog.get(), QStringLiteral("连接终端"));
        QCOMPARE(takeBoxes(), QStringList{QStringLiteral("提示|请选择要连接的终端")});
        o.friends->setCurrentItem(rowOf(o.friends, carol));
        QTRY_COMPARE(o.devices->count(), 1);
        o.devices->setCurrentRow(0);
        QSignalSpy connectSpy(o.dialog.get(), &FriendsDialog::connectFriendDevice);
        StartupUi::click(o.dialog.get(), QStringLiteral("连接终端"));
        QCOMPARE(connectSpy.count(), 1);
        // The signal carries the device id, the bare name and the platform, not the row's text
        // with its brackets and state.
        QCOMPARE(connectSpy.at(0),
                 (QList<QVariant>{QStringLiteral("dev-c1"), QStringLiteral("卡罗尔的服务器"),
                                  QStringLiteral("server")}));
        // The dialog has accepted itself, so a caller in exec() gets control back right after the
        // signal.
        QCOMPARE(o.dialog->result(), int(QDialog::Accepted));
    }

    void requestsAndTheirAnswers()
    {
        Open o = open();
        QTRY_COMPARE(o.friends->count(), 2);
        StartupUi::click(o.dialog.get(), QStringLiteral("发送好友申请"));
        // The empty field is caught in the dialog during the click, so the message is there at
        // once and needs no waiting.
        QCOMPARE(o.message->text(), QStringLiteral("请输入用户名或邮箱"));
        auto* edit = StartupUi::edit(o.dialog.get(), QStringLiteral("用户名 / 邮箱 / 手机号"));
        edit->setText(QStringLiteral("nobody"));
        StartupUi::click(o.dialog.get(), QStringLiteral("发送好友申请"));
        QTRY_COMPARE(o.message->text(), QStringLiteral("未找到该用户"));
        // After a failure the typed name stays, so the user can correct it; after a success
        // further down the field is emptied.
        QCOMPARE(edit->text(), QStringLiteral("nobody"));
        const qint64 erin = demo->addUser(QStringLiteral("erin"), QStringLiteral("erin1234"));
        // The spaces are there to be trimmed: the message must name "erin" without them.
        edit->setText(QStringLiteral("  erin "));
        // Sends through the field's own signal instead of the button, so both ways of sending are
        // covered.
        emit edit->returnPressed();
        QTRY_COMPARE(o.message->text(), QStringLiteral("已向 erin 发送好友申请，等待对方确认"));
        QCOMPARE(edit->text(), QString());
        bool pending = false;
        // Looks in the server's state as well, because the message alone would not prove who asked
        // whom.
        for (const auto& r : demo->pendingRequests())
            pending = pending || (r.fromUser == me && r.toUser == erin);
        QVERIFY(pending);

        // Accepting bob's request: friends, requests and tags reload, the window is told.
        QSignalSpy changed(o.dialog.get(), &FriendsDialog::friendsChanged);
        // Nothing is selected yet, so this click must end in a hint and leave bob's request open
        // for the second one.
        StartupUi::click(o.dialog.get(), QStringLiteral("同意"));
        QCOMPARE(takeBoxes(), QStringList{QStringLiteral("提示|请先选择一条申请")});
        QTRY_COMPARE(o.requests->count(), 1);
        o.requests->setCurrentRow(0);
        StartupUi::click(o.dialog.get(), QStringLiteral("同意"));
        QTRY_COMPARE(o.tabs->tabText(1), QStringLiteral("待确认"));
        // Alice and carol plus bob. The tests down to the delete test count on these three.
        QTRY_COMPARE(o.friends->count(), 3);
        QVERIFY(changed.count() >= 2);
        // Read through last(), since the path is shared by all confirmations and the newest is the
        // one just sent.
        const fake::HttpRequest confirm = server.requestsTo(QStringLiteral("/api/friends/confirm")).last();
        QCOMPARE(confirm.jsonBody().value(QStringLiteral("accept")).toBool(), true);
        QVERIFY(confirm.jsonBody().value(QStringLiteral("requestId")).toInteger() > 0);
    }

    // Return in the account or tag-name field does that field's action once and nothing
    // else: no second request, no reload of the lists whose count would replace the outcome.
    void returnInAFieldActsOnce_data()
    {
        QTest::addColumn<int>("tab");
        QTest::addColumn<QString>("placeholder");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("outcome");
        // "nobody" is no user, so this row leaves no request behind. The second row does create a
        // tag, "by-return", which stays on the server for the tests that follow.
        QTest::newRow("friend request")
            << 2 << QStringLiteral("用户名 / 邮箱 / 手机号") << QStringLiteral("nobody")
            << QStringLiteral("/api/friends/request") << QStringLiteral("未找到该用户");
        QTest::newRow("new tag") << 3 << QStringLiteral("新标签名称") << QStringLiteral("by-return")
                                 << QStringLiteral("/api/friends/tags") << QStringLiteral("标签已创建");
    }
    void returnInAFieldActsOnce()
    {
        QFETCH(int, tab);
        QFETCH(QString, placeholder);
        QFETCH(QString, text);
        QFETCH(QString, path);
        QFETCH(QString, outcome);
        Open o = open();
        // A field gets keyboard focus only in the active window, and without focus the typed keys
        // would not reach it.
        QVERIFY(QTest::qWaitForWindowActive(o.dialog.get()));
        QTRY_VERIFY(o.message->text().startsWith(QStringLiteral("好友 ")));
        // The first load must be over before the counts are taken. Otherwise its own list request
        // could arrive later and look like a reload caused by the key.
        QTRY_VERIFY(server.openExchanges() == 0);
        // Counts POST only, because the tags path is also read with GET when the dialog loads its
        // tags.
        auto posts = [&] {
            int n = 0;
            for (const fake::HttpRequest& r : server.requestsTo(path))
                n += r.method == "POST" ? 1 : 0;
            return n;
        };
        const int postsBefore = posts();
        const int listLoads = int(server.requestsTo(QStringLiteral("/api/friends")).size());
        o.tabs->setCurrentIndex(tab);
        QLineEdit* field = StartupUi::edit(o.dialog.get(), placeholder);
        field->setFocus();
        QTRY_VERIFY(field->hasFocus());
        QTest::keyClicks(field, text);
        QTest::keyClick(field, Qt::Key_Return);
        QTRY_COMPARE(o.message->text(), outcome);
        // Whatever else the key set off has reached the server by now.
        QTest::qWait(300);
        QCOMPARE(posts(), postsBefore + 1);
        QCOMPARE(server.requestsTo(QStringLiteral("/api/friends")).size(), listLoads);
        // Compared a second time after the wait, as a reload would have put the "好友 … 人" count in
        // its place by now.
        QCOMPARE(o.message->text(), outcome);
        // In a QDialog, Return in a field also clicks the default button. With no default button
        // the key can trigger only the field's own action.
        for (QPushButton* b : o.dialog->findChildren<QPushButton*>())
            QVERIFY2(!b->isDefault(), qPrintable(b->text()));
    }

    void remarkLengthAndRoundTrip()
    {
        Open o = open();
        QTRY_COMPARE(o.friends->count(), 3);
        o.friends->setCurrentItem(rowOf(o.friends, alice));
        InputAnswerer input;
        const QString path = QStringLiteral("/api/friends/%1/remark").arg(alice);
        // One character more than the 64 allowed, so the dialog must refuse it without asking the
        // server.
        input.answers = {QString(65, QLatin1Char('r'))};
        StartupUi::click(o.dialog.get(), QStringLiteral("设置备注"));
        // The last part is the text the prompt starts with, here the current remark, so the user
        // edits it and does not begin from nothing.
        QCOMPARE(input.seen, QStringList{QStringLiteral("设置备注|备注名（留空清除）：|小爱")});
        QCOMPARE(takeBoxes(), QStringList{QStringLiteral("提示|备注最长 64 个字符")});
        QCOMPARE(server.requestsTo(path).size(), 0);
        // Spaces are trimmed to an empty remark, which is valid and clears it. The label then
        // falls back from "小爱（alice）" to "Alice（alice）".
        input.answers = {QStringLiteral("   ")};
        StartupUi::click(o.dialog.get(), QStringLiteral("设置备注"));
        QTRY_COMPARE(o.message->text(), QStringLiteral("备注已更新"));
        QCOMPARE(server.requestsTo(path).value(0).jsonBody(),
                 (QJsonObject{{QStringLiteral("remark"), QString()}}));
        QTRY_VERIFY(texts(o.friends).contains(QStringLiteral("Alice（alice）  [家人]")));
    }

    // The 64-unit limit on the remark as the friends manager applies it: counted in UTF-16
    // units after trimming, so a character outside the BMP counts twice.
    void remarkLimitThroughTheManager_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("sent");
        const QString face = QString::fromUcs4(U"\U0001F600");
        // 2 + 64 + 1 = 67 units are typed and 64 are left after trimming, so this one just fits.
        // Counting before trimming would refuse it.
        QTest::newRow("64 after trimming")
            << QStringLiteral("  ") + QString(64, QChar(0x5907)) + QStringLiteral(" ") << true;
        // Each of these characters takes a surrogate pair, so 32 of them make 64 units and pass,
        // while 33 make 66 and are refused.
        QTest::newRow("32 outside the BMP") << face.repeated(32) << true;
        QTest::newRow("33 outside the BMP") << face.repeated(33) << false;
    }
    void remarkLimitThroughTheManager()
    {
        QFETCH(QString, typed);
        QFETCH(bool, sent);
        Open o = open();
        QTRY_VERIFY(rowOf(o.friends, alice));
        o.friends->setCurrentItem(rowOf(o.friends, alice));
        const QString path = QStringLiteral("/api/friends/%1/remark").arg(alice);
        // The previous test and the earlier rows have already sent remarks to this path, so only
        // the difference counts.
        const int before = int(server.requestsTo(path).size());
        InputAnswerer input;
        input.answers = {typed};
        StartupUi::click(o.dialog.get(), QStringLiteral("设置备注"));
        QCOMPARE(input.seen.size(), 1);
        if (!sent) {
            QCOMPARE(takeBoxes(), QStringList{QStringLiteral("提示|备注最长 64 个字符")});
            // Gives a request sent by mistake time to reach the server; without the wait the count
            // would prove nothing.
            QTest::qWait(100);
            QCOMPARE(server.requestsTo(path).size(), before);
            return;
        }
        QTRY_COMPARE(o.message->text(), QStringLiteral("备注已更新"));
        QCOMPARE(server.requestsTo(path).size(), before + 1);
        QCOMPARE(server.requestsTo(path).last().jsonBody(),
                 (QJsonObject{{QStringLiteral("remark"), typed.trimmed()}}));
    }

    void deleteTellsTheWindowInOrder()
    {
        Open o = open();
        QTRY_COMPARE(o.friends->count(), 3);
        o.friends->setCurrentItem(rowOf(o.friends, bob));
        QStringList order;
        // Connected after the friends have loaded, so the signal of the first load is not in the
        // recorded order.
        connect(o.dialog.get(), &FriendsDialog::friendRemoved, this,
                [&](qint64 id) { order.append(QStringLiteral("removed %1").arg(id)); });
        connect(o.dialog.get(), &FriendsDialog::friendsChanged, this,
                [&] { order.append(QStringLiteral("changed")); });
        // First the question is answered with no, and the answerer is set back at once, because
        // the second click needs a yes.
        boxes->accept = false;
        StartupUi::click(o.dialog.get(), QStringLiteral("删除好友"));
        boxes->accept = true;
        QCOMPARE(takeBoxes(), QStringList{QStringLiteral(
                                  "删除好友|确定删除好友「Bob（bob）」？若其终端已连接将同时断开。")});
        // A short wait, so that a deletion started in spite of the refusal would have time to show
        // in the order.
        QTest::qWait(100);
        QVERIFY(order.isEmpty());
        StartupUi::click(o.dialog.get(), QStringLiteral("删除好友"));
        // The same question again. Its text was checked above, so it is only taken out of
        // cleanup's way.
        takeBoxes();
        QTRY_COMPARE(o.friends->count(), 2);
        // The outcome must still be there after the list was reloaded, and not be replaced by the
        // count of friends.
        QCOMPARE(o.message->text(), QStringLiteral("已删除好友"));
        // The removal has to be told before any change, so a listener knows which friend is gone
        // before it reloads its list. Only the first three entries are compared; later ones are
        // left open.
        QCOMPARE(order.mid(0, 3), (QStringList{QStringLiteral("removed %1").arg(bob),
                                               QStringLiteral("changed"), QStringLiteral("changed")}));
        QVERIFY(!demo->friendsOf(me).contains(bob));
    }

    void tagsOfAFriendThroughThePicker()
    {
        Open o = open();
        // Two again, since the test before this one deleted bob.
        QTRY_COMPARE(o.friends->count(), 2);
        o.friends->setCurrentItem(rowOf(o.friends, carol));
        const qint64 work = demo->addTag(me, QStringLiteral("A&B"));
        OnDialog<QDialog> pick([&](QDialog* d) {
            QPushButton* chip = nullptr;
            // The search runs again on each try until a chip turns up. It goes by the tagId
            // property, because there are other tags by now and the text of a chip is escaped.
            QTRY_VERIFY((chip = [&]() -> QPushButton* {
                            for (QPushButton* b : d->findChildren<QPushButton*>(QStringLiteral("TagChip"))) {
                                if (b->property("tagId").toLongLong() == work && b->isVisible())
                                    return b;
                            }
                            return nullptr;
                        }()) != nullptr);
            chip->click();
            d->accept();
        });
        StartupUi::click(o.dialog.get(), QStringLiteral("设置标签"));
        QTRY_COMPARE(o.message->text(), QStringLiteral("标签已更新"));
        const fake::HttpRequest assign = server.requestsTo(QStringLiteral("/api/friends/tags/assign")).last();
        QCOMPARE(assign.jsonBody(), (QJsonObject{{QStringLiteral("friendUserId"), carol},
                                                 {QStringLiteral("tagIds"), QJsonArray{work}}}));
        // Carol has neither remark nor nickname, so her username stands alone before the tag.
        QTRY_VERIFY(texts(o.friends).contains(QStringLiteral("carol  [A&B]")));
    }

    void demoWorldShowsAFriendAndARequest()
    {
        // What ./scripts/run starts: demo and alice are friends, bob has asked demo.
        fake::FakeServer demoServer;
        // Its own server, state and client, so the demo data stays apart from what the other tests
        // share.
        QVERIFY(demoServer.listen());
        fake::DemoState world(&demoServer);
        world.seedDemo();
        ApiClient client;
        client.setBaseUrl(demoServer.baseUrl());
        bool loggedIn = false;
        client.login(QStringLiteral("demo"), QStringLiteral("demo1234"), QStringLiteral("pc"),
                     [&](bool ok, const QJsonObject&, const QString&) { loggedIn = ok; });
        // The dialog's requests need the login, so it is created only once the login has
        // succeeded. Waiting also keeps the callback from writing to loggedIn after the test has
        // ended.
        QTRY_VERIFY(loggedIn);
        FriendsDialog d(&client);
        auto* tabs = d.findChild<QTabWidget*>();
        QListWidget* friends = tabs->widget(0)->findChild<QListWidget*>();
        // The dialog is never shown here, so this also proves that creating it is enough to start
        // the loading.
        QTRY_COMPARE(friends->count(), 1);
        QCOMPARE(friends->item(0)->text(), QStringLiteral("小爱（alice）  [家人]"));
        QTRY_COMPARE(tabs->tabText(1), QStringLiteral("待确认 (1)"));
        QTRY_COMPARE(d.findChildren<QWidget*>(QStringLiteral("TagManageChip")).size(), 2);
    }

    // Answers to a dialog that was closed and destroyed reach nothing: not the dialog the
    // user opened next, which shows its own lists, nor its signals.
    void lateRepliesAfterCloseChangeNothing()
    {
        // One record with the fields of a friend, a request and a tag at once, so the same late
        // answer would make a row or chip in whichever list took it.
        const QJsonObject late{{QStringLiteral("userId"), 999},
                               {QStringLiteral("friendshipId"), 998},
                               {QStringLiteral("id"), 997},
                               {QStringLiteral("username"), QStringLiteral("late")},
                               {QStringLiteral("name"), QStringLiteral("迟到的标签")}};
        const QStringList paths{QStringLiteral("/api/friends"), QStringLiteral("/api/friends/incoming"),
                                QStringLiteral("/api/friends/tags")};
        // Counts per path before either dialog exists. The first dialog adds one request to each
        // and the second adds another, hence +1 and +2 below.
        QHash<QString, int> asked;
        for (const QString& path : paths) {
            asked[path] = int(server.requestsTo(path).size());
            fake::Route slow;
            slow.response = fake::HttpResponse::ok(QJsonArray{late});
            slow.delayMs = 300;
            // Used up by the first dialog, so the second one gets the real data without delay.
            slow.uses = 1;
            server.addRoute("GET", path, slow);
        }
        {
            // The inner block ends this dialog's life while its three answers are still held back.
            // The wait inside it makes sure the slow routes were taken by this dialog and not left
            // for the next.
            Open first = open();
            // The slow answers belong to this dialog's requests only.
            for (const QString& path : paths)
                QVERIFY(server.waitForRequests(path, asked[path] + 1));
            first.dialog->reject();
        }
        Open next = open();
        QSignalSpy changed(next.dialog.get(), &FriendsDialog::friendsChanged);
        // Two answers per path, the late one and the next dialog's own. Checking earlier could
        // pass merely because the late answers had not been sent yet.
        for (const QString& path : paths)
            QVERIFY(server.waitForAnswers(path, asked[path] + 2));
        QTRY_VERIFY(server.openExchanges() == 0);
        QTest::qWait(200); // the client hands the last answers to their callbacks
        // One signal, from this dialog's own load. A second would mean that an answer meant for
        // the first dialog had reached it.
        QTRY_COMPARE(changed.count(), 1);
        QVERIFY(!texts(next.friends).join(QLatin1Char('|')).contains(QStringLiteral("late")));
        QVERIFY(!texts(next.requests).join(QLatin1Char('|')).contains(QStringLiteral("late")));
        QVERIFY(!StartupUi::hasLabel(next.dialog.get(), QStringLiteral("迟到的标签")));
        QVERIFY(next.friends->count() > 0);
        // The count in the message must match the rows of this dialog, so a late list cannot have
        // changed the one without the other.
        QCOMPARE(next.message->text(), QStringLiteral("好友 %1 人").arg(next.friends->count()));
    }

    // At the dialog's smallest size long names are cut; hovering any row of the three lists
    // shows its whole text.
    void rowsShowTheirWholeTextOnHover()
    {
        const QString longDevice =
            QStringLiteral("卡罗尔放在公司机房里的那台很旧很旧的备用服务器（请勿关机）");
        demo->issueToken(carol, QStringLiteral("dev-c2"), longDevice);
        demo->touchDevice(QStringLiteral("dev-c2"));
        // Long username and long nickname both go into the request's row, which makes it too wide
        // for the smallest dialog.
        const qint64 asker =
            demo->addUser(QStringLiteral("zhang_san_feng_from_wudang_mountain"), QStringLiteral("zsf12345"),
                          QStringLiteral("武当山上的张三丰真人"));
        demo->addFriendRequest(asker, me);
        Open o = open();
        o.dialog->resize(o.dialog->minimumSizeHint());
        QTRY_VERIFY(rowOf(o.friends, carol));
        o.friends->setCurrentItem(rowOf(o.friends, carol));
        QTRY_COMPARE(o.devices->count(), 2);
        QTRY_VERIFY(o.requests->count() > 0);
        for (QListWidget* list : {o.friends, o.devices, o.requests}) {
            // The requests are on another page than the friends and devices, so the page with the
            // list is brought forward before its rows are hovered.
            o.tabs->setCurrentWidget(list->parentWidget());
            QTRY_VERIFY(list->isVisible());
            for (int i = 0; i < list->count(); ++i) {
                QListWidgetItem* item = list->item(i);
                // A row scrolled out of view has its rectangle outside the viewport, and the hover
                // point would miss it.
                list->scrollToItem(item);
                const QPoint at = list->visualItemRect(item).center();
                // The tooltip event is sent directly to the viewport, so the test depends neither
                // on the real pointer nor on the hover delay.
                QHelpEvent hover(QEvent::ToolTip, at, list->viewport()->mapToGlobal(at));
                QApplication::sendEvent(list->viewport(), &hover);
                QTRY_COMPARE(QToolTip::text(), item->text());
                QToolTip::hideText();
            }
        }
        // Makes sure the long name really was among the rows just hovered, so the loop did not
        // pass on short rows alone.
        QVERIFY(texts(o.devices).join(QString()).contains(longDevice));
    }
};

QTEST_MAIN(FriendsDialogTest)
#include "tst_friendsdialog.moc"
