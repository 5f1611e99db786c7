/*
 * Creates the Qt application, applies identity and translations, then returns startup's result.
 */
#include "app/StartupGui.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    Startup::applyIdentity(app);
    Startup::loadQtTranslations(app);
    Startup startup(app);
    return startup.run();
}
