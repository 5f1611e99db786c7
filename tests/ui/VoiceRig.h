#pragma once

// What the voice tests share: the private PulseAudio server scripts/test starts (a null
// sink and a sine source), reached only through PULSE_SERVER, and a look at what reaches
// the sink. Without that server the tests never touch the machine's own audio: PULSE_SERVER
// is pointed at nothing and the tests that need a device skip. Header-only.

#include <QByteArray>
#include <QCoreApplication>
#include <QProcess>
#include <QString>
#include <QtEndian>
#include <QtTest>

#include <cmath>

namespace VoiceRig {

// The sink and source of the private server, empty without one.
inline QString testSink()
{
    return qEnvironmentVariable("KESTRUNE_TEST_PULSE_SINK");
}

inline bool haveTestAudio()
{
    return !testSink().isEmpty() && qEnvironmentVariableIsSet("PULSE_SERVER");
}

// Call first thing in main(), before the application object: without the private server,
// PulseAudio is pointed at a socket that does not exist, so no device is found.
inline void isolateAudio()
{
    if (!haveTestAudio())
        qputenv("PULSE_SERVER", "unix:/nonexistent/kestrune-no-audio");
}

// The 16-bit RMS (0..1) of what the test sink played during the next `ms`, read from its
// monitor at 16 kHz mono.
inline double sinkRms(int ms)
{
    QProcess parec;
    parec.start(QStringLiteral("parec"),
                {QStringLiteral("--device=%1.monitor").arg(testSink()), QStringLiteral("--raw"),
                 QStringLiteral("--format=s16le"), QStringLiteral("--rate=16000"),
                 QStringLiteral("--channels=1"), QStringLiteral("--latency-msec=20")});
    if (!parec.waitForStarted(3000))
        return -1;
    QByteArray got;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QTest::qWait(20);
        got += parec.readAllStandardOutput();
    }
    parec.kill();
    parec.waitForFinished(2000);
    got += parec.readAllStandardOutput();
    const qint64 n = got.size() / 2;
    if (n == 0)
        return 0;
    double sum = 0;
    for (qint64 i = 0; i < n; ++i) {
        const double v = qFromLittleEndian<qint16>(got.constData() + 2 * i) / 32768.0;
        sum += v * v;
    }
    return std::sqrt(sum / double(n));
}

// Whether a playback stream of this process is connected to the test sink.
inline bool playingIntoSink(qint64 pid)
{
    QProcess pactl;
    pactl.start(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("sink-inputs")});
    if (!pactl.waitForFinished(5000))
        return false;
    const QString out = QString::fromUtf8(pactl.readAllStandardOutput());
    return out.contains(QStringLiteral("application.process.id = \"%1\"").arg(pid));
}

} // namespace VoiceRig
