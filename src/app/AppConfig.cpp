/*
 * Starts from the built-in defaults and lays the string values of one config.json over them.
 * loadFrom walks candidatePaths in order, and the first file read successfully ends the search.
 */
#include "app/AppConfig.h"

#include "platform/RegularFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

QString AppConfig::defaultServerBaseUrl()
{
    return QStringLiteral("https://api.kestrune.example");
}

QString AppConfig::defaultWsUrl()
{
    return QStringLiteral("ws://api.kestrune.example/ws/signaling");
}

QStringList AppConfig::candidatePaths(const QString& appDir, const QString& workDir)
{
    const auto join = [](const QString& dir, const char* rel) -> QString {
        QString d = dir;
        if (!d.endsWith(QLatin1Char('/')))
            d += QLatin1Char('/');
        return d + QLatin1String(rel);
    };
    // For appDir "/opt/app/bin" the second entry is "/opt/app/bin/../config.json"; the ".." is
    // left for the file system to resolve.
    return {join(appDir, "config.json"), join(appDir, "../config.json"), join(workDir, "config.json"),
            join(appDir, "../../config.json")};
}

AppConfig AppConfig::load()
{
    return loadFrom(QCoreApplication::applicationDirPath(), QDir::currentPath());
}

AppConfig AppConfig::loadFrom(const QString& appDir, const QString& workDir)
{
    AppConfig cfg;
    for (const QString& path : candidatePaths(appDir, workDir)) {
        QByteArray bytes;
        const RegularFile::Status st = RegularFile::readAll(path, &bytes);
        if (st == RegularFile::Status::NotRegular)
            qWarning("AppConfig: %s is not a regular file and is not read", qPrintable(path));
        if (st != RegularFile::Status::Ok)
            continue;
        // The first file that opens is the configuration, even when it turns out not to be
        // a JSON object: the search does not fall through to a file further away.
        const QJsonDocument doc = QJsonDocument::fromJson(bytes);
        // Bytes that do not parse give a null document and so an empty object, from which take
        // finds nothing and every default stays.
        const QJsonObject obj = doc.isObject() ? doc.object() : QJsonObject();
        const auto take = [&obj](const char* key, QString* field) {
            const QJsonValue v = obj.value(QLatin1String(key));
            // An absent key yields an undefined value, which is not a string, so the default
            // survives. A string that is present but blank does replace it, with an empty value.
            if (v.isString())
                *field = v.toString().trimmed();
        };
        take("serverBaseUrl", &cfg.serverBaseUrl);
        take("wsUrl", &cfg.wsUrl);
        take("deviceName", &cfg.deviceName);
        break;
    }
    return cfg;
}
