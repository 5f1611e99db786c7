/*
 * Keeps a row's name and its tail apart, so that painting can shorten the name alone to fit the
 * present width.
 */
#include "ui/main/DownloadRowLabel.h"

#include "ui/main/RowText.h"
#include "ui/main/ShareText.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QStyle>

DownloadRowLabel::DownloadRowLabel(QWidget* parent) : QLabel(parent)
{
    // The name is the peer's: shown as the characters it is, never as markup.
    setTextFormat(Qt::PlainText);
}

void DownloadRowLabel::setRow(const QString& name, int percent, const QString& state)
{
    rowName = name;
    // Asked with an empty name, so the result is just the percentage and state part.
    tail = ShareText::downloadRowText(QString(), percent, state);
    setText(rowName + tail);
    setToolTip(rowName);
    updateGeometry();
    update();
}

QString DownloadRowLabel::shownText() const
{
    return RowText::fit(QFontMetricsF(font()), rowName, tail, contentsRect().width());
}

QSize DownloadRowLabel::minimumSizeHint() const
{
    const QMargins m = contentsMargins();
    // The least width still shows an ellipsis and the whole tail; the name adds nothing, so a long
    // one cannot force the window wider.
    return QSize(fontMetrics().horizontalAdvance(QStringLiteral("…") + tail) + m.left() + m.right(),
                 QLabel::minimumSizeHint().height());
}

QSize DownloadRowLabel::sizeHint() const
{
    return minimumSizeHint().expandedTo(QLabel::sizeHint());
}

void DownloadRowLabel::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    style()->drawItemText(&p, contentsRect(), int(alignment()), palette(), isEnabled(), shownText(),
                          foregroundRole());
}
