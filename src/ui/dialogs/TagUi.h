#pragma once

#include <QJsonArray>
#include <QList>
#include <QPair>
#include <QSet>
#include <QString>

#include <functional>

class ApiClient;
class QButtonGroup;
class QWidget;

// The friend-tag toolkit shared by the friends manager and the main window: a host whose
// chips wrap like words, checkable chips for choosing tags, name chips with a delete icon
// for managing them, the tag manager dialog and the tag picker dialog. GUI thread only.
//
// Old chips are hidden and deleted later, never at once: a refill may run from a reply
// handled inside a chip's own question box, which returns into that chip's click handler
// afterwards; until every such handler has returned, the old chips stay parked.
namespace TagUi {

// One tag as shown: ID (1 or more) and trimmed, non-empty name, in the records' order.
using TagEntry = QPair<qint64, QString>;
QList<TagEntry> tagsFrom(const QJsonArray& records);

// A button text shows "&" as itself (Qt reads a single "&" as a shortcut mark).
QString buttonText(const QString& text);

QWidget* createTagChipHost(QWidget* parent);
void refillTagChips(QWidget* host, QButtonGroup* group, const QJsonArray& records,
                    const QSet<qint64>& checked, bool exclusive);
QSet<qint64> checkedTagIds(const QButtonGroup* group);
void refillManageTagChips(QWidget* host, const QJsonArray& records, std::function<void(qint64)> onDelete);

// Modal; true when a tag was created or deleted while it was open.
bool runTagManager(QWidget* parent, ApiClient* api);
// Modal; true when confirmed with OK, `chosen` then holds the checked tag IDs.
bool runTagPicker(QWidget* parent, ApiClient* api, const QSet<qint64>& initial, QList<qint64>* chosen);

} // namespace TagUi

using TagUi::checkedTagIds;
using TagUi::createTagChipHost;
using TagUi::refillManageTagChips;
using TagUi::refillTagChips;
using TagUi::runTagManager;
using TagUi::runTagPicker;
