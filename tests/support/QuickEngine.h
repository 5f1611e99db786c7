#pragma once

// The engine as the window and start-up tests run it against the fake server on loopback:
// the advertised LAN address pinned to 127.0.0.1 (no route probe, no interface scan), the
// long poll answered within 300 ms and the NAT probe settled after 300 ms, so a test that
// waits for the window to go online waits well under a second. Header-only.

#include "p2p/P2pEngine.h"

namespace QuickEngine {

inline P2pEngine::Timing timing()
{
    P2pEngine::Timing t;
    t.pollTickMs = 50;
    t.pollWaitMs = 300;
    t.pollRetryMs = 300;
    t.probeSettleMs = 300;
    return t;
}

inline void apply(P2pEngine& engine)
{
    engine.setLanAddressOverride(QStringLiteral("127.0.0.1"));
    engine.setTiming(timing());
}

} // namespace QuickEngine
