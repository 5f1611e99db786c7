// Chat and share listings between two real engines in two processes: both directions over
// a punched session (settled by the reliable channel's acknowledgement) and over the relay
// (settled by the forward request), and each side browsing the other's shares.

#include "HostPair.h"

#include "support/TestEnv.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QUuid>
#include <QtTest>

namespace {

// Every call yields a fresh id, so a settle event can be tied to the one message that was sent
// with it.
QString newCid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// Sends a text from `from` to `to`; true when `to` shows it with the sender's identity and
// `from` sees the cid settled as delivered.
bool chatArrives(TestHost* from, TestHost* to, const QString& text, qint64 fromUserId, QString* why)
{
    const QString cid = newCid();
    // Both marks are taken before the request, because the message and its settlement may arrive
    // while the request is still being answered; a mark taken later could skip past them.
    const int mt = to->mark();
    const int mf = from->mark();
    const QJsonObject reply =
        from->request("chat", {{"deviceId", to->deviceId()}, {"text", text}, {"cid", cid}});
    // A true "sent" only says that the text was handed over. Delivery is judged further down, by
    // the chatSettled event that carries the same cid.
    if (!reply.value("sent").toBool()) {
        *why = "not sent";
        return false;
    }
    // The text is compared exactly, so a peer that trimmed or altered it would show up here as
    // "not received". Searching from the mark keeps an earlier message with the same text from
    // matching.
    const int got = to->waitForEvent(
        "chatMessage",
        [&](const QJsonObject& e) { return e.value("msg").toObject().value("text").toString() == text; },
        5000, mt);
    if (got < 0) {
        *why = "not received\n" + HostPair::dump(to, mt);
        return false;
    }
    const QJsonObject msg = to->events().at(got).value("msg").toObject();
    // toInteger gives 0 for a missing or non-numeric value, so "at" below 1 also catches a record
    // without a usable time, and an absent peerUserId cannot equal 11 or 22.
    if (msg.value("kind").toString() != "text" || msg.value("fromDeviceId").toString() != from->deviceId() ||
        msg.value("peerUserId").toInteger() != fromUserId || msg.value("at").toInteger() < 1) {
        *why = "record: " + QString::fromUtf8(QJsonDocument(msg).toJson(QJsonDocument::Compact));
        return false;
    }
    // The search goes back to the sender's mark, since the two processes share no event order and
    // the settlement may have been logged before the receiver's event was seen. A settlement with
    // ok false fails just like none at all.
    const int settled = from->waitForEvent(
        "chatSettled", [&](const QJsonObject& e) { return e.value("cid").toString() == cid; }, 5000, mf);
    if (settled < 0 || !from->events().at(settled).value("ok").toBool()) {
        *why = "not settled ok\n" + HostPair::dump(from, mf);
        return false;
    }
    return true;
}

} // namespace

// Each test builds its own HostPair, so no hosts or server state carry over between data rows. The
// pair is a local object, so its destructor kills the host processes even when a failed QVERIFY
// returns early.
class TestChat : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs this once before the first test, and so before any host is started.
    void initTestCase() { TestEnv::setClientIdentity(); }

    void chatBothWays_data()
    {
        QTest::addColumn<bool>("relayed");
        QTest::newRow("direct") << false;
        QTest::newRow("relay") << true;
    }

    void chatBothWays()
    {
        QFETCH(bool, relayed);
        HostPair pair;
        QVERIFY(pair.setUp());
        // Starts from the quick timing and shortens both punch windows to 300 ms, so that the
        // relay row does not spend the product's full windows on punches that cannot succeed. The
        // direct row has to punch through within the same windows.
        QJsonObject timing = HostPair::quickTiming();
        timing.insert("lanPunchWindowMs", 300);
        timing.insert("wanPunchWindowMs", 300);
        TestHost* a = pair.addHost("A", 11, timing);
        TestHost* b = pair.addHost("B", 22, timing);
        QVERIFY(a && b);
        // Has to come after addHost, which registers the devices with the relay, and before
        // connect, which picks the path.
        if (relayed) {
            pair.relay->makeUnreachable(a->deviceId());
            pair.relay->makeUnreachable(b->deviceId());
        }
        QVERIFY(HostPair::connect(a, b));
        // Pins the path in use. Without it the relay row could pass over a punched session, or the
        // direct row over the relay, and the test would cover one path twice.
        QCOMPARE(a->request("state", {{"deviceId", b->deviceId()}}).value("isRelayTo").toBool(), relayed);

        QString why;
        // Leading and trailing blanks travel as typed.
        QVERIFY2(chatArrives(a, b, QStringLiteral(" 你好，B "), 11, &why), qPrintable(why));
        QVERIFY2(chatArrives(b, a, QStringLiteral("hello A"), 22, &why), qPrintable(why));
        // Even rounds go from a to b and odd ones back, so "burst 0" is expected from user 11 and
        // "burst 1" from user 22. Each round waits for its own settlement before the next one
        // starts.
        for (int i = 0; i < 5; ++i)
            QVERIFY2(chatArrives(i % 2 ? b : a, i % 2 ? a : b, QStringLiteral("burst %1").arg(i),
                                 i % 2 ? 22 : 11, &why),
                     qPrintable(why));

        // A blank text is refused at once and nothing leaves.
        QVERIFY(!a->request("chat", {{"deviceId", b->deviceId()}, {"text", "  "}, {"cid", newCid()}})
                     .value("sent")
                     .toBool());
    }

    // A peer's CHAT keeps only what a peer may say, each in the type it has in a record:
    // keys of the local record ("self", "localPath", the send state) would make it pass
    // for the user's own message or open a local file of the peer's choosing, a known key
    // of another type would reach code that reads it as its own type, and the sender comes
    // from the session. "chatPath" is always sent well-typed: it finds the record.
    void peerCannotPlantKeys_data()
    {
        QTest::addColumn<QJsonObject>("payload");
        QTest::addColumn<QStringList>("kept"); // besides "chatPath" and the session's keys
        // Seven of the sixteen keys survive. The empty "mime" is among them: an empty string still
        // has the right type and is not treated as missing.
        QTest::newRow("local keys") << QJsonObject{{"kind", "file"},
                                                   {"media", "file"},
                                                   {"name", "notes.txt"},
                                                   {"size", 12},
                                                   {"mime", ""},
                                                   {"durationMs", 1500},
                                                   {"at", 1700000000000.0},
                                                   {"localPath", "/etc/passwd"},
                                                   {"self", true},
                                                   {"sendStatus", "sent"},
                                                   {"sentAt", 1700000000000.0},
                                                   {"ts", "12:00"},
                                                   {"cid", "planted"},
                                                   {"error", ""},
                                                   {"fromDeviceId", "dev-someone-else"},
                                                   {"peerUserId", 999}}
                                    << QStringList{"at",   "durationMs", "kind", "media",
                                                   "mime", "name",       "size"};
        // Every value has the wrong type, so none is kept, yet the message must still arrive. The
        // record then holds just "at", "chatPath", "fromDeviceId" and "peerUserId".
        QTest::newRow("wrong types") << QJsonObject{{"kind", 1},
                                                    {"text", QJsonArray{"hi"}},
                                                    {"media", true},
                                                    {"name", QJsonObject{{"name", "notes.txt"}}},
                                                    {"size", "12"},
                                                    {"mime", 0},
                                                    {"durationMs", "1500"},
                                                    {"at", "1700000000000"},
                                                    {"fromDeviceId", 7},
                                                    {"peerUserId", "999"}}
                                     << QStringList{};
        // A badly typed key is dropped alone: "name", "durationMs" and "at" go, while their
        // well-typed neighbours stay.
        QTest::newRow("some wrong") << QJsonObject{{"kind", "text"},
                                                   {"text", "hi"},
                                                   {"name", QJsonArray{"a", "b"}},
                                                   {"size", 12},
                                                   {"durationMs", QJsonValue::Null},
                                                   {"at", false}}
                                    << QStringList{"kind", "size", "text"};
    }
    void peerCannotPlantKeys()
    {
        QFETCH(QJsonObject, payload);
        QFETCH(QStringList, kept);
        HostPair pair;
        QVERIFY(pair.setUp());
        TestHost* a = pair.addHost("A", 11);
        TestHost* b = pair.addHost("B", 22);
        QVERIFY(a && b);
        QVERIFY(HostPair::connect(a, b));

        // A fresh path per run identifies the record even in the row where kind and text are both
        // dropped.
        const QString chatPath = "__chat__/" + newCid();
        payload.insert("chatPath", chatPath);
        // Read before sending, so it is a lower bound for the arrival time that b fills in; both
        // processes run on the same machine's clock.
        const qint64 sentAt = QDateTime::currentMSecsSinceEpoch();
        const int mb = b->mark();
        QVERIFY(a->request("chatRaw", {{"deviceId", b->deviceId()}, {"payload", payload}, {"cid", newCid()}})
                    .value("sent")
                    .toBool());
        const int got = b->waitForEvent(
            "chatMessage",
            [&](const QJsonObject& e) {
                return e.value("msg").toObject().value("chatPath").toString() == chatPath;
            },
            5000, mb);
        QVERIFY2(got >= 0, qPrintable(HostPair::dump(b, mb)));
        const QJsonObject msg = b->events().at(got).value("msg").toObject();

        // For the row "some wrong" this gives kind, size and text, then the three fixed keys, then
        // "at": seven in all. "at" is added only when the row does not keep it, as a duplicate
        // would break the list comparison.
        QStringList expected = kept;
        expected << "chatPath"
                 << "fromDeviceId"
                 << "peerUserId";
        if (!expected.contains("at"))
            expected << "at"; // given the arrival time
        expected.sort();
        QStringList keys = msg.keys();
        keys.sort();
        // The whole key set is compared, so an extra key that slipped through fails the test just
        // as a lost one does.
        QCOMPARE(keys, expected);
        for (const QString& key : kept)
            QCOMPARE(msg.value(key), payload.value(key));
        // The planted "dev-someone-else" and 999 must give way to a's real device id and user id
        // 11.
        QCOMPARE(msg.value("fromDeviceId").toString(), a->deviceId());
        QCOMPARE(msg.value("peerUserId").toInteger(), 11);
        QVERIFY(msg.value("at").isDouble());
        // The bound applies only where b supplied the time. The row "local keys" keeps its own
        // 1700000000000, which lies in the past and would fail it.
        if (!kept.contains("at"))
            QVERIFY(msg.value("at").toInteger() >= sentAt);
    }

    // A chat offered while the relay answers with an error is settled as failed, not as
    // sent the moment it was handed over.
    void relayedChatSettledByTheForward()
    {
        HostPair pair;
        QVERIFY(pair.setUp());
        QJsonObject timing = HostPair::quickTiming();
        timing.insert("lanPunchWindowMs", 300);
        timing.insert("wanPunchWindowMs", 300);
        TestHost* a = pair.addHost("A", 11, timing);
        TestHost* b = pair.addHost("B", 22, timing);
        QVERIFY(a && b);
        pair.relay->makeUnreachable(a->deviceId());
        pair.relay->makeUnreachable(b->deviceId());
        QVERIFY(HostPair::connect(a, b));

        // Scripted only once the session is up, so that the error meets the chat and not the
        // connection set-up.
        pair.server.script("POST", "/api/relay/forward", fake::HttpResponse::error(500, "relay down"));
        const QString cid = newCid();
        const int ma = a->mark();
        // The request still reports "sent", because the relay's refusal becomes known only
        // afterwards.
        QVERIFY(a->request("chat", {{"deviceId", b->deviceId()}, {"text", "lost"}, {"cid", cid}})
                    .value("sent")
                    .toBool());
        const int settled = a->waitForEvent(
            "chatSettled", [&](const QJsonObject& e) { return e.value("cid").toString() == cid; }, 5000, ma);
        // The event must exist before its ok flag is read: a missing settlement is a different
        // failure from one that reports false, and index -1 must not reach at().
        QVERIFY2(settled >= 0, qPrintable(HostPair::dump(a, ma)));
        QVERIFY(!a->events().at(settled).value("ok").toBool());
        QVERIFY(a->waitForStatus("relay.forward failed: ", 2000, ma) >= 0);
    }

    // Each side lists the other's shares: the root right after the key exchange, then a
    // folder on request.
    void shareListingBothWays()
    {
        HostPair pair;
        QVERIFY(pair.setUp());
        TestHost* a = pair.addHost("A", 11);
        TestHost* b = pair.addHost("B", 22);
        QVERIFY(a && b);

        // Offers one folder holding a file and a subfolder "sub" to friends, plus a second path
        // marked SELF_ONLY that the other user must not see. Returns the number of shares the host
        // reports, hence the 2 expected below.
        auto share = [](TestHost* h, const QString& folder, const QString& file) {
            const QString dir = QDir(h->profileDir()).filePath(folder);
            TestEnv::writeFile(QDir(dir).filePath(file), "data of " + file.toUtf8());
            QDir(dir).mkpath("sub");
            const QJsonArray shares{
                QJsonObject{{"path", dir}, {"visibility", "FRIEND_ALLOW"}},
                QJsonObject{{"path", QString(dir + "-private")}, {"visibility", "SELF_ONLY"}}};
            return h->request("setShares", {{"shares", shares}}).value("shares").toInt();
        };
        // Shares are set before connecting because the root listing follows the key exchange
        // without being asked for.
        QCOMPARE(share(a, "pics-of-A", "a.txt"), 2);
        QCOMPARE(share(b, "docs-of-B", "b.txt"), 2);

        QVERIFY(HostPair::connect(a, b));
        // Returns an empty string on success and otherwise what was wrong, so that QCOMPARE prints
        // the reason. No mark is passed, since the root listing may already have arrived during
        // connect.
        auto rootOf = [](TestHost* h, const QString& expectName) {
            const int i = h->waitForEvent(
                "shareListReady", [](const QJsonObject& e) { return e.value("path").toString().isEmpty(); });
            if (i < 0)
                return QString("no root listing");
            const QJsonArray entries = h->events().at(i).value("entries").toArray();
            // Exactly one root is allowed: a second one would mean that the SELF_ONLY share had
            // been listed to another user.
            if (entries.size() != 1)
                return QStringLiteral("%1 roots").arg(entries.size());
            const QJsonObject e = entries.at(0).toObject();
            if (e.value("name").toString() != expectName || e.value("relPath").toString() != "share0" ||
                e.value("type").toString() != "DIR")
                return QString::fromUtf8(QJsonDocument(e).toJson(QJsonDocument::Compact));
            return QString();
        };
        QCOMPARE(rootOf(a, "docs-of-B"), QString());
        QCOMPARE(rootOf(b, "pics-of-A"), QString());

        // The reply is matched by the path it echoes. A timeout yields an empty object, whose
        // missing entries and error then fail the comparisons below.
        auto listing = [](TestHost* h, const QString& path) {
            const int m = h->mark();
            h->send("shareList", {{"path", path}});
            const int i = h->waitForEvent(
                "shareListReady", [&](const QJsonObject& e) { return e.value("path").toString() == path; },
                5000, m);
            return i < 0 ? QJsonObject() : h->events().at(i);
        };
        QJsonObject la = listing(a, "share0");
        QStringList names;
        for (const QJsonValue& v : la.value("entries").toArray())
            names << v.toObject().value("name").toString() + ":" + v.toObject().value("type").toString();
        QCOMPARE(names, (QStringList{"b.txt:FILE", "sub:DIR"}));
        // Listing a path that names a file returns that file as the single entry, here with the 13
        // bytes of "data of a.txt".
        QJsonObject lb = listing(b, "share0/a.txt");
        QCOMPARE(lb.value("entries").toArray().size(), 1);
        QCOMPARE(lb.value("entries").toArray().at(0).toObject().value("size").toInteger(),
                 qint64(strlen("data of a.txt")));
        // Two steps up from share0 would leave the shared folder, so the request is refused, but
        // still answered under the path as it was asked.
        QCOMPARE(listing(b, "share0/../..").value("error").toString(), QString("unsafe path"));
        // Asking for a second share outright reveals no more than the root listing did: the answer
        // is a plain "not found".
        QCOMPARE(listing(b, "share1").value("error").toString(), QString("not found"));
    }
};

// Supplies a QCoreApplication without a GUI; the fake server lives in this process and needs its
// event loop while the tests wait.
QTEST_GUILESS_MAIN(TestChat)
#include "tst_chat.moc"
