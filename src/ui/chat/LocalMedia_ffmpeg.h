#pragma once

#include <QString>

struct AVFormatContext;

// How every chat decoder opens a peer's file through libavformat: the "file" protocol only,
// only the containers it names, and an interrupt once its time budget is spent, so a
// hostile file can neither reach other files or URLs nor hold the GUI thread for long.
namespace LocalMedia {

// Asked at every read FFmpeg makes and at every packet a decoder takes, a thousand times
// for a minute of voice. So it reads the coarse monotonic clock, the kernel's last tick
// kept in memory (a few milliseconds coarse, nothing against a budget of seconds): the
// precise clock can cost a trap into the hypervisor per read on virtual machines whose
// clock source user space cannot read.
class Budget
{
public:
    explicit Budget(qint64 limitMs);
    bool spent() const;

private:
    qint64 deadlineMs;
};

// The opened input (close it with avformat_close_input), or null when it does not open.
// The budget must outlive the context: its interrupt reads it.
AVFormatContext* openInput(const QString& path, const char* formats, const Budget* budget);

} // namespace LocalMedia
