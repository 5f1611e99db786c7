#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

// Completion of a byte-range fetch from the active peer. Always delivered on the GUI thread,
// exactly once, and never inside the call that started the fetch.
//   ok        true when the range (or the size probe) was answered
//   data      the bytes from the requested offset on, in order; fewer than asked when the
//             file ends early; empty for a size probe and for most failures
//   totalSize the whole file's size as the peer reported it, 0 when unknown
//   error     empty on success, otherwise a short text ("session not ready",
//             "range already in flight", "aborted", "session reset", the peer's own text)
using RangeCallback =
    std::function<void(bool ok, const QByteArray& data, qint64 totalSize, const QString& error)>;

// Starts one byte-range fetch of relPath: length bytes from offset (length 0 is a size
// probe). P2pEngine::fetchRange has this shape; code that only needs ranges takes one of
// these so it can be driven without an engine.
using RangeFetcher =
    std::function<void(const QString& relPath, qint64 offset, qint64 length, RangeCallback callback)>;

// Stops every running fetch of relPath (all of them when empty) and tells the peer to stop
// streaming; the stopped fetches complete with "aborted". Shape of
// P2pEngine::abortPeerFileTransfers.
using RangeAborter = std::function<void(const QString& relPath)>;
