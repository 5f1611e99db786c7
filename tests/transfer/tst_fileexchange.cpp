// The file exchange on its own, without an engine or a socket: two of them, each behind a
// small host, joined by the in-process lossy link. Frames are not encrypted here (the
// host's "seal" only pads the plain to the sealed length), so what is shown is the file
// plane's own rules: a range arrives byte for byte through loss, copies and reordering,
// the serving side ends its upload, a session that may not transfer files is refused, and
// an offered chat file is served to the device it was offered to, and a range whose final
// acknowledgement was lost still ends as sent on the serving side.

#include "support/LossyLink.h"
#include "transfer/FileExchange.h"
#include "transfer/FilePlaneFrames.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include "transfer/FileTransferWorker.h"

#include <memory>

namespace {

constexpr int kNonce = 12;
constexpr int kTag = 16;

// One side: a single session "S1" with the other side, served files under a folder.
class LinkedHost : public FileExchangeHost
{
public:
    // Meta frames (REQ, RESP, ERR) go over metaLink, chunks and acks over dataLink.
    LinkedHost(int side, LossyLink& metaLink, LossyLink& dataLink, QElapsedTimer& clock)
        : side(side), metaLink(metaLink), dataLink(dataLink), clock(clock)
    {
        peerDevice = side == 0 ? QStringLiteral("dev-b") : QStringLiteral("dev-a");
        exchange = std::make_unique<FileExchange>(*this, nullptr);
        metaLink.setReceiver(side, [this](const QJsonObject& msg) { receive(msg); });
        dataLink.setReceiver(side, [this](const QJsonObject& msg) { receive(msg); });
    }

    FileExchangeSession session;
    const QString sid = QStringLiteral("S1");
    bool fileReady = true;
    QString servedRoot; // relPath "share0/<name>" is served from here
    QStringList statuses;
    std::unique_ptr<FileExchange> exchange;

    FileExchangeSession* sessionForSid(const QString& s) override { return s == sid ? &session : nullptr; }
    FileExchangeSession* sessionForDevice(const QString&) override { return &session; }
    FileExchangeSession* activeFileSession() override { return &session; }
    QList<FileExchangeSession*> fileSessions() override { return {&session}; }
    const QString& sessionSid(const FileExchangeSession*) const override { return sid; }
    QString peerDevice; // the other side's device ID
    QString peerDeviceOf(const FileExchangeSession*) const override { return peerDevice; }
    qint64 peerUserOf(const FileExchangeSession*) const override { return 7; }
    bool isKeyed(const FileExchangeSession*) const override { return true; }
    bool isFileReady(const FileExchangeSession* s) const override { return s && fileReady; }
    bool isRelayedSession(const FileExchangeSession*) const override { return false; }
    QHostAddress peerAddressOf(const FileExchangeSession*) const override { return QHostAddress::LocalHost; }
    quint16 peerPortOf(const FileExchangeSession*) const override { return 40000; }

    bool appendSealedFrame(FileExchangeSession*, unsigned char kind, const QByteArray& plain,
                           QByteArray& out) override
    {
        const QByteArray sealed = QByteArray(kNonce, '\0') + plain + QByteArray(kTag, '\0');
        return FilePlane::appendFrame(out, kind, sid.toUtf8(), QByteArrayLiteral("dev"), sealed);
    }
    int writeFrameDatagrams(FileExchangeSession*, unsigned char kind, const QByteArray& frames, int count,
                            int segment) override
    {
        LossyLink& link = kind == FilePlane::KindMeta ? metaLink : dataLink;
        for (int i = 0; i < count; ++i) {
            const QByteArray one = frames.mid(qsizetype(i) * segment, segment);
            link.send(side, QJsonObject{{QStringLiteral("f"), QString::fromLatin1(one.toBase64())}},
                      clock.elapsed());
        }
        return count;
    }
    bool relayFrames(FileExchangeSession*, const QByteArray&) override { return false; }

    QString resolveSharedFile(qint64, const QString& relPath) override
    {
        const QString prefix = QStringLiteral("share0/");
        return relPath.startsWith(prefix) ? QDir(servedRoot).filePath(relPath.mid(prefix.size())) : QString();
    }
    FileTransferWorker* worker = nullptr; // on the test thread when set
    FileTransferWorker* transferWorker() const override { return worker; }
    qint64 clockMs() const override { return clock.elapsed(); }
    bool isShuttingDown() const override { return false; }
    QString downloadFolder() const override { return QString(); }

    void reportStatus(const QString& text) override { statuses << text; }
    void reportDownloadProgress(const QString&, qint64, qint64) override {}
    void reportDownloadFinished(const QString&, const QString&, bool) override {}
    void reportDownloadFailed(const QString&, const QString&) override {}
    void reportDownloadCancelled(const QString&) override {}
    void reportDownloadPaused(const QString&, qint64, qint64) override {}

private:
    void receive(const QJsonObject& msg)
    {
        const QByteArray bytes = QByteArray::fromBase64(msg.value(QStringLiteral("f")).toString().toLatin1());
        FilePlane::Frame frame;
        if (!FilePlane::decodeFrame(bytes, &frame))
            return;
        // A copy of its own, as an opened plain is: the frame's parts lie in `bytes`.
        QByteArray plain(frame.sealed.constData() + kNonce, frame.sealed.size() - kNonce - kTag);
        exchange->onFrame(&session, frame.kind, std::move(plain), true);
        exchange->flushChunkBatch();
    }

    int side;
    LossyLink& metaLink;
    LossyLink& dataLink;
    QElapsedTimer& clock;
};

struct Outcome
{
    int calls = 0;
    bool ok = false;
    QByteArray data;
    qint64 total = -1;
    QString error;
};

// Two sides joined by a meta link that delivers at once and in order, and a data link
// (chunks and acks) of the given behaviour. A RESP overtaken by its chunks, or lost, is a
// different story (the chunks go to the download path meanwhile), hence two links.
struct LinkedPair
{
    explicit LinkedPair(quint32 dataSeed = 2, LossyLink::Config data = {0.0, 0.0, 0.0, 1, 1, 1})
        : metaLink(1, LossyLink::Config{0.0, 0.0, 0.0, 0, 0, 0}), dataLink(dataSeed, data),
          server(0, metaLink, dataLink, clock), client(1, metaLink, dataLink, clock)
    {
    }
    LossyLink metaLink;
    LossyLink dataLink;
    QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    LinkedHost server;
    LinkedHost client;

    // Moves what is due across both links, on the real clock the exchanges' timers run on.
    // Both links are read at one instant: handing over a REQ may take the serving side past
    // a millisecond, and a data link read after that would hand over chunks due by then
    // while their RESP, sent before them, waits for the next pass.
    void deliver()
    {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
        const qint64 now = clock.elapsed();
        metaLink.deliverDue(now);
        dataLink.deliverDue(now);
    }
    // Until the fetch has answered or the time is up.
    void runUntil(const std::shared_ptr<Outcome>& out, qint64 limitMs)
    {
        const qint64 end = clock.elapsed() + limitMs;
        while (out->calls == 0 && clock.elapsed() < end)
            deliver();
    }
};

} // namespace

class FileExchangeTest : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    QByteArray content;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        content.resize(700 * 1024 + 123);
        QRandomGenerator gen(23);
        for (char& c : content)
            c = char(gen.bounded(256));
        QFile f(dir.filePath(QStringLiteral("movie.bin")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        QCOMPARE(f.write(content), qint64(content.size()));
    }

    void rangeArrivesWholeOverALossyLink_data()
    {
        QTest::addColumn<double>("loss");
        QTest::addColumn<double>("duplicate");
        QTest::addColumn<double>("reorder");
        QTest::addColumn<qint64>("offset");
        QTest::addColumn<qint64>("length");
        QTest::addColumn<qint64>("expected"); // bytes the answer holds

        const qint64 size = 700 * 1024 + 123;
        QTest::newRow("clean, inside one window")
            << 0.0 << 0.0 << 0.0 << qint64(1000) << qint64(100000) << qint64(100000);
        QTest::newRow("clean, several windows")
            << 0.0 << 0.0 << 0.0 << qint64(0) << qint64(600000) << qint64(600000);
        QTest::newRow("lossy, several windows")
            << 0.05 << 0.05 << 0.1 << qint64(4096) << qint64(600000) << qint64(600000);
        QTest::newRow("lossy, the file ends inside the range")
            << 0.2 << 0.1 << 0.2 << qint64(size - 50000) << qint64(200000) << qint64(50000);
    }

    void rangeArrivesWholeOverALossyLink()
    {
        QFETCH(double, loss);
        QFETCH(double, duplicate);
        QFETCH(double, reorder);
        QFETCH(qint64, offset);
        QFETCH(qint64, length);
        QFETCH(qint64, expected);

        LinkedPair p(2323, LossyLink::Config{loss, duplicate, reorder, 1, 3, 20});
        LinkedHost& server = p.server;
        LinkedHost& client = p.client;
        server.servedRoot = dir.path();
        // Short watchdog intervals: a lost window is sent again within the test's time.
        FileExchange::Timing quick;
        quick.watchdogMs = 60;
        quick.watchdogFullMs = 30;
        server.exchange->setTiming(quick);

        auto out = std::make_shared<Outcome>();
        client.exchange->fetchRangeOn(
            &client.session, QStringLiteral("share0/movie.bin"), offset, length,
            [out](bool ok, const QByteArray& data, qint64 total, const QString& error) {
                ++out->calls;
                out->ok = ok;
                out->data = data;
                out->total = total;
                out->error = error;
            });
        p.runUntil(out, 20000);

        QCOMPARE(out->calls, 1);
        QVERIFY2(out->ok, qPrintable(out->error));
        QCOMPARE(out->total, qint64(content.size()));
        QCOMPARE(out->data.size(), expected);
        QVERIFY(out->data == content.mid(offset, expected));
        QVERIFY(client.session.rangeJobs.isEmpty());
        QVERIFY(client.session.rangeJobsByFileId.isEmpty());
        if (loss > 0) // the row really lost chunks on the way
            QVERIFY(p.dataLink.counters(0).lost + p.dataLink.counters(1).lost > 0);
        // The last acknowledgement ends the upload on the serving side.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                p.deliver();
                return server.exchange->uploadsTable().isEmpty();
            }(),
            5000);
    }

    void aSessionThatMayNotTransferFilesIsRefused()
    {
        LinkedPair p;
        LinkedHost& server = p.server;
        LinkedHost& client = p.client;
        server.servedRoot = dir.path();
        server.fileReady = false;

        auto out = std::make_shared<Outcome>();
        client.exchange->fetchRangeOn(&client.session, QStringLiteral("share0/movie.bin"), 0, 1000,
                                      [out](bool ok, const QByteArray&, qint64, const QString& error) {
                                          ++out->calls;
                                          out->ok = ok;
                                          out->error = error;
                                      });
        p.runUntil(out, 5000);
        QCOMPARE(out->calls, 1);
        QVERIFY(!out->ok);
        QCOMPARE(out->error, QStringLiteral("file transfer not allowed"));
        QVERIFY(server.exchange->uploadsTable().isEmpty());
        QVERIFY(client.session.rangeJobs.isEmpty());
    }

    // An offer outlives the session that carried it (the receiver holds its fetch until a
    // session with the sender is ready, which may be the next one), but only for the device
    // it went to, and only while online.
    void chatFileServedToItsDevice_data()
    {
        QTest::addColumn<bool>("sessionEnded");
        QTest::addColumn<QString>("fetchingDevice");
        QTest::addColumn<bool>("wentOffline");
        QTest::addColumn<bool>("served");
        QTest::newRow("same session") << false << "dev-b" << false << true;
        QTest::newRow("a later session") << true << "dev-b" << false << true;
        QTest::newRow("a later session with another device") << true << "dev-c" << false << false;
        QTest::newRow("after going offline") << true << "dev-b" << true << false;
    }
    void chatFileServedToItsDevice()
    {
        QFETCH(bool, sessionEnded);
        QFETCH(QString, fetchingDevice);
        QFETCH(bool, wentOffline);
        QFETCH(bool, served);

        LinkedPair p;
        LinkedHost& server = p.server;
        LinkedHost& client = p.client;
        const QString chatPath = QStringLiteral("__chat__/5b1f0f8e-2d4f-4a54-9e4e-3c1a4f0b9d11");
        server.exchange->offerChatFile(&server.session, chatPath, dir.filePath(QStringLiteral("movie.bin")));
        if (sessionEnded)
            server.exchange->clearSession(&server.session);
        if (wentOffline)
            server.exchange->forgetChatFiles();
        server.peerDevice = fetchingDevice;

        auto out = std::make_shared<Outcome>();
        client.exchange->fetchRangeOn(&client.session, chatPath, 0, 1000,
                                      [out](bool ok, const QByteArray& data, qint64, const QString& error) {
                                          ++out->calls;
                                          out->ok = ok;
                                          out->data = data;
                                          out->error = error;
                                      });
        p.runUntil(out, 5000);
        QCOMPARE(out->calls, 1);
        QCOMPARE(out->ok, served);
        if (served)
            QVERIFY(out->data == content.left(1000));
        else
            QCOMPARE(out->error, QStringLiteral("file not found"));
    }

    // Both copies of the fetching side's final acknowledgement are lost. The server resends
    // its last window; those chunks belong to no range any more and, with a worker there,
    // would be held as a download's early chunks without an answer, so the server would
    // give the upload up as unconfirmed. The ended range answers them with the final
    // acknowledgement again.
    void aLostFinalAckIsSentAgain()
    {
        LinkedPair p;
        LinkedHost& server = p.server;
        LinkedHost& client = p.client;
        int doneAcksLost = 0;
        p.dataLink.setFilter([&](int from, const QJsonObject& msg) {
            if (from != 1 || doneAcksLost >= 2)
                return true;
            FilePlane::Frame frame;
            FilePlane::Ack ack;
            const QByteArray bytes =
                QByteArray::fromBase64(msg.value(QStringLiteral("f")).toString().toLatin1());
            if (!FilePlane::decodeFrame(bytes, &frame) || frame.kind != FilePlane::KindAck)
                return true;
            const QByteArray plain(frame.sealed.constData() + kNonce, frame.sealed.size() - kNonce - kTag);
            if (!FilePlane::decodeAck(plain, &ack) || !ack.done)
                return true;
            ++doneAcksLost;
            return false;
        });
        FileTransferWorker worker;
        client.worker = &worker;
        server.servedRoot = dir.path();
        FileExchange::Timing quick;
        quick.watchdogMs = 60;
        quick.watchdogFullMs = 30;
        quick.ackTimeoutMs = 1500;
        server.exchange->setTiming(quick);

        auto out = std::make_shared<Outcome>();
        client.exchange->fetchRangeOn(&client.session, QStringLiteral("share0/movie.bin"), 0, 100000,
                                      [out](bool ok, const QByteArray& data, qint64, const QString&) {
                                          ++out->calls;
                                          out->ok = ok;
                                          out->data = data;
                                      });
        p.runUntil(out, 5000);
        QCOMPARE(out->calls, 1);
        QVERIFY(out->ok);
        QVERIFY(out->data == content.left(100000));
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                p.deliver();
                return server.exchange->uploadsTable().isEmpty();
            }(),
            5000);
        QCOMPARE(doneAcksLost, 2);
        QVERIFY2(server.statuses.contains(QStringLiteral("发送完成 100000 bytes")),
                 qPrintable(server.statuses.join(QLatin1Char('|'))));
    }
};

QTEST_GUILESS_MAIN(FileExchangeTest)
#include "tst_fileexchange.moc"
