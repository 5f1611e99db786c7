/*
 * Drives a ChatPanel directly, feeding it records, download results and settlements, and checks
 * the rows, the stored history, the inbox settings and the download maps that come of it. Tests
 * that need a panel get it from fresh(), after init has cleared the chat state; cleanup destroys
 * it again. A record goes in through onChatMessage, becomes a row or is filed under its friend,
 * and is later changed by onDownloadFinished, onDownloadFailed or onChatSettled, which find it by
 * chat path or cid. setFriendContext rebuilds the rows from the history, so many tests switch away
 * and back to see that the stored record replays the same.
 */
#include "ChatMediaFixture.h"
#include "DevicesRig.h" // BoxAnswerer

#include "ChatPanelFixture.h"
#include "support/TestEnv.h"
#include "ui/chat/ChatMessageRow.h"
#include "ui/chat/ChatPanel.h"
#include "ui/kit/Theme.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QTextEdit>

// The conversation view without a network: routing of incoming records, replay and
// settlement, the inbox, rows and their pointer rules, deleting, and chat-file bookkeeping.
// Sending over real sessions is covered by the two-process chat test.
class ChatPanelTestAccess
{
public:
    // Fetches that belong to a conversation not on screen. The key is the chat path and the value
    // is the sender's device ID, a line feed and the target file, for example dev-5, the line feed
    // and the download folder's 0a1b2c3d_y.txt. A fetch moves here when its conversation is left
    // and back to the open map when it is opened again.
    static QHash<QString, QString>& parked(ChatPanel* p) { return p->parkedChatDownloads; }
    // Fetches of the conversation on screen, with values that begin with the device ID in the same
    // way. An empty map after a conversation is reopened is how the tests tell that no file was
    // asked for again.
    static QHash<QString, QString>& open(ChatPanel* p) { return p->openChatDownloads; }
    static QHash<QString, ChatMessageRow*>& byChatPath(ChatPanel* p) { return p->rowsByChatPath; }
    static void persist(ChatPanel* p) { p->persistCurrentHistory(); }
    static QLabel* note(ChatPanel* p) { return p->noteLabel; }
    static QLabel* title(ChatPanel* p) { return p->titleLabel; }
    static QPushButton* deleteButton(ChatPanel* p) { return p->deleteButton; }
};
using A = ChatPanelTestAccess;

namespace {

// The form that isValidChatPath accepts: the __chat__/ prefix and a lower-case UUID. The first
// eight characters after the prefix, 0a1b2c3d, return in the target file names expected further
// down.
const QString kChatPath = QStringLiteral("__chat__/0a1b2c3d-1111-4222-8333-444455556666");

// Builds a text record as a peer sends it. A peer of 0 leaves peerUserId out altogether, so the
// panel has to work out the sender from the device ID.
QJsonObject incomingText(qint64 peer, const QString& text, const QString& device = QStringLiteral("dev-f"))
{
    QJsonObject o{{QStringLiteral("kind"), QStringLiteral("text")},
                  {QStringLiteral("text"), text},
                  {QStringLiteral("fromDeviceId"), device}};
    if (peer > 0)
        o.insert(QStringLiteral("peerUserId"), peer);
    return o;
}

// The bubble texts from oldest to newest row, so that one comparison checks the number, order and
// content of the rows together.
QStringList texts(ChatPanel& p)
{
    QStringList out;
    for (ChatMessageRow* r : p.messageRows())
        out.append(r->bubbleText());
    return out;
}

// Press and release are separate helpers because a long press needs time to pass between the two;
// a click from QTest would send both at once.
void press(QWidget* w, QPoint at = QPoint(5, 5))
{
    QTest::mousePress(w, Qt::LeftButton, Qt::NoModifier, at);
}

void release(QWidget* w, QPoint at = QPoint(5, 5))
{
    QTest::mouseRelease(w, Qt::LeftButton, Qt::NoModifier, at);
}

// Sends the move straight to the widget, so the result does not depend on where the real cursor
// is. A move is not caused by a button, hence NoButton first; the held left button goes into the
// second button argument, which makes it a drag.
void moveTo(QWidget* w, QPoint at)
{
    QMouseEvent e(QEvent::MouseMove, at, w->mapToGlobal(at), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

} // namespace

// Qt Test runs the private slots one after another. A slot ending in _data fills the table, and
// the slot with the same name without that ending then runs once per table row, with init before
// and cleanup after each run.
class TestChatPanel : public QObject, public ChatPanelFixture
{
    Q_OBJECT

private Q_SLOTS:
    void init() { clearChatState(); }
    // A panel that is destroyed still writes the messages it was holding, so it has to go before
    // the next init clears the chat state. Otherwise records of one test could turn up in the
    // next.
    void cleanup() { panel.reset(); }

    void returnSendsShiftReturnBreaksTheLine_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("mods");
        QTest::addColumn<bool>("submits");
        QTest::newRow("Return") << int(Qt::Key_Return) << int(Qt::NoModifier) << true;
        QTest::newRow("Ctrl+Return") << int(Qt::Key_Return) << int(Qt::ControlModifier) << true;
        QTest::newRow("Shift+Return") << int(Qt::Key_Return) << int(Qt::ShiftModifier) << false;
        // Qt reports the keypad key as Key_Enter, apart from Key_Return. Here it is expected to
        // break the line like Shift+Return, not to send.
        QTest::newRow("keypad Enter") << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << false;
    }
    void returnSendsShiftReturnBreaksTheLine()
    {
        QFETCH(int, key);
        QFETCH(int, mods);
        QFETCH(bool, submits);
        ChatPanel& p = fresh();
        auto* input = p.findChild<QTextEdit*>(QStringLiteral("ChatInput"));
        QVERIFY(input);
        // No device is selected in this test and a disabled widget takes no key events, so the
        // input is enabled by hand.
        input->setEnabled(true);
        input->setPlainText(QStringLiteral("你好"));
        // setPlainText leaves the cursor at the start. Without this move the line break would land
        // in front of the text and the expected text, which ends in a break, would not match.
        input->moveCursor(QTextCursor::End);
        // Has to exist before the key press, since it answers the warning box that a submit opens.
        // It collects what it saw as the title, a bar and the text.
        BoxAnswerer boxes;
        QTest::keyClick(input, Qt::Key(key), Qt::KeyboardModifiers(mods));
        // Submitting without a device only warns; the text stays.
        QCOMPARE(input->toPlainText(), submits ? QStringLiteral("你好") : QStringLiteral("你好\n"));
        QTRY_COMPARE(boxes.seen.size(), submits ? 1 : 0);
        if (submits)
            QCOMPARE(boxes.seen.first(), QStringLiteral("无法发送|请先选择已打洞成功的好友终端"));
    }

    // A media text of voice or file settles the kind whatever the suffix says; otherwise the
    // suffix decides, with its case ignored. IMAGE in capitals is not a media text, so a.mkv stays
    // a video, and a .wav without a media text is a plain file and not a voice message.
    void mediaKindFromName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("media");
        QTest::addColumn<int>("kind");
        QTest::newRow("upper-case JPG") << "IMG.JPG"
                                        << "" << int(ChatPanel::Image);
        QTest::newRow("wav without media") << "语音.wav"
                                           << "" << int(ChatPanel::File);
        QTest::newRow("png marked voice") << "a.png"
                                          << "voice" << int(ChatPanel::Voice);
        QTest::newRow("IMAGE is no media text") << "a.mkv"
                                                << "IMAGE" << int(ChatPanel::Video);
        QTest::newRow("file wins over suffix") << "a.mp4"
                                               << "file" << int(ChatPanel::File);
        QTest::newRow("no suffix") << "README"
                                   << "" << int(ChatPanel::File);
    }
    void mediaKindFromName()
    {
        QFETCH(QString, name);
        QFETCH(QString, media);
        QFETCH(int, kind);
        QCOMPARE(int(ChatPanel::mediaKindFromName(name, media)), kind);
    }

    // The file name is made of the first eight characters of the chat path's last part, an
    // underscore and the offered name, with forbidden characters turned into underscores. For
    // a\b:c*d?e the first eight are a\b:c*d?, which become a_b_c_d_; adding _n gives a_b_c_d__n.
    void targetNamesStayInTheDownloadFolder_data()
    {
        QTest::addColumn<QString>("chatPath");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("file");
        QTest::newRow("uuid and name") << kChatPath << "report.pdf"
                                       << "0a1b2c3d_report.pdf";
        QTest::newRow("parent step") << kChatPath << "../x.exe"
                                     << "0a1b2c3d_.._x.exe";
        QTest::newRow("odd last part") << "__chat__/a\\b:c*d?e"
                                       << "n"
                                       << "a_b_c_d__n";
        // An empty name or one of dots alone is replaced by file. A name of forbidden characters
        // alone is not: each becomes an underscore, so <>| gives three of them after the
        // separating one.
        QTest::newRow("empty name") << kChatPath << ""
                                    << "0a1b2c3d_file";
        QTest::newRow("dots only") << kChatPath << ".."
                                   << "0a1b2c3d_file";
        QTest::newRow("forbidden only") << kChatPath << "<>|"
                                        << "0a1b2c3d____";
    }
    void targetNamesStayInTheDownloadFolder()
    {
        QFETCH(QString, chatPath);
        QFETCH(QString, name);
        QFETCH(QString, file);
        const QString t = ChatPanel::chatTargetPath(QStringLiteral("/d"), chatPath, name);
        QCOMPARE(t, QStringLiteral("/d/") + file);
        // The dots of a name such as ../x.exe are kept, as .._x.exe. Checking the folder too shows
        // that they are now part of a file name and no longer a step out of /d.
        QCOMPARE(QFileInfo(t).absolutePath(), QStringLiteral("/d"));
    }

    void onlyEngineMadeChatPathsAreFetched_data()
    {
        QTest::addColumn<QString>("chatPath");
        QTest::addColumn<bool>("valid");
        QTest::newRow("engine form") << kChatPath << true;
        // toUpper changes the prefix as well. Putting the lower-case prefix back leaves the
        // capital letters of the UUID as the one reason to refuse the path.
        QTest::newRow("upper case") << kChatPath.toUpper().replace(QStringLiteral("__CHAT__"),
                                                                   QStringLiteral("__chat__"))
                                    << false;
        QTest::newRow("share path") << "docs/a.txt" << false;
        QTest::newRow("traversal") << "__chat__/../../etc/passwd" << false;
        QTest::newRow("suffix") << kChatPath + "/x" << false;
        // In many regular expression engines a closing $ also matches just before a final line
        // feed. This row fails for a check written that way, because the whole string has to
        // match.
        QTest::newRow("trailing line feed") << kChatPath + "\n" << false;
        QTest::newRow("trailing space") << kChatPath + " " << false;
        QTest::newRow("trailing NUL") << kChatPath + QChar(0) << false;
    }
    void onlyEngineMadeChatPathsAreFetched()
    {
        QFETCH(QString, chatPath);
        QFETCH(bool, valid);
        QCOMPARE(ChatPanel::isValidChatPath(chatPath), valid);
    }

    void chatDownloadsGoUnderTheUsersDownloadLocation()
    {
        ChatPanel& p = fresh();
        const QString base = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
        QCOMPARE(p.chatDownloadDir(), QDir::cleanPath(base + QStringLiteral("/downloads")));
        // The folder must exist after the call, not merely be named by it.
        QVERIFY(QFileInfo(p.chatDownloadDir()).isDir());
    }

    void rowTexts_data()
    {
        // The number is a ChatMessageRow::Kind: 3 takes the file branch below, 4 the voice branch.
        // The value is a size in bytes for the first and a length in milliseconds for the second,
        // and 0 means unknown for both.
        QTest::addColumn<int>("kind");
        QTest::addColumn<qint64>("value");
        QTest::addColumn<QString>("text");
        QTest::newRow("empty file") << 3 << qint64(0) << "[文件] a.bin\n- 字节 · 双击打开";
        QTest::newRow("file") << 3 << qint64(1234) << "[文件] a.bin\n1234 字节 · 双击打开";
        QTest::newRow("voice unknown") << 4 << qint64(0) << "语音";
        // Lengths are rounded to the nearest second but a known one does not fall below one
        // second: 1 ms shows 1, 1499 ms shows 1 and 1500 ms shows 2.
        QTest::newRow("voice 1 ms") << 4 << qint64(1) << "语音  1\u2033";
        QTest::newRow("voice 1499 ms") << 4 << qint64(1499) << "语音  1\u2033";
        QTest::newRow("voice 1500 ms") << 4 << qint64(1500) << "语音  2\u2033";
        // Nothing longer than ten minutes ever plays: such a length is not shown.
        QTest::newRow("voice negative") << 4 << qint64(-5) << "语音";
        // The limit itself is still shown: 600000 ms gives 600 seconds, while one millisecond more
        // gives the label without a length.
        QTest::newRow("voice ten minutes") << 4 << qint64(600000) << "语音  600\u2033";
        QTest::newRow("voice past ten minutes") << 4 << qint64(600001) << "语音";
    }
    void rowTexts()
    {
        QFETCH(int, kind);
        QFETCH(qint64, value);
        QFETCH(QString, text);
        ChatMessageRow row(ChatMessageRow::Kind(kind), false, QStringLiteral("10:00"));
        if (kind == ChatMessageRow::File)
            row.setFileCard(QStringLiteral("a.bin"), value, QString());
        else
            row.setVoiceCard(value, false);
        QCOMPARE(row.bubbleText(), text);
    }

    void voiceRowWaitingKeepsItsDuration()
    {
        ChatPanel& p = fresh();
        ChatMessageRow* r = p.appendMessageRow(ChatPanel::Voice, QString(), false, QString(), QString(),
                                               kChatPath, QStringLiteral("语音.wav"), true, 2600);
        QCOMPARE(r->bubbleText(), QStringLiteral("语音接收中…"));
        // A length of 0 says that nothing new is known, so the row keeps the 2600 ms it was
        // created with and shows them rounded to 3 seconds. Were 0 stored, the length would be
        // lost the moment the download ends.
        r->setVoiceCard(0, false);
        QCOMPARE(r->bubbleText(), QStringLiteral("语音  3\u2033"));
    }

    // A voice record's length as a peer sends it and as the history replays it: any number
    // is read without an out-of-range conversion, and one no voice message can have is not
    // shown.
    void voiceLengthsFromRecords_data()
    {
        // JSON numbers are read as doubles, so a record can carry a length such as 1e300.
        // Converting a double that does not fit into an integer type is undefined in C++, so the
        // range has to be checked before the conversion.
        QTest::addColumn<double>("durationMs");
        QTest::addColumn<QString>("shown");
        QTest::newRow("2600 ms") << 2600.0 << "语音  3\u2033";
        // Rounding first to whole milliseconds would make this 2500 and then 3 seconds. The
        // expected 2 holds if the fraction is cut off or carried along until the seconds are
        // rounded.
        QTest::newRow("fraction") << 2499.9 << "语音  2\u2033";
        QTest::newRow("negative") << -1500.0 << "语音";
        QTest::newRow("1e18 ms") << 1e18 << "语音";
        QTest::newRow("1e300 ms") << 1e300 << "语音";
    }
    void voiceLengthsFromRecords()
    {
        QFETCH(double, durationMs);
        QFETCH(QString, shown);
        const QString wav = TestEnv::scratchDir() + QStringLiteral("/语音.wav");
        QVERIFY(TestEnv::writeFile(wav, "RIFF"));
        // A second chat path keeps the replayed row apart from the arriving one, since
        // onDownloadFinished names the file it is about by chat path.
        const QString stored = QStringLiteral("__chat__/0a1b2c3d-1111-4222-8333-000000000001");
        const QJsonObject voice{{QStringLiteral("kind"), QStringLiteral("file")},
                                {QStringLiteral("media"), QStringLiteral("voice")},
                                {QStringLiteral("name"), QStringLiteral("语音.wav")},
                                {QStringLiteral("durationMs"), durationMs},
                                {QStringLiteral("peerUserId"), 5},
                                {QStringLiteral("fromDeviceId"), QStringLiteral("dev-5")}};
        ChatPanel& p = fresh();
        QJsonObject old = voice;
        old.insert(QStringLiteral("chatPath"), stored);
        old.insert(QStringLiteral("localPath"), wav);
        old.insert(QStringLiteral("self"), false);
        p.historyStore().saveMessages(5, {old});
        // The record was stored before the conversation opened, so this row comes from the replay.
        // The second record below takes the live route: it shows the waiting text first and its
        // length once the download is reported finished. Both routes must show the same text for
        // the same number.
        p.setFriendContext(5, QString());
        QCOMPARE(p.messageRows().first()->bubbleText(), shown);

        QJsonObject arriving = voice;
        arriving.insert(QStringLiteral("chatPath"), kChatPath);
        p.onChatMessage(arriving, false);
        QCOMPARE(p.messageRows().last()->bubbleText(), QStringLiteral("语音接收中…"));
        p.onDownloadFinished(kChatPath, wav, false);
        QCOMPARE(p.messageRows().last()->bubbleText(), shown);
    }

    // The colour follows from the text of the mark: the failure text gets the red one, the sending
    // text the muted one. An empty text hides the label.
    void sendMarkColoursAndHides()
    {
        ChatMessageRow row(ChatMessageRow::Text, true, QString());
        row.setSendMark(QStringLiteral("发送中"));
        QVERIFY(row.sendMark->styleSheet().contains(QStringLiteral("#6d7e96")));
        QCOMPARE(row.sendMarkText(), QStringLiteral("发送中"));
        row.setSendMark(QStringLiteral("发送失败"));
        QVERIFY(row.sendMark->styleSheet().contains(QStringLiteral("#ff5d6c")));
        row.setSendMark(QString());
        QCOMPARE(row.sendMarkText(), QString());
        // The row is never put on screen here, so isVisible would be false for a label with a mark
        // too. isHidden tells whether the label itself was hidden.
        QVERIFY(row.sendMark->isHidden());
    }

    void imagesWiderThan280AreScaled_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("shown");
        // 280 is the largest width shown unscaled: 281 comes down to 280, and 100 stays 100
        // because smaller pictures are not enlarged.
        QTest::newRow("280") << 280 << 280;
        QTest::newRow("281") << 281 << 280;
        QTest::newRow("100") << 100 << 100;
    }
    void imagesWiderThan280AreScaled()
    {
        QFETCH(int, width);
        QFETCH(int, shown);
        const QString path = TestEnv::scratchDir() + QStringLiteral("/w%1.png").arg(width);
        QImage img(width, 50, QImage::Format_RGB32);
        img.fill(Qt::red);
        QVERIFY(img.save(path));
        ChatMessageRow row(ChatMessageRow::Image, false, QString());
        row.setImagePreview(path);
        auto* l = row.findChild<QLabel*>(QStringLiteral("ChatMediaLabel"));
        QVERIFY(l);
        QCOMPARE(l->pixmap().width(), shown);
    }

    void badMediaFallsBackToNameAndPlaceholder()
    {
        const QString fake = TestEnv::scratchDir() + QStringLiteral("/假图.png");
        QVERIFY(TestEnv::writeFile(fake, "not an image"));
        ChatMessageRow img(ChatMessageRow::Image, false, QString());
        img.setImagePreview(fake);
        // With no picture to show, the row falls back to the file name taken from the path, so the
        // user still sees which file it is.
        QCOMPARE(img.bubbleText(), QStringLiteral("假图.png"));
        // A picture claiming a huge size is not decoded at all.
        QByteArray bomb = QByteArray::fromHex("89504e470d0a1a0a0000000d49484452") +
                          QByteArray::fromHex("0000ffff0000ffff0806000000");
        const QString bombPath = TestEnv::scratchDir() + QStringLiteral("/bomb.png");
        QVERIFY(TestEnv::writeFile(bombPath, bomb));
        QVERIFY(ChatMedia::imagePreview(bombPath, 280).isNull());

        const QString video = TestEnv::scratchDir() + QStringLiteral("/坏.mp4");
        QVERIFY(TestEnv::writeFile(video, QByteArray(5000, 'v')));
        // A failed thumbnail is the placeholder itself and not a null image. The test with real
        // videos relies on this when it tells success by the result being different from the
        // placeholder.
        QCOMPARE(ChatMedia::videoThumbnail(video), ChatMedia::videoPlaceholder());
        QCOMPARE(ChatMedia::videoPlaceholder().size(), QSize(240, 140));
        // One sample lies near the corner and one at half height, left of the centre, so both the
        // background and what is drawn over it are checked.
        QCOMPARE(ChatMedia::videoPlaceholder().pixelColor(5, 5), QColor(QStringLiteral("#141c2b")));
        QCOMPARE(ChatMedia::videoPlaceholder().pixelColor(100, 70), QColor(QStringLiteral("#2ec8ff")));
    }

    void videosGetAFrameWithThePlayMark_data()
    {
        QTest::addColumn<QString>("suffix");
        QTest::newRow("mp4") << "mp4";
        QTest::newRow("avi") << "avi";
        QTest::newRow("mkv") << "mkv";
    }
    void videosGetAFrameWithThePlayMark()
    {
        QFETCH(QString, suffix);
        const QString path = TestEnv::scratchDir() + QStringLiteral("/片段.") + suffix;
        QVERIFY(ChatMediaFixture::writeVideo(path));
        const QImage thumb = ChatMedia::videoThumbnail(path);
        QVERIFY(thumb != ChatMedia::videoPlaceholder());
        // The height is the tighter side: 140 / 96 is about 1.458, and 160 times that is 233.3,
        // cut to 233. Filling the width of 240 would need a height of 144.
        QCOMPARE(thumb.size(), QSize(233, 140)); // 160 x 96 fitted into 240 x 140
        // Just right of the centre is inside the play mark, so white here shows that the mark was
        // drawn over the decoded frame.
        QCOMPARE(thumb.pixelColor(thumb.width() / 2 + 2, thumb.height() / 2), QColor(Qt::white));
        // Same bytes under a name FFmpeg is not allowed to read: only local files are opened.
        QVERIFY(ChatMedia::videoThumbnail(QStringLiteral("http://127.0.0.1:1/x.mp4")) ==
                ChatMedia::videoPlaceholder());
    }

    void longPressSelectsAndClickToggles()
    {
        ChatPanel& p = fresh();
        p.show();
        for (int i = 0; i < 2; ++i)
            p.appendMessageRow(ChatPanel::Text, QStringLiteral("行 %1").arg(i), false, QString(), {}, {}, {},
                               false, 0);
        ChatMessageRow* a = p.messageRows().at(0);
        ChatMessageRow* b = p.messageRows().at(1);
        press(a);
        // The wait runs the event loop, so the long-press timer can fire while the button is still
        // down. The extra 100 ms allow for a timer that fires late.
        QTest::qWait(ChatMessageRow::kLongPressMs + 100);
        release(a);
        QVERIFY(p.inSelectionMode());
        QVERIFY(a->selected); // the release after the long press does not toggle it back
        QVERIFY(A::deleteButton(&p)->isEnabled());
        // Selection mode is set on the rows together, the selection on each row by itself. Row b
        // has to know the mode although it was not pressed, because that is what lets a short
        // click on it select it.
        QVERIFY(b->selectionMode && !b->selected);
        press(b);
        release(b);
        QVERIFY(b->selected);
        // The second click on b takes it out of the selection again and leaves a alone. The click
        // on a then removes the last selected row, which ends selection mode and disables the
        // delete button without any further step.
        press(b);
        release(b);
        press(a);
        release(a);
        QVERIFY(!p.inSelectionMode());
        QVERIFY(!A::deleteButton(&p)->isEnabled());
    }

    void movingMoreThan12PixelsCancelsTheLongPress_data()
    {
        QTest::addColumn<QPoint>("to");
        QTest::addColumn<bool>("longPress");
        // The distance is the sum of both axes from the press at (5, 5): 6 + 6 = 12 still counts
        // as holding still, 7 + 6 = 13 does not. Measured in a straight line both moves are under
        // 10 pixels, so the two rows also pin down the way of measuring.
        QTest::newRow("12") << QPoint(5 + 6, 5 + 6) << true;
        QTest::newRow("13") << QPoint(5 + 7, 5 + 6) << false;
    }
    void movingMoreThan12PixelsCancelsTheLongPress()
    {
        QFETCH(QPoint, to);
        QFETCH(bool, longPress);
        ChatPanel& p = fresh();
        p.show();
        ChatMessageRow* r = p.appendMessageRow(ChatPanel::Text, QStringLiteral("文字"), false, QString(), {},
                                               {}, {}, false, 0);
        press(r);
        moveTo(r, to);
        QTest::qWait(ChatMessageRow::kLongPressMs + 100);
        QCOMPARE(p.inSelectionMode(), longPress);
    }

    void incomingRecordsAreFiledUnderTheirSender()
    {
        ChatPanel& p = fresh();
        QSignalSpy spy(&p, &ChatPanel::incomingMessage);
        p.setFriendContext(5, QStringLiteral("阿五"));
        // Selects dev-5 without an active session. The selected device is what ties an unsigned
        // record to the open conversation: the one from dev-5 below is taken in, the one from
        // dev-x is not.
        p.setSessionActive(false, QStringLiteral("dev-5"), QString());
        p.onChatMessage(incomingText(5, QStringLiteral("给我的")), false);
        p.onChatMessage(incomingText(6, QStringLiteral("另一位")), false);
        // Without a sender ID: shown only when it came from the selected device.
        p.onChatMessage(incomingText(0, QStringLiteral("所选终端"), QStringLiteral("dev-5")), false);
        p.onChatMessage(incomingText(0, QStringLiteral("陌生终端"), QStringLiteral("dev-x")), false);
        QCOMPARE(texts(p), QStringList({QStringLiteral("给我的"), QStringLiteral("所选终端")}));
        // The signal reports what arrived, not what was shown or stored, so the record from the
        // unknown device counts as well.
        QCOMPARE(spy.size(), 4);
        QCOMPARE(spy.at(1).at(0).toJsonObject(), incomingText(6, QStringLiteral("另一位")));
        const QJsonArray six = p.historyStore().loadMessages(6);
        QCOMPARE(six.size(), 1);
        // The default of true makes a missing key fail the check: self has to be stored as an
        // explicit false.
        QCOMPARE(six.at(0).toObject().value(QStringLiteral("self")).toBool(true), false);
        QCOMPARE(p.historyStore().loadMessages(5).size(), 2);
        QVERIFY(p.lastIncomingAt(6) > 0);
        // A device seen for friend 6 files its unsigned records under friend 6.
        p.onChatMessage(incomingText(0, QStringLiteral("六的终端"), QStringLiteral("dev-f")), false);
        // The default device dev-f came with a record of friend 5 and then with one of friend 6.
        // The unsigned record goes to 6, although 5 is the open conversation.
        QCOMPARE(p.historyStore().loadMessages(6).size(), 2);
    }

    // The record claims to be an own message with a file on this machine. The panel must drop
    // localPath, sendStatus and error and set self to false, so that the row waits for a download
    // from the peer and does not point at secret.txt.
    void aHostileRecordIsNeitherOwnNorALocalFile()
    {
        ChatPanel& p = fresh();
        p.setFriendContext(5, QStringLiteral("阿五"));
        const QString secret = TestEnv::scratchDir() + QStringLiteral("/secret.txt");
        QVERIFY(TestEnv::writeFile(secret, "private"));
        QSignalSpy spy(&p, &ChatPanel::incomingMessage);
        QJsonObject hostile{{QStringLiteral("kind"), QStringLiteral("file")},
                            {QStringLiteral("name"), QStringLiteral("secret.txt")},
                            {QStringLiteral("chatPath"), kChatPath},
                            {QStringLiteral("localPath"), secret},
                            {QStringLiteral("self"), true},
                            {QStringLiteral("sendStatus"), QStringLiteral("failed")},
                            {QStringLiteral("error"), QStringLiteral("伪造")},
                            {QStringLiteral("peerUserId"), 5},
                            {QStringLiteral("fromDeviceId"), QStringLiteral("dev-5")}};
        p.onChatMessage(hostile, false);
        QCOMPARE(p.messageRows().size(), 1);
        ChatMessageRow* r = p.messageRows().first();
        QVERIFY(!r->self);
        QVERIFY(r->localPath.isEmpty());
        QCOMPARE(r->bubbleText(), QStringLiteral("文件接收中… secret.txt"));
        QCOMPARE(r->sendMarkText(), QString());
        for (const char* k : {"localPath", "sendStatus", "error"})
            QVERIFY2(!r->record.contains(QLatin1String(k)), k);
        QCOMPARE(r->record.value(QStringLiteral("self")).toBool(true), false);
        QVERIFY(!spy.at(0).at(0).toJsonObject().contains(QStringLiteral("localPath")));
        // The waiting fetch is tied to the fromDeviceId of the record. No device has been selected
        // in this test, so the ID cannot have come from there.
        QVERIFY(A::open(&p).value(kChatPath).startsWith(QStringLiteral("dev-5\n")));
        // Replayed, it is still a peer's file waiting for its download.
        p.setFriendContext(0, QString());
        p.setFriendContext(5, QStringLiteral("阿五"));
        QVERIFY(!p.messageRows().first()->self);
        QVERIFY(p.messageRows().first()->localPath.isEmpty());
    }

    // Whatever route a record takes (shown, filed under a closed conversation, or neither),
    // the keys only this client sets never leave the panel as the peer's.
    void incomingMessagesCarryNoLocalOnlyKey_data()
    {
        QTest::addColumn<qint64>("peer");
        QTest::addColumn<QString>("device");
        QTest::addColumn<int>("stored"); // the friend whose history keeps it, 0 for none
        QTest::newRow("open conversation") << qint64(5) << "dev-5" << 5;
        QTest::newRow("closed conversation") << qint64(6) << "dev-6" << 6;
        // Without a sender ID, and with a device that is neither selected nor seen before, there
        // is no friend to file the record under. The signal still has to come, and without the
        // local keys.
        QTest::newRow("unknown sender") << qint64(0) << "dev-x" << 0;
    }
    void incomingMessagesCarryNoLocalOnlyKey()
    {
        QFETCH(qint64, peer);
        QFETCH(QString, device);
        QFETCH(int, stored);
        ChatPanel& p = fresh();
        p.setFriendContext(5, QStringLiteral("阿五"));
        QSignalSpy spy(&p, &ChatPanel::incomingMessage);
        QJsonObject hostile = incomingText(peer, QStringLiteral("伪装成自己的消息"), device);
        const QStringList localOnly = {QStringLiteral("localPath"),  QStringLiteral("self"),
                                       QStringLiteral("sendStatus"), QStringLiteral("error"),
                                       QStringLiteral("cid"),        QStringLiteral("sentAt")};
        hostile.insert(QStringLiteral("localPath"), TestEnv::scratchDir());
        hostile.insert(QStringLiteral("self"), true);
        hostile.insert(QStringLiteral("sendStatus"), QStringLiteral("sent"));
        hostile.insert(QStringLiteral("error"), QStringLiteral("伪造"));
        hostile.insert(QStringLiteral("cid"), QStringLiteral("c-forged"));
        hostile.insert(QStringLiteral("sentAt"), 1234);
        p.onChatMessage(hostile, false);
        QCOMPARE(spy.size(), 1);
        const QJsonObject reported = spy.at(0).at(0).toJsonObject();
        for (const QString& k : localOnly)
            QVERIFY2(!reported.contains(k), qPrintable(k));
        QCOMPARE(reported.value(QStringLiteral("text")).toString(), QStringLiteral("伪装成自己的消息"));
        if (stored > 0) {
            const QJsonObject rec = p.historyStore().loadMessages(stored).at(0).toObject();
            QCOMPARE(rec.value(QStringLiteral("self")).toBool(true), false);
            for (const QString& k : localOnly) {
                // The panel itself writes self as false into the stored record, so this key is
                // checked by value above and left out here. The record in the signal may not carry
                // even that one.
                if (k != QLatin1String("self"))
                    QVERIFY2(!rec.contains(k), qPrintable(k));
            }
        }
    }

    // A kind without a display of its own, such as sticker, gets a fixed placeholder text. The
    // history keeps the kind as it was sent and does not store the record as text.
    void otherKindsShowAPlaceholderAndKeepTheirMembers()
    {
        ChatPanel& p = fresh();
        p.setFriendContext(5, QString());
        QJsonObject sticker = incomingText(5, QString());
        sticker.insert(QStringLiteral("kind"), QStringLiteral("sticker"));
        p.onChatMessage(sticker, false);
        QCOMPARE(texts(p), QStringList({QStringLiteral("[消息]")}));
        QCOMPARE(p.historyStore().loadMessages(5).at(0).toObject().value(QStringLiteral("kind")).toString(),
                 QStringLiteral("sticker"));
    }

    // An own record still pending at replay counts as sending only while it is recent. One of
    // 20001 ms or without a sentAt is marked failed, since no settlement can be expected for it
    // any more.
    void replayFailsStalePendingRecords()
    {
        ChatPanel& p = fresh();
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        // Builds an own pending text that uses its cid as the text too. A sentAt of 0 leaves the
        // key out, which gives the record of unknown age.
        auto own = [](const QString& cid, qint64 sentAt) {
            QJsonObject o{{QStringLiteral("kind"), QStringLiteral("text")},
                          {QStringLiteral("text"), cid},
                          {QStringLiteral("cid"), cid},
                          {QStringLiteral("self"), true},
                          {QStringLiteral("sendStatus"), QStringLiteral("pending")}};
            if (sentAt > 0)
                o.insert(QStringLiteral("sentAt"), sentAt);
            return o;
        };
        // A little headroom for the time the replay takes to start.
        p.historyStore().saveMessages(5, {own(QStringLiteral("recent"), now - 19000),
                                          own(QStringLiteral("old"), now - 20001),
                                          own(QStringLiteral("none"), 0)});
        p.setFriendContext(5, QString());
        QStringList marks;
        for (ChatMessageRow* r : p.messageRows())
            marks.append(r->sendMarkText());
        QCOMPARE(marks, QStringList({QStringLiteral("发送中"), QStringLiteral("发送失败"),
                                     QStringLiteral("发送失败")}));
        // The verdict has to reach the stored record as well as the row; otherwise the history
        // would go on saying pending for a message shown as failed.
        const QJsonArray stored = p.historyStore().loadMessages(5);
        QCOMPARE(stored.at(0).toObject().value(QStringLiteral("sendStatus")).toString(),
                 QStringLiteral("pending"));
        QCOMPARE(stored.at(1).toObject().value(QStringLiteral("sendStatus")).toString(),
                 QStringLiteral("failed"));

        // Settlement by cid: a late success turns a failed record sent, a repeat changes nothing.
        const qint64 touched = p.historyStore().historyTouchedAt(5);
        QTest::qWait(20);
        p.onChatSettled(QStringLiteral("old"), true);
        QCOMPARE(p.messageRows().at(1)->sendMarkText(), QString());
        QCOMPARE(
            p.historyStore().loadMessages(5).at(1).toObject().value(QStringLiteral("sendStatus")).toString(),
            QStringLiteral("sent"));
        // Comparing the bytes of the file is stricter than comparing records: a repeated
        // settlement must leave the stored file exactly as it was.
        const QByteArray before = TestEnv::readFile(p.historyStore().filePath(5));
        p.onChatSettled(QStringLiteral("old"), true);
        QCOMPARE(TestEnv::readFile(p.historyStore().filePath(5)), before);
        QVERIFY(touched > 0);
    }

    // A settlement carries the cid and the outcome but no friend. With the conversation closed
    // there is no row to look in, so the record has to be found in the history of the friend it
    // was sent to, even though another friend is open.
    void aSettlementAfterTheConversationClosedReachesItsRecord()
    {
        ChatPanel& p = fresh();
        p.setFriendContext(5, QString());
        p.onChatMessage(QJsonObject{{QStringLiteral("kind"), QStringLiteral("text")},
                                    {QStringLiteral("text"), QStringLiteral("在路上")},
                                    {QStringLiteral("cid"), QStringLiteral("c-late")},
                                    {QStringLiteral("sendStatus"), QStringLiteral("pending")},
                                    {QStringLiteral("sentAt"), QDateTime::currentMSecsSinceEpoch()}},
                        true);
        p.setFriendContext(6, QString());
        QVERIFY(p.messageRows().isEmpty()); // nothing of 5 is adopted by 6
        p.onChatSettled(QStringLiteral("c-late"), true);
        QCOMPARE(
            p.historyStore().loadMessages(5).at(0).toObject().value(QStringLiteral("sendStatus")).toString(),
            QStringLiteral("sent"));
        QVERIFY(p.historyStore().loadMessages(6).isEmpty());
    }

    void anOwnMessageWithoutAFriendIsNotStored()
    {
        ChatPanel& p = fresh();
        p.onChatMessage(QJsonObject{{QStringLiteral("kind"), QStringLiteral("text")},
                                    {QStringLiteral("text"), QStringLiteral("无主")}},
                        true);
        QCOMPARE(p.messageRows().size(), 1);
        // The row was shown while no friend was open, so there was no history to file it in.
        // Opening 7 afterwards must not store the leftover row as a message to 7.
        p.setFriendContext(7, QString());
        QVERIFY(p.historyStore().loadMessages(7).isEmpty());
    }

    void reopeningTheSameFriendRebuildsOnlyWhenTheHistoryGrew()
    {
        ChatPanel& p = fresh();
        p.setFriendContext(5, QString());
        p.onChatMessage(incomingText(5, QStringLiteral("一")), false);
        // The pointer tells reuse from rebuilding: reopening with nothing new may change the title
        // but has to keep this very row widget. Equal texts alone would not show the difference.
        ChatMessageRow* first = p.messageRows().first();
        p.setFriendContext(5, QStringLiteral("新标题"));
        QCOMPARE(p.messageRows().first(), first);
        QCOMPARE(A::title(&p)->text(), QStringLiteral("新标题"));
        // Writes to the store behind the panel's back, so the history now has a record that the
        // rows lack. Opening the same friend again has to notice this and rebuild.
        p.historyStore().appendMessage(5, incomingText(5, QStringLiteral("二")));
        p.setFriendContext(5, QString());
        QCOMPARE(texts(p), QStringList({QStringLiteral("一"), QStringLiteral("二")}));
    }

    void inboxMarks()
    {
        ChatPanel& p = fresh(1);
        // An empty device ID marks the friend alone. The three marks for friend 5 leave one entry
        // in the list of unread friends, while d1 and d2 each get a mark of their own.
        p.markFriendUnread(5, QString());
        p.markFriendUnread(5, QStringLiteral("d1"));
        p.markFriendUnread(5, QStringLiteral("d2"));
        p.markFriendUnread(6, QStringLiteral("d3"));
        QCOMPARE(QSettings().value(p.inboxKey(QStringLiteral("unreadFriends"))).toStringList(),
                 QStringList({QStringLiteral("5"), QStringLiteral("6")}));
        QVERIFY(p.isFriendUnread(5) && p.isDeviceUnread(QStringLiteral("d1")) &&
                p.isDeviceUnread(QStringLiteral("d2")));
        QVERIFY(p.lastIncomingAt(5) > 0);
        // An earlier writer listed 5 twice: one read clears both.
        QSettings().setValue(p.inboxKey(QStringLiteral("unreadFriends")),
                             QStringList({QStringLiteral("5"), QStringLiteral("6"), QStringLiteral("5")}));
        p.markFriendRead(5);
        QVERIFY(!p.isFriendUnread(5));
        // The devices marked together with a friend are cleared with it, so the panel has to know
        // whose device each one is: d1 and d2 go with 5, d3 stays with 6.
        QVERIFY(!p.isDeviceUnread(QStringLiteral("d1")) && !p.isDeviceUnread(QStringLiteral("d2")));
        QVERIFY(p.isFriendUnread(6) && p.isDeviceUnread(QStringLiteral("d3")));
        QVERIFY(p.lastIncomingAt(5) > 0); // keeps its place in the order
        QCOMPARE(p.inboxKey(QStringLiteral("at")), QStringLiteral("chatInbox/1/at"));

        // The owner's ID is part of the settings keys, as in chatInbox/1/at. User 2 therefore sees
        // none of the marks of user 1, and they are there again after switching back.
        p.setOwnerUserId(2);
        QVERIFY(!p.isFriendUnread(6));
        p.setOwnerUserId(1);
        QVERIFY(p.isFriendUnread(6));
        // 0 and the empty string stand for no friend and no device. Neither may count as unread,
        // even though friend 5 was first marked with an empty device ID.
        QVERIFY(!p.isFriendUnread(0) && !p.isDeviceUnread(QString()));
    }

    void lastIncomingFallsBackToTheHistory()
    {
        ChatPanel& p = fresh(1);
        // These records go straight into the store, so the inbox has no time for friend 8 and the
        // history is asked. The answer is 1234, from the incoming record; the later 9999 belongs
        // to an own message and does not count.
        p.historyStore().saveMessages(
            8, {QJsonObject{{QStringLiteral("self"), false}, {QStringLiteral("at"), 1234}},
                QJsonObject{{QStringLiteral("self"), true}, {QStringLiteral("at"), 9999}}});
        QCOMPARE(p.lastIncomingAt(8), qint64(1234));
        // An incoming record without a time of its own takes the time the history was last
        // touched, but at least 1, because 0 is the answer for friends from whom nothing has come.
        // Friend 10, with own messages alone, and friend 11, with no history, both give 0.
        p.historyStore().saveMessages(9, {QJsonObject{{QStringLiteral("self"), false}}});
        QVERIFY(p.lastIncomingAt(9) >= 1);
        QCOMPARE(p.lastIncomingAt(9), qMax<qint64>(1, p.historyStore().historyTouchedAt(9)));
        p.historyStore().saveMessages(10, {QJsonObject{{QStringLiteral("self"), true}}});
        QCOMPARE(p.lastIncomingAt(10), qint64(0));
        QCOMPARE(p.lastIncomingAt(11), qint64(0));
    }

    void sendStateNotes()
    {
        ChatPanel& p = fresh();
        QCOMPARE(A::note(&p)->text(), QStringLiteral("可查看本地加密历史；选择终端后发送"));
        // With the title empty, selecting a device fills it with the first eight characters of the
        // ID: abcdefghijkl gives abcdefgh, while the shorter abcde is used whole.
        A::title(&p)->clear();
        p.setSessionActive(false, QStringLiteral("abcdefghijkl"), QString());
        QCOMPARE(A::title(&p)->text(), QStringLiteral("终端 abcdefgh"));
        QCOMPARE(A::note(&p)->text(), QStringLiteral("已选择终端，打洞成功后才能发送"));
        A::title(&p)->clear();
        p.setSessionActive(false, QStringLiteral("abcde"), QString());
        QCOMPARE(A::title(&p)->text(), QStringLiteral("终端 abcde"));
        // A note set from outside takes precedence over the one the panel derives from its state,
        // and a change of device must not overwrite it. Setting an empty note further down lifts
        // it, after which the derived note shows again.
        p.setChatNote(QStringLiteral("服务端终端不能聊天，请选择 desktop 或 mobile"));
        p.setSessionActive(false, QString(), QString());
        QCOMPARE(A::note(&p)->text(), QStringLiteral("服务端终端不能聊天，请选择 desktop 或 mobile"));
        p.setChatNote(QString());
        p.setFriendContext(5, QStringLiteral("阿五"));
        p.refreshSendState();
        QCOMPARE(A::note(&p)->text(), QStringLiteral("请选择该好友的一台终端后再发送"));
        // A friend is open but no device is selected, so all four ways of sending have to be
        // disabled. The buttons are looked up by their captions, so a changed caption has to be
        // changed here too.
        for (const char* b : {"发送", "文件", "图片/视频", "按住 说话"})
            QVERIFY2(!StartupUi::button(&p, QString::fromUtf8(b))->isEnabled(), b);
    }

    void deletingRemovesFetchedFilesOnly()
    {
        ChatPanel& p = fresh();
        p.show();
        p.setFriendContext(5, QString());
        const QString mine = TestEnv::scratchDir() + QStringLiteral("/mine.txt");
        QVERIFY(TestEnv::writeFile(mine, "mine"));
        p.onChatMessage(QJsonObject{{QStringLiteral("kind"), QStringLiteral("file")},
                                    {QStringLiteral("name"), QStringLiteral("mine.txt")},
                                    {QStringLiteral("localPath"), mine}},
                        true);
        QJsonObject offer{{QStringLiteral("kind"), QStringLiteral("file")},
                          {QStringLiteral("name"), QStringLiteral("got.txt")},
                          {QStringLiteral("chatPath"), kChatPath},
                          {QStringLiteral("peerUserId"), 5},
                          {QStringLiteral("fromDeviceId"), QStringLiteral("dev-5")}};
        p.onChatMessage(offer, false);
        // This is the name chatTargetPath builds for the offer: 0a1b2c3d from the chat path, an
        // underscore and got.txt.
        const QString got = p.chatDownloadDir() + QStringLiteral("/0a1b2c3d_got.txt");
        QVERIFY(TestEnv::writeFile(got, "got"));
        // There is no network, so the test has written the file itself and now reports it as
        // finished. The row then shows the name and size of the file on disk, and the stored
        // record gains its localPath.
        p.onDownloadFinished(kChatPath, got, false);
        QCOMPARE(p.messageRows().at(1)->bubbleText(),
                 QStringLiteral("[文件] 0a1b2c3d_got.txt\n3 字节 · 双击打开"));
        QCOMPARE(
            p.historyStore().loadMessages(5).at(1).toObject().value(QStringLiteral("localPath")).toString(),
            got);
        p.onChatMessage(incomingText(5, QStringLiteral("留下")), false);

        // Selects the own file and the fetched one by calling the long-press handler directly,
        // with no wait for the timer. The text message after them is left unselected and has to
        // survive.
        for (ChatMessageRow* r : p.messageRows().mid(0, 2))
            r->onLongPress(r);
        {
            // Declining the question must leave both the messages and the selection as they were,
            // so the user can ask again. The block ends this answerer before the next one, which
            // accepts, is created.
            BoxAnswerer no;
            no.accept = false;
            p.deleteSelected();
            QCOMPARE(
                no.seen,
                QStringList({QStringLiteral("删除消息|删除选中的 2 条消息？若含已下载文件将一并删除。")}));
        }
        QCOMPARE(p.messageRows().size(), 3);
        QVERIFY(p.inSelectionMode());
        {
            BoxAnswerer yes;
            p.deleteSelected();
        }
        QCOMPARE(texts(p), QStringList({QStringLiteral("留下")}));
        // mine.txt is the user's own file, sent from where it lies, so deleting the message must
        // not touch it. got.txt exists because of the message and goes with it.
        QVERIFY(QFileInfo::exists(mine));
        QVERIFY(!QFileInfo::exists(got));
        QCOMPARE(p.historyStore().loadMessages(5).size(), 1);
        QVERIFY(!p.inSelectionMode());
    }

    void chatDownloadsOfClosedConversationsLandInTheirHistory()
    {
        ChatPanel& p = fresh();
        p.setFriendContext(5, QString());
        QJsonObject offer{{QStringLiteral("kind"), QStringLiteral("file")},
                          {QStringLiteral("media"), QStringLiteral("file")},
                          {QStringLiteral("name"), QStringLiteral("x.txt")},
                          {QStringLiteral("chatPath"), kChatPath},
                          {QStringLiteral("peerUserId"), 6},
                          {QStringLiteral("fromDeviceId"), QStringLiteral("dev-6")}};
        p.onChatMessage(offer, false);
        // onChatMessage has already parked this fetch because conversation 6 is closed. The chat
        // path is the key, so asking again for the same file must leave one entry.
        p.queueChatFileDownload(6, QStringLiteral("dev-6"), kChatPath,
                                QStringLiteral("x.txt")); // queued once
        QCOMPARE(A::parked(&p).size(), 1);
        QVERIFY(A::parked(&p).value(kChatPath).startsWith(QStringLiteral("dev-6\n")));
        const QString path = p.chatDownloadDir() + QStringLiteral("/0a1b2c3d_x.txt");
        QVERIFY(TestEnv::writeFile(path, "x"));
        p.onDownloadFinished(QStringLiteral("docs/x.txt"), path, false); // a share download: not ours
        QCOMPARE(A::parked(&p).size(), 1);
        p.onDownloadFinished(kChatPath, path, false);
        QVERIFY(A::parked(&p).isEmpty());
        // There is no row to update for a closed conversation, so the finished path has to be
        // written into the stored record of friend 6.
        QCOMPARE(
            p.historyStore().loadMessages(6).last().toObject().value(QStringLiteral("localPath")).toString(),
            path);
        // Opened now, the file shows from disk, with nothing fetched again.
        p.setFriendContext(6, QString());
        QCOMPARE(p.messageRows().last()->bubbleText(), QStringLiteral("[文件] x.txt\n1 字节 · 双击打开"));
        QVERIFY(A::open(&p).isEmpty());
    }

    void aFetchThatKeepsFailingShowsItsError()
    {
        ChatPanel& p = fresh();
        p.setFriendContext(5, QString());
        QJsonObject offer{{QStringLiteral("kind"), QStringLiteral("file")},
                          {QStringLiteral("name"), QStringLiteral("y.txt")},
                          {QStringLiteral("chatPath"), kChatPath},
                          {QStringLiteral("peerUserId"), 5},
                          {QStringLiteral("fromDeviceId"), QStringLiteral("dev-5")}};
        p.onChatMessage(offer, false);
        // The first fetch is not counted as a retry: this many failures each lead to another
        // attempt, with the row still waiting. The failure after the loop is the one that shows
        // the error and stores it.
        for (int i = 0; i < ChatPanel::kMaxFetchRetries; ++i) {
            p.onDownloadFailed(kChatPath, QStringLiteral("对端拒绝"));
            QCOMPARE(p.messageRows().first()->bubbleText(), QStringLiteral("文件接收中… y.txt"));
        }
        p.onDownloadFailed(kChatPath, QStringLiteral("对端拒绝"));
        QCOMPARE(p.messageRows().first()->bubbleText(), QStringLiteral("接收失败：对端拒绝"));
        QCOMPARE(
            p.historyStore().loadMessages(5).first().toObject().value(QStringLiteral("error")).toString(),
            QStringLiteral("对端拒绝"));
        // Reopened, the record keeps its error and is not asked for again.
        p.setFriendContext(0, QString());
        p.setFriendContext(5, QString());
        QCOMPARE(p.messageRows().first()->bubbleText(), QStringLiteral("接收失败：对端拒绝"));
        QVERIFY(A::open(&p).isEmpty());
    }

    void aRefusedOfferIsStoredFailedWithWhatIsKnown()
    {
        ChatPanel& p = fresh();
        p.setFriendContext(5, QString());
        const QString path = TestEnv::scratchDir() + QStringLiteral("/拒收.txt");
        QVERIFY(TestEnv::writeFile(path, "abc"));
        // With no device to send to, the offer is refused and returns false. It still leaves a
        // record marked failed, so the user sees the message that did not go out.
        QVERIFY(!p.offerChatFile(path, QString(), -1));
        const QJsonObject rec = p.historyStore().loadMessages(5).first().toObject();
        QStringList keys = rec.keys();
        keys.sort();
        // The whole key list is compared, so nothing that a refused offer lacks may slip in, such
        // as a chatPath or a size. The 3 bytes in the bubble are thus not read from a size in the
        // record.
        QCOMPARE(keys,
                 QStringList({QStringLiteral("cid"), QStringLiteral("kind"), QStringLiteral("localPath"),
                              QStringLiteral("name"), QStringLiteral("self"), QStringLiteral("sendStatus"),
                              QStringLiteral("sentAt"), QStringLiteral("ts")}));
        QCOMPARE(rec.value(QStringLiteral("sendStatus")).toString(), QStringLiteral("failed"));
        ChatMessageRow* r = p.messageRows().first();
        QCOMPARE(r->sendMarkText(), QStringLiteral("发送失败"));
        QCOMPARE(r->bubbleText(), QStringLiteral("[文件] 拒收.txt\n3 字节 · 双击打开"));
    }

    void activatingAFileNotThereYetSaysSo()
    {
        ChatPanel& p = fresh();
        p.show();
        // A waiting row with a chat path and no local path: a double click has nothing to open
        // yet, so the user is told.
        ChatMessageRow* r = p.appendMessageRow(ChatPanel::File, QString(), false, QString(), QString(),
                                               kChatPath, QStringLiteral("a.txt"), true, 0);
        BoxAnswerer boxes;
        QTest::mouseDClick(r, Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
        QTRY_COMPARE(boxes.seen, QStringList({QStringLiteral("提示|文件尚未就绪")}));
        // A text row ignores the double click.
        ChatMessageRow* t =
            p.appendMessageRow(ChatPanel::Text, QStringLiteral("字"), false, QString(), {}, {}, {}, false, 0);
        QTest::mouseDClick(t, Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
        // That no second box appears cannot be waited for as a condition, so a fixed wait gives
        // one the time to show up before the count is compared.
        QTest::qWait(50);
        QCOMPARE(boxes.seen.size(), 1);
    }

    void offersThatCannotBeFetchedSaySo_data()
    {
        QTest::addColumn<QString>("chatPath");
        QTest::addColumn<double>("size");
        QTest::addColumn<QString>("shown");
        QTest::newRow("not an engine path") << "__chat__/../../x" << 10.0 << "接收失败：无效的文件消息";
        // The offered size is checked against the free disk space before anything is fetched, so
        // the failure shows at once and names the size that was needed.
        QTest::newRow("larger than the disk")
            << kChatPath << 9.0e17 << "接收失败：磁盘空间不足（需要 900000000000000000 字节";
        // 1e300 does not fit into 64 bits. It has to be capped at the largest signed value,
        // 9223372036854775807, and still be refused as too large; a plain conversion could yield
        // any number, even a small one.
        QTest::newRow("size beyond 64 bits")
            << kChatPath << 1e300 << "接收失败：磁盘空间不足（需要 9223372036854775807 字节";
    }
    void offersThatCannotBeFetchedSaySo()
    {
        QFETCH(QString, chatPath);
        QFETCH(double, size);
        QFETCH(QString, shown);
        ChatPanel& p = fresh();
        p.setFriendContext(5, QString());
        p.onChatMessage(QJsonObject{{QStringLiteral("kind"), QStringLiteral("file")},
                                    {QStringLiteral("name"), QStringLiteral("大.iso")},
                                    {QStringLiteral("size"), size},
                                    {QStringLiteral("chatPath"), chatPath},
                                    {QStringLiteral("peerUserId"), 5},
                                    {QStringLiteral("fromDeviceId"), QStringLiteral("dev-5")}},
                        false);
        // The disk message goes on after the needed size, so the expected text is compared as a
        // beginning and not as a whole.
        QVERIFY2(p.messageRows().first()->bubbleText().startsWith(shown),
                 qPrintable(p.messageRows().first()->bubbleText()));
        QVERIFY(A::open(&p).isEmpty());
        const QJsonArray stored = p.historyStore().loadMessages(5);
        QCOMPARE(stored.size(), 1); // the record is kept, once, with the reason
        // The stored error lacks the prefix that the row puts in front and may run on past the
        // expected text, so its first six characters are looked for inside it. An empty string is
        // contained in any text, which is why the next check is needed as well.
        QVERIFY(shown.contains(stored.at(0).toObject().value(QStringLiteral("error")).toString().left(6)));
        QVERIFY(!stored.at(0).toObject().value(QStringLiteral("error")).toString().isEmpty());

        // The same offer for a closed conversation: kept, and shown with its reason once opened.
        QJsonObject parked = stored.at(0).toObject();
        parked.remove(QStringLiteral("error"));
        parked.insert(QStringLiteral("peerUserId"), 6);
        p.onChatMessage(parked, false);
        // Its stored record keeps the reason as well, as an open conversation's does.
        QCOMPARE(p.historyStore().loadMessages(6).at(0).toObject().value(QStringLiteral("error")),
                 stored.at(0).toObject().value(QStringLiteral("error")));
        p.setFriendContext(6, QString());
        QVERIFY2(p.messageRows().first()->bubbleText().startsWith(shown),
                 qPrintable(p.messageRows().first()->bubbleText()));
    }

    // A file still being fetched when the user opens another conversation keeps its retries
    // there, and once they are spent its stored record keeps the error, so that the next
    // start shows it instead of asking for the file again.
    void aFetchLeftByItsConversationKeepsItsRetries()
    {
        const QString timeout = QStringLiteral("接收超时，请让对方重新发送");
        ChatPanel& p = fresh();
        p.setFriendContext(5, QStringLiteral("阿五"));
        p.onChatMessage(QJsonObject{{QStringLiteral("kind"), QStringLiteral("file")},
                                    {QStringLiteral("name"), QStringLiteral("y.txt")},
                                    {QStringLiteral("chatPath"), kChatPath},
                                    {QStringLiteral("peerUserId"), 5},
                                    {QStringLiteral("fromDeviceId"), QStringLiteral("dev-5")}},
                        false);
        QVERIFY(A::open(&p).contains(kChatPath));
        p.setFriendContext(6, QStringLiteral("阿六"));
        p.onDownloadFailed(kChatPath, timeout);
        // Leaving the conversation has moved the fetch to the parked map, and the first failure
        // has not removed it because retries remain. The device and the full target path are kept
        // together, which is what a new request needs.
        QCOMPARE(A::parked(&p).value(kChatPath),
                 QStringLiteral("dev-5\n") + p.chatDownloadDir() + QStringLiteral("/0a1b2c3d_y.txt"));
        p.setFriendContext(5, QStringLiteral("阿五"));
        QCOMPARE(p.messageRows().first()->bubbleText(), QStringLiteral("文件接收中… y.txt"));
        QVERIFY(A::open(&p).contains(kChatPath));

        p.setFriendContext(6, QStringLiteral("阿六"));
        // Starts at 1 because the failure before the reopening has used up one retry. The count
        // has to survive the moves between the two maps; if it began again at each switch, the
        // failure after the loop would not be the last.
        for (int i = 1; i < ChatPanel::kMaxFetchRetries; ++i) {
            p.onDownloadFailed(kChatPath, timeout);
            QVERIFY(A::parked(&p).contains(kChatPath));
        }
        p.onDownloadFailed(kChatPath, timeout);
        QVERIFY(A::parked(&p).isEmpty());
        const QJsonArray five = p.historyStore().loadMessages(5);
        QCOMPARE(five.size(), 1);
        QCOMPARE(five.at(0).toObject().value(QStringLiteral("error")).toString(), timeout);
        // Friend 6 is open when the last retry fails, yet the error belongs to the conversation
        // the file came from. Nothing may be written to the one on screen.
        QVERIFY(p.historyStore().loadMessages(6).isEmpty());

        // A new panel has no memory of the failed fetches, as after a start of the program, so the
        // error it shows can come from the history alone.
        ChatPanel& restarted = fresh();
        restarted.setFriendContext(5, QStringLiteral("阿五"));
        QCOMPARE(restarted.messageRows().first()->bubbleText(), QStringLiteral("接收失败：") + timeout);
        QVERIFY(A::open(&restarted).isEmpty());
    }

    void aLogoutDropsTheAccountsFetches()
    {
        ChatPanel& p = fresh(1);
        QJsonObject offer{{QStringLiteral("kind"), QStringLiteral("file")},
                          {QStringLiteral("name"), QStringLiteral("w.txt")},
                          {QStringLiteral("chatPath"), kChatPath},
                          {QStringLiteral("peerUserId"), 6},
                          {QStringLiteral("fromDeviceId"), QStringLiteral("dev-6")}};
        p.onChatMessage(offer, false);
        QCOMPARE(A::parked(&p).size(), 1);
        // The parked fetch belongs to user 1. If it outlived the logout, its completion would be
        // filed as a message of friend 6 under user 2.
        p.forgetAccount();
        p.setOwnerUserId(2);
        const QString path = p.chatDownloadDir() + QStringLiteral("/0a1b2c3d_w.txt");
        QVERIFY(TestEnv::writeFile(path, "w"));
        // A download of the old account that still completes is no business of the new one.
        p.onDownloadFinished(kChatPath, path, false);
        // Looks for the history file itself, which is stricter than an empty list: the late
        // completion must not even create a file for friend 6 under the new user.
        QVERIFY(!QFileInfo::exists(p.historyStore().filePath(6)));
        QVERIFY(A::parked(&p).isEmpty());
    }

    void aRecordWithoutSenderDeviceIsKeptButNotFetched()
    {
        ChatPanel& p = fresh();
        p.setFriendContext(5, QString());
        // dev-5 is selected on purpose. The offer names no sending device, and the panel must not
        // take the selected one in its place; it keeps the record, shows that the device is
        // unknown and fetches nothing.
        p.setSessionActive(false, QStringLiteral("dev-5"), QString());
        QJsonObject offer{{QStringLiteral("kind"), QStringLiteral("file")},
                          {QStringLiteral("name"), QStringLiteral("z.txt")},
                          {QStringLiteral("chatPath"), kChatPath},
                          {QStringLiteral("peerUserId"), 5}};
        p.onChatMessage(offer, false);
        QVERIFY(A::open(&p).isEmpty());
        QCOMPARE(p.historyStore().loadMessages(5).size(), 1);
        QCOMPARE(p.messageRows().first()->bubbleText(), QStringLiteral("接收失败：发送终端未知"));
    }
};

// The tests create widgets and wait on timers, so a QApplication has to exist before the test
// object runs. The result of qExec is the number of failed tests and becomes the exit code.
int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // A QSettings made without arguments finds its place by these two names, so they are set
    // before any panel is created. The application name differs from that of the burst test, which
    // keeps the inbox settings of the two apart.
    app.setOrganizationName(QStringLiteral("KestruneTest"));
    app.setApplicationName(QStringLiteral("chatpanel"));
    Theme::apply(app, QStringLiteral("dark"));
    TestChatPanel t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_chatpanel.moc"
