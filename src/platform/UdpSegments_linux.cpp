/*
 * Hands a run of datagrams to the kernel in one sendmsg call, with the segment size attached as a
 * control message. send() first turns away what does not fit the limits, then builds the socket
 * address, sends, and sorts the outcome into a Result. An atomic flag shared by all sockets
 * remembers a refusal to segment, after which each call returns Unsupported at once.
 */
#include "platform/UdpSegments.h"

#include <QString>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace UdpSegments {

namespace {

// Cleared for good once the kernel has said it cannot segment for us.
std::atomic<bool> available{true};

} // namespace

Result send(qintptr fd, const QHostAddress& to, quint16 port, const char* data, qsizetype bytes, int segment,
            QString* errorText)
{
    // The division rounds up to count a shorter last datagram: 2500 bytes in segments of 1200 give
    // (2500 + 1199) / 1200 = 3.
    if (!available.load() || fd < 0 || segment <= 0 || bytes <= 0 || bytes > kMaxTotalBytes ||
        (bytes + segment - 1) / segment > kMaxSegments)
        return Result::Unsupported;

    sockaddr_storage addr{};
    socklen_t addrLen = 0;
    bool v4 = false;
    const quint32 ip4 = to.toIPv4Address(&v4);
    // toIPv4Address() also accepts an IPv4-mapped IPv6 address, so such a peer takes this branch.
    if (v4) {
        auto* a = reinterpret_cast<sockaddr_in*>(&addr);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        a->sin_addr.s_addr = htonl(ip4);
        addrLen = sizeof(sockaddr_in);
    } else if (to.protocol() == QAbstractSocket::IPv6Protocol) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        const Q_IPV6ADDR ip6 = to.toIPv6Address();
        std::memcpy(&a->sin6_addr, &ip6, sizeof ip6);
        addrLen = sizeof(sockaddr_in6);
    } else {
        return Result::Unsupported;
    }

    iovec iov{const_cast<char*>(data), size_t(bytes)};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(quint16))] = {};
    msghdr msg{};
    msg.msg_name = &addr;
    msg.msg_namelen = addrLen;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // A single datagram needs no splitting and goes out as a plain send without the control
    // message.
    if (bytes > segment) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(quint16));
        const quint16 size = quint16(segment);
        std::memcpy(CMSG_DATA(c), &size, sizeof size);
    }
    ssize_t n;
    do {
        n = ::sendmsg(int(fd), &msg, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n == ssize_t(bytes))
        return Result::Sent;
    // Only a send that asked for segmentation can clear the flag; the same errno on a single
    // datagram is reported as Failed.
    if (n < 0 && (errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP || errno == EIO) &&
        bytes > segment) {
        // No segmentation here (old kernel, or a device without checksum offload).
        available = false;
        return Result::Unsupported;
    }
    if (errorText)
        *errorText = n < 0 ? QString::fromLocal8Bit(std::strerror(errno)) : QStringLiteral("short send");
    return Result::Failed;
}

} // namespace UdpSegments
