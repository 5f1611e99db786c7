/*
 * Checks when the app runs its firewall commands for inbound UDP, and what it remembers
 * afterwards. A fake runner stands in for the real command execution: it logs each command and
 * answers success or failure from flags a test sets beforehand. The tests then compare that log
 * and the two "firewall/" settings with the expected outcome. Those settings are the state shared
 * between calls, so they are cleared before every test function and data row. The remaining tests
 * pin the exact arguments, the quoting for the elevated call and the entry point without a runner.
 */
#include "app/WinFirewall.h"
#include "support/TestEnv.h"

#include <QCoreApplication>
#include <QDir>
#include <QSettings>
#include <QtTest>

namespace {

// Records each command as "plain delete", "elevated add", ... and answers from a table.
class FakeRunner : public FirewallCommandRunner
{
public:
    // Grows in step with arguments: entry i of both lists describes the same command.
    QStringList calls;
    QList<QStringList> arguments;
    // What each kind of command reports back. All succeed by default, so a test only switches off
    // the ones that should fail.
    bool plainDelete = true, plainAdd = true, elevatedDelete = true, elevatedAdd = true;

    bool run(const QStringList& a) override { return record(false, a); }
    bool runElevated(const QStringList& a) override { return record(true, a); }

private:
    // The verb is the third argument, as in "advfirewall firewall add rule". value() gives an
    // empty string for a shorter list, so anything that is not "add" counts as a delete.
    bool record(bool elevated, const QStringList& a)
    {
        const bool add = a.value(2) == "add";
        calls << QString("%1 %2").arg(elevated ? "elevated" : "plain", add ? "add" : "delete");
        arguments << a;
        if (elevated)
            return add ? elevatedAdd : elevatedDelete;
        return add ? plainAdd : plainDelete;
    }
};

// The space in the directory name matters: commands() relies on it to show that the program
// argument gets quoted.
const QString kExe = QStringLiteral("/opt/Velotrop Desktop/bin/kestrune");

} // namespace

class TestWinFirewall : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Runs once before the first init(), because a default-constructed QSettings picks its store
    // from the application's identity.
    void initTestCase() { TestEnv::setClientIdentity(); }
    void init() { QSettings().clear(); }

    void decisionTable_data()
    {
        QTest::addColumn<QVariant>("storedOk");  // invalid: not stored
        QTest::addColumn<QVariant>("storedExe"); // invalid: not stored
        QTest::addColumn<QString>("failing");    // commands of the fake that fail
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("exe");

        const QStringList plainOnly{"plain delete", "plain add"};
        // The elevated pair repeats the delete even where the plain delete succeeded, as in the
        // "prompt accepted" row, where only the plain add fails.
        const QStringList both{"plain delete", "plain add", "elevated delete", "elevated add"};
        QTest::newRow("recorded for this path: nothing runs")
            << QVariant(true) << QVariant(kExe) << "" << QStringList() << true << kExe;
        QTest::newRow("first start") << QVariant() << QVariant() << "" << plainOnly << true << kExe;
        QTest::newRow("executable moved")
            << QVariant(true) << QVariant("/old/place/kestrune") << "" << plainOnly << true << kExe;
        // The stored path is compared case-sensitively, so an upper-cased copy of kExe counts as
        // another executable and the rule is set up again.
        QTest::newRow("path differs in case only")
            << QVariant(true) << QVariant(kExe.toUpper()) << "" << plainOnly << true << kExe;
        QTest::newRow("last attempt failed: retried")
            << QVariant(false) << QVariant(kExe) << "" << plainOnly << true << kExe;
        QTest::newRow("ok without a path") << QVariant(true) << QVariant() << "" << plainOnly << true << kExe;
        // A failed delete alone neither triggers elevation nor spoils the result; the outcome of
        // the add decides.
        QTest::newRow("no rule to delete yet")
            << QVariant() << QVariant() << "plain delete" << plainOnly << true << kExe;
        QTest::newRow("no rights, prompt accepted")
            << QVariant() << QVariant() << "plain add" << both << true << kExe;
        QTest::newRow("prompt declined")
            << QVariant() << QVariant() << "plain add,elevated delete,elevated add" << both << false << "";
        // The old path must not survive a failed attempt: "/old" is stored beforehand and an empty
        // path is expected afterwards.
        QTest::newRow("elevated add fails")
            << QVariant(true) << QVariant("/old") << "plain add,elevated add" << both << false << "";
    }
    void decisionTable()
    {
        QFETCH(QVariant, storedOk);
        QFETCH(QVariant, storedExe);
        QFETCH(QString, failing);
        QFETCH(QStringList, calls);
        QFETCH(bool, ok);
        QFETCH(QString, exe);
        {
            QSettings s;
            // An invalid QVariant leaves the key absent, which is a different starting state from
            // a stored false.
            if (storedOk.isValid())
                s.setValue("firewall/udpRuleOk", storedOk);
            if (storedExe.isValid())
                s.setValue("firewall/udpRuleExe", storedExe);
        }
        FakeRunner runner;
        // Entries must match the fake's command names exactly, so no space may follow a comma.
        // "plain add,elevated add" yields two failures, and an empty string yields none.
        const QStringList fails = failing.split(',', Qt::SkipEmptyParts);
        runner.plainDelete = !fails.contains("plain delete");
        runner.plainAdd = !fails.contains("plain add");
        runner.elevatedDelete = !fails.contains("elevated delete");
        runner.elevatedAdd = !fails.contains("elevated add");

        WinFirewall::ensureUdpInboundForApp(kExe, runner);
        QCOMPARE(runner.calls, calls);
        const QSettings s;
        // A missing key also reads as false or an empty string, so the failure rows accept either
        // form.
        QCOMPARE(s.value("firewall/udpRuleOk").toBool(), ok);
        QCOMPARE(s.value("firewall/udpRuleExe").toString(), exe);
        if (calls.isEmpty())
            QCOMPARE(s.allKeys().size(), 2);
    }

    // Both calls share one test function, so the settings left by the first are what the second
    // starts from. The second runner succeeds at once and must not be asked to elevate.
    void declinedIsRetriedPlainFirstNextStart()
    {
        FakeRunner first;
        first.plainAdd = first.elevatedAdd = false;
        WinFirewall::ensureUdpInboundForApp(kExe, first);
        FakeRunner second;
        WinFirewall::ensureUdpInboundForApp(kExe, second);
        QCOMPARE(second.calls, (QStringList{"plain delete", "plain add"}));
        QCOMPARE(QSettings().value("firewall/udpRuleExe").toString(), kExe);
    }

    void emptyExecutablePathDoesNothing()
    {
        FakeRunner runner;
        WinFirewall::ensureUdpInboundForApp(QString(), runner);
        QVERIFY(runner.calls.isEmpty());
        QVERIFY(QSettings().allKeys().isEmpty());
    }

    void commands()
    {
        FakeRunner runner;
        WinFirewall::ensureUdpInboundForApp(kExe, runner);
        QCOMPARE(runner.arguments.value(0),
                 (QStringList{"advfirewall", "firewall", "delete", "rule", "name=VelotropDesktop-UDP-In"}));
        const QStringList add{"advfirewall",
                              "firewall",
                              "add",
                              "rule",
                              "name=VelotropDesktop-UDP-In",
                              "dir=in",
                              "action=allow",
                              "program=" + kExe,
                              "enable=yes",
                              "protocol=UDP",
                              "profile=any",
                              "description=Velotrop P2P inbound UDP (ephemeral bind port)"};
        QCOMPARE(runner.arguments.value(1), add);
        // The runner receives raw arguments; quotes appear only in this joined form, and they
        // enclose the whole "program=..." argument rather than just its value.
        QCOMPARE(WinFirewall::elevatedParameters(add),
                 QString("advfirewall firewall add rule name=VelotropDesktop-UDP-In dir=in action=allow "
                         "\"program=/opt/Velotrop Desktop/bin/kestrune\" enable=yes protocol=UDP profile=any "
                         "\"description=Velotrop P2P inbound UDP (ephemeral bind port)\""));
    }

    void elevatedQuoting_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain words") << QStringList{"a", "b=c"} << "a b=c";
        QTest::newRow("empty argument kept") << QStringList{"a", "", "b"} << "a  b";
        QTest::newRow("space") << QStringList{"x y"} << "\"x y\"";
        // A quote inside an argument forces outer quotes even without a space, and is itself
        // escaped with a backslash.
        QTest::newRow("quote") << QStringList{"say\"hi"} << "\"say\\\"hi\"";
    }
    void elevatedQuoting()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, expected);
        QCOMPARE(WinFirewall::elevatedParameters(args), expected);
    }

    // On Linux the real entry point starts nothing and records the running executable once.
    void platformEntryPoint()
    {
        WinFirewall::ensureUdpInboundForApp();
        const QSettings s;
        QCOMPARE(s.value("firewall/udpRuleOk").toBool(), true);
        QCOMPARE(s.value("firewall/udpRuleExe").toString(),
                 QDir::toNativeSeparators(QCoreApplication::applicationFilePath()));
    }
};

QTEST_GUILESS_MAIN(TestWinFirewall)
#include "tst_winfirewall.moc"
