// Peer names longer than a file system takes are cut so the download can be made, keeping
// the suffix and whole characters; names that fit are never touched.
#include "WorkerRig.h"

#include "support/TestEnv.h"
#include "transfer/FileNameFit.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

// Checks the name cutting twice: first as plain string functions against tables of expected
// results, then inside a whole download driven through WorkerRig, with the made file read back
// from disk. The tables feed fitName, and a name it had to shorten goes on to
// FileTransferWorker::numberedName to show that a counter still fits. The download test repeats
// the same offer, so its second round depends on the file left by the first.
class TestFileNameFit : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { TestEnv::setClientIdentity(); }

    void fitName_data()
    {
        const QChar cjk(0x8BED);                                     // three bytes in UTF-8
        const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80"); // four, a surrogate pair
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected");
        QTest::newRow("short") << "clip.mp4"
                               << "clip.mp4";
        QTest::newRow("exactly 255 bytes") << QString(251, 'a') + ".txt" << QString(251, 'a') + ".txt";
        // A cut name stops at 248 bytes, which leaves 7 of the 255 for a counter such as "
        // (9999)". Here 244 letters and the 4 bytes of ".txt" make 248.
        QTest::newRow("5000 characters") << QString(5000, 'a') + ".txt" << QString(244, 'a') + ".txt";
        // 81 characters take 243 bytes, 247 with the suffix. One more would give 250, so the last
        // free byte stays unused rather than holding part of a character.
        QTest::newRow("three-byte characters") << QString(2000, cjk) + ".mp4" << QString(81, cjk) + ".mp4";
        QTest::newRow("four-byte characters") << emoji.repeated(700) + ".png" << emoji.repeated(61) + ".png";
        QTest::newRow("no suffix") << QString(300, 'b') << QString(248, 'b');
        // The 301 bytes from the dot on cannot be kept whole, so the name is cut at its end like
        // one without a suffix.
        QTest::newRow("suffix too long to keep") << "a." + QString(300, 'x') << "a." + QString(246, 'x');
        QTest::newRow("two dots") << QString(300, 'c') + ".tar.gz" << QString(245, 'c') + ".gz";
    }
    void fitName()
    {
        QFETCH(QString, name);
        QFETCH(QString, expected);
        const QString got = FileNameFit::fitName(name);
        QCOMPARE(got, expected);
        // A cut name still has room for a clash's counter.
        if (got != name)
            QVERIFY(
                QFileInfo(FileTransferWorker::numberedName("/d/" + got, 9999)).fileName().toUtf8().size() <=
                FileNameFit::kMaxNameBytes);
    }

    void onlyTheLastComponentIsCut()
    {
        // The folder name alone is over the limit, so this also shows that long parents pass
        // through unchanged.
        const QString folder = "/home/u/" + QString(300, 'd');
        QCOMPARE(FileNameFit::fitLastComponent(folder + "/a.txt"), folder + "/a.txt");
        const QString cut = FileNameFit::fitLastComponent(folder + "/" + QString(400, 'n') + ".bin");
        QVERIFY(cut.startsWith(folder + "/nnn"));
        QVERIFY(cut.endsWith(".bin"));
    }

    // The download itself: a 5,000-character name, offered by the peer or chosen into the
    // download folder, and a clash with the cut name.
    void downloadWithAVeryLongName_data()
    {
        QTest::addColumn<bool>("registered");
        QTest::newRow("peer's name") << false;
        QTest::newRow("chosen path") << true;
    }
    void downloadWithAVeryLongName()
    {
        QFETCH(bool, registered);
        const QString name = QString(5000, QChar(0x6587)) + ".txt";
        const QString dir = TestEnv::scratchDir() + (registered ? "/long-chosen" : "/long-peer");
        QVERIFY(QDir().mkpath(dir));
        WorkerRig rig;
        for (int round = 0; round < 2; ++round) {
            // Drops the results of the round before; otherwise finished would hold two entries in
            // round 1.
            rig.clear();
            const QString fid = QStringLiteral("F%1").arg(round);
            if (registered)
                QVERIFY(rig.reg("s1", "share0/x.txt", dir + "/" + name));
            // The announced size of 4 matches the single last chunk, "data", so the transfer
            // completes at once.
            QVERIFY(rig.begin("s1", "share0/x.txt", fid, 4, name));
            rig.chunk("s1", fid, 0, true, "data");
            QVERIFY2(rig.failed.isEmpty(),
                     qPrintable(rig.failed.isEmpty() ? QString() : rig.failed[0].error));
            QCOMPARE(rig.finished.size(), 1);
            const QFileInfo made(rig.finished[0].localPath);
            // Round 1 meets the file of round 0, and the counter goes before the suffix, so the
            // file type survives.
            QVERIFY(made.fileName().endsWith(round == 0 ? ".txt" : " (1).txt"));
            QVERIFY(made.fileName().toUtf8().size() <= FileNameFit::kMaxNameBytes);
            QFile f(made.filePath());
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(f.readAll(), QByteArray("data"));
        }
    }
};

QTEST_GUILESS_MAIN(TestFileNameFit)
#include "tst_filenamefit.moc"
