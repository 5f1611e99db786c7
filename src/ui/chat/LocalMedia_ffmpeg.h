#pragma once

#include <QElapsedTimer>
#include <QString>

struct AVFormatContext;

// How every chat decoder opens a peer's file through libavformat: the "file" protocol only,
// only the containers it names, and an interrupt once its time budget is spent, so a
// hostile file can neither reach other files or URLs nor hold the GUI thread for long.
namespace LocalMedia {

class Budget
{
public:
    explicit Budget(qint64 limitMs) : limitMs(limitMs) { clock.start(); }
    bool spent() const { return clock.elapsed() > limitMs; }

private:
    QElapsedTimer clock;
    qint64 limitMs;
};

// The opened input (close it with avformat_close_input), or null when it does not open.
// The budget must outlive the context: its interrupt reads it.
AVFormatContext* openInput(const QString& path, const char* formats, const Budget* budget);

} // namespace LocalMedia
