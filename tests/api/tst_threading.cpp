/*
 * Checks how P2pThreading runs a functor on the thread of a given QObject: inline when the caller
 * is already on it, on the other thread otherwise, and not at all for a null target. Worker
 * supplies that other thread with a running event loop.
 */
#include "api/P2pThreading.h"

#include <QThread>
#include <QtTest>

#include <memory>

class TestThreading : public QObject
{
    Q_OBJECT

    struct Worker
    {
        QThread thread;
        QObject obj;
        Worker()
        {
            obj.moveToThread(&thread);
            thread.start();
        }
        ~Worker()
        {
            // The thread must have ended before the members are destroyed: deleting a running
            // QThread aborts the process, and obj may be deleted from here only once its own
            // thread handles no more events.
            thread.quit();
            thread.wait();
        }
    };

private Q_SLOTS:
    void postOnOwnThreadRunsInline()
    {
        QObject target;
        bool ran = false;
        P2pThreading::post(&target, [&ran] { ran = true; });
        QVERIFY(ran);
    }

    void postToNullDoesNothing()
    {
        bool ran = false;
        P2pThreading::post(nullptr, [&ran] { ran = true; });
        QVERIFY(!ran);
        QVERIFY(!P2pThreading::onObjectThread(nullptr));
    }

    void postToOtherThreadRunsThereInOrder()
    {
        Worker w;
        QVERIFY(!P2pThreading::onObjectThread(&w.obj));
        // The functors share ownership of the lists, so a post still queued when a failed check
        // returns early has valid memory to write to.
        auto order = std::make_shared<QList<int>>();
        auto threads = std::make_shared<QList<QThread*>>();
        for (int i = 0; i < 50; ++i)
            P2pThreading::post(&w.obj, [order, threads, i] {
                order->append(i);
                threads->append(QThread::currentThread());
            });
        // A blocking call after the posts runs after all of them.
        const int n = P2pThreading::call(&w.obj, [order] { return int(order->size()); });
        QCOMPARE(n, 50);
        for (int i = 0; i < 50; ++i) {
            QCOMPARE(order->at(i), i);
            QCOMPARE(threads->at(i), &w.thread);
        }
    }

    void callReturnsValueFromTargetThread()
    {
        Worker w;
        QThread* seen = P2pThreading::call(&w.obj, [] { return QThread::currentThread(); });
        QCOMPARE(seen, &w.thread);
        const QString text = P2pThreading::call(&w.obj, [] { return QStringLiteral("x"); });
        QCOMPARE(text, QString("x"));
        // Capturing a local by reference works because call() returns only after the functor has
        // run.
        int touched = 0;
        P2pThreading::call(&w.obj, [&touched] { touched = 7; });
        QCOMPARE(touched, 7);
    }

    void callOnOwnThreadRunsInline()
    {
        QObject target;
        QCOMPARE(P2pThreading::call(&target, [] { return 5; }), 5);
    }

    void callToNullIsValueInitialised()
    {
        // With no thread to run on, the functor is skipped and the result is T{}: false for bool,
        // a null string for QString.
        QCOMPARE(P2pThreading::call(nullptr, [] { return true; }), false);
        QCOMPARE(P2pThreading::call(nullptr, [] { return QStringLiteral("x"); }), QString());
    }
};

QTEST_GUILESS_MAIN(TestThreading)
#include "tst_threading.moc"
