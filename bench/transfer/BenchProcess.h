#pragma once

// What the transfer benchmarks read about the two host processes (CPU time, resident
// memory and its peak, thread placement) and the files they move.

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QList>
#include <QPair>
#include <QRandomGenerator>
#include <QStringList>
#include <QThread>

#include <algorithm>

#include <sched.h>
#include <unistd.h>

namespace BenchProcess {

inline int argValue(const QStringList& args, const QString& name, int fallback)
{
    const int i = int(args.indexOf(name));
    return (i >= 0 && i + 1 < args.size()) ? args.at(i + 1).toInt() : fallback;
}

// Random bytes written in 1 MiB blocks; the SHA-256 of what was written.
inline QByteArray writeRandomFile(const QString& path, qint64 bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return {};
    QCryptographicHash h(QCryptographicHash::Sha256);
    QRandomGenerator g(0x5eed);
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (qint64 left = bytes; left > 0;) {
        g.fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
        const qint64 n = std::min<qint64>(left, block.size());
        f.write(block.constData(), n);
        h.addData(QByteArrayView(block.constData(), n));
        left -= n;
    }
    return h.result().toHex();
}

inline QByteArray fileSha(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash h(QCryptographicHash::Sha256);
    h.addData(&f);
    return h.result().toHex();
}

inline double cpuSeconds(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = f.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    // Fields after the command: state is index 0, utime index 11, stime index 12.
    if (fields.size() < 13)
        return -1;
    return double(fields.at(11).toLongLong() + fields.at(12).toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

inline qint64 statusKiB(qint64 pid, const char* key)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(int(qstrlen(key))).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

// Resets the kernel's record of the process's peak resident size to its current size.
// Returns an empty text when that took effect, else why not: a peak growth measured
// without it would be the growth since the process started, printed as if it were the
// transfer's.
inline QString resetPeakRss(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/clear_refs").arg(pid));
    if (!f.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return QStringLiteral("cannot open %1: %2").arg(f.fileName(), f.errorString());
    if (f.write("5", 1) != 1)
        return QStringLiteral("writing %1 failed: %2").arg(f.fileName(), f.errorString());
    f.close();
    // The kernel takes the write without effect on some systems; the peak must now be no
    // more than the current size (give or take what the process touched meanwhile).
    const qint64 rss = statusKiB(pid, "VmRSS:");
    const qint64 hwm = statusKiB(pid, "VmHWM:");
    if (rss < 0 || hwm < 0)
        return QStringLiteral("cannot read the resident size of process %1").arg(pid);
    if (hwm > rss + 1024)
        return QStringLiteral("the peak stayed at %1 KiB above a resident size of %2 KiB").arg(hwm).arg(rss);
    return QString();
}

// The n CPUs that were least busy over a short sample.
inline QList<int> quietCpus(int n)
{
    const auto sample = [] {
        QHash<int, QPair<qint64, qint64>> busyTotal;
        QFile f(QStringLiteral("/proc/stat"));
        if (!f.open(QIODevice::ReadOnly))
            return busyTotal;
        for (const QByteArray& line : f.readAll().split('\n')) {
            if (!line.startsWith("cpu") || line.startsWith("cpu "))
                continue;
            const QList<QByteArray> v = line.simplified().split(' ');
            qint64 total = 0;
            for (int i = 1; i < v.size(); ++i)
                total += v.at(i).toLongLong();
            const qint64 idle = v.size() > 5 ? v.at(4).toLongLong() + v.at(5).toLongLong() : 0;
            busyTotal.insert(v.at(0).mid(3).toInt(), {total - idle, total});
        }
        return busyTotal;
    };
    const auto a = sample();
    QThread::msleep(300);
    const auto b = sample();
    QList<QPair<double, int>> load;
    for (auto it = b.cbegin(); it != b.cend(); ++it) {
        const auto before = a.value(it.key());
        const qint64 total = it.value().second - before.second;
        load.append({total > 0 ? double(it.value().first - before.first) / double(total) : 1.0, it.key()});
    }
    std::sort(load.begin(), load.end());
    QList<int> out;
    for (int i = 0; i < n && i < load.size(); ++i)
        out << load.at(i).second;
    return out;
}

// Pins every thread of the process with the given name prefix to one CPU; "" pins all.
inline void pinThreads(qint64 pid, const QString& name, int cpu)
{
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(tid + QStringLiteral("/comm")));
        if (!comm.open(QIODevice::ReadOnly))
            continue;
        if (!name.isEmpty() && !QString::fromUtf8(comm.readAll()).trimmed().startsWith(name))
            continue;
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        sched_setaffinity(pid_t(tid.toInt()), sizeof set, &set);
    }
}

inline double median(QList<double> v)
{
    std::sort(v.begin(), v.end());
    return v.isEmpty() ? 0.0 : v.at(v.size() / 2);
}

inline QString list(const QList<double>& v, int digits)
{
    QStringList out;
    for (double d : v)
        out << QString::number(d, 'f', digits);
    return out.join(QLatin1Char(' '));
}

} // namespace BenchProcess
