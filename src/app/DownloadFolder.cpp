#include "app/DownloadFolder.h"

#include <QDir>
#include <QStandardPaths>

QString resolveDownloadDir(const QString& stored)
{
    // Trimmed as the settings dialog stores it, so a hand-edited value resolves the same way.
    const QString trimmed = stored.trimmed();
    const QString value = trimmed.isEmpty() ? QStringLiteral("downloads") : trimmed;
    if (QDir::isAbsolutePath(value))
        return QDir::cleanPath(value);
    QString base = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (base.isEmpty())
        base = QDir::homePath();
    return QDir::cleanPath(QDir(base).absoluteFilePath(value));
}
