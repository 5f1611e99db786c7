#pragma once

#include "app/LocalPrefs.h"

#include <QDialog>
#include <QString>
#include <QStringList>

#include <functional>

class ApiClient;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QTextEdit;

// The signed-in user's settings: profile (avatar, nickname, bound phone), the shares offered
// to friends, look and download folder, feedback, and logging out. Local settings are edited
// on a working copy and reach local-prefs.json and the caller only on "保存"; the avatar, the
// phone binding and feedback go to the server at once. Runs modally on its caller's stack;
// GUI thread only.
class SettingsDialog : public QDialog
{
    Q_OBJECT
public:
    // Where the dialog asks for a path or a choice. Tests put their own answers here so no
    // platform dialog ever waits for a user; an empty member means the platform's dialog.
    struct Pickers
    {
        std::function<QString(QWidget* parent, const QString& title, const QString& filter)> openFile;
        std::function<QString(QWidget* parent, const QString& title, const QString& startDir)> folder;
        // The chosen item; an empty text when cancelled.
        std::function<QString(QWidget* parent, const QString& title, const QString& label,
                              const QStringList& items, int current)>
            item;
    };
    static void setPickers(const Pickers& pickers);

    SettingsDialog(ApiClient* api, LocalPrefs* callerPrefs, QWidget* parent = nullptr);
    ~SettingsDialog() override;

    void saveAll();
    void submitFeedback();
    void refreshFeedbackQuota();
    void loadAvatarPreview(const QString& url);

    // --- the share list (SettingsDialogShares.cpp) ---
    static QString visibilityLabel(const QString& code);
    static QString visibilityCode(const QString& label);
    QString shareListLabel(const ShareItemConfig& share) const;
    void reloadSharesList();
    void addShare();
    void editSelectedShare();
    void removeSelectedShare();
    // The chosen visibility code, empty when the user cancelled (the share is then as it was).
    QString pickVisibility(ShareItemConfig* share) const;
    // The friend and tag filter; true when the user confirmed it.
    bool editShareAcl(ShareItemConfig* share) const;

    // "138*****678" for 11 characters, "未绑定" for none, anything else as it is.
    static QString maskPhone(const QString& phone);

    // --- for tests ---
    const LocalPrefs& workingPrefs() const { return workPrefs; }
    void setCodeLockMsForTest(int ms) { codeLockMs = ms; }
    void setListWaitMsForTest(int ms) { listWaitMs = ms; }
    QLabel* avatarLabelForTest() const { return avatarPreview; }
    // The address of the last avatar fetch started.
    QString lastAvatarFetchForTest() const { return lastAvatarFetch; }

Q_SIGNALS:
    void prefsChanged();
    void themeChanged(const QString& themeId);
    void logoutRequested();

private:
    void buildUi();
    QWidget* buildProfileTab();
    QWidget* buildSharesTab();
    QWidget* buildLookTab();
    QWidget* buildFeedbackTab();
    void onProfile(const QJsonObject& profile);
    void changeAvatar();
    void openBindingForm();
    void sendBindCode(const QString& phone);
    // False when the entry was refused: the form then stays open to correct it.
    bool bindPhoneNow();
    void chooseDownloadFolder();
    void confirmLogout();
    void applyQuota(int remaining);
    static QString pickFile(QWidget* parent, const QString& title, const QString& filter);
    static QString pickFolder(QWidget* parent, const QString& title, const QString& startDir);
    static QString pickItem(QWidget* parent, const QString& title, const QString& text,
                            const QStringList& items, int current);

    ApiClient* api = nullptr;
    LocalPrefs* callerPrefs = nullptr;
    LocalPrefs workPrefs;
    // The stored download folder as the dialog opened: shown resolved, kept as written when
    // the user leaves it unchanged.
    QString openedDownloadDir;

    QLineEdit* nicknameEdit = nullptr;
    QLabel* avatarPreview = nullptr;
    QLabel* phoneLabel = nullptr;
    QCheckBox* friendVisibleCheck = nullptr;
    QLineEdit* downloadDirEdit = nullptr;
    QComboBox* themeCombo = nullptr;
    QListWidget* shareList = nullptr;
    QLabel* quotaLabel = nullptr;
    QTextEdit* feedbackEdit = nullptr;
    QPushButton* submitFeedbackButton = nullptr;

    QString phoneDraft;
    QString codeDraft;
    bool sendCodeReady = true;
    bool bindReady = true;
    // A share operation runs and addresses its share in place: others are ignored meanwhile.
    bool shareBusy = false;
    int codeLockMs = 60000;
    int listWaitMs = 15000;
    QString lastAvatarFetch;
    quint64 avatarSeq = 0; // only the newest avatar fetch may show
};
