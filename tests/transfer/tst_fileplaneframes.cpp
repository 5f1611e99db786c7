// The file plane's wire forms on their own: frame header checks in the order peers rely
// on, the chunk and ack plains, FILE_META numbers from hostile peers, and what a REQ asks
// of a file.

#include "api/JsonUtil.h"
#include "transfer/FilePlaneFrames.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QTest>

#include <limits>

using namespace FilePlane;

namespace {

// Builds a frame byte by byte instead of calling encodeFrame, so that a row can hold a bad
// version, magic or length. The order is magic, version, kind, two reserved bytes, session id
// length and bytes, device id length and bytes, then the sealed part. Each length is a single
// byte, so an id passed here must stay within 255 bytes.
QByteArray frameBytes(const QByteArray& magic, quint8 version, quint8 kind, const QByteArray& sid,
                      const QByteArray& dev, int sealedLen, quint8 reserved = 0)
{
    QByteArray b = magic;
    b.append(char(version));
    b.append(char(kind));
    b.append(char(reserved));
    b.append(char(reserved));
    b.append(char(sid.size()));
    b.append(sid);
    b.append(char(dev.size()));
    b.append(dev);
    b.append(QByteArray(sealedLen, 'x'));
    return b;
}

// Writes the head shared by the chunk and ack plains: id length, id, eight offset bytes, one flag
// byte. A chunk carries its data after this. The offset is unsigned so that rows can hold values
// that do not fit a qint64.
QByteArray plainHead(const QByteArray& id, quint64 offset, quint8 flag)
{
    QByteArray b;
    b.append(char(id.size()));
    b.append(id);
    // The highest byte goes first: i = 7 shifts by 56 bits and i = 0 by none, so offset 5 becomes
    // seven zero bytes followed by 05.
    for (int i = 7; i >= 0; --i)
        b.append(char((offset >> (8 * i)) & 0xff));
    b.append(char(flag));
    return b;
}

} // namespace

// Qt Test runs a slot once for each row that the slot of the same name ending in _data adds, and
// runs a slot without one just once. The tests share no state, so a new one can go anywhere.
class TestFilePlaneFrames : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void frameStructure_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("valid");
        const QByteArray m("VLF1");
        // The fixed fields take 4 + 1 + 1 + 2 + 1 + 1 = 10 bytes, so with both ids empty the
        // smallest valid frame is 38 bytes long. The next row is one byte short of that.
        QTest::newRow("shortest: empty ids, 28-byte seal") << frameBytes(m, 1, 1, {}, {}, 28) << true;
        QTest::newRow("sealed part of 27 bytes") << frameBytes(m, 1, 1, {}, {}, 27) << false;
        QTest::newRow("version 2") << frameBytes(m, 2, 1, "s", "d", 40) << false;
        QTest::newRow("wrong magic") << frameBytes("VLF2", 1, 1, "s", "d", 40) << false;
        // The decoder ignores the two reserved bytes, so a peer that sets them is still
        // understood.
        QTest::newRow("reserved bytes set") << frameBytes(m, 1, 3, "s", "d", 40, 0xff) << true;
        // decodeFrame does not judge the kind. A caller has to handle a kind it does not know
        // after the structure has passed.
        QTest::newRow("unknown kind passes the structure") << frameBytes(m, 1, 9, "s", "d", 40) << true;
        // The explicit length is needed because the literal contains zero bytes, which would
        // otherwise end the string early. The frame stops just before the session id length.
        QTest::newRow("eight bytes only") << m + QByteArray("\x01\x01\x00\x00", 4) << false;
        // The length byte 0xff announces 255 bytes of session id, but 40 follow.
        QByteArray sidBeyond = m + QByteArray("\x01\x01\x00\x00\xff", 5) + QByteArray(40, 'a');
        QTest::newRow("sid length beyond the frame") << sidBeyond << false;
        // The three announced session id bytes end the frame at 12 bytes, so there is nothing left
        // to read a device id length from.
        QByteArray noDevLen = m + QByteArray("\x01\x01\x00\x00\x03", 5) + "abc";
        QTest::newRow("no device length byte") << noDevLen << false;
        QByteArray devBeyond = frameBytes(m, 1, 1, "abc", {}, 0);
        // The session id starts at index 9, and after its three bytes index 12 holds the device id
        // length. It now announces 200 bytes while 100 follow. 200 also has its top bit set, so
        // reading it as a signed char would give a negative length.
        devBeyond[9 + 3] = char(200);
        devBeyond.append(QByteArray(100, 'z'));
        QTest::newRow("device id beyond the frame") << devBeyond << false;
        // The sealed part alone already has kMaxFrameBytes, and the header with two one-byte ids
        // adds 12 more.
        QTest::newRow("larger than any frame") << frameBytes(m, 1, 1, "s", "d", kMaxFrameBytes) << false;
        QTest::newRow("empty") << QByteArray() << false;
    }
    void frameStructure()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, valid);
        Frame f;
        QCOMPARE(decodeFrame(bytes, &f), valid);
    }

    void frameRoundTrip()
    {
        // Lengths on the wire count bytes, not characters: this id has four characters but takes 8
        // bytes in UTF-8.
        const QByteArray sid = QStringLiteral("会话-1").toUtf8();
        const QByteArray sealed(60, '\x07');
        const QByteArray bytes = encodeFrame(KindMeta, sid, "dev", sealed);
        QVERIFY(hasMagic(bytes));
        // Pins the fixed bytes after the magic: version 1, KindMeta as 3, and both reserved bytes
        // written as zero.
        QCOMPARE(bytes.mid(4, 4), QByteArray("\x01\x03\x00\x00", 4));
        Frame f;
        QVERIFY(decodeFrame(bytes, &f));
        QCOMPARE(f.kind, quint8(KindMeta));
        QCOMPARE(f.sessionId, sid);
        QCOMPARE(f.deviceId, QByteArray("dev"));
        QCOMPARE(f.sealed, sealed);

        // 255 is the largest id a one-byte length can describe. 256 would wrap to 0 and shift
        // every later field, so encodeFrame returns an empty array for it, and callers have to
        // check for that.
        QVERIFY(!encodeFrame(KindChunk, QByteArray(255, 's'), QByteArray(255, 'd'), sealed).isEmpty());
        QVERIFY(encodeFrame(KindChunk, QByteArray(256, 's'), "d", sealed).isEmpty());
        QVERIFY(encodeFrame(KindChunk, "s", QByteArray(256, 'd'), sealed).isEmpty());
        QVERIFY(!hasMagic("VLF1abc")); // 7 bytes go to the JSON path
    }

    void chunkPlain_data()
    {
        QTest::addColumn<QByteArray>("plain");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<qint64>("offset");
        QTest::addColumn<bool>("last");
        QTest::addColumn<QByteArray>("data");
        // Bit 0 of the flag byte alone marks the last chunk. 0xFE has every other bit set and is
        // still not last, while 0xFF is.
        QTest::newRow("flags 0xFE is not last")
            << plainHead("f", 5, 0xfe) + "abc" << true << qint64(5) << false << QByteArray("abc");
        // A last chunk may carry no data.
        QTest::newRow("flags 0x01") << plainHead("f", 0, 0x01) << true << qint64(0) << true << QByteArray();
        QTest::newRow("flags 0xFF") << plainHead("f", 9, 0xff) + "z" << true << qint64(9) << true
                                    << QByteArray("z");
        // The full head is 1 + 6 + 8 + 1 = 16 bytes. Cut to 12, it keeps the whole id but just
        // five of the eight offset bytes.
        QTest::newRow("too short for its id")
            << plainHead("abcdef", 0, 0).left(12) << false << qint64(0) << false << QByteArray();
        QTest::newRow("empty") << QByteArray() << false << qint64(0) << false << QByteArray();
        // 2^63 is one more than a qint64 can hold and would turn negative if cast, so the chunk is
        // refused. An ack with too large an offset is accepted and clamped instead.
        QTest::newRow("offset 2^63") << plainHead("f", quint64(1) << 63, 0) << false << qint64(0) << false
                                     << QByteArray();
        const qint64 max = std::numeric_limits<qint64>::max();
        // The end counts as well as the start: max - 2 plus two data bytes lands exactly on the
        // limit and passes. Starting one byte later, the sum would overflow, and the next row is
        // refused.
        QTest::newRow("end at 2^63-1") << plainHead("f", quint64(max - 2), 0) + "ab" << true
                                       << qint64(max - 2) << false << QByteArray("ab");
        QTest::newRow("end past 2^63-1")
            << plainHead("f", quint64(max - 1), 0) + "ab" << false << qint64(0) << false << QByteArray();
    }
    void chunkPlain()
    {
        QFETCH(QByteArray, plain);
        QFETCH(bool, valid);
        Chunk c;
        QCOMPARE(decodeChunk(plain, &c), valid);
        // The offset, last and data columns of refused rows are fillers, so they are not compared.
        if (!valid)
            return;
        QFETCH(qint64, offset);
        QFETCH(bool, last);
        QFETCH(QByteArray, data);
        QCOMPARE(c.offset, offset);
        QCOMPARE(c.last, last);
        QCOMPARE(c.data, data);
    }

    void chunkAndAckRoundTrip()
    {
        const QString id = newFileId();
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(id).hasMatch());
        Chunk c;
        // The offset needs more than 32 bits, so a field or variable cut to an int would show up
        // here.
        QVERIFY(decodeChunk(encodeChunk(id, 123456789012LL, true, "payload"), &c));
        QCOMPARE(c.fileId, id);
        QCOMPARE(c.offset, 123456789012LL);
        QVERIFY(c.last);
        QCOMPARE(c.data, QByteArray("payload"));
        // The encoder reports both an id too long for its length byte and a negative offset by
        // returning an empty array.
        QVERIFY(encodeChunk(QString(256, QLatin1Char('x')), 0, false, "a").isEmpty());
        QVERIFY(encodeChunk(id, -1, false, "a").isEmpty());

        Ack a;
        QVERIFY(decodeAck(encodeAck(id, 42, false), &a));
        QCOMPARE(a.fileId, id);
        QCOMPARE(a.offset, qint64(42));
        QVERIFY(!a.done);
        QVERIFY(encodeAck(QString(256, QLatin1Char('x')), 1, true).isEmpty());
        QVERIFY(!decodeAck(QByteArray(), &a));

        // Any non-zero done byte is done; offsets beyond 2^63-1 saturate instead of going
        // negative.
        QVERIFY(decodeAck(plainHead("f", ~quint64(0), 0x02), &a));
        QVERIFY(a.done);
        QCOMPARE(a.offset, std::numeric_limits<qint64>::max());
    }

    // The expected value is the outcome of three steps: parseRequest reads the field, min caps it
    // at 8192, and clampChunkSize applies its bounds. A row therefore fails if any of them
    // changes.
    void chunkSizes_data()
    {
        QTest::addColumn<QJsonValue>("requested");
        QTest::addColumn<int>("chunk"); // clampChunkSize(min(8192, requested))
        QTest::newRow("absent") << QJsonValue(QJsonValue::Undefined) << 8192;
        QTest::newRow("4096") << QJsonValue(4096) << 4096;
        // Zero and negative sizes count as no wish at all and give 8192. They are not raised to
        // the lower bound as the 100 below is.
        QTest::newRow("0") << QJsonValue(0) << 8192;
        QTest::newRow("-5") << QJsonValue(-5) << 8192;
        // min(8192, 100) is 100, which clampChunkSize then lifts to its lower bound of 1024.
        QTest::newRow("100") << QJsonValue(100) << 1024;
        // A fraction is not cut down to 2048, and further down the text "2048" is not converted
        // either.
        QTest::newRow("not integral") << QJsonValue(2048.5) << 8192;
        // 1e15 does not fit an int. It has to end at the cap and must not wrap to a small or
        // negative size.
        QTest::newRow("huge") << QJsonValue(1e15) << 8192;
        QTest::newRow("text") << QJsonValue(QStringLiteral("2048")) << 8192;
    }
    void chunkSizes()
    {
        QFETCH(QJsonValue, requested);
        QFETCH(int, chunk);
        QJsonObject req{{QStringLiteral("op"), QStringLiteral("REQ")}};
        // An undefined value stands for a missing key, so that row sends an object without
        // chunkSize.
        if (!requested.isUndefined())
            req.insert(QStringLiteral("chunkSize"), requested);
        const Request r = parseRequest(req);
        QCOMPARE(clampChunkSize(std::min(8192, r.chunkSize)), chunk);
    }

    // The expected span runs from offset up to, but not including, end, with both kept within 0
    // and the file size. A positive length sets stream, a length of exactly 0 sets probe, and a
    // missing or negative length sets neither.
    void servePlan_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QJsonObject>("req");
        QTest::addColumn<qint64>("offset");
        QTest::addColumn<qint64>("end");
        QTest::addColumn<bool>("stream");
        QTest::addColumn<bool>("probe");
        auto r = [](QJsonObject extra) {
            extra.insert(QStringLiteral("op"), QStringLiteral("REQ"));
            return extra;
        };
        const QString o = QStringLiteral("offset"), l = QStringLiteral("length");
        QTest::newRow("whole file") << qint64(1000) << r({}) << qint64(0) << qint64(1000) << false << false;
        QTest::newRow("resume") << qint64(1000) << r({{o, 400}}) << qint64(400) << qint64(1000) << false
                                << false;
        // The offset is pulled back to the size, which leaves an empty span from 1000 to 1000 and
        // is not an error.
        QTest::newRow("offset beyond size")
            << qint64(1000) << r({{o, 5000}}) << qint64(1000) << qint64(1000) << false << false;
        QTest::newRow("negative offset")
            << qint64(1000) << r({{o, -50}}) << qint64(0) << qint64(1000) << false << false;
        QTest::newRow("range") << qint64(1000) << r({{o, 100}, {l, 50}}) << qint64(100) << qint64(150) << true
                               << false;
        // 900 + 500 would be 1400, so the end is cut to the file size.
        QTest::newRow("range past the end")
            << qint64(1000) << r({{o, 900}, {l, 500}}) << qint64(900) << qint64(1000) << true << false;
        // 1e30 is far beyond a qint64. It has to saturate, and adding the offset of 10 must not
        // overflow into a negative end.
        QTest::newRow("huge length") << qint64(1000) << r({{o, 10}, {l, 1e30}}) << qint64(10) << qint64(1000)
                                     << true << false;
        QTest::newRow("huge offset and length")
            << qint64(1000) << r({{o, 1e30}, {l, 1e30}}) << qint64(1000) << qint64(1000) << true << false;
        // A length that is present and zero differs from an absent one: the bounds match the whole
        // file row, and probe is what tells them apart.
        QTest::newRow("size probe") << qint64(1000) << r({{o, 0}, {l, 0}}) << qint64(0) << qint64(1000)
                                    << false << true;
        QTest::newRow("negative length is the rest")
            << qint64(1000) << r({{o, 10}, {l, -4}}) << qint64(10) << qint64(1000) << false << false;
        // Nothing is left to send, yet this is an ordinary request and not a probe.
        QTest::newRow("empty file") << qint64(0) << r({}) << qint64(0) << qint64(0) << false << false;
    }
    void servePlan()
    {
        QFETCH(qint64, size);
        QFETCH(QJsonObject, req);
        const ServePlan p = planServe(parseRequest(req), size);
        QTEST(p.offset, "offset");
        QTEST(p.end, "end");
        QTEST(p.stream, "stream");
        QTEST(p.probe, "probe");
    }

    // The last segment of name wins, with both slash and backslash as separators. If that segment
    // is empty, "." or "..", the last segment of relPath is tried the same way, and "download" is
    // the final resort.
    void fileNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("relPath");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << "a.txt"
                               << "share0/a.txt"
                               << "a.txt";
        QTest::newRow("parent steps") << "../../x"
                                      << "share0/y"
                                      << "x";
        QTest::newRow("backslash") << "a\\b"
                                   << "share0/y"
                                   << "b";
        // The trailing slash leaves an empty last segment, so relPath decides. The name does not
        // fall back to "dir".
        QTest::newRow("trailing slash") << "dir/"
                                        << "share0/dir/f.txt"
                                        << "f.txt";
        QTest::newRow("dot dot") << ".."
                                 << "share0/f.txt"
                                 << "f.txt";
        QTest::newRow("dot") << "."
                             << "share0\\g.bin"
                             << "g.bin";
        // Control characters are removed and the rest of the name is kept.
        QTest::newRow("control characters") << QStringLiteral("a\nb\x01.txt") << "share0/x"
                                            << "ab.txt";
        QTest::newRow("nothing usable") << ""
                                        << ""
                                        << "download";
        QTest::newRow("relPath ends in dots") << "/"
                                              << "share0/.."
                                              << "download";
    }
    void fileNames()
    {
        QFETCH(QString, name);
        QFETCH(QString, relPath);
        QTEST(safeFileName(name, relPath), "expected");
    }

    void metaObjects()
    {
        // Without a resume point the offset key is left out entirely.
        const QJsonObject req = makeRequest(QStringLiteral("share0/a"), 4096);
        QVERIFY(!req.contains(QStringLiteral("offset")));
        QCOMPARE(req.value(QStringLiteral("chunkSize")).toInt(), 4096);
        const QJsonObject resume = makeRequest(QStringLiteral("share0/a"), 4096, 5000000000LL);
        // Five billion does not fit 32 bits, and QJsonValue::toInt would return its default for
        // it, hence the 64-bit reader.
        QCOMPARE(JsonUtil::toInt64(resume.value(QStringLiteral("offset")), 0), 5000000000LL);

        // Zeros must be written out here. Offset 0 with length 0 is the size probe, and a dropped
        // length would turn it into a request for the whole file.
        const QJsonObject range = makeRangeRequest(QStringLiteral("share0/a"), 8192, 0, 0);
        QVERIFY(range.contains(QStringLiteral("offset")) && range.contains(QStringLiteral("length")));

        const QString fid = newFileId();
        // The response goes through real bytes, so number formatting is covered too. JSON numbers
        // are commonly doubles, which hold 2^40 exactly.
        const Response resp = parseResponse(decodeMeta(JsonUtil::toBytes(
            makeResponse(fid, QStringLiteral("share0/a"), QStringLiteral("a"), 1LL << 40, 8192, 7, 9))));
        QCOMPARE(resp.fileId, fid);
        QCOMPARE(resp.size, 1LL << 40);
        QVERIFY(resp.hasOffset && resp.hasLength);
        QCOMPARE(resp.offset, qint64(7));
        QCOMPARE(resp.length, qint64(9));

        QVERIFY(!makeCancel(QStringLiteral("stream"), {}).contains(QStringLiteral("relPath")));
        QCOMPARE(makeCancel(QStringLiteral("stream"), QStringLiteral("p")).value(QStringLiteral("relPath")),
                 QJsonValue(QStringLiteral("p")));

        QVERIFY(fileIdAcceptable(fid));
        QVERIFY(!fileIdAcceptable(QString()));
        // The same bound as on the wire: 256 characters no longer fit a one-byte length.
        QVERIFY(!fileIdAcceptable(QString(256, QLatin1Char('a'))));
        QVERIFY(relPathAcceptable(QStringLiteral("share0/x")));
        QVERIFY(!relPathAcceptable(QStringLiteral("share0/x") + QChar(0)));
        QVERIFY(!relPathAcceptable(QString(kMaxRelPathChars + 1, QLatin1Char('a'))));
    }

    void metaPlains()
    {
        QCOMPARE(decodeMeta("{\"op\":\"REQ\"}").value(QStringLiteral("op")).toString(),
                 QStringLiteral("REQ"));
        // An array is valid JSON but not an object. It gives an empty object, just like text that
        // does not parse, so callers see a single failure form.
        QVERIFY(decodeMeta("[1,2]").isEmpty());
        QVERIFY(decodeMeta("not json").isEmpty());
        // This is well-formed JSON, so its size is the sole reason to refuse it: the padding alone
        // has kMaxMetaBytes, and the keys and quotes go on top.
        QByteArray big = "{\"op\":\"REQ\",\"relPath\":\"" + QByteArray(kMaxMetaBytes, 'a') + "\"}";
        QVERIFY(decodeMeta(big).isEmpty());
    }
};

// Generates main() with a QCoreApplication, so no display is needed. The moc include has to follow
// because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestFilePlaneFrames)
#include "tst_fileplaneframes.moc"
