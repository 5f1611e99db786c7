#pragma once

#include "ui/chat/ChatPanel.h"

#include <QAudioFormat>
#include <QBuffer>
#include <QIODevice>
#include <QObject>
#include <QPointer>
#include <QString>

class ChatMessageRow;
class QAudioSink;
class QAudioSource;

// The hold-to-talk recorder, which also keeps the voice player's state: one per panel, a
// child of it. The whole recording is held in memory and written as a WAV file when it
// stops. GUI thread only.
class ChatPanel::VoiceHold : public QObject
{
public:
    explicit VoiceHold(QObject* parent) : QObject(parent) {}
    ~VoiceHold() override;

    // Starts capturing from the default input device in the first format it supports
    // (16 kHz mono 16-bit, else its preferred rate as mono 16-bit, else its preferred
    // 16-bit format). False when there is no device, no such format, or the capture fails.
    bool start();
    // Ends the recording and writes "voice-<ms>.wav" into the voice folder: the duration in
    // milliseconds computed from the captured bytes, 0 when nothing was captured (no file),
    // or -1 when the file could not be written in full.
    qint64 stop();

    bool active = false;
    QString path;
    qint64 startedAt = 0; // steady-clock milliseconds
    int sampleRate = 16000;
    int channels = 1;
    int bits = 16;
    QBuffer buffer;
    // The capture and the playback output belong to the recorder, which retires them (see
    // ChatPanelVoice.cpp), but are not its Qt children.
    QAudioSource* source = nullptr;
    // Qt 6.4's PulseAudio capture delivers nothing when started into a device of ours, so
    // the capture runs in pull mode and its bytes are copied into buffer as they come.
    QPointer<QIODevice> captureIo;
    QAudioSink* sink = nullptr;
    QBuffer* playBuffer = nullptr;
    QAudioFormat sinkFormat;
    bool playStarted = false;
    // Guarded: a row may go while its voice plays.
    QPointer<ChatMessageRow> playingRow;
};
