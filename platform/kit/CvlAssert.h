#pragma once
// The kit's assertion report: a broken precondition is a programming error.
// The report goes to the registered handler, or as "Assertion failed: (%s),
// function %s, file %s, line %d." to standard error; then the process stops.
// A handler may leave by throwing (tests do); if it returns, the process
// stops all the same.

typedef void (*CvlAssertHandler)(const char* condition, const char* function, const char* unit, int line);

// NULL restores the standard-error report. Process-wide.
void CvlAssertSetHandler(CvlAssertHandler handler);

[[noreturn]] void CvlAssertReport(const char* condition, const char* function, const char* unit, int line);

// Reports the condition's own text when it does not hold.
#define CVL_ASSERT(condition, function, unit) \
  ((condition) ? (void)0 : CvlAssertReport(#condition, function, unit, __LINE__))
