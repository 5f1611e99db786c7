#include "ui/chat/LocalChatStore.h"

#include "p2p/CryptoPlatform.h"
#include "platform/DataProtection.h"
#include "platform/RegularFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>
#include <QSettings>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace {

std::function<QByteArray(int)>& randomOverride()
{
    static std::function<QByteArray(int)> source;
    return source;
}

QByteArray randomKey()
{
    if (randomOverride())
        return randomOverride()(CryptoPlatform::kKeySize);
    QByteArray key(CryptoPlatform::kKeySize, '\0');
    if (!CryptoPlatform::randomBytes(reinterpret_cast<unsigned char*>(key.data()), int(key.size())))
        return {};
    return key;
}

// The key's own settings scope, apart from the application's main settings.
QSettings keySettings()
{
    return QSettings(QStringLiteral("Velotrop"), QStringLiteral("Desktop"));
}

constexpr QFileDevice::Permissions kOwnerDir =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
constexpr QFileDevice::Permissions kOwnerFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// Crypto errors never leave the store: a seal or open that cannot run counts as failed.
QByteArray sealOrEmpty(const QByteArray& key, const QByteArray& plain)
{
    try {
        return CryptoPlatform::aesGcmSealLocal(key, plain);
    } catch (const std::exception&) {
        return {};
    }
}

QByteArray openOrEmpty(const QByteArray& key, const QByteArray& sealed)
{
    try {
        return CryptoPlatform::aesGcmOpenLocal(key, sealed);
    } catch (const std::exception&) {
        return {};
    }
}

void trimToCap(QJsonArray* all)
{
    while (all->size() > LocalChatStore::kMaxMessages)
        all->removeFirst();
}

} // namespace

LocalChatStore::LocalChatStore(qint64 ownerUserId) : ownerUserId(ownerUserId) {}

void LocalChatStore::setRandomSourceForTest(std::function<QByteArray(int)> source)
{
    randomOverride() = std::move(source);
}

QString LocalChatStore::ownerPart() const
{
    return QString::number(ownerUserId < 0 ? 0 : ownerUserId);
}

QString LocalChatStore::historyDir() const
{
    const QString base = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    const QString root = QDir(base).filePath(QStringLiteral("chat-history"));
    const QString dir = QDir(root).filePath(ownerPart());
    if (!QFileInfo::exists(dir))
        QDir().mkpath(dir);
    // Histories are private to the user, whoever else can read the data folder.
    QFile::setPermissions(root, kOwnerDir);
    QFile::setPermissions(dir, kOwnerDir);
    return dir;
}

QString LocalChatStore::filePath(qint64 peerUserId) const
{
    return QDir(historyDir()).filePath(QString::number(peerUserId) + QStringLiteral(".bin"));
}

LocalChatStore::KeyState LocalChatStore::keyState() const
{
    KeyState state = KeyState::Ok;
    obtainKey(&state);
    return state;
}

QByteArray LocalChatStore::ensureKey() const
{
    KeyState state = KeyState::Ok;
    return obtainKey(&state);
}

QByteArray LocalChatStore::obtainKey(KeyState* state) const
{
    QSettings s = keySettings();
    const QString name = QStringLiteral("chatHistoryKey/") + ownerPart();
    const QByteArray stored = QByteArray::fromBase64(s.value(name).toString().toLatin1());
    *state = KeyState::Ok;

    if (stored.size() == CryptoPlatform::kKeySize) {
        // An older client kept the key in plain form: it stays the key, now protected. When
        // protection is not possible the plain value stays as it was rather than being lost.
        if (const auto sealed = DataProtection::protect(stored))
            s.setValue(name, QString::fromLatin1(sealed->toBase64()));
        return stored;
    }
    if (!stored.isEmpty()) {
        const auto plain = DataProtection::unprotect(stored);
        if (plain && plain->size() == CryptoPlatform::kKeySize)
            return *plain;
        // Kept as it is: a new key would make every history of this owner unreadable for good.
        qWarning("chat history: the stored key of owner %s cannot be opened; histories stay closed",
                 qPrintable(ownerPart()));
        *state = KeyState::Unreadable;
        return {};
    }

    QByteArray key = randomKey();
    if (key.size() != CryptoPlatform::kKeySize) {
        qWarning("chat history: no random key could be made; nothing is written");
        *state = KeyState::NoRandom;
        return {};
    }
    const auto sealed = DataProtection::protect(key);
    if (!sealed) {
        qWarning("chat history: the key could not be protected; nothing is written");
        *state = KeyState::NotProtected;
        return {};
    }
    s.setValue(name, QString::fromLatin1(sealed->toBase64()));
    s.sync();
    return key;
}

QJsonArray LocalChatStore::loadMessages(qint64 peerUserId, bool* complete) const
{
    if (complete)
        *complete = true;
    if (peerUserId < 1)
        return {};
    QJsonArray all;
    QByteArray key;
    const Read r = readStored(filePath(peerUserId), &all, &key);
    if (r == Read::NoKey)
        return {};
    if (r == Read::Failed) {
        reportUnreadable(peerUserId);
        if (complete)
            *complete = false;
    }
    const auto h = held.constFind(peerUserId);
    if (h != held.cend())
        applyHeld(*h, &all);
    return all;
}

LocalChatStore::Read LocalChatStore::readStored(const QString& path, QJsonArray* out,
                                                QByteArray* usedKey) const
{
    *out = QJsonArray();
    QByteArray bytes;
    int readError = 0;
    switch (RegularFile::readAll(path, &bytes, &readError)) {
    case RegularFile::Status::Missing:
        return Read::Missing;
    case RegularFile::Status::Unreadable:
        lastReadError = readError;
        return Read::Failed; // there but not readable now: left alone, never written over
    case RegularFile::Status::NotRegular:
        // A FIFO or folder in the history's place would hang or fail every write: set it aside.
        setAside(path);
        return Read::Missing;
    case RegularFile::Status::Ok:
        break;
    }
    const QByteArray key = ensureKey();
    if (key.isEmpty())
        return Read::NoKey; // the key is the problem, not the file: it stays where it is
    *usedKey = key;
    const QByteArray plain = openOrEmpty(key, bytes);
    QJsonParseError err{};
    const QJsonDocument doc = plain.isEmpty() ? QJsonDocument() : QJsonDocument::fromJson(plain, &err);
    if (!plain.isEmpty() && err.error == QJsonParseError::NoError && doc.isArray()) {
        *out = doc.array();
        return Read::Ok;
    }
    // Damaged, from another key or not a history: set aside so the conversation can go on
    // without the next write destroying what may still be recovered. Authentication is
    // enough here; only this client writes these files.
    setAside(path);
    return Read::Missing;
}

void LocalChatStore::setAside(const QString& path)
{
    const QString aside = RegularFile::moveAside(path);
    if (aside.isEmpty())
        qWarning("chat history: an unreadable history could not be moved aside");
    else
        qWarning("chat history: an unreadable history was moved aside to %s", qPrintable(aside));
}

void LocalChatStore::reportUnreadable(qint64 peerUserId) const
{
    // Once per failing history: a flood of messages must not become a flood of warnings.
    if (warnedUnreadable.contains(peerUserId))
        return;
    warnedUnreadable.insert(peerUserId);
    qWarning("chat history: the history with user %lld cannot be read now (%s); it is left as it is "
             "and new records are kept until it can be read",
             static_cast<long long>(peerUserId), std::strerror(lastReadError ? lastReadError : EIO));
}

void LocalChatStore::applyHeld(const Held& h, QJsonArray* all)
{
    for (const Change& c : h.edits)
        c(*all);
    if (h.tail.isEmpty())
        return;
    for (const QJsonValue& v : h.tail)
        all->append(v);
    trimToCap(all);
}

bool LocalChatStore::writeHeld(qint64 peerUserId, const Change& extra, bool* extraChanged) const
{
    if (extraChanged)
        *extraChanged = false;
    const QString path = filePath(peerUserId);
    QJsonArray all;
    QByteArray key;
    const Read r = readStored(path, &all, &key);
    if (r == Read::NoKey)
        return false;
    if (r == Read::Failed) {
        reportUnreadable(peerUserId);
        if (extra) {
            held[peerUserId].edits.append(extra);
            if (extraChanged)
                *extraChanged = true; // may still match once the history reads again
        }
        return false;
    }
    warnedUnreadable.remove(peerUserId);
    const auto h = held.constFind(peerUserId);
    bool changed = h != held.cend();
    if (h != held.cend())
        applyHeld(*h, &all);
    if (extra && extra(all)) {
        changed = true;
        if (extraChanged)
            *extraChanged = true;
    }
    if (!changed)
        return true;
    if (key.isEmpty())
        key = ensureKey(); // reading did not need one (no file yet)
    if (key.isEmpty() || !writeSealed(path, key, all)) {
        if (extra && extraChanged && *extraChanged)
            held[peerUserId].edits.append(extra);
        return false;
    }
    held.remove(peerUserId);
    return true;
}

void LocalChatStore::saveMessages(qint64 peerUserId, const QJsonArray& messages) const
{
    if (peerUserId < 1 || ensureKey().isEmpty())
        return;
    // The array is the whole history as the caller knows it, held records included.
    const Change replace = [messages](QJsonArray& all) {
        all = messages;
        return true;
    };
    held.remove(peerUserId);
    if (writesHeldBack.contains(peerUserId)) {
        held[peerUserId].edits.append(replace);
        return;
    }
    writeHeld(peerUserId, replace, nullptr);
}

bool LocalChatStore::writeSealed(const QString& path, const QByteArray& key, const QJsonArray& messages) const
{
    const QByteArray sealed = sealOrEmpty(key, QJsonDocument(messages).toJson(QJsonDocument::Compact));
    if (sealed.isEmpty())
        return false;
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly))
        return false;
    if (out.write(sealed) != sealed.size()) {
        out.cancelWriting();
        return false;
    }
    if (!out.commit())
        return false;
    QFile::setPermissions(path, kOwnerFile);
    return true;
}

void LocalChatStore::appendMessage(qint64 peerUserId, const QJsonObject& message, Write when) const
{
    if (peerUserId < 1 || ensureKey().isEmpty())
        return; // without a key nothing can ever be written: the view says so
    Held& h = held[peerUserId];
    h.tail.append(message);
    trimToCap(&h.tail);
    if (when == Write::Now && !writesHeldBack.contains(peerUserId))
        writeHeld(peerUserId, {}, nullptr);
}

bool LocalChatStore::editNewest(qint64 peerUserId, const QString& key, const QString& match,
                                const std::function<bool(QJsonObject&)>& edit) const
{
    const Change change = [key, match, edit](QJsonArray& all) {
        for (qsizetype i = all.size() - 1; i >= 0; --i) {
            QJsonObject o = all.at(i).toObject();
            if (o.value(key).toString() != match)
                continue;
            if (edit(o))
                all.replace(i, o);
            return true;
        }
        return false;
    };
    // The newest match may be a record not written yet.
    const auto h = held.find(peerUserId);
    if (h != held.end()) {
        QJsonArray tail = h->tail;
        if (change(tail)) {
            h->tail = tail;
            if (!writesHeldBack.contains(peerUserId))
                writeHeld(peerUserId, {}, nullptr);
            return true;
        }
    }
    if (writesHeldBack.contains(peerUserId)) {
        held[peerUserId].edits.append(change);
        return true;
    }
    bool matched = false;
    writeHeld(peerUserId, change, &matched);
    return matched;
}

void LocalChatStore::setFileLocalPath(qint64 peerUserId, const QString& chatPath,
                                      const QString& localPath) const
{
    setOnFileRecord(peerUserId, chatPath, QStringLiteral("localPath"), localPath);
}

void LocalChatStore::setFileError(qint64 peerUserId, const QString& chatPath, const QString& error) const
{
    setOnFileRecord(peerUserId, chatPath, QStringLiteral("error"), error);
}

void LocalChatStore::setOnFileRecord(qint64 peerUserId, const QString& chatPath, const QString& key,
                                     const QString& value) const
{
    if (peerUserId < 1 || chatPath.isEmpty() || value.isEmpty() || ensureKey().isEmpty())
        return;
    editNewest(peerUserId, QStringLiteral("chatPath"), chatPath, [key, value](QJsonObject& o) {
        o.insert(key, value);
        return true;
    });
}

bool LocalChatStore::setSendStatus(qint64 peerUserId, const QString& cid, const QString& status) const
{
    if (peerUserId < 1 || cid.isEmpty() || ensureKey().isEmpty())
        return false;
    return editNewest(peerUserId, QStringLiteral("cid"), cid, [status](QJsonObject& o) {
        if (o.value(QLatin1String("sendStatus")).toString() == status)
            return false;
        o.insert(QStringLiteral("sendStatus"), status);
        return true;
    });
}

bool LocalChatStore::hasHeld(qint64 peerUserId) const
{
    return held.contains(peerUserId);
}

bool LocalChatStore::flush(qint64 peerUserId, int* written) const
{
    if (written)
        *written = 0;
    const QList<qint64> friends = peerUserId >= 1 ? QList<qint64>{peerUserId} : held.keys();
    bool all = true;
    for (const qint64 id : friends) {
        if (!held.contains(id))
            continue;
        if (!writeHeld(id, {}, nullptr))
            all = false;
        else if (written)
            ++*written;
    }
    return all;
}

void LocalChatStore::replaceHeld(qint64 peerUserId, const QJsonArray& messages) const
{
    if (peerUserId < 1)
        return;
    Held& h = held[peerUserId];
    h.tail = messages;
    trimToCap(&h.tail);
    if (h.tail.isEmpty() && h.edits.isEmpty())
        held.remove(peerUserId);
}

void LocalChatStore::setWritesHeld(qint64 peerUserId, bool heldBack) const
{
    if (heldBack)
        writesHeldBack.insert(peerUserId);
    else
        writesHeldBack.remove(peerUserId);
}

void LocalChatStore::setOwner(qint64 userId)
{
    if (userId == ownerUserId)
        return;
    if (!flush()) {
        qsizetype count = 0;
        for (const Held& h : std::as_const(held))
            count += h.tail.size() + h.edits.size();
        qWarning("chat history: %lld records of owner %s could not be written and are dropped",
                 static_cast<long long>(count), qPrintable(ownerPart()));
    }
    held.clear();
    writesHeldBack.clear();
    warnedUnreadable.clear();
    ownerUserId = userId;
}

qint64 LocalChatStore::historyTouchedAt(qint64 peerUserId) const
{
    if (peerUserId < 1)
        return 0;
    const QFileInfo fi(filePath(peerUserId));
    return fi.exists() ? fi.lastModified().toMSecsSinceEpoch() : 0;
}

void LocalChatStore::removeHistory(qint64 peerUserId) const
{
    if (peerUserId < 1)
        return;
    held.remove(peerUserId);
    QFile::remove(filePath(peerUserId));
}

QByteArray LocalChatStore::encrypt(const QByteArray& data) const
{
    const QByteArray key = ensureKey();
    return key.isEmpty() ? QByteArray() : sealOrEmpty(key, data);
}

QByteArray LocalChatStore::decrypt(const QByteArray& data) const
{
    const QByteArray key = ensureKey();
    return key.isEmpty() ? QByteArray() : openOrEmpty(key, data);
}

QStringList LocalChatStore::setAsideFiles(qint64 peerUserId) const
{
    if (peerUserId < 1)
        return {};
    const QString prefix = QString::number(peerUserId) + QStringLiteral(".bin.unreadable-");
    QStringList out;
    const QDir dir(historyDir());
    for (const QString& n :
         dir.entryList({prefix + QLatin1Char('*')}, QDir::Files | QDir::System, QDir::Time | QDir::Reversed))
        out.append(dir.filePath(n));
    return out;
}
