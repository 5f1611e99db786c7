/*
 * Checks which base folder PrivateTemp picks and in what state it hands out named folders below
 * it. The base is the folder in XDG_RUNTIME_DIR if that is an absolute path to a real, private
 * directory, otherwise the cache folder; the voice folder goes to the cache in either case. A
 * folder of ours with loose permissions is tightened, while a link, a plain file, a foreign owner
 * or an unusable name yields an empty string. The tests share the variable and the folders on
 * disk: the variable is restored after each case, the folders stay.
 */
#include "platform/PrivateTemp.h"
#include "support/TestEnv.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Does not follow links, and gives -1 for a missing path, which equals no mode.
int modeOf(const QString& path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return st.st_mode & 07777;
}

} // namespace

class TestPrivateTemp : public QObject
{
    Q_OBJECT

    QByteArray runtime_;
    QString cache() const { return QStandardPaths::writableLocation(QStandardPaths::CacheLocation); }

private Q_SLOTS:
    void initTestCase()
    {
        TestEnv::setClientIdentity();
        // Kept because the fallback rows change or unset the variable; cleanup() puts it back
        // after each row, also after a failed one.
        runtime_ = qgetenv("XDG_RUNTIME_DIR");
        QVERIFY2(!runtime_.isEmpty(), "isolate.sh sets a private runtime folder");
    }
    void cleanup() { qputenv("XDG_RUNTIME_DIR", runtime_); }

    void usesThePrivateRuntimeFolder()
    {
        QCOMPARE(PrivateTemp::baseDir(), QDir::cleanPath(QString::fromLocal8Bit(runtime_)));
        const QString f = PrivateTemp::folder("VelotropUpdate");
        QCOMPARE(f, PrivateTemp::baseDir() + "/VelotropUpdate");
        QCOMPARE(modeOf(f), 0700);
        // The second call finds the folder already there and must accept it.
        QCOMPARE(PrivateTemp::folder("VelotropUpdate"), f); // idempotent
        QVERIFY(PrivateTemp::isPrivateDir(f));
    }

    void fallsBackToTheCacheFolder_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("unset") << "unset";
        QTest::newRow("relative") << "relative";
        QTest::newRow("open to others") << "0755";
        QTest::newRow("a link to a private folder") << "link";
        QTest::newRow("missing") << "missing";
    }
    void fallsBackToTheCacheFolder()
    {
        QFETCH(QString, kind);
        const QString scratch = TestEnv::scratchDir();
        // Each row gets its own folder, made with mode 0700 first, so that a row differs from a
        // usable runtime folder in one point only.
        const QString dir = scratch + "/rt-" + kind;
        QDir().mkpath(dir);
        ::chmod(QFile::encodeName(dir).constData(), 0700);
        if (kind == "unset") {
            qunsetenv("XDG_RUNTIME_DIR");
        } else if (kind == "relative") {
            qputenv("XDG_RUNTIME_DIR", "rt");
        } else if (kind == "0755") {
            ::chmod(QFile::encodeName(dir).constData(), 0755);
            qputenv("XDG_RUNTIME_DIR", QFile::encodeName(dir));
        } else if (kind == "link") {
            // The target is private, so being a link is the only reason to refuse it.
            QVERIFY(QFile::link(dir, dir + "-link"));
            qputenv("XDG_RUNTIME_DIR", QFile::encodeName(dir + "-link"));
        } else {
            qputenv("XDG_RUNTIME_DIR", QFile::encodeName(scratch + "/no-such-dir"));
        }
        QCOMPARE(PrivateTemp::baseDir(), cache());
        // The cache folder has to be as private as the runtime folder it replaces.
        QCOMPARE(modeOf(cache()), 0700);
        const QString f = PrivateTemp::folder("VelotropOpen");
        QCOMPARE(f, cache() + "/VelotropOpen");
        QCOMPARE(modeOf(f), 0700);
    }

    void unsafeNamesAreRefused()
    {
        // The link must lie where folder() will look, and for this name that is not baseDir(), so
        // baseFor() is asked.
        const QString base = PrivateTemp::baseFor("VelotropVoice");
        const QString target = TestEnv::scratchDir() + "/target";
        QDir().mkpath(target);
        QVERIFY(QFile::link(target, base + "/VelotropVoice"));
        QCOMPARE(PrivateTemp::folder("VelotropVoice"), QString());
        // The refusal must come before anything is created through the link.
        QVERIFY(QDir(target).isEmpty());
        QVERIFY(TestEnv::writeFile(PrivateTemp::baseDir() + "/AFile", "x"));
        QCOMPARE(PrivateTemp::folder("AFile"), QString());
        // Appended to the base, these names would give the base itself, a folder two levels down
        // or the parent, never a direct child.
        for (const QString& bad : {QString(), QString("a/b"), QString(".."), QString(".")})
            QCOMPARE(PrivateTemp::folder(bad), QString());
    }

    void ourLooseFolderIsTightened()
    {
        const QString f = PrivateTemp::baseDir() + "/Loose";
        QVERIFY(QDir().mkpath(f));
        ::chmod(QFile::encodeName(f).constData(), 0777);
        // The folder belongs to us, so 0777 is corrected to 0700 and the path returned instead of
        // an empty string.
        QCOMPARE(PrivateTemp::folder("Loose"), f);
        QCOMPARE(modeOf(f), 0700);
    }

    void foreignFolderIsRefused()
    {
        if (::geteuid() != 0)
            QSKIP("changing a folder's owner needs root");
        const QString f = PrivateTemp::baseDir() + "/Foreign";
        // Mode 0700 leaves the owner as the only thing wrong.
        QVERIFY(QDir().mkpath(f));
        ::chmod(QFile::encodeName(f).constData(), 0700);
        QVERIFY(::chown(QFile::encodeName(f).constData(), 65534, 65534) == 0);
        QCOMPARE(PrivateTemp::folder("Foreign"), QString());
        QVERIFY(!PrivateTemp::isPrivateDir(f));
    }

    void voiceFolderOutlivesTheRuntimeFolder()
    {
        // The runtime folder is usable, yet the voice copies go to the persistent cache.
        QFile::remove(cache() + "/VelotropVoice"); // the planted link of an earlier case
        // Shows that the runtime folder is in use, so the cache path below comes from the name and
        // not from the fallback.
        QCOMPARE(PrivateTemp::baseDir(), QDir::cleanPath(QString::fromLocal8Bit(runtime_)));
        const QString f = PrivateTemp::folder("VelotropVoice");
        QCOMPARE(f, cache() + "/VelotropVoice");
        QCOMPARE(modeOf(f), 0700);
        QCOMPARE(modeOf(cache()), 0700);
        // Another name still goes to the runtime folder in the same state.
        QCOMPARE(PrivateTemp::folder("VelotropOpen"), PrivateTemp::baseDir() + "/VelotropOpen");
    }
};

QTEST_GUILESS_MAIN(TestPrivateTemp)
#include "tst_privatetemp.moc"
