#pragma once

#include <QString>

// Opens a local file with the desktop's default application, the way a double click in the
// file manager would. The Windows build hands the file URL to the shell; this one asks
// xdg-open. Returns at once: the application is started detached, never through a shell,
// and its outcome is not waited for. False only when nothing could be started.
namespace DesktopOpen {

bool openLocalFile(const QString& path);

} // namespace DesktopOpen
