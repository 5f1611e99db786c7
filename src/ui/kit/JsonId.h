#pragma once

#include <QJsonValue>
#include <QString>

namespace UiKit {

// A server record's ID: the server sends some IDs as numbers and some as numeric text.
// Anything else, or text that is not a whole number, is 0, which no record has.
inline qint64 jsonId(const QJsonValue& v)
{
    if (v.isString()) {
        bool ok = false;
        const qint64 n = v.toString().toLongLong(&ok);
        return ok ? n : 0;
    }
    return v.toInteger();
}

} // namespace UiKit
