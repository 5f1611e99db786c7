#include "ui/main/RowText.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QFontMetricsF>
#include <QHelpEvent>
#include <QStyle>
#include <QToolTip>

QString RowText::fit(const QFontMetricsF& fm, const QString& name, const QString& tail, qreal width)
{
    const QString whole = name + tail;
    if (fm.horizontalAdvance(whole) <= width)
        return whole;
    const QString ellipsis = QStringLiteral("…");
    const qreal room = width - fm.horizontalAdvance(tail);
    if (room >= fm.horizontalAdvance(ellipsis))
        return fm.elidedText(name, Qt::ElideMiddle, room) + tail;
    // No room for the whole tail: its first parts (a device's platform, its online word) go
    // before its last ones (the state), and give way with the name, cut at the right. The
    // name keeps its first characters, or the rows could not be told apart at a glance.
    const qreal head = fm.horizontalAdvance(name.left(2) + ellipsis);
    const QString separator = QStringLiteral(" · ");
    for (qsizetype at = tail.indexOf(separator); at >= 0; at = tail.indexOf(separator, at + 1)) {
        const QString end = tail.mid(at);
        const qreal left = width - fm.horizontalAdvance(end);
        if (left >= head)
            return fm.elidedText(name + tail.left(at), Qt::ElideRight, left) + end;
    }
    return fm.elidedText(whole, Qt::ElideMiddle, width);
}

namespace {

// The width the style draws an item's text in: its text rectangle less the margin the
// common style keeps on either side inside it. Asked of the style itself, so the theme's
// item padding counts as it does when painting.
int textRoom(const QStyleOptionViewItem& option)
{
    const QWidget* w = option.widget;
    const QStyle* style = w ? w->style() : QApplication::style();
    const QRect r = style->subElementRect(QStyle::SE_ItemViewItemText, &option, w);
    const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, w) + 1;
    return qMax(0, r.width() - 2 * margin);
}

} // namespace

RowTextDelegate::RowTextDelegate(int nameRole, QObject* parent)
    : QStyledItemDelegate(parent), nameRole(nameRole)
{
}

QString RowTextDelegate::rowName(const QModelIndex& index) const
{
    return index.data(nameRole).toString();
}

int RowTextDelegate::reservedRight(const QModelIndex&) const
{
    return 0;
}

QStyleOptionViewItem RowTextDelegate::textCell(const QStyleOptionViewItem& option,
                                               const QModelIndex& index) const
{
    QStyleOptionViewItem cell(option);
    if (const int reserved = reservedRight(index))
        cell.rect.setRight(cell.rect.right() - reserved);
    return cell;
}

void RowTextDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const
{
    QStyledItemDelegate::paint(painter, textCell(option, index), index);
}

void RowTextDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const
{
    QStyledItemDelegate::initStyleOption(option, index);
    // Size hints are asked without a rectangle: they get the whole text.
    if (!(option->features & QStyleOptionViewItem::HasDisplay) || option->rect.isEmpty())
        return;
    const int room = textRoom(*option);
    // In fractional pixels, as the style measures: a text that fits only once rounded would
    // be cut a second time when drawn.
    const QFontMetricsF fm(option->font);
    if (fm.horizontalAdvance(option->text) <= room)
        return;
    // Cut here rather than by the style, so that what is shown is known (for the tooltip)
    // and a name never takes the row's end with it.
    const QString name = rowName(index);
    if (!name.isEmpty() && option->text.startsWith(name))
        option->text = RowText::fit(fm, name, option->text.mid(name.size()), room);
    else
        option->text = fm.elidedText(option->text, option->textElideMode, room);
}

QString RowTextDelegate::shownText(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    QStyleOptionViewItem opt = textCell(option, index);
    initStyleOption(&opt, index);
    return opt.text;
}

QSize RowTextDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    // The height the style wants; the width is the view's, and the text gives way in it.
    return QSize(0, QStyledItemDelegate::sizeHint(option, index).height());
}

bool RowTextDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view,
                                const QStyleOptionViewItem& option, const QModelIndex& index)
{
    // A tooltip the row carries itself wins.
    if (!event || !view || event->type() != QEvent::ToolTip || !index.isValid() ||
        !index.data(Qt::ToolTipRole).toString().isEmpty())
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    const QString whole = index.data(Qt::DisplayRole).toString();
    const bool cut = shownText(option, index) != whole;
    if (cut)
        QToolTip::showText(event->globalPos(), whole, view->viewport(), option.rect);
    else
        QToolTip::hideText();
    event->setAccepted(cut);
    return cut;
}
