#pragma once

#include <Qt>

// Item data roles of the main window's lists and trees, counted from Qt::UserRole (256).
// The same number means different things in different widgets; the tree roles sit on
// column 0 unless a column is named.

// deviceList: one row per device of the account.
namespace DeviceRole {
constexpr int Id = Qt::UserRole;           // 256 device ID (text)
constexpr int Own = Qt::UserRole + 1;      // 257 this installation's own device (bool)
constexpr int Online = Qt::UserRole + 2;   // 258 online as shown (bool)
constexpr int Name = Qt::UserRole + 3;     // 259 device name (text)
constexpr int Platform = Qt::UserRole + 4; // 260 platform as the server gives it
constexpr int Hole = Qt::UserRole + 5;     // 261 hole status as the server gives it
} // namespace DeviceRole

// friendTree: friends at the top level, their devices as children. Role 256 is the kind.
namespace FriendRole {
constexpr int Kind = Qt::UserRole; // 256 "friend", "__placeholder", "device", "empty"
// Friend rows.
constexpr int UserId = Qt::UserRole + 1; // 257 the friend's user ID (read as qint64)
constexpr int Title = Qt::UserRole + 2;  // 258 the friend's title
constexpr int Record = Qt::UserRole + 3; // 259 the whole friend record (QJsonObject)
// Device rows.
constexpr int DeviceId = Qt::UserRole + 1;     // 257
constexpr int DeviceOnline = Qt::UserRole + 2; // 258 (bool)
constexpr int DeviceName = Qt::UserRole + 3;   // 259
constexpr int OwnerTitle = Qt::UserRole + 4;   // 260 the owning friend's title
constexpr int Platform = Qt::UserRole + 5;     // 261
constexpr int OwnerUserId = Qt::UserRole + 6;  // 262 the owning friend's user ID (qint64)
constexpr int Hole = Qt::UserRole + 8;         // 264 hole status
// Both.
constexpr int Unread = Qt::UserRole + 7; // 263 unread mark (bool)

inline const char* const kFriend = "friend";
inline const char* const kDevice = "device";
inline const char* const kPlaceholder = "__placeholder";
inline const char* const kEmpty = "empty";
} // namespace FriendRole

// myShareTree / friendShareTree: one row per share-list entry. Column 1 holds the raw
// type ("DIR"/"FILE"), column 2 the size in bytes (unset when unknown); a directory's
// unexpanded child carries "__placeholder" in column 0. The relPath is column 3's text.
namespace ShareRole {
constexpr int Value = Qt::UserRole; // 256
} // namespace ShareRole
