#pragma once

#include "ui/main/RowText.h"

// Paints the friend tree's cells with a red dot at the right edge of rows marked unread
// (role 263); the text and icon of such rows end before the dot. A device row's name gives
// way before its state, and a row cut short shows its whole text as tooltip.
class FriendUnreadDelegate : public RowTextDelegate
{
    Q_OBJECT
public:
    explicit FriendUnreadDelegate(QObject* parent);

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;

protected:
    QString rowName(const QModelIndex& index) const override;
    int reservedRight(const QModelIndex& index) const override;
};
