// The engine's share stores per peer user and the active peer: when stores are rebuilt,
// which root ids a peer gets, and how the active peer is chosen and kept.

#include "FilePlaneRig.h"

#include <QTest>

using namespace FilePlaneFiles;

// Drives one engine with hand-made peer sessions and reads back the roots it would show to a given
// user. The helpers enter the engine through onNet, while the tests call its public setters
// directly and then poll, since those take effect later. The node lives for the whole run and
// sessions are removed after each test, but preferences and the friend tag index carry over, so a
// test that changes them affects the ones after it.
class TestFilePlaneShares : public QObject
{
    Q_OBJECT

    FilePlaneRig rig;
    std::unique_ptr<EngineNode> node;
    QString root;

    FilePlaneEngine* e() const { return node->engine.get(); }

    // Gives each root as id=folder, such as "share0=open", so one comparison covers the numbering,
    // the order and the choice of shares.
    QStringList rootsOf(qint64 user)
    {
        return e()->onNet([this, user] {
            QStringList out;
            const LocalShareStore store = e()->shareStoreFor(user);
            for (const auto& r : store.rootList())
                out << r.id + "=" + QFileInfo(r.absPath).fileName();
            return out;
        });
    }

    // Makes a session without any handshake: the fields a peer would have earned are simply set.
    // The sid has to be in place before indexSession, because sessions are looked up by it.
    void addSession(const QString& device, qint64 user, bool keyed)
    {
        e()->onNet([this, device, user, keyed] {
            P2pEngine::PeerSession* s = e()->createSession(device);
            s->sid = "sid-" + device;
            s->peer.userId = user;
            s->keyed = keyed;
            e()->indexSession(s);
        });
    }

    void removeAllSessions()
    {
        e()->onNet([this] {
            // values() returns a separate list, so the loop does not depend on what destroySession
            // does to the map.
            const auto all = e()->sessionsBySid.values();
            for (auto* s : all)
                e()->destroySession(s, false, false);
        });
    }

    // Ids are numbered after filtering: "mine" comes first here yet takes no number, so "open" is
    // share0. "tagged" becomes share1 only for own devices and for users holding tag 100.
    QList<ShareItemConfig> shares()
    {
        ShareItemConfig tagged = share(root + "/tagged");
        tagged.allowTags = {100};
        return {share(root + "/mine", "self_only"), share(root + "/open"), tagged};
    }

private Q_SLOTS:
    void initTestCase()
    {
        TestEnv::setClientIdentity();
        root = TestEnv::scratchDir() + "/shares";
        for (const char* d : {"mine", "open", "tagged"})
            QVERIFY(QDir().mkpath(root + "/" + d));
        QVERIFY(rig.listen());
        node = rig.makeNode("dev-self", shares(), root + "/dl");
        QVERIFY(node);
    }

    void cleanupTestCase() { node.reset(); }

    void cleanup() { removeAllSessions(); }

    void rootIdsArePerUser()
    {
        // Own devices see no self-only share either; the tag decides the third.
        QCOMPARE(rootsOf(0), (QStringList{"share0=open", "share1=tagged"}));
        // User 7 has no tag yet and no session either; a store can be asked for without one.
        QCOMPARE(rootsOf(7), (QStringList{"share0=open"}));
        e()->setFriendTagIndex({{7, {100}}});
        addSession("dev-7", 7, true);
        e()->setActivePeer("dev-7");
        QTRY_COMPARE(rootsOf(7), (QStringList{"share0=open", "share1=tagged"}));
    }

    void tagChangeReachesOnlyTheActiveUserAtOnce()
    {
        e()->setFriendTagIndex({{7, {100}}, {8, {100}}});
        addSession("dev-7", 7, true);
        addSession("dev-8", 8, true);
        e()->setActivePeer("dev-7");
        // Both stores are built while both users hold the tag, so each starts with two roots
        // before the index is emptied.
        e()->onNet([this] {
            e()->reloadShareStoreFor(7);
            e()->reloadShareStoreFor(8);
        });
        e()->setFriendTagIndex({});
        // Waiting for user 7 first proves the new index has been handled, which gives the
        // unchanged list of user 8 below its meaning.
        QTRY_COMPARE(rootsOf(7), (QStringList{"share0=open"}));
        // User 8 keeps its store as last built until something rebuilds it.
        QCOMPARE(rootsOf(8), (QStringList{"share0=open", "share1=tagged"}));
        const QString tagged = e()->onNet([this] { return e()->resolveFileForPeer(8, "share1"); });
        QVERIFY(tagged.isEmpty()); // a folder is never a file, whoever asks
    }

    void prefsRebuildEveryConnectedUser()
    {
        addSession("dev-a", 7, true);
        addSession("dev-b", 7, true);
        addSession("dev-c", 9, true);
        e()->setActivePeer("dev-c");
        // Clears earlier status lines so that the wait below can only match the one caused by this
        // change.
        node->log->clear();
        LocalPrefs p;
        // "tagged" carries no allowTags this time, so everyone sees it. The unknown visibility
        // "bogus" hides "mine" from everyone, which leaves the 2 items in the status line.
        p.shares = {share(root + "/open"), share(root + "/tagged"), share(root + "/mine", "bogus")};
        e()->setLocalPrefs(p);
        QTRY_VERIFY(node->log->has("status:本机共享已更新，共 2 项对外可见"));
        QCOMPARE(rootsOf(9), (QStringList{"share0=open", "share1=tagged"}));
        QCOMPARE(rootsOf(7), (QStringList{"share0=open", "share1=tagged"}));
        QCOMPARE(rootsOf(0), (QStringList{"share0=open", "share1=tagged"}));
        // Puts the usual shares back for the tests that follow.
        e()->setLocalPrefs([this] {
            LocalPrefs back;
            back.shares = shares();
            return back;
        }());
        QTRY_COMPARE(rootsOf(0), (QStringList{"share0=open", "share1=tagged"}));
        // The list for own devices reads the same under both settings; user 9 losing "tagged" is
        // what shows that the old shares are back.
        QTRY_COMPARE(rootsOf(9), (QStringList{"share0=open"}));
    }

    void activePeer()
    {
        auto active = [this] {
            return e()->onNet([this] { return e()->activePeerDeviceId; });
        };
        addSession("dev-1", 7, false);
        addSession("dev-2", 8, true);
        // dev-1 has no keys yet, and a session in that state can still be made active.
        e()->setActivePeer("dev-1");
        QTRY_COMPARE(active(), QStringLiteral("dev-1"));
        e()->setActivePeer(QString());
        e()->setActivePeer("dev-none");
        // An ignored call leaves nothing to poll for, so a short fixed wait gives the empty and
        // the unknown device id time to do harm.
        QTest::qWait(20);
        QCOMPARE(active(), QStringLiteral("dev-1"));

        // Removing another device keeps the active one; removing the active one picks a
        // keyed session first; removing the last leaves none.
        addSession("dev-3", 9, false);
        // onNet returns after the session is gone, so the comparison can follow without polling.
        e()->onNet([this] { e()->destroySession(e()->sessionByDevice("dev-3"), false, false); });
        QCOMPARE(active(), QStringLiteral("dev-1"));
        e()->onNet([this] { e()->destroySession(e()->sessionByDevice("dev-1"), false, false); });
        QCOMPARE(active(), QStringLiteral("dev-2"));
        e()->onNet([this] { e()->destroySession(e()->sessionByDevice("dev-2"), false, false); });
        QCOMPARE(active(), QString());
    }
};

QTEST_GUILESS_MAIN(TestFilePlaneShares)
#include "tst_fileplane_shares.moc"
