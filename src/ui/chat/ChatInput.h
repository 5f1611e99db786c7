#pragma once

#include <QTextEdit>

#include <functional>

// The message editor: Return sends (Shift+Return and the keypad's Enter break the line).
class ChatInput : public QTextEdit
{
public:
    using QTextEdit::QTextEdit;
    std::function<void()> onSubmit;

protected:
    void keyPressEvent(QKeyEvent* event) override;
};
