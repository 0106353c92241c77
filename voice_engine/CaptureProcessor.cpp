/*
 * Keeps the wanted settings beside the audio-processing module and runs 10 ms frames through it. A
 * setter edits a copy of the settings by way of Update, which pushes the whole set into the module
 * with Apply and stores it only once it is accepted. The plain getters read the stored set, not
 * the module. Playout goes in through ProcessRender and capture through ProcessCapture, both using
 * the one frame held in Apm, so a single mutex covers settings, delay, frame and module.
 */
#include "voice_engine/CaptureProcessor.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <algorithm>

namespace norv::voice {

using webrtc::AudioProcessing;

// Render and capture both overwrite this frame, so it may be touched only under the mutex. The
// module can be null, and users of it check for that first.
struct CaptureProcessor::Apm {
  std::unique_ptr<AudioProcessing> module{AudioProcessing::Create()};
  webrtc::AudioFrame frame;
};

namespace {

// Conference mode shares the high level; a mode without a case of its own falls back to moderate.
webrtc::NoiseSuppression::Level NsLevel(webrtc::NsModes mode) {
  switch (mode) {
    case webrtc::kNsLowSuppression: return webrtc::NoiseSuppression::kLow;
    case webrtc::kNsConference:
    case webrtc::kNsHighSuppression: return webrtc::NoiseSuppression::kHigh;
    case webrtc::kNsVeryHighSuppression: return webrtc::NoiseSuppression::kVeryHigh;
    default: return webrtc::NoiseSuppression::kModerate;
  }
}

// Whatever is not one of the two digital modes becomes adaptive analog. ProcessCapture makes the
// same split on the stored mode, so the two must change together.
webrtc::GainControl::Mode AgcMode(webrtc::AgcModes mode) {
  switch (mode) {
    case webrtc::kAgcAdaptiveDigital: return webrtc::GainControl::kAdaptiveDigital;
    case webrtc::kAgcFixedDigital: return webrtc::GainControl::kFixedDigital;
    default: return webrtc::GainControl::kAdaptiveAnalog;
  }
}

// Accepts exactly 10 ms of mono: 480 samples at 48000 Hz, 160 at 16000. The size limit is tested
// before UpdateFrame copies into the frame's fixed buffer. On false the frame keeps its old
// content.
bool Fill(webrtc::AudioFrame& frame, const int16_t* samples, size_t count, int sampleRate) {
  if (count == 0 || count > webrtc::AudioFrame::kMaxDataSizeSamples || sampleRate <= 0 ||
      count != static_cast<size_t>(sampleRate / 100))
    return false;
  frame.UpdateFrame(0, 0, samples, count, sampleRate, webrtc::AudioFrame::kNormalSpeech,
                    webrtc::AudioFrame::kVadUnknown, 1);
  return true;
}

}  // namespace

CaptureProcessor::CaptureProcessor() : apm_(std::make_unique<Apm>()) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (apm_->module) {
    // The same 0 to 255 range to which ProcessCapture clamps the microphone level.
    apm_->module->gain_control()->set_analog_level_limits(0, 255);
    apm_->module->echo_cancellation()->enable_drift_compensation(false);
    Apply(settings_);
  }
}

CaptureProcessor::~CaptureProcessor() = default;

// Under the lock: the settings into the package. Echo cancellation and
// mobile echo control exclude each other, so the one going off goes first.
int CaptureProcessor::Apply(const Settings& s) {
  AudioProcessing* apm = apm_->module.get();
  if (!apm) return -1;
  const bool aecm = s.ecOn && s.ecMode == webrtc::kEcAecm;
  const bool aec = s.ecOn && !aecm;
  int error = 0;
  // A refusal is remembered but does not stop the sequence, so the later settings still go in and
  // Update must put the old set back as a whole.
  auto check = [&error](int result) {
    if (result != AudioProcessing::kNoError) error = -1;
  };
  if (!aec) check(apm->echo_cancellation()->Enable(false));
  if (!aecm) check(apm->echo_control_mobile()->Enable(false));
  check(apm->echo_cancellation()->set_suppression_level(s.ecMode == webrtc::kEcConference
                                                            ? webrtc::EchoCancellation::kHighSuppression
                                                            : webrtc::EchoCancellation::kModerateSuppression));
  check(apm->echo_cancellation()->enable_metrics(s.metricsOn));
  // The cast needs both enums to number their routing modes alike.
  check(apm->echo_control_mobile()->set_routing_mode(
      static_cast<webrtc::EchoControlMobile::RoutingMode>(s.aecmMode)));
  check(apm->echo_control_mobile()->enable_comfort_noise(s.comfortNoise));
  if (aec) check(apm->echo_cancellation()->Enable(true));
  if (aecm) check(apm->echo_control_mobile()->Enable(true));
  check(apm->noise_suppression()->set_level(NsLevel(s.nsMode)));
  check(apm->noise_suppression()->Enable(s.nsOn));
  check(apm->gain_control()->set_mode(AgcMode(s.agcMode)));
  check(apm->gain_control()->set_target_level_dbfs(s.agcConfig.targetLeveldBOv));
  check(apm->gain_control()->set_compression_gain_db(s.agcConfig.digitalCompressionGaindB));
  check(apm->gain_control()->enable_limiter(s.agcConfig.limiterEnable));
  check(apm->gain_control()->Enable(s.agcOn));
  check(apm->high_pass_filter()->Enable(s.highPass));
  return error;
}

// Works on a copy, so settings_ holds only what the module accepted. When one call is refused,
// others of the same Apply may already have taken effect; applying settings_ again undoes them.
// The lock is held throughout, so no frame is processed under a half-applied set.
template <class Change>
int CaptureProcessor::Update(Change change) {
  std::lock_guard<std::mutex> lock(mutex_);
  Settings changed = settings_;
  change(changed);
  if (Apply(changed) == 0) {
    settings_ = changed;
    return 0;
  }
  Apply(settings_);
  return -1;
}

int CaptureProcessor::SetNs(bool enable, webrtc::NsModes mode) {
  return Update([&](Settings& s) {
    s.nsOn = enable;
    // The "unchanged" value is never stored: the mode chosen earlier stays while the switch itself
    // still changes. SetAgc and SetEc do likewise.
    if (mode != webrtc::kNsUnchanged) s.nsMode = mode;
  });
}

void CaptureProcessor::GetNs(bool& enabled, webrtc::NsModes& mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  enabled = settings_.nsOn;
  mode = settings_.nsMode;
}

int CaptureProcessor::SetAgc(bool enable, webrtc::AgcModes mode) {
  return Update([&](Settings& s) {
    s.agcOn = enable;
    if (mode != webrtc::kAgcUnchanged) s.agcMode = mode;
  });
}

void CaptureProcessor::GetAgc(bool& enabled, webrtc::AgcModes& mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  enabled = settings_.agcOn;
  mode = settings_.agcMode;
}

int CaptureProcessor::SetAgcConfig(const webrtc::AgcConfig& config) {
  return Update([&](Settings& s) { s.agcConfig = config; });
}

webrtc::AgcConfig CaptureProcessor::GetAgcConfig() {
  std::lock_guard<std::mutex> lock(mutex_);
  return settings_.agcConfig;
}

int CaptureProcessor::SetEc(bool enable, webrtc::EcModes mode) {
  return Update([&](Settings& s) {
    s.ecOn = enable;
    if (mode != webrtc::kEcUnchanged) s.ecMode = mode;
  });
}

void CaptureProcessor::GetEc(bool& enabled, webrtc::EcModes& mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  enabled = settings_.ecOn;
  mode = settings_.ecMode;
}

int CaptureProcessor::SetAecm(webrtc::AecmModes mode, bool comfortNoise) {
  return Update([&](Settings& s) {
    s.aecmMode = mode;
    s.comfortNoise = comfortNoise;
  });
}

void CaptureProcessor::GetAecm(webrtc::AecmModes& mode, bool& comfortNoise) {
  std::lock_guard<std::mutex> lock(mutex_);
  mode = settings_.aecmMode;
  comfortNoise = settings_.comfortNoise;
}

int CaptureProcessor::SetEcMetrics(bool enable) {
  return Update([&](Settings& s) { s.metricsOn = enable; });
}

bool CaptureProcessor::EcMetrics() {
  std::lock_guard<std::mutex> lock(mutex_);
  return settings_.metricsOn;
}

int CaptureProcessor::SetHighPass(bool enable) {
  return Update([&](Settings& s) { s.highPass = enable; });
}


bool CaptureProcessor::HighPass() {
  std::lock_guard<std::mutex> lock(mutex_);
  return settings_.highPass;
}

bool CaptureProcessor::EchoMetrics(webrtc::EchoStatistics& stats) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The figures come from the full echo canceller, which Apply turns off in mobile mode, so there
  // are none to give then. On false, stats is left as it was.
  if (!apm_->module || !settings_.metricsOn || !settings_.ecOn || settings_.ecMode == webrtc::kEcAecm) return false;
  webrtc::EchoCancellation::Metrics metrics{};
  if (apm_->module->echo_cancellation()->GetMetrics(&metrics) != AudioProcessing::kNoError) return false;
  auto copy = [](const AudioProcessing::Statistic& from, webrtc::StatVal& to) {
    to.min = from.minimum;
    to.max = from.maximum;
    to.average = from.average;
  };
  copy(metrics.echo_return_loss, stats.erl);
  copy(metrics.echo_return_loss_enhancement, stats.erle);
  copy(metrics.residual_echo_return_loss, stats.rerl);
  copy(metrics.a_nlp, stats.a_nlp);
  return true;
}

int CaptureProcessor::StartDebugRecording(const char* path) {
  if (!path) return -1;
  std::lock_guard<std::mutex> lock(mutex_);
  // A name as long as the array is refused, which leaves at least one of the zeroes in place as
  // the terminator.
  char name[AudioProcessing::kMaxFilenameSize] = {};
  if (!apm_->module || std::char_traits<char>::length(path) >= sizeof name) return -1;
  std::copy(path, path + std::char_traits<char>::length(path), name);
  return apm_->module->StartDebugRecording(name) == AudioProcessing::kNoError ? 0 : -1;
}

int CaptureProcessor::StopDebugRecording() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!apm_->module) return -1;
  return apm_->module->StopDebugRecording() == AudioProcessing::kNoError ? 0 : -1;
}

void CaptureProcessor::SetStreamDelayMs(int delayMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Kept within 0 to 500 ms: -20 becomes 0 and 900 becomes 500. The value reaches the module with
  // the next capture frame.
  delayMs_ = std::clamp(delayMs, 0, 500);
}

void CaptureProcessor::ProcessRender(const int16_t* samples, size_t count, int sampleRate) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The reverse stream serves echo control alone, so with that off the frame is not even copied.
  if (!apm_->module || !settings_.ecOn || !Fill(apm_->frame, samples, count, sampleRate)) return;
  apm_->module->ProcessReverseStream(&apm_->frame);
}

bool CaptureProcessor::ProcessCapture(int16_t* samples, size_t count, int sampleRate, int& analogLevel) {
  std::lock_guard<std::mutex> lock(mutex_);
  AudioProcessing* apm = apm_->module.get();
  if (!apm || !Fill(apm_->frame, samples, count, sampleRate)) return false;
  // The module wants the delay anew for each ProcessStream call, so this cannot move to
  // SetStreamDelayMs.
  apm->set_stream_delay_ms(delayMs_);
  // Only adaptive analog gain steers the microphone's volume. In the digital modes, or with gain
  // control off, analogLevel goes back to the caller untouched.
  const bool analog = settings_.agcOn && settings_.agcMode != webrtc::kAgcAdaptiveDigital &&
                      settings_.agcMode != webrtc::kAgcFixedDigital;
  // The level goes in before ProcessStream and the recommended one is read after it; the module
  // bases its advice on the volume at which this frame was recorded.
  if (analog) apm->gain_control()->set_stream_analog_level(std::clamp(analogLevel, 0, 255));
  if (apm->ProcessStream(&apm_->frame) != AudioProcessing::kNoError) return false;
  if (analog) analogLevel = apm->gain_control()->stream_analog_level();
  // The work was done on the copy in Apm, so an earlier return leaves the caller's samples as
  // captured.
  std::copy(apm_->frame.data_, apm_->frame.data_ + count, samples);
  return true;
}

}  // namespace norv::voice
