#include "app/AppUpdate.h"
#include "fakeserver/FakeServer.h"
#include "platform/PrivateTemp.h"
#include "support/TestEnv.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QtTest>

#include <sys/stat.h>

namespace {

// Wraps data the way the server replies. Taking code as a QJsonValue lets a row pass a number or a
// text, and Undefined leaves the member out altogether.
QByteArray envelope(const QJsonObject& data, const QJsonValue& code = 0)
{
    QJsonObject o{{"data", data}};
    if (!code.isUndefined())
        o["code"] = code;
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

int modeOf(const QString& path)
{
    struct stat st;
    // lstat() reports on a symbolic link itself and does not follow it, so a link put in place of
    // the file would not pass as the file. A missing path gives -1, which equals no real mode.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return st.st_mode & 07777;
}

// A stand-in for the client binary: appends its name to the marker file when started.
QByteArray dummyBinary(const QString& name, const QString& marker)
{
    // The single quotes make the shell take the marker path literally, which holds as long as the
    // path has no single quote in it. Appending means that a second start would show as a second
    // line.
    return "#!/bin/sh\necho " + name.toUtf8() + " >> '" + QFile::encodeName(marker) + "'\n";
}

} // namespace

class TestAppUpdate : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { TestEnv::setClientIdentity(); }

    void versionCheckUrl_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("expected");
        QTest::newRow("host only") << "https://srv.example"
                                   << "https://srv.example/api/public/app-version?platform=linux";
        QTest::newRow("trailing slash") << "https://srv.example/"
                                        << "https://srv.example/api/public/app-version?platform=linux";
        QTest::newRow("path with trailing slash")
            << "https://srv.example/velo/"
            << "https://srv.example/velo/api/public/app-version?platform=linux";
        // One slash is removed and "/api/..." is added: "velo//" becomes "velo/" and then
        // "velo//api/...".
        QTest::newRow("only one slash dropped")
            << "https://srv.example/velo//"
            << "https://srv.example/velo//api/public/app-version?platform=linux";
        QTest::newRow("blanks trimmed, port kept")
            << "  http://127.0.0.1:8080/api-root \n"
            << "http://127.0.0.1:8080/api-root/api/public/app-version?platform=linux";
        // The base's own query is discarded, not merged with the platform parameter.
        QTest::newRow("query replaced") << "https://srv.example/?x=1"
                                        << "https://srv.example/api/public/app-version?platform=linux";
        // Without a base the result is an empty URL, not a relative path.
        QTest::newRow("empty") << ""
                               << "";
        QTest::newRow("blank") << "   "
                               << "";
    }
    void versionCheckUrl()
    {
        QFETCH(QString, base);
        QFETCH(QString, expected);
        QCOMPARE(AppUpdate::versionCheckUrl(base).toString(), expected);
    }

    void isNewer_data()
    {
        QTest::addColumn<QString>("latest");
        QTest::addColumn<QString>("current");
        QTest::addColumn<bool>("newer");
        // Parts compare as numbers: 10 is greater than 9, although "10" sorts before "9" as text.
        QTest::newRow("1.0.10 > 1.0.9") << "1.0.10"
                                        << "1.0.9" << true;
        QTest::newRow("1.1 > 1.0.3") << "1.1"
                                     << "1.0.3" << true;
        QTest::newRow("1.0.3.0 = 1.0.3") << "1.0.3.0"
                                         << "1.0.3" << false;
        QTest::newRow("1.0.3.1 > 1.0.3") << "1.0.3.1"
                                         << "1.0.3" << true;
        // "0-beta" is not a number and counts as 0, but 2 against 1 has already decided.
        QTest::newRow("2.0-beta > 1.9") << "2.0-beta"
                                        << "1.9" << true;
        QTest::newRow("1.0.x = 1.0.0") << "1.0.x"
                                       << "1.0.0" << false;
        QTest::newRow("equal") << "1.0.3"
                               << "1.0.3" << false;
        QTest::newRow("older") << "1.0.2"
                               << "1.0.3" << false;
        QTest::newRow("major older, minor larger") << "0.99"
                                                   << "1.0" << false;
        // The empty middle part makes this 1.0.4 against 1.0.3.
        QTest::newRow("empty parts count as 0") << "1..4"
                                                << "1.0.3" << true;
        QTest::newRow("not a number at all") << "abc"
                                             << "1.0.3" << false;
        // 99999999999 does not fit 32 bits, so the comparison is 0.0 against 1.0 and no update is
        // offered.
        QTest::newRow("beyond 32 bits counts as 0") << "99999999999.0"
                                                    << "1.0" << false;
        // "-1" parses as a signed number and is less than 0.
        QTest::newRow("negative numbers compare as numbers") << "1.-1"
                                                             << "1.0" << false;
    }
    void isNewer()
    {
        QFETCH(QString, latest);
        QFETCH(QString, current);
        QFETCH(bool, newer);
        QCOMPARE(AppUpdate::isNewer(latest, current), newer);
    }

    void parseVersionReply_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("url"); // empty: no release
        QTest::addColumn<QString>("version");
        const QString base = "https://srv.example/velo/";
        // Version and notes are padded with blanks, so every accepted row also checks that they
        // are trimmed.
        const QJsonObject good{
            {"version", " 1.0.4 "}, {"notes", " 修复若干问题 "}, {"url", "https://cdn.example/v.bin"}};
        // Copies the good reply and changes a single member, so a refused row can be refused only
        // because of that member. Undefined removes the member.
        auto with = [&](const char* key, const QJsonValue& v) {
            QJsonObject o = good;
            if (v.isUndefined())
                o.remove(key);
            else
                o[key] = v;
            return envelope(o);
        };
        QTest::newRow("absolute https") << envelope(good) << base << "https://cdn.example/v.bin"
                                        << "1.0.4";
        // A leading slash starts again at the host and drops /velo. Without it, as in the next
        // row, the path is added below /velo/.
        QTest::newRow("relative path onto the base host")
            << with("url", "/downloads/v.bin") << base << "https://srv.example/downloads/v.bin"
            << "1.0.4";
        QTest::newRow("relative to the base path")
            << with("url", "dl/v.bin") << base << "https://srv.example/velo/dl/v.bin"
            << "1.0.4";
        QTest::newRow("loopback http (tests)")
            << with("url", "http://127.0.0.1:9000/v.bin") << base << "http://127.0.0.1:9000/v.bin"
            << "1.0.4";
        QTest::newRow("plain http elsewhere") << with("url", "http://cdn.example/v.bin") << base << ""
                                              << "";
        // The rules apply to the resolved URL: the relative path takes http from the base, and
        // that host is not loopback.
        QTest::newRow("relative onto an http base") << with("url", "/v.bin") << "http://srv.example"
                                                    << ""
                                                    << "";
        QTest::newRow("ftp") << with("url", "ftp://cdn.example/v.bin") << base << ""
                             << "";
        QTest::newRow("file") << with("url", "file:///tmp/v.bin") << base << ""
                              << "";
        QTest::newRow("no url") << with("url", QJsonValue::Undefined) << base << ""
                                << "";
        QTest::newRow("blank url") << with("url", "   ") << base << ""
                                   << "";
        QTest::newRow("no version") << with("version", QJsonValue::Undefined) << base << ""
                                    << "";
        // A numeric version is refused, not converted to text.
        QTest::newRow("numeric version") << with("version", 104) << base << ""
                                         << "";
        QTest::newRow("code 1") << envelope(good, 1) << base << ""
                                << "";
        QTest::newRow("code missing") << envelope(good, QJsonValue::Undefined) << base << ""
                                      << "";
        // The code must be the number 0. The text "0" is refused here, although
        // JsonUtil::apiError() reads it as success.
        QTest::newRow("code as text") << envelope(good, "0") << base << ""
                                      << "";
        QTest::newRow("not json") << QByteArray("<html>") << base << ""
                                  << "";
        QTest::newRow("json array") << QByteArray("[]") << base << ""
                                    << "";
        // The digest is optional, as the rows above show, and capital hex digits are fine. One
        // that is present but malformed makes the whole release unusable and is not ignored.
        QTest::newRow("digest well formed")
            << with("sha256", QString(64, 'A')) << base << "https://cdn.example/v.bin"
            << "1.0.4";
        QTest::newRow("digest too short") << with("sha256", QString(63, 'a')) << base << ""
                                          << "";
        QTest::newRow("digest not hex") << with("sha256", QString(64, 'g')) << base << ""
                                        << "";
        QTest::newRow("digest not text") << with("sha256", 5) << base << ""
                                         << "";
    }
    void parseVersionReply()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, base);
        QFETCH(QString, url);
        QFETCH(QString, version);
        const auto r = AppUpdate::parseVersionReply(body, base);
        // An empty expected URL marks a row in which no release may come back.
        QCOMPARE(bool(r), !url.isEmpty());
        if (r) {
            QCOMPARE(r->url.toString(), url);
            QCOMPARE(r->version, version);
            QCOMPARE(r->notes, QString("修复若干问题"));
        }
    }

    void digest()
    {
        const QByteArray body("new binary");
        const QByteArray hex = QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex();
        // The digest is sent in capitals but compared as bytes: 64 hex digits are stored as 32
        // bytes, so letter case plays no part.
        const auto r =
            AppUpdate::parseVersionReply(envelope({{"version", "2"},
                                                   {"url", "https://x.example/b"},
                                                   {"sha256", QString::fromLatin1(hex.toUpper())}}),
                                         "https://x.example");
        QVERIFY(r);
        QCOMPARE(r->sha256.size(), 32);
        QVERIFY(AppUpdate::digestMatches(*r, body));
        QVERIFY(!AppUpdate::digestMatches(*r, body + "x"));
        QVERIFY(!AppUpdate::digestMatches(*r, QByteArray()));
        // A release without a digest matches any body, because the reply need not carry one.
        AppUpdate::Release none;
        QVERIFY(AppUpdate::digestMatches(none, body));
    }

    // Each row puts the same target to two rules. A download URL is judged on its own, while a
    // redirect also depends on where it comes from.
    void downloadUrlRules_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<bool>("downloadOk");
        QTest::addColumn<bool>("redirectOk");
        QTest::newRow("https to https") << "https://a.example/x"
                                        << "https://b.example/y" << true << true;
        QTest::newRow("https to http") << "https://a.example/x"
                                       << "http://b.example/y" << false << false;
        // This is the row where the rules differ: loopback http is fine as a starting point, but a
        // chain that began on https must not drop to http.
        QTest::newRow("https to loopback http") << "https://a.example/x"
                                                << "http://127.0.0.1/y" << true << false;
        QTest::newRow("loopback http to https") << "http://127.0.0.1/x"
                                                << "https://b.example/y" << true << true;
        QTest::newRow("loopback http to loopback http") << "http://127.0.0.1:1/x"
                                                        << "http://127.0.0.2:2/y" << true << true;
        QTest::newRow("loopback http to other http") << "http://127.0.0.1/x"
                                                     << "http://192.0.2.7/y" << false << false;
        QTest::newRow("localhost") << "http://localhost/x"
                                   << "http://LOCALHOST:81/y" << true << true;
        QTest::newRow("ipv6 loopback") << "http://[::1]/x"
                                       << "http://[::1]:81/y" << true << true;
        QTest::newRow("look-alike host") << "http://127.0.0.1/x"
                                         << "http://127.0.0.1.example/y" << false << false;
        // https alone is not enough; a URL without a host is refused.
        QTest::newRow("no host") << "https://a.example/x"
                                 << "https:///y" << false << false;
    }
    void downloadUrlRules()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(bool, downloadOk);
        QFETCH(bool, redirectOk);
        QCOMPARE(AppUpdate::isAllowedDownloadUrl(QUrl(to)), downloadOk);
        QCOMPARE(AppUpdate::isAllowedRedirect(QUrl(from), QUrl(to)), redirectOk);
    }

    void fetchRelease()
    {
        fake::FakeServer server;
        QVERIFY(server.listen());
        server.script("GET", "/velo/api/public/app-version",
                      fake::HttpResponse::ok(QJsonObject{{"version", "1.0.4"}, {"url", "/dl/new"}}));
        const auto r = AppUpdate::fetchRelease(server.baseUrl() + "/velo/");
        QVERIFY(r);
        QCOMPARE(r->version, QString("1.0.4"));
        // "/dl/new" resolves against the host, so the /velo part of the base is gone.
        QCOMPARE(r->url, QUrl(server.baseUrl() + "/dl/new"));
        const fake::HttpRequest req = server.lastRequest();
        QCOMPARE(req.method, QByteArray("GET"));
        QCOMPARE(req.target, QByteArray("/velo/api/public/app-version?platform=linux"));
        // The version query goes out without credentials.
        QVERIFY(!req.hasHeader("Authorization"));
    }

    void fetchReleaseGivesNothing_data()
    {
        QTest::addColumn<QString>("how");
        // The body alone would pass as a good release, so this row shows that the HTTP status is
        // checked as well.
        QTest::newRow("HTTP error with an ok envelope") << "500";
        QTest::newRow("code not 0") << "code";
        QTest::newRow("no answer in time") << "silent";
        QTest::newRow("connection dropped") << "drop";
        QTest::newRow("no such endpoint") << "404";
        QTest::newRow("nobody listening") << "closed";
    }
    void fetchReleaseGivesNothing()
    {
        QFETCH(QString, how);
        fake::FakeServer server;
        QVERIFY(server.listen());
        const QString path = "/api/public/app-version";
        const QJsonObject data{{"version", "9.9"}, {"url", "/dl/new"}};
        // The "404" case has no branch: nothing is scripted for the path, so the server has no
        // answer prepared. "closed" is handled further down.
        if (how == "500")
            server.script("GET", path,
                          fake::HttpResponse::json(fake::HttpResponse::envelope(0, "ok", data), 500));
        else if (how == "code")
            server.script("GET", path, fake::HttpResponse::json(fake::HttpResponse::envelope(3, "no", data)));
        else if (how == "silent")
            server.scriptNeverAnswer("GET", path);
        else if (how == "drop")
            server.scriptDrop("GET", path);
        // The address is read while the server still listens, because it contains the port that
        // must refuse the connection afterwards.
        const QString base = server.baseUrl();
        if (how == "closed")
            server.close();
        // The short limit is what ends the silent case; the others fail without it.
        QVERIFY(!AppUpdate::fetchRelease(base, 300));
    }

    void download()
    {
        fake::FakeServer server;
        QVERIFY(server.listen());
        const QByteArray body(200000, 'b');
        server.script("GET", "/dl/new", fake::HttpResponse::raw(200, body, "application/octet-stream"));
        AppUpdate::Download d(QUrl(server.baseUrl() + "/dl/new"));
        // Connected before start() so that no progress report is missed.
        QSignalSpy progress(&d, &AppUpdate::Download::progress);
        d.start();
        QVERIFY(d.wait(10000));
        QVERIFY(d.succeeded());
        QCOMPARE(d.body(), body);
        QVERIFY(!progress.isEmpty());
        // The last report gives bytes received and total, and both must be the full 200000.
        QCOMPARE(progress.last().at(0).toLongLong(), qint64(body.size()));
        QCOMPARE(progress.last().at(1).toLongLong(), qint64(body.size()));
    }

    void downloadRedirects_data()
    {
        QTest::addColumn<QString>("location"); // "%1" stands for the server's base URL
        QTest::addColumn<bool>("followed");
        QTest::addColumn<bool>("refusedByUs"); // else Qt itself does not follow it
        QTest::newRow("relative") << "/dl/new" << true << false;
        QTest::newRow("absolute loopback") << "%1/dl/new" << true << false;
        // 0.0.0.0 is not a loopback name, yet a connection to it would still land here, so a
        // redirect we failed to refuse shows up as a request without leaving the machine.
        QTest::newRow("plain http to a non-loopback name") << "http://0.0.0.0:%2/dl/new" << false << true;
        QTest::newRow("ftp") << "ftp://127.0.0.1/dl/new" << false << false;
    }
    void downloadRedirects()
    {
        QFETCH(QString, location);
        QFETCH(bool, followed);
        QFETCH(bool, refusedByUs);
        fake::FakeServer server;
        QVERIFY(server.listen());
        server.script("GET", "/dl/new", fake::HttpResponse::raw(200, "binary"));
        // The placeholders are filled in here because the port is not known when the rows are
        // built. Rows without a placeholder pass through unchanged.
        server.script("GET", "/dl/moved",
                      fake::HttpResponse::redirect(302, QString(location)
                                                            .replace("%1", server.baseUrl())
                                                            .replace("%2", QString::number(server.port()))
                                                            .toUtf8()));
        AppUpdate::Download d(QUrl(server.baseUrl() + "/dl/moved"));
        // Has to be registered before the download starts. Qt Test fails the case if the warning
        // never appears, so this proves the refusal came from AppUpdate's own check and not from
        // Qt.
        if (refusedByUs)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("refusing a redirect"));
        d.start();
        QVERIFY(d.wait(10000));
        QCOMPARE(d.succeeded(), followed);
        QCOMPARE(d.body(), followed ? QByteArray("binary") : QByteArray());
        // A refused redirect must stop before the second request is sent, not merely discard its
        // body.
        QCOMPARE(server.requestsTo("/dl/new").size(), followed ? 1 : 0);
    }

    void downloadFailures_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("not found") << "404";
        QTest::newRow("time-out") << "silent";
        QTest::newRow("aborted") << "abort";
        QTest::newRow("refused url") << "refused";
    }
    void downloadFailures()
    {
        QFETCH(QString, how);
        fake::FakeServer server;
        QVERIFY(server.listen());
        if (how == "silent" || how == "abort")
            server.scriptNeverAnswer("GET", "/dl/new");
        // Not a loopback name, though a connection would land here: a refusal we failed to
        // make shows up as a request without leaving the machine.
        const QUrl url = how == "refused" ? QUrl(QString("http://0.0.0.0:%1/dl/new").arg(server.port()))
                                          : QUrl(server.baseUrl() + "/dl/new");
        AppUpdate::Download d(url);
        QSignalSpy finished(&d, &AppUpdate::Download::finished);
        d.start();
        if (how == "abort") {
            // Waiting until the request has arrived makes abort() interrupt a reply in progress,
            // not a request that was never sent.
            QVERIFY(server.waitForRequests("/dl/new"));
            d.abort();
        }
        // wait() returns true when the download ended by itself, even in failure, and false when
        // the time ran out.
        QCOMPARE(d.wait(how == "silent" ? 300 : 10000), how != "silent");
        QVERIFY(!d.succeeded());
        QVERIFY(d.body().isEmpty());
        // However it ends, including by time-out or by a refusal before anything is sent, finished
        // is emitted exactly once, so a receiver may clean up there.
        QCOMPARE(finished.size(), 1);
        if (how == "refused")
            QCOMPARE(server.requestCount(), 0);
    }

    void saveDownload()
    {
        const QString path = TestEnv::scratchDir() + "/save/sub/VelotropDesktop.new";
        // An empty body is refused before anything reaches the disk, so it cannot pass for a
        // finished download.
        QVERIFY(!AppUpdate::saveDownload(QByteArray(), path));
        QVERIFY(!QFile::exists(path));
        // The folders save/sub do not exist yet; saving creates them.
        QVERIFY(AppUpdate::saveDownload("bytes", path));
        QCOMPARE(TestEnv::readFile(path), QByteArray("bytes"));
        QVERIFY(TestEnv::writeFile(TestEnv::scratchDir() + "/save/file", "x"));
        // A plain file stands where a folder is needed, which fails for any user, unlike a test
        // based on permissions.
        QVERIFY(!AppUpdate::saveDownload("bytes", TestEnv::scratchDir() + "/save/file/under-a-file"));
    }

    void scriptIsValidShell()
    {
        const QString script = AppUpdate::replacementScript();
        QVERIFY(script.startsWith("#!/bin/sh\n"));
        QVERIFY(script.endsWith('\n'));
        // With Windows line ends the shell would take the carriage return as part of each command.
        QVERIFY(!script.contains('\r'));
        QProcess sh;
        // With -n the shell parses the script without running it, so this finds syntax errors
        // only; realReplacement covers behaviour.
        sh.start("/bin/sh", {"-n", "-c", script});
        QVERIFY(sh.waitForFinished(10000));
        QCOMPARE(sh.exitCode(), 0);
    }

    void startReplacementRefuses()
    {
        const QString dir = TestEnv::scratchDir();
        AppUpdate::Replacement r{1, dir + "/a", dir + "/b", dir + "/s.sh"};
        // From here one field at a time is spoiled and then restored, so each refusal has a single
        // cause: no process id, no installed path, and a script that cannot be written.
        r.pid = 0;
        QVERIFY(!AppUpdate::startReplacement(r));
        r.pid = 1;
        r.installed.clear();
        QVERIFY(!AppUpdate::startReplacement(r));
        r.installed = dir + "/b";
        QVERIFY(TestEnv::writeFile(dir + "/blocker", "x"));
        r.script = dir + "/blocker/s.sh";
        QVERIFY(!AppUpdate::startReplacement(r));
    }

    // A real run: a sh stand-in for the installed client in a folder whose name a shell
    // would misread if it were pasted into script text, a process to wait for, and the
    // script started as the client starts it.
    void realReplacement_data()
    {
        QTest::addColumn<bool>("downloadPresent");
        QTest::newRow("replaced and started") << true;
        QTest::newRow("copy fails, old one started again") << false;
    }
    void realReplacement()
    {
        QFETCH(bool, downloadPresent);
        // Each row has its own folder, so the marker left by the first cannot satisfy the second.
        const QString scratch = TestEnv::scratchDir() + (downloadPresent ? "/ok" : "/fail");
        // Quotes, command substitutions, percent signs and a semicolon. If the path were ever
        // evaluated as script text, one of the touch commands would create a pwned file, which the
        // last check looks for.
        const QString dir = scratch + "/inst dir 'q' \"dq\" $(touch pwned) `touch pwned2` %1 %PATH% ;x";
        QVERIFY(QDir().mkpath(dir));
        const QString marker = scratch + "/marker.txt";
        const QString installed = dir + "/kestrune";
        QVERIFY(TestEnv::writeFile(installed, dummyBinary("old", marker)));
        // The installed file starts as 0700, so the 0755 checked at the end must have been set
        // during the replacement.
        QVERIFY(QFile::setPermissions(installed, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        const QString update = PrivateTemp::folder(AppUpdate::kTempFolderName);
        QVERIFY(!update.isEmpty());
        const QString downloaded = update + "/" + AppUpdate::kDownloadFileName;
        // The temporary folder is the same for both rows, so a leftover download would turn the
        // failing row into a successful one.
        QFile::remove(downloaded);
        if (downloadPresent)
            QVERIFY(AppUpdate::saveDownload(dummyBinary("new", marker), downloaded));
        const QString script = update + "/" + AppUpdate::kScriptFileName;

        QProcess waiter; // stands for the running client until its stdin closes
        // "read line" blocks until its input ends, which gives the test control over when this
        // process exits.
        waiter.start("/bin/sh", {"-c", "read line"});
        QVERIFY(waiter.waitForStarted());

        QVERIFY(AppUpdate::startReplacement({waiter.processId(), downloaded, installed, script}));
        QCOMPARE(TestEnv::readFile(script), AppUpdate::replacementScript().toUtf8());
        // There is no execute bit, so the script has to be handed to a shell and cannot be started
        // directly.
        QCOMPARE(modeOf(script), 0600);
        QTest::qWait(300); // the script must keep waiting while the client runs
        QCOMPARE(TestEnv::readFile(installed), dummyBinary("old", marker));
        QVERIFY(!QFile::exists(marker));

        // Ends the input, so "read" returns and the shell exits.
        waiter.closeWriteChannel();
        // This also collects the finished child. Until then it stays behind as a zombie whose
        // process id still exists, and a script watching that id could go on waiting.
        QVERIFY(waiter.waitForFinished(10000));
        // The marker appears once a binary has been started, which happens in both rows.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(marker), 15000);
        // The script deletes itself. It runs independently of the binary it started, so this gets
        // a wait of its own.
        QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(script), 5000);

        const QByteArray started = TestEnv::readFile(marker);
        if (downloadPresent) {
            // Exactly one line: the new binary was started once, and the old one not at all.
            QCOMPARE(started, QByteArray("new\n"));
            QCOMPARE(TestEnv::readFile(installed), dummyBinary("new", marker));
            QCOMPARE(modeOf(installed), 0755);
            QVERIFY(!QFile::exists(downloaded));
        } else {
            // With nothing to copy, the old binary must be left unchanged and started again, so
            // the user still has a running client.
            QCOMPARE(started, QByteArray("old\n"));
            QCOMPARE(TestEnv::readFile(installed), dummyBinary("old", marker));
        }
        // Hidden files are listed as well, so a backup or half-written copy left beside the binary
        // would be found.
        QCOMPARE(QDir(dir).entryList(QDir::Files | QDir::Hidden), QStringList{"kestrune"});
        // The touch commands use relative names, so the check covers the folders a shell might
        // have been working in.
        for (const QString& d : {scratch, dir, QDir::currentPath(), update})
            QVERIFY(!QFile::exists(d + "/pwned") && !QFile::exists(d + "/pwned2"));
    }
};

QTEST_GUILESS_MAIN(TestAppUpdate)
#include "tst_appupdate.moc"
