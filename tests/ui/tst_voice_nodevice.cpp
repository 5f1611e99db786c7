#include "DevicesRig.h"

#include "support/TestEnv.h"
#include "ui/chat/ChatMessageRow.h"
#include "ui/chat/ChatPanel.h"
#include "ui/chat/VoiceFile.h"
#include "ui/chat/VoiceHold.h"
#include "ui/chat/WavFile.h"

#include <QAudioDevice>
#include <QMediaDevices>
#include <QPushButton>
#include <QtTest>

class ChatPanelTestAccess
{
public:
    static QPushButton* voiceButton(ChatPanel& p) { return p.voiceButton; }
    static ChatPanel::VoiceHold* hold(ChatPanel& p) { return p.voiceHold; }
    static void play(ChatPanel& p, ChatMessageRow* row) { p.playVoiceRow(row); }
};
using A = ChatPanelTestAccess;

// Without a sound server there is no microphone and no speaker: both say so and nothing
// is recorded, sent or left playing.
class TestVoiceNoDevice : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        TestEnv::setClientIdentity();
        QVERIFY(QMediaDevices::audioInputs().isEmpty());
        QVERIFY(QMediaDevices::audioOutputs().isEmpty());
    }

    void noSpeaker()
    {
        ChatPanel panel(nullptr);
        const QString path = VoiceFile::folder() + "/voice-1.wav";
        QVERIFY(WavFile::write(path, QByteArray(32000, '\0'), 16000, 1, 16));
        ChatMessageRow* row = panel.appendMessageRow(ChatPanel::Voice, QString(), true, QString(), path,
                                                     QString(), "语音.wav", false, 1000);
        BoxAnswerer boxes;
        A::play(panel, row);
        QCOMPARE(boxes.seen, QStringList{QStringLiteral("无法播放|没有可用的扬声器")});
        QCOMPARE(row->bubbleText(), QStringLiteral("语音  1\u2033"));
        QVERIFY(!A::hold(panel)->playingRow);
        QVERIFY(!A::hold(panel)->sink);
    }

    void noMicrophone()
    {
        DevicesRig rig;
        QVERIFY(rig.setUp());
        const QString peer = QStringLiteral("dev-peer-0002");
        auto host = rig.startHost(peer, QStringLiteral("书房笔记本"), {});
        QVERIFY(host);
        QVERIFY(rig.logInAndList({peer}, 2));
        QVERIFY(rig.connectTo(peer));
        {
            ChatPanel panel(rig.engine.get());
            panel.setOwnerUserId(rig.userId);
            panel.setFriendContext(rig.userId, QStringLiteral("书房笔记本"));
            panel.setSessionActive(true, peer, QString());
            QPushButton* button = A::voiceButton(panel);
            QVERIFY(button->isEnabled());
            BoxAnswerer boxes;
            button->pressed();
            QCOMPARE(boxes.seen, QStringList{QStringLiteral("无法录音|打不开麦克风")});
            QVERIFY(!A::hold(panel)->active);
            QCOMPARE(button->text(), QStringLiteral("按住 说话"));
            button->released();
            QCOMPARE(boxes.seen.size(), 1);
            QVERIFY(panel.messageRows().isEmpty());
        }
        host->quit();
        rig.tearDown();
    }
};

int main(int argc, char** argv)
{
    // Nothing listens here, so the client finds no audio device at all.
    qputenv("PULSE_SERVER", "unix:/nonexistent/kestrune-no-audio");
    QApplication app(argc, argv);
    TestVoiceNoDevice t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_voice_nodevice.moc"
