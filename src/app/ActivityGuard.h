#pragma once

#include <QObject>

#include <functional>

class QTimer;

// Watches the input events of the whole application (installed as its event filter),
// records user activity in the session store at most once a minute, and raises idleExpired
// once a minute while the recorded activity is seven days old or older.
class ActivityGuard : public QObject
{
    Q_OBJECT

public:
    static constexpr int kCheckIntervalMs = 60000;
    static constexpr qint64 kMinWriteGapSecs = 60;

    // Seconds since the epoch; replaceable so tests need not wait for real minutes.
    using Clock = std::function<qint64()>;

    explicit ActivityGuard(QObject* parent = nullptr);
    void setClock(Clock clock);

Q_SIGNALS:
    void idleExpired();

public Q_SLOTS:
    void checkIdle();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    qint64 now() const;

    qint64 lastStampSecs = 0; // the activity time this guard last wrote
    QTimer* timer = nullptr;
    Clock clock;
};
