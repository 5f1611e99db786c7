#include "DevicesRig.h"

#include "support/TestEnv.h"
#include "transfer/VideoStreamServer.h"

#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QDir>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPushButton>
#include <QTest>

using namespace StartupUi;

// Stands in for the system's player: takes the addresses handed to the desktop.
class PlayerStub : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> urls;
    PlayerStub() { QDesktopServices::setUrlHandler(QStringLiteral("http"), this, "open"); }
    ~PlayerStub() override { QDesktopServices::unsetUrlHandler(QStringLiteral("http")); }
public Q_SLOTS:
    void open(const QUrl& url) { urls.append(url); }
};

// The video hand-off: each playback window controls only its own stream, the stream comes
// from the device whose listing the tree shows, an unknown size is asked for once, and a
// failed size probe is reported.
class VideoTest : public QObject
{
    Q_OBJECT

private:
    QString dirB;
    QString dirC;

    static QByteArray pattern(qint64 size, int seed)
    {
        QByteArray b(size, Qt::Uninitialized);
        quint32 x = 0x2545f491u * quint32(seed + 3);
        for (qint64 i = 0; i < size; ++i) {
            x = x * 1103515245u + 12345u;
            b[i] = char(x >> 23);
        }
        return b;
    }

    static bool ready(DevicesRig& rig, const QStringList& hosts)
    {
        rig.logIn();
        rig.window->show();
        QDeadlineTimer deadline(15000);
        while (!deadline.hasExpired()) {
            bool all = rig.deviceList()->count() == hosts.size() + 1;
            for (const QString& id : hosts)
                all = all && rig.rowOnline(id);
            if (all)
                break;
            QTest::qWait(20);
        }
        rig.selectDevice(hosts.first());
        rig.click(QStringLiteral("连接"));
        while (!deadline.hasExpired() && !DevicesRig::findItem(rig.shareTree(0), QStringLiteral("share0")))
            QTest::qWait(20);
        QTreeWidgetItem* root = DevicesRig::findItem(rig.shareTree(0), QStringLiteral("share0"));
        if (!root)
            return false;
        root->setExpanded(true);
        while (!deadline.hasExpired() && root->childCount() < 2)
            QTest::qWait(20);
        return root->childCount() >= 2;
    }

    static void play(DevicesRig& rig, const QString& relPath)
    {
        QTreeWidget* tree = rig.shareTree(0);
        tree->clearSelection();
        QTreeWidgetItem* item = DevicesRig::findItem(tree, relPath);
        QVERIFY2(item, qPrintable(relPath));
        item->setSelected(true);
        rig.click(QStringLiteral("打开 / 播放"));
    }

    static QList<QDialog*> playbackWindows(DevicesRig& rig)
    {
        QList<QDialog*> out;
        for (QDialog* d : rig.window->findChildren<QDialog*>()) {
            if (d->isVisible() && d->windowTitle() == QStringLiteral("视频播放中"))
                out.append(d);
        }
        return out;
    }

    // The bytes a range request to the stream gets (empty on any failure).
    static QByteArray fetch(const QUrl& url, qint64 from, qint64 to)
    {
        QNetworkAccessManager nam;
        QNetworkRequest req(url);
        req.setRawHeader("Range", "bytes=" + QByteArray::number(from) + '-' + QByteArray::number(to));
        QNetworkReply* reply = nam.get(req);
        QDeadlineTimer deadline(15000);
        while (!reply->isFinished() && !deadline.hasExpired())
            QTest::qWait(20);
        const QByteArray body = reply->error() == QNetworkReply::NoError ? reply->readAll() : QByteArray();
        delete reply;
        return body;
    }

private Q_SLOTS:
    void initTestCase()
    {
        TestEnv::setClientIdentity();
        dirB = QDir(TestEnv::scratchDir()).filePath(QStringLiteral("videos-b"));
        dirC = QDir(TestEnv::scratchDir()).filePath(QStringLiteral("videos-c"));
        QVERIFY(TestEnv::writeFile(dirB + QStringLiteral("/one.mp4"), pattern(300000, 1)));
        QVERIFY(TestEnv::writeFile(dirB + QStringLiteral("/two.MKV"), pattern(200000, 2)));
        QVERIFY(TestEnv::writeFile(dirC + QStringLiteral("/one.mp4"), pattern(300000, 9)));
        QVERIFY(TestEnv::writeFile(dirC + QStringLiteral("/two.MKV"), pattern(200000, 8)));
    }

    void notReady()
    {
        DevicesRig rig;
        QVERIFY(rig.setUp());
        BoxAnswerer boxes;
        PlayerStub player;
        rig.window->openVideoStream(QStringLiteral("share0/one.mp4"), QStringLiteral("one.mp4"));
        QCOMPARE(boxes.seen, QStringList{QStringLiteral("提示|会话未就绪")});
        QVERIFY(player.urls.isEmpty());
        QVERIFY(!rig.window->videoServerForTest());
    }

    // A second playback ends the first stream at once; closing the first window afterwards
    // leaves the second one playing; closing the second stops it.
    void eachWindowStopsOnlyItsOwnStream()
    {
        DevicesRig rig;
        QVERIFY(rig.setUp());
        auto b = rig.startHost(QStringLiteral("dev-b-0002"), QStringLiteral("B机"), {dirB});
        QVERIFY(b);
        QVERIFY(ready(rig, {QStringLiteral("dev-b-0002")}));
        PlayerStub player;
        BoxAnswerer boxes;

        play(rig, QStringLiteral("share0/one.mp4"));
        QTRY_COMPARE(player.urls.size(), 1);
        QTRY_COMPARE(playbackWindows(rig).size(), 1);
        QDialog* first = playbackWindows(rig).first();
        QCOMPARE(fetch(player.urls.at(0), 0, 999), pattern(300000, 1).left(1000));

        play(rig, QStringLiteral("share0/two.MKV"));
        QTRY_COMPARE(player.urls.size(), 2);
        QTRY_COMPARE(playbackWindows(rig).size(), 2);
        QVERIFY(fetch(player.urls.at(0), 0, 999).isEmpty()); // the first stream has ended
        QCOMPARE(fetch(player.urls.at(1), 1000, 1999), pattern(200000, 2).mid(1000, 1000));

        first->close();
        QTRY_COMPARE(playbackWindows(rig).size(), 1);
        QVERIFY(rig.window->videoServerForTest());
        QCOMPARE(rig.status(), QStringLiteral("正在播放"));
        QCOMPARE(fetch(player.urls.at(1), 5000, 5999), pattern(200000, 2).mid(5000, 1000));

        QDialog* second = playbackWindows(rig).first();
        QDialogButtonBox* box = second->findChild<QDialogButtonBox*>();
        box->button(QDialogButtonBox::Close)->click();
        QTRY_VERIFY(!rig.window->videoServerForTest());
        QCOMPARE(rig.status(), QStringLiteral("视频流已停止"));
        QVERIFY(fetch(player.urls.at(1), 0, 99).isEmpty());
        QVERIFY(boxes.seen.isEmpty());
    }

    // The tree shows B while the engine's active peer became C: the player gets B's bytes,
    // also for the ranges it asks for after C became active again during playback (C holds
    // another file under the same path).
    void streamsFromTheDeviceTheTreeShows()
    {
        DevicesRig rig;
        QVERIFY(rig.setUp());
        auto b = rig.startHost(QStringLiteral("dev-b-0002"), QStringLiteral("B机"), {dirB});
        auto c = rig.startHost(QStringLiteral("dev-c-0003"), QStringLiteral("C机"), {dirC});
        QVERIFY(b && c);
        c->request(QStringLiteral("connect"), {{QStringLiteral("deviceId"), rig.deviceId}});
        QVERIFY(ready(rig, {QStringLiteral("dev-b-0002"), QStringLiteral("dev-c-0003")}));
        QTRY_VERIFY_WITH_TIMEOUT(rig.engine->sessionReadyTo(QStringLiteral("dev-c-0003")), 15000);
        rig.engine->setActivePeer(QStringLiteral("dev-c-0003"));
        QTRY_COMPARE(rig.engine->connectedPeerId(), QStringLiteral("dev-c-0003"));
        PlayerStub player;
        play(rig, QStringLiteral("share0/one.mp4"));
        QTRY_COMPARE(player.urls.size(), 1);
        QCOMPARE(fetch(player.urls.first(), 250000, 299999), pattern(300000, 1).mid(250000));

        rig.engine->setActivePeer(QStringLiteral("dev-c-0003"));
        QTRY_COMPARE(rig.engine->connectedPeerId(), QStringLiteral("dev-c-0003"));
        QCOMPARE(fetch(player.urls.first(), 100000, 109999), pattern(300000, 1).mid(100000, 10000));
    }

    // A video listed without a size is asked for its size first, once even when chosen
    // twice before the answer; a size that cannot be had is reported.
    void sizeProbe()
    {
        DevicesRig rig;
        QVERIFY(rig.setUp());
        auto b = rig.startHost(QStringLiteral("dev-b-0002"), QStringLiteral("B机"), {dirB});
        QVERIFY(b);
        QVERIFY(ready(rig, {QStringLiteral("dev-b-0002")}));
        PlayerStub player;
        BoxAnswerer boxes;
        QTreeWidgetItem* one = DevicesRig::findItem(rig.shareTree(0), QStringLiteral("share0/one.mp4"));
        one->setData(2, Qt::UserRole, QVariant()); // as if listed with a null size

        play(rig, QStringLiteral("share0/one.mp4"));
        QCOMPARE(rig.status(), QStringLiteral("正在准备视频流…"));
        play(rig, QStringLiteral("share0/one.mp4"));
        QTRY_COMPARE(player.urls.size(), 1);
        QTest::qWait(200);
        QCOMPARE(player.urls.size(), 1);
        QVERIFY(boxes.seen.isEmpty());
        QCOMPARE(fetch(player.urls.first(), 299000, 299999), pattern(300000, 1).mid(299000));

        // A listed video that is gone on the peer: the probe's error is shown.
        QTreeWidgetItem* two = DevicesRig::findItem(rig.shareTree(0), QStringLiteral("share0/two.MKV"));
        two->setData(2, Qt::UserRole, QVariant());
        QVERIFY(QFile::remove(dirB + QStringLiteral("/two.MKV")));
        play(rig, QStringLiteral("share0/two.MKV"));
        QTRY_COMPARE(boxes.seen.size(), 1);
        QVERIFY(boxes.seen.first().startsWith(QStringLiteral("播放失败|")));
        QCOMPARE(rig.status(), QStringLiteral("播放失败"));
        QCOMPARE(player.urls.size(), 1);
        QVERIFY(!rig.window->videoServerForTest()); // the earlier stream ended when this was asked
        QVERIFY(TestEnv::writeFile(dirB + QStringLiteral("/two.MKV"), pattern(200000, 2)));
    }
};

QTEST_MAIN(VideoTest)
#include "tst_video.moc"
