/*
 * Hands diagnostic lines to a replaceable callback, or to stderr when none is set. The mutex
 * guards only the pointer: a writer copies it and calls outside the lock, so a replaced sink lives
 * until its running calls return.
 */
#include "gui/fancygui/DebugOutput.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace WTL {
namespace {

std::mutex g_mutex;
std::shared_ptr<const DebugSink> g_sink;

}  // namespace

DebugSink SetDebugSink(DebugSink sink) {
  std::shared_ptr<const DebugSink> next = sink ? std::make_shared<const DebugSink>(std::move(sink)) : nullptr;
  std::lock_guard<std::mutex> lock(g_mutex);
  std::swap(g_sink, next);
  return next ? *next : DebugSink();
}

void OutputDebugString(std::string_view line) {
  std::shared_ptr<const DebugSink> sink;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    sink = g_sink;
  }
  if (sink) {
    try {
      (*sink)(std::string(line));
    } catch (...) {
      // A failing sink must not disturb the GUI it watches.
    }
    return;
  }
  // Read once, at the first line without a sink; later changes to the environment have no effect.
  static const bool toStderr = std::getenv("NORV_DEBUG_OUTPUT") != nullptr;
  if (toStderr) std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace WTL
