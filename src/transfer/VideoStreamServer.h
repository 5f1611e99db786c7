#pragma once

#include "transfer/RangeCallback.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QTimer>
#include <QUrl>

#include <functional>

class P2pEngine;
class QTcpSocket;

// Serves one video of the active peer to the system's media player over HTTP/1.1 on
// 127.0.0.1 at a port the system picks, path "/video". Every player request becomes a
// series of byte-range fetches; the bytes go out as they arrive, so playback starts while
// the file is still on the peer.
//
// One fetch runs at a time for all connections together. A response larger than one piece
// is fetched piece by piece, and its next piece is asked for only once the player has taken
// most of the previous one out of the socket, so a slow or paused player never makes us
// hold more than about a piece and a half per connection.
//
// Connections are bounded in number and in time, so local programs that open sockets and
// never finish a request or never read cannot use up the process's descriptors or memory:
// a request must be complete within requestTimeoutMs, an answered connection that takes
// nothing out of its socket for stallTimeoutMs is closed, and beyond maxConnections the
// connection idle longest (no request yet, or waiting for its player to read) is closed to
// make room. Connections whose answer is being fetched are never closed for a newcomer; when
// all are, the newcomer is.
//
// Lives on the GUI thread, like the fetch callbacks it receives. Nothing here blocks.
//
// Wired to the engine by the P2pEngine constructor (defined in p2p/P2pEngineVideoSource.cpp,
// so that this file does not depend on the engine): every fetch is P2pEngine::fetchRange on
// the active peer, and stop() calls P2pEngine::abortPeerFileTransfers. An engine already
// destroyed answers every fetch with "session not ready".
//
// The fetcher must deliver its callback on the GUI thread (as fetchRange does); a callback
// that arrives inside the fetcher call is tolerated and handled on the next event-loop turn.
class VideoStreamServer : public QObject
{
    Q_OBJECT

public:
    // One GET being answered. Queued while it waits for its next piece.
    struct Pending
    {
        QPointer<QTcpSocket> socket; // null once the connection object is gone
        qint64 start = 0;            // first byte to serve
        qint64 end = -1;             // last byte to serve, inclusive
        bool partial = false;        // 206 with Content-Range, else 200
        qint64 queuedMs = 0;         // monotonic ms when the request was queued
        qint64 next = 0;             // next byte to fetch
        bool headerSent = false;     // status line and headers are written
    };

    // Limits. The defaults suit playback; tests shrink them.
    struct Tuning
    {
        qint64 pieceBytes = 1048576;   // largest single fetch
        qint64 lowWaterBytes = 262144; // fetch the next piece once the socket holds at most this
        int maxRequestBytes = 16384;   // request line plus headers
        int fetchTimeoutMs = 60000;    // a fetch that never answers must not stall every player
        int lingerMs = 2000;           // keep draining a client still sending after our answer
        int requestTimeoutMs = 5000;   // from accepting a connection until its request is complete
        int stallTimeoutMs = 60000;    // an answered connection that takes nothing out of its socket
        int maxConnections = 16;       // a player opens a handful; the oldest idle one goes first
    };

    VideoStreamServer(RangeFetcher fetcher, RangeAborter aborter, QObject* parent = nullptr);
    explicit VideoStreamServer(RangeFetcher fetcher, QObject* parent = nullptr);
    // Ranges of the engine's active peer.
    explicit VideoStreamServer(P2pEngine* engine, QObject* parent = nullptr);
    // Ranges of the session with deviceId only, whichever peer becomes active meanwhile.
    VideoStreamServer(P2pEngine* engine, const QString& deviceId, QObject* parent = nullptr);
    ~VideoStreamServer() override;

    // Stops any previous stream, then listens on 127.0.0.1. Emits failed and returns false
    // when it cannot listen. A negative size counts as 0; an empty mime, or one that is not
    // a plain header value, becomes "application/octet-stream".
    bool start(const QString& relPath, qint64 size, const QString& mime, const QString& name);
    QUrl url() const; // empty while not listening
    bool isListening() const;
    // Drops queued requests and the answer of the running fetch, aborts the peer's transfers
    // of the file, closes the player connections and stops listening. Safe to call twice.
    void stop();

    void setTuning(const Tuning& tuning);
    Tuning tuning() const { return limits; }

signals:
    void failed(const QString& error);
    void diag(const QString& line);

private:
    struct Connection
    {
        QByteArray head;         // request bytes received so far
        bool answered = false;   // the request has been taken; anything more is surplus
        bool extraInput = false; // the client sent more than one request's head
        qint64 openedMs = 0;     // monotonic ms when it was accepted
        qint64 activeMs = 0;     // last progress: accepted, request taken, bytes written
    };

    // What a request's Range header asks for, against the current size.
    struct Window
    {
        enum Kind
        {
            Whole,
            Part,
            Unsatisfiable
        } kind = Whole;
        qint64 start = 0;
        qint64 end = -1;
    };

    void onNewConnection();
    void onReadyRead(QTcpSocket* socket);
    void onBytesWritten(QTcpSocket* socket);
    void forget(QTcpSocket* socket);
    // Closes at once, dropping whatever was still buffered for it.
    void dropConnection(QTcpSocket* socket, const QString& why);
    bool isBusy(const QTcpSocket* socket) const; // queued for a fetch or being fetched for
    QTcpSocket* oldestIdle() const;
    void sweep();
    void noteProgress(QTcpSocket* socket);
    void handleRequest(QTcpSocket* socket, const QByteArray& head);
    void runQueue();
    void startFetch(const Pending& p);
    void onFetchDone(int gen, quint64 token, bool ok, const QByteArray& data, qint64 total,
                     const QString& error);
    void onFetchTimeout();
    void failResponse(const Pending& p, int status, const QString& text);
    void continueResponse(const Pending& p);
    void finishConnection(QTcpSocket* socket);
    void writeError(QTcpSocket* socket, int status, const QString& text, bool headOnly,
                    const QByteArray& extraHeaders = {});
    QByteArray responseHead(bool partial, qint64 start, qint64 end, qint64 bodyLength) const;
    bool hostAllowed(const QByteArray& host) const;
    Window resolveRange(const QList<QByteArray>& rangeValues, bool hasIfRange) const;
    void callAborter();
    // Runs fn and turns anything it throws into a diagnostic line: nothing may unwind into
    // the event loop.
    void guard(const char* where, const std::function<void()>& fn);
    void say(const QString& line);

    RangeFetcher fetcher;
    RangeAborter aborter;
    QTcpServer server;
    QString relPath;
    qint64 size = 0;
    QString mime;
    QString name;
    QList<Pending> queue;
    bool busy = false;
    int generation = 0;
    int requestNo = 0;
    int pullNo = 0;

    Tuning limits;
    QHash<QTcpSocket*, Connection> connections;
    QHash<QTcpSocket*, Pending> parked; // waiting for their socket to drain
    Pending inFlight;                   // the response whose piece is being fetched
    qint64 inFlightLength = 0;
    qint64 inFlightBeganMs = 0;
    quint64 fetchToken = 0; // matches a fetch answer to the fetch that is still awaited
    bool insideFetcher = false;
    QTimer fetchTimer;
    QTimer sweepTimer; // runs while there are connections
};
