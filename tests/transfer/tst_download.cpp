// Downloads between two engines in one process over a keyed direct session on loopback:
// byte-exact completion, no overwrite, open-after, pause by a lost session and resume from
// the partial file, a partial file that no longer matches, cancel, the receive time-out,
// and the refusals.

#include "FilePlaneRig.h"

#include <QFileInfo>
#include <QRandomGenerator>
#include <QTest>
#include <QUdpSocket>

#include <algorithm>
#include <atomic>
#include <utility>

using namespace FilePlaneFiles;

namespace {

const QString kSrv = QStringLiteral("dev-srv");
const QString kCli = QStringLiteral("dev-cli");
constexpr qint64 kBigSize = 6 * 1024 * 1024 + 12345;

// Sits between two engines as their peer address: each side talks to its own socket of the
// proxy, which passes datagrams on from the other. Chunk and ack frames (their kind lies
// in the clear header) are lost, duplicated or held back behind the next one by seeded
// chance; requests and answers pass untouched, since nothing resends those.
class LossyFileProxy
{
public:
    struct Odds
    {
        double loseChunk = 0, loseAck = 0, duplicate = 0, reorder = 0;
    };

    LossyFileProxy(quint16 toA, quint16 toB, Odds odds, quint32 seed) : rng(seed), odds(odds)
    {
        sides[0].peer = toA;
        sides[1].peer = toB;
        for (int i = 0; i < 2; ++i) {
            sides[i].socket.bind(QHostAddress(QStringLiteral("127.0.0.1")), 0);
            sides[i].socket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4 * 1024 * 1024);
            QObject::connect(&sides[i].socket, &QUdpSocket::readyRead, &sides[i].socket,
                             [this, i] { pass(i); });
        }
    }
    // The port side A (B) is to send to.
    quint16 portForA() const { return sides[0].socket.localPort(); }
    quint16 portForB() const { return sides[1].socket.localPort(); }
    int lost = 0;

private:
    struct Side
    {
        QUdpSocket socket;
        quint16 peer = 0; // the engine this socket faces
        QByteArray held;
    };

    bool chance(double p) { return p > 0 && rng.generateDouble() < p; }

    // A datagram that came in on side i goes out of the other side to its engine.
    void pass(int i)
    {
        Side& out = sides[1 - i];
        while (sides[i].socket.hasPendingDatagrams()) {
            const QByteArray d = sides[i].socket.receiveDatagram().data();
            const char kind = d.size() > 5 && d.startsWith("VLF1") ? d.at(5) : 0;
            if ((kind == FilePlane::KindChunk && chance(odds.loseChunk)) ||
                (kind == FilePlane::KindAck && chance(odds.loseAck))) {
                ++lost;
                continue;
            }
            const QHostAddress to(QStringLiteral("127.0.0.1"));
            if ((kind == FilePlane::KindChunk || kind == FilePlane::KindAck) && out.held.isEmpty() &&
                chance(odds.reorder)) {
                out.held = d;
                continue;
            }
            out.socket.writeDatagram(d, to, out.peer);
            if (kind != 0 && chance(odds.duplicate))
                out.socket.writeDatagram(d, to, out.peer);
            if (!out.held.isEmpty())
                out.socket.writeDatagram(std::exchange(out.held, {}), to, out.peer);
        }
    }

    QRandomGenerator rng;
    Odds odds;
    Side sides[2];
};

} // namespace

class TestDownload : public QObject
{
    Q_OBJECT

    FilePlaneRig rig;
    std::unique_ptr<EngineNode> srv, cli;
    QString root, dl;
    QByteArray big;
    int sidNo = 0;

    void reconnect()
    {
        const QString sid = QStringLiteral("sid-dl-%1").arg(++sidNo);
        FilePlaneRig::connectDirect(*cli, 1, *srv, 5, sid);
    }

    void disconnect()
    {
        FilePlaneRig::dropSession(*cli, kSrv);
        FilePlaneRig::dropSession(*srv, kCli);
    }

    // Ends the client's session the moment its download has written at least `bytes`:
    // the drop runs on the network thread inside the progress report, so the transfer is
    // cut in the middle however fast loopback is.
    QMetaObject::Connection dropAt(qint64 bytes)
    {
        FilePlaneEngine* e = cli->engine.get();
        auto fired = std::make_shared<std::atomic<bool>>(false);
        return QObject::connect(
            e, &P2pEngine::downloadProgress, e,
            [e, bytes, fired](const QString&, qint64 received, qint64) {
                if (received >= bytes && !fired->exchange(true))
                    e->destroySession(e->sessionByDevice(kSrv), false, true);
            },
            Qt::DirectConnection);
    }

    QString finishedPath(const QString& relPath) const
    {
        const QStringList f = cli->log->matching("finished:" + relPath + ":");
        if (f.isEmpty())
            return {};
        QString line = f.last().mid(QStringLiteral("finished:").size() + relPath.size() + 1);
        return line.left(line.size() - 2);
    }

private Q_SLOTS:
    void initTestCase()
    {
        TestEnv::setClientIdentity();
        root = TestEnv::scratchDir() + "/download";
        QDir(root).removeRecursively();
        dl = root + "/dl";
        big = randomBytes(kBigSize, 7);
        QVERIFY(TestEnv::writeFile(root + "/pub/big.bin", big));
        QVERIFY(TestEnv::writeFile(root + "/pub/small.txt", "small file"));
        QVERIFY(TestEnv::writeFile(root + "/pub/empty.txt", QByteArray()));
        QVERIFY(rig.listen());
        srv = rig.makeNode(kSrv, {share(root + "/pub")}, root + "/srv-dl");
        cli = rig.makeNode(kCli, {}, dl);
        QVERIFY(srv && cli);
        reconnect();
    }

    void cleanupTestCase()
    {
        cli.reset();
        srv.reset();
    }

    void init()
    {
        cli->log->clear();
        srv->log->clear();
        QDir(dl).removeRecursively();
    }

    void completesByteExact()
    {
        cli->engine->downloadFileFrom(kSrv, "share0/big.bin", QString(), false);
        QTRY_VERIFY_WITH_TIMEOUT(cli->log->hasPrefix("finished:share0/big.bin:"), 20000);
        const QString path = finishedPath("share0/big.bin");
        QCOMPARE(QFileInfo(path).absoluteFilePath(), QFileInfo(dl + "/big.bin").absoluteFilePath());
        QCOMPARE(sha256(TestEnv::readFile(path)), sha256(big));
        QVERIFY(cli->log->has(QStringLiteral("progress:share0/big.bin:%1:%1").arg(kBigSize)));
        QVERIFY(!cli->log->hasPrefix("failed:"));
        QTRY_VERIFY(srv->log->has(QStringLiteral("status:发送完成 %1 bytes").arg(kBigSize)));
    }

    // The intake takes datagrams out of the socket in batches. Bursts of chunks longer than
    // one pass of it, with peer messages among them, must all be handled, in order, and a
    // burst that follows a quiet moment must still be noticed.
    void burstsWithMessagesBetweenStayExact()
    {
        FakeFilePeer peer;
        QVERIFY(peer.attach(*cli, QStringLiteral("sid-burst"), 77));
        const QString rel = QStringLiteral("share0/burst.bin");
        cli->engine->downloadFileFrom(peer.deviceId, rel, QString(), false);
        QVERIFY(peer.waitMetas(1));
        QCOMPARE(peer.lastMeta().value("op").toString(), QString("REQ"));

        const qint64 chunk = 8192;
        const int perBurst = 30, bursts = 3;
        const QByteArray data = randomBytes(chunk * perBurst * bursts - 100, 11);
        const QString fid = QStringLiteral("00112233445566778899aabbccddeeff");
        peer.sendMeta(
            FilePlane::makeResponse(fid, rel, "burst.bin", data.size(), int(chunk), 0, data.size()));
        const int messagesBefore = cli->engine->intakeCounters().peerMessages;
        qint64 at = 0;
        for (int b = 0; b < bursts; ++b) {
            for (int i = 0; i < perBurst; ++i) {
                const QByteArray part = data.mid(at, chunk);
                peer.sendChunk(fid, at, at + part.size() >= data.size(), part);
                at += part.size();
                if (i % 10 == 5)
                    peer.sendBytes(R"({"type":"NOT_A_KNOWN_TYPE"})");
            }
            // Stored and acknowledged before the next burst leaves.
            QTRY_VERIFY_WITH_TIMEOUT(
                std::any_of(peer.got.acks.cbegin(), peer.got.acks.cend(),
                            [&](const FilePlane::Ack& a) { return a.fileId == fid && a.offset == at; }),
                5000);
            QTest::qWait(50);
        }
        QTRY_VERIFY_WITH_TIMEOUT(cli->log->hasPrefix("finished:" + rel + ":"), 10000);
        QCOMPARE(sha256(TestEnv::readFile(finishedPath(rel))), sha256(data));
        QVERIFY(peer.got.acks.last().done);
        QTRY_COMPARE(cli->engine->intakeCounters().peerMessages - messagesBefore, bursts * 3);
        FilePlaneRig::dropSession(*cli, peer.deviceId);
    }

    void neverOverwrites()
    {
        QVERIFY(TestEnv::writeFile(dl + "/small.txt", "mine"));
        cli->engine->downloadFile("share0/small.txt", QString(), false);
        QTRY_VERIFY(cli->log->hasPrefix("finished:share0/small.txt:"));
        const QString path = finishedPath("share0/small.txt");
        QCOMPARE(QFileInfo(path).fileName(), QStringLiteral("small (1).txt"));
        QCOMPARE(TestEnv::readFile(path), QByteArray("small file"));
        QCOMPARE(TestEnv::readFile(dl + "/small.txt"), QByteArray("mine"));
    }

    void emptyFile()
    {
        QVERIFY(TestEnv::writeFile(dl + "/empty.txt", "taken"));
        cli->engine->downloadFile("share0/empty.txt", QString(), true);
        QTRY_VERIFY(cli->log->hasPrefix("finished:share0/empty.txt:"));
        const QString path = finishedPath("share0/empty.txt");
        QCOMPARE(QFileInfo(path).fileName(), QStringLiteral("empty (1).txt"));
        QVERIFY(QFileInfo(path).isFile());
        QCOMPARE(QFileInfo(path).size(), qint64(0));
        QCOMPARE(TestEnv::readFile(dl + "/empty.txt"), QByteArray("taken"));
        QVERIFY(cli->log->has("status:download begin 0 bytes"));

        // A name longer than the file system takes is shortened like any other download's.
        const QString longOut = dl + "/" + QString(300, QChar(0x7A7A)) + ".txt";
        cli->engine->downloadFile("share0/empty.txt", longOut, false);
        QTRY_COMPARE(cli->log->matching("finished:share0/empty.txt:").size(), 2);
        const QString shortened = finishedPath("share0/empty.txt");
        QVERIFY(QFileInfo(shortened).isFile());
        QVERIFY(QFileInfo(shortened).fileName().toUtf8().size() <= 255);
        QVERIFY(shortened.endsWith(".txt"));
    }

    void openAfter()
    {
        QStringList opened;
        QObject ctx;
        cli->engine->setFileOpener([&opened, &ctx](const QString& path) {
            QMetaObject::invokeMethod(&ctx, [&opened, path] { opened << path; });
        });
        const QString out = dl + "/open/me.txt";
        cli->engine->downloadFile("share0/small.txt", out, true);
        QTRY_COMPARE(opened, QStringList{QFileInfo(out).absoluteFilePath()});
        QVERIFY(cli->log->has("finished:share0/small.txt:" + out + ":1"));
        cli->engine->setFileOpener({});
    }

    void refusals()
    {
        cli->engine->downloadFileFrom("dev-nobody", "share0/big.bin", QString(), false);
        QTRY_VERIFY(cli->log->has("failed:share0/big.bin:session not ready"));
        cli->engine->downloadFile("share0/none.bin", QString(), false);
        QTRY_VERIFY(cli->log->has("failed:share0/none.bin:file not found"));
        cli->engine->downloadFile("share0/../pub/big.bin", QString(), false);
        QTRY_VERIFY(cli->log->has("failed:share0/../pub/big.bin:file not found"));
        cli->engine->resumeDownload("share0/none.bin"); // nothing paused: silent
        QTest::qWait(50);
        QVERIFY(!cli->log->hasPrefix("status:请先重新连接"));
    }

    void alreadyRunning()
    {
        const auto c = dropAt(1 << 20);
        cli->engine->downloadFile("share0/big.bin", QString(), false);
        cli->engine->downloadFile("share0/big.bin", QString(), false);
        QTRY_VERIFY(cli->log->has("status:已在下载中: share0/big.bin"));
        QTRY_VERIFY_WITH_TIMEOUT(cli->log->hasPrefix("paused:share0/big.bin:"), 20000);
        QObject::disconnect(c);
        FilePlaneRig::dropSession(*srv, kCli);
        reconnect();
        cli->engine->cancelDownload("share0/big.bin");
        QTRY_VERIFY(cli->log->has("cancelled:share0/big.bin"));
    }

    void pauseThenResume()
    {
        const auto c = dropAt(2 << 20);
        cli->engine->downloadFile("share0/big.bin", QString(), false);
        QTRY_VERIFY_WITH_TIMEOUT(cli->log->hasPrefix("paused:share0/big.bin:"), 20000);
        QObject::disconnect(c);
        FilePlaneRig::dropSession(*srv, kCli);
        const QStringList p = cli->log->matching("paused:share0/big.bin:").last().split(':');
        const qint64 received = p.at(2).toLongLong();
        QCOMPARE(p.at(3).toLongLong(), kBigSize);
        QVERIFY(received >= (2 << 20) && received < kBigSize);
        QCOMPARE(QFileInfo(dl + "/big.bin").size(), received);
        QVERIFY(!cli->log->hasPrefix("finished:"));

        // Without a session: nothing to resume on.
        cli->engine->resumeDownload("share0/big.bin");
        QTRY_VERIFY(cli->log->has("status:请先重新连接后再继续"));

        reconnect();
        srv->log->clear();
        cli->engine->resumeDownload("share0/big.bin");
        QTRY_VERIFY_WITH_TIMEOUT(cli->log->hasPrefix("finished:share0/big.bin:"), 20000);
        // The peer was asked for the rest only.
        QVERIFY(srv->log->hasPrefix(
            QStringLiteral("status:开始发送 big.bin (%1 bytes").arg(kBigSize - received)));
        QCOMPARE(QFileInfo(finishedPath("share0/big.bin")).fileName(), QStringLiteral("big.bin"));
        QCOMPARE(sha256(TestEnv::readFile(dl + "/big.bin")), sha256(big));
        QCOMPARE(cli->engine->onNet([e = cli->engine.get()] { return e->pausedDownloads.size(); }), 0);
    }

    void resumeAfterKeyExchangeAndLostPartial()
    {
        const auto c = dropAt(1 << 20);
        cli->engine->downloadFile("share0/big.bin", QString(), false);
        QTRY_VERIFY_WITH_TIMEOUT(cli->log->hasPrefix("paused:share0/big.bin:"), 20000);
        QObject::disconnect(c);
        FilePlaneRig::dropSession(*srv, kCli);
        QVERIFY(QFile::remove(dl + "/big.bin"));
        reconnect();
        srv->log->clear();
        // What the key exchange does once the device is keyed again.
        cli->engine->onNet([e = cli->engine.get()] { e->resumePausedForDevice(kSrv); });
        QTRY_VERIFY_WITH_TIMEOUT(cli->log->hasPrefix("finished:share0/big.bin:"), 20000);
        QVERIFY(srv->log->hasPrefix(QStringLiteral("status:开始发送 big.bin (%1 bytes").arg(kBigSize)));
        QCOMPARE(sha256(TestEnv::readFile(finishedPath("share0/big.bin"))), sha256(big));
    }

    void partialChangedMeanwhile()
    {
        const auto c = dropAt(1 << 20);
        cli->engine->downloadFile("share0/big.bin", QString(), false);
        QTRY_VERIFY_WITH_TIMEOUT(cli->log->hasPrefix("paused:share0/big.bin:"), 20000);
        QObject::disconnect(c);
        FilePlaneRig::dropSession(*srv, kCli);
        // Someone cut the partial file: it no longer holds what was received.
        QFile partial(dl + "/big.bin");
        QVERIFY(partial.resize(1000));
        reconnect();
        srv->log->clear();
        cli->engine->resumeDownload("share0/big.bin");
        QTRY_VERIFY_WITH_TIMEOUT(cli->log->hasPrefix("finished:share0/big.bin:"), 20000);
        QVERIFY(srv->log->hasPrefix(QStringLiteral("status:开始发送 big.bin (%1 bytes").arg(kBigSize)));
        const QString path = finishedPath("share0/big.bin");
        QCOMPARE(QFileInfo(path).fileName(), QStringLiteral("big (1).bin"));
        QCOMPARE(sha256(TestEnv::readFile(path)), sha256(big));
        QCOMPARE(QFileInfo(dl + "/big.bin").size(), qint64(1000)); // not ours to overwrite
    }

    void partialLongerThanTheRemoteFile()
    {
        QVERIFY(TestEnv::writeFile(root + "/pub/changing.bin", big));
        const auto c = dropAt(3 << 20);
        cli->engine->downloadFile("share0/changing.bin", QString(), false);
        QTRY_VERIFY_WITH_TIMEOUT(cli->log->hasPrefix("paused:share0/changing.bin:"), 20000);
        QObject::disconnect(c);
        FilePlaneRig::dropSession(*srv, kCli);
        // The file changes on the peer and is now shorter than what we hold.
        const QByteArray now = randomBytes(1 << 20, 99);
        QVERIFY(TestEnv::writeFile(root + "/pub/changing.bin", now));
        reconnect();
        cli->engine->resumeDownload("share0/changing.bin");
        QTRY_VERIFY_WITH_TIMEOUT(cli->log->hasPrefix("finished:share0/changing.bin:"), 20000);
        const QString path = finishedPath("share0/changing.bin");
        QCOMPARE(QFileInfo(path).fileName(), QStringLiteral("changing.bin"));
        QCOMPARE(sha256(TestEnv::readFile(path)), sha256(now));
    }

    void cancelRemovesThePartialFile()
    {
        // A running download: cancelled through the engine, reported at once and again by
        // the worker, its partial file gone.
        FilePlaneEngine* e = cli->engine.get();
        const auto c = QObject::connect(
            e, &P2pEngine::downloadProgress, e,
            [e](const QString& rel, qint64 received, qint64) {
                if (received >= (1 << 20))
                    e->cancelDownload(rel);
            },
            Qt::DirectConnection);
        cli->engine->downloadFile("share0/big.bin", QString(), false);
        QTRY_COMPARE_WITH_TIMEOUT(cli->log->count("cancelled:share0/big.bin"), 2, 20000);
        QObject::disconnect(c);
        QVERIFY(cli->log->has("status:已取消下载: big.bin"));
        QTRY_VERIFY(!QFileInfo::exists(dl + "/big.bin"));
        QVERIFY(!cli->log->hasPrefix("finished:"));

        // A paused one: its entry and its partial file go.
        const auto d = dropAt(1 << 20);
        cli->engine->downloadFile("share0/big.bin", QString(), false);
        QTRY_VERIFY_WITH_TIMEOUT(cli->log->hasPrefix("paused:share0/big.bin:"), 20000);
        QObject::disconnect(d);
        FilePlaneRig::dropSession(*srv, kCli);
        QVERIFY(QFileInfo::exists(dl + "/big.bin"));
        cli->log->clear();
        cli->engine->cancelDownload("share0/big.bin"); // no session: by relPath on every device
        QTRY_VERIFY(cli->log->has("cancelled:share0/big.bin"));
        QVERIFY(!QFileInfo::exists(dl + "/big.bin"));
        QCOMPARE(cli->engine->onNet([e] { return e->pausedDownloads.size(); }), 0);
        reconnect();
    }

    void receiveTimeOut()
    {
        // The peer goes silent mid-file: its side of the session is gone, ours still
        // looks alive. The time-out runs on the engine's clock, held by the test.
        auto now = std::make_shared<std::atomic<qint64>>(5000000);
        cli->engine->setClock([now] { return now->load(); });
        P2pEngine::Timing t = FilePlaneRig::quickTiming();
        t.peerStaleMs = 1LL << 40; // the tick must not drop the session for its silence first
        cli->engine->setTiming(t);
        FilePlaneEngine* e = cli->engine.get();
        EngineNode* s = srv.get();
        auto fired = std::make_shared<std::atomic<bool>>(false);
        const auto c = QObject::connect(
            e, &P2pEngine::downloadProgress, e,
            [s, fired](const QString&, qint64 received, qint64) {
                if (received >= (1 << 20) && !fired->exchange(true))
                    FilePlaneRig::dropSession(*s, kCli);
            },
            Qt::DirectConnection);
        cli->engine->downloadFile("share0/big.bin", QString(), false);
        QTRY_VERIFY(fired->load());
        QTest::qWait(100);
        QObject::disconnect(c);
        // Exactly 45000 ms without data is still within the limit. The log fills by queued
        // signals, so a marker sent behind the tick must arrive before the log can show
        // that the tick reported nothing.
        *now += 45000;
        e->onNet([e] {
            e->onHeartbeat();
            Q_EMIT e->status(QStringLiteral("tick at the limit done"));
        });
        QTRY_VERIFY(cli->log->has("status:tick at the limit done"));
        QVERIFY(!cli->log->hasPrefix("failed:"));
        QVERIFY(!cli->log->hasPrefix("cancelled:"));
        *now += 1;
        e->onNet([e] { e->onHeartbeat(); });
        QTRY_VERIFY(cli->log->has("failed:share0/big.bin:接收超时，请让对方重新发送"));
        QTRY_VERIFY(cli->log->has("cancelled:share0/big.bin"));
        QTRY_VERIFY(!QFileInfo::exists(dl + "/big.bin"));
        cli->engine->setClock({});
        cli->engine->setTiming(FilePlaneRig::quickTiming());
        FilePlaneRig::dropSession(*cli, kSrv);
        reconnect();
    }

    // Datagrams lost, duplicated and overtaken on the way: the sender's rewinds and the
    // repeated acknowledgements must still bring every byte, in place, exactly once.
    void lossyLinkStaysByteExact_data()
    {
        QTest::addColumn<double>("loseChunk");
        QTest::addColumn<double>("loseAck");
        QTest::addColumn<double>("duplicate");
        QTest::addColumn<double>("reorder");
        QTest::newRow("chunks and acks lost, duplicated, reordered") << 0.03 << 0.03 << 0.02 << 0.03;
        QTest::newRow("most acknowledgements lost") << 0.0 << 0.6 << 0.0 << 0.0;
        QTest::newRow("chunks overtaking each other") << 0.0 << 0.0 << 0.0 << 0.2;
    }
    void lossyLinkStaysByteExact()
    {
        QFETCH(double, loseChunk);
        QFETCH(double, loseAck);
        QFETCH(double, duplicate);
        QFETCH(double, reorder);
        const QByteArray data = randomBytes(1536 * 1024 + 777, 23);
        QVERIFY(TestEnv::writeFile(root + "/pub/lossy.bin", data));
        disconnect();
        LossyFileProxy proxy(cli->port(), srv->port(), {loseChunk, loseAck, duplicate, reorder}, 4242);
        const QString sid = QStringLiteral("sid-dl-lossy-%1").arg(++sidNo);
        auto kc = std::make_unique<SessionCrypto>();
        auto ks = std::make_unique<SessionCrypto>();
        kc->derive(ks->publicKeyX509(), sid);
        ks->derive(kc->publicKeyX509(), sid);
        FilePlaneRig::addSession(*cli, kSrv, 5, sid, std::move(kc), proxy.portForA());
        FilePlaneRig::addSession(*srv, kCli, 1, sid, std::move(ks), proxy.portForB());
        P2pEngine::FilePlaneTiming quick;
        quick.watchdogFullMs = 100;
        quick.watchdogMs = 300;
        srv->engine->setFilePlaneTiming(quick);

        cli->engine->downloadFileFrom(kSrv, "share0/lossy.bin", QString(), false);
        QTRY_VERIFY_WITH_TIMEOUT(cli->log->hasPrefix("finished:share0/lossy.bin:") ||
                                     cli->log->hasPrefix("failed:share0/lossy.bin:"),
                                 60000);
        QVERIFY2(!cli->log->hasPrefix("failed:"), qPrintable(cli->log->lines.join('\n')));
        QCOMPARE(sha256(TestEnv::readFile(finishedPath("share0/lossy.bin"))), sha256(data));
        if (loseChunk > 0 || loseAck > 0)
            QVERIFY(proxy.lost > 0);
        // The sender learns of the end only from the final acknowledgement; when both of
        // its copies are lost it gives up on its own time-out although the file arrived.
        if (loseAck < 0.1)
            QTRY_VERIFY(srv->log->has(QStringLiteral("status:发送完成 %1 bytes").arg(data.size())));

        srv->engine->setFilePlaneTiming(P2pEngine::FilePlaneTiming());
        disconnect();
        reconnect();
    }

    void cancelAll()
    {
        cli->log->clear();
        cli->engine->cancelDownload(QString()); // nothing running, nothing paused: silent
        QTest::qWait(50);
        QVERIFY(!cli->log->hasPrefix("cancelled:"));
        QVERIFY(!cli->log->has("status:已取消全部下载"));
        // Both on the network thread in one go: the peer's "not found" must not end the
        // request before the cancel sees it running.
        FilePlaneEngine* e = cli->engine.get();
        e->onNet([e] {
            e->downloadFile("share0/none.bin", QString(), false);
            e->cancelDownload(QString());
        });
        QTRY_VERIFY(cli->log->has("status:已取消全部下载"));
    }
};

QTEST_GUILESS_MAIN(TestDownload)
#include "tst_download.moc"
