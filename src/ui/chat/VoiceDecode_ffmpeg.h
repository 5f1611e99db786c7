#pragma once

#include "ui/chat/VoicePcm.h"

#include <QByteArray>
#include <QString>

// The voice decoders for every file that is not a 16-bit PCM WAV: FFmpeg stands in for the
// platform's media framework. Both return true only when out received PCM, and both stay
// within VoiceLimits (local files only, whitelisted containers and codecs, a time budget,
// bounded output).
namespace VoiceDecode {

// Opens path through libavformat (the "file" protocol only) and decodes its first audio
// stream to 16-bit PCM at the stream's own rate and channel count.
bool decodeMediaFileToPcm(const QString& path, VoicePcm* out);

// Decodes a raw ADTS AAC stream frame by frame through FFmpeg's AAC decoder.
bool decodeAdtsToPcm(const QByteArray& bytes, VoicePcm* out);

// The rule for float samples: above 1 gives 32767, below -1 gives -32767, everything else
// x * 32767 truncated toward zero.
inline qint16 floatToS16(float x)
{
    if (x > 1.0f)
        return 32767;
    if (x < -1.0f)
        return -32767;
    if (!(x == x))
        return 0;
    return qint16(x * 32767.0f);
}

} // namespace VoiceDecode
