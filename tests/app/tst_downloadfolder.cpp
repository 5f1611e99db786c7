/*
 * Checks how resolveDownloadDir turns a stored folder setting into an absolute, cleaned path.
 * Relative values are placed under the system's download location, empty or blank ones fall back
 * to "downloads" there, and absolute ones stay where they are. A last test changes the process's
 * working folder to show that it has no influence.
 */
#include "app/DownloadFolder.h"

#include <QDir>
#include <QStandardPaths>
#include <QtTest>

class TestDownloadFolder : public QObject
{
    Q_OBJECT

    static QString base() { return QStandardPaths::writableLocation(QStandardPaths::DownloadLocation); }

private Q_SLOTS:
    void initTestCase()
    {
        // The rule only means something when the working folder is not the download location.
        QVERIFY(!base().isEmpty());
        QVERIFY(QDir::current().absolutePath() != QDir(base()).absolutePath());
    }

    void resolves_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("expected"); // relative to the download location unless absolute
        QTest::newRow("default") << QString("downloads") << QString("downloads");
        QTest::newRow("empty") << QString() << QString("downloads");
        QTest::newRow("blank") << QString("   ") << QString("downloads");
        QTest::newRow("padded") << QString(" in ") << QString("in");
        QTest::newRow("relative nested") << QString("a/b") << QString("a/b");
        // Cleaning drops the "." and lets ".." cancel "a", which leaves "c" under the download
        // location.
        QTest::newRow("relative with dots") << QString("./a/../c") << QString("c");
        QTest::newRow("chinese") << QString("我的下载") << QString("我的下载");
        QTest::newRow("absolute") << QString("/srv/data/in") << QString("/srv/data/in");
        QTest::newRow("absolute unclean") << QString("/srv//data/./in/") << QString("/srv/data/in");
    }
    void resolves()
    {
        QFETCH(QString, stored);
        QFETCH(QString, expected);
        // Builds the expected path independently of the function: "in" becomes the download
        // location plus "/in", while "/srv/data/in" is used unchanged.
        const QString want = QDir::isAbsolutePath(expected) ? expected : QDir(base()).filePath(expected);
        QCOMPARE(resolveDownloadDir(stored), QDir::cleanPath(want));
        QVERIFY(QDir::isAbsolutePath(resolveDownloadDir(stored)));
    }

    void workingFolderDoesNotMatter()
    {
        const QString before = resolveDownloadDir(QStringLiteral("x"));
        const QString old = QDir::currentPath();
        QVERIFY(QDir::setCurrent(QDir::rootPath()));
        const QString after = resolveDownloadDir(QStringLiteral("x"));
        // Restored before the comparison, because a failing QCOMPARE returns at once and would
        // leave the process in the root folder.
        QVERIFY(QDir::setCurrent(old));
        QCOMPARE(after, before);
    }
};

QTEST_GUILESS_MAIN(TestDownloadFolder)
#include "tst_downloadfolder.moc"
