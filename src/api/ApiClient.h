#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

class QNetworkReply;
class QThread;

// Completion of every REST call, called once. On success `error` is empty; a JSON array
// answer arrives as the member "_array" of `data`, a scalar as "value".
using ApiCallback = std::function<void(bool ok, const QJsonObject& data, const QString& error)>;

// The client's only connection to the server's JSON REST interface. One instance lives for
// the whole run: on the GUI thread at first, on the engine's network thread while the engine
// runs, and back on the GUI thread after the engine's shutdown. Every public method may be
// called from any thread; it re-routes itself to the client's thread first.
//
// Window-facing endpoints call back on the GUI thread (synchronously inside the reply
// handler while the client lives there, queued otherwise); the engine's entry points (the
// ...ForEngine methods) call back on the client's thread.
class ApiClient : public QObject
{
    Q_OBJECT
public:
    explicit ApiClient(QObject* parent = nullptr);
    ~ApiClient() override;

    // --- state (fields live on the client's thread; getters block from other threads) ---
    QString baseUrl() const;
    // Trailing "/" characters are removed; nothing else is trimmed.
    void setBaseUrl(const QString& url);
    QString token() const;
    void setToken(const QString& token);
    QString deviceId() const;
    void setDeviceId(const QString& deviceId);
    // Empties the token; base URL and device ID stay.
    void clearAuth();

    // Moves the client and its manager to `thread`; call on the client's current thread.
    // Requests still in flight cannot move with it: they end first, each callback told
    // of the failure.
    void attachToNetworkThread(QThread* thread);
    // Moves the client and its manager to `thread`, or to the calling thread when null.
    // The move runs on the client's thread; callers elsewhere block until it is done.
    // Requests in flight end first, as above.
    void detachFromNetworkThread(QThread* thread = nullptr);

    // Aborts and forgets the outstanding long poll; its callback reports failure.
    void abortSignalPoll();

    // Test seams: the whole-request time limit (60000 ms) and the long poll's margin beyond
    // its wait (15000 ms). Applied to requests sent after the call.
    void setRequestTimeoutMs(int ms);
    void setPollAbortMarginMs(int ms);

    // --- window-facing endpoints ---
    void sendCode(const QString& email, ApiCallback cb = {});
    void sendSmsCode(const QString& phone, ApiCallback cb = {});
    void registerUser(const QString& username, const QString& password, const QString& email,
                      const QString& phone, const QString& nickname, const QString& code,
                      ApiCallback cb = {});
    // Generates a device ID first when none is set; on success takes the token (and the
    // reply's "deviceId" when given).
    void login(const QString& username, const QString& password, const QString& deviceName,
               ApiCallback cb = {});
    void getMe(ApiCallback cb = {});
    void updateProfile(const QString& nickname, ApiCallback cb = {});
    void uploadAvatar(const QString& filePath, ApiCallback cb = {});
    void sendBindPhoneCode(const QString& phone, ApiCallback cb = {});
    void bindPhone(const QString& phone, const QString& code, ApiCallback cb = {});
    void getFeedbackQuota(ApiCallback cb = {});
    void submitFeedback(const QString& content, ApiCallback cb = {});
    void getDevices(ApiCallback cb = {});
    void updateVisibility(const QString& deviceId, bool visible, ApiCallback cb = {});
    void deleteDevice(const QString& deviceId, ApiCallback cb = {});
    void postOffline(ApiCallback cb = {});
    void requestFriend(const QString& account, ApiCallback cb = {});
    void confirmFriend(qint64 requestId, bool accept, ApiCallback cb = {});
    void listFriends(ApiCallback cb = {});
    void listIncomingFriends(ApiCallback cb = {});
    void listFriendDevices(qint64 friendUserId, ApiCallback cb = {});
    void deleteFriend(qint64 friendUserId, ApiCallback cb = {});
    void updateFriendRemark(qint64 friendUserId, const QString& remark, ApiCallback cb = {});
    void listFriendTags(ApiCallback cb = {});
    void createFriendTag(const QString& name, ApiCallback cb = {});
    void deleteFriendTag(qint64 tagId, ApiCallback cb = {});
    void assignFriendTags(qint64 friendUserId, const QList<qint64>& tagIds, ApiCallback cb = {});

    // --- engine entry points (callbacks run on the client's thread) ---
    void postHoleRequestForEngine(const QString& targetDeviceId, ApiCallback cb = {});
    void postRelayFallbackForEngine(const QString& sessionId, ApiCallback cb = {});
    void postRelayForwardForEngine(const QJsonObject& message, ApiCallback cb = {});
    void postEndpointProfileForEngine(const QJsonObject& profile, ApiCallback cb = {});
    void postHeartbeatForEngine(ApiCallback cb = {});
    // waitMs is clamped to 0..30000; a poll still outstanding is aborted first (its
    // callback runs, with failure, before this call returns).
    void pollSignalForEngine(int waitMs, ApiCallback cb = {});

    // Calls cb on the GUI thread: at once when already there, else queued to the
    // application object. Nothing happens for an empty callback.
    static void deliverToUi(const ApiCallback& cb, bool ok, const QJsonObject& data, const QString& error);

private:
    // Why a device ID cannot go into a URL path; empty when it can.
    static QString pathIdProblem(const QString& id);

    void request(const QString& method, const QString& path, const QJsonObject& body, bool auth,
                 ApiCallback cb);
    void requestOnNetwork(const QString& method, const QString& path, const QJsonObject& body, bool auth,
                          ApiCallback cb);
    void handleReply(QNetworkReply* reply, const ApiCallback& cb, const QString& urlText);
    void handlePollReply(QNetworkReply* reply, const ApiCallback& cb);
    void handleAvatarReply(QNetworkReply* reply, const ApiCallback& cb);
    void runForEngine(std::function<void()> task);
    // A window-facing request whose path ends in (or holds) a device ID.
    void requestWithDeviceId(const QString& method, const QString& pathBefore, const QString& deviceId,
                             const QString& pathAfter, const QJsonObject& body, ApiCallback cb);
    void prepareRequest(QNetworkRequest& req, bool auth, bool json) const;
    // On the client's thread: ends every reply, then moves the client and its manager.
    void moveClientTo(QThread* target);

    QNetworkAccessManager m_nam;
    QPointer<QNetworkReply> m_pollReply;
    QString m_baseUrl;
    QString m_token;
    QString m_deviceId;
    int m_requestTimeoutMs = 60000;
    int m_pollAbortMarginMs = 15000;
};
