/*
 * Shortens over-long file names by UTF-8 size: fitLastComponent isolates the name, fitName sets
 * its suffix aside, and headWithin cuts the stem.
 */
#include "transfer/FileNameFit.h"

namespace FileNameFit {

namespace {

constexpr int kMaxSuffixBytes = 32;

qsizetype utf8Bytes(const QString& s)
{
    return s.toUtf8().size();
}

} // namespace

// Never ends in half a surrogate pair.
QString headWithin(const QString& s, qsizetype maxBytes)
{
    qsizetype bytes = 0;
    qsizetype i = 0;
    while (i < s.size()) {
        const char32_t c = s.at(i).unicode();
        const bool pair = s.at(i).isHighSurrogate() && i + 1 < s.size() && s.at(i + 1).isLowSurrogate();
        const int units = pair ? 2 : 1;
        // A lone surrogate counts 3, the size of the replacement character toUtf8 writes for it.
        const int len = pair ? 4 : c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
        if (bytes + len > maxBytes)
            break;
        bytes += len;
        i += units;
    }
    return s.left(i);
}

QString fitName(const QString& name)
{
    if (utf8Bytes(name) <= kMaxNameBytes)
        return name;
    QString stem = name;
    QString suffix;
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // A leading or trailing dot starts no suffix.
    if (dot > 0 && dot < name.size() - 1 && utf8Bytes(name.mid(dot)) <= kMaxSuffixBytes) {
        stem = name.left(dot);
        suffix = name.mid(dot);
    }
    // For a 300-byte name ending in ".mp4", room is 255 - 7 - 4 = 244.
    const qsizetype room = kMaxNameBytes - kCounterRoomBytes - utf8Bytes(suffix);
    return headWithin(stem, room) + suffix;
}

QString fitLastComponent(const QString& path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return path.left(slash + 1) + fitName(path.mid(slash + 1));
}

} // namespace FileNameFit
