/*
 * Drives the chat panel's hold-to-talk recording and its voice playback against real audio
 * devices, with a logged-in engine on one side and a second host as the receiving peer. A press
 * starts the panel's recorder, a release or the 60 s limit ends it, and the tests then look at the
 * message row, the file on disk, the boxes shown and the events the peer got. One rig, host and
 * panel are built once and shared by the test slots, and cleanup() brings the permission, the
 * recorder and the selected peer back to a known state between them. Rows stay in the panel from
 * slot to slot, and the history test depends on the message an earlier slot sent.
 */
#include "DevicesRig.h"
#include "VoiceFixtures.h"
#include "VoiceRig.h"

#include "platform/MicPermission.h"
#include "support/TestEnv.h"
#include "ui/chat/ChatMessageRow.h"
#include "ui/chat/ChatPanel.h"
#include "ui/chat/VoiceFile.h"
#include "ui/chat/VoiceHold.h"
#include "ui/chat/WavFile.h"
#include "ui/kit/Theme.h"

#include <QAudioSink>
#include <QDir>
#include <QMediaDevices>
#include <QPushButton>
#include <QRegularExpression>
#include <QtTest>

#include <unistd.h>

// Lets the tests look at the recorder state directly and run one tick or one playback
// synchronously, instead of waiting for a timer or aiming a click.
class ChatPanelTestAccess
{
public:
    static QPushButton* voiceButton(ChatPanel& p) { return p.voiceButton; }
    static ChatPanel::VoiceHold* hold(ChatPanel& p) { return p.voiceHold; }
    static void play(ChatPanel& p, ChatMessageRow* row) { p.playVoiceRow(row); }
    static void tick(ChatPanel& p) { p.tickVoiceHold(); }
};
using A = ChatPanelTestAccess;

namespace {

// Sorted by name, so that a listing taken before an action can be compared as a whole with one
// taken after it. The pattern leaves out the tone-*.wav and junk files the playback tests put in
// the same folder, so only recordings count.
QStringList voiceFiles()
{
    return QDir(VoiceFile::folder()).entryList({QStringLiteral("voice-*.wav")}, QDir::Files, QDir::Name);
}

ChatMessageRow* lastRow(ChatPanel& p)
{
    return p.messageRows().isEmpty() ? nullptr : p.messageRows().last();
}

// A 16 kHz mono tone as a WAV file in the voice folder, and a voice row for it.
ChatMessageRow* toneRow(ChatPanel& p, const QString& name, double seconds, bool self = false)
{
    // The file goes into the folder recordings use, and is removed first so that a leftover of the
    // same name cannot pass for the new one.
    const QString path = VoiceFile::folder() + "/" + name;
    QFile::remove(path);
    // The length is given in frames: 3.0 seconds make 48000 frames at 16 kHz. The row below gets
    // the same length in milliseconds, 3000, which its card shows as 3″.
    if (!WavFile::write(path, VoiceFixtures::tonePcm(16000, 1, qint64(seconds * 16000)), 16000, 1, 16))
        return nullptr;
    return p.appendMessageRow(ChatPanel::Voice, QString(), self, QString(), path, QString(), "语音.wav",
                              false, qint64(seconds * 1000));
}

// Waits with the event loop running, so timers, sockets and audio callbacks go on meanwhile. The
// condition is evaluated again for the return value: one that comes true during the last 20 ms
// wait still counts, but one that is true only for a moment can be missed, and a condition with
// side effects runs an extra time.
bool waitFor(const std::function<bool()>& cond, int ms)
{
    QDeadlineTimer deadline(ms);
    while (!cond() && !deadline.hasExpired())
        QTest::qWait(20);
    return cond();
}

} // namespace

// Qt Test runs the slots in the order they are declared here, on this one object. Since rows pile
// up in the shared panel, the tests compare the row count with one taken at their own start rather
// than with a fixed number.
class TestVoice : public QObject
{
    Q_OBJECT

    DevicesRig rig;
    std::unique_ptr<TestHost> host;
    QString peer = QStringLiteral("dev-peer-0002");
    // Works on the rig's engine through a plain pointer. It is declared after the rig and so
    // destroyed before it, which also holds when cleanupTestCase() did not get to reset it.
    std::unique_ptr<ChatPanel> panel;

    // Emits the button's signal itself instead of sending a mouse event, so the panel's handler
    // runs even when the button is disabled. That is what lets the refusal tests press with no
    // usable device selected.
    void press() { A::voiceButton(*panel)->pressed(); }
    void release() { A::voiceButton(*panel)->released(); }

private Q_SLOTS:
    void initTestCase()
    {
        TestEnv::setClientIdentity();
        // A skip here skips every test slot, as Qt Test does not run them after a skipped
        // initTestCase().
        if (!VoiceRig::haveTestAudio())
            QSKIP("no private PulseAudio server (scripts/test starts one): the audio-device tests skip");
        QVERIFY(!QMediaDevices::audioInputs().isEmpty());
        QVERIFY(!QMediaDevices::audioOutputs().isEmpty());
        QVERIFY(rig.setUp());
        host = rig.startHost(peer, QStringLiteral("书房笔记本"), {});
        QVERIFY(host);
        QVERIFY(rig.logInAndList({peer}, 2));
        // The session must exist before the panel selects the peer: the check at the end of this
        // function expects the voice button to be enabled straight after the selection, without
        // waiting.
        QVERIFY(rig.connectTo(peer));
        panel = std::make_unique<ChatPanel>(rig.engine.get());
        panel->setOwnerUserId(rig.userId);
        panel->setFriendContext(rig.userId, QStringLiteral("书房笔记本"));
        panel->setSessionActive(true, peer, QStringLiteral("书房笔记本"));
        panel->resize(720, 560);
        panel->show();
        QVERIFY(A::voiceButton(*panel)->isEnabled());
    }
    // Runs after each slot, also after one that failed halfway, so a recording left open or a
    // permission override cannot leak into the next test.
    void cleanup()
    {
        MicPermission::resetForTesting();
        if (panel) {
            // Harmless when nothing is being recorded: stop() then just returns -1.
            A::hold(*panel)->stop();
            // Several tests deselect the device or pick one without a session; the next slot
            // expects the connected peer again.
            panel->setSessionActive(true, peer, QStringLiteral("书房笔记本"));
        }
    }
    void cleanupTestCase()
    {
        // The panel goes first because it uses the rig's engine, then the peer, then the rig they
        // both depend on.
        panel.reset();
        // Null when initTestCase() was skipped or failed before the host was started; this
        // function runs in those cases too.
        if (host)
            host->quit();
        rig.tearDown();
    }

    // The recorder really captures the test source, in 16 kHz mono 16-bit, and writes the
    // WAV the duration was computed from.
    void recorderCapturesTheSource()
    {
        ChatPanel::VoiceHold* hold = A::hold(*panel);
        QVERIFY(hold->start());
        QVERIFY(hold->active);
        QTest::qWait(1000);
        const qint64 ms = hold->stop();
        // The duration is what was captured; a test source may deliver faster than real time.
        QVERIFY2(ms >= 700 && ms <= 4000, qPrintable(QString::number(ms)));
        QCOMPARE(QFileInfo(hold->path).absolutePath(), VoiceFile::folder());
        QVERIFY(
            QRegularExpression("^voice-\\d{13}\\.wav$").match(QFileInfo(hold->path).fileName()).hasMatch());
        const QByteArray bytes = VoiceFixtures::readAll(hold->path);
        VoicePcm pcm;
        QVERIFY(WavFile::read(bytes, &pcm));
        QCOMPARE(pcm.sampleRate, 16000);
        QCOMPARE(pcm.channels, 1);
        // Two bytes per sample at 16000 samples a second: 32000 bytes are 16000 samples, or 1000
        // ms. Multiplying before dividing keeps the milliseconds; the rest is cut off, so 31990
        // bytes give 999 ms. The recorder has to round the same way for this exact comparison to
        // hold.
        QCOMPARE(qint64(pcm.pcm.size()) / 2 * 1000 / 16000, ms);
        // The header is exactly 44 bytes and nothing follows the samples.
        QCOMPARE(bytes.size(), 44 + pcm.pcm.size());
        QVERIFY2(VoiceFixtures::rms(pcm.pcm) > 0.01, "the sine source was not heard");
        QCOMPARE(hold->stop(), -1); // not active any more
        // stop() leaves the file in place, so the test removes it itself.
        QVERIFY(QFile::remove(hold->path));
    }

    void holdToTalkSendsAVoiceMessage()
    {
        BoxAnswerer boxes;
        // Taken before the press, so that the search for the peer's chatMessage event below starts
        // here and cannot match an older one.
        const int mark = host->mark();
        const int rowsBefore = panel->messageRows().size();
        press();
        QCOMPARE(A::voiceButton(*panel)->text(), QStringLiteral("松开发送"));
        // The label gains its seconds while the button is held. Waiting for the first one also
        // gives the recording the length that the lower bound of 1000 ms further down relies on.
        QVERIFY(waitFor([&] { return A::voiceButton(*panel)->text() == QStringLiteral("松开发送 1\u2033"); },
                        2500));
        // A session loss while recording leaves the held button enabled for its release.
        panel->refreshSendState();
        QVERIFY(A::voiceButton(*panel)->isEnabled());
        release();
        QCOMPARE(A::voiceButton(*panel)->text(), QStringLiteral("按住 说话"));
        QVERIFY(A::voiceButton(*panel)->isEnabled());
        // The row is there as soon as release() returns. Only its send status changes later, which
        // is why the last check of this test reads row->record again and not the copy in rec.
        QCOMPARE(panel->messageRows().size(), rowsBefore + 1);
        ChatMessageRow* row = lastRow(*panel);
        QCOMPARE(row->kind, ChatMessageRow::Voice);
        QVERIFY(row->self);
        const QJsonObject rec = row->record;
        QCOMPARE(rec.value("media").toString(), QStringLiteral("voice"));
        QCOMPARE(rec.value("name").toString(), QStringLiteral("语音.wav"));
        const qint64 ms = qint64(rec.value("durationMs").toDouble());
        QVERIFY2(ms >= 1000 && ms <= 5000, qPrintable(QString::number(ms)));
        const QString local = rec.value("localPath").toString();
        QCOMPARE(QFileInfo(local).absolutePath(), VoiceFile::folder());
        QVERIFY(QFileInfo(local).isFile());
        QVERIFY(row->bubbleText().startsWith(QStringLiteral("语音  ")));
        QVERIFY(boxes.seen.isEmpty());

        // The peer gets a voice message and can fetch the very file.
        const int at = host->waitForEvent("chatMessage", {}, 10000, mark);
        // The index found here is used twice: to read the message, and as the starting point of
        // the wait for the download, which can only finish after it.
        QVERIFY(at >= 0);
        const QJsonObject msg = host->events().at(at).value("msg").toObject();
        QCOMPARE(msg.value("media").toString(), QStringLiteral("voice"));
        QCOMPARE(msg.value("name").toString(), QStringLiteral("语音.wav"));
        QCOMPARE(qint64(msg.value("durationMs").toDouble()), ms);
        const QString out = TestEnv::scratchDir() + "/fetched.wav";
        // The peer fetches by the path named in the message, from this client's device id.
        // Comparing the bytes then shows that the path leads to the very recording kept locally.
        host->send(
            "downloadFrom",
            {{"deviceId", rig.deviceId}, {"relPath", msg.value("chatPath").toString()}, {"outPath", out}});
        QVERIFY(host->waitForEvent("downloadFinished", {}, 15000, at) >= 0);
        QCOMPARE(VoiceFixtures::readAll(out), VoiceFixtures::readAll(local));
        QVERIFY(waitFor([&] { return row->record.value("sendStatus").toString() == "sent"; }, 10000));
    }

    // The own copy outlives the run: the history of a new panel (as after a restart or a
    // logout, which empties the runtime folder) shows the voice row and plays it.
    void sentVoicePlaysAgainFromTheHistory()
    {
        BoxAnswerer boxes;
        ChatMessageRow* sent = nullptr;
        // Finds the row holdToTalkSendsAVoiceMessage() left in the shared panel, the loop keeping
        // the last match. Run on its own, this test has no such row to find.
        for (ChatMessageRow* r : panel->messageRows())
            if (r->kind == ChatMessageRow::Voice && r->self)
                sent = r;
        QVERIFY(sent);
        const QString local = sent->record.value("localPath").toString();
        QVERIFY(!local.startsWith(qEnvironmentVariable("XDG_RUNTIME_DIR")));
        QVERIFY(local.startsWith(QStandardPaths::writableLocation(QStandardPaths::CacheLocation)));

        // No session is activated on this panel, so its rows can only come from the stored
        // history, and playing one must work without a connected device.
        ChatPanel again(rig.engine.get());
        again.setOwnerUserId(rig.userId);
        again.setFriendContext(rig.userId, QStringLiteral("书房笔记本"));
        ChatMessageRow* replayed = nullptr;
        for (ChatMessageRow* r : again.messageRows())
            if (r->kind == ChatMessageRow::Voice && r->localPath == local)
                replayed = r;
        QVERIFY(replayed);
        A::play(again, replayed);
        QVERIFY(replayed->bubbleText().startsWith(QStringLiteral("正在播放")));
        QVERIFY(waitFor([&] { return VoiceRig::playingIntoSink(::getpid()); }, 3000));
        // Clearing the rows also ends the playback, so nothing is still sounding when the next
        // test starts.
        again.clearMessages();
        QVERIFY(boxes.seen.isEmpty());
    }

    // Released before half a second of audio: refused as too short, its file deleted.
    void tooShortIsNotSent()
    {
        BoxAnswerer boxes;
        const QStringList before = voiceFiles();
        const int rowsBefore = panel->messageRows().size();
        press();
        QVERIFY(A::hold(*panel)->active);
        // Waits for the first captured bytes, since a release with nothing captured may be
        // reported as a failed recording instead of a short one.
        QVERIFY(waitFor([&] { return A::hold(*panel)->buffer.size() > 0; }, 5000));
        // Half a second at 16 kHz mono 16-bit is 16000 bytes. Stopping at 15000 leaves about 31 ms
        // for audio that arrives between this check and the release; beyond that the recording
        // could be long enough to be sent.
        if (A::hold(*panel)->buffer.size() >= 15000)
            QSKIP("the test source delivered half a second at once");
        release();
        QVERIFY(waitFor([&] { return !boxes.seen.isEmpty(); }, 3000));
        QCOMPARE(boxes.seen, QStringList{QStringLiteral("语音|说话时间太短")});
        QCOMPARE(panel->messageRows().size(), rowsBefore);
        QCOMPARE(voiceFiles(), before);
        QCOMPARE(A::voiceButton(*panel)->text(), QStringLiteral("按住 说话"));
    }

    // Released at once: whether nothing or a few milliseconds were captured, nothing is sent
    // and no file is left.
    void instantReleaseLeavesNothing()
    {
        BoxAnswerer boxes;
        const QStringList before = voiceFiles();
        const int rowsBefore = panel->messageRows().size();
        press();
        release();
        QVERIFY(waitFor([&] { return !boxes.seen.isEmpty(); }, 3000));
        // Which box appears depends on whether any audio arrived between the two calls, so both
        // are accepted, but only one box in total.
        QVERIFY2(boxes.seen == QStringList{QStringLiteral("无法录音|录音失败")} ||
                     boxes.seen == QStringList{QStringLiteral("语音|说话时间太短")},
                 qPrintable(boxes.seen.join(',')));
        QCOMPARE(panel->messageRows().size(), rowsBefore);
        QCOMPARE(voiceFiles(), before);
    }

    void refusedPresses_data()
    {
        QTest::addColumn<QString>("why");
        QTest::addColumn<QString>("box");
        QTest::newRow("no device") << "device" << QStringLiteral("无法发送|请先选择已打洞成功的好友终端");
        // A device that is selected but has no session is refused with the same words as no device
        // at all.
        QTest::newRow("device without a session")
            << "stranger" << QStringLiteral("无法发送|请先选择已打洞成功的好友终端");
        QTest::newRow("permission denied")
            << "denied" << QStringLiteral("无法录音|没有麦克风权限，不能发送语音");
        // Here the status is still undecided and the request is answered with no, whereas the row
        // before has the denial already in place. Both must end in the same box.
        QTest::newRow("permission refused when asked")
            << "refused" << QStringLiteral("无法录音|没有麦克风权限，不能发送语音");
    }
    void refusedPresses()
    {
        QFETCH(QString, why);
        QFETCH(QString, box);
        BoxAnswerer boxes;
        if (why == "device")
            panel->setSessionActive(false, QString(), QString());
        if (why == "stranger")
            panel->setSessionActive(true, "dev-nobody-0009", QString());
        if (why == "denied")
            MicPermission::overrideForTesting(MicPermission::Status::Denied, false);
        if (why == "refused")
            MicPermission::overrideForTesting(MicPermission::Status::Undetermined, false);
        const int rowsBefore = panel->messageRows().size();
        // Read after the session change above and before the press, so the later comparison shows
        // that a refused press leaves no recording label behind.
        const QString text = A::voiceButton(*panel)->text();
        press();
        QVERIFY(waitFor([&] { return !boxes.seen.isEmpty(); }, 3000));
        QVERIFY(!A::hold(*panel)->active);
        release(); // a release after a refused press does nothing
        // Gives a second box time to appear; without this wait the exact comparison below could
        // pass too early.
        QTest::qWait(50);
        QCOMPARE(boxes.seen, QStringList{box});
        QCOMPARE(A::voiceButton(*panel)->text(), text);
        QCOMPARE(panel->messageRows().size(), rowsBefore);
    }

    // A press before any decision only asks; once granted, the next press records.
    void permissionIsAskedFirst()
    {
        BoxAnswerer boxes;
        // The second argument is the answer the permission request will get, here yes.
        MicPermission::overrideForTesting(MicPermission::Status::Undetermined, true);
        press();
        QVERIFY(!A::hold(*panel)->active);
        release();
        // The answer comes after the press has returned, so the status has to be waited for. The
        // first press does not turn into a recording afterwards: a new one is needed.
        QVERIFY(waitFor([] { return MicPermission::status() == MicPermission::Status::Granted; }, 2000));
        press();
        QVERIFY(A::hold(*panel)->active);
        QCOMPARE(A::voiceButton(*panel)->text(), QStringLiteral("松开发送"));
        // Deselected while recording: the release ends it and sends nothing, silently.
        const int rowsBefore = panel->messageRows().size();
        const QStringList before = voiceFiles();
        panel->setSessionActive(false, QString(), QString());
        // Long enough to pass the half-second limit. A shorter recording could bring up the
        // too-short box and spoil the check that this release is silent.
        QTest::qWait(600);
        release();
        QVERIFY(!A::hold(*panel)->active);
        QCOMPARE(panel->messageRows().size(), rowsBefore);
        QCOMPARE(voiceFiles().size(), before.size() + 1); // the file stays
        // The button is kept enabled during a recording, so the lost selection shows on it only
        // after the release.
        QVERIFY(!A::voiceButton(*panel)->isEnabled());
        QVERIFY(boxes.seen.isEmpty());
    }

    // At 60 s the recording is sent by itself; the later release does nothing.
    void sixtySecondsSendByThemselves()
    {
        BoxAnswerer boxes;
        press();
        QVERIFY(A::hold(*panel)->active);
        QTest::qWait(700);
        // Moves the start back by 60000 ms, so the next tick sees a hold of more than a minute
        // while only about 700 ms of sound exist. The duration check below uses this gap to tell
        // captured audio from elapsed time.
        A::hold(*panel)->startedAt -= 60000; // as if held for a minute
        const int rowsBefore = panel->messageRows().size();
        // Called directly, so the automatic send has already happened when the next line looks at
        // the recorder.
        A::tick(*panel);
        QVERIFY(!A::hold(*panel)->active);
        QCOMPARE(panel->messageRows().size(), rowsBefore + 1);
        QCOMPARE(A::voiceButton(*panel)->text(), QStringLiteral("按住 说话"));
        // The duration is the captured audio's, not the wall clock's.
        QVERIFY(lastRow(*panel)->record.value("durationMs").toDouble() < 5000);
        release();
        QCOMPARE(panel->messageRows().size(), rowsBefore + 1);
        QVERIFY(boxes.seen.isEmpty());
    }

    // A device chosen during the recording whose engine refuses the file: the own row is
    // there anyway, named, timed and failed.
    void refusedFileShowsAFailedRow()
    {
        BoxAnswerer boxes;
        press();
        QVERIFY(A::hold(*panel)->active);
        // Past the half-second limit, so the recording is long enough to be sent and it is the
        // sending that fails.
        QTest::qWait(800);
        // The target is the device selected at the release, not the one selected at the press.
        panel->setSessionActive(true, "dev-nobody-0009", QString());
        release();
        QVERIFY(waitFor([&] { return !boxes.seen.isEmpty(); }, 3000));
        QCOMPARE(boxes.seen, QStringList{QStringLiteral("发送失败|无法把语音发到所选终端")});
        const QJsonObject rec = lastRow(*panel)->record;
        QCOMPARE(rec.value("sendStatus").toString(), QStringLiteral("failed"));
        QCOMPARE(rec.value("name").toString(), QStringLiteral("语音.wav"));
        QCOMPARE(rec.value("media").toString(), QStringLiteral("voice"));
        QVERIFY(rec.value("durationMs").toDouble() >= 500);
        QVERIFY(QFileInfo(rec.value("localPath").toString()).isFile());
    }

    // A voice row plays through the test sink, shows "正在播放" meanwhile and "语音" after.
    void playsIntoTheSink()
    {
        BoxAnswerer boxes;
        ChatMessageRow* row = toneRow(*panel, "tone-3s.wav", 3.0);
        QVERIFY(row);
        QCOMPARE(row->bubbleText(), QStringLiteral("语音  3\u2033"));
        A::play(*panel, row);
        QCOMPARE(row->bubbleText(), QStringLiteral("正在播放  3\u2033"));
        // Looks for a stream of this very process, so the label alone is not taken as proof that
        // sound is coming out.
        QVERIFY(waitFor([&] { return VoiceRig::playingIntoSink(::getpid()); }, 3000));
        const double rms = VoiceRig::sinkRms(1000);
        QVERIFY2(rms > 0.1, qPrintable(QString::number(rms)));
        QVERIFY(waitFor([&] { return row->bubbleText() == QStringLiteral("语音  3\u2033"); }, 8000));
        // The row is let go when the sound ends by itself, with no click needed.
        QVERIFY(!A::hold(*panel)->playingRow);
        QVERIFY(boxes.seen.isEmpty());
    }

    // A source that matches the sink (48 kHz stereo) in its rate but not its channels, or
    // the other way round, is converted too: a click plays it for its own length, at its
    // own pitch.
    void clickPlaysAnySourceFormat_data()
    {
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("channels");
        QTest::newRow("48 kHz mono") << 48000 << 1;
        QTest::newRow("16 kHz stereo") << 16000 << 2;
    }
    void clickPlaysAnySourceFormat()
    {
        QFETCH(int, rate);
        QFETCH(int, channels);
        BoxAnswerer boxes;
        const QString path = VoiceFile::folder() + QStringLiteral("/tone-%1-%2.wav").arg(rate).arg(channels);
        QFile::remove(path);
        // The length counts frames per channel, so 2 * rate is two seconds for mono and stereo
        // alike: 96000 frames at 48 kHz, 32000 at 16 kHz.
        QVERIFY(WavFile::write(path, VoiceFixtures::tonePcm(rate, channels, 2LL * rate), rate, channels, 16));
        ChatMessageRow* row = panel->appendMessageRow(ChatPanel::Voice, QString(), false, QString(), path,
                                                      QString(), "语音.wav", false, 2000);
        // Listening starts before the click, so the beginning of the tone is not lost from the
        // measured length.
        VoiceRig::SinkListener listener;
        QVERIFY(listener.ok());
        // A real click on the bubble, so the path from the mouse to the playback is tested as
        // well, which A::play() bypasses.
        QTest::mouseClick(row->bubble, Qt::LeftButton);
        QCOMPARE(row->bubbleText(), QStringLiteral("正在播放  2\u2033"));
        // The monitor is drained while it plays, so its pipe never fills and drops sound.
        QVERIFY(waitFor(
            [&] {
                listener.take();
                return row->bubbleText() == QStringLiteral("语音  2\u2033");
            },
            8000));
        // The monitor runs a little behind the card.
        for (QDeadlineTimer tail(500); !tail.hasExpired(); QTest::qWait(20))
            listener.take();
        const VoiceRig::Heard heard = VoiceRig::hear(listener.take());
        // Shows a missing conversion by its length: 48 kHz mono taken as stereo would last 1000
        // ms, and 16 kHz stereo taken as 48 kHz about 667 ms, both far outside the 300 ms allowed.
        QVERIFY2(qAbs(heard.loudMs - 2000) < 300, qPrintable(QStringLiteral("%1 ms").arg(heard.loudMs)));
        // The same mistakes raise the 440 Hz tone to 880 or 1320 Hz, so the pitch gives them away
        // too.
        QVERIFY2(qAbs(heard.hz - 440) < 20, qPrintable(QStringLiteral("%1 Hz").arg(heard.hz)));
        QVERIFY(boxes.seen.isEmpty());
        panel->clearMessages();
    }

    void clicksStopAndSwitch()
    {
        BoxAnswerer boxes;
        ChatMessageRow* a = toneRow(*panel, "tone-a.wav", 4.0);
        ChatMessageRow* b = toneRow(*panel, "tone-b.wav", 4.0);
        A::play(*panel, a);
        // Waits until the sink is really running, so that the stopped state checked below is the
        // result of the second click and not of a playback that never began.
        QVERIFY(waitFor([&] { return A::hold(*panel)->sink->state() == QAudio::ActiveState; }, 3000));
        // Kept for two checks: that the second click stops this sink, and that later playbacks
        // still use the same object.
        QAudioSink* sink = A::hold(*panel)->sink;
        A::play(*panel, a); // the playing row again: stop
        QCOMPARE(a->bubbleText(), QStringLiteral("语音  4\u2033"));
        QCOMPARE(sink->state(), QAudio::StoppedState);
        QVERIFY(!A::hold(*panel)->playingRow);

        A::play(*panel, a);
        QVERIFY(waitFor([&] { return A::hold(*panel)->sink->state() == QAudio::ActiveState; }, 3000));
        A::play(*panel, b); // another voice stops the first
        QCOMPARE(a->bubbleText(), QStringLiteral("语音  4\u2033"));
        QCOMPARE(b->bubbleText(), QStringLiteral("正在播放  4\u2033"));
        QCOMPARE(A::hold(*panel)->playingRow.data(), b);
        QCOMPARE(A::hold(*panel)->sink, sink); // same format: the sink is reused
        panel->clearMessages();
        QVERIFY(!A::hold(*panel)->playingRow);
        QVERIFY(boxes.seen.isEmpty());
    }

    void playbackRefusals()
    {
        BoxAnswerer boxes;
        ChatMessageRow* playing = toneRow(*panel, "tone-long.wav", 5.0);
        A::play(*panel, playing);
        // A row with no local file, as for a voice that has not arrived yet. It gets its own
        // message, different from that for a file that cannot be decoded.
        ChatMessageRow* missing = panel->appendMessageRow(ChatPanel::Voice, QString(), false, QString(),
                                                          QString(), QString(), "语音.wav", true, 2000);
        A::play(*panel, missing);
        const QString junk = VoiceFile::folder() + "/junk.m4a";
        // The file exists and is not empty, so the refusal comes from its content.
        QVERIFY(TestEnv::writeFile(junk, QByteArray(3000, 'j')));
        ChatMessageRow* bad = panel->appendMessageRow(ChatPanel::Voice, QString(), false, QString(), junk,
                                                      QString(), "x", false, 0);
        A::play(*panel, bad);
        QVERIFY(waitFor([&] { return boxes.seen.size() == 2; }, 3000));
        QCOMPARE(boxes.seen, (QStringList{QStringLiteral("提示|语音尚未就绪"),
                                          QStringLiteral("无法播放|这个语音无法播放")}));
        // Neither touched the voice that plays.
        QCOMPARE(A::hold(*panel)->playingRow.data(), playing);
        QCOMPARE(playing->bubbleText(), QStringLiteral("正在播放  5\u2033"));
        panel->clearMessages();
    }

    // The own recording, long Chinese names, both themes: the voice button and card fit.
    void shots()
    {
        // Rendered and measured on every run; kept as PNG only when KESTRUNE_SHOTS names a folder.
        const QString dir = qEnvironmentVariable("KESTRUNE_SHOTS");
        if (!dir.isEmpty())
            QDir().mkpath(dir);
        panel->setSessionActive(true, peer,
                                QStringLiteral("一个名字非常非常长的好友终端（书房里的笔记本电脑）"));
        ChatMessageRow* mine = toneRow(*panel, "tone-shot.wav", 12.0, true);
        QVERIFY(mine);
        ChatMessageRow* other = toneRow(*panel, "tone-shot2.wav", 2.0);
        A::play(*panel, other);
        // The screenshots show a recording in progress next to a voice that was started, with the
        // held button carrying its longer text.
        press();
        QTest::qWait(1100);
        // Updates the seconds on the button now; after 1100 ms the label includes them, which
        // makes it wider than the plain text.
        A::tick(*panel);
        QPushButton* holdButton = nullptr;
        for (QPushButton* b : panel->findChildren<QPushButton*>())
            if (b->text().startsWith(QStringLiteral("松开")))
                holdButton = b;
        QVERIFY(holdButton);
        for (const QString& theme : {QStringLiteral("light"), QStringLiteral("dark")}) {
            // Applies to the whole application, and the dark theme stays on afterwards. A test
            // slot added below this one would run with it.
            Theme::apply(*qApp, theme);
            // The minimum size is asked for after the theme is applied, so each theme is measured
            // at its own smallest size.
            for (const QSize& size : {QSize(720, 560), panel->minimumSizeHint()}) {
                panel->resize(size);
                QTest::qWait(50);
                const QImage shot = panel->grab().toImage();
                // The text must be no wider than the button at either size; the failure message
                // names the label and the panel size.
                QVERIFY2(holdButton->fontMetrics().horizontalAdvance(holdButton->text()) <=
                             holdButton->width(),
                         qPrintable(QStringLiteral("%1 cut at %2x%3")
                                        .arg(holdButton->text())
                                        .arg(size.width())
                                        .arg(size.height())));
                if (!dir.isEmpty())
                    shot.save(QStringLiteral("%1/voice-%2-%3x%4.png")
                                  .arg(dir, theme)
                                  .arg(size.width())
                                  .arg(size.height()));
            }
        }
        // Ends the recording directly on the recorder instead of through the button, so nothing is
        // sent.
        A::hold(*panel)->stop();
        panel->clearMessages();
    }
};

int main(int argc, char** argv)
{
    // Comes before the QApplication so that the audio setup is in place before Qt can open any
    // audio device.
    VoiceRig::isolateAudio();
    QApplication app(argc, argv);
    // Created after the application and so destroyed before it, as the widgets it owns must not
    // outlive the QApplication.
    TestVoice t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_voice.moc"
