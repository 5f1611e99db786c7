#include "app/DownloadFolder.h"

#include <QDir>
#include <QStandardPaths>

QString resolveDownloadDir(const QString& stored)
{
    const QString value = stored.trimmed().isEmpty() ? QStringLiteral("downloads") : stored;
    if (QDir::isAbsolutePath(value))
        return QDir::cleanPath(value);
    QString base = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (base.isEmpty())
        base = QDir::homePath();
    return QDir::cleanPath(QDir(base).absoluteFilePath(value));
}
