#include "ui/dialogs/SettingsDialog.h"

#include "api/ApiClient.h"
#include "app/DownloadFolder.h"
#include "ui/dialogs/LoginDialog.h"
#include "ui/kit/AppMessage.h"
#include "ui/kit/AvatarLoader.h"
#include "ui/kit/Widgets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QSpacerItem>
#include <QTabWidget>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

namespace {

using UiKit::button;
using UiKit::label;

// Counted in QString units, which are UTF-16, so most emoji take two of them. The message in
// submitFeedback spells this number out in its text, so both change together.
constexpr int kFeedbackMax = 2000;
// Assumed when a successful quota reply has no usable count. The quota texts name the same 3
// literally.
constexpr int kQuotaDefault = 3;

// One set of overrides for the whole process, created on first use, so setPickers may run before a
// dialog exists. It is returned by reference: setPickers assigns into it and the pick functions
// read it when they are called, so a change also reaches a dialog that is already open.
SettingsDialog::Pickers& pickerOverrides()
{
    static SettingsDialog::Pickers p;
    return p;
}

// Takes up the spare height below the last row, so the form rows stay together at the top. The
// layout that receives it through addItem owns it.
QSpacerItem* expandingSpacer()
{
    return new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Expanding);
}

// A JSON member as text: strings as they are, numbers in decimal, anything else empty.
QString textOf(const QJsonValue& v)
{
    if (v.isString())
        return v.toString();
    // Seventeen significant digits keep a long number out of exponent form: 12345678901 stays
    // "12345678901", where the default of six digits would give "1.23457e+10". A phone sent as a
    // JSON number therefore still has its 11 characters for maskPhone.
    if (v.isDouble())
        return QString::number(v.toDouble(), 'g', 17);
    return QString();
}

// "remaining" as an integer, or the fallback when it is missing or not a whole number.
int remainingOf(const QJsonObject& data, int fallback)
{
    const QJsonValue v = data.value(QStringLiteral("remaining"));
    if (!v.isDouble())
        return fallback;
    const double d = v.toDouble();
    // Only whole numbers within a billion either way pass, so the cast below cannot overflow an
    // int: 2.0 gives 2, while 2.5 and 1e12 give the fallback. Numeric text such as "2" was already
    // turned away above, since it is not a JSON number.
    if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 1e9)
        return fallback;
    return int(d);
}

} // namespace

void SettingsDialog::setPickers(const Pickers& pickers)
{
    // Replaces the whole set at once, so passing a default-built Pickers restores the platform's
    // dialogs.
    pickerOverrides() = pickers;
}

// --- the platform's dialogs, unless a test answers ------------------------------------------

QString SettingsDialog::pickFile(QWidget* parent, const QString& title, const QString& filter)
{
    // An empty result means cancelled, here and in pickFolder; the callers test for it before they
    // use the path.
    if (pickerOverrides().openFile)
        return pickerOverrides().openFile(parent, title, filter);
    return QFileDialog::getOpenFileName(parent, title, QString(), filter);
}

QString SettingsDialog::pickFolder(QWidget* parent, const QString& title, const QString& startDir)
{
    if (pickerOverrides().folder)
        return pickerOverrides().folder(parent, title, startDir);
    return QFileDialog::getExistingDirectory(parent, title, startDir, QFileDialog::ShowDirsOnly);
}

QString SettingsDialog::pickItem(QWidget* parent, const QString& title, const QString& text,
                                 const QStringList& items, int current)
{
    if (pickerOverrides().item)
        return pickerOverrides().item(parent, title, text, items, current);
    // On cancel getItem still returns the preselected item, so ok is what tells a cancel from a
    // choice. The list is not editable, so a confirmed result is one of items.
    bool ok = false;
    const QString chosen = QInputDialog::getItem(parent, title, text, items, current, false, &ok);
    return ok ? chosen : QString();
}

// --- construction ---------------------------------------------------------------------------

SettingsDialog::SettingsDialog(ApiClient* api, LocalPrefs* callerPrefs, QWidget* parent)
    : QDialog(parent), api(api), callerPrefs(callerPrefs)
{
    setWindowTitle(QStringLiteral("设置"));
    resize(640, 560);
    // The tab builders read workPrefs, so it is filled before buildUi. Without a caller's object
    // the dialog works on default preferences.
    if (callerPrefs)
        workPrefs = *callerPrefs;
    openedDownloadDir = workPrefs.downloadDir;

    buildUi();

    if (api) {
        // The dialog may be closed before the reply comes. A failed request is passed over in
        // silence and leaves the profile fields as they were built.
        QPointer<SettingsDialog> self(this);
        api->getMe([self](bool ok, const QJsonObject& data, const QString&) {
            if (ok && self)
                self->onProfile(data);
        });
    }
    // Both write into widgets that buildUi made, so they have to come after it.
    reloadSharesList();
    refreshFeedbackQuota();
}

SettingsDialog::~SettingsDialog() = default;

void SettingsDialog::buildUi()
{
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(24, 24, 24, 24);
    root->setSpacing(16);

    auto* tabs = new QTabWidget(this);
    // All four tabs stay in view at the smallest size.
    tabs->setUsesScrollButtons(false);
    tabs->addTab(buildProfileTab(), QStringLiteral("基本信息"));
    tabs->addTab(buildSharesTab(), QStringLiteral("共享列表"));
    tabs->addTab(buildLookTab(), QStringLiteral("界面与下载"));
    tabs->addTab(buildFeedbackTab(), QStringLiteral("反馈"));
    root->addWidget(tabs, 1);

    auto* bottom = new QHBoxLayout();
    bottom->setSpacing(8);
    QPushButton* logout = button(QStringLiteral("退出登录"), this, "DangerButton");
    QPushButton* cancel = button(QStringLiteral("取消"), this);
    QPushButton* save = button(QStringLiteral("保存"), this, "PrimaryButton");
    bottom->addWidget(logout);
    bottom->addStretch(1);
    bottom->addWidget(cancel);
    bottom->addWidget(save);
    root->addLayout(bottom);

    connect(save, &QPushButton::clicked, this, [this] { saveAll(); });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(logout, &QPushButton::clicked, this, [this] { confirmLogout(); });
    // No field here acts on Return; as the default button "更换头像" would open the picture
    // picker from the nickname or the download folder.
    UiKit::noDefaultButton(this);
}

QWidget* SettingsDialog::buildProfileTab()
{
    auto* page = new QWidget(this);
    auto* form = new QFormLayout(page);
    form->setContentsMargins(16, 16, 16, 16);
    form->setSpacing(12);

    auto* avatarRow = new QHBoxLayout();
    avatarRow->setSpacing(12);
    avatarPreview = new QLabel(page);
    avatarPreview->setObjectName(QStringLiteral("AvatarPreview"));
    avatarPreview->setFixedSize(64, 64);
    // A picture of another size or shape is stretched to fill the 64 by 64 label.
    avatarPreview->setScaledContents(true);
    QPushButton* changeAvatarButton = button(QStringLiteral("更换头像"), page, "TertiaryButton");
    avatarRow->addWidget(avatarPreview);
    avatarRow->addWidget(changeAvatarButton);
    avatarRow->addStretch(1);
    form->addRow(QStringLiteral("头像"), avatarRow);

    // Empty until onProfile fills it. saveAll sends no blank nickname, so saving before the
    // profile has arrived does not wipe the name.
    nicknameEdit = new QLineEdit(page);
    form->addRow(QStringLiteral("昵称"), nicknameEdit);

    phoneLabel = label(QStringLiteral("未绑定"), page, "MutedLabel");
    form->addRow(QStringLiteral("已绑手机"), phoneLabel);

    QPushButton* bindButton = button(QStringLiteral("绑定 / 更换手机号"), page, "TertiaryButton");
    form->addRow(bindButton);

    friendVisibleCheck = new QCheckBox(QStringLiteral("本终端对好友可见"), page);
    // Only preset here: saveAll reads the box, so ticking it has no effect until then.
    friendVisibleCheck->setChecked(workPrefs.friendVisible);
    form->addRow(friendVisibleCheck);
    form->addItem(expandingSpacer());

    connect(changeAvatarButton, &QPushButton::clicked, this, [this] { changeAvatar(); });
    connect(bindButton, &QPushButton::clicked, this, [this] { openBindingForm(); });
    return page;
}

QWidget* SettingsDialog::buildSharesTab()
{
    auto* page = new QWidget(this);
    auto* v = new QVBoxLayout(page);
    v->setContentsMargins(16, 16, 16, 16);
    v->setSpacing(8);
    QLabel* hint = label(QStringLiteral("好友可见时可再设置排除/指定好友或标签"), page, "MutedLabel");
    hint->setWordWrap(true);
    v->addWidget(hint);
    shareList = new QListWidget(page);
    // A long path wraps rather than pushing the visibility at its end out of sight.
    UiKit::wrapItems(shareList);
    shareList->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    shareList->setResizeMode(QListView::Adjust);
    v->addWidget(shareList, 1);

    QPushButton* add = button(QStringLiteral("添加共享"), page);
    QPushButton* edit = button(QStringLiteral("修改可见性"), page);
    QPushButton* remove = button(QStringLiteral("移除选中"), page, "DangerButton");
    v->addLayout(UiKit::buttonRow({add, edit, remove}));

    connect(add, &QPushButton::clicked, this, [this] { addShare(); });
    connect(edit, &QPushButton::clicked, this, [this] { editSelectedShare(); });
    connect(remove, &QPushButton::clicked, this, [this] { removeSelectedShare(); });
    // editSelectedShare works on the current row, so the double-clicked item is made current
    // first.
    connect(shareList, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem* item) {
        shareList->setCurrentItem(item);
        editSelectedShare();
    });
    return page;
}

QWidget* SettingsDialog::buildLookTab()
{
    auto* page = new QWidget(this);
    auto* form = new QFormLayout(page);
    form->setContentsMargins(16, 16, 16, 16);
    form->setSpacing(12);

    themeCombo = new QComboBox(page);
    themeCombo->addItem(QStringLiteral("深色"), QStringLiteral("dark"));
    themeCombo->addItem(QStringLiteral("浅色"), QStringLiteral("light"));
    // The theme is matched exactly, case included. An unknown value gives -1 and falls back to the
    // first entry, which saveAll then stores: "Light" would show as dark and be saved as "dark".
    const int current =
        themeCombo->findData(workPrefs.uiTheme, Qt::UserRole, Qt::MatchExactly | Qt::MatchCaseSensitive);
    themeCombo->setCurrentIndex(current < 0 ? 0 : current);
    form->addRow(QStringLiteral("界面风格"), themeCombo);

    auto* dirRow = new QHBoxLayout();
    dirRow->setSpacing(8);
    // Shown as the folder downloads really land in, not as stored.
    downloadDirEdit = new QLineEdit(resolveDownloadDir(workPrefs.downloadDir), page);
    QPushButton* choose = button(QStringLiteral("选择…"), page);
    dirRow->addWidget(downloadDirEdit, 1);
    dirRow->addWidget(choose);
    form->addRow(QStringLiteral("下载目录"), dirRow);
    form->addItem(expandingSpacer());

    connect(choose, &QPushButton::clicked, this, [this] { chooseDownloadFolder(); });
    return page;
}

QWidget* SettingsDialog::buildFeedbackTab()
{
    auto* page = new QWidget(this);
    auto* v = new QVBoxLayout(page);
    v->setContentsMargins(16, 16, 16, 16);
    v->setSpacing(12);
    // A neutral text until refreshFeedbackQuota brings the real count; a failed query puts the
    // same text back.
    quotaLabel = label(QStringLiteral("每个账号每天最多提交 3 次"), page, "MutedLabel");
    v->addWidget(quotaLabel);
    feedbackEdit = new QTextEdit(page);
    // Pasted formatting is dropped on entry, in keeping with submitFeedback, which sends plain
    // text.
    feedbackEdit->setAcceptRichText(false);
    feedbackEdit->setPlaceholderText(QStringLiteral("请描述遇到的问题或建议"));
    feedbackEdit->setMinimumHeight(160);
    v->addWidget(feedbackEdit, 1);
    auto* row = new QHBoxLayout();
    row->addStretch(1);
    submitFeedbackButton = button(QStringLiteral("提交反馈"), page, "PrimaryButton");
    row->addWidget(submitFeedbackButton);
    v->addLayout(row);

    connect(submitFeedbackButton, &QPushButton::clicked, this, [this] { submitFeedback(); });
    return page;
}

// --- profile ------------------------------------------------------------------------------

QString SettingsDialog::maskPhone(const QString& phone)
{
    if (phone.isEmpty())
        return QStringLiteral("未绑定");
    // The mask keeps the length: 3 leading characters, 5 stars and 3 trailing ones make 11 again.
    if (phone.size() == 11)
        return phone.left(3) + QStringLiteral("*****") + phone.right(3);
    return phone;
}

void SettingsDialog::onProfile(const QJsonObject& profile)
{
    nicknameEdit->setText(textOf(profile.value(QStringLiteral("nickname"))));
    // The trimmed number feeds both the masked label and phoneDraft, which keeps it in full
    // because openBindingForm prefills its field from it. Without a bound phone the draft is left
    // alone, so a number typed earlier survives.
    const QString phone = textOf(profile.value(QStringLiteral("phone"))).trimmed();
    phoneLabel->setText(maskPhone(phone));
    if (!phone.isEmpty())
        phoneDraft = phone;
    loadAvatarPreview(textOf(profile.value(QStringLiteral("avatarUrl"))));
}

void SettingsDialog::loadAvatarPreview(const QString& url)
{
    // Without an address or an api the present picture stays. avatarSeq is not advanced either, so
    // a fetch already running may still show its result.
    if (!avatarPreview || url.trimmed().isEmpty() || !api)
        return;
    const QString base = api->baseUrl();
    // Kept for lastAvatarFetchForTest; the load below is given the address as received, together
    // with the base.
    lastAvatarFetch = AvatarLoader::resolve(url, base, true).toString();
    // A fetch takes the next number and its handler compares it with avatarSeq. If the profile
    // picture is fetch 1 and an upload starts fetch 2, a late answer to 1 finds 2 there and is
    // dropped instead of covering the new picture.
    const quint64 seq = ++avatarSeq;
    AvatarLoader::Options options;
    options.size = avatarPreview->size();
    // A freshly uploaded picture keeps its address on some servers: never a cached copy.
    options.cacheBuster = true;
    QPointer<QLabel> preview(avatarPreview);
    AvatarLoader::load(
        url, base, this,
        [this, preview, seq](const QPixmap& pm) {
            // A refused, failed or undecodable fetch leaves the picture as it was.
            if (!preview || pm.isNull() || seq != avatarSeq)
                return;
            preview->setPixmap(pm);
        },
        options);
}

void SettingsDialog::changeAvatar()
{
    const QString path = pickFile(this, QStringLiteral("选择头像"),
                                  QStringLiteral("Images (*.png *.jpg *.jpeg *.webp *.gif)"));
    if (path.isEmpty() || !api)
        return;
    QPointer<SettingsDialog> self(this);
    api->uploadAvatar(path, [self](bool ok, const QJsonObject& data, const QString& error) {
        if (!self)
            return;
        if (!ok) {
            AppMessage::warning(self, QStringLiteral("上传失败"), error);
            return;
        }
        // The preview is fetched from the address in the reply rather than read from the local
        // file, so it shows what the server now holds.
        self->loadAvatarPreview(textOf(data.value(QStringLiteral("avatarUrl"))));
        AppMessage::information(self, QStringLiteral("成功"), QStringLiteral("头像已更新"));
    });
}

// --- phone binding --------------------------------------------------------------------------

void SettingsDialog::openBindingForm()
{
    // Runs modally on this stack frame; its widgets are its children and go with it. The handlers
    // use form as their context, so they may capture it by reference. phoneDraft lives in the
    // settings dialog, so the next form starts with the last number, while its code field starts
    // empty.
    QDialog form(this);
    form.setWindowTitle(QStringLiteral("绑定手机号"));
    auto* v = new QVBoxLayout(&form);
    v->addWidget(label(QStringLiteral("手机号"), &form));
    auto* phoneEdit = new QLineEdit(phoneDraft, &form);
    phoneEdit->setPlaceholderText(QStringLiteral("11 位手机号"));
    v->addWidget(phoneEdit);
    v->addWidget(label(QStringLiteral("验证码"), &form));
    auto* codeRow = new QHBoxLayout();
    auto* codeEdit = new QLineEdit(&form);
    codeEdit->setPlaceholderText(QStringLiteral("短信验证码"));
    QPushButton* send = button(QStringLiteral("发送验证码"), &form);
    codeRow->addWidget(codeEdit, 1);
    codeRow->addWidget(send);
    v->addLayout(codeRow);
    auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &form);
    box->button(QDialogButtonBox::Ok)->setText(QStringLiteral("确定"));
    box->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("取消"));
    v->addWidget(box);

    connect(send, &QPushButton::clicked, &form, [this, &form, phoneEdit, send] {
        // The normalized text is what gets checked, remembered and sent, so the three agree.
        const QString p = LoginDialog::normalizePhone(phoneEdit->text());
        if (!LoginDialog::isValidPhone(p)) {
            AppMessage::information(&form, QStringLiteral("提示"), QStringLiteral("请输入有效手机号"));
            return;
        }
        phoneDraft = p;
        sendBindCode(p);
        // This lock counts from the click and belongs to this form's button. A new form starts
        // with an active button, and sendCodeReady then decides whether sendBindCode really asks
        // the server.
        send->setEnabled(false);
        QPointer<QPushButton> guard(send);
        // With the button as its context the timer is dropped when the button is destroyed, so a
        // form closed within the lock time leaves nothing behind to fire.
        QTimer::singleShot(codeLockMs, send, [guard] {
            if (guard)
                guard->setEnabled(true);
        });
    });
    connect(box, &QDialogButtonBox::rejected, &form, &QDialog::reject);
    connect(box, &QDialogButtonBox::accepted, &form, [this, &form, phoneEdit, codeEdit] {
        // The drafts are stored before the check, because bindPhoneNow takes its input from them
        // and not from the form.
        phoneDraft = LoginDialog::normalizePhone(phoneEdit->text());
        codeDraft = codeEdit->text().trimmed();
        // A refused entry keeps the form open with what was typed, so it can be corrected.
        if (bindPhoneNow())
            form.accept();
    });
    form.exec();
}

void SettingsDialog::sendBindCode(const QString& phone)
{
    // Returns without a message while a request is on its way or the lock after a sent code still
    // runs.
    if (!sendCodeReady || !api)
        return;
    sendCodeReady = false;
    QPointer<SettingsDialog> self(this);
    api->sendBindPhoneCode(phone, [self](bool ok, const QJsonObject&, const QString& error) {
        if (!self)
            return;
        // Freed on failure too, or no further code could be requested from this dialog.
        self->sendCodeReady = true;
        if (!ok) {
            AppMessage::warning(self, QStringLiteral("发送失败"), error);
            return;
        }
        AppMessage::information(self, QStringLiteral("已发送"),
                                QStringLiteral("验证码已发送（开发环境见服务端日志）"));
        // The dialog may have gone while the message was up, so self is tested again. The lock is
        // counted from here, not from the request.
        if (!self)
            return;
        self->sendCodeReady = false;
        // With self as context the timer ends with the dialog, so the lambda needs no test of its
        // own.
        QTimer::singleShot(self->codeLockMs, self, [self] { self->sendCodeReady = true; });
    });
}

// Checks the drafts, then sends them. True means that the form may close, not that the phone is
// bound: the server's verdict comes later and is shown in a message.
bool SettingsDialog::bindPhoneNow()
{
    if (!bindReady || !api)
        return true; // a bind is on its way: nothing to correct here
    const QString p = LoginDialog::normalizePhone(phoneDraft);
    const QString c = codeDraft.trimmed();
    if (!LoginDialog::isValidPhone(p)) {
        AppMessage::information(this, QStringLiteral("提示"), QStringLiteral("请输入有效手机号"));
        return false;
    }
    if (c.isEmpty()) {
        AppMessage::information(this, QStringLiteral("提示"), QStringLiteral("请填写验证码"));
        return false;
    }
    // Held until the reply, success or failure, so a second confirmation cannot start another
    // bind.
    bindReady = false;
    QPointer<SettingsDialog> self(this);
    api->bindPhone(p, c, [self, p](bool ok, const QJsonObject&, const QString& error) {
        if (!self)
            return;
        self->bindReady = true;
        if (!ok) {
            AppMessage::warning(self, QStringLiteral("绑定失败"), error);
            return;
        }
        // The label is set from the number that was sent, since the reply's data is not read. The
        // code has served its purpose and is forgotten.
        self->phoneLabel->setText(maskPhone(p));
        self->codeDraft.clear();
        AppMessage::information(self, QStringLiteral("成功"), QStringLiteral("手机号已绑定"));
    });
    return true;
}

// --- look and download folder ---------------------------------------------------------------

void SettingsDialog::chooseDownloadFolder()
{
    // Starts at the folder now in the field, edited or not. The choice changes only the field;
    // saveAll is what stores it.
    const QString chosen = pickFolder(this, QStringLiteral("选择下载目录"), downloadDirEdit->text());
    if (!chosen.isEmpty())
        downloadDirEdit->setText(chosen);
}

// --- saving, feedback, logout ---------------------------------------------------------------

void SettingsDialog::saveAll()
{
    QString dir = downloadDirEdit->text().trimmed();
    // Left as shown: keep the value as it was stored, relative or not.
    if (dir == resolveDownloadDir(openedDownloadDir))
        dir = openedDownloadDir.trimmed();
    // A blank field falls back to "downloads". With "downloads" stored, the field shows the
    // resolved path; left alone, the comparison above turns that path back into "downloads", so
    // the stored value stays relative.
    workPrefs.downloadDir = dir.isEmpty() ? QStringLiteral("downloads") : dir;
    workPrefs.friendVisible = friendVisibleCheck->isChecked();
    const QString theme = themeCombo->currentData().toString();
    workPrefs.uiTheme = theme.isEmpty() ? QStringLiteral("dark") : theme;
    // Read before the caller's object is overwritten below. Without a caller it is empty, so a
    // successful save then emits themeChanged in any case.
    const QString oldTheme = callerPrefs ? callerPrefs->uiTheme : QString();

    // Disk comes first: on failure the caller's object, the server and the listeners have seen
    // nothing yet, and workPrefs still holds the edits for the next try.
    if (!workPrefs.save()) {
        // Nothing was stored: the dialog stays open so the user can try again or cancel.
        AppMessage::warning(this, QStringLiteral("保存失败"),
                            QStringLiteral("无法写入本地设置文件：%1").arg(LocalPrefs::filePath()));
        return;
    }
    if (callerPrefs) {
        // Just the fields edited in this dialog are copied back; the rest of the caller's object
        // is left as it is.
        callerPrefs->downloadDir = workPrefs.downloadDir;
        callerPrefs->friendVisible = workPrefs.friendVisible;
        callerPrefs->uiTheme = workPrefs.uiTheme;
        callerPrefs->shares = workPrefs.shares;
    }
    if (api) {
        // No reply is awaited: the local save stands and the dialog closes whatever the server
        // answers.
        const QString nickname = nicknameEdit->text().trimmed();
        if (!nickname.isEmpty())
            api->updateProfile(nickname);
        api->updateVisibility(api->deviceId(), workPrefs.friendVisible);
    }
    // Emitted after the caller's object is up to date, so handlers that read it see the new
    // values, and before accept, while the dialog is still open.
    Q_EMIT prefsChanged();
    if (oldTheme != workPrefs.uiTheme)
        Q_EMIT themeChanged(workPrefs.uiTheme);
    accept();
}

// Label and button change together, so the text matches what the button allows. Zero and negative
// counts both mean used up.
void SettingsDialog::applyQuota(int remaining)
{
    quotaLabel->setText(remaining > 0 ? QStringLiteral("今日还可提交 %1 次").arg(remaining)
                                      : QStringLiteral("今日反馈已达 3 次上限"));
    submitFeedbackButton->setEnabled(remaining > 0);
}

void SettingsDialog::refreshFeedbackQuota()
{
    if (!quotaLabel || !api)
        return;
    QPointer<SettingsDialog> self(this);
    api->getFeedbackQuota([self](bool ok, const QJsonObject& data, const QString&) {
        if (!self)
            return;
        // An unknown quota does not lock the button; a refusal would then show up in
        // submitFeedback.
        if (!ok) {
            self->quotaLabel->setText(QStringLiteral("每个账号每天最多提交 3 次"));
            self->submitFeedbackButton->setEnabled(true);
            return;
        }
        // A reply without a usable count is read as a full quota here, whereas submitFeedback
        // reads it as used up.
        self->applyQuota(remainingOf(data, kQuotaDefault));
    });
}

void SettingsDialog::submitFeedback()
{
    if (!feedbackEdit || !api)
        return;
    // Trimmed before both tests, so blanks alone count as empty and outer blanks take up no
    // length. Exactly 2000 units pass and 2001 are refused.
    const QString text = feedbackEdit->toPlainText().trimmed();
    if (text.isEmpty()) {
        AppMessage::information(this, QStringLiteral("提示"), QStringLiteral("请填写反馈内容"));
        return;
    }
    if (text.size() > kFeedbackMax) {
        AppMessage::information(this, QStringLiteral("提示"), QStringLiteral("反馈内容过长，最多 2000 字"));
        return;
    }
    // Locked until the reply, so a second click cannot send the same text twice. applyQuota or the
    // failure branch decides whether it opens again.
    submitFeedbackButton->setEnabled(false);
    QPointer<SettingsDialog> self(this);
    api->submitFeedback(text, [self](bool ok, const QJsonObject& data, const QString& error) {
        if (!self)
            return;
        if (!ok) {
            // The text stays in the box for another try. The button opens first, and the quota
            // query after the message closes it again if nothing is left for today.
            self->submitFeedbackButton->setEnabled(true);
            AppMessage::warning(self, QStringLiteral("提交失败"),
                                error.isEmpty() ? QStringLiteral("提交失败") : error);
            if (self)
                self->refreshFeedbackQuota();
            return;
        }
        self->feedbackEdit->clear();
        // Without a usable count the fallback 0 locks the button until a later quota query says
        // otherwise.
        const int r = remainingOf(data, 0);
        self->applyQuota(r);
        // The last use of self, which is why no test follows the message here, unlike in the
        // failure branch.
        AppMessage::information(self, QStringLiteral("已提交"),
                                QStringLiteral("感谢反馈，今日还可提交 %1 次").arg(r));
    });
}

void SettingsDialog::confirmLogout()
{
    if (!AppMessage::question(this, QStringLiteral("退出登录"),
                              QStringLiteral("确定退出当前账号吗？下次打开需重新登录。")))
        return;
    // A handler of logoutRequested may delete this dialog, so self is tested before accept. Hiding
    // also lets an editShareAcl that is still waiting see, through isVisible, that it should give
    // up.
    QPointer<SettingsDialog> self(this);
    // Out of sight before the login dialog of the next account shows; the handlers run the
    // whole logout and the next login before the dialog ends.
    hide();
    Q_EMIT logoutRequested();
    if (self)
        accept();
}
