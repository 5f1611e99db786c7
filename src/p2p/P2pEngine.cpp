// Engine construction, its network thread, going online and offline, shutdown and final
// teardown, the value getters, the clock and the file worker's thread.

#include "p2p/P2pEngine.h"

#include "api/ApiClient.h"
#include "api/P2pThreading.h"
#include "p2p/ReliableChannel.h"
#include "p2p/SessionCrypto.h"
#include "transfer/FileTransferWorker.h"

#include <QCoreApplication>
#include <QNetworkProxy>
#include <QSet>
#include <QThread>

#include <chrono>

namespace {

// The store offered to a peer without a known user holds the shares open to friends. A
// visibility value other than the two known ones hides the share rather than exposing it.
QList<ShareItemConfig> sharesOpenToAnyPeer(const LocalPrefs& prefs)
{
    QList<ShareItemConfig> out;
    for (const ShareItemConfig& item : prefs.shares) {
        if (item.visibility.compare(QLatin1String("FRIEND_ALLOW"), Qt::CaseInsensitive) == 0)
            out.append(item);
    }
    return out;
}

qint64 monotonicMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

P2pEngine::PeerSession::PeerSession() = default;

P2pEngine::PeerSession::~PeerSession()
{
    delete reliableChannel.data();
}

P2pEngine::P2pEngine(ApiClient* apiClient, QObject* parent)
    : QObject(parent), api(apiClient),
      // A child: it moves to "P2pNetwork" and back with the engine.
      connectorHost(makeConnectorHost()), connector(new PeerConnector(*connectorHost, this))
{
    rxBuffer.resize(kReceiveBufferBytes);
    udpSocket.setObjectName(QStringLiteral("P2pEngine.udpSocket"));
    heartbeatTimer.setObjectName(QStringLiteral("P2pEngine.heartbeatTimer"));
    pollTimer.setObjectName(QStringLiteral("P2pEngine.pollTimer"));
    heartbeatTimer.setSingleShot(false);
    heartbeatTimer.setInterval(timing.heartbeatMs);
    pollTimer.setSingleShot(false);
    pollTimer.setInterval(timing.pollTickMs);

    prefs = LocalPrefs::load();
    shareStores.insert(0, LocalShareStore(sharesOpenToAnyPeer(prefs)));

    udpSocket.setProxy(QNetworkProxy::NoProxy);
    connectEngineTimers();

    // A child: it moves to "P2pNetwork" and back with the engine.
    filesHost = makeFilesHost();
    files = new FileExchange(*filesHost, this);
    // The key exchange and the envelope; a child for the same reason.
    envelopeHost = makeEnvelopeHost();
    envelope = new PeerEnvelope(*envelopeHost, this);
    probeHost = makeProbeHost();
    natProbe = new NatProbe(*probeHost, this);

    startFileWorkerOnMain();
    startNetworkThread();
}

P2pEngine::~P2pEngine()
{
    shuttingDown = true;
    if (!networkShutdownDone)
        shutdownNetworkThread();
    if (!teardownDone)
        finalizeTeardown();
    freeDoomedSessions();
    delete natProbe;
    natProbe = nullptr;
    delete files;
    files = nullptr;
    // After the sessions: their CLOSE goes out through it.
    delete envelope;
    envelope = nullptr;
    // The parts go before their hosts, which are members.
    delete connector;
    connector = nullptr;
}

void P2pEngine::startNetworkThread()
{
    if (networkThread)
        return;
    networkThread = new QThread;
    networkThread->setObjectName(QStringLiteral("P2pNetwork"));
    moveToThread(networkThread);
    udpSocket.moveToThread(networkThread);
    heartbeatTimer.moveToThread(networkThread);
    pollTimer.moveToThread(networkThread);
    if (api)
        api->attachToNetworkThread(networkThread);
    networkThread->start(QThread::InheritPriority);
}

void P2pEngine::connectEngineTimers()
{
    connect(&udpSocket, &QUdpSocket::readyRead, this, &P2pEngine::onUdpReady, Qt::UniqueConnection);
    connect(&heartbeatTimer, &QTimer::timeout, this, &P2pEngine::onHeartbeat, Qt::UniqueConnection);
    connect(&pollTimer, &QTimer::timeout, this, &P2pEngine::pollSignals, Qt::UniqueConnection);
}

void P2pEngine::disconnectEngineTimers()
{
    QObject::disconnect(&udpSocket, nullptr, this, nullptr);
    QObject::disconnect(&heartbeatTimer, nullptr, this, nullptr);
    QObject::disconnect(&pollTimer, nullptr, this, nullptr);
}

// ---------------------------------------------------------------------------------------
// Online and offline

void P2pEngine::startOnline(const QJsonObject& loginData)
{
    if (repostToNetwork([this, loginData] { startOnline(loginData); }))
        return;
    if (shuttingDown)
        return;
    if (heartbeatTimer.isActive()) {
        // Already online: a second run would restart the poll under an outstanding one.
        // The caller still waits for the answer.
        Q_EMIT status(QStringLiteral("startOnline ignored: already online"));
        Q_EMIT onlineStarted();
        return;
    }
    guarded("startOnline", [&] { startOnlineOnNetworkThread(loginData); });
    // Going online has no failure path of its own; the window waits for this.
    Q_EMIT onlineStarted();
}

void P2pEngine::startOnlineOnNetworkThread(const QJsonObject& loginData)
{
    startFileWorker();
    connectEngineTimers();
    bindUdp();
    startSignalPoll();
    natProbe->probeAndReport(loginData);
    heartbeatTimer.start(timing.heartbeatMs);
}

void P2pEngine::stopOnline()
{
    P2pThreading::call(this, [this] { guarded("stopOnline", [this] { stopOnlineOnNetworkThread(); }); });
    if (onGuiThread()) {
        stopFileWorker();
    } else if (QCoreApplication* app = QCoreApplication::instance()) {
        // Never wait for the GUI thread from here: it may be waiting for us.
        QPointer<P2pEngine> self(this);
        QMetaObject::invokeMethod(
            app,
            [self] {
                if (self)
                    self->stopFileWorker();
            },
            Qt::QueuedConnection);
    }
}

void P2pEngine::stopOnlineOnNetworkThread()
{
    profileAccepted = false;
    heartbeatTimer.stop();
    pollTimer.stop();
    pollInFlight = false;
    if (api)
        api->abortSignalPoll();

    disconnectPeer(QString());
    files->forgetChatFiles();

    heartbeatTimer.stop();
    pollTimer.stop();
    pollInFlight = false;
    disconnectEngineTimers();
    if (udpSocket.state() != QAbstractSocket::UnconnectedState)
        udpSocket.close();

    lanPort = 0;
    // A probe run still waiting for answers or lookups belongs to the session that just
    // ended: it must neither report a profile (with port 0) nor claim presence.
    natProbe->stop();

    if (!shuttingDown)
        Q_EMIT localPresenceChanged(false);
}

// ---------------------------------------------------------------------------------------
// Shutdown and teardown

void P2pEngine::shutdownNetworkThread()
{
    if (networkShutdownDone)
        return;
    shuttingDown = true;
    if (networkThread) {
        QThread* home = QThread::currentThread();
        auto bringBack = [this, home] {
            guarded("shutdown", [this] { stopOnlineOnNetworkThread(); });
            if (api)
                api->abortSignalPoll();
            if (udpSocket.state() != QAbstractSocket::UnconnectedState)
                udpSocket.close();
            udpSocket.moveToThread(home);
            heartbeatTimer.moveToThread(home);
            pollTimer.moveToThread(home);
            moveToThread(home);
            if (api)
                api->detachFromNetworkThread(home);
        };
        if (networkThread->isRunning())
            P2pThreading::call(this, bringBack);
        networkThread->quit();
        bool ended = networkThread->wait(8000);
        if (!ended) {
            Q_EMIT status(QStringLiteral("P2pNetwork did not stop within 8000 ms; terminating"));
            networkThread->terminate();
            ended = networkThread->wait(2000);
        }
        // A thread that survived terminate() cannot be deleted without aborting the
        // process; leave it rather than crash at quit.
        if (ended)
            delete networkThread;
        networkThread = nullptr;
    }
    finalizeTeardown();
    networkShutdownDone = true;
}

void P2pEngine::finalizeTeardown()
{
    if (teardownDone)
        return;
    teardownDone = true;
    shuttingDown = true;
    stopFileWorker();
    purgeRemainingSessions();
    heartbeatTimer.stop();
    pollTimer.stop();
    pollInFlight = false;
    disconnectEngineTimers();
    if (udpSocket.state() != QAbstractSocket::UnconnectedState)
        udpSocket.close();
    blockSignals(true);
    QObject::disconnect(this, nullptr, nullptr, nullptr);
    QCoreApplication::removePostedEvents(this);
    QCoreApplication::removePostedEvents(files);
    QCoreApplication::removePostedEvents(connector);
}

void P2pEngine::purgeRemainingSessions()
{
    files->removeAllUploads();

    // Both tables: a session known only by its session ID must not outlive the engine.
    const QList<PeerSession*> taken = sessions.takeAll();
    activePeerDeviceId.clear();
    connector->forgetPendingDevice();

    for (PeerSession* s : std::as_const(taken)) {
        // Nothing the channel reports on its reset may reach the windows now.
        if (s->reliableChannel)
            QObject::disconnect(s->reliableChannel, nullptr, this, nullptr);
        clearSessionJobs(s);
        sessions.forget(s);
        delete s;
    }
    freeDoomedSessions();
}

// ---------------------------------------------------------------------------------------
// Getters and seams

bool P2pEngine::presenceActive() const
{
    return P2pThreading::call(const_cast<P2pEngine*>(this), [this] { return heartbeatTimer.isActive(); });
}

QString P2pEngine::localHoleStatus() const
{
    return P2pThreading::call(const_cast<P2pEngine*>(this), [this] { return natProbe->holeStatus(); });
}

QString P2pEngine::localLanIp() const
{
    return P2pThreading::call(const_cast<P2pEngine*>(this), [this] { return lanIp; });
}

quint16 P2pEngine::localLanPort() const
{
    return P2pThreading::call(const_cast<P2pEngine*>(this), [this] { return lanPort; });
}

QString P2pEngine::downloadDir() const
{
    return P2pThreading::call(const_cast<P2pEngine*>(this), [this] { return prefs.downloadDir; });
}

void P2pEngine::setTiming(const Timing& t)
{
    P2pThreading::call(this, [this, t] {
        timing = t;
        pollTimer.setInterval(timing.pollTickMs);
        heartbeatTimer.setInterval(timing.heartbeatMs);
    });
}

void P2pEngine::setClock(std::function<qint64()> c)
{
    P2pThreading::call(this, [this, c] { clock = c; });
}

void P2pEngine::setLanAddressOverride(const QString& ip)
{
    P2pThreading::call(this, [this, ip] { lanOverride = ip; });
}

P2pEngine::IntakeCounters P2pEngine::intakeCounters() const
{
    return P2pThreading::call(const_cast<P2pEngine*>(this), [this] { return counters; });
}

qint64 P2pEngine::nowMs() const
{
    return clock ? clock() : monotonicMs();
}

bool P2pEngine::onGuiThread() const
{
    const QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

// ---------------------------------------------------------------------------------------
// The file worker's thread. Created and stopped on the GUI thread only.

void P2pEngine::startFileWorker()
{
    if (onGuiThread()) {
        startFileWorkerOnMain();
        return;
    }
    QThread* t = fileThread.load();
    if (t && t->isRunning())
        return;
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return;
    QPointer<P2pEngine> self(this);
    QMetaObject::invokeMethod(
        app,
        [self] {
            if (self && !self->shuttingDown)
                self->startFileWorkerOnMain();
        },
        Qt::QueuedConnection);
}

void P2pEngine::startFileWorkerOnMain()
{
    QThread* t = fileThread.load();
    FileTransferWorker* w = fileWorker.load();
    if (t && t->isRunning() && w) {
        wireFileWorkerConnections();
        return;
    }
    if (t || w)
        stopFileWorker();
    t = new QThread;
    t->setObjectName(QStringLiteral("P2pFile"));
    w = new FileTransferWorker;
    w->moveToThread(t);
    fileThread.store(t);
    fileWorker.store(w);
    wireFileWorkerConnections();
    t->start(QThread::InheritPriority);
}

void P2pEngine::stopFileWorker()
{
    QThread* t = fileThread.load();
    FileTransferWorker* w = fileWorker.load();
    if (!t && !w)
        return;
    if (!onGuiThread()) {
        if (QCoreApplication* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(
                app, [this] { stopFileWorker(); }, Qt::BlockingQueuedConnection);
        return;
    }
    fileThread.store(nullptr);
    fileWorker.store(nullptr);
    if (w) {
        QObject::disconnect(w, nullptr, this, nullptr);
        QObject::disconnect(w, nullptr, files, nullptr);
        QObject::disconnect(this, nullptr, w, nullptr);
    }
    if (!t) {
        delete w;
        return;
    }
    if (!t->isRunning()) {
        delete w;
        delete t;
        return;
    }
    // deleteLater is safe from this thread; the thread's end runs the deferred delete at
    // the latest, so the worker cannot be left behind by the quit below.
    if (w)
        w->deleteLater();
    t->quit();
    bool ended = t->wait(8000);
    if (!ended) {
        t->terminate();
        ended = t->wait(2000);
    }
    if (ended)
        delete t;
}
