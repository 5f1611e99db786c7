/*
 * Fetches a page from the server and shows its HTML inside the dialog, starting from the
 * constructor. load() checks the address, numbers the request and sends it; onFinished() takes the
 * answer and shows either the page or an error. A clicked link goes back through load(), resolved
 * against currentUrl. requestSeq ties each reply to its request, so an outdated answer is dropped,
 * and allowedHost, set once from the first address, limits which pages may open.
 */
#include "ui/dialogs/LegalPageDialog.h"

#include <QDialogButtonBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextCursor>
#include <QVBoxLayout>

namespace {

const QString kOpening = QStringLiteral("<p>正在打开…</p>");

// The text may be a network error string that quotes the server, so it is escaped and shown
// literally, not as markup.
QString errorPage(const QString& text)
{
    return QStringLiteral("<p>无法打开该页面</p><p>%1</p>").arg(text.toHtmlEscaped());
}

bool isWebScheme(const QUrl& url)
{
    const QString s = url.scheme().toLower();
    return s == QLatin1String("https") || s == QLatin1String("http");
}

} // namespace

QVariant LegalPageBrowser::loadResource(int type, const QUrl& name)
{
    Q_UNUSED(type)
    Q_UNUSED(name)
    // Not an invalid QVariant: for that, the document falls back to reading local files
    // itself.
    return QVariant::fromValue(QByteArray());
}

LegalPageDialog::LegalPageDialog(const QUrl& url, QWidget* parent) : QDialog(parent)
{
    allowedHost = url.host().toLower();
    const bool privacy = url.path(QUrl::FullyDecoded).contains(QLatin1String("privacy"));
    setWindowTitle(privacy ? QStringLiteral("隐私政策") : QStringLiteral("用户协议"));
    setWindowIcon(QIcon(QStringLiteral(":/logo.png")));
    setMinimumSize(640, 480);
    resize(820, 680);

    browser = new LegalPageBrowser(this);
    // With this left on, the browser would navigate by itself and ask loadResource() for the
    // target, which comes back empty. Turned off, it only reports clicks through anchorClicked.
    browser->setOpenLinks(false);
    browser->setOpenExternalLinks(false);
    browser->setHtml(kOpening);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    buttons->button(QDialogButtonBox::Close)->setText(QStringLiteral("关闭"));
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->addWidget(browser, 1);
    layout->addWidget(buttons);

    connect(browser, &QTextBrowser::anchorClicked, this, &LegalPageDialog::onLinkClicked);

    network = new QNetworkAccessManager(this);
    load(url);
}

LegalPageDialog::~LegalPageDialog() = default;

bool LegalPageDialog::mayOpen(const QUrl& url) const
{
    // An address without a host leaves allowedHost empty, and then nothing may open. Ports and
    // paths are not compared.
    return url.isValid() && isWebScheme(url) && !allowedHost.isEmpty() && url.host().toLower() == allowedHost;
}

void LegalPageDialog::onLinkClicked(const QUrl& link)
{
    const QUrl target = currentUrl.resolved(link);
    // A link that differs from the current address only in its fragment needs no fetch; the view
    // goes to the start of the page whatever the fragment names.
    if (target.adjusted(QUrl::RemoveFragment) == currentUrl.adjusted(QUrl::RemoveFragment)) {
        browser->moveCursor(QTextCursor::Start);
        browser->ensureCursorVisible();
        return;
    }
    load(target);
}

void LegalPageDialog::showError(const QString& text)
{
    browser->setHtml(errorPage(text));
}

void LegalPageDialog::load(const QUrl& url)
{
    if (!mayOpen(url)) {
        showError(QStringLiteral("地址无效"));
        Q_EMIT pageShown(url, false);
        return;
    }
    currentUrl = url;
    const int seq = ++requestSeq;
    browser->setHtml(kOpening);

    QNetworkRequest req(url);
    req.setRawHeader("Accept", "text/html");
    // Asks for an uncompressed body: once this header is set by hand, Qt no longer decompresses
    // the answer itself.
    req.setRawHeader("Accept-Encoding", "identity");
    // Each redirect is checked: it must stay on the page's host and never drop from https
    // to http.
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    QNetworkReply* reply = network->get(req);
    QPointer<QNetworkReply> guard(reply);
    connect(reply, &QNetworkReply::redirected, this, [this, guard, url](const QUrl& target) {
        if (!guard)
            return;
        const QUrl from = guard->url().isValid() ? guard->url() : url;
        const bool downgrade = from.scheme().toLower() == QLatin1String("https") &&
                               target.scheme().toLower() != QLatin1String("https");
        if (mayOpen(target) && !downgrade) {
            Q_EMIT guard->redirectAllowed();
            return;
        }
        // Set before abort(), which can emit finished at once; onFinished() uses it to tell a
        // refusal from an ordinary network error.
        guard->setProperty("kestruneRefused", true);
        guard->abort();
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, seq] { onFinished(reply, seq); });
}

void LegalPageDialog::onFinished(QNetworkReply* reply, int seq)
{
    // Covers every return below, dropped replies included. Deletion waits for the event loop, so
    // the reply can still be read here.
    reply->deleteLater();
    if (seq != requestSeq)
        return;
    // Tested before error(), because an aborted reply carries an error as well and would show its
    // cancel text instead.
    if (reply->property("kestruneRefused").toBool()) {
        showError(QStringLiteral("地址无效"));
        Q_EMIT pageShown(currentUrl, false);
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        showError(reply->errorString());
        Q_EMIT pageShown(currentUrl, false);
        return;
    }
    const QString body = QString::fromUtf8(reply->readAll());
    const QUrl finalUrl = reply->url();
    const QUrl base = finalUrl.isValid() ? finalUrl : currentUrl;
    // After redirects this is the address the page came from, so relative links on it resolve
    // against the right place.
    currentUrl = base;
    static const QRegularExpression titleRe(QStringLiteral("<title>([^<]+)</title>"),
                                            QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = titleRe.match(body);
    if (m.hasMatch()) {
        const QString title = m.captured(1).trimmed();
        if (!title.isEmpty())
            setWindowTitle(title);
    }
    browser->document()->setBaseUrl(base);
    browser->setHtml(body);
    Q_EMIT pageShown(base, true);
}
