#pragma once
// The end of a death test's child in the "threadsafe" style: the child is a
// fresh run of the test program, and what its test made (temporary folders,
// servers) would outlive it, since _Exit unwinds nothing. ChildExit runs the
// cleanups of what is still alive, then ends the process. Never for the
// "fast" style: its child shares what the parent made.

#include <cstdint>
#include <functional>

namespace testsupport {

using CleanupId = std::uint64_t;

// Registers what undoes an object that the process made; RemoveCleanup when
// the object goes the ordinary way.
CleanupId AddCleanup(std::function<void()> cleanup);
void RemoveCleanup(CleanupId id);

// Runs the cleanups still registered, newest first, then _Exit(code).
[[noreturn]] void ChildExit(int code);

}  // namespace testsupport
