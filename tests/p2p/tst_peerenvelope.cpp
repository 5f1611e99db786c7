// The key exchange and envelope rules on their own, without a socket: a fake host stands
// in for the engine and records what would have been sent, and a peer key pair in the test
// plays the other end.

#include "api/JsonUtil.h"
#include "p2p/PeerEnvelope.h"
#include "p2p/SessionCrypto.h"

#include <QtTest>

#include <memory>

namespace {

struct FakeSession : PeerEnvelopeSession
{
    QString sid = QStringLiteral("S1");
    int attempt = 1;
    bool relay = false;
    QHostAddress addr;
    quint16 port = 0;
    QList<QPair<QHostAddress, quint16>> confirmed;
};

class FakeHost : public PeerEnvelopeHost
{
public:
    // --- the table: what envelopeForSid finds ---
    QHash<QString, FakeSession*> table;
    int resendMs = 5;
    int resends = 0;
    bool shuttingDown = false;

    // --- what the part did ---
    QList<QJsonObject> datagrams;
    QStringList relayedTypes;
    QList<QJsonObject> redelivered;
    QStringList statuses;
    QStringList dropped;
    int keyedCalls = 0;
    int aliveCalls = 0;

    int sentOfType(const QString& type) const
    {
        int n = 0;
        for (const QJsonObject& d : datagrams)
            n += d.value(QLatin1String("type")).toString() == type ? 1 : 0;
        return n;
    }

    PeerEnvelopeSession* envelopeForSid(const QString& sid) override { return table.value(sid, nullptr); }
    const QString& envelopeSid(const PeerEnvelopeSession* s) const override { return fake(s)->sid; }
    int envelopeAttempt(const PeerEnvelopeSession* s) const override { return fake(s)->attempt; }
    bool envelopeRelayed(const PeerEnvelopeSession* s) const override { return fake(s)->relay; }
    const QHostAddress& envelopePeerAddress(const PeerEnvelopeSession* s) const override
    {
        return fake(s)->addr;
    }
    quint16 envelopePeerPort(const PeerEnvelopeSession* s) const override { return fake(s)->port; }
    void adoptPeerPath(PeerEnvelopeSession* s, const QHostAddress& from, quint16 port) override
    {
        static_cast<FakeSession*>(s)->addr = from;
        static_cast<FakeSession*>(s)->port = port;
    }
    bool onConfirmedPath(const PeerEnvelopeSession* s, const QHostAddress& from, quint16 port) const override
    {
        return fake(s)->confirmed.contains(qMakePair(from, port));
    }
    ReliableChannel* envelopeChannel(PeerEnvelopeSession*) override { return nullptr; }
    QString localDeviceId() const override { return QStringLiteral("dev-own"); }
    bool sendDatagram(const QJsonObject& obj, const QHostAddress&, quint16) override
    {
        datagrams << obj;
        return true;
    }
    void relayForward(PeerEnvelopeSession*, const QString& type, const QJsonValue&, bool,
                      std::function<void(bool ok)> done) override
    {
        relayedTypes << type;
        if (done)
            done(true);
    }
    bool onSessionKeyed(PeerEnvelopeSession*) override
    {
        ++keyedCalls;
        return false;
    }
    void requestPeerShareList() override {}
    void notePeerAlive(PeerEnvelopeSession*) override { ++aliveCalls; }
    void restoreReliableTransport(PeerEnvelopeSession*) override {}
    // Stands in for the intake: a CLOSE ends the session it names.
    void redeliverRelayed(const QJsonObject& msg) override
    {
        redelivered << msg;
        if (msg.value(QLatin1String("type")).toString() == QLatin1String("CLOSE"))
            table.remove(msg.value(QLatin1String("sessionId")).toString());
    }
    bool isShuttingDown() const override { return shuttingDown; }
    int keyExchangeResendMs() const override { return resendMs; }
    int keyExchangeResends() const override { return resends; }
    void reportStatus(const QString& text) override { statuses << text; }
    void reportDroppedPeerMessage(const QString& text) override { dropped << text; }
    void reportChatSettled(const QString&, bool) override {}

private:
    static const FakeSession* fake(const PeerEnvelopeSession* s)
    {
        return static_cast<const FakeSession*>(s);
    }
};

// One engine-side session and the peer's key pair, both ends able to derive.
struct Fixture
{
    FakeHost host;
    PeerEnvelope envelope{host, nullptr};
    FakeSession session;
    SessionCrypto peer;
    const QHostAddress peerAddr{QStringLiteral("127.0.0.1")};
    const quint16 peerPort = 40001;

    Fixture()
    {
        session.crypto = std::make_unique<SessionCrypto>();
        session.addr = peerAddr;
        session.port = peerPort;
        session.confirmed << qMakePair(peerAddr, peerPort);
        host.table.insert(session.sid, &session);
    }

    QJsonObject keyExchangeFrom(const SessionCrypto& key) const
    {
        const QJsonObject pub{
            {"alg", "EC"},
            {"curve", "secp256r1"},
            {"pub", QString::fromLatin1(SessionCrypto::encodePublicKeyDer(key.publicKeyX509()))}};
        return QJsonObject{{"v", 1},
                           {"type", "KEY_EXCHANGE"},
                           {"sessionId", session.sid},
                           {"payload", QString::fromUtf8(JsonUtil::toBytes(pub))}};
    }

    // Keys both ends directly, as a finished exchange leaves them.
    void keyBoth()
    {
        session.crypto->derive(peer.publicKeyX509(), session.sid);
        peer.derive(session.crypto->publicKeyX509(), session.sid);
        session.peerPublicKey = peer.publicKeyX509();
        session.keyed = true;
    }

    QJsonObject envelopeOf(const QString& type, const QString& payload) const
    {
        return QJsonObject{
            {"v", 1}, {"type", type}, {"sessionId", session.sid}, {"enc", true}, {"payload", payload}};
    }
};

} // namespace

class TestPeerEnvelope : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Every way an envelope can fail to open, and that only the first opening of a nonce
    // counts: a second copy is a replay, a copy of our own a reflection.
    void openOutcomes_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("expected");
        QTest::newRow("from the peer") << "peer" << int(PeerEnvelope::Opened::Ok);
        QTest::newRow("the same again") << "replay" << int(PeerEnvelope::Opened::Replayed);
        QTest::newRow("our own sent back") << "reflect" << int(PeerEnvelope::Opened::Reflected);
        QTest::newRow("enc missing") << "plain" << int(PeerEnvelope::Opened::NotEncrypted);
        QTest::newRow("enc as a string") << "encText" << int(PeerEnvelope::Opened::NotEncrypted);
        QTest::newRow("no key yet") << "unkeyed" << int(PeerEnvelope::Opened::NoKey);
        QTest::newRow("not Base64") << "garbage" << int(PeerEnvelope::Opened::Failed);
        QTest::newRow("tampered") << "tampered" << int(PeerEnvelope::Opened::Failed);
    }
    void openOutcomes()
    {
        QFETCH(QString, kind);
        QFETCH(int, expected);
        Fixture f;
        if (kind == QLatin1String("unkeyed"))
            f.peer.derive(f.session.crypto->publicKeyX509(), f.session.sid); // only the peer has it
        else
            f.keyBoth();
        QJsonObject msg = f.envelopeOf("CHAT", f.peer.encryptUtf8("{\"text\":\"hi\"}"));
        if (kind == QLatin1String("replay")) {
            QString first;
            QCOMPARE(f.envelope.open(&f.session, msg, &first, nullptr), PeerEnvelope::Opened::Ok);
        } else if (kind == QLatin1String("reflect")) {
            msg["payload"] = f.envelope.seal(&f.session, "{\"text\":\"mine\"}");
        } else if (kind == QLatin1String("plain")) {
            msg.remove("enc");
        } else if (kind == QLatin1String("encText")) {
            msg["enc"] = "true";
        } else if (kind == QLatin1String("garbage")) {
            msg["payload"] = "***";
        } else if (kind == QLatin1String("tampered")) {
            QByteArray raw = QByteArray::fromBase64(msg["payload"].toString().toLatin1());
            raw[raw.size() - 1] = char(raw.at(raw.size() - 1) ^ 1);
            msg["payload"] = QString::fromLatin1(raw.toBase64());
        }
        QString plain;
        QString error;
        const PeerEnvelope::Opened got = f.envelope.open(&f.session, msg, &plain, &error);
        QCOMPARE(int(got), expected);
        QCOMPARE(plain.isEmpty(), got != PeerEnvelope::Opened::Ok);
        QCOMPARE(error.isEmpty(), got != PeerEnvelope::Opened::Failed);
        // A failed one is not remembered: the genuine envelope still opens afterwards.
        if (kind == QLatin1String("tampered")) {
            const QJsonObject genuine = f.envelopeOf("CHAT", f.peer.encryptUtf8("{\"text\":\"again\"}"));
            QCOMPARE(f.envelope.open(&f.session, genuine, &plain, &error), PeerEnvelope::Opened::Ok);
        }
    }

    // A numbered envelope is acknowledged when it opens; a copy of a delivered one only
    // under the number it was delivered with; our own never.
    void numberedEnvelopeAcceptance_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("new, opens") << "new" << true;
        QTest::newRow("resend, same seq") << "sameSeq" << true;
        QTest::newRow("resend, other seq") << "otherSeq" << false;
        QTest::newRow("our own") << "own" << false;
        QTest::newRow("does not open") << "garbage" << false;
        QTest::newRow("not encrypted") << "plain" << false;
    }
    void numberedEnvelopeAcceptance()
    {
        QFETCH(QString, kind);
        QFETCH(bool, accepted);
        Fixture f;
        f.keyBoth();
        QJsonObject msg = f.envelopeOf("CHAT", f.peer.encryptUtf8("{\"text\":\"n\"}"));
        msg["seq"] = 7;
        if (kind == QLatin1String("sameSeq") || kind == QLatin1String("otherSeq")) {
            QString plain;
            QCOMPARE(f.envelope.open(&f.session, msg, &plain, nullptr), PeerEnvelope::Opened::Ok);
            if (kind == QLatin1String("otherSeq"))
                msg["seq"] = 8;
        } else if (kind == QLatin1String("own")) {
            msg["payload"] = f.envelope.seal(&f.session, "{\"text\":\"mine\"}");
        } else if (kind == QLatin1String("garbage")) {
            msg["payload"] = QString::fromLatin1(QByteArray(40, 'A').toBase64());
        } else if (kind == QLatin1String("plain")) {
            msg.remove("enc");
        }
        QCOMPARE(f.envelope.acceptNumbered(&f.session, msg), accepted);
    }

    // Once keyed, the peer's repeated KEY_EXCHANGE (same key) gets ours again at most
    // kMaxKeyExchangeAnswers times, and not at all once its KEY_CONFIRM showed it has ours.
    void repeatedKeyExchangeAnswersBounded_data()
    {
        QTest::addColumn<bool>("peerConfirmed");
        QTest::addColumn<int>("answers");
        QTest::newRow("not confirmed") << false << PeerEnvelope::kMaxKeyExchangeAnswers;
        QTest::newRow("confirmed") << true << 0;
    }
    void repeatedKeyExchangeAnswersBounded()
    {
        QFETCH(bool, peerConfirmed);
        QFETCH(int, answers);
        Fixture f;
        f.envelope.onKeyExchange(&f.session, f.keyExchangeFrom(f.peer), f.peerAddr, f.peerPort);
        QVERIFY(f.session.keyed);
        QCOMPARE(f.host.keyedCalls, 1);
        QCOMPARE(f.host.sentOfType("KEY_EXCHANGE"), 1);
        QCOMPARE(f.host.sentOfType("KEY_CONFIRM"), 1);
        f.session.peerConfirmed = peerConfirmed;
        for (int i = 0; i < PeerEnvelope::kMaxKeyExchangeAnswers + 5; ++i)
            f.envelope.onKeyExchange(&f.session, f.keyExchangeFrom(f.peer), f.peerAddr, f.peerPort);
        QCOMPARE(f.host.sentOfType("KEY_EXCHANGE"), 1 + answers);
        QCOMPARE(f.host.keyedCalls, 1); // keyed once, never again
        QCOMPARE(f.host.sentOfType("KEY_CONFIRM"), 1);
    }

    // Our KEY_EXCHANGE goes out again every interval while unanswered: not for a session
    // that moved on to another attempt, not after it is keyed, not after shutdown.
    void keyExchangeResendsStop_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<int>("sent");
        QTest::newRow("unanswered") << "" << 1 + 3;
        QTest::newRow("new attempt") << "attempt" << 1;
        QTest::newRow("keyed") << "keyed" << 1;
        QTest::newRow("session gone") << "gone" << 1;
        QTest::newRow("shutting down") << "shutdown" << 1;
    }
    void keyExchangeResendsStop()
    {
        QFETCH(QString, change);
        QFETCH(int, sent);
        Fixture f;
        f.host.resends = 3;
        f.envelope.startKeyExchange(&f.session);
        QVERIFY(f.session.keyExchangeSent);
        QCOMPARE(f.host.sentOfType("KEY_EXCHANGE"), 1);
        if (change == QLatin1String("attempt"))
            f.session.attempt += 1;
        else if (change == QLatin1String("keyed"))
            f.session.keyed = true;
        else if (change == QLatin1String("gone"))
            f.host.table.clear();
        else if (change == QLatin1String("shutdown"))
            f.host.shuttingDown = true;
        QTest::qWait(f.host.resendMs * (3 + 1) + 100);
        QCOMPARE(f.host.sentOfType("KEY_EXCHANGE"), sent);
        // A second start while one runs sends nothing more.
        f.envelope.startKeyExchange(&f.session);
        QCOMPARE(f.host.sentOfType("KEY_EXCHANGE"), sent);
    }

    // A new connection attempt gets a key pair of its own, not the one before it.
    void freshKeyPairReplacesTheOld()
    {
        Fixture f;
        const QByteArray before = f.session.crypto->publicKeyX509();
        QVERIFY(f.envelope.makeKeyPair(&f.session));
        QVERIFY(f.session.crypto);
        QVERIFY(f.session.crypto->publicKeyX509() != before);
        QVERIFY(f.host.statuses.isEmpty());
    }

    // Relayed messages ahead of the key wait, at most kMaxHeldRelayMessages, in order;
    // once keyed they go to the intake, and those behind a CLOSE that ended the session
    // are not handled at all.
    void heldRelayMessages()
    {
        Fixture f;
        f.session.relay = true;
        const int total = PeerEnvelope::kMaxHeldRelayMessages + 3;
        for (int i = 0; i < total; ++i) {
            const QString type = i == 5 ? QStringLiteral("CLOSE") : QStringLiteral("CHAT");
            QJsonObject m = f.envelopeOf(type, QString::number(i));
            f.envelope.holdRelayMessage(&f.session, m);
        }
        QCOMPARE(f.session.heldRelayMessages.size(), PeerEnvelope::kMaxHeldRelayMessages);
        QCOMPARE(f.host.dropped.size(), 3);

        f.envelope.releaseHeldRelayMessages(&f.session); // not keyed: nothing moves
        QVERIFY(f.host.redelivered.isEmpty());

        f.session.keyed = true;
        f.envelope.releaseHeldRelayMessages(&f.session);
        QCOMPARE(f.host.redelivered.size(), 6); // up to and including the CLOSE
        for (int i = 0; i < 6; ++i)
            QCOMPARE(f.host.redelivered.at(i).value("payload").toString(), QString::number(i));
        QVERIFY(f.session.heldRelayMessages.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestPeerEnvelope)
#include "tst_peerenvelope.moc"
