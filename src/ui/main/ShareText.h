#pragma once

#include <QJsonValue>
#include <QString>

// The texts the share panes and the download rows derive from what a peer lists: size
// texts, type labels, which names are videos and how they are announced to the player,
// the file name a download is saved under, and download percentages. Pure functions, any
// thread.
namespace ShareText {

// The size column's text for a listing's "size" member. *bytes receives the size that the
// row keeps (a JSON null leaves it untouched and sets *known to false). A size beyond what
// 64 bits hold is taken as the largest one.
QString sizeText(const QJsonValue& size, qint64* bytes = nullptr, bool* known = nullptr);
QString sizeText(qint64 bytes);

// "目录" for a directory, else a label by the name's suffix ("视频", "音频", "图片", "文档",
// "压缩包", "安装包"), the lower-cased suffix itself when it is none of those, or "文件"
// when the name has no suffix.
QString typeLabel(const QString& type, const QString& name);
bool isDirectoryType(const QString& type);

// Videos handed to the system player as a stream (a narrower set than the "视频" label).
bool isVideoName(const QString& name);
QString videoMime(const QString& name);

// The text after the last "/" (the whole text when there is none).
QString lastSegment(const QString& relPath);

// The file name a download is saved under: the listed name, else the relPath's last
// segment, else "download"; characters that are not allowed in file names on the desktop
// platforms become "_". Never a path: the result has no separator and is never "." or "..".
QString safeDownloadName(const QString& displayName, const QString& relPath);

// received * 100 / total in 64 bits, without overflow, clamped to 0..100; 0 when the total
// is not known.
int percentOf(qint64 received, qint64 total);

// "%1  %2%  · %3" with the percent clamped to 0..100.
QString downloadRowText(const QString& name, int percent, const QString& state);

} // namespace ShareText
