/*
 * Holds the static side of the public API: creating and deleting the engine, the process-wide
 * hooks and handing out sub-interfaces. One implementation object stands behind the interfaces, so
 * taking one counts a reference and returns that object under another type. Deletion relies on
 * those counts.
 */
#include "voice_engine/VoiceEngine.h"

#include "voice_engine/Channel.h"
#include "voice_engine/VoiceEngineImpl.h"
#include "voice_engine/VoiceTrace.h"

namespace webrtc {
namespace {

using norv::voice::VoiceEngineImpl;

// The reference is counted on the base belonging to Api, so each interface has its own count. A
// null engine gives null and counts nothing.
template <class Api>
Api* Take(VoiceEngine* engine) {
  if (!engine) return nullptr;
  auto* impl = static_cast<VoiceEngineImpl*>(engine);
  impl->norv::voice::SubApiReferences<Api>::AddReference();
  return impl;
}

}  // namespace

VoiceEngine* VoiceEngine::Create() { return new VoiceEngineImpl(); }

bool VoiceEngine::Delete(VoiceEngine*& engine) {
  if (!engine) return false;
  auto* impl = static_cast<VoiceEngineImpl*>(engine);
  // Checked before waiting, so a refusal returns at once; only then are running calls allowed to
  // finish before the object goes.
  if (impl->HasReferences()) return false;
  impl->WaitForCalls();
  delete impl;
  engine = nullptr;
  return true;
}

int VoiceEngine::SetTraceCallback(TraceCallback* callback) {
  norv::voice::VoiceTrace::SetCallback(callback);
  return 0;
}

int VoiceEngine::SetTraceFilter(unsigned int filter) {
  norv::voice::VoiceTrace::SetFilter(filter);
  return 0;
}

void VoiceEngine::SetRtpOnSendCallback(void (*callback)(int channel)) {
  norv::voice::Channel::SetRtpSentHook(callback);
}

VoEBase* VoEBase::GetInterface(VoiceEngine* engine) { return Take<VoEBase>(engine); }
VoENetwork* VoENetwork::GetInterface(VoiceEngine* engine) { return Take<VoENetwork>(engine); }
VoECodec* VoECodec::GetInterface(VoiceEngine* engine) { return Take<VoECodec>(engine); }
VoERTP_RTCP* VoERTP_RTCP::GetInterface(VoiceEngine* engine) { return Take<VoERTP_RTCP>(engine); }
VoEDtmf* VoEDtmf::GetInterface(VoiceEngine* engine) { return Take<VoEDtmf>(engine); }
VoECallReport* VoECallReport::GetInterface(VoiceEngine* engine) { return Take<VoECallReport>(engine); }
VoEFile* VoEFile::GetInterface(VoiceEngine* engine) { return Take<VoEFile>(engine); }
VoENetEqStats* VoENetEqStats::GetInterface(VoiceEngine* engine) { return Take<VoENetEqStats>(engine); }

}  // namespace webrtc
