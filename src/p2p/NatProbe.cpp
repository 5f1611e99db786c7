// The NAT probe run (targets, host lookups, PROBE_REQ, answers, the settle timer), the
// classification of its answers and the endpoint-profile report. All of it runs on
// "P2pNetwork".

#include "p2p/NatProbe.h"

#include "api/Guarded.h"
#include "api/JsonUtil.h"
#include "p2p/EngineJson.h"

#include <QHostInfo>
#include <QPointer>
#include <QTimer>
#include <QUuid>

#include <algorithm>
#include <exception>
#include <utility>

NatProbe::NatProbe(NatProbeHost& probeHost, QObject* parent) : QObject(parent), host(probeHost) {}

// Used for work that starts from a lookup result or a timer, where no caller is left to handle an
// error; the text runGuarded produces becomes a status line.
template <typename Fn> void NatProbe::guarded(const char* where, Fn&& fn)
{
    runGuarded(where, std::forward<Fn>(fn), [this](const QString& text) { host.probeStatus(text); });
}

// Accepts the main server or any target of the current list of watches. A target whose lookup
// failed has a null address in its watch, and sameEndpoint never matches that.
bool NatProbe::isProbeServerAddress(const QHostAddress& from, quint16 port) const
{
    if (EngineJson::sameEndpoint(mainAddr, mainUdpPort, from, port))
        return true;
    for (const ProbeWatch& w : probeWatches) {
        if (EngineJson::sameEndpoint(w.target, w.targetPort, from, port))
            return true;
    }
    return false;
}

// Checks the sender, then pairs the answer with its request by nonce and stores the public address
// the server saw. The last outstanding answer settles the run without waiting for the timer.
void NatProbe::onProbeAnswer(const QJsonObject& obj, const QHostAddress& from, quint16 port)
{
    if (!isProbeServerAddress(from, port)) {
        host.foreignServerReply(QStringLiteral("PROBE_RESP from %1:%2 ignored: not a probe server")
                                    .arg(from.toString())
                                    .arg(port));
        return;
    }
    // Counted as soon as the sender is known, so a repeated answer or one with an unknown nonce
    // counts too.
    host.countProbeAnswer();
    const QString nonce = obj.value(QLatin1String("nonce")).toString();
    if (nonce.isEmpty())
        return;
    ProbeWatch* watch = nullptr;
    for (ProbeWatch& w : probeWatches) {
        // Only the first answer to a nonce is taken; a duplicated datagram finds the watch already
        // answered and changes nothing. Watches of unresolved hosts have no nonce and are passed
        // over.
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
    host.probeStatus(
        QStringLiteral("PROBE_RESP %1 %2:%3")
            .arg(watch->assist ? QStringLiteral("assist") : QStringLiteral("main"), watch->observedIp)
            .arg(watch->observedPort));
    // A watch whose host did not resolve can never be answered, so a run containing one is settled
    // by the timer instead.
    const bool all = std::all_of(probeWatches.cbegin(), probeWatches.cend(),
                                 [](const ProbeWatch& w) { return w.answered; });
    if (!probeWatches.isEmpty() && all)
        settleProbe(probeGeneration);
}

void NatProbe::probeAndReport(const QJsonObject& config)
{
    // Raising the generation first makes lookups and timers of an earlier run recognise themselves
    // as stale, so the state below can be reset without cancelling them.
    const int generation = ++probeGeneration;
    profileReported = false;
    probeWatches.clear();
    probeTargets.clear();
    probeLookupsPending = 0;
    ownWanIp.clear();
    ownWanPort = 0;

    // Without this key the list from an earlier configuration stays in force, which probeAgain
    // relies on. A key with an empty array does clear it.
    if (config.contains(QLatin1String("assistNodes")))
        assistNodes = config.value(QLatin1String("assistNodes")).toArray();

    const QJsonObject mainUdp = config.value(QLatin1String("mainUdp")).toObject();
    QString mainHostName = mainUdp.value(QLatin1String("host")).toString();
    if (mainHostName.isEmpty())
        mainHostName = mainHost;
    // A missing or non-numeric port gives 0 and falls back to the remembered one. For example,
    // 70000 cut to 16 bits would be 4464, so it falls back as well.
    const int configuredPort = EngineJson::toInt(mainUdp.value(QLatin1String("udpPort")), 0);
    // A port beyond 65535 would wrap to some other port; treat it as not given.
    const quint16 port =
        (configuredPort > 0 && configuredPort <= 65535) ? quint16(configuredPort) : mainUdpPort;
    // Remembered as the fallback for the next configuration and as the input of probeAgain.
    mainHost = mainHostName;
    mainUdpPort = port;

    QList<ProbeTarget> targets;
    if (!mainHostName.isEmpty() && port != 0)
        targets.append({QStringLiteral("main"), mainHostName, int(port), false, QHostAddress(), false});
    for (const QJsonValue& v : std::as_const(assistNodes)) {
        const QJsonObject node = v.toObject();
        const QString h = node.value(QLatin1String("host")).toString();
        int p = 0;
        // A numeric udpPort wins over port even when it is out of range: udpPort 0 with port 5000
        // gives p = 0, and the node is skipped.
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

    // The verdict compares what different servers see, so one target proves nothing. The run then
    // ends at once with PORT_VARIABLE, and no datagram is sent.
    if (targets.size() < 2) {
        host.probeStatus(QStringLiteral("主服务器或辅助服务器缺失，按中转上报"));
        QJsonObject profile;
        profile.insert(QLatin1String("holeStatus"), QStringLiteral("PORT_VARIABLE"));
        profile.insert(QLatin1String("lanIp"), host.probeLanIp());
        profile.insert(QLatin1String("lanPort"), int(host.probeLanPort()));
        reportProfile(profile);
        return;
    }

    // Addresses given as text resolve at once; host names are looked up without blocking
    // the network thread (the engine's getters from the GUI thread wait on it). The
    // requests leave only when every lookup has ended, in list order.
    probeTargets = targets;
    for (ProbeTarget& t : probeTargets) {
        QHostAddress literal;
        if (literal.setAddress(t.host)) {
            t.address = literal;
            t.done = true;
        } else {
            // All pending lookups are counted before the first one is started, so the count cannot
            // reach zero while some are still to be launched.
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
        // The index stays valid because probeTargets is not changed until this run sends or is
        // replaced, and the generation check covers the latter. Passing this as context drops the
        // result if the object is gone.
        QHostInfo::lookupHost(probeTargets.at(i).host, this, [this, generation, i](const QHostInfo& info) {
            QHostAddress chosen;
            const QList<QHostAddress> list = info.addresses();
            for (const QHostAddress& a : list) {
                // The first IPv4 address is preferred, then the first address of another kind. A
                // failed lookup passes on a null address, which still counts as finished.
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

// Repeats the probe with the remembered main server. The configuration built here has no
// assistNodes, so the stored list is used again.
void NatProbe::probeAgain()
{
    QJsonObject mainUdp;
    mainUdp.insert(QLatin1String("host"), mainHost);
    mainUdp.insert(QLatin1String("udpPort"), int(mainUdpPort));
    QJsonObject config;
    config.insert(QLatin1String("mainUdp"), mainUdp);
    probeAndReport(config);
}

// Forgets the main server and the last result but keeps assistNodes, which the next configuration
// may leave out.
void NatProbe::stop()
{
    ownHoleStatus.clear();
    ownWanIp.clear();
    mainHost.clear();
    ownWanPort = 0;
    mainAddr = QHostAddress();
    profileReported = false;
    mainUdpPort = 0;
    // A run still waiting for answers or lookups belongs to the session that just ended: it
    // must neither report a profile (with port 0) nor claim presence.
    ++probeGeneration;
    probeTargets.clear();
}

void NatProbe::onProbeLookup(int generation, int index, const QHostAddress& address)
{
    if (host.probeStopping() || generation != probeGeneration || index < 0 || index >= probeTargets.size())
        return;
    ProbeTarget& t = probeTargets[index];
    // A second result for the same target must not lower the counter again, or the requests would
    // leave before the other lookups have ended.
    if (t.done)
        return;
    t.address = address;
    t.done = true;
    if (--probeLookupsPending == 0)
        guarded("probe", [&] { sendProbes(generation); });
}

void NatProbe::sendProbes(int generation)
{
    if (generation != probeGeneration)
        return;
    // Works on a copy and empties the member, so a late lookup result finds its index out of range
    // and is ignored.
    const QList<ProbeTarget> targets = probeTargets;
    probeTargets.clear();

    // Every watch is stored before the first datagram goes out, so an answer always has something
    // to match. Unresolved targets get a watch as well, which keeps both lists in step for the
    // second loop.
    for (const ProbeTarget& t : targets) {
        ProbeWatch w;
        w.name = t.name;
        w.assist = t.assist;
        if (t.address.isNull()) {
            host.probeStatus(QStringLiteral("探测主机解析失败: ") + t.host);
        } else {
            // Recorded so that isProbeServerAddress recognises the main server by address as well
            // as through its watch.
            if (!t.assist)
                mainAddr = t.address;
            w.nonce = QUuid::createUuid().toString(QUuid::WithoutBraces);
            w.target = t.address;
            w.targetPort = quint16(t.port);
        }
        probeWatches.append(w);
    }

    const QString deviceId = host.probeDeviceId();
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
        host.writeProbeDatagram(JsonUtil::toBytes(req), t.address, quint16(t.port));
        host.probeStatus(QStringLiteral("UDP 探测 %1 %2(%3):%4")
                             .arg(t.assist ? QStringLiteral("assist") : QStringLiteral("main"), t.host,
                                  t.address.toString())
                             .arg(t.port));
        ++sent;
    }
    // With nothing sent there is nothing to wait for, so the run settles on the next pass of the
    // event loop. Otherwise the timer limits the wait, and does nothing if the answers have
    // already settled the run.
    QTimer::singleShot(sent > 0 ? host.probeSettleMs() : 0, this, [this, generation] {
        if (!host.probeStopping())
            guarded("settleProbe", [&] { settleProbe(generation); });
    });
}

// Works from its arguments alone. Equal address and port from the main and an assist server give
// PORT_FIXED, differing addresses give UNHOLEABLE, and everything else, including no answers,
// gives PORT_VARIABLE.
NatProbe::ProbeVerdict NatProbe::classifyProbe(const QList<ProbeWatch>& watches, const QString& lanIp,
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
        // The first answer that carries an address becomes the reference for the later ones.
        // Earlier answers without an address count as answered but are not compared.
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
    // haveRef is needed because answers that all lack an address leave sameIp and samePort at
    // true. Two agreeing assist servers are not enough without the main one.
    if (mainAnswered && assistAnswered && sameIp && samePort && haveRef) {
        v.profile.insert(QLatin1String("holeStatus"), QStringLiteral("PORT_FIXED"));
        v.profile.insert(QLatin1String("wanIp"), refIp);
        v.profile.insert(QLatin1String("wanPort"), refPort);
        v.statusLine =
            QStringLiteral("主服务器与辅助服务器地址端口一致 %1:%2，可打洞").arg(refIp).arg(refPort);
    } else if (answered >= 2 && !sameIp) {
        // No public address is reported here, since the servers saw different ones and neither can
        // stand for the device.
        v.profile.insert(QLatin1String("holeStatus"), QStringLiteral("UNHOLEABLE"));
        v.statusLine = QStringLiteral("两端看到的公网地址不一致，改为服务器中转");
    } else {
        v.profile.insert(QLatin1String("holeStatus"), QStringLiteral("PORT_VARIABLE"));
        if (sameIp && haveRef) {
            v.profile.insert(QLatin1String("wanIp"), refIp);
            v.profile.insert(QLatin1String("wanPort"), refPort);
            if (maxPort != minPort) {
                // The observed range is widened by 20 on each side and kept within valid ports:
                // 40000 and 40012 give 39980 to 40032, while a lowest port of 10 gives 1. A single
                // answer has no spread and adds no range.
                v.profile.insert(QLatin1String("wanPortMin"), std::max(1, minPort - 20));
                v.profile.insert(QLatin1String("wanPortMax"), std::min(65535, maxPort + 20));
            }
        }
        v.statusLine = QStringLiteral("辅助探测未齐或端口变化，改为服务器中转");
    }
    return v;
}

// Reached both from the last answer and from the timer. Whichever comes first sets
// profileReported, so a run reports one profile; a timer from an older run fails the generation
// check.
void NatProbe::settleProbe(int generation)
{
    if (generation != probeGeneration || profileReported)
        return;
    profileReported = true;
    const ProbeVerdict v = classifyProbe(probeWatches, host.probeLanIp(), host.probeLanPort());
    host.probeStatus(v.statusLine);
    reportProfile(v.profile);
}

void NatProbe::reportProfile(const QJsonObject& profile)
{
    // Set here as well because the path with too few targets comes straight here without passing
    // through settleProbe.
    profileReported = true;
    ownHoleStatus = profile.value(QLatin1String("holeStatus")).toString();
    // Both values were cleared when the run began, so a profile without a public address leaves
    // them empty and 0 rather than showing an older result.
    if (profile.contains(QLatin1String("wanIp")))
        ownWanIp = profile.value(QLatin1String("wanIp")).toString();
    if (profile.contains(QLatin1String("wanPort")))
        ownWanPort = EngineJson::toInt(profile.value(QLatin1String("wanPort")), 0);
    const int generation = probeGeneration;
    // The reply may arrive after this object is destroyed, so the callback holds a guarded pointer
    // and checks it before touching any member.
    QPointer<NatProbe> self(this);
    host.postEndpointProfile(profile, [self, generation](bool ok, const QString& error) {
        if (!self)
            return;
        NatProbe* p = self.data();
        if (ok)
            p->host.probeStatus(QStringLiteral("Profile reported (") + p->ownHoleStatus + QLatin1Char(')'));
        else
            p->host.probeStatus(QStringLiteral("Profile failed: ") + error);
        // The answer to an earlier run (before a rebind, or before going offline) no longer
        // says anything about this device's presence.
        if (generation != p->probeGeneration)
            return;
        // Only the reply to the current run gets this far; an older one has merely left its status
        // line.
        p->host.profileAnswered(ok);
    });
}
