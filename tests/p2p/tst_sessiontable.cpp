// The session table alone: which keys a record is found under, what leaves the indexes with
// it, and the records waiting to be freed.

#include "p2p/SessionTable.h"

#include <QTest>

namespace {

struct Record
{
    struct
    {
        QString deviceId;
    } peer;
    QString sid;
};

} // namespace

class SessionTableTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void indexedUnderTheKeysItHas_data()
    {
        QTest::addColumn<QString>("deviceId");
        QTest::addColumn<QString>("sid");
        QTest::newRow("both") << "dev-a"
                              << "S1";
        QTest::newRow("device only (before the server named a session)") << "dev-a"
                                                                         << "";
        QTest::newRow("session only (a device not yet known)") << ""
                                                               << "S1";
    }
    void indexedUnderTheKeysItHas()
    {
        QFETCH(QString, deviceId);
        QFETCH(QString, sid);
        SessionTable<Record> table;
        Record r{{deviceId}, sid};
        table.index(&r);
        QCOMPARE(table.deviceSession(deviceId), deviceId.isEmpty() ? nullptr : &r);
        QCOMPARE(table.sidSession(sid), sid.isEmpty() ? nullptr : &r);
        // An empty key never finds anything, whatever the indexes hold.
        QCOMPARE(table.deviceSession(QString()), nullptr);
        QCOMPARE(table.sidSession(QString()), nullptr);
        QVERIFY(table.indexed(&r));
        table.unindex(&r);
        QVERIFY(!table.indexed(&r));
        QVERIFY(table.byDevice().isEmpty());
        QVERIFY(table.bySid().isEmpty());
    }

    void unindexRemovesEveryKeyOfTheRecordAndOnlyThose()
    {
        SessionTable<Record> table;
        Record a{{"dev-a"}, "S1"};
        Record b{{"dev-b"}, "S2"};
        table.index(&a);
        table.index(&b);
        // The record kept under an older session ID as well (a session that was re-keyed).
        table.sidIndexForTest().insert("S1-old", &a);
        table.unindex(&a);
        QCOMPARE(table.byDevice().keys(), QStringList{"dev-b"});
        QCOMPARE(table.bySid().keys(), QStringList{"S2"});
        QCOMPARE(table.deviceSession("dev-b"), &b);
    }

    void doomedRecordsAreTakenOnceAndIndexingSparesThem()
    {
        SessionTable<Record> table;
        Record a{{"dev-a"}, "S1"};
        Record b{{"dev-b"}, "S2"};
        table.doom(&a);
        table.doom(&a);
        table.doom(&b);
        QVERIFY(table.isDoomed(&a));
        table.index(&b); // live again: no longer to be freed
        QVERIFY(!table.isDoomed(&b));
        QCOMPARE(table.takeDoomed(), QList<Record*>{&a});
        QVERIFY(table.takeDoomed().isEmpty());
    }

    void takeAllReturnsEveryRecordOnceAndEmptiesBoth()
    {
        SessionTable<Record> table;
        Record a{{"dev-a"}, "S1"};
        Record orphan{{""}, "S-only"};
        table.index(&a);
        table.index(&orphan);
        QList<Record*> all = table.takeAll();
        QCOMPARE(all.size(), 2);
        QVERIFY(all.contains(&a) && all.contains(&orphan));
        QVERIFY(table.byDevice().isEmpty());
        QVERIFY(table.bySid().isEmpty());
    }
};

QTEST_GUILESS_MAIN(SessionTableTest)
#include "tst_sessiontable.moc"
