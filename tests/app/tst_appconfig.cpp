// config.json: where it is looked for, which one wins, and how leniently it is read.
#include "app/AppConfig.h"
#include "support/FilePermissionsBind.h"
#include "support/FifoGuard.h"
#include "support/TestEnv.h"
#include <memory>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QtTest>

class TestAppConfig : public QObject
{
    Q_OBJECT

    // <root>/a/b/app is the application folder, <root>/work the working folder, so the four
    // candidates are app/, b/, work/ and a/.
    QString root;
    QString appDir() const { return root + "/a/b/app"; }
    QString workDir() const { return root + "/work"; }
    // Turns a label from the data rows into a path. A label that matches none of the three tests
    // falls through to the grandparent file, so a misspelt one would not be noticed here.
    QString place(const QString& where) const
    {
        if (where == "app")
            return appDir() + "/config.json";
        if (where == "parent")
            return root + "/a/b/config.json";
        if (where == "work")
            return workDir() + "/config.json";
        return root + "/a/config.json"; // "grandparent"
    }

private Q_SLOTS:
    void initTestCase() { TestEnv::setClientIdentity(); }

    void init()
    {
        // Qt Test calls init() before every data row as well as every plain test, so the counter
        // gives each of them its own tree and files of an earlier row cannot win.
        static int n = 0;
        root = TestEnv::scratchDir() + QStringLiteral("/cfg%1").arg(++n);
        // The candidate paths keep their ".." parts, and the file system resolves
        // app/../config.json only if app/ exists. The folder is therefore made even for tests that
        // put nothing in it.
        QVERIFY(QDir().mkpath(appDir()));
        QVERIFY(QDir().mkpath(workDir()));
    }

    void candidatesArePlainJoinsInOrder()
    {
        // The paths are joined without being cleaned. The working folder comes between the parent
        // and the grandparent of the application folder.
        QCOMPARE(AppConfig::candidatePaths("/opt/k/bin", "/home/u"),
                 QStringList({"/opt/k/bin/config.json", "/opt/k/bin/../config.json", "/home/u/config.json",
                              "/opt/k/bin/../../config.json"}));
    }

    void defaultsWithoutAnyFile()
    {
        const AppConfig c = AppConfig::loadFrom(appDir(), workDir());
        QCOMPARE(c.serverBaseUrl, AppConfig::defaultServerBaseUrl());
        QCOMPARE(c.wsUrl, AppConfig::defaultWsUrl());
        QCOMPARE(c.deviceName, QString("desktop"));
        // Only the shape of the defaults is checked, so the host can change without touching this
        // test. The "ws" prefix admits both ws and wss.
        QVERIFY(c.serverBaseUrl.startsWith("https://"));
        QVERIFY(c.wsUrl.startsWith("ws"));
        QVERIFY(c.wsUrl.endsWith("/ws/signaling"));
    }

    // Each candidate is found on its own, and an earlier one always wins.
    void firstCandidateThatOpensWins_data()
    {
        QTest::addColumn<QStringList>("present");
        QTest::addColumn<QString>("winner");
        QTest::newRow("app only") << QStringList{"app"} << "app";
        QTest::newRow("parent only") << QStringList{"parent"} << "parent";
        QTest::newRow("work only") << QStringList{"work"} << "work";
        QTest::newRow("grandparent only") << QStringList{"grandparent"} << "grandparent";
        // The files are written in the order listed, so app is created last here and still wins:
        // precedence comes from the folder, not from which file is older.
        QTest::newRow("app beats work") << QStringList{"work", "app"} << "app";
        QTest::newRow("parent beats work") << QStringList{"parent", "work"} << "parent";
        QTest::newRow("work beats grandparent") << QStringList{"grandparent", "work"} << "work";
        QTest::newRow("all four") << QStringList{"grandparent", "work", "parent", "app"} << "app";
    }
    void firstCandidateThatOpensWins()
    {
        QFETCH(QStringList, present);
        QFETCH(QString, winner);
        // Each file carries its own label as the device name, so the loaded name tells which file
        // was read.
        for (const QString& where : present)
            QVERIFY(TestEnv::writeFile(place(where),
                                       QStringLiteral(R"({"deviceName":"%1"})").arg(where).toUtf8()));
        QCOMPARE(AppConfig::loadFrom(appDir(), workDir()).deviceName, winner);
    }

    // The search stops at the first file that opens, whatever it holds.
    void badFirstFileHidesLaterOnes_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("not json") << QByteArray("serverBaseUrl = x");
        // The object inside the array is not unwrapped, and in the next row the half-read name is
        // not salvaged.
        QTest::newRow("array") << QByteArray("[{\"deviceName\":\"arr\"}]");
        QTest::newRow("truncated") << QByteArray("{\"deviceName\":\"half");
        QTest::newRow("empty file") << QByteArray();
    }
    void badFirstFileHidesLaterOnes()
    {
        QFETCH(QByteArray, content);
        QVERIFY(TestEnv::writeFile(place("app"), content));
        // The later file sets two members, so falling through to it or merging it in would show in
        // either of them.
        QVERIFY(TestEnv::writeFile(place("work"), "{\"deviceName\":\"later\",\"wsUrl\":\"ws://later\"}"));
        const AppConfig c = AppConfig::loadFrom(appDir(), workDir());
        QCOMPARE(c.deviceName, QString("desktop"));
        QCOMPARE(c.wsUrl, AppConfig::defaultWsUrl());
        QCOMPARE(c.serverBaseUrl, AppConfig::defaultServerBaseUrl());
    }

    void unreadableFirstFileIsSkipped()
    {
        QVERIFY(TestEnv::writeFile(place("app"), R"({"deviceName":"hidden"})"));
        // The file exists but cannot be opened for reading. Being able to open it is what counts,
        // not its existence.
        QVERIFY(QFile::setPermissions(place("app"), QFileDevice::WriteOwner));
        QVERIFY(TestEnv::writeFile(place("work"), R"({"deviceName":"work"})"));
        const FilePermissionsBind asOwner; // root too is held to the file's bits
        QFile probe(place("app"));
        // If the file can be read in spite of its mode, the first candidate would rightly win and
        // the test could prove nothing, so it is skipped.
        if (probe.open(QIODevice::ReadOnly))
            QSKIP("file permissions do not stop reading here");
        QCOMPARE(AppConfig::loadFrom(appDir(), workDir()).deviceName, QString("work"));
    }

    void membersAreReadLeniently_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("serverBaseUrl");
        QTest::addColumn<QString>("wsUrl");
        QTest::addColumn<QString>("deviceName");
        const QString dBase = AppConfig::defaultServerBaseUrl();
        const QString dWs = AppConfig::defaultWsUrl();
        QTest::newRow("all three") << QByteArray("{\"serverBaseUrl\":\"https://s.example\",\"wsUrl\":\"ws://"
                                                 "s.example/ws/signaling\",\"deviceName\":\"pc\"}")
                                   << "https://s.example"
                                   << "ws://s.example/ws/signaling"
                                   << "pc";
        // The doubled backslash leaves the JSON escape \t in the file, which becomes a real tab
        // once parsed. Trimming removes it along with the spaces but leaves the slash.
        QTest::newRow("blanks trimmed, trailing slash kept")
            << QByteArray("{\"serverBaseUrl\":\"  https://s.example/ \\t\"}") << "https://s.example/" << dWs
            << "desktop";
        // A value that is not a string leaves the default in place: 5 is not turned into "5", and
        // null does not clear the name.
        QTest::newRow("device name a number")
            << QByteArray(R"({"deviceName":5})") << dBase << dWs << "desktop";
        QTest::newRow("device name null")
            << QByteArray(R"({"deviceName":null})") << dBase << dWs << "desktop";
        QTest::newRow("object and bool ignored")
            << QByteArray(R"({"serverBaseUrl":{"x":1},"wsUrl":true})") << dBase << dWs << "desktop";
        // An empty string is still a string, so it replaces the default. This is how it differs
        // from null or a missing member.
        QTest::newRow("empty wsUrl empties it") << QByteArray(R"({"wsUrl":""})") << dBase << ""
                                                << "desktop";
        // Trimming comes before storing, so three blanks end up as an empty name and not as the
        // default.
        QTest::newRow("blank device name empties it")
            << QByteArray(R"({"deviceName":"   "})") << dBase << dWs << "";
        // Member names are case-sensitive, so ServerBaseUrl is just another unknown member.
        QTest::newRow("other members ignored")
            << QByteArray("{\"extra\":1,\"ServerBaseUrl\":\"https://wrong.case\",\"deviceName\":\"ok\"}")
            << dBase << dWs << "ok";
        QTest::newRow("utf-8 name") << QByteArray(R"({"deviceName":" 书房电脑 "})") << dBase << dWs
                                    << "书房电脑";
    }
    void membersAreReadLeniently()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, serverBaseUrl);
        QFETCH(QString, wsUrl);
        QFETCH(QString, deviceName);
        QVERIFY(TestEnv::writeFile(place("app"), content));
        const AppConfig c = AppConfig::loadFrom(appDir(), workDir());
        QCOMPARE(c.serverBaseUrl, serverBaseUrl);
        QCOMPARE(c.wsUrl, wsUrl);
        QCOMPARE(c.deviceName, deviceName);
    }

    void readsTheDiskEveryTime()
    {
        QVERIFY(TestEnv::writeFile(place("app"), R"({"deviceName":"one"})"));
        QCOMPARE(AppConfig::loadFrom(appDir(), workDir()).deviceName, QString("one"));
        QVERIFY(TestEnv::writeFile(place("app"), R"({"deviceName":"two"})"));
        QCOMPARE(AppConfig::loadFrom(appDir(), workDir()).deviceName, QString("two"));
        // With the file gone the default returns, so nothing from the earlier loads is kept.
        QVERIFY(QFile::remove(place("app")));
        QCOMPARE(AppConfig::loadFrom(appDir(), workDir()).deviceName, QString("desktop"));
    }

    // load() searches beside this executable and in the working folder (isolate.sh gives
    // every test a private one).
    void loadUsesExecutableAndWorkingFolders()
    {
        const QStringList c =
            AppConfig::candidatePaths(QCoreApplication::applicationDirPath(), QDir::currentPath());
        // Indexes 0 and 1 are the executable's folder and its parent, which are searched before
        // the working folder at index 2. A file in either would win and make the result
        // meaningless.
        for (int i = 0; i < 2; ++i) {
            if (QFile::exists(c.at(i)))
                QSKIP("a config.json lies beside the test binary");
        }
        const QString mine = QDir::current().filePath("config.json");
        QVERIFY(TestEnv::writeFile(mine, R"({"deviceName":"from-cwd"})"));
        const AppConfig cfg = AppConfig::load();
        // Removed before the comparison, because a failing QCOMPARE returns at once and would
        // leave the file for whatever loads from the working folder next.
        QFile::remove(mine);
        QCOMPARE(cfg.deviceName, QString("from-cwd"));
    }

    // A FIFO or folder named config.json is passed over, never waited on: the next
    // candidate that is a file decides.
    void notARegularFileIsPassedOver_data()
    {
        QTest::addColumn<bool>("fifo");
        QTest::newRow("fifo") << true;
        QTest::newRow("folder") << false;
    }
    void notARegularFileIsPassedOver()
    {
        QFETCH(bool, fifo);
        // Opening a FIFO for reading normally blocks until a writer appears, so this case could
        // hang where the folder row would merely fail. The pointer stays empty in the folder row.
        std::unique_ptr<FifoGuard> guard;
        if (fifo) {
            guard = std::make_unique<FifoGuard>(place("app"));
            QVERIFY(guard->made());
        } else {
            // Creates a folder that is itself named config.json.
            QVERIFY(QDir().mkpath(place("app")));
        }
        QVERIFY(TestEnv::writeFile(place("parent"), "{\"serverBaseUrl\": \"https://next.example\"}"));
        QCOMPARE(AppConfig::loadFrom(appDir(), workDir()).serverBaseUrl, QString("https://next.example"));
        if (guard)
            QVERIFY(!guard->rescued());
    }
};

QTEST_GUILESS_MAIN(TestAppConfig)
#include "tst_appconfig.moc"
