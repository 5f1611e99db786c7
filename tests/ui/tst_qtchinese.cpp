/*
 * Loads Qt's translations once for the whole run and then checks the captions Qt itself puts on
 * standard buttons and on an input dialog. The tests share the application object prepared in
 * initTestCase(), so translations must be loaded before the first button is created.
 */
#include "app/StartupGui.h"
#include "support/TestEnv.h"
#include "ui/kit/Theme.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QInputDialog>
#include <QPushButton>
#include <QTest>
#include <QTimer>

// Qt's standard buttons and dialogs speak Chinese like the rest of the window, whatever the
// system's language.
class QtChineseTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        TestEnv::setClientIdentity();
        // Forces an English default locale, so Chinese captions cannot come from the language of
        // the machine running the test.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        Startup::loadQtTranslations(*qApp);
        Theme::apply(*qApp, QStringLiteral("dark"));
    }

    void standardButtons_data()
    {
        QTest::addColumn<int>("which");
        QTest::addColumn<QString>("text");
        QTest::newRow("close") << int(QDialogButtonBox::Close) << QStringLiteral("关闭");
        QTest::newRow("ok") << int(QDialogButtonBox::Ok) << QStringLiteral("确定");
        QTest::newRow("cancel") << int(QDialogButtonBox::Cancel) << QStringLiteral("取消");
    }

    void standardButtons()
    {
        QFETCH(int, which);
        QFETCH(QString, text);
        QDialogButtonBox box{QDialogButtonBox::StandardButtons(which)};
        // Qt marks the keyboard shortcut with an ampersand in the caption, which is removed before
        // comparing.
        QCOMPARE(box.button(QDialogButtonBox::StandardButton(which))->text().remove(QLatin1Char('&')), text);
    }

    // An input dialog's own buttons; a text the program sets itself stays as set.
    void inputDialog()
    {
        QStringList seen;
        // getText() blocks in its own event loop, so the timer is set first and fires once the
        // dialog is up. It collects the captions and then rejects the dialog, which lets getText()
        // return.
        QTimer::singleShot(0, [&seen] {
            auto* dlg = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
            if (!dlg)
                return;
            for (QPushButton* b : dlg->findChildren<QPushButton*>())
                seen << b->text().remove(QLatin1Char('&'));
            dlg->reject();
        });
        // Starts as true, so that false afterwards must have been written by getText().
        bool ok = true;
        QInputDialog::getText(nullptr, QStringLiteral("备注"), QStringLiteral("备注名"), QLineEdit::Normal,
                              QString(), &ok);
        QVERIFY(!ok);
        // The order of the buttons depends on the platform's style; sorted by code point, 取
        // (U+53D6) comes before 确 (U+786E).
        seen.sort();
        QCOMPARE(seen, (QStringList{QStringLiteral("取消"), QStringLiteral("确定")}));

        QDialogButtonBox box(QDialogButtonBox::Ok);
        box.button(QDialogButtonBox::Ok)->setText(QStringLiteral("好的"));
        QCOMPARE(box.button(QDialogButtonBox::Ok)->text(), QStringLiteral("好的"));
    }
};

QTEST_MAIN(QtChineseTest)
#include "tst_qtchinese.moc"
