#pragma once

#include <QObject>

#include <functional>

// The microphone permission. Linux desktops grant every user process the microphone through
// the sound server, so this reports "granted"; the undetermined and denied paths of the
// caller remain reachable through the test override.
namespace MicPermission {

enum class Status
{
    Undetermined,
    Denied,
    Granted
};

Status status();

// Asks for the permission; answer runs later on context's thread with whether it was
// granted (never when context is gone by then).
void request(QObject* context, std::function<void(bool granted)> answer);

// Test seam: status() reports this until reset; a request then answers with granted when
// grantOnRequest is set, and turns the status into the answer.
void overrideForTesting(Status status, bool grantOnRequest);
void resetForTesting();

} // namespace MicPermission
