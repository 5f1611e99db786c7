#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

class QWidget;
class TaskbarBadge;

// Two unread counters of the main window (pending friend requests, unread chat messages)
// and their sum shown as a "(n) " title prefix and a badge on the taskbar entry; new events
// flash the taskbar entry and pop a short tray notice. Nothing is shown before the first
// re-render. GUI thread only.
class AppNotifier : public QObject
{
    Q_OBJECT
public:
    // The base title is the window's title now, or "Kestrune" without a window or title.
    AppNotifier(QWidget* window, QObject* parent = nullptr);
    ~AppNotifier() override;

    int friendRequestCount() const { return friendRequests; }
    int chatUnreadCount() const { return chatUnread; }
    int totalCount() const;
    QString baseWindowTitle() const { return baseTitle; }

    // "(total) base" when anything is unread, else the base title.
    static QString decoratedTitle(const QString& base, int total);
    // Texts handed to the tray are plain text, but desktop notification servers read markup
    // in them; this swaps the markup characters for their full-width look-alikes.
    static QString plainNoticeText(const QString& text);

    // How long a tray notice is shown, and when its icon goes away again.
    static constexpr int kNoticeShowMs = 4000;
    static constexpr int kNoticeIconLifeMs = 4500;

public Q_SLOTS:
    void setFriendRequestCount(int count);
    void addChatUnread(int delta);
    void clearFriendRequests();
    void clearChatUnread();
    void refresh();
    void notifyNew(const QString& title, const QString& body);

private:
    void refreshPresentation();
    void updateWindowTitle();
    void updateTaskbarOverlay();
    void clearTaskbarOverlay();

    QPointer<QWidget> window;
    int friendRequests = 0;
    int chatUnread = 0;
    QString baseTitle;
    std::unique_ptr<TaskbarBadge> badge;
};
