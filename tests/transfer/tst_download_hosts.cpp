// Downloads between two real engines in two processes over loopback: byte-exact completion
// with open-after, pause by a lost session and resume from the partial file, cancel, and a
// peer that stops answering mid-file.

#include "p2p/HostPair.h"
#include "support/TestEnv.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QtTest>

namespace {

constexpr qint64 kUserA = 100;
constexpr qint64 kUserB = 7;
const QString kRel = QStringLiteral("share0/big.bin");
// The odd 999 bytes make the size 50332647, which is not a multiple of four, so the file ends in a
// partial word as well as being large enough to interrupt midway.
constexpr qint64 kSize = 48 * 1024 * 1024 + 999;

// The same seed gives the same bytes on each run. Whole 32-bit words are filled first, then the
// rest byte by byte: for 50332647 bytes that is 12583161 words and 3 single bytes.
QByteArray randomBytes(qint64 n, quint32 seed)
{
    // The buffer starts uninitialized, so the two fills below must together cover all n bytes.
    QByteArray b(n, Qt::Uninitialized);
    QRandomGenerator g(seed);
    g.fillRange(reinterpret_cast<quint32*>(b.data()), n / 4);
    for (qint64 i = n / 4 * 4; i < n; ++i)
        b[i] = char(g.generate());
    return b;
}

QByteArray fileSha(const QString& path)
{
    QFile f(path);
    // A file that can't be opened gives an empty result, which never equals a 64-digit hex digest,
    // so the caller's comparison fails.
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash h(QCryptographicHash::Sha256);
    // Reads from the open file up to its end, so the caller needs no copy of the content in
    // memory.
    h.addData(&f);
    return h.result().toHex();
}

bool is(const QJsonObject& e, const char* name)
{
    // A missing key reads as an empty string, so events without a relPath never match.
    return e.value("event").toString() == QLatin1String(name) && e.value("relPath").toString() == kRel;
}

} // namespace

// Each test builds its own pair of hosts; what the tests share is the source file and its digest,
// both set once in initTestCase.
class TestDownloadHosts : public QObject
{
    Q_OBJECT

    QString root;
    QString shareDir;
    QByteArray bigSha;

    struct Pair
    {
        HostPair hp;
        TestHost* a = nullptr; // serves
        TestHost* b = nullptr; // downloads
    };

    std::unique_ptr<Pair> makePair(const QJsonObject& bTiming = HostPair::quickTiming())
    {
        // QVERIFY returns without a value and can't be used in a function that returns a pointer.
        // A failed step gives null instead, and each test checks for that first.
        auto p = std::make_unique<Pair>();
        if (!p->hp.setUp())
            return nullptr;
        p->a = p->hp.addHost("A", kUserA);
        p->b = p->hp.addHost("B", kUserB, bTiming);
        if (!p->a || !p->b)
            return nullptr;
        // The share is in place before the hosts connect, so kRel can be requested as soon as a
        // test has its pair.
        if (!p->a->request("setShares", {{"shares", QJsonArray{QJsonObject{{"path", shareDir}}}}})
                 .value("ok")
                 .toBool())
            return nullptr;
        if (!HostPair::connect(p->b, p->a))
            return nullptr;
        return p;
    }

    // Waits until b has written at least `bytes` of the download.
    static bool progressed(TestHost* b, qint64 bytes, int from, int ms = 20000)
    {
        return b->waitFor(
                   [&](const QJsonObject& e) {
                       return is(e, "downloadProgress") && e.value("received").toInteger() >= bytes;
                   },
                   ms, from) >= 0;
    }

    // The default folder inside the host's download location (its HOME is in the profile).
    QString partialPath(TestHost* b) const { return b->profileDir() + "/home/Downloads/downloads/big.bin"; }

private Q_SLOTS:
    void initTestCase()
    {
        TestEnv::setClientIdentity();
        root = TestEnv::scratchDir() + "/download-hosts";
        // Leftovers of an earlier run go first, so the share holds just the file written below.
        QDir(root).removeRecursively();
        shareDir = root + "/pub";
        const QByteArray big = randomBytes(kSize, 21);
        QVERIFY(TestEnv::writeFile(shareDir + "/big.bin", big));
        // Hashed from memory rather than read back, in the same hex form that fileSha returns.
        bigSha = QCryptographicHash::hash(big, QCryptographicHash::Sha256).toHex();
    }

    void completesByteExactAndOpens()
    {
        auto p = makePair();
        QVERIFY(p);
        QVERIFY(p->b->request("captureOpens").value("ok").toBool());
        // Marked before the request is sent, so that even an event arriving at once lies in the
        // searched part.
        const int from = p->b->mark();
        p->b->send("download", {{"relPath", kRel}, {"openAfter", true}});
        // Either outcome ends the wait, so a failed download shows up at once and not after the
        // full 60 seconds.
        const int at = p->b->waitFor(
            [](const QJsonObject& e) { return is(e, "downloadFinished") || is(e, "downloadFailed"); }, 60000,
            from);
        QVERIFY2(at >= 0, qPrintable(HostPair::dump(p->b, from)));
        const QJsonObject done = p->b->events().at(at);
        QCOMPARE(done.value("event").toString(), QStringLiteral("downloadFinished"));
        const QString path = done.value("localPath").toString();
        QCOMPARE(QFileInfo(path).absoluteFilePath(), QFileInfo(partialPath(p->b)).absoluteFilePath());
        QCOMPARE(fileSha(path), bigSha);
        QVERIFY(done.value("openAfter").toBool());
        // Searched from the first mark and not from the finish event, so the order of the two
        // events does not matter.
        const int opened = p->b->waitForEvent("fileOpened", {}, 5000, from);
        QVERIFY(opened >= 0);
        QCOMPARE(p->b->events().at(opened).value("path").toString(), QFileInfo(path).absoluteFilePath());
    }

    void pauseThenResumeFromThePartialFile()
    {
        auto p = makePair();
        QVERIFY(p);
        int from = p->b->mark();
        // The session ends at a known point of the transfer, as when the peer is lost.
        QVERIFY(p->b->request("onProgress", {{"relPath", kRel},
                                             {"bytes", 8 << 20},
                                             {"action", "drop"},
                                             {"deviceId", p->a->deviceId()}})
                    .value("ok")
                    .toBool());
        // Sent only after the drop is armed; over loopback the transfer could otherwise pass 8 MiB
        // first.
        p->b->send("download", {{"relPath", kRel}});
        const int paused =
            p->b->waitFor([](const QJsonObject& e) { return is(e, "downloadPaused"); }, 20000, from);
        QVERIFY2(paused >= 0, qPrintable(HostPair::dump(p->b, from)));
        const qint64 received = p->b->events().at(paused).value("received").toInteger();
        QCOMPARE(p->b->events().at(paused).value("total").toInteger(), kSize);
        // The lower bound is 8388608 bytes. More may have arrived by the time the session drops,
        // so an exact count can't be expected.
        QVERIFY(received >= (8 << 20) && received < kSize);
        // The size on disk must equal the reported count, because the resumed transfer continues
        // from there.
        QCOMPARE(QFileInfo(partialPath(p->b)).size(), received);
        QVERIFY(p->b->find([](const QJsonObject& e) { return is(e, "downloadFinished"); }, from) < 0);

        // Connecting again resumes it by itself once the session is keyed: the peer is
        // asked for the rest only, and the file ends up whole.
        from = p->b->mark();
        // A keeps its own event log, so the search for its status below needs a mark of its own.
        const int ma = p->a->mark();
        QVERIFY(HostPair::connect(p->b, p->a));
        const int at = p->b->waitFor(
            [](const QJsonObject& e) { return is(e, "downloadFinished") || is(e, "downloadFailed"); }, 60000,
            from);
        QVERIFY2(at >= 0 && p->b->events().at(at).value("event") == "downloadFinished",
                 qPrintable(HostPair::dump(p->b, from)));
        // A must announce only what is missing: after a pause at exactly 8388608 bytes that would
        // be 50332647 - 8388608 = 41944039.
        QVERIFY(p->a->waitForStatus(QStringLiteral("开始发送 big.bin (%1 bytes").arg(kSize - received), 5000,
                                    ma) >= 0);
        // The digest covers the whole file, so a gap or an overlap where the two parts meet would
        // show.
        QCOMPARE(fileSha(partialPath(p->b)), bigSha);
    }

    void cancelRemovesThePartialFile()
    {
        auto p = makePair();
        QVERIFY(p);
        const int from = p->b->mark();
        QVERIFY(p->b->request("onProgress", {{"relPath", kRel}, {"bytes", 4 << 20}, {"action", "cancel"}})
                    .value("ok")
                    .toBool());
        p->b->send("download", {{"relPath", kRel}});
        QVERIFY(p->b->waitFor([](const QJsonObject& e) { return is(e, "downloadCancelled"); }, 20000, from) >=
                0);
        // Retried, since the file may disappear slightly after the event is reported.
        QTRY_VERIFY(!QFileInfo::exists(partialPath(p->b)));
        // Leaves time for a late write or finish event to appear before both are ruled out below.
        QTest::qWait(100);
        QVERIFY(p->b->find([](const QJsonObject& e) { return is(e, "downloadFinished"); }, from) < 0);
        QVERIFY(!QFileInfo::exists(partialPath(p->b)));
    }

    void peerThatVanishesTimesOut()
    {
        // The download's receive time-out is shortened; the silent-peer drop is pushed far
        // out, so the time-out is what ends it.
        QJsonObject timing = HostPair::quickTiming();
        timing.insert("downloadIdleMs", 1200);
        timing.insert("heartbeatMs", 300);
        // Ten minutes, far beyond the 20 second wait below, while the 1200 ms limit falls well
        // within it.
        timing.insert("peerStaleMs", 600000);
        auto p = makePair(timing);
        QVERIFY(p);
        const int from = p->b->mark();
        // The serving process is stopped the moment 4 MiB have been written here.
        QVERIFY(p->b->request("onProgress", {{"relPath", kRel},
                                             {"bytes", 4 << 20},
                                             {"action", "stopPid"},
                                             {"pid", double(p->a->pid())}})
                    .value("ok")
                    .toBool());
        p->b->send("download", {{"relPath", kRel}});
        const int failed =
            p->b->waitFor([](const QJsonObject& e) { return is(e, "downloadFailed"); }, 20000, from);
        QVERIFY2(failed >= 0, qPrintable(HostPair::dump(p->b, from)));
        // The exact text tells the time-out apart from other reasons for a failed download.
        QCOMPARE(p->b->events().at(failed).value("error").toString(),
                 QStringLiteral("接收超时，请让对方重新发送"));
        QTRY_VERIFY(!QFileInfo::exists(partialPath(p->b)));
        // A stopped process can't act on an ordinary request to quit, so it is killed before the
        // pair goes away.
        p->a->kill();
    }
};

QTEST_GUILESS_MAIN(TestDownloadHosts)
#include "tst_download_hosts.moc"
