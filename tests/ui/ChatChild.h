#pragma once

// A second real client for the chat tests, in a process of its own (ChildClient.h runs the
// client's whole start-up there), that this process can also steer: the child reads one JSON
// command a line on stdin and answers each with one JSON line on stdout. The commands act
// on the child's conversation view the way its user would (open a friend, pick a device,
// type and send, offer a file) and read back what it shows. Header-only.
//
// A test that uses it calls ChatChild::runIfChild(app) first thing in its own main().

#include "ChildClient.h"
#include "DevicesRig.h" // BoxAnswerer

#include "ui/chat/ChatMessageRow.h"
#include "ui/chat/ChatPanel.h"
#include "ui/main/MainWindow.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTabWidget>
#include <QTextEdit>

#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>

#include <unistd.h>

namespace ChatChild {

inline constexpr const char* kControlVar = "KESTRUNE_CHAT_CHILD";

// --- the child's side ---

class Control
{
public:
    Control() : notifier(STDIN_FILENO, QSocketNotifier::Read)
    {
        QObject::connect(&notifier, &QSocketNotifier::activated, [this] { readInput(); });
    }

private:
    QSocketNotifier notifier;
    QByteArray pending;
    BoxAnswerer boxes;

    static MainWindow* window()
    {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* m = qobject_cast<MainWindow*>(w))
                return m;
        }
        return nullptr;
    }

    void readInput()
    {
        char buf[4096];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
            notifier.setEnabled(false);
            return;
        }
        pending.append(buf, int(n));
        int nl;
        while ((nl = int(pending.indexOf('\n'))) >= 0) {
            const QByteArray line = pending.left(nl);
            pending.remove(0, nl + 1);
            const QJsonObject reply = handle(QJsonDocument::fromJson(line).object());
            const QByteArray out = QJsonDocument(reply).toJson(QJsonDocument::Compact) + '\n';
            std::fwrite(out.constData(), 1, size_t(out.size()), stdout);
            std::fflush(stdout);
        }
    }

    static QJsonArray rows(ChatPanel* p)
    {
        QJsonArray out;
        for (ChatMessageRow* r : p->messageRows())
            out.append(QJsonObject{{QStringLiteral("self"), r->self},
                                   {QStringLiteral("text"), r->bubbleText()},
                                   {QStringLiteral("mark"), r->sendMarkText()},
                                   {QStringLiteral("localPath"), r->localPath},
                                   {QStringLiteral("record"), r->record}});
        return out;
    }

    QJsonObject handle(const QJsonObject& req)
    {
        const QString cmd = req.value(QStringLiteral("cmd")).toString();
        MainWindow* w = window();
        ChatPanel* p = w ? w->chatView() : nullptr;
        if (!p || !w->isVisible() || p->ownerUserId() < 1)
            return {{QStringLiteral("ok"), false},
                    {QStringLiteral("error"), QStringLiteral("not signed in")}};
        const qint64 friendId = req.value(QStringLiteral("friend")).toInteger();
        const QString device = req.value(QStringLiteral("device")).toString();
        const QString title = req.value(QStringLiteral("title")).toString();
        QJsonObject out{{QStringLiteral("ok"), true}};
        if (cmd == QLatin1String("open")) {
            p->setFriendContext(friendId, title);
        } else if (cmd == QLatin1String("select")) {
            p->setChatNote(QString());
            p->setSessionActive(false, device, title);
        } else if (cmd == QLatin1String("chatTab")) {
            // The conversation in view: the friends page, its chat tab, the window active.
            w->findChild<QTabWidget*>(QStringLiteral("MainTabs"))->setCurrentIndex(1);
            w->findChild<QTabWidget*>(QStringLiteral("FriendContentTabs"))->setCurrentIndex(0);
            w->activateWindow();
        } else if (cmd == QLatin1String("sendText")) {
            p->findChild<QTextEdit*>(QStringLiteral("ChatInput"))
                ->setPlainText(req.value(QStringLiteral("text")).toString());
            StartupUi::button(p, QStringLiteral("发送"))->click();
        } else if (cmd == QLatin1String("sendFile")) {
            out.insert(QStringLiteral("sent"),
                       p->offerChatFile(req.value(QStringLiteral("path")).toString(), QString(), -1));
        } else if (cmd == QLatin1String("state")) {
            out.insert(QStringLiteral("canText"), StartupUi::button(p, QStringLiteral("发送"))->isEnabled());
            out.insert(QStringLiteral("canFiles"), StartupUi::button(p, QStringLiteral("文件"))->isEnabled());
            const QList<QLabel*> header =
                p->findChild<QWidget*>(QStringLiteral("ChatHeader"))->findChildren<QLabel*>();
            out.insert(QStringLiteral("title"), header.value(0)->text());
            out.insert(QStringLiteral("note"), header.value(1)->text());
            out.insert(QStringLiteral("rows"), rows(p));
            out.insert(QStringLiteral("friendTab"),
                       w->findChild<QTabWidget*>(QStringLiteral("MainTabs"))->tabText(1));
            out.insert(QStringLiteral("owner"), p->ownerUserId());
            out.insert(QStringLiteral("downloadDir"), p->chatDownloadDir());
            out.insert(QStringLiteral("boxes"), QJsonArray::fromStringList(boxes.seen));
        } else if (cmd == QLatin1String("unread")) {
            out.insert(QStringLiteral("friend"), p->isFriendUnread(friendId));
            out.insert(QStringLiteral("device"), p->isDeviceUnread(device));
            out.insert(QStringLiteral("lastAt"), p->lastIncomingAt(friendId));
        } else if (cmd == QLatin1String("history")) {
            out.insert(QStringLiteral("records"), p->historyStore().loadMessages(friendId));
            out.insert(QStringLiteral("file"), p->historyStore().filePath(friendId));
        } else {
            out.insert(QStringLiteral("ok"), false);
        }
        return out;
    }
};

inline std::optional<int> runIfChild(QApplication& app)
{
    if (!qEnvironmentVariableIsSet(kControlVar))
        return std::nullopt;
    Control control;
    return ChildClient::runIfChild(app);
}

// --- the test's side ---

class Process
{
public:
    ~Process() { stop(); }

    // The same private folders for the same device ID: a restart finds its earlier state.
    bool start(const QString& serverBaseUrl, const ChildClient::Config& c)
    {
        config = c;
        base = QDir(TestEnv::scratchDir()).filePath(QStringLiteral("chat-child-") + c.deviceId);
        QProcessEnvironment env;
        if (!ChildClient::prepare(base, serverBaseUrl, c, &env, &workDir))
            return false;
        env.insert(QLatin1String(kControlVar), QStringLiteral("1"));
        proc.setProcessEnvironment(env);
        proc.setWorkingDirectory(workDir);
        proc.setProcessChannelMode(QProcess::SeparateChannels);
        proc.setReadChannel(QProcess::StandardOutput);
        proc.setStandardErrorFile(QProcess::nullDevice());
        proc.start(QCoreApplication::applicationFilePath(), {});
        return proc.waitForStarted(5000);
    }

    // One command, its answer (an empty object when none came in time).
    QJsonObject request(const QString& cmd, QJsonObject args = {}, int timeoutMs = 10000)
    {
        args.insert(QStringLiteral("cmd"), cmd);
        proc.write(QJsonDocument(args).toJson(QJsonDocument::Compact) + '\n');
        QDeadlineTimer deadline(timeoutMs);
        while (!proc.canReadLine() && !deadline.hasExpired() && proc.state() == QProcess::Running) {
            // The test's own window keeps working while it waits.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            proc.waitForReadyRead(10);
        }
        if (!proc.canReadLine())
            return {};
        return QJsonDocument::fromJson(proc.readLine()).object();
    }

    // Waits until the child's main window is signed in.
    bool waitSignedIn(int timeoutMs = 30000)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (!deadline.hasExpired()) {
            if (request(QStringLiteral("state"), {}, 2000).value(QStringLiteral("ok")).toBool())
                return true;
            QTest::qWait(100);
        }
        return false;
    }

    qint64 pid() const { return proc.processId(); }
    // SIGSTOP / SIGCONT: the client stops answering without going away.
    bool suspend() { return pid() > 0 && ::kill(pid_t(pid()), SIGSTOP) == 0; }
    bool resume() { return pid() > 0 && ::kill(pid_t(pid()), SIGCONT) == 0; }

    void stop()
    {
        if (proc.state() == QProcess::NotRunning)
            return;
        resume();
        proc.closeWriteChannel();
        proc.terminate();
        if (!proc.waitForFinished(5000)) {
            proc.kill();
            proc.waitForFinished(2000);
        }
    }

    ChildClient::Config config;
    QString base;
    QString workDir;

private:
    QProcess proc;
};

} // namespace ChatChild
