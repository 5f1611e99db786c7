#pragma once

#include <QByteArray>
#include <QString>

#include <exception>
#include <memory>
#include <stdexcept>

// The crypto state of one peer session: an ephemeral P-256 key pair, the session key agreed
// with the peer, and AES-256-GCM sealing under that key. Used on the engine's network
// thread only; one object is never used from two threads at once.
//
// Failures throw std::runtime_error with a short English text ("crypto not ready",
// "AES-GCM open failed", ...). Code that handles peer input runs these calls through
// attempt(), which turns a failure into false and the text, so nothing is thrown across
// the event loop.
class SessionCrypto
{
public:
    // The DER header of a SubjectPublicKeyInfo holding an uncompressed P-256 point (26 bytes).
    static const QByteArray& spkiPrefix();
    static constexpr int kSpkiSize = 91;

    SessionCrypto(); // creates the key pair; throws when it cannot
    ~SessionCrypto();
    SessionCrypto(const SessionCrypto&) = delete;
    SessionCrypto& operator=(const SessionCrypto&) = delete;

    // The own public key as the 91-byte SubjectPublicKeyInfo.
    QByteArray publicKeyX509() const;
    // Base64 (standard alphabet, padded) of a DER key, and back. Decoding does not check
    // the key; a malformed one fails in derive().
    static QByteArray encodePublicKeyDer(const QByteArray& der);
    static QByteArray decodePublicKeyB64(const QString& text);

    // Agrees the session key with the peer's key (a full SubjectPublicKeyInfo or a bare
    // 65-byte point) and the context text (the session ID). A failed derive leaves an
    // earlier key and isReady() as they were.
    void derive(const QByteArray& peerKey, const QString& context);

    // Base64 of the wire seal of the UTF-8 text, and back.
    QString encryptUtf8(const QString& text) const;
    QString decryptUtf8(const QString& text) const;
    // Wire seal layout on raw bytes.
    QByteArray seal(const QByteArray& plain) const;
    QByteArray open(const QByteArray& sealed) const;

    bool isReady() const;

    // SHA-256(Z | smaller key | larger key | UTF-8 context), keys ordered byte by byte as
    // signed 8-bit values, a shorter key before a longer one it prefixes, the own key first
    // when both are equal. Both ends reach the same key whoever computes it.
    static QByteArray sessionKeyFrom(const QByteArray& z, const QByteArray& ownKey, const QByteArray& peerKey,
                                     const QString& context);

    // Runs fn; a thrown error becomes false with its text in *error. Never throws.
    template <typename Fn> static bool attempt(Fn&& fn, QString* error = nullptr) noexcept
    {
        try {
            fn();
            return true;
        } catch (const std::exception& e) {
            if (error)
                *error = QString::fromUtf8(e.what());
        } catch (...) {
            if (error)
                *error = QStringLiteral("crypto failure");
        }
        return false;
    }

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
    bool ready = false;
};
