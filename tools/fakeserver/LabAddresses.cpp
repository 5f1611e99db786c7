/*
 * Keeps the process-wide list of addresses allowed besides loopback and decides from it what may
 * be bound and who may be sent to. One mutex guards the list, and callers get copies of it.
 */
#include "fakeserver/LabAddresses.h"

#include "fakeserver/FakeServer.h"

#include <QMutex>
#include <QMutexLocker>

namespace fake {

namespace {

QMutex& labMutex()
{
    static QMutex m;
    return m;
}

QList<QHostAddress>& labList()
{
    static QList<QHostAddress> list;
    return list;
}

} // namespace

bool isBenchmarkRangeV4(const QHostAddress& address)
{
    bool ok = false;
    const quint32 v4 = address.toIPv4Address(&ok);
    return ok && address.protocol() == QAbstractSocket::IPv4Protocol && (v4 >> 17) == (0xC6120000u >> 17);
}

bool allowLabAddress(const QHostAddress& address)
{
    if (!isBenchmarkRangeV4(address))
        return false;
    QMutexLocker lock(&labMutex());
    // Allowing an address twice succeeds and keeps one entry.
    if (!labList().contains(address))
        labList().append(address);
    return true;
}

void clearLabAddresses()
{
    QMutexLocker lock(&labMutex());
    labList().clear();
}

QList<QHostAddress> labAddresses()
{
    QMutexLocker lock(&labMutex());
    return labList();
}

bool isLabAddress(const QHostAddress& address)
{
    // A v4-mapped form of an allowed address (as an IPv6 socket may report it) counts too.
    bool ok = false;
    const quint32 v4 = address.toIPv4Address(&ok);
    if (!ok)
        return false;
    const QHostAddress plain(v4);
    QMutexLocker lock(&labMutex());
    return labList().contains(plain);
}

bool mayServeOn(const QHostAddress& local)
{
    return isLoopbackV4(local) || isLabAddress(local);
}

bool mayTalkTo(const QHostAddress& local, const QHostAddress& peer)
{
    return isLoopbackV4(peer) || isLabAddress(local);
}

} // namespace fake
