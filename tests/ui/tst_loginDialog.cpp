/*
 * Drives the dialog through its visible texts: fields, buttons and messages are looked up by their
 * Chinese wording, so a changed text in the dialog must be changed here too. Before each test row,
 * init() builds a new server with one account, a new client and a config.json that names the
 * server. The test then fills the dialog, clicks, and checks the message shown, the requests the
 * server received, and what ended up in QSettings and the client. Answers arrive through the event
 * loop, so checks that depend on them use the QTRY_ macros, while refusals made by the dialog
 * itself are checked right after the click. main() first sets up a virtual screen large enough for
 * the size tests.
 */
#include "StartupUiDriver.h"

#include "api/ApiClient.h"
#include "app/SessionStore.h"
#include "fakeserver/DemoState.h"
#include "fakeserver/FakeServer.h"
#include "support/TestEnv.h"
#include "ui/dialogs/LoginDialog.h"
#include "ui/kit/Theme.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTcpServer>
#include <QTest>
#include <QWheelEvent>

#include <memory>

#include <unistd.h>

using namespace StartupUi;

// The login and registration dialog against the stateful fake server.
class LoginDialogTest : public QObject
{
    Q_OBJECT

private:
    // These three are rebuilt for each test row. The demo state holds a raw pointer to the server,
    // so the server is created before it and destroyed after it.
    std::unique_ptr<fake::FakeServer> server;
    std::unique_ptr<fake::DemoState> demo;
    std::unique_ptr<ApiClient> api;
    // Id of the "demo" account that init() adds, compared with the userId a login returns.
    qint64 demoUser = 0;

    // Points the client at a server by writing config.json into the current directory, replacing
    // the one before. A failed QVERIFY returns from this helper only, so the failure is recorded
    // but the calling test goes on.
    void writeConfig(const QString& baseUrl)
    {
        const QByteArray json =
            QJsonDocument(QJsonObject{{QStringLiteral("serverBaseUrl"), baseUrl}}).toJson();
        QVERIFY(TestEnv::writeFile(QDir::current().filePath(QStringLiteral("config.json")), json));
    }

    // Counts the logins that reached the server. Tests use it to tell a refusal made by the dialog
    // (0) from a login that was sent, and to catch a login sent twice.
    int loginRequests() const { return int(server->requestsTo(QStringLiteral("/api/auth/login")).size()); }

private Q_SLOTS:
    void initTestCase() { TestEnv::setClientIdentity(); }

    // Qt Test calls this before each test function and again before each data row, so no row sees
    // the accounts, requests or settings of another.
    void init()
    {
        // Tests check that "user" is absent after a failed login, and that the device name falls
        // back to its default, so nothing may be left over from an earlier row.
        QSettings().clear();
        server = std::make_unique<fake::FakeServer>();
        QVERIFY(server->listen());
        demo = std::make_unique<fake::DemoState>(server.get());
        demoUser = demo->addUser(QStringLiteral("demo"), QStringLiteral("demo1234"));
        api = std::make_unique<ApiClient>();
        // The port is known only after listen(). The client already exists at this point, so it
        // has to take the address from the file later; windowAndLinks() checks that it does.
        writeConfig(server->baseUrl());
    }

    void cleanup()
    {
        // Goes in reverse order of creation: the client first, then the demo state that points to
        // the server, then the server.
        api.reset();
        demo.reset();
        server.reset();
    }

    // Pairs what a user may type with the expected digits and whether they count as a mobile
    // number. In the first row the blanks and dashes go, then "+86", which leaves the 11 digits
    // 13800138000.
    void phoneNormalisation_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("normalised");
        QTest::addColumn<bool>("valid");
        QTest::newRow("plus86 with blanks and dashes") << " +86 138-0013 8000 "
                                                       << "13800138000" << true;
        // 86 plus 11 digits makes 13 characters, so the leading 86 is taken as the country code
        // and dropped.
        QTest::newRow("bare 86, 13 chars") << "8613800138000"
                                           << "13800138000" << true;
        // Starts with 86 too, but has only 8 characters, so the prefix stays and the text is
        // refused as it is.
        QTest::newRow("86 in a short text stays") << "86123456"
                                                  << "86123456" << false;
        // Without the dash this has 11 digits like a mobile number, yet it is invalid: the length
        // alone does not decide.
        QTest::newRow("landline") << "010-12345678"
                                  << "01012345678" << false;
        QTest::newRow("plain mobile") << "13912345678"
                                      << "13912345678" << true;
        // 12 digits, one more than a mobile number. It is refused, not cut to length.
        QTest::newRow("too long") << "139123456789"
                                  << "139123456789" << false;
    }

    // Validity is checked on the normalised text, the same order a caller has to keep: normalise
    // first, then validate.
    void phoneNormalisation()
    {
        QFETCH(QString, typed);
        QFETCH(QString, normalised);
        QFETCH(bool, valid);
        QCOMPARE(LoginDialog::normalizePhone(typed), normalised);
        QCOMPARE(LoginDialog::isValidPhone(LoginDialog::normalizePhone(typed)), valid);
    }

    // Maps raw error texts, from the server or the network layer, to the wording the user sees.
    // Several causes share one wording: HTTP 401 reads like a wrong password, and HTTP 500 like a
    // refused connection.
    void errorWording_data()
    {
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("shown");
        // Capitals here, while the server's answer scripted in returnInPasswordStartsOneLogin() is
        // in lower case; both must give the same wording.
        QTest::newRow("bad password any case") << "Invalid Username or Password"
                                               << "用户名或密码错误";
        QTest::newRow("http 401") << "HTTP 401 Unauthorized"
                                  << "用户名或密码错误";
        QTest::newRow("http 500") << "HTTP 500 Internal Server Error"
                                  << "无法连接服务器，请检查网络后重试";
        QTest::newRow("timed out") << "operation timed out"
                                   << "网络连接超时，请稍后重试";
        QTest::newRow("refused") << "Connection refused"
                                 << "无法连接服务器，请检查网络后重试";
        QTest::newRow("taken name") << "username already exists"
                                    << "用户名已被占用";
        QTest::newRow("code") << "invalid verification code"
                              << "验证码错误";
        QTest::newRow("bound") << "device_id already bound"
                               << "本终端已绑定其他账号";
        // Blanks alone count as no text, so the general message appears instead of an empty label.
        QTest::newRow("empty") << "  "
                               << "操作失败，请重试";
        // A text that matches no known case is passed through, only without the blanks around it.
        QTest::newRow("unknown trimmed") << "  something odd  "
                                         << "something odd";
    }

    void errorWording()
    {
        QFETCH(QString, error);
        QFETCH(QString, shown);
        QCOMPARE(LoginDialog::friendlyAuthError(error), shown);
    }

    // Checks the dialog before any input: title, sizes, the address of the legal page and the
    // default device name. The legal page is the server's base address with the path appended, so
    // it follows config.json.
    void windowAndLinks()
    {
        LoginDialog dlg(api.get());
        QCOMPARE(dlg.windowTitle(), QStringLiteral("Kestrune"));
        QVERIFY(dlg.minimumWidth() >= 860 && dlg.minimumHeight() >= 600);
        QCOMPARE(dlg.size(), QSize(960, 680));
        QCOMPARE(dlg.legalPage(QStringLiteral("/agreement.html")), server->baseUrl() + "/agreement.html");
        QCOMPARE(api->baseUrl(), server->baseUrl());
        QVERIFY(dlg.findChild<QWidget*>(QStringLiteral("LoginHero")));
        // The default device name comes from the configuration while none is stored.
        QCOMPARE(edit(&dlg, QStringLiteral("本机终端名"))->text(), QStringLiteral("desktop"));
    }

    // At the dialog's first size the register page shows its "注册" button whole without
    // scrolling, in both themes; a wheel turned over the closed "注册方式" box scrolls the
    // page (when it can) and never switches phone and e-mail.
    void registerPageAtFirstSize_data()
    {
        // The column holds the theme name, which is also used in the picture file names, so the
        // two rows do not overwrite each other's pictures.
        QTest::addColumn<QString>("theme");
        QTest::newRow("dark") << QStringLiteral("dark");
        QTest::newRow("light") << QStringLiteral("light");
    }

    void registerPageAtFirstSize()
    {
        QFETCH(QString, theme);
        // The theme applies to the whole application and is set before the dialog is built, so the
        // first layout already uses its fonts and margins.
        Theme::apply(*qApp, theme);
        LoginDialog dlg(api.get());
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        QCOMPARE(dlg.size(), QSize(960, 680));
        // Set KESTRUNE_SHOTS to a directory to keep the pictures there; otherwise they go below
        // the scratch directory.
        const QString env = qEnvironmentVariable("KESTRUNE_SHOTS");
        const QString dir = env.isEmpty() ? TestEnv::scratchDir() + QStringLiteral("/shots") : env;
        QDir().mkpath(dir);
        QVERIFY(dlg.grab().save(QStringLiteral("%1/login-unchecked-%2.png").arg(dir, theme)));
        click(&dlg, QStringLiteral("没有账号？注册"));
        // Lets the page switch and the layout it causes finish; the geometry read below would
        // otherwise be the old one.
        QCoreApplication::processEvents();
        // The cast works only if the register page itself is a scroll area. A page wrapped in some
        // other widget gives null and fails on the next line.
        auto* area = qobject_cast<QScrollArea*>(dlg.findChild<QStackedWidget*>()->currentWidget());
        QVERIFY(area);
        auto* reg = qobject_cast<QPushButton*>(button(&dlg, QStringLiteral("注册")));
        QVERIFY(reg);
        // Puts the button into the viewport's coordinates, where the visible part starts at 0,0. A
        // button 40 high with its top at 500 covers 500 to 539, so the viewport must be at least
        // 540 high to contain it.
        const QRect shown(reg->mapTo(area->viewport(), QPoint(0, 0)), reg->size());
        QVERIFY2(area->viewport()->rect().contains(shown),
                 qPrintable(QStringLiteral("button at %1..%2 in a view of %3")
                                .arg(shown.top())
                                .arg(shown.bottom())
                                .arg(area->viewport()->height())));
        // On this screen the whole page fits, and the dialog stays on the screen.
        QVERIFY(area->viewport()->height() >= area->widget()->sizeHint().height());
        // The frame geometry includes the window's decoration, not just its contents. The screen
        // it has to fit is the 1600 x 1000 one from main().
        QVERIFY(dlg.screen()->availableGeometry().contains(dlg.frameGeometry()));
        QVERIFY(dlg.grab().save(QStringLiteral("%1/register-first-size-%2.png").arg(dir, theme)));

        // Too short for the page: the wheel over the closed box moves the page only.
        dlg.resize(dlg.minimumSize());
        // The scroll bar gets its new range during layout, so the events must run before its
        // maximum is read.
        QCoreApplication::processEvents();
        QScrollBar* bar = area->verticalScrollBar();
        // Guards the wheel check: without room to scroll, the bar could not move whatever the box
        // did with the event.
        QVERIFY(bar->maximum() > 0);
        auto* combo = dlg.findChild<QComboBox*>();
        const int before = combo->currentIndex();
        const int scrolled = bar->value();
        const QPoint at = combo->rect().center();
        // An angle delta of -120 is one notch towards the user, which scrolls down. Over an
        // ordinary closed combo box it would select the next entry.
        QWheelEvent down(at, combo->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                         Qt::NoScrollPhase, false);
        // sendEvent() delivers at once, so index and scroll position can be compared without
        // waiting.
        QApplication::sendEvent(combo, &down);
        QCOMPARE(combo->currentIndex(), before);
        QVERIFY(bar->value() > scrolled);
        // Repeats the check with the focus in the box and the wheel turned the other way; having
        // the focus must not let the wheel change the choice.
        combo->setFocus();
        QWheelEvent up(at, combo->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                       Qt::NoScrollPhase, false);
        QApplication::sendEvent(combo, &up);
        QCOMPARE(combo->currentIndex(), before);
    }

    // The register page grows the window; back on the login page the window has its earlier
    // size and place again, by the button or after a registration, unless the user sized it.
    void loginPageGivesBackTheSize_data()
    {
        // Names the way back to the login page. "resized" also returns by the button, but changes
        // the window size first.
        QTest::addColumn<QString>("how");
        QTest::newRow("back button") << QStringLiteral("back");
        QTest::newRow("after registering") << QStringLiteral("register");
        QTest::newRow("sized by the user") << QStringLiteral("resized");
    }
    // Remembers size and place before the register page opens, goes back in the way the row names,
    // and compares. A size set in between must win over the remembered one.
    void loginPageGivesBackTheSize()
    {
        QFETCH(QString, how);
        LoginDialog dlg(api.get());
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        const QSize first = dlg.size();
        const QPoint place = dlg.pos();
        click(&dlg, QStringLiteral("没有账号？注册"));
        QCoreApplication::processEvents();
        // Without this growth there would be nothing to give back, and the size check at the end
        // would pass without meaning.
        QVERIFY2(dlg.height() > first.height(), "the register page did not grow the window");
        QSize expected = first;
        if (how == QLatin1String("resized")) {
            // Stands for the user dragging the edge: from a width of 960 it becomes 980, and the
            // height drops by 10. The expected size is read back from the dialog because its
            // minimum size may limit what resize() sets.
            dlg.resize(first.width() + 20, dlg.height() - 10);
            expected = dlg.size();
        }
        if (how == QLatin1String("register")) {
            setText(&dlg, QStringLiteral("手机号"), QStringLiteral("13912345678"));
            click(&dlg, QStringLiteral("发送验证码"));
            // The code is requested and confirmed first, because the registration below has to
            // carry the code the demo server holds.
            QTRY_VERIFY(hasLabel(&dlg, QStringLiteral("验证码已发送（开发环境见服务端日志）")));
            setText(&dlg, QStringLiteral("用户名（至少 3 位）"), QStringLiteral("newbie"));
            setText(&dlg, QStringLiteral("密码（至少 6 位）"), QStringLiteral("secret1"));
            setText(&dlg, QStringLiteral("再次输入密码"), QStringLiteral("secret1"));
            setText(&dlg, QStringLiteral("短信验证码"), demo->verifyCode());
            QTRY_VERIFY(button(&dlg, QStringLiteral("注册"))->isEnabled());
            click(&dlg, QStringLiteral("注册"));
            // A registration accepted by the server brings back page 0, the login page, without a
            // click. This needs the answer, so it waits.
            QTRY_COMPARE(dlg.findChild<QStackedWidget*>()->currentIndex(), 0);
        } else {
            click(&dlg, QStringLiteral("已有账号？登录"));
        }
        QCoreApplication::processEvents();
        QCOMPARE(dlg.findChild<QStackedWidget*>()->currentIndex(), 0);
        QCOMPARE(dlg.size(), expected);
        // The place is compared only where the old size comes back; after a manual resize only the
        // size is checked.
        if (how != QLatin1String("resized"))
            QCOMPARE(dlg.pos(), place);
    }

    // Each row leaves exactly one thing missing, so the message shown can only come from that
    // check. A user or device name of blanks counts as empty.
    void loginRefusals_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("device");
        QTest::addColumn<bool>("agree");
        QTest::addColumn<QString>("shown");
        QTest::newRow("no user") << "  "
                                 << "x"
                                 << "pc" << true << "请输入用户名和密码";
        QTest::newRow("no password") << "demo"
                                     << ""
                                     << "pc" << true << "请输入用户名和密码";
        QTest::newRow("no device") << "demo"
                                   << "demo1234"
                                   << "  " << true << "请填写终端名";
        QTest::newRow("not agreed") << "demo"
                                    << "demo1234"
                                    << "pc" << false << "请先阅读并同意《用户协议》和《隐私政策》";
    }

    // The message is expected directly after the click, without waiting: these checks run in the
    // dialog before anything is sent.
    void loginRefusals()
    {
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(QString, device);
        QFETCH(bool, agree);
        QFETCH(QString, shown);
        LoginDialog dlg(api.get());
        setText(&dlg, QStringLiteral("用户名"), user);
        setText(&dlg, QStringLiteral("密码"), password);
        setText(&dlg, QStringLiteral("本机终端名"), device);
        qobject_cast<QCheckBox*>(button(&dlg, QStringLiteral("我已阅读并同意")))->setChecked(agree);
        click(&dlg, QStringLiteral("登录"));
        QVERIFY(hasLabel(&dlg, shown));
        QCOMPARE(loginRequests(), 0);
    }

    // A refused login leaves the dialog open and usable, with nothing stored and no login data for
    // the caller.
    void wrongPasswordShowsInPlaceError()
    {
        LoginDialog dlg(api.get());
        login(&dlg, QStringLiteral("demo"), QStringLiteral("nope"));
        QTRY_VERIFY(hasLabel(&dlg, QStringLiteral("用户名或密码错误")));
        // Rejected is also the result a QDialog starts with, so this shows that accept() was not
        // called, not that the dialog was closed.
        QCOMPARE(dlg.result(), int(QDialog::Rejected));
        QVERIFY(button(&dlg, QStringLiteral("登录"))->isEnabled());
        QVERIFY(!QSettings().contains(QStringLiteral("user")));
        QVERIFY(dlg.loginData.isEmpty());
    }

    // Gets a free port from the system, closes it again and writes it into config.json. With
    // nobody listening there, the connection is refused. The file is replaced before the dialog is
    // built.
    void unreachableServerShowsInPlaceError()
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        const quint16 port = probe.serverPort();
        probe.close();
        writeConfig(QStringLiteral("http://127.0.0.1:%1").arg(port));
        LoginDialog dlg(api.get());
        login(&dlg, QStringLiteral("demo"), QStringLiteral("demo1234"));
        QTRY_VERIFY(hasLabel(&dlg, QStringLiteral("无法连接服务器，请检查网络后重试")));
        QVERIFY(button(&dlg, QStringLiteral("登录"))->isEnabled());
    }

    // The names are typed with blanks around them and must be stored and used trimmed: " my pc "
    // becomes "my pc". The token has to be the same in the login data and in the client, which
    // uses it for later requests.
    void successfulLoginAcceptsAndStores()
    {
        LoginDialog dlg(api.get());
        // Set up before the login starts, as a spy records only the signals sent after its
        // construction.
        QSignalSpy accepted(&dlg, &QDialog::accepted);
        login(&dlg, QStringLiteral(" demo "), QStringLiteral("demo1234"), QStringLiteral(" my pc "));
        QTRY_COMPARE(accepted.count(), 1);
        QCOMPARE(dlg.loginData.value(QStringLiteral("userId")).toInteger(), demoUser);
        QVERIFY(!dlg.loginData.value(QStringLiteral("token")).toString().isEmpty());
        QCOMPARE(api->token(), dlg.loginData.value(QStringLiteral("token")).toString());
        QSettings s;
        QCOMPARE(s.value(QStringLiteral("user")).toString(), QStringLiteral("demo"));
        QCOMPARE(s.value(QStringLiteral("deviceName")).toString(), QStringLiteral("my pc"));
        const auto body = server->requestsTo(QStringLiteral("/api/auth/login")).first().jsonBody();
        QCOMPARE(body.value(QStringLiteral("platform")).toString(), QStringLiteral("desktop"));
        QCOMPARE(body.value(QStringLiteral("deviceId")).toString(), api->deviceId());
    }

    // The names have to be in QSettings before the dialog is built, since the fields are checked
    // right after construction.
    void storedNamesPrefillTheFields()
    {
        QSettings s;
        s.setValue(QStringLiteral("user"), QStringLiteral("someone"));
        s.setValue(QStringLiteral("deviceName"), QStringLiteral("laptop"));
        LoginDialog dlg(api.get());
        QCOMPARE(edit(&dlg, QStringLiteral("用户名"))->text(), QStringLiteral("someone"));
        QCOMPARE(edit(&dlg, QStringLiteral("本机终端名"))->text(), QStringLiteral("laptop"));
    }

    // The scripted answer is held back so that the first login is still open when the second
    // Return arrives. The dialog must ignore that second key: one message, one request.
    void returnInPasswordStartsOneLogin()
    {
        server->script("POST", QStringLiteral("/api/auth/login"),
                       fake::HttpResponse::error(401, QStringLiteral("invalid username or password"), 401),
                       100);
        LoginDialog dlg(api.get());
        dlg.show();
        // Key events and focus need a window that is really shown, so the test waits for it here.
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        setText(&dlg, QStringLiteral("用户名"), QStringLiteral("demo"));
        setText(&dlg, QStringLiteral("本机终端名"), QStringLiteral("pc"));
        qobject_cast<QCheckBox*>(button(&dlg, QStringLiteral("我已阅读并同意")))->setChecked(true);
        QLineEdit* pw = edit(&dlg, QStringLiteral("密码"));
        pw->setText(QStringLiteral("x"));
        pw->setFocus();
        QTest::keyClick(pw, Qt::Key_Return);
        QTest::keyClick(pw, Qt::Key_Return); // again while the first one runs
        QTRY_VERIFY(hasLabel(&dlg, QStringLiteral("用户名或密码错误")));
        QCOMPARE(loginRequests(), 1);
    }

    // Closes the dialog while its login is still under way. The answer is a success, so a callback
    // that still ran for the closed dialog could store the user name; the last check looks for
    // exactly that.
    void lateAnswerAfterCloseIsHarmless()
    {
        server->script("POST", QStringLiteral("/api/auth/login"),
                       fake::HttpResponse::ok(QJsonObject{{"token", "t"}}), 150);
        // Created with new so that it can be destroyed in the middle of the test, before the
        // answer comes.
        auto* dlg = new LoginDialog(api.get());
        login(dlg, QStringLiteral("demo"), QStringLiteral("demo1234"));
        delete dlg;
        QVERIFY(server->waitForAnswers(QStringLiteral("/api/auth/login")));
        // The client took the answer in (it keeps the token; its callback to the closed
        // dialog runs in the same step), so the check below sees what the late answer did.
        QTRY_COMPARE(api->token(), QStringLiteral("t"));
        QVERIFY(!QSettings().contains(QStringLiteral("user")));
    }

    void registration_data()
    {
        QTest::addColumn<QString>("channel");
        QTest::addColumn<QString>("address");
        QTest::newRow("phone") << "phone"
                               << "+86 139-1234-5678";
        QTest::newRow("email") << "email"
                               << "new@example.com";
    }

    // Code request, the 60 s lock, registration, then a login with the new account.
    void registration()
    {
        // Runs the same steps for phone and e-mail; the channel decides which address field, code
        // field and message are looked up.
        QFETCH(QString, channel);
        QFETCH(QString, address);
        LoginDialog dlg(api.get());
        click(&dlg, QStringLiteral("没有账号？注册"));
        auto* combo = dlg.findChild<QComboBox*>();
        // Selects by the entry's data, "phone" or "email", not by its position or its visible
        // text.
        combo->setCurrentIndex(combo->findData(channel));
        const bool phone = channel == QLatin1String("phone");
        // The field for the SMS code must be found for the phone channel only; with e-mail the
        // lookup has to give null.
        QCOMPARE(edit(&dlg, QStringLiteral("短信验证码")) != nullptr, phone);
        setText(&dlg, phone ? QStringLiteral("手机号") : QStringLiteral("邮箱"), address);
        click(&dlg, QStringLiteral("发送验证码"));
        QTRY_VERIFY(hasLabel(&dlg, phone
                                       ? QStringLiteral("验证码已发送（开发环境见服务端日志）")
                                       : QStringLiteral("验证码已发送，请查收邮箱（开发环境见服务端日志）")));
        QAbstractButton* sendCode = button(&dlg, QStringLiteral("发送验证码"));
        QVERIFY(!sendCode->isEnabled());
        // The latest request is the one for the code. "+86 139-1234-5678" must have been sent as
        // 13912345678, while the e-mail address goes out as typed.
        const auto sent = server->lastRequest().jsonBody();
        QCOMPARE(sent.value(phone ? "phone" : "email").toString(),
                 phone ? QStringLiteral("13912345678") : address);

        // The blanks tell the two rules apart: the user name is trimmed to "newbie", but the
        // password keeps its trailing blank, as the check of the stored account shows.
        setText(&dlg, QStringLiteral("用户名（至少 3 位）"), QStringLiteral(" newbie "));
        setText(&dlg, QStringLiteral("密码（至少 6 位）"), QStringLiteral("secret "));
        setText(&dlg, QStringLiteral("再次输入密码"), QStringLiteral("secret "));
        setText(&dlg, phone ? QStringLiteral("短信验证码") : QStringLiteral("邮箱验证码"),
                demo->verifyCode());
        click(&dlg, QStringLiteral("注册"));
        QTRY_VERIFY(hasLabel(&dlg, QStringLiteral("注册成功，请登录")));
        QCOMPARE(dlg.findChild<QStackedWidget*>()->currentIndex(), 0);
        const fake::DemoState::User* u = demo->userByName(QStringLiteral("newbie"));
        QVERIFY(u);
        QCOMPARE(u->nickname, QStringLiteral("newbie"));
        QCOMPARE(u->password, QStringLiteral("secret "));
        QCOMPARE(edit(&dlg, QStringLiteral("用户名"))->text(), QStringLiteral("newbie"));
        const QJsonObject body = server->requestsTo(QStringLiteral("/api/auth/register")).first().jsonBody();
        // The body may hold only the key of the chosen channel, not an empty one for the other.
        QCOMPARE(body.contains(QStringLiteral("email")), !phone);
        QCOMPARE(body.contains(QStringLiteral("phone")), phone);

        QSignalSpy accepted(&dlg, &QDialog::accepted);
        // Only the agreement is ticked here. The login succeeds without typing anything again, so
        // the dialog has to carry name and password over from the register page.
        qobject_cast<QCheckBox*>(button(&dlg, QStringLiteral("我已阅读并同意")))->setChecked(true);
        click(&dlg, QStringLiteral("登录"));
        QTRY_COMPARE(accepted.count(), 1);
        QCOMPARE(dlg.loginData.value(QStringLiteral("userId")).toInteger(), u->id);
    }

    // As with the login refusals, each row breaks one rule. " ab " has two characters once
    // trimmed, below the 3 required, and "12345" is one short of the 6 for a password.
    void registerRefusals_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("confirm");
        QTest::addColumn<QString>("channel");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("shown");
        QTest::newRow("short name") << " ab "
                                    << "secret"
                                    << "secret"
                                    << "phone"
                                    << "13912345678"
                                    << "1"
                                    << "用户名至少 3 位";
        QTest::newRow("short password") << "abc"
                                        << "12345"
                                        << "12345"
                                        << "phone"
                                        << "13912345678"
                                        << "1"
                                        << "密码至少 6 位";
        // Passwords are compared as typed, so a trailing blank in only one of them makes them
        // differ.
        QTest::newRow("blank not repeated") << "abc"
                                            << "secret "
                                            << "secret"
                                            << "phone"
                                            << "13912345678"
                                            << "1"
                                            << "两次输入的密码不一致";
        QTest::newRow("no code") << "abc"
                                 << "secret"
                                 << "secret"
                                 << "phone"
                                 << "13912345678"
                                 << " "
                                 << "请填写验证码";
        // Becomes 0101234567 without the dash: 10 digits starting with 0, not a mobile number.
        QTest::newRow("bad phone") << "abc"
                                   << "secret"
                                   << "secret"
                                   << "phone"
                                   << "010-1234567"
                                   << "1"
                                   << "请输入有效手机号";
        QTest::newRow("no email") << "abc"
                                  << "secret"
                                  << "secret"
                                  << "email"
                                  << " "
                                  << "1"
                                  << "请填写邮箱";
    }

    void registerRefusals()
    {
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(QString, confirm);
        QFETCH(QString, channel);
        QFETCH(QString, address);
        QFETCH(QString, code);
        QFETCH(QString, shown);
        LoginDialog dlg(api.get());
        click(&dlg, QStringLiteral("没有账号？注册"));
        auto* combo = dlg.findChild<QComboBox*>();
        // The channel is chosen before the fields are filled, because the address and code fields
        // are looked up by the labels of that channel.
        combo->setCurrentIndex(combo->findData(channel));
        setText(&dlg, QStringLiteral("用户名（至少 3 位）"), user);
        setText(&dlg, QStringLiteral("密码（至少 6 位）"), password);
        setText(&dlg, QStringLiteral("再次输入密码"), confirm);
        setText(&dlg, channel == QLatin1String("phone") ? QStringLiteral("手机号") : QStringLiteral("邮箱"),
                address);
        setText(&dlg,
                channel == QLatin1String("phone") ? QStringLiteral("短信验证码")
                                                  : QStringLiteral("邮箱验证码"),
                code);
        click(&dlg, QStringLiteral("注册"));
        QVERIFY(hasLabel(&dlg, shown));
        // Counts requests to any path, so neither a registration nor a code request may have gone
        // out.
        QCOMPARE(server->requestCount(), 0);
    }

    // An address without "@" is refused for a code but sent for registration, where the
    // server's answer is shown in its wording.
    void emailChecks()
    {
        LoginDialog dlg(api.get());
        click(&dlg, QStringLiteral("没有账号？注册"));
        auto* combo = dlg.findChild<QComboBox*>();
        combo->setCurrentIndex(combo->findData(QStringLiteral("email")));
        setText(&dlg, QStringLiteral("邮箱"), QStringLiteral("not-an-address"));
        click(&dlg, QStringLiteral("发送验证码"));
        QVERIFY(hasLabel(&dlg, QStringLiteral("请输入有效邮箱")));
        QCOMPARE(server->requestCount(), 0);

        setText(&dlg, QStringLiteral("用户名（至少 3 位）"), QStringLiteral("abc"));
        setText(&dlg, QStringLiteral("密码（至少 6 位）"), QStringLiteral("secret"));
        setText(&dlg, QStringLiteral("再次输入密码"), QStringLiteral("secret"));
        setText(&dlg, QStringLiteral("邮箱验证码"), QStringLiteral("000000"));
        click(&dlg, QStringLiteral("注册"));
        // First waits for the request to arrive, then for the button to be usable. Only then is
        // the missing success message a statement about the server's answer.
        QTRY_COMPARE(server->requestsTo(QStringLiteral("/api/auth/register")).size(), 1);
        QTRY_VERIFY(button(&dlg, QStringLiteral("注册"))->isEnabled());
        QVERIFY(!hasLabel(&dlg, QStringLiteral("注册成功，请登录")));
    }

    // Registers the name "demo", which init() has already taken, so the server refuses although
    // the code is right. The failure must release the code button at once, long before the 60 s
    // lock would end.
    void failedRegistrationUnlocksCodeButton()
    {
        LoginDialog dlg(api.get());
        click(&dlg, QStringLiteral("没有账号？注册"));
        setText(&dlg, QStringLiteral("手机号"), QStringLiteral("13912345678"));
        click(&dlg, QStringLiteral("发送验证码"));
        // The button is fetched once and the pointer kept, so the later checks look at the same
        // button even if its text changes.
        QAbstractButton* sendCode = button(&dlg, QStringLiteral("发送验证码"));
        QTRY_VERIFY(hasLabel(&dlg, QStringLiteral("验证码已发送（开发环境见服务端日志）")));
        QVERIFY(!sendCode->isEnabled());
        setText(&dlg, QStringLiteral("用户名（至少 3 位）"), QStringLiteral("demo"));
        setText(&dlg, QStringLiteral("密码（至少 6 位）"), QStringLiteral("secret"));
        setText(&dlg, QStringLiteral("再次输入密码"), QStringLiteral("secret"));
        setText(&dlg, QStringLiteral("短信验证码"), demo->verifyCode());
        click(&dlg, QStringLiteral("注册"));
        QTRY_VERIFY(hasLabel(&dlg, QStringLiteral("用户名已被占用")));
        QVERIFY(sendCode->isEnabled());
    }

    // Shortens the lock to 50 ms before the code is requested. The full 60 s would outlast the 5 s
    // that QTRY_VERIFY waits by default.
    void codeLockEnds()
    {
        LoginDialog dlg(api.get());
        dlg.setCodeLockMsForTest(50);
        click(&dlg, QStringLiteral("没有账号？注册"));
        setText(&dlg, QStringLiteral("手机号"), QStringLiteral("13912345678"));
        click(&dlg, QStringLiteral("发送验证码"));
        QAbstractButton* sendCode = button(&dlg, QStringLiteral("发送验证码"));
        QTRY_VERIFY(hasLabel(&dlg, QStringLiteral("验证码已发送（开发环境见服务端日志）")));
        QVERIFY(!sendCode->isEnabled());
        QTRY_VERIFY(sendCode->isEnabled());
    }

    // Starts with an old login present in both the client and the stored session, and checks that
    // both are cleared along with the fields. A login afterwards must get a new device id, since
    // the old one stays tied to the earlier account.
    void switchAccountForgetsTheDevice()
    {
        api->setDeviceId(QStringLiteral("old-device"));
        api->setToken(QStringLiteral("old-token"));
        SessionStore::saveAfterLogin(QStringLiteral("old-token"), QStringLiteral("old-device"),
                                     QStringLiteral("demo"), QStringLiteral("pc"),
                                     QJsonObject{{"token", "old-token"}});
        LoginDialog dlg(api.get());
        setText(&dlg, QStringLiteral("密码"), QStringLiteral("typed"));
        click(&dlg, QStringLiteral("切换账号"));
        QVERIFY(hasLabel(&dlg, QStringLiteral("已清除本机终端绑定，请用新账号登录")));
        QVERIFY(edit(&dlg, QStringLiteral("用户名"))->text().isEmpty());
        QVERIFY(edit(&dlg, QStringLiteral("密码"))->text().isEmpty());
        QVERIFY(!QSettings().contains(QStringLiteral("deviceId")));
        QVERIFY(api->deviceId().isEmpty());
        QVERIFY(api->token().isEmpty());
        QVERIFY(SessionStore::load().token.isEmpty());

        QSignalSpy accepted(&dlg, &QDialog::accepted);
        login(&dlg, QStringLiteral("demo"), QStringLiteral("demo1234"));
        QTRY_COMPARE(accepted.count(), 1);
        const QString fresh = api->deviceId();
        QVERIFY(!fresh.isEmpty() && fresh != QLatin1String("old-device"));
    }

    // A token issued to "other" for "shared-device" ties that device to this account. When "demo"
    // then logs in with the same device id and a correct password, the refusal is about the
    // device.
    void deviceBoundToAnotherAccount()
    {
        const qint64 other = demo->addUser(QStringLiteral("other"), QStringLiteral("other123"));
        demo->issueToken(other, QStringLiteral("shared-device"), QStringLiteral("pc"));
        api->setDeviceId(QStringLiteral("shared-device"));
        LoginDialog dlg(api.get());
        login(&dlg, QStringLiteral("demo"), QStringLiteral("demo1234"));
        QTRY_VERIFY(hasLabel(&dlg, QStringLiteral("本终端已绑定其他账号")));
    }
};

// The screen of a desktop of 1600 x 1000 (the offscreen platform's own is 800 x 600,
// smaller than the dialog).
int main(int argc, char** argv)
{
    // The process id in the name keeps test runs going on at the same time from overwriting each
    // other's screen file.
    const QString config = QDir::temp().filePath(QStringLiteral("kestrune-offscreen-%1.json").arg(getpid()));
    QFile f(config);
    // Without the file the screen would be too small for the size checks, so the program ends with
    // 2 before any test runs. write() gives a negative number on failure.
    if (!f.open(QIODevice::WriteOnly) ||
        f.write(
            R"({"screens": [{"name": "desk", "x": 0, "y": 0, "width": 1600, "height": 1000, "logicalDpi": 96}]})") <
            0)
        return 2;
    // Closing writes out the buffered text, so the platform plugin finds the complete JSON.
    f.close();
    // Has to be set before QApplication is constructed, because the platform plugin is loaded and
    // configured there. Once that is done, the file is no longer needed and is removed.
    qputenv("QT_QPA_PLATFORM", QByteArray("offscreen:configfile=") + QFile::encodeName(config));
    QApplication app(argc, argv);
    QFile::remove(config);
    // Fixes the font resolution at 96 dpi, so text sizes, and with them the page heights compared
    // above, do not depend on the machine.
    app.setAttribute(Qt::AA_Use96Dpi, true);
    LoginDialogTest tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}
#include "tst_loginDialog.moc"
