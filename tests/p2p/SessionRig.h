/*
 * Opens engine sessions step by step, with the test itself playing the remote end. setUp() must
 * come first: it brings the engine online and gives the peer the engine's UDP port. handshake()
 * then builds a keyed direct session, while relayStarted() stops once the engine has forwarded its
 * key. Direct messages travel through the peer's socket; relayed ones enter by relayed() and leave
 * as entries in forwards. Engine signals are logged by queued calls on the test thread, so waits
 * have to run its event loop, while calls into the engine's internals go through onNet().
 */
#pragma once

// One engine online against the fake server (REST, signal poll and two probe ports, all on
// 127.0.0.1), and a hand-driven peer: a UDP socket with its own session crypto that
// punches, exchanges keys and sends whatever envelope a test needs, including the ones a
// well-behaved peer never sends. Relay forwards the engine makes are recorded instead of
// delivered; relayed messages reach it through relayed().

#include "EngineEventLog.h"
#include "EngineTestAccess.h"

#include "api/ApiClient.h"
#include "api/JsonUtil.h"
#include "fakeserver/FakeServer.h"
#include "fakeserver/ProbePort.h"
#include "p2p/ReliableChannel.h"
#include "p2p/SessionCrypto.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkDatagram>
#include <QTest>
#include <QUdpSocket>

#include <memory>

// The using lines make further inherited members public, and the small wrappers reach calls that
// sit in the engine's parts. All of it falls under the base class's rule about the engine's
// thread, which is why the rig wraps its calls in onNet().
class SessionAccess : public EngineTestAccess
{
public:
    using EngineTestAccess::EngineTestAccess;

    using P2pEngine::dispatchAppMessage;
    using P2pEngine::fitListingToDatagram;
    using P2pEngine::friendTagIndex;
    using P2pEngine::handlePeerJson;
    using P2pEngine::onHeartbeat;
    using P2pEngine::shareVisibleToPeer;
    using P2pEngine::timing;

    // The parts' calls the tests drive.
    bool acceptNumbered(PeerSession* s, const QJsonObject& msg) { return envelope->acceptNumbered(s, msg); }
    bool sendEncrypted(PeerSession* s, const QString& type, const QJsonObject& payload, const QString& cid)
    {
        return envelope->sendEncrypted(s, type, payload, cid);
    }
    void handleHoleOffer(const QJsonObject& offer) { connector->handleHoleOffer(offer); }
    void handleRelayStart(const QJsonObject& data) { connector->handleRelayStart(data); }
};

// The engine's chat and share signals, recorded on the test's thread.
class TalkLog
{
public:
    explicit TalkLog(P2pEngine* engine)
    {
        QObject::connect(engine, &P2pEngine::chatMessage, &ctx, [this](const QJsonObject& m) { chats << m; });
        QObject::connect(engine, &P2pEngine::chatSettled, &ctx,
                         [this](const QString& cid, bool ok) { settled << qMakePair(cid, ok); });
        QObject::connect(engine, &P2pEngine::downloadFailed, &ctx,
                         [this](const QString& relPath, const QString& error) {
                             // Joined into one line for easy comparison, for example
                             // "share0/a.txt: not found".
                             failedDownloads << relPath + ": " + error;
                         });
        QObject::connect(engine, &P2pEngine::shareListReady, &ctx,
                         [this](const QString& path, const QJsonArray& entries, const QString& error) {
                             listings << QJsonObject{{"path", path}, {"entries", entries}, {"error", error}};
                         });
    }
    QList<QJsonObject> chats;
    QList<QPair<QString, bool>> settled;
    QList<QJsonObject> listings;
    QStringList failedDownloads;

private:
    // Being declared last, it is destroyed first, which cuts the connections before the lists
    // their lambdas write to are gone. It also makes the signals arrive on the thread that built
    // the log.
    QObject ctx;
};

// The received list only grows, so an index or a size taken earlier stays valid as a starting
// point for waitFor(). Set sid before building messages or deriving the key, since both use it.
class PeerSim
{
public:
    QString deviceId = QStringLiteral("dev-peer-0000-4000-8000-000000000000");
    QString sid;
    QUdpSocket sock;
    std::unique_ptr<SessionCrypto> crypto = std::make_unique<SessionCrypto>();
    QList<QJsonObject> received;
    QList<int> sizes; // datagram sizes, beside received
    QHostAddress engineAddr{QStringLiteral("127.0.0.1")};
    // Stays 0 until the rig's setUp() has the engine online, so nothing can be sent to the engine
    // before that.
    quint16 enginePort = 0;

    // Port 0 lets the system choose a free port; offer() later passes the chosen one to the
    // engine.
    bool bind() { return sock.bind(QHostAddress(QStringLiteral("127.0.0.1")), 0); }
    quint16 port() const { return sock.localPort(); }

    void pump()
    {
        // Reads until the socket is empty. Each datagram adds one entry to both lists, even if it
        // does not parse, which keeps their indexes in step.
        while (sock.hasPendingDatagrams()) {
            const QNetworkDatagram d = sock.receiveDatagram();
            received << JsonUtil::parseObject(d.data());
            sizes << int(d.data().size());
        }
    }

    // The first datagram at index >= from of the type (and matching pred); its index or -1.
    int waitFor(const QString& type, int from = 0, int timeoutMs = 3000,
                const std::function<bool(const QJsonObject&)>& pred = {})
    {
        // Set by the lambda, so the result of qWaitFor can be dropped: on a timeout it is still
        // -1. Each round scans again from the start index, so a message that is already in the
        // list matches at once.
        int found = -1;
        (void)QTest::qWaitFor(
            [&] {
                pump();
                for (int i = from; i < received.size(); ++i) {
                    if (received.at(i).value("type").toString() == type && (!pred || pred(received.at(i)))) {
                        found = i;
                        return true;
                    }
                }
                return false;
            },
            timeoutMs);
        return found;
    }
    int count(const QString& type)
    {
        // Takes in datagrams still waiting in the socket, so the count is current without a wait.
        pump();
        int n = 0;
        for (const QJsonObject& m : received)
            n += m.value("type").toString() == type;
        return n;
    }

    bool send(const QJsonObject& obj, QUdpSocket* from = nullptr)
    {
        const QByteArray bytes = JsonUtil::toBytes(obj);
        // Passing another socket makes the same message come from a different source port. True
        // means the whole datagram was handed to the system, not that the engine received it.
        return (from ? from : &sock)->writeDatagram(bytes, engineAddr, enginePort) == bytes.size();
    }

    QJsonObject plain(const QString& type, const QJsonObject& extra = {}) const
    {
        // The common fields go in after the extras and replace any of the same name. To send a
        // wrong sessionId or deviceId, change the returned object instead.
        QJsonObject m = extra;
        m.insert("v", 1);
        m.insert("type", type);
        m.insert("sessionId", sid);
        m.insert("deviceId", deviceId);
        return m;
    }
    QString seal(const QString& text) const { return crypto->encryptUtf8(text); }
    QJsonObject envelope(const QString& type, const QString& content, const QJsonObject& extra = {}) const
    {
        // Builds on plain(), then sets enc and payload last, so extras cannot replace those two
        // either. The other fields stay readable beside the sealed content.
        QJsonObject m = plain(type, extra);
        m.insert("enc", true);
        m.insert("payload", seal(content));
        return m;
    }
    QJsonObject envelope(const QString& type, const QJsonObject& payload, const QJsonObject& extra = {}) const
    {
        return envelope(type, QString::fromUtf8(JsonUtil::toBytes(payload)), extra);
    }
    QString keyText() const
    {
        // The key description travels as JSON text inside the payload string, not as a nested
        // object. deriveFrom() unpacks the engine's key from the same shape.
        return QString::fromUtf8(JsonUtil::toBytes(QJsonObject{
            {"alg", "EC"},
            {"curve", "secp256r1"},
            {"pub", QString::fromLatin1(SessionCrypto::encodePublicKeyDer(crypto->publicKeyX509()))}}));
    }
    QJsonObject keyExchange() const { return plain("KEY_EXCHANGE", QJsonObject{{"payload", keyText()}}); }
    // Derives from the engine's KEY_EXCHANGE (the datagram or relay forward body).
    bool deriveFrom(const QJsonObject& kx)
    {
        // Two layers of JSON: the message's payload is a string that holds another object, and its
        // pub is the encoded key.
        const QString pub =
            JsonUtil::parseObject(kx.value("payload").toString().toUtf8()).value("pub").toString();
        // The session id goes into the derivation along with the engine's key, so sid must already
        // match the offer. False means that no key was derived.
        return SessionCrypto::attempt([&] { crypto->derive(SessionCrypto::decodePublicKeyB64(pub), sid); });
    }
    QString open(const QJsonObject& env) const
    {
        // Stays empty if decryption fails, so a test comparing the text sees the failure without
        // handling an error.
        QString out;
        SessionCrypto::attempt([&] { out = crypto->decryptUtf8(env.value("payload").toString()); });
        return out;
    }
    // Sent unencrypted. The number must be the seq of the engine's message being acknowledged, as
    // at the end of handshake().
    void rack(qint64 seq) { send(plain("RACK", QJsonObject{{"ack", seq}})); }
};

class SessionRig
{
public:
    static constexpr const char* kDevice = "dev-self-0001";
    static constexpr const char* kToken = "tok-self";
    static constexpr qint64 kPeerUser = 7;

    fake::FakeServer server;
    ApiClient api;
    std::unique_ptr<SessionAccess> engine;
    std::unique_ptr<EngineEventLog> log;
    std::unique_ptr<TalkLog> talk;
    PeerSim peer;
    QList<QJsonObject> forwards; // bodies of POST /api/relay/forward, in arrival order
    // Read on every request, so a test can switch it in the middle of a session. The body is
    // recorded in forwards even when the answer is the error.
    bool failForwards = false;
    bool reconnectOnHeartbeat = false;

    ~SessionRig()
    {
        // The logs go first, so no signal reaches a destroyed one, then the engine while the
        // server, API client and peer still exist. Left to reverse member order, forwards and peer
        // would be destroyed before the engine had stopped.
        talk.reset();
        log.reset();
        engine.reset();
    }

    static P2pEngine::Timing quickTiming()
    {
        P2pEngine::Timing t;
        t.pollTickMs = 50;
        t.pollWaitMs = 2000;
        t.probeSettleMs = 300;
        // Both punch windows are cut to half a second, so a test whose punches go unanswered does
        // not wait long.
        t.lanPunchWindowMs = 500;
        t.wanPunchWindowMs = 500;
        return t;
    }

    bool setUp(const P2pEngine::Timing& timing = quickTiming())
    {
        if (!server.listen() || !server.addProbePort() || !server.addProbePort() || !peer.bind())
            return false;
        server.setTokenDevice(QString::fromLatin1(kToken), QString::fromLatin1(kDevice));
        // Both handlers are installed before the engine starts, so its first requests already meet
        // them.
        server.onSync("POST", "/api/relay/forward", [this](const fake::HttpRequest& r) {
            forwards << r.jsonBody();
            return failForwards ? fake::HttpResponse::error(500, "relay down") : fake::HttpResponse::ok();
        });
        server.onSync("POST", "/api/devices/heartbeat", [this](const fake::HttpRequest&) {
            return fake::HttpResponse::ok(QJsonObject{{"reconnect", reconnectOnHeartbeat}});
        });
        api.setBaseUrl(server.baseUrl());
        api.setDeviceId(QString::fromLatin1(kDevice));
        api.setToken(QString::fromLatin1(kToken));
        engine = std::make_unique<SessionAccess>(&api);
        // Connected before startOnline(), because the wait below depends on having seen the
        // "online" line.
        log = std::make_unique<EngineEventLog>(engine.get());
        talk = std::make_unique<TalkLog>(engine.get());
        // Has to be set before going online, so that the address the engine reports is loopback
        // from the start.
        engine->setLanAddressOverride(QStringLiteral("127.0.0.1"));
        engine->setTiming(timing);
        QJsonObject reply = server.probeTargets();
        reply.insert("token", QString::fromLatin1(kToken));
        reply.insert("deviceId", QString::fromLatin1(kDevice));
        engine->startOnline(reply);
        if (!QTest::qWaitFor([&] { return log->has(QStringLiteral("online")); }, 5000))
            return false;
        // The peer needs this port for every send, so a port of 0 counts as a failed setup.
        peer.enginePort = engine->localLanPort();
        return peer.enginePort != 0;
    }

    QJsonObject offer(const QString& sid, bool relayMode = false) const
    {
        // Only the LAN address is given and WAN punching is off, which leaves the peer's loopback
        // socket as the one direct target.
        return QJsonObject{{"sessionId", sid},
                           {"mode", relayMode ? "RELAY" : "P2P"},
                           {"wanPunchAllowed", false},
                           {"fallbackRelay", true},
                           {"peer", QJsonObject{{"deviceId", peer.deviceId},
                                                {"userId", kPeerUser},
                                                {"lanIp", "127.0.0.1"},
                                                {"lanPort", int(peer.port())}}}};
    }

    // Offer, punches both ways and the key exchange: the engine's session with the
    // simulated peer is keyed and its reliable channel enabled. The engine's first numbered
    // message (its SHARE_LIST_REQ) is acknowledged.
    bool handshake(const QString& sid = QStringLiteral("S1"))
    {
        peer.sid = sid;
        const QJsonObject o = offer(sid);
        engine->onNet([&] { engine->handleHoleOffer(o); });
        const int p = peer.waitFor("PUNCH");
        if (p < 0)
            return false;
        // Echoes the engine's own PUNCH and changes only type and sender, so whatever else it
        // carried comes back unaltered.
        QJsonObject ack = peer.received.at(p);
        ack.insert("type", "PUNCH_ACK");
        ack.insert("deviceId", peer.deviceId);
        peer.send(ack);
        // The peer's own punch, for the opposite direction.
        peer.send(peer.plain("PUNCH", QJsonObject{{"phase", "LAN"}}));
        const int kx = peer.waitFor("KEY_EXCHANGE");
        // Deriving here, before the peer's key is sent, means the peer can already open whatever
        // the engine encrypts in reply.
        if (kx < 0 || !peer.deriveFrom(peer.received.at(kx)))
            return false;
        // Taken before the key goes out, so the request it triggers cannot slip in ahead of the
        // search.
        const int mark = int(peer.received.size());
        peer.send(peer.keyExchange());
        const int req = peer.waitFor("SHARE_LIST_REQ", mark);
        if (req < 0 || !keyed())
            return false;
        // The seq is read from the message itself, so nothing here depends on where the engine
        // starts counting.
        peer.rack(peer.received.at(req).value("seq").toInteger());
        return true;
    }

    // A relay session with the simulated peer, its key exchange not yet answered.
    bool relayStarted(const QString& sid = QStringLiteral("R1"))
    {
        peer.sid = sid;
        const QJsonObject start{{"sessionId", sid},
                                {"peer", QJsonObject{{"deviceId", peer.deviceId}, {"userId", kPeerUser}}}};
        // To finish the exchange, a test calls peer.deriveFrom() on the recorded forward and
        // passes peer.keyExchange() to relayed().
        engine->onNet([&] { engine->handleRelayStart(start); });
        return QTest::qWaitFor([&] { return forwardOf("KEY_EXCHANGE") >= 0; }, 3000);
    }

    // A message the server relays from the peer (no sender address).
    void relayed(const QJsonObject& msg)
    {
        // The null address and port 0 tell the engine that the message did not come from a UDP
        // sender.
        engine->onNet([&] { engine->handlePeerJson(msg, QHostAddress(), 0); });
    }
    // The relay forward body as the receiving side gets it.
    QJsonObject relayedEnvelope(const QString& type, const QString& content) const
    {
        // Unlike peer.envelope(), this has no "v" field.
        return QJsonObject{{"type", type},
                           {"sessionId", peer.sid},
                           {"deviceId", peer.deviceId},
                           {"enc", true},
                           {"payload", peer.seal(content)}};
    }

    int forwardOf(const QString& type, int from = 0) const
    {
        // Pass an earlier forwards.size() as the start to skip forwards already seen; with 0, an
        // old one of the same type matches.
        for (int i = from; i < forwards.size(); ++i) {
            if (forwards.at(i).value("type").toString() == type)
                return i;
        }
        return -1;
    }

    bool keyed()
    {
        return QTest::qWaitFor([&] { return engine->isConnectedTo(peer.deviceId); }, 3000);
    }
    // Lets queued signals of the network thread arrive here.
    void settle()
    {
        // The empty call returns only after the network thread has reached it, and processEvents()
        // then delivers the signals queued here. Repeating this covers work that needs more than
        // one hop between the threads.
        for (int i = 0; i < 3; ++i) {
            engine->onNet([] {});
            QCoreApplication::processEvents();
        }
    }
    qint64 lastRecvMs()
    {
        // The session is looked up and read in one call on the engine's thread, so its pointer
        // never leaves that thread. The result is -1 if there is no session for the peer.
        return engine->onNet([&]() -> qint64 {
            const auto* s = engine->sessionByDevice(peer.deviceId);
            return s ? s->lastRecvMs : -1;
        });
    }
};
