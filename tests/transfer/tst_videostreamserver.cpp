/*
 * Tests VideoStreamServer the way a player meets it, with raw HTTP over loopback sockets and a
 * fake peer behind the server. A Rig joins a FakeSource to a server through the fetch and abort
 * callbacks; a test picks the source's mode, sends requests with exchange or SlowClient, then
 * checks the reply and the recorded fetches. The clients and the source run on the test's own
 * event loop, so waiting goes through waitUntil and spin, not through blocking socket calls. The
 * served content is computed from byte offsets, which lets a test announce 256 MiB without a file.
 */
#include "support/TestEnv.h"
#include "transfer/VideoStreamServer.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

#ifdef Q_OS_LINUX
#include <sys/resource.h>
#endif

namespace {

const QString kRel = QStringLiteral("share0/movies/clip.mp4");
const qint64 kMiB = 1048576;

// The test file is virtual: byte i is a function of i, so any range of a large file can be
// produced and checked without keeping the file.
char byteAt(qint64 i)
{
    // The shifted terms keep the pattern from repeating every 256 bytes, so a piece put in the
    // wrong place shows up. Byte 0 is 0, byte 512 is 7 through the second term, and byte 131072 is
    // 1 through the third.
    return char((i * 131 + (i >> 9) * 7 + (i >> 17)) & 0xff);
}

// Used on both sides: FakeSource answers with these bytes and the checks compare against them.
// length must not be negative.
QByteArray bytesAt(qint64 offset, qint64 length)
{
    QByteArray out(length, Qt::Uninitialized);
    char* d = out.data();
    for (qint64 k = 0; k < length; ++k)
        d[k] = byteAt(offset + k);
    return out;
}

// Runs the event loop until pred holds or ms pass; the limit only bounds a failing test.
template <typename Pred> bool waitUntil(Pred pred, int ms = 10000)
{
    // The timer wakes the loop every 5 ms. Without it WaitForMoreEvents could sleep for good when
    // no event comes, and neither pred nor the time limit would be looked at again.
    QTimer tick;
    tick.start(5);
    QElapsedTimer t;
    t.start();
    // pred is asked before any event is handled, so a condition that already holds returns at
    // once.
    while (!pred()) {
        if (t.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        // Objects released with deleteLater are normally deleted on return to an enclosing event
        // loop, which a hand-run loop like this one does not provide, so the deletions are sent
        // explicitly.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

// For checks that something does not happen: it gives pending events a number of turns without
// blocking. It waits for no condition, so a test that needs an event to have arrived uses
// waitUntil.
void spin(int turns = 20)
{
    for (int i = 0; i < turns; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// Stands in for the engine's byte-range fetch: serves the virtual file, or fails, holds the
// answer back, answers short, answers inside the call, or throws.
class FakeSource : public QObject
{
public:
    // Sync answers before the fetch call returns, Hold only when release() is called, and Throw
    // not at all. The other modes answer from a later turn of the event loop.
    enum Mode
    {
        Serve,
        Fail,
        Hold,
        Short,
        Empty,
        Oversize,
        Sync,
        Throw
    };

    // The callback stays in the record, so a test can answer long after the server has timed out,
    // stopped or gone.
    struct Call
    {
        QString relPath;
        qint64 offset = 0;
        qint64 length = 0;
        RangeCallback cb;
    };

    Mode mode = Serve;
    // The size of the file on the peer's side. It can differ from the size announced to the
    // server, which is how a shortened file is imitated.
    qint64 fileSize = 0;
    QString failText;
    // Smaller than a piece and not a divisor of it: of 1048576 bytes asked for, 300001 come back
    // and the server must ask again from there.
    qint64 shortMax = 300001;
    int failFromCall = -1; // calls from this index on fail (a failure in mid-stream)
    QList<Call> calls;
    QStringList aborts;
    // Counts bytes when they are handed to the server, not when the player gets them; the
    // back-pressure test relies on this.
    qint64 servedBytes = 0;

    // The returned function captures this, so the source must outlive any server that holds it.
    RangeFetcher fetcher()
    {
        return [this](const QString& p, qint64 o, qint64 l, RangeCallback cb) {
            onFetch(p, o, l, std::move(cb));
        };
    }
    // Only records the path. A held call stays held, so a late answer after an abort can still be
    // sent on purpose.
    RangeAborter aborter()
    {
        return [this](const QString& p) {
            aborts.append(p);
        };
    }

    // Answers a held call with the file's bytes.
    void release(int i) { answer(i, Serve); }

private:
    void onFetch(const QString& p, qint64 o, qint64 l, RangeCallback cb)
    {
        // Recorded before the mode is looked at, so held, failing and throwing calls count too and
        // a call's index is its order of arrival.
        calls.append({p, o, l, std::move(cb)});
        const int i = int(calls.size()) - 1;
        // The index decides before the mode: with failFromCall = 2, calls 0 and 1 follow mode and
        // the third one fails.
        const Mode m = failFromCall >= 0 && i >= failFromCall ? Fail : mode;
        if (m == Hold)
            return;
        if (m == Throw)
            throw std::runtime_error("fetch exploded");
        if (m == Sync) {
            answer(i, Serve);
            return;
        }
        // The mode is captured now, so a later change by the test does not alter an answer already
        // on its way. With this as context, the timer is dropped if the source is destroyed first.
        QTimer::singleShot(0, this, [this, i, m] { answer(i, m); });
    }

    void answer(int i, Mode m)
    {
        // A copy and not a reference: the callback may start the next fetch at once, which appends
        // to calls and can move its elements while this one is still in use.
        const Call c = calls.at(i);
        if (m == Fail) {
            c.cb(false, {}, 0, failText);
            return;
        }
        if (m == Empty) {
            c.cb(true, {}, fileSize, {});
            return;
        }
        // An offset at or past the end of the file gives 0 and not a negative length.
        qint64 n = std::max<qint64>(0, std::min(c.length, fileSize - c.offset));
        if (m == Short)
            n = std::min(n, shortMax);
        // Up to 4096 bytes more than asked, but not beyond the end of the file; the server has to
        // cut off the surplus.
        if (m == Oversize)
            n = std::max<qint64>(0, std::min(c.length + 4096, fileSize - c.offset));
        servedBytes += n;
        c.cb(true, bytesAt(c.offset, n), fileSize, {});
    }
};

struct HttpReply
{
    bool parsed = false;
    // Filled in by exchange(); parseReply() leaves it false because the bytes alone do not tell
    // who closed.
    bool closedByServer = false;
    int status = 0;
    QByteArray head;
    // A list for each name, so a repeated header keeps its values.
    QHash<QByteArray, QList<QByteArray>> headers; // lower-case names
    QByteArray body;

    // The name must be given in lower case. A missing header and an empty one look the same here,
    // so tests that expect no Content-Range can compare with an empty value; has() tells the two
    // apart.
    QByteArray header(const char* name) const
    {
        const auto v = headers.value(QByteArray(name));
        return v.isEmpty() ? QByteArray() : v.first();
    }
    bool has(const char* name) const { return headers.contains(QByteArray(name)); }
};

HttpReply parseReply(const QByteArray& raw)
{
    HttpReply r;
    const qsizetype end = raw.indexOf("\r\n\r\n");
    // Without a complete head the result stays unparsed with status 0, so the caller's status
    // check fails instead of reading a partial reply.
    if (end < 0)
        return r;
    r.head = raw.left(end + 4);
    // Cut at the first blank line only, so blank lines within the body stay part of it.
    r.body = raw.mid(end + 4);
    // Split at the line feed; trimming each line then removes the carriage return.
    const QList<QByteArray> lines = raw.left(end).split('\n');
    const QList<QByteArray> status = lines.first().trimmed().split(' ');
    if (status.size() < 2 || !status[0].startsWith("HTTP/1.1"))
        return r;
    r.status = status[1].toInt();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray l = lines[i].trimmed();
        const qsizetype c = l.indexOf(':');
        // A line without a colon, or with nothing before it, is left out. For example
        // Content-Length: 100 is stored under content-length as 100.
        if (c > 0)
            r.headers[l.left(c).toLower()].append(l.mid(c + 1).trimmed());
    }
    r.parsed = true;
    return r;
}

// One request on a fresh connection; collects everything until the server closes.
HttpReply exchange(quint16 port, const QByteArray& request)
{
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, port);
    // A failed connection returns an unparsed reply with status 0, so callers need no separate
    // check.
    if (!waitUntil([&] { return s.state() == QAbstractSocket::ConnectedState; }))
        return {};
    s.write(request);
    QByteArray raw;
    // The reply ends when the server closes the connection. If it stays open, the wait runs into
    // its time limit and closedByServer remains false.
    waitUntil([&] {
        raw += s.readAll();
        return s.state() == QAbstractSocket::UnconnectedState;
    });
    raw += s.readAll();
    HttpReply r = parseReply(raw);
    r.closedByServer = s.state() == QAbstractSocket::UnconnectedState;
    return r;
}

// Builds a request the server accepts by default: Host carries the loopback address and the
// server's own port. extra holds complete header lines joined by CRLF, without a final one.
QByteArray request(quint16 port, const QByteArray& method = "GET", const QByteArray& extra = {},
                   const QByteArray& target = "/video")
{
    QByteArray r =
        method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\n";
    if (!extra.isEmpty())
        r += extra + "\r\n";
    // The request always ends in an empty line; requestSize() counts on this when it inserts
    // padding before the last two bytes.
    return r + "User-Agent: test\r\n\r\n";
}

// Changes lingerMs alone. The other limits keep their defaults, and tests that read them from a
// plain Tuning rely on that.
VideoStreamServer::Tuning testTuning()
{
    VideoStreamServer::Tuning t;
    t.lingerMs = 20;
    return t;
}

// A client that leaves the response in the kernel: its own buffer holds only a few KiB.
struct SlowClient
{
    QTcpSocket socket;
    QByteArray raw;

    bool open(quint16 port, const QByteArray& req)
    {
        // Set before connecting, so that from the first byte on the socket takes no more than 4
        // KiB and the rest backs up towards the server.
        socket.setReadBufferSize(4096);
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (!waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }))
            return false;
        // An empty request writes nothing and leaves an open, idle connection, which the timeout
        // and limit tests need.
        socket.write(req);
        return true;
    }
    // Takes what the small buffer holds. It has to be called repeatedly: while the buffer is full
    // the socket reads no further and may not notice that the server has closed.
    void readSome() { raw += socket.readAll(); }
};

} // namespace

class TestVideoStreamServer : public QObject
{
    Q_OBJECT

    struct Rig
    {
        // Declared before the server and so destroyed after it, since the server's destructor may
        // still call into the source.
        FakeSource src;
        QStringList diag;
        std::unique_ptr<VideoStreamServer> server; // last: its destructor still reports

        // size is what the server is told; peerSize is what the source really has, and a negative
        // value makes the two equal.
        explicit Rig(qint64 size, const VideoStreamServer::Tuning& t = testTuning(), qint64 peerSize = -1,
                     const QString& mime = QStringLiteral("video/mp4"),
                     const QString& name = QStringLiteral("clip"))
        {
            src.fileSize = peerSize < 0 ? size : peerSize;
            server = std::make_unique<VideoStreamServer>(src.fetcher(), src.aborter());
            server->setTuning(t);
            // Connected before start(), so messages from the start itself are collected as well.
            QObject::connect(server.get(), &VideoStreamServer::diag,
                             [this](const QString& line) { diag.append(line); });
            // The result is kept because a constructor cannot return it; tests may check started
            // before they go on.
            started = server->start(kRel, size, mime, name);
        }
        bool started = false;
        // Only meaningful while the server listens, because url() is empty after stop().
        quint16 port() const { return quint16(server->url().port()); }
    };

    // Compares the whole body in one go and looks for the position only on a mismatch. A failure
    // returns from this helper, not from the calling test, which then continues but is still
    // marked as failed.
    static void checkServedBytes(const HttpReply& r, qint64 start, qint64 length)
    {
        QCOMPARE(r.body.size(), length);
        QCOMPARE(r.header("content-length"), QByteArray::number(length));
        if (r.body != bytesAt(start, length)) {
            // k counts from the start of the body, so the position in the file is start + k.
            qsizetype k = 0;
            while (k < r.body.size() && r.body[k] == byteAt(start + k))
                ++k;
            QFAIL(qPrintable(QStringLiteral("body differs from byte %1 on").arg(k)));
        }
    }

private Q_SLOTS:
    void initTestCase() { TestEnv::setClientIdentity(); }

    void startListensOnLoopbackOnly()
    {
        Rig rig(1000);
        QVERIFY(rig.started);
        QVERIFY(rig.server->isListening());
        const QUrl u = rig.server->url();
        QCOMPARE(u.scheme(), QString("http"));
        QCOMPARE(u.host(), QString("127.0.0.1"));
        QCOMPARE(u.path(), QString("/video"));
        QVERIFY(u.port() > 0);
        // Comparing the full text also rules out a query, a user name or a fragment in the
        // address.
        QCOMPARE(u.toString(), QString("http://127.0.0.1:%1/video").arg(u.port()));
        // Starting again replaces the stream and keeps serving.
        QVERIFY(rig.server->start(kRel, 1000, "video/mp4", "clip"));
        // The port is asked for again, because the restarted server may have been given another
        // one.
        QCOMPARE(exchange(rig.port(), request(rig.port())).status, 200);
        rig.server->stop();
        QVERIFY(!rig.server->isListening());
        QVERIFY(rig.server->url().isEmpty());
        rig.server->stop(); // twice is harmless
        // Each message is checked for the prefix, including those from the restart and both stops.
        for (const QString& line : rig.diag)
            QVERIFY2(line.startsWith("[diag-vid]"), qPrintable(line));
    }

    void rangeForms_data()
    {
        QTest::addColumn<QByteArray>("extra");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("contentRange");
        QTest::addColumn<qint64>("start"); // first byte of the body, -1: an error text
        QTest::addColumn<qint64>("length");

        const QByteArray none;
        QTest::newRow("no range") << none << 200 << none << 0LL << 10000LL;
        QTest::newRow("closed") << QByteArray("Range: bytes=0-99") << 206 << QByteArray("bytes 0-99/10000")
                                << 0LL << 100LL;
        QTest::newRow("name and unit in other cases")
            << QByteArray("rAnGe: BYTES=0-99") << 206 << QByteArray("bytes 0-99/10000") << 0LL << 100LL;
        // Both ends count: 5677 - 1234 + 1 is 4444 bytes.
        QTest::newRow("middle") << QByteArray("Range: bytes=1234-5677") << 206
                                << QByteArray("bytes 1234-5677/10000") << 1234LL << 4444LL;
        QTest::newRow("first byte") << QByteArray("Range: bytes=0-0") << 206 << QByteArray("bytes 0-0/10000")
                                    << 0LL << 1LL;
        QTest::newRow("last byte") << QByteArray("Range: bytes=9999-9999") << 206
                                   << QByteArray("bytes 9999-9999/10000") << 9999LL << 1LL;
        QTest::newRow("open ended") << QByteArray("Range: bytes=9000-") << 206
                                    << QByteArray("bytes 9000-9999/10000") << 9000LL << 1000LL;
        QTest::newRow("open from zero")
            << QByteArray("Range: bytes=0-") << 206 << QByteArray("bytes 0-9999/10000") << 0LL << 10000LL;
        // An end past the file is cut to the last byte: 9990 to 9999 gives 10 bytes.
        QTest::newRow("end beyond file") << QByteArray("Range: bytes=9990-20000") << 206
                                         << QByteArray("bytes 9990-9999/10000") << 9990LL << 10LL;
        // The end does not fit in 64 bits. It must count as far beyond the file and be cut to
        // 9999, leaving 9995 bytes, and not wrap round or void the range.
        QTest::newRow("end beyond 64 bits") << QByteArray("Range: bytes=5-99999999999999999999999") << 206
                                            << QByteArray("bytes 5-9999/10000") << 5LL << 9995LL;
        // A suffix counts from the end: 10000 - 500 makes 9500 the first byte.
        QTest::newRow("suffix") << QByteArray("Range: bytes=-500") << 206
                                << QByteArray("bytes 9500-9999/10000") << 9500LL << 500LL;
        // A suffix longer than the file starts at 0 and not at -10000; the answer is still a 206.
        QTest::newRow("suffix longer than file")
            << QByteArray("Range: bytes=-20000") << 206 << QByteArray("bytes 0-9999/10000") << 0LL << 10000LL;
        // The empty element after the comma is skipped, so one range is left and it is served.
        QTest::newRow("list with empty element")
            << QByteArray("Range: bytes=10-19, ") << 206 << QByteArray("bytes 10-19/10000") << 10LL << 10LL;

        // Ignored Range headers: the whole file as a 200.
        QTest::newRow("multiple ranges")
            << QByteArray("Range: bytes=0-1,5-9") << 200 << none << 0LL << 10000LL;
        // An end before its start makes the header invalid, which means it is ignored; this is not
        // the 416 case.
        QTest::newRow("reversed") << QByteArray("Range: bytes=500-100") << 200 << none << 0LL << 10000LL;
        QTest::newRow("not numbers") << QByteArray("Range: bytes=abc-def") << 200 << none << 0LL << 10000LL;
        QTest::newRow("no dash") << QByteArray("Range: bytes=100") << 200 << none << 0LL << 10000LL;
        QTest::newRow("both empty") << QByteArray("Range: bytes=-") << 200 << none << 0LL << 10000LL;
        QTest::newRow("negative end") << QByteArray("Range: bytes=--5") << 200 << none << 0LL << 10000LL;
        QTest::newRow("unknown unit") << QByteArray("Range: items=0-5") << 200 << none << 0LL << 10000LL;
        QTest::newRow("two range headers")
            << QByteArray("Range: bytes=0-9\r\nRange: bytes=10-19") << 200 << none << 0LL << 10000LL;
        // The server's answer to If-Range is the whole file, even though the range itself would be
        // valid.
        QTest::newRow("if-range never matches")
            << QByteArray("Range: bytes=0-9\r\nIf-Range: \"v1\"") << 200 << none << 0LL << 10000LL;
        // The header name has to match in full, not just contain the word.
        QTest::newRow("other header naming a range")
            << QByteArray("X-Range: bytes=0-9") << 200 << none << 0LL << 10000LL;

        const QByteArray unsat("bytes */10000");
        // Byte 10000 is the first one past the end of a file of 10000 bytes, so the smallest start
        // that cannot be served.
        QTest::newRow("start at size") << QByteArray("Range: bytes=10000-") << 416 << unsat << -1LL << 0LL;
        QTest::newRow("start beyond size")
            << QByteArray("Range: bytes=20000-30000") << 416 << unsat << -1LL << 0LL;
        // Well formed, but it selects no bytes, so it is a 416 and not an ignored header.
        QTest::newRow("zero suffix") << QByteArray("Range: bytes=-0") << 416 << unsat << -1LL << 0LL;
        // A start too large for 64 bits must end as unsatisfiable; taken for a bad number it would
        // be ignored and give a 200.
        QTest::newRow("start beyond 64 bits")
            << QByteArray("Range: bytes=99999999999999999999-") << 416 << unsat << -1LL << 0LL;
    }
    void rangeForms()
    {
        QFETCH(QByteArray, extra);
        QFETCH(int, status);
        QFETCH(QByteArray, contentRange);
        QFETCH(qint64, start);
        QFETCH(qint64, length);

        Rig rig(10000);
        QVERIFY(rig.started);
        const HttpReply r = exchange(rig.port(), request(rig.port(), "GET", extra));
        QVERIFY(r.parsed);
        QVERIFY(r.closedByServer);
        QCOMPARE(r.status, status);
        // The 200 rows expect an empty value here, which is what header() returns for a missing
        // Content-Range.
        QCOMPARE(r.header("content-range"), contentRange);
        QCOMPARE(r.header("connection"), QByteArray("close"));
        if (start < 0) {
            QCOMPARE(r.body, QByteArray("Range Not Satisfiable"));
            // An unsatisfiable range is answered from the known size alone, without asking the
            // peer.
            QVERIFY(rig.src.calls.isEmpty());
            return;
        }
        QCOMPARE(r.header("accept-ranges"), QByteArray("bytes"));
        QCOMPARE(r.header("content-type"), QByteArray("video/mp4"));
        checkServedBytes(r, start, length);
        // 10000 bytes fit in one piece, so there is exactly one fetch, and it asks for the
        // requested range and nothing more.
        QCOMPARE(rig.src.calls.size(), 1);
        QCOMPARE(rig.src.calls[0].relPath, kRel);
        QCOMPARE(rig.src.calls[0].offset, start);
        QCOMPARE(rig.src.calls[0].length, length);
    }

    void headRequests_data()
    {
        QTest::addColumn<QByteArray>("extra");
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("contentLength");

        // 5 MiB is 5 * 1048576 = 5242880 bytes.
        QTest::newRow("whole") << QByteArray() << QByteArray("/video") << 200 << QByteArray("5242880");
        // Range is defined for GET only; a HEAD describes the whole file.
        QTest::newRow("range ignored")
            << QByteArray("Range: bytes=0-99") << QByteArray("/video") << 200 << QByteArray("5242880");
        // Nine is the length of the text Not Found: the length a GET would get is announced, but
        // the text is not sent.
        QTest::newRow("other path") << QByteArray() << QByteArray("/x") << 404 << QByteArray("9");
    }
    void headRequests()
    {
        QFETCH(QByteArray, extra);
        QFETCH(QByteArray, target);
        QFETCH(int, status);
        QFETCH(QByteArray, contentLength);

        Rig rig(5 * kMiB);
        const HttpReply r = exchange(rig.port(), request(rig.port(), "HEAD", extra, target));
        QVERIFY(r.parsed);
        QVERIFY(r.closedByServer);
        QCOMPARE(r.status, status);
        QCOMPARE(r.header("content-length"), contentLength);
        // The body stays empty although Content-Length is not zero, as HTTP requires of an answer
        // to HEAD.
        QVERIFY(r.body.isEmpty());
        QVERIFY(!r.has("content-range"));
        if (status == 200) {
            QCOMPARE(r.header("accept-ranges"), QByteArray("bytes"));
            QCOMPARE(r.header("content-type"), QByteArray("video/mp4"));
        }
        // The head needs only the size and type given to start(), so the peer is not asked.
        QVERIFY(rig.src.calls.isEmpty());
    }

    void emptyFile_data()
    {
        QTest::addColumn<QByteArray>("extra");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("contentRange");

        QTest::newRow("no range") << QByteArray() << 200 << QByteArray();
        // In an empty file even byte 0 lies past the end, so an open range from 0 cannot be
        // satisfied.
        QTest::newRow("open range") << QByteArray("Range: bytes=0-") << 416 << QByteArray("bytes */0");
        // A suffix of an empty file is served as the whole, empty file, while the open range above
        // is refused.
        QTest::newRow("suffix") << QByteArray("Range: bytes=-5") << 200 << QByteArray();
    }
    void emptyFile()
    {
        QFETCH(QByteArray, extra);
        QFETCH(int, status);
        QFETCH(QByteArray, contentRange);

        // An empty file has nothing to fetch: asking the peer for a byte it lacks would
        // leave the player waiting.
        for (const qint64 size : {0LL, -5LL}) {
            // The negative size must behave exactly as zero, down to the 0 in the Content-Range of
            // the 416.
            Rig rig(size);
            const HttpReply r = exchange(rig.port(), request(rig.port(), "GET", extra));
            QCOMPARE(r.status, status);
            QCOMPARE(r.header("content-range"), contentRange);
            if (status == 200) {
                QCOMPARE(r.header("content-length"), QByteArray("0"));
                QVERIFY(r.body.isEmpty());
            }
            QVERIFY(rig.src.calls.isEmpty());
        }
    }

    void rejectedRequests_data()
    {
        QTest::addColumn<QByteArray>("raw"); // PORT stands for the server's port
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");

        const QByteArray host = "Host: 127.0.0.1:PORT\r\n";
        QTest::newRow("post") << "POST /video HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n"
                              << 405 << QByteArray("Method Not Allowed");
        // HTTP methods are compared as they are written, so get is an unknown method and not a
        // GET.
        QTest::newRow("methods are case-sensitive") << "get /video HTTP/1.1\r\n" + host + "\r\n"
                                                    << 405 << QByteArray("Method Not Allowed");
        QTest::newRow("other path") << "GET /other HTTP/1.1\r\n" + host + "\r\n"
                                    << 404 << QByteArray("Not Found");
        // The path is compared as sent. It is neither resolved nor matched by its beginning, so
        // anything after /video other than a query gives a 404.
        QTest::newRow("path below video") << "GET /video/../etc/passwd HTTP/1.1\r\n" + host + "\r\n"
                                          << 404 << QByteArray("Not Found");
        QTest::newRow("trailing slash") << "GET /video/ HTTP/1.1\r\n" + host + "\r\n"
                                        << 404 << QByteArray("Not Found");
        QTest::newRow("query is fine") << "GET /video?t=5 HTTP/1.1\r\n" + host + "\r\n"
                                       << 200 << QByteArray();
        // A request may carry the full address in its first line; it is accepted when that names
        // this server.
        QTest::newRow("absolute form") << "GET http://127.0.0.1:PORT/video HTTP/1.1\r\n" + host + "\r\n"
                                       << 200 << QByteArray();
        // The Host header is right here and the address in the first line is not; both have to
        // name this server.
        QTest::newRow("absolute form, other host")
            << "GET http://evil.example/video HTTP/1.1\r\n" + host + "\r\n"
            << 400 << QByteArray("Bad Request");
        QTest::newRow("localhost by name")
            << QByteArray("GET /video HTTP/1.1\r\nHost: LocalHost:PORT\r\n\r\n") << 200 << QByteArray();
        QTest::newRow("http/1.0 with host") << "GET /video HTTP/1.0\r\n" + host + "\r\n"
                                            << 200 << QByteArray();
        QTest::newRow("no host") << QByteArray("GET /video HTTP/1.1\r\nAccept: */*\r\n\r\n") << 400
                                 << QByteArray("Bad Request");
        QTest::newRow("foreign host") << QByteArray("GET /video HTTP/1.1\r\nHost: evil.example\r\n\r\n")
                                      << 400 << QByteArray("Bad Request");
        QTest::newRow("rebound name with our port")
            << QByteArray("GET /video HTTP/1.1\r\nHost: evil.example:PORT\r\n\r\n") << 400
            << QByteArray("Bad Request");
        QTest::newRow("other port") << QByteArray("GET /video HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n") << 400
                                    << QByteArray("Bad Request");
        // A Host without a port means port 80, which is not where the server listens.
        QTest::newRow("no port") << QByteArray("GET /video HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") << 400
                                 << QByteArray("Bad Request");
        // Two Host headers are refused even though they are equal.
        QTest::newRow("two hosts") << "GET /video HTTP/1.1\r\n" + host + host + "\r\n"
                                   << 400 << QByteArray("Bad Request");
        QTest::newRow("not http") << QByteArray("hello there\r\n\r\n") << 400 << QByteArray("Bad Request");
        QTest::newRow("http/2 request line") << "GET /video HTTP/2.0\r\n" + host + "\r\n"
                                             << 400 << QByteArray("Bad Request");
        // A line that begins with a space continues the header above it; such folded headers are
        // refused and not joined.
        QTest::newRow("folded header") << "GET /video HTTP/1.1\r\n" + host + "X-A: 1\r\n  2\r\n\r\n"
                                       << 400 << QByteArray("Bad Request");
        QTest::newRow("space before colon")
            << QByteArray("GET /video HTTP/1.1\r\nHost : 127.0.0.1:PORT\r\n\r\n") << 400
            << QByteArray("Bad Request");
        // Lines that end in a line feed alone are accepted, and so is the empty line that ends the
        // head.
        QTest::newRow("bare line feeds")
            << QByteArray("GET /video HTTP/1.1\nHost: 127.0.0.1:PORT\n\n") << 200 << QByteArray();
    }
    void rejectedRequests()
    {
        QFETCH(QByteArray, raw);
        QFETCH(int, status);
        QFETCH(QByteArray, body);

        Rig rig(1000);
        // The port is known only once the server has started, so the placeholder in the row is
        // filled in here.
        raw.replace("PORT", QByteArray::number(rig.port()));
        const HttpReply r = exchange(rig.port(), raw);
        QVERIFY(r.parsed);
        QVERIFY(r.closedByServer);
        QCOMPARE(r.status, status);
        if (status == 200) {
            checkServedBytes(r, 0, 1000);
            return;
        }
        // The body is the fixed text for the status; nothing from the request is echoed in it.
        QCOMPARE(r.body, body);
        QCOMPARE(r.header("content-length"), QByteArray::number(body.size()));
        QCOMPARE(r.header("content-type"), QByteArray("text/plain; charset=utf-8"));
        if (status == 405)
            QCOMPARE(r.header("allow"), QByteArray("GET, HEAD"));
        QVERIFY(rig.src.calls.isEmpty());
        // A rejected request leaves the server serving.
        QCOMPARE(exchange(rig.port(), request(rig.port())).status, 200);
    }

    void requestSize_data()
    {
        QTest::addColumn<int>("requestBytes");
        QTest::addColumn<bool>("lineEnds");
        QTest::addColumn<int>("status");

        // Read from the default Tuning, so the boundary rows move along when the limit changes.
        const int limit = VideoStreamServer::Tuning().maxRequestBytes;
        QTest::newRow("exactly at the limit") << limit << true << 200;
        QTest::newRow("one byte over") << limit + 1 << true << 431;
        QTest::newRow("huge header") << 1024 * 1024 << true << 431;
        // No line end arrives at all, so the request line itself is too long and the answer is 414
        // and not 431.
        QTest::newRow("huge request line") << 1024 * 1024 << false << 414;
    }
    void requestSize()
    {
        QFETCH(int, requestBytes);
        QFETCH(bool, lineEnds);
        QFETCH(int, status);

        Rig rig(1000);
        QByteArray raw;
        if (lineEnds) {
            raw = request(rig.port());
            // The padding header takes 9 bytes besides its value, so the value gets whatever is
            // missing to make the request exactly requestBytes long.
            const int pad = requestBytes - int(raw.size()) - int(qstrlen("X-Pad: \r\n"));
            QVERIFY(pad > 0);
            // Inserted before the last CRLF, which is the empty line, so the padding is still part
            // of the head.
            raw.insert(raw.size() - 2, "X-Pad: " + QByteArray(pad, 'a') + "\r\n");
        } else {
            // The five bytes of GET and the slash are taken off so that the total is exact here
            // too.
            raw = "GET /" + QByteArray(requestBytes - 5, 'a');
        }
        QCOMPARE(raw.size(), qsizetype(requestBytes));
        // The reply has to arrive although the client may still be sending. Closing a socket with
        // unread input can reset the connection, and the client would lose the answer.
        const HttpReply r = exchange(rig.port(), raw);
        QVERIFY(r.parsed);
        QCOMPARE(r.status, status);
        QVERIFY(r.closedByServer);
        QCOMPARE(rig.src.calls.size(), status == 200 ? 1 : 0);
        // A second request shows that the oversized one did not take the server down with it.
        QCOMPARE(exchange(rig.port(), request(rig.port())).status, 200);
    }

    void requestInPieces()
    {
        // TCP may hand the head over in any number of reads.
        Rig rig(1000);
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, rig.port());
        QVERIFY(waitUntil([&] { return s.state() == QAbstractSocket::ConnectedState; }));
        const QByteArray req = request(rig.port(), "GET", "Range: bytes=10-19");
        for (char c : req) {
            s.write(&c, 1);
            // Flushing and turning the loop after each byte gives the server the chance to read
            // the head in many small parts, also in the middle of a line end.
            s.flush();
            spin(3);
        }
        QByteArray raw;
        QVERIFY(waitUntil([&] {
            raw += s.readAll();
            return s.state() == QAbstractSocket::UnconnectedState;
        }));
        const HttpReply r = parseReply(raw + s.readAll());
        QCOMPARE(r.status, 206);
        checkServedBytes(r, 10, 10);
        // The request must be acted on once, when the head is complete, and not again for later
        // bytes.
        QCOMPARE(rig.src.calls.size(), 1);
    }

    void largeRangesArriveIntact_data()
    {
        QTest::addColumn<QByteArray>("extra");
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("status");
        QTest::addColumn<qint64>("start");
        QTest::addColumn<qint64>("length");

        const qint64 size = 5 * kMiB;
        QTest::newRow("no range: the whole file as 200")
            << QByteArray() << int(FakeSource::Serve) << 200 << 0LL << size;
        QTest::newRow("open range") << QByteArray("Range: bytes=1000-") << int(FakeSource::Serve) << 206
                                    << 1000LL << size - 1000;
        // 4194403 - 100 + 1 is 4194304 bytes, four full pieces that do not begin on a piece
        // boundary of the file.
        QTest::newRow("closed range over several pieces")
            << QByteArray("Range: bytes=100-4194403") << int(FakeSource::Serve) << 206 << 100LL << 4194304LL;
        QTest::newRow("suffix") << QByteArray("Range: bytes=-3000000") << int(FakeSource::Serve) << 206
                                << size - 3000000 << 3000000LL;
        QTest::newRow("short answers")
            << QByteArray("Range: bytes=1000-") << int(FakeSource::Short) << 206 << 1000LL << size - 1000;
        // Each answer may bring up to 4096 bytes too many; passed on, they would show as repeated
        // bytes and a body longer than announced.
        QTest::newRow("answers longer than asked")
            << QByteArray("Range: bytes=7-3000006") << int(FakeSource::Oversize) << 206 << 7LL << 3000000LL;
        // The callback runs before the fetch call has returned, so the server has to have its
        // state in order before it calls the fetcher.
        QTest::newRow("answered inside the call")
            << QByteArray("Range: bytes=1000-") << int(FakeSource::Sync) << 206 << 1000LL << size - 1000;
    }
    void largeRangesArriveIntact()
    {
        QFETCH(QByteArray, extra);
        QFETCH(int, mode);
        QFETCH(int, status);
        QFETCH(qint64, start);
        QFETCH(qint64, length);

        const qint64 size = 5 * kMiB;
        Rig rig(size);
        rig.src.mode = FakeSource::Mode(mode);
        const HttpReply r = exchange(rig.port(), request(rig.port(), "GET", extra));
        QCOMPARE(r.status, status);
        if (status == 206)
            QCOMPARE(
                r.header("content-range"),
                QStringLiteral("bytes %1-%2/%3").arg(start).arg(start + length - 1).arg(size).toLatin1());
        checkServedBytes(r, start, length);

        // Pieces of at most 1 MiB, each starting where the bytes served so far end.
        const qint64 piece = VideoStreamServer::Tuning().pieceBytes;
        // Follows the expected offset through the calls. For the open range from 1000, four calls
        // ask for 1048576 bytes each and the fifth for the remaining 1047576.
        qint64 next = start;
        for (const auto& c : rig.src.calls) {
            QCOMPARE(c.offset, next);
            QVERIFY(c.length > 0 && c.length <= piece);
            // The length is worked out from what is still missing, so after a short answer the
            // next call may again ask for a full piece.
            QCOMPARE(c.length, std::min(piece, start + length - next));
            // Short answers move the offset only by what came back. Longer answers move it by what
            // was asked for, because the surplus does not count.
            next += mode == FakeSource::Short ? std::min(c.length, rig.src.shortMax) : c.length;
        }
        QCOMPARE(next, start + length);
        // The division rounds up, giving the smallest number of pieces that can cover the range.
        // Short answers need more, hence a lower bound.
        QVERIFY(rig.src.calls.size() >= (length + piece - 1) / piece);
    }

    void slowPlayerBoundsWhatIsFetched()
    {
        // 256 MiB that the player does not read: without back-pressure the server would
        // pull all of it into the socket's buffer.
        const qint64 size = 256 * kMiB;
        Rig rig(size);
        SlowClient client;
        QVERIFY(client.open(rig.port(), request(rig.port(), "GET", "Range: bytes=0-")));
        // Two fetches show that the transfer is running before the test begins to look for it to
        // stop.
        QVERIFY(waitUntil([&] { return rig.src.calls.size() >= 2; }));
        // Let it run until it stops asking for more.
        int quiet = 0;
        qint64 last = -1;
        // Quiet means ten rounds of 20 ms in a row without a new byte from the source; any
        // progress starts the count again. last begins at -1, so the first round never counts as
        // quiet.
        QVERIFY(waitUntil(
            [&] {
                QTest::qWait(20);
                quiet = rig.src.servedBytes == last ? quiet + 1 : 0;
                last = rig.src.servedBytes;
                return quiet >= 10;
            },
            20000));
        // Kernel socket buffers on loopback take several MiB; beyond that, at most a piece
        // and a half may wait in the server.
        QVERIFY2(rig.src.servedBytes <= 24 * kMiB, qPrintable(QString::number(rig.src.servedBytes)));

        // Reading resumes the pull; the bytes are those of the file, in order.
        const qint64 target = rig.src.servedBytes + 4 * kMiB;
        // Both must hold: the source hands out 4 MiB more, which shows the pull has resumed, and
        // the client itself has more than 8 MiB in hand to compare.
        QVERIFY(waitUntil([&] {
            client.readSome();
            return rig.src.servedBytes >= target && client.raw.size() > 8 * kMiB;
        }));
        const HttpReply r = parseReply(client.raw);
        QCOMPARE(r.status, 206);
        // The announced length is the full range, although the client has taken only the first
        // part of it.
        QCOMPARE(r.header("content-length"), QByteArray::number(size));
        // Only the part received so far is compared; the rest of the response is never read.
        QVERIFY(r.body == bytesAt(0, r.body.size()));
        client.socket.abort();

        // The server goes on serving after the player went away in mid-response.
        const HttpReply next = exchange(rig.port(), request(rig.port(), "GET", "Range: bytes=100-199"));
        QCOMPARE(next.status, 206);
        checkServedBytes(next, 100, 100);
    }

    void playerGoneWhileFetching()
    {
        Rig rig(5 * kMiB);
        // The answer is held back so that the player can leave while the fetch is still open.
        rig.src.mode = FakeSource::Hold;
        {
            QTcpSocket s;
            s.connectToHost(QHostAddress::LocalHost, rig.port());
            QVERIFY(waitUntil([&] { return s.state() == QAbstractSocket::ConnectedState; }));
            s.write(request(rig.port(), "GET", "Range: bytes=0-"));
            QVERIFY(waitUntil([&] { return rig.src.calls.size() == 1; }));
            // Closes without waiting for anything, the way a player does that is shut down or
            // seeks away.
            s.abort();
        }
        // Gives the server time to see the closed connection before the answer comes.
        spin();
        // The late answer for a player that left is dropped; the next request proceeds.
        rig.src.mode = FakeSource::Serve;
        rig.src.release(0);
        const HttpReply r = exchange(rig.port(), request(rig.port(), "GET", "Range: bytes=10-29"));
        QCOMPARE(r.status, 206);
        checkServedBytes(r, 10, 20);
        // One call for each player: the 5 MiB range would need more pieces, but none is fetched
        // for the one that left.
        QCOMPARE(rig.src.calls.size(), 2);
    }

    void playerGoneWhileQueued()
    {
        Rig rig(1000);
        rig.src.mode = FakeSource::Hold;
        SlowClient first;
        QVERIFY(first.open(rig.port(), request(rig.port(), "GET", "Range: bytes=0-9")));
        // The first fetch must be open before the second client connects, or the second one might
        // be served first.
        QVERIFY(waitUntil([&] { return rig.src.calls.size() == 1; }));
        {
            SlowClient second;
            QVERIFY(second.open(rig.port(), request(rig.port(), "GET", "Range: bytes=10-19")));
            // Lets the server read the request and queue it, so that what is removed is a waiting
            // request and not a bare connection.
            spin();
            second.socket.abort();
        }
        spin();
        rig.src.mode = FakeSource::Serve;
        rig.src.release(0);
        // The client has to keep reading to see the close, hence the readSome() in the condition.
        QVERIFY(waitUntil([&] {
            first.readSome();
            return first.socket.state() == QAbstractSocket::UnconnectedState;
        }));
        first.readSome();
        const HttpReply r = parseReply(first.raw);
        QCOMPARE(r.status, 206);
        checkServedBytes(r, 0, 10);
        spin();
        QCOMPARE(rig.src.calls.size(), 1); // the departed player's request was never fetched
        QCOMPARE(exchange(rig.port(), request(rig.port())).status, 200);
    }

    void oneFetchAtATime()
    {
        Rig rig(1000);
        rig.src.mode = FakeSource::Hold;
        SlowClient a, b;
        QVERIFY(a.open(rig.port(), request(rig.port(), "GET", "Range: bytes=0-9")));
        QVERIFY(waitUntil([&] { return rig.src.calls.size() == 1; }));
        QVERIFY(b.open(rig.port(), request(rig.port(), "GET", "Range: bytes=20-29")));
        // The second request has arrived by now. Any fetch started for it would be recorded, so a
        // count of one shows that it waits.
        spin(50);
        QCOMPARE(rig.src.calls.size(), 1);
        rig.src.release(0);
        // Completing the first range is what starts the second; nothing else is sent in between.
        QVERIFY(waitUntil([&] { return rig.src.calls.size() == 2; }));
        QCOMPARE(rig.src.calls[1].offset, 20LL);
        rig.src.release(1);
        for (SlowClient* c : {&a, &b}) {
            QVERIFY(waitUntil([&] {
                c->readSome();
                return c->socket.state() == QAbstractSocket::UnconnectedState;
            }));
            c->readSome();
        }
        checkServedBytes(parseReply(a.raw), 0, 10);
        checkServedBytes(parseReply(b.raw), 20, 10);
    }

    void fetchFailure_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QByteArray>("body");

        QTest::newRow("peer error") << int(FakeSource::Fail) << QString("file not found")
                                    << QByteArray("file not found");
        QTest::newRow("no session") << int(FakeSource::Fail) << QString("session not ready")
                                    << QByteArray("session not ready");
        // The peer gives no reason, so the server falls back on its own text and does not send an
        // empty body.
        QTest::newRow("empty error text")
            << int(FakeSource::Fail) << QString() << QByteArray("stream failed");
        // Success without bytes brings the range no further, so it has to count as a failure;
        // asking again could go on for ever.
        QTest::newRow("ok without bytes")
            << int(FakeSource::Empty) << QString() << QByteArray("stream failed");
        // The exception must be caught by the server. If it escaped into the event loop it would
        // end the test program.
        QTest::newRow("fetcher throws") << int(FakeSource::Throw) << QString() << QByteArray("stream failed");
        // The peer chooses its error text: it must not become markup or headers here.
        QTest::newRow("hostile peer text")
            << int(FakeSource::Fail) << QString("<script>alert(1)</script>\r\nX-Evil: 1\r\n\r\n<b>x</b>")
            << QByteArray("<script>alert(1)</script>  X-Evil: 1    <b>x</b>");
    }
    void fetchFailure()
    {
        QFETCH(int, mode);
        QFETCH(QString, error);
        QFETCH(QByteArray, body);

        Rig rig(5000);
        QSignalSpy failedSpy(rig.server.get(), &VideoStreamServer::failed);
        rig.src.mode = FakeSource::Mode(mode);
        rig.src.failText = error;
        const HttpReply r = exchange(rig.port(), request(rig.port(), "GET", "Range: bytes=0-99"));
        QVERIFY(r.closedByServer);
        // The head is sent only when the first piece is there, so a failure of the first fetch can
        // still be given its own status.
        QCOMPARE(r.status, 502);
        // In the last row each carriage return and each line feed has become one space: two before
        // X-Evil and four after its value.
        QCOMPARE(r.body, body);
        QCOMPARE(r.header("content-type"), QByteArray("text/plain; charset=utf-8"));
        // Keeps a browser from guessing another type from the content and showing the peer's text
        // as a page.
        QCOMPARE(r.header("x-content-type-options"), QByteArray("nosniff"));
        QVERIFY(!r.has("x-evil"));
        QVERIFY(!r.has("content-range"));
        // failed is about the server itself (it could not listen), not about one fetch.
        QCOMPARE(failedSpy.count(), 0);

        rig.src.mode = FakeSource::Serve;
        const HttpReply ok = exchange(rig.port(), request(rig.port(), "GET", "Range: bytes=0-99"));
        QCOMPARE(ok.status, 206);
        checkServedBytes(ok, 0, 100);
    }

    void failureInMidStreamCutsTheBody()
    {
        const qint64 size = 5 * kMiB;
        Rig rig(size);
        // Calls 0 and 1 succeed and bring 1 MiB each; the third one fails.
        rig.src.failFromCall = 2;
        rig.src.failText = QStringLiteral("session reset");
        const HttpReply r = exchange(rig.port(), request(rig.port()));
        QCOMPARE(r.status, 200);
        QCOMPARE(r.header("content-length"), QByteArray::number(size));
        // The status is out already: the player learns of the failure by the short body.
        QCOMPARE(r.body.size(), 2 * kMiB);
        QVERIFY(r.body == bytesAt(0, 2 * kMiB));
        QVERIFY(r.closedByServer);
        // The failed piece is not tried again; the third call is the last.
        QCOMPARE(rig.src.calls.size(), 3);

        rig.src.failFromCall = -1;
        const HttpReply next = exchange(rig.port(), request(rig.port(), "GET", "Range: bytes=-10"));
        QCOMPARE(next.status, 206);
        checkServedBytes(next, size - 10, 10);
    }

    void peerFileShorterThanAnnounced()
    {
        // The peer's file ends 1000 bytes early: what exists is served, then the body stops
        // short; nothing made up fills the gap.
        const qint64 size = 3 * kMiB;
        // The server is told 3145728 bytes and the source has 3144728. From 2097152 on it
        // announces 1048576 bytes but can deliver only 1047576.
        Rig rig(size, testTuning(), size - 1000);
        const HttpReply r = exchange(rig.port(), request(rig.port(), "GET", "Range: bytes=2097152-"));
        QCOMPARE(r.status, 206);
        QCOMPARE(r.header("content-length"), QByteArray::number(kMiB));
        QCOMPARE(r.body.size(), kMiB - 1000);
        QVERIFY(r.body == bytesAt(2097152, kMiB - 1000));
        // Closing is the only way left to end this response, since the announced length can no
        // longer be reached.
        QVERIFY(r.closedByServer);
    }

    void stopWhileFetchInFlight()
    {
        Rig rig(1000);
        rig.src.mode = FakeSource::Hold;
        SlowClient player;
        QVERIFY(player.open(rig.port(), request(rig.port(), "GET", "Range: bytes=0-9")));
        QVERIFY(waitUntil([&] { return rig.src.calls.size() == 1; }));

        rig.server->stop();
        // The abort is made inside stop() itself: it is checked before the event loop runs again.
        QCOMPARE(rig.src.aborts, QStringList{kRel});
        QVERIFY(!rig.server->isListening());
        QVERIFY(waitUntil([&] {
            player.readSome();
            return player.socket.state() == QAbstractSocket::UnconnectedState;
        }));
        // No head was sent either, because the first piece never came.
        QVERIFY(player.raw.isEmpty());

        // A new stream; the old fetch answers late and must not reach the new player.
        QVERIFY(rig.server->start(kRel, 1000, "video/mp4", "clip"));
        SlowClient next;
        QVERIFY(next.open(rig.port(), request(rig.port(), "GET", "Range: bytes=500-509")));
        QVERIFY(waitUntil([&] { return rig.src.calls.size() == 2; }));
        // Answers the call that belongs to the stopped stream while the new player waits for its
        // own call, which has index 1.
        rig.src.release(0);
        spin(50);
        next.readSome();
        QVERIFY(next.raw.isEmpty());
        // Still connected and still waiting: the old answer neither served nor ended the new
        // request, and it started no further fetch.
        QCOMPARE(next.socket.state(), QAbstractSocket::ConnectedState);
        QCOMPARE(rig.src.calls.size(), 2);

        rig.src.release(1);
        QVERIFY(waitUntil([&] {
            next.readSome();
            return next.socket.state() == QAbstractSocket::UnconnectedState;
        }));
        next.readSome();
        const HttpReply r = parseReply(next.raw);
        QCOMPARE(r.status, 206);
        checkServedBytes(r, 500, 10);
    }

    void destroyedWhileFetchInFlight()
    {
        // Put together by hand and not as a Rig, because the server has to go while the source and
        // its held callback stay.
        FakeSource src;
        src.fileSize = 1000;
        src.mode = FakeSource::Hold;
        auto server = std::make_unique<VideoStreamServer>(src.fetcher(), src.aborter());
        QVERIFY(server->start(kRel, 1000, "video/mp4", "clip"));
        const quint16 port = quint16(server->url().port());
        SlowClient player;
        QVERIFY(player.open(port, request(port)));
        QVERIFY(waitUntil([&] { return src.calls.size() == 1; }));
        // Destroying the server without stop() must abort the open fetch just the same.
        server.reset();
        QCOMPARE(src.aborts, QStringList{kRel});
        src.release(0); // the callback outlives the server and must do nothing
        spin();
    }

    void fetchThatNeverAnswers()
    {
        VideoStreamServer::Tuning t = testTuning();
        // Short, so the test need not wait for the default limit; the source in Hold mode does not
        // answer by itself.
        t.fetchTimeoutMs = 30;
        Rig rig(1000, t);
        rig.src.mode = FakeSource::Hold;
        const HttpReply r = exchange(rig.port(), request(rig.port(), "GET", "Range: bytes=0-9"));
        // No answer at all is a 504, while an answer that reports a failure is a 502.
        QCOMPARE(r.status, 504);
        QCOMPARE(r.body, QByteArray("stream timeout"));
        // The engine is told to drop the range, or it would refuse the same range again.
        QCOMPARE(rig.src.aborts, QStringList{kRel});

        rig.src.mode = FakeSource::Serve;
        const HttpReply next = exchange(rig.port(), request(rig.port(), "GET", "Range: bytes=0-9"));
        QCOMPARE(next.status, 206);
        checkServedBytes(next, 0, 10);
        rig.src.release(0); // too late: ignored
        spin();
        // The late answer has started no fetch of its own.
        QCOMPARE(rig.src.calls.size(), 2);
    }

    // Local programs that open connections and never finish a request or never read must
    // not hold the server's descriptors and buffers for ever.
    void stalledConnectionsAreClosed_data()
    {
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<bool>("complete");
        QTest::addColumn<QString>("why");
        QTest::newRow("nothing sent") << QByteArray() << false << "request not complete";
        QTest::newRow("half a request")
            << QByteArray("GET /video HTTP/1.1\r\nHost: 127") << false << "request not complete";
        QTest::newRow("answer not read") << QByteArray() << true << "answer not read";
    }
    void stalledConnectionsAreClosed()
    {
        QFETCH(QByteArray, sent);
        QFETCH(bool, complete);
        QFETCH(QString, why);

        // Two different limits, so the check of the elapsed time can tell which one applies: 150
        // ms for an unfinished request, 300 ms for an answer that is not read.
        VideoStreamServer::Tuning t = testTuning();
        t.requestTimeoutMs = 150;
        t.stallTimeoutMs = 300;
        // Far more than the socket buffers can take, so an answer that is not read is bound to
        // come to a halt.
        Rig rig(256 * kMiB, t);
        SlowClient client;
        QElapsedTimer clock;
        clock.start();
        QVERIFY(client.open(rig.port(), complete ? request(rig.port()) : sent));
        // The reason is looked up in the diagnostic lines, because the client sees the same closed
        // connection in each case.
        const auto closedFor = [&] {
            return std::any_of(rig.diag.begin(), rig.diag.end(),
                               [&](const QString& l) { return l.contains(" closed: " + why); });
        };
        QVERIFY2(waitUntil(closedFor), qPrintable(rig.diag.join('\n')));
        // The clock started before the client connected, so it covers the server's whole wait; a
        // smaller value means the server closed too early.
        QVERIFY(clock.elapsed() >= (complete ? t.stallTimeoutMs : t.requestTimeoutMs));

        // The client sees the end: a short body at most.
        client.socket.setReadBufferSize(0);
        // The client has to drain what has already arrived before it can see that the connection
        // is closed.
        QVERIFY(waitUntil([&] {
            client.readSome();
            return client.socket.state() == QAbstractSocket::UnconnectedState;
        }));
        client.readSome();
        QVERIFY(parseReply(client.raw).body.size() < 256 * kMiB);

        const HttpReply next = exchange(rig.port(), request(rig.port(), "GET", "Range: bytes=5-9"));
        QCOMPARE(next.status, 206);
        checkServedBytes(next, 5, 5);
    }

    // Beyond the limit the connection idle longest makes room; one whose answer is being
    // fetched never does, and when every connection is busy the newcomer is refused.
    void connectionLimit()
    {
        VideoStreamServer::Tuning t = testTuning();
        t.maxConnections = 3;
        Rig rig(1000, t);
        // n counts connections since the server was made, not those now open, because the
        // diagnostic lines are never cleared.
        const auto accepted = [&](int n) {
            return waitUntil([&] { return rig.diag.filter("connection from port").size() >= n; });
        };
        std::vector<std::unique_ptr<SlowClient>> idle;
        for (int i = 0; i < 4; ++i) {
            idle.push_back(std::make_unique<SlowClient>());
            QVERIFY(idle.back()->open(rig.port(), QByteArray()));
            QVERIFY(accepted(i + 1));
            QTest::qWait(5); // distinct ages
        }
        // The fourth connection exceeds the limit of three, so the one idle longest, number 0, is
        // closed and the other three stay.
        QVERIFY(waitUntil([&] { return idle[0]->socket.state() == QAbstractSocket::UnconnectedState; }));
        spin(50);
        for (int i = 1; i < 4; ++i)
            QCOMPARE(idle[i]->socket.state(), QAbstractSocket::ConnectedState);
        // This request brings another connection, and number 1, now the oldest, has to make room
        // for it.
        const HttpReply r = exchange(rig.port(), request(rig.port(), "GET", "Range: bytes=100-199"));
        QCOMPARE(r.status, 206);
        checkServedBytes(r, 100, 100);
        QCOMPARE(idle[1]->socket.state(), QAbstractSocket::UnconnectedState);
        idle.clear();
        spin(50);

        // Two answers waiting for the peer fill the server.
        t.maxConnections = 2;
        // The new limit is given to a server that is already running and must apply to the
        // connections that follow.
        rig.server->setTuning(t);
        rig.src.mode = FakeSource::Hold;
        SlowClient a, b, late;
        QVERIFY(a.open(rig.port(), request(rig.port(), "GET", "Range: bytes=0-9")));
        // Call 0 was the request answered above, so the first held call is number 1.
        QVERIFY(waitUntil([&] { return rig.src.calls.size() == 2; }));
        QVERIFY(b.open(rig.port(), request(rig.port(), "GET", "Range: bytes=20-29")));
        // Four idle clients, one exchange, then a and b: b is the seventh connection.
        QVERIFY(accepted(7));
        spin(50);
        QVERIFY(late.open(rig.port(), request(rig.port())));
        // One of the two is being fetched and the other is waiting its turn. Both count as busy,
        // so the newcomer is closed without a reply.
        QVERIFY(waitUntil([&] { return late.socket.state() == QAbstractSocket::UnconnectedState; }));
        QVERIFY(late.raw.isEmpty());
        QVERIFY(!rig.diag.filter("new one refused").isEmpty());
        // Answering the first lets the waiting one start, and that becomes call 2.
        rig.src.release(1);
        QVERIFY(waitUntil([&] { return rig.src.calls.size() == 3; }));
        rig.src.release(2);
        for (SlowClient* c : {&a, &b}) {
            QVERIFY(waitUntil([&] {
                c->readSome();
                return c->socket.state() == QAbstractSocket::UnconnectedState;
            }));
            c->readSome();
        }
        checkServedBytes(parseReply(a.raw), 0, 10);
        checkServedBytes(parseReply(b.raw), 20, 10);
    }

    // A player seeking through the file keeps being answered while idle and non-reading
    // connections keep arriving and push each other out.
    void playerServedAmongHostileConnections()
    {
        VideoStreamServer::Tuning t = testTuning();
        t.maxConnections = 4;
        const qint64 size = 64 * kMiB;
        Rig rig(size, t);
        // Keeps the clients alive to the end; destroying one would close its connection and
        // relieve the server.
        std::vector<std::unique_ptr<SlowClient>> hostile;
        for (int round = 0; round < 8; ++round) {
            for (int i = 0; i < 5; ++i) {
                hostile.push_back(std::make_unique<SlowClient>());
                // In each round three clients stay silent and two ask for the whole file without
                // reading, five in all against a limit of four.
                QVERIFY(hostile.back()->open(rig.port(), i < 3 ? QByteArray() : request(rig.port())));
            }
            spin(10);
            // Jumps about in the file by a different amount each round, at 0 first and at 56763392
            // in the last. The modulo keeps the 300000 bytes inside the file.
            const qint64 at = (round * 7919 * 1024) % (size - 300000);
            const HttpReply r = exchange(rig.port(), request(rig.port(), "GET",
                                                             "Range: bytes=" + QByteArray::number(at) + '-' +
                                                                 QByteArray::number(at + 299999)));
            QCOMPARE(r.status, 206);
            checkServedBytes(r, at, 300000);
        }
        // Those that read (the idle ones) see their end; the others are not reading.
        spin(50);
        qsizetype open = 0;
        for (size_t i = 0; i < hostile.size(); ++i)
            open += i % 5 < 3 && hostile[i]->socket.state() == QAbstractSocket::ConnectedState;
        QVERIFY2(open <= t.maxConnections, qPrintable(QString::number(open)));
    }

    void headerValues_data()
    {
        QTest::addColumn<QString>("mime");
        QTest::addColumn<QByteArray>("contentType");

        QTest::newRow("given") << QString("video/x-matroska") << QByteArray("video/x-matroska");
        QTest::newRow("empty") << QString() << QByteArray("application/octet-stream");
        // A type with a line break is dropped as a whole and replaced by the general one; cutting
        // it at the break would let half a value through.
        QTest::newRow("line break") << QString("video/mp4\r\nX-Evil: 1")
                                    << QByteArray("application/octet-stream");
        QTest::newRow("non-ascii") << QString("video/mp4; name=\u89c6\u9891")
                                   << QByteArray("application/octet-stream");
    }
    void headerValues()
    {
        QFETCH(QString, mime);
        QFETCH(QByteArray, contentType);

        // The display name is kept for the window only; it never reaches the player.
        const QString name = QStringLiteral("<img src=x onerror=alert(1)>\r\nX-Name: 1");
        Rig rig(1000, testTuning(), -1, mime, name);
        // Both methods are tried, since both send the type in their head.
        for (const QByteArray& method : {QByteArray("GET"), QByteArray("HEAD")}) {
            const HttpReply r = exchange(rig.port(), request(rig.port(), method));
            QCOMPARE(r.status, 200);
            QCOMPARE(r.header("content-type"), contentType);
            QVERIFY(!r.has("x-evil"));
            QVERIFY(!r.has("x-name"));
            // Searches the raw head as well, because the name could also turn up within the value
            // of some other header.
            QVERIFY(!r.head.contains("onerror"));
        }
    }

    void listenFailureEmitsFailed()
    {
#ifdef Q_OS_LINUX
        FakeSource src;
        VideoStreamServer server(src.fetcher(), src.aborter());
        QSignalSpy failedSpy(&server, &VideoStreamServer::failed);
        rlimit old{};
        QVERIFY(getrlimit(RLIMIT_NOFILE, &old) == 0);
        // A copy in which only the soft limit is changed. The hard limit stays, so the process may
        // raise the soft one again.
        rlimit none = old;
        none.rlim_cur = 0; // no new descriptor, so no listening socket
        QVERIFY(setrlimit(RLIMIT_NOFILE, &none) == 0);
        const bool ok = server.start(kRel, 1000, "video/mp4", "clip");
        // Restored before the result is checked: a failing check returns from the test, and the
        // rest of the program would be left unable to open files or sockets.
        QVERIFY(setrlimit(RLIMIT_NOFILE, &old) == 0);
        QVERIFY(!ok);
        QVERIFY(!server.isListening());
        QVERIFY(server.url().isEmpty());
        // Reported once, and already by the time start() returns, since no event loop has run in
        // between.
        QCOMPARE(failedSpy.count(), 1);
        QCOMPARE(failedSpy.at(0).at(0).toString(), QString("无法启动本地播放服务"));
        // A failed start leaves nothing to abort; a later start works.
        server.stop();
        QVERIFY(src.aborts.isEmpty());
        QVERIFY(server.start(kRel, 1000, "video/mp4", "clip"));
#else
        QSKIP("needs RLIMIT_NOFILE");
#endif
    }

    // The same ranges through Qt's own HTTP client, which parses the head by itself and so checks
    // more than parseReply() does.
    void networkAccessManager_data()
    {
        QTest::addColumn<QByteArray>("range");
        QTest::addColumn<int>("status");
        QTest::addColumn<qint64>("start");
        QTest::addColumn<qint64>("length");

        QTest::newRow("whole") << QByteArray() << 200 << 0LL << 3 * kMiB;
        QTest::newRow("open") << QByteArray("bytes=2000000-") << 206 << 2000000LL << 3 * kMiB - 2000000;
        QTest::newRow("suffix") << QByteArray("bytes=-100") << 206 << 3 * kMiB - 100 << 100LL;
    }
    void networkAccessManager()
    {
        QFETCH(QByteArray, range);
        QFETCH(int, status);
        QFETCH(qint64, start);
        QFETCH(qint64, length);

        Rig rig(3 * kMiB);
        QNetworkAccessManager nam;
        QNetworkRequest req(rig.server->url());
        // Forces a real request, so that no cached answer can stand in for the server's.
        req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
        // An empty range sends no Range header at all, which is not the same as sending an empty
        // one.
        if (!range.isEmpty())
            req.setRawHeader("Range", range);
        QNetworkReply* reply = nam.get(req);
        QVERIFY(waitUntil([&] { return reply->isFinished(); }));
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), status);
        const QByteArray body = reply->readAll();
        QCOMPARE(body.size(), length);
        QVERIFY(body == bytesAt(start, length));
        if (status == 206)
            QCOMPARE(
                reply->rawHeader("Content-Range"),
                QStringLiteral("bytes %1-%2/%3").arg(start).arg(start + length - 1).arg(3 * kMiB).toLatin1());
        // If a check above fails, this line is not reached, and the manager deletes the reply as
        // its parent.
        delete reply;
    }

    void curl_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("status");
        QTest::addColumn<qint64>("start"); // -1: no body expected
        QTest::addColumn<qint64>("length");

        QTest::newRow("whole") << QStringList() << 200 << 0LL << 10000LL;
        QTest::newRow("closed") << QStringList{"-r", "0-99"} << 206 << 0LL << 100LL;
        QTest::newRow("open") << QStringList{"-r", "9000-"} << 206 << 9000LL << 1000LL;
        QTest::newRow("suffix") << QStringList{"-r", "-500"} << 206 << 9500LL << 500LL;
        QTest::newRow("multiple") << QStringList{"-r", "0-1,5-9"} << 200 << 0LL << 10000LL;
        QTest::newRow("unsatisfiable") << QStringList{"-r", "10000-"} << 416 << -1LL << 0LL;
        // With -I curl writes the headers to the output file, so there is no body to compare and
        // start is -1.
        QTest::newRow("head") << QStringList{"-I"} << 200 << -1LL << 0LL;
    }
    void curl()
    {
        QFETCH(QStringList, args);
        QFETCH(int, status);
        QFETCH(qint64, start);
        QFETCH(qint64, length);

        const QString curlPath = QStandardPaths::findExecutable(QStringLiteral("curl"));
        if (curlPath.isEmpty())
            QSKIP("curl is not installed");
        Rig rig(10000);
        const QString bodyPath = TestEnv::scratchDir() + QStringLiteral("/curl-body");
        // A body left by the row before could otherwise pass for this one's when curl writes
        // nothing.
        QFile::remove(bodyPath);
        QProcess p;
        // The body goes to the file, so the status code from -w is all that appears on standard
        // output. --noproxy keeps a proxy set in the environment from taking over the loopback
        // request.
        p.start(curlPath,
                QStringList{"-s", "--noproxy", "*", "--max-time", "20", "-o", bodyPath, "-w", "%{http_code}"}
                    << args << rig.server->url().toString());
        // Must keep the event loop turning: the server runs in this process, and a blocking wait
        // would keep it from answering curl. curl gives up after 20 seconds, before this limit.
        QVERIFY(waitUntil([&] { return p.state() == QProcess::NotRunning; }, 30000));
        QCOMPARE(QString::fromLatin1(p.readAllStandardOutput()), QString::number(status));
        if (start >= 0) {
            const QByteArray body = TestEnv::readFile(bodyPath);
            QCOMPARE(body.size(), length);
            QVERIFY(body == bytesAt(start, length));
        }
    }
};

QTEST_GUILESS_MAIN(TestVideoStreamServer)
#include "tst_videostreamserver.moc"
