/*
 * Fills fixed slots of one large buffer with a single recvmmsg call, then works out the address
 * and port of each sender. receive() sets up the headers and leaves its results in Impl; the
 * accessors index them directly, so i must lie between 0 and count() - 1. An atomic flag shared by
 * all receivers turns batch reading off once the kernel answers ENOSYS.
 */
#include "platform/UdpBatchReceive.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

namespace {

// Cleared for good once the kernel has said it has no recvmmsg.
std::atomic<bool> available{true};

// The IPv4 address is converted to the host byte order QHostAddress expects, while the IPv6 bytes
// are passed as they lie. Any other family gives a null address.
QHostAddress toAddress(const sockaddr_storage& a)
{
    if (a.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
        return QHostAddress(ntohl(v4->sin_addr.s_addr));
    }
    if (a.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
        return QHostAddress(reinterpret_cast<const quint8*>(&v6->sin6_addr));
    }
    return QHostAddress();
}

quint16 toPort(const sockaddr_storage& a)
{
    if (a.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(&a)->sin_port);
    if (a.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&a)->sin6_port);
    return 0;
}

} // namespace

struct UdpBatchReceiver::Impl
{
    int cap = 0;
    int count = 0;
    std::unique_ptr<char[]> buffer; // never initialised: untouched slots cost no memory
    // Each header points into iovs and names, and each iovec into buffer. All are sized once in
    // the constructor, so those pointers hold during the system call.
    std::vector<mmsghdr> msgs;
    std::vector<iovec> iovs;
    std::vector<sockaddr_storage> names;
    std::vector<QHostAddress> from;
    std::vector<quint16> ports;
    // The sender seen last, raw and as an address object.
    sockaddr_storage lastName{};
    socklen_t lastLen = 0;
    QHostAddress lastFrom;
};

UdpBatchReceiver::UdpBatchReceiver(int capacity) : d(std::make_unique<Impl>())
{
    d->cap = std::max(1, capacity);
    // The default capacity of 32 reserves 32 * 65536 = 2097152 bytes. std::make_unique<char[]>
    // would zero them and so touch every page.
    d->buffer.reset(new char[size_t(d->cap) * kSlotBytes]);
    d->msgs.resize(size_t(d->cap));
    d->iovs.resize(size_t(d->cap));
    d->names.resize(size_t(d->cap));
    d->from.resize(size_t(d->cap));
    d->ports.resize(size_t(d->cap));
}

UdpBatchReceiver::~UdpBatchReceiver() = default;

int UdpBatchReceiver::capacity() const
{
    return d->cap;
}

UdpBatchReceiver::Status UdpBatchReceiver::receive(qintptr fd, int max)
{
    d->count = 0;
    if (!available.load())
        return Status::Unsupported;
    if (fd < 0)
        return Status::Failed;
    const int want = std::min(max, d->cap);
    if (want < 1)
        return Status::Ok;
    for (int i = 0; i < want; ++i) {
        d->iovs[size_t(i)] = iovec{d->buffer.get() + size_t(i) * kSlotBytes, size_t(kSlotBytes)};
        msghdr& h = d->msgs[size_t(i)].msg_hdr;
        // Set up afresh on each call because recvmmsg overwrites msg_namelen and msg_flags; a
        // shorter length left from an IPv4 sender would cut off a following IPv6 address.
        h = msghdr{};
        h.msg_name = &d->names[size_t(i)];
        h.msg_namelen = sizeof(sockaddr_storage);
        h.msg_iov = &d->iovs[size_t(i)];
        h.msg_iovlen = 1;
        d->msgs[size_t(i)].msg_len = 0;
    }
    int n;
    do {
        // MSG_DONTWAIT keeps this call from blocking whatever mode the socket itself is in.
        n = ::recvmmsg(int(fd), d->msgs.data(), unsigned(want), MSG_DONTWAIT, nullptr);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return Status::Ok;
        if (errno == ENOSYS) {
            available = false;
            return Status::Unsupported;
        }
        return Status::Failed;
    }
    d->count = n;
    for (int i = 0; i < n; ++i) {
        const msghdr& h = d->msgs[size_t(i)].msg_hdr;
        const sockaddr_storage& name = d->names[size_t(i)];
        // Comparing the lengths first keeps memcmp to equally long names. Only the last sender is
        // remembered: A, A, B converts two addresses, but A, B, A converts three. The port is part
        // of the raw name, so a changed port also counts as a new sender.
        if (h.msg_namelen != d->lastLen || std::memcmp(&name, &d->lastName, h.msg_namelen) != 0) {
            std::memcpy(&d->lastName, &name, h.msg_namelen);
            d->lastLen = h.msg_namelen;
            d->lastFrom = toAddress(name);
        }
        d->from[size_t(i)] = d->lastFrom;
        d->ports[size_t(i)] = toPort(name);
    }
    return Status::Ok;
}

int UdpBatchReceiver::count() const
{
    return d->count;
}

const char* UdpBatchReceiver::data(int i) const
{
    return d->buffer.get() + size_t(i) * kSlotBytes;
}

qsizetype UdpBatchReceiver::size(int i) const
{
    // Counts the bytes stored in the slot, so it stays within kSlotBytes even when truncated() is
    // true.
    return qsizetype(d->msgs[size_t(i)].msg_len);
}

bool UdpBatchReceiver::truncated(int i) const
{
    return (d->msgs[size_t(i)].msg_hdr.msg_flags & MSG_TRUNC) != 0;
}

const QHostAddress& UdpBatchReceiver::from(int i) const
{
    return d->from[size_t(i)];
}

quint16 UdpBatchReceiver::port(int i) const
{
    return d->ports[size_t(i)];
}
