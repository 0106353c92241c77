#pragma once
// The system-information line of start-up and the process-wide values it
// leaves for the controller and the statistics. LogSystemInformation runs
// once on the main thread before other threads read the values.

#include <string>

void LogSystemInformation();
// "" until LogSystemInformation succeeded.
std::string GetSystemInformationText();
int GetNumberOfProcessors();
// 32, 64 or 0.
int GetProcessorArchitectureBits();
