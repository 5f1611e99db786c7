#include "ui/kit/TaskbarBadge.h"

#include <QApplication>
#include <QPainter>
#include <QPixmap>
#include <QWidget>

#include <algorithm>

// Linux task bars have no overlay slot, so the badge goes onto the window icon itself:
// bottom right, half the icon's size (all of it at 16 px, where half would be unreadable).

namespace {

QIcon badgedIcon(const QIcon& base, int count)
{
    QIcon out;
    for (int s : {16, 24, 32, 48, 64, 128, 256}) {
        QImage img(s, s, QImage::Format_ARGB32_Premultiplied);
        img.fill(Qt::transparent);
        QPainter p(&img);
        p.setRenderHint(QPainter::SmoothPixmapTransform, true);
        const QPixmap pm = base.pixmap(s, s);
        if (!pm.isNull()) {
            const QSize sz = pm.size().scaled(s, s, Qt::KeepAspectRatio);
            p.drawPixmap(QRect(QPoint((s - sz.width()) / 2, (s - sz.height()) / 2), sz), pm);
        }
        const int side = std::min(s, std::max(16, s / 2));
        p.translate(s - side, s - side);
        p.scale(side / 16.0, side / 16.0);
        TaskbarBadge::paintBadge(p, count);
        p.end();
        out.addPixmap(QPixmap::fromImage(img));
    }
    return out;
}

} // namespace

TaskbarBadge::TaskbarBadge(QWidget* w) : window(w) {}

TaskbarBadge::~TaskbarBadge() = default;

QIcon TaskbarBadge::plainIcon() const
{
    if (shown > 0)
        return baseIcon;
    return window ? window->windowIcon() : QApplication::windowIcon();
}

void TaskbarBadge::setCount(int count)
{
    if (!window)
        return;
    if (count <= 0) {
        // An icon someone else set meanwhile has no badge and stays. Otherwise the plain
        // icon is set again as it was: QWidget cannot go back to "no icon of its own" (a null
        // icon would be kept and shown as none).
        if (shown > 0 && window->windowIcon().cacheKey() == badgedKey)
            window->setWindowIcon(baseIcon);
        baseIcon = QIcon();
        shown = 0;
        return;
    }
    const QIcon current = window->windowIcon();
    if (count == shown && current.cacheKey() == badgedKey)
        return;
    if (shown <= 0 || current.cacheKey() != badgedKey) {
        // First badge, or someone else set an icon since: that one is the new plain icon.
        baseIcon = current;
    }
    const QIcon icon = badgedIcon(baseIcon, count);
    window->setWindowIcon(icon);
    badgedKey = window->windowIcon().cacheKey();
    shown = count;
}
