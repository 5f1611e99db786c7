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
    const QByteArray stored = QByteArray::fromBase64(
        keySettings().value(QStringLiteral("chatHistoryKey/") + ownerPart()).toString().toLatin1());
    if (stored.isEmpty())
        return KeyState::Ok; // made on first use
    if (stored.size() == CryptoPlatform::kKeySize)
        return KeyState::Ok;
    const auto plain = DataProtection::unprotect(stored);
    return plain && plain->size() == CryptoPlatform::kKeySize ? KeyState::Ok : KeyState::Unreadable;
}

QByteArray LocalChatStore::ensureKey() const
{
    QSettings s = keySettings();
    const QString name = QStringLiteral("chatHistoryKey/") + ownerPart();
    const QByteArray stored = QByteArray::fromBase64(s.value(name).toString().toLatin1());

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
        return {};
    }

    QByteArray key = randomKey();
    if (key.size() != CryptoPlatform::kKeySize) {
        qWarning("chat history: no random key could be made; nothing is written");
        return {};
    }
    const auto sealed = DataProtection::protect(key);
    if (!sealed) {
        qWarning("chat history: the key could not be protected; nothing is written");
        return {};
    }
    s.setValue(name, QString::fromLatin1(sealed->toBase64()));
    s.sync();
    return key;
}

QJsonArray LocalChatStore::loadMessages(qint64 peerUserId) const
{
    if (peerUserId < 1)
        return {};
    QByteArray key;
    return readHistory(filePath(peerUserId), &key);
}

QJsonArray LocalChatStore::readHistory(const QString& path, QByteArray* usedKey) const
{
    QByteArray bytes;
    const RegularFile::Status status = RegularFile::readAll(path, &bytes);
    if (status == RegularFile::Status::Missing || status == RegularFile::Status::Unreadable)
        return {}; // nothing yet, or there but not readable now: left alone
    if (status == RegularFile::Status::NotRegular) {
        // A FIFO or folder in the history's place would hang or fail every write: set it aside.
        setAside(path);
        return {};
    }
    const QByteArray key = ensureKey();
    if (key.isEmpty())
        return {}; // the key is the problem, not the file: it stays where it is
    *usedKey = key;
    const QByteArray plain = openOrEmpty(key, bytes);
    QJsonParseError err{};
    const QJsonDocument doc = plain.isEmpty() ? QJsonDocument() : QJsonDocument::fromJson(plain, &err);
    if (!plain.isEmpty() && err.error == QJsonParseError::NoError && doc.isArray())
        return doc.array();

    // Damaged, from another key or not a history: set aside so the conversation can go on
    // without the next write destroying what may still be recovered.
    setAside(path);
    return {};
}

void LocalChatStore::setAside(const QString& path)
{
    const QString aside = RegularFile::moveAside(path);
    if (aside.isEmpty())
        qWarning("chat history: an unreadable history could not be moved aside");
    else
        qWarning("chat history: an unreadable history was moved aside to %s", qPrintable(aside));
}

void LocalChatStore::saveMessages(qint64 peerUserId, const QJsonArray& messages) const
{
    if (peerUserId < 1)
        return;
    const QString path = filePath(peerUserId);
    const QByteArray key = ensureKey();
    if (key.isEmpty())
        return;
    // A history that is there but does not open under the key is never overwritten: it is
    // set aside first. Authentication is enough here; only this client writes these files.
    QByteArray bytes;
    switch (RegularFile::readAll(path, &bytes)) {
    case RegularFile::Status::Missing:
        break;
    case RegularFile::Status::Unreadable:
        return; // there but not readable now: left alone
    case RegularFile::Status::NotRegular:
        setAside(path);
        break;
    case RegularFile::Status::Ok:
        if (openOrEmpty(key, bytes).isEmpty())
            setAside(path);
        break;
    }
    writeSealed(path, key, messages);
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

void LocalChatStore::appendMessage(qint64 peerUserId, const QJsonObject& message) const
{
    if (peerUserId < 1)
        return;
    const QString path = filePath(peerUserId);
    if (QFileInfo::exists(path) && !QFileInfo(path).isReadable())
        return; // there but not readable now: left alone
    QByteArray key;
    QJsonArray all = readHistory(path, &key); // sets an unreadable file aside
    if (key.isEmpty())
        key = ensureKey(); // reading did not need one (no file yet)
    if (key.isEmpty())
        return;
    all.append(message);
    while (all.size() > kMaxMessages)
        all.removeFirst();
    writeSealed(path, key, all);
}

void LocalChatStore::setFileLocalPath(qint64 peerUserId, const QString& chatPath,
                                      const QString& localPath) const
{
    if (peerUserId < 1 || chatPath.isEmpty() || localPath.isEmpty())
        return;
    QJsonArray all = loadMessages(peerUserId);
    for (qsizetype i = all.size() - 1; i >= 0; --i) {
        QJsonObject o = all.at(i).toObject();
        if (o.value(QLatin1String("chatPath")).toString() != chatPath)
            continue;
        o.insert(QStringLiteral("localPath"), localPath);
        all.replace(i, o);
        saveMessages(peerUserId, all);
        return;
    }
}

void LocalChatStore::setFileError(qint64 peerUserId, const QString& chatPath, const QString& error) const
{
    if (peerUserId < 1 || chatPath.isEmpty() || error.isEmpty())
        return;
    QJsonArray all = loadMessages(peerUserId);
    for (qsizetype i = all.size() - 1; i >= 0; --i) {
        QJsonObject o = all.at(i).toObject();
        if (o.value(QLatin1String("chatPath")).toString() != chatPath)
            continue;
        o.insert(QStringLiteral("error"), error);
        all.replace(i, o);
        saveMessages(peerUserId, all);
        return;
    }
}

bool LocalChatStore::setSendStatus(qint64 peerUserId, const QString& cid, const QString& status) const
{
    if (peerUserId < 1 || cid.isEmpty())
        return false;
    QJsonArray all = loadMessages(peerUserId);
    for (qsizetype i = all.size() - 1; i >= 0; --i) {
        QJsonObject o = all.at(i).toObject();
        if (o.value(QLatin1String("cid")).toString() != cid)
            continue;
        if (o.value(QLatin1String("sendStatus")).toString() != status) {
            o.insert(QStringLiteral("sendStatus"), status);
            all.replace(i, o);
            saveMessages(peerUserId, all);
        }
        return true;
    }
    return false;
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
    if (peerUserId >= 1)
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
