#pragma once

#include "app/LocalPrefs.h"

#include <QJsonObject>
#include <QList>
#include <QString>

// The shares one peer user may see, numbered as that peer sees them ("share0", "share1",
// ...), and the two questions a peer's requests lead to: what lies under a shared path,
// and which local file a shared path names.
//
// Peers never see local paths. Every path they send or receive is a shared relative path
// whose first segment is a root id ("share0/music/a.mp3"); backslash separators and
// leading or trailing slashes are accepted and normalised. A path is refused when it
// holds NUL, a "." or ".." segment, an empty segment or an absolute remainder, and it
// must still lie inside its root once symbolic links are followed: a link inside a share
// that points outside it is neither listed nor resolved.
//
// The store reads the file system on every call and keeps nothing but its roots. It is a
// plain value, used on the engine's network thread only; copies share the root list.
class LocalShareStore
{
public:
    struct Root
    {
        QString id;      // "share%1", numbered over the non-blank configured paths
        QString absPath; // the configured path made absolute; no link resolution
        QString name;    // last component of absPath, or the id for a file-system root
    };

    // Most entries a folder listing returns; the root listing is not limited.
    static constexpr int kMaxListEntries = 500;

    LocalShareStore() = default;
    explicit LocalShareStore(const QList<ShareItemConfig>& items);

    // Replaces all roots by those built from the items; only their paths are read.
    void reload(const QList<ShareItemConfig>& items);

    // {"path": normalised request, "entries": [...]} plus "error" ("unsafe path",
    // "not found" or "path escapes share root") on refusal, with "entries" empty.
    // An empty path lists the roots. Never fails outward.
    QJsonObject list(const QString& relPath) const;

    // Absolute, link-free local path of the regular file the shared path names, or an
    // empty text when it names nothing servable (folder, missing, unsafe, outside).
    QString resolveFile(const QString& relPath) const;

    const QList<Root>& rootList() const { return roots; }

private:
    QList<Root> roots;
};
