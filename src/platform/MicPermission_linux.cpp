/*
 * Reports the microphone as granted unless a test override is active. One function-local static
 * holds that override; status() reads it, and request() also writes its answer back so that a
 * later status() agrees.
 */
#include "platform/MicPermission.h"

#include <QMetaObject>
#include <QPointer>

namespace MicPermission {

namespace {

struct Override
{
    bool active = false;
    Status status = Status::Granted;
    bool grant = true;
};

Override& testOverride()
{
    static Override o;
    return o;
}

} // namespace

Status status()
{
    const Override& o = testOverride();
    return o.active ? o.status : Status::Granted;
}

void request(QObject* context, std::function<void(bool granted)> answer)
{
    if (!context || !answer)
        return;
    Override& o = testOverride();
    bool granted = true;
    if (o.active) {
        granted = o.grant;
        o.status = granted ? Status::Granted : Status::Denied;
    }
    QPointer<QObject> guard(context);
    // Queued even when the caller is already on context's thread, so answer never runs inside
    // request() itself.
    QMetaObject::invokeMethod(
        context,
        [guard, answer = std::move(answer), granted] {
            if (guard)
                answer(granted);
        },
        Qt::QueuedConnection);
}

void overrideForTesting(Status s, bool grantOnRequest)
{
    testOverride() = Override{true, s, grantOnRequest};
}

void resetForTesting()
{
    testOverride() = Override{};
}

} // namespace MicPermission
