#include "ui/main/FriendUnreadDelegate.h"

#include "ui/main/MainWindowRoles.h"

#include <QPainter>

namespace {

// Painted for every unread row on every repaint: built once rather than parsed each time.
constexpr QRgb kDotColor = 0xffff3b30;

} // namespace

FriendUnreadDelegate::FriendUnreadDelegate(QObject* parent) : RowTextDelegate(FriendRole::DeviceName, parent)
{
}

QString FriendUnreadDelegate::rowName(const QModelIndex& index) const
{
    // Role 259 is a friend row's record: only device rows start with a name of their own.
    if (index.data(FriendRole::Kind).toString() != QLatin1String(FriendRole::kDevice))
        return {};
    return RowTextDelegate::rowName(index);
}

int FriendUnreadDelegate::reservedRight(const QModelIndex& index) const
{
    return index.data(FriendRole::Unread).toBool() ? 18 : 0;
}

void FriendUnreadDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                 const QModelIndex& index) const
{
    // The text and icon end 18 pixels early on unread rows (reservedRight).
    RowTextDelegate::paint(painter, option, index);
    const bool unread = index.data(FriendRole::Unread).toBool();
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
