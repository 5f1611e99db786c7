/*
 * Runs a LocalShareStore against real files, folders, links and a FIFO, checking what it lists and
 * which requests it resolves to a path on disk. A request names a root by its id, such as share0,
 * followed by a path below it. Most tests send the same request through list(), which reports a
 * refusal as an error text with no entries, and resolveFile(), which reports it as an empty
 * string, so that the two cannot drift apart. init() builds a new folder tree before each test and
 * each data row, so tests may add links or delete the share freely.
 */
#include "support/TestEnv.h"
#include "transfer/LocalShareStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

// Layout under a fresh scratch folder for each test:
//   share/          the shared folder (share0)
//     B.txt a.txt .hidden sub/inner.txt
//   share2/x        a sibling whose name begins with the share's name
//   outside/secret.txt
class TestLocalShareStore : public QObject
{
    Q_OBJECT

    QString base;
    // The folder most tests share. As the single root in store() it has the id share0.
    QString share;

    // Sets the path alone and leaves the other settings at their defaults.
    static ShareItemConfig item(const QString& path)
    {
        ShareItemConfig c;
        c.path = path;
        return c;
    }
    // Builds a new store on each call, so nothing can carry over between two calls within a test.
    LocalShareStore store() const { return LocalShareStore({item(share)}); }

    // Keeps the order of the listing, so comparing with a fixed list checks the sorting as well as
    // the contents.
    static QStringList names(const QJsonObject& listing)
    {
        QStringList out;
        for (const QJsonValue& v : listing.value("entries").toArray())
            out << v.toObject().value("name").toString();
        return out;
    }
    // Returns an empty object when the name is absent. A check that a key is missing would pass on
    // that, so the tests compare the type or another value of the entry first.
    static QJsonObject entryNamed(const QJsonObject& listing, const QString& name)
    {
        for (const QJsonValue& v : listing.value("entries").toArray()) {
            if (v.toObject().value("name").toString() == name)
                return v.toObject();
        }
        return {};
    }
    // A relative target is stored as given and read from the folder that holds the link, and it
    // need not exist. A failed QVERIFY here returns from this helper alone: the test is marked as
    // failed, but its remaining lines still run.
    static void link(const QString& target, const QString& at) { QVERIFY(QFile::link(target, at)); }

private Q_SLOTS:
    void initTestCase() { TestEnv::setClientIdentity(); }

    void init()
    {
        // The counter outlives the test object's calls, so every test and data row gets its own
        // folder: store1, store2 and so on.
        static int n = 0;
        base = QDir(TestEnv::scratchDir()).filePath(QStringLiteral("store%1").arg(++n));
        share = base + "/share";
        // Clears what an earlier run may have left under the same number.
        QDir(base).removeRecursively();
        // The contents matter for their length: later checks expect a size of 2 for B.txt and 6
        // for secret.txt.
        QVERIFY(TestEnv::writeFile(share + "/B.txt", "bb"));
        QVERIFY(TestEnv::writeFile(share + "/a.txt", "a"));
        QVERIFY(TestEnv::writeFile(share + "/.hidden", "h"));
        QVERIFY(TestEnv::writeFile(share + "/sub/inner.txt", "inner"));
        QVERIFY(TestEnv::writeFile(base + "/share2/x", "sibling"));
        QVERIFY(TestEnv::writeFile(base + "/outside/secret.txt", "secret"));
    }

    // Blank paths are skipped before numbering and use up no id, so the third of the five items
    // becomes share0. None of these folders has to exist.
    void rootsNumberNonBlankPaths()
    {
        const QString cwd = QDir::currentPath();
        LocalShareStore s({item(""), item("   "), item(base + "/b"), item("rel/c"), item("/")});
        const QList<LocalShareStore::Root>& r = s.rootList();
        QCOMPARE(r.size(), 3);
        QCOMPARE(r[0].id, QString("share0"));
        QCOMPARE(r[0].absPath, base + "/b");
        QCOMPARE(r[0].name, QString("b"));
        QCOMPARE(r[1].id, QString("share1"));
        // A relative path is taken from the current working directory and stored as an absolute
        // one.
        QCOMPARE(r[1].absPath, cwd + "/rel/c");
        QCOMPARE(r[2].id, QString("share2"));
        QCOMPARE(r[2].name, QString("share2")); // the file-system root has no name of its own

        // reload() replaces the whole list and starts numbering at share0 again, so an id may mean
        // another folder afterwards.
        s.reload({item(base + "/c")});
        QCOMPARE(s.rootList().size(), 1);
        QCOMPARE(s.rootList()[0].id, QString("share0"));
        QVERIFY(LocalShareStore().rootList().isEmpty());
    }

    // All four forms come down to an empty path once separators and blanks at the ends are
    // removed, and an empty path asks for the list of roots.
    void emptyRequestListsRoots_data()
    {
        QTest::addColumn<QString>("request");
        QTest::newRow("empty") << "";
        QTest::newRow("slash") << "/";
        QTest::newRow("backslash") << "\\";
        QTest::newRow("blank") << "   ";
    }
    void emptyRequestListsRoots()
    {
        QFETCH(QString, request);
        // One root of each sort, in a fixed order: a folder, a single file, and a path that does
        // not exist.
        LocalShareStore s({item(share), item(base + "/outside/secret.txt"), item(base + "/missing")});
        const QJsonObject l = s.list(request);
        QCOMPARE(l.value("path").toString(), QString());
        QVERIFY(!l.contains("error"));
        const QJsonArray e = l.value("entries").toArray();
        QCOMPARE(e.size(), 3);

        const QJsonObject dir = e[0].toObject();
        QCOMPARE(dir.value("name").toString(), QString("share"));
        QCOMPARE(dir.value("type").toString(), QString("DIR"));
        QCOMPARE(dir.value("relPath").toString(), QString("share0"));
        QCOMPARE(dir.value("shareId").toString(), QString("share0"));
        QVERIFY(dir.contains("mtime"));
        // A size is given for files and left out for folders, so its absence means "not
        // applicable" and not zero.
        QVERIFY(!dir.contains("size"));

        const QJsonObject file = e[1].toObject();
        QCOMPARE(file.value("type").toString(), QString("FILE"));
        QCOMPARE(file.value("relPath").toString(), QString("share1"));
        QCOMPARE(file.value("size").toInteger(), 6);
        QVERIFY(file.contains("mtime"));

        // A missing root keeps its place in the list. It appears as a folder without mtime or
        // size, which is how a reader can tell it from one that exists.
        const QJsonObject missing = e[2].toObject();
        QCOMPARE(missing.value("type").toString(), QString("DIR"));
        QVERIFY(!missing.contains("mtime"));
        QVERIFY(!missing.contains("size"));
    }

    void listsFolderSortedWithoutHidden()
    {
        const QJsonObject l = store().list("share0");
        QCOMPARE(l.value("path").toString(), QString("share0"));
        QVERIFY(!l.contains("error"));
        // Plain code-unit order: upper case first, folders and files mixed.
        QCOMPARE(names(l), QStringList({"B.txt", "a.txt", "sub"}));
        const QJsonObject b = entryNamed(l, "B.txt");
        QCOMPARE(b.value("type").toString(), QString("FILE"));
        QCOMPARE(b.value("relPath").toString(), QString("share0/B.txt"));
        QCOMPARE(b.value("shareId").toString(), QString("share0"));
        QCOMPARE(b.value("size").toInteger(), 2);
        // mtime is in milliseconds since the epoch, not seconds.
        QCOMPARE(b.value("mtime").toInteger(),
                 QFileInfo(share + "/B.txt").lastModified().toMSecsSinceEpoch());
        const QJsonObject sub = entryNamed(l, "sub");
        QCOMPARE(sub.value("type").toString(), QString("DIR"));
        QVERIFY(!sub.contains("size"));
        QVERIFY(sub.contains("mtime"));

        // A hidden item is left out of listings but is still inside the share.
        QCOMPARE(store().resolveFile("share0/.hidden"), share + "/.hidden");
    }

    // Backslashes count as slashes, and separators or blanks around the whole path are dropped.
    // Doubled slashes are forgiven at the ends but not in the middle, as the refusals show.
    void separatorFormsListAlike_data()
    {
        QTest::addColumn<QString>("request");
        QTest::newRow("backslashes") << "\\share0\\sub\\";
        QTest::newRow("stray slashes") << "//share0/sub//";
        QTest::newRow("blank around") << "  share0/sub  ";
    }
    void separatorFormsListAlike()
    {
        QFETCH(QString, request);
        const QJsonObject l = store().list(request);
        // The reply carries the cleaned form of the path, not the text that was sent.
        QCOMPARE(l.value("path").toString(), QString("share0/sub"));
        QCOMPARE(names(l), QStringList({"inner.txt"}));
        QCOMPARE(entryNamed(l, "inner.txt").value("relPath").toString(), QString("share0/sub/inner.txt"));
        QCOMPARE(store().resolveFile(QString(request).replace("sub", "sub\\inner.txt")),
                 share + "/sub/inner.txt");
    }

    // The wording of each error is part of the check. "unsafe path" is about the form of the
    // request, "path escapes share root" about where it leads, and "not found" covers unknown
    // roots and missing items.
    void refusals_data()
    {
        QTest::addColumn<QString>("request");
        QTest::addColumn<QString>("error");
        QTest::newRow("dot-dot") << "share0/../outside/secret.txt"
                                 << "unsafe path";
        QTest::newRow("dot") << "share0/./a.txt"
                             << "unsafe path";
        // This would lead back to share0 itself and stay inside, but a ".." segment is refused
        // wherever it leads.
        QTest::newRow("trailing dot-dot") << "share0/sub/.."
                                          << "unsafe path";
        QTest::newRow("leading dot-dot") << "../share0"
                                         << "unsafe path";
        QTest::newRow("backslash dot-dot") << "share0\\..\\outside\\secret.txt"
                                           << "unsafe path";
        // The NUL is appended as a QChar, because a literal with an embedded zero would end there.
        // Cut at the NUL, the path would name the existing a.txt.
        QTest::newRow("NUL") << QString("share0/a.txt") + QChar(0) + "x"
                             << "unsafe path";
        QTest::newRow("NUL alone") << QString(QChar(0)) << "unsafe path";
        // The blank before the dots must not turn them into an ordinary folder name.
        QTest::newRow("blank dot-dot remainder") << "share0/ ../outside"
                                                 << "unsafe path";
        QTest::newRow("empty segment") << "share0/sub//inner.txt"
                                       << "unsafe path";
        // "share0/sub//" is accepted, but here a blank follows the slash. The slash is no longer
        // at the very end when stray ones are dropped, and it leaves an empty last segment.
        QTest::newRow("trailing empty segment") << "share0/sub/ "
                                                << "unsafe path";
        // After the root id the rest is "/etc/hosts", an absolute path. That it leads outside is
        // reported ahead of the empty segment.
        QTest::newRow("absolute outside") << "share0//etc/hosts"
                                          << "path escapes share root";
        // share2 begins with the text "share", so a plain prefix comparison would take it for part
        // of the root. The check has to end at a folder boundary.
        QTest::newRow("absolute sibling") << "share0/@/share2/x"
                                          << "path escapes share root";
        // Pointing into the root itself, the absolute form does not escape, but it is still not an
        // accepted way to write a path.
        QTest::newRow("absolute into own root") << "share0/@/share/a.txt"
                                                << "unsafe path";
        QTest::newRow("unknown root") << "share7"
                                      << "not found";
        // Root ids are matched with their case.
        QTest::newRow("root id case") << "SHARE0"
                                      << "not found";
        QTest::newRow("missing item") << "share0/nope.txt"
                                      << "not found";
        QTest::newRow("three dots") << "share0/..."
                                    << "not found";
        // On this platform "C:" is an ordinary file name, so the item simply does not exist.
        QTest::newRow("drive form") << "share0/C:/Windows"
                                    << "not found";
    }
    void refusals()
    {
        QFETCH(QString, request);
        QFETCH(QString, error);
        request.replace("@", base); // the scratch folder is made after the data rows
        const LocalShareStore s = store();
        const QJsonObject l = s.list(request);
        QCOMPARE(l.value("error").toString(), error);
        // A refusal still has an entries array and a path, so a reader can walk the reply without
        // looking at the error first.
        QVERIFY(l.value("entries").isArray());
        QVERIFY(l.value("entries").toArray().isEmpty());
        QVERIFY(l.contains("path"));
        QCOMPARE(s.resolveFile(request), QString());
    }

    // The refusal of "share0/..." above is due to the missing folder. Once it exists, it lists
    // like any other, so the dot rule covers exactly "." and "..".
    void threeDotNameIsAnOrdinaryName()
    {
        QVERIFY(TestEnv::writeFile(share + "/.../f", "x"));
        QCOMPARE(names(store().list("share0/...")), QStringList({"f"}));
    }

    // Each row makes one link named "link" in the share and asks for it, or for something below
    // it. Where the target really lies decides the result, not how the link spells it.
    void symbolicLinks_data()
    {
        QTest::addColumn<QString>("linkTarget"); // relative to the share; @ = the scratch folder
        QTest::addColumn<QString>("probe");      // path below the link to resolve
        QTest::addColumn<QString>("error");      // empty: the link stays inside and is served
        const QString escapes = "path escapes share root";
        const QString notFound = "not found";
        QTest::newRow("file outside") << "../outside/secret.txt"
                                      << "" << escapes;
        QTest::newRow("folder outside") << "../outside"
                                        << "/secret.txt" << escapes;
        // The link version of the shared prefix: the resolved path starts with the text of the
        // root's path but lies in the folder next to it.
        QTest::newRow("sibling with root's prefix") << "../share2"
                                                    << "/x" << escapes;
        QTest::newRow("absolute outside") << "@/outside"
                                          << "/secret.txt" << escapes;
        QTest::newRow("dangling") << "../nowhere"
                                  << "" << notFound;
        // A link that never resolves is a target that does not exist, however it is named.
        QTest::newRow("loop") << "link"
                              << "" << notFound;
        QTest::newRow("below a loop") << "link"
                                      << "/x" << notFound;
        QTest::newRow("absolute loop") << "@/share/link"
                                       << "" << notFound;
        QTest::newRow("file inside") << "sub/inner.txt"
                                     << "" << QString();
        QTest::newRow("folder inside") << "sub"
                                       << "/inner.txt" << QString();
        QTest::newRow("absolute inside") << "@/share/sub"
                                         << "/inner.txt" << QString();
    }
    void symbolicLinks()
    {
        QFETCH(QString, linkTarget);
        QFETCH(QString, probe);
        QFETCH(QString, error);
        const bool inside = error.isEmpty();
        // Fills in the scratch folder, which is not known when the rows are made. The store is
        // built afterwards, with the link already in place.
        link(linkTarget.replace("@", base), share + "/link");
        const LocalShareStore s = store();

        // A link that escapes, dangles or loops is silently left out of the folder listing, which
        // itself still succeeds. The error appears when the link is asked for by name.
        QCOMPARE(names(s.list("share0")).contains("link"), inside);
        const QJsonObject direct = s.list("share0/link" + probe);
        const QString resolved = s.resolveFile("share0/link" + probe);
        if (inside) {
            QVERIFY(!direct.contains("error"));
            // Every inside row ends at the file sub/inner.txt, and listing a file gives one entry
            // for the file itself.
            QCOMPARE(direct.value("entries").toArray().size(), 1);
            QCOMPARE(resolved, share + "/sub/inner.txt"); // the link-free path
        } else {
            QCOMPARE(direct.value("error").toString(), error);
            QVERIFY(direct.value("entries").toArray().isEmpty());
            QCOMPARE(resolved, QString());
            // Where the probe goes below the link, the link on its own must be refused for the
            // same reason.
            if (!probe.isEmpty())
                QCOMPARE(s.list("share0/link").value("error").toString(), error);
        }
    }

    void linkedRootKeepsItsTargetAsBoundary()
    {
        // The user shared a link; what lies below must stay inside where it points.
        link(share, base + "/rootlink");
        // Leads out of the folder that rootlink points to, so it has to be refused although the
        // root is itself a link.
        link(base + "/outside", share + "/sub/out");
        LocalShareStore s({item(base + "/rootlink")});
        // With no link below the root, the result keeps the root path as it was shared and does
        // not replace it with the link's target.
        QCOMPARE(s.resolveFile("share0/a.txt"), base + "/rootlink/a.txt");
        QCOMPARE(names(s.list("share0/sub")), QStringList({"inner.txt"}));
        // Made after the listing above, which expects inner.txt alone. This link points back
        // inside the target, so it is served, and the result is the link-free path under share.
        link(share + "/a.txt", share + "/sub/back");
        QCOMPARE(s.resolveFile("share0/sub/back"), share + "/a.txt");
        QCOMPARE(s.list("share0/sub/out").value("error").toString(), QString("path escapes share root"));
    }

    // The store is built while the folder still exists and must notice that it has gone. The root
    // stays in the list of roots without an mtime, while anything asked of it is "not found".
    void vanishedRootIsRefused()
    {
        const LocalShareStore s = store();
        QVERIFY(QDir(share).removeRecursively());
        const QJsonObject roots = s.list("");
        QCOMPARE(roots.value("entries").toArray().size(), 1);
        QCOMPARE(roots.value("entries").toArray()[0].toObject().value("type").toString(), QString("DIR"));
        QVERIFY(!roots.value("entries").toArray()[0].toObject().contains("mtime"));
        QCOMPARE(s.list("share0").value("error").toString(), QString("not found"));
        QCOMPARE(s.list("share0/a.txt").value("error").toString(), QString("not found"));
        QCOMPARE(s.resolveFile("share0/a.txt"), QString());

        // Nothing about the root is remembered: it is read afresh on every call.
        QVERIFY(TestEnv::writeFile(share + "/a.txt", "back"));
        QCOMPARE(s.resolveFile("share0/a.txt"), share + "/a.txt");
    }

    // A single file can be a root. Listing it gives one entry whose relPath is the bare root id,
    // since there is no folder above it to name, and that same id resolves to the file.
    void fileRoot()
    {
        const QString file = base + "/outside/secret.txt";
        const LocalShareStore s({item(file)});
        const QJsonObject l = s.list("share0");
        QCOMPARE(l.value("entries").toArray().size(), 1);
        const QJsonObject e = l.value("entries").toArray()[0].toObject();
        QCOMPARE(e.value("name").toString(), QString("secret.txt"));
        QCOMPARE(e.value("type").toString(), QString("FILE"));
        QCOMPARE(e.value("relPath").toString(), QString("share0"));
        QCOMPARE(e.value("size").toInteger(), 6);
        // A file has nothing below it, so a longer path is a missing item and not an unsafe one.
        QCOMPARE(s.list("share0/x").value("error").toString(), QString("not found"));
        QCOMPARE(s.resolveFile("share0"), file);
        QCOMPARE(s.resolveFile("share0/x"), QString());
    }

    void resolveServesRegularFilesOnly()
    {
        // mkfifo returns 0 on success. encodeName turns the path into the bytes the file system
        // uses.
        QCOMPARE(::mkfifo(QFile::encodeName(share + "/pipe").constData(), 0600), 0);
        const LocalShareStore s = store();
        QCOMPARE(s.resolveFile("share0/a.txt"), share + "/a.txt");
        QCOMPARE(s.resolveFile("share0/sub"), QString());
        QCOMPARE(s.resolveFile("share0"), QString());
        QCOMPARE(s.resolveFile("share0/missing"), QString());
        // An empty request means the list of roots, which is not a file.
        QCOMPARE(s.resolveFile(""), QString());
        // Opening a FIFO would block whoever serves it.
        QCOMPARE(s.resolveFile("share0/pipe"), QString());
        QVERIFY(!names(s.list("share0")).contains("pipe"));
    }

    void hugeFolderIsCutAt500()
    {
        // 100,000 entries, and an escaping link that sorts first: the cut counts only
        // what is listed.
        const QString big = share + "/big";
        QVERIFY(QDir().mkpath(big));
        for (int i = 0; i < 100000; ++i) {
            // Six digits with leading zeros make text order equal number order, so the first 500
            // names are f000000 to f000499. The file closes at the end of each pass, which keeps
            // the number of open handles at one.
            QFile f(big + QStringLiteral("/f%1").arg(i, 6, 10, QLatin1Char('0')));
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        // "!" and "#" sort before "f", so both links come first. If they used up places in the
        // cut, the last name would be f000497.
        link(base + "/outside", big + "/!escape");
        link(base + "/outside/secret.txt", big + "/#escape");

        const QJsonObject l = store().list("share0/big");
        QVERIFY(!l.contains("error"));
        const QStringList got = names(l);
        QCOMPARE(got.size(), LocalShareStore::kMaxListEntries);
        QCOMPARE(got.first(), QString("f000000"));
        QCOMPARE(got.last(), QString("f000499"));
    }

    // The limit of 500 applies to the contents of a folder. All 600 roots must appear, because one
    // that was cut off would give no hint that its id exists. The folders are never created, as
    // missing roots are listed too.
    void rootListingIsNotCut()
    {
        QList<ShareItemConfig> items;
        for (int i = 0; i < 600; ++i)
            items << item(base + QStringLiteral("/r%1").arg(i));
        const QJsonObject l = LocalShareStore(items).list("");
        QCOMPARE(l.value("entries").toArray().size(), 600);
        QCOMPARE(l.value("entries").toArray()[599].toObject().value("relPath").toString(),
                 QString("share599"));
    }
};

QTEST_GUILESS_MAIN(TestLocalShareStore)
#include "tst_localsharestore.moc"
