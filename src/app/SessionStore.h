#pragma once

#include <QJsonObject>
#include <QString>

// The last successful login, kept in the per-user settings store so that the next start can
// resume it without the password, and the time of the user's last activity, which ends a
// stored session after seven idle days.
//
// "session/token" and "session/loginData" hold secrets and are stored only in the protected
// form of DataProtection (as Base64 text); a secret that cannot be protected is not stored.
// A stored value that is not in that form (a clear value of an earlier installation) or does
// not unseal is reported and the stored session is taken as absent: no token, no login data.
struct SessionStore
{
    static constexpr qint64 kIdleLimitSecs = 604800; // seven days

    QString token;
    QString deviceId;
    QString user;
    QString deviceName;
    QJsonObject loginData;
    qint64 lastActiveAt = 0; // seconds since the epoch

    // Reads the six keys afresh; lenient, never fails.
    static SessionStore load();
    static void saveAfterLogin(const QString& token, const QString& deviceId, const QString& user,
                               const QString& deviceName, const QJsonObject& loginData);
    // Removes the session keys; "deviceId" too when asked; "user" and "deviceName" never.
    static void clear(bool withDeviceId);
    static void touchActivity();
    static void touchActivityAt(qint64 secs);
    static qint64 lastActiveAtStored();

    // Too old to resume: no recorded activity, or the last one is 604800 s or more before
    // now (nowSecs when > 0, else the current time). A time in the future is not expired.
    bool isIdleExpired(qint64 nowSecs) const;

    static qint64 currentSecs();
};
