#include "ui/main/ShareText.h"

#include "api/JsonUtil.h"

#include <QSet>
#include <QStringList>

#include <limits>

namespace {

QString suffixOf(const QString& name)
{
    // Only the file-name part counts: "a.dir/readme" has no suffix.
    const QString file = ShareText::lastSegment(name);
    // The last dot decides: "a.tar.gz" gives "gz" and ".mp4" gives "mp4". A name ending in a dot
    // gives an empty suffix, the same as no dot.
    const int dot = file.lastIndexOf(QLatin1Char('.'));
    if (dot < 0)
        return QString();
    return file.mid(dot + 1).toLower();
}

QSet<QString> setOf(std::initializer_list<const char*> items)
{
    // Items are read as Latin-1, so the tables must stay within that range.
    QSet<QString> s;
    for (const char* i : items)
        s.insert(QLatin1String(i));
    return s;
}

// Below 100 one digit after the point, from 100 on none; a trailing ".0" goes.
QString decimal(double v)
{
    // The digit count is chosen before rounding: 99.96 is formatted as "100.0" and then loses its
    // ".0", giving "100".
    QString t = QString::number(v, 'f', v < 100.0 ? 1 : 0);
    if (t.endsWith(QLatin1String(".0")))
        t.chop(2);
    return t;
}

} // namespace

namespace ShareText {

QString sizeText(qint64 s)
{
    if (s < 0)
        return QStringLiteral("-");
    // Both limits are strict: exactly 1048576 bytes reads "1024 K" and exactly 1024 reads "1024
    // 字节", while 1536 reads "1.5 K".
    if (s > 1048576)
        return decimal(double(s) / 1048576.0) + QStringLiteral(" M");
    if (s > 1024)
        return decimal(double(s) / 1024.0) + QStringLiteral(" K");
    return QString::number(s) + QStringLiteral(" 字节");
}

QString sizeText(const QJsonValue& size, qint64* bytes, bool* known)
{
    if (size.isNull()) {
        if (known)
            *known = false;
        return QStringLiteral("-");
    }
    const qint64 s = JsonUtil::toInt64(size, 0);
    if (bytes)
        *bytes = s;
    if (known)
        *known = true;
    return sizeText(s);
}

bool isDirectoryType(const QString& type)
{
    return type.compare(QLatin1String("DIR"), Qt::CaseInsensitive) == 0;
}

QString typeLabel(const QString& type, const QString& name)
{
    // The type goes first, so a folder named "clips.mp4" is still a directory.
    if (isDirectoryType(type))
        return QStringLiteral("目录");
    const QString suffix = suffixOf(name);
    if (suffix.isEmpty())
        return QStringLiteral("文件");
    static const QSet<QString> video = setOf(
        {"mp4", "mkv", "webm", "avi", "mov", "wmv", "flv", "m4v", "ts", "mpeg", "mpg", "3gp", "m2ts", "vob"});
    static const QSet<QString> audio =
        setOf({"mp3", "wav", "flac", "aac", "m4a", "ogg", "wma", "ape", "opus", "amr"});
    static const QSet<QString> image =
        setOf({"jpg", "jpeg", "png", "gif", "webp", "bmp", "heic", "heif", "svg", "ico", "tif", "tiff"});
    static const QSet<QString> document = setOf(
        {"pdf", "doc", "docx", "xls", "xlsx", "ppt", "pptx", "txt", "rtf", "odt", "ods", "odp", "csv", "md"});
    static const QSet<QString> archive = setOf({"zip", "rar", "7z", "tar", "gz", "bz2", "xz", "tgz"});
    static const QSet<QString> installer = setOf({"apk", "ipa", "exe", "msi", "dmg", "pkg"});
    if (video.contains(suffix))
        return QStringLiteral("视频");
    if (audio.contains(suffix))
        return QStringLiteral("音频");
    if (image.contains(suffix))
        return QStringLiteral("图片");
    if (document.contains(suffix))
        return QStringLiteral("文档");
    if (archive.contains(suffix))
        return QStringLiteral("压缩包");
    if (installer.contains(suffix))
        return QStringLiteral("安装包");
    return suffix;
}

bool isVideoName(const QString& name)
{
    // "m2ts" and "vob" are missing here although typeLabel calls them videos.
    static const QSet<QString> playable =
        setOf({"mp4", "mkv", "webm", "avi", "mov", "wmv", "flv", "m4v", "ts", "mpeg", "mpg", "3gp"});
    return playable.contains(suffixOf(name));
}

QString videoMime(const QString& name)
{
    const QString s = suffixOf(name);
    if (s == QLatin1String("mkv"))
        return QStringLiteral("video/x-matroska");
    if (s == QLatin1String("webm"))
        return QStringLiteral("video/webm");
    if (s == QLatin1String("avi"))
        return QStringLiteral("video/x-msvideo");
    if (s == QLatin1String("mov"))
        return QStringLiteral("video/quicktime");
    if (s == QLatin1String("wmv"))
        return QStringLiteral("video/x-ms-wmv");
    // The fallback covers mp4 and the other playable suffixes, but also any name that is no video,
    // since nothing is checked here.
    return QStringLiteral("video/mp4");
}

QString lastSegment(const QString& relPath)
{
    // Without a "/" the index is -1, so the cut starts at 0. A path ending in "/" gives an empty
    // text.
    return relPath.mid(relPath.lastIndexOf(QLatin1Char('/')) + 1);
}

QString safeDownloadName(const QString& displayName, const QString& relPath)
{
    QString name = displayName.trimmed();
    if (name.isEmpty() || name == relPath) {
        name = lastSegment(relPath);
        if (name.isEmpty() || name == relPath)
            name = QStringLiteral("download");
    }
    static const QString forbidden = QStringLiteral("\\/:*?\"<>|");
    // Replacing in place keeps the length: "a/b:c" becomes "a_b_c".
    for (QChar& c : name) {
        if (forbidden.contains(c))
            c = QLatin1Char('_');
    }
    // A listed name of "." or ".." would name the download folder or its parent.
    if (name == QLatin1String(".") || name == QLatin1String(".."))
        name = QStringLiteral("download");
    return name;
}

int percentOf(qint64 received, qint64 total)
{
    if (total <= 0 || received <= 0)
        return 0;
    if (received >= total)
        return 100;
    constexpr qint64 limit = std::numeric_limits<qint64>::max() / 100;
    // received < total here; only received * 100 can leave the 64-bit range.
    qint64 p = 0;
    // Multiplying first keeps the precision: 1 of 3 gives 100 / 3 = 33. Larger counts need a wider
    // type for the product.
    if (received <= limit) {
        p = received * 100 / total;
    } else {
#ifdef __SIZEOF_INT128__
        p = qint64(static_cast<__int128>(received) * 100 / total);
#else
        // Where long double is no wider than double, rounding may reach 100; the bound below
        // brings it back to 99.
        p = qint64(static_cast<long double>(received) * 100 / static_cast<long double>(total));
#endif
    }
    // Unfinished is never shown as done.
    return int(qBound(qint64(0), p, qint64(99)));
}

QString downloadRowText(const QString& name, int percent, const QString& state)
{
    // One pass: a name that itself reads "%2" must not take the percent.
    return QStringLiteral("%1  %2%  · %3").arg(name, QString::number(qBound(0, percent, 100)), state);
}

} // namespace ShareText
