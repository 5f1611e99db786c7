// Byte-range fetches into memory: against a serving engine for the exact bytes and the
// refusals, and against a bare peer for the reassembly rules (order, bounds, trimming,
// early ends, time-out). Every callback must arrive on the GUI thread and never inside the
// call that started the fetch.

#include "FilePlaneRig.h"

#include "api/JsonUtil.h"

#include <QCoreApplication>
#include <QTest>
#include <QThread>

using namespace FilePlaneFiles;

namespace {

const QString kSrv = QStringLiteral("dev-srv");
const QString kCli = QStringLiteral("dev-cli");
// The odd 777 bytes keep the size off a multiple of 8192: 3146505 is 384 full chunks and a short
// tail, so reads near the end do not fall on round chunk boundaries.
constexpr qint64 kVideoSize = 3 * 1024 * 1024 + 777;

// What a range callback reported. The defaults are values that a finished fetch would change:
// total starts at -1 because 0 could be a real file size, and calls counts the reports so that a
// second one can be noticed.
struct Outcome
{
    bool done = false;
    bool ok = false;
    QByteArray data;
    qint64 total = -1;
    QString error;
    bool onGuiThread = false;
    int calls = 0;
};

// The lambda holds its own shared_ptr, so the Outcome outlives a test function that a failed
// QVERIFY leaves early; a late callback then still writes to live memory. A repeated callback
// overwrites the earlier result, and calls alone shows that it happened.
RangeCallback record(std::shared_ptr<Outcome> o)
{
    return [o](bool ok, const QByteArray& data, qint64 total, const QString& error) {
        o->done = true;
        o->ok = ok;
        o->data = data;
        o->total = total;
        o->error = error;
        o->onGuiThread = QThread::currentThread() == QCoreApplication::instance()->thread();
        ++o->calls;
    };
}

} // namespace

class TestRange : public QObject
{
    Q_OBJECT

    FilePlaneRig rig;
    std::unique_ptr<EngineNode> srv, cli;
    QString root;
    QByteArray video;
    // Shared by reconnect() and fakeServer() and only ever counted up, so no two sessions of a run
    // get the same number in their sid.
    int sidNo = 0;

    // Returns before the event loop has run again, so the caller can look at done right away to
    // check that nothing was reported from inside the call. Results appear once a QTRY macro or
    // qWait lets events through.
    std::shared_ptr<Outcome> fetch(const QString& rel, qint64 off, qint64 len)
    {
        auto o = std::make_shared<Outcome>();
        cli->engine->fetchRange(rel, off, len, record(o));
        return o;
    }

    void reconnect()
    {
        FilePlaneRig::connectDirect(*cli, 1, *srv, 5, QStringLiteral("sid-r-%1").arg(++sidNo));
    }

    // The client's session with a bare peer instead, which serves by hand.
    std::unique_ptr<FakeFilePeer> fakeServer()
    {
        // The counter goes up in the device ID and is reused unchanged in the sid, so both carry
        // the same number. A failed attach gives nullptr, which is why the tests check the pointer
        // before using it.
        auto p = std::make_unique<FakeFilePeer>();
        p->deviceId = QStringLiteral("fake-srv-%1").arg(++sidNo);
        if (!p->attach(*cli, QStringLiteral("sid-f-%1").arg(sidNo), 1))
            return nullptr;
        return p;
    }

    // Builds the answer an honest server would give to a received REQ: it echoes the path and
    // offset and cuts the length at the end of the file. Offset 0 and length 3000 with size 10000
    // give 3000; with size 2000 they would give 2000. The offset must not exceed size, or the
    // length turns negative.
    static QJsonObject respFor(const QJsonObject& reqMeta, const QString& fileId, qint64 size)
    {
        const qint64 off = JsonUtil::toInt64(reqMeta.value("offset"), 0);
        const qint64 len = JsonUtil::toInt64(reqMeta.value("length"), 0);
        return FilePlane::makeResponse(fileId, reqMeta.value("relPath").toString(), "v.bin", size, 8192, off,
                                       std::min(len, size - off));
    }

private Q_SLOTS:
    void initTestCase()
    {
        TestEnv::setClientIdentity();
        root = TestEnv::scratchDir() + "/range";
        QDir(root).removeRecursively();
        video = randomBytes(kVideoSize, 3);
        QVERIFY(TestEnv::writeFile(root + "/pub/v.mp4", video));
        QVERIFY(rig.listen());
        srv = rig.makeNode(kSrv, {share(root + "/pub")}, root + "/srv-dl");
        cli = rig.makeNode(kCli, {}, root + "/dl");
        QVERIFY(srv && cli);
    }

    void cleanupTestCase()
    {
        cli.reset();
        srv.reset();
    }

    // Runs before each test and each data row. The default timings are put back here because
    // idleTimeOut() shortens them on the client that the tests share.
    void init()
    {
        reconnect();
        cli->engine->setFilePlaneTiming(P2pEngine::FilePlaneTiming());
    }

    // Also called in the middle of refusals() and abortAndSessionReset() to cut the connection.
    // Running it a second time at the end of such a test finds no client sessions left, and the
    // loop does nothing.
    void cleanup()
    {
        FilePlaneEngine* e = cli->engine.get();
        e->onNet([e] {
            // values() makes a separate list, so the loop does not depend on sessionsBySid staying
            // unchanged while its sessions are destroyed.
            const auto sessions = e->sessionsBySid.values();
            for (P2pEngine::PeerSession* s : sessions)
                e->destroySession(s, false, false);
        });
        FilePlaneRig::dropSession(*srv, kCli);
    }

    void exactBytes_data()
    {
        QTest::addColumn<qint64>("offset");
        QTest::addColumn<qint64>("length");
        QTest::addColumn<qint64>("expectedLength");
        QTest::newRow("first 100") << qint64(0) << qint64(100) << qint64(100);
        // 20000 bytes need at least three chunks of 8192, so this row joins several pieces.
        QTest::newRow("across chunk edges") << qint64(8000) << qint64(20000) << qint64(20000);
        QTest::newRow("one MiB window") << qint64(1048576) << qint64(1048576) << qint64(1048576);
        QTest::newRow("to the last byte") << kVideoSize - 5000 << qint64(5000) << qint64(5000);
        // Ten bytes are left at this offset, so 4096 asked for gives 10 and still counts as
        // success. The next row starts exactly at the size and succeeds with no bytes.
        QTest::newRow("past the end") << kVideoSize - 10 << qint64(4096) << qint64(10);
        QTest::newRow("at the end") << kVideoSize << qint64(100) << qint64(0);
    }
    void exactBytes()
    {
        QFETCH(qint64, offset);
        QFETCH(qint64, length);
        QFETCH(qint64, expectedLength);
        auto o = fetch("share0/v.mp4", offset, length);
        QVERIFY(!o->done); // never inside the call
        QTRY_VERIFY(o->done);
        QVERIFY2(o->ok, qPrintable(o->error));
        QVERIFY(o->onGuiThread);
        QCOMPARE(o->total, kVideoSize);
        QCOMPARE(o->data.size(), expectedLength);
        QCOMPARE(o->data, video.mid(offset, expectedLength));
        // Lets the event loop run a little longer, so that a second callback for the same fetch
        // would be counted before the check.
        QTest::qWait(20);
        QCOMPARE(o->calls, 1);
    }

    void sizeProbe_data()
    {
        QTest::addColumn<qint64>("length");
        QTest::newRow("length 0") << qint64(0);
        QTest::newRow("negative length") << qint64(-7);
    }
    void sizeProbe()
    {
        // Both lengths ask for the size alone: the fetch succeeds with no data and total carries
        // the file size. The log is cleared first, so a line from an earlier upload cannot be
        // mistaken for one started here.
        QFETCH(qint64, length);
        srv->log->clear();
        auto o = fetch("share0/v.mp4", 0, length);
        QTRY_VERIFY(o->done);
        QVERIFY(o->ok);
        QVERIFY(o->data.isEmpty());
        QCOMPARE(o->total, kVideoSize);
        // Showing that no upload started needs time in which one could have started; checking
        // straight after the callback would prove little.
        QTest::qWait(50);
        QVERIFY(!srv->log->hasPrefix("status:开始发送"));
    }

    void refusals()
    {
        auto missing = fetch("share0/none.mp4", 0, 10);
        QTRY_VERIFY(missing->done);
        QCOMPARE(missing->error, QStringLiteral("file not found"));
        QVERIFY(!missing->ok);

        // 2000000 bytes are 245 chunks of 8192, far more than one send window, so the first fetch
        // needs several rounds of acknowledgements and is still running when the same range is
        // asked for again. The repeat is refused and the first completes undisturbed.
        auto first = fetch("share0/v.mp4", 0, 2000000);
        auto again = fetch("share0/v.mp4", 0, 2000000);
        QTRY_VERIFY(again->done);
        QCOMPARE(again->error, QStringLiteral("range already in flight"));
        QTRY_VERIFY(first->done);
        QVERIFY(first->ok);

        // Takes the session away, so the next fetch has nobody to ask. Even this immediate refusal
        // has to arrive through the event loop, hence the check that done is still false.
        cleanup();
        auto none = fetch("share0/v.mp4", 0, 10);
        QVERIFY(!none->done);
        QTRY_VERIFY(none->done);
        QCOMPARE(none->error, QStringLiteral("session not ready"));
        QVERIFY(none->onGuiThread);
    }

    void abortAndSessionReset()
    {
        auto p = fakeServer();
        QVERIFY(p);
        auto a = fetch("share0/x", 0, 100000);
        auto b = fetch("share0/y", 0, 100000);
        QVERIFY(p->waitMetas(2));
        const QString fid = QStringLiteral("0123456789abcdef0123456789abcdef");
        // Takes the first REQ to be the one for share0/x, in the order of the two fetch calls.
        // Only that fetch is answered; share0/y stays waiting, so the abort can be checked against
        // a running transfer and a pending one.
        p->sendMeta(respFor(p->got.metas[0], fid, 500000));
        p->sendChunk(fid, 0, false, QByteArray(1000, 'a'));
        // The ack proves that the client has taken the 1000 bytes. Aborting earlier could find
        // nothing received, and the check for partial data below would fail.
        QTRY_VERIFY(!p->got.acks.isEmpty());
        cli->engine->abortPeerFileTransfers("share0/x");
        QTRY_VERIFY(a->done);
        QCOMPARE(a->error, QStringLiteral("aborted"));
        QCOMPARE(a->data, QByteArray(1000, 'a'));
        QCOMPARE(a->total, qint64(500000));
        // The peer hears the done ack for the running transfer and the stream CANCEL.
        QTRY_VERIFY(p->got.metas.size() >= 3);
        QCOMPARE(p->got.metas.last().value("op").toString(), QStringLiteral("CANCEL"));
        QCOMPARE(p->got.metas.last().value("scope").toString(), QStringLiteral("stream"));
        QCOMPARE(p->got.metas.last().value("relPath").toString(), QStringLiteral("share0/x"));
        QVERIFY(p->got.acks.last().done);
        // The abort names one path, so the fetch of share0/y must survive it. Destroying the
        // sessions then ends that fetch with an error of its own.
        QVERIFY(!b->done);
        cleanup();
        QTRY_VERIFY(b->done);
        QCOMPARE(b->error, QStringLiteral("session reset"));
    }

    void reassembly()
    {
        auto p = fakeServer();
        QVERIFY(p);
        auto o = fetch("share0/v", 0, 3000);
        QVERIFY(p->waitMetas(1));
        const QString fid = QStringLiteral("11111111111111111111111111111111");
        p->sendMeta(respFor(p->got.metas[0], fid, 10000));
        // The client learns the file ID from the answer, so it needs time to process that before
        // chunks carrying the ID arrive.
        QTest::qWait(30);
        const QByteArray bytes = randomBytes(3000, 5);
        // 2 and 3 before 1, 3 twice, then something beyond the range.
        p->sendChunk(fid, 1000, false, bytes.mid(1000, 1000));
        p->sendChunk(fid, 2000, true, bytes.mid(2000, 1000));
        p->sendChunk(fid, 2000, true, bytes.mid(2000, 1000));
        p->sendChunk(fid, 9000, false, QByteArray(500, 'z'));
        // Four chunks give eight acks, the duplicate and the out-of-range one included. They all
        // report offset 0, since an ack names the end of the unbroken data and the first 1000
        // bytes are missing. The last flag on the chunk at 2000 does not finish the fetch while
        // that gap is open.
        QTRY_COMPARE(p->got.acks.size(), 8); // every ack twice on a direct session
        for (const auto& a : std::as_const(p->got.acks)) {
            QCOMPARE(a.offset, qint64(0));
            QVERIFY(!a.done);
        }
        QVERIFY(!o->done);
        // Closes the gap: 1000 new bytes join the 2000 held ones, so the offset jumps from 0 to
        // 3000 in one step and the fetch ends. This fifth chunk adds two acks, making ten.
        p->sendChunk(fid, 0, false, bytes.left(1000));
        QTRY_VERIFY(o->done);
        QVERIFY(o->ok);
        QCOMPARE(o->data, bytes);
        QTRY_COMPARE(p->got.acks.size(), 10);
        QCOMPARE(p->got.acks.last().offset, qint64(3000));
        QVERIFY(p->got.acks.last().done);
    }

    void trimmedToTheRange()
    {
        auto p = fakeServer();
        QVERIFY(p);
        auto o = fetch("share0/v", 0, 3000);
        QVERIFY(p->waitMetas(1));
        const QString fid = QStringLiteral("22222222222222222222222222222222");
        p->sendMeta(respFor(p->got.metas[0], fid, 1000000));
        QTest::qWait(30);
        const QByteArray bytes = randomBytes(5000, 6);
        // The chunk runs 2000 bytes past the range. The surplus is cut off before the data is
        // handed over, and the ack says 3000, the end of the range, not 5000.
        p->sendChunk(fid, 0, false, bytes); // more than was asked for
        QTRY_VERIFY(o->done);
        QVERIFY(o->ok);
        QCOMPARE(o->data, bytes.left(3000));
        QTRY_VERIFY(!p->got.acks.isEmpty());
        QCOMPARE(p->got.acks.last().offset, qint64(3000));
    }

    void heldBytesLimit()
    {
        auto p = fakeServer();
        QVERIFY(p);
        auto o = fetch("share0/v", 0, 700000);
        QVERIFY(p->waitMetas(1));
        const QString fid = QStringLiteral("33333333333333333333333333333333");
        p->sendMeta(respFor(p->got.metas[0], fid, 1000000));
        QTest::qWait(30);
        const QByteArray bytes = randomBytes(700000, 8);
        // 65 chunks, 520000 bytes, held beyond a gap; 8192 more do not fit, 4288 more (to
        // exactly 524288) do.
        for (qint64 off = 1000; off < 521000; off += 8000)
            p->sendChunk(fid, off, false, bytes.mid(off, 8000));
        p->sendChunk(fid, 521000, false, bytes.mid(521000, 8192)); // over the limit: dropped
        p->sendChunk(fid, 529192, false, bytes.mid(529192, 4288)); // exactly 524288: held
        QTest::qWait(100);
        p->sendChunk(fid, 0, false, bytes.left(1000));
        // Bytes 0 to 521000 are now unbroken. The ack stops there because the chunk at 521000 was
        // dropped; had it been held, the offset would have gone further.
        QTRY_VERIFY(!p->got.acks.isEmpty() && p->got.acks.last().offset == 521000);
        p->sendChunk(fid, 521000, false, bytes.mid(521000, 8192));
        // The chunk sent again reaches 529192, and the 4288 bytes held behind it carry the offset
        // on to 533480. This shows that the chunk which exactly filled the limit was kept.
        QTRY_VERIFY(p->got.acks.last().offset == 533480);
        // The remaining 166520 bytes go in 21 chunks, the final one cut to 2680 by mid(). None is
        // flagged last: the fetch completes because the range is full.
        for (qint64 off = 533480; off < bytes.size(); off += 8192)
            p->sendChunk(fid, off, false, bytes.mid(off, 8192));
        QTRY_VERIFY(o->done);
        QCOMPARE(o->data, bytes);
    }

    void earlyEnds()
    {
        auto p = fakeServer();
        QVERIFY(p);
        // The peer's file ends inside the range: a chunk flagged last completes the fetch
        // with what there is.
        auto o = fetch("share0/v", 100, 5000);
        QVERIFY(p->waitMetas(1));
        const QString fid = QStringLiteral("44444444444444444444444444444444");
        // Promises 5000 bytes from offset 100, but only 1200 follow. Chunk offsets count from the
        // start of the file, so the first byte of this range travels as offset 100, not 0.
        p->sendMeta(FilePlane::makeResponse(fid, "share0/v", "v", 100 + 5000, 8192, 100, 5000));
        QTest::qWait(30);
        p->sendChunk(fid, 100, true, QByteArray(1200, 'q'));
        QTRY_VERIFY(o->done);
        QVERIFY(o->ok);
        QCOMPARE(o->data, QByteArray(1200, 'q'));

        // An answer whose length says nothing will come completes at once.
        auto e = fetch("share0/w", 4000, 100);
        QVERIFY(p->waitMetas(2));
        p->sendMeta(FilePlane::makeResponse("55555555555555555555555555555555", "share0/w", "w", 4000, 8192,
                                            4000, 0));
        QTRY_VERIFY(e->done);
        QVERIFY(e->ok);
        QVERIFY(e->data.isEmpty());
        QCOMPARE(e->total, qint64(4000));
    }

    void repeatedAnswerKeepsTheData()
    {
        auto p = fakeServer();
        QVERIFY(p);
        auto o = fetch("share0/v", 0, 2000);
        QVERIFY(p->waitMetas(1));
        const QString fid = QStringLiteral("66666666666666666666666666666666");
        const QJsonObject resp = respFor(p->got.metas[0], fid, 2000);
        p->sendMeta(resp);
        QTest::qWait(30);
        p->sendChunk(fid, 0, false, QByteArray(1000, '1'));
        // Two acks stand for one chunk on a direct session, so the first half is in place before
        // the answer is repeated. A client that started over on a repeated answer would lose it.
        QTRY_COMPARE(p->got.acks.size(), 2);
        p->sendMeta(resp);
        // A second answer for the same path with another file ID must not take over. The closing
        // chunk still carries the first ID, so the fetch could not finish if the client had
        // switched.
        p->sendMeta(FilePlane::makeResponse("77777777777777777777777777777777", "share0/v", "v", 2000, 8192,
                                            0, 2000));
        p->sendChunk(fid, 1000, true, QByteArray(1000, '2'));
        QTRY_VERIFY(o->done);
        QCOMPARE(o->data, QByteArray(1000, '1') + QByteArray(1000, '2'));
    }

    void idleTimeOut()
    {
        P2pEngine::FilePlaneTiming t;
        t.rangeIdleMs = 200;
        cli->engine->setFilePlaneTiming(t);
        auto p = fakeServer();
        QVERIFY(p);
        auto lost = fetch("share0/v", 0, 100); // the peer never answers
        QTRY_VERIFY(lost->done);
        QCOMPARE(lost->error, QStringLiteral("range timed out"));
        // The key is free again afterwards.
        auto again = fetch("share0/v", 0, 100);
        QVERIFY(p->waitMetas(2));
        QTRY_VERIFY(again->done);
        QCOMPARE(again->error, QStringLiteral("range timed out"));
    }
};

// Creates a QCoreApplication without any GUI, so the GUI thread of these tests is the main thread,
// where the application object lives.
QTEST_GUILESS_MAIN(TestRange)
#include "tst_range.moc"
