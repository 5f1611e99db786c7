#pragma once

// Gives engine tests access to the engine's internals. Everything reached through it must
// run on the engine's thread: wrap it in onNet(...), which blocks until it has run there.

#include "api/P2pThreading.h"
#include "p2p/P2pEngine.h"

class EngineTestAccess : public P2pEngine
{
public:
    using P2pEngine::P2pEngine;

    template <typename Fn> auto onNet(Fn&& fn) { return P2pThreading::call(this, std::forward<Fn>(fn)); }

    using P2pEngine::activePeerDeviceId;
    using P2pEngine::activeSession;
    using P2pEngine::clearSessionJobs;
    using P2pEngine::createSession;
    using P2pEngine::destroySession;
    using P2pEngine::heartbeatTimer;
    using P2pEngine::indexSession;
    using P2pEngine::notePeerActivity;
    using P2pEngine::peerSessionStale;
    using P2pEngine::pollInFlight;
    using P2pEngine::pollTimer;
    using P2pEngine::sessionByDevice;
    using P2pEngine::sessionBySid;
    using P2pEngine::udpSocket;
    using P2pEngine::unindexSession;
    using P2pEngine::worker;

    // The session table's indexes.
    QList<PeerSession*>& doomedSessions = sessions.doomedForTest();
    QHash<QString, PeerSession*>& sessionsByDevice = sessions.deviceIndexForTest();
    QHash<QString, PeerSession*>& sessionsBySid = sessions.sidIndexForTest();

    // The NAT probe's current run.
    int& probeGeneration = natProbe->generationForTest();
    QList<ProbeWatch>& probeWatches = natProbe->watchesForTest();

    // The connector's hole request under way.
    QString& pendingHoleDeviceId = connector->pendingDeviceForTest();
    int& holeRequestGen = connector->holeGenerationForTest();

    // The file exchange's upload table.
    QHash<QString, NetUpload*>& netUploads = files->uploadsTable();
};

// How many connections leave a signal of an object (QObject::receivers is protected; a
// pointer to it formed through a subclass may be applied to any object).
struct ConnectionCount : QObject
{
    static int of(const QObject* obj, const char* signal)
    {
        const auto receiversOf = &ConnectionCount::receivers;
        return (obj->*receiversOf)(signal);
    }
};
