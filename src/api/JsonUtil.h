#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

// The JSON rules shared by the REST client and the engine.
namespace JsonUtil {

// Compact UTF-8 JSON; top-level members whose value is null are left out.
QByteArray toBytes(const QJsonObject& obj);

// The top-level object the bytes hold, or an empty object for anything else.
QJsonObject parseObject(const QByteArray& bytes);

// The error text a server reply envelope carries; empty means no error.
QString apiError(const QJsonObject& envelope);

// Numbers from peers, the server and stored records. Casting a double outside the 64-bit
// range is undefined, so no caller converts one itself.

// A JSON number truncated toward zero, saturating at the 64-bit limits; the fallback for
// anything that is not a finite number (numeric text included).
qint64 toInt64(const QJsonValue& v, qint64 fallback = 0);

// An ID or a time stamp, which servers and peers send as a number or as numeric text: a
// whole JSON number within the 64-bit range, or decimal text of one (surrounding blanks
// allowed). Anything else, a fraction included, is 0, which no record has.
qint64 toWholeInt64(const QJsonValue& v);

} // namespace JsonUtil
