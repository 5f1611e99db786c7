// Datagrams read in batches must be exactly what reads one at a time would have returned:
// whole, in order, each with its own sender; and a socket read this way must keep
// notifying the event loop.

#include "platform/UdpBatchReceive.h"

#include <QTest>
#include <QUdpSocket>

namespace {

// Holds only the port of the sender, because the receive loop checks the address on the spot: all
// senders are on the loopback address.
struct Got
{
    QByteArray data;
    quint16 port;
};

// The seed makes datagrams of equal size differ, so a swap shows. The three of 8300 bytes at
// indices 0, 4 and 6 start with 0, 28 and 42.
QByteArray pattern(int size, int seed)
{
    QByteArray b(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        b[i] = char((i * 31 + seed * 7) & 0xff);
    return b;
}

} // namespace

class TestUdpBatchReceive : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void wholeInOrderWithSenders_data()
    {
        QTest::addColumn<int>("capacity");
        QTest::addColumn<int>("max");
        QTest::newRow("all in one call") << 32 << 32;
        // Nine datagrams through three slots take at least three calls, so slots are used again
        // with other sizes.
        QTest::newRow("fewer slots than datagrams") << 3 << 32;
        // Here max is the limit: at most two datagrams a call, however many slots are free.
        QTest::newRow("a budget below the slots") << 32 << 2;
    }
    void wholeInOrderWithSenders()
    {
        QFETCH(int, capacity);
        QFETCH(int, max);
        QUdpSocket rx, tx1, tx2;
        // Port 0 lets the system pick a free port, which localPort then reports.
        QVERIFY(rx.bind(QHostAddress::LocalHost, 0));
        QVERIFY(tx1.bind(QHostAddress::LocalHost, 0));
        QVERIFY(tx2.bind(QHostAddress::LocalHost, 0));
        // Sizes around what the file plane sends, the empty datagram and the largest one.
        const QList<int> sizes{8300, 0, 1, 65507, 8300, 120, 8300, 7000, 33};
        QList<Got> sent;
        for (int i = 0; i < sizes.size(); ++i) {
            // Indices 2, 5 and 8 go out through tx2 and the rest through tx1, so one batch can
            // hold datagrams of both senders.
            QUdpSocket& tx = (i % 3 == 2) ? tx2 : tx1;
            const QByteArray d = pattern(sizes.at(i), i);
            QCOMPARE(tx.writeDatagram(d, QHostAddress::LocalHost, rx.localPort()), qint64(d.size()));
            sent.append({d, tx.localPort()});
        }

        UdpBatchReceiver batch(capacity);
        QList<Got> got;
        // The lambda runs again until it returns true, and got lies outside it, so datagrams add
        // up over the tries. Unsupported returns true at once to reach the skip below without
        // waiting.
        QTRY_VERIFY_WITH_TIMEOUT(
            ([&] {
                for (;;) {
                    const auto st = batch.receive(rx.socketDescriptor(), max);
                    if (st == UdpBatchReceiver::Status::Unsupported)
                        return true;
                    if (st != UdpBatchReceiver::Status::Ok || batch.count() == 0)
                        break;
                    // Returning false leaves this batch out of got, so the total stays short and
                    // the wait fails.
                    if (batch.count() > std::min(capacity, max))
                        return false;
                    for (int i = 0; i < batch.count(); ++i) {
                        if (batch.truncated(i) || batch.from(i) != QHostAddress::LocalHost)
                            return false;
                        // Copies the bytes, so got does not depend on what the next receive does
                        // with the buffers.
                        got.append({QByteArray(batch.data(i), batch.size(i)), batch.port(i)});
                    }
                }
                return got.size() >= sent.size();
            }()),
            5000);
        if (got.isEmpty())
            QSKIP("this platform does not read datagrams in batches");
        // The wait accepts more datagrams than were sent; this catches any extra one.
        QCOMPARE(got.size(), sent.size());
        for (int i = 0; i < sent.size(); ++i) {
            QCOMPARE(got.at(i).data, sent.at(i).data);
            QCOMPARE(got.at(i).port, sent.at(i).port);
        }
    }

    void nothingPendingReturnsAtOnce()
    {
        QUdpSocket rx;
        QVERIFY(rx.bind(QHostAddress::LocalHost, 0));
        UdpBatchReceiver batch;
        QElapsedTimer t;
        t.start();
        const auto st = batch.receive(rx.socketDescriptor(), 8);
        QVERIFY(st == UdpBatchReceiver::Status::Ok || st == UdpBatchReceiver::Status::Unsupported);
        QCOMPARE(batch.count(), 0);
        QVERIFY(t.elapsed() < 1000);
        // An invalid descriptor may give any status but Ok, so the test also holds where batches
        // are unsupported.
        QCOMPARE(batch.receive(-1, 8) == UdpBatchReceiver::Status::Ok, false);
    }

    // The engine's intake reads the first datagram of each readiness notification through
    // the socket object and the rest in batches. Reads that bypass the object entirely
    // would leave its notification switched off after the first burst.
    void socketKeepsNotifyingAcrossBursts()
    {
        QUdpSocket rx, tx;
        QVERIFY(rx.bind(QHostAddress::LocalHost, 0));
        QVERIFY(tx.bind(QHostAddress::LocalHost, 0));
        UdpBatchReceiver batch(4);
        int received = 0;
        bool batched = false;
        connect(&rx, &QUdpSocket::readyRead, this, [&] {
            char buf[65536];
            if (!rx.hasPendingDatagrams())
                return;
            if (rx.readDatagram(buf, sizeof buf) >= 0)
                ++received;
            // Drains the queue until a call brings nothing. With all ten datagrams of a burst
            // waiting, the socket reads one and the batches bring 4, 4 and 1.
            for (;;) {
                if (batch.receive(rx.socketDescriptor(), 4) != UdpBatchReceiver::Status::Ok ||
                    batch.count() == 0)
                    break;
                batched = true;
                received += batch.count();
            }
        });
        for (int burst = 1; burst <= 3; ++burst) {
            for (int i = 0; i < 10; ++i)
                tx.writeDatagram(pattern(500, i), QHostAddress::LocalHost, rx.localPort());
            // The count runs on over the bursts (10, 20, 30). Each burst is sent only after the
            // one before has been read, so a socket that stopped notifying would time out here.
            QTRY_COMPARE_WITH_TIMEOUT(received, burst * 10, 5000);
        }
        if (!batched)
            QSKIP("this platform does not read datagrams in batches");
    }
};

QTEST_GUILESS_MAIN(TestUdpBatchReceive)
#include "tst_udpbatchreceive.moc"
