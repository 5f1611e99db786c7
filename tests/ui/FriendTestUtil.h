#pragma once

// Driving the friends page and its dialogs the way a user does: answering text input
// boxes, finding the friend tree's rows, the friends manager and the tag dialogs.
// Header-only.

#include "StartupUiDriver.h"

#include "ui/main/MainWindowRoles.h"

#include <QApplication>
#include <QDialog>
#include <QInputDialog>
#include <QPointer>
#include <QStringList>
#include <QTest>
#include <QTreeWidget>

#include <functional>
#include <optional>

namespace FriendTest {

// Answers the text input boxes that open while it lives, in order: a text is typed and
// confirmed; an empty optional cancels. Records each box as "title|label|initial text".
class InputAnswerer
{
public:
    QList<std::optional<QString>> answers;
    QStringList seen;

    InputAnswerer()
        : watcher([this] {
              auto* d = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
              if (!d || d->property("answered").toBool() || answers.isEmpty())
                  return false;
              d->setProperty("answered", true);
              seen.append(d->windowTitle() + QLatin1Char('|') + d->labelText() + QLatin1Char('|') +
                          d->textValue());
              const std::optional<QString> a = answers.takeFirst();
              if (a) {
                  d->setTextValue(*a);
                  d->accept();
              } else {
                  d->reject();
              }
              return false;
          })
    {
    }

private:
    StartupUi::Watcher watcher;
};

// Runs `step` once on the top modal dialog of the given class when it shows, then stops.
// The step must close the dialog. One that fails returns early and leaves it open, and
// the code that opened it would wait in its loop until ctest kills the test: the dialog is
// closed here then, so the test fails within seconds instead.
template <typename T> class OnDialog
{
public:
    explicit OnDialog(std::function<void(T*)> step)
        : watcher([step] {
              auto* d = qobject_cast<T*>(QApplication::activeModalWidget());
              if (!d || !d->isVisible())
                  return false;
              QPointer<T> guard(d);
              step(d);
              if (guard && guard->isVisible()) {
                  if (!QTest::currentTestFailed())
                      QTest::qFail("the step left its dialog open", __FILE__, __LINE__);
                  guard->reject();
              }
              return true;
          })
    {
    }

private:
    StartupUi::Watcher watcher;
};

inline QTreeWidget* friendTree(QWidget* window)
{
    for (QTreeWidget* t : window->findChildren<QTreeWidget*>()) {
        if (t->isHeaderHidden())
            return t;
    }
    return nullptr;
}

inline QTreeWidgetItem* friendRow(QTreeWidget* tree, qint64 userId)
{
    for (int i = 0; tree && i < tree->topLevelItemCount(); ++i) {
        QTreeWidgetItem* r = tree->topLevelItem(i);
        if (r->data(0, FriendRole::UserId).toLongLong() == userId)
            return r;
    }
    return nullptr;
}

inline QTreeWidgetItem* deviceRow(QTreeWidget* tree, const QString& deviceId)
{
    for (int i = 0; tree && i < tree->topLevelItemCount(); ++i) {
        QTreeWidgetItem* r = tree->topLevelItem(i);
        for (int c = 0; c < r->childCount(); ++c) {
            QTreeWidgetItem* d = r->child(c);
            if (d->data(0, FriendRole::Kind).toString() == QLatin1String(FriendRole::kDevice) &&
                d->data(0, FriendRole::DeviceId).toString() == deviceId)
                return d;
        }
    }
    return nullptr;
}

inline QStringList childTexts(QTreeWidgetItem* row)
{
    QStringList out;
    for (int c = 0; row && c < row->childCount(); ++c)
        out.append(row->child(c)->text(0));
    return out;
}

// Whether the row's devices are in (no placeholder and no request outstanding).
inline bool devicesLoaded(QTreeWidgetItem* row)
{
    return row && row->childCount() > 0 &&
           row->child(0)->data(0, FriendRole::Kind).toString() != QLatin1String(FriendRole::kPlaceholder);
}

} // namespace FriendTest
