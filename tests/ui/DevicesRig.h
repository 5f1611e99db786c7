#pragma once

// The first client of the device tests: a real main window on its own engine, in this
// process, against the stateful fake server with the hole and relay side (REST on
// 127.0.0.1, two UDP probe ports, offers with loopback addresses only). Peers are other
// processes: a second real client (ChildClient.h) or headless test hosts. Header-only.

#include "StartupUiDriver.h"
#include "support/QuickEngine.h"

#include "api/ApiClient.h"
#include "fakeserver/DemoState.h"
#include "fakeserver/FakeServer.h"
#include "fakeserver/HoleRelay.h"
#include "p2p/P2pEngine.h"
#include "support/TestHost.h"
#include "ui/main/MainWindow.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QDir>
#include <QJsonArray>
#include <QLabel>
#include <QListWidget>
#include <QTest>
#include <QTreeWidget>

#include <memory>

// Answers every styled message box that opens while it lives and records what it said
// ("title|text"): "确定" when `accept`, else "取消" (or the only button).
class BoxAnswerer
{
public:
    QStringList seen;
    bool accept = true;

    BoxAnswerer()
        : watcher([this] {
              QDialog* d = StartupUi::modalDialog();
              if (!d || d->objectName() == QLatin1String("done"))
                  return false;
              QLabel* body = d->findChild<QLabel*>(QStringLiteral("DialogBody"));
              if (!body)
                  return false;
              seen.append(d->windowTitle() + QLatin1Char('|') + body->text());
              d->setObjectName(QStringLiteral("done"));
              QAbstractButton* yes = StartupUi::button(d, QStringLiteral("确定"));
              QAbstractButton* no = StartupUi::button(d, QStringLiteral("取消"));
              QAbstractButton* only = StartupUi::button(d, QStringLiteral("好的"));
              if (accept && yes)
                  yes->click();
              else if (no)
                  no->click();
              else if (only)
                  only->click();
              else
                  d->reject();
              return false;
          })
    {
    }

private:
    StartupUi::Watcher watcher;
};

class DevicesRig
{
public:
    fake::FakeServer server;
    std::unique_ptr<fake::HoleRelay> relay;
    std::unique_ptr<fake::DemoState> demo;
    std::unique_ptr<ApiClient> api;
    std::unique_ptr<P2pEngine> engine;
    std::unique_ptr<MainWindow> window;
    qint64 userId = 0;
    QString deviceId = QStringLiteral("dev-main-0001");
    QString token;

    static constexpr const char* kUser = "demo";
    static constexpr const char* kPassword = "demo1234";

    ~DevicesRig() { tearDown(); }

    void tearDown()
    {
        window.reset();
        if (engine)
            engine->shutdownNetworkThread();
        engine.reset();
        api.reset();
    }

    bool setUp()
    {
        if (!server.listen() || !server.addProbePort() || !server.addProbePort())
            return false;
        server.setPollWaitCapMs(300);
        relay = std::make_unique<fake::HoleRelay>(&server);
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

    static P2pEngine::Timing engineTiming() { return QuickEngine::timing(); }

    static QJsonObject hostTiming()
    {
        return QJsonObject{{QStringLiteral("pollTickMs"), 50},
                           {QStringLiteral("pollWaitMs"), 300},
                           {QStringLiteral("pollRetryMs"), 300},
                           {QStringLiteral("probeSettleMs"), 300}};
    }

    QJsonObject loginReply(const QString& token, const QString& device) const
    {
        QJsonObject o = server.probeTargets();
        o.insert(QStringLiteral("token"), token);
        o.insert(QStringLiteral("deviceId"), device);
        o.insert(QStringLiteral("userId"), userId);
        return o;
    }

    void logIn() { window->onLoggedIn(loginReply(token, deviceId)); }

    // A headless peer of the same account: signed in, online, sharing `shareDirs`.
    std::unique_ptr<TestHost> startHost(const QString& device, const QString& name,
                                        const QStringList& shareDirs)
    {
        auto host = std::make_unique<TestHost>(device);
        TestHost::Options o;
        o.serverBaseUrl = server.baseUrl();
        o.loginData = loginReply(demo->issueToken(userId, device, name), device);
        o.timing = hostTiming();
        o.mute = {QStringLiteral("status")};
        if (!host->start(o, 15000))
            return nullptr;
        QJsonArray shares;
        for (const QString& dir : shareDirs)
            shares.append(QJsonObject{{QStringLiteral("path"), dir},
                                      {QStringLiteral("type"), QStringLiteral("DIR")},
                                      {QStringLiteral("visibility"), QStringLiteral("FRIEND_ALLOW")}});
        if (!shareDirs.isEmpty() &&
            host->request(QStringLiteral("setShares"), {{QStringLiteral("shares"), shares}})
                    .value(QStringLiteral("ok"))
                    .toBool() != true)
            return nullptr;
        return host;
    }

    // --- widgets as the user sees them ---
    QListWidget* deviceList() const
    {
        for (QListWidget* l : window->findChildren<QListWidget*>()) {
            if (l->objectName() != QLatin1String("DownloadTaskList"))
                return l;
        }
        return nullptr;
    }
    QList<QListWidget*> downloadLists() const
    {
        return window->findChildren<QListWidget*>(QStringLiteral("DownloadTaskList"));
    }
    // 0: the own-devices page's tree, 1: the friends page's.
    QTreeWidget* shareTree(int page = 0) const
    {
        QList<QTreeWidget*> trees;
        for (QTreeWidget* t : window->findChildren<QTreeWidget*>()) {
            if (!t->isHeaderHidden())
                trees.append(t);
        }
        std::sort(trees.begin(), trees.end(),
                  [](QTreeWidget* a, QTreeWidget* b) { return a->columnWidth(0) > b->columnWidth(0); });
        return trees.value(page);
    }
    QLabel* objectLabel(const char* name) const { return window->findChild<QLabel*>(QLatin1String(name)); }
    // 0: the own share card's relay note, 1: the friend share tab's.
    QLabel* relayNote(int page = 0) const
    {
        return window->findChild<QTabWidget*>(QStringLiteral("MainTabs"))
            ->widget(page)
            ->findChild<QLabel*>(QStringLiteral("RelayNote"));
    }
    QLabel* badge() const { return objectLabel("StatusBadge"); }
    QString status() const
    {
        return window->findChildren<QLabel*>(QStringLiteral("StatusBar")).value(0)->text();
    }
    QString connectedCount() const
    {
        return window->findChildren<QLabel*>(QStringLiteral("StatusBar")).value(1)->text();
    }

    // The own-devices page's button with this text (the friends page has namesakes).
    QAbstractButton* pageButton(const QString& text, int page = 0) const
    {
        QWidget* pageWidget = window->findChild<QTabWidget*>(QStringLiteral("MainTabs"))->widget(page);
        return StartupUi::button(pageWidget, text);
    }
    void click(const QString& text, int page = 0) const
    {
        if (QAbstractButton* b = pageButton(text, page))
            b->click();
    }

    QListWidgetItem* deviceRow(const QString& id) const
    {
        QListWidget* l = deviceList();
        for (int i = 0; l && i < l->count(); ++i) {
            if (l->item(i)->data(DeviceRole::Id).toString() == id)
                return l->item(i);
        }
        return nullptr;
    }
    bool rowOnline(const QString& id) const
    {
        QListWidgetItem* r = deviceRow(id);
        return r && r->data(DeviceRole::Online).toBool();
    }
    void selectDevice(const QString& id) const
    {
        if (QListWidgetItem* r = deviceRow(id))
            deviceList()->setCurrentItem(r);
    }

    // Logs the window in, shows it and waits until it lists `rows` devices with the given
    // ones online.
    bool logInAndList(const QStringList& online, int rows)
    {
        logIn();
        window->show();
        if (!QTest::qWaitForWindowExposed(window.get()))
            return false;
        QDeadlineTimer deadline(15000);
        while (!deadline.hasExpired()) {
            bool all = deviceList()->count() == rows;
            for (const QString& id : online)
                all = all && rowOnline(id);
            if (all)
                return true;
            QTest::qWait(20);
        }
        return false;
    }

    // Connects to the device through the window and waits until its session is ready.
    bool connectTo(const QString& id)
    {
        selectDevice(id);
        click(QStringLiteral("连接"));
        QDeadlineTimer deadline(15000);
        while (!deadline.hasExpired() && !engine->sessionReadyTo(id))
            QTest::qWait(20);
        return engine->sessionReadyTo(id);
    }

    static QTreeWidgetItem* findItem(QTreeWidget* tree, const QString& relPath)
    {
        for (QTreeWidgetItemIterator it(tree); *it; ++it) {
            if ((*it)->text(3) == relPath)
                return *it;
        }
        return nullptr;
    }
};
