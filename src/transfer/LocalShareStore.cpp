#include "transfer/LocalShareStore.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>

namespace {

const QString kUnsafePath = QStringLiteral("unsafe path");
const QString kNotFound = QStringLiteral("not found");
const QString kEscapes = QStringLiteral("path escapes share root");

// Peers may send backslash separators and stray slashes at either end. Repeated slashes
// inside the text stay; trimming comes last, so a slash behind leading white space
// survives.
QString normalizeRel(const QString& in)
{
    QString s = in;
    s.replace(QLatin1Char('\\'), QLatin1Char('/'));
    qsizetype from = 0;
    while (from < s.size() && s.at(from) == QLatin1Char('/'))
        ++from;
    qsizetype to = s.size();
    while (to - from >= 2 && s.at(to - 1) == QLatin1Char('/'))
        --to;
    return s.mid(from, to - from).trimmed();
}

bool isUnsafe(const QString& in)
{
    if (in.contains(QChar(0)))
        return true;
    const QStringList parts = normalizeRel(in).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString& part : parts) {
        if (part == QLatin1String(".") || part == QLatin1String(".."))
            return true;
    }
    return false;
}

// Both paths cleaned. A sibling whose name merely begins with the root's name
// (/srv/share2 beside /srv/share) is not inside.
bool isWithin(const QString& path, const QString& root)
{
    if (path == root)
        return true;
    if (root.endsWith(QLatin1Char('/')))
        return path.startsWith(root);
    return path.size() > root.size() && path.startsWith(root) && path.at(root.size()) == QLatin1Char('/');
}

qint64 mtimeMs(const QFileInfo& fi)
{
    return fi.lastModified().toMSecsSinceEpoch();
}

// Where a normalised, non-empty shared path leads, or why it leads nowhere.
struct Target
{
    QString error; // empty when the target may be used
    const LocalShareStore::Root* root = nullptr;
    QString lexical; // root joined with the remainder, cleaned; names the item as shared
    QString path;    // where the item really is: lexical, or its canonical form past a link
    QFileInfo info;  // of path
    // The root with its own links followed; filled when a link below it had to be checked.
    QString rootCanonical;
};

// Where a path really leads, or an empty text when it leads nowhere. Qt gives back the path
// unchanged when the lookup fails for another reason than a missing file (a link loop, a
// folder that may not be searched), so a result must name something that exists.
QString canonicalPath(const QString& path)
{
    const QString canonical = QFileInfo(path).canonicalFilePath();
    if (canonical.isEmpty() || !QFileInfo::exists(canonical))
        return QString();
    return canonical;
}

QString canonicalRoot(const LocalShareStore::Root& root)
{
    return canonicalPath(root.absPath);
}

Target locate(const QList<LocalShareStore::Root>& roots, const QString& p)
{
    Target t;
    const qsizetype slash = p.indexOf(QLatin1Char('/'));
    const QString rootId = slash < 0 ? p : p.left(slash);
    const QString remainder = slash < 0 ? QString() : p.mid(slash + 1);
    for (const LocalShareStore::Root& r : roots) {
        if (r.id == rootId) {
            t.root = &r;
            break;
        }
    }
    if (!t.root) {
        t.error = kNotFound;
        return t;
    }

    if (remainder.isEmpty()) {
        // The root itself, as the user configured it (it may be a link of the user's).
        t.lexical = t.path = t.root->absPath;
        t.info = QFileInfo(t.path);
        if (!t.info.exists())
            t.error = kNotFound; // a root that no longer exists serves nothing
        return t;
    }

    // Trimming the remainder can turn its first part into a dot step (" ../x").
    if (isUnsafe(normalizeRel(remainder))) {
        t.error = kUnsafePath;
        return t;
    }
    const QString cleanRoot = QDir::cleanPath(t.root->absPath);
    // An absolute remainder ("share0//etc/hosts") stands for itself when joined.
    t.lexical = QDir::cleanPath(QDir(t.root->absPath).filePath(remainder));
    if (!isWithin(t.lexical, cleanRoot)) {
        t.error = kEscapes;
        return t;
    }
    // Even when it lands inside ("share0//srv/share/x" for the root /srv/share), a path
    // with empty segments is not one this store ever hands out.
    const QStringList parts = remainder.split(QLatin1Char('/'));
    if (parts.contains(QString())) {
        t.error = kUnsafePath;
        return t;
    }

    // Walk down from the root without following links. With no "." or ".." steps left,
    // a path that meets no link below the root cannot leave it, so the common case costs
    // one lstat per segment instead of resolving the whole path.
    QString walked = cleanRoot;
    bool linked = false;
    for (const QString& part : parts) {
        if (!walked.endsWith(QLatin1Char('/')))
            walked += QLatin1Char('/');
        walked += part;
        t.info = QFileInfo(walked);
        if (t.info.isSymLink()) {
            linked = true;
            break;
        }
        if (!t.info.exists()) {
            t.error = kNotFound;
            return t;
        }
    }
    if (!linked) {
        t.path = walked;
        return t;
    }

    // A link below the root: where it leads must lie inside wherever the root leads.
    t.rootCanonical = canonicalRoot(*t.root);
    if (t.rootCanonical.isEmpty()) {
        t.error = kNotFound;
        return t;
    }
    t.path = canonicalPath(t.lexical);
    if (t.path.isEmpty()) {
        t.error = kNotFound; // missing, or a dangling or looping link
        return t;
    }
    if (!isWithin(t.path, t.rootCanonical)) {
        t.error = kEscapes;
        return t;
    }
    t.info = QFileInfo(t.path);
    return t;
}

QJsonObject fileEntry(const QString& name, const QString& relPath, const QString& shareId,
                      const QFileInfo& fi)
{
    QJsonObject e;
    e.insert(QStringLiteral("name"), name);
    e.insert(QStringLiteral("type"), QStringLiteral("FILE"));
    e.insert(QStringLiteral("relPath"), relPath);
    e.insert(QStringLiteral("shareId"), shareId);
    e.insert(QStringLiteral("size"), fi.size());
    e.insert(QStringLiteral("mtime"), mtimeMs(fi));
    return e;
}

} // namespace

LocalShareStore::LocalShareStore(const QList<ShareItemConfig>& items)
{
    reload(items);
}

void LocalShareStore::reload(const QList<ShareItemConfig>& items)
{
    roots.clear();
    int n = 0;
    for (const ShareItemConfig& item : items) {
        if (item.path.trimmed().isEmpty())
            continue;
        Root r;
        r.id = QStringLiteral("share%1").arg(n);
        r.absPath = QFileInfo(item.path).absoluteFilePath();
        r.name = QFileInfo(r.absPath).fileName();
        if (r.name.isEmpty())
            r.name = r.id;
        roots.append(r);
        ++n;
    }
}

QJsonObject LocalShareStore::list(const QString& relPath) const
{
    const QString p = normalizeRel(relPath);
    QJsonObject out;
    out.insert(QStringLiteral("path"), p);
    out.insert(QStringLiteral("entries"), QJsonArray());
    auto refuse = [&out](const QString& error) {
        out.insert(QStringLiteral("error"), error);
        return out;
    };

    if (isUnsafe(p))
        return refuse(kUnsafePath);

    QJsonArray entries;
    if (p.isEmpty()) {
        for (const Root& r : roots) {
            const QFileInfo fi(r.absPath);
            QJsonObject e;
            e.insert(QStringLiteral("name"), r.name);
            e.insert(QStringLiteral("type"), fi.isFile() ? QStringLiteral("FILE") : QStringLiteral("DIR"));
            e.insert(QStringLiteral("relPath"), r.id);
            e.insert(QStringLiteral("shareId"), r.id);
            if (fi.exists())
                e.insert(QStringLiteral("mtime"), mtimeMs(fi));
            if (fi.isFile())
                e.insert(QStringLiteral("size"), fi.size());
            entries.append(e);
        }
        out.insert(QStringLiteral("entries"), entries);
        return out;
    }

    Target t = locate(roots, p);
    if (!t.error.isEmpty())
        return refuse(t.error);

    if (t.info.isFile()) {
        entries.append(fileEntry(QFileInfo(t.lexical).fileName(), p, t.root->id, t.info));
        out.insert(QStringLiteral("entries"), entries);
        return out;
    }

    // The folder is read and sorted whole before the cut. Only links need resolving: the
    // folder itself is inside the root, so everything else in it is too.
    const QFileInfoList items =
        QDir(t.path).entryInfoList(QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
    const QString prefix = p + QLatin1Char('/');
    for (const QFileInfo& fi : items) {
        if (entries.size() >= kMaxListEntries)
            break;
        if (fi.isSymLink()) {
            if (t.rootCanonical.isEmpty())
                t.rootCanonical = canonicalRoot(*t.root);
            const QString dest = canonicalPath(fi.filePath());
            if (dest.isEmpty() || t.rootCanonical.isEmpty() || !isWithin(dest, t.rootCanonical))
                continue;
        }
        const QString name = fi.fileName();
        QJsonObject e;
        e.insert(QStringLiteral("name"), name);
        e.insert(QStringLiteral("type"), fi.isDir() ? QStringLiteral("DIR") : QStringLiteral("FILE"));
        e.insert(QStringLiteral("relPath"), QString(prefix + name));
        e.insert(QStringLiteral("shareId"), t.root->id);
        e.insert(QStringLiteral("mtime"), mtimeMs(fi));
        if (fi.isFile())
            e.insert(QStringLiteral("size"), fi.size());
        entries.append(e);
    }
    out.insert(QStringLiteral("entries"), entries);
    return out;
}

QString LocalShareStore::resolveFile(const QString& relPath) const
{
    const QString p = normalizeRel(relPath);
    if (p.isEmpty() || isUnsafe(p))
        return QString();
    const Target t = locate(roots, p);
    if (!t.error.isEmpty())
        return QString();
    // Past a link this is the link-free name, so the file opened is the one checked.
    return t.info.isFile() ? t.path : QString();
}
