/*
 * Each theme is applied first; a window of sample widgets is then built and shown, and it and a
 * modal question box are grabbed as images. The two grabs are joined on one sheet and saved before
 * any colour is compared, so the picture is there to look at when a comparison fails. Sample
 * carries widget pointers from the builder to the pixel checks, which turn live widget geometry
 * into image positions, so the window must outlive them. A second test follows one badge through a
 * change of its dynamic property and reads its palette instead of pixels.
 */
#include "support/TestEnv.h"
#include "ui/UiKitTestUtil.h"
#include "ui/kit/AppMessage.h"
#include "ui/kit/FlowLayout.h"
#include "ui/kit/Theme.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QtTest>

using UiKitTestUtil::colorNear;

// Renders a sample of the styled widgets in both themes to PNG files (to $KESTRUNE_SHOTS when
// set, else the scratch folder) and checks a few rendered colours against the theme's.
class TestUiKitShots : public QObject
{
    Q_OBJECT

    struct Sample
    {
        // Owns the whole widget tree. The raw pointers below point into that tree and are valid
        // only while this window lives.
        std::unique_ptr<QMainWindow> window;
        QFrame* card = nullptr;
        QPushButton* primary = nullptr;
        QPushButton* primaryDisabled = nullptr;
        QPushButton* plainDisabled = nullptr;
        QLineEdit* input = nullptr;
        QListWidget* list = nullptr;
        QLabel* badgeOn = nullptr;
    };

    // A null name leaves the object name empty, which is how the plain buttons here are made.
    static QPushButton* button(const QString& text, const char* name, QWidget* parent)
    {
        auto* b = new QPushButton(text, parent);
        if (name)
            b->setObjectName(QString::fromLatin1(name));
        return b;
    }
    static QLabel* label(const QString& text, const char* name, QWidget* parent)
    {
        auto* l = new QLabel(text, parent);
        l->setObjectName(QString::fromLatin1(name));
        return l;
    }

    // Widgets made without a parent get one when they join a layout or tab, and the central widget
    // passes to the window at the end. Nothing is shown here; render() does that.
    static Sample buildSample()
    {
        Sample s;
        s.window = std::make_unique<QMainWindow>();
        s.window->setWindowTitle(QStringLiteral("Kestrune"));
        auto* central = new QWidget;
        auto* root = new QVBoxLayout(central);
        root->setContentsMargins(16, 8, 16, 16);
        root->setSpacing(10);

        auto* nav = new QWidget;
        nav->setObjectName(QStringLiteral("TopNav"));
        auto* navRow = new QHBoxLayout(nav);
        navRow->setContentsMargins(0, 0, 0, 0);
        navRow->addWidget(label(QStringLiteral("Kestrune"), "BrandMark", nav));
        navRow->addStretch(1);
        // The state picks the text: "on" and "relay" have their own, and anything else, here
        // "idle", falls through to the last one. The property is set before the window is shown,
        // so the first polish already sees it and no re-polish is needed.
        for (const char* state : {"idle", "on", "relay"}) {
            const QString text = QString::fromLatin1(state) == QLatin1String("on") ? QStringLiteral("已直连")
                                 : QString::fromLatin1(state) == QLatin1String("relay")
                                     ? QStringLiteral("中继")
                                     : QStringLiteral("未连接");
            QLabel* b = label(text, "StatusBadge", nav);
            b->setProperty("state", QString::fromLatin1(state));
            if (QLatin1String(state) == QLatin1String("on"))
                s.badgeOn = b;
            navRow->addWidget(b);
        }
        root->addWidget(nav);

        auto* tabs = new QTabWidget;
        tabs->setObjectName(QStringLiteral("MainTabs"));
        auto* page = new QWidget;
        tabs->addTab(page, QStringLiteral("我的设备"));
        tabs->addTab(new QWidget, QStringLiteral("好友"));
        root->addWidget(tabs, 1);

        auto* pageLayout = new QVBoxLayout(page);
        pageLayout->setContentsMargins(0, 12, 0, 0);
        pageLayout->addWidget(label(QStringLiteral("我的设备"), "SectionTitle", page));
        pageLayout->addWidget(label(QStringLiteral("共 3 台终端，2 台在线"), "MutedLabel", page));
        pageLayout->addWidget(label(QStringLiteral("当前通过服务器中继传输"), "RelayNote", page));

        s.card = new QFrame(page);
        s.card->setObjectName(QStringLiteral("Card"));
        auto* cardLayout = new QVBoxLayout(s.card);
        cardLayout->setContentsMargins(16, 16, 16, 16);
        s.list = new QListWidget(s.card);
        s.list->addItems({QStringLiteral("书房台式机  ·  可打洞"), QStringLiteral("笔记本  ·  未探测"),
                          QStringLiteral("手机  ·  不可打洞")});
        // Gives render() a selected row to sample.
        s.list->setCurrentRow(0);
        s.list->setFixedHeight(130);
        cardLayout->addWidget(s.list);
        s.input = new QLineEdit(s.card);
        s.input->setPlaceholderText(QStringLiteral("搜索文件名…"));
        cardLayout->addWidget(s.input);
        auto* filled = new QLineEdit(QStringLiteral("下载目录：~/下载"), s.card);
        cardLayout->addWidget(filled);

        auto* buttons = new QHBoxLayout;
        s.primary = button(QStringLiteral("连接"), "PrimaryButton", s.card);
        buttons->addWidget(s.primary);
        buttons->addWidget(button(QStringLiteral("刷新列表"), "TertiaryButton", s.card));
        buttons->addWidget(button(QStringLiteral("断开"), "DangerButton", s.card));
        buttons->addWidget(button(QStringLiteral("取消"), nullptr, s.card));
        s.primaryDisabled = button(QStringLiteral("下载"), "PrimaryButton", s.card);
        s.primaryDisabled->setEnabled(false);
        buttons->addWidget(s.primaryDisabled);
        s.plainDisabled = button(QStringLiteral("暂停"), nullptr, s.card);
        s.plainDisabled->setEnabled(false);
        buttons->addWidget(s.plainDisabled);
        // Takes the spare width, so the buttons stay together at the left.
        buttons->addStretch(1);
        cardLayout->addLayout(buttons);

        auto* progress = new QProgressBar(s.card);
        progress->setValue(42);
        cardLayout->addWidget(progress);
        pageLayout->addWidget(s.card);

        auto* chips = new QWidget(page);
        auto* flow = new FlowLayout(chips, 0, 14, 12);
        for (const QString& t : {QStringLiteral("家人"), QStringLiteral("同事"), QStringLiteral("同学"),
                                 QStringLiteral("球友"), QStringLiteral("其他")}) {
            QPushButton* chip = button(t, "TagChip", chips);
            chip->setCheckable(true);
            // Checks exactly one chip, so both looks appear in the picture.
            chip->setChecked(t == QStringLiteral("同事"));
            flow->addWidget(chip);
        }
        pageLayout->addWidget(chips);

        auto* chat = new QWidget(page);
        chat->setObjectName(QStringLiteral("ChatPanel"));
        // Asks for the panel's background to be drawn through the style.
        chat->setAttribute(Qt::WA_StyledBackground, true);
        auto* chatLayout = new QVBoxLayout(chat);
        // The stretch decides the side: placed before the bubble it pushes it right for self,
        // placed after it keeps it left for the peer.
        auto addBubble = [chat, chatLayout](bool self, const QString& text) {
            auto* bubble = new QFrame(chat);
            bubble->setObjectName(self ? QStringLiteral("ChatBubbleSelf") : QStringLiteral("ChatBubblePeer"));
            auto* bl = new QVBoxLayout(bubble);
            bl->addWidget(label(text, self ? "ChatBubbleTextSelf" : "ChatBubbleTextPeer", bubble));
            auto* row = new QHBoxLayout;
            if (self)
                row->addStretch(1);
            row->addWidget(bubble);
            if (!self)
                row->addStretch(1);
            chatLayout->addLayout(row);
        };
        addBubble(false, QStringLiteral("照片收到了吗？"));
        addBubble(true, QStringLiteral("收到了，谢谢！晚上再聊。"));
        chatLayout->addWidget(label(QStringLiteral("12:30 · 已送达"), "ChatMeta", chat));
        pageLayout->addWidget(chat);
        // Takes any spare height, so the sections above are not spread apart.
        pageLayout->addStretch(1);

        s.window->setCentralWidget(central);
        s.window->resize(720, 900);
        return s;
    }

    // Opens a question box, grabs it once it is up and closes it.
    static QImage grabMessageBox()
    {
        // question() blocks until its box closes, so the grab has to come from a timer started
        // beforehand. The lambda may use these locals by reference because they outlive that call.
        // If no visible dialog is ever caught, the image stays null and render() fails on it.
        QImage shot;
        QTimer timer;
        QObject::connect(&timer, &QTimer::timeout, [&] {
            auto* dlg = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            // The first ticks can come before the box is up; the repeating timer simply tries
            // again 5 ms later.
            if (!dlg || !dlg->isVisible())
                return;
            // Stopped first so the box is handled once. The grab must precede reject(), which
            // closes the box and lets question() return.
            timer.stop();
            shot = dlg->grab().toImage();
            dlg->reject();
        });
        timer.start(5);
        AppMessage::question(nullptr, QStringLiteral("删除好友"),
                             QStringLiteral("确定要删除好友“小明”吗？删除后对方将无法再访问你的共享。"));
        return shot;
    }

    // Reads the pixel at p, given in w's own coordinates. With w at (40, 300) in the window, p =
    // (4, 20) reads pixel (44, 320). The window must be an ancestor of w, and the image must have
    // one pixel per logical unit.
    static QColor at(const QImage& img, QWidget* window, QWidget* w, QPoint p)
    {
        const QPoint g = w->mapTo(window, p);
        return QColor(img.pixel(g));
    }

private Q_SLOTS:
    void initTestCase() { TestEnv::setClientIdentity(); }

    // render() runs once per row. The id selects the theme, the expected colours and the file
    // name, such as uikit-dark.png.
    void render_data()
    {
        QTest::addColumn<QString>("themeId");
        QTest::newRow("dark") << "dark";
        QTest::newRow("light") << "light";
    }
    void render()
    {
        QFETCH(QString, themeId);
        Theme::apply(*qApp, themeId);
        const Theme::Colors c = Theme::colors(Theme::kindFromId(themeId));

        Sample s = buildSample();
        s.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(s.window.get()));
        const QImage main = s.window->grab().toImage();
        const QImage box = grabMessageBox();
        QVERIFY(!main.isNull());
        QVERIFY(!box.isNull());

        // Leaves 24 pixels around the box. With a 720x900 window and a 400x180 box the sheet is
        // 1168x900, and the box spans x from 744 to 1144.
        QImage sheet(main.width() + box.width() + 48, std::max(main.height(), box.height() + 48),
                     QImage::Format_RGB32);
        // A new QImage holds undefined pixels, so the gaps need filling.
        sheet.fill(QColor(0x80, 0x80, 0x80));
        QPainter p(&sheet);
        p.drawImage(0, 0, main);
        p.drawImage(main.width() + 24, 24, box);
        // Painting must finish before the image is saved.
        p.end();
        const QString file = QDir(TestEnv::shotsDir()).filePath(QStringLiteral("uikit-%1.png").arg(themeId));
        QVERIFY2(sheet.save(file), qPrintable(file));
        qInfo("wrote %s", qPrintable(file));

        QMainWindow* w = s.window.get();
        // A failed QVERIFY2 returns from this lambda only, so the later checks still run and one
        // run can report several wrong colours.
        const auto check = [](const QColor& got, const QString& want, int tol, const char* what) {
            QVERIFY2(colorNear(got, QColor(want), tol),
                     qPrintable(QStringLiteral("%1: got %2, want %3").arg(what, got.name(), want)));
        };
        // Point (2, 2) lies inside the root layout's margins of 16 left and 8 top, where no child
        // widget covers the background.
        check(QColor(main.pixel(2, 2)), c.windowBg, 2, "window background");
        // Five pixels in is still within the card's 16 pixel margin, clear of its contents.
        check(at(main, w, s.card, QPoint(5, s.card->height() / 2)), c.surface, 2, "card");
        check(at(main, w, s.input, QPoint(4, s.input->height() - 4)), c.surface, 2, "line edit");
        // The tolerance is 24 rather than 2 because the colour has already moved along the
        // gradient three pixels in. The expected value is the same for both themes.
        check(at(main, w, s.primary, QPoint(3, s.primary->height() / 2)), QStringLiteral("#3ad4ff"), 24,
              "primary button, left end of its gradient");
        check(at(main, w, s.primaryDisabled, QPoint(3, s.primaryDisabled->height() / 2)), c.disabledBg, 2,
              "disabled primary button");
        check(at(main, w, s.plainDisabled, QPoint(3, s.plainDisabled->height() / 2)), c.disabledBg, 2,
              "disabled button");
        // visualItemRect() answers in viewport coordinates, so the mapping starts from the
        // viewport, not the list. Sampling near the right end avoids the row's text: a right edge
        // of 599 gives x = 596.
        const QRect sel = s.list->visualItemRect(s.list->item(0));
        check(at(main, w, s.list->viewport(), QPoint(sel.right() - 3, sel.center().y())), c.selection, 2,
              "selected list row");
        check(QColor(box.pixel(2, 2)), c.windowBg, 2, "message box background");
    }

    // The badge's look follows its "state" only after its owner re-polishes it.
    void statusBadgeNeedsRepolish()
    {
        Theme::apply(*qApp, QStringLiteral("dark"));
        const Theme::Colors c = Theme::colors(Theme::Dark);
        QWidget host;
        auto* badge = label(QStringLiteral("已直连"), "StatusBadge", &host);
        badge->setProperty("state", QStringLiteral("idle"));
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        // Polishing puts the styled text colour into the palette. name() yields lowercase
        // "#rrggbb", so the theme's strings must have that form to match.
        QCOMPARE(badge->palette().color(QPalette::WindowText).name(), c.textMuted);
        badge->setProperty("state", QStringLiteral("on"));
        // Unpolishing drops what the earlier polish set; polishing then matches the style rules
        // against the new state.
        badge->style()->unpolish(badge);
        badge->style()->polish(badge);
        QCOMPARE(badge->palette().color(QPalette::WindowText).name(), c.success);
    }
};

// Creates the QApplication that qApp refers to. The moc include after it is needed because the
// Q_OBJECT class is defined in a source file.
QTEST_MAIN(TestUiKitShots)
#include "tst_uikit_shots.moc"
