/*
 * Sends HTTP requests to a configurable base URL and turns the replies into callbacks with a
 * success flag, a JSON object and an error text. Window-facing calls hop to the client's thread,
 * go out there, and have their result brought back to the application's thread by deliverToUi().
 * Engine calls take the same hop, but their callbacks stay on the client's thread. Both paths
 * share the base URL, token and device ID, which are read and written on that thread instead of
 * under a lock. Moving the client to another thread first ends the replies in flight.
 */
#include "api/ApiClient.h"

#include "api/JsonUtil.h"
#include "api/P2pThreading.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QFile>
#include <QHttpMultiPart>
#include <QJsonValue>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QUuid>

#include <algorithm>

namespace {

const QString kGet = QStringLiteral("GET");
const QString kPost = QStringLiteral("POST");
const QString kPut = QStringLiteral("PUT");
const QString kDelete = QStringLiteral("DELETE");

// Longest wait a signal poll may ask for; pollSignalForEngine() clamps to it.
constexpr int kMaxPollWaitMs = 30000;
constexpr int kBodySuffixLimit = 300; // bodies this long or longer get no " | body=" suffix
// Counts characters of the decoded text, while the limit above counts raw bytes.
constexpr int kBodySuffixChars = 200;
// The cut is made in bytes, so it can split a multi-byte UTF-8 character, which then decodes to a
// replacement character at the end of the quote.
constexpr int kBodyQuoteBytes = 200;

void noop(bool, const QJsonObject&, const QString&) {}

// The engine's reply handlers call their callback without testing it, so an empty one is swapped
// for a function that does nothing.
ApiCallback orNoop(ApiCallback cb)
{
    return cb ? std::move(cb) : ApiCallback(noop);
}

QUrl toUrl(const QString& text)
{
    return QUrl(text, QUrl::TolerantMode);
}

// Arms a whole-request time limit. The timer is a child of the reply, so it dies with the
// reply and moves with it when the manager changes threads.
void armAbortTimer(QNetworkReply* reply, int ms)
{
    auto* timer = new QTimer(reply);
    timer->setSingleShot(true);
    // abort() makes the reply emit finished, so a timeout reaches the same handler as a normal
    // end, carrying OperationCanceledError. No second path reports it.
    QObject::connect(timer, &QTimer::timeout, reply, &QNetworkReply::abort);
    // A negative limit becomes 0, which aborts at the next pass of the event loop; zero does not
    // mean unlimited.
    timer->start(std::max(0, ms));
}

// The "data" member as the callback's object: arrays under "_array", scalars under "value".
QJsonObject wrapData(const QJsonValue& data)
{
    // For example [1,2] becomes {"_array":[1,2]} and "abc" becomes {"value":"abc"}. Null or
    // missing data gives an empty object, which callers cannot tell from an empty "data" object.
    switch (data.type()) {
    case QJsonValue::Object:
        return data.toObject();
    case QJsonValue::Array:
        return QJsonObject{{QStringLiteral("_array"), data}};
    case QJsonValue::String:
    case QJsonValue::Double:
    case QJsonValue::Bool:
        return QJsonObject{{QStringLiteral("value"), data}};
    default:
        return {};
    }
}

// An aborted reply is closed already; reading it would only warn.
QByteArray readBody(QNetworkReply* reply)
{
    return reply->isOpen() ? reply->readAll() : QByteArray();
}

QString quoteBody(const QByteArray& body)
{
    return QString::fromUtf8(body.left(kBodyQuoteBytes));
}

} // namespace

ApiClient::ApiClient(QObject* parent) : QObject(parent)
{
    // Overrides an application-wide or system proxy, so requests connect to the host directly.
    m_nam.setProxy(QNetworkProxy::NoProxy);
    // TLS errors are never ignored: no sslErrors handler exists, so a bad certificate fails
    // the request. The bearer token must never follow a redirect to another host.
    m_nam.setRedirectPolicy(QNetworkRequest::SameOriginRedirectPolicy);
}

ApiClient::~ApiClient()
{
    // Replies in flight die with the manager; their callbacks must not run into a client
    // that is half torn down.
    const QList<QNetworkReply*> replies = m_nam.findChildren<QNetworkReply*>();
    // The manager is a member and goes before the QObject base drops its connections, so they have
    // to be cut here. Callbacks of these requests are dropped, not called with a failure.
    for (QNetworkReply* r : replies)
        disconnect(r, nullptr, this, nullptr);
}

// --- state -------------------------------------------------------------------------------

QString ApiClient::baseUrl() const
{
    // The getter is const, but running code on the client's thread takes a non-const object. The
    // read happens where the setters write, so the two cannot overlap.
    auto* self = const_cast<ApiClient*>(this);
    return P2pThreading::call(self, [self] { return self->m_baseUrl; });
}

void ApiClient::setBaseUrl(const QString& url)
{
    P2pThreading::post(this, [this, url] {
        QString u = url;
        // Request paths start with a slash, so "host//" is stored as "host" to avoid a doubled
        // slash when they are joined.
        while (u.endsWith(QLatin1Char('/')))
            u.chop(1);
        m_baseUrl = u;
    });
}

QString ApiClient::token() const
{
    auto* self = const_cast<ApiClient*>(this);
    return P2pThreading::call(self, [self] { return self->m_token; });
}

void ApiClient::setToken(const QString& token)
{
    P2pThreading::post(this, [this, token] { m_token = token; });
}

QString ApiClient::deviceId() const
{
    auto* self = const_cast<ApiClient*>(this);
    return P2pThreading::call(self, [self] { return self->m_deviceId; });
}

void ApiClient::setDeviceId(const QString& deviceId)
{
    P2pThreading::post(this, [this, deviceId] { m_deviceId = deviceId; });
}

void ApiClient::clearAuth()
{
    // The device ID stays, so the next login presents the same one.
    P2pThreading::post(this, [this] { m_token.clear(); });
}

void ApiClient::setRequestTimeoutMs(int ms)
{
    // Read when a request starts; timers already armed keep their old limit.
    P2pThreading::post(this, [this, ms] { m_requestTimeoutMs = ms; });
}

void ApiClient::setPollAbortMarginMs(int ms)
{
    // Extra time a poll gets beyond the wait it asked for, before its own timer aborts it.
    P2pThreading::post(this, [this, ms] { m_pollAbortMarginMs = ms; });
}

// Moves the client directly, with no hop, so it must be called on the thread the client lives on
// now: a QObject can be pushed to another thread but not pulled from one. Null is ignored.
void ApiClient::attachToNetworkThread(QThread* thread)
{
    if (!thread)
        return;
    moveClientTo(thread);
}

void ApiClient::detachFromNetworkThread(QThread* thread)
{
    // Null means the caller's thread. It has to be resolved before the hop, because inside the
    // lambda currentThread() is the client's own thread.
    QThread* target = thread ? thread : QThread::currentThread();
    P2pThreading::call(this, [this, target] { moveClientTo(target); });
}

void ApiClient::moveClientTo(QThread* target)
{
    // A reply is the manager's child and receives signals from Qt's HTTP thread, which
    // drops those connections on its own when the exchange ends. Qt moves children without
    // taking their locks, so a reply moving while that happens loses a reference of its old
    // thread's bookkeeping, and that thread then frees its QThread object a second time as
    // it exits. Nothing in flight moves: every reply ends and is deleted here, on its own
    // thread (an abort runs the callback with the failure; a callback may start another
    // request, hence the loop).
    for (int round = 0; round < 16; ++round) {
        // Searched again in every round, since a callback run by an abort may have added a reply.
        // The fixed number of rounds ends the loop even if each callback starts another request.
        const QList<QNetworkReply*> replies = m_nam.findChildren<QNetworkReply*>(Qt::FindDirectChildrenOnly);
        if (replies.isEmpty())
            break;
        for (QNetworkReply* r : replies) {
            // The abort runs the finished handler and its callback, which could destroy the reply.
            // The guard is null in that case, and deleting null does nothing.
            QPointer<QNetworkReply> guard(r);
            // A finished reply may still be here, waiting for its deferred deletion. It has
            // reported already and only needs deleting.
            if (r->isRunning())
                r->abort();
            delete guard.data();
        }
    }
    // moveToThread() takes children along but not plain members, so the manager gets a call of its
    // own. The two must share a thread because requests are started on the manager from the
    // client's code.
    moveToThread(target);
    m_nam.moveToThread(target);
}

void ApiClient::abortSignalPoll()
{
    P2pThreading::call(this, [this] {
        if (QNetworkReply* r = m_pollReply.data()) {
            // Cleared before the abort, because the abort runs the poll's callback at once and
            // that callback may start a new poll. Clearing afterwards would lose track of the new
            // reply.
            m_pollReply.clear();
            r->abort();
        }
    });
}

// --- delivery ----------------------------------------------------------------------------

void ApiClient::deliverToUi(const ApiCallback& cb, bool ok, const QJsonObject& data, const QString& error)
{
    if (!cb)
        return;
    QCoreApplication* app = QCoreApplication::instance();
    // On the application's thread the callback runs at once, so a window can get its result before
    // the call it made has returned. From other threads it is queued.
    if (app && QThread::currentThread() == app->thread()) {
        cb(ok, data, error);
        return;
    }
    if (!app)
        return; // no GUI thread to deliver to
    // The lambda holds its own copies, since the references passed in may be gone by the time the
    // event loop runs it.
    QMetaObject::invokeMethod(
        app, [cb, ok, data, error] { cb(ok, data, error); }, Qt::QueuedConnection);
}

// Returns an empty string for a usable ID and the error text otherwise.
QString ApiClient::pathIdProblem(const QString& id)
{
    // Percent-encoding leaves dots as they are, so "." and ".." would survive it and be resolved
    // as path steps. An empty ID would leave its segment out and address another path.
    if (id.isEmpty() || id == QLatin1String(".") || id == QLatin1String(".."))
        return QStringLiteral("无效的终端 ID");
    for (const QChar c : id) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c == QLatin1Char('?') ||
            c == QLatin1Char('#') || c.category() == QChar::Other_Control)
            return QStringLiteral("无效的终端 ID");
    }
    return {};
}

// --- request pipeline --------------------------------------------------------------------

void ApiClient::prepareRequest(QNetworkRequest& req, bool auth, bool json) const
{
    if (json)
        req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    req.setRawHeader(QByteArrayLiteral("Accept"), QByteArrayLiteral("application/json"));
    // Without a token the request still goes out, just without the header, and the server's
    // refusal comes back as an ordinary error.
    if (auth && !m_token.isEmpty())
        req.setRawHeader(QByteArrayLiteral("Authorization"), QByteArrayLiteral("Bearer ") + m_token.toUtf8());
    // The attribute on a request takes precedence over the manager's policy, so the same-origin
    // rule is stated here as well.
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
}

void ApiClient::request(const QString& method, const QString& path, const QJsonObject& body, bool auth,
                        ApiCallback cb)
{
    // Off the client's thread the call repeats itself there, so the base URL and token are read at
    // sending time, not at the time of the call.
    if (!P2pThreading::onObjectThread(this)) {
        P2pThreading::post(this,
                           [this, method, path, body, auth, cb] { request(method, path, body, auth, cb); });
        return;
    }
    // Wrapping the callback here is what separates the window path from the engine path;
    // requestOnNetwork() itself reports on the client's thread.
    requestOnNetwork(method, path, body, auth, [cb](bool ok, const QJsonObject& data, const QString& error) {
        deliverToUi(cb, ok, data, error);
    });
}

// Must run on the client's thread, as it uses the manager and the shared state without a hop.
void ApiClient::requestOnNetwork(const QString& method, const QString& path, const QJsonObject& body,
                                 bool auth, ApiCallback cb)
{
    const QString urlText = m_baseUrl + path;
    QNetworkRequest req(toUrl(urlText));
    // A GET ignores the body argument and gets no JSON content type.
    const bool isGet = method == kGet;
    prepareRequest(req, auth, !isGet);

    QNetworkReply* reply = nullptr;
    const QByteArray bytes = isGet ? QByteArray() : JsonUtil::toBytes(body);
    if (isGet) {
        reply = m_nam.get(req);
    } else if (method == kPost) {
        reply = m_nam.post(req, bytes);
    } else if (method == kPut) {
        reply = m_nam.put(req, bytes);
    } else {
        // DELETE and any other verb carry the JSON body too.
        auto* buffer = new QBuffer;
        buffer->setData(bytes);
        buffer->open(QIODevice::ReadOnly);
        reply = m_nam.sendCustomRequest(req, method.toUtf8(), buffer);
        // The manager reads the buffer while sending, after this function has returned, so it must
        // live as long as the reply. It can only be given that parent once the reply exists.
        buffer->setParent(reply);
    }
    armAbortTimer(reply, m_requestTimeoutMs);
    connect(reply, &QNetworkReply::finished, this,
            [this, reply, cb = std::move(cb), urlText] { handleReply(reply, cb, urlText); });
}

// Checks go from the transport to the content: network or HTTP error, unusable body, error
// reported by the server, missing "code", and only then success.
void ApiClient::handleReply(QNetworkReply* reply, const ApiCallback& cb, const QString& urlText)
{
    // This runs inside the reply's own signal, so the deletion has to wait for the event loop. The
    // reply can be read until then.
    reply->deleteLater();
    const QByteArray body = readBody(reply);
    const QJsonObject envelope = JsonUtil::parseObject(body);
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QNetworkReply::NetworkError err = reply->error();

    if (err != QNetworkReply::NoError) {
        // Qt reports HTTP 4xx and 5xx as errors too, yet the body may still hold the server's own
        // explanation, which is preferred to Qt's general text.
        const QString apiText = JsonUtil::apiError(envelope);
        if (!apiText.isEmpty()) {
            cb(false, envelope, apiText);
            return;
        }
        const QString bodyText = QString::fromUtf8(body);
        QString message;
        // Tested before the status code, because these pages come with an HTTP status and would
        // otherwise be reported only as "HTTP 400" or the like.
        if (bodyText.contains(QLatin1String("plain HTTP request was sent to HTTPS port"),
                              Qt::CaseInsensitive) ||
            bodyText.contains(QLatin1String("cloudflare"), Qt::CaseInsensitive)) {
            message = QStringLiteral(
                          "请求被代理/网关转到了 HTTPS 端口。请关闭系统代理后重试，或检查 config.json 的 "
                          "serverBaseUrl。\nURL: %1")
                          .arg(urlText);
        } else if (err == QNetworkReply::TimeoutError || err == QNetworkReply::OperationCanceledError) {
            // The abort timer shows up as OperationCanceledError. So does an abort made while the
            // client changes threads, which therefore reads as a timeout as well.
            message = QStringLiteral("请求超时: %1").arg(urlText);
        } else if (status > 0) {
            message = QStringLiteral("HTTP %1 %2").arg(status).arg(reply->errorString());
        } else {
            message = reply->errorString();
        }
        // A 250-byte ASCII body is added, cut to 200 characters; a 300-byte one is left out
        // altogether. The gateway message, which contains the tested word, gets no suffix.
        if (!body.isEmpty() && body.size() < kBodySuffixLimit && !message.contains(QStringLiteral("代理")))
            message += QStringLiteral(" | body=") + bodyText.left(kBodySuffixChars);
        cb(false, envelope, message);
        return;
    }

    // An empty JSON object also ends here, since it carries nothing that could be judged.
    // Whitespace alone counts as an empty answer.
    if (envelope.isEmpty()) {
        if (!body.trimmed().isEmpty())
            cb(false, {}, QStringLiteral("响应不是 JSON: %1").arg(quoteBody(body)));
        else
            cb(false, {}, QStringLiteral("空响应 HTTP %1 %2").arg(status).arg(urlText));
        return;
    }
    // A reply with a good HTTP status can still report a failure in its envelope.
    const QString apiText = JsonUtil::apiError(envelope);
    if (!apiText.isEmpty()) {
        cb(false, envelope, apiText);
        return;
    }
    // JSON that merely parses is not enough. Without this check, an answer from something other
    // than the API would pass as a success with empty data.
    if (!envelope.contains(QStringLiteral("code"))) {
        cb(false, envelope, QStringLiteral("响应缺少 code 字段: %1").arg(quoteBody(body)));
        return;
    }
    // Missing "data" is still a success and arrives as an empty object.
    cb(true, wrapData(envelope.value(QStringLiteral("data"))), QString());
}

// --- window-facing endpoints -------------------------------------------------------------

void ApiClient::requestWithDeviceId(const QString& method, const QString& pathBefore, const QString& deviceId,
                                    const QString& pathAfter, const QJsonObject& body, ApiCallback cb)
{
    // The ID comes from the server or the settings; it must name one path segment and
    // nothing else, so it is refused when it could change the path and encoded otherwise.
    const QString problem = pathIdProblem(deviceId);
    if (!problem.isEmpty()) {
        // Nothing is sent for a refused ID. When called on the application's thread, the callback
        // runs before this function returns.
        deliverToUi(cb, false, {}, problem);
        return;
    }
    // The ID "pc 1" becomes "pc%201", giving "/api/devices/pc%201/visibility". The encoded form is
    // pure ASCII, so Latin-1 conversion loses nothing.
    const QString encoded = QString::fromLatin1(QUrl::toPercentEncoding(deviceId));
    request(method, pathBefore + encoded + pathAfter, body, true, std::move(cb));
}

void ApiClient::sendCode(const QString& email, ApiCallback cb)
{
    // Sent without the token, like the other calls a user needs before logging in.
    request(kPost, QStringLiteral("/api/auth/send-code"), {{QStringLiteral("email"), email}}, false,
            std::move(cb));
}

void ApiClient::sendSmsCode(const QString& phone, ApiCallback cb)
{
    request(kPost, QStringLiteral("/api/auth/send-sms-code"), {{QStringLiteral("phone"), phone}}, false,
            std::move(cb));
}

void ApiClient::registerUser(const QString& username, const QString& password, const QString& email,
                             const QString& phone, const QString& nickname, const QString& code,
                             ApiCallback cb)
{
    QJsonObject body{{QStringLiteral("username"), username},
                     {QStringLiteral("password"), password},
                     {QStringLiteral("nickname"), nickname},
                     {QStringLiteral("code"), code}};
    // Empty contact fields are left out of the body instead of being sent as empty strings; both
    // may be missing.
    if (!email.isEmpty())
        body.insert(QStringLiteral("email"), email);
    if (!phone.isEmpty())
        body.insert(QStringLiteral("phone"), phone);
    request(kPost, QStringLiteral("/api/auth/register"), body, false, std::move(cb));
}

void ApiClient::login(const QString& username, const QString& password, const QString& deviceName,
                      ApiCallback cb)
{
    // The hop comes before the body is built, because the device ID is read and perhaps created
    // below.
    if (!P2pThreading::onObjectThread(this)) {
        P2pThreading::post(
            this, [this, username, password, deviceName, cb] { login(username, password, deviceName, cb); });
        return;
    }
    // Created once and kept even if this login fails, so a retry presents the same ID.
    if (m_deviceId.isEmpty())
        m_deviceId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QJsonObject body{{QStringLiteral("username"), username},
                           {QStringLiteral("password"), password},
                           {QStringLiteral("deviceId"), m_deviceId},
                           {QStringLiteral("deviceName"), deviceName},
                           {QStringLiteral("platform"), QStringLiteral("desktop")}};
    // Goes past request() so that the reply is handled on the client's thread, where the token and
    // device ID can be stored directly. Each outcome is then handed over by deliverToUi().
    requestOnNetwork(kPost, QStringLiteral("/api/auth/login"), body, false,
                     [this, cb](bool ok, const QJsonObject& data, const QString& error) {
                         if (!ok) {
                             deliverToUi(cb, false, data, error);
                             return;
                         }
                         // "token" is preferred; "accessToken" is read only when it is missing,
                         // empty or not a string.
                         QString token = data.value(QStringLiteral("token")).toString();
                         if (token.isEmpty())
                             token = data.value(QStringLiteral("accessToken")).toString();
                         // Stored before the check below, so a successful answer without a token
                         // also clears the one held before.
                         m_token = token;
                         const QString dev = data.value(QStringLiteral("deviceId")).toString();
                         // A device ID in the answer replaces the local one; without one the ID
                         // that was sent stays in use.
                         if (!dev.isEmpty())
                             m_deviceId = dev;
                         if (m_token.isEmpty()) {
                             deliverToUi(cb, false, data, QStringLiteral("登录成功但未返回 token"));
                             return;
                         }
                         // By now the token is stored, so requests the window starts from this
                         // callback already carry it.
                         deliverToUi(cb, true, data, QString());
                     });
}

void ApiClient::getMe(ApiCallback cb)
{
    request(kGet, QStringLiteral("/api/user/me"), {}, true, std::move(cb));
}

void ApiClient::updateProfile(const QString& nickname, ApiCallback cb)
{
    request(kPut, QStringLiteral("/api/user/profile"), {{QStringLiteral("nickname"), nickname}}, true,
            std::move(cb));
}

void ApiClient::uploadAvatar(const QString& filePath, ApiCallback cb)
{
    // The file is opened after the hop, on the client's thread, where the manager will also read
    // it.
    if (!P2pThreading::onObjectThread(this)) {
        P2pThreading::post(this, [this, filePath, cb] { uploadAvatar(filePath, cb); });
        return;
    }
    auto* file = new QFile(filePath);
    if (!file->open(QIODevice::ReadOnly)) {
        delete file;
        deliverToUi(cb, false, {}, QStringLiteral("无法打开图片"));
        return;
    }
    // The type is chosen by the extension alone, ignoring case: "Me.PNG" goes out as "avatar.png"
    // with image/png. Names with none of the listed extensions are sent as JPEG. The local file
    // name never leaves the machine.
    const QString lower = filePath.toLower();
    QString fileName = QStringLiteral("avatar.jpg");
    QString contentType = QStringLiteral("image/jpeg");
    if (lower.endsWith(QLatin1String(".png"))) {
        fileName = QStringLiteral("avatar.png");
        contentType = QStringLiteral("image/png");
    } else if (lower.endsWith(QLatin1String(".webp"))) {
        fileName = QStringLiteral("avatar.webp");
        contentType = QStringLiteral("image/webp");
    } else if (lower.endsWith(QLatin1String(".gif"))) {
        fileName = QStringLiteral("avatar.gif");
        contentType = QStringLiteral("image/gif");
    }

    auto* multipart = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    QHttpPart part;
    part.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
    part.setHeader(QNetworkRequest::ContentDispositionHeader,
                   QStringLiteral("form-data; name=\"file\"; filename=\"%1\"").arg(fileName));
    part.setBodyDevice(file);
    // setBodyDevice() does not take ownership. The file belongs to the multipart, and the
    // multipart below to the reply, so both stay alive during the upload and go when the reply is
    // deleted.
    file->setParent(multipart);
    multipart->append(part);

    // No content type is set here, because posting a multipart adds it together with the boundary.
    // No abort timer is armed either, so the general request limit does not apply to uploads.
    QNetworkRequest req(toUrl(m_baseUrl + QStringLiteral("/api/user/avatar")));
    if (!m_token.isEmpty())
        req.setRawHeader(QByteArrayLiteral("Authorization"), QByteArrayLiteral("Bearer ") + m_token.toUtf8());
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    QNetworkReply* reply = m_nam.post(req, multipart);
    multipart->setParent(reply);
    connect(reply, &QNetworkReply::finished, this, [this, reply, cb] {
        handleAvatarReply(reply, [cb](bool ok, const QJsonObject& data, const QString& error) {
            deliverToUi(cb, ok, data, error);
        });
    });
}

// Stricter and plainer than handleReply(): only a numeric zero in "code" is a success, and
// failures pass no envelope on.
void ApiClient::handleAvatarReply(QNetworkReply* reply, const ApiCallback& cb)
{
    reply->deleteLater();
    const QByteArray body = readBody(reply);
    if (reply->error() != QNetworkReply::NoError) {
        cb(false, {}, reply->errorString());
        return;
    }
    const QJsonObject obj = JsonUtil::parseObject(body);
    const QJsonValue code = obj.value(QStringLiteral("code"));
    // A missing code or the string "0" becomes -1 and so counts as a failure.
    const int n = code.isDouble() ? code.toInt(-1) : -1;
    if (n == 0) {
        // Arrays and scalars are not wrapped here; anything but an object arrives as an empty
        // object.
        cb(true, obj.value(QStringLiteral("data")).toObject(), QString());
        return;
    }
    cb(false, {}, obj.value(QStringLiteral("message")).toString());
}

void ApiClient::sendBindPhoneCode(const QString& phone, ApiCallback cb)
{
    request(kPost, QStringLiteral("/api/user/phone/send-code"), {{QStringLiteral("phone"), phone}}, true,
            std::move(cb));
}

void ApiClient::bindPhone(const QString& phone, const QString& code, ApiCallback cb)
{
    request(kPost, QStringLiteral("/api/user/phone/bind"),
            {{QStringLiteral("phone"), phone}, {QStringLiteral("code"), code}}, true, std::move(cb));
}

void ApiClient::getFeedbackQuota(ApiCallback cb)
{
    request(kGet, QStringLiteral("/api/feedback/quota"), {}, true, std::move(cb));
}

void ApiClient::submitFeedback(const QString& content, ApiCallback cb)
{
    request(kPost, QStringLiteral("/api/feedback"), {{QStringLiteral("content"), content}}, true,
            std::move(cb));
}

void ApiClient::getDevices(ApiCallback cb)
{
    request(kGet, QStringLiteral("/api/devices"), {}, true, std::move(cb));
}

void ApiClient::updateVisibility(const QString& deviceId, bool visible, ApiCallback cb)
{
    requestWithDeviceId(kPut, QStringLiteral("/api/devices/"), deviceId, QStringLiteral("/visibility"),
                        {{QStringLiteral("friendVisible"), visible}}, std::move(cb));
}

void ApiClient::deleteDevice(const QString& deviceId, ApiCallback cb)
{
    // Goes out as a custom request whose body is an empty JSON object.
    requestWithDeviceId(kDelete, QStringLiteral("/api/devices/"), deviceId, QString(), {}, std::move(cb));
}

void ApiClient::postOffline(ApiCallback cb)
{
    request(kPost, QStringLiteral("/api/devices/offline"), {}, true, std::move(cb));
}

void ApiClient::requestFriend(const QString& account, ApiCallback cb)
{
    request(kPost, QStringLiteral("/api/friends/request"), {{QStringLiteral("account"), account}}, true,
            std::move(cb));
}

void ApiClient::confirmFriend(qint64 requestId, bool accept, ApiCallback cb)
{
    request(kPost, QStringLiteral("/api/friends/confirm"),
            {{QStringLiteral("requestId"), requestId}, {QStringLiteral("accept"), accept}}, true,
            std::move(cb));
}

void ApiClient::listFriends(ApiCallback cb)
{
    request(kGet, QStringLiteral("/api/friends"), {}, true, std::move(cb));
}

void ApiClient::listIncomingFriends(ApiCallback cb)
{
    request(kGet, QStringLiteral("/api/friends/incoming"), {}, true, std::move(cb));
}

void ApiClient::listFriendDevices(qint64 friendUserId, ApiCallback cb)
{
    // The ID is a number and can only add digits and a sign to the path, so it needs none of the
    // checks made for device IDs.
    request(kGet, QStringLiteral("/api/friends/%1/devices").arg(friendUserId), {}, true, std::move(cb));
}

void ApiClient::deleteFriend(qint64 friendUserId, ApiCallback cb)
{
    request(kDelete, QStringLiteral("/api/friends/%1").arg(friendUserId), {}, true, std::move(cb));
}

void ApiClient::updateFriendRemark(qint64 friendUserId, const QString& remark, ApiCallback cb)
{
    request(kPut, QStringLiteral("/api/friends/%1/remark").arg(friendUserId),
            {{QStringLiteral("remark"), remark}}, true, std::move(cb));
}

void ApiClient::listFriendTags(ApiCallback cb)
{
    request(kGet, QStringLiteral("/api/friends/tags"), {}, true, std::move(cb));
}

void ApiClient::createFriendTag(const QString& name, ApiCallback cb)
{
    request(kPost, QStringLiteral("/api/friends/tags"), {{QStringLiteral("name"), name}}, true,
            std::move(cb));
}

void ApiClient::deleteFriendTag(qint64 tagId, ApiCallback cb)
{
    request(kDelete, QStringLiteral("/api/friends/tags/%1").arg(tagId), {}, true, std::move(cb));
}

void ApiClient::assignFriendTags(qint64 friendUserId, const QList<qint64>& tagIds, ApiCallback cb)
{
    // An empty list is sent as an empty array, not left out of the body.
    QJsonArray ids;
    for (qint64 id : tagIds)
        ids.append(id);
    request(kPut, QStringLiteral("/api/friends/tags/assign"),
            {{QStringLiteral("friendUserId"), friendUserId}, {QStringLiteral("tagIds"), ids}}, true,
            std::move(cb));
}

// --- engine entry points -----------------------------------------------------------------

void ApiClient::runForEngine(std::function<void()> task)
{
    // The task and the callbacks of the requests it starts run on the client's thread. They must
    // not touch widgets, and a slow one holds up all other requests.
    P2pThreading::post(this, std::move(task));
}

void ApiClient::postHoleRequestForEngine(const QString& targetDeviceId, ApiCallback cb)
{
    // The callback is made callable before the hop and goes into requestOnNetwork() unwrapped, so
    // there is no detour through the application's event loop. The other engine calls follow this
    // pattern.
    runForEngine([this, targetDeviceId, cb = orNoop(std::move(cb))] {
        requestOnNetwork(kPost, QStringLiteral("/api/hole/request"),
                         {{QStringLiteral("targetDeviceId"), targetDeviceId}}, true, cb);
    });
}

void ApiClient::postRelayFallbackForEngine(const QString& sessionId, ApiCallback cb)
{
    runForEngine([this, sessionId, cb = orNoop(std::move(cb))] {
        requestOnNetwork(kPost, QStringLiteral("/api/hole/relay-fallback"),
                         {{QStringLiteral("sessionId"), sessionId}}, true, cb);
    });
}

void ApiClient::postRelayForwardForEngine(const QJsonObject& message, ApiCallback cb)
{
    runForEngine([this, message, cb = orNoop(std::move(cb))] {
        // The message is the request body as it stands; no envelope is added.
        requestOnNetwork(kPost, QStringLiteral("/api/relay/forward"), message, true, cb);
    });
}

void ApiClient::postEndpointProfileForEngine(const QJsonObject& profile, ApiCallback cb)
{
    runForEngine([this, profile, cb = orNoop(std::move(cb))] {
        requestOnNetwork(kPost, QStringLiteral("/api/devices/endpoint-profile"), profile, true, cb);
    });
}

void ApiClient::postHeartbeatForEngine(ApiCallback cb)
{
    runForEngine([this, cb = orNoop(std::move(cb))] {
        requestOnNetwork(kPost, QStringLiteral("/api/devices/heartbeat"), {}, true, cb);
    });
}

void ApiClient::pollSignalForEngine(int waitMs, ApiCallback cb)
{
    runForEngine([this, waitMs, cb = orNoop(std::move(cb))] {
        // A wait of 45000 becomes 30000 and -5 becomes 0. The same value goes into the URL and the
        // abort limit, so the two always agree.
        const int n = std::clamp(waitMs, 0, kMaxPollWaitMs);
        // Supersede: the old poll's callback runs (with failure) before the new request
        // leaves. Should that callback start a poll of its own, that one is superseded
        // too, so exactly one poll is outstanding when this call returns.
        while (QNetworkReply* old = m_pollReply.data()) {
            // Cleared first so that a poll started by the old callback is what the loop finds
            // next. If the old reply were still recorded, the nested call would try to abort it
            // again.
            m_pollReply.clear();
            old->abort();
        }
        QNetworkRequest req(
            toUrl(m_baseUrl + QStringLiteral("/api/signal/poll?waitMs=") + QString::number(n)));
        prepareRequest(req, true, false);
        QNetworkReply* reply = m_nam.get(req);
        m_pollReply = reply;
        // The server may hold the request for the whole wait, so the limit must lie beyond it: a
        // wait of 25000 with a margin of 5000 aborts after 30000 ms. The general request timeout
        // plays no part here.
        armAbortTimer(reply, n + m_pollAbortMarginMs);
        connect(reply, &QNetworkReply::finished, this, [this, reply, cb] { handlePollReply(reply, cb); });
    });
}

void ApiClient::handlePollReply(QNetworkReply* reply, const ApiCallback& cb)
{
    // After a supersede the pointer is null or names a newer poll, which must stay recorded. It is
    // cleared before the callback, so a poll started there does not find this finished reply and
    // abort it.
    if (m_pollReply == reply)
        m_pollReply.clear();
    reply->deleteLater();
    const QByteArray body = readBody(reply);
    const QJsonObject envelope = JsonUtil::parseObject(body);

    if (reply->error() != QNetworkReply::NoError) {
        QString text = JsonUtil::apiError(envelope);
        // A timed-out poll is passed on with Qt's own text, without the wording handleReply()
        // uses.
        if (text.isEmpty())
            text = reply->errorString();
        cb(false, envelope, text);
        return;
    }
    // A reply that is not an envelope at all (a portal page, an empty answer) is a failed
    // poll: taking it as "no events" would send the next poll at once, in a tight loop.
    if (envelope.isEmpty()) {
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (!body.trimmed().isEmpty())
            cb(false, {}, QStringLiteral("响应不是 JSON: %1").arg(quoteBody(body)));
        else
            cb(false, {}, QStringLiteral("空响应 HTTP %1 %2").arg(status).arg(reply->url().toString()));
        return;
    }
    const QString apiText = JsonUtil::apiError(envelope);
    if (!apiText.isEmpty()) {
        // The envelope is not passed on here, whereas a network or HTTP error above does hand it
        // over.
        cb(false, {}, apiText);
        return;
    }
    // A missing "code" is not an error for polls, unlike in handleReply(). Null, missing or scalar
    // data gives an empty object, which is a successful poll without events.
    const QJsonValue data = envelope.value(QStringLiteral("data"));
    QJsonObject out;
    if (data.isArray())
        out.insert(QStringLiteral("_array"), data);
    else if (data.isObject())
        out = data.toObject();
    cb(true, out, QString());
}
