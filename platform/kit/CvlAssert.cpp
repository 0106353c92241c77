/*
 * Passes a failed condition to the registered handler, or prints it to standard error, and then
 * aborts.
 */
#include "platform/kit/CvlAssert.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {
std::atomic<CvlAssertHandler> g_handler{nullptr};
}  // namespace

void CvlAssertSetHandler(CvlAssertHandler handler) { g_handler.store(handler); }

void CvlAssertReport(const char* condition, const char* function, const char* unit, int line) {
  // Loads the pointer once, so clearing the handler from another thread cannot turn this into a
  // null call.
  if (CvlAssertHandler handler = g_handler.load()) {
    handler(condition, function, unit, line);
  } else {
    std::fprintf(stderr, "Assertion failed: (%s), function %s, file %s, line %d.\n", condition, function, unit,
                 line);
    std::fflush(stderr);
  }
  std::abort();
}
