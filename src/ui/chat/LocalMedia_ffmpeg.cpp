/*
 * Opens a local media file through FFmpeg under a time limit. openInput hangs the caller's Budget
 * on the context before opening, so the callback FFmpeg polls during blocking work can stop it
 * once the deadline has passed; the same pointer stays in the returned context.
 */
#include "ui/chat/LocalMedia_ffmpeg.h"

#include <QFile>
#include <QFileInfo>

#include <time.h>

extern "C" {
#include <libavformat/avformat.h>
}

namespace LocalMedia {

namespace {

qint64 coarseNowMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int interruptOnBudget(void* opaque)
{
    return static_cast<const Budget*>(opaque)->spent() ? 1 : 0;
}

} // namespace

Budget::Budget(qint64 limitMs) : deadlineMs(coarseNowMs() + limitMs) {}

bool Budget::spent() const
{
    // Strictly later than the deadline: with a limit of 1500 ms, a reading exactly 1500 ms on is
    // still within budget.
    return coarseNowMs() > deadlineMs;
}

AVFormatContext* openInput(const QString& path, const char* formats, const Budget* budget)
{
    if (path.isEmpty() || !budget)
        return nullptr;
    AVFormatContext* fmt = avformat_alloc_context();
    if (!fmt)
        return nullptr;
    fmt->interrupt_callback.callback = interruptOnBudget;
    fmt->interrupt_callback.opaque = const_cast<Budget*>(budget);
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "protocol_whitelist", "file", 0);
    av_dict_set(&opts, "format_whitelist", formats, 0);
    // "file:" keeps a name like "concat:a|b" or "http:x" from being read as another protocol.
    const QByteArray url = "file:" + QFile::encodeName(QFileInfo(path).absoluteFilePath());
    const int opened = avformat_open_input(&fmt, url.constData(), nullptr, &opts);
    // Frees the options avformat_open_input left unconsumed, on success and failure alike.
    av_dict_free(&opts);
    return opened < 0 ? nullptr : fmt; // avformat_open_input frees the context on failure
}

} // namespace LocalMedia
