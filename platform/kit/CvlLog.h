#pragma once
// The kit's log categories on the program's log engine. Kit levels map to
// the engine's: FATAL, ERROR, WARNING -> WARN, INFO, DEBUG; SENT and
// RECEIVED -> TRACE1; ENTER and LEAVE -> TRACE4. Every text starts with its
// category's name (": " then the text) and passes CvlLogRedact, so secrets
// never reach a log line; a level that is off formats nothing. Any thread.

#include <cstddef>

enum CvlLogLevel {
  CVL_LOG_FATAL = 0,
  CVL_LOG_ERROR = 1,
  CVL_LOG_WARNING = 2,
  CVL_LOG_INFO = 3,
  CVL_LOG_DEBUG = 4,
  CVL_LOG_SENT = 5,
  CVL_LOG_RECEIVED = 6,
  CVL_LOG_ENTER = 7,
  CVL_LOG_LEAVE = 8,
};

struct CvlLogCategory;

// The category of this name (registered once; later calls with the same
// name give the same category and keep the first description). Categories
// live as long as the process. NULL only when out of memory.
CvlLogCategory* CvlLogRegisterCategory(const char* name, const char* description);
const char* CvlLogCategoryName(const CvlLogCategory* category);
const char* CvlLogCategoryDescription(const CvlLogCategory* category);

// The engine's level for a kit level; -1 for a level outside the scale.
int CvlLogEngineLevel(CvlLogLevel level);
bool CvlLogIsEnabled(const CvlLogCategory* category, CvlLogLevel level);
void CvlLogFormat(const CvlLogCategory* category, CvlLogLevel level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// The bytes as text (NULs included) after the category's name.
void CvlLogRaw(const CvlLogCategory* category, CvlLogLevel level, const char* text, size_t length);

// The kit's own category, "CvlOs".
CvlLogCategory* CvlLogKitCategory();
