// What each peer user may see of the local shares, the per-user share stores, serving a
// peer's SHARE_LIST_REQ and the active peer.

#include "p2p/P2pEngine.h"

#include "api/ApiClient.h"
#include "api/JsonUtil.h"
#include "api/P2pThreading.h"

#include <QJsonArray>
#include <QJsonDocument>

// Decides which local shares each peer user may see and answers that user's list and file requests
// from a store holding just those shares. A store is built from the preferences and the friend tag
// index as they stand at that moment, then kept under the user id, so whatever changes either
// input has to rebuild the stores it affects. Listing requests rebuild the store first, cut the
// result to what a direct datagram can carry and send it encrypted. Changes to preferences, tags
// or the active peer are handed to the network thread before they touch this state.
bool P2pEngine::shareVisibleToPeer(const ShareItemConfig& item, qint64 peerUserId) const
{
    // Only the two known values mean anything; anything else hides the share rather than
    // opening it to every friend.
    if (item.visibility.compare(QLatin1String("FRIEND_ALLOW"), Qt::CaseInsensitive) != 0)
        return false;
    // Callers pass 0 when no peer session is active. The allow and deny lists are then not
    // consulted, and visibility alone decides.
    if (peerUserId < 1)
        return true;
    // A user without an entry gets an empty list, so no tag rule can match, neither to deny nor to
    // allow.
    const QList<qint64> tags = friendTagIndex.value(peerUserId);
    if (item.denyFriends.contains(peerUserId))
        return false;
    // Denials are tested before allowances and win: user 7 with tag 3 is refused a share with
    // allowFriends {7} and denyTags {3}.
    for (qint64 t : item.denyTags) {
        if (tags.contains(t))
            return false;
    }
    if (!item.allowFriends.isEmpty() && item.allowFriends.contains(peerUserId))
        return true;
    // Two empty allow lists open the share to every user not denied above. One filled list is
    // enough to close it: with allowFriends {7} and no allowTags, user 8 ends at the final false.
    if (item.allowFriends.isEmpty() && item.allowTags.isEmpty())
        return true;
    for (qint64 t : item.allowTags) {
        if (tags.contains(t))
            return true;
    }
    return false;
}

QList<ShareItemConfig> P2pEngine::peerVisibleSharesFor(qint64 peerUserId) const
{
    QList<ShareItemConfig> out;
    for (const ShareItemConfig& item : prefs.shares) {
        if (shareVisibleToPeer(item, peerUserId))
            out.append(item);
    }
    return out;
}

void P2pEngine::reloadShareStoreFor(qint64 peerUserId)
{
    shareStores.insert(peerUserId, LocalShareStore(peerVisibleSharesFor(peerUserId)));
}

// Built on first use, then reused without checking visibility again; reloadShareStoreFor is what
// brings in later changes.
LocalShareStore P2pEngine::shareStoreFor(qint64 peerUserId)
{
    auto it = shareStores.find(peerUserId);
    if (it == shareStores.end())
        it = shareStores.insert(peerUserId, LocalShareStore(peerVisibleSharesFor(peerUserId)));
    return it.value();
}

QString P2pEngine::resolveFileForPeer(qint64 peerUserId, const QString& relPath)
{
    return shareStoreFor(peerUserId).resolveFile(relPath);
}

QJsonObject P2pEngine::fitListingToDatagram(const PeerSession* s, const QJsonObject& listing) const
{
    // The relay carries any size; a direct answer must fit one datagram or it never arrives.
    if (!s || s->relay)
        return listing;
    const QJsonArray entries = listing.value(QLatin1String("entries")).toArray();
    if (entries.isEmpty())
        return listing;

    // The empty array already counts its two brackets, so each entry below adds only its own text
    // and a comma.
    QJsonObject bare = listing;
    bare.insert(QStringLiteral("entries"), QJsonArray());
    const qint64 bareBytes = JsonUtil::toBytes(bare).size();
    QJsonObject env;
    env.insert(QStringLiteral("v"), 1);
    env.insert(QStringLiteral("type"), QStringLiteral("SHARE_LIST_RESP"));
    env.insert(QStringLiteral("sessionId"), s->sid);
    env.insert(QStringLiteral("deviceId"), ownDeviceId());
    env.insert(QStringLiteral("enc"), true);
    env.insert(QStringLiteral("payload"), QString());
    // Room for the reliable channel's ,"seq":<number>.
    const qint64 envelopeBytes = JsonUtil::toBytes(env).size() + 32;
    // Adds 28 bytes to the plain size and rounds up to groups of three bytes, each becoming four
    // characters. 100 plain bytes give 128, then 43 groups, then 172 characters.
    const auto sealedText = [](qint64 plain) {
        return 4 * ((12 + plain + 16 + 2) / 3);
    };

    qint64 plain = bareBytes;
    int fit = 0;
    for (const QJsonValue& e : entries) {
        // Compact JSON of an entry does not depend on where it stands; one comma between.
        const qint64 add =
            QJsonDocument(e.toObject()).toJson(QJsonDocument::Compact).size() + (fit > 0 ? 1 : 0);
        // Stops at the first entry that does not fit, even if a later one is smaller, so what is
        // sent is an unbroken run from the start of the listing. It may be empty.
        if (envelopeBytes + sealedText(plain + add) > kMaxDatagramBytes)
            break;
        plain += add;
        ++fit;
    }
    if (fit == entries.size())
        return listing;
    QJsonObject out = listing;
    QJsonArray kept;
    for (int i = 0; i < fit; ++i)
        kept.append(entries.at(i));
    out.insert(QStringLiteral("entries"), kept);
    return out;
}

void P2pEngine::serveShareList(PeerSession* s, const QJsonObject& payload)
{
    if (!s)
        return;
    const qint64 user = s->peer.userId;
    reloadShareStoreFor(user);
    const QString path = payload.value(QLatin1String("path")).toString();
    const QJsonObject listing = fitListingToDatagram(s, shareStoreFor(user).list(path));
    envelope->sendEncrypted(s, QStringLiteral("SHARE_LIST_RESP"), listing, QString());
}

void P2pEngine::setLocalPrefs(const LocalPrefs& newPrefs)
{
    // The posted call runs after this one has returned, so the lambda holds a copy and not the
    // caller's reference.
    if (repostToNetwork([this, newPrefs] { setLocalPrefs(newPrefs); }))
        return;
    if (shuttingDown)
        return;
    guarded("setLocalPrefs", [&] {
        prefs = newPrefs;
        // Must follow the assignment above, because the rebuild filters prefs.shares.
        reloadShareStoreFor(0);
        const QList<PeerSession*> peers = sessions.byDevice().values();
        for (const PeerSession* s : peers)
            reloadShareStoreFor(s->peer.userId);
        // The count is what the active peer sees. With three FRIEND_ALLOW shares, one of them
        // denied to that peer, it is 2; with no active session it is 3.
        const PeerSession* a = activeSession();
        Q_EMIT status(QStringLiteral("本机共享已更新，共 %1 项对外可见")
                          .arg(peerVisibleSharesFor(a ? a->peer.userId : 0).size()));
    });
}

void P2pEngine::setFriendTagIndex(const QHash<qint64, QList<qint64>>& index)
{
    if (repostToNetwork([this, index] { setFriendTagIndex(index); }))
        return;
    if (shuttingDown)
        return;
    guarded("setFriendTagIndex", [&] {
        friendTagIndex = index;
        const PeerSession* a = activeSession();
        reloadShareStoreFor(a ? a->peer.userId : 0);
    });
}

void P2pEngine::setActivePeer(const QString& deviceId)
{
    if (repostToNetwork([this, deviceId] { setActivePeer(deviceId); }))
        return;
    if (shuttingDown)
        return;
    guarded("setActivePeer", [&] {
        // An unknown device leaves the present active peer in place.
        const PeerSession* s = sessionByDevice(deviceId);
        if (!s || deviceId == activePeerDeviceId)
            return;
        activePeerDeviceId = deviceId;
        reloadShareStoreFor(s->peer.userId);
    });
}

// Expects the removed session to be out of the index already, as destroySession arranges;
// otherwise the loop could choose it again.
void P2pEngine::chooseActiveAfterRemoval(const QString& removedDeviceId)
{
    if (!activePeerDeviceId.isEmpty() && activePeerDeviceId != removedDeviceId &&
        sessions.byDevice().contains(activePeerDeviceId))
        return;
    activePeerDeviceId.clear();
    PeerSession* chosen = nullptr;
    for (PeerSession* s : sessions.byDevice()) {
        if (s && s->keyed) {
            chosen = s;
            break;
        }
    }
    // A session without a key is taken only when no keyed one is left, so an active peer is not
    // necessarily a connected one.
    if (!chosen && !sessions.byDevice().isEmpty())
        chosen = sessions.byDevice().cbegin().value();
    if (!chosen)
        return;
    activePeerDeviceId = chosen->peer.deviceId;
    reloadShareStoreFor(chosen->peer.userId);
}
