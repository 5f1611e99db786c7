#include <QApplication>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("VelotropDesktop"));
    QApplication::setOrganizationName(QStringLiteral("Velotrop"));
    QApplication::setApplicationVersion(QStringLiteral("1.0.3"));
    return 0;
}
