// The settings dialog as the window runs it: saved preferences go to the engine as read
// back from the file, a changed theme to the application style, and a logout to start-up.

#include "ui/main/MainWindow.h"

#include "app/LocalPrefs.h"
#include "p2p/P2pEngine.h"
#include "ui/dialogs/SettingsDialog.h"
#include "ui/kit/Theme.h"

#include <QApplication>
#include <QPointer>

void MainWindow::openSettings()
{
    SettingsDialog dialog(api, &prefs, this);
    connect(&dialog, &SettingsDialog::prefsChanged, this, [this] {
        prefs = LocalPrefs::load();
        if (engine)
            engine->setLocalPrefs(prefs);
    });
    connect(&dialog, &SettingsDialog::themeChanged, this, [](const QString& themeId) {
        if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance()))
            Theme::apply(*app, themeId);
    });
    // Start-up's handler is direct as well: the whole logout and the next login run inside.
    connect(&dialog, &SettingsDialog::logoutRequested, this, [this] { Q_EMIT logoutRequested(); });
    dialog.exec();
}
