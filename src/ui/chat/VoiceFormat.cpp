/*
 * Picks audio formats for recording and playback and converts PCM between them. Both choosers ask
 * the supported callback about one candidate after another and return an invalid default format
 * when none fits. convert bridges a source and an output format that differ in rate or channel
 * count.
 */
#include "ui/chat/VoiceFormat.h"

#include <QtEndian>

#include <cmath>

namespace VoiceFormat {

QAudioFormat chooseRecordFormat(const QAudioFormat& preferred, const Supports& supported)
{
    QAudioFormat wanted;
    wanted.setSampleRate(16000);
    wanted.setChannelCount(1);
    wanted.setSampleFormat(QAudioFormat::Int16);
    if (supported(wanted))
        return wanted;

    // Second choice: keep the preferred rate but force 16-bit mono.
    QAudioFormat mono = preferred;
    mono.setSampleFormat(QAudioFormat::Int16);
    mono.setChannelCount(1);
    mono.setChannelConfig(QAudioFormat::ChannelConfigUnknown);
    if (supported(mono))
        return mono;

    if (preferred.sampleFormat() == QAudioFormat::Int16 && supported(preferred))
        return preferred;
    return {};
}

int bitsOf(const QAudioFormat& format)
{
    return qMax(8, 8 * format.bytesPerSample());
}

qint64 durationMs(qint64 bytes, int sampleRate, int channels, int bits)
{
    if (sampleRate <= 0)
        return 0;
    // Bytes per frame, at least 1, so the division is defined. For 64000 bytes of 16-bit mono at
    // 16000 Hz: 32000 frames, 2000 ms.
    const qint64 frame = qint64(qMax(1, channels)) * (bits >= 16 ? bits / 8 : 1);
    return (bytes / frame) * 1000 / sampleRate;
}

QAudioFormat chooseOutputFormat(const QAudioFormat& preferred, const Supports& supported, int sourceRate,
                                int sourceChannels)
{
    QAudioFormat f;
    f.setSampleFormat(QAudioFormat::Int16);
    f.setSampleRate(preferred.sampleRate() > 0 ? preferred.sampleRate() : sourceRate);
    // More than two preferred channels are reduced to stereo; the source's count is used when
    // there is no preference.
    f.setChannelCount(preferred.channelCount() > 0 ? qMin(2, preferred.channelCount()) : sourceChannels);
    if (supported(f))
        return f;
    f.setSampleRate(sourceRate);
    f.setChannelCount(sourceChannels);
    if (supported(f))
        return f;
    return {};
}

QByteArray convert(const QByteArray& pcm, int sourceRate, int sourceChannels, int rate, int channels)
{
    if (sourceRate <= 0 || sourceChannels <= 0 || rate <= 0 || channels <= 0)
        return {};
    // A trailing partial frame is ignored.
    const qint64 frames = pcm.size() / (2LL * sourceChannels);
    if (frames < 1)
        return {};
    // Rounds down but yields at least one frame: one frame from 48000 to 16000 Hz stays one.
    const qint64 outFrames = qMax<qint64>(1, frames * rate / sourceRate);
    QByteArray out(outFrames * channels * 2, Qt::Uninitialized);
    const char* src = pcm.constData();
    char* dst = out.data();
    auto sample = [&](qint64 frame, int channel) {
        return qFromLittleEndian<qint16>(src + 2 * (frame * sourceChannels + channel));
    };
    for (qint64 i = 0; i < outFrames; ++i) {
        // Position in source frames. From 8000 to 16000 Hz, output frame 3 lies at 1.5, halfway
        // between source frames 1 and 2.
        const double p = double(i) * double(sourceRate) / double(rate);
        qint64 i0 = qint64(p);
        qint64 i1;
        if (i0 >= frames) {
            i0 = i1 = frames - 1;
        } else {
            // The last source frame has no successor, so it is blended with itself.
            i1 = qMin(i0 + 1, frames - 1);
        }
        const double f = p - double(qint64(p));
        for (int c = 0; c < channels; ++c) {
            // Output channels the source lacks repeat its first channel; surplus source channels
            // are dropped, not mixed in.
            const int from = c < sourceChannels ? c : 0;
            const double s0 = sample(i0, from);
            const double s1 = sample(i1, from);
            const double v = std::trunc(s0 + (s1 - s0) * f);
            const qint16 clamped = qint16(qBound(-32768.0, v, 32767.0));
            qToLittleEndian<qint16>(clamped, dst + 2 * (i * channels + c));
        }
    }
    return out;
}

} // namespace VoiceFormat
