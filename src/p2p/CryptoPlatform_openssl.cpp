// CryptoPlatform on OpenSSL 3 libcrypto. All of the client's OpenSSL calls live in this file.

#include "p2p/CryptoPlatform.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <stdexcept>

namespace CryptoPlatform {

namespace {

// Takes the newest entry of this thread's OpenSSL error queue and empties the queue, so a later
// failure cannot pick up a stale code. The mask keeps 32 bits, which is what the eight hex digits
// in throwProviderFailure can show. With nothing queued the result is 0.
unsigned long takeLastError()
{
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    return code & 0xffffffffUL;
}

[[noreturn]] void throwProviderFailure()
{
    char text[96];
    std::snprintf(text, sizeof text, "%s NTSTATUS=0x%08lx", "BCryptOpenAlgorithmProvider", takeLastError());
    throw std::runtime_error(text);
}

// Fetched once: an implicit fetch by EVP_aes_256_gcm() on every init costs a provider
// lookup per chunk.
const EVP_CIPHER* gcmCipher()
{
    // The result of the one fetch stays for the life of the process, even when it is null. A
    // failed fetch is therefore not retried: each later call throws again.
    static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    if (!cipher)
        throwProviderFailure();
    return cipher;
}

// The caller owns the context and must free it. Allocation failure is reported as the same
// exception as a missing cipher, so callers need no null check.
EVP_CIPHER_CTX* newContext()
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx)
        throwProviderFailure();
    return ctx;
}

// The stateless functions reuse one context per thread rather than allocating one per call.
EVP_CIPHER_CTX* threadContext()
{
    // The destructor frees the context when its thread ends. If newContext throws, ctx stays null
    // and the next call on that thread tries again.
    struct Holder
    {
        EVP_CIPHER_CTX* ctx = nullptr;
        ~Holder() { EVP_CIPHER_CTX_free(ctx); }
    };
    thread_local Holder holder;
    if (!holder.ctx)
        holder.ctx = newContext();
    return holder.ctx;
}

const unsigned char* bytes(const QByteArray& b)
{
    return reinterpret_cast<const unsigned char*>(b.constData());
}

unsigned char* bytes(QByteArray& b)
{
    return reinterpret_cast<unsigned char*>(b.data());
}

// One GCM encryption. With key null the context keeps the key it was last given.
bool gcmEncrypt(EVP_CIPHER_CTX* ctx, const unsigned char* key, const unsigned char* nonce,
                const unsigned char* in, int n, unsigned char* out, unsigned char* tag)
{
    int len = 0;
    int finalLen = 0;
    // The order is fixed by GCM: key and nonce first, then the data, then the final step, and only
    // after that does the tag exist to be read. GCM is a stream mode, so the update must give
    // exactly n bytes and the final step none.
    const bool ok = EVP_EncryptInit_ex2(ctx, key ? gcmCipher() : nullptr, key, nonce, nullptr) == 1 &&
                    EVP_EncryptUpdate(ctx, out, &len, in, n) == 1 && len == n &&
                    EVP_EncryptFinal_ex(ctx, out + len, &finalLen) == 1 && finalLen == 0 &&
                    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, tag) == 1;
    if (!ok)
        ERR_clear_error();
    return ok;
}

// Mirror of gcmEncrypt. The plaintext is written to out before the tag has been checked, so the
// caller must discard out when this returns false.
bool gcmDecrypt(EVP_CIPHER_CTX* ctx, const unsigned char* key, const unsigned char* nonce,
                const unsigned char* in, int n, const unsigned char* tag, unsigned char* out)
{
    int len = 0;
    int finalLen = 0;
    // The tag has to be set before the final call, because that call compares it and decides the
    // result. With n == 0 there is nothing to update and the tag alone is verified.
    const bool ok =
        EVP_DecryptInit_ex2(ctx, key ? gcmCipher() : nullptr, key, nonce, nullptr) == 1 &&
        (n == 0 || (EVP_DecryptUpdate(ctx, out, &len, in, n) == 1 && len == n)) &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, const_cast<unsigned char*>(tag)) == 1 &&
        EVP_DecryptFinal_ex(ctx, out + len, &finalLen) == 1 && finalLen == 0;
    if (!ok)
        ERR_clear_error();
    return ok;
}

// Nonces are public, so drawing them in batches is safe and saves a generator call per seal
// (a noticeable share of a 1 KiB seal). Each slot is handed out once. A forked child must not
// reuse its parent's remaining slots, so a fork invalidates every pool.
std::atomic<unsigned> forkGeneration{0};

// Runs in the child after a fork. Only the counter changes here; each thread's pool notices the
// difference at its next freshNonce call and refills.
void markForked()
{
    forkGeneration.fetch_add(1, std::memory_order_relaxed);
}

bool freshNonce(unsigned char* out)
{
    constexpr int kSlots = 64;
    struct Pool
    {
        // Room for 64 nonces of 12 bytes, 768 bytes per thread. next starts at kSlots, meaning
        // "used up", so the first call on a thread fills the buffer before anything is handed out.
        unsigned char buf[kSlots * kNonceSize];
        int next = kSlots;
        unsigned generation = 0;
    };
    // A function-local static registers the handler once per process, and does so before this call
    // reads the generation or fills a pool.
    static const int atForkRegistered = pthread_atfork(nullptr, nullptr, markForked);
    (void)atForkRegistered;
    thread_local Pool pool;
    const unsigned generation = forkGeneration.load(std::memory_order_relaxed);
    if (pool.next == kSlots || pool.generation != generation) {
        if (RAND_bytes(pool.buf, sizeof pool.buf) != 1) {
            ERR_clear_error();
            // A failed refill leaves the pool marked as used up, so no later call can hand out a
            // slot from a buffer that was not properly filled.
            pool.next = kSlots;
            return false;
        }
        pool.next = 0;
        pool.generation = generation;
    }
    // Slot 5, for example, is the 12 bytes from offset 60. Advancing next straight after the copy
    // is what keeps a nonce from being used twice under one key.
    std::memcpy(out, pool.buf + pool.next * kNonceSize, kNonceSize);
    ++pool.next;
    return true;
}

enum class Layout
{
    Wire,
    Disk
};

// Shared by the free functions and GcmKey; key is null when ctx already holds one. A nonce drawn
// for a seal that then fails is not returned to the pool.
QByteArray seal(EVP_CIPHER_CTX* ctx, const unsigned char* key, const QByteArray& plaintext, Layout layout)
{
    const int n = static_cast<int>(plaintext.size());
    // The upper bound keeps n + 28 within int, since that sum is the size of the output.
    if (n < 1 || n > INT_MAX - kSealOverhead)
        return {};
    QByteArray out(n + kSealOverhead, Qt::Uninitialized);
    unsigned char* p = bytes(out);
    unsigned char* nonce = p;
    // For n = 1024 the output has 1052 bytes. On the wire the ciphertext starts at 12 and the tag
    // at 1036; on disk the tag is at 12 and the ciphertext at 28. The pointers go straight into
    // the output, so nothing is copied afterwards.
    unsigned char* ct = layout == Layout::Wire ? p + kNonceSize : p + kSealOverhead;
    unsigned char* tag = layout == Layout::Wire ? p + kNonceSize + n : p + kNonceSize;
    if (!freshNonce(nonce))
        return {};
    if (!gcmEncrypt(ctx, key, nonce, bytes(plaintext), n, ct, tag))
        return {};
    return out;
}

QByteArray open(EVP_CIPHER_CTX* ctx, const unsigned char* key, const QByteArray& sealed, Layout layout)
{
    // The wire layout never carries an empty ciphertext; the disk layout may.
    if (layout == Layout::Wire ? sealed.size() <= kSealOverhead : sealed.size() < kSealOverhead)
        return {};
    const int n = static_cast<int>(sealed.size()) - kSealOverhead;
    const unsigned char* p = bytes(sealed);
    const unsigned char* nonce = p;
    // These offsets must match those in seal. Reading one layout as the other would take the wrong
    // bytes for the tag, and authentication would fail.
    const unsigned char* ct = layout == Layout::Wire ? p + kNonceSize : p + kSealOverhead;
    const unsigned char* tag = layout == Layout::Wire ? p + kNonceSize + n : p + kNonceSize;
    QByteArray out(n, Qt::Uninitialized);
    if (!gcmDecrypt(ctx, key, nonce, ct, n, tag, bytes(out))) {
        // What was decrypted before the tag check failed is unauthenticated, so it is erased
        // before the buffer is released and never reaches the caller.
        wipe(out);
        return {};
    }
    return out;
}

} // namespace

// Draws straight from the generator rather than from the nonce pool, whose unused bytes stay in
// memory and are meant only for public values.
bool randomBytes(unsigned char* buf, int n)
{
    if (!buf || n < 1)
        return false;
    if (RAND_bytes(buf, n) != 1) {
        ERR_clear_error();
        return false;
    }
    return true;
}

QByteArray aesGcmSeal(const QByteArray& key, const QByteArray& plaintext)
{
    // The length must be checked before the key is used, because the cipher reads 32 bytes from
    // the pointer whatever the array holds. It also comes before threadContext, so a wrong key
    // costs no context.
    if (key.size() != kKeySize)
        return {};
    return seal(threadContext(), bytes(key), plaintext, Layout::Wire);
}

QByteArray aesGcmOpen(const QByteArray& key, const QByteArray& sealed)
{
    if (key.size() != kKeySize)
        return {};
    return open(threadContext(), bytes(key), sealed, Layout::Wire);
}

QByteArray aesGcmSealLocal(const QByteArray& key, const QByteArray& plaintext)
{
    if (key.size() != kKeySize)
        return {};
    return seal(threadContext(), bytes(key), plaintext, Layout::Disk);
}

QByteArray aesGcmOpenLocal(const QByteArray& key, const QByteArray& sealed)
{
    if (key.size() != kKeySize)
        return {};
    return open(threadContext(), bytes(key), sealed, Layout::Disk);
}

QByteArray sha256(const QByteArray& data)
{
    // Empty data is valid input and still gives a 32-byte digest; an empty result means the digest
    // call failed.
    QByteArray out(32, Qt::Uninitialized);
    unsigned int len = 0;
    if (EVP_Digest(data.constData(), static_cast<size_t>(data.size()), bytes(out), &len, EVP_sha256(),
                   nullptr) != 1 ||
        len != 32) {
        ERR_clear_error();
        return {};
    }
    return out;
}

void wipe(void* p, std::size_t n)
{
    if (p && n)
        OPENSSL_cleanse(p, n);
}

// --- GcmKey -------------------------------------------------------------------------------

struct GcmKey::Impl
{
    // One context per direction, because a context is initialised either for encryption or for
    // decryption. Keeping both lets seals and opens alternate without setting the key again.
    EVP_CIPHER_CTX* enc = nullptr;
    EVP_CIPHER_CTX* dec = nullptr;
    ~Impl()
    {
        EVP_CIPHER_CTX_free(enc); // frees also clear the key schedule
        EVP_CIPHER_CTX_free(dec);
    }
};

GcmKey::GcmKey(const QByteArray& key)
{
    if (key.size() != kKeySize)
        return;
    // The contexts stay in a local until both are keyed, so a non-null d means both directions
    // work. If the second newContext throws, the local's destructor frees the first.
    auto impl = std::make_unique<Impl>();
    impl->enc = newContext();
    impl->dec = newContext();
    // The key schedule is built here once; each seal or open then only sets its nonce.
    if (EVP_EncryptInit_ex2(impl->enc, gcmCipher(), bytes(key), nullptr, nullptr) != 1 ||
        EVP_DecryptInit_ex2(impl->dec, gcmCipher(), bytes(key), nullptr, nullptr) != 1) {
        ERR_clear_error();
        return;
    }
    d = std::move(impl);
}

GcmKey::~GcmKey() = default;

bool GcmKey::isValid() const
{
    return d != nullptr;
}

QByteArray GcmKey::seal(const QByteArray& plaintext) const
{
    if (!d)
        return {};
    // The null key tells gcmEncrypt to keep the prepared key and set only the nonce. The method is
    // const but changes the state of the context, which is why two threads must not share one
    // object.
    return CryptoPlatform::seal(d->enc, nullptr, plaintext, Layout::Wire);
}

QByteArray GcmKey::open(const QByteArray& sealed) const
{
    if (!d)
        return {};
    return CryptoPlatform::open(d->dec, nullptr, sealed, Layout::Wire);
}

// --- EcdhP256 -----------------------------------------------------------------------------

namespace {

// The prefix byte 0x04 plus two 32-byte coordinates.
constexpr int kPointSize = 65;

struct PkeyCtxFree
{
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct PkeyFree
{
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Returns false so that a failing step can record itself and leave in one statement. A null
// failure pointer is allowed and simply drops the details.
bool fail(EcFailure* failure, EcStep step, unsigned long code)
{
    if (failure) {
        failure->step = step;
        failure->code = code;
    }
    return false;
}

// For steps where OpenSSL itself failed: the code comes from the error queue, which is emptied on
// the way. Checks made by our own code call fail with 0 instead.
bool failWithError(EcFailure* failure, EcStep step)
{
    return fail(failure, step, takeLastError());
}

} // namespace

struct EcdhP256::Impl
{
    // Holds the private half, which never leaves this object; agree uses it in place. The public
    // point is exported once by generate and kept beside it.
    PkeyPtr key;
    QByteArray point;
};

EcdhP256::EcdhP256() : d(std::make_unique<Impl>()) {}
EcdhP256::~EcdhP256() = default;

std::unique_ptr<EcdhP256> EcdhP256::generate(EcFailure* failure)
{
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!ctx) {
        failWithError(failure, EcStep::OpenProvider);
        return nullptr;
    }
    if (EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_group_name(ctx.get(), "P-256") <= 0) {
        failWithError(failure, EcStep::GenerateKeyPair);
        return nullptr;
    }
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_generate(ctx.get(), &raw) <= 0) {
        failWithError(failure, EcStep::FinalizeKeyPair);
        return nullptr;
    }
    // Takes ownership at once, so every return below frees the key.
    PkeyPtr key(raw);

    // Twice the expected size, so that a longer encoding still fits and is reported as an
    // unexpected length rather than as a failed export.
    unsigned char buf[2 * kPointSize];
    size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, buf, sizeof buf, &len) != 1) {
        failWithError(failure, EcStep::ExportPublic);
        return nullptr;
    }
    // Anything shorter than 65 bytes, such as a 33-byte compressed point, stops here; the next
    // check handles longer encodings and a wrong prefix.
    if (len < kPointSize) {
        fail(failure, EcStep::BadPublicBlob, 0);
        return nullptr;
    }
    if (len != kPointSize || buf[0] != 0x04) {
        fail(failure, EcStep::UnexpectedKeyLength, 0);
        return nullptr;
    }
    // The constructor is private, so std::make_unique cannot be used here.
    std::unique_ptr<EcdhP256> pair(new EcdhP256);
    pair->d->key = std::move(key);
    pair->d->point = QByteArray(reinterpret_cast<const char*>(buf), kPointSize);
    return pair;
}

QByteArray EcdhP256::publicPoint() const
{
    return d->point;
}

bool EcdhP256::agree(const QByteArray& peerPoint, QByteArray* z, EcFailure* failure) const
{
    // Turns away a wrong length or a compressed form before OpenSSL sees it; the parameters below
    // pass a fixed 65 bytes, which the array must really hold.
    if (peerPoint.size() != kPointSize || static_cast<unsigned char>(peerPoint[0]) != 0x04)
        return fail(failure, EcStep::ImportPeer, 0);

    // Importing checks that the coordinates are below the field prime and that the point
    // lies on the curve; the public check below also rules out the point at infinity.
    char group[] = "prime256v1";
    // The parameters only point at group and peerPoint, so both must outlive the EVP_PKEY_fromdata
    // call. Length 0 makes OpenSSL measure the group name itself.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<char*>(peerPoint.constData()),
                                          kPointSize),
        OSSL_PARAM_construct_end(),
    };
    PkeyCtxPtr importCtx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* rawPeer = nullptr;
    if (!importCtx || EVP_PKEY_fromdata_init(importCtx.get()) <= 0 ||
        EVP_PKEY_fromdata(importCtx.get(), &rawPeer, EVP_PKEY_PUBLIC_KEY, params) <= 0)
        return failWithError(failure, EcStep::ImportPeer);
    PkeyPtr peer(rawPeer);
    PkeyCtxPtr checkCtx(EVP_PKEY_CTX_new_from_pkey(nullptr, peer.get(), nullptr));
    if (!checkCtx || EVP_PKEY_public_check(checkCtx.get()) != 1)
        return failWithError(failure, EcStep::ImportPeer);

    PkeyCtxPtr deriveCtx(EVP_PKEY_CTX_new_from_pkey(nullptr, d->key.get(), nullptr));
    if (!deriveCtx || EVP_PKEY_derive_init(deriveCtx.get()) <= 0 ||
        EVP_PKEY_derive_set_peer(deriveCtx.get(), peer.get()) <= 0)
        return failWithError(failure, EcStep::SecretAgreement);
    size_t len = 0;
    // A call without a buffer only asks for the size. len then tells the second call how much room
    // there is, and comes back as the number of bytes written.
    if (EVP_PKEY_derive(deriveCtx.get(), nullptr, &len) <= 0 || len != 32)
        return failWithError(failure, EcStep::DeriveSecret);
    // OpenSSL already gives Z big-endian and padded to the field size.
    QByteArray secret(32, Qt::Uninitialized);
    if (EVP_PKEY_derive(deriveCtx.get(), bytes(secret), &len) <= 0 || len != 32) {
        wipe(secret);
        return failWithError(failure, EcStep::DeriveSecret);
    }
    *z = std::move(secret);
    // z is written only on this path, so after a failure it still holds what the caller had in it.
    return true;
}

} // namespace CryptoPlatform
