#pragma once

#include "ui/chat/VoicePcm.h"

#include <QByteArray>
#include <QString>

// Where voice files live and how a voice file becomes PCM for playback.
namespace VoiceFile {

// The private "VelotropVoice" folder (persistent, 0700), created when missing; empty when
// it cannot be used.
QString folder();

// "<folder>/<prefix>-<ms since the epoch>.<suffix>"; empty when there is no folder.
QString newPath(const QString& prefix, const QString& suffix);

// Reads a voice file for playback; false when it cannot be opened or is larger than any
// voice message can be (VoiceLimits::kMaxFileBytes).
bool readWhole(const QString& path, QByteArray* bytes);

// The decoder order for the bytes of the file at path: a 16-bit PCM WAV directly; else the
// media file decoder on path; else, for an MP4-family file, the media file decoder on a
// copy named "play-<ms>.m4a" in folder(); else the ADTS AAC decoder.
bool decode(const QString& path, const QByteArray& bytes, VoicePcm* out);

} // namespace VoiceFile
