#pragma once

#include <QDialog>
#include <QJsonObject>
#include <QString>

#include <optional>

class ApiClient;
class QLabel;
class QLineEdit;
class QListWidget;
class QTabWidget;

// The friends manager: the friend list with remarks, tags and deletion, a selected friend's
// devices, the pending requests addressed to the user, new requests and the tag set. Every
// change is a REST call; after a success the affected lists are reloaded from the server
// and the main window is told by signals. Modal, one run per object; replies that arrive
// after the dialog is gone change nothing. GUI thread only.
class FriendsDialog : public QDialog
{
    Q_OBJECT
public:
    FriendsDialog(ApiClient* api, QWidget* parent = nullptr);
    ~FriendsDialog() override;

    void focusIncomingTab();
    void focusTagsTab();
    // The friend whose devices the device list shows (0: none).
    qint64 devicesFriendUserId() const { return devicesFriendId; }

    // The friend display label: remark (with the user name), or nickname (with the user
    // name), or user name; then the tag names in brackets.
    static QString friendLabel(const QJsonObject& record);
    // What a failed friend request's error text is shown as.
    static QString requestErrorText(const QString& error);
    // Asks for a friend's new remark, trimmed; nothing when cancelled, when `parent` went
    // away meanwhile, or when it is too long (said in a box).
    static std::optional<QString> askRemark(QWidget* parent, const QString& current);

    // A reload that follows a change keeps the change's message in place of the count.
    void reloadFriends(bool showCount = true);
    void reloadIncoming();

Q_SIGNALS:
    void connectFriendDevice(const QString& deviceId, const QString& deviceName, const QString& platform);
    void friendsChanged();
    void friendRemoved(qint64 friendUserId);

public Q_SLOTS:
    void refreshAll();
    void sendRequest();
    void acceptSelected();
    void rejectSelected();
    void loadFriendDevices();
    void connectSelectedDevice();
    void deleteSelectedFriend();
    void editSelectedFriendTags();
    void editSelectedFriendRemark();
    void reloadTags();
    void createTag();
    void deleteTag(qint64 tagId);

private:
    void confirmSelected(bool accept);
    qint64 currentFriendId() const;

    ApiClient* api = nullptr;
    QTabWidget* tabs = nullptr;
    QListWidget* friendList = nullptr;
    QListWidget* requestList = nullptr;
    QListWidget* friendDeviceList = nullptr;
    QWidget* tagHost = nullptr;
    QLineEdit* accountEdit = nullptr;
    QLineEdit* tagNameEdit = nullptr;
    QLabel* messageLabel = nullptr;
    qint64 devicesFriendId = 0;
    // Latest device request; an answer to an earlier one is dropped.
    int devicesRequestSeq = 0;
};
