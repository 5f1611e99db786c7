/*
 * Data-driven checks of the ShareText functions, which turn plain values into text, flags and
 * numbers. A slot whose name ends in _data fills a table, and QTest then runs the slot of the same
 * name once per row, where QFETCH reads the columns by name. Rows sit mostly on the edges where a
 * result changes. rowText has no table and compares directly. The slots share no state, so a row
 * can be added or moved without touching the others.
 */
#include "ui/main/ShareText.h"

#include <QJsonValue>
#include <QTest>

#include <limits>

// What the share panes and download rows make of a listing: sizes, type labels, videos and
// their MIME types, the name a download is saved under, and percentages of any size.
class ShareTextTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // A larger unit starts above its limit, not at it: 1024 stays in bytes, 1025 turns to K, and
    // 1048576 is still 1024 K. One decimal is kept and a zero decimal is dropped, so 1536 / 1024
    // shows as 1.5 while 1025 / 1024 = 1.00098 shows as 1.
    void sizeText_data()
    {
        QTest::addColumn<QJsonValue>("size");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("known");
        // QTest wants the exact column type in each row, so the byte counts are wrapped in
        // qint64(); a bare 0 would be an int and stop the test.
        QTest::addColumn<qint64>("bytes");
        QTest::newRow("zero") << QJsonValue(0) << "0 字节" << true << qint64(0);
        QTest::newRow("1024 still bytes") << QJsonValue(1024) << "1024 字节" << true << qint64(1024);
        QTest::newRow("1025 rounds to 1 K") << QJsonValue(1025) << "1 K" << true << qint64(1025);
        QTest::newRow("1536") << QJsonValue(1536) << "1.5 K" << true << qint64(1536);
        QTest::newRow("2048") << QJsonValue(2048) << "2 K" << true << qint64(2048);
        QTest::newRow("100 K no digit") << QJsonValue(100 * 1024) << "100 K" << true << qint64(102400);
        // 102359 / 1024 = 99.95996, which one decimal rounds to 100.0, so the text matches that of
        // a full 100 K.
        QTest::newRow("99.96 K rounds up") << QJsonValue(102359) << "100 K" << true << qint64(102359);
        QTest::newRow("1 MiB still K") << QJsonValue(1048576) << "1024 K" << true << qint64(1048576);
        QTest::newRow("1.5 M") << QJsonValue(1572864) << "1.5 M" << true << qint64(1572864);
        QTest::newRow("150 M") << QJsonValue(150.0 * 1048576) << "150 M" << true << qint64(157286400);
        // The dash alone does not mean an unknown size: a negative one shows it too, yet is
        // reported as known and with its own value.
        QTest::newRow("negative") << QJsonValue(-5) << "-" << true << qint64(-5);
        QTest::newRow("fraction truncated") << QJsonValue(10.9) << "10 字节" << true << qint64(10);
        QTest::newRow("null") << QJsonValue(QJsonValue::Null) << "-" << false << qint64(-1);
        // A missing value and a text count as a known size of zero, unlike an explicit null, which
        // is unknown and gives -1.
        QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined) << "0 字节" << true << qint64(0);
        QTest::newRow("text") << QJsonValue(QStringLiteral("12")) << "0 字节" << true << qint64(0);
        // Beyond 64 bits: the largest size, never an undefined conversion.
        QTest::newRow("huge") << QJsonValue(1e30) << "8796093022208 M" << true
                              << std::numeric_limits<qint64>::max();
    }

    // For the huge row the size is held at 2^63 - 1, and dividing that by 2^20 and rounding gives
    // 2^43 = 8796093022208 M.
    void sizeText()
    {
        QFETCH(QJsonValue, size);
        QFETCH(QString, text);
        QFETCH(bool, known);
        QFETCH(qint64, bytes);
        qint64 got = -1;
        // Starts as the opposite of the expected flag, so a call that never writes it fails in
        // each row.
        bool isKnown = !known;
        // This call also fills got and isKnown, so it has to come before the two comparisons
        // below.
        QCOMPARE(ShareText::sizeText(size, &got, &isKnown), text);
        QCOMPARE(isKnown, known);
        QCOMPARE(got, bytes);
    }

    // The label follows the lower-cased text after the last dot, so archive.tar.gz is judged by
    // gz. A suffix without a group is itself the label, and a name without a suffix gets the
    // general file label.
    void typeLabel_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("label");
        QTest::newRow("upper-case video") << "FILE"
                                          << "Movie.MKV"
                                          << "视频";
        QTest::newRow("m2ts is labelled video") << "FILE"
                                                << "clip.m2ts"
                                                << "视频";
        QTest::newRow("last suffix") << "FILE"
                                     << "archive.tar.gz"
                                     << "压缩包";
        QTest::newRow("no dot") << "FILE"
                                << "README"
                                << "文件";
        // The entry type outranks the suffix: a directory stays a directory even when its name
        // ends like a picture.
        QTest::newRow("directory named like an image") << "dir"
                                                       << "photos.jpg"
                                                       << "目录";
        QTest::newRow("audio") << "FILE"
                               << "song.flac"
                               << "音频";
        QTest::newRow("image") << "FILE"
                               << "a.HEIC"
                               << "图片";
        QTest::newRow("document") << "FILE"
                                  << "notes.md"
                                  << "文档";
        QTest::newRow("installer") << "FILE"
                                   << "setup.msi"
                                   << "安装包";
        QTest::newRow("unknown suffix shown lower-cased") << "FILE"
                                                          << "notes.LOG"
                                                          << "log";
        // The dot must belong to the last path part. Cutting at the last dot of the whole path
        // would give "b/readme" as the suffix.
        QTest::newRow("dot in a folder only") << "FILE"
                                              << "share0/a.b/readme"
                                              << "文件";
    }

    void typeLabel()
    {
        QFETCH(QString, type);
        QFETCH(QString, name);
        QFETCH(QString, label);
        QCOMPARE(ShareText::typeLabel(type, name), label);
    }

    // Names outside the streamable set still get video/mp4, even a.txt, so the MIME type does not
    // tell whether a name is a video; only isVideoName does.
    void videos_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("video");
        QTest::addColumn<QString>("mime");
        QTest::newRow("mp4 any case") << "Movie.MP4" << true << "video/mp4";
        QTest::newRow("m4v") << "a.m4v" << true << "video/mp4";
        QTest::newRow("mkv") << "a.mkv" << true << "video/x-matroska";
        QTest::newRow("webm") << "a.webm" << true << "video/webm";
        QTest::newRow("avi") << "a.avi" << true << "video/x-msvideo";
        QTest::newRow("mov") << "a.mov" << true << "video/quicktime";
        QTest::newRow("wmv") << "a.wmv" << true << "video/x-ms-wmv";
        QTest::newRow("ts served as mp4") << "a.ts" << true << "video/mp4";
        QTest::newRow("3gp") << "a.3gp" << true << "video/mp4";
        // typeLabel calls an m2ts file a video while isVideoName refuses it: the label and the
        // choice to stream use different sets.
        QTest::newRow("m2ts is no stream") << "a.m2ts" << false << "video/mp4";
        QTest::newRow("vob is no stream") << "a.vob" << false << "video/mp4";
        QTest::newRow("text") << "a.txt" << false << "video/mp4";
    }

    void videos()
    {
        QFETCH(QString, name);
        QFETCH(bool, video);
        QFETCH(QString, mime);
        QCOMPARE(ShareText::isVideoName(name), video);
        QCOMPARE(ShareText::videoMime(name), mime);
    }

    // Separators are replaced, not cut at, so a:b/c.txt becomes a_b_c.txt and keeps its folder
    // part as plain text. The path is consulted when the name is empty, and "download" is the last
    // resort.
    void safeDownloadName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("relPath");
        QTest::addColumn<QString>("saved");
        QTest::newRow("plain") << "a.txt"
                               << "share0/a.txt"
                               << "a.txt";
        QTest::newRow("trimmed") << "  a.txt "
                                 << "share0/a.txt"
                                 << "a.txt";
        QTest::newRow("separators and reserved") << "a:b/c.txt"
                                                 << "share0/x"
                                                 << "a_b_c.txt";
        // One underscore per character: the C++ escapes hide that this literal holds nine
        // characters, not eleven.
        QTest::newRow("all nine") << "\\/:*?\"<>|"
                                  << "share0/x"
                                  << "_________";
        QTest::newRow("empty takes the relPath's name") << ""
                                                        << "share0/dir/b.bin"
                                                        << "b.bin";
        QTest::newRow("name equal to a root relPath") << "share0"
                                                      << "share0"
                                                      << "download";
        QTest::newRow("dot dot") << ".."
                                 << "share0/.."
                                 << "download";
        // A lone dot goes straight to "download", although the path would offer x as a name.
        QTest::newRow("dot") << "."
                             << "share0/x"
                             << "download";
    }

    void safeDownloadName()
    {
        QFETCH(QString, name);
        QFETCH(QString, relPath);
        QFETCH(QString, saved);
        QCOMPARE(ShareText::safeDownloadName(name, relPath), saved);
    }

    // The result stays within 0 and 100 and is cut, not rounded: 999 of 1000 is 99.9 and gives 99.
    // A total of zero or less gives 0, which also rules out a division by zero.
    void percentOf_data()
    {
        QTest::addColumn<qint64>("received");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<int>("percent");
        const qint64 max = std::numeric_limits<qint64>::max();
        QTest::newRow("unknown total") << qint64(10) << qint64(0) << 0;
        QTest::newRow("negative total") << qint64(10) << qint64(-1) << 0;
        QTest::newRow("toward zero") << qint64(999) << qint64(1000) << 99;
        QTest::newRow("done") << qint64(1000) << qint64(1000) << 100;
        QTest::newRow("more than total") << qint64(5000) << qint64(1000) << 100;
        QTest::newRow("negative received") << qint64(-5) << qint64(1000) << 0;
        // 40 TiB: received * 100 overflows 32 bits by far, 64 bits not.
        QTest::newRow("40 TiB") << qint64(22) * (qint64(1) << 40) << qint64(40) * (qint64(1) << 40) << 55;
        // Near the 64-bit limit received * 100 would overflow.
        QTest::newRow("near the limit") << max / 2 << max << 49;
        // Floating point would fail here: as doubles both values become 2^63 and their ratio is
        // exactly 1, so 100 would show before the last byte. In the row above it would give 50
        // instead of 49.
        QTest::newRow("limit minus one") << max - 1 << max << 99;
    }

    void percentOf()
    {
        QFETCH(qint64, received);
        QFETCH(qint64, total);
        QFETCH(int, percent);
        QCOMPARE(ShareText::percentOf(received, total), percent);
    }

    // The percentage is clamped before it is shown, 250 to 100 and -3 to 0. The last case guards
    // the way the text is put together: chained QString::arg calls would take the %1 or %2 of an
    // inserted name for a placeholder of their own.
    void rowText()
    {
        QCOMPARE(ShareText::downloadRowText(QStringLiteral("a.txt"), 40, QStringLiteral("已停止")),
                 QStringLiteral("a.txt  40%  · 已停止"));
        QCOMPARE(ShareText::downloadRowText(QStringLiteral("a.txt"), 250, QStringLiteral("完成")),
                 QStringLiteral("a.txt  100%  · 完成"));
        QCOMPARE(ShareText::downloadRowText(QStringLiteral("a.txt"), -3, QStringLiteral("失败")),
                 QStringLiteral("a.txt  0%  · 失败"));
        // A name that reads like a placeholder keeps its text.
        QCOMPARE(ShareText::downloadRowText(QStringLiteral("%2 %1.txt"), 7, QStringLiteral("下载中")),
                 QStringLiteral("%2 %1.txt  7%  · 下载中"));
    }
};

// No widget or font is needed, so a QCoreApplication is enough and the test runs without a
// display. The moc include below is needed because the Q_OBJECT class lives in a source file.
QTEST_GUILESS_MAIN(ShareTextTest)
#include "tst_sharetext.moc"
