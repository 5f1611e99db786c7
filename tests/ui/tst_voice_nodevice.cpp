/*
 * Checks voice messages on a machine with no audio device: playing, refusing an undecodable file
 * and recording each end in one message box. Playback tests need no engine: they append a row for
 * a file on disk and call the panel's play method directly. The recording test needs a connected
 * session, so it brings up the device rig with a second host first. BoxAnswerer collects the boxes
 * as "title|text" strings, and the assertions compare that list and the panel's state afterwards.
 */
#include "DevicesRig.h"

#include "support/TestEnv.h"
#include "ui/chat/ChatMessageRow.h"
#include "ui/chat/ChatPanel.h"
#include "ui/chat/VoiceFile.h"
#include "ui/chat/VoiceHold.h"
#include "ui/chat/WavFile.h"

#include <QAudioDevice>
#include <QDir>
#include <QMediaDevices>
#include <QPushButton>
#include <QtEndian>
#include <QtTest>

// Gives the tests the panel's button, its voice state and its play method, so they can start
// playback without clicking a row and look at what is left behind.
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
    // A failure here keeps the test functions from running. With a real device present, the
    // expected boxes would not appear and the results would mean nothing.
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
        // 32000 bytes of 16-bit mono at 16000 Hz are 32000 / (16000 * 2) = 1 second, which agrees
        // with the 1000 ms given to the row and the 1″ in its label.
        QVERIFY(WavFile::write(path, QByteArray(32000, '\0'), 16000, 1, 16));
        ChatMessageRow* row = panel.appendMessageRow(ChatPanel::Voice, QString(), true, QString(), path,
                                                     QString(), "语音.wav", false, 1000);
        BoxAnswerer boxes;
        A::play(panel, row);
        QCOMPARE(boxes.seen, QStringList{QStringLiteral("无法播放|没有可用的扬声器")});
        // The label is back to its idle form, so the failed attempt leaves no playing mark on the
        // row.
        QCOMPARE(row->bubbleText(), QStringLiteral("语音  1\u2033"));
        QVERIFY(!A::hold(panel)->playingRow);
        QVERIFY(!A::hold(panel)->sink);
    }

    // Files no decoder accepts are refused with the player's message, before any device is
    // asked for.
    void undecodableFiles_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("bytes");
        // Builds a WAV whose chunk sizes are consistent, so only the format fields are out of the
        // ordinary. The RIFF size counts what follows it: 8 + 4 + 16 + 4 + 4 + 4096 = 4132 bytes.
        // The literals with zero bytes need their explicit length, or they would end at the first
        // zero.
        auto wav = [](quint16 tag, quint16 channels, quint32 rate, quint16 bits) -> QByteArray {
            QByteArray fmt(16, '\0');
            qToLittleEndian<quint16>(tag, fmt.data());
            qToLittleEndian<quint16>(channels, fmt.data() + 2);
            qToLittleEndian<quint32>(rate, fmt.data() + 4);
            qToLittleEndian<quint16>(bits, fmt.data() + 14);
            QByteArray body = "WAVEfmt " + QByteArray("\x10\0\0\0", 4) + fmt + "data" +
                              QByteArray("\x00\x10\0\0", 4) + QByteArray(4096, '\x11');
            QByteArray size(4, '\0');
            qToLittleEndian<quint32>(quint32(body.size()), size.data());
            return "RIFF" + size + body;
        };
        // Only the path is needed here; undecodableFiles() writes the file. The two list rows name
        // it as their target.
        const QString secret = TestEnv::scratchDir() + "/own.wav";
        QTest::newRow("65535 channels") << "语音.wav" << wav(1, 65535, 16000, 16);
        QTest::newRow("huge rate") << "语音.wav" << wav(1, 1, 0xFFFFFFF0u, 16);
        QTest::newRow("8-bit, 65535 channels") << "语音.wav" << wav(1, 65535, 16000, 8);
        QTest::newRow("playlist") << "语音.m4a"
                                  << "#EXTM3U\n#EXTINF:1,\n" + QFile::encodeName(secret) +
                                         "\n#EXT-X-ENDLIST\n";
        QTest::newRow("concat list") << "语音.wav"
                                     << "ffconcat version 1.0\nfile '" + QFile::encodeName(secret) + "'\n";
        // One ADTS header whose frame runs past the end of the file.
        QTest::newRow("truncated frame")
            << "语音.aac" << QByteArray("\xFF\xF1\x60\x40\x20\x1F\xFC\x01\x02", 9);
    }
    void undecodableFiles()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, bytes);
        const QString secret = TestEnv::scratchDir() + "/own.wav";
        // The target of the list files is a playable recording, so their refusal cannot be put
        // down to a missing file. It is written once and shared by the rows.
        if (!QFile::exists(secret))
            QVERIFY(WavFile::write(secret, QByteArray(32000, '\x20'), 16000, 1, 16));
        // Several rows use the same file name, so each gets a directory named after its tag.
        const QString dir = TestEnv::scratchDir() + "/" + QTest::currentDataTag();
        QVERIFY(QDir().mkpath(dir));
        QVERIFY(TestEnv::writeFile(dir + "/" + name, bytes));
        ChatPanel panel(nullptr);
        ChatMessageRow* row = panel.appendMessageRow(ChatPanel::Voice, QString(), false, QString(),
                                                     dir + "/" + name, QString(), name, false, 1000);
        BoxAnswerer boxes;
        A::play(panel, row);
        // There is no speaker either, so getting this text and not the one in noSpeaker() shows
        // that decoding is tried first.
        QCOMPARE(boxes.seen, QStringList{QStringLiteral("无法播放|这个语音无法播放")});
        QCOMPARE(row->bubbleText(), QStringLiteral("语音  1\u2033"));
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
            // The inner scope destroys the panel while the rig's engine, whose pointer it was
            // given, still exists.
            ChatPanel panel(rig.engine.get());
            panel.setOwnerUserId(rig.userId);
            panel.setFriendContext(rig.userId, QStringLiteral("书房笔记本"));
            panel.setSessionActive(true, peer, QString());
            QPushButton* button = A::voiceButton(panel);
            // An enabled button shows the session is ready, so the box that follows comes from the
            // microphone and not from a missing connection.
            QVERIFY(button->isEnabled());
            BoxAnswerer boxes;
            button->pressed();
            QCOMPARE(boxes.seen, QStringList{QStringLiteral("无法录音|打不开麦克风")});
            QVERIFY(!A::hold(panel)->active);
            QCOMPARE(button->text(), QStringLiteral("按住 说话"));
            // Releasing after a failed press must do nothing: no second box and no message row.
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
    // Created after the variable is set, so audio code started by the application sees the
    // unreachable server.
    QApplication app(argc, argv);
    TestVoiceNoDevice t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_voice_nodevice.moc"
