#pragma once

#include <QString>

#include <initializer_list>

class QHBoxLayout;
class QLabel;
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

} // namespace UiKit
