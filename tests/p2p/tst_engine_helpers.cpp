// The engine's pure rules: device-list labels, the LAN address choice, the NAT
// classification of probe answers and the peer message built from a relayed event.

#include "p2p/P2pEngine.h"

#include <QtTest>

namespace {

// "name|human name|flags|addr,addr": flags holds 'u' for up and 'l' for loopback.
QList<P2pEngine::LanInterface> interfaces(const QStringList& rows)
{
    // Output order follows row order, which chooseLanIp depends on when several addresses qualify.
    QList<P2pEngine::LanInterface> out;
    for (const QString& row : rows) {
        const QStringList f = row.split(QLatin1Char('|'));
        P2pEngine::LanInterface li;
        li.name = f.value(0);
        li.humanName = f.value(1);
        li.up = f.value(2).contains(QLatin1Char('u'));
        li.loopback = f.value(2).contains(QLatin1Char('l'));
        // Skipping empty parts keeps a row without addresses from adding a null QHostAddress.
        const QStringList addrs = f.value(3).split(QLatin1Char(','), Qt::SkipEmptyParts);
        for (const QString& a : addrs)
            li.addresses.append(QHostAddress(a));
        out.append(li);
    }
    return out;
}

// "m:ip:port" main answered, "a:ip:port" assist answered, "m-" / "a-" unanswered.
QList<P2pEngine::ProbeWatch> watches(const QStringList& rows)
{
    // Builds the probe list in the state it would have after waiting: some entries answered, the
    // others still at their defaults.
    QList<P2pEngine::ProbeWatch> out;
    for (const QString& row : rows) {
        P2pEngine::ProbeWatch w;
        w.assist = row.startsWith(QLatin1Char('a'));
        w.name = w.assist ? QStringLiteral("assist") : QStringLiteral("main");
        // The nonce comes from the position (n0, n1, ...), so two rows with the same text still
        // give distinct probes.
        w.nonce = QStringLiteral("n%1").arg(out.size());
        if (!row.endsWith(QLatin1Char('-'))) {
            // "m::0" splits into "m", "" and "0", which gives a probe that was answered but has an
            // empty address and port 0.
            const QStringList f = row.split(QLatin1Char(':'));
            w.answered = true;
            w.observedIp = f.value(1);
            w.observedPort = f.value(2).toInt();
        }
        out.append(w);
    }
    return out;
}

} // namespace

// Table-driven tests: each _data function fills the rows for the test of the same name. Only
// static functions of P2pEngine are called, so no engine, socket or server is needed.
class TestEngineHelpers : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The nonce must be the one the session crypto would use, that is the first 12 bytes
    // of the whole text decoded leniently, whatever shortcut finds it.
    void envelopeNonceMatchesWholeDecode_data()
    {
        QTest::addColumn<QString>("text");
        // The buffer starts uninitialized and the loop writes every byte. The pattern is fixed, so
        // a failing row can be repeated exactly.
        QByteArray seal(40, Qt::Uninitialized);
        for (int i = 0; i < seal.size(); ++i)
            seal[i] = char(i * 37 + 11);
        const QString b64 = QString::fromLatin1(seal.toBase64());
        QByteArray big(11000, Qt::Uninitialized);
        for (int i = 0; i < big.size(); ++i)
            big[i] = char(i * 13 + 5);
        QTest::newRow("a relayed chunk's length") << QString::fromLatin1(big.toBase64());
        // 29 bytes leave two over after groups of three, hence one '='. The next row's 28 bytes
        // leave one over, hence two, and are also the shortest input that yields a nonce.
        QTest::newRow("one padding character") << QString::fromLatin1(seal.left(29).toBase64());
        QTest::newRow("two padding characters") << QString::fromLatin1(seal.left(28).toBase64());
        QTest::newRow("too short for nonce and tag") << QString::fromLatin1(seal.left(27).toBase64());
        // Twelve bytes take 16 base64 characters, so this break falls inside the nonce's part of
        // the text. Lenient decoding skips it, and a shortcut that cuts the first 16 characters
        // blindly would come out wrong.
        QTest::newRow("a line break among the first characters") << b64.left(5) + "\n" + b64.mid(5);
        QTest::newRow("a foreign character among the first") << b64.left(3) + "*" + b64.mid(3);
        QTest::newRow("padding in the middle") << b64.left(20) + "=" + b64.mid(20);
        QTest::newRow("padding after the first 40") << b64.left(40) + "=" + b64.mid(40);
        // 38 characters carry 228 bits, which is 28 whole bytes, just the minimum. The 37 in the
        // next row carry 222 bits, only 27 bytes, so no nonce is expected.
        QTest::newRow("just long enough") << b64.left(38);
        QTest::newRow("a character short") << b64.left(37);
        // The seventh character here is '_', which the standard alphabet lacks. The default
        // decoder skips it, so the expected nonce departs from the first 12 bytes of seal.
        QTest::newRow("URL-safe alphabet")
            << QString::fromLatin1(seal.toBase64(QByteArray::Base64UrlEncoding));
        QTest::newRow("empty") << QString();
    }
    void envelopeNonceMatchesWholeDecode()
    {
        QFETCH(QString, text);
        // The expectation is computed from the whole text, so the rows hold inputs only and the
        // lenient rules are Qt's own.
        const QByteArray raw = QByteArray::fromBase64(text.toUtf8());
        const QByteArray expected = raw.size() < 28 ? QByteArray() : raw.left(12);
        QCOMPARE(P2pEngine::envelopeNonce(text), expected);
    }

    // The status must match exactly. Anything unknown, including a known word in another case or
    // with a blank, gets the label for not yet probed.
    void holeCapabilityLabel_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("label");
        QTest::newRow("fixed") << "PORT_FIXED"
                               << "可打洞";
        QTest::newRow("variable") << "PORT_VARIABLE"
                                  << "不可打洞";
        QTest::newRow("unholeable") << "UNHOLEABLE"
                                    << "不可打洞";
        QTest::newRow("lower case") << "port_fixed"
                                    << "未探测";
        QTest::newRow("untrimmed") << " PORT_FIXED"
                                   << "未探测";
        QTest::newRow("empty") << ""
                               << "未探测";
    }
    void holeCapabilityLabel()
    {
        QFETCH(QString, input);
        QFETCH(QString, label);
        QCOMPARE(P2pEngine::holeCapabilityLabel(input), label);
    }

    // Known desktop systems are recognised after trimming and in any case, and all collapse to
    // "desktop". Other names are trimmed but keep their capitals.
    void platformLabel_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("label");
        QTest::newRow("darwin with capitals and blanks") << "  DarWin "
                                                         << "desktop";
        QTest::newRow("win") << "WIN"
                             << "desktop";
        QTest::newRow("linux") << "linux"
                               << "desktop";
        QTest::newRow("macos") << "macOS"
                               << "desktop";
        QTest::newRow("desktop") << "desktop"
                                 << "desktop";
        QTest::newRow("other is trimmed") << " Android "
                                          << "Android";
        // Input that is nothing but blanks comes back as it was, not trimmed to an empty string.
        QTest::newRow("two blanks stay") << "  "
                                         << "  ";
        QTest::newRow("empty") << ""
                               << "";
    }
    void platformLabel()
    {
        QFETCH(QString, input);
        QFETCH(QString, label);
        QCOMPARE(P2pEngine::platformLabel(input), label);
    }

    // Chat is allowed unless the platform rules it out, so an empty or unknown platform can chat.
    void supportsChat_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<bool>("chat");
        QTest::newRow("empty") << "" << true;
        QTest::newRow("blanks") << "   " << true;
        QTest::newRow("server") << " Server " << false;
        // "server" has to be the whole trimmed word, so "servers" passes, while "headless" in the
        // next row counts anywhere in the text.
        QTest::newRow("servers") << "servers" << true;
        QTest::newRow("headless inside") << "nas-HEADLESS-box" << false;
        QTest::newRow("android") << "android" << true;
    }
    void supportsChat()
    {
        QFETCH(QString, input);
        QFETCH(bool, chat);
        QCOMPARE(P2pEngine::supportsChat(input), chat);
    }

    void chooseLanIp_data()
    {
        QTest::addColumn<QString>("routed");
        QTest::addColumn<QStringList>("ifaces");
        QTest::addColumn<QString>("lanIp");
        const QStringList wifi = {"wlan0|Wi-Fi|u|192.168.1.7"};
        QTest::newRow("routed public address wins") << "203.0.113.5" << wifi << "203.0.113.5";
        QTest::newRow("routed loopback is not taken") << "127.0.0.1" << wifi << "192.168.1.7";
        QTest::newRow("routed IPv6 is not taken") << "2001:db8::1" << wifi << "192.168.1.7";
        // The system name eth5 gives nothing away; only the display name holds the filter word.
        // The next row is the reverse case, with the word in the name.
        QTest::newRow("vethernet skipped by display name")
            << "" << QStringList{"eth5|vEthernet (WSL)|u|172.20.0.1", "wlan0|Wi-Fi|u|192.168.1.7"}
            << "192.168.1.7";
        QTest::newRow("filter word in the name, any case")
            << "" << QStringList{"Docker0|bridge|u|172.17.0.1", "eth0|Ethernet|u|10.1.2.3"} << "10.1.2.3";
        // A link-local address is not even a fallback, so the result drops to 127.0.0.1.
        QTest::newRow("link-local only") << "" << QStringList{"eth0|Ethernet|u|169.254.3.4"} << "127.0.0.1";
        // The private block runs from 172.16 to 172.31. Both addresses lie just outside it, so
        // neither is preferred and the first one listed is taken.
        QTest::newRow("172.15 and 172.32 are fallbacks only")
            << "" << QStringList{"eth0|a|u|172.15.0.9", "eth1|b|u|172.32.0.1"} << "172.15.0.9";
        QTest::newRow("172.16 lower bound") << "" << QStringList{"eth0|a|u|172.16.0.0"} << "172.16.0.0";
        QTest::newRow("172.31 upper bound")
            << "" << QStringList{"eth0|a|u|172.31.255.255"} << "172.31.255.255";
        QTest::newRow("private on a later interface beats a fallback")
            << "" << QStringList{"eth0|a|u|100.64.0.2", "eth1|b|u|fe80::1,192.168.0.9"} << "192.168.0.9";
        QTest::newRow("down and loopback interfaces skipped")
            << "" << QStringList{"eth0|a||10.0.0.1", "lo|lo|ul|127.0.0.1"} << "127.0.0.1";
        QTest::newRow("nothing at all") << "" << QStringList{} << "127.0.0.1";
    }
    void chooseLanIp()
    {
        QFETCH(QString, routed);
        QFETCH(QStringList, ifaces);
        QFETCH(QString, lanIp);
        // An empty column means no routed address was found, passed on as a null QHostAddress.
        const QHostAddress r = routed.isEmpty() ? QHostAddress() : QHostAddress(routed);
        QCOMPARE(P2pEngine::chooseLanIp(r, interfaces(ifaces)), lanIp);
    }

    // Differing addresses give UNHOLEABLE and no WAN fields. PORT_FIXED needs the main server and
    // an assist to report the same address and port; the remaining cases are PORT_VARIABLE.
    void classifyProbe_data()
    {
        QTest::addColumn<QStringList>("answers");
        QTest::addColumn<QString>("hole");
        QTest::addColumn<QString>("wanIp"); // "-" = absent
        QTest::addColumn<int>("wanPort");   // -1 = absent
        QTest::addColumn<int>("wanPortMin");
        QTest::addColumn<int>("wanPortMax");
        QTest::addColumn<QString>("line");
        const QString fixed = QStringLiteral("主服务器与辅助服务器地址端口一致 %1:%2，可打洞");
        const QString unholeable = QStringLiteral("两端看到的公网地址不一致，改为服务器中转");
        const QString variable = QStringLiteral("辅助探测未齐或端口变化，改为服务器中转");

        QTest::newRow("same address and port")
            << QStringList{"m:1.2.3.4:40000", "a:1.2.3.4:40000"} << "PORT_FIXED"
            << "1.2.3.4" << 40000 << -1 << -1 << fixed.arg("1.2.3.4").arg(40000);
        // The range reaches 20 below the lowest and 20 above the highest port seen: 5000 - 20 =
        // 4980 and 5001 + 20 = 5021. wanPort itself is the main server's 5000.
        QTest::newRow("ports p and p+1") << QStringList{"m:1.2.3.4:5000", "a:1.2.3.4:5001"} << "PORT_VARIABLE"
                                         << "1.2.3.4" << 5000 << 4980 << 5021 << variable;
        // 10 - 20 would be -10, so the lower end becomes 1; the upper end is 12 + 20 = 32.
        QTest::newRow("low ports clamp to 1")
            << QStringList{"m:1.2.3.4:10", "a:1.2.3.4:12"} << "PORT_VARIABLE"
            << "1.2.3.4" << 10 << 1 << 32 << variable;
        // Here the main port is the higher one, so the range must come from the minimum and
        // maximum, not from main and assist: 65520 - 20 = 65500, and 65530 + 20 is cut to 65535.
        QTest::newRow("high ports clamp to 65535")
            << QStringList{"m:1.2.3.4:65530", "a:1.2.3.4:65520"} << "PORT_VARIABLE"
            << "1.2.3.4" << 65530 << 65500 << 65535 << variable;
        QTest::newRow("different addresses")
            << QStringList{"m:1.2.3.4:40000", "a:5.6.7.8:40000"} << "UNHOLEABLE"
            << "-" << -1 << -1 << -1 << unholeable;
        // The first two answers alone would be PORT_FIXED, so every answer has to be compared
        // before deciding.
        QTest::newRow("third answer differs")
            << QStringList{"m:1.1.1.1:10", "a:1.1.1.1:10", "a:2.2.2.2:10"} << "UNHOLEABLE"
            << "-" << -1 << -1 << -1 << unholeable;
        QTest::newRow("no answer") << QStringList{"m-", "a-"} << "PORT_VARIABLE"
                                   << "-" << -1 << -1 << -1 << variable;
        // One answer gives a WAN address and port but no second port to compare, so no range is
        // published.
        QTest::newRow("main only") << QStringList{"m:1.2.3.4:7000", "a-"} << "PORT_VARIABLE"
                                   << "1.2.3.4" << 7000 << -1 << -1 << variable;
        // With the main server silent, the assist's answer supplies the WAN address and port.
        QTest::newRow("assist only") << QStringList{"m-", "a:1.2.3.4:7000"} << "PORT_VARIABLE"
                                     << "1.2.3.4" << 7000 << -1 << -1 << variable;
        // Agreement counts as fixed only when the main server is part of it; two matching assists
        // still give PORT_VARIABLE.
        QTest::newRow("two assists agreeing are not fixed")
            << QStringList{"a:1.2.3.4:7000", "a:1.2.3.4:7000"} << "PORT_VARIABLE"
            << "1.2.3.4" << 7000 << -1 << -1 << variable;
        QTest::newRow("two assists disagreeing")
            << QStringList{"a:1.2.3.4:7000", "a:9.9.9.9:7000"} << "UNHOLEABLE"
            << "-" << -1 << -1 << -1 << unholeable;
        // The two answers are equal, yet an empty address must neither count as agreement nor
        // appear in the profile.
        QTest::newRow("answers without an address give no wan")
            << QStringList{"m::0", "a::0"} << "PORT_VARIABLE"
            << "-" << -1 << -1 << -1 << variable;
    }
    void classifyProbe()
    {
        QFETCH(QStringList, answers);
        QFETCH(QString, hole);
        QFETCH(QString, wanIp);
        QFETCH(int, wanPort);
        QFETCH(int, wanPortMin);
        QFETCH(int, wanPortMax);
        QFETCH(QString, line);
        // The LAN address and port are passed in and must appear unchanged in the profile,
        // whatever the verdict.
        const P2pEngine::ProbeVerdict v =
            P2pEngine::classifyProbe(watches(answers), QStringLiteral("127.0.0.1"), 4242);
        const QJsonObject& p = v.profile;
        QCOMPARE(p.value("holeStatus").toString(), hole);
        QCOMPARE(p.value("lanIp").toString(), QStringLiteral("127.0.0.1"));
        QCOMPARE(p.value("lanPort").toInt(), 4242);
        // Presence is tested apart from the value because a missing key reads as an empty string
        // or 0, which would hide the difference between absent and empty.
        QCOMPARE(p.contains("wanIp"), wanIp != QLatin1String("-"));
        if (wanIp != QLatin1String("-"))
            QCOMPARE(p.value("wanIp").toString(), wanIp);
        QCOMPARE(p.contains("wanPort"), wanPort >= 0);
        if (wanPort >= 0)
            QCOMPARE(p.value("wanPort").toInt(), wanPort);
        QCOMPARE(p.contains("wanPortMin"), wanPortMin >= 0);
        QCOMPARE(p.contains("wanPortMax"), wanPortMax >= 0);
        if (wanPortMin >= 0) {
            QCOMPARE(p.value("wanPortMin").toInt(), wanPortMin);
            QCOMPARE(p.value("wanPortMax").toInt(), wanPortMax);
        }
        QCOMPARE(v.statusLine, line);
    }

    // Only type, sessionId, enc and payload are carried over, and the message's deviceId is filled
    // from fromDeviceId. A key absent from the event stays absent from the message.
    void peerMessageFromRelay_data()
    {
        QTest::addColumn<QJsonObject>("data");
        QTest::addColumn<QJsonObject>("msg");
        // The event's own deviceId must not reach the message: the result names dev-b, the sender,
        // and drops the unknown key as well.
        QTest::newRow("all keys")
            << QJsonObject{{"type", "CHAT"}, {"sessionId", "S1"}, {"fromDeviceId", "dev-b"},
                           {"enc", true},    {"payload", "abc"},  {"deviceId", "ignored"},
                           {"extra", 1}}
            << QJsonObject{{"type", "CHAT"},
                           {"sessionId", "S1"},
                           {"deviceId", "dev-b"},
                           {"enc", true},
                           {"payload", "abc"}};
        QTest::newRow("no sender: no deviceId")
            << QJsonObject{{"type", "KEY_EXCHANGE"}, {"sessionId", "S1"}, {"payload", "{}"}}
            << QJsonObject{{"type", "KEY_EXCHANGE"}, {"sessionId", "S1"}, {"payload", "{}"}};
        // Values are neither converted nor checked. A fromDeviceId that is present but null still
        // produces a deviceId, unlike the row above where the key is missing.
        QTest::newRow("values copied whatever their type") << QJsonObject{{"type", 5},
                                                                          {"enc", "yes"},
                                                                          {"payload", QJsonObject{{"a", 1}}},
                                                                          {"fromDeviceId", QJsonValue()}}
                                                           << QJsonObject{{"type", 5},
                                                                          {"enc", "yes"},
                                                                          {"payload", QJsonObject{{"a", 1}}},
                                                                          {"deviceId", QJsonValue()}};
        QTest::newRow("empty") << QJsonObject{} << QJsonObject{};
    }
    void peerMessageFromRelay()
    {
        QFETCH(QJsonObject, data);
        QFETCH(QJsonObject, msg);
        // Whole objects are compared, so an extra key in the result fails just as a missing one
        // does.
        QCOMPARE(P2pEngine::peerMessageFromRelay(data), msg);
    }
};

QTEST_GUILESS_MAIN(TestEngineHelpers)
#include "tst_engine_helpers.moc"
