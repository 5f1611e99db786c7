#pragma once

// What the voice tests share: the private PulseAudio server scripts/test starts (a null
// sink and a sine source), reached only through PULSE_SERVER, and a look at what reaches
// the sink. Without that server the tests never touch the machine's own audio: PULSE_SERVER
// is pointed at nothing and the tests that need a device skip. Header-only.

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QString>
#include <QVector>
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

// What the test sink plays from now on, read from its monitor at 16 kHz mono, 16-bit.
class SinkListener
{
public:
    SinkListener()
    {
        parec.start(QStringLiteral("parec"),
                    {QStringLiteral("--device=%1.monitor").arg(testSink()), QStringLiteral("--raw"),
                     QStringLiteral("--format=s16le"), QStringLiteral("--rate=16000"),
                     QStringLiteral("--channels=1"), QStringLiteral("--latency-msec=20")});
        started = parec.waitForStarted(3000);
    }
    ~SinkListener()
    {
        parec.kill();
        parec.waitForFinished(2000);
    }
    bool ok() const { return started; }
    // Samples heard so far, as -1..1.
    const QVector<double>& take()
    {
        const QByteArray got = leftover + parec.readAllStandardOutput();
        const qint64 n = got.size() / 2;
        for (qint64 i = 0; i < n; ++i)
            samples.append(qFromLittleEndian<qint16>(got.constData() + 2 * i) / 32768.0);
        leftover = got.mid(n * 2);
        return samples;
    }

private:
    QProcess parec;
    bool started = false;
    QByteArray leftover;
    QVector<double> samples;
};

inline double rmsOf(const QVector<double>& s, qint64 from, qint64 n)
{
    if (n <= 0)
        return 0;
    double sum = 0;
    for (qint64 i = from; i < from + n; ++i)
        sum += s.at(i) * s.at(i);
    return std::sqrt(sum / double(n));
}

// What a stretch of the sink's monitor (16 kHz) held: how long it was loud, in 10 ms
// windows above `threshold`, and the pitch over those windows from the rising zero
// crossings. A source played without the conversion it needs comes out shorter and higher.
struct Heard
{
    double loudMs = 0;
    double hz = 0;
};

inline Heard hear(const QVector<double>& s, double threshold = 0.1)
{
    const qint64 window = 160;
    qint64 loud = 0;
    qint64 crossings = 0;
    for (qint64 at = 0; at + window <= s.size(); at += window) {
        if (rmsOf(s, at, window) < threshold)
            continue;
        loud += window;
        for (qint64 i = qMax<qint64>(1, at); i < at + window; ++i)
            if (s.at(i - 1) < 0 && s.at(i) >= 0)
                ++crossings;
    }
    Heard h;
    h.loudMs = double(loud) / 16.0;
    h.hz = loud > 0 ? double(crossings) * 16000.0 / double(loud) : 0;
    return h;
}

// The 16-bit RMS (0..1) of what the test sink played during the next `ms`.
inline double sinkRms(int ms)
{
    SinkListener l;
    if (!l.ok())
        return -1;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QTest::qWait(20);
    const QVector<double>& s = l.take();
    return rmsOf(s, 0, s.size());
}

// The loudest RMS of any `windowMs` stretch the test sink plays within the next `ms`;
// returns as soon as a stretch reaches `enough`. For a recorded message whose start or end
// may be silent (the capture and the playback begin when the machine lets them), where an
// average over a fixed span measures the machine's load rather than what was played.
inline double sinkPeakRms(int ms, int windowMs, double enough)
{
    SinkListener l;
    if (!l.ok())
        return -1;
    const qint64 window = 16 * windowMs;
    double best = 0;
    qint64 next = 0;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QTest::qWait(20);
        const QVector<double>& s = l.take();
        for (; next + window <= s.size(); next += window / 4)
            best = std::max(best, rmsOf(s, next, window));
        if (best >= enough)
            break;
    }
    return best;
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
