/*
 * Runs the legal page dialog against two local fake HTTP servers, one with the pages under test
 * and one standing for a foreign host. init() starts both and scripts their answers again before
 * each test and data row. A test opens the dialog on an address, waits for pageShown or for the
 * expected text, then checks the visible text, the title, the current address or the requests
 * received. Links are followed by real mouse clicks on the rendered text. Where a page or redirect
 * points to the foreign host, that server's request count must stay at zero.
 */
#include "fakeserver/FakeServer.h"
#include "support/TestEnv.h"
#include "ui/dialogs/LegalPageDialog.h"

#include <QAbstractTextDocumentLayout>
#include <QNetworkReply>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>

#include <memory>

// The in-app viewer for the server's legal pages: what it fetches, what it follows and what
// it refuses.
class LegalPageTest : public QObject
{
    Q_OBJECT

private:
    // Remade by init() for each test and data row, so scripts and request counts never carry over.
    std::unique_ptr<fake::FakeServer> server;
    std::unique_ptr<fake::FakeServer> elsewhere; // another host: 127.0.0.2

    // The charset matters: some of the bodies hold Chinese text as UTF-8 bytes.
    static fake::HttpResponse page(const QByteArray& body)
    {
        return fake::HttpResponse::raw(200, body, "text/html; charset=utf-8");
    }

    QUrl at(const QString& path) const { return QUrl(server->baseUrl() + path); }

    // Clicks the link whose text is `text`, as the user would.
    static bool clickLink(QTextBrowser* view, const QString& text)
    {
        QTextDocument* doc = view->document();
        // find() selects the match; a null cursor means the text is absent, and the false then
        // fails the caller's QVERIFY.
        QTextCursor c = doc->find(text);
        if (c.isNull())
            return false;
        QTextCursor mid(doc);
        // The middle of the match lies inside the link, away from its edges: a match from 10 to 22
        // gives 16.
        mid.setPosition((c.selectionStart() + c.selectionEnd()) / 2);
        view->setTextCursor(mid);
        // Scroll first: cursorRect() is in viewport coordinates, so a rectangle taken before
        // scrolling would point to the wrong place.
        view->ensureCursorVisible();
        const QPoint p = view->cursorRect(mid).center();
        QTest::mouseMove(view->viewport(), p);
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, p);
        return true;
    }

    static QString shownText(LegalPageDialog& dlg) { return dlg.view()->toPlainText(); }

private Q_SLOTS:
    void initTestCase() { TestEnv::setClientIdentity(); }

    void init()
    {
        server = std::make_unique<fake::FakeServer>();
        QVERIFY(server->listen());
        elsewhere = std::make_unique<fake::FakeServer>();
        // Another loopback address, so that the two servers differ by host and not by port alone.
        QVERIFY(elsewhere->listen(QHostAddress(QStringLiteral("127.0.0.2"))));
        elsewhere->script("GET", QStringLiteral("/evil.html"), page("<title>Evil</title><p>other host</p>"));
        server->script(
            "GET", QStringLiteral("/privacy.html"),
            page("<html><head><title>  隐私政策 v2 &amp; more </title></head><body><p>privacy body</p>"
                 "<p><a href=\"/agreement.html\">back</a></p></body></html>"));
        // Must come after `elsewhere` is up, since its address is spliced into the page. Reading
        // /dev/zero never reaches an end, so a view that read the image to its end would not
        // finish.
        server->script("GET", QStringLiteral("/agreement.html"),
                       page("<html><head><title>Agreement</title>"
                            "<script>document.write('SCRIPT RAN')</script></head><body>"
                            "<p>agreement body</p><img src=\"file:///dev/zero\">"
                            "<p><a href=\"/privacy.html\">privacy link</a></p>"
                            "<p><a href=\"" +
                            elsewhere->baseUrl().toUtf8() +
                            "/evil.html\">foreign link</a></p>"
                            "<p><a href=\"#part2\">fragment link</a></p>"
                            "<p><a href=\"mailto:x@example.com\">mail link</a></p></body></html>"));
    }

    void cleanup()
    {
        server.reset();
        elsewhere.reset();
    }

    void titleFromAddressThenFromPage()
    {
        LegalPageDialog dlg(at(QStringLiteral("/privacy.html")));
        QCOMPARE(dlg.windowTitle(), QStringLiteral("隐私政策"));
        QCOMPARE(dlg.size(), QSize(820, 680));
        QVERIFY(shownText(dlg).contains(QStringLiteral("正在打开…")));
        // The answer can only be handled once wait() runs the event loop. So the checks above see
        // the state before any answer, and a spy made after the constructor still catches the
        // signal.
        QSignalSpy shown(&dlg, &LegalPageDialog::pageShown);
        QVERIFY(shown.wait());
        // Trimmed, and the entity stays as written.
        QCOMPARE(dlg.windowTitle(), QStringLiteral("隐私政策 v2 &amp; more"));
        QVERIFY(shownText(dlg).contains(QStringLiteral("privacy body")));
        const auto req = server->requestsTo(QStringLiteral("/privacy.html")).first();
        QCOMPARE(req.header("Accept"), QByteArray("text/html"));
        // "identity" asks for a body without compression.
        QCOMPARE(req.header("Accept-Encoding"), QByteArray("identity"));
    }

    // A script is neither run nor shown, a local file named as an image is never read, a
    // relative link loads in place, a fragment link only scrolls, and links to another host
    // or scheme are refused without any request going there.
    void rendersSafelyAndFollowsOnlyOwnHost()
    {
        LegalPageDialog dlg(at(QStringLiteral("/agreement.html")));
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        QSignalSpy shown(&dlg, &LegalPageDialog::pageShown);
        QVERIFY(shown.wait());
        QCOMPARE(dlg.windowTitle(), QStringLiteral("Agreement"));
        QVERIFY(shownText(dlg).contains(QStringLiteral("agreement body")));
        QVERIFY(!shownText(dlg).contains(QStringLiteral("SCRIPT RAN")));
        QVERIFY(dlg.view()
                    ->document()
                    ->resource(QTextDocument::ImageResource, QUrl(QStringLiteral("file:///dev/zero")))
                    .toByteArray()
                    .isEmpty());

        const int before = dlg.fetchNumber();
        QVERIFY(clickLink(dlg.view(), QStringLiteral("fragment link")));
        // An unchanged number means that the click started no fetch.
        QCOMPARE(dlg.fetchNumber(), before);
        // clickLink() put the cursor in the middle of the link text, so 0 shows that the click
        // moved it to the start.
        QCOMPARE(dlg.view()->textCursor().position(), 0);

        QVERIFY(clickLink(dlg.view(), QStringLiteral("foreign link")));
        QTRY_VERIFY(shownText(dlg).contains(QStringLiteral("无法打开该页面")));
        QVERIFY(shownText(dlg).contains(QStringLiteral("地址无效")));
        QCOMPARE(elsewhere->requestCount(), 0);
        // The error text took the place of the page, but the address did not move to the refused
        // one.
        QCOMPARE(dlg.currentAddress(), at(QStringLiteral("/agreement.html")));

        // The refusal took the links out of the view, so the page is loaded again for the next
        // click. wait() counts only signals that come after it starts.
        dlg.load(at(QStringLiteral("/agreement.html")));
        QVERIFY(shown.wait());
        QVERIFY(clickLink(dlg.view(), QStringLiteral("mail link")));
        QTRY_VERIFY(shownText(dlg).contains(QStringLiteral("地址无效")));

        dlg.load(at(QStringLiteral("/agreement.html")));
        QVERIFY(shown.wait());
        QVERIFY(clickLink(dlg.view(), QStringLiteral("privacy link")));
        QTRY_VERIFY(shownText(dlg).contains(QStringLiteral("privacy body")));
        QCOMPARE(dlg.windowTitle(), QStringLiteral("隐私政策 v2 &amp; more"));
        QCOMPARE(dlg.currentAddress(), at(QStringLiteral("/privacy.html")));
    }

    void redirectToAnotherHostIsRefused()
    {
        server->script("GET", QStringLiteral("/moved.html"),
                       fake::HttpResponse::redirect(302, elsewhere->baseUrl().toUtf8() + "/evil.html"));
        server->script("GET", QStringLiteral("/here.html"),
                       fake::HttpResponse::redirect(302, "/privacy.html"));
        LegalPageDialog dlg(at(QStringLiteral("/moved.html")));
        QSignalSpy shown(&dlg, &LegalPageDialog::pageShown);
        // A refusal also ends in pageShown, so the same wait works here as for a loaded page.
        QVERIFY(shown.wait());
        QVERIFY(shownText(dlg).contains(QStringLiteral("地址无效")));
        QCOMPARE(elsewhere->requestCount(), 0);

        dlg.load(at(QStringLiteral("/here.html")));
        QVERIFY(shown.wait());
        QVERIFY(shownText(dlg).contains(QStringLiteral("privacy body")));
        // After a redirect that is followed, the address is the final one and not the one asked
        // for.
        QCOMPARE(dlg.currentAddress(), at(QStringLiteral("/privacy.html")));
    }

    void errorsShowTheNetworkText_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("expect");
        QTest::newRow("not found") << "/missing.html"
                                   << "Not Found";
        QTest::newRow("ftp") << "ftp://127.0.0.1/x"
                             << "地址无效";
    }

    void errorsShowTheNetworkText()
    {
        QFETCH(QString, url);
        QFETCH(QString, expect);
        // QtTest runs the _data function before init(), when there is no server yet, so the table
        // holds bare paths and they get their host here.
        const QUrl u = url.startsWith(QLatin1Char('/')) ? at(url) : QUrl(url);
        LegalPageDialog dlg(u);
        QTRY_VERIFY(shownText(dlg).contains(QStringLiteral("无法打开该页面")));
        QVERIFY2(shownText(dlg).contains(expect), qPrintable(shownText(dlg)));
    }

    void lateReplyOfAnOlderFetchIsIgnored()
    {
        server->script("GET", QStringLiteral("/slow.html"), page("<title>Slow</title><p>slow body</p>"), 300);
        LegalPageDialog dlg(at(QStringLiteral("/slow.html")));
        // Starts a second fetch while the first still has to wait out its 300 ms, so the newer
        // page arrives first.
        dlg.load(at(QStringLiteral("/privacy.html")));
        QTRY_VERIFY(shownText(dlg).contains(QStringLiteral("privacy body")));
        // The slow answer has gone out and the dialog has finished with its reply (the
        // manager's replies are its children until handled), so the check below sees what
        // the late answer did.
        QVERIFY(server->waitForAnswers(QStringLiteral("/slow.html")));
        QTRY_VERIFY(dlg.findChildren<QNetworkReply*>().isEmpty());
        QVERIFY(shownText(dlg).contains(QStringLiteral("privacy body")));
        QVERIFY(dlg.windowTitle() != QLatin1String("Slow"));
    }
};

QTEST_MAIN(LegalPageTest)
#include "tst_legalPage.moc"
