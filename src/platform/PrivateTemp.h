#pragma once

#include <QString>

// Private temporary folders ("VelotropUpdate", "VelotropOpen", "VelotropVoice") live under a
// per-user base instead of the shared /tmp, where another local user could plant links or
// read what we put there.
namespace PrivateTemp {

// The base: $XDG_RUNTIME_DIR when it is a real directory of ours with mode 0700, else the
// application's cache folder, created and kept at mode 0700. Empty when neither is usable.
QString baseDir();

// The application's cache folder as a private base (0700). Folders whose files must outlive
// the login session live here, because the runtime folder is emptied at logout.
QString cacheBaseDir();

// The base a named folder lives in: "VelotropVoice" holds the local copies of sent voice
// messages that the history plays again after a restart, so it is kept under cacheBaseDir();
// every other folder under baseDir().
QString baseFor(const QString& name);

// base/name as a private folder, created with mode 0700 when missing. Empty when the base is
// unusable or the name is taken by something that is not a real directory of ours (a link,
// a file, another user's folder). name must be a single path segment.
QString folder(const QString& name);

// True when path (not followed if it is a link) is a directory owned by the current user
// with no permissions for group or others.
bool isPrivateDir(const QString& path);

} // namespace PrivateTemp
