#pragma once

#include <QHostAddress>
#include <QtGlobal>

// Sends several UDP datagrams to one address in a single system call where the platform
// can split one buffer into datagrams itself (Linux: UDP generic segmentation offload).
// The peer receives exactly the datagrams it would receive if each were sent on its own.
//
// The datagrams lie back to back in the buffer, each `segment` bytes long except the last,
// which may be shorter. Sending is all or nothing.
namespace UdpSegments {

enum class Result
{
    Sent,        // every datagram was handed to the system
    Unsupported, // the platform cannot do it for this socket: send them one by one
    Failed,      // a send error (socket buffer full, unreachable...): errorText says which
};

// The most datagrams one call takes, and the most bytes in all.
constexpr int kMaxSegments = 64;
constexpr qsizetype kMaxTotalBytes = 65000;

Result send(qintptr socketDescriptor, const QHostAddress& to, quint16 port, const char* data, qsizetype bytes,
            int segment, QString* errorText = nullptr);

} // namespace UdpSegments
