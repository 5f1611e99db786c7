/*
 * Drives the settings dialog of a running client window and checks each change from outside: in
 * what peers list, in the saved preferences file, in the application style sheet and in where a
 * download lands. initTestCase builds the shared state in order: accounts and friendships, then
 * the login, then the friends' hosts that connect to this device. Both test slots share that one
 * rig and one preferences file, so the second starts from what the first saved. Each change goes
 * through inSettings, which opens the dialog, runs a callback in it and saves.
 */
#include "DevicesRig.h"
#include "SettingsDriver.h"

#include "app/DownloadFolder.h"
#include "support/TestEnv.h"
#include "ui/kit/Theme.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLineEdit>
#include <QListWidget>
#include <QTabWidget>
#include <QTest>

using namespace SettingsDriver;
using StartupUi::button;

// The settings dialog opened from the window's "设置", with real peers in their own
// processes: a share added, restricted to a tag and made private changes what two friends'
// clients list; the theme switches at once; the next download lands in the new folder.
class TestSettingsEndToEnd : public QObject
{
    Q_OBJECT

    DevicesRig rig;
    qint64 alice = 0;
    qint64 bob = 0;
    qint64 tagWork = 0;
    QString shareDir;
    QString ownDir;
    std::unique_ptr<TestHost> aliceHost;
    std::unique_ptr<TestHost> bobHost;
    std::unique_ptr<TestHost> ownHost;
    const QString ownHostId = QStringLiteral("dev-own-0002");

    // Logs a friend in without any dialog, with a token issued directly by the demo server state.
    // Returns null if the host does not start. The connect is only requested here, so the caller
    // has to wait for the session itself.
    std::unique_ptr<TestHost> startFriend(qint64 userId, const QString& device)
    {
        auto host = std::make_unique<TestHost>(device);
        TestHost::Options o;
        o.serverBaseUrl = rig.server.baseUrl();
        QJsonObject login = rig.server.probeTargets();
        // The token is issued for the same user and device that the login data names; change them
        // together.
        login.insert(QStringLiteral("token"), rig.demo->issueToken(userId, device, device));
        login.insert(QStringLiteral("deviceId"), device);
        login.insert(QStringLiteral("userId"), userId);
        o.loginData = login;
        o.timing = DevicesRig::hostTiming();
        o.mute = {QStringLiteral("status")};
        if (!host->start(o, 15000))
            return nullptr;
        host->request(QStringLiteral("connect"), {{QStringLiteral("deviceId"), rig.deviceId}});
        return host;
    }

    // The root names a friend's client is offered by this window's device now.
    static QStringList rootsSeenBy(TestHost& host)
    {
        // Marked before the request, so the wait looks only at later events and an answer to an
        // earlier call cannot satisfy it.
        const int from = host.mark();
        host.request(QStringLiteral("shareList"), {{QStringLiteral("path"), QString()}});
        const int at = host.waitForEvent(QStringLiteral("shareListReady"), {}, 10000, from);
        // A missing answer becomes a one-entry list, not an empty one. Otherwise a silent peer
        // would pass the checks that expect no shares.
        if (at < 0)
            return {QStringLiteral("<no answer>")};
        QStringList names;
        for (const QJsonValue& e : host.events().at(at).value(QStringLiteral("entries")).toArray())
            names.append(e.toObject().value(QStringLiteral("name")).toString());
        return names;
    }

    // Runs the settings dialog from the window's button; `act` works in it, then "保存".
    void inSettings(ModalScript& script, std::function<void(QDialog*)> act)
    {
        // Stays false if the dialog never opens. The step holds references to this frame, which
        // works because click() below returns only after the dialog has closed.
        bool ran = false;
        // First: the steps already queued are for what `act` opens inside the dialog.
        script.steps.prepend(onDialog("设置", [&](QDialog* d) {
            act(d);
            ran = true;
            button(d, "保存")->click();
        }));
        QAbstractButton* open = button(rig.window.get(), QStringLiteral("设置"));
        QVERIFY(open && open->isEnabled());
        open->click();
        QVERIFY(ran);
    }

    // Read from disk on each call, so checks see what was written and not what the window holds.
    // Content that does not parse gives an empty object, and the comparisons then fail.
    static QJsonObject savedFile()
    {
        return QJsonDocument::fromJson(TestEnv::readFile(LocalPrefs::filePath())).object();
    }

private Q_SLOTS:
    void initTestCase()
    {
        TestEnv::setClientIdentity();
        // Removed before the rig builds the window; the later check for exactly one saved share
        // counts on starting with none.
        QFile::remove(LocalPrefs::filePath());
        shareDir = QDir(TestEnv::scratchDir()).filePath(QStringLiteral("给朋友的资料"));
        QVERIFY(TestEnv::writeFile(shareDir + QStringLiteral("/readme.txt"), "hello"));
        ownDir = QDir(TestEnv::scratchDir()).filePath(QStringLiteral("own-share"));
        QVERIFY(TestEnv::writeFile(ownDir + QStringLiteral("/a.bin"), QByteArray(70000, 'a')));

        QVERIFY(rig.setUp());
        alice =
            rig.demo->addUser(QStringLiteral("alice"), QStringLiteral("alice1234"), QStringLiteral("爱丽丝"));
        bob = rig.demo->addUser(QStringLiteral("bob"), QStringLiteral("bob12345"), QStringLiteral("鲍勃"));
        rig.demo->makeFriends(rig.userId, alice);
        rig.demo->makeFriends(rig.userId, bob);
        tagWork = rig.demo->addTag(rig.userId, QStringLiteral("同事"));
        // The reply comes through the event loop. A refused request leaves this false and the wait
        // below times out.
        bool assigned = false;
        rig.api->assignFriendTags(alice, {tagWork},
                                  [&](bool ok, const QJsonObject&, const QString&) { assigned = ok; });
        QTRY_VERIFY(assigned);

        ownHost = rig.startHost(ownHostId, QStringLiteral("另一台电脑"), {ownDir});
        QVERIFY(ownHost);
        QVERIFY(rig.logInAndList({ownHostId}, 2));
        aliceHost = startFriend(alice, QStringLiteral("dev-alice-01"));
        bobHost = startFriend(bob, QStringLiteral("dev-bob-0001"));
        QVERIFY(aliceHost && bobHost);
        // startFriend only asked for the connections, so both sessions must be up before a listing
        // can be expected.
        QTRY_VERIFY_WITH_TIMEOUT(rig.engine->sessionReadyTo(QStringLiteral("dev-alice-01")) &&
                                     rig.engine->sessionReadyTo(QStringLiteral("dev-bob-0001")),
                                 15000);
        QCOMPARE(rootsSeenBy(*aliceHost), QStringList());
    }

    void cleanupTestCase()
    {
        // The hosts are logged in to the rig's server, so they stop before it is torn down.
        aliceHost.reset();
        bobHost.reset();
        ownHost.reset();
        rig.tearDown();
    }

    // Visible to both friends, then to the tagged friend only, then to nobody.
    void shareVisibilityReachesPeers()
    {
        Pickers pick;
        ModalScript script;
        const QString name = QFileInfo(shareDir).fileName();

        // Answers and steps are queued before the dialog opens, because everything below runs
        // nested inside one click. inSettings puts its own step in front, so the order is 设置,
        // 添加共享, 好友可见范围.
        pick.folders << shareDir;
        pick.items << QStringLiteral("好友可见");
        script.steps << onDialog("添加共享", [](QDialog* c) { button(c, "目录")->click(); })
                     << onDialog("好友可见范围", [](QDialog* e) { button(e, "确定")->click(); });
        inSettings(script, [](QDialog* d) { button(d, "添加共享")->click(); });
        QCOMPARE(savedFile().value("shares").toArray().size(), 1);
        // Polled, since the change reaches peers some time after the save; each try sends a new
        // request. Once alice sees the share, bob is asked only once.
        QTRY_COMPARE_WITH_TIMEOUT(rootsSeenBy(*aliceHost), QStringList{name}, 10000);
        QCOMPARE(rootsSeenBy(*bobHost), QStringList{name});

        pick.items << QStringLiteral("好友可见");
        script.steps << onDialog("好友可见范围", [](QDialog* e) {
            // Only alice was given the tag 同事 in initTestCase, so this must take the share away
            // from bob and leave it with her.
            setTicked(e, "仅指定标签可见", "同事", true);
            button(e, "确定")->click();
        });
        inSettings(script, [](QDialog* d) {
            d->findChild<QListWidget*>()->setCurrentRow(0);
            button(d, "修改可见性")->click();
        });
        const QJsonObject s = savedFile().value("shares").toArray().at(0).toObject();
        QCOMPARE(s.value("allowTags").toArray(), QJsonArray{tagWork});
        // Bob is polled first because his list is the one that changes. Alice's is the same before
        // and after, so checking her first would prove nothing about the new rule.
        QTRY_COMPARE_WITH_TIMEOUT(rootsSeenBy(*bobHost), QStringList(), 10000);
        QCOMPARE(rootsSeenBy(*aliceHost), QStringList{name});

        pick.items << QStringLiteral("本人可见");
        inSettings(script, [](QDialog* d) {
            d->findChild<QListWidget*>()->setCurrentRow(0);
            button(d, "修改可见性")->click();
        });
        QCOMPARE(savedFile().value("shares").toArray().at(0).toObject().value("visibility").toString(),
                 QStringLiteral("SELF_ONLY"));
        QTRY_COMPARE_WITH_TIMEOUT(rootsSeenBy(*aliceHost), QStringList(), 10000);
        QCOMPARE(rootsSeenBy(*bobHost), QStringList());
        QVERIFY(script.done());
        QVERIFY(script.boxes.isEmpty());
    }

    // The theme switches when the dialog saves; the next download lands in the new folder;
    // the server recorded the device's visibility.
    void themeAndDownloadFolder()
    {
        ModalScript script;
        const QString folder = QDir(TestEnv::scratchDir()).filePath(QStringLiteral("新下载目录"));
        QString shownBefore;
        inSettings(script, [&](QDialog* d) {
            // Searching from the tab page and not from the dialog keeps findChild away from line
            // edits on other tabs.
            auto* look = d->findChild<QTabWidget*>()->widget(2);
            shownBefore = look->findChild<QLineEdit*>()->text();
            look->findChild<QComboBox*>()->setCurrentIndex(1);
            look->findChild<QLineEdit*>()->setText(folder);
        });
        QCOMPARE(shownBefore, resolveDownloadDir(QStringLiteral("downloads")));
        // Compared without waiting: the theme has to be applied by the time inSettings returns.
        QCOMPARE(qApp->styleSheet(), Theme::styleSheet(Theme::Light, Theme::sansFamily()));
        QCOMPARE(savedFile().value("uiTheme").toString(), QStringLiteral("light"));
        // The slot before this one saves three times and this one once, which makes four.
        QVERIFY(rig.server.waitForRequests("/api/devices/" + rig.deviceId + "/visibility", 4));

        QVERIFY(rig.connectTo(ownHostId));
        QTreeWidget* tree = rig.shareTree(0);
        QTRY_VERIFY_WITH_TIMEOUT(DevicesRig::findItem(tree, QStringLiteral("share0")), 10000);
        DevicesRig::findItem(tree, QStringLiteral("share0"))->setExpanded(true);
        QTRY_VERIFY_WITH_TIMEOUT(DevicesRig::findItem(tree, QStringLiteral("share0/a.bin")), 10000);
        tree->clearSelection();
        DevicesRig::findItem(tree, QStringLiteral("share0/a.bin"))->setSelected(true);
        rig.click(QStringLiteral("下载"));
        // Waits for the full 70000 bytes, so a partly written file does not end the wait.
        QTRY_COMPARE_WITH_TIMEOUT(TestEnv::readFile(folder + QStringLiteral("/a.bin")).size(), 70000, 20000);
        QVERIFY(!QFile::exists(resolveDownloadDir(QString()) + QStringLiteral("/a.bin")));
    }
};

QTEST_MAIN(TestSettingsEndToEnd)
#include "tst_settings_e2e.moc"
