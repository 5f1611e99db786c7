#pragma once

#include <QPalette>
#include <QString>
#include <QStringList>

class QApplication;

// The application's look: Fusion style, palette, font and one style sheet, in a dark and a
// light variant. Windows only set object names (and the session badge's "state" property);
// every colour, border and font size comes from here. GUI thread only.
namespace Theme {

enum Kind
{
    Dark = 0,
    Light = 1
};

// The 20 colours of one theme as "#rrggbb" texts.
struct Colors
{
    QString windowBg;
    QString surface;
    QString surfaceAlt;
    QString popupBg;
    QString text;
    QString textSecondary;
    QString textMuted;
    QString accent;
    QString accentHover;
    QString accentPressed;
    QString border;
    QString bubbleSelf;
    QString bubblePeer;
    QString chatBg;
    QString success;
    QString disabledBg;
    QString disabledText;
    QString onAccent;
    QString danger;
    QString selection;
};

// Light only for an id that is exactly "light" ignoring case; blanks are not trimmed, so
// " light" or an empty id is dark.
Kind kindFromId(const QString& id);
QString idFromKind(Kind kind);

Colors colors(Kind kind);

// The first of the preferred families that is installed, else "Segoe UI" (left to the font
// system's substitution, which supplies a sans face and merges CJK glyphs per character).
QString sansFamily();
QString sansFamilyFrom(const QStringList& installedFamilies);

// The palette of a kind, built on top of base (roles the theme does not name stay as base
// has them).
QPalette palette(Kind kind, const QPalette& base);

// The left and right padding the style sheet gives each list and tree item, in pixels.
inline constexpr int kItemPaddingX = 10;

// The application style sheet of a kind with the given font family filled in.
QString styleSheet(Kind kind, const QString& family);

// Replaces style, palette, font and style sheet of the whole application; the last call
// wins, so switching at run time restyles every open window.
void apply(QApplication& app, Kind kind);
void apply(QApplication& app, const QString& themeId);

} // namespace Theme
