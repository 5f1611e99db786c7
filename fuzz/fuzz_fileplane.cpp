// libFuzzer target for everything a peer's file-plane bytes go through before any state is
// touched: the frame header, the chunk and ack plains, the meta JSON and the FILE_META
// readers. Besides "no crash, no sanitizer report" it checks what the engine relies on:
// re-encoding a decoded frame or plain gives back the input, a serve plan stays inside
// the file, a chunk's range is a real file position, and a local file name never names
// another folder.

#include "transfer/FilePlaneFrames.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <cstdlib>
#include <limits>

using namespace FilePlane;

namespace {

void require(bool ok)
{
    if (!ok)
        std::abort();
}

void checkFrame(const QByteArray& in)
{
    Frame f;
    if (!decodeFrame(in, &f))
        return;
    require(f.sealed.size() >= kSealOverhead);
    require(f.sessionId.size() <= kMaxIdBytes && f.deviceId.size() <= kMaxIdBytes);
    QByteArray again = encodeFrame(f.kind, f.sessionId, f.deviceId, f.sealed);
    QByteArray expected = in;
    expected[6] = 0; // reserved bytes are written as zero and never read
    expected[7] = 0;
    require(again == expected);
}

void checkChunk(const QByteArray& in)
{
    Chunk c;
    if (!decodeChunk(in, &c))
        return;
    require(c.offset >= 0);
    require(c.offset <= std::numeric_limits<qint64>::max() - c.data.size());
    // Taking the data out of the plain in place must read exactly the same.
    QByteArray copy = in;
    copy.detach();
    Chunk taken;
    require(takeChunk(copy, &taken));
    require(taken.fileId == c.fileId && taken.offset == c.offset && taken.last == c.last &&
            taken.data == c.data);
    Chunk back;
    const QByteArray again = encodeChunk(c.fileId, c.offset, c.last, c.data);
    if (again.isEmpty()) // a file ID that is not valid UTF-8 may grow past 255 bytes
        return;
    require(decodeChunk(again, &back));
    require(back.fileId == c.fileId && back.offset == c.offset && back.last == c.last && back.data == c.data);
}

void checkAck(const QByteArray& in)
{
    Ack a;
    if (!decodeAck(in, &a))
        return;
    require(a.offset >= 0);
    Ack back;
    const QByteArray again = encodeAck(a.fileId, a.offset, a.done);
    if (again.isEmpty())
        return;
    require(decodeAck(again, &back));
    require(back.fileId == a.fileId && back.offset == a.offset && back.done == a.done);
}

void checkMeta(const QByteArray& in, qint64 size)
{
    const QJsonObject meta = decodeMeta(in);
    const Request req = parseRequest(meta);
    const ServePlan p = planServe(req, size);
    const qint64 s = size < 0 ? 0 : size;
    require(p.offset >= 0 && p.offset <= p.end && p.end <= s);
    require(!(p.stream && p.probe));
    const int chunk = clampChunkSize(req.chunkSize < 8192 ? req.chunkSize : 8192);
    require(chunk >= kMinChunk && chunk <= kMaxChunk);
    (void)relPathAcceptable(req.relPath);

    const Response resp = parseResponse(meta);
    require(resp.chunkSize >= 0 && resp.chunkSize <= kMaxChunk);
    (void)fileIdAcceptable(resp.fileId);
    const QString name = safeFileName(resp.name, resp.relPath);
    require(!name.isEmpty() && name != QLatin1String(".") && name != QLatin1String(".."));
    require(!name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) &&
            !name.contains(QChar(0)));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const quint8 mode = data[0];
    const QByteArray rest =
        QByteArray::fromRawData(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    switch (mode % 4) {
    case 0:
        checkFrame(QByteArray(rest));
        break;
    case 1:
        checkChunk(QByteArray(rest));
        break;
    case 2:
        checkAck(QByteArray(rest));
        break;
    default: {
        // The mode byte also picks the file size the request is planned against.
        static const qint64 sizes[] = {0, 1, 1023, 8192, 262144, 5242880, std::numeric_limits<qint64>::max(),
                                       -1};
        checkMeta(QByteArray(rest), sizes[(mode >> 2) % 8]);
        break;
    }
    }
    return 0;
}
