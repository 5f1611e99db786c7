// libFuzzer target for raw ADTS AAC voice files: the header reading and frame walk, and the
// whole decode through FFmpeg's AAC decoder. Besides "no crash, no sanitizer report" it
// checks that the walk hands out only whole frames inside the input, in order, and that a
// decode result is whole 16-bit frames within the decode bounds.

#include "ui/chat/VoiceAdts.h"
#include "ui/chat/VoiceDecode_ffmpeg.h"

#include <QByteArray>

extern "C" {
#include <libavutil/log.h>
}

#include <cstdint>
#include <cstdlib>

namespace {

void require(bool ok)
{
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    av_log_set_level(AV_LOG_QUIET);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray in = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    VoiceAdts::Header h;
    const bool parsed = VoiceAdts::parseHeader(in, &h);
    if (parsed) {
        require(h.firstFrame >= 0 && h.firstFrame < 4096 && h.firstFrame + 7 <= in.size());
        require(h.sampleRate == VoiceAdts::sampleRateForIndex(h.rateIndex) && h.sampleRate > 0);
        require(h.channelConfig >= 1 && h.channelConfig <= 7);
        qint64 next = h.firstFrame;
        VoiceAdts::walkFrames(in, h.firstFrame, [&](qint64 offset, int length) {
            require(offset == next && length >= 7 && offset + length <= in.size());
            next = offset + length;
            return true;
        });
    }

    VoicePcm pcm;
    if (!VoiceDecode::decodeAdtsToPcm(in, &pcm)) {
        require(pcm.pcm.isEmpty());
        return 0;
    }
    require(parsed);
    require(pcm.sampleRate > 0 && pcm.sampleRate <= VoiceLimits::kMaxRate);
    require(pcm.channels >= 1 && pcm.channels <= VoiceLimits::kMaxChannels);
    require(!pcm.pcm.isEmpty() && pcm.pcm.size() % (2 * pcm.channels) == 0);
    require(pcm.pcm.size() <= VoiceLimits::maxPcmBytes(pcm.sampleRate, pcm.channels));
    return 0;
}
