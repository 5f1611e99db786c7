// The settings file at start: one that cannot be read as settings is kept aside before the
// first write replaces it; a damaged text file keeps what can be read of it.
#include "app/SettingsFile.h"
#include "app/WinFirewall.h"
#include "support/FifoGuard.h"
#include "support/TestEnv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSettings>
#include <QtTest>

#include <memory>

namespace {

// A file no settings writer makes: random bytes, NULs and all.
QByteArray garbage()
{
    // The fixed seed makes each call return the same bytes, so a test can write garbage() and
    // later compare the file set aside with a new call.
    QRandomGenerator gen(16);
    QByteArray out(4096, Qt::Uninitialized);
    for (char& c : out)
        c = char(gen.bounded(256));
    // Ensures at least one NUL whatever the generator produced.
    out[100] = '\0';
    return out;
}

} // namespace

// Each test puts something at the settings path, calls setAsideIfUnreadable() and checks its
// result, the new name or an empty string, against what is in the folder. The path is the real one
// QSettings uses, so init() has to clear it and its set-aside copies each time.
class TestSettingsFile : public QObject
{
    Q_OBJECT

    static QString path() { return SettingsFile::path(); }
    static QStringList asides()
    {
        const QFileInfo f(path());
        // A FIFO is listed only with QDir::System, a folder only with AllEntries.
        return f.dir().entryList({f.fileName() + ".unreadable-*"}, QDir::AllEntries | QDir::System);
    }

private Q_SLOTS:
    void initTestCase() { TestEnv::setClientIdentity(); }
    void init()
    {
        const QFileInfo f(path());
        QVERIFY(QDir().mkpath(f.absolutePath()));
        const QStringList names = asides() << f.fileName();
        for (const QString& name : names) {
            const QString p = f.dir().filePath(name);
            // An earlier test may have left a folder under any of these names, and QFile::remove()
            // does not delete folders.
            if (QFileInfo(p).isDir())
                QDir(p).removeRecursively();
            else
                QFile::remove(p);
        }
    }

    void pathIsTheOneQSettingsUses()
    {
        // A value has to be written first, since the file may not exist until there is something
        // to store.
        QSettings().setValue("probe", 1);
        QSettings().sync();
        QCOMPARE(path(), QSettings().fileName());
        QVERIFY(QFileInfo(path()).isFile());
    }

    void unreadableFileIsSetAsideBeforeTheFirstWrite_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("binary garbage") << "garbage";
        QTest::newRow("fifo") << "fifo";
        QTest::newRow("folder") << "folder";
    }
    void unreadableFileIsSetAsideBeforeTheFirstWrite()
    {
        QFETCH(QString, kind);
        // Declared here so that the guard outlives the branch and covers both the move and the
        // later writes.
        std::unique_ptr<FifoGuard> fifo;
        if (kind == "garbage")
            QVERIFY(TestEnv::writeFile(path(), garbage()));
        if (kind == "fifo") {
            fifo = std::make_unique<FifoGuard>(path());
            QVERIFY(fifo->made());
        }
        if (kind == "folder")
            QVERIFY(QDir().mkpath(path()));

        const QString aside = SettingsFile::setAsideIfUnreadable();
        QVERIFY(!aside.isEmpty());
        QCOMPARE(asides().size(), 1);
        if (kind == "garbage")
            QCOMPARE(TestEnv::readFile(aside), garbage());

        // What the start does next: the firewall keys are written into a fresh file.
        WinFirewall::ensureUdpInboundForApp();
        // Forces the write to disk, so that the next check sees a regular file at the path that
        // was freed.
        QSettings().sync();
        QVERIFY(QFileInfo(path()).isFile());
        QVERIFY(!QSettings().allKeys().isEmpty());
        if (kind == "garbage")
            QCOMPARE(TestEnv::readFile(aside), garbage());
        if (fifo)
            QVERIFY(!fifo->rescued());
        // Only once: the new file is ours.
        QCOMPARE(SettingsFile::setAsideIfUnreadable(), QString());
    }

    void damagedTextKeepsItsReadableKeys_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("truncated") << "truncated";
        QTest::newRow("partly broken") << "broken";
        QTest::newRow("latin-1 by hand") << "latin1";
    }
    void damagedTextKeepsItsReadableKeys()
    {
        QFETCH(QString, kind);
        {
            // The inner scope ends the QSettings object, which flushes its values before the bytes
            // are read back below.
            QSettings s;
            s.setValue("deviceId", "dev-1");
            s.setValue("deviceName", QString::fromUtf8("我的电脑"));
            s.setValue("user", "alice-with-a-long-name");
        }
        QByteArray bytes = TestEnv::readFile(path());
        QVERIFY(bytes.contains("deviceId=dev-1"));
        // Ten bytes are "long-name" and the newline, so the file ends in "user=alice-with-a-".
        if (kind == "truncated")
            bytes.chop(10); // in the middle of the last line
        // Puts a section header without its closing bracket and a line without "=" after deviceId,
        // which must still be readable.
        if (kind == "broken")
            bytes.replace("deviceName", "[half a section\nnot a key at all\ndeviceName");
        // The byte e9 followed by a newline is not valid UTF-8, as when a file was edited in
        // another encoding.
        if (kind == "latin1")
            bytes += "note=caf\xe9\n";
        QVERIFY(TestEnv::writeFile(path(), bytes));

        // Damaged text is not a reason to set the file aside: the result is empty, nothing new
        // appears in the folder, and the bytes stay exactly as they were.
        QCOMPARE(SettingsFile::setAsideIfUnreadable(), QString());
        QVERIFY(asides().isEmpty());
        QCOMPARE(TestEnv::readFile(path()), bytes);
        QCOMPARE(QSettings().value("deviceId").toString(), QString("dev-1"));
    }
};

QTEST_GUILESS_MAIN(TestSettingsFile)
#include "tst_settingsfile.moc"
