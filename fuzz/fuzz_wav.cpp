// libFuzzer target for the WAV reader a received voice file goes through first. Besides
// "no crash, no sanitizer report" it checks what playback relies on: accepted values stay
// within the decode bounds, the samples are whole frames taken from the file itself, and
// converting them to the usual device format gives the promised number of frames.

#include "ui/chat/VoiceFormat.h"
#include "ui/chat/WavFile.h"

#include <QByteArray>

#include <cstdint>
#include <cstdlib>

namespace {

void require(bool ok)
{
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray in = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    VoicePcm pcm;
    if (!WavFile::read(in, &pcm)) {
        require(pcm.pcm.isEmpty() && pcm.sampleRate == 0 && pcm.channels == 0);
        return 0;
    }
    require(WavFile::looksLikeWav(in));
    require(pcm.sampleRate >= VoiceLimits::kMinWavRate && pcm.sampleRate <= VoiceLimits::kMaxRate);
    require(pcm.channels >= 1 && pcm.channels <= VoiceLimits::kMaxChannels);
    require(!pcm.pcm.isEmpty() && pcm.pcm.size() % (2 * pcm.channels) == 0);
    require(pcm.pcm.size() <= VoiceLimits::maxPcmBytes(pcm.sampleRate, pcm.channels));
    require(in.indexOf(pcm.pcm, 12) >= 12);

    const qint64 frames = pcm.pcm.size() / (2 * pcm.channels);
    const QByteArray out = VoiceFormat::convert(pcm.pcm, pcm.sampleRate, pcm.channels, 48000, 2);
    require(out.size() == qMax<qint64>(1, frames * 48000 / pcm.sampleRate) * 4);
    return 0;
}
