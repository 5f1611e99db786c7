// The file-plane entry points that the datagram intake, the message dispatch and the
// session table call. The file-plane code (transfer/P2pEngineFilePlane*.cpp) takes these
// over; until then no frame, file request, chunk or acknowledgement is acted on.

#include "p2p/P2pEngine.h"

#include "transfer/FileTransferWorker.h"

bool P2pEngine::handleFilePlaneBin(const QByteArray& frame, const QHostAddress& from, quint16 port)
{
    Q_UNUSED(frame);
    Q_UNUSED(from);
    Q_UNUSED(port);
    return false;
}

void P2pEngine::onFileMeta(PeerSession* s, const QJsonObject& payload)
{
    Q_UNUSED(s);
    Q_UNUSED(payload);
}

void P2pEngine::onFileChunk(PeerSession* s, const QJsonObject& payload)
{
    Q_UNUSED(s);
    Q_UNUSED(payload);
}

void P2pEngine::onFileAck(PeerSession* s, const QJsonObject& payload)
{
    Q_UNUSED(s);
    Q_UNUSED(payload);
}

void P2pEngine::resumePausedForDevice(const QString& deviceId)
{
    Q_UNUSED(deviceId);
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
