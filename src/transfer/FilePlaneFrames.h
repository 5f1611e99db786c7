#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

// The wire forms of the file plane, without any engine state: the binary "VLF1" frame,
// its three plains (chunk, ack, meta) and the FILE_META objects. Everything here is a
// plain function on bytes and JSON, so the parser can be fuzzed on its own.
//
// Frame (multi-byte integers big-endian):
//   "VLF1" | version 1 | kind | 2 reserved | sidLen | sid | devLen | dev | sealed
// The header is clear text; the sealed part is the session-key seal of the plain
// (12-byte nonce, ciphertext, 16-byte tag).
//   chunk plain: n | fileId | offset u64 | flags (bit 0 = last) | data
//   ack plain:   n | fileId | offset u64 | done (non-zero = done)
//   meta plain:  compact JSON object, its "op" one of "REQ", "RESP", "ERR", "CANCEL"
//
// Everything a peer sends is bounded before it is used: numbers saturate instead of
// overflowing, offsets beyond 2^63 - 1 are refused, and texts and plains have upper sizes.
namespace FilePlane {

constexpr quint8 kVersion = 1;
enum Kind : quint8
{
    KindChunk = 1,
    KindAck = 2,
    KindMeta = 3,
};

constexpr int kHeaderFixedBytes = 10; // magic, version, kind, reserved, both length bytes
constexpr int kSealOverhead = 28;     // nonce and tag
constexpr int kMaxIdBytes = 255;
// No frame we send comes near this (a chunk frame holds at most 8192 data bytes); larger
// ones, which only the relay could carry, are not looked at.
constexpr int kMaxFrameBytes = 65536;

constexpr int kDefaultChunk = 8192;
constexpr int kMaxChunk = 8192;
constexpr int kMinChunk = 1024;

// Meta plains we act on, and the longest relPath a request may name. Both far exceed
// anything a real listing produces.
constexpr int kMaxMetaBytes = 16384;
constexpr int kMaxRelPathChars = 4096;

// At least 8 bytes, beginning with the magic: the datagram intake's test.
bool hasMagic(const QByteArray& datagram);

// A frame's parts. The IDs are the raw UTF-8 bytes as carried.
struct Frame
{
    quint8 kind = 0;
    QByteArray sessionId;
    QByteArray deviceId;
    QByteArray sealed;
};

// Header + sealed part; empty when either ID is longer than 255 bytes.
QByteArray encodeFrame(quint8 kind, const QByteArray& sessionIdUtf8, const QByteArray& deviceIdUtf8,
                       const QByteArray& sealed);
// The same appended to `out` (the upload pump packs several frames into one buffer);
// false, with out unchanged, when either ID is too long.
bool appendFrame(QByteArray& out, quint8 kind, const QByteArray& sessionIdUtf8,
                 const QByteArray& deviceIdUtf8, const QByteArray& sealed);
// The structural checks in order: magic and version, both lengths inside the frame, a
// sealed part of at least 28 bytes, and at most kMaxFrameBytes in all. The kind is not
// checked here and the reserved bytes never are. The parts of *out refer to the bytes of
// `bytes` without copying them: they are valid while `bytes` is.
bool decodeFrame(const QByteArray& bytes, Frame* out);

struct Chunk
{
    QString fileId;
    qint64 offset = 0;
    bool last = false;
    QByteArray data;
};

// Empty when the file ID is longer than 255 bytes or the offset is negative.
QByteArray encodeChunk(const QString& fileId, qint64 offset, bool last, const QByteArray& data);
bool encodeChunkInto(QByteArray& out, const QByteArray& fileIdUtf8, qint64 offset, bool last,
                     const char* data, qsizetype size);
// False for a plain too short for its file ID, or an offset whose range does not fit in
// a signed 64-bit file position.
bool decodeChunk(const QByteArray& plain, Chunk* out);
// The file ID last decoded, kept so that the chunks of one stream, which all carry the
// same ID, do not each build its text anew.
struct IdCache
{
    QByteArray utf8;
    QString text;
};
// The same, taking the data out of the plain without copying it (plain is left empty).
bool takeChunk(QByteArray& plain, Chunk* out, IdCache* ids = nullptr);

struct Ack
{
    QString fileId;
    qint64 offset = 0; // offsets beyond 2^63 - 1 saturate
    bool done = false;
};

// Empty when the file ID is longer than 255 bytes (such an ack cannot be framed).
QByteArray encodeAck(const QString& fileId, qint64 offset, bool done);
bool decodeAck(const QByteArray& plain, Ack* out);

// --- numbers in meta objects ---

// a + b without overflow (saturates at the signed 64-bit limits).
qint64 saturatingAdd(qint64 a, qint64 b);

// 8192 below 1; 1024 below 1024; 8192 above 8192.
int clampChunkSize(int v);

// --- FILE_META ---

// A REQ as the serving side reads it.
struct Request
{
    QString relPath;
    int chunkSize = kDefaultChunk; // 8192 when absent, or not an integral number
    bool hasOffset = false;
    qint64 offset = 0;
    bool hasLength = false;
    qint64 length = 0;
};
Request parseRequest(const QJsonObject& meta);
// A relPath we do not look up at all: too long, or holding a NUL.
bool relPathAcceptable(const QString& relPath);

// What a REQ asks of a file of the given size.
struct ServePlan
{
    qint64 offset = 0;   // clamped to 0 .. size
    qint64 end = 0;      // exclusive; offset <= end <= size
    bool stream = false; // a positive "length": a byte-range fetch
    bool probe = false;  // "length" 0: only the size is wanted
};
ServePlan planServe(const Request& req, qint64 size);

// A RESP as the requesting side reads it.
struct Response
{
    QString fileId;
    QString relPath;
    QString name;
    qint64 size = 0;
    int chunkSize = 0;
    bool hasOffset = false;
    qint64 offset = 0;
    bool hasLength = false;
    qint64 length = 0;
};
Response parseResponse(const QJsonObject& meta);

// A file ID we key transfers by: 1 to 255 UTF-8 bytes.
bool fileIdAcceptable(const QString& fileId);
// A fresh file ID: a random UUID as 32 lower-case hex digits.
QString newFileId();

// The local name for a file the peer calls `name`: its final path component (after the
// last "/" or "\"), or, when that is empty, "." or "..", the final component of relPath
// (and "download" when that is unusable too). Never holds a separator, a NUL or a
// control character, and is never "." or "..".
QString safeFileName(const QString& name, const QString& relPath);

// The meta objects this end writes.
// A download's REQ; "offset" only when resuming (above 0).
QJsonObject makeRequest(const QString& relPath, int chunkSize, qint64 resumeOffset = 0);
QJsonObject makeRangeRequest(const QString& relPath, int chunkSize, qint64 offset, qint64 length);
QJsonObject makeResponse(const QString& fileId, const QString& relPath, const QString& name, qint64 size,
                         int chunkSize, qint64 offset, qint64 length);
QJsonObject makeError(const QString& relPath, const QString& error);
QJsonObject makeCancel(const QString& scope, const QString& relPath);

// The meta object a plain holds; empty for a plain that is too large or not a JSON object.
QJsonObject decodeMeta(const QByteArray& plain);

} // namespace FilePlane
