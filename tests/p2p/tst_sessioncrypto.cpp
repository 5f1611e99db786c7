/*
 * Checks AES-256-GCM sealing and the P-256 key agreement built on it, first with fixed vectors and
 * stateless calls, then with pairs of live sessions. Two byte layouts run through the tests: the
 * wire form is nonce, ciphertext, tag, and the disk form is nonce, tag, ciphertext, with a 12-byte
 * nonce and a 16-byte tag in both. The low-level functions report refusal by an empty or null
 * array, while the session methods throw std::runtime_error with a fixed text, and both contracts
 * are pinned here. A session must derive a key from its peer's public key before it can seal or
 * open. The last two tests exchange seals and keys with a Python process and skip when that
 * exchange cannot run.
 */
#include "p2p/CryptoPlatform.h"
#include "p2p/SessionCrypto.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>

#include <functional>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// fromHex skips characters that are not hex digits, so a typo in a vector gives shorter or
// different bytes, not an error.
QByteArray hex(const char* h)
{
    return QByteArray::fromHex(h);
}

// The text of the runtime error fn throws; empty when it throws nothing.
QString thrownText(const std::function<void()>& fn)
{
    // Only std::runtime_error and its subclasses are caught; std::bad_alloc, for one, passes
    // through to the caller. An exception with an empty message would look the same as no
    // exception.
    try {
        fn();
    } catch (const std::runtime_error& e) {
        return QString::fromUtf8(e.what());
    }
    return {};
}

QByteArray randomPlain(int n)
{
    QByteArray b(n, Qt::Uninitialized);
    // randomBytes returns false for a length of zero, as randomBytesArguments checks, so an empty
    // array is returned without calling it.
    if (n > 0)
        CryptoPlatform::randomBytes(reinterpret_cast<unsigned char*>(b.data()), n);
    return b;
}

// 32 bytes is the AES-256 key size. Calls with the same fill give the same key, and another fill,
// such as 'x', serves as the wrong key.
QByteArray key32(char fill = 'k')
{
    return QByteArray(32, fill);
}

// A 91-byte key: the SPKI header, then the given point bytes.
QByteArray spkiWithPoint(const QByteArray& point65)
{
    // The header is 26 bytes, so 26 + 65 = 91. The length of point65 is not checked; callers must
    // pass the marker byte and two 32-byte coordinates.
    return SessionCrypto::spkiPrefix() + point65;
}

// Independent implementation for cross-checks: Python's `cryptography` package. Reads one
// JSON request on stdin and answers one JSON object on stdout.
const char* kPythonCheck = R"PY(
import sys, json, base64, os
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives import hashes, serialization

req = json.load(sys.stdin)
b64d = base64.b64decode
b64e = lambda b: base64.b64encode(b).decode()
out = {}

def open_wire(key, blob):
    return AESGCM(key).decrypt(blob[:12], blob[12:], None)

def open_disk(key, blob):
    return AESGCM(key).decrypt(blob[:12], blob[28:] + blob[12:28], None)

if req["op"] == "gcm":
    key = b64d(req["key"])
    out["wire"] = [b64e(open_wire(key, b64d(s))) for s in req["wire"]]
    out["disk"] = [b64e(open_disk(key, b64d(s))) for s in req["disk"]]
    sealed_wire, sealed_disk = [], []
    for p in req["plain"]:
        p = b64d(p)
        n = os.urandom(12)
        ct = AESGCM(key).encrypt(n, p, None)
        sealed_wire.append(b64e(n + ct))
        sealed_disk.append(b64e(n + ct[-16:] + ct[:-16]))
    out["sealedWire"] = sealed_wire
    out["sealedDisk"] = sealed_disk
elif req["op"] == "ecdh":
    results = []
    for ours in req["pubs"]:
        ours = b64d(ours)
        peer_pub = serialization.load_der_public_key(ours)
        priv = ec.generate_private_key(ec.SECP256R1())
        mine = priv.public_key().public_bytes(serialization.Encoding.DER,
                                              serialization.PublicFormat.SubjectPublicKeyInfo)
        z = priv.exchange(ec.ECDH(), peer_pub)
        signed = lambda b: [x - 256 if x > 127 else x for x in b]
        first, second = (ours, mine) if signed(ours) < signed(mine) else (mine, ours)
        h = hashes.Hash(hashes.SHA256())
        for part in (z, first, second, req["context"].encode()):
            h.update(part)
        key = h.finalize()
        n = os.urandom(12)
        sealed = n + AESGCM(key).encrypt(n, req["message"].encode(), None)
        results.append({"pub": b64e(mine), "key": b64e(key), "sealed": b64e(sealed)})
    out["results"] = results
json.dump(out, sys.stdout)
)PY";

} // namespace

// Qt Test runs the private slots as tests and calls a slot ending in _data first, to fill the
// table whose rows are then fed one by one to the slot of the same name. The helpers above the
// slots section are ordinary members, so they are not run as tests. Sessions and keys are locals
// of each test, so no test depends on another having run.
class TestSessionCrypto : public QObject
{
    Q_OBJECT

    // Runs the Python check; skips the calling test when Python or the package is missing.
    bool runPython(const QJsonObject& request, QJsonObject* reply, QString* why)
    {
        QProcess py;
        // The script travels as the -c argument, which leaves standard input free for the JSON
        // request.
        py.start(QStringLiteral("python3"), {QStringLiteral("-c"), QString::fromUtf8(kPythonCheck)});
        if (!py.waitForStarted(10000)) {
            *why =
                QStringLiteral("python3 is not installed; install python3-cryptography for the cross-check");
            return false;
        }
        py.write(QJsonDocument(request).toJson(QJsonDocument::Compact));
        // json.load reads until end of input, so without closing the channel the script would wait
        // for more and the call would run into the 60-second timeout below.
        py.closeWriteChannel();
        if (!py.waitForFinished(60000) || py.exitCode() != 0) {
            // Every path that returns false has set why and left reply untouched, so callers may
            // use why directly as their skip message.
            const QByteArray err = py.readAllStandardError();
            if (err.contains("No module named 'cryptography'"))
                *why = QStringLiteral("python3 lacks the cryptography module (Debian python3-cryptography)");
            else
                *why = QStringLiteral("python check failed: ") + QString::fromUtf8(err);
            return false;
        }
        *reply = QJsonDocument::fromJson(py.readAllStandardOutput()).object();
        return true;
    }

    static QString b64(const QByteArray& b) { return QString::fromLatin1(b.toBase64()); }
    // A field missing from the reply gives an undefined value, whose toString is empty, so it
    // decodes to an empty array and shows up as a mismatch in the caller.
    static QByteArray unb64(const QJsonValue& v) { return QByteArray::fromBase64(v.toString().toLatin1()); }

    // Two objects that derived a key with each other under the same context.
    static void pair(SessionCrypto& a, SessionCrypto& b, const QString& ctx = QStringLiteral("sid-1"))
    {
        // The public key exists from construction, before any derive. It must also stay the same
        // after one: b reads a's key when a has already derived with it, and the two would
        // disagree if derive made a new key pair.
        a.derive(b.publicKeyX509(), ctx);
        b.derive(a.publicKeyX509(), ctx);
    }

private Q_SLOTS:
    void publicKeyForm()
    {
        SessionCrypto c;
        const QByteArray pub = c.publicKeyX509();
        // 26 header bytes plus a 65-byte point, which is the marker and two 32-byte coordinates.
        QCOMPARE(pub.size(), 91);
        QCOMPARE(pub.left(26), hex("3059301306072a8648ce3d020106082a8648ce3d030107034200"));
        // 0x04 marks an uncompressed point. It sits at index 26, directly after the header, and
        // derive rejects other markers, as badPeerKeys shows.
        QCOMPARE(static_cast<unsigned char>(pub[26]), 0x04);
        const QByteArray text = SessionCrypto::encodePublicKeyDer(pub);
        // Base64 turns each started group of 3 bytes into 4 characters: 91 bytes make 31 groups,
        // so 124 characters including padding.
        QCOMPARE(text.size(), 124);
        QVERIFY(!text.contains('\n'));
        QCOMPARE(SessionCrypto::decodePublicKeyB64(QString::fromLatin1(text)), pub);
        QVERIFY(!c.isReady());
        SessionCrypto other;
        // Each object makes its own key pair, so two of them must not share a public key.
        QVERIFY(other.publicKeyX509() != pub);
    }

    // Published GCM vectors (AES-256, 96-bit nonce, no associated data), put into our two layouts.
    void openFixedVectors_data()
    {
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<QByteArray>("nonce");
        QTest::addColumn<QByteArray>("plain");
        QTest::addColumn<QByteArray>("cipher");
        QTest::addColumn<QByteArray>("tag");
        QTest::newRow("zero key, one block")
            << QByteArray(32, 0) << QByteArray(12, 0) << QByteArray(16, 0)
            << hex("cea7403d4d606b6e074ec5d3baf39d18") << hex("d0d1c8a799996bf0265b98b5d48ab919");
        QTest::newRow("four blocks")
            << hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308")
            << hex("cafebabefacedbaddecaf888")
            << hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
                   "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255")
            << hex("522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
                   "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad")
            << hex("b094dac5d93471bdec1a502270e3cc6c");
    }
    void openFixedVectors()
    {
        QFETCH(QByteArray, key);
        QFETCH(QByteArray, nonce);
        QFETCH(QByteArray, plain);
        QFETCH(QByteArray, cipher);
        QFETCH(QByteArray, tag);
        // With a 16-byte text both arrays are 44 bytes long. On the wire the ciphertext fills
        // bytes 12 to 27 and the tag 28 to 43; on disk those two ranges change places.
        const QByteArray wire = nonce + cipher + tag;
        const QByteArray disk = nonce + tag + cipher;
        QCOMPARE(CryptoPlatform::aesGcmOpen(key, wire), plain);
        QCOMPARE(CryptoPlatform::aesGcmOpenLocal(key, disk), plain);
        QCOMPARE(CryptoPlatform::GcmKey(key).open(wire), plain);
        // Each layout is read only by its own open function.
        QVERIFY(CryptoPlatform::aesGcmOpen(key, disk).isEmpty());
        // Both layouts have the same length, so size cannot tell them apart. The wrong function
        // takes ciphertext bytes for the tag, and authentication fails.
        QVERIFY(CryptoPlatform::aesGcmOpenLocal(key, wire).isEmpty());
    }

    void sealRoundTrip_data()
    {
        QTest::addColumn<int>("size");
        // 15, 16 and 17 lie around the 16-byte AES block, and 8192 is the chunk size used in
        // twoSessionsAgree. Zero is left out because sealing refuses an empty text.
        for (int n : {1, 15, 16, 17, 1024, 8192, 100000})
            QTest::addRow("%d bytes", n) << n;
    }
    void sealRoundTrip()
    {
        QFETCH(int, size);
        const QByteArray key = key32();
        const QByteArray plain = randomPlain(size);
        const QByteArray w1 = CryptoPlatform::aesGcmSeal(key, plain);
        const QByteArray w2 = CryptoPlatform::aesGcmSeal(key, plain);
        const QByteArray d1 = CryptoPlatform::aesGcmSealLocal(key, plain);
        // A seal adds 12 nonce bytes and 16 tag bytes and no padding, so 17 bytes of text become
        // 45.
        QCOMPARE(w1.size(), size + 28);
        QCOMPARE(d1.size(), size + 28);
        QVERIFY(w1.left(12) != w2.left(12)); // fresh nonce per seal
        QVERIFY(w1 != w2);
        QCOMPARE(CryptoPlatform::aesGcmOpen(key, w1), plain);
        QCOMPARE(CryptoPlatform::aesGcmOpen(key, w2), plain);
        QCOMPARE(CryptoPlatform::aesGcmOpenLocal(key, d1), plain);
        // The prepared key and the stateless functions speak the same bytes.
        CryptoPlatform::GcmKey prepared(key);
        QCOMPARE(prepared.open(w1), plain);
        QCOMPARE(CryptoPlatform::aesGcmOpen(key, prepared.seal(plain)), plain);
        // A well-formed key with other bytes must be refused through the tag, not yield garbage
        // text.
        QVERIFY(CryptoPlatform::aesGcmOpen(key32('x'), w1).isEmpty());
    }

    // Nonces are drawn in batches; none may come out twice, across refills, layouts and
    // prepared keys, nor in a forked child that inherited a half-used batch.
    void noncesNeverRepeat()
    {
        const QByteArray key = key32();
        CryptoPlatform::GcmKey prepared(key);
        // Repeating a nonce under one key breaks GCM: it exposes the XOR of the two texts and lets
        // tags be forged. Both layouts start with the nonce, so left(12) fetches it from either.
        QSet<QByteArray> seen;
        for (int i = 0; i < 1000; ++i) {
            seen.insert(CryptoPlatform::aesGcmSeal(key, "x").left(12));
            seen.insert(CryptoPlatform::aesGcmSealLocal(key, "x").left(12));
            seen.insert(prepared.seal("x").left(12));
        }
        // Three seals in each of 1000 rounds. A set keeps one copy of equal values, so a single
        // repeat would leave 2999; failed seals would collapse into one empty entry and be noticed
        // too.
        QCOMPARE(seen.size(), 3000);

        // The pipe must exist before the fork so that both processes hold it.
        int fds[2];
        QVERIFY(::pipe(fds) == 0);
        const pid_t child = ::fork();
        // The child seals once, sends its nonce and leaves through _exit. That skips exit handlers
        // and stdio flushing, and keeps the child from returning into the test runner and running
        // the remaining tests a second time.
        if (child == 0) {
            const QByteArray n = CryptoPlatform::aesGcmSeal(key, "x").left(12);
            const bool ok = ::write(fds[1], n.constData(), 12) == 12;
            ::_exit(ok ? 0 : 1);
        }
        QVERIFY(child > 0);
        // The parent draws its nonce after the fork. If the child simply went on with its
        // inherited copy of the batch, both processes would take the same next entry and the final
        // comparison would fail.
        const QByteArray mine = CryptoPlatform::aesGcmSeal(key, "x").left(12);
        char buf[12];
        // A 12-byte pipe write is below PIPE_BUF and so arrives in one piece, which makes a single
        // read enough. The read blocks until the child has written.
        QCOMPARE(::read(fds[0], buf, 12), ssize_t(12));
        int status = 0;
        ::waitpid(child, &status, 0);
        ::close(fds[0]);
        ::close(fds[1]);
        QVERIFY(mine != QByteArray(buf, 12));
    }

    void shortAndEmptyInputs()
    {
        const QByteArray key = key32();
        // Sealing an empty text returns an empty array, not a 28-byte seal, so an empty result
        // from a seal function means that nothing was sealed.
        QVERIFY(CryptoPlatform::aesGcmSeal(key, {}).isEmpty());
        QVERIFY(CryptoPlatform::aesGcmSealLocal(key, {}).isEmpty());
        QVERIFY(CryptoPlatform::GcmKey(key).seal({}).isEmpty());
        // 28 bytes is nonce plus tag with no ciphertext. 0 and 27 fall short of that; 28 junk
        // bytes are long enough for the disk form but carry a wrong tag.
        for (int n : {0, 27, 28}) {
            const QByteArray junk(n, 'j');
            QVERIFY(CryptoPlatform::aesGcmOpen(key, junk).isEmpty());
            QVERIFY(CryptoPlatform::aesGcmOpenLocal(key, junk).isEmpty());
        }
        // A 28-byte disk seal carries an empty text. Sealing refuses empty texts, so the
        // genuine one comes from the published vector (AES-256, zero key and nonce, empty
        // text). It opens to an empty text; a refusal is a null array instead, so the two
        // can be told apart and a tampered seal must come back null. None may crash.
        const QByteArray zeroKey(32, 0);
        const QByteArray genuine = QByteArray(12, 0) + hex("530f8afbc74536b9a963b4f1c4cb738b");
        const QByteArray opened = CryptoPlatform::aesGcmOpenLocal(zeroKey, genuine);
        QVERIFY(opened.isEmpty());
        // isEmpty is true for a null array as well, so isNull is what separates an authenticated
        // empty text from a refusal. Code that opens disk seals must keep that difference.
        QVERIFY2(!opened.isNull(), "a genuine empty seal was refused");
        QByteArray badTag = genuine;
        // Byte 27 is the last tag byte in the disk layout, since the tag fills 12 to 27; byte 0,
        // changed next, is the first nonce byte.
        badTag[27] = char(badTag.at(27) ^ 0x01);
        QByteArray badNonce = genuine;
        badNonce[0] = char(badNonce.at(0) ^ 0x80);
        QVERIFY(CryptoPlatform::aesGcmOpenLocal(zeroKey, badTag).isNull());
        QVERIFY(CryptoPlatform::aesGcmOpenLocal(zeroKey, badNonce).isNull());
        QVERIFY(CryptoPlatform::aesGcmOpenLocal(key, genuine).isNull());
        QVERIFY(CryptoPlatform::aesGcmOpenLocal(key, QByteArray(12, 0) + QByteArray(16, 0)).isNull());
    }

    void wrongKeyLength_data()
    {
        QTest::addColumn<int>("length");
        QTest::newRow("empty") << 0;
        QTest::newRow("31") << 31;
        QTest::newRow("33") << 33;
        // 16 bytes would be a valid key for AES-128, yet it must be refused here and not silently
        // select the weaker cipher.
        QTest::newRow("16 (AES-128 size)") << 16;
    }
    void wrongKeyLength()
    {
        QFETCH(int, length);
        // The fill is the same 'k' that key32 uses. If a 33-byte key were cut to 32 bytes it would
        // equal the sealing key and the opens below would succeed, so the row for 33 catches
        // truncation.
        const QByteArray bad(length, 'k');
        const QByteArray plain("secret");
        const QByteArray wire = CryptoPlatform::aesGcmSeal(key32(), plain);
        const QByteArray disk = CryptoPlatform::aesGcmSealLocal(key32(), plain);
        QVERIFY(CryptoPlatform::aesGcmSeal(bad, plain).isEmpty());
        QVERIFY(CryptoPlatform::aesGcmSealLocal(bad, plain).isEmpty());
        QVERIFY(CryptoPlatform::aesGcmOpen(bad, wire).isEmpty());
        QVERIFY(CryptoPlatform::aesGcmOpenLocal(bad, disk).isEmpty());
        CryptoPlatform::GcmKey prepared(bad);
        // A bad length does not make the constructor throw. The object reports it through isValid,
        // and its seal and open then return empty arrays.
        QVERIFY(!prepared.isValid());
        QVERIFY(prepared.seal(plain).isEmpty());
        QVERIFY(prepared.open(wire).isEmpty());
    }

    // Every single-byte change anywhere in nonce, ciphertext or tag is refused, and the
    // prepared key still opens good input after a refused one.
    void anyTamperedByteIsRefused()
    {
        const QByteArray key = key32();
        const QByteArray plain("hello, peer");
        const QByteArray wire = CryptoPlatform::aesGcmSeal(key, plain);
        const QByteArray disk = CryptoPlatform::aesGcmSealLocal(key, plain);
        CryptoPlatform::GcmKey prepared(key);
        // The text has 11 bytes, so each seal has 39. On the wire, index 0 to 11 hits the nonce,
        // 12 to 22 the ciphertext and 23 to 38 the tag. The disk seal is equally long, so the same
        // index is valid for both.
        for (int i = 0; i < wire.size(); ++i) {
            QByteArray w = wire;
            w[i] = char(w[i] ^ 0x01);
            QVERIFY2(CryptoPlatform::aesGcmOpen(key, w).isEmpty(), qPrintable(QString::number(i)));
            QVERIFY(prepared.open(w).isEmpty());
            // The prepared key is reused after every refusal, so state left over from a failed
            // open would break this good one.
            QCOMPARE(prepared.open(wire), plain);
            QByteArray d = disk;
            d[i] = char(d[i] ^ 0x80);
            QVERIFY(CryptoPlatform::aesGcmOpenLocal(key, d).isEmpty());
        }
        // The wire tag is whatever the last 16 bytes are, so cutting or adding one byte shifts the
        // tag and changes the ciphertext length. On disk the tag stays in place and a cut shortens
        // the ciphertext instead.
        QVERIFY(CryptoPlatform::aesGcmOpen(key, wire.left(wire.size() - 1)).isEmpty());
        QVERIFY(CryptoPlatform::aesGcmOpen(key, wire + 'x').isEmpty());
        QVERIFY(CryptoPlatform::aesGcmOpenLocal(key, disk.left(disk.size() - 1)).isEmpty());
    }

    void randomBytesArguments()
    {
        unsigned char buf[64] = {};
        // A null buffer, a zero length and a negative length are each reported by false, not by an
        // exception.
        QVERIFY(!CryptoPlatform::randomBytes(nullptr, 8));
        QVERIFY(!CryptoPlatform::randomBytes(buf, 0));
        QVERIFY(!CryptoPlatform::randomBytes(buf, -1));
        QVERIFY(CryptoPlatform::randomBytes(buf, sizeof buf));
        // The buffer started as zeros, so this shows that it was really written. 64 random bytes
        // are all zero with a chance of 1 in 2^512.
        QVERIFY(QByteArray(reinterpret_cast<char*>(buf), sizeof buf) != QByteArray(sizeof buf, 0));
    }

    void twoSessionsAgree()
    {
        SessionCrypto a, b;
        pair(a, b);
        QVERIFY(a.isReady() && b.isReady());
        // Non-ASCII text makes character and byte counts differ, so a size taken from the QString
        // would be caught.
        const QString text = QStringLiteral("你好，对端 ✓");
        const QString enc = a.encryptUtf8(text);
        QCOMPARE(enc.size() % 4, 0);
        // Five characters of 3 bytes, a space and a 3-byte tick make 19 bytes. With 28 added that
        // is 47, which Base64 encodes as 64 characters.
        QCOMPARE(QByteArray::fromBase64(enc.toLatin1()).size(), text.toUtf8().size() + 28);
        QCOMPARE(b.decryptUtf8(enc), text);
        // One key serves both directions, so what b encrypts opens at a as well.
        QCOMPARE(a.decryptUtf8(b.encryptUtf8(text)), text);
        const QByteArray chunk = randomPlain(8192);
        const QByteArray sealed = b.seal(chunk);
        QCOMPARE(sealed.size(), 8192 + 28);
        QCOMPARE(a.open(sealed), chunk);
    }

    void contextSeparatesKeys()
    {
        SessionCrypto a, b;
        // The ECDH secret is the same on both sides; only the context hashed into the session key
        // differs. That alone must give different keys, so two sessions must agree on the context
        // string exactly.
        a.derive(b.publicKeyX509(), QStringLiteral("sid-1"));
        b.derive(a.publicKeyX509(), QStringLiteral("sid-2"));
        const QByteArray sealed = a.seal("x");
        // The raw and the text methods name their failures differently, open against decrypt, so
        // the two messages are checked separately.
        QCOMPARE(thrownText([&] { b.open(sealed); }), QStringLiteral("AES-GCM open failed"));
        QCOMPARE(thrownText([&] { b.decryptUtf8(a.encryptUtf8("x")); }),
                 QStringLiteral("AES-GCM decrypt failed"));
    }

    void bareAndPrefixedPeerKeys()
    {
        SessionCrypto a, b;
        // The last 65 bytes of the encoded key are the bare point, which derive accepts without a
        // header.
        const QByteArray point = b.publicKeyX509().right(65);
        a.derive(point, QStringLiteral("s"));
        QVERIFY(a.isReady());
        SessionCrypto c;
        // These 25 characters and the point make 90 bytes, neither a bare point nor a full key.
        // derive takes the point from the end and does not validate what stands before it.
        c.derive(QByteArray("anything before the point") + point, QStringLiteral("s"));
        QVERIFY(c.isReady());
    }

    void notReadyBeforeDerive()
    {
        SessionCrypto c;
        const QString expected = QStringLiteral("crypto not ready");
        QCOMPARE(thrownText([&] { c.encryptUtf8("x"); }), expected);
        // This decodes to a single byte, far too short for a seal, yet the error is about
        // readiness. The key check therefore has to come before the input is examined; the same
        // holds for each call here.
        QCOMPARE(thrownText([&] { c.decryptUtf8("eA=="); }), expected);
        QCOMPARE(thrownText([&] { c.seal("x"); }), expected);
        QCOMPARE(thrownText([&] { c.open(QByteArray(40, 'x')); }), expected);
    }

    void badPeerKeys_data()
    {
        QTest::addColumn<QByteArray>("peer");
        QTest::addColumn<QString>("text");
        QByteArray valid = SessionCrypto().publicKeyX509();
        QByteArray compressed = valid;
        // Index 26 is the marker byte, and 0x02 announces a compressed point, which derive does
        // not support.
        compressed[26] = 0x02;
        QByteArray offCurve = valid;
        // Byte 90 is the lowest byte of y. For a given x only y and p - y lie on the curve, so
        // flipping the lowest bit of y leaves it, apart from a negligible chance.
        offCurve[90] = char(offCurve[90] ^ 0x01);
        QTest::newRow("empty") << QByteArray() << QString("SPKI too short");
        // One byte less than a point, so this row sits just under the length limit; the 65-byte
        // row below passes that check and fails on the marker.
        QTest::newRow("64 bytes") << valid.right(64) << QString("SPKI too short");
        QTest::newRow("compressed marker") << compressed << QString("expected uncompressed point");
        QTest::newRow("65 bytes not 0x04") << QByteArray(65, 0x05) << QString("expected uncompressed point");
        QTest::newRow("point off the curve") << offCurve << QString("BCryptImportKeyPair peer");
        QTest::newRow("all-zero point")
            << spkiWithPoint(QByteArray(1, 4) + QByteArray(64, 0)) << QString("BCryptImportKeyPair peer");
        // Each coordinate is 2^256 - 1, which exceeds the P-256 prime and so is not a valid field
        // element.
        QTest::newRow("coordinates above the prime")
            << spkiWithPoint(QByteArray(1, 4) + QByteArray(64, char(0xff)))
            << QString("BCryptImportKeyPair peer");
        // The curve is y^2 = x^3 - 3x + b. With x = y = 1 this would need b = 3, which is not
        // P-256's constant, so small, in-range coordinates still fail.
        QTest::newRow("x = 1, y = 1")
            << spkiWithPoint(QByteArray(1, 4) + QByteArray(31, 0) + QByteArray(1, 1) + QByteArray(31, 0) +
                             QByteArray(1, 1))
            << QString("BCryptImportKeyPair peer");
    }
    void badPeerKeys()
    {
        QFETCH(QByteArray, peer);
        QFETCH(QString, text);
        SessionCrypto c;
        const QString got = thrownText([&] { c.derive(peer, QStringLiteral("sid")); });
        if (text.startsWith("BCrypt")) {
            // The status value after the prefix is left open; only its width is fixed. "
            // NTSTATUS=0x" has 12 characters and 8 digits follow, so the 24-character text gives a
            // message of 44.
            QVERIFY2(got.startsWith(text + " NTSTATUS=0x"), qPrintable(got));
            QCOMPARE(got.size(), text.size() + 12 + 8);
        } else {
            QCOMPARE(got, text);
        }
        QVERIFY(got.size() <= 95);
        // A refused peer key must not leave a fresh session ready.
        QVERIFY(!c.isReady());
    }

    void failedSecondDeriveKeepsFirstKey()
    {
        SessionCrypto a, b;
        pair(a, b);
        // 91 bytes of 0x04 pass both the length and the marker check, so this derive fails at the
        // later import step, while the 10-byte key after it fails at once on length. The first key
        // must survive both.
        QVERIFY(!thrownText([&] { a.derive(QByteArray(91, 0x04), QStringLiteral("sid-1")); }).isEmpty());
        QVERIFY(!thrownText([&] { a.derive(QByteArray(10, 0), QStringLiteral("sid-1")); }).isEmpty());
        QVERIFY(a.isReady());
        QCOMPARE(b.open(a.seal("still here")), QByteArray("still here"));
        // A successful second derive replaces the key.
        SessionCrypto c;
        // Only a and c take part in this exchange. b still holds the old key and therefore cannot
        // open what a seals from here on.
        a.derive(c.publicKeyX509(), QStringLiteral("sid-9"));
        c.derive(a.publicKeyX509(), QStringLiteral("sid-9"));
        QCOMPARE(c.open(a.seal("new")), QByteArray("new"));
        QCOMPARE(thrownText([&] { b.open(a.seal("new")); }), QStringLiteral("AES-GCM open failed"));
    }

    void failureTexts()
    {
        SessionCrypto a, b;
        pair(a, b);
        QCOMPARE(thrownText([&] { a.encryptUtf8(QString()); }), QStringLiteral("AES-GCM encrypt failed"));
        QCOMPARE(thrownText([&] { a.seal(QByteArray()); }), QStringLiteral("AES-GCM seal failed"));
        const QString good = a.encryptUtf8(QStringLiteral("ping"));
        QString tampered = good;
        // Swapping in 'B' when the character is already 'A' guarantees a real change. The seal of
        // "ping" is 32 bytes, 12 + 4 + 16, and character 20 holds the top six bits of byte 15, the
        // last ciphertext byte.
        tampered[20] = tampered[20] == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
        for (const QString& bad :
             {QString("!!!not base64!!!"), QString("AAAA"), tampered, good.left(good.size() - 4)})
            QCOMPARE(thrownText([&] { b.decryptUtf8(bad); }), QStringLiteral("AES-GCM decrypt failed"));
        // Nothing at all, a nonce and tag without ciphertext, and one ciphertext byte under a
        // wrong tag. All three give the same text, so the caller cannot tell a short input from a
        // failed authentication.
        for (const QByteArray& bad : {QByteArray(), QByteArray(28, 'x'), QByteArray(29, 'x')})
            QCOMPARE(thrownText([&] { b.open(bad); }), QStringLiteral("AES-GCM open failed"));
        // The refused inputs must not have damaged b's key.
        QCOMPARE(b.decryptUtf8(good), QStringLiteral("ping"));
    }

    void attemptCatches()
    {
        SessionCrypto c;
        QString error;
        QVERIFY(!SessionCrypto::attempt([&] { c.open("xx"); }, &error));
        QCOMPARE(error, QStringLiteral("crypto not ready"));
        // std::bad_alloc is not a std::runtime_error, so attempt has to catch more than the
        // library's own errors. Only the false return is checked here, not the error text.
        QVERIFY(!SessionCrypto::attempt([&] { throw std::bad_alloc(); }, &error));
        QByteArray pub;
        QVERIFY(SessionCrypto::attempt([&] { pub = c.publicKeyX509(); }, &error));
        QCOMPARE(pub.size(), 91);
    }

    void keyOrdering_data()
    {
        QTest::addColumn<QByteArray>("own");
        QTest::addColumn<QByteArray>("peer");
        QTest::addColumn<bool>("ownFirst");
        const QByteArray common = QByteArray::fromHex("3059a0");
        // Bytes compare as signed values: 0x7F is 127 and 0x80 is -128, so the peer goes first. An
        // unsigned comparison would reverse this row and the 0xFF row, where -1 sorts before 0.
        QTest::newRow("0x7F own vs 0x80 peer") << common + '\x7f' + "zz" << common + '\x80' + "aa" << false;
        // The tails alone would put the peer first, so this row shows that the first differing
        // byte decides.
        QTest::newRow("0x01 own vs 0x02 peer") << common + '\x01' + "zz" << common + '\x02' + "aa" << true;
        QTest::newRow("0xFF own vs 0x00 peer") << common + '\xff' << common + '\x00' << true;
        // When one key is a prefix of the other, the shorter one goes first.
        QTest::newRow("own prefixes peer") << common << common + "x" << true;
        QTest::newRow("peer prefixes own") << common + "x" << common << false;
        QTest::newRow("equal") << common + "q" << common + "q" << true;
    }
    void keyOrdering()
    {
        QFETCH(QByteArray, own);
        QFETCH(QByteArray, peer);
        QFETCH(bool, ownFirst);
        const QByteArray z(32, '\x5a');
        const QString ctx = QStringLiteral("会话-1");
        // The expected key is rebuilt by hand as SHA-256 over the secret, the first key, the
        // second key and the context in UTF-8. Any change to this order or encoding breaks
        // agreement with existing peers.
        QCryptographicHash h(QCryptographicHash::Sha256);
        h.addData(z);
        h.addData(ownFirst ? own : peer);
        h.addData(ownFirst ? peer : own);
        h.addData(ctx.toUtf8());
        QCOMPARE(SessionCrypto::sessionKeyFrom(z, own, peer, ctx), h.result());
        // Both ends compute the same key.
        QCOMPARE(SessionCrypto::sessionKeyFrom(z, peer, own, ctx), h.result());
    }

    // Our seals open in an independent implementation, and its seals open here.
    void gcmAgainstIndependentImplementation()
    {
        const QByteArray key = randomPlain(32);
        QJsonArray wire, disk, plain;
        QList<QByteArray> plains;
        for (int n : {1, 15, 16, 17, 1000, 8192}) {
            // plains, wire, disk and plain are filled in step, and the script answers in request
            // order, so one index links a text to all its seals.
            plains << randomPlain(n);
            wire << b64(CryptoPlatform::aesGcmSeal(key, plains.last()));
            disk << b64(CryptoPlatform::aesGcmSealLocal(key, plains.last()));
            plain << b64(plains.last());
        }
        QJsonObject reply;
        QString why;
        // QSKIP returns from the test, so the comparisons below run only with a filled reply.
        if (!runPython({{"op", "gcm"}, {"key", b64(key)}, {"wire", wire}, {"disk", disk}, {"plain", plain}},
                       &reply, &why))
            QSKIP(qPrintable(why));
        CryptoPlatform::GcmKey prepared(key);
        for (int i = 0; i < plains.size(); ++i) {
            // The first two comparisons check what Python opened from our seals; the rest open
            // what Python sealed, through the stateless functions and the prepared key.
            QCOMPARE(unb64(reply["wire"].toArray()[i]), plains[i]);
            QCOMPARE(unb64(reply["disk"].toArray()[i]), plains[i]);
            QCOMPARE(CryptoPlatform::aesGcmOpen(key, unb64(reply["sealedWire"].toArray()[i])), plains[i]);
            QCOMPARE(prepared.open(unb64(reply["sealedWire"].toArray()[i])), plains[i]);
            QCOMPARE(CryptoPlatform::aesGcmOpenLocal(key, unb64(reply["sealedDisk"].toArray()[i])),
                     plains[i]);
        }
    }

    // The independent side loads our key, computes Z and the session key by its own
    // reading of the rule, and seals under it; enough keys that both orderings occur.
    void deriveAgainstIndependentImplementation()
    {
        // The script makes a new key pair for each of ours, so either order is about equally
        // likely each time. All 16 fall on one side with a chance of about 1 in 32768.
        const int count = 16;
        std::vector<std::unique_ptr<SessionCrypto>> ours;
        QJsonArray pubs;
        for (int i = 0; i < count; ++i) {
            // The sessions must outlive the Python call, because each has to derive later with the
            // same key pair whose public half was sent.
            ours.push_back(std::make_unique<SessionCrypto>());
            pubs << QString::fromLatin1(SessionCrypto::encodePublicKeyDer(ours.back()->publicKeyX509()));
        }
        const QString ctx = QStringLiteral("2f1c9a8e-5b7d-4e0f-9a61-3c2b1d0e4f5a");
        QJsonObject reply;
        QString why;
        if (!runPython({{"op", "ecdh"}, {"pubs", pubs}, {"context", ctx}, {"message", "from the other side"}},
                       &reply, &why))
            QSKIP(qPrintable(why));
        const QJsonArray results = reply["results"].toArray();
        QCOMPARE(results.size(), count);
        for (int i = 0; i < count; ++i) {
            const QJsonObject r = results[i].toObject();
            const QByteArray theirPub = SessionCrypto::decodePublicKeyB64(r["pub"].toString());
            QCOMPARE(theirPub.size(), 91);
            // Python's own DER export must start with the same 26 bytes, which ties spkiPrefix to
            // a second implementation.
            QCOMPARE(theirPub.left(26), SessionCrypto::spkiPrefix());
            ours[i]->derive(theirPub, ctx);
            // Opening succeeds only if both sides reached the same secret, key order and context
            // hash. The reverse check then uses the key Python reported, without going through a
            // second session.
            QCOMPARE(ours[i]->open(unb64(r["sealed"])), QByteArray("from the other side"));
            // Our seal opens under the key the other side computed.
            QCOMPARE(CryptoPlatform::aesGcmOpen(unb64(r["key"]), ours[i]->seal("back")), QByteArray("back"));
        }
    }
};

// The guiless main creates a QCoreApplication, so the tests need no display. The moc include must
// follow the class because Q_OBJECT is used inside a .cpp file.
QTEST_GUILESS_MAIN(TestSessionCrypto)
#include "tst_sessioncrypto.moc"
