#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

// The JSON rules shared by the REST client and the engine.
namespace JsonUtil {

// Compact UTF-8 JSON; top-level members whose value is null are left out.
QByteArray toBytes(const QJsonObject& obj);

// The top-level object the bytes hold, or an empty object for anything else.
QJsonObject parseObject(const QByteArray& bytes);

// The error text a server reply envelope carries; empty means no error.
QString apiError(const QJsonObject& envelope);

} // namespace JsonUtil
