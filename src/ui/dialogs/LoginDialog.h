#pragma once

#include <QDialog>
#include <QJsonObject>
#include <QPoint>
#include <QSize>
#include <QString>

#include <optional>

class ApiClient;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QTimer;

// The first window: signs in with account, password and a name for this device, registers
// new accounts with a phone or e-mail verification code, clears this machine's device
// binding so that another account can sign in, and opens the legal pages. Every error is
// shown in place, in the status line of its page. Accepted only by a successful login,
// after which loginData holds the server's login reply.
class LoginDialog : public QDialog
{
    Q_OBJECT
public:
    explicit LoginDialog(ApiClient* api, QWidget* parent = nullptr);
    ~LoginDialog() override;

    static QString normalizePhone(const QString& text);
    static bool isValidPhone(const QString& phone);
    static QString friendlyAuthError(const QString& error);
    // The server base URL without trailing "/" followed by path.
    QString legalPage(const QString& path) const;
    // Forgets this machine's device binding and the stored session.
    void clearLocalDeviceId();

    // The data object of the successful login reply; empty until then.
    QJsonObject loginData;

    // How long "发送验证码" stays locked after a code went out.
    static constexpr int kCodeLockMs = 60000;
    void setCodeLockMsForTest(int ms) { codeLockMs = ms; }

public Q_SLOTS:
    void doLogin();
    void doRegister();
    void sendVerifyCode();
    void showLoginPage();
    void showRegisterPage();
    void switchAccount();
    void onVerifyChannelChanged(int index);
    void openLegalPage(const QString& link);

private:
    void setBusy(bool busy);
    QString currentChannel() const;
    void buildUi();
    QWidget* buildLoginPage();
    QWidget* buildRegisterPage();

    ApiClient* api = nullptr;
    QString serverBaseUrl;

    QStackedWidget* pages = nullptr;
    QLineEdit* accountEdit = nullptr;
    QLineEdit* passwordEdit = nullptr;
    QLineEdit* deviceNameEdit = nullptr;
    QCheckBox* agreeCheck = nullptr;
    QPushButton* loginButton = nullptr;
    QLabel* loginStatus = nullptr;
    QLineEdit* regUsernameEdit = nullptr;
    QLineEdit* regPasswordEdit = nullptr;
    QLineEdit* regConfirmEdit = nullptr;
    QComboBox* channelCombo = nullptr;
    QLineEdit* emailEdit = nullptr;
    QLineEdit* phoneEdit = nullptr;
    QLineEdit* nicknameEdit = nullptr;
    QLineEdit* codeEdit = nullptr;
    QPushButton* sendCodeButton = nullptr;
    QPushButton* registerButton = nullptr;
    QLabel* registerStatus = nullptr;

    bool busy = false;
    // Number of the latest request; an answer to an older one is dropped.
    int requestSeq = 0;
    QTimer* codeLockTimer = nullptr;
    int codeLockMs = kCodeLockMs;
    // How the register page grew the window: where it was and where it went.
    struct Grown
    {
        QSize sizeBefore;
        QPoint posBefore;
        QSize sizeAfter;
        QPoint posAfter;
    };
    std::optional<Grown> grown;
};
