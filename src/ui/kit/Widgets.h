#pragma once

#include <QString>

#include <initializer_list>

class QHBoxLayout;
class QLabel;
class QListWidget;
class QPushButton;
class QWidget;

// Small constructors the windows share. Styling stays with the application style sheet,
// reached through the object name.
namespace UiKit {

QPushButton* button(const QString& text, QWidget* parent, const char* objectName = nullptr);

// A label that shows its text literally: what windows show often carries names, numbers
// and messages chosen by other users or the server, never markup.
QLabel* label(const QString& text, QWidget* parent, const char* objectName = nullptr);

// Buttons side by side at the windows' spacing, held to the left: a wider window widens
// the gap after them, not the buttons.
QHBoxLayout* buttonRow(std::initializer_list<QPushButton*> buttons);

// Makes the list wrap long item texts onto more lines. The style sheet pads every item,
// but Qt sizes a padded item by wrapping its text at the whole row width and adding the
// padding afterwards: a text that only fits without the padding gets one line and is then
// cut where it is painted. The list's items are sized at the width they are painted at.
void wrapItems(QListWidget* list);

// For a dialog whose fields each have their own Return action, or none: a push button in a
// dialog is auto-default, and the dialog makes the first of them its default button, which
// Return in any field then clicks as well. Takes that role from every push button the dialog
// holds now (Space still presses a focused one); buttons added later need the same.
void noDefaultButton(QWidget* dialog);

} // namespace UiKit
