#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>

#include <functional>

// The signed-in user's chat history with each friend, one sealed file per owner and friend:
// <AppData>/chat-history/<owner>/<friend>.bin holding nonce(12) | tag(16) | AES-256-GCM
// ciphertext of the compact JSON array of chat records, oldest first. The 32-byte key is per
// owner, kept protected (DataProtection) in the "Velotrop"/"Desktop" settings scope under
// "chatHistoryKey/<owner>". A stored key that no longer opens is never replaced: replacing
// the key would make every history of the owner unreadable.
//
// Every call works on the calling (GUI) thread. A history that is there but cannot be read
// now (an I/O error, no descriptor left, a read cut short) is never written: what was meant
// for it is held in memory and written, with everything held before it, by the next write of
// that friend that can read it (or by flush). Records appended with Write::Later are held
// the same way, so a burst is sealed once. Readers see the held records as if written.
// Nothing is shown to the user: `keyState` tells why nothing could be written, and a history
// that cannot be read is reported once with a warning until it reads again.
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
    enum class Write
    {
        Now,  // written before the call returns when the history can be read
        Later // held until the next write of that friend or flush
    };

    explicit LocalChatStore(qint64 ownerUserId = 0);
    // Held records belong to one store: a copy would write them twice.
    LocalChatStore(const LocalChatStore&) = delete;
    LocalChatStore& operator=(const LocalChatStore&) = delete;

    qint64 owner() const { return ownerUserId; }
    // Writes what is held for the old owner first; what still cannot be written is dropped
    // with a warning, never filed under the new owner.
    void setOwner(qint64 userId);

    // The history file of the friend; creates the owner's folder (0700).
    QString filePath(qint64 peerUserId) const;
    // The owner's key, made and stored when none is stored; empty when there is none to use.
    QByteArray ensureKey() const;
    // Why there is no key to use; makes and stores one when none is stored yet, since only
    // trying tells whether that works.
    KeyState keyState() const;

    // Oldest first, held records included; empty for an ID below 1, a missing file or one
    // that does not open. A file that exists but cannot be opened, authenticated or parsed
    // under a usable key is moved aside (renamed, never deleted) so that later writes do not
    // destroy it. *complete (when given) is false when the file is there but could not be
    // read now: the result then holds only what is held in memory.
    QJsonArray loadMessages(qint64 peerUserId, bool* complete = nullptr) const;
    // Replaces the history atomically (a failed write leaves the old file as it was).
    void saveMessages(qint64 peerUserId, const QJsonArray& messages) const;
    // Appends, keeping the newest kMaxMessages.
    void appendMessage(qint64 peerUserId, const QJsonObject& message, Write when = Write::Now) const;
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

    // --- records not written yet ---
    bool hasHeld(qint64 peerUserId) const;
    bool hasHeld() const { return !held.isEmpty(); }
    // Writes what is held for the friend (every friend for 0); false when something stays
    // held because its history cannot be read. *written: how many histories were written.
    bool flush(qint64 peerUserId = 0, int* written = nullptr) const;
    // For a view that was built from a history that could not be read (loadMessages gave
    // complete false): the records it shows are exactly what is held, so they replace the
    // held appends. Edits meant for the unread part stay.
    void replaceHeld(qint64 peerUserId, const QJsonArray& messages) const;
    // While set, nothing of this friend is written except by flush: the caller's view of it
    // is partial and must be rebuilt after the write.
    void setWritesHeld(qint64 peerUserId, bool heldBack) const;

    // Where unreadable files of this friend were moved to, newest last (for tests and notes).
    QStringList setAsideFiles(qint64 peerUserId) const;

    static constexpr int kMaxMessages = 2000;

    // Test seam: replaces the random source of new keys (empty: the platform's).
    static void setRandomSourceForTest(std::function<QByteArray(int)> source);

private:
    // One change to a friend's history; true when it changed anything.
    using Change = std::function<bool(QJsonArray&)>;
    struct Held
    {
        QList<Change> edits; // to the records already in the file, in order
        QJsonArray tail;     // records not in the file yet, oldest first
    };
    enum class Read
    {
        Ok,
        Missing,
        Failed, // there, but not readable now: never written
        NoKey
    };

    QString ownerPart() const;
    QString historyDir() const;
    QByteArray obtainKey(KeyState* state) const;
    // The file as stored; sets a damaged or foreign file aside (then Missing).
    Read readStored(const QString& path, QJsonArray* out, QByteArray* usedKey) const;
    bool writeSealed(const QString& path, const QByteArray& key, const QJsonArray& messages) const;
    static void setAside(const QString& path);
    static void applyHeld(const Held& h, QJsonArray* all);
    // The one path by which anything reaches the file: the stored history, then what is held,
    // then extra, written when the stored history could be read. When it could not, extra is
    // held with the rest and nothing is written. *extraChanged: extra matched (or is held).
    bool writeHeld(qint64 peerUserId, const Change& extra, bool* extraChanged) const;
    // Sets one text member of the newest record with this "chatPath".
    void setOnFileRecord(qint64 peerUserId, const QString& chatPath, const QString& key,
                         const QString& value) const;
    // Edits the newest record whose member key equals match, held or stored.
    bool editNewest(qint64 peerUserId, const QString& key, const QString& match,
                    const std::function<bool(QJsonObject&)>& edit) const;
    void reportUnreadable(qint64 peerUserId) const;

    qint64 ownerUserId = 0;
    // What could not be written yet; a value type's const calls hold it all the same.
    mutable QHash<qint64, Held> held;
    mutable QSet<qint64> writesHeldBack;
    mutable QSet<qint64> warnedUnreadable;
    mutable int lastReadError = 0;
};
