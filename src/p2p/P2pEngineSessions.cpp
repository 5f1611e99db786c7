// Connecting (hole offers, punching, relay), the key exchange, the encrypted envelope and
// peer-message dispatch, the heartbeat and the reliable channel's wiring.
//
// The intake, the signal poll and the session table call the entry points below. Until
// the connecting code fills them in they accept everything and act on nothing: no
// session is ever made, so every peer message is one without a session, which is dropped.

#include "p2p/P2pEngine.h"

#include "p2p/ReliableChannel.h"

void P2pEngine::handlePeerJson(const QJsonObject& msg, const QHostAddress& from, quint16 port)
{
    Q_UNUSED(msg);
    Q_UNUSED(from);
    Q_UNUSED(port);
}

void P2pEngine::handleHoleOffer(const QJsonObject& offer)
{
    Q_EMIT status(QStringLiteral("hole.offer not handled (session=%1)")
                      .arg(offer.value(QLatin1String("sessionId")).toString()));
}

void P2pEngine::handleRelayStart(const QJsonObject& data)
{
    Q_EMIT status(QStringLiteral("relay.start not handled (session=%1)")
                      .arg(data.value(QLatin1String("sessionId")).toString()));
}

void P2pEngine::sendClose(PeerSession* s)
{
    Q_UNUSED(s);
}

void P2pEngine::wireReliableChannel(PeerSession* s)
{
    if (!s || !s->reliableChannel)
        return;
    connect(s->reliableChannel, &ReliableChannel::status, this, &P2pEngine::status);
}

void P2pEngine::onHeartbeat()
{
    if (shuttingDown || !heartbeatTimer.isActive())
        return;
}
