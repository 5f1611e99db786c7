/*
 * Checks how AppNotifier turns two counters, friend requests and unread chats, into a "(n)" title
 * prefix and a red badge on a window's icon, and how both go away when the sum returns to zero.
 * The window tests change a counter and read title or icon straight back, because a change renders
 * at once. The notifier keeps the title it finds at construction as its base, so the title is set
 * before the notifier is created. TaskbarBadge's static functions are tested on their own, by
 * text, font size and pixels.
 */
#include "support/TestEnv.h"
#include "ui/kit/AppNotifier.h"
#include "ui/kit/TaskbarBadge.h"

#include <QApplication>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QWidget>
#include <QtTest>

#include <climits>

class TestAppNotifier : public QObject
{
    Q_OBJECT

    static QImage iconImage(const QIcon& icon, int size)
    {
        // Converting to one fixed format lets pixels and whole images be compared whatever format
        // the platform's pixmaps use.
        return icon.pixmap(size, size).toImage().convertToFormat(QImage::Format_ARGB32);
    }
    static bool reddish(QRgb c)
    {
        // The ranges leave room for smoothing when the icon is scaled. The badge colour #e03e3e is
        // 224, 62, 62 and passes: 224 is above 180 and 62 is below 110.
        return qRed(c) > 180 && qGreen(c) < 110 && qBlue(c) < 110 && qAlpha(c) > 200;
    }

private Q_SLOTS:
    void initTestCase()
    {
        TestEnv::setClientIdentity();
        Q_INIT_RESOURCE(resources);
        // A window without an icon of its own reports the application's, so this gives the bare
        // widgets in later tests something to put a badge on.
        QApplication::setWindowIcon(QIcon(QStringLiteral(":/logo.png")));
    }

    void baseTitle_data()
    {
        QTest::addColumn<bool>("withWindow");
        QTest::addColumn<QString>("windowTitle");
        QTest::addColumn<QString>("base");
        QTest::newRow("window title") << true << "Kestrune 主窗口"
                                      << "Kestrune 主窗口";
        // With an empty title or no window there is nothing to take over, so the base falls back
        // to a fixed name.
        QTest::newRow("empty title") << true << ""
                                     << "Kestrune";
        QTest::newRow("no window") << false << ""
                                   << "Kestrune";
    }
    void baseTitle()
    {
        QFETCH(bool, withWindow);
        QFETCH(QString, windowTitle);
        QFETCH(QString, base);
        QWidget w;
        w.setWindowTitle(windowTitle);
        // The notifier is declared after the window, so it is destroyed first, while the window
        // still exists.
        AppNotifier n(withWindow ? &w : nullptr);
        QCOMPARE(n.baseWindowTitle(), base);
        // Nothing is shown before the first re-render.
        QCOMPARE(w.windowTitle(), windowTitle);
    }

    void titleForCounts_data()
    {
        QTest::addColumn<int>("requests");
        QTest::addColumn<int>("chats");
        QTest::addColumn<QString>("title");
        QTest::newRow("nothing") << 0 << 0 << "主窗口";
        QTest::newRow("one request") << 1 << 0 << "(1) 主窗口";
        QTest::newRow("one chat") << 0 << 1 << "(1) 主窗口";
        QTest::newRow("sum") << 1 << 2 << "(3) 主窗口";
        QTest::newRow("99") << 0 << 99 << "(99) 主窗口";
        // The title has no upper cut, unlike the badge, which stops at "99+".
        QTest::newRow("100 shown in full") << 40 << 60 << "(100) 主窗口";
        // INT_MAX + 5 does not fit in an int, so the sum has to be clamped before it is rendered;
        // the two counters keep their own values.
        QTest::newRow("sum saturates") << INT_MAX << 5 << "(2147483647) 主窗口";
    }
    void titleForCounts()
    {
        QFETCH(int, requests);
        QFETCH(int, chats);
        QFETCH(QString, title);
        QWidget w;
        w.setWindowTitle(QStringLiteral("主窗口"));
        AppNotifier n(&w);
        // This call replaces its count while addChatUnread adds to the running one; on a new
        // notifier both end at the given value.
        n.setFriendRequestCount(requests);
        n.addChatUnread(chats);
        n.refresh();
        QCOMPARE(w.windowTitle(), title);
        QCOMPARE(n.friendRequestCount(), requests);
        QCOMPARE(n.chatUnreadCount(), chats);
    }

    void countersAndRerendering()
    {
        QWidget w;
        w.setWindowTitle(QStringLiteral("T"));
        AppNotifier n(&w);

        // A negative count is stored as 0.
        n.setFriendRequestCount(-4);
        QCOMPARE(n.friendRequestCount(), 0);
        QCOMPARE(w.windowTitle(), QString("T"));

        n.setFriendRequestCount(1);
        n.addChatUnread(2);
        QCOMPARE(w.windowTitle(), QString("(3) T"));

        // Calls that change nothing do not re-render: a title set from outside survives them.
        w.setWindowTitle(QStringLiteral("outside"));
        n.setFriendRequestCount(1);
        n.addChatUnread(0);
        // A negative amount is ignored, not subtracted: the count stays 2 and does not fall to 0.
        n.addChatUnread(-5);
        QCOMPARE(n.chatUnreadCount(), 2);
        QCOMPARE(w.windowTitle(), QString("outside"));
        // refresh renders even when no count has changed, and from the base title "T", so the
        // outside title is overwritten and not prefixed.
        n.refresh();
        QCOMPARE(w.windowTitle(), QString("(3) T"));

        n.clearFriendRequests();
        QCOMPARE(n.friendRequestCount(), 0);
        QCOMPARE(w.windowTitle(), QString("(2) T"));
        w.setWindowTitle(QStringLiteral("outside"));
        n.clearFriendRequests();
        QCOMPARE(w.windowTitle(), QString("outside"));
        // With both counts at 0 the prefix goes and the bare base title returns.
        n.clearChatUnread();
        QCOMPARE(n.chatUnreadCount(), 0);
        QCOMPARE(w.windowTitle(), QString("T"));

        // The chat counter itself saturates too, not just the sum used in the title.
        n.addChatUnread(INT_MAX);
        n.addChatUnread(INT_MAX);
        QCOMPARE(n.chatUnreadCount(), INT_MAX);
    }

    void withoutWindowCountsOnly()
    {
        AppNotifier n(nullptr);
        n.setFriendRequestCount(2);
        n.addChatUnread(3);
        n.refresh();
        n.notifyNew(QStringLiteral("好友消息"), QStringLiteral("你好"));
        QCOMPARE(n.friendRequestCount(), 2);
        QCOMPARE(n.chatUnreadCount(), 3);
        // A tray icon made by the notifier is looked for among its child objects.
        QVERIFY(n.findChildren<QSystemTrayIcon*>().isEmpty());
    }

    void badgeText_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("pixelSize");
        // One digit is drawn as it is at size 10. From 10 to 99 the text is "9+" and from 100 on
        // "99+", both at size 8 so that the longer text fits.
        QTest::newRow("1") << 1 << "1" << 10;
        QTest::newRow("3") << 3 << "3" << 10;
        QTest::newRow("9") << 9 << "9" << 10;
        QTest::newRow("10") << 10 << "9+" << 8;
        QTest::newRow("99") << 99 << "9+" << 8;
        QTest::newRow("100") << 100 << "99+" << 8;
        QTest::newRow("100000") << 100000 << "99+" << 8;
    }
    void badgeText()
    {
        QFETCH(int, count);
        QFETCH(QString, text);
        QFETCH(int, pixelSize);
        QCOMPARE(TaskbarBadge::badgeText(count), text);
        QCOMPARE(TaskbarBadge::badgePixelSize(count), pixelSize);
    }

    void badgeImage()
    {
        // A null image stands for no badge, for negative counts as well as for 0.
        QVERIFY(TaskbarBadge::badgeImage(0).isNull());
        QVERIFY(TaskbarBadge::badgeImage(-1).isNull());
        const QImage one = TaskbarBadge::badgeImage(1);
        QCOMPARE(one.size(), QSize(16, 16));
        QCOMPARE(one.format(), QImage::Format_ARGB32);
        // The corners lie outside the round disc and stay transparent, while (7, 1) is near its
        // top, above the digit, and shows the pure fill colour.
        QCOMPARE(qAlpha(one.pixel(0, 0)), 0);
        QCOMPARE(qAlpha(one.pixel(15, 15)), 0);
        QCOMPARE(QColor(one.pixel(7, 1)).name(), QString("#e03e3e"));
        // The fill has a green value of 62, so asking for more than 200 counts the text alone. The
        // low threshold allows for different fonts.
        int white = 0;
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
                if (qRed(one.pixel(x, y)) > 200 && qGreen(one.pixel(x, y)) > 200)
                    ++white;
        QVERIFY2(white > 3, "no badge text drawn");

        QVERIFY(TaskbarBadge::badgeImage(1) != TaskbarBadge::badgeImage(2));
        // Counts with the same text must give identical images: 10 and 99 both read "9+", 100 and
        // 5000 both "99+", and the change falls between 99 and 100.
        QCOMPARE(TaskbarBadge::badgeImage(10), TaskbarBadge::badgeImage(99));
        QCOMPARE(TaskbarBadge::badgeImage(100), TaskbarBadge::badgeImage(5000));
        QVERIFY(TaskbarBadge::badgeImage(99) != TaskbarBadge::badgeImage(100));
    }

    void badgeOnWindowIcon_data()
    {
        QTest::addColumn<bool>("ownIcon");
        QTest::newRow("window's own icon") << true;
        QTest::newRow("application icon") << false;
    }
    void badgeOnWindowIcon()
    {
        QFETCH(bool, ownIcon);
        QWidget w;
        const QIcon own(QStringLiteral(":/app.png"));
        if (ownIcon)
            w.setWindowIcon(own);
        const QImage plain = iconImage(w.windowIcon(), 64);
        QVERIFY(!plain.isNull());

        AppNotifier n(&w);
        n.addChatUnread(3);
        const QImage badged = iconImage(w.windowIcon(), 64);
        QVERIFY(badged != plain);
        // The disc sits in the lower right quarter; its top edge is clear of the digits.
        QVERIFY2(reddish(badged.pixel(47, 35)), qPrintable(QColor(badged.pixel(47, 35)).name()));
        // The upper left corner is outside the disc and keeps the pixel of the plain icon.
        QCOMPARE(badged.pixel(4, 4), plain.pixel(4, 4));
        QCOMPARE(iconImage(w.windowIcon(), 16).size(), QSize(16, 16));

        // 3 + 1 makes 4, so the badge has to be redrawn with another digit.
        n.addChatUnread(1);
        QVERIFY(iconImage(w.windowIcon(), 64) != badged);

        n.clearChatUnread();
        QCOMPARE(iconImage(w.windowIcon(), 64), plain);
    }

    void iconChangedWhileBadged()
    {
        QWidget w;
        AppNotifier n(&w);
        n.setFriendRequestCount(2);
        const QIcon replacement(QStringLiteral(":/app.png"));
        // The icon is replaced from outside between two renders. The next count change must notice
        // this and put its badge on the replacement; clearing must then restore the replacement,
        // not the icon seen first.
        w.setWindowIcon(replacement);
        n.setFriendRequestCount(5);
        QVERIFY(iconImage(w.windowIcon(), 64) != iconImage(replacement, 64));
        n.clearFriendRequests();
        QCOMPARE(iconImage(w.windowIcon(), 64), iconImage(replacement, 64));

        // Replaced while badged and then cleared: the new icon is kept, not the old one.
        n.setFriendRequestCount(1);
        const QIcon other(QStringLiteral(":/logo.png"));
        w.setWindowIcon(other);
        n.clearFriendRequests();
        // Copies of a QIcon share their cache key, so this is stricter than comparing pixels: the
        // window must still hold this very icon.
        QCOMPARE(w.windowIcon().cacheKey(), other.cacheKey());
    }

    void destructionTakesBadgeOffLiveWindow()
    {
        QWidget w;
        w.setWindowTitle(QStringLiteral("T"));
        const QImage plain = iconImage(w.windowIcon(), 64);
        auto* n = new AppNotifier(&w);
        n->addChatUnread(7);
        QVERIFY(iconImage(w.windowIcon(), 64) != plain);
        delete n;
        QCOMPARE(iconImage(w.windowIcon(), 64), plain);
        // The destructor restores the icon only; the title keeps its last prefix.
        QCOMPARE(w.windowTitle(), QString("(7) T"));
    }

    // The main window owns its notifier: tearing the window down with a badge up is the
    // normal way out at quit.
    void windowDestroyedWithBadge()
    {
        QPointer<QWidget> w = new QWidget;
        w->setWindowTitle(QStringLiteral("T"));
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w));
        // The window is both the target and the parent, so deleting it destroys the notifier from
        // within the window's own destructor, when the badge can no longer be taken off normally.
        QPointer<AppNotifier> n = new AppNotifier(w, w);
        n->addChatUnread(4);
        delete w.data();
        QVERIFY(!n);

        // And a notifier that outlives its (unrelated) window stays usable.
        auto* w2 = new QWidget;
        AppNotifier orphan(w2);
        orphan.addChatUnread(1);
        // From here on the notifier must treat its window as absent and only count: 1 + 1 gives 2.
        delete w2;
        orphan.addChatUnread(1);
        orphan.notifyNew(QStringLiteral("好友消息"), QStringLiteral("你好"));
        QCOMPARE(orphan.chatUnreadCount(), 2);
    }

    // Offscreen has no tray: the notice is then only the taskbar alert, and no icon is made.
    void noticeWithoutTray()
    {
        // The test depends on a platform without a tray, so this is checked as a precondition.
        QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
        QWidget w;
        w.show();
        AppNotifier n(&w);
        n.notifyNew(QStringLiteral("好友消息"), QStringLiteral("你好"));
        n.notifyNew(QStringLiteral("好友申请"), QStringLiteral("收到 1 条新的好友申请"));
        QVERIFY(n.findChildren<QSystemTrayIcon*>().isEmpty());
        // Announcing and counting are separate: notifyNew leaves both counters alone.
        QCOMPARE(n.chatUnreadCount(), 0);
        QCOMPARE(n.friendRequestCount(), 0);
    }

    void noticeTextIsPlain_data()
    {
        QTest::addColumn<QString>("in");
        QTest::addColumn<QString>("out");
        QTest::newRow("plain") << "你好，在吗"
                               << "你好，在吗";
        // The characters <, > and & are swapped for their full-width forms, so a notice area that
        // interprets markup finds none. Quotes stay, and "&amp;" changes only in its first
        // character.
        QTest::newRow("tags") << "<b>hi</b>"
                              << "＜b＞hi＜/b＞";
        QTest::newRow("image markup") << "<img src=\"/etc/x.png\"/>"
                                      << "＜img src=\"/etc/x.png\"/＞";
        QTest::newRow("entity") << "a &amp; b"
                                << "a ＆amp; b";
    }
    void noticeTextIsPlain()
    {
        QFETCH(QString, in);
        QFETCH(QString, out);
        QCOMPARE(AppNotifier::plainNoticeText(in), out);
    }
};

QTEST_MAIN(TestAppNotifier)
#include "tst_appnotifier.moc"
