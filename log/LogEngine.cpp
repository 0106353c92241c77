#include "log/LogEngine.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <sstream>

#include "log/Exception.h"
#include "log/LogFunctions.h"
#include "log/LogMessage.h"
#include "log/LogToFile.h"

namespace norv::log {

namespace {
std::atomic<LogEngine*> g_instance{nullptr};

// Shared while a record goes through the process-wide engine, exclusive
// while that engine goes: a thread that found the engine keeps it until its
// record is written (threads of the connection pool and detached downloads
// log while an engine ends). Never destroyed, as they may log at exit.
std::shared_mutex& Lifetime() {
  static auto* lifetime = new std::shared_mutex;
  return *lifetime;
}
// A record logged by a handler while it writes already holds it.
thread_local bool t_holdsLifetime = false;
}  // namespace

LogEngine::LogEngine() {
  detail::g_currentLevel.store(0, std::memory_order_relaxed);
  detail::g_filter.store(0, std::memory_order_relaxed);
  g_instance.store(this, std::memory_order_release);
}

LogEngine::~LogEngine() {
  {
    std::unique_lock<std::shared_mutex> lock(Lifetime());
    g_instance.store(nullptr, std::memory_order_release);
  }
  detail::g_currentLevel.store(0, std::memory_order_relaxed);
  detail::g_filter.store(0, std::memory_order_relaxed);
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  handlers_.clear();
}

LogEngine* LogEngine::Instance() { return g_instance.load(std::memory_order_acquire); }

void LogEngine::DispatchToInstance(int level, int category, std::string text) {
  if (t_holdsLifetime) {
    if (LogEngine* engine = Instance()) engine->Dispatch(level, category, std::move(text));
    return;
  }
  std::shared_lock<std::shared_mutex> lock(Lifetime());
  LogEngine* engine = Instance();
  if (engine == nullptr) return;
  struct Holding {
    Holding() { t_holdsLifetime = true; }
    ~Holding() { t_holdsLifetime = false; }
  } holding;
  engine->Dispatch(level, category, std::move(text));
}

void LogEngine::Dispatch(int level, int category, std::string text) {
  LogRecord record;
  record.level = level;
  record.category = category;
  record.text = std::move(text);
  record.time = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());

  std::lock_guard<std::recursive_mutex> lock(mutex_);
  ++depth_;
  // A record logged by a handler while it writes (depth 2 on this thread) is
  // dropped: writing it would recurse into the same handler.
  if (depth_ < 2) {
    for (const auto& handler : handlers_) {
      if (handler->level() < record.level) continue;
      try {
        handler->Write(record);
      } catch (...) {
        // A failing sink must not cost the other handlers their record, and
        // the statement's destructor must not throw.
      }
    }
  }
  --depth_;
}

void LogEngine::AddHandler(std::shared_ptr<LogEventHandler> handler) {
  if (!handler) return;
  const std::string name = handler->name();
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    handlers_.push_back(std::move(handler));
  }
  NORV_LOG(DEBUG, GENERAL) << "Added log-handler \"" << name << "\".";
  Recompute();
}

void LogEngine::RemoveHandler(const std::string& name) {
  std::shared_ptr<LogEventHandler> removed;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = std::find_if(handlers_.begin(), handlers_.end(),
                           [&name](const std::shared_ptr<LogEventHandler>& h) { return h->name() == name; });
    if (it == handlers_.end()) return;
    removed = std::move(*it);
    handlers_.erase(it);
  }
  NORV_LOG(DEBUG, GENERAL) << "Removed log-handler \"" << name << "\".";
  Recompute();
}

std::shared_ptr<LogEventHandler> LogEngine::GetLogHandler(const std::string& name) {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (const auto& handler : handlers_) {
      if (handler->name() == name) return handler;
    }
  }
  NORV_THROW(LogEventHandler, "Handler " + name + " not found");
}

void LogEngine::SetLogLevel(int level, const std::string& name) {
  NORV_LOG(DEBUG, GENERAL) << "norv::log::LogEngine::SetLogLevel: Changing log-level for \""
                           << (name.empty() ? std::string("all") : name) << "\"";
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (const auto& handler : handlers_) {
      if (name.empty()) {
        handler->set_level(level);
      } else if (handler->name() == name) {
        handler->set_level(level);
        break;
      }
    }
  }
  Recompute();
}

void LogEngine::OverrideLogLevel(int level) {
  NORV_LOG(TRACE2, GENERAL) << "norv::log::LogEngine::OverrideLogLevel: Overriding log-level. New value: "
                            << LogLevelName(level);
  detail::g_currentLevel.store(level, std::memory_order_relaxed);
}

void LogEngine::AddLogFile(const std::string& path, int level) {
  AddHandler(std::make_shared<LogToFile>(path, "file", level, ALL_CATEGORIES));
}

std::string LogEngine::GetLogFilePath() {
  try {
    return GetLogHandler("file")->GetFilePath();
  } catch (const ExceptionBase<LogEventHandler>&) {
    return std::string();
  }
}

void LogEngine::Recompute() {
  int level = 0;
  int mask = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (const auto& handler : handlers_) {
      level = std::max(level, handler->level());
      mask |= handler->mask();
    }
    detail::g_currentLevel.store(level, std::memory_order_relaxed);
    detail::g_filter.store(mask, std::memory_order_relaxed);
  }
  if (level >= DEBUG && (mask & GENERAL) != 0) {
    std::ostringstream text;
    text << "Log-level is now " << LogLevelName(level) << " and filter is ";
    WriteCategoryNames(text, mask);
    text << "(" << mask << ")";
    NORV_LOG(DEBUG, GENERAL) << text.str();
  }
}

}  // namespace norv::log
