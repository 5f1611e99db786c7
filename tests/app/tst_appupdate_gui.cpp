/*
 * Exercises AppUpdate::offerIfNewer from the version check to the hand-over of the downloaded
 * file, with real dialogs and local HTTP servers. The call under test opens modal windows and
 * returns when they are done, so each test scripts the server, queues its clicks in a ModalDriver
 * and only then makes the call. The driver's timer keeps firing inside the modal event loops,
 * works through the queued steps and records what each window showed. Afterwards the test compares
 * that record, the requests the server received, the launch calls and the file on disk. The launch
 * callback is a stub that stores its argument, so no program is replaced.
 */
#include "app/AppUpdateGui.h"
#include "fakeserver/FakeServer.h"
#include "platform/PrivateTemp.h"
#include "support/TestEnv.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QMessageBox>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QtTest>

#include <functional>

namespace {

// What one modal window showed.
struct Seen
{
    QString kind; // "box" or "progress"
    QString title;
    QString text;
    QStringList buttons;
    QString defaultButton;
    int icon = 0;
    Qt::TextFormat format = Qt::AutoText;
};

// Drives the modal windows the update opens: polls QApplication::activeModalWidget(),
// records each window once and runs the next scripted step on it. A step returns true when
// it is done with the window.
class ModalDriver : public QObject
{
public:
    using Step = std::function<bool(QWidget*)>;
    // Run front to back, one attempt per poll. A step that returns false stays at the front and is
    // tried again on the next tick, which is how a step waits for a later window.
    QList<Step> steps;
    QList<Seen> seen;
    // Filled together with seen, so shots[i] is the picture of the window described by seen[i].
    QList<QImage> shots;

    ModalDriver()
    {
        // A filter on the application object sees the events of its widgets, so the driver needs
        // no pointer to the dialogs beforehand. It also means a QApplication must exist before a
        // driver is built.
        qApp->installEventFilter(this);
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] { poll(); });
        timer_.start();
    }
    ~ModalDriver() override { qApp->removeEventFilter(this); }

    static Step click(const QString& text)
    {
        return [text](QWidget* w) {
            for (QAbstractButton* b : w->findChildren<QAbstractButton*>()) {
                // The text must match exactly and the button must be visible. Otherwise the step
                // reports false and the driver tries again 10 ms later, so a click may be queued
                // before its button is on screen.
                if (b->text() == text && b->isVisible()) {
                    b->click();
                    return true;
                }
            }
            return false;
        };
    }
    static Step escape()
    {
        return [](QWidget* w) {
            QTest::keyClick(w, Qt::Key_Escape);
            return true;
        };
    }
    static Step closeWindow()
    {
        return [](QWidget* w) {
            w->close();
            return true;
        };
    }
    // Waits for the progress dialog and lets check decide when it is done with it; check may
    // be called many times.
    static Step onProgress(std::function<bool(QProgressDialog*)> check)
    {
        return [check](QWidget* w) {
            // Without this a failed download would leave the step waiting for a progress dialog
            // that is gone, and the message box would stay open with nobody to close it.
            if (qobject_cast<QMessageBox*>(w))
                return true; // the download ended before the check was done; the test's checks tell
            auto* p = qobject_cast<QProgressDialog*>(w);
            return p && check(p);
        };
    }

protected:
    // A window that opens and closes between two polls is still recorded.
    bool eventFilter(QObject* o, QEvent* e) override
    {
        if (e->type() == QEvent::Show && (qobject_cast<QMessageBox*>(o) || qobject_cast<QProgressDialog*>(o)))
            record(static_cast<QWidget*>(o));
        return QObject::eventFilter(o, e);
    }

private:
    // Reached from both the Show event and the poll, whichever comes first for a window; the
    // lookup in known_ keeps the second call from adding a duplicate entry.
    void record(QWidget* w)
    {
        if (known_.contains(w))
            return;
        known_.append(w);
        seen.append(describe(w));
        shots.append(w->grab().toImage());
    }
    void poll()
    {
        QWidget* w = QApplication::activeModalWidget();
        if (!w || !w->isVisible())
            return;
        // Comes before the step so that the window is described as the user would find it, not
        // after a click has changed or closed it.
        record(w);
        // With steps left, a window the front step does not want is left open. With none left, a
        // message box is rejected but a progress dialog is not touched, so a download can run to
        // its end after the last scripted click.
        if (!steps.isEmpty()) {
            if (steps.first()(w))
                steps.removeFirst();
        } else if (auto* box = qobject_cast<QMessageBox*>(w)) {
            box->reject(); // unexpected: close it rather than hang; the test's checks fail
        }
    }
    // Copies everything into plain values because the windows are gone by the time the test reads
    // the record. A window of another type gets a title but an empty kind.
    static Seen describe(QWidget* w)
    {
        Seen s;
        s.title = w->windowTitle();
        if (auto* box = qobject_cast<QMessageBox*>(w)) {
            s.kind = "box";
            s.text = box->text();
            s.icon = box->icon();
            s.format = box->textFormat();
            for (QAbstractButton* b : box->buttons())
                s.buttons << b->text();
            if (box->defaultButton())
                s.defaultButton = box->defaultButton()->text();
        } else if (auto* p = qobject_cast<QProgressDialog*>(w)) {
            s.kind = "progress";
            s.text = p->labelText();
            // QProgressDialog has no accessor for its cancel button, so the button is found as a
            // child widget.
            for (QPushButton* b : p->findChildren<QPushButton*>())
                s.buttons << b->text();
        }
        return s;
    }

    QTimer timer_;
    // QPointer turns null when its window is deleted. A later window that happens to get the same
    // address is therefore still taken as new, which a raw pointer would not allow.
    QList<QPointer<QWidget>> known_;
};

// Serves one download piece by piece on the test's command, with or without a
// Content-Length, so a test can look at the progress dialog while the download runs. The
// network layer reports progress at most every 100 ms and only when data arrives, hence the
// small pieces.
class SplitServer : public QObject
{
public:
    QByteArray body;
    bool withLength = true;
    // Set once the response head has been written. Callers wait for it before sendPiece, since
    // body bytes written earlier would go out ahead of the status line.
    bool requestSeen = false;
    // Count of body bytes already written, and so the offset of the next piece.
    qsizetype sent = 0;

    bool listen()
    {
        QObject::connect(&server_, &QTcpServer::newConnection, this, [this] {
            socket_ = server_.nextPendingConnection();
            QObject::connect(socket_, &QTcpSocket::readyRead, this, [this] { onRead(); });
        });
        // No port is given, so the system picks a free one; url() is meaningful only after this
        // has succeeded.
        return server_.listen(QHostAddress(QStringLiteral("127.0.0.1")));
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/dl/new").arg(server_.serverPort()); }
    // Sends the next piece, always keeping the last byte back; false once only it is left.
    bool sendPiece(qsizetype n)
    {
        if (!socket_ || sent >= body.size() - 1)
            return false;
        // The cap leaves one byte for finish(). With the 50026-byte kBinary and pieces of 1000,
        // fifty calls send 50000 bytes, the next sends 25, and the one after returns false.
        n = std::min(n, body.size() - 1 - sent);
        socket_->write(body.mid(sent, n));
        sent += n;
        return true;
    }
    void finish()
    {
        if (!socket_)
            return;
        socket_->write(body.mid(sent));
        sent = body.size();
        // disconnectFromHost() first lets the pending bytes go out, then closes. Without a
        // Content-Length this close is what tells the client that the body is complete.
        socket_->disconnectFromHost();
    }

private:
    void onRead()
    {
        request_ += socket_->readAll();
        // The request may arrive in several reads, so it is collected until the blank line that
        // ends the headers. The requestSeen test keeps the head from being sent twice.
        if (requestSeen || !request_.contains("\r\n\r\n"))
            return;
        QByteArray head =
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n";
        if (withLength)
            head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
        socket_->write(head + "\r\n");
        requestSeen = true;
    }

    QTcpServer server_;
    QPointer<QTcpSocket> socket_;
    QByteArray request_;
};

const QString kVersionPath = QStringLiteral("/api/public/app-version");
// 26 bytes of script plus 50000 of filler, 50026 in all: long enough to be sent in many pieces by
// the progress test.
const QByteArray kBinary = QByteArray("#!/bin/sh\necho new client\n") + QByteArray(50000, '#');

QString hexDigest(const QByteArray& b)
{
    return QString::fromLatin1(QCryptographicHash::hash(b, QCryptographicHash::Sha256).toHex());
}

} // namespace

// Qt Test runs a slot once for each row its _data partner adds, with init() before each run. All
// runs share this one object, so the two fields carry over unless init() resets them.
class TestAppUpdateGui : public QObject
{
    Q_OBJECT

    QList<AppUpdate::Replacement> launched;
    // Read when the stub is called, not when options() builds it, so a test may change it at any
    // point before the update reaches the launch.
    bool launchResult = true;

    AppUpdate::OfferOptions options()
    {
        AppUpdate::OfferOptions o;
        o.currentVersion = QStringLiteral("1.0.3");
        o.installedPath = TestEnv::scratchDir() + "/installed/kestrune";
        o.pid = 4242;
        o.launch = [this](const AppUpdate::Replacement& r) {
            launched << r;
            return launchResult;
        };
        o.checkTimeoutMs = 5000;
        o.downloadTimeoutMs = 10000;
        return o;
    }
    static void announce(fake::FakeServer& server, const QJsonObject& data)
    {
        server.script("GET", kVersionPath, fake::HttpResponse::ok(data));
    }
    static QJsonObject release(const QString& url, const QString& sha256 = {})
    {
        QJsonObject o{{"version", "1.0.4"}, {"notes", "修复若干问题"}, {"url", url}};
        // The key is left out altogether when there is no digest, so those rows cover an
        // announcement without the field rather than one with an empty value.
        if (!sha256.isEmpty())
            o["sha256"] = sha256;
        return o;
    }
    static QString downloadedPath()
    {
        return PrivateTemp::folder(AppUpdate::kTempFolderName) + "/" + AppUpdate::kDownloadFileName;
    }
    static void saveShots(const ModalDriver& driver, const QString& name)
    {
        // KESTRUNE_SHOTS names a folder to keep the pictures in; unset or empty, they go to the
        // scratch folder. The index follows the order of the windows, so the offer box of a failed
        // update is update-failed-0.png.
        QString dir = qEnvironmentVariable("KESTRUNE_SHOTS");
        if (dir.isEmpty())
            dir = TestEnv::scratchDir();
        QDir().mkpath(dir);
        for (int i = 0; i < driver.shots.size(); ++i)
            driver.shots[i].save(QDir(dir).filePath(QString("update-%1-%2.png").arg(name).arg(i)));
    }

private Q_SLOTS:
    void initTestCase() { TestEnv::setClientIdentity(); }
    void init()
    {
        launched.clear();
        launchResult = true;
        // replacementCannotStart and the successful installs leave the file behind. A leftover
        // would break the check that a failed download leaves nothing, and could pass for a fresh
        // download elsewhere.
        QFile::remove(downloadedPath());
    }

    void nothingToOffer_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("same version") << "same";
        QTest::newRow("older version") << "older";
        QTest::newRow("error envelope") << "code";
        QTest::newRow("no download url") << "nourl";
        QTest::newRow("server silent") << "silent";
        QTest::newRow("empty base url") << "nobase";
    }
    void nothingToOffer()
    {
        QFETCH(QString, how);
        fake::FakeServer server;
        QVERIFY(server.listen());
        if (how == "same")
            announce(server, QJsonObject{{"version", "1.0.3"}, {"url", "/dl/new"}});
        else if (how == "older")
            announce(server, QJsonObject{{"version", "1.0.2.9"}, {"url", "/dl/new"}});
        else if (how == "code")
            server.script("GET", kVersionPath, fake::HttpResponse::error(500, "维护中"));
        else if (how == "nourl")
            announce(server, QJsonObject{{"version", "2.0"}});
        else if (how == "silent")
            server.scriptNeverAnswer("GET", kVersionPath);
        ModalDriver driver;
        AppUpdate::OfferOptions o = options();
        // Short, because the silent row has to sit out the whole limit before the call returns.
        o.checkTimeoutMs = 300;
        // The empty base url row passes two spaces, so a blank address has to count as none. False
        // here goes with no window shown and no download requested.
        QCOMPARE(AppUpdate::offerIfNewer(how == "nobase" ? QString("  ") : server.baseUrl(), o), false);
        QVERIFY(driver.seen.isEmpty());
        QCOMPARE(server.requestsTo("/dl/new").size(), 0);
    }

    void declining_data()
    {
        QTest::addColumn<int>("way");
        QTest::newRow("退出") << 0;
        QTest::newRow("escape key") << 1;
        QTest::newRow("window closed") << 2;
    }
    void declining()
    {
        QFETCH(int, way);
        fake::FakeServer server;
        QVERIFY(server.listen());
        QJsonObject r = release("/dl/new");
        // The padding and the tags are there for the checks below: the blanks around the notes
        // must be trimmed, and the tags must appear as typed because the box uses plain text.
        r["notes"] = "  <b>修复</b> 若干问题  ";
        announce(server, r);
        ModalDriver driver;
        driver.steps << (way == 0   ? ModalDriver::click("退出")
                         : way == 1 ? ModalDriver::escape()
                                    : ModalDriver::closeWindow());
        // True even though the user declined, so the result tells that an update was offered, not
        // that one was installed.
        QCOMPARE(AppUpdate::offerIfNewer(server.baseUrl(), options()), true);
        QCOMPARE(driver.seen.size(), 1);
        const Seen& box = driver.seen[0];
        QCOMPARE(box.kind, QString("box"));
        QCOMPARE(box.title, QString("发现新版本"));
        QCOMPARE(
            box.text,
            QString("发现新版本 1.0.4（当前 1.0.3）。\n必须更新后才能继续使用。\n\n<b>修复</b> 若干问题"));
        QCOMPARE(box.format, Qt::PlainText);
        QCOMPARE(box.icon, int(QMessageBox::Information));
        QCOMPARE(box.buttons, (QStringList{"更新", "退出"}));
        QCOMPARE(box.defaultButton, QString("更新"));
        QCOMPARE(server.requestsTo("/dl/new").size(), 0);
        QVERIFY(launched.isEmpty());
        // The three rows show the same box, so one of them is enough for the pictures.
        if (way == 0)
            saveShots(driver, "offer");
    }

    void installs_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("withDigest");
        QTest::newRow("with digest") << "/dl/new" << true;
        QTest::newRow("without digest") << "/dl/new" << false;
        QTest::newRow("redirected on the same host") << "/dl/moved" << true;
    }
    void installs()
    {
        QFETCH(QString, path);
        QFETCH(bool, withDigest);
        fake::FakeServer server;
        QVERIFY(server.listen());
        announce(server, release(path, withDigest ? hexDigest(kBinary) : QString()));
        server.script("GET", "/dl/new", fake::HttpResponse::raw(200, kBinary, "application/octet-stream"));
        server.script("GET", "/dl/moved", fake::HttpResponse::redirect(302, "/dl/new"));
        ModalDriver driver;
        // The only step: the progress dialog must close by itself. A warning box would be rejected
        // by the driver and counted as a third window, failing the size check below.
        driver.steps << ModalDriver::click("更新");
        QCOMPARE(AppUpdate::offerIfNewer(server.baseUrl(), options()), true);

        QCOMPARE(driver.seen.size(), 2);
        const Seen& progress = driver.seen[1];
        QCOMPARE(progress.kind, QString("progress"));
        QCOMPARE(progress.title, QString("更新"));
        QCOMPARE(progress.text, QString("正在下载新版本…"));
        QCOMPARE(progress.buttons, QStringList{"退出"});

        QCOMPARE(launched.size(), 1);
        const AppUpdate::Replacement& r = launched[0];
        QCOMPARE(r.pid, qint64(4242));
        QCOMPARE(r.installed, options().installedPath);
        QCOMPARE(r.downloaded, downloadedPath());
        QCOMPARE(r.script, PrivateTemp::folder(AppUpdate::kTempFolderName) + "/velotrop-update.sh");
        QCOMPARE(TestEnv::readFile(r.downloaded), kBinary);
    }

    void downloadNotInstalled_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("digest mismatch") << "digest";
        QTest::newRow("empty body") << "empty";
        QTest::newRow("not found") << "404";
        QTest::newRow("cancelled with 退出") << "cancel";
        QTest::newRow("no end in time") << "timeout";
        QTest::newRow("redirect to plain http elsewhere") << "redirect";
    }
    void downloadNotInstalled()
    {
        QFETCH(QString, how);
        fake::FakeServer server;
        QVERIFY(server.listen());
        const QString path = how == "redirect" ? "/dl/moved" : "/dl/new";
        // The mismatch row announces a well-formed SHA-256 of other bytes, so only the comparison
        // with the downloaded content can fail. The other rows announce no digest and must fail
        // for their own reason.
        announce(server, release(path, how == "digest" ? hexDigest("something else") : QString()));
        if (how == "digest")
            server.script("GET", "/dl/new", fake::HttpResponse::raw(200, kBinary));
        else if (how == "empty")
            server.script("GET", "/dl/new", fake::HttpResponse::raw(200, QByteArray()));
        else if (how == "cancel" || how == "timeout")
            server.scriptNeverAnswer("GET", "/dl/new");
        else if (how == "redirect")
            server.script("GET", "/dl/moved",
                          fake::HttpResponse::redirect(
                              302, QString("http://0.0.0.0:%1/dl/new").arg(server.port()).toUtf8()));
        ModalDriver driver;
        driver.steps << ModalDriver::click("更新");
        // The progress step also ends on any message box, the time-out's included; the
        // cancel row must show that its click ended the download.
        QElapsedTimer sinceCancel;
        qint64 boxAfterCancelMs = -1;
        if (how == "cancel")
            driver.steps << ModalDriver::onProgress([&server, &sinceCancel](QProgressDialog* p) {
                // Waits until the server has the request, so the click interrupts a running
                // download and not one that has yet to start.
                if (server.requestsTo("/dl/new").isEmpty())
                    return false;
                // Started first: the warning may open inside the click itself.
                sinceCancel.start();
                if (ModalDriver::click("退出")(p))
                    return true;
                // The button was not there to click. Clearing the timer keeps its validity equal
                // to "the click happened", which later checks rely on.
                sinceCancel.invalidate();
                return false;
            });
        driver.steps << [&sinceCancel, &boxAfterCancelMs](QWidget* w) {
            // Passes over the progress dialog until the warning appears. In the cancel row the
            // time is taken at the first sight of the box, and the test for a negative value keeps
            // a repeated attempt from overwriting it.
            if (!qobject_cast<QMessageBox*>(w))
                return false;
            if (sinceCancel.isValid() && boxAfterCancelMs < 0)
                boxAfterCancelMs = sinceCancel.elapsed();
            return ModalDriver::click("OK")(w);
        };
        AppUpdate::OfferOptions o = options();
        if (how == "timeout")
            o.downloadTimeoutMs = 300;
        // ignoreMessage does more than silence the log: the test fails if the expected warning is
        // not printed, which proves that this check stopped the download.
        if (how == "digest")
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("does not match the announced digest"));
        if (how == "redirect")
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("refusing a redirect"));
        QCOMPARE(AppUpdate::offerIfNewer(server.baseUrl(), o), true);

        if (how == "cancel") {
            QVERIFY2(sinceCancel.isValid(), "the download ended before 退出 was clicked");
            // Well inside the download's time limit, which would otherwise end it.
            QVERIFY2(boxAfterCancelMs >= 0 && boxAfterCancelMs < o.downloadTimeoutMs / 2,
                     qPrintable(QString("the warning came %1 ms after 退出").arg(boxAfterCancelMs)));
        }
        // Offer, progress and warning, in that order.
        QCOMPARE(driver.seen.size(), 3);
        const Seen& warning = driver.seen[2];
        QCOMPARE(warning.title, QString("更新失败"));
        QCOMPARE(warning.text, QString("新版本下载未完成，程序将退出。"));
        QCOMPARE(warning.icon, int(QMessageBox::Warning));
        QCOMPARE(warning.buttons.size(), 1);
        QVERIFY(launched.isEmpty());
        // Holds for the digest row too, where the complete body did arrive: a rejected file must
        // not stay on disk.
        QVERIFY(!QFile::exists(downloadedPath()));
        if (how == "redirect")
            QCOMPARE(server.requestsTo("/dl/new").size(), 0);
        if (how == "digest")
            saveShots(driver, "failed");
    }

    void replacementCannotStart()
    {
        fake::FakeServer server;
        QVERIFY(server.listen());
        announce(server, release("/dl/new"));
        server.script("GET", "/dl/new", fake::HttpResponse::raw(200, kBinary));
        // Makes the stub report failure after a good download, so the error comes from the launch
        // and not from the transfer.
        launchResult = false;
        ModalDriver driver;
        driver.steps << ModalDriver::click("更新") << [](QWidget* w) {
            return qobject_cast<QMessageBox*>(w) && ModalDriver::click("OK")(w);
        };
        QCOMPARE(AppUpdate::offerIfNewer(server.baseUrl(), options()), true);
        QCOMPARE(driver.seen.size(), 3);
        QCOMPARE(driver.seen[2].title, QString("更新失败"));
        QCOMPARE(driver.seen[2].text,
                 "无法替换当前程序，程序将退出。\n新版本已下载到：\n" + downloadedPath());
        QCOMPARE(TestEnv::readFile(downloadedPath()), kBinary); // left for the user
    }

    // With a length the dialog shows a percentage while the download runs; without one it
    // stays in busy mode until the end.
    void progressModes_data()
    {
        QTest::addColumn<bool>("withLength");
        QTest::newRow("length known") << true;
        QTest::newRow("no length") << false;
    }
    void progressModes()
    {
        QFETCH(bool, withLength);
        // A second server on its own port delivers the file, while the fake server only announces
        // it. The url is therefore absolute, unlike the /dl/new paths of the other tests.
        SplitServer download;
        download.body = kBinary;
        download.withLength = withLength;
        QVERIFY(download.listen());
        fake::FakeServer server;
        QVERIFY(server.listen());
        announce(server, release(download.url()));

        int maxSeen = -1, valueSeen = -1;
        ModalDriver driver;
        // Runs once per poll and sends at most one piece each time, so fifty full pieces take
        // about half a second. That leaves room for several progress reports at one per 100 ms.
        driver.steps << ModalDriver::click("更新") << ModalDriver::onProgress([&](QProgressDialog* p) {
            if (!download.requestSeen)
                return false;
            // With a length: feed pieces until a percentage shows. Without: feed half the body
            // (several progress reports' worth) and look.
            const bool more = withLength ? p->maximum() != 100 : download.sent < download.body.size() / 2;
            // If sendPiece has nothing left to give, the step goes on and records whatever the
            // dialog shows. The checks after the call then fail, instead of the test waiting for a
            // percentage that never comes.
            if (more && download.sendPiece(1000))
                return false;
            // Read before finish(), while the last byte is still held back and the dialog cannot
            // have closed on a completed download.
            maxSeen = p->maximum();
            valueSeen = p->value();
            download.finish();
            return true;
        });
        QCOMPARE(AppUpdate::offerIfNewer(server.baseUrl(), options()), true);
        // QProgressDialog shows a busy indicator when minimum and maximum are both 0, so 0 stands
        // for the mode without a percentage.
        QCOMPARE(maxSeen, withLength ? 100 : 0);
        if (withLength)
            QVERIFY2(valueSeen > 0 && valueSeen < 100, qPrintable(QString::number(valueSeen)));
        QCOMPARE(launched.size(), 1);
        QCOMPARE(TestEnv::readFile(downloadedPath()), kBinary);
        if (withLength)
            saveShots(driver, "progress");
    }
};

QTEST_MAIN(TestAppUpdateGui)
#include "tst_appupdate_gui.moc"
