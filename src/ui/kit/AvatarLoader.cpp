#include "ui/kit/AvatarLoader.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDateTime>
#include <QImageReader>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <QUrlQuery>

#include <algorithm>
#include <memory>

namespace AvatarLoader {

namespace {

bool httpScheme(const QUrl& u)
{
    const QString s = u.scheme().toLower();
    return s == QLatin1String("http") || s == QLatin1String("https");
}

} // namespace

QUrl resolve(const QString& avatarUrl, const QString& baseUrl, bool cacheBuster)
{
    // Servers hand out the path with stray blanks at times; the path is what counts.
    QString url = avatarUrl.trimmed();
    if (url.isEmpty())
        return {};
    const QString uploads = QStringLiteral("/uploads/avatars/");
    if (url.startsWith(uploads))
        url = QStringLiteral("/api/public/avatars/") + url.mid(uploads.size());
    if (url.startsWith(QLatin1Char('/')))
        url = baseUrl + url;
    QUrl u(url, QUrl::StrictMode);
    const QUrl base(baseUrl);
    // The server names its own files; anything pointing elsewhere is not fetched, so a
    // friend's record cannot make this client contact another host.
    if (!u.isValid() || !httpScheme(u) || u.host().isEmpty() || !base.isValid() ||
        u.host().compare(base.host(), Qt::CaseInsensitive) != 0 || !u.userInfo().isEmpty())
        return {};
    if (cacheBuster) {
        QUrlQuery q(u);
        q.removeAllQueryItems(QStringLiteral("t"));
        q.addQueryItem(QStringLiteral("t"), QString::number(QDateTime::currentMSecsSinceEpoch()));
        u.setQuery(q);
    }
    return u;
}

QPixmap fillCrop(const QImage& image, const QSize& size)
{
    if (image.isNull() || size.isEmpty())
        return {};
    const QImage scaled = image.scaled(size, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    const int x = (scaled.width() - size.width()) / 2;
    const int y = (scaled.height() - size.height()) / 2;
    return QPixmap::fromImage(scaled.copy(x, y, size.width(), size.height()));
}

QImage decode(const QByteArray& bytes, const QSize& size)
{
    if (bytes.isEmpty() || bytes.size() > kMaxBytes)
        return {};
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    const QSize full = reader.size();
    // A header that promises a huge canvas is refused before any pixel is allocated.
    if (!full.isValid() || full.width() > kMaxSide || full.height() > kMaxSide ||
        qint64(full.width()) * full.height() > kMaxPixels)
        return {};
    if (!size.isEmpty() && reader.supportsOption(QImageIOHandler::ScaledSize)) {
        // Decode no larger than what covers the target (twice, for a smooth final scale).
        const QSize cover = full.scaled(size * 2, Qt::KeepAspectRatioByExpanding);
        if (cover.width() < full.width())
            reader.setScaledSize(cover);
    }
    QImage image = reader.read();
    return image;
}

QNetworkAccessManager* manager()
{
    static QPointer<QNetworkAccessManager> shared;
    if (!shared) {
        shared = new QNetworkAccessManager(QCoreApplication::instance());
        shared->setRedirectPolicy(QNetworkRequest::SameOriginRedirectPolicy);
    }
    return shared;
}

void load(const QString& avatarUrl, const QString& baseUrl, QObject* context,
          std::function<void(const QPixmap&)> done, const Options& options)
{
    QPointer<QObject> guard(context);
    auto finish = [guard, done, hasContext = context != nullptr](const QPixmap& pm) {
        if (hasContext && !guard)
            return;
        if (done)
            done(pm);
    };
    const QUrl url = resolve(avatarUrl, baseUrl, options.cacheBuster);
    if (!url.isValid()) {
        // Reported on a later turn, as a fetch would be, so callers see one order.
        QTimer::singleShot(0, QCoreApplication::instance(), [finish] { finish(QPixmap()); });
        return;
    }
    QNetworkRequest request(url);
    request.setMaximumRedirectsAllowed(5);
    QNetworkReply* reply = manager()->get(request);
    auto tooLarge = std::make_shared<bool>(false);
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, tooLarge] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > kMaxBytes) {
            *tooLarge = true;
            reply->abort();
        }
    });
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                     [reply, tooLarge](qint64 received, qint64) {
                         if (received > kMaxBytes) {
                             *tooLarge = true;
                             reply->abort();
                         }
                     });
    QTimer::singleShot(kTimeoutMs, reply, [reply] { reply->abort(); });
    const QSize size = options.size;
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, finish, tooLarge, size] {
        reply->deleteLater();
        if (*tooLarge || reply->error() != QNetworkReply::NoError) {
            finish(QPixmap());
            return;
        }
        const QByteArray body = reply->read(kMaxBytes + 1);
        const QImage image = decode(body, size);
        if (image.isNull()) {
            finish(QPixmap());
            return;
        }
        finish(size.isEmpty() ? QPixmap::fromImage(image) : fillCrop(image, size));
    });
}

} // namespace AvatarLoader
