/*
 * Turns the command line into a running server: it checks the options, listens, opens the UDP
 * probe ports, adds the hole and relay part, and seeds the demo accounts if asked. Lab addresses
 * are allowed before anything is bound, and the probe ports are opened before the HoleRelay is
 * built. Invalid option values exit with 2, a failure to listen or open a probe port with 1.
 * Stdout carries the base URL first, then the probe keys, then the demo lines.
 */
#include "fakeserver/DemoState.h"
#include "fakeserver/FakeServer.h"
#include "fakeserver/HoleRelay.h"
#include "fakeserver/LabAddresses.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonDocument>
#include <QTextStream>

#include <cstdio>
#include <memory>

// Standalone fake server for manual runs: listens on a loopback address and prints its
// base URL on stdout, then serves until killed.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kestrune-fakeserver"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Loopback fake of the Kestrune server."));
    parser.addHelpOption();
    // The NAT lab runs this inside namespaces of its own and opens the lab's addresses.
    QCommandLineOption labOpt(
        QStringLiteral("lab-allow-address"),
        QStringLiteral("Also allow this 198.18.0.0/15 address (a NAT lab's namespace; repeatable)."),
        QStringLiteral("address"));
    parser.addOption(labOpt);
    QCommandLineOption hostOpt(QStringLiteral("host"),
                               QStringLiteral("Address to listen on (127.0.0.0/8 only)."),
                               QStringLiteral("address"), QStringLiteral("127.0.0.1"));
    QCommandLineOption portOpt(QStringLiteral("port"), QStringLiteral("TCP port; 0 picks a free one."),
                               QStringLiteral("port"), QStringLiteral("0"));
    QCommandLineOption tokenOpt(
        QStringLiteral("token-device"),
        QStringLiteral("Map a bearer token to a device ID for the signal poll (repeatable)."),
        QStringLiteral("token=deviceId"));
    parser.addOption(hostOpt);
    parser.addOption(portOpt);
    QCommandLineOption probeOpt(QStringLiteral("probe-ports"),
                                QStringLiteral("Open this many UDP probe ports (the first is the main one)."),
                                QStringLiteral("count"), QStringLiteral("0"));
    parser.addOption(tokenOpt);
    parser.addOption(probeOpt);
    QCommandLineOption demoOpt(
        QStringLiteral("demo"),
        QStringLiteral("Stateful mode with demo accounts (printed at start); opens two "
                       "probe ports unless --probe-ports says otherwise."));
    parser.addOption(demoOpt);
    // Ends the program by itself on --help or an unknown option, so the code below sees only known
    // options.
    parser.process(app);

    bool portOk = false;
    const uint port = parser.value(portOpt).toUInt(&portOk);
    // The upper limit protects the cast to quint16 below: 65536 would wrap to 0 and silently pick
    // a free port.
    if (!portOk || port > 65535) {
        std::fprintf(stderr, "kestrune-fakeserver: invalid port\n");
        return 2;
    }
    // Must come before the ports are opened, as ProbePort::bind() refuses an address that is
    // neither loopback nor on this list.
    for (const QString& a : parser.values(labOpt)) {
        if (!fake::allowLabAddress(QHostAddress(a))) {
            std::fprintf(stderr, "kestrune-fakeserver: --lab-allow-address takes 198.18.0.0/15 only\n");
            return 2;
        }
    }
    fake::FakeServer server;
    for (const QString& pair : parser.values(tokenOpt)) {
        const int eq = pair.indexOf(QLatin1Char('='));
        // The first equals sign splits the pair, so "abc=dev=1" maps "abc" to "dev=1". An empty
        // token, as in "=dev", is refused.
        if (eq <= 0) {
            std::fprintf(stderr, "kestrune-fakeserver: --token-device expects token=deviceId\n");
            return 2;
        }
        server.setTokenDevice(pair.left(eq), pair.mid(eq + 1));
    }
    if (!server.listen(QHostAddress(parser.value(hostOpt)), quint16(port))) {
        std::fprintf(stderr, "kestrune-fakeserver: %s\n", qPrintable(server.errorString()));
        return 1;
    }
    bool countOk = false;
    int probes = parser.value(probeOpt).toInt(&countOk);
    // An explicit --probe-ports wins, even 0. Without it the option's default "0" has parsed, so
    // countOk is already true here.
    if (parser.isSet(demoOpt) && !parser.isSet(probeOpt))
        probes = 2;
    if (!countOk || probes < 0 || probes > 16) {
        std::fprintf(stderr, "kestrune-fakeserver: --probe-ports expects 0 to 16\n");
        return 2;
    }
    for (int i = 0; i < probes; ++i) {
        if (!server.addProbePort(server.address())) {
            std::fprintf(stderr, "kestrune-fakeserver: cannot open a probe port\n");
            return 1;
        }
    }
    // Hole requests, the relay and device heartbeats (answered on the probe ports too).
    fake::HoleRelay holeRelay(&server);
    QTextStream out(stdout);
    // Qt::endl also flushes, so a program reading this through a pipe gets the URL while the
    // server keeps running.
    out << server.baseUrl() << Qt::endl;
    // Second line, with probe ports only: the probe keys to put into a login reply.
    if (probes > 0)
        out << QJsonDocument(server.probeTargets()).toJson(QJsonDocument::Compact) << Qt::endl;
    // Declared after the server, the relay and the stream, so it is destroyed before them; it is
    // given pointers to the first two, and its log callback holds the stream by reference.
    std::unique_ptr<fake::DemoState> demo;
    if (parser.isSet(demoOpt)) {
        demo = std::make_unique<fake::DemoState>(&server, &holeRelay);
        demo->setLog([&out](const QString& line) { out << "demo: " << line << Qt::endl; });
        for (const QString& line : demo->seedDemo())
            out << "demo: " << line << Qt::endl;
    }
    return app.exec();
}
