#pragma once

// Driving the settings dialog's modal steps from tests: the path and choice pickers answer
// from queues, and a script handles each modal dialog that opens, in order. Header-only.

#include "StartupUiDriver.h"

#include "ui/dialogs/SettingsDialog.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QStringList>
#include <QTimer>

#include <functional>

namespace SettingsDriver {

// Answers the dialog's path and choice questions from queues (an empty queue answers as a
// cancel) and records what was asked ("title" per question).
class Pickers
{
public:
    QStringList files;
    QStringList folders;
    QStringList items;
    QStringList asked;
    QString lastFolderStart;
    int lastItemCurrent = -1;

    Pickers()
    {
        SettingsDialog::Pickers p;
        p.openFile = [this](QWidget*, const QString& title, const QString&) {
            asked.append(title);
            return files.isEmpty() ? QString() : files.takeFirst();
        };
        p.folder = [this](QWidget*, const QString& title, const QString& start) {
            asked.append(title);
            lastFolderStart = start;
            return folders.isEmpty() ? QString() : folders.takeFirst();
        };
        p.item = [this](QWidget*, const QString& title, const QString&, const QStringList&, int current) {
            asked.append(title);
            lastItemCurrent = current;
            return items.isEmpty() ? QString() : items.takeFirst();
        };
        SettingsDialog::setPickers(p);
    }
    ~Pickers() { SettingsDialog::setPickers({}); }
};

inline QString bodyOf(QDialog* d)
{
    QLabel* body = d ? d->findChild<QLabel*>(QStringLiteral("DialogBody")) : nullptr;
    return body ? body->text() : QString();
}

// Handles each modal dialog that comes to the top: the next step when its title matches,
// else a message box is recorded ("title|text") and answered "确定" or "好的". Steps may
// open further modal dialogs themselves (clicking a button that asks something): those are
// handled from inside the step, so a step may also wait for them.
class ModalScript
{
public:
    struct Step
    {
        QString title;
        std::function<void(QDialog*)> act;
    };
    QList<Step> steps;
    QStringList boxes;

    ModalScript() { schedule(); }
    bool done() const { return steps.isEmpty(); }

private:
    // A timer is not delivered again while its handler runs, and a step's handler may wait
    // inside a nested dialog: each tick is a single shot of its own, set before acting.
    void schedule()
    {
        QTimer::singleShot(10, &context, [this] { tick(); });
    }

    void tick()
    {
        schedule();
        QDialog* d = StartupUi::modalDialog();
        if (!d || d->property("scriptSeen").toBool())
            return;
        if (!steps.isEmpty() && steps.first().title == d->windowTitle()) {
            d->setProperty("scriptSeen", true);
            const Step step = steps.takeFirst();
            step.act(d);
            return;
        }
        if (!d->findChild<QLabel*>(QStringLiteral("DialogBody")) ||
            d->windowTitle() == QStringLiteral("添加共享"))
            return;
        d->setProperty("scriptSeen", true);
        boxes.append(d->windowTitle() + QLatin1Char('|') + bodyOf(d));
        if (QAbstractButton* b = StartupUi::button(d, QStringLiteral("确定")))
            b->click();
        else if (QAbstractButton* o = StartupUi::button(d, QStringLiteral("好的")))
            o->click();
    }

    QObject context;
};

inline ModalScript::Step onDialog(const QString& title, std::function<void(QDialog*)> act)
{
    return ModalScript::Step{title, std::move(act)};
}

// The filter editor's group with this title.
inline QGroupBox* group(QDialog* editor, const QString& title)
{
    for (QGroupBox* g : editor->findChildren<QGroupBox*>()) {
        if (g->title() == title)
            return g;
    }
    return nullptr;
}

// The texts of a group's check boxes, "*" before the ticked ones.
inline QStringList groupEntries(QDialog* editor, const QString& title)
{
    QStringList out;
    if (QGroupBox* g = group(editor, title)) {
        for (QCheckBox* c : g->findChildren<QCheckBox*>())
            out.append((c->isChecked() ? QStringLiteral("*") : QString()) + c->text());
    }
    return out;
}

inline void setTicked(QDialog* editor, const QString& groupTitle, const QString& text, bool on)
{
    if (QGroupBox* g = group(editor, groupTitle)) {
        for (QCheckBox* c : g->findChildren<QCheckBox*>()) {
            if (c->text() == text)
                c->setChecked(on);
        }
    }
}

} // namespace SettingsDriver
