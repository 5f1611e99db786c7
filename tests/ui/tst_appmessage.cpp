/*
 * Each test opens a box through AppMessage, whose calls block in a nested event loop until the box
 * closes, so the open box can only be examined from inside that loop. whenShown is therefore armed
 * first; its timer fires within the loop, copies the box's state into a Seen record and then runs
 * the test's closing action. The assertions read that record after the call has returned. Together
 * the cases cover contents, button order, the result of each way out, width limits, and the
 * lifetimes of box and parent.
 */
#include "support/TestEnv.h"
#include "ui/kit/AppMessage.h"
#include "ui/kit/Theme.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <functional>
#include <memory>

// Drives the modal boxes from a timer that waits for the box to become the active modal
// widget, inspects it, and then ends it the way a user would.
class TestAppMessage : public QObject
{
    Q_OBJECT

    struct Seen
    {
        bool shown = false;
        QString title;
        QString text;
        Qt::TextFormat format = Qt::AutoText;
        QStringList buttons;     // left to right
        QStringList buttonNames; // object names, same order
        QString defaultButton;
        QString focusButton;
        bool iconShown = false;
        QSize iconSize;
        int minWidth = 0;
        int maxWidth = 0;
        int width = 0;
        QWidget* parent = nullptr;
    };

    // Calls act on the box once it is up; gives up (rejecting every dialog) after many polls
    // so a broken box fails the test instead of hanging it.
    static void whenShown(Seen& seen, std::function<void(QDialog*)> act)
    {
        // The timer has no parent and outlives this function; it frees itself through deleteLater
        // on both ways out of the callback.
        auto* timer = new QTimer;
        // The lambda is not mutable and could not increment a captured int, so the count sits
        // behind a shared pointer that lives as long as the connection.
        auto polls = std::make_shared<int>(0);
        // seen is captured by reference, so the record must outlive the box; act is copied because
        // this function has returned long before the first tick.
        QObject::connect(timer, &QTimer::timeout, [timer, polls, &seen, act] {
            auto* dlg = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (!dlg || !dlg->isVisible()) {
                // At 5 ms a tick the 1001st fruitless poll comes after five seconds or more.
                // seen.shown is then still false and the record empty, which is what makes the
                // test fail.
                if (++*polls > 1000) {
                    timer->deleteLater();
                    for (QWidget* w : QApplication::topLevelWidgets())
                        if (auto* d = qobject_cast<QDialog*>(w))
                            d->reject();
                }
                return;
            }
            // deleteLater takes effect only back in an event loop, so without the stop another
            // tick could run act a second time if act itself processes events.
            timer->stop();
            timer->deleteLater();
            seen.shown = true;
            seen.title = dlg->windowTitle();
            seen.parent = dlg->parentWidget();
            seen.minWidth = dlg->minimumWidth();
            seen.maxWidth = dlg->maximumWidth();
            seen.width = dlg->width();
            if (auto* body = dlg->findChild<QLabel*>(QStringLiteral("DialogBody"))) {
                seen.text = body->text();
                seen.format = body->textFormat();
            }
            // The icon has no object name to search for, so it is recognised as the unnamed label
            // that carries a pixmap. Its size is taken in device independent pixels to hold at any
            // screen scale.
            for (QLabel* l : dlg->findChildren<QLabel*>())
                if (l->objectName().isEmpty() && !l->pixmap().isNull()) {
                    seen.iconShown = true;
                    seen.iconSize = l->pixmap().deviceIndependentSize().toSize();
                }
            // findChildren follows the object tree, not the layout, so the buttons are sorted by x
            // to get the order the user sees.
            QList<QPushButton*> buttons = dlg->findChildren<QPushButton*>();
            std::sort(buttons.begin(), buttons.end(),
                      [](QPushButton* a, QPushButton* b) { return a->x() < b->x(); });
            for (QPushButton* b : buttons) {
                seen.buttons << b->text();
                seen.buttonNames << b->objectName();
                if (b->isDefault())
                    seen.defaultButton = b->text();
            }
            // The dialog's own focus widget is asked for, which does not depend on the window
            // system having activated the window.
            if (auto* f = qobject_cast<QPushButton*>(dlg->focusWidget()))
                seen.focusButton = f->text();
            // This comes last because act may close or delete the dialog; nothing may touch dlg
            // after it.
            act(dlg);
        });
        timer->start(5);
    }

    // Compares the whole label and returns the first match, or null when no button carries it.
    static QPushButton* button(QDialog* dlg, const QString& text)
    {
        for (QPushButton* b : dlg->findChildren<QPushButton*>())
            if (b->text() == text)
                return b;
        return nullptr;
    }

private Q_SLOTS:
    void initTestCase()
    {
        TestEnv::setClientIdentity();
        Theme::apply(*qApp, QStringLiteral("dark"));
    }

    void informationAndWarning_data()
    {
        QTest::addColumn<bool>("warning");
        QTest::newRow("information") << false;
        QTest::newRow("warning") << true;
    }
    void informationAndWarning()
    {
        QFETCH(bool, warning);
        Seen seen;
        whenShown(seen, [](QDialog* d) { button(d, QStringLiteral("好的"))->click(); });
        // The markup has to come back unchanged and the label must be in plain text format, so a
        // name or message containing tags is displayed literally.
        const QString text = QStringLiteral("<b>对方</b> 发来 <a href='x'>链接</a>");
        if (warning)
            AppMessage::warning(nullptr, QStringLiteral("提示"), text);
        else
            AppMessage::information(nullptr, QStringLiteral("已退出登录"), text);
        QVERIFY(seen.shown);
        QCOMPARE(seen.title, warning ? QString("提示") : QString("已退出登录"));
        QCOMPARE(seen.text, text);
        QCOMPARE(seen.format, Qt::PlainText);
        QCOMPARE(seen.buttons, QStringList{"好的"});
        QCOMPARE(seen.buttonNames, QStringList{"PrimaryButton"});
        QCOMPARE(seen.defaultButton, QString("好的"));
        QVERIFY(seen.iconShown);
        QCOMPARE(seen.iconSize, QSize(32, 32));
        QCOMPARE(seen.minWidth, 360);
        QCOMPARE(seen.maxWidth, 520);
        QVERIFY(!seen.parent);
        // Nothing survives the call.
        QVERIFY(!QApplication::activeModalWidget());
    }

    void questionButtons()
    {
        Seen seen;
        // Only the layout matters here, so the box is rejected and the result of question is
        // ignored.
        whenShown(seen, [](QDialog* d) { d->reject(); });
        AppMessage::question(nullptr, QStringLiteral("确认"), QStringLiteral("删除好友？"));
        QCOMPARE(seen.buttons, (QStringList{"取消", "确定"}));
        QCOMPARE(seen.buttonNames, (QStringList{"", "PrimaryButton"}));
        QCOMPARE(seen.defaultButton, QString("确定"));
        // The primary button starts with the focus, so Enter means yes.
        QCOMPARE(seen.focusButton, QString("确定"));
    }

    void questionResult_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("result");
        QTest::newRow("确定") << "ok" << true;
        QTest::newRow("取消") << "cancel" << false;
        // The two key rows differ in key and target: this one sends the keypad's Enter to the
        // focused button, the next sends Return to the dialog itself.
        QTest::newRow("Enter on focused button") << "enter" << true;
        QTest::newRow("Return on dialog") << "return" << true;
        QTest::newRow("Escape") << "escape" << false;
        QTest::newRow("window closed") << "close" << false;
    }
    void questionResult()
    {
        QFETCH(QString, how);
        QFETCH(bool, result);
        Seen seen;
        whenShown(seen, [how](QDialog* d) {
            if (how == "ok")
                QTest::mouseClick(button(d, QStringLiteral("确定")), Qt::LeftButton);
            else if (how == "cancel")
                QTest::mouseClick(button(d, QStringLiteral("取消")), Qt::LeftButton);
            else if (how == "enter")
                QTest::keyClick(d->focusWidget() ? d->focusWidget() : d, Qt::Key_Enter);
            else if (how == "return")
                QTest::keyClick(d, Qt::Key_Return);
            else if (how == "escape")
                QTest::keyClick(d, Qt::Key_Escape);
            else
                d->close();
        });
        QCOMPARE(AppMessage::question(nullptr, QStringLiteral("确认"), QStringLiteral("继续吗？")), result);
        QVERIFY(seen.shown);
    }

    void widthLimits_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("one word") << "好";
        // Ten characters times 40 give 400 without a single space, while the Latin row gives 960
        // with spaces, so wrapping is tried both between characters and between words.
        QTest::newRow("long text") << QString("很长的一段说明文字，").repeated(40);
        QTest::newRow("long latin") << QString("a very long explanation ").repeated(40);
    }
    void widthLimits()
    {
        QFETCH(QString, text);
        Seen seen;
        whenShown(seen, [](QDialog* d) { d->accept(); });
        AppMessage::information(nullptr, QStringLiteral("标题"), text);
        QVERIFY2(seen.width >= 360 && seen.width <= 520, qPrintable(QString::number(seen.width)));
    }

    void parentKeptAndBoxGoneAfterwards()
    {
        QWidget parent;
        parent.show();
        Seen seen;
        whenShown(seen, [](QDialog* d) { d->accept(); });
        AppMessage::information(&parent, QStringLiteral("标题"), QStringLiteral("正文"));
        QCOMPARE(seen.parent, &parent);
        // A box merely hidden would still be listed among the parent's children, so this shows it
        // was destroyed.
        QVERIFY(parent.findChildren<QDialog*>().isEmpty());
    }

    // A caller's window may go away while its box is open (a logout, a closed dialog);
    // the box then ends as not accepted instead of being deleted twice.
    void parentDestroyedWhileOpen()
    {
        // QPointer turns null when the widget is deleted, which lets the last check prove that the
        // deletion really happened inside the box's loop.
        QPointer<QWidget> parent = new QWidget;
        parent->show();
        Seen seen;
        // Deleting the parent also deletes the box as its child, while question is still on the
        // call stack.
        whenShown(seen, [parent](QDialog*) { delete parent.data(); });
        QCOMPARE(AppMessage::question(parent, QStringLiteral("确认"), QStringLiteral("继续吗？")), false);
        QVERIFY(seen.shown);
        QVERIFY(!parent);
    }
};

// The test class is declared in a source file, so its generated moc code has to be included after
// it.
QTEST_MAIN(TestAppMessage)
#include "tst_appmessage.moc"
