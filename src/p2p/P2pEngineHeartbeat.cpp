// The engine's periodic tick: downloads that stopped receiving, the device heartbeat to the
// server (REST and UDP), the pings of direct peers and the drop of silent ones.

#include "p2p/P2pEngine.h"

#include "api/ApiClient.h"
#include "api/JsonUtil.h"
#include "p2p/SessionCrypto.h"
#include "transfer/FileTransferWorker.h"

#include <QPointer>

void P2pEngine::onHeartbeat()
{
    // A tick that was already on its way when the timer was stopped must do nothing.
    if (shuttingDown || !heartbeatTimer.isActive())
        return;
    guarded("heartbeat", [this] {
        const qint64 now = nowMs();

        const QList<PeerSession*> peers = sessions.byDevice().values();
        files->expireIdleDownloads(now, timing.downloadIdleMs);

        const QString token = api ? api->token() : QString();
        if (api && !token.isEmpty()) {
            // The reply comes later, when the engine may be gone, so the lambda holds a QPointer
            // and tests it before reading shuttingDown.
            QPointer<P2pEngine> self(this);
            api->postHeartbeatForEngine([self](bool ok, const QJsonObject& data, const QString& error) {
                if (!self || self->shuttingDown)
                    return;
                if (!ok) {
                    if (!error.isEmpty())
                        Q_EMIT self->status(QStringLiteral("心跳失败: ") + error);
                    return;
                }
                self->profileAccepted = true;
                if (data.value(QLatin1String("reconnect")).toBool())
                    self->rebindAfterNetworkChange();
            });
        }
        const QHostAddress& mainAddr = natProbe->mainAddress();
        const quint16 mainUdpPort = natProbe->mainPort();
        if (!mainAddr.isNull() && mainUdpPort != 0 && !token.isEmpty()) {
            QJsonObject hb;
            hb.insert(QStringLiteral("v"), 1);
            hb.insert(QStringLiteral("type"), QStringLiteral("DEVICE_HB"));
            hb.insert(QStringLiteral("token"), token);
            hb.insert(QStringLiteral("deviceId"), ownDeviceId());
            udpSocket.writeDatagram(JsonUtil::toBytes(hb), mainAddr, mainUdpPort);
        }

        QStringList silent;
        for (PeerSession* s : peers) {
            // Relay sessions are neither pinged nor dropped by this loop.
            if (!s->keyed || s->relay)
                continue;
            // Zero means nothing has been received yet and is not taken for silence. The limit
            // itself still passes: with peerStaleMs at 30000 and the last receipt at 100000, the
            // peer is kept at 130000 and dropped at 130001.
            if (s->lastRecvMs > 0 && nowMs() - s->lastRecvMs > timing.peerStaleMs) {
                silent << s->peer.deviceId;
                continue;
            }
            if (s->peerAddr.isNull() || !s->crypto || !s->crypto->isReady())
                continue;
            guarded("heartbeat ping", [&] {
                QJsonObject ping;
                ping.insert(QStringLiteral("v"), 1);
                ping.insert(QStringLiteral("type"), QStringLiteral("HEARTBEAT"));
                ping.insert(QStringLiteral("sessionId"), s->sid);
                ping.insert(QStringLiteral("deviceId"), ownDeviceId());
                ping.insert(QStringLiteral("enc"), true);
                // Only the payload is sealed; the session id stays readable because the receiver
                // needs it to find the key.
                ping.insert(QStringLiteral("payload"), envelope->seal(s, QStringLiteral("ping")));
                sendRaw(ping, s->peerAddr, s->peerPort);
            });
        }
        // Drops wait until the loop is over because they change the session table that the
        // pointers in peers come from. Device ids are kept instead of pointers, so one drop cannot
        // leave a dangling pointer for the next.
        for (const QString& deviceId : std::as_const(silent))
            dropPeerSession(QStringLiteral("对端无响应，已断开连接"), deviceId);
    });
}
