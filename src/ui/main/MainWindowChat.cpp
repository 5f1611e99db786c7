// The main window's side of the conversation view: where the panel sits, what it reports
// back, and the unread marks and notices of messages the user does not see at once.

#include "api/JsonUtil.h"
#include "ui/chat/ChatPanel.h"
#include "ui/kit/AppNotifier.h"
#include "ui/main/MainWindow.h"

#include <QJsonObject>

QWidget* MainWindow::buildChatView()
{
    // Made without a parent: the chat tab's layout takes it.
    chatPanel = new ChatPanel(engine);
    return chatPanel;
}

void MainWindow::connectChatView()
{
    connect(chatPanel, &ChatPanel::incomingMessage, this, &MainWindow::onIncomingChat);
}

qint64 MainWindow::openChatFriend() const
{
    return chatPanel ? chatPanel->currentFriend() : 0;
}

void MainWindow::onIncomingChat(const QJsonObject& msg)
{
    const qint64 peer = JsonUtil::toWholeInt64(msg.value(QLatin1String("peerUserId")));
    const QString device = msg.value(QLatin1String("fromDeviceId")).toString();
    if (isChatViewActive() && chatPanel && peer >= 1 && peer == chatPanel->currentFriend()) {
        // Acknowledging marks the friend read and repaints the marks.
        updateFriendTreeMarks();
        acknowledgeOpenChat(peer);
        return;
    }
    if (peer >= 1 && chatPanel) {
        chatPanel->markFriendUnread(peer, device);
        updateFriendTreeMarks();
    }
    if (notifier) {
        notifier->addChatUnread(1);
        QString notice = msg.value(QLatin1String("text")).toString();
        if (notice.isEmpty()) {
            if (msg.value(QLatin1String("media")).toString() == QLatin1String("voice"))
                notice = QStringLiteral("[语音]");
            else if (msg.value(QLatin1String("kind")).toString() == QLatin1String("file"))
                notice = QStringLiteral("[文件] ") + msg.value(QLatin1String("name")).toString();
            else
                notice = QStringLiteral("发来一条新消息");
        }
        if (notice.size() > 40)
            notice = notice.left(40) + QStringLiteral("…");
        notifier->notifyNew(QStringLiteral("好友消息"), notice);
    }
    updateNotificationLabels();
}
