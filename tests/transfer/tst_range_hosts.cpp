// Byte ranges between two real engines in two processes: fetches return exactly the bytes
// asked for, and curl against the downloader's local "/video" endpoint gets 200 and 206
// answers with the right Content-Range, the bytes coming from the serving host.

#include "p2p/HostPair.h"
#include "support/TestEnv.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QtTest>

namespace {

// The downloader's name for the file: the single share set in initTestCase is addressed as share0,
// followed by the path inside the shared folder, so the folder name "pub" does not appear.
const QString kRel = QStringLiteral("share0/clip.mp4");
constexpr qint64 kSize = 5 * 1024 * 1024 + 4097;

// The fixed seed gives the same bytes on every run. Whole 32-bit words are filled first, then the
// loop adds the n % 4 bytes left over: for kSize, 5246977, that is 1311744 words and one last
// byte. The buffer starts uninitialised, so without the loop that byte would be undefined.
QByteArray randomBytes(qint64 n, quint32 seed)
{
    QByteArray b(n, Qt::Uninitialized);
    QRandomGenerator g(seed);
    g.fillRange(reinterpret_cast<quint32*>(b.data()), n / 4);
    for (qint64 i = n / 4 * 4; i < n; ++i)
        b[i] = char(g.generate());
    return b;
}

QByteArray sha(const QByteArray& b)
{
    return QCryptographicHash::hash(b, QCryptographicHash::Sha256).toHex();
}

} // namespace

// A shares the clip and B downloads it. The session made in initTestCase is used by all the tests,
// and `clip` stays in memory as the reference that results are cut from. The host pointers come
// from `pair` and are not deleted here.
class TestRangeHosts : public QObject
{
    Q_OBJECT

    QString root;
    QByteArray clip;
    HostPair pair;
    TestHost* a = nullptr;
    TestHost* b = nullptr;

private Q_SLOTS:
    void initTestCase()
    {
        TestEnv::setClientIdentity();
        root = TestEnv::scratchDir() + "/range-hosts";
        QDir(root).removeRecursively();
        clip = randomBytes(kSize, 31);
        QVERIFY(TestEnv::writeFile(root + "/pub/clip.mp4", clip));
        QVERIFY(pair.setUp());
        a = pair.addHost("A", 100);
        b = pair.addHost("B", 7);
        QVERIFY(a && b);
        // The file must be on disk and the share accepted before the hosts connect, as every later
        // request depends on both.
        QVERIFY(
            a->request("setShares", {{"shares", QJsonArray{QJsonObject{{"path", QString(root + "/pub")}}}}})
                .value("ok")
                .toBool());
        QVERIFY(HostPair::connect(b, a));
    }

    void exactBytes_data()
    {
        QTest::addColumn<qint64>("offset");
        QTest::addColumn<qint64>("length");
        QTest::addColumn<qint64>("expected");
        QTest::newRow("size probe") << qint64(0) << qint64(0) << qint64(0);
        QTest::newRow("head") << qint64(0) << qint64(1000) << qint64(1000);
        QTest::newRow("odd window") << qint64(123457) << qint64(777777) << qint64(777777);
        QTest::newRow("one MiB at 4 MiB") << qint64(4 << 20) << qint64(1 << 20) << qint64(1 << 20);
        // Starts at 5246877, so only 100 of the 5000 bytes asked for exist; the answer is
        // shortened, not refused.
        QTest::newRow("past the end") << kSize - 100 << qint64(5000) << qint64(100);
    }
    void exactBytes()
    {
        QFETCH(qint64, offset);
        QFETCH(qint64, length);
        QFETCH(qint64, expected);
        // JSON numbers are doubles, which hold integers of this size exactly.
        const QJsonObject r = b->request(
            "fetchRange", {{"relPath", kRel}, {"offset", double(offset)}, {"length", double(length)}}, 20000);
        QVERIFY2(r.value("fetched").toBool(), qPrintable(r.value("error").toString()));
        QCOMPARE(r.value("total").toInteger(), kSize);
        QCOMPARE(r.value("size").toInteger(), expected);
        // The bytes stay in the other process, so a digest stands in for them. For the size probe
        // it must be the digest of empty input.
        QCOMPARE(r.value("sha256").toString().toLatin1(), sha(clip.mid(offset, expected)));
    }

    void videoEndpoint_data()
    {
        QTest::addColumn<QString>("range");
        QTest::addColumn<int>("status");
        QTest::addColumn<qint64>("first");
        QTest::addColumn<qint64>("last");
        const qint64 end = kSize - 1;
        QTest::newRow("no range") << QString() << 200 << qint64(0) << end;
        QTest::newRow("closed") << "bytes=0-99" << 206 << qint64(0) << qint64(99);
        QTest::newRow("open-ended") << "bytes=3145728-" << 206 << qint64(3145728) << end;
        // The last 4097 bytes start at 5246977 - 4097 = 5242880.
        QTest::newRow("suffix") << "bytes=-4097" << 206 << kSize - 4097 << end;
        QTest::newRow("end past the file") << "bytes=5242000-99999999" << 206 << qint64(5242000) << end;
        // The -1 values are placeholders; the 416 branch returns before they are used.
        QTest::newRow("start past the file") << "bytes=99999999-" << 416 << qint64(-1) << qint64(-1);
    }
    void videoEndpoint()
    {
        const QString curl = QStandardPaths::findExecutable("curl");
        if (curl.isEmpty())
            QSKIP("curl is not installed");
        QFETCH(QString, range);
        QFETCH(int, status);
        QFETCH(qint64, first);
        QFETCH(qint64, last);
        const QJsonObject started =
            b->request("videoStart", {{"relPath", kRel}, {"size", double(kSize)}, {"mime", "video/mp4"}});
        const QString url = started.value("url").toString();
        QVERIFY2(url.startsWith("http://127.0.0.1:") && url.endsWith("/video"), qPrintable(url));

        const QString body = root + "/body.bin";
        // Rows share this path, so a body left by an earlier row could otherwise be taken for this
        // one's.
        QFile::remove(body);
        // Headers go to standard output and the body to a file, so each can be checked alone.
        // Proxies are bypassed, and curl gives up after 30 s, before the 40 s wait below runs out.
        QStringList args{"-s", "--noproxy", "*", "-D", "-", "-o", body, "--max-time", "30"};
        if (!range.isEmpty())
            args << "-H"
                 << "Range: " + range;
        args << url;
        QProcess p;
        p.start(curl, args);
        QVERIFY(p.waitForFinished(40000));
        const QString head = QString::fromLatin1(p.readAllStandardOutput());
        QVERIFY2(head.startsWith(QStringLiteral("HTTP/1.1 %1").arg(status)), qPrintable(head));
        // Header names may come in any letter case, and lines end in CR LF, so the pattern ignores
        // case and keeps the CR out of the capture.
        const QRegularExpressionMatch cr = QRegularExpression("(?im)^Content-Range: *(.*?)\\r?$").match(head);
        if (status == 416) {
            QCOMPARE(cr.captured(1), QStringLiteral("bytes */%1").arg(kSize));
            return;
        }
        if (status == 206)
            QCOMPARE(cr.captured(1), QStringLiteral("bytes %1-%2/%3").arg(first).arg(last).arg(kSize));
        else
            QVERIFY(!cr.hasMatch());
        QFile f(body);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray got = f.readAll();
        // Both ends of a range are inclusive, hence the + 1: 0-99 is 100 bytes.
        QCOMPARE(got.size(), last - first + 1);
        QCOMPARE(sha(got), sha(clip.mid(first, last - first + 1)));
    }

    void stoppingTheEndpointStopsThePeer()
    {
        b->request("videoStart", {{"relPath", kRel}, {"size", double(kSize)}});
        // Marked before the stop is sent; a mark taken afterwards could already lie behind the
        // peer's status line.
        const int ma = a->mark();
        QVERIFY(b->request("videoStop", {{"relPath", kRel}}).value("ok").toBool());
        QVERIFY(a->waitForStatus("对端取消视频流，已停止对应发送", 5000, ma) >= 0);
    }
};

QTEST_GUILESS_MAIN(TestRangeHosts)
#include "tst_range_hosts.moc"
