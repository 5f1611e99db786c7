#include "ui/chat/ChatPanel.h"

#include "api/JsonUtil.h"
#include "p2p/P2pEngine.h"
#include "ui/chat/ChatInput.h"
#include "ui/chat/ChatMessageRow.h"
#include "ui/kit/AppMessage.h"
#include "ui/kit/Widgets.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>
#include <QUuid>
#include <QVBoxLayout>

namespace {

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch(); // stored and shown: wall time
}

} // namespace

// Return is accepted even when no onSubmit is set, so it never adds a line break by itself. Other
// keys keep the editor's normal behaviour.
void ChatInput::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Return && !(event->modifiers() & Qt::ShiftModifier)) {
        if (onSubmit)
            onSubmit();
        event->accept();
        return;
    }
    QTextEdit::keyPressEvent(event);
}

ChatPanel::ChatPanel(P2pEngine* engine, QWidget* parent) : QWidget(parent), engine(engine), store(0)
{
    setObjectName(QStringLiteral("ChatPanel"));
    // Style sheets paint a plain QWidget's background only with this set.
    setAttribute(Qt::WA_StyledBackground, true);

    titleLabel = UiKit::label(QStringLiteral("选择好友开始聊天"), this, "ChatTitle");
    noteLabel = UiKit::label(QStringLiteral("可查看本地加密历史；连接终端后发送消息"), this, "MutedLabel");
    noteLabel->setWordWrap(true);
    auto* header = new QWidget(this);
    header->setObjectName(QStringLiteral("ChatHeader"));
    header->setAttribute(Qt::WA_StyledBackground, true);
    auto* hv = new QVBoxLayout(header);
    hv->setContentsMargins(16, 12, 16, 12);
    hv->setSpacing(2);
    hv->addWidget(titleLabel);
    hv->addWidget(noteLabel);

    msgHost = new QWidget;
    msgHost->setObjectName(QStringLiteral("ChatMsgHost"));
    msgLayout = new QVBoxLayout(msgHost);
    msgLayout->setContentsMargins(16, 12, 16, 12);
    msgLayout->setSpacing(10);
    msgLayout->addStretch(1);

    scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("ChatScroll"));
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidget(msgHost);
    connect(scroll->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this](int, int max) {
        if (stickToBottom)
            scroll->verticalScrollBar()->setValue(max);
    });
    unstickTimer = new QTimer(this);
    unstickTimer->setSingleShot(true);
    unstickTimer->setInterval(450);
    connect(unstickTimer, &QTimer::timeout, this, [this] { stickToBottom = false; });
    rowLayoutTimer = new QTimer(this);
    rowLayoutTimer->setSingleShot(true);
    connect(rowLayoutTimer, &QTimer::timeout, this, &ChatPanel::layOutRows);

    historyTimer = new QTimer(this);
    historyTimer->setSingleShot(true);
    historyTimer->setInterval(kHistoryBurstMs);
    connect(historyTimer, &QTimer::timeout, this, &ChatPanel::flushHistory);
    // A burst still held when the program ends is written before it goes.
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, &ChatPanel::flushHeldHistory);

    input = new ChatInput(this);
    input->setObjectName(QStringLiteral("ChatInput"));
    input->setPlaceholderText(QStringLiteral("输入消息，Enter 发送，Shift+Enter 换行"));
    input->setFixedHeight(72);
    input->setAcceptRichText(false); // a paste never brings markup along
    input->onSubmit = [this] {
        sendText();
    };

    sendButton = UiKit::button(QStringLiteral("发送"), this, "PrimaryButton");
    fileButton = new QPushButton(QStringLiteral("文件"), this);
    mediaButton = new QPushButton(QStringLiteral("图片/视频"), this);
    voiceButton = new QPushButton(QStringLiteral("按住 说话"), this);
    voiceButton->setToolTip(QStringLiteral("按住说话，松开发送"));
    voiceTimer = new QTimer(this);
    voiceTimer->setInterval(500);
    setUpVoice();
    deleteButton = new QPushButton(QStringLiteral("删除所选"), this);
    deleteButton->setEnabled(false);

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(8);
    buttons->addWidget(mediaButton);
    buttons->addWidget(voiceButton);
    buttons->addWidget(fileButton);
    buttons->addWidget(deleteButton);
    buttons->addStretch(1);
    buttons->addWidget(sendButton);

    auto* composer = new QWidget(this);
    composer->setObjectName(QStringLiteral("ChatComposer"));
    composer->setAttribute(Qt::WA_StyledBackground, true);
    auto* cv = new QVBoxLayout(composer);
    cv->setContentsMargins(12, 10, 12, 12);
    cv->setSpacing(8);
    cv->addLayout(buttons);
    cv->addWidget(input);

    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    v->addWidget(header);
    v->addWidget(scroll, 1);
    v->addWidget(composer);

    setSessionActive(false, QString(), QString());

    connect(sendButton, &QPushButton::clicked, this, &ChatPanel::sendText);
    connect(fileButton, &QPushButton::clicked, this, &ChatPanel::sendFile);
    connect(mediaButton, &QPushButton::clicked, this, &ChatPanel::sendImageOrMedia);
    connect(voiceTimer, &QTimer::timeout, this, &ChatPanel::tickVoiceHold);
    connect(deleteButton, &QPushButton::clicked, this, &ChatPanel::deleteSelected);
    if (engine) {
        connect(engine, &P2pEngine::chatMessage, this,
                [this](const QJsonObject& msg) { onChatMessage(msg, false); });
        connect(engine, &P2pEngine::downloadFinished, this, &ChatPanel::onDownloadFinished);
        connect(engine, &P2pEngine::downloadFailed, this, &ChatPanel::onDownloadFailed);
        connect(engine, &P2pEngine::chatSettled, this, &ChatPanel::onChatSettled);
    }
}

ChatPanel::~ChatPanel()
{
    flushHeldHistory();
}

void ChatPanel::setOwnerUserId(qint64 userId)
{
    // What is held for the previous owner is written under that owner first.
    writeIncomingTimes();
    store.setOwner(userId);
}

void ChatPanel::forgetAccount()
{
    setFriendContext(0, QString());
    flushHeldHistory();
    historyTimer->stop();
    if (engine) {
        for (const QString& chatPath : chatDownloadFriends.keys())
            engine->cancelDownload(chatPath);
    }
    parkedChatDownloads.clear();
    openChatDownloads.clear();
    chatDownloadFriends.clear();
    chatDownloadSizes.clear();
    fetchFailures.clear();
    fetchErrors.clear();
    cidFriends.clear();
    deviceFriends.clear();
    chatNote.clear();
    setSessionActive(false, QString(), QString());
}

void ChatPanel::setFilePickerForTest(std::function<QString(const QString&, const QString&)> picker)
{
    filePicker = std::move(picker);
}

// --- send state ----------------------------------------------------------------------------

void ChatPanel::setChatNote(const QString& note)
{
    chatNote = note;
}

void ChatPanel::refreshSendState()
{
    // Asks the engine again about the same device. The empty title leaves the heading unchanged.
    setSessionActive(false, currentDeviceId, QString());
}

void ChatPanel::setSessionActive(bool, const QString& peerId, const QString& title)
{
    // The bool parameter is ignored: whether sending is possible is asked of the engine on each
    // call, so a caller cannot enable the buttons by claiming a session.
    if (!peerId.isEmpty())
        chatNote.clear();
    currentDeviceId = peerId;
    // Remembers whose device this is, so that a message naming only its sending device can still
    // be matched to a friend by friendOfRecord.
    if (!currentDeviceId.isEmpty() && currentFriendId >= 1)
        deviceFriends.insert(currentDeviceId, currentFriendId);
    if (!title.isEmpty()) {
        peerTitle = title;
        titleLabel->setText(title);
    } else if (!currentDeviceId.isEmpty() && titleLabel->text().isEmpty()) {
        titleLabel->setText(QStringLiteral("终端 %1").arg(currentDeviceId.left(8)));
    }

    // canText is false without an engine or a device, and the later engine calls are made only
    // when it is true. Files need a ready session on top of that, so text may be possible while
    // the file buttons stay disabled.
    const bool canText = engine && !currentDeviceId.isEmpty() && engine->canSendChatTo(currentDeviceId);
    const bool canFiles = canText && engine->sessionReadyTo(currentDeviceId);
    sendButton->setEnabled(canText);
    input->setEnabled(canText);
    fileButton->setEnabled(canFiles);
    mediaButton->setEnabled(canFiles);
    // A held button must still deliver its release while a recording runs.
    if (!voiceRecording())
        voiceButton->setEnabled(canFiles);

    flushPendingChatDownloads();

    const bool relay = canText && engine->isRelayTo(currentDeviceId);
    const QString noteName = relay ? QStringLiteral("RelayNote") : QStringLiteral("MutedLabel");
    // Style sheet rules chosen by object name are applied when a widget is polished, so a new name
    // needs a fresh polish. The test avoids that work when the name has not changed.
    if (noteLabel->objectName() != noteName) {
        noteLabel->setObjectName(noteName);
        noteLabel->style()->unpolish(noteLabel);
        noteLabel->style()->polish(noteLabel);
    }
    // The first match wins, from the most specific state to the least. The relay warning hides the
    // usual hints, and chatNote appears only while no device is selected.
    QString note;
    if (relay)
        note = QStringLiteral("当前通过服务器中转，速度较慢");
    else if (canFiles)
        note = QStringLiteral("发往所选终端 · 单击选中 · 双击打开/播放");
    else if (canText)
        note = QStringLiteral("发往所选终端");
    else if (!chatNote.isEmpty() && currentDeviceId.isEmpty())
        note = chatNote;
    else if (!currentDeviceId.isEmpty())
        note = QStringLiteral("已选择终端，打洞成功后才能发送");
    else if (currentFriendId > 0)
        note = QStringLiteral("请选择该好友的一台终端后再发送");
    else if (!peerTitle.isEmpty())
        note = QStringLiteral("请选择好友终端");
    else
        note = QStringLiteral("可查看本地加密历史；选择终端后发送");
    noteLabel->setText(note);
}

// --- opening a conversation ----------------------------------------------------------------

void ChatPanel::setFriendContext(qint64 friendUserId, const QString& title)
{
    if (friendUserId == currentFriendId) {
        if (!title.isEmpty()) {
            peerTitle = title;
            titleLabel->setText(title);
        }
        if (!replaying && currentFriendId >= 1 && store.loadMessages(currentFriendId).size() > rows.size()) {
            clearMessages();
            reloadHistory();
        }
        return;
    }
    // Rows of the conversation shown before are never filed under the friend opened now:
    // every message was stored with its own friend when it was shown.
    flushHeldHistory();
    store.setWritesHeld(currentFriendId, false);
    historyPartial = false;
    currentFriendId = friendUserId;
    peerTitle = title;
    clearMessages();
    if (!title.isEmpty())
        titleLabel->setText(title);
    else
        titleLabel->setText(friendUserId > 0 ? QStringLiteral("好友") : QStringLiteral("选择好友开始聊天"));
    reloadHistory();
    noteLabel->setText(currentFriendId < 1 ? QStringLiteral("可查看本地加密历史；连接终端后发送消息")
                                           : QStringLiteral("请选择该好友的一台终端后再发送"));
}

void ChatPanel::reloadHistory()
{
    if (currentFriendId < 1)
        return;
    // What is held for this friend is written now when the history reads again, so the view
    // is built from the whole history.
    store.flush(currentFriendId);
    replaying = true;
    bool complete = true;
    QJsonArray all = store.loadMessages(currentFriendId, &complete);
    historyPartial = !complete;
    store.setWritesHeld(currentFriendId, historyPartial);
    const qint64 now = nowMs();
    bool changed = false;
    for (qsizetype i = 0; i < all.size(); ++i) {
        QJsonObject rec = all.at(i).toObject();
        const bool self = rec.value(QLatin1String("self")).toBool();
        if (self && rec.value(QLatin1String("sendStatus")).toString() == QLatin1String("pending")) {
            const qint64 sentAt = JsonUtil::toWholeInt64(rec.value(QLatin1String("sentAt")));
            if (sentAt <= 0 || now - sentAt > kPendingMaxAgeMs) {
                rec.insert(QStringLiteral("sendStatus"), QStringLiteral("failed"));
                all.replace(i, rec);
                changed = true;
            }
        }
        onChatMessage(rec, self);
    }
    replaying = false;
    if (changed)
        persistCurrentHistory();
    // Said once in the view, never stored.
    QString notice;
    switch (store.keyState()) {
    case LocalChatStore::KeyState::Ok:
        if (historyPartial)
            notice = QStringLiteral("本地聊天记录暂时无法读取，已有记录未显示，新消息会在能读取后保存");
        break;
    case LocalChatStore::KeyState::Unreadable:
        notice = QStringLiteral("本地聊天记录的密钥无法读取，历史未打开，新消息不会保存");
        break;
    case LocalChatStore::KeyState::NoRandom:
        notice = QStringLiteral("无法生成本地聊天记录的密钥，历史未打开，新消息不会保存");
        break;
    case LocalChatStore::KeyState::NotProtected:
        notice = QStringLiteral("本地聊天记录的密钥无法受保护地保存，历史未打开，新消息不会保存");
        break;
    }
    if (!notice.isEmpty()) {
        ChatMessageRow* r =
            appendMessageRow(Text, QString(), false, QString(), QString(), QString(), QString(), false, 0);
        r->setStatusText(notice);
    }
    scrollToBottom();
}

void ChatPanel::persistCurrentHistory()
{
    if (currentFriendId < 1 || replaying)
        return;
    QJsonArray all;
    for (ChatMessageRow* r : rows) {
        if (r->record.isEmpty())
            continue;
        QJsonObject rec = r->record;
        rec.insert(QStringLiteral("self"), r->self);
        rec.insert(QStringLiteral("localPath"), r->localPath);
        rec.insert(QStringLiteral("chatPath"), r->chatPath);
        all.append(rec);
    }
    if (historyPartial) {
        // The rows are exactly what is held for the unreadable history; writing them now
        // would replace everything it holds.
        store.replaceHeld(currentFriendId, all);
        historyTimer->start();
        return;
    }
    store.saveMessages(currentFriendId, all);
}

void ChatPanel::storeRecord(qint64 friendUserId, const QJsonObject& record, bool incoming)
{
    if (friendUserId < 1)
        return;
    // The first incoming record after a quiet spell is written at once; those that follow
    // within the burst window are sealed together, since each write seals the whole history.
    const bool inBurst = incoming && historyTimer->isActive();
    store.appendMessage(friendUserId, record,
                        inBurst ? LocalChatStore::Write::Later : LocalChatStore::Write::Now);
    // The window is not stretched by what comes within it: a steady stream is still written
    // once per window, never held in memory for as long as it lasts.
    if ((incoming || store.hasHeld(friendUserId)) && !historyTimer->isActive())
        historyTimer->start();
}

void ChatPanel::flushHeldHistory()
{
    writeIncomingTimes();
    store.flush();
}

void ChatPanel::flushHistory()
{
    writeIncomingTimes();
    int written = 0;
    store.flush(0, &written);
    if (historyPartial && currentFriendId >= 1 && !store.hasHeld(currentFriendId)) {
        // The history reads again and now holds what the view showed: rebuild the view from it.
        clearMessages();
        reloadHistory();
    }
    // Writes go on once per window while a burst lasts; a history that still cannot be read
    // is tried again by the next record for it, not by a timer of its own.
    if (written > 0)
        historyTimer->start();
}

// --- sending text --------------------------------------------------------------------------

void ChatPanel::sendText()
{
    if (currentDeviceId.isEmpty() || !engine || !engine->canSendChatTo(currentDeviceId)) {
        AppMessage::warning(this, QStringLiteral("无法发送"), QStringLiteral("请先选择已打洞成功的好友终端"));
        return;
    }
    const QString text = input->toPlainText().trimmed();
    // Input of nothing but spaces or line breaks is not sent, and the text stays in the editor.
    if (text.isEmpty())
        return;
    // The cid links the row, its stored record and the outcome the engine reports later through
    // onChatSettled.
    const QString cid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QJsonObject rec{{QStringLiteral("kind"), QStringLiteral("text")},
                          {QStringLiteral("text"), text},
                          {QStringLiteral("cid"), cid},
                          {QStringLiteral("sendStatus"), QStringLiteral("pending")},
                          {QStringLiteral("sentAt"), nowMs()}};
    // Shown and stored as pending before the engine is asked, so the row can already be found by
    // its cid when the outcome arrives, however early.
    onChatMessage(rec, true);
    input->clear();
    // A refusal is settled here directly, which turns the mark from pending to failed in the row
    // and in the history.
    if (!engine->sendChatTextTo(currentDeviceId, text, cid)) {
        onChatSettled(cid, false);
        AppMessage::warning(this, QStringLiteral("发送失败"), QStringLiteral("无法发到所选终端"));
    }
}

// --- receiving and showing -----------------------------------------------------------------

qint64 ChatPanel::friendOfRecord(const QJsonObject& msg) const
{
    const qint64 peer = JsonUtil::toWholeInt64(msg.value(QLatin1String("peerUserId")));
    if (peer >= 1)
        return peer;
    const QString from = msg.value(QLatin1String("fromDeviceId")).toString();
    return from.isEmpty() ? 0 : deviceFriends.value(from, 0);
}

void ChatPanel::onChatMessage(const QJsonObject& original, bool fromSelf)
{
    QJsonObject msg = original;
    const bool incoming = !fromSelf && !replaying;
    if (incoming) {
        // Only this client sets these: a peer cannot make its message look like one of ours,
        // point a row at a local file or preset a state.
        for (const char* key : {"localPath", "self", "sendStatus", "error", "cid", "sentAt"})
            msg.remove(QLatin1String(key));
        const qint64 peer = JsonUtil::toWholeInt64(msg.value(QLatin1String("peerUserId")));
        const QString from = msg.value(QLatin1String("fromDeviceId")).toString();
        if (peer >= 1 && !from.isEmpty())
            deviceFriends.insert(from, peer);
        const qint64 owner = friendOfRecord(msg);
        const bool shown = owner >= 1 ? owner == currentFriendId
                                      : currentFriendId > 0 && !from.isEmpty() && from == currentDeviceId;
        if (!shown) {
            if (owner >= 1)
                parkIncoming(owner, msg);
            Q_EMIT incomingMessage(msg);
            return;
        }
    }

    const QString ts = msg.contains(QLatin1String("ts")) && msg.value(QLatin1String("ts")).isString()
                           ? msg.value(QLatin1String("ts")).toString()
                           : QDateTime::currentDateTime().toString(QStringLiteral("HH:mm"));
    const QString kind = msg.value(QLatin1String("kind")).toString(QStringLiteral("text"));
    ChatMessageRow* row = nullptr;
    bool fetchLater = false;
    if (kind == QLatin1String("text")) {
        row = appendMessageRow(Text, msg.value(QLatin1String("text")).toString(), fromSelf, ts, QString(),
                               QString(), QString(), false, 0);
    } else if (kind == QLatin1String("file")) {
        const QString name = msg.value(QLatin1String("name")).toString();
        const QString chatPath = msg.value(QLatin1String("chatPath")).toString();
        const QString media = msg.value(QLatin1String("media")).toString();
        const QString localPath = msg.value(QLatin1String("localPath")).toString();
        const qint64 durationMs = JsonUtil::toInt64(msg.value(QLatin1String("durationMs")));
        const MediaKind mk = mediaKindFromName(name, media);
        if (fromSelf || (!localPath.isEmpty() && QFileInfo(localPath).isFile())) {
            row = appendMessageRow(mk, QString(), fromSelf, ts, localPath, chatPath, name, false, durationMs);
        } else {
            row = appendMessageRow(mk, QString(), false, ts, QString(), chatPath, name, true, durationMs);
            const QString error = msg.value(QLatin1String("error")).toString();
            if (!chatPath.isEmpty() && !error.isEmpty() && replaying) {
                // A fetch that gave up in an earlier run keeps its error until asked again.
                row->setStatusText(QStringLiteral("接收失败：%1").arg(error));
            }
            if (!chatPath.isEmpty()) {
                rowsByChatPath.insert(chatPath, row);
                fetchLater = currentFriendId >= 1 && (error.isEmpty() || !replaying);
            }
        }
    } else {
        row = appendMessageRow(Text, QStringLiteral("[消息]"), fromSelf, ts, QString(), QString(), QString(),
                               false, 0);
    }

    if (incoming)
        Q_EMIT incomingMessage(msg);

    QJsonObject rec = msg;
    rec.insert(QStringLiteral("self"), fromSelf);
    rec.insert(QStringLiteral("ts"), ts);
    if (incoming) {
        if (JsonUtil::toWholeInt64(rec.value(QLatin1String("at"))) < 1)
            rec.insert(QStringLiteral("at"), nowMs());
        // A shown incoming record belongs to the open conversation.
        recordIncomingAt(currentFriendId);
    }
    if (!row->localPath.isEmpty())
        rec.insert(QStringLiteral("localPath"), row->localPath);
    row->record = rec;

    if (fromSelf) {
        const QString status = rec.value(QLatin1String("sendStatus")).toString();
        if (status == QLatin1String("failed"))
            row->setSendMark(QStringLiteral("发送失败"));
        else if (status == QLatin1String("pending"))
            row->setSendMark(QStringLiteral("发送中"));
        const QString cid = rec.value(QLatin1String("cid")).toString();
        if (!cid.isEmpty()) {
            rowsByCid.insert(cid, row);
            if (currentFriendId >= 1)
                cidFriends.insert(cid, currentFriendId);
        }
    }

    if (!replaying) {
        storeRecord(currentFriendId, rec, incoming);
        scrollToBottom();
    }
    // Only now that the row holds its record and the history has it: a fetch that fails at
    // once writes its error into both.
    if (fetchLater)
        queueChatFileDownload(currentFriendId, msg.value(QLatin1String("fromDeviceId")).toString(),
                              row->chatPath, msg.value(QLatin1String("name")).toString(),
                              JsonUtil::toInt64(msg.value(QLatin1String("size")), -1));
}

// --- settlement ----------------------------------------------------------------------------

void ChatPanel::onChatSettled(const QString& cid, bool ok)
{
    // Called by the engine's signal and directly by sendText when a send is refused.
    if (cid.isEmpty())
        return;
    const QString status = ok ? QStringLiteral("sent") : QStringLiteral("failed");
    ChatMessageRow* row = rowsByCid.value(cid, nullptr);
    if (!row) {
        // The conversation was closed meanwhile: its stored record takes the outcome.
        const qint64 owner = cidFriends.value(cid, 0);
        if (owner >= 1 && owner != currentFriendId)
            store.setSendStatus(owner, cid, status);
        return;
    }
    // The same outcome may be reported twice; the second report ends here and does not save the
    // history again.
    if (row->record.value(QLatin1String("sendStatus")).toString() == status)
        return;
    row->record.insert(QStringLiteral("sendStatus"), status);
    row->setSendMark(ok ? QString() : QStringLiteral("发送失败"));
    persistCurrentHistory();
}

// --- scrolling, clearing -------------------------------------------------------------------

void ChatPanel::scrollToBottom()
{
    stickToBottom = true;
    unstickTimer->start(); // held at the end for 450 ms after the latest row
    // Each pass lays out every row: rows that come while passes are on their way are laid
    // out by those passes (and the range handler), not once each.
    if (scrollPassesPending)
        return;
    scrollPassesPending = true;
    if (scroll) {
        msgHost->adjustSize();
        msgHost->updateGeometry();
        scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    }
    QTimer::singleShot(0, this, &ChatPanel::ensureScrollBottomNow);
    QTimer::singleShot(50, this, &ChatPanel::ensureScrollBottomNow);
    QTimer::singleShot(200, this, [this] {
        scrollPassesPending = false;
        ensureScrollBottomNow();
    });
}

void ChatPanel::ensureScrollBottomNow()
{
    // The flag may have been cleared before a delayed call arrives, and the view must then stay
    // where the user left it.
    if (!stickToBottom)
        return;
    msgHost->adjustSize();
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
}

void ChatPanel::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Sizes worked out while the panel was hidden may not match the visible layout, so the
    // position is set again on showing.
    if (!rows.isEmpty())
        scrollToBottom();
}

void ChatPanel::clearMessages()
{
    stopVoicePlayback();
    selectionMode = false;
    rowsByChatPath.clear();
    parkOpenChatDownloads();
    rowsByCid.clear();
    rows.clear();
    while (QLayoutItem* item = msgLayout->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    msgLayout->addStretch(1);
    updateDeleteButton();
}
