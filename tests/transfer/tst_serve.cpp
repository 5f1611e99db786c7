// The serving side over real loopback datagrams, driven by a bare peer holding the other
// half of the session key: what a REQ may reach, what the RESP says, the upload's window,
// rewinds and time-outs, acknowledgements, CANCEL, and hostile frames.

#include "FilePlaneRig.h"

#include "api/JsonUtil.h"

#include <QTest>

#include <atomic>

using namespace FilePlaneFiles;

namespace {

const QString kA = QStringLiteral("share0/a.bin");
// Larger than the send window of 262144 bytes: the file takes 37 chunks of 8192, and an upload of
// it stops after 32 until the peer acknowledges something. Several tests rely on that stop.
constexpr qint64 kASize = 300000;

} // namespace

// One serving engine lives for the whole run, and each test attaches a peer of its own and drives
// it by hand. What a test changes on the engine, its timings, clock or sessions, has to be put
// back before the next one.
class TestServe : public QObject
{
    Q_OBJECT

    FilePlaneRig rig;
    std::unique_ptr<EngineNode> srv;
    QString root;
    QByteArray aBytes;
    int peerNo = 0;

    // The user ID decides which shares the peer can reach; the default 5 is not on the restricted
    // share's list. Each peer gets a new device ID and sid, so it starts without state from
    // earlier tests. A failed attach gives nullptr.
    std::unique_ptr<FakeFilePeer> newPeer(qint64 user = 5, bool fileAllowed = true)
    {
        auto p = std::make_unique<FakeFilePeer>();
        p->deviceId = QStringLiteral("peer-%1").arg(++peerNo);
        if (!p->attach(*srv, QStringLiteral("sid-%1").arg(peerNo), user, fileAllowed))
            return nullptr;
        return p;
    }

    // Takes extra by value and completes the copy. The operation and path are overwritten, while a
    // chunkSize already present is kept, so that response_data() can ask for odd ones.
    static QJsonObject req(const QString& relPath, QJsonObject extra = {})
    {
        extra.insert("op", "REQ");
        extra.insert("relPath", relPath);
        if (!extra.contains("chunkSize"))
            extra.insert("chunkSize", 8192);
        return extra;
    }

    // True if no chunk arrived during the wait. It compares counts from before and after, so
    // earlier chunks do not matter, and new metas or acks go unnoticed.
    bool quiet(FakeFilePeer& p, int ms)
    {
        const int before = int(p.got.chunks.size());
        QTest::qWait(ms);
        return p.got.chunks.size() == before;
    }

private Q_SLOTS:
    void initTestCase()
    {
        TestEnv::setClientIdentity();
        root = TestEnv::scratchDir() + "/serve";
        QDir(root).removeRecursively();
        aBytes = randomBytes(kASize, 1);
        QVERIFY(TestEnv::writeFile(root + "/pub/a.bin", aBytes));
        QVERIFY(TestEnv::writeFile(root + "/pub/sub/b.txt", "bee"));
        QVERIFY(TestEnv::writeFile(root + "/pub/empty.txt", QByteArray()));
        // Each of these 400000-byte files exceeds the send window, so an upload that nobody
        // acknowledges stays open. The flood test needs that to fill its upload slots.
        for (int i = 0; i < 6; ++i)
            QVERIFY(TestEnv::writeFile(root + QStringLiteral("/pub/f%1.bin").arg(i),
                                       randomBytes(400000, 10 + i)));
        QVERIFY(QDir().mkpath(root + "/pub/dir"));
        QVERIFY(TestEnv::writeFile(root + "/secret/s.txt", "secret"));
        // Both links lie inside the shared folder but point outside it, one to a folder and one to
        // a file, so a check of the path's text alone would let them through.
        QVERIFY(QFile::link(root + "/secret", root + "/pub/out"));
        QVERIFY(QFile::link(root + "/secret/s.txt", root + "/pub/s-link.txt"));
        QVERIFY(TestEnv::writeFile(root + "/hidden/h.txt", "hidden"));
        QVERIFY(TestEnv::writeFile(root + "/friends/r.txt", "restricted"));
        QVERIFY(TestEnv::writeFile(root + "/chat/c.txt", "chat file"));

        ShareItemConfig restricted = share(root + "/friends");
        restricted.allowFriends = {7};
        QVERIFY(rig.listen());
        // The restricted folder stands third but is reached as share1, because the SELF_ONLY share
        // takes no number. Changing the order or visibility here shifts the IDs that the tests
        // spell out.
        srv = rig.makeNode(
            QStringLiteral("dev-srv"),
            {share(root + "/pub"), share(root + "/hidden", QStringLiteral("SELF_ONLY")), restricted},
            root + "/dl");
        QVERIFY(srv);
    }

    void cleanupTestCase() { srv.reset(); }

    // Several tests shorten time-outs or limits on the shared engine; this puts the defaults back
    // before each test and data row.
    void init() { srv->engine->setFilePlaneTiming(P2pEngine::FilePlaneTiming()); }

    // Each test's sessions end with it, and with them their uploads.
    void cleanup()
    {
        FilePlaneEngine* e = srv->engine.get();
        e->onNet([e] {
            // The sessions are listed first and then destroyed, so the loop does not walk a map
            // that may be changing under it.
            const auto sessions = e->sessionsBySid.values();
            for (P2pEngine::PeerSession* s : sessions)
                e->destroySession(s, false, false);
        });
        QTest::qWait(20);
    }

    void refusedRequests_data()
    {
        QTest::addColumn<QString>("relPath");
        QTest::addColumn<qint64>("user");
        QTest::newRow("folder") << "share0/dir" << qint64(5);
        QTest::newRow("share root folder") << "share0" << qint64(5);
        QTest::newRow("parent step") << "share0/../secret/s.txt" << qint64(5);
        QTest::newRow("parent step, backslashes") << "share0\\..\\secret\\s.txt" << qint64(5);
        QTest::newRow("link out of the share") << "share0/out/s.txt" << qint64(5);
        QTest::newRow("file link out of the share") << "share0/s-link.txt" << qint64(5);
        // What follows the share ID and its slash is "/etc/hosts", an absolute path. Joining it
        // carelessly could replace the share's root instead of extending it.
        QTest::newRow("absolute remainder") << "share0//etc/hosts" << qint64(5);
        QTest::newRow("hidden share has no id") << "share2/h.txt" << qint64(5);
        QTest::newRow("restricted share, other friend") << "share1/r.txt" << qint64(5);
        QTest::newRow("self-only share, user 0") << "share1/h.txt" << qint64(0);
        QTest::newRow("root id letter case") << "SHARE0/a.bin" << qint64(5);
        // Without its final character this path names a served file. QString keeps the NUL as an
        // ordinary character, so the request is refused only if the path is not cut short at it.
        QTest::newRow("NUL") << QStringLiteral("share0/a.bin") + QChar(0) << qint64(5);
        QTest::newRow("chat file never offered") << "__chat__/0d9e5c1a" << qint64(5);
        QTest::newRow("empty") << "" << qint64(5);
        QTest::newRow("very long") << "share0/" + QString(5000, 'a') << qint64(5);
        QTest::newRow("missing") << "share0/nope.bin" << qint64(5);
    }
    // A missing file and one out of reach get the same error text, so the answer does not tell the
    // peer which it was. The path comes back exactly as sent, even with backslashes, a NUL or
    // thousands of characters.
    void refusedRequests()
    {
        QFETCH(QString, relPath);
        QFETCH(qint64, user);
        auto p = newPeer(user);
        QVERIFY(p);
        p->sendMeta(req(relPath));
        QVERIFY(p->waitMetas(1));
        const QJsonObject m = p->lastMeta();
        QCOMPARE(m.value("op").toString(), QStringLiteral("ERR"));
        QCOMPARE(m.value("error").toString(), QStringLiteral("file not found"));
        QCOMPARE(m.value("relPath").toString(), relPath);
        QVERIFY(quiet(*p, 100));
        // quiet() compares only the chunks before and after its wait; this also rules out any that
        // came before it.
        QVERIFY(p->got.chunks.isEmpty());
    }

    void visibleToItsFriend()
    {
        auto p = newPeer(7);
        QVERIFY(p);
        p->autoAck = true;
        p->sendMeta(req("share1/r.txt"));
        QTRY_COMPARE(p->assembled, QByteArray("restricted"));
        QCOMPARE(p->got.metas.first().value("op").toString(), QStringLiteral("RESP"));
    }

    void response_data()
    {
        QTest::addColumn<QJsonObject>("extra");
        QTest::addColumn<qint64>("offset");
        QTest::addColumn<qint64>("length");
        QTest::addColumn<int>("chunkSize");
        const QString o = "offset", l = "length", c = "chunkSize";
        QTest::newRow("whole") << QJsonObject{} << qint64(0) << kASize << 8192;
        QTest::newRow("resume") << QJsonObject{{o, 1000}} << qint64(1000) << kASize - 1000 << 8192;
        // The offset is cut to the file size, which leaves a length of 0. A negative offset
        // becomes 0 in the next row, so the answered range stays inside the file.
        QTest::newRow("offset beyond size") << QJsonObject{{o, 1e9}} << kASize << qint64(0) << 8192;
        QTest::newRow("negative offset") << QJsonObject{{o, -5}} << qint64(0) << kASize << 8192;
        QTest::newRow("size probe") << QJsonObject{{o, 0}, {l, 0}} << qint64(0) << qint64(0) << 8192;
        // A negative length means the rest of the file, as a missing one does: from offset 10 that
        // is 299990 bytes. A length of exactly 0 is different and asks for the size without any
        // data.
        QTest::newRow("negative length")
            << QJsonObject{{o, 10}, {l, -1}} << qint64(10) << kASize - 10 << 8192;
        QTest::newRow("length past the end")
            << QJsonObject{{o, 299990}, {l, 500}} << qint64(299990) << qint64(10) << 8192;
        QTest::newRow("chunk 4096") << QJsonObject{{c, 4096}, {o, 0}, {l, 0}} << qint64(0) << qint64(0)
                                    << 4096;
        // Zero gives the normal 8192, while a small positive size is raised to the minimum: 100
        // becomes 1024 in the next row. Sizes above 8192 are lowered to it.
        QTest::newRow("chunk 0") << QJsonObject{{c, 0}, {o, 0}, {l, 0}} << qint64(0) << qint64(0) << 8192;
        QTest::newRow("chunk 100") << QJsonObject{{c, 100}, {o, 0}, {l, 0}} << qint64(0) << qint64(0) << 1024;
        QTest::newRow("chunk huge") << QJsonObject{{c, 1e12}, {o, 0}, {l, 0}} << qint64(0) << qint64(0)
                                    << 8192;
    }
    void response()
    {
        QFETCH(QJsonObject, extra);
        auto p = newPeer();
        QVERIFY(p);
        p->sendMeta(req(kA, extra));
        QVERIFY(p->waitMetas(1));
        const QJsonObject m = p->lastMeta();
        QCOMPARE(m.value("op").toString(), QStringLiteral("RESP"));
        QCOMPARE(m.value("relPath").toString(), kA);
        QCOMPARE(m.value("name").toString(), QStringLiteral("a.bin"));
        QCOMPARE(JsonUtil::toInt64(m.value("size"), -1), kASize);
        QVERIFY(QRegularExpression("^[0-9a-f]{32}$").match(m.value("fileId").toString()).hasMatch());
        QTEST(JsonUtil::toInt64(m.value("offset"), -1), "offset");
        QTEST(JsonUtil::toInt64(m.value("length"), -1), "length");
        QTEST(m.value("chunkSize").toInt(), "chunkSize");
        // Rows with a length of 0 must send nothing after the answer. The other rows leave an
        // upload running, which cleanup() ends together with its session.
        QFETCH(qint64, length);
        if (length == 0) {
            QVERIFY(quiet(*p, 150));
            QVERIFY(p->got.chunks.isEmpty());
        }
    }

    void emptyFileHasNoUpload()
    {
        auto p = newPeer();
        QVERIFY(p);
        p->sendMeta(req("share0/empty.txt"));
        QVERIFY(p->waitMetas(1));
        QCOMPARE(JsonUtil::toInt64(p->lastMeta().value("size"), -1), qint64(0));
        QCOMPARE(JsonUtil::toInt64(p->lastMeta().value("length"), -1), qint64(0));
        QVERIFY(quiet(*p, 100));
        // netUploads is read through onNet(), which runs the lambda on the engine's side and hands
        // back its result, so the test does not touch the container directly.
        QCOMPARE(srv->engine->onNet([e = srv->engine.get()] { return e->netUploads.size(); }), 0);
    }

    void wholeFileByteExact()
    {
        auto p = newPeer();
        QVERIFY(p);
        // Needed for the file to arrive whole: without acknowledgements the upload would stop at
        // 262144 of the 300000 bytes.
        p->autoAck = true;
        srv->log->clear();
        p->sendMeta(req(kA));
        QTRY_COMPARE(p->assembled.size(), kASize);
        QCOMPARE(sha256(p->assembled), sha256(aBytes));
        // The peer can have all bytes before its final ack reaches the server, so the closing log
        // line is waited for. After it the upload must be gone from the list.
        QTRY_VERIFY(srv->log->has(QStringLiteral("status:发送完成 300000 bytes")));
        QVERIFY(srv->log->hasPrefix(QStringLiteral("status:首包已发出 → 127.0.0.1:")));
        QCOMPARE(srv->engine->onNet([e = srv->engine.get()] { return e->netUploads.size(); }), 0);
        for (const FilePlane::Chunk& c : std::as_const(p->got.chunks))
            QVERIFY(c.data.size() <= 8192);
        QVERIFY(p->got.chunks.last().last);
    }

    void windowRewindAndTimeOut()
    {
        P2pEngine::FilePlaneTiming t;
        // The watchdog has to fire several times before the time-out does: a full window is sent
        // again after about 150 ms, and the upload is given up after about 700 ms without
        // progress.
        t.watchdogFullMs = 150;
        t.ackTimeoutMs = 700;
        srv->engine->setFilePlaneTiming(t);
        auto p = newPeer();
        QVERIFY(p);
        srv->log->clear();
        p->sendMeta(req(kA));
        // No acknowledgement at all: one window, exactly 32 chunks of 8192 bytes.
        QTRY_COMPARE(p->got.chunks.size(), 32);
        // Shorter than the 150 ms watchdog, so this sees the pause at the full window before the
        // first rewind.
        QVERIFY(quiet(*p, 60));
        qint64 sent = 0;
        for (const auto& c : std::as_const(p->got.chunks))
            sent += c.data.size();
        QCOMPARE(sent, qint64(P2pEngine::fileSendWindowBytes()));
        // The watchdog rewinds to the acknowledged offset and sends the window again...
        QTRY_VERIFY(p->got.chunks.size() >= 64);
        // Index 32 is the first chunk of the second pass. Nothing was acknowledged, so it starts
        // at offset 0 again.
        QCOMPARE(p->got.chunks.at(32).offset, qint64(0));
        // ... until nothing has been acknowledged for longer than the time-out.
        QTRY_VERIFY(srv->log->has(QStringLiteral("status:发送超时：对端未确认")));
        // Longer than two watchdog periods, so another rewind would show up if the upload were
        // still alive.
        QVERIFY(quiet(*p, 400));
    }

    void acknowledgements()
    {
        P2pEngine::FilePlaneTiming t;
        t.watchdogFullMs = t.watchdogMs = 60000; // no rewind while the test looks
        srv->engine->setFilePlaneTiming(t);
        auto p = newPeer();
        QVERIFY(p);
        srv->log->clear();
        p->sendMeta(req("share0/f0.bin"));
        QTRY_COMPARE(p->got.chunks.size(), 32);
        const QString fid = p->got.chunks.first().fileId;
        // Unknown file IDs change nothing; a stale ack still asks for a pass, which finds
        // the window full.
        p->sendAck(QStringLiteral("0123456789abcdef0123456789abcdef"), 1 << 20, true);
        p->sendAck(fid, 0, false);
        QVERIFY(quiet(*p, 100));
        // An ack opens the window by what it acknowledges: 8 more chunks.
        p->sendAck(fid, 65536, false);
        // 65536 acknowledged bytes make room for 65536 more, which is 8 chunks of 8192, so 32
        // become 40. The last of them starts at 262144 + 57344 = 319488.
        QTRY_COMPARE(p->got.chunks.size(), 40);
        QCOMPARE(p->got.chunks.last().offset, qint64(262144 + 7 * 8192));
        // Done at a quarter of the file ends the upload at once, reporting its end offset.
        p->sendAck(fid, 100000, true);
        // The done flag outweighs the offset: the ack says 100000, yet the upload ends and the log
        // names 400000, the end of the file.
        QTRY_VERIFY(srv->log->has(QStringLiteral("status:发送完成 400000 bytes")));
        QVERIFY(quiet(*p, 150));
    }

    void ackBeyondTheEnd()
    {
        auto p = newPeer();
        QVERIFY(p);
        srv->log->clear();
        p->sendMeta(req(kA));
        QTRY_COMPARE(p->got.chunks.size(), 32);
        // An offset far beyond the file counts as all of it. The upload finishes as complete at
        // 300000 bytes although only 262144 had been sent, and the done flag is not needed for
        // that.
        p->sendAck(p->got.chunks.first().fileId, 1LL << 50, false);
        QTRY_VERIFY(srv->log->has(QStringLiteral("status:发送完成 300000 bytes")));
        QVERIFY(quiet(*p, 100));
    }

    void cancelStopsTheUpload()
    {
        auto p = newPeer();
        QVERIFY(p);
        srv->log->clear();
        p->sendMeta(req(kA));
        QTRY_COMPARE(p->got.chunks.size(), 32);
        p->sendMeta(QJsonObject{{"op", "CANCEL"}, {"scope", "all"}});
        QTRY_VERIFY(srv->log->has(QStringLiteral("status:对端取消传输，已停止发送")));
        QCOMPARE(srv->engine->onNet([e = srv->engine.get()] { return e->netUploads.size(); }), 0);
        // Acks for it now reach nothing.
        p->sendAck(p->got.chunks.first().fileId, 65536, false);
        // This ack would open the window by 8 chunks if the upload still existed, so silence shows
        // that it is gone.
        QVERIFY(quiet(*p, 200));
    }

    void streamCancelSparesYoungStreams()
    {
        // The grace is measured on the engine's clock, which the test holds still.
        auto now = std::make_shared<std::atomic<qint64>>(1000000);
        // The lambda shares ownership of the counter, so it stays valid for as long as the engine
        // keeps the clock. It is atomic because the engine may read it while the test moves it on.
        srv->engine->setClock([now] { return now->load(); });
        auto p = newPeer();
        QVERIFY(p);
        auto uploads = [&] {
            return srv->engine->onNet([e = srv->engine.get()] { return e->netUploads.size(); });
        };
        p->sendMeta(req(kA, {{"offset", 0}, {"length", 200000}}));
        p->sendMeta(req("share0/f0.bin")); // whole file: never a stream
        // Both uploads must be registered while the clock still shows 1000000; one that started
        // after the step below would have a different age. The ranged one fits in a window, but
        // without an ack it stays listed.
        QTRY_COMPARE(uploads(), 2);
        *now += 799;
        srv->log->clear();
        p->sendMeta(QJsonObject{{"op", "CANCEL"}, {"scope", "stream"}, {"relPath", kA}});
        QTRY_VERIFY(srv->log->has(QStringLiteral("status:对端取消视频流，已停止对应发送")));
        // At an age of 799 ms the range upload is spared. The log line shows that the CANCEL has
        // been handled by now, so the count is not simply read too early.
        QCOMPARE(uploads(), 2);
        *now += 1;
        // One more millisecond brings the age to 800, and the range upload goes. This CANCEL names
        // no path and still leaves the whole-file upload alone.
        p->sendMeta(QJsonObject{{"op", "CANCEL"}, {"scope", "stream"}});
        QTRY_COMPARE(uploads(), 1);
        srv->engine->setClock({});
    }

    void sessionWithoutFileTransfer()
    {
        // The path is one that other peers may fetch, so the refusal comes from the session's
        // missing permission, and its error text differs from that for a path out of reach.
        auto p = newPeer(5, false);
        QVERIFY(p);
        p->sendMeta(req(kA));
        QVERIFY(p->waitMetas(1));
        QCOMPARE(p->lastMeta().value("op").toString(), QStringLiteral("ERR"));
        QCOMPARE(p->lastMeta().value("error").toString(), QStringLiteral("file transfer not allowed"));
        QVERIFY(quiet(*p, 100));
    }

    void floodOfRequestsIsBounded()
    {
        P2pEngine::FilePlaneTiming t;
        t.maxUploadsPerSession = 4;
        srv->engine->setFilePlaneTiming(t);
        auto p = newPeer();
        QVERIFY(p);
        // The same path again supersedes the running upload instead of adding one.
        for (int i = 0; i < 20; ++i)
            p->sendMeta(req("share0/f0.bin"));
        for (int i = 1; i < 6; ++i)
            p->sendMeta(req(QStringLiteral("share0/f%1.bin").arg(i)));
        // Each request gets one answer. The 20 for f0 are accepted and share one slot, f1 to f3
        // take the other three, and f4 and f5 are refused: 23 RESP and 2 ERR. No acks are sent, so
        // no upload finishes and frees a slot meanwhile.
        QVERIFY(p->waitMetas(25));
        int resp = 0, err = 0;
        for (const QJsonObject& m : std::as_const(p->got.metas)) {
            if (m.value("op") == "RESP")
                ++resp;
            else if (m.value("error") == "too many transfers")
                ++err;
        }
        QCOMPARE(resp, 23);
        QCOMPARE(err, 2);
        QCOMPARE(srv->engine->onNet([e = srv->engine.get()] { return e->netUploads.size(); }), 4);
    }

    void chatFiles()
    {
        auto p = newPeer();
        QVERIFY(p);
        const QString sid = p->sid;
        const QString chatPath = QStringLiteral("__chat__/5b1f0f8e-2d4f-4a54-9e4e-3c1a4f0b9d11");
        const QString local = root + "/chat/c.txt";
        // The file lies outside the shared folders, so this entry in the session's own map is what
        // makes it reachable. The map is changed through onNet(), and the values are captured by
        // copy.
        srv->engine->onNet([e = srv->engine.get(), sid, chatPath, local] {
            e->sessionBySid(sid)->chatFiles.insert(chatPath, local);
        });
        p->autoAck = true;
        p->sendMeta(req(chatPath));
        QTRY_COMPARE(p->assembled, QByteArray("chat file"));
    }

    void hostileFrames()
    {
        auto p = newPeer();
        QVERIFY(p);
        const QString sid = p->sid;
        auto peerAddr = [&] {
            return srv->engine->onNet([e = srv->engine.get(), sid] {
                const auto* s = e->sessionBySid(sid);
                return qMakePair(s->peerAddr, s->peerPort);
            });
        };
        const auto home = peerAddr();
        // A valid request of length 0, so it would bring one answer and no chunks. It is kept
        // unsent while altered copies are tried, and goes out at the end as the authentic frame.
        const QByteArray good =
            p->frame(FilePlane::KindMeta, JsonUtil::toBytes(req(kA, {{"offset", 0}, {"length", 0}})));

        // From another address: a frame sealed with another key is dropped and moves
        // nothing; structural garbage of every kind is dropped.
        QUdpSocket other;
        QVERIFY(other.bind(QHostAddress(QStringLiteral("127.0.0.1")), 0));
        // Derives a key for the same sid from an unrelated key pair. The frame therefore names an
        // existing session but cannot be opened with that session's key.
        SessionCrypto stranger;
        SessionCrypto strangerPeer;
        stranger.derive(strangerPeer.publicKeyX509(), sid);
        QList<QByteArray> bad;
        bad << p->frame(FilePlane::KindMeta, JsonUtil::toBytes(req(kA)), &stranger);
        QByteArray flipped = good;
        // Changes a single bit of the last byte and leaves the frame's structure intact, so it has
        // to be rejected by the authentication of the sealed content.
        flipped[flipped.size() - 1] = char(flipped.at(flipped.size() - 1) ^ 1);
        bad << flipped;
        bad << FilePlane::encodeFrame(FilePlane::KindMeta, sid.toUtf8(), "x", QByteArray(27, 'x'));
        QByteArray v2 = good;
        v2[4] = 2;
        bad << v2;
        QByteArray magic = good;
        magic[3] = '2';
        bad << magic;
        bad << good.left(9);
        bad << QByteArray("VLF1\x01\x03\x00\x00", 8);
        QByteArray longSid = good;
        longSid[8] = char(250);
        bad << longSid;
        bad << FilePlane::encodeFrame(FilePlane::KindMeta, "no-such-session", "x", QByteArray(60, 'z'));
        // Sent from a second socket, because a frame that was wrongly accepted would also move the
        // session's address. The address compared below reveals that even if no answer is sent.
        for (const QByteArray& b : std::as_const(bad))
            other.writeDatagram(b, QHostAddress(QStringLiteral("127.0.0.1")), p->enginePort);
        QTest::qWait(150);
        QVERIFY(p->got.metas.isEmpty());
        QCOMPARE(peerAddr(), home);

        // A plain that is no valid chunk or meta, under the right key, does nothing either.
        p->sendBytes(p->frame(FilePlane::KindChunk, QByteArray("\x40", 1)));
        // The literal is split because a hex escape takes every hex digit that follows: "\x05ab"
        // would be read as one escape, not as the three bytes 05, a and b.
        p->sendBytes(p->frame(FilePlane::KindAck, QByteArray("\x05"
                                                             "ab",
                                                             3)));
        p->sendBytes(p->frame(FilePlane::KindMeta, QByteArray("{\"op\":")));
        p->sendBytes(p->frame(9, QByteArray("x")));

        // An authentic frame from a new address moves the session there and is answered.
        other.writeDatagram(good, QHostAddress(QStringLiteral("127.0.0.1")), p->enginePort);
        QTRY_VERIFY(other.hasPendingDatagrams());
        // The session now points to the second socket's port. It also shows that the altered
        // copies did not use up the original frame, which was still accepted as new.
        QCOMPARE(peerAddr().second, other.localPort());
    }

    void replayedAndReflectedRequests()
    {
        auto p = newPeer();
        QVERIFY(p);
        const QByteArray probe =
            p->frame(FilePlane::KindMeta, JsonUtil::toBytes(req(kA, {{"offset", 0}, {"length", 0}})));
        p->sendBytes(probe);
        QVERIFY(p->waitMetas(1));
        p->sendBytes(probe); // the same frame again: acted on once
        QTest::qWait(100);
        // A second RESP would mean that the repeated frame was acted on again. The request has
        // length 0, so the metas are all there is to count.
        QCOMPARE(p->got.metas.size(), 1);

        // A REQ of the engine's own, sent back to it, is not taken for the peer's.
        srv->engine->fetchRange(kA, 0, 100, [](bool, const QByteArray&, qint64, const QString&) {});
        QVERIFY(p->waitMetas(2));
        QCOMPARE(p->got.metas.last().value("op").toString(), QStringLiteral("REQ"));
        // Returns the engine's own sealed bytes unchanged. The engine does serve this path, so if
        // it took the frame for the peer's request it would answer, and a third meta would arrive.
        p->sendBytes(p->got.rawMetas.last());
        QTest::qWait(100);
        QCOMPARE(p->got.metas.size(), 2);
    }

    void chunkSizeRules()
    {
        auto p = newPeer();
        QVERIFY(p);
        const QString sid = p->sid;
        FilePlaneEngine* e = srv->engine.get();
        auto preferredAt = [&](const QString& addr, bool relay) {
            // Address and relay flag are swapped, used and restored within one onNet() call, so
            // other work queued there does not see the made-up values.
            return e->onNet([e, sid, addr, relay] {
                P2pEngine::PeerSession* s = e->sessionBySid(sid);
                const QHostAddress keep = s->peerAddr;
                const bool keepRelay = s->relay;
                s->peerAddr = addr.isEmpty() ? QHostAddress() : QHostAddress(addr);
                s->relay = relay;
                const int v = e->preferredFileChunkSize(s);
                s->peerAddr = keep;
                s->relay = keepRelay;
                return v;
            });
        };
        QCOMPARE(preferredAt("127.0.0.1", false), 8192);
        QCOMPARE(preferredAt("192.168.1.7", false), 8192);
        QCOMPARE(preferredAt("172.16.0.1", false), 8192);
        QCOMPARE(preferredAt("172.32.0.1", false), 1024);
        QCOMPARE(preferredAt("10.1.2.3", false), 8192);
        QCOMPARE(preferredAt("169.254.3.3", false), 8192);
        QCOMPARE(preferredAt("fd00::1", false), 8192);
        QCOMPARE(preferredAt("8.8.8.8", false), 1024);
        // With no address known yet, the small size is used, as for a public one.
        QCOMPARE(preferredAt("", false), 1024);
        // The relay flag outweighs the address: the same public address gets 1024 directly but
        // 8192 through a relay.
        QCOMPARE(preferredAt("8.8.8.8", true), 8192);
    }
};

QTEST_GUILESS_MAIN(TestServe)
#include "tst_serve.moc"
