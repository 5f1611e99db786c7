/*
 * Checks how SessionStore keeps a login between runs: the token and login reply sealed, the other
 * values plain, all in the application's QSettings. Most tests save a session, alter the stored
 * values or the key folder, and load again. Two kinds of damage are kept apart: a secret that is
 * unsealed or does not unseal voids the session, while sealed login data that is not a JSON object
 * costs only that data. Settings, key folder and captured log lines are shared state, which init()
 * resets before each test.
 */
#include "app/SessionStore.h"
#include "app/SettingsFile.h"
#include "platform/DataProtection.h"
#include "support/FifoGuard.h"
#include "support/TestEnv.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QSettings>
#include <QtTest>

namespace {

// Collects every log line while alive, so a test can check what was reported and that no
// secret reached the log.
class LogCapture
{
public:
    // The message handler is global to the process, so the old one is kept and put back by the
    // destructor. Captures must therefore end in the reverse order of their creation.
    LogCapture() { previous_ = qInstallMessageHandler(&LogCapture::handler); }
    ~LogCapture() { qInstallMessageHandler(previous_); }
    static QStringList& lines()
    {
        // Static because the handler is a plain function without an object. The lines outlive the
        // capture that took them, and init() clears them between tests.
        static QStringList l;
        return l;
    }
    bool any(const QString& part) const
    {
        for (const QString& l : lines())
            if (l.contains(part))
                return true;
        return false;
    }

private:
    // Lines are not passed on to the previous handler, so they do not show in the test output
    // while a capture is alive.
    static void handler(QtMsgType, const QMessageLogContext&, const QString& msg) { lines() << msg; }
    QtMessageHandler previous_;
};

const QString kToken = QStringLiteral("tok-3f9a1c7e5b2d4f60");

// The userId is 2^53 + 1, which a double would round to 9007199254740992. It is stored as a qint64
// so that the round trip shows whether the exact id survives.
QJsonObject loginReply()
{
    return QJsonObject{{"token", kToken},
                       {"deviceId", "d-1"},
                       {"userId", QJsonValue(qint64(9007199254740993LL))},
                       {"mainUdp", QJsonObject{{"host", "127.0.0.1"}, {"port", 40001}}}};
}

// Reads the bytes on disk, not the values QSettings hands out. Without sync() a recent change
// could still be in memory and the search would look at an older file.
QByteArray rawSettingsFile()
{
    QSettings s;
    s.sync();
    return TestEnv::readFile(s.fileName());
}

} // namespace

class TestSessionStore : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { TestEnv::setClientIdentity(); }
    void init()
    {
        QSettings().clear();
        // Drops the key folder too, so that no test depends on a key made by an earlier one.
        QDir(DataProtection::keyDirPath()).removeRecursively();
        LogCapture::lines().clear();
    }

    void roundTrip()
    {
        // The clock is read on both sides of the save, so the stamp can be checked as a range even
        // if the second changes in between.
        const qint64 before = SessionStore::currentSecs();
        SessionStore::saveAfterLogin(kToken, "d-1", "alice", "我的电脑", loginReply());
        const qint64 after = SessionStore::currentSecs();
        const SessionStore s = SessionStore::load();
        QCOMPARE(s.token, kToken);
        QCOMPARE(s.deviceId, QString("d-1"));
        QCOMPARE(s.user, QString("alice"));
        QCOMPARE(s.deviceName, QString("我的电脑"));
        QCOMPARE(s.loginData, loginReply());
        QCOMPARE(s.loginData["userId"].toInteger(), 9007199254740993LL);
        QVERIFY(s.lastActiveAt >= before && s.lastActiveAt <= after);
        QVERIFY(!s.isIdleExpired(0));
    }

    void secretsNeverInClearInTheSettingsFile()
    {
        SessionStore::saveAfterLogin(kToken, "d-1", "alice", "pc", loginReply());
        const QByteArray raw = rawSettingsFile();
        QVERIFY(!raw.isEmpty());
        QVERIFY(!raw.contains(kToken.toUtf8()));
        // The token in plain base64 would be just as readable, so encoding without sealing must
        // fail here. The next two checks look for pieces of the login reply.
        QVERIFY(!raw.contains(kToken.toUtf8().toBase64()));
        QVERIFY(!raw.contains("mainUdp"));
        QVERIFY(!raw.contains("9007199254740993"));
        // The other keys are plain.
        QVERIFY(raw.contains("deviceId=d-1"));
        QVERIFY(raw.contains("user=alice"));
        // The stored text is base64 around the sealed bytes; decoding it must give something
        // DataProtection recognises as its own form.
        const QString stored = QSettings().value("session/token").toString();
        const auto decoded = QByteArray::fromBase64(stored.toLatin1());
        QVERIFY(DataProtection::isProtectedForm(decoded));
    }

    void clearKeepsAccountAndDeviceName_data()
    {
        QTest::addColumn<bool>("withDeviceId");
        QTest::newRow("logout") << false;
        QTest::newRow("switch account") << true;
    }
    // Clearing removes both secrets and the activity stamp in either case. The device id goes only
    // when the argument is true; account name and device name stay for the next login. A load
    // afterwards gives an empty token, empty login data and a stamp of 0.
    void clearKeepsAccountAndDeviceName()
    {
        QFETCH(bool, withDeviceId);
        SessionStore::saveAfterLogin(kToken, "d-1", "alice", "pc", loginReply());
        SessionStore::clear(withDeviceId);
        QSettings s;
        QVERIFY(!s.contains("session/token"));
        QVERIFY(!s.contains("session/loginData"));
        QVERIFY(!s.contains("session/lastActiveAt"));
        QCOMPARE(s.contains("deviceId"), !withDeviceId);
        QCOMPARE(s.value("user").toString(), QString("alice"));
        QCOMPARE(s.value("deviceName").toString(), QString("pc"));
        const SessionStore loaded = SessionStore::load();
        QVERIFY(loaded.token.isEmpty());
        QVERIFY(loaded.loginData.isEmpty());
        QCOMPARE(loaded.lastActiveAt, 0);
    }

    void loginDataThatIsNotAnObject_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("not json") << QByteArray("{not json");
        QTest::newRow("array") << QByteArray("[1,2]");
        QTest::newRow("string") << QByteArray("\"x\"");
    }
    void loginDataThatIsNotAnObject()
    {
        QFETCH(QByteArray, bytes);
        SessionStore::saveAfterLogin(kToken, "d-1", "alice", "pc", loginReply());
        // The bad bytes are sealed properly before they are stored, so unsealing succeeds and the
        // JSON step is what rejects them. The token and device id must still load.
        QSettings().setValue("session/loginData",
                             QString::fromLatin1(DataProtection::protect(bytes)->toBase64()));
        const SessionStore s = SessionStore::load();
        QVERIFY(s.loginData.isEmpty());
        QCOMPARE(s.token, kToken);
        QCOMPARE(s.deviceId, QString("d-1"));
    }

    // A clear value from an earlier installation, or one that does not unseal, is reported
    // without the secret and the whole stored session counts as absent.
    void untrustedValuesMeanNoSession_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("report");
        QTest::newRow("clear token") << "session/token"
                                     << "clear"
                                     << "was not sealed by this client";
        QTest::newRow("clear login data") << "session/loginData"
                                          << "clear"
                                          << "was not sealed by this client";
        QTest::newRow("tampered token") << "session/token"
                                        << "tamper"
                                        << "does not unseal";
        QTest::newRow("key file lost") << "session/token"
                                       << "lose key"
                                       << "does not unseal";
    }
    void untrustedValuesMeanNoSession()
    {
        QFETCH(QString, key);
        QFETCH(QString, how);
        QFETCH(QString, report);
        SessionStore::saveAfterLogin(kToken, "d-1", "alice", "pc", loginReply());
        QSettings settings;
        if (how == "clear") {
            settings.setValue(key, key == "session/token"
                                       ? kToken
                                       : QString::fromUtf8(QJsonDocument(loginReply()).toJson()));
        } else if (how == "tamper") {
            QByteArray b = QByteArray::fromBase64(settings.value(key).toString().toLatin1());
            // Flips the lowest bit of the last byte. The value is still recognised as sealed,
            // which is why the expected report is "does not unseal" and not "was not sealed by
            // this client".
            b[b.size() - 1] = char(b[b.size() - 1] ^ 1);
            settings.setValue(key, QString::fromLatin1(b.toBase64()));
        } else {
            // The stored token is untouched here; what is missing is the key to open it.
            QDir(DataProtection::keyDirPath()).removeRecursively();
        }
        settings.sync();
        SessionStore s;
        {
            // Capturing starts after the save, so the lines checked come from load() alone. The
            // report must name the settings key but must not contain the token.
            LogCapture log;
            s = SessionStore::load();
            QVERIFY2(log.any(report), qPrintable(LogCapture::lines().join('\n')));
            QVERIFY(log.any(key));
            QVERIFY(!log.any(kToken));
        }
        // Both secrets come back empty even though only one was damaged, while the device id and
        // user name still load.
        QVERIFY(s.token.isEmpty());
        QVERIFY(s.loginData.isEmpty());
        QCOMPARE(s.deviceId, QString("d-1"));
        QCOMPARE(s.user, QString("alice"));
        // Loading leaves the stored values for the next login to overwrite.
        QVERIFY(settings.contains(key));
    }

    // When nothing can be sealed (here the key folder's name is taken by a file), the secrets
    // are not written at all, and an older sealed token does not stay behind.
    void unsealableSecretsAreNotStored()
    {
        // Saved while sealing still works, so that there is an older token for the failing save
        // below to remove.
        SessionStore::saveAfterLogin("old-token", "d-0", "bob", "pc", {});
        QDir(DataProtection::keyDirPath()).removeRecursively();
        QVERIFY(TestEnv::writeFile(DataProtection::keyDirPath(), "not a folder"));
        {
            LogCapture log;
            SessionStore::saveAfterLogin(kToken, "d-1", "alice", "pc", loginReply());
            QVERIFY(log.any("session/token could not be sealed"));
            QVERIFY(log.any("session/loginData could not be sealed"));
        }
        QSettings s;
        QVERIFY(!s.contains("session/token"));
        QVERIFY(!s.contains("session/loginData"));
        QCOMPARE(s.value("deviceId").toString(), QString("d-1"));
        QVERIFY(!rawSettingsFile().contains(kToken.toUtf8()));
        QVERIFY(SessionStore::load().token.isEmpty());
        // init() clears the key path as a folder and would leave this file alone, so later tests
        // could not seal anything.
        QFile::remove(DataProtection::keyDirPath());
    }

    void lastActiveAtParsing_data()
    {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<qint64>("expected");
        QTest::newRow("missing") << QVariant() << qint64(0);
        QTest::newRow("number") << QVariant(qint64(1700000000)) << qint64(1700000000);
        QTest::newRow("text number") << QVariant("1700000001") << qint64(1700000001);
        QTest::newRow("negative") << QVariant(qint64(-5)) << qint64(-5);
        QTest::newRow("not a number") << QVariant("soon") << qint64(0);
        QTest::newRow("fraction") << QVariant("12.5") << qint64(0);
    }
    // An invalid QVariant means the key is not written at all. Text counts only if it is a whole
    // number: "1700000001" is read, while "soon" and "12.5" give 0. A negative number is returned
    // as stored and left to the idle rule, which treats it as expired.
    void lastActiveAtParsing()
    {
        QFETCH(QVariant, stored);
        QFETCH(qint64, expected);
        if (stored.isValid())
            QSettings().setValue("session/lastActiveAt", stored);
        QCOMPARE(SessionStore::lastActiveAtStored(), expected);
        QCOMPARE(SessionStore::load().lastActiveAt, expected);
    }

    void idleRule_data()
    {
        QTest::addColumn<qint64>("lastActiveAt");
        QTest::addColumn<qint64>("now");
        QTest::addColumn<bool>("expired");
        // The limit is 604800 seconds, seven days, and it belongs to the expired side: one second
        // less is still valid. A stamp in the future counts as recent, while 0 or a negative stamp
        // is expired.
        const qint64 now = 1750000000;
        QTest::newRow("604799 s ago") << now - 604799 << now << false;
        QTest::newRow("604800 s ago") << now - 604800 << now << true;
        QTest::newRow("a month ago") << now - 2592000 << now << true;
        QTest::newRow("just now") << now << now << false;
        QTest::newRow("in the future") << now + 3600 << now << false;
        QTest::newRow("no activity recorded") << qint64(0) << now << true;
        QTest::newRow("negative stamp") << qint64(-1) << now << true;
        // Passing 0 as the time makes the rule read the clock itself. The stamps lie 3600 and
        // 700000 seconds back, far enough from the limit of 604800 that the running time of the
        // test cannot change the result.
        const qint64 real = SessionStore::currentSecs();
        QTest::newRow("now 0 means the current time, recent") << real - 3600 << qint64(0) << false;
        QTest::newRow("now 0 means the current time, old") << real - 700000 << qint64(0) << true;
    }
    void idleRule()
    {
        QFETCH(qint64, lastActiveAt);
        QFETCH(qint64, now);
        QFETCH(bool, expired);
        SessionStore s;
        s.lastActiveAt = lastActiveAt;
        QCOMPARE(s.isIdleExpired(now), expired);
    }

    // A FIFO in place of the settings file is set aside at start; the session then reads
    // as absent instead of the start waiting in open() for ever.
    void settingsFifoIsSetAsideBeforeTheSessionIsRead()
    {
        // Flushes pending settings before the file is swapped for the FIFO.
        QSettings().sync();
        QFile::remove(SettingsFile::path());
        FifoGuard fifo(SettingsFile::path());
        QVERIFY(fifo.made());
        // A non-empty result is the new name of what was moved. This has to happen before load(),
        // which opens the same path.
        QVERIFY(!SettingsFile::setAsideIfUnreadable().isEmpty());
        const SessionStore s = SessionStore::load();
        QVERIFY(s.token.isEmpty());
        QVERIFY(s.deviceId.isEmpty());
        QVERIFY(!fifo.rescued());
        // With the FIFO out of the way, a login must be able to create a fresh settings file and
        // be read back.
        SessionStore::saveAfterLogin("tok", "dev-1", "alice", "pc", QJsonObject{{"token", "tok"}});
        QCOMPARE(SessionStore::load().deviceId, QString("dev-1"));
    }
};

QTEST_GUILESS_MAIN(TestSessionStore)
#include "tst_sessionstore.moc"
