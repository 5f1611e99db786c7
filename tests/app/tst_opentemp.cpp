/*
 * Builds small trees of files and symbolic links in a scratch folder, has OpenTemp delete them,
 * and checks both what is gone and what remains. init() recreates the scratch folder with three
 * files that stand for data outside the tree, and the tests link to them. removeTree() is tried on
 * chosen paths first; clean() is then tried on the folder that OpenTemp itself names.
 */
#include "app/OpenTemp.h"
#include "support/TestEnv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

// Removing the private open folder: nothing outside it is ever touched, whatever links it
// holds or is.
class OpenTempTest : public QObject
{
    Q_OBJECT

private:
    QString root;

    QString path(const QString& rel) const { return root + QLatin1Char('/') + rel; }

    // The content does not matter here; the tests look only at whether the file still exists.
    void file(const QString& rel) { QVERIFY(TestEnv::writeFile(path(rel), "x")); }

private Q_SLOTS:
    void initTestCase() { TestEnv::setClientIdentity(); }

    void init()
    {
        root = TestEnv::scratchDir() + QStringLiteral("/opentemp");
        QDir(root).removeRecursively();
        QVERIFY(QDir().mkpath(root));
        file(QStringLiteral("outside/keep.txt"));
        file(QStringLiteral("outside/sub/keep2.txt"));
        file(QStringLiteral("outside-file.txt"));
    }

    // Covers hidden files, nested folders, and links to a folder, to a file and to nothing. A
    // deletion that followed dirlink would empty the outside folder.
    void nestedFoldersAndLinksGoButNotWhatTheyPointTo()
    {
        file(QStringLiteral("tree/a.txt"));
        file(QStringLiteral("tree/.hidden"));
        file(QStringLiteral("tree/deep/er/b.txt"));
        QVERIFY(QFile::link(path(QStringLiteral("outside")), path(QStringLiteral("tree/dirlink"))));
        QVERIFY(QFile::link(path(QStringLiteral("outside-file.txt")),
                            path(QStringLiteral("tree/deep/filelink"))));
        // QFileInfo::exists() follows links and so reports false for this one. If it were skipped
        // for that reason, the folder would not be empty and could not be removed, which the check
        // on "tree" would show.
        QVERIFY(QFile::link(path(QStringLiteral("nowhere")), path(QStringLiteral("tree/dangling"))));

        OpenTemp::removeTree(path(QStringLiteral("tree")));

        QVERIFY(!QFileInfo::exists(path(QStringLiteral("tree"))));
        QVERIFY(!QFileInfo(path(QStringLiteral("tree/dirlink"))).isSymLink());
        QVERIFY(QFileInfo::exists(path(QStringLiteral("outside/keep.txt"))));
        QVERIFY(QFileInfo::exists(path(QStringLiteral("outside/sub/keep2.txt"))));
        QVERIFY(QFileInfo::exists(path(QStringLiteral("outside-file.txt"))));
    }

    // A link is refused when it is itself the argument, unlike links found inside a tree, which
    // are deleted. A plain file is left in place too, and a missing path must simply return.
    void aLinkGivenAsTheTreeIsLeftAlone()
    {
        QVERIFY(QFile::link(path(QStringLiteral("outside")), path(QStringLiteral("link-as-root"))));
        OpenTemp::removeTree(path(QStringLiteral("link-as-root")));
        QVERIFY(QFileInfo(path(QStringLiteral("link-as-root"))).isSymLink());
        QVERIFY(QFileInfo::exists(path(QStringLiteral("outside/keep.txt"))));
        OpenTemp::removeTree(path(QStringLiteral("outside-file.txt"))); // not a folder
        QVERIFY(QFileInfo::exists(path(QStringLiteral("outside-file.txt"))));
        OpenTemp::removeTree(path(QStringLiteral("missing")));
    }

    void cleanRemovesThePrivateFolder()
    {
        const QString folder = OpenTemp::folderPath();
        QVERIFY(!folder.isEmpty());
        QVERIFY(folder.endsWith(QLatin1String("/VelotropOpen")));
        QVERIFY(folder.startsWith(qEnvironmentVariable("XDG_RUNTIME_DIR")));
        // Puts a file in a subfolder and a link to outside into the real folder, so clean() faces
        // the same mix as removeTree() above.
        QVERIFY(TestEnv::writeFile(folder + QStringLiteral("/x/video.mp4"), "v"));
        QVERIFY(QFile::link(path(QStringLiteral("outside")), folder + QStringLiteral("/link")));
        OpenTemp::clean();
        QVERIFY(!QFileInfo::exists(folder));
        QVERIFY(QFileInfo::exists(path(QStringLiteral("outside/keep.txt"))));
        OpenTemp::clean(); // nothing there: nothing happens
    }

    // Here the private folder's own name is a link to a folder with data in it, and clean() must
    // remove neither the link nor its target.
    void cleanLeavesAPlantedLinkAlone()
    {
        const QString folder = OpenTemp::folderPath();
        QVERIFY(QFile::link(path(QStringLiteral("outside")), folder));
        OpenTemp::clean();
        QVERIFY(QFileInfo(folder).isSymLink());
        QVERIFY(QFileInfo::exists(path(QStringLiteral("outside/keep.txt"))));
        // Removes the link and not its target. It would otherwise stay for later tests, as the
        // real folder lies outside root and init() does not clear it.
        QVERIFY(QFile::remove(folder));
    }
};

QTEST_GUILESS_MAIN(OpenTempTest)
#include "tst_opentemp.moc"
