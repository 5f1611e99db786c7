#pragma once

// Two (or more) kestrune-testhost processes against one in-process fake server: REST and
// the signal poll on 127.0.0.1, a main and an assist UDP probe port, hole offers and the
// relay (fake::HoleRelay). Every address in play is loopback.

#include "fakeserver/FakeServer.h"
#include "fakeserver/HoleRelay.h"
#include "fakeserver/ProbePort.h"
#include "support/TestHost.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QTest>

#include <memory>
#include <vector>

class HostPair
{
public:
    fake::FakeServer server;
    std::unique_ptr<fake::HoleRelay> relay;
    std::vector<std::unique_ptr<TestHost>> hosts;

    // Short where the product waits long for nothing; punching and the key exchange keep
    // the product's pace unless a test says otherwise.
    static QJsonObject quickTiming()
    {
        return QJsonObject{{"pollTickMs", 50}, {"pollWaitMs", 5000}, {"probeSettleMs", 300}};
    }

    ~HostPair()
    {
        for (auto& h : hosts)
            h->kill();
    }

    bool setUp()
    {
        if (!server.listen())
            return false;
        if (!server.addProbePort() || !server.addProbePort())
            return false;
        relay = std::make_unique<fake::HoleRelay>(&server);
        return true;
    }

    static QString deviceIdOf(const QString& name)
    {
        return QStringLiteral("dev-%1-0000-4000-8000-000000000000").arg(name);
    }

    // Starts a host named `name` (device "dev-<name>-...", token "tok-<name>") and waits
    // until it is online and its endpoint profile has reached the server.
    TestHost* addHost(const QString& name, qint64 userId, const QJsonObject& timing = quickTiming(),
                      const QStringList& mute = {})
    {
        const QString dev = deviceIdOf(name);
        const QString token = QStringLiteral("tok-") + name;
        relay->addDevice(dev, token, userId);
        QJsonObject login = server.probeTargets();
        login.insert("token", token);
        login.insert("deviceId", dev);
        login.insert("userId", userId);

        auto host = std::make_unique<TestHost>(name);
        TestHost::Options o;
        o.serverBaseUrl = server.baseUrl();
        o.loginData = login;
        o.timing = timing;
        o.mute = mute;
        if (!host->start(o))
            return nullptr;
        // Offers are built from the profile, so the host must have reported it.
        if (!QTest::qWaitFor([&] { return server.state().endpointProfiles.contains(dev); }, 10000))
            return nullptr;
        hosts.push_back(std::move(host));
        return hosts.back().get();
    }

    static bool isReady(const QJsonObject& e, const QString& peer)
    {
        return e.value("event").toString() == "sessionStateChanged" && e.value("ready").toBool() &&
               e.value("peerDeviceId").toString() == peer;
    }

    // a connects to b; both report the keyed session. Indexes of the two events, or -1.
    static bool waitKeyed(TestHost* a, TestHost* b, int timeoutMs = 10000, int fromA = 0, int fromB = 0)
    {
        const QString da = a->deviceId();
        const QString db = b->deviceId();
        return a->waitFor([&](const QJsonObject& e) { return isReady(e, db); }, timeoutMs, fromA) >= 0 &&
               b->waitFor([&](const QJsonObject& e) { return isReady(e, da); }, timeoutMs, fromB) >= 0;
    }

    static bool connect(TestHost* a, TestHost* b, int timeoutMs = 10000)
    {
        const int ma = a->mark();
        const int mb = b->mark();
        a->send("connect", QJsonObject{{"deviceId", b->deviceId()}});
        return waitKeyed(a, b, timeoutMs, ma, mb);
    }

    static QString dump(const TestHost* h, int from = 0)
    {
        QStringList out;
        const auto& ev = h->events();
        for (int i = std::max(0, from); i < ev.size(); ++i) {
            const QJsonObject& e = ev.at(i);
            if (e.value("event").toString() == "status")
                out << QStringLiteral("%1 status: %2").arg(h->name(), e.value("text").toString());
            else
                out << QStringLiteral("%1 %2").arg(
                    h->name(), QString::fromUtf8(QJsonDocument(e).toJson(QJsonDocument::Compact)));
        }
        return out.join('\n');
    }
};
