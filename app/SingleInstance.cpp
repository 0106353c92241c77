#include "app/SingleInstance.h"

#include <unistd.h>

#include <chrono>

#include "platform/Fs.h"
#include "platform/HandOver.h"
#include "platform/Text.h"

const char* const kZederidWindowClass = "Zederid window";

namespace {

// Only a client known to share our session is ended: one we cannot tell
// apart may serve another display or runtime folder.
bool KnownSameSession(pid_t a, pid_t b) {
    return plat::proc::CompareSessions(a, b) == plat::proc::SessionMatch::kSame;
}

}  // namespace

const std::string& GetMultiInstancePrefix() {
    static const std::string prefix = "Multiinstance:";
    return prefix;
}

FoundWindow FindZederidWindow() {
    const auto found = plat::proc::FindInstance(kZederidWindowClass);
    return {found.found, found.pid};
}

std::string JoinCommandLine(const std::vector<std::string>& args) {
    std::string line;
    for (const auto& arg : args) {
        if (!line.empty()) line += ' ';
        if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) {
            line += arg;
            continue;
        }
        // Backslashes that end the argument follow the closing quote: before
        // it, the last one would read as escaping the quote.
        const std::size_t trailing = arg.size() - (arg.find_last_not_of('\\') + 1);
        line += '"';
        for (std::size_t i = 0; i < arg.size() - trailing; ++i) {
            if (arg[i] == '"') line += '\\';
            line += arg[i];
        }
        line += '"';
        line.append(trailing, '\\');
    }
    return line;
}

bool SendCommandLineToInstance(const std::string& commandLine) {
    try {
        const std::u16string text = plat::text::Utf8ToUtf16(GetMultiInstancePrefix() + commandLine);
        return plat::proc::SendCopyData(kZederidWindowClass, text, std::chrono::milliseconds(5000));
    } catch (...) {
        return false;
    }
}

std::vector<pid_t> SelectOlderInstances(const plat::proc::ProcInfo& self,
                                        const std::vector<plat::proc::ProcInfo>& processes,
                                        bool (*sameSession)(pid_t, pid_t)) {
    std::vector<pid_t> older;
    // Without our own start time nothing can be judged older.
    if (self.startTime == 0 || self.exePath.empty()) return older;
    for (const auto& p : processes) {
        if (p.pid == self.pid || p.uid != self.uid) continue;
        if (p.exePath != self.exePath && p.exePath != self.exePath + plat::proc::kReplacedFileSuffix) continue;
        // A process whose age is unknown is left alone rather than guessed old.
        if (p.startTime == 0) continue;
        const bool isOlder = p.startTime < self.startTime || (p.startTime == self.startTime && p.pid < self.pid);
        if (isOlder && sameSession(p.pid, self.pid)) older.push_back(p.pid);
    }
    return older;
}

bool CheckSingleInstance(const std::string& commandLine) {
    plat::proc::ProcInfo self;
    self.pid = ::getpid();
    self.uid = ::geteuid();
    self.exePath = plat::fs::ModulePath();
    self.startTime = plat::proc::CreationTime(self.pid);

    std::vector<plat::proc::ProcInfo> processes;
    if (!plat::proc::Snapshot(processes)) return true;

    const FoundWindow window = FindZederidWindow();
    // A meeting window takes the command line even when an installation has
    // since replaced its owner's file: ending it would end the user's meeting.
    if (window.found && SendCommandLineToInstance(commandLine)) return false;

    for (pid_t pid : SelectOlderInstances(self, processes, &KnownSameSession)) {
        // Only the process the snapshot saw: its pid may since name another.
        for (const auto& seen : processes) {
            if (seen.pid == pid) plat::proc::Terminate(pid, seen.startTime, self.exePath, true);
        }
    }
    return true;
}
