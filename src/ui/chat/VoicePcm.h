#pragma once

#include <QByteArray>
#include <QtGlobal>

// Decoded audio handed to playback: interleaved signed 16-bit little-endian samples.
// A decoder fills all three only when it succeeds.
struct VoicePcm
{
    QByteArray pcm;
    int sampleRate = 0;
    int channels = 0;
};

// Bounds for voice files from peers. A file may declare any rate, channel count or length;
// what it decodes to is kept within these, so no voice message can make the client allocate
// without bound.
namespace VoiceLimits {

constexpr int kMinWavRate = 8000;
constexpr int kMaxRate = 192000;
constexpr int kMaxChannels = 8;
constexpr qint64 kMaxDurationMs = 10 * 60 * 1000;
// Ten minutes of 48 kHz stereo: more than any voice message needs, and a ceiling for files
// that declare many channels at a high rate.
constexpr qint64 kMaxPcmBytes = 600LL * 48000 * 2 * 2;
// Larger files are not read into memory for playback at all.
constexpr qint64 kMaxFileBytes = 160LL * 1024 * 1024;
// Opening, probing and decoding one file through FFmpeg stops after this long.
constexpr int kDecodeBudgetMs = 1500;

// Largest number of PCM bytes kept for a stream of this rate and channel count: at most ten
// minutes and at most kMaxPcmBytes, in whole frames. 0 for values out of range.
inline qint64 maxPcmBytes(int sampleRate, int channels)
{
    if (sampleRate <= 0 || sampleRate > kMaxRate || channels < 1 || channels > kMaxChannels)
        return 0;
    const qint64 frame = 2LL * channels;
    const qint64 tenMinutes = qint64(sampleRate) * frame * (kMaxDurationMs / 1000);
    const qint64 cap = qMin(tenMinutes, kMaxPcmBytes);
    return cap - cap % frame;
}

} // namespace VoiceLimits
