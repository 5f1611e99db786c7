#include "ui/kit/Widgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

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

} // namespace UiKit
