/*
 * Turns style sheet text into a list of selector and property records by plain splitting, and
 * compares colours channel by channel. parseRules runs stripComments first, so braces, colons and
 * semicolons inside comments can't disturb the splitting.
 */
#pragma once

#include <QColor>
#include <QList>
#include <QMap>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <cstdlib>

// Helpers for the UI kit tests: reading an application style sheet back rule by rule and
// comparing rendered colours.
namespace UiKitTestUtil {

struct QssRule
{
    QString selectors;            // as written, e.g. "QFrame#Card, QWidget#Card"
    QMap<QString, QString> props; // property -> value, trimmed
};

inline QString stripComments(QString sheet)
{
    static const QRegularExpression comment(QStringLiteral(R"(/\*.*?\*/)"),
                                            QRegularExpression::DotMatchesEverythingOption);
    return sheet.remove(comment);
}

inline QList<QssRule> parseRules(const QString& sheet)
{
    QList<QssRule> rules;
    const QStringList blocks = stripComments(sheet).split(QLatin1Char('}'), Qt::SkipEmptyParts);
    for (const QString& block : blocks) {
        const int brace = block.indexOf(QLatin1Char('{'));
        // Text after the last closing brace, such as a final newline, has no opening brace and is
        // dropped.
        if (brace < 0)
            continue;
        QssRule r;
        r.selectors = block.left(brace).simplified();
        for (const QString& decl : block.mid(brace + 1).split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
            const int colon = decl.indexOf(QLatin1Char(':'));
            if (colon < 0)
                continue;
            // Only the first colon separates, so "image: url(:/a.png)" gives "image" and
            // "url(:/a.png)". A property repeated within one rule keeps its last value, while
            // rules with equal selectors stay separate entries.
            r.props.insert(decl.left(colon).trimmed(), decl.mid(colon + 1).trimmed());
        }
        rules.append(r);
    }
    return rules;
}

inline bool colorNear(const QColor& a, const QColor& b, int tolerance)
{
    // The tolerance is inclusive and alpha is ignored: red 100 against 103 passes at 3 and fails
    // at 2.
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

} // namespace UiKitTestUtil
