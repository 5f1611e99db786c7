#pragma once

#include "support/TestEnv.h"

#include <QCoreApplication>
#include <QPixmap>
#include <QPushButton>
#include <QTest>
#include <QWidget>

// For tests that look at windows as a user would: both themes at the default and the
// smallest size, the rendering kept as PNG, and no button cut off.
namespace Shots {

// Rows "dark default", "dark smallest", "light default", "light smallest" of the columns
// theme (QString) and smallest (bool).
inline void themeAndSizeRows()
{
    QTest::addColumn<QString>("theme");
    QTest::addColumn<bool>("smallest");
    for (const char* theme : {"dark", "light"}) {
        QTest::addRow("%s default", theme) << QString::fromLatin1(theme) << false;
        QTest::addRow("%s smallest", theme) << QString::fromLatin1(theme) << true;
    }
}

// The widget as drawn now, as `name` in $KESTRUNE_SHOTS (else the scratch folder).
inline void save(QWidget* w, const QString& name)
{
    QCoreApplication::processEvents();
    const QPixmap pm = w->grab();
    QVERIFY(!pm.isNull());
    QVERIFY(pm.save(TestEnv::shotsDir() + QLatin1Char('/') + name));
}

// Every visible push button lies wholly inside top and is as wide as its text needs.
inline void noButtonCut(QWidget* top)
{
    for (QPushButton* b : top->findChildren<QPushButton*>()) {
        if (!b->isVisibleTo(top))
            continue;
        const QRect r(b->mapTo(top, QPoint(0, 0)), b->size());
        QVERIFY2(top->rect().contains(r), qPrintable(b->text()));
        QVERIFY2(b->width() >= b->minimumSizeHint().width(), qPrintable(b->text()));
    }
}

} // namespace Shots
