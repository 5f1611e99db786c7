#pragma once

#include <QHostAddress>
#include <QList>

// The fake server serves 127.0.0.0/8 only, so that no normal test can send traffic off the
// machine. The NAT lab (tests/natlab) runs it inside network namespaces that the lab made
// itself, on addresses that exist only there; it opts in to those addresses one by one.
//
// An allowed lab address may be listened on and bound, and whatever reaches a socket
// bound to one is served and answered (it can only come from inside the lab). Only the
// benchmark range 198.18.0.0/15 (RFC 2544, never routed) can be allowed, so the opt-in
// cannot be pointed at one of the machine's real networks.
namespace fake {

// Adds one address; false (and nothing changes) for anything outside 198.18.0.0/15.
bool allowLabAddress(const QHostAddress& address);
void clearLabAddresses();
QList<QHostAddress> labAddresses();
bool isLabAddress(const QHostAddress& address);

// An IPv4 address in 198.18.0.0/15.
bool isBenchmarkRangeV4(const QHostAddress& address);

// Loopback, or an allowed lab address: what the server may listen on or bind.
bool mayServeOn(const QHostAddress& local);
// A peer may be talked to when it is on loopback, or when the socket it reached is bound
// to an allowed lab address.
bool mayTalkTo(const QHostAddress& local, const QHostAddress& peer);

} // namespace fake
