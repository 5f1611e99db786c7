/*
 * Paints each frame in memory as YUV, encodes it, and hands the resulting packets straight to the
 * muxer, all within one call that leaves no FFmpeg object behind. Setup order matters: the
 * container is chosen first, since its flags affect how the encoder is opened, and the header must
 * be written before any packet. Setup steps that fail once the container context exists share one
 * cleanup path and give false.
 */
#pragma once

// A few frames of real video, written with FFmpeg's MPEG-4 part 2 encoder, for tests that
// need a thumbnail to come out of an actual file. Header-only.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include <QFile>
#include <QString>

namespace ChatMediaFixture {

// A 160 x 96 clip of `frames` frames, a bright square moving over a dark blue field; the
// container follows the file's suffix (".mp4", ".avi", ".mkv"). False when the encoder or
// muxer is not there.
inline bool writeVideo(const QString& path, int frames = 12)
{
    const QByteArray file = QFile::encodeName(path);
    AVFormatContext* fmt = nullptr;
    if (avformat_alloc_output_context2(&fmt, nullptr, nullptr, file.constData()) < 0 || !fmt)
        return false;
    bool ok = false;
    AVCodecContext* enc = nullptr;
    AVFrame* frame = av_frame_alloc();
    AVPacket* pkt = av_packet_alloc();
    // Runs once; a break from this level skips to the cleanup with ok still false.
    do {
        const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
        if (!codec || !frame || !pkt)
            break;
        AVStream* st = avformat_new_stream(fmt, nullptr);
        enc = avcodec_alloc_context3(codec);
        if (!st || !enc)
            break;
        enc->width = 160;
        enc->height = 96;
        enc->pix_fmt = AV_PIX_FMT_YUV420P;
        enc->time_base = AVRational{1, 10};
        enc->framerate = AVRational{10, 1};
        enc->gop_size = 5;
        // Must be set before the encoder opens, so that its headers land in the extradata copied
        // to the stream below.
        if (fmt->oformat->flags & AVFMT_GLOBALHEADER)
            enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if (avcodec_open2(enc, codec, nullptr) < 0 || avcodec_parameters_from_context(st->codecpar, enc) < 0)
            break;
        st->time_base = enc->time_base;
        if (!(fmt->oformat->flags & AVFMT_NOFILE) &&
            avio_open(&fmt->pb, file.constData(), AVIO_FLAG_WRITE) < 0)
            break;
        if (avformat_write_header(fmt, nullptr) < 0)
            break;
        frame->format = enc->pix_fmt;
        frame->width = enc->width;
        frame->height = enc->height;
        if (av_frame_get_buffer(frame, 0) < 0)
            break;
        auto drain = [&]() {
            while (avcodec_receive_packet(enc, pkt) == 0) {
                // Writing the header may have replaced the stream's time base, so encoder ticks
                // are converted.
                av_packet_rescale_ts(pkt, enc->time_base, st->time_base);
                pkt->stream_index = st->index;
                av_interleaved_write_frame(fmt, pkt);
            }
        };
        for (int i = 0; i < frames; ++i) {
            // The encoder may still hold a reference to the previous picture; this gives the frame
            // its own buffer before repainting.
            av_frame_make_writable(frame);
            for (int y = 0; y < enc->height; ++y)
                for (int x = 0; x < enc->width; ++x) {
                    // Frame 0 covers x 20 to 59, frame 11 x 86 to 125; from frame 17 the right
                    // edge clips it.
                    const bool square = x >= 20 + i * 6 && x < 60 + i * 6 && y >= 28 && y < 68;
                    frame->data[0][y * frame->linesize[0] + x] = square ? 230 : 40;
                }
            // Chroma planes are half size each way, 80 x 48.
            for (int y = 0; y < enc->height / 2; ++y)
                for (int x = 0; x < enc->width / 2; ++x) {
                    frame->data[1][y * frame->linesize[1] + x] = 160;
                    frame->data[2][y * frame->linesize[2] + x] = 110;
                }
            frame->pts = i;
            if (avcodec_send_frame(enc, frame) < 0)
                break;
            drain();
        }
        // A null frame flushes packets the encoder still holds.
        avcodec_send_frame(enc, nullptr);
        drain();
        ok = av_write_trailer(fmt) == 0;
    } while (false);
    if (fmt && fmt->pb && !(fmt->oformat->flags & AVFMT_NOFILE))
        avio_closep(&fmt->pb);
    avcodec_free_context(&enc);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avformat_free_context(fmt);
    return ok;
}

} // namespace ChatMediaFixture
