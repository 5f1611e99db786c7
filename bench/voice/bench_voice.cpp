// Voice decoding: a 60 s voice message as WAV and as ADTS AAC (both made here with FFmpeg's
// own encoder and muxers) decoded the way playback decodes it (the file read whole, then
// the decoder order), next to FFmpeg's own decode of the same file through libavformat and
// libavcodec to 16-bit PCM, in the same run. Then the peak memory of decoding a ten-minute
// message, each in a process of its own, against the size of its PCM.
//
//   bench_voice [--runs N]
//
// Prints one line per measurement and the larger time ratio (ours / FFmpeg's) last.

#include "ui/VoiceFixtures.h"
#include "ui/chat/VoiceDecode_ffmpeg.h"
#include "ui/chat/VoiceFile.h"
#include "ui/chat/WavFile.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr int kRate = 16000;

// FFmpeg's own decode of a file: demux, decode, convert to packed 16-bit at the native rate.
qint64 ffmpegDecode(const QString& path)
{
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, QFile::encodeName(path).constData(), nullptr, nullptr) < 0)
        return -1;
    avformat_find_stream_info(fmt, nullptr);
    const AVCodec* codec = nullptr;
    const int stream = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    AVCodecContext* cc = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(cc, fmt->streams[stream]->codecpar);
    avcodec_open2(cc, codec, nullptr);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    SwrContext* swr = nullptr;
    QByteArray pcm;
    std::vector<uint8_t> scratch;
    auto drain = [&] {
        while (avcodec_receive_frame(cc, frame) >= 0) {
            if (!swr) {
                swr_alloc_set_opts2(&swr, &frame->ch_layout, AV_SAMPLE_FMT_S16, frame->sample_rate,
                                    &frame->ch_layout, AVSampleFormat(frame->format), frame->sample_rate, 0,
                                    nullptr);
                swr_init(swr);
            }
            scratch.resize(size_t(frame->nb_samples) * frame->ch_layout.nb_channels * 2);
            uint8_t* out[1] = {scratch.data()};
            const int n = swr_convert(swr, out, frame->nb_samples,
                                      const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
            pcm.append(reinterpret_cast<const char*>(scratch.data()), n * frame->ch_layout.nb_channels * 2);
            av_frame_unref(frame);
        }
    };
    while (av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index == stream && avcodec_send_packet(cc, pkt) >= 0)
            drain();
        av_packet_unref(pkt);
    }
    avcodec_send_packet(cc, nullptr);
    drain();
    swr_free(&swr);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&cc);
    avformat_close_input(&fmt);
    return pcm.size();
}

qint64 oursDecode(const QString& path)
{
    QByteArray bytes;
    VoicePcm pcm;
    if (!VoiceFile::readWhole(path, &bytes) || !VoiceFile::decode(path, bytes, &pcm))
        return -1;
    return pcm.pcm.size();
}

double medianMs(const std::function<qint64()>& f, int runs, qint64* bytes)
{
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer clock;
        clock.start();
        *bytes = f();
        t.push_back(double(clock.nsecsElapsed()) / 1e6);
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

qint64 statusKb(const char* key)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(qsizetype(strlen(key))).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// In a child: decode once and print the growth of the peak resident size, in bytes.
int memoryChild(const QString& path)
{
    const qint64 before = statusKb("VmRSS:");
    const qint64 pcm = oursDecode(path);
    const qint64 peak = statusKb("VmHWM:");
    std::printf("%lld %lld\n", (long long)((peak - before) * 1024), (long long)pcm);
    return pcm > 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Velotrop"));
    QCoreApplication::setApplicationName(QStringLiteral("VelotropDesktop"));
    av_log_set_level(AV_LOG_ERROR);
    const QStringList args = app.arguments();
    if (args.size() == 3 && args.at(1) == QLatin1String("--memory-child"))
        return memoryChild(args.at(2));
    const int runsAt = int(args.indexOf(QStringLiteral("--runs")));
    const int runs = runsAt > 0 && runsAt + 1 < args.size() ? args.at(runsAt + 1).toInt() : 15;

    QTemporaryDir dir;
    const QString wav = dir.filePath(QStringLiteral("voice-60s.wav"));
    const QString aac = dir.filePath(QStringLiteral("voice-60s.aac"));
    const QString wav10 = dir.filePath(QStringLiteral("voice-600s.wav"));
    const QString aac10 = dir.filePath(QStringLiteral("voice-600s.aac"));
    if (!VoiceFixtures::encodeTone(wav, "wav", AV_CODEC_ID_PCM_S16LE, kRate, 1, 60) ||
        !VoiceFixtures::encodeTone(aac, "adts", AV_CODEC_ID_AAC, kRate, 1, 60) ||
        !VoiceFixtures::encodeTone(wav10, "wav", AV_CODEC_ID_PCM_S16LE, kRate, 1, 600) ||
        !VoiceFixtures::encodeTone(aac10, "adts", AV_CODEC_ID_AAC, kRate, 1, 600)) {
        std::fprintf(stderr, "bench_voice: could not make the fixtures\n");
        return 1;
    }

    double worst = 0;
    for (const auto& [name, path] : {std::pair{"WAV", wav}, std::pair{"ADTS AAC", aac}}) {
        qint64 ours = 0, ref = 0;
        // One warm-up each, so neither pays for first-use costs.
        oursDecode(path);
        ffmpegDecode(path);
        const double a = medianMs([&] { return oursDecode(path); }, runs, &ours);
        const double b = medianMs([&] { return ffmpegDecode(path); }, runs, &ref);
        const double ratio = a / b;
        worst = std::max(worst, ratio);
        std::printf("%-9s 60 s: ours %.2f ms, FFmpeg %.2f ms (PCM %lld / %lld bytes), ratio %.2f\n", name, a,
                    b, (long long)ours, (long long)ref, ratio);
    }

    {
        // The ADTS decoder proper (playback reaches it when the media decoder gives up).
        const QByteArray bytes = VoiceFixtures::readAll(aac);
        qint64 ours = 0, ref = 0;
        const double a = medianMs(
            [&] {
                VoicePcm pcm;
                return VoiceDecode::decodeAdtsToPcm(bytes, &pcm) ? qint64(pcm.pcm.size()) : -1;
            },
            runs, &ours);
        const double b = medianMs([&] { return ffmpegDecode(aac); }, runs, &ref);
        worst = std::max(worst, a / b);
        std::printf("ADTS walk 60 s: ours %.2f ms, FFmpeg %.2f ms (PCM %lld / %lld bytes), ratio %.2f\n", a,
                    b, (long long)ours, (long long)ref, a / b);
    }

    bool memoryOk = true;
    for (const auto& [name, path] : {std::pair{"WAV", wav10}, std::pair{"ADTS AAC", aac10}}) {
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--memory-child"), path});
        child.waitForFinished(120000);
        const QList<QByteArray> f = child.readAllStandardOutput().trimmed().split(' ');
        const double peak = f.value(0).toDouble();
        const double pcm = f.value(1).toDouble();
        const double times = pcm > 0 ? peak / pcm : -1;
        memoryOk = memoryOk && times >= 0 && times < 4.0;
        std::printf("%-9s 10 min: peak memory +%.1f MB for %.1f MB of PCM (%.2fx, limit 4x)\n", name,
                    peak / 1e6, pcm / 1e6, times);
    }
    std::printf("ratio %.2f (limit 1.5)\n", worst);
    return worst <= 1.5 && memoryOk ? 0 : 2;
}
