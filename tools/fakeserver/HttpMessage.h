#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QUrlQuery>

namespace fake {

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

// Case-insensitive lookup in a header list; the first match wins, empty when absent.
QByteArray headerValue(const HeaderList& headers, const QByteArray& name);
bool hasHeader(const HeaderList& headers, const QByteArray& name);

// One part of a multipart/form-data body.
struct MultipartPart
{
    HeaderList headers;
    QByteArray name;     // the Content-Disposition "name" parameter
    QByteArray filename; // the "filename" parameter, empty when absent
    bool hasFilename = false;
    QByteArray contentType; // the part's Content-Type header, empty when absent
    QByteArray body;

    QByteArray header(const QByteArray& n) const { return headerValue(headers, n); }
};

// One request as it arrived, kept for the test to inspect.
struct HttpRequest
{
    int sequence = 0;     // 1, 2, ... in arrival order over the server's lifetime
    int connectionId = 0; // requests on one kept-alive connection share it
    QByteArray method;    // as sent ("GET", "POST", ...)
    QByteArray target;    // the request target as sent: raw path plus "?query"
    QByteArray rawPath;   // target without the query, still percent-encoded
    QByteArray rawQuery;  // after "?", still percent-encoded; empty when none
    QByteArray version;   // "HTTP/1.1"
    HeaderList headers;   // in the order sent, names as sent
    QByteArray body;
    QList<MultipartPart> parts; // filled for multipart/form-data bodies
    bool multipartOk = false;   // the body parsed as multipart (false when not multipart)
    QHostAddress peerAddress;
    QHostAddress localAddress;
    quint16 localPort = 0;

    QByteArray header(const QByteArray& name) const { return headerValue(headers, name); }
    bool hasHeader(const QByteArray& name) const { return fake::hasHeader(headers, name); }
    // The token of an "Authorization: Bearer <token>" header, empty when there is none.
    QString bearerToken() const;
    // Path segments, percent-decoded one by one (so "%2F" stays inside its segment).
    QStringList pathSegments() const;
    QUrlQuery query() const;
    QString queryValue(const QString& key) const;
    // The body parsed as a JSON object; empty when it is not one.
    QJsonObject jsonBody() const;
    bool bodyIsJsonObject() const;
};

// One answer. Build it with the helpers; the server adds Content-Length itself.
struct HttpResponse
{
    int status = 200;
    QByteArray reason;  // empty: the standard phrase of the status
    HeaderList headers; // sent as given, after the status line
    QByteArray body;

    HttpResponse& withHeader(const QByteArray& name, const QByteArray& value)
    {
        headers.append({name, value});
        return *this;
    }

    // {code, message, data} with the given code (data left out when undefined).
    static QJsonObject envelope(int code, const QString& message,
                                const QJsonValue& data = QJsonValue::Undefined);
    // HTTP 200 with {code: 0, message: "ok", data}.
    static HttpResponse ok(const QJsonValue& data = QJsonValue::Undefined);
    // An error envelope {code, message} sent with the given HTTP status.
    static HttpResponse error(int code, const QString& message, int httpStatus = 200);
    // Any JSON value as the whole body.
    static HttpResponse json(const QJsonValue& value, int httpStatus = 200);
    static HttpResponse json(const QJsonObject& obj, int httpStatus = 200)
    {
        return json(QJsonValue(obj), httpStatus);
    }
    // A body sent byte for byte.
    static HttpResponse raw(int httpStatus, const QByteArray& body,
                            const QByteArray& contentType = QByteArrayLiteral("text/plain; charset=utf-8"));
    static HttpResponse redirect(int httpStatus, const QByteArray& location);

    static QByteArray standardReason(int status);
};

// Parses a multipart/form-data body. False when the boundary is missing or the body is
// malformed; parts found before the fault are still returned.
bool parseMultipart(const QByteArray& contentType, const QByteArray& body, QList<MultipartPart>* parts);

} // namespace fake
