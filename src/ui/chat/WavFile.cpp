/*
 * Turns captured samples into a WAV file and WAV bytes back into samples. write puts the bytes
 * made by header in front of the data in a new file; read starts from bytes already in memory and
 * fills a VoicePcm. Numbers pass through the little-endian helpers, so the result does not depend
 * on the host's byte order. read sets its output only after the last check, so a refused file
 * leaves the caller's struct as it was.
 */
#include "ui/chat/WavFile.h"

#include <QFile>
#include <QtEndian>

namespace WavFile {

namespace {

void put16(QByteArray& b, int offset, quint16 v)
{
    qToLittleEndian<quint16>(v, b.data() + offset);
}

void put32(QByteArray& b, int offset, quint32 v)
{
    qToLittleEndian<quint32>(v, b.data() + offset);
}

// Checks no bounds: the caller must know that offset and the byte after it lie inside b.
quint16 get16(const QByteArray& b, qint64 offset)
{
    return qFromLittleEndian<quint16>(b.constData() + offset);
}

quint32 get32(const QByteArray& b, qint64 offset)
{
    return qFromLittleEndian<quint32>(b.constData() + offset);
}

} // namespace

QByteArray header(quint32 dataSize, int sampleRate, int channels, int bits)
{
    QByteArray h(kHeaderSize, '\0');
    const quint16 blockAlign = quint16((channels * bits) / 8);
    memcpy(h.data(), "RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 32000 bytes of data give 32036.
    put32(h, 4, dataSize + 36);
    memcpy(h.data() + 8, "WAVE", 4);
    memcpy(h.data() + 12, "fmt ", 4);
    put32(h, 16, 16);
    put16(h, 20, 1);
    put16(h, 22, quint16(channels));
    put32(h, 24, quint32(sampleRate));
    put32(h, 28, quint32(blockAlign) * quint32(sampleRate));
    put16(h, 32, blockAlign);
    put16(h, 34, quint16(bits));
    memcpy(h.data() + 36, "data", 4);
    put32(h, 40, dataSize);
    return h;
}

bool write(const QString& path, const QByteArray& data, int sampleRate, int channels, int bits)
{
    // The upper limit keeps dataSize + 36 in header from wrapping around 32 bits.
    if (sampleRate <= 0 || channels < 1 || bits < 1 || quint64(data.size()) > 0xFFFFFFFFull - 36)
        return false;
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return false;
    const QByteArray h = header(quint32(data.size()), sampleRate, channels, bits);
    // The flush brings a failure to write buffered bytes, such as a full disk, to light before
    // success is reported.
    const bool ok = f.write(h) == h.size() && f.write(data) == data.size() && f.flush();
    f.close();
    if (!ok || f.error() != QFileDevice::NoError) {
        // A half-written file would be taken for a recording later.
        f.remove();
        return false;
    }
    return true;
}

bool looksLikeWav(const QByteArray& bytes)
{
    return bytes.size() >= kHeaderSize && bytes.startsWith("RIFF") && bytes.mid(8, 4) == "WAVE";
}

bool read(const QByteArray& bytes, VoicePcm* out)
{
    if (!out || !looksLikeWav(bytes))
        return false;
    const qint64 size = bytes.size();
    qint64 pos = 12;
    int channels = 0;
    qint64 sampleRate = 0;
    qint64 dataPos = -1;
    qint64 dataLen = 0;
    while (size - pos >= 8) {
        const QByteArray id = bytes.mid(pos, 4);
        const qint64 len = get32(bytes, pos + 4);
        // A chunk that claims more than the remaining bytes ends the walk; what earlier chunks
        // gave still counts.
        if (len > size || pos + 8 + len > size)
            break;
        if (id == "fmt " && len >= 16) {
            const int tag = get16(bytes, pos + 8);
            channels = get16(bytes, pos + 10);
            sampleRate = get32(bytes, pos + 12);
            if (tag != 1 || get16(bytes, pos + 22) != 16)
                return false;
        } else if (id == "data") {
            dataPos = pos + 8;
            dataLen = len;
        }
        // Chunks start at even offsets, so a 5-byte chunk advances pos by 8 + 5 + 1 = 14.
        pos += 8 + len + (len & 1);
    }
    if (dataPos < 0 || dataLen <= 0 || sampleRate < VoiceLimits::kMinWavRate ||
        sampleRate > VoiceLimits::kMaxRate || channels < 1 || channels > VoiceLimits::kMaxChannels)
        return false;
    const qint64 frame = 2LL * channels;
    qint64 take = qMin(dataLen, VoiceLimits::maxPcmBytes(int(sampleRate), channels));
    take -= take % frame;
    if (take <= 0)
        return false;
    out->pcm = bytes.mid(dataPos, take);
    out->sampleRate = int(sampleRate);
    out->channels = channels;
    return true;
}

} // namespace WavFile
