/*
 * Exercises AvatarLoader step by step: resolve turns an avatar string and a base address into a
 * URL or an empty one, decode and fillCrop turn bytes and images into a cropped pixmap, and load
 * does the whole way with an HTTP fetch and a callback. The first steps are tested without a
 * network. The load tests script a FakeServer, start the request through fetch and run the event
 * loop until the shared Result is marked as called.
 */
#include "fakeserver/FakeServer.h"
#include "fakeserver/HttpMessage.h"
#include "ui/kit/AvatarLoader.h"

#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QTest>
#include <QUrlQuery>

#include <memory>

// Avatars come only from the server's host, bounded in time, size and decode cost, and are
// cropped to fill, never stretched.
class AvatarLoaderTest : public QObject
{
    Q_OBJECT

    static QByteArray png(const QSize& size, const QColor& left, const QColor& right)
    {
        QImage img(size, QImage::Format_ARGB32);
        img.fill(left);
        QPainter p(&img);
        // The left half is rounded down and the right half takes the rest, so an odd width is
        // still fully covered. At width 1 the left part is 0 and the right colour fills the image.
        p.fillRect(QRect(size.width() / 2, 0, size.width() - size.width() / 2, size.height()), right);
        p.end();
        QByteArray bytes;
        QBuffer b(&bytes);
        b.open(QIODevice::WriteOnly);
        img.save(&b, "PNG");
        return bytes;
    }

    // called is kept apart from the pixmap because a failure also reports, with a null pixmap;
    // without the flag it would look like no answer yet.
    struct Result
    {
        bool called = false;
        QPixmap pixmap;
    };

    std::shared_ptr<Result> fetch(const QString& url, const QString& base, QSize size = QSize(24, 24),
                                  QObject* context = nullptr)
    {
        // The callback holds its own reference, so a reply that comes after the test has returned
        // still writes to a live object.
        auto r = std::make_shared<Result>();
        AvatarLoader::Options o;
        o.size = size;
        AvatarLoader::load(
            url, base, context,
            [r](const QPixmap& pm) {
                r->called = true;
                r->pixmap = pm;
            },
            o);
        return r;
    }

private Q_SLOTS:
    void resolvesOnlyTheServersHost_data()
    {
        QTest::addColumn<QString>("avatar");
        QTest::addColumn<QString>("expected");
        const QString base = QStringLiteral("http://127.0.0.1:8080");
        // The uploads path of a relative address is mapped to the public endpoint:
        // /uploads/avatars/a.png becomes /api/public/avatars/a.png on the base.
        QTest::newRow("uploads rewritten")
            << QStringLiteral("/uploads/avatars/a.png") << base + QStringLiteral("/api/public/avatars/a.png");
        QTest::newRow("other relative path")
            << QStringLiteral("/static/a.png") << base + QStringLiteral("/static/a.png");
        // Only the host has to match: port 9000 is accepted although the base uses 8080.
        QTest::newRow("full url same host")
            << QStringLiteral("http://127.0.0.1:9000/x.png") << QStringLiteral("http://127.0.0.1:9000/x.png");
        QTest::newRow("full url with uploads is not rewritten")
            << base + QStringLiteral("/uploads/avatars/a.png")
            << base + QStringLiteral("/uploads/avatars/a.png");
        // A refused address resolves to an empty URL, which compares equal to the empty string
        // here.
        QTest::newRow("another host") << QStringLiteral("http://evil.example/a.png") << QString();
        QTest::newRow("file scheme") << QStringLiteral("file:///etc/passwd") << QString();
        QTest::newRow("data scheme") << QStringLiteral("data:image/png;base64,AAAA") << QString();
        QTest::newRow("relative without slash") << QStringLiteral("a.png") << QString();
        // User info is refused even though host and port are those of the base.
        QTest::newRow("user info") << QStringLiteral("http://u:p@127.0.0.1:8080/a.png") << QString();
        QTest::newRow("empty") << QString() << QString();
        // Surrounding blanks are trimmed before the address is classified, so this still counts as
        // a path with a leading slash.
        QTest::newRow("leading blank") << QStringLiteral(" /uploads/avatars/a.png")
                                       << base + QStringLiteral("/api/public/avatars/a.png");
        QTest::newRow("blanks around a full url") << QStringLiteral("\thttp://127.0.0.1:9000/x.png \n")
                                                  << QStringLiteral("http://127.0.0.1:9000/x.png");
        QTest::newRow("blanks only") << QStringLiteral("  ") << QString();
    }
    void resolvesOnlyTheServersHost()
    {
        QFETCH(QString, avatar);
        QFETCH(QString, expected);
        QCOMPARE(AvatarLoader::resolve(avatar, QStringLiteral("http://127.0.0.1:8080")).toString(), expected);
    }

    void cacheBusterAddsTime()
    {
        const QUrl u = AvatarLoader::resolve(QStringLiteral("/uploads/avatars/a.png?t=1"),
                                             QStringLiteral("http://127.0.0.1:8080"), true);
        const QStringList t = QUrlQuery(u).allQueryItemValues(QStringLiteral("t"));
        // The address already carries t=1, so exactly one value means the old one is replaced and
        // not joined by a second.
        QCOMPARE(t.size(), 1);
        // The bound has thirteen digits, so a time in milliseconds since the epoch passes and one
        // in seconds does not.
        QVERIFY(t.first().toLongLong() > 1600000000000LL);
        QVERIFY(AvatarLoader::resolve(QStringLiteral("/a.png"), QStringLiteral("http://127.0.0.1:8080"))
                    .query()
                    .isEmpty());
    }

    void fillCropKeepsTheMiddle()
    {
        // A wide image: red left half, blue right half, with a green middle strip.
        QImage img(QSize(300, 100), QImage::Format_ARGB32);
        img.fill(Qt::red);
        QPainter p(&img);
        p.fillRect(QRect(150, 0, 150, 100), Qt::blue);
        // Painted last, so that it covers the seam between red and blue in columns 100 to 199.
        p.fillRect(QRect(100, 0, 100, 100), Qt::green);
        p.end();
        // Filling 24 x 24 from 300 x 100 means scaling by 0.24 to 72 x 24 and keeping the middle
        // 24 columns. Squeezing the whole width instead would leave red and blue at the sides.
        const QImage out = AvatarLoader::fillCrop(img, QSize(24, 24)).toImage();
        QCOMPARE(out.size(), QSize(24, 24));
        // Square crop of the middle third: all green, not squeezed red/blue.
        QCOMPARE(QColor(out.pixel(2, 12)), QColor(Qt::green));
        QCOMPARE(QColor(out.pixel(21, 12)), QColor(Qt::green));
        QVERIFY(AvatarLoader::fillCrop(QImage(), QSize(24, 24)).isNull());
    }

    void decodeRefusesHugeCanvases()
    {
        // An ordinary image from the same helper must decode, so the refusal of the tall one below
        // cannot be blamed on the encoding.
        QVERIFY(!AvatarLoader::decode(png(QSize(40, 40), Qt::red, Qt::blue), QSize(24, 24)).isNull());
        QVERIFY(AvatarLoader::decode("not an image", QSize(24, 24)).isNull());
        // A 1 x 9000 PNG is small on the wire but past the side limit.
        QVERIFY(AvatarLoader::decode(png(QSize(1, 9000), Qt::red, Qt::red), QSize()).isNull());
    }

    void fetchesAndCrops()
    {
        fake::FakeServer server;
        QVERIFY(server.listen());
        server.script("GET", QStringLiteral("/api/public/avatars/a.png"),
                      fake::HttpResponse::raw(200, png(QSize(64, 32), Qt::red, Qt::blue), "image/png"));
        auto r = fetch(QStringLiteral("/uploads/avatars/a.png"), server.baseUrl());
        QTRY_VERIFY(r->called);
        QCOMPARE(r->pixmap.size(), QSize(24, 24));
        // The request is looked up under the rewritten path, and it must not carry the login.
        const fake::HttpRequest req = server.requestsTo(QStringLiteral("/api/public/avatars/a.png")).value(0);
        QVERIFY(!req.hasHeader("Authorization"));
    }

    void failuresReportANullPixmap_data()
    {
        QTest::addColumn<int>("kind");
        // The number selects the branch of the switch in the test body.
        QTest::newRow("404") << 0;
        QTest::newRow("not an image") << 1;
        QTest::newRow("over 2 MiB") << 2;
        QTest::newRow("redirect to another origin") << 3;
        QTest::newRow("refused host") << 4;
    }
    void failuresReportANullPixmap()
    {
        QFETCH(int, kind);
        fake::FakeServer server;
        QVERIFY(server.listen());
        fake::FakeServer other;
        QVERIFY(other.listen());
        // The redirect target serves a valid image, so following the redirect would produce a
        // pixmap and not another failure.
        other.script("GET", QStringLiteral("/b.png"),
                     fake::HttpResponse::raw(200, png(QSize(8, 8), Qt::red, Qt::red), "image/png"));
        const QString path = QStringLiteral("/a.png");
        switch (kind) {
        case 0:
            server.script("GET", path, fake::HttpResponse::raw(404, "no"));
            break;
        case 1:
            // The content type claims a PNG while the body is none, so the header alone must not
            // be believed.
            server.script("GET", path, fake::HttpResponse::raw(200, "<html>", "image/png"));
            break;
        case 2:
            server.script("GET", path,
                          fake::HttpResponse::raw(200, QByteArray(AvatarLoader::kMaxBytes + 10, 'x')));
            break;
        case 3:
            server.script("GET", path,
                          fake::HttpResponse::redirect(302, (other.baseUrl() + "/b.png").toUtf8()));
            break;
        // The refused host brings its own URL below, so neither server needs a script.
        default:
            break;
        }
        const QString url = kind == 4 ? QStringLiteral("http://localhost:1/a.png") : path;
        auto r = fetch(url, server.baseUrl());
        QTRY_VERIFY(r->called);
        QVERIFY(r->pixmap.isNull());
        // A null pixmap could have several causes; the zero count shows that the redirect was
        // never followed.
        if (kind == 3)
            QCOMPARE(other.requestCount(), 0);
    }

    void goneContextIsNeverCalled()
    {
        fake::FakeServer server;
        QVERIFY(server.listen());
        server.script("GET", QStringLiteral("/a.png"),
                      fake::HttpResponse::raw(200, png(QSize(8, 8), Qt::red, Qt::red), "image/png"), 100);
        auto context = std::make_unique<QObject>();
        auto r = fetch(QStringLiteral("/a.png"), server.baseUrl(), QSize(24, 24), context.get());
        // The context goes before the event loop has run again, so a reply can only be delivered
        // after it is gone.
        context.reset();
        // Waiting for the request to reach the server rules out that the callback stayed silent
        // merely because nothing was fetched.
        QVERIFY(server.waitForRequests(QStringLiteral("/a.png")));
        // That something does not happen can only be shown by leaving it time to happen.
        QTest::qWait(300);
        QVERIFY(!r->called);
    }
};

QTEST_MAIN(AvatarLoaderTest)
#include "tst_avatarloader.moc"
