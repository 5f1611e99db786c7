/*
 * Small factories and adjusters for widgets; the object name given to button() and label() is the
 * key by which the style sheet finds them.
 */
#include "ui/kit/Widgets.h"

#include "ui/kit/Theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QStyledItemDelegate>

#include <algorithm>

namespace {

class PaddedWrapDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QStyleOptionViewItem narrowed(option);
        // Takes off the padding on both sides: a row 300 wide is measured at 280, where its text
        // will wrap when painted. The floor of 1 covers rows no wider than the padding.
        narrowed.rect.setWidth(std::max(1, option.rect.width() - 2 * Theme::kItemPaddingX));
        return QStyledItemDelegate::sizeHint(narrowed, index);
    }
};

} // namespace

namespace UiKit {

QPushButton* button(const QString& text, QWidget* parent, const char* objectName)
{
    auto* b = new QPushButton(text, parent);
    if (objectName)
        b->setObjectName(QLatin1String(objectName));
    return b;
}

QLabel* label(const QString& text, QWidget* parent, const char* objectName)
{
    auto* l = new QLabel(text, parent);
    if (objectName)
        l->setObjectName(QLatin1String(objectName));
    l->setTextFormat(Qt::PlainText);
    return l;
}

QHBoxLayout* buttonRow(std::initializer_list<QPushButton*> buttons)
{
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    for (QPushButton* b : buttons)
        row->addWidget(b);
    row->addStretch(1);
    return row;
}

void noDefaultButton(QWidget* dialog)
{
    for (QPushButton* b : dialog->findChildren<QPushButton*>()) {
        b->setAutoDefault(false);
        b->setDefault(false);
    }
}

void wrapItems(QListWidget* list)
{
    list->setWordWrap(true);
    // The view does not take ownership of a delegate, so the list is made its parent and deletes
    // it.
    list->setItemDelegate(new PaddedWrapDelegate(list));
}

} // namespace UiKit
