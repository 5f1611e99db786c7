#pragma once

#include "p2p/P2pEngine.h"

#include <QJsonObject>
#include <QStringList>

// The engine's timings by name, as the host's --timing option and "state" reply spell them.
namespace HostTiming {

// Sets every named field; returns the names it does not know (nothing is set for those).
QStringList apply(const QJsonObject& json, P2pEngine::Timing& timing);
QJsonObject toJson(const P2pEngine::Timing& timing);

} // namespace HostTiming
