// The peer session table: indexing, orderly teardown and its signals, disconnect and drop,
// the state queries asked from the GUI thread, liveness on the engine's clock, and what
// the end of a session does to its file jobs.

#include "EngineEventLog.h"
#include "EngineTestAccess.h"

#include "p2p/SessionCrypto.h"
#include "support/TestEnv.h"
#include "transfer/FileTransferWorker.h"

#include <QtTest>

#include <memory>

using Session = P2pEngine::PeerSession;

// Works the engine's session table directly, without a server or a peer. add() creates and indexes
// records on the network thread; the tests then destroy, disconnect, drop or query them and
// compare the logged signals. init() and cleanup() give each test a new engine and log.
// destroySession() takes a record out of the indexes but frees it in a later turn, so a session
// pointer may be used only within the same onNet() call unless the record stays indexed. settle()
// lets such deletions and queued signals finish before a test checks that nothing more happened.
class TestEngineTable : public QObject
{
    Q_OBJECT

    std::unique_ptr<EngineTestAccess> engine;
    // Declared after the engine, so it is also destroyed before the engine it listens to.
    std::unique_ptr<EngineEventLog> log;

    // Fills and indexes the record in one call on the network thread, so no other event there can
    // meet it half set. An empty device ID or session ID is allowed and leaves a record reachable
    // by the other key alone.
    Session* add(const QString& dev, const QString& sid, bool keyed, bool file = true, bool relay = false)
    {
        return engine->onNet([&] {
            Session* s = engine->createSession(dev);
            s->sid = sid;
            s->keyed = keyed;
            s->fileTransferAllowed = file;
            s->relay = relay;
            // Comes after the session ID is set, because the index entry is made from it.
            engine->indexSession(s);
            return s;
        });
    }

    // Derives against the public key of a throwaway second object. That is enough to make this
    // side ready, but nobody holds the matching keys, so such a session can be queried and not
    // really talked to.
    static void makeCryptoReady(Session* s)
    {
        s->crypto = std::make_unique<SessionCrypto>();
        SessionCrypto other;
        s->crypto->derive(other.publicKeyX509(), s->sid);
    }

    // Lets queued signals and the deferred deletions of the last step run.
    void settle()
    {
        // Two rounds, because the first may only start things: a signal delivered here can lead to
        // more work on the network thread, and a deferred deletion runs a turn after the call that
        // asked for it.
        engine->onNet([] {});
        QCoreApplication::processEvents();
        engine->onNet([] {});
        QCoreApplication::processEvents();
    }

private Q_SLOTS:
    void initTestCase() { TestEnv::setClientIdentity(); }

    void init()
    {
        engine = std::make_unique<EngineTestAccess>(nullptr);
        log = std::make_unique<EngineEventLog>(engine.get());
    }

    void cleanup()
    {
        // The log goes first, while the engine whose signals it records still exists.
        log.reset();
        engine.reset();
    }

    void indexesByDeviceAndSid()
    {
        Session* s = add("dev-a", "S1", false);
        // The QtTest macros return from the function they stand in, so a failed check here leaves
        // only the lambda; the test is still marked as failed.
        engine->onNet([&] {
            QCOMPARE(engine->sessionByDevice("dev-a"), s);
            QCOMPARE(engine->sessionBySid("S1"), s);
            QVERIFY(!engine->sessionByDevice(QString()));
            QVERIFY(!engine->sessionBySid(QString()));
            // A second key for the same record is removed by the unindex too.
            engine->sessionsBySid.insert("S1-old", s);
            // Has to remove entries by record and not just by the current session ID. Taking out
            // "S1" alone would leave "S1-old" pointing at a record that is freed later.
            engine->unindexSession(s);
            QVERIFY(engine->sessionsByDevice.isEmpty());
            QVERIFY(engine->sessionsBySid.isEmpty());
            // Put back so that the record ends through the normal teardown and is freed there.
            engine->indexSession(s);
            engine->destroySession(s, false, false);
        });
    }

    void destroyReportsRemovedThenActive()
    {
        add("dev-a", "S1", true);
        add("dev-b", "S2", true);
        // Makes the session about to end the active one, so the engine has to choose a successor.
        engine->onNet([&] { engine->activePeerDeviceId = "dev-a"; });
        log->clear();
        engine->onNet([&] { engine->destroySession(engine->sessionByDevice("dev-a"), false, true); });
        QTRY_COMPARE(log->matching("state:").size(), 2);
        // The order matters: first the device that went, then the one that takes over as active.
        QCOMPARE(log->matching("state:"), (QStringList{"state:0:dev-a", "state:1:dev-b"}));
        QCOMPARE(engine->connectedPeerId(), QStringLiteral("dev-b"));

        log->clear();
        engine->onNet([&] { engine->destroySession(engine->sessionByDevice("dev-b"), false, true); });
        QTRY_COMPARE(log->matching("state:").size(), 1);
        // Leaves time for a second, unwanted state line before the exact comparison.
        settle();
        // With no session left there is no successor to name, so a single line with an empty
        // device ID replaces the pair seen above.
        QCOMPARE(log->matching("state:"), QStringList{"state:0:"});
        QCOMPARE(engine->connectedPeerId(), QString());
    }

    // Code handling the current event may still hold the pointer when a session is destroyed. The
    // record therefore stays valid, with its flags cleared so that it no longer passes for a
    // usable session, and waits in doomedSessions.
    void destroyedRecordStaysReadableUntilNextTurn()
    {
        Session* s = add("dev-a", "S1", true);
        const bool readable = engine->onNet([&] {
            engine->destroySession(s, false, false);
            // Still in this event: the record is valid and marked down.
            return !s->keyed && !s->pathReady && !s->fileTransferAllowed &&
                   engine->doomedSessions.contains(s);
        });
        QVERIFY(readable);
        // The deletion runs in here. From now on s must not be touched, so only the list is looked
        // at.
        settle();
        QCOMPARE(engine->onNet([&] { return int(engine->doomedSessions.size()); }), 0);
    }

    void reindexedRecordIsNotFreed()
    {
        Session* s = add("dev-a", "S1", false);
        // Both steps share one event, so the deletion cannot run between them. When it does run,
        // it has to notice that the record is indexed again and leave it alone.
        engine->onNet([&] {
            engine->destroySession(s, false, false);
            engine->indexSession(s);
        });
        settle();
        // Still alive and reachable; the teardown frees it.
        QCOMPARE(engine->onNet([&] { return engine->sessionBySid("S1"); }), s);
        QCOMPARE(engine->onNet([&] { return s->sid; }), QStringLiteral("S1"));
    }

    void disconnectAllReportsOnce()
    {
        // Two keyed sessions and one still unkeyed, to show that the report comes once for the
        // whole call and not once per session.
        add("dev-a", "S1", true);
        add("dev-b", "S2", false);
        add("dev-c", "S3", true);
        const int gen = engine->onNet([&] {
            // This device has no session, yet disconnecting everybody must forget the pending
            // request to it as well.
            engine->pendingHoleDeviceId = "dev-x";
            engine->activePeerDeviceId = "dev-a";
            return engine->holeRequestGen;
        });
        log->clear();
        // An empty device ID stands for all peers.
        engine->disconnectPeer(QString());
        settle();
        QTRY_VERIFY(log->has("status:已断开连接"));
        QCOMPARE(log->matching("state:"), QStringList{"state:0:"});
        QCOMPARE(log->count("status:已断开连接"), 1);
        // Moves by exactly one, although three sessions ended.
        QCOMPARE(engine->onNet([&] { return engine->holeRequestGen; }), gen + 1);
        QCOMPARE(engine->onNet([&] { return engine->pendingHoleDeviceId; }), QString());
        QVERIFY(engine->connectedPeerIds().isEmpty());
        QCOMPARE(engine->connectedPeerId(), QString());
    }

    void disconnectOneDevice()
    {
        add("0123456789abcdef", "S1", true);
        engine->onNet([&] { engine->pendingHoleDeviceId = "0123456789abcdef"; });
        const int gen = engine->onNet([&] { return engine->holeRequestGen; });
        log->clear();
        engine->disconnectPeer("0123456789abcdef");
        // The status shows only the first eight characters: "0123456789abcdef" becomes "01234567".
        QTRY_VERIFY(log->has("status:已断开连接 01234567"));
        QCOMPARE(engine->onNet([&] { return engine->holeRequestGen; }), gen + 1);
        QCOMPARE(engine->onNet([&] { return engine->pendingHoleDeviceId; }), QString());
    }

    void disconnectUnknownDeviceDoesNothing()
    {
        // A pending request alone does not make the device known. Without a session, the call must
        // leave the request and its generation as they are.
        engine->onNet([&] { engine->pendingHoleDeviceId = "dev-x"; });
        const int gen = engine->onNet([&] { return engine->holeRequestGen; });
        log->clear();
        engine->disconnectPeer("dev-x");
        settle();
        QVERIFY(log->lines.isEmpty());
        QCOMPARE(engine->onNet([&] { return engine->pendingHoleDeviceId; }), QStringLiteral("dev-x"));
        QCOMPARE(engine->onNet([&] { return engine->holeRequestGen; }), gen);
    }

    void dropWritesReasonAfterState()
    {
        add("dev-a", "S1", true);
        log->clear();
        engine->dropPeerSession(QStringLiteral("对端无响应，已断开连接"), "dev-a");
        QTRY_COMPARE(log->lines.size(), 2);
        // Comparing the whole log fixes both the order, state before reason, and that nothing else
        // is written. The ID is empty because no other session remains.
        QCOMPARE(log->lines, (QStringList{"state:0:", "status:对端无响应，已断开连接"}));
        QVERIFY(!engine->isConnectedTo("dev-a"));
    }

    void dropLeavesAnonymousRecordAlone()
    {
        // Indexed under a device key but neither keyed nor named itself: left alone.
        Session* s = add("dev-a", QString(), false);
        // Empties the name inside the record only. The table key "dev-a" stays, as the last check
        // of this test shows.
        engine->onNet([&] { s->peer.deviceId.clear(); });
        log->clear();
        engine->dropPeerSession(QStringLiteral("gone"), "dev-a");
        settle();
        QVERIFY(log->lines.isEmpty());
        QCOMPARE(engine->onNet([&] { return engine->sessionByDevice("dev-a"); }), s);
    }

    // The rows spell out the rules: connected follows keyed; ready needs keyed and file; isRelay
    // follows the relay flag; canChat needs keyed, pathReady and crypto together. So a session can
    // be ready for files while chat is still refused, as in the second and last rows.
    void queries_data()
    {
        QTest::addColumn<bool>("keyed");
        QTest::addColumn<bool>("pathReady");
        QTest::addColumn<bool>("file");
        QTest::addColumn<bool>("relay");
        QTest::addColumn<bool>("crypto");
        QTest::addColumn<bool>("connected");
        QTest::addColumn<bool>("ready");
        QTest::addColumn<bool>("isRelay");
        QTest::addColumn<bool>("canChat");
        // keyed pathReady file relay crypto | connected ready isRelay canChat
        QTest::newRow("punching") << false << false << true << false << true << false << false << false
                                  << false;
        QTest::newRow("keyed before PUNCH_ACK")
            << true << false << true << false << true << true << true << false << false;
        QTest::newRow("keyed direct")
            << true << true << true << false << true << true << true << false << true;
        QTest::newRow("keyed without files")
            << true << true << false << false << true << true << false << false << true;
        QTest::newRow("keyed relay") << true << true << true << true << true << true << true << true << true;
        QTest::newRow("keyed, crypto not ready")
            << true << true << true << false << false << true << true << false << false;
    }
    void queries()
    {
        QFETCH(bool, keyed);
        QFETCH(bool, pathReady);
        QFETCH(bool, file);
        QFETCH(bool, relay);
        QFETCH(bool, crypto);
        QFETCH(bool, connected);
        QFETCH(bool, ready);
        QFETCH(bool, isRelay);
        QFETCH(bool, canChat);
        Session* s = add("dev-a", "S1", keyed, file, relay);
        engine->onNet([&] {
            s->pathReady = pathReady;
            s->peer.userId = 77;
            if (crypto)
                makeCryptoReady(s);
            else
                s->crypto = std::make_unique<SessionCrypto>();
            // Queries that take no device ID, such as sessionReady() and sessionId(), answer for
            // this peer.
            engine->activePeerDeviceId = "dev-a";
        });
        // Asked from this (the GUI) thread: each blocks until the network thread answers.
        QCOMPARE(engine->isConnectedTo("dev-a"), connected);
        // Compared with connected on purpose: the answer follows keyed, not the derived keys. In
        // the last row the crypto object has derived nothing and this is still true.
        QCOMPARE(engine->cryptoOk(), connected);
        QCOMPARE(engine->sessionReadyTo("dev-a"), ready);
        QCOMPARE(engine->sessionReady(), ready);
        QCOMPARE(engine->isRelayTo("dev-a"), isRelay);
        QCOMPARE(engine->canSendChatTo("dev-a"), canChat);
        // The user ID and the session ID are given for an unkeyed session too, so the "punching"
        // row expects the same values.
        QCOMPARE(engine->connectedPeerUserId(), qint64(77));
        QCOMPARE(engine->sessionId(), QStringLiteral("S1"));
        QCOMPARE(engine->connectedPeerIds(), connected ? QStringList{"dev-a"} : QStringList{});
        // Unknown and empty IDs answer false without creating anything.
        QVERIFY(!engine->isConnectedTo("dev-b"));
        QVERIFY(!engine->isRelayTo(QString()));
        QVERIFY(!engine->canSendChatTo(QString()));
        // A lookup that inserts a missing key, as operator[] on a Qt container does, would have
        // raised this above 1.
        QCOMPARE(engine->onNet([&] { return int(engine->sessionsByDevice.size()); }), 1);
    }

    // The active ID is handed out as stored, without looking for a session. What needs a record
    // falls back to false, 0 or an empty string.
    void activePeerWithoutSession()
    {
        engine->onNet([&] { engine->activePeerDeviceId = "dev-gone"; });
        QCOMPARE(engine->connectedPeerId(), QStringLiteral("dev-gone"));
        QVERIFY(!engine->cryptoOk());
        QCOMPARE(engine->connectedPeerUserId(), qint64(0));
        QCOMPARE(engine->sessionId(), QString());
    }

    // The limit itself still counts as alive: 1025000 - 1000000 = 25000 is not stale, 25001 is. A
    // receive time of 0 means nothing was heard yet and is never stale, however late it is; an
    // unkeyed session is not stale even after 90 seconds.
    void staleAfterMoreThan25Seconds_data()
    {
        QTest::addColumn<qint64>("lastRecv");
        QTest::addColumn<qint64>("now");
        QTest::addColumn<bool>("keyed");
        QTest::addColumn<bool>("stale");
        QTest::newRow("exactly 25000 ms") << qint64(1000000) << qint64(1025000) << true << false;
        QTest::newRow("25001 ms") << qint64(1000000) << qint64(1025001) << true << true;
        QTest::newRow("never heard from") << qint64(0) << qint64(9000000) << true << false;
        QTest::newRow("not keyed") << qint64(1000000) << qint64(1090000) << false << false;
    }
    void staleAfterMoreThan25Seconds()
    {
        QFETCH(qint64, lastRecv);
        QFETCH(qint64, now);
        QFETCH(bool, keyed);
        QFETCH(bool, stale);
        // Atomic because the network thread reads it while this thread sets it, and shared because
        // the engine keeps the clock function until cleanup(), after this function has returned.
        auto clock = std::make_shared<std::atomic<qint64>>(lastRecv);
        engine->setClock([clock] { return clock->load(); });
        Session* s = add("dev-a", "S1", keyed);
        engine->onNet([&] {
            // Skipped for the "never heard from" row, so its receive time stays at the initial 0.
            if (lastRecv > 0)
                engine->notePeerActivity(s);
        });
        QCOMPARE(engine->onNet([&] { return s->lastRecvMs; }), lastRecv);
        clock->store(now);
        QCOMPARE(engine->onNet([&] { return engine->peerSessionStale(s); }), stale);
    }

    void rangeFetchEndsWithSessionReset()
    {
        Session* s = add("dev-a", "S1", true);
        // The start values are the opposite of what is expected, so a callback that never ran
        // cannot pass for a correct one.
        struct Outcome
        {
            int calls = 0;
            bool ok = true;
            QString error;
            bool onGui = false;
        };
        // Shared with the callback, which may still run after a failed check has left this
        // function.
        auto outcome = std::make_shared<Outcome>();
        engine->onNet([&] {
            auto* job = new P2pEngine::RangeJob;
            job->key = "share0/v.mp4|0|100";
            job->relPath = "share0/v.mp4";
            job->fileId = "f1";
            job->length = 100;
            job->callback = [outcome](bool ok, const QByteArray&, qint64, const QString& error) {
                ++outcome->calls;
                outcome->ok = ok;
                outcome->error = error;
                outcome->onGui = QThread::currentThread() == QCoreApplication::instance()->thread();
            };
            s->rangeJobs.insert(job->key, job);
            // Both tables hold the same job. Ending the session must empty both, yet call the
            // callback once and not once per table.
            s->rangeJobsByFileId.insert(job->fileId, job);
        });
        // The tables are checked in the same call, while the destroyed record is still valid.
        const bool tablesEmpty = engine->onNet([&] {
            engine->destroySession(s, false, false);
            return s->rangeJobs.isEmpty() && s->rangeJobsByFileId.isEmpty();
        });
        QVERIFY(tablesEmpty);
        // The callback is handed over to the GUI thread, so it arrives only after the destroying
        // call has returned.
        QTRY_COMPARE(outcome->calls, 1);
        QVERIFY(!outcome->ok);
        QCOMPARE(outcome->error, QStringLiteral("session reset"));
        QVERIFY(outcome->onGui);
    }

    void sessionEndRemovesOnlyItsUploads()
    {
        Session* s = add("dev-a", "S1", true);
        engine->onNet([&] {
            // Keys are the session ID, a newline and a file ID. "S10" starts with "S1" and "s1"
            // differs only in case, so matching by bare prefix or ignoring case would remove
            // uploads of other sessions.
            for (const char* key : {"S1\nf1", "S1\nf2", "S10\nf3", "s1\nf4"}) {
                auto* u = new P2pEngine::NetUpload;
                // Takes the part before the newline: "S1\nf2" gives "S1".
                u->sid = QString::fromLatin1(key).section('\n', 0, 0);
                engine->netUploads.insert(QString::fromLatin1(key), u);
            }
            s->chatFiles.insert("__chat__/x", "/tmp/x");
            s->activeDownloads.insert("share0/a", 1);
            s->chunkPrefer = 1024;
            // Called directly instead of through destroySession(), so the record stays alive and
            // its reset fields can be read below.
            engine->clearSessionJobs(s);
        });
        QStringList left = engine->onNet([&] { return engine->netUploads.keys(); });
        // Makes the comparison independent of the container's order; upper case sorts before lower
        // case.
        left.sort();
        QCOMPARE(left, (QStringList{"S10\nf3", "s1\nf4"}));
        QVERIFY(engine->onNet([&] { return s->chatFiles.isEmpty() && s->activeDownloads.isEmpty(); }));
        // The chunk size goes back from 1024 to its default, so a value reached in one session
        // does not carry over.
        QCOMPARE(engine->onNet([&] { return s->chunkPrefer; }), 8192);
    }

    void sessionEndPausesItsDownloadsInTheWorker()
    {
        // The worker's registrations of the session come back as paused downloads: the
        // queued call by name reached the worker's slot.
        Session* s = add("dev-a", "S1", true);
        FileTransferWorker* w = engine->onNet([&] { return engine->worker(); });
        QVERIFY(w);
        QStringList paused;
        // Lives on this thread, so the signal is delivered here and the list is touched by one
        // thread only. It is declared after the list and thus disconnects before the list is gone.
        QObject ctx;
        connect(w, &FileTransferWorker::downloadPaused, &ctx,
                [&paused](const QString& dev, const QString& rel) { paused << dev + "|" + rel; });
        // Queued before the session is destroyed, so the registration is there when the worker
        // hears of the end. A call by name is checked only at run time: the slot's name and
        // argument types must match exactly.
        QMetaObject::invokeMethod(w, "registerDownloadPending", Qt::QueuedConnection, Q_ARG(QString, "S1"),
                                  Q_ARG(QString, "share0/a.txt"), Q_ARG(QString, QString()),
                                  Q_ARG(bool, false));
        engine->onNet([&] { engine->destroySession(s, false, false); });
        // The registration named only the session "S1"; the report names the device, because the
        // engine's user knows downloads by device.
        QTRY_COMPARE(paused, QStringList{"dev-a|share0/a.txt"});
    }

    void teardownFreesEverythingSilently()
    {
        add("dev-a", "S1", true);
        Session* orphan = add(QString(), "S-only", false); // known only by its session ID
        Q_UNUSED(orphan);
        add("dev-c", "S3", false);
        // May still be waiting for its deletion when the shutdown starts, so that list has to be
        // emptied by the teardown as well.
        engine->onNet([&] { engine->destroySession(engine->sessionByDevice("dev-c"), false, false); });
        log->clear();
        engine->shutdownNetworkThread();
        QCoreApplication::processEvents();
        // Read without onNet(), since the network thread has ended and could no longer run the
        // call.
        QVERIFY(engine->sessionsByDevice.isEmpty());
        QVERIFY(engine->sessionsBySid.isEmpty());
        QVERIFY(engine->doomedSessions.isEmpty());
        // Quit: the disconnect is still reported once, nothing else about sessions.
        QCOMPARE(log->matching("state:"), QStringList{"state:0:"});
        QVERIFY(!log->has("presence:0"));
    }
};

QTEST_GUILESS_MAIN(TestEngineTable)
#include "tst_engine_table.moc"
