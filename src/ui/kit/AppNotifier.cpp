#include "ui/kit/AppNotifier.h"

#include "ui/kit/TaskbarBadge.h"

#include <QApplication>
#include <QIcon>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

#include <climits>

// The images are compiled into a static library; nothing pulls them in unless someone
// names their initialiser (at global scope, where the generated symbol lives).
static void ensureResources()
{
    static const bool done = [] {
        Q_INIT_RESOURCE(resources);
        return true;
    }();
    Q_UNUSED(done);
}

AppNotifier::AppNotifier(QWidget* w, QObject* parent) : QObject(parent), window(w)
{
    baseTitle = w ? w->windowTitle() : QString();
    if (baseTitle.isEmpty())
        baseTitle = QStringLiteral("Kestrune");
    if (w)
        badge = std::make_unique<TaskbarBadge>(w);
}

AppNotifier::~AppNotifier()
{
    // Take the badge off a window that outlives us; the title stays as it is.
    if (window)
        clearTaskbarOverlay();
}

int AppNotifier::totalCount() const
{
    const qint64 total = qint64(friendRequests) + chatUnread;
    return total > INT_MAX ? INT_MAX : int(total);
}

QString AppNotifier::decoratedTitle(const QString& base, int total)
{
    if (total >= 1)
        return QStringLiteral("(%1) %2").arg(total).arg(base);
    return base;
}

QString AppNotifier::plainNoticeText(const QString& text)
{
    QString out = text;
    out.replace(QLatin1Char('&'), QChar(0xFF06));
    out.replace(QLatin1Char('<'), QChar(0xFF1C));
    out.replace(QLatin1Char('>'), QChar(0xFF1E));
    return out;
}

void AppNotifier::setFriendRequestCount(int count)
{
    const int v = count < 0 ? 0 : count;
    if (v == friendRequests)
        return;
    friendRequests = v;
    refreshPresentation();
}

void AppNotifier::addChatUnread(int delta)
{
    if (delta <= 0)
        return;
    chatUnread = delta > INT_MAX - chatUnread ? INT_MAX : chatUnread + delta;
    refreshPresentation();
}

void AppNotifier::clearFriendRequests()
{
    if (friendRequests == 0)
        return;
    friendRequests = 0;
    refreshPresentation();
}

void AppNotifier::clearChatUnread()
{
    if (chatUnread == 0)
        return;
    chatUnread = 0;
    refreshPresentation();
}

void AppNotifier::refresh()
{
    refreshPresentation();
}

void AppNotifier::refreshPresentation()
{
    if (!window)
        return;
    updateWindowTitle();
    updateTaskbarOverlay();
}

void AppNotifier::updateWindowTitle()
{
    window->setWindowTitle(decoratedTitle(baseTitle, totalCount()));
}

void AppNotifier::updateTaskbarOverlay()
{
    if (badge)
        badge->setCount(totalCount());
}

void AppNotifier::clearTaskbarOverlay()
{
    if (badge)
        badge->setCount(0);
}

void AppNotifier::notifyNew(const QString& title, const QString& body)
{
    if (!window)
        return;
    QApplication::alert(window);
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return;
    QIcon icon = badge ? badge->plainIcon() : window->windowIcon();
    if (icon.isNull()) {
        ensureResources();
        icon = QIcon(QStringLiteral(":/logo.png"));
    }
    auto* tray = new QSystemTrayIcon(icon, this);
    tray->setVisible(true);
    tray->showMessage(plainNoticeText(title), plainNoticeText(body), QSystemTrayIcon::Information,
                      kNoticeShowMs);
    QTimer::singleShot(kNoticeIconLifeMs, tray, &QObject::deleteLater);
}
