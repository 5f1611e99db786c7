/*
 * Gives tests a fixed application identity, folders that are created when asked for, whole-file
 * reads and writes, and repeatable pseudo-random bytes.
 */
#include "support/TestEnv.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace TestEnv {

void setClientIdentity()
{
    QCoreApplication::setOrganizationName(QStringLiteral("Velotrop"));
    QCoreApplication::setApplicationName(QStringLiteral("VelotropDesktop"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.0.3"));
}

QString scratchDir()
{
    QString base = qEnvironmentVariable("KESTRUNE_TEST_TMP");
    if (base.isEmpty())
        base = QDir::temp().filePath(QStringLiteral("kestrune-test-scratch"));
    const QString dir = QDir(base).filePath(QStringLiteral("scratch"));
    QDir().mkpath(dir);
    return dir;
}

QString shotsDir()
{
    const QString env = qEnvironmentVariable("KESTRUNE_SHOTS");
    const QString dir = env.isEmpty() ? scratchDir() + QStringLiteral("/shots") : env;
    QDir().mkpath(dir);
    return dir;
}

QByteArray noise(qint64 size, int seed)
{
    QByteArray b;
    b.resize(size);
    // The offset keeps small seeds, 0 included, away from a state of zero, which xorshift would
    // never leave.
    quint32 x = 2463534242u + quint32(seed);
    for (qint64 i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b[i] = char(x & 0xff);
    }
    return b;
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // Flushing here turns a late write error, such as a full disk, into false; the destructor
    // could not report it.
    return f.write(bytes) == bytes.size() && f.flush();
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    // A file that cannot be opened reads the same as an empty one.
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

} // namespace TestEnv
