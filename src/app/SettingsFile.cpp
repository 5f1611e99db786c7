#include "app/SettingsFile.h"

#include "platform/RegularFile.h"

#include <QCoreApplication>
#include <QStandardPaths>

#include <algorithm>

namespace {

// QSettings escapes every control character it writes, so one in the file means the bytes
// were never settings. Latin-1 or broken UTF-8 text is still read by QSettings and kept.
bool looksLikeSettings(const QByteArray& bytes)
{
    return std::none_of(bytes.begin(), bytes.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c < 0x20 && c != '\t' && c != '\n' && c != '\r';
    });
}

} // namespace

namespace SettingsFile {

QString path()
{
    // QSettings' native format on Linux: <config>/<organization>/<application>.conf.
    QString org = QCoreApplication::organizationName();
    if (org.isEmpty())
        org = QStringLiteral("Unknown Organization");
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QLatin1Char('/') + org +
           QLatin1Char('/') + QCoreApplication::applicationName() + QStringLiteral(".conf");
}

QString setAsideIfUnreadable()
{
    const QString file = path();
    QByteArray bytes;
    const RegularFile::Status st = RegularFile::readAll(file, &bytes);
    const bool unreadable =
        st == RegularFile::Status::NotRegular || (st == RegularFile::Status::Ok && !looksLikeSettings(bytes));
    if (!unreadable)
        return {};
    const char* why = st == RegularFile::Status::NotRegular ? RegularFile::describe(st) : "binary content";
    const QString aside = RegularFile::moveAside(file);
    if (aside.isEmpty())
        qWarning("Settings: %s cannot be read as settings (%s) and cannot be moved aside", qPrintable(file),
                 why);
    else
        qWarning("Settings: %s cannot be read as settings (%s); kept as %s, starting from defaults",
                 qPrintable(file), why, qPrintable(aside));
    return aside;
}

} // namespace SettingsFile
