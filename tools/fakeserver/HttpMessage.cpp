/*
 * Holds the HTTP text handling of the fake server: header lookups, decoding of a request's token,
 * path, query and JSON body, builders for answers, and a multipart parser. The request accessors
 * decode the raw fields anew on each call and store nothing. JSON answers all pass through
 * json(HttpResponse value, status), which serialises the value and sets the Content-Type, while
 * raw() and redirect() fill an answer directly. The multipart parser uses one quote-aware
 * parameter reader both for the boundary and for each part's name and filename.
 */
#include "fakeserver/HttpMessage.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>

namespace fake {

QByteArray headerValue(const HeaderList& headers, const QByteArray& name)
{
    for (const auto& h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    }
    return {};
}

// Separates an absent header from one sent with an empty value, which headerValue() returns alike.
bool hasHeader(const HeaderList& headers, const QByteArray& name)
{
    for (const auto& h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

QString HttpRequest::bearerToken() const
{
    const QByteArray auth = header("Authorization").trimmed();
    static const QByteArray prefix("Bearer ");
    // The trim above cuts a bare "Bearer " to six characters, shorter than the seven of the
    // prefix, so a scheme without a token gives an empty string.
    if (auth.size() <= prefix.size() || auth.left(prefix.size()).compare(prefix, Qt::CaseInsensitive) != 0)
        return {};
    return QString::fromUtf8(auth.mid(prefix.size()).trimmed());
}

QStringList HttpRequest::pathSegments() const
{
    QStringList out;
    const QList<QByteArray> raw = rawPath.split('/');
    for (int i = 0; i < raw.size(); ++i) {
        // Only the first empty piece is dropped: "/a//b" gives "a", "", "b", and "/" gives one
        // empty segment, so doubled and trailing slashes stay visible.
        if (i == 0 && raw.at(i).isEmpty())
            continue; // leading "/"
        out.append(QUrl::fromPercentEncoding(raw.at(i)));
    }
    return out;
}

QUrlQuery HttpRequest::query() const
{
    return QUrlQuery(QString::fromUtf8(rawQuery));
}

QString HttpRequest::queryValue(const QString& key) const
{
    // Percent escapes are decoded but a plus sign stays a plus sign. A repeated key gives its
    // first value, a missing one an empty string.
    return query().queryItemValue(key, QUrl::FullyDecoded);
}

QJsonObject HttpRequest::jsonBody() const
{
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    return doc.isObject() ? doc.object() : QJsonObject();
}

// Tells an empty object from a bad body, which jsonBody() returns alike: "{}" is true here, while
// "[]" and truncated text are false.
bool HttpRequest::bodyIsJsonObject() const
{
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &err);
    return err.error == QJsonParseError::NoError && doc.isObject();
}

QJsonObject HttpResponse::envelope(int code, const QString& message, const QJsonValue& data)
{
    QJsonObject o{{QStringLiteral("code"), code}, {QStringLiteral("message"), message}};
    // Null is not undefined: a null value is still written as "data": null, and only an undefined
    // one drops the key.
    if (!data.isUndefined())
        o.insert(QStringLiteral("data"), data);
    return o;
}

HttpResponse HttpResponse::ok(const QJsonValue& data)
{
    return json(envelope(0, QStringLiteral("ok"), data));
}

HttpResponse HttpResponse::error(int code, const QString& message, int httpStatus)
{
    return json(envelope(code, message), httpStatus);
}

HttpResponse HttpResponse::json(const QJsonValue& value, int httpStatus)
{
    HttpResponse r;
    r.status = httpStatus;
    QJsonDocument doc;
    if (value.isArray())
        doc = QJsonDocument(value.toArray());
    else if (value.isObject())
        doc = QJsonDocument(value.toObject());
    if (value.isArray() || value.isObject()) {
        r.body = doc.toJson(QJsonDocument::Compact);
    } else {
        // A scalar top level: QJsonDocument cannot hold one, so wrap and strip.
        const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
        // Compact output puts one bracket at each end, so the four bytes "[42]" become "42".
        r.body = wrapped.mid(1, wrapped.size() - 2);
    }
    r.headers.append(
        {QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json; charset=utf-8")});
    return r;
}

HttpResponse HttpResponse::raw(int httpStatus, const QByteArray& body, const QByteArray& contentType)
{
    HttpResponse r;
    r.status = httpStatus;
    r.body = body;
    // An empty type leaves the header out altogether, for answers that must carry no Content-Type.
    if (!contentType.isEmpty())
        r.headers.append({QByteArrayLiteral("Content-Type"), contentType});
    return r;
}

HttpResponse HttpResponse::redirect(int httpStatus, const QByteArray& location)
{
    HttpResponse r;
    r.status = httpStatus;
    r.headers.append({QByteArrayLiteral("Location"), location});
    return r;
}

QByteArray HttpResponse::standardReason(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 411:
        return "Length Required";
    case 413:
        return "Payload Too Large";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    default:
        // Keeps the phrase non-empty for a status not listed above, such as 418.
        return "Status";
    }
}

namespace {

// Reads one parameter (name="value" or name=value) of a header such as Content-Disposition.
// Semicolons inside quotes do not split.
QByteArray headerParam(const QByteArray& header, const QByteArray& name, bool* found)
{
    *found = false;
    QList<QByteArray> items;
    QByteArray cur;
    bool inQuotes = false;
    // The quote characters stay in the collected item and are stripped further down. Thus
    // form-data; name="a;b" splits into two items, not three.
    for (const char c : header) {
        if (c == '"')
            inQuotes = !inQuotes;
        if (c == ';' && !inQuotes) {
            items.append(cur);
            cur.clear();
            continue;
        }
        cur.append(c);
    }
    items.append(cur);
    for (const QByteArray& raw : items) {
        const QByteArray item = raw.trimmed();
        const int eq = item.indexOf('=');
        // Items without an equals sign, such as the leading "form-data", are passed over. The
        // whole key is compared, so "filename" is not taken for "name".
        if (eq < 0 || item.left(eq).trimmed().compare(name, Qt::CaseInsensitive) != 0)
            continue;
        QByteArray v = item.mid(eq + 1).trimmed();
        // The size test keeps a lone quote, which both starts and ends with one, from being cut to
        // a negative length.
        if (v.size() >= 2 && v.startsWith('"') && v.endsWith('"'))
            v = v.mid(1, v.size() - 2);
        *found = true;
        // The found flag lets a caller tell filename="" from no filename, as both return an empty
        // value.
        return v;
    }
    return {};
}

} // namespace

// Walks from delimiter to delimiter; at the top of each round pos stands just behind one. True is
// returned only once the closing delimiter is reached, so a truncated body is a failure even if
// some parts were read.
bool parseMultipart(const QByteArray& contentType, const QByteArray& body, QList<MultipartPart>* parts)
{
    parts->clear();
    if (!contentType.trimmed().toLower().startsWith("multipart/"))
        return false;
    bool found = false;
    const QByteArray boundary = headerParam(contentType, "boundary", &found);
    if (!found || boundary.isEmpty())
        return false;
    const QByteArray delim = "--" + boundary;
    // With the boundary "xyz" the delimiter is "--xyz" and the closing one "--xyz--". Text before
    // the first delimiter is skipped.
    int pos = body.indexOf(delim);
    if (pos < 0)
        return false;
    pos += delim.size();
    while (true) {
        if (body.mid(pos, 2) == "--")
            return true; // closing delimiter
        if (body.mid(pos, 2) != "\r\n")
            return false;
        pos += 2;
        const int headEnd = body.indexOf("\r\n\r\n", pos);
        if (headEnd < 0)
            return false;
        MultipartPart part;
        const QList<QByteArray> lines = body.mid(pos, headEnd - pos).split('\n');
        for (QByteArray line : lines) {
            // Splitting at the line feed leaves a carriage return at the end of each line, which
            // the trim removes.
            line = line.trimmed();
            if (line.isEmpty())
                continue;
            const int colon = line.indexOf(':');
            if (colon <= 0)
                return false;
            part.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
        }
        const QByteArray disposition = part.header("Content-Disposition");
        bool f = false;
        // The flag is not looked at: a part without a name is kept with an empty name.
        part.name = headerParam(disposition, "name", &f);
        part.filename = headerParam(disposition, "filename", &part.hasFilename);
        part.contentType = part.header("Content-Type");
        const int bodyStart = headEnd + 4;
        // The line break before a delimiter belongs to the delimiter, so it is searched for
        // together with it and a newline ending the content itself survives.
        const int next = body.indexOf(QByteArray("\r\n" + delim), bodyStart);
        if (next < 0)
            return false;
        part.body = body.mid(bodyStart, next - bodyStart);
        parts->append(part);
        // Skips the line break and the delimiter. For content "abc" at 100 and the boundary "xyz",
        // next is 103 and pos becomes 103 + 2 + 5 = 110.
        pos = next + 2 + delim.size();
    }
}

} // namespace fake
