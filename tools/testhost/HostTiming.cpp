/*
 * Maps JSON keys to the engine's timing fields and back through one visitor that pairs each name
 * with a reference to its field. Reading JSON overwrites just the fields that are present and
 * numeric, so the rest keep their current values, and writing JSON emits every listed field.
 */
#include "HostTiming.h"

#include <cmath>

namespace HostTiming {

namespace {

// One table for both directions, so a field added to the engine's timings needs one line.
template <typename Fn> void forEachField(P2pEngine::Timing& t, Fn&& fn)
{
    fn("pollTickMs", t.pollTickMs);
    fn("pollWaitMs", t.pollWaitMs);
    fn("pollRetryMs", t.pollRetryMs);
    fn("probeSettleMs", t.probeSettleMs);
    fn("heartbeatMs", t.heartbeatMs);
    fn("rebindGapMs", t.rebindGapMs);
    fn("routeProbeWaitMs", t.routeProbeWaitMs);
    fn("holeRequestDelayMs", t.holeRequestDelayMs);
    fn("punchIntervalMs", t.punchIntervalMs);
    fn("lanPunchWindowMs", t.lanPunchWindowMs);
    fn("wanPunchWindowMs", t.wanPunchWindowMs);
    fn("keyExchangeResendMs", t.keyExchangeResendMs);
    fn("keyExchangeResends", t.keyExchangeResends);
    fn("peerStaleMs", t.peerStaleMs);
    fn("downloadIdleMs", t.downloadIdleMs);
}

} // namespace

QStringList apply(const QJsonObject& json, P2pEngine::Timing& timing)
{
    QStringList unknown = json.keys();
    forEachField(timing, [&](const char* name, auto& field) {
        const QString key = QString::fromLatin1(name);
        const QJsonValue v = json.value(key);
        if (v.isUndefined())
            return;
        // A known name is struck off before its type is checked, so a string value leaves the
        // field unchanged and is not reported as unknown. Numbers lose their fraction: 12.9
        // becomes 12.
        unknown.removeAll(key);
        if (v.isDouble())
            field = static_cast<std::remove_reference_t<decltype(field)>>(std::trunc(v.toDouble()));
    });
    return unknown;
}

QJsonObject toJson(const P2pEngine::Timing& timing)
{
    // The visitor takes a mutable reference, so the const argument is copied first.
    P2pEngine::Timing copy = timing;
    QJsonObject out;
    forEachField(
        copy, [&](const char* name, auto& field) { out.insert(QString::fromLatin1(name), qint64(field)); });
    return out;
}

} // namespace HostTiming
