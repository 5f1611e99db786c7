#include "support/TestEnv.h"
#include "ui/kit/FlowLayout.h"

#include <QPushButton>
#include <QSpacerItem>
#include <QWidget>
#include <QtTest>

// Geometry of the wrapping layout with fixed-size spacer items, so that the numbers depend
// on the layout alone and not on fonts or styles.
class TestFlowLayout : public QObject
{
    Q_OBJECT

    static QSpacerItem* box(int w, int h)
    {
        return new QSpacerItem(w, h, QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    static QList<QRect> geometries(const FlowLayout& l)
    {
        QList<QRect> out;
        for (int i = 0; i < l.count(); ++i)
            out << l.itemAt(i)->geometry();
        return out;
    }

private Q_SLOTS:
    void initTestCase() { TestEnv::setClientIdentity(); }

    void wrapping_data()
    {
        QTest::addColumn<int>("margin");
        QTest::addColumn<QList<int>>("widths");
        QTest::addColumn<QRect>("area");
        QTest::addColumn<QList<QPoint>>("positions");
        QTest::addColumn<int>("height");

        const QList<int> three{100, 100, 100};
        // Gap 14: the third item starts at 228 and covers columns 228..327. An item moves to
        // the next line when its last pixel would fall on the last usable column or beyond
        // (its end, one past that pixel, is held against right(), which is width - 1). At 329
        // the last usable column is 328, so the item stays on the line; at 328 it is 327,
        // exactly where the item would end, so it wraps.
        QTest::newRow("one line at 329")
            << 0 << three << QRect(0, 0, 329, 200) << QList<QPoint>{{0, 0}, {114, 0}, {228, 0}} << 28;
        QTest::newRow("wraps at 328")
            << 0 << three << QRect(0, 0, 328, 200) << QList<QPoint>{{0, 0}, {114, 0}, {0, 40}} << 68;
        QTest::newRow("one per line")
            << 0 << three << QRect(0, 0, 150, 200) << QList<QPoint>{{0, 0}, {0, 40}, {0, 80}} << 108;
        QTest::newRow("item wider than area")
            << 0 << QList<int>{400, 50} << QRect(0, 0, 120, 200) << QList<QPoint>{{0, 0}, {0, 40}} << 68;
        QTest::newRow("wide item after a short one")
            << 0 << QList<int>{50, 400} << QRect(0, 0, 120, 200) << QList<QPoint>{{0, 0}, {0, 40}} << 68;
        QTest::newRow("margins") << 5 << three << QRect(0, 0, 339, 200)
                                 << QList<QPoint>{{5, 5}, {119, 5}, {233, 5}} << 38;
        QTest::newRow("margins wrap")
            << 5 << three << QRect(0, 0, 338, 200) << QList<QPoint>{{5, 5}, {119, 5}, {5, 45}} << 78;
        QTest::newRow("offset rectangle")
            << 0 << three << QRect(10, 20, 329, 200) << QList<QPoint>{{10, 20}, {124, 20}, {238, 20}} << 28;
    }
    void wrapping()
    {
        QFETCH(int, margin);
        QFETCH(QList<int>, widths);
        QFETCH(QRect, area);
        QFETCH(QList<QPoint>, positions);
        QFETCH(int, height);

        FlowLayout l(margin, 14, 12);
        for (int w : widths)
            l.addItem(box(w, 28));
        QCOMPARE(l.heightForWidth(area.width()), height);
        // heightForWidth only measures.
        for (const QRect& g : geometries(l))
            QCOMPARE(g.topLeft(), QPoint(0, 0));

        l.setGeometry(area);
        const QList<QRect> g = geometries(l);
        QCOMPARE(g.size(), positions.size());
        for (int i = 0; i < g.size(); ++i) {
            QCOMPARE(g[i].topLeft(), positions[i]);
            QCOMPARE(g[i].size(), QSize(widths[i], 28));
        }
    }

    void lineHeightIsTallestItem()
    {
        FlowLayout l(0, 10, 6);
        l.addItem(box(50, 20));
        l.addItem(box(50, 40));
        l.addItem(box(50, 30));
        l.setGeometry(QRect(0, 0, 115, 100));
        QCOMPARE(l.itemAt(2)->geometry().topLeft(), QPoint(0, 46));
        QCOMPARE(l.heightForWidth(115), 76);
    }

    void emptyLayout()
    {
        FlowLayout l(3, 14, 12);
        QCOMPARE(l.count(), 0);
        QCOMPARE(l.heightForWidth(200), 6);
        QCOMPARE(l.minimumSize(), QSize(5, 5));
        QCOMPARE(l.sizeHint(), l.minimumSize());
        QVERIFY(l.hasHeightForWidth());
        QCOMPARE(l.expandingDirections(), Qt::Orientations());
    }

    void minimumSizeIsLargestItemPlusMargins()
    {
        FlowLayout l(4, 14, 12);
        l.addItem(box(120, 10));
        l.addItem(box(30, 50));
        QCOMPARE(l.minimumSize(), QSize(128, 58));
        QCOMPARE(l.sizeHint(), QSize(128, 58));
    }

    void indexOutOfRange()
    {
        FlowLayout l(0, 14, 12);
        l.addItem(box(10, 10));
        l.addItem(box(20, 10));
        QVERIFY(!l.itemAt(-1));
        QVERIFY(!l.itemAt(2));
        QVERIFY(!l.takeAt(-1));
        QVERIFY(!l.takeAt(2));
        QCOMPARE(l.count(), 2);

        std::unique_ptr<QLayoutItem> taken(l.takeAt(0));
        QVERIFY(taken);
        QCOMPARE(taken->sizeHint().width(), 10);
        QCOMPARE(l.count(), 1);
        QCOMPARE(l.itemAt(0)->sizeHint().width(), 20);
    }

    void spacingSources()
    {
        FlowLayout parentless;
        QCOMPARE(parentless.horizontalSpacing(), -1);
        QCOMPARE(parentless.verticalSpacing(), -1);

        QWidget host;
        auto* onWidget = new FlowLayout(&host, 0, -1, -1);
        QCOMPARE(onWidget->horizontalSpacing(),
                 host.style()->pixelMetric(QStyle::PM_LayoutHorizontalSpacing));
        QCOMPARE(onWidget->verticalSpacing(), host.style()->pixelMetric(QStyle::PM_LayoutVerticalSpacing));

        QWidget host2;
        auto* outer = new QVBoxLayout(&host2);
        outer->setSpacing(17);
        auto* inner = new FlowLayout(0, -1, 3);
        outer->addLayout(inner);
        QCOMPARE(inner->horizontalSpacing(), 17);
        QCOMPARE(inner->verticalSpacing(), 3);
    }

    // Without any configured spacing each item decides; an item without widget, or one whose
    // style names no control spacing, gets 8 rather than a negative gap.
    void fallbackGapPerItem()
    {
        FlowLayout l(0, -1, -1);
        l.addItem(box(50, 20));
        l.addItem(box(50, 20));
        l.addItem(box(50, 20));
        l.setGeometry(QRect(0, 0, 120, 100));
        QCOMPARE(l.itemAt(1)->geometry().topLeft(), QPoint(58, 0));
        QCOMPARE(l.itemAt(2)->geometry().topLeft(), QPoint(0, 28));

        QWidget owner; // not the layout's parent: the layout stays parentless
        auto* a = new QPushButton(&owner);
        auto* b = new QPushButton(&owner);
        a->setFixedSize(40, 20);
        b->setFixedSize(40, 20);
        FlowLayout w(0, -1, -1);
        w.addWidget(a);
        w.addWidget(b);
        w.setGeometry(QRect(0, 0, 300, 100));
        int gap = a->style()->layoutSpacing(QSizePolicy::PushButton, QSizePolicy::PushButton, Qt::Horizontal);
        if (gap < 0)
            gap = 8;
        QCOMPARE(b->geometry().x(), 40 + gap);
        QVERIFY(b->geometry().x() >= a->geometry().right() + 1);
    }

    void drivesRealWidgets()
    {
        QWidget host;
        auto* l = new FlowLayout(&host, 0, 14, 12);
        QList<QPushButton*> chips;
        for (int i = 0; i < 5; ++i) {
            auto* b = new QPushButton(&host);
            b->setFixedSize(80, 28);
            l->addWidget(b);
            chips << b;
        }
        host.resize(300, l->heightForWidth(300));
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        // 80 + 14 per chip: three on the first line in 300 px, two on the second.
        QCOMPARE(chips[2]->geometry().topLeft(), QPoint(188, 0));
        QCOMPARE(chips[3]->geometry().topLeft(), QPoint(0, 40));
        QCOMPARE(host.height(), 68);
    }
};

QTEST_MAIN(TestFlowLayout)
#include "tst_flowlayout.moc"
