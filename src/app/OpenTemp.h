#pragma once

#include <QString>

// The private folder "VelotropOpen" where files downloaded to be opened are kept, and the
// removal of a folder tree that never follows a symbolic link.
namespace OpenTemp {

inline constexpr const char* kFolderName = "VelotropOpen";

// Where the folder lives (under the per-user private base); not created. Empty when the
// base is unusable.
QString folderPath();

// Empties and removes the folder when it is a real directory owned by this user; anything
// else under that name (a link, another user's folder) is left alone. Failures are ignored.
void clean();

// Removes a folder with everything in it. A symbolic link inside is removed as a link and
// never followed, so nothing outside the folder is touched; a path that is itself a link, or
// not a folder, is left alone. Failures are ignored.
void removeTree(const QString& path);

} // namespace OpenTemp
