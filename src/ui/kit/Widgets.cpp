#include "ui/kit/Widgets.h"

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

} // namespace UiKit
