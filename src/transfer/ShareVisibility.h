#pragma once

#include "app/LocalPrefs.h"

#include <QHash>
#include <QList>

// Which configured shares one peer user may see. First match wins:
//   1. visibility "SELF_ONLY" (any letter case): hidden from every peer, own devices too;
//      any value other than "SELF_ONLY" or "FRIEND_ALLOW" (any letter case) also hides the
//      share, so a mistyped or future value never opens it;
//   2. a peer user ID below 1 (the server named no user): visible;
//   3. the user in denyFriends, or one of the user's tags in denyTags: hidden;
//   4. the user in allowFriends: visible;
//   5. no allow list at all: visible;
//   6. one of the user's tags in allowTags: visible;
//   7. otherwise hidden.
// Deny lists beat allow lists; without an entry in the tag index, tag rules never match.
namespace ShareVisibility {

using TagIndex = QHash<qint64, QList<qint64>>;

bool visibleToPeer(const ShareItemConfig& item, qint64 peerUserId, const TagIndex& tags);

// The visible items in configured order.
QList<ShareItemConfig> visibleShares(const QList<ShareItemConfig>& items, qint64 peerUserId,
                                     const TagIndex& tags);

} // namespace ShareVisibility
