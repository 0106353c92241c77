#pragma once
// The address of a window of a GUI thread. Kept in its own header so that
// interfaces can name windows without pulling in the message queue.

#include <cstdint>

namespace plat::ui {

// 0 means no window.
using WindowId = std::uint64_t;

}  // namespace plat::ui
