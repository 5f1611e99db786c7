#pragma once

#include <QAudioFormat>
#include <QByteArray>

#include <functional>

// Format choices of the voice recorder and player, and the conversion of decoded PCM to
// the output device's format. The device is described by its preferred format and a
// support test, so the choices can be checked against devices this machine does not have.
namespace VoiceFormat {

using Supports = std::function<bool(const QAudioFormat&)>;

// The recording format: 16000 Hz mono 16-bit; else the preferred format as mono 16-bit;
// else the preferred format as it is when it already is 16-bit. Invalid when none is
// supported.
QAudioFormat chooseRecordFormat(const QAudioFormat& preferred, const Supports& supported);

// Bits per sample of a recording format, at least 8.
int bitsOf(const QAudioFormat& format);

// Length in milliseconds of captured bytes; 0 for a rate of 0 or below.
qint64 durationMs(qint64 bytes, int sampleRate, int channels, int bits);

// The playback format for a source: 16-bit at the device's preferred rate and at most two
// of its preferred channels; else the source's own rate and channels. Invalid when neither
// is supported.
QAudioFormat chooseOutputFormat(const QAudioFormat& preferred, const Supports& supported, int sourceRate,
                                int sourceChannels);

// Linear interpolation from (sourceRate, sourceChannels) to (rate, channels). Extra output
// channels repeat channel 0, extra source channels are dropped. Empty when the source holds
// no whole frame.
QByteArray convert(const QByteArray& pcm, int sourceRate, int sourceChannels, int rate, int channels);

} // namespace VoiceFormat
