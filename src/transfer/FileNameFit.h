#pragma once

#include <QString>

// Download names come from peers and may be longer than a file system takes (255 bytes per
// name on Linux file systems). A name that fits is used as it is; a longer one is cut so
// that the file can be made at all.
namespace FileNameFit {

inline constexpr int kMaxNameBytes = 255;
// Room kept below the limit in a cut name for the " (n)" a clash adds (" (9999)").
inline constexpr int kCounterRoomBytes = 7;

// name unchanged when its UTF-8 form has at most kMaxNameBytes; otherwise its stem is cut,
// on a character boundary, to leave at most kMaxNameBytes - kCounterRoomBytes bytes with its
// last suffix (".mp4") kept when that is short (up to 32 bytes).
QString fitName(const QString& name);

// The longest head of text whose UTF-8 form has at most maxBytes, cut on a character
// boundary.
QString headWithin(const QString& text, qsizetype maxBytes);

// path with its last component passed through fitName; the folders are left alone.
QString fitLastComponent(const QString& path);

} // namespace FileNameFit
