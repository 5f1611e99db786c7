#pragma once

#include <QString>

class QWidget;

// Themed modal message boxes used in place of the platform's. The text is always shown as
// plain text: it often carries what a peer or the server sent. Each call blocks in a nested
// event loop until the box is closed; GUI thread only. The parent may be null.
namespace AppMessage {

enum Kind
{
    Information = 0,
    Warning = 1,
    Question = 2
};

void information(QWidget* parent, const QString& title, const QString& text);
void warning(QWidget* parent, const QString& title, const QString& text);
// True only when "确定" was pressed (or Enter); Escape, "取消" or closing the window give false.
bool question(QWidget* parent, const QString& title, const QString& text);

// Builds, runs and destroys one box; true when it ended accepted. False as well when the
// parent was destroyed while the box was open.
bool execBox(QWidget* parent, Kind kind, const QString& title, const QString& text);

} // namespace AppMessage
