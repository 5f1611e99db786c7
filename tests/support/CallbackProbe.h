#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QThread>

#include <functional>
#include <memory>

// Records the calls of a REST callback (ok, data, error and the thread it ran on), also
// when it runs on another thread. Header-only so any test folder can use it.
class CallbackProbe
{
public:
    struct Call
    {
        bool ok = false;
        QJsonObject data;
        QString error;
        QThread* thread = nullptr;
    };

    CallbackProbe() : m_d(std::make_shared<Shared>()) {}

    // A callback of the form std::function<void(bool, const QJsonObject&, const QString&)>
    // that records into this probe; `then` runs after recording, on the callback's thread.
    std::function<void(bool, const QJsonObject&, const QString&)>
    callback(std::function<void()> then = {}) const
    {
        auto d = m_d;
        return [d, then](bool ok, const QJsonObject& data, const QString& error) {
            {
                QMutexLocker lock(&d->mutex);
                d->calls.append(Call{ok, data, error, QThread::currentThread()});
            }
            if (then)
                then();
        };
    }

    int count() const
    {
        QMutexLocker lock(&m_d->mutex);
        return int(m_d->calls.size());
    }

    // The first call (a default Call when none happened yet).
    Call first() const
    {
        QMutexLocker lock(&m_d->mutex);
        return m_d->calls.isEmpty() ? Call() : m_d->calls.first();
    }
    bool ok() const { return first().ok; }
    QJsonObject data() const { return first().data; }
    QString error() const { return first().error; }
    QThread* thread() const { return first().thread; }

    // Spins the calling thread's event loop until the callback has run `n` times or the
    // timeout passes (a safety net against hangs, not a timing condition).
    bool wait(int n = 1, int timeoutMs = 10000) const
    {
        QDeadlineTimer deadline(timeoutMs);
        while (count() < n) {
            if (deadline.hasExpired())
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
        }
        return true;
    }

    // Spins the event loop for a while so that a call that should not happen has the chance.
    static void settle(int ms = 150)
    {
        QDeadlineTimer deadline(ms);
        while (!deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    }

private:
    struct Shared
    {
        QMutex mutex;
        QList<Call> calls;
    };
    std::shared_ptr<Shared> m_d;
};
