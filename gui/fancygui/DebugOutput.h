#pragma once
// The widget kit's diagnostic lines. They are meant for a developer watching
// the GUI, not for the log: by default they go nowhere. A sink installed
// with SetDebugSink receives every line (tests capture them this way); with
// no sink and NORV_DEBUG_OUTPUT set in the environment they go to stderr.
// Any thread; the sink is called without a lock held, on the writer's thread.

#include <functional>
#include <string>
#include <string_view>

namespace WTL {

using DebugSink = std::function<void(const std::string& line)>;

// Replaces the sink; an empty one restores the default. Returns the old one.
DebugSink SetDebugSink(DebugSink sink);

// Writes one line as given (the kit's lines end with "\r\n").
void OutputDebugString(std::string_view line);

}  // namespace WTL
