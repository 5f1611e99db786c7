// Who sees which share: the first-match rule over visibility, deny and allow lists of
// friends and tags, with unknown visibility values failing closed.

#include "FilePlaneRig.h"

#include <QTest>

Q_DECLARE_METATYPE(QList<qint64>)

class TestShareVisibility : public QObject
{
    Q_OBJECT

    ApiClient api;
    // Created in initTestCase() after the client identity is set, and shared by the tests. It
    // holds a pointer to api, which is declared earlier and so is destroyed later.
    std::unique_ptr<FilePlaneEngine> engine;

    // Sets the index and asks for the verdict in one onNet call, so both happen in the same step.
    // The index is replaced each time, so tags from one row cannot affect the next; the lambda
    // works on its own copies.
    bool visible(const ShareItemConfig& item, qint64 user, const QHash<qint64, QList<qint64>>& index)
    {
        FilePlaneEngine* e = engine.get();
        return e->onNet([e, item, user, index] {
            e->friendTagIndex = index;
            return e->shareVisibleToPeer(item, user);
        });
    }

private Q_SLOTS:
    void initTestCase()
    {
        TestEnv::setClientIdentity();
        engine = std::make_unique<FilePlaneEngine>(&api);
    }

    void cleanupTestCase() { engine.reset(); }

    void rule_data()
    {
        QTest::addColumn<QString>("visibility");
        QTest::addColumn<QList<qint64>>("allowFriends");
        QTest::addColumn<QList<qint64>>("denyFriends");
        QTest::addColumn<QList<qint64>>("allowTags");
        QTest::addColumn<QList<qint64>>("denyTags");
        QTest::addColumn<qint64>("user");
        QTest::addColumn<bool>("visible");
        using L = QList<qint64>;
        const QString fa = QStringLiteral("FRIEND_ALLOW");
        // Friend 7 carries tags 100 and 200 in the index; friend 8 has no entry.
        QTest::newRow("self only, lower case, friend")
            << "self_only" << L{} << L{} << L{} << L{} << qint64(7) << false;
        QTest::newRow("self only, user 0") << "SELF_ONLY" << L{} << L{} << L{} << L{} << qint64(0) << false;
        // An unknown value hides the share even from user 0, who passes the friend lists further
        // down.
        QTest::newRow("unknown visibility, user 0")
            << "PUBLIC" << L{} << L{} << L{} << L{} << qint64(0) << false;
        QTest::newRow("empty visibility") << "" << L{} << L{} << L{} << L{} << qint64(7) << false;
        QTest::newRow("friend allow in lower case")
            << "friend_allow" << L{} << L{} << L{} << L{} << qint64(7) << true;
        // User 0 stands in the deny list and is missing from the allow list, yet sees the share:
        // the lists do not apply to this id.
        QTest::newRow("user 0 ignores deny lists")
            << fa << L{1} << L{0} << L{5} << L{100} << qint64(0) << true;
        QTest::newRow("no lists: open to friends") << fa << L{} << L{} << L{} << L{} << qint64(7) << true;
        QTest::newRow("allowed and denied") << fa << L{7} << L{7} << L{} << L{} << qint64(7) << false;
        // Tag 200 belongs to friend 7, so the deny wins although the id itself is allowed.
        QTest::newRow("allowed but tag denied") << fa << L{7} << L{} << L{} << L{200} << qint64(7) << false;
        QTest::newRow("allowed by id") << fa << L{7} << L{} << L{} << L{} << qint64(7) << true;
        QTest::newRow("someone else allowed") << fa << L{9} << L{} << L{} << L{} << qint64(7) << false;
        // Friend 9 is the only one allowed by id, but friend 7 carries tag 100; a match in either
        // allow list opens the share.
        QTest::newRow("someone else, tag allowed") << fa << L{9} << L{} << L{100} << L{} << qint64(7) << true;
        QTest::newRow("tag allowed") << fa << L{} << L{} << L{100} << L{} << qint64(7) << true;
        // An allow list of tags alone is enough to close the share to those it does not match,
        // here tag 300.
        QTest::newRow("other tag allowed") << fa << L{} << L{} << L{300} << L{} << qint64(7) << false;
        QTest::newRow("tag denied, no allow lists")
            << fa << L{} << L{} << L{} << L{100} << qint64(7) << false;
        QTest::newRow("no index entry: tag rules never match")
            << fa << L{} << L{} << L{100} << L{} << qint64(8) << false;
        // Without tags the deny list matches nothing, and with no allow list the share stays open
        // to friend 8.
        QTest::newRow("no index entry: deny tag does not hide")
            << fa << L{} << L{} << L{} << L{100} << qint64(8) << true;
    }
    void rule()
    {
        ShareItemConfig item;
        item.path = QStringLiteral("/data");
        QFETCH(QString, visibility);
        item.visibility = visibility;
        QFETCH(QList<qint64>, allowFriends);
        QFETCH(QList<qint64>, denyFriends);
        QFETCH(QList<qint64>, allowTags);
        QFETCH(QList<qint64>, denyTags);
        item.allowFriends = allowFriends;
        item.denyFriends = denyFriends;
        item.allowTags = allowTags;
        item.denyTags = denyTags;
        QFETCH(qint64, user);
        QHash<qint64, QList<qint64>> index;
        // The same index for each row; the rows differ only in the share and the user.
        index.insert(7, {100, 200});
        QTEST(visible(item, user, index), "visible");
    }

    // The second and third share keep the default visibility and have no lists, so the test also
    // relies on that default being open to friends. The hidden share stands first, which shows
    // that dropping it does not disturb the order of the rest.
    void orderKept()
    {
        LocalPrefs prefs;
        prefs.shares.resize(3);
        prefs.shares[0].path = QStringLiteral("/a");
        prefs.shares[0].visibility = QStringLiteral("SELF_ONLY");
        prefs.shares[1].path = QStringLiteral("/b");
        prefs.shares[2].path = QStringLiteral("/c");
        FilePlaneEngine* e = engine.get();
        const auto out = e->onNet([e, prefs] {
            e->prefs = prefs;
            return e->peerVisibleSharesFor(7);
        });
        // The size is checked first: a failed comparison returns from the test, so the indexes
        // below stay in range.
        QCOMPARE(out.size(), 2);
        QCOMPARE(out[0].path, QStringLiteral("/b"));
        QCOMPARE(out[1].path, QStringLiteral("/c"));
    }
};

QTEST_GUILESS_MAIN(TestShareVisibility)
#include "tst_sharevisibility.moc"
