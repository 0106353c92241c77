#pragma once
// Writes a text crash report when the process dies of SIGSEGV, SIGBUS,
// SIGILL, SIGFPE or SIGABRT: the prepared header, pid, time, signal, si_code,
// fault address, registers, the faulting instruction and backtrace frames as
// "module +0xoffset" (what addr2line -e module takes), and /proc/self/maps.
// The handler then restores the default action and re-raises, so the exit
// status still shows the signal. It runs at most once per process.
//
// Install and Remove are called from the main thread (start-up, the updater);
// the handler runs on whichever thread crashed and does only
// async-signal-safe work on buffers prepared here.

#include <cstddef>
#include <string>

namespace plat::crash {

// Longest report path the handler's buffer takes (without the NUL).
constexpr std::size_t kMaxPath = 4095;

// Arms the handler to write dumpPath (created O_NOFOLLOW, mode 0600; an
// existing file is overwritten). header starts the report. False, leaving
// the previous state, when the path is empty or longer than kMaxPath or the
// handlers can't be installed.
bool Install(const std::string& dumpPath, const std::string& header = "");
// Puts back the handlers that were there before Install.
void Remove();
bool Installed();

}  // namespace plat::crash
