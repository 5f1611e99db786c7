#pragma once

#include <QString>
#include <QStringList>

// Installation-level configuration: which server to talk to and the default device name.
// Built-in defaults, overridden key by key by an optional config.json that is only read,
// never written.
struct AppConfig
{
    QString serverBaseUrl = defaultServerBaseUrl();
    QString wsUrl = defaultWsUrl();
    QString deviceName = QStringLiteral("desktop");

    // Reads the first config.json that opens among the candidates beside the executable
    // (see candidatePaths). Lenient: anything missing, unreadable or of the wrong type keeps
    // its default. Only a regular file counts; a FIFO or folder in its place is passed over
    // with a warning rather than waited on. Reads the disk on every call.
    static AppConfig load();

    // The same with the two base folders given, so the search can be exercised.
    static AppConfig loadFrom(const QString& appDir, const QString& workDir);

    // In search order: appDir/config.json, appDir/../config.json, workDir/config.json,
    // appDir/../../config.json (plain joins, not normalised).
    static QStringList candidatePaths(const QString& appDir, const QString& workDir);

    static QString defaultServerBaseUrl();
    static QString defaultWsUrl();
};
