/*
 * Drives a real SettingsDialog through its widgets while a fake HTTP server in the same process
 * answers it, then checks the widgets, the caller's LocalPrefs, the JSON file and the server's
 * request log. init() rebuilds the server, its demo users and the API client for every test; a
 * test then usually opens a dialog, waits in settled() and starts clicking. Answers for pickers
 * and modal forms have to be queued before the click that opens them, because that click does not
 * return until the modal part is over. Widgets are found by type, tab position or visible text, so
 * a change to the tab order or the wording breaks tests even when behaviour is the same.
 */
#include "SettingsDriver.h"

#include "api/ApiClient.h"
#include "app/DownloadFolder.h"
#include "fakeserver/DemoState.h"
#include "fakeserver/FakeServer.h"
#include "support/TestEnv.h"
#include "ui/dialogs/SettingsDialog.h"

#include <QBuffer>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>
#include <QTextEdit>

#include <memory>

using namespace SettingsDriver;
using StartupUi::button;

// The settings dialog against the stateful fake server: what it shows, what "保存" writes to
// local-prefs.json, to the caller and to the server, the phone binding, the avatar upload,
// feedback, and the share list with its friend and tag filter.
class TestSettings : public QObject
{
    Q_OBJECT

    std::unique_ptr<fake::FakeServer> server;
    // Built on a raw pointer to the server, so it has to go before the server does. The
    // declaration order gives that on destruction, and cleanup() does it explicitly.
    std::unique_ptr<fake::DemoState> demo;
    std::unique_ptr<ApiClient> api;
    // The preferences as the code that opens the dialog would hold them. The dialog gets this
    // object's address, so tests set fields here before openDialog() and read them afterwards to
    // see whether a save was handed back.
    LocalPrefs caller;
    qint64 me = 0;
    qint64 alice = 0;
    qint64 bob = 0;
    qint64 tagWork = 0;
    qint64 tagHome = 0;
    // Used in three places that have to agree: the client's own ID, the token issued to it, and
    // the /api/devices/<id>/visibility path the tests look for in the request log.
    const QString deviceId = QStringLiteral("dev-settings-01");

    // The dialog keeps working with the client and with caller, so it must not outlive them. Each
    // test holds it in a local variable, which is destroyed before cleanup() runs. The 600 ms is
    // the lock on asking for another verification code; phoneBinding() reopens its form within
    // that time.
    std::unique_ptr<SettingsDialog> openDialog()
    {
        auto d = std::make_unique<SettingsDialog>(api.get(), &caller);
        d->setCodeLockMsForTest(600);
        d->show();
        return d;
    }

    // Waits for the profile and the quota to arrive.
    bool settled(SettingsDialog* d)
    {
        // Three conditions are needed. The nickname shows that the profile reply was applied; the
        // request count shows that the quota was asked for; and the disappearance of the neutral
        // "最多提交 3 次" text shows that its answer was applied too, which the request alone does not
        // prove. The count must be exactly 1, so this fits only the first load, before anything
        // asks for the quota again, and only the nickname given in init().
        QLineEdit* nick = nicknameEdit(d);
        const bool ok = QTest::qWaitFor(
            [&] {
                return nick->text() == QStringLiteral("演示用户") &&
                       server->requestsTo("/api/feedback/quota").size() == 1 &&
                       !StartupUi::label(d, QStringLiteral("每个账号每天最多提交 3 次"));
            },
            5000);
        // A timeout otherwise gives just a failed QVERIFY in the calling test; this prints which
        // of the conditions was still open.
        if (!ok)
            qWarning() << "not settled:" << nick->text() << server->requestsTo("/api/feedback/quota").size()
                       << server->requestCount();
        return ok;
    }

    // Pages of a QTabWidget are its children even when they are not the current one, so the field
    // can be read and set without switching tabs. Index 0 is "基本信息"; initialState() pins the order
    // of the tabs.
    static QLineEdit* nicknameEdit(SettingsDialog* d)
    {
        return d->findChild<QTabWidget*>()->widget(0)->findChild<QLineEdit*>();
    }
    // Index 2 is "界面与下载". Searching within the page keeps the nickname field, which is also a
    // QLineEdit, from being found instead.
    static QLineEdit* downloadEdit(SettingsDialog* d)
    {
        return d->findChild<QTabWidget*>()->widget(2)->findChild<QLineEdit*>();
    }
    // Searches the whole dialog by type, as shareList() below does. A second combo box or list
    // widget added to the dialog could be found instead, and these helpers would then need a
    // narrower search.
    static QComboBox* themeCombo(SettingsDialog* d) { return d->findChild<QComboBox*>(); }
    static QListWidget* shareList(SettingsDialog* d) { return d->findChild<QListWidget*>(); }
    static QStringList rows(SettingsDialog* d)
    {
        QStringList out;
        for (int i = 0; i < shareList(d)->count(); ++i)
            out.append(shareList(d)->item(i)->text());
        return out;
    }
    // Bytes that do not parse as a JSON object give an empty object, so a missing key reads as its
    // default. Tests that expect false therefore read with toBool(true): a key that was never
    // written then fails the check.
    static QJsonObject savedFile()
    {
        return QJsonDocument::fromJson(TestEnv::readFile(LocalPrefs::filePath())).object();
    }
    // The two optional lists are not a pair: the third argument excludes friends, the fourth
    // admits tags. The type, allowFriends and denyTags keep the defaults of ShareItemConfig unless
    // the test sets them.
    static ShareItemConfig share(const QString& path, const QString& vis, QList<qint64> denyFriends = {},
                                 QList<qint64> allowTags = {})
    {
        ShareItemConfig s;
        s.path = path;
        s.visibility = vis;
        s.denyFriends = denyFriends;
        s.allowTags = allowTags;
        return s;
    }

private Q_SLOTS:
    // Runs once, before the first init() and so before the first ApiClient is made.
    void initTestCase() { TestEnv::setClientIdentity(); }

    // Qt Test calls this before every test function and again before every data row, so rows share
    // neither server state nor preferences. If a QVERIFY in here fails, the test function itself
    // is not run.
    void init()
    {
        // A file left by an earlier test would let savedFile() return old values, and would break
        // cancelKeepsEverything(), which expects that no file exists.
        QFile::remove(LocalPrefs::filePath());
        server = std::make_unique<fake::FakeServer>();
        // Has to come before baseUrl() is read further down, since the client is pointed at the
        // address the server is listening on.
        QVERIFY(server->listen());
        demo = std::make_unique<fake::DemoState>(server.get());
        // settled() waits for exactly this nickname, and several tests expect this number masked
        // as 139*****678.
        me = demo->addUser(QStringLiteral("demo"), QStringLiteral("demo1234"), QStringLiteral("演示用户"),
                           QString(), QStringLiteral("13912345678"));
        // The "&" matters: Qt takes a single one in a check box text as the mark of a shortcut
        // key, so the filter editor has to double it. The tests expect "爱丽丝&&妹妹（alice）".
        alice = demo->addUser(QStringLiteral("alice"), QStringLiteral("alice1234"),
                              QStringLiteral("爱丽丝&妹妹"));
        // Nickname and username are equal here, which gives the short entry "bob" in the filter
        // editor, without the username in brackets.
        bob = demo->addUser(QStringLiteral("bob"), QStringLiteral("bob12345"), QStringLiteral("bob"));
        demo->makeFriends(me, alice);
        demo->makeFriends(me, bob);
        // The order of these two calls is the order in which the editor shows the tags, and
        // filterFailsClosed() relies on it when it expects {tagWork, tagHome}.
        tagWork = demo->addTag(me, QStringLiteral("同事"));
        tagHome = demo->addTag(me, QStringLiteral("家人"));
        api = std::make_unique<ApiClient>();
        api->setBaseUrl(server->baseUrl());
        api->setDeviceId(deviceId);
        api->setToken(demo->issueToken(me, deviceId, QStringLiteral("书房台式机")));
        caller = LocalPrefs();
    }

    void cleanup()
    {
        // Reverse order of creation: first the client that talks to the server, then the state
        // that holds a pointer to it, then the server itself.
        api.reset();
        demo.reset();
        server.reset();
    }

    // --- what it shows ----------------------------------------------------------------------

    void initialState_data()
    {
        QTest::addColumn<QString>("storedTheme");
        QTest::addColumn<QString>("shownTheme");
        QTest::newRow("light") << "light"
                               << "浅色";
        QTest::newRow("dark") << "dark"
                              << "深色";
        // Only the exact text "light" selects the light theme; another spelling is shown as dark.
        // The row "capital LIGHT saves dark" in saveRules_data() follows the same value through a
        // save.
        QTest::newRow("light in capitals is dark") << "LIGHT"
                                                   << "深色";
    }
    void initialState()
    {
        QFETCH(QString, storedTheme);
        QFETCH(QString, shownTheme);
        caller.uiTheme = storedTheme;
        caller.friendVisible = false;
        caller.downloadDir = QStringLiteral("我的下载");
        auto d = openDialog();
        QCOMPARE(d->windowTitle(), QStringLiteral("设置"));
        QCOMPARE(d->size(), QSize(640, 560));
        auto* tabs = d->findChild<QTabWidget*>();
        QStringList titles;
        for (int i = 0; i < tabs->count(); ++i)
            titles << tabs->tabText(i);
        QCOMPARE(titles, (QStringList{"基本信息", "共享列表", "界面与下载", "反馈"}));
        QCOMPARE(themeCombo(d.get())->currentText(), shownTheme);
        QVERIFY(!d->findChild<QCheckBox*>()->isChecked());
        // The folder downloads really land in, not the stored relative value.
        QCOMPARE(downloadEdit(d.get())->text(), resolveDownloadDir(QStringLiteral("我的下载")));
        // The comparison above shows only that the field and resolveDownloadDir() agree. This adds
        // that the result is a full path, so it would catch a relative text coming back from both.
        QVERIFY(QDir::isAbsolutePath(downloadEdit(d.get())->text()));
        QVERIFY(settled(d.get()));
        // The number is part of the profile reply, so it can be checked only after settled().
        // 13912345678 keeps its first three and last three digits, with five stars between.
        QCOMPARE(StartupUi::label(d.get(), QStringLiteral("139*****678")) != nullptr, true);
    }

    void maskedPhone_data()
    {
        QTest::addColumn<QString>("phone");
        QTest::addColumn<QString>("shown");
        QTest::newRow("eleven") << "13812345678"
                                << "138*****678";
        // Only texts of exactly 11 characters are masked. This one has 14 and is shown whole, as
        // is the 5-character row below.
        QTest::newRow("with country prefix") << "+8613812345678"
                                             << "+8613812345678";
        QTest::newRow("none") << ""
                              << "未绑定";
        QTest::newRow("short") << "12345"
                               << "12345";
    }
    void maskedPhone()
    {
        QFETCH(QString, phone);
        QFETCH(QString, shown);
        QCOMPARE(SettingsDialog::maskPhone(phone), shown);
        // Masking does not change the length: 3 digits, 5 stars and 3 digits make 11 again.
        QCOMPARE(SettingsDialog::maskPhone(phone).size(), phone.size() == 11 ? 11 : shown.size());
    }

    // --- saving -----------------------------------------------------------------------------

    // Every local setting reaches the file and the caller; the nickname and the visibility
    // reach the server; prefsChanged comes before themeChanged.
    void saveWritesEverything()
    {
        // The test never touches this share. It is here to show that saving the other settings
        // writes the existing share list too and does not drop it.
        caller.shares = {share("/srv/a", "FRIEND_ALLOW")};
        auto d = openDialog();
        QVERIFY(settled(d.get()));
        // Both slots append to one list, which is what makes the order of the two signals visible;
        // two separate spies would show only that each was sent.
        QStringList order;
        connect(d.get(), &SettingsDialog::prefsChanged, this, [&] { order << "prefs"; });
        connect(d.get(), &SettingsDialog::themeChanged, this,
                [&](const QString& t) { order << "theme:" + t; });
        // The blanks around the nickname and the folder have to be gone in what is saved and sent:
        // "  新昵称  " arrives as "新昵称".
        nicknameEdit(d.get())->setText(QStringLiteral("  新昵称  "));
        d->findChild<QCheckBox*>()->setChecked(false);
        // Index 1 is the light theme. A default LocalPrefs holds "dark", so this is a real change
        // and themeChanged has to follow.
        themeCombo(d.get())->setCurrentIndex(1);
        downloadEdit(d.get())->setText(QStringLiteral(" /srv/incoming "));
        button(d.get(), QStringLiteral("保存"))->click();

        // Checked without waiting: the signals, the result, the file and the caller's copy are all
        // finished when click() returns. Only the two server requests run on afterwards, and those
        // are waited for below.
        QCOMPARE(order, (QStringList{"prefs", "theme:light"}));
        QCOMPARE(d->result(), int(QDialog::Accepted));
        const QJsonObject f = savedFile();
        QCOMPARE(f.value("downloadDir").toString(), QStringLiteral("/srv/incoming"));
        QCOMPARE(f.value("friendVisible").toBool(true), false);
        QCOMPARE(f.value("uiTheme").toString(), QStringLiteral("light"));
        QCOMPARE(f.value("shares").toArray().size(), 1);
        QCOMPARE(caller.downloadDir, QStringLiteral("/srv/incoming"));
        QCOMPARE(caller.uiTheme, QStringLiteral("light"));
        QCOMPARE(caller.friendVisible, false);

        QVERIFY(server->waitForRequests("/api/user/profile"));
        QCOMPARE(server->requestsTo("/api/user/profile").value(0).jsonBody().value("nickname").toString(),
                 QStringLiteral("新昵称"));
        const QString visPath = "/api/devices/" + deviceId + "/visibility";
        QVERIFY(server->waitForRequests(visPath));
        QCOMPARE(server->requestsTo(visPath).value(0).jsonBody().value("friendVisible").toBool(true), false);
        // A logged request does not yet mean that the stored user was updated, so this polls
        // instead of comparing once.
        QTRY_COMPARE(demo->user(me)->nickname, QStringLiteral("新昵称"));
    }

    void saveRules_data()
    {
        QTest::addColumn<QString>("storedDir");
        QTest::addColumn<QString>("typedDir"); // "=" leaves the field as shown
        QTest::addColumn<QString>("savedDir");
        QTest::addColumn<QString>("storedTheme");
        QTest::addColumn<QString>("themeSignal"); // "" when none
        QTest::addColumn<bool>("clearNickname");
        // Three blanks are trimmed to nothing, and an empty folder is saved as "downloads", not as
        // "" and not as the stored "x".
        QTest::newRow("blank folder") << "x"
                                      << "   "
                                      << "downloads"
                                      << "dark"
                                      << "" << false;
        // The field shows the resolved absolute path, not "mine/dl". Saving it untouched must keep
        // the relative value, otherwise opening and saving the dialog would pin the folder to one
        // absolute place.
        QTest::newRow("unchanged relative kept") << "mine/dl"
                                                 << "="
                                                 << "mine/dl"
                                                 << "dark"
                                                 << "" << false;
        // "LIGHT" is shown as dark, so a save writes "dark". That differs from the stored text,
        // and so themeChanged is sent although the user picked nothing.
        QTest::newRow("capital LIGHT saves dark") << "downloads"
                                                  << "="
                                                  << "downloads"
                                                  << "LIGHT"
                                                  << "dark" << false;
        // A nickname of blanks only is not sent to the server; the rest of the save goes ahead.
        QTest::newRow("empty nickname") << "downloads"
                                        << "="
                                        << "downloads"
                                        << "dark"
                                        << "" << true;
    }
    void saveRules()
    {
        QFETCH(QString, storedDir);
        QFETCH(QString, typedDir);
        QFETCH(QString, savedDir);
        QFETCH(QString, storedTheme);
        QFETCH(QString, themeSignal);
        QFETCH(bool, clearNickname);
        caller.downloadDir = storedDir;
        caller.uiTheme = storedTheme;
        auto d = openDialog();
        QVERIFY(settled(d.get()));
        QSignalSpy theme(d.get(), &SettingsDialog::themeChanged);
        // Setting the text, even to the same value, would not be the same case as leaving the
        // field alone, so the "=" rows skip the call altogether.
        if (typedDir != QLatin1String("="))
            downloadEdit(d.get())->setText(typedDir);
        if (clearNickname)
            nicknameEdit(d.get())->setText(QStringLiteral("  "));
        button(d.get(), QStringLiteral("保存"))->click();
        QCOMPARE(savedFile().value("downloadDir").toString(), savedDir);
        QCOMPARE(theme.size(), themeSignal.isEmpty() ? 0 : 1);
        if (!themeSignal.isEmpty())
            QCOMPARE(theme.value(0).value(0).toString(), themeSignal);
        const QString visPath = "/api/devices/" + deviceId + "/visibility";
        // The visibility request is sent in every row, so it can serve as the sign that the save
        // reached the network. That a profile request is absent cannot be waited for, hence the
        // extra 50 ms before counting.
        QVERIFY(server->waitForRequests(visPath));
        QTest::qWait(50);
        QCOMPARE(server->requestsTo("/api/user/profile").size(), clearNickname ? 0 : 1);
    }

    // A preferences file that cannot be written is reported; nothing pretends it worked.
    void failedWriteIsReported()
    {
        caller.downloadDir = QStringLiteral("old");
        auto d = openDialog();
        QVERIFY(settled(d.get()));
        QSignalSpy prefs(d.get(), &SettingsDialog::prefsChanged);
        const QByteArray dataHome = qgetenv("XDG_DATA_HOME");
        // A regular file stands where a parent folder is needed, so nothing can be created below
        // it. Unlike a folder without write permission, this also fails for root.
        const QString blocker = TestEnv::scratchDir() + QStringLiteral("/not-a-folder");
        QVERIFY(TestEnv::writeFile(blocker, "x"));
        // Changed only after the dialog has loaded and put back right after the click, ahead of
        // the checks. A failing QCOMPARE leaves the function at once, and the later tests would
        // otherwise run with the broken path.
        qputenv("XDG_DATA_HOME", (blocker + QStringLiteral("/data")).toUtf8());
        // Must be alive before the click: it answers the message box, which would otherwise hold
        // up the test, and records it in boxes as "title|text".
        ModalScript script;
        downloadEdit(d.get())->setText(QStringLiteral("/srv/new"));
        button(d.get(), QStringLiteral("保存"))->click();
        qputenv("XDG_DATA_HOME", dataHome);
        QCOMPARE(script.boxes.size(), 1);
        QVERIFY(script.boxes.value(0).startsWith(QStringLiteral("保存失败|无法写入本地设置文件")));
        QCOMPARE(prefs.size(), 0);
        // The caller's copy is updated only once the file is written, so a failed save leaves the
        // old value in place and sends no prefsChanged.
        QCOMPARE(caller.downloadDir, QStringLiteral("old"));
        QVERIFY(d->isVisible()); // still open: the user may try again or cancel
        // Gives a request that should not be sent the time to arrive before its absence is
        // checked.
        QTest::qWait(50);
        QCOMPARE(server->requestsTo("/api/devices/" + deviceId + "/visibility").size(), 0);
    }

    void cancelKeepsEverything()
    {
        Pickers pick;
        // Queued answer for the folder picker that "选择…" opens below.
        pick.folders << QStringLiteral("/srv/picked");
        auto d = openDialog();
        QVERIFY(settled(d.get()));
        QSignalSpy prefs(d.get(), &SettingsDialog::prefsChanged);
        button(d.get(), QStringLiteral("选择…"))->click();
        // The picker starts in the folder that the field shows, that is, the resolved form of the
        // default "downloads".
        QCOMPARE(pick.lastFolderStart, resolveDownloadDir(QStringLiteral("downloads")));
        QCOMPARE(downloadEdit(d.get())->text(), QStringLiteral("/srv/picked"));
        // Now two edits are pending, the picked folder and the light theme, and "取消" has to drop
        // both. init() removed the preferences file, so finding one afterwards would mean that
        // something was written.
        themeCombo(d.get())->setCurrentIndex(1);
        button(d.get(), QStringLiteral("取消"))->click();
        QCOMPARE(d->result(), int(QDialog::Rejected));
        QCOMPARE(prefs.size(), 0);
        QVERIFY(!QFile::exists(LocalPrefs::filePath()));
        QCOMPARE(caller.uiTheme, QStringLiteral("dark"));
    }

    // --- phone binding ----------------------------------------------------------------------

    void phoneBinding()
    {
        auto d = openDialog();
        QVERIFY(settled(d.get()));
        ModalScript script;
        bool invalidKeptOpen = false;
        bool emptyCodeKeptOpen = false;
        QString prefilled;
        // The step runs inside the form's own event loop, while the click that opened the form has
        // not returned yet. A QVERIFY in the lambda leaves only the lambda, not the test, so the
        // findings are copied into variables and checked outside.
        script.steps << onDialog("绑定手机号", [&](QDialog* form) {
            prefilled = StartupUi::edit(form, "11 位手机号")->text();
            StartupUi::setText(form, "11 位手机号", "12345");
            button(form, "发送验证码")->click(); // refused: a box, the form stays
            invalidKeptOpen = form->isVisible() && StartupUi::edit(form, "11 位手机号")->text() == "12345";
            // The blanks, the hyphens and the +86 prefix are removed for the request, which must
            // carry 13712345678. The field itself keeps what was typed, as the comparison after
            // the empty code shows.
            StartupUi::setText(form, "11 位手机号", " +86 137-1234-5678 ");
            button(form, "发送验证码")->click();
            QVERIFY(!button(form, "发送验证码")->isEnabled());
            QTRY_VERIFY(server->requestsTo("/api/user/phone/send-code").size() == 1);
            // The first box was the refusal of "12345"; the second one reports that the code was
            // sent. Waiting for it keeps the recorded order fixed before "确定" adds a third.
            QTRY_VERIFY(script.boxes.size() == 2);
            button(form, "确定")->click(); // no code yet: refused, the form stays with its input
            emptyCodeKeptOpen =
                form->isVisible() && StartupUi::edit(form, "11 位手机号")->text() == " +86 137-1234-5678 ";
            // Takes the code from the demo state, standing in for the message the user would read
            // on the phone.
            StartupUi::setText(form, "短信验证码", demo->verifyCode());
            button(form, "确定")->click();
        });
        button(d.get(), "绑定 / 更换手机号")->click();
        QVERIFY(script.done());
        // The form is filled with the full number from the profile, not with the masked text on
        // the tab.
        QCOMPARE(prefilled, QStringLiteral("13912345678"));
        QVERIFY(invalidKeptOpen);
        QVERIFY(emptyCodeKeptOpen);
        QCOMPARE(
            server->requestsTo("/api/user/phone/send-code").value(0).jsonBody().value("phone").toString(),
            QStringLiteral("13712345678"));
        QTRY_VERIFY(StartupUi::label(d.get(), QStringLiteral("137*****678")));
        QTRY_COMPARE(script.boxes.size(), 4);
        QCOMPARE(script.boxes,
                 (QStringList{"提示|请输入有效手机号", "已发送|验证码已发送（开发环境见服务端日志）",
                              "提示|请填写验证码", "成功|手机号已绑定"}));
        QCOMPARE(demo->user(me)->phone, QStringLiteral("13712345678"));

        // Within the lock a new form shows the last number and an empty code, and sends nothing.
        QString again;
        QString code;
        script.steps << onDialog("绑定手机号", [&](QDialog* form) {
            again = StartupUi::edit(form, "11 位手机号")->text();
            code = StartupUi::edit(form, "短信验证码")->text();
            button(form, "发送验证码")->click();
            QVERIFY(!button(form, "发送验证码")->isEnabled());
            // Nothing was confirmed this time, so the step has to close the form itself; otherwise
            // the click that opened it would not return.
            form->reject();
        });
        button(d.get(), "绑定 / 更换手机号")->click();
        QCOMPARE(again, QStringLiteral("13712345678"));
        QCOMPARE(code, QString());
        // Time for a second send-code request to turn up. The count below must still be 1.
        QTest::qWait(100);
        QCOMPARE(server->requestsTo("/api/user/phone/send-code").size(), 1);
    }

    void phoneBindingRefused()
    {
        auto d = openDialog();
        QVERIFY(settled(d.get()));
        ModalScript script;
        script.steps << onDialog("绑定手机号", [&](QDialog* form) {
            StartupUi::setText(form, "11 位手机号", "13700000000");
            // This test never asks for a code, so the server has none to match and refuses the
            // binding. The label on the tab must go on showing the old number.
            StartupUi::setText(form, "短信验证码", "000000");
            button(form, "确定")->click();
        });
        button(d.get(), "绑定 / 更换手机号")->click();
        QTRY_COMPARE(script.boxes.size(), 1);
        QVERIFY(script.boxes.value(0).startsWith(QStringLiteral("绑定失败|")));
        QVERIFY(StartupUi::label(d.get(), QStringLiteral("139*****678")));
    }

    // --- avatar -----------------------------------------------------------------------------

    void avatarUpload()
    {
        // The picture is twice as wide as it is high, while the preview is 64 by 64. PNG keeps
        // colours exactly, so the pixel check below can ask for pure red.
        QImage img(80, 40, QImage::Format_RGB32);
        img.fill(Qt::red);
        const QString path = TestEnv::scratchDir() + QStringLiteral("/face.png");
        QVERIFY(img.save(path));
        Pickers pick;
        pick.files << path;
        auto d = openDialog();
        QVERIFY(settled(d.get()));
        ModalScript script;
        button(d.get(), "更换头像")->click();
        QCOMPARE(pick.asked, QStringList{"选择头像"});
        // The box appears only after the server has answered the upload, so from here on the
        // upload is in the request log.
        QTRY_COMPARE(script.boxes, QStringList{"成功|头像已更新"});
        const auto uploads = server->requestsTo("/api/user/avatar");
        QCOMPARE(uploads.size(), 1);
        QVERIFY(uploads[0].multipartOk);
        // The address carries a "t" parameter. With a value that changes between uploads, a new
        // picture under the same path is not mistaken for a cached one.
        QVERIFY(d->lastAvatarFetchForTest().startsWith(server->baseUrl() + "/api/public/avatars/u"));
        QVERIFY(d->lastAvatarFetchForTest().contains("?t="));
        // The picture comes back from the server and fills the preview without stretching.
        QTRY_VERIFY(d->avatarLabelForTest()->pixmap().size() == QSize(64, 64));
        const QImage shown = d->avatarLabelForTest()->pixmap().toImage();
        QCOMPARE(QColor(shown.pixel(32, 32)), QColor(Qt::red));
        // The dialog's own record tells which address it meant to fetch. The server's log shows
        // that the request was really made, and with a non-empty "t".
        bool fetched = false;
        for (const fake::HttpRequest& r : server->requests())
            fetched =
                fetched || (r.rawPath.startsWith("/api/public/avatars/u") && !r.queryValue("t").isEmpty());
        QVERIFY(fetched);
    }

    // Return in a field of the dialog sets nothing off: no picture picker, no request, the
    // dialog stays open.
    void returnInAFieldDoesNothingElse_data()
    {
        // The value is the tab index; the test takes the first line edit on that page.
        QTest::addColumn<int>("tab");
        QTest::newRow("nickname") << 0;
        QTest::newRow("download folder") << 2;
    }
    void returnInAFieldDoesNothingElse()
    {
        QFETCH(int, tab);
        Pickers pick;
        auto d = openDialog();
        // A field gets the keyboard focus only in an active window, so without this the wait for
        // hasFocus() below could time out.
        QVERIFY(QTest::qWaitForWindowActive(d.get()));
        QVERIFY(settled(d.get()));
        // The requests made on opening have to be finished first. One that arrived later would
        // raise the count and look like the effect of the key.
        QTRY_VERIFY(server->openExchanges() == 0);
        const int requests = server->requestCount();
        auto* tabs = d->findChild<QTabWidget*>();
        tabs->setCurrentIndex(tab);
        QLineEdit* field = tabs->widget(tab)->findChild<QLineEdit*>();
        field->setFocus();
        QTRY_VERIFY(field->hasFocus());
        QTest::keyClick(field, Qt::Key_Return);
        // The keypad's Enter has a key code of its own, and a QDialog reacts to both.
        QTest::keyClick(field, Qt::Key_Enter, Qt::KeypadModifier);
        QTest::qWait(200);
        QCOMPARE(pick.asked, QStringList());
        QCOMPARE(server->requestCount(), requests);
        QVERIFY(d->isVisible());
        // Push buttons in a QDialog are auto-default unless told otherwise, and Return in a line
        // edit then clicks one of them. A new button that leaves this setting alone can fail here.
        for (QPushButton* b : d->findChildren<QPushButton*>())
            QVERIFY2(!b->isDefault(), qPrintable(b->text()));
    }

    // The profile's avatar path with blanks around it still shows the picture.
    void profileAvatarPathIsTrimmed()
    {
        QImage img(40, 40, QImage::Format_RGB32);
        img.fill(Qt::blue);
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        QVERIFY(img.save(&buffer, "PNG"));
        demo->setAvatar(me, QStringLiteral("face.png"), png);
        // Has to be in place before the dialog opens, because the profile is asked for at that
        // moment. The reply has a blank before the path and a newline after it; trimmed,
        // /uploads/avatars/face.png is fetched as /api/public/avatars/face.png.
        server->scriptOnce(
            "GET", QStringLiteral("/api/user/me"),
            fake::HttpResponse::ok(
                QJsonObject{{QStringLiteral("nickname"), QStringLiteral("演示用户")},
                            {QStringLiteral("avatarUrl"), QStringLiteral(" /uploads/avatars/face.png\n")}}));
        auto d = openDialog();
        // Waits for the picture itself instead of settled(), since the picture is the last step of
        // the chain from profile to path to download.
        QTRY_VERIFY(d->avatarLabelForTest()->pixmap().size() == QSize(64, 64));
        QCOMPARE(QColor(d->avatarLabelForTest()->pixmap().toImage().pixel(32, 32)), QColor(Qt::blue));
        QVERIFY(d->lastAvatarFetchForTest().startsWith(server->baseUrl() +
                                                       QStringLiteral("/api/public/avatars/face.png?t=")));
    }

    void avatarUploadFails()
    {
        Pickers pick;
        // No test creates this file, so the picker returns a path that cannot be read.
        pick.files << TestEnv::scratchDir() + QStringLiteral("/missing.png");
        auto d = openDialog();
        QVERIFY(settled(d.get()));
        ModalScript script;
        button(d.get(), "更换头像")->click();
        QTRY_COMPARE(script.boxes.size(), 1);
        QVERIFY(script.boxes.value(0).startsWith(QStringLiteral("上传失败|")));
    }

    // --- feedback ---------------------------------------------------------------------------

    void quotaTexts_data()
    {
        QTest::addColumn<QByteArray>("reply"); // "" for a failed request
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("two left") << QByteArray(R"({"code":0,"data":{"remaining":2}})") << "今日还可提交 2 次"
                                  << true;
        QTest::newRow("none left") << QByteArray(R"({"code":0,"data":{"remaining":0}})")
                                   << "今日反馈已达 3 次上限" << false;
        QTest::newRow("missing means 3")
            << QByteArray(R"({"code":0,"data":{}})") << "今日还可提交 3 次" << true;
        // 1.5 is not a whole number, so it is treated like a missing value and not rounded to 1 or
        // 2.
        QTest::newRow("fraction means 3")
            << QByteArray(R"({"code":0,"data":{"remaining":1.5}})") << "今日还可提交 3 次" << true;
        // A failed request leaves the neutral text in place and the button enabled: not knowing
        // the quota does not stop the user from submitting.
        QTest::newRow("failed") << QByteArray() << "每个账号每天最多提交 3 次" << true;
    }
    void quotaTexts()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QString, text);
        QFETCH(bool, enabled);
        // The reply is set up before the dialog exists, because opening it sends the quota
        // request. settled() is no use here: in the failed row the text it waits to see disappear
        // is the expected result.
        if (reply.isEmpty())
            server->script("GET", "/api/feedback/quota", fake::HttpResponse::error(500, "boom", 500));
        else
            server->script("GET", "/api/feedback/quota",
                           fake::HttpResponse::raw(200, reply, "application/json"));
        auto d = openDialog();
        QVERIFY(server->waitForRequests("/api/feedback/quota"));
        QTRY_VERIFY(StartupUi::label(d.get(), text));
        // In the failed row the expected text is on screen from the start, so the first check can
        // pass before the reply is handled. The pause and the second look show that the reply did
        // not change it.
        QTest::qWait(30);
        QVERIFY(StartupUi::label(d.get(), text));
        QCOMPARE(button(d.get(), "提交反馈")->isEnabled(), enabled);
    }

    void feedbackSubmit()
    {
        auto d = openDialog();
        QVERIFY(settled(d.get()));
        auto* edit = d->findChild<QTextEdit*>();
        ModalScript script;
        // The editor is still empty. This click and the next one must be refused by the dialog
        // itself, which the check for 0 requests confirms.
        button(d.get(), "提交反馈")->click();
        edit->setPlainText(QString(2001, QChar(u'字')));
        button(d.get(), "提交反馈")->click();
        QCOMPARE(script.boxes, (QStringList{"提示|请填写反馈内容", "提示|反馈内容过长，最多 2000 字"}));
        QCOMPARE(server->requestsTo("/api/feedback").size(), 0);

        // 2003 characters as typed, but 2000 once the two blanks and the newline are trimmed. The
        // limit applies to the trimmed text, so this is just accepted.
        edit->setPlainText(QStringLiteral("  ") + QString(2000, QChar(u'字')) + QStringLiteral("\n"));
        button(d.get(), "提交反馈")->click();
        // Disabled while the request is under way, so a second click cannot submit the same text
        // twice.
        QVERIFY(!button(d.get(), "提交反馈")->isEnabled());
        QTRY_COMPARE(script.boxes.size(), 3);
        // The demo server allows 3 a day and this was the first one accepted, which leaves 2. The
        // two refused attempts did not count.
        QCOMPARE(script.boxes.value(2), QStringLiteral("已提交|感谢反馈，今日还可提交 2 次"));
        QCOMPARE(server->requestsTo("/api/feedback").value(0).jsonBody().value("content").toString().size(),
                 2000);
        QVERIFY(edit->toPlainText().isEmpty());
        QVERIFY(StartupUi::label(d.get(), "今日还可提交 2 次"));

        // A reply without "remaining" counts as none left.
        server->scriptOnce("POST", "/api/feedback", fake::HttpResponse::ok(QJsonObject{}));
        edit->setPlainText(QStringLiteral("再来一次"));
        // This is the opposite of the quota request, where a missing "remaining" means 3. Here it
        // means 0, so the button goes off until a later quota reply says otherwise.
        button(d.get(), "提交反馈")->click();
        QTRY_COMPARE(script.boxes.size(), 4);
        QCOMPARE(script.boxes.value(3), QStringLiteral("已提交|感谢反馈，今日还可提交 0 次"));
        QVERIFY(StartupUi::label(d.get(), "今日反馈已达 3 次上限"));
        QVERIFY(!button(d.get(), "提交反馈")->isEnabled());
    }

    void feedbackSubmitFails()
    {
        auto d = openDialog();
        QVERIFY(settled(d.get()));
        // The failure is in the body, code 1 with HTTP status 200, so the dialog must look at the
        // code and not only at the status.
        server->scriptOnce("POST", "/api/feedback",
                           fake::HttpResponse::error(1, QStringLiteral("今日已满"), 200));
        ModalScript script;
        d->findChild<QTextEdit*>()->setPlainText(QStringLiteral("有问题"));
        button(d.get(), "提交反馈")->click();
        QTRY_COMPARE(script.boxes.size(), 1);
        QCOMPARE(script.boxes.value(0), QStringLiteral("提交失败|今日已满"));
        // After a refusal the button works again and the text is still there, so the user can
        // retry without typing it anew.
        QVERIFY(button(d.get(), "提交反馈")->isEnabled());
        QVERIFY(d->findChild<QTextEdit*>()->toPlainText() == QStringLiteral("有问题"));
        // The first quota request came from opening the dialog; the second shows that a failed
        // submission makes it ask again.
        QVERIFY(server->waitForRequests("/api/feedback/quota", 2));
    }

    // --- the share list ---------------------------------------------------------------------

    void shareLabels_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("visibility");
        QTest::addColumn<bool>("withFilter");
        QTest::addColumn<QString>("label");
        QTest::newRow("dir") << "DIR"
                             << "FRIEND_ALLOW" << false << "[目录] /p  （好友可见）";
        // The type is compared without regard to case. The same holds for the visibility in the
        // "self only lower" row.
        QTest::newRow("file lower case") << "file"
                                         << "FRIEND_ALLOW" << false << "[文件] /p  （好友可见）";
        QTest::newRow("filtered") << "DIR"
                                  << "FRIEND_ALLOW" << true << "[目录] /p  （好友可见·已设筛选）";
        // The filter applies only to friends, so an item for oneself does not mention it, even
        // though the stored list is not empty.
        QTest::newRow("self only lower") << "DIR"
                                         << "self_only" << true << "[目录] /p  （本人可见）";
        // An unknown code reads as visible to friends, but the filter note is left out although a
        // filter is stored.
        QTest::newRow("unknown code") << "DIR"
                                      << "PUBLIC" << true << "[目录] /p  （好友可见）";
    }
    void shareLabels()
    {
        QFETCH(QString, type);
        QFETCH(QString, visibility);
        QFETCH(bool, withFilter);
        QFETCH(QString, label);
        ShareItemConfig s = share("/p", visibility);
        s.type = type;
        // One entry in one of the lists is enough for the note. The label looks only at whether a
        // list has entries, not at whether tag 7 exists.
        if (withFilter)
            s.denyTags = {7};
        // Built without a client and never shown, because the label is made from the share alone.
        SettingsDialog d(nullptr, &caller);
        QCOMPARE(d.shareListLabel(s), label);
    }

    void visibilityCodes()
    {
        QCOMPARE(SettingsDialog::visibilityCode(QStringLiteral("本人可见")), QStringLiteral("SELF_ONLY"));
        QCOMPARE(SettingsDialog::visibilityCode(QStringLiteral("好友可见")), QStringLiteral("FRIEND_ALLOW"));
        // The label must match exactly: with a trailing blank it is no longer "本人可见" and falls
        // back to FRIEND_ALLOW. In the other direction, case is ignored but blanks still count.
        QCOMPARE(SettingsDialog::visibilityCode(QStringLiteral("本人可见 ")), QStringLiteral("FRIEND_ALLOW"));
        QCOMPARE(SettingsDialog::visibilityLabel(QStringLiteral("Self_Only")), QStringLiteral("本人可见"));
        QCOMPARE(SettingsDialog::visibilityLabel(QStringLiteral("SELF_ONLY ")), QStringLiteral("好友可见"));
    }

    // Add a folder restricted to one tag, add a file only for oneself, cancel on the way,
    // edit and remove; what the list shows and what is saved.
    void addEditRemove()
    {
        Pickers pick;
        auto d = openDialog();
        QVERIFY(settled(d.get()));
        ModalScript script;
        QStringList friendEntries;
        QStringList tagEntries;

        // Folder, "好友可见", the filter: only the tag "同事".
        pick.folders << QStringLiteral("/srv/共享资料");
        pick.items << QStringLiteral("好友可见");
        // The steps run in this order: the chooser, whose "目录" leads to the queued folder and
        // visibility answers, and then the filter editor, which opens only for "好友可见".
        script.steps << onDialog("添加共享", [](QDialog* c) { button(c, "目录")->click(); })
                     << onDialog("好友可见范围", [&](QDialog* e) {
                            friendEntries = groupEntries(e, "排除好友");
                            tagEntries = groupEntries(e, "仅指定标签可见");
                            setTicked(e, "仅指定标签可见", "同事", true);
                            button(e, "确定")->click();
                        });
        button(d.get(), "添加共享")->click();
        QVERIFY(script.done());
        // A new share has "好友可见", index 0, preselected.
        QCOMPARE(pick.lastItemCurrent, 0);
        QCOMPARE(friendEntries, (QStringList{"爱丽丝&&妹妹（alice）", "bob"}));
        QCOMPARE(tagEntries, (QStringList{"同事", "家人"}));
        QCOMPARE(rows(d.get()), QStringList{"[目录] /srv/共享资料  （好友可见·已设筛选）"});
        // workingPrefs() is the dialog's own copy. The caller's list is compared only after "保存"
        // at the end.
        QCOMPARE(d->workingPrefs().shares.value(0).allowTags, QList<qint64>{tagWork});

        // The same path again, then cancelled at the choice box: nothing added.
        pick.folders << QStringLiteral("/srv/共享资料");
        script.steps << onDialog("添加共享", [](QDialog* c) { button(c, "目录")->click(); });
        button(d.get(), "添加共享")->click();
        QCOMPARE(rows(d.get()).size(), 1);
        // Cancelled at the chooser: nothing asked.
        script.steps << onDialog("添加共享", [](QDialog* c) { button(c, "取消")->click(); });
        // Counting the pickers asked shows that "取消" in the chooser ends the action before a
        // folder, file or visibility is asked for.
        const int askedBefore = int(pick.asked.size());
        button(d.get(), "添加共享")->click();
        QCOMPARE(int(pick.asked.size()), askedBefore);

        // A file for oneself only: no filter editor.
        pick.files << QStringLiteral("/srv/报告.pdf");
        pick.items << QStringLiteral("本人可见");
        // Only the chooser is scripted, since "本人可见" has no filter to edit.
        script.steps << onDialog("添加共享", [](QDialog* c) { button(c, "文件")->click(); });
        button(d.get(), "添加共享")->click();
        QCOMPARE(rows(d.get()).value(1), QStringLiteral("[文件] /srv/报告.pdf  （本人可见）"));
        QVERIFY(script.done());

        // The same folder twice is two rows; cancelling the filter editor still adds it.
        pick.folders << QStringLiteral("/srv/共享资料");
        pick.items << QStringLiteral("好友可见");
        script.steps << onDialog("添加共享", [](QDialog* c) { button(c, "目录")->click(); })
                     << onDialog("好友可见范围", [](QDialog* e) { button(e, "取消")->click(); });
        button(d.get(), "添加共享")->click();
        QCOMPARE(rows(d.get()).value(2), QStringLiteral("[目录] /srv/共享资料  （好友可见）"));

        // Without a selection: a hint. Then the first share becomes "本人可见": lists emptied.
        QVERIFY(script.done());
        button(d.get(), "修改可见性")->click();
        QCOMPARE(script.boxes.value(0), QStringLiteral("提示|请先选中一项共享"));
        // The row has to be selected first, and it stays selected after the edit. That is why the
        // next "修改可见性" can follow without selecting it again.
        shareList(d.get())->setCurrentRow(0);
        pick.items << QStringLiteral("本人可见");
        button(d.get(), "修改可见性")->click();
        QCOMPARE(pick.lastItemCurrent, 0);
        QCOMPARE(rows(d.get()).value(0), QStringLiteral("[目录] /srv/共享资料  （本人可见）"));
        QVERIFY(d->workingPrefs().shares.value(0).allowTags.isEmpty());
        QCOMPARE(shareList(d.get())->currentRow(), 0);
        // Editing it again preselects "本人可见"; cancelling changes nothing.
        button(d.get(), "修改可见性")->click();
        // Index 1 is "本人可见", taken from the share as it now is. No answer was queued for this
        // picker, which counts as cancelling it.
        QCOMPARE(pick.lastItemCurrent, 1);
        QCOMPARE(rows(d.get()).value(0), QStringLiteral("[目录] /srv/共享资料  （本人可见）"));

        // Remove the second: no selection afterwards, no question.
        shareList(d.get())->setCurrentRow(1);
        button(d.get(), "移除选中")->click();
        QCOMPARE(rows(d.get()).size(), 2);
        // Clearing the selection keeps a second click on "移除选中" from taking the row that moved up.
        QCOMPARE(shareList(d.get())->currentRow(), -1);
        button(d.get(), "移除选中")->click(); // nothing selected: nothing, no message
        QCOMPARE(rows(d.get()).size(), 2);
        // The single box is the earlier hint from "修改可见性"; removing without a selection adds none.
        QCOMPARE(script.boxes.size(), 1);

        button(d.get(), "保存")->click();
        const QJsonArray saved = savedFile().value("shares").toArray();
        QCOMPARE(saved.size(), 2);
        QCOMPARE(saved[0].toObject().value("visibility").toString(), QStringLiteral("SELF_ONLY"));
        // The file was the only item that is not a folder, so DIR in second place shows that the
        // right row was removed and that the duplicate folder stayed.
        QCOMPARE(saved[1].toObject().value("type").toString(), QStringLiteral("DIR"));
        QCOMPARE(caller.shares.size(), 2);
    }

    // The filter editor fails closed: a list that did not load keeps what is stored, and IDs
    // that are not shown stay unless their group is changed.
    void filterFailsClosed_data()
    {
        QTest::addColumn<QString>("broken"); // the list that fails
        QTest::addColumn<bool>("neverAnswers");
        QTest::newRow("friends fail") << "/api/friends" << false;
        QTest::newRow("friends time out") << "/api/friends" << true;
        QTest::newRow("tags fail") << "/api/friends/tags" << false;
    }
    void filterFailsClosed()
    {
        QFETCH(QString, broken);
        QFETCH(bool, neverAnswers);
        // An ID that is stored in the share but is not in the friend list, so no check box exists
        // for it.
        const qint64 goneFriend = 4242;
        caller.shares = {share("/srv/a", "FRIEND_ALLOW", {alice, goneFriend}, {tagHome})};
        // Two ways to fail: an error reply at once, or no reply at all, where only the dialog's
        // own time limit ends the wait. settled() still works, as it depends on the profile and
        // the quota.
        if (neverAnswers)
            server->scriptNeverAnswer("GET", broken);
        else
            server->script("GET", broken, fake::HttpResponse::error(500, "down", 500));
        Pickers pick;
        auto d = openDialog();
        // Shortens the wait for the friend and tag lists, which would otherwise decide how long
        // the time-out row takes.
        d->setListWaitMsForTest(400);
        QVERIFY(settled(d.get()));
        ModalScript script;
        bool friendsEnabled = true;
        bool tagsEnabled = true;
        QStringList shownFriends;
        script.steps << onDialog("好友可见范围", [&](QDialog* e) {
            // One friend group and one tag group stand for both of their kind, since the groups of
            // a kind are filled from the same list.
            friendsEnabled = group(e, "排除好友")->isEnabled();
            tagsEnabled = group(e, "排除标签")->isEnabled();
            shownFriends = groupEntries(e, "排除好友");
            // Whatever the side that loaded offers is changed: only that group is rewritten.
            if (tagsEnabled)
                setTicked(e, "仅指定标签可见", "同事", true);
            if (friendsEnabled)
                setTicked(e, "仅指定好友可见", "bob", true);
            button(e, "确定")->click();
        });
        pick.items << QStringLiteral("好友可见");
        shareList(d.get())->setCurrentRow(0);
        button(d.get(), "修改可见性")->click();
        QVERIFY(script.done());
        const ShareItemConfig s = d->workingPrefs().shares.value(0);
        const bool friendsBroken = broken == QLatin1String("/api/friends");
        QCOMPARE(friendsEnabled, !friendsBroken);
        // When the friends are broken the tag side must stay usable, and the other way round: one
        // failed list does not lock the whole editor.
        QCOMPARE(tagsEnabled, friendsBroken);
        // The deny list survives either way: untouched, or unloadable.
        QCOMPARE(s.denyFriends, (QList<qint64>{alice, goneFriend}));
        if (friendsBroken) {
            QVERIFY(shownFriends.isEmpty());
            QVERIFY(s.allowFriends.isEmpty());
            QCOMPARE(s.allowTags, (QList<qint64>{tagWork, tagHome})); // rewritten in display order
        } else {
            // The star marks a ticked entry. Alice is ticked because she is in the stored deny
            // list; 4242 has no entry, yet it survives in denyFriends because only "仅指定好友可见" was
            // touched.
            QCOMPARE(shownFriends, (QStringList{"*爱丽丝&&妹妹（alice）", "bob"}));
            QCOMPARE(s.allowFriends, QList<qint64>{bob});
            QCOMPARE(s.allowTags, QList<qint64>{tagHome});
        }
        QCOMPARE(s.denyTags, QList<qint64>{});
        QVERIFY(rows(d.get()).value(0).endsWith(QStringLiteral("（好友可见·已设筛选）")));
    }

    // A touched group is rewritten from the boxes shown: an ID nobody can see any more goes.
    void touchedGroupDropsHiddenIds()
    {
        caller.shares = {share("/srv/a", "FRIEND_ALLOW", {alice, 4242})};
        Pickers pick;
        auto d = openDialog();
        QVERIFY(settled(d.get()));
        ModalScript script;
        script.steps << onDialog("好友可见范围", [&](QDialog* e) {
            // Ticking bob changes the group, so it is rebuilt from the ticked boxes: {alice, 4242}
            // becomes {alice, bob}. Compare filterFailsClosed(), where the same group is left
            // alone and keeps 4242.
            setTicked(e, "排除好友", "bob", true);
            button(e, "确定")->click();
        });
        pick.items << QStringLiteral("好友可见");
        shareList(d.get())->setCurrentRow(0);
        button(d.get(), "修改可见性")->click();
        QVERIFY(script.done());
        QCOMPARE(d->workingPrefs().shares.value(0).denyFriends, (QList<qint64>{alice, bob}));
    }

    void friendEntryRules()
    {
        // Only the first three give an entry. Equal names are shown once; the ID "12" is accepted
        // as text and the empty nickname is replaced by the username; an empty username leaves
        // empty brackets, "小明（）". An ID of 0, a missing ID and an entry with neither name are left
        // out.
        server->script("GET", "/api/friends",
                       fake::HttpResponse::ok(QJsonArray{
                           QJsonObject{{"userId", 11}, {"nickname", "same"}, {"username", "same"}},
                           QJsonObject{{"userId", "12"}, {"nickname", ""}, {"username", "u12"}},
                           QJsonObject{{"userId", 13}, {"nickname", "小明"}, {"username", ""}},
                           QJsonObject{{"userId", 0}, {"nickname", "zero"}, {"username", "zero"}},
                           QJsonObject{{"nickname", "none"}, {"username", "none"}},
                           QJsonObject{{"userId", 15}, {"nickname", ""}, {"username", ""}},
                       }));
        // An empty list is a successful answer: the tag groups stay enabled and show "（无）". A list
        // that failed to load disables them instead.
        server->script("GET", "/api/friends/tags", fake::HttpResponse::ok(QJsonArray{}));
        Pickers pick;
        auto d = openDialog();
        QVERIFY(settled(d.get()));
        ModalScript script;
        QStringList shown;
        bool noTagsNote = false;
        script.steps << onDialog("好友可见范围", [&](QDialog* e) {
            shown = groupEntries(e, "仅指定好友可见");
            noTagsNote =
                group(e, "排除标签")->isEnabled() && StartupUi::label(group(e, "排除标签"), "（无）");
            button(e, "取消")->click();
        });
        pick.items << QStringLiteral("好友可见");
        pick.folders << QStringLiteral("/srv/x");
        // The chooser opens before the filter editor, so its step has to be first in the queue
        // although it is added last.
        script.steps.prepend(onDialog("添加共享", [](QDialog* c) { button(c, "目录")->click(); }));
        button(d.get(), "添加共享")->click();
        QVERIFY(script.done());
        QCOMPARE(shown, (QStringList{"same", "u12", "小明（）"}));
        QVERIFY(noTagsNote);
    }
};

// Generates main(), which creates the application object and runs the private slots. The class is
// declared in a .cpp file, so the moc output has to be included at the end for Q_OBJECT to link.
QTEST_MAIN(TestSettings)
#include "tst_settings.moc"
