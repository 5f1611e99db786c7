/*
 * Runs a Qt Test program that drives LocalChatStore against real files and settings, and in two
 * tests through a ChatPanel, then looks at the bytes, modes and keys left behind. Owner and friend
 * ids choose the file and the settings entry, so a test can put damaged content or a bad key there
 * before calling the store. Settings, the history folder, the random source, the read fault and
 * the message handler are shared by the whole process: init() resets the first three, and scoped
 * helpers undo the other two when they are destroyed. Checks return from the test function on
 * failure, so cleanup must not depend on reaching its end.
 */
#include "DevicesRig.h" // BoxAnswerer

#include "p2p/CryptoPlatform.h"
#include "platform/DataProtection.h"
#include "platform/RegularFile.h"
#include "support/FifoGuard.h"
#include "support/TestEnv.h"
#include "ui/chat/ChatMessageRow.h"
#include "ui/chat/ChatPanel.h"
#include "ui/chat/LocalChatStore.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTest>

#include <cerrno>
#include <sys/stat.h>

// The encrypted chat history: its disk layout checked against an independent AES-GCM, the
// key's life (made once, never replaced, plain keys adopted), the 2000-record cap, and what
// becomes of files that do not open: moved aside, never overwritten.
namespace {

// The file is a 12-byte nonce, a 16-byte tag, then the ciphertext, while AESGCM.decrypt wants the
// tag after the ciphertext, hence ct + tag. No associated data is bound. A key that fails gives
// None, which arrives as JSON null, and the loop goes on to the next key.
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

// Equal numbers give equal objects, so tests can compare whole records instead of fields. Even
// numbers are the user's own messages: textRecord(2) has self true, textRecord(1) has it false.
QJsonObject textRecord(int i)
{
    return QJsonObject{{QStringLiteral("kind"), QStringLiteral("text")},
                       {QStringLiteral("text"), QStringLiteral("消息 %1").arg(i)},
                       {QStringLiteral("self"), i % 2 == 0}};
}

// Opens the scope afresh on each call. QSettings objects on the same scope within one process see
// each other's changes at once, so a test can read what the store wrote and plant values for it.
// The object cannot be copied; returning it works because it is built in place.
QSettings keyScope()
{
    return QSettings(QStringLiteral("Velotrop"), QStringLiteral("Desktop"));
}

// Counts the warnings that say a history cannot be read, passing every message on.
struct UnreadableWarnings
{
    // Static because a message handler is a plain function pointer, so the lambda cannot capture
    // an instance. Keep one instance alive at a time: a second would save the first one's lambda
    // as previous, and that lambda would then call itself without end.
    static inline int count = 0;
    static inline QtMessageHandler previous = nullptr;
    UnreadableWarnings()
    {
        count = 0;
        previous = qInstallMessageHandler([](QtMsgType t, const QMessageLogContext& c, const QString& m) {
            if (m.contains(QLatin1String("cannot be read now")))
                ++count;
            previous(t, c, m);
        });
    }
    ~UnreadableWarnings() { qInstallMessageHandler(previous); }
};

// Makes reads of one friend's history fail at the file layer while on: with an errno, or
// cut short (0).
struct ReadFault
{
    bool on = true;
    // The hook captures this, so the object must stay where it was built until its destructor
    // removes the hook. The leading slash in the name keeps friend 9 from matching "/19.bin". The
    // owner is not compared, so the same friend's file under another owner fails too.
    ReadFault(qint64 peer, int error)
    {
        const QString name = QStringLiteral("/%1.bin").arg(peer);
        RegularFile::setReadFaultForTest([this, name, error](const QString& path, QByteArray& bytes) {
            // Zero with the bytes untouched means the read goes through as normal.
            if (!on || !path.endsWith(name))
                return 0;
            // Drops half of the bytes yet still returns 0, so the read reports no error: 101 bytes
            // become 51. The store is expected to treat this as a failed read, not as a damaged
            // file to set aside.
            if (error == 0)
                bytes.chop(bytes.size() / 2);
            return error;
        });
    }
    ~ReadFault() { RegularFile::setReadFaultForTest({}); }
};

// Returns the nine permission bits, or -1 when stat fails. No masked mode can equal -1, so a
// missing file fails the comparison instead of passing by chance.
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
    // Qt Test calls this before each test function and again before each data row, so rows do not
    // inherit one another's files or keys.
    void init()
    {
        QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) +
             QStringLiteral("/chat-history"))
            .removeRecursively();
        // Empties the whole scope, not just the history keys, so any setting a test relies on must
        // be written after this point.
        keyScope().clear();
        // The source is process-wide. A test that replaced it and then failed a check returns
        // early without restoring it, and later tests could not make keys.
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

        // saveMessages already made the key, so this must hand back that same one; the Python step
        // below proves it by opening the file with it.
        const QByteArray key = store.ensureKey();
        QCOMPARE(key.size(), 32);
        // The settings hold the key only in protected form.
        const QByteArray stored = QByteArray::fromBase64(
            keyScope().value(QStringLiteral("chatHistoryKey/7")).toString().toLatin1());
        QVERIFY(stored.size() > 32);
        QVERIFY(!stored.contains(key));
        // An unprotect that gives nothing turns into an empty array, which cannot equal the
        // 32-byte key, so failure shows as a mismatch.
        QCOMPARE(DataProtection::unprotect(stored).value_or(QByteArray()), key);

        // Changes a single bit of the key. Writing through other[0] detaches the copy from the
        // shared buffer, so key itself stays as it was.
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
        // json.load reads until end of input. Without closing the channel the script would keep
        // waiting and waitForFinished would run into its timeout.
        py.closeWriteChannel();
        QVERIFY(py.waitForFinished(60000));
        QVERIFY2(py.exitCode() == 0, py.readAllStandardError().constData());
        const QJsonObject out = QJsonDocument::fromJson(py.readAllStandardOutput()).object();
        // Fixes the plaintext format as well as the cipher: the sealed content is the record array
        // as compact UTF-8 JSON, with no wrapper around it.
        QCOMPARE(out.value(QStringLiteral("right")).toString(),
                 QString::fromUtf8(QJsonDocument(records).toJson(QJsonDocument::Compact)));
        // isNull() is true for a JSON null but false for an absent name, so this also proves that
        // the script really tried the key.
        QVERIFY(out.value(QStringLiteral("flipped")).isNull());
        QVERIFY(out.value(QStringLiteral("otherOwner")).isNull());
    }

    // Saving the same records twice must still give different bytes, because reusing a nonce under
    // one AES-GCM key breaks its protection. The first 12 bytes, the nonce, are therefore compared
    // on their own as well.
    void writesAreFreshSealsOfTheSameHistory()
    {
        LocalChatStore store(1);
        const QJsonArray records{textRecord(1)};
        store.saveMessages(2, records);
        const QByteArray first = TestEnv::readFile(store.filePath(2));
        store.saveMessages(2, records);
        const QByteArray second = TestEnv::readFile(store.filePath(2));
        QVERIFY(first != second);
        QCOMPARE(first.left(12) == second.left(12), false);
        QCOMPARE(store.loadMessages(2), records);
        // Friend 3 has no history, which reads as time 0. Friend id 0 stands for no conversation:
        // loading gives an empty array and appending creates no file.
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
        // The cap is applied on append. The 2500 stored records plus this one make 2501, so the
        // oldest 501, numbers 0 to 500, go and 501 to 2500 remain.
        store.appendMessage(5, textRecord(2500));
        const QJsonArray kept = store.loadMessages(5);
        QCOMPARE(kept.size(), 2000);
        QCOMPARE(kept.first().toObject(), textRecord(501));
        QCOMPARE(kept.last().toObject(), textRecord(2500));
    }

    // The first two records share both chatPath and cid, so a search from the wrong end would
    // change index 0 instead of index 1. Paths must match by case: "__chat__/b" leaves the record
    // for "__chat__/B" alone. setSendStatus also reports whether it found a record.
    void localPathAndSendStatusGoToTheNewestMatch()
    {
        LocalChatStore store(1);
        auto file = [](const QString& chatPath, const QString& cid) {
            return QJsonObject{{QStringLiteral("kind"), QStringLiteral("file")},
                               {QStringLiteral("chatPath"), chatPath},
                               {QStringLiteral("cid"), cid},
                               {QStringLiteral("sendStatus"), QStringLiteral("pending")}};
        };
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
        // One byte short of the 28 that nonce and tag need, so there is not even room for an empty
        // ciphertext.
        QTest::newRow("27 bytes") << QByteArray(27, 'x');
        QTest::newRow("tag fails") << tampered;
        QTest::newRow("an object, not an array") << store.encrypt(QByteArrayLiteral("{\"kind\":\"text\"}"));
    }

    void unreadableFilesAreMovedAsideNotOverwritten()
    {
        QFETCH(QByteArray, content);
        LocalChatStore store(1);
        // Removes set-aside copies left for this friend, so that the count of one below can only
        // come from this row.
        for (const QString& f : store.setAsideFiles(9))
            QFile::remove(f);
        QVERIFY(TestEnv::writeFile(store.filePath(9), content));
        // The load itself does the moving: it returns an empty history and leaves the original
        // path free, with the content kept byte for byte in the set-aside file.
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

    // Reading a FIFO waits for a writer that never comes: the conversation must open at
    // once, with the thing in the history's place set aside.
    void aFifoInPlaceOfAHistoryIsSetAsideWithoutWaiting()
    {
        LocalChatStore store(1);
        const QString path = store.filePath(6);
        // Nothing has been saved for this owner yet, so the folder must be made before a FIFO can
        // be placed in it. The second half needs no such step because the folder exists by then.
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        {
            FifoGuard fifo(path, 5000);
            QVERIFY(fifo.made());
            QCOMPARE(store.loadMessages(6), QJsonArray());
            QVERIFY(!fifo.rescued());
        }
        QCOMPARE(store.setAsideFiles(6).size(), 1);
        store.appendMessage(6, textRecord(2));
        QCOMPARE(store.loadMessages(6), QJsonArray({textRecord(2)}));

        // The same when the first thing to touch it is a save.
        const QString path7 = store.filePath(7);
        {
            FifoGuard fifo(path7, 5000);
            QVERIFY(fifo.made());
            store.saveMessages(7, {textRecord(3)});
            QVERIFY(!fifo.rescued());
        }
        QCOMPARE(store.loadMessages(7), QJsonArray({textRecord(3)}));
        QCOMPARE(store.setAsideFiles(7).size(), 1);
    }

    // Here no load comes first, so saveMessages has to notice by itself that the present file does
    // not open and move it before writing. The 40 bytes are long enough to hold a nonce and a tag,
    // so length alone does not give the file away.
    void aSaveNeverReplacesAFileThatDoesNotOpen()
    {
        LocalChatStore store(1);
        QVERIFY(TestEnv::writeFile(store.filePath(4), QByteArray(40, 'z')));
        store.saveMessages(4, {textRecord(1)});
        QCOMPARE(store.setAsideFiles(4).size(), 1);
        QCOMPARE(TestEnv::readFile(store.setAsideFiles(4).first()), QByteArray(40, 'z'));
        QCOMPARE(store.loadMessages(4), QJsonArray({textRecord(1)}));
    }

    // A settings value that decodes to a bare 32-byte key is taken as it is, since a new key would
    // make the existing history unreadable. Loading is enough to trigger the change: afterwards
    // the entry is longer than 32 bytes but still unprotects to the same key.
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

    // The store has already used a good key when the entry is replaced behind its back, so the
    // empty result shows that ensureKey goes by the settings and not by a remembered copy. An
    // unreadable key says nothing about the history file, which is why that file is not set aside.
    void aStoredKeyThatDoesNotOpenIsKeptAndNothingIsWritten()
    {
        LocalChatStore store(11);
        store.saveMessages(1, {textRecord(1)});
        const QByteArray before = TestEnv::readFile(store.filePath(1));
        // 60 bytes cannot be a plain 32-byte key, so the value is not adopted as one.
        const QString garbage = QString::fromLatin1(QByteArray(60, '\x11').toBase64());
        keyScope().setValue(QStringLiteral("chatHistoryKey/11"), garbage);
        QCOMPARE(store.ensureKey(), QByteArray());
        QCOMPARE(store.keyState(), LocalChatStore::KeyState::Unreadable);
        QCOMPARE(store.loadMessages(1), QJsonArray());
        store.appendMessage(1, textRecord(2));
        // Even a save of an empty list must leave the file alone while the key cannot be opened.
        store.saveMessages(1, {});
        QCOMPARE(keyScope().value(QStringLiteral("chatHistoryKey/11")).toString(), garbage);
        QCOMPARE(TestEnv::readFile(store.filePath(1)), before); // neither replaced nor moved
        QVERIFY(store.setAsideFiles(1).isEmpty());
    }

    // With no random bytes the store must not fall back on a weak key or write a partial settings
    // entry. The failure is not remembered either: once the source is restored, the same object
    // makes its key.
    void noRandomMeansNoKeyAndNoHistory()
    {
        LocalChatStore::setRandomSourceForTest([](int) { return QByteArray(); });
        LocalChatStore store(12);
        QCOMPARE(store.ensureKey(), QByteArray());
        store.appendMessage(1, textRecord(1));
        QVERIFY(!QFileInfo::exists(store.filePath(1)));
        QVERIFY(!keyScope().contains(QStringLiteral("chatHistoryKey/12")));
        LocalChatStore::setRandomSourceForTest({});
        QCOMPARE(store.ensureKey().size(), 32);
    }

    // A history that exists but cannot be read now is never written by anything that loads
    // first; what was meant for it is kept and lands with the next write that can read it.
    void aHistoryThatCannotBeReadIsNeverWritten_data()
    {
        QTest::addColumn<QString>("writer");
        QTest::addColumn<int>("error");
        // Four writers with three faults each give twelve rows. Error 0 selects the shortened read
        // in ReadFault, the others are returned as errno values.
        for (const char* writer :
             {"appendMessage", "persistCurrentHistory", "setFileLocalPath", "setSendStatus"}) {
            QTest::newRow(qPrintable(QStringLiteral("%1, I/O error").arg(QLatin1String(writer))))
                << QString::fromLatin1(writer) << EIO;
            QTest::newRow(qPrintable(QStringLiteral("%1, no descriptor left").arg(QLatin1String(writer))))
                << QString::fromLatin1(writer) << EMFILE;
            QTest::newRow(qPrintable(QStringLiteral("%1, read cut short").arg(QLatin1String(writer))))
                << QString::fromLatin1(writer) << 0;
        }
    }
    void aHistoryThatCannotBeReadIsNeverWritten()
    {
        QFETCH(QString, writer);
        QFETCH(int, error);
        const QString chatPath = QStringLiteral("__chat__/0a1b2c3d-1111-4222-8333-444455556666");
        const QJsonObject file{{QStringLiteral("kind"), QStringLiteral("file")},
                               {QStringLiteral("chatPath"), chatPath},
                               {QStringLiteral("self"), false}};
        const QJsonObject own{{QStringLiteral("kind"), QStringLiteral("text")},
                              {QStringLiteral("text"), QStringLiteral("我发的")},
                              {QStringLiteral("cid"), QStringLiteral("c-1")},
                              {QStringLiteral("sendStatus"), QStringLiteral("pending")},
                              {QStringLiteral("self"), true}};
        // The positions matter: setFileLocalPath changes index 1 and setSendStatus index 2, and
        // expected is edited at the same indexes below.
        const QJsonArray stored{textRecord(1), file, own};
        const QJsonObject later = textRecord(7);
        QJsonArray expected = stored; // what the history must hold in the end

        // Changes made during the fault are held inside this object, so the same store must do the
        // later write; a fresh LocalChatStore(1) would see just the file.
        LocalChatStore writerStore(1);
        writerStore.saveMessages(9, stored);
        const QString path = writerStore.filePath(9);
        const QByteArray before = TestEnv::readFile(path);
        // Declared outside the fault's scope so that the panel outlives it and can write what it
        // holds once reads work again.
        std::unique_ptr<ChatPanel> panel;
        UnreadableWarnings warnings;
        {
            ReadFault fault(9, error);
            if (writer == QLatin1String("appendMessage")) {
                // Each store writer is called twice under the fault, to show that held changes
                // keep their order, that a repeated one has the effect of one, and that the
                // warning is not logged again.
                writerStore.appendMessage(9, textRecord(2));
                writerStore.appendMessage(9, textRecord(3));
                expected.append(textRecord(2));
                expected.append(textRecord(3));
            } else if (writer == QLatin1String("setFileLocalPath")) {
                writerStore.setFileLocalPath(9, chatPath, QStringLiteral("/x/a.txt"));
                writerStore.setFileLocalPath(9, chatPath, QStringLiteral("/x/a.txt"));
                QJsonObject withPath = file;
                withPath.insert(QStringLiteral("localPath"), QStringLiteral("/x/a.txt"));
                expected.replace(1, withPath);
            } else if (writer == QLatin1String("setSendStatus")) {
                writerStore.setSendStatus(9, QStringLiteral("c-1"), QStringLiteral("sent"));
                writerStore.setSendStatus(9, QStringLiteral("c-1"), QStringLiteral("sent"));
                QJsonObject sent = own;
                sent.insert(QStringLiteral("sendStatus"), QStringLiteral("sent"));
                expected.replace(2, sent);
            } else {
                // The conversation opens on a history it cannot read; a friend's file comes
                // in and its fetch gives up, which rewrites the open history from its rows.
                panel = std::make_unique<ChatPanel>(nullptr);
                // The owner comes before the friend because opening the conversation loads the
                // history, and the owner id selects which folder and key are used.
                panel->setOwnerUserId(1);
                panel->resize(560, 600);
                panel->setFriendContext(9, QStringLiteral("好友"));
                // The single row is the notice. Nothing from the stored history may appear, since
                // the read failed.
                QCOMPARE(panel->messageRows().size(), 1);
                QCOMPARE(panel->messageRows().first()->bubbleText(),
                         QStringLiteral("本地聊天记录暂时无法读取，已有记录未显示，新消息会在能读取后保存"));
                const QString incomingPath = QStringLiteral("__chat__/9a1b2c3d-1111-4222-8333-444455556666");
                panel->onChatMessage(QJsonObject{{QStringLiteral("kind"), QStringLiteral("file")},
                                                 {QStringLiteral("name"), QStringLiteral("报告.pdf")},
                                                 {QStringLiteral("chatPath"), incomingPath},
                                                 {QStringLiteral("peerUserId"), 9},
                                                 {QStringLiteral("fromDeviceId"), QStringLiteral("dev-9")}},
                                     false);
                // Runs one time more than the number of retries allowed, so the last failure finds
                // no retry left and becomes final.
                for (int i = 0; i <= ChatPanel::kMaxFetchRetries; ++i)
                    panel->onDownloadFailed(incomingPath, QStringLiteral("对端已关闭该文件"));
                QCOMPARE(panel->messageRows().size(), 2);
            }
            QCOMPARE(TestEnv::readFile(path), before);
            QCOMPARE(warnings.count, 1);
            // Readers learn that the history is not whole, and see what is held.
            bool complete = true;
            // The held records alone would look like a complete short history, so callers need
            // this flag before they treat the result as everything there is.
            const QJsonArray seen = writerStore.loadMessages(9, &complete);
            QVERIFY(!complete);
            if (writer == QLatin1String("appendMessage"))
                QCOMPARE(seen, QJsonArray({textRecord(2), textRecord(3)}));
        }
        if (panel) {
            // Written by the next burst pass, and the view is rebuilt from the whole history.
            QTRY_VERIFY_WITH_TIMEOUT(!panel->historyStore().hasHeld(9), 5000);
            // The replay rewrote the records in the panel's form (a stale pending one
            // failed); each is still there.
            const QJsonArray all = LocalChatStore(1).loadMessages(9);
            // Three stored records plus the failed incoming file. The view below also has four
            // rows, which means the notice has gone; with it there would be five.
            QCOMPARE(all.size(), 4);
            QCOMPARE(all.at(0).toObject().value(QStringLiteral("text")),
                     textRecord(1).value(QStringLiteral("text")));
            QCOMPARE(all.at(1).toObject().value(QStringLiteral("chatPath")).toString(), chatPath);
            QCOMPARE(all.at(2).toObject().value(QStringLiteral("cid")).toString(), QStringLiteral("c-1"));
            QCOMPARE(all.at(3).toObject().value(QStringLiteral("error")).toString(),
                     QStringLiteral("对端已关闭该文件"));
            QCOMPARE(panel->messageRows().size(), 4);
            // In this row the panel's own store held the changes and writerStore has none, so the
            // checks that follow do not apply.
            return;
        }
        writerStore.appendMessage(9, later); // the next write that can read the history
        expected.append(later);
        QVERIFY(!writerStore.hasHeld(9));
        // A new store object has nothing in memory, so this compares what really reached the disk.
        // The held changes must come before the later record.
        QCOMPARE(LocalChatStore(1).loadMessages(9), expected);
        // A read that fails for the moment is not damage, so the history must not have been moved
        // aside at any point.
        QVERIFY(writerStore.setAsideFiles(9).isEmpty());
    }

    // Whatever keeps the key from being made, the conversation says that nothing is stored.
    void aMissingKeyIsReportedAndShown_data()
    {
        QTest::addColumn<QString>("cause");
        // The enum travels as int, a type Qt Test can already store in a column, and is compared
        // as int below.
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("notice");
        QTest::newRow("stored key does not open") << "unreadable" << int(LocalChatStore::KeyState::Unreadable)
                                                  << "本地聊天记录的密钥无法读取，历史未打开，新消息不会保存";
        QTest::newRow("no random bytes") << "random" << int(LocalChatStore::KeyState::NoRandom)
                                         << "无法生成本地聊天记录的密钥，历史未打开，新消息不会保存";
        QTest::newRow("key cannot be protected")
            << "protect" << int(LocalChatStore::KeyState::NotProtected)
            << "本地聊天记录的密钥无法受保护地保存，历史未打开，新消息不会保存";
    }
    void aMissingKeyIsReportedAndShown()
    {
        QFETCH(QString, cause);
        QFETCH(int, state);
        QFETCH(QString, notice);
        const QString keyDir = DataProtection::keyDirPath();
        const QString keptDir = keyDir + QStringLiteral(".kept");
        if (cause == QLatin1String("unreadable")) {
            keyScope().setValue(QStringLiteral("chatHistoryKey/13"),
                                QString::fromLatin1(QByteArray(60, '\x11').toBase64()));
        } else if (cause == QLatin1String("random")) {
            LocalChatStore::setRandomSourceForTest([](int) { return QByteArray(); });
        } else {
            // A plain file where the protection key's folder belongs.
            QDir().mkpath(keyDir);
            // Moves the real folder away instead of deleting it, because it holds the protection
            // key that the other tests use. The plain file then makes it impossible to create or
            // open anything under that path.
            QVERIFY(QDir().rename(keyDir, keptDir));
            QVERIFY(TestEnv::writeFile(keyDir, "not a folder"));
        }
        LocalChatStore store(13);
        // Asked while the cause is still in place; the protect case is undone before the results
        // are compared.
        const LocalChatStore::KeyState got = store.keyState();
        ChatPanel panel(nullptr);
        panel.setOwnerUserId(13);
        panel.setFriendContext(2, QStringLiteral("好友"));
        panel.onChatMessage(QJsonObject{{QStringLiteral("kind"), QStringLiteral("text")},
                                        {QStringLiteral("text"), QStringLiteral("收到")},
                                        {QStringLiteral("peerUserId"), 2}},
                            false);
        // Put back ahead of the checks on purpose: a failing QCOMPARE returns at once and would
        // leave the folder displaced for the tests that follow.
        if (cause == QLatin1String("protect")) {
            QFile::remove(keyDir);
            QVERIFY(QDir().rename(keptDir, keyDir));
        }
        QCOMPARE(int(got), state);
        // The notice and the incoming message. A message that cannot be stored is still shown, and
        // no file may appear for it.
        QCOMPARE(panel.messageRows().size(), 2);
        QCOMPARE(panel.messageRows().first()->bubbleText(), notice);
        QVERIFY(!QFileInfo::exists(store.filePath(2)));
    }

    // Owner -3 becomes 0 both in the folder name and in the settings entry. The two must agree, or
    // a history would be sealed with a key filed under another owner.
    void aNegativeOwnerUsesZeroInPaths()
    {
        LocalChatStore store(-3);
        QVERIFY(store.filePath(5).endsWith(QStringLiteral("/chat-history/0/5.bin")));
        store.ensureKey();
        QVERIFY(keyScope().contains(QStringLiteral("chatHistoryKey/0")));
    }
};

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // Set both names before the tests run: they are part of AppDataLocation, where init() deletes
    // the chat-history folder recursively. Another application's names here would point that
    // deletion at its data.
    app.setOrganizationName(QStringLiteral("KestruneTest"));
    app.setApplicationName(QStringLiteral("chatstore"));
    TestChatStore t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_chatstore.moc"
