// Voice messages: the hold-to-talk recorder and the player. Until they are in, the voice
// button records nothing and a voice row does not play; voice files that arrive are fetched
// and shown like any other chat file.

#include "ui/chat/ChatPanel.h"

void ChatPanel::setUpVoice() {}

bool ChatPanel::voiceRecording() const
{
    return false;
}

void ChatPanel::startVoiceHold() {}

void ChatPanel::tickVoiceHold() {}

void ChatPanel::finishVoiceHold() {}

void ChatPanel::playVoiceRow(ChatMessageRow*) {}

void ChatPanel::stopVoicePlayback() {}
