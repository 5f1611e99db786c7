#pragma once

#include <QStyledItemDelegate>

class QFontMetricsF;

// Row texts that start with a name (a device's, a download's) and end with what the user
// reads the row for: percentage, state, capability. However narrow the row, the name gives
// way first, cut in the middle, where names of one series differ least.
namespace RowText {

// name + tail fitted into width pixels, measured as the style draws (fractional widths).
// The tail stays whole while there is room for it and one "…". Below that the tail's parts
// (separated by " · ") are kept from its end, as many as leave room for the name's first
// characters: the row's last words (a device's state) are the last to go.
QString fit(const QFontMetricsF& fm, const QString& name, const QString& tail, qreal width);

} // namespace RowText

// Paints list and tree rows whose display text starts with the row's name (nameRole) with
// RowText::fit, and shows the whole text as tooltip on every row whose text it had to cut.
// Rows ask for no width of their own: they take the view's width and never push the row's
// end behind a horizontal scroll bar.
class RowTextDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    RowTextDelegate(int nameRole, QObject* parent);

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

    // What the row shows when painted with option (its rect as the view gives it).
    QString shownText(const QStyleOptionViewItem& option, const QModelIndex& index) const;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;
    // The name the row's text starts with; empty when the whole text gives way alike.
    virtual QString rowName(const QModelIndex& index) const;
    // Pixels at the row's right end that the text leaves to something painted there.
    virtual int reservedRight(const QModelIndex& index) const;

private:
    QStyleOptionViewItem textCell(const QStyleOptionViewItem& option, const QModelIndex& index) const;

    const int nameRole;
};
