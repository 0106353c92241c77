/*
 * Joins the escaped access key and whichever mute flags are set into one element; an unmuted side
 * simply adds nothing.
 */
#include "voip/IAudioController.h"

#include "controller/TagReader.h"

std::string IAudioController::VoipBlock() {
  const std::string key = GetAccessKey();
  if (key.empty()) return std::string();
  std::string block = "<voip><accessKey>" + EscapeForUi(key) + "</accessKey>";
  if (IsSpeakerMuted()) block += "<speaker_muted>1</speaker_muted>";
  if (IsMicMuted()) block += "<mic_muted>1</mic_muted>";
  block += "</voip>";
  return block;
}
