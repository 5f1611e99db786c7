#include "ui/chat/ChatMessageRow.h"

#include "ui/chat/VoicePcm.h"

#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>
#include <QTimer>
#include <QVBoxLayout>

ChatMessageRow::ChatMessageRow(Kind kind, bool self, const QString& meta, QWidget* parent)
    : QWidget(parent), kind(kind), self(self)
{
    setObjectName(QStringLiteral("ChatMessageRow"));
    setCursor(Qt::PointingHandCursor);
    auto* rowLayout = new QHBoxLayout(this);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    rowLayout->setSpacing(8);

    // The column keeps the time line, the bubble and a later send mark together, so the stretch in
    // the row layout moves them to one side as a unit.
    column = new QWidget(this);
    columnLayout = new QVBoxLayout(column);
    columnLayout->setContentsMargins(0, 0, 0, 0);
    columnLayout->setSpacing(2);
    if (!meta.isEmpty()) {
        auto* metaLabel = new QLabel(meta, column);
        metaLabel->setObjectName(QStringLiteral("ChatMeta"));
        metaLabel->setTextFormat(Qt::PlainText);
        metaLabel->setAlignment(self ? Qt::AlignRight : Qt::AlignLeft);
        columnLayout->addWidget(metaLabel);
        watch(metaLabel);
    }
    bubble = new QFrame(column);
    bubble->setObjectName(self ? QStringLiteral("ChatBubbleSelf") : QStringLiteral("ChatBubblePeer"));
    bubble->setMaximumWidth(320);
    bubbleLayout = new QVBoxLayout(bubble);
    bubbleLayout->setContentsMargins(10, 8, 10, 8);
    columnLayout->addWidget(bubble);

    // The check box is in no layout: it floats over the bubble's left margin, so clearBubble
    // leaves it alone and bubbleText does not see it.
    selectMark = new QLabel(bubble);
    selectMark->setFixedSize(16, 16);
    selectMark->setAlignment(Qt::AlignCenter);
    selectMark->move(6, 6);
    // Clicks on the mark fall through to the bubble, which is watched.
    selectMark->setAttribute(Qt::WA_TransparentForMouseEvents);
    selectMark->hide();

    holdTimer = new QTimer(this);
    holdTimer->setSingleShot(true);
    holdTimer->setInterval(kLongPressMs);
    // Fires while the button is still down. The flag makes the release that follows do nothing, so
    // one long press does not also toggle or play the row.
    connect(holdTimer, &QTimer::timeout, this, [this] {
        longPressFired = true;
        if (onLongPress)
            onLongPress(this);
    });
    watch(column);
    watch(bubble);

    if (self) {
        rowLayout->addStretch(1);
        rowLayout->addWidget(column, 0, Qt::AlignRight | Qt::AlignTop);
    } else {
        rowLayout->addWidget(column, 0, Qt::AlignLeft | Qt::AlignTop);
        rowLayout->addStretch(1);
    }
    applySelectedStyle(false);
}

ChatMessageRow::~ChatMessageRow() = default;

// Labels lie on top of the row and get the mouse events first. A child that is not passed through
// here may keep presses from the row.
void ChatMessageRow::watch(QWidget* w)
{
    w->installEventFilter(this);
}

const char* ChatMessageRow::textStyle() const
{
    return self ? "ChatBubbleTextSelf" : "ChatBubbleTextPeer";
}

// Deleting a layout item does not delete its widget, so both are dealt with. The labels are hidden
// at once but deleted later, because a setter may run from a callback while one of them is still
// handling its mouse event.
void ChatMessageRow::clearBubble()
{
    while (QLayoutItem* item = bubbleLayout->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
}

QLabel* ChatMessageRow::addBubbleLabel(const QString& text, const char* objectName, bool wrap)
{
    auto* l = new QLabel(bubble);
    l->setObjectName(QLatin1String(objectName));
    l->setTextFormat(Qt::PlainText); // peers choose these texts
    l->setText(text);
    l->setWordWrap(wrap);
    if (wrap && !text.isEmpty()) {
        // A wrapping label otherwise settles on a narrow guess; a line of text takes the
        // bubble's width before it wraps (kept narrow enough for the selection margin).
        l->ensurePolished(); // the style sheet sets the font that is measured
        // Each line is measured by itself and the widest counts: 100 pixels give a minimum of 102,
        // while 500 are cut to kWrapWidth, 282, and wrap.
        int widest = 0;
        for (const QString& line : text.split(QLatin1Char('\n')))
            widest = qMax(widest, l->fontMetrics().horizontalAdvance(line));
        l->setMinimumWidth(qMin(widest + 2, kWrapWidth));
    }
    bubbleLayout->addWidget(l);
    watch(l);
    return l;
}

void ChatMessageRow::setText(const QString& text)
{
    clearBubble();
    QString shown = text;
    if (shown.size() > kMaxShownTextUnits) {
        qsizetype cut = kMaxShownTextUnits;
        if (shown.at(cut - 1).isHighSurrogate())
            --cut; // never half a character
        shown.truncate(cut);
        shown += QChar(0x2026);
    }
    QLabel* l = addBubbleLabel(shown, textStyle(), true);
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
}

void ChatMessageRow::setStatusText(const QString& text)
{
    clearBubble();
    addBubbleLabel(text, "ChatMeta", true);
}

void ChatMessageRow::setFileCard(const QString& name, qint64 size, const QString& path)
{
    // An empty path leaves the known one in place, so redrawing the card does not lose the file.
    if (!path.isEmpty())
        localPath = path;
    clearBubble();
    // Zero and negative sizes both count as unknown and show a dash.
    const QString sizeText = size > 0 ? QString::number(size) : QStringLiteral("-");
    // Both values go into one arg call, which replaces the markers in a single pass; a file name
    // that contains %2 is therefore shown as it is.
    addBubbleLabel(QStringLiteral("[文件] %1\n%2 字节 · 双击打开").arg(name, sizeText), textStyle(), true);
}

void ChatMessageRow::setVoiceCard(qint64 ms, bool playing)
{
    // A length no voice message can have (nothing longer ever plays) is no length at all.
    if (ms > 0 && ms <= VoiceLimits::kMaxDurationMs)
        durationMs = ms;
    clearBubble();
    const QString word = playing ? QStringLiteral("正在播放") : QStringLiteral("语音");
    const QString text =
        durationMs < 1
            ? word
            : QStringLiteral("%1  %2\u2033").arg(word).arg(qMax<qint64>(1, (durationMs + 500) / 1000));
    addBubbleLabel(text, textStyle(), false);
}

void ChatMessageRow::setImagePreview(const QString& path)
{
    // Set before decoding, so the row can still be opened when only the file name can be shown.
    localPath = path;
    clearBubble();
    const QImage img = ChatMedia::imagePreview(path, kImageMaxWidth);
    if (img.isNull()) {
        addBubbleLabel(QFileInfo(path).fileName(), textStyle(), true);
        return;
    }
    QLabel* l = addBubbleLabel(QString(), "ChatMediaLabel", false);
    l->setPixmap(QPixmap::fromImage(img));
}

// Decodes on the calling thread, so the call can last as long as the thumbnail's time budget
// allows.
void ChatMessageRow::setVideoPreview(const QString& path)
{
    localPath = path;
    clearBubble();
    QLabel* l = addBubbleLabel(QString(), "ChatMediaLabel", false);
    l->setPixmap(QPixmap::fromImage(ChatMedia::videoThumbnail(path)));
    addBubbleLabel(QFileInfo(path).fileName(), "ChatMeta", true);
}

void ChatMessageRow::setSendMark(const QString& text)
{
    // The mark is created on first use, so rows that never get one have no extra label under the
    // bubble.
    if (!sendMark) {
        sendMark = new QLabel(column);
        sendMark->setObjectName(QStringLiteral("ChatSendMark"));
        sendMark->setTextFormat(Qt::PlainText);
        sendMark->setAlignment(self ? Qt::AlignRight : Qt::AlignLeft);
        columnLayout->addWidget(sendMark);
        watch(sendMark);
    }
    // The failure text itself selects the red style; a caller that words the failure differently
    // gets the grey one.
    sendMark->setStyleSheet(text == QStringLiteral("发送失败")
                                ? QStringLiteral("color:#ff5d6c;font-size:11px;")
                                : QStringLiteral("color:#6d7e96;font-size:11px;"));
    sendMark->setText(text);
    sendMark->setVisible(!text.isEmpty());
}

void ChatMessageRow::setPaths(const QString& local, const QString& chat, bool isReceiving)
{
    localPath = local;
    chatPath = chat;
    receiving = isReceiving;
    // An empty record means the row is not part of the history. Filling in paths here would make
    // it non-empty, and ChatPanel would then save it.
    if (!record.isEmpty()) {
        record.insert(QStringLiteral("localPath"), local);
        record.insert(QStringLiteral("chatPath"), chat);
    }
}

void ChatMessageRow::setBubbleMargins(bool inSelectionMode)
{
    // In selection mode the left margin grows to 28, which clears the 16 pixel mark placed at x =
    // 6.
    bubbleLayout->setContentsMargins(inSelectionMode ? 28 : 10, 8, 10, 8);
}

// Draws the state passed in and does not change the selected field; the caller keeps the two in
// step.
void ChatMessageRow::applySelectedStyle(bool isSelected)
{
    setStyleSheet(QString());
    selectMark->setVisible(selectionMode);
    if (!selectionMode)
        return;
    if (isSelected) {
        selectMark->setText(QStringLiteral("\u2713"));
        selectMark->setStyleSheet(
            QStringLiteral("QLabel { color:#ffffff; background:#2ec8ff; border:1px solid #2ec8ff; "
                           "border-radius:3px; font-size:11px; font-weight:700; }"));
    } else {
        selectMark->setText(QString());
        selectMark->setStyleSheet(QStringLiteral("QLabel { color:transparent; background:transparent; "
                                                 "border:1px solid %1; border-radius:3px; }")
                                      .arg(self ? QStringLiteral("#ffffff") : QStringLiteral("#8a8a8a")));
    }
    // Labels added after the constructor are stacked above the mark, so it has to be brought to
    // the front again.
    selectMark->raise();
}

QString ChatMessageRow::bubbleText() const
{
    QStringList parts;
    for (int i = 0; i < bubbleLayout->count(); ++i) {
        if (auto* l = qobject_cast<QLabel*>(bubbleLayout->itemAt(i)->widget())) {
            if (!l->text().isEmpty())
                parts.append(l->text());
        }
    }
    return parts.join(QLatin1Char('\n'));
}

QString ChatMessageRow::sendMarkText() const
{
    // Asks for visibility relative to the row, so the answer is also right while the row or its
    // window is not on screen.
    return sendMark && sendMark->isVisibleTo(const_cast<ChatMessageRow*>(this)) ? sendMark->text()
                                                                                : QString();
}

// --- pointer -------------------------------------------------------------------------------

bool ChatMessageRow::handlePointer(QEvent* event)
{
    // A press arms the timer, too much movement disarms it, and the release decides what the
    // gesture was. The result tells whether the event was used, but the callers pass the event on
    // either way.
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto* e = static_cast<QMouseEvent*>(event);
        if (e->button() != Qt::LeftButton)
            return false;
        pressed = true;
        longPressFired = false;
        // Global coordinates, because the events of one gesture can come from different children,
        // each with its own origin.
        pressPos = e->globalPosition().toPoint();
        holdTimer->start();
        return true;
    }
    case QEvent::MouseMove: {
        auto* e = static_cast<QMouseEvent*>(event);
        const QPoint p = e->globalPosition().toPoint();
        // The distance is the sum of both axes: 7 across and 6 down make 13 and exceed the 12
        // allowed. This only cancels the long press; the release still counts as a click.
        if (qAbs(p.x() - pressPos.x()) + qAbs(p.y() - pressPos.y()) > kMoveSlopPx)
            holdTimer->stop();
        return true;
    }
    case QEvent::MouseButtonRelease: {
        auto* e = static_cast<QMouseEvent*>(event);
        // An event that a child ignores travels on to its parents and can arrive here more than
        // once. Clearing pressed on the first release makes the repeats do nothing. The second
        // release of a double click is dropped the same way.
        if (e->button() != Qt::LeftButton || !pressed)
            return false;
        pressed = false;
        holdTimer->stop();
        if (longPressFired)
            return true;
        // While selecting, a click only toggles. Otherwise a single click activates voice rows
        // alone; images, videos and files wait for the double click.
        if (selectionMode) {
            if (onToggle)
                onToggle(this);
        } else if (kind == Voice && onActivate) {
            onActivate(this);
        }
        return true;
    }
    default:
        return false;
    }
}

bool ChatMessageRow::eventFilter(QObject* watched, QEvent* event)
{
    // Only observes: the base class result lets the child handle the event as well, which text
    // selection in the labels needs.
    if (watched != this)
        handlePointer(event);
    return QWidget::eventFilter(watched, event);
}

void ChatMessageRow::mousePressEvent(QMouseEvent* event)
{
    handlePointer(event);
    QWidget::mousePressEvent(event);
}

void ChatMessageRow::mouseReleaseEvent(QMouseEvent* event)
{
    handlePointer(event);
    QWidget::mouseReleaseEvent(event);
}

void ChatMessageRow::mouseMoveEvent(QMouseEvent* event)
{
    handlePointer(event);
    QWidget::mouseMoveEvent(event);
}

void ChatMessageRow::mouseDoubleClickEvent(QMouseEvent* event)
{
    // In selection mode a double click must not open the file that is being selected.
    if (selectionMode)
        return;
    if (event->button() == Qt::LeftButton && (kind == Image || kind == Video || kind == File) && onActivate)
        onActivate(this);
    QWidget::mouseDoubleClickEvent(event);
}
