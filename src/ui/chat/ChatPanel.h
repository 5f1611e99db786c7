#pragma once

#include "ui/chat/LocalChatStore.h"

#include <QAudio>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>
#include <QWidget>

#include <functional>

class ChatInput;
class ChatMessageRow;
class P2pEngine;
class QLabel;
class QPushButton;
class QScrollArea;
class QTimer;
class QVBoxLayout;

// The conversation view of the "聊天" tab: one friend's encrypted local history followed by
// the live messages, the composer, and the send state of the selected device. Every chat
// message from the engine comes here: it is shown when it belongs to the open conversation,
// otherwise stored in its friend's history (the inbox), and always reported through
// incomingMessage. The inbox ("chatInbox/<owner>/...") feeds the friend tree's unread marks
// and its sort order. GUI thread only; engine queries block until its thread answers.
//
// Parts of the class live in ChatPanel.cpp (view, send state, text, history),
// ChatPanelRows.cpp (rows, selection, delete), ChatPanelFiles.cpp (chat files),
// ChatPanelInbox.cpp (inbox and unread marks) and ChatPanelVoice.cpp (voice messages).
class ChatPanel : public QWidget
{
    Q_OBJECT
public:
    // Same numbering as ChatMessageRow::Kind.
    enum MediaKind
    {
        Text = 0,
        Image = 1,
        Video = 2,
        File = 3,
        Voice = 4
    };
    class VoiceHold; // the hold-to-talk recorder and voice player (ChatPanelVoice.cpp)

    explicit ChatPanel(P2pEngine* engine, QWidget* parent = nullptr);
    ~ChatPanel() override;

    // The signed-in user: owner of the histories and of the inbox keys. Nothing reloads.
    void setOwnerUserId(qint64 userId);
    qint64 ownerUserId() const { return store.owner(); }
    // Opens a friend's conversation (0: none). The device selection follows through
    // setSessionActive.
    void setFriendContext(qint64 friendUserId, const QString& title);
    qint64 currentFriend() const { return currentFriendId; }
    // At logout: closes the conversation and drops every fetch, settlement and device of the
    // account, so nothing of it lands in the next account's histories.
    void forgetAccount();
    QString currentDevice() const { return currentDeviceId; }
    const LocalChatStore& historyStore() const { return store; }

    // --- inbox and unread marks (ChatPanelInbox.cpp) ---
    QString inboxKey(const QString& entry) const;
    void recordIncomingAt(qint64 friendUserId);
    void parkIncoming(qint64 friendUserId, const QJsonObject& record);
    qint64 lastIncomingAt(qint64 friendUserId) const;
    // The same for many friends, with the inbox read once (the friend tree's sort keys).
    QList<qint64> lastIncomingAtAll(const QList<qint64>& friendUserIds) const;
    bool isFriendUnread(qint64 friendUserId) const;
    bool isDeviceUnread(const QString& deviceId) const;
    // Every unread friend and device at once, for marking a whole tree.
    struct UnreadMarks
    {
        QSet<qint64> friends;
        QSet<QString> devices;
    };
    UnreadMarks unreadMarks() const;
    void markFriendUnread(qint64 friendUserId, const QString& deviceId);
    void markFriendRead(qint64 friendUserId);

    // --- rows (ChatPanelRows.cpp) ---
    static MediaKind mediaKindFromName(const QString& name, const QString& media);
    ChatMessageRow* appendMessageRow(MediaKind kind, const QString& text, bool self, const QString& meta,
                                     const QString& localPath, const QString& chatPath, const QString& name,
                                     bool receiving, qint64 durationMs);
    const QList<ChatMessageRow*>& messageRows() const { return rows; }
    bool inSelectionMode() const { return selectionMode; }

    // --- chat files (ChatPanelFiles.cpp) ---
    // Offers a local file to the selected device; media is "" (guessed from the suffix),
    // "image", "video", "voice" or "file"; durationMs -1 when it has none. Shows the own
    // record and returns whether the engine took it. Voice messages come through here.
    bool offerChatFile(const QString& path, const QString& media, qint64 durationMs);
    void queueChatFileDownload(qint64 friendUserId, const QString& deviceId, const QString& chatPath,
                               const QString& name, qint64 size = -1);
    void flushPendingChatDownloads();
    QString chatDownloadDir() const;
    // The file a received chat file is saved as, in dir: the chat path's first 8
    // characters, "_" and the offered name, each with the characters no file name may hold
    // replaced.
    static QString chatTargetPath(const QString& dir, const QString& chatPath, const QString& name);
    // "__chat__/" followed by a lower-case UUID: the only form a peer's file is fetched under.
    static bool isValidChatPath(const QString& chatPath);
    // Failed fetches of one file asked again before the row keeps the error.
    static constexpr int kMaxFetchRetries = 3;

    // Test seam: how the file dialogs pick a file (caption, filter) -> path; empty: the
    // platform's dialog.
    void setFilePickerForTest(std::function<QString(const QString&, const QString&)> picker);

    // Pending own records still unsettled after this long are failed at replay.
    static constexpr qint64 kPendingMaxAgeMs = 20000;
    // Incoming records that follow another within this time are sealed and written together
    // when it ends; the first of a burst is written at once.
    static constexpr int kHistoryBurstMs = 250;

Q_SIGNALS:
    // Every record that came from the engine, as it came (without a local path), once:
    // shown, parked for another friend, or neither.
    void incomingMessage(const QJsonObject& msg);

public Q_SLOTS:
    void setSessionActive(bool active, const QString& peerId, const QString& peerTitle);
    void setChatNote(const QString& note);
    void refreshSendState();
    void onChatMessage(const QJsonObject& msg, bool fromSelf);
    void clearMessages();
    void sendText();
    void sendFile();
    void sendImageOrMedia();
    void startVoiceHold();
    void finishVoiceHold();
    void tickVoiceHold();
    void deleteSelected();
    void onDownloadFinished(const QString& rel, const QString& path, bool openAfter);
    void onDownloadFailed(const QString& rel, const QString& error);
    void onChatSettled(const QString& cid, bool ok);
    void ensureScrollBottomNow();

protected:
    void showEvent(QShowEvent* event) override;

private:
    friend class ChatPanelTestAccess;

    void reloadHistory();
    void persistCurrentHistory();
    // Every record reaches its friend's history here; incoming ones are held while a burst lasts.
    void storeRecord(qint64 friendUserId, const QJsonObject& record, bool incoming);
    // Writes what the store holds; rebuilds the open view once its unreadable history reads again.
    void flushHistory();
    // Writes every held record and inbox time now: the conversation, the account or the
    // program changes.
    void flushHeldHistory();
    // The oldest row goes when the view would show more rows than the history keeps.
    void dropOldestRow();
    // Lays out the rows once for all that came since the last pass.
    void layOutRows();
    void writeIncomingTimes();
    void scrollToBottom();
    void exitSelection();
    bool anySelected() const;
    void updateDeleteButton();
    void offerPickedFile(const QString& caption, const QString& filter);
    // The friend a record belongs to: its sender's user ID, else the friend whose device it
    // came from as far as this panel has seen.
    qint64 friendOfRecord(const QJsonObject& msg) const;
    void showFileInRow(ChatMessageRow* row, const QString& path);
    void failChatDownload(const QString& rel, const QString& error);
    // Drops a file's row link and pending fetch; its failure count and error stay.
    void forgetChatFetch(const QString& chatPath);
    void parkOpenChatDownloads();
    void startChatDownload(const QString& chatPath, const QString& device, const QString& target);
    // False (and the fetch given up with its error) when the offered size exceeds the free
    // space of the target's folder.
    bool fitsOnDisk(const QString& chatPath, const QString& target);

    // --- voice (ChatPanelVoice.cpp) ---
    void setUpVoice();
    bool voiceRecording() const;
    void playVoiceRow(ChatMessageRow* row);
    void stopVoicePlayback();
    // Plays decoded 16-bit PCM for a row, converted to what the output device takes.
    void startPcmPlayback(ChatMessageRow* row, const QByteArray& pcm, int sampleRate, int channels);
    void onVoiceSinkState(QAudio::State state);
    // The own record of a voice message the engine refused before building one.
    static QJsonObject voiceFallbackRecord(const QString& path, qint64 durationMs);

    P2pEngine* engine = nullptr;
    LocalChatStore store;
    QLabel* titleLabel = nullptr;
    QLabel* noteLabel = nullptr;
    QScrollArea* scroll = nullptr;
    QWidget* msgHost = nullptr;
    QVBoxLayout* msgLayout = nullptr;
    ChatInput* input = nullptr;
    QPushButton* sendButton = nullptr;
    QPushButton* fileButton = nullptr;
    QPushButton* mediaButton = nullptr;
    QPushButton* voiceButton = nullptr;
    VoiceHold* voiceHold = nullptr;
    QTimer* voiceTimer = nullptr;
    QPushButton* deleteButton = nullptr;
    QString currentDeviceId;
    QString peerTitle;
    QString chatNote;
    qint64 currentFriendId = 0;
    bool replaying = false;
    // The open history could not be read: the view shows only what the store holds for it,
    // and nothing of it is written except by flushHistory, which rebuilds the view.
    bool historyPartial = false;
    QTimer* historyTimer = nullptr;
    bool stickToBottom = false;
    // Scroll passes are on their way: a burst of rows is laid out by them, not once per row.
    bool scrollPassesPending = false;
    QTimer* unstickTimer = nullptr;
    // Each layout pass places every row; rows that come in a burst share one pass.
    QTimer* rowLayoutTimer = nullptr;
    QElapsedTimer lastRowLayout;
    // Inbox times not in the settings yet (friend -> ms), written with the history's burst.
    QHash<qint64, qint64> pendingIncomingAt;
    bool selectionMode = false;
    QList<ChatMessageRow*> rows;
    QHash<QString, ChatMessageRow*> rowsByChatPath;
    QHash<QString, QString> openChatDownloads;
    QHash<QString, QString> parkedChatDownloads;
    QHash<QString, qint64> chatDownloadFriends;
    QHash<QString, ChatMessageRow*> rowsByCid;
    // Own messages of any conversation: cid -> friend, so a late settlement reaches the
    // stored record of a conversation that is no longer open.
    QHash<QString, qint64> cidFriends;
    // Devices seen for each friend (selected or sending): device -> friend.
    QHash<QString, qint64> deviceFriends;
    // Failed fetches per chat path, and offered sizes for the free-space check.
    QHash<QString, int> fetchFailures;
    QHash<QString, QString> fetchErrors; // the last reason a fetch gave up
    QHash<QString, qint64> chatDownloadSizes;
    std::function<QString(const QString&, const QString&)> filePicker;
};
