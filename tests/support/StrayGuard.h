#pragma once
// Every test program has a guard (a small process of its own) that ends
// what the program started when the program ends however it ends: crashed,
// killed at a time limit, interrupted. It is started before main; children
// are found by a variable in their environment that they inherit, or, when
// forked without a new program, by the program's end of the guard's socket
// that they hold; so no fixture has to tell of its processes. Temporary
// folders are told, so that they go too.

#include <string>

namespace testsupport {

// The name of the variable that marks the processes of this run; empty when
// the guard could not start.
const std::string& StrayGuardMark();

// The guard removes this folder when the program ends without doing so;
// ForgetFolder when the program removed it itself.
void GuardFolder(const std::string& path);
void ForgetFolder(const std::string& path);

}  // namespace testsupport
