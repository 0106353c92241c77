#pragma once
// The ini readers of the media settings, run by start-up on the main thread
// once the GUI exists. They only overwrite what the ini file contains.

#include "log/Exception.h"

class iniFile;
class VideoSettings;

namespace norv::impl {
class VoipEngineConfig;
}

// Tag of the error ReadVoipSettings throws for a value that must be a number.
struct VoipSettingsError;
using VoipSettingsException = norv::ExceptionBase<VoipSettingsError>;

// "Video". Never throws: a bad number leaves its setting as it was. FlashPath
// also becomes the process-wide override of the web UI's address.
void ReadVideoSettings(const iniFile& ini, VideoSettings& settings);

// "Audio", then "QA"/SimulateAudioDeviceFailure, into the process-wide VoIP
// settings. A value that must be a number and is not throws
// VoipSettingsException; the keys read before it keep their new values.
void ReadVoipSettings(const iniFile& ini);
// The same into a given record.
void ReadVoipSettings(const iniFile& ini, norv::impl::VoipEngineConfig& config);
