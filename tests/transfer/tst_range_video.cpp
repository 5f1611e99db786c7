// The local video endpoint fed by the engine: a player's requests for "/video" become
// byte-range fetches from the peer that shares the file, over a real loopback session.

#include "FilePlaneRig.h"
#include "transfer/VideoStreamServer.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTest>

using namespace FilePlaneFiles;

namespace {

const QString kSrv = QStringLiteral("dev-srv");
const QString kCli = QStringLiteral("dev-cli");
// 5243201 bytes, so the last valid offset is 5243200.
constexpr qint64 kSize = 5 * 1024 * 1024 + 321;

} // namespace

// Both engines run in this process: `srv` shares the clip and `cli` fetches it. Each test puts its
// own VideoStreamServer on top of `cli`, sends it HTTP requests through `nam`, and compares the
// answers with `video`. The engines and their session last for the whole run, so log lines from
// one test can still be there in the next.
class TestRangeVideo : public QObject
{
    Q_OBJECT

    FilePlaneRig rig;
    std::unique_ptr<EngineNode> srv, cli;
    QByteArray video;
    QNetworkAccessManager nam;

    // The defaults describe a request that never finished: status 0 matches no expected code, so
    // the caller's first check fails.
    struct Answer
    {
        int status = 0;
        QByteArray contentRange;
        qint64 contentLength = -1;
        QByteArray body;
    };

    // Sends one request and waits for it. The wait keeps the event loop running, which the reply
    // needs in order to progress, as does anything the server does on this thread. An empty
    // `range` sends no Range header at all, which is a different case from an invalid one.
    Answer get(VideoStreamServer& server, const QByteArray& range, bool head = false)
    {
        QNetworkRequest req(server.url());
        if (!range.isEmpty())
            req.setRawHeader("Range", range);
        QNetworkReply* reply = head ? nam.head(req) : nam.get(req);
        Answer a;
        if (!QTest::qWaitFor([&] { return reply->isFinished(); }, 20000))
            return a;
        a.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        a.contentRange = reply->rawHeader("Content-Range");
        // A missing header reads as 0 here, so -1 remains only after a time-out.
        a.contentLength = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
        a.body = reply->readAll();
        reply->deleteLater();
        return a;
    }

private Q_SLOTS:
    void initTestCase()
    {
        TestEnv::setClientIdentity();
        const QString root = TestEnv::scratchDir() + "/video";
        QDir(root).removeRecursively();
        video = randomBytes(kSize, 11);
        QVERIFY(TestEnv::writeFile(root + "/pub/clip.mp4", video));
        QVERIFY(rig.listen());
        srv = rig.makeNode(kSrv, {share(root + "/pub")}, root + "/srv-dl");
        cli = rig.makeNode(kCli, {}, root + "/dl");
        QVERIFY(srv && cli);
        // The session needs both nodes, and the server side already has its share by now.
        FilePlaneRig::connectDirect(*cli, 1, *srv, 5, QStringLiteral("sid-video"));
        // Keeps loopback requests from being sent to a proxy configured for the system.
        nam.setProxy(QNetworkProxy::NoProxy);
    }

    // The nodes are released while `rig`, which made them, still exists.
    void cleanupTestCase()
    {
        cli.reset();
        srv.reset();
    }

    void answers_data()
    {
        QTest::addColumn<QByteArray>("range");
        QTest::addColumn<int>("status");
        QTest::addColumn<qint64>("first");
        QTest::addColumn<qint64>("last");
        const qint64 end = kSize - 1;
        QTest::newRow("no range: the whole file") << QByteArray() << 200 << qint64(0) << end;
        QTest::newRow("closed") << QByteArray("bytes=0-99") << 206 << qint64(0) << qint64(99);
        // Range unit names are matched without regard to letter case.
        QTest::newRow("closed, other letter case")
            << QByteArray("BYTES=1000-1999") << 206 << qint64(1000) << qint64(1999);
        QTest::newRow("open-ended") << QByteArray("bytes=4194304-") << 206 << qint64(4194304) << end;
        // Counts back from the end: 5243201 - 500 = 5242701 is the first byte.
        QTest::newRow("suffix") << QByteArray("bytes=-500") << 206 << kSize - 500 << end;
        // The end is cut to 5243200, leaving 243201 bytes.
        QTest::newRow("end beyond the file")
            << QByteArray("bytes=5000000-9999999") << 206 << qint64(5000000) << end;
        // Offset 5243201 equals the size, one past the last byte, so this is the smallest start
        // that cannot be satisfied.
        QTest::newRow("starts at the end") << QByteArray("bytes=5243201-") << 416 << qint64(-1) << qint64(-1);
    }
    void answers()
    {
        QFETCH(QByteArray, range);
        QFETCH(int, status);
        QFETCH(qint64, first);
        QFETCH(qint64, last);
        // A new server for each row, on the same engine, so no row depends on what an earlier
        // server was asked. It goes out of scope with the row.
        VideoStreamServer server(cli->engine.get());
        QVERIFY(server.start(QStringLiteral("share0/clip.mp4"), kSize, QStringLiteral("video/mp4"),
                             QStringLiteral("clip.mp4")));
        QCOMPARE(server.url().host(), QStringLiteral("127.0.0.1"));
        QCOMPARE(server.url().path(), QStringLiteral("/video"));
        const Answer a = get(server, range);
        QCOMPARE(a.status, status);
        if (status == 416) {
            QCOMPARE(a.contentRange, QByteArray("bytes */") + QByteArray::number(kSize));
            return;
        }
        if (status == 206)
            QCOMPARE(a.contentRange,
                     QStringLiteral("bytes %1-%2/%3").arg(first).arg(last).arg(kSize).toLatin1());
        else
            QVERIFY(a.contentRange.isEmpty());
        // The announced length and the bytes received are checked separately, so a body cut short
        // and a wrong header both show up.
        QCOMPARE(a.contentLength, last - first + 1);
        QCOMPARE(a.body.size(), last - first + 1);
        QVERIFY(a.body == video.mid(first, last - first + 1));
    }

    void headAndStop()
    {
        VideoStreamServer server(cli->engine.get());
        // An empty type and name are accepted too.
        QVERIFY(server.start(QStringLiteral("share0/clip.mp4"), kSize, QString(), QString()));
        // Ranges apply to GET only; HEAD describes the whole file without fetching it.
        const Answer h = get(server, "bytes=10-19", true);
        QCOMPARE(h.status, 200);
        QCOMPARE(h.contentLength, kSize);
        QVERIFY(h.body.isEmpty());
        // The same range by GET gives 206 and ten bytes, so the method alone made the difference
        // above.
        const Answer g = get(server, "bytes=10-19");
        QCOMPARE(g.status, 206);
        QCOMPARE(g.body, video.mid(10, 10));
        // Earlier streams may have logged the same status, so the log is emptied just before the
        // stop that has to cause it.
        srv->log->clear();
        server.stop();
        // The peer is told to stop streaming the file.
        QTRY_VERIFY(srv->log->has(QStringLiteral("status:对端取消视频流，已停止对应发送")));
        QVERIFY(!server.isListening());
    }
};

QTEST_GUILESS_MAIN(TestRangeVideo)
#include "tst_range_video.moc"
