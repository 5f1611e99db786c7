#pragma once

#include <QByteArray>

#include <cstddef>
#include <memory>

// The narrow layer between the client and the crypto library: AES-256-GCM in the two byte
// layouts we put on the wire and on disk, random bytes, and the P-256 key agreement that
// SessionCrypto builds on. Everything library-specific stays behind this header, so another
// platform can supply its own implementation file.
//
// AES-256-GCM: 32-byte key, fresh random 12-byte nonce per seal, 16-byte tag, no associated
// data, ciphertext as long as the plaintext.
//   wire layout: nonce(12) | ciphertext(n >= 1) | tag(16)    n + 28 bytes
//   disk layout: nonce(12) | tag(16) | ciphertext(n)
// Each layout is read only by its own open function.
namespace CryptoPlatform {

inline constexpr int kKeySize = 32;
inline constexpr int kNonceSize = 12;
inline constexpr int kTagSize = 16;
inline constexpr int kSealOverhead = kNonceSize + kTagSize;

// Fills buf with n cryptographically secure random bytes; false for a null buffer, n < 1 or
// a generator failure.
bool randomBytes(unsigned char* buf, int n);

// The four functions below are safe on any thread and report failure (wrong key length,
// empty plaintext, short input, failed authentication) by an empty result. The only thing
// that throws is a cipher implementation that cannot be set up at all, reported as
// std::runtime_error("BCryptOpenAlgorithmProvider NTSTATUS=0x........").
QByteArray aesGcmSeal(const QByteArray& key, const QByteArray& plaintext);
QByteArray aesGcmOpen(const QByteArray& key, const QByteArray& sealed);
QByteArray aesGcmSealLocal(const QByteArray& key, const QByteArray& plaintext);
QByteArray aesGcmOpenLocal(const QByteArray& key, const QByteArray& sealed);

// SHA-256 of data (32 bytes).
QByteArray sha256(const QByteArray& data);

// Overwrites memory in a way the compiler will not drop.
void wipe(void* p, std::size_t n);
inline void wipe(QByteArray& b)
{
    if (!b.isEmpty())
        wipe(b.data(), static_cast<std::size_t>(b.size()));
}

// One AES-256-GCM key prepared once for many seals and opens in the wire layout. A session
// seals every file chunk under the same key, so the key schedule is kept instead of being
// rebuilt per call. Not for concurrent use: one thread at a time, like its owning session.
class GcmKey
{
public:
    // An invalid object (isValid() false) when the key is not 32 bytes. Throws like the
    // free functions when the cipher cannot be set up.
    explicit GcmKey(const QByteArray& key);
    ~GcmKey();
    GcmKey(const GcmKey&) = delete;
    GcmKey& operator=(const GcmKey&) = delete;

    bool isValid() const;
    QByteArray seal(const QByteArray& plaintext) const; // wire layout; empty on failure
    QByteArray open(const QByteArray& sealed) const;    // empty on failure

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// Where a P-256 operation failed, so the caller can name the step in its error text.
enum class EcStep
{
    None,
    OpenProvider,
    GenerateKeyPair,
    FinalizeKeyPair,
    ExportPublic,
    BadPublicBlob,
    UnexpectedKeyLength,
    ImportPeer,
    SecretAgreement,
    DeriveSecret,
};

struct EcFailure
{
    EcStep step = EcStep::None;
    unsigned long code = 0; // the library's error code, 0 when it gave none
};

// An ephemeral P-256 key pair for ECDH.
class EcdhP256
{
public:
    // A fresh key pair, or null with *failure set.
    static std::unique_ptr<EcdhP256> generate(EcFailure* failure);
    ~EcdhP256();
    EcdhP256(const EcdhP256&) = delete;
    EcdhP256& operator=(const EcdhP256&) = delete;

    // The public point in uncompressed form: 0x04 | X(32) | Y(32), big-endian.
    QByteArray publicPoint() const;

    // Agrees the shared secret with a peer point in the same 65-byte form and writes Z, the
    // 32-byte big-endian x-coordinate of the shared point, to z. A point that is not on the
    // curve fails at EcStep::ImportPeer.
    bool agree(const QByteArray& peerPoint, QByteArray* z, EcFailure* failure) const;

private:
    EcdhP256();
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace CryptoPlatform
