/*
 * Finds out which release the server offers, downloads it and hands it to a shell script that
 * swaps the binaries. fetchRelease builds the query URL and passes the reply to parseVersionReply,
 * which yields a Release only if its URL and any digest pass the checks. A Download then applies
 * the same URL rule to its start and to each redirect, and holds the body in memory for
 * digestMatches and saveDownload. startReplacement comes last, because its script waits for the
 * given process to exit. Both fetchRelease and Download::wait block in a nested event loop, so
 * other events are still handled meanwhile.
 */
#include "app/AppUpdate.h"

#include <QCryptographicHash>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTimer>
#include <QUrlQuery>

#include <cmath>

namespace AppUpdate {

namespace {

int versionPart(const QStringList& parts, int i)
{
    if (i >= parts.size())
        return 0;
    bool ok = false;
    const int v = parts[i].toInt(&ok, 10);
    return ok ? v : 0;
}

bool isLoopbackHost(const QString& host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

} // namespace

QUrl versionCheckUrl(const QString& baseUrl)
{
    const QString base = baseUrl.trimmed();
    if (base.isEmpty())
        return {};
    QUrl url(base, QUrl::TolerantMode);
    QString path = url.path();
    if (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    url.setPath(path + QStringLiteral("/api/public/app-version"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("platform"), QLatin1String(kPlatform));
    url.setQuery(query);
    return url;
}

std::optional<Release> parseVersionReply(const QByteArray& body, const QString& baseUrl)
{
    const QJsonObject envelope = QJsonDocument::fromJson(body).object();
    const QJsonValue codeValue = envelope.value(QLatin1String("code"));
    // A code that is missing or not a number becomes -1 and is rejected, so the string "0" does
    // not count as success here.
    const double code = codeValue.isDouble() ? std::trunc(codeValue.toDouble()) : -1;
    if (code != 0)
        return std::nullopt;
    const QJsonObject data = envelope.value(QLatin1String("data")).toObject();

    Release r;
    r.version = data.value(QLatin1String("version")).toString().trimmed();
    r.notes = data.value(QLatin1String("notes")).toString().trimmed();
    if (r.version.isEmpty())
        return std::nullopt;

    const QUrl given(data.value(QLatin1String("url")).toString().trimmed(), QUrl::TolerantMode);
    if (!given.isValid() || given.isEmpty())
        return std::nullopt;
    r.url = given.isRelative() ? QUrl(baseUrl.trimmed(), QUrl::TolerantMode).resolved(given) : given;
    if (!isAllowedDownloadUrl(r.url)) {
        qWarning("AppUpdate: the announced download is not offered over https; ignoring it");
        return std::nullopt;
    }

    // Testing for presence rather than for a usable value matters: a digest that is null or
    // malformed rejects the release, where treating it as absent would turn verification off in
    // digestMatches.
    if (data.contains(QLatin1String("sha256"))) {
        static const QRegularExpression hex64(QStringLiteral("^[0-9A-Fa-f]{64}$"));
        const QString digest = data.value(QLatin1String("sha256")).toString().trimmed();
        if (!hex64.match(digest).hasMatch()) {
            qWarning("AppUpdate: the announced digest is malformed; ignoring the release");
            return std::nullopt;
        }
        r.sha256 = QByteArray::fromHex(digest.toLatin1());
    }
    return r;
}

bool isNewer(const QString& latest, const QString& current)
{
    const QStringList a = latest.split(QLatin1Char('.'));
    const QStringList b = current.split(QLatin1Char('.'));
    const int n = std::max(a.size(), b.size());
    // The first differing part decides. "1.10" against "1.9" compares 10 with 9 and is newer,
    // though it would sort lower as text; "1.2" and "1.2.0" are equal because the missing part is
    // 0.
    for (int i = 0; i < n; ++i) {
        const int x = versionPart(a, i);
        const int y = versionPart(b, i);
        if (x != y)
            return x > y;
    }
    return false;
}

bool isAllowedDownloadUrl(const QUrl& url)
{
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return true;
    return scheme == QLatin1String("http") && isLoopbackHost(url.host());
}

bool isAllowedRedirect(const QUrl& from, const QUrl& to)
{
    if (!isAllowedDownloadUrl(to))
        return false;
    return !(from.scheme().toLower() == QLatin1String("https") &&
             to.scheme().toLower() != QLatin1String("https"));
}

bool digestMatches(const Release& release, const QByteArray& body)
{
    if (release.sha256.isEmpty())
        return true;
    return QCryptographicHash::hash(body, QCryptographicHash::Sha256) == release.sha256;
}

std::optional<Release> fetchRelease(const QString& baseUrl, int timeoutMs)
{
    const QUrl url = versionCheckUrl(baseUrl);
    if (url.isEmpty())
        return std::nullopt;
    // The manager owns its reply, so leaving the function by any path below frees both.
    QNetworkAccessManager nam;
    nam.setProxy(QNetworkProxy::NoProxy);
    QNetworkReply* reply = nam.get(QNetworkRequest(url));
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    timer.start(timeoutMs);
    loop.exec();
    // Either signal may have ended the loop; an unfinished reply means the timer did.
    if (!reply->isFinished()) {
        reply->abort();
        return std::nullopt;
    }
    if (reply->error() != QNetworkReply::NoError)
        return std::nullopt;
    return parseVersionReply(reply->readAll(), baseUrl);
}

// --- Download ----------------------------------------------------------------------------

Download::Download(const QUrl& url, QObject* parent)
    : QObject(parent), url_(url), current_(url), nam_(new QNetworkAccessManager(this))
{
    nam_->setProxy(QNetworkProxy::NoProxy);
}

Download::~Download() = default;

void Download::start()
{
    // A refused URL still sets finished_ and emits the signal, so a wait() called afterwards
    // returns at once. ok_ stays false, so succeeded() reports the failure.
    if (!isAllowedDownloadUrl(url_)) {
        finished_ = true;
        Q_EMIT finished();
        return;
    }
    QNetworkRequest request(url_);
    // Under this policy Qt holds every redirect until redirectAllowed is emitted, which gives the
    // handler below the chance to inspect the target first.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::UserVerifiedRedirectPolicy);
    request.setMaximumRedirectsAllowed(10);
    reply_ = nam_->get(request);
    connect(reply_, &QNetworkReply::redirected, this, [this](const QUrl& to) {
        // current_ is the last accepted hop and advances only after the check, so each redirect is
        // judged against its direct predecessor and not against the original URL.
        const QUrl target = current_.resolved(to);
        if (!isAllowedRedirect(current_, target)) {
            qWarning("AppUpdate: refusing a redirect of the download to %s",
                     qPrintable(target.toDisplayString()));
            // Aborting finishes the reply with an error, so a refused redirect reaches onFinished
            // like any other failure.
            reply_->abort();
            return;
        }
        current_ = target;
        Q_EMIT reply_->redirectAllowed();
    });
    connect(reply_, &QNetworkReply::downloadProgress, this, &Download::progress);
    connect(reply_, &QNetworkReply::finished, this, &Download::onFinished);
}

void Download::abort()
{
    if (reply_ && !finished_)
        reply_->abort();
}

void Download::onFinished()
{
    // Set before the signal goes out, so that wait() and other receivers see the final state. The
    // body is kept only on success.
    finished_ = true;
    ok_ = reply_->error() == QNetworkReply::NoError;
    if (ok_)
        body_ = reply_->readAll();
    // This slot runs inside a signal of the reply, so deletion has to wait for the event loop;
    // reply_ is a QPointer and becomes null by itself.
    reply_->deleteLater();
    Q_EMIT finished();
}

bool Download::wait(int timeoutMs)
{
    if (finished_)
        return true;
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    connect(this, &Download::finished, &loop, &QEventLoop::quit);
    connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    timer.start(timeoutMs);
    loop.exec();
    if (finished_)
        return true;
    // The abort marks the download finished with an error, so succeeded() stays false after a
    // time-out.
    abort();
    return false;
}

// --- Installing --------------------------------------------------------------------------

bool saveDownload(const QByteArray& body, const QString& path)
{
    if (body.isEmpty() || path.isEmpty() || !QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    // QSaveFile writes to a temporary file and renames it in commit(), so a failed write leaves an
    // earlier file at path untouched.
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(body) != body.size() || !f.commit())
        return false;
    return QFileInfo(path).size() > 0;
}

QString replacementScript()
{
    // The script copies to a temporary name beside the installed binary, so the final mv is a
    // rename within one folder and never exposes a half-written program. Whether or not the copy
    // succeeds, it ends by starting whatever is at $dst, the new binary or the old one.
    return QStringLiteral(
        "#!/bin/sh\n"
        "# Installs a downloaded client binary once the running client has exited.\n"
        "# $1: pid of the running client, $2: the downloaded binary, $3: the installed binary.\n"
        "pid=$1\n"
        "src=$2\n"
        "dst=$3\n"
        "while kill -0 \"$pid\" 2>/dev/null; do\n"
        "  sleep 1\n"
        "done\n"
        "tmp=\"$dst.update-$$\"\n"
        "if cp -f -- \"$src\" \"$tmp\" && chmod 0755 -- \"$tmp\" && mv -f -- \"$tmp\" \"$dst\"; then\n"
        "  rm -f -- \"$src\" \"$0\"\n"
        "  exec \"$dst\"\n"
        "fi\n"
        "# The copy failed: the old binary is still in place, so start it again.\n"
        "rm -f -- \"$tmp\" \"$0\"\n"
        "exec \"$dst\"\n");
}

bool startReplacement(const Replacement& r)
{
    // The pid must be positive: "kill -0 0" addresses the script's own process group and would
    // succeed forever, so the wait loop would not end.
    if (r.pid <= 0 || r.downloaded.isEmpty() || r.installed.isEmpty() || r.script.isEmpty())
        return false;
    if (!QDir().mkpath(QFileInfo(r.script).absolutePath()))
        return false;
    QSaveFile f(r.script);
    const QByteArray text = replacementScript().toUtf8();
    if (!f.open(QIODevice::WriteOnly) || f.write(text) != text.size() || !f.commit())
        return false;
    QFile::setPermissions(r.script, QFile::ReadOwner | QFile::WriteOwner);
    // The shell receives the script as an argument, so the file needs no execute permission.
    // Detached, it outlives the process whose exit it waits for.
    return QProcess::startDetached(QStringLiteral("/bin/sh"),
                                   {r.script, QString::number(r.pid), r.downloaded, r.installed},
                                   QDir::currentPath());
}

} // namespace AppUpdate
