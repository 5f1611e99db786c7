/*
 * Drives LocalChatStore through its public calls and checks the results from outside: the bytes on
 * disk, the file modes and the values in QSettings. The tests share two places that outlive a
 * store object, the chat-history directory and the settings scope, plus a static random source,
 * and init() resets all three before a test or data row runs. Stores are built as locals inside
 * the tests, so what passes from one store to another goes through the disk and the settings. Some
 * tests plant a file or a key before the store first uses it, and that order is what they are
 * about.
 */
#include "p2p/CryptoPlatform.h"
#include "platform/DataProtection.h"
#include "support/TestEnv.h"
#include "ui/chat/LocalChatStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTest>

#include <sys/stat.h>

// The encrypted chat history: its disk layout checked against an independent AES-GCM, the
// key's life (made once, never replaced, plain keys adopted), the 2000-record cap, and what
// becomes of files that do not open: moved aside, never overwritten.
namespace {

// The file is a 12-byte nonce, a 16-byte tag, then the ciphertext. AESGCM expects the tag after
// the ciphertext, hence ct + tag. A key that fails authentication yields None, which reaches the
// C++ side as JSON null, so one run can report on several keys.
const char* kPythonOpen = R"PY(
import json, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
req = json.load(sys.stdin)
data = open(req["file"], "rb").read()
nonce, tag, ct = data[:12], data[12:28], data[28:]
out = {}
for name, keyhex in req["keys"].items():
    try:
        out[name] = AESGCM(bytes.fromhex(keyhex)).decrypt(nonce, ct + tag, None).decode("utf-8")
    except Exception:
        out[name] = None
json.dump(out, sys.stdout)
)PY";

// The record depends on i alone, so a test can rebuild the one it expects, for example
// textRecord(501), and compare whole objects. Even numbers are marked as sent by self.
QJsonObject textRecord(int i)
{
    return QJsonObject{{QStringLiteral("kind"), QStringLiteral("text")},
                       {QStringLiteral("text"), QStringLiteral("消息 %1").arg(i)},
                       {QStringLiteral("self"), i % 2 == 0}};
}

// Names the scope explicitly because main() sets other application names, so a default QSettings
// would look elsewhere. Every call builds a new object, but QSettings objects for one scope in one
// process see each other's changes at once.
QSettings keyScope()
{
    return QSettings(QStringLiteral("Velotrop"), QStringLiteral("Desktop"));
}

// Masks off the file type and keeps the permission bits. A path that cannot be examined gives -1,
// which equals no real mode, so a missing file fails the comparison.
int mode(const QString& path)
{
    struct stat st
    {
    };
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

} // namespace

class TestChatStore : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this before each test function and each data row. The random source is static
    // and a failed QVERIFY returns from its test at once, so a source replaced there could
    // otherwise leak into the next test.
    void init()
    {
        QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) +
             QStringLiteral("/chat-history"))
            .removeRecursively();
        keyScope().clear();
        LocalChatStore::setRandomSourceForTest({});
    }

    void layoutOpensWithTheStoredKeyOnlyThroughAnIndependentAesGcm()
    {
        LocalChatStore store(7);
        const QJsonArray records{textRecord(1), textRecord(2)};
        store.saveMessages(42, records);
        const QString path = store.filePath(42);
        QVERIFY(path.endsWith(QStringLiteral("/chat-history/7/42.bin")));
        QCOMPARE(mode(path), 0600);
        QCOMPARE(mode(QFileInfo(path).absolutePath()), 0700);

        const QByteArray key = store.ensureKey();
        QCOMPARE(key.size(), 32);
        // The settings hold the key only in protected form.
        const QByteArray stored = QByteArray::fromBase64(
            keyScope().value(QStringLiteral("chatHistoryKey/7")).toString().toLatin1());
        // A bare key would be exactly 32 bytes; the protected form must be longer and must not
        // contain the key's bytes in sequence.
        QVERIFY(stored.size() > 32);
        QVERIFY(!stored.contains(key));
        QCOMPARE(DataProtection::unprotect(stored).value_or(QByteArray()), key);

        // One flipped bit is the smallest possible difference between keys, and GCM must already
        // refuse it.
        QByteArray other = key;
        other[0] = char(other[0] ^ 1);
        QProcess py;
        py.start(QStringLiteral("python3"), {QStringLiteral("-c"), QString::fromLatin1(kPythonOpen)});
        QVERIFY2(py.waitForStarted(10000), "python3 missing (scripts/setup installs python3-cryptography)");
        const QJsonObject req{{QStringLiteral("file"), path},
                              {QStringLiteral("keys"),
                               QJsonObject{{QStringLiteral("right"), QString::fromLatin1(key.toHex())},
                                           {QStringLiteral("flipped"), QString::fromLatin1(other.toHex())},
                                           {QStringLiteral("otherOwner"),
                                            QString::fromLatin1(LocalChatStore(8).ensureKey().toHex())}}}};
        py.write(QJsonDocument(req).toJson(QJsonDocument::Compact));
        // json.load reads until end of input, so without closing the channel the script would wait
        // and waitForFinished would time out.
        py.closeWriteChannel();
        QVERIFY(py.waitForFinished(60000));
        QVERIFY2(py.exitCode() == 0, py.readAllStandardError().constData());
        const QJsonObject out = QJsonDocument::fromJson(py.readAllStandardOutput()).object();
        // Pins the plaintext byte for byte: the compact JSON of the array, with nothing around it.
        QCOMPARE(out.value(QStringLiteral("right")).toString(),
                 QString::fromUtf8(QJsonDocument(records).toJson(QJsonDocument::Compact)));
        // A missing entry would be Undefined, for which isNull() is false, so this also proves
        // that the script did try the key.
        QVERIFY(out.value(QStringLiteral("flipped")).isNull());
        QVERIFY(out.value(QStringLiteral("otherOwner")).isNull());
    }

    void writesAreFreshSealsOfTheSameHistory()
    {
        LocalChatStore store(1);
        const QJsonArray records{textRecord(1)};
        store.saveMessages(2, records);
        const QByteArray first = TestEnv::readFile(store.filePath(2));
        store.saveMessages(2, records);
        const QByteArray second = TestEnv::readFile(store.filePath(2));
        QVERIFY(first != second);
        // The first 12 bytes are the nonce. It has to change on every write, since GCM loses its
        // protection when a nonce is repeated under one key.
        QCOMPARE(first.left(12) == second.left(12), false);
        QCOMPARE(store.loadMessages(2), records);
        // Conversation 3 was never written, and its time is 0 rather than an error. Id 0 names no
        // conversation: loading gives an empty array and appending creates no file.
        QCOMPARE(store.historyTouchedAt(3), qint64(0));
        QVERIFY(store.historyTouchedAt(2) > 0);
        QCOMPARE(store.loadMessages(0), QJsonArray());
        store.appendMessage(0, textRecord(1));
        QVERIFY(!QFileInfo::exists(store.filePath(0)));
    }

    void appendKeepsTheNewest2000()
    {
        LocalChatStore store(1);
        QJsonArray many;
        for (int i = 0; i < 2500; ++i)
            many.append(textRecord(i));
        store.saveMessages(5, many);
        QCOMPARE(store.loadMessages(5).size(), 2500); // save writes what it is given
        // The append makes 2501 records and the cap drops the oldest 501, numbers 0 to 500, so 501
        // becomes the first one kept.
        store.appendMessage(5, textRecord(2500));
        const QJsonArray kept = store.loadMessages(5);
        QCOMPARE(kept.size(), 2000);
        QCOMPARE(kept.first().toObject(), textRecord(501));
        QCOMPARE(kept.last().toObject(), textRecord(2500));
    }

    void localPathAndSendStatusGoToTheNewestMatch()
    {
        LocalChatStore store(1);
        auto file = [](const QString& chatPath, const QString& cid) {
            return QJsonObject{{QStringLiteral("kind"), QStringLiteral("file")},
                               {QStringLiteral("chatPath"), chatPath},
                               {QStringLiteral("cid"), cid},
                               {QStringLiteral("sendStatus"), QStringLiteral("pending")}};
        };
        // The first two records are identical, so only their position can tell them apart: the
        // later one, index 1, must take both changes while index 0 stays as saved.
        store.saveMessages(3, {file(QStringLiteral("__chat__/a"), QStringLiteral("c1")),
                               file(QStringLiteral("__chat__/a"), QStringLiteral("c1")),
                               file(QStringLiteral("__chat__/B"), QStringLiteral("c2"))});
        store.setFileLocalPath(3, QStringLiteral("__chat__/a"), QStringLiteral("/x/a.txt"));
        store.setFileLocalPath(3, QStringLiteral("__chat__/b"), QStringLiteral("/x/b.txt")); // case differs
        QVERIFY(store.setSendStatus(3, QStringLiteral("c1"), QStringLiteral("sent")));
        QVERIFY(!store.setSendStatus(3, QStringLiteral("nope"), QStringLiteral("sent")));
        const QJsonArray all = store.loadMessages(3);
        QVERIFY(!all.at(0).toObject().contains(QStringLiteral("localPath")));
        QCOMPARE(all.at(1).toObject().value(QStringLiteral("localPath")).toString(),
                 QStringLiteral("/x/a.txt"));
        QVERIFY(!all.at(2).toObject().contains(QStringLiteral("localPath")));
        QCOMPARE(all.at(0).toObject().value(QStringLiteral("sendStatus")).toString(),
                 QStringLiteral("pending"));
        QCOMPARE(all.at(1).toObject().value(QStringLiteral("sendStatus")).toString(), QStringLiteral("sent"));
    }

    void unreadableFilesAreMovedAsideNotOverwritten_data()
    {
        QTest::addColumn<QByteArray>("content");
        QByteArray tampered;
        {
            LocalChatStore store(1);
            store.saveMessages(9, {textRecord(1)});
            tampered = TestEnv::readFile(store.filePath(9));
            tampered[20] = char(tampered[20] ^ 0x40); // inside the tag
        }
        LocalChatStore store(1);
        // One byte short of the 28 that nonce and tag need together, so there is not even an empty
        // ciphertext to open.
        QTest::newRow("27 bytes") << QByteArray(27, 'x');
        QTest::newRow("tag fails") << tampered;
        QTest::newRow("an object, not an array") << store.encrypt(QByteArrayLiteral("{\"kind\":\"text\"}"));
    }

    void unreadableFilesAreMovedAsideNotOverwritten()
    {
        QFETCH(QByteArray, content);
        LocalChatStore store(1);
        // The count of exactly one below holds only if no file set aside earlier is still around.
        for (const QString& f : store.setAsideFiles(9))
            QFile::remove(f);
        QVERIFY(TestEnv::writeFile(store.filePath(9), content));
        // The load itself moves the file: it returns an empty history and leaves the path free for
        // the append further down.
        QCOMPARE(store.loadMessages(9), QJsonArray());
        QVERIFY(!QFileInfo::exists(store.filePath(9)));
        const QStringList aside = store.setAsideFiles(9);
        QCOMPARE(aside.size(), 1);
        QCOMPARE(TestEnv::readFile(aside.first()), content);
        // The conversation goes on in a new file.
        store.appendMessage(9, textRecord(5));
        QCOMPARE(store.loadMessages(9), QJsonArray({textRecord(5)}));
        QCOMPARE(TestEnv::readFile(aside.first()), content);
    }

    // No load comes first, so the save itself has to find out that the existing file does not
    // open. At 40 bytes the file is long enough for nonce and tag.
    void aSaveNeverReplacesAFileThatDoesNotOpen()
    {
        LocalChatStore store(1);
        QVERIFY(TestEnv::writeFile(store.filePath(4), QByteArray(40, 'z')));
        store.saveMessages(4, {textRecord(1)});
        QCOMPARE(store.setAsideFiles(4).size(), 1);
        QCOMPARE(TestEnv::readFile(store.setAsideFiles(4).first()), QByteArray(40, 'z'));
        QCOMPARE(store.loadMessages(4), QJsonArray({textRecord(1)}));
    }

    // The key is in the settings before the store exists, and the history is sealed without the
    // store. The load can therefore succeed only if the store takes these very 32 bytes as its
    // key; afterwards the settings must hold them protected, with the value unchanged.
    void aPlainStoredKeyIsAdoptedAndProtected()
    {
        const QByteArray plain(32, '\x5a');
        keyScope().setValue(QStringLiteral("chatHistoryKey/6"), QString::fromLatin1(plain.toBase64()));
        LocalChatStore store(6);
        // A history an older client wrote with that key.
        QVERIFY(TestEnv::writeFile(store.filePath(1), CryptoPlatform::aesGcmSealLocal(
                                                          plain, QByteArrayLiteral("[{\"text\":\"旧\"}]"))));
        QCOMPARE(store.loadMessages(1).at(0).toObject().value(QStringLiteral("text")).toString(),
                 QStringLiteral("旧"));
        const QByteArray now = QByteArray::fromBase64(
            keyScope().value(QStringLiteral("chatHistoryKey/6")).toString().toLatin1());
        QVERIFY(now.size() > 32);
        QCOMPARE(DataProtection::unprotect(now).value_or(QByteArray()), plain);
        QCOMPARE(store.ensureKey(), plain);
    }

    void aStoredKeyThatDoesNotOpenIsKeptAndNothingIsWritten()
    {
        LocalChatStore store(11);
        store.saveMessages(1, {textRecord(1)});
        const QByteArray before = TestEnv::readFile(store.filePath(1));
        // 60 bytes, so it cannot pass for a plain 32-byte key either.
        const QString garbage = QString::fromLatin1(QByteArray(60, '\x11').toBase64());
        keyScope().setValue(QStringLiteral("chatHistoryKey/11"), garbage);
        // This store has already used its good key, yet it must notice that the stored one changed
        // and return an empty key.
        QCOMPARE(store.ensureKey(), QByteArray());
        QCOMPARE(store.keyState(), LocalChatStore::KeyState::Unreadable);
        QCOMPARE(store.loadMessages(1), QJsonArray());
        store.appendMessage(1, textRecord(2));
        // With the key unreadable the history may still be intact, so unlike a file that fails
        // under a working key it is not set aside, and even an empty save leaves it alone.
        store.saveMessages(1, {});
        QCOMPARE(keyScope().value(QStringLiteral("chatHistoryKey/11")).toString(), garbage);
        QCOMPARE(TestEnv::readFile(store.filePath(1)), before); // neither replaced nor moved
        QVERIFY(store.setAsideFiles(1).isEmpty());
    }

    void noRandomMeansNoKeyAndNoHistory()
    {
        LocalChatStore::setRandomSourceForTest([](int) { return QByteArray(); });
        LocalChatStore store(12);
        QCOMPARE(store.ensureKey(), QByteArray());
        store.appendMessage(1, textRecord(1));
        QVERIFY(!QFileInfo::exists(store.filePath(1)));
        QVERIFY(!keyScope().contains(QStringLiteral("chatHistoryKey/12")));
        // The same store gets its key once random bytes are available again, so the earlier
        // failure is not remembered.
        LocalChatStore::setRandomSourceForTest({});
        QCOMPARE(store.ensureKey().size(), 32);
    }

    // Owner -3 becomes 0 both in the directory and in the name of the settings entry, so history
    // and key stay under the same number.
    void aNegativeOwnerUsesZeroInPaths()
    {
        LocalChatStore store(-3);
        QVERIFY(store.filePath(5).endsWith(QStringLiteral("/chat-history/0/5.bin")));
        store.ensureKey();
        QVERIFY(keyScope().contains(QStringLiteral("chatHistoryKey/0")));
    }
};

// AppDataLocation is built from these two names and init() deletes a directory below it, so they
// must be set before qExec starts the tests.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    app.setOrganizationName(QStringLiteral("KestruneTest"));
    app.setApplicationName(QStringLiteral("chatstore"));
    TestChatStore t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_chatstore.moc"
