#pragma once

#include <QLayout>
#include <QList>
#include <QStyle>

// Lays its items out left to right in their natural size and starts a new line when the
// next item would not fit, like words in a paragraph; the height follows from the width.
// Nothing is cached: every pass asks the items for their size hints again.
class FlowLayout : public QLayout
{
    Q_OBJECT
public:
    // A negative margin leaves the margins to the style; a negative spacing is taken from
    // the parent (its style, or the parent layout's spacing) and then from each item's style.
    FlowLayout(QWidget* parent, int margin, int hSpacing, int vSpacing);
    explicit FlowLayout(int margin = -1, int hSpacing = -1, int vSpacing = -1);
    ~FlowLayout() override;

    void addItem(QLayoutItem* item) override;
    Qt::Orientations expandingDirections() const override;
    QSize minimumSize() const override;
    void setGeometry(const QRect& rect) override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    int count() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

    int horizontalSpacing() const;
    int verticalSpacing() const;

private:
    int doLayout(const QRect& rect, bool testOnly) const;
    int smartSpacing(QStyle::PixelMetric pm) const;

    QList<QLayoutItem*> items;
    int horizontalSpace;
    int verticalSpace;
};
