#pragma once

#include <QLatin1String>
#include <QString>

#include <exception>
#include <utility>

// Runs fn on an event-loop thread; an exception it throws becomes one status line,
// "<where> error: <what>" ("unknown" for anything not a std::exception), handed to report,
// so that none crosses the event loop. False when fn threw. Shared by the engine and its
// parts, which each report through their own channel.
template <typename Fn, typename Report> bool runGuarded(const char* where, Fn&& fn, Report&& report)
{
    try {
        std::forward<Fn>(fn)();
        return true;
    } catch (const std::exception& e) {
        report(QStringLiteral("%1 error: %2").arg(QLatin1String(where), QString::fromUtf8(e.what())));
    } catch (...) {
        report(QStringLiteral("%1 error: unknown").arg(QLatin1String(where)));
    }
    return false;
}
