#pragma once

#include <QStyledItemDelegate>

// Paints the friend tree's cells with a red dot at the right edge of rows marked unread
// (role 263); the text and icon of such rows end before the dot.
class FriendUnreadDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
};
