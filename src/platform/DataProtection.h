#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// Per-user protection of secrets kept on this machine (the stored bearer token and login
// reply, the chat-history key): AES-256-GCM under a random 32-byte key that only this user
// can read. A secret that cannot be protected is never to be stored in the clear instead.
//
// Protected form: the 4-byte header "KDP" 0x01, then the disk seal layout
// nonce(12) | tag(16) | ciphertext of one content-type byte (0) followed by the secret, so
// an empty secret protects as well.
namespace DataProtection {

// The protected form of plain, or nothing when the key cannot be created or read or the
// sealing fails.
std::optional<QByteArray> protect(const QByteArray& plain);

// The secret back, or nothing: the input is not in the protected form, the key is missing or
// unusable, or the data fails authentication (damaged, or protected under another key).
// Reading never creates a key.
std::optional<QByteArray> unprotect(const QByteArray& protectedData);

// True when data carries the protected form's header; tells "not ours" apart from "ours but
// does not open".
bool isProtectedForm(const QByteArray& data);

// Where the key lives (for diagnostics and tests).
QString keyDirPath();
QString keyFilePath();

} // namespace DataProtection
