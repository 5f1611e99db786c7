/*
 * Turns the preferences struct into indented JSON and back, through one path that loading and
 * saving both take from filePath(). Loading starts from the struct's default values and overwrites
 * a member only when the file holds a usable value for it. Saving builds the whole object from the
 * struct, so a new preference needs a line in both directions. Before replacing a file, saving
 * checks that its bytes still parse as an object, and has it moved aside if they don't.
 */
#include "app/LocalPrefs.h"

#include "api/JsonUtil.h"
#include "platform/RegularFile.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStandardPaths>

namespace {

// Order and duplicates are kept, and a value that is not an array gives an empty list. For example
// [7, "12", 2.5, -3, true] yields 7, 12 and 1: the fraction converts to 0, and both 0 and -3 fail
// the test for a positive ID.
QList<qint64> readIdList(const QJsonValue& v)
{
    QList<qint64> out;
    if (!v.isArray())
        return out;
    for (const QJsonValue& e : v.toArray()) {
        // Whole numbers, decimal strings and true count; everything else becomes 0 and is
        // dropped. (A variant would round a double without bound: 1e300 is undefined.)
        qint64 id = 0;
        if (e.isDouble() || e.isString())
            id = JsonUtil::toWholeInt64(e);
        else if (e.isBool())
            id = e.toBool() ? 1 : 0;
        if (id > 0)
            out.append(id);
    }
    return out;
}

QJsonArray writeIdList(const QList<qint64>& ids)
{
    QJsonArray a;
    for (qint64 id : ids)
        a.append(id);
    return a;
}

// True when the bytes hold a JSON object, i.e. something load() could have read.
bool isReadablePrefs(const QByteArray& bytes)
{
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &err);
    // Both tests are needed: a top-level array parses without error yet holds no preferences. An
    // empty file is a parse error, so it counts as unreadable too.
    return err.error == QJsonParseError::NoError && doc.isObject();
}

} // namespace

QString LocalPrefs::filePath()
{
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QDir().mkpath(dir);
    return QDir(dir).filePath(QStringLiteral("local-prefs.json"));
}

LocalPrefs LocalPrefs::load()
{
    LocalPrefs p;
    const QString path = filePath();
    QByteArray bytes;
    const RegularFile::Status st = RegularFile::readAll(path, &bytes);
    if (st == RegularFile::Status::NotRegular)
        qWarning(
            "LocalPrefs: %s is not a regular file; defaults are used and it is moved aside at the next save",
            qPrintable(path));
    // A missing file, as on a first run, ends here without a warning and yields the plain
    // defaults.
    if (st != RegularFile::Status::Ok)
        return p;
    // Broken JSON gives a null document and so an empty object; every lookup below then finds
    // nothing and the defaults stand.
    const QJsonDocument doc = QJsonDocument::fromJson(bytes);
    const QJsonObject o = doc.isObject() ? doc.object() : QJsonObject();

    const QJsonValue dl = o.value(QStringLiteral("downloadDir"));
    if (dl.isString())
        p.downloadDir = dl.toString();
    const QJsonValue fv = o.value(QStringLiteral("friendVisible"));
    if (fv.isBool())
        p.friendVisible = fv.toBool();
    const QJsonValue th = o.value(QStringLiteral("uiTheme"));
    const QString theme = th.isString() ? th.toString() : QString();
    // An accepted theme keeps its spelling, so "Light" stays "Light", while "blue" or a missing
    // value becomes "dark".
    p.uiTheme =
        theme.compare(QLatin1String("light"), Qt::CaseInsensitive) == 0 ? theme : QStringLiteral("dark");

    const QJsonValue shares = o.value(QStringLiteral("shares"));
    if (shares.isArray()) {
        for (const QJsonValue& ev : shares.toArray()) {
            // An entry that is not an object becomes an empty one, has no path and is dropped by
            // the check at the end of the loop.
            const QJsonObject e = ev.toObject();
            ShareItemConfig s;
            const QJsonValue path = e.value(QStringLiteral("path"));
            s.path = path.isString() ? path.toString() : QString();
            const QJsonValue type = e.value(QStringLiteral("type"));
            if (type.isString())
                s.type = type.toString();
            const QJsonValue vis = e.value(QStringLiteral("visibility"));
            if (vis.isString())
                s.visibility = vis.toString();
            s.allowFriends = readIdList(e.value(QStringLiteral("allowFriends")));
            s.denyFriends = readIdList(e.value(QStringLiteral("denyFriends")));
            s.allowTags = readIdList(e.value(QStringLiteral("allowTags")));
            s.denyTags = readIdList(e.value(QStringLiteral("denyTags")));
            if (!s.path.isEmpty())
                p.shares.append(std::move(s));
        }
    }
    return p;
}

bool LocalPrefs::save() const
{
    QJsonArray shareArray;
    for (const ShareItemConfig& s : shares) {
        QJsonObject e;
        e.insert(QStringLiteral("path"), s.path);
        e.insert(QStringLiteral("type"), s.type);
        e.insert(QStringLiteral("visibility"), s.visibility);
        e.insert(QStringLiteral("allowFriends"), writeIdList(s.allowFriends));
        e.insert(QStringLiteral("denyFriends"), writeIdList(s.denyFriends));
        e.insert(QStringLiteral("allowTags"), writeIdList(s.allowTags));
        e.insert(QStringLiteral("denyTags"), writeIdList(s.denyTags));
        shareArray.append(e);
    }
    QJsonObject o;
    o.insert(QStringLiteral("downloadDir"), downloadDir);
    o.insert(QStringLiteral("friendVisible"), friendVisible);
    o.insert(QStringLiteral("uiTheme"), uiTheme);
    o.insert(QStringLiteral("shares"), shareArray);

    const QString path = filePath();
    QByteArray existing;
    const RegularFile::Status existingStatus = RegularFile::readAll(path, &existing);
    if (existingStatus != RegularFile::Status::Missing) {
        // A file we cannot read back may be the user's only copy of their shares (a
        // half-edited file, another version's format): keep it beside the new one.
        const bool readable = existingStatus == RegularFile::Status::Ok && isReadablePrefs(existing);
        // An empty result means the move failed; stopping here keeps the commit below from
        // overwriting that file.
        if (!readable && RegularFile::moveAside(path).isEmpty())
            return false;
    }

    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly))
        return false;
    // The result needs no check here, because QSaveFile remembers a write error and commit() then
    // returns false without replacing the target.
    out.write(QJsonDocument(o).toJson(QJsonDocument::Indented));
    return out.commit();
}
