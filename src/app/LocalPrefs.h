#pragma once

#include <QList>
#include <QString>

// One configured share: a local folder or file and who among the friends may see it.
struct ShareItemConfig
{
    QString path;
    QString type = QStringLiteral("DIR");                // "DIR" or "FILE"
    QString visibility = QStringLiteral("FRIEND_ALLOW"); // or "SELF_ONLY"
    QList<qint64> allowFriends;
    QList<qint64> denyFriends;
    QList<qint64> allowTags;
    QList<qint64> denyTags;
};

// The user's local preferences, kept in local-prefs.json in the application-data folder.
// Never cached: every reader loads the file afresh.
struct LocalPrefs
{
    QString downloadDir = QStringLiteral("downloads");
    bool friendVisible = true;
    QString uiTheme = QStringLiteral("dark");
    QList<ShareItemConfig> shares;

    // Lenient: whatever the file lacks or holds in the wrong type falls back to its default,
    // member by member. Never fails.
    static LocalPrefs load();

    // Replaces the file atomically. A file that exists but cannot be read back as
    // preferences is moved aside first rather than lost. Returns false when nothing could
    // be written (the old file then stays as it was).
    bool save() const;

    // The file's full path; creates the folder as a side effect.
    static QString filePath();
};
