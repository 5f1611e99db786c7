// Serving shares between two real engines in two processes (kestrune-testhost) over
// loopback, against the in-process fake server: what a peer sees under each combination of
// visibility, allow and deny lists and tags; a file served whole and byte-exact over a
// direct and over a relay session; unsafe requests refused; cancels stopping the upload.

#include "p2p/HostPair.h"
#include "support/TestEnv.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QtTest>

Q_DECLARE_METATYPE(QJsonArray)

namespace {

constexpr qint64 kUserA = 100; // serving side
// The rows of visibility_data name this user as the number 7 in their friend lists and tag index,
// so the two have to change together.
constexpr qint64 kUserB = 7;   // the friend that browses and downloads

// The same n and seed give the same bytes on each run. Whole 32-bit words are filled first and the
// remainder byte by byte: for n = 1048593, n / 4 is 262148 words or 1048592 bytes, and the loop
// adds the last one.
QByteArray randomBytes(qint64 n, quint32 seed)
{
    QByteArray b(n, Qt::Uninitialized);
    QRandomGenerator g(seed);
    // The count is in quint32 elements, not bytes; passing n here would write past the end of the
    // array.
    g.fillRange(reinterpret_cast<quint32*>(b.data()), n / 4);
    for (qint64 i = n / 4 * 4; i < n; ++i)
        b[i] = char(g.generate());
    return b;
}

QByteArray sha(const QByteArray& b)
{
    return QCryptographicHash::hash(b, QCryptographicHash::Sha256).toHex();
}

// Hashes by reading from the open file, so a large download is not loaded whole. A file that
// cannot be opened gives an empty result, which never equals the 64 hex digits from sha(), so the
// comparison fails as it should.
QByteArray fileSha(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash h(QCryptographicHash::Sha256);
    h.addData(&f);
    return h.result().toHex();
}

// Matching the path as well as the name keeps an event about another file from ending a wait.
bool isEvent(const QJsonObject& e, const char* name, const QString& relPath)
{
    return e.value("event").toString() == QLatin1String(name) && e.value("relPath").toString() == relPath;
}

} // namespace

class TestServeHosts : public QObject
{
    Q_OBJECT

    QString root;
    // Null until a visibility row builds it and again once cleanup() drops it; visibility() takes
    // null as the sign that it must start and connect new hosts.
    std::unique_ptr<HostPair> visPair;
    // Raised by visibility_data() for each row and lowered by cleanup() after each row, so it
    // reaches zero at the last one.
    int visibilityRowsLeft = 0;

    // A share entry in the local-prefs.json form, its folder under root.
    QJsonObject shareEntry(const QString& name, const QJsonObject& rules = {})
    {
        // Starts from the row's own rules and adds only what they lack, so a row may bring its own
        // visibility, in any spelling. root must be set by now, which holds because initTestCase()
        // runs before the data functions.
        QJsonObject e = rules;
        // The explicit QString keeps this one conversion away from QJsonValue even where operator+
        // yields a string builder object.
        e.insert("path", QString(root + "/shares/" + name));
        if (!e.contains("visibility"))
            e.insert("visibility", "FRIEND_ALLOW");
        QDir().mkpath(root + "/shares/" + name);
        return e;
    }

    // The root listing b gets from a.
    QStringList rootNames(TestHost* b, QString* error = nullptr)
    {
        // The mark is taken before sending, so an earlier listing is not mistaken for this answer
        // and a quick answer is not missed.
        const int from = b->mark();
        b->send("shareList", {{"path", ""}});
        const int at = b->waitForEvent("shareListReady", {}, 5000, from);
        // A missing answer returns a marker entry and not an empty list, since some rows expect an
        // empty list and would otherwise pass without any listing.
        if (at < 0)
            return {QStringLiteral("<no listing>")};
        const QJsonObject e = b->events().at(at);
        if (error)
            *error = e.value("error").toString();
        QStringList names;
        // Joins id and name, as in share0=open, so that one comparison covers the numbering, the
        // names and their order.
        for (const QJsonValue& v : e.value("entries").toArray())
            names << v.toObject().value("relPath").toString() + "=" + v.toObject().value("name").toString();
        return names;
    }

    // b downloads relPath from a; the local path, or empty with the failure in *error.
    QString download(TestHost* b, TestHost* a, const QString& relPath, QString* error, int timeoutMs = 30000)
    {
        const int from = b->mark();
        b->send("downloadFrom", {{"deviceId", a->deviceId()}, {"relPath", relPath}});
        // Either outcome ends the wait, so a refused download returns at once and not after
        // timeoutMs. error must not be null; it is written only on failure.
        const int at = b->waitFor(
            [&](const QJsonObject& e) {
                return isEvent(e, "downloadFinished", relPath) || isEvent(e, "downloadFailed", relPath);
            },
            timeoutMs, from);
        if (at < 0) {
            *error = QStringLiteral("<no outcome>");
            return {};
        }
        const QJsonObject e = b->events().at(at);
        if (e.value("event") == "downloadFailed") {
            *error = e.value("error").toString();
            return {};
        }
        return e.value("localPath").toString();
    }

private Q_SLOTS:
    void initTestCase()
    {
        TestEnv::setClientIdentity();
        root = TestEnv::scratchDir() + "/serve-hosts";
        // A tree left at this place would get in the way: QFile::link, for one, fails when the
        // link name already exists.
        QDir(root).removeRecursively();
        QVERIFY(QDir().mkpath(root));
    }

    void visibility_data()
    {
        QTest::addColumn<QJsonArray>("shares");
        QTest::addColumn<QJsonObject>("tagIndex");
        QTest::addColumn<QStringList>("visible");
        const QJsonObject none;
        // JSON object keys are strings, so the user id is written as "7". That user carries tags
        // 100 and 200 in the rows that use this index.
        const QJsonObject tags7{{"7", QJsonArray{100, 200}}};
        auto arr = [](std::initializer_list<QJsonValue> v) {
            return QJsonArray(v);
        };
        // Counted anew here and raised inside row(), so rows can be added or removed without
        // keeping a number in step.
        visibilityRowsLeft = 0;
        auto row = [this](const char* tag) -> QTestData& {
            ++visibilityRowsLeft;
            return QTest::newRow(tag);
        };
        row("open to friends") << arr({shareEntry("open")}) << none << QStringList{"share0=open"};
        row("self only in any case, numbering skips it")
            << arr({shareEntry("mine", {{"visibility", "self_only"}}), shareEntry("open")}) << none
            << QStringList{"share0=open"};
        row("unknown visibility hides")
            << arr({shareEntry("odd", {{"visibility", "PUBLIC"}}), shareEntry("open")}) << none
            << QStringList{"share0=open"};
        row("allowed by id") << arr({shareEntry("p", {{"allowFriends", arr({7})}})}) << none
                             << QStringList{"share0=p"};
        row("only another friend") << arr({shareEntry("p", {{"allowFriends", arr({8})}})}) << none
                                   << QStringList{};
        // The friend list names only 8, but user 7 carries tag 100: one matching allow list is
        // enough.
        row("another friend, but a tag allows")
            << arr({shareEntry("p", {{"allowFriends", arr({8})}, {"allowTags", arr({100})}})}) << tags7
            << QStringList{"share0=p"};
        row("tag allows") << arr({shareEntry("p", {{"allowTags", arr({200})}})}) << tags7
                          << QStringList{"share0=p"};
        // With an empty index user 7 has no tags. The allow list still closes the share to others,
        // so nothing matches and it stays hidden.
        row("tag rule without index entry")
            << arr({shareEntry("p", {{"allowTags", arr({100})}})}) << none << QStringList{};
        row("deny beats allow") << arr({shareEntry("p",
                                                   {{"allowFriends", arr({7})}, {"denyFriends", arr({7})}})})
                                << none << QStringList{};
        // The id is allowed and tag 200 is denied; the deny is decided first, whichever kind of
        // list it comes from.
        row("denied tag beats allowed id")
            << arr({shareEntry("p", {{"allowFriends", arr({7})}, {"denyTags", arr({200})}})}) << tags7
            << QStringList{};
        // Tag 300 is not among user 7's tags, so the deny does not apply, and with no allow list
        // the share is open to friends.
        row("someone else's tag denied")
            << arr({shareEntry("p", {{"denyTags", arr({300})}})}) << tags7 << QStringList{"share0=p"};
        // a2 allows only friend 9 and a4 denies friend 7, so both drop out. The remaining a1, a3
        // and a5 are numbered 0, 1 and 2 without gaps.
        row("mixed, in configured order")
            << arr({shareEntry("a1"), shareEntry("a2", {{"allowFriends", arr({9})}}),
                    shareEntry("a3", {{"allowTags", arr({100})}}),
                    shareEntry("a4", {{"denyFriends", arr({7})}}), shareEntry("a5")})
            << tags7 << QStringList{"share0=a1", "share1=a3", "share2=a5"};
    }
    // Each row replaces the shares and the tag index on the serving host, then lists the root from
    // the other one over the same connection.
    void visibility()
    {
        QFETCH(QJsonArray, shares);
        QFETCH(QJsonObject, tagIndex);
        QFETCH(QStringList, visible);
        if (!visPair) {
            // One pair of hosts serves every row.
            visPair = std::make_unique<HostPair>();
            QVERIFY(visPair->setUp());
            // The order matters: hosts[0] serves and hosts[1] browses in the lines below.
            QVERIFY(visPair->addHost("A", kUserA) && visPair->addHost("B", kUserB));
            QVERIFY2(HostPair::connect(visPair->hosts[1].get(), visPair->hosts[0].get()),
                     qPrintable(HostPair::dump(visPair->hosts[1].get())));
        }
        TestHost* a = visPair->hosts[0].get();
        TestHost* b = visPair->hosts[1].get();
        // The reply counts the configured shares, hidden ones included, so it is compared with
        // shares and not with visible.
        QCOMPARE(a->request("setShares", {{"shares", shares}}).value("shares").toInt(), int(shares.size()));
        QVERIFY(a->request("setFriendTagIndex", {{"index", tagIndex}}).value("ok").toBool());
        QString error;
        QCOMPARE(rootNames(b, &error), visible);
        // An empty listing must come without an error; otherwise a refused request would pass for
        // a share list with nothing in it.
        QVERIFY(error.isEmpty());
        // A root id beyond the visible ones names nothing; the hidden folders are unreachable.
        const int n = int(visible.size());
        // n is the first id that is not in use. In the mixed row five shares are configured and
        // three visible, so share3 must not be found. A timeout gives an empty object, whose
        // missing error text fails the comparison.
        const QJsonObject listing = [&] {
            const int from = b->mark();
            b->send("shareList", {{"path", QStringLiteral("share%1").arg(n)}});
            const int at = b->waitForEvent("shareListReady", {}, 5000, from);
            return at < 0 ? QJsonObject() : b->events().at(at);
        }();
        QCOMPARE(listing.value("error").toString(), QStringLiteral("not found"));
    }

    // The visibility rows share one pair of hosts; it goes after the last row, or after a
    // failed one so the next row starts from fresh hosts.
    void cleanup()
    {
        const bool visibilityRow = qstrcmp(QTest::currentTestFunction(), "visibility") == 0;
        // The count goes down only after the function name has matched, so other tests leave it
        // alone. On the last row 1 becomes 0 and the pair is dropped.
        if (visibilityRow && --visibilityRowsLeft > 0 && !QTest::currentTestFailed())
            return;
        visPair.reset();
    }

    void servedWholeAndByteExact_data()
    {
        QTest::addColumn<bool>("relay");
        QTest::addColumn<qint64>("size");
        // Both sizes are odd, so the transfer ends in a partial chunk whatever even chunk size it
        // uses.
        QTest::newRow("direct") << false << qint64(24 * 1024 * 1024 + 4321);
        QTest::newRow("relay") << true << qint64(1024 * 1024 + 17);
    }
    void servedWholeAndByteExact()
    {
        QFETCH(bool, relay);
        QFETCH(qint64, size);
        HostPair pair;
        QVERIFY(pair.setUp());
        if (relay) {
            // The policy is set before the hosts are added, so the session is under it from the
            // start.
            fake::HoleRelay::Policy p;
            p.mode = QStringLiteral("RELAY");
            pair.relay->setPolicy(p);
        }
        TestHost* a = pair.addHost("A", kUserA);
        TestHost* b = pair.addHost("B", kUserB);
        QVERIFY(a && b);
        const QString dir = root + (relay ? "/whole-relay" : "/whole-direct");
        const QByteArray bytes = randomBytes(size, relay ? 2 : 1);
        QVERIFY(TestEnv::writeFile(dir + "/film.bin", bytes));
        QVERIFY(a->request("setShares", {{"shares", QJsonArray{QJsonObject{{"path", dir}}}}})
                    .value("ok")
                    .toBool());
        QVERIFY2(HostPair::connect(b, a), qPrintable(HostPair::dump(b)));
        // Checked in both rows: without this a direct row that had gone through the relay would
        // still deliver the right bytes and pass.
        QCOMPARE(b->request("state", {{"deviceId", a->deviceId()}}).value("isRelayTo").toBool(), relay);

        QString error;
        const QString path = download(b, a, "share0/film.bin", &error, 60000);
        QVERIFY2(!path.isEmpty(), qPrintable(error + '\n' + HostPair::dump(a)));
        QCOMPARE(QFileInfo(path).size(), size);
        QCOMPARE(fileSha(path), sha(bytes));
        // The uploader must report the full byte count too, which shows that its side also saw the
        // transfer end.
        QVERIFY(a->waitForStatus(QStringLiteral("发送完成 %1 bytes").arg(size)) >= 0);
        if (relay) {
            // Shows that the content went through the relay: 1048593 / 8192 is 128, so at least
            // 129 frames of type VLF1 must have been forwarded.
            int frames = 0;
            for (const auto& f : pair.relay->forwards())
                frames += f.body.value("type").toString() == "VLF1";
            QVERIFY(frames > int(size / 8192));
        }
    }

    // The refused paths mostly name files that do exist on the serving side, so a refusal cannot
    // be put down to a missing file.
    void unsafeRequestsRefused()
    {
        HostPair pair;
        QVERIFY(pair.setUp());
        TestHost* a = pair.addHost("A", kUserA);
        TestHost* b = pair.addHost("B", kUserB);
        QVERIFY(a && b);
        const QString dir = root + "/unsafe";
        QVERIFY(TestEnv::writeFile(dir + "/pub/ok.txt", "fine"));
        QVERIFY(TestEnv::writeFile(dir + "/secret/key.txt", "secret"));
        // A link inside the shared folder that leads out of it; the path share0/escape/key.txt has
        // no parent step, yet its file lies outside the share.
        QVERIFY(QFile::link(dir + "/secret", dir + "/pub/escape"));
        QVERIFY(QDir().mkpath(dir + "/pub/folder"));
        QVERIFY(TestEnv::writeFile(dir + "/hidden/h.txt", "hidden"));
        // The second share is for its owner alone, so it gets no number for the peer and share1
        // names nothing.
        const QJsonArray shares{QJsonObject{{"path", QString(dir + "/pub")}},
                                QJsonObject{{"path", QString(dir + "/hidden")}, {"visibility", "SELF_ONLY"}}};
        QVERIFY(a->request("setShares", {{"shares", shares}}).value("ok").toBool());
        QVERIFY(HostPair::connect(b, a));

        for (const QString& rel :
             {QStringLiteral("share0/../secret/key.txt"), QStringLiteral("share0/escape/key.txt"),
              QStringLiteral("share0//etc/passwd"), QStringLiteral("share0/folder"),
              QStringLiteral("share1/h.txt"), QStringLiteral("share0\\..\\secret\\key.txt")}) {
            QString error;
            QVERIFY2(download(b, a, rel, &error).isEmpty(), qPrintable(rel));
            // The same text for each path, so the peer cannot tell a hidden or forbidden file from
            // one that does not exist.
            QCOMPARE(error, QStringLiteral("file not found"));
            // Repeats the path through the range request, the second way to get at file content.
            // Six bytes is the full length of both the secret and the hidden text.
            const QJsonObject r =
                b->request("fetchRange", {{"relPath", rel}, {"offset", 0}, {"length", 6}}, 10000);
            QCOMPARE(r.value("fetched").toBool(), false);
            QCOMPARE(r.value("error").toString(), QStringLiteral("file not found"));
        }
        // No send may even have begun. This has to come before the download below, which starts
        // one.
        QVERIFY(a->statusLines().filter("开始发送").isEmpty());
        QString error;
        // The counter-check: the share and the session work, so the refusals above were about the
        // paths.
        QVERIFY(!download(b, a, "share0/ok.txt", &error).isEmpty());
    }

    void cancelStopsTheUpload()
    {
        HostPair pair;
        QVERIFY(pair.setUp());
        TestHost* a = pair.addHost("A", kUserA);
        TestHost* b = pair.addHost("B", kUserB);
        QVERIFY(a && b);
        const QString dir = root + "/cancel";
        // Large enough that an upload is normally still under way when the cancel arrives.
        QVERIFY(TestEnv::writeFile(dir + "/big.bin", randomBytes(64 * 1024 * 1024, 4)));
        QVERIFY(a->request("setShares", {{"shares", QJsonArray{QJsonObject{{"path", dir}}}}})
                    .value("ok")
                    .toBool());
        // With 600 ms the uploader's timeout falls well inside the 10 second wait at the end of
        // the test.
        QVERIFY(a->request("filePlaneTiming", {{"timing", QJsonObject{{"ackTimeoutMs", 600}}}})
                    .value("ok")
                    .toBool());
        QVERIFY(HostPair::connect(b, a));

        // A stream stopped by the player: the peer is told at once and stops sending.
        const int ma = a->mark();
        b->send("fetchRange", {{"relPath", "share0/big.bin"}, {"offset", 0}, {"length", 60 * 1024 * 1024}});
        // The abort must not go out before the upload has begun, or there would be nothing to
        // stop.
        QVERIFY(a->waitForStatus("开始发送 big.bin", 5000, ma) >= 0);
        QTest::qWait(50);
        b->send("abortRange", {{"relPath", "share0/big.bin"}});
        QVERIFY(a->waitForStatus("对端取消视频流，已停止对应发送", 5000, ma) >= 0);
        QVERIFY(a->statusLines(ma).filter("发送完成").size() <= 1); // the done ack may end it first

        // A download cancelled by the user: nothing is sent, the uploader gives up once
        // its acknowledgements stop.
        const int mb = b->mark();
        // A new mark, so that a completion line from the first half of the test is not counted
        // against this download.
        const int ma2 = a->mark();
        b->send("downloadFrom", {{"deviceId", a->deviceId()}, {"relPath", "share0/big.bin"}});
        // Progress shows that bytes are flowing, so the cancel hits a running transfer.
        QVERIFY(b->waitForEvent("downloadProgress", {}, 10000, mb) >= 0);
        b->send("cancelDownload", {{"relPath", "share0/big.bin"}});
        QVERIFY(b->waitForEvent("downloadCancelled", {}, 5000, mb) >= 0);
        QVERIFY2(a->waitForStatus("发送超时：对端未确认", 10000, ma2) >= 0,
                 qPrintable(HostPair::dump(a, ma2)));
        QVERIFY(a->statusLines(ma2).filter("发送完成").isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestServeHosts)
#include "tst_serve_hosts.moc"
