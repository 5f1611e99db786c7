#pragma once

#include <QImage>
#include <QJsonObject>
#include <QPoint>
#include <QString>
#include <QWidget>

#include <functional>

class QFrame;
class QLabel;
class QTimer;
class QVBoxLayout;

// One message of the conversation view: an optional time line, the bubble (text, image
// preview, video thumbnail, file card, voice card or a status line), an optional send mark
// and, in selection mode, a check box. The row knows nothing of the engine or the store; it
// reports clicks, long presses and activations through the three callbacks. Everything a
// peer sent is shown as plain text.
class ChatMessageRow : public QWidget
{
public:
    // Same numbering as ChatPanel::MediaKind.
    enum Kind
    {
        Text = 0,
        Image = 1,
        Video = 2,
        File = 3,
        Voice = 4
    };

    ChatMessageRow(Kind kind, bool self, const QString& meta, QWidget* parent = nullptr);
    ~ChatMessageRow() override;

    void setText(const QString& text);
    void setStatusText(const QString& text);
    void setFileCard(const QString& name, qint64 size, const QString& localPath);
    // A length of 1 ms to ten minutes replaces the known one; any other keeps it.
    void setVoiceCard(qint64 durationMs, bool playing);
    void setImagePreview(const QString& path);
    void setVideoPreview(const QString& path);
    void setSendMark(const QString& text);
    void setPaths(const QString& localPath, const QString& chatPath, bool receiving);
    void applySelectedStyle(bool selected);
    void setBubbleMargins(bool inSelectionMode);

    // What the bubble shows now, for tests and the panel: the texts of its labels.
    QString bubbleText() const;
    QString sendMarkText() const;

    // The largest preview width; wider images are scaled down to it.
    static constexpr int kImageMaxWidth = 280;
    static constexpr int kLongPressMs = 450;
    // Widest wrapped text: the bubble's 320 less its margins in selection mode (28 + 10).
    static constexpr int kWrapWidth = 282;
    // A text bubble shows at most this many UTF-16 units, then "…". A label lays out and
    // keeps what it shows several times over, so a friend's text of a megabyte would hold
    // the window for seconds and cost megabytes a row; the record and the history keep the
    // whole text.
    static constexpr int kMaxShownTextUnits = 5000;
    static constexpr int kMoveSlopPx = 12;

    std::function<void(ChatMessageRow*)> onToggle;
    std::function<void(ChatMessageRow*)> onLongPress;
    std::function<void(ChatMessageRow*)> onActivate;
    Kind kind = Text;
    bool self = false;
    bool selected = false;
    bool selectionMode = false;
    bool pressed = false;
    bool longPressFired = false;
    bool receiving = false;
    qint64 durationMs = 0;
    QPoint pressPos;
    QTimer* holdTimer = nullptr;
    QString localPath;
    QString chatPath;
    QJsonObject record;
    QWidget* column = nullptr;
    QVBoxLayout* columnLayout = nullptr;
    QFrame* bubble = nullptr;
    QVBoxLayout* bubbleLayout = nullptr;
    QLabel* selectMark = nullptr;
    QLabel* sendMark = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    void clearBubble();
    // The style of message text in this row's bubble: the sender's side decides.
    const char* textStyle() const;
    QLabel* addBubbleLabel(const QString& text, const char* objectName, bool wrap);
    void watch(QWidget* w);
    bool handlePointer(QEvent* event);
};

// Video thumbnails through FFmpeg, local files only (protocol "file"), a list of known
// containers and a time budget, so a hostile file cannot stall the GUI thread for long.
namespace ChatMedia {
// A frame of the video scaled to fit 240 x 140 with the play mark painted on it, or the
// placeholder when the file gives none.
QImage videoThumbnail(const QString& path);
QImage videoPlaceholder();
// An image file decoded at most kImageMaxWidth wide, within a pixel budget; null when the
// file is not an image or too large to decode.
QImage imagePreview(const QString& path, int maxWidth);
} // namespace ChatMedia
