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

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return f.write(bytes) == bytes.size() && f.flush();
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

} // namespace TestEnv
