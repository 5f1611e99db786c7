// The fake server's lab opt-in: which addresses it can be opened to, and that an opened
// lab address serves lab peers while loopback listeners still refuse every other peer.

#include "fakeserver/FakeServer.h"
#include "fakeserver/LabAddresses.h"

#include <QtTest>

// The set of opened addresses lives outside this object and is shared by all slots, so the checks
// count on it being empty when a slot or data row starts.
class TestLabAddresses : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test runs this after every data row as well as after every plain slot. Without it an
    // address opened by one row would still count in the next row's size check.
    void cleanup() { fake::clearLabAddresses(); }

    void onlyBenchmarkRangeIsAccepted_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("first of range") << "198.18.0.0" << true;
        QTest::newRow("lab server") << "198.18.0.1" << true;
        QTest::newRow("last of range") << "198.19.255.255" << true;
        QTest::newRow("just below") << "198.17.255.255" << false;
        QTest::newRow("just above") << "198.20.0.0" << false;
        QTest::newRow("private lab LAN") << "10.251.1.2" << false;
        QTest::newRow("documentation net") << "192.0.2.2" << false;
        QTest::newRow("any") << "0.0.0.0" << false;
        QTest::newRow("loopback") << "127.0.0.1" << false;
        QTest::newRow("v6 any") << "::" << false;
        // Opening needs the plain IPv4 form, although mayTalkTo() below recognises the mapped form
        // of an address already opened.
        QTest::newRow("v4-mapped lab") << "::ffff:198.18.0.1" << false;
        QTest::newRow("not an address") << "" << false;
    }
    void onlyBenchmarkRangeIsAccepted()
    {
        QFETCH(QString, address);
        QFETCH(bool, accepted);
        QCOMPARE(fake::allowLabAddress(QHostAddress(address)), accepted);
        // The size shows that an accepted address was stored and that a refused one left nothing
        // behind.
        QCOMPARE(fake::labAddresses().size(), accepted ? 1 : 0);
    }

    void peersByListener_data()
    {
        QTest::addColumn<QString>("local");
        QTest::addColumn<QString>("peer");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("loopback to loopback") << "127.0.0.1"
                                              << "127.0.0.5" << true;
        QTest::newRow("loopback listener, outside peer") << "127.0.0.1"
                                                         << "198.18.0.11" << false;
        QTest::newRow("lab listener, NATed peer") << "198.18.0.1"
                                                  << "198.18.0.11" << true;
        QTest::newRow("lab listener seen v4-mapped") << "::ffff:198.18.0.1"
                                                     << "198.18.0.21" << true;
        QTest::newRow("other lab address not opened") << "198.18.0.2"
                                                      << "198.18.0.11" << false;
        QTest::newRow("real interface") << "192.0.2.2"
                                        << "192.0.2.1" << false;
    }
    void peersByListener()
    {
        QFETCH(QString, local);
        QFETCH(QString, peer);
        QFETCH(bool, allowed);
        // Opened for the loopback rows too, which proves that the opt-in does not widen what a
        // loopback listener accepts.
        QVERIFY(fake::allowLabAddress(QHostAddress(QStringLiteral("198.18.0.1"))));
        QCOMPARE(fake::mayTalkTo(QHostAddress(local), QHostAddress(peer)), allowed);
    }

    void listenNeedsTheOptIn()
    {
        // Outside the lab's namespace the address does not exist, so listening fails either
        // way; what differs is who refused it.
        fake::FakeServer server;
        QVERIFY(!server.listen(QHostAddress(QStringLiteral("198.18.0.1"))));
        QVERIFY2(server.errorString().contains(QLatin1String("refusing")), qPrintable(server.errorString()));
        QVERIFY(fake::allowLabAddress(QHostAddress(QStringLiteral("198.18.0.1"))));
        const bool listened = server.listen(QHostAddress(QStringLiteral("198.18.0.1")));
        // Both outcomes pass: inside the lab the bind works, elsewhere the system's own error
        // appears, which must not be the opt-in refusal.
        QVERIFY2(listened || !server.errorString().contains(QLatin1String("refusing")),
                 qPrintable(server.errorString()));
        fake::FakeServer second;
        QVERIFY(!second.listen(QHostAddress(QStringLiteral("198.18.0.2"))));
        QVERIFY2(second.errorString().contains(QLatin1String("refusing")), qPrintable(second.errorString()));
        fake::FakeServer loopback;
        // The default listen() needs no opt-in and must still pick loopback, even with a lab
        // address open.
        QVERIFY(loopback.listen());
        QVERIFY(fake::isLoopbackV4(loopback.address()));
    }
};

QTEST_GUILESS_MAIN(TestLabAddresses)
#include "tst_labaddresses.moc"
