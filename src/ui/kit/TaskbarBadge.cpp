#include "ui/kit/TaskbarBadge.h"

#include <QFont>
#include <QPainter>

QString TaskbarBadge::badgeText(int count)
{
    if (count <= 0)
        return {};
    if (count <= 9)
        return QString::number(count);
    if (count <= 99)
        return QStringLiteral("9+");
    return QStringLiteral("99+");
}

int TaskbarBadge::badgePixelSize(int count)
{
    return count >= 1 && count <= 9 ? 10 : 8;
}

void TaskbarBadge::paintBadge(QPainter& painter, int count)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0xe0, 0x3e, 0x3e));
    painter.drawEllipse(QRect(0, 0, 15, 15));

    QFont font;
    font.setWeight(QFont::Bold);
    font.setPixelSize(badgePixelSize(count));
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(QRect(0, 0, 16, 16), Qt::AlignCenter, badgeText(count));
    painter.restore();
}

QImage TaskbarBadge::badgeImage(int count)
{
    if (count <= 0)
        return {};
    QImage img(16, 16, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    QPainter p(&img);
    paintBadge(p, count);
    p.end();
    return img;
}
