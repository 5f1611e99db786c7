// The NAT probe alone, against a host that records what it is asked: which senders a
// PROBE_RESP is believed from, a run settled with answers missing (once only), and what an
// earlier run, or one ended by going offline, may still do when its answers, its settle or
// its profile reply arrive late.

#include "p2p/NatProbe.h"

#include <QJsonDocument>
#include <QTest>

namespace {

// Tests NatProbe without a network: the fake host records each probe request and each profile
// instead of sending it. Tests take the nonce from a recorded request and feed the answer back
// through onProbeAnswer(). A run that has both servers ends in one profile, either when both have
// answered or when settleProbe() is called, by hand or by the timer. The stored reply callback
// lets a test decide when the server's reply arrives, even after a newer run or stop(). The host
// is built before the probe, which calls it throughout its life.
struct FakeProbeHost : NatProbeHost
{
    struct Sent
    {
        QJsonObject req;
        QHostAddress to;
        quint16 port = 0;
    };
    struct Posted
    {
        QJsonObject profile;
        // Nothing calls this by itself. Until a test does, the profile counts as sent but
        // unanswered.
        std::function<void(bool, const QString&)> done;
    };

    QString lanIp = QStringLiteral("192.168.1.5");
    quint16 lanPort = 40000;
    int settleMs = 60000; // tests settle by hand unless they shorten this
    bool stopping = false;

    QList<Sent> sent;
    QStringList statuses;
    // Goes up for each answer from a believed sender, even when its nonce fits no probe of the
    // current run.
    int answers = 0;
    QStringList foreign;
    QList<Posted> posted;
    // One entry for each profile reply that still belonged to the current run; a late reply adds
    // none.
    QList<bool> presence;

    QString probeDeviceId() const override { return QStringLiteral("dev-self"); }
    QString probeLanIp() const override { return lanIp; }
    quint16 probeLanPort() const override { return lanPort; }
    int probeSettleMs() const override { return settleMs; }
    bool probeStopping() const override { return stopping; }
    void writeProbeDatagram(const QByteArray& bytes, const QHostAddress& to, quint16 port) override
    {
        // Bytes that are not a JSON object would be stored as an empty request, and the nonce
        // looked up below would then be empty.
        sent.append({QJsonDocument::fromJson(bytes).object(), to, port});
    }
    void probeStatus(const QString& text) override { statuses.append(text); }
    void countProbeAnswer() override { ++answers; }
    void foreignServerReply(const QString& text) override { foreign.append(text); }
    void postEndpointProfile(const QJsonObject& profile,
                             std::function<void(bool ok, const QString& error)> done) override
    {
        posted.append({profile, std::move(done)});
    }
    void profileAnswered(bool accepted) override { presence.append(accepted); }

    // The nonce of the request sent to that port, or empty.
    QString nonceTo(quint16 port) const
    {
        // Returns the oldest match. After a second run to the same port this is still the first
        // run's nonce, which the test of earlier runs reads before starting the next one.
        for (const Sent& s : sent) {
            if (s.port == port)
                return s.req.value(QLatin1String("nonce")).toString();
        }
        return {};
    }
};

const QHostAddress kMain(QStringLiteral("127.0.0.1"));
// Differs from the main server in both address and port, so the tests can mix the two pairs and
// see whether they are checked together.
const QHostAddress kAssist(QStringLiteral("127.0.0.2"));
constexpr quint16 kMainPort = 3478;
constexpr quint16 kAssistPort = 3479;

QJsonObject loginConfig()
{
    return QJsonObject{
        {"mainUdp", QJsonObject{{"host", kMain.toString()}, {"udpPort", kMainPort}}},
        {"assistNodes",
         QJsonArray{QJsonObject{{"host", kAssist.toString()}, {"udpPort", kAssistPort}, {"name", "a1"}}}}};
}

// Builds what a probe server sends back: the nonce that ties it to a request, and the address and
// port the server saw.
QJsonObject answer(const QString& nonce, const QString& ip, int port)
{
    return QJsonObject{{"type", "PROBE_RESP"}, {"nonce", nonce}, {"observedIp", ip}, {"observedPort", port}};
}

} // namespace

// Apart from the tests that shorten the settle time to 20 ms, the 60 s timer never fires here, so
// what happens depends only on the calls a test makes.
class NatProbeTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Address and port must belong to the same server: each is valid alone in the two mixed rows,
    // and both are refused. An IPv4 address in its v6-mapped form counts as the same address.
    void answerBelievedOnlyFromAProbeServer_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<int>("port");
        QTest::addColumn<bool>("believed");
        QTest::newRow("the main server") << "127.0.0.1" << int(kMainPort) << true;
        QTest::newRow("the main server, v4-mapped") << "::ffff:127.0.0.1" << int(kMainPort) << true;
        // The nonce picks the probe; any probe server may carry it.
        QTest::newRow("the assist node") << "127.0.0.2" << int(kAssistPort) << true;
        QTest::newRow("main address, assist port") << "127.0.0.1" << int(kAssistPort) << false;
        QTest::newRow("assist address, main port") << "127.0.0.2" << int(kMainPort) << false;
        QTest::newRow("main address, another port") << "127.0.0.1" << 3480 << false;
        QTest::newRow("another host, main port") << "127.0.0.9" << int(kMainPort) << false;
        QTest::newRow("no sender (port 0)") << "" << 0 << false;
    }
    void answerBelievedOnlyFromAProbeServer()
    {
        QFETCH(QString, from);
        QFETCH(int, port);
        QFETCH(bool, believed);
        FakeProbeHost host;
        NatProbe probe(host, nullptr);
        probe.probeAndReport(loginConfig());
        QCOMPARE(host.sent.size(), 2);
        // Each row uses the main probe's valid nonce, so only the sender decides the outcome.
        const QString nonce = host.nonceTo(kMainPort);
        QVERIFY(!nonce.isEmpty());

        // A default QHostAddress is null, which stands for a datagram whose sender is unknown.
        const QHostAddress sender = from.isEmpty() ? QHostAddress() : QHostAddress(from);
        QCOMPARE(probe.isProbeServerAddress(sender, quint16(port)), believed);
        probe.onProbeAnswer(answer(nonce, "203.0.113.7", 50000), sender, quint16(port));
        // Exactly one of the two counters moves for an answer: either it is believed or it is
        // reported as foreign.
        QCOMPARE(host.answers, believed ? 1 : 0);
        QCOMPARE(host.foreign.size(), believed ? 0 : 1);
        // Watches are in the order the requests are sent, the main server first.
        const NatProbe::ProbeWatch& main = probe.watchesForTest().at(0);
        QCOMPARE(main.answered, believed);
        QCOMPARE(main.observedIp, believed ? QStringLiteral("203.0.113.7") : QString());
        QVERIFY(host.posted.isEmpty()); // the assist has not answered
    }

    void settlesOnceWithWhatAnswered_data()
    {
        QTest::addColumn<QStringList>("answering"); // "main", "assist"
        QTest::addColumn<bool>("settledByAnswers");
        QTest::addColumn<QString>("hole");
        QTest::addColumn<QString>("wanIp"); // "" = none in the profile
        QTest::newRow("nobody") << QStringList{} << false << "PORT_VARIABLE"
                                << "";
        QTest::newRow("main only") << QStringList{"main"} << false << "PORT_VARIABLE"
                                   << "203.0.113.7";
        QTest::newRow("assist only") << QStringList{"assist"} << false << "PORT_VARIABLE"
                                     << "203.0.113.7";
        QTest::newRow("both") << QStringList{"main", "assist"} << true << "PORT_FIXED"
                              << "203.0.113.7";
    }
    void settlesOnceWithWhatAnswered()
    {
        QFETCH(QStringList, answering);
        QFETCH(bool, settledByAnswers);
        QFETCH(QString, hole);
        QFETCH(QString, wanIp);
        FakeProbeHost host;
        NatProbe probe(host, nullptr);
        probe.probeAndReport(loginConfig());
        // Names this run. settleProbe() compares it with the current generation and ignores one
        // from an earlier run.
        const int generation = probe.generationForTest();
        if (answering.contains("main"))
            probe.onProbeAnswer(answer(host.nonceTo(kMainPort), "203.0.113.7", 50000), kMain, kMainPort);
        if (answering.contains("assist"))
            probe.onProbeAnswer(answer(host.nonceTo(kAssistPort), "203.0.113.7", 50000), kAssist,
                                kAssistPort);
        // Two answers finish the run at once, without waiting for the settle call.
        QCOMPARE(host.posted.size(), settledByAnswers ? 1 : 0);

        // Twice on purpose. The first call posts the profile unless the answers already did; the
        // second must find the run finished. Either way one profile results.
        probe.settleProbe(generation);
        probe.settleProbe(generation);
        QCOMPARE(host.posted.size(), 1);
        const QJsonObject profile = host.posted.first().profile;
        QCOMPARE(profile.value("holeStatus").toString(), hole);
        QCOMPARE(profile.value("lanIp").toString(), host.lanIp);
        QCOMPARE(profile.value("lanPort").toInt(), int(host.lanPort));
        // A missing key also reads as an empty string, so the "nobody" row passes when the profile
        // has no "wanIp".
        QCOMPARE(profile.value("wanIp").toString(), wanIp);
        QCOMPARE(probe.holeStatus(), hole);
        QCOMPARE(probe.wanIp(), wanIp);
        host.posted.first().done(true, QString());
        QCOMPARE(host.presence, QList<bool>{true});
        QVERIFY(host.statuses.contains("Profile reported (" + hole + ")"));
    }

    void settleTimerReportsAnUnansweredRun()
    {
        FakeProbeHost host;
        host.settleMs = 20;
        NatProbe probe(host, nullptr);
        probe.probeAndReport(loginConfig());
        QVERIFY(host.posted.isEmpty());
        QTRY_COMPARE(host.posted.size(), 1);
        QCOMPARE(host.posted.first().profile.value("holeStatus").toString(), QStringLiteral("PORT_VARIABLE"));
        // Two and a half settle times, enough to show that the timer does not repeat.
        QTest::qWait(50);
        QCOMPARE(host.posted.size(), 1);
    }

    void anEarlierRunNoLongerActs()
    {
        FakeProbeHost host;
        NatProbe probe(host, nullptr);
        // A run without an assist reports at once; its reply is still outstanding when the
        // next run starts.
        probe.probeAndReport(
            QJsonObject{{"mainUdp", QJsonObject{{"host", "127.0.0.1"}, {"udpPort", kMainPort}}}});
        // With no assist node there is no second answer to wait for, so the profile goes out
        // within the call.
        QCOMPARE(host.posted.size(), 1);
        probe.probeAndReport(loginConfig());
        // Both requests belong to the second run; the first sent none. The nonce read next is
        // therefore the second run's.
        QCOMPARE(host.sent.size(), 2);
        const QString oldNonce = host.nonceTo(kMainPort);
        const int oldGeneration = probe.generationForTest();

        // The rebind's run against the same targets.
        probe.probeAgain();
        QCOMPARE(host.sent.size(), 4);
        QCOMPARE(host.sent.at(2).to, kMain);
        QCOMPARE(host.sent.at(3).to, kAssist);
        // A new nonce for each run is what keeps late answers apart, since the targets and their
        // addresses are the same.
        QVERIFY(host.sent.at(2).req.value("nonce").toString() != oldNonce);

        // The old run's answer comes from a probe server but matches no probe of this run.
        probe.onProbeAnswer(answer(oldNonce, "203.0.113.7", 50000), kMain, kMainPort);
        // Counted because the sender is a probe server; that the nonce matches nothing is decided
        // afterwards.
        QCOMPARE(host.answers, 1);
        QVERIFY(!probe.watchesForTest().at(0).answered);
        // Its settle does nothing; neither does the first run's profile reply.
        probe.settleProbe(oldGeneration);
        QCOMPARE(host.posted.size(), 1);
        // A late reply still writes its status line, but it may not change presence, which now
        // belongs to the newer run.
        host.posted.first().done(true, QString());
        QVERIFY(host.presence.isEmpty());
        QVERIFY(host.statuses.contains("Profile reported (PORT_VARIABLE)"));

        // The current generation still works, so the stale calls above have not ended the run.
        probe.settleProbe(probe.generationForTest());
        QCOMPARE(host.posted.size(), 2);
        // A refusal for the current run does count: presence becomes false and the server's text
        // goes into the status.
        host.posted.last().done(false, QStringLiteral("设备未登记"));
        QCOMPARE(host.presence, QList<bool>{false});
        QVERIFY(host.statuses.contains(QStringLiteral("Profile failed: 设备未登记")));
    }

    void goingOfflineEndsTheRun()
    {
        FakeProbeHost host;
        // Short enough for a timer left over from the run to fire inside this test.
        host.settleMs = 20;
        NatProbe probe(host, nullptr);
        probe.probeAndReport(loginConfig());
        probe.onProbeAnswer(answer(host.nonceTo(kMainPort), "203.0.113.7", 50000), kMain, kMainPort);
        probe.onProbeAnswer(answer(host.nonceTo(kAssistPort), "203.0.113.7", 50000), kAssist, kAssistPort);
        QCOMPARE(host.posted.size(), 1);
        QCOMPARE(probe.holeStatus(), QStringLiteral("PORT_FIXED"));
        QCOMPARE(probe.mainAddress(), kMain);
        QCOMPARE(probe.mainPort(), kMainPort);

        // Clears the results and the main target, and makes the profile reply still outstanding a
        // stale one.
        probe.stop();
        QCOMPARE(probe.holeStatus(), QString());
        QCOMPARE(probe.wanIp(), QString());
        QCOMPARE(probe.wanPort(), 0);
        QVERIFY(probe.mainAddress().isNull());
        QCOMPARE(probe.mainPort(), quint16(0));
        // The reply to the ended run claims no presence; its settle timer reports nothing.
        host.posted.first().done(true, QString());
        QVERIFY(host.presence.isEmpty());
        // Three settle times, so a timer that survived stop() would have posted a second profile
        // by now.
        QTest::qWait(60);
        QCOMPARE(host.posted.size(), 1);

        // The main target is forgotten too: a run without a new "mainUdp" has the assist only.
        host.statuses.clear();
        probe.probeAgain();
        QVERIFY(host.statuses.contains(QStringLiteral("主服务器或辅助服务器缺失，按中转上报")));
        // Still the two requests from before: with the main server missing, no probe is sent at
        // all.
        QCOMPARE(host.sent.size(), 2);
    }
};

QTEST_GUILESS_MAIN(NatProbeTest)
#include "tst_natprobe.moc"
