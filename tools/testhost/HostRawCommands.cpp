// Commands that play a misbehaving peer: they send what the engine's own senders never
// would, so tests can check how the other side treats it.

#include "HostApp.h"

#include "api/P2pThreading.h"
#include "p2p/P2pEngine.h"

namespace {

// Reaches the engine's encrypted send for any engine (a pointer to a protected member
// formed through a subclass may be applied to the base).
struct RawSend : P2pEngine
{
    static bool chat(P2pEngine* e, const QString& deviceId, const QJsonObject& payload, const QString& cid)
    {
        const auto bySession =
            static_cast<PeerSession* (P2pEngine::*)(const QString&)>(&RawSend::sessionByDevice);
        const auto envelopeOf = &RawSend::envelope;
        return P2pThreading::call(e, [&] {
            PeerSession* s = (e->*bySession)(deviceId);
            return s && s->keyed && (e->*envelopeOf)->sendEncrypted(s, QStringLiteral("CHAT"), payload, cid);
        });
    }
};

// {"deviceId", "payload": any object, "cid"} -> {"sent"}: the payload goes out as a CHAT as it is.
const HostCommandRegistrar chatRawCmd("chatRaw", [](HostApp& host, const QJsonObject& cmd) {
    const bool sent = RawSend::chat(host.engine(), cmd.value(QLatin1String("deviceId")).toString(),
                                    cmd.value(QLatin1String("payload")).toObject(),
                                    cmd.value(QLatin1String("cid")).toString());
    return QJsonObject{{QStringLiteral("sent"), sent}};
});

} // namespace
