#pragma once
// What the desktop layer's own parts share about the calling thread's X
// connection; private to platform/ (includes Xlib).

#include <X11/Xlib.h>

#include <cstddef>
#include <cstdint>

#include "platform/WindowId.h"

namespace plat::ui {

// The calling thread's connection, opened on first use; null when no
// display can be reached or the connection broke.
Display* ThreadDisplay();

// Whether window is a window of this layer made on the calling thread.
bool OnCallingThread(WindowId window);

// Client messages sent to the root window (a tray manager announcing
// itself) reach window as kMsgRootClientMessage: wparam the message type
// atom, lparam data.l[1]. Until the window is destroyed.
void WatchRootClientMessages(WindowId window);
constexpr std::uint32_t kMsgRootClientMessage = 0x0401 + 0x3F0;

// The pointer entering (wparam 1, lparam its screen position) and leaving
// (wparam 0) tool reach watcher as kMsgToolHover, on the tool's thread.
void WatchHover(WindowId tool, WindowId watcher);
// Ends that watch; a watch left behind would stay for the thread's life,
// since a destroyed tool is never hovered again.
void UnwatchHover(WindowId tool, WindowId watcher);
// The calling thread's hover watches.
std::size_t HoverWatchCount();
constexpr std::uint32_t kMsgToolHover = 0x0402 + 0x3F0;

}  // namespace plat::ui
