#pragma once
// One client per login session. A second start hands its command line to the
// running instance's meeting window and ends; a start that finds no meeting
// window ends the older instances known to share its session (none when the
// session cannot be told) and becomes the instance. An instance still running
// the file that an installation has since replaced at our path is an earlier
// version: it is ended like an older instance, unless it shows its meeting
// window, which takes the command line as any running instance does.
// Runs on the main thread before anything else exists, so it logs nothing.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Proc.h"

// The class name under which the meeting window publishes its hand-over.
extern const char* const kZederidWindowClass;

// "Multiinstance:", the prefix of a handed-over command line.
const std::string& GetMultiInstancePrefix();

struct FoundWindow {
    bool found = false;
    pid_t pid = 0;
};

// The running instance's meeting window in our session.
FoundWindow FindZederidWindow();

// The arguments as one command-line text, as a second start hands them over:
// an argument that is empty or holds blanks, tabs or quotes is quoted, its
// quotes escaped with a backslash.
std::string JoinCommandLine(const std::vector<std::string>& args);

// True when the instance took the command line (5 seconds at most).
bool SendCommandLineToInstance(const std::string& commandLine);

// The instances that a start must end: same uid and login session, the same
// executable file or an earlier one of its path that an installation has
// since replaced, a readable start time earlier than ours (or equal with a
// smaller pid). Never ourselves. In the order of the list.
std::vector<pid_t> SelectOlderInstances(const plat::proc::ProcInfo& self,
                                        const std::vector<plat::proc::ProcInfo>& processes,
                                        bool (*sameSession)(pid_t, pid_t));

// False when the command line was handed over and this process must end.
bool CheckSingleInstance(const std::string& commandLine);
