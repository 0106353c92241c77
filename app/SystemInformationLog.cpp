/*
 * Collects the machine's details once, logs them as one line and keeps that text and two numbers
 * for the getters. When collecting fails, only a warning is logged and the getters keep returning
 * an empty string and zeros.
 */
#include "app/SystemInformationLog.h"

#include <atomic>
#include <mutex>

#include "app/InterestingSystemInformation.h"
#include "log/Log.h"

namespace {
// Guards g_text alone; the two numbers are atomics, stored after it.
std::mutex g_mutex;
std::string g_text;
std::atomic<int> g_processors{0};
std::atomic<int> g_archBits{0};
}  // namespace

void LogSystemInformation() {
  InterestingSystemInformation info;
  try {
    info.Collect();
  } catch (const InterestingSystemInformation::Fail& e) {
    LogWarning("Failed to fetch system-information: %s", e.what());
    return;
  }
  const std::string text = info.Describe();
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_text = text;
  }
  g_processors = info.numberOfProcessors;
  g_archBits = info.archBits;
  LogInfo("%s", text.c_str());
}

std::string GetSystemInformationText() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_text;
}

int GetNumberOfProcessors() { return g_processors; }

int GetProcessorArchitectureBits() { return g_archBits; }
