/*
 * Sends kit log texts to the process-wide log engine under a named category. CvlLogFormat and
 * CvlLogRaw test the level first and then hand the finished text to Emit, which puts the category
 * name in front, runs the text through CvlLogRedact and dispatches the line. Categories are owned
 * by one map behind a mutex; logging itself uses the pointer from registration and takes no
 * registry lock.
 */
#include "platform/kit/CvlLog.h"

#include <cstdarg>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "log/LogEngine.h"
#include "log/LogLevel.h"
#include "platform/kit/CvlLogRedact.h"

struct CvlLogCategory {
  std::string name;
  std::string description;
};

namespace {

std::mutex& RegistryLock() {
  static std::mutex lock;
  return lock;
}

// Allocated once and never deleted, so category pointers held by threads that still log during
// static destruction stay valid. Hold RegistryLock while using the map.
std::map<std::string, std::unique_ptr<CvlLogCategory>>& Registry() {
  static auto* registry = new std::map<std::string, std::unique_ptr<CvlLogCategory>>;
  return *registry;
}

// A log line is not worth failing the caller for: out of memory drops it.
void Emit(const CvlLogCategory* category, int engineLevel, const char* text, size_t length) noexcept {
  if (!norv::log::LogEngine::Instance()) return;
  try {
    std::string line = category->name;
    line += ": ";
    line += CvlLogRedact(text, length);
    // Through the process-wide engine's own entry: kit threads (the stack's
    // loops) log while the engine ends at shutdown, and only that entry
    // keeps the engine until the record is written.
    norv::log::LogEngine::DispatchToInstance(engineLevel, norv::log::GENERAL, std::move(line));
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace

CvlLogCategory* CvlLogRegisterCategory(const char* name, const char* description) {
  try {
    std::lock_guard<std::mutex> lock(RegistryLock());
    // A null name shares the entry of the empty name. If making the category throws, the empty
    // slot stays in the map; testing the slot rather than the key's presence lets a later call
    // fill it.
    auto& slot = Registry()[name ? name : ""];
    if (!slot) slot.reset(new CvlLogCategory{name ? name : "", description ? description : ""});
    return slot.get();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

const char* CvlLogCategoryName(const CvlLogCategory* category) { return category->name.c_str(); }

const char* CvlLogCategoryDescription(const CvlLogCategory* category) { return category->description.c_str(); }

int CvlLogEngineLevel(CvlLogLevel level) {
  switch (level) {
    case CVL_LOG_FATAL: return norv::log::FATAL;
    case CVL_LOG_ERROR: return norv::log::ERROR;
    case CVL_LOG_WARNING: return norv::log::WARN;
    case CVL_LOG_INFO: return norv::log::INFO;
    case CVL_LOG_DEBUG: return norv::log::DEBUG;
    case CVL_LOG_SENT:
    case CVL_LOG_RECEIVED: return norv::log::TRACE1;
    case CVL_LOG_ENTER:
    case CVL_LOG_LEAVE: return norv::log::TRACE4;
  }
  // Reached only by a value outside the enum; CvlLogIsEnabled treats the negative result as off.
  return -1;
}

bool CvlLogIsEnabled(const CvlLogCategory* category, CvlLogLevel level) {
  const int engineLevel = CvlLogEngineLevel(level);
  return category && engineLevel >= 0 && IsLogEnabled(engineLevel, norv::log::GENERAL);
}

void CvlLogFormat(const CvlLogCategory* category, CvlLogLevel level, const char* format, ...) {
  if (!CvlLogIsEnabled(category, level)) return;
  va_list args;
  va_start(args, format);
  va_list again;
  // The first vsnprintf uses up args, so the second pass for a long text needs its own copy, taken
  // beforehand.
  va_copy(again, args);
  char small[512];
  const int needed = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (needed >= 0) {
    // The returned length leaves out the terminator: 511 characters fit in small, 512 go to the
    // heap string, whose extra byte holds a terminator that is not passed to Emit. A negative
    // result drops the line.
    if (static_cast<size_t>(needed) < sizeof small) {
      Emit(category, CvlLogEngineLevel(level), small, static_cast<size_t>(needed));
    } else {
      try {
        std::string text(static_cast<size_t>(needed) + 1, '\0');
        std::vsnprintf(&text[0], text.size(), format, again);
        Emit(category, CvlLogEngineLevel(level), text.data(), static_cast<size_t>(needed));
      } catch (const std::bad_alloc&) {
      }
    }
  }
  va_end(again);
}

void CvlLogRaw(const CvlLogCategory* category, CvlLogLevel level, const char* text, size_t length) {
  if (!CvlLogIsEnabled(category, level)) return;
  Emit(category, CvlLogEngineLevel(level), text, length);
}

CvlLogCategory* CvlLogKitCategory() {
  static CvlLogCategory* category = CvlLogRegisterCategory("CvlOs", "Kit operating-system layer");
  return category;
}
