#pragma once
// printf-style log lines of the connection framework, formatted only when
// the level is enabled (several of them sit on the data path).

#include "log/Log.h"

#define NET_LOGF(level, ...)                             \
  do {                                                   \
    if (::IsLogEnabled((level), ::norv::log::GENERAL)) { \
      ::LogAtLevel((level), __VA_ARGS__);                \
    }                                                    \
  } while (false)

namespace transport::detail {
// Identity printed as "%lx" by every line of an object.
inline unsigned long Id(const void* object) { return reinterpret_cast<unsigned long>(object); }
}  // namespace transport::detail
