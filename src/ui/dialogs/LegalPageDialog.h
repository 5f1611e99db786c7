#pragma once

#include <QDialog>
#include <QString>
#include <QTextBrowser>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;

// A rich-text view that never loads anything by itself: pages may name images, style
// sheets or local files ("file:///dev/zero"), and none of them is fetched or read. Every
// resource comes back empty (never invalid, which would make the document read local
// files on its own).
class LegalPageBrowser : public QTextBrowser
{
    Q_OBJECT
public:
    using QTextBrowser::QTextBrowser;
    QVariant loadResource(int type, const QUrl& name) override;
};

// Shows one of the server's legal pages (user agreement, privacy policy) inside the
// application. It fetches the HTML itself and follows links in place, but only to http or
// https pages on the host of the first page: a link or redirect to any other host, or to
// another scheme, ends in the error page and is never handed to the system browser.
class LegalPageDialog : public QDialog
{
    Q_OBJECT
public:
    LegalPageDialog(const QUrl& url, QWidget* parent = nullptr);
    ~LegalPageDialog() override;

    // Shows the page at url (or the error page when it may not be opened).
    void load(const QUrl& url);

    // Test seams.
    QTextBrowser* view() const { return browser; }
    QUrl currentAddress() const { return currentUrl; }
    int fetchNumber() const { return requestSeq; }
    // http or https on the allowed host.
    bool mayOpen(const QUrl& url) const;

Q_SIGNALS:
    // A fetch finished and its outcome is on screen (for tests).
    void pageShown(const QUrl& url, bool ok);

private:
    void onLinkClicked(const QUrl& link);
    void onFinished(QNetworkReply* reply, int seq);
    void showError(const QString& text);

    LegalPageBrowser* browser = nullptr;
    QNetworkAccessManager* network = nullptr;
    QUrl currentUrl;
    int requestSeq = 0;
    QString allowedHost; // lower case; the host of the page the dialog was opened with
};
