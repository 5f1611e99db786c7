// The file-plane and share entry points that the datagram intake and the session table
// call. The file-plane code (transfer/P2pEngineFilePlane*.cpp) takes these over; until
// then no frame is acted on and no share is served to a peer.

#include "p2p/P2pEngine.h"

#include "transfer/FileTransferWorker.h"

bool P2pEngine::handleFilePlaneBin(const QByteArray& frame, const QHostAddress& from, quint16 port)
{
    Q_UNUSED(frame);
    Q_UNUSED(from);
    Q_UNUSED(port);
    return false;
}

void P2pEngine::removeNetUpload(const QString& key)
{
    NetUpload* upload = netUploads.take(key);
    if (!upload)
        return;
    upload->cancelled = true;
    upload->file.close();
    delete upload;
}

void P2pEngine::wireFileWorkerConnections()
{
    FileTransferWorker* w = worker();
    if (!w)
        return;
    QObject::disconnect(w, nullptr, this, nullptr);
}

void P2pEngine::reloadShareStoreFor(qint64 peerUserId)
{
    Q_UNUSED(peerUserId);
}

void P2pEngine::chooseActiveAfterRemoval(const QString& removedDeviceId)
{
    if (!activePeerDeviceId.isEmpty() && activePeerDeviceId != removedDeviceId &&
        sessionsByDevice.contains(activePeerDeviceId))
        return;
    activePeerDeviceId.clear();
    PeerSession* chosen = nullptr;
    for (PeerSession* s : std::as_const(sessionsByDevice)) {
        if (s && s->keyed) {
            chosen = s;
            break;
        }
    }
    if (!chosen && !sessionsByDevice.isEmpty())
        chosen = sessionsByDevice.cbegin().value();
    if (!chosen)
        return;
    activePeerDeviceId = chosen->peer.deviceId;
    reloadShareStoreFor(chosen->peer.userId);
}
