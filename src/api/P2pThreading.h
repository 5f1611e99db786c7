#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <type_traits>
#include <utility>

// Moves work onto the thread that owns an object. The REST client and the engine live on
// the network thread while windows call them from the GUI thread; every public method of
// theirs re-sends itself with post (fire and forget) or call (wait for the result).
namespace P2pThreading {

inline bool onObjectThread(const QObject* obj)
{
    return obj && obj->thread() == QThread::currentThread();
}

template <typename Fn>
void post(QObject* target, Fn&& fn)
{
    if (!target)
        return;
    if (onObjectThread(target)) {
        fn();
        return;
    }
    QMetaObject::invokeMethod(
        target, [f = std::forward<Fn>(fn)]() mutable { f(); }, Qt::QueuedConnection);
}

// Blocks the caller until the target's thread has run fn. The result is value-initialised
// first, so an undeliverable call (target thread gone) yields false, 0 or an empty value.
template <typename Fn>
auto call(QObject* target, Fn&& fn) -> std::invoke_result_t<Fn&>
{
    using R = std::invoke_result_t<Fn&>;
    if (onObjectThread(target)) {
        if constexpr (std::is_void_v<R>) {
            fn();
            return;
        } else {
            return fn();
        }
    }
    if constexpr (std::is_void_v<R>) {
        if (!target)
            return;
        QMetaObject::invokeMethod(target, [&fn]() { fn(); }, Qt::BlockingQueuedConnection);
    } else {
        R result{};
        if (!target)
            return result;
        QMetaObject::invokeMethod(target, [&fn, &result]() { result = fn(); }, Qt::BlockingQueuedConnection);
        return result;
    }
}

} // namespace P2pThreading
