/*
 * Exercises LocalPrefs against a real file on disk: what load() makes of missing, broken or odd
 * content, and what save() writes, keeps or moves aside. The tests share the one path that
 * LocalPrefs::filePath() names, so init() empties its folder before each test and each data row.
 * Reading rules are checked by writing raw bytes and loading them; saving is checked by loading
 * again or by reading the file itself. Two tests change the folder or put something other than a
 * file at the path, and they restore or remove that themselves.
 */
#include "app/LocalPrefs.h"
#include "support/FilePermissionsBind.h"
#include "support/FifoGuard.h"
#include "support/TestEnv.h"
#include <memory>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <unistd.h>

class TestLocalPrefs : public QObject
{
    Q_OBJECT

    QString path() const { return LocalPrefs::filePath(); }
    // A failing QVERIFY leaves just this helper: the failure is recorded, but the calling test
    // runs on.
    void writePrefs(const QByteArray& bytes) { QVERIFY(TestEnv::writeFile(path(), bytes)); }
    // A missing or unparsable file gives an empty object here, so look for expected keys rather
    // than for the absence of errors.
    QJsonObject savedObject() const { return QJsonDocument::fromJson(TestEnv::readFile(path())).object(); }

private Q_SLOTS:
    void initTestCase() { TestEnv::setClientIdentity(); }
    // Qt Test calls this before each data row too, so no row sees a file saved or moved aside by
    // the one before. The filter lists regular files; a folder or FIFO would stay.
    void init()
    {
        QFile::remove(path());
        const QDir dir = QFileInfo(path()).dir();
        for (const QString& f : dir.entryList(QDir::Files))
            QFile::remove(dir.filePath(f));
    }

    void noFileGivesDefaultsAndCreatesNothing()
    {
        const LocalPrefs p = LocalPrefs::load();
        QCOMPARE(p.downloadDir, QString("downloads"));
        QCOMPARE(p.friendVisible, true);
        QCOMPARE(p.uiTheme, QString("dark"));
        QVERIFY(p.shares.isEmpty());
        // Loading must not write: the defaults reach the disk only through save(), though the
        // folder is expected to exist by now.
        QVERIFY(!QFile::exists(path()));
        QVERIFY(QFileInfo(path()).dir().exists());
        QVERIFY(path().contains("Velotrop/VelotropDesktop"));
    }

    void themeRule_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QString>("expected");
        QTest::newRow("light") << QByteArray("\"light\"") << QString("light");
        // "light" is matched without regard to case, but the spelling found in the file is kept.
        // Anything else becomes "dark".
        QTest::newRow("LIGHT kept in capitals") << QByteArray("\"LIGHT\"") << QString("LIGHT");
        QTest::newRow("dark") << QByteArray("\"dark\"") << QString("dark");
        QTest::newRow("other word") << QByteArray("\"blue\"") << QString("dark");
        QTest::newRow("empty") << QByteArray("\"\"") << QString("dark");
        QTest::newRow("number") << QByteArray("3") << QString("dark");
    }
    void themeRule()
    {
        QFETCH(QByteArray, value);
        QFETCH(QString, expected);
        writePrefs("{\"uiTheme\":" + value + "}");
        QCOMPARE(LocalPrefs::load().uiTheme, expected);
    }

    // Each member is judged alone, so one bad value does not discard the rest. The empty
    // downloadDir is still a string and stays empty, whereas "no" is not a boolean and falls back
    // to true.
    void membersOfWrongTypeFallBackOneByOne()
    {
        writePrefs(R"({"downloadDir":"","friendVisible":"no","uiTheme":"light","shares":{}})");
        const LocalPrefs p = LocalPrefs::load();
        QCOMPARE(p.downloadDir, QString(""));
        QCOMPARE(p.friendVisible, true);
        QCOMPARE(p.uiTheme, QString("light"));
        QVERIFY(p.shares.isEmpty());
    }

    void notJsonOrNotObjectGivesDefaults_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("garbage") << QByteArray("{{{ not json");
        QTest::newRow("array") << QByteArray("[1,2,3]");
        QTest::newRow("empty") << QByteArray("");
    }
    void notJsonOrNotObjectGivesDefaults()
    {
        QFETCH(QByteArray, bytes);
        writePrefs(bytes);
        const LocalPrefs p = LocalPrefs::load();
        QCOMPARE(p.downloadDir, QString("downloads"));
        QCOMPARE(p.uiTheme, QString("dark"));
    }

    void idListRule()
    {
        // Of the listed values, 3, "7", true (as 1), the second 3 and 9007199254740993 survive in
        // that order. Zero, negatives, false, fractions, 1e300, other text, null, arrays and
        // objects are dropped. Duplicates are kept, and the last id would come out as ...992 if it
        // passed through a double.
        writePrefs(R"({"shares":[{"path":"/a","allowFriends":[3,"7",-2,0,"abc",true,3,false,null,[1],{},
                       1e300,2.5,9007199254740993],
                       "denyTags":5}]})");
        const LocalPrefs p = LocalPrefs::load();
        QCOMPARE(p.shares.size(), 1);
        QCOMPARE(p.shares[0].allowFriends, (QList<qint64>{3, 7, 1, 3, 9007199254740993LL}));
        QVERIFY(p.shares[0].denyTags.isEmpty());
    }

    void sharesWithoutPathAreDroppedAndDefaultsFilledIn()
    {
        // Of five entries two have a usable path. "/only" lacks type and visibility and gets the
        // defaults; "/t" has both as strings, so the empty type and the unknown visibility are
        // kept as they are.
        writePrefs(R"({"shares":[{"type":"FILE"},{"path":""},{"path":"/only"},5,
                       {"path":"/t","type":"","visibility":"WHATEVER"}]})");
        LocalPrefs p = LocalPrefs::load();
        QCOMPARE(p.shares.size(), 2);
        QCOMPARE(p.shares[0].path, QString("/only"));
        QCOMPARE(p.shares[0].type, QString("DIR"));
        QCOMPARE(p.shares[0].visibility, QString("FRIEND_ALLOW"));
        QCOMPARE(p.shares[1].type, QString(""));
        QCOMPARE(p.shares[1].visibility, QString("WHATEVER"));

        // Saving writes the full set of keys, including the lists that the loaded entry never had.
        QVERIFY(p.save());
        const QJsonArray shares = savedObject().value("shares").toArray();
        QCOMPARE(shares.size(), 2);
        const QJsonObject first = shares[0].toObject();
        for (const char* key :
             {"path", "type", "visibility", "allowFriends", "denyFriends", "allowTags", "denyTags"})
            QVERIFY2(first.contains(key), key);
        QVERIFY(first.value("allowFriends").isArray());
    }

    void roundTripKeepsEveryMember()
    {
        LocalPrefs p;
        p.downloadDir = "/home/u/下载";
        p.friendVisible = false;
        p.uiTheme = "light";
        ShareItemConfig s;
        s.path = "/srv/共享";
        s.type = "FILE";
        s.visibility = "SELF_ONLY";
        s.allowFriends = {1, 2};
        // This id is 2^53 + 1, which a double cannot hold, so writing or reading it as one would
        // change it. The repeated 5 below likewise shows that saving does not remove duplicates.
        s.denyFriends = {9007199254740993LL};
        s.allowTags = {4};
        s.denyTags = {5, 5};
        p.shares = {s};
        QVERIFY(p.save());
        const LocalPrefs q = LocalPrefs::load();
        QCOMPARE(q.downloadDir, p.downloadDir);
        QCOMPARE(q.friendVisible, false);
        QCOMPARE(q.uiTheme, QString("light"));
        QCOMPARE(q.shares.size(), 1);
        QCOMPARE(q.shares[0].path, s.path);
        QCOMPARE(q.shares[0].type, s.type);
        QCOMPARE(q.shares[0].visibility, s.visibility);
        QCOMPARE(q.shares[0].allowFriends, s.allowFriends);
        QCOMPARE(q.shares[0].denyFriends, s.denyFriends);
        QCOMPARE(q.shares[0].allowTags, s.allowTags);
        QCOMPARE(q.shares[0].denyTags, s.denyTags);
    }

    // Loading broken content gives defaults, and saving those must not destroy what the user had:
    // the old bytes have to turn up unchanged under another name beside the new file.
    void unreadableFileIsMovedAsideNotLost()
    {
        const QByteArray junk("{\"shares\": [ half written");
        writePrefs(junk);
        LocalPrefs p = LocalPrefs::load();
        p.uiTheme = "light";
        QVERIFY(p.save());
        QCOMPARE(LocalPrefs::load().uiTheme, QString("light"));
        const QDir dir = QFileInfo(path()).dir();
        const QStringList aside = dir.entryList({"local-prefs.json.unreadable-*"}, QDir::Files);
        QCOMPARE(aside.size(), 1);
        QCOMPARE(TestEnv::readFile(dir.filePath(aside[0])), junk);
    }

    void saveIntoReadOnlyFolderFailsAndKeepsOldFile()
    {
        LocalPrefs p;
        QVERIFY(p.save());
        const QByteArray before = TestEnv::readFile(path());
        const QString dir = QFileInfo(path()).absolutePath();
        // Without write permission on the folder no file can be created or renamed in it, even
        // though the existing file itself stays writable.
        QFile::setPermissions(dir, QFile::ReadOwner | QFile::ExeOwner);
        bool binds = false;
        // Starts as true so that the check below passes only if save() really ran and reported
        // failure.
        bool ok = true;
        {
            const FilePermissionsBind asOwner; // root too is held to the folder's bits
            QFile probe(dir + "/probe");
            // Tries whether the permission bits have any effect here. If the probe can be created,
            // the save would prove nothing, so it is left out and the test is skipped.
            binds = !probe.open(QIODevice::WriteOnly);
            if (binds) {
                p.uiTheme = "light";
                ok = p.save();
            } else {
                probe.remove();
            }
        }
        // Must come before the checks: QSKIP and a failing QVERIFY return at once and would leave
        // the folder locked for the tests that follow.
        QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        if (!binds)
            QSKIP("folder permissions do not stop writing here");
        QVERIFY(!ok);
        QCOMPARE(TestEnv::readFile(path()), before);
    }

    // A FIFO or folder in place of the file: the start must not wait on it. Defaults are
    // used, and the next save moves the thing aside instead of failing or replacing it.
    void notARegularFile_data()
    {
        QTest::addColumn<bool>("fifo");
        QTest::newRow("fifo") << true;
        QTest::newRow("folder") << false;
    }
    void notARegularFile()
    {
        QFETCH(bool, fifo);
        // Declared outside the branch so that the guard lives through load and save; it stays null
        // in the folder case.
        std::unique_ptr<FifoGuard> guard;
        if (fifo) {
            guard = std::make_unique<FifoGuard>(path());
            QVERIFY(guard->made());
        } else {
            // Creates a folder that bears the preference file's own name.
            QVERIFY(QDir().mkpath(path()));
        }
        LocalPrefs p = LocalPrefs::load();
        QCOMPARE(p.uiTheme, QString("dark"));
        QVERIFY(p.shares.isEmpty());
        p.uiTheme = "light";
        QVERIFY(p.save());
        QCOMPARE(LocalPrefs::load().uiTheme, QString("light"));
        const QDir dir = QFileInfo(path()).dir();
        // QDir lists a FIFO only when System is given, and AllEntries brings in folders; with
        // Files alone, as in the earlier test, neither would be found.
        const QStringList aside =
            dir.entryList({"local-prefs.json.unreadable-*"}, QDir::AllEntries | QDir::System);
        QCOMPARE(aside.size(), 1);
        const QFileInfo kept(dir.filePath(aside[0]));
        // The thing moved aside must be the original itself, still a folder or still not one,
        // rather than a copy or a fresh file.
        QCOMPARE(kept.isDir(), !fifo);
        if (guard)
            QVERIFY(!guard->rescued());
        // init() does not clear FIFOs or folders, so one left behind by the first row would make
        // the second row count two entries.
        if (fifo)
            QFile::remove(kept.filePath());
        else
            QDir(kept.filePath()).removeRecursively();
    }
};

// Runs the tests with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestLocalPrefs)
#include "tst_localprefs.moc"
