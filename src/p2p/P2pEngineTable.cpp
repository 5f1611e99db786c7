// The peer session table: records, the two indexes, orderly teardown of a session, the
// state queries the windows ask and the device-list labels.

#include "p2p/P2pEngine.h"

#include "api/P2pThreading.h"
#include "p2p/EngineJson.h"
#include "p2p/ReliableChannel.h"
#include "p2p/SessionCrypto.h"
#include "transfer/FileTransferWorker.h"

#include <QCoreApplication>

using EngineJson::shortId;

// ---------------------------------------------------------------------------------------
// Records and indexes

P2pEngine::PeerSession* P2pEngine::createSession(const QString& deviceId)
{
    // The new record is in neither index yet; lookups by device or session id find it only after
    // indexSession.
    auto* s = new PeerSession;
    s->peer.deviceId = deviceId;
    s->reliableChannel = new ReliableChannel(this);
    wireReliableChannel(s);
    return s;
}

void P2pEngine::indexSession(PeerSession* s)
{
    sessions.index(s);
}

void P2pEngine::unindexSession(PeerSession* s)
{
    sessions.unindex(s);
}

// Tears a session down in a fixed order: tell the peer, fail what is in flight, clear the flags,
// take it out of the indexes, choose another active peer, emit the state, and free the record on a
// later turn. sendCloseToPeer is for endings decided on this side; emitState is false when the
// caller emits one signal for many sessions.
void P2pEngine::destroySession(PeerSession* s, bool sendCloseToPeer, bool emitState)
{
    if (!s)
        return;
    s->attempt += 1;
    const QString deviceId = s->peer.deviceId;

    // Has to come before the channel is reset and keyed is cleared below, while the session is
    // still intact. The guard keeps a failed send from stopping the rest of the teardown.
    if (sendCloseToPeer && !shuttingDown)
        guarded("sendClose", [&] { envelope->sendClose(s); });

    if (s->reliableChannel) {
        // Chats still in flight are reported failed by the reset, so none stays pending for
        // ever; nothing else the channel says about a session that is going matters.
        ReliableChannel* ch = s->reliableChannel;
        QObject::disconnect(ch, &ReliableChannel::status, this, nullptr);
        QObject::disconnect(ch, &ReliableChannel::deliveryFailed, this, nullptr);
        // During shutdown the failed-chat reports are not wanted either, so every connection to
        // the engine is cut before the reset and not only after it.
        if (shuttingDown)
            QObject::disconnect(ch, nullptr, this, nullptr);
        ch->reset();
        QObject::disconnect(ch, nullptr, this, nullptr);
    }
    // This resets the channel a second time, but its connections to the engine are gone by now, so
    // nothing is reported twice.
    clearSessionJobs(s);
    // Code that still holds the pointer until the record is freed now gets "not ready" from checks
    // such as sessionFileReady.
    s->pathReady = false;
    s->keyed = false;
    s->fileTransferAllowed = false;
    // Must come before chooseActiveAfterRemoval, which picks from the device index.
    unindexSession(s);
    connector->forgetPendingDevice(deviceId);
    chooseActiveAfterRemoval(deviceId);

    // The record stays readable until the current event has been handled: a handler
    // further up the stack (a delivered CLOSE inside the reliable channel) may still hold
    // it. It is freed on the next turn, or by the teardown while shutting down.
    sessions.doom(s);
    if (shuttingDown)
        return;

    // The signal for the active peer comes last, so listeners end on its state. If A goes and B is
    // active and ready, they get (false, A) and then (true, B). When the last session goes, they
    // get a single false with an empty id.
    if (emitState) {
        if (!sessions.byDevice().isEmpty()) {
            Q_EMIT sessionStateChanged(false, deviceId);
            if (const PeerSession* a = activeSession())
                Q_EMIT sessionStateChanged(a->keyed && a->fileTransferAllowed, a->peer.deviceId);
        } else {
            Q_EMIT sessionStateChanged(false, QString());
        }
    }

    // A queued call waits for the event loop even on the same thread, which is what keeps the
    // record alive for handlers further up the stack. Qt drops the call if the engine is destroyed
    // first.
    QMetaObject::invokeMethod(
        this,
        [this, s] {
            if (!sessions.isDoomed(s))
                return; // freed by the teardown, or indexed again
            // Taken off the doomed list before the index check, so that a session back in use
            // cannot be deleted later by freeDoomedSessions.
            sessions.forget(s);
            if (sessions.indexed(s))
                return; // taken back into a table meanwhile: live again
            delete s;
        },
        Qt::QueuedConnection);
}

// Empties the doomed list before deleting, so deletions still queued by destroySession find their
// record no longer doomed and leave the pointer alone.
void P2pEngine::freeDoomedSessions()
{
    const QList<PeerSession*> doomed = sessions.takeDoomed();
    for (PeerSession* s : doomed) {
        if (s->reliableChannel)
            QObject::disconnect(s->reliableChannel, nullptr, this, nullptr);
        delete s;
    }
}

// When called outside destroySession the channel is still connected, so the failures its reset
// reports do reach the engine.
void P2pEngine::clearSessionJobs(PeerSession* s)
{
    if (!s)
        return;
    files->clearSession(s);
    if (s->reliableChannel)
        s->reliableChannel->reset();
}

void P2pEngine::notePeerActivity(PeerSession* s)
{
    if (s)
        s->lastRecvMs = nowMs();
}

bool P2pEngine::peerSessionStale(const PeerSession* s) const
{
    // A session that has received nothing yet has lastRecvMs 0 and does not count as stale. The
    // limit itself is still fresh: if peerStaleMs were 30000, silence of 30000 ms passes and 30001
    // ms does not.
    return s && s->keyed && s->lastRecvMs > 0 && nowMs() - s->lastRecvMs > timing.peerStaleMs;
}

bool P2pEngine::sessionFileReady(const PeerSession* s) const
{
    return s && s->keyed && s->fileTransferAllowed;
}

P2pEngine::PeerSession* P2pEngine::sessionByDevice(const QString& deviceId)
{
    return sessions.deviceSession(deviceId);
}

const P2pEngine::PeerSession* P2pEngine::sessionByDevice(const QString& deviceId) const
{
    return sessions.deviceSession(deviceId);
}

P2pEngine::PeerSession* P2pEngine::sessionBySid(const QString& sid)
{
    return sessions.sidSession(sid);
}

const P2pEngine::PeerSession* P2pEngine::sessionBySid(const QString& sid) const
{
    return sessions.sidSession(sid);
}

// Looked up by id on each call and not kept as a pointer, so a freed session cannot linger here.
// Callers must handle null.
P2pEngine::PeerSession* P2pEngine::activeSession()
{
    return sessionByDevice(activePeerDeviceId);
}

const P2pEngine::PeerSession* P2pEngine::activeSession() const
{
    return sessionByDevice(activePeerDeviceId);
}

// ---------------------------------------------------------------------------------------
// Dropping and disconnecting (posted)

void P2pEngine::dropPeerSession(const QString& reason, const QString& deviceId)
{
    if (repostToNetwork([this, reason, deviceId] { dropPeerSession(reason, deviceId); }))
        return;
    if (shuttingDown)
        return;
    guarded("dropPeerSession", [&] {
        // An empty id means the active session, not all sessions as in disconnectPeer.
        PeerSession* s = deviceId.isEmpty() ? activeSession() : sessionByDevice(deviceId);
        if (!s)
            return;
        // A record with no key, device id or session id was never a real connection; it is left
        // alone and the reason is not shown.
        if (!s->keyed && s->peer.deviceId.isEmpty() && s->sid.isEmpty())
            return;
        // No close goes to the peer here, unlike in disconnectPeer.
        destroySession(s, false, true);
        if (!reason.isEmpty())
            Q_EMIT status(reason);
    });
}

// An empty id ends all sessions, which rebindOnNetworkThread relies on before it closes the
// socket. There is no shutdown check here; destroySession itself skips the close message and its
// own signals in that case.
void P2pEngine::disconnectPeer(const QString& deviceId)
{
    if (repostToNetwork([this, deviceId] { disconnectPeer(deviceId); }))
        return;
    guarded("disconnectPeer", [&] {
        if (deviceId.isEmpty()) {
            connector->cancelHoleRequest();
            // destroySession may make a remaining session active again during the loop, but that
            // one is removed in its turn, so the id is empty at the end.
            activePeerDeviceId.clear();
            // A copy of the list, because destroySession takes entries out of the index while the
            // loop runs.
            const QList<PeerSession*> all = sessions.byDevice().values();
            for (PeerSession* s : all)
                destroySession(s, true, false);
            Q_EMIT sessionStateChanged(false, QString());
            Q_EMIT status(QStringLiteral("已断开连接"));
            return;
        }
        PeerSession* s = sessionByDevice(deviceId);
        if (!s)
            return;
        connector->cancelHoleRequestFor(deviceId);
        destroySession(s, true, true);
        Q_EMIT status(QStringLiteral("已断开连接 %1").arg(shortId(deviceId)));
    });
}

// ---------------------------------------------------------------------------------------
// State queries (blocking from other threads)

bool P2pEngine::cryptoOk() const
{
    // Session state belongs to the network thread, so the lambda runs there while the caller
    // waits; the caller must not hold anything that thread needs. The const_cast only satisfies
    // the call, as the lambda just reads.
    return P2pThreading::call(const_cast<P2pEngine*>(this), [this] {
        const PeerSession* s = activeSession();
        return s && s->keyed;
    });
}

bool P2pEngine::sessionReady() const
{
    return P2pThreading::call(const_cast<P2pEngine*>(this),
                              [this] { return sessionFileReady(activeSession()); });
}

qint64 P2pEngine::connectedPeerUserId() const
{
    return P2pThreading::call(const_cast<P2pEngine*>(this), [this]() -> qint64 {
        const PeerSession* s = activeSession();
        return s ? s->peer.userId : 0;
    });
}

// Gives the chosen device even if its session has no key yet; a non-empty answer does not prove a
// connection, which is what isConnectedTo tests.
QString P2pEngine::connectedPeerId() const
{
    return P2pThreading::call(const_cast<P2pEngine*>(this), [this] { return activePeerDeviceId; });
}

QString P2pEngine::sessionId() const
{
    return P2pThreading::call(const_cast<P2pEngine*>(this), [this] {
        const PeerSession* s = activeSession();
        return s ? s->sid : QString();
    });
}

QStringList P2pEngine::connectedPeerIds() const
{
    return P2pThreading::call(const_cast<P2pEngine*>(this), [this] {
        QStringList out;
        for (const PeerSession* s : sessions.byDevice()) {
            // Sessions still without a key are left out, while those not allowed to transfer files
            // are included.
            if (s && s->keyed && !s->peer.deviceId.isEmpty())
                out.append(s->peer.deviceId);
        }
        return out;
    });
}

bool P2pEngine::sessionReadyTo(const QString& deviceId) const
{
    return P2pThreading::call(const_cast<P2pEngine*>(this),
                              [this, deviceId] { return sessionFileReady(sessionByDevice(deviceId)); });
}

bool P2pEngine::isConnectedTo(const QString& deviceId) const
{
    return P2pThreading::call(const_cast<P2pEngine*>(this), [this, deviceId] {
        const PeerSession* s = sessionByDevice(deviceId);
        return s && s->keyed;
    });
}

bool P2pEngine::isRelayTo(const QString& deviceId) const
{
    if (deviceId.isEmpty())
        return false;
    return P2pThreading::call(const_cast<P2pEngine*>(this), [this, deviceId] {
        const PeerSession* s = sessionByDevice(deviceId);
        // False covers a direct path, a missing session and a relay session whose key exchange is
        // not finished.
        return s && s->relay && s->keyed;
    });
}

bool P2pEngine::canSendChatTo(const QString& deviceId) const
{
    if (deviceId.isEmpty())
        return false;
    return P2pThreading::call(const_cast<P2pEngine*>(this), [this, deviceId] {
        const PeerSession* s = sessionByDevice(deviceId);
        // Chat needs a ready path and cipher but not fileTransferAllowed, so chat can work where
        // sessionReadyTo says no.
        return s && s->pathReady && s->keyed && s->crypto && s->crypto->isReady();
    });
}

// ---------------------------------------------------------------------------------------
// Device-list labels

QString P2pEngine::holeCapabilityLabel(const QString& status)
{
    // The match is exact and case-sensitive; any other text, including an empty one, gets the last
    // label.
    if (status == QLatin1String("PORT_FIXED"))
        return QStringLiteral("可打洞");
    if (status == QLatin1String("PORT_VARIABLE") || status == QLatin1String("UNHOLEABLE"))
        return QStringLiteral("不可打洞");
    return QStringLiteral("未探测");
}

QString P2pEngine::platformLabel(const QString& platform)
{
    const QString t = platform.trimmed();
    const QString l = t.toLower();
    static const QStringList desktop = {QStringLiteral("windows"), QStringLiteral("win"),
                                        QStringLiteral("mac"),     QStringLiteral("macos"),
                                        QStringLiteral("osx"),     QStringLiteral("darwin"),
                                        QStringLiteral("linux"),   QStringLiteral("desktop")};
    if (desktop.contains(l))
        return QStringLiteral("desktop");
    // Unknown names keep their own case: " Android " becomes "Android", while "macOS" was already
    // turned into "desktop" above. Text of blanks only is returned as it came.
    return t.isEmpty() ? platform : t;
}

bool P2pEngine::supportsChat(const QString& platform)
{
    const QString l = platform.trimmed().toLower();
    // A device that reports no platform is assumed able to chat.
    if (l.isEmpty())
        return true;
    if (l == QLatin1String("server"))
        return false;
    // "headless" counts anywhere in the name, so "linux-headless" is refused, whereas "server"
    // above must be the whole name.
    return !l.contains(QLatin1String("headless"));
}
