// Which shares a peer user may see: the visibility value, deny lists before allow lists,
// friends and their tags.

#include "SessionRig.h"

#include "support/TestEnv.h"

#include <QtTest>

class TestShares : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { TestEnv::setClientIdentity(); }

    void visibleToPeer_data()
    {
        // Rows stream their values in the order in which these columns are added, and QFETCH looks
        // a column up by this name and type, so a change here has to be repeated in the rows and
        // in the test body.
        QTest::addColumn<QString>("visibility");
        QTest::addColumn<QList<qint64>>("allowFriends");
        QTest::addColumn<QList<qint64>>("denyFriends");
        QTest::addColumn<QList<qint64>>("allowTags");
        QTest::addColumn<QList<qint64>>("denyTags");
        QTest::addColumn<qint64>("user");
        QTest::addColumn<bool>("visible");
        using L = QList<qint64>;
        // Friend 5 carries the tags 100 and 200 (see the test body).
        QTest::newRow("open share, any friend")
            << "FRIEND_ALLOW" << L{} << L{} << L{} << L{} << qint64(5) << true;
        // The value is compared without regard to case.
        QTest::newRow("value in another case")
            << "friend_allow" << L{} << L{} << L{} << L{} << qint64(5) << true;
        QTest::newRow("self only, friend") << "SELF_ONLY" << L{} << L{} << L{} << L{} << qint64(5) << false;
        QTest::newRow("self only in lower case, no user")
            << "self_only" << L{} << L{} << L{} << L{} << qint64(0) << false;
        // User 0 means no user, and an open share is visible to it (see "lists ignored"), so here
        // the unknown value alone hides the share.
        QTest::newRow("unknown value hides") << "PUBLIC" << L{} << L{} << L{} << L{} << qint64(0) << false;
        QTest::newRow("empty value hides") << "" << L{} << L{} << L{} << L{} << qint64(5) << false;
        // The deny list holds 0 on purpose: if lists were consulted without a user, 0 would match
        // it and hide the share.
        QTest::newRow("no user: lists ignored")
            << "FRIEND_ALLOW" << L{9} << L{0} << L{} << L{} << qint64(0) << true;
        QTest::newRow("allowed and denied")
            << "FRIEND_ALLOW" << L{5} << L{5} << L{} << L{} << qint64(5) << false;
        // A deny by tag outweighs an allow by name: friend 5 is listed, but carries 200.
        QTest::newRow("allowed, tag denied")
            << "FRIEND_ALLOW" << L{5} << L{} << L{} << L{200} << qint64(5) << false;
        QTest::newRow("someone else allowed")
            << "FRIEND_ALLOW" << L{9} << L{} << L{} << L{} << qint64(5) << false;
        // Either allow list is enough: 5 is not in {9}, but its tag 100 is in {100}.
        QTest::newRow("someone else, tag allowed")
            << "FRIEND_ALLOW" << L{9} << L{} << L{100} << L{} << qint64(5) << true;
        // One filled allow list already closes the share to everyone it does not match, even with
        // the other one empty.
        QTest::newRow("tag not carried")
            << "FRIEND_ALLOW" << L{} << L{} << L{300} << L{} << qint64(5) << false;
        // Friend 6 has no entry in the tag index at all.
        QTest::newRow("friend without tags")
            << "FRIEND_ALLOW" << L{} << L{} << L{100} << L{} << qint64(6) << false;
    }

    void visibleToPeer()
    {
        QFETCH(QString, visibility);
        QFETCH(QList<qint64>, allowFriends);
        QFETCH(QList<qint64>, denyFriends);
        QFETCH(QList<qint64>, allowTags);
        QFETCH(QList<qint64>, denyTags);
        QFETCH(qint64, user);
        QFETCH(bool, visible);
        SessionAccess engine(nullptr);
        ShareItemConfig item;
        item.path = "/srv/x";
        item.visibility = visibility;
        item.allowFriends = allowFriends;
        item.denyFriends = denyFriends;
        item.allowTags = allowTags;
        item.denyTags = denyTags;
        // The result is carried out of the lambda because QCOMPARE leaves its function with a bare
        // return on failure, which a lambda returning bool cannot contain.
        const bool got = engine.onNet([&] {
            engine.friendTagIndex.insert(5, {100, 200});
            return engine.shareVisibleToPeer(item, user);
        });
        QCOMPARE(got, visible);
    }
};

QTEST_GUILESS_MAIN(TestShares)
#include "tst_shares.moc"
