#pragma once
#include <sys/types.h>

#include <string>

namespace plat::thread {
// Each function acts on the calling thread; any thread may call them.
// Names the calling thread (cut to the 15 bytes Linux keeps).
void SetCurrentName(const std::string& name);
std::string CurrentName();
// The kernel's id of the calling thread (gettid).
pid_t CurrentId();
// Gives the calling thread alone the nice value niceness (below 0 raises
// it). Ordinary users may not raise it: false with the errno in error.
bool SetCurrentNiceness(int niceness, int& error);
}  // namespace plat::thread
