// Voice messages: hold-to-talk recording into a WAV file sent as a chat file, and playback
// of any voice row through the default output, decoded whole into memory first.

#include "ui/chat/ChatPanel.h"

#include "p2p/P2pEngine.h"
#include "platform/MicPermission.h"
#include "ui/chat/ChatMessageRow.h"
#include "ui/chat/VoiceFile.h"
#include "ui/chat/VoiceFormat.h"
#include "ui/chat/VoiceHold.h"
#include "ui/chat/WavFile.h"
#include "ui/kit/AppMessage.h"

#include <QAudioDevice>
#include <QAudioSink>
#include <QAudioSource>
#include <QFile>
#include <QFileInfo>
#include <QMediaDevices>
#include <QPushButton>
#include <QTimer>

#include <chrono>

namespace {

const QString kVoiceIdle = QStringLiteral("按住 说话");
const QString kVoiceHeld = QStringLiteral("松开发送");

// The 60-second limit is a timeout: a wall clock set back or forward must not stretch or
// cut a recording.
qint64 monotonicMs()
{
    return qint64(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

void cannotPlay(QWidget* parent)
{
    AppMessage::warning(parent, QStringLiteral("无法播放"), QStringLiteral("这个语音无法播放"));
}

// Qt 6.4's PulseAudio streams run the event loop inside their destructors; deleted at once
// from inside the panel (or while it is being destroyed) they deliver events to widgets
// that are half gone. So they are made without a parent (the backend object would become a
// child of that parent too), and once stopped and cut off they are deleted from the event
// loop itself.
void retire(QObject* stream)
{
    if (!stream)
        return;
    QObject::disconnect(stream, nullptr, nullptr, nullptr);
    if (auto* sink = qobject_cast<QAudioSink*>(stream))
        sink->stop();
    if (auto* source = qobject_cast<QAudioSource*>(stream))
        source->stop();
    stream->setParent(nullptr);
    stream->deleteLater();
}

} // namespace

// --- the recorder ------------------------------------------------------------------------

ChatPanel::VoiceHold::~VoiceHold()
{
    retire(source);
    retire(sink);
}

bool ChatPanel::VoiceHold::start()
{
    const QAudioDevice device = QMediaDevices::defaultAudioInput();
    if (device.isNull())
        return false;
    const QAudioFormat format = VoiceFormat::chooseRecordFormat(
        device.preferredFormat(), [&device](const QAudioFormat& f) { return device.isFormatSupported(f); });
    if (!format.isValid())
        return false;
    sampleRate = format.sampleRate();
    channels = qMax(1, format.channelCount());
    bits = VoiceFormat::bitsOf(format);

    retire(source);
    source = new QAudioSource(device, format);
    buffer.close();
    buffer.setData(QByteArray());
    if (!buffer.open(QIODevice::WriteOnly))
        return false;
    captureIo = source->start();
    if (!captureIo || source->error() != QAudio::NoError) {
        source->stop();
        buffer.close();
        return false;
    }
    QIODevice* io = captureIo;
    connect(io, &QIODevice::readyRead, this, [this, io] {
        if (active && io == captureIo)
            buffer.write(io->readAll());
    });
    startedAt = monotonicMs();
    active = true;
    path.clear();
    return true;
}

qint64 ChatPanel::VoiceHold::stop()
{
    if (!active)
        return -1;
    if (captureIo)
        buffer.write(captureIo->readAll());
    active = false;
    if (source)
        source->stop();
    captureIo = nullptr;
    buffer.close();
    const QByteArray data = buffer.data();
    const qint64 duration = VoiceFormat::durationMs(data.size(), sampleRate, channels, bits);
    if (data.isEmpty())
        return duration;
    if (sampleRate <= 0 || channels < 1 || bits < 1)
        return -1;
    const QString file = VoiceFile::newPath(QStringLiteral("voice"), QStringLiteral("wav"));
    if (file.isEmpty() || !WavFile::write(file, data, sampleRate, channels, bits))
        return -1;
    path = file;
    return duration;
}

// --- the panel's recording slots -----------------------------------------------------------

void ChatPanel::setUpVoice()
{
    voiceHold = new VoiceHold(this);
    connect(voiceButton, &QPushButton::pressed, this, &ChatPanel::startVoiceHold);
    connect(voiceButton, &QPushButton::released, this, &ChatPanel::finishVoiceHold);
}

bool ChatPanel::voiceRecording() const
{
    return voiceHold && voiceHold->active;
}

void ChatPanel::startVoiceHold()
{
    if (!voiceHold || voiceHold->active)
        return;
    if (currentDeviceId.isEmpty() || !engine || !engine->sessionReadyTo(currentDeviceId)) {
        AppMessage::warning(this, QStringLiteral("无法发送"), QStringLiteral("请先选择已打洞成功的好友终端"));
        return;
    }
    const QString noPermission = QStringLiteral("没有麦克风权限，不能发送语音");
    switch (MicPermission::status()) {
    case MicPermission::Status::Undetermined:
        // This press only asks; the user presses again once it is granted.
        MicPermission::request(this, [this, noPermission](bool granted) {
            if (!granted)
                AppMessage::warning(this, QStringLiteral("无法录音"), noPermission);
        });
        return;
    case MicPermission::Status::Denied:
        AppMessage::warning(this, QStringLiteral("无法录音"), noPermission);
        return;
    case MicPermission::Status::Granted:
        break;
    }
    if (!voiceHold->start()) {
        AppMessage::warning(this, QStringLiteral("无法录音"), QStringLiteral("打不开麦克风"));
        return;
    }
    voiceButton->setText(kVoiceHeld);
    voiceTimer->start();
}

void ChatPanel::tickVoiceHold()
{
    if (!voiceHold || !voiceHold->active)
        return;
    const qint64 seconds = qMax<qint64>(0, (monotonicMs() - voiceHold->startedAt) / 1000);
    voiceButton->setText(QStringLiteral("%1 %2\u2033").arg(kVoiceHeld).arg(seconds));
    if (seconds > 59)
        finishVoiceHold();
}

void ChatPanel::finishVoiceHold()
{
    if (!voiceHold || !voiceHold->active)
        return;
    voiceTimer->stop();
    const QString device = currentDeviceId;
    const qint64 duration = voiceHold->stop();
    const QString file = voiceHold->path;
    voiceButton->setText(kVoiceIdle);
    voiceButton->setEnabled(engine && !device.isEmpty() && engine->sessionReadyTo(device));

    if (duration < 0 || file.isEmpty() || !QFileInfo::exists(file)) {
        if (!file.isEmpty())
            QFile::remove(file);
        AppMessage::warning(this, QStringLiteral("无法录音"), QStringLiteral("录音失败"));
        return;
    }
    if (duration <= 499) {
        QFile::remove(file);
        AppMessage::information(this, QStringLiteral("语音"), QStringLiteral("说话时间太短"));
        return;
    }
    if (device.isEmpty() || !engine)
        return; // deselected while recording: the file stays, nothing is sent
    if (!offerChatFile(file, QStringLiteral("voice"), duration))
        AppMessage::warning(this, QStringLiteral("发送失败"), QStringLiteral("无法把语音发到所选终端"));
}

QJsonObject ChatPanel::voiceFallbackRecord(const QString& path, qint64 durationMs)
{
    return QJsonObject{{QStringLiteral("kind"), QStringLiteral("file")},
                       {QStringLiteral("media"), QStringLiteral("voice")},
                       {QStringLiteral("name"), QStringLiteral("语音.wav")},
                       {QStringLiteral("localPath"), path},
                       {QStringLiteral("durationMs"), double(durationMs)}};
}

// --- playback --------------------------------------------------------------------------------

void ChatPanel::playVoiceRow(ChatMessageRow* row)
{
    if (!row)
        return;
    if (row->localPath.isEmpty() || !QFileInfo::exists(row->localPath)) {
        AppMessage::information(this, QStringLiteral("提示"), QStringLiteral("语音尚未就绪"));
        return;
    }
    if (voiceHold && voiceHold->playingRow == row && voiceHold->sink &&
        voiceHold->sink->state() == QAudio::ActiveState) {
        stopVoicePlayback();
        return;
    }
    QByteArray bytes;
    if (!VoiceFile::readWhole(row->localPath, &bytes)) {
        cannotPlay(this);
        return;
    }
    VoicePcm pcm;
    if (!VoiceFile::decode(row->localPath, bytes, &pcm)) {
        cannotPlay(this);
        return;
    }
    bytes.clear();
    startPcmPlayback(row, pcm.pcm, pcm.sampleRate, pcm.channels);
}

void ChatPanel::startPcmPlayback(ChatMessageRow* row, const QByteArray& pcm, int sampleRate, int channels)
{
    if (!voiceHold || !row || pcm.isEmpty() || sampleRate <= 0 || channels <= 0)
        return;
    const QAudioDevice device = QMediaDevices::defaultAudioOutput();
    if (device.isNull()) {
        AppMessage::warning(this, QStringLiteral("无法播放"), QStringLiteral("没有可用的扬声器"));
        return;
    }
    const QAudioFormat format = VoiceFormat::chooseOutputFormat(
        device.preferredFormat(), [&device](const QAudioFormat& f) { return device.isFormatSupported(f); },
        sampleRate, channels);
    if (!format.isValid()) {
        cannotPlay(this);
        return;
    }
    QByteArray data = pcm;
    if (format.sampleRate() != sampleRate || format.channelCount() != channels) {
        data = VoiceFormat::convert(pcm, sampleRate, channels, format.sampleRate(), format.channelCount());
        if (data.isEmpty()) {
            cannotPlay(this);
            return;
        }
    }

    stopVoicePlayback();

    VoiceHold* vh = voiceHold;
    if (!vh->sink || vh->sinkFormat != format) {
        retire(vh->sink);
        vh->sink = new QAudioSink(device, format);
        vh->sinkFormat = format;
        vh->sink->setVolume(1.0);
        connect(vh->sink, &QAudioSink::stateChanged, this, &ChatPanel::onVoiceSinkState);
    }
    if (!vh->playBuffer)
        vh->playBuffer = new QBuffer(vh);
    vh->playBuffer->close();
    vh->playBuffer->setData(data);
    if (!vh->playBuffer->open(QIODevice::ReadOnly)) {
        cannotPlay(this);
        return;
    }
    vh->playStarted = false;
    vh->playingRow = row;
    row->setVoiceCard(row->durationMs, true);
    vh->sink->start(vh->playBuffer);
    if (vh->sink->error() != QAudio::NoError) {
        vh->playingRow = nullptr;
        row->setVoiceCard(row->durationMs, false);
        cannotPlay(this);
    }
}

void ChatPanel::onVoiceSinkState(QAudio::State state)
{
    VoiceHold* vh = voiceHold;
    if (!vh)
        return;
    if (state == QAudio::ActiveState) {
        vh->playStarted = true;
    } else if (state == QAudio::IdleState && vh->playingRow) {
        const bool started = vh->playStarted;
        vh->playStarted = false;
        ChatMessageRow* row = vh->playingRow;
        vh->playingRow = nullptr;
        row->setVoiceCard(row->durationMs, false);
        if (!started)
            cannotPlay(this);
    }
}

void ChatPanel::stopVoicePlayback()
{
    if (!voiceHold)
        return;
    ChatMessageRow* row = voiceHold->playingRow;
    voiceHold->playingRow = nullptr;
    if (voiceHold->sink)
        voiceHold->sink->stop();
    if (row)
        row->setVoiceCard(row->durationMs, false);
}
