#include "ui/dialogs/TagUi.h"

#include "api/ApiClient.h"
#include "api/JsonUtil.h"
#include "ui/kit/AppMessage.h"
#include "ui/kit/FlowLayout.h"
#include "ui/kit/Widgets.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QJsonObject>
#include <QJsonValue>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <memory>

namespace TagUi {

namespace {

QLabel* mutedLabel(const QString& text, QWidget* parent, bool wrap)
{
    QLabel* l = UiKit::label(text, parent, "MutedLabel");
    l->setWordWrap(wrap);
    return l;
}

// While a chip's delete handler runs (it may sit in a question box's loop, where replies
// refill the host), old chips are only hidden and parked; they go once no handler can
// return into them.
constexpr const char* kBusy = "tagUiBusy";
constexpr const char* kParked = "tagUiParked";

void flushParked(QWidget* host)
{
    if (host->property(kBusy).toInt() > 0)
        return;
    for (QWidget* w : host->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (w->property(kParked).toBool()) {
            w->setProperty(kParked, false);
            w->deleteLater();
        }
    }
}

// Takes every item out of the host's layout; the widgets are hidden and go later.
void clearHost(QWidget* host)
{
    QLayout* layout = host->layout();
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->hide();
            w->setProperty(kParked, true);
        }
        delete item;
    }
    flushParked(host);
}

QIcon deleteIcon()
{
    QPixmap pm(16, 16);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing, true);
    QPen pen(QColor(QStringLiteral("#d70015")), 1.7, Qt::SolidLine, Qt::RoundCap, Qt::BevelJoin);
    p.setPen(pen);
    p.drawLine(QPointF(4.5, 4.5), QPointF(11.5, 11.5));
    p.drawLine(QPointF(11.5, 4.5), QPointF(4.5, 11.5));
    p.end();
    return QIcon(pm);
}

} // namespace

QList<TagEntry> tagsFrom(const QJsonArray& records)
{
    QList<TagEntry> out;
    for (const QJsonValue& v : records) {
        const QJsonObject o = v.toObject();
        const qint64 id = JsonUtil::toWholeInt64(o.value(QStringLiteral("id")));
        const QString name = o.value(QStringLiteral("name")).toString().trimmed();
        if (id < 1 || name.isEmpty())
            continue;
        out.append({id, name});
    }
    return out;
}

QString buttonText(const QString& text)
{
    QString t = text;
    t.replace(QLatin1Char('&'), QStringLiteral("&&"));
    return t;
}

QWidget* createTagChipHost(QWidget* parent)
{
    auto* host = new QWidget(parent);
    host->setObjectName(QStringLiteral("TagChipHost"));
    new FlowLayout(host, 0, 14, 12);
    host->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    return host;
}

void refillTagChips(QWidget* host, QButtonGroup* group, const QJsonArray& records,
                    const QSet<qint64>& checked, bool exclusive)
{
    if (!host || !qobject_cast<FlowLayout*>(host->layout()) || !group)
        return;
    for (QAbstractButton* b : group->buttons())
        group->removeButton(b);
    clearHost(host);
    group->setExclusive(exclusive);
    for (const TagEntry& t : tagsFrom(records)) {
        QPushButton* chip = UiKit::button(buttonText(t.second), host, "TagChip");
        chip->setCheckable(true);
        chip->setCursor(Qt::PointingHandCursor);
        chip->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
        chip->setProperty("tagId", t.first);
        chip->setChecked(checked.contains(t.first));
        group->addButton(chip);
        host->layout()->addWidget(chip);
    }
    host->updateGeometry();
}

QSet<qint64> checkedTagIds(const QButtonGroup* group)
{
    QSet<qint64> out;
    if (!group)
        return out;
    for (QAbstractButton* b : group->buttons()) {
        if (!b || !b->isChecked())
            continue;
        const qint64 id = b->property("tagId").toLongLong();
        if (id >= 1)
            out.insert(id);
    }
    return out;
}

void refillManageTagChips(QWidget* host, const QJsonArray& records, std::function<void(qint64)> onDelete)
{
    if (!host || !qobject_cast<FlowLayout*>(host->layout()))
        return;
    clearHost(host);
    const QIcon icon = deleteIcon();
    for (const TagEntry& t : tagsFrom(records)) {
        auto* chip = new QWidget(host);
        chip->setObjectName(QStringLiteral("TagManageChip"));
        chip->setAttribute(Qt::WA_StyledBackground, true);
        auto* h = new QHBoxLayout(chip);
        h->setContentsMargins(12, 2, 2, 2);
        h->setSpacing(4);
        h->addWidget(UiKit::label(t.second, chip, "TagManageName"));
        auto* del = new QPushButton(chip);
        del->setObjectName(QStringLiteral("TagDeleteIcon"));
        del->setFlat(true);
        // Beside a name field: never the default button that Return in the field presses.
        del->setAutoDefault(false);
        del->setFixedSize(22, 22);
        del->setCursor(Qt::PointingHandCursor);
        del->setToolTip(QStringLiteral("删除"));
        del->setIcon(icon);
        del->setIconSize(QSize(12, 12));
        h->addWidget(del);
        const qint64 id = t.first;
        QPointer<QWidget> hostGuard(host);
        QObject::connect(del, &QPushButton::clicked, chip, [onDelete, id, hostGuard] {
            if (!onDelete)
                return;
            if (hostGuard)
                hostGuard->setProperty(kBusy, hostGuard->property(kBusy).toInt() + 1);
            onDelete(id);
            if (hostGuard) {
                hostGuard->setProperty(kBusy, hostGuard->property(kBusy).toInt() - 1);
                flushParked(hostGuard);
            }
        });
        host->layout()->addWidget(chip);
    }
    host->updateGeometry();
}

bool runTagManager(QWidget* parent, ApiClient* api)
{
    if (!api)
        return false;
    QDialog dialog(parent);
    dialog.setModal(true);
    dialog.setWindowTitle(QStringLiteral("标签管理"));
    dialog.setMinimumWidth(420);
    auto* v = new QVBoxLayout(&dialog);
    v->setSpacing(12);
    v->addWidget(
        mutedLabel(QStringLiteral("点标签上的图标即可删除。标签用于给好友分组，也可在共享可见性里筛选。"),
                   &dialog, true));
    QWidget* host = createTagChipHost(&dialog);
    v->addWidget(host);
    QLabel* hint = mutedLabel(QStringLiteral("暂无标签"), &dialog, false);
    hint->hide();
    v->addWidget(hint);
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    auto* edit = new QLineEdit(&dialog);
    edit->setPlaceholderText(QStringLiteral("新标签名称"));
    row->addWidget(edit, 1);
    QPushButton* create = UiKit::button(QStringLiteral("创建"), &dialog, "PrimaryButton");
    row->addWidget(create);
    v->addLayout(row);
    auto* done = new QPushButton(QStringLiteral("完成"), &dialog);
    v->addWidget(done, 0, Qt::AlignRight);
    QObject::connect(done, &QPushButton::clicked, &dialog, &QDialog::accept);

    // Shared by the handlers; replies may outlive the dialog, so they hold guarded pointers.
    struct State
    {
        bool changed = false;
        std::function<void()> reload;
    };
    auto state = std::make_shared<State>();
    QPointer<QDialog> dlg(&dialog);
    QPointer<QWidget> hostGuard(host);
    QPointer<QLabel> hintGuard(hint);
    QPointer<QLineEdit> editGuard(edit);
    std::weak_ptr<State> weak = state;

    auto onDelete = [dlg, api, weak](qint64 id) {
        if (!dlg)
            return;
        if (!AppMessage::question(dlg, QStringLiteral("删除标签"),
                                  QStringLiteral("确定删除该标签？好友上的该标签会一并去掉。")))
            return;
        if (!dlg)
            return;
        api->deleteFriendTag(id, [dlg, weak](bool ok, const QJsonObject&, const QString& error) {
            auto s = weak.lock();
            if (!dlg || !s)
                return;
            if (ok) {
                s->changed = true;
                if (s->reload)
                    s->reload();
            } else {
                AppMessage::warning(dlg, QStringLiteral("删除失败"), error);
            }
        });
    };
    state->reload = [dlg, api, hostGuard, hintGuard, onDelete] {
        api->listFriendTags(
            [dlg, hostGuard, hintGuard, onDelete](bool ok, const QJsonObject& data, const QString& error) {
                if (!dlg || !hostGuard)
                    return;
                if (!ok) {
                    AppMessage::warning(dlg, QStringLiteral("加载标签失败"), error);
                    return;
                }
                const QJsonArray records = data.value(QStringLiteral("_array")).toArray();
                refillManageTagChips(hostGuard, records, onDelete);
                if (hintGuard)
                    hintGuard->setVisible(records.isEmpty());
            });
    };
    QObject::connect(create, &QPushButton::clicked, &dialog, [dlg, editGuard, api, weak] {
        if (!dlg || !editGuard)
            return;
        const QString name = editGuard->text().trimmed();
        if (name.isEmpty()) {
            AppMessage::information(dlg, QStringLiteral("提示"), QStringLiteral("请输入标签名称"));
            return;
        }
        api->createFriendTag(name, [dlg, editGuard, weak](bool ok, const QJsonObject&, const QString& error) {
            auto s = weak.lock();
            if (!dlg || !s)
                return;
            if (ok) {
                s->changed = true;
                if (editGuard)
                    editGuard->clear();
                if (s->reload)
                    s->reload();
            } else {
                AppMessage::warning(dlg, QStringLiteral("创建失败"), error);
            }
        });
    });
    QObject::connect(edit, &QLineEdit::returnPressed, create, &QPushButton::click);
    // Return in the name field creates once: as the default button "创建" would be pressed
    // a second time, and the second request fails on the name the first one took.
    UiKit::noDefaultButton(&dialog);

    state->reload();
    dialog.exec();
    const bool changed = state->changed;
    state->reload = nullptr;
    return changed;
}

bool runTagPicker(QWidget* parent, ApiClient* api, const QSet<qint64>& initial, QList<qint64>* chosen)
{
    if (!api || !chosen)
        return false;
    QDialog dialog(parent);
    dialog.setModal(true);
    dialog.setWindowTitle(QStringLiteral("设置标签"));
    dialog.setMinimumWidth(420);
    auto* v = new QVBoxLayout(&dialog);
    v->setSpacing(12);
    v->addWidget(mutedLabel(QStringLiteral("可同时选择多个标签"), &dialog, false));
    QWidget* host = createTagChipHost(&dialog);
    v->addWidget(host);
    QLabel* hint = mutedLabel(QStringLiteral("暂无标签，请点「管理标签」创建"), &dialog, true);
    hint->hide();
    v->addWidget(hint);
    auto* row = new QHBoxLayout;
    auto* manage = new QPushButton(QStringLiteral("管理标签"), &dialog);
    row->addWidget(manage);
    row->addStretch(1);
    auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    row->addWidget(box);
    v->addLayout(row);
    QObject::connect(box, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(box, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    auto* group = new QButtonGroup(&dialog);
    group->setExclusive(false);

    QPointer<QDialog> dlg(&dialog);
    QPointer<QWidget> hostGuard(host);
    QPointer<QLabel> hintGuard(hint);
    QPointer<QButtonGroup> groupGuard(group);
    const QSet<qint64> initialIds = initial;
    auto reload = [dlg, api, hostGuard, hintGuard, groupGuard, initialIds] {
        api->listFriendTags([dlg, hostGuard, hintGuard, groupGuard,
                             initialIds](bool ok, const QJsonObject& data, const QString& error) {
            if (!dlg || !hostGuard || !groupGuard)
                return;
            if (!ok) {
                AppMessage::warning(dlg, QStringLiteral("加载标签失败"), error);
                return;
            }
            const QSet<qint64> ids = groupGuard->buttons().isEmpty() ? initialIds : checkedTagIds(groupGuard);
            refillTagChips(hostGuard, groupGuard, data.value(QStringLiteral("_array")).toArray(), ids, false);
            if (hintGuard)
                hintGuard->setVisible(groupGuard->buttons().isEmpty());
        });
    };
    QObject::connect(manage, &QPushButton::clicked, &dialog, [dlg, api, reload] {
        if (!dlg)
            return;
        if (runTagManager(dlg, api) && dlg)
            reload();
    });

    reload();
    if (dialog.exec() != QDialog::Accepted)
        return false;
    chosen->clear();
    for (qint64 id : checkedTagIds(group))
        chosen->append(id);
    return true;
}

} // namespace TagUi
