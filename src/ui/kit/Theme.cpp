/*
 * Turns a theme kind into four things applied to the whole application: style, palette, font and
 * style sheet. Two constant colour tables hold the look; colors() picks one, palette() maps it
 * onto Qt's colour roles, and styleSheet() puts it into one text template with numbered places.
 * apply() runs these in a fixed order, with the font family looked up once and used for both the
 * font and the sheet. The shared data here are constants, so which kind is in force is known only
 * to the caller and to QApplication.
 */
#include "ui/kit/Theme.h"

#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QStyle>
#include <QStyleFactory>

namespace Theme {

namespace {

// Filled by position, so the order must be the field order of Colors. All twenty fields are
// QString: two swapped lines still compile and only show as wrong colours, and a line left out at
// the end leaves an empty text. Four of these values also stand in kTemplate as plain numbers for
// translucent tints: accent #2ec8ff is rgba(46, 200, 255, ...) there, and success, danger and
// textMuted appear the same way. A change to one of them here does not reach those tints.
const Colors kDark = {
    QStringLiteral("#070b14"), // windowBg
    QStringLiteral("#0e1420"), // surface
    QStringLiteral("#141c2b"), // surfaceAlt
    QStringLiteral("#1a2436"), // popupBg
    QStringLiteral("#e8eef7"), // text
    QStringLiteral("#9aabbf"), // textSecondary
    QStringLiteral("#6d7e96"), // textMuted
    QStringLiteral("#2ec8ff"), // accent
    QStringLiteral("#59d4ff"), // accentHover
    QStringLiteral("#18aee6"), // accentPressed
    QStringLiteral("#243044"), // border
    QStringLiteral("#1490d4"), // bubbleSelf
    QStringLiteral("#1a2436"), // bubblePeer
    QStringLiteral("#070b14"), // chatBg
    QStringLiteral("#3ddc97"), // success
    QStringLiteral("#1c2636"), // disabledBg
    QStringLiteral("#5c6d84"), // disabledText
    QStringLiteral("#071018"), // onAccent
    QStringLiteral("#ff5d6c"), // danger
    QStringLiteral("#16324a"), // selection
};

// The same order rule as for kDark. The tints and gradients written as numbers in kTemplate do not
// come from this table, so they are the same under both kinds. accent and bubbleSelf are both
// #1493d8 here but are separate entries: changing the accent leaves bubbleSelf as it is.
const Colors kLight = {
    QStringLiteral("#f4f5f7"), // windowBg
    QStringLiteral("#ffffff"), // surface
    QStringLiteral("#eef0f4"), // surfaceAlt
    QStringLiteral("#ffffff"), // popupBg
    QStringLiteral("#1a1d23"), // text
    QStringLiteral("#4a5160"), // textSecondary
    QStringLiteral("#7a8290"), // textMuted
    QStringLiteral("#1493d8"), // accent
    QStringLiteral("#0d7fbe"), // accentHover
    QStringLiteral("#0a6ca3"), // accentPressed
    QStringLiteral("#d5dde8"), // border
    QStringLiteral("#1493d8"), // bubbleSelf
    QStringLiteral("#e7eef6"), // bubblePeer
    QStringLiteral("#f3f6fb"), // chatBg
    QStringLiteral("#1f8f3a"), // success
    QStringLiteral("#e4e7ee"), // disabledBg
    QStringLiteral("#9aa1ad"), // disabledText
    QStringLiteral("#ffffff"), // onAccent
    QStringLiteral("#d64545"), // danger
    QStringLiteral("#d7eef8"), // selection
};

// %1 is the font family; %2..%21 are the colours in the order styleSheet() passes them.
// Rules are in cascade order: a later rule wins over an earlier one of equal weight.
const char kTemplate[] =
    R"QSS(/* accentHover %14 and accentPressed %15 are handed in with the set; the primary button's hover and pressed looks are fixed gradients. */
* { font-family: "%1"; font-size: 13pt; }
QMainWindow, QDialog { background-color: %2; color: %3; }
QWidget#TopNav { background-color: %2; min-height: 56px; }
QLabel#BrandMark { color: %3; font-size: 21pt; font-weight: 600; letter-spacing: -0.6px; }
QLabel#SectionTitle { color: %3; font-size: 15pt; font-weight: 500; letter-spacing: -0.2px; }
QLabel#MutedLabel, QLabel#StatusBar { color: %5; font-size: 12pt; }
QLabel#RelayNote { color: %4; font-size: 12pt; font-weight: 600; }
QLabel#StatusBadge { background-color: rgba(109, 126, 150, 0.18); color: %5; font-size: 10pt; font-weight: 600; border-radius: 9999px; padding: 3px 10px; }
QLabel#StatusBadge[state="on"] { background-color: rgba(61, 220, 151, 0.16); color: %8; }
QLabel#StatusBadge[state="relay"] { background-color: rgba(46, 200, 255, 0.16); color: %4; }
QWidget#LoginHero { background-color: %6; border: none; border-right: 1px solid %10; }
QFrame#LoginForm { background: transparent; border: none; }
QLabel#AvatarPreview { background-color: %6; border: 1px solid %10; border-radius: 32px; }
QLabel#LoginTitle { color: %3; font-size: 22pt; font-weight: 600; }
QLabel#FieldLabel { color: %5; font-size: 11pt; }
QFrame#Card, QWidget#Card { background-color: %9; border: 1px solid %10; border-radius: 12px; }
QPushButton { background-color: transparent; color: %3; font-size: 12pt; font-weight: 500; border: 1px solid %5; border-radius: 8px; padding: 8px 18px; min-height: 28px; }
QPushButton:hover { background-color: %6; border-color: %7; }
QPushButton:pressed { background-color: %16; }
QPushButton:disabled { background-color: %11; color: %12; border-color: %11; }
QPushButton#PrimaryButton { background-color: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 #3ad4ff, stop:1 #4a96ff); color: #ffffff; border: none; border-radius: 8px; padding: 8px 20px; font-weight: 600; }
QPushButton#PrimaryButton:hover { background-color: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 #5adfff, stop:1 #64a8ff); }
QPushButton#PrimaryButton:pressed { background-color: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 #1eb8ea, stop:1 #3278e6); }
QPushButton#PrimaryButton:disabled { background-color: %11; color: %12; }
QPushButton#TertiaryButton { background-color: transparent; color: %3; border: 1px solid %5; border-radius: 8px; }
QPushButton#TertiaryButton:hover { background-color: %6; border-color: %7; color: %3; }
QPushButton#DangerButton { background-color: transparent; color: %20; border: 1px solid %20; border-radius: 8px; }
QPushButton#DangerButton:hover { background-color: rgba(255, 93, 108, 0.12); }
QPushButton#TertiaryButton:disabled, QPushButton#DangerButton:disabled { background-color: %11; color: %12; border-color: %11; }
QPushButton#TagChip { background-color: %6; color: %3; border: 1px solid %10; border-radius: 14px; padding: 4px 14px; min-height: 28px; font-size: 12pt; font-weight: 500; }
QPushButton#TagChip:hover { border-color: %4; }
QPushButton#TagChip:checked { background-color: rgba(46, 200, 255, 0.16); color: %4; border: 1px solid %4; }
QWidget#TagManageChip { background-color: %6; border: 1px solid %10; border-radius: 14px; }
QLabel#TagManageName { color: %3; font-size: 12pt; font-weight: 500; background: transparent; padding: 0 2px; }
QPushButton#TagDeleteIcon { background: transparent; border: none; border-radius: 11px; padding: 0; min-width: 22px; max-width: 22px; min-height: 22px; max-height: 22px; }
QPushButton#TagDeleteIcon:hover { background-color: rgba(215, 0, 21, 0.12); }
QLineEdit, QTextEdit, QPlainTextEdit, QComboBox, QSpinBox { background-color: %9; color: %3; font-size: 13pt; border: 1px solid %10; border-radius: 8px; padding: 8px 12px; selection-background-color: %4; selection-color: %13; }
QComboBox::drop-down { border: none; width: 28px; }
QComboBox QAbstractItemView, QComboBox QAbstractItemView::viewport, QComboBox QAbstractItemView QWidget#qt_scrollarea_viewport { background-color: %16; color: %3; border: 1px solid %10; selection-background-color: %21; selection-color: %3; outline: none; }
QComboBox QAbstractItemView::item { background-color: %16; color: %3; padding: 6px 10px; min-height: 28px; }
QComboBox QAbstractItemView::item:hover, QComboBox QAbstractItemView::item:selected { background-color: %21; color: %3; }
QLineEdit:focus, QTextEdit:focus, QPlainTextEdit:focus { border: 1px solid %4; }
QListWidget, QTreeWidget, QTableWidget { background-color: %9; alternate-background-color: %6; color: %3; font-size: 13pt; border: 1px solid %10; border-radius: 8px; outline: none; padding: 4px; }
QListWidget::item, QTreeWidget::item { padding: 8px %22px; border-radius: 0; }
QListWidget::item:selected, QTreeWidget::item:selected { background-color: %21; color: %3; border-radius: 0; }
QListWidget::item:hover:!selected, QTreeWidget::item:hover:!selected { background-color: %6; }
QListWidget::item:disabled, QTreeWidget::item:disabled { color: %5; }
QListWidget#DownloadTaskList { padding: 2px; alternate-background-color: transparent; }
QListWidget#DownloadTaskList::item { padding: 0; margin: 0; background: transparent; border: none; }
QListWidget#DownloadTaskList::item:selected, QListWidget#DownloadTaskList::item:hover { background: transparent; }
QWidget#DownloadTaskRow { background-color: %6; border-radius: 6px; }
QPushButton#dlCancel { padding: 0 10px; min-height: 28px; max-height: 28px; font-size: 11pt; }
QPushButton#dlResume { padding: 0 10px; min-height: 28px; max-height: 28px; font-size: 11pt; }
QHeaderView::section { background-color: %6; color: %7; border: none; border-bottom: 1px solid %10; padding: 8px 12px; font-size: 12pt; font-weight: 500; }
QProgressBar { background-color: %6; border: 1px solid %10; border-radius: 8px; text-align: center; color: %7; font-size: 12pt; min-height: 16px; }
QProgressBar::chunk { background-color: %4; border-radius: 7px; }
QScrollBar:vertical { background: %2; width: 10px; margin: 0; }
QScrollBar::handle:vertical { background: %11; border-radius: 5px; min-height: 30px; }
QScrollBar::handle:vertical:hover { background: %5; }
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }
QMenuBar { background-color: %2; color: %3; border-bottom: 1px solid %10; font-size: 12pt; }
QMenuBar::item:selected { background-color: %6; }
QMenu { background-color: %16; color: %3; border: 1px solid %10; border-radius: 8px; font-size: 12pt; }
QMenu::item:selected { background-color: %21; color: %3; }
QSplitter::handle { background-color: %10; width: 1px; }
QCheckBox, QRadioButton { color: %3; spacing: 8px; font-size: 13pt; }
QCheckBox::indicator { width: 16px; height: 16px; background-color: %9; border: 1px solid %5; border-radius: 4px; }
QCheckBox::indicator:hover { border-color: %4; }
QCheckBox::indicator:checked { background-color: %4; border-color: %4; image: url(:/check.svg); }
QCheckBox::indicator:disabled { background-color: %11; border-color: %11; }
QGroupBox { color: %3; background-color: %9; border: 1px solid %10; border-radius: 10px; margin-top: 14px; padding: 12px 8px 8px 8px; }
QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left; left: 12px; padding: 0 6px; color: %5; }
QScrollArea { background: transparent; border: none; }
QToolTip { background-color: %16; color: %3; border: 1px solid %10; padding: 6px 8px; }
QTabWidget::pane { border: none; border-top: 1px solid %10; background: transparent; }
QTabBar::tab { background: transparent; color: %5; padding: 8px 16px; border: none; border-bottom: 2px solid transparent; margin-right: 4px; border-radius: 0; font-size: 12pt; }
QTabBar::tab:selected { background: transparent; color: %4; border-bottom: 2px solid %4; font-weight: 600; }
QTabBar::tab:hover:!selected { color: %7; }
QTabWidget#MainTabs::pane { border: none; background: transparent; border-radius: 0; top: 0; }
QTabWidget#MainTabs > QTabBar::tab { background: transparent; color: %5; padding: 10px 18px; margin-right: 8px; border-radius: 0; border-bottom: 2px solid transparent; font-size: 14pt; font-weight: 500; }
QTabWidget#MainTabs > QTabBar::tab:selected { background: transparent; color: %4; border-bottom: 2px solid %4; }
QTabWidget#FriendContentTabs::pane { border: none; background: transparent; top: 0; }
QTabWidget#FriendContentTabs > QTabBar::tab { background: transparent; color: %5; padding: 8px 16px; margin-right: 4px; border-radius: 0; border-bottom: 2px solid transparent; font-size: 12pt; }
QTabWidget#FriendContentTabs > QTabBar::tab:selected { background: transparent; color: %4; border-bottom: 2px solid %4; }
QWidget#ChatPanel { background-color: %17; }
QWidget#ChatHeader { background-color: %9; border-bottom: 1px solid %10; }
QLabel#ChatTitle { color: %3; font-size: 15pt; font-weight: 500; }
QScrollArea#ChatScroll, QScrollArea#ChatScroll > QWidget, QWidget#ChatMsgHost { background-color: %17; border: none; }
QWidget#ChatComposer { background-color: %9; border-top: 1px solid %10; }
QTextEdit#ChatInput { background-color: %6; border: 1px solid %10; border-radius: 8px; padding: 8px 10px; font-size: 13pt; }
QFrame#ChatBubbleSelf { background-color: %18; border-radius: 10px; }
QFrame#ChatBubblePeer { background-color: %19; border-radius: 10px; }
QLabel#ChatBubbleTextSelf { color: #ffffff; font-size: 13pt; background: transparent; }
QLabel#ChatBubbleTextPeer { color: %3; font-size: 13pt; background: transparent; }
QLabel#ChatMeta { color: %12; font-size: 10pt; background: transparent; }
QFrame#ChatBubbleSelf QLabel#ChatMeta { color: #e6f4ff; }
QLabel#DialogBody { color: %3; font-size: 14pt; padding: 0; margin: 0; }
QDialogButtonBox QPushButton { font-size: 13pt; min-height: 32px; min-width: 88px; }
/* The platform's stock icons on standard buttons (green tick, red cross, a dark X) suit neither theme. */
QDialogButtonBox { dialogbuttonbox-buttons-have-icons: 0; }
)QSS";

} // namespace

Kind kindFromId(const QString& id)
{
    return id.compare(QLatin1String("light"), Qt::CaseInsensitive) == 0 ? Light : Dark;
}

// Gives back the lower-case text that kindFromId() reads, so a kind stored as text and read again
// is unchanged. An id does not always survive the other way: "LIGHT" becomes Light and then
// "light".
QString idFromKind(Kind kind)
{
    return kind == Light ? QStringLiteral("light") : QStringLiteral("dark");
}

Colors colors(Kind kind)
{
    return kind == Light ? kLight : kDark;
}

// Goes through the preferences in their order, not in the order of the installed list: with
// {"Segoe UI", "Inter"} installed the answer is Inter.
QString sansFamilyFrom(const QStringList& installedFamilies)
{
    static const char* const candidates[] = {"Inter", "SF Pro Display", "Segoe UI", "Microsoft YaHei UI"};
    for (const char* c : candidates) {
        const QString name = QString::fromLatin1(c);
        if (installedFamilies.contains(name, Qt::CaseSensitive))
            return name;
    }
    // Reached when no candidate is installed, an empty list included. The result is then the name
    // of a family that is absent, so callers cannot take the returned name as proof that the font
    // exists.
    return QStringLiteral("Segoe UI");
}

QString sansFamily()
{
    // The database needs an existing QGuiApplication. Fonts that the program registers itself
    // count as installed, but only if they were added before this call.
    return sansFamilyFrom(QFontDatabase::families());
}

// Works in two passes: first each listed role gets one colour in all three groups, then three
// disabled text roles are overwritten. The base palette is copied, so the caller's own object
// stays as it was.
QPalette palette(Kind kind, const QPalette& base)
{
    const Colors c = colors(kind);
    // One row per role; several roles share a colour, such as Base and Button with surface.
    // HighlightedText is the normal text colour, because selection is a subdued background in both
    // tables: #16324a under #e8eef7 in the dark one. A role missing here keeps base's brush under
    // both kinds.
    const struct
    {
        QPalette::ColorRole role;
        // A reference into the local copy c, not a string of its own. It stays valid because c
        // outlives the table; building the rows from colors(kind) directly would leave them
        // pointing at a temporary that is gone.
        const QString& color;
    } roles[] = {
        {QPalette::Window, c.windowBg},
        {QPalette::Base, c.surface},
        {QPalette::Button, c.surface},
        {QPalette::AlternateBase, c.surfaceAlt},
        {QPalette::ToolTipBase, c.surfaceAlt},
        {QPalette::WindowText, c.text},
        {QPalette::Text, c.text},
        {QPalette::ButtonText, c.text},
        {QPalette::BrightText, c.text},
        {QPalette::HighlightedText, c.text},
        {QPalette::ToolTipText, c.text},
        {QPalette::PlaceholderText, c.textMuted},
        {QPalette::Link, c.accent},
        {QPalette::Highlight, c.selection},
    };
    QPalette p = base;
    for (const auto& r : roles) {
        const QBrush brush{QColor(r.color), Qt::SolidPattern};
        for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
            p.setBrush(g, r.role, brush);
    }
    // Has to come after the loop, which has just written the Disabled group too. In the dark theme
    // Disabled WindowText goes from #e8eef7 to #6d7e96 here; done earlier, the loop would put the
    // full text colour back and disabled labels would look enabled.
    p.setBrush(QPalette::Disabled, QPalette::WindowText, QBrush(QColor(c.textMuted)));
    p.setBrush(QPalette::Disabled, QPalette::Text, QBrush(QColor(c.textMuted)));
    p.setBrush(QPalette::Disabled, QPalette::ButtonText, QBrush(QColor(c.disabledText)));
    return p;
}

// The argument order below is the numbering of kTemplate: family is %1, windowBg %2, surface %9
// and the padding %22, which turns "8px %22px" into "8px 10px". QString::arg hands its arguments
// to the numbers that occur, lowest first. If a number vanished from the template, every argument
// from there on would land on a later number. The template's opening comment, which alone mentions
// %14 and %15, therefore has to stay: without it %16 would receive accentHover instead of popupBg.
QString styleSheet(Kind kind, const QString& family)
{
    const Colors c = colors(kind);
    // One multi-argument pass, so a value that happens to contain "%n" is never substituted
    // again.
    return QString::fromUtf8(kTemplate).arg(family, c.windowBg, c.text, c.accent, c.textMuted, c.surfaceAlt,
                                            c.textSecondary, c.success, c.surface, c.border, c.disabledBg,
                                            c.disabledText, c.onAccent, c.accentHover, c.accentPressed,
                                            c.popupBg, c.chatBg, c.bubbleSelf, c.bubblePeer, c.danger,
                                            c.selection, QString::number(kItemPaddingX));
}

// The order matters: the style first, then palette and font, and the sheet last, so that it is
// laid over a finished base. The sheet decides where both speak; the palette serves whatever is
// drawn without a rule.
void apply(QApplication& app, Kind kind)
{
    // create() returns null when the style is not available, and then the present style stays.
    // QApplication takes ownership of the new style, so nothing is freed here.
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion")))
        QApplication::setStyle(fusion);

    // A Kind can hold a number outside the enum after a cast. Everything but Light becomes Dark
    // here, so palette and sheet get the same kind.
    const Kind k = kind == Light ? Light : Dark;
    // The base is the palette in force at this moment, after the style change. On a second call it
    // can already hold the colours of the first, which makes no difference to the theme's roles,
    // as each is written again.
    QApplication::setPalette(palette(k, QApplication::palette()));

    const QString family = sansFamily();
    QFont font(family);
    // The same 13 points as the sheet's first rule, so text measured with the application font and
    // text styled by the sheet have one size. Change both together.
    font.setPointSize(13);
    font.setWeight(QFont::Normal);
    font.setItalic(false);
    QApplication::setFont(font);

    app.setStyleSheet(styleSheet(k, family));
}

void apply(QApplication& app, const QString& themeId)
{
    apply(app, kindFromId(themeId));
}

} // namespace Theme
