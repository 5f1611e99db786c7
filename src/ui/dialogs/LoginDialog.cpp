#include "ui/dialogs/LoginDialog.h"

#include "api/ApiClient.h"
#include "app/AppConfig.h"
#include "app/SessionStore.h"
#include "ui/dialogs/LegalPageDialog.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollArea>
#include <QSettings>
#include <QStackedWidget>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QWheelEvent>

namespace {

QLabel* fieldLabel(const QString& text, QWidget* parent)
{
    auto* l = new QLabel(text, parent);
    l->setObjectName(QStringLiteral("FieldLabel"));
    return l;
}

QLabel* statusLine(QWidget* parent)
{
    auto* l = new QLabel(parent);
    l->setObjectName(QStringLiteral("MutedLabel"));
    l->setWordWrap(true);
    l->setAlignment(Qt::AlignCenter);
    // Error texts often carry what the server said.
    l->setTextFormat(Qt::PlainText);
    return l;
}

QPushButton* tertiary(const QString& text, QWidget* parent)
{
    auto* b = new QPushButton(text, parent);
    b->setObjectName(QStringLiteral("TertiaryButton"));
    return b;
}

QPushButton* primary(const QString& text, QWidget* parent)
{
    auto* b = new QPushButton(text, parent);
    b->setObjectName(QStringLiteral("PrimaryButton"));
    b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    b->setMinimumHeight(40);
    return b;
}

// The register page is taller than the dialog's smallest size; rather than squeezing its
// fields over each other, a page scrolls when the window is too short for it.
// The column every page of the form is laid out in, headed by the page's title.
QVBoxLayout* titledColumn(QWidget* page, const QString& title)
{
    auto* v = new QVBoxLayout(page);
    v->setContentsMargins(8, 8, 8, 8);
    v->setSpacing(8);
    auto* label = new QLabel(title, page);
    label->setObjectName(QStringLiteral("LoginTitle"));
    v->addWidget(label);
    v->addSpacing(8);
    return v;
}

QLineEdit* lineEdit(QWidget* page, const QString& placeholder, bool password = false)
{
    auto* e = new QLineEdit(page);
    e->setPlaceholderText(placeholder);
    if (password)
        e->setEchoMode(QLineEdit::Password);
    return e;
}

// A labelled line edit at the end of the column.
QLineEdit* addField(QVBoxLayout* v, QWidget* page, const QString& label, const QString& placeholder,
                    bool password = false)
{
    v->addWidget(fieldLabel(label, page));
    QLineEdit* e = lineEdit(page, placeholder, password);
    v->addWidget(e);
    return e;
}

// The scroll area takes ownership of the page and resizes it along with itself; with the
// horizontal bar off, only vertical scrolling is offered.
QScrollArea* scrollable(QWidget* page)
{
    auto* area = new QScrollArea;
    area->setFrameShape(QFrame::NoFrame);
    area->setWidgetResizable(true);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setWidget(page);
    area->viewport()->setAutoFillBackground(false);
    // Must follow setWidget(), which turns the page's background fill on; otherwise the page would
    // cover the background of the form behind it.
    page->setAutoFillBackground(false);
    area->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    return area;
}

// A wheel turned over a closed combo box scrolls the page it sits on: on a page that
// scrolls, a box that changed under the pointer would switch what the form asks for
// without the user seeing it.
class ClosedComboWheel : public QObject
{
public:
    using QObject::QObject;

    // Installed on the combo box itself, so it sees a wheel event before the box can change its
    // index. Returning true consumes the event, even when no enclosing scroll area is found; other
    // events and a box with its list open are left alone.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        auto* combo = qobject_cast<QComboBox*>(watched);
        if (event->type() != QEvent::Wheel || !combo || combo->view()->isVisible())
            return false;
        QWidget* w = combo->parentWidget();
        while (w && !qobject_cast<QScrollArea*>(w))
            w = w->parentWidget();
        if (auto* area = qobject_cast<QScrollArea*>(w)) {
            const auto* wheel = static_cast<QWheelEvent*>(event);
            // The event is rebuilt because its position is relative to the combo box: the copy
            // carries the same global point and deltas, with the local point mapped into the
            // viewport. sendEvent() delivers it before returning, so a copy on the stack is
            // enough.
            QWheelEvent copy(area->viewport()->mapFromGlobal(wheel->globalPosition()),
                             wheel->globalPosition(), wheel->pixelDelta(), wheel->angleDelta(),
                             wheel->buttons(), wheel->modifiers(), wheel->phase(), wheel->inverted(),
                             wheel->source());
            QCoreApplication::sendEvent(area->viewport(), &copy);
        }
        return true;
    }
};

// The register page is taller than the dialog's first height: a dialog too short for it
// grows to show the whole page, as far as its screen allows (on a smaller screen the page
// still scrolls). It never shrinks, so a size the user chose stays when it is big enough.
void growToShow(QDialog* dialog, QWidget* pageArea, QWidget* page)
{
    // With a page that wants 700 pixels, an area of 624 and a dialog of 680, 76 are missing and
    // the target is 756. On a screen with 740 available and a 30 pixel frame the limit is 710, so
    // the dialog grows to 710 and the rest scrolls.
    const int missing = page->sizeHint().height() - pageArea->height();
    QScreen* screen = dialog->screen();
    if (missing <= 0 || !screen)
        return;
    const QRect avail = screen->availableGeometry();
    // The title bar and borders take up screen space but are not part of height(), so they are
    // taken off the limit.
    const int frame = dialog->frameGeometry().height() - dialog->height();
    const int height = qMin(dialog->height() + missing, avail.height() - frame);
    if (height <= dialog->height())
        return;
    dialog->resize(dialog->width(), height);
    // Growing downwards can push the lower edge off the screen, so the dialog moves up as far as
    // needed, but not above the top of the available area. The 1 is there because QRect::bottom()
    // is the last row inside the rectangle: with rows 0 to 739 and a frame 740 high, the new top
    // is 0.
    if (dialog->frameGeometry().bottom() > avail.bottom())
        dialog->move(dialog->x(), qMax(avail.top(), avail.bottom() + 1 - dialog->frameGeometry().height()));
}

} // namespace

LoginDialog::LoginDialog(ApiClient* api, QWidget* parent) : QDialog(parent), api(api)
{
    const AppConfig config = AppConfig::load();
    // Needed before buildUi(), because the legal links on the login page are built from this
    // address.
    serverBaseUrl = config.serverBaseUrl;
    if (api)
        api->setBaseUrl(serverBaseUrl);

    buildUi();

    QSettings settings;
    accountEdit->setText(settings.value(QStringLiteral("user")).toString());
    // contains() is asked first, so a stored name wins over the configured one even when it is
    // empty.
    deviceNameEdit->setText(settings.contains(QStringLiteral("deviceName"))
                                ? settings.value(QStringLiteral("deviceName")).toString()
                                : config.deviceName);

    // Ends the time the send button stays disabled after a code went out. If it fires during a
    // request the button is left disabled, and setBusy(false) enables it when that request ends.
    codeLockTimer = new QTimer(this);
    codeLockTimer->setSingleShot(true);
    connect(codeLockTimer, &QTimer::timeout, this, [this] {
        if (!busy)
            sendCodeButton->setEnabled(true);
    });

    pages->setCurrentIndex(0);
    // The combo box got its first index before its signal was connected, so the fields are matched
    // to it by hand once.
    onVerifyChannelChanged(channelCombo->currentIndex());
}

LoginDialog::~LoginDialog() = default;

void LoginDialog::buildUi()
{
    setWindowTitle(QStringLiteral("Kestrune"));
    setWindowIcon(QIcon(QStringLiteral(":/logo.png")));
    setMinimumSize(860, 600);
    resize(960, 680);

    auto* root = new QHBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    auto* hero = new QWidget(this);
    hero->setObjectName(QStringLiteral("LoginHero"));
    hero->setMinimumWidth(300);
    hero->setAttribute(Qt::WA_StyledBackground, true);
    auto* heroLayout = new QVBoxLayout(hero);
    heroLayout->setContentsMargins(36, 40, 36, 40);
    heroLayout->setSpacing(16);
    heroLayout->addStretch(1);
    auto* logo = new QLabel(hero);
    logo->setPixmap(
        QPixmap(QStringLiteral(":/logo.png")).scaled(56, 56, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    heroLayout->addWidget(logo);
    auto* brand = new QLabel(QStringLiteral("Velotrop"), hero);
    brand->setObjectName(QStringLiteral("BrandMark"));
    heroLayout->addWidget(brand);
    auto* pitch = new QLabel(
        QStringLiteral(
            "端到端非对称加密直连。非锥形网络打洞失败时，聊天和文件经服务器中转，服务器无法解密。"),
        hero);
    pitch->setObjectName(QStringLiteral("MutedLabel"));
    pitch->setWordWrap(true);
    heroLayout->addWidget(pitch);
    heroLayout->addStretch(2);

    auto* form = new QFrame(this);
    form->setObjectName(QStringLiteral("LoginForm"));
    auto* formLayout = new QVBoxLayout(form);
    formLayout->setContentsMargins(36, 28, 36, 28);
    pages = new QStackedWidget(form);
    formLayout->addWidget(pages);
    // The order matters: showLoginPage() and showRegisterPage() select these pages by index, 0 and
    // 1.
    pages->addWidget(scrollable(buildLoginPage()));
    pages->addWidget(scrollable(buildRegisterPage()));

    root->addWidget(hero, 4);
    root->addWidget(form, 5);
}

QWidget* LoginDialog::buildLoginPage()
{
    auto* page = new QWidget;
    QVBoxLayout* v = titledColumn(page, QStringLiteral("登录"));

    accountEdit = addField(v, page, QStringLiteral("账号"), QStringLiteral("用户名"));
    passwordEdit = addField(v, page, QStringLiteral("密码"), QStringLiteral("密码"), true);
    deviceNameEdit = addField(v, page, QStringLiteral("本机名称"), QStringLiteral("本机终端名"));

    v->addSpacing(4);
    auto* agreeRow = new QHBoxLayout;
    agreeRow->setSpacing(6);
    agreeCheck = new QCheckBox(QStringLiteral("我已阅读并同意"), page);
    agreeRow->addWidget(agreeCheck, 0, Qt::AlignTop);
    auto* links = new QLabel(page);
    links->setObjectName(QStringLiteral("MutedLabel"));
    links->setTextFormat(Qt::RichText);
    links->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse |
                                   Qt::LinksAccessibleByKeyboard);
    // Links are reported through linkActivated instead of being passed to the system browser, so
    // openLegalPage() can show them in the application.
    links->setOpenExternalLinks(false);
    links->setWordWrap(true);
    // The base URL comes from the local configuration; escaped so it stays an attribute.
    links->setText(QStringLiteral("<a href=\"%1\">《用户协议》</a> 和 <a href=\"%2\">《隐私政策》</a>")
                       .arg(legalPage(QStringLiteral("/agreement.html")).toHtmlEscaped(),
                            legalPage(QStringLiteral("/privacy.html")).toHtmlEscaped()));
    connect(links, &QLabel::linkActivated, this, &LoginDialog::openLegalPage);
    agreeRow->addWidget(links, 1);
    v->addLayout(agreeRow);

    v->addSpacing(12);
    loginButton = primary(QStringLiteral("登录"), page);
    loginButton->setDefault(true);
    v->addWidget(loginButton);

    auto* switchButton = tertiary(QStringLiteral("切换账号"), page);
    switchButton->setToolTip(QStringLiteral("清除本机终端绑定，以便用其他用户登录"));
    v->addWidget(switchButton);
    auto* toRegister = tertiary(QStringLiteral("没有账号？注册"), page);
    v->addWidget(toRegister);

    loginStatus = statusLine(page);
    v->addWidget(loginStatus);
    v->addStretch(1);

    connect(loginButton, &QPushButton::clicked, this, &LoginDialog::doLogin);
    connect(accountEdit, &QLineEdit::returnPressed, this, &LoginDialog::doLogin);
    connect(passwordEdit, &QLineEdit::returnPressed, this, &LoginDialog::doLogin);
    connect(switchButton, &QPushButton::clicked, this, &LoginDialog::switchAccount);
    connect(toRegister, &QPushButton::clicked, this, &LoginDialog::showRegisterPage);
    return page;
}

QWidget* LoginDialog::buildRegisterPage()
{
    auto* page = new QWidget;
    QVBoxLayout* v = titledColumn(page, QStringLiteral("注册"));

    regUsernameEdit = addField(v, page, QStringLiteral("用户名"), QStringLiteral("用户名（至少 3 位）"));
    regPasswordEdit = addField(v, page, QStringLiteral("密码"), QStringLiteral("密码（至少 6 位）"), true);
    regConfirmEdit = addField(v, page, QStringLiteral("确认密码"), QStringLiteral("再次输入密码"), true);
    nicknameEdit = addField(v, page, QStringLiteral("昵称"), QStringLiteral("昵称"));

    v->addWidget(fieldLabel(QStringLiteral("注册方式"), page));
    channelCombo = new QComboBox(page);
    // The item data, not the visible text, is what currentChannel() returns and the request code
    // compares, so the labels can be reworded without touching the logic.
    channelCombo->addItem(QStringLiteral("手机号注册"), QStringLiteral("phone"));
    channelCombo->addItem(QStringLiteral("邮箱注册"), QStringLiteral("email"));
    channelCombo->setCurrentIndex(0);
    // The combo box is the filter's parent, so the filter is deleted along with it.
    channelCombo->installEventFilter(new ClosedComboWheel(channelCombo));
    v->addWidget(channelCombo);

    phoneEdit = addField(v, page, QStringLiteral("手机号 / 邮箱"), QStringLiteral("手机号"));
    // Shares the label above with phoneEdit; onVerifyChannelChanged() shows one of the two at a
    // time. Built with lineEdit() because addField() would add a second label.
    emailEdit = lineEdit(page, QStringLiteral("邮箱"));
    emailEdit->hide();
    v->addWidget(emailEdit);

    v->addWidget(fieldLabel(QStringLiteral("验证码"), page));
    auto* codeRow = new QHBoxLayout;
    codeRow->setSpacing(8);
    codeEdit = lineEdit(page, QStringLiteral("短信验证码"));
    codeRow->addWidget(codeEdit, 1);
    sendCodeButton = tertiary(QStringLiteral("发送验证码"), page);
    codeRow->addWidget(sendCodeButton);
    v->addLayout(codeRow);

    v->addSpacing(8);
    registerButton = primary(QStringLiteral("注册"), page);
    v->addWidget(registerButton);
    auto* toLogin = tertiary(QStringLiteral("已有账号？登录"), page);
    v->addWidget(toLogin);

    registerStatus = statusLine(page);
    v->addWidget(registerStatus);
    v->addStretch(1);

    connect(registerButton, &QPushButton::clicked, this, &LoginDialog::doRegister);
    connect(sendCodeButton, &QPushButton::clicked, this, &LoginDialog::sendVerifyCode);
    connect(toLogin, &QPushButton::clicked, this, &LoginDialog::showLoginPage);
    // Connected only once emailEdit and codeEdit exist, because the slot uses both.
    connect(channelCombo, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &LoginDialog::onVerifyChannelChanged);
    return page;
}

// --- helpers ------------------------------------------------------------------------------

QString LoginDialog::normalizePhone(const QString& text)
{
    // Spaces and dashes go first, so the prefix tests see an unbroken number: "+86 100-0000-0000"
    // becomes "+8610000000000" and then "10000000000". Without the plus, 86 is cut only when there
    // are 13 characters, the prefix and 11 more; input of another length is left as it is.
    QString t = text.trimmed();
    t.remove(QLatin1Char(' '));
    t.remove(QLatin1Char('-'));
    if (t.startsWith(QLatin1String("+86")))
        t.remove(0, 3);
    else if (t.startsWith(QLatin1String("86")) && t.size() == 13)
        t.remove(0, 2);
    return t;
}

bool LoginDialog::isValidPhone(const QString& phone)
{
    // A 1 followed by exactly ten digits, 11 characters in all; a country prefix must already have
    // been removed by normalizePhone().
    static const QRegularExpression re(QStringLiteral("^1\\d{10}$"));
    return re.match(phone).hasMatch();
}

// Turns an error text into a message for the user by searching it for known fragments; the first
// match wins. A text that no rule matches is shown trimmed, and an empty one gives a general
// failure message.
QString LoginDialog::friendlyAuthError(const QString& error)
{
    const QString t = error.trimmed();
    struct Rule
    {
        QStringList needles;
        const char* text;
    };
    // Comes before the rules because "HTTP 401" also contains "HTTP ", and the last rule would
    // report a wrong password as an unreachable server.
    if (t.contains(QLatin1String("invalid username or password"), Qt::CaseInsensitive) ||
        t.contains(QLatin1String("401"), Qt::CaseSensitive))
        return QStringLiteral("用户名或密码错误");
    // Order counts here too: "Network request timed out" fits both of the last two rules and gets
    // the timeout text because that rule stands first. "HTTP 500" falls through to the last rule.
    static const QList<Rule> rules = {
        {{QStringLiteral("username already exists")}, "用户名已被占用"},
        {{QStringLiteral("email already exists")}, "邮箱已被注册"},
        {{QStringLiteral("phone already exists")}, "手机号已被注册"},
        {{QStringLiteral("invalid phone")}, "手机号格式不正确"},
        {{QStringLiteral("email or phone required")}, "请填写手机号或邮箱"},
        {{QStringLiteral("invalid verification code")}, "验证码错误"},
        {{QStringLiteral("verification code expired")}, "验证码已过期，请重新获取"},
        {{QStringLiteral("user disabled")}, "账号已被禁用"},
        {{QStringLiteral("device_id already bound")}, "本终端已绑定其他账号"},
        {{QStringLiteral("短信服务未配置")}, "短信服务未配置，请联系管理员"},
        {{QStringLiteral("超时"), QStringLiteral("Timeout"), QStringLiteral("timed out")},
         "网络连接超时，请稍后重试"},
        {{QStringLiteral("Connection refused"), QStringLiteral("Host not found"), QStringLiteral("Network"),
          QStringLiteral("代理"), QStringLiteral("HTTP "), QStringLiteral("cloudflare")},
         "无法连接服务器，请检查网络后重试"},
    };
    for (const Rule& r : rules) {
        for (const QString& n : r.needles) {
            if (t.contains(n, Qt::CaseInsensitive))
                return QString::fromUtf8(r.text);
        }
    }
    return t.isEmpty() ? QStringLiteral("操作失败，请重试") : t;
}

QString LoginDialog::legalPage(const QString& path) const
{
    // Trailing slashes are cut because the path brings its own: a base ending in two slashes still
    // gives a single one before agreement.html.
    QString base = serverBaseUrl;
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    return base + path;
}

// Allows one request at a time: the three buttons that start one are switched together. The slots
// test busy as well, because Return in a field reaches doLogin() without going through the button.
void LoginDialog::setBusy(bool b)
{
    busy = b;
    loginButton->setEnabled(!b);
    registerButton->setEnabled(!b);
    sendCodeButton->setEnabled(!b);
}

QString LoginDialog::currentChannel() const
{
    return channelCombo->currentData().toString();
}

// Removes the device id from both the settings and the ApiClient; clearing only one would leave
// the old id in the other. The settings and the session store are cleared even when there is no
// ApiClient.
void LoginDialog::clearLocalDeviceId()
{
    QSettings().remove(QStringLiteral("deviceId"));
    if (api) {
        api->setDeviceId(QString());
        api->clearAuth();
    }
    SessionStore::clear(true);
}

// --- slots --------------------------------------------------------------------------------

void LoginDialog::doLogin()
{
    // Return in a field while a request runs must not start a second one.
    if (busy || !api)
        return;
    const QString account = accountEdit->text().trimmed();
    // Taken as typed, since spaces can be part of a password; the account and device name are
    // trimmed.
    const QString password = passwordEdit->text();
    const QString deviceName = deviceNameEdit->text().trimmed();
    if (account.isEmpty() || password.isEmpty()) {
        loginStatus->setText(QStringLiteral("请输入用户名和密码"));
        return;
    }
    if (deviceName.isEmpty()) {
        loginStatus->setText(QStringLiteral("请填写终端名"));
        return;
    }
    if (!agreeCheck->isChecked()) {
        loginStatus->setText(QStringLiteral("请先阅读并同意《用户协议》和《隐私政策》"));
        return;
    }
    setBusy(true);
    loginStatus->setText(QStringLiteral("正在登录…"));
    // The callback may run after the dialog is gone or after a newer request. self covers the
    // first case and seq the second, and both are tested before any widget is touched.
    const int seq = ++requestSeq;
    QPointer<LoginDialog> self(this);
    api->login(account, password, deviceName,
               [self, seq, account, deviceName](bool ok, const QJsonObject& data, const QString& error) {
                   if (!self || seq != self->requestSeq)
                       return;
                   self->setBusy(false);
                   if (!ok) {
                       self->loginStatus->setText(friendlyAuthError(error));
                       return;
                   }
                   QSettings settings;
                   // Saved only after success, so a mistyped account is not filled in next time.
                   settings.setValue(QStringLiteral("user"), account);
                   settings.setValue(QStringLiteral("deviceName"), deviceName);
                   // Stored before accept(), so the data is in place when the dialog reports that
                   // it was accepted.
                   self->loginData = data;
                   self->accept();
               });
}

void LoginDialog::doRegister()
{
    if (busy || !api)
        return;
    const QString username = regUsernameEdit->text().trimmed();
    const QString password = regPasswordEdit->text();
    QString nickname = nicknameEdit->text().trimmed();
    const QString code = codeEdit->text().trimmed();
    if (nickname.isEmpty())
        nickname = username;
    if (username.size() < 3) {
        registerStatus->setText(QStringLiteral("用户名至少 3 位"));
        return;
    }
    if (password.size() < 6) {
        registerStatus->setText(QStringLiteral("密码至少 6 位"));
        return;
    }
    if (regConfirmEdit->text() != password) {
        registerStatus->setText(QStringLiteral("两次输入的密码不一致"));
        return;
    }
    if (code.isEmpty()) {
        registerStatus->setText(QStringLiteral("请填写验证码"));
        return;
    }
    // Only the field of the chosen channel is read; the other string stays empty in the request,
    // even if the user typed something there before switching.
    QString email;
    QString phone;
    if (currentChannel() == QLatin1String("phone")) {
        phone = normalizePhone(phoneEdit->text());
        if (!isValidPhone(phone)) {
            registerStatus->setText(QStringLiteral("请输入有效手机号"));
            return;
        }
    } else {
        email = emailEdit->text().trimmed();
        if (email.isEmpty()) {
            registerStatus->setText(QStringLiteral("请填写邮箱"));
            return;
        }
    }
    setBusy(true);
    registerStatus->setText(QStringLiteral("正在注册…"));
    const int seq = ++requestSeq;
    QPointer<LoginDialog> self(this);
    api->registerUser(username, password, email, phone, nickname, code,
                      [self, seq, username, password](bool ok, const QJsonObject&, const QString& error) {
                          if (!self || seq != self->requestSeq)
                              return;
                          self->setBusy(false);
                          if (!ok) {
                              self->registerStatus->setText(friendlyAuthError(error));
                              return;
                          }
                          // Hands the new credentials to the login page so they need not be typed
                          // again; doLogin() still asks for the device name and the agreement.
                          self->accountEdit->setText(username);
                          self->passwordEdit->setText(password);
                          self->registerStatus->setText(QStringLiteral("注册成功，请登录"));
                          self->showLoginPage();
                          // Set after showLoginPage(), which clears this label.
                          self->loginStatus->setText(QStringLiteral("注册成功，请登录"));
                      });
}

void LoginDialog::sendVerifyCode()
{
    if (busy || !api)
        return;
    const bool sms = currentChannel() == QLatin1String("phone");
    // The callback has to capture the number now, but requestSeq takes it only after the input has
    // passed its check, so a rejected phone number or email leaves the counter alone.
    const int seq = requestSeq + 1;
    QPointer<LoginDialog> self(this);
    auto done = [self, seq, sms](bool ok, const QJsonObject&, const QString& error) {
        if (!self || seq != self->requestSeq)
            return;
        self->setBusy(false);
        if (!ok) {
            self->registerStatus->setText(friendlyAuthError(error));
            return;
        }
        self->registerStatus->setText(
            sms ? QStringLiteral("验证码已发送（开发环境见服务端日志）")
                : QStringLiteral("验证码已发送，请查收邮箱（开发环境见服务端日志）"));
        // Must come after setBusy(false), which has just enabled the button; codeLockTimer gives
        // it back after codeLockMs.
        self->sendCodeButton->setEnabled(false);
        self->codeLockTimer->start(self->codeLockMs);
    };
    if (sms) {
        const QString phone = normalizePhone(phoneEdit->text());
        if (!isValidPhone(phone)) {
            registerStatus->setText(QStringLiteral("请输入有效手机号"));
            return;
        }
        requestSeq = seq;
        setBusy(true);
        registerStatus->setText(QStringLiteral("正在发送短信验证码…"));
        api->sendSmsCode(phone, done);
        return;
    }
    // Checks the shape only: one @, no white space, and a dot with text on both sides after the @.
    // A domain without a dot is refused.
    static const QRegularExpression emailRe(QStringLiteral("^[^\\s@]+@[^\\s@]+\\.[^\\s@]+$"));
    const QString email = emailEdit->text().trimmed();
    if (!emailRe.match(email).hasMatch()) {
        registerStatus->setText(QStringLiteral("请输入有效邮箱"));
        return;
    }
    requestSeq = seq;
    setBusy(true);
    registerStatus->setText(QStringLiteral("正在发送验证码…"));
    api->sendCode(email, done);
}

void LoginDialog::showLoginPage()
{
    pages->setCurrentIndex(0);
    loginStatus->clear();
    // The login page needs far less than the register page grew the window to: it gets back
    // the size it had before, unless the user has sized the window since.
    if (grown && size() == grown->sizeAfter) {
        resize(grown->sizeBefore);
        if (pos() == grown->posAfter)
            move(grown->posBefore);
    }
    grown.reset();
}

void LoginDialog::showRegisterPage()
{
    pages->setCurrentIndex(1);
    if (auto* area = qobject_cast<QScrollArea*>(pages->currentWidget()); area && area->widget()) {
        const QSize sizeBefore = size();
        const QPoint posBefore = pos();
        growToShow(this, pages, area->widget());
        if (size() != sizeBefore)
            grown = Grown{sizeBefore, posBefore, size(), pos()};
    }
    registerStatus->clear();
    if (nicknameEdit->text().isEmpty() && !regUsernameEdit->text().isEmpty())
        nicknameEdit->setText(regUsernameEdit->text());
}

void LoginDialog::switchAccount()
{
    clearLocalDeviceId();
    accountEdit->clear();
    passwordEdit->clear();
    accountEdit->setFocus();
    loginStatus->setText(QStringLiteral("已清除本机终端绑定，请用新账号登录"));
}

void LoginDialog::onVerifyChannelChanged(int index)
{
    // The index is ignored and the channel read from the combo box. Text in the field being hidden
    // is kept and shows again when the user switches back.
    Q_UNUSED(index)
    const bool phone = currentChannel() == QLatin1String("phone");
    phoneEdit->setVisible(phone);
    emailEdit->setVisible(!phone);
    codeEdit->setPlaceholderText(phone ? QStringLiteral("短信验证码") : QStringLiteral("邮箱验证码"));
}

void LoginDialog::openLegalPage(const QString& link)
{
    // An empty base URL leaves a link such as /agreement.html, which is valid but has no host; the
    // viewer then opens and shows its error page.
    const QUrl url(link);
    if (!url.isValid())
        return;
    LegalPageDialog viewer(url, this);
    viewer.exec();
}
