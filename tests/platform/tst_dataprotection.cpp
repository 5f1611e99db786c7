/*
 * Seals data with DataProtection and opens it again, then puts the key file and its folder into
 * bad states to see which are repaired and which refused. Sealing creates the folder and key on
 * first use and reuses them afterwards; opening only reads them. The key on disk is the state
 * shared by the calls, so it is removed before each test function and data row. Loose permissions
 * are tightened and the call goes on, while a wrong size, a link, a FIFO or a foreign owner makes
 * it return nothing.
 */
#include "platform/DataProtection.h"
#include "support/FifoGuard.h"
#include "support/TestEnv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Uses lstat, so a link reports its own mode and not that of its target. The mask drops the file
// type but keeps the setuid, setgid and sticky bits, so a comparison with 0700 also fails on
// those. A missing path gives -1, which equals no mode.
int modeOf(const QString& path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return st.st_mode & 07777;
}

// A link is removed as a file, because removeRecursively would go through it and empty the folder
// it points to.
void removeKeyDir()
{
    const QString dir = DataProtection::keyDirPath();
    if (QFileInfo(dir).isSymLink())
        QFile::remove(dir);
    else
        QDir(dir).removeRecursively();
}

} // namespace

class TestDataProtection : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        TestEnv::setClientIdentity();
        // A failure here ends the run before init() is called, so nothing is deleted when the key
        // path is not the expected one.
        QVERIFY(DataProtection::keyFilePath().contains("Velotrop/VelotropDesktop"));
    }
    void init() { removeKeyDir(); }

    void roundTrip_data()
    {
        QTest::addColumn<QByteArray>("plain");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("token") << QByteArray("eyJhbGciOiJIUzI1NiJ9.payload.sig");
        // The length is given because the data starts with a zero byte; without it the array would
        // be empty.
        QTest::newRow("binary with zero bytes") << QByteArray("\0\1\2\0\xff", 5);
        QTest::newRow("chinese json") << QStringLiteral("{\"nickname\":\"小明\"}").toUtf8();
        QTest::newRow("100 KiB") << QByteArray(100 * 1024, 'z');
    }
    void roundTrip()
    {
        QFETCH(QByteArray, plain);
        const auto sealed = DataProtection::protect(plain);
        QVERIFY(sealed);
        QVERIFY(DataProtection::isProtectedForm(*sealed));
        QVERIFY(sealed->startsWith(QByteArray("KDP\x01", 4)));
        // Sealing adds a fixed 33 bytes, the first 4 being the prefix: empty input gives 33 bytes,
        // the 32-byte token 65.
        QCOMPARE(sealed->size(), plain.size() + 4 + 28 + 1);
        // Every array contains the empty one, so the check would fail for the empty row.
        if (plain.size() > 4)
            QVERIFY(!sealed->contains(plain));
        const auto back = DataProtection::unprotect(*sealed);
        QVERIFY(back);
        QCOMPARE(*back, plain);
        QVERIFY(*DataProtection::protect(plain) != *sealed); // fresh nonce
    }

    void keyFileIsPrivateAndReused()
    {
        const QString keyFile = DataProtection::keyFilePath();
        QVERIFY(!QFile::exists(keyFile));
        const auto first = DataProtection::protect("one");
        QVERIFY(first);
        QCOMPARE(modeOf(DataProtection::keyDirPath()), 0700);
        QCOMPARE(modeOf(keyFile), 0600);
        QCOMPARE(QFileInfo(keyFile).size(), 32);
        // The bytes are compared before and after a second protect() to show that the key is
        // reused, not written anew.
        const QByteArray key = TestEnv::readFile(keyFile);
        QVERIFY(DataProtection::protect("two"));
        QCOMPARE(TestEnv::readFile(keyFile), key);
        QCOMPARE(*DataProtection::unprotect(*first), QByteArray("one"));
        // Only the key file is left in the folder (no temporary names).
        QCOMPARE(QDir(DataProtection::keyDirPath())
                     .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList{"user.key"});
    }

    void readingNeverCreatesAKey()
    {
        // The input has the right prefix and 44 bytes, more than the 33 of sealed empty data, so
        // its form gives no reason to stop before the key is looked for.
        QVERIFY(!DataProtection::unprotect(QByteArray("KDP\x01", 4) + QByteArray(40, 'x')));
        QVERIFY(!QFile::exists(DataProtection::keyFilePath()));
    }

    void refusedInputs()
    {
        const QByteArray sealed = *DataProtection::protect("secret-token");
        QVERIFY(!DataProtection::isProtectedForm("secret-token"));
        QVERIFY(!DataProtection::unprotect("secret-token"));
        QVERIFY(!DataProtection::unprotect({}));
        // First only the prefix is left, then just the last byte is missing.
        QVERIFY(!DataProtection::unprotect(sealed.left(4)));
        QVERIFY(!DataProtection::unprotect(sealed.left(sealed.size() - 1)));
        // One bit is flipped in one byte at a time, each time on a new copy. The 12-byte text
        // seals to 45 bytes, so positions 0 to 44 are covered, prefix included; the message names
        // the position that was accepted.
        for (int i = 0; i < sealed.size(); ++i) {
            QByteArray t = sealed;
            t[i] = char(t[i] ^ 0x04);
            QVERIFY2(!DataProtection::unprotect(t), qPrintable(QString::number(i)));
        }
    }

    void otherKeyDoesNotOpen()
    {
        const QByteArray sealed = *DataProtection::protect("secret");
        // With the folder gone, the next protect() has to make a new key, so a key is present when
        // the old data is refused.
        removeKeyDir();
        QVERIFY(DataProtection::protect("new key now"));
        QVERIFY(!DataProtection::unprotect(sealed));
    }

    void damagedKeyFileIsKeptAndRefused_data()
    {
        QTest::addColumn<QByteArray>("content");
        // A good key file has 32 bytes; the rows take none, one too few and one too many.
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("31 bytes") << QByteArray(31, 'k');
        QTest::newRow("33 bytes") << QByteArray(33, 'k');
    }
    void damagedKeyFileIsKeptAndRefused()
    {
        QFETCH(QByteArray, content);
        QVERIFY(DataProtection::protect("make the folder"));
        const QString keyFile = DataProtection::keyFilePath();
        QVERIFY(QFile::remove(keyFile));
        QVERIFY(TestEnv::writeFile(keyFile, content));
        // Owner-only access leaves the size as the only thing wrong with the file.
        QFile::setPermissions(keyFile, QFile::ReadOwner | QFile::WriteOwner);
        // The expectation has to be set before the call that logs, and the test fails if the
        // message never comes.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("key file is damaged"));
        QVERIFY(!DataProtection::protect("x"));
        // The damaged file must not be overwritten, since data sealed earlier may depend on it.
        QCOMPARE(TestEnv::readFile(keyFile), content);
    }

    void linksAreRefused()
    {
        const QString dir = DataProtection::keyDirPath();
        const QString elsewhere = TestEnv::scratchDir() + "/elsewhere";
        QVERIFY(QDir().mkpath(elsewhere));
        // init() removes the key folder but does not make its parent, which must exist for the
        // link to be created.
        QVERIFY(QDir().mkpath(QFileInfo(dir).absolutePath()));
        QVERIFY(QFile::link(elsewhere, dir));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("key folder is not a plain directory"));
        QVERIFY(!DataProtection::protect("x"));
        // Nothing may have been written through the link.
        QVERIFY(QDir(elsewhere).isEmpty());
        removeKeyDir();

        QVERIFY(DataProtection::protect("make the folder"));
        const QString keyFile = DataProtection::keyFilePath();
        const QString target = elsewhere + "/planted.key";
        // The target has the right size, so the link itself is what gets the key file refused.
        QVERIFY(TestEnv::writeFile(target, QByteArray(32, 'p')));
        QVERIFY(QFile::remove(keyFile));
        QVERIFY(QFile::link(target, keyFile));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("key file is not a plain file"));
        QVERIFY(!DataProtection::protect("x"));
    }

    void loosePermissionsAreTightened()
    {
        const QByteArray sealed = *DataProtection::protect("x");
        QVERIFY(::chmod(QFile::encodeName(DataProtection::keyDirPath()).constData(), 0755) == 0);
        QVERIFY(::chmod(QFile::encodeName(DataProtection::keyFilePath()).constData(), 0644) == 0);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("key folder was open to other users"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("key file was readable by other users"));
        // This one call repairs both modes and still opens the data, since the key itself is
        // unchanged.
        QCOMPARE(*DataProtection::unprotect(sealed), QByteArray("x"));
        QCOMPARE(modeOf(DataProtection::keyDirPath()), 0700);
        QCOMPARE(modeOf(DataProtection::keyFilePath()), 0600);
    }

    void foreignOwnerIsRefused()
    {
        if (::geteuid() != 0)
            QSKIP("changing a file's owner needs root");
        const QByteArray sealed = *DataProtection::protect("x");
        // The file changes owner first, while the folder is still ours, so that the file's own
        // check is reached. Once the folder is foreign too, the folder's message is the one
        // expected.
        QVERIFY(::chown(QFile::encodeName(DataProtection::keyFilePath()).constData(), 65534, 65534) == 0);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("key file belongs to another user"));
        QVERIFY(!DataProtection::unprotect(sealed));
        QVERIFY(::chown(QFile::encodeName(DataProtection::keyDirPath()).constData(), 65534, 65534) == 0);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("key folder belongs to another user"));
        QVERIFY(!DataProtection::protect("y"));
    }

    // A FIFO planted as the key file is refused at once and left where it is (a key file
    // is never replaced).
    void fifoKeyFileIsRefusedWithoutWaiting()
    {
        // The folder is made by hand because protect() would also create a key file, and the FIFO
        // needs that name free.
        QVERIFY(QDir().mkpath(DataProtection::keyDirPath()));
        QVERIFY(::chmod(QFile::encodeName(DataProtection::keyDirPath()).constData(), 0700) == 0);
        FifoGuard fifo(DataProtection::keyFilePath());
        QVERIFY(fifo.made());
        QVERIFY(!DataProtection::protect("secret"));
        QVERIFY(!fifo.rescued());
        struct stat st;
        // lstat looks at the entry without opening it, so the check cannot block on the FIFO.
        QVERIFY(::lstat(QFile::encodeName(DataProtection::keyFilePath()).constData(), &st) == 0);
        QVERIFY(S_ISFIFO(st.st_mode));
    }
};

QTEST_GUILESS_MAIN(TestDataProtection)
#include "tst_dataprotection.moc"
