// State files are read only when they are regular files: whatever else sits in their place
// is reported at once, never waited on.
#include "platform/RegularFile.h"
#include "support/FifoGuard.h"
#include "support/TestEnv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

#include <memory>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

using RegularFile::Status;

class TestRegularFile : public QObject
{
    Q_OBJECT

    QString dir;
    // Numbers the rows of kinds: the first works on state1.json, the second on state2.json, so a
    // link, FIFO or folder is planted on a name that no earlier row of the run has used.
    int n = 0;

private Q_SLOTS:
    void initTestCase()
    {
        TestEnv::setClientIdentity();
        dir = TestEnv::scratchDir() + "/regular";
        QVERIFY(QDir().mkpath(dir));
    }

    // Every way in: the whole file by path (local-prefs.json, config.json, the settings
    // file, the chat history), a descriptor by path, and a descriptor by name inside an open
    // folder without following links (the key file). A FIFO is never opened on any of them:
    // the writer the guard keeps waiting on it must still wait afterwards.
    void kinds_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("noFollowStatus");
        QTest::addColumn<QByteArray>("bytes");
        const int ok = int(Status::Ok);
        const int missing = int(Status::Missing);
        const int notRegular = int(Status::NotRegular);
        const int unreadable = int(Status::Unreadable); // any link, when links are not followed
        const QByteArray json("{\"a\": 1}\n");
        QTest::newRow("missing") << "missing" << missing << missing << QByteArray();
        QTest::newRow("regular") << "regular" << ok << ok << json;
        QTest::newRow("empty") << "empty" << ok << ok << QByteArray();
        QTest::newRow("link to regular") << "link to regular" << ok << unreadable << json;
        QTest::newRow("dangling link") << "dangling link" << missing << unreadable << QByteArray();
        QTest::newRow("fifo") << "fifo" << notRegular << notRegular << QByteArray();
        QTest::newRow("link to fifo") << "link to fifo" << notRegular << unreadable << QByteArray();
        QTest::newRow("folder") << "folder" << notRegular << notRegular << QByteArray();
        QTest::newRow("link to a device") << "link to a device" << notRegular << unreadable << QByteArray();
    }
    void kinds()
    {
        QFETCH(QString, kind);
        QFETCH(int, status);
        QFETCH(int, noFollowStatus);
        QFETCH(QByteArray, bytes);

        const QString name = QStringLiteral("state%1.json").arg(++n);
        const QString path = dir + "/" + name;
        const QString target = path + ".target";
        std::unique_ptr<FifoGuard> fifo;
        if (kind == "regular" || kind == "empty")
            QVERIFY(TestEnv::writeFile(path, bytes));
        if (kind == "link to regular") {
            QVERIFY(TestEnv::writeFile(target, bytes));
            QVERIFY(QFile::link(target, path));
        }
        if (kind == "dangling link")
            QVERIFY(QFile::link(target, path));
        if (kind == "fifo" || kind == "link to fifo") {
            fifo = std::make_unique<FifoGuard>(kind == "fifo" ? path : target);
            QVERIFY(fifo->made());
            if (kind == "link to fifo")
                QVERIFY(QFile::link(target, path));
        }
        if (kind == "folder")
            QVERIFY(QDir().mkpath(path));
        if (kind == "link to a device")
            QVERIFY(QFile::link("/dev/zero", path));

        QByteArray got = "left over";
        QCOMPARE(int(RegularFile::readAll(path, &got)), status);
        QCOMPARE(got, bytes);

        Status st = Status::Ok;
        const int fd = RegularFile::open(path, &st);
        QCOMPARE(int(st), status);
        QCOMPARE(fd >= 0, status == int(Status::Ok));
        if (fd >= 0) {
            // A blocking descriptor, so plain reads behave as usual.
            QCOMPARE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
            ::close(fd);
        }

        const int dirFd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        QVERIFY(dirFd >= 0);
        st = Status::Ok;
        const int inDir = RegularFile::openAt(dirFd, QFile::encodeName(name).constData(), O_NOFOLLOW, &st);
        ::close(dirFd);
        if (inDir >= 0)
            ::close(inDir);
        QCOMPARE(int(st), noFollowStatus);
        QCOMPARE(inDir >= 0, noFollowStatus == int(Status::Ok));

        if (fifo)
            QVERIFY(!fifo->rescued());
    }

    // A read that fails or comes out short is a failed read with its errno, never a
    // shorter file: a caller writing back what it read would cut the file.
    void failedReads_data()
    {
        QTest::addColumn<int>("fault"); // the errno injected, or 0 to cut the read short
        QTest::addColumn<int>("error");
        QTest::newRow("I/O error") << EIO << EIO;
        QTest::newRow("no descriptor left") << EMFILE << EMFILE;
        QTest::newRow("cut short") << 0 << EIO;
    }
    void failedReads()
    {
        QFETCH(int, fault);
        QFETCH(int, error);
        const QString path = dir + QStringLiteral("/failing%1.json").arg(++n);
        QVERIFY(TestEnv::writeFile(path, "{\"shares\": [1, 2, 3]}\n"));
        RegularFile::setReadFaultForTest([fault](const QString&, QByteArray& bytes) {
            if (fault == 0)
                bytes.chop(bytes.size() / 2);
            return fault;
        });
        QByteArray got = "left over";
        int err = 0;
        const Status st = RegularFile::readAll(path, &got, &err);
        RegularFile::setReadFaultForTest({});
        QCOMPARE(int(st), int(Status::Unreadable));
        QCOMPARE(err, error);
        QVERIFY(got.isEmpty());
        QCOMPARE(int(RegularFile::readAll(path, &got, &err)), int(Status::Ok));
        QCOMPARE(err, 0);
    }

    // With O_NOFOLLOW a link is refused, whatever it points at.
    void noFollow()
    {
        const QString target = dir + "/nofollow.target";
        const QString path = dir + "/nofollow";
        QVERIFY(TestEnv::writeFile(target, "x"));
        QVERIFY(QFile::link(target, path));
        Status st = Status::Ok;
        QCOMPARE(RegularFile::openAt(AT_FDCWD, QFile::encodeName(path).constData(), O_NOFOLLOW, &st), -1);
        // The target is a readable regular file, so the flag alone causes this result, and a
        // refused link is told apart from a missing file.
        QCOMPARE(int(st), int(Status::Unreadable));
        const int fd = RegularFile::openAt(AT_FDCWD, QFile::encodeName(target).constData(), O_NOFOLLOW, &st);
        QVERIFY(fd >= 0);
        ::close(fd);
    }

    // Moving aside never replaces an earlier copy, and a FIFO is renamed, not read.
    void moveAsideKeepsEveryCopy()
    {
        const QString path = dir + "/aside.json";
        QStringList asides;
        // Both rounds use the same path: the first move frees the name, and the second must choose
        // another name for its copy.
        for (const QByteArray& bytes : {QByteArray("first"), QByteArray("second")}) {
            QVERIFY(TestEnv::writeFile(path, bytes));
            const QString aside = RegularFile::moveAside(path);
            QVERIFY(aside.startsWith(path + ".unreadable-"));
            QCOMPARE(TestEnv::readFile(aside), bytes);
            asides << aside;
        }
        QVERIFY(asides[0] != asides[1]);
        // Read again after the second move, since the check inside the loop ran before anything
        // could have overwritten this copy.
        QCOMPARE(TestEnv::readFile(asides[0]), QByteArray("first"));
        {
            // mkfifo fails on an existing name, so this also relies on the second move having left
            // the path free.
            FifoGuard fifo(path);
            QVERIFY(fifo.made());
            const QString aside = RegularFile::moveAside(path);
            QVERIFY(!aside.isEmpty());
            QVERIFY(!QFileInfo::exists(path));
            QVERIFY(!fifo.rescued());
            // FifoGuard does not unlink what it made, so the FIFO is removed here under its new
            // name.
            QFile::remove(aside);
        }
        QCOMPARE(RegularFile::moveAside(dir + "/nothing-here"), QString());
    }
};

QTEST_GUILESS_MAIN(TestRegularFile)
#include "tst_regularfile.moc"
