#pragma once

// The first client of the device tests: a real main window on its own engine, in this
// process, against the stateful fake server with the hole and relay side (REST on
// 127.0.0.1, two UDP probe ports, offers with loopback addresses only). Peers are other
// processes: a second real client (ChildClient.h) or headless test hosts. Header-only.

#include "MainWindowRig.h"
#include "StartupUiDriver.h"

#include "api/ApiClient.h"
#include "fakeserver/DemoState.h"
#include "fakeserver/FakeServer.h"
#include "fakeserver/HoleRelay.h"
#include "p2p/P2pEngine.h"
#include "support/TestHost.h"
#include "ui/main/MainWindow.h"
#include "ui/main/RowText.h"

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

// What a row of the device list or the friend tree shows, as its view paints it (the view's
// delegate cuts it to the row's width); empty for a view without such a delegate.
inline QString shownRowText(QAbstractItemView* view, const QModelIndex& index)
{
    auto* delegate = qobject_cast<RowTextDelegate*>(view->itemDelegate());
    if (!delegate)
        return {};
    QStyleOptionViewItem option;
    option.initFrom(view);
    option.widget = view;
    option.font = view->font();
    option.textElideMode = view->textElideMode();
    option.decorationSize = view->iconSize();
    option.rect = view->visualRect(index);
    return delegate->shownText(option, index);
}

class DevicesRig : public MainWindowRig
{
public:
    bool setUp() { return MainWindowRig::setUp(true); }

    static P2pEngine::Timing engineTiming() { return QuickEngine::timing(); }

    static QJsonObject hostTiming()
    {
        return QJsonObject{{QStringLiteral("pollTickMs"), 50},
                           {QStringLiteral("pollWaitMs"), 300},
                           {QStringLiteral("pollRetryMs"), 300},
                           {QStringLiteral("probeSettleMs"), 300}};
    }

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

    // --- widgets as the user sees them (and those of MainWindowRig) ---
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
