#pragma once

#include <QString>

// The user's settings file, the one QSettings() reads and writes. QSettings reads whatever
// it finds there and, at the first write, replaces it with its own form of the keys it
// understood, so a file that is no settings file (binary bytes, a FIFO, a folder) must be
// put aside before the first QSettings of the run.
namespace SettingsFile {

// Where QSettings() keeps this application's settings for the user.
QString path();

// Run once at start, before anything opens QSettings. A settings file that cannot be read
// as settings (not a regular file, or binary content no settings file has) is moved aside
// to "<name>.unreadable-<time>" with a warning, and the run starts from defaults. A text
// file, even a truncated or partly broken one, is left as it is and keeps its readable
// keys. Returns where the file was moved, or an empty string.
QString setAsideIfUnreadable();

} // namespace SettingsFile
