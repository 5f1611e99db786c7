/*
 * Keeps one login in QSettings and reads it back at the next start. Saving seals the token and the
 * login data, stores them as Base64 text and records the activity time last. Loading reverses this
 * and treats the two secrets as one unit, so a broken one discards the other as well. Each call
 * opens its own QSettings on the same keys, so the application and organization names must be set
 * before the first call.
 */
#include "app/SessionStore.h"

#include "api/JsonUtil.h"
#include "platform/DataProtection.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QSettings>

namespace {

const QString kToken = QStringLiteral("session/token");
const QString kLoginData = QStringLiteral("session/loginData");
const QString kLastActiveAt = QStringLiteral("session/lastActiveAt");
const QString kDeviceId = QStringLiteral("deviceId");
const QString kUser = QStringLiteral("user");
const QString kDeviceName = QStringLiteral("deviceName");

void writeSealed(QSettings& s, const QString& key, const QByteArray& secret)
{
    const std::optional<QByteArray> sealed = DataProtection::protect(secret);
    if (!sealed) {
        // Better no stored session than a bearer token readable by anyone who gets the file.
        qWarning("SessionStore: %s could not be sealed and is not stored", qPrintable(key));
        // Also drops a value left by an earlier login, which would otherwise sit beside the new
        // user and device id.
        s.remove(key);
        return;
    }
    s.setValue(key, QString::fromLatin1(sealed->toBase64()));
}

// The secret under key; empty when the key is absent. *broken is set when a value is stored
// but cannot be trusted as ours.
QByteArray readSealed(const QSettings& s, const QString& key, bool* broken)
{
    const QString text = s.value(key).toString();
    if (text.isEmpty())
        return {};
    // By default Qt skips invalid characters when decoding; aborting instead keeps damaged text
    // from reaching the form check as altered bytes.
    const auto decoded =
        QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || !DataProtection::isProtectedForm(*decoded)) {
        qWarning("SessionStore: the stored %s was not sealed by this client; the stored session is ignored",
                 qPrintable(key));
        *broken = true;
        return {};
    }
    const std::optional<QByteArray> plain = DataProtection::unprotect(*decoded);
    if (!plain) {
        qWarning("SessionStore: the stored %s does not unseal (damaged, or sealed under another key); "
                 "the stored session is ignored",
                 qPrintable(key));
        *broken = true;
        return {};
    }
    return *plain;
}

} // namespace

qint64 SessionStore::currentSecs()
{
    return QDateTime::currentSecsSinceEpoch();
}

SessionStore SessionStore::load()
{
    const QSettings s;
    SessionStore out;
    bool broken = false;
    const QByteArray token = readSealed(s, kToken, &broken);
    const QByteArray loginBytes = readSealed(s, kLoginData, &broken);
    // Both reads share the flag, so one bad secret leaves token and loginData empty. The plain
    // keys below are loaded regardless, so the device id survives a broken session.
    if (!broken) {
        out.token = QString::fromUtf8(token);
        if (!loginBytes.isEmpty())
            out.loginData = JsonUtil::parseObject(loginBytes);
    }
    out.deviceId = s.value(kDeviceId).toString();
    out.user = s.value(kUser).toString();
    out.deviceName = s.value(kDeviceName).toString();
    out.lastActiveAt = lastActiveAtStored();
    return out;
}

void SessionStore::saveAfterLogin(const QString& token, const QString& deviceId, const QString& user,
                                  const QString& deviceName, const QJsonObject& loginData)
{
    {
        QSettings s;
        writeSealed(s, kToken, token.toUtf8());
        s.setValue(kDeviceId, deviceId);
        s.setValue(kUser, user);
        s.setValue(kDeviceName, deviceName);
        writeSealed(s, kLoginData, QJsonDocument(loginData).toJson(QJsonDocument::Compact));
    }
    touchActivity();
}

void SessionStore::clear(bool withDeviceId)
{
    QSettings s;
    s.remove(kToken);
    s.remove(kLoginData);
    s.remove(kLastActiveAt);
    if (withDeviceId)
        s.remove(kDeviceId);
}

void SessionStore::touchActivity()
{
    touchActivityAt(currentSecs());
}

void SessionStore::touchActivityAt(qint64 secs)
{
    QSettings s;
    s.setValue(kLastActiveAt, secs);
}

qint64 SessionStore::lastActiveAtStored()
{
    bool ok = false;
    // A missing or non-numeric value gives 0, which isIdleExpired() treats as expired.
    const qint64 v = QSettings().value(kLastActiveAt).toLongLong(&ok);
    return ok ? v : 0;
}

bool SessionStore::isIdleExpired(qint64 nowSecs) const
{
    if (lastActiveAt <= 0)
        return true;
    const qint64 now = nowSecs > 0 ? nowSecs : currentSecs();
    // With lastActiveAt 1000, a now of 605799 gives 604799 and the session is still valid; 605800
    // gives 604800 and it has expired. A future lastActiveAt makes the difference negative, hence
    // not expired.
    return now - lastActiveAt > kIdleLimitSecs - 1;
}
