#pragma once

// Records an engine's signals on the test's own thread, in emission order, as short text
// lines: "status:<text>", "state:<0|1>:<device>", "presence:<0|1>", "online".
// The engine emits on its network thread; the context object below lives on the test
// thread, so every line arrives queued and the list is only touched here.

#include "p2p/P2pEngine.h"

#include <QObject>
#include <QStringList>

class EngineEventLog
{
public:
    explicit EngineEventLog(P2pEngine* engine)
    {
        QObject::connect(engine, &P2pEngine::status, &ctx,
                         [this](const QString& t) { lines << "status:" + t; });
        QObject::connect(engine, &P2pEngine::sessionStateChanged, &ctx,
                         [this](bool ready, const QString& dev) {
                             lines << QStringLiteral("state:%1:%2").arg(ready ? 1 : 0).arg(dev);
                         });
        QObject::connect(engine, &P2pEngine::localPresenceChanged, &ctx,
                         [this](bool on) { lines << QStringLiteral("presence:%1").arg(on ? 1 : 0); });
        QObject::connect(engine, &P2pEngine::onlineStarted, &ctx,
                         [this] { lines << QStringLiteral("online"); });
    }

    QStringList lines;

    QStringList matching(const QString& prefix) const
    {
        QStringList out;
        for (const QString& l : lines) {
            if (l.startsWith(prefix))
                out << l;
        }
        return out;
    }
    int count(const QString& line) const { return int(lines.count(line)); }
    bool has(const QString& line) const { return lines.contains(line); }
    int indexOf(const QString& line) const { return int(lines.indexOf(line)); }
    void clear() { lines.clear(); }

private:
    QObject ctx;
};
