/*
 * Keeps one process-wide maker of media engines, builds engines through it, and renders codecs as
 * text. SetMaker has to install a maker before CreateInstance runs, which throws otherwise; a
 * later SetMaker affects only later calls.
 */
#include "voip/VoipEngineRtp.h"

#include <mutex>
#include <ostream>

#include "log/Log.h"

namespace norv::impl {

namespace {

std::mutex g_makerMutex;

VoipEngineRtp::Maker& InstalledMaker() {
  static VoipEngineRtp::Maker maker;
  return maker;
}

}  // namespace

// G.722 samples at 16 kHz, yet its RTP clock is 8000 by standard, so hz would be wrong there.
int VoipEngineRtp::Codec::RtpRate() const {
  if (id == 9) return 8000;
  if (id == 120) return 48000;
  return hz;
}

std::string VoipEngineRtp::Codec::ToString(bool withoutHandle, bool withoutId) const {
  std::string text;
  if (!withoutHandle) text += std::to_string(handle) + ' ';
  if (!withoutId) text += std::to_string(id) + ' ';
  // Handle 3, id 9, G722, hz 16000 and one channel give "3 9 G722/8000"; mono gets no channel
  // suffix.
  text += name + '/' + std::to_string(RtpRate());
  if (channels > 1) text += '/' + std::to_string(channels);
  return text;
}

void VoipEngineRtp::WriteCodecs(std::ostream& out, const std::vector<Codec>& codecs) {
  for (const Codec& codec : codecs) {
    out << "\n   handle=" << codec.handle << ", id=" << codec.id << ", name=" << codec.name
        << ", hz=" << codec.hz << ", channels=" << codec.channels << ": " << codec.ToString(true, true);
  }
}

std::shared_ptr<VoipEngineRtp> VoipEngineRtp::CreateInstance(const std::shared_ptr<VoipEngine>& owner) {
  NORV_LOG(norv::log::TRACE1, norv::log::GENERAL)
      << "norv::impl::VoipEngine::Rtp::CreateInstance: Instatiating a new RtpImpl object";
  // Copied under the lock but called after its release, so a maker may itself call SetMaker
  // without deadlock.
  Maker maker;
  {
    std::lock_guard<std::mutex> lock(g_makerMutex);
    maker = InstalledMaker();
  }
  if (!maker) NORV_THROW(VoipEngineRtp, "No media engine is installed");
  std::shared_ptr<VoipEngineRtp> engine = maker(owner);
  if (!engine) NORV_THROW(VoipEngineRtp, "The media engine maker made no engine");
  return engine;
}

void VoipEngineRtp::SetMaker(Maker maker) {
  std::lock_guard<std::mutex> lock(g_makerMutex);
  InstalledMaker() = std::move(maker);
}

}  // namespace norv::impl
