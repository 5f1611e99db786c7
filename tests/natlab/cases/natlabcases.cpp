// Two real engines (kestrune-testhost) behind real Linux NATs connect to each other.
//
// natlab.sh builds the network of one case and runs this test inside the lab's public
// namespace, where the fake server listens on the lab's public addresses; each host runs
// in its own private network behind an nftables router (NATLAB_* variables name them).
// Host A asks for host B. What must come out follows from the client's rules:
//
// - The NAT class: both probe servers saw one address and port: "PORT_FIXED"; one address
//   with different ports: "PORT_VARIABLE" with a port range; no answer at all (UDP
//   blocked): "PORT_VARIABLE" without a public address; two different addresses:
//   "UNHOLEABLE" without one.
// - The offer names the peer's LAN address always and its WAN address only when its
//   profile had one; a side punches LAN for 3 s and, with a WAN address, WAN for 15 s,
//   and asks for the relay when that ends without a path (the server's offers here always
//   allow WAN punching and the fallback).
// - So: two fixed NATs meet directly over their WAN mappings; two hosts behind one NAT
//   meet over the LAN; a random NAT's WAN punches aim at the port the probe saw, which it
//   never uses towards the peer, so both sides time out after 15 s and the relay carries
//   the session; a side without a WAN address gives its peer a LAN-only offer, whose
//   relay check at 3 s starts the relay.
//
// Each case appends one row to NATLAB_RESULTS for the table natlab.sh prints.

#include "fakeserver/FakeServer.h"
#include "fakeserver/HoleRelay.h"
#include "fakeserver/LabAddresses.h"
#include "fakeserver/ProbePort.h"
#include "support/TestEnv.h"
#include "support/TestHost.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QUuid>
#include <QtTest>

#include <optional>

namespace {

QString env(const char* name)
{
    return qEnvironmentVariable(name);
}

enum class Path
{
    Lan,
    Wan,
    Relay
};

QString pathText(Path p)
{
    switch (p) {
    case Path::Lan:
        return QStringLiteral("direct LAN");
    case Path::Wan:
        return QStringLiteral("direct WAN");
    case Path::Relay:
        return QStringLiteral("relay");
    }
    return {};
}

struct HoleExpect
{
    QString status;
    bool hasWan = false;    // the profile names a public address
    bool portRange = false; // ... and a port range
};

struct CaseExpect
{
    QString name;
    QString natA;
    QString natB;
    HoleExpect a;
    HoleExpect b;
    Path path;
    // Direct cases: none. Relay cases: the earliest relay check of the two sides, from the
    // hole request (3000 ms when one side got a LAN-only offer, else 15000 ms).
    int relayCheckMs = 0;
};

const QList<CaseExpect>& expectations()
{
    static const QList<CaseExpect> table = {
        {QStringLiteral("fixed"),
         QStringLiteral("port-keeping"),
         QStringLiteral("port-keeping"),
         {QStringLiteral("PORT_FIXED"), true, false},
         {QStringLiteral("PORT_FIXED"), true, false},
         Path::Wan,
         0},
        {QStringLiteral("random"),
         QStringLiteral("random ports"),
         QStringLiteral("port-keeping"),
         {QStringLiteral("PORT_VARIABLE"), true, true},
         {QStringLiteral("PORT_FIXED"), true, false},
         Path::Relay,
         15000},
        {QStringLiteral("blocked"),
         QStringLiteral("port-keeping"),
         QStringLiteral("UDP blocked"),
         {QStringLiteral("PORT_FIXED"), true, false},
         {QStringLiteral("PORT_VARIABLE"), false, false},
         Path::Relay,
         3000},
        {QStringLiteral("samenat"),
         QStringLiteral("port-keeping"),
         QStringLiteral("(same as A)"),
         {QStringLiteral("PORT_FIXED"), true, false},
         {QStringLiteral("PORT_FIXED"), true, false},
         Path::Lan,
         0},
        {QStringLiteral("twoaddr"),
         QStringLiteral("two public IPs"),
         QStringLiteral("port-keeping"),
         {QStringLiteral("UNHOLEABLE"), false, false},
         {QStringLiteral("PORT_FIXED"), true, false},
         Path::Relay,
         3000},
    };
    return table;
}

// Upper slack on the relay fallback: the relay check itself is exact, what follows
// (REST round trips, long-poll delivery, the key exchange over the relay) is not.
constexpr int kRelaySlackMs = 5000;
// A direct path is confirmed well inside the LAN phase; the bound only keeps a hang short.
constexpr int kDirectBoundMs = 10000;

bool isEvent(const QJsonObject& e, const char* name)
{
    return e.value(QLatin1String("event")).toString() == QLatin1String(name);
}

qint64 tUs(const QJsonObject& e)
{
    return qint64(e.value(QLatin1String("tUs")).toDouble());
}

} // namespace

class TestNatLab : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void connectAcrossNats();
    void cleanupTestCase();

private:
    bool startHost(TestHost& host, const QString& ns, const QJsonObject& login);
    QJsonObject loginFor(const QString& deviceId, const QString& token) const;
    void writeRow(const QStringList& cells);

    CaseExpect m_case;
    fake::FakeServer m_server;
    std::unique_ptr<fake::HoleRelay> m_relay;
    QString m_realHost;
    QElapsedTimer m_clock;
    std::optional<qint64> m_holeRequestedMs;
    std::optional<qint64> m_relayStartedMs;
    QStringList m_row;
};

void TestNatLab::initTestCase()
{
    const QString name = env("NATLAB_CASE");
    if (name.isEmpty())
        QSKIP("runs inside the NAT lab only (tests/natlab/natlab.sh cases)");
    bool found = false;
    for (const CaseExpect& c : expectations()) {
        if (c.name == name) {
            m_case = c;
            found = true;
        }
    }
    QVERIFY2(found, qPrintable(QStringLiteral("unknown case ") + name));

    const QHostAddress serverIp(env("NATLAB_SERVER_IP"));
    const QHostAddress assistIp(env("NATLAB_ASSIST_IP"));
    QVERIFY(fake::allowLabAddress(serverIp));
    QVERIFY(fake::allowLabAddress(assistIp));
    QVERIFY2(m_server.listen(serverIp), qPrintable(m_server.errorString()));
    QVERIFY(m_server.addProbePort(serverIp));
    QVERIFY(m_server.addProbePort(assistIp));
    m_relay = std::make_unique<fake::HoleRelay>(&m_server);
    m_relay->attachProbePorts();
    m_clock.start();
    connect(m_relay.get(), &fake::HoleRelay::holeRequested, this, [this] {
        if (!m_holeRequestedMs)
            m_holeRequestedMs = m_clock.elapsed();
    });
    connect(m_relay.get(), &fake::HoleRelay::relayStarted, this, [this] {
        if (!m_relayStartedMs)
            m_relayStartedMs = m_clock.elapsed();
    });

    // TestHost starts whatever KESTRUNE_TESTHOST names: the wrapper that enters a lab
    // namespace first, then this build's host.
    m_realHost = TestHost::executable();
    QVERIFY2(QFile::exists(m_realHost), qPrintable(m_realHost));
    qputenv("NATLAB_TESTHOST", m_realHost.toLocal8Bit());
    qputenv("KESTRUNE_TESTHOST", env("NATLAB_WRAPPER").toLocal8Bit());
}

void TestNatLab::cleanupTestCase()
{
    if (!m_row.isEmpty())
        writeRow(m_row);
}

QJsonObject TestNatLab::loginFor(const QString& deviceId, const QString& token) const
{
    QJsonObject login = m_server.probeTargets();
    login.insert(QStringLiteral("token"), token);
    login.insert(QStringLiteral("deviceId"), deviceId);
    // Both devices belong to one user.
    login.insert(QStringLiteral("userId"), 4242);
    return login;
}

bool TestNatLab::startHost(TestHost& host, const QString& ns, const QJsonObject& login)
{
    qputenv("NATLAB_NETNS", ns.toLocal8Bit());
    TestHost::Options o;
    o.serverBaseUrl = m_server.baseUrl();
    o.loginData = login;
    o.lanIp.clear(); // the engine's own choice: its address in the lab's private network
    const bool ok = host.start(o, 15000);
    if (!ok)
        qWarning("%s did not come online: %s", qPrintable(host.name()), qPrintable(host.stderrText()));
    return ok;
}

void TestNatLab::writeRow(const QStringList& cells)
{
    QFile f(env("NATLAB_RESULTS"));
    if (f.fileName().isEmpty() || !f.open(QIODevice::Append | QIODevice::Text))
        return;
    f.write(("| " + cells.join(QStringLiteral(" | ")) + " |\n").toUtf8());
}

void TestNatLab::connectAcrossNats()
{
    const QString devA = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString devB = QUuid::createUuid().toString(QUuid::WithoutBraces);
    m_relay->addDevice(devA, QStringLiteral("token-a"), 4242);
    m_relay->addDevice(devB, QStringLiteral("token-b"), 4242);

    m_row = {m_case.name,         m_case.natA,         m_case.natB,
             QStringLiteral("?"), QStringLiteral("?"), QStringLiteral("(none)"),
             QStringLiteral("-"), QStringLiteral("-"), QStringLiteral("-"),
             QStringLiteral("-"), QStringLiteral("-")};

    TestHost a(QStringLiteral("A"));
    TestHost b(QStringLiteral("B"));
    QVERIFY(startHost(a, env("NATLAB_NS_A"), loginFor(devA, QStringLiteral("token-a"))));
    QVERIFY(startHost(b, env("NATLAB_NS_B"), loginFor(devB, QStringLiteral("token-b"))));

    // --- the NAT class each side reported ---
    QVERIFY2(a.waitForStatus(QStringLiteral("Profile reported ("), 10000) >= 0, "A reported no profile");
    QVERIFY2(b.waitForStatus(QStringLiteral("Profile reported ("), 10000) >= 0, "B reported no profile");
    const QJsonObject profileA = m_server.state().endpointProfiles.value(devA);
    const QJsonObject profileB = m_server.state().endpointProfiles.value(devB);
    m_row[3] = profileA.value(QLatin1String("holeStatus")).toString();
    m_row[4] = profileB.value(QLatin1String("holeStatus")).toString();
    const auto checkProfile = [](const QJsonObject& p, const HoleExpect& want, const QString& lan,
                                 const QString& wan, const char* who) {
        QVERIFY2(p.value(QLatin1String("holeStatus")).toString() == want.status,
                 qPrintable(QStringLiteral("%1 reported %2, expected %3")
                                .arg(QLatin1String(who),
                                     QString::fromUtf8(QJsonDocument(p).toJson(QJsonDocument::Compact)),
                                     want.status)));
        QCOMPARE(p.value(QLatin1String("lanIp")).toString(), lan);
        QCOMPARE(p.contains(QLatin1String("wanIp")), want.hasWan);
        if (want.hasWan)
            QCOMPARE(p.value(QLatin1String("wanIp")).toString(), wan);
        QCOMPARE(p.contains(QLatin1String("wanPortMin")), want.portRange);
        QCOMPARE(p.contains(QLatin1String("wanPortMax")), want.portRange);
    };
    checkProfile(profileA, m_case.a, env("NATLAB_LAN_A"), env("NATLAB_WAN_A"), "A");
    if (QTest::currentTestFailed())
        return;
    checkProfile(profileB, m_case.b, env("NATLAB_LAN_B"), env("NATLAB_WAN_B"), "B");
    if (QTest::currentTestFailed())
        return;

    // B shares a folder with one small file (some dozens of file-plane chunks), for the
    // listing and the download over the session.
    const QString shareDir = QDir(TestEnv::scratchDir()).filePath(QStringLiteral("share-b"));
    const QByteArray fileBytes = QByteArray("natlab ").repeated(6000) + m_case.name.toUtf8();
    QVERIFY(TestEnv::writeFile(QDir(shareDir).filePath(QStringLiteral("hello.txt")), fileBytes));
    const QJsonObject shares = b.request(
        QStringLiteral("setShares"),
        {{QStringLiteral("shares"),
          QJsonArray{QJsonObject{{QStringLiteral("path"), shareDir},
                                 {QStringLiteral("visibility"), QStringLiteral("FRIEND_ALLOW")}}}}});
    QCOMPARE(shares.value(QLatin1String("shares")).toInt(), 1);

    // --- A connects to B ---
    const int markA = a.mark();
    const int markB = b.mark();
    const QJsonObject sent = a.request(QStringLiteral("connect"), {{QStringLiteral("deviceId"), devB}});
    QVERIFY(sent.value(QLatin1String("ok")).toBool());
    const qint64 t0 = tUs(sent);
    const int bound = m_case.relayCheckMs ? m_case.relayCheckMs + kRelaySlackMs : kDirectBoundMs;
    const auto keyedWith = [](const QString& peer) {
        return [peer](const QJsonObject& e) {
            return isEvent(e, "sessionStateChanged") && e.value(QLatin1String("ready")).toBool() &&
                   e.value(QLatin1String("peerDeviceId")).toString() == peer;
        };
    };
    const int keyedA = a.waitFor(keyedWith(devB), bound + 2000, markA);
    QVERIFY2(keyedA >= 0, qPrintable(QStringLiteral("A not keyed within %1 ms; status:\n").arg(bound + 2000) +
                                     a.statusLines(markA).join(QLatin1Char('\n'))));
    const int keyedB = b.waitFor(keyedWith(devA), 5000, markB);
    QVERIFY2(keyedB >= 0, qPrintable(QStringLiteral("B not keyed; status:\n") +
                                     b.statusLines(markB).join(QLatin1Char('\n'))));
    const qint64 keyedMs = (tUs(a.events().at(keyedA)) - t0) / 1000;
    m_row[6] = QStringLiteral("%1 ms").arg(keyedMs);

    // --- the path: a confirmed punch names the peer address, a relay session says so ---
    const auto pathOf = [](TestHost& host, int mark, const QString& peerId, const QString& peerLan,
                           const QString& peerWan, QString* address) {
        static const QRegularExpression holeOk(QStringLiteral("^HOLE_OK peer=([0-9.]+):([0-9]+)$"));
        address->clear();
        for (const QString& line : host.statusLines(mark)) {
            const QRegularExpressionMatch m = holeOk.match(line);
            if (m.hasMatch())
                *address = m.captured(1);
        }
        const QJsonObject state =
            host.request(QStringLiteral("state"), {{QStringLiteral("deviceId"), peerId}});
        if (!state.value(QLatin1String("sessionReadyTo")).toBool())
            return std::optional<Path>();
        if (state.value(QLatin1String("isRelayTo")).toBool())
            return std::optional<Path>(Path::Relay);
        if (*address == peerLan)
            return std::optional<Path>(Path::Lan);
        if (*address == peerWan)
            return std::optional<Path>(Path::Wan);
        return std::optional<Path>();
    };
    QString peerSeenByA;
    QString peerSeenByB;
    const std::optional<Path> pathA =
        pathOf(a, markA, devB, env("NATLAB_LAN_B"), env("NATLAB_WAN_B"), &peerSeenByA);
    const std::optional<Path> pathB =
        pathOf(b, markB, devA, env("NATLAB_LAN_A"), env("NATLAB_WAN_A"), &peerSeenByB);
    const auto describe = [](const std::optional<Path>& p, const QString& address) {
        if (!p)
            return QStringLiteral("unknown (%1)")
                .arg(address.isEmpty() ? QStringLiteral("no HOLE_OK") : address);
        return *p == Path::Relay ? pathText(*p) : pathText(*p) + QLatin1Char(' ') + address;
    };
    m_row[5] = describe(pathA, peerSeenByA);
    if (m_relayStartedMs && m_holeRequestedMs)
        m_row[7] = QStringLiteral("%1 ms").arg(*m_relayStartedMs - *m_holeRequestedMs);

    QVERIFY2(pathA == m_case.path, qPrintable(QStringLiteral("A's path: %1, expected %2; A's status:\n")
                                                  .arg(describe(pathA, peerSeenByA), pathText(m_case.path)) +
                                              a.statusLines(markA).join(QLatin1Char('\n'))));
    QVERIFY2(pathB == m_case.path, qPrintable(QStringLiteral("B's path: %1, expected %2; B's status:\n")
                                                  .arg(describe(pathB, peerSeenByB), pathText(m_case.path)) +
                                              b.statusLines(markB).join(QLatin1Char('\n'))));
    if (m_case.path == Path::Relay) {
        QVERIFY2(m_holeRequestedMs && m_relayStartedMs, "the relay did not start");
        const qint64 after = *m_relayStartedMs - *m_holeRequestedMs;
        // Not before the punching that must time out first, and promptly after it. The
        // engine's single shots of 2 s and more are Qt's coarse timers, which may fire up to
        // 5 % early.
        QVERIFY2(after >= m_case.relayCheckMs * 95 / 100 - 50,
                 qPrintable(QStringLiteral("relay after %1 ms, before the %2 ms punching ended")
                                .arg(after)
                                .arg(m_case.relayCheckMs)));
        QVERIFY2(after <= m_case.relayCheckMs + kRelaySlackMs,
                 qPrintable(QStringLiteral("relay only after %1 ms").arg(after)));
    } else {
        QVERIFY2(!m_relayStartedMs, "a relay started although the punch got through");
    }

    // --- chat both ways over the path taken ---
    const auto chatTo = [](TestHost& from, TestHost& to, const QString& toId, const QString& text) {
        const int mark = to.mark();
        const QString cid = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QJsonObject r = from.request(QStringLiteral("chat"), {{QStringLiteral("deviceId"), toId},
                                                                    {QStringLiteral("text"), text},
                                                                    {QStringLiteral("cid"), cid}});
        if (!r.value(QLatin1String("sent")).toBool())
            return false;
        return to.waitForEvent(
                   QStringLiteral("chatMessage"),
                   [&](const QJsonObject& e) {
                       return e.value(QLatin1String("msg"))
                                  .toObject()
                                  .value(QLatin1String("text"))
                                  .toString() == text;
                   },
                   8000, mark) >= 0;
    };
    const bool chatAB = chatTo(a, b, devB, QStringLiteral("你好 from A over ") + m_row[5]);
    const bool chatBA = chatTo(b, a, devA, QStringLiteral("你好 from B"));
    m_row[8] = chatAB && chatBA ? QStringLiteral("ok both ways") : QStringLiteral("FAILED");
    QVERIFY2(chatAB, "A's chat did not reach B");
    QVERIFY2(chatBA, "B's chat did not reach A");

    // --- B's share listing on A ---
    const int markList = a.mark();
    a.send(QStringLiteral("shareList"), {{QStringLiteral("path"), QString()}});
    const int listed = a.waitForEvent(
        QStringLiteral("shareListReady"),
        [](const QJsonObject& e) { return !e.value(QLatin1String("entries")).toArray().isEmpty(); }, 8000,
        markList);
    m_row[9] = listed >= 0 ? QStringLiteral("ok") : QStringLiteral("FAILED");
    QVERIFY2(listed >= 0, "A got no listing of B's shares");

    // --- a small download from B's share over the same path ---
    const QString relPath = QStringLiteral("share0/hello.txt");
    const int markDl = a.mark();
    const QJsonObject dl = a.request(QStringLiteral("downloadFrom"), {{QStringLiteral("deviceId"), devB},
                                                                      {QStringLiteral("relPath"), relPath}});
    // A host that cannot download fails the case like any other missing step: the table
    // must not show a path as working when its download was never tried.
    if (!dl.value(QLatin1String("ok")).toBool())
        m_row[10] = QStringLiteral("FAILED (%1)").arg(dl.value(QLatin1String("error")).toString());
    QVERIFY2(dl.value(QLatin1String("ok")).toBool(), qPrintable(dl.value(QLatin1String("error")).toString()));
    const auto outcome = [&](const QJsonObject& e) {
        return (isEvent(e, "downloadFinished") || isEvent(e, "downloadFailed")) &&
               e.value(QLatin1String("relPath")).toString() == relPath;
    };
    const int done = a.waitFor(outcome, 20000, markDl);
    m_row[10] = QStringLiteral("FAILED");
    QVERIFY2(done >= 0, "the download reported no outcome");
    const QJsonObject end = a.events().at(done);
    QVERIFY2(isEvent(end, "downloadFinished"), qPrintable(end.value(QLatin1String("error")).toString()));
    const QByteArray got = TestEnv::readFile(end.value(QLatin1String("localPath")).toString());
    QVERIFY2(
        got == fileBytes,
        qPrintable(QStringLiteral("downloaded %1 bytes, shared %2").arg(got.size()).arg(fileBytes.size())));
    m_row[10] = QStringLiteral("ok (%1 bytes)").arg(got.size());
}

QTEST_GUILESS_MAIN(TestNatLab)
#include "natlabcases.moc"
