#pragma once

#include "ui/chat/ChatPanel.h"

#include <QDir>
#include <QSettings>
#include <QStandardPaths>

#include <memory>

// A chat panel of its own per test, over an empty history folder, inbox and key scope.
struct ChatPanelFixture
{
    std::unique_ptr<ChatPanel> panel;

    ChatPanel& fresh(qint64 owner = 1)
    {
        panel = std::make_unique<ChatPanel>(nullptr);
        panel->setOwnerUserId(owner);
        panel->resize(560, 600);
        return *panel;
    }

    static void clearChatState()
    {
        QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).removeRecursively();
        QSettings().clear();
        QSettings(QStringLiteral("Velotrop"), QStringLiteral("Desktop")).clear();
    }
};
