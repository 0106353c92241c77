// An ini file as a user or an installer may leave it: loaded, then every
// value read the way the settings readers read it (numbers, flags, lists
// and the codec list) in linear time and bounded stack.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "app/SettingsValues.h"
#include "utilities/IniFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/norv-fuzz-ini-" + std::to_string(::getpid()) + ".ini";
  if (FILE* file = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, file);
    std::fclose(file);
  } else {
    return 0;
  }
  iniFile ini;
  ini.SetPath(path);
  try {
    ini.Load();
  } catch (const std::invalid_argument&) {
    return 0;  // a key given twice: refused with a clear error, as documented
  }
  for (const char* key : {"Codecs", "StunServers", "SipLogLevel", "RtpLocalPort", "EchoCanceling"}) {
    std::string value;
    if (!settings_values::GetText(ini, "Audio", key, value)) continue;
    int32_t number = 0;
    uint16_t port = 0;
    float real = 0;
    settings_values::ParseInt32(value, number);
    settings_values::ParseUint16(value, port);
    settings_values::ParseFloat(value, real);
    settings_values::IsYes(value);
    for (const std::string& piece : settings_values::SplitList(value)) settings_values::IsCodecEntry(piece);
  }
  return 0;
}
