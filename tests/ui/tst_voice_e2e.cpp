// A voice message end to end between two real clients in two processes: recorded here from
// the test source, offered over a direct and over a relayed session, fetched by the second
// client and played there through the test sink.

#include "ChildClient.h"
#include "DevicesRig.h"
#include "VoiceRig.h"

#include "support/TestEnv.h"
#include "ui/chat/ChatMessageRow.h"
#include "ui/chat/ChatPanel.h"
#include "ui/chat/VoiceHold.h"

#include <QFileInfo>
#include <QPushButton>
#include <QSet>
#include <QtTest>

class ChatPanelTestAccess
{
public:
    static QPushButton* voiceButton(ChatPanel& p) { return p.voiceButton; }
};

namespace {

constexpr const char* kPeerVar = "KESTRUNE_VOICE_E2E_PEER";

// In the second client: open the conversation with the first device, and play each voice
// message from it once its file is there, as a user clicking the row would.
void driveChild()
{
    const QStringList peer = qEnvironmentVariable(kPeerVar).split(QLatin1Char(' '));
    if (peer.size() != 2)
        return;
    const qint64 userId = peer.at(0).toLongLong();
    const QString device = peer.at(1);
    auto* played = new QSet<ChatMessageRow*>;
    auto* timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, [=] {
        for (QWidget* w : QApplication::allWidgets()) {
            auto* panel = qobject_cast<ChatPanel*>(w);
            if (!panel || panel->ownerUserId() < 1)
                continue;
            if (panel->currentFriend() != userId || panel->currentDevice() != device) {
                panel->setFriendContext(userId, QStringLiteral("书房台式机"));
                panel->setSessionActive(true, device, QStringLiteral("书房台式机"));
            }
            for (ChatMessageRow* row : panel->messageRows()) {
                if (row->kind == ChatMessageRow::Voice && !row->self && !played->contains(row) &&
                    QFileInfo(row->localPath).isFile() && row->onActivate) {
                    played->insert(row);
                    row->onActivate(row);
                }
            }
        }
    });
    timer->start(100);
}

} // namespace

class TestVoiceE2e : public QObject
{
    Q_OBJECT

    std::unique_ptr<BoxAnswerer> boxes;
    std::unique_ptr<DevicesRig> rigPtr;
    std::unique_ptr<ChildClient::Process> child;
    std::unique_ptr<ChatPanel> panelPtr;

private Q_SLOTS:
    // The panel goes before the engine, the engine before the other client.
    void cleanup()
    {
        panelPtr.reset();
        if (rigPtr)
            rigPtr->tearDown();
        child.reset();
        rigPtr.reset();
        boxes.reset();
    }

    void initTestCase()
    {
        TestEnv::setClientIdentity();
        if (!VoiceRig::haveTestAudio())
            QSKIP("no private PulseAudio server (scripts/test starts one): the audio-device tests skip");
    }

    void recordedHerePlaysThere_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::newRow("direct") << "P2P";
        QTest::newRow("relay") << "RELAY";
    }
    void recordedHerePlaysThere()
    {
        QFETCH(QString, mode);
        rigPtr = std::make_unique<DevicesRig>();
        DevicesRig& rig = *rigPtr;
        QVERIFY(rig.setUp());
        fake::HoleRelay::Policy policy;
        policy.mode = mode;
        rig.relay->setPolicy(policy);
        boxes = std::make_unique<BoxAnswerer>();

        const QString childId = QStringLiteral("dev-living-00") + (mode == "P2P" ? "01" : "02");
        qputenv(kPeerVar, QStringLiteral("%1 %2").arg(rig.userId).arg(rig.deviceId).toUtf8());
        child = std::make_unique<ChildClient::Process>();
        ChildClient::Config c;
        c.user = QLatin1String(DevicesRig::kUser);
        c.password = QLatin1String(DevicesRig::kPassword);
        c.deviceId = childId;
        c.deviceName = QStringLiteral("客厅笔记本");
        QVERIFY(child->start(rig.server.baseUrl(), c));
        qunsetenv(kPeerVar);
        QTRY_VERIFY_WITH_TIMEOUT(rig.demo->isOnline(childId) && rig.demo->device(childId) &&
                                     !rig.demo->device(childId)->endpointProfile.isEmpty(),
                                 30000);
        QVERIFY(rig.logInAndList({childId}, 2));
        QVERIFY(rig.connectTo(childId));
        QCOMPARE(rig.engine->isRelayTo(childId), mode == "RELAY");

        panelPtr = std::make_unique<ChatPanel>(rig.engine.get());
        ChatPanel& panel = *panelPtr;
        panel.setOwnerUserId(rig.userId);
        panel.setFriendContext(rig.userId, QStringLiteral("客厅笔记本"));
        panel.setSessionActive(true, childId, QStringLiteral("客厅笔记本"));
        QPushButton* button = ChatPanelTestAccess::voiceButton(panel);
        QVERIFY(button->isEnabled());

        // Nothing of the other client plays yet.
        QVERIFY(!VoiceRig::playingIntoSink(child->pid()));
        const int rowsBefore = panel.messageRows().size(); // the history of an earlier case
        button->pressed();
        QTest::qWait(2500);
        button->released();
        QVERIFY2(boxes->seen.isEmpty(), qPrintable(boxes->seen.join(',')));
        QCOMPARE(panel.messageRows().size(), rowsBefore + 1);
        ChatMessageRow* sent = panel.messageRows().last();
        QCOMPARE(sent->kind, ChatMessageRow::Voice);

        // The other client fetches the file and plays it: its stream reaches the test sink
        // and the sink carries the recorded tone (a 2.5 s message: some 100 ms of it at the
        // tone's level, 0.07).
        QVERIFY(QTest::qWaitFor([&] { return VoiceRig::playingIntoSink(child->pid()); }, 30000));
        const double rms = VoiceRig::sinkPeakRms(3000, 100, 0.05);
        QVERIFY2(rms > 0.05, qPrintable(QString::number(rms)));
        QTRY_VERIFY_WITH_TIMEOUT(sent->record.value("sendStatus").toString() == "sent", 10000);
    }
};

int main(int argc, char** argv)
{
    VoiceRig::isolateAudio();
    QApplication app(argc, argv);
    if (qEnvironmentVariableIsSet(ChildClient::kModeVar))
        driveChild();
    if (const auto rc = ChildClient::runIfChild(app))
        return *rc;
    TestVoiceE2e t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_voice_e2e.moc"
