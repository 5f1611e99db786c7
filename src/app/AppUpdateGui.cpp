/*
 * Leads the user through the mandatory update: ask, download with progress, save, then start the
 * replacement. offerIfNewer runs these steps in order and returns false only before the question
 * is shown; from then on each outcome returns true, failures after a warning. The caller has to
 * end the process on true, since the replacement waits for that exit.
 */
#include "app/AppUpdateGui.h"

#include "platform/PrivateTemp.h"

#include <QCoreApplication>
#include <QDir>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>

#include <algorithm>

namespace AppUpdate {

namespace {

// True when the user chose "更新".
bool askToUpdate(const Release& release, const QString& current)
{
    QString text =
        QStringLiteral("发现新版本 %1（当前 %2）。\n必须更新后才能继续使用。").arg(release.version, current);
    if (!release.notes.isEmpty())
        text += QStringLiteral("\n\n") + release.notes;
    QMessageBox box(QMessageBox::Information, QStringLiteral("发现新版本"), text);
    box.setTextFormat(Qt::PlainText); // the notes come from the server
    QPushButton* update = box.addButton(QStringLiteral("更新"), QMessageBox::AcceptRole);
    QPushButton* quit = box.addButton(QStringLiteral("退出"), QMessageBox::RejectRole);
    box.setDefaultButton(update);
    // Escape and the window's close button count as quitting, so there is no way past the prompt
    // without a choice.
    box.setEscapeButton(quit);
    box.exec();
    return box.clickedButton() == update;
}

// Downloads with a progress dialog; the body on success (digest checked), else nothing.
std::optional<QByteArray> downloadWithProgress(const Release& release, int timeoutMs)
{
    QProgressDialog dialog(QStringLiteral("正在下载新版本…"), QStringLiteral("退出"), 0, 0);
    dialog.setWindowTitle(QStringLiteral("更新"));
    dialog.setWindowModality(Qt::ApplicationModal);
    dialog.setMinimumDuration(0);
    // Without these two settings the dialog would reset and hide itself on reaching 100, before
    // the finished signal has ended the wait.
    dialog.setAutoClose(false);
    dialog.setAutoReset(false);

    Download download(release.url);
    QObject::connect(&download, &Download::progress, &dialog, [&dialog](qint64 received, qint64 total) {
        if (total <= 0)
            return; // size unknown: stay busy
        dialog.setRange(0, 100);
        // For example, 50 of 200 bytes shows 25. The clamp keeps the bar in range if more arrives
        // than was announced.
        dialog.setValue(int(std::clamp<qint64>(received * 100 / total, 0, 100)));
    });
    // Cancelling aborts the reply, which emits finished and so ends the nested loop in wait().
    QObject::connect(&dialog, &QProgressDialog::canceled, &download, &Download::abort);
    dialog.show();
    download.start();
    download.wait(timeoutMs);
    // Closing the dialog emits canceled as well; by now the download has finished or been aborted,
    // so that abort() does nothing.
    dialog.close();

    if (!download.succeeded())
        return std::nullopt;
    const QByteArray body = download.body();
    if (body.isEmpty())
        return std::nullopt;
    if (!digestMatches(release, body)) {
        qWarning("AppUpdate: the download does not match the announced digest; not installing it");
        return std::nullopt;
    }
    return body;
}

void warn(const QString& text)
{
    QMessageBox::warning(nullptr, QStringLiteral("更新失败"), text);
}

} // namespace

bool offerIfNewer(const QString& baseUrl)
{
    return offerIfNewer(baseUrl, OfferOptions());
}

bool offerIfNewer(const QString& baseUrl, const OfferOptions& options)
{
    if (baseUrl.trimmed().isEmpty())
        return false;
    const QString current =
        (options.currentVersion.isEmpty() ? QCoreApplication::applicationVersion() : options.currentVersion)
            .trimmed();
    // Without a version of its own the program has nothing to compare, so no request is sent.
    if (current.isEmpty())
        return false;

    const std::optional<Release> release = fetchRelease(baseUrl, options.checkTimeoutMs);
    if (!release || !isNewer(release->version, current))
        return false;
    if (!askToUpdate(*release, current))
        return true;

    const std::optional<QByteArray> body = downloadWithProgress(*release, options.downloadTimeoutMs);
    const QString folder = PrivateTemp::folder(QLatin1String(kTempFolderName));
    const QString downloaded =
        folder.isEmpty() ? QString() : folder + QLatin1Char('/') + QLatin1String(kDownloadFileName);
    // The order matters: body is tested before it is dereferenced, and saveDownload runs only once
    // a folder is known. A cancelled download, a digest mismatch and a full disk all end in this
    // one message.
    if (!body || downloaded.isEmpty() || !saveDownload(*body, downloaded)) {
        warn(QStringLiteral("新版本下载未完成，程序将退出。"));
        return true;
    }

    Replacement r;
    r.pid = options.pid > 0 ? options.pid : QCoreApplication::applicationPid();
    r.installed =
        options.installedPath.isEmpty() ? QCoreApplication::applicationFilePath() : options.installedPath;
    r.downloaded = QDir::toNativeSeparators(downloaded);
    r.installed = QDir::toNativeSeparators(r.installed);
    r.script = QDir::toNativeSeparators(folder + QLatin1Char('/') + QLatin1String(kScriptFileName));
    // An empty installed path skips the launch altogether. On failure the downloaded file is left
    // in place, and the warning names it for a manual install.
    const bool started = !r.installed.isEmpty() && (options.launch ? options.launch(r) : startReplacement(r));
    if (!started)
        warn(QStringLiteral("无法替换当前程序，程序将退出。\n新版本已下载到：\n") + r.downloaded);
    return true;
}

} // namespace AppUpdate
