#pragma once

// The peer session table. It owns the two indexes of the live records (by peer device and
// by session ID) and the list of records destroyed but not yet freed; nothing else writes
// them. The engine owns the records themselves and does the wiring around them (channels,
// signals, CLOSE); it reaches the indexes only through this class. Network thread only.

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

template <typename Record> class SessionTable
{
public:
    const QHash<QString, Record*>& byDevice() const { return devices; }
    const QHash<QString, Record*>& bySid() const { return sids; }
    Record* deviceSession(const QString& deviceId) const
    {
        return deviceId.isEmpty() ? nullptr : devices.value(deviceId, nullptr);
    }
    Record* sidSession(const QString& sid) const
    {
        return sid.isEmpty() ? nullptr : sids.value(sid, nullptr);
    }

    // Under its device and its session ID, where it has them; no longer waiting to be freed.
    void index(Record* s)
    {
        if (!s)
            return;
        if (!s->peer.deviceId.isEmpty())
            devices.insert(s->peer.deviceId, s);
        if (!s->sid.isEmpty())
            sids.insert(s->sid, s);
        doomed.removeAll(s);
    }
    // Out of both indexes, under whatever keys it was found.
    void unindex(Record* s)
    {
        if (!s)
            return;
        const QStringList deviceKeys = devices.keys();
        for (const QString& key : deviceKeys) {
            if (devices.value(key) == s)
                devices.remove(key);
        }
        const QStringList sidKeys = sids.keys();
        for (const QString& key : sidKeys) {
            if (sids.value(key) == s)
                sids.remove(key);
        }
    }
    bool indexed(const Record* s) const
    {
        const auto mapsTo = [s](const QHash<QString, Record*>& table) {
            for (const Record* v : table) {
                if (v == s)
                    return true;
            }
            return false;
        };
        return mapsTo(devices) || mapsTo(sids);
    }

    // --- records destroyed, freed on a later turn ---
    void doom(Record* s)
    {
        if (!doomed.contains(s))
            doomed.append(s);
    }
    bool isDoomed(Record* s) const { return doomed.contains(s); }
    void forget(Record* s) { doomed.removeAll(s); }
    QList<Record*> takeDoomed()
    {
        const QList<Record*> out = doomed;
        doomed.clear();
        return out;
    }
    // Every indexed record once (device index first), both indexes emptied.
    QList<Record*> takeAll()
    {
        QList<Record*> taken;
        QSet<Record*> seen;
        for (Record* s : std::as_const(devices)) {
            if (s && !seen.contains(s)) {
                seen.insert(s);
                taken.append(s);
            }
        }
        for (Record* s : std::as_const(sids)) {
            if (s && !seen.contains(s)) {
                seen.insert(s);
                taken.append(s);
            }
        }
        devices.clear();
        sids.clear();
        return taken;
    }

    // The tables themselves, for tests.
    QHash<QString, Record*>& deviceIndexForTest() { return devices; }
    QHash<QString, Record*>& sidIndexForTest() { return sids; }
    QList<Record*>& doomedForTest() { return doomed; }

private:
    QHash<QString, Record*> devices;
    QHash<QString, Record*> sids;
    QList<Record*> doomed;
};
