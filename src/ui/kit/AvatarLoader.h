#pragma once

#include <QImage>
#include <QObject>
#include <QPixmap>
#include <QSize>
#include <QString>
#include <QUrl>

#include <functional>

class QNetworkAccessManager;

// Fetches avatar images named by the server. An avatar is only ever fetched from the
// server's own host over http or https, following redirects only within that origin, with a
// 15 s limit and at most 2 MiB of body; the image is decoded with bounded dimensions and
// scaled to fill the requested size, centre-cropped, never stretched. All fetches share one
// network manager on the GUI thread; no bearer token or other header is sent. GUI thread
// only.
namespace AvatarLoader {

inline constexpr int kTimeoutMs = 15000;
inline constexpr qint64 kMaxBytes = 2 * 1024 * 1024;
// Larger images are refused before decoding.
inline constexpr int kMaxSide = 8192;
inline constexpr qint64 kMaxPixels = qint64(4096) * 4096;

struct Options
{
    // The size of the pixmap handed back; an empty size hands back the decoded image's size.
    QSize size;
    // Appends "t=" with the current time in milliseconds so caches are bypassed.
    bool cacheBuster = false;
};

// What the server's avatar path becomes, blanks around it dropped: "/uploads/avatars/..." is
// served under "/api/public/avatars/...", a path beginning with "/" is put behind the base
// URL, any other text is taken as a full URL. Empty (invalid) when the result is not http(s)
// on the base URL's host, or the text is blank.
QUrl resolve(const QString& avatarUrl, const QString& baseUrl, bool cacheBuster = false);

// Scales the image so that it covers `size` and crops the middle; a null image or an empty
// size give a null pixmap.
QPixmap fillCrop(const QImage& image, const QSize& size);

// Decodes image bytes within the limits above, at about the size needed to fill `size`
// (empty: full size). Null when the bytes are not an image or too large.
QImage decode(const QByteArray& bytes, const QSize& size);

// Starts a fetch. `done` runs once on the GUI thread with the pixmap, or with a null pixmap
// when the URL is refused or the fetch or decode fails, unless `context` is destroyed
// first; then it never runs. The URL check happens before anything is sent.
void load(const QString& avatarUrl, const QString& baseUrl, QObject* context,
          std::function<void(const QPixmap&)> done, const Options& options = {});

// The one manager all avatar fetches use (created on first use, a child of the
// application object).
QNetworkAccessManager* manager();

} // namespace AvatarLoader
