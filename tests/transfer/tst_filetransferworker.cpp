/*
 * Drives a FileTransferWorker through WorkerRig and checks what ends up on disk against what the
 * worker reports: results per chunk, acknowledgements, progress, finishes, failures, cancels and
 * pauses. A typical test registers a target path, begins the download under a file ID, posts
 * chunks and then reads the rig's recorded lists. File content is a pattern computed from the
 * offset, so a byte written at the wrong place shows up in a comparison. Queued chunks need a sync
 * before those lists are read, and several tests clear them between phases so that later counts
 * start from zero.
 */
#include "WorkerRig.h"
#include "app/DownloadFolder.h"
#include "support/TestEnv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSemaphore>
#include <QtTest>

using Result = FileTransferWorker::ChunkResult;

// Qt Test runs the private slots as tests, in declaration order. initTestCase() runs once, init()
// before each test and before each data row, and a slot named x_data() supplies the rows for x().
// A test therefore must not count on files left by an earlier one.
class TestFileTransferWorker : public QObject
{
    Q_OBJECT

    QString dir; // fresh per test

    // Plain joining, so a name may contain a subpath, as in "plainfile/sub/f.bin". Nothing is
    // created here.
    QString out(const QString& name) const { return dir + "/" + name; }
    static QByteArray contents(const QString& path) { return TestEnv::readFile(path); }

    // Sends [from, to) in chunks of step bytes, the last one flagged.
    static void sendRange(WorkerRig& rig, const QString& sid, const QString& fid, qint64 from, qint64 to,
                          qint64 step)
    {
        // The last step is shortened to end at `to`. From 12288 to 30000 in steps of 8192 this
        // sends 8192, 8192 and 1328 bytes, and the third is flagged because 28672 + 1328 reaches
        // 30000. The flag marks the end of the range, which need not be the end of the file.
        for (qint64 o = from; o < to; o += step) {
            const qint64 n = std::min(step, to - o);
            rig.postChunk(sid, fid, o, o + n >= to, WorkerRig::pattern(o, n));
        }
        // The loop merely queues chunks. Without this wait a caller could compare the recorded
        // acks or the file while the worker still has chunks to handle.
        rig.sync();
    }

    // Starts a registered download of `size` bytes to out(name) under session s1.
    static void start(WorkerRig& rig, const QString& path, qint64 size, const QString& rel = "share0/f.bin",
                      const QString& fid = "F1", qint64 resumeAt = 0, const QString& sid = "s1")
    {
        // Registration has to come first: it ties the session and relative path to the local
        // target and the open-after wish (true here). A begin without it goes to the default
        // download folder, as outputName() shows.
        rig.reg(sid, rel, path, true);
        rig.begin(sid, rel, fid, size, "f.bin", resumeAt);
    }

private Q_SLOTS:
    void initTestCase() { TestEnv::setClientIdentity(); }
    void init()
    {
        static int n = 0;
        // The counter gives each test and data row its own directory, worker1, worker2 and so on.
        // The removal below clears what a previous run may have left under the same number; a
        // leftover f.bin would push a download to a numbered name.
        dir = QDir(TestEnv::scratchDir()).filePath(QStringLiteral("worker%1").arg(++n));
        QDir(dir).removeRecursively();
        QVERIFY(QDir().mkpath(dir));
    }

    void inOrderDownloadFinishes()
    {
        WorkerRig rig;
        start(rig, out("f.bin"), 20000);
        QVERIFY(rig.failed.isEmpty());
        // One at a time, so each chunk is acknowledged on its own.
        for (qint64 o = 0; o < 20000; o += 8192) {
            const qint64 n = std::min<qint64>(8192, 20000 - o);
            // Three chunks cover the file: 0 to 8192, 8192 to 16384, and the remaining 3616 bytes,
            // flagged as last. Waiting for each result keeps the worker from merging
            // acknowledgements, which is why exactly three acks and three progress reports can be
            // expected below.
            QCOMPARE(rig.chunk("s1", "F1", o, o + n >= 20000, WorkerRig::pattern(o, n)), Result::Written);
        }

        QCOMPARE(rig.acks.size(), 3);
        QCOMPARE(rig.acks[0].offset, 8192);
        QCOMPARE(rig.acks[0].done, false);
        QCOMPARE(rig.acks[2].sessionId, QString("s1"));
        QCOMPARE(rig.acks[2].fileId, QString("F1"));
        QCOMPARE(rig.acks[2].offset, 20000);
        QCOMPARE(rig.acks[2].done, true);
        QCOMPARE(rig.progress.size(), 3);
        QCOMPARE(rig.progress[1].received, 16384);
        QCOMPARE(rig.progress[1].total, 20000);
        QCOMPARE(rig.finished.size(), 1);
        QCOMPARE(rig.finished[0].relPath, QString("share0/f.bin"));
        QCOMPARE(rig.finished[0].localPath, out("f.bin"));
        QCOMPARE(rig.finished[0].openAfter, true);
        // Order matters to listeners: by the time the finish is announced, the final
        // acknowledgement and the progress at full size have already gone out.
        QCOMPARE(rig.events.mid(rig.events.size() - 3), QStringList({"ack", "progress", "finished"}));
        QCOMPARE(contents(out("f.bin")), WorkerRig::pattern(0, 20000));

        // The job is gone: a late chunk of the same file ID writes nothing and is answered
        // only with the final acknowledgement again.
        rig.clear();
        // The file ID is still remembered after the finish, so the chunk is neither held as an
        // early one nor written. The one-byte "x" at offset 0 would otherwise show up as a changed
        // first byte in the content check.
        QCOMPARE(rig.chunk("s1", "F1", 0, false, "x"), Result::AfterFinish);
        QCOMPARE(rig.acks.size(), 1);
        QCOMPARE(rig.acks[0].offset, 20000);
        QCOMPARE(rig.acks[0].done, true);
        QVERIFY(rig.finished.isEmpty());
        QCOMPARE(contents(out("f.bin")), WorkerRig::pattern(0, 20000));
    }

    // Each row lists one ack per chunk, including dropped and buffered ones. The ack carries the
    // contiguous length received so far, not the end of the chunk that triggered it, so a sender
    // can tell from a repeated value that something before its chunk has not arrived.
    void chunkOrdering_data()
    {
        // "offset:length" per chunk, "L" flags the last; expected results and acks.
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QString>("chunks");
        QTest::addColumn<QStringList>("results");
        QTest::addColumn<QList<qint64>>("acks");
        QTest::addColumn<qint64>("stored"); // bytes in the file afterwards

        // None of these chunks carries the "L" flag, yet the download finishes. Reaching the
        // announced size ends it, not the flag. The two chunks held above the gap are acknowledged
        // with 0, and the one at 0 then releases both at once.
        QTest::newRow("gap filled later")
            << qint64(3000) << "1000:1000 2000:1000 0:1000" << QStringList{"Buffered", "Buffered", "Written"}
            << QList<qint64>{0, 0, 3000} << qint64(3000);
        QTest::newRow("held offset twice")
            << qint64(3000) << "1000:1000 1000:1000" << QStringList{"Buffered", "DroppedDuplicate"}
            << QList<qint64>{0, 0} << qint64(0);
        // The held bytes may total 524288. Two chunks of 262144 fill that exactly, so one further
        // byte at 532480 is refused. The chunk at 0 then joins both held ones: 8192 + 524288 =
        // 532480.
        QTest::newRow("held bound exactly reached")
            << qint64(2000000) << "8192:262144 270336:262144 532480:1 0:8192"
            << QStringList{"Buffered", "Buffered", "DroppedBufferFull", "Written"}
            << QList<qint64>{0, 0, 0, 532480} << qint64(532480);
        // A single chunk one byte over the bound is refused whole rather than trimmed, so the
        // later chunk at 0 finds nothing to join and the length stops at 8192.
        QTest::newRow("held bound exceeded by one")
            << qint64(2000000) << "8192:524289 0:8192" << QStringList{"DroppedBufferFull", "Written"}
            << QList<qint64>{0, 8192} << qint64(8192);
        // Both repeats end at or below 1000, so they bring nothing new. They are still answered
        // with 1000, which lets a sender whose ack was lost move on.
        QTest::newRow("repeat below received")
            << qint64(3000) << "0:1000 0:1000 500:500" << QStringList{"Written", "Repeated", "Repeated"}
            << QList<qint64>{1000, 1000, 1000} << qint64(1000);
        // The second chunk spans 500 to 1500. Its first 500 bytes are already stored, and the
        // other 500 extend the file to 1500.
        QTest::newRow("overlap past received writes the tail")
            << qint64(3000) << "0:1000 500:1000" << QStringList{"Written", "Written"}
            << QList<qint64>{1000, 1500} << qint64(1500);
        // The held chunk spans 1500 to 2500, and the write reaches 2000, past its start. Its
        // remaining 500 bytes must still be used; looking for a held chunk that starts exactly at
        // 2000 would miss it.
        QTest::newRow("held chunk straddling the write joins")
            << qint64(3000) << "1500:1000 0:2000" << QStringList{"Buffered", "Written"}
            << QList<qint64>{0, 2500} << qint64(2500);
        // The first held chunk ends at 525288 and is wholly covered once the write reaches
        // 1600000. It must leave the budget then: the last chunk needs the full 524288 bytes and
        // would be refused if stale bytes still counted.
        QTest::newRow("stale held chunk frees the budget")
            << qint64(3000000) << "1000:524288 0:1600000 1700000:524288"
            << QStringList{"Buffered", "Written", "Buffered"} << QList<qint64>{0, 1600000, 1600000}
            << qint64(1600000);
        // An offset equal to the size, 1000 here, already counts as beyond, since no byte of the
        // file lies there. The dropped chunks are acknowledged with the unchanged 500.
        QTest::newRow("beyond announced size")
            << qint64(1000) << "0:500 1000:100 5000:10"
            << QStringList{"Written", "DroppedBeyondSize", "DroppedBeyondSize"}
            << QList<qint64>{500, 500, 500} << qint64(500);
        // The second chunk would end at 1200. It is cut to the 400 bytes that fit, and the
        // download finishes at 1000 instead of growing the file or being refused.
        QTest::newRow("straddling the size is cut")
            << qint64(1000) << "0:600 600:600L" << QStringList{"Written", "Written"}
            << QList<qint64>{600, 1000} << qint64(1000);
        // The second offset is 7 below the largest qint64, so adding the length 100 would
        // overflow. A range check written as offset + length could wrap to a negative number and
        // let it pass. The first chunk would reach past zero to 2, yet is refused whole.
        QTest::newRow("offset not a file offset")
            << qint64(1000) << "-8:10 9223372036854775800:100"
            << QStringList{"DroppedBeyondSize", "DroppedBeyondSize"} << QList<qint64>{0, 0} << qint64(0);
    }
    void chunkOrdering()
    {
        QFETCH(qint64, size);
        QFETCH(QString, chunks);
        QFETCH(QStringList, results);
        QFETCH(QList<qint64>, acks);
        QFETCH(qint64, stored);

        WorkerRig rig;
        start(rig, out("f.bin"), size);
        QStringList got;
        for (const QString& c : chunks.split(' ')) {
            const QStringList parts = c.split(':');
            const bool last = parts[1].endsWith('L');
            const qint64 off = parts[0].toLongLong();
            const qint64 len = QString(parts[1]).remove('L').toLongLong();
            // The pattern is taken from at least 0 because a row may use a negative offset. The
            // chunk itself still goes out with the offset as written.
            got << WorkerRig::name(
                rig.chunk("s1", "F1", off, last, WorkerRig::pattern(std::max<qint64>(0, off), len)));
        }
        QCOMPARE(got, results);
        QList<qint64> ackOffsets;
        for (const WorkerRig::Ack& a : rig.acks)
            ackOffsets << a.offset;
        QCOMPARE(ackOffsets, acks);
        QCOMPARE(QFileInfo(out("f.bin")).size(), stored);
        QCOMPARE(contents(out("f.bin")), WorkerRig::pattern(0, stored));
        // Ties the finish to the stored length: one finish when the row fills the file, none
        // otherwise. The done flag of the last ack, checked next, has to agree with it.
        QCOMPARE(rig.finished.size(), stored >= size ? 1 : 0);
        if (stored >= size)
            QVERIFY(rig.acks.last().done);
        else
            QVERIFY(!rig.acks.last().done);
    }

    void earlyChunksReplayInArrivalOrder()
    {
        WorkerRig rig;
        rig.reg("s1", "share0/f.bin", out("f.bin"));
        // Registered but not begun, so the worker does not know the size yet and can only hold
        // chunks. They are kept as they come: the gap before 1000 is not judged and the second
        // copy at 0 is not filtered out until the begin.
        QCOMPARE(rig.chunk("s1", "F1", 1000, false, WorkerRig::pattern(1000, 1000)), Result::Held);
        QCOMPARE(rig.chunk("s1", "F1", 0, false, WorkerRig::pattern(0, 1000)), Result::Held);
        QCOMPARE(rig.chunk("s1", "F1", 0, false, WorkerRig::pattern(0, 1000)),
                 Result::Held);      // duplicate kept
        QVERIFY(rig.acks.isEmpty()); // held chunks are never acknowledged

        rig.begin("s1", "share0/f.bin", "F1", 3000);
        // Handled in one go, so acknowledged once, cumulatively.
        QCOMPARE(rig.acks.size(), 1);
        // In arrival order, the chunk at 1000 waits for the gap, the first one at 0 fills it and
        // brings the length to 2000, and the second one at 0 adds nothing.
        QCOMPARE(rig.acks[0].offset, 2000);
        QCOMPARE(rig.acks[0].done, false);
        QCOMPARE(contents(out("f.bin")), WorkerRig::pattern(0, 2000));
    }

    void earlyChunksAreBounded()
    {
        WorkerRig rig;
        // Per stream by bytes...
        QCOMPARE(rig.chunk("s1", "A", 0, false, QByteArray(524288, 'a')), Result::Held);
        // Stream A holds exactly 524288 bytes, so a single byte more is too much. The empty chunk
        // on the next line adds no bytes and is still taken, which is why a separate limit on the
        // count is needed.
        QCOMPARE(rig.chunk("s1", "A", 0, false, "x"), Result::DroppedHeldFull);
        QCOMPARE(rig.chunk("s1", "A", 0, false, QByteArray()), Result::Held);
        // ...and by count, empty chunks included.
        for (int i = 0; i < FileTransferWorker::kMaxEarlyChunksPerStream; ++i)
            rig.postChunk("s1", "B", i, false, QByteArray());
        rig.sync();
        QCOMPARE(rig.chunk("s1", "B", 0, false, QByteArray()), Result::DroppedHeldFull);
        // Over all streams: 8 MiB. Stream A already holds 512 KiB.
        for (int i = 0; i < 15; ++i)
            QCOMPARE(rig.chunk("s2", QStringLiteral("C%1").arg(i), 0, false, QByteArray(524288, 'c')),
                     Result::Held);
        // Stream A's 512 KiB and the 15 streams of 512 KiB make 16 × 524288 = 8388608 bytes,
        // exactly the total bound. D is a new stream in a new session, so its own limits are
        // untouched and only the total can refuse this byte.
        QCOMPARE(rig.chunk("s3", "D", 0, false, "d"), Result::DroppedHeldFull);
        QVERIFY(rig.acks.isEmpty());

        // A session's end releases what it held.
        rig.pauseSession("s2", "dev2");
        // Ending s2 gives back its 15 × 512 KiB, so the same byte that was refused above now fits.
        QCOMPARE(rig.chunk("s3", "D", 0, false, "d"), Result::Held);
    }

    // Both copies of the final acknowledgement lost: the sender resends its last window.
    // The finished download answers it with the final acknowledgement again (for the first
    // chunk and every 32nd after it), and holds nothing; the session's end forgets it.
    void chunksAfterTheFinishGetTheFinalAckAgain()
    {
        WorkerRig rig;
        start(rig, out("f.bin"), 2000);
        QCOMPARE(rig.chunk("s1", "F1", 0, false, WorkerRig::pattern(0, 1000)), Result::Written);
        QCOMPARE(rig.chunk("s1", "F1", 1000, true, WorkerRig::pattern(1000, 1000)), Result::Written);
        QCOMPARE(rig.finished.size(), 1);
        rig.clear();

        for (int i = 0; i < 33; ++i)
            QCOMPARE(
                rig.chunk("s1", "F1", (i % 2) * 1000, i % 2 == 1, WorkerRig::pattern((i % 2) * 1000, 1000)),
                Result::AfterFinish);
        // Chunks 1 and 33 are answered and the 31 between them are not. Answering each one would
        // send 33 identical acks for a single resent window.
        QCOMPARE(rig.acks.size(), 2); // the 1st and the 33rd
        for (const WorkerRig::Ack& a : std::as_const(rig.acks)) {
            QCOMPARE(a.sessionId, QString("s1"));
            QCOMPARE(a.fileId, QString("F1"));
            QCOMPARE(a.offset, qint64(2000));
            QVERIFY(a.done);
        }
        QVERIFY(rig.finished.isEmpty());
        QCOMPARE(contents(out("f.bin")), WorkerRig::pattern(0, 2000));
        // A resend taken for a new download would have been given the next free name, so this file
        // would exist.
        QVERIFY(!QFileInfo::exists(out("f (1).bin")));

        // Another session's chunks under the same file ID are not this download's.
        QCOMPARE(rig.chunk("s2", "F1", 0, false, "x"), Result::Held);
        // After the session ended, its chunks are early chunks again (and never answered).
        rig.pauseSession("s1", "dev1");
        rig.clear();
        QCOMPARE(rig.chunk("s1", "F1", 1000, true, WorkerRig::pattern(1000, 1000)), Result::Held);
        QVERIFY(rig.acks.isEmpty());
    }

    void backloggedChunksAreAcknowledgedCumulatively()
    {
        // Queued all at once, as a busy network thread would: an acknowledgement may cover
        // several chunks, but only what the file holds by then.
        WorkerRig rig;
        // Gives 327780 bytes, sent as 40 full chunks and one of 100 bytes, so the end of the file
        // does not fall on a chunk boundary.
        const qint64 size = 40 * 8192 + 100;
        start(rig, out("f.bin"), size);
        QList<qint64> onDisk; // file length at each acknowledgement, read on the worker's thread
        const QString path = out("f.bin");
        // The direct connection runs the lambda inside the emit, so it sees the file as it is at
        // that moment. A queued one could look later, after more writes, and hide an ack sent too
        // early. The list is read here only after sendRange() has synced, so it needs no lock.
        QObject::connect(
            rig.worker, &FileTransferWorker::requestSendAck, rig.worker,
            [&onDisk, path](const QString&, const QString&, qint64, bool) {
                onDisk << QFileInfo(path).size();
            },
            Qt::DirectConnection);
        sendRange(rig, "s1", "F1", 0, size, 8192);
        QVERIFY(!rig.acks.isEmpty());
        QCOMPARE(onDisk.size(), rig.acks.size());
        for (int i = 0; i < rig.acks.size(); ++i) {
            // An ack must not promise more than the file already holds. Strictly rising offsets
            // also mean that no ack is wasted on repeating the previous one, and the done flag
            // belongs to the last one alone.
            QVERIFY(rig.acks[i].offset <= onDisk[i]);
            QVERIFY(i == 0 || rig.acks[i].offset > rig.acks[i - 1].offset);
            QCOMPARE(rig.acks[i].done, i == rig.acks.size() - 1);
        }
        QCOMPARE(rig.acks.last().offset, size);
        QCOMPARE(rig.progress.last().received, size);
        QCOMPARE(rig.events.last(), QString("finished"));
        QCOMPARE(contents(path), WorkerRig::pattern(0, size));
    }

    // Chunks handed over in batches, as the engine's intake does. With nothing queued
    // behind a batch, its end is the moment to acknowledge (the sender may be waiting for
    // exactly that); batches that queue up behind a busy worker are acknowledged together,
    // never beyond what the file holds, and the last acknowledgement covers everything.
    void handedOffBatchesAreAcknowledged_data()
    {
        QTest::addColumn<int>("batches");
        QTest::addColumn<int>("chunksPerBatch");
        QTest::addColumn<bool>("queuedBehindBusyWorker");
        QTest::newRow("one batch, nothing behind it") << 1 << 4 << false;
        QTest::newRow("batches one at a time") << 3 << 2 << false;
        QTest::newRow("batches queued behind a busy worker") << 6 << 8 << true;
        QTest::newRow("small batches queued") << 10 << 1 << true;
    }
    void handedOffBatchesAreAcknowledged()
    {
        QFETCH(int, batches);
        QFETCH(int, chunksPerBatch);
        QFETCH(bool, queuedBehindBusyWorker);
        WorkerRig rig;
        const qint64 chunk = 8192;
        const qint64 handed = qint64(batches) * chunksPerBatch * chunk;
        const QString path = out("f.bin");
        start(rig, path, handed + 1); // one byte never comes: the download stays running
        QList<qint64> onDisk;
        QObject::connect(
            rig.worker, &FileTransferWorker::requestSendAck, rig.worker,
            [&onDisk, path](const QString&, const QString&, qint64, bool) {
                onDisk << QFileInfo(path).size();
            },
            Qt::DirectConnection);

        // Starts with no permits, so the lambda queued below blocks the worker's thread until the
        // release after the loop. By then the batches are waiting together, which is the situation
        // of a busy worker.
        QSemaphore hold;
        if (queuedBehindBusyWorker)
            QMetaObject::invokeMethod(
                rig.worker, [&hold] { hold.acquire(); }, Qt::QueuedConnection);
        qint64 at = 0;
        for (int b = 0; b < batches; ++b) {
            QList<FileTransferWorker::IncomingChunk> batch;
            for (int c = 0; c < chunksPerBatch; ++c, at += chunk)
                batch.append({"s1", "F1", at, false, WorkerRig::pattern(at, chunk)});
            // Called directly from the test's thread, not through invokeMethod; the worker takes
            // up the batch on its own thread.
            rig.worker->handOffChunks(batch);
            if (!queuedBehindBusyWorker) {
                // Delivered without any further turn of the worker's event loop.
                QMetaObject::invokeMethod(
                    rig.worker, [] {}, Qt::BlockingQueuedConnection);
                // The blocking call returns once the worker has run the empty lambda, which was
                // posted after the batch. The worker's signals may by then be waiting as events
                // for this thread, and this delivers them so that the ack can be counted. A full
                // sync would give the worker extra turns and hide a late ack.
                QCoreApplication::sendPostedEvents();
                QCOMPARE(rig.acks.size(), b + 1);
                QCOMPARE(rig.acks.last().offset, at);
            }
        }
        hold.release();
        rig.sync();

        QVERIFY(!rig.acks.isEmpty());
        // An upper bound, because how many batches are merged depends on timing. With 6 batches of
        // 8 chunks, 48 chunks may cause at most 6 acks, and the last one must cover all 393216
        // bytes.
        QVERIFY(rig.acks.size() <= batches);
        QCOMPARE(onDisk.size(), rig.acks.size());
        for (int i = 0; i < rig.acks.size(); ++i) {
            QVERIFY(rig.acks[i].offset <= onDisk[i]);
            QVERIFY(i == 0 || rig.acks[i].offset > rig.acks[i - 1].offset);
            // The announced size is one byte more than was handed over, so no ack may claim the
            // end.
            QVERIFY(!rig.acks[i].done);
        }
        QCOMPARE(rig.acks.last().offset, handed);
        QCOMPARE(rig.progress.last().received, handed);
        QCOMPARE(contents(path), WorkerRig::pattern(0, handed));
    }

    void chunkOfAnotherSessionNeverReachesTheJob()
    {
        WorkerRig rig;
        start(rig, out("f.bin"), 100);
        // The chunk matches the running download in file ID, offset, length and last flag, and
        // differs in the session alone. It is held as an early chunk of s2, so jobs must be looked
        // up by session and file ID together.
        QCOMPARE(rig.chunk("s2", "F1", 0, true, QByteArray(100, 'x')), Result::Held);
        QVERIFY(rig.acks.isEmpty());
        QCOMPARE(QFileInfo(out("f.bin")).size(), 0);
        QCOMPARE(rig.chunk("s1", "F1", 0, true, WorkerRig::pattern(0, 100)), Result::Written);
        QCOMPARE(rig.finished.size(), 1);
    }

    // The name sent by the peer is reduced to its last component, with "/" and "\" both as
    // separators. If that leaves nothing usable, the last component of the relative path is tried,
    // and after that the fixed name "download". The result therefore stays inside the download
    // folder.
    void outputName_data()
    {
        QTest::addColumn<QString>("relPath");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << "share0/a/b.txt"
                               << "b.txt"
                               << "b.txt";
        QTest::newRow("parent steps") << "share0/x"
                                      << "../x"
                                      << "x";
        QTest::newRow("backslash") << "share0/b"
                                   << "a\\b"
                                   << "b";
        QTest::newRow("empty name") << "share0/dir/r.txt"
                                    << ""
                                    << "r.txt";
        QTest::newRow("dot-dot name") << "share0/dir/r.txt"
                                      << ".."
                                      << "r.txt";
        QTest::newRow("nothing usable") << "share0/.."
                                        << "."
                                        << "download";
    }
    void outputName()
    {
        QFETCH(QString, relPath);
        QFETCH(QString, name);
        QFETCH(QString, expected);
        WorkerRig rig; // no registration: the default download folder
        rig.begin("s1", relPath, "F1", 4, name);
        rig.chunk("s1", "F1", 0, true, "data");
        QCOMPARE(rig.finished.size(), 1);
        const QString path = QDir(resolveDownloadDir(QString())).filePath(expected);
        QCOMPARE(rig.finished[0].localPath, path);
        QCOMPARE(rig.finished[0].openAfter, false);
        QCOMPARE(contents(path), QByteArray("data"));
        // The default folder is shared by the rows, unlike `dir`. Two rows expect r.txt, so a file
        // left by the first would make the second end up as "r (1).txt".
        QVERIFY(QFile::remove(path));
    }

    // The counter goes before the last suffix only. A leading dot does not start a suffix, and a
    // trailing dot has none after it, so in both cases the counter goes to the end.
    void numberedNames_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");
        QTest::newRow("suffix") << "/d/a.txt"
                                << "/d/a (3).txt";
        QTest::newRow("two dots") << "/d/archive.tar.gz"
                                  << "/d/archive.tar (3).gz";
        QTest::newRow("no suffix") << "/d/README"
                                   << "/d/README (3)";
        QTest::newRow("dot file") << "/d/.profile"
                                  << "/d/.profile (3)";
        QTest::newRow("trailing dot") << "/d/a."
                                      << "/d/a. (3)";
        // A name that fits only without the counter loses the end of its stem to it, on a
        // character boundary (a CJK character is 3 bytes).
        QTest::newRow("255 bytes") << "/d/" + QString(251, 'a') + ".txt"
                                   << "/d/" + QString(247, 'a') + " (3).txt";
        QTest::newRow("255 bytes, no suffix")
            << "/d/" + QString(255, 'a') << "/d/" + QString(251, 'a') + " (3)";
        // The name takes 83 × 3 + 4 = 253 bytes, and " (3)" needs 4 more, which makes 257.
        // Dropping one whole character gives 246 + 4 + 4 = 254. Cutting to exactly 255 would split
        // a character.
        QTest::newRow("CJK, 251 bytes") << "/d/" + QString(83, QChar(0x6587)) + ".mp4"
                                        << "/d/" + QString(82, QChar(0x6587)) + " (3).mp4";
        // Here 247 + 4 + 4 is exactly 255, so the stem must stay whole. Together with the 251-byte
        // stem above, this pins the limit from both sides.
        QTest::newRow("counter fits") << "/d/" + QString(247, 'a') + ".txt"
                                      << "/d/" + QString(247, 'a') + " (3).txt";
    }
    void numberedNames()
    {
        QFETCH(QString, path);
        QFETCH(QString, expected);
        QCOMPARE(FileTransferWorker::numberedName(path, 3), expected);
    }

    void neverOverwritesAnExistingFile()
    {
        QVERIFY(TestEnv::writeFile(out("a.txt"), "mine"));
        QVERIFY(TestEnv::writeFile(out("a (1).txt"), "mine too"));
        // A plain existence check follows the link and reports nothing there, since its target
        // does not exist. The name must still count as taken: opening it for writing could create
        // elsewhere.txt through the link. Hence the download lands on number 3.
        QVERIFY(QFile::link(out("elsewhere.txt"), out("a (2).txt"))); // dangling
        WorkerRig rig;
        start(rig, out("a.txt"), 3);
        rig.chunk("s1", "F1", 0, true, "new");
        QCOMPARE(rig.finished.size(), 1);
        QCOMPARE(rig.finished[0].localPath, out("a (3).txt"));
        QCOMPARE(contents(out("a (3).txt")), QByteArray("new"));
        QCOMPARE(contents(out("a.txt")), QByteArray("mine"));
        QCOMPARE(contents(out("a (1).txt")), QByteArray("mine too"));
        QVERIFY(!QFileInfo::exists(out("elsewhere.txt"))); // the link was not written through

        // Two sessions fetching the same path into the same place each get a file.
        rig.clear();
        start(rig, out("b.txt"), 1, "share0/b.txt", "G1", 0, "s1");
        start(rig, out("b.txt"), 1, "share0/b.txt", "G2", 0, "s2");
        // Names are handed out at begin, not at the first chunk. s1 began first and owns b.txt,
        // although the data of s2 arrives before its own.
        rig.chunk("s2", "G2", 0, true, "2");
        rig.chunk("s1", "G1", 0, true, "1");
        QCOMPARE(rig.finished.size(), 2);
        QCOMPARE(contents(out("b.txt")), QByteArray("1"));
        QCOMPARE(contents(out("b (1).txt")), QByteArray("2"));

        // A clash with a name of the longest length the file system takes still gets a file.
        rig.clear();
        const QString longName = QString(83, QChar(0x6587)) + ".bin"; // 249 + 4 bytes
        const QString longNumbered = QString(82, QChar(0x6587)) + " (1).bin";
        QVERIFY(TestEnv::writeFile(out(longName), "mine"));
        start(rig, out(longName), 3, "share0/long.bin", "H1");
        rig.chunk("s1", "H1", 0, true, "new");
        QCOMPARE(rig.finished.size(), 1);
        QCOMPARE(rig.finished[0].localPath, out(longNumbered));
        QCOMPARE(contents(out(longNumbered)), QByteArray("new"));
    }

    void openFailureIsReported()
    {
        // A plain file stands where the path needs a directory, so neither the folder nor the
        // output file can be created below it.
        QVERIFY(TestEnv::writeFile(out("plainfile"), "x"));
        WorkerRig rig;
        rig.chunk("s1", "F1", 0, false, "early");
        start(rig, out("plainfile/sub/f.bin"), 5);
        QCOMPARE(rig.failed.size(), 1);
        QCOMPARE(rig.failed[0].relPath, QString("share0/f.bin"));
        QCOMPARE(rig.failed[0].error, "cannot open output file: " + out("plainfile/sub/f.bin"));
        QVERIFY(rig.acks.isEmpty());
        QCOMPARE(contents(out("plainfile")), QByteArray("x"));

        // The file ID's early chunks went with the failed begin.
        start(rig, out("f.bin"), 5);
        // The early chunk was 5 bytes long, the size of this download. Had it survived the
        // failure, this begin would have replayed it, acknowledged it and finished the file with
        // "early".
        QVERIFY(rig.acks.isEmpty());
        QCOMPARE(rig.chunk("s1", "F1", 0, true, "12345"), Result::Written);
        QCOMPARE(contents(out("f.bin")), QByteArray("12345"));
    }

    void secondAnswerForRunningDownloadStartsNothing()
    {
        WorkerRig rig;
        start(rig, out("f.bin"), 10);
        // The same path is already being fetched as F1, so F2 is ignored without a failure report,
        // which could be taken for the running download failing. Chunks for F2 find no job and are
        // merely held.
        rig.begin("s1", "share0/f.bin", "F2", 10);
        QVERIFY(rig.failed.isEmpty());
        QCOMPARE(rig.chunk("s1", "F2", 0, false, "abc"), Result::Held);
        QCOMPARE(rig.chunk("s1", "F1", 0, true, WorkerRig::pattern(0, 10)), Result::Written);
        QCOMPARE(rig.finished.size(), 1);
        QVERIFY(!QFileInfo::exists(out("f (1).bin")));

        // A file ID reused for another path would mix two files: refused.
        rig.clear();
        start(rig, out("g.bin"), 10, "share0/g.bin", "G");
        start(rig, out("h.bin"), 10, "share0/h.bin", "G");
        QCOMPARE(rig.failed.size(), 1);
        QCOMPARE(rig.failed[0].relPath, QString("share0/h.bin"));
        // The refusal concerns h.bin alone. The download already running under G keeps its file
        // and finishes normally.
        QCOMPARE(rig.chunk("s1", "G", 0, true, WorkerRig::pattern(0, 10)), Result::Written);
        QCOMPARE(rig.finished.size(), 1);
        QCOMPARE(rig.finished[0].localPath, out("g.bin"));
    }

    void emptyFileEndsAtOnce()
    {
        WorkerRig rig;
        start(rig, out("empty.txt"), 0);
        QVERIFY(QFileInfo(out("empty.txt")).isFile());
        QCOMPARE(QFileInfo(out("empty.txt")).size(), 0);
        // The engine reports it finished itself; no job is left to come back as paused.
        QVERIFY(rig.events.isEmpty());
        rig.pauseSession("s1", "dev");
        QVERIFY(rig.paused.isEmpty());
        // Held rather than AfterFinish: an empty file leaves neither a job nor a remembered finish
        // behind, so a chunk under its ID is treated like one for an unknown download.
        QCOMPARE(rig.chunk("s1", "F1", 0, true, "x"), Result::Held);
    }

    void cancelDownloadDeletesThePartialFile()
    {
        WorkerRig rig;
        start(rig, out("f.bin"), 10000);
        rig.chunk("s1", "F1", 0, false, WorkerRig::pattern(0, 4000));
        rig.clear();
        rig.cancel("s1", "share0/f.bin");
        QCOMPARE(rig.cancelled, QStringList({"share0/f.bin"}));
        QVERIFY(!QFileInfo::exists(out("f.bin")));
        // With the job gone, a late chunk is held and does not recreate the file that was just
        // deleted.
        QCOMPARE(rig.chunk("s1", "F1", 4000, false, "late"), Result::Held);

        // Only registered: the registration goes, silently.
        rig.clear();
        rig.reg("s1", "share0/g.bin", out("g.bin"));
        rig.cancel("s1", "share0/g.bin");
        QVERIFY(rig.events.isEmpty());
        rig.pauseSession("s1", "dev");
        QVERIFY(rig.paused.isEmpty());
    }

    void cancelSessionKeepsPartialFiles()
    {
        WorkerRig rig;
        start(rig, out("a.bin"), 100, "share0/a.bin", "A", 0, "s1");
        start(rig, out("b.bin"), 100, "share0/b.bin", "B", 0, "s1");
        start(rig, out("c.bin"), 100, "share0/c.bin", "C", 0, "s2");
        rig.reg("s1", "share0/d.bin", out("d.bin"));
        rig.chunk("s1", "A", 0, false, WorkerRig::pattern(0, 40));
        rig.chunk("s1", "Z", 0, false, "early");
        rig.clear();

        // Unlike cancelling one download, this leaves the partial files in place. Just the two
        // running jobs are reported; the registration of d.bin and the early chunk of Z go without
        // an event.
        rig.cancelSession("s1");
        QCOMPARE(rig.cancelled.size(), 2);
        QVERIFY(rig.cancelled.contains("share0/a.bin") && rig.cancelled.contains("share0/b.bin"));
        QCOMPARE(contents(out("a.bin")), WorkerRig::pattern(0, 40));
        QVERIFY(QFileInfo::exists(out("b.bin")));
        rig.pauseSession("s1", "dev");
        QVERIFY(rig.paused.isEmpty()); // registration and jobs are gone
        // The other session's download goes on.
        QCOMPARE(rig.chunk("s2", "C", 0, true, WorkerRig::pattern(0, 100)), Result::Written);
        QCOMPARE(rig.finished.size(), 1);
    }

    void pauseReportsJobsThenRegistrations()
    {
        WorkerRig rig;
        start(rig, out("a.bin"), 100, "share0/a.bin", "A", 0, "s1");
        start(rig, out("c.bin"), 100, "share0/c.bin", "C", 0, "s2");
        rig.reg("s1", "share0/d.bin", out("d.bin"), true);
        rig.chunk("s1", "A", 0, false, WorkerRig::pattern(0, 40));
        rig.clear();

        rig.pauseSession("s1", "dev1");
        // The running job comes first, then the registration that never began. The latter has
        // received and total at 0, because the size becomes known with the begin, but its target
        // path is kept so it can be requested again.
        QCOMPARE(rig.paused.size(), 2);
        QCOMPARE(rig.paused[0].deviceId, QString("dev1"));
        QCOMPARE(rig.paused[0].relPath, QString("share0/a.bin"));
        QCOMPARE(rig.paused[0].received, 40);
        QCOMPARE(rig.paused[0].total, 100);
        QCOMPARE(rig.paused[0].outPath, out("a.bin"));
        QCOMPARE(rig.paused[0].openAfter, true);
        QCOMPARE(rig.paused[1].relPath, QString("share0/d.bin"));
        QCOMPARE(rig.paused[1].received, 0);
        QCOMPARE(rig.paused[1].total, 0);
        QCOMPARE(rig.paused[1].outPath, out("d.bin"));
        QCOMPARE(contents(out("a.bin")), WorkerRig::pattern(0, 40));
        QCOMPARE(rig.chunk("s1", "A", 40, false, "late"), Result::Held);
        QCOMPARE(rig.chunk("s2", "C", 0, true, WorkerRig::pattern(0, 100)), Result::Written);
    }

    void resumeContinuesAcrossWorkerRestart()
    {
        QString partial;
        {
            WorkerRig rig;
            start(rig, out("f.bin"), 30000);
            // The chunk ending at 12288 carries the last flag although the file has 30000 bytes.
            // The job must stay unfinished, so that the pause below can report it.
            sendRange(rig, "s1", "F1", 0, 12288, 4096);
            rig.pauseSession("s1", "dev");
            QCOMPARE(rig.paused.size(), 1);
            QCOMPARE(rig.paused[0].received, 12288);
            partial = rig.paused[0].outPath;
        }
        // A new worker, as after going offline and online again.
        WorkerRig rig;
        // Session and file ID differ from the first run. What links the two is the path reported
        // by the pause and the offset, and the new worker must recognise the partial file without
        // any memory of the old one.
        start(rig, partial, 30000, "share0/f.bin", "F9", 12288, "s7");
        QVERIFY(rig.failed.isEmpty());
        sendRange(rig, "s7", "F9", 12288, 30000, 8192);
        // Acks count from the start of the file, not from the resume point, so the first one
        // already lies above 12288.
        QVERIFY(rig.acks.first().offset > 12288);
        QCOMPARE(rig.finished.size(), 1);
        QCOMPARE(rig.finished[0].localPath, out("f.bin"));
        QCOMPARE(contents(out("f.bin")), WorkerRig::pattern(0, 30000));
    }

    // The partial made by the test holds 4000 bytes. An offset up to that is accepted and the file
    // is cut to it; 5000 is refused. In the "append" row the file has grown to 4004 bytes, so 4000
    // would fit, but the change alone rules it out. The -1 in the error rows is not used.
    void resumeChecks_data()
    {
        QTest::addColumn<QString>("tamper");
        QTest::addColumn<qint64>("resumeAt");
        QTest::addColumn<QString>("error"); // empty: resumes
        QTest::addColumn<qint64>("startsAt");
        QTest::newRow("offset as paused") << "" << qint64(4000) << "" << qint64(4000);
        QTest::newRow("offset below the partial cuts it") << "" << qint64(1000) << "" << qint64(1000);
        QTest::newRow("offset beyond the partial")
            << "" << qint64(5000) << "resume offset beyond partial file: " << qint64(-1);
        QTest::newRow("partial changed since")
            << "append" << qint64(4000) << "no partial file to resume: " << qint64(-1);
        QTest::newRow("partial gone")
            << "remove" << qint64(4000) << "no partial file to resume: " << qint64(-1);
        QTest::newRow("not a partial of ours")
            << "foreign" << qint64(4000) << "no partial file to resume: " << qint64(-1);
        QTest::newRow("restart from zero reuses the partial") << "" << qint64(0) << "" << qint64(0);
    }
    void resumeChecks()
    {
        QFETCH(QString, tamper);
        QFETCH(qint64, resumeAt);
        QFETCH(QString, error);
        QFETCH(qint64, startsAt);

        WorkerRig rig;
        QString path = out("f.bin");
        // The file has 6000 bytes, more than the offset of 4000, so a length check would accept it
        // and cut it. It has to be refused because no paused download produced it.
        if (tamper == "foreign") {
            // The user's own file; an answer carrying an offset must not cut it.
            QVERIFY(TestEnv::writeFile(path, WorkerRig::pattern(0, 6000)));
        } else {
            start(rig, path, 10000);
            rig.chunk("s1", "F1", 0, false, WorkerRig::pattern(0, 4000));
            rig.pauseSession("s1", "dev");
            if (tamper == "append") {
                QFile f(path);
                QVERIFY(f.open(QIODevice::Append));
                f.write("more");
            } else if (tamper == "remove") {
                QVERIFY(QFile::remove(path));
            }
        }
        const QByteArray before = contents(path);
        rig.clear();
        start(rig, path, 10000, "share0/f.bin", "F2", resumeAt);
        if (!error.isEmpty()) {
            QCOMPARE(rig.failed.size(), 1);
            QCOMPARE(rig.failed[0].error, error + path);
            QCOMPARE(contents(path), before); // untouched
            QCOMPARE(rig.chunk("s1", "F2", resumeAt, false, "x"), Result::Held);
            return;
        }
        QVERIFY(rig.failed.isEmpty());
        // Checked before more data arrives, so the cut to the resume offset must happen during the
        // begin. Otherwise old bytes past the offset could remain behind new ones.
        QCOMPARE(QFileInfo(path).size(), startsAt);
        sendRange(rig, "s1", "F2", startsAt, 10000, 3000);
        QCOMPARE(rig.finished.size(), 1);
        QCOMPARE(rig.finished[0].localPath, path);
        QCOMPARE(contents(path), WorkerRig::pattern(0, 10000));
        // The partial file was continued under its own name, also for the restart from zero,
        // instead of being treated as a clash and getting a number.
        QVERIFY(!QFileInfo::exists(out("f (1).bin")));
    }

    void finishedFileIsNeverResumedInto()
    {
        WorkerRig rig;
        start(rig, out("f.bin"), 100);
        rig.chunk("s1", "F1", 0, true, WorkerRig::pattern(0, 100));
        QCOMPARE(rig.finished.size(), 1);
        rig.clear();
        // Offset 50 lies within the 100-byte file, so only the finish itself rules out resuming.
        // Accepting it would cut a complete file in half.
        start(rig, out("f.bin"), 100, "share0/f.bin", "F2", 50);
        QCOMPARE(rig.failed.size(), 1);
        QCOMPARE(contents(out("f.bin")), WorkerRig::pattern(0, 100));
    }

    void engineStyleQueuedCallsInterleave()
    {
        // Everything queued at once, in the order the engine would issue it.
        WorkerRig rig;
        // Calls by name are matched at run time against the exact parameter types, and a mismatch
        // makes invokeMethod return false instead of failing the build. A changed slot signature
        // therefore has to be changed here too.
        QMetaObject::invokeMethod(rig.worker, "registerDownloadPending", Qt::QueuedConnection,
                                  Q_ARG(QString, "s1"), Q_ARG(QString, "share0/q.bin"),
                                  Q_ARG(QString, out("q.bin")), Q_ARG(bool, false));
        rig.postChunk("s1", "Q", 0, false, WorkerRig::pattern(0, 100)); // overtook the answer
        QMetaObject::invokeMethod(rig.worker, "beginDownload", Qt::QueuedConnection, Q_ARG(QString, "s1"),
                                  Q_ARG(QString, "share0/q.bin"), Q_ARG(QString, "Q"), Q_ARG(qint64, 300),
                                  Q_ARG(QString, "q.bin"), Q_ARG(QString, QString()), Q_ARG(qint64, 0));
        // The flagged chunk arrives before the one at 100. It waits at 200 while the length is
        // 100, and the middle chunk then brings the length to 300 and finishes the file.
        rig.postChunk("s1", "Q", 200, true, WorkerRig::pattern(200, 100));
        rig.postChunk("s1", "Q", 100, false, WorkerRig::pattern(100, 100));
        // This call and the two after it are queued behind the download's chunks under the same
        // session, two of them also with its file ID. They must be invokable by these signatures
        // and must not disturb the finished file.
        QVERIFY(QMetaObject::invokeMethod(rig.worker, "setSessionChunkPrefer", Qt::QueuedConnection,
                                          Q_ARG(QString, "s1"), Q_ARG(int, 4096)));
        QVERIFY(QMetaObject::invokeMethod(rig.worker, "onUploadAck", Qt::QueuedConnection,
                                          Q_ARG(QString, "s1"), Q_ARG(QString, "Q"), Q_ARG(qint64, 5),
                                          Q_ARG(bool, false)));
        QVERIFY(QMetaObject::invokeMethod(rig.worker, "onChunkSendResult", Qt::QueuedConnection,
                                          Q_ARG(QString, "s1"), Q_ARG(QString, "Q"), Q_ARG(bool, false),
                                          Q_ARG(int, 8192), Q_ARG(int, 4096)));
        rig.sync();
        QCOMPARE(rig.finished.size(), 1);
        QCOMPARE(contents(out("q.bin")), WorkerRig::pattern(0, 300));
        QCOMPARE(rig.worker->thread()->objectName(), QString("P2pFile"));
    }
};

// Runs the tests on a QCoreApplication, so no display is needed, while queued signals can still be
// delivered to this thread. The include after it is required because the Q_OBJECT class is defined
// in a .cpp file.
QTEST_GUILESS_MAIN(TestFileTransferWorker)
#include "tst_filetransferworker.moc"
