#include "platform/DesktopOpen.h"

#include <QFileInfo>
#include <QProcess>
#include <QUrl>

namespace DesktopOpen {

bool openLocalFile(const QString& path)
{
    if (path.isEmpty())
        return false;
    // A file URL of the absolute path: the argument always begins with "file:", so no file
    // name can pass for an option of the opener.
    const QString url = QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()).toString(QUrl::FullyEncoded);
    return QProcess::startDetached(QStringLiteral("xdg-open"), {url});
}

} // namespace DesktopOpen
