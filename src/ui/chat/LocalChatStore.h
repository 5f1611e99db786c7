#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <functional>

// The signed-in user's chat history with each friend, one sealed file per owner and friend:
// <AppData>/chat-history/<owner>/<friend>.bin holding nonce(12) | tag(16) | AES-256-GCM
// ciphertext of the compact JSON array of chat records, oldest first. The 32-byte key is per
// owner, kept protected (DataProtection) in the "Velotrop"/"Desktop" settings scope under
// "chatHistoryKey/<owner>". A stored key that no longer opens is never replaced: replacing
// the key would make every history of the owner unreadable.
//
// A value type without signals; every call opens, reads or writes the whole file on the
// calling (GUI) thread. Nothing is reported to the user; `keyState` tells why a history
// could not be opened or written.
class LocalChatStore
{
public:
    enum class KeyState
    {
        Ok,          // a key is there (or was just made)
        Unreadable,  // a key is stored but cannot be unprotected: kept, nothing is read or written
        NoRandom,    // no key stored and the random source failed: nothing is written
        NotProtected // a new key could not be protected, so it is not stored and not used
    };

    explicit LocalChatStore(qint64 ownerUserId = 0);

    qint64 owner() const { return ownerUserId; }
    void setOwner(qint64 userId) { ownerUserId = userId; }

    // The history file of the friend; creates the owner's folder (0700).
    QString filePath(qint64 peerUserId) const;
    // The owner's key, made and stored when none is stored; empty when there is none to use.
    QByteArray ensureKey() const;
    KeyState keyState() const;

    // Oldest first; empty for an ID below 1, a missing file or one that does not open. A file
    // that exists but cannot be opened, authenticated or parsed under a usable key is moved
    // aside (renamed, never deleted) so that later writes do not destroy it.
    QJsonArray loadMessages(qint64 peerUserId) const;
    // Replaces the history atomically (a failed write leaves the old file as it was).
    void saveMessages(qint64 peerUserId, const QJsonArray& messages) const;
    // Loads, appends, keeps the newest kMaxMessages, saves.
    void appendMessage(qint64 peerUserId, const QJsonObject& message) const;
    // "localPath" of the newest record with this exact "chatPath".
    void setFileLocalPath(qint64 peerUserId, const QString& chatPath, const QString& localPath) const;
    // "error" of the newest record with this exact "chatPath", for a fetch that gave up while
    // its conversation was closed.
    void setFileError(qint64 peerUserId, const QString& chatPath, const QString& error) const;
    // "sendStatus" of the newest record with this "cid", for a settlement that arrives after
    // its conversation was closed; false when no record matched.
    bool setSendStatus(qint64 peerUserId, const QString& cid, const QString& status) const;
    // Modification time in ms since the epoch; 0 for an ID below 1 or a missing file.
    qint64 historyTouchedAt(qint64 peerUserId) const;
    void removeHistory(qint64 peerUserId) const;
    QByteArray encrypt(const QByteArray& data) const;
    QByteArray decrypt(const QByteArray& data) const;

    // Where unreadable files of this friend were moved to, newest last (for tests and notes).
    QStringList setAsideFiles(qint64 peerUserId) const;

    static constexpr int kMaxMessages = 2000;

    // Test seam: replaces the random source of new keys (empty: the platform's).
    static void setRandomSourceForTest(std::function<QByteArray(int)> source);

private:
    QString ownerPart() const;
    QString historyDir() const;
    // loadMessages on a known path; usedKey receives the key when one was needed, so an
    // append does not fetch it again.
    QJsonArray readHistory(const QString& path, QByteArray* usedKey) const;
    bool writeSealed(const QString& path, const QByteArray& key, const QJsonArray& messages) const;
    static void setAside(const QString& path);

    qint64 ownerUserId = 0;
};
