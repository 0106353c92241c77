#pragma once
// The place of the primary monitor in the monitor list: the default shared
// area and the share menu's "Primary Monitor". Any thread.

namespace plat {
class IScreenSource;
}

// 0 with one monitor or none; otherwise the primary's index in the list
// (the monitor holding the point 0,0 when none is marked primary); 0 when
// the list can't be read.
int GetPrimaryMonitorIndex();
int GetPrimaryMonitorIndex(plat::IScreenSource& screen);
