#include "ShotUtil.h"
#include "StartupUiDriver.h"

#include "support/TestEnv.h"
#include "ui/dialogs/FriendsDialog.h"
#include "ui/kit/Theme.h"

#include <QDeadlineTimer>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QInputDialog>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <functional>

// Standard dialog buttons as a real X server shows them. The offscreen platform never puts
// icons on them, so this test runs under xcb on its own Xvfb: there the platform theme asks
// for its stock icons, and in our themes no standard button may carry one. Renders the
// remark dialog and a message box in both themes to $KESTRUNE_SHOTS (else the scratch folder).
class DialogButtonsTest : public QObject
{
    Q_OBJECT

    static QStringList buttonsWithIcons(QWidget* root)
    {
        QStringList out;
        for (QAbstractButton* b : root->findChildren<QAbstractButton*>()) {
            if (!b->icon().isNull())
                out.append(b->text());
        }
        return out;
    }

    // Runs `look` on the modal dialog that `open` shows, then closes it; a dialog that does
    // not show within 5 s fails the test, and one still open then is closed.
    static void whileOpen(const std::function<void()>& open, const std::function<void(QDialog*)>& look)
    {
        bool seen = false;
        QDeadlineTimer deadline(5000);
        StartupUi::Watcher watcher([&] {
            QPointer<QDialog> d = StartupUi::modalDialog();
            if (d && d->isVisible()) {
                QTest::qWait(50); // laid out and painted once
                if (d)
                    look(d);
                seen = true;
                if (d)
                    d->reject();
                return true;
            }
            if (deadline.hasExpired()) {
                if (QDialog* any = StartupUi::modalDialog())
                    any->reject();
                return true;
            }
            return false;
        });
        open();
        QVERIFY2(seen, "no dialog showed");
    }

private Q_SLOTS:
    void initTestCase()
    {
        TestEnv::setClientIdentity();
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        QVERIFY(!QFontDatabase::families(QFontDatabase::SimplifiedChinese).isEmpty());
        // What the test guards against: without our theme this platform puts its icons on
        // standard buttons.
        QDialogButtonBox plain(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
        if (buttonsWithIcons(&plain).isEmpty())
            QSKIP("this platform theme puts no icons on standard buttons");
    }

    void noStockIcons_data()
    {
        QTest::addColumn<QString>("theme");
        QTest::addColumn<QString>("host");
        for (const char* theme : {"dark", "light"}) {
            for (const char* host : {"button box", "message box", "remark dialog", "item choice"})
                QTest::newRow(QByteArray(theme).append(' ').append(host).constData())
                    << QString::fromLatin1(theme) << QString::fromLatin1(host);
        }
    }
    void noStockIcons()
    {
        QFETCH(QString, theme);
        QFETCH(QString, host);
        Theme::apply(*qApp, theme);
        QWidget window;
        window.resize(700, 500);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        if (host == QLatin1String("button box")) {
            // As the tag picker, the binding form, the filter editor, the legal viewer and the
            // video window build theirs.
            QDialog d(&window);
            auto* box = new QDialogButtonBox(
                QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Close, &d);
            QCOMPARE(box->buttons().size(), 3);
            QCOMPARE(buttonsWithIcons(&d), QStringList());
        } else if (host == QLatin1String("message box")) {
            QMessageBox box(QMessageBox::Information, QStringLiteral("发现新版本"),
                            QStringLiteral("新版本已发布，是否现在更新？"),
                            QMessageBox::Ok | QMessageBox::Cancel, &window);
            whileOpen([&] { box.exec(); },
                      [&](QDialog* d) {
                          QCOMPARE(buttonsWithIcons(d), QStringList());
                          Shots::save(d, QStringLiteral("xcb-messagebox-%1.png").arg(theme));
                      });
        } else if (host == QLatin1String("remark dialog")) {
            whileOpen(
                [&] { FriendsDialog::askRemark(&window, QStringLiteral("王小明同学的名字特别特别长")); },
                [&](QDialog* d) {
                    QCOMPARE(d->windowTitle(), QStringLiteral("设置备注"));
                    QVERIFY(d->findChildren<QPushButton*>().size() >= 2);
                    QCOMPARE(buttonsWithIcons(d), QStringList());
                    Shots::save(d, QStringLiteral("xcb-remark-%1.png").arg(theme));
                });
        } else {
            // The visibility choice of a share.
            whileOpen(
                [&] {
                    QInputDialog::getItem(&window, QStringLiteral("可见性"), QStringLiteral("请选择可见范围"),
                                          {QStringLiteral("好友可见"), QStringLiteral("本人可见")}, 0, false);
                },
                [&](QDialog* d) { QCOMPARE(buttonsWithIcons(d), QStringList()); });
        }
    }
};

QTEST_MAIN(DialogButtonsTest)
#include "dialogbuttons.moc"
