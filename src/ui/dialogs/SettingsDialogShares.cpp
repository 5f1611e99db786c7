// The "共享列表" tab: the shares of the working preferences, adding, changing the visibility,
// removing, and the friend and tag filter. Changes stay in workPrefs until "保存".

#include "ui/dialogs/SettingsDialog.h"

#include "api/ApiClient.h"
#include "api/JsonUtil.h"
#include "ui/kit/AppMessage.h"
#include "ui/kit/Widgets.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QEventLoop>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <memory>

namespace {

// Codes are written in this spelling, but stored ones are compared without regard to case, so
// preferences that hold "self_only" still count as self only.
const QString kSelfOnly = QStringLiteral("SELF_ONLY");
const QString kFriendAllow = QStringLiteral("FRIEND_ALLOW");

// One wait for the friend and tag lists, shared by the editor, both replies and the timer,
// so a reply that comes after the editor moved on writes into state that still exists.
struct Wait
{
    QEventLoop loop;
    QJsonArray friends;
    QJsonArray tags;
    // Done means that a reply came, ok that it succeeded. A failed reply sets only done, so the
    // wait need not run to its time limit.
    bool friendsDone = false;
    bool tagsDone = false;
    bool friendsOk = false;
    bool tagsOk = false;
    // Also tested before the loop starts: quit has no effect on a loop that is not running yet, so
    // if both replies came at once, an unconditional exec would wait with nothing left to stop it.
    bool ended = false;

    // Called by the second reply, by the timer and on the path without an api. Only the first call
    // counts.
    void end()
    {
        if (ended)
            return;
        ended = true;
        loop.quit();
    }
};

// What one check box needs: the ID that is stored and the name that is shown.
struct Entry
{
    qint64 id = 0;
    QString text;
};

QList<Entry> friendEntries(const QJsonArray& friends)
{
    QList<Entry> out;
    for (const QJsonValue& v : friends) {
        const QJsonObject f = v.toObject();
        const QString nickname = f.value(QStringLiteral("nickname")).toString();
        const QString username = f.value(QStringLiteral("username")).toString();
        Entry e;
        e.id = JsonUtil::toWholeInt64(f.value(QStringLiteral("userId")));
        e.text = !nickname.isEmpty() && nickname != username
                     ? QStringLiteral("%1（%2）").arg(nickname, username)
                     : username;
        if (e.id >= 1 && !e.text.isEmpty())
            out.append(e);
    }
    return out;
}

QList<Entry> tagEntries(const QJsonArray& tags)
{
    QList<Entry> out;
    for (const QJsonValue& v : tags) {
        const QJsonObject t = v.toObject();
        Entry e;
        e.id = JsonUtil::toWholeInt64(t.value(QStringLiteral("id")));
        e.text = t.value(QStringLiteral("name")).toString();
        if (e.id >= 1 && !e.text.isEmpty())
            out.append(e);
    }
    return out;
}

// One of the four groups of the filter editor and the list it edits.
struct Group
{
    // Points into the share being edited. It must be set before buildGroup, which reads it to tick
    // the boxes.
    QList<qint64>* target = nullptr;
    bool loaded = false;  // its list arrived; otherwise the stored IDs stay as they are
    bool touched = false; // the user changed a box: only then is the list rewritten
    // In the order shown, which is also the order of the IDs written back.
    QList<QPair<QCheckBox*, qint64>> boxes;
};

// Builds one scrollable column of boxes and records them in g. The toggle handlers keep a
// reference to g, so it must stay at its address as long as the boxes live.
QGroupBox* buildGroup(const QString& title, const QList<Entry>& entries, bool loaded, Group& g,
                      QWidget* parent)
{
    auto* box = new QGroupBox(title, parent);
    auto* outer = new QVBoxLayout(box);
    auto* scroll = new QScrollArea(box);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget(scroll);
    auto* v = new QVBoxLayout(content);
    v->setContentsMargins(4, 4, 4, 4);
    g.loaded = loaded;
    if (loaded) {
        for (const Entry& e : entries) {
            // Names come from other users: "&" would otherwise turn into a shortcut mark.
            auto* check =
                new QCheckBox(QString(e.text).replace(QLatin1Char('&'), QStringLiteral("&&")), content);
            // Ticked before the handler is connected, so presetting the stored IDs does not count
            // as a change by the user.
            check->setChecked(g.target->contains(e.id));
            QObject::connect(check, &QCheckBox::toggled, content, [&g] { g.touched = true; });
            g.boxes.append({check, e.id});
            v->addWidget(check);
        }
    }
    // A list with no entries and one that failed to load both leave the column without boxes; the
    // text tells them apart.
    if (g.boxes.isEmpty()) {
        v->addWidget(
            UiKit::label(loaded ? QStringLiteral("（无）") : QStringLiteral("（未能加载，保留原设置）"),
                         content, "MutedLabel"));
    }
    v->addStretch(1);
    // Set after the content has its layout, as QScrollArea requires for the widget to show.
    scroll->setWidget(content);
    outer->addWidget(scroll);
    // A list that did not arrive cannot be edited: what is stored stays in force.
    box->setEnabled(loaded);
    return box;
}

} // namespace

// --- labels ---------------------------------------------------------------------------------

QString SettingsDialog::visibilityLabel(const QString& code)
{
    // Anything but the self-only code, an empty or unknown one included, reads as visible to
    // friends.
    return code.compare(kSelfOnly, Qt::CaseInsensitive) == 0 ? QStringLiteral("本人可见")
                                                             : QStringLiteral("好友可见");
}

QString SettingsDialog::visibilityCode(const QString& label)
{
    // Compares the exact text, so the items offered in pickVisibility must match these labels
    // letter for letter; other text counts as visible to friends.
    return label == QStringLiteral("本人可见") ? kSelfOnly : kFriendAllow;
}

QString SettingsDialog::shareListLabel(const ShareItemConfig& share) const
{
    const QString kind = share.type.compare(QLatin1String("FILE"), Qt::CaseInsensitive) == 0
                             ? QStringLiteral("文件")
                             : QStringLiteral("目录");
    QString vis = visibilityLabel(share.visibility);
    const bool filtered = !share.allowFriends.isEmpty() || !share.denyFriends.isEmpty() ||
                          !share.allowTags.isEmpty() || !share.denyTags.isEmpty();
    if (share.visibility.compare(kFriendAllow, Qt::CaseInsensitive) == 0 && filtered)
        vis += QStringLiteral("·已设筛选");
    // A filtered folder reads "[目录] D:/pub  （好友可见·已设筛选）". The three parts go in with one arg call,
    // so a path that contains "%3" is not filled in again.
    return QStringLiteral("[%1] %2  （%3）").arg(kind, share.path, vis);
}

// --- the list -------------------------------------------------------------------------------

void SettingsDialog::reloadSharesList()
{
    // Rows follow the order of workPrefs.shares, and editing and removing use the row as an index
    // into it, so a change to the shares has to be followed by this call. It leaves nothing
    // selected.
    shareList->clear();
    for (const ShareItemConfig& s : workPrefs.shares)
        shareList->addItem(shareListLabel(s));
    shareList->setCurrentRow(-1);
}

void SettingsDialog::addShare()
{
    if (shareBusy)
        return;
    QDialog chooser(this);
    chooser.setWindowTitle(QStringLiteral("添加共享"));
    chooser.setMinimumWidth(360);
    auto* v = new QVBoxLayout(&chooser);
    v->setContentsMargins(20, 20, 20, 16);
    v->setSpacing(20);
    auto* body = new QLabel(QStringLiteral("添加共享目录还是文件？"), &chooser);
    body->setObjectName(QStringLiteral("DialogBody"));
    body->setWordWrap(true);
    v->addWidget(body);
    auto* row = new QHBoxLayout();
    row->setSpacing(8);
    row->addStretch(1);
    auto* cancel = new QPushButton(QStringLiteral("取消"), &chooser);
    auto* file = new QPushButton(QStringLiteral("文件"), &chooser);
    QPushButton* folder = UiKit::button(QStringLiteral("目录"), &chooser, "PrimaryButton");
    row->addWidget(cancel);
    row->addWidget(file);
    row->addWidget(folder);
    v->addLayout(row);
    bool wantFile = false;
    QObject::connect(cancel, &QPushButton::clicked, &chooser, &QDialog::reject);
    QObject::connect(file, &QPushButton::clicked, &chooser, [&] {
        // File and folder both end in Accepted, so the flag is what tells them apart.
        wantFile = true;
        chooser.accept();
    });
    QObject::connect(folder, &QPushButton::clicked, &chooser, &QDialog::accept);
    if (chooser.exec() != QDialog::Accepted)
        return;

    // A local share: it joins workPrefs only after a path and a visibility were chosen, so a
    // cancel at either step leaves the list unchanged.
    ShareItemConfig share;
    share.type = QStringLiteral("DIR");
    share.visibility = kFriendAllow;
    if (wantFile) {
        share.path = pickFile(this, QStringLiteral("选择共享文件"), QString());
        share.type = QStringLiteral("FILE");
    } else {
        share.path = pickFolder(this, QStringLiteral("选择共享目录"), QString());
    }
    if (share.path.isEmpty())
        return;
    // pickVisibility runs nested event loops in which another share command could arrive; the flag
    // makes such a call return at once.
    shareBusy = true;
    const QString code = pickVisibility(&share);
    shareBusy = false;
    if (code.isEmpty())
        return;
    workPrefs.shares.append(share);
    reloadSharesList();
}

void SettingsDialog::editSelectedShare()
{
    if (shareBusy)
        return;
    const int row = shareList->currentRow();
    if (row < 0 || row >= workPrefs.shares.size()) {
        AppMessage::information(this, QStringLiteral("提示"), QStringLiteral("请先选中一项共享"));
        return;
    }
    // The pointer below goes into the list itself, and an append or removal during the nested
    // loops could move or destroy the element. The flag keeps both out until the call returns.
    shareBusy = true;
    const QString code = pickVisibility(&workPrefs.shares[row]);
    shareBusy = false;
    if (code.isEmpty())
        return;
    reloadSharesList();
    // The reload cleared the selection; restoring it lets the user go on with the same share.
    shareList->setCurrentRow(row);
}

void SettingsDialog::removeSelectedShare()
{
    if (shareBusy)
        return;
    const int row = shareList->currentRow();
    if (row < 0 || row >= workPrefs.shares.size())
        return;
    // Only the entry goes, not the file or folder behind it. The reload leaves nothing selected,
    // so a second click removes nothing more.
    workPrefs.shares.removeAt(row);
    reloadSharesList();
}

// --- visibility -----------------------------------------------------------------------------

QString SettingsDialog::pickVisibility(ShareItemConfig* share) const
{
    const QStringList items{QStringLiteral("好友可见"), QStringLiteral("本人可见")};
    // An index into items: 1 for self only, 0 for the rest, which is the same reading as in
    // visibilityLabel.
    const int current = share && share->visibility.compare(kSelfOnly, Qt::CaseInsensitive) == 0 ? 1 : 0;
    const QString chosen = pickItem(const_cast<SettingsDialog*>(this), QStringLiteral("可见性"),
                                    QStringLiteral("请选择可见范围"), items, current);
    if (chosen.isEmpty())
        return QString();
    const QString code = visibilityCode(chosen);
    if (!share)
        return code;
    share->visibility = code;
    // The filters narrow down friends, so self only empties them; going back to friends later
    // starts without any.
    if (code == kSelfOnly) {
        share->allowFriends.clear();
        share->denyFriends.clear();
        share->allowTags.clear();
        share->denyTags.clear();
    } else {
        // The result is not used: cancelling the filter keeps the visibility just chosen and
        // leaves the four lists as they were.
        editShareAcl(share);
    }
    return code;
}

bool SettingsDialog::editShareAcl(ShareItemConfig* share) const
{
    if (!share)
        return false;
    auto* self = const_cast<SettingsDialog*>(this);
    // A dialog that is not on screen to begin with would look closed after the wait, so that check
    // applies only if it was visible here.
    const bool shownAtStart = isVisible();

    // The timer and both reply handlers hold this too, so it survives an early return below; the
    // timer's hold lasts until it fires.
    auto wait = std::make_shared<Wait>();
    QTimer::singleShot(listWaitMs, &wait->loop, [wait] { wait->end(); });
    if (api) {
        // The two requests run side by side and whichever reply comes second ends the wait. With
        // friends after 1 s and tags after 3 s it ends at 3 s; if one stays out, the timer ends it
        // after listWaitMs.
        api->listFriends([wait](bool ok, const QJsonObject& data, const QString&) {
            if (ok) {
                wait->friends = data.value(QStringLiteral("_array")).toArray();
                wait->friendsOk = true;
            }
            wait->friendsDone = true;
            if (wait->tagsDone)
                wait->end();
        });
        api->listFriendTags([wait](bool ok, const QJsonObject& data, const QString&) {
            if (ok) {
                wait->tags = data.value(QStringLiteral("_array")).toArray();
                wait->tagsOk = true;
            }
            wait->tagsDone = true;
            if (wait->friendsDone)
                wait->end();
        });
    } else {
        wait->end();
    }
    // The share is addressed in place: no input may reach the settings dialog meanwhile.
    if (!wait->ended)
        wait->loop.exec(QEventLoop::ExcludeUserInputEvents);
    // Closed meanwhile (a logout ran in the wait): nothing to edit any more.
    if (shownAtStart && !isVisible())
        return false;
    // What arrived by now counts; a side still missing is treated as failed.
    const bool friendsOk = wait->friendsOk && wait->friendsDone;
    // The two sides are independent: if only the tags fail, the friend groups can still be edited.
    const bool tagsOk = wait->tagsOk && wait->tagsDone;
    const QList<Entry> friends = friendsOk ? friendEntries(wait->friends) : QList<Entry>();
    const QList<Entry> tags = tagsOk ? tagEntries(wait->tags) : QList<Entry>();

    // Before the editor: its check boxes refer to these while they live.
    Group groups[4];
    QDialog editor(self);
    editor.setWindowTitle(QStringLiteral("好友可见范围"));
    editor.resize(420, 480);
    auto* v = new QVBoxLayout(&editor);
    v->addWidget(new QLabel(
        QStringLiteral("默认对所有好友可见。勾选「仅指定」后只对白名单可见；「排除」优先于白名单。"),
        &editor));
    auto* area = new QHBoxLayout();
    auto* left = new QVBoxLayout();
    auto* right = new QVBoxLayout();
    // Groups 0 and 1 hold friends, 2 and 3 tags, with the allow list first in each pair. The calls
    // below rely on this order when they hand over friends or tags.
    groups[0].target = &share->allowFriends;
    groups[1].target = &share->denyFriends;
    groups[2].target = &share->allowTags;
    groups[3].target = &share->denyTags;
    left->addWidget(buildGroup(QStringLiteral("仅指定好友可见"), friends, friendsOk, groups[0], &editor), 1);
    left->addWidget(buildGroup(QStringLiteral("排除好友"), friends, friendsOk, groups[1], &editor), 1);
    right->addWidget(buildGroup(QStringLiteral("仅指定标签可见"), tags, tagsOk, groups[2], &editor), 1);
    right->addWidget(buildGroup(QStringLiteral("排除标签"), tags, tagsOk, groups[3], &editor), 1);
    area->addLayout(left, 1);
    area->addLayout(right, 1);
    v->addLayout(area, 1);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &editor);
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("确定"));
    buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("取消"));
    v->addWidget(buttons);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &editor, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &editor, &QDialog::reject);

    // The lists are written only after OK, so a cancel needs no undo.
    if (editor.exec() != QDialog::Accepted)
        return false;
    for (Group& g : groups) {
        // Rewriting drops stored IDs that have no box. With 5 and 9 stored and a reply that lists
        // 5 and 7, an untouched group keeps 5 and 9; ticking 7 makes it 5 and 7, and 9 is gone.
        if (!g.loaded || !g.touched)
            continue;
        QList<qint64> ids;
        for (const auto& [check, id] : g.boxes) {
            // An ID repeated in the reply has several boxes but is stored once, as soon as one of
            // them is ticked.
            if (check->isChecked() && !ids.contains(id))
                ids.append(id);
        }
        *g.target = ids;
    }
    return true;
}
