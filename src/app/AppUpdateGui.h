#pragma once

#include "app/AppUpdate.h"

#include <functional>

namespace AppUpdate {

// Who is being replaced; the defaults describe the running program. Tests point these at
// stand-ins so nothing replaces the test binary.
struct OfferOptions
{
    QString currentVersion;                         // empty: the application version
    QString installedPath;                          // empty: the running executable
    qint64 pid = 0;                                 // 0: this process
    std::function<bool(const Replacement&)> launch; // empty: startReplacement
    int checkTimeoutMs = kCheckTimeoutMs;
    int downloadTimeoutMs = kDownloadTimeoutMs;
};

// Asks the server whether a newer version exists and, since updating is mandatory, offers
// it. False: carry on (no newer version, or no usable answer). True: this run must end now
// (the user declined, or an update was attempted, successfully or not). Uses only parentless
// boxes; runs before any window exists.
bool offerIfNewer(const QString& baseUrl);
bool offerIfNewer(const QString& baseUrl, const OfferOptions& options);

} // namespace AppUpdate
