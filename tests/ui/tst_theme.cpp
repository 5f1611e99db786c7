/*
 * Pins the look of both themes at three levels: ID and font choices as plain values, palette and
 * style sheet against fixed colours, and real widgets grabbed as images and read pixel by pixel.
 * Theme::apply changes the one QApplication that the slots share, so a slot that depends on a
 * theme applies it itself instead of relying on its predecessor. Sheets are read through
 * parseRules, which yields the rules in order with their selector text and properties. A slot
 * ending in _data fills a table, and the slot with the bare name then runs once per row.
 */
#include "support/TestEnv.h"
#include "ui/UiKitTestUtil.h"
#include "ui/kit/Theme.h"
#include "ui/kit/Widgets.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QFontDatabase>
#include <QGlyphRun>
#include <QListWidget>
#include <QPushButton>
#include <QRawFont>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTextLayout>
#include <QtTest>

using UiKitTestUtil::parseRules;
using UiKitTestUtil::QssRule;

// Lets the test tables carry these enum types: addColumn and QFETCH identify a column's type by
// its metatype.
Q_DECLARE_METATYPE(Theme::Kind)
Q_DECLARE_METATYPE(QPalette::ColorGroup)
Q_DECLARE_METATYPE(QPalette::ColorRole)

class TestTheme : public QObject
{
    Q_OBJECT

    static QApplication& app() { return *static_cast<QApplication*>(QCoreApplication::instance()); }

    // The selector text has to match a rule exactly, groups included: "QFrame#Card" alone does not
    // find "QFrame#Card, QWidget#Card". The first matching rule wins. A rule without the property
    // gives an empty string, while "<no rule>" shows in the failure message that the selector
    // itself is missing.
    static QString propOf(const QString& sheet, const QString& selectors, const QString& prop)
    {
        for (const QssRule& r : parseRules(sheet))
            if (r.selectors == selectors)
                return r.props.value(prop);
        return QStringLiteral("<no rule>");
    }

private Q_SLOTS:
    void initTestCase() { TestEnv::setClientIdentity(); }

    // Only the whole word "light", in any letter case, selects the light theme. Blanks are not
    // trimmed and everything else, the empty ID included, falls back to dark.
    void kindFromId_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<Theme::Kind>("kind");
        QTest::newRow("light") << "light" << Theme::Light;
        QTest::newRow("LIGHT") << "LIGHT" << Theme::Light;
        QTest::newRow("Light") << "Light" << Theme::Light;
        QTest::newRow("dark") << "dark" << Theme::Dark;
        QTest::newRow("empty") << "" << Theme::Dark;
        QTest::newRow("trailing blank") << "light " << Theme::Dark;
        QTest::newRow("leading blank") << " light" << Theme::Dark;
        QTest::newRow("longer word") << "lighter" << Theme::Dark;
        QTest::newRow("other") << "blue" << Theme::Dark;
    }
    void kindFromId()
    {
        QFETCH(QString, id);
        QFETCH(Theme::Kind, kind);
        QCOMPARE(Theme::kindFromId(id), kind);
    }

    void idFromKind()
    {
        QCOMPARE(Theme::idFromKind(Theme::Light), QString("light"));
        QCOMPARE(Theme::idFromKind(Theme::Dark), QString("dark"));
        // A value outside the enum must still give a usable ID, and it is the same fallback as for
        // unknown IDs.
        QCOMPARE(Theme::idFromKind(static_cast<Theme::Kind>(7)), QString("dark"));
        QCOMPARE(Theme::kindFromId(Theme::idFromKind(Theme::Light)), Theme::Light);
    }

    // The preference runs Inter, SF Pro Display, Segoe UI, Microsoft YaHei UI, whatever the order
    // of the installed list. Names are compared with case, so "inter" does not count. Without a
    // match the answer is "Segoe UI" even though it is not installed, which leaves the real choice
    // to Qt's font substitution.
    void sansFamilyChoice_data()
    {
        QTest::addColumn<QStringList>("installed");
        QTest::addColumn<QString>("family");
        QTest::newRow("none installed") << QStringList{} << "Segoe UI";
        QTest::newRow("only Linux fonts") << QStringList{"DejaVu Sans", "WenQuanYi Micro Hei"} << "Segoe UI";
        QTest::newRow("Inter first") << QStringList{"Segoe UI", "Microsoft YaHei UI", "Inter"} << "Inter";
        QTest::newRow("SF Pro over Segoe") << QStringList{"Segoe UI", "SF Pro Display"} << "SF Pro Display";
        QTest::newRow("Segoe over YaHei") << QStringList{"Microsoft YaHei UI", "Segoe UI"} << "Segoe UI";
        QTest::newRow("YaHei alone") << QStringList{"Microsoft YaHei UI"} << "Microsoft YaHei UI";
        QTest::newRow("case matters") << QStringList{"inter", "MICROSOFT YAHEI UI"} << "Segoe UI";
    }
    void sansFamilyChoice()
    {
        QFETCH(QStringList, installed);
        QFETCH(QString, family);
        QCOMPARE(Theme::sansFamilyFrom(installed), family);
    }

    // Without a CJK face every Chinese text renders as boxes while text comparisons still
    // pass; this is the one check that notices.
    void chineseFontInstalled()
    {
        const QStringList cjk = QFontDatabase::families(QFontDatabase::SimplifiedChinese);
        QVERIFY2(!cjk.isEmpty(), "no Simplified Chinese font installed (fonts-wqy-microhei); "
                                 "every UI text would render as boxes");
    }

    // The chosen family need not exist on this machine ("Segoe UI" on Linux); what matters is
    // that the application font still finds real glyphs for Chinese text.
    void chineseTextGetsGlyphs()
    {
        Theme::apply(app(), QStringLiteral("dark"));
        // The text is purely Chinese, so every glyph run has to come from a font that covers
        // Chinese; a Latin letter here could bring in a run from another family.
        QTextLayout layout(QStringLiteral("我的设备已退出登录"), QApplication::font());
        layout.beginLayout();
        // A QTextLayout has no glyph runs until a line has been created between beginLayout and
        // endLayout.
        layout.createLine();
        layout.endLayout();
        const QList<QGlyphRun> runs = layout.glyphRuns();
        QVERIFY(!runs.isEmpty());
        const QStringList cjk = QFontDatabase::families(QFontDatabase::SimplifiedChinese);
        for (const QGlyphRun& run : runs) {
            QVERIFY2(cjk.contains(run.rawFont().familyName()), qPrintable(run.rawFont().familyName()));
            // Glyph index 0 is the font's "missing glyph" box.
            for (quint32 g : run.glyphIndexes())
                QVERIFY2(g != 0, "missing glyph");
        }
    }

    void applyInstallsStyleFontAndSheet()
    {
        app().setStyleSheet(QString());
        // Starts from a different style without a sheet, so that the "fusion" found at the end can
        // only come from apply. The check on the next line makes sure the switch really took
        // place.
        QApplication::setStyle(QStringLiteral("Windows"));
        QCOMPARE(QApplication::style()->name().toLower(), QString("windows"));
        Theme::apply(app(), QStringLiteral("dark"));
        const QFont f = QApplication::font();
        QCOMPARE(f.family(), Theme::sansFamily());
        QCOMPARE(f.pointSize(), 13);
        QCOMPARE(f.weight(), QFont::Normal);
        QCOMPARE(f.italic(), false);
        QCOMPARE(app().styleSheet(), Theme::styleSheet(Theme::Dark, Theme::sansFamily()));
        // With a sheet installed the application style is the sheet's wrapper; without it,
        // the style underneath shows.
        app().setStyleSheet(QString());
        QCOMPARE(QApplication::style()->name().toLower(), QString("fusion"));
    }

    // Builds 84 rows: 2 themes, 3 colour groups and 14 roles. The tables list a role's dark and
    // light colour side by side, so a colour changed in the theme has to be changed here in the
    // matching column.
    void palette_data()
    {
        QTest::addColumn<Theme::Kind>("kind");
        QTest::addColumn<QPalette::ColorGroup>("group");
        QTest::addColumn<QPalette::ColorRole>("role");
        QTest::addColumn<QString>("color");

        struct RoleColors
        {
            const char* name;
            QPalette::ColorRole role;
            const char* dark;
            const char* light;
        };
        const RoleColors roles[] = {
            {"Window", QPalette::Window, "#070b14", "#f4f5f7"},
            {"Base", QPalette::Base, "#0e1420", "#ffffff"},
            {"Button", QPalette::Button, "#0e1420", "#ffffff"},
            {"AlternateBase", QPalette::AlternateBase, "#141c2b", "#eef0f4"},
            {"ToolTipBase", QPalette::ToolTipBase, "#141c2b", "#eef0f4"},
            {"WindowText", QPalette::WindowText, "#e8eef7", "#1a1d23"},
            {"Text", QPalette::Text, "#e8eef7", "#1a1d23"},
            {"ButtonText", QPalette::ButtonText, "#e8eef7", "#1a1d23"},
            {"BrightText", QPalette::BrightText, "#e8eef7", "#1a1d23"},
            {"HighlightedText", QPalette::HighlightedText, "#e8eef7", "#1a1d23"},
            {"ToolTipText", QPalette::ToolTipText, "#e8eef7", "#1a1d23"},
            {"PlaceholderText", QPalette::PlaceholderText, "#6d7e96", "#7a8290"},
            {"Link", QPalette::Link, "#2ec8ff", "#1493d8"},
            {"Highlight", QPalette::Highlight, "#16324a", "#d7eef8"},
        };
        // Disabled text roles: muted text for WindowText and Text, disabledText for ButtonText.
        const RoleColors disabled[] = {
            {"WindowText", QPalette::WindowText, "#6d7e96", "#7a8290"},
            {"Text", QPalette::Text, "#6d7e96", "#7a8290"},
            {"ButtonText", QPalette::ButtonText, "#5c6d84", "#9aa1ad"},
        };
        const struct
        {
            const char* name;
            QPalette::ColorGroup group;
        } groups[] = {
            {"active", QPalette::Active}, {"inactive", QPalette::Inactive}, {"disabled", QPalette::Disabled}};

        for (Theme::Kind kind : {Theme::Dark, Theme::Light}) {
            const char* kname = kind == Theme::Light ? "light" : "dark";
            for (const auto& g : groups) {
                for (const RoleColors& r : roles) {
                    // Starts with the normal colour and swaps it only for the disabled group and
                    // only for a role listed in the disabled table. In the dark theme a disabled
                    // ButtonText is therefore expected as #5c6d84, while a disabled Highlight
                    // keeps #16324a like the active one.
                    const RoleColors* use = &r;
                    if (g.group == QPalette::Disabled)
                        for (const RoleColors& d : disabled)
                            if (d.role == r.role)
                                use = &d;
                    QTest::addRow("%s %s %s", kname, g.name, r.name)
                        << kind << g.group << r.role
                        << QString::fromLatin1(kind == Theme::Light ? use->light : use->dark);
                }
            }
        }
    }
    void palette()
    {
        QFETCH(Theme::Kind, kind);
        QFETCH(QPalette::ColorGroup, group);
        QFETCH(QPalette::ColorRole, role);
        QFETCH(QString, color);
        Theme::apply(app(), kind);
        // The brush is read instead of just the colour because a role with an empty or patterned
        // brush also has a colour; the style check rules that out.
        const QBrush b = QApplication::palette().brush(group, role);
        QCOMPARE(b.style(), Qt::SolidPattern);
        QCOMPARE(b.color().name(), color);
    }

    // Rule order decides the cascade between rules of equal weight, so the order is part of
    // the look, not just the set of selectors.
    void styleSheetSelectorsInOrder()
    {
        // The text must equal the sheet's selectors to the character, so adding, moving or
        // regrouping a rule means the same edit at the same place here. An example of why place
        // matters: the ":hover" and ":disabled" rules of #DangerButton have equal weight, so where
        // both apply the later one, ":disabled", wins.
        const QStringList expected = {
            QStringLiteral(R"(*)"),
            QStringLiteral(R"(QMainWindow, QDialog)"),
            QStringLiteral(R"(QWidget#TopNav)"),
            QStringLiteral(R"(QLabel#BrandMark)"),
            QStringLiteral(R"(QLabel#SectionTitle)"),
            QStringLiteral(R"(QLabel#MutedLabel, QLabel#StatusBar)"),
            QStringLiteral(R"(QLabel#RelayNote)"),
            QStringLiteral(R"(QLabel#StatusBadge)"),
            QStringLiteral(R"(QLabel#StatusBadge[state="on"])"),
            QStringLiteral(R"(QLabel#StatusBadge[state="relay"])"),
            QStringLiteral(R"(QWidget#LoginHero)"),
            QStringLiteral(R"(QFrame#LoginForm)"),
            QStringLiteral(R"(QLabel#AvatarPreview)"),
            QStringLiteral(R"(QLabel#LoginTitle)"),
            QStringLiteral(R"(QLabel#FieldLabel)"),
            QStringLiteral(R"(QFrame#Card, QWidget#Card)"),
            QStringLiteral(R"(QPushButton)"),
            QStringLiteral(R"(QPushButton:hover)"),
            QStringLiteral(R"(QPushButton:pressed)"),
            QStringLiteral(R"(QPushButton:disabled)"),
            QStringLiteral(R"(QPushButton#PrimaryButton)"),
            QStringLiteral(R"(QPushButton#PrimaryButton:hover)"),
            QStringLiteral(R"(QPushButton#PrimaryButton:pressed)"),
            QStringLiteral(R"(QPushButton#PrimaryButton:disabled)"),
            QStringLiteral(R"(QPushButton#TertiaryButton)"),
            QStringLiteral(R"(QPushButton#TertiaryButton:hover)"),
            QStringLiteral(R"(QPushButton#DangerButton)"),
            QStringLiteral(R"(QPushButton#DangerButton:hover)"),
            QStringLiteral(R"(QPushButton#TertiaryButton:disabled, QPushButton#DangerButton:disabled)"),
            QStringLiteral(R"(QPushButton#TagChip)"),
            QStringLiteral(R"(QPushButton#TagChip:hover)"),
            QStringLiteral(R"(QPushButton#TagChip:checked)"),
            QStringLiteral(R"(QWidget#TagManageChip)"),
            QStringLiteral(R"(QLabel#TagManageName)"),
            QStringLiteral(R"(QPushButton#TagDeleteIcon)"),
            QStringLiteral(R"(QPushButton#TagDeleteIcon:hover)"),
            QStringLiteral(R"(QLineEdit, QTextEdit, QPlainTextEdit, QComboBox, QSpinBox)"),
            QStringLiteral(R"(QComboBox::drop-down)"),
            QStringLiteral(
                R"(QComboBox QAbstractItemView, QComboBox QAbstractItemView::viewport, QComboBox QAbstractItemView QWidget#qt_scrollarea_viewport)"),
            QStringLiteral(R"(QComboBox QAbstractItemView::item)"),
            QStringLiteral(
                R"(QComboBox QAbstractItemView::item:hover, QComboBox QAbstractItemView::item:selected)"),
            QStringLiteral(R"(QLineEdit:focus, QTextEdit:focus, QPlainTextEdit:focus)"),
            QStringLiteral(R"(QListWidget, QTreeWidget, QTableWidget)"),
            QStringLiteral(R"(QListWidget::item, QTreeWidget::item)"),
            QStringLiteral(R"(QListWidget::item:selected, QTreeWidget::item:selected)"),
            QStringLiteral(R"(QListWidget::item:hover:!selected, QTreeWidget::item:hover:!selected)"),
            QStringLiteral(R"(QListWidget::item:disabled, QTreeWidget::item:disabled)"),
            QStringLiteral(R"(QListWidget#DownloadTaskList)"),
            QStringLiteral(R"(QListWidget#DownloadTaskList::item)"),
            QStringLiteral(
                R"(QListWidget#DownloadTaskList::item:selected, QListWidget#DownloadTaskList::item:hover)"),
            QStringLiteral(R"(QWidget#DownloadTaskRow)"),
            QStringLiteral(R"(QPushButton#dlCancel)"),
            QStringLiteral(R"(QPushButton#dlResume)"),
            QStringLiteral(R"(QHeaderView::section)"),
            QStringLiteral(R"(QProgressBar)"),
            QStringLiteral(R"(QProgressBar::chunk)"),
            QStringLiteral(R"(QScrollBar:vertical)"),
            QStringLiteral(R"(QScrollBar::handle:vertical)"),
            QStringLiteral(R"(QScrollBar::handle:vertical:hover)"),
            QStringLiteral(R"(QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical)"),
            QStringLiteral(R"(QMenuBar)"),
            QStringLiteral(R"(QMenuBar::item:selected)"),
            QStringLiteral(R"(QMenu)"),
            QStringLiteral(R"(QMenu::item:selected)"),
            QStringLiteral(R"(QSplitter::handle)"),
            QStringLiteral(R"(QCheckBox, QRadioButton)"),
            QStringLiteral(R"(QCheckBox::indicator)"),
            QStringLiteral(R"(QCheckBox::indicator:hover)"),
            QStringLiteral(R"(QCheckBox::indicator:checked)"),
            QStringLiteral(R"(QCheckBox::indicator:disabled)"),
            QStringLiteral(R"(QGroupBox)"),
            QStringLiteral(R"(QGroupBox::title)"),
            QStringLiteral(R"(QScrollArea)"),
            QStringLiteral(R"(QToolTip)"),
            QStringLiteral(R"(QTabWidget::pane)"),
            QStringLiteral(R"(QTabBar::tab)"),
            QStringLiteral(R"(QTabBar::tab:selected)"),
            QStringLiteral(R"(QTabBar::tab:hover:!selected)"),
            QStringLiteral(R"(QTabWidget#MainTabs::pane)"),
            QStringLiteral(R"(QTabWidget#MainTabs > QTabBar::tab)"),
            QStringLiteral(R"(QTabWidget#MainTabs > QTabBar::tab:selected)"),
            QStringLiteral(R"(QTabWidget#FriendContentTabs::pane)"),
            QStringLiteral(R"(QTabWidget#FriendContentTabs > QTabBar::tab)"),
            QStringLiteral(R"(QTabWidget#FriendContentTabs > QTabBar::tab:selected)"),
            QStringLiteral(R"(QWidget#ChatPanel)"),
            QStringLiteral(R"(QWidget#ChatHeader)"),
            QStringLiteral(R"(QLabel#ChatTitle)"),
            QStringLiteral(
                R"(QScrollArea#ChatScroll, QScrollArea#ChatScroll > QWidget, QWidget#ChatMsgHost)"),
            QStringLiteral(R"(QWidget#ChatComposer)"),
            QStringLiteral(R"(QTextEdit#ChatInput)"),
            QStringLiteral(R"(QFrame#ChatBubbleSelf)"),
            QStringLiteral(R"(QFrame#ChatBubblePeer)"),
            QStringLiteral(R"(QLabel#ChatBubbleTextSelf)"),
            QStringLiteral(R"(QLabel#ChatBubbleTextPeer)"),
            QStringLiteral(R"(QLabel#ChatMeta)"),
            QStringLiteral(R"(QFrame#ChatBubbleSelf QLabel#ChatMeta)"),
            QStringLiteral(R"(QLabel#DialogBody)"),
            QStringLiteral(R"(QDialogButtonBox QPushButton)"),
            QStringLiteral(R"(QDialogButtonBox)"),
        };
        for (Theme::Kind kind : {Theme::Dark, Theme::Light}) {
            QStringList actual;
            // The font family only fills a property value and has no influence on the selectors,
            // so any name would do.
            for (const QssRule& r : parseRules(Theme::styleSheet(kind, QStringLiteral("Segoe UI"))))
                actual << r.selectors;
            QCOMPARE(actual, expected);
        }
    }

    // Each colour slot reaches the sheet through its own numbered argument; one rule per slot
    // shows the numbering is right in both themes.
    void styleSheetArguments_data()
    {
        QTest::addColumn<QString>("selectors");
        QTest::addColumn<QString>("prop");
        QTest::addColumn<QString>("dark");
        QTest::addColumn<QString>("light");
        // Converts the plain literals to QString in one place, so that each row below stays a
        // single readable call. The tag names the colour slot being checked.
        auto row = [](const char* tag, const char* sel, const char* prop, const char* d, const char* l) {
            QTest::newRow(tag) << QString::fromUtf8(sel) << QString::fromUtf8(prop) << QString::fromUtf8(d)
                               << QString::fromUtf8(l);
        };
        // The sheet puts the family name in double quotes, and the quotes are part of the property
        // value.
        row("family", "*", "font-family", "\"Test Sans\"", "\"Test Sans\"");
        row("windowBg", "QMainWindow, QDialog", "background-color", "#070b14", "#f4f5f7");
        row("text", "QMainWindow, QDialog", "color", "#e8eef7", "#1a1d23");
        row("accent", "QLabel#RelayNote", "color", "#2ec8ff", "#1493d8");
        row("textMuted", "QLabel#MutedLabel, QLabel#StatusBar", "color", "#6d7e96", "#7a8290");
        row("surfaceAlt", "QWidget#DownloadTaskRow", "background-color", "#141c2b", "#eef0f4");
        row("textSecondary", "QHeaderView::section", "color", "#9aabbf", "#4a5160");
        row("success", "QLabel#StatusBadge[state=\"on\"]", "color", "#3ddc97", "#1f8f3a");
        row("surface", "QFrame#Card, QWidget#Card", "background-color", "#0e1420", "#ffffff");
        // The property is compared as a whole, so the width and line style of the border are
        // pinned along with its colour.
        row("border", "QFrame#Card, QWidget#Card", "border", "1px solid #243044", "1px solid #d5dde8");
        row("disabledBg", "QPushButton#PrimaryButton:disabled", "background-color", "#1c2636", "#e4e7ee");
        row("disabledText", "QPushButton#PrimaryButton:disabled", "color", "#5c6d84", "#9aa1ad");
        row("onAccent", "QLineEdit, QTextEdit, QPlainTextEdit, QComboBox, QSpinBox", "selection-color",
            "#071018", "#ffffff");
        row("popupBg", "QMenu", "background-color", "#1a2436", "#ffffff");
        row("chatBg", "QWidget#ChatPanel", "background-color", "#070b14", "#f3f6fb");
        row("bubbleSelf", "QFrame#ChatBubbleSelf", "background-color", "#1490d4", "#1493d8");
        row("bubblePeer", "QFrame#ChatBubblePeer", "background-color", "#1a2436", "#e7eef6");
        row("danger", "QPushButton#DangerButton", "border", "1px solid #ff5d6c", "1px solid #d64545");
        row("selection", "QMenu::item:selected", "background-color", "#16324a", "#d7eef8");
        row("chat meta", "QLabel#ChatMeta", "color", "#5c6d84", "#9aa1ad");
        row("relay badge", "QLabel#StatusBadge[state=\"relay\"]", "color", "#2ec8ff", "#1493d8");
        // Both themes expect the same gradient: this value does not follow the theme's accent
        // colour.
        row("fixed primary gradient", "QPushButton#PrimaryButton", "background-color",
            "qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 #3ad4ff, stop:1 #4a96ff)",
            "qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 #3ad4ff, stop:1 #4a96ff)");
    }
    void styleSheetArguments()
    {
        QFETCH(QString, selectors);
        QFETCH(QString, prop);
        QFETCH(QString, dark);
        QFETCH(QString, light);
        // An invented family name, so a match can only come from the argument and not from a
        // default or an installed font.
        const QString family = QStringLiteral("Test Sans");
        QCOMPARE(propOf(Theme::styleSheet(Theme::Dark, family), selectors, prop), dark);
        QCOMPARE(propOf(Theme::styleSheet(Theme::Light, family), selectors, prop), light);
    }

    void styleSheetFullyFilled()
    {
        // A "%" followed by a digit is an argument marker that was never filled. A percentage such
        // as "50%" has the digit in front and does not match.
        static const QRegularExpression placeholder(QStringLiteral("%\\d"));
        for (Theme::Kind kind : {Theme::Dark, Theme::Light}) {
            const QString sheet = Theme::styleSheet(kind, QStringLiteral("Segoe UI"));
            // The message shows only the first 200 characters, as the full sheet would swamp the
            // log.
            QVERIFY2(!sheet.contains(placeholder), qPrintable(sheet.left(200)));
            // The hover and pressed accents are handed in but no rule uses them.
            const Theme::Colors c = Theme::colors(kind);
            // The hover accent is found in the full sheet but not once comments are stripped, so
            // it stands only inside a comment. Removing that comment from the sheet, or starting
            // to use the colour in a rule, makes a check below fail.
            const QString rules = UiKitTestUtil::stripComments(sheet);
            QVERIFY(sheet.contains(c.accentHover));
            QVERIFY(!rules.contains(c.accentHover));
            QVERIFY(!rules.contains(c.accentPressed));
        }
    }

    // A family name containing "%2" must not pull a colour into the font name.
    // The named button looks (#TertiaryButton, #DangerButton) outrank a bare ":disabled", so
    // without rules of their own a disabled settings or delete button would look usable.
    void disabledButtonsLookDisabled_data()
    {
        QTest::addColumn<QString>("objectName");
        // An empty object name leaves the button to the bare QPushButton rules; the other rows
        // select the rules with an ID.
        QTest::newRow("plain") << QString();
        QTest::newRow("primary") << QStringLiteral("PrimaryButton");
        QTest::newRow("tertiary") << QStringLiteral("TertiaryButton");
        QTest::newRow("danger") << QStringLiteral("DangerButton");
    }

    void disabledButtonsLookDisabled()
    {
        QFETCH(QString, objectName);
        const struct
        {
            const char* id;
            const char* bg;
            const char* text;
        } themes[] = {{"dark", "#1c2636", "#5c6d84"}, {"light", "#e4e7ee", "#9aa1ad"}};
        for (const auto& t : themes) {
            Theme::apply(app(), QString::fromLatin1(t.id));
            QWidget host;
            host.resize(240, 80);
            // The host owns the button and is destroyed at the end of each pass, so every theme
            // gets a freshly styled button.
            auto* b = new QPushButton(QStringLiteral("删除"), &host);
            b->setObjectName(objectName);
            b->setEnabled(false);
            b->setGeometry(10, 10, 200, 50);
            // These widgets are never shown, and the sheet takes effect on polishing, which
            // normally happens on first show. Host and button are therefore polished by hand
            // before the colours are read.
            host.ensurePolished();
            b->ensurePolished();
            const QImage img = b->grab().toImage();
            // Inside the rounded border, clear of the centred text.
            QCOMPARE(img.pixelColor(12, img.height() / 2).name(), QString::fromLatin1(t.bg));
            // The text colour comes from the polished button's palette, since antialiased glyph
            // pixels blend with the background and seldom hold the exact colour.
            QCOMPARE(b->palette().color(QPalette::ButtonText).name(), QString::fromLatin1(t.text));
        }
    }

    // The agreement box of the login page sits on the dialog's background: its box must stand
    // out there in both themes, and a tick must show once it is checked.
    void checkBoxIndicatorStandsOut_data()
    {
        QTest::addColumn<QString>("theme");
        QTest::newRow("dark") << QStringLiteral("dark");
        QTest::newRow("light") << QStringLiteral("light");
    }

    void checkBoxIndicatorStandsOut()
    {
        QFETCH(QString, theme);
        Theme::apply(app(), theme);
        QDialog host;
        host.resize(260, 60);
        auto* box = new QCheckBox(QStringLiteral("我已阅读并同意"), &host);
        box->setGeometry(10, 10, 240, 40);
        host.ensurePolished();
        box->ensurePolished();
        QStyleOptionButton opt;
        opt.initFrom(box);
        // The style gives the indicator's rectangle in the check box's own coordinates. The shift
        // by (10, 10) repeats the position given to setGeometry and turns it into coordinates of
        // the host's image; the two must change together.
        const QRect ind =
            box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &opt, box).translated(10, 10);
        QVERIFY(ind.width() >= 12 && ind.height() >= 12);
        // Sum of the differences in red, green and blue, from 0 for equal colours to 765 for black
        // against white. White on the light page colour #f4f5f7 gives only 11 + 10 + 8 = 29, so a
        // white box without a visible border would stay far below the 120 asked for.
        auto distance = [](const QColor& a, const QColor& b) {
            return qAbs(a.red() - b.red()) + qAbs(a.green() - b.green()) + qAbs(a.blue() - b.blue());
        };
        const QImage unchecked = host.grab().toImage();
        // The corner lies outside the check box, so this pixel shows the bare dialog background.
        const QColor page = unchecked.pixelColor(2, 2);
        int edge = 0;
        // Takes the strongest contrast over three columns at half height, so the border may lie up
        // to two pixels inside the rectangle or be softened at its edge.
        for (int x = ind.left(); x <= ind.left() + 2; ++x)
            edge = qMax(edge, distance(unchecked.pixelColor(x, ind.center().y()), page));
        QVERIFY2(edge >= 120, qPrintable(QStringLiteral("border contrast %1").arg(edge)));

        box->setChecked(true);
        const QImage checked = host.grab().toImage();
        int changed = 0;
        // The border is left out on all sides, so only a change inside the box counts. For the
        // smallest allowed indicator of 12 by 12 pixels this leaves 8 by 8, which is 64 pixels, of
        // which 20 must change clearly.
        for (int y = ind.top() + 2; y < ind.bottom() - 1; ++y)
            for (int x = ind.left() + 2; x < ind.right() - 1; ++x)
                changed += distance(checked.pixelColor(x, y), unchecked.pixelColor(x, y)) > 120;
        QVERIFY2(changed >= 20, qPrintable(QStringLiteral("%1 pixels changed").arg(changed)));
    }

    // An item that cannot be chosen (the own device's row) is drawn in the muted colour, like
    // every other disabled control; a usable one in the text colour.
    void disabledItemsLookDisabled_data()
    {
        QTest::addColumn<QString>("theme");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("muted");
        QTest::newRow("dark") << QStringLiteral("dark") << QStringLiteral("#e8eef7")
                              << QStringLiteral("#6d7e96");
        QTest::newRow("light") << QStringLiteral("light") << QStringLiteral("#1a1d23")
                               << QStringLiteral("#7a8290");
    }

    void disabledItemsLookDisabled()
    {
        QFETCH(QString, theme);
        QFETCH(QString, text);
        QFETCH(QString, muted);
        Theme::apply(app(), theme);
        QListWidget list;
        list.resize(360, 200);
        list.addItem(QStringLiteral("笔记本电脑    desktop · 在线"));
        list.addItem(QStringLiteral("书房台式机    desktop · 在线 · 本机"));
        // Both flags are cleared together; the first row keeps its flags and serves as the
        // comparison.
        list.item(1)->setFlags(list.item(1)->flags() & ~(Qt::ItemIsSelectable | Qt::ItemIsEnabled));
        list.show();
        // The list has to be laid out and exposed before item rectangles and image can be matched.
        QVERIFY(QTest::qWaitForWindowExposed(&list));
        const QImage img = list.grab().toImage();
        // Counts the pixels of a row that are close to a colour. Item rectangles are relative to
        // the viewport while the image shows the whole list with its frame, hence the shift by the
        // viewport's position.
        auto count = [&img, &list](int row, const QColor& c) {
            const QRect r = list.visualItemRect(list.item(row)).translated(list.viewport()->pos());
            int n = 0;
            for (int y = r.top(); y <= r.bottom(); ++y)
                for (int x = r.left(); x <= r.right(); ++x) {
                    const QColor p = img.pixelColor(x, y);
                    // The comparison adds 1 or 0. A summed difference of up to 24 tolerates slight
                    // blending, yet cannot confuse the two colours: text and muted are 332 apart
                    // in the dark theme and 306 in the light one.
                    n += qAbs(p.red() - c.red()) + qAbs(p.green() - c.green()) + qAbs(p.blue() - c.blue()) <=
                         24;
                }
            return n;
        };
        QVERIFY(count(0, QColor(text)) > 10);
        // Not a single pixel may have the normal text colour, so a row drawn only partly in the
        // muted colour fails as well.
        QCOMPARE(count(1, QColor(text)), 0);
        QVERIFY(count(1, QColor(muted)) > 10);
    }

    void familyIsNotSubstitutedTwice()
    {
        // The sheet fills its values into numbered markers. If the family went in first and the
        // result were scanned again for the next value, the "%2" inside the name would be taken
        // for a marker; the name has to come out unchanged.
        const QString sheet = Theme::styleSheet(Theme::Dark, QStringLiteral("Odd %2 Font"));
        QCOMPARE(propOf(sheet, "*", "font-family"), QString("\"Odd %2 Font\""));
    }

    void switchingReplacesEverything()
    {
        Theme::apply(app(), QStringLiteral("dark"));
        // These are copies, so the later apply calls do not alter them.
        const QPalette darkPalette = QApplication::palette();
        const QFont darkFont = QApplication::font();
        const QString darkSheet = app().styleSheet();

        // The capital letters also show that apply accepts the ID in any case, as kindFromId does.
        Theme::apply(app(), QStringLiteral("LIGHT"));
        QVERIFY(QApplication::palette() != darkPalette);
        QVERIFY(app().styleSheet() != darkSheet);
        QCOMPARE(QApplication::palette().color(QPalette::Window).name(), QString("#f4f5f7"));

        // An unknown ID means dark, so this call must lead back to exactly the first state, with
        // nothing left over from the light theme.
        Theme::apply(app(), QStringLiteral("something else"));
        QCOMPARE(app().styleSheet(), darkSheet);
        QCOMPARE(QApplication::font(), darkFont);
        // Compared brush by brush so that a failure names the group and role. This also covers
        // roles that the palette table above does not list.
        for (int g = 0; g < QPalette::NColorGroups; ++g)
            for (int r = 0; r < QPalette::NColorRoles; ++r) {
                const auto group = QPalette::ColorGroup(g);
                const auto role = QPalette::ColorRole(r);
                QVERIFY2(QApplication::palette().brush(group, role) == darkPalette.brush(group, role),
                         qPrintable(QString("group %1 role %2").arg(g).arg(r)));
            }
    }

    // An item text that fits the row only without the theme's item padding: a plain word-
    // wrapping list sizes it as one line (and then cuts it where it paints), a list made
    // with UiKit::wrapItems gives it a second line.
    void wrappedItemsAreSizedAtTheirPaintedWidth()
    {
        Theme::apply(app(), QStringLiteral("light"));
        QListWidget plain;
        QListWidget wrapped;
        plain.setWordWrap(true);
        UiKit::wrapItems(&wrapped);
        // Both lists get the same size and scroll bar policy, so the row width measured on the
        // plain one holds for the other too, and word wrapping is all that sets them apart.
        for (QListWidget* l : {&plain, &wrapped}) {
            l->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            l->resize(360, 200);
            l->show();
        }
        QVERIFY(QTest::qWaitForWindowExposed(&plain));
        const int rowWidth = plain.viewport()->width();
        const QFontMetrics fm(plain.font());
        QString text = QStringLiteral("[文件] /home/用户/报告");
        // Lengthens the text until, with its ending, it no longer fits beside the item padding. If
        // the row were 350 pixels and the padding 20, the loop would stop at the first width of
        // 330 or more.
        while (fm.horizontalAdvance(text + QStringLiteral(".pdf （本人可见）")) <
               rowWidth - Theme::kItemPaddingX)
            text += QStringLiteral("文");
        text += QStringLiteral(".pdf （本人可见）");
        // Guards the other end of the range: the text must still fit the row without padding. If
        // one added character were wider than the space the padding takes, the text could
        // overshoot, and the comparison below would say nothing.
        QVERIFY(fm.horizontalAdvance(text) < rowWidth);
        plain.addItem(text);
        wrapped.addItem(text);
        // The view lays out new items with a delay, so the height is polled until it is there.
        QTRY_VERIFY(plain.visualItemRect(plain.item(0)).height() > 0);
        const int oneLine = plain.visualItemRect(plain.item(0)).height();
        // The second line must add a full line spacing, less one pixel for rounding: with a
        // single-line row of 30 and a spacing of 20, at least 49 is required.
        QTRY_VERIFY2(wrapped.visualItemRect(wrapped.item(0)).height() >= oneLine + fm.lineSpacing() - 1,
                     qPrintable(QStringLiteral("%1 vs %2")
                                    .arg(wrapped.visualItemRect(wrapped.item(0)).height())
                                    .arg(oneLine)));
    }
};

// Creates the application object as a QApplication, which the cast in app() relies on.
QTEST_MAIN(TestTheme)
#include "tst_theme.moc"
