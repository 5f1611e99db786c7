// The video stream server's constructors that read from an engine: they live beside the
// engine so that the stream server itself knows only the fetch and abort functions.

#include "p2p/P2pEngine.h"
#include "transfer/VideoStreamServer.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

VideoStreamServer::VideoStreamServer(P2pEngine* engine, QObject* parent)
    : VideoStreamServer(engine, QString(), parent)
{
}

VideoStreamServer::VideoStreamServer(P2pEngine* engine, const QString& deviceId, QObject* parent)
    : VideoStreamServer(
          [e = QPointer<P2pEngine>(engine), deviceId](const QString& p, qint64 o, qint64 l,
                                                      RangeCallback cb) {
              if (!e) {
                  if (cb)
                      QTimer::singleShot(0, QCoreApplication::instance(),
                                         [cb] { cb(false, {}, 0, QStringLiteral("session not ready")); });
              } else if (deviceId.isEmpty()) {
                  e->fetchRange(p, o, l, std::move(cb));
              } else {
                  e->fetchRangeFrom(deviceId, p, o, l, std::move(cb));
              }
          },
          [e = QPointer<P2pEngine>(engine), deviceId](const QString& p) {
              if (!e)
                  return;
              if (deviceId.isEmpty())
                  e->abortPeerFileTransfers(p);
              else
                  e->abortPeerFileTransfersFrom(deviceId, p);
          },
          parent)
{
}
