/*
 * Converts between JSON objects and compact bytes, and reads error texts and integers out of
 * decoded values. Input that doesn't fit ends in a return value, such as an empty object, a
 * fallback, zero or an error text, so callers have no exception to catch from these checks. The
 * helpers keep no state between calls.
 */
#include "api/JsonUtil.h"

#include <QJsonDocument>
#include <QJsonValue>

#include <climits>
#include <cmath>
#include <limits>

namespace JsonUtil {

QByteArray toBytes(const QJsonObject& obj)
{
    // Only top-level nulls are dropped; a null inside a nested object or array is still written.
    QJsonObject out;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        if (!it.value().isNull())
            out.insert(it.key(), it.value());
    }
    return QJsonDocument(out).toJson(QJsonDocument::Compact);
}

QJsonObject parseObject(const QByteArray& bytes)
{
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &err);
    // A valid document whose root is an array also gives an empty object, just like "{}" or broken
    // input.
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        return {};
    return doc.object();
}

namespace {

// C-locale base-10 conversion that must fit in 32 bits.
bool parseInt32(const QString& text, int* out)
{
    bool ok = false;
    const int v = text.toInt(&ok, 10);
    if (ok)
        *out = v;
    return ok;
}

// Drops the fraction, so 0.9 becomes 0, which apiError takes as success. INT_MIN marks a number
// outside int: 3e9 is non-zero that way and still reported as an error.
int codeFromNumber(double d)
{
    if (!std::isfinite(d))
        return INT_MIN;
    const double t = std::trunc(d);
    if (t < static_cast<double>(INT_MIN) || t > static_cast<double>(INT_MAX))
        return INT_MIN;
    return static_cast<int>(t);
}

} // namespace

QString apiError(const QJsonObject& envelope)
{
    // An absent or null code means success, even if a message is present.
    if (!envelope.contains(QStringLiteral("code")))
        return {};
    const QJsonValue code = envelope.value(QStringLiteral("code"));
    const QJsonValue message = envelope.value(QStringLiteral("message"));
    int n = 0;
    switch (code.type()) {
    case QJsonValue::Null:
        return {};
    case QJsonValue::Double:
        n = codeFromNumber(code.toDouble());
        break;
    case QJsonValue::String:
        if (!parseInt32(code.toString(), &n)) {
            if (message.isString())
                return message.toString();
            return QStringLiteral("invalid code");
        }
        break;
    default:
        return QStringLiteral("invalid code field");
    }
    if (n == 0)
        return {};
    if (message.isString() && !message.toString().isEmpty())
        return message.toString();
    return QStringLiteral("error code %1").arg(n);
}

qint64 toInt64(const QJsonValue& v, qint64 fallback)
{
    if (!v.isDouble())
        return fallback;
    const double d = v.toDouble();
    if (!std::isfinite(d))
        return fallback;
    const double t = std::trunc(d);
    // 2^63 is exactly representable; everything at or above it saturates.
    if (t >= 9223372036854775808.0)
        return std::numeric_limits<qint64>::max();
    // Exactly -2^63 passes this test and fits the cast.
    if (t < -9223372036854775808.0)
        return std::numeric_limits<qint64>::min();
    return qint64(t);
}

// Unlike toInt64, 2.5 gives 0 here, not 2. Text is accepted too: " 42 " gives 42, "4.2" gives 0.
qint64 toWholeInt64(const QJsonValue& v)
{
    if (v.isDouble())
        return v.toInteger(0); // exact for integers beyond 2^53, 0 for fractions and overflow
    if (v.isString()) {
        bool ok = false;
        const qint64 n = v.toString().trimmed().toLongLong(&ok, 10);
        return ok ? n : 0;
    }
    return 0;
}

} // namespace JsonUtil
