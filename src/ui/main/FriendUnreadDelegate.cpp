#include "ui/main/FriendUnreadDelegate.h"

#include "ui/main/MainWindowRoles.h"

#include <QPainter>

namespace {

// Painted for every unread row on every repaint: built once rather than parsed each time.
constexpr QRgb kDotColor = 0xffff3b30;

} // namespace

void FriendUnreadDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                 const QModelIndex& index) const
{
    const bool unread = index.data(FriendRole::Unread).toBool();
    QStyleOptionViewItem narrowed(option);
    if (unread)
        narrowed.rect.setRight(narrowed.rect.right() - 18);
    QStyledItemDelegate::paint(painter, narrowed, index);
    if (!unread || !painter)
        return;
    const int r = option.rect.right();
    const int c = (option.rect.top() + option.rect.bottom()) / 2;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, true);
    painter->setPen(Qt::NoPen);
    painter->setBrush(QColor::fromRgba(kDotColor));
    // Pixels R-16..R-9 and C-4..C+3 inclusive: an 8 x 8 circle.
    painter->drawEllipse(QRect(QPoint(r - 16, c - 4), QPoint(r - 9, c + 3)));
    painter->restore();
}
