/*
 * Reads the bit fields of raw ADTS headers straight from the bytes, with no decoder involved.
 * parseHeader finds the first frame and fills a Header, audioSpecificConfig repacks that Header
 * for a decoder, and walkFrames starts at its firstFrame and steps on by the length each frame
 * states.
 */
#include "ui/chat/VoiceAdts.h"

namespace VoiceAdts {

namespace {

constexpr int kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                            22050, 16000, 12000, 11025, 8000,  7350};

// Tests the 12 set bits only and ignores the low four bits of the second byte. Two readable bytes
// are required.
inline bool isSync(const uchar* p)
{
    return p[0] == 0xFF && (p[1] & 0xF0) == 0xF0;
}

} // namespace

int sampleRateForIndex(int index)
{
    return index >= 0 && index <= 12 ? kRates[index] : 0;
}

bool parseHeader(const QByteArray& bytes, Header* out)
{
    const qint64 size = bytes.size();
    if (size < 2 || !out)
        return false;
    const auto* b = reinterpret_cast<const uchar*>(bytes.constData());
    const qint64 searchEnd = qMin<qint64>(size - 1, 4096);
    qint64 first = -1;
    // Only the first match counts: when its header is rejected below, the search does not go on.
    for (qint64 i = 0; i < searchEnd; ++i) {
        if (isSync(b + i)) {
            first = i;
            break;
        }
    }
    // The first sync word must leave room for a whole header.
    if (first < 0 || first >= size - 6)
        return false;
    const uchar* h = b + first;
    // Bytes FF F1 50 80 give index 4 (44100 Hz), 2 channels and object type 2.
    const int index = (h[2] >> 2) & 0x0F;
    const int channels = ((h[2] & 1) << 2) | (h[3] >> 6);
    if (index > 12 || channels == 0)
        return false;
    out->firstFrame = first;
    out->rateIndex = index;
    out->sampleRate = kRates[index];
    out->channelConfig = channels;
    out->objectType = (h[2] >> 6) + 1;
    return true;
}

QByteArray audioSpecificConfig(const Header& h)
{
    QByteArray asc(2, '\0');
    // That same header packs to 12 10.
    asc[0] = char((h.objectType << 3) | (h.rateIndex >> 1));
    asc[1] = char(((h.rateIndex & 1) << 7) | (h.channelConfig << 3));
    return asc;
}

qint64 walkFrames(const QByteArray& bytes, qint64 firstFrame,
                  const std::function<bool(qint64 offset, int length)>& frame)
{
    const qint64 size = bytes.size();
    const auto* b = reinterpret_cast<const uchar*>(bytes.constData());
    qint64 pos = firstFrame;
    qint64 count = 0;
    while (pos >= 0 && size - pos >= 7) {
        const uchar* h = b + pos;
        if (!isSync(h))
            break;
        const int headerLen = (h[1] & 1) ? 7 : 9;
        // A 13-bit length that includes the header; the minimum of 7 below guarantees that pos
        // advances.
        const int frameLen = ((h[3] & 3) << 11) | (h[4] << 3) | (h[5] >> 5);
        if (frameLen < headerLen || pos + frameLen > size)
            break;
        ++count;
        if (!frame(pos, frameLen))
            break;
        pos += frameLen;
    }
    return count;
}

} // namespace VoiceAdts
