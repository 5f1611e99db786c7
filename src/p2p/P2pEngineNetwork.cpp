// The UDP socket and LAN address, the datagram intake, sendRaw, the signal long poll with
// its server events, the NAT probe with the endpoint profile, and the rebind after a
// network change. All of it runs on "P2pNetwork".

#include "p2p/P2pEngine.h"

#include "api/ApiClient.h"
#include "api/JsonUtil.h"
#include "api/P2pThreading.h"
#include "p2p/EngineJson.h"
#include "platform/UdpBatchReceive.h"

#include <QHostInfo>
#include <QJsonDocument>
#include <QNetworkInterface>
#include <QNetworkProxy>
#include <QUuid>

#include <algorithm>
#include <cmath>
#include <limits>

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

bool sameAddress(const QHostAddress& a, const QHostAddress& b)
{
    return !a.isNull() && !b.isNull() && a.isEqual(b, QHostAddress::ConvertV4MappedToIPv4);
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
                onProbeAnswer(obj, from, port);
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

bool P2pEngine::isProbeServerAddress(const QHostAddress& from, quint16 port) const
{
    if (port != 0 && port == mainUdpPort && sameAddress(from, mainAddr))
        return true;
    for (const ProbeWatch& w : probeWatches) {
        if (port != 0 && port == w.targetPort && sameAddress(from, w.target))
            return true;
    }
    return false;
}

void P2pEngine::onProbeAnswer(const QJsonObject& obj, const QHostAddress& from, quint16 port)
{
    if (!isProbeServerAddress(from, port)) {
        ++counters.foreignServerReplies;
        statusThrottled(lastForeignReplyWarnMs,
                        QStringLiteral("PROBE_RESP from %1:%2 ignored: not a probe server")
                            .arg(from.toString())
                            .arg(port));
        return;
    }
    ++counters.probeAnswers;
    const QString nonce = obj.value(QLatin1String("nonce")).toString();
    if (nonce.isEmpty())
        return;
    ProbeWatch* watch = nullptr;
    for (ProbeWatch& w : probeWatches) {
        if (!w.nonce.isEmpty() && w.nonce == nonce && !w.answered) {
            watch = &w;
            break;
        }
    }
    if (!watch)
        return;
    watch->answered = true;
    watch->observedIp = obj.value(QLatin1String("observedIp")).toString();
    watch->observedPort = EngineJson::toInt(obj.value(QLatin1String("observedPort")), 0);
    Q_EMIT status(
        QStringLiteral("PROBE_RESP %1 %2:%3")
            .arg(watch->assist ? QStringLiteral("assist") : QStringLiteral("main"), watch->observedIp)
            .arg(watch->observedPort));
    const bool all = std::all_of(probeWatches.cbegin(), probeWatches.cend(),
                                 [](const ProbeWatch& w) { return w.answered; });
    if (!probeWatches.isEmpty() && all)
        settleProbe(probeGeneration);
}

void P2pEngine::onDeviceHeartbeatAck(const QJsonObject& obj, const QHostAddress& from, quint16 port)
{
    if (!isProbeServerAddress(from, port)) {
        ++counters.foreignServerReplies;
        statusThrottled(lastForeignReplyWarnMs,
                        QStringLiteral("DEVICE_HB_ACK from %1:%2 ignored: not a probe server")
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
        handleHoleOffer(data);
    } else if (event == QLatin1String("relay.start")) {
        ++counters.signalEvents[event];
        handleRelayStart(data);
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
// NAT probe and endpoint profile

void P2pEngine::probeAndReport(const QJsonObject& config)
{
    const int generation = ++probeGeneration;
    profileReported = false;
    probeWatches.clear();
    probeTargets.clear();
    probeLookupsPending = 0;
    wanIp.clear();
    wanPort = 0;

    if (config.contains(QLatin1String("assistNodes")))
        assistNodes = config.value(QLatin1String("assistNodes")).toArray();

    const QJsonObject mainUdp = config.value(QLatin1String("mainUdp")).toObject();
    QString host = mainUdp.value(QLatin1String("host")).toString();
    if (host.isEmpty())
        host = mainHost;
    const int configuredPort = EngineJson::toInt(mainUdp.value(QLatin1String("udpPort")), 0);
    // A port beyond 65535 would wrap to some other port; treat it as not given.
    const quint16 port =
        (configuredPort > 0 && configuredPort <= 65535) ? quint16(configuredPort) : mainUdpPort;
    mainHost = host;
    mainUdpPort = port;

    QList<ProbeTarget> targets;
    if (!host.isEmpty() && port != 0)
        targets.append({QStringLiteral("main"), host, int(port), false, QHostAddress(), false});
    for (const QJsonValue& v : std::as_const(assistNodes)) {
        const QJsonObject node = v.toObject();
        const QString h = node.value(QLatin1String("host")).toString();
        int p = 0;
        if (node.value(QLatin1String("udpPort")).isDouble())
            p = EngineJson::toInt(node.value(QLatin1String("udpPort")), 0);
        else if (node.value(QLatin1String("port")).isDouble())
            p = EngineJson::toInt(node.value(QLatin1String("port")), 0);
        if (h.isEmpty() || p <= 0 || p > 65535)
            continue;
        QString name = node.value(QLatin1String("name")).toString();
        if (name.isEmpty())
            name = QStringLiteral("assist");
        targets.append({name, h, p, true, QHostAddress(), false});
    }

    if (targets.size() < 2) {
        Q_EMIT status(QStringLiteral("主服务器或辅助服务器缺失，按中转上报"));
        QJsonObject profile;
        profile.insert(QLatin1String("holeStatus"), QStringLiteral("PORT_VARIABLE"));
        profile.insert(QLatin1String("lanIp"), lanIp);
        profile.insert(QLatin1String("lanPort"), int(lanPort));
        reportProfile(profile);
        return;
    }

    // Addresses given as text resolve at once; host names are looked up without blocking
    // the network thread (the getters from the GUI thread wait on it). The requests leave
    // only when every lookup has ended, in list order.
    probeTargets = targets;
    for (ProbeTarget& t : probeTargets) {
        QHostAddress literal;
        if (literal.setAddress(t.host)) {
            t.address = literal;
            t.done = true;
        } else {
            ++probeLookupsPending;
        }
    }
    if (probeLookupsPending == 0) {
        sendProbes(generation);
        return;
    }
    for (int i = 0; i < probeTargets.size(); ++i) {
        if (probeTargets.at(i).done)
            continue;
        QHostInfo::lookupHost(probeTargets.at(i).host, this, [this, generation, i](const QHostInfo& info) {
            QHostAddress chosen;
            const QList<QHostAddress> list = info.addresses();
            for (const QHostAddress& a : list) {
                if (a.protocol() == QAbstractSocket::IPv4Protocol) {
                    chosen = a;
                    break;
                }
            }
            if (chosen.isNull() && !list.isEmpty())
                chosen = list.first();
            onProbeLookup(generation, i, chosen);
        });
    }
}

void P2pEngine::onProbeLookup(int generation, int index, const QHostAddress& address)
{
    if (shuttingDown || generation != probeGeneration || index < 0 || index >= probeTargets.size())
        return;
    ProbeTarget& t = probeTargets[index];
    if (t.done)
        return;
    t.address = address;
    t.done = true;
    if (--probeLookupsPending == 0)
        guarded("probe", [&] { sendProbes(generation); });
}

void P2pEngine::sendProbes(int generation)
{
    if (generation != probeGeneration)
        return;
    const QList<ProbeTarget> targets = probeTargets;
    probeTargets.clear();

    for (const ProbeTarget& t : targets) {
        ProbeWatch w;
        w.name = t.name;
        w.assist = t.assist;
        if (t.address.isNull()) {
            Q_EMIT status(QStringLiteral("探测主机解析失败: ") + t.host);
        } else {
            if (!t.assist)
                mainAddr = t.address;
            w.nonce = QUuid::createUuid().toString(QUuid::WithoutBraces);
            w.target = t.address;
            w.targetPort = quint16(t.port);
        }
        probeWatches.append(w);
    }

    const QString deviceId = api ? api->deviceId() : QString();
    int sent = 0;
    for (int i = 0; i < targets.size(); ++i) {
        const ProbeTarget& t = targets.at(i);
        const ProbeWatch& w = probeWatches.at(i);
        if (t.address.isNull() || w.nonce.isEmpty())
            continue;
        QJsonObject req;
        req.insert(QLatin1String("v"), 1);
        req.insert(QLatin1String("type"), QStringLiteral("PROBE_REQ"));
        req.insert(QLatin1String("nonce"), w.nonce);
        req.insert(QLatin1String("deviceId"), deviceId);
        udpSocket.writeDatagram(JsonUtil::toBytes(req), t.address, quint16(t.port));
        Q_EMIT status(QStringLiteral("UDP 探测 %1 %2(%3):%4")
                          .arg(t.assist ? QStringLiteral("assist") : QStringLiteral("main"), t.host,
                               t.address.toString())
                          .arg(t.port));
        ++sent;
    }
    QTimer::singleShot(sent > 0 ? timing.probeSettleMs : 0, this, [this, generation] {
        if (!shuttingDown)
            guarded("settleProbe", [&] { settleProbe(generation); });
    });
}

P2pEngine::ProbeVerdict P2pEngine::classifyProbe(const QList<ProbeWatch>& watches, const QString& lanIp,
                                                 quint16 lanPort)
{
    int answered = 0;
    bool mainAnswered = false;
    bool assistAnswered = false;
    bool haveRef = false;
    QString refIp;
    int refPort = 0;
    bool sameIp = true;
    bool samePort = true;
    int minPort = 0;
    int maxPort = 0;
    for (const ProbeWatch& w : watches) {
        if (!w.answered)
            continue;
        ++answered;
        if (w.assist)
            assistAnswered = true;
        else
            mainAnswered = true;
        if (!haveRef) {
            if (!w.observedIp.isEmpty()) {
                haveRef = true;
                refIp = w.observedIp;
                refPort = w.observedPort;
                minPort = maxPort = refPort;
            }
            continue;
        }
        if (w.observedIp != refIp)
            sameIp = false;
        if (w.observedPort != refPort)
            samePort = false;
        minPort = std::min(minPort, w.observedPort);
        maxPort = std::max(maxPort, w.observedPort);
    }

    ProbeVerdict v;
    v.profile.insert(QLatin1String("lanIp"), lanIp);
    v.profile.insert(QLatin1String("lanPort"), int(lanPort));
    if (mainAnswered && assistAnswered && sameIp && samePort && haveRef) {
        v.profile.insert(QLatin1String("holeStatus"), QStringLiteral("PORT_FIXED"));
        v.profile.insert(QLatin1String("wanIp"), refIp);
        v.profile.insert(QLatin1String("wanPort"), refPort);
        v.statusLine =
            QStringLiteral("主服务器与辅助服务器地址端口一致 %1:%2，可打洞").arg(refIp).arg(refPort);
    } else if (answered >= 2 && !sameIp) {
        v.profile.insert(QLatin1String("holeStatus"), QStringLiteral("UNHOLEABLE"));
        v.statusLine = QStringLiteral("两端看到的公网地址不一致，改为服务器中转");
    } else {
        v.profile.insert(QLatin1String("holeStatus"), QStringLiteral("PORT_VARIABLE"));
        if (sameIp && haveRef) {
            v.profile.insert(QLatin1String("wanIp"), refIp);
            v.profile.insert(QLatin1String("wanPort"), refPort);
            if (maxPort != minPort) {
                v.profile.insert(QLatin1String("wanPortMin"), std::max(1, minPort - 20));
                v.profile.insert(QLatin1String("wanPortMax"), std::min(65535, maxPort + 20));
            }
        }
        v.statusLine = QStringLiteral("辅助探测未齐或端口变化，改为服务器中转");
    }
    return v;
}

void P2pEngine::settleProbe(int generation)
{
    if (generation != probeGeneration || profileReported)
        return;
    profileReported = true;
    const ProbeVerdict v = classifyProbe(probeWatches, lanIp, lanPort);
    Q_EMIT status(v.statusLine);
    reportProfile(v.profile);
}

void P2pEngine::reportProfile(const QJsonObject& profile)
{
    profileReported = true;
    holeStatus = profile.value(QLatin1String("holeStatus")).toString();
    if (profile.contains(QLatin1String("wanIp")))
        wanIp = profile.value(QLatin1String("wanIp")).toString();
    if (profile.contains(QLatin1String("wanPort")))
        wanPort = EngineJson::toInt(profile.value(QLatin1String("wanPort")), 0);
    if (!api)
        return;
    const int generation = probeGeneration;
    QPointer<P2pEngine> self(this);
    api->postEndpointProfileForEngine(
        profile, [self, generation](bool ok, const QJsonObject&, const QString& error) {
            if (!self || self->shuttingDown)
                return;
            P2pEngine* e = self.data();
            if (ok)
                Q_EMIT e->status(QStringLiteral("Profile reported (") + e->holeStatus + QLatin1Char(')'));
            else
                Q_EMIT e->status(QStringLiteral("Profile failed: ") + error);
            // The answer to an earlier run (before a rebind, or before going offline) no longer
            // says anything about this device's presence.
            if (generation != e->probeGeneration)
                return;
            e->profileAccepted = ok;
            Q_EMIT e->localPresenceChanged(ok);
        });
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

    QJsonObject mainUdp;
    mainUdp.insert(QLatin1String("host"), mainHost);
    mainUdp.insert(QLatin1String("udpPort"), int(mainUdpPort));
    QJsonObject config;
    config.insert(QLatin1String("mainUdp"), mainUdp);
    probeAndReport(config);
}
