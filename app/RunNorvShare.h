#pragma once
// The whole life of the client process after the single-instance guard:
// builds the process-wide services in a fixed order, runs the GUI on the
// calling (main) thread until the meeting ends, and tears everything down in
// a fixed order. Main thread only.

#include <string>
#include <vector>

class IProcessSteps;

// Exit statuses of the process.
constexpr int kExitNormal = 0;
constexpr int kExitStartupFailed = 1;
constexpr int kExitHandedOver = 255;

// args: the command-line arguments without the program path. Returns
// kExitNormal, or kExitStartupFailed when a step failed.
int RunNorvShare(IProcessSteps& steps, const std::vector<std::string>& args);

// The argument as it may appear in the log: the values of URL query
// parameters and of secret-bearing names are masked.
std::string RedactArgument(const std::string& arg);

// Every user of the machine may read a process's arguments (ps, /proc/<pid>/
// cmdline): what RedactArgument masks becomes '*', byte for byte, in the
// process's own argv[1..argc). Call once the arguments were copied.
void HideSecretArguments(int argc, char** argv);
