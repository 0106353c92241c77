#include "app/ProgramVersion.h"

#include "log/Log.h"

// The build passes NORV_PROGRAM_VERSION to this file only, so a new version
// recompiles one file.
#ifndef NORV_PROGRAM_VERSION
#define NORV_PROGRAM_VERSION ""
#endif

std::string GetModuleFileVersion() { return NORV_PROGRAM_VERSION; }

std::string GetProgramVersion() {
  const std::string version = GetModuleFileVersion();
  LogDebug("GetProgramVersion %s", version.c_str());
  return version;
}
