/*
 * Generates one sine tone either as raw PCM or as an encoded file, and measures the loudness of
 * PCM. tonePcm and encodeTone both sample tone() by absolute frame number, so the signal is
 * continuous across encoder frames and the two outputs can be compared. encodeTone pushes the tone
 * through encoder and muxer in a fixed order: open, header, frames, flush, trailer. The loudness
 * to expect from rms for the tone is about 0.354, which is 0.5 divided by the square root of 2.
 */
#pragma once

// Audio fixtures made through FFmpeg's own encoders and muxers, so the decoders are checked
// against files they did not write themselves.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QtEndian>

#include <cmath>

namespace VoiceFixtures {

// A 440 Hz tone at half scale, the same on every channel.
inline double tone(qint64 frame, int rate)
{
    return 0.5 * std::sin(2.0 * M_PI * 440.0 * double(frame) / double(rate));
}

// Interleaved 16-bit PCM of the tone.
inline QByteArray tonePcm(int rate, int channels, qint64 frames)
{
    // Each sample takes two bytes. The buffer starts uninitialized, and the loops below fill every
    // byte of it: in stereo, frame 3 of channel 1 lands at byte 2 * (3 * 2 + 1) = 14.
    QByteArray pcm(frames * channels * 2, Qt::Uninitialized);
    for (qint64 i = 0; i < frames; ++i) {
        const qint16 v = qint16(tone(i, rate) * 32767.0);
        for (int c = 0; c < channels; ++c)
            qToLittleEndian<qint16>(v, pcm.data() + 2 * (i * channels + c));
    }
    return pcm;
}

// Encodes `seconds` of the tone with the encoder for codecId into a file written by the
// named muxer ("adts", "ipod", "wav", ...). The encoder's first sample format is used
// unless sampleFormat is given.
inline bool encodeTone(const QString& path, const char* muxer, AVCodecID codecId, int rate, int channels,
                       double seconds, AVSampleFormat sampleFormat = AV_SAMPLE_FMT_NONE)
{
    const QByteArray file = QFile::encodeName(path);
    AVFormatContext* oc = nullptr;
    if (avformat_alloc_output_context2(&oc, nullptr, muxer, file.constData()) < 0)
        return false;
    // Stays false until the header is written, so a failure in any earlier step falls through to
    // the shared cleanup and is reported.
    bool ok = false;
    AVCodecContext* cc = nullptr;
    AVFrame* frame = av_frame_alloc();
    AVPacket* pkt = av_packet_alloc();
    const AVCodec* codec = avcodec_find_encoder(codecId);
    AVStream* st = codec ? avformat_new_stream(oc, nullptr) : nullptr;
    if (st && (cc = avcodec_alloc_context3(codec))) {
        cc->sample_fmt = sampleFormat != AV_SAMPLE_FMT_NONE ? sampleFormat : codec->sample_fmts[0];
        cc->sample_rate = rate;
        av_channel_layout_default(&cc->ch_layout, channels);
        cc->bit_rate = 32000LL * channels;
        cc->time_base = AVRational{1, rate};
        // Containers with this flag keep the codec's setup data in their header instead of in the
        // packets. The encoder must know that before it is opened.
        if (oc->oformat->flags & AVFMT_GLOBALHEADER)
            cc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        // The order matters: opening the encoder settles its parameters and setup data, which are
        // then copied to the stream for the muxer to write in the header.
        if (avcodec_open2(cc, codec, nullptr) >= 0 &&
            avcodec_parameters_from_context(st->codecpar, cc) >= 0 &&
            avio_open(&oc->pb, file.constData(), AVIO_FLAG_WRITE) >= 0) {
            st->time_base = cc->time_base;
            ok = avformat_write_header(oc, nullptr) >= 0;
            // PCM encoders report a frame size of 0 and accept any length, hence the fallback.
            // With 1024-sample chunks, 4410 samples become four full frames and a last one of 314.
            const int chunk = cc->frame_size > 0 ? cc->frame_size : 1024;
            const qint64 total = qint64(seconds * rate);
            auto drain = [&] {
                // Ends on any negative result, which includes the normal cases of the encoder
                // wanting more input or being fully flushed.
                while (avcodec_receive_packet(cc, pkt) >= 0) {
                    // The muxer may replace the stream's time base while writing the header, so
                    // timestamps are converted from the encoder's units.
                    av_packet_rescale_ts(pkt, cc->time_base, st->time_base);
                    pkt->stream_index = st->index;
                    ok = ok && av_interleaved_write_frame(oc, pkt) >= 0;
                }
            };
            for (qint64 at = 0; ok && at < total; at += chunk) {
                // Drops the previous buffer and resets the fields; the encoder may still hold its
                // own reference to the old data, so each chunk gets a new buffer.
                av_frame_unref(frame);
                frame->nb_samples = int(qMin<qint64>(chunk, total - at));
                frame->format = cc->sample_fmt;
                frame->sample_rate = rate;
                av_channel_layout_copy(&frame->ch_layout, &cc->ch_layout);
                // The buffer size is derived from the sample count, format and channel layout, so
                // those have to be set first.
                if (av_frame_get_buffer(frame, 0) < 0) {
                    ok = false;
                    break;
                }
                const bool planar = av_sample_fmt_is_planar(cc->sample_fmt);
                for (int i = 0; i < frame->nb_samples; ++i) {
                    const double v = tone(at + i, rate);
                    for (int c = 0; c < channels; ++c) {
                        // Planar formats keep one plane per channel, indexed by sample; packed
                        // formats interleave all channels in plane 0.
                        const int plane = planar ? c : 0;
                        const int idx = planar ? i : i * channels + c;
                        switch (cc->sample_fmt) {
                        case AV_SAMPLE_FMT_FLTP:
                        case AV_SAMPLE_FMT_FLT:
                            reinterpret_cast<float*>(frame->data[plane])[idx] = float(v);
                            break;
                        case AV_SAMPLE_FMT_S16:
                        case AV_SAMPLE_FMT_S16P:
                            reinterpret_cast<qint16*>(frame->data[plane])[idx] = qint16(v * 32767);
                            break;
                        case AV_SAMPLE_FMT_U8:
                            // Unsigned 8-bit audio is centred on 128, so the tone's peaks of 0.5
                            // and -0.5 become 191 and 65.
                            frame->data[plane][idx] = uint8_t(128 + int(v * 127));
                            break;
                        default:
                            // A sample format not handled above fails the whole call: the frame is
                            // not sent and the outer loop ends.
                            ok = false;
                        }
                    }
                }
                // Timestamps count samples, since the encoder's time base is 1/rate.
                frame->pts = at;
                ok = ok && avcodec_send_frame(cc, frame) >= 0;
                drain();
            }
            // A null frame starts the flush. Encoders can hold back packets, and these must be
            // written before the trailer.
            avcodec_send_frame(cc, nullptr);
            drain();
            ok = ok && av_write_trailer(oc) >= 0;
            avio_closep(&oc->pb);
        }
    }
    // These calls accept null, so they also serve the early failures. The output file is closed
    // separately above, as freeing the format context does not do that.
    avcodec_free_context(&cc);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avformat_free_context(oc);
    return ok;
}

inline QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Root mean square of 16-bit PCM, 0..1.
inline double rms(const QByteArray& pcm)
{
    // An odd trailing byte is ignored, and input without a whole sample returns 0 instead of
    // dividing by zero.
    const qint64 n = pcm.size() / 2;
    if (n == 0)
        return 0;
    double sum = 0;
    for (qint64 i = 0; i < n; ++i) {
        const double v = qFromLittleEndian<qint16>(pcm.constData() + 2 * i) / 32768.0;
        sum += v * v;
    }
    return std::sqrt(sum / double(n));
}

} // namespace VoiceFixtures
