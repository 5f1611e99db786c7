#pragma once

#include "ui/chat/VoicePcm.h"

#include <QByteArray>
#include <QString>

// The voice message's own file form: a 44-byte PCM WAV header and the samples as captured,
// and the reader for 16-bit PCM WAV files from any sender.
namespace WavFile {

constexpr int kHeaderSize = 44;

// The 44-byte header for dataSize bytes of interleaved PCM.
QByteArray header(quint32 dataSize, int sampleRate, int channels, int bits);

// Creates path exclusively (never over an existing file or link) and writes the header and
// the data in full. On failure nothing is left behind and false is returned.
bool write(const QString& path, const QByteArray& data, int sampleRate, int channels, int bits);

// True when bytes look like a RIFF/WAVE file (at least a header long).
bool looksLikeWav(const QByteArray& bytes);

// Reads a 16-bit PCM WAV by walking its RIFF chunks. False (the caller tries its next
// decoder) for another sample format, no samples, or a rate or channel count out of range
// (8000-192000 Hz, 1-8 channels). The samples are cut to whole frames and to the decode
// bounds of VoiceLimits.
bool read(const QByteArray& bytes, VoicePcm* out);

} // namespace WavFile
