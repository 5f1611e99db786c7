// Several datagrams in one send: the receiver must see exactly the datagrams that separate
// sends would have produced, the last one possibly shorter.

#include "platform/UdpSegments.h"

#include <QNetworkDatagram>
#include <QTest>
#include <QUdpSocket>

class TestUdpSegments : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void sameDatagramsAsSeparateSends_data()
    {
        QTest::addColumn<int>("segment");
        QTest::addColumn<int>("total");
        // 51034 bytes in all: six full segments and a seventh of 1234 bytes.
        QTest::newRow("seven frames, last shorter") << 8300 << 8300 * 6 + 1234;
        QTest::newRow("equal frames") << 1000 << 5000;
        QTest::newRow("a single frame") << 700 << 700;
    }
    void sameDatagramsAsSeparateSends()
    {
        QFETCH(int, segment);
        QFETCH(int, total);
        QUdpSocket rx, tx;
        QVERIFY(rx.bind(QHostAddress::LocalHost, 0));
        QVERIFY(tx.bind(QHostAddress::LocalHost, 0));
        QByteArray data(total, Qt::Uninitialized);
        // Mixes the segment's index into the position, so the content depends on both: with
        // segments of 1000, byte 1000 is (7000 + 1) & 0xff = 89.
        for (int i = 0; i < total; ++i)
            data[i] = char((i * 7 + i / segment) & 0xff);

        const UdpSegments::Result r =
            UdpSegments::send(tx.socketDescriptor(), QHostAddress::LocalHost, rx.localPort(),
                              data.constData(), data.size(), segment);
        if (r == UdpSegments::Result::Unsupported)
            QSKIP("this kernel does not segment UDP sends");
        QCOMPARE(r, UdpSegments::Result::Sent);

        QList<QByteArray> got;
        QTRY_VERIFY(([&] {
            while (rx.hasPendingDatagrams())
                got << rx.receiveDatagram().data();
            return got.size() >= (total + segment - 1) / segment;
        }()));
        // Rounds up so that a short last segment counts: (51034 + 8299) / 8300 is 7. The wait
        // above stops at this number or more, so the exact comparison catches extra datagrams.
        QCOMPARE(got.size(), (total + segment - 1) / segment);
        // mid stops at the end of the data, so the last expected datagram is the short one.
        for (int i = 0; i < got.size(); ++i)
            QCOMPARE(got.at(i), data.mid(i * segment, segment));
    }

    // Each call breaks a different limit, and the answer must be Unsupported, not a partial send.
    void outOfBounds()
    {
        QUdpSocket tx;
        QVERIFY(tx.bind(QHostAddress::LocalHost, 0));
        const QByteArray big(UdpSegments::kMaxTotalBytes + 1, 'x');
        QCOMPARE(UdpSegments::send(tx.socketDescriptor(), QHostAddress::LocalHost, 9, big.constData(),
                                   big.size(), 8000),
                 UdpSegments::Result::Unsupported);
        // 650 bytes in segments of 10 would make 65 datagrams, so it is their number that is
        // refused, not the total size.
        const QByteArray many(65 * 10, 'x');
        QCOMPARE(UdpSegments::send(tx.socketDescriptor(), QHostAddress::LocalHost, 9, many.constData(),
                                   many.size(), 10),
                 UdpSegments::Result::Unsupported);
        // 100 bytes make only ten segments, which leaves the descriptor as the reason.
        QCOMPARE(UdpSegments::send(-1, QHostAddress::LocalHost, 9, many.constData(), 100, 10),
                 UdpSegments::Result::Unsupported);
    }
};

QTEST_GUILESS_MAIN(TestUdpSegments)
#include "tst_udpsegments.moc"
