#pragma once

#include <QString>
#include <QStringList>

#include <memory>

// Runs the firewall tool (netsh on Windows) for WinFirewall; replaceable so the decision
// logic can be exercised without a firewall.
class FirewallCommandRunner
{
public:
    virtual ~FirewallCommandRunner() = default;
    // True when the tool ran and ended with exit code 0.
    virtual bool run(const QStringList& arguments) = 0;
    // The same through the system's administrator prompt; false when the user declines.
    virtual bool runElevated(const QStringList& arguments) = 0;
};

// Makes sure an inbound UDP rule admits the running executable, whatever port the engine
// binds. The outcome is recorded in the settings ("firewall/udpRuleOk",
// "firewall/udpRuleExe"), so later starts of the same executable skip the work and a failure
// is retried at the next start. Nothing is ever shown or reported.
namespace WinFirewall {

inline constexpr const char* kRuleName = "VelotropDesktop-UDP-In";

// With the running executable and this platform's runner. On Linux the runner does nothing
// and succeeds: there is no per-program rule to create.
void ensureUdpInboundForApp();
void ensureUdpInboundForApp(const QString& exe, FirewallCommandRunner& runner);

QStringList deleteRuleArguments();
QStringList addRuleArguments(const QString& exe);
// One parameter string for the elevated start: arguments joined by spaces, an argument with
// a space or a double quote quoted, its quotes escaped with a backslash.
QString elevatedParameters(const QStringList& arguments);

std::unique_ptr<FirewallCommandRunner> platformRunner();

} // namespace WinFirewall
