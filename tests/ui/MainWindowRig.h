/*
 * Builds a client stack bottom up in setUp: server, optional relay, demo data, API client, engine,
 * then window, with raw pointers to earlier objects passed along. The user ID, device ID and token
 * set there go to both the API client and loginReply, so the two describe one session. logIn hands
 * that reply straight to the window, with no login dialog involved. The widget lookups need a
 * successful setUp and are no longer usable after tearDown.
 */
#pragma once

// A main window on a real engine against the stateful fake server: REST on 127.0.0.1, two
// UDP probe ports there, the advertised LAN address pinned to 127.0.0.1; with the server's
// hole and relay side when asked (DevicesRig builds on it). Header-only.

#include "StartupUiDriver.h"
#include "support/QuickEngine.h"

#include "api/ApiClient.h"
#include "fakeserver/DemoState.h"
#include "fakeserver/FakeServer.h"
#include "fakeserver/HoleRelay.h"
#include "p2p/P2pEngine.h"
#include "ui/main/MainWindow.h"

#include <QApplication>
#include <QListWidget>
#include <QSettings>
#include <QTest>

#include <memory>

class MainWindowRig
{
public:
    fake::FakeServer server;
    std::unique_ptr<fake::HoleRelay> relay; // with setUp(true)
    std::unique_ptr<fake::DemoState> demo;
    std::unique_ptr<ApiClient> api;
    std::unique_ptr<P2pEngine> engine;
    std::unique_ptr<MainWindow> window;
    qint64 userId = 0;
    QString deviceId = QStringLiteral("dev-main-0001");
    QString token;

    static constexpr const char* kUser = "demo";
    static constexpr const char* kPassword = "demo1234";

    ~MainWindowRig() { tearDown(); }

    void tearDown()
    {
        // The window goes first because it was given raw pointers to the engine and the API
        // client; the engine holds one to the API client, so that goes last. A repeated call, such
        // as the destructor's after an explicit one, finds null pointers and does nothing.
        window.reset();
        if (engine)
            engine->shutdownNetworkThread();
        engine.reset();
        api.reset();
    }

    bool setUp(bool withRelay = false)
    {
        // On failure nothing below is built, so window, engine and api stay null and the test must
        // not go on.
        if (!server.listen() || !server.addProbePort() || !server.addProbePort())
            return false;
        server.setPollWaitCapMs(300);
        if (withRelay)
            relay = std::make_unique<fake::HoleRelay>(&server);
        // The relay pointer is null here unless withRelay was set.
        demo = std::make_unique<fake::DemoState>(&server, relay.get());
        userId = demo->addUser(QLatin1String(kUser), QLatin1String(kPassword), QStringLiteral("演示用户"));
        token = demo->issueToken(userId, deviceId, QStringLiteral("书房台式机"));
        api = std::make_unique<ApiClient>();
        api->setBaseUrl(server.baseUrl());
        api->setDeviceId(deviceId);
        api->setToken(token);
        engine = std::make_unique<P2pEngine>(api.get());
        QuickEngine::apply(*engine);
        window = std::make_unique<MainWindow>(api.get(), engine.get());
        return true;
    }

    QJsonObject loginReply(const QString& withToken, const QString& device) const
    {
        QJsonObject o = server.probeTargets();
        o.insert(QStringLiteral("token"), withToken);
        o.insert(QStringLiteral("deviceId"), device);
        o.insert(QStringLiteral("userId"), userId);
        return o;
    }
    QJsonObject loginReply() const { return loginReply(token, deviceId); }

    // onLoggedIn runs a modal box until the engine is online; it returns by itself.
    void logIn() { window->onLoggedIn(loginReply()); }

    QListWidget* deviceList() const
    {
        for (QListWidget* l : window->findChildren<QListWidget*>()) {
            // Download lists are told apart by object name; the first list without that name is
            // taken as the device list.
            if (l->objectName() != QLatin1String("DownloadTaskList"))
                return l;
        }
        return nullptr;
    }

    QLabel* objectLabel(const char* name) const { return window->findChild<QLabel*>(QLatin1String(name)); }
    QLabel* statusLabel() const
    {
        return window->findChildren<QLabel*>(QStringLiteral("StatusBar")).value(0);
    }
};
