/*
 * Turns compressed audio into 16-bit PCM along two routes that share one decode loop body.
 * decodeMediaFileToPcm lets libavformat split a file into packets, while decodeAdtsToPcm cuts the
 * packets itself with VoiceAdts. Both push each packet through feed, which hands the decoded
 * frames to a PcmSink, then send a null packet to drain the decoder and collect the result with
 * take. A sink that wants no more clears the shared flag more, which stops the reading and skips
 * the drain. A spent time budget discards the result, whereas a decoding error keeps the PCM
 * gathered so far.
 */
#include "ui/chat/VoiceDecode_ffmpeg.h"

#include "ui/chat/LocalMedia_ffmpeg.h"
#include "ui/chat/VoiceAdts.h"

#include <QtEndian>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <memory>

namespace VoiceDecode {

namespace {

// Containers a voice message comes in. Playlists, concat lists, image sequences and
// anything else that opens further files or URLs are refused by omission.
constexpr const char* kFormats = "mov,mp4,m4a,3gp,aac,mp3,wav,ogg,flac,matroska,webm,amr";

// Second gate after the container list, since an allowed container can still name some other
// codec. A codec missing here makes the whole file fail, even if FFmpeg could decode it.
bool codecAllowed(AVCodecID id)
{
    switch (id) {
    case AV_CODEC_ID_AAC:
    case AV_CODEC_ID_AAC_LATM:
    case AV_CODEC_ID_MP3:
    case AV_CODEC_ID_MP2:
    case AV_CODEC_ID_OPUS:
    case AV_CODEC_ID_VORBIS:
    case AV_CODEC_ID_FLAC:
    case AV_CODEC_ID_ALAC:
    case AV_CODEC_ID_AMR_NB:
    case AV_CODEC_ID_AMR_WB:
    case AV_CODEC_ID_PCM_U8:
    case AV_CODEC_ID_PCM_S16LE:
    case AV_CODEC_ID_PCM_S16BE:
    case AV_CODEC_ID_PCM_S24LE:
    case AV_CODEC_ID_PCM_S32LE:
    case AV_CODEC_ID_PCM_F32LE:
    case AV_CODEC_ID_PCM_F64LE:
    case AV_CODEC_ID_PCM_ALAW:
    case AV_CODEC_ID_PCM_MULAW:
    case AV_CODEC_ID_ADPCM_IMA_WAV:
    case AV_CODEC_ID_ADPCM_MS:
    case AV_CODEC_ID_GSM_MS:
        return true;
    default:
        return false;
    }
}

// This deleter and the four below adapt FFmpeg's free functions, which take the address of the
// pointer and null it, to unique_ptr. Early returns then release whatever was already made.
struct FormatCloser
{
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecFreer
{
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFreer
{
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFreer
{
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwrFreer
{
    void operator()(SwrContext* s) const { swr_free(&s); }
};

// Covers packed and planar layouts alike. The answer picks both the resampler's output type and
// the way add reads the scratch buffer, so the two must keep using this same test.
bool isFloatFormat(int fmt)
{
    switch (fmt) {
    case AV_SAMPLE_FMT_FLT:
    case AV_SAMPLE_FMT_FLTP:
    case AV_SAMPLE_FMT_DBL:
    case AV_SAMPLE_FMT_DBLP:
        return true;
    default:
        return false;
    }
}

// count is in single samples, not in frames of all channels: 100 stereo frames are passed as 200
// and add 400 bytes.
void appendFloats(QByteArray& pcm, const float* src, qint64 count)
{
    const qsizetype at = pcm.size();
    pcm.resize(at + count * 2);
    char* dst = pcm.data() + at;
    for (qint64 i = 0; i < count; ++i)
        qToLittleEndian<qint16>(floatToS16(src[i]), dst + 2 * i);
}

// Turns decoded frames into interleaved 16-bit PCM. The first frame fixes the stream's rate
// and channel count; a frame that changes either ends the stream, since one buffer cannot
// hold both. Float samples go through the float rule, everything else through
// libswresample to 16-bit.
class PcmSink
{
public:
    explicit PcmSink(qint64 reserveHint) : reserveHint_(reserveHint) {}

    // False when the stream cannot continue (unusable format, bound reached, change).
    bool add(const AVFrame* f)
    {
        const int channels = f->ch_layout.nb_channels;
        // A rate of 0 marks that no frame has been accepted yet; a usable frame never has that
        // rate.
        if (rate_ == 0) {
            if (f->sample_rate <= 0 || f->sample_rate > VoiceLimits::kMaxRate || channels < 1 ||
                channels > VoiceLimits::kMaxChannels)
                return false;
            rate_ = f->sample_rate;
            channels_ = channels;
            format_ = f->format;
            cap_ = VoiceLimits::maxPcmBytes(rate_, channels_);
            // The hint counts samples per channel, so 16000 in stereo reserves 64000 bytes. It
            // comes from the file's own claims, hence the cap on what is reserved.
            if (reserveHint_ > 0)
                pcm_.reserve(qMin(reserveHint_ * 2 * channels_, cap_));
            if (!openResampler(f))
                return false;
        } else if (f->sample_rate != rate_ || channels != channels_ || f->format != format_) {
            return false;
        }
        if (f->nb_samples <= 0)
            return true;
        const bool asFloat = isFloatFormat(format_);
        const int bytesOut = asFloat ? 4 : 2;
        // Sized for interleaved output, 4 bytes per float sample or 2 per 16-bit one. One output
        // plane is enough because both output formats are packed.
        scratch_.resize(qsizetype(f->nb_samples) * channels_ * bytesOut);
        uint8_t* outPlanes[1] = {reinterpret_cast<uint8_t*>(scratch_.data())};
        // Input and output rates are equal, so this only changes sample type and interleaves
        // planes, and room for nb_samples is sufficient.
        const int got = swr_convert(swr_.get(), outPlanes, f->nb_samples,
                                    const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
        if (got < 0)
            return false;
        const qint64 samples = qint64(got) * channels_;
        if (asFloat)
            appendFloats(pcm_, reinterpret_cast<const float*>(scratch_.constData()), samples);
        else
            pcm_.append(scratch_.constData(), samples * 2);
        // Reaching the cap ends the stream but not the decode: the truncated PCM stays in the sink
        // and take still delivers it.
        if (pcm_.size() >= cap_) {
            pcm_.truncate(cap_);
            return false;
        }
        return true;
    }

    // Moves the buffer out, so it is called once, after the last frame. A sink that received no
    // samples gives false, which is how a decode without output becomes a failure.
    bool take(VoicePcm* out)
    {
        if (pcm_.isEmpty() || !out)
            return false;
        out->pcm = std::move(pcm_);
        out->sampleRate = rate_;
        out->channels = channels_;
        return true;
    }

private:
    bool openResampler(const AVFrame* f)
    {
        SwrContext* s = nullptr;
        const AVSampleFormat outFmt = isFloatFormat(f->format) ? AV_SAMPLE_FMT_FLT : AV_SAMPLE_FMT_S16;
        // FFmpeg 5.1 takes the layouts without const; it only reads them.
        AVChannelLayout* layout = const_cast<AVChannelLayout*>(&f->ch_layout);
        if (swr_alloc_set_opts2(&s, layout, outFmt, f->sample_rate, layout, AVSampleFormat(f->format),
                                f->sample_rate, 0, nullptr) < 0)
            return false;
        swr_.reset(s);
        return swr_init(s) >= 0;
    }

    qint64 reserveHint_;
    int rate_ = 0;
    int channels_ = 0;
    int format_ = -1;
    qint64 cap_ = 0;
    QByteArray pcm_;
    QByteArray scratch_;
    std::unique_ptr<SwrContext, SwrFreer> swr_;
};

// Sends one packet (null: the end) and takes every frame the decoder has. False when the
// decoder fails or the sink wants no more.
bool feed(AVCodecContext* codec, const AVPacket* packet, AVFrame* frame, PcmSink& sink, bool* more)
{
    int rc = avcodec_send_packet(codec, packet);
    // End-of-stream is let through so that frames still held by the decoder are collected below.
    if (rc < 0 && rc != AVERROR_EOF)
        return false;
    for (;;) {
        rc = avcodec_receive_frame(codec, frame);
        // The decoder wants more input or is fully drained. Emptying it each time leaves room for
        // the next packet to be sent.
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
            return true;
        if (rc < 0)
            return false;
        // A sink that stops is reported through more with a true result, which lets callers tell
        // it from a decoder error.
        const bool ok = sink.add(frame);
        av_frame_unref(frame);
        if (!ok) {
            *more = false;
            return true;
        }
    }
}

// The caller owns the returned context. The stream parameters have to be copied in before
// avcodec_open2, because the decoder sets itself up from them.
AVCodecContext* openDecoder(const AVCodec* decoder, const AVCodecParameters* par)
{
    AVCodecContext* c = avcodec_alloc_context3(decoder);
    if (!c)
        return nullptr;
    c->thread_count = 1;
    if ((par && avcodec_parameters_to_context(c, par) < 0) || avcodec_open2(c, decoder, nullptr) < 0) {
        avcodec_free_context(&c);
        return nullptr;
    }
    return c;
}

} // namespace

bool decodeMediaFileToPcm(const QString& path, VoicePcm* out)
{
    if (path.isEmpty() || !out)
        return false;
    // Declared before fmt so that it is destroyed after it; the context's interrupt callback keeps
    // a pointer to this object.
    const LocalMedia::Budget budget(VoiceLimits::kDecodeBudgetMs);
    std::unique_ptr<AVFormatContext, FormatCloser> fmt(LocalMedia::openInput(path, kFormats, &budget));
    if (!fmt)
        return false;

    // Probing can return success with partial information after an interrupt, so the budget is
    // checked as well.
    if (avformat_find_stream_info(fmt.get(), nullptr) < 0 || budget.spent())
        return false;
    const AVCodec* decoder = nullptr;
    const int stream = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
    if (stream < 0 || !decoder)
        return false;
    const AVStream* st = fmt->streams[stream];
    if (!codecAllowed(st->codecpar->codec_id))
        return false;
    std::unique_ptr<AVCodecContext, CodecFreer> codec(openDecoder(decoder, st->codecpar));
    if (!codec)
        return false;

    // Expected samples per channel: a duration of 2500 in a 1/1000 time base at 16000 Hz gives
    // 40000. It stays 0, meaning no reservation, when the container states no duration.
    qint64 reserveHint = 0;
    if (st->duration > 0 && st->codecpar->sample_rate > 0 && st->time_base.den > 0)
        reserveHint = av_rescale_q(st->duration, st->time_base, AVRational{1, st->codecpar->sample_rate});

    std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameFreer> frame(av_frame_alloc());
    if (!packet || !frame)
        return false;
    PcmSink sink(reserveHint);
    bool more = true;
    while (more) {
        if (budget.spent())
            return false;
        const int rc = av_read_frame(fmt.get(), packet.get());
        if (rc < 0)
            break; // the end, or an unreadable rest: keep what was decoded
        bool ok = true;
        // Packets of other streams, such as cover art or video, are dropped but still have to be
        // unreferenced before the next read.
        if (packet->stream_index == stream)
            ok = feed(codec.get(), packet.get(), frame.get(), sink, &more);
        av_packet_unref(packet.get());
        if (!ok)
            break;
    }
    // Also runs after a read or decoder error, to collect the frames the decoder still holds.
    if (more)
        feed(codec.get(), nullptr, frame.get(), sink, &more);
    // An interrupted read looks like the end of the file in the loop above; this check turns it
    // into a failure instead of a shortened message.
    if (budget.spent())
        return false;
    return sink.take(out);
}

bool decodeAdtsToPcm(const QByteArray& bytes, VoicePcm* out)
{
    VoiceAdts::Header header;
    if (!out || !VoiceAdts::parseHeader(bytes, &header))
        return false;
    const LocalMedia::Budget budget(VoiceLimits::kDecodeBudgetMs);
    const AVCodec* decoder = avcodec_find_decoder(AV_CODEC_ID_AAC);
    if (!decoder)
        return false;
    std::unique_ptr<AVCodecContext, CodecFreer> codec(avcodec_alloc_context3(decoder));
    if (!codec)
        return false;
    codec->thread_count = 1;
    // Timestamps count units of 100 ns; step below has to use the same scale.
    codec->pkt_timebase = AVRational{1, 10000000};
    codec->sample_rate = header.sampleRate;
    // Configuration 7 stands for eight channels (7.1); 1 to 6 equal their channel count.
    av_channel_layout_default(&codec->ch_layout, header.channelConfig == 7 ? 8 : header.channelConfig);
    const QByteArray asc = VoiceAdts::audioSpecificConfig(header);
    // Must come from FFmpeg's allocator, since freeing the codec context frees it too. The zeroed
    // padding is required because bitstream readers may read past the end.
    codec->extradata = static_cast<uint8_t*>(av_mallocz(asc.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!codec->extradata)
        return false;
    memcpy(codec->extradata, asc.constData(), asc.size());
    codec->extradata_size = int(asc.size());
    if (avcodec_open2(codec.get(), decoder, nullptr) < 0)
        return false;

    std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameFreer> frame(av_frame_alloc());
    if (!packet || !frame)
        return false;

    // A first walk that only counts frames, so the sink can reserve 1024 samples per channel for
    // each.
    const qint64 frames = VoiceAdts::walkFrames(bytes, header.firstFrame, [](qint64, int) { return true; });
    PcmSink sink(frames * 1024);
    // Length of 1024 samples in 100 ns units: at 16000 Hz this is 640000, or 64 ms. parseHeader
    // has ruled out a rate of 0.
    const qint64 step = 1024LL * 10000000 / header.sampleRate;
    qint64 index = 0;
    bool more = true;
    bool failed = false;
    VoiceAdts::walkFrames(bytes, header.firstFrame, [&](qint64 offset, int length) {
        if (budget.spent()) {
            failed = true;
            return false;
        }
        if (av_new_packet(packet.get(), length) < 0)
            return false;
        // The packet gets the whole frame, ADTS header included, as length counts both.
        memcpy(packet->data, bytes.constData() + offset, size_t(length));
        packet->pts = index * step;
        packet->duration = step;
        ++index;
        const bool ok = feed(codec.get(), packet.get(), frame.get(), sink, &more);
        av_packet_unref(packet.get());
        // Either a decoder error or a full sink ends the walk; only the first leaves more set, so
        // only then is the decoder drained.
        return ok && more;
    });
    if (failed || budget.spent())
        return false;
    if (more)
        feed(codec.get(), nullptr, frame.get(), sink, &more);
    // Collected in a local first, so out stays untouched unless the PCM holds whole frames of all
    // channels.
    VoicePcm pcm;
    if (!sink.take(&pcm) || pcm.pcm.size() % (2 * pcm.channels) != 0)
        return false;
    *out = std::move(pcm);
    return true;
}

} // namespace VoiceDecode
