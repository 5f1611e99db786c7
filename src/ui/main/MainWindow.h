#pragma once

#include "app/LocalPrefs.h"
#include "ui/main/MainWindowRoles.h"

#include <QDialog>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMainWindow>
#include <QPair>
#include <QPointer>
#include <QSet>
#include <QString>

#include <functional>

class ApiClient;
class AppNotifier;
class ChatPanel;
class P2pEngine;
class QLabel;
class QListWidget;
class QPushButton;
class QTabWidget;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;
class VideoStreamServer;

// Shown while the engine goes online after a login. It closes only when the engine reports
// that going online has finished: Escape and the window's close request are ignored, so the
// window behind it never starts loading before the engine is online.
class LoggingInBox : public QDialog
{
    Q_OBJECT
public:
    LoggingInBox();
    void finish(); // the engine is online: close for good
    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    bool finished = false;
};

// The client's one main window while a user is logged in: the own devices, the friends and
// their devices, the share panes, the download rows, the session badge and the status row.
// Start-up creates it once after the engine, hands it every login reply (onLoggedIn) and
// hides it during a logout. GUI thread only; it learns the engine's state only through the
// engine's signals and thread-safe queries.
class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    MainWindow(ApiClient* api, P2pEngine* engine, QWidget* parent = nullptr);
    ~MainWindow() override;

    void setStatus(const QString& text);
    bool isChatViewActive() const;
    QTreeWidget* activeShareTree() const;

    // Takes a login reply: brings the engine online behind "正在登录…", then loads the
    // devices, the friends and the pending friend requests and starts the request poll.
    void onLoggedIn(const QJsonObject& loginData);

    // Forgets everything of the account that logged out: lists, trees, counts, badge, the
    // open conversation, and closes every dialog still open over this window. Answers to
    // requests made before are dropped from now on.
    void resetForLogout();

    // The own user ID of the last login (0 before any).
    qint64 ownerUserId() const { return ownUserId; }

    // --- chat panel (MainWindowChat.cpp) ---
    // The conversation view on the friends page's "聊天" tab.
    ChatPanel* chatView() const { return chatPanel; }

    // For tests: the poll's timer and the incoming-request counter state.
    QTimer* incomingPollTimerForTest() const { return incomingPollTimer; }
    int lastIncomingCountForTest() const { return lastIncomingCount; }

Q_SIGNALS:
    // The user confirmed logging out in the settings dialog.
    void logoutRequested();

public Q_SLOTS:
    void openSettings();

    // --- own devices ---
    void refreshDevices();
    void connectSelected();
    void deleteSelectedDevice();
    void onDeviceSelectionChanged();
    void updateDeviceListMarks();
    void reconcileConnectedPeerPresence();

    // --- shares and downloads ---
    void refreshShares();
    // A listing of the engine's active peer (the device is taken from the engine).
    void onShareList(const QString& path, const QJsonArray& entries, const QString& error);
    // A listing and the device that answered it: applied only to the tree that asked that
    // device for that path, and only while the tree still shows that device's shares.
    void onShareListFrom(const QString& peerDeviceId, const QString& path, const QJsonArray& entries,
                         const QString& error);
    void downloadSelected(bool openAfter);

    // --- friends (MainWindowFriends.cpp) ---
    void refreshFriendsTree();
    void updateFriendTreeMarks();
    void applyChatInboxMarks();
    void sortFriendTreeByInbox();
    void connectFriendDevice();
    void onFriendTreeSelectionChanged();
    void onFriendTreeDoubleClicked(QTreeWidgetItem* item, int column);
    void pollIncomingFriends();
    void openAddFriend();
    void openIncomingFriends();
    void openFriendManager();
    void deleteSelectedFriend();
    void editSelectedFriendRemark();
    void editSelectedFriendTags();
    void onFriendRemoved(qint64 friendUserId);
    void updateNotificationLabels();
    void maybeClearChatUnread();
    void acknowledgeOpenChat(qint64 friendUserId);
    // --- chat panel (MainWindowChat.cpp) ---
    // Every record the engine delivered, shown or not: unread marks, count and notice.
    void onIncomingChat(const QJsonObject& msg);

public:
    // --- share browsing (MainWindowShares.cpp) ---
    static QString shareEntryTypeLabel(const QString& type, const QString& name);
    void fillShareTree(QTreeWidget* tree, const QString& path, const QJsonArray& entries);
    // The selected files (not directories) of the active share tree: relPath and the name
    // to show, in the tree's selection order.
    QList<QPair<QString, QString>> selectedShareFiles() const;
    // The device whose shares a tree shows ("mine" or "friend"), empty when none.
    QString shareTreeDeviceId(const QString& side) const;

    // --- downloads (MainWindowDownloads.cpp) ---
    // Creates or updates the row of relPath in both download lists.
    void upsertDownloadRow(const QString& relPath, const QString& name, int percent, const QString& state);
    // Progress repaints are throttled by a monotonic clock; tests may replace it (empty:
    // the real one).
    void setClockForTest(std::function<qint64()> clock);

    // --- video hand-off (MainWindowVideo.cpp) ---
    // Streams one video of the device whose shares the active tree shows to the system's
    // player; each playback window stops only its own stream.
    void openVideoStream(const QString& relPath, const QString& name);
    bool isVideoFile(const QString& name) const;
    QString videoMime(const QString& name) const;
    VideoStreamServer* videoServerForTest() const;

    // --- friends (MainWindowFriends.cpp) ---
    // A friend list reply: rebuilds the tree (keeping expansion and selection) or, on
    // failure, keeps it and says so. Public for the benchmark, which feeds it directly.
    void applyFriendList(bool ok, const QJsonArray& friends);
    qint64 selectedFriendUserId() const;
    QString selectedFriendTitle() const;
    // The row title of a friend record (the friends manager's label rule).
    static QString friendTitle(const QJsonObject& record);
    // What a failed friend request's error text is shown as.
    static QString friendRequestErrorText(const QString& error);
    // For tests: every notice raised, "title|text", oldest first (the last 50).
    QStringList noticesForTest() const { return noticeLog; }
    // The last status texts shown, oldest first: several answers can replace each other
    // within one turn of the event loop.
    QStringList statusesForTest() const { return statusLog; }

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void buildUi();
    QWidget* buildTopBar();
    QWidget* buildDevicesPage();
    QWidget* buildFriendsPage();
    void connectSignals();
    // --- chat panel (MainWindowChat.cpp) ---
    QWidget* buildChatView();
    void connectChatView();
    qint64 openChatFriend() const;

    QString selectedDeviceId() const;
    bool ownDeviceRecord(const QJsonObject& device) const;
    bool enginePresent() const;
    void onDevicesReply(int generation, bool ok, const QJsonObject& data);
    void updateSessionBadge();
    void updateRelayNotes();
    void syncSharePaneForSelection();
    // --- friends (MainWindowFriends.cpp) ---
    void syncChatSessionForFriendSelection();
    QString selectedFriendDeviceId() const;
    void onFriendItemExpanded(QTreeWidgetItem* item);
    void loadDevicesUnderFriend(QTreeWidgetItem* friendRow);
    void onFriendDevicesReply(QTreeWidgetItem* friendRow, bool ok, const QJsonArray& devices);
    // The answer to a remark or tag change: an error box, or the reload and its outcome.
    std::function<void(bool, const QJsonObject&, const QString&)> friendChangeAnswer(const QString& doneText);
    void bindFriendChat(const QString& deviceId, const QString& platform, const QString& title,
                        bool showShareTab);
    bool isLiveSessionWithFriend(qint64 friendUserId, QTreeWidgetItem* friendRow) const;
    void onManagerConnectRequest(const QString& deviceId, const QString& deviceName, const QString& platform);
    void runFriendsDialog(bool incomingTab);
    void raiseNotice(const QString& title, const QString& text);
    QJsonObject selectedFriendRecord() const;
    // Where the friends page reaches the conversation view; without one, what a missing
    // panel means (no marks, server order, nothing to bind).
    // The sort keys of many friends at once, in the same order (the inbox read once).
    QList<qint64> chatLastIncomingAll(const QList<qint64>& friendUserIds) const;
    void chatMarkFriendRead(qint64 friendUserId);
    void chatSetFriendContext(qint64 friendUserId, const QString& title);
    void chatSetNote(const QString& note);
    void chatSetSessionActive(const QString& deviceId, const QString& title);
    bool hasChatPanel() const;
    void applyIncomingCount(int count, bool notify);
    void requestIncomingCount(bool notify);
    void onDisconnectClicked();
    void onDeviceContextMenu(const QPoint& pos);
    void onMainTabChanged(int index);
    void onContentTabChanged(int index);
    // --- share browsing (MainWindowShares.cpp) ---
    struct ShareTreeState
    {
        QString deviceId;   // whose listing the tree holds or is waiting for
        int generation = 0; // bumped whenever the tree is emptied
        // Rows to show expanded and selected again when a listing of the same device
        // refills the tree.
        QSet<QString> keepExpanded;
        QSet<QString> keepSelected;
    };
    struct ShareRequest
    {
        QString side;
        QString deviceId;
        QString path;
        int generation = 0;
    };
    QTreeWidget* shareTreeOf(const QString& side) const;
    ShareTreeState& shareState(const QString& side);
    const ShareTreeState& shareState(const QString& side) const;
    // Empties a tree and forgets what it waited for; answers still on the way are dropped.
    void clearShareTree(const QString& side);
    void clearShareTrees();
    // Makes the device the active peer and asks it for a path (empty: its roots, which
    // empty the tree first, keeping what was expanded and selected when it is the same
    // device again).
    void requestShareListing(const QString& side, const QString& deviceId, const QString& path);
    // Records that the tree waits for this listing (a root one empties the tree first);
    // false when the tree shows another device.
    bool noteShareRequest(const QString& side, const QString& deviceId, const QString& path);
    // Waits for a root listing the engine asks for by itself (connecting to a live session).
    void expectShareListing(const QString& side, const QString& deviceId);
    void onShareItemExpanded(const QString& side, QTreeWidgetItem* item);
    void restoreShareRows(const QString& side, QTreeWidgetItem* parent);
    QTreeWidgetItem* findShareItem(QTreeWidget* tree, const QString& relPath) const;

    // --- downloads (MainWindowDownloads.cpp) ---
    // Where a row's download came from, so that "继续" asks that same device again.
    struct DownloadOrigin
    {
        QString deviceId;
        QString outPath;
        bool openAfter = false;
    };
    void onDownloadProgress(const QString& relPath, qint64 received, qint64 total);
    void onDownloadFinished(const QString& relPath, const QString& localPath, bool openAfter);
    void onDownloadFailed(const QString& relPath, const QString& error);
    void onDownloadCancelled(const QString& relPath);
    void onDownloadPaused(const QString& relPath, qint64 received, qint64 total);
    void resumeDownloadRow(const QString& relPath);
    void cancelDownloadRow(const QString& relPath);
    void forgetDownloadProgress(const QString& relPath);
    qint64 monotonicMs() const;

    // --- video hand-off (MainWindowVideo.cpp) ---
    void serveVideo(const QString& deviceId, const QString& relPath, const QString& name, qint64 size);
    void stopVideoServer();

    // A keyed session proves the device is there, whatever the last list said.
    void markDeviceOnline(const QString& deviceId);

    void onEngineStatus(const QString& text);
    void onPresenceChanged(bool online);
    void onSessionStateChanged(bool ready, const QString& peerDeviceId);

    ApiClient* api = nullptr;
    P2pEngine* engine = nullptr;
    LocalPrefs prefs;

    QTabWidget* mainTabs = nullptr;
    QTabWidget* friendContentTabs = nullptr;
    QListWidget* deviceList = nullptr;
    QTreeWidget* myShareTree = nullptr;
    QListWidget* myDownloadList = nullptr;
    QPushButton* connectButton = nullptr;
    QPushButton* deleteDeviceButton = nullptr;
    QTreeWidget* friendTree = nullptr;
    QTreeWidget* friendShareTree = nullptr;
    QListWidget* friendDownloadList = nullptr;
    QPushButton* connectFriendButton = nullptr;
    QPushButton* incomingButton = nullptr;
    QPushButton* settingsButton = nullptr;
    // --- chat panel ---
    ChatPanel* chatPanel = nullptr;
    AppNotifier* notifier = nullptr;
    QTimer* incomingPollTimer = nullptr;
    int lastIncomingCount = 0;
    bool incomingCountKnown = false;
    QLabel* statusLabel = nullptr;
    QLabel* connectedCountLabel = nullptr;
    QLabel* sessionBadge = nullptr;
    QLabel* myRelayNote = nullptr;
    QLabel* friendRelayNote = nullptr;
    QLabel* brandLabel = nullptr;
    QPointer<VideoStreamServer> videoServer;
    QHash<QString, qint64> progressStampMs;
    QHash<QString, int> progressPercent;
    QString shareSide = QStringLiteral("mine");
    ShareTreeState myShareState;
    ShareTreeState friendShareState;
    QList<ShareRequest> shareRequests; // listings asked for and not yet answered
    QHash<QString, DownloadOrigin> downloadOrigins;
    std::function<qint64()> clockOverride;
    QElapsedTimer monotonicClock;
    // The playback being prepared: a size probe's answer acts only while it is the latest.
    quint64 videoRequestSeq = 0;
    QString videoProbeKey; // device + relPath of the probe in flight, empty when none

    qint64 ownUserId = 0;
    qint64 chatFriendUserId = 0; // the friend whose conversation is open (0: none)
    // Bumped at every logout: answers to requests of an earlier login are dropped.
    int accountGeneration = 0;
    // Latest device-list request; an older answer is dropped.
    int devicesRequestSeq = 0;
    // Latest pending-request count request, and the newest one applied.
    int incomingRequestSeq = 0;
    int incomingAppliedSeq = 0;

    // --- friends (MainWindowFriends.cpp) ---
    // Latest friend-list request; an older answer is dropped.
    int friendsRequestSeq = 0;
    // Bumped at every rebuild of the friend tree: device and avatar answers meant for rows
    // of an earlier tree are dropped.
    int friendTreeGeneration = 0;
    // Device rows to select again once their friend's devices are back after a rebuild.
    QHash<qint64, QString> friendDeviceToReselect;
    // The friend whose device the friends manager connected to: selected at the next
    // rebuild, so the share pane and the chat follow that device.
    qint64 friendToSelect = 0;
    // What the next friend list shows on the status line instead of its count: the
    // outcome of the change that asked for it.
    QString statusAfterFriendList;
    QStringList noticeLog;
    QStringList statusLog;
};
