/*
 * Checks that ActivityGuard, installed as an event filter, stamps user input in SessionStore at
 * most once a minute, and that checkIdle() signals once that stamp is 604800 s (seven days) old.
 * The filter sits on the application object, so it sees events sent to any object in the main
 * thread. Most tests move time through clockNow instead of waiting. init() clears the settings and
 * resets that clock, so no stamp carries over from one test or row to the next.
 */
#include "app/ActivityGuard.h"
#include "app/SessionStore.h"
#include "support/TestEnv.h"

#include <QCoreApplication>
#include <QSettings>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

namespace {

// Counts the events that reach it, to show the guard lets every event through.
class Target : public QObject
{
public:
    int received = 0;
    bool event(QEvent* e) override
    {
        ++received;
        return QObject::event(e);
    }
};

constexpr qint64 kT0 = 1750000000;

} // namespace

class TestActivityGuard : public QObject
{
    Q_OBJECT

    qint64 clockNow = kT0;

    // A guard watching the whole application, as start-up installs it.
    std::unique_ptr<ActivityGuard> makeGuard()
    {
        auto g = std::make_unique<ActivityGuard>();
        g->setClock([this] { return clockNow; });
        // No removal is needed: a QObject that is destroyed drops out of the filter lists by
        // itself.
        qApp->installEventFilter(g.get());
        return g;
    }
    static void send(QObject* target, QEvent::Type type)
    {
        // This is a bare QEvent whatever its type says, so the filter may look at the type but
        // must not cast it to QKeyEvent or the like. sendEvent() delivers at once, so results can
        // be checked straight after.
        QEvent e(type);
        QCoreApplication::sendEvent(target, &e);
    }

private Q_SLOTS:
    void initTestCase() { TestEnv::setClientIdentity(); }
    void init()
    {
        QSettings().clear();
        clockNow = kT0;
    }

    void countedEvents_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<bool>("counts");
        QTest::newRow("mouse press") << int(QEvent::MouseButtonPress) << true;
        QTest::newRow("double click") << int(QEvent::MouseButtonDblClick) << true;
        QTest::newRow("key press") << int(QEvent::KeyPress) << true;
        QTest::newRow("wheel") << int(QEvent::Wheel) << true;
        QTest::newRow("touch begin") << int(QEvent::TouchBegin) << true;
        QTest::newRow("mouse move") << int(QEvent::MouseMove) << false;
        QTest::newRow("mouse release") << int(QEvent::MouseButtonRelease) << false;
        QTest::newRow("key release") << int(QEvent::KeyRelease) << false;
        QTest::newRow("paint") << int(QEvent::Paint) << false;
        QTest::newRow("touch update") << int(QEvent::TouchUpdate) << false;
        QTest::newRow("timer") << int(QEvent::Timer) << false;
    }
    void countedEvents()
    {
        QFETCH(int, type);
        QFETCH(bool, counts);
        auto guard = makeGuard();
        Target target;
        send(&target, QEvent::Type(type));
        QCOMPARE(target.received, 1);
        // Zero means that nothing was stored. With an empty store the first counted event is
        // written immediately.
        QCOMPARE(SessionStore::lastActiveAtStored(), counts ? kT0 : 0);
    }

    void atMostOneWriteAMinute()
    {
        auto guard = makeGuard();
        Target target;
        send(&target, QEvent::KeyPress);
        QCOMPARE(SessionStore::lastActiveAtStored(), kT0);
        // Mark the store so that any further write would show.
        SessionStore::touchActivityAt(1);
        for (int i = 0; i < 20; ++i) {
            clockNow = kT0 + i * 3; // twenty presses within 59 s
            send(&target, QEvent::KeyPress);
        }
        // The stored 1 is far more than a minute old, yet it stays. The guard therefore measures
        // from the write it remembers, not from what the store holds now.
        QCOMPARE(SessionStore::lastActiveAtStored(), 1);
        // Exactly 60 s after the last write is enough for the next one.
        clockNow = kT0 + 60;
        send(&target, QEvent::MouseButtonPress);
        QCOMPARE(SessionStore::lastActiveAtStored(), kT0 + 60);
        // 1 + 20 + 1 events: those that caused no write were still delivered.
        QCOMPARE(target.received, 22);
    }

    void startsFromTheStoredStamp()
    {
        SessionStore::touchActivityAt(kT0 - 30);
        auto guard = makeGuard();
        Target target;
        send(&target, QEvent::KeyPress);
        // The stamp from before the guard existed counts as its last write: 30 s have passed here,
        // so nothing is written, and at kT0 + 30 the gap reaches 60 s.
        QCOMPARE(SessionStore::lastActiveAtStored(), kT0 - 30);
        clockNow = kT0 + 30;
        send(&target, QEvent::KeyPress);
        QCOMPARE(SessionStore::lastActiveAtStored(), kT0 + 30);
    }

    void checkIdle_data()
    {
        QTest::addColumn<qint64>("stored"); // 0: nothing stored
        QTest::addColumn<bool>("fires");
        QTest::newRow("nothing stored") << qint64(0) << false;
        // The limit is inclusive: 604799 s is still active, 604800 s is idle. A stamp in the
        // future gives a negative age, which does not fire.
        QTest::newRow("604799 s ago") << kT0 - 604799 << false;
        QTest::newRow("604800 s ago") << kT0 - 604800 << true;
        QTest::newRow("in the future") << kT0 + 100 << false;
    }
    void checkIdle()
    {
        QFETCH(qint64, stored);
        QFETCH(bool, fires);
        if (stored != 0)
            SessionStore::touchActivityAt(stored);
        auto guard = makeGuard();
        QSignalSpy spy(guard.get(), &ActivityGuard::idleExpired);
        guard->checkIdle();
        QCOMPARE(spy.count(), fires ? 1 : 0);
        // No latch: each tick fires again while the stamp stays that old.
        guard->checkIdle();
        QCOMPARE(spy.count(), fires ? 2 : 0);
        // A logout removes the stamp, which silences it.
        SessionStore::clear(false);
        guard->checkIdle();
        QCOMPARE(spy.count(), fires ? 2 : 0);
    }

    void checksEveryMinute()
    {
        ActivityGuard guard;
        // The search covers children, so the timer has to be parented to the guard.
        const auto timers = guard.findChildren<QTimer*>();
        QCOMPARE(timers.size(), 1);
        QCOMPARE(timers[0]->interval(), 60000);
        QVERIFY(timers[0]->isActive());
        QVERIFY(!timers[0]->isSingleShot());
        SessionStore::touchActivityAt(1); // ancient
        QSignalSpy spy(&guard, &ActivityGuard::idleExpired);
        // Invoking the signal by name runs whatever is connected to it now, without a 60 s wait.
        QMetaObject::invokeMethod(timers[0], "timeout", Qt::DirectConnection);
        QCOMPARE(spy.count(), 1);
    }
};

QTEST_GUILESS_MAIN(TestActivityGuard)
#include "tst_activityguard.moc"
