// Linux has no per-program inbound rule to create: the runner starts nothing and reports
// success, so the decision logic records the executable once and then stays quiet.

#include "app/WinFirewall.h"

namespace {

class NoFirewallRunner final : public FirewallCommandRunner
{
public:
    bool run(const QStringList&) override { return true; }
    bool runElevated(const QStringList&) override { return true; }
};

} // namespace

std::unique_ptr<FirewallCommandRunner> WinFirewall::platformRunner()
{
    return std::make_unique<NoFirewallRunner>();
}
