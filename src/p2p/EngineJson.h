#pragma once

#include <QHostAddress>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <cmath>
#include <limits>

// Reading peer and server JSON the way the engine's tables describe it.
namespace EngineJson {

// A JSON number as an int, fractions cut toward zero (QJsonValue::toInt gives the default
// for 2.7); anything else, or a number beyond int, gives the fallback.
inline int toInt(const QJsonValue& v, int fallback = 0)
{
    if (!v.isDouble())
        return fallback;
    const double d = std::trunc(v.toDouble());
    if (!std::isfinite(d) || d < double(std::numeric_limits<int>::min()) ||
        d > double(std::numeric_limits<int>::max()))
        return fallback;
    return int(d);
}

// A bool when the value is one, else the default.
inline bool toBool(const QJsonValue& v, bool fallback)
{
    return v.isBool() ? v.toBool() : fallback;
}

// A peer message's "enc" says it is sealed only as the JSON true (not the text "true").
inline bool isEncrypted(const QJsonObject& msg)
{
    const QJsonValue v = msg.value(QLatin1String("enc"));
    return v.isBool() && v.toBool();
}

// A numbered message (the reliable channel's) carries a "seq" that is not null.
inline bool hasSeq(const QJsonObject& msg)
{
    const QJsonValue v = msg.value(QLatin1String("seq"));
    return !v.isUndefined() && !v.isNull();
}

// A peer message handed on from the server's relay has no sender address.
inline bool isRelayed(const QHostAddress& from, quint16 port)
{
    return from.isNull() || port == 0;
}

// Whether a sender is the known endpoint `at`:`atPort`, an IPv4-mapped IPv6 address
// counting as its IPv4 one. A null address or port 0 is no endpoint and matches nothing.
inline bool sameEndpoint(const QHostAddress& at, quint16 atPort, const QHostAddress& from, quint16 port)
{
    return atPort != 0 && port == atPort && !at.isNull() &&
           at.isEqual(from, QHostAddress::ConvertV4MappedToIPv4);
}

inline QString shortId(const QString& deviceId)
{
    return deviceId.left(8);
}

} // namespace EngineJson
