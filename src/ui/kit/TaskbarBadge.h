#pragma once

#include <QIcon>
#include <QImage>
#include <QPointer>
#include <QString>

class QPainter;
class QWidget;

// The red unread badge on a window's taskbar entry. The picture is the same on every
// platform (badgeImage); how it reaches the taskbar is the platform's: TaskbarBadge_qt.cpp
// paints it onto the window icon, which is what Linux task bars show. A build that has a
// real overlay interface provides its own implementation of this class.
class TaskbarBadge
{
public:
    explicit TaskbarBadge(QWidget* window);
    ~TaskbarBadge();

    TaskbarBadge(const TaskbarBadge&) = delete;
    TaskbarBadge& operator=(const TaskbarBadge&) = delete;

    // Shows the badge for count; count <= 0 removes it.
    void setCount(int count);
    int count() const { return shown; }

    // The window's icon without the badge.
    QIcon plainIcon() const;

    // "1".."9", then "9+" for 10 to 99 and "99+" above; empty for count <= 0.
    static QString badgeText(int count);
    // Pixel size of the badge text: 10 for a single digit, else 8.
    static int badgePixelSize(int count);
    // Paints the badge into the 16 x 16 square at the painter's origin.
    static void paintBadge(QPainter& painter, int count);
    // The badge alone: 16 x 16, 32-bit ARGB, transparent around the disc. Null for count <= 0.
    static QImage badgeImage(int count);

private:
    QPointer<QWidget> window;
    int shown = 0;
    QIcon baseIcon;       // the icon the window showed before the badge
    qint64 badgedKey = 0; // cache key of the icon we installed, to notice outside changes
};
