// The UDP socket and LAN address, the datagram intake, sendRaw, the signal long poll with
// its server events, what the NAT probe (NatProbe) asks of the engine, and the rebind
// after a network change. All of it runs on "P2pNetwork".

#include "p2p/P2pEngine.h"

#include "api/ApiClient.h"
#include "api/JsonUtil.h"
#include "api/P2pThreading.h"
#include "platform/UdpBatchReceive.h"

#include <QJsonDocument>
#include <QNetworkInterface>
#include <QNetworkProxy>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace {

// Interfaces whose name or display name holds one of these are virtual or tunnels whose
// address a peer on the same LAN cannot reach.
const char* const kInterfaceFilterWords[] = {"hyper-v",     "vethernet", "vmware", "virtualbox",
                                             "vbox",        "docker",    "wsl",    "loopback",
                                             "tap-windows", "vpn",       "isatap", "teredo"};

bool isPrivate172(const QHostAddress& a)
{
    const quint32 v = a.toIPv4Address();
    return v >= 0xAC100000u && v <= 0xAC1FFFFFu; // 172.16.0.0 .. 172.31.255.255
}

QList<P2pEngine::LanInterface> systemInterfaces()
{
    QList<P2pEngine::LanInterface> out;
    const QList<QNetworkInterface> all = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface& ni : all) {
        P2pEngine::LanInterface li;
        li.name = ni.name();
        li.humanName = ni.humanReadableName();
        li.up = ni.flags().testFlag(QNetworkInterface::IsUp);
        li.loopback = ni.flags().testFlag(QNetworkInterface::IsLoopBack);
        const QList<QNetworkAddressEntry> entries = ni.addressEntries();
        for (const QNetworkAddressEntry& e : entries)
            li.addresses.append(e.ip());
        out.append(li);
    }
    return out;
}

} // namespace

// ---------------------------------------------------------------------------------------
// Socket and LAN address

QString P2pEngine::chooseLanIp(const QHostAddress& routed, const QList<LanInterface>& interfaces)
{
    if (!routed.isNull() && routed.protocol() == QAbstractSocket::IPv4Protocol && !routed.isLoopback())
        return routed.toString();

    QString fallback;
    for (const LanInterface& ni : interfaces) {
        if (!ni.up || ni.loopback)
            continue;
        const QString key = (ni.name + QLatin1Char(' ') + ni.humanName).toLower();
        bool filtered = false;
        for (const char* word : kInterfaceFilterWords) {
            if (key.contains(QLatin1String(word))) {
                filtered = true;
                break;
            }
        }
        if (filtered)
            continue;
        for (const QHostAddress& a : ni.addresses) {
            if (a.protocol() != QAbstractSocket::IPv4Protocol)
                continue;
            const QString text = a.toString();
            if (text.startsWith(QLatin1String("169.254.")))
                continue;
            if (text.startsWith(QLatin1String("10.")) || text.startsWith(QLatin1String("192.168.")) ||
                (text.startsWith(QLatin1String("172.")) && isPrivate172(a)))
                return text;
            if (fallback.isEmpty())
                fallback = text;
        }
    }
    return fallback.isEmpty() ? QStringLiteral("127.0.0.1") : fallback;
}

void P2pEngine::bindUdp()
{
    if (!udpSocket.bind(QHostAddress::AnyIPv4, 0))
        Q_EMIT status(QStringLiteral("UDP bind failed: %1").arg(udpSocket.errorString()));
    udpSocket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, kSocketBufferBytes);
    udpSocket.setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, kSocketBufferBytes);
    // The kernel caps the request (net.core.rmem_max / wmem_max) and reports its own
    // bookkeeping size; log what it actually granted.
    Q_EMIT status(
        QStringLiteral("UDP buffers rcv=%1 snd=%2 bytes (asked %3)")
            .arg(udpSocket.socketOption(QAbstractSocket::ReceiveBufferSizeSocketOption).toLongLong())
            .arg(udpSocket.socketOption(QAbstractSocket::SendBufferSizeSocketOption).toLongLong())
            .arg(kSocketBufferBytes));
    lanPort = udpSocket.localPort();

    if (!lanOverride.isEmpty()) {
        lanIp = lanOverride;
    } else {
        // A UDP connect sends nothing; it only makes the system pick the outgoing interface.
        QHostAddress routed;
        QUdpSocket probe;
        probe.setProxy(QNetworkProxy::NoProxy);
        probe.connectToHost(QHostAddress(QStringLiteral("8.8.8.8")), 53);
        if (probe.waitForConnected(timing.routeProbeWaitMs))
            routed = probe.localAddress();
        probe.abort();
        lanIp = chooseLanIp(routed, systemInterfaces());
    }
    Q_EMIT status(QStringLiteral("UDP bound %1:%2").arg(lanIp).arg(lanPort));
}

bool P2pEngine::sendRaw(const QJsonObject& obj, const QHostAddress& to, quint16 port)
{
    const QByteArray bytes = JsonUtil::toBytes(obj);
    const qint64 n = udpSocket.writeDatagram(bytes, to, port);
    if (n < 0) {
        Q_EMIT status(
            QStringLiteral("UDP 发送失败 (%1 bytes): %2").arg(bytes.size()).arg(udpSocket.errorString()));
        return false;
    }
    if (n < bytes.size()) {
        Q_EMIT status(QStringLiteral("UDP 发送截断 %1/%2").arg(n).arg(bytes.size()));
        return false;
    }
    return true;
}

void P2pEngine::noteForeignServerReply(const QString& text)
{
    ++counters.foreignServerReplies;
    statusThrottled(lastForeignReplyWarnMs, text);
}

void P2pEngine::statusThrottled(qint64& lastMs, const QString& text)
{
    // Lines caused by outside traffic are rate-limited so a flood cannot flood the windows.
    const qint64 now = nowMs();
    if (lastMs != 0 && now - lastMs < 2000)
        return;
    lastMs = now == 0 ? 1 : now;
    Q_EMIT status(text);
}

// ---------------------------------------------------------------------------------------
// Datagram intake

void P2pEngine::onUdpReady()
{
    if (shuttingDown)
        return;
    int budget = kChunkBudgetPerRead;
    const auto route = [&](const char* bytes, qsizetype n, const QHostAddress& from, quint16 port) {
        // Read in place: every handler below copies what it keeps.
        const QByteArray datagram = QByteArray::fromRawData(bytes, n);
        bool dispatchedChunk = false;
        guarded("udp intake", [&] {
            if (datagram.size() >= 8 && datagram.startsWith("VLF1")) {
                ++counters.filePlaneFrames;
                dispatchedChunk = handleFilePlaneBin(datagram, from, port);
                return;
            }
            const QJsonObject obj = JsonUtil::parseObject(datagram);
            const QString type = obj.value(QLatin1String("type")).toString();
            if (type == QLatin1String("PROBE_RESP")) {
                natProbe->onProbeAnswer(obj, from, port);
            } else if (type == QLatin1String("DEVICE_HB_ACK")) {
                onDeviceHeartbeatAck(obj, from, port);
            } else {
                ++counters.peerMessages;
                handlePeerJson(obj, from, port);
            }
        });
        if (dispatchedChunk)
            --budget;
    };
    const auto dropTruncated = [&](qint64 n, const QHostAddress& from, quint16 port, qint64 limit) {
        // Cut off by the buffer: never act on a partial datagram.
        ++counters.truncated;
        statusThrottled(lastTruncatedWarnMs,
                        QStringLiteral("UDP datagram of %1 bytes from %2:%3 dropped (limit %4)")
                            .arg(n)
                            .arg(from.toString())
                            .arg(port)
                            .arg(limit));
    };

    // The first datagram of a pass is read through the socket object, which re-arms its
    // readiness notification only on its own reads; the rest of the pass comes in batches
    // of one system call each where the platform has them.
    bool first = true;
    while (budget > 0 && !shuttingDown) {
        if (first || !rxBatchUsable) {
            first = false;
            if (!udpSocket.hasPendingDatagrams())
                break;
            // No size query per datagram (a system call of its own, as costly as the
            // read): the buffer is larger than any UDP payload, so a read that fills it is
            // the only sign of a datagram cut short.
            QHostAddress from;
            quint16 port = 0;
            const qint64 n = udpSocket.readDatagram(rxBuffer.data(), rxBuffer.size(), &from, &port);
            if (n < 0)
                break;
            if (n >= rxBuffer.size())
                dropTruncated(n, from, port, rxBuffer.size());
            else
                route(rxBuffer.constData(), n, from, port);
            continue;
        }
        if (!rxBatch)
            rxBatch = std::make_unique<UdpBatchReceiver>(kBatchReadDatagrams);
        // Never more than the budget allows: a datagram read is a datagram handled now.
        const int want = std::min(budget, rxBatch->capacity());
        const UdpBatchReceiver::Status st = rxBatch->receive(udpSocket.socketDescriptor(), want);
        if (st == UdpBatchReceiver::Status::Unsupported) {
            rxBatchUsable = false;
            continue;
        }
        if (st != UdpBatchReceiver::Status::Ok)
            break;
        const int got = rxBatch->count();
        for (int i = 0; i < got; ++i) {
            if (shuttingDown)
                break;
            if (rxBatch->truncated(i))
                dropTruncated(rxBatch->size(i), rxBatch->from(i), rxBatch->port(i),
                              UdpBatchReceiver::kSlotBytes);
            else
                route(rxBatch->data(i), rxBatch->size(i), rxBatch->from(i), rxBatch->port(i));
        }
        if (got < want)
            break; // drained; the socket notifies again for what arrives later
    }
    // Download chunks of this pass go to the file worker together.
    files->flushChunkBatch();
}

void P2pEngine::onDeviceHeartbeatAck(const QJsonObject& obj, const QHostAddress& from, quint16 port)
{
    if (!natProbe->isProbeServerAddress(from, port)) {
        noteForeignServerReply(QStringLiteral("DEVICE_HB_ACK from %1:%2 ignored: not a probe server")
                                   .arg(from.toString())
                                   .arg(port));
        return;
    }
    ++counters.heartbeatAcks;
    if (obj.value(QLatin1String("reconnect")).toBool())
        rebindAfterNetworkChange();
}

// ---------------------------------------------------------------------------------------
// Signal long poll and server events

void P2pEngine::startSignalPoll()
{
    pollInFlight = false;
    pollTimer.setInterval(timing.pollTickMs);
    pollTimer.start();
    pollSignals();
    Q_EMIT status(QStringLiteral("信令已切换为 HTTP 长轮询"));
}

void P2pEngine::pollSignals()
{
    if (repostToNetwork([this] { pollSignals(); }))
        return;
    if (shuttingDown || !heartbeatTimer.isActive() || pollInFlight || !api || api->token().isEmpty())
        return;
    pollInFlight = true;
    const quint64 generation = ++pollGeneration;
    QPointer<P2pEngine> self(this);
    const bool started = guarded("pollSignals", [&] {
        api->pollSignalForEngine(timing.pollWaitMs,
                                 [self, generation](bool ok, const QJsonObject& data, const QString& error) {
                                     if (self)
                                         self->onPollReply(generation, ok, data, error);
                                 });
    });
    if (!started && generation == pollGeneration)
        pollInFlight = false; // the next tick tries again
}

void P2pEngine::onPollReply(quint64 generation, bool ok, const QJsonObject& data, const QString& error)
{
    // Only the poll that is outstanding now may act; a superseded one's late answer would
    // otherwise clear the guard of its successor and start a second poll.
    if (generation != pollGeneration)
        return;
    pollInFlight = false;
    if (shuttingDown)
        return;
    if (!ok) {
        Q_EMIT status(QStringLiteral("信令轮询失败: ") + error);
        QTimer::singleShot(timing.pollRetryMs, this, [this] { pollSignals(); });
        return;
    }
    const QJsonArray events = data.value(QLatin1String("_array")).toArray();
    for (const QJsonValue& v : events) {
        const QJsonObject ev = v.toObject();
        const QString name = ev.value(QLatin1String("event")).toString();
        const QJsonObject eventData = ev.value(QLatin1String("data")).toObject();
        // One faulty event must not cost the ones after it.
        guarded("signal event", [&] { handleSignalEvent(name, eventData); });
        if (shuttingDown)
            return;
    }
    QTimer::singleShot(0, this, [this] { pollSignals(); });
}

QJsonObject P2pEngine::peerMessageFromRelay(const QJsonObject& data)
{
    static const std::pair<const char*, const char*> kMap[] = {{"type", "type"},
                                                               {"sessionId", "sessionId"},
                                                               {"deviceId", "fromDeviceId"},
                                                               {"enc", "enc"},
                                                               {"payload", "payload"}};
    QJsonObject msg;
    for (const auto& [to, from] : kMap) {
        const auto it = data.constFind(QLatin1String(from));
        if (it != data.constEnd())
            msg.insert(QLatin1String(to), it.value());
    }
    return msg;
}

void P2pEngine::handleSignalEvent(const QString& event, const QJsonObject& data)
{
    if (event == QLatin1String("hole.offer")) {
        ++counters.signalEvents[event];
        connector->handleHoleOffer(data);
    } else if (event == QLatin1String("relay.start")) {
        ++counters.signalEvents[event];
        connector->handleRelayStart(data);
    } else if (event == QLatin1String("relay.message")) {
        ++counters.signalEvents[event];
        ++counters.peerMessages;
        handlePeerJson(peerMessageFromRelay(data), QHostAddress(), 0);
    } else if (event == QLatin1String("relay.error")) {
        ++counters.signalEvents[event];
        Q_EMIT status(QStringLiteral("relay.error: ") + data.value(QLatin1String("message")).toString());
    } else if (event == QLatin1String("net.rebind")) {
        ++counters.signalEvents[event];
        rebindAfterNetworkChange();
    }
}

// ---------------------------------------------------------------------------------------
// What the NAT probe asks of the engine

struct P2pEngine::ProbeHost final : NatProbeHost
{
    explicit ProbeHost(P2pEngine& engine) : e(engine) {}
    P2pEngine& e;

    QString probeDeviceId() const override { return e.ownDeviceId(); }
    QString probeLanIp() const override { return e.lanIp; }
    quint16 probeLanPort() const override { return e.lanPort; }
    int probeSettleMs() const override { return e.timing.probeSettleMs; }
    bool probeStopping() const override { return e.shuttingDown; }

    void writeProbeDatagram(const QByteArray& bytes, const QHostAddress& to, quint16 port) override
    {
        e.udpSocket.writeDatagram(bytes, to, port);
    }
    void probeStatus(const QString& text) override { Q_EMIT e.status(text); }
    void countProbeAnswer() override { ++e.counters.probeAnswers; }
    void foreignServerReply(const QString& text) override { e.noteForeignServerReply(text); }
    void postEndpointProfile(const QJsonObject& profile,
                             std::function<void(bool ok, const QString& error)> done) override
    {
        if (!e.api)
            return;
        QPointer<P2pEngine> self(&e);
        e.api->postEndpointProfileForEngine(
            profile, [self, done = std::move(done)](bool ok, const QJsonObject&, const QString& error) {
                if (!self || self->shuttingDown)
                    return;
                done(ok, error);
            });
    }
    void profileAnswered(bool accepted) override
    {
        e.profileAccepted = accepted;
        Q_EMIT e.localPresenceChanged(accepted);
    }
};

std::unique_ptr<NatProbeHost> P2pEngine::makeProbeHost()
{
    return std::make_unique<ProbeHost>(*this);
}

// ---------------------------------------------------------------------------------------
// Rebind after a network change

void P2pEngine::rebindAfterNetworkChange()
{
    if (repostToNetwork([this] { rebindAfterNetworkChange(); }))
        return;
    guarded("rebind", [this] { rebindOnNetworkThread(); });
}

void P2pEngine::rebindOnNetworkThread()
{
    if (shuttingDown || !heartbeatTimer.isActive())
        return;
    const qint64 now = nowMs();
    if (rebindDone && now - lastRebindMs < timing.rebindGapMs)
        return;
    lastRebindMs = now;
    rebindDone = true;

    disconnectPeer(QString());
    Q_EMIT status(QStringLiteral("网络地址已变化，正在重新连接"));
    if (udpSocket.state() != QAbstractSocket::UnconnectedState)
        udpSocket.close();
    bindUdp();
    natProbe->probeAgain();
}
