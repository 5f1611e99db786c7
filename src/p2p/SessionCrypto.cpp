/*
 * Agrees a session key with a peer by ECDH on P-256 and seals and opens data with AES-GCM under
 * it. Constructing the object creates the key pair; derive() combines it with the peer's public
 * key and a context text into the session key and a cipher prepared from it. The four sealing and
 * opening calls use that cipher and throw until a derive() has succeeded. Failures leave as
 * std::runtime_error, with platform step codes turned into fixed texts.
 */
#include "p2p/SessionCrypto.h"

#include "p2p/CryptoPlatform.h"

#include <algorithm>
#include <cstdio>

namespace {

// One format byte (0x04) plus two 32-byte coordinates; behind the 26-byte DER prefix this makes
// the 91 bytes of kSpkiSize.
constexpr int kPointSize = 65;

[[noreturn]] void throwText(const char* text)
{
    throw std::runtime_error(text);
}

// The step name followed by the library's error code, in the form peers' logs know.
[[noreturn]] void throwStep(const char* step, unsigned long code)
{
    char text[96];
    // The mask keeps eight hex digits where unsigned long has 64 bits: a sign-extended
    // 0xffffffffc000000d prints as 0xc000000d.
    std::snprintf(text, sizeof text, "%s NTSTATUS=0x%08lx", step, code & 0xffffffffUL);
    throw std::runtime_error(text);
}

[[noreturn]] void throwEcFailure(const CryptoPlatform::EcFailure& f)
{
    using CryptoPlatform::EcStep;
    // The cases need no break because both throw helpers are [[noreturn]]; a break leads to the
    // final throw, so no path returns.
    switch (f.step) {
    case EcStep::OpenProvider:
        throwStep("BCryptOpenAlgorithmProvider ECDH_P256", f.code);
    case EcStep::GenerateKeyPair:
        throwStep("BCryptGenerateKeyPair", f.code);
    case EcStep::FinalizeKeyPair:
        throwStep("BCryptFinalizeKeyPair", f.code);
    case EcStep::ExportPublic:
        throwStep("BCryptExportKey public", f.code);
    case EcStep::BadPublicBlob:
        throwText("bad ECC public blob");
    case EcStep::UnexpectedKeyLength:
        throwText("unexpected ECC cbKey");
    case EcStep::ImportPeer:
        throwStep("BCryptImportKeyPair peer", f.code);
    case EcStep::SecretAgreement:
        throwStep("BCryptSecretAgreement", f.code);
    case EcStep::DeriveSecret:
    case EcStep::None:
        break;
    }
    throwStep("BCryptDeriveKey RAW_SECRET", f.code);
}

// True when a sorts before b: bytes compared as signed 8-bit values (0x80..0xFF before
// 0x00..0x7F), then the shorter first; equal keys keep a first.
bool sortsFirst(const QByteArray& a, const QByteArray& b)
{
    const qsizetype n = std::min(a.size(), b.size());
    for (qsizetype i = 0; i < n; ++i) {
        // Plain char is signed on some platforms and unsigned on others, so the cast fixes the
        // order for both peers: 0x80 becomes -128 and sorts before 0x7F (127).
        const auto x = static_cast<signed char>(a[i]);
        const auto y = static_cast<signed char>(b[i]);
        if (x != y)
            return x < y;
    }
    return a.size() <= b.size();
}

} // namespace

struct SessionCrypto::Impl
{
    std::unique_ptr<CryptoPlatform::EcdhP256> keyPair;
    QByteArray publicSpki;
    QByteArray sessionKey;
    std::unique_ptr<CryptoPlatform::GcmKey> cipher; // prepared from sessionKey

    // The key bytes are overwritten here, before the member's own destructor releases the buffer.
    ~Impl() { CryptoPlatform::wipe(sessionKey); }
};

const QByteArray& SessionCrypto::spkiPrefix()
{
    static const QByteArray prefix =
        QByteArray::fromHex("3059301306072a8648ce3d020106082a8648ce3d030107034200");
    return prefix;
}

SessionCrypto::SessionCrypto() : impl(std::make_unique<Impl>())
{
    CryptoPlatform::EcFailure failure;
    impl->keyPair = CryptoPlatform::EcdhP256::generate(&failure);
    if (!impl->keyPair)
        throwEcFailure(failure);
    impl->publicSpki = spkiPrefix() + impl->keyPair->publicPoint();
}

// Defaulted here rather than in the header, since unique_ptr can delete Impl only where its
// definition is complete.
SessionCrypto::~SessionCrypto() = default;

QByteArray SessionCrypto::publicKeyX509() const
{
    return impl->publicSpki;
}

QByteArray SessionCrypto::encodePublicKeyDer(const QByteArray& der)
{
    return der.toBase64();
}

QByteArray SessionCrypto::decodePublicKeyB64(const QString& text)
{
    // Qt's default decoding skips invalid characters, so bad text gives shorter or empty bytes
    // instead of an error.
    return QByteArray::fromBase64(text.toUtf8());
}

QByteArray SessionCrypto::sessionKeyFrom(const QByteArray& z, const QByteArray& ownKey,
                                         const QByteArray& peerKey, const QString& context)
{
    // Each end calls its own key ownKey, so sorting the two is what gives both the same hash
    // input.
    const bool ownFirst = sortsFirst(ownKey, peerKey);
    const QByteArray& first = ownFirst ? ownKey : peerKey;
    const QByteArray& second = ownFirst ? peerKey : ownKey;
    const QByteArray ctx = context.toUtf8();
    QByteArray input;
    // Reserving the full size keeps the appends from reallocating, which would leave a copy of the
    // secret z in freed memory beyond the reach of the wipe below.
    input.reserve(z.size() + first.size() + second.size() + ctx.size());
    input.append(z).append(first).append(second).append(ctx);
    QByteArray key = CryptoPlatform::sha256(input);
    CryptoPlatform::wipe(input);
    return key;
}

void SessionCrypto::derive(const QByteArray& peerKey, const QString& context)
{
    if (peerKey.size() < kPointSize)
        throwText("SPKI too short");
    // Only the trailing point counts, so a bare point and a full SubjectPublicKeyInfo both do.
    const QByteArray point = peerKey.right(kPointSize);
    if (static_cast<unsigned char>(point[0]) != 0x04)
        throwText("expected uncompressed point");

    QByteArray z;
    CryptoPlatform::EcFailure failure;
    if (!impl->keyPair->agree(point, &z, &failure))
        throwEcFailure(failure);
    // The whole peerKey is hashed, not just its point, so both ends match only when these bytes
    // equal the publicSpki the peer hashes for itself.
    QByteArray key = sessionKeyFrom(z, impl->publicSpki, peerKey, context);
    CryptoPlatform::wipe(z);
    std::unique_ptr<CryptoPlatform::GcmKey> cipher;
    if (key.size() == CryptoPlatform::kKeySize) {
        try {
            cipher = std::make_unique<CryptoPlatform::GcmKey>(key);
        } catch (...) {
            // The local key must be wiped before the exception leaves, as nothing after this block
            // runs.
            CryptoPlatform::wipe(key);
            throw;
        }
    }
    // A key of the wrong length leaves cipher null and ends here too, reported with code 0.
    if (!cipher || !cipher->isValid()) {
        CryptoPlatform::wipe(key);
        throwStep("BCryptDeriveKey RAW_SECRET", 0);
    }
    // Replace only once everything has worked, so a failed derive keeps the old key.
    CryptoPlatform::wipe(impl->sessionKey);
    impl->sessionKey = key;
    impl->cipher = std::move(cipher);
    ready = true;
}

QString SessionCrypto::encryptUtf8(const QString& text) const
{
    if (!ready)
        throwText("crypto not ready");
    const QByteArray sealed = impl->cipher->seal(text.toUtf8());
    if (sealed.isEmpty())
        throwText("AES-GCM encrypt failed");
    return QString::fromLatin1(sealed.toBase64());
}

QString SessionCrypto::decryptUtf8(const QString& text) const
{
    if (!ready)
        throwText("crypto not ready");
    const QByteArray plain = impl->cipher->open(QByteArray::fromBase64(text.toUtf8()));
    // An empty result is the failure signal, so a caller that gets a value back has at least one
    // decrypted byte.
    if (plain.isEmpty())
        throwText("AES-GCM decrypt failed");
    return QString::fromUtf8(plain);
}

QByteArray SessionCrypto::seal(const QByteArray& plain) const
{
    if (!ready)
        throwText("crypto not ready");
    QByteArray sealed = impl->cipher->seal(plain);
    if (sealed.isEmpty())
        throwText("AES-GCM seal failed");
    return sealed;
}

QByteArray SessionCrypto::open(const QByteArray& sealed) const
{
    if (!ready)
        throwText("crypto not ready");
    QByteArray plain = impl->cipher->open(sealed);
    if (plain.isEmpty())
        throwText("AES-GCM open failed");
    return plain;
}

bool SessionCrypto::isReady() const
{
    return ready;
}
