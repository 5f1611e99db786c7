// Chat round trips over a direct session: two kestrune-testhost processes on loopback,
// punched and keyed through the in-process fake server, then N CHAT messages one at a
// time. Each round trip runs from the moment the sending host calls the engine to the
// moment the reliable channel settles its cid (the peer's RACK arrived), both stamped by
// the sending host on the monotonic clock, so the driver's pipes are not measured.
//
//   bench_chat [--count N] [--warmup N] [--one-way]
//
// --one-way also reports the time from the send to the peer host's chatMessage line.

#include "p2p/HostPair.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QUuid>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

double percentile(std::vector<qint64> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t idx = std::min(v.size() - 1, size_t(p / 100.0 * double(v.size() - 1) + 0.5));
    return double(v[idx]);
}

int argValue(const QStringList& args, const QString& name, int fallback)
{
    const int i = int(args.indexOf(name));
    return (i >= 0 && i + 1 < args.size()) ? args.at(i + 1).toInt() : fallback;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Velotrop"));
    QCoreApplication::setApplicationName(QStringLiteral("VelotropDesktop"));
    const QStringList args = app.arguments();
    const int count = argValue(args, QStringLiteral("--count"), 1000);
    const int warmup = argValue(args, QStringLiteral("--warmup"), 50);

    QTemporaryDir scratch;
    qputenv("KESTRUNE_TEST_TMP", scratch.path().toUtf8());

    HostPair pair;
    if (!pair.setUp()) {
        std::fprintf(stderr, "fake server did not start\n");
        return 1;
    }
    const bool oneWay = args.contains(QStringLiteral("--one-way"));
    QStringList mute{QStringLiteral("status")};
    if (!oneWay)
        mute << QStringLiteral("chatMessage");
    TestHost* a = pair.addHost(QStringLiteral("A"), 11, HostPair::quickTiming(), mute);
    TestHost* b = pair.addHost(QStringLiteral("B"), 22, HostPair::quickTiming(), mute);
    if (!a || !b || !HostPair::connect(a, b)) {
        std::fprintf(stderr, "no session between the hosts\n");
        return 1;
    }
    if (a->request(QStringLiteral("state"), {{QStringLiteral("deviceId"), b->deviceId()}})
            .value(QLatin1String("isRelayTo"))
            .toBool()) {
        std::fprintf(stderr, "session is relayed, not direct\n");
        return 1;
    }

    std::vector<qint64> rtt;
    std::vector<qint64> there;
    rtt.reserve(size_t(count));
    int failed = 0;
    for (int i = 0; i < warmup + count; ++i) {
        const QString cid = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const int mark = a->mark();
        const QJsonObject reply =
            a->request(QStringLiteral("chat"), {{QStringLiteral("deviceId"), b->deviceId()},
                                                {QStringLiteral("text"), QStringLiteral("msg %1").arg(i)},
                                                {QStringLiteral("cid"), cid}});
        if (!reply.value(QLatin1String("sent")).toBool()) {
            std::fprintf(stderr, "message %d not sent\n", i);
            return 1;
        }
        const int idx = a->waitForEvent(
            QStringLiteral("chatSettled"),
            [&](const QJsonObject& e) { return e.value(QLatin1String("cid")).toString() == cid; }, 10000,
            mark);
        if (idx < 0) {
            std::fprintf(stderr, "message %d never settled\n", i);
            return 1;
        }
        const QJsonObject settled = a->events().at(idx);
        if (!settled.value(QLatin1String("ok")).toBool())
            ++failed;
        if (i >= warmup)
            rtt.push_back(settled.value(QLatin1String("tUs")).toInteger() -
                          reply.value(QLatin1String("sentUs")).toInteger());
        if (oneWay && i >= warmup) {
            const QString text = QStringLiteral("msg %1").arg(i);
            const int got = b->waitForEvent(QStringLiteral("chatMessage"), [&](const QJsonObject& e) {
                return e.value(QLatin1String("msg")).toObject().value(QLatin1String("text")).toString() ==
                       text;
            });
            if (got >= 0)
                there.push_back(b->events().at(got).value(QLatin1String("tUs")).toInteger() -
                                reply.value(QLatin1String("sentUs")).toInteger());
        }
    }

    std::printf("chat round trips over a direct loopback session: %d messages (after %d warm-up)\n", count,
                warmup);
    std::printf("  p50 %.1f us   p90 %.1f us   p99 %.1f us   max %.1f us   failed %d\n", percentile(rtt, 50),
                percentile(rtt, 90), percentile(rtt, 99), percentile(rtt, 100), failed);
    if (oneWay)
        std::printf("  one way (send to the peer's chatMessage): p50 %.1f us   p90 %.1f us   p99 %.1f us\n",
                    percentile(there, 50), percentile(there, 90), percentile(there, 99));
    a->quit();
    b->quit();
    return failed == 0 ? 0 : 1;
}
