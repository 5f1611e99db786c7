#pragma once

#include <QHostAddress>
#include <QtGlobal>

#include <memory>

// Reads the datagrams waiting on a UDP socket several at a time where the platform can
// (Linux: recvmmsg), instead of one system call per datagram. Every datagram is read whole
// into a slot of its own and is handed out exactly as a single read would have returned
// it, in the order the socket received them.
//
// The slots are reused from call to call: what receive() returned stays valid until the
// next receive(). Never waits: with nothing pending it returns 0.
class UdpBatchReceiver
{
public:
    // A slot is as large as any UDP payload; only the pages a datagram fills are ever
    // touched, so a batch of file-plane frames costs a few pages per slot.
    static constexpr int kSlotBytes = 65536;

    explicit UdpBatchReceiver(int capacity = 32);
    ~UdpBatchReceiver();
    UdpBatchReceiver(const UdpBatchReceiver&) = delete;
    UdpBatchReceiver& operator=(const UdpBatchReceiver&) = delete;

    int capacity() const;

    enum class Status
    {
        Ok,          // count() datagrams were read (0 when none were waiting)
        Unsupported, // the platform cannot read in batches: read one at a time instead
        Failed,      // a socket error; what was read before it is lost to nobody
    };

    // Reads at most `max` (and at most capacity()) datagrams that are waiting now.
    Status receive(qintptr socketDescriptor, int max);

    int count() const;
    const char* data(int i) const;
    qsizetype size(int i) const;
    // Longer than a slot: cut short, and not to be acted on.
    bool truncated(int i) const;
    // The sender. One address object is kept per distinct sender, so a stream of
    // datagrams from one peer costs no allocation.
    const QHostAddress& from(int i) const;
    quint16 port(int i) const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
