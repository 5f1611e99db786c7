/*
 * Has Windows Firewall admit inbound UDP for this executable by passing netsh argument lists to a
 * FirewallCommandRunner. The outcome and the executable's path are kept in QSettings, so a start
 * from the same path after a success runs no command.
 */
#include "app/WinFirewall.h"

#include <QCoreApplication>
#include <QDir>
#include <QSettings>

namespace WinFirewall {

namespace {

const QString kOkKey = QStringLiteral("firewall/udpRuleOk");
const QString kExeKey = QStringLiteral("firewall/udpRuleExe");

// Deletes and re-adds the rule with one runner; the delete may fail (no rule yet), the add
// decides.
bool applyUdpRule(bool elevated, const QString& exe, FirewallCommandRunner& runner)
{
    auto run = [&](const QStringList& args) {
        return elevated ? runner.runElevated(args) : runner.run(args);
    };
    // Adding does not replace a rule of the same name, so without the delete repeated runs would
    // pile up duplicates.
    run(deleteRuleArguments());
    return run(addRuleArguments(exe));
}

} // namespace

QStringList deleteRuleArguments()
{
    return {QStringLiteral("advfirewall"), QStringLiteral("firewall"), QStringLiteral("delete"),
            QStringLiteral("rule"), QStringLiteral("name=") + QLatin1String(kRuleName)};
}

QStringList addRuleArguments(const QString& exe)
{
    return {QStringLiteral("advfirewall"),
            QStringLiteral("firewall"),
            QStringLiteral("add"),
            QStringLiteral("rule"),
            QStringLiteral("name=") + QLatin1String(kRuleName),
            QStringLiteral("dir=in"),
            QStringLiteral("action=allow"),
            QStringLiteral("program=") + exe,
            QStringLiteral("enable=yes"),
            QStringLiteral("protocol=UDP"),
            QStringLiteral("profile=any"),
            QStringLiteral("description=Velotrop P2P inbound UDP (ephemeral bind port)")};
}

QString elevatedParameters(const QStringList& arguments)
{
    QStringList parts;
    for (const QString& a : arguments) {
        if (a.contains(QLatin1Char(' ')) || a.contains(QLatin1Char('"'))) {
            // The whole argument is quoted, not just its value: program=C:\My App\a.exe becomes
            // "program=C:\My App\a.exe".
            QString escaped = a;
            escaped.replace(QLatin1Char('"'), QLatin1String("\\\""));
            parts << QLatin1Char('"') + escaped + QLatin1Char('"');
        } else {
            parts << a;
        }
    }
    return parts.join(QLatin1Char(' '));
}

void ensureUdpInboundForApp()
{
    const std::unique_ptr<FirewallCommandRunner> runner = platformRunner();
    ensureUdpInboundForApp(QDir::toNativeSeparators(QCoreApplication::applicationFilePath()), *runner);
}

void ensureUdpInboundForApp(const QString& exe, FirewallCommandRunner& runner)
{
    if (exe.isEmpty())
        return;
    {
        const QSettings s;
        // The rule is bound to the program's path, so a moved executable needs a new one even
        // after an earlier success.
        if (s.value(kOkKey).toBool() && s.value(kExeKey).toString() == exe)
            return;
    }
    // Elevation is tried only when the plain add fails, and then repeats both the delete and the
    // add.
    const bool ok = applyUdpRule(false, exe, runner) || applyUdpRule(true, exe, runner);
    QSettings s;
    s.setValue(kOkKey, ok);
    // A failure stores false and an empty path, so the next start tries again.
    s.setValue(kExeKey, ok ? exe : QString());
}

} // namespace WinFirewall
