// Previews of chat media. Files come from peers, so decoding is bounded: images through
// QImageReader at the shown size under a pixel budget, videos through FFmpeg reading local
// files only, from a short list of containers, within a time budget.

#include "ui/chat/ChatMessageRow.h"
#include "ui/chat/LocalMedia_ffmpeg.h"

#include <QImageReader>
#include <QPainter>
#include <QPainterPath>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace {

// About 128 MiB decoded, for the formats that cannot decode straight to the shown size.
constexpr qint64 kMaxImagePixels = 32LL * 1024 * 1024;
// Limit for either side of a video, checked on the size the container declares and again on the
// decoded frame.
constexpr int kMaxVideoSide = 8192;
constexpr qint64 kThumbBudgetMs = 1500;
constexpr int kThumbW = 240;
constexpr int kThumbH = 140;

// The rectangle includes both corner points, so the disc is 44 pixels across: on a 240 wide image
// it covers x 98 to 141.
void paintPlayMark(QImage& img)
{
    const int w = img.width();
    const int h = img.height();
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 120));
    p.drawEllipse(QRect(QPoint(w / 2 - 22, h / 2 - 22), QPoint(w / 2 + 21, h / 2 + 21)));
    p.setBrush(Qt::white);
    const QPoint tri[3] = {{w / 2 - 6, h / 2 - 10}, {w / 2 - 6, h / 2 + 10}, {w / 2 + 12, h / 2}};
    p.drawPolygon(tri, 3);
}

// Returns a null image on any failure, which videoThumbnail turns into the placeholder.
QImage decodeFirstFrame(const QString& path)
{
    const LocalMedia::Budget budget(kThumbBudgetMs);
    AVFormatContext* fmt =
        LocalMedia::openInput(path, "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,avi,flv,asf", &budget);
    if (!fmt)
        return {};
    QImage out;
    AVCodecContext* dec = nullptr;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    // Runs once; the loop exists so that each break lands on the frees below, which accept
    // pointers that are still null.
    do {
        if (!pkt || !frame || avformat_find_stream_info(fmt, nullptr) < 0)
            break;
        const AVCodec* codec = nullptr;
        const int si = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
        if (si < 0 || !codec)
            break;
        const AVCodecParameters* par = fmt->streams[si]->codecpar;
        if (par->width < 1 || par->height < 1 || par->width > kMaxVideoSide || par->height > kMaxVideoSide)
            break;
        dec = avcodec_alloc_context3(codec);
        if (!dec || avcodec_parameters_to_context(dec, par) < 0 || avcodec_open2(dec, codec, nullptr) < 0)
            break;
        bool got = false;
        int packets = 0;
        // Packets of other streams count towards the 600 too, so a file with little or no video
        // data still ends the loop.
        while (!got && packets++ < 600 && !budget.spent() && av_read_frame(fmt, pkt) >= 0) {
            // A decoder may need several packets before it yields a picture; until then receive
            // fails and the loop reads on.
            if (pkt->stream_index == si && avcodec_send_packet(dec, pkt) >= 0)
                got = avcodec_receive_frame(dec, frame) == 0;
            av_packet_unref(pkt);
        }
        // A null packet tells the decoder that no more input follows, so it hands out frames it
        // was holding back, as happens with very short clips.
        if (!got) {
            avcodec_send_packet(dec, nullptr);
            got = avcodec_receive_frame(dec, frame) == 0;
        }
        // The stream can carry another size than the container declared, so the frame is checked
        // before it is scaled.
        if (!got || frame->width < 1 || frame->height < 1 || frame->width > kMaxVideoSide ||
            frame->height > kMaxVideoSide)
            break;
        // Fits 240 x 140, keeping the picture's proportions.
        const double scale = qMin(double(kThumbW) / frame->width, double(kThumbH) / frame->height);
        // A 1920 x 1080 frame gives min(0.125, 0.129) = 0.125 and so 240 x 135. The lower bound of
        // 2 keeps very flat or narrow pictures from rounding to nothing.
        const int tw = qMax(2, int(frame->width * scale));
        const int th = qMax(2, int(frame->height * scale));
        // BGRA is the byte order of Format_ARGB32 in memory on little-endian machines, so the
        // scaler can write straight into the QImage.
        SwsContext* sws = sws_getContext(frame->width, frame->height, AVPixelFormat(frame->format), tw, th,
                                         AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (!sws)
            break;
        QImage img(tw, th, QImage::Format_ARGB32);
        uint8_t* dst[4] = {img.bits(), nullptr, nullptr, nullptr};
        int dstStride[4] = {int(img.bytesPerLine()), 0, 0, 0};
        if (sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, dstStride) > 0)
            out = img;
        sws_freeContext(sws);
    } while (false);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&dec);
    avformat_close_input(&fmt);
    return out;
}

} // namespace

namespace ChatMedia {

QImage videoPlaceholder()
{
    QImage img(kThumbW, kThumbH, QImage::Format_ARGB32_Premultiplied);
    img.fill(QColor(QStringLiteral("#141c2b")));
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(QStringLiteral("#2ec8ff")));
    p.drawEllipse(QRect(QPoint(92, 42), QPoint(147, 97)));
    p.setBrush(Qt::white);
    const QPoint tri[3] = {{112, 58}, {112, 82}, {134, 70}};
    p.drawPolygon(tri, 3);
    return img;
}

// The result is never null. The placeholder has its own play mark, so only a decoded frame gets
// one painted here.
QImage videoThumbnail(const QString& path)
{
    QImage img = decodeFirstFrame(path);
    if (img.isNull())
        return videoPlaceholder();
    paintPlayMark(img);
    return img;
}

QImage imagePreview(const QString& path, int maxWidth)
{
    QImageReader reader(path);
    reader.setAutoTransform(true);
    // The size is asked for before decoding, so an oversized image is refused before its pixels
    // are allocated. A format that cannot tell its size is refused too.
    const QSize size = reader.size();
    if (!size.isValid() || size.width() < 1 || size.height() < 1 ||
        qint64(size.width()) * size.height() > kMaxImagePixels)
        return {};
    // Only shrinks: 4000 x 3000 at maxWidth 280 becomes 280 x 210, and narrower images keep their
    // size. The product is 64-bit so it cannot overflow, and a very flat image keeps one line.
    if (size.width() > maxWidth)
        reader.setScaledSize(QSize(maxWidth, qMax(1, int(qint64(size.height()) * maxWidth / size.width()))));
    return reader.read();
}

} // namespace ChatMedia
