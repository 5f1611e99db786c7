#pragma once

// Finding and driving widgets of the start-up windows the way a user sees them: by their
// texts, placeholders and object names. Header-only, for the tests in tests/ui/ and
// tests/app/.

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <functional>

namespace StartupUi {

inline QLineEdit* edit(QWidget* root, const QString& placeholder)
{
    if (!root)
        return nullptr;
    for (QLineEdit* e : root->findChildren<QLineEdit*>()) {
        if (e->placeholderText() == placeholder)
            return e;
    }
    return nullptr;
}

inline QAbstractButton* button(QWidget* root, const QString& text)
{
    if (!root)
        return nullptr;
    for (QAbstractButton* b : root->findChildren<QAbstractButton*>()) {
        if (b->text() == text)
            return b;
    }
    return nullptr;
}

// The first label showing exactly this text (visible or not), else null.
inline QLabel* label(QWidget* root, const QString& text)
{
    if (!root)
        return nullptr;
    for (QLabel* l : root->findChildren<QLabel*>()) {
        if (l->text() == text)
            return l;
    }
    return nullptr;
}

inline bool hasLabel(QWidget* root, const QString& text)
{
    return label(root, text) != nullptr;
}

inline void setText(QWidget* root, const QString& placeholder, const QString& text)
{
    if (QLineEdit* e = edit(root, placeholder))
        e->setText(text);
}

inline void click(QWidget* root, const QString& text)
{
    if (QAbstractButton* b = button(root, text))
        b->click();
}

// Fills the login page and presses "登录".
inline void login(QWidget* dialog, const QString& user, const QString& password,
                  const QString& deviceName = QStringLiteral("test-pc"))
{
    setText(dialog, QStringLiteral("用户名"), user);
    setText(dialog, QStringLiteral("密码"), password);
    setText(dialog, QStringLiteral("本机终端名"), deviceName);
    if (auto* agree = qobject_cast<QCheckBox*>(button(dialog, QStringLiteral("我已阅读并同意"))))
        agree->setChecked(true);
    click(dialog, QStringLiteral("登录"));
}

// Runs `step` every few milliseconds on the GUI thread, also inside nested event loops
// (modal dialogs, message boxes), until it returns true or the watcher is destroyed.
class Watcher
{
public:
    explicit Watcher(std::function<bool()> step, int intervalMs = 10)
    {
        timer.setInterval(intervalMs);
        QObject::connect(&timer, &QTimer::timeout, [this, step] {
            if (busy)
                return;
            busy = true;
            const bool done = step();
            busy = false;
            if (done)
                timer.stop();
        });
        timer.start();
    }

private:
    QTimer timer;
    bool busy = false;
};

// The modal widget on top now, as a dialog.
inline QDialog* modalDialog()
{
    return qobject_cast<QDialog*>(QApplication::activeModalWidget());
}

} // namespace StartupUi
