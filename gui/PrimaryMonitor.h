#pragma once
// The place of the primary monitor in the monitor list: the default shared
// area and the share menu's "Primary Monitor". Any thread.

#include "platform/Rect.h"

namespace plat {
class IScreenSource;
}

// 0 with one monitor or none; otherwise the primary's index in the list
// (the monitor holding the point 0,0 when none is marked primary); 0 when
// the list can't be read. Asks on the calling thread's X connection.
int GetPrimaryMonitorIndex();
int GetPrimaryMonitorIndex(plat::IScreenSource& screen);

// Where that monitor lies on the screen; the whole screen when the
// monitors can't be read.
plat::Rect GetPrimaryMonitorRect();
plat::Rect GetPrimaryMonitorRect(plat::IScreenSource& screen);
