/*
 * Converts between the file plane's values and their bytes or JSON, and holds the rules for
 * ranges, chunk sizes and file names. A sender builds a chunk or ack plain, has it sealed
 * elsewhere and wraps it with appendFrame; a receiver runs decodeFrame, has the seal opened and
 * passes the plain to takeChunk, decodeChunk or decodeAck. JSON metas are built by the make
 * functions and read by the parse functions. Nothing is kept between calls except in buffers and
 * an IdCache that the caller owns.
 */
#include "transfer/FilePlaneFrames.h"

#include <cstring>

#include "api/JsonUtil.h"

#include <QUuid>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace FilePlane {

namespace {

constexpr char kMagic[4] = {'V', 'L', 'F', '1'};
constexpr qint64 kInt64Max = std::numeric_limits<qint64>::max();
constexpr qint64 kInt64Min = std::numeric_limits<qint64>::min();

// Writes the most significant byte first, whatever the machine's byte order: 258 becomes six zero
// bytes, then 1 and 2.
void putU64(QByteArray& out, quint64 v)
{
    char b[8];
    for (int i = 7; i >= 0; --i) {
        b[i] = char(v & 0xff);
        v >>= 8;
    }
    out.append(b, 8);
}

quint64 getU64(const char* p)
{
    quint64 v = 0;
    // The cast to quint8 matters: where char is signed, a byte of 0x80 or more would otherwise
    // extend its sign over the higher bits.
    for (int i = 0; i < 8; ++i)
        v = (v << 8) | quint64(quint8(p[i]));
    return v;
}

// n | fileId | offset u64 | flag byte, the common head of the chunk and ack plains.
QByteArray encodeIdOffsetFlag(const QString& fileId, quint64 offset, quint8 flag, qsizetype extra)
{
    // The length is written in one byte and counts UTF-8 bytes, not characters. A longer id yields
    // an empty array, which the decoder refuses.
    const QByteArray id = fileId.toUtf8();
    if (id.size() > kMaxIdBytes)
        return {};
    QByteArray out;
    // Ten bytes surround the id: one for its length, eight for the offset, one for the flag.
    out.reserve(10 + id.size() + extra);
    out.append(char(id.size()));
    out.append(id);
    putU64(out, offset);
    out.append(char(flag));
    return out;
}

// Reads the common head and reports where the data begins. For a 32-byte id the plain needs at
// least 42 bytes, the flag sits at 41 and data starts at 42. Outputs are written only on success.
bool decodeIdOffsetFlag(const QByteArray& plain, QString* fileId, quint64* offset, quint8* flag, int* dataAt,
                        IdCache* ids = nullptr)
{
    if (plain.isEmpty())
        return false;
    const int n = quint8(plain.at(0));
    if (plain.size() < n + 10)
        return false;
    if (!ids) {
        *fileId = QString::fromUtf8(plain.constData() + 1, n);
    } else {
        // Consecutive chunks of one file carry the same id, so comparing bytes saves a UTF-8
        // conversion and a new string per chunk.
        if (ids->utf8.size() != n ||
            std::memcmp(ids->utf8.constData(), plain.constData() + 1, size_t(n)) != 0) {
            ids->utf8 = QByteArray(plain.constData() + 1, n);
            ids->text = QString::fromUtf8(ids->utf8);
        }
        *fileId = ids->text;
    }
    *offset = getU64(plain.constData() + 1 + n);
    *flag = quint8(plain.at(9 + n));
    *dataAt = 10 + n;
    return true;
}

QString lastComponent(const QString& path)
{
    // Both separators are cut on every platform, since the peer's paths may use the other one.
    const qsizetype cut = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    return cut < 0 ? path : path.mid(cut + 1);
}

// What a file name keeps: no NUL, no control characters.
QString withoutControls(const QString& s)
{
    QString out;
    out.reserve(s.size());
    for (QChar c : s) {
        const ushort u = c.unicode();
        if (u < 0x20 || u == 0x7f)
            continue;
        out.append(c);
    }
    return out;
}

bool usableName(const QString& s)
{
    // "." and ".." name folders, so they cannot serve as a file name.
    return !s.isEmpty() && s != QLatin1String(".") && s != QLatin1String("..");
}

} // namespace

bool hasMagic(const QByteArray& datagram)
{
    // Asking for 8 bytes, not 4, lets decodeFrame read the version and kind bytes right after this
    // check.
    return datagram.size() >= 8 && std::equal(kMagic, kMagic + 4, datagram.constData());
}

QByteArray encodeFrame(quint8 kind, const QByteArray& sessionIdUtf8, const QByteArray& deviceIdUtf8,
                       const QByteArray& sealed)
{
    QByteArray out;
    appendFrame(out, kind, sessionIdUtf8, deviceIdUtf8, sealed);
    return out;
}

// Appends one frame to whatever out already holds, so a batch can lie back to back in one buffer.
// Ids that are too long return false and leave out untouched.
bool appendFrame(QByteArray& out, quint8 kind, const QByteArray& sessionIdUtf8,
                 const QByteArray& deviceIdUtf8, const QByteArray& sealed)
{
    if (sessionIdUtf8.size() > kMaxIdBytes || deviceIdUtf8.size() > kMaxIdBytes)
        return false;
    out.reserve(out.size() + kHeaderFixedBytes + sessionIdUtf8.size() + deviceIdUtf8.size() + sealed.size());
    out.append(kMagic, 4);
    out.append(char(kVersion));
    out.append(char(kind));
    // Bytes 6 and 7 are written as zero, and decodeFrame does not look at them.
    out.append('\0');
    out.append('\0');
    out.append(char(sessionIdUtf8.size()));
    out.append(sessionIdUtf8);
    out.append(char(deviceIdUtf8.size()));
    out.append(deviceIdUtf8);
    out.append(sealed);
    return true;
}

// Checks each length before reading what it covers, then splits the frame. With two 32-byte ids
// the sealed part starts at 74. A null out just validates.
bool decodeFrame(const QByteArray& bytes, Frame* out)
{
    const qsizetype len = bytes.size();
    if (len > kMaxFrameBytes)
        return false;
    if (!hasMagic(bytes) || quint8(bytes.at(4)) != kVersion)
        return false;
    if (len <= 8)
        return false;
    const int sidLen = quint8(bytes.at(8));
    if (len <= 9 + sidLen)
        return false;
    const int devLen = quint8(bytes.at(9 + sidLen));
    const qsizetype sealedAt = 10 + sidLen + devLen;
    if (len < sealedAt + kSealOverhead)
        return false;
    if (out) {
        const char* p = bytes.constData();
        out->kind = quint8(bytes.at(5));
        // These three fields point into bytes without copying, so they are valid only while its
        // buffer lives unchanged. Keep a deep copy to hold them longer.
        out->sessionId = QByteArray::fromRawData(p + 9, sidLen);
        out->deviceId = QByteArray::fromRawData(p + 10 + sidLen, devLen);
        out->sealed = QByteArray::fromRawData(p + sealedAt, len - sealedAt);
    }
    return true;
}

QByteArray encodeChunk(const QString& fileId, qint64 offset, bool last, const QByteArray& data)
{
    QByteArray out;
    encodeChunkInto(out, fileId.toUtf8(), offset, last, data.constData(), data.size());
    return out;
}

// Builds a chunk plain in a buffer the caller reuses. out is emptied first, so after a false
// return it holds nothing from an earlier chunk.
bool encodeChunkInto(QByteArray& out, const QByteArray& fileIdUtf8, qint64 offset, bool last,
                     const char* data, qsizetype size)
{
    out.resize(0);
    if (offset < 0 || fileIdUtf8.size() > kMaxIdBytes)
        return false;
    out.reserve(10 + fileIdUtf8.size() + size);
    out.append(char(fileIdUtf8.size()));
    out.append(fileIdUtf8);
    putU64(out, quint64(offset));
    out.append(char(last ? 1 : 0));
    out.append(data, size);
    return true;
}

namespace {

// A chunk's fields before its data; false when they are malformed or the chunk would end
// beyond any real file position. `at` is where the data starts.
bool chunkHeader(const QByteArray& plain, Chunk* out, int* at, IdCache* ids = nullptr)
{
    quint64 off = 0;
    quint8 flags = 0;
    if (!decodeIdOffsetFlag(plain, &out->fileId, &off, &flags, at, ids))
        return false;
    // Keeps offset plus data size within qint64. With 1000 data bytes the offset may be at most
    // the qint64 maximum minus 1000, so later sums cannot overflow.
    if (off > quint64(kInt64Max - (plain.size() - *at)))
        return false;
    out->offset = qint64(off);
    // Other flag bits are ignored, whereas decodeAck takes a non-zero byte as done.
    out->last = (flags & 1) != 0;
    return true;
}

} // namespace

bool decodeChunk(const QByteArray& plain, Chunk* out)
{
    Chunk c;
    int at = 0;
    if (!chunkHeader(plain, &c, &at))
        return false;
    if (out) {
        c.data = plain.mid(at);
        *out = std::move(c);
    }
    return true;
}

// Like decodeChunk, but hands over plain's own buffer instead of copying the data. On success
// plain is left empty; on failure it is unchanged.
bool takeChunk(QByteArray& plain, Chunk* out, IdCache* ids)
{
    Chunk c;
    int at = 0;
    if (!chunkHeader(plain, &c, &at, ids))
        return false;
    // Removing from the front of an unshared array moves its start instead of its bytes.
    plain.remove(0, at);
    c.data = std::move(plain);
    plain = QByteArray();
    *out = std::move(c);
    return true;
}

QByteArray encodeAck(const QString& fileId, qint64 offset, bool done)
{
    // A negative offset is sent as 0, because the unsigned cast would turn it into a huge one.
    return encodeIdOffsetFlag(fileId, quint64(std::max<qint64>(offset, 0)), done ? 1 : 0, 0);
}

bool decodeAck(const QByteArray& plain, Ack* out)
{
    QString id;
    quint64 off = 0;
    quint8 flag = 0;
    int at = 0;
    if (!decodeIdOffsetFlag(plain, &id, &off, &flag, &at))
        return false;
    if (out) {
        out->fileId = id;
        // An offset above the qint64 range is capped rather than refused.
        out->offset = off > quint64(kInt64Max) ? kInt64Max : qint64(off);
        out->done = flag != 0;
    }
    return true;
}

// The limits are tested before adding, because signed overflow is undefined behaviour.
qint64 saturatingAdd(qint64 a, qint64 b)
{
    if (b > 0 && a > kInt64Max - b)
        return kInt64Max;
    if (b < 0 && a < kInt64Min - b)
        return kInt64Min;
    return a + b;
}

int clampChunkSize(int v)
{
    // Zero and negative values count as not given and get the default, not the minimum.
    if (v < 1)
        return kDefaultChunk;
    if (v < kMinChunk)
        return kMinChunk;
    if (v > kMaxChunk)
        return kMaxChunk;
    return v;
}

namespace {

// "offset" and "length" as given: a REQ and its RESP carry them alike, and an absent field
// means something else than a zero one.
template <typename Meta> void readRange(const QJsonObject& meta, Meta& r)
{
    if (meta.contains(QLatin1String("offset"))) {
        r.hasOffset = true;
        r.offset = JsonUtil::toInt64(meta.value(QLatin1String("offset")), 0);
    }
    if (meta.contains(QLatin1String("length"))) {
        r.hasLength = true;
        r.length = JsonUtil::toInt64(meta.value(QLatin1String("length")), 0);
    }
}

} // namespace

Request parseRequest(const QJsonObject& meta)
{
    Request r;
    r.relPath = meta.value(QLatin1String("relPath")).toString();
    const QJsonValue cs = meta.value(QLatin1String("chunkSize"));
    if (cs.isDouble()) {
        const double d = cs.toDouble();
        // A fraction, a non-number or a missing field leaves chunkSize at the value Request starts
        // with. Whole numbers are held within int before the cast.
        if (std::isfinite(d) && d == std::trunc(d)) {
            r.chunkSize =
                int(std::clamp<qint64>(JsonUtil::toInt64(cs, kDefaultChunk), std::numeric_limits<int>::min(),
                                       std::numeric_limits<int>::max()));
        }
    }
    readRange(meta, r);
    return r;
}

// Judges form alone, length and NUL; an empty path passes. Which file a path means is decided by
// the lookup that follows in serveFileMeta.
bool relPathAcceptable(const QString& relPath)
{
    return relPath.size() <= kMaxRelPathChars && !relPath.contains(QChar(0));
}

// Turns a request into a range inside the file. For 1000 bytes, offset 900 with length 500 gives
// 900 to 1000 as a stream. Length 0 is a probe; an absent or negative length runs to the end and
// is no stream.
ServePlan planServe(const Request& req, qint64 size)
{
    ServePlan p;
    size = std::max<qint64>(size, 0);
    qint64 off = req.hasOffset ? std::max<qint64>(req.offset, 0) : 0;
    // An offset past the end becomes the size, which leaves an empty range instead of an error.
    p.offset = std::min(off, size);
    p.end = size;
    if (req.hasLength) {
        if (req.length > 0) {
            p.end = std::min(saturatingAdd(p.offset, req.length), size);
            p.stream = true;
        } else if (req.length == 0) {
            p.probe = true;
        }
    }
    return p;
}

Response parseResponse(const QJsonObject& meta)
{
    Response r;
    r.fileId = meta.value(QLatin1String("fileId")).toString();
    r.relPath = meta.value(QLatin1String("relPath")).toString();
    r.name = meta.value(QLatin1String("name")).toString();
    r.size = JsonUtil::toInt64(meta.value(QLatin1String("size")), 0);
    // Here 0 stands for a missing or negative chunk size; clampChunkSize would have turned it into
    // the default.
    r.chunkSize =
        int(std::clamp<qint64>(JsonUtil::toInt64(meta.value(QLatin1String("chunkSize")), 0), 0, kMaxChunk));
    readRange(meta, r);
    return r;
}

bool fileIdAcceptable(const QString& fileId)
{
    if (fileId.isEmpty())
        return false;
    // Measured in UTF-8 bytes, as the id's length goes into a single byte on the wire.
    return fileId.toUtf8().size() <= kMaxIdBytes;
}

QString newFileId()
{
    // Gives 32 hex digits without braces or dashes, so the id has no newline to clash with the
    // separator in upload keys.
    return QUuid::createUuid().toString(QUuid::Id128);
}

// Picks the name to store under: the last component of name, else of relPath, else a fixed word.
// "../../a.txt" becomes "a.txt"; "dir/" has an empty last component and falls through to relPath.
QString safeFileName(const QString& name, const QString& relPath)
{
    QString n = withoutControls(lastComponent(name));
    if (usableName(n))
        return n;
    n = withoutControls(lastComponent(relPath));
    if (usableName(n))
        return n;
    return QStringLiteral("download");
}

QJsonObject makeRequest(const QString& relPath, int chunkSize, qint64 resumeOffset)
{
    QJsonObject o{{QStringLiteral("op"), QStringLiteral("REQ")},
                  {QStringLiteral("relPath"), relPath},
                  {QStringLiteral("chunkSize"), chunkSize}};
    // Left out for a fresh download, which planServe treats the same as offset 0.
    if (resumeOffset > 0)
        o.insert(QStringLiteral("offset"), double(resumeOffset));
    return o;
}

// The length is written even when it is 0, because planServe reads a zero length as a probe and a
// missing one as the whole rest.
QJsonObject makeRangeRequest(const QString& relPath, int chunkSize, qint64 offset, qint64 length)
{
    return QJsonObject{{QStringLiteral("op"), QStringLiteral("REQ")},
                       {QStringLiteral("relPath"), relPath},
                       {QStringLiteral("chunkSize"), chunkSize},
                       {QStringLiteral("offset"), double(offset)},
                       {QStringLiteral("length"), double(length)}};
}

// size is that of the whole file, while offset and length describe the part being sent. JSON
// numbers are doubles, exact up to 2^53.
QJsonObject makeResponse(const QString& fileId, const QString& relPath, const QString& name, qint64 size,
                         int chunkSize, qint64 offset, qint64 length)
{
    return QJsonObject{
        {QStringLiteral("op"), QStringLiteral("RESP")}, {QStringLiteral("fileId"), fileId},
        {QStringLiteral("relPath"), relPath},           {QStringLiteral("name"), name},
        {QStringLiteral("size"), double(size)},         {QStringLiteral("chunkSize"), chunkSize},
        {QStringLiteral("offset"), double(offset)},     {QStringLiteral("length"), double(length)}};
}

QJsonObject makeError(const QString& relPath, const QString& error)
{
    // No fileId exists yet when a request is refused, so relPath is what identifies it.
    return QJsonObject{{QStringLiteral("op"), QStringLiteral("ERR")},
                       {QStringLiteral("relPath"), relPath},
                       {QStringLiteral("error"), error}};
}

QJsonObject makeCancel(const QString& scope, const QString& relPath)
{
    QJsonObject o{{QStringLiteral("op"), QStringLiteral("CANCEL")}, {QStringLiteral("scope"), scope}};
    // A missing relPath reaches onPeerCancel as an empty string, which cancels without regard to
    // path.
    if (!relPath.isEmpty())
        o.insert(QStringLiteral("relPath"), relPath);
    return o;
}

QJsonObject decodeMeta(const QByteArray& plain)
{
    // Checked before parsing, so an oversized meta costs no parsing work and comes back as an
    // empty object.
    if (plain.size() > kMaxMetaBytes)
        return {};
    return JsonUtil::parseObject(plain);
}

} // namespace FilePlane
