#pragma once

// PeerEnvelope is the key exchange and the encrypted envelope of every peer session: it
// sends our KEY_EXCHANGE (and again until the peer's key arrives), answers a repeated one a
// bounded number of times, derives the session key and sends KEY_CONFIRM, takes the peer's
// KEY_CONFIRM, seals and opens envelopes under the replay rules, answers pings, holds the
// relayed messages that overtook the key exchange, and sends encrypted messages and CLOSE.
//
// State it owns, and nobody else writes (PeerEnvelopeSession, the part of every session
// record that is the envelope's):
//   crypto              the session's key pair (made here for each connection attempt)
//                       and, once derived, its session key
//   keyExchangeSent     our KEY_EXCHANGE went out (the resend ticks run from then on)
//   keyed               the session key is derived
//   peerPublicKey       the peer key it was derived with (its DER)
//   keyExchangeAnswers  how often our key went out again for a repeated KEY_EXCHANGE
//   peerConfirmed       the peer's KEY_CONFIRM opened: it has our key
//   sealedNonces        the nonces this side sealed (a copy coming back is a reflection)
//   openedNonces        the nonces it opened, with their "seq" (a copy again is a replay)
//   heldRelayMessages   relayed encrypted messages waiting for the key, in arrival order
// The engine's file-plane frames (p2p/P2pEngineFiles.cpp) seal and open with the same key
// and windows in their own tight loop; the session table clears `keyed` when a session ends.
//
// What it needs of the rest of the engine (the session record around it, the confirmed
// paths, sending a datagram or a relay forward, what follows keying, the engine's signals)
// it asks through PeerEnvelopeHost, which the engine implements; it never sees the engine
// itself. It lives on the engine's network thread as the engine's child, and every call
// into it runs there.

#include "p2p/NonceWindow.h"

#include <QByteArray>
#include <QHostAddress>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class ReliableChannel;
class SessionCrypto;

struct PeerEnvelopeSession
{
    PeerEnvelopeSession();
    ~PeerEnvelopeSession();
    PeerEnvelopeSession(const PeerEnvelopeSession&) = delete;
    PeerEnvelopeSession& operator=(const PeerEnvelopeSession&) = delete;

    std::unique_ptr<SessionCrypto> crypto;
    bool keyExchangeSent = false;
    bool keyed = false;
    // The peer key the session key was derived with (its DER), to tell a repeated
    // KEY_EXCHANGE from a different one.
    QByteArray peerPublicKey;
    int keyExchangeAnswers = 0; // own KEY_EXCHANGE sent again to a repeated one
    bool peerConfirmed = false; // the peer's KEY_CONFIRM opened: it has our key
    // Nonces this side sealed (a copy coming back is a reflection) and opened (a copy
    // coming again is a replay), with the "seq" each was opened under.
    NonceWindow sealedNonces;
    NonceWindow openedNonces;
    // Relayed encrypted messages that overtook the key exchange, in arrival order.
    QList<QJsonObject> heldRelayMessages;
};

class PeerEnvelopeHost
{
public:
    virtual ~PeerEnvelopeHost() = default;

    // --- the session record around the envelope part ---
    // The live session under that ID, or null.
    virtual PeerEnvelopeSession* envelopeForSid(const QString& sid) = 0;
    virtual const QString& envelopeSid(const PeerEnvelopeSession* s) const = 0;
    // The connection attempt the session is in; a resend tick of an older one does nothing.
    virtual int envelopeAttempt(const PeerEnvelopeSession* s) const = 0;
    virtual bool envelopeRelayed(const PeerEnvelopeSession* s) const = 0;
    // Where direct messages go; null address or port 0 while no path is known.
    virtual const QHostAddress& envelopePeerAddress(const PeerEnvelopeSession* s) const = 0;
    virtual quint16 envelopePeerPort(const PeerEnvelopeSession* s) const = 0;
    // The address a direct KEY_EXCHANGE came from becomes the session's peer address.
    virtual void adoptPeerPath(PeerEnvelopeSession* s, const QHostAddress& from, quint16 port) = 0;
    // Whether that address sent the session a PUNCH or PUNCH_ACK.
    virtual bool onConfirmedPath(const PeerEnvelopeSession* s, const QHostAddress& from,
                                 quint16 port) const = 0;
    // The session's reliable channel, or null.
    virtual ReliableChannel* envelopeChannel(PeerEnvelopeSession* s) = 0;
    virtual QString localDeviceId() const = 0;

    // --- sending ---
    virtual bool sendDatagram(const QJsonObject& obj, const QHostAddress& to, quint16 port) = 0;
    // One message through the server; `done` (may be empty) gets the request's outcome.
    virtual void relayForward(PeerEnvelopeSession* s, const QString& type, const QJsonValue& payload,
                              bool enc, std::function<void(bool ok)> done) = 0;

    // --- what follows from the envelope ---
    // The session was just keyed: the engine makes it the active peer, ends its hole
    // request, wires its channel and file plane and says so. True when it may transfer
    // files.
    virtual bool onSessionKeyed(PeerEnvelopeSession* s) = 0;
    // A new file-capable peer is asked for its share list.
    virtual void requestPeerShareList() = 0;
    // A message that opened is a sign of life.
    virtual void notePeerAlive(PeerEnvelopeSession* s) = 0;
    // The peer's confirmation brings back a reliable channel that fell back.
    virtual void restoreReliableTransport(PeerEnvelopeSession* s) = 0;
    // A held relayed message, given to the intake now that the key is there.
    virtual void redeliverRelayed(const QJsonObject& msg) = 0;
    virtual bool isShuttingDown() const = 0;
    virtual int keyExchangeResendMs() const = 0;
    virtual int keyExchangeResends() const = 0;

    // --- the engine's signals ---
    virtual void reportStatus(const QString& text) = 0;
    // A status line about a dropped peer message, throttled with the engine's others.
    virtual void reportDroppedPeerMessage(const QString& text) = 0;
    virtual void reportChatSettled(const QString& cid, bool ok) = 0;
};

class PeerEnvelope : public QObject
{
    Q_OBJECT

public:
    enum class Opened
    {
        Ok,
        NotEncrypted, // "enc" not true
        NoKey,        // no crypto, or not derived yet
        Reflected,    // a nonce this side sealed
        Replayed,     // a nonce opened before
        Failed,       // does not open; *error holds why
    };

    // Relayed messages held per session while the key exchange is under way.
    static constexpr int kMaxHeldRelayMessages = 64;
    static constexpr int kMaxKeyExchangeAnswers = 3;

    PeerEnvelope(PeerEnvelopeHost& host, QObject* parent);

    // The 12-byte AES-GCM nonce at the front of an encrypted text, or empty when the text
    // cannot be one (not Base64, or too short for nonce and tag).
    static QByteArray envelopeNonce(const QString& encryptedText);

    // --- key exchange ---
    // Gives the session a fresh key pair (the one it had, if any, is dropped only once the
    // new one is made); false, with a status line, when none can be made.
    bool makeKeyPair(PeerEnvelopeSession* s);
    // Sends our key once there is somewhere to send it, then again every resend interval
    // until the peer's key arrives.
    void startKeyExchange(PeerEnvelopeSession* s);
    // False when a direct session has no peer address yet.
    bool sendKeyExchange(PeerEnvelopeSession* s);
    void onKeyExchange(PeerEnvelopeSession* s, const QJsonObject& msg, const QHostAddress& from,
                       quint16 port);
    void onKeyConfirm(PeerEnvelopeSession* s, const QJsonObject& msg);
    void onPeerHeartbeat(PeerEnvelopeSession* s, const QJsonObject& msg, const QHostAddress& from,
                         quint16 port);

    // --- sealing and opening ---
    // Seals a text with the session key and remembers its nonce as sent by us. Throws
    // like SessionCrypto.
    QString seal(PeerEnvelopeSession* s, const QString& text);
    // Opens an envelope's "payload" with the session key and applies the replay rules;
    // an envelope that opens is remembered so that a copy is not acted on again.
    Opened open(PeerEnvelopeSession* s, const QJsonObject& msg, QString* plain, QString* error);
    // The payload object of an application envelope (empty when the content is not a JSON
    // object); *opened says whether it opened.
    QJsonObject decryptPayload(PeerEnvelopeSession* s, const QJsonObject& msg, Opened* opened,
                               QString* error);
    // Checks a numbered envelope before the reliable channel acknowledges it: it must open,
    // must not be our own, and a copy of an opened one must carry the same "seq".
    bool acceptNumbered(PeerEnvelopeSession* s, const QJsonObject& msg);

    // --- relayed messages ahead of the key ---
    void holdRelayMessage(PeerEnvelopeSession* s, const QJsonObject& msg);
    // Hands the held messages to the intake once the session is keyed; stops when one of
    // them ended the session.
    void releaseHeldRelayMessages(PeerEnvelopeSession* s);

    // --- sending ---
    bool sendEncrypted(PeerEnvelopeSession* s, const QString& type, const QJsonObject& payload,
                       const QString& cid);
    void sendClose(PeerEnvelopeSession* s);

private:
    // A direct peer message of the session: "v", "type", "sessionId", our "deviceId",
    // "enc" (only when sealed) and "payload".
    QJsonObject message(const PeerEnvelopeSession* s, const QString& type, const QString& payload,
                        bool enc) const;
    void keyExchangeResendTick(int attempt, const QString& sid, int left);
    // Runs fn, turning any exception into a status line like the engine's.
    template <typename Fn> bool guarded(const char* where, Fn&& fn);

    PeerEnvelopeHost& host;
};
