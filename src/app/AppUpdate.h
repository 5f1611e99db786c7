#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

// The mandatory self-update, without its windows: the version record the server announces,
// the version rule, where a download may come from, the download itself, its digest, and the
// replacement script that installs the new binary once this process has ended. The prompts
// are in AppUpdateGui.
namespace AppUpdate {

// The platform this build asks the server about.
inline constexpr const char* kPlatform = "linux";
inline constexpr const char* kTempFolderName = "VelotropUpdate";
inline constexpr const char* kDownloadFileName = "VelotropDesktop.new";
inline constexpr const char* kScriptFileName = "velotrop-update.sh";
inline constexpr int kCheckTimeoutMs = 8000;
inline constexpr int kDownloadTimeoutMs = 900 * 1000;

// The release record ("data") of "/api/public/app-version".
struct Release
{
    QString version;
    QString notes;
    QUrl url;          // absolute
    QByteArray sha256; // 32 bytes when the record names a digest, else empty
};

// base (trimmed, one trailing "/" of its path dropped) + "/api/public/app-version" with
// the query platform=<kPlatform>; empty when the base is empty.
QUrl versionCheckUrl(const QString& baseUrl);

// The release of a reply body, or nothing: not an envelope with code 0, no version, no usable
// download URL (missing, invalid, or not one we may download from), or a "sha256" member
// that is not 64 hexadecimal digits. A relative URL is resolved against the base.
std::optional<Release> parseVersionReply(const QByteArray& body, const QString& baseUrl);

// Dot-separated versions compared part by part as decimal numbers; a missing part, a part
// that is not a number or one outside 32 bits counts as 0.
bool isNewer(const QString& latest, const QString& current);

// https anywhere; plain http only to the loopback host (for tests).
bool isAllowedDownloadUrl(const QUrl& url);
// A redirect may go only where a download may come from, and never from https to http.
bool isAllowedRedirect(const QUrl& from, const QUrl& to);

// True when the release names no digest or the body matches it.
bool digestMatches(const Release& release, const QByteArray& body);

// Asks the server, waiting in a nested event loop at most timeoutMs. Nothing on time-out,
// network or HTTP error, or an unusable record.
std::optional<Release> fetchRelease(const QString& baseUrl, int timeoutMs = kCheckTimeoutMs);

// One download of the new binary into memory, following only allowed redirects.
class Download : public QObject
{
    Q_OBJECT

public:
    explicit Download(const QUrl& url, QObject* parent = nullptr);
    ~Download() override;

    void start();
    void abort();
    // Runs a nested event loop until the download has finished or timeoutMs passed; true when
    // it finished. A download still running afterwards is aborted.
    bool wait(int timeoutMs);
    // Finished without error (not aborted, not refused, HTTP success).
    bool succeeded() const { return finished_ && ok_; }
    QByteArray body() const { return body_; }

Q_SIGNALS:
    void progress(qint64 received, qint64 total); // total -1 when unknown
    void finished();

private:
    void onFinished();

    QUrl url_;
    QUrl current_;
    QNetworkAccessManager* nam_ = nullptr;
    QPointer<QNetworkReply> reply_;
    QByteArray body_;
    bool finished_ = false;
    bool ok_ = false;
};

// Writes the body as the downloaded binary at path (folders created, written atomically).
// False for an empty body or any write error.
bool saveDownload(const QByteArray& body, const QString& path);

// The replacement script: POSIX sh, taking the pid to wait for, the downloaded binary and
// the installed binary as its arguments $1, $2 and $3.
QString replacementScript();

struct Replacement
{
    qint64 pid = 0;
    QString downloaded;
    QString installed;
    QString script; // where to write the script
};

// Writes the script and starts it detached with /bin/sh; false when the script cannot be
// written or the shell does not start. The paths travel only as arguments.
bool startReplacement(const Replacement& r);

} // namespace AppUpdate
