#pragma once

// One engine wired to the fake server over loopback: REST on 127.0.0.1, a main and an
// assist UDP probe port on 127.0.0.1, the advertised LAN address pinned to 127.0.0.1 so
// that nothing is ever sent to this machine's real interfaces.

#include "EngineEventLog.h"
#include "EngineTestAccess.h"

#include "api/ApiClient.h"
#include "fakeserver/FakeServer.h"
#include "fakeserver/ProbePort.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QTest>
#include <QThread>

#include <memory>

class EngineRig
{
public:
    static constexpr const char* kDevice = "dev-self-0001";
    static constexpr const char* kToken = "tok-self";

    fake::FakeServer server;
    ApiClient api;
    fake::ProbePort* mainPort = nullptr; // owned by the server
    fake::ProbePort* assistPort = nullptr;
    std::unique_ptr<EngineTestAccess> engine;
    std::unique_ptr<EngineEventLog> log;

    ~EngineRig()
    {
        log.reset();
        engine.reset();
    }

    // Short intervals where the product's are long; the rest as shipped.
    static P2pEngine::Timing quickTiming()
    {
        P2pEngine::Timing t;
        t.pollTickMs = 50;
        t.pollWaitMs = 200;
        t.pollRetryMs = 300;
        t.probeSettleMs = 300;
        return t;
    }

    bool setUp(const P2pEngine::Timing& timing = quickTiming())
    {
        if (!server.listen())
            return false;
        mainPort = server.addProbePort();
        assistPort = server.addProbePort();
        if (!mainPort || !assistPort)
            return false;
        server.setTokenDevice(QString::fromLatin1(kToken), QString::fromLatin1(kDevice));
        api.setBaseUrl(server.baseUrl());
        api.setDeviceId(QString::fromLatin1(kDevice));
        api.setToken(QString::fromLatin1(kToken));
        engine = std::make_unique<EngineTestAccess>(&api);
        log = std::make_unique<EngineEventLog>(engine.get());
        engine->setLanAddressOverride(QStringLiteral("127.0.0.1"));
        engine->setTiming(timing);
        return true;
    }

    QJsonObject loginReply() const
    {
        QJsonObject reply = server.probeTargets();
        reply.insert("token", QString::fromLatin1(kToken));
        reply.insert("deviceId", QString::fromLatin1(kDevice));
        reply.insert("userId", 1);
        return reply;
    }

    // Starts the engine online and waits for onlineStarted.
    bool goOnline(const QJsonObject& reply)
    {
        const int before = log->count(QStringLiteral("online"));
        engine->startOnline(reply);
        return QTest::qWaitFor([&] { return log->count(QStringLiteral("online")) > before; }, 5000);
    }
    bool goOnline() { return goOnline(loginReply()); }

    // Waits until the n-th endpoint profile has been reported and its answer handled.
    bool waitForProfiles(int n)
    {
        return QTest::qWaitFor(
            [&] {
                return server.requestsTo(QStringLiteral("/api/devices/endpoint-profile")).size() >= n &&
                       log->matching(QStringLiteral("presence:")).size() >= n;
            },
            5000);
    }
    QJsonObject lastProfile() const
    {
        const auto reqs = server.requestsTo(QStringLiteral("/api/devices/endpoint-profile"));
        return reqs.isEmpty() ? QJsonObject() : reqs.last().jsonBody();
    }

    bool fileThreadRunning() const
    {
        QThread* t = engine->fileThreadForTest();
        return t && t->isRunning();
    }

    // The names of this process's threads, as the kernel knows them.
    static QStringList threadNames()
    {
        QStringList names;
        const QStringList tasks =
            QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QString& t : tasks) {
            QFile f(QStringLiteral("/proc/self/task/%1/comm").arg(t));
            if (f.open(QIODevice::ReadOnly))
                names << QString::fromUtf8(f.readAll()).trimmed();
        }
        return names;
    }
};
