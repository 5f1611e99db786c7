#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <functional>

// Raw ADTS AAC streams: recognising one, reading its first header and walking its frames.
// Pure byte work; the decoding itself is in VoiceDecode_ffmpeg.
namespace VoiceAdts {

struct Header
{
    qint64 firstFrame = -1; // offset of the first frame's sync word
    int rateIndex = 0;      // sampling-frequency index, 0-12
    int sampleRate = 0;
    int channelConfig = 0; // 1-7
    int objectType = 0;    // MPEG-4 audio object type (profile + 1)
};

// The sampling frequency of an ADTS index; 0 for the reserved indexes 13-15.
int sampleRateForIndex(int index);

// Finds the stream's first frame (a sync word within the first 4096 bytes, with a whole
// 7-byte header after it) and reads its header. False when there is none or the header
// names a reserved rate or channel configuration 0.
bool parseHeader(const QByteArray& bytes, Header* out);

// The two-byte AudioSpecificConfig the header describes.
QByteArray audioSpecificConfig(const Header& h);

// Calls frame(offset, length) for each whole frame from the first one; the walk ends at a
// missing sync word, a length shorter than its header, a frame that runs past the end, or
// when frame returns false. Returns the number of frames handed out.
qint64 walkFrames(const QByteArray& bytes, qint64 firstFrame,
                  const std::function<bool(qint64 offset, int length)>& frame);

} // namespace VoiceAdts
