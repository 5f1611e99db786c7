/*
 * Early returns settle each share's visibility for one peer, so the order of the checks decides
 * conflicts; the list filter applies that test item by item, and neither keeps state.
 */
#include "transfer/ShareVisibility.h"

namespace ShareVisibility {

namespace {

// An empty list on either side gives false, so a user without tags matches no tag rule.
bool anyShared(const QList<qint64>& a, const QList<qint64>& b)
{
    for (qint64 v : a) {
        if (b.contains(v))
            return true;
    }
    return false;
}

} // namespace

bool visibleToPeer(const ShareItemConfig& item, qint64 peerUserId, const TagIndex& tags)
{
    if (item.visibility.compare(QLatin1String("SELF_ONLY"), Qt::CaseInsensitive) == 0)
        return false;
    if (item.visibility.compare(QLatin1String("FRIEND_ALLOW"), Qt::CaseInsensitive) != 0)
        return false;
    if (peerUserId < 1)
        return true;
    const QList<qint64> userTags = tags.value(peerUserId);
    if (item.denyFriends.contains(peerUserId))
        return false;
    if (anyShared(item.denyTags, userTags))
        return false;
    if (!item.allowFriends.isEmpty() && item.allowFriends.contains(peerUserId))
        return true;
    // Both lists must be empty: with allowFriends {7} and no allowTags, peer 9 falls through to
    // the tag test, which returns false.
    if (item.allowFriends.isEmpty() && item.allowTags.isEmpty())
        return true;
    return anyShared(item.allowTags, userTags);
}

QList<ShareItemConfig> visibleShares(const QList<ShareItemConfig>& items, qint64 peerUserId,
                                     const TagIndex& tags)
{
    // Holds copies, so later changes to items don't affect the result.
    QList<ShareItemConfig> out;
    for (const ShareItemConfig& item : items) {
        if (visibleToPeer(item, peerUserId, tags))
            out.append(item);
    }
    return out;
}

} // namespace ShareVisibility
