/*
 * Turns user input into stored activity times and checks their age from a repeating timer.
 * eventFilter writes through SessionStore and checkIdle reads the stored value back, so the store
 * decides about expiry, while lastStampSecs only spaces out the writes.
 */
#include "app/ActivityGuard.h"

#include "app/SessionStore.h"

#include <QEvent>
#include <QTimer>

ActivityGuard::ActivityGuard(QObject* parent)
    : QObject(parent), lastStampSecs(SessionStore::lastActiveAtStored()), timer(new QTimer(this))
{
    timer->setInterval(kCheckIntervalMs);
    connect(timer, &QTimer::timeout, this, &ActivityGuard::checkIdle);
    timer->start();
}

void ActivityGuard::setClock(Clock c)
{
    clock = std::move(c);
}

qint64 ActivityGuard::now() const
{
    return clock ? clock() : SessionStore::currentSecs();
}

void ActivityGuard::checkIdle()
{
    const qint64 stored = SessionStore::lastActiveAtStored();
    if (stored <= 0)
        return; // logged out: nothing stored, nothing to expire
    // With whole seconds this means an age of at least kIdleLimitSecs, so a session exactly that
    // old already expires.
    if (now() - stored > SessionStore::kIdleLimitSecs - 1)
        Q_EMIT idleExpired();
}

bool ActivityGuard::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::KeyPress:
    case QEvent::Wheel:
    case QEvent::TouchBegin: {
        const qint64 t = now();
        if (lastStampSecs > 0 && t - lastStampSecs < kMinWriteGapSecs)
            break;
        lastStampSecs = t;
        SessionStore::touchActivityAt(t);
        break;
    }
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}
